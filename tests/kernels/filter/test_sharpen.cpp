#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/pixel_format.h"
#include "graph/kernel_dispatch.h"
#include "kernels/filter/sharpen.h"
#include "kernels/filter/sharpen_warp_model.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin {
namespace {

using test::channelBits;
using test::channelsOf;
using test::floatFormat;
using test::TestImage;

void fillRandom(TestImage& img, uint32_t seed) { test::fillRandomSpan(img, seed, -0.2f, 1.6f); }

void fillConstant(TestImage& img, uint32_t i, float f) {
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x)
            for (uint32_t c = 0; c < channelsOf(img.record.format); ++c) {
                if (img.record.format == PixelFormatL16) img.set<uint16_t>(x, y, static_cast<uint16_t>(i));
                if (img.record.format == PixelFormatRgba8) img.set<uint8_t>(x, y, static_cast<uint8_t>(i), c);
                if (floatFormat(img.record.format)) img.set<float>(x, y, f, c);
            }
}

// What the executor stores: the float layout, or the RGBA 8-bit one made from
// the same strengths (2 * intensity * factor).
struct Strengths {
    float x, y;
    int32_t clampToUnit;
};

KernelJob sharpenJob(TestImage& out, TestImage& src, uint32_t flags, Strengths s) {
    const uint8_t f = out.record.format;
    KernelJob job = test::makeJob((KernelFamilySharpen << 8) | KernelVariantIndex(f), out.image(), src.image());
    job.edgeFlags = flags;
    if (f == PixelFormatRgba8) {
        const SharpenParamsRgba8 p = sharpenParamsRgba8(s.x * 0.5f, s.y * 0.5f);
        std::memcpy(job.params, &p, sizeof(p));
    } else {
        const SharpenParams p{s.x, s.y, s.clampToUnit};
        std::memcpy(job.params, &p, sizeof(p));
    }
    return job;
}

// ---- Scalar model -------------------------------------------------------------------------
// trunc(v) saturated to 16 bits; NaN gives the lowest value, as the
// processor's conversion does.
int32_t truncSat16(float v) {
    if (!(v >= -32768.0f)) return -32768;
    if (v > 32767.0f) return 32767;
    return static_cast<int32_t>(v);
}
int32_t sat16(int64_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : static_cast<int32_t>(v)); }

// The RGBA 8-bit term: the 16-bit product for shifts up to 7, the 32-bit one
// saturated to 16 bits above, nothing from 16 on.
int32_t fixedTerm(int32_t d, uint16_t factor, uint16_t shift) {
    const int32_t f = static_cast<int16_t>(factor);
    if (shift >= 16) return 0;
    if (shift <= 7) return (static_cast<int16_t>(d * (1 << shift)) * f) >> 16;
    return sat16((d * f) >> (16 - shift));
}

struct Neighbours {
    uint32_t lx, rx, uy, dy;
};
Neighbours neighboursOf(const TestImage& img, uint32_t x, uint32_t y, uint32_t flags) {
    using test::neighbourOf;
    return Neighbours{neighbourOf(int64_t{x} - 1, img.width(), flags & EdgeFlagNoWrapX),
                      neighbourOf(int64_t{x} + 1, img.width(), flags & EdgeFlagNoWrapX),
                      neighbourOf(int64_t{y} - 1, img.height(), flags & EdgeFlagNoWrapY),
                      neighbourOf(int64_t{y} + 1, img.height(), flags & EdgeFlagNoWrapY)};
}

