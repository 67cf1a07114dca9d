/*
 * Runs real tile copy kernels through submission, fusion and flush, and checks the copied bytes
 * and the memory used. The fixture routes the context's host allocations through a counting
 * callback. Each test builds a chain of three copies, in which only the last image should get
 * pixels, then reclaims the jobs and releases the images.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/context.h"
#include "core/image.h"
#include "core/pixel_pool.h"
#include "graph/kernel_dispatch.h"
#include "kernels/image/resample.h"

namespace quorvelin {
namespace {

std::atomic<uint64_t> hostAllocations{0};
void* countingMalloc(uint64_t size, uint64_t alignment) {
    ++hostAllocations;
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 100 bytes at alignment 64 become 128.
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
void countingFree(void* p) { std::free(p); }

// Real kernels of the resampling family through the whole dispatch.
class DispatchChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        testhooks::overrideCoreCount(4);
        ASSERT_EQ(createContext(&context, 0x10000), 0);
        testhooks::overrideCoreCount(0);
        // Both callbacks are set before the pool exists, so memory is never taken from one
        // allocator and returned to another.
        ASSERT_EQ(quorvelinContextSetCallback(context, ContextCallbackMalloc, reinterpret_cast<void*>(&countingMalloc)), 0);
        ASSERT_EQ(quorvelinContextSetCallback(context, ContextCallbackFree, reinterpret_cast<void*>(&countingFree)), 0);
        ASSERT_TRUE(initPixelPool(&pool, nullptr, context, &budget));
        initMemoryBudget(&budget, nullptr, &pool, nullptr);
    }
    void TearDown() override {
        waitWorkersIdle(&context->workers);
        reclaimKernelJobs(context, &pool);
        destroyPixelPool(&pool);
        releaseContext(context);
    }
    DispatchTarget target() { return DispatchTarget{context, &pool, 4}; }

    // Source -> copy -> copy -> copy; returns the last image after the flush.
    TiledImage* copyChain(TiledImage* source, TiledImage* links[3]) {
        TiledImage* previous = source;
        for (int i = 0; i < 3; ++i) {
            links[i] = newTiledImage(context, source->log2Width, source->log2Height, source->format);
            KernelJob* job = newKernelJob(context, 0xF00 | (kCopyTileEntry + KernelVariantIndex(source->format)),
                                          links[i], previous, nullptr, nullptr);
            EXPECT_TRUE(submitKernelJob(target(), job));
            previous = links[i];
        }
        EXPECT_TRUE(flushKernelBatch(target()));
        waitWorkersIdle(&context->workers);
        return links[2];
    }

    QuorvelinContext* context = nullptr;
    PixelPool pool{};
    MemoryBudget budget{};
};

TEST_F(DispatchChainTest, ThreeTileCopiesAllocateOnlyTheLastOutput) {
    for (uint8_t format : {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F}) {
        TiledImage* source = newTiledImage(context, 7, 6, format);
        ASSERT_TRUE(allocImagePixels(&pool, source));
        auto* bytes = static_cast<uint8_t*>(source->pixels);
        // i * 31 alone repeats every 256 bytes. Adding i >> 9 shifts each 512-byte block by one
        // more, so swapped tiles show up in the comparison.
        for (uint64_t i = 0; i < imageByteSize(source); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
        TiledImage* links[3];
        TiledImage* last = copyChain(source, links);
        EXPECT_EQ(links[0]->pixels, nullptr);
        EXPECT_EQ(links[1]->pixels, nullptr);
        ASSERT_NE(last->pixels, nullptr);
        EXPECT_EQ(0, std::memcmp(last->pixels, source->pixels, imageByteSize(source)));
        reclaimKernelJobs(context, &pool);
        for (TiledImage* img : links) releaseImage(&pool, img);
        releaseImage(&pool, source);
    }
}

TEST_F(DispatchChainTest, WarmDispatchMakesNoHostAllocation) {
    TiledImage* source = newTiledImage(context, 8, 8, PixelFormatRgba8);
    ASSERT_TRUE(allocImagePixels(&pool, source));
    std::memset(source->pixels, 0x42, imageByteSize(source));
    uint64_t afterWarmUp = 0;
    for (int round = 0; round < 6; ++round) {
        TiledImage* links[3];
        copyChain(source, links);
        reclaimKernelJobs(context, &pool);
        for (TiledImage* img : links) releaseImage(&pool, img);
        // The first two rounds fill the pools and the count is taken after the second. Rounds 2 to
        // 5 must then live on recycled memory, which is why each round reclaims and releases
        // everything it made.
        if (round == 1) afterWarmUp = hostAllocations;
    }
    EXPECT_EQ(hostAllocations, afterWarmUp);
    releaseImage(&pool, source);
}

}  // namespace
}  // namespace quorvelin
