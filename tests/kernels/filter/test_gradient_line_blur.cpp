/*
 * Checks the gradient line blur kernel, which averages six source samples along a line whose
 * direction and length come from the slope of a control map. The slope is a pair of backward
 * differences, rotated and scaled by the job parameters into an offset vector. Float formats then
 * take bilinear samples on a 1/256 pixel grid, integer formats whole pixels on a 1/16 pixel grid.
 * Expected images come from the scalar BlurModel or from values worked out in the test. A job
 * needs its parameters first, then the set-up phase, then the tile ranges, and the result is
 * copied back before it is compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "kernels/filter/gradient_line_blur.h"
#include "kernels/filter/line_sampling_support.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin {
namespace {

using test::channelsOf;
using test::kWorkingFormats;
using test::mapFormatFor;
using test::TestImage;

constexpr uint32_t kNoWrapBoth = EdgeFlagNoWrapX | EdgeFlagNoWrapY;
constexpr float kFloatDepth = 0.335f;
constexpr float kIntegerDepth = 1.5894572e-6f;  // (5/3) × 2^-20

bool isFloat(uint8_t format) { return isFloatFormat(format); }

// ---- Scalar model, in pixel coordinates --------------------------------------------
struct BlurModel {
    // Held by reference, and the map by pointer, so both images must outlive the model.
    TestImage& source;
    TestImage* map;  // null: a flat control map
    uint8_t format;
    // A set flag makes its axis clamp; a clear one makes it wrap. This governs both the map
    // differences and the source samples.
    uint32_t edge;
    GradientLineBlurParams params;

    // Backward differences: each pixel minus its left and upper neighbour. At column or row 0 a
    // wrapping axis takes the last column or row, while a clamping axis takes the pixel itself,
    // which makes the difference zero. Without a map both differences stay zero.
    void gradient(uint32_t x, uint32_t y, float* dx, float* dy) const {
        *dx = *dy = 0.0f;
        if (!map) return;
        const uint32_t W = map->width(), H = map->height();
        const uint32_t left = x ? x - 1 : ((edge & EdgeFlagNoWrapX) ? x : W - 1);
        const uint32_t up = y ? y - 1 : ((edge & EdgeFlagNoWrapY) ? y : H - 1);
        // The 16-bit difference is taken modulo 65536 and read as signed, so 0 minus 65535 counts
        // as a step of 1, not -65535. Steps larger than 32767 therefore change sign.
        if (pixelFormatCode(map->record.format) == PixelFormatL16) {
            const uint16_t h = map->get<uint16_t>(x, y);
            *dx = static_cast<float>(static_cast<int16_t>(h - map->get<uint16_t>(left, y)));
            *dy = static_cast<float>(static_cast<int16_t>(h - map->get<uint16_t>(x, up)));
        } else {
            const float h = map->get<float>(x, y);
            *dx = h - map->get<float>(left, y);
            *dy = h - map->get<float>(x, up);
        }
    }
    // Needs a high bound of zero or more; the callers pass the last position that can still be
    // sampled.
    static int64_t limited(int64_t v, int64_t high) { return v < 0 ? 0 : (v > high ? high : v); }
    // The remainder of a negative number is negative in C++, so the size is added before the
    // second remainder: -1 on a size of 16 gives 15.
    static uint32_t wrapped(int64_t v, int64_t size) { return static_cast<uint32_t>(((v % size) + size) % size); }
    // Truncates toward zero and limits to the signed 16-bit range. The limits are applied in
    // double before the cast, because casting a float outside the range of int32_t is undefined.
    // NaN would pass through both comparisons unchanged, so it is given its own result, -32768.
    static int32_t saturated(float v) {
        if (std::isnan(v)) return -32768;
        const double t = std::trunc(static_cast<double>(v));
        return static_cast<int32_t>(t < -32768.0 ? -32768.0 : (t > 32767.0 ? 32767.0 : t));
    }

    void pixel(uint32_t x, uint32_t y, uint8_t* out) const {
        float dx, dy;
        gradient(x, y, &dx, &dy);
        // Scaling comes after the rotation, so scaleX and scaleY stretch the offset along the
        // image axes, not along the axes of the slope.
        const float vx = params.scaleX * (params.cosAngle * dx - params.sinAngle * dy);
        const float vy = params.scaleY * (params.sinAngle * dx + params.cosAngle * dy);
        const int64_t W = source.width(), H = source.height();
        const bool cx = edge & EdgeFlagNoWrapX, cy = edge & EdgeFlagNoWrapY;
        const uint32_t n = channelsOf(format);
        if (isFloat(format)) {
            float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            // Visits the offsets in the order +0.5, -0.5, +1.5, -1.5, +2.5, -2.5 times the vector.
            // The order matters because float addition rounds at each step, and the saturation
            // test below adds in this same order and compares exactly.
            for (const float k : {0.5f, 1.5f, 2.5f})
                for (const float kk : {k, -k}) {
                    // The sum is made in uint32_t so that a huge offset wraps modulo 2^32, where
                    // signed overflow would be undefined. An offset of 2147483647 at x = 0 becomes
                    // -2147483648 and on a clamping axis then lands on the left edge, not the
                    // right one. The +1 puts the base point 1/256 pixel past the pixel.
                    int64_t X = static_cast<int32_t>(256 * x + 1 + static_cast<uint32_t>(test::truncateToInt(kk * vx)));
                    int64_t Y = static_cast<int32_t>(256 * y + 1 + static_cast<uint32_t>(test::truncateToInt(kk * vy)));
                    // The upper limit keeps the right-hand neighbour of the bilinear pair inside
                    // the image. For a width of 64 it is 16127 = 62 × 256 + 255, which mixes
                    // columns 62 and 63 with weights 1/256 and 255/256, so column 63 is never
                    // reached with full weight.
                    if (cx) X = limited(X, 256 * W - 257);
                    if (cy) Y = limited(Y, 256 * H - 257);
                    // The shift rounds down and the mask keeps the matching positive fraction,
                    // also for negative positions: -1 splits into column -1 and fraction 255.
                    const int64_t x0 = X >> 8, y0 = Y >> 8;
                    const float u = static_cast<float>(X & 255) * (1.0f / 256.0f);
                    const float v = static_cast<float>(Y & 255) * (1.0f / 256.0f);
                    // On a clamping axis both columns are already in range and the wrap changes
                    // nothing; on a wrapping axis it joins the last column to the first.
                    const uint32_t c0 = wrapped(x0, W), c1 = wrapped(x0 + 1, W);
                    const uint32_t r0 = wrapped(y0, H), r1 = wrapped(y0 + 1, H);
                    for (uint32_t c = 0; c < n; ++c) {
                        const float a = source.get<float>(c0, r0, c), b = source.get<float>(c1, r0, c);
                        const float cc = source.get<float>(c0, r1, c), d = source.get<float>(c1, r1, c);
                        const float top = a + (b - a) * u, bottom = cc + (d - cc) * u;
                        s[c] = s[c] + (top + (bottom - top) * v);
                    }
                }
            for (uint32_t c = 0; c < n; ++c) {
                const float r = s[c] * (1.0f / 6.0f);
                std::memcpy(out + 4 * c, &r, 4);
            }
            return;
        }
        // Limiting the vector to 16 bits also keeps the step below within range, since 26214 ×
        // 32768 is about 8.6e8 and fits in int32_t.
        const int32_t Vx = saturated(vx), Vy = saturated(vy);
        // The step is about -0.4 of the vector, so six samples run from +V to roughly -V. The
        // shift rounds down, which makes the line slightly uneven: V = 100 gives a step of -40,
        // but V = -100 gives 39, and V = -1 gives 0.
        const int32_t Sx = (-26214 * Vx) >> 16, Sy = (-26214 * Vy) >> 16;
        uint32_t s[4] = {0, 0, 0, 0};
        for (int32_t j = 0; j < 6; ++j) {
            // Positions count sixteenths of a pixel and start at 9, just past the centre. With a
            // zero vector (16x + 9) >> 4 is x again, and offsets from -9 to 6 still pick the same
            // pixel.
            int64_t X = int64_t{16} * x + 9 + Vx + j * Sx;
            int64_t Y = int64_t{16} * y + 9 + Vy + j * Sy;
            // The limit 16W - 1 shifts down to column W - 1. Unlike the float path, a whole pixel
            // is read and no neighbour needs room.
            if (cx) X = limited(X, 16 * W - 1);
            if (cy) Y = limited(Y, 16 * H - 1);
            const uint32_t column = wrapped(X >> 4, W), row = wrapped(Y >> 4, H);
            for (uint32_t c = 0; c < n; ++c)
                s[c] += format == PixelFormatL16 ? source.get<uint16_t>(column, row) : source.get<uint8_t>(column, row, c);
        }
        if (format == PixelFormatL16) {
            // Divides by six as a quarter times 43690/65536, just under two thirds. Shifting first
            // keeps the product in 32 bits: six samples of 65535 give 98302 × 43690 = 4294814380,
            // a little below 2^32. The price is a result that can fall short, here 65533.
            const uint16_t r = static_cast<uint16_t>(((s[0] >> 2) * 43690u) >> 16);
            std::memcpy(out, &r, 2);
        } else {
            // 10923/65536 is slightly more than one sixth, so six equal bytes v give 65538 × v >>
            // 16, which is exactly v for each byte value. Flat areas therefore keep their colour.
            for (uint32_t c = 0; c < 4; ++c) out[c] = static_cast<uint8_t>((s[c] * 10923u) >> 16);
        }
    }
    void render(TestImage& out) const {
        for (uint32_t y = 0; y < out.height(); ++y)
            for (uint32_t x = 0; x < out.width(); ++x) pixel(x, y, out.at(x, y));
    }
    // Only the tiles of one band.
    void renderTiles(TestImage& out, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) const {
        // Tiles are 16 pixels square and the end indices are exclusive. The range is not cut at
        // the image edge, so callers must pass tiles that exist.
        for (uint32_t y = y0 * 16; y < y1 * 16; ++y)
            for (uint32_t x = x0 * 16; x < x1 * 16; ++x) pixel(x, y, out.at(x, y));
    }
};

// The executor's parameters: intensity i, per-axis factors, angle in turns.
GradientLineBlurParams executorParams(const TestImage& out, float i, float fx, float fy, float turns) {
    // The depth follows the output format, because the unit of the offset does too: 1/256 pixel
    // for float and 1/16 for integer formats.
    const float d = isFloat(pixelFormatCode(out.record.format)) ? kFloatDepth : kIntegerDepth;
    const float W = static_cast<float>(1u << out.record.log2Width), H = static_cast<float>(1u << out.record.log2Height);
    const float angle = 2.0f * std::numbers::pi_v<float> * turns;
    // The side enters squared: once because a slope per pixel shrinks as the image grows, and once
    // to turn a fraction of the image into pixels. A float image 16 wide at intensity 1 gets a
    // scale of 256 × 0.335 = 85.76.
    return GradientLineBlurParams{(i * fx) * (W * d * W), (i * fy) * (H * d * H), std::cos(angle), std::sin(angle)};
}

enum class Split { Bands, Whole };

// Set-up, then the bands the dispatcher would cut (column bands for a wider
// image, row bands otherwise, here of 1 to 3 tiles), or one call over the
// whole image. Every image sits in a buffer of its exact size.
void runBlur(TestImage& out, TestImage& source, TestImage* map, uint32_t edge, const GradientLineBlurParams& params,
             Split split = Split::Bands) {
    test::ExactJob exact(0x1400, out, source, map, edge);
    // Must come before the set-up phase, which copies the parameters into the job's own area; the
    // set-up test below checks that copy.
    exact.setParams(params);
    KernelJob& job = exact.job;
    const uint32_t columns = 1u << tileColumnsLog2(&out.record), rows = 1u << tileRowsLog2(&out.record);
    if (split == Split::Whole) {
        test::runRange(&job, 0, 0, columns, rows, KernelTaskPhaseInitAndRun);
    } else {
        // An empty range, so this call does the set-up without any tiles.
        test::runRange(&job, 0, 0, 0, 0, KernelTaskPhaseInit);
        const bool byColumns = out.record.log2Width > out.record.log2Height;
        const uint32_t count = byColumns ? columns : rows;
        // Band sizes cycle through 1, 2 and 3 tiles. Eight tile columns are cut into 0-1, 1-3,
        // 3-6, 6-7 and 7-8, so band borders fall at uneven places and the last band is cut to fit.
        for (uint32_t start = 0, n = 1; start < count; start += n, n = n % 3 + 1) {
            const uint32_t end = std::min(start + n, count);
            if (byColumns) test::runRange(&job, start, 0, end, rows);
            else test::runRange(&job, 0, start, columns, end);
        }
    }
    exact.copyOut(out);
}

// For 16-bit maps 1.0 stands for 32767, and the product is truncated: 0.4 becomes 13106. The value
// must lie between 0 and 2, or the conversion to uint16_t leaves its range.
void fillConstant(TestImage& map, float value) {
    for (uint32_t y = 0; y < map.height(); ++y)
        for (uint32_t x = 0; x < map.width(); ++x) {
            if (pixelFormatCode(map.record.format) == PixelFormatL16)
                map.set<uint16_t>(x, y, static_cast<uint16_t>(value * 32767.0f));
            else map.set<float>(x, y, value);
        }
}

// ---- Main check: bands against the model ---------------------------------------------
TEST(GradientLineBlurKernel, MatchesModelInEveryFormatSizeAndAxisMode) {
    struct Size {
        uint32_t w, h;
    };
    const Size sizes[] = {{4, 4}, {5, 6}, {6, 4}, {7, 5}};
    // Intensity, factors, angle: gentle, rotated, negative, and so steep that
    // integer offsets saturate and float ones wrap around the image.
    const float settings[][4] = {{1.0f, 1.0f, 1.0f, 0.0f}, {2.5f, 1.0f, 0.6f, 0.25f}, {-0.7f, 0.8f, 1.3f, 0.137f},
                                 {300.0f, 1.0f, 1.0f, 0.6f}, {5e4f, 1.0f, 2.0f, 0.9f}};
    // Counts up twice per case, so each source and each map gets its own seed and a failing case
    // can be reproduced.
    uint32_t seed = 1;
    for (const uint8_t format : kWorkingFormats)
        for (const Size& size : sizes)
            for (uint32_t edge = 0; edge < 4; ++edge)
                for (const auto& s : settings) {
                    TestImage source(size.w, size.h, format), map(size.w, size.h, mapFormatFor(format));
                    TestImage out(size.w, size.h, format), expected(size.w, size.h, format);
                    // The range reaches below 0 and above 1 so that a float result clamped to that
                    // interval would show up.
                    test::fillRandom(source, seed++, -0.5f, 1.5f);
                    test::fillRandom(map, seed++);
                    const GradientLineBlurParams params = executorParams(out, s[0], s[1], s[2], s[3]);
                    BlurModel{source, &map, format, edge, params}.render(expected);
                    SCOPED_TRACE(::testing::Message() << test::formatName(format) << " " << size.w << "x" << size.h
                                                      << " edge " << edge << " intensity " << s[0] << " angle " << s[3]);
                    runBlur(out, source, &map, edge, params);
                    test::expectSameImage(expected, out, "bands");
                    runBlur(out, source, &map, edge, params, Split::Whole);
                    test::expectSameImage(expected, out, "whole image");
                }
}

// Non-finite and huge vectors: every read stays inside the images.
TEST(GradientLineBlurKernel, NonFiniteScalesStayInsideTheImages) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // The fields are scaleX, scaleY, cosine and sine. An infinite scale times a zero difference
    // gives NaN, so the third case can mix NaN and infinity within one image. The scale 3e9 is
    // finite but already exceeds 2^31 for a difference of 1, which tests the conversion to
    // integers.
    const GradientLineBlurParams cases[] = {{nan, 1.0f, 1.0f, 0.0f}, {1.0f, nan, 1.0f, 0.0f}, {inf, -inf, 0.6f, 0.8f},
                                            {1e30f, -1e30f, 0.8f, -0.6f}, {3e9f, 3e9f, 1.0f, 0.0f}};
    uint32_t seed = 200;
    for (const uint8_t format : kWorkingFormats)
        for (uint32_t edge = 0; edge < 4; ++edge)
            for (const GradientLineBlurParams& p : cases) {
                TestImage source(5, 4, format), map(5, 4, mapFormatFor(format));
                TestImage out(5, 4, format), expected(5, 4, format);
                test::fillRandom(source, seed++);
                test::fillRandom(map, seed++);
                BlurModel{source, &map, format, edge, p}.render(expected);
                runBlur(out, source, &map, edge, p);
                SCOPED_TRACE(::testing::Message() << test::formatName(format) << " edge " << edge << " scale "
                                                  << p.scaleX << "," << p.scaleY);
                test::expectSameImage(expected, out, "non-finite");
            }
}

// ---- Flat control maps ---------------------------------------------------------------
TEST(GradientLineBlurKernel, FlatMissingOrUnusableMapSamplesThePixelItself) {
    for (const uint8_t format : kWorkingFormats) {
        const uint8_t mapFormat = mapFormatFor(format);
        const uint8_t otherMapFormat = mapFormat == PixelFormatL16 ? PixelFormatL32F : PixelFormatL16;
        TestImage source(5, 4, format);
        test::fillRandom(source, 300);
        // Values that show the rounding of the 16-bit average on six equal samples: 32767 gives
        // 49150 × 43690 >> 16 = 32766, and 1 gives 1 × 43690 >> 16 = 0.
        if (format == PixelFormatL16) {
            source.set<uint16_t>(0, 0, 32767);
            source.set<uint16_t>(1, 0, 1);
            source.set<uint16_t>(2, 0, 0);
        }
        TestImage flat(5, 4, mapFormat), wrongFormat(5, 4, otherMapFormat), wrongSize(4, 4, mapFormat);
        // A constant map has zero differences everywhere, also across the wrapped edges, so its
        // level of 0.4 must not matter.
        fillConstant(flat, 0.4f);
        test::fillRandom(wrongFormat, 301);
        test::fillRandom(wrongSize, 302);
        struct Case {
            const char* what;
            TestImage* map;
        };
        const Case cases[] = {{"flat map", &flat}, {"no map", nullptr}, {"map of another format", &wrongFormat},
                              {"map of another size", &wrongSize}};
        for (const Case& c : cases) {
            TestImage out(5, 4, format);
            // The scales are large and the unusable maps are random, so a kernel that read such a
            // map would move its samples far away. The expected result is the same in all four
            // cases.
            runBlur(out, source, c.map, 0, GradientLineBlurParams{5000.0f, 7000.0f, 0.6f, 0.8f});
            SCOPED_TRACE(::testing::Message() << test::formatName(format) << " " << c.what);
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 32; ++x) {
                    if (format == PixelFormatRgba8) {
                        ASSERT_EQ(source.get<uint32_t>(x, y), out.get<uint32_t>(x, y)) << x << "," << y;
                    } else if (format == PixelFormatL16) {
                        const uint32_t h = source.get<uint16_t>(x, y);
                        ASSERT_EQ(((6 * h >> 2) * 43690) >> 16, out.get<uint16_t>(x, y)) << x << "," << y;
                    } else {
                        // Six samples at the base point, 1/256 right of and below the pixel.
                        for (uint32_t ch = 0; ch < channelsOf(format); ++ch) {
                            // The edge argument is 0, so the neighbours of the last column and row
                            // wrap, on an image of 32 by 16 pixels.
                            const float a = source.get<float>(x, y, ch), b = source.get<float>((x + 1) % 32, y, ch);
                            const float cc = source.get<float>(x, (y + 1) % 16, ch);
                            const float d = source.get<float>((x + 1) % 32, (y + 1) % 16, ch);
                            const float top = a + (b - a) / 256.0f, bottom = cc + (d - cc) / 256.0f;
                            const float expected = top + (bottom - top) / 256.0f;
                            // Compared with a tolerance because the kernel sums six samples and
                            // scales by 1/6, which rounds differently from the single sample
                            // computed here.
                            ASSERT_NEAR(expected, out.get<float>(x, y, ch), 4e-7f * (1.0f + std::fabs(expected)))
                                << x << "," << y;
                        }
                    }
                }
            if (format == PixelFormatL16) {
                EXPECT_EQ(32766, out.get<uint16_t>(0, 0));
                EXPECT_EQ(0, out.get<uint16_t>(1, 0));
                EXPECT_EQ(0, out.get<uint16_t>(2, 0));
            }
        }
    }
}

TEST(GradientLineBlurKernel, FloatResultsAreNotClamped) {
    for (const uint8_t format : {PixelFormatL32F, PixelFormatRgba32F}) {
        TestImage source(4, 4, format), map(4, 4, PixelFormatL32F), out(4, 4, format);
        // Each channel is constant over the image, so interpolation and averaging must return it
        // wherever the samples fall: 5 in even channels, -3 in odd ones.
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x)
                for (uint32_t c = 0; c < channelsOf(format); ++c) source.set<float>(x, y, c % 2 ? -3.0f : 5.0f, c);
        fillConstant(map, 0.5f);
        runBlur(out, source, &map, 0, GradientLineBlurParams{100.0f, 100.0f, 1.0f, 0.0f});
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x)
                for (uint32_t c = 0; c < channelsOf(format); ++c)
                    ASSERT_FLOAT_EQ(c % 2 ? -3.0f : 5.0f, out.get<float>(x, y, c));
    }
}

// ---- Backward differences at the edges and across bands ------------------------------
TEST(GradientLineBlurKernel, EdgeColumnAndRowTakeTheirNeighbourByAxisMode) {
    // Only the last column (or row) of the map differs, so the first one
    // has a difference exactly when its axis wraps.
    for (const bool alongX : {true, false})
        for (const bool clamp : {false, true}) {
            TestImage source(5, 5, PixelFormatRgba8), map(5, 5, PixelFormatL16), out(5, 5, PixelFormatRgba8);
            test::fillRandom(source, 400);
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 32; ++x) map.set<uint16_t>(x, y, (alongX ? x : y) == 31 ? 20000 : 0);
            const uint32_t edge = clamp ? uint32_t{alongX ? EdgeFlagNoWrapX : EdgeFlagNoWrapY} : 0u;
            // With wrapping, the first column sees 0 - 20000, and the scale 0.01 turns that into
            // about -200 sixteenths, or 12.5 pixels. The other axis has no difference, so the
            // samples move along one axis.
            runBlur(out, source, &map, edge, GradientLineBlurParams{0.01f, 0.01f, 1.0f, 0.0f});
            uint32_t unchanged = 0;
            for (uint32_t i = 0; i < 32; ++i) {
                const uint32_t x = alongX ? 0 : i, y = alongX ? i : 0u;
                // Six equal bytes average to themselves exactly, so an unmoved pixel compares
                // equal in all four channels.
                unchanged += out.get<uint32_t>(x, y) == source.get<uint32_t>(x, y);
            }
            SCOPED_TRACE(::testing::Message() << (alongX ? "x" : "y") << (clamp ? " clamps" : " wraps"));
            if (clamp) EXPECT_EQ(32u, unchanged);
            else EXPECT_LT(unchanged, 8u);
        }
}

TEST(GradientLineBlurKernel, BandReadsTheMapLeftOfItsFirstColumnAndWritesOnlyItsTiles) {
    for (const uint8_t format : kWorkingFormats)
        for (const uint32_t edge : {0u, kNoWrapBoth}) {
            TestImage source(7, 5, format), map(7, 5, mapFormatFor(format));
            TestImage out(7, 5, format), expected(7, 5, format);
            test::fillRandom(source, 500);
            test::fillRandom(map, 501);
            // Both outputs start with the same byte, so tiles outside the two ranges must still
            // hold it for the images to match.
            test::fillBytes(out, 0xA5);
            test::fillBytes(expected, 0xA5);
            const GradientLineBlurParams params = executorParams(out, 1.5f, 1.0f, 1.0f, 0.3f);
            test::ExactJob exact(0x1400, out, source, &map, edge);
            exact.setParams(params);
            KernelJob& job = exact.job;
            test::runRange(&job, 0, 0, 0, 0, KernelTaskPhaseInit);
            // Tile column 3, and a range past the image's tiles, which is cut at its edge.
            test::runRange(&job, 3, 0, 4, 2);
            test::runRange(&job, 6, 1, 100, 100);
            exact.copyOut(out);
            const BlurModel model{source, &map, format, edge, params};
            model.renderTiles(expected, 3, 0, 4, 2);
            // The image has 8 by 2 tiles, so the model is given the range already cut to that
            // size.
            model.renderTiles(expected, 6, 1, 8, 2);
            SCOPED_TRACE(::testing::Message() << test::formatName(format) << " edge " << edge);
            test::expectSameImage(expected, out, "band");
        }
}

// ---- Integer offsets -----------------------------------------------------------------
TEST(GradientLineBlurKernel, IntegerOffsetsStepAcrossThePixel) {
    // A map step of V at column 30 gives that pixel vx = V (scales 1, angle
    // 0); the six offsets (1/16 pixel) then pick these columns.
    struct Case {
        int32_t V;
        int32_t offsets[6];
    };
    // The first row steps by -40. The second steps by 39 because the shift rounds down, so it does
    // not mirror the first. A vector of 1 still steps by -1, while -1 has a step of 0.
    const Case cases[] = {{100, {100, 60, 20, -20, -60, -100}},
                          {-100, {-100, -61, -22, 17, 56, 95}},
                          {1, {1, 0, -1, -2, -3, -4}},
                          {-1, {-1, -1, -1, -1, -1, -1}}};
    constexpr uint32_t px = 30, py = 5;
    for (const Case& c : cases)
        for (const uint8_t format : {PixelFormatL16, PixelFormatRgba8}) {
            TestImage source(6, 4, format), map(6, 4, PixelFormatL16), out(6, 4, format);
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 64; ++x) {
                    // The map is a single step at column 30, so that column alone has a non-zero
                    // difference, and no row differs from the next.
                    map.set<uint16_t>(x, y, static_cast<uint16_t>(1000 + (x >= px ? c.V : 0)));
                    if (format == PixelFormatL16) source.set<uint16_t>(x, y, static_cast<uint16_t>(300 * x));
                    else source.set<uint32_t>(x, y, (x + 10) | (3 * y) << 8 | (200 - x) << 16 | 0xFF000000u);
                }
            runBlur(out, source, &map, kNoWrapBoth, GradientLineBlurParams{1.0f, 1.0f, 1.0f, 0.0f});
            uint32_t sum = 0, sumB = 0;
            for (const int32_t o : c.offsets) {
                // For V = 100 the columns are 36, 34, 31, 29, 26 and 24, whose sum is 180. The
                // 16-bit sum is then 54000, and 13500 × 43690 >> 16 gives 8999, one less than the
                // 9000 at column 30.
                const uint32_t column = static_cast<uint32_t>(static_cast<int32_t>(px) + ((9 + o) >> 4));
                sum += format == PixelFormatL16 ? 300 * column : column + 10;
                sumB += 200 - column;
            }
            SCOPED_TRACE(::testing::Message() << test::formatName(format) << " V " << c.V);
            if (format == PixelFormatL16) {
                EXPECT_EQ(((sum >> 2) * 43690) >> 16, out.get<uint16_t>(px, py));
            } else {
                EXPECT_EQ((sum * 10923) >> 16, out.get<uint8_t>(px, py, 0));
                EXPECT_EQ(py * 3, out.get<uint8_t>(px, py, 1));
                EXPECT_EQ((sumB * 10923) >> 16, out.get<uint8_t>(px, py, 2));
                EXPECT_EQ(255, out.get<uint8_t>(px, py, 3));
            }
        }
}

// ---- Saturation and clamping at the image edges --------------------------------------
TEST(GradientLineBlurKernel, SteepMapSaturatesAndClampsToTheEdgeColumns) {
    // vx far beyond 16 bits: the offsets 32767, 19660, 6553, -6554, -19661,
    // -32768 all leave a 64-pixel image, three on each side.
    constexpr uint32_t px = 30;
    for (const uint8_t format : kWorkingFormats) {
        TestImage source(6, 4, format), map(6, 4, mapFormatFor(format)), out(6, 4, format);
        test::fillRandom(source, 600);
        // Constant down the columns, so the vertical fraction does not matter.
        for (uint32_t y = 1; y < 16; ++y)
            for (uint32_t x = 0; x < 64; ++x) std::memcpy(source.at(x, y), source.at(x, 0), test::pixelSize(format));
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                // The scale of 1e7 takes either step far outside the image: 32767 saturates at 16
                // bits, and 1.0 gives offsets of 5e6 and more in 1/256 pixel, against a width of
                // 16384.
                if (mapFormatFor(format) == PixelFormatL16) map.set<uint16_t>(x, y, x >= px ? 32767 : 0);
                else map.set<float>(x, y, x >= px ? 1.0f : 0.0f);
            }
        runBlur(out, source, &map, EdgeFlagNoWrapX, GradientLineBlurParams{1e7f, 1.0f, 1.0f, 0.0f});
        SCOPED_TRACE(test::formatName(format));
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t c = 0; c < channelsOf(format); ++c) {
                const double got = test::channelValue(out, px, y, c);
                const double last = test::channelValue(source, 63, 0, c), first = test::channelValue(source, 0, 0, c);
                if (format == PixelFormatL16) {
                    const uint32_t s = 3 * static_cast<uint32_t>(last) + 3 * static_cast<uint32_t>(first);
                    ASSERT_EQ(((s >> 2) * 43690) >> 16, got);
                } else if (format == PixelFormatRgba8) {
                    const uint32_t s = 3 * static_cast<uint32_t>(last) + 3 * static_cast<uint32_t>(first);
                    ASSERT_EQ((s * 10923) >> 16, got);
                } else {
                    // Beyond the right edge: 255/256 of column 63 and 1/256 of
                    // column 62; beyond the left edge column 0 itself.
                    const float a = source.get<float>(62, 0, c), b = source.get<float>(63, 0, c);
                    const float right = a + (b - a) * (255.0f / 256.0f), left = source.get<float>(0, 0, c);
                    float s = 0.0f;
                    // Right before left, because the positive offset of each pair is sampled
                    // first; another order could round differently and fail the exact comparison.
                    for (int k = 0; k < 3; ++k) s = (s + right) + left;
                    ASSERT_EQ(s * (1.0f / 6.0f), static_cast<float>(got)) << y << " ch " << c;
                }
            }
    }
}

// ---- Frame ---------------------------------------------------------------------------
TEST(GradientLineBlurKernel, SetUpCopiesTheParametersAndTileCallsDoNothing) {
    for (const uint8_t format : kWorkingFormats) {
        TestImage source(4, 4, format), map(4, 4, mapFormatFor(format)), out(4, 4, format);
        test::fillRandom(source, 700);
        test::fillRandom(map, 701);
        test::fillBytes(out, 0xA5);
        KernelJob job = test::makeJob(0x1400 + KernelVariantIndex(format), out.image(), source.image(), map.image());
        const GradientLineBlurParams params{1.25f, -2.5f, 0.6f, 0.8f};
        *jobParams<GradientLineBlurParams>(&job) = params;
        // The output is filled with a marker byte beforehand, so any pixel written by these calls
        // is noticed.
        test::runTiles(&job);
        GradientLineBlurParams copy;
        std::memcpy(&copy, job.params + kGradientLineBlurSetupOffset, sizeof(copy));
        // A byte comparison works here because the structure is four floats without padding.
        EXPECT_EQ(0, std::memcmp(&params, &copy, sizeof(copy)));
        EXPECT_TRUE(test::untouched(out, 0xA5)) << test::formatName(format);
        // A source of another format is not read.
        const uint8_t other = format == PixelFormatL16 ? PixelFormatRgba32F : PixelFormatL16;
        TestImage wrongSource(4, 4, other);
        // Set-up and one tile are run together, and the output must keep the marker bytes left
        // from the first job.
        KernelJob wrong = test::makeJob(0x1400 + KernelVariantIndex(format), out.image(), wrongSource.image(),
                                        map.image());
        test::runRange(&wrong, 0, 0, 1, 1, KernelTaskPhaseInitAndRun);
        EXPECT_TRUE(test::untouched(out, 0xA5)) << test::formatName(format);
    }
}

TEST(GradientLineBlurKernel, RunsAsOneBandThroughTheDispatcher) {
    // Bands of tile columns for a wider image, of tile rows otherwise.
    for (const uint8_t format : kWorkingFormats)
        for (const bool wide : {true, false}) {
            // The tall case has 16 by 32 pixels and the wide one 64 by 16, so each takes a
            // different way of splitting.
            const uint32_t w = wide ? 6 : 4, h = wide ? 4 : 5;
            TestImage source(w, h, format), map(w, h, mapFormatFor(format)), out(w, h, format), expected(w, h, format);
            test::fillRandom(source, 800);
            test::fillRandom(map, 801);
            const GradientLineBlurParams params = executorParams(out, 2.0f, 1.0f, 0.5f, 0.7f);
            // One axis clamps and the other wraps, so mixing up the two flags would change the
            // image.
            test::ExactJob exact(0x1400, out, source, &map, EdgeFlagNoWrapY);
            exact.setParams(params);
            EXPECT_EQ(wide ? SplitModeColumnBands : SplitModeRowBands, exact.runHere(out));
            BlurModel{source, &map, format, EdgeFlagNoWrapY, params}.render(expected);
            test::expectSameImage(expected, out, test::formatName(format));
        }
}

TEST(GradientLineBlurKernel, RegistryHoldsOneEntryPerFormat) {
    // 0x1400 is the base id to which the set-up test adds KernelVariantIndex(format) when it
    // builds a job by hand.
    test::expectFourEntries(0x1400, {gradientLineBlurL16, gradientLineBlurL32F, gradientLineBlurRgba8, gradientLineBlurRgba32F});
}

}  // namespace
}  // namespace quorvelin
