/*
 * Checks the block encoder kernel for BC1 to BC5 in two ways: against bytes worked out by hand,
 * and against the scalar model in blockmodel. A test writes 4 x 4 pixel blocks into a tiled Rgba8
 * image, runs a kernel job over a range of 16 x 16 pixel tiles, then reads the encoded blocks back
 * from a row-major image. The model gets the same pixels, and the two blocks must match byte for
 * byte, so a change to the encoder's rounding or tie-breaking has to be made in the model as well.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "kernels/image/block_encode.h"
#include "kernels/image/kernel_fixture.h"
#include "kernels/image/test_block_model.h"

namespace quorvelin {
namespace {

using blockmodel::Block;
using blockmodel::Pixels;
using blockmodel::Rgba;
using test::TestImage;

// The order is free, but each entry needs its encoder at opcode kBlockEncodeOpcode + format - 8,
// because the tests compute the opcode from the format.
constexpr uint32_t kBlockFormats[5] = {PixelFormatBc1, PixelFormatBc2, PixelFormatBc3, PixelFormatBc4, PixelFormatBc5};

// Block coordinates count units of 4 pixels, and pixel i sits at column i % 4, row i / 4. Each
// pixel is copied through at(), which finds its address, because neighbours in a tiled image need
// not be neighbours in memory.
void setBlock(TestImage& img, uint32_t bx, uint32_t by, const Pixels& p) {
    for (uint32_t i = 0; i < 16; ++i) std::memcpy(img.at(4 * bx + i % 4, 4 * by + i / 4), p[i].data(), 4);
}
// Uses the same pixel order as setBlock, so the model is given exactly what the kernel reads from
// the image.
Pixels getBlock(TestImage& img, uint32_t bx, uint32_t by) {
    Pixels p;
    for (uint32_t i = 0; i < 16; ++i) std::memcpy(p[i].data(), img.at(4 * bx + i % 4, 4 * by + i / 4), 4);
    return p;
}

// The encoder of a block format over every tile of the source.
void encode(uint32_t format, TestImage& blocks, TestImage& src) {
    KernelJob job = test::makeJob(kBlockEncodeOpcode + format - 8, blocks.image(), src.image());
    // The range is counted in tiles of 16 x 16 pixels, which is 4 x 4 blocks. A 64 x 32 source
    // therefore runs tiles 0 to 3 across and 0 to 1 down.
    test::runRange(&job, 0, 0, src.width() / 16, src.height() / 16);
}

Block blockAt(TestImage& blocks, uint32_t format, uint32_t bx, uint32_t by) {
    const uint32_t size = blockmodel::blockBytes(format);
    // Blocks lie row after row with width / 4 of them per row, which is why the output images
    // carry LinearLayoutFlag. In a 16 pixel wide BC1 image, block (3, 2) starts at byte (2 * 4 +
    // 3) * 8 = 88.
    const uint8_t* p = static_cast<uint8_t*>(blocks.record.pixels) + (uint64_t{by} * (blocks.width() / 4) + bx) * size;
    return Block(p, p + size);
}

// One block through the kernel: a 16 x 16 source that repeats it.
Block encodeOne(uint32_t format, const Pixels& p) {
    // The sizes given to TestImage are powers of two, so 4, 4 means 16 x 16 pixels: one tile, the
    // smallest unit a job can cover.
    TestImage src(4, 4, PixelFormatRgba8);
    for (uint32_t by = 0; by < 4; ++by)
        for (uint32_t bx = 0; bx < 4; ++bx) setBlock(src, bx, by, p);
    TestImage blocks(4, 4, static_cast<uint8_t>(format | LinearLayoutFlag));
    encode(format, blocks, src);
    // All 16 blocks encode the same pixels, so one away from the origin serves as well as the
    // first and also depends on the kernel placing its output correctly.
    return blockAt(blocks, format, 3, 2);
}

// Endpoint k of a colour block, stored low byte first: bytes 0 and 1 hold the first colour, bytes
// 2 and 3 the second.
uint32_t colour(const Block& b, int k) { return b[2 * k] | b[2 * k + 1] << 8; }
// Pixel i owns bits 2 * i and 2 * i + 1 of the result. The cast on the last byte keeps the shift
// by 24 out of the sign bit of an int.
uint32_t indexWord(const Block& b) { return b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24; }

Pixels flat(Rgba c) {
    Pixels p;
    p.fill(c);
    return p;
}

// Structured and random blocks: every shape the encoder's branches tell
// apart.
Pixels blockOfKind(uint32_t kind, std::mt19937& rng) {
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    Pixels p;
    // Both colours are drawn for every kind, used or not. Braced initialisers evaluate from left
    // to right, so a seed reproduces the same blocks.
    const Rgba c0{byte(), byte(), byte(), byte()}, c1{byte(), byte(), byte(), byte()};
    for (uint32_t i = 0; i < 16; ++i) {
        Rgba& px = p[i];
        switch (kind % 9) {
            case 0: px = {byte(), byte(), byte(), byte()}; break;
            case 1: px = c0; break;
            // With only two colours in a block, the signs of the channel covariances decide which
            // corners of the colour box become endpoints.
            case 2: px = (rng() & 1) ? c0 : c1; break;
            case 3:  // gradients along one axis, channels running either way
                for (int c = 0; c < 4; ++c) {
                    // Odd channels run from c0 to c1 and even channels from c1 to c0. The
                    // interpolated value stays between the two, so the cast cannot wrap.
                    const uint32_t t = (c & 1) ? i : 15 - i;
                    px[c] = static_cast<uint8_t>(c0[c] + (static_cast<int>(c1[c]) - c0[c]) * static_cast<int>(t) / 15);
                }
                break;
            case 4: px = {c0[0], c0[1], c0[2], byte()}; break;  // constant colour, alpha varies
            case 5:                                                // a narrow range about c0
                // The offsets are 0 to 5 upwards only, and the clamp keeps a value near 255 from
                // wrapping to a small one, which would widen the range.
                for (int c = 0; c < 4; ++c) px[c] = static_cast<uint8_t>(std::min(255, c0[c] + static_cast<int>(rng() % 6)));
                break;
            case 6:  // extremes
                for (int c = 0; c < 4; ++c) px[c] = (rng() & 1) ? 255 : 0;
                break;
            case 7: {  // ranges of 127, 128 and 129 about the channel block's switch
                // base is at most 119 and span at most 129, so the largest value is 248 and
                // nothing wraps.
                const uint8_t base = static_cast<uint8_t>(rng() % 120);
                const uint8_t span = static_cast<uint8_t>(127 + rng() % 3);
                // Pixels 0 and 1 pin the minimum and the maximum, so the range is exactly span
                // whatever the other pixels draw.
                for (int c = 0; c < 4; ++c)
                    px[c] = i == 0 ? base : i == 1 ? static_cast<uint8_t>(base + span)
                                                   : static_cast<uint8_t>(base + rng() % (span + 1u));
                break;
            }
            default:  // grey
                px = {static_cast<uint8_t>(i * 17), static_cast<uint8_t>(i * 17), static_cast<uint8_t>(i * 17), 255};
                if (kind % 2) std::swap(px[0], px[2]);
        }
    }
    return p;
}

TEST(BlockEncode, SingleColourTablesFollowTheirRule) {
    registerKernels();
    const auto t5 = blockmodel::singleColourPairs(5), t6 = blockmodel::singleColourPairs(6);
    for (uint32_t v = 0; v < 256; ++v) {
        // Without ties the search rule names exactly one pair per value, so comparing the kernel's
        // table with the model's does not depend on the order of the search.
        EXPECT_FALSE(t5[v].tied || t6[v].tied) << v;
        EXPECT_EQ(singleColorEndpoints5[v].first, t5[v].first) << v;
        EXPECT_EQ(singleColorEndpoints5[v].second, t5[v].second) << v;
        EXPECT_EQ(singleColorEndpoints6[v].first, t6[v].first) << v;
        EXPECT_EQ(singleColorEndpoints6[v].second, t6[v].second) << v;
    }
    // Fixed rows that hold even if the model's search changes. For 100 with 6 bits, the pair 25,
    // 24 expands to 101 and 97, and (2 * 101 + 97 + 1) / 3 is exactly 100.
    const struct {
        uint32_t v, f5, s5, f6, s6;
    } rows[] = {{0, 0, 0, 0, 0},       {2, 0, 0, 1, 0},       {3, 1, 0, 1, 0},       {10, 2, 0, 3, 2},
                {22, 4, 0, 6, 5},      {43, 7, 2, 11, 10},    {46, 6, 5, 16, 2},     {47, 8, 1, 12, 11},
                {100, 12, 12, 25, 24}, {128, 16, 15, 32, 31}, {200, 25, 23, 50, 48}, {254, 31, 31, 63, 62},
                {255, 31, 31, 63, 63}};
    for (const auto& r : rows) {
        EXPECT_EQ(singleColorEndpoints5[r.v].first, r.f5) << r.v;
        EXPECT_EQ(singleColorEndpoints5[r.v].second, r.s5) << r.v;
        EXPECT_EQ(singleColorEndpoints6[r.v].first, r.f6) << r.v;
        EXPECT_EQ(singleColorEndpoints6[r.v].second, r.s6) << r.v;
    }
}

TEST(BlockEncode, ColourBlockCases) {
    const Rgba red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
    // The first two rows of the block get a and the last two get b, so the expected index word
    // splits into a low and a high half.
    auto split = [](Rgba a, Rgba b) {
        Pixels p;
        for (int i = 0; i < 16; ++i) p[i] = i < 8 ? a : b;
        return p;
    };
    Pixels ramp;
    for (int i = 0; i < 16; ++i) ramp[i] = {static_cast<uint8_t>(17 * i), static_cast<uint8_t>(17 * i), static_cast<uint8_t>(17 * i), 255};
    // 99, 150 and 206 survive quantisation to 5, 6 and 5 bits unchanged. Only alpha differs
    // between pixels, which avoids the single-colour path and leads to two equal endpoints
    // instead.
    Pixels alphaVaries = flat({99, 150, 206, 0});
    for (int i = 0; i < 16; ++i) alphaVaries[i][3] = static_cast<uint8_t>(i * 16);
    // The palette for the ramp is 255, 0, 170, 85 for indices 0 to 3. Pixel 3 has the value 51,
    // which is 34 from 85 but 51 from 0, so it takes index 3.
    const uint32_t rampIndices[16] = {1, 1, 1, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 0, 0, 0};
    uint32_t rampWord = 0;
    for (int i = 0; i < 16; ++i) rampWord |= rampIndices[i] << (2 * i);
    // A single colour always has index 2 throughout, even when both endpoints are equal as for
    // black and white. Red then blue has index 0 for the first eight pixels and 1 for the rest,
    // giving 0x55550000.
    const struct {
        const char* name;
        Pixels p;
        uint32_t c0, c1, indices;
    } cases[] = {
        {"single colour", flat({100, 150, 200, 255}), 0x64B9, 0x64B7, 0xAAAAAAAA},
        {"black", flat({0, 0, 0, 255}), 0, 0, 0xAAAAAAAA},
        {"white", flat({255, 255, 255, 255}), 0xFFFF, 0xFFFF, 0xAAAAAAAA},
        {"red then blue", split(red, blue), 0xF800, 0x001F, 0x55550000},
        {"red then green", split(red, green), 0xF800, 0x07E0, 0x55550000},
        {"grey ramp", ramp, 0xFFFF, 0x0000, rampWord},
        {"exact colour, alpha varies", alphaVaries, 0x64B9, 0x64B9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Block b = encodeOne(PixelFormatBc1, c.p);
        EXPECT_EQ(colour(b, 0), c.c0);
        EXPECT_EQ(colour(b, 1), c.c1);
        EXPECT_EQ(indexWord(b), c.indices);
        EXPECT_EQ(b, blockmodel::encodeColour(c.p)) << "the model agrees";
    }
}

TEST(BlockEncode, ChannelAndExplicitAlphaCases) {
    // 136 to 121 with the expected indices.
    const uint8_t values[9] = {136, 135, 134, 133, 132, 129, 128, 124, 121};
    // Index 0 is the maximum, 1 the minimum, and 2 to 7 step down between them. With the range 121
    // to 136 one step is 15 / 7, so 134 and 133 share index 2.
    const uint32_t expected[9] = {0, 0, 2, 2, 3, 4, 5, 7, 1};
    Pixels p = flat({0, 0, 0, 0});
    for (int i = 0; i < 16; ++i) p[i][0] = values[i % 9];
    Block b = encodeOne(PixelFormatBc4, p);
    EXPECT_EQ(b[0], 136);
    EXPECT_EQ(b[1], 121);
    uint64_t bits = 0;
    // The indices fill 48 bits with the lowest byte first, so an index may straddle two bytes and
    // the bytes must be joined before extracting it.
    for (int k = 0; k < 6; ++k) bits |= uint64_t{b[2 + k]} << (8 * k);
    for (int i = 0; i < 16; ++i) EXPECT_EQ((bits >> (3 * i)) & 7, expected[i % 9]) << "value " << int{values[i % 9]};

    // 0 and 255: index 1 and index 0.
    for (int i = 0; i < 16; ++i) p[i][0] = (i & 1) ? 255 : 0;
    b = encodeOne(PixelFormatBc4, p);
    EXPECT_EQ(b, (Block{255, 0, 0x41, 0x10, 0x04, 0x41, 0x10, 0x04}));

    // With no range left both endpoints are 77, so every index from 0 to 5 would decode to it; the
    // expected bytes fix the choice at 1.
    p = flat({77, 0, 0, 0});
    b = encodeOne(PixelFormatBc4, p);
    EXPECT_EQ(b, (Block{77, 77, 0x49, 0x92, 0x24, 0x49, 0x92, 0x24})) << "a constant channel has all indices 1";

    // Explicit alpha: 255, 16 and 15 give nibbles 15, 1 and 0.
    p = flat({10, 20, 30, 255});
    // Pixel 0 takes the low nibble of a byte and pixel 1 the high one. Alphas 255 and 16 therefore
    // give 0x1F, and 15 followed by 255 gives 0xF0.
    p[1][3] = 16;
    p[2][3] = 15;
    b = encodeOne(PixelFormatBc2, p);
    EXPECT_EQ(b[0], 0x1F);
    EXPECT_EQ(b[1], 0xF0);
    for (int k = 2; k < 8; ++k) EXPECT_EQ(b[k], 0xFF);
}

TEST(BlockEncode, EveryFormatMatchesTheModelOnStructuredAndRandomBlocks) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        TestImage src(6, 5, PixelFormatRgba8);  // 16 x 8 blocks
        // The kind follows the block number, and 128 blocks cover each of the nine kinds at least
        // 14 times. As 16 is not a multiple of 9, a kind also moves to other columns from row to
        // row.
        for (uint32_t by = 0; by < 8; ++by)
            for (uint32_t bx = 0; bx < 16; ++bx) setBlock(src, bx, by, blockOfKind(by * 16 + bx, rng));
        for (uint32_t format : kBlockFormats) {
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " format " << format);
            TestImage blocks(6, 5, static_cast<uint8_t>(format | LinearLayoutFlag));
            encode(format, blocks, src);
            for (uint32_t by = 0; by < 8; ++by)
                for (uint32_t bx = 0; bx < 16; ++bx)
                    ASSERT_EQ(blockAt(blocks, format, bx, by), blockmodel::encodeBlock(format, getBlock(src, bx, by)))
                        << "block " << bx << "," << by << " kind " << (by * 16 + bx) % 9;
        }
    }
}

TEST(BlockEncode, ColourBlocksOfEveryDiagonalAgreeWithTheModel) {
    // Two colours per block across every sign pattern of the covariances,
    // with small offsets so that the weakest relation is ambiguous at times.
    std::mt19937 rng(7);
    for (int n = 0; n < 4000; ++n) {
        Pixels p;
        const Rgba a{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 255};
        Rgba b = a;
        // About a third of the channels keep the value from a. Such a channel does not vary, its
        // covariances vanish, and the encoder has to break ties between equal magnitudes.
        for (int c = 0; c < 3; ++c) b[c] = static_cast<uint8_t>(rng() % 3 == 0 ? a[c] : rng());
        for (int i = 0; i < 16; ++i) p[i] = (rng() % 3) ? a : b;
        // In odd cases one channel of one pixel may change in its low three bits, which adds a
        // third colour close to the first two.
        if (n & 1) p[rng() % 16][static_cast<size_t>(rng() % 3)] ^= static_cast<uint8_t>(rng() & 7);
        ASSERT_EQ(encodeOne(PixelFormatBc1, p), blockmodel::encodeColour(p)) << "case " << n;
    }
}

TEST(BlockEncode, ARangeOfTilesWritesOnlyItsBlocks) {
    std::mt19937 rng(11);
    TestImage src(5, 5, PixelFormatRgba8);
    for (uint32_t by = 0; by < 8; ++by)
        for (uint32_t bx = 0; bx < 8; ++bx) setBlock(src, bx, by, blockOfKind(0, rng));
    for (uint32_t format : kBlockFormats) {
        TestImage blocks(5, 5, static_cast<uint8_t>(format | LinearLayoutFlag));
        // The fill makes any stray write visible, since blocks outside the range must still hold
        // 0xEE in every byte.
        std::memset(blocks.record.pixels, 0xEE, imageByteSize(blocks.image()));
        KernelJob job = test::makeJob(kBlockEncodeOpcode + format - 8, blocks.image(), src.image());
        // The range ends are exclusive: tile column 1 only, tile rows 0 and 1. That is block
        // columns 4 to 7 over all 8 block rows.
        test::runRange(&job, 1, 0, 2, 2);
        const Block untouched(blockmodel::blockBytes(format), 0xEE);
        uint32_t written = 0;
        for (uint32_t by = 0; by < 8; ++by)
            for (uint32_t bx = 0; bx < 8; ++bx) {
                const Block got = blockAt(blocks, format, bx, by);
                if (bx >= 4) {
                    EXPECT_EQ(got, blockmodel::encodeBlock(format, getBlock(src, bx, by))) << bx << "," << by;
                    ++written;
                } else {
                    EXPECT_EQ(got, untouched) << bx << "," << by;
                }
            }
        // Four columns by eight rows make 32 blocks.
        EXPECT_EQ(written, 32u);
    }
}

TEST(BlockEncode, ImagesThatDoNotFitTheEncoderAreLeftAlone) {
    TestImage src(4, 4, PixelFormatRgba8);
    TestImage other(5, 4, PixelFormatRgba8);
    TestImage linear(4, 4, PixelFormatRgba8 | LinearLayoutFlag);
    TestImage bc1(4, 4, PixelFormatBc1 | LinearLayoutFlag);
    TestImage bc3(4, 4, PixelFormatBc3 | LinearLayoutFlag);
    // Each case breaks one condition of an otherwise valid job: the output format, the source
    // size, the source layout, or the phase.
    struct Case {
        const char* name;
        uint32_t format;
        TestImage* out;
        TestImage* in;
        uint32_t phase;
    } cases[] = {
        {"output of another block format", PixelFormatBc1, &bc3, &src, KernelTaskPhaseRunRange},
        {"source of another size", PixelFormatBc1, &bc1, &other, KernelTaskPhaseRunRange},
        {"row-major source", PixelFormatBc1, &bc1, &linear, KernelTaskPhaseRunRange},
        {"set-up phase", PixelFormatBc3, &bc3, &src, KernelTaskPhaseInit},
    };
    for (const Case& c : cases) {
        // Cases share output images, so the fill is repeated before each run. The check then
        // covers every byte of the image, not just the first block.
        std::memset(c.out->record.pixels, 0xEE, imageByteSize(c.out->image()));
        KernelJob job = test::makeJob(kBlockEncodeOpcode + c.format - 8, c.out->image(), c.in->image());
        test::runRange(&job, 0, 0, 4, 4, c.phase);
        for (uint64_t i = 0; i < imageByteSize(c.out->image()); ++i)
            ASSERT_EQ(static_cast<uint8_t*>(c.out->record.pixels)[i], 0xEE) << c.name;
    }
    // A source without pixels, and tile ranges beyond the image.
    TiledImage none{nullptr, 0, 4, 4, PixelFormatRgba8, 1};
    // The source has a size and a format but a null pixel pointer, so this run passes by returning
    // without reading from it.
    KernelJob job = test::makeJob(0x500, bc1.image(), &none);
    test::runRange(&job, 0, 0, 1, 1);
    job = test::makeJob(0x500, bc1.image(), src.image());
    // The image is a single tile, so a range of 50 x 50 must be cut down to it, while the tile
    // that does exist is still encoded.
    test::runRange(&job, 0, 0, 50, 50);
    EXPECT_EQ(blockAt(bc1, PixelFormatBc1, 0, 0), blockmodel::encodeColour(getBlock(src, 0, 0)));
}

}  // namespace
}  // namespace quorvelin
