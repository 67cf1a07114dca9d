// The context record, its static table and allocation through the context.
#pragma once

#include <cstdint>

#include "core/record_pool.h"
#include "core/worker_pool.h"
#include "quorvelin.h"

namespace quorvelin {

constexpr uint32_t kContextCount = 8;

struct KernelJob;
struct TiledImage;

// The open kernel batch: a single untiled job, a single tiled job, or a chain
// of tiled jobs each reading its predecessor's output.
struct KernelBatch {
    uint32_t count;
    KernelJob* first;
    KernelJob* last;
    TiledImage* lastOutput = nullptr;
};

// One part of the batch in flight and the cursor over its tile rows, on a
// cache line of its own: work items take rows from it one at a time.
struct alignas(64) BatchPart {
    volatile uint32_t nextRow;
    uint32_t x0, y0, x1, y1;
};

// Record sizes of the context pools until their owners define them.
constexpr uint64_t kTiledImageRecordBytes = 16;
constexpr uint64_t kKernelJobRecordBytes = 912;
constexpr uint64_t kHostHeldRecordBytes = 64;

}  // namespace quorvelin

struct QuorvelinContext {
    QuorvelinContext* self;
    quorvelin::WorkerPool workers;
    quorvelin::RecordPool kernelJobPool;
    quorvelin::KernelBatch openBatch;
    quorvelin::KernelJob* inFlightHead;
    quorvelin::KernelJob* inFlightTail;
    // Parts of the tiled batch in flight (only one is ever in flight).
    uint32_t batchPartCount;
    quorvelin::BatchPart batchParts[quorvelin::kMaxWorkerSlots];
    quorvelin::RecordPool hostHeldPool;
    quorvelin::RecordPool imagePool;
    void* callbacks[ContextCallbackCount];
    QuorvelinHandle* handles;
    uint32_t unusable;
    uint64_t workerCount;
    uint32_t apiVersion;
    // Allocations made through contextAlloc and not yet freed; the allocator
    // pair may change only while this is 0.
    volatile uint64_t liveAllocations;
};

namespace quorvelin {

extern QuorvelinContext contextTable[kContextCount];
extern volatile uint32_t contextBusyFlags[kContextCount];

// Index of a context record, or -1 for any other pointer.
int contextIndex(const QuorvelinContext* context);

// Claims and builds a context; result code.
int createContext(QuorvelinContext** out, uint32_t apiVersion);
bool initContextCore(QuorvelinContext* context);
void releaseContextCore(QuorvelinContext* context);
void releaseContext(QuorvelinContext* context);

void* contextAlloc(QuorvelinContext* context, uint64_t size, uint64_t alignment);
void contextFree(QuorvelinContext* context, void* p);
// The two above as an allocator pair owned by the context.
AllocatorPair contextAllocator(QuorvelinContext* context);

// Threads the work of parallel jobs is spread over: slot bytes not equal to 1.
uint64_t activeThreadCountFor(const RenderParams& params, uint64_t workerCount);

template <typename Fn>
inline Fn contextCallback(const QuorvelinContext* context, ContextCallback slot) {
    return reinterpret_cast<Fn>(context->callbacks[slot]);
}

}  // namespace quorvelin