// Expected channel c of output pixel (x, y): integer bits or float bits.
uint32_t modelSharpen(TestImage& src, uint32_t x, uint32_t y, uint32_t ch, uint32_t flags, Strengths s) {
    const uint8_t f = src.record.format;
    const Neighbours n = neighboursOf(src, x, y, flags);
    if (floatFormat(f)) {
        const float c = src.get<float>(x, y, ch), l = src.get<float>(n.lx, y, ch), r = src.get<float>(n.rx, y, ch);
        const float u = src.get<float>(x, n.uy, ch), d = src.get<float>(x, n.dy, ch);
        float v = ((c - (u + d) * 0.5f) * s.y + (c - (l + r) * 0.5f) * s.x) + c;
        v = v > 0.0f ? v : 0.0f;
        if (f == PixelFormatRgba32F && s.clampToUnit) v = v < 1.0f ? v : 1.0f;
        return test::floatToBits(v);
    }
    const auto get = [&](uint32_t px, uint32_t py) -> int32_t {
        return f == PixelFormatL16 ? src.get<uint16_t>(px, py) : src.get<uint8_t>(px, py, ch);
    };
    const int32_t c = get(x, y);
    const int32_t mH = (get(n.lx, y) + get(n.rx, y) + 1) >> 1, mV = (get(x, n.uy) + get(x, n.dy) + 1) >> 1;
    const int32_t dH = c - mH, dV = c - mV;
    if (f == PixelFormatL16) {
        const int32_t e = truncSat16(s.y * static_cast<float>(dV) + s.x * static_cast<float>(dH));
        return static_cast<uint32_t>(std::max(0, std::min(32767, c + e)));
    }
    const SharpenParamsRgba8 p = sharpenParamsRgba8(s.x * 0.5f, s.y * 0.5f);
    const int32_t t = sat16(fixedTerm(dH, p.factorX, p.shiftX) + fixedTerm(dV, p.factorY, p.shiftY));
    return static_cast<uint32_t>(std::max(0, std::min(255, sat16(c + t))));
}

void expectModel(TestImage& out, TestImage& src, uint32_t flags, Strengths s, const char* what) {
    test::expectEveryChannel(
        out, [&](uint32_t x, uint32_t y, uint32_t c) { return modelSharpen(src, x, y, c, flags, s); },
        std::string(what) + ", flags " + std::to_string(flags) + ", strengths " + std::to_string(s.x) + " " +
            std::to_string(s.y));
}

// ---- Tests ------------------------------------------------------------------------------

TEST(Sharpen, EveryFormatEdgeModeShapeAndStrengthMatchesTheModel) {
    const struct {
        uint32_t w, h;
    } shapes[] = {{4, 4}, {6, 4}, {4, 5}, {5, 6}};
    // Strengths as 2 * intensity * factor. In RGBA 8-bit they give shifts 0
    // and 2 (16-bit products), 5, 8 and 12 (32-bit products), a negative one
    // (shift 17: no change) and a mixed pair.
    const Strengths strengths[] = {{0.5f, 0.5f, 0},   {2.0f, 0.6f, 1},    {10.0f, 3.3f, 0}, {80.0f, 2.0f, 1},
                                   {2000.0f, 90.0f, 0}, {-0.7f, 1.5f, 1}, {0.0f, -3.0f, 0}, {1.3e5f, -1.3e5f, 0}};
    uint32_t seed = 1;
    for (uint8_t format : test::kWorkingFormats)
        for (auto shape : shapes)
            for (uint32_t flags = 0; flags < 4; ++flags)
                for (const Strengths& s : strengths) {
                    TestImage src(shape.w, shape.h, format), out(shape.w, shape.h, format);
                    fillRandom(src, ++seed);
                    KernelJob job = sharpenJob(out, src, flags, s);
                    test::runTiles(&job);
                    expectModel(out, src, flags, s, "tiles in rows");
                }
}

// The widest and tallest images: every tile-column and tile-row bit of the
// tiled index in use, and the wrap across 16384 pixels.
TEST(Sharpen, WidestAndTallestImagesMatchTheModel) {
    for (uint8_t format : test::kWorkingFormats)
        for (auto shape : {std::pair<uint32_t, uint32_t>{14, 4}, std::pair<uint32_t, uint32_t>{4, 14}})
            for (uint32_t flags : {0u, 3u}) {
                TestImage src(shape.first, shape.second, format), out(shape.first, shape.second, format);
                fillRandom(src, 31 + flags);
                const Strengths s{3.0f, 1.0f, 0};
                KernelJob job = sharpenJob(out, src, flags, s);
                test::runTiles(&job);
                expectModel(out, src, flags, s, "extreme shape");
            }
}

