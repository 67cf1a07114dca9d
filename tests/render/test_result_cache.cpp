#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "blob_writer.h"
#include "core/context.h"
#include "core/pixel_pool.h"
#include "graph/handle.h"
#include "graph/kernel_dispatch.h"
#include "quorvelin.h"
#include "render/render_jobs.h"
#include "render/result_cache.h"
#include "render/test_render_fixture.h"

namespace quorvelin {
namespace {

// Node 0 -> 1, node 2 -> 3, nodes 1 and 3 -> 4, node 5 alone. Outputs 0, 1
// and 2 are nodes 1, 4 and 5.
blobwriter::Blob cacheGraph() {
    blobwriter::BlobWriter w;
    w.addNode(blobwriter::nodeRecordHead(12, 6, 6));
    w.addNode(blobwriter::nodeRecordHead(12, 6, 6), {0});
    w.addNode(blobwriter::nodeRecordHead(12, 6, 6));
    w.addNode(blobwriter::nodeRecordHead(12, 6, 6), {2});
    w.addNode(blobwriter::nodeRecordHead(12, 6, 6), {1, 3});
    w.addNode(blobwriter::nodeRecordHead(12, 6, 6));
    w.addOutput({.id = 1, .valueType = ValueTypeImage, .node = 1});
    w.addOutput({.id = 2, .valueType = ValueTypeImage, .node = 4});
    w.addOutput({.id = 3, .valueType = ValueTypeImage, .node = 5});
    return w.build();
}

struct CacheEventCall {
    uint32_t event, node;
    uint64_t bytes;
};
std::vector<CacheEventCall> cacheEvents;
void recordCacheEvent(QuorvelinHandle*, uint32_t event, uint32_t node, void*, uint64_t bytes) {
    cacheEvents.push_back({event, node, bytes});
}

class ResultCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(quorvelinContextInit(&context), 0);
        blob = cacheGraph();
        ASSERT_EQ(quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr), 0);
        installResultCache(handle);
        cacheEvents.clear();
    }
    void TearDown() override {
        freeQueuedJobs(handle);
        context->callbacks[ContextCallbackCacheEvent] = nullptr;
        EXPECT_EQ(quorvelinHandleRelease(handle), 0);
        EXPECT_EQ(quorvelinContextRelease(context), 0);
    }

    // A cached L16 result of 2^(log2Bytes) bytes with the given cost.
    void cache(uint32_t node, uint32_t log2Bytes, uint64_t cost) {
        const uint32_t pixels = log2Bytes - 1;
        TiledImage* image = newTiledImage(context, pixels / 2, pixels - pixels / 2, 1);
        ASSERT_TRUE(allocImagePixels(&handle->pixelPool, image));
        NodeState& s = handle->nodeStates[node];
        s.result = image;
        s.cost = cost;
        s.sizeClass = static_cast<uint16_t>(log2Bytes);
    }
    RenderJob* queueJob(std::vector<uint32_t> outputs, uint32_t flags = 0) {
        RenderJob* job = newOutputJob(handle, flags, nullptr, outputs.data(), outputs.size());
        EXPECT_NE(job, nullptr);
        appendJob(handle, job);
        sortJobOutputs(job);
        return job;
    }
    bool cached(uint32_t node) const { return handle->nodeStates[node].result != nullptr; }
    uint64_t usage() const { return handle->memoryBudget.usage[0]; }
    std::vector<uint32_t> cachedNodes() const {
        std::vector<uint32_t> v;
        for (uint32_t n = 0; n < handle->nodeCount; ++n)
            if (cached(n) && !(handle->nodeStates[n].inputCountAndFlags & NodeStateHostHeld)) v.push_back(n);
        return v;
    }

    QuorvelinContext* context = nullptr;
    QuorvelinHandle* handle = nullptr;
    blobwriter::Blob blob;
};

constexpr uint64_t kBlock = (1u << 12) + kPixelBlockHeaderBytes;

