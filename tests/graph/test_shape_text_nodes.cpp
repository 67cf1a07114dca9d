// Vector shape (and text) node executors called directly: the background each
// prepares, the jobs it queues, and what they draw.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "graph/node_executors.h"
#include "graph/test_executor_fixture.h"
#include "graph/test_image_ops_fixture.h"
#include "kernels/pattern/mask_color.h"
#include "kernels/pattern/text_mask.h"
#include "kernels/pattern/vector_shape.h"
#include "text/text_test_support.h"

namespace quorvelin::graphtest {
namespace {

// Node types for makeInstance. In these tests the grey type yields one channel per pixel and the
// colour type four.
constexpr uint8_t kVectorShapeGrey = 10, kVectorShapeColour = 11;

class ShapeNodeTest : public ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        // A family is the high byte of an opcode: 0x608 belongs to 6, 0xF20 and 0xF04 to 15,
        // 0x1800 to 24 and 0x1D00 to 29. The tests compare whole lists of recorded jobs, so adding
        // a family here can change what they expect.
        watchFamilies({6, 15, 24, 29});
    }
    std::vector<uint32_t> opcodes() const {
        // The list keeps the order of recording, so comparing it with an expected vector checks
        // the number of jobs and their sequence at once.
        std::vector<uint32_t> list;
        for (const RecordedJob& j : recordedJobs()) list.push_back(j.opcode);
        return list;
    }
};

// A white strip over the left half of the image.
std::vector<uint8_t> leftHalfList() {
    // The colour command takes 4 bytes. The strip command is padded with three zero bytes so that
    // its 32-bit point count, 4 in little-endian order, starts at byte 8 and the points at byte
    // 12.
    const uint8_t head[12] = {ShapeOpcodeSetColor, 255, 255, 255, ShapeOpcodeTriangleStrip, 0, 0, 0, 4, 0, 0, 0};
    // Points are x, y pairs in zigzag order, (0, 0), (0, 1), (0.5, 0), (0.5, 1), so that the two
    // triangles of the strip fill the rectangle.
    const float points[8] = {0.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0.0f, 0.5f, 1.0f};
    // Filling the whole list with the end opcode first leaves it in the one byte that the two
    // copies do not reach: 12 + 32 + 1 = 45 bytes.
    std::vector<uint8_t> list(sizeof head + sizeof points + 1, ShapeOpcodeEnd);
    std::memcpy(list.data(), head, sizeof head);
    std::memcpy(list.data() + sizeof head, points, sizeof points);
    return list;
}

