// Operating-system services the engine relies on: threads, semaphores, locks,
// atomics, clocks, processor probing and executable memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace quorvelin {

// ---- Atomics -------------------------------------------------------------
inline uint32_t atomicExchange32(volatile uint32_t* p, uint32_t v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline uint64_t atomicExchange64(volatile uint64_t* p, uint64_t v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
template <typename T>
inline T* atomicExchangePointer(T* volatile* p, T* v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Returns the new value.
inline uint32_t atomicAdd32(volatile uint32_t* p, int32_t delta) {
    return __atomic_add_fetch(p, static_cast<uint32_t>(delta), __ATOMIC_SEQ_CST);
}
inline uint32_t atomicLoad32(const volatile uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void atomicStore32(volatile uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
template <typename T>
inline T* atomicLoadPointer(T* const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T>
inline void atomicStorePointer(T* volatile* p, T* v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// ---- Semaphore with a maximum count ---------------------------------------
// Releases beyond the maximum are dropped.
// A futex word: releases and waits take no lock when nobody sleeps.
struct Semaphore {
    volatile uint32_t count;
    volatile uint32_t sleepers;
    uint32_t maximum;
    uint32_t live;
};
bool semaphoreCreate(Semaphore* s, uint32_t initial, uint32_t maximum);
void semaphoreDestroy(Semaphore* s);
void semaphoreRelease(Semaphore* s);
void semaphoreWait(Semaphore* s);
// Waits at most `nanoseconds` of the monotonic clock (not the overridable
// performance counter); true when a count was taken.
bool semaphoreWaitFor(Semaphore* s, uint64_t nanoseconds);
// Takes one count if there is one; never sleeps.
bool semaphoreTryWait(Semaphore* s);

// ---- Recursive mutex -----------------------------------------------------
struct RecursiveMutex {
    pthread_mutex_t mutex;
    uint32_t live;
};
bool mutexCreate(RecursiveMutex* m);
void mutexDestroy(RecursiveMutex* m);
void mutexLock(RecursiveMutex* m);
void mutexUnlock(RecursiveMutex* m);
// Unlocks the mutex (held once) and waits on the semaphore; no wake is lost
// because the semaphore keeps its count.
void signalAndWait(RecursiveMutex* m, Semaphore* s);
// The same with a time limit; true when woken, false when the time ran out.
bool signalAndWaitFor(RecursiveMutex* m, Semaphore* s, uint64_t nanoseconds);

// ---- Critical section (non-recursive, short holds) ------------------------
struct CriticalSection {
    pthread_mutex_t mutex;
    uint32_t live;
};
bool criticalSectionCreate(CriticalSection* c);
void criticalSectionDestroy(CriticalSection* c);
void criticalSectionEnter(CriticalSection* c);
void criticalSectionLeave(CriticalSection* c);

// ---- Threads ---------------------------------------------------------------
using ThreadFunction = uint32_t (*)(void* argument);
struct Thread {
    pthread_t thread;
    uint32_t live;
};
constexpr size_t kThreadStackSize = 8u << 20;
bool threadCreate(Thread* t, ThreadFunction function, void* argument);
void threadJoin(Thread* t);
// Lets the thread run on without anyone waiting for it.
void threadDetach(Thread* t);
void setThreadName();
uint64_t currentThreadId();
// Gives the processor to another runnable thread, if there is one.
void yieldThread();

// ---- Clock -----------------------------------------------------------------
uint64_t performanceCounter();
uint64_t performanceFrequency();

// ---- Processor -------------------------------------------------------------
enum ProcessorFeature : uint32_t {
    ProcessorFeatureMmx = 1u << 0,
    ProcessorFeatureSse = 1u << 2,
    ProcessorFeatureSse2 = 1u << 3,
    ProcessorFeatureSse3 = 1u << 4,
    ProcessorFeatureSsse3 = 1u << 5,
    ProcessorFeatureSse41 = 1u << 6,
    ProcessorFeatureAvx = 1u << 7,
    ProcessorFeatureProbed = 1u << 9,
    ProcessorFeatureF16c = 1u << 10,
    ProcessorFeatureAvx2 = 1u << 11,
};
// Raw CPUID leaf 1, XGETBV(0) and EBX of leaf 7, the inputs of the feature
// probe.
struct CpuidLeaf1 {
    uint32_t ecx;
    uint32_t edx;
    uint64_t xcr0;
    uint32_t leaf7Ebx;
};
CpuidLeaf1 readCpuidLeaf1();
uint32_t featuresFromCpuid(const CpuidLeaf1& leaf);
uint32_t probeProcessorFeatures();
uint64_t processorCoreCount();
// Engine floating-point mode: every exception masked, flush-to-zero,
// denormals-are-zero with SSE3.
uint32_t engineFloatMode();
uint32_t readFloatControl();
void writeFloatControl(uint32_t mxcsr);
// Sets the engine mode (round to nearest) and returns the previous register.
uint32_t enterEngineFloatMode();

// ---- Memory ------------------------------------------------------------------
void* alignedAlloc(uint64_t size, uint64_t alignment);
void alignedFree(void* p);
// Read-write, copy, then read-execute. Size 0 maps nothing and returns null.
void* execMemoryCreate(const void* code, uint64_t size);
void execMemoryRelease(void* p, uint64_t size);

// ---- Test hooks (internal only) ---------------------------------------------
namespace testhooks {
// 0 restores the real value.
void overrideProcessorFeatures(uint32_t features);
void overrideCoreCount(uint64_t cores);
void overrideClock(uint64_t (*clock)());
}  // namespace testhooks

}  // namespace quorvelin
