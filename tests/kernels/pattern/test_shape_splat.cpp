#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "graph/kernel_dispatch.h"
#include "kernels/pattern/shape_splat.h"
#include "kernels/pattern/splat_model.h"
#include "kernels/pattern/splat_shapes.h"

namespace quorvelin {
namespace {

using test::TestImage;
namespace model = test::splatmodel;

bool sameBits(float a, float b) { return test::floatToBits(a) == test::floatToBits(b); }

// ---- Shapes ---------------------------------------------------------------------------------
TEST(SplatShapes, MatchTheirFormulasToTheBit) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(-1.3f, 1.3f), param(-0.3f, 1.3f);
    for (uint32_t shape = 0; shape < kSplatShapeCount; ++shape)
        for (float eps : {kSplatEpsGreyAdd, kSplatEpsOther})
            for (int i = 0; i < 4000; ++i) {
                // Some points exactly on the square's edge and the unit circle.
                float u = coord(rng), v = coord(rng);
                if (i % 7 == 0) u = (i & 8) ? 1.0f : -1.0f;
                if (i % 9 == 0) {
                    const float n = std::sqrt(u * u + v * v);
                    u /= n;
                    v /= n;
                }
                const float p = i % 5 == 0 ? static_cast<float>(i % 3) * 0.5f : param(rng);
                const float want = model::shapeModel(shape, u, v, p, eps), got = splatShapeValue(shape, u, v, p, eps);
                ASSERT_TRUE(sameBits(got, want)) << "shape " << shape << " u " << u << " v " << v << " p " << p
                                                 << " got " << got << " want " << want;
            }
}

TEST(SplatShapes, ConesStayWithinTheEstimateOfTheirRoot) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> coord(-1.1f, 1.1f);
    for (int i = 0; i < 20000; ++i) {
        const float u = coord(rng), v = coord(rng);
        const float r = std::sqrt(u * u + v * v), tol = 1.5f * std::ldexp(1.0f, -12) * r + 1e-7f;
        EXPECT_NEAR(splatShapeValue(SplatShapeCone, u, v, 0, kSplatEpsOther),
                    model::shapeModel(SplatShapeCone, u, v, 0, kSplatEpsOther, true), tol);
        // (1 - r)^4 moves at most 4 times as fast as r.
        EXPECT_NEAR(splatShapeValue(SplatShapeConePow4, u, v, 0, kSplatEpsOther),
                    model::shapeModel(SplatShapeConePow4, u, v, 0, kSplatEpsOther, true), 4.0f * tol);
    }
}