TEST_F(ShapeNodeTest, FlatBackgroundThenTheShape) {
    const std::vector<uint8_t> list = leftHalfList();
    for (uint8_t selector : {FormatSelector8, FormatSelectorFloat}) {
        recordedJobs().clear();
        // The image is 64 x 32, so the shape ends at column 32: x = 10 lies inside it and x = 40
        // shows the background.
        NodeInstance instance = makeInstance(kVectorShapeGrey, 6, 5, selector);
        NodeParams& p = instance.paramStorage;
        const float background[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        std::memcpy(p.background, background, sizeof background);
        p.shapeCommands = list.data();
        TiledImage* out = run(executeVectorShapeNode, &instance);
        ASSERT_NE(out, nullptr);
        const uint8_t f = out->format;
        // One job in all: preparing a flat background queues nothing in the watched families. The
        // low part of the opcode follows the output format.
        EXPECT_EQ(opcodes(), std::vector<uint32_t>{0x1800 + KernelVariantIndex(f)});
        if (f == PixelFormatL32F) {
            EXPECT_EQ(channelAt<float>(out, 40, 10), 0.25f);
            EXPECT_NE(channelAt<float>(out, 10, 10), 0.25f);
        } else {
            EXPECT_EQ(channelAt<uint16_t>(out, 40, 10), 8192);  // trunc(0.25 * 32767 + 0.5)
            EXPECT_NE(channelAt<uint16_t>(out, 10, 10), 8192);
        }
    }
}

TEST_F(ShapeNodeTest, ColourBackgroundIsPackedAndFloatsAreNotClamped) {
    const std::vector<uint8_t> end{ShapeOpcodeEnd};
    const float background[4] = {0.25f, 1.5f, -0.5f, 1.0f};
    // For a colour node the 16-bit selector gives a float image, which the second branch below
    // reads as four floats.
    for (uint8_t selector : {FormatSelector8, FormatSelector16}) {
        NodeInstance instance = makeInstance(kVectorShapeColour, 4, 4, selector);
        std::memcpy(instance.paramStorage.background, background, sizeof background);
        instance.paramStorage.shapeCommands = end.data();
        TiledImage* out = run(executeVectorShapeNode, &instance);
        ASSERT_NE(out, nullptr);
        if (out->format == PixelFormatRgba8) {
            // Red is the lowest byte: 0.25 * 255 + 0.5 truncates to 64 = 0x40, 1.5 is limited to
            // 0xFF, -0.5 to 0x00, and alpha 1 gives 0xFF. The float format keeps 1.5 and -0.5 as
            // they are.
            EXPECT_EQ(channelAt<uint32_t>(out, 3, 3), 0xFF00FF40u);
        } else {
            for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(channelAt<float>(out, 3, 3, c), background[c]);
        }
    }
}

TEST_F(ShapeNodeTest, InputBackgroundIsFinishedBeforeTheShape) {
    const std::vector<uint8_t> list = leftHalfList();
    struct Case {
        const char* name;
        uint32_t w, h;
        uint8_t format;
        uint32_t firstOpcode;
    };
    // The node is 32 x 32 in L16 throughout. The input differs from it in nothing, in size or in
    // format, and that difference alone decides which job prepares the background.
    const Case cases[] = {
        {"same format and size: copied", 5, 5, PixelFormatL16, 0xF20},
        {"same format, smaller: enlarged", 4, 4, PixelFormatL16, 0xF04},
        {"other format: converted", 5, 5, PixelFormatL32F, 0x608},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recordedJobs().clear();
        TiledImage* in = image(c.w, c.h, c.format);
        // A black input makes the halves easy to tell apart: what the white strip does not cover
        // must stay 0.
        std::memset(in->pixels, 0, imageByteSize(in));
        NodeInstance instance = makeInstance(kVectorShapeGrey, 5, 5, FormatSelector8);
        setImageInput(&instance, 0, in);
        instance.paramStorage.backgroundFromInput = 1;
        instance.paramStorage.shapeCommands = list.data();
        TiledImage* out = run(executeVectorShapeNode, &instance);
        ASSERT_NE(out, nullptr);
        const std::vector<uint32_t> ops = opcodes();
        // Exactly two jobs, with the background first. In the other order the copied input would
        // cover the shape.
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[0], c.firstOpcode);
        EXPECT_EQ(ops[1], 0x1800u);
        // The strip ends at column 16 of 32, so x = 28 still shows the input and x = 3 shows the
        // shape.
        EXPECT_EQ(channelAt<uint16_t>(out, 28, 7), 0);
        EXPECT_NE(channelAt<uint16_t>(out, 3, 7), 0);
    }
    // The input is required when the background comes from it.
    NodeInstance instance = makeInstance(kVectorShapeGrey, 5, 5, FormatSelector8);
    // No image input is set on this instance. The executor must refuse instead of falling back to
    // the flat background.
    instance.paramStorage.backgroundFromInput = 1;
    instance.paramStorage.shapeCommands = list.data();
    EXPECT_EQ(run(executeVectorShapeNode, &instance), nullptr);
}

TEST_F(ShapeNodeTest, NoListDrawsTheBackgroundAlone) {
    recordedJobs().clear();
    // The shape list is left unset here, unlike a list that holds just the end opcode. The flat
    // background then comes out without a job.
    NodeInstance instance = makeInstance(kVectorShapeGrey, 4, 4, FormatSelectorFloat);
    instance.paramStorage.background[0] = 0.5f;
    TiledImage* out = run(executeVectorShapeNode, &instance);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(recordedJobs().empty());
    EXPECT_EQ(channelAt<float>(out, 5, 5), 0.5f);
}

// ---- Text

constexpr uint8_t kTextGrey = 34, kTextColour = 35;

