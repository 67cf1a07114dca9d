/*
 * Checks a table of pixel format converters and the kernels that move images between linear and
 * tiled layout. Expected converter results come from a plain one-pixel scalar model, which takes
 * its half floats from a double-precision reference; generated source blocks pass through table
 * and model, and the output bytes must agree exactly. The layout tests import a linear image,
 * compare it pixel by pixel, and export it again. A recurring theme is the two ranges of 16-bit
 * grey: full range ends at 65535, the other at 32767. The last checks pin format codes, variant
 * numbers and the bit masks used to step through tiled indices.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/pixel_format.h"
#include "kernels/image/image_convert.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin {
namespace {

using test::bitsToFloat;
using test::floatToBits;

// Nearest half with ties away from zero, no subnormals, computed in double.
uint16_t referenceHalf(float x) {
    // Taking the sign from the raw bits keeps it for negative zero and for NaN, where a comparison
    // with zero would lose it.
    const uint32_t bits = floatToBits(x);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
    if (std::isnan(x)) return sign | 0x7e00;
    const double a = std::fabs(static_cast<double>(x));
    // 65520 is halfway between 65504, the largest finite half, and 65536, so with ties going up it
    // already becomes infinity. The early return also keeps infinity away from frexp and stops the
    // exponent field from overflowing below.
    if (a >= 65520.0) return sign | 0x7c00;
    // Values under 2^-14 are flushed before any rounding, so even the float just below that limit
    // gives a signed zero and not 0x0400.
    if (a < std::ldexp(1.0, -14)) return sign;
    int e2;
    std::frexp(a, &e2);
    // frexp returns a fraction in [0.5, 1), while a half stores a significand in [1, 2), so the
    // exponent is one lower.
    int e = e2 - 1;
    // Scales the fraction to 10 bits and rounds by adding one half and flooring. For 1 + 1/2048
    // the scaled fraction is 0.5, so q is 1 and the result 0x3c01. For 65519 it is about 1023.47,
    // which stays at 1023 and gives 0x7bff.
    double q = std::floor((a / std::ldexp(1.0, e) - 1.0) * 1024.0 + 0.5);
    // Rounding up from just under 2 overflows the 10-bit field, so the carry has to move into the
    // exponent, leaving a zero mantissa.
    if (q >= 1024.0) {
        q = 0;
        ++e;
    }
    return static_cast<uint16_t>(sign | (e + 15) << 10 | static_cast<uint32_t>(q));
}

TEST(FloatToHalf, KnownValues) {
    struct Case {
        float x;
        uint16_t half;
    };
    const Case cases[] = {
        {1.0f, 0x3c00},        {-0.0f, 0x8000},       {65504.0f, 0x7bff},   {65520.0f, 0x7c00},
        {65519.0f, 0x7bff},    {std::ldexp(1.0f, -15), 0x0000},           {-INFINITY, 0xfc00},
        {INFINITY, 0x7c00},    {std::ldexp(1.0f, -14), 0x0400},           {0.5f, 0x3800},
        {-2.0f, 0xc000},       {1.0f + 1.0f / 2048, 0x3c01},  // a tie goes away from zero
    };
    for (const Case& c : cases) EXPECT_EQ(floatToHalf(c.x), c.half) << c.x;
    // NaN inputs are built from bits so that sign and payload are exact. The payload is dropped
    // and the sign kept: both 0x7fc00000 and the signalling 0x7f800001 must become 0x7e00.
    EXPECT_EQ(floatToHalf(bitsToFloat(0x7fc00000)), 0x7e00);
    EXPECT_EQ(floatToHalf(bitsToFloat(0xffc00001)), 0xfe00);
    EXPECT_EQ(floatToHalf(bitsToFloat(0x7f800001)), 0x7e00);
}

// Every exponent and sign with several mantissa tails, scalar and vector.
std::vector<float> floatPatterns() {
    // The high half supplies sign, exponent and the top 7 mantissa bits. A half drops the low 13
    // mantissa bits, so the tails 0x0fff, 0x1000 and 0x1001 lie just below, on and just above a
    // rounding tie. That makes 65536 * 6 = 393216 values.
    std::vector<float> values;
    for (uint32_t high = 0; high < 65536; ++high)
        for (uint32_t low : {0x0000u, 0x0fffu, 0x1000u, 0x1001u, 0x7fffu, 0xffffu})
            values.push_back(bitsToFloat(high << 16 | low));
    return values;
}

TEST(FloatToHalf, MatchesReferenceOverAllExponents) {
    for (float x : floatPatterns()) ASSERT_EQ(floatToHalf(x), referenceHalf(x)) << std::hex << floatToBits(x);
}

// ---- The scalar model of every converter -----------------------------------------
float clampNanZero(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }
// The two clamps agree on ordinary numbers and infinities and differ just for NaN, since a
// comparison with NaN is false: the one above then falls to 0, this one to 1. Swapping the order
// of the tests would change the NaN result, so each model cell has to pick the right one.
float clampNanOne(float x) { return x < 1.0f ? (x > 0.0f ? x : 0.0f) : 1.0f; }
// Expects a value already clamped to [0, 1]; the cast truncates, so adding 0.5 first rounds to
// nearest. With scale 255, an input of 0.5 gives 127.5, then 128.0, hence 128; an input of 1 gives
// 255.5, hence 255.
uint32_t quant(float clamped, float scale) {
    const float product = clamped * scale;
    const float sum = product + 0.5f;
    return static_cast<uint32_t>(static_cast<int32_t>(sum));
}

struct Pixel {
    uint8_t bytes[16];
};

// The index counts elements of T, not bytes. Copying through memcpy permits reads from byte
// buffers at unaligned positions and avoids aliasing trouble.
template <typename T>
T read(const uint8_t* p, uint32_t i) {
    T v;
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    return v;
}
template <typename T>
void write(uint8_t* p, uint32_t i, T v) {
    std::memcpy(p + i * sizeof(T), &v, sizeof(T));
}
// Grey sources pass the same value three times and a fixed opaque alpha, 65535 for integers or
// 0x3c00 for half floats.
void writeRgba16(uint8_t* d, uint16_t a, uint16_t b, uint16_t c, uint16_t alpha) {
    write<uint16_t>(d, 0, a);
    write<uint16_t>(d, 1, b);
    write<uint16_t>(d, 2, c);
    write<uint16_t>(d, 3, alpha);
}
void writeRgba32F(uint8_t* d, float a, float b, float c, float alpha) {
    write<float>(d, 0, a);
    write<float>(d, 1, b);
    write<float>(d, 2, c);
    write<float>(d, 3, alpha);
}

// Converts one pixel; false for a cell without a converter.
bool modelPixel(uint32_t from, uint32_t to, bool full, const uint8_t* s, uint8_t* d) {
    const uint32_t bytes = (1u << bitsPerPixelLog2[from]) / 8;
    // Equal codes are a raw copy in both ranges, with no clamping and no change to NaN bits. For
    // L8, Rgba16, L16F and Rgba16F sources this is the one conversion the model knows; their other
    // cells end at the final return false.
    if (from == to) {
        std::memcpy(d, s, bytes);
        return true;
    }
    // The rounded reciprocals are part of the expected result: output is compared bit for bit, and
    // dividing instead could differ in the last place.
    const float inv65535 = 1.0f / 65535.0f, inv32767 = 1.0f / 32767.0f, third = 1.0f / 3.0f;
    if (from == PixelFormatL16) {
        const uint32_t v = read<uint16_t>(s, 0);
        // Outside full range, 32767 is full scale, so the value is doubled and its top bit copied
        // into the freed low bit. That maps 32767 to 65535 and 16384 to 32769, where doubling
        // alone would stop at 65534.
        const uint16_t u = static_cast<uint16_t>(full ? v : (v * 2 | v >> 14));
        const float scale = full ? inv65535 : inv32767;
        switch (to) {
            case PixelFormatL8: d[0] = static_cast<uint8_t>(v >> 8); return true;
            case PixelFormatRgba8: {
                // Full range keeps the high byte of 16 bits; the other range keeps the top 8 of 15
                // bits, so 32767 >> 7 is 255.
                const uint8_t g = static_cast<uint8_t>(full ? v >> 8 : v >> 7);
                d[0] = d[1] = d[2] = g;
                d[3] = 255;
                return true;
            }
            case PixelFormatRgba16: writeRgba16(d, u, u, u, 65535); return true;
            // The single-channel float targets scale v by the reciprocal of its own range, while
            // the four-channel ones below use the widened u with 1/65535. The two routes can round
            // differently, so they must not be merged.
            case PixelFormatL16F: write<uint16_t>(d, 0, referenceHalf(static_cast<float>(v) * scale)); return true;
            case PixelFormatL32F: write<float>(d, 0, static_cast<float>(v) * scale); return true;
            case PixelFormatRgba16F: {
                const uint16_t h = referenceHalf(static_cast<float>(u) * inv65535);
                writeRgba16(d, h, h, h, 0x3c00);
                return true;
            }
            case PixelFormatRgba32F: {
                const float f = static_cast<float>(u) * inv65535;
                writeRgba32F(d, f, f, f, 1.0f);
                return true;
            }
        }
    }
    if (from == PixelFormatRgba8) {
        const uint32_t r = s[0], g = s[1], b = s[2];
        // Adding 1 before dividing by 3 rounds to the nearest integer: a channel sum of 1 gives 0
        // and a sum of 2 gives 1. Alpha takes no part in grey results.
        const uint32_t mean = (r + g + b + 1) / 3;
        // Float targets start from the unrounded channel sum, since 765 = 3 * 255, and so keep the
        // thirds that the integer mean loses.
        const float sum = static_cast<float>(r + g + b) * (1.0f / 765.0f);
        switch (to) {
            case PixelFormatL8: d[0] = static_cast<uint8_t>(mean); return true;
            // Multiplying by 257 repeats the byte in both halves, so 255 becomes 65535. The shift
            // then brings it down to 32767 when the range is not full.
            case PixelFormatL16: write<uint16_t>(d, 0, static_cast<uint16_t>(full ? mean * 257 : mean * 257 >> 1)); return true;
            case PixelFormatRgba16:
                for (int c = 0; c < 4; ++c) write<uint16_t>(d, c, static_cast<uint16_t>(s[c] * 257));
                return true;
            case PixelFormatL16F: write<uint16_t>(d, 0, referenceHalf(sum)); return true;
            case PixelFormatL32F: write<float>(d, 0, sum); return true;
            case PixelFormatRgba16F:
                for (int c = 0; c < 4; ++c) write<uint16_t>(d, c, referenceHalf(static_cast<float>(s[c]) * (1.0f / 255.0f)));
                return true;
            case PixelFormatRgba32F:
                for (int c = 0; c < 4; ++c) write<float>(d, c, static_cast<float>(s[c]) * (1.0f / 255.0f));
                return true;
        }
    }
    if (from == PixelFormatL32F) {
        const float v = read<float>(s, 0);
        switch (to) {
            // From L32F a NaN becomes full scale in the grey integer targets but zero in the
            // colour ones below. Rgba32F sources follow the opposite pairing.
            case PixelFormatL8: d[0] = static_cast<uint8_t>(quant(clampNanOne(v), 255.0f)); return true;
            case PixelFormatL16:
                write<uint16_t>(d, 0, static_cast<uint16_t>(quant(clampNanOne(v), full ? 65535.0f : 32767.0f)));
                return true;
            case PixelFormatRgba8: {
                const uint8_t g = static_cast<uint8_t>(quant(clampNanZero(v), 255.0f));
                d[0] = d[1] = d[2] = g;
                d[3] = 255;
                return true;
            }
            case PixelFormatRgba16: {
                const uint16_t g = static_cast<uint16_t>(quant(clampNanZero(v), 65535.0f));
                writeRgba16(d, g, g, g, 65535);
                return true;
            }
            // Float targets take the value unclamped, so negatives, values above 1 and NaN pass
            // on. L32F to Rgba16F has no case here and counts as a cell without a converter.
            case PixelFormatL16F: write<uint16_t>(d, 0, referenceHalf(v)); return true;
            case PixelFormatRgba32F: writeRgba32F(d, v, v, v, 1.0f); return true;
        }
    }
    if (from == PixelFormatRgba32F) {
        const float c0 = read<float>(s, 0), c1 = read<float>(s, 1), c2 = read<float>(s, 2);
        // The order of the additions is fixed because float addition is not associative; summing
        // the channels differently could change the last bit of the mean.
        const float rg = c0 + c1;
        const float mean = (rg + c2) * third;
        switch (to) {
            case PixelFormatL8: d[0] = static_cast<uint8_t>(quant(clampNanZero(mean), 255.0f)); return true;
            case PixelFormatL16:
                write<uint16_t>(d, 0, static_cast<uint16_t>(quant(clampNanZero(mean), full ? 65535.0f : 32767.0f)));
                return true;
            case PixelFormatRgba8:
                for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>(quant(clampNanOne(read<float>(s, c)), 255.0f));
                return true;
            case PixelFormatRgba16:
                for (int c = 0; c < 4; ++c)
                    write<uint16_t>(d, c, static_cast<uint16_t>(quant(clampNanOne(read<float>(s, c)), 65535.0f)));
                return true;
            // The mean is stored without a clamp, so three channels of 2 give 2.0. There is no
            // case for L16F, which makes that cell one that must write nothing.
            case PixelFormatL32F: write<float>(d, 0, mean); return true;
            case PixelFormatRgba16F:
                for (int c = 0; c < 4; ++c) write<uint16_t>(d, c, referenceHalf(read<float>(s, c)));
                return true;
        }
    }
    return false;
}

// Source blocks for each code: every 16-bit value, every 8-bit channel value
// and (for grey targets) every r, g, b triple, and float patterns.
std::vector<uint8_t> sourceBlocks(uint32_t from, bool allTriples) {
    std::vector<uint8_t> data;
    // Appends the raw bytes of a value, so the blocks hold pixels in the byte order of the
    // machine.
    auto push = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        data.insert(data.end(), b, b + n);
    };
    // Seeding from the format code gives each format its own sequence and repeats it on every run,
    // so a failing block number can be found again.
    std::mt19937 rng(from * 977 + 1);
    switch (from) {
        case PixelFormatL8:
            for (uint32_t i = 0; i < 256; ++i) data.push_back(static_cast<uint8_t>(i));
            break;
        case PixelFormatL16:
        case PixelFormatL16F:
            for (uint32_t v = 0; v < 65536; ++v) {
                const uint16_t u = static_cast<uint16_t>(v);
                push(&u, 2);
            }
            break;
        case PixelFormatRgba8:
            if (allTriples) {
                for (uint32_t v = 0; v < (1u << 24); ++v) {
                    // The counter fills the three low bytes with each possible triple, and alpha
                    // is a varying function of its low byte. A converter that let alpha leak into
                    // grey would therefore show up. The result takes 2^24 * 4 bytes, or 64 MiB.
                    const uint32_t p = v | (v * 31u & 0xffu) << 24;
                    push(&p, 4);
                }
            } else {
                // Four blocks of 256 pixels. The formulas run each channel through all 256 values
                // while keeping the channels different, so swapped channels are noticed; i >> 8
                // shifts alpha from one block to the next.
                for (uint32_t i = 0; i < 256 * 4; ++i) {
                    const uint8_t p[4] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                          static_cast<uint8_t>(i ^ 0x5a), static_cast<uint8_t>(i * 7 + (i >> 8))};
                    push(p, 4);
                }
            }
            break;
        case PixelFormatRgba16:
        case PixelFormatRgba16F:
            for (uint32_t v = 0; v < 65536; ++v) {
                // Each expression is a one-to-one mapping of 16-bit values (3 is odd, so v * 3 is
                // too), which lets a single pass cover every value in all four channels.
                const uint16_t p[4] = {static_cast<uint16_t>(v), static_cast<uint16_t>(~v), static_cast<uint16_t>(v * 3),
                                       static_cast<uint16_t>(v ^ 0x1234)};
                push(p, 8);
            }
            break;
        default: {
            std::vector<float> values = floatPatterns();
            for (uint32_t k = 0; k <= 65535; ++k) {
                // Around every quantisation boundary of 255 and 65535 steps.
                const float b = (static_cast<float>(k) + 0.5f) / 65535.0f;
                // At (k + 0.5) / 65535 the quantised result changes from k to k + 1, so the
                // neighbouring floats on both sides are tested as well. For k = 65535 the value
                // lies above 1 and exercises the clamp.
                values.push_back(b);
                values.push_back(std::nextafter(b, 0.0f));
                values.push_back(std::nextafter(b, 2.0f));
                if (k < 256) values.push_back((static_cast<float>(k) + 0.5f) / 255.0f);
            }
            std::uniform_real_distribution<float> dist(-0.25f, 1.25f);
            for (int i = 0; i < 100000; ++i) values.push_back(dist(rng));
            values.insert(values.end(), {NAN, -NAN, INFINITY, -INFINITY, 2.0f, -1.0f, 0.5f, 1.0f, 0.0f, -0.0f});
            const uint32_t channels = from == PixelFormatRgba32F ? 4 : 1;
            for (size_t i = 0; i < values.size(); ++i)
                for (uint32_t c = 0; c < channels; ++c) {
                    // Each channel walks the same list from a different offset and wraps at its
                    // end, so all channels see all values but usually not the same one within a
                    // pixel.
                    const float v = values[(i + c * 7919) % values.size()];
                    push(&v, 4);
                }
            break;
        }
    }
    const uint32_t blockBytes = (256u << bitsPerPixelLog2[from]) / 8;
    // Converters consume whole blocks of 256 pixels, so the data is padded with zeros to a block
    // boundary and the caller's loop never starts a partial block. For L32F, 690090 values grow to
    // 2696 blocks.
    data.resize((data.size() + blockBytes - 1) / blockBytes * blockBytes, 0);
    return data;
}

TEST(FormatConverters, EveryCellMatchesTheScalarModel) {
    for (uint32_t from = 0; from < 8; ++from) {
        const std::vector<uint8_t> blocksFew = sourceBlocks(from, false);
        std::vector<uint8_t> blocksAll;
        for (uint32_t to = 0; to < 8; ++to) {
            const bool greyFromRgba8 = from == PixelFormatRgba8 && !isColorFormat(static_cast<uint8_t>(to));
            // The full set of triples is large, so it is built at most once per source format and
            // just for Rgba8 to grey, where the result mixes three channels. Other targets use the
            // short list.
            if (greyFromRgba8 && blocksAll.empty()) blocksAll = sourceBlocks(from, true);
            const std::vector<uint8_t>& blocks = greyFromRgba8 ? blocksAll : blocksFew;
            const uint32_t inBytes = (256u << bitsPerPixelLog2[from]) / 8;
            const uint32_t outBytes = (256u << bitsPerPixelLog2[to]) / 8;
            const uint32_t inPixel = inBytes / 256, outPixel = outBytes / 256;
            for (uint32_t full = 0; full < 2; ++full) {
                std::vector<uint8_t> out(outBytes), expected(outBytes);
                for (size_t b = 0; b < blocks.size(); b += inBytes) {
                    // Both buffers start with the same filler byte, so a pixel the converter
                    // skips, or an output it should have left alone, shows as a difference.
                    std::memset(out.data(), 0xa5, outBytes);
                    std::memset(expected.data(), 0xa5, outBytes);
                    // The table is indexed by source code times 8 plus target code, and even a
                    // cell without a conversion must hold a function that can be called.
                    formatConverters[from * 8 + to](out.data(), blocks.data() + b, full, from);
                    bool any = false;
                    for (uint32_t p = 0; p < 256; ++p)
                        any = modelPixel(from, to, full, blocks.data() + b + p * inPixel, expected.data() + p * outPixel);
                    // The model's answer depends on the two codes alone, so the value left by the
                    // last pixel holds for the block. Such a cell must leave the filler intact,
                    // and one block is enough to show it.
                    if (!any) {
                        ASSERT_EQ(out, expected) << "empty cell " << from << "->" << to << " wrote";
                        break;
                    }
                    // The whole block is compared first because that is cheap; the pixel loop runs
                    // just on a mismatch, to name the pixel and its source word.
                    if (out != expected) {
                        for (uint32_t p = 0; p < 256; ++p) {
                            ASSERT_EQ(0, std::memcmp(out.data() + p * outPixel, expected.data() + p * outPixel, outPixel))
                                << from << "->" << to << " full " << full << " block " << b / inBytes << " pixel " << p
                                << " source word " << std::hex << read<uint32_t>(blocks.data() + b + p * inPixel, 0);
                        }
                    }
                }
            }
        }
    }
}

// Known values, through the table.
TEST(FormatConverters, WorkedExamples) {
    auto convert = [](uint32_t from, uint32_t to, bool full, const void* pixel, void* result) {
        const uint32_t inPixel = (1u << bitsPerPixelLog2[from]) / 8;
        // A converter handles 256 pixels at a time, so the input repeats one pixel to fill a
        // block. The output allows 16 bytes per pixel, the size of Rgba32F, and just its first
        // pixel is copied back; the result buffer must hold one pixel of the target format.
        std::vector<uint8_t> in(256 * inPixel), out(256 * 16);
        for (int p = 0; p < 256; ++p) std::memcpy(in.data() + p * inPixel, pixel, inPixel);
        formatConverters[from * 8 + to](out.data(), in.data(), full, from);
        std::memcpy(result, out.data(), (1u << bitsPerPixelLog2[to]) / 8);
    };
    uint8_t l8;
    uint16_t l16;
    uint8_t rgba8[4];
    float l32;
    uint16_t rgba16[4];
    // The odd alpha of 17 shows that grey results ignore it: with alpha averaged in, white would
    // fall below 255.
    const uint8_t white[4] = {255, 255, 255, 17};
    convert(PixelFormatRgba8, PixelFormatL8, true, white, &l8);
    EXPECT_EQ(l8, 255);
    convert(PixelFormatRgba8, PixelFormatL16, true, white, &l16);
    EXPECT_EQ(l16, 65535);
    convert(PixelFormatRgba8, PixelFormatL16, false, white, &l16);
    EXPECT_EQ(l16, 32767);
    // These channel sums of 1 and 2 sit on either side of the rounding point of the mean, giving 0
    // and 1.
    const uint8_t b1[4] = {0, 0, 1, 0}, rg1[4] = {1, 1, 0, 0};
    convert(PixelFormatRgba8, PixelFormatL8, false, b1, &l8);
    EXPECT_EQ(l8, 0);
    convert(PixelFormatRgba8, PixelFormatL8, false, rg1, &l8);
    EXPECT_EQ(l8, 1);
    for (auto [v, g] : {std::pair{-1.0f, 0}, {2.0f, 255}, {0.5f, 128}}) {
        convert(PixelFormatL32F, PixelFormatRgba8, false, &v, rgba8);
        EXPECT_EQ(rgba8[0], g);
        EXPECT_EQ(rgba8[2], g);
        EXPECT_EQ(rgba8[3], 255);
    }
    // A mean of 2 survives in the float target and is clamped in the 8-bit one; the alpha of 5
    // must not affect either.
    const float two[4] = {2, 2, 2, 5};
    convert(PixelFormatRgba32F, PixelFormatL32F, false, two, &l32);
    EXPECT_EQ(l32, 2.0f);
    convert(PixelFormatRgba32F, PixelFormatL8, false, two, &l8);
    EXPECT_EQ(l8, 255);
    // Each is full scale in its own range, so both must reach 255, and 32767 must also give
    // exactly 1.0f and 65535.
    const uint16_t one = 32767, fullOne = 65535;
    convert(PixelFormatL16, PixelFormatRgba8, false, &one, rgba8);
    EXPECT_EQ(rgba8[0], 255);
    convert(PixelFormatL16, PixelFormatL32F, false, &one, &l32);
    EXPECT_EQ(l32, 1.0f);
    convert(PixelFormatL16, PixelFormatRgba16, false, &one, rgba16);
    EXPECT_EQ(rgba16[0], 65535);
    convert(PixelFormatL16, PixelFormatRgba8, true, &fullOne, rgba8);
    EXPECT_EQ(rgba8[0], 255);
    // NaN: zero through one clamp order, full scale through the other.
    const float nan = NAN;
    const float nan4[4] = {NAN, NAN, NAN, NAN};
    convert(PixelFormatL32F, PixelFormatRgba8, false, &nan, rgba8);
    EXPECT_EQ(rgba8[0], 0);
    convert(PixelFormatL32F, PixelFormatRgba16, false, &nan, rgba16);
    EXPECT_EQ(rgba16[0], 0);
    convert(PixelFormatRgba32F, PixelFormatL8, false, nan4, &l8);
    EXPECT_EQ(l8, 0);
    convert(PixelFormatRgba32F, PixelFormatL16, true, nan4, &l16);
    EXPECT_EQ(l16, 0);
    convert(PixelFormatL32F, PixelFormatL8, false, &nan, &l8);
    EXPECT_EQ(l8, 255);
    convert(PixelFormatL32F, PixelFormatL16, true, &nan, &l16);
    EXPECT_EQ(l16, 65535);
    convert(PixelFormatRgba32F, PixelFormatRgba8, false, nan4, rgba8);
    EXPECT_EQ(rgba8[1], 255);
    convert(PixelFormatRgba32F, PixelFormatRgba16, false, nan4, rgba16);
    EXPECT_EQ(rgba16[3], 65535);
}

// ---- Layout kernels --------------------------------------------------------------------
constexpr uint8_t kWorkingFormats[4] = {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F};

void fillRandom(test::TestImage& image, uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint8_t& b : image.bytes) b = static_cast<uint8_t>(rng());
}

TEST(LayoutKernels, ImportPlacesPixelsAtTheirTiledIndex) {
    // Sizes are base-2 logarithms, so {6, 5} is 64 by 32 pixels. With tiles of 16 by 16, a
    // logarithm of 4 means a single tile, which is why tile counts below are 1 << (w - 4).
    const std::pair<uint32_t, uint32_t> sizes[] = {{4, 4}, {6, 5}, {5, 7}, {7, 4}};
    for (uint8_t format : kWorkingFormats) {
        for (auto [w, h] : sizes) {
            test::TestImage linear(w, h, format | LinearLayoutFlag);
            test::TestImage tiled(w, h, format);
            fillRandom(linear, w * 100 + h + format);
            // The kernel number combines a base, 0x600 for import or 0x604 for export, with the
            // format's variant in the low bits.
            KernelJob job = test::makeJob(0x600 | KernelVariantIndex(format), tiled.image(), linear.image());
            // Set-up and tile phases do nothing.
            test::runRange(&job, 0, 0, 1u << (w - 4), 1u << (h - 4), KernelTaskPhaseInit);
            test::runRange(&job, 0, 0, 1u << (w - 4), 1u << (h - 4), KernelTaskPhaseRunTile);
            for (uint32_t y = 0; y < tiled.height(); ++y)
                for (uint32_t x = 0; x < tiled.width(); ++x) ASSERT_EQ(tiled.get<uint8_t>(x, y), 0);
            // Two bands cover the image.
            const uint32_t tilesX = 1u << (w - 4), tilesY = 1u << (h - 4);
            // The upper bounds are exclusive. With one row of tiles, half of it would be an empty
            // range, so the first call takes the whole image and the second is skipped; with 8
            // rows the bands are 0 to 4 and 4 to 8. The second band also shows that the combined
            // phase does the copying.
            test::runRange(&job, 0, 0, tilesX, tilesY / 2 ? tilesY / 2 : tilesY);
            if (tilesY > 1) test::runRange(&job, 0, tilesY / 2, tilesX, tilesY, KernelTaskPhaseInitAndRun);
            const uint32_t px = test::pixelSize(format);
            for (uint32_t y = 0; y < tiled.height(); ++y)
                for (uint32_t x = 0; x < tiled.width(); ++x) {
                    if (format == PixelFormatL16) {
                        // Import halves L16 into the 0 to 32767 range; other formats are moved
                        // unchanged. Those are compared as bytes because random bits can form
                        // float NaNs, which never compare equal as numbers.
                        ASSERT_EQ(tiled.get<uint16_t>(x, y), linear.get<uint16_t>(x, y) >> 1) << x << "," << y;
                    } else {
                        ASSERT_EQ(0, std::memcmp(tiled.at(x, y), linear.at(x, y), px)) << x << "," << y;
                    }
                }
            // And back: the tiled image's values come out where they were.
            test::TestImage back(w, h, format | LinearLayoutFlag);
            KernelJob out = test::makeJob(0x604 | KernelVariantIndex(format), back.image(), tiled.image());
            test::runRange(&out, 0, 0, tilesX, tilesY);
            for (uint32_t y = 0; y < tiled.height(); ++y)
                for (uint32_t x = 0; x < tiled.width(); ++x) {
                    if (format == PixelFormatL16) {
                        const uint16_t v = tiled.get<uint16_t>(x, y);
                        // Inverse of the import step: double, then add the top bit, so 32767
                        // returns to 65535. The cast matches the 16-bit store.
                        ASSERT_EQ(back.get<uint16_t>(x, y), static_cast<uint16_t>(v * 2 + (v >> 14)));
                    } else {
                        ASSERT_EQ(0, std::memcmp(back.at(x, y), tiled.at(x, y), px));
                    }
                }
        }
    }
}

TEST(LayoutKernels, L16RangesRoundTrip) {
    test::TestImage linear(8, 8, PixelFormatL16 | LinearLayoutFlag);
    test::TestImage tiled(8, 8, PixelFormatL16);
    test::TestImage back(8, 8, PixelFormatL16 | LinearLayoutFlag);
    // A 256 by 256 image has exactly 65536 pixels, so each 16-bit value appears once, with its low
    // byte as x and its high byte as y.
    for (uint32_t v = 0; v < 65536; ++v) linear.set<uint16_t>(v & 255, v >> 8, static_cast<uint16_t>(v));
    KernelJob in = test::makeJob(0x600, tiled.image(), linear.image());
    KernelJob out = test::makeJob(0x604, back.image(), tiled.image());
    test::runRange(&in, 0, 0, 16, 16);
    test::runRange(&out, 0, 0, 16, 16);
    EXPECT_EQ(tiled.get<uint16_t>(255, 255), 32767);
    EXPECT_EQ(back.get<uint16_t>(255, 255), 65535);
    // Pixel (1, 0) holds 1; import shifts it to 0 and export cannot restore the lost bit, so a
    // linear image need not survive the round trip unchanged.
    EXPECT_EQ(tiled.get<uint16_t>(1, 0), 0);
    EXPECT_EQ(back.get<uint16_t>(1, 0), 0);
    // Internal values survive export and import unchanged.
    test::TestImage tiled2(8, 8, PixelFormatL16);
    // The exported value is 2v plus 0 or 1, and shifting it right by one gives v again, so a
    // second import must reproduce the first byte for byte.
    KernelJob in2 = test::makeJob(0x600, tiled2.image(), back.image());
    test::runRange(&in2, 0, 0, 16, 16);
    EXPECT_EQ(0, std::memcmp(tiled2.record.pixels, tiled.record.pixels, imageByteSize(tiled.image())));
    // 16384 exports as 32769.
    tiled.set<uint16_t>(3, 3, 16384);
    // Pixel (3, 3) lies in the first tile, so exporting that one tile suffices. The edit comes
    // after the byte comparison above, which it would otherwise break.
    test::runRange(&out, 0, 0, 1, 1);
    EXPECT_EQ(back.get<uint16_t>(3, 3), 32769);
}

TEST(ConvertPixelBlock, ConvertsEachTileFromItsBlockInEitherLayout) {
    for (uint8_t layout : {uint8_t{0}, LinearLayoutFlag}) {
        test::TestImage in(6, 5, PixelFormatRgba8 | layout);
        test::TestImage out(6, 5, PixelFormatL16 | layout);
        fillRandom(in, 7 + layout);
        KernelJob job = test::makeJob(0x608, out.image(), in.image());
        test::runTiles(&job);
        for (uint32_t y = 0; y < in.height(); ++y)
            for (uint32_t x = 0; x < in.width(); ++x) {
                const uint8_t* p = in.at(x, y);
                const uint32_t mean = (p[0] + p[1] + p[2] + 1u) / 3u;
                // The input's flag selects full range.
                const uint32_t expected = layout ? mean * 257 : (mean * 257) >> 1;
                ASSERT_EQ(out.get<uint16_t>(x, y), expected) << x << "," << y;
            }
    }
    // Full-range rules follow the input's flag even when the output lacks it.
    test::TestImage in(4, 4, PixelFormatL16 | LinearLayoutFlag);
    test::TestImage out(4, 4, PixelFormatRgba8);
    in.set<uint16_t>(0, 0, 65535);
    KernelJob job = test::makeJob(0x608, out.image(), in.image());
    test::runTiles(&job);
    EXPECT_EQ(out.get<uint8_t>(0, 0), 255);
}

TEST(ConvertPixelBlock, CodesWithoutConvertersWriteNothing) {
    test::TestImage in(4, 4, PixelFormatBc1);
    test::TestImage out(4, 4, PixelFormatRgba8);
    // The fill covers the whole image: 16 * 16 pixels of 4 bytes are 1024 bytes.
    std::memset(out.record.pixels, 0x77, 1024);
    KernelJob job = test::makeJob(0x608, out.image(), in.image());
    test::runTiles(&job);
    // 0x1f is 31, outside the 13 codes whose sizes the Conventions test fixes. The output is not
    // refilled between the runs, so the final loop checks both at once.
    in.record.format = 0x1f;
    test::runTiles(&job);
    for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(static_cast<uint8_t*>(out.record.pixels)[i], 0x77);
}

TEST(Conventions, TablesAndMasks) {
    // Entries are base-2 logarithms of bits per pixel: 3 is 8 bits and 7 is 128. An entry of 2
    // means 4 bits, for which a size formula such as (1 << n) / 8 gives 0 bytes, so per-pixel byte
    // sizes make sense from 3 upwards.
    const uint8_t bits[13] = {3, 4, 5, 6, 4, 5, 6, 7, 2, 3, 3, 2, 3};
    for (uint32_t c = 0; c < 13; ++c) EXPECT_EQ(bitsPerPixelLog2[c], bits[c]);
    for (uint32_t c = 13; c < 32; ++c) EXPECT_GE(bitsPerPixelLog2[c], 2) << c;
    EXPECT_EQ(KernelVariantIndex(PixelFormatL16), 0u);
    EXPECT_EQ(KernelVariantIndex(PixelFormatL32F), 1u);
    // The layout flag must not influence the variant number, since jobs combine it with kernel
    // numbers for both layouts.
    EXPECT_EQ(KernelVariantIndex(PixelFormatRgba8 | LinearLayoutFlag), 2u);
    EXPECT_EQ(KernelVariantIndex(PixelFormatRgba32F), 3u);
    EXPECT_TRUE(isColorFormat(PixelFormatBc1));
    EXPECT_FALSE(isColorFormat(PixelFormatBc4));
    EXPECT_TRUE(isColorFormat(PixelFormatRgba16F));
    EXPECT_FALSE(isColorFormat(PixelFormatL32F));
    EXPECT_TRUE(isFloatFormat(PixelFormatL16F));
    EXPECT_FALSE(isFloatFormat(PixelFormatBc5));
    // Stepping x and y with the masks wraps around the image.
    for (auto [w, h] : {std::pair{4u, 4u}, {6u, 5u}, {5u, 8u}, {14u, 14u}}) {
        const TiledStepMasks m = tiledStepMasks(w, h);
        // The x and y masks share no bit and together fill the low w + h bits, so each pixel has
        // its own index and none are left over.
        EXPECT_EQ(m.xMask & m.yMask, 0u);
        EXPECT_EQ(m.xMask | m.yMask, (1u << (w + h)) - 1u);
        const uint32_t xAll = tiledXAll(w);
        for (uint32_t x : {0u, 3u, 4u, 15u, 16u, (1u << w) - 1u}) {
            // One x step adds 1 while 0x3c fills bits 2 to 5, which belong to y, so a carry out of
            // bit 1 runs through them to the next x bit; the mask then clears them. From x = 3, 3
            // + 0x3d = 0x40. At the last column the carry leaves the mask and x returns to 0. For
            // w = 4, x = 16 is already past the edge and must step to 1.
            const uint32_t next = (tiledXPart(x) + (0x3c | 1u)) & m.xMask;
            EXPECT_EQ(next, tiledXPart((x + 1) & ((1u << w) - 1))) << w << " x " << x;
        }
        for (uint32_t y : {0u, 15u, 16u, (1u << h) - 1u}) {
            // The same trick for y: bit 2 is the lowest y bit, so adding 4 is one step, and the x
            // bits are filled with ones to let the carry pass between separated groups of y bits.
            const uint32_t next = (tiledYPart(y, w) + (xAll | 4u)) & m.yMask;
            EXPECT_EQ(next, tiledYPart((y + 1) & ((1u << h) - 1), w)) << w << " y " << y;
        }
    }
}

}  // namespace
}  // namespace quorvelin

namespace quorvelin {
namespace {
// Images beyond the caches take another store path; the pixels stay the same.
TEST(LayoutKernels, LargeImagesRoundTrip) {
    for (uint8_t format : {PixelFormatL16, PixelFormatRgba8, PixelFormatRgba32F}) {
        // These sizes take at least 4 MiB per image: 1024 * 2048 * 2 bytes for L16, 1024 * 1024 *
        // 4 for Rgba8 and 16 MiB for Rgba32F. Making them smaller could bring them back to the
        // ordinary path.
        const uint32_t w = 10, h = format == PixelFormatL16 ? 11 : 10;
        test::TestImage linear(w, h, format | LinearLayoutFlag), tiled(w, h, format), back(w, h, format | LinearLayoutFlag);
        std::mt19937 rng(format);
        for (uint8_t& b : linear.bytes) b = static_cast<uint8_t>(rng());
        KernelJob in = test::makeJob(0x600 | KernelVariantIndex(format), tiled.image(), linear.image());
        KernelJob out = test::makeJob(0x604 | KernelVariantIndex(format), back.image(), tiled.image());
        test::runRange(&in, 0, 0, 1u << (w - 4), 1u << (h - 4));
        test::runRange(&out, 0, 0, 1u << (w - 4), 1u << (h - 4));
        // Checking every seventh row saves time, and as 7 is odd the rows still fall on all 16
        // positions within a tile.
        for (uint32_t y = 0; y < tiled.height(); y += 7)
            for (uint32_t x = 0; x < tiled.width(); ++x) {
                if (format == PixelFormatL16) {
                    const uint16_t v = linear.get<uint16_t>(x, y);
                    ASSERT_EQ(tiled.get<uint16_t>(x, y), v >> 1);
                    // v >> 15 is the top bit of the halved value, so this is the export rule
                    // applied to v >> 1: 65535 comes back whole, while 1 comes back as 0.
                    ASSERT_EQ(back.get<uint16_t>(x, y), static_cast<uint16_t>((v >> 1) * 2 + (v >> 15)));
                } else {
                    ASSERT_EQ(0, std::memcmp(tiled.at(x, y), linear.at(x, y), test::pixelSize(format)));
                    ASSERT_EQ(0, std::memcmp(back.at(x, y), linear.at(x, y), test::pixelSize(format)));
                }
            }
    }
}
}  // namespace
}  // namespace quorvelin
