/*
 * Checks the BC1 to BC5 block decoders through direct range calls, against hand-worked values, a
 * reference model and libsquish. Block bytes are written into a linear block image, decode() runs
 * the kernel over the whole RGBA8 output, and getBlock() reads back 4 x 4 pixels for comparison.
 * Model comparisons are exact, while libsquish ones allow small differences in interpolated
 * values. Further tests send pixels through the encoder kernels and back, look up the kernel
 * table, and confirm that partial ranges and mismatched images leave other memory untouched.
 */
#include <gtest/gtest.h>
#include <squish.h>

#include <cstring>
#include <random>

#include "kernels/image/block_decode.h"
#include "kernels/image/block_encode.h"
#include "kernels/image/kernel_fixture.h"
#include "kernels/image/test_block_model.h"

namespace quorvelin {
namespace {

using blockmodel::Block;
using blockmodel::Pixels;
using blockmodel::Rgba;
using test::TestImage;

// The order matters: format - 8 is the index into the flag table below and the offset from the
// first encoder or decoder opcode.
constexpr uint32_t kBlockFormats[5] = {PixelFormatBc1, PixelFormatBc2, PixelFormatBc3, PixelFormatBc4, PixelFormatBc5};
constexpr int kSquishFlags[5] = {squish::kDxt1, squish::kDxt3, squish::kDxt5, squish::kBc4, squish::kBc5};

// Blocks lie row by row, one for each 4 x 4 pixels, so this holds only for linear block images. In
// a 64-pixel-wide image, block (1, 2) is number 2 * 16 + 1 = 33.
uint8_t* blockPointer(TestImage& blocks, uint32_t format, uint32_t bx, uint32_t by) {
    return static_cast<uint8_t*>(blocks.record.pixels) +
           (uint64_t{by} * (blocks.width() / 4) + bx) * blockmodel::blockBytes(format);
}

// Pixel i sits at column i % 4 and row i / 4, the order block indices use. Going through at()
// makes this work on tiled images; the fixed 4-byte copy requires RGBA8.
Pixels getBlock(TestImage& img, uint32_t bx, uint32_t by) {
    Pixels p;
    for (uint32_t i = 0; i < 16; ++i) std::memcpy(p[i].data(), img.at(4 * bx + i % 4, 4 * by + i / 4), 4);
    return p;
}
void setBlock(TestImage& img, uint32_t bx, uint32_t by, const Pixels& p) {
    for (uint32_t i = 0; i < 16; ++i) std::memcpy(img.at(4 * bx + i % 4, 4 * by + i / 4), p[i].data(), 4);
}

// Both images must have the same pixel size. The range is in tiles, so a 64 x 32 output runs as 4
// x 2, and an output side under 16 pixels would give an empty range.
void decode(uint32_t format, TestImage& out, TestImage& blocks) {
    KernelJob job = test::makeJob(0x500 + kBlockDecodeEntry + format - 8, out.image(), blocks.image());
    test::runRange(&job, 0, 0, out.width() / 16, out.height() / 16);
}

// One block through the decoder: a 16 x 16 block image that repeats it.
Pixels decodeOne(uint32_t format, const Block& b) {
    TestImage blocks(4, 4, static_cast<uint8_t>(format | LinearLayoutFlag));
    for (uint32_t i = 0; i < 16; ++i) std::memcpy(blockPointer(blocks, format, i % 4, i / 4), b.data(), b.size());
    TestImage out(4, 4, PixelFormatRgba8);
    decode(format, out, blocks);
    // Block (2, 1) starts at pixel (8, 4), away from the origin, so the result also depends on the
    // decoder placing blocks correctly inside the tile.
    return getBlock(out, 2, 1);
}

// Endpoints come first, then 2 bits per pixel with pixel 0 lowest. The mode follows from the
// endpoint order: c0 > c1 gives four colours, otherwise three plus transparent black.
Block colourBlock(uint32_t c0, uint32_t c1, uint32_t indices) {
    Block b;
    blockmodel::put16(b, c0);
    blockmodel::put16(b, c1);
    blockmodel::put32(b, indices);
    return b;
}
// Pixel i takes index i & 3 (colour) or i & 7 (channel).
constexpr uint32_t kColourRamp = 0xE4E4E4E4u;
// Two endpoint bytes, then sixteen 3-bit indices packed into 48 bits and stored low byte first.
// Indices cross byte edges: pixel 2 occupies bits 6 to 8, so it needs both of the first two index
// bytes.
Block channelBlock(uint8_t a0, uint8_t a1) {
    Block b{a0, a1};
    uint64_t bits = 0;
    for (uint32_t i = 0; i < 16; ++i) bits |= uint64_t{i & 7} << (3 * i);
    for (int k = 0; k < 6; ++k) b.push_back(static_cast<uint8_t>(bits >> (8 * k)));
    return b;
}

// In the colour table, white to black gives 168 and 87 where exact thirds would be 170 and 85,
// because the decoder's own rounding is expected. The three-colour midpoint rounds 127.5 up to
// 128. Equal endpoints select three-colour mode, so index 3 is transparent; 0x64B9 holds 12, 37
// and 25, which expand to 99, 150 and 206.
TEST(BlockDecode, ColourAndChannelCases) {
    const struct {
        const char* name;
        Block block;
        Rgba want[4];
    } colourCases[] = {
        {"four colours", colourBlock(0xFFFF, 0x0000, kColourRamp),
         {{255, 255, 255, 255}, {0, 0, 0, 255}, {168, 168, 168, 255}, {87, 87, 87, 255}}},
        {"three colours", colourBlock(0x0000, 0xFFFF, kColourRamp),
         {{0, 0, 0, 255}, {255, 255, 255, 255}, {128, 128, 128, 255}, {0, 0, 0, 0}}},
        {"equal endpoints", colourBlock(0x64B9, 0x64B9, kColourRamp),
         {{99, 150, 206, 255}, {99, 150, 206, 255}, {99, 150, 206, 255}, {0, 0, 0, 0}}},
    };
    for (const auto& c : colourCases) {
        SCOPED_TRACE(c.name);
        const Pixels p = decodeOne(PixelFormatBc1, c.block);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], c.want[i & 3]) << "pixel " << i;
    }

