/*
 * Hands out records of one size from chunks of slots, each slot led by a header that links it into
 * its chunk's free list. poolTake uses the first chunk with a free slot and adds a chunk when
 * there is none. poolGive finds the owning chunk by address and frees a chunk that empties while
 * others remain. No lock is taken, so calls on one pool must not overlap.
 */
#include "core/record_pool.h"

#include "core/context.h"

namespace quorvelin {

namespace {
constexpr uint64_t kChunkHeaderBytes = (sizeof(RecordPoolChunk) + 15) & ~uint64_t{15};
uint32_t freshAllocationsHook = 0;
}  // namespace

namespace testhooks {
void overrideFreshAllocations(bool fresh) { __atomic_store_n(&freshAllocationsHook, fresh ? 1u : 0u, __ATOMIC_RELAXED); }
bool freshAllocations() { return __atomic_load_n(&freshAllocationsHook, __ATOMIC_RELAXED) != 0; }
}  // namespace testhooks

void poolInit(RecordPool* pool, uint64_t recordSize, uint64_t recordsPerChunk) {
    pool->chunks = nullptr;
    // Multiples of 16 keep every record aligned, as the slot header is 16 bytes too: 40 becomes
    // 48, for a stride of 64.
    pool->recordSize = (recordSize + 15) & ~uint64_t{15};
    pool->recordsPerChunk = recordsPerChunk;
}

RecordPoolChunk* createPoolChunk(QuorvelinContext* context, uint64_t recordSize, uint64_t count) {
    const uint64_t stride = recordSize + sizeof(PoolSlotHeader);
    // Dividing the 2^40-byte cap by count avoids an overflow in count * stride, and count must fit
    // the 32-bit slotCount.
    if (count == 0 || count > 0xFFFFFFFFull || stride > (uint64_t{1} << 40) / count) return nullptr;
    auto* chunk = static_cast<RecordPoolChunk*>(contextAlloc(context, kChunkHeaderBytes + count * stride, 16));
    if (!chunk) return nullptr;
    chunk->next = nullptr;
    chunk->slotBase = reinterpret_cast<uint8_t*>(chunk) + kChunkHeaderBytes;
    chunk->stride = stride;
    chunk->slotCount = static_cast<uint32_t>(count);
    chunk->slotsInUse = 0;
    PoolSlotHeader* next = nullptr;
    // Linking from the last slot back makes the first slot the head, so a new chunk is used in
    // address order.
    for (uint64_t i = count; i-- > 0;) {
        auto* slot = reinterpret_cast<PoolSlotHeader*>(chunk->slotBase + i * stride);
        slot->nextFree = next;
        slot->inUse = 0;
        slot->reserved = 0;
        next = slot;
    }
    chunk->freeHead = next;
    return chunk;
}

void* poolTake(RecordPool* pool, QuorvelinContext* context) {
    const bool fresh = testhooks::freshAllocations();
    RecordPoolChunk* chunk = fresh ? nullptr : pool->chunks;
    while (chunk && !chunk->freeHead) chunk = chunk->next;
    if (!chunk) {
        chunk = createPoolChunk(context, pool->recordSize, fresh ? 1 : pool->recordsPerChunk);
        if (!chunk) return nullptr;
        chunk->next = pool->chunks;
        pool->chunks = chunk;
    }
    PoolSlotHeader* slot = chunk->freeHead;
    chunk->freeHead = slot->nextFree;
    ++chunk->slotsInUse;
    slot->inUse = 1;
    // The record is not cleared here; a reused one still holds its former bytes.
    return reinterpret_cast<uint8_t*>(slot) + sizeof(PoolSlotHeader);
}

bool poolGive(RecordPool* pool, QuorvelinContext* context, void* record) {
    if (!record) return false;
    auto* slotBytes = static_cast<uint8_t*>(record) - sizeof(PoolSlotHeader);
    RecordPoolChunk* previous = nullptr;
    for (RecordPoolChunk* chunk = pool->chunks; chunk; previous = chunk, chunk = chunk->next) {
        const uint8_t* end = chunk->slotBase + chunk->slotCount * chunk->stride;
        if (slotBytes < chunk->slotBase || slotBytes >= end) continue;
        // A pointer into the middle of a slot is refused before its supposed header is read.
        if (static_cast<uint64_t>(slotBytes - chunk->slotBase) % chunk->stride != 0) return false;
        auto* slot = reinterpret_cast<PoolSlotHeader*>(slotBytes);
        if (!slot->inUse) return false;
        slot->inUse = 0;
        slot->nextFree = chunk->freeHead;
        chunk->freeHead = slot;
        --chunk->slotsInUse;
        // The last chunk stays even when empty, so alternating takes and gives need not allocate
        // each time.
        const bool onlyChunk = previous == nullptr && chunk->next == nullptr;
        if (chunk->slotsInUse == 0 && !onlyChunk) {
            if (previous)
                previous->next = chunk->next;
            else
                pool->chunks = chunk->next;
            contextFree(context, chunk);
        }
        return true;
    }
    return false;
}

// Leaves an empty pool with its sizes kept, so poolTake may follow without another poolInit.
void poolRelease(RecordPool* pool, QuorvelinContext* context) {
    RecordPoolChunk* chunk = pool->chunks;
    while (chunk) {
        RecordPoolChunk* next = chunk->next;
        contextFree(context, chunk);
        chunk = next;
    }
    pool->chunks = nullptr;
}

}  // namespace quorvelin
