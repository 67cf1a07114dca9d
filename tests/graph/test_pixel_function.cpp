/*
 * Runs the pixel-function node executor directly on a test handle and compares the images it
 * returns with values worked out in the tests. A test builds a node instance for one of four
 * formats, names a graph function, executes the node on the calling thread and then reads the
 * pixels back. Input reaches the functions through the seed, the value slots of the handle's own
 * context and bound images, so these must be set before the run. The per-thread contexts outlive a
 * run, which lets the band test read from them which slot worked on which rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "graph/eval_context.h"
#include "graph/image_ops.h"
#include "graph/node_executors.h"
#include "graph/test_image_ops_fixture.h"

namespace quorvelin::graphtest {
namespace {

// The type and selector go into the node instance, and the format is what the output must then
// have. Tests pick entries of kFormats by position (0 is L16, 1 is L32F, 2 is Rgba8, 3 is
// Rgba32F), so the order of the table matters.
struct FormatCase {
    uint8_t type;
    uint8_t selector;
    uint8_t format;
};
const FormatCase kFormats[] = {
    {40, FormatSelector8, PixelFormatL16},
    {40, FormatSelectorFloat, PixelFormatL32F},
    {41, FormatSelector8, PixelFormatRgba8},
    {41, FormatSelectorFloat, PixelFormatRgba32F},
};

// The stored value of one channel, as the node stores a function result.
int32_t quantised(float v, float scale, int32_t maximum) {
    // Adding a half before truncation rounds to nearest: 0.5 in L16 is 16383.5 + 0.5 = 16384. The
    // cap comes after the conversion, so a gradient value of 1.24 in Rgba8 becomes 316 and then
    // 255. There is no lower limit, so callers pass values that are not negative.
    const int32_t i = truncSaturated(v * scale + 0.5f, std::numeric_limits<int32_t>::max());
    return i > maximum ? maximum : i;
}

class PixelFunctionTest : public HandleTest {
protected:
    // Sizes are log2, so 8 and 6 give 256 x 64. A null result is recorded as a failure but still
    // returned, because gtest's fatal assertions need a function that returns void.
    TiledImage* run(const FormatCase& f, uint32_t w, uint32_t h, const char* function, uint32_t seed = 0) {
        NodeInstance instance = makeInstance(f.type, w, h, f.selector);
        instance.paramStorage.function = blobwriter::graphFunction(function);
        instance.paramStorage.seed = seed;
        TiledImage* out = keep(executePixelFunctionNode(context, handle, &instance));
        EXPECT_NE(out, nullptr);
        return out;
    }
    ValueArea* areaA() { return valueAreaOf(&handle->evalA); }
    void setSlot16(float v) { valueSlots(areaA())[16] = floatBits(v); }

    // Compares every channel against the function's value at pixel (x, y).
    void expectPixels(const TiledImage* out, const std::function<float(uint32_t, uint32_t, uint32_t)>& value) {
        const uint32_t W = 1u << out->log2Width, H = 1u << out->log2Height;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                switch (out->format) {
                    case PixelFormatRgba32F:
                        // Floats are compared by their bits, which tells -0.0 from 0.0 and lets a
                        // NaN match itself. A failed ASSERT leaves this helper alone; the calling
                        // test goes on.
                        for (uint32_t c = 0; c < 4; ++c)
                            ASSERT_EQ(floatBits(channelAt<float>(out, x, y, c)), floatBits(value(x, y, c)))
                                << x << "," << y << " channel " << c;
                        break;
                    case PixelFormatL32F:
                        ASSERT_EQ(floatBits(channelAt<float>(out, x, y)), floatBits(value(x, y, 0))) << x << "," << y;
                        break;
                    case PixelFormatRgba8:
                        for (uint32_t c = 0; c < 4; ++c)
                            ASSERT_EQ(channelAt<uint8_t>(out, x, y, c), quantised(value(x, y, c), 255.0f, 255))
                                << x << "," << y << " channel " << c;
                        break;
                    default:
                        ASSERT_EQ(channelAt<uint16_t>(out, x, y), quantised(value(x, y, 0), 32767.0f, 32767))
                            << x << "," << y;
                }
            }
    }
};

TEST_F(PixelFunctionTest, GradientMatchesTheReferenceInEveryFormat) {
    setThreads(8);
    const uint32_t seed = 0x12345678;
    for (const FormatCase& f : kFormats) {
        for (auto [w, h] : {std::pair<uint32_t, uint32_t>{8, 6}, {5, 7}, {4, 4}}) {
            SCOPED_TRACE(::testing::Message() << "format " << int{f.format} << " " << (1 << w) << "x" << (1 << h));
            TiledImage* out = run(f, w, h, "fn_pixel_gradient", seed);
            ASSERT_EQ(out->format, f.format);
            const float W = static_cast<float>(1u << w), H = static_cast<float>(1u << h);
            expectPixels(out, [&](uint32_t x, uint32_t y, uint32_t c) {
                // The division is by a power of two and therefore exact: x = 3 in a 256-pixel row
                // gives 3.5 / 256 = 0.013671875. That is what makes a comparison bit for bit
                // possible, even if the executor steps along the row.
                const float px = (static_cast<float>(x) + 0.5f) / W;
                const float py = (static_cast<float>(y) + 0.5f) / H;
                switch (c) {
                    case 0:
                        return px;
                    case 1:
                        return py;
                    case 2:
                        return px * py + 0.25f;
                    default:
                        // The low byte of the seed is 0x78 = 120, so this channel is 120 / 256 =
                        // 0.46875 everywhere, stored as 120 in Rgba8.
                        return static_cast<float>(seed & 255) / 256.0f;
                }
            });
        }
    }
}

TEST_F(PixelFunctionTest, ImagesAreBitIdenticalForAnyThreadCount) {
    for (const FormatCase& f : kFormats) {
        std::vector<uint8_t> reference;
        // One thread comes first and supplies the reference. The 256 rows make 16 tile rows, which
        // 3, 5 and 7 threads cannot share out evenly, so bands of unequal height are covered too.
        for (uint32_t threads : {1u, 2u, 3u, 5u, 7u, 8u}) {
            setThreads(threads);
            TiledImage* out = run(f, 7, 8, "fn_pixel_gradient", 77);
            const auto* bytes = static_cast<const uint8_t*>(out->pixels);
            const std::vector<uint8_t> got(bytes, bytes + imageByteSize(out));
            if (reference.empty())
                reference = got;
            else
                EXPECT_EQ(got, reference) << "format " << int{f.format} << " with " << threads << " threads";
        }
    }
}

TEST_F(PixelFunctionTest, BandsGoToTheSlotsFromTheLastBandToSlotZero) {
    const FormatCase& f = kFormats[1];
    setThreads(8);
    run(f, 4, 4, "fn_pixel_gradient");  // creates the per-thread contexts
    EvalContext* perThread = handle->threadEvalContexts;
    ASSERT_NE(perThread, nullptr);
    const uint32_t sentinel = 0xDEAD;
    auto markAll = [&] {
        for (uint32_t i = 0; i + 1 < kWorkers; ++i) {
            // A context that no band uses keeps both marks. The runs that follow pass seed 5, and
            // a band leaves a positive y position, so either mark shows whether a slot was used.
            perThread[i].env.seed = sentinel;
            valueAreaOf(&perThread[i])->positionY = -1.0f;
        }
    };

    // A 16-pixel-high image is one band on the calling thread.
    markAll();
    run(f, 8, 4, "fn_pixel_gradient", 5);
    for (uint32_t i = 0; i + 1 < kWorkers; ++i) EXPECT_EQ(perThread[i].env.seed, sentinel) << i;
    // A band leaves its y position one 16-pixel step past the start of its last tile row. Here
    // that row starts at 0, so the position is 16.5 / 16.
    EXPECT_EQ(areaA()->positionY, (0.5f + 16.0f) / 16.0f);

    // Three threads, 256 x 256: one band per thread, of 5, 5 and 6 tile rows;
    // the first on slot 2 (per-thread context 1), the second on slot 1
    // (context 0), the last here.
    markAll();
    setThreads(3);
    run(f, 8, 8, "fn_pixel_gradient", 5);
    EXPECT_EQ(perThread[1].env.seed, 5u);
    // The first band covers tile rows 0 to 4, whose last starts at pixel row 64: (64 + 0.5 + 16) /
    // 256 = 80.5 / 256. The second ends with tile row 9 and the third with tile row 15 in the same
    // way.
    EXPECT_EQ(valueAreaOf(&perThread[1])->positionY, (16.0f * 4 + 0.5f + 16.0f) / 256.0f);
    EXPECT_EQ(perThread[0].env.seed, 5u);
    EXPECT_EQ(valueAreaOf(&perThread[0])->positionY, (16.0f * 9 + 0.5f + 16.0f) / 256.0f);
    for (uint32_t i = 2; i + 1 < kWorkers; ++i) EXPECT_EQ(perThread[i].env.seed, sentinel) << i;
    EXPECT_EQ(areaA()->positionY, (16.0f * 15 + 0.5f + 16.0f) / 256.0f);
    EXPECT_EQ(handle->evalA.env.seed, 5u);
}

TEST_F(PixelFunctionTest, IntegerFormatsSaturateAndStoreNaNAsZero) {
    setThreads(8);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value;
        uint16_t l16;
        uint8_t rgba8;
    };
    // At 0.5 both roundings meet a tie and go up: 16383.5 gives 16384 and 127.5 gives 128. The
    // last value scales to 3e9 for L16 but to about 2.3e7 for Rgba8, so one format overflows an
    // int32 and the other merely passes its maximum.
    const Case cases[] = {
        {1.2f, 32767, 255}, {-0.5f, 0, 0},    {0.5f, 16384, 128}, {0.0f, 0, 0},        {1.0f, 32767, 255},
        {nan, 0, 0},        {inf, 32767, 255}, {-inf, 0, 0},       {1e10f, 32767, 255}, {-1e10f, 0, 0},
        {3e9f / 32767.0f, 32767, 255},  // beyond 2^31 once scaled for L16 only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.value);
        setSlot16(c.value);
        TiledImage* grey = run(kFormats[0], 5, 5, "fn_pixel_slot16");
        TiledImage* colour = run(kFormats[2], 5, 4, "fn_pixel_slot16");
        TiledImage* greyFloat = run(kFormats[1], 4, 4, "fn_pixel_slot16");
        TiledImage* colourFloat = run(kFormats[3], 4, 4, "fn_pixel_slot16");
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                ASSERT_EQ(channelAt<uint16_t>(grey, x, y), c.l16);
                for (uint32_t ch = 0; ch < 4; ++ch) ASSERT_EQ(channelAt<uint8_t>(colour, x, y, ch), c.rgba8);
                // The float images are 16 x 16 while the loop covers 32 x 16, so their checks stop
                // at column 16.
                if (x >= 16) continue;
                // Floats are stored as the function returned them.
                ASSERT_EQ(floatBits(channelAt<float>(greyFloat, x, y)), floatBits(c.value));
                for (uint32_t ch = 0; ch < 4; ++ch)
                    ASSERT_EQ(floatBits(channelAt<float>(colourFloat, x, y, ch)), floatBits(c.value));
            }
    }
}

TEST_F(PixelFunctionTest, PositionStepsFromWhatTheFunctionLeft) {
    setThreads(8);
    TiledImage* out = run(kFormats[3], 6, 5, "fn_pixel_x_then_zero");
    const float step = 1.0f / 64.0f;
    // Each strip row starts at its pixel centre; after the function cleared
    // position x, the next pixels see 0 + step.
    expectPixels(out, [&](uint32_t x, uint32_t, uint32_t) {
        // Strip rows are four pixels wide. Pixel 4 sees 4.5 / 64; pixels 5, 6 and 7 see the
        // cleared position plus one step, 1 / 64.
        return x % 4 == 0 ? (static_cast<float>(x) + 0.5f) * step : step;
    });
}

TEST_F(PixelFunctionTest, FunctionImagesAreBoundForEveryBand) {
    setThreads(8);
    TiledImage* bound = image(6, 5, PixelFormatL32F);
    handle->nodeStates[0].result = bound;
    const uint32_t nodes[] = {0};
    NodeInstance instance = makeInstance(41, 6, 8, FormatSelectorFloat);
    instance.paramStorage.function = blobwriter::graphFunction("fn_pixel_image0_width");
    instance.paramStorage.functionImageCount = 1;
    instance.paramStorage.functionImageNodes = nodes;
    TiledImage* out = keep(executePixelFunctionNode(context, handle, &instance));
    // Cleared before the assertion, so that an early return cannot leave the node state pointing
    // at the test's image.
    handle->nodeStates[0].result = nullptr;
    ASSERT_NE(out, nullptr);
    expectPixels(out, [](uint32_t, uint32_t, uint32_t) { return 64.0f; });
    EXPECT_EQ(bound->refCount, 1u) << "the binding's reference is given back";
}

TEST_F(PixelFunctionTest, NoPixelMemoryMeansNoResult) {
    setThreads(8);
    releaseImage(pool(), image(4, 4, PixelFormatRgba8, false));  // a spare record
    // The image was released by hand just above, so its entry leaves the fixture's list and is not
    // released a second time.
    owned.pop_back();
    // 2048 x 1024 pixels of four floats need 32 MiB, far more than the small images of the other
    // tests.
    NodeInstance instance = makeInstance(41, 11, 10, FormatSelectorFloat);
    instance.paramStorage.function = blobwriter::graphFunction("fn_pixel_gradient");
    {
        testing::ScopedFailure failure(0);
        EXPECT_EQ(executePixelFunctionNode(context, handle, &instance), nullptr);
    }

    // An image the function reads has no pixels (its computation found no
    // memory): no band runs.
    TiledImage* empty = image(5, 5, PixelFormatL32F, false);
    handle->nodeStates[0].result = empty;
    const uint32_t nodes[] = {0};
    instance.paramStorage.function = blobwriter::graphFunction("fn_pixel_image0_width");
    instance.paramStorage.functionImageCount = 1;
    instance.paramStorage.functionImageNodes = nodes;
    EXPECT_EQ(executePixelFunctionNode(context, handle, &instance), nullptr);
    handle->nodeStates[0].result = nullptr;
    // The refused run holds no reference to its input afterwards: the count is still the test's
    // own.
    EXPECT_EQ(empty->refCount, 1u);
}

}  // namespace
}  // namespace quorvelin::graphtest
