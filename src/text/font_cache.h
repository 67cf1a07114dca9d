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
    FontCacheEntry* next;
};
static_assert(offsetof(FontCacheEntry, font) == 0, "FontCacheEntry layout");
static_assert(offsetof(FontCacheEntry, heightScale) == sizeof(stbtt_fontinfo), "FontCacheEntry layout");
static_assert(offsetof(FontCacheEntry, key) == sizeof(stbtt_fontinfo) + 4, "FontCacheEntry layout");
static_assert(offsetof(FontCacheEntry, face) == sizeof(stbtt_fontinfo) + 8, "FontCacheEntry layout");
static_assert(offsetof(FontCacheEntry, ownsCopy) == sizeof(stbtt_fontinfo) + 12, "FontCacheEntry layout");
static_assert(offsetof(FontCacheEntry, initResult) == sizeof(stbtt_fontinfo) + 16, "FontCacheEntry layout");
static_assert(offsetof(FontCacheEntry, next) == sizeof(stbtt_fontinfo) + 24, "FontCacheEntry layout");
static_assert(sizeof(FontCacheEntry) == sizeof(stbtt_fontinfo) + 32, "FontCacheEntry size");

constexpr uint64_t kFontCacheRecordsPerChunk = 16;
constexpr uint64_t kFontCacheRecordBytes = sizeof(FontCacheEntry);

struct FontCache {
    RecordPool pool;
    FontCacheEntry* head;
};

void initFontCache(FontCache* cache);

// The entry for (key, face), loading it from bytes when there is none yet;
// null when the font cannot be found or loaded. With copy set the entry keeps
// its own copy of the length bytes (unless another face of the same key lends
// them), and the font's table directory is checked against length.
FontCacheEntry* findOrLoadFont(FontCache* cache, QuorvelinContext* context, const void* bytes, uint32_t length,
                               uint32_t copy, uint32_t key, uint32_t face);

// Releases everything; the cache is unusable afterwards.
void freeFontCache(FontCache* cache, QuorvelinContext* context);

// Moves the entries that own their bytes into destination; the source entries
// stay, borrowing the bytes that destination now owns.
void transferFontCache(QuorvelinContext* context, FontCache* destination, FontCache* source);

}  // namespace quorvelin
