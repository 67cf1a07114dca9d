// The render loop: passes, pauses, stops and parameter switches, on the
// calling thread and on a render thread, with hosts calling in from other
// threads while a callback holds the loop in the middle of a job.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "render/handle_lifetime.h"
#include "render/render_jobs.h"
#include "render/test_render_fixture.h"

namespace quorvelin {
namespace {

using namespace std::chrono_literals;
using testing::CallbackEvent;
using testing::CallbackRecorder;
using testing::RenderTest;
using testing::ValueGraph;
using testing::Watchdog;

// Holds the thread that reaches it until the test opens it.
class Gate {
public:
    void hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrivals_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void waitHeld(int arrivals = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return arrivals_ >= arrivals; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrivals_ = 0;
    bool open_ = false;
};

RenderParams paramsWithLimit(uint64_t limit, bool pause = false) {
    RenderParams p{};
    p.memoryLimit0 = limit;
    if (pause) p.workerSlots[0] = 1;
    return p;
}

// A clock the tests move by hand.
std::atomic<uint64_t> fakeNow{0};
uint64_t fakeClock() { return fakeNow.load(); }
struct FakeClock {
    explicit FakeClock(uint64_t start = 0) {
        fakeNow = start;
        testhooks::overrideClock(fakeClock);
    }
    ~FakeClock() { testhooks::overrideClock(nullptr); }
};

class RenderLoopTest : public RenderTest {
protected:
    // A chain of value nodes 0 .. n-1, each listing the one before; output 0
    // on the last.
    void loadChain(uint32_t n, const RenderParams* params = nullptr) {
        ValueGraph g;
        for (uint32_t i = 0; i < n; ++i) {
            std::vector<uint32_t> deps;
            if (i) deps.push_back(i - 1);
            g.value("fn_copy_slots16", 1, deps);
        }
        g.output(n - 1, ValueTypeFloat);
        g.input(16, ValueTypeFloat, {0});
        ASSERT_NE(loadGraph(g, params), nullptr);
    }
    uint32_t runFlags() {
        mutexLock(&handle->handleMutex);
        const uint32_t f = handle->runFlags;
        mutexUnlock(&handle->handleMutex);
        return f;
    }
    uint32_t waiterKind() { return __atomic_load_n(&handle->waiterKind, __ATOMIC_ACQUIRE); }
    // Polls until the predicate holds; false after the timeout.
    template <class F>
    bool eventually(F predicate, std::chrono::milliseconds timeout = 10000ms) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    bool loopEnded() {
        return eventually([&] { return (state() & StateFlagStarted) == 0; });
    }
    uint64_t activeLimit() { return handle->activeParams.memoryLimit0; }
};

TEST_F(RenderLoopTest, ASynchronousStartWithPausingParametersDrainsAndReturns) {
    const RenderParams paused = paramsWithLimit(0, true);
    loadChain(3, &paused);
    CallbackRecorder rec(context);
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(quorvelinHandleSyncSetLabel(handle, 7), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    uint64_t label = 0;
    ASSERT_EQ(quorvelinHandleSyncGetLabel(handle, &label), 0);
    EXPECT_EQ(label, 7u) << "the commands were drained";
    EXPECT_EQ(state(), static_cast<uint32_t>(StateFlagPaused)) << "paused, not started, the job still queued";
    EXPECT_TRUE(rec.computedNodes().empty());

    // The switch is applied by the first pass of the next start.
    const RenderParams running = paramsWithLimit(0);
    ASSERT_EQ(quorvelinHandleSwitchHard(handle, 0, &running, nullptr, 0), 0) << "never waits on a synchronous handle";
    EXPECT_EQ(state() & StateFlagCommandsPending, static_cast<uint32_t>(StateFlagCommandsPending));
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(state(), static_cast<uint32_t>(StateFlagNoJob));
}

TEST_F(RenderLoopTest, APausedRenderThreadWakesOnASwitchAndAppliesItFirst) {
    Watchdog watchdog;
    const RenderParams paused = paramsWithLimit(0, true);
    loadChain(3, &paused);
    CallbackRecorder rec(context);
    std::vector<uint8_t> slotZeroAtCompute;
    rec.onEvent([&](const CallbackEvent& e) {
        if (e.kind == CallbackEvent::NodeBegin) slotZeroAtCompute.push_back(handle->activeParams.workerSlots[0]);
    });
    int job;
    ASSERT_EQ(push({0}, &job), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, StartFlagAsync), 0);
    ASSERT_TRUE(eventually([&] { return (state() & StateFlagPaused) != 0; }));
    EXPECT_TRUE(rec.computedNodes().empty());
    const RenderParams running = paramsWithLimit(1u << 30);
    ASSERT_EQ(quorvelinHandleSwitchHard(handle, 0, &running, nullptr, 0), 0);
    EXPECT_EQ(activeLimit(), 1u << 30) << "the waiting switch returns once it is applied";
    ASSERT_TRUE(loopEnded());
    EXPECT_EQ(rec.completedJobs(), (std::vector<void*>{&job}));
    // After the wake the pass starts over: the switch is applied before any
    // node is computed.
    EXPECT_EQ(slotZeroAtCompute, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(state() & StateFlagPaused, 0u);
}

TEST_F(RenderLoopTest, AStopFromAnotherThreadLeavesTheJobToContinue) {
    Watchdog watchdog;
    loadChain(6);
    CallbackRecorder rec(context);
    Gate gate;
    rec.onEvent([&](const CallbackEvent& e) {
        if (e.kind == CallbackEvent::NodeEnd && e.a == 2) gate.hold();
    });
    int job;
    ASSERT_EQ(push({0}, &job), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, StartFlagAsync), 0);
    gate.waitHeld();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        EXPECT_EQ(quorvelinHandleStop(handle, 0), 0);
        stopped = true;
    });
    ASSERT_TRUE(eventually([&] { return waiterKind() == WaiterKindStop; }));
    // A second waiter is refused, and its stop is applied all the same.
    EXPECT_EQ(quorvelinHandleStop(handle, 0), ErrorCodeAlreadyWaiting);
    EXPECT_FALSE(stopped.load()) << "the stop waits for the loop";
    gate.open();
    stopper.join();
    EXPECT_TRUE(stopped.load());
    ASSERT_TRUE(loopEnded());
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{0, 1, 2})) << "nothing after the step that held";
    EXPECT_EQ(state() & StateFlagNoJob, 0u) << "the job stays queued";
    EXPECT_TRUE(rec.completedJobs().empty());

    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5})) << "continued from its cursor";
    EXPECT_EQ(rec.completedJobs(), (std::vector<void*>{&job}));
}

