/*
 * Runs the affine resampling and tile copy kernels on small tiled images and compares the results
 * with a scalar model or with values worked out by hand. For resampling, fillSource makes
 * repeatable pixels, runResample puts the matrix in a parameter image and the border in the job,
 * and expectMatchesModel recomputes each output pixel through Model. Comparisons with the model
 * are byte for byte, so its truncations and order of operations are part of what is tested. Image
 * sizes are given as powers of two: 5, 4 means 32x16.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/pixel_format.h"
#include "kernels/image/kernel_fixture.h"
#include "kernels/image/resample.h"

namespace quorvelin {
namespace {

using test::TestImage;

constexpr uint8_t kFormats[4] = {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F};

uint32_t channelsOf(uint8_t format) { return isColorFormat(format) ? 4 : 1; }

// Fills every channel from a seed; L16 stays in 0..32767 unless told otherwise.
void fillSource(TestImage& img, uint32_t seed, bool wideL16 = false) {
    // A fixed seed gives the same picture on each run. The generator advances once per channel, so
    // channels differ from one another.
    std::mt19937 rng(seed);
    const uint8_t f = pixelFormatCode(img.record.format);
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x)
            for (uint32_t c = 0; c < channelsOf(f); ++c) {
                // The kernels cap L16 samples at 32767, so exact-copy tests need the narrow mask;
                // the wide one produces values that must be capped.
                if (f == PixelFormatL16) img.set<uint16_t>(x, y, static_cast<uint16_t>(rng() & (wideL16 ? 0xffff : 0x7fff)));
                if (f == PixelFormatRgba8) img.set<uint8_t>(x, y, static_cast<uint8_t>(rng()), c);
                if (f == PixelFormatL32F || f == PixelFormatRgba32F)
                    img.set<float>(x, y, static_cast<float>(rng() % 10000) / 9999.0f, c);
            }
}

// Maps output pixels to source positions, not the reverse: x = m00 * X + m01 * Y + tx. A factor of
// 2 therefore halves the picture.
struct Matrix {
    float m00, m01, tx, m10, m11, ty;
};

// A parameter block in a test-owned 8x8 Rgba8 image.
struct MatrixImage {
    TestImage image{3, 3, PixelFormatRgba8};
    explicit MatrixImage(const Matrix& m) {
        // Two rows of four floats, with the translation in the fourth slot and a zero in the
        // third. These 32 bytes fit easily in the image's 256.
        const float values[8] = {m.m00, m.m01, 0.0f, m.tx, m.m10, m.m11, 0.0f, m.ty};
        std::memcpy(image.record.pixels, values, sizeof(values));
    }
};

// ---- Scalar model --------------------------------------------------------------------
int64_t fixedOf(float m) {
    // Converts to 32.32 fixed point. The fraction keeps 31 bits and is then doubled, so the lowest
    // bit is zero: 0.25 becomes 2^29 * 2 = 2^30. The sign is applied last, which truncates towards
    // zero. The input must be finite and below 2^31 in magnitude.
    const double a = std::fabs(static_cast<double>(m));
    const double i = std::trunc(a);
    const double f = std::trunc((a - i) * 2147483648.0) * 2.0;
    const int64_t v = static_cast<int64_t>(i) * 4294967296LL + static_cast<int64_t>(f);
    return m < 0 ? -v : v;
}

// A double holds every 8-bit, 16-bit and single-precision value exactly, so one type serves all
// formats without rounding.
struct Sample {
    double v[4];
};

// Computes one output pixel at a time from the same matrix, flags and border as the kernel. It
// refers to the source and border without owning them, so both must outlive it.
struct Model {
    TestImage& src;
    uint8_t format;
    uint32_t flags;
    const uint8_t* border;

    Sample pixel(int64_t x, int64_t y, bool& outside) const {
        const int64_t w = src.width(), h = src.height();
        // Bit 1 stops wrapping in x and bit 2 in y. One guarded axis out of range is enough to
        // take the border, even if the other axis wraps.
        outside = ((flags & 1) && (x < 0 || x >= w)) || ((flags & 2) && (y < 0 || y >= h));
        Sample s{};
        if (outside) {
            for (uint32_t c = 0; c < 4; ++c) s.v[c] = borderChannel(c);
            return s;
        }
        // The remainder of a negative number is negative in C++, hence the second step: for width
        // 16, x = -17 gives -1, then 15.
        const uint32_t xi = static_cast<uint32_t>(((x % w) + w) % w), yi = static_cast<uint32_t>(((y % h) + h) % h);
        for (uint32_t c = 0; c < channelsOf(format); ++c) {
            if (format == PixelFormatL16) s.v[c] = std::min<uint32_t>(src.get<uint16_t>(xi, yi), 32767);
            if (format == PixelFormatRgba8) s.v[c] = src.get<uint8_t>(xi, yi, c);
            if (format == PixelFormatL32F || format == PixelFormatRgba32F) s.v[c] = src.get<float>(xi, yi, c);
        }
        return s;
    }
    // L16 reads the first two bytes and L32F the first float whatever the channel; the colour
    // formats have one value per channel. L16 borders are capped like samples.
    double borderChannel(uint32_t c) const {
        if (format == PixelFormatL16) {
            uint16_t v;
            std::memcpy(&v, border, 2);
            return std::min<uint32_t>(v, 32767);
        }
        if (format == PixelFormatRgba8) return border[c];
        float f;
        std::memcpy(&f, border + 4 * (format == PixelFormatL32F ? 0 : c), 4);
        return f;
    }
    static uint32_t lerp(uint32_t a, uint32_t b, uint32_t f) {
        // Adding 1 to each sample makes up for weights that sum to 65535 and for truncation. At f
        // = 0 the result is exactly a: for a = 100, 101 * 65535 / 65536 truncates to 100, and b
        // adds nothing.
        const uint32_t s = static_cast<uint32_t>((uint64_t{a + 1} * (65535 - f)) / 65536 + (uint64_t{b + 1} * f) / 65536);
        return std::min(s, 32767u);
    }
    // Writes output pixel (X, Y) into `out` in the format's bytes.
    void render(const Matrix& m, uint32_t X, uint32_t Y, uint8_t* out) const {
        const int64_t m00 = fixedOf(m.m00), m01 = fixedOf(m.m01), m10 = fixedOf(m.m10), m11 = fixedOf(m.m11);
        const bool bilinear = flags & 4;
        // Half a pixel in 32.32 form. Bilinear sampling measures from pixel centres, while nearest
        // sampling keeps the half and lets the shift round down.
        const int64_t half = bilinear ? (int64_t{1} << 31) : 0;
        // Half the coefficient sum moves the sample to the output pixel's centre. With m00 = 2 and
        // X = 3, nearest lands on 7, while bilinear lands on 6.5, midway between columns 6 and 7.
        const int64_t sx = fixedOf(m.tx) + ((m00 + m01) >> 1) - half + m00 * X + m01 * Y;
        const int64_t sy = fixedOf(m.ty) + ((m10 + m11) >> 1) - half + m10 * X + m11 * Y;
        // The arithmetic shift rounds towards minus infinity, which keeps the fraction positive:
        // -0.25 becomes index -1 with fraction 0.75, or 49152 in 16 bits.
        const int64_t ix = sx >> 32, iy = sy >> 32;
        const uint32_t fx = static_cast<uint32_t>(sx) >> 16, fy = static_cast<uint32_t>(sy) >> 16;
        bool o;
        const uint32_t n = channelsOf(format);
        if (!bilinear) {
            const Sample s = pixel(ix, iy, o);
            for (uint32_t c = 0; c < n; ++c) put(out, c, s.v[c]);
            return;
        }
        // Each neighbour is fetched on its own, so one pixel can mix source samples with border or
        // wrapped ones.
        const Sample tl = pixel(ix, iy, o), tr = pixel(ix + 1, iy, o), bl = pixel(ix, iy + 1, o),
                     br = pixel(ix + 1, iy + 1, o);
        for (uint32_t c = 0; c < n; ++c) {
            if (format == PixelFormatL16 || format == PixelFormatRgba8) {
                const auto u = [](double d) { return static_cast<uint32_t>(d); };
                // Rows are blended first, then the column. Each integer blend truncates, so
                // swapping the passes could change the last bit.
                const uint32_t top = lerp(u(tl.v[c]), u(tr.v[c]), fx), bottom = lerp(u(bl.v[c]), u(br.v[c]), fx);
                put(out, c, std::min<uint32_t>(lerp(top, bottom, fy), format == PixelFormatRgba8 ? 255 : 32767));
            } else {
                const float ffx = static_cast<float>(fx) * (1.0f / 65536.0f), ffy = static_cast<float>(fy) * (1.0f / 65536.0f);
                const float a = static_cast<float>(tl.v[c]), b = static_cast<float>(tr.v[c]);
                const float d = static_cast<float>(bl.v[c]), e = static_cast<float>(br.v[c]);
                // The form a + (b - a) * f matters: weighting a and b separately can round
                // differently and break the byte comparison.
                const float top = a + (b - a) * ffx;
                const float bottom = d + (e - d) * ffx;
                put(out, c, top + (bottom - top) * ffy);
            }
        }
    }
    void put(uint8_t* out, uint32_t c, double v) const {
        if (format == PixelFormatL16) {
            const uint16_t u = static_cast<uint16_t>(v);
            std::memcpy(out, &u, 2);
        } else if (format == PixelFormatRgba8) {
            out[c] = static_cast<uint8_t>(v);
        } else {
            const float f = static_cast<float>(v);
            std::memcpy(out + 4 * c, &f, 4);
        }
    }
};

void runResample(TestImage& out, TestImage& src, const Matrix& m, uint32_t flags, const void* border) {
    MatrixImage params(m);
    // The variant follows the output's format, not the source's, so a test can pair a kernel with
    // a source of another format.
    KernelJob job = test::makeJob(0xF00 | KernelVariantIndex(out.record.format), out.image(), src.image(), nullptr,
                                  params.image.image());
    job.edgeFlags = flags;
    // Sixteen bytes are copied whatever the format, so callers must supply a full 16-byte border
    // even for L16.
    std::memcpy(job.params, border, 16);
    test::runTiles(&job);
    // The set-up never writes the border value.
    EXPECT_EQ(0, std::memcmp(job.params, border, 16));
}

void expectMatchesModel(TestImage& out, TestImage& src, const Matrix& m, uint32_t flags, const uint8_t* border,
                        const char* what) {
    const Model model{src, static_cast<uint8_t>(pixelFormatCode(out.record.format)), flags, border};
    const uint32_t px = test::pixelSize(out.record.format);
    for (uint32_t Y = 0; Y < out.height(); ++Y)
        for (uint32_t X = 0; X < out.width(); ++X) {
            // Sixteen bytes hold the largest pixel, four floats; smaller formats fill and compare
            // just their own px bytes. A failed assertion leaves this helper, not the calling
            // test, which goes on to its next case.
            uint8_t expected[16] = {};
            model.render(m, X, Y, expected);
            ASSERT_EQ(0, std::memcmp(out.at(X, Y), expected, px))
                << what << " format " << int(out.record.format) << " flags " << flags << " at " << X << "," << Y;
        }
}

const uint8_t* borderFor(uint8_t format) {
    // Static storage keeps the returned pointer valid after the call. The colour values differ per
    // channel, so a swapped channel shows up.
    static uint8_t l16[16] = {0x34, 0x12, 0x34, 0x12};
    static uint8_t rgba8[16] = {10, 20, 30, 40};
    static float f32[4] = {0.25f, -0.5f, 2.0f, 0.75f};
    if (format == PixelFormatL16) return l16;
    if (format == PixelFormatRgba8) return rgba8;
    return reinterpret_cast<const uint8_t*>(f32);
}

TEST(ResampleAffine, EveryPathMatchesTheScalarModel) {
    const float c30 = std::cos(0.5235988f), s30 = std::sin(0.5235988f);
    // Ten matrices, four formats and eight flag sets make 320 runs. Translations are in source
    // pixels; "far" shifts by hundreds on a 16x16 source, so it wraps many times or falls wholly
    // on the border.
    const struct {
        const char* name;
        Matrix m;
        uint32_t srcW, srcH, outW, outH;
    } cases[] = {
        {"identity", {1, 0, 0, 0, 1, 0}, 5, 4, 5, 4},
        {"rotation", {c30, -s30, 7.25f, s30, c30, -3.5f}, 5, 5, 6, 5},
        {"scale down", {2.5f, 0, -1.75f, 0, 1.5f, 2.0f}, 6, 5, 4, 4},
        {"scale up", {0.375f, 0.125f, 0.0f, -0.0625f, 0.5f, 0.3f}, 4, 5, 6, 5},
        {"negative", {-1.0f, 0, 3.0f, 0, -1.25f, -40.0f}, 5, 4, 4, 5},
        {"transpose", {0, 1, 0, 1, 0, 0}, 4, 5, 5, 4},
        {"far", {1, 0, -300.5f, 0, 1, 1000.25f}, 4, 4, 4, 4},
        // Tiles wholly inside, wholly outside and across the edge, on both axes.
        {"rotation about the centre", {c30, -s30, 28.0f, s30, c30, -20.0f}, 7, 7, 7, 7},
        {"shift by a tile and a half", {1, 0, -24.0f, 0, 1, 40.0f}, 6, 6, 7, 7},
        {"last pixel on the edge", {1, 0, 0.5f, 0, 1, 0.5f}, 5, 5, 5, 5},
    };
    for (const auto& c : cases) {
        for (uint8_t format : kFormats) {
            TestImage src(c.srcW, c.srcH, format);
            fillSource(src, c.srcW * 31 + format);
            for (uint32_t flags = 0; flags < 8; ++flags) {
                TestImage out(c.outW, c.outH, format);
                runResample(out, src, c.m, flags, borderFor(format));
                expectMatchesModel(out, src, c.m, flags, borderFor(format), c.name);
            }
        }
    }
}

TEST(ResampleAffine, IdentityReproducesTheSource) {
    for (uint8_t format : kFormats) {
        TestImage src(6, 5, format);
        // Exact equality needs L16 samples of at most 32767, which the default fill ensures. In
        // bilinear mode the half-pixel terms cancel and the fractions are zero, so neighbours
        // beyond the edge have no weight and the flags cannot matter.
        fillSource(src, 3);
        for (uint32_t flags : {0u, 3u, 4u, 7u}) {
            TestImage out(6, 5, format);
            runResample(out, src, {1, 0, 0, 0, 1, 0}, flags, borderFor(format));
            ASSERT_EQ(0, std::memcmp(out.record.pixels, src.record.pixels, imageByteSize(src.image())))
                << int(format) << " " << flags;
        }
    }
}

TEST(ResampleAffine, TransposingTwiceIsTheIdentity) {
    for (uint8_t format : kFormats) {
        TestImage src(6, 4, format), once(4, 6, format), twice(6, 4, format);
        fillSource(src, 9);
        // The matrix swaps the axes, so the 64x16 source becomes 16x64 and output (x, y) comes
        // from source (y, x).
        runResample(once, src, {0, 1, 0, 1, 0, 0}, 0, borderFor(format));
        for (uint32_t y = 0; y < 6; ++y)
            for (uint32_t x = 0; x < 4; ++x)
                ASSERT_EQ(0, std::memcmp(once.at(x, y), src.at(y, x), test::pixelSize(format)));
        // The way back is bilinear. Positions still fall on whole pixels, so the result stays
        // exact.
        runResample(twice, once, {0, 1, 0, 1, 0, 0}, 4, borderFor(format));
        ASSERT_EQ(0, std::memcmp(twice.record.pixels, src.record.pixels, imageByteSize(src.image())));
    }
}

TEST(ResampleAffine, HalvingPicksOddPixelsOrAveragesBlocks) {
    TestImage src(5, 5, PixelFormatL16), out(4, 4, PixelFormatL16);
    fillSource(src, 1);
    // Sampling at 2X + 1 without interpolation selects the odd columns and rows.
    runResample(out, src, {2, 0, 0, 0, 2, 0}, 0, borderFor(PixelFormatL16));
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(out.get<uint16_t>(x, y), src.get<uint16_t>(2 * x + 1, 2 * y + 1));
    // Left column 0, right column 1: bilinear at one half gives 1; mirrored 0.
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) src.set<uint16_t>(x, y, static_cast<uint16_t>(x & 1));
    runResample(out, src, {2, 0, 0, 0, 2, 0}, 4, borderFor(PixelFormatL16));
    // Across the row, (0 + 1) * 32767 / 65536 truncates to 0 and (1 + 1) * 32768 / 65536 is 1, sum
    // 1. Blending two such rows gives 1 again.
    EXPECT_EQ(out.get<uint16_t>(3, 3), 1);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) src.set<uint16_t>(x, y, static_cast<uint16_t>(1 - (x & 1)));
    runResample(out, src, {2, 0, 0, 0, 2, 0}, 4, borderFor(PixelFormatL16));
    // With the columns swapped, 2 * 32767 / 65536 and 1 * 32768 / 65536 both truncate to 0. The
    // integer blend is not symmetric, and this pins that down.
    EXPECT_EQ(out.get<uint16_t>(3, 3), 0);
}

TEST(ResampleAffine, QuarterPixelEdgeWrapsOrTakesTheBorder) {
    TestImage src(4, 4, PixelFormatL32F), out(5, 5, PixelFormatL32F);
    // Only the last column is non-zero, so any value read at the left edge must have wrapped
    // round.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) src.set<float>(x, y, x == 15 ? 1.0f : 0.0f);
    const float border[4] = {0.5f, 0, 0, 0};
    runResample(out, src, {0.5f, 0, 0, 0, 0.5f, 0}, EdgeFlagBilinear, border);
    // Position -0.25: x = -1 with fx = 0.75, a quarter of the last column.
    EXPECT_FLOAT_EQ(out.get<float>(0, 8), 0.25f);
    // The border now replaces the wrapped column: 0.5 + (0 - 0.5) * 0.75 = 0.125. Row 8 samples y
    // = 3.75, well inside, so the vertical blend changes nothing.
    runResample(out, src, {0.5f, 0, 0, 0, 0.5f, 0}, EdgeFlagBilinear | EdgeFlagNoWrapX, border);
    EXPECT_FLOAT_EQ(out.get<float>(0, 8), 0.125f);
}

TEST(ResampleAffine, TranslationOffTheSourceGivesTheBorder) {
    TestImage src(4, 4, PixelFormatRgba8), out(4, 4, PixelFormatRgba8);
    fillSource(src, 5);
    const uint8_t border[16] = {1, 2, 3, 4};
    // Source columns run from -16 to -1, all outside. The four border bytes read as one
    // little-endian word give 0x04030201.
    runResample(out, src, {1, 0, -16, 0, 1, 0}, EdgeFlagNoWrapX, border);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(out.get<uint32_t>(x, y), 0x04030201u);
    // With wrapping, the same shift is one full source width, so columns -16 to -1 become 0 to 15
    // and the picture is unchanged.
    runResample(out, src, {1, 0, -16, 0, 1, 0}, 0, border);
    ASSERT_EQ(0, std::memcmp(out.record.pixels, src.record.pixels, 1024));
}

TEST(ResampleAffine, L16BorderWordsAndOversizedSamples) {
    TestImage src(4, 4, PixelFormatL16), out(4, 4, PixelFormatL16);
    fillSource(src, 2, true);
    const uint8_t full[16] = {0xff, 0x7f, 0xff, 0x7f}, black[16] = {};
    runResample(out, src, {1, 0, 100, 0, 1, 0}, EdgeFlagNoWrapX, full);
    EXPECT_EQ(out.get<uint16_t>(5, 5), 32767);
    runResample(out, src, {1, 0, 100, 0, 1, 0}, EdgeFlagNoWrapX, black);
    EXPECT_EQ(out.get<uint16_t>(5, 5), 0);
    // Samples above 32767 are written as 32767.
    runResample(out, src, {1, 0, 0, 0, 1, 0}, 0, black);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(out.get<uint16_t>(x, y), std::min<uint16_t>(src.get<uint16_t>(x, y), 32767));
}

TEST(ResampleAffine, CoefficientsAreSanitisedBeforeFixedPoint) {
    EXPECT_EQ(resampleFixed(0.0f), 0);
    EXPECT_EQ(resampleFixed(NAN), 0);
    EXPECT_EQ(resampleFixed(-1.5f), -((int64_t{1} << 32) + (int64_t{1} << 31)));
    EXPECT_EQ(resampleFixed(0.25f), int64_t{1} << 30);
    // 2147483520 is the largest float below 2^31. Larger magnitudes clamp to it with their sign
    // kept, and NaN becomes 0, so the conversion stays within 64 bits.
    EXPECT_EQ(resampleFixed(INFINITY), int64_t{2147483520} << 32);
    EXPECT_EQ(resampleFixed(-1e30f), -(int64_t{2147483520} << 32));
    // Whatever such a matrix samples, it reads only the source.
    for (uint8_t format : kFormats)
        for (uint32_t flags = 0; flags < 8; ++flags) {
            // The pixels are not compared, because fixedOf accepts only finite coefficients in
            // range and the model has no answer here. The run must complete and leave the border
            // intact.
            TestImage src(4, 4, format), out(4, 4, format);
            fillSource(src, 1);
            runResample(out, src, {NAN, INFINITY, -INFINITY, 1e30f, -3e9f, NAN}, flags, borderFor(format));
        }
}

TEST(ResampleAffine, MismatchedFormatsWriteNothing) {
    TestImage src(4, 4, PixelFormatL16), out(4, 4, PixelFormatRgba32F);
    // Fills all 16 * 16 * 16 bytes, so a write to the channel checked below, the last in the
    // image, would show unless it stored the same pattern.
    std::memset(out.record.pixels, 0x11, 4096);
    runResample(out, src, {1, 0, 0, 0, 1, 0}, 0, borderFor(PixelFormatL16));
    EXPECT_EQ(out.get<uint32_t>(15, 15, 3), 0x11111111u);
}

// ---- Tile copies --------------------------------------------------------------------
TEST(CopyTile, CopiesTheTileAtTheSamePosition) {
    for (uint8_t format : kFormats) {
        TestImage src(5, 5, format), out(5, 5, format);
        fillSource(src, 12);
        // Tile copies take no matrix, so the job has no parameter image.
        KernelJob job = test::makeJob(0xF20 | KernelVariantIndex(format), out.image(), src.image());
        test::runTiles(&job);
        ASSERT_EQ(0, std::memcmp(out.record.pixels, src.record.pixels, imageByteSize(src.image())));
    }
}

TEST(CopyTileOffset, RepeatsTheSourceByWholeTiles) {
    for (uint8_t format : kFormats) {
        TestImage src(5, 4, format);
        fillSource(src, 4);
        const struct {
            // The last two pairs are not multiples of 16 and test the rounding, with negative
            // values among them.
            int32_t dx, dy;
        } offsets[] = {{16, 0}, {-16, 32}, {48, -48}, {0, 0}, {7, 9}, {-3, -20}};
        for (auto o : offsets) {
            TestImage out(6, 5, format);
            KernelJob job = test::makeJob(0xF24 | KernelVariantIndex(format), out.image(), src.image());
            const TileOffsetParams p{o.dx, o.dy};
            // The offset travels in the job's own parameter bytes, where the resampler keeps its
            // border.
            std::memcpy(job.params, &p, sizeof(p));
            test::runTiles(&job);
            // Offsets are taken as whole tiles, rounded down.
            const int32_t dx = o.dx & ~15, dy = o.dy & ~15;
            for (uint32_t y = 0; y < out.height(); ++y)
                for (uint32_t x = 0; x < out.width(); ++x) {
                    // Masking wraps correctly because widths are powers of two. With width 32, x =
                    // 0 and dx = -16, the masked result is 16.
                    const uint32_t sx = static_cast<uint32_t>(static_cast<int32_t>(x) + dx) & (src.width() - 1);
                    const uint32_t sy = static_cast<uint32_t>(static_cast<int32_t>(y) + dy) & (src.height() - 1);
                    ASSERT_EQ(0, std::memcmp(out.at(x, y), src.at(sx, sy), test::pixelSize(format)))
                        << o.dx << "," << o.dy << " at " << x << "," << y;
                }
        }
    }
    // From a source one tile wide, (16, 0) copies column 0 everywhere.
    TestImage narrow(4, 4, PixelFormatRgba8), wide(6, 4, PixelFormatRgba8);
    fillSource(narrow, 8);
    KernelJob job = test::makeJob(0xF26, wide.image(), narrow.image());
    const TileOffsetParams p{16, 0};
    std::memcpy(job.params, &p, sizeof(p));
    test::runTiles(&job);
    // One 16x16 Rgba8 tile takes 1024 bytes, so each comparison covers a whole tile of the
    // 64-pixel-wide output.
    for (uint32_t tx = 0; tx < 4; ++tx) ASSERT_EQ(0, std::memcmp(wide.at(16 * tx, 0), narrow.at(0, 0), 1024));
}

TEST(ResampleFamily, TableHoldsEveryGroup) {
    // The table must be filled before any lookup.
    registerKernels();
    // The low two bits of an entry select the format, from 0 for L16 to 3 for Rgba32F, as the
    // KernelVariantIndex calls above rely on.
    EXPECT_EQ(lookupKernel(0xF00), &resampleAffineL16);
    EXPECT_EQ(lookupKernel(0xF03), &resampleAffineRgba32F);
    EXPECT_EQ(lookupKernel(0xF22), &copyTileRgba8);
    EXPECT_EQ(lookupKernel(0xF27), &copyTileOffsetRgba32F);
    // Entries just past the last group, at the end of the range and far outside it resolve to the
    // no-op kernel, so a lookup there still yields something callable.
    EXPECT_EQ(lookupKernel(0xF28), &noOpKernel);
    EXPECT_EQ(lookupKernel(0xFFF), &noOpKernel);
    EXPECT_EQ(lookupKernel(0x1D09), &noOpKernel);
}

}  // namespace
}  // namespace quorvelin
