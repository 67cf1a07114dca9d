/*
 * Checks the exact bytes that the node builders and the data helpers write, without loading a
 * blob. The first test fills node structs, runs buildNode and compares the record with bytes laid
 * out by hand, and also the list of input nodes gathered from it. The second does the same for the
 * small data blocks that offsets point at. Expected words are split by shifts, low byte first, so
 * the result does not depend on the host's byte order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "node_builders.h"

namespace quorvelin::blobwriter {
namespace {

std::vector<uint8_t> le(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return out;
}

// Two records laid out by hand: flag bits, fixed words, header block, then the
// parameter words in their order.
TEST(NodeBuilders, BlendAndTextRecordsHaveTheFormatsByteLayout) {
    BlendNode blend;
    blend.color = true;
    blend.log2Width = 9;
    blend.log2Height = 7;
    blend.format = 3;
    blend.inlineNode = true;
    blend.sizeFunction = 0x40;
    blend.fourValues = std::array<uint16_t, 4>{1, 2, 3, 4};
    blend.background = 5;
    blend.foreground = 6;
    blend.mask = 7;
    blend.mode = 11;
    blend.keepForegroundAlpha = true;
    blend.alphaMode = 2;
    blend.opacity = Param::fromFunction(0x80);
    blend.clipKind = 1;
    blend.clipRect = {10, 20, 30, 40};
    const NodeSpec s = buildNode(blend);
    std::vector<uint8_t> expected{3, 0x97, 0x40 | 0x0C | 0x10 | 0x01, 0x80 | 0x20 | 0x10 | 0x08 | 0x01, 0xB0, 0, 0, 0};
    // The size function 0x40 and the four 16-bit values, two to a word with the first in the low
    // half, sit between the first two inputs and the mask.
    const auto words = le({5, 6, 0x40, 1 | 2 << 16, 3 | 4 << 16, 7, 0x80, 10 | 20 << 16, 30 | 40 << 16});
    expected.insert(expected.end(), words.begin(), words.end());
    EXPECT_EQ(s.record, expected);
    EXPECT_EQ(s.inputs, (std::vector<uint32_t>{5, 6, 7}));

    TextNode text;
    text.alignment = 3;
    text.alignFunction = 0x20;
    text.stringFromSlot = true;
    text.string = 16;
    text.font = 0x100;
    text.fontFace = 0xABCD;
    text.backgroundInput = 2;
    text.size = Param::constant({0.5f});
    text.position = Param::constant({1.0f, 2.0f});
    const NodeSpec t = buildNode(text);
    std::vector<uint8_t> expectedText{34, 0x88, 0, 0xC1, 0x08 | 0x30 | 0x40, 0, 0xCD, 0xAB};
    // Position (1.0, 2.0) comes before size (0.5) although the fields are set the other way round,
    // and the alignment function comes last.
    const auto textWords = le({16, 0x100, 2, 0x3F800000, 0x40000000, 0x3F000000, 0x20});
    expectedText.insert(expectedText.end(), textWords.begin(), textWords.end());
    EXPECT_EQ(t.record, expectedText);
    EXPECT_EQ(t.inputs, (std::vector<uint32_t>{2}));
}

TEST(NodeBuilders, DataBehindOffsets) {
    EXPECT_EQ(packRgba(1, 2, 3, 4), 0x04030201u);
    EXPECT_EQ(codePointData({65, 66}), le({2, 65, 66}));
    // A curve without keys still writes its zero count, hence the eighth word.
    EXPECT_EQ(curveData({{{0, 0, 0, 0, 0, 0}}, {}}), le({1, 0, 0, 0, 0, 0, 0, 0}));
    const std::vector<uint8_t> a{9, 9}, b{7};
    auto j = jpegResource(a, &b);
    EXPECT_EQ(j, (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 9, 9, 7}));
    ShapeList list;
    list.setColor(1, 2, 3).strip({{0.0f, 0.0f}}).end();
    EXPECT_EQ(list.bytes.size(), 4u + 8u + 8u + 4u);
    EXPECT_EQ(splatRepeat(0x10, 0x20, 3, 0x30), (std::vector<uint8_t>{0x70, 0, 0, 3, 0x10, 0, 0, 0, 0x20, 0, 0, 0, 0x30, 0, 0, 0}));
}

}  // namespace
}  // namespace quorvelin::blobwriter
