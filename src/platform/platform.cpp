/*
 * Wraps Linux futexes, pthreads, sysfs, CPUID and mmap as plain structs and functions that the
 * caller owns and passes by pointer. Locks and threads carry a `live` flag that is set only once
 * creation succeeds, which makes their destroy, join and detach calls do nothing on an object that
 * was never made or is already finished. Processor features and the float mode are computed on
 * first use and kept in function-local words where 0 means not yet known. Three file-level
 * overrides, written by the test hooks, are consulted before the real clock, feature set and core
 * count.
 */
#include "platform/platform.h"

#include <cpuid.h>
#include <immintrin.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvelin {

// ---- Semaphore ---------------------------------------------------------------
namespace {
// The kernel sleeps only if the word still equals `value`, and a sleep can also end by a signal or
// a timeout. Callers ignore the result because each waiter looks at the count again.
long futex(volatile uint32_t* word, int op, uint32_t value, const timespec* timeout = nullptr) {
    return syscall(SYS_futex, const_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

uint64_t monotonicNanoseconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

// All state sits in the struct and no kernel object is allocated, so creation cannot fail.
bool semaphoreCreate(Semaphore* s, uint32_t initial, uint32_t maximum) {
    s->count = initial;
    s->sleepers = 0;
    s->maximum = maximum;
    s->live = 1;
    return true;
}

// Only clears the flag: sleeping threads are not woken, so they must be gone first.
void semaphoreDestroy(Semaphore* s) { s->live = 0; }

void semaphoreRelease(Semaphore* s) {
    uint32_t c = __atomic_load_n(&s->count, __ATOMIC_RELAXED);
    do {
        // At the maximum the release is dropped. With maximum 2 and count 2, the count stays 2 and
        // nobody is woken.
        if (c >= s->maximum) return;
    } while (!__atomic_compare_exchange_n(&s->count, &c, c + 1, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    // The count is raised before `sleepers` is read, while a waiter raises `sleepers` before the
    // kernel compares the count. One side therefore sees the other, and the system call can be
    // skipped when nobody sleeps.
    if (__atomic_load_n(&s->sleepers, __ATOMIC_SEQ_CST) != 0) futex(&s->count, FUTEX_WAKE_PRIVATE, 1);
}

bool semaphoreTryWait(Semaphore* s) {
    uint32_t c = __atomic_load_n(&s->count, __ATOMIC_ACQUIRE);
    // A failed exchange reloads `c`, so the loop ends either with a count taken or with 0 seen.
    while (c > 0)
        if (__atomic_compare_exchange_n(&s->count, &c, c - 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
    return false;
}

// A wake-up hands over no count. The woken thread goes round again and competes for it, and may
// sleep again if another thread was faster.
void semaphoreWait(Semaphore* s) {
    for (;;) {
        uint32_t c = __atomic_load_n(&s->count, __ATOMIC_ACQUIRE);
        while (c > 0) {
            if (__atomic_compare_exchange_n(&s->count, &c, c - 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
        }
        __atomic_add_fetch(&s->sleepers, 1, __ATOMIC_SEQ_CST);
        // Sleeps only while the count is still 0, so a release in between is seen.
        futex(&s->count, FUTEX_WAIT_PRIVATE, 0);
        __atomic_sub_fetch(&s->sleepers, 1, __ATOMIC_SEQ_CST);
    }
}

bool semaphoreWaitFor(Semaphore* s, uint64_t nanoseconds) {
    const uint64_t start = monotonicNanoseconds();
    for (;;) {
        // Trying before the deadline check means a limit of 0 still takes an available count, and
        // so does a release that arrives just as time runs out.
        if (semaphoreTryWait(s)) return true;
        const uint64_t elapsed = monotonicNanoseconds() - start;
        if (elapsed >= nanoseconds) return false;
        const uint64_t left = nanoseconds - elapsed;
        // The futex wait takes a relative time, so it is worked out afresh each round and early
        // wake-ups do not extend the limit. For example, 2500000000 ns left becomes 2 s and
        // 500000000 ns.
        const timespec timeout{static_cast<time_t>(left / 1000000000ull), static_cast<long>(left % 1000000000ull)};
        __atomic_add_fetch(&s->sleepers, 1, __ATOMIC_SEQ_CST);
        futex(&s->count, FUTEX_WAIT_PRIVATE, 0, &timeout);
        __atomic_sub_fetch(&s->sleepers, 1, __ATOMIC_SEQ_CST);
    }
}

// ---- Recursive mutex ------------------------------------------------------------
bool mutexCreate(RecursiveMutex* m) {
    // Cleared first so that a failed create leaves an object `mutexDestroy` skips.
    m->live = 0;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const bool ok = pthread_mutex_init(&m->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    m->live = ok ? 1 : 0;
    return ok;
}

void mutexDestroy(RecursiveMutex* m) {
    if (!m->live) return;
    pthread_mutex_destroy(&m->mutex);
    m->live = 0;
}

void mutexLock(RecursiveMutex* m) { pthread_mutex_lock(&m->mutex); }
void mutexUnlock(RecursiveMutex* m) { pthread_mutex_unlock(&m->mutex); }

void signalAndWait(RecursiveMutex* m, Semaphore* s) {
    // The semaphore keeps its count, so a release between the two steps wakes us.
    pthread_mutex_unlock(&m->mutex);
    semaphoreWait(s);
}

// The mutex is not taken again before returning, whether a count was taken or the time ran out.
bool signalAndWaitFor(RecursiveMutex* m, Semaphore* s, uint64_t nanoseconds) {
    pthread_mutex_unlock(&m->mutex);
    return semaphoreWaitFor(s, nanoseconds);
}

// ---- Critical section ---------------------------------------------------------
bool criticalSectionCreate(CriticalSection* c) {
    // Default attributes make this lock non-recursive: a thread that enters twice blocks itself.
    c->live = pthread_mutex_init(&c->mutex, nullptr) == 0 ? 1 : 0;
    return c->live != 0;
}
void criticalSectionDestroy(CriticalSection* c) {
    if (!c->live) return;
    pthread_mutex_destroy(&c->mutex);
    c->live = 0;
}
void criticalSectionEnter(CriticalSection* c) { pthread_mutex_lock(&c->mutex); }
void criticalSectionLeave(CriticalSection* c) { pthread_mutex_unlock(&c->mutex); }

// ---- Threads --------------------------------------------------------------------
namespace {
struct ThreadStart {
    ThreadFunction function;
    void* argument;
};

void* threadTrampoline(void* p) {
    // The record is copied and freed before the function runs, so it does not stay allocated for
    // the thread's lifetime.
    ThreadStart start = *static_cast<ThreadStart*>(p);
    std::free(p);
    // The function's return value is discarded, so `threadJoin` has no result to report.
    start.function(start.argument);
    return nullptr;
}
}  // namespace

// Ownership of the start record passes to the new thread once `pthread_create` succeeds. On every
// failure path it is still owned here and must be freed here.
bool threadCreate(Thread* t, ThreadFunction function, void* argument) {
    t->live = 0;
    // The start record is tiny and lives only until the thread runs; it is not
    // engine memory.
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (!start) return false;
    start->function = function;
    start->argument = argument;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        std::free(start);
        return false;
    }
    pthread_attr_setstacksize(&attr, kThreadStackSize);
    const int rc = pthread_create(&t->thread, &attr, threadTrampoline, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::free(start);
        return false;
    }
    t->live = 1;
    return true;
}

void threadJoin(Thread* t) {
    if (!t->live) return;
    pthread_join(t->thread, nullptr);
    t->live = 0;
}

void threadDetach(Thread* t) {
    if (!t->live) return;
    pthread_detach(t->thread);
    t->live = 0;
}

// Names the calling thread. Linux allows 15 characters plus the terminator, and this name uses all
// 15, so a longer one would be rejected.
void setThreadName() { pthread_setname_np(pthread_self(), "QuorvelinThread"); }

// This is the kernel's thread id, not the `pthread_t` stored in `Thread`.
uint64_t currentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

void yieldThread() { sched_yield(); }

// ---- Clock ------------------------------------------------------------------------
namespace {
// Null or 0 means no override, so a forced value of 0 cannot be expressed.
uint64_t (*clockOverride)() = nullptr;
uint32_t featureOverride = 0;
uint64_t coreOverride = 0;
}  // namespace

uint64_t performanceCounter() {
    if (clockOverride) return clockOverride();
    return monotonicNanoseconds();
}

// Fixed because the counter is in nanoseconds. An override clock has to count in the same unit.
uint64_t performanceFrequency() { return 1000000000ull; }

// ---- Processor ----------------------------------------------------------------------
CpuidLeaf1 readCpuidLeaf1() {
    CpuidLeaf1 leaf{0, 0, 0, 0};
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 7 is stored before the next query reuses the same four variables. A leaf the processor
    // lacks leaves its fields at 0, which reads as no features.
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) leaf.leaf7Ebx = b;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        leaf.ecx = c;
        leaf.edx = d;
        // Bit 27 says the system has enabled XGETBV; without it the instruction faults.
        if (c & (1u << 27)) {
            uint32_t lo, hi;
            __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            leaf.xcr0 = (static_cast<uint64_t>(hi) << 32) | lo;
        }
    }
    return leaf;
}

uint32_t featuresFromCpuid(const CpuidLeaf1& leaf) {
    // This bit keeps the result nonzero even on a processor with none of the features, since
    // `probeProcessorFeatures` reads 0 as not yet probed.
    uint32_t f = ProcessorFeatureProbed;
    if (leaf.edx & (1u << 23)) f |= ProcessorFeatureMmx;
    if (leaf.edx & (1u << 25)) f |= ProcessorFeatureSse;
    if (leaf.edx & (1u << 26)) f |= ProcessorFeatureSse2;
    if (leaf.ecx & (1u << 0)) f |= ProcessorFeatureSse3;
    if (leaf.ecx & (1u << 9)) f |= ProcessorFeatureSsse3;
    if (leaf.ecx & (1u << 19)) f |= ProcessorFeatureSse41;
    // The system must save both the XMM and the YMM state (XCR0 bits 1 and 2); with only one of
    // them an AVX instruction faults or loses the upper register halves on a switch.
    const bool ymmSaved = (leaf.ecx & (1u << 27)) && (leaf.xcr0 & 6u) == 6u;
    // An `xcr0` of 7 passes, as 7 & 6 is 6; a value of 3 gives 2 and AVX stays off.
    if ((leaf.ecx & (1u << 28)) && ymmSaved) f |= ProcessorFeatureAvx;
    if (leaf.ecx & (1u << 29)) f |= ProcessorFeatureF16c;
    // Testing the accepted AVX bit carries the saved-state condition over to AVX2.
    if ((f & ProcessorFeatureAvx) && (leaf.leaf7Ebx & (1u << 5))) f |= ProcessorFeatureAvx2;
    return f;
}

uint32_t probeProcessorFeatures() {
    // Checked ahead of the cache and never stored in it, so clearing the override brings the real
    // features back.
    if (featureOverride) return featureOverride;
    static volatile uint32_t cached = 0;
    uint32_t f = atomicLoad32(&cached);
    if (f == 0) {
        // Threads that arrive together may each probe, but they compute and store the same value.
        f = featuresFromCpuid(readCpuidLeaf1());
        atomicStore32(&cached, f);
    }
    return f;
}

namespace {
// Counts logical CPUs, so hardware threads of one core count separately. The result is at least 1,
// even when the affinity query fails.
uint64_t affinityCoreCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<uint64_t>(n) : 1;
}

bool readSysfsInt(const char* path, long* out) {
    FILE* f = std::fopen(path, "r");
    if (!f) return false;
    const bool ok = std::fscanf(f, "%ld", out) == 1;
    std::fclose(f);
    return ok;
}
}  // namespace

uint64_t processorCoreCount() {
    if (coreOverride) return coreOverride;
    // Distinct (package, core) pairs over the CPUs this process may run on.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    constexpr int kMaxPairs = CPU_SETSIZE;
    // One entry per possible CPU, so the table cannot fill up before the loop ends.
    long pairs[kMaxPairs][2];
    int count = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        char path[128];
        long package = 0, core = 0;
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/physical_package_id", cpu);
        // A single unreadable entry abandons the partial count and falls back to logical CPUs.
        if (!readSysfsInt(path, &package)) return affinityCoreCount();
        std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/core_id", cpu);
        if (!readSysfsInt(path, &core)) return affinityCoreCount();
        bool seen = false;
        // Hardware threads of one core share a pair: CPUs reporting (0,0), (0,1), (0,0), (0,1)
        // give 2 cores.
        for (int i = 0; i < count && !seen; ++i) seen = pairs[i][0] == package && pairs[i][1] == core;
        if (!seen && count < kMaxPairs) {
            pairs[count][0] = package;
            pairs[count][1] = core;
            ++count;
        }
    }
    return count > 0 ? static_cast<uint64_t>(count) : affinityCoreCount();
}

// The SSE3 answer of the first call is kept, so a later feature override does not change the mode.
// The base value is nonzero, which lets 0 mark an empty cache.
uint32_t engineFloatMode() {
    static volatile uint32_t cached = 0;
    uint32_t m = atomicLoad32(&cached);
    if (m == 0) {
        m = 0x9F80u;
        if (probeProcessorFeatures() & ProcessorFeatureSse3) m |= 0x40u;
        atomicStore32(&cached, m);
    }
    return m;
}

uint32_t readFloatControl() { return _mm_getcsr(); }
void writeFloatControl(uint32_t mxcsr) { _mm_setcsr(mxcsr); }

// The caller should hand the returned value to `writeFloatControl` when done. With SSE3, a
// previous 0x7F80 becomes 0x1F80 once rounding is cleared, then 0x9FC0. Exception flags already
// raised stay set.
uint32_t enterEngineFloatMode() {
    const uint32_t previous = _mm_getcsr();
    // Clear the rounding field (bits 13-14) so rounding is to nearest.
    _mm_setcsr((previous & ~0x6000u) | engineFloatMode());
    return previous;
}

// ---- Memory ----------------------------------------------------------------------------
void* alignedAlloc(uint64_t size, uint64_t alignment) {
    // `posix_memalign` needs a power of two that is a multiple of the pointer size. Small powers
    // are raised to that here; other invalid alignments yield null.
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    // A request for 0 bytes still gets a distinct pointer that can be freed.
    if (size == 0) size = 1;
    void* p = nullptr;
    if (posix_memalign(&p, static_cast<size_t>(alignment), static_cast<size_t>(size)) != 0) return nullptr;
    return p;
}

void alignedFree(void* p) { std::free(p); }

void* execMemoryCreate(const void* code, uint64_t size) {
    if (size == 0) return nullptr;
    void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::memcpy(p, code, static_cast<size_t>(size));
    // Write access is dropped as execute access is granted, so the pages are never both, and the
    // code cannot be patched in place afterwards.
    if (mprotect(p, static_cast<size_t>(size), PROT_READ | PROT_EXEC) != 0) {
        munmap(p, static_cast<size_t>(size));
        return nullptr;
    }
    __builtin___clear_cache(static_cast<char*>(p), static_cast<char*>(p) + size);
    return p;
}

// `size` must be the one given to `execMemoryCreate`, since the mapping does not record it. A null
// pointer or size 0 does nothing.
void execMemoryRelease(void* p, uint64_t size) {
    if (p && size) munmap(p, static_cast<size_t>(size));
}

namespace testhooks {
// The value replaces the whole feature mask rather than adding to the probed one.
void overrideProcessorFeatures(uint32_t features) { featureOverride = features; }
void overrideCoreCount(uint64_t cores) { coreOverride = cores; }
void overrideClock(uint64_t (*clock)()) { clockOverride = clock; }
}  // namespace testhooks

}  // namespace quorvelin