    // With a0 > a1 there are eight levels, and the step away from a0 is truncated: for 255 and 0,
    // index 3 is 255 - 510 / 7 = 255 - 72 = 183. Otherwise there are six levels in fifths, with
    // index 6 fixed at 0 and index 7 at 255; equal endpoints take this path too.
    const struct {
        uint8_t a0, a1;
        uint8_t want[8];
    } channelCases[] = {
        {255, 0, {255, 0, 219, 183, 146, 110, 73, 37}},
        {0, 255, {0, 255, 51, 102, 153, 204, 0, 255}},
        {100, 100, {100, 100, 100, 100, 100, 100, 0, 255}},
    };
    for (const auto& c : channelCases) {
        SCOPED_TRACE(::testing::Message() << int{c.a0} << ", " << int{c.a1});
        // A BC3 block is the channel block for alpha followed by a colour half. That half has
        // index 0 throughout and a white first endpoint, so only alpha varies.
        Block bc3 = channelBlock(c.a0, c.a1);
        const Block colour = colourBlock(0xFFFF, 0x0000, 0);
        bc3.insert(bc3.end(), colour.begin(), colour.end());
        const Pixels alpha = decodeOne(PixelFormatBc3, bc3);
        const Pixels grey = decodeOne(PixelFormatBc4, channelBlock(c.a0, c.a1));
        Block bc5 = channelBlock(c.a0, c.a1);
        // The second half has its endpoints reversed, so for unequal endpoints red and green use
        // different level modes within one block. A mix-up of the halves would show.
        const Block second = channelBlock(c.a1, c.a0);
        bc5.insert(bc5.end(), second.begin(), second.end());
        const Pixels two = decodeOne(PixelFormatBc5, bc5);
        const auto swapped = blockmodel::channelLevels(c.a1, c.a0);
        for (int i = 0; i < 16; ++i) {
            const uint8_t v = c.want[i & 7];
            EXPECT_EQ(alpha[i], (Rgba{255, 255, 255, v})) << "BC3 pixel " << i;
            EXPECT_EQ(grey[i], (Rgba{v, v, v, 255})) << "BC4 pixel " << i;
            EXPECT_EQ(two[i], (Rgba{v, swapped[i & 7], 0, 255})) << "BC5 pixel " << i;
        }
    }

