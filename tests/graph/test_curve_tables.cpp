/*
 * Checks the code that turns curve and gradient keys into lookup tables, comparing results with
 * values worked out independently here or with a second route through the same code. The curve
 * tests go from solving x for t, to baking one-channel and four-channel tables from keys, to
 * preparing those keys from raw floats, and end with whole-node tables in several output formats.
 * CurveNode and GradientNode own the raw key bytes that a NodeParams points to, so they must
 * outlive each bake call. Output buffers in several gradient tests start with a filler value,
 * which shows whether an entry was written.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "graph/curve_tables.h"

namespace quorvelin {
namespace {

// Truncates toward zero whatever the current rounding mode, so callers add 0.5 first to round a
// non-negative value to the nearest integer: 127.5 + 0.5 gives 128, and 127.4 + 0.5 gives 127.
int32_t cvtt(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }

// Puts both handles on the key itself, which makes the segments between such keys straight lines.
// The initialiser order is x, y, inX, inY, outX, outY.
CurveKey point(float x, float y) { return {x, y, x, y, x, y}; }

// Cubic Bezier in Bernstein form, kept in double so that its rounding error is negligible beside
// the float results it is compared with.
double bezierD(double p0, double p1, double p2, double p3, double t) {
    const double u = 1 - t;
    return u * u * u * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * p3;
}

TEST(SolveBezierParameter, ConvergesAndFallsBackOnFlatDerivatives) {
    for (float x : {0.05f, 0.3f, 0.5f, 0.77f, 0.99f}) {
        // Evenly spaced control values make x(t) equal to t, so the solver's answer can be
        // compared with x directly. The last three arguments are the target, the starting guess
        // and the tolerance.
        const float t = solveBezierParameter(0.0f, 1.0f / 3, 2.0f / 3, 1.0f, x, 0.5f, 1e-5f);
        EXPECT_NEAR(t, x, 2e-5f);
        // This curve is nearly flat in the middle: its derivative at t = 0.5 is only 0.15. For the
        // target 0.3 a plain Newton step from there would be -0.2 / 0.15, about -1.3, far outside
        // 0 to 1. The result is checked by putting it back into the curve, since t no longer
        // equals x.
        const float s = solveBezierParameter(0.0f, 0.9f, 0.1f, 1.0f, x, 0.5f, 1e-4f);
        EXPECT_NEAR(bezierD(0, 0.9, 0.1, 1, s), x, 1e-4);
    }
    // All four x equal: the derivative is 0 and never divides.
    EXPECT_EQ(solveBezierParameter(0.5f, 0.5f, 0.5f, 0.5f, 0.8f, 0.5f, 1e-4f), 0.75f);
    // With no slope to follow, the guess moves halfway to the end on the target's side: 0.5
    // becomes 0.75 for a target above the curve, and 0.25 for this one below it.
    EXPECT_EQ(solveBezierParameter(0.5f, 0.5f, 0.5f, 0.5f, -0.2f, 0.5f, 1e-4f), 0.25f);
    EXPECT_EQ(solveBezierParameter(0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.3f, 1e-4f), 0.3f);  // already there
}

TEST(BakeCurveLut1, NoKeysGiveTheIdentityRamp) {
    for (uint32_t n : {256u, 1024u}) {
        std::vector<float> out(n);
        bakeCurveLut1(0, nullptr, out.data(), n);
        // The divisor is n - 1, not n, so the first entry is exactly 0 and the last exactly 1. The
        // comparison is exact, so the baker has to produce this very quotient.
        for (uint32_t j = 0; j < n; ++j) ASSERT_EQ(out[j], float(j) / float(n - 1)) << j;
    }
}

TEST(BakeCurveLut1, OneKeyInsideGivesItsValueEverywhere) {
    const CurveKey k = point(0.5f, 0.2f);
    std::vector<float> out(1024);
    bakeCurveLut1(1, &k, out.data(), 1024);
    for (float v : out) ASSERT_EQ(v, 0.2f);
}

TEST(BakeCurveLut1, LinearSegmentsInterpolateBetweenKeys) {
    const CurveKey keys[3] = {point(0.0f, 0.2f), point(0.5f, 0.8f), point(1.0f, 0.4f)};
    std::vector<float> out(1024);
    bakeCurveLut1(3, keys, out.data(), 1024);
    for (uint32_t j = 0; j < 1024; ++j) {
        const float x = float(j) / 1023;
        // The slopes come from the keys: (0.8 - 0.2) / 0.5 = 1.2 and (0.4 - 0.8) / 0.5 = -0.8.
        // Half a table step is about 0.00049, so taking a key's value moves an entry by at most
        // about 0.0006, within the tolerance below.
        const float want = x < 0.5f ? 0.2f + 1.2f * x : 0.8f - 0.8f * (x - 0.5f);
        // Entries within half a step of a key take the key's value.
        ASSERT_NEAR(out[j], want, 1e-3f) << j;
    }
    // The end keys sit exactly on the first and last entries, so no tolerance is allowed there.
    EXPECT_EQ(out[0], 0.2f);
    EXPECT_EQ(out[1023], 0.4f);
}

TEST(BakeCurveLut1, BezierSegmentFollowsTheCurve) {
    // An ease-in-out curve: handles flat at both ends.
    CurveKey keys[2] = {point(0.0f, 0.0f), point(1.0f, 1.0f)};
    // Only the x of each handle moves. The curve is therefore x(t) with controls 0, 0.4, 0.6, 1
    // and y(t) with controls 0, 0, 1, 1, which are the two evaluations made below.
    keys[0].outX = 0.4f;
    keys[1].inX = 0.6f;
    std::vector<float> out(1024);
    bakeCurveLut1(2, keys, out.data(), 1024);
    for (uint32_t j = 0; j < 1024; ++j) {
        const double x = j / 1023.0;
        double lo = 0, hi = 1;
        // Bisection for t. The conditional picks which bound receives the midpoint, and it works
        // because x(t) rises throughout. Sixty halvings narrow the interval down to the limits of
        // double precision.
        for (int i = 0; i < 60; ++i) ((bezierD(0, 0.4, 0.6, 1, (lo + hi) / 2) < x) ? lo : hi) = (lo + hi) / 2;
        const double y = bezierD(0, 0, 1, 1, lo);
        ASSERT_NEAR(out[j], y, 2e-3) << j;
    }
}

TEST(BakeCurveLut1, KeysAwayFromTheEndsExtendTheirValues) {
    const CurveKey keys[2] = {point(0.25f, 0.6f), point(0.75f, 0.1f)};
    std::vector<float> out(1024);
    bakeCurveLut1(2, keys, out.data(), 1024);
    // The keys fall at 0.25 * 1023 = 255.75 and 0.75 * 1023 = 767.25, so entries 0 to 254 and 768
    // to 1023 lie outside the span and must hold the end values exactly.
    for (uint32_t j = 0; j < 255; ++j) ASSERT_EQ(out[j], 0.6f) << j;
    for (uint32_t j = 768; j < 1024; ++j) ASSERT_EQ(out[j], 0.1f) << j;
    EXPECT_NEAR(out[511], 0.35f, 1e-3f);
}

TEST(BakeCurveLut4, EachChannelFollowsItsOwnValuesOnSharedPositions) {
    CurveKey4 keys[2];
    std::memset(keys, 0, sizeof keys);
    const float y0[4] = {0.0f, 1.0f, 0.3f, 0.5f}, y1[4] = {1.0f, 0.0f, 0.9f, 0.5f};
    // All four channels share these positions and handle positions; only the y values differ.
    // Channel 3 is constant at 0.5, which covers a flat curve.
    keys[0].x = keys[0].inX = 0.0f;
    keys[0].outX = 0.3f;
    keys[1].x = keys[1].outX = 1.0f;
    keys[1].inX = 0.7f;
    for (int c = 0; c < 4; ++c) {
        keys[0].y[c] = keys[0].inY[c] = keys[0].outY[c] = y0[c];
        keys[1].y[c] = keys[1].inY[c] = keys[1].outY[c] = y1[c];
    }
    std::vector<float> out4(4096);
    // The output is interleaved, so entry j of channel c is at 4 * j + c, and 1024 entries need
    // 4096 floats.
    bakeCurveLut4(2, keys, out4.data());
    for (int c = 0; c < 4; ++c) {
        // The same curve written as one-channel keys, with the handle x values 0.3 and 0.7
        // repeated, so both bakers get equal input.
        CurveKey one[2] = {{0, y0[c], 0, y0[c], 0.3f, y0[c]}, {1, y1[c], 0.7f, y1[c], 1, y1[c]}};
        std::vector<float> out1(1024);
        bakeCurveLut1(2, one, out1.data(), 1024);
        for (uint32_t j = 0; j < 1024; ++j) ASSERT_NEAR(out4[4 * j + c], out1[j], 2e-3f) << c << " " << j;
    }
    bool linear;
    float slopes[4];
    keySlope(keys[0], keys[1], &linear, slopes);
    EXPECT_FALSE(linear);
    // Channel 1 falls from 1 to 0 over a distance of 1. The slope is filled in even though the
    // segment is not linear.
    EXPECT_EQ(slopes[1], -1.0f);
    // The facing handles return to their keys' positions. Their y values matched from the start,
    // so the segment becomes linear, and the NaN set next must not undo that.
    keys[0].outX = 0.0f;
    keys[1].inX = 1.0f;
    keys[0].outY[2] = NAN;  // a NaN counts as equal
    keySlope(keys[0], keys[1], &linear, slopes);
    EXPECT_TRUE(linear);
}

TEST(PrepareKeys1, HandlesLieOnTheNeighboursLineAndAddedEndsAreLinear) {
    // Pairs of position and value: (0.2, 0.1), (0.5, 0.9) and (0.8, 0.3). With both ends added,
    // three keys become five, so out needs two more slots than the blob has keys.
    const float blob[6] = {0.2f, 0.1f, 0.5f, 0.9f, 0.8f, 0.3f};
    const float s = 0.6f;
    CurveKey out[5];
    prepareKeys1(blob, s, 3, true, true, out);
    EXPECT_EQ(out[0].x, 0.0f);
    EXPECT_EQ(out[0].y, 0.1f);
    EXPECT_EQ(out[4].x, 1.0f);
    EXPECT_EQ(out[4].y, 0.3f);
    // The added segments are straight lines.
    EXPECT_EQ(out[0].outX, out[0].x);
    EXPECT_EQ(out[1].inX, out[1].x);
    EXPECT_EQ(out[1].inY, out[1].y);
    EXPECT_EQ(out[3].outX, out[3].x);
    EXPECT_EQ(out[4].inY, out[4].y);
    // Key 2 (0.5, 0.9): handles at s/2 of the way to each neighbour on the line through them.
    const float slope = (0.3f - 0.1f) / (0.8f - 0.2f);
    // With slope 1/3 and an offset of 0.3 * 0.6 / 2 = 0.09, the handles are at (0.41, 0.87) and
    // (0.59, 0.93).
    EXPECT_FLOAT_EQ(out[2].inX, 0.5f - 0.3f * s / 2);
    EXPECT_FLOAT_EQ(out[2].inY, 0.9f - 0.3f * s / 2 * slope);
    EXPECT_FLOAT_EQ(out[2].outX, 0.5f + 0.3f * s / 2);
    EXPECT_FLOAT_EQ(out[2].outY, 0.9f + 0.3f * s / 2 * slope);

    // Without added ends the end keys' handles lean toward their neighbour's.
    CurveKey plain[3];
    prepareKeys1(blob, s, 3, false, false, plain);
    EXPECT_EQ(plain[0].inX, 0.2f);
    // The middle key's handles are needed first, as each end key leans toward the facing one. Here
    // 0.2 + (0.41 - 0.2) * 0.3 = 0.263, and the last key's inY is 0.3 + (0.93 - 0.3) * 0.3 =
    // 0.489.
    EXPECT_FLOAT_EQ(plain[0].outX, 0.2f + (plain[1].inX - 0.2f) * s / 2);
    EXPECT_FLOAT_EQ(plain[2].inY, 0.3f + (plain[1].outY - 0.3f) * s / 2);

    CurveKey none[2];
    // A count of zero still writes two keys, the identity line from (0, 0) to (1, 1), so the
    // output must have room for both.
    prepareKeys1(blob, s, 0, false, false, none);
    EXPECT_EQ(none[0].x, 0.0f);
    EXPECT_EQ(none[0].y, 0.0f);
    EXPECT_EQ(none[1].x, 1.0f);
    EXPECT_EQ(none[1].y, 1.0f);
}

TEST(PrepareKeys4, MatchesPrepareKeys1ChannelByChannel) {
    const float blob4[15] = {0.1f, 0.0f, 0.2f, 0.4f, 1.0f, 0.45f, 0.9f, 0.1f, 0.6f, 0.0f, 0.9f, 0.3f, 0.7f, 0.2f, 0.5f};
    CurveKey4 out4[5];
    prepareKeys4(blob4, 0.8f, 3, true, true, out4);
    for (int c = 0; c < 4; ++c) {
        // Each four-channel record is five floats, a position and then four values. This picks the
        // position and channel c from each to form the two-float records of the one-channel
        // version. The results are compared exactly, so both versions must round alike.
        const float blob1[6] = {blob4[0], blob4[1 + c], blob4[5], blob4[6 + c], blob4[10], blob4[11 + c]};
        CurveKey out1[5];
        prepareKeys1(blob1, 0.8f, 3, true, true, out1);
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(out4[k].x, out1[k].x);
            EXPECT_EQ(out4[k].inX, out1[k].inX);
            EXPECT_EQ(out4[k].outX, out1[k].outX);
            EXPECT_EQ(out4[k].y[c], out1[k].y);
            EXPECT_EQ(out4[k].inY[c], out1[k].inY);
            EXPECT_EQ(out4[k].outY[c], out1[k].outY);
        }
    }
}

// ---- Curve node tables ------------------------------------------------------------------
struct CurveNode {
    // params points into the buffers held by lists, so a copied CurveNode would still refer to the
    // source's keys. Curves never given keys keep a count of zero from the value initialisation,
    // and the tests rely on those acting as identity curves.
    NodeParams params{};
    std::vector<std::vector<uint8_t>> lists;
    explicit CurveNode(uint32_t curves) {
        params.nodeType = curves == 5 ? 45 : 44;
        params.curveCount = curves;
        lists.resize(curves);
    }
    // Stored one byte off alignment, as blob data may be.
    void set(uint32_t curve, std::vector<CurveKey> keys) {
        // The buffer is sized before its address is taken below, since assign may reallocate.
        // Calling set again for the same curve replaces both its keys and its pointer.
        lists[curve].assign(1 + keys.size() * sizeof(CurveKey), 0);
        std::memcpy(lists[curve].data() + 1, keys.data(), keys.size() * sizeof(CurveKey));
        params.keyCounts[curve] = static_cast<uint32_t>(keys.size());
        params.keys[curve] = lists[curve].data() + 1;
    }
};

TEST(BuildChannelLuts, GreyTablesInFloatAnd16Bits) {
    CurveNode node(1);
    node.set(0, {point(0.0f, 1.0f), point(1.0f, 0.0f)});
    std::vector<float> f(1024);
    std::vector<uint16_t> q(1024);
    buildChannelLuts(node.params, f.data(), 1024, LutFormatL32F);
    buildChannelLuts(node.params, q.data(), 1024, LutFormatL16);
    for (uint32_t j = 0; j < 1024; ++j) {
        ASSERT_NEAR(f[j], 1.0f - j / 1023.0f, 1e-6f);
        // The 16-bit table must equal the float table after clamping to 0 to 1, scaling and
        // rounding. The clamp comes first because a float entry may stray slightly outside the
        // range.
        ASSERT_EQ(q[j], cvtt(std::min(std::max(f[j], 0.0f), 1.0f) * 65535.0f + 0.5f));
    }
    EXPECT_EQ(q[0], 65535);
    EXPECT_EQ(q[1023], 0);
}

TEST(BuildChannelLuts, ColourBytesApplyTheMasterToColourOnly) {
    CurveNode node(5);
    node.set(0, {point(0.0f, 0.0f), point(1.0f, 0.5f)});  // master halves
    node.set(1, {point(0.0f, 1.0f), point(1.0f, 0.0f)});  // R inverted
    std::vector<uint8_t> t(1024);
    buildChannelLuts(node.params, t.data(), 256, LutFormatRgba8);
    for (uint32_t j = 0; j < 256; ++j) {
        // Expected effect of the halving master on a byte: 255 becomes 127.5 + 0.5, truncated to
        // 128. The comparisons allow a difference of one.
        auto master = [](uint32_t b) { return uint32_t(cvtt((b / 255.0f) * 0.5f * 255.0f + 0.5f)); };
        ASSERT_NEAR(t[4 * j + 0], master(255 - j), 1) << j;
        ASSERT_NEAR(t[4 * j + 1], master(j), 1) << j;
        ASSERT_NEAR(t[4 * j + 2], master(j), 1) << j;
        ASSERT_EQ(t[4 * j + 3], j) << j;  // alpha: its own identity curve, no master
    }
}

TEST(BuildChannelLuts, FloatMasterIsAppliedRelativeToTheChannelsRange) {
    CurveNode node(5);
    node.set(0, {point(0.0f, 0.0f), point(1.0f, 0.5f)});
    // At the last entry R is 2 in a range of 0 to 2, so the master is read at its right end,
    // giving 0.5 and a result of 2 * 0.5 + 0 = 1.
    node.set(1, {point(0.0f, 0.0f), point(1.0f, 2.0f)});  // R runs to 2
    std::vector<float> t(4096);
    buildChannelLuts(node.params, t.data(), 1024, LutFormatRgba32F);
    for (uint32_t j = 0; j < 1024; ++j) {
        ASSERT_NEAR(t[4 * j + 0], (2.0f * j / 1023.0f) * 0.5f, 2e-3f) << j;  // (hi - lo) M + lo over [0, 2]
        ASSERT_NEAR(t[4 * j + 1], (j / 1023.0f) * 0.5f, 2e-3f) << j;
        ASSERT_NEAR(t[4 * j + 3], j / 1023.0f, 1e-6f) << j;
    }
    // Without a master key the channels are stored as baked.
    CurveNode plain(5);
    // Curve 2 feeds the second component, as curve 0 is the master. The values -1 and 3 must come
    // through unclamped in a float table.
    plain.set(2, {point(0.0f, -1.0f), point(1.0f, 3.0f)});
    buildChannelLuts(plain.params, t.data(), 1024, LutFormatRgba32F);
    EXPECT_EQ(t[1], -1.0f);
    EXPECT_EQ(t[4 * 1023 + 1], 3.0f);
}

// ---- Gradient tables -------------------------------------------------------------------------
struct GradientNode {
    NodeParams params{};
    std::vector<uint8_t> bytes;
    // The arguments must agree with the records put in later. In these tests float records are a
    // position and one or four values, packed colour is a 16-bit position and four bytes, and
    // packed grey of kind 1 is a 16-bit position, a 16-bit value and a signed 16-bit bias.
    GradientNode(bool colour, uint32_t kind, bool floats) {
        params.nodeType = colour ? 1 : 0;
        params.gradientKind = kind;
        params.floatBake = floats;
        bytes.push_back(0);  // misaligned on purpose
    }
    template <typename T>
    void put(T v) {
        const size_t at = bytes.size();
        bytes.resize(at + sizeof v);
        std::memcpy(bytes.data() + at, &v, sizeof v);
    }
    // Call this after the last put, because growing the vector can move the bytes and leave an
    // earlier pointer dangling.
    void done(uint32_t count) {
        params.keyCount = count;
        params.keys[0] = bytes.data() + 1;
    }
};

TEST(BakeLinearLut, PackedColourKeysRepeatTheirEndsAndInterpolateBetween) {
    GradientNode g(true, 0, false);
    const uint16_t p0 = 16384;  // 0.25
    g.put(p0), g.put(uint8_t(255)), g.put(uint8_t(0)), g.put(uint8_t(0)), g.put(uint8_t(255));
    g.put(uint16_t(65535)), g.put(uint8_t(0)), g.put(uint8_t(0)), g.put(uint8_t(255)), g.put(uint8_t(127));
    g.done(2);
    std::vector<uint32_t> t(1024, 0xDEADBEEF);
    ASSERT_TRUE(bakeLinearLut(g.params, t.data(), LutFormatRgba8));
    const float x0 = 16384 / 65535.0f;
    EXPECT_EQ(cvtt(x0 * 1023), 255);
    // Red is the low byte and alpha the high one. The first key falls at about 255.75, so every
    // entry up to 255 repeats it.
    for (uint32_t j = 0; j <= 255; ++j) ASSERT_EQ(t[j], 0xFF0000FFu) << j;
    EXPECT_EQ(t[1023], 0x7FFF0000u);
    for (uint32_t j = 256; j < 1023; ++j) {
        // The fraction is measured from the key's exact position, not from entry 255: entry 256 is
        // only about 0.25 of a step into the ramp. Only red is compared here, falling from 1 to 0.
        const float F = (float(j) - x0 * 1023) / ((1.0f - x0) * 1023);
        ASSERT_EQ(t[j] & 255, uint32_t(cvtt((1.0f + (0.0f - 1.0f) * F) * 255 + 0.5f))) << j;
    }
}

TEST(BakeLinearLut, FloatGreyKeysWithADuplicatePosition) {
    GradientNode g(false, 0, true);
    for (float v : {0.0f, 0.0f, 0.5f, 1.0f, 0.5f, 0.2f, 1.0f, 0.6f}) g.put(v);
    g.done(4);
    std::vector<float> t(1024, -7.0f);
    ASSERT_TRUE(bakeLinearLut(g.params, t.data(), LutFormatL32F));
    // The key at 0.5 with value 0.2 is ignored: 1.0 runs straight to 0.6.
    EXPECT_EQ(t[0], 0.0f);
    EXPECT_NEAR(t[511], 1.0f, 1e-3f);  // the last entry before 0.5 ends the first ramp
    EXPECT_NEAR(t[767], 0.8f, 2e-3f);
    EXPECT_EQ(t[1023], 0.6f);
    for (float v : t) ASSERT_NE(v, -7.0f);
}

TEST(BakeLinearLut, BiasedSmoothStepAnd16BitElements) {
    GradientNode g(false, 1, false);
    g.put(uint16_t(0)), g.put(uint16_t(0)), g.put(int16_t(-1));  // bias (-1 + 32768)/65535*2-1, about 0
    g.put(uint16_t(65535)), g.put(uint16_t(65535)), g.put(int16_t(-1));
    g.done(2);
    std::vector<uint16_t> t(1024);
    ASSERT_TRUE(bakeLinearLut(g.params, t.data(), LutFormatL16));
    const float b = (-1.0f + 32768.0f) / 65535.0f * 2.0f - 1.0f;
    for (uint32_t j = 1; j < 1024; ++j) {
        // The bias bends F but keeps both ends fixed: F = 0 gives 0 and F = 1 gives 1. Here b is
        // about -0.000015, so A is almost F.
        const float F = float(j) / 1023.0f, A = F * (1.0f + b * (F - 1.0f));
        // The smooth step must be computed in float as written, since the comparison below allows
        // no difference of even one unit.
        const float v = 0.0f + (1.0f - 0.0f) * (A * A) * (3.0f - 2.0f * A);
        ASSERT_EQ(t[j], uint16_t(cvtt(v * 65535.0f + 0.5f))) << j;
    }
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[1023], 65535);
    EXPECT_NEAR(t[511], 32767, 200);
}

TEST(BakeLinearLut, NegativePositionsFillTheRestAndMismatchedFormatsWriteNothing) {
    GradientNode g(false, 0, true);
    // The second position is below the first. Entries up to 511 hold the first key's value, as 0.5
    // * 1023 is 511.5; for the rest the test requires only that they were written.
    for (float v : {0.5f, 0.3f, -0.5f, 0.9f}) g.put(v);
    g.done(2);
    std::vector<float> t(1024, -7.0f);
    ASSERT_TRUE(bakeLinearLut(g.params, t.data(), LutFormatL32F));
    EXPECT_EQ(t[0], 0.3f);
    EXPECT_EQ(t[511], 0.3f);
    for (uint32_t j = 512; j < 1024; ++j) ASSERT_NE(t[j], -7.0f);
    std::vector<float> t4(4096, -7.0f);
    // A grey node cannot be baked into a four-channel format. The call has to refuse before its
    // first write, so the filler survives throughout.
    EXPECT_FALSE(bakeLinearLut(g.params, t4.data(), LutFormatRgba32F));
    for (float v : t4) ASSERT_EQ(v, -7.0f);
}

TEST(BakeLinearLut, NoKeysRepeatTheRecordsOnlyKey) {
    GradientNode g(true, 0, true);
    for (float v : {0.4f, 0.1f, 0.2f, 0.3f, 0.4f}) g.put(v);
    // The count is zero but one full record is present, and the bake reads it. A node without keys
    // therefore still needs a valid record behind its pointer.
    g.done(0);
    std::vector<float> t(4096);
    ASSERT_TRUE(bakeLinearLut(g.params, t.data(), LutFormatRgba32F));
    for (uint32_t j = 0; j < 1024; ++j) ASSERT_EQ(t[4 * j + 2], 0.3f) << j;
}

}  // namespace
}  // namespace quorvelin