class TextNodeTest : public ShapeNodeTest {
protected:
    // The assertion in here is fatal on purpose: gtest skips the test body when SetUp fails that
    // way, so no test runs without the font.
    void SetUp() override {
        ShapeNodeTest::SetUp();
        font = testing::readFile(testing::kTestFontPath);
        // The bytes lie outside the handle's blob, so the executor could not
        // bound them: the font is loaded under its key beforehand, as an
        // embedded font's first use would load it.
        ASSERT_NE(findOrLoadFont(&handle->fontCache, context, font.data(), uint32_t(font.size()), 0, 7, 0), nullptr);
    }
    // "Hi" in the middle of a 256 x 64 node, the font given by its bytes.
    NodeInstance textNode(uint8_t type, uint8_t selector, bool overInput) {
        // A later test may change any field of the returned instance, but the code points and the
        // font bytes are pointers into this fixture, so the instance must not outlive it.
        NodeInstance instance = makeInstance(type, 8, 6, selector);
        TextParams& t = instance.paramStorage.text;
        t.codePoints = codePoints;
        t.codePointCount = 2;
        // The same key under which SetUp loaded the font. With another key the executor would have
        // to load it from the bytes.
        t.fontKey = 7;
        t.fontBytes = font.data();
        t.size = 0.5f;
        t.matrix[0] = t.matrix[3] = 1.0f;
        const float background[4] = {0.25f, 0.25f, 0.25f, 1.0f}, text[4] = {1.0f, 0.5f, 0.0f, 1.0f};
        std::memcpy(t.background, background, sizeof background);
        std::memcpy(t.textColor, text, sizeof text);
        t.textFlags = overInput ? kTextFlagBackgroundFromInput : 0;
        return instance;
    }
    std::vector<uint8_t> font;
    const uint32_t codePoints[2] = {'H', 'i'};
};

TEST_F(TextNodeTest, MaskColouredOverABackgroundPerFormat) {
    struct Case {
        uint8_t type, selector;
        uint32_t opcode;
        int tableFormat;  // -1: no table
    };
    // The variants differ in the colour table the job is given: grey L16 has none, grey floats and
    // Rgba8 use a table of bytes, and Rgba32F uses one of floats.
    const Case cases[] = {
        {kTextGrey, FormatSelector8, 0x1D00, -1},
        {kTextGrey, FormatSelectorFloat, 0x1D01, PixelFormatRgba8},
        {kTextColour, FormatSelector8, 0x1D02, PixelFormatRgba8},
        {kTextColour, FormatSelectorFloat, 0x1D03, PixelFormatRgba32F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opcode);
        recordedJobs().clear();
        NodeInstance instance = textNode(c.type, c.selector, false);
        TiledImage* out = run(executeTextNode, &instance);
        ASSERT_NE(out, nullptr);
        const RecordedJob& job = onlyJob();
        EXPECT_EQ(job.opcode, c.opcode);
        EXPECT_EQ(job.output, out);
        // A flat background travels in the job's parameters, so the first input stays empty; it is
        // the mask that comes second.
        EXPECT_TRUE(isNullImage(job.input1));
        ASSERT_FALSE(isNullImage(job.input2));
        EXPECT_EQ(job.input2->format, TextMaskFormat);
        if (c.tableFormat < 0) {
            EXPECT_TRUE(isNullImage(job.input3));
        } else {
            ASSERT_FALSE(isNullImage(job.input3));
            EXPECT_EQ(job.input3->format, c.tableFormat);
            // The table is 2^4 = 16 entries wide.
            EXPECT_EQ(job.input3->log2Width, 4);
        }
        const auto mp = paramsAs<MaskColorParams>(job);
        // Left-aligned text starts at the centre, inside the image, in whole tiles.
        EXPECT_EQ(mp.maskTileX0, 8u);
        // Tiles are 16 pixels wide: the centre, x = 128, is tile 8, and the right and lower ends
        // are exclusive, at most 256 / 16 = 16 and 64 / 16 = 4.
        EXPECT_GT(mp.maskTileX1, 8u);
        EXPECT_LE(mp.maskTileX1, 16u);
        EXPECT_LE(mp.maskTileY1, 4u);
        EXPECT_LT(mp.maskTileY0, mp.maskTileY1);
        if (isColorFormat(out->format)) {
            // Text colour 1, 0.5, 0, 1 packs to bytes FF, 80, 00, FF from the lowest up, and the
            // background's 0.25 to 0x40. The float copy of the colour is passed unrounded beside
            // them.
            EXPECT_EQ(mp.textPacked, 0xFF0080FFu);
            EXPECT_EQ(mp.backgroundPacked, 0xFF404040u);
            EXPECT_EQ(mp.textColor[1], 0.5f);
        } else {
            // A grey node packs the first channel alone, in L16 scale: 1.0 is 32767, and 0.25 *
            // 32767 + 0.5 truncates to 8192. Float outputs get the same packed values.
            EXPECT_EQ(mp.textPacked, 32767u);
            EXPECT_EQ(mp.backgroundPacked, 8192u);
            EXPECT_EQ(mp.textColor[3], 1.0f);
        }
        // The corner keeps the background; some pixel of the text changed.
        uint32_t changed = 0;
        const uint32_t channels = isColorFormat(out->format) ? 4 : 1;
        const uint32_t bytes = (1u << formatBitsLog2(out->format)) / 8;
        // The corner lies left of the text and serves as the reference pixel. Its size comes from
        // the log2 of the bit count: 16 bits for L16 give 2 bytes, 128 bits for Rgba32F give 16.
        std::vector<uint8_t> corner(pixelAt(out, 0, 0), pixelAt(out, 0, 0) + bytes);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 256; ++x) changed += std::memcmp(pixelAt(out, x, y), corner.data(), bytes) != 0;
        EXPECT_GT(changed, 20u) << channels;
    }
}