    // Explicit alpha with a three-colour half: index 3 stays transparent black
    // under nibble 15; nibble 8 in a four-colour block gives alpha 136.
    Block bc2(8, 0xFF);
    Block half = colourBlock(0x0000, 0xFFFF, 0xFFFFFFFF);
    bc2.insert(bc2.end(), half.begin(), half.end());
    for (const Rgba& px : decodeOne(PixelFormatBc2, bc2)) EXPECT_EQ(px, (Rgba{0, 0, 0, 0}));
    // assign also drops the colour half appended above, bringing the vector back to the 8 alpha
    // bytes before the next half is added.
    bc2.assign(8, 0x88);
    half = colourBlock(0xFFFF, 0x0000, 0);
    bc2.insert(bc2.end(), half.begin(), half.end());
    for (const Rgba& px : decodeOne(PixelFormatBc2, bc2)) EXPECT_EQ(px, (Rgba{255, 255, 255, 136}));
}

// Random block bytes: both colour modes, every channel-block mode.
void fillRandom(TestImage& blocks, uint32_t seed) {
    std::mt19937 rng(seed);
    auto* bytes = static_cast<uint8_t*>(blocks.record.pixels);
    for (uint64_t i = 0; i < imageByteSize(blocks.image()); ++i) bytes[i] = static_cast<uint8_t>(rng());
}

// Five-bit blue offers 198 or 206 near 200, so the encoder reaches closer by interpolation: 189 +
// 12 = 201. Red and green are equal in both endpoints and come back as 99 and 150, the expanded
// values of 12 and 37.
TEST(BlockDecode, SingleColourBlocksDecodeToTheirThirdPoint) {
    // (100, 150, 200) is written as 0x64B9, 0x64B7 with every index 2: blue
    // 206 and 189 apart by 17, moved k(17) = 12 from 189.
    TestImage src(4, 4, PixelFormatRgba8);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) std::memcpy(src.at(x, y), Rgba{100, 150, 200, 255}.data(), 4);
    TestImage blocks(4, 4, PixelFormatBc1 | LinearLayoutFlag);
    KernelJob job = test::makeJob(kBlockEncodeOpcode, blocks.image(), src.image());
    test::runRange(&job, 0, 0, 1, 1);
    TestImage out(4, 4, PixelFormatRgba8);
    decode(PixelFormatBc1, out, blocks);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            Rgba px;
            std::memcpy(px.data(), out.at(x, y), 4);
            ASSERT_EQ(px, (Rgba{99, 150, 201, 255})) << x << "," << y;
        }
}

// Entries 0 to 4 must be encoders and the five from kBlockDecodeEntry decoders, in format order,
// because tests build opcodes by adding format - 8. The remaining entries up to 23 must be the
// no-op. Nothing here calls makeJob, so the kernels are registered explicitly.
TEST(BlockDecode, FamilyTableHoldsTheCodecsAndNoOpElsewhere) {
    registerKernels();
    const KernelEntry encoders[5] = {encodeBc1, encodeBc2, encodeBc3, encodeBc4, encodeBc5};
    const KernelEntry decoders[5] = {decodeBc1, decodeBc2, decodeBc3, decodeBc4, decodeBc5};
    for (uint32_t e = 0; e < 24; ++e) {
        KernelEntry want = noOpKernel;
        if (e < 5) want = encoders[e];
        if (e >= kBlockDecodeEntry && e < kBlockDecodeEntry + 5) want = decoders[e - kBlockDecodeEntry];
        EXPECT_EQ(lookupKernel(0x500 + e), want) << "entry " << e;
    }
}