TEST_F(RenderLoopTest, ASwitchFromAnotherThreadIsAppliedBetweenNodes) {
    Watchdog watchdog;
    loadChain(4);
    CallbackRecorder rec(context);
    Gate gate;
    std::vector<uint64_t> limits;
    rec.onEvent([&](const CallbackEvent& e) {
        if (e.kind == CallbackEvent::NodeBegin) limits.push_back(handle->activeParams.memoryLimit0);
        if (e.kind == CallbackEvent::NodeEnd && e.a == 1) gate.hold();
    });
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, StartFlagAsync), 0);
    gate.waitHeld();
    const RenderParams next = paramsWithLimit(123456789);
    std::future<int> switched =
        std::async(std::launch::async, [&] { return quorvelinHandleSwitchHard(handle, 0, &next, nullptr, 0); });
    ASSERT_TRUE(eventually([&] { return waiterKind() == WaiterKindSwitch; }));
    EXPECT_EQ(switched.wait_for(20ms), std::future_status::timeout);
    gate.open();
    EXPECT_EQ(switched.get(), 0);
    ASSERT_TRUE(loopEnded());
    EXPECT_EQ(limits, (std::vector<uint64_t>{0, 0, 123456789, 123456789}));
}

TEST_F(RenderLoopTest, ATimedSwitchAppliesItsSecondSetOnceTheBudgetHasPassed) {
    FakeClock clock(1000);
    loadChain(6);
    CallbackRecorder rec(context);
    std::vector<uint64_t> limits;
    rec.onEvent([&](const CallbackEvent& e) {
        if (e.kind != CallbackEvent::NodeBegin) return;
        limits.push_back(handle->activeParams.memoryLimit0);
        if (e.a == 1) fakeNow = 1000 + 499900000;  // just under half a second
        if (e.a == 3) fakeNow = 1000 + 500000000;
    });
    const RenderParams first = paramsWithLimit(111), second = paramsWithLimit(222);
    ASSERT_EQ(quorvelinHandleSwitchHard(handle, 1, &first, &second, 500000), 0);
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    EXPECT_EQ(limits, (std::vector<uint64_t>{111, 111, 111, 111, 222, 222}));
    EXPECT_EQ(handle->switchTimeBudget, 0.0f);
}

