/*
 * Tests the life of a tiled image: its record, its reference count and its pixel memory. A new
 * image has one reference and no pixels; these are either allocated from the pixel pool, which the
 * image then owns, or pointed at memory that belongs to the test. The last release gives back the
 * record, and the pixels too if they are owned. Sizes are passed as base-2 logarithms throughout.
 * The fixture counts allocations in a bare context, so a leak in any test shows up in its
 * tear-down.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/context.h"
#include "core/image.h"
#include "core/pixel_pool.h"

namespace quorvelin {
namespace {

class ImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The context is zeroed memory without any constructor run, which is why it goes back
        // through std::free. Just the two record pools the images need are set up in it.
        context = static_cast<QuorvelinContext*>(std::calloc(1, sizeof(QuorvelinContext)));
        poolInit(&context->imagePool, kTiledImageRecordBytes, 4);
        poolInit(&context->hostHeldPool, kHostHeldRecordBytes, 4);
        // The pool and the budget each take the other's address, so both must live equally long.
        // The fixture holds them as members for that reason.
        ASSERT_TRUE(initPixelPool(&pool, nullptr, context, &budget));
        initMemoryBudget(&budget, nullptr, &pool, nullptr);
    }
    void TearDown() override {
        // The pools are emptied before the count is checked, since blocks they keep for reuse
        // still count as live. The context has to go last because the pools free through it and it
        // holds the counter.
        destroyPixelPool(&pool);
        poolRelease(&context->imagePool, context);
        poolRelease(&context->hostHeldPool, context);
        EXPECT_EQ(context->liveAllocations, 0u);
        std::free(context);
    }
    QuorvelinContext* context = nullptr;
    PixelPool pool{};
    MemoryBudget budget{};
};

TEST_F(ImageTest, ByteSizesFollowBitsPerPixel) {
    struct Case {
        uint32_t w, h;
        uint8_t format;
        uint64_t bytes;
    };
    // For example, 4 and 4 mean 16 by 16 pixels, and at 2 bytes each that is 512. A single BC1
    // pixel would be half a byte and is raised to 1. The largest case is 2^28 pixels of 16 bytes,
    // 2^32 in all, which no longer fits 32 bits.
    const Case cases[] = {
        {4, 4, PixelFormatL16, 512},
        {4, 4, PixelFormatL32F, 1024},
        {4, 4, PixelFormatRgba8, 1024},
        {4, 4, PixelFormatRgba32F, 4096},
        {4, 4, PixelFormatRgba32F | LinearLayoutFlag, 4096},
        {2, 2, PixelFormatBc1, 8},
        {0, 0, PixelFormatL8, 1},
        {0, 0, PixelFormatBc1, 1},
        {14, 14, PixelFormatRgba32F, uint64_t{1} << 32},
    };
    for (const Case& c : cases) EXPECT_EQ(imageByteSize(c.w, c.h, c.format), c.bytes) << c.w << "x" << c.h;
}

TEST_F(ImageTest, NewImageHasOneReferenceAndNoPixels) {
    TiledImage* image = newTiledImage(context, 6, 5, PixelFormatL32F);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->pixels, nullptr);
    EXPECT_EQ(image->ownsPixels, 0);
    EXPECT_EQ(image->log2Width, 6);
    EXPECT_EQ(image->log2Height, 5);
    EXPECT_EQ(image->format, PixelFormatL32F);
    EXPECT_EQ(image->refCount, 1u);
    releaseImage(&pool, image);
    EXPECT_EQ(budget.usage[0], 0u) << "an image without pixels takes no pool memory";
}

TEST_F(ImageTest, LastReleaseReturnsBlockAndRecord) {
    TiledImage* image = newTiledImage(context, 5, 4, PixelFormatRgba8);
    ASSERT_TRUE(allocImagePixels(&pool, image));
    EXPECT_EQ(image->ownsPixels, 1);
    void* pixels = image->pixels;
    // 32 by 16 pixels of 4 bytes make 2048; the other 64 are charged by the pool on top of the
    // block.
    EXPECT_EQ(budget.usage[0], 2048u + 64u);
    // A second allocation keeps the pixels.
    ASSERT_TRUE(allocImagePixels(&pool, image));
    EXPECT_EQ(image->pixels, pixels);

    retainImage(image);
    // Two references are held at this point, so the first release just counts down and the second
    // one frees.
    releaseImage(&pool, image);
    EXPECT_EQ(image->refCount, 1u);
    releaseImage(&pool, image);

    // The block is on its class's free list, the record back in the pool.
    EXPECT_EQ(pixelAlloc(&pool, 2048), pixels);
    pixelFree(&pool, pixels);
    // Size and format differ from the first image, yet the record is the same one: records do not
    // depend on the pixels they describe.
    TiledImage* again = newTiledImage(context, 4, 4, PixelFormatL16);
    EXPECT_EQ(again, image);
    releaseImage(&pool, again);
}

TEST_F(ImageTest, ImageNotOwningItsPixelsReleasesOnlyItsRecord) {
    std::vector<uint8_t> host(512);
    TiledImage* image = newTiledImage(context, 4, 4, PixelFormatL16);
    // ownsPixels stays 0, so the vector keeps its memory and must outlive the image. The pool has
    // handed out no block in this test, which is why it has nothing to release at the end.
    image->pixels = host.data();
    releaseImage(&pool, image);
    EXPECT_FALSE(releasePixelPool(&pool));
}

TEST_F(ImageTest, FailedPixelAllocationLeavesNoPixels) {
    // Creating the record takes no pixel memory, so even a 4 GiB image costs nothing here. The
    // next line doubles it to 8 GiB.
    TiledImage* image = newTiledImage(context, 14, 14, PixelFormatRgba32F);
    image->log2Width = 15;  // beyond the largest class
    EXPECT_FALSE(allocImagePixels(&pool, image));
    // After a failure the image must look as it did before, so that its release does not try to
    // free pixels.
    EXPECT_EQ(image->pixels, nullptr);
    EXPECT_EQ(image->ownsPixels, 0);
    releaseImage(&pool, image);
}

TEST_F(ImageTest, NullImageIsNeverCountedOrReleased) {
    EXPECT_EQ(nullImage.pixels, nullptr);
    EXPECT_EQ(nullImage.format, 0x1f);
    EXPECT_EQ(nullImage.refCount, 0u);
    // The null image is shared and keeps a count of 0. Retain and release must both skip it, since
    // counting down from 0 would wrap around.
    retainImage(nullImagePointer());
    releaseImage(&pool, nullImagePointer());
    EXPECT_EQ(nullImage.refCount, 0u);
    EXPECT_EQ(imageByteSize(&nullImage), 1u);
}

// Fills cover exactly the image's bytes, whatever its format.
TEST_F(ImageTest, FillWritesExactlyTheByteSize) {
    struct Case {
        uint32_t w, h;
        uint8_t format;
        uint32_t value;
        uint32_t expectedWord;
    };
    // 16-bit formats repeat the low half of the value, so 0xabcd7fff fills with 0x7fff7fff. The
    // others repeat all 32 bits, even the 8-bit format.
    const Case cases[] = {
        {4, 4, PixelFormatL16, 0xabcd7fff, 0x7fff7fff},
        {5, 4, PixelFormatRgba8, 0x80402010, 0x80402010},
        {4, 5, PixelFormatL32F, 0x3f800000, 0x3f800000},
        {4, 4, PixelFormatRgba32F, 0x3f000000, 0x3f000000},
        {4, 4, PixelFormatL8, 0x11223344, 0x11223344},
        {4, 4, PixelFormatL16 | LinearLayoutFlag, 0x00001234, 0x12341234},
    };
    for (const Case& c : cases) {
        const uint64_t bytes = imageByteSize(c.w, c.h, c.format);
        // Sixteen extra words with a known pattern follow the image, so a fill that runs past the
        // end is noticed.
        std::vector<uint32_t> memory(bytes / 4 + 16, 0xdeadbeef);
        TiledImage* image = newTiledImage(context, c.w, c.h, c.format);
        image->pixels = memory.data();
        fillImage(image, c.value);
        for (uint64_t i = 0; i < bytes / 4; ++i) ASSERT_EQ(memory[i], c.expectedWord) << i;
        for (uint64_t i = bytes / 4; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xdeadbeefu) << "overrun at " << i;
        releaseImage(&pool, image);
    }
}

TEST_F(ImageTest, FillOfTinyImageWritesItsBytesOnly) {
    uint8_t memory[8];
    std::memset(memory, 0xee, sizeof(memory));
    // Two pixels of one byte each, less than a single 32-bit word. The fill must stop after the
    // two lowest bytes of the value, 1 and 2, and leave the third byte alone.
    TiledImage* image = newTiledImage(context, 1, 0, PixelFormatL8);
    image->pixels = memory;
    fillImage(image, 0x04030201);
    EXPECT_EQ(memory[0], 1);
    EXPECT_EQ(memory[1], 2);
    EXPECT_EQ(memory[2], 0xee);
    releaseImage(&pool, image);
}

TEST_F(ImageTest, ParameterImageIs256BytesOfRgba8) {
    TiledImage* params = newParameterImage(&pool);
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->log2Width, 3);
    EXPECT_EQ(params->log2Height, 3);
    EXPECT_EQ(params->format, PixelFormatRgba8);
    EXPECT_EQ(params->refCount, 1u);
    EXPECT_EQ(params->ownsPixels, 1);
    EXPECT_EQ(imageByteSize(params), uint64_t{kParameterImageBytes});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(params->pixels) % 64, 0u);
    // Writes the full 256 bytes, so a block that is too small shows up under a sanitizer.
    std::memset(params->pixels, 0x5a, kParameterImageBytes);
    releaseImage(&pool, params);
    // The usage is unchanged after the release, because the pool keeps the block for reuse and
    // goes on charging the budget for it.
    EXPECT_EQ(budget.usage[0], 256u + 64u);
}

}  // namespace
}  // namespace quorvelin