TEST(BlockDecode, EveryFormatMatchesTheModelOnRandomBlocks) {
    for (uint32_t format : kBlockFormats) {
        SCOPED_TRACE(::testing::Message() << "format " << format);
        // 64 x 32 pixels make 16 x 8 blocks over 4 x 2 tiles, so both tile order and block order
        // inside a tile are exercised.
        TestImage blocks(6, 5, static_cast<uint8_t>(format | LinearLayoutFlag));
        fillRandom(blocks, format);
        TestImage out(6, 5, PixelFormatRgba8);
        decode(format, out, blocks);
        for (uint32_t by = 0; by < 8; ++by)
            for (uint32_t bx = 0; bx < 16; ++bx)
                ASSERT_EQ(getBlock(out, bx, by), blockmodel::decodeBlock(format, blockPointer(blocks, format, bx, by)))
                    << "block " << bx << "," << by;
    }
}

// libsquish rounds the third points and channel levels exactly where the
// decoder uses its averaging chain and truncation, and decodes the colour
// half of BC2 and BC3 always in four colours: compare within those bounds,
// on blocks where the modes agree. Its BC4 and BC5 paths decode as BC1, so
// channel blocks are checked as the alpha half of a BC3 block.
void squishDecode(uint32_t format, const uint8_t* block, uint8_t (&rgba)[64]) {
    if (format <= PixelFormatBc3) {
        squish::Decompress(rgba, block, kSquishFlags[format - 8]);
        return;
    }
    // The colour half stays zero because only alpha is read back. Half 0 fills red and half 1
    // green; the other channels of rgba are left unset, so callers must not compare them.
    uint8_t bc3[16] = {};
    uint8_t alpha[64];
    for (uint32_t half = 0; half < (format == PixelFormatBc5 ? 2u : 1u); ++half) {
        std::memcpy(bc3, block + 8 * half, 8);
        squish::Decompress(alpha, bc3, squish::kDxt5);
        for (uint32_t i = 0; i < 16; ++i) rgba[4 * i + half] = alpha[4 * i + 3];
    }
}

void squishEncode(uint32_t format, const Pixels& p, uint8_t* block, int fit) {
    if (format <= PixelFormatBc3) {
        squish::Compress(&p[0][0], block, kSquishFlags[format - 8] | fit);
        return;
    }
    for (uint32_t half = 0; half < (format == PixelFormatBc5 ? 2u : 1u); ++half) {
        Pixels q = p;
        // The channel is moved into alpha of a fresh copy, since the first 8 bytes of a DXT5 block
        // are its alpha block. Those 8 bytes are kept and the colour half is discarded, so fit has
        // no effect on the result.
        for (Rgba& px : q) px[3] = px[half];
        uint8_t bc3[16];
        squish::Compress(&q[0][0], bc3, squish::kDxt5 | fit);
        std::memcpy(block + 8 * half, bc3, 8);
    }
}

// Returns void because the fatal assertions need it. A failure leaves only this function, so the
// calling loop goes on to its next block.
void expectNearSquish(uint32_t format, const uint8_t* block, const Pixels& got) {
    uint8_t reference[64];
    squishDecode(format, block, reference);
    const bool colourHalf = format <= PixelFormatBc3;
    const uint8_t* colour = block + (format == PixelFormatBc1 ? 0 : 8);
    // The top byte is widened before the shift, since shifting a promoted int by 24 could reach
    // its sign bit.
    const uint32_t idx = colour[4] | colour[5] << 8 | colour[6] << 16 | static_cast<uint32_t>(colour[7]) << 24;
    const bool fourColours = (colour[0] | colour[1] << 8) > (colour[2] | colour[3] << 8);
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t index = (idx >> (2 * i)) & 3;
        const uint32_t channels = format == PixelFormatBc4 ? 1 : format == PixelFormatBc5 ? 2 : 4;
        for (uint32_t c = 0; c < channels; ++c) {
            const int want = reference[4 * i + c], have = got[i][c];
            int tolerance = 1;
            // Indices 0 and 1 are the endpoints themselves, which both decoders expand
            // identically. Interpolated colours may differ by 3: white to black gives 168 here
            // against an exact third of 170.
            if (colourHalf && c < 3) tolerance = index < 2 ? 0 : 3;
            // Alpha in BC1 is 0 or 255 and in BC2 an expanded nibble, so neither leaves room for
            // rounding. BC3 alpha keeps the tolerance of 1, as do the BC4 and BC5 channels.
            if (colourHalf && c == 3 && format != PixelFormatBc3) tolerance = 0;
            ASSERT_LE(std::abs(want - have), tolerance) << "pixel " << i << " channel " << c << " index " << index;
        }
        if (colourHalf && !fourColours && format == PixelFormatBc1) {
            ASSERT_EQ(got[i][3], index == 3 ? 0 : 255);
        }
    }
}

