/*
 * Pins down blend behaviour that can be stated without a full comparison: hand-computed values,
 * the shortcuts for opacity, mask and alpha, clipping, registration, and the set-up and dispatch
 * of a job. Most tests fill an Images bundle from a fixed seed, run a kernel into `out`, and
 * compare it byte for byte with the background, the foreground or a second run kept in `ref`. The
 * model is consulted only where no simpler answer exists. Shortcut tests pair a uniform tile with
 * one that a single odd pixel keeps from being uniform, so both code paths are exercised.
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

namespace quorvelin {
namespace {

using test::TestImage;
namespace bm = test::blendmodel;

using namespace test::blendtest;


// A channel as a float, whatever the format.
float channel(TestImage& img, uint32_t x, uint32_t y, uint32_t c) {
    // A float holds both integer formats' values exactly, so nothing is lost for comparison. L16
    // ignores c, and the default covers both float formats.
    switch (pixelFormatCode(img.record.format)) {
        case PixelFormatL16: return img.get<uint16_t>(x, y);
        case PixelFormatRgba8: return img.get<uint8_t>(x, y, c);
        default: return img.get<float>(x, y, c);
    }
}
// Values are in the format's own units, so full is 32767, 255 or 1.0. The integer casts drop any
// fraction, and the value has to fit the type, because converting an out-of-range float to an
// integer is undefined.
void setChannel(TestImage& img, uint32_t x, uint32_t y, uint32_t c, float v) {
    switch (pixelFormatCode(img.record.format)) {
        case PixelFormatL16: img.set<uint16_t>(x, y, uint16_t(v)); break;
        case PixelFormatRgba8: img.set<uint8_t>(x, y, uint8_t(v), c); break;
        default: img.set<float>(x, y, v, c); break;
    }
}
// Whole pixels are compared as bytes in a's format, so both images must share it. This is stricter
// than a float comparison: 0.0 and -0.0 differ.
bool samePixel(TestImage& a, uint32_t ax, uint32_t ay, TestImage& b, uint32_t bx, uint32_t by) {
    return std::memcmp(a.at(ax, ay), b.at(bx, by), test::pixelSize(a.record.format)) == 0;
}
// The loops use a's size, so b must be at least as large.
bool sameImage(TestImage& a, TestImage& b) {
    for (uint32_t y = 0; y < a.height(); ++y)
        for (uint32_t x = 0; x < a.width(); ++x)
            if (!samePixel(a, x, y, b, x, y)) return false;
    return true;
}

// Floats stay within 0 to 1 and no NaN or infinity is drawn. The tests rely on finite inputs when
// they expect a weight of 0 to return the background exactly.
void fillRandom(TestImage& img, std::mt19937& rng, bool opaque) {
    const uint8_t f = pixelFormatCode(img.record.format);
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x)
            for (uint32_t c = 0; c < channels(f); ++c) {
                // A number is drawn even for an alpha that is then overridden, so the colours are
                // the same whether or not `opaque` is set.
                const uint32_t r = rng();
                float v;
                if (f == PixelFormatL16) v = float(r % 32768);
                else if (f == PixelFormatRgba8) v = float(r % 256);
                else v = float(r % 10001) / 10000.0f;
                if (c == 3 && opaque) v = f == PixelFormatRgba8 ? 255.0f : 1.0f;
                setChannel(img, x, y, c, v);
            }
}
// v is in the mask's own units, so a full mask is what maskFull returns and not 1.0 for each
// format.
void fillMaskValue(TestImage& mask, float v) {
    for (uint32_t y = 0; y < mask.height(); ++y)
        for (uint32_t x = 0; x < mask.width(); ++x) setChannel(mask, x, y, 0, v);
}
// The argument is the format of the blended images, not of the mask: Rgba8 gives 32767 because its
// masks are L16.
float maskFull(uint8_t format) { return maskFormat(format) == PixelFormatL32F ? 1.0f : 32767.0f; }

// Value edge cases: uniform 16 x 16 images; pixel (15, 15) has mask 0
// and an opaque foreground so that neither the mask nor the alpha tile
// shortcut applies. The value at (0, 0), or at (15, 15) where said, is checked.
struct ValueCase {
    // Shown by SCOPED_TRACE, so it is what identifies the entry when a check fails.
    const char* name;
    uint8_t format;
    uint32_t row;
    // Option 0x2 also decides whether the mask image is passed at all.
    uint32_t options;
    float opacity;
    uint32_t clamp;
    float mask;  // used when options has 0x2
    // Inputs and results are in the format's own units. Single-channel entries give one number,
    // and the rest of each array is zero and not read.
    float b[4];
    float f[4];
    // A -1 here means the channel is not checked, so -1 can't be used as an expected result.
    float want[4];    // NaN in `want` asks for a NaN result
    float tolerance;  // relative for floats, absolute for integers
    // Selects pixel (15, 15), where the weight is 0 whatever `mask` says.
    bool atSpecialPixel;
};

constexpr float kNaN = NAN;
// The L16 entries can be checked by hand with 1.0 = 32767. AddSub is b + 2f - 32767: f = 16384
// adds 1, so 1000 becomes 1001, while f = 16383 takes 1 away and gives 999. Divide by 0 counts as
// 1.0, so under mask 16384, about one half, a background of 10000 gives about 16384 + 5000 =
// 21384. Overlay and SoftLight entries sit on both sides of the one-half switch.
const ValueCase kValueCases[] = {
    // 1.0 to the accuracy of the reciprocal estimate (1.5 * 2^-12 of 32767).
    {"L16 Divide by 0 of 0 gives 1.0", PixelFormatL16, 8, 0, 1, 0, 0, {0}, {0}, {32767}, 12, false},
    {"L16 Divide by 0 of b gives 1.0", PixelFormatL16, 8, 0, 1, 0, 0, {12345}, {0}, {32767}, 12, false},
    {"L16 Divide b > f saturates", PixelFormatL16, 8, 0, 1, 0, 0, {20000}, {10000}, {32767}, 0, false},
    {"L16 Divide by 0 under mask m gives about m", PixelFormatL16, 8, 2, 1, 0, 16384, {0}, {0}, {16384}, 4, false},
    {"L16 Divide by 0 under mask m gives about m + (1 - m) b", PixelFormatL16, 8, 2, 1, 0, 16384, {10000}, {0},
     {21384}, 4, false},
    {"L16 Overlay b = 16383, f = 1.0", PixelFormatL16, 9, 0, 1, 0, 0, {16383}, {32767}, {32767}, 0, false},
    {"L16 AddSub f = 16384 adds 1", PixelFormatL16, 4, 0, 1, 0, 0, {1000}, {16384}, {1001}, 0, false},
    {"L16 AddSub f = 16383 subtracts 1", PixelFormatL16, 4, 0, 1, 0, 0, {1000}, {16383}, {999}, 0, false},
    {"L16 AddSub f = 0 of 1.0 gives 0", PixelFormatL16, 4, 0, 1, 0, 0, {32767}, {0}, {0}, 0, false},
    {"L16 AddSub weighted by 32767, f = 0: term -32766", PixelFormatL16, 4, 2, 1, 0, 32767, {32767}, {0}, {1}, 0,
     false},
    {"L16 Add of 0.8 and 0.8 under weight 0.5 saturates", PixelFormatL16, 1, 2, 1, 0, 16384, {26214}, {26214},
     {32767}, 0, false},
    {"L16 Multiply 1.0 by 1.0", PixelFormatL16, 3, 0, 1, 0, 0, {32767}, {32767}, {32767}, 0, false},
    {"L16 Multiply 0 by 1.0", PixelFormatL16, 3, 0, 1, 0, 0, {0}, {32767}, {0}, 0, false},
    {"L32F Add does not clamp", PixelFormatL32F, 1, 0, 1, 0, 0, {0.8f}, {0.8f}, {0.8f + 0.8f}, 0, false},
    {"L32F Subtract does not clamp", PixelFormatL32F, 2, 0, 1, 0, 0, {0.2f}, {0.8f}, {0.2f - 0.8f}, 0, false},
    {"L32F Divide by 0 of 0", PixelFormatL32F, 8, 0, 1, 0, 0, {0}, {0}, {16777216.0f}, 1.0f / 2048, false},
    {"L32F Divide by 0 of 0 at opacity 0.5", PixelFormatL32F, 8, 0, 0.5f, 0, 0, {0}, {0}, {8388608.0f},
     1.0f / 2048, false},
    {"Rgba8 Copy at one half from 0 toward 255", PixelFormatRgba8, 0, 2, 1, 0, 16384, {0, 0, 0, 255},
     {255, 255, 255, 255}, {127, 127, 127, 255}, 0, false},
    {"Rgba8 Copy at one half from 255 toward 0", PixelFormatRgba8, 0, 2, 1, 0, 16384, {255, 255, 255, 255},
     {0, 0, 0, 255}, {127, 127, 127, 255}, 0, false},
    {"Rgba8 Min at full weight", PixelFormatRgba8, 6, 2, 1, 0, 32767, {200, 200, 200, 255}, {100, 100, 100, 255},
     {100, 100, 100, 255}, 0, false},
    {"Rgba8 Max at full weight", PixelFormatRgba8, 5, 2, 1, 0, 32767, {200, 200, 200, 255}, {100, 100, 100, 255},
     {200, 200, 200, 255}, 0, false},
    {"Rgba8 Add at full weight saturates, alpha 0 becomes 255", PixelFormatRgba8, 1, 2, 1, 0, 32767,
     {200, 200, 200, 0}, {100, 100, 100, 255}, {255, 255, 255, 255}, 0, false},
    {"Rgba8 Divide by 0 gives 255", PixelFormatRgba8, 8, 0, 1, 0, 0, {0, 100, 255, 255}, {0, 0, 0, 255},
     {255, 255, 255, 255}, 0, false},
    {"Rgba8 Divide by 0 weighted gives 255", PixelFormatRgba8, 8, 2, 1, 0, 1000, {0, 100, 255, 255}, {0, 0, 0, 255},
     {255, 255, 255, -1}, 0, false},
    {"Rgba8 Divide by 0 at weight 0 gives b", PixelFormatRgba8, 8, 2, 1, 0, 1000, {0, 100, 254, 255}, {0, 0, 0, 255},
     {0, 100, 254, 255}, 0, true},
    {"Rgba8 Overlay b = 127, f = 0", PixelFormatRgba8, 9, 0, 1, 0, 0, {127, 127, 127, 255}, {0, 0, 0, 255},
     {0, 0, 0, 255}, 0, false},
    {"Rgba8 SoftLight of 255 below one half", PixelFormatRgba8, 11, 0, 1, 0, 0, {255, 255, 255, 255},
     {0, 127, 100, 255}, {255, 255, 255, 255}, 0, false},
    {"Rgba8 SoftLight of 255 from one half", PixelFormatRgba8, 11, 0, 1, 0, 0, {255, 255, 255, 255},
     {128, 255, 200, 255}, {255, 255, 255, 255}, 0, false},
    {"Rgba8 translucent over opaque keeps alpha 255", PixelFormatRgba8, 0, 0, 1, 0, 0, {10, 20, 30, 255},
     {200, 100, 50, 128}, {200, 100, 50, 255}, 0, false},
    {"Rgba8 compositing with both alphas 0 keeps the background", PixelFormatRgba8, 3, 0x400, 1, 0, 0,
     {10, 20, 30, 0}, {200, 100, 50, 0}, {10, 20, 30, 0}, 0, false},
    {"Rgba8 Copy compositing with both alphas 0 keeps the background", PixelFormatRgba8, 0, 0x402, 1, 0, 20000,
     {10, 20, 30, 0}, {200, 100, 50, 0}, {10, 20, 30, 0}, 0, false},
    {"Rgba32F Add unclamped", PixelFormatRgba32F, 1, 0, 1, 0, 0, {0.8f, 0.8f, 0.8f, 1}, {0.8f, 0.8f, 0.8f, 1},
     {0.8f + 0.8f, 0.8f + 0.8f, 0.8f + 0.8f, 1}, 0, false},
    {"Rgba32F Add clamped", PixelFormatRgba32F, 1, 0, 1, 1, 0, {0.8f, 0.8f, 0.8f, 1}, {0.8f, 0.8f, 0.8f, 1},
     {1, 1, 1, 1}, 0, false},
    {"Rgba32F Subtract unclamped", PixelFormatRgba32F, 2, 0, 1, 0, 0, {0.2f, 0.2f, 0.2f, 1}, {0.8f, 0.8f, 0.8f, 1},
     {0.2f - 0.8f, 0.2f - 0.8f, 0.2f - 0.8f, 1}, 0, false},
    {"Rgba32F Subtract clamped", PixelFormatRgba32F, 2, 0, 1, 1, 0, {0.2f, 0.2f, 0.2f, 1}, {0.8f, 0.8f, 0.8f, 1},
     {0, 0, 0, 1}, 0, false},
    {"Rgba32F AddSub at f = 0.5 returns b", PixelFormatRgba32F, 4, 0, 1, 0, 0, {0.3f, 0.7f, 0.1f, 1},
     {0.5f, 0.5f, 0.5f, 1}, {0.3f, 0.7f, 0.1f, 1}, 1e-6f, false},
    {"Rgba32F AddSub at f = 0 subtracts 1", PixelFormatRgba32F, 4, 0, 1, 0, 0, {0.3f, 0.7f, 0.1f, 1},
     {0, 0, 0, 1}, {0.3f - 1, 0.7f - 1, 0.1f - 1, 1}, 1e-6f, false},
    {"Rgba32F Divide by 0 unclamped", PixelFormatRgba32F, 8, 0, 1, 0, 0, {0, 0.5f, 1, 1}, {0, 0, 0, 1},
     {16777216.0f, 16777216.0f, 16777216.0f, 1}, 1.0f / 2048, false},
    {"Rgba32F Divide by 0 clamped", PixelFormatRgba32F, 8, 0, 1, 1, 0, {0, 0.5f, 1, 1}, {0, 0, 0, 1}, {1, 1, 1, 1},
     0, false},
    {"Rgba32F Max of a NaN foreground", PixelFormatRgba32F, 5, 0, 1, 0, 0, {0.5f, 0.5f, 0.5f, 1},
     {kNaN, kNaN, kNaN, 1}, {kNaN, kNaN, kNaN, 1}, 0, false},
    {"Rgba32F Min of a NaN foreground", PixelFormatRgba32F, 6, 0, 1, 0, 0, {0.5f, 0.5f, 0.5f, 1},
     {kNaN, kNaN, kNaN, 1}, {kNaN, kNaN, kNaN, 1}, 0, false},
    {"Rgba32F PremultipliedOver opaque at weight 0.5", PixelFormatRgba32F, 12, 0, 0.5f, 0, 0,
     {0.2f, 0.4f, 0.0f, 0.4f}, {0.8f, 0.6f, 1.0f, 1}, {0.5f, 0.5f, 0.5f, 0.7f}, 1e-6f, false},
    {"Rgba32F compositing with both alphas 0 keeps the background", PixelFormatRgba32F, 3, 0x402, 1, 0, 0.5f,
     {0.1f, 0.2f, 0.3f, 0}, {0.9f, 0.8f, 0.7f, 0}, {0.1f, 0.2f, 0.3f, 0}, 0, false},
};

// Each entry gets a fresh set of one-tile images, so no result can carry over from the entry
// before.
TEST(BlendKernels, ValueEdgeCases) {
    for (const ValueCase& c : kValueCases) {
        SCOPED_TRACE(c.name);
        TestImage bg(4, 4, c.format), fg(4, 4, c.format), out(4, 4, c.format), mask(4, 4, maskFormat(c.format));
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                for (uint32_t ch = 0; ch < channels(c.format); ++ch) {
                    setChannel(bg, x, y, ch, c.b[ch]);
                    setChannel(fg, x, y, ch, c.f[ch]);
                }
                setChannel(mask, x, y, 0, c.mask);
            }
        // This and the next line have to follow the fill loop, which would otherwise overwrite the
        // special pixel. With one zero in it the mask is no longer uniform, so even a mask of
        // 32767 goes through the weighting.
        setChannel(mask, 15, 15, 0, 0.0f);
        // Needed by the entries whose foreground alpha is 0: one opaque pixel keeps the tile from
        // counting as wholly clear, so (0, 0) is really computed.
        if (isColorFormat(c.format)) setChannel(fg, 15, 15, 3, c.format == PixelFormatRgba8 ? 255.0f : 1.0f);
        BlendParams p = makeParams(c.options, c.opacity, 16, 16);
        p.clamp = c.clamp;
        runBlend(c.format, c.row, p, out, bg, fg, (c.options & 2) ? &mask : nullptr);
        const uint32_t at = c.atSpecialPixel ? 15 : 0;
        for (uint32_t ch = 0; ch < channels(c.format); ++ch) {
            const float got = channel(out, at, at, ch), want = c.want[ch];
            if (want == -1.0f) continue;  // not asked
            // NaN is handled before the distance checks because any comparison with NaN is false,
            // so EXPECT_LE could never pass.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got)) << "channel " << ch << " got " << got;
            } else if (c.format == PixelFormatL32F || c.format == PixelFormatRgba32F) {
                // The tolerance scales with the result: 1/2048 of 16777216 allows an error of
                // 8192. The extra 1e-6 keeps an expected 0 from demanding exactness, and is left
                // out when the tolerance is 0, which then means equality.
                EXPECT_LE(std::fabs(got - want), c.tolerance * std::fabs(want) + (c.tolerance > 0 ? 1e-6f : 0.0f))
                    << "channel " << ch << " got " << got << " want " << want;
            } else {
                // Integer tolerances are plain steps, so 12 accepts 32755 for an expected 32767.
                EXPECT_LE(std::fabs(got - want), c.tolerance) << "channel " << ch << " got " << got << " want " << want;
            }
        }
    }
}

// One set of images for a test, all of the same size. `ref` has no fixed role: it takes a second
// kernel run or the model's result, and like `out` it isn't filled here.
struct Images {
    uint8_t format;
    TestImage bg, fg, mask, out, ref;
    // w and h are powers of two, as for TestImage. `opaque` affects the foreground only; the
    // background keeps random alpha so that tests can tell which image an alpha came from.
    Images(uint8_t f, uint32_t w, uint32_t h, uint32_t seed, bool opaque)
        : format(f), bg(w, h, f), fg(w, h, f), mask(w, h, maskFormat(f)), out(w, h, f), ref(w, h, f) {
        // Callers usually add the row to the seed, so each row sees other pixels but the same ones
        // on each run.
        std::mt19937 rng(seed);
        fillRandom(bg, rng, false);
        fillRandom(fg, rng, opaque);
        fillRandom(mask, rng, false);
    }
};

// Whole-job shortcuts, every format and row.
TEST(BlendKernels, OpacityZeroGivesTheBackgroundWhateverElseIsSet) {
    for (uint8_t format : kFormats)
        for (uint32_t row = 0; row <= 12; ++row) {
            if (!rowExists(format, row)) continue;
            // 6, 5 is 64 x 32 pixels, which matches the clip size given below.
            Images im(format, 6, 5, row, false);
            // Rows 7 and 12 take no alpha options, so they run with the mask and clip bits alone.
            const uint32_t alpha = isColorFormat(format) && row != 7 && row != 12 ? 0x500u : 0u;
            // Clip, mask and alpha options are all switched on to show that zero opacity wins over
            // them. The clip starts at column 8, so pixels on both sides of its edge have to come
            // out as background.
            BlendParams p = makeParams(alpha | 3u, 0.0f, 64, 32);
            p.clipRect[0] = 8;
            runBlend(format, row, p, im.out, im.bg, im.fg, &im.mask);
            EXPECT_TRUE(sameImage(im.out, im.bg)) << "format " << int(format) << " row " << row;
            // Below 1.5 / 65535 the 16-bit opacity is 0 as well (L32F compares the float).
            if (format == PixelFormatL32F) continue;
            // 1.4 rounds to a 16-bit opacity of 1, and halving that to 15 bits leaves 0. At 1.5 it
            // would round to 2 and leave a weight of 1.
            bm::setOpacity(p, 1.4f / 65535.0f);
            runBlend(format, row, p, im.out, im.bg, im.fg, &im.mask);
            EXPECT_TRUE(sameImage(im.out, im.bg)) << "format " << int(format) << " row " << row;
        }
}

// With full weight and opaque alpha nothing of the background should survive. The comparison is by
// bytes, so a kernel that computed the lerp with a rounding error of one step would fail.
TEST(BlendKernels, FullOpacityCopyOfAnOpaqueForegroundIsTheForeground) {
    for (uint8_t format : kFormats) {
        Images im(format, 5, 5, 7, true);
        runBlend(format, BlendModeCopy, makeParams(0, 1.0f, 32, 32), im.out, im.bg, im.fg, nullptr);
        EXPECT_TRUE(sameImage(im.out, im.fg)) << int(format);
        if (!isColorFormat(format)) continue;
        // This row copies alpha along with the colours, so the whole pixel has to equal the
        // foreground.
        runBlend(format, BlendModeCopyAllChannels, makeParams(0, 1.0f, 32, 32), im.out, im.bg, im.fg, nullptr);
        EXPECT_TRUE(sameImage(im.out, im.fg)) << int(format);
        // Option 0x100 keeps the background's alpha. The foreground's is opaque throughout and the
        // background's is random, so taking the wrong one shows.
        runBlend(format, BlendModeCopy, makeParams(0x100, 1.0f, 32, 32), im.out, im.bg, im.fg, nullptr);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x)
                for (uint32_t c = 0; c < 4; ++c)
                    ASSERT_EQ(channel(im.out, x, y, c), channel(c == 3 ? im.bg : im.fg, x, y, c)) << int(format);
    }
}

// A full mask has to give the same bytes as an unmasked run at the same opacity, and an empty one
// has to return the background. Both are tried at opacity 1.0 and 0.5, because a shortcut for a
// full mask must still apply the opacity.
TEST(BlendKernels, FullMaskIsNoMaskAndEmptyMaskIsTheBackground) {
    for (uint8_t format : kFormats)
        for (uint32_t row = 0; row <= 12; ++row) {
            if (!rowExists(format, row)) continue;
            Images im(format, 5, 5, 11 + row, false);
            const uint32_t alpha = isColorFormat(format) && row != 7 && row != 12 ? 0x200u : 0u;
            for (float opacity : {1.0f, 0.5f}) {
                // The reference run has neither option 0x2 nor a mask image; the later runs add
                // both.
                runBlend(format, row, makeParams(alpha, opacity, 32, 32), im.ref, im.bg, im.fg, nullptr);
                fillMaskValue(im.mask, maskFull(format));
                runBlend(format, row, makeParams(alpha | 2, opacity, 32, 32), im.out, im.bg, im.fg, &im.mask);
                EXPECT_TRUE(sameImage(im.out, im.ref)) << "format " << int(format) << " row " << row;
                fillMaskValue(im.mask, 0.0f);
                runBlend(format, row, makeParams(alpha | 2, opacity, 32, 32), im.out, im.bg, im.fg, &im.mask);
                EXPECT_TRUE(sameImage(im.out, im.bg)) << "format " << int(format) << " row " << row;
            }
            // A mask just below full is weighting, not the shortcut.
            if (format == PixelFormatL32F || format == PixelFormatRgba32F) {
                // 0.999 would be lost in a loose test for a full mask. The result must equal the
                // model's weighted one to the last bit.
                fillMaskValue(im.mask, 0.999f);
                runBlend(format, row, makeParams(alpha | 2, 1.0f, 32, 32), im.out, im.bg, im.fg, &im.mask);
                TestImage want(5, 5, format);
                bm::modelJob({format, row, makeParams(alpha | 2, 1.0f, 32, 32), &want, &im.bg, &im.fg, &im.mask}, want);
                EXPECT_TRUE(sameImage(im.out, want)) << "format " << int(format) << " row " << row;
                if (row == BlendModeCopy) {
                    EXPECT_FALSE(sameImage(im.out, im.ref));
                }
            }
        }
}

// The zero-mask shortcut gives what the weighting itself gives at weight 0
// (finite values): compare a tile cut short with the same pixels computed in a
// tile that holds one non-zero mask value.
TEST(BlendKernels, EmptyMaskShortcutAgreesWithWeightZero) {
    for (uint8_t format : kFormats)
        for (uint32_t row = 0; row <= 12; ++row) {
            if (!rowExists(format, row)) continue;
            Images im(format, 4, 4, 5 + row, false);
            fillMaskValue(im.mask, 0.0f);
            // Half of 32767 is 16383.5 and is stored as 16383; float masks get 0.5. Either is
            // enough to stop the tile from being all zero.
            setChannel(im.mask, 15, 15, 0, maskFull(format) / 2);
            runBlend(format, row, makeParams(2, 1.0f, 16, 16), im.out, im.bg, im.fg, &im.mask);
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 16; ++x) {
                    // This pixel has a weight of about one half, so it isn't expected to equal the
                    // background.
                    if (x == 15 && y == 15) continue;
                    const bool same = samePixel(im.out, x, y, im.bg, x, y);
                    // Float Divide of a zero foreground and SoftLight are finite here too.
                    ASSERT_TRUE(same) << "format " << int(format) << " row " << row << " at " << x << "," << y;
                }
        }
}

TEST(BlendKernels, ClipRectanglesAcrossTiles) {
    // Left, top, right, bottom, with the right and bottom edges exclusive, in the layout of
    // clipRect so that it can be copied over whole.
    struct Rect {
        int32_t r[4];
    };
    // In order: exactly one tile, a patch inside one tile, a single line running past both sides
    // of the image, nearly full width at full height, two rectangles with swapped edges, and one
    // that starts just past the right edge. The last three contain no pixel of the image.
    const Rect rects[] = {{{16, 16, 32, 32}}, {{20, 4, 24, 8}}, {{-5, 10, 70, 11}}, {{3, 0, 61, 64}},
                          {{40, 10, 20, 30}}, {{10, 40, 30, 20}}, {{64, 0, 80, 64}}};
    for (uint8_t format : kFormats)
        for (uint32_t row : {0u, 3u, 8u, 12u}) {
            if (!rowExists(format, row)) continue;
            Images im(format, 6, 6, 3 + row, false);
            const uint32_t options = isColorFormat(format) && row != 12 ? 0x102u : 2u;
            // The unclipped run supplies the pixels expected inside each rectangle; outside, the
            // background is expected.
            runBlend(format, row, makeParams(options, 0.75f, 64, 64), im.ref, im.bg, im.fg, &im.mask);
            for (const Rect& rc : rects) {
                BlendParams p = makeParams(options | 1, 0.75f, 64, 64);
                std::memcpy(p.clipRect, rc.r, sizeof(rc.r));
                runBlend(format, row, p, im.out, im.bg, im.fg, &im.mask);
                for (int32_t y = 0; y < 64; ++y)
                    for (int32_t x = 0; x < 64; ++x) {
                        // With swapped edges such as 40 to 20 no x meets both conditions, so the
                        // whole image is expected to be background. The same test handles edges
                        // beyond the image, such as -5 and 70.
                        const bool inside = rc.r[0] <= x && x < rc.r[2] && rc.r[1] <= y && y < rc.r[3];
                        ASSERT_TRUE(samePixel(im.out, x, y, inside ? im.ref : im.bg, x, y))
                            << "format " << int(format) << " row " << row << " rect " << rc.r[0] << "," << rc.r[1]
                            << "," << rc.r[2] << "," << rc.r[3] << " at " << x << "," << y;
                    }
            }
        }
}

// A clear foreground means different things by option. With 0x200 or 0x400 it contributes nothing
// and the background stands; with neither, its colours still blend in full and only the
// background's alpha is kept.
TEST(BlendKernels, ClearForegroundAlpha) {
    for (uint8_t format : {PixelFormatRgba8, PixelFormatRgba32F})
        for (uint32_t row = 0; row <= 12; ++row) {
            if (row == BlendModeCopyAllChannels) continue;
            Images im(format, 5, 5, 21 + row, false);
            TestImage opaque(5, 5, format);
            // Copied before the alphas are changed, so both foregrounds have the same colours and
            // differ only in alpha.
            std::memcpy(opaque.record.pixels, im.fg.record.pixels, im.fg.bytes.size() - 64);
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 32; ++x) {
                    setChannel(im.fg, x, y, 3, 0.0f);
                    setChannel(opaque, x, y, 3, format == PixelFormatRgba8 ? 255.0f : 1.0f);
                }
            if (row != BlendModePremultipliedOver)
                for (uint32_t alpha : {0x200u, 0x400u, 0x600u & 0x400u}) {
                    runBlend(format, row, makeParams(alpha | 2, 0.5f, 32, 32), im.out, im.bg, im.fg, &im.mask);
                    EXPECT_TRUE(sameImage(im.out, im.bg)) << "format " << int(format) << " row " << row;
                }
            // Neither: colours as with an opaque foreground, alpha the background's.
            if (row == BlendModePremultipliedOver) continue;
            for (uint32_t options : {0u, 2u}) {
                runBlend(format, row, makeParams(options, 0.5f, 32, 32), im.out, im.bg, im.fg, &im.mask);
                // The same run with the opaque copy shows what the colours should be if foreground
                // alpha plays no part in them.
                runBlend(format, row, makeParams(options, 0.5f, 32, 32), im.ref, im.bg, opaque, &im.mask);
                for (uint32_t y = 0; y < 32; ++y)
                    for (uint32_t x = 0; x < 32; ++x)
                        for (uint32_t c = 0; c < 4; ++c)
                            ASSERT_EQ(channel(im.out, x, y, c), channel(c == 3 ? im.bg : im.ref, x, y, c))
                                << "format " << int(format) << " row " << row << " channel " << c;
            }
        }
}

// Registration has to come first, since the lookups below read the table it fills.
TEST(BlendKernels, RegistryHoldsEveryEntry) {
    registerKernels();
    // Columns are in variant order: L16, L32F, Rgba8, Rgba32F. blendOpcode adds that index to the
    // row's base, so an entry moved here would stand for another opcode.
    const KernelEntry rows[13][4] = {
        {blendCopyL16, blendCopyL32F, blendCopyRgba8, blendCopyRgba32F},
        {blendAddL16, blendAddL32F, blendAddRgba8, blendAddRgba32F},
        {blendSubtractL16, blendSubtractL32F, blendSubtractRgba8, blendSubtractRgba32F},
        {blendMultiplyL16, blendMultiplyL32F, blendMultiplyRgba8, blendMultiplyRgba32F},
        {blendAddSubL16, blendAddSubL32F, blendAddSubRgba8, blendAddSubRgba32F},
        {blendMaxL16, blendMaxL32F, blendMaxRgba8, blendMaxRgba32F},
        {blendMinL16, blendMinL32F, blendMinRgba8, blendMinRgba32F},
        {noOpKernel, noOpKernel, blendCopyAllChannelsRgba8, blendCopyAllChannelsRgba32F},
        {blendDivideL16, blendDivideL32F, blendDivideRgba8, blendDivideRgba32F},
        {blendOverlayL16, blendOverlayL32F, blendOverlayRgba8, blendOverlayRgba32F},
        {blendScreenL16, blendScreenL32F, blendScreenRgba8, blendScreenRgba32F},
        {blendSoftLightL16, blendSoftLightL32F, blendSoftLightRgba8, blendSoftLightRgba32F},
        {noOpKernel, noOpKernel, blendPremultipliedOverRgba8, blendPremultipliedOverRgba32F},
    };
    // 13 rows of 4 variants make 52, counting the four noOpKernel places. Family 11 is the 0xB in
    // the opcodes below.
    EXPECT_EQ(kernelFamilyEntryCount(11), 52u);
    for (uint32_t row = 0; row < 13; ++row)
        for (uint32_t v = 0; v < 4; ++v) EXPECT_EQ(lookupKernel(blendOpcode(row, v)), rows[row][v]) << row << "," << v;
    // Each row takes four opcodes, so row 11 starts at 0xB2C.
    for (uint32_t row = 0; row < 12; ++row) EXPECT_EQ(blendOpcodeBase[row], int32_t(0xB00 + 4 * row));
    // 0xB34 is 0xB00 + 4 * 13, the first opcode past the last row, and has to fall back to the
    // no-op.
    EXPECT_EQ(lookupKernel(0xB34), noOpKernel);
}

// Jobs the executor never builds still touch only their own tiles.
TEST(BlendKernels, MissingTilesAndOtherPhases) {
    // Each part reuses the same images, so `out` is rewritten by the run or by a fill before it is
    // checked again.
    for (uint8_t format : kFormats) {
        Images im(format, 5, 5, 99, false);
        // A job marked as masked without a mask image weights by nothing.
        runBlend(format, BlendModeMultiply, makeParams(0, 1.0f, 32, 32), im.ref, im.bg, im.fg, nullptr);
        runBlend(format, BlendModeMultiply, makeParams(2, 1.0f, 32, 32), im.out, im.bg, im.fg, nullptr);
        EXPECT_TRUE(sameImage(im.out, im.ref)) << int(format);
        // Without a foreground the background stands.
        KernelJob job = test::makeJob(blendOpcode(BlendModeAdd, KernelVariantIndex(format)), im.out.image(),
                                      im.bg.image(), nullptr, nullptr);
        *jobParams<BlendParams>(&job) = makeParams(0, 1.0f, 32, 32);
        // The job is run directly because runBlend takes its foreground by reference and so can't
        // leave it out.
        test::runTiles(&job);
        EXPECT_TRUE(sameImage(im.out, im.bg)) << int(format);
        // Set-up and the whole image in one call, and a band call: set-up only.
        std::memset(im.out.record.pixels, 0x5A, im.out.bytes.size() - 64);
        // A new job replaces the one without a foreground, so missing input can't be the reason
        // that no pixel is written.
        job = test::makeJob(blendOpcode(BlendModeAdd, KernelVariantIndex(format)), im.out.image(), im.bg.image(),
                            im.fg.image(), nullptr);
        *jobParams<BlendParams>(&job) = makeParams(0, 0.5f, 32, 32);
        // Both calls name the whole 2 x 2 tile range, yet the 0x5A fill has to survive them.
        test::runRange(&job, 0, 0, 2, 2, KernelTaskPhaseInitAndRun);
        test::runRange(&job, 0, 0, 2, 2, KernelTaskPhaseRunRange);
        // Options were 0 and opacity 0.5, so the partial-opacity bit alone shows that set-up ran.
        // It is read from the job's own parameter block, where set-up stores it.
        EXPECT_EQ(jobParams<BlendParams>(&job)->modeWord, uint32_t{BlendOptionPartialOpacity});
        for (uint32_t i = 0; i < im.out.bytes.size() - 64; ++i)
            ASSERT_EQ(static_cast<uint8_t*>(im.out.record.pixels)[i], 0x5A);
    }
}

// Through the dispatch's own tile walk: the family is tiled and not fusable.
TEST(BlendKernels, DispatchRunsTheFamilyTileByTile) {
    for (uint8_t format : kFormats) {
        Images im(format, 6, 5, 42, false);
        // 0x403 turns on clip, mask and compositing together; single-channel formats drop the
        // alpha part.
        BlendParams p = makeParams(isColorFormat(format) ? 0x403u : 3u, 0.8f, 64, 32);
        // The clip becomes columns 9 to 63 and rows 0 to 26, so it cuts through tiles at the left
        // and the bottom.
        p.clipRect[0] = 9;
        p.clipRect[3] = 27;
        KernelJob job = test::makeJob(blendOpcode(BlendModeOverlay, KernelVariantIndex(format)), im.out.image(),
                                      im.bg.image(), im.fg.image(), im.mask.image());
        *jobParams<BlendParams>(&job) = p;
        // Classification fills in splitMode, so it has to come before the check and the run.
        classifyKernelJob(&job);
        EXPECT_EQ(job.splitMode, uint8_t{SplitModeTiled});
        // ASSERT is used because `out` holds nothing worth comparing if the job did not run.
        ASSERT_TRUE(runKernelJobHere(&job));
        bm::modelJob({format, BlendModeOverlay, p, &im.ref, &im.bg, &im.fg, &im.mask}, im.ref);
        EXPECT_TRUE(sameImage(im.out, im.ref)) << int(format);
    }
}

// Runs only the set-up phase and reads back what it leaves in the job's parameters: the mode word,
// the clip vector and the opacity spread over lanes.
TEST(BlendKernels, SetUpDerivesTheModeWord) {
    struct Case {
        uint8_t format;
        uint32_t options;
        float opacity;
        uint32_t want;
    };
    // Most formats judge opacity by its upper 15 bits: 65533.4 rounds to 65533 and halves to
    // 32766, so 0x4 is added, while 65533.6 gives 65534 and 32767, which is full. L32F compares
    // the float itself, so 0.99999994 is already partial and 1e-30 is not zero. Single-channel
    // formats drop the alpha bits, turning 0x703 into 3. Zero opacity replaces the whole word with
    // 0x20.
    const Case cases[] = {
        {PixelFormatL16, 0x703, 1.0f, 3},
        {PixelFormatL16, 0x703, 0.5f, 7},
        {PixelFormatL16, 3, 65533.4f / 65535.0f, 7},
        {PixelFormatL16, 3, 65533.6f / 65535.0f, 3},
        {PixelFormatL16, 3, 1.4f / 65535.0f, 0x20},
        {PixelFormatL32F, 0x703, 1.0f, 3},
        {PixelFormatL32F, 3, 0.99999994f, 7},
        {PixelFormatL32F, 3, 1e-30f, 7},
        {PixelFormatL32F, 3, 0.0f, 0x20},
        {PixelFormatRgba8, 0x703, 1.0f, 0x703},
        {PixelFormatRgba8, 0x301, 0.5f, 0x305},
        {PixelFormatRgba32F, 0x401, 0.99999994f, 0x401},
        {PixelFormatRgba32F, 0x401, 1.4f / 65535.0f, 0x20},
    };
    for (const Case& c : cases) {
        // One image serves as output, background and foreground, since the init phase is run alone
        // and no blending takes place.
        TestImage out(4, 4, c.format);
        KernelJob job = test::makeJob(blendOpcode(BlendModeMultiply, KernelVariantIndex(c.format)), out.image(),
                                      out.image(), out.image(), nullptr);
        // The pointer leads into the job itself, so the checks below see what set-up wrote and not
        // the values passed in.
        BlendParams* p = jobParams<BlendParams>(&job);
        *p = makeParams(c.options, c.opacity, 16, 16);
        // A left edge of 3 differs from the zero that makeParams leaves, so the check on
        // clipRectVector can't pass on a default.
        p->clipRect[0] = 3;
        // The tile range is empty; the init phase needs none.
        test::runRange(&job, 0, 0, 0, 0, KernelTaskPhaseInit);
        EXPECT_EQ(p->modeWord, c.want) << int(c.format) << " 0x" << std::hex << c.options << " " << c.opacity;
        EXPECT_EQ(p->clipRectVector[0], 3);
        EXPECT_EQ(p->clipRectVector[2], 16);
        // Halving turns the 16-bit opacity into the 15-bit weight that integer formats use: 65535
        // becomes 32767.
        const uint32_t a = (p->opacity16 >> 1) & 0x7fff;
        if (c.format == PixelFormatL16 || c.format == PixelFormatRgba8) {
            // The vector is 16 bytes: eight equal 16-bit lanes for the integer formats. memcpy
            // reads them by byte offset without assuming how the field is typed or aligned.
            for (uint32_t i = 0; i < 8; ++i) {
                uint16_t lane;
                std::memcpy(&lane, p->opacityVector + 2 * i, 2);
                EXPECT_EQ(lane, a);
            }
        } else {
            // Float formats get four lanes holding the opacity exactly as given. Rgba32F therefore
            // judges full and zero by the 15-bit value but keeps the unrounded float here.
            for (uint32_t i = 0; i < 4; ++i) {
                float lane;
                std::memcpy(&lane, p->opacityVector + 4 * i, 4);
                EXPECT_EQ(lane, c.opacity);
            }
        }
    }
}

}  // namespace
}  // namespace quorvelin