TEST_F(RenderLoopTest, ATimedSwitchStillPendingIsAppliedAsTheLoopEnds) {
    Watchdog watchdog;
    FakeClock clock;
    loadChain(2);
    const RenderParams first = paramsWithLimit(111), second = paramsWithLimit(222);
    // Synchronous: nothing to do, so the second set follows at once.
    ASSERT_EQ(quorvelinHandleSwitchHard(handle, 1, &first, &second, 500000), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    EXPECT_EQ(activeLimit(), 222u);

    // On a render thread, a caller waiting for the second set is released
    // when the loop ends.
    CallbackRecorder rec(context);
    Gate gate;
    rec.onEvent([&](const CallbackEvent& e) {
        if (e.kind == CallbackEvent::NodeBegin && e.a == 0) gate.hold();
    });
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, StartFlagAsync), 0);
    gate.waitHeld();
    std::future<int> waiting =
        std::async(std::launch::async, [&] { return quorvelinHandleSwitchHard(handle, 0, &second, &first, 500000); });
    ASSERT_TRUE(eventually([&] { return waiterKind() == WaiterKindTimedSwitch; }));
    gate.open();
    EXPECT_EQ(waiting.get(), 0);
    ASSERT_TRUE(loopEnded());
    EXPECT_EQ(activeLimit(), 111u);
}

TEST_F(RenderLoopTest, ASupersededTimedSwitchReleasesItsWaiter) {
    Watchdog watchdog;
    FakeClock clock;
    loadChain(4);
    CallbackRecorder rec(context);
    Gate first, second;
    std::vector<uint64_t> limits;
    rec.onEvent([&](const CallbackEvent& e) {
        if (e.kind != CallbackEvent::NodeBegin) return;
        limits.push_back(handle->activeParams.memoryLimit0);
        if (e.a == 0) first.hold();
        if (e.a == 2) second.hold();
    });
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, StartFlagAsync), 0);
    first.waitHeld();
    const RenderParams a = paramsWithLimit(1), b = paramsWithLimit(2), c = paramsWithLimit(3), d = paramsWithLimit(4);
    std::future<int> waiting =
        std::async(std::launch::async, [&] { return quorvelinHandleSwitchHard(handle, 0, &a, &b, 500000); });
    ASSERT_TRUE(eventually([&] { return waiterKind() == WaiterKindTimedSwitch; }));
    // A later timed switch that does not wait replaces the pending second set.
    ASSERT_EQ(quorvelinHandleSwitchHard(handle, 1, &c, &d, 500000), 0);
    first.open();
    second.waitHeld();
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready) << "released while the loop still runs";
    second.open();
    EXPECT_EQ(waiting.get(), 0);
    ASSERT_TRUE(loopEnded());
    EXPECT_EQ(limits, (std::vector<uint64_t>{0, 3, 3, 3}));
    EXPECT_EQ(activeLimit(), 4u) << "the last pending set is applied as the loop ends";
}