TEST(Sharpen, ConstantImagesComeBackUnchanged) {
    for (uint8_t format : test::kWorkingFormats)
        for (uint32_t flags = 0; flags < 4; ++flags)
            for (const Strengths& s : {Strengths{1.0f, 1.0f, 0}, Strengths{37.0f, -5.0f, 1}, Strengths{900.0f, 900.0f, 1}}) {
                TestImage src(5, 4, format), out(5, 4, format);
                fillConstant(src, format == PixelFormatL16 ? 32767 : 200, 0.75f);
                KernelJob job = sharpenJob(out, src, flags, s);
                test::runTiles(&job);
                for (uint32_t y = 0; y < 16; ++y)
                    for (uint32_t x = 0; x < 32; ++x)
                        for (uint32_t c = 0; c < channelsOf(format); ++c)
                            ASSERT_EQ(channelBits(out, x, y, c), channelBits(src, x, y, c)) << int(format) << " " << x << "," << y;
            }
}

// Hand-worked pixels, independent of the model: rounded-up means and the
// edge rules in both axes.
TEST(Sharpen, RoundedUpMeansAndEdgeNeighbours) {
    // A channel of 10 between 11 and 12 with equal vertical neighbours:
    // mH = 12, dH = -2; the strength 2 (intensity 1) makes e = -4.
    for (uint8_t format : {PixelFormatL16, PixelFormatRgba8}) {
        TestImage src(4, 4, format), out(4, 4, format);
        fillConstant(src, 10, 0.0f);
        const auto put = [&](uint32_t x, uint32_t y, uint32_t v) {
            for (uint32_t c = 0; c < channelsOf(format); ++c) {
                if (format == PixelFormatL16) src.set<uint16_t>(x, y, static_cast<uint16_t>(v));
                else src.set<uint8_t>(x, y, static_cast<uint8_t>(v), c);
            }
        };
        put(6, 9, 11);
        put(8, 9, 12);
        KernelJob job = sharpenJob(out, src, 0, Strengths{2.0f, 2.0f, 0});
        test::runTiles(&job);
        for (uint32_t c = 0; c < channelsOf(format); ++c) EXPECT_EQ(channelBits(out, 7, 9, c), 6u) << int(format);
    }
    // Grey 16-bit, 1000 everywhere but 3000 in the last column (x) or the
    // last row (y). Strength 0.5 along the tested axis only.
    const struct {
        bool alongX;
        uint32_t flags;
        uint32_t first, last;  // outputs at the first and last column (row)
    } cases[] = {
        // Wrapping: the first column is averaged with the last, mH = 2000,
        // and the last with the first, mH = 1000.
        {true, 0, 1000 - 500, 3000 + 1000},
        // Clamped: the first column is its own left neighbour (no change);
        // the last one its own right neighbour, mH = 2000.
        {true, EdgeFlagNoWrapX, 1000, 3000 + 500},
        {false, 0, 1000 - 500, 3000 + 1000},
        {false, EdgeFlagNoWrapY, 1000, 3000 + 500},
        // The other axis's bit changes nothing.
        {true, EdgeFlagNoWrapY, 1000 - 500, 3000 + 1000},
        {false, EdgeFlagNoWrapX, 1000 - 500, 3000 + 1000},
    };
    for (auto k : cases) {
        TestImage src(5, 4, PixelFormatL16), out(5, 4, PixelFormatL16);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x)
                src.set<uint16_t>(x, y, (k.alongX ? x == 31 : y == 15) ? 3000 : 1000);
        KernelJob job = sharpenJob(out, src, k.flags, k.alongX ? Strengths{0.5f, 0.0f, 0} : Strengths{0.0f, 0.5f, 0});
        test::runTiles(&job);
        const uint32_t firstX = k.alongX ? 0 : 9, firstY = k.alongX ? 9 : 0;
        const uint32_t lastX = k.alongX ? 31 : 9, lastY = k.alongX ? 9 : 15;
        EXPECT_EQ(out.get<uint16_t>(firstX, firstY), k.first) << k.alongX << " " << k.flags;
        EXPECT_EQ(out.get<uint16_t>(lastX, lastY), k.last) << k.alongX << " " << k.flags;
    }
}

