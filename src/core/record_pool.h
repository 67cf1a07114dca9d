// Pools of equal-size records, allocated in chunks through the context.
#pragma once

#include <cstdint>

struct QuorvelinContext;

namespace quorvelin {

struct PoolSlotHeader {
    PoolSlotHeader* nextFree;
    uint32_t inUse;
    uint32_t reserved;
};
static_assert(sizeof(PoolSlotHeader) == 16, "slot header is 16 bytes");

struct RecordPoolChunk {
    RecordPoolChunk* next;
    uint8_t* slotBase;
    PoolSlotHeader* freeHead;
    uint64_t stride;
    uint32_t slotCount;
    uint32_t slotsInUse;
};

struct RecordPool {
    RecordPoolChunk* chunks;
    uint64_t recordSize;
    uint64_t recordsPerChunk;
};

void poolInit(RecordPool* pool, uint64_t recordSize, uint64_t recordsPerChunk);
// Returns a 16-byte aligned record, or null when a chunk cannot be allocated.
void* poolTake(RecordPool* pool, QuorvelinContext* context);
// Records that are not in use, or that no chunk holds, are refused.
bool poolGive(RecordPool* pool, QuorvelinContext* context, void* record);
RecordPoolChunk* createPoolChunk(QuorvelinContext* context, uint64_t recordSize, uint64_t count);
// Frees every chunk, whatever its slots hold.
void poolRelease(RecordPool* pool, QuorvelinContext* context);

namespace testhooks {
// On: every record a pool hands out comes in a chunk of its own, and every
// pixel block from the host, so that an injected allocation failure can reach
// each one. Set only while no context renders.
void overrideFreshAllocations(bool fresh);
bool freshAllocations();
}  // namespace testhooks

}  // namespace quorvelin