// A waiting timed switch returns once its second set is applied, also when
// the render thread sleeps on its wake semaphore by then: idle with nothing
// queued after the switch was drained, or paused by the switch's first set.
// The real clock runs here: the sleep must end with the budget.
TEST_F(RenderLoopTest, AWaitingTimedSwitchReturnsWhenTheThreadSleeps) {
    Watchdog watchdog(120s);
    constexpr uint32_t kBudget = 200000;  // microseconds
    const auto deadline = std::chrono::microseconds(kBudget) + 20s;
    const RenderParams first = paramsWithLimit(111), second = paramsWithLimit(222);
    const RenderParams pausing = paramsWithLimit(111, true);

    {
        SCOPED_TRACE("idle keep-alive thread");
        loadChain(2);
        CallbackRecorder rec(context);
        Gate gate;
        rec.onEvent([&](const CallbackEvent& e) {
            if (e.kind == CallbackEvent::NodeBegin && e.a == 0) gate.hold();
        });
        ASSERT_EQ(push({0}), 0);
        ASSERT_EQ(quorvelinHandleStart(handle, StartFlagAsync | StartFlagKeepAlive), 0);
        gate.waitHeld();
        // Queued while the job runs: the loop drains it, runs out of work and
        // goes to sleep with the second set pending.
        std::future<int> waiting = std::async(
            std::launch::async, [&] { return quorvelinHandleSwitchHard(handle, 0, &first, &second, kBudget); });
        ASSERT_TRUE(eventually([&] { return waiterKind() == WaiterKindTimedSwitch; }));
        gate.open();
        ASSERT_EQ(waiting.wait_for(deadline), std::future_status::ready) << "the switch never returned";
        EXPECT_EQ(waiting.get(), 0);
        EXPECT_EQ(activeLimit(), 222u);
        EXPECT_NE(state() & StateFlagStarted, 0u) << "the keep-alive thread waits on";
        // It still serves pushes, and stops as usual.
        int job;
        ASSERT_EQ(push({0}, &job), 0);
        ASSERT_TRUE(rec.waitFor([&](const auto& events) {
            return std::count(events.begin(), events.end(), CallbackEvent{CallbackEvent::JobCompleted, 0, 0, &job});
        }));
        ASSERT_EQ(quorvelinHandleStop(handle, 0), 0);
        ASSERT_TRUE(loopEnded());
    }
    {
        SCOPED_TRACE("thread paused by the first set");
        loadChain(2, &pausing);
        CallbackRecorder rec(context);
        int job;
        ASSERT_EQ(push({0}, &job), 0);
        ASSERT_EQ(quorvelinHandleStart(handle, StartFlagAsync), 0);
        ASSERT_TRUE(eventually([&] { return (state() & StateFlagPaused) != 0; }));
        std::future<int> waiting = std::async(
            std::launch::async, [&] { return quorvelinHandleSwitchHard(handle, 0, &pausing, &second, kBudget); });
        ASSERT_EQ(waiting.wait_for(deadline), std::future_status::ready) << "the switch never returned";
        EXPECT_EQ(waiting.get(), 0);
        ASSERT_TRUE(loopEnded());
        EXPECT_EQ(activeLimit(), 222u);
        EXPECT_EQ(rec.completedJobs(), (std::vector<void*>{&job})) << "the second set lifted the pause";
    }
}

// Two host threads starting one handle at once: one start wins, the other is
// refused or starts after the first loop ended; every render thread is
// detached or joined exactly once (the ThreadSanitizer build checks that no
// thread record is read while another start writes it, and that no thread
// is left behind).
TEST_F(RenderLoopTest, TwoThreadsStartingOneHandleNeverShareAThreadRecord) {
    Watchdog watchdog(120s);
    loadChain(1);
    constexpr int rounds = 300;
    std::atomic<int> busy{0}, started{0}, failed{0};
    auto starter = [&] {
        for (int i = 0; i < rounds; ++i) {
            const int r = quorvelinHandleStart(handle, StartFlagAsync);
            if (r == 0)
                ++started;
            else if (r == ErrorCodeHandleBusy)
                ++busy;
            else
                ++failed;
            // Start again as soon as the loop has ended, which may be before
            // the start that began it has returned.
            uint32_t s = StateFlagStarted;
            while (s & StateFlagStarted) quorvelinHandleGetState(handle, nullptr, &s);
        }
    };
    std::thread a(starter), b(starter);
    a.join();
    b.join();
    ASSERT_TRUE(loopEnded());
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(started.load() + busy.load(), 2 * rounds);
    EXPECT_GT(started.load(), 0);
}