// Tiles read their neighbours' pixels, so the output must not depend on which
// tiles a work item covers or in which order they run.
TEST(Sharpen, TileOrderAndDispatchDoNotChangeTheOutput) {
    for (uint8_t format : test::kWorkingFormats)
        for (uint32_t flags : {0u, 3u}) {
            const Strengths s{3.0f, 1.5f, 1};
            TestImage src(6, 5, format), shuffled(6, 5, format), here(6, 5, format);
            fillRandom(src, 77 + format);
            KernelJob job = sharpenJob(shuffled, src, flags, s);
            KernelTask task{};
            task.job = &job;
            task.phase = KernelTaskPhaseInit;
            job.entry(&task);
            std::vector<uint32_t> order(8);
            for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
            std::shuffle(order.begin(), order.end(), std::mt19937(5));
            task.phase = KernelTaskPhaseRunTile;
            for (uint32_t i : order) {
                task.tileX = i & 3;
                task.tileY = i >> 2;
                task.outputTile = const_cast<void*>(tilePointer(shuffled.image(), task.tileX, task.tileY, 6, 5));
                task.inputTile1 = tilePointer(src.image(), task.tileX, task.tileY, 6, 5);
                job.entry(&task);
            }
            expectModel(shuffled, src, flags, s, "shuffled tiles");

            KernelJob whole = sharpenJob(here, src, flags, s);
            classifyKernelJob(&whole);
            EXPECT_EQ(whole.splitMode, SplitModeTiled);
            ASSERT_TRUE(runKernelJobHere(&whole));
            expectModel(here, src, flags, s, "run here");
        }
}

TEST(Sharpen, OutputRanges) {
    for (uint8_t format : test::kWorkingFormats)
        for (int32_t clampToUnit : {0, 1}) {
            TestImage src(5, 5, format), out(5, 5, format);
            fillRandom(src, 9 + format);
            KernelJob job = sharpenJob(out, src, 0, Strengths{6.0f, 6.0f, clampToUnit});
            test::runTiles(&job);
            bool belowZero = false, aboveOne = false, atZero = false, atTop = false;
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 32; ++x)
                    for (uint32_t c = 0; c < channelsOf(format); ++c) {
                        if (floatFormat(format)) {
                            const float v = out.get<float>(x, y, c);
                            belowZero |= !(v >= 0.0f);
                            aboveOne |= v > 1.0f;
                            atZero |= v == 0.0f;
                        } else if (format == PixelFormatL16) {
                            const uint16_t v = out.get<uint16_t>(x, y);
                            belowZero |= v > 32767;
                            atZero |= v == 0;
                            atTop |= v == 32767;
                        }
                    }
            EXPECT_FALSE(belowZero) << int(format);
            if (format == PixelFormatL32F) {
                EXPECT_TRUE(aboveOne);
            }
            if (format == PixelFormatRgba32F) {
                EXPECT_EQ(aboveOne, clampToUnit == 0);
            }
            if (format != PixelFormatRgba8) {
                EXPECT_TRUE(atZero) << int(format);
            }
            if (format == PixelFormatL16) {
                EXPECT_TRUE(atTop);
            }
        }
}

