/*
 * Checks the gradient-warp kernel against a scalar model in which height differences to the left
 * and upper neighbours shift the place where the source is sampled. Images are wrapped in a job by
 * warpJob, taken through the init phase and tile ranges by runBands, and compared per channel with
 * the bit patterns modelWarp returns. In the model, sampleOf gets fixed-point positions from
 * positionOf, and modelWarp blends the four source pixels around them, in float or through the
 * integer cascade. Some tests write out the expected sample by hand, so that the result does not
 * rest on the model alone. TestImage dimensions are base-two logarithms: (5, 4) is 32 by 16
 * pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "core/pixel_format.h"
#include "graph/kernel_dispatch.h"
#include "kernels/filter/gradient_warp.h"
#include "kernels/filter/sharpen_warp_model.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin {
namespace {

using test::channelBits;
using test::channelsOf;
using test::floatFormat;
using test::setChannel;
using test::TestImage;

uint8_t heightFormatOf(uint8_t format) { return floatFormat(format) ? PixelFormatL32F : PixelFormatL16; }
// Fraction bits of a source position: 8 bits give u = 256 steps per pixel for float formats, 4
// bits give u = 16 for integer ones.
uint32_t unitLog2Of(uint8_t format) { return floatFormat(format) ? 8 : 4; }

void fillRandom(TestImage& img, uint32_t seed) { test::fillRandomSpan(img, seed, 0.0f, 1.0f); }

float heightAt(TestImage& h, uint32_t x, uint32_t y) {
    // L16 heights come back as raw counts, not scaled to 0..1.
    return h.record.format == PixelFormatL16 ? h.get<uint16_t>(x, y) : h.get<float>(x, y);
}

// Gains from a displacement in pixels per full-scale height step, as the
// executor's units make them: 1/256 pixel per float unit, 1/16 pixel per
// 15-bit unit.
GradientWarpParams gainsFor(uint8_t format, float pixelsX, float pixelsY) {
    // With pixelsX = 2.5 the float gain is 640, so a height step of 1.0 moves 640 units, or 640 /
    // 256 = 2.5 pixels. The integer gain makes a step of 32767 move 40 units, or 40 / 16 = 2.5
    // pixels.
    if (floatFormat(format)) return GradientWarpParams{256.0f * pixelsX, 256.0f * pixelsY};
    return GradientWarpParams{16.0f * pixelsX / 32767.0f, 16.0f * pixelsY / 32767.0f};
}

// The variant is picked from the output's format alone, so a source or height that disagrees with
// it still yields a job, and it is left to the entry to refuse it. MismatchedImagesAreLeftAlone
// depends on this.
KernelJob warpJob(TestImage& out, TestImage& src, TestImage& height, uint32_t flags, GradientWarpParams gains) {
    KernelJob job = test::makeJob((KernelFamilyGradientWarp << 8) | KernelVariantIndex(out.record.format), out.image(),
                                  src.image(), height.image());
    job.edgeFlags = flags;
    std::memcpy(job.params, &gains, sizeof(gains));
    return job;
}

// Set-up, then the output's tiles cut into `bands` bands along x or y.
void runBands(KernelJob* job, uint32_t bands, bool alongX) {
    // The init phase goes through the job's entry once, before the first range; callers that run
    // ranges themselves repeat this step.
    KernelTask task{};
    task.job = job;
    task.phase = KernelTaskPhaseInit;
    job->entry(&task);
    const uint32_t cols = 1u << tileColumnsLog2(job->output), rows = 1u << tileRowsLog2(job->output);
    const uint32_t n = alongX ? cols : rows;
    for (uint32_t b = 0; b < bands; ++b) {
        // Each band starts where the previous one ended, so the bands cover the n tiles without
        // gap or overlap. With more bands than tiles some are empty: n = 2 and 3 bands give 0-0,
        // 0-1 and 1-2.
        const uint32_t a = n * b / bands, e = n * (b + 1) / bands;
        if (alongX)
            test::runRange(job, a, 0, e, rows);
        else
            test::runRange(job, 0, a, cols, e);
    }
}

// ---- Scalar model -------------------------------------------------------------------------
// The processor's conversion: NaN and values outside the 32-bit range give
// INT32_MIN.
int32_t trunc32(float v) {
    // The test is written as a negated "inside" so that NaN, for which both comparisons are false,
    // also takes this branch. Casting such values directly would be undefined behaviour.
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Position along one axis in 1/u pixel. On a clamped axis the position is the
// exact sum clamped to [0, (size - 1) * u - 1] (NaN counting as far left);
// on a wrapping axis the 32-bit sum, of which only the low bits count.
int32_t positionOf(uint32_t pixel, float gain, float difference, uint32_t unitLog2, uint32_t size, bool clamp) {
    // The product is rounded to single precision before it is truncated; computing it in double
    // could truncate to a neighbouring unit.
    const float move = gain * difference;
    // Positions start one unit past the pixel, so a zero move gives fraction 1, not 0. The float
    // variants therefore mix in 1/256 of the next pixel even over a flat height.
    const int64_t base = (int64_t{pixel} << unitLog2) + 1;
    // The sum is formed in unsigned arithmetic so that it wraps instead of overflowing. A move out
    // of range adds only bit 31, which the masks in sampleOf discard, so the pixel samples as if
    // it had not moved.
    if (!clamp) return static_cast<int32_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(trunc32(move)));
    // Limiting to 1e12 keeps the 64-bit conversion defined for infinities and huge floats, yet is
    // still far outside any image, so the clamp below picks the same edge.
    const double limited = !(move == move) ? -1e12 : std::fmax(-1e12, std::fmin(1e12, static_cast<double>(move)));
    const int64_t p = base + static_cast<int64_t>(std::trunc(limited));
    // The last clamped position is one unit short of the last pixel. For size 32 and u = 16 it is
    // 31 * 16 - 1 = 495: column 30 with fraction 15, so column 31 is still the right-hand
    // neighbour.
    const int64_t top = ((int64_t{size} - 1) << unitLog2) - 1;
    return static_cast<int32_t>(p < 0 ? 0 : (p > top ? top : p));
}

// Halves round up: mean(7, 8) is 8.
uint32_t mean(uint32_t a, uint32_t b) { return (a + b + 1) >> 1; }
// Halves the interval from p to q by the bits of f, high bit first, rounding at each step. For p =
// 0, q = 255, f = 6: the mean 128 becomes hi, the mean 64 becomes lo, and the last step gives (64
// + 128 + 1) >> 1 = 96.
uint32_t cascade(uint32_t p, uint32_t q, uint32_t f) {
    uint32_t lo = p, hi = q;
    for (uint32_t bit : {8u, 4u}) {
        const uint32_t m = mean(lo, hi);
        if (f & bit)
            lo = m;
        else
            hi = m;
    }
    // Bit 0 of f is not looked at, so fractions 0 and 1 both return p, and 15 gives the same 7/8
    // blend as 14.
    return (f & 2) ? mean(lo, hi) : lo;
}

// The two columns and two rows to blend, already wrapped into the image, with the weights of the
// second column and row in units of 1/u.
struct Sample {
    uint32_t x0, x1, y0, y1;
    uint32_t fx, fy;
};

Sample sampleOf(TestImage& height, uint32_t x, uint32_t y, uint32_t flags, GradientWarpParams g, uint8_t format) {
    const uint32_t w = height.width(), h = height.height(), unitLog2 = unitLog2Of(format);
    const bool clampX = flags & EdgeFlagNoWrapX, clampY = flags & EdgeFlagNoWrapY;
    // The edge flags act twice: here they decide which neighbour a border pixel is compared with,
    // and in positionOf whether the position is clamped or wraps.
    const uint32_t lx = test::neighbourOf(int64_t{x} - 1, w, clampX), uy = test::neighbourOf(int64_t{y} - 1, h, clampY);
    float dx, dy;
    if (floatFormat(format)) {
        dx = heightAt(height, x, y) - heightAt(height, lx, y);
        dy = heightAt(height, x, y) - heightAt(height, x, uy);
    } else {
        const auto at = [&](uint32_t px, uint32_t py) { return height.get<uint16_t>(px, py); };
        // The 16-bit difference is reduced modulo 65536 and read as signed, so a step from 0 up to
        // 40000 counts as -25536. Keeping the full difference would move such pixels the other
        // way.
        dx = static_cast<float>(static_cast<int16_t>(at(x, y) - at(lx, y)));
        dy = static_cast<float>(static_cast<int16_t>(at(x, y) - at(x, uy)));
    }
    const int32_t px = positionOf(x, g.gainX, dx, unitLog2, w, clampX);
    const int32_t py = positionOf(y, g.gainY, dy, unitLog2, h, clampY);
    // The right shift rounds towards minus infinity, so position -1 gives index -1 and, through
    // the mask below, fraction u - 1.
    const uint32_t ix = static_cast<uint32_t>(px >> unitLog2), iy = static_cast<uint32_t>(py >> unitLog2);
    const uint32_t fraction = (1u << unitLog2) - 1;
    // Masking with size - 1 needs power-of-two dimensions; it turns index -1 into the last column.
    // On a clamped axis the index stops at size - 2, so the + 1 does not wrap there.
    return Sample{ix & (w - 1), (ix + 1) & (w - 1), iy & (h - 1), (iy + 1) & (h - 1),
                  static_cast<uint32_t>(px) & fraction, static_cast<uint32_t>(py) & fraction};
}

uint32_t modelWarp(TestImage& src, TestImage& height, uint32_t x, uint32_t y, uint32_t c, uint32_t flags,
                   GradientWarpParams g) {
    const uint8_t f = src.record.format;
    const Sample s = sampleOf(height, x, y, flags, g, f);
    if (floatFormat(f)) {
        const float a = src.get<float>(s.x0, s.y0, c), b = src.get<float>(s.x1, s.y0, c);
        const float cc = src.get<float>(s.x0, s.y1, c), d = src.get<float>(s.x1, s.y1, c);
        const float wx = static_cast<float>(s.fx) * (1.0f / 256.0f), wy = static_cast<float>(s.fy) * (1.0f / 256.0f);
        // Blends along x first, then y, in the form a + (b - a) * w. Another order or form can
        // round differently, and the result is compared as bits.
        const float top = a + (b - a) * wx, bottom = cc + (d - cc) * wx;
        return test::floatToBits(top + (bottom - top) * wy);
    }
    // The integer path keeps the same order, because the upward rounding in each mean makes
    // x-then-y differ from y-then-x for some values.
    const uint32_t top = cascade(channelBits(src, s.x0, s.y0, c), channelBits(src, s.x1, s.y0, c), s.fx);
    const uint32_t bottom = cascade(channelBits(src, s.x0, s.y1, c), channelBits(src, s.x1, s.y1, c), s.fx);
    return cascade(top, bottom, s.fy);
}

void expectModel(TestImage& out, TestImage& src, TestImage& height, uint32_t flags, GradientWarpParams g,
                 const char* what) {
    // The label carries flags and gains, so a failure inside the nested loops can be traced to its
    // case.
    test::expectEveryChannel(
        out, [&](uint32_t x, uint32_t y, uint32_t c) { return modelWarp(src, height, x, y, c, flags, g); },
        std::string(what) + ", flags " + std::to_string(flags) + ", gains " + std::to_string(g.gainX) + " " +
            std::to_string(g.gainY));
}

// ---- Tests ------------------------------------------------------------------------------

TEST(GradientWarp, EveryFormatEdgeModeShapeAndGainMatchesTheModel) {
    const struct {
        uint32_t w, h;
    } shapes[] = {{4, 4}, {6, 4}, {4, 5}, {5, 6}};
    // Pixels of displacement per full height step: under a pixel, a few,
    // against each other, beyond the image, and far beyond the 32-bit range.
    const struct {
        // At 3.0e7 pixels a float gain is 7.68e9 units per step, so height differences above about
        // 0.28 pass 2^31 and reach the INT32_MIN branch of trunc32 on wrapping axes.
        float x, y;
    } moves[] = {{0.3f, 0.7f}, {2.5f, -3.0f}, {-7.0f, 11.0f}, {40.0f, -90.0f}, {3.0e7f, -3.0e7f}, {0.0f, 0.0f}};
    uint32_t seed = 100;
    for (uint8_t format : test::kWorkingFormats)
        for (auto shape : shapes)
            for (uint32_t flags = 0; flags < 4; ++flags)
                for (auto m : moves) {
                    TestImage src(shape.w, shape.h, format), height(shape.w, shape.h, heightFormatOf(format));
                    TestImage out(shape.w, shape.h, format);
                    // The seed advances for each image, so source and height differ and every case
                    // gets new but repeatable data.
                    fillRandom(src, ++seed);
                    fillRandom(height, ++seed);
                    const GradientWarpParams g = gainsFor(format, m.x, m.y);
                    KernelJob job = warpJob(out, src, height, flags, g);
                    runBands(&job, 1, true);
                    expectModel(out, src, height, flags, g, "one band");
                }
}

// The widest and tallest images: every tile-column and tile-row bit of the
// tiled index in use, and displacements across 16384 pixels.
TEST(GradientWarp, WidestAndTallestImagesMatchTheModel) {
    for (uint8_t format : test::kWorkingFormats)
        for (auto shape : {std::pair<uint32_t, uint32_t>{14, 4}, std::pair<uint32_t, uint32_t>{4, 14}})
            for (uint32_t flags : {0u, 3u}) {
                TestImage src(shape.first, shape.second, format), height(shape.first, shape.second, heightFormatOf(format));
                TestImage out(shape.first, shape.second, format);
                fillRandom(src, 41 + flags);
                fillRandom(height, 42 + flags);
                const GradientWarpParams g = gainsFor(format, 9000.0f, -20.0f);
                KernelJob job = warpJob(out, src, height, flags, g);
                // Cuts along the longer axis, so that the three bands each get tiles to work on.
                runBands(&job, 3, shape.first > shape.second);
                expectModel(out, src, height, flags, g, "extreme shape");
            }
}

// Bands read heights across their borders and sample the source anywhere:
// cutting the job differently changes nothing, and each band writes only its
// own tiles.
TEST(GradientWarp, BandsGiveTheOutputOfOneBandAndWriteOnlyTheirTiles) {
    for (uint8_t format : test::kWorkingFormats)
        for (uint32_t flags : {0u, 3u}) {
            TestImage src(6, 5, format), height(6, 5, heightFormatOf(format));
            fillRandom(src, 7 + format);
            fillRandom(height, 8 + format);
            const GradientWarpParams g = gainsFor(format, 5.0f, -4.0f);
            // Three and four bands are also tried along the shorter axis, where band limits may
            // coincide and leave empty ranges.
            for (uint32_t bands : {2u, 3u, 4u})
                for (bool alongX : {true, false}) {
                    TestImage out(6, 5, format);
                    KernelJob job = warpJob(out, src, height, flags, g);
                    runBands(&job, bands, alongX);
                    expectModel(out, src, height, flags, g, "bands");
                }
            // One band of tile column 1 only: every other byte stays.
            TestImage out(6, 5, format);
            const uint64_t bytes = imageByteSize(out.image());
            // A known byte pattern over the whole image makes a stray write outside the band
            // visible.
            std::memset(out.record.pixels, 0x5a, bytes);
            KernelJob job = warpJob(out, src, height, flags, g);
            KernelTask task{};
            task.job = &job;
            task.phase = KernelTaskPhaseInit;
            job.entry(&task);
            // The arguments are first column, first row, end column, end row, with the ends
            // exclusive: tile column 1 over two tile rows, which is x from 16 to 31 over the full
            // height.
            test::runRange(&job, 1, 0, 2, 2);
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 64; ++x)
                    for (uint32_t c = 0; c < channelsOf(format); ++c) {
                        if (x >= 16 && x < 32) {
                            ASSERT_EQ(channelBits(out, x, y, c), modelWarp(src, height, x, y, c, flags, g));
                        } else {
                            const uint8_t* p = out.at(x, y);
                            for (uint32_t i = 0; i < test::pixelSize(format); ++i) ASSERT_EQ(p[i], 0x5a) << x << "," << y;
                        }
                    }
            // A range beyond the image is cut to it.
            TestImage whole(6, 5, format);
            KernelJob wide = warpJob(whole, src, height, flags, g);
            // The task is reused, but the new job needs its own init phase before its range is
            // run.
            task.job = &wide;
            task.phase = KernelTaskPhaseInit;
            wide.entry(&task);
            test::runRange(&wide, 0, 0, 100, 100);
            expectModel(whole, src, height, flags, g, "oversized range");
        }
}

TEST(GradientWarp, DispatchCutsWideJobsIntoColumnBandsAndOthersIntoRows) {
    TestImage src(6, 5, PixelFormatL16), height(6, 5, PixelFormatL16), out(6, 5, PixelFormatL16);
    TestImage tallSrc(5, 6, PixelFormatL16), tallHeight(5, 6, PixelFormatL16), tallOut(5, 6, PixelFormatL16);
    KernelJob wide = warpJob(out, src, height, 0, GradientWarpParams{1.0f, 1.0f});
    KernelJob tall = warpJob(tallOut, tallSrc, tallHeight, 0, GradientWarpParams{1.0f, 1.0f});
    // splitMode is read only after classification; warpJob does not set it.
    classifyKernelJob(&wide);
    classifyKernelJob(&tall);
    EXPECT_EQ(wide.splitMode, SplitModeColumnBands);
    EXPECT_EQ(tall.splitMode, SplitModeRowBands);
    fillRandom(tallSrc, 3);
    fillRandom(tallHeight, 4);
    // This run goes through the dispatcher instead of runBands, so the test issues no init phase
    // of its own.
    ASSERT_TRUE(runKernelJobHere(&tall));
    expectModel(tallOut, tallSrc, tallHeight, 0, GradientWarpParams{1.0f, 1.0f}, "run here");
}

// A flat height: the integer variants give the source back exactly; the float
// ones sample 1/256 pixel right of and below each pixel. With the no-wrap
// bits the last column (row) samples 255/256 (integer: 7/8) of the way from
// the one before it.
TEST(GradientWarp, FlatHeightSamplesBesideEachPixelAndClampsAtTheLastColumn) {
    for (uint8_t format : test::kWorkingFormats)
        for (uint32_t flags = 0; flags < 4; ++flags) {
            TestImage src(5, 4, format), height(5, 4, heightFormatOf(format)), out(5, 4, format);
            fillRandom(height, 1);
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 32; ++x) {
                    // The same height everywhere; the source varies only along x
                    // in the top half and only along y in the left half.
                    setChannel(height, x, y, 0, floatFormat(format) ? 0.4f : 13107.0f);
                    for (uint32_t c = 0; c < channelsOf(format); ++c) {
                        // Rows 0 to 7 depend on x alone and rows 8 to 15 on y alone. A sample at
                        // row 3 or at column 3 of the lower half thus isolates one axis, since the
                        // blend along the other joins equal values.
                        const uint32_t along = y < 8 ? x : y + 100;
                        // The last column of the upper half and the last row hold 255, well away
                        // from their inner neighbours, so a wrong clamp shows. In channel 0,
                        // column 30 holds 210 % 200 = 10.
                        const float v = along == 31 || along == 115 ? 255.0f : static_cast<float>((along * 7 + c * 40) % 200);
                        setChannel(src, x, y, c, floatFormat(format) ? v / 255.0f : v);
                    }
                }
            KernelJob job = warpJob(out, src, height, flags, gainsFor(format, 3.0f, 3.0f));
            runBands(&job, 1, false);
            for (uint32_t c = 0; c < channelsOf(format); ++c) {
                if (!floatFormat(format)) {
                    // Interior pixels come back unchanged.
                    EXPECT_EQ(channelBits(out, 10, 3, c), channelBits(src, 10, 3, c));
                    EXPECT_EQ(channelBits(out, 3, 10, c), channelBits(src, 3, 10, c));
                    const uint32_t p = channelBits(src, 30, 3, c), q = channelBits(src, 31, 3, c);
                    const uint32_t last = channelBits(out, 31, 3, c);
                    if (flags & EdgeFlagNoWrapX) {
                        // Column 31 would sit at 31 * 16 + 1 = 497 but is clamped to 495, which is
                        // column 30 with fraction 15.
                        EXPECT_EQ(last, cascade(p, q, 15)) << int(format);
                    } else {
                        EXPECT_EQ(last, q);
                    }
                    const uint32_t lastRow = channelBits(out, 3, 15, c);
                    const uint32_t pr = channelBits(src, 3, 14, c), qr = channelBits(src, 3, 15, c);
                    EXPECT_EQ(lastRow, (flags & EdgeFlagNoWrapY) ? cascade(pr, qr, 15) : qr) << int(format);
                } else {
                    const float a = src.get<float>(10, 3, c), b = src.get<float>(11, 3, c);
                    EXPECT_EQ(out.get<float>(10, 3, c), a + (b - a) * (1.0f / 256.0f));
                    const float p = src.get<float>(30, 3, c), q = src.get<float>(31, 3, c), q0 = src.get<float>(0, 3, c);
                    // Clamped, the position is 31 * 256 - 1, 255/256 of the way from column 30 to
                    // 31. Wrapping, it stays one unit past column 31 and mixes in column 0.
                    EXPECT_EQ(out.get<float>(31, 3, c),
                              (flags & EdgeFlagNoWrapX) ? p + (q - p) * (255.0f / 256.0f) : q + (q0 - q) * (1.0f / 256.0f));
                }
            }
        }
}

// Without the no-wrap bit a position of -1/u pixel lies between the last
// column and the first; with it the position is held at 0.
TEST(GradientWarp, NegativePositionsWrapAroundToTheLastColumn) {
    for (uint8_t format : test::kWorkingFormats)
        for (uint32_t flags : {0u, 1u}) {
            TestImage src(4, 4, format), height(4, 4, heightFormatOf(format)), out(4, 4, format);
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 16; ++x) {
                    // Only column 15 is raised, so column 0 sees a step only when its left
                    // neighbour wraps round to column 15.
                    setChannel(height, x, y, 0, x == 15 ? (floatFormat(format) ? 0.5f : 1000.0f) : 0.0f);
                    for (uint32_t c = 0; c < channelsOf(format); ++c) {
                        // The source does not vary with y, so the vertical blend leaves the values
                        // alone; dividing by 256 keeps the float values exact.
                        const float v = x == 0 ? 40.0f + c : (x == 15 ? 240.0f - c : 100.0f);
                        setChannel(src, x, y, c, floatFormat(format) ? v / 256.0f : v);
                    }
                }
            // At x = 0 the difference is -0.5 (float) or -1000; the move -2 units.
            const GradientWarpParams g = floatFormat(format) ? GradientWarpParams{4.0f, 0.0f} : GradientWarpParams{0.002f, 0.0f};
            KernelJob job = warpJob(out, src, height, flags, g);
            runBands(&job, 1, true);
            for (uint32_t c = 0; c < channelsOf(format); ++c) {
                const uint32_t got = channelBits(out, 0, 5, c);
                // With the flag, column 0 is compared with itself: the difference is 0 and the
                // position is the usual one unit, hence the weight of 1/256 here.
                if (flags && floatFormat(format)) {
                    const float a = src.get<float>(0, 5, c), b = src.get<float>(1, 5, c);
                    EXPECT_EQ(test::bitsToFloat(got), a + (b - a) * (1.0f / 256.0f)) << int(format);
                } else if (flags) {
                    EXPECT_EQ(got, channelBits(src, 0, 5, c)) << int(format);
                } else if (floatFormat(format)) {
                    // Wrapping, the position is 1 - 2 = -1: column 15 with fraction 255, and
                    // column 0 as its right-hand neighbour.
                    const float p = src.get<float>(15, 5, c), q = src.get<float>(0, 5, c);
                    EXPECT_EQ(test::bitsToFloat(got), p + (q - p) * (255.0f / 256.0f)) << int(format);
                } else {
                    EXPECT_EQ(got, cascade(channelBits(src, 15, 5, c), channelBits(src, 0, 5, c), 15)) << int(format);
                }
            }
        }
}

// The cascade by fraction, hand-worked from 0 to 255 and through the model
// for other pairs, with all four bytes of a pixel sharing the fraction.
TEST(GradientWarp, IntegerFractionsFollowTheHalvingCascade) {
    EXPECT_EQ(cascade(0, 255, 0), 0u);
    EXPECT_EQ(cascade(0, 255, 1), 0u);
    EXPECT_EQ(cascade(0, 255, 2), 32u);
    EXPECT_EQ(cascade(0, 255, 4), 64u);
    EXPECT_EQ(cascade(0, 255, 6), 96u);
    EXPECT_EQ(cascade(0, 255, 8), 128u);
    EXPECT_EQ(cascade(0, 255, 14), 224u);
    EXPECT_EQ(cascade(0, 255, 15), 224u);
    EXPECT_EQ(cascade(7, 8, 8), 8u);
    // The four pairs rise, fall and differ by one, so channels that share a fraction must still be
    // blended separately.
    const uint32_t p[4] = {0, 255, 17, 200}, q[4] = {255, 0, 99, 201};
    for (uint8_t format : {PixelFormatL16, PixelFormatRgba8})
        for (uint32_t f = 0; f < 16; ++f) {
            TestImage src(4, 4, format), height(4, 4, PixelFormatL16), out(4, 4, format);
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 16; ++x) {
                    // The step from 0 to 1000 falls between columns 4 and 5, so column 5 has a
                    // difference of 1000.
                    height.set<uint16_t>(x, y, x == 5 ? 1000 : 0);
                    for (uint32_t c = 0; c < channelsOf(format); ++c)
                        setChannel(src, x, y, c, static_cast<float>(x <= 5 ? p[c] : q[c]) * (format == PixelFormatL16 ? 100 : 1));
                }
            // At x = 5 the move is f - 1 sixteenths: the position 16 * 5 + f.
            const GradientWarpParams g{(static_cast<float>(f) - 0.5f) / 1000.0f, 0.0f};
            KernelJob job = warpJob(out, src, height, 0, g);
            runBands(&job, 1, true);
            for (uint32_t c = 0; c < channelsOf(format); ++c) {
                const uint32_t scale = format == PixelFormatL16 ? 100 : 1;
                EXPECT_EQ(channelBits(out, 5, 9, c), cascade(p[c] * scale, q[c] * scale, f)) << int(format) << " " << f;
            }
        }
}

// A displacement far beyond the image on a clamped axis lands on the edge it
// points to, however large.
TEST(GradientWarp, HugeDisplacementsClampToTheEdgeTheyPointTo) {
    for (uint8_t format : test::kWorkingFormats)
        for (float sign : {1.0f, -1.0f}) {
            TestImage src(5, 4, format), height(5, 4, heightFormatOf(format)), out(5, 4, format);
            fillRandom(src, 21);
            // The rise at column 10 gives that column a positive difference, so the sign of the
            // gain alone decides the direction.
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 32; ++x) setChannel(height, x, y, 0, x >= 10 ? (floatFormat(format) ? 1.0f : 30000.0f) : 0.0f);
            const GradientWarpParams g{sign * 1.0e12f, 0.0f};
            KernelJob job = warpJob(out, src, height, EdgeFlagNoWrapX, g);
            runBands(&job, 1, true);
            // Column 10 moves by +-1e12 units; the clamp gives the last pair of
            // columns (fraction u - 1) or column 0 (fraction 0).
            for (uint32_t c = 0; c < channelsOf(format); ++c) {
                // The y gain is 0, so row 4 is sampled with fraction 1: float results mix in 1/256
                // of row 5, integer results are row 4 unchanged.
                const uint32_t got = channelBits(out, 10, 4, c);
                if (sign < 0) {
                    // Fraction 0 in x, 1 in y.
                    if (floatFormat(format)) {
                        const float a = src.get<float>(0, 4, c), b = src.get<float>(0, 5, c);
                        EXPECT_EQ(test::bitsToFloat(got), a + (b - a) * (1.0f / 256.0f));
                    } else {
                        EXPECT_EQ(got, channelBits(src, 0, 4, c));
                    }
                } else if (floatFormat(format)) {
                    const auto row = [&](uint32_t y) {
                        const float a = src.get<float>(30, y, c), b = src.get<float>(31, y, c);
                        return a + (b - a) * (255.0f / 256.0f);
                    };
                    // Both rows are blended along x before the step along y, in the same order as
                    // the model, so the comparison can be exact.
                    EXPECT_EQ(test::bitsToFloat(got), row(4) + (row(5) - row(4)) * (1.0f / 256.0f));
                } else {
                    EXPECT_EQ(got, cascade(channelBits(src, 30, 4, c), channelBits(src, 31, 4, c), 15));
                }
            }
        }
}

// Jobs whose images do not fit the entry write nothing.
TEST(GradientWarp, MismatchedImagesAreLeftAlone) {
    TestImage out(5, 4, PixelFormatRgba8), src(5, 4, PixelFormatRgba8), floatHeight(5, 4, PixelFormatL32F);
    TestImage smallHeight(4, 4, PixelFormatL16), smallSrc(4, 4, PixelFormatRgba8), height(5, 4, PixelFormatL16);
    TestImage greySrc(5, 4, PixelFormatL16);
    const struct {
        TestImage* src;
        TestImage* height;
    } cases[] = {{&src, &floatHeight}, {&src, &smallHeight}, {&smallSrc, &height}, {&greySrc, &height}};
    for (auto k : cases) {
        // Refilled for each case so that one case cannot hide or cause a failure in the next. The
        // size is 32 by 16 pixels of 4 bytes.
        std::memset(out.record.pixels, 0xab, 32 * 16 * 4);
        KernelJob job = warpJob(out, *k.src, *k.height, 0, GradientWarpParams{1.0f, 1.0f});
        // Tile ranges are run even after an init phase on unsuitable images, so both phases have
        // to leave the output untouched.
        runBands(&job, 1, true);
        for (uint32_t i = 0; i < 32 * 16 * 4; ++i) ASSERT_EQ(static_cast<uint8_t*>(out.record.pixels)[i], 0xab);
    }
}

}  // namespace
}  // namespace quorvelin
