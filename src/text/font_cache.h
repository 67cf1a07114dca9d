// Each handle's loaded fonts: a list of font records found by key and face.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/record_pool.h"
#include "text/font_reader.h"

struct QuorvelinContext;

namespace quorvelin {

struct FontCacheEntry {
    stbtt_fontinfo font;  // userdata is set by the text code for each pass
    float heightScale;    // 1 / (ascent - descent)
    uint32_t key;
    int32_t face;
    uint32_t ownsCopy;  // the entry releases font.data
    int32_t initResult;
    uint32_t byteLength;  // bytes at font.data the font may occupy
    FontCacheEntry* next;
};
static_assert(offsetof(FontCacheEntry, font) == 0, "FontCacheEntry layout");
static_assert(offsetof(FontCacheEntry, heightScale) == sizeof(stbtt_fontinfo), "FontCacheEntry layout");
static_assert(offsetof(FontCacheEntry, key) == sizeof(stbtt_fontinfo) + 4, "FontCacheEntry layout");
static_assert(offsetof(FontCacheEntry, face) == sizeof(stbtt_fontinfo) + 8, "FontCacheEntry layout");
static_assert(offsetof(FontCacheEntry, ownsCopy) == sizeof(stbtt_fontinfo) + 12, "FontCacheEntry layout");
static_assert(offsetof(FontCacheEntry, initResult) == sizeof(stbtt_fontinfo) + 16, "FontCacheEntry layout");
static_assert(offsetof(FontCacheEntry, byteLength) == sizeof(stbtt_fontinfo) + 20, "FontCacheEntry layout");
static_assert(offsetof(FontCacheEntry, next) == sizeof(stbtt_fontinfo) + 24, "FontCacheEntry layout");
static_assert(sizeof(FontCacheEntry) == sizeof(stbtt_fontinfo) + 32, "FontCacheEntry size");

constexpr uint64_t kFontCacheRecordsPerChunk = 16;
constexpr uint64_t kFontCacheRecordBytes = sizeof(FontCacheEntry);

struct FontCache {
    RecordPool pool;
    FontCacheEntry* head;
};

void initFontCache(FontCache* cache);

// The entry for (key, face), loading it from the length bytes at bytes when
// there is none yet; null when the font cannot be found, fails the font check
// (font_check.h) or cannot be loaded, with *outOfMemory set (when given) if
// memory was what it lacked. With copy set the entry keeps its own copy of
// the bytes. Another face of the same key borrows the bytes (and their
// length) of the oldest entry of that key instead.
FontCacheEntry* findOrLoadFont(FontCache* cache, QuorvelinContext* context, const void* bytes, uint32_t length,
                               uint32_t copy, uint32_t key, uint32_t face, bool* outOfMemory = nullptr);

// Releases everything; the cache is unusable afterwards.
void freeFontCache(FontCache* cache, QuorvelinContext* context);

// Moves the entries that own their bytes into destination. Each moved entry,
// and every source entry borrowing its bytes, leaves the source's list, so
// that nothing of the source points at bytes the destination now frees: a
// later push or look-up on the source loads the font again. An entry for
// which destination has no record stays with the source.
void transferFontCache(QuorvelinContext* context, FontCache* destination, FontCache* source);

}  // namespace quorvelin