TEST(SplatShapes, CentreAndRimValues) {
    const float eps = kSplatEpsOther;
    struct Case {
        uint32_t shape;
        float u, v, p, want;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 1},          {1, 0, 0, 0, 1},          {2, 0, 0, 0, 1},
        {3, 0, 0, 0, 1},          {4, 0, 0, 0, 1.0f - std::ldexp(1.0f, -16)},
        {5, 0, 0, 0, 1},          {6, 0, 0, 0, 1},          {7, 0, 0, 0.5f, 1},
        {8, 0, 0, 0.25f, 0.375f}, {9, 0, 0, 0, 1},          {10, 0, 0, 0.3f, 1},
        {11, 0, 0, 0, 1},         {12, 0, 0, 0.3f, 0},      {13, 0, 0, 0, 1},
        {14, 0, 0, 0, 1},         {15, 0, 0, 0.25f, 0.75f},
        // On and beyond the rim.
        {2, 1, 0, 0, 0},          {3, 0, 1, 0, 0},          {4, 0.6f, 0.8f, 0, 0},
        {4, 1, 1, 0, 0},          {9, 0, 1, 0, 0},          {10, -1, 0, 0, 0},
        {11, 0, -1, 0, 0},        {12, 1, 1, 0, 0},
        // Square and disc cut-offs, inclusive.
        {0, 1, -1, 0, 1},         {0, 1.0001f, 0, 0, 0},    {1, 0.6f, 0.8f, 0, 1},
        {8, 1, 1, 0, 1},          {8, 1.0001f, 0, 0, 0},    {15, -1, 1, 0.5f, 0.5f},
        {15, 0, 1.0001f, 0.5f, 0},{13, 0.9f, 0, 1, 1.0f - 20.0f * 0.13f * 0.13f}, {13, 1, 0, 1, 0},
        {13, 1.0001f, 0, 1, 0},
        // Ramps: 0 at u = -1, 1 - p at u = 1; the offset ramp from p to 1 + p.
        {8, -1, 0, 0.2f, 0},      {8, 1, 0, 1, 0},          {15, -1, 0, -0.25f, -0.25f},
        {15, 1, 0, 0.5f, 1.5f},
        // Cosine bands at p = 0: bright at 0, dark at |u| = 1/3.
        {9, 1.0f / 3.0f, 0, 0, 0},
        // The stadium's flat ridge spans |u| <= 0.77 at p = 1; at p = 0 it
        // ends where u^2 + v^2 = 1/20.
        {13, 0.77f, 0, 1, 1},     {13, 0.2236068f, 0, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(splatShapeValue(c.shape, c.u, c.v, c.p, eps), c.want, 2e-6f)
            << "shape " << c.shape << " at (" << c.u << ", " << c.v << ") p " << c.p;
    EXPECT_EQ(splatShapeValue(16, 0, 0, 0, eps), 0.0f);
}

// ---- Kernels against the model --------------------------------------------------------------
uint32_t entryFormatOf(uint32_t entry) { return model::kSplatFormats[entry & 3]; }

struct ImageSize {
    uint32_t w, h;  // log2
};

// Every entry and shape, random batches with overlaps, boxes across strips,
// empty boxes, on non-square images; the edge flags are not read.
TEST(ShapeSplatKernels, MatchTheModelOnEveryEntryAndShape) {
    std::mt19937 rng(12);
    for (uint32_t entry = 0; entry < 8; ++entry)
        for (ImageSize size : {ImageSize{6, 5}, ImageSize{4, 7}})
            for (uint32_t shape = 0; shape < kSplatShapeCount; ++shape) {
                const uint8_t format = static_cast<uint8_t>(entryFormatOf(entry));
                TestImage got(size.w, size.h, format), want(size.w, size.h, format);
                model::fillRandom(got, rng);
                model::copyPixels(want, got);
                const auto splats = model::randomSplats(rng, got.width(), got.height(), 14, !isColorFormat(format));
                model::runStrips(0xC00 + entry, got, splats, shape, 0, nullptr, (shape & 1) ? 3u : 0u);
                for (uint32_t strip = 0; strip < got.width() / 16; ++strip)
                    model::shapeStripModel(entry, shape, splats, static_cast<int32_t>(strip * 16), want);
                ASSERT_TRUE(model::samePixels(got, want)) << "entry " << entry << " shape " << shape << " size "
                                                         << size.w << "x" << size.h;
            }
}

// Splats as wide as the image with pattern coordinates that run far outside
// the shape, heavy overlap and extreme parameters.
TEST(ShapeSplatKernels, MatchTheModelWithExtremeParameters) {
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (uint32_t entry = 0; entry < 8; ++entry)
        for (uint32_t shape = 0; shape < kSplatShapeCount; ++shape) {
            const uint8_t format = static_cast<uint8_t>(entryFormatOf(entry));
            TestImage got(5, 5, format), want(5, 5, format);
            model::fillRandom(got, rng);
            model::copyPixels(want, got);
            std::vector<Splat> splats;
            for (int i = 0; i < 6; ++i) {
                Splat s = model::makeSplat(0, 0, 31, 31, 16 * unit(rng) + 8, 16 * unit(rng) + 8, 3 + 12 * unit(rng),
                                          unit(rng) * 6.3f);
                s.red = unit(rng) * 3 - 1;
                s.green = 2;
                s.blue = -1;
                s.alpha = (i % 3 == 0) ? 2.5f : (i % 3 == 1 ? -0.7f : 1.0f);
                s.shapeParam = (i % 2) ? -1.5f : 2.0f;
                splats.push_back(s);
            }
            model::runStrips(0xC00 + entry, got, splats, shape);
            for (int32_t strip = 0; strip < 2; ++strip) model::shapeStripModel(entry, shape, splats, strip * 16, want);
            ASSERT_TRUE(model::samePixels(got, want)) << "entry " << entry << " shape " << shape;
        }
}

// ---- Edge cases -----------------------------------------------------------------------------
// One solid square splat over rows 4-7 and columns 20-27 of a 64 x 32 image.
Splat solidSplat(float alpha, float r = 1, float g = 1, float b = 1) {
    Splat s = model::makeSplat(20, 4, 27, 7, 23.5f, 5.5f, 100.0f, 0);
    s.red = r;
    s.green = g;
    s.blue = b;
    s.alpha = alpha;
    return s;
}

TEST(ShapeSplatKernels, TouchOnlyTheirBoxInTheirStrip) {
    for (uint32_t entry = 0; entry < 8; ++entry) {
        const uint8_t format = static_cast<uint8_t>(entryFormatOf(entry));
        // On zeros every rule changes every pixel it draws.
        TestImage img(6, 5, format), before(6, 5, format);
        const std::vector<Splat> splats{solidSplat(0.5f)};
        // Only the strip of columns 16-31: columns 20-27 change, nothing else.
        KernelJob job = test::makeJob(0xC00 + entry, img.image(), nullptr);
        SplatParams* p = jobParams<SplatParams>(&job);
        p->firstSplat = splats.data();
        p->endSplat = splats.data() + 1;
        p->stripBegin = 16;
        p->stripEnd = 32;
        p->shapeOrMaxLevel = SplatShapeSolidSquare;
        ASSERT_TRUE(runKernelJobHere(&job));
        const uint32_t bytes = test::pixelSize(format);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                const bool inBox = x >= 20 && x <= 27 && y >= 4 && y <= 7;
                EXPECT_EQ(std::memcmp(img.at(x, y), before.at(x, y), bytes) != 0, inBox)
                    << "entry " << entry << " pixel " << x << ", " << y;
            }
        // A strip the box misses, and an empty box, change nothing.
        model::copyPixels(img, before);
        p->stripBegin = 32;
        p->stripEnd = 48;
        ASSERT_TRUE(runKernelJobHere(&job));
        Splat empty = solidSplat(1.0f);
        empty.x1 = empty.x0 - 1;
        p->firstSplat = &empty;
        p->endSplat = &empty + 1;
        p->stripBegin = 16;
        p->stripEnd = 32;
        ASSERT_TRUE(runKernelJobHere(&job));
        EXPECT_TRUE(model::samePixels(img, before)) << "entry " << entry;
    }
}

