// Vector shape (and text) node executors called directly: the background each
// prepares, the jobs it queues, and what they draw.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "graph/node_executors.h"
#include "graph/test_executor_fixture.h"
#include "graph/test_image_ops_fixture.h"
#include "kernels/pattern/vector_shape.h"

namespace quorvelin::graphtest {
namespace {

constexpr uint8_t kVectorShapeGrey = 10, kVectorShapeColour = 11;

class ShapeNodeTest : public ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        watchFamilies({6, 15, 24, 29});
    }
    std::vector<uint32_t> opcodes() const {
        std::vector<uint32_t> list;
        for (const RecordedJob& j : recordedJobs()) list.push_back(j.opcode);
        return list;
    }
};

// A white strip over the left half of the image.
std::vector<uint8_t> leftHalfList() {
    const uint8_t head[12] = {ShapeOpcodeSetColor, 255, 255, 255, ShapeOpcodeTriangleStrip, 0, 0, 0, 4, 0, 0, 0};
    const float points[8] = {0.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0.0f, 0.5f, 1.0f};
    std::vector<uint8_t> list(sizeof head + sizeof points + 1, ShapeOpcodeEnd);
    std::memcpy(list.data(), head, sizeof head);
    std::memcpy(list.data() + sizeof head, points, sizeof points);
    return list;
}

TEST_F(ShapeNodeTest, FlatBackgroundThenTheShape) {
    const std::vector<uint8_t> list = leftHalfList();
    for (uint8_t selector : {FormatSelector8, FormatSelectorFloat}) {
        recordedJobs().clear();
        NodeInstance instance = makeInstance(kVectorShapeGrey, 6, 5, selector);
        NodeParams& p = instance.paramStorage;
        const float background[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        std::memcpy(p.background, background, sizeof background);
        p.shapeCommands = list.data();
        TiledImage* out = run(executeVectorShapeNode, &instance);
        ASSERT_NE(out, nullptr);
        const uint8_t f = out->format;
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
    for (uint8_t selector : {FormatSelector8, FormatSelector16}) {
        NodeInstance instance = makeInstance(kVectorShapeColour, 4, 4, selector);
        std::memcpy(instance.paramStorage.background, background, sizeof background);
        instance.paramStorage.shapeCommands = end.data();
        TiledImage* out = run(executeVectorShapeNode, &instance);
        ASSERT_NE(out, nullptr);
        if (out->format == PixelFormatRgba8) {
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
    const Case cases[] = {
        {"same format and size: copied", 5, 5, PixelFormatL16, 0xF20},
        {"same format, smaller: enlarged", 4, 4, PixelFormatL16, 0xF04},
        {"other format: converted", 5, 5, PixelFormatL32F, 0x608},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recordedJobs().clear();
        TiledImage* in = image(c.w, c.h, c.format);
        std::memset(in->pixels, 0, imageByteSize(in));
        NodeInstance instance = makeInstance(kVectorShapeGrey, 5, 5, FormatSelector8);
        setImageInput(&instance, 0, in);
        instance.paramStorage.backgroundFromInput = 1;
        instance.paramStorage.shapeCommands = list.data();
        TiledImage* out = run(executeVectorShapeNode, &instance);
        ASSERT_NE(out, nullptr);
        const std::vector<uint32_t> ops = opcodes();
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[0], c.firstOpcode);
        EXPECT_EQ(ops[1], 0x1800u);
        EXPECT_EQ(channelAt<uint16_t>(out, 28, 7), 0);
        EXPECT_NE(channelAt<uint16_t>(out, 3, 7), 0);
    }
    // The input is required when the background comes from it.
    NodeInstance instance = makeInstance(kVectorShapeGrey, 5, 5, FormatSelector8);
    instance.paramStorage.backgroundFromInput = 1;
    instance.paramStorage.shapeCommands = list.data();
    EXPECT_EQ(run(executeVectorShapeNode, &instance), nullptr);
}

TEST_F(ShapeNodeTest, NoListDrawsTheBackgroundAlone) {
    recordedJobs().clear();
    NodeInstance instance = makeInstance(kVectorShapeGrey, 4, 4, FormatSelectorFloat);
    instance.paramStorage.background[0] = 0.5f;
    TiledImage* out = run(executeVectorShapeNode, &instance);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(recordedJobs().empty());
    EXPECT_EQ(channelAt<float>(out, 5, 5), 0.5f);
}

}  // namespace
}  // namespace quorvelin::graphtest