TEST_F(TextNodeTest, OverTheInputOrWithoutText) {
    // Over the input: the input converted to the node, no table.
    recordedJobs().clear();
    TiledImage* in = image(8, 6, PixelFormatRgba8);
    std::memset(in->pixels, 0x20, imageByteSize(in));
    NodeInstance over = textNode(kTextColour, FormatSelector8, true);
    setImageInput(&over, 0, in);
    TiledImage* out = run(executeTextNode, &over);
    ASSERT_NE(out, nullptr);
    ASSERT_FALSE(recordedJobs().empty());
    // The colouring job is the last one recorded; jobs that prepare something may come before it.
    const RecordedJob& job = recordedJobs().back();
    EXPECT_EQ(job.opcode, 0x1D06u);
    // Input and node agree in size and format here, so the job reads the caller's image itself and
    // no copy of it.
    EXPECT_EQ(job.input1, in);
    EXPECT_TRUE(isNullImage(job.input3));
    EXPECT_EQ(channelAt<uint32_t>(out, 0, 0), 0x20202020u);

    // No font key or no code points: the background, or the input, alone.
    for (bool overInput : {false, true}) {
        recordedJobs().clear();
        // Both passes attach the black grey image, but it may show only where the node draws over
        // its input: 0 there, and 8192 from the 0.25 background otherwise.
        NodeInstance none = textNode(kTextGrey, FormatSelector8, overInput);
        none.paramStorage.text.fontKey = 0;
        TiledImage* grey = image(8, 6, PixelFormatL16);
        std::memset(grey->pixels, 0, imageByteSize(grey));
        setImageInput(&none, 0, grey);
        TiledImage* result = run(executeTextNode, &none);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(channelAt<uint16_t>(result, 100, 30), overInput ? 0 : 8192);
        // Other jobs are allowed, since the input may have to be copied into the output. Only the
        // colouring family 0x1D must be absent.
        for (const RecordedJob& j : recordedJobs()) EXPECT_NE(j.opcode >> 8, 0x1Du);
    }
    NodeInstance empty = textNode(kTextGrey, FormatSelector8, false);
    empty.paramStorage.text.codePointCount = 0;
    recordedJobs().clear();
    ASSERT_NE(run(executeTextNode, &empty), nullptr);
    EXPECT_TRUE(recordedJobs().empty());

    // Drawing over an input that is not there gives no result.
    NodeInstance missing = textNode(kTextGrey, FormatSelector8, true);
    EXPECT_EQ(run(executeTextNode, &missing), nullptr);
}

