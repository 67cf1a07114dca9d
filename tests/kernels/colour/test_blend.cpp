/*
 * Runs the blend kernels and a model of them on the same images and parameters and demands the
 * same result in each channel. The first two tests use random images whose tiles are shaped to
 * reach the tile shortcuts, once in the default float mode and once in the engine's. The last two
 * replace chance with sweeps over byte pairs and 15-bit values. In each test the inputs are filled
 * once and then reused for many parameter sets, with the kernel writing `out`, the model writing
 * `want`, and difference() turning the first mismatch into text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blend_model.h"
#include "blend_test_support.h"
#include "kernels/colour/blend.h"
#include "kernels/image/kernel_fixture.h"
#include "kernels/kernel_registry.h"
#include "platform/platform.h"

namespace quorvelin {
namespace {

using test::TestImage;
namespace bm = test::blendmodel;

using namespace test::blendtest;


// Bits are compared, so -0.0 and 0.0 count as different, while two NaNs agree whatever their
// payloads.
bool sameFloat(float a, float b) {
    return test::floatToBits(a) == test::floatToBits(b) || (std::isnan(a) && std::isnan(b));
}

// First differing channel, as text; empty when the images agree.
std::string difference(uint8_t format, TestImage& got, TestImage& want) {
    for (uint32_t y = 0; y < got.height(); ++y)
        for (uint32_t x = 0; x < got.width(); ++x)
            for (uint32_t c = 0; c < channels(format); ++c) {
                bool same;
                std::string g, w;
                if (format == PixelFormatL16) {
                    same = got.get<uint16_t>(x, y) == want.get<uint16_t>(x, y);
                    g = std::to_string(got.get<uint16_t>(x, y));
                    w = std::to_string(want.get<uint16_t>(x, y));
                } else if (format == PixelFormatRgba8) {
                    same = got.get<uint8_t>(x, y, c) == want.get<uint8_t>(x, y, c);
                    g = std::to_string(got.get<uint8_t>(x, y, c));
                    w = std::to_string(want.get<uint8_t>(x, y, c));
                } else {
                    // The comparison is exact but std::to_string prints six decimals, so a failure
                    // can show two equal-looking numbers: 0.49999997 and 0.5 both print as
                    // 0.500000.
                    same = sameFloat(got.get<float>(x, y, c), want.get<float>(x, y, c));
                    g = std::to_string(got.get<float>(x, y, c));
                    w = std::to_string(want.get<float>(x, y, c));
                }
                if (!same)
                    return "pixel " + std::to_string(x) + "," + std::to_string(y) + " channel " + std::to_string(c) +
                           ": got " + g + ", want " + w;
            }
    return {};
}

// fillColour picks from this table with a literal % 13, so that number has to follow any change in
// the table's length. 0.49999997f is just below one half, where some modes switch formula, and
// 1e-40f is a denormal.
const float kFloatEdges[] = {0.0f, 1.0f, 0.5f, 0.49999997f, -0.0f, -1.0f, 2.0f, 16777216.0f, 1e-40f,
                             NAN, INFINITY, -INFINITY, 1e-3f};

// Random values with the formats' edge values mixed in; per-tile foreground
// alpha that is opaque, clear or mixed so that the alpha shortcuts occur.
void fillColour(TestImage& img, uint8_t format, std::mt19937& rng, bool foreground) {
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x) {
            // On a 64 x 64 image the classes run 0 1 2 3 along the first tile row and 3 0 1 2
            // along the second. fillMask steps the other way, so opaque foreground tiles (0) meet
            // full and mixed masks, and clear ones (1) meet empty and mixed masks.
            const uint32_t tile = (x / 16 + 3 * (y / 16)) % 4;
            for (uint32_t c = 0; c < channels(format); ++c) {
                // Single-channel formats only reach c = 0, so they never take the alpha paths
                // below.
                const bool alpha = c == 3;
                const uint32_t r = rng();
                if (format == PixelFormatL16) {
                    const uint16_t edges[] = {0, 32767, 16383, 16384, 1};
                    // About one value in eight is an edge; the rest are 15-bit values, because
                    // 32767 stands for 1.0 in this format.
                    img.set<uint16_t>(x, y, r % 8 == 0 ? edges[(r >> 3) % 5] : uint16_t((r >> 8) & 0x7fff));
                } else if (format == PixelFormatRgba8) {
                    uint8_t v = uint8_t(r >> 8);
                    // Bit 4 gives 255 and otherwise bit 5 chooses 127 or 128, the bytes on either
                    // side of one half. The tile overrides come afterwards, since a single stray
                    // alpha would stop a tile from being all opaque or all clear.
                    if (r % 8 == 0) v = (r & 16) ? 255 : ((r & 32) ? 127 : 128);
                    if (alpha && foreground && tile == 0) v = 255;
                    if (alpha && foreground && tile == 1) v = 0;
                    img.set<uint8_t>(x, y, v, c);
                } else {
                    // The quotient runs from 0 to 2, so v covers -0.5 to 1.5 and reaches outside
                    // the unit range on both sides.
                    float v = float((r >> 8) % 20001) / 10000.0f - 0.5f;
                    if (r % 16 == 0) v = kFloatEdges[(r >> 4) % 13];
                    // This replaces whatever was drawn above, so NaN, infinities and out-of-range
                    // values reach the colour channels but not alpha, which stays within 0 to 1.
                    if (alpha) v = r % 16 == 0 ? (r & 32 ? 0.0f : 1.0f) : float((r >> 8) % 10001) / 10000.0f;
                    if (alpha && foreground && tile == 0) v = 1.0f;
                    if (alpha && foreground && tile == 1) v = 0.0f;
                    img.set<float>(x, y, v, c);
                }
            }
        }
}

// Mask tiles that are all full, all zero, or mixed.
void fillMask(TestImage& mask, std::mt19937& rng) {
    const bool f = mask.record.format == PixelFormatL32F;
    for (uint32_t y = 0; y < mask.height(); ++y)
        for (uint32_t x = 0; x < mask.width(); ++x) {
            // Along the second tile row the classes are 1 2 3 0, the opposite shift to the one in
            // fillColour.
            const uint32_t tile = (x / 16 + y / 16) % 4;
            const uint32_t r = rng();
            if (f) {
                float v = float(r % 10001) / 10000.0f;
                if (tile == 0) v = 1.0f;
                if (tile == 1) v = 0.0f;
                mask.set<float>(x, y, v);
            } else {
                uint16_t v = uint16_t(r % 32768);
                // Full and zero weights also turn up inside mixed tiles, where no whole-tile
                // shortcut can handle them. The uniform tiles are set last so that they stay
                // uniform.
                if (r % 11 == 0) v = (r & 64) ? 32767 : 0;
                if (tile == 0) v = 32767;
                if (tile == 1) v = 0;
                mask.set<uint16_t>(x, y, v);
            }
        }
}

struct Scenario {
    uint32_t options;
    float opacity;
    bool clip;
};

// Every mode of every format under every option set, against the model.
TEST(BlendKernels, EveryModeFormatAndOptionMatchesTheModel) {
    // 0x300 and 0x500 pair 0x100 with each of the other two alpha options; 0x200 and 0x400 are not
    // combined here.
    const uint32_t colourOptions[] = {0, 0x100, 0x200, 0x400, 0x300, 0x500};
    const float opacities[] = {1.0f, 0.6f, 0.0f};
    for (uint8_t format : kFormats) {
        // The seed depends only on the format, so a failure repeats with the same pixels. The
        // three fills share the generator, so a change in how many numbers one draws also changes
        // the images filled after it.
        std::mt19937 rng(format * 977u);
        // Sizes are given as powers of two: 6, 6 is a 64 x 64 image, four 16-pixel tiles each way.
        TestImage bg(6, 6, format), fg(6, 6, format), mask(6, 6, maskFormat(format));
        TestImage out(6, 6, format), want(6, 6, format);
        fillColour(bg, format, rng, false);
        fillColour(fg, format, rng, true);
        fillMask(mask, rng);
        for (uint32_t row = 0; row <= 12; ++row) {
            if (!rowExists(format, row)) continue;
            const bool plainRow = row == BlendModeCopyAllChannels || row == BlendModePremultipliedOver;
            for (uint32_t alphaOptions : colourOptions) {
                // Alpha options are tried only where a format has alpha and the row is not one of
                // the two plain ones, which run with alpha option 0 alone.
                if (alphaOptions && (!isColorFormat(format) || plainRow)) continue;
                // The innermost loop tries clamp = 1 only for Rgba32F rows that the model says can
                // clamp; other combinations run once with clamp 0.
                for (uint32_t hasMask = 0; hasMask < 2; ++hasMask)
                    for (float opacity : opacities)
                        for (uint32_t clip = 0; clip < 2; ++clip)
                            for (uint32_t clamp = 0; clamp < (format == PixelFormatRgba32F && bm::clampedRow(row) ? 2u : 1u);
                                 ++clamp) {
                                BlendParams p = makeParams(alphaOptions | (hasMask ? 2u : 0u) | clip, opacity, 64, 64);
                                p.clamp = clamp;
                                if (clip) {
                                    // The edges fall inside tiles on purpose. Columns 5 to 46 cut
                                    // tile columns 0 and 2 and leave column 3 wholly outside; rows
                                    // 20 to 32 cut tile row 1 and take a single line of tile row
                                    // 2.
                                    const int32_t rect[4] = {5, 20, 47, 33};
                                    std::memcpy(p.clipRect, rect, sizeof(rect));
                                }
                                // `out` is reused for each case, so it is overwritten first.
                                // Otherwise a pixel the kernel failed to write could still hold a
                                // matching value from the case before.
                                std::memset(out.record.pixels, 0xCD, out.bytes.size() - 64);
                                runBlend(format, row, p, out, bg, fg, hasMask ? &mask : nullptr);
                                bm::modelJob({format, row, p, &want, &bg, &fg, hasMask ? &mask : nullptr}, want);
                                const std::string d = difference(format, out, want);
                                ASSERT_TRUE(d.empty()) << "format " << int(format) << " row " << row << " options 0x"
                                                       << std::hex << p.options << std::dec << " opacity " << opacity
                                                       << " clamp " << clamp << ": " << d;
                            }
            }
        }
    }
}

// Workers run with denormals flushed (and read as zero where the processor
// can); the float bodies agree with the model in that mode as well.
TEST(BlendKernels, FloatFormatsMatchTheModelInTheEngineFloatMode) {
    // The float mode belongs to the thread and outlives the test, so the old control word is kept
    // for the last line to put back.
    const uint32_t saved = enterEngineFloatMode();
    for (uint8_t format : {PixelFormatL32F, PixelFormatRgba32F}) {
        std::mt19937 rng(format * 31u);
        TestImage bg(5, 5, format), fg(5, 5, format), mask(5, 5, PixelFormatL32F);
        TestImage out(5, 5, format), want(5, 5, format);
        fillColour(bg, format, rng, false);
        fillColour(fg, format, rng, true);
        fillMask(mask, rng);
        for (uint32_t row = 0; row <= 12; ++row) {
            if (!rowExists(format, row)) continue;
            for (uint32_t options : {2u, 0x202u, 0x402u}) {
                // Masking with 3 drops the alpha options where they don't apply, so 0x202 and
                // 0x402 both become 2.
                if (!isColorFormat(format) || row == 7 || row == 12) options &= 3u;
                BlendParams p = makeParams(options, 0.7f, 32, 32);
                p.clamp = 1;
                runBlend(format, row, p, out, bg, fg, &mask);
                // The model runs in the same float mode as the kernel, so denormal inputs such as
                // 1e-40f are treated alike on both sides.
                bm::modelJob({format, row, p, &want, &bg, &fg, &mask}, want);
                const std::string d = difference(format, out, want);
                // This is EXPECT and not ASSERT because a failed ASSERT returns at once, which
                // would skip writeFloatControl and leave later tests in the flushed mode.
                EXPECT_TRUE(d.empty()) << "format " << int(format) << " row " << row << ": " << d;
            }
        }
    }
    writeFloatControl(saved);
}

// Rgba8: every background and foreground byte pair in R (and swapped in G),
// in every alpha case and weight source.
TEST(BlendKernels, Rgba8AllBytePairsMatchTheModel) {
    // 8, 8 gives 256 x 256 pixels, one for each pair of byte values.
    TestImage bg(8, 8, PixelFormatRgba8), fgOpaque(8, 8, PixelFormatRgba8), fgTranslucent(8, 8, PixelFormatRgba8);
    TestImage mask(8, 8, PixelFormatL16), out(8, 8, PixelFormatRgba8), want(8, 8, PixelFormatRgba8);
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 256; ++x) {
            // Pixel (200, 10) has background R 200 under foreground R 10, and G holds the same
            // pair swapped. The other two channels wrap modulo 256 and only add variety: here
            // background B is 200 ^ 10 = 194 and background alpha is 200 + 50 = 250.
            const uint8_t b[4] = {uint8_t(x), uint8_t(y), uint8_t(x ^ y), uint8_t(x + 5 * y)};
            const uint8_t f[4] = {uint8_t(y), uint8_t(x), uint8_t(3 * x + y), uint8_t(3 * x + 7 * y)};
            std::memcpy(bg.at(x, y), b, 4);
            std::memcpy(fgTranslucent.at(x, y), f, 4);
            // The colours are those of the translucent image, so the two foregrounds differ in
            // alpha alone.
            const uint8_t fo[4] = {f[0], f[1], f[2], 255};
            std::memcpy(fgOpaque.at(x, y), fo, 4);
            mask.set<uint16_t>(x, y, uint16_t((x * 131 + y * 977 + x * y * 7) & 0x7fff));
        }
    struct Case {
        uint32_t options;
        float opacity;
        bool translucent;
    };
    // Masked and unmasked, full and partial opacity, and the alpha options are sampled, not
    // crossed, since each entry costs 65536 pixels for each row. The entry with options 6 already
    // carries 0x4, the bit that set-up derives from an opacity below 1.
    const Case cases[] = {
        {0, 1.0f, false},     {0, 1.0f, true},      {2, 1.0f, false},     {2, 1.0f, true},      {0, 0.5f, true},
        {6, 0.7f, true},      {0x200, 1.0f, true},  {0x202, 1.0f, true},  {0x200, 0.3f, true},  {0x400, 1.0f, false},
        {0x400, 1.0f, true},  {0x402, 1.0f, true},  {0x400, 0.5f, false}, {0x402, 0.8f, true},  {0x102, 1.0f, true},
    };
    for (uint32_t row = 0; row <= 12; ++row)
        for (const Case& c : cases) {
            const bool plainRow = row == BlendModeCopyAllChannels || row == BlendModePremultipliedOver;
            // The plain rows are tested without alpha options, as in the first test.
            if (plainRow && (c.options & 0x700)) continue;
            TestImage& fg = c.translucent ? fgTranslucent : fgOpaque;
            const BlendParams p = makeParams(c.options, c.opacity, 256, 256);
            // The mask is handed over exactly when option 0x2 asks for it, and the model gets the
            // same choice.
            runBlend(PixelFormatRgba8, row, p, out, bg, fg, (c.options & 2) ? &mask : nullptr);
            bm::modelJob({PixelFormatRgba8, row, p, &want, &bg, &fg, (c.options & 2) ? &mask : nullptr}, want);
            const std::string d = difference(PixelFormatRgba8, out, want);
            ASSERT_TRUE(d.empty()) << "row " << row << " options 0x" << std::hex << c.options << std::dec
                                   << " opacity " << c.opacity << ": " << d;
        }
}

// L16: every background value against a spread of foregrounds, and the reverse.
TEST(BlendKernels, L16ValueSweepMatchesTheModel) {
    // 65536 pixels hold each of the 32768 values of `a` twice.
    TestImage bg(8, 8, PixelFormatL16), fg(8, 8, PixelFormatL16), mask(8, 8, PixelFormatL16);
    TestImage out(8, 8, PixelFormatL16), want(8, 8, PixelFormatL16);
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t y = 0; y < 256; ++y)
            for (uint32_t x = 0; x < 256; ++x) {
                const uint32_t i = y * 256 + x;
                // 40503 is odd, so b also visits each 15-bit value once per half. Without the (i
                // >> 15) term both halves would repeat the same pairs; with it, a = 1 meets b =
                // 7735 at i = 1 and b = 24119 at i = 32769.
                const uint16_t a = uint16_t(i % 32768), b = uint16_t((i * 40503u + (i >> 15) * 16384) % 32768);
                // The second pass swaps the roles, so the foreground also takes each value, which
                // matters for modes that are not symmetric.
                bg.set<uint16_t>(x, y, pass ? b : a);
                fg.set<uint16_t>(x, y, pass ? a : b);
                // The product wraps at 32 bits and its top 15 bits become the weight, which
                // spreads the weights over the whole range.
                mask.set<uint16_t>(x, y, uint16_t((i * 2654435761u >> 17) & 0x7fff));
            }
        for (uint32_t row = 0; row <= 11; ++row) {
            // Row 7 is skipped and the loop stops before row 12, the same two rows that rowExists
            // refuses for L16.
            if (row == BlendModeCopyAllChannels) continue;
            for (uint32_t options : {0u, 2u})
                for (float opacity : {1.0f, 0.37f}) {
                    const BlendParams p = makeParams(options, opacity, 256, 256);
                    runBlend(PixelFormatL16, row, p, out, bg, fg, options ? &mask : nullptr);
                    bm::modelJob({PixelFormatL16, row, p, &want, &bg, &fg, options ? &mask : nullptr}, want);
                    const std::string d = difference(PixelFormatL16, out, want);
                    ASSERT_TRUE(d.empty()) << "row " << row << " options " << options << " opacity " << opacity << ": "
                                           << d;
                }
        }
    }
}

}  // namespace
}  // namespace quorvelin
