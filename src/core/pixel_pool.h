// Pixel memory of a handle: power-of-two blocks kept in free lists, counted
// against the handle's memory budgets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/image.h"
#include "platform/platform.h"
#include "quorvelin.h"

namespace quorvelin {

struct MemoryBudget;

constexpr uint32_t kPixelClassCount = 33;
constexpr uint32_t kLargestPixelClass = kPixelClassCount - 1;
constexpr uint64_t kPixelBlockHeaderBytes = 64;
constexpr uint64_t kLargestPixelPayload = uint64_t{1} << kLargestPixelClass;
constexpr uint64_t kUnlimitedBudget = ~uint64_t{0};

// Header in front of every payload; the payload follows at 64-byte alignment.
struct PixelBlock {
    PixelBlock* next;
    uint32_t sizeClass;
    uint32_t reserved;
    uint64_t blockBytes;
    uint8_t padding[40];
};
static_assert(sizeof(PixelBlock) == kPixelBlockHeaderBytes, "block header is 64 bytes");

struct PixelPool {
    QuorvelinHandle* handle;
    uint64_t headerSize;
    CriticalSection lock;
    PixelBlock* freeLists[kPixelClassCount];
    // Where blocks come from and what they are counted against.
    QuorvelinContext* context;
    MemoryBudget* budget;
};

// Evicts cached results until usage[index] is at most target, as far as it can.
// Installed by the owner of the result cache; null while there is none.
using EvictResultsFunction = void (*)(MemoryBudget* budget, uint32_t index, uint64_t target);
// Frees finished kernel work so that its images give their pixels back before
// the pool is trimmed. Installed by the owner of the kernel dispatch; null
// while there is none.
using ReclaimWorkFunction = void (*)(QuorvelinContext* context, PixelPool* pool);

struct MemoryBudget {
    QuorvelinHandle* handle;
    uint64_t limit[2];  // all ones: unlimited
    uint64_t usage[2];
    PixelPool* pool;
    EvictResultsFunction evictResults;
    ReclaimWorkFunction reclaimFinishedWork;
    // Set while an enforcement evicts, so that a nested one does not evict again.
    uint32_t evicting;
};

// Budget-exceeded callback codes.
constexpr uint32_t kBudgetExceededPixels = 0;
constexpr uint32_t kBudgetExceededSecond = 16;

// Cache-event codes.
enum CacheEvent : uint32_t {
    CacheEventStore = 1,
    CacheEventDiscard = 4,
    CacheEventRestore = 6,
};

// A result kept by the host: the record of the evicted image (sizes and
// format; its pixel pointer is no longer valid).
struct HostHeldResult {
    TiledImage image;
};

// ---- Pool --------------------------------------------------------------------
// Empty lists, header size 64; false when the lock cannot be created.
bool initPixelPool(PixelPool* pool, QuorvelinHandle* owner, QuorvelinContext* context, MemoryBudget* budget);
// Frees the free blocks and deletes the lock. Blocks still in use are the
// caller's to return first.
void destroyPixelPool(PixelPool* pool);

// Class of a request: ceil(log2 size); 0 for sizes 0 and 1.
uint32_t pixelSizeClass(uint64_t size);
// At least size bytes at 64-byte alignment, or null when size is beyond the
// largest class or the host allocation fails.
void* pixelAlloc(PixelPool* pool, uint64_t size);
// A new block of `bytes` (2^sizeClass + 64) counted in usage[0]; null on failure.
PixelBlock* allocPixelBlock(PixelPool* pool, uint64_t bytes, uint32_t sizeClass);
// Puts the block of a payload returned by pixelAlloc back on its free list.
void pixelFree(PixelPool* pool, void* pixels);
// Gives every free block back to the host; true when any was freed.
bool releasePixelPool(PixelPool* pool);

// ---- Budgets -----------------------------------------------------------------
// Limits from params (0 or null params: unlimited), usages 0, no hooks.
void initMemoryBudget(MemoryBudget* budget, QuorvelinHandle* owner, PixelPool* pool, const RenderParams* params);
void applyMemoryBudgets(MemoryBudget* budget, const RenderParams* params);
void enforceBudget(MemoryBudget* budget, uint32_t index, uint64_t target);

// Eviction rank of a cached result: the smaller key goes first, so cheap and,
// above 2^7 bytes, large results are evicted earlier.
inline int64_t evictionCostKey(int64_t cost, uint32_t sizeClass) {
    const uint32_t shift = sizeClass - (sizeClass < 7 ? sizeClass : 7);
    return static_cast<int64_t>(static_cast<uint64_t>(cost) - (uint64_t{1} << (shift & 63)));
}

// ---- Hand-over to the host -----------------------------------------------------
// Null when the image is still referenced elsewhere, the callback is not set or
// no record can be had; otherwise the pixels are given to the host, the image
// is released and the record returned.
HostHeldResult* storeResultOnHost(PixelPool* pool, TiledImage* image, uint32_t nodeIndex);
// A new image with the kept pixels written back by the host, or null (the
// record is then given back and the node must be recomputed): no restore
// callback, or no memory.
TiledImage* restoreHostResult(PixelPool* pool, HostHeldResult* record, uint32_t nodeIndex);
// Gives a record back without restoring it.
void releaseHostHeldResult(PixelPool* pool, HostHeldResult* record);

}  // namespace quorvelin
