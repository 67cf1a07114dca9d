/*
 * Exercises the platform layer directly: processor feature bits, semaphores and recursive mutexes,
 * executable memory, the nanosecond clock, the float control word and the core count. Each test
 * creates the objects it uses and destroys them itself. The threaded tests join their helper
 * thread before they destroy the semaphore and mutex it works on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/platform.h"

namespace {

using namespace quorvelin;

// A leaf holds ECX and EDX of CPUID leaf 1, then XCR0, then EBX of leaf 7. XCR0 bit 1 stands for
// the XMM state and bit 2 for the YMM state: 6 has both, 2 and 4 lack one and so give no AVX, and
// the extra bit in 7 must not matter.
TEST(ProcessorFeatures, BitsFromCpuidLeaf) {
    const struct {
        CpuidLeaf1 leaf;
        uint32_t expected;
    } cases[] = {
        {{0, 0, 0, 0}, ProcessorFeatureProbed},
        {{0, (1u << 23) | (1u << 25) | (1u << 26), 0, 0},
         ProcessorFeatureProbed | ProcessorFeatureMmx | ProcessorFeatureSse | ProcessorFeatureSse2},
        {{1u | (1u << 9) | (1u << 19) | (1u << 29), 0, 0, 0},
         ProcessorFeatureProbed | ProcessorFeatureSse3 | ProcessorFeatureSsse3 | ProcessorFeatureSse41 |
             ProcessorFeatureF16c},
        // AVX only when the OS saves both the XMM and the YMM state.
        {{1u << 28, 0, 6, 0}, ProcessorFeatureProbed},
        {{(1u << 28) | (1u << 27), 0, 0, 0}, ProcessorFeatureProbed},
        {{(1u << 28) | (1u << 27), 0, 2, 0}, ProcessorFeatureProbed},
        {{(1u << 28) | (1u << 27), 0, 4, 0}, ProcessorFeatureProbed},
        {{(1u << 28) | (1u << 27), 0, 6, 0}, ProcessorFeatureProbed | ProcessorFeatureAvx},
        {{(1u << 28) | (1u << 27), 0, 7, 0}, ProcessorFeatureProbed | ProcessorFeatureAvx},
        // AVX2 from leaf 7, with AVX and both register states saved.
        {{(1u << 28) | (1u << 27), 0, 6, 1u << 5},
         ProcessorFeatureProbed | ProcessorFeatureAvx | ProcessorFeatureAvx2},
        {{(1u << 28) | (1u << 27), 0, 2, 1u << 5}, ProcessorFeatureProbed},
        {{0, 0, 6, 1u << 5}, ProcessorFeatureProbed},
    };
    for (const auto& c : cases) EXPECT_EQ(featuresFromCpuid(c.leaf), c.expected);
    // The real bits depend on the machine, so only those that hold on every x86-64 processor are
    // checked.
    const uint32_t real = probeProcessorFeatures();
    EXPECT_NE(real & ProcessorFeatureProbed, 0u);
    EXPECT_NE(real & ProcessorFeatureSse2, 0u) << "every x86-64 processor has SSE2";
}

TEST(Semaphore, DropsReleasesBeyondMaximum) {
    Semaphore s;
    ASSERT_TRUE(semaphoreCreate(&s, 0, 1));
    semaphoreRelease(&s);
    semaphoreRelease(&s);
    EXPECT_EQ(s.count, 1u);
    semaphoreWait(&s);
    EXPECT_EQ(s.count, 0u);
    semaphoreDestroy(&s);
}

TEST(Semaphore, TimedWaitsTakeACountOrRunOut) {
    RecursiveMutex m;
    Semaphore s;
    ASSERT_TRUE(mutexCreate(&m));
    ASSERT_TRUE(semaphoreCreate(&s, 0, 1));
    // A count already there is taken at once, even with no time at all.
    semaphoreRelease(&s);
    EXPECT_TRUE(semaphoreWaitFor(&s, 0));
    EXPECT_FALSE(semaphoreWaitFor(&s, 0));
    const auto start = std::chrono::steady_clock::now();
    // Timeouts are in nanoseconds, so 20000000 is the 20 ms checked below.
    EXPECT_FALSE(semaphoreWaitFor(&s, 20000000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20)) << "the whole time was waited";
    // A release from another thread ends the wait early, and the mutex was
    // given up for it.
    mutexLock(&m);
    // The releaser blocks on the mutex held here until signalAndWaitFor gives it up, so its
    // release cannot come before that. With a limit of 60 s, a lost wake fails the test instead of
    // hanging it.
    std::thread releaser([&] {
        mutexLock(&m);
        semaphoreRelease(&s);
        mutexUnlock(&m);
    });
    EXPECT_TRUE(signalAndWaitFor(&m, &s, 60000000000ull));
    releaser.join();
    EXPECT_EQ(s.count, 0u);
    semaphoreDestroy(&s);
    mutexDestroy(&m);
}

TEST(Semaphore, SignalAndWaitLosesNoWake) {
    RecursiveMutex m;
    Semaphore s;
    ASSERT_TRUE(mutexCreate(&m));
    ASSERT_TRUE(semaphoreCreate(&s, 0, 1));
    std::atomic<int> stage{0};
    mutexLock(&m);
    std::thread releaser([&] {
        mutexLock(&m);  // only after the waiter unlocked
        stage = 1;
        semaphoreRelease(&s);
        mutexUnlock(&m);
    });
    signalAndWait(&m, &s);
    EXPECT_EQ(stage.load(), 1);
    releaser.join();
    // Recursion: the handle mutex is re-entered by callbacks.
    mutexLock(&m);
    // A plain mutex would deadlock on this second lock by the same thread. Each lock needs its own
    // unlock.
    mutexLock(&m);
    mutexUnlock(&m);
    mutexUnlock(&m);
    semaphoreDestroy(&s);
    mutexDestroy(&m);
}

TEST(ExecMemory, CopiesCode) {
    uint8_t code[300];
    // Multiples of 7 modulo 256 run through all 256 byte values before they repeat, so a shifted
    // or cut copy shows.
    for (size_t i = 0; i < sizeof code; ++i) code[i] = static_cast<uint8_t>(i * 7);
    void* p = execMemoryCreate(code, sizeof code);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, code, sizeof code), 0);
    execMemoryRelease(p, sizeof code);
    EXPECT_EQ(execMemoryCreate(code, 0), nullptr);
}

TEST(Clock, MonotonicNanoseconds) {
    EXPECT_EQ(performanceFrequency(), 1000000000ull);
    const uint64_t a = performanceCounter();
    const uint64_t b = performanceCounter();
    EXPECT_LE(a, b);
    // A fixed reading can be compared exactly, where the real clock allows only the ordering check
    // above.
    testhooks::overrideClock([]() -> uint64_t { return 77; });
    EXPECT_EQ(performanceCounter(), 77u);
    testhooks::overrideClock(nullptr);
}

TEST(FloatMode, EnterSetsEngineModeAndReturnsPrevious) {
    const uint32_t before = readFloatControl();
    // Bits 13 and 14 of MXCSR choose the rounding: 0x2000 is down, 0 is to nearest. Starting from
    // round down shows that the old mode is returned and that the engine's replaces it.
    writeFloatControl((before & ~0x6000u) | 0x2000u);  // round down
    const uint32_t previous = enterEngineFloatMode();
    EXPECT_EQ(previous & 0x6000u, 0x2000u);
    const uint32_t now = readFloatControl();
    EXPECT_EQ(now & engineFloatMode(), engineFloatMode());
    EXPECT_EQ(now & 0x6000u, 0u);
    writeFloatControl(before);
}

TEST(CoreCount, AtLeastOne) { EXPECT_GE(processorCoreCount(), 1u); }

}  // namespace
