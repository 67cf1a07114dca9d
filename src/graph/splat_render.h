// Splat batches and strip rendering: full splat buffers become batches in a
// ring; the image is cut into 16-column strips that threads claim and draw,
// each strip taking the batches strictly in ring order. The per-handle
// scheduler holds the ring, the lock and the walk records of the threads.
#pragma once

#include <cstdint>

#include "graph/splat_tree.h"
#include "platform/platform.h"

struct QuorvelinHandle;

namespace quorvelin {

constexpr uint32_t kSplatRingEntries = 64;
constexpr uint32_t kSplatStripWords = 32;  // 1024 strips of 16 columns

struct SplatClaim;

struct SplatBatch {
    TiledImage* storage;
    uint64_t byteLength;
    uint32_t code;
    uint16_t firstStrip;
    uint16_t endStrip;  // exclusive
    SplatClaim* claims;
};

struct SplatClaim {
    SplatBatch* batch;  // null: no claim
    uint32_t strip;
    SplatClaim* next;
    SplatClaim** link;
};

struct SplatBatchRing {
    SplatBatch entries[kSplatRingEntries];
    uint32_t capacity;
    uint32_t log2Width;
    uint32_t head;
    uint32_t openIndex;
    uint32_t count;
    uint32_t strips[kSplatStripWords];
    uint32_t unclaimed;  // 0: the open batch's bitmap is not built
    uint32_t claimable;
};

struct alignas(64) SplatWalkRecord {
    SplatWalkFrame frame;
    const uint8_t* node;
};

struct SplatTreeScheduler {
    uint32_t threadCount;
    CriticalSection lock;
    Semaphore wake;
    uint64_t waitingProducers;
    uint64_t stripBusy;
    SplatBatchRing ring;
    SplatWalkRecord* walkRecords;
    uint32_t threadCountCopy;
    uint64_t valueAreaLength;
    uint64_t walkBusy;
    uint32_t freeWalkers;
    uint32_t storageCount;  // ring entries that got a storage image
    SplatClaim claims[kSplatThreadSlots];  // the claim each thread draws
    SplatRenderState* state;
    SplatWalkRecord records[kSplatThreadSlots];
};

SplatTreeScheduler* createSplatTreeScheduler(QuorvelinHandle* handle);
void createSplatBufferImages(SplatBatchRing* ring, QuorvelinHandle* handle, uint32_t count);
void releaseSplatBufferImages(SplatBatchRing* ring, QuorvelinHandle* handle, uint32_t count);
// Null is ignored.
void freeSplatTreeScheduler(SplatTreeScheduler* scheduler, QuorvelinHandle* handle);

SplatWalkRecord* startSplatTreeScheduler(SplatRenderState* state);
void runSplatTree(SplatTreeScheduler* scheduler, const uint8_t* root, uint32_t depth, SplatRenderState* state);

// The ring; callers hold the lock.
uint32_t pushSplatBatch(SplatBatchRing* ring, SplatBuffer* buffer, uint32_t code);
SplatBatch* peekSplatBatch(SplatBatchRing* ring);
uint32_t claimSplatStrip(SplatBatchRing* ring, SplatClaim* claim);
void releaseSplatStrip(SplatBatchRing* ring, SplatClaim* claim);
void setBitRange(uint32_t* bitmap, uint32_t first, uint32_t end);
// Resets a ring for a node: empty, every entry without claims.
void resetSplatRing(SplatBatchRing* ring, uint32_t capacity, uint32_t log2Width);

uint64_t reserveHelperThreads(SplatTreeScheduler* scheduler, uint32_t n);
void spawnSplatSubtree(SplatWalkRecord* records, const uint8_t* node, SplatRenderState* state,
                       const SplatWalkFrame* frame, uint32_t t);
void renderWhileRingFull(SplatTreeScheduler* scheduler, SplatRenderState* state, SplatBuffer* buffer, uint32_t code);
// True when some thread may still be reserved for a walk.
bool splatFreeWalkers(const SplatTreeScheduler* scheduler);

// Hands the buffer over when it holds splats that can draw; empties it when
// every splat lies left of its own start.
void handOverSplatBuffer(SplatRenderState* state, SplatBuffer* buffer, uint32_t code);

}  // namespace quorvelin
