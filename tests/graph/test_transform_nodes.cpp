/*
 * Runs the affine transform and flat colour executors on small images and checks two things: which
 * jobs were queued, and what each output pixel holds. The fixture helper turns a compact parameter
 * struct into a node instance, executes it, calls finish() and returns the image, so a test can
 * compare pixels against a source-coordinate formula. Queued jobs pile up across calls, so a test
 * that runs several transforms clears the list between them before it counts or indexes jobs.
 * Image widths and heights are passed as base-2 logarithms throughout: 6 means 64 pixels. The
 * plain TEST cases call the level, unit-axis and background helpers directly, without images.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "graph/image_ops.h"
#include "graph/node_executors.h"
#include "graph/test_image_ops_fixture.h"
#include "graph/transform_nodes.h"

namespace quorvelin::graphtest {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The defaults form an identity that tiles on both axes with nearest sampling, so a test names
// just the fields it changes. The matrix maps output to source about the image centre, and m[1] is
// the share of output x in source y, while m[2] is the share of output y in source x.
struct Transform {
    float m[4] = {1, 0, 0, 1};
    float offset[2] = {0, 0};
    // Bit 0 lets x tile and bit 1 lets y tile. Resample jobs carry the opposite sense in
    // edgeFlags: tiling 2 gives edgeFlags 1, and tiling 1 gives edgeFlags 2.
    uint32_t tiling = 3;
    uint8_t bilinear = 0;
    uint8_t hasMipLevel = 0;
    uint16_t mipLevel = 0;
    float border[4] = {0, 0, 0, 0};
};

class TransformTest : public HandleTest {
protected:
    // Takes log2 sizes for the output, which may differ from the input's. The result is handed to
    // keep() before finish() is called, and pixels are read only after this returns. The job list
    // is left in place for the caller to inspect.
    TiledImage* transform(TiledImage* input, const Transform& t, uint32_t w, uint32_t h, uint8_t type,
                          uint8_t selector) {
        NodeInstance instance = makeInstance(type, w, h, selector);
        NodeParams& p = instance.paramStorage;
        std::memcpy(p.matrix, t.m, sizeof t.m);
        std::memcpy(p.offset, t.offset, sizeof t.offset);
        std::memcpy(p.borderColor, t.border, sizeof t.border);
        p.tiling = t.tiling;
        p.bilinear = t.bilinear;
        p.hasMipLevel = t.hasMipLevel;
        p.mipLevel = t.mipLevel;
        setImageInput(&instance, 0, input);
        TiledImage* out = keep(executeAffineTransformNode(context, handle, &instance));
        // This has to be EXPECT, because the ASSERT macros return without a value and so cannot be
        // used in a function that returns a pointer. A test therefore goes on after a null result.
        EXPECT_NE(out, nullptr);
        finish();
        return out;
    }
    // An Rgba8 image whose pixels name their coordinates.
    TiledImage* coordinates(uint32_t w, uint32_t h) {
        TiledImage* im = image(w, h, PixelFormatRgba8);
        fill<uint8_t>(im, [](uint32_t x, uint32_t y, uint32_t c) {
            // Blue holds the high bits of x in its low nibble and those of y in its high nibble,
            // so pixels stay distinct beyond 256 per side. For x = 300, y = 513 the channels are
            // 44, 1, 33 and 0x5A.
            return static_cast<uint8_t>(c == 0 ? x : c == 1 ? y : c == 2 ? (x >> 8) | (y >> 8) << 4 : 0x5A);
        });
        return im;
    }
    // Reads a pixel as one 32-bit value, so it suits formats of four bytes per pixel, such as
    // Rgba8.
    static uint32_t word(const TiledImage* im, uint32_t x, uint32_t y) { return channelAt<uint32_t>(im, x, y); }
    // Walks the whole output and compares each pixel with the input pixel that sourceOf names. The
    // formula must do its own wrapping, since its result is used as an index directly. A failed
    // ASSERT leaves this helper at the first mismatch, but not the calling test.
    void expectMapped(const TiledImage* out, const TiledImage* in,
                      const std::function<std::pair<uint32_t, uint32_t>(uint32_t, uint32_t)>& sourceOf) {
        for (uint32_t y = 0; y < (1u << out->log2Height); ++y)
            for (uint32_t x = 0; x < (1u << out->log2Width); ++x) {
                const auto [sx, sy] = sourceOf(x, y);
                ASSERT_EQ(word(out, x, y), word(in, sx, sy)) << "output " << x << "," << y;
            }
    }
};

TEST_F(TransformTest, IdentityOfMatchingSizeAndFormatIsTheInputItself) {
    TiledImage* in = coordinates(6, 6);
    // Filtering, a mip level of 0 and disabled tiling must not defeat the shortcut, as an identity
    // never samples between pixels or outside the image.
    for (const Transform& t : {Transform{}, Transform{.bilinear = 1, .hasMipLevel = 1},
                               Transform{.tiling = 0, .bilinear = 1}}) {
        jobs().clear();
        TiledImage* out = transform(in, t, 6, 6, 5, FormatSelector8);
        EXPECT_EQ(out, in);
        EXPECT_TRUE(jobs().empty());
    }
    // Creation accounts for one reference and the three passes of the loop for the other three.
    EXPECT_EQ(in->refCount, 4u) << "one reference per result handed out";
}

TEST_F(TransformTest, IdentityIntoAnotherFormatConvertsAndCopies) {
    TiledImage* in = image(5, 5, PixelFormatL16);
    // The largest value is 31 * 1000 + 31 = 31031, which stays under 32767, the value that
    // converts to 1.0.
    fill<uint16_t>(in, [](uint32_t x, uint32_t y, uint32_t) { return static_cast<uint16_t>(x * 1000 + y); });
    TiledImage* out = transform(in, Transform{.bilinear = 1, .hasMipLevel = 1}, 5, 5, 4, FormatSelectorFloat);
    ASSERT_EQ(jobs().size(), 2u);
    EXPECT_EQ(jobs()[0].opcode, 0x608u);
    EXPECT_EQ(jobs()[1].opcode, 0xF25u) << "a whole-tile copy at offset 0";
    EXPECT_EQ(jobs()[1].param0, 0u);
    EXPECT_EQ(jobs()[1].param1, 0u);
    EXPECT_EQ(out->format, PixelFormatL32F);
    EXPECT_EQ(channelAt<float>(out, 3, 2), static_cast<float>(3002) * (1.0f / 32767.0f));
}

TEST_F(TransformTest, WholeTileOffsetIsATileCopyAndOtherOffsetsResample) {
    TiledImage* in = coordinates(8, 8);
    // Offsets are fractions of the image side: 0.25 of 256 pixels is 64. That moves whole tiles,
    // so no resampling is needed.
    TiledImage* copied = transform(in, Transform{.offset = {0.25f, 0}}, 8, 8, 5, FormatSelector8);
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_EQ(jobs()[0].opcode, 0xF26u);
    EXPECT_EQ(static_cast<int32_t>(jobs()[0].param0), 64);
    EXPECT_EQ(static_cast<int32_t>(jobs()[0].param1), 0);
    expectMapped(copied, in, [](uint32_t x, uint32_t y) { return std::pair{(x + 64) & 255, y}; });

    jobs().clear();
    // The y offset of -64 pixels would suit a tile copy, but x moves by 25.6, and one unsuitable
    // axis is enough to make the whole job a resample.
    TiledImage* resampled = transform(in, Transform{.offset = {0.1f, -0.25f}}, 8, 8, 5, FormatSelector8);
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_EQ(jobs()[0].opcode, 0xF02u);
    EXPECT_EQ(jobs()[0].edgeFlags, 0u);
    EXPECT_FLOAT_EQ(jobs()[0].matrix[3], 0.1f * 256.0f);
    EXPECT_EQ(jobs()[0].matrix[7], -64.0f);
    // Nearest sampling: x + 0.5 + 25.6 lands in pixel x + 26.
    expectMapped(resampled, in, [](uint32_t x, uint32_t y) { return std::pair{(x + 26) & 255, (y - 64) & 255}; });
}

TEST_F(TransformTest, MinifyingByTwoPreReducesThenCopiesTiles) {
    TiledImage* in = image(10, 10, PixelFormatL16);
    // The value is constant over each 2x2 block, so averaging a block keeps it exact, and reduced
    // pixel i can be compared with f at source coordinate 2 * i.
    auto f = [](uint32_t x, uint32_t y) { return static_cast<uint16_t>(((x >> 1) * 3 + (y >> 1) * 5) & 0x7fff); };
    fill<uint16_t>(in, [&](uint32_t x, uint32_t y, uint32_t) { return f(x, y); });
    TiledImage* out = transform(in, Transform{.m = {2, 0, 0, 2}}, 10, 10, 4, FormatSelector8);
    ASSERT_EQ(jobs().size(), 2u);
    EXPECT_EQ(jobs()[0].opcode, 0xF10u);
    EXPECT_EQ(jobs()[0].outW, 9);
    EXPECT_EQ(jobs()[0].param0, 4u) << "both axes tile; the enlargement bit is set";
    EXPECT_EQ(jobs()[1].opcode, 0xF24u);
    // Scaling by 2 about the centre gives source = 2 * (x - 512) + 512 = 2x - 512. In the
    // half-size image that is x - 256, a whole-tile shift.
    EXPECT_EQ(static_cast<int32_t>(jobs()[1].param0), -256);
    EXPECT_EQ(static_cast<int32_t>(jobs()[1].param1), -256);
    // The steps 7 and 3 are odd, so the samples include even and odd coordinates on both axes
    // without visiting all the million or so pixels.
    for (uint32_t y = 0; y < 1024; y += 7)
        for (uint32_t x = 0; x < 1024; x += 3)
            ASSERT_EQ(channelAt<uint16_t>(out, x, y), f(2 * ((x - 256) & 511), 2 * ((y - 256) & 511))) << x << "," << y;
}

TEST_F(TransformTest, MagnificationSamplesTheInputDirectly) {
    TiledImage* in = coordinates(6, 6);
    TiledImage* out = transform(in, Transform{.m = {0.5f, 0, 0, 0.5f}}, 6, 6, 5, FormatSelector8);
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_EQ(jobs()[0].opcode, 0xF02u);
    EXPECT_EQ(jobs()[0].matrix[0], 0.5f);
    // The centre stays fixed: 0.5 * (x - 32) + 32 = 0.5x + 16. Pixel centre x + 0.5 then lands at
    // x / 2 + 16.25, which is pixel (x + 32) / 2 in integer division.
    EXPECT_EQ(jobs()[0].matrix[3], 16.0f);
    expectMapped(out, in, [](uint32_t x, uint32_t y) { return std::pair{(x + 32) / 2, (y + 32) / 2}; });
}

TEST_F(TransformTest, NarrowSourcesAreReducedByResampledLevels) {
    TiledImage* in = image(4, 10, PixelFormatL32F);
    fill<float>(in, [](uint32_t x, uint32_t y, uint32_t) { return static_cast<float>(x + 16 * y); });
    transform(in, Transform{.m = {4, 0, 0, 4}}, 4, 10, 4, FormatSelectorFloat);
    ASSERT_EQ(jobs().size(), 3u);
    // A scale of 4 needs two halvings. Here each one is a filtered resample that keeps the full 16
    // by 1024 size, unlike the reduction to a smaller image used for the 1024 square source. The
    // zero translation anchors the reduced content at the origin.
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(jobs()[i].opcode, 0xF01u);
        EXPECT_EQ(jobs()[i].outW, 4);
        EXPECT_EQ(jobs()[i].outH, 10);
        EXPECT_EQ(jobs()[i].edgeFlags, 4u);
        EXPECT_EQ(jobs()[i].matrix[0], 2.0f);
        EXPECT_EQ(jobs()[i].matrix[5], 2.0f);
        EXPECT_EQ(jobs()[i].matrix[3], 0.0f);
    }
    // Compensation 1/4 per axis: the final matrix samples the reduced content.
    const QueuedJob& last = jobs()[2];
    EXPECT_EQ(last.opcode, 0xF01u);
    EXPECT_EQ(last.edgeFlags, 0u);
    EXPECT_EQ(last.matrix[0], 1.0f);
    EXPECT_EQ(last.matrix[5], 1.0f);
    // The full mapping is 4 * (x - 8) + 8 = 4x - 24, and a quarter of it is x - 6. For y, 4 * (y -
    // 512) + 512 = 4y - 1536 becomes y - 384. The translation must be scaled along with the
    // matrix, or the content would shift.
    EXPECT_EQ(last.matrix[3], -6.0f);
    EXPECT_EQ(last.matrix[7], -384.0f);
}

TEST_F(TransformTest, FilteredUnitAxisTransformsWithASizeChangeAreResizes) {
    TiledImage* in = image(8, 8, PixelFormatRgba8);
    fill<uint8_t>(in, [](uint32_t x, uint32_t y, uint32_t c) { return static_cast<uint8_t>((x >> 1) + c * 16 + (y >> 1)); });
    // Going from 256 to 128 pixels with filtering and no rotation is a plain resize, so its single
    // job writes straight into the result.
    TiledImage* out = transform(in, Transform{.bilinear = 1}, 7, 7, 5, FormatSelector8);
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_EQ(jobs()[0].opcode, 0xF12u);
    EXPECT_EQ(jobs()[0].output, out);
    EXPECT_EQ(jobs()[0].param0, 4u);

    jobs().clear();
    // A flip cannot be folded into the resize, so the resize runs first and a second job mirrors
    // its result. The expected param0 of 6 is the 4 seen above plus 2 for the y axis that no
    // longer tiles.
    TiledImage* flipped = transform(in, Transform{.m = {-1, 0, 0, 1}, .tiling = 1, .bilinear = 1}, 7, 7, 5,
                                    FormatSelector8);
    ASSERT_EQ(jobs().size(), 2u);
    EXPECT_EQ(jobs()[0].opcode, 0xF12u);
    EXPECT_EQ(jobs()[0].param0, 6u) << "y does not tile";
    EXPECT_EQ(jobs()[1].opcode, 0xF02u);
    EXPECT_EQ(jobs()[1].edgeFlags, 2u) << "integer mapping: no filtering";
    for (uint32_t y = 0; y < 128; ++y)
        for (uint32_t x = 0; x < 128; ++x) ASSERT_EQ(word(flipped, x, y), word(out, 127 - x, y)) << x << "," << y;
}

TEST_F(TransformTest, UnitAxisMappingsMovePixelsExactly) {
    struct Case {
        const char* name;
        float m[4];
        uint32_t inW, inH, outW, outH;
        std::function<std::pair<uint32_t, uint32_t>(uint32_t, uint32_t)> sourceOf;
    };
    // Non-square sizes expose swapped axes, and the quarter turn pins down the matrix layout: {0,
    // 1, -1, 0} must read source (63 - y, x), where the transposed reading would give (y, 63 - x).
    // The constants are side minus one, since a flip about the centre sends pixel centre x + 0.5
    // to 63.5 - x.
    const std::vector<Case> cases = {
        {"transpose", {0, 1, 1, 0}, 6, 5, 5, 6, [](uint32_t x, uint32_t y) { return std::pair{y, x}; }},
        {"flip x", {-1, 0, 0, 1}, 6, 5, 6, 5, [](uint32_t x, uint32_t y) { return std::pair{63 - x, y}; }},
        {"flip y", {1, 0, 0, -1}, 6, 5, 6, 5, [](uint32_t x, uint32_t y) { return std::pair{x, 31 - y}; }},
        {"quarter turn", {0, 1, -1, 0}, 6, 6, 6, 6, [](uint32_t x, uint32_t y) { return std::pair{63 - y, x}; }},
        {"half turn", {-1, 0, 0, -1}, 5, 6, 5, 6, [](uint32_t x, uint32_t y) { return std::pair{31 - x, 63 - y}; }},
    };
    for (const Case& c : cases) {
        // Pixel centres land exactly on pixel centres in these mappings, so filtering must give
        // the same bits as nearest sampling.
        for (uint8_t bilinear : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << c.name << " bilinear " << int{bilinear});
            TiledImage* in = coordinates(c.inW, c.inH);
            Transform t;
            std::memcpy(t.m, c.m, sizeof t.m);
            t.bilinear = bilinear;
            t.hasMipLevel = 1;
            expectMapped(transform(in, t, c.outW, c.outH, 5, FormatSelector8), in, c.sourceOf);
            // Twice gives the input back (a quarter turn four times).
            if (std::string(c.name) != "quarter turn") {
                TiledImage* once = transform(in, t, c.outW, c.outH, 5, FormatSelector8);
                // The second pass asks for the input's size, which matters for the transpose:
                // 64x32 becomes 32x64 and then 64x32 again.
                expectMapped(transform(once, t, c.inW, c.inH, 5, FormatSelector8), in,
                             [](uint32_t x, uint32_t y) { return std::pair{x, y}; });
            }
        }
    }
}

TEST_F(TransformTest, BorderOutsideAnAxisThatDoesNotTile) {
    TiledImage* in = coordinates(6, 6);
    // Tiling 2 leaves x without wrapping. The offset is 32 pixels, so output columns 0 to 31 read
    // source columns 32 to 63, and the rest fall outside and take the border colour.
    Transform t{.offset = {0.5f, 0}, .tiling = 2, .border = {0.25f, 0.5f, 0.75f, 1.0f}};
    TiledImage* out = transform(in, t, 6, 6, 5, FormatSelector8);
    ASSERT_EQ(jobs().size(), 1u);
    EXPECT_EQ(jobs()[0].opcode, 0xF02u);
    EXPECT_EQ(jobs()[0].edgeFlags, 1u);
    // Border channels are scaled by 255 and truncated: 0.25 gives 63.75, stored as 63, and 0.5
    // gives 127.5, stored as 127.
    const uint32_t border = 63u | 127u << 8 | 191u << 16 | 255u << 24;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) ASSERT_EQ(word(out, x, y), x < 32 ? word(in, x + 32, y) : border) << x;

    jobs().clear();
    // With both axes tiling no border is needed, so the same offset becomes a tile copy that
    // wraps.
    t.tiling = 3;
    TiledImage* wrapped = transform(in, t, 6, 6, 5, FormatSelector8);
    EXPECT_EQ(jobs()[0].opcode, 0xF26u);
    expectMapped(wrapped, in, [](uint32_t x, uint32_t y) { return std::pair{(x + 32) & 63, y}; });
}

TEST_F(TransformTest, AbsentInputGivesNoResult) {
    NodeInstance instance = makeInstance(5, 6, 6, FormatSelector8);
    // Sets the matrix diagonal to an identity, so that the absent input is the reason for the null
    // result rather than a degenerate matrix.
    instance.paramStorage.matrix[0] = instance.paramStorage.matrix[3] = 1.0f;
    EXPECT_EQ(executeAffineTransformNode(context, handle, &instance), nullptr);
}

TEST(TransformMipLevel, NearestLog2OfTheLongerGradient) {
    struct Case {
        float m[4];
        uint32_t sw, sh, dw, dh;
        int32_t level;
    };
    // The level is the rounded log2 of source pixels stepped per output pixel, taken from the
    // longer axis. A factor of 1.4 gives 0.49 and level 0, while 1.5 gives 0.58 and level 1. Size
    // ratios count too: 1024 to 256 is level 2, and the last case steps 1024 source rows per
    // output row, hence 10. Magnification goes negative, and zero or NaN matrices give 0.
    const Case cases[] = {
        {{2, 0, 0, 2}, 10, 10, 10, 10, 1},     {{0.5f, 0, 0, 0.5f}, 10, 10, 10, 10, -1},
        {{4, 0, 0, 4}, 4, 10, 4, 10, 2},        {{1, 0, 0, 1}, 8, 8, 8, 8, 0},
        {{1, 0, 0, 1}, 10, 10, 8, 8, 2},        {{3, 0, 0, 3}, 8, 8, 8, 8, 2},
        {{1.4f, 0, 0, 1}, 8, 8, 8, 8, 0},       {{1.5f, 0, 0, 1}, 8, 8, 8, 8, 1},
        {{0, 8, 1, 0}, 6, 6, 6, 6, 3},          {{0, 0, 0, 0}, 8, 8, 8, 8, 0},
        {{kNaN, 0, 0, kNaN}, 8, 8, 8, 8, 0},    {{1, 0, 0, 1}, 4, 14, 14, 4, 10},
    };
    for (const Case& c : cases)
        EXPECT_EQ(computeTransformMipLevel(c.m, c.sw, c.sh, c.dw, c.dh), c.level)
            << c.m[0] << " " << c.m[1] << " " << c.m[2] << " " << c.m[3];
}

TEST(TransformUnitAxis, OnlyExactUnitAxesWithoutOffset) {
    struct Case {
        float m[4];
        float offset[2];
        bool unit;
    };
    // The comparison is exact, with no tolerance: the nearest float above 1 and an offset of 1e-7
    // are both refused. Negative zero passes because it compares equal to zero. Each source axis
    // must follow exactly one output axis, so a third nonzero entry fails.
    const Case cases[] = {
        {{1, 0, 0, 1}, {0, 0}, true},          {{-1, 0, 0, -1}, {0, 0}, true},     {{0, 1, 1, 0}, {0, 0}, true},
        {{0, -1, 1, 0}, {-0.0f, 0}, true},     {{1, 0, 0, 1}, {0.5f, 0}, false},   {{1, 0, 0, 1}, {0, 1e-7f}, false},
        {{1.0000001f, 0, 0, 1}, {0, 0}, false}, {{1, 1, 0, 1}, {0, 0}, false},      {{0, 1, 1, 1}, {0, 0}, false},
        {{2, 0, 0, 2}, {0, 0}, false},         {{kNaN, 0, 0, 1}, {0, 0}, false},
    };
    for (const Case& c : cases) {
        NodeParams p{};
        std::memcpy(p.matrix, c.m, sizeof c.m);
        std::memcpy(p.offset, c.offset, sizeof c.offset);
        EXPECT_EQ(isUnitAxisTransform(&p), c.unit) << c.m[0] << " " << c.m[1] << " " << c.m[2] << " " << c.m[3];
    }
}

TEST(TransformBackground, ChannelsSaturateInTheirOwnBytes) {
    struct Case {
        uint8_t format;
        float colour[4];
        std::vector<uint32_t> words;
    };
    // Integer formats clamp and then truncate, with NaN becoming 0 and infinities going to the
    // nearer limit. L16 writes its value into both halves of the word: 0.5 * 32767 = 16383.5 is
    // stored as 16383 twice. Float formats keep values outside 0 to 1 unchanged.
    const std::vector<Case> cases = {
        {PixelFormatRgba8, {1.0f, 0.5f, 0.25f, 0.0f}, {255u | 127u << 8 | 63u << 16}},
        {PixelFormatRgba8, {1.5f, -0.2f, 0.5f, 1.0f}, {255u | 0u << 8 | 127u << 16 | 255u << 24}},
        {PixelFormatRgba8, {kNaN, kInf, -kInf, 2.0f}, {0u | 255u << 8 | 0u << 16 | 255u << 24}},
        {PixelFormatL16, {0.5f, 9, 9, 9}, {16383u | 16383u << 16}},
        {PixelFormatL16, {-0.5f, 0, 0, 0}, {0}},
        {PixelFormatL16, {2.0f, 0, 0, 0}, {32767u | 32767u << 16}},
        {PixelFormatL16, {kNaN, 0, 0, 0}, {0}},
        {PixelFormatL32F, {-3.5f, 1, 1, 1}, {floatBits(-3.5f), 0}},
        {PixelFormatRgba32F, {2.0f, -1.0f, 0.5f, 7.0f}, {floatBits(2.0f), floatBits(-1.0f), floatBits(0.5f), floatBits(7.0f)}},
    };
    for (const Case& c : cases) {
        NodeParams p{};
        std::memcpy(p.borderColor, c.colour, sizeof c.colour);
        KernelJob job;
        // Clearing the job first gives each case a known starting state, so stale stack bytes
        // cannot affect the words compared below.
        std::memset(static_cast<void*>(&job), 0, sizeof job);
        setJobBackground(c.format, &p, &job);
        for (size_t i = 0; i < c.words.size(); ++i) {
            uint32_t w;
            std::memcpy(&w, job.params + 4 * i, 4);
            EXPECT_EQ(w, c.words[i]) << "format " << int{c.format} << " word " << i;
        }
    }
}

TEST_F(TransformTest, FlatColourFillsEveryPixelInTheOutputFormat) {
    struct Case {
        uint8_t type, selector;
        float colour[4];
        std::vector<uint8_t> pixel;
    };
    // Lists each float's bytes from lowest to highest, matching pixel memory on a little-endian
    // machine.
    auto floats = [](std::initializer_list<float> v) {
        std::vector<uint8_t> b;
        for (float f : v) {
            const uint32_t bits = floatBits(f);
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        }
        return b;
    };
    // Integer outputs round to nearest here, unlike the truncated background colour: 0.5 becomes
    // 128 in eight bits and 0x4000 in L16. Type 12 yields one channel and type 13 four. For type
    // 13, FormatSelector16 stores floats but still clamps them to 0 to 1 and turns NaN into 0,
    // while FormatSelectorFloat keeps the full range.
    const std::vector<Case> cases = {
        {13, FormatSelector8, {1.5f, -0.2f, 0.5f, 1.0f}, {255, 0, 128, 255}},
        {13, FormatSelector8, {kNaN, 0.2f, 0.999f, 0.001f}, {0, 51, 255, 0}},
        {12, FormatSelector8, {0.5f, 9, 9, 9}, {0x00, 0x40}},
        {12, FormatSelector16, {1.5f, 0, 0, 0}, {0xff, 0x7f}},
        {12, FormatSelector16, {-1.0f, 0, 0, 0}, {0, 0}},
        {12, FormatSelectorFloat, {2.5f, 0, 0, 0}, floats({2.5f})},
        {12, FormatSelectorHalf, {-1.0f, 0, 0, 0}, floats({-1.0f})},
        {13, FormatSelector16, {1.5f, -0.25f, 0.5f, kNaN}, floats({1.0f, 0.0f, 0.5f, 0.0f})},
        {13, FormatSelectorFloat, {1.5f, -0.25f, 0.5f, 3.0f}, floats({1.5f, -0.25f, 0.5f, 3.0f})},
    };
    for (const Case& c : cases) {
        NodeInstance instance = makeInstance(c.type, 5, 4, c.selector);
        std::memcpy(instance.paramStorage.color, c.colour, sizeof c.colour);
        TiledImage* out = keep(executeFlatColorNode(context, handle, &instance));
        ASSERT_NE(out, nullptr);
        // The pixels must already be filled when the executor returns, as nothing is queued and
        // this test never calls finish().
        EXPECT_TRUE(jobs().empty()) << "no job";
        const uint32_t size = bytesPerPixel(out->format);
        ASSERT_EQ(size, c.pixel.size());
        const auto* bytes = static_cast<const uint8_t*>(out->pixels);
        // Walks pixels in storage order. Since they must all be equal, their placement in tiles
        // does not matter.
        for (uint64_t i = 0; i < imagePixelCount(out); ++i)
            ASSERT_EQ(std::vector<uint8_t>(bytes + i * size, bytes + (i + 1) * size), c.pixel)
                << "type " << int{c.type} << " selector " << int{c.selector} << " pixel " << i;
    }
}

}  // namespace
}  // namespace quorvelin::graphtest
