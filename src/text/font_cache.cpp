#include "text/font_cache.h"

#include <cstring>

#include "core/context.h"
#include "text/font_check.h"

namespace quorvelin {
namespace {

// False when the font could not be checked for want of memory.
bool initEntryFont(QuorvelinContext* context, FontCacheEntry* entry, const uint8_t* data, uint32_t length) {
    entry->font.userdata = nullptr;
    entry->font.data = const_cast<uint8_t*>(data);
    entry->byteLength = length;
    entry->initResult = 0;
    int offset = 0;
    const FontCheckResult checked = checkFontForReader(context, data, length, entry->face, &offset);
    if (checked != FontCheckReadable) return checked != FontCheckNoMemory;
    entry->initResult = stbtt_InitFont(&entry->font, data, offset);
    entry->font.userdata = nullptr;
    if (entry->initResult) {
        int ascent, descent, lineGap;
        stbtt_GetFontVMetrics(&entry->font, &ascent, &descent, &lineGap);
        entry->heightScale = 1.0f / static_cast<float>(ascent - descent);
    }
    return true;
}

// Whether e's bytes are those of `owner`, the entry that holds them.
bool sharesBytes(const FontCacheEntry* e, const FontCacheEntry* owner) { return e->font.data == owner->font.data; }

}  // namespace

void initFontCache(FontCache* cache) {
    poolInit(&cache->pool, kFontCacheRecordBytes, kFontCacheRecordsPerChunk);
    cache->head = nullptr;
}

FontCacheEntry* findOrLoadFont(FontCache* cache, QuorvelinContext* context, const void* bytes, uint32_t length,
                               uint32_t copy, uint32_t key, uint32_t face, bool* outOfMemory) {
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
        if (!ownCopy) {
            if (outOfMemory) *outOfMemory = true;
            return nullptr;
        }
        std::memcpy(ownCopy, bytes, length);
        data = ownCopy;
    }
    auto* entry = static_cast<FontCacheEntry*>(poolTake(&cache->pool, context));
    if (!entry) {
        contextFree(context, ownCopy);
        if (outOfMemory) *outOfMemory = true;
        return nullptr;
    }
    std::memset(entry, 0, sizeof *entry);
    entry->key = key;
    entry->face = askedFace;
    entry->ownsCopy = ownCopy != nullptr;
    entry->next = cache->head;
    cache->head = entry;
    if (!initEntryFont(context, entry, data, lender ? lender->byteLength : length)) {
        // Only a font that failed its check stays as a failed entry; one that
        // could not be checked is tried again next time.
        cache->head = entry->next;
        poolGive(&cache->pool, context, entry);
        contextFree(context, ownCopy);
        if (outOfMemory) *outOfMemory = true;
        return nullptr;
    }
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
    constexpr uint32_t kMoved = 2;  // ownsCopy of a source entry whose bytes went
    for (FontCacheEntry* e = source->head; e; e = e->next) {
        if (!e->ownsCopy) continue;
        auto* moved = static_cast<FontCacheEntry*>(poolTake(&destination->pool, context));
        if (!moved) continue;
        *moved = *e;
        moved->next = destination->head;
        destination->head = moved;
        e->ownsCopy = kMoved;
    }
    // Borrowers come before their lender in the list, so the lenders are
    // taken out last.
    for (FontCacheEntry** link = &source->head; *link;) {
        FontCacheEntry* e = *link;
        bool gone = e->ownsCopy == kMoved;
        for (const FontCacheEntry* o = e->next; o && !gone; o = o->next)
            gone = o->ownsCopy == kMoved && sharesBytes(e, o);
        if (!gone) {
            link = &e->next;
            continue;
        }
        *link = e->next;
        poolGive(&source->pool, context, e);
    }
}

}  // namespace quorvelin
