/*
 * Tests the worker pool, its task queue and the count of active threads. Tasks are posted to a
 * numbered slot with a small block of argument bytes, and waitWorkersIdle is the barrier that
 * returns when all of them, nested ones included, have finished. Slot 0 has no thread of its own:
 * its tasks run on the thread that waits. The tests hand tasks pointers to their own locals, so
 * the barrier must be passed before those locals are read or go out of scope.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <xmmintrin.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/worker_pool.h"
#include "platform/platform.h"

namespace {

using namespace quorvelin;

struct ContextFixture : ::testing::Test {
    QuorvelinContext* context = nullptr;
    void SetUp() override { ASSERT_EQ(quorvelinContextInit(&context), ErrorCodeNone); }
    void TearDown() override {
        // TearDown also runs when SetUp fails, in which case there may be no context to release.
        if (context) {
            EXPECT_EQ(quorvelinContextRelease(context), ErrorCodeNone);
        }
    }
};

struct ThreadReport {
    // Linux limits thread names to 16 bytes with the terminator, and the 15 letters of
    // QuorvelinThread just fit.
    char name[16];
    uint32_t mxcsr;
    std::atomic<int> runs;
};

struct ReportArgs {
    ThreadReport* report;
};

void recordThread(WorkerTask* task) {
    ReportArgs args;
    // Tasks copy their arguments out of the byte block instead of casting it, which makes no
    // assumption about its alignment.
    std::memcpy(&args, task->arguments, sizeof args);
    pthread_getname_np(pthread_self(), args.report->name, sizeof args.report->name);
    args.report->mxcsr = _mm_getcsr();
    args.report->runs.fetch_add(1);
}

using WorkerPoolTest = ContextFixture;

TEST_F(WorkerPoolTest, WorkerThreadsAreNamedAndRunInEngineFloatMode) {
    const uint32_t w = context->workers.slotCount;
    std::vector<ThreadReport> reports(w);
    for (uint32_t s = 0; s < w; ++s) {
        reports[s].runs = 0;
        // Goes out of scope before the task may run, so the post has to copy these bytes. The
        // report it points to lives on in the vector.
        ReportArgs args{&reports[s]};
        postWorkerTask(&context->workers, s, recordThread, &args, sizeof args);
    }
    waitWorkersIdle(&context->workers);
    const uint32_t mode = engineFloatMode();
    // In the MXCSR register these bits are flush-to-zero and the six exception masks. The 0x40 bit
    // below is denormals-are-zero, which the engine sets just where SSE3 is present.
    EXPECT_EQ(mode & 0x9F80u, 0x9F80u);
    EXPECT_EQ((mode & 0x40u) != 0, (probeProcessorFeatures() & ProcessorFeatureSse3) != 0);
    for (uint32_t s = 0; s < w; ++s) {
        EXPECT_EQ(reports[s].runs.load(), 1) << "slot " << s;
        if (s == 0) continue;  // slot 0 runs on the waiting thread
        EXPECT_STREQ(reports[s].name, "QuorvelinThread") << "slot " << s;
        // Only the bits of the mode are compared, because the register also holds sticky exception
        // flags that depend on what the thread has computed.
        EXPECT_EQ(reports[s].mxcsr & mode, mode) << "slot " << s;
        EXPECT_EQ(reports[s].mxcsr & 0x6000u, 0u) << "round to nearest, slot " << s;
    }
}

struct NestedArgs {
    WorkerPool* pool;
    std::atomic<int>* counts;
    uint32_t id;
    uint32_t slot;
    uint32_t depth;
};

// Counts itself, then posts two children until the depth runs out. Ids number the tree like a
// binary heap, so node 3 has children 7 and 8 and each node owns one counter.
void nestedTask(WorkerTask* task) {
    NestedArgs args;
    std::memcpy(&args, task->arguments, sizeof args);
    args.counts[args.id].fetch_add(1);
    if (args.depth == 0) return;
    // Children go to lower slots (wrapping to the top at slot 0).
    for (uint32_t k = 0; k < 2; ++k) {
        NestedArgs child = args;
        child.id = args.id * 2 + 1 + k;
        child.slot = args.slot == 0 ? args.pool->slotCount - 1 : args.slot - 1;
        child.depth = args.depth - 1;
        postWorkerTask(args.pool, child.slot, nestedTask, &child, sizeof child);
    }
}

TEST_F(WorkerPoolTest, EveryTaskRunsOnceWithNestedPostsUnderTheBarrier) {
    WorkerPool* pool = &context->workers;
    constexpr uint32_t kRoots = 64;
    constexpr uint32_t kDepth = 5;  // 63 nodes per root tree
    // A tree of depth 5 has 2^6 - 1 = 63 nodes, so each round runs 64 * 63 = 4032 tasks.
    constexpr uint32_t kPerTree = (1u << (kDepth + 1)) - 1;
    std::vector<std::atomic<int>> counts(kRoots * kPerTree);
    for (int round = 0; round < 3; ++round) {
        // No task is running between two barriers, so the counters can be reset here.
        for (auto& c : counts) c = 0;
        for (uint32_t r = 0; r < kRoots; ++r) {
            // Each root gets its own range of 63 counters, and the ids start from 0 within it.
            NestedArgs args{pool, counts.data() + r * kPerTree, 0, r % pool->slotCount, kDepth};
            postWorkerTask(pool, args.slot, nestedTask, &args, sizeof args);
        }
        // Tasks post more tasks while this waits, so finding the queues empty is not enough: work
        // still running may add children.
        waitWorkersIdle(pool);
        EXPECT_EQ(pool->outstanding, 0u);
        for (size_t i = 0; i < counts.size(); ++i) ASSERT_EQ(counts[i].load(), 1) << "round " << round << " task " << i;
    }
}

void countTask(WorkerTask* task) {
    std::atomic<int>* counter;
    // The argument bytes hold the pointer itself, which is why callers pass the address and size
    // of a pointer variable.
    std::memcpy(&counter, task->arguments, sizeof counter);
    counter->fetch_add(1);
}

TEST_F(WorkerPoolTest, ManyReleasesBeyondTheSemaphoreMaximumLoseNoTask) {
    WorkerPool* pool = &context->workers;
    // Slot 1 has its own thread to wake. With a single slot the posts go to slot 0 and run in the
    // barrier.
    const uint32_t target = pool->slotCount > 1 ? 1 : 0;
    std::atomic<int> counter{0};
    std::atomic<int>* p = &counter;
    // All posts go to one slot, so wake-ups can pile up faster than its thread uses them. A
    // wake-up that cannot be counted must not cost a task.
    for (int i = 0; i < 500; ++i) postWorkerTask(pool, target, countTask, &p, sizeof p);
    waitWorkersIdle(pool);
    EXPECT_EQ(counter.load(), 500);
}

// Slot 1's thread held inside an item until the item queued behind it has
// run, or until the hold's time is up.
struct HeldSlot {
    std::atomic<bool> started{false};
    std::atomic<bool> released{false};
    // A plain bool is enough, because the holder writes it and the test reads it after the
    // barrier.
    bool releasedInTime = false;
    uint64_t holdNanoseconds = 0;
    pthread_t heldOn{};
    pthread_t ranOn{};
};

void holdUntilReleased(WorkerTask* task) {
    HeldSlot* held;
    std::memcpy(&held, task->arguments, sizeof held);
    held->heldOn = pthread_self();
    // Set once the thread is known to be occupied; the test waits for it before queueing the
    // second item.
    held->started = true;
    const uint64_t until = performanceCounter() + held->holdNanoseconds;
    while (!held->released.load() && performanceCounter() < until) __builtin_ia32_pause();
    // Tells the two ways out of the loop apart: true if the other item ran, false if the time ran
    // out first.
    held->releasedInTime = held->released.load();
}

void releaseHeld(WorkerTask* task) {
    HeldSlot* held;
    std::memcpy(&held, task->arguments, sizeof held);
    held->ranOn = pthread_self();
    held->released = true;
}

// The barrier, or an idle worker, runs it.
TEST_F(WorkerPoolTest, OnlyStealableItemsThatABusySlotHasNotStartedRunElsewhere) {
    WorkerPool* pool = &context->workers;
    if (pool->slotCount < 2) GTEST_SKIP() << "one worker slot";
    const struct {
        bool stealable;
        // The stealable case gets a generous 5 seconds, as it normally ends as soon as another
        // thread takes the item. The other case always waits its full 100 milliseconds, because
        // the releasing item is stuck behind the holder on the same slot.
        uint64_t holdNanoseconds;
    } cases[] = {{true, 5'000'000'000}, {false, 100'000'000}};
    for (const auto& c : cases) {
        HeldSlot held;
        held.holdNanoseconds = c.holdNanoseconds;
        HeldSlot* p = &held;
        postWorkerTask(pool, 1, holdUntilReleased, &p, sizeof p);
        while (!held.started.load()) __builtin_ia32_pause();
        if (c.stealable)
            postStealableWorkerTask(pool, 1, releaseHeld, &p, sizeof p);
        else
            postWorkerTask(pool, 1, releaseHeld, &p, sizeof p);
        waitWorkersIdle(pool);
        // pthread_equal returns 0 for different threads, so the left side is true when the item
        // ran elsewhere.
        EXPECT_EQ(pthread_equal(held.ranOn, held.heldOn) == 0, c.stealable) << "stealable " << c.stealable;
        EXPECT_EQ(held.releasedInTime, c.stealable) << "stealable " << c.stealable;
        EXPECT_EQ(pool->outstanding, 0u);
    }
}

TEST(WorkerPoolSingleCore, AllWorkRunsOnTheWaitingThread) {
    testhooks::overrideCoreCount(1);
    QuorvelinContext* context = nullptr;
    ASSERT_EQ(quorvelinContextInit(&context), ErrorCodeNone);
    // The override has to cover only the initialisation, which fixes the slot count.
    testhooks::overrideCoreCount(0);
    ASSERT_EQ(context->workers.slotCount, 1u);
    ThreadReport report{};
    report.runs = 0;
    ReportArgs args{&report};
    postWorkerTask(&context->workers, 0, recordThread, &args, sizeof args);
    EXPECT_EQ(report.runs.load(), 0) << "nothing runs before the barrier";
    char mine[16];
    pthread_getname_np(pthread_self(), mine, sizeof mine);
    waitWorkersIdle(&context->workers);
    EXPECT_EQ(report.runs.load(), 1);
    // Compared with the waiting thread's own name, whatever the test process is called, since that
    // thread ran the task.
    EXPECT_STREQ(report.name, mine);
    EXPECT_EQ(quorvelinContextRelease(context), ErrorCodeNone);
}

TEST(TaskQueue, PopsInPushOrderAndKeepsCount) {
    TaskQueue q;
    queueInit(&q);
    EXPECT_EQ(queuePop(&q), nullptr);
    // The queue links the nodes themselves, so they must outlive their stay in it and come back at
    // the same addresses.
    TaskNode nodes[5];
    for (auto& n : nodes) queuePush(&q, &n);
    EXPECT_EQ(q.count, 5u);
    for (auto& n : nodes) EXPECT_EQ(queuePop(&q), &n);
    EXPECT_EQ(q.count, 0u);
    EXPECT_EQ(queuePop(&q), nullptr);
    // Pushing after the queue has drained catches a tail still pointing at the last popped node,
    // which would lose the new one.
    queuePush(&q, &nodes[2]);
    EXPECT_EQ(queuePop(&q), &nodes[2]);
    EXPECT_EQ(q.count, 0u);
}

// Only the value 1 switches a slot off; 0 and 2 both count as active. Just the first W bytes are
// looked at for W workers, and the result is raised to at least one.
TEST(ActiveThreadCount, CountsSlotBytesNotEqualToOne) {
    RenderParams params{};
    EXPECT_EQ(activeThreadCountFor(params, 3), 3u);
    params.workerSlots[0] = 1;
    EXPECT_EQ(activeThreadCountFor(params, 3), 2u) << "{1, 0, 0} on 3 workers";
    std::memset(params.workerSlots, 1, sizeof params.workerSlots);
    EXPECT_EQ(activeThreadCountFor(params, 3), 1u) << "never below one";
    params.workerSlots[31] = 0;
    EXPECT_EQ(activeThreadCountFor(params, 3), 1u) << "only the first W bytes are read";
    // Byte 31 now lies within the range and is the one active slot, so this 1 is a real count and
    // not the lower bound.
    EXPECT_EQ(activeThreadCountFor(params, 32), 1u);
    std::memset(params.workerSlots, 2, sizeof params.workerSlots);
    EXPECT_EQ(activeThreadCountFor(params, 32), 32u);
}

}  // namespace
