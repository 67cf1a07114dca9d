/*
 * Recycles pixel blocks through free lists by size class and charges memory taken from the context
 * to an optional budget. An allocation tries its free list before asking the context, and a freed
 * block stays charged until releasePixelPool gives it back. Exceeding a limit makes enforceBudget
 * reclaim, evict and finally report, yet the allocation is still attempted. An image can also be
 * handed to the host's cache callback, leaving a small record that later restores it. The pool
 * must be initialised before use, and its lock outlives the last list access.
 */
#include "core/pixel_pool.h"

#include <cstring>

#include "core/context.h"
#include "core/image.h"
#include "core/record_pool.h"

namespace quorvelin {

static_assert(sizeof(HostHeldResult) <= kHostHeldRecordBytes, "host-held pool records hold a result");

namespace {
PixelBlock* blockOf(void* pixels) {
    // The header sits directly before the payload, so the pointer must be one that pixelAlloc
    // returned.
    return reinterpret_cast<PixelBlock*>(static_cast<uint8_t*>(pixels) - kPixelBlockHeaderBytes);
}

PixelBlock* popFree(PixelPool* pool, uint32_t sizeClass) {
    criticalSectionEnter(&pool->lock);
    PixelBlock* block = pool->freeLists[sizeClass];
    if (block) pool->freeLists[sizeClass] = block->next;
    criticalSectionLeave(&pool->lock);
    return block;
}

void pushFree(PixelPool* pool, PixelBlock* block) {
    criticalSectionEnter(&pool->lock);
    block->next = pool->freeLists[block->sizeClass];
    pool->freeLists[block->sizeClass] = block;
    criticalSectionLeave(&pool->lock);
}

void reportBudgetExceeded(MemoryBudget* budget, uint32_t index) {
    if (!budget->pool || !budget->pool->context) return;
    auto exceeded = contextCallback<QuorvelinBudgetExceededFn>(budget->pool->context, ContextCallbackBudgetExceeded);
    if (exceeded) exceeded(budget->handle, index == 0 ? kBudgetExceededPixels : kBudgetExceededSecond);
}

// A limit of 0 in the parameters means no limit.
uint64_t limitFrom(uint64_t value) { return value == 0 ? kUnlimitedBudget : value; }
}  // namespace

bool initPixelPool(PixelPool* pool, QuorvelinHandle* owner, QuorvelinContext* context, MemoryBudget* budget) {
    pool->handle = owner;
    pool->headerSize = kPixelBlockHeaderBytes;
    for (PixelBlock*& head : pool->freeLists) head = nullptr;
    pool->context = context;
    pool->budget = budget;
    return criticalSectionCreate(&pool->lock);
}

void destroyPixelPool(PixelPool* pool) {
    // This comes before the lock is destroyed because popFree takes it. Blocks still handed out
    // are on no list and aren't freed here.
    releasePixelPool(pool);
    criticalSectionDestroy(&pool->lock);
}

uint32_t pixelSizeClass(uint64_t size) {
    if (size <= 1) return 0;
    // Subtracting 1 keeps exact powers of two in their own class: 256 gives 8 and 257 gives 9.
    return 64u - static_cast<uint32_t>(__builtin_clzll(size - 1));
}

PixelBlock* allocPixelBlock(PixelPool* pool, uint64_t bytes, uint32_t sizeClass) {
    MemoryBudget* budget = pool->budget;
    // The first test protects the subtraction from wrapping, and comparing with the remaining room
    // avoids an overflowing sum.
    if (budget && (budget->usage[0] > budget->limit[0] || bytes > budget->limit[0] - budget->usage[0])) {
        // The target leaves room for the new block: with a limit of 1000 and 300 bytes wanted,
        // usage should fall to 700.
        enforceBudget(budget, 0, budget->limit[0] > bytes ? budget->limit[0] - bytes : 0);
    }
    // Aligning the block to the header size gives the payload behind the header that same
    // alignment.
    auto* block = static_cast<PixelBlock*>(contextAlloc(pool->context, bytes, kPixelBlockHeaderBytes));
    if (!block) return nullptr;
    block->next = nullptr;
    block->sizeClass = sizeClass;
    block->reserved = 0;
    block->blockBytes = bytes;
    if (budget) budget->usage[0] += bytes;
    return block;
}

void* pixelAlloc(PixelPool* pool, uint64_t size) {
    // The limit is tested first because the class computed next serves as a list index and a shift
    // count.
    if (size > kLargestPixelPayload) return nullptr;
    const uint32_t sizeClass = pixelSizeClass(size);
    // With the test hook on, emptying the free lists first leads to a new block instead of a
    // recycled one.
    if (testhooks::freshAllocations()) releasePixelPool(pool);
    PixelBlock* block = popFree(pool, sizeClass);
    // The payload is rounded up to the full class, so a recycled block fits any request of its
    // class: 300 bytes get 512 plus the header.
    if (!block) block = allocPixelBlock(pool, (uint64_t{1} << sizeClass) + kPixelBlockHeaderBytes, sizeClass);
    if (!block) return nullptr;
    return reinterpret_cast<uint8_t*>(block) + kPixelBlockHeaderBytes;
}

void pixelFree(PixelPool* pool, void* pixels) {
    if (pixels) pushFree(pool, blockOf(pixels));
}

bool releasePixelPool(PixelPool* pool) {
    bool freed = false;
    MemoryBudget* budget = pool->budget;
    for (uint32_t c = 0; c < kPixelClassCount; ++c) {
        while (PixelBlock* block = popFree(pool, c)) {
            // The size is read before the free because it lies in the block's own header.
            const uint64_t bytes = block->blockBytes;
            contextFree(pool->context, block);
            if (budget) budget->usage[0] = budget->usage[0] > bytes ? budget->usage[0] - bytes : 0;
            freed = true;
        }
    }
    return freed;
}

void initMemoryBudget(MemoryBudget* budget, QuorvelinHandle* owner, PixelPool* pool, const RenderParams* params) {
    budget->handle = owner;
    budget->limit[0] = limitFrom(params ? params->memoryLimit0 : 0);
    budget->limit[1] = limitFrom(params ? params->memoryLimit1 : 0);
    budget->usage[0] = 0;
    budget->usage[1] = 0;
    budget->pool = pool;
    // Until these hooks are set, enforceBudget can only release free blocks and report.
    budget->evictResults = nullptr;
    budget->reclaimFinishedWork = nullptr;
    budget->evicting = 0;
}

void applyMemoryBudgets(MemoryBudget* budget, const RenderParams* params) {
    budget->limit[0] = limitFrom(params ? params->memoryLimit0 : 0);
    budget->limit[1] = limitFrom(params ? params->memoryLimit1 : 0);
    for (uint32_t i = 0; i < 2; ++i) {
        if (budget->usage[i] > budget->limit[i]) enforceBudget(budget, i, budget->limit[i]);
    }
}

void enforceBudget(MemoryBudget* budget, uint32_t index, uint64_t target) {
    PixelPool* pool = budget->pool;
    if (index == 0 && pool) {
        // Reclaiming runs first so that any blocks it puts on the free lists are released by the
        // next line.
        if (budget->reclaimFinishedWork) budget->reclaimFinishedWork(pool->context, pool);
        releasePixelPool(pool);
    }
    if (budget->usage[index] <= target) return;
    // The flag stops eviction from nesting when the hook leads back into this function; the inner
    // call goes straight to the final check.
    if (!budget->evicting && budget->evictResults) {
        budget->evicting = 1;
        budget->evictResults(budget, index, target);
        budget->evicting = 0;
    }
    if (budget->usage[index] > target) reportBudgetExceeded(budget, index);
}

HostHeldResult* storeResultOnHost(PixelPool* pool, TiledImage* image, uint32_t nodeIndex) {
    // An image with other holders is refused, as they still need its pixels. On null the caller
    // keeps its reference; on success it is consumed.
    if (!image || isNullImage(image) || image->refCount > 1 || !image->pixels) return nullptr;
    auto store = contextCallback<QuorvelinCacheEventFn>(pool->context, ContextCallbackCacheEvent);
    if (!store) return nullptr;
    auto* record = static_cast<HostHeldResult*>(poolTake(&pool->context->hostHeldPool, pool->context));
    if (!record) return nullptr;
    std::memset(record, 0, sizeof(*record));
    // The copied pixel pointer goes stale once the image is released; restoring uses only the
    // dimensions and format.
    record->image = *image;
    // The host gets the pixels before the release, after which the block may be reused.
    store(pool->handle, CacheEventStore, nodeIndex, image->pixels, imageByteSize(image));
    releaseImage(pool, image);
    return record;
}

void releaseHostHeldResult(PixelPool* pool, HostHeldResult* record) {
    if (record) poolGive(&pool->context->hostHeldPool, pool->context, record);
}

TiledImage* restoreHostResult(PixelPool* pool, HostHeldResult* record, uint32_t nodeIndex) {
    auto restore = contextCallback<QuorvelinCacheEventFn>(pool->context, ContextCallbackCacheEvent);
    TiledImage* image = nullptr;
    if (restore) {
        image = newTiledImage(pool->context, record->image.log2Width, record->image.log2Height, record->image.format);
        if (image && !allocImagePixels(pool, image)) {
            releaseImage(pool, image);
            image = nullptr;
        }
        if (image) restore(pool->handle, CacheEventRestore, nodeIndex, image->pixels, imageByteSize(image));
    }
    // The record is given back even when restoring fails, so the caller must not use it again.
    releaseHostHeldResult(pool, record);
    return image;
}

}  // namespace quorvelin