TEST_F(ResultCacheTest, UnneededFirstThenLaterJobsThenTheCurrentJobsLaterOutputs) {
    for (uint32_t n : {0u, 1u, 2u, 3u, 5u}) cache(n, 12, 10 + n);
    releasePixelPool(&handle->pixelPool);
    // The current job delivers node 4 (reading 1 and 3); the next one node 5.
    RenderJob* current = queueJob({1});
    RenderJob* next = queueJob({2});
    const uint64_t full = usage();
    ASSERT_EQ(full, 5 * kBlock);

    // One block over: the cheapest unneeded result, node 0 (cost 10) before
    // node 2 (cost 12).
    evictCachedResults(handle, 0, full - 1);
    EXPECT_EQ(cachedNodes(), (std::vector<uint32_t>{1, 2, 3, 5}));

    // Two more: the other unneeded result, then the next job's; that job
    // needs node 5 again.
    evictCachedResults(handle, 0, full - 3 * kBlock);
    EXPECT_EQ(cachedNodes(), (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(nodeSetContains(next->neededNodes, 5));
    EXPECT_FALSE(current->evictionState & RenderJobRecomputeMode);

    // Nothing the current output's recomputation reads goes: it enters
    // recompute mode and keeps nodes 1 and 3; the budget stays exceeded.
    evictCachedResults(handle, 0, 0);
    EXPECT_EQ(cachedNodes(), (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(current->evictionState & RenderJobRecomputeMode);
    EXPECT_EQ(handle->nodeStates[4].evictionMark, kEvictionMarkRecompute);
    EXPECT_TRUE(handle->nodeStates[1].evictionMark & kEvictionMarkRecompute);
    EXPECT_TRUE(handle->nodeStates[3].evictionMark & kEvictionMarkRecompute);
    EXPECT_EQ(usage(), 2 * kBlock);
}

TEST_F(ResultCacheTest, ResultsForLaterOutputsOfTheCurrentJobAreEvictedAndNeededAgain) {
    for (uint32_t n : {1u, 5u}) cache(n, 12, 1);
    releasePixelPool(&handle->pixelPool);
    // Outputs sorted by node: 1 first, then 5. While 1 is delivered, 5 is
    // needed only later.
    RenderJob* current = queueJob({2, 0});
    ASSERT_EQ(current->outputList[0], 0u);
    evictCachedResults(handle, 0, usage() - 1);
    EXPECT_EQ(cachedNodes(), (std::vector<uint32_t>{1}));
    EXPECT_TRUE(current->evictionState & RenderJobRecomputeMode);
    EXPECT_TRUE(nodeSetContains(current->neededNodes, 5));
}

TEST_F(ResultCacheTest, LargestResultsAreHandedToTheHostLast) {
    context->callbacks[ContextCallbackCacheEvent] = reinterpret_cast<void*>(&recordCacheEvent);
    cache(1, 12, 1);
    cache(3, 14, 1);
    releasePixelPool(&handle->pixelPool);
    queueJob({1});
    evictCachedResults(handle, 0, (1u << 12) + kPixelBlockHeaderBytes);
    ASSERT_EQ(cacheEvents.size(), 1u);
    EXPECT_EQ(cacheEvents[0].event, uint32_t{CacheEventStore});
    EXPECT_EQ(cacheEvents[0].node, 3u);
    EXPECT_EQ(cacheEvents[0].bytes, 1u << 14);
    EXPECT_TRUE(handle->nodeStates[3].inputCountAndFlags & NodeStateHostHeld);
    EXPECT_EQ(cachedNodes(), (std::vector<uint32_t>{1}));
}

TEST_F(ResultCacheTest, ResultsInUseAreNoCandidates) {
    cache(0, 12, 1);
    cache(2, 12, 1);
    handle->nodeStates[0].inputCountAndFlags |= NodeStateComputing;
    releasePixelPool(&handle->pixelPool);
    evictCachedResults(handle, 0, 0);
    EXPECT_EQ(cachedNodes(), (std::vector<uint32_t>{0}));
    handle->nodeStates[0].inputCountAndFlags &= static_cast<uint16_t>(~NodeStateComputing);
}

TEST_F(ResultCacheTest, SecondBudgetHasNoCandidates) {
    cache(0, 12, 1);
    handle->memoryBudget.usage[1] = 100;
    evictCachedResults(handle, 1, 0);
    EXPECT_EQ(cachedNodes(), (std::vector<uint32_t>{0}));
    handle->memoryBudget.usage[1] = 0;
}

TEST_F(ResultCacheTest, WithoutJobsATinyTargetDropsEveryResult) {
    for (uint32_t n : {0u, 3u, 5u}) cache(n, 12, 1);
    enforceBudget(&handle->memoryBudget, 0, 100);
    EXPECT_TRUE(cachedNodes().empty());
    EXPECT_EQ(usage(), 0u);

    // A target of 4096 bytes or more ranks them instead.
    for (uint32_t n : {0u, 3u, 5u}) cache(n, 12, n);
    releasePixelPool(&handle->pixelPool);
    enforceBudget(&handle->memoryBudget, 0, 2 * kBlock);
    EXPECT_EQ(cachedNodes(), (std::vector<uint32_t>{3, 5}));
}


// Chains far longer than a stack holds frames of a recursive walk: the
// eviction marks and tests what a recomputation reads with queues.
constexpr uint32_t kLongChain = 400000;

class LongChainEviction : public testing::RenderTest {
protected:
    // Nodes 0 and 1 pictures, 1 listing 0; then value nodes each reading the
    // one before; a float output on the last. `inlineBetween` makes the inner
    // ones inline.
    void loadChain(bool inlineBetween, const RenderParams* params) {
        testing::ValueGraph g;
        blobwriter::FlatColorNode f;
        f.log2Width = f.log2Height = 4;
        g.node(blobwriter::buildNode(f));
        blobwriter::NodeSpec second = blobwriter::buildNode(f);
        second.inputs = {0};
        g.node(second);
        for (uint32_t i = 2; i < kLongChain; ++i)
            g.value("fn_copy_slots16", 1, {i - 1}, inlineBetween && i + 1 < kLongChain);
        g.output(kLongChain - 1, ValueTypeFloat);
        ASSERT_NE(loadGraph(g, params), nullptr);
    }
};

uint32_t budgetReports = 0;
void countBudgetReport(QuorvelinHandle*, uint32_t) { ++budgetReports; }

TEST_F(LongChainEviction, ARenderUnderAOneByteBudgetMarksTheWholeChain) {
    testing::Watchdog watchdog(std::chrono::seconds(300));
    RenderParams params{};
    params.memoryLimit0 = 1;
    loadChain(false, &params);
    budgetReports = 0;
    quorvelinContextSetCallback(context, ContextCallbackBudgetExceeded, reinterpret_cast<void*>(&countBudgetReport));
    ASSERT_EQ(push({0}), 0);
    // On the render thread, whose stack is the engine's 8 MiB.
    ASSERT_EQ(quorvelinHandleStart(handle, StartFlagAsync), 0);
    uint32_t s = StateFlagStarted;
    while (s & StateFlagStarted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s = state();
    }
    quorvelinContextSetCallback(context, ContextCallbackBudgetExceeded, nullptr);
    OutputDesc desc;
    ASSERT_EQ(quorvelinHandleGetOutputDesc(handle, 0, &desc), 0);
    EXPECT_EQ(desc.status, uint32_t{OutputStatusReady});
    // When node 1 took its pixels, the recomputation of the output read the
    // whole chain down to node 0, which therefore stayed: the budget was
    // reported exceeded.
    EXPECT_GT(budgetReports, 0u);
    EXPECT_EQ(handle->nodeStates[kLongChain - 1].evictionMark, kEvictionMarkRecompute);
    EXPECT_EQ(handle->nodeStates[2].evictionMark, kEvictionMarkRecompute);
    EXPECT_NE(handle->nodeStates[0].evictionMark & kEvictionMarkRecompute, 0);
}

// In a recomputation round with the cursor at the output, the picture of
// node 1 is read only through the inline chain below the cursor.
TEST_F(LongChainEviction, AResultReadThroughALongInlineChainIsKept) {
    for (bool readAtTheEnd : {true, false}) {
        SCOPED_TRACE(readAtTheEnd ? "the output reads the chain" : "the output's mark is gone");
        loadChain(true, nullptr);
        const uint32_t output = kLongChain - 1;
        TiledImage* image = newTiledImage(context, 4, 4, 1);
        ASSERT_TRUE(allocImagePixels(&handle->pixelPool, image));
        handle->nodeStates[1].result = image;
        handle->nodeStates[1].sizeClass = 9;
        RenderJob* job = newOutputJob(handle, 0, nullptr, nullptr, 1);
        ASSERT_NE(job, nullptr);
        appendJob(handle, job);
        sortJobOutputs(job);
        job->evictionState |= RenderJobRecomputeMode;
        job->nodeCursor = output;
        for (uint32_t n = 1; n <= output; ++n) handle->nodeStates[n].evictionMark = kEvictionMarkRecompute;
        if (!readAtTheEnd) handle->nodeStates[output].evictionMark = 0;

        // On a thread with the engine's explicit 8 MiB stack.
        struct Run {
            QuorvelinHandle* handle;
            static uint32_t main(void* p) {
                evictCachedResults(static_cast<Run*>(p)->handle, 0, 0);
                return 0;
            }
        } run{handle};
        Thread thread;
        ASSERT_TRUE(threadCreate(&thread, &Run::main, &run));
        threadJoin(&thread);
        EXPECT_EQ(handle->nodeStates[1].result != nullptr, readAtTheEnd);
        for (uint32_t n = 0; n < handle->nodeCount; ++n)
            ASSERT_EQ(handle->nodeStates[n].inputCountAndFlags & NodeStateWalkMark, 0) << "walk marks cleared";
        freeQueuedJobs(handle);
    }
}

}  // namespace
}  // namespace quorvelin