// Runs on random blocks that are adjusted first where the two decoders would pick different modes.
// The edit has to precede decode(), so that both sides read the same bytes. BC1 blocks stay as
// they are, covering both colour modes.
TEST(BlockDecode, AgreesWithLibsquish) {
    for (uint32_t format : kBlockFormats) {
        SCOPED_TRACE(::testing::Message() << "format " << format);
        TestImage blocks(6, 6, static_cast<uint8_t>(format | LinearLayoutFlag));
        fillRandom(blocks, 100 + format);
        for (uint32_t b = 0; b < 256; ++b) {
            uint8_t* block = blockPointer(blocks, format, b % 16, b / 16);
            // BC2 and BC3 colour halves in four-colour mode only.
            uint8_t* colour = block + 8;
            if ((format == PixelFormatBc2 || format == PixelFormatBc3) &&
                (colour[0] | colour[1] << 8) <= (colour[2] | colour[3] << 8)) {
                // After this swap the first endpoint is at least the second. If they are equal,
                // flipping the lowest bit separates them, and a second swap restores the order
                // when the flip lowered the first: 0x64B9 twice becomes 0x64B8 and 0x64B9, then
                // 0x64B9 and 0x64B8.
                std::swap(colour[0], colour[2]);
                std::swap(colour[1], colour[3]);
                if (colour[0] == colour[2] && colour[1] == colour[3]) colour[0] ^= 1;
                if ((colour[0] | colour[1] << 8) < (colour[2] | colour[3] << 8)) {
                    std::swap(colour[0], colour[2]);
                    std::swap(colour[1], colour[3]);
                }
            }
        }
        TestImage out(6, 6, PixelFormatRgba8);
        decode(format, out, blocks);
        for (uint32_t b = 0; b < 256; ++b) {
            SCOPED_TRACE(::testing::Message() << "block " << b);
            expectNearSquish(format, blockPointer(blocks, format, b % 16, b / 16), getBlock(out, b % 16, b / 16));
        }
    }
}