TEST_F(RenderLoopTest, ANoComputeJobCompletesInItsTurnBeforeLaterValues) {
    ValueGraph g;
    const uint32_t v = g.value("fn_copy_slots16", 1);
    g.output(v, ValueTypeFloat);
    g.input(16, ValueTypeFloat, {v});
    ASSERT_NE(loadGraph(g), nullptr);
    CallbackRecorder rec(context);
    float slotAtNoCompute = -1.0f;
    int j1, j2, j3, j4, user;
    rec.onEvent([&](const CallbackEvent& e) {
        if (e.kind == CallbackEvent::JobCompleted && e.userData == &j3)
            slotAtNoCompute = reinterpret_cast<float*>(valueAreaA(handle))[16];
    });
    ASSERT_EQ(setFloats(0, {1.0f}), 0);
    ASSERT_EQ(push({0}, &j1), 0);
    ASSERT_EQ(push({0}, &j2), 0);
    ASSERT_EQ(push({0}, &j3, PushOutputsFlagNoCompute), 0);
    ASSERT_EQ(setFloats(0, {2.0f}, &user), 0);
    ASSERT_EQ(push({0}, &j4), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    std::vector<void*> completed = rec.completedJobs();
    ASSERT_EQ(completed.size(), 6u);
    completed.erase(completed.begin());  // the first batch
    EXPECT_EQ(completed, (std::vector<void*>{&j1, &j2, &j3, &user, &j4}));
    EXPECT_EQ(slotAtNoCompute, 1.0f) << "the later value is applied after the no-compute job's report";
    EXPECT_EQ(outputFloats(0, 1)[0], 2.0f);
    // The no-compute job takes nothing from later jobs: the fourth computes.
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{v, v}));
}

TEST_F(RenderLoopTest, AFlushDropsAHalfComputedJobWithoutItsReport) {
    loadChain(5);
    CallbackRecorder rec(context);
    rec.onEvent([&](const CallbackEvent& e) {
        if (e.kind == CallbackEvent::NodeEnd && e.a == 1) {
            EXPECT_EQ(quorvelinHandleFlush(handle), 0);
        }
    });
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(setFloats(0, {4.0f}), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{0, 1}));
    EXPECT_TRUE(rec.completedJobs().empty());
    EXPECT_EQ(state(), static_cast<uint32_t>(StateFlagNoJob));
    EXPECT_EQ(std::memcmp(valueAreaA(handle), valueAreaB(handle), valueAreaBytes(handleLayout(handle))), 0)
        << "the queued values are forgotten";
}

TEST_F(RenderLoopTest, AKeepAliveThreadWokenByASwitchWithNoJobEnds) {
    Watchdog watchdog;
    loadChain(2);
    ASSERT_EQ(quorvelinHandleStart(handle, StartFlagAsync | StartFlagKeepAlive), 0);
    ASSERT_TRUE(eventually([&] { return (runFlags() & RunFlagIdleWaiting) != 0; }));
    EXPECT_EQ(state(), static_cast<uint32_t>(StateFlagStarted | StateFlagAsync | StateFlagKeepAlive | StateFlagNoJob));
    const RenderParams next = paramsWithLimit(77);
    ASSERT_EQ(quorvelinHandleSwitchHard(handle, 0, &next, nullptr, 0), 0);
    EXPECT_EQ(activeLimit(), 77u);
    ASSERT_TRUE(loopEnded());
    EXPECT_EQ(state(), static_cast<uint32_t>(StateFlagNoJob)) << "keep-alive cleared too";
}

TEST_F(RenderLoopTest, AKeepAliveThreadComputesPushedJobsUntilStopped) {
    Watchdog watchdog;
    loadChain(3);
    CallbackRecorder rec(context);
    ASSERT_EQ(quorvelinHandleStart(handle, StartFlagAsync | StartFlagKeepAlive), 0);
    int j1, j2;
    ASSERT_EQ(push({0}, &j1), 0);
    ASSERT_TRUE(rec.waitFor([&](const auto& events) {
        return std::count(events.begin(), events.end(), CallbackEvent{CallbackEvent::JobCompleted, 0, 0, &j1}) == 1;
    }));
    ASSERT_TRUE(eventually([&] { return (runFlags() & RunFlagIdleWaiting) != 0; }));
    // A set-input does not wake the thread; the next push does and applies it.
    ASSERT_EQ(setFloats(0, {9.0f}), 0);
    std::this_thread::sleep_for(10ms);
    EXPECT_NE(state() & StateFlagCommandsPending, 0u);
    ASSERT_EQ(push({0}, &j2), 0);
    ASSERT_TRUE(rec.waitFor([&](const auto& events) {
        return std::count(events.begin(), events.end(), CallbackEvent{CallbackEvent::JobCompleted, 0, 0, &j2}) == 1;
    }));
    EXPECT_EQ(outputFloats(0, 1)[0], 9.0f);
    EXPECT_NE(state() & StateFlagStarted, 0u);
    ASSERT_EQ(quorvelinHandleStop(handle, 0), 0);
    ASSERT_TRUE(loopEnded());
}

