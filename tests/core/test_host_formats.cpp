/*
 * Checks what a host format code means: its size per pixel or block, the pixel format it is
 * written in, and the one it is read as. Most tests go through the format table, where bits 5 and
 * 7 of a code make no difference. The table's output column can be empty, and the output functions
 * then either fall back to RGBA 8-bit or refuse the code. The last test builds on these sizes to
 * work out mip chains, rows and whole levels.
 */
#include "core/host_formats.h"

#include <gtest/gtest.h>

#include "core/pixel_format.h"

namespace quorvelin {
namespace {

TEST(HostFormats, TableRows) {
    struct Row {
        uint8_t code, bytes, output, input;
    };
    const uint8_t none = kNoPixelFormat;
    // Bytes are per pixel for raw codes and per 4 by 4 block for block codes, so 0x01 has 8. The
    // two formats often differ: 0x0C is written as 8-bit but read into a 16-bit image.
    const Row rows[] = {
        {0x00, 4, PixelFormatRgba8, PixelFormatRgba8},   {0x01, 8, PixelFormatBc1, PixelFormatBc1},
        {0x02, 0, none, PixelFormatRgba8},                {0x04, 4, none, PixelFormatRgba8},
        {0x05, 16, PixelFormatBc2, PixelFormatBc2},       {0x08, 3, none, PixelFormatRgba8},
        {0x0C, 1, PixelFormatL8, PixelFormatL16},         {0x0D, 16, PixelFormatBc3, PixelFormatBc3},
        {0x10, 8, PixelFormatRgba16, PixelFormatRgba32F}, {0x14, 8, none, PixelFormatRgba32F},
        {0x15, 16, PixelFormatBc5, PixelFormatBc5},       {0x18, 6, none, PixelFormatRgba32F},
        {0x19, 8, PixelFormatBc4, PixelFormatBc4},        {0x1C, 2, PixelFormatL16, PixelFormatL16},
        {0x40, 16, PixelFormatRgba32F, PixelFormatRgba32F}, {0x44, 16, none, PixelFormatRgba32F},
        {0x48, 12, none, PixelFormatRgba32F},             {0x4C, 4, PixelFormatL32F, PixelFormatL32F},
        {0x50, 8, PixelFormatRgba16F, PixelFormatRgba32F}, {0x54, 8, none, PixelFormatRgba32F},
        {0x58, 6, none, PixelFormatRgba32F},              {0x5C, 2, PixelFormatL16F, PixelFormatL32F},
    };
    uint32_t count = 0;
    hostFormatTable(&count);
    EXPECT_EQ(count, sizeof rows / sizeof rows[0] + 2);  // and the second BC2 and BC3 codes
    for (const Row& r : rows) {
        const HostFormatInfo* info = hostFormatInfo(r.code);
        ASSERT_NE(info, nullptr) << std::hex << int(r.code);
        EXPECT_EQ(info->bytes, r.bytes) << std::hex << int(r.code);
        // This is the bare table column, which stays empty for a code like 0x08. The RGBA 8-bit
        // fallback is added by outputPixelFormat, not by the table.
        EXPECT_EQ(info->outputFormat, r.output) << std::hex << int(r.code);
        EXPECT_EQ(inputPixelFormat(r.code), r.input) << std::hex << int(r.code);
        // Bits 5 and 7 do not change processing.
        EXPECT_EQ(hostFormatInfo(r.code | 0xA0), info);
    }
}

TEST(HostFormats, SecondBlockCodesBehaveAsTheFirst) {
    EXPECT_EQ(outputPixelFormat(0x09), outputPixelFormat(0x05));
    EXPECT_EQ(outputBytesPerUnit(0x09), 16u);
    EXPECT_EQ(hostFormatInfo(0x09)->blockEncoder, 0x501);
    EXPECT_EQ(outputPixelFormat(0x11), outputPixelFormat(0x0D));
    EXPECT_EQ(hostFormatInfo(0x11)->blockEncoder, 0x502);
    EXPECT_EQ(inputPixelFormat(0x11), PixelFormatBc3);
}

TEST(HostFormats, OutputsOutsideTheColumn) {
    // Raw codes that are not output codes, and code 0x20, are written as RGBA 8-bit.
    for (uint8_t code : {uint8_t{0x04}, uint8_t{0x08}, uint8_t{0x54}, uint8_t{0x20}}) {
        EXPECT_TRUE(isOutputHostFormatAccepted(code));
        EXPECT_EQ(outputPixelFormat(code), PixelFormatRgba8);
        // The size follows the format actually written and not the table: 0x08 has 3 bytes and
        // 0x54 has 8 in the table, yet both are written with 4.
        EXPECT_EQ(outputBytesPerUnit(code), 4u);
        EXPECT_EQ(outputChannelOrder(code), 0xE4);
    }
    // Kinds other than raw pixels without a block layout have no output layout.
    for (uint8_t code : {uint8_t{0x02}, uint8_t{0x03}, uint8_t{0x06}, uint8_t{0x1D}, uint8_t{0x41}, uint8_t{0x22}})
        EXPECT_FALSE(isOutputHostFormatAccepted(code)) << std::hex << int(code);
    // The last code is 0x01 with bit 7 set, which must be accepted just like 0x01.
    for (uint8_t code : {uint8_t{0x01}, uint8_t{0x05}, uint8_t{0x09}, uint8_t{0x0D}, uint8_t{0x11}, uint8_t{0x15},
                         uint8_t{0x19}, uint8_t{0x81}})
        EXPECT_TRUE(isOutputHostFormatAccepted(code)) << std::hex << int(code);
}

TEST(HostFormats, ChannelOrders) {
    EXPECT_EQ(outputChannelOrder(0x00), 0xE4);
    EXPECT_EQ(outputChannelOrder(0x50), 0xE4);
    EXPECT_EQ(outputChannelOrder(0x0C), 0);
    EXPECT_EQ(outputChannelOrder(0x5C), 0);
    EXPECT_EQ(outputChannelOrder(0x15), 0);
    // An order of 0 stands for none given and becomes 0xE4, the order that leaves channels where
    // they are.
    EXPECT_EQ(normalizeChannelOrder(0), 0xE4);
    EXPECT_EQ(normalizeChannelOrder(0x1B), 0x1B);
    // An order holds two bits per channel, lowest channel first. 0xE4 is 11 10 01 00, so each
    // channel reads itself; 0x1B is 00 01 10 11, so channel 0 reads 3 and channel 3 reads 0.
    for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(channelSource(0xE4, c), c);
        EXPECT_EQ(channelSource(0x1B, c), 3 - c);
    }
    EXPECT_TRUE(hostFormatInfo(0x00)->inputUsesChannelOrder);
    EXPECT_TRUE(hostFormatInfo(0x04)->inputOpaqueAlpha);
    EXPECT_FALSE(hostFormatInfo(0x10)->inputUsesChannelOrder);
    EXPECT_EQ(inputPixelFormat(0x03), kNoPixelFormat);
}

TEST(HostFormats, MipCountsAndLevelSizes) {
    // A requested count of 0 means the full chain, one level more than the larger logarithm: 8 + 1
    // = 9.
    EXPECT_EQ(outputMipLevelCount(0, 8, 6), 9u);  // 256 x 64: full chain
    EXPECT_EQ(outputMipLevelCount(3, 8, 6), 3u);
    EXPECT_EQ(outputMipLevelCount(0, 0, 0), 1u);
    // The size stops at one pixel: 6 - 8 would be negative and gives 0.
    EXPECT_EQ(mipLevelLog2(6, 8, false), 0u);
    EXPECT_EQ(mipLevelLog2(6, 3, false), 3u);
    // With the block flag a level does not shrink below 4 pixels, so 6 - 5 = 1 is raised to 2. The
    // next line shows the limit of that: a side that starts at 2 pixels stays at 2 and is not
    // enlarged to 4.
    EXPECT_EQ(mipLevelLog2(6, 5, true), 2u);
    EXPECT_EQ(mipLevelLog2(1, 1, true), 1u);
    EXPECT_EQ(hostLevelBytes(0x40, 8, 6), 256u * 64 * 16);
    // An 8 by 4 level is 2 by 1 blocks of 8 bytes. A 1 by 1 level, as in the next line, still
    // takes one whole block.
    EXPECT_EQ(hostLevelBytes(0x01, 3, 2), 2u * 1 * 8);
    EXPECT_EQ(hostLevelBytes(0x15, 0, 0), 16u);
    EXPECT_EQ(hostRowBytes(0x08, 4), 16u * 4);  // written as RGBA 8-bit
}

}  // namespace
}  // namespace quorvelin