// Makes noise for kind % 3 == 0, a gradient from a to b for 1, and a random mix of the two colours
// for 2. The same draws are taken for a given kind sequence, so a seed fixes the whole series.
Pixels sourceBlock(uint32_t kind, std::mt19937& rng) {
    Pixels p;
    const Rgba a{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    const Rgba b{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    for (uint32_t i = 0; i < 16; ++i) {
        const bool second = (rng() & 1) != 0;
        for (int c = 0; c < 4; ++c) {
            // t runs from 0 to 15 so that a gradient reaches both ends: odd kinds step once per
            // pixel, even kinds ramp across each row as 0, 5, 10, 15. From 10 to 40, t = 5 gives
            // 10 + 30 * 5 / 15 = 20.
            const int t = static_cast<int>((kind & 1) ? i : (i % 4) * 5);
            p[i][c] = kind % 3 == 0   ? static_cast<uint8_t>(rng())
                      : kind % 3 == 1 ? static_cast<uint8_t>(a[c] + (b[c] - a[c]) * t / 15)
                                      : (second ? b[c] : a[c]);
        }
    }
    return p;
}

TEST(BlockDecode, DecodesWhatLibsquishEncodes) {
    std::mt19937 rng(5);
    for (uint32_t format : kBlockFormats) {
        SCOPED_TRACE(::testing::Message() << "format " << format);
        TestImage blocks(6, 4, static_cast<uint8_t>(format | LinearLayoutFlag));
        for (uint32_t b = 0; b < 64; ++b) {
            const Pixels p = sourceBlock(b, rng);
            // Bit 2 of b switches the fit every four blocks while the source kind repeats every
            // three, so each kind meets both fits.
            squishEncode(format, p, blockPointer(blocks, format, b % 16, b / 16),
                         b & 4 ? squish::kColourRangeFit : squish::kColourClusterFit);
        }
        TestImage out(6, 4, PixelFormatRgba8);
        decode(format, out, blocks);
        for (uint32_t b = 0; b < 64; ++b) {
            SCOPED_TRACE(::testing::Message() << "block " << b);
            const uint8_t* block = blockPointer(blocks, format, b % 16, b / 16);
            const Pixels got = getBlock(out, b % 16, b / 16);
            // The exact model comparison comes first; the libsquish comparison then checks the
            // same pixels against an independent decoder within its tolerances.
            ASSERT_EQ(got, blockmodel::decodeBlock(format, block));
            expectNearSquish(format, block, got);
        }
    }
}

// The original pixels are kept so that the decoded result can be measured against them. The bounds
// depend on the format, the channel and the kind of source block, and blocks from 192 on are
// replaced by colours that must survive exactly.
TEST(BlockDecode, EncodedBlocksComeBackWithinTheirErrorBounds) {
    std::mt19937 rng(9);
    for (uint32_t format : kBlockFormats) {
        SCOPED_TRACE(::testing::Message() << "format " << format);
        TestImage src(6, 6, PixelFormatRgba8);
        std::vector<Pixels> originals;
        for (uint32_t b = 0; b < 256; ++b) {
            Pixels p = sourceBlock(b, rng);
            if (b >= 192) {  // two colours that RGB565 holds exactly, every channel apart
                Rgba a{}, c{};
                for (int k = 0; k < 3; ++k) {
                    const uint32_t bits = k == 1 ? 6 : 5, mask = (1u << bits) - 1;
                    uint32_t x = rng() & mask, y = rng() & mask;
                    // The offset 7 is smaller than either channel's number of values, so the
                    // wrapped y differs from x and no channel is constant.
                    if (x == y) y = (x + 7) & mask;
                    a[k] = static_cast<uint8_t>(bits == 5 ? blockmodel::expand5(x) : blockmodel::expand6(x));
                    c[k] = static_cast<uint8_t>(bits == 5 ? blockmodel::expand5(y) : blockmodel::expand6(y));
                }
                a[3] = c[3] = 255;
                for (int i = 0; i < 16; ++i) p[i] = (rng() & 1) ? a : c;
                // Random picks could leave out one colour; fixing the first two pixels puts both
                // in the block, so both endpoints are needed.
                p[0] = a;
                p[1] = c;
            }
            originals.push_back(p);
            setBlock(src, b % 16, b / 16, p);
        }
        TestImage blocks(6, 6, static_cast<uint8_t>(format | LinearLayoutFlag));
        KernelJob job = test::makeJob(kBlockEncodeOpcode + format - 8, blocks.image(), src.image());
        test::runRange(&job, 0, 0, 4, 4);
        TestImage out(6, 6, PixelFormatRgba8);
        decode(format, out, blocks);
        for (uint32_t b = 0; b < 256; ++b) {
            const Pixels& p = originals[b];
            const Pixels got = getBlock(out, b % 16, b / 16);
            // The bounds scale with each channel's spread within the block, so the extremes are
            // taken from the original pixels and not from the decoded ones.
            int lo[4] = {255, 255, 255, 255}, hi[4] = {0, 0, 0, 0};
            for (const Rgba& px : p)
                for (int c = 0; c < 4; ++c) {
                    lo[c] = std::min<int>(lo[c], px[c]);
                    hi[c] = std::max<int>(hi[c], px[c]);
                }
            for (uint32_t i = 0; i < 16; ++i)
                for (int c = 0; c < 4; ++c) {
                    const int error = std::abs(int{got[i][c]} - int{p[i][c]});
                    const bool channelBlock = (format == PixelFormatBc3 && c == 3) || (format == PixelFormatBc4 && c == 0) ||
                                              (format == PixelFormatBc5 && c < 2);
                    if (channelBlock) {
                        // Eight levels a seventh of the range apart; the
                        // comparison search's thresholds may cost up to 5
                        // more than the nearest level.
                        ASSERT_LE(error, (hi[c] - lo[c]) / 14 + 1 + 5) << "block " << b << " pixel " << i << " channel " << c;
                    } else if (c < 3 && format <= PixelFormatBc3) {
                        if (b >= 192) {
                            ASSERT_EQ(error, 0) << "exact colours, block " << b << " pixel " << i;
                        }
                        // Points on the box diagonal: two colours come back
                        // within the outward rounding of the corners, a
                        // gradient within half a palette step more.
                        const int bound = b % 3 == 2 ? 8 : (hi[c] - lo[c]) / 6 + 10;
                        if (b % 3 != 0) {
                            ASSERT_LE(error, bound) << "block " << b << " pixel " << i << " channel " << c;
                        }
                    } else if (c == 3 && format == PixelFormatBc2) {
                        // BC2 keeps the upper four bits of alpha and repeats them: 200 has upper
                        // nibble 12 and comes back as 12 * 17 = 204.
                        ASSERT_EQ(got[i][c], (p[i][c] >> 4) * 17);
                    }
                }
        }
    }
}

// The fill byte 0xEE marks memory the kernel must leave alone. Range 0, 1 to 2, 2 is the lower
// tile row of a 32 x 32 image, which is block rows 4 to 7; the rows above must keep the fill.
TEST(BlockDecode, ARangeOfTilesWritesOnlyItsTilesAndMismatchesNothing) {
    TestImage blocks(5, 5, static_cast<uint8_t>(PixelFormatBc3 | LinearLayoutFlag));
        fillRandom(blocks, 3);
    TestImage out(5, 5, PixelFormatRgba8);
    std::memset(out.record.pixels, 0xEE, imageByteSize(out.image()));
    KernelJob job = test::makeJob(0x50D, out.image(), blocks.image());
    test::runRange(&job, 0, 1, 2, 2);
    for (uint32_t by = 0; by < 8; ++by)
        for (uint32_t bx = 0; bx < 8; ++bx) {
            const Pixels got = getBlock(out, bx, by);
            if (by >= 4) {
                EXPECT_EQ(got, blockmodel::decodeBlock(PixelFormatBc3, blockPointer(blocks, PixelFormatBc3, bx, by)));
            } else {
                Pixels untouched;
                untouched.fill(Rgba{0xEE, 0xEE, 0xEE, 0xEE});
                EXPECT_EQ(got, untouched) << bx << "," << by;
            }
        }
    // Another block format, a float output, another size: nothing written.
    TestImage other(5, 4, PixelFormatRgba8);
    TestImage floats(5, 5, PixelFormatRgba32F);
    // Each job breaks one condition: a decoder for another format than the BC3 blocks, an output
    // half as high, or a float output. The output is refilled before each run, since the first job
    // reuses the image decoded above.
    for (KernelJob j : {test::makeJob(0x50B, out.image(), blocks.image()), test::makeJob(0x50D, other.image(), blocks.image()),
                        test::makeJob(0x50D, floats.image(), blocks.image())}) {
        std::memset(j.output->pixels, 0xEE, imageByteSize(j.output));
        test::runRange(&j, 0, 0, 2, 2);
        // Checking by byte, not by pixel, covers the float image's larger pixels as well.
        for (uint64_t i = 0; i < imageByteSize(j.output); ++i)
            ASSERT_EQ(static_cast<uint8_t*>(j.output->pixels)[i], 0xEE);
    }
}

}  // namespace
}  // namespace quorvelin
