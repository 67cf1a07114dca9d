/*
 * Tests the HSL adjustment and colour-to-grey kernels, in byte and float form, against scalar
 * models that follow the same arithmetic step by step. Each test fills an image, copies a
 * parameter block into a job, runs its tiles and compares every pixel with the model, mostly to
 * the bit. The models use the processor's own reciprocal estimate, because its exact bits vary
 * between processors and a true division would not match. Hand-written colours and an exact
 * channel rotation check the results without relying on the models alone.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "kernels/colour/hsl.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin {
namespace {

using test::TestImage;

// The processor's reciprocal estimate, as the kernels use it.
float rcp(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }
// Truncates toward zero. NaN, infinity and values out of range give 0x80000000, which r16 relies
// on for a zero input.
int32_t cvtt(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }
// Operand order matters: when either value is NaN the comparison fails and b is returned, as the
// SSE maximum does. That is why clamp01 turns NaN into 0.
float maxf(float a, float b) { return a > b ? a : b; }
float minf(float a, float b) { return a < b ? a : b; }
float clamp01(float x) { return minf(maxf(x, 0.0f), 1.0f); }

// ---- Byte HSL model -------------------------------------------------------------------
uint32_t avg(uint32_t a, uint32_t b) { return (a + b + 1) >> 1; }
// The upper half of a 16 x 16 bit product, as the unsigned SSE2 multiply gives it; higher bits of
// the inputs are dropped.
uint32_t mulhi(uint32_t a, uint32_t b) { return ((a & 0xFFFF) * (b & 0xFFFF)) >> 16; }
// About 65280 / x. For x = 0 the estimate is infinite, cvtt gives 0x80000000 and doubling wraps it
// to 0, so greys need no special case in the callers.
uint32_t r16(uint32_t x) { return (2u * static_cast<uint32_t>(cvtt(32640.0f * rcp(static_cast<float>(x))))) & 0xFFFF; }
// Adds the shift twice with signed byte saturation, so a shift of s moves the value by 2 * s. v =
// 100, s = -30 goes -28, -58, -88 and back to 40; v = 240, s = 40 stops at 255.
uint32_t satShift(uint32_t v, int s) {
    auto adds = [](int a, int b) { return std::max(-128, std::min(127, a + b)); };
    return static_cast<uint32_t>(adds(adds(static_cast<int>(v) - 128, s), s) + 128);
}

// Converts to HSL, applies the shifts and converts back, in integers. Hue is a byte where 256 is a
// full turn, with red at 0, green at 85 and blue at 170.
uint32_t modelHsl8(uint32_t p, uint32_t hue, int sat, int light) {
    const uint32_t R = p & 255, G = (p >> 8) & 255, B = (p >> 16) & 255;
    const uint32_t mx = std::max({R, G, B}), mn = std::min({R, G, B});
    const uint32_t L = avg(mx, mn), D = mx - mn;
    int base, diff;
    // The order settles ties: red wins over green and green over blue. A grey therefore gets base
    // 0 and diff 0, which is hue 0.
    if (mx == R) base = 0, diff = int(G) - int(B);
    else if (mx == G) base = 85, diff = int(B) - int(R);
    else base = 170, diff = int(R) - int(G);
    // The position within the hue sector, about 255 * |diff| / D. For |diff| = 50 and D = 100, r16
    // gives 652 and 12800 * 652 >> 16 is 127.
    const uint32_t hf = std::min(255u, mulhi(uint32_t(std::abs(diff)) * 256, r16(D)));
    // The averages scale hf by about 21/32, and the two below quarter that, which is close to the
    // sixth of a turn a sector half spans. hf = 255 runs 128, 64, 160, 80, 168, then 84 and 42.
    // Each average rounds up, so the order cannot change.
    uint32_t a = avg(avg(avg(hf, avg(avg(hf, 0), 0)), 0), hf);
    const uint32_t hs = avg(avg(a, 0), 0);
    const uint32_t H2 = (uint32_t(diff < 0 ? base - int(hs) : base + int(hs)) + hue) & 255;
    // At L = 255 the divisor is 0, r16 returns 0 and the saturation is 0. At L = 0 the colour is
    // black, so D is 0 and the saturation is 0 whatever the divisor.
    const uint32_t den = L == 0 ? 254 : (L < 128 ? 2 * L : 2 * (255 - L));
    const uint32_t S2 = satShift(std::min(255u, mulhi(D * 256, r16(den))), sat), L2 = satShift(L, light);
    // S2 * 257 widens 0..255 to 0..65535. c2 is half the spread between the largest and smallest
    // output channel, and lo is the smallest.
    const uint32_t c2 = mulhi(L2 < 128 ? L2 : 255 - L2, S2 * 257), lo = L2 - c2;
    uint32_t out = p & 0xFF000000u;
    // Red and blue read the same hue curve as green, a third of a turn ahead and behind.
    const uint32_t xs[3] = {(H2 + 85) & 255, H2, (H2 + 171) & 255};
    for (int c = 0; c < 3; ++c) {
        // The curve rises to 255 over the first sixth of the turn, holds until halfway, then falls
        // to 0: 20 gives 120, 85 gives 255, 150 gives 255 - 132 = 123.
        uint32_t ramp = std::min(3 * ((2 * xs[c]) & 255), 255u);
        if (xs[c] >= 128) ramp = 255 - ramp;
        uint32_t v = mulhi(ramp * 257, 2 * c2);
        // Makes up for the truncation in mulhi. Pure red has c2 = 126 and lo = 2: the product
        // gives 251, this makes it 252, and red comes out as 254.
        if (v >= 127) ++v;
        out |= ((lo + v) & 255) << (8 * c);
    }
    return out;
}

uint32_t pack(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

KernelJob hsl8Job(TestImage& out, TestImage& in, uint32_t hue, int sat, int light) {
    KernelJob job = test::makeJob(0x900, out.image(), in.image());
    // The shifts are stored as two's complement bytes: hue 77, saturation 40, lightness -30 pack
    // to 0xE2284D.
    const uint32_t packed = (hue & 255) | (uint32_t(sat) & 255) << 8 | (uint32_t(light) & 255) << 16;
    std::memcpy(job.params, &packed, 4);
    return job;
}

TEST(HslAdjustRgba8, EveryRgbColourMatchesTheModelForSeveralShifts) {
    // 4096 x 4096 pixels hold every RGB triple once; alpha varies and must pass.
    TestImage in(12, 12, PixelFormatRgba8), out(12, 12, PixelFormatRgba8);
    for (uint32_t y = 0; y < 4096; ++y)
        for (uint32_t x = 0; x < 4096; ++x) {
            // A 24-bit counter over the image. Alpha is derived from the colour, so an alpha taken
            // from another pixel would usually show.
            const uint32_t rgb = y * 4096 + x;
            in.set<uint32_t>(x, y, rgb | ((rgb * 37u) & 255) << 24);
        }
    const struct { uint32_t hue; int sat, light; } shifts[] = {{0, 0, 0}, {77, 40, -30}, {255, -127, 127}, {128, 127, -127}};
    for (auto s : shifts) {
        KernelJob job = hsl8Job(out, in, s.hue, s.sat, s.light);
        test::runTiles(&job);
        for (uint32_t y = 0; y < 4096; ++y)
            for (uint32_t x = 0; x < 4096; ++x) {
                const uint32_t p = in.get<uint32_t>(x, y);
                ASSERT_EQ(out.get<uint32_t>(x, y), modelHsl8(p, s.hue, s.sat, s.light))
                    << std::hex << "pixel " << p << " shift " << s.hue << " " << s.sat << " " << s.light;
            }
    }
}

TEST(HslAdjustRgba8, EdgeColours) {
    // The expected values are written by hand and the model is checked against them as well, so a
    // mistake shared by kernel and model would show here.
    const struct { uint32_t in; uint32_t hue; int sat, light; uint32_t expected; } cases[] = {
        {pack(255, 0, 0, 255), 0, 0, 0, pack(254, 2, 2, 255)},       // not the identity at zero shifts
        {pack(0, 0, 0, 7), 0, 0, 0, pack(0, 0, 0, 7)},               // black stays black, alpha kept
        {pack(128, 128, 128, 0), 0, 0, 0, pack(128, 128, 128, 0)},   // grey has no saturation
        {pack(128, 128, 128, 0), 0, 127, 0, pack(254, 2, 2, 0)},     // ... a saturation shift tints it red
        {pack(10, 200, 90, 1), 0, 0, 127, pack(255, 255, 255, 1)},   // full lightness is white
        {pack(10, 200, 90, 1), 0, 0, -127, pack(0, 0, 0, 1)},        // no lightness is black
    };
    for (auto c : cases) {
        TestImage in(4, 4, PixelFormatRgba8), out(4, 4, PixelFormatRgba8);
        in.set<uint32_t>(3, 5, c.in);
        KernelJob job = hsl8Job(out, in, c.hue, c.sat, c.light);
        test::runTiles(&job);
        EXPECT_EQ(out.get<uint32_t>(3, 5), c.expected) << std::hex << c.in;
        EXPECT_EQ(out.get<uint32_t>(3, 5), modelHsl8(c.in, c.hue, c.sat, c.light));
    }
}

// ---- Float HSL model ----------------------------------------------------------------------
float floorModel(float x) { return std::fabs(x) < 8388608.0f ? std::floor(x) : x; }

// Scales colours brighter than 1 down by their largest channel, adjusts them in HSL and scales
// back. Results are compared to the bit, so regrouping any sum or product here can break the test.
void modelHslF(const float in[4], float hs, float ss, float ls, bool clamp, float out[4]) {
    const float mx = maxf(maxf(in[0], in[1]), in[2]);
    const float T = maxf(1.0f, mx), u = rcp(T);
    const float r = u * in[0], g = u * in[1], b = u * in[2];
    const float mn = minf(minf(r, g), b), mx1 = u * mx, delta = mx1 - mn;
    const float L = (mn + mx1) * 0.5f, L2 = clamp01(L + ls);
    float base, diff;
    // The smallest channel picks the base, and hue is counted in sixths of a turn. Pure green has
    // red as its minimum: 3 - 1 = 2, or 2/6 of a turn.
    if (r == mn) base = 3, diff = g - b;
    else if (g == mn) base = 5, diff = b - r;
    else base = 1, diff = r - g;
    // The small terms keep the reciprocal finite when delta is 0. They also place greys: 3/4096
    // over 1/4096 is 3, and base 3 minus 3 is a hue near 0.
    float H = (base - (diff + 0.000732421875f) * rcp(delta + 0.000244140625f) + hs) * 0.16666667f;
    // Wraps the hue into one turn, negatives included: -0.25 - (-1) = 0.75. From 2^23 up a float
    // has no fraction, so floorModel returns it as it is.
    H = H - floorModel(H);
    // The constant is 1 + 2^-12, so the divisor does not reach zero for black or white.
    const float S = delta * rcp(test::bitsToFloat(0x3F800800) - std::fabs(1.0f - (L + L)));
    const float S2 = clamp01(S + ss);
    // Saturation widens the range around the lightness by at most the distance to the nearer end:
    // L2 = 0.25 with S2 = 1 gives hi = 0.5 and lo = 0.
    const float hi = L2 + S2 * (0.5f - std::fabs(0.5f - L2)), lo = (L2 + L2) - hi;
    // One flat-topped curve per channel. At H = 0 red is 3 - 1 clamped to 1, while green and blue
    // are 0. A NaN hue makes all three weights 0 through clamp01, so the colour falls to lo.
    const float w[3] = {clamp01(6.0f * std::fabs(H - 0.5f) - 1.0f), clamp01(2.0f - 6.0f * std::fabs(H - 0.33333334f)),
                        clamp01(2.0f - 6.0f * std::fabs(H - 0.6666667f))};
    for (int c = 0; c < 3; ++c) out[c] = (w[c] * (hi - lo) + lo) * T;
    out[3] = in[3];
    if (clamp)
        for (int c = 0; c < 4; ++c) out[c] = clamp01(out[c]);
}

KernelJob hslFJob(TestImage& out, TestImage& in, HslAdjustParams p) {
    KernelJob job = test::makeJob(0x901, out.image(), in.image());
    std::memcpy(job.params, &p, sizeof p);
    return job;
}

void fillColours(TestImage& in, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    for (uint32_t y = 0; y < in.height(); ++y)
        for (uint32_t x = 0; x < in.width(); ++x)
            for (uint32_t c = 0; c < 4; ++c) in.set<float>(x, y, d(rng), c);
}

TEST(HslAdjustRgba32F, MatchesTheModelToTheBit) {
    TestImage in(6, 6, PixelFormatRgba32F), out(6, 6, PixelFormatRgba32F);
    // The range goes below 0 and above 1, which exercises both the clamps and the scaling by the
    // largest channel.
    fillColours(in, 5, -0.2f, 2.5f);
    // Edge values: grey, black, white, NaN channel, 0 and 1 exactly.
    const float specials[][4] = {{0, 0, 0, 0}, {1, 1, 1, 1}, {0.5f, 0.5f, 0.5f, 0.5f}, {1, 0, 0, 1}, {0, 1, 0, 1},
                                 {0, 0, 1, 1}, {2, 0, 0, 1}, {NAN, 0.5f, 0.2f, 1}, {0.3f, NAN, 0.2f, NAN}};
    for (uint32_t i = 0; i < std::size(specials); ++i)
        for (uint32_t c = 0; c < 4; ++c) in.set<float>(i, 0, specials[i][c], c);
    // Hue shifts are in sixths of a turn: 6 and -6 are whole turns and 13.7 wraps more than twice.
    const HslAdjustParams params[] = {{0, 0, 0, 0}, {2.5f, 0.3f, -0.2f, 0}, {-6, -1, 1, 1}, {6, 1, -1, 1}, {13.7f, 0.5f, 0.1f, 0}};
    for (const HslAdjustParams& p : params) {
        KernelJob job = hslFJob(out, in, p);
        test::runTiles(&job);
        for (uint32_t y = 0; y < 64; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                float src[4], want[4];
                for (uint32_t c = 0; c < 4; ++c) src[c] = in.get<float>(x, y, c);
                modelHslF(src, p.hueShift, p.saturationShift, p.lightnessShift, p.clamp != 0, want);
                for (uint32_t c = 0; c < 4; ++c) {
                    const float got = out.get<float>(x, y, c);
                    // Any NaN is accepted where the model gives one, since its sign and payload
                    // bits are not part of the check.
                    if (std::isnan(want[c])) {
                        ASSERT_TRUE(std::isnan(got)) << x << "," << y << " channel " << c;
                    } else {
                        ASSERT_EQ(test::floatToBits(got), test::floatToBits(want[c])) << x << "," << y << " channel " << c;
                    }
                }
            }
    }
}

// Independent of the model: zero shifts give the colour back, a third of a turn
// rotates the channels, within the accuracy of the reciprocal estimate.
TEST(HslAdjustRgba32F, AgreesWithExactHslWithinTheEstimateTolerance) {
    TestImage in(5, 5, PixelFormatRgba32F), out(5, 5, PixelFormatRgba32F);
    fillColours(in, 9, 0.0f, 1.0f);
    in.set<float>(0, 0, 2.0f, 0), in.set<float>(0, 0, 0.0f, 1), in.set<float>(0, 0, 0.0f, 2);
    for (float hue : {0.0f, 2.0f}) {
        KernelJob job = hslFJob(out, in, {hue, 0, 0, 0});
        test::runTiles(&job);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                // A shift of 2 is a third of a turn, which sends red to green, green to blue and
                // blue to red. Output red therefore reads input channel 2.
                const uint32_t from[3] = {hue == 0 ? 0u : 2u, hue == 0 ? 1u : 0u, hue == 0 ? 2u : 1u};
                // The error grows with the factor that bright colours are scaled back by, so the
                // tolerance grows with the largest channel above 1.
                const float scale = std::max(1.0f, std::max({in.get<float>(x, y, 0), in.get<float>(x, y, 1), in.get<float>(x, y, 2)}));
                for (uint32_t c = 0; c < 3; ++c)
                    ASSERT_NEAR(out.get<float>(x, y, c), in.get<float>(x, y, from[c]), 3e-3f * scale) << x << "," << y;
                ASSERT_EQ(out.get<float>(x, y, 3), in.get<float>(x, y, 3));
            }
    }
}

TEST(HslAdjustRgba32F, ClampLimitsAllFourChannels) {
    TestImage in(4, 4, PixelFormatRgba32F), out(4, 4, PixelFormatRgba32F);
    const float px[4] = {2.0f, 0.0f, 0.0f, 1.5f};
    for (uint32_t c = 0; c < 4; ++c) in.set<float>(1, 1, px[c], c);
    KernelJob job = hslFJob(out, in, {0, 0, 0, 0});
    test::runTiles(&job);
    EXPECT_NEAR(out.get<float>(1, 1, 0), 2.0f, 2e-3f);
    EXPECT_NEAR(out.get<float>(1, 1, 1), 0.0f, 2e-3f);
    EXPECT_EQ(out.get<float>(1, 1, 3), 1.5f);
    // The same pixel with the clamp flag set: now even alpha, passed through as 1.5 above, must be
    // exactly 1.
    job = hslFJob(out, in, {0, 0, 0, 1});
    test::runTiles(&job);
    EXPECT_EQ(out.get<float>(1, 1, 0), 1.0f);
    EXPECT_EQ(out.get<float>(1, 1, 3), 1.0f);
}

// ---- Colour to grey -----------------------------------------------------------------------
int16_t q15(float x) { return static_cast<int16_t>(cvtt(x * 32767.0f + 0.5f)); }

uint32_t modelGreyQ15(uint32_t p, const ColorToGreyParamsQ15& w, bool flatten) {
    // The byte is widened to 0..65535, multiplied by the weight and cut to its upper 16 bits. Each
    // term loses a little: white under 0x2AAB, 0x2AAB and 0x2AAA gives 10922 + 10922 + 10921 =
    // 32765.
    auto term = [&](int c, int16_t wt) { return (((p >> (8 * c)) & 255) * 257 * uint32_t(uint16_t(wt))) >> 16; };
    auto adds = [](int a, int b) { return std::min(32767, std::max(-32768, a + b)); };
    int g = adds(adds(term(0, w.weightR), term(1, w.weightG)), adds(term(2, w.weightB), term(3, w.weightA)));
    g = std::min(g, 32767);
    if (!flatten) return uint32_t(g);
    const uint32_t A = (p >> 24) * 257;
    // The + 1 offsets the truncation, so full alpha returns g itself. The background has no such
    // offset: at alpha 0, 20000 comes out as 65535 * 20000 >> 16 = 19999.
    const uint32_t f = ((uint32_t(g) + 1) * A >> 16) + ((65535 - A) * uint32_t(uint16_t(w.background)) >> 16);
    return std::min(f, 32767u);
}

TEST(ColorToGrey, ByteEntriesMatchTheModel) {
    TestImage in(8, 8, PixelFormatRgba8), out(8, 8, PixelFormatL16);
    std::mt19937 rng(3);
    // Row 0 holds every value from 0 to 255 in all four channels at once: x = 7 gives 0x07070707.
    // From row 4 on the pixels are random.
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 256; ++x) in.set<uint32_t>(x, y, y < 4 ? ((y * 256 + x) * 0x01010101u) : uint32_t(rng()));
    // Even thirds, weights that saturate the sum, a mix that includes alpha, and all zero, where
    // flattening leaves just the background.
    const ColorToGreyParamsQ15 weights[] = {{0x2AAB, 0x2AAB, 0x2AAA, 0, 32767},
                                            {32767, 32767, 32767, 32767, 0},
                                            {q15(0.3f), q15(0.59f), q15(0.11f), q15(0.25f), q15(0.6f)},
                                            {0, 0, 0, 0, 12345}};
    for (auto w : weights)
        for (bool flatten : {false, true}) {
            KernelJob job = test::makeJob(flatten ? 0x803 : 0x800, out.image(), in.image());
            std::memcpy(job.params, &w, sizeof w);
            test::runTiles(&job);
            for (uint32_t y = 0; y < 256; ++y)
                for (uint32_t x = 0; x < 256; ++x)
                    ASSERT_EQ(out.get<uint16_t>(x, y), modelGreyQ15(in.get<uint32_t>(x, y), w, flatten))
                        << std::hex << in.get<uint32_t>(x, y) << " flatten " << flatten;
        }
}

TEST(ColorToGrey, ByteEdgeCases) {
    const struct { uint32_t opcode, pixel; ColorToGreyParamsQ15 w; uint16_t expected; } cases[] = {
        {0x800, pack(255, 255, 255, 255), {0x2AAB, 0x2AAB, 0x2AAA, 0, 0}, 32765},  // the image input's weights
        {0x803, pack(200, 30, 90, 255), {q15(0.3f), q15(0.59f), q15(0.11f), 0, 20000}, 0},
        {0x803, pack(200, 30, 90, 0), {q15(0.3f), q15(0.59f), q15(0.11f), 0, 20000}, 19999},
        {0x800, pack(255, 255, 255, 255), {32767, 32767, 32767, 32767, 0}, 32767},  // saturates
    };
    for (auto c : cases) {
        TestImage in(4, 4, PixelFormatRgba8), out(4, 4, PixelFormatL16);
        in.set<uint32_t>(2, 9, c.pixel);
        KernelJob job = test::makeJob(c.opcode, out.image(), in.image());
        std::memcpy(job.params, &c.w, sizeof c.w);
        test::runTiles(&job);
        uint16_t expected = c.expected;
        // An opaque pixel must hide the background, so the unflattened result is expected and the
        // 0 in the table is not used.
        if (c.opcode == 0x803 && (c.pixel >> 24) == 255) expected = uint16_t(modelGreyQ15(c.pixel, c.w, false));
        EXPECT_EQ(out.get<uint16_t>(2, 9), expected) << std::hex << c.pixel;
    }
}

TEST(ColorToGrey, FloatEntriesMatchTheModel) {
    TestImage in(5, 5, PixelFormatRgba32F), outF(5, 5, PixelFormatL32F), outI(5, 5, PixelFormatL16);
    fillColours(in, 11, -0.5f, 1.5f);
    const float specials[][4] = {{0, 0, 0, 0}, {1, 1, 1, 1}, {NAN, 0, 0, 1}, {0.5f, 0.5f, 0.5f, NAN}, {3, 3, 3, 3}};
    for (uint32_t i = 0; i < std::size(specials); ++i)
        for (uint32_t c = 0; c < 4; ++c) in.set<float>(i, 0, specials[i][c], c);
    const ColorToGreyParams weights[] = {{0.3f, 0.59f, 0.11f, 0.0f, 1.0f}, {-0.5f, 1.5f, 0.25f, 0.1f, -0.3f}};
    for (const auto& w : weights)
        for (uint32_t opcode : {0x801u, 0x802u, 0x804u, 0x805u}) {
            // The output formats are not in the same order in the two pairs: 0x801 and 0x805 write
            // floats, 0x802 and 0x804 write 16-bit values.
            const bool flatten = opcode >= 0x804, toL16 = opcode == 0x802 || opcode == 0x804;
            TestImage& out = toL16 ? outI : outF;
            KernelJob job = test::makeJob(opcode, out.image(), in.image());
            std::memcpy(job.params, &w, sizeof w);
            test::runTiles(&job);
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 32; ++x) {
                    float v[4];
                    for (uint32_t c = 0; c < 4; ++c) v[c] = in.get<float>(x, y, c);
                    // The pairs are summed separately and then together; adding the four terms in
                    // a row could round differently and fail the bit comparison.
                    float g = (v[0] * w.weightR + v[1] * w.weightG) + (v[2] * w.weightB + v[3] * w.weightA);
                    if (flatten) g = (g - w.background) * v[3] + w.background;
                    if (toL16) {
                        // A NaN grey becomes 0 through maxf, and anything above 1 stops at 32767.
                        const int32_t q = cvtt(minf(maxf(g, 0.0f), 1.0f) * 32767.0f + 0.5f);
                        ASSERT_EQ(out.get<int16_t>(x, y), q) << opcode << " at " << x << "," << y;
                    } else if (std::isnan(g)) {
                        ASSERT_TRUE(std::isnan(out.get<float>(x, y)));
                    } else {
                        ASSERT_EQ(test::floatToBits(out.get<float>(x, y)), test::floatToBits(g)) << opcode << " at " << x << "," << y;
                    }
                }
        }
}

TEST(ColorToGreyAndHsl, RegisteredInEntryOrder) {
    // Registration must come before the lookups, which read the table it fills.
    registerKernels();
    EXPECT_EQ(lookupKernel(0x800), &colorToGreyRgba8ToL16);
    EXPECT_EQ(lookupKernel(0x802), &colorToGreyRgba32FToL16);
    EXPECT_EQ(lookupKernel(0x805), &colorToGreyFlattenRgba32FToL32F);
    EXPECT_EQ(lookupKernel(0x900), &hslAdjustRgba8);
    EXPECT_EQ(lookupKernel(0x901), &hslAdjustRgba32F);
}

}  // namespace
}  // namespace quorvelin
