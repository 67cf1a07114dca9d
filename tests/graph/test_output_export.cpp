/*
 * Exports working images through exportOutput and compares the textures byte for byte with a
 * scalar model of the conversions, the mip reduction and the block layout. A test fills an image
 * from a pattern, runs the same pattern through mipChain or rgba8Chain, and turns the levels into
 * host bytes with hostPixel or modelBlocks. The result lands either in an engine block, which the
 * test releases, or in memory from the HostTexture callback, found through one static pointer that
 * must be set before the export. As the comparison is exact, the model's order of additions and
 * roundings is part of what is tested.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "graph/image_ops.h"
#include "graph/output_export.h"
#include "graph/test_image_ops_fixture.h"
#include "kernels/image/test_block_model.h"

namespace quorvelin::graphtest {
namespace {

// ---- A scalar model of the working formats and of the host conversions -------------

// One pixel of a working image: integer channels (L16 internal range, Rgba8
// bytes) or floats; grey formats use channel 0.
struct Px {
    // Just one of the two arrays is filled, according to the format; the other stays zero. The
    // reductions run over four channels regardless, which is harmless for grey because the unused
    // ones are zero.
    std::array<int32_t, 4> i{};
    std::array<float, 4> f{};
};
using Level = std::vector<Px>;  // row-major, width from the caller

// A format with a function that gives its pixel at a position. The image and the model both call
// it, so they start from the same values without sharing any storage.
struct WorkingPattern {
    uint8_t format;
    Px (*at)(uint32_t x, uint32_t y);
};

// The modulus keeps the value within 0 to 32767, the range of the internal L16 format. At (1, 1)
// the value is 131 + 977 + 1 = 1109.
Px patternL16(uint32_t x, uint32_t y) {
    Px p;
    p.i[0] = static_cast<int32_t>((x * 131 + y * 977 + x * y) % 32768);
    return p;
}
Px patternRgba8(uint32_t x, uint32_t y) {
    Px p;
    p.i = {static_cast<int32_t>((x * 7 + y * 3) & 255), static_cast<int32_t>((x * x + y) & 255),
           static_cast<int32_t>((x ^ (y * 5)) & 255), static_cast<int32_t>((x + y * 11 + 40) & 255)};
    return p;
}
// Values run from -0.0625 to 1.109375, so both ends of the clamp to 0..1 are exercised. They are
// multiples of 1/256 and thus exact as floats.
Px patternL32F(uint32_t x, uint32_t y) {
    Px p;
    p.f[0] = static_cast<float>((x * 37 + y * 11) % 301) / 256.0f - 0.0625f;
    return p;
}
// Red goes slightly above 1 (66/64) and green down to -0.125, which reaches both sides of the
// clamp; blue and alpha stay within 0..1.
Px patternRgba32F(uint32_t x, uint32_t y) {
    Px p;
    p.f = {static_cast<float>((x * 5 + y) % 67) / 64.0f, static_cast<float>((x + 3 * y) % 129) / 128.0f - 0.125f,
           static_cast<float>((x * y) % 33) / 32.0f, static_cast<float>((x + y) % 17) / 16.0f};
    return p;
}
// Tests pick entries by index, so the order matters: 0 is L16, 1 is L32F, 2 is Rgba8 and 3 is
// Rgba32F.
const WorkingPattern kPatterns[] = {
    {PixelFormatL16, patternL16},
    {PixelFormatL32F, patternL32F},
    {PixelFormatRgba8, patternRgba8},
    {PixelFormatRgba32F, patternRgba32F},
};

uint32_t channelsOf(uint8_t format) { return isColorFormat(format) ? 4 : 1; }

// The channel type must match the image's format, as setChannel writes elements of the type it is
// given. The narrowing casts lose nothing, because the patterns stay within the range of their
// format.
void writePixel(TiledImage* im, uint32_t x, uint32_t y, const Px& p) {
    const uint8_t format = pixelFormatCode(im->format);
    for (uint32_t c = 0; c < channelsOf(format); ++c) {
        if (format == PixelFormatL16) setChannel<uint16_t>(im, x, y, c, static_cast<uint16_t>(p.i[c]));
        if (format == PixelFormatRgba8) setChannel<uint8_t>(im, x, y, c, static_cast<uint8_t>(p.i[c]));
        if (isFloatFormat(format)) setChannel<float>(im, x, y, c, p.f[c]);
    }
}

// Rounds halves up: avg(1, 2) is 2. Nested averages can therefore drift upwards, and the order of
// nesting shows in the result.
int32_t avg(int32_t a, int32_t b) { return (a + b + 1) >> 1; }

// Bilinear weight step of the resampler for 16-bit weights.
int32_t lerp16(int32_t a, int32_t b, uint32_t f) {
    // The + 1 makes a weight of zero exact: (a + 1) * 65535 >> 16 gives a back for the values used
    // here. At f = 0x8000, a = 100 and b = 101 give 50 + 51 = 101. The products stay below 2^32,
    // since a + 1 is at most 32768. Each half is cut down separately before the sum.
    const uint32_t s = ((static_cast<uint32_t>(a) + 1) * (65535 - f) >> 16) + ((static_cast<uint32_t>(b) + 1) * f >> 16);
    return static_cast<int32_t>(s > 32767 ? 32767 : s);
}

// 2:1 reduction in both axes.
Level downsample(const Level& src, uint32_t w, uint8_t format) {
    // The height is not passed but follows from the number of pixels and the width 2^w. Both sides
    // must be at least 2, or the result would be empty; mipChain calls this only for results of 16
    // x 16 and up.
    const uint32_t W = (1u << w) / 2, H = static_cast<uint32_t>(src.size() >> w) / 2;
    Level out(W * H);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            // The multiplication binds before the shift, so this is row 2y times the width, plus
            // column 2x.
            const Px& tl = src[(2 * y << w) + 2 * x];
            const Px& tr = src[(2 * y << w) + 2 * x + 1];
            const Px& bl = src[((2 * y + 1) << w) + 2 * x];
            const Px& br = src[((2 * y + 1) << w) + 2 * x + 1];
            Px& o = out[y * W + x];
            for (uint32_t c = 0; c < 4; ++c) {
                switch (format) {
                    case PixelFormatL16:
                        // L16 averages down the columns first and Rgba8 along the rows, and the
                        // rounding makes these differ. With tl = 0, bl = 1, tr = 0 and br = 3 the
                        // column order gives avg(1, 2) = 2, the row order avg(0, 2) = 1.
                        o.i[c] = avg(avg(tl.i[c], bl.i[c]), avg(tr.i[c], br.i[c]));
                        break;
                    case PixelFormatRgba8:
                        o.i[c] = avg(avg(tl.i[c], tr.i[c]), avg(bl.i[c], br.i[c]));
                        break;
                    case PixelFormatL32F:
                        // L32F adds br before bl, the colour format bl before br. Float addition
                        // is not associative, so swapping them can change the last bit and break
                        // the exact comparison.
                        o.f[c] = (((tl.f[c] + tr.f[c]) + br.f[c]) + bl.f[c]) * 0.25f;
                        break;
                    default:
                        o.f[c] = (((tl.f[c] + tr.f[c]) + bl.f[c]) + br.f[c]) * 0.25f;
                }
            }
        }
    return out;
}

// Bilinear resampling by diag(sx, sy) of a level of 2^w x 2^h, wrapping: the
// samples of a halved axis sit half-way between two source pixels, those of a
// kept axis on one.
Level bilinearHalve(const Level& src, uint32_t w, uint32_t h, bool halveX, bool halveY, uint8_t format) {
    const uint32_t SW = 1u << w, SH = 1u << h;
    const uint32_t W = halveX ? SW / 2 : SW, H = halveY ? SH / 2 : SH;
    // 0x8000 is half of 65536, a sample midway between two pixels. A weight of zero leaves a kept
    // axis unchanged.
    const uint32_t fx = halveX ? 0x8000 : 0, fy = halveY ? 0x8000 : 0;
    Level out(W * H);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const uint32_t sx = halveX ? 2 * x : x, sy = halveY ? 2 * y : y;
            const Px& tl = src[sy * SW + sx];
            // The wrap matters for a kept axis, where sx + 1 can reach the width. The weight there
            // is zero, so the wrapped pixel adds nothing, but the index has to stay in range. On a
            // halved axis sx + 1 is at most the width minus 1.
            const Px& tr = src[sy * SW + (sx + 1) % SW];
            const Px& bl = src[((sy + 1) % SH) * SW + sx];
            const Px& br = src[((sy + 1) % SH) * SW + (sx + 1) % SW];
            Px& o = out[y * W + x];
            for (uint32_t c = 0; c < 4; ++c) {
                if (isFloatFormat(format)) {
                    const float ffx = static_cast<float>(fx) * (1.0f / 65536.0f);
                    const float ffy = static_cast<float>(fy) * (1.0f / 65536.0f);
                    const float top = tl.f[c] + (tr.f[c] - tl.f[c]) * ffx;
                    const float bottom = bl.f[c] + (br.f[c] - bl.f[c]) * ffx;
                    o.f[c] = top + (bottom - top) * ffy;
                } else {
                    // Interpolates along x in both rows, then along y. The integer steps truncate,
                    // so doing y first could give another value.
                    o.i[c] = lerp16(lerp16(tl.i[c], tr.i[c], fx), lerp16(bl.i[c], br.i[c], fx), fy);
                }
            }
        }
    return out;
}

// Every level of the chain in the working format, as the export builds it.
std::vector<Level> mipChain(const WorkingPattern& pattern, uint32_t w, uint32_t h, uint32_t levels) {
    // Each level is made from the one before it and not from level 0, so rounding carries down the
    // chain as it does in the export.
    std::vector<Level> chain;
    Level level0;
    for (uint32_t y = 0; y < (1u << h); ++y)
        for (uint32_t x = 0; x < (1u << w); ++x) level0.push_back(pattern.at(x, y));
    chain.push_back(level0);
    uint32_t lw = w, lh = h;
    for (uint32_t i = 1; i < levels; ++i) {
        // A side that has reached one pixel stays there while the other goes on shrinking.
        const uint32_t nw = lw ? lw - 1 : 0, nh = lh ? lh - 1 : 0;
        // The 2:1 reduction applies as long as the new level is at least 16 pixels on both sides;
        // smaller levels use the bilinear path. From 256 x 64, levels 1 and 2 (128 x 32 and 64 x
        // 16) are reduced 2:1, while level 3 (32 x 8) is bilinear.
        if (nw >= 4 && nh >= 4)
            chain.push_back(downsample(chain.back(), lw, pattern.format));
        else
            chain.push_back(bilinearHalve(chain.back(), lw, lh, lw > 0, lh > 0, pattern.format));
        // Updated only after the level is made, since both reductions need the size of the source.
        lw = nw;
        lh = nh;
    }
    return chain;
}

std::vector<uint8_t> le16(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
// Goes through the bit pattern so that floats are compared bit for bit, with no tolerance.
std::vector<uint8_t> leFloat(float v) {
    const uint32_t b = floatBits(v);
    return {static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b >> 16),
            static_cast<uint8_t>(b >> 24)};
}
float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
// Clamps first, so the conversion to unsigned never sees a negative pattern value, then rounds to
// nearest: 0.5 at scale 255 is 127.5 + 0.5, giving 128.
uint32_t scaled(float v, float scale) { return static_cast<uint32_t>(clamp01(v) * scale + 0.5f); }

// The host bytes of one working pixel in the export's target format.
std::vector<uint8_t> hostPixel(uint8_t working, const Px& p, uint8_t target) {
    // The working format selects how the pixel is read and the target how it is laid out. Grey
    // sources are copied to three colour channels with full alpha; colour sources are averaged
    // without alpha for grey targets.
    std::vector<uint8_t> out;
    auto put = [&](const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); };
    if (working == PixelFormatL16) {
        // Widens 15 bits to 16 by repeating the top bit at the bottom, so both ends are exact: 0
        // stays 0, 32767 becomes 65534 + 1 = 65535 and 16384 becomes 32769.
        const uint32_t v = static_cast<uint32_t>(p.i[0] * 2 + (p.i[0] >> 14)) & 0xffff;
        const float f = static_cast<float>(v) * (1.0f / 65535.0f);
        switch (target) {
            // The 8-bit value is the high byte of the widened one, cut off and not rounded.
            case PixelFormatL8: return {static_cast<uint8_t>(v >> 8)};
            case PixelFormatL16: return le16(v);
            case PixelFormatRgba8: return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 8), 255};
            case PixelFormatRgba16: for (int c = 0; c < 3; ++c) put(le16(v)); put(le16(65535)); return out;
            case PixelFormatL16F: return le16(floatToHalf(f));
            case PixelFormatL32F: return leFloat(f);
            // 0x3C00 is 1.0 as a half float, the opaque alpha for a grey source.
            case PixelFormatRgba16F: for (int c = 0; c < 3; ++c) put(le16(floatToHalf(f))); put(le16(0x3C00)); return out;
            default: for (int c = 0; c < 3; ++c) put(leFloat(f)); put(leFloat(1.0f)); return out;
        }
    }
    if (working == PixelFormatRgba8) {
        const int32_t r = p.i[0], g = p.i[1], b = p.i[2];
        // The + 1 rounds the third to nearest: a sum of 2 gives 1 and a sum of 1 gives 0. Three
        // times 255 still gives 255.
        const uint32_t mean8 = static_cast<uint32_t>((r + g + b + 1) / 3);
        // The factor is 1/765, which sums and normalises in one step. Float targets thus use the
        // exact sum and not the rounded mean8.
        const float grey = static_cast<float>(r + g + b) * 0.0013071896f;
        switch (target) {
            case PixelFormatL8: return {static_cast<uint8_t>(mean8)};
            // Multiplying by 257 repeats the byte in both halves, so 255 becomes 65535. The 16-bit
            // grey comes from the already rounded 8-bit mean and has no more than 256 distinct
            // values.
            case PixelFormatL16: return le16(mean8 * 257);
            case PixelFormatRgba8: return {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b), static_cast<uint8_t>(p.i[3])};
            case PixelFormatRgba16: for (int c = 0; c < 4; ++c) put(le16(static_cast<uint32_t>(p.i[c]) * 257)); return out;
            case PixelFormatL16F: return le16(floatToHalf(grey));
            case PixelFormatL32F: return leFloat(grey);
            case PixelFormatRgba16F: for (int c = 0; c < 4; ++c) put(le16(floatToHalf(static_cast<float>(p.i[c]) * 0.003921569f))); return out;
            default: for (int c = 0; c < 4; ++c) put(leFloat(static_cast<float>(p.i[c]) * 0.003921569f)); return out;
        }
    }
    if (working == PixelFormatL32F) {
        // Integer targets clamp to 0..1 while float targets keep the value as it is: -0.0625
        // becomes 0 in L8 but stays -0.0625 in L32F.
        const float v = p.f[0];
        switch (target) {
            case PixelFormatL8: return {static_cast<uint8_t>(scaled(v, 255.0f))};
            case PixelFormatL16: return le16(scaled(v, 65535.0f));
            case PixelFormatRgba8: { const uint8_t q = static_cast<uint8_t>(scaled(v, 255.0f)); return {q, q, q, 255}; }
            case PixelFormatRgba16: for (int c = 0; c < 3; ++c) put(le16(scaled(v, 65535.0f))); put(le16(65535)); return out;
            case PixelFormatL16F: return le16(floatToHalf(v));
            case PixelFormatL32F: return leFloat(v);
            case PixelFormatRgba16F: for (int c = 0; c < 3; ++c) put(le16(floatToHalf(v))); put(le16(0x3C00)); return out;
            default: for (int c = 0; c < 3; ++c) put(leFloat(v)); put(leFloat(1.0f)); return out;
        }
    }
    // The mean is taken over the unclamped channels and clamped afterwards, if at all. A red above
    // 1 can therefore still raise the grey value. The order of the additions matters for the last
    // bit.
    const float mean = ((p.f[0] + p.f[1]) + p.f[2]) * 0.33333334f;
    switch (target) {
        case PixelFormatL8: return {static_cast<uint8_t>(scaled(mean, 255.0f))};
        case PixelFormatL16: return le16(scaled(mean, 65535.0f));
        case PixelFormatRgba8: for (int c = 0; c < 4; ++c) out.push_back(static_cast<uint8_t>(scaled(p.f[c], 255.0f))); return out;
        case PixelFormatRgba16: for (int c = 0; c < 4; ++c) put(le16(scaled(p.f[c], 65535.0f))); return out;
        case PixelFormatL16F: return le16(floatToHalf(mean));
        case PixelFormatL32F: return leFloat(mean);
        case PixelFormatRgba16F: for (int c = 0; c < 4; ++c) put(le16(floatToHalf(p.f[c]))); return out;
        default: for (int c = 0; c < 4; ++c) put(leFloat(p.f[c])); return out;
    }
}

// ---- The texture callback ------------------------------------------------------------

struct TextureCall {
    void* userData;
    uint32_t outputIndex, level;
    // pitchIn is the pitch as it came in, stored before the callback raises it.
    uint64_t pitchIn, size, alignment;
};

// Plays the host that provides memory for the levels. It records each call, keeps the memory it
// handed out so that a test can inspect it afterwards, and can raise the pitch or refuse a level.
struct HostTexture {
    // Fills fresh memory, so that a byte written outside the rows shows up as a changed value.
    static constexpr uint8_t kCanary = 0xCD;
    static constexpr uint64_t kSlack = 256;
    std::vector<TextureCall> calls;
    std::vector<std::vector<uint8_t>> levels;  // each with kSlack canary bytes after it
    // Runs parallel to levels. Both grow only when memory is given, so after a refusal calls is
    // one entry longer.
    std::vector<uint64_t> pitches;
    uint64_t extraPitch = 0;
    // -1 matches no level, so by default no call is refused.
    int nullAtLevel = -1;

    // The callback is a plain function and finds its object through this pointer, which
    // useHostTexture sets. It does not own the object.
    static HostTexture*& current() {
        static HostTexture* t = nullptr;
        return t;
    }
    static void* alloc(QuorvelinHandle*, void* userData, uint32_t outputIndex, uint32_t level, uint64_t* pitch,
                       uint64_t size, uint64_t alignment) {
        HostTexture* t = current();
        // Recorded before the refusal below, so that a refused call is counted too, and before the
        // pitch is changed.
        t->calls.push_back({userData, outputIndex, level, *pitch, size, alignment});
        if (static_cast<int>(level) == t->nullAtLevel) return nullptr;
        const uint64_t packedRow = *pitch;
        *pitch = packedRow + t->extraPitch;
        // The size describes the packed level, so dividing by the packed row gives the row count.
        // For block formats these are rows of blocks.
        const uint64_t rows = size / packedRow;
        // Growing the outer vector moves the inner ones, which keep their buffers, so the pointers
        // given out for earlier levels stay valid.
        t->levels.emplace_back(rows * *pitch + kSlack, kCanary);
        t->pitches.push_back(*pitch);
        return t->levels.back().data();
    }
};

// ---- Tests -----------------------------------------------------------------------------

class ExportTest : public HandleTest {
protected:
    // A HostTexture is a local of the test body and is already gone here, so the callback and the
    // pointer are cleared before the base class tears down the handle.
    void TearDown() override {
        context->callbacks[ContextCallbackTextureAlloc] = nullptr;
        HostTexture::current() = nullptr;
        HandleTest::TearDown();
    }
    // Takes the sizes as base-2 logarithms: 5 and 4 mean 32 x 16 pixels.
    TiledImage* patternImage(const WorkingPattern& p, uint32_t w, uint32_t h) {
        TiledImage* im = image(w, h, p.format);
        for (uint32_t y = 0; y < (1u << h); ++y)
            for (uint32_t x = 0; x < (1u << w); ++x) writePixel(im, x, y, p.at(x, y));
        return im;
    }
    // The texture must outlive the exports that follow, because only its address is kept.
    void useHostTexture(HostTexture* t) {
        HostTexture::current() = t;
        context->callbacks[ContextCallbackTextureAlloc] = reinterpret_cast<void*>(&HostTexture::alloc);
    }
    // The mip count takes the low four bits and has to stay below 16; the host code sits above it.
    // Code 0x1C with one level is 0x1C1, and a count of 0 asks for the full chain.
    static uint32_t formatWord(uint32_t hostCode, uint32_t mipCount) { return hostCode << 4 | mipCount; }

    // Level i of a texture matches the model, row by row.
    void expectLevel(const uint8_t* base, uint64_t pitch, const WorkingPattern& p, const Level& level, uint32_t lw,
                     uint32_t lh, uint8_t target) {
        // The pixel size comes from the length of the model's bytes, so one loop serves the raw
        // targets. ASSERT leaves just this helper at the first wrong pixel: one failure is
        // reported per level and the calling test goes on.
        for (uint32_t y = 0; y < (1u << lh); ++y)
            for (uint32_t x = 0; x < (1u << lw); ++x) {
                const std::vector<uint8_t> want = hostPixel(p.format, level[(y << lw) + x], target);
                const uint8_t* got = base + y * pitch + x * want.size();
                ASSERT_EQ(std::vector<uint8_t>(got, got + want.size()), want)
                    << "pixel " << x << "," << y << " of " << (1u << lw) << "x" << (1u << lh);
            }
    }
};

// Ties a host code to the byte layout the model should produce and to the channel order the
// descriptor should report.
struct HostCode {
    uint8_t code;
    uint8_t target;
    uint8_t channelOrder;
};
// Several codes share the plain Rgba8 layout. The descriptor must still return the very code that
// was asked for, which the test checks separately from the bytes.
const HostCode kRawCodes[] = {
    {0x00, PixelFormatRgba8, 0xE4},  {0x0C, PixelFormatL8, 0},         {0x10, PixelFormatRgba16, 0xE4},
    {0x1C, PixelFormatL16, 0},       {0x40, PixelFormatRgba32F, 0xE4}, {0x4C, PixelFormatL32F, 0},
    {0x50, PixelFormatRgba16F, 0xE4}, {0x5C, PixelFormatL16F, 0},      {0x04, PixelFormatRgba8, 0xE4},
    {0x08, PixelFormatRgba8, 0xE4},  {0x14, PixelFormatRgba8, 0xE4},   {0x20, PixelFormatRgba8, 0xE4},
    {0x80, PixelFormatRgba8, 0xE4},  {0xEC, PixelFormatL32F, 0},
};

TEST_F(ExportTest, EveryRawHostFormatFromEveryWorkingFormat) {
    for (const WorkingPattern& p : kPatterns) {
        TiledImage* im = patternImage(p, 5, 4);
        // With a single level the model is just the pattern, so this test covers format conversion
        // without any reduction.
        const std::vector<Level> model = mipChain(p, 5, 4, 1);
        for (const HostCode& h : kRawCodes) {
            SCOPED_TRACE(::testing::Message() << "working " << int{p.format} << " host 0x" << std::hex << int{h.code});
            TextureDesc texture{};
            ASSERT_EQ(exportOutput(handle, im, &texture, 3, formatWord(h.code, 1), nullptr), 0);
            EXPECT_EQ(texture.width, 32);
            EXPECT_EQ(texture.height, 16);
            EXPECT_EQ(texture.format, h.code);
            EXPECT_EQ(texture.channelOrder, h.channelOrder);
            EXPECT_EQ(texture.mipCount, 1);
            ASSERT_NE(texture.pixels, nullptr);
            const uint64_t row = 32ull * bytesPerPixel(h.target);
            expectLevel(static_cast<uint8_t*>(texture.pixels), row, p, model[0], 5, 4, h.target);
            // The same image is exported once per host code, so an export must leave its pixels
            // unchanged and give back any reference it took.
            EXPECT_EQ(im->refCount, 1u);
            EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);
        }
    }
}

TEST_F(ExportTest, FullChainsHaveEveryLevelDownToOnePixel) {
    struct Case {
        uint32_t w, h, levels;
    };
    // The longer side sets the number of levels: 256 x 64 needs 8 + 1 = 9. The last case is taller
    // than wide, so a count based on the width alone would fail.
    for (const Case& c : {Case{8, 6, 9}, Case{6, 4, 7}, Case{4, 7, 8}}) {
        for (const WorkingPattern& p : kPatterns) {
            SCOPED_TRACE(::testing::Message() << (1 << c.w) << "x" << (1 << c.h) << " working " << int{p.format});
            TiledImage* im = patternImage(p, c.w, c.h);
            // Picks the host format of the same kind as the working one, so that the differences
            // that remain come from the reduction. L16 is still widened from 15 to 16 bits.
            const uint8_t hostCode = p.format == PixelFormatL16     ? 0x1C
                                     : p.format == PixelFormatL32F  ? 0x4C
                                     : p.format == PixelFormatRgba8 ? 0x00
                                                                    : 0x40;
            TextureDesc texture{};
            ASSERT_EQ(exportOutput(handle, im, &texture, 0, formatWord(hostCode, 0), nullptr), 0);
            ASSERT_EQ(texture.mipCount, c.levels);
            const std::vector<Level> model = mipChain(p, c.w, c.h, c.levels);
            const uint64_t unit = bytesPerPixel(p.format);
            const auto* cursor = static_cast<const uint8_t*>(texture.pixels);
            for (uint32_t i = 0; i < c.levels; ++i) {
                const uint32_t lw = c.w > i ? c.w - i : 0, lh = c.h > i ? c.h - i : 0;
                SCOPED_TRACE(::testing::Message() << "level " << i);
                expectLevel(cursor, unit << lw, p, model[i], lw, lh, p.format);
                // The levels lie one behind the other without gaps, so the cursor moves on by the
                // exact packed size of each.
                cursor += unit << (lw + lh);
            }
            EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);
        }
    }
}

TEST_F(ExportTest, EngineChainIsOneBlockOfThePackedLevels) {
    TiledImage* im = patternImage(kPatterns[2], 8, 8);
    // The allocation log goes back further than this test step; remembering its length limits the
    // search to what the export itself allocates.
    const size_t before = testing::RecordingAllocator::sizes().size();
    TextureDesc texture{};
    ASSERT_EQ(exportOutput(handle, im, &texture, 0, formatWord(0x00, 0), nullptr), 0);
    EXPECT_EQ(texture.mipCount, 9);
    const std::vector<uint64_t> sizes = testing::RecordingAllocator::sizes();
    const std::vector<uint64_t> alignments = testing::RecordingAllocator::alignments();
    bool found = false;
    // Nine levels of 4 bytes per pixel are 4 x (4^9 - 1) / 3 = 349,524 bytes. The size and
    // alignment logs run parallel, so one index must satisfy both.
    for (size_t i = before; i < sizes.size(); ++i) found |= sizes[i] == 349524 && alignments[i] == 64;
    EXPECT_TRUE(found) << "one block of 4 x (65536 + 16384 + ... + 1) bytes at alignment 64";
    EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);
}

TEST_F(ExportTest, HostMemoryWithARaisedPitchGetsEveryRowAndNothingBetween) {
    const WorkingPattern& p = kPatterns[3];
    TiledImage* im = patternImage(p, 7, 5);
    HostTexture host;
    // The 1 x 1 level has a packed row of 8 bytes and a pitch of 80, so the gaps are checked even
    // where they far exceed the row.
    host.extraPitch = 72;
    useHostTexture(&host);
    int userData = 0;
    TextureDesc texture{};
    // Set to something other than null beforehand, so the check below proves that the export
    // clears the field and does not merely leave it alone.
    texture.pixels = &texture;
    ASSERT_EQ(exportOutput(handle, im, &texture, 6, formatWord(0x50, 0), &userData), 0);
    EXPECT_EQ(texture.pixels, nullptr) << "host memory is not in the descriptor";
    EXPECT_EQ(texture.mipCount, 8);
    ASSERT_EQ(host.calls.size(), 8u);
    const std::vector<Level> model = mipChain(p, 7, 5, 8);
    for (uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(::testing::Message() << "level " << i);
        const uint32_t lw = 7 > i ? 7 - i : 0, lh = 5 > i ? 5 - i : 0;
        // The target has four half floats, 8 bytes per pixel, not the 16 bytes of the working
        // format. The callback has to be asked in target units.
        const uint64_t packedRow = 8ull << lw;
        EXPECT_EQ(host.calls[i].level, i);
        EXPECT_EQ(host.calls[i].outputIndex, 6u);
        EXPECT_EQ(host.calls[i].userData, &userData);
        EXPECT_EQ(host.calls[i].pitchIn, packedRow);
        EXPECT_EQ(host.calls[i].size, packedRow << lh);
        EXPECT_EQ(host.calls[i].alignment, 16u);
        const std::vector<uint8_t>& memory = host.levels[i];
        expectLevel(memory.data(), host.pitches[i], p, model[i], lw, lh, PixelFormatRgba16F);
        const uint64_t rows = 1ull << lh;
        // Looks at the bytes between the end of a packed row and the start of the next, which the
        // export has no business writing.
        for (uint64_t r = 0; r < rows; ++r)
            for (uint64_t b = packedRow; b < host.pitches[i]; ++b)
                ASSERT_EQ(memory[r * host.pitches[i] + b], HostTexture::kCanary) << "row " << r << " gap byte " << b;
        // From the last row's full pitch to the end of the allocation, just the slack is left, and
        // it must still hold the fill value.
        for (uint64_t b = rows * host.pitches[i]; b < memory.size(); ++b)
            ASSERT_EQ(memory[b], HostTexture::kCanary) << "after the level, byte " << b;
    }
}

TEST_F(ExportTest, HostMemoryWithThePackedPitchIsWrittenInPlace) {
    const WorkingPattern& p = kPatterns[0];
    TiledImage* im = patternImage(p, 6, 6);
    HostTexture host;
    useHostTexture(&host);
    TextureDesc texture{};
    // Asks for 4 of the 7 possible levels, so the callback must stop at four calls.
    ASSERT_EQ(exportOutput(handle, im, &texture, 1, formatWord(0x0C, 4), nullptr), 0);
    ASSERT_EQ(host.calls.size(), 4u);
    const std::vector<Level> model = mipChain(p, 6, 6, 4);
    for (uint32_t i = 0; i < 4; ++i) {
        // With one byte per pixel the packed row equals the width: 64, 32, 16 and 8 bytes.
        expectLevel(host.levels[i].data(), 64u >> i, p, model[i], 6 - i, 6 - i, PixelFormatL8);
        for (size_t b = (4096u >> (2 * i)); b < host.levels[i].size(); ++b)
            ASSERT_EQ(host.levels[i][b], HostTexture::kCanary) << "level " << i;
    }
}

TEST_F(ExportTest, NoHostMemoryForLevelZeroFallsBackToAnEngineBlock) {
    TiledImage* im = patternImage(kPatterns[2], 5, 5);
    HostTexture host;
    host.nullAtLevel = 0;
    useHostTexture(&host);
    TextureDesc texture{};
    ASSERT_EQ(exportOutput(handle, im, &texture, 0, formatWord(0x00, 0), nullptr), 0);
    // The refusal at level 0 decides for the whole texture: the engine block holds the later
    // levels too, so the host is not asked about them.
    EXPECT_EQ(host.calls.size(), 1u) << "no further calls once the callback gave nothing";
    ASSERT_NE(texture.pixels, nullptr);
    const std::vector<Level> model = mipChain(kPatterns[2], 5, 5, 6);
    expectLevel(static_cast<uint8_t*>(texture.pixels), 128, kPatterns[2], model[0], 5, 5, PixelFormatRgba8);
    EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);
}

TEST_F(ExportTest, NoHostMemoryForALaterLevelFailsTheOutput) {
    TiledImage* im = patternImage(kPatterns[1], 6, 6);
    HostTexture host;
    host.nullAtLevel = 2;
    useHostTexture(&host);
    TextureDesc texture{};
    // Levels 0 and 1 already went to the host when level 2 is refused. Unlike a refusal at level
    // 0, this does not fall back to an engine block but fails the output.
    EXPECT_EQ(exportOutput(handle, im, &texture, 0, formatWord(0x4C, 0), nullptr), ExportResultNoDestination);
    EXPECT_EQ(host.calls.size(), 3u);
    EXPECT_EQ(texture.pixels, nullptr);
    EXPECT_EQ(im->refCount, 1u);
    // The host memory dies with this test, so no job that would write to it may remain queued or
    // running.
    EXPECT_EQ(context->openBatch.count, 0u);
    EXPECT_EQ(context->inFlightHead, nullptr) << "no job of the export is left";
}

TEST_F(ExportTest, FailedAllocationsFailTheOutputAndFreeWhatWasAllocated) {
    const WorkingPattern& p = kPatterns[3];
    TiledImage* im = patternImage(p, 7, 7);
    // Warm the record pools and work items with the same export, then return
    // the pool's free blocks.
    TextureDesc warm{};
    // The first export also allocates records that the engine keeps for reuse. Doing it once
    // beforehand leaves only the export's own blocks to count against the limits below.
    ASSERT_EQ(exportOutput(handle, im, &warm, 0, formatWord(0x10, 0), nullptr), 0);
    EXPECT_EQ(quorvelinContextTextureRelease(context, &warm), 0);
    finish();
    // Free blocks held in the pool would satisfy the next export without an allocation, and then
    // the failure would not strike.
    releasePixelPool(pool());
    const uint64_t baseline = testing::RecordingAllocator::outstandingBlocks();
    // Moves the failure from the first allocation to the fourth, so the clean-up is tried with
    // different amounts already in hand. The export must need at least four for each round to
    // fail.
    for (int64_t successes : {0, 1, 2, 3}) {
        SCOPED_TRACE(::testing::Message() << successes << " allocations succeed");
        TextureDesc texture{};
        int result;
        {
            // The inner scope ends the failure before the checks run, so nothing after the export
            // is affected by it.
            testing::ScopedFailure failure(successes);
            result = exportOutput(handle, im, &texture, 0, formatWord(0x10, 0), nullptr);
        }
        EXPECT_EQ(result, ExportResultOutOfMemory);
        EXPECT_EQ(texture.pixels, nullptr);
        EXPECT_EQ(im->refCount, 1u);
        // Blocks given back to the pool still count as outstanding with the allocator. Only after
        // the pool is emptied does a difference from the baseline mean a lost block.
        releasePixelPool(pool());
        EXPECT_EQ(testing::RecordingAllocator::outstandingBlocks(), baseline);
    }
    // With memory back, the same export succeeds.
    TextureDesc texture{};
    ASSERT_EQ(exportOutput(handle, im, &texture, 0, formatWord(0x10, 0), nullptr), 0);
    EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);
}

TEST_F(ExportTest, FormatsWithoutARawLayoutAreRefused) {
    TiledImage* im = patternImage(kPatterns[2], 4, 4);
    HostTexture host;
    // A host is installed here just to show that the refusal comes before it is asked for memory.
    useHostTexture(&host);
    struct Case {
        uint32_t code;
        int result;
    };
    for (const Case& c : {Case{0x02, ExportResultUnsupportedFormat}, Case{0x03, ExportResultUnsupportedFormat},
                          Case{0x47, ExportResultUnsupportedFormat}, Case{0x06, ExportResultUnsupportedFormat}}) {
        TextureDesc texture{};
        EXPECT_EQ(exportOutput(handle, im, &texture, 0, formatWord(c.code, 1), nullptr), c.result)
            << std::hex << c.code;
        EXPECT_EQ(texture.pixels, nullptr);
    }
    EXPECT_TRUE(host.calls.empty());
    // The format is checked before any work is queued, so nothing has to be undone.
    EXPECT_TRUE(jobs().empty());
}

TEST_F(ExportTest, LevelGeometry) {
    struct Case {
        uint32_t code, w, h, level;
        uint32_t lw, lh;
        uint64_t row, size;
    };
    // Rows and sizes are in bytes. Code 0x01 at 16 x 16 has four blocks of 8 bytes per row and
    // four rows, 32 and 128; at 2 x 2 one whole block remains, while the logarithms still give the
    // pixel size. Level 9 of a 64 x 16 image lies past the chain and is clamped to one pixel. The
    // last entry reaches 2^30 bytes.
    const Case cases[] = {
        {0x00, 8, 8, 0, 8, 8, 1024, 262144}, {0x00, 8, 8, 5, 3, 3, 32, 256},   {0x00, 8, 8, 8, 0, 0, 4, 4},
        {0x00, 6, 4, 4, 2, 0, 16, 16},        {0x00, 6, 4, 6, 0, 0, 4, 4},      {0x00, 6, 4, 9, 0, 0, 4, 4},
        {0x01, 4, 4, 0, 4, 4, 32, 128},       {0x01, 4, 4, 1, 3, 3, 16, 32},    {0x01, 4, 4, 2, 2, 2, 8, 8},
        {0x01, 4, 4, 3, 1, 1, 8, 8},          {0x15, 5, 4, 0, 5, 4, 128, 512},  {0x4C, 14, 14, 0, 14, 14, 65536, 1ull << 30},
    };
    for (const Case& c : cases) {
        const ExportFormat f = decodeExportFormat(c.code << 4);
        const ExportLevel l = exportLevel(f, c.w, c.h, c.level);
        EXPECT_EQ(l.log2Width, c.lw) << std::hex << c.code << std::dec << " level " << c.level;
        EXPECT_EQ(l.log2Height, c.lh);
        EXPECT_EQ(l.packedRow, c.row);
        EXPECT_EQ(l.packedSize, c.size);
    }
    // The low four bits of the word are the mip count. With 0 the longer side decides, 8 + 1 = 9;
    // in 0x003 the explicit count of three wins.
    EXPECT_EQ(exportMipCount(decodeExportFormat(0x000), 8, 6), 9u);
    EXPECT_EQ(exportMipCount(decodeExportFormat(0x000), 6, 4), 7u);
    EXPECT_EQ(exportMipCount(decodeExportFormat(0x003), 8, 6), 3u);
}

// ---- Block-compressed outputs ------------------------------------------------------------

struct BlockCode {
    uint8_t code;
    uint32_t format;  // PixelFormat of the blocks
};
// Different host codes can lead to the same block format: 0x05 and 0x09 both give Bc2. The
// descriptor still has to report the code that was asked for.
const BlockCode kBlockCodes[] = {{0x01, PixelFormatBc1}, {0x05, PixelFormatBc2}, {0x09, PixelFormatBc2},
                                 {0x0D, PixelFormatBc3}, {0x11, PixelFormatBc3}, {0x15, PixelFormatBc5},
                                 {0x19, PixelFormatBc4}, {0xA1, PixelFormatBc1}};

// The Rgba8 pixels of a model level, as the encoders see them.
blockmodel::Rgba rgba8Of(uint8_t working, const Px& p) {
    // Going through hostPixel gives the encoder what a raw Rgba8 export would hold: greys spread
    // over three channels with alpha 255, and floats clamped and rounded.
    const std::vector<uint8_t> b = hostPixel(working, p, PixelFormatRgba8);
    return {b[0], b[1], b[2], b[3]};
}

// The packed blocks of a level of 2^lw x 2^lh pixels; a level under a block
// on a side repeats across the block, as it does across its engine image.
std::vector<uint8_t> modelBlocks(uint32_t format, const Level& level, uint32_t lw, uint32_t lh) {
    // Reads the integer channels only, so the level has to be in Rgba8 form, from an Rgba8 pattern
    // or from rgba8Chain.
    const uint32_t W = 1u << lw, H = 1u << lh;
    // A side shorter than four pixels still takes one whole block.
    const uint32_t bw = W < 4 ? 1 : W / 4, bh = H < 4 ? 1 : H / 4;
    std::vector<uint8_t> out;
    for (uint32_t by = 0; by < bh; ++by)
        for (uint32_t bx = 0; bx < bw; ++bx) {
            blockmodel::Pixels p;
            for (uint32_t i = 0; i < 16; ++i) {
                // Walks the 16 pixels of a block row by row. The remainder changes nothing on a
                // side of four or more; on a side of two, columns 0 to 3 read pixels 0, 1, 0, 1.
                const uint32_t x = (4 * bx + i % 4) % W, y = (4 * by + i / 4) % H;
                p[i] = {static_cast<uint8_t>(level[y * W + x].i[0]), static_cast<uint8_t>(level[y * W + x].i[1]),
                        static_cast<uint8_t>(level[y * W + x].i[2]), static_cast<uint8_t>(level[y * W + x].i[3])};
            }
            const blockmodel::Block b = blockmodel::encodeBlock(format, p);
            out.insert(out.end(), b.begin(), b.end());
        }
    return out;
}

// The model chain of an output: the node's image in Rgba8, then reduced.
std::vector<Level> rgba8Chain(const WorkingPattern& p, uint32_t w, uint32_t h, uint32_t levels) {
    // WorkingPattern holds a plain function pointer, so the lambda cannot capture p and reads it
    // through this static instead. It is set anew on each call and is used only while mipChain
    // runs, which makes the function unsuited to parallel calls.
    static const WorkingPattern* current = nullptr;
    current = &p;
    const WorkingPattern converted{PixelFormatRgba8, [](uint32_t x, uint32_t y) {
                                       Px q;
                                       const blockmodel::Rgba c = rgba8Of(current->format, current->at(x, y));
                                       for (int k = 0; k < 4; ++k) q.i[k] = c[k];
                                       return q;
                                   }};
    // The conversion happens before the reduction, unlike in the raw exports, which reduce in the
    // working format. The order matters: floats are clamped and rounded at level 0, so a value
    // above 1 no longer brightens the smaller levels.
    return mipChain(converted, w, h, levels);
}

TEST_F(ExportTest, Bc1OfSixteenPixelsWithThreeLevels) {
    const WorkingPattern& p = kPatterns[2];
    TiledImage* im = patternImage(p, 4, 4);
    const size_t before = testing::RecordingAllocator::sizes().size();
    TextureDesc texture{};
    ASSERT_EQ(exportOutput(handle, im, &texture, 2, formatWord(0x01, 3), nullptr), 0);
    EXPECT_EQ(texture.width, 16);
    EXPECT_EQ(texture.height, 16);
    EXPECT_EQ(texture.format, 0x01);
    EXPECT_EQ(texture.channelOrder, 0);
    EXPECT_EQ(texture.mipCount, 3);
    const std::vector<uint64_t> sizes = testing::RecordingAllocator::sizes();
    const std::vector<uint64_t> alignments = testing::RecordingAllocator::alignments();
    bool found = false;
    // 16 x 16 pixels are 16 blocks of 8 bytes, 8 x 8 are 4 and 4 x 4 is one: 128 + 32 + 8 = 168
    // bytes in a single allocation.
    for (size_t i = before; i < sizes.size(); ++i) found |= sizes[i] == 128 + 32 + 8 && alignments[i] == 64;
    EXPECT_TRUE(found) << "one block of 128 + 32 + 8 bytes";
    // The image is Rgba8 already, so mipChain alone gives what the encoder sees.
    const std::vector<Level> model = mipChain(p, 4, 4, 3);
    const auto* cursor = static_cast<const uint8_t*>(texture.pixels);
    for (uint32_t i = 0; i < 3; ++i) {
        const std::vector<uint8_t> want = modelBlocks(PixelFormatBc1, model[i], 4 - i, 4 - i);
        EXPECT_EQ(want.size(), 128u >> (2 * i));
        EXPECT_EQ(std::vector<uint8_t>(cursor, cursor + want.size()), want) << "level " << i;
        cursor += want.size();
    }
    EXPECT_EQ(im->refCount, 1u);
    EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);
}

TEST_F(ExportTest, FullChainsOfEveryBlockCodeFromEveryWorkingFormat) {
    for (const WorkingPattern& p : kPatterns) {
        TiledImage* im = patternImage(p, 5, 4);
        // Computed once per working format: the chain before encoding is the same for each block
        // code.
        const std::vector<Level> model = rgba8Chain(p, 5, 4, 6);
        for (const BlockCode& b : kBlockCodes) {
            SCOPED_TRACE(::testing::Message() << "working " << int{p.format} << " host 0x" << std::hex << int{b.code});
            TextureDesc texture{};
            ASSERT_EQ(exportOutput(handle, im, &texture, 0, formatWord(b.code, 0), nullptr), 0);
            EXPECT_EQ(texture.format, b.code);
            EXPECT_EQ(texture.channelOrder, 0);
            ASSERT_EQ(texture.mipCount, 6);
            const auto* cursor = static_cast<const uint8_t*>(texture.pixels);
            for (uint32_t i = 0; i < 6; ++i) {
                // From level 3 on, both sides are at most four pixels (4 x 2, 2 x 1 and 1 x 1), so
                // these levels are one block each, filled by repetition.
                const uint32_t lw = 5 > i ? 5 - i : 0, lh = 4 > i ? 4 - i : 0;
                const std::vector<uint8_t> want = modelBlocks(b.format, model[i], lw, lh);
                ASSERT_EQ(std::vector<uint8_t>(cursor, cursor + want.size()), want) << "level " << i;
                cursor += want.size();
            }
            EXPECT_EQ(im->refCount, 1u);
            EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);
        }
    }
}

TEST_F(ExportTest, BlockLevelsInHostMemoryByBlockRows) {
    const WorkingPattern& p = kPatterns[3];
    TiledImage* im = patternImage(p, 6, 5);
    const std::vector<Level> model = rgba8Chain(p, 6, 5, 7);
    // Covers both a packed and a raised pitch. In either case the pitch is the distance between
    // rows of blocks, not of pixels.
    for (uint64_t extra : {uint64_t{0}, uint64_t{40}}) {
        SCOPED_TRACE(::testing::Message() << "pitch raised by " << extra);
        HostTexture host;
        host.extraPitch = extra;
        useHostTexture(&host);
        TextureDesc texture{};
        ASSERT_EQ(exportOutput(handle, im, &texture, 4, formatWord(0x15, 0), nullptr), 0);
        EXPECT_EQ(texture.pixels, nullptr);
        EXPECT_EQ(texture.mipCount, 7);
        ASSERT_EQ(host.calls.size(), 7u);
        for (uint32_t i = 0; i < 7; ++i) {
            SCOPED_TRACE(::testing::Message() << "level " << i);
            const uint32_t lw = 6 > i ? 6 - i : 0, lh = 5 > i ? 5 - i : 0;
            // One block spans four pixels, hence the 2 taken from the logarithm; sides below four
            // pixels count as one block.
            const uint64_t blocksWide = lw >= 2 ? 1ull << (lw - 2) : 1, blocksHigh = lh >= 2 ? 1ull << (lh - 2) : 1;
            // A Bc5 block takes 16 bytes, so the 64 pixels of level 0 give 16 blocks and a packed
            // row of 256 bytes.
            const uint64_t packedRow = 16 * blocksWide;
            EXPECT_EQ(host.calls[i].pitchIn, packedRow);
            EXPECT_EQ(host.calls[i].size, packedRow * blocksHigh);
            const std::vector<uint8_t> want = modelBlocks(PixelFormatBc5, model[i], lw, lh);
            const std::vector<uint8_t>& memory = host.levels[i];
            for (uint64_t r = 0; r < blocksHigh; ++r) {
                const uint8_t* row = memory.data() + r * host.pitches[i];
                // The model's blocks are packed while the host rows may have gaps, so each row is
                // cut out of the model at its packed position and compared by itself.
                ASSERT_EQ(std::vector<uint8_t>(row, row + packedRow),
                          std::vector<uint8_t>(want.begin() + static_cast<long>(r * packedRow),
                                               want.begin() + static_cast<long>((r + 1) * packedRow)))
                    << "block row " << r;
                for (uint64_t b = packedRow; b < host.pitches[i]; ++b)
                    ASSERT_EQ(row[b], HostTexture::kCanary) << "row " << r << " gap byte " << b;
            }
            for (uint64_t b = blocksHigh * host.pitches[i]; b < memory.size(); ++b)
                ASSERT_EQ(memory[b], HostTexture::kCanary) << "after the level, byte " << b;
        }
        // The host goes out of scope with this round, so the callback is removed before its memory
        // is gone.
        context->callbacks[ContextCallbackTextureAlloc] = nullptr;
    }
}

TEST_F(ExportTest, FailedAllocationsOfABlockExportFreeWhatWasAllocated) {
    const WorkingPattern& p = kPatterns[1];
    TiledImage* im = patternImage(p, 6, 6);
    TextureDesc warm{};
    // Same warm-up as for the raw export, but with a block format, since encoding may need records
    // and images of its own.
    ASSERT_EQ(exportOutput(handle, im, &warm, 0, formatWord(0x0D, 0), nullptr), 0);
    EXPECT_EQ(quorvelinContextTextureRelease(context, &warm), 0);
    finish();
    releasePixelPool(pool());
    const uint64_t baseline = testing::RecordingAllocator::outstandingBlocks();
    // A block export also has intermediate images to give back, so stopping at the first four
    // allocations tests the clean-up at different points of that path.
    for (int64_t successes : {0, 1, 2, 3}) {
        SCOPED_TRACE(::testing::Message() << successes << " allocations succeed");
        TextureDesc texture{};
        int result;
        {
            testing::ScopedFailure failure(successes);
            result = exportOutput(handle, im, &texture, 0, formatWord(0x0D, 0), nullptr);
        }
        EXPECT_EQ(result, ExportResultOutOfMemory);
        EXPECT_EQ(texture.pixels, nullptr);
        EXPECT_EQ(im->refCount, 1u);
        // A job left behind could still refer to blocks that the failed export has given back.
        EXPECT_EQ(context->inFlightHead, nullptr) << "no job of the export is left";
        releasePixelPool(pool());
        EXPECT_EQ(testing::RecordingAllocator::outstandingBlocks(), baseline);
    }
    TextureDesc texture{};
    // Shows that the failed rounds left the context usable: the same export now succeeds on the
    // same image.
    ASSERT_EQ(exportOutput(handle, im, &texture, 0, formatWord(0x0D, 0), nullptr), 0);
    EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);
}

}  // namespace
}  // namespace quorvelin::graphtest
