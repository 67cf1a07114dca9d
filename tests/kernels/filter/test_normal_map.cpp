/*
 * Checks the kernels behind opcodes 0xD00 (L16 heights to RGBA8) and 0xD01 (L32F heights to
 * RGBA32F) against a scalar model, allowing for the error of an approximate reciprocal square
 * root. The model tests fill a height image, turn node settings into kernel parameters, run the
 * job and recompute the output pixels from the same height and parameters, so the height must stay
 * unchanged until the comparison is done. The edge tests use fixed heights whose results can be
 * worked out by hand, or operands that must leave the output untouched. Image shapes are exponents
 * of two: shape 5 is 32 pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "graph/kernel_dispatch.h"
#include "kernels/filter/height_model.h"
#include "kernels/filter/normal_map.h"
#include "kernels/kernel_registry.h"

namespace quorvelin {
namespace {

using test::Shape;
using test::TestImage;

// Relative error bound of the unrefined reciprocal square root.
constexpr double kRsqrtError = 1.5 / 4096.0;

// ---- Parameter block as the normal map node fills it ------------------------------------------
struct NodeSettings {
    // Multiplies both slopes, on top of the per-axis factors fx and fy.
    float intensity;
    float fx, fy;
    // Flips the sign of the y slope only, so it affects green and leaves red and blue alone.
    bool invertY;
    // Alpha carries the height when set and is opaque otherwise.
    bool heightAlpha;
};

// The slope scales grow with the image size, so the parameters must come from the very height
// image the job reads.
NormalMapParams normalMapParams(const TestImage& height, const NodeSettings& n) {
    const bool l16 = pixelFormatCode(height.record.format) == PixelFormatL16;
    // L16 differences stay in integer units, so the division by 32767 goes into the scale. Equal
    // intensities then give equal slopes for L16 and float heights.
    const float k = l16 ? n.intensity * (1.0f / 32767.0f) : n.intensity;
    const float w = static_cast<float>(height.width()), h = static_cast<float>(height.height());
    // The minus sign makes a height rising to the right push red below the middle. With 32
    // columns, fx 1 and intensity 8 on float heights, sx is -(32 * 1 * 8 / 256) = -1.
    const float sx = -(w * n.fx * k / 256.0f);
    float sy = -(h * n.fy * k / 256.0f);
    if (n.invertY) sy = -sy;
    // The mask works in opposite senses for the two formats. For L16 it is ORed into the height,
    // so 0x7fff forces opaque and 0 keeps the height; for floats all ones keeps the height and 0
    // selects 1.0.
    const uint32_t mask = l16 ? (n.heightAlpha ? 0u : 0x7fff7fffu) : (n.heightAlpha ? 0xffffffffu : 0u);
    return NormalMapParams{sx, sy, 128.5f, 127.0f, mask};
}

// ---- Models with the bound of the reciprocal square root -----------------------------------------
// X, Y and s = (Y Y + X X) + 1 in single precision, then the exact 1/sqrt(s).
struct ModelNormal {
    // Slopes before normalisation; the z component is an implied 1.
    float x, y;
    // Reciprocal length of (x, y, 1), kept in double so that the tolerance need only cover the
    // kernel's error.
    double r;
};

ModelNormal modelNormal(float dx, float dy, const NormalMapParams& p) {
    const float x = p.slopeScaleX * dx, y = p.slopeScaleY * dy;
    // Float addition is not associative, so regrouping this sum can change its last bits. The
    // added 1 keeps s at 1 or more, so the division below never meets zero.
    const float s = (y * y + x * x) + 1.0f;
    return ModelNormal{x, y, 1.0 / std::sqrt(static_cast<double>(s))};
}

// The bytes trunc(f(r)) can take for r within the bound, f(r) = a r + b.
bool byteWithinBound(uint32_t got, double a, double r, double b, std::string* why, const char* channel) {
    // A negative a swaps the two ends, which is why min and max are taken below. For flat blue,
    // 127 * r + 128.5 with r = 1 spans about 255.45 to 255.55, so only byte 255 passes.
    const double v0 = a * r * (1.0 - kRsqrtError) + b, v1 = a * r * (1.0 + kRsqrtError) + b;
    // The 1e-4 absorbs rounding next to a whole number: flat red is exactly 127.0, so both 126 and
    // 127 are accepted here.
    const double lo = std::clamp(std::floor(std::min(v0, v1) - 1e-4), 0.0, 255.0);
    const double hi = std::clamp(std::floor(std::max(v0, v1) + 1e-4), 0.0, 255.0);
    if (got >= lo && got <= hi) return true;
    std::ostringstream s;
    s << channel << " " << got << " outside [" << lo << ", " << hi << "]";
    *why = s.str();
    return false;
}

bool floatWithinBound(float got, double a, double r, std::string* why, const char* channel) {
    // Maps a component from -1..1 to 0..1, so a zero slope gives 0.5.
    const double want = a * r * 0.5 + 0.5;
    // Only the part scaled by r carries the relative error. The 3e-7 covers float rounding and is
    // all that remains when the slope is zero. A NaN result fails the comparison below.
    const double bound = std::fabs(a * r * 0.5) * kRsqrtError * 1.0001 + 3e-7;
    if (std::fabs(got - want) <= bound) return true;
    std::ostringstream s;
    s << channel << " " << got << " want " << want << " within " << bound;
    *why = s.str();
    return false;
}

::testing::AssertionResult matchesRgba8(TestImage& out, TestImage& height, const NormalMapParams& p, uint32_t flags) {
    return test::everyPixel(out, [&](uint32_t x, uint32_t y, std::string* why) {
        const test::L16Differences d = test::l16Differences(height, x, y, flags);
        const ModelNormal n = modelNormal(static_cast<float>(d.dx), static_cast<float>(d.dy), p);
        // Shifting by 7 turns 15-bit heights into bytes: 16383 gives 127 and the forced 0x7fff
        // gives 255. A value with bit 15 set would shift to 256 or more, hence the cap.
        const uint32_t alpha = std::min(255u, static_cast<uint32_t>((d.h | (p.alphaMask & 0xffffu)) >> 7));
        if (out.get<uint8_t>(x, y, 3) != alpha) {
            *why = "alpha " + std::to_string(out.get<uint8_t>(x, y, 3)) + " want " + std::to_string(alpha);
            return false;
        }
        // The chain stops at the first channel out of bounds, so the message names that one. A
        // zero slope sits at 127.0 for red and green, while blue uses the larger offset 128.5.
        return byteWithinBound(out.get<uint8_t>(x, y, 0), 127.0 * n.x, n.r, 127.0, why, "red") &&
               byteWithinBound(out.get<uint8_t>(x, y, 1), 127.0 * n.y, n.r, 127.0, why, "green") &&
               byteWithinBound(out.get<uint8_t>(x, y, 2), 127.0, n.r, 128.5, why, "blue");
    });
}

::testing::AssertionResult matchesRgba32F(TestImage& out, TestImage& height, const NormalMapParams& p, uint32_t flags) {
    return test::everyPixel(out, [&](uint32_t x, uint32_t y, std::string* why) {
        const test::FloatDifferences d = test::floatDifferences(height, x, y, flags);
        const ModelNormal n = modelNormal(d.dx, d.dy, p);
        const float alpha = p.alphaMask == 0xffffffffu ? d.h : 1.0f;
        // Alpha is not scaled by the reciprocal root, so it must match bit for bit; comparing bits
        // also tells -0 from +0.
        if (test::floatToBits(out.get<float>(x, y, 3)) != test::floatToBits(alpha)) {
            *why = "alpha " + std::to_string(out.get<float>(x, y, 3)) + " want " + std::to_string(alpha);
            return false;
        }
        return floatWithinBound(out.get<float>(x, y, 0), n.x, n.r, why, "red") &&
               floatWithinBound(out.get<float>(x, y, 1), n.y, n.r, why, "green") &&
               floatWithinBound(out.get<float>(x, y, 2), 1.0, n.r, why, "blue");
    });
}

KernelJob normalMapJob(TestImage& out, TestImage& height, const NormalMapParams& p, uint32_t flags) {
    // The output format alone picks the opcode and the height format is not consulted, so callers
    // must pair them correctly. Tests of mismatched operands build their job directly instead.
    const uint32_t opcode = pixelFormatCode(out.record.format) == PixelFormatRgba32F ? 0xD01 : 0xD00;
    KernelJob job = test::makeJob(opcode, out.image(), height.image());
    std::memcpy(job.params, &p, sizeof(p));
    job.edgeFlags = flags;
    return job;
}

// Flat to steep, both y senses, both alpha modes.
const std::vector<NodeSettings>& testSettings() {
    static const std::vector<NodeSettings> settings = {
        {1.0f, 1.0f, 1.0f, false, false},
        {8.0f, 0.5f, 2.0f, true, true},
        {120.0f, 1.0f, 1.0f, false, true},
        {0.3f, 3.0f, 0.25f, true, false},
    };
    return settings;
}

// Random heights with a smooth ramp on every other row, so that both steep
// and gentle slopes occur.
void fillHeights(TestImage& height, std::mt19937& rng) {
    const bool l16 = pixelFormatCode(height.record.format) == PixelFormatL16;
    if (l16)
        test::fillL16(height, rng);
    else
        test::fillFloat(height, rng, 1);
    // Runs after the random fill because it overwrites the even rows; the odd rows keep their
    // random values.
    for (uint32_t y = 0; y < height.height(); y += 2)
        for (uint32_t x = 0; x < height.width(); ++x) {
            if (l16)
                height.set<uint16_t>(x, y, static_cast<uint16_t>(x * 97 + y * 31));
            else
                height.set<float>(x, y, 0.003f * x + 0.001f * y);
        }
}

::testing::AssertionResult matchesModel(TestImage& out, TestImage& height, const NormalMapParams& p, uint32_t flags) {
    return pixelFormatCode(out.record.format) == PixelFormatRgba8 ? matchesRgba8(out, height, p, flags)
                                                                  : matchesRgba32F(out, height, p, flags);
}

void expectModelOverEveryCase(PixelFormat outputFormat, PixelFormat heightFormat) {
    test::forEveryCase(testSettings(), [&](Shape shape, uint32_t flags, uint32_t bandTiles,
                                           const NodeSettings& settings, uint32_t seed) {
        // The generator is seeded afresh for each case, so a case's heights do not depend on which
        // cases ran before it.
        std::mt19937 rng(seed);
        TestImage out(shape.w, shape.h, outputFormat), height(shape.w, shape.h, heightFormat);
        fillHeights(height, rng);
        const NormalMapParams p = normalMapParams(height, settings);
        KernelJob job = normalMapJob(out, height, p, flags);
        test::runBands(&job, bandTiles);
        EXPECT_TRUE(matchesModel(out, height, p, flags));
    });
}

TEST(NormalMapModel, L16ToRgba8WithinTheReciprocalSquareRootBound) {
    expectModelOverEveryCase(PixelFormatRgba8, PixelFormatL16);
}

TEST(NormalMapModel, L32FToRgba32FWithinTheReciprocalSquareRootBound) {
    expectModelOverEveryCase(PixelFormatRgba32F, PixelFormatL32F);
}

TEST(NormalMapModel, SetupAndRunInOneCallOverTheWholeImage) {
    std::mt19937 rng(9);
    TestImage out(5, 6, PixelFormatRgba32F), height(5, 6, PixelFormatL32F);
    fillHeights(height, rng);
    const NormalMapParams p = normalMapParams(height, NodeSettings{4.0f, 1.0f, 1.0f, false, true});
    KernelJob job = normalMapJob(out, height, p, EdgeFlagNoWrapX);
    // Classify the job before running it. The run is asserted because comparing pixels means
    // nothing if the job was refused.
    classifyKernelJob(&job);
    ASSERT_TRUE(runKernelJobHere(&job));
    EXPECT_TRUE(matchesRgba32F(out, height, p, EdgeFlagNoWrapX));
}

// ---- Edge cases ----------------------------------------------------------------------------------
TEST(NormalMapEdges, ConstantHeightIsFlat) {
    // A constant height has zero differences at the borders too, wrapped or clamped, so one
    // expected pixel serves all the flags tried.
    for (bool heightAlpha : {false, true})
        for (uint32_t flags = 0; flags < 4; ++flags) {
            TestImage out(5, 4, PixelFormatRgba8), height(5, 4, PixelFormatL16);
            // The fill pattern is 32 bits wide, so it holds two 16-bit heights side by side.
            fillImage(height.image(), 20000u | 20000u << 16);
            const NodeSettings settings{50.0f, 1.0f, 1.0f, false, heightAlpha};
            KernelJob job = normalMapJob(out, height, normalMapParams(height, settings), flags);
            test::runBands(&job, 1);
            // 20000 >> 7 is 156.
            const uint32_t alpha = heightAlpha ? 20000u >> 7 : 255u;
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 32; ++x)
                    ASSERT_EQ(out.get<uint32_t>(x, y), 127u | 127u << 8 | 255u << 16 | alpha << 24) << x << ", " << y;

            TestImage fout(4, 5, PixelFormatRgba32F), fheight(4, 5, PixelFormatL32F);
            fillImage(fheight.image(), test::floatToBits(0.75f));
            KernelJob fjob = normalMapJob(fout, fheight, normalMapParams(fheight, settings), flags);
            test::runBands(&fjob, 1);
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 16; ++x) {
                    // Exact equality holds because a zero slope stays zero whatever the reciprocal
                    // root returns, leaving just the 0.5 offset.
                    ASSERT_EQ(fout.get<float>(x, y, 0), 0.5f);
                    ASSERT_EQ(fout.get<float>(x, y, 1), 0.5f);
                    // Blue is 0.5 * r + 0.5, so half of the 1.5 / 4096 error reaches it.
                    ASSERT_NEAR(fout.get<float>(x, y, 2), 1.0f, 0.75 / 4096.0);
                    ASSERT_EQ(fout.get<float>(x, y, 3), heightAlpha ? 0.75f : 1.0f);
                }
        }
}

// A height rising to the right gives red below the middle, rising downwards
// green below it unless y is inverted; column 0 of a wrapping image sees the
// drop from the last column.
TEST(NormalMapEdges, SlopesFallOnTheRightSideOfTheMiddle) {
    for (bool invertY : {false, true})
        for (uint32_t flags = 0; flags < 4; ++flags) {
            TestImage out(5, 5, PixelFormatRgba8), height(5, 5, PixelFormatL16);
            TestImage fout(5, 5, PixelFormatRgba32F), fheight(5, 5, PixelFormatL32F);
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 32; ++x) {
                    // The steps must be large enough to move a byte. The scale here is 1 / 32767,
                    // so the y step of 300 shifts green by about 1.16, giving 128 when y is
                    // inverted; a step below about 258 would truncate back to 127. The largest
                    // height, 27900, still fits in 15 bits.
                    height.set<uint16_t>(x, y, static_cast<uint16_t>(x * 600 + y * 300));
                    fheight.set<float>(x, y, 0.03f * x + 0.015f * y);
                }
            const NodeSettings settings{8.0f, 1.0f, 1.0f, invertY, false};
            KernelJob job = normalMapJob(out, height, normalMapParams(height, settings), flags);
            test::runBands(&job, 1);
            KernelJob fjob = normalMapJob(fout, fheight, normalMapParams(fheight, settings), flags);
            test::runBands(&fjob, 2);
            const bool wrapX = !(flags & EdgeFlagNoWrapX), wrapY = !(flags & EdgeFlagNoWrapY);
            // Inside: dx > 0 and dy > 0.
            EXPECT_LT(out.get<uint8_t>(9, 9, 0), 127);
            EXPECT_LT(fout.get<float>(9, 9, 0), 0.5f);
            // Comparing with invertY covers both senses in one line: above the middle when
            // inverted, not above it otherwise.
            EXPECT_EQ(out.get<uint8_t>(9, 9, 1) > 127, invertY);
            EXPECT_EQ(fout.get<float>(9, 9, 1) > 0.5f, invertY);
            // Column 0: a drop when wrapping, flat when clamped.
            if (wrapX) {
                // From column 31 to column 0 the L16 height falls by 31 * 600 = 18600, so the
                // slope has the opposite sign to the inside.
                EXPECT_GT(out.get<uint8_t>(0, 9, 0), 127);
                EXPECT_GT(fout.get<float>(0, 9, 0), 0.5f);
            } else {
                // Exact, as a clamped border gives a zero difference in x.
                EXPECT_EQ(out.get<uint8_t>(0, 9, 0), 127);
                EXPECT_EQ(fout.get<float>(0, 9, 0), 0.5f);
            }
            // Row 0 likewise.
            if (wrapY) {
                // The drop from row 31 to row 0 reverses the sense of green, so the comparison is
                // the mirror of the one inside.
                EXPECT_EQ(out.get<uint8_t>(9, 0, 1) < 127, invertY);
                EXPECT_EQ(fout.get<float>(9, 0, 1) < 0.5f, invertY);
            } else {
                EXPECT_EQ(out.get<uint8_t>(9, 0, 1), 127);
                EXPECT_EQ(fout.get<float>(9, 0, 1), 0.5f);
            }
        }
}

TEST(NormalMapEdges, AlphaIsOpaqueOrTheHeight) {
    struct Case {
        uint16_t height;
        bool heightAlpha;
        uint8_t alpha;
    };
    // 127 and 128 straddle the first step of the shift by 7. Without height alpha even a height of
    // 0 must come out opaque.
    const Case cases[] = {{32767, true, 255}, {127, true, 0},    {128, true, 1},     {16383, true, 127},
                          {0, false, 255},    {127, false, 255}, {32767, false, 255}};
    for (const Case& c : cases) {
        TestImage out(4, 4, PixelFormatRgba8), height(4, 4, PixelFormatL16);
        // Widening before the shift keeps it unsigned; a uint16_t would otherwise promote to int.
        fillImage(height.image(), c.height | uint32_t{c.height} << 16);
        KernelJob job = normalMapJob(out, height, normalMapParams(height, {1.0f, 1.0f, 1.0f, false, c.heightAlpha}), 0);
        test::runBands(&job, 1);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(out.get<uint8_t>(x, y, 3), c.alpha) << c.height;
    }
    std::mt19937 rng(2);
    for (bool heightAlpha : {false, true}) {
        TestImage out(4, 4, PixelFormatRgba32F), height(4, 4, PixelFormatL32F);
        test::fillFloat(height, rng, 1);
        KernelJob job = normalMapJob(out, height, normalMapParams(height, {1.0f, 1.0f, 1.0f, false, heightAlpha}), 0);
        test::runBands(&job, 1);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x)
                ASSERT_EQ(out.get<float>(x, y, 3), heightAlpha ? height.get<float>(x, y) : 1.0f);
    }
}

TEST(NormalMapEdges, MismatchedOperandsWriteNothing) {
    struct Case {
        const char* what;
        uint32_t opcode;
        PixelFormat out, height;
        Shape heightShape;
    };
    const Case cases[] = {
        {"float height for bytes", 0xD00, PixelFormatRgba8, PixelFormatL32F, {5, 5}},
        {"byte output for floats", 0xD01, PixelFormatRgba8, PixelFormatL32F, {5, 5}},
        {"smaller height", 0xD00, PixelFormatRgba8, PixelFormatL16, {4, 5}},
        {"larger height", 0xD01, PixelFormatRgba32F, PixelFormatL32F, {5, 6}},
    };
    for (const Case& c : cases) {
        TestImage out(5, 5, c.out), height(c.heightShape.w, c.heightShape.h, c.height);
        fillImage(out.image(), 0x5a5a5a5au);
        KernelJob job = test::makeJob(c.opcode, out.image(), height.image());
        const NormalMapParams p{-1.0f, -1.0f, 128.5f, 127.0f, 0};
        std::memcpy(job.params, &p, sizeof(p));
        test::runBands(&job, 1);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(out.get<uint32_t>(x, y), 0x5a5a5a5au) << c.what;
    }
}

// A band range reaching past the image stops at its last tile.
TEST(NormalMapEdges, BandPastTheImageStopsAtItsEdge) {
    std::mt19937 rng(6);
    TestImage out(4, 5, PixelFormatRgba8), height(4, 5, PixelFormatL16);
    fillHeights(height, rng);
    const NormalMapParams p = normalMapParams(height, NodeSettings{20.0f, 1.0f, 1.0f, false, true});
    KernelJob job = normalMapJob(out, height, p, 0);
    test::runRange(&job, 0, 1, 7, 9, KernelTaskPhaseInitAndRun);
    // Tile row 0 is outside the band.
    EXPECT_EQ(out.get<uint32_t>(3, 3), 0u);
    EXPECT_FALSE(matchesRgba8(out, height, p, 0));
    test::runRange(&job, 0, 0, 7, 1, KernelTaskPhaseRunRange);
    EXPECT_TRUE(matchesRgba8(out, height, p, 0));
}

TEST(NormalMapRegistry, EntriesByOutputFormat) {
    registerKernels();
    EXPECT_EQ(lookupKernel(0xD00), &normalMapL16ToRgba8);
    EXPECT_EQ(lookupKernel(0xD01), &normalMapL32FToRgba32F);
    EXPECT_EQ(lookupKernel(0xD02), &noOpKernel);
    TestImage wide(6, 4, PixelFormatRgba8), tall(4, 6, PixelFormatRgba8), height(6, 4, PixelFormatL16);
    KernelJob a = test::makeJob(0xD00, wide.image(), height.image());
    KernelJob b = test::makeJob(0xD00, tall.image(), height.image());
    classifyKernelJob(&a);
    classifyKernelJob(&b);
    EXPECT_EQ(a.splitMode, SplitModeColumnBands);
    EXPECT_EQ(b.splitMode, SplitModeRowBands);
}

}  // namespace
}  // namespace quorvelin