// A shape code past 15 and an output of another format draw nothing.
TEST(ShapeSplatKernels, IgnoreJobsTheyCannotDraw) {
    TestImage img(5, 5, PixelFormatL16), before(5, 5, PixelFormatL16);
    const std::vector<Splat> splats{solidSplat(1.0f)};
    model::runStrips(0xC00, img, splats, 16);
    EXPECT_TRUE(model::samePixels(img, before));
    model::runStrips(0xC03, img, splats, 0);  // an RGBA float entry on a grey 16-bit image
    EXPECT_TRUE(model::samePixels(img, before));
}

TEST(ShapeSplatKernels, SaturateAndFloorGrey16Bit) {
    struct Case {
        uint32_t entry, shape;
        float alpha, param;
        uint16_t before, after;
    };
    const Case cases[] = {
        {0, SplatShapeSolidSquare, 1.0f, 0, 30000, 32767},      // add saturates
        {0, SplatShapeSolidSquare, -1.0f, 0, 1000, 0},          // a negative intensity stops at 0
        {0, SplatShapeOffsetRamp, 0.0f, -0.5f, 10000, 0},       // offset not scaled by the intensity
        {0, SplatShapeOffsetRamp, 0.0f, 0.25f, 100, 100 + 8191},
        {4, SplatShapeSolidSquare, 0.5f, 0, 20000, 20000},      // maximum keeps the larger
        {4, SplatShapeSolidSquare, 0.75f, 0, 20000, 24575},
        {4, SplatShapeSolidSquare, -1.0f, 0, 7, 7},
        {0, SplatShapeSolidSquare, 4.0e9f, 0, 5, 32767},        // beyond the 32-bit range
    };
    for (const Case& c : cases) {
        TestImage img(6, 5, PixelFormatL16);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 64; ++x) img.set<uint16_t>(x, y, c.before);
        Splat s = solidSplat(c.alpha);
        s.shapeParam = c.param;
        // u = 0 on every pixel for the ramps.
        s.uStart = 0;
        s.dudx = s.dudy = 0;
        model::runStrips(0xC00 + c.entry, img, {s}, c.shape);
        EXPECT_EQ(img.get<uint16_t>(24, 6), c.after) << "entry " << c.entry << " alpha " << c.alpha;
        EXPECT_EQ(img.get<uint16_t>(28, 6), c.before);
    }
}