// Strong sharpening must saturate towards the side the difference points to.
TEST(Sharpen, VeryLargeStrengthsSaturateTheRightWay) {
    // Grey 16-bit: a term far beyond the 32-bit range still brightens.
    {
        TestImage src(4, 4, PixelFormatL16), out(4, 4, PixelFormatL16);
        fillConstant(src, 0, 0.0f);
        src.set<uint16_t>(5, 5, 20000);
        src.set<uint16_t>(5, 6, 100);
        KernelJob job = sharpenJob(out, src, 0, Strengths{1.0e6f, 1.0e6f, 0});
        test::runTiles(&job);
        EXPECT_EQ(out.get<uint16_t>(5, 5), 32767u);
        EXPECT_EQ(out.get<uint16_t>(5, 6), 0u);
        EXPECT_EQ(out.get<uint16_t>(4, 5), 0u);
    }
    // RGBA 8-bit: differences of 200 with shifts of 8 and 12 (intensity 40
    // and 1000) still push up or down, and a negative intensity changes
    // nothing.
    const struct {
        float strength;
        uint32_t bright, dark;
    } cases[] = {{80.0f, 255, 0}, {2000.0f, 255, 0}, {-4.0f, 250, 5}, {0.5f, 255, 0}};
    for (auto k : cases) {
        TestImage src(4, 4, PixelFormatRgba8), out(4, 4, PixelFormatRgba8);
        fillConstant(src, 50, 0.0f);
        for (uint32_t c = 0; c < 4; ++c) {
            src.set<uint8_t>(8, 8, 250, c);
            src.set<uint8_t>(3, 3, 5, c);
            for (uint32_t x : {2u, 4u}) src.set<uint8_t>(x, 3, 205, c);
        }
        KernelJob job = sharpenJob(out, src, 0, Strengths{k.strength, 0.0f, 0});
        test::runTiles(&job);
        for (uint32_t c = 0; c < 4; ++c) {
            EXPECT_EQ(out.get<uint8_t>(8, 8, c), k.bright) << k.strength;
            EXPECT_EQ(out.get<uint8_t>(3, 3, c), k.dark) << k.strength;
        }
    }
}

TEST(Sharpen, FixedPointFactors) {
    const struct {
        float scaled;
        uint16_t factor, shift;
    } cases[] = {
        {0.0f, 0, 0},
        {0.25f, 32767, 0},       // k = 32767: 15 bits, no shift
        {0.5f, 32767, 1},        // k = 65534
        {1.0f, 32767, 2},        // k = 131068
        {0.3f, 39320 >> 1, 1},   // k = 39320
        {40.0f, 5242720 >> 8, 8},
        {-0.5f, 0xffff0003u >> 17, 17},  // negative: the top bit makes the shift 17
    };
    for (auto k : cases) {
        const SharpenParamsRgba8 p = sharpenParamsRgba8(k.scaled, k.scaled);
        EXPECT_EQ(p.factorX, k.factor) << k.scaled;
        EXPECT_EQ(p.shiftX, k.shift) << k.scaled;
        EXPECT_EQ(p.factorY, p.factorX);
        EXPECT_EQ(p.shiftY, p.shiftX);
    }
}

// Jobs whose images do not fit the entry write nothing.
TEST(Sharpen, MismatchedImagesAreLeftAlone) {
    TestImage out(5, 4, PixelFormatL32F), wrongSize(4, 4, PixelFormatL32F), wrongFormat(5, 4, PixelFormatL16);
    fillRandom(wrongSize, 1);
    fillRandom(wrongFormat, 2);
    for (TestImage* src : {&wrongSize, &wrongFormat}) {
        std::memset(out.record.pixels, 0xab, 4 * 32 * 16);
        KernelJob job = sharpenJob(out, *src, 0, Strengths{1.0f, 1.0f, 0});
        job.entry = sharpenL32F;
        test::runTiles(&job);
        for (uint32_t i = 0; i < 32 * 16 * 4; ++i) ASSERT_EQ(static_cast<uint8_t*>(out.record.pixels)[i], 0xab);
    }
}

}  // namespace
}  // namespace quorvelin
