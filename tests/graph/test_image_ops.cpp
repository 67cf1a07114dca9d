/*
 * Checks how node images are created, converted, resized, copied and exported, by calling the
 * image functions on a live handle and then looking at what was queued. A call such as
 * resizeImagePow2 only queues kernel jobs, so a test calls finish() before it reads pixels or the
 * recorded jobs. The recorder's list shows which kernels ran, in which order and on which images,
 * while pixel comparisons show that the results are right. Reference counts are checked as well,
 * because each image is shared between the test, the fixture and the jobs that use it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "graph/image_ops.h"
#include "graph/test_image_ops_fixture.h"

namespace quorvelin::graphtest {
namespace {

using ImageOpsTest = HandleTest;

// The high nibble of the size byte is the log2 width and the low nibble the log2 height, each
// limited to 4 through 14. So 0x3F asks for 3 and 15 and gives 4 and 14, while 0x8A lies within
// the range and gives 8 and 10 unchanged.
TEST_F(ImageOpsTest, NodeImageSidesClampTo16Through16384) {
    struct Case {
        uint8_t sizeByte;
        uint32_t w, h;
    };
    const Case cases[] = {{0x22, 4, 4}, {0x00, 4, 4}, {0xFF, 14, 14}, {0xEE, 14, 14},
                          {0x4E, 4, 14}, {0x8A, 8, 10}, {0x3F, 4, 14}, {0xF5, 14, 5}};
    for (const Case& c : cases) {
        NodeInstance instance = makeInstance(13, 0, 0, FormatSelector8);
        // Replaces the sides passed to makeInstance, so the expected size depends on this byte
        // alone.
        instance.paramStorage.sizeByte = c.sizeByte;
        TiledImage* im = keep(newNodeImage(context, &instance));
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(im->log2Width, c.w) << std::hex << int{c.sizeByte};
        EXPECT_EQ(im->log2Height, c.h) << std::hex << int{c.sizeByte};
        // A new node image is only a record with one reference; it has no pixel memory yet.
        EXPECT_EQ(im->pixels, nullptr);
        EXPECT_EQ(im->refCount, 1u);
    }
}

// The low bit of the node type chooses colour (13, 41, 5) or grey (12, 40, 4). Grey 8-bit and
// 16-bit both become L16, but 16-bit colour becomes Rgba32F, and half is widened to 32-bit float.
// The last two cases set further bits in the selector, which must not change the format.
TEST_F(ImageOpsTest, FormatFromSelectorAndColourBit) {
    struct Case {
        uint8_t type;
        uint8_t selector;
        uint8_t format;
    };
    const Case cases[] = {
        {12, FormatSelector8, PixelFormatL16},         {13, FormatSelector8, PixelFormatRgba8},
        {12, FormatSelector16, PixelFormatL16},        {13, FormatSelector16, PixelFormatRgba32F},
        {12, FormatSelectorHalf, PixelFormatL32F},     {13, FormatSelectorHalf, PixelFormatRgba32F},
        {40, FormatSelectorFloat, PixelFormatL32F},    {41, FormatSelectorFloat, PixelFormatRgba32F},
        {4, FormatSelector8 | 0x30, PixelFormatL16},   {5, FormatSelector16 | 0x40, PixelFormatRgba32F},
    };
    for (const Case& c : cases) {
        NodeInstance instance = makeInstance(c.type, 5, 6, c.selector);
        EXPECT_EQ(nodeImageFormat(instance.params), c.format) << int{c.type} << " " << int{c.selector};
        TiledImage* im = keep(newNodeImage(context, &instance));
        EXPECT_EQ(im->format, c.format);
    }
}

// When format and both sides already match, the caller gets the input itself with one more
// reference, which it must release like that of a new image.
TEST_F(ImageOpsTest, MatchingConversionIsTheSameRecordAndQueuesNothing) {
    TiledImage* im = image(6, 5, PixelFormatRgba8);
    KernelJob* inFlightBefore = context->inFlightTail;
    TiledImage* same = convertImage(handle, im, PixelFormatRgba8, 6, 5);
    EXPECT_EQ(same, im);
    EXPECT_EQ(im->refCount, 2u);
    releaseImage(pool(), same);
    // The recorder sees a job only when its kernel is set up, so an empty list alone would not
    // prove that nothing was queued. The open batch and the tail of the jobs in flight cover work
    // that has not started.
    EXPECT_EQ(context->openBatch.count, 0u);
    EXPECT_EQ(context->inFlightTail, inFlightBefore);
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(convertImage(handle, nullptr, PixelFormatL16, 4, 4), nullptr);
}

struct Step {
    uint32_t opcode;
    uint32_t w, h;
};

// Checks a resize chain in which every job keeps one format and carries the same edge flags in its
// first parameter. Each job must read the very image the previous one wrote, compared by address.
// The sides in the steps are log2 values of each job's output.
void expectSteps(const std::vector<QueuedJob>& jobs, const std::vector<Step>& steps, uint8_t format,
                 uint32_t edgeFlags) {
    ASSERT_EQ(jobs.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(jobs[i].opcode, steps[i].opcode) << "job " << i;
        EXPECT_EQ(jobs[i].outW, steps[i].w) << "job " << i;
        EXPECT_EQ(jobs[i].outH, steps[i].h) << "job " << i;
        EXPECT_EQ(jobs[i].outFormat, format) << "job " << i;
        EXPECT_EQ(jobs[i].inFormat, format) << "job " << i;
        EXPECT_EQ(jobs[i].param0, edgeFlags) << "job " << i;
        if (i > 0) {
            EXPECT_EQ(jobs[i].input1, jobs[i - 1].output) << "job " << i << " reads the previous step";
        }
    }
}

// Shrinking comes before enlarging, which keeps the images in between small. While both axes
// shrink a step halves both, so 6,6 to 4,5 passes through 5,5 and then halves x alone. When
// enlarging, the axis with further to go moves first, so 4,4 to 6,5 passes through 5,4.
TEST_F(ImageOpsTest, ResizeStepsReduceFirstThenEnlargeTheLargerAxis) {
    struct Case {
        uint32_t fromW, fromH, toW, toH;
        uint8_t format;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        // 64 x 16 to 16 x 64: 2:1 in x twice, then 2x in y twice.
        {6, 4, 4, 6, PixelFormatRgba8, {{0xF16, 5, 4}, {0xF16, 4, 4}, {0xF0E, 4, 5}, {0xF0E, 4, 6}}},
        // 16 x 16 to 64 x 32: x alone first, then both axes.
        {4, 4, 6, 5, PixelFormatL16, {{0xF08, 5, 4}, {0xF04, 6, 5}}},
        {6, 6, 4, 5, PixelFormatL32F, {{0xF11, 5, 5}, {0xF15, 4, 5}}},
        {4, 4, 5, 5, PixelFormatRgba32F, {{0xF07, 5, 5}}},
        {5, 7, 5, 5, PixelFormatL16, {{0xF18, 5, 6}, {0xF18, 5, 5}}},
        {6, 6, 6, 6, PixelFormatRgba8, {{0xF22, 6, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fromW << "x" << c.fromH << " to " << c.toW << "x" << c.toH);
        // The list is shared and keeps growing, so it is emptied before each case for the job
        // count to fit that case.
        jobs().clear();
        TiledImage* from = image(c.fromW, c.fromH, c.format);
        // The destination starts without pixels; the queued work supplies them.
        TiledImage* to = image(c.toW, c.toH, c.format, false);
        ASSERT_TRUE(resizeImagePow2(handle, to, from, 7));
        finish();
        // The case of equal sides runs one job with an opcode from 0xF20 up, whose first parameter
        // is 0 and not the edge flags 7 passed in.
        expectSteps(jobs(), c.steps, c.format, c.steps.back().opcode >= 0xF20 ? 0u : 7u);
        EXPECT_EQ(jobs().front().input1, from);
        EXPECT_EQ(jobs().back().output, to);
        EXPECT_EQ(from->refCount, 1u) << "the chain gives its reference on the input back";
        EXPECT_EQ(to->refCount, 1u);
    }
}

// The resize runs in whichever of the two formats has the higher code. Going from Rgba8 to
// Rgba32F, the conversion comes first at full size; going back, the picture is halved as floats
// and converted at the smaller size.
TEST_F(ImageOpsTest, ConversionBeforeOrAfterResizeByFormatCode) {
    struct Case {
        uint8_t from, to;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {PixelFormatRgba8, PixelFormatRgba32F, {{0x608, 6, 6}, {0xF13, 5, 5}}},
        {PixelFormatRgba32F, PixelFormatRgba8, {{0xF13, 5, 5}, {0x608, 5, 5}}},
        {PixelFormatL16, PixelFormatL32F, {{0x608, 6, 6}, {0xF11, 5, 5}}},
        {PixelFormatL32F, PixelFormatL16, {{0xF11, 5, 5}, {0x608, 5, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int{c.from} << " to " << int{c.to});
        jobs().clear();
        TiledImage* from = image(6, 6, c.from);
        TiledImage* result = keep(convertImage(handle, from, c.to, 5, 5));
        ASSERT_NE(result, nullptr);
        finish();
        ASSERT_EQ(jobs().size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(jobs()[i].opcode, c.steps[i].opcode);
            EXPECT_EQ(jobs()[i].outW, c.steps[i].w);
        }
        const bool convertFirst = c.to > c.from;
        EXPECT_EQ(jobs()[0].outFormat, convertFirst ? c.to : c.from);
        EXPECT_EQ(jobs()[1].input1, jobs()[0].output);
        EXPECT_EQ(jobs()[1].output, result);
        EXPECT_EQ(result->format, c.to);
        // The image between the two jobs is not returned, and on the result only the caller's
        // reference is left once the work is done.
        EXPECT_EQ(result->refCount, 1u);
    }
}

TEST_F(ImageOpsTest, ConvertedInputHoldsTheConvertedPixels) {
    // A 2:1 reduction of L32F integers is exact: each output is the 2x2 mean.
    TiledImage* from = image(6, 5, PixelFormatL32F);
    // Output pixel (1, 0) averages the inputs 2, 3, 66 and 67, which gives 34.5, the value of the
    // formula below. The integers stay under 2048, so the float sums carry no rounding error.
    fill<float>(from, [](uint32_t x, uint32_t y, uint32_t) { return static_cast<float>(x + 64 * y); });
    NodeInstance instance = makeInstance(12, 5, 4, FormatSelectorFloat);
    setImageInput(&instance, 1, from);
    EXPECT_EQ(getNodeInput(handle, &instance, 0), nullptr) << "an empty slot has no image";
    TiledImage* got = keep(getNodeInput(handle, &instance, 1));
    ASSERT_NE(got, nullptr);
    finish();
    ASSERT_EQ(got->log2Width, 5);
    ASSERT_EQ(got->log2Height, 4);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            ASSERT_EQ(channelAt<float>(got, x, y), static_cast<float>(2 * x + 0.5f + 64 * (2 * y + 0.5f)))
                << x << "," << y;

    // The same input as grey 16-bit: the conversion job quantises.
    TiledImage* asL16 = keep(getNodeInputAs(handle, &instance, 1, PixelFormatL16));
    ASSERT_NE(asL16, nullptr);
    finish();
    EXPECT_EQ(asL16->format, PixelFormatL16);
    // The reduced pixel is the mean of 0, 1, 64 and 65, or 32.5, far above 1.0, which L16 stores
    // as 32767.
    EXPECT_EQ(channelAt<uint16_t>(asL16, 0, 0), 32767u) << "clamped to 1.0";
}

// A child slot yields the image in the child's result. Its format and sides match the parent's
// here, so the same record comes back with a reference to release. A pending slot and an empty one
// both yield null.
TEST_F(ImageOpsTest, ChildInputIsTheChildResult) {
    TiledImage* childResult = image(4, 4, PixelFormatRgba8);
    NodeInstance child = makeInstance(13, 4, 4, FormatSelector8);
    child.result = childResult;
    NodeInstance parent = makeInstance(13, 4, 4, FormatSelector8);
    parent.inputs[2].kind = NodeInputKindChild;
    parent.inputs[2].pointer = &child;
    TiledImage* got = getNodeInput(handle, &parent, 2);
    EXPECT_EQ(got, childResult);
    releaseImage(pool(), got);
    parent.inputs[1].kind = NodeInputKindPending;
    EXPECT_EQ(getNodeInput(handle, &parent, 1), nullptr);
    EXPECT_EQ(getNodeInput(handle, &parent, 3), nullptr);
}

TEST_F(ImageOpsTest, ExportMakesARowMajorImageOfTheInputFormat) {
    TiledImage* from = image(5, 4, PixelFormatL16);
    fill<uint16_t>(from, [](uint32_t x, uint32_t y, uint32_t) { return static_cast<uint16_t>(x * 100 + y * 3); });
    TiledImage* out = keep(exportImageJob(handle, nullptr, from));
    ASSERT_NE(out, nullptr);
    finish();
    EXPECT_EQ(out->format, PixelFormatL16 | LinearLayoutFlag);
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_EQ(jobs()[0].opcode, 0x604u);
    const auto* rows = static_cast<const uint16_t*>(out->pixels);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            const uint16_t v = static_cast<uint16_t>(x * 100 + y * 3);
            // Tiled L16 keeps 1.0 as 32767, while the exported rows use the full 16 bits. Doubling
            // and adding the top bit maps 32767 to 65535 and 0 to 0; the largest value here, 3145,
            // becomes 6290.
            ASSERT_EQ(rows[y * 32 + x], static_cast<uint16_t>(v * 2 + (v >> 14))) << x << "," << y;
        }
}

TEST_F(ImageOpsTest, CopyReproducesTheImage) {
    for (uint8_t format : {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F}) {
        TiledImage* from = image(5, 6, format);
        const uint64_t bytes = imageByteSize(from);
        auto* p = static_cast<uint8_t*>(from->pixels);
        // Since 7 is odd, the pattern passes through all 256 byte values before it repeats. The
        // byte comparison below then asks for a bit-exact copy, in the float formats too.
        for (uint64_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
        TiledImage* to = image(5, 6, format, false);
        ASSERT_TRUE(copyImageJob(handle, to, from));
        finish();
        ASSERT_NE(to->pixels, nullptr);
        EXPECT_EQ(std::memcmp(to->pixels, from->pixels, bytes), 0) << int{format};
    }
}

TEST_F(ImageOpsTest, NoJobRecordMeansNoQueuedWork) {
    EXPECT_FALSE(queueImageJob(handle, nullptr));
}

}  // namespace
}  // namespace quorvelin::graphtest
