/*
 * Exercises the pixel block pool together with the memory budget that meters it, and the hand-over
 * of images to the host and back. The fixture installs recording allocation callbacks, so a test
 * can tell whether a request reached the host or was met from a free block. Allocating raises
 * budget.usage[0]; when a limit is crossed, free blocks go back first, an installed evictor may
 * then run, and a remaining excess is reported while the allocation still succeeds. The callbacks
 * reach their logs through file-level pointers, which must be set before the pool is used.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/context.h"
#include "core/image.h"
#include "core/pixel_pool.h"

namespace quorvelin {
namespace {

// Host allocation callbacks that count what they hand out.
struct PoolRecorder {
    uint64_t allocations = 0;
    uint64_t frees = 0;
    // Number of successful allocations after which recordingMalloc returns null. The default never
    // triggers, and 0 makes the very next request fail.
    uint64_t failAfter = ~uint64_t{0};
    // Blocks handed out and not yet freed, with the size asked for. TearDown expects it to be
    // empty.
    std::map<void*, uint64_t> live;
    std::vector<uint64_t> alignments;
};
// The allocation callbacks take no user pointer, so they find the current test's recorder here.
PoolRecorder* recorder = nullptr;

void* recordingMalloc(uint64_t size, uint64_t alignment) {
    if (recorder->allocations >= recorder->failAfter) return nullptr;
    ++recorder->allocations;
    recorder->alignments.push_back(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment, so round up: 100 bytes at
    // alignment 64 become 128.
    void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    recorder->live[p] = size;
    return p;
}
void recordingFree(void* p) {
    ++recorder->frees;
    recorder->live.erase(p);
    std::free(p);
}

struct ExceededLog {
    std::vector<uint32_t> codes;
};
ExceededLog* exceededLog = nullptr;
void onBudgetExceeded(QuorvelinHandle*, uint32_t code) { exceededLog->codes.push_back(code); }

struct CacheLog {
    std::vector<uint32_t> events;
    std::vector<uint8_t> kept;
};
CacheLog* cacheLog = nullptr;
// Stands in for the host's cache: a store copies the pixels out, a restore copies them back. It
// keeps one result at a time, so a restore must not ask for more bytes than the last store
// delivered.
void onCacheEvent(QuorvelinHandle*, uint32_t event, uint32_t, void* memory, uint64_t bytes) {
    cacheLog->events.push_back(event);
    if (event == CacheEventStore) cacheLog->kept.assign(static_cast<uint8_t*>(memory), static_cast<uint8_t*>(memory) + bytes);
    if (event == CacheEventRestore) std::memcpy(memory, cacheLog->kept.data(), bytes);
}

// A context with its record pools and no workers, a pool and a budget.
class PixelPoolTest : public ::testing::Test {
protected:
    // The context is zeroed memory rather than an initialised one, so just the callbacks and
    // record pools set here are usable. The callbacks go in before anything can allocate. The pool
    // and the budget are each given the other's address, so both must stay in place for the whole
    // test.
    void SetUp() override {
        recorder = &rec;
        exceededLog = &exceeded;
        cacheLog = &cache;
        context = static_cast<QuorvelinContext*>(std::calloc(1, sizeof(QuorvelinContext)));
        context->callbacks[ContextCallbackMalloc] = reinterpret_cast<void*>(&recordingMalloc);
        context->callbacks[ContextCallbackFree] = reinterpret_cast<void*>(&recordingFree);
        poolInit(&context->imagePool, kTiledImageRecordBytes, 128);
        poolInit(&context->kernelJobPool, kKernelJobRecordBytes, 16);
        poolInit(&context->hostHeldPool, kHostHeldRecordBytes, 32);
        ASSERT_TRUE(initPixelPool(&pool, fakeHandle(), context, &budget));
        initMemoryBudget(&budget, fakeHandle(), &pool, nullptr);
    }
    // The pixel pool goes first, while the context and its record pools still exist. The leak
    // check has to follow every release, and the recorder is cleared last because the frees above
    // still write to it.
    void TearDown() override {
        destroyPixelPool(&pool);
        poolRelease(&context->imagePool, context);
        poolRelease(&context->kernelJobPool, context);
        poolRelease(&context->hostHeldPool, context);
        EXPECT_TRUE(rec.live.empty());
        std::free(context);
        recorder = nullptr;
    }
    // A recognisable non-null value with no object behind it. The callbacks in these tests ignore
    // the handle, so it must not be dereferenced.
    static QuorvelinHandle* fakeHandle() { return reinterpret_cast<QuorvelinHandle*>(uintptr_t{0x1000}); }

    PoolRecorder rec;
    ExceededLog exceeded;
    CacheLog cache;
    QuorvelinContext* context = nullptr;
    PixelPool pool{};
    MemoryBudget budget{};
};

TEST_F(PixelPoolTest, SizeClassesArePowersOfTwo) {
    struct Case {
        uint64_t size;
        uint32_t sizeClass;
    };
    // The class is the exponent of the smallest power of two that holds the size: 4096 is class
    // 12, and 4097 needs 8192 bytes and so class 13.
    const Case cases[] = {{0, 0},  {1, 0},        {2, 1},        {3, 2},           {4, 2},
                          {5, 3},  {4096, 12},    {4097, 13},    {uint64_t{1} << 31, 31},
                          {(uint64_t{1} << 31) + 1, 32}, {uint64_t{1} << 32, 32}};
    for (const Case& c : cases) EXPECT_EQ(pixelSizeClass(c.size), c.sizeClass) << c.size;
}

TEST_F(PixelPoolTest, BlocksAreAlignedCountedAndReused) {
    void* a = pixelAlloc(&pool, 1024);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    EXPECT_EQ(rec.alignments.back(), 64u);
    // The charge is the rounded payload plus 64 bytes per block, here 1088.
    EXPECT_EQ(budget.usage[0], 1024u + 64u);
    // 2^k + 1 bytes takes the next class.
    void* b = pixelAlloc(&pool, 1025);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(budget.usage[0], 1024u + 64u + 2048u + 64u);
    std::memset(a, 0xab, 1024);
    // Fills all 2048 bytes although 1025 were requested, since the whole class size belongs to the
    // caller.
    std::memset(b, 0xcd, 2048);

    pixelFree(&pool, a);
    pixelFree(&pool, b);
    EXPECT_EQ(budget.usage[0], 1024u + 64u + 2048u + 64u) << "free blocks stay counted";
    const uint64_t hostCalls = rec.allocations;
    // Warm: the same classes come back without host calls.
    for (int i = 0; i < 100; ++i) {
        // 1000 rounds up to 1024, so this request falls in the class of block a and must return
        // that same block.
        void* c = pixelAlloc(&pool, 1000);
        void* d = pixelAlloc(&pool, 2048);
        EXPECT_EQ(c, a);
        EXPECT_EQ(d, b);
        pixelFree(&pool, d);
        pixelFree(&pool, c);
    }
    EXPECT_EQ(rec.allocations, hostCalls);

    EXPECT_TRUE(releasePixelPool(&pool));
    EXPECT_EQ(budget.usage[0], 0u);
    EXPECT_TRUE(rec.live.empty());
    // The result tells whether anything was given back, so a second release of an emptied pool
    // returns false.
    EXPECT_FALSE(releasePixelPool(&pool));
}

TEST_F(PixelPoolTest, RefusesSizesBeyondTheLargestClassAndFailedHostAllocations) {
    EXPECT_EQ(pixelAlloc(&pool, kLargestPixelPayload + 1), nullptr);
    EXPECT_EQ(pixelAlloc(&pool, ~uint64_t{0}), nullptr);
    // Oversized requests are turned down before the host is asked.
    EXPECT_EQ(rec.allocations, 0u);
    rec.failAfter = 0;
    EXPECT_EQ(pixelAlloc(&pool, 256), nullptr);
    // A failed host allocation must leave no charge behind, or usage would drift upwards with each
    // failure.
    EXPECT_EQ(budget.usage[0], 0u);
}

TEST_F(PixelPoolTest, BudgetReturnsFreeBlocksBeforeReporting) {
    RenderParams params{};
    // Room for 12480 bytes. The two 4096-byte blocks take 8320, and the 8192-byte one adds 8256,
    // which makes 16576 and crosses the limit. Returning one free block would already be enough
    // (4160 + 8256 = 12416), yet both are expected to go.
    params.memoryLimit0 = 3 * (4096 + 64);
    applyMemoryBudgets(&budget, &params);
    void* a = pixelAlloc(&pool, 4096);
    void* b = pixelAlloc(&pool, 4096);
    pixelFree(&pool, a);
    pixelFree(&pool, b);
    // A larger block needs room: the two free ones go back to the host.
    void* c = pixelAlloc(&pool, 8192);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(budget.usage[0], 8192u + 64u);
    EXPECT_EQ(rec.frees, 2u);
    EXPECT_TRUE(exceeded.codes.empty());

    context->callbacks[ContextCallbackBudgetExceeded] = reinterpret_cast<void*>(&onBudgetExceeded);
    // Nothing left to give back: reported, and the allocation still succeeds.
    void* d = pixelAlloc(&pool, 8192);
    // Block c is in use and cannot be returned, so usage reaches 16512 against 12480. The limit is
    // soft: exceeding it produces a report, not a null pointer.
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(exceeded.codes.size(), 1u);
    EXPECT_EQ(exceeded.codes[0], 0u);
    pixelFree(&pool, c);
    pixelFree(&pool, d);
}

TEST_F(PixelPoolTest, ZeroLimitsAreUnlimitedAndSecondBudgetReports16) {
    context->callbacks[ContextCallbackBudgetExceeded] = reinterpret_cast<void*>(&onBudgetExceeded);
    RenderParams params{};
    applyMemoryBudgets(&budget, &params);
    EXPECT_EQ(budget.limit[0], kUnlimitedBudget);
    EXPECT_EQ(budget.limit[1], kUnlimitedBudget);
    for (int i = 0; i < 8; ++i) pixelFree(&pool, pixelAlloc(&pool, uint64_t{1} << 20));
    EXPECT_TRUE(exceeded.codes.empty());

    // Usage is set by hand, as nothing in this test charges the second budget. Applying the new
    // limit checks it at once, without waiting for an allocation, and 1000 against 10 gives code
    // 16 where the first budget gives 0.
    budget.usage[1] = 1000;
    params.memoryLimit1 = 10;
    applyMemoryBudgets(&budget, &params);
    EXPECT_EQ(exceeded.codes, std::vector<uint32_t>{16});
    // A target above the usage only returns free blocks.
    params = RenderParams{};
    params.memoryLimit0 = uint64_t{1} << 40;
    budget.usage[1] = 0;
    budget.usage[0] += 0;
    enforceBudget(&budget, 0, uint64_t{1} << 40);
    // The 1 MiB block left free by the loop is returned even though usage was far below the
    // target, and no further code is reported.
    EXPECT_EQ(budget.usage[0], 0u);
    EXPECT_EQ(exceeded.codes.size(), 1u);
}

// The evictor installed by the cache owner runs once and never re-enters.
struct EvictorLog {
    int calls = 0;
    PixelPool* pool = nullptr;
    void* held = nullptr;
};
EvictorLog* evictorLog = nullptr;
// Frees the held block, as a cache owner would drop a result. The evicting flag has to be 1
// throughout, because it keeps the nested allocation from calling the evictor again.
void testEvictor(MemoryBudget* budget, uint32_t, uint64_t) {
    ++evictorLog->calls;
    // An allocation made while evicting enforces again without evicting.
    void* p = pixelAlloc(evictorLog->pool, 4096);
    pixelFree(evictorLog->pool, p);
    pixelFree(evictorLog->pool, evictorLog->held);
    evictorLog->held = nullptr;
    EXPECT_EQ(budget->evicting, 1u);
}

TEST_F(PixelPoolTest, EvictionRunsOnceWhenFreeBlocksDoNotSuffice) {
    EvictorLog log;
    log.pool = &pool;
    evictorLog = &log;
    context->callbacks[ContextCallbackBudgetExceeded] = reinterpret_cast<void*>(&onBudgetExceeded);
    RenderParams params{};
    // Exactly two blocks fit. With held and other both in use there is no free block to return, so
    // the third allocation has to go through the evictor.
    params.memoryLimit0 = 2 * (4096 + 64);
    applyMemoryBudgets(&budget, &params);
    log.held = pixelAlloc(&pool, 4096);
    void* other = pixelAlloc(&pool, 4096);
    budget.evictResults = testEvictor;
    void* third = pixelAlloc(&pool, 4096);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(log.calls, 1);
    // The flag must drop back to 0 after the run, otherwise later evictions would be suppressed.
    EXPECT_EQ(budget.evicting, 0u);
    pixelFree(&pool, other);
    pixelFree(&pool, third);
    evictorLog = nullptr;
}

TEST_F(PixelPoolTest, HostHandOverRoundTripsPixels) {
    // The dimensions are base-two logarithms: 4 by 4 means 16 by 16 pixels, hence the 256 values
    // below.
    TiledImage* image = newTiledImage(context, 4, 4, PixelFormatRgba8);
    ASSERT_TRUE(allocImagePixels(&pool, image));
    auto* px = static_cast<uint32_t*>(image->pixels);
    // The multiplier is odd, so the products stay distinct modulo 2^32 and a misplaced pixel shows
    // up in the comparison.
    for (uint32_t i = 0; i < 256; ++i) px[i] = i * 2654435761u;
    // Copied now because the image is not touched again once a store has succeeded.
    const std::vector<uint32_t> expected(px, px + 256);

    // Without the callback nothing is handed over.
    EXPECT_EQ(storeResultOnHost(&pool, image, 3), nullptr);
    context->callbacks[ContextCallbackCacheEvent] = reinterpret_cast<void*>(&onCacheEvent);
    // Still referenced by someone else: refused.
    retainImage(image);
    // A refusal leaves the image with its owner, so the same image can be offered again after the
    // extra reference is dropped.
    EXPECT_EQ(storeResultOnHost(&pool, image, 3), nullptr);
    releaseImage(&pool, image);

    HostHeldResult* held = storeResultOnHost(&pool, image, 3);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(cache.events, std::vector<uint32_t>{CacheEventStore});
    EXPECT_EQ(held->image.log2Width, 4);
    EXPECT_EQ(held->image.format, PixelFormatRgba8);
    TiledImage* back = restoreHostResult(&pool, held, 3);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->refCount, 1u);
    EXPECT_EQ(std::vector<uint32_t>(static_cast<uint32_t*>(back->pixels), static_cast<uint32_t*>(back->pixels) + 256),
              expected);
    releaseImage(&pool, back);
}

TEST_F(PixelPoolTest, RestoreWithoutCallbackGivesNoImage) {
    context->callbacks[ContextCallbackCacheEvent] = reinterpret_cast<void*>(&onCacheEvent);
    TiledImage* image = newTiledImage(context, 4, 4, PixelFormatL16);
    ASSERT_TRUE(allocImagePixels(&pool, image));
    HostHeldResult* held = storeResultOnHost(&pool, image, 0);
    ASSERT_NE(held, nullptr);
    // Removed between store and restore, so the held record exists but nobody can fill the pixels.
    context->callbacks[ContextCallbackCacheEvent] = nullptr;
    // The node must be recomputed rather than used with unwritten pixels.
    EXPECT_EQ(restoreHostResult(&pool, held, 0), nullptr);
}

}  // namespace
}  // namespace quorvelin

namespace quorvelin {
namespace {
// The expected values follow cost minus a power of two that grows with the size class, and the
// lowest key ranks first. Classes up to 7 subtract 1, class 8 subtracts 2 and class 20 subtracts
// 2^13 = 8192. At equal cost 10, class 20 gives -8182 and class 12 gives -22, so the larger result
// goes first.
TEST(EvictionCostKey, CheapAndLargeResultsRankFirst) {
    EXPECT_EQ(evictionCostKey(100, 0), 99);
    EXPECT_EQ(evictionCostKey(100, 7), 99);
    EXPECT_EQ(evictionCostKey(100, 8), 98);
    EXPECT_EQ(evictionCostKey(100, 20), 100 - (1 << 13));
    EXPECT_LT(evictionCostKey(10, 20), evictionCostKey(10, 12));
    EXPECT_LT(evictionCostKey(5, 10), evictionCostKey(6, 10));
}
}  // namespace
}  // namespace quorvelin