TEST(ShapeSplatKernels, Rgba8AddAndOverLimits) {
    struct Case {
        uint32_t entry;
        float s;  // the solid square's value: 1, or 0 through a ramp at u = -1
        uint32_t before, after;
    };
    const Case cases[] = {
        {2, 1, 0x00000000u, 0xffffffffu},  // white added to nothing is opaque white
        {2, 0, 0x80402010u, 0x80402010u},  // s = 0 leaves the pixel
        {6, 1, 0x80402010u, 0xffffffffu},  // over with s a = 1 replaces it (M = 1)
        {6, 0, 0x80402010u, 0x80402010u},  // s = 0: M = 32768
    };
    for (const Case& c : cases) {
        TestImage img(5, 5, PixelFormatRgba8);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) img.set<uint32_t>(x, y, c.before);
        Splat s = solidSplat(1.0f);
        s.uStart = c.s == 1 ? 0.0f : -1.0f;
        s.dudx = s.dudy = 0;
        model::runStrips(0xC00 + c.entry, img, {s}, c.s == 1 ? SplatShapeSolidSquare : SplatShapeLinearRamp);
        EXPECT_EQ(img.get<uint32_t>(24, 5), c.after) << "entry " << c.entry << " s " << c.s;
    }
}

// The later of two overlapping over-splats lies on top.
TEST(ShapeSplatKernels, LaterOverSplatLiesOnTop) {
    TestImage img(5, 5, PixelFormatRgba32F);
    const std::vector<Splat> splats{solidSplat(1.0f, 1, 0, 0), solidSplat(1.0f, 0, 0, 1)};
    model::runStrips(0xC07, img, splats, SplatShapeSolidSquare);
    EXPECT_EQ(img.get<float>(22, 5, 0), 0.0f);
    EXPECT_EQ(img.get<float>(22, 5, 2), 1.0f);
    EXPECT_EQ(img.get<float>(22, 5, 3), 1.0f);
}

// Strips of one batch drawn by several threads at once give what one thread
// gives strip after strip.
TEST(ShapeSplatKernels, StripsDrawnInParallelMatchOneThread) {
    std::mt19937 rng(31);
    for (uint32_t entry : {0u, 6u, 7u}) {
        const uint8_t format = model::kSplatFormats[entry & 3];
        TestImage parallel(7, 5, format), serial(7, 5, format);
        model::fillRandom(serial, rng);
        model::copyPixels(parallel, serial);
        const auto splats = model::randomSplats(rng, 128, 32, 40, !isColorFormat(format));
        model::runStrips(0xC00 + entry, serial, splats, SplatShapeGaussian);
        std::vector<std::thread> threads;
        for (int32_t strip = 0; strip < 8; ++strip)
            threads.emplace_back([&, strip] {
                KernelJob job = test::makeJob(0xC00 + entry, parallel.image(), nullptr);
                SplatParams* p = jobParams<SplatParams>(&job);
                p->firstSplat = splats.data();
                p->endSplat = splats.data() + splats.size();
                p->stripBegin = strip * 16;
                p->stripEnd = strip * 16 + 16;
                p->shapeOrMaxLevel = SplatShapeGaussian;
                runKernelJobHere(&job);
            });
        for (std::thread& t : threads) t.join();
        EXPECT_TRUE(model::samePixels(parallel, serial)) << "entry " << entry;
    }
}

// The registry holds the sixteen entries in opcode order.
TEST(ShapeSplatKernels, RegisteredInOpcodeOrder) {
    registerKernels();
    EXPECT_EQ(lookupKernel(0xC00), &renderShapeSplatsAddL16);
    EXPECT_EQ(lookupKernel(0xC03), &renderShapeSplatsAddRgba32F);
    EXPECT_EQ(lookupKernel(0xC05), &renderShapeSplatsMaxL32F);
    EXPECT_EQ(lookupKernel(0xC06), &renderShapeSplatsOverRgba8);
    EXPECT_NE(lookupKernel(0xC08), &noOpKernel);
    EXPECT_NE(lookupKernel(0xC0F), &noOpKernel);
    EXPECT_EQ(lookupKernel(0xC10), &noOpKernel);
}

}  // namespace
}  // namespace quorvelin
