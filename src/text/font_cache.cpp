#include "text/font_cache.h"

#include <cstring>

#include "core/context.h"

namespace quorvelin {
namespace {

uint32_t readU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint32_t readU16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

// The font reader trusts the file. Where its length is known, the collection
// header must hold the face's offset and the face's table directory, with
// every table it names, must lie inside the file.
bool collectionHeaderFits(const uint8_t* data, uint64_t length, int32_t face) {
    if (length < 12) return false;
    if (std::memcmp(data, "ttcf", 4) != 0 || face < 0) return true;
    const uint64_t fonts = readU32(data + 8);
    return uint64_t(face) >= fonts || 12 + 4 * (uint64_t(face) + 1) <= length;
}

bool tableDirectoryFits(const uint8_t* data, uint64_t length, int offset) {
    const uint64_t start = uint64_t(uint32_t(offset));
    if (start + 12 > length) return false;
    const uint64_t tables = readU16(data + start + 4);
    if (start + 12 + 16 * tables > length) return false;
    for (uint64_t i = 0; i < tables; ++i) {
        const uint8_t* record = data + start + 12 + 16 * i;
        if (uint64_t(readU32(record + 8)) + readU32(record + 12) > length) return false;
    }
    return true;
}

constexpr uint64_t kLengthUnknown = UINT64_MAX;

void initEntryFont(FontCacheEntry* entry, const uint8_t* data, uint64_t length) {
    entry->font.userdata = nullptr;
    entry->font.data = const_cast<uint8_t*>(data);
    entry->initResult = 0;
    const bool checked = length != kLengthUnknown;
    if (checked && !collectionHeaderFits(data, length, entry->face)) return;
    // A negative face is no face of the file, like one past its last.
    int offset = entry->face >= 0 ? stbtt_GetFontOffsetForIndex(data, entry->face) : -1;
    if (offset < 0) offset = 0;
    if (checked && !tableDirectoryFits(data, length, offset)) return;
    entry->initResult = stbtt_InitFont(&entry->font, data, offset);
    entry->font.userdata = nullptr;
    if (entry->initResult) {
        int ascent, descent, lineGap;
        stbtt_GetFontVMetrics(&entry->font, &ascent, &descent, &lineGap);
        entry->heightScale = 1.0f / static_cast<float>(ascent - descent);
    }
}

}  // namespace

void initFontCache(FontCache* cache) {
    poolInit(&cache->pool, kFontCacheRecordBytes, kFontCacheRecordsPerChunk);
    cache->head = nullptr;
}

FontCacheEntry* findOrLoadFont(FontCache* cache, QuorvelinContext* context, const void* bytes, uint32_t length,
                               uint32_t copy, uint32_t key, uint32_t face) {
    const auto askedFace = static_cast<int32_t>(face);
    const FontCacheEntry* lender = nullptr;
    for (FontCacheEntry* e = cache->head; e; e = e->next) {
        if (e->key != key) continue;
        if (e->face == askedFace) return e->initResult ? e : nullptr;
        lender = e;  // the oldest lends
    }
    if (!bytes) return nullptr;

    // The copy is made before the record is taken so that a failed copy
    // leaves no entry behind to answer later look-ups with null.
    const uint8_t* data = lender ? lender->font.data : static_cast<const uint8_t*>(bytes);
    uint8_t* ownCopy = nullptr;
    if (copy && !lender) {
        ownCopy = static_cast<uint8_t*>(contextAlloc(context, length, 64));
        if (!ownCopy) return nullptr;
        std::memcpy(ownCopy, bytes, length);
        data = ownCopy;
    }
    auto* entry = static_cast<FontCacheEntry*>(poolTake(&cache->pool, context));
    if (!entry) {
        contextFree(context, ownCopy);
        return nullptr;
    }
    std::memset(entry, 0, sizeof *entry);
    entry->key = key;
    entry->face = askedFace;
    entry->ownsCopy = ownCopy != nullptr;
    entry->next = cache->head;
    cache->head = entry;
    // A known length bounds what the font's tables may name, copied or not.
    initEntryFont(entry, data, copy || length != 0 ? uint64_t{length} : kLengthUnknown);
    return entry->initResult ? entry : nullptr;
}

void freeFontCache(FontCache* cache, QuorvelinContext* context) {
    for (FontCacheEntry* e = cache->head; e;) {
        FontCacheEntry* next = e->next;
        if (e->ownsCopy) contextFree(context, e->font.data);
        poolGive(&cache->pool, context, e);
        e = next;
    }
    cache->head = nullptr;
    poolRelease(&cache->pool, context);
}

void transferFontCache(QuorvelinContext* context, FontCache* destination, FontCache* source) {
    for (FontCacheEntry* e = source->head; e; e = e->next) {
        if (!e->ownsCopy) continue;
        // Without a record the source keeps owning the bytes.
        auto* moved = static_cast<FontCacheEntry*>(poolTake(&destination->pool, context));
        if (!moved) continue;
        *moved = *e;
        moved->ownsCopy = 1;
        moved->next = destination->head;
        destination->head = moved;
        e->ownsCopy = 0;
    }
}

}  // namespace quorvelin