TEST_F(RenderLoopTest, AKeepAliveThreadLeftASurplusWakeByTwoPushesSleepsAgain) {
    Watchdog watchdog;
    loadChain(2);
    CallbackRecorder rec(context);
    ASSERT_EQ(quorvelinHandleStart(handle, StartFlagAsync | StartFlagKeepAlive), 0);
    ASSERT_TRUE(eventually([&] { return (runFlags() & RunFlagIdleWaiting) != 0; }));
    auto completed = [&](void* job) {
        return rec.waitFor([&](const auto& events) {
            return std::count(events.begin(), events.end(), CallbackEvent{CallbackEvent::JobCompleted, 0, 0, job}) ==
                   1;
        });
    };
    // The first push wakes the thread; the second comes while it is between
    // its wake and the mutex (held here), so it still reads as idle-waiting
    // and the second wake is left standing.
    // The render thread changes the count atomically, so the test reads it so.
    auto wakeCount = [&] { return __atomic_load_n(&handle->wakeSemaphore.count, __ATOMIC_SEQ_CST); };
    int j1, j2, j3;
    mutexLock(&handle->handleMutex);
    ASSERT_EQ(push({0}, &j1), 0);
    ASSERT_TRUE(eventually([&] { return wakeCount() == 0; }));
    ASSERT_NE(handle->runFlags & RunFlagIdleWaiting, 0u);
    ASSERT_EQ(push({0}, &j2), 0);
    EXPECT_EQ(wakeCount(), 1u);
    mutexUnlock(&handle->handleMutex);
    ASSERT_TRUE(completed(&j1));
    ASSERT_TRUE(completed(&j2));
    // The standing wake finds nothing to do: the thread sleeps again, it
    // does not end.
    ASSERT_TRUE(eventually([&] {
        return (state() & StateFlagStarted) == 0 ||
               (__atomic_load_n(&handle->wakeSemaphore.sleepers, __ATOMIC_SEQ_CST) == 1 && wakeCount() == 0);
    }));
    ASSERT_EQ(state(), static_cast<uint32_t>(StateFlagStarted | StateFlagAsync | StateFlagKeepAlive | StateFlagNoJob));
    ASSERT_EQ(push({0}, &j3), 0);
    ASSERT_TRUE(completed(&j3));
    EXPECT_NE(state() & StateFlagStarted, 0u);
    ASSERT_EQ(quorvelinHandleStop(handle, 0), 0);
    ASSERT_TRUE(loopEnded());
}

TEST_F(RenderLoopTest, TheSyncLabelFollowsTheCommandsNotTheJobs) {
    loadChain(3);
    CallbackRecorder rec(context);
    std::vector<uint64_t> labels;
    rec.onEvent([&](const CallbackEvent& e) {
        if (e.kind != CallbackEvent::NodeBegin) return;
        uint64_t label = 0;
        quorvelinHandleSyncGetLabel(handle, &label);
        labels.push_back(label);
    });
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(quorvelinHandleSyncSetLabel(handle, 7), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    EXPECT_EQ(labels, (std::vector<uint64_t>{7, 7, 7}));
}

TEST_F(RenderLoopTest, StopAndWaitingCallsOnAHandleThatIsNotRendering) {
    Watchdog watchdog;
    loadChain(2);
    EXPECT_EQ(quorvelinHandleStop(handle, 0), 0);
    EXPECT_EQ(state(), static_cast<uint32_t>(StateFlagNoJob)) << "a stop while not started queues nothing";

    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, StartFlagAsync), 0);
    ASSERT_TRUE(loopEnded());
    // The loop has ended: the waiting switch returns at once and its command
    // waits for the next start.
    const RenderParams next = paramsWithLimit(55);
    ASSERT_EQ(quorvelinHandleSwitchHard(handle, 0, &next, nullptr, 0), 0);
    EXPECT_EQ(state(), static_cast<uint32_t>(StateFlagNoJob | StateFlagCommandsPending));
    EXPECT_EQ(activeLimit(), 0u);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    EXPECT_EQ(activeLimit(), 55u);
}

