/*
 * Hands out engine contexts from a fixed static table and tears them down again. createContext
 * claims a slot through its busy flag, zeroes it, starts the pools and workers, and releaseContext
 * undoes this and clears the flag last. Memory requested through contextAlloc and contextFree goes
 * to the host's callbacks when set, otherwise to the platform allocator, and is tallied in the
 * context's liveAllocations.
 */
#include "core/context.h"

#include <emmintrin.h>

#include <cstring>

#include "platform/platform.h"

namespace quorvelin {

QuorvelinContext contextTable[kContextCount];
// Kept outside contextTable so that zeroing a claimed context does not drop its claim.
volatile uint32_t contextBusyFlags[kContextCount];

namespace {
void* adapterAlloc(void* owner, uint64_t size, uint64_t alignment) {
    return contextAlloc(static_cast<QuorvelinContext*>(owner), size, alignment);
}
void adapterFree(void* owner, void* p) { contextFree(static_cast<QuorvelinContext*>(owner), p); }
}  // namespace

// Works on addresses alone and never reads through the pointer. An address below the table,
// between two entries or past the end gives -1; the table start plus two context sizes gives 2.
int contextIndex(const QuorvelinContext* context) {
    const auto address = reinterpret_cast<uintptr_t>(context);
    const auto base = reinterpret_cast<uintptr_t>(&contextTable[0]);
    if (address < base) return -1;
    const uintptr_t distance = address - base;
    if (distance % sizeof(QuorvelinContext) != 0) return -1;
    const uintptr_t index = distance / sizeof(QuorvelinContext);
    return index < kContextCount ? static_cast<int>(index) : -1;
}

void* contextAlloc(QuorvelinContext* context, uint64_t size, uint64_t alignment) {
    if (alignment < 8) alignment = 8;
    auto malloc = contextCallback<QuorvelinMallocFn>(context, ContextCallbackMalloc);
    void* p = malloc ? malloc(size, alignment) : alignedAlloc(size, alignment);
    // Only successful allocations count, matching contextFree, which ignores null. Relaxed order
    // suffices for a bare tally that publishes no other data.
    if (p) __atomic_add_fetch(&context->liveAllocations, 1, __ATOMIC_RELAXED);
    return p;
}

AllocatorPair contextAllocator(QuorvelinContext* context) { return AllocatorPair{adapterAlloc, adapterFree, context}; }

void contextFree(QuorvelinContext* context, void* p) {
    if (!p) return;
    auto release = contextCallback<QuorvelinFreeFn>(context, ContextCallbackFree);
    if (release)
        release(p);
    else
        alignedFree(p);
    __atomic_sub_fetch(&context->liveAllocations, 1, __ATOMIC_RELAXED);
}

// A worker is left out when its slot byte is exactly 1. With 4 workers and slots 1 and 3 set, the
// masked bits are 0b1010, two are counted and the result is 2. The result is at least 1, even with
// every worker excluded.
uint64_t activeThreadCountFor(const RenderParams& params, uint64_t workerCount) {
    // Asked before every batch: the 32 slot bytes compared at once.
    const uint64_t w = workerCount < 32 ? workerCount : 32;
    const __m128i one = _mm_set1_epi8(1);
    const __m128i* slots = reinterpret_cast<const __m128i*>(params.workerSlots);
    const uint32_t excluded = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(slots), one))) |
                              static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(slots + 1), one)))
                                  << 16;
    // Shifting a 32-bit value by 32 is undefined, so the full mask is its own case.
    const uint32_t considered = w == 32 ? ~0u : (1u << w) - 1;
    // Without -mpopcnt the builtin is a library call: count the bits here.
    uint32_t bits = excluded & considered;
    bits = bits - ((bits >> 1) & 0x55555555u);
    bits = (bits & 0x33333333u) + ((bits >> 2) & 0x33333333u);
    // Adds neighbouring nibbles into byte counts; the multiply then sums the four bytes into the
    // top one.
    bits = (((bits + (bits >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
    const uint64_t n = w - bits;
    return n ? n : 1;
}

bool initContextCore(QuorvelinContext* context) {
    context->self = context;
    poolInit(&context->imagePool, kTiledImageRecordBytes, 128);
    if (!startWorkers(&context->workers, static_cast<uint32_t>(context->workerCount), contextAllocator(context)))
        return false;
    context->openBatch = KernelBatch{0, nullptr, nullptr};
    context->inFlightHead = nullptr;
    context->inFlightTail = nullptr;
    poolInit(&context->kernelJobPool, kKernelJobRecordBytes, 16);
    poolInit(&context->hostHeldPool, kHostHeldRecordBytes, 32);
    return true;
}

void releaseContextCore(QuorvelinContext* context) {
    poolRelease(&context->hostHeldPool, context);
    poolRelease(&context->kernelJobPool, context);
    waitWorkersIdle(&context->workers);
    stopWorkers(&context->workers);
    poolRelease(&context->imagePool, context);
}

// The flag is cleared last, because from then on createContext may claim and zero the slot.
void releaseContext(QuorvelinContext* context) {
    const int index = contextIndex(context);
    releaseContextCore(context);
    atomicStore32(&contextBusyFlags[index], 0);
}

int createContext(QuorvelinContext** out, uint32_t apiVersion) {
    int index = -1;
    for (uint32_t i = 0; i < kContextCount; ++i) {
        // The exchange tests and claims in one step, so two threads cannot both take a slot.
        if (atomicExchange32(&contextBusyFlags[i], 1) == 0) {
            index = static_cast<int>(i);
            break;
        }
    }
    if (index < 0) return ErrorCodeNoFreeContext;
    QuorvelinContext* context = &contextTable[index];
    std::memset(static_cast<void*>(context), 0, sizeof(*context));
    const uint64_t cores = processorCoreCount();
    context->workerCount = cores < 1 ? 1 : (cores > kMaxWorkerSlots ? kMaxWorkerSlots : cores);
    if (!initContextCore(context)) {
        releaseContextCore(context);
        atomicStore32(&contextBusyFlags[index], 0);
        return ErrorCodeOutOfMemory;
    }
    context->apiVersion = apiVersion;
    if (!(probeProcessorFeatures() & ProcessorFeatureSse2)) {
        context->unusable = 1;
        releaseContext(context);
        return ErrorCodeProcessorUnsupported;
    }
    *out = context;
    return ErrorCodeNone;
}

}  // namespace quorvelin
