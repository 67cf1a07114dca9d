/*
 * Tests the pool that carves fixed-size records out of chunks, and the rules for the context's
 * allocator callbacks beneath it. Records are taken from chunks with room, a new chunk is
 * allocated when there is none, and a chunk that empties is freed unless it is the only one. Each
 * test runs on a real context with a recording allocator, so chunk traffic can be counted. Pools
 * are local to the tests and must be released before tear-down looks for outstanding blocks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/context.h"
#include "core/record_pool.h"
#include "platform/platform.h"
#include "support/recording_allocator.h"

namespace {

using namespace quorvelin;
using quorvelin::testing::RecordingAllocator;
using quorvelin::testing::ScopedFailure;

struct RecordPoolTest : ::testing::Test {
    QuorvelinContext* context = nullptr;
    void SetUp() override {
        ASSERT_EQ(quorvelinContextInit(&context), ErrorCodeNone);
        // Installed before the test body takes any memory, since an allocator change is refused
        // while blocks are outstanding.
        ASSERT_TRUE(RecordingAllocator::install(context));
    }
    void TearDown() override {
        // The context is released first so that its own blocks are back before the outstanding
        // ones are counted.
        EXPECT_EQ(quorvelinContextRelease(context), ErrorCodeNone);
        EXPECT_EQ(RecordingAllocator::outstandingBlocks(), 0u);
        EXPECT_TRUE(RecordingAllocator::alignmentsHonoured());
        EXPECT_EQ(RecordingAllocator::foreignFrees(), 0u);
    }
    static uint32_t chunkCount(const RecordPool& pool) {
        uint32_t n = 0;
        for (RecordPoolChunk* c = pool.chunks; c; c = c->next) ++n;
        return n;
    }
};

TEST_F(RecordPoolTest, TakesAlignedRecordsChunkByChunk) {
    RecordPool pool;
    // Four records per chunk, so nine records need three chunks (4 + 4 + 1). A size of 40 is not a
    // multiple of 16, so the alignment check fails if slots are packed without padding.
    poolInit(&pool, 40, 4);
    std::vector<void*> records;
    for (int i = 0; i < 9; ++i) {
        void* r = poolTake(&pool, context);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 16, 0u);
        records.push_back(r);
    }
    EXPECT_EQ(chunkCount(pool), 3u);
    EXPECT_EQ(RecordingAllocator::allocationCount(), 3u) << "one allocation per chunk";
    for (size_t i = 0; i < records.size(); ++i)
        for (size_t j = i + 1; j < records.size(); ++j) EXPECT_NE(records[i], records[j]);
    // Records are reused without allocating.
    EXPECT_TRUE(poolGive(&pool, context, records[0]));
    // The record may come from any chunk with room, so its address is not compared with the one
    // just given back.
    void* again = poolTake(&pool, context);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(RecordingAllocator::allocationCount(), 3u);
    // Replaces the stale pointer, so the loop below gives back each record exactly once.
    records[0] = again;
    for (void* r : records) EXPECT_TRUE(poolGive(&pool, context, r));
    EXPECT_EQ(chunkCount(pool), 1u) << "emptied chunks go, the only one stays";
    poolRelease(&pool, context);
    EXPECT_EQ(pool.chunks, nullptr);
}

TEST_F(RecordPoolTest, GivingBackKeepsOnlyChunkAndFreesOthers) {
    RecordPool pool;
    // Two records per chunk: a and b fill the first one and c opens a second. Giving c back first
    // empties a chunk while another exists, which is the case where it is freed.
    poolInit(&pool, 16, 2);
    void* a = poolTake(&pool, context);
    void* b = poolTake(&pool, context);
    void* c = poolTake(&pool, context);  // second chunk, at the front
    ASSERT_EQ(chunkCount(pool), 2u);
    EXPECT_TRUE(poolGive(&pool, context, c));
    EXPECT_EQ(chunkCount(pool), 1u) << "last record of a second chunk frees it";
    EXPECT_TRUE(poolGive(&pool, context, a));
    EXPECT_TRUE(poolGive(&pool, context, b));
    EXPECT_EQ(chunkCount(pool), 1u) << "last record of the only chunk keeps it";
    poolRelease(&pool, context);
}

TEST_F(RecordPoolTest, RefusesForeignAndFreeRecords) {
    RecordPool pool;
    poolInit(&pool, 32, 4);
    void* a = poolTake(&pool, context);
    void* b = poolTake(&pool, context);
    // Aligned like a real record, so alignment alone cannot be the reason for the refusal.
    alignas(16) uint8_t outside[64] = {};
    EXPECT_FALSE(poolGive(&pool, context, outside + 16)) << "no chunk holds it";
    EXPECT_FALSE(poolGive(&pool, context, static_cast<uint8_t*>(a) + 8)) << "not a slot start";
    EXPECT_FALSE(poolGive(&pool, context, nullptr));
    EXPECT_TRUE(poolGive(&pool, context, a));
    // Record b keeps the chunk alive, so this refusal comes from the slot being free already and
    // not from a missing chunk.
    EXPECT_FALSE(poolGive(&pool, context, a)) << "a second give would corrupt the free list";
    // The free list is intact: two takes give two distinct records.
    void* c = poolTake(&pool, context);
    void* d = poolTake(&pool, context);
    // Had record a been linked into the free list twice, both takes could return it.
    EXPECT_NE(c, d);
    EXPECT_NE(c, b);
    EXPECT_NE(d, b);
    // Frees the chunk although b, c and d were never given back, so a release does not depend on
    // the records being returned.
    poolRelease(&pool, context);
}

TEST_F(RecordPoolTest, FailedChunkAllocationReturnsNull) {
    RecordPool pool;
    // With one record per chunk, each further take needs a new allocation, so the forced failure
    // is certain to be hit.
    poolInit(&pool, 64, 1);
    ASSERT_NE(poolTake(&pool, context), nullptr);
    {
        ScopedFailure failure(0);
        EXPECT_EQ(poolTake(&pool, context), nullptr);
    }
    // A failed take must leave the pool usable once memory is available again.
    EXPECT_NE(poolTake(&pool, context), nullptr);
    poolRelease(&pool, context);
}

TEST_F(RecordPoolTest, AllocatorChangeRefusedWhileMemoryIsOutstanding) {
    // One live block is enough to lock both callbacks. Swapping either would let a block from one
    // allocator be freed by another.
    void* p = contextAlloc(context, 100, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(quorvelinContextSetCallback(context, ContextCallbackFree, nullptr), ErrorCodeInvalidArgument);
    EXPECT_EQ(quorvelinContextSetCallback(context, ContextCallbackMalloc, nullptr), ErrorCodeInvalidArgument);
    // A refused change must leave the installed pointer as it was.
    EXPECT_EQ(context->callbacks[ContextCallbackFree], reinterpret_cast<void*>(&RecordingAllocator::release));
    // Setting the same pointer again changes nothing and is accepted.
    EXPECT_EQ(quorvelinContextSetCallback(context, ContextCallbackFree, reinterpret_cast<void*>(&RecordingAllocator::release)),
              ErrorCodeNone);
    EXPECT_EQ(quorvelinContextMemoryFree(context, p), ErrorCodeNone);
    EXPECT_EQ(quorvelinContextSetCallback(context, ContextCallbackFree, nullptr), ErrorCodeNone);
    EXPECT_EQ(quorvelinContextSetCallback(context, ContextCallbackMalloc, nullptr), ErrorCodeNone);
    // Back to the runtime allocator; reinstall the recorder for tear-down checks.
    ASSERT_EQ(quorvelinContextSetCallback(context, ContextCallbackMalloc, reinterpret_cast<void*>(&RecordingAllocator::allocate)),
              ErrorCodeNone);
    ASSERT_EQ(quorvelinContextSetCallback(context, ContextCallbackFree, reinterpret_cast<void*>(&RecordingAllocator::release)),
              ErrorCodeNone);
}

// A requested alignment of 1 is raised to 8, so callers may place any 8-byte aligned type in the
// block.
TEST_F(RecordPoolTest, ContextAllocRaisesAlignmentToEight) {
    void* p = contextAlloc(context, 3, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    contextFree(context, p);
}

}  // namespace