// A box that is empty off a 16-pixel boundary (a space, whose glyph has no
// outline, at x = 5) makes no mask: the background alone, no colouring job.
TEST_F(TextNodeTest, AnEmptyBoxGivesTheBackground) {
    const uint32_t space[1] = {' '};
    const struct {
        uint8_t type, selector;
    } cases[] = {{kTextGrey, FormatSelector8}, {kTextColour, FormatSelector8}, {kTextGrey, FormatSelectorFloat},
                 {kTextColour, FormatSelectorFloat}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.type) * 10 + c.selector);
        recordedJobs().clear();
        NodeInstance instance = textNode(c.type, c.selector, false);
        TextParams& t = instance.paramStorage.text;
        t.codePoints = space;
        t.codePointCount = 1;
        // Position 0 puts the origin at the centre, half the width. Subtracting 0.5 moves it to
        // the left edge, and 5 / 256 adds the five pixels.
        t.position[0] = 5.0f / 256.0f - 0.5f;  // origin at x = 5 of the 256-pixel node
        TiledImage* out = run(executeTextNode, &instance);
        ASSERT_NE(out, nullptr);
        for (const RecordedJob& j : recordedJobs()) EXPECT_NE(j.opcode >> 8, 0x1Du);
        const uint32_t bytes = (1u << formatBitsLog2(out->format)) / 8;
        // Large enough for the widest format, four floats. Each case fills as many bytes as its
        // pixel has and compares just those.
        uint8_t background[16];
        const float grey = 0.25f, colour[4] = {0.25f, 0.25f, 0.25f, 1.0f};
        const uint16_t q15 = 8192;
        const uint32_t packed = 0xFF404040u;
        switch (pixelFormatCode(out->format)) {
            case PixelFormatL16: std::memcpy(background, &q15, 2); break;
            case PixelFormatRgba8: std::memcpy(background, &packed, 4); break;
            case PixelFormatL32F: std::memcpy(background, &grey, 4); break;
            default: std::memcpy(background, colour, 16); break;
        }
        uint32_t changed = 0;
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 256; ++x) changed += std::memcmp(pixelAt(out, x, y), background, bytes) != 0;
        EXPECT_EQ(changed, 0u);
    }
    // Over the input: the input alone.
    recordedJobs().clear();
    TiledImage* in = image(8, 6, PixelFormatRgba8);
    // The pattern changes with x, y and channel, wrapping at 256, so an input shifted, resized or
    // mixed up on its way to the output would show.
    fill<uint8_t>(in, [](uint32_t x, uint32_t y, uint32_t c) { return uint8_t(x * 3 + y * 7 + c * 50); });
    NodeInstance over = textNode(kTextColour, FormatSelector8, true);
    over.paramStorage.text.codePoints = space;
    over.paramStorage.text.codePointCount = 1;
    over.paramStorage.text.position[0] = 5.0f / 256.0f - 0.5f;
    setImageInput(&over, 0, in);
    TiledImage* out = run(executeTextNode, &over);
    ASSERT_NE(out, nullptr);
    for (const RecordedJob& j : recordedJobs()) EXPECT_NE(j.opcode >> 8, 0x1Du);
    uint32_t changed = 0;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 256; ++x) changed += channelAt<uint32_t>(out, x, y) != channelAt<uint32_t>(in, x, y);
    EXPECT_EQ(changed, 0u);
}

// A font embedded in the blob is read only up to the blob's end: one whose
// tables run past it loads as no font (the background alone), and the
// sanitizers see no read beyond the buffer.
TEST_F(TextNodeTest, EmbeddedFontIsBoundedByTheBlobsEnd) {
    // The first two lengths cut the font short and must give no colouring job; the full length
    // proves that the same path does load a complete font.
    for (size_t kept : {size_t{64}, size_t{4096}, font.size()}) {
        SCOPED_TRACE(kept);
        const std::vector<uint8_t> blob(font.begin(), font.begin() + static_cast<std::ptrdiff_t>(kept));
        GraphLayout& layout = handle->evalA.layout;
        // The test borrows the handle's context, so the old layout is put back right after the run
        // and before any assertion can leave the loop.
        const GraphLayout saved = layout;
        layout.blobStart = blob.data();
        layout.blobEnd = blob.data() + blob.size();
        recordedJobs().clear();
        NodeInstance instance = textNode(kTextGrey, FormatSelector8, false);
        instance.paramStorage.text.fontBytes = blob.data();
        instance.paramStorage.text.fontKey = static_cast<uint32_t>(kept);  // a fresh cache entry each time
        TiledImage* out = run(executeTextNode, &instance);
        layout = saved;
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(recordedJobs().size(), kept == font.size() ? 1u : 0u);
    }
}

}  // namespace
}  // namespace quorvelin::graphtest