TEST_F(RenderLoopTest, TheLoopRunsInTheEngineFloatingPointModeAndRestoresTheCallers) {
    loadChain(1);
    CallbackRecorder rec(context);
    uint32_t inside = 0;
    rec.onEvent([&](const CallbackEvent& e) {
        if (e.kind == CallbackEvent::NodeBegin) inside = readFloatControl();
    });
    const uint32_t before = readFloatControl();
    writeFloatControl(0x1F80);  // the default: all masked, no flushing
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    EXPECT_EQ(readFloatControl(), 0x1F80u);
    writeFloatControl(before);
    EXPECT_EQ(inside & 0xFFC0u, engineFloatMode() & 0xFFC0u);
    EXPECT_NE(inside & 0x8000u, 0u) << "flush to zero";
}

TEST_F(RenderLoopTest, ProgressCountsWithinTheNeededRange) {
    loadChain(4);
    CallbackRecorder rec(context);
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    std::vector<std::pair<uint32_t, uint32_t>> progress;
    for (const CallbackEvent& e : rec.eventsOf(CallbackEvent::Progress)) progress.push_back({e.a, e.b});
    // Before each step: the cursor within [min, end) of the nodes still needed.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 4}, {0, 3}, {0, 2}, {0, 1}, {0, 0}};
    EXPECT_EQ(progress, expected);
}

// Every allocation of a render failing in turn: the loop ends, the job ends
// or is dropped, and nothing is left behind.
TEST_F(RenderLoopTest, AllocationFailuresAnywhereEndTheRenderCleanly) {
    ValueGraph g;
    blobwriter::FlatColorNode f;
    f.log2Width = f.log2Height = 5;
    const uint32_t base = g.node(blobwriter::buildNode(f));
    blobwriter::AffineTransformNode a;
    a.log2Width = a.log2Height = 4;
    a.input = base;
    a.inlineNode = true;
    const uint32_t small = g.node(blobwriter::buildNode(a));
    a.input = small;
    a.inlineNode = false;
    const uint32_t top = g.node(blobwriter::buildNode(a));
    const uint32_t v = g.value("fn_copy_slots16", 2, {top});
    g.imageOutput(top);
    g.output(v, ValueTypeFloat2);
    g.input(16, ValueTypeFloat, {base});
    // One clean render first, so that the context's record pools hold what
    // the render needs; afterwards every render must give back what it took.
    uint64_t baseline = 0;
    for (int64_t k = -1; k < 60; ++k) {
        SCOPED_TRACE(k);
        ASSERT_NE(loadGraph(g), nullptr);
        CallbackRecorder rec(context);
        ASSERT_EQ(push({0, 1}), 0);
        ASSERT_EQ(setFloats(0, {2.0f}), 0);
        ASSERT_EQ(quorvelinHandlePushOutputs(handle, 0, nullptr, 0, nullptr), 0);
        const uint64_t failedBefore = testing::RecordingAllocator::failedCount();
        testing::RecordingAllocator::failAfter(k);
        EXPECT_EQ(quorvelinHandleStart(handle, 0), 0);
        testing::RecordingAllocator::failAfter(-1);
        EXPECT_EQ(state() & (StateFlagStarted | StateFlagCommandsPending), 0u);
        TextureDesc t;
        if (quorvelinHandleGetOutputs(handle, 0, 0, 1, &t) == 0) quorvelinContextTextureRelease(context, &t);
        releaseHandle();
        if (k < 0) {
            baseline = testing::RecordingAllocator::outstandingBlocks();
            continue;
        }
        EXPECT_EQ(testing::RecordingAllocator::outstandingBlocks(), baseline) << "nothing left behind";
        if (testing::RecordingAllocator::failedCount() == failedBefore) break;  // every allocation succeeded
    }
}

}  // namespace
}  // namespace quorvelin
