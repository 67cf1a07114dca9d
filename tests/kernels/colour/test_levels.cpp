/*
 * Checks the levels kernels, which map an input range through a midtone power curve or a straight
 * line onto an output range, against scalar models. LevelsRun owns the images and runs one entry
 * at a time; a test fills its input, calls run() with a parameter set, and compares the output
 * with a model before the next run replaces it. Entries 0 to 3 apply the power and 4 to 7 are
 * linear, both in the order L16, L32F, Rgba8, Rgba32F, while entry 8 is an L16 variant that can
 * skip the input clamp. Most comparisons are exact, so the models fix rounding, operand order and
 * NaN handling as well as the formula.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <random>

#include "kernels/colour/levels.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin {
namespace {

using test::bitsToFloat;
using test::floatToBits;
using test::TestImage;

// NaN and values outside int32 give INT32_MIN, so a caller that may overflow has to limit the
// value first.
int32_t cvtt(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }
// Both helpers return b when either operand is NaN, so operand order decides what NaN becomes:
// maxf(minf(t, 1), 0) turns it into 1, but minf(maxf(t, 0), 1) turns it into 0. Swapping the
// nesting in a model changes its expected values.
float maxf(float a, float b) { return a > b ? a : b; }
float minf(float a, float b) { return a < b ? a : b; }
// An approximation good to about 12 bits, whose exact bits may differ between processors. Using
// the instruction itself lets a model match a kernel on the machine running the test.
float rcp(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }

// ---- Scalar models of the shared definitions --------------------------------------------
float exponentModel(float m) {
    // Midtones 0 to 1 give powers 1/9 to 9, mirrored about 0.5: 0.75 gives d = 4 and power 5,
    // while 0.25 gives power 1/5.
    const float d = 16.0f * (m - 0.5f);
    return m > 0.5f ? 1.0f + d : 1.0f / (1.0f - d);
}
float rangeModel(float lo, float hi) {
    // An empty or NaN range is replaced by a fixed value, so callers can divide by the result. An
    // inverted range passes through and stays negative.
    const float r = hi - lo;
    return (r == 0.0f || std::isnan(r)) ? bitsToFloat(0x38D1B717) : r;
}
float recipModel(float lo, float hi) {
    // The float entries multiply by this reciprocal; the models for entries 0, 2, 4 and 8 divide
    // by rangeModel() instead.
    const float r = hi - lo;
    return (r == 0.0f || std::isnan(r)) ? 10000.0f : 1.0f / r;
}

float fastPowModel(float x, float e) {
    // Works on the magnitude and puts the sign back at the end, so a negative base gives a
    // negative result for any exponent, unlike powf.
    const uint32_t xb = floatToBits(x), s = xb & 0x80000000u, a = xb & 0x7FFFFFFFu;
    // Splits the magnitude into m in [1, 2) and a whole exponent k. Zero has exponent field 0 and
    // becomes m = 1, k = -127, so it needs no branch.
    const float m = bitsToFloat((a & 0x007FFFFF) | 0x3F800000);
    const float k = static_cast<float>(static_cast<int32_t>(a >> 23) - 127);
    // Approximates log2 of the magnitude. The factor (m - 1) makes the polynomial part vanish at m
    // = 1, so powers of two get exact logarithms.
    const float l = ((((bitsToFloat(0x3D74552F) * m + bitsToFloat(0xBEEE7397)) * m + bitsToFloat(0x3FBD96DD)) * m +
                      bitsToFloat(0xC02153F6)) * m + bitsToFloat(0x4038D96C)) * (m - 1.0f) + k;
    float y = l * e;
    // The two limits keep i within -127..128, so i + 127 below fits the 8-bit exponent field. At
    // the low end the field is 0 and the scale factor becomes 0, which is how 0 to the power 1
    // yields exactly 0.
    y = minf(y, 129.0f);
    y = maxf(y, bitsToFloat(0xC2FDFFFF));
    // Splits y into a whole part and a remainder between -0.5 and 1.5. Because cvtt truncates
    // toward zero, y = 1.2 gives i = 0, f = 1.2, and y = -1.2 gives i = -1, f = -0.2.
    const int32_t i = cvtt(y - 0.5f);
    const float f = y - static_cast<float>(i);
    // Approximates 2^f. Its constant term is just below 1, so a base of 1 comes out as 0.99999994
    // whatever the exponent.
    const float p = ((((bitsToFloat(0x3AF61905) * f + bitsToFloat(0x3C134806)) * f + bitsToFloat(0x3D64AA23)) * f +
                      bitsToFloat(0x3E75EAD4)) * f + bitsToFloat(0x3F31727B)) * f + bitsToFloat(0x3F7FFFFF);
    return bitsToFloat(floatToBits(p * bitsToFloat(static_cast<uint32_t>(i + 127) << 23)) | s);
}

float fastPow(float x, float e) {
    // Broadcasts one value to the four lanes that fastPow4 takes and reads back the first lane.
    float xs[4] = {x, x, x, x}, es[4] = {e, e, e, e}, out[4];
    fastPow4(xs, es, out);
    return out[0];
}

TEST(LevelsFastPow, MatchesItsDefinitionAndApproximatesPow) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    const float exps[] = {1.0f / 9.0f, 0.2f, 0.5f, 1.0f, 2.0f, 3.7f, 9.0f};
    for (float e : exps) {
        for (int i = 0; i < 4000; ++i) {
            // The first eight iterations use special bases, including both zeros and a denormal;
            // the rest are random.
            const float x = i < 8 ? std::vector<float>{0.0f, 1.0f, -1.0f, 1e-30f, 1e-40f, -0.0f, 65504.0f, 0.5f}[i] : d(rng);
            ASSERT_EQ(floatToBits(fastPow(x, e)), floatToBits(fastPowModel(x, e))) << x << "^" << e;
            const float ax = std::fabs(x);
            // Accuracy is judged on moderate magnitudes only; the bit comparison above still
            // covers the excluded bases.
            if (ax > 1e-3f && ax < 4.0f) {
                const float ref = std::copysign(std::pow(ax, e), x);
                // About 12 bits of the logarithm, scaled by the exponent.
                ASSERT_NEAR(fastPow(x, e), ref, 3e-4f * std::max(e, 1.0f) * std::fabs(ref) + 1e-7f) << x << "^" << e;
            }
        }
    }
    EXPECT_EQ(fastPow(1.0f, 9.0f), bitsToFloat(0x3F7FFFFF));
    EXPECT_EQ(fastPow(0.0f, 1.0f), 0.0f);
    EXPECT_EQ(fastPow(0.0f, 9.0f), 0.0f);
    // Zero is treated as 2^-127, so a small power lifts it visibly: 2^(-127/9) is about 5.65e-5.
    EXPECT_NEAR(fastPow(0.0f, 1.0f / 9.0f), 5.65e-5f, 1e-6f);
    EXPECT_EQ(fastPow(-0.25f, 2.0f), -fastPow(0.25f, 2.0f));
}

TEST(LevelsExponent, MidtoneMapsToTheExpectedPowers) {
    EXPECT_EQ(exponentModel(0.5f), 1.0f);
    EXPECT_EQ(exponentModel(0.0f), 1.0f / 9.0f);
    EXPECT_EQ(exponentModel(1.0f), 9.0f);
}

// ---- Fixture: one job over images holding every value ------------------------------------
struct LevelsRun {
    // Carries the LevelsParams bytes as pixel data: 8 x 8 pixels of 4 bytes leave 256 bytes, which
    // the structure must not exceed.
    TestImage params{3, 3, PixelFormatRgba8};
    TestImage in, out;
    TestImage work;
    // Sides are base-2 logarithms: 8, 7 means 256 x 128.
    LevelsRun(uint8_t format, uint32_t w, uint32_t h) : in(w, h, format), out(w, h, format), work(8, 2, format) {}
    // The entry number is an offset from 0xA00. The tests pass the work image for entries 0 and 2
    // and null for the others.
    void run(uint32_t entry, const LevelsParams& p, bool withWork) {
        std::memcpy(params.record.pixels, &p, sizeof p);
        KernelJob job = test::makeJob(0xA00 + entry, out.image(), in.image(), withWork ? work.image() : nullptr,
                                      params.image());
        test::runTiles(&job);
    }
};

LevelsParams grey(float inLow, float inHigh, float midtone, float outLow, float outHigh, int clamp = 1) {
    // Value initialisation leaves fields not set here, such as outputClamp, at zero.
    LevelsParams p{};
    for (int c = 0; c < 4; ++c) {
        p.inLow[c] = inLow;
        p.inHigh[c] = inHigh;
        p.midtone[c] = midtone;
        p.outLow[c] = outLow;
        p.outHigh[c] = outHigh;
    }
    p.clamp = clamp;
    return p;
}

// Every L16 value 0..32767, in a 256 x 128 image.
void fillAllL16(TestImage& img) {
    // Column v & 255 and row v >> 8 hold value v, so the image must be 256 x 128; the checks read
    // results back with the same mapping.
    for (uint32_t v = 0; v < 32768; ++v) img.set<uint16_t>(v & 255, v >> 8, static_cast<uint16_t>(v));
}

// Beyond plain ranges these cover both ends of the midtone, inverted input and output ranges, and
// an empty input range.
const LevelsParams kGreyCases[] = {
    grey(0, 1, 0.5f, 0, 1),        grey(0, 1, 0.75f, 0, 1),       grey(0, 1, 0.0f, 0, 1),
    grey(0, 1, 1.0f, 0, 1),        grey(0.2f, 0.7f, 0.3f, 0.1f, 0.9f), grey(1, 0, 0.6f, 0, 1),
    grey(0.5f, 0.5f, 0.4f, 0, 1),  grey(0.8f, 0.3f, 0.5f, 0.9f, 0.2f), grey(0.1f, 0.9f, 0.55f, 1, 0),
};

// Models the curve as 64 straight segments between points spaced 1/64 apart. The input is
// stretched to 0..32767, its top 6 bits choose the segment and its low 9 bits the place within it.
uint16_t modelCurveL16(uint32_t v, const LevelsParams& p) {
    const float e = exponentModel(p.midtone[0]);
    // Curve point k of 0..64, truncated to an integer before any interpolation; point 0 is outLow
    // itself.
    auto q = [&](int k) {
        if (k == 0) return cvtt(p.outLow[0] * 32767.0f);
        return cvtt((powf(k * 0.015625f, e) * (p.outHigh[0] - p.outLow[0]) + p.outLow[0]) * 32767.0f);
    };
    float a = p.inLow[0], b = p.inHigh[0];
    uint32_t inv = 0;
    // Inverted levels are handled by mirroring: v ^ 0x7FFF equals 32767 - v, and the limits are
    // mirrored to match, so the rest can assume a <= b.
    if (a > b) inv = 0x7FFF, a = 1 - a, b = 1 - b;
    const uint32_t low = uint32_t(cvtt(a * 32767.0f));
    const float recip = 1.0f / rangeModel(a, b);
    const uint32_t x = v ^ inv, d = x > low ? x - low : 0;
    // The limit is applied before conversion, which keeps seg at 63 or less and seg + 1 within the
    // last curve point.
    const uint32_t n = uint32_t(cvtt(minf(float(d) * recip, 32767.0f)));
    const uint32_t seg = n >> 9, w = (n & 511) << 6;
    // The weights add up to 32767 while the shift divides by 32768, so results fall slightly
    // short: a flat segment at 32767 yields 32766.
    const int32_t r = (int16_t(q(int(seg))) * int32_t(32767 - w) + int16_t(q(int(seg) + 1)) * int32_t(w)) >> 15;
    return uint16_t(std::max(-32768, std::min(32767, r)));
}

TEST(LevelsL16, EveryValueMatchesTheSegmentCurve) {
    LevelsRun r(PixelFormatL16, 8, 7);
    fillAllL16(r.in);
    for (const LevelsParams& p : kGreyCases) {
        r.run(0, p, true);
        for (uint32_t v = 0; v < 32768; ++v)
            ASSERT_EQ(r.out.get<uint16_t>(v & 255, v >> 8), modelCurveL16(v, p)) << "v " << v << " midtone " << p.midtone[0];
    }
}

TEST(LevelsL16, EdgeCases) {
    LevelsRun r(PixelFormatL16, 8, 7);
    fillAllL16(r.in);
    auto at = [&](uint32_t v) { return r.out.get<uint16_t>(v & 255, v >> 8); };
    r.run(0, grey(0, 1, 0.5f + 1.0f / 16.0f, 0, 1), true);  // e = 2
    // White falls in segment 63 with w = 511 << 6 = 32704. The end points are 31751 and 32767, and
    // (31751 * 63 + 32767 * 32704) >> 15 = 32764.
    EXPECT_EQ(at(32767), 32764);
    r.run(0, grey(0, 1, 0.0f, 0, 1), true);  // e = 1/9
    EXPECT_EQ(at(32767), 32765);
    // A point range: at or below maps to outLow, a few levels above to outHigh.
    r.run(0, grey(0.5f, 0.5f, 0.4f, 0.25f, 0.75f), true);
    // The threshold is 0.5 * 32767 truncated to 16383, and outLow is 0.25 * 32767 truncated to
    // 8191.
    EXPECT_NEAR(at(16383), 8191, 1);
    EXPECT_NEAR(at(16380), 8191, 1);
    EXPECT_GE(at(16388), 24574);
    // Inverted levels.
    r.run(0, grey(1, 0, 0.5f, 0, 1), true);
    EXPECT_GE(at(0), 32760);
    EXPECT_LE(at(32767), 4);
}

TEST(LevelsL32F, MatchesTheModelIncludingEdgeValues) {
    LevelsRun r(PixelFormatL32F, 5, 4);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> d(-0.5f, 1.5f);
    // Placed in the first six pixels of row 0; the other pixels are random.
    const float edges[] = {0.0f, 1.0f, NAN, -1.0f, 2.0f, 0.5f};
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x) r.in.set<float>(x, y, y == 0 && x < 6 ? edges[x] : d(rng));
    for (const LevelsParams& base : kGreyCases)
        for (int clamp : {0, 1})
            for (uint32_t entry : {1u, 5u}) {
                LevelsParams p = base;
                p.clamp = clamp;
                r.run(entry, p, false);
                // Uses >= where exponentModel() uses >; both branches give 1 at 0.5, so the result
                // is the same.
                const float e = entry == 1 ? (p.midtone[0] >= 0.5f ? 1 + 16 * (p.midtone[0] - 0.5f)
                                                                  : 1 / (1 - 16 * (p.midtone[0] - 0.5f)))
                                           : 1.0f;
                for (uint32_t y = 0; y < 16; ++y)
                    for (uint32_t x = 0; x < 32; ++x) {
                        float t = (r.in.get<float>(x, y) - p.inLow[0]) * recipModel(p.inLow[0], p.inHigh[0]);
                        // Taking the minimum first turns a NaN input into 1 when the clamp is on.
                        if (clamp) t = maxf(minf(t, 1.0f), 0.0f);
                        if (entry == 1) t = fastPowModel(t, e);
                        const float want = t * (p.outHigh[0] - p.outLow[0]) + p.outLow[0];
                        const float got = r.out.get<float>(x, y);
                        // NaN results are accepted with any bit pattern, since the payload is not
                        // part of the definition.
                        if (std::isnan(want))
                            ASSERT_TRUE(std::isnan(got));
                        else
                            ASSERT_EQ(floatToBits(got), floatToBits(want)) << entry << " at " << x << "," << y;
                    }
            }
    // White gives outLow + 0.99999994 * outRange through the power entry.
    r.in.set<float>(0, 0, 1.0f);
    r.run(1, grey(0, 1, 0.7f, 0.0f, 1.0f), false);
    EXPECT_EQ(r.out.get<float>(0, 0), bitsToFloat(0x3F7FFFFF));
}

// Bytes covering every value in every channel.
void fillAllRgba8(TestImage& img) {
    // The multipliers 7 and 13 are odd, so modulo 256 they visit each byte value once, in an order
    // that differs between channels.
    for (uint32_t i = 0; i < 256; ++i)
        img.set<uint32_t>(i & 15, i >> 4, i | (255 - i) << 8 | ((i * 7) & 255) << 16 | ((i * 13) & 255) << 24);
}

LevelsParams colour() {
    LevelsParams p{};
    // Each channel tests something different: a normal range, an inverted one, an empty one with
    // inverted output, and the full 0 to 1 range.
    const float inLow[4] = {0.1f, 0.9f, 0.3f, 0.0f}, inHigh[4] = {0.8f, 0.2f, 0.3f, 1.0f};
    const float mid[4] = {0.3f, 0.5f, 0.8f, 0.5f}, outLow[4] = {0.0f, 0.2f, 0.9f, 0.1f}, outHigh[4] = {1.0f, 0.7f, 0.1f, 1.0f};
    std::memcpy(p.inLow, inLow, 16), std::memcpy(p.inHigh, inHigh, 16), std::memcpy(p.midtone, mid, 16);
    std::memcpy(p.outLow, outLow, 16), std::memcpy(p.outHigh, outHigh, 16);
    p.clamp = 1;
    return p;
}

TEST(LevelsRgba8, EveryByteMatchesTheTables) {
    LevelsRun r(PixelFormatRgba8, 4, 4);
    fillAllRgba8(r.in);
    LevelsParams cases[3] = {colour(), colour(), grey(-0.0f, 0.6f, 0.2f, 0.3f, 0.8f, 0)};
    cases[1].clamp = 0;
    // With the clamp off, a negative normalised input with a fractional exponent
    // gives NaN from the power, which the result clamp maps to 0.
    cases[1].inLow[0] = 0.5f, cases[1].midtone[0] = 0.3f, cases[1].outLow[0] = 0.5f;
    for (const LevelsParams& p : cases) {
        r.run(2, p, true);
        for (uint32_t i = 0; i < 256; ++i)
            for (uint32_t c = 0; c < 4; ++c) {
                const uint8_t v = r.in.get<uint8_t>(i & 15, i >> 4, c);
                // The factor is 1/255, which brings the byte to the 0 to 1 scale of the
                // parameters.
                float t = (v * 0.003921568859f - p.inLow[c]) * (1.0f / rangeModel(p.inLow[c], p.inHigh[c]));
                if (p.clamp) t = minf(maxf(t, 0.0f), 1.0f);
                float x = powf(t, exponentModel(p.midtone[c])) * (p.outHigh[c] - p.outLow[c]) + p.outLow[c];
                // The maximum comes first here, so a NaN from powf becomes 0. The float entries
                // nest the two the other way round and get 1.
                if (!p.clamp) x = minf(maxf(x, 0.0f), 1.0f);
                // The conversion truncates and does not round: 0.5 * 255 = 127.5 gives 127.
                ASSERT_EQ(r.out.get<uint8_t>(i & 15, i >> 4, c), cvtt(x * 255.0f)) << "byte " << int(v) << " channel " << c;
            }
    }
}

TEST(LevelsRgba32F, PowerAndLinearEntriesMatchTheModel) {
    LevelsRun r(PixelFormatRgba32F, 4, 4);
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> d(-0.5f, 1.5f);
    // Pixel (0, 0) holds NaN, 1, 0, 1 in its four channels; the others are random and reach
    // outside 0 to 1.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x)
            for (uint32_t c = 0; c < 4; ++c) r.in.set<float>(x, y, (x == 0 && y == 0) ? (c == 0 ? NAN : float(c & 1)) : d(rng), c);
    for (uint32_t entry : {3u, 7u})
        for (int clamp : {0, 1})
            for (int outputClamp : {0, 1}) {
                LevelsParams p = colour();
                p.clamp = clamp;
                p.outputClamp = outputClamp;
                p.outHigh[1] = 1.7f;  // float outputs pass ranges unclamped
                r.run(entry, p, false);
                for (uint32_t y = 0; y < 16; ++y)
                    for (uint32_t x = 0; x < 16; ++x)
                        for (uint32_t c = 0; c < 4; ++c) {
                            float t = (r.in.get<float>(x, y, c) - p.inLow[c]) * recipModel(p.inLow[c], p.inHigh[c]);
                            if (clamp) t = maxf(minf(t, 1.0f), 0.0f);
                            if (entry == 3) {
                                const float m = p.midtone[c], dd = 16 * (m - 0.5f);
                                t = fastPowModel(t, m >= 0.5f ? 1 + dd : 1 / (1 - dd));
                            }
                            float want = t * (p.outHigh[c] - p.outLow[c]) + p.outLow[c];
                            // This clamp follows the output mapping and is independent of the
                            // input clamp. The 1.7 upper output in channel 1 makes its effect
                            // visible.
                            if (outputClamp) want = maxf(minf(want, 1.0f), 0.0f);
                            const float got = r.out.get<float>(x, y, c);
                            if (std::isnan(want))
                                ASSERT_TRUE(std::isnan(got));
                            else
                                ASSERT_EQ(floatToBits(got), floatToBits(want)) << entry << " " << x << "," << y << " c" << c;
                        }
            }
}

TEST(LevelsLinearL16, EveryValueMatchesTheModel) {
    LevelsRun r(PixelFormatL16, 8, 7);
    fillAllL16(r.in);
    for (const LevelsParams& p : kGreyCases) {
        r.run(4, p, false);
        // Limits are moved to the 0..32767 scale once, ahead of the loop. An inverted range needs
        // no swap: its negative scale cancels the negative difference, so v = 0 with levels 1 to 0
        // gives t = 1.
        const float inLowQ = p.inLow[0] * 32767.0f, scale = bitsToFloat(0x38000100) / rangeModel(p.inLow[0], p.inHigh[0]);
        const float outLowQ = p.outLow[0] * 32767.0f, outRangeQ = (p.outHigh[0] - p.outLow[0]) * 32767.0f;
        for (uint32_t v = 0; v < 32768; ++v) {
            const float t = maxf(minf((float(v) - inLowQ) * scale, 1.0f), 0.0f);
            const int32_t q = std::max(0, std::min(32767, cvtt(t * outRangeQ + outLowQ)));
            ASSERT_EQ(r.out.get<uint16_t>(v & 255, v >> 8), q) << v;
        }
    }
    r.run(4, grey(1, 0, 0.5f, 0, 1), false);
    EXPECT_EQ(r.out.get<uint16_t>(0, 0), 32767);
    EXPECT_EQ(r.out.get<uint16_t>(255, 127), 0);
}

TEST(LevelsLinearRgba8, EveryByteMatchesTheModel) {
    LevelsRun r(PixelFormatRgba8, 4, 4);
    fillAllRgba8(r.in);
    LevelsParams cases[2] = {colour(), grey(0.4f, 0.4f, 0.5f, 0.2f, 0.9f)};
    for (const LevelsParams& p : cases) {
        r.run(6, p, false);
        for (uint32_t c = 0; c < 4; ++c) {
            const bool inverted = p.inHigh[c] < p.inLow[c];
            // Unlike the L16 linear model, this one swaps inverted limits so that the span is
            // positive, and limits them to 0 to 1.
            const float lo = maxf(minf(inverted ? p.inHigh[c] : p.inLow[c], 1.0f), 0.0f);
            const float hi = maxf(minf(inverted ? p.inLow[c] : p.inHigh[c], 1.0f), 0.0f);
            float span = hi - lo;
            // A minimum span of 1/256 keeps the reciprocal finite, and spanB is then cvtt(1.496) =
            // 1, never 0.
            if (span < 0.00390625f) span = 0.00390625f;
            const int loB = cvtt(lo * 255 + 0.5f), spanB = cvtt(span * 255 + 0.5f);
            // The output ends swap together with the input ends, so an inverted range runs from
            // outHigh to outLow.
            const float start = inverted ? p.outHigh[c] : p.outLow[c], end = inverted ? p.outLow[c] : p.outHigh[c];
            // Output steps per input byte: the factors of 255 in numerator and denominator cancel.
            // The 0.5 in base makes the later truncation round to nearest.
            const float slope = (end - start) * rcp(span), base = start * 255 + 0.5f;
            for (uint32_t i = 0; i < 256; ++i) {
                const int v = r.in.get<uint8_t>(i & 15, i >> 4, c);
                const int dd = std::min(std::max(v - loB, 0), spanB);
                const int want = std::max(0, std::min(255, cvtt(float(dd) * slope + base)));
                ASSERT_EQ(r.out.get<uint8_t>(i & 15, i >> 4, c), want) << "byte " << v << " channel " << c;
            }
        }
    }
    // A point range jumps from outLow to outHigh within one step.
    r.run(6, grey(0.4f, 0.4f, 0.5f, 0.0f, 1.0f), false);
    for (uint32_t i = 0; i < 256; ++i) {
        // The threshold byte is 102. At 103 the difference is 1 and the slope is near 256; the
        // approximate reciprocal can leave it slightly lower, so 254 is accepted.
        const int v = r.in.get<uint8_t>(i & 15, i >> 4, 0), lo = cvtt(0.4f * 255 + 0.5f);
        const int got = r.out.get<uint8_t>(i & 15, i >> 4, 0);
        if (v <= lo) { EXPECT_EQ(got, 0) << v; }
        if (v > lo) { EXPECT_GE(got, 254) << v; }
    }
}

TEST(LevelsUnclampedL16, EveryValueMatchesTheModel) {
    LevelsRun r(PixelFormatL16, 8, 7);
    fillAllL16(r.in);
    LevelsParams cases[] = {grey(0, 1, 0.5f, 0, 1, 0), grey(0.2f, 0.6f, 0.3f, 0.1f, 0.8f, 0), grey(0.2f, 0.6f, 0.8f, 0, 1, 1),
                            grey(0.5f, 0.5f, 0.9f, 0, 1, 0), grey(0.9f, 0.1f, 0.2f, 0, 1, 0)};
    for (const LevelsParams& p : cases) {
        r.run(8, p, false);
        const float e = exponentModel(p.midtone[0]), recip = 1.0f / rangeModel(p.inLow[0], p.inHigh[0]);
        // With the clamp off the limits are the largest finite floats, so the same min and max run
        // in both modes and an infinity is still brought back to a finite value.
        const float lower = p.clamp ? 0.0f : -3.40282347e38f, upper = p.clamp ? 1.0f : 3.40282347e38f;
        for (uint32_t v = 0; v < 32768; ++v) {
            // This entry scales by 1/32768 and back by 32768, both exact powers of two, which is
            // why the identity settings can return each value unchanged.
            float t = minf(maxf((v * 0.000030517578125f - p.inLow[0]) * recip, lower), upper);
            if (e != 1.0f) t = powf(t, e);
            // A negative t with a fractional power is NaN after powf; with 0 as the second
            // operand, maxf turns that into black.
            const float q = maxf(t * (p.outHigh[0] - p.outLow[0]) + p.outLow[0], 0.0f) * 32768.0f + 0.5f;
            // White is decided before the conversion, because cvtt would turn a value too large
            // for int32 into a negative number.
            const int32_t want = q >= 32767.0f ? 32767 : cvtt(q);
            ASSERT_EQ(r.out.get<uint16_t>(v & 255, v >> 8), want) << v;
        }
    }
    // The identity settings return every value unchanged.
    r.run(8, grey(0, 1, 0.5f, 0, 1, 0), false);
    for (uint32_t v = 0; v < 32768; ++v) ASSERT_EQ(r.out.get<uint16_t>(v & 255, v >> 8), v);
    // A point range with a high power overflows the float range: white, not a
    // wrapped negative value.
    r.run(8, grey(0.0f, 0.0f, 1.0f, 0, 1, 0), false);
    EXPECT_EQ(r.out.get<uint16_t>(255, 127), 32767);
    // Black stays black even here, because the difference from inLow is 0 before the large
    // reciprocal and the power are applied.
    EXPECT_EQ(r.out.get<uint16_t>(0, 0), 0);
}

TEST(Levels, RegisteredInEntryOrder) {
    // Fills the table that the lookups read; the entry offsets are the ones LevelsRun::run() adds
    // to 0xA00.
    registerKernels();
    EXPECT_EQ(lookupKernel(0xA00), &levelsL16);
    EXPECT_EQ(lookupKernel(0xA03), &levelsRgba32F);
    EXPECT_EQ(lookupKernel(0xA06), &levelsLinearRgba8);
    EXPECT_EQ(lookupKernel(0xA08), &levelsUnclampedL16);
}

}  // namespace
}  // namespace quorvelin
