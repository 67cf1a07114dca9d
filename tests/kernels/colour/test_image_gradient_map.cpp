/*
 * Checks the gradient-lookup kernels against a scalar model: a grey value picks a position along a
 * row or column of a gradient image, and the four surrounding pixels are blended. The main sweep
 * fills a grey input and a random gradient, copies the parameters into a job, runs it, and then
 * asks the model for the value expected at each output pixel. Jobs are numbered 0x1A00 plus a
 * variant index taken from the output format. Other tests use gradients whose pixels encode their
 * own coordinates, so that expected values can be worked out by hand.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "kernels/colour/image_gradient_map.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin {
namespace {

using test::floatToBits;
using test::TestImage;

// Truncates toward zero with the SSE instruction instead of a C++ cast: NaN and results outside
// int32 give INT32_MIN, where a cast would be undefined.
int32_t cvtt(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }
// High half of an unsigned 16 x 16 bit product. Masking both operands keeps the largest product,
// 0xFFFF * 0xFFFF = 0xFFFE0001, within 32 bits.
uint32_t mulhi(uint32_t p, uint32_t a) { return ((p & 0xFFFF) * (a & 0xFFFF)) >> 16; }

constexpr uint8_t kOutFormats[4] = {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F};

// The scalar model: a position along the line, four wrapped neighbours and the
// format's bilinear blend. Values are kept as raw channel numbers.
struct Model {
    // Held by reference, so the gradient image must outlive the model.
    TestImage& g;
    ImageGradientMapParams p;
    // Selects the unit of the grey value: 0 to 1 spans the line when set, 0 to 32767 when clear.
    bool isFloat;
    // Length in pixels of the axis that the grey value moves along; sc() is the length of the
    // other axis, which p.position addresses.
    uint32_t sa() const { return p.axis == 0 ? g.width() : g.height(); }
    uint32_t sc() const { return p.axis == 0 ? g.height() : g.width(); }
    // The 16.16 position from the single-precision product, without the
    // int32 overflow: limited to the last pixel without wrap, and otherwise
    // only its residue modulo the line matters to the addressing below.
    int32_t along(float v) const {
        // The integer factor is close to 65536 / 32767, so full scale reaches the last pixel. On a
        // 256-pixel line, 32767 * scale is about 16711679.98, which single precision rounds to
        // 16711680 = 255 << 16.
        const float scale = float(sa() - 1) * (isFloat ? 65536.0f : 2.0000610f);
        const float x = v * scale;
        if (!isFloat) return cvtt(x);  // at most 65535 x 32767
        // 64-bit, because a line of 32768 pixels already has a 16.16 period of 2^31, one more than
        // int32 holds.
        const int64_t last = int64_t{sa() - 1} << 16, period = int64_t{sa()} << 16;
        if (std::isnan(x)) return INT32_MIN;  // the processor's value for NaN
        if (!p.wrap && x >= float(last)) return int32_t(last);
        // Reached by -infinity, and by +infinity with wrap. This must come before fmod, which
        // returns NaN for an infinite dividend, and converting NaN to an integer is undefined.
        if (std::isinf(x)) return 0;  // no residue
        // Negative positions get here even without wrap, since only the upper end is limited. fmod
        // keeps the sign of the dividend, hence the added period: on a 256-pixel line v = -1 is
        // -255 pixels, which becomes pixel 1.
        int64_t P = int64_t(std::fmod(std::trunc(double(x)), double(period)));
        if (P < 0) P += period;
        return int32_t(P);
    }
    // Fills outI for the two integer formats and outF for the two float formats; the other array
    // is left untouched, so the caller must read the one that matches the format.
    void sample(float v, uint8_t format, float* outF, uint32_t* outI) {
        const int32_t P = along(v);
        // The 0.5 is half a 16.16 unit, not half a pixel. Positions outside 0 to 1 are not
        // limited: -0.2 on a 16-pixel cross axis gives -196607, whose whole part is -3, and that
        // wraps to pixel 13.
        const int32_t cross = cvtt(float(sc() - 1) * 65536.0f * p.position + 0.5f);
        const int32_t x = p.axis == 0 ? P : cross, y = p.axis == 0 ? cross : P;
        // The shift rounds a negative position down, and the unsigned conversion adds 2^32. The
        // modulo below still gives the right wrapped pixel because the image sides are powers of
        // two, which divide 2^32.
        const uint32_t xi = uint32_t(x >> 16), yi = uint32_t(y >> 16);
        // The top 8 bits of the fraction survive, so blend weights move in steps of 1/256 and stop
        // at 255/256.
        const uint32_t fx = (uint32_t(x) & 0xFFFF) >> 8, fy = (uint32_t(y) & 0xFFFF) >> 8;
        // The right and lower neighbours wrap as well, whatever p.wrap says. A position limited to
        // the last pixel has no fraction, so pixel 0 adds nothing to it.
        const uint32_t x0 = xi % g.width(), x1 = (xi + 1) % g.width(), y0 = yi % g.height(), y1 = (yi + 1) % g.height();
        const uint32_t channels = isColorFormat(format) ? 4 : 1;
        for (uint32_t c = 0; c < channels; ++c) {
            if (format == PixelFormatL16) {
                // Multiplying by 257 repeats the 8-bit fraction in both bytes, stretching 0..255
                // to 0..65535 for mulhi.
                const uint32_t g00 = g.get<uint16_t>(x0, y0), g10 = g.get<uint16_t>(x1, y0), g01 = g.get<uint16_t>(x0, y1),
                               g11 = g.get<uint16_t>(x1, y1), ax = fx * 257, ay = fy * 257;
                // Each product is truncated on its own, so the order and the separate mulhi calls
                // matter for an exact match. With g00 = 0, g10 = 32767 and fx = 255 the result is
                // 32766.
                const uint32_t top = (g00 - mulhi(g00, ax) + mulhi(g10, ax)) & 0xFFFF;
                const uint32_t bottom = (g01 - mulhi(g01, ax) + mulhi(g11, ax)) & 0xFFFF;
                outI[c] = (top - mulhi(top, ay) + mulhi(bottom, ay)) & 0xFFFF;
            } else if (format == PixelFormatRgba8) {
                const int g00 = g.get<uint8_t>(x0, y0, c), g10 = g.get<uint8_t>(x1, y0, c), g01 = g.get<uint8_t>(x0, y1, c),
                          g11 = g.get<uint8_t>(x1, y1, c);
                // The horizontal blend stays in 8.8 fixed point without losing bits; its peak, 256
                // * 255 = 65280, fits 16 bits. The final shift by 8 truncates: halfway from 0 to
                // 255 gives 32640, hence 127.
                const uint32_t top = uint32_t(256 * g00 + int(fx) * (g10 - g00)) & 0xFFFF;
                const uint32_t bottom = uint32_t(256 * g01 + int(fx) * (g11 - g01)) & 0xFFFF;
                outI[c] = std::min(255u, ((top - mulhi(top, fy * 257) + mulhi(bottom, fy * 257)) & 0xFFFF) >> 8);
            } else {
                const float g00 = g.get<float>(x0, y0, c), g10 = g.get<float>(x1, y0, c), g01 = g.get<float>(x0, y1, c),
                            g11 = g.get<float>(x1, y1, c);
                const float ffx = fx * 0.00390625f, ffy = fy * 0.00390625f;
                // Results are compared bit for bit, so the blend must keep the form a + (b - a) *
                // t, horizontal first; an algebraically equal form can round differently.
                const float top = g00 + (g10 - g00) * ffx, bottom = g01 + (g11 - g01) * ffx;
                outF[c] = top + (bottom - top) * ffy;
            }
        }
    }
};

// The seed makes a failure repeatable. L16 pixels stay within 0..32767, while float pixels reach
// outside 0 to 1.
void fillGradient(TestImage& g, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.5f, 1.5f);
    const uint8_t f = pixelFormatCode(g.record.format);
    for (uint32_t y = 0; y < g.height(); ++y)
        for (uint32_t x = 0; x < g.width(); ++x)
            for (uint32_t c = 0; c < (isColorFormat(f) ? 4u : 1u); ++c) {
                if (f == PixelFormatL16) g.set<uint16_t>(x, y, uint16_t(rng() & 0x7FFF));
                if (f == PixelFormatRgba8) g.set<uint8_t>(x, y, uint8_t(rng()), c);
                if (f == PixelFormatL32F || f == PixelFormatRgba32F) g.set<float>(x, y, d(rng), c);
            }
}

void fillGrey(TestImage& in, bool isFloat) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.5f, 2.5f);
    const float inf = std::numeric_limits<float>::infinity();
    // These land at the start of the first row. 129 is the smallest whole grey value whose 16.16
    // position on a 256-pixel line exceeds int32: 129 * 255 = 32895 pixels, past 32767.
    const float edges[] = {0.0f, 1.0f, -0.0f, 0.5f, 1.0f + 1e-3f, -1e-3f, 2.0f, -1.0f,
                           std::numeric_limits<float>::quiet_NaN(), 1e20f, -1e20f, 129.0f, 3.1e4f, -7.5e5f,
                           1e9f, -3e9f, inf, -inf};
    uint32_t k = 0;
    for (uint32_t y = 0; y < in.height(); ++y)
        for (uint32_t x = 0; x < in.width(); ++x, ++k) {
            if (isFloat)
                in.set<float>(x, y, k < std::size(edges) ? edges[k] : d(rng));
            else
                in.set<uint16_t>(x, y, uint16_t(k & 0x7FFF));  // every value once
        }
}

TEST(ImageGradientMap, EveryEntryMatchesTheModelOnBothAxes) {
    // Sides are base-2 logarithms, giving 256 x 16, 16 x 64 and 32 x 32. Unequal sides expose a
    // mix-up between the two axes.
    const struct { uint32_t w, h; } sizes[] = {{8, 4}, {4, 6}, {5, 5}};
    // Each entry is axis, position, wrap. Positions 1.3 and -0.2 exercise wrapping on the cross
    // axis.
    const ImageGradientMapParams params[] = {{0, 0.0f, 0}, {0, 1.0f, 0}, {0, 0.37f, 0x40}, {1, 0.61f, 0},
                                             {1, 1.3f, 0x40}, {0, -0.2f, 0}, {1, 0.0f, 0x40}};
    for (uint8_t format : kOutFormats) {
        const bool isFloat = format == PixelFormatL32F || format == PixelFormatRgba32F;
        // Float outputs take float grey values; both L16 and Rgba8 outputs take L16 grey values.
        TestImage in(8, 7, isFloat ? PixelFormatL32F : PixelFormatL16);
        fillGrey(in, isFloat);
        TestImage out(8, 7, format);
        for (auto size : sizes) {
            TestImage g(size.w, size.h, format);
            fillGradient(g, size.w * 10 + size.h);
            for (const ImageGradientMapParams& p : params) {
                KernelJob job = test::makeJob(0x1A00 + KernelVariantIndex(format), out.image(), in.image(), g.image());
                std::memcpy(job.params, &p, sizeof p);
                test::runTiles(&job);
                Model m{g, p, isFloat};
                for (uint32_t y = 0; y < 128; ++y)
                    for (uint32_t x = 0; x < 256; ++x) {
                        const float v = isFloat ? in.get<float>(x, y) : float(in.get<uint16_t>(x, y));
                        float wantF[4];
                        uint32_t wantI[4];
                        m.sample(v, format, wantF, wantI);
                        for (uint32_t c = 0; c < (isColorFormat(format) ? 4u : 1u); ++c) {
                            if (format == PixelFormatL16)
                                ASSERT_EQ(out.get<uint16_t>(x, y), wantI[0]) << v;
                            else if (format == PixelFormatRgba8)
                                ASSERT_EQ(out.get<uint8_t>(x, y, c), wantI[c]) << v;
                            else
                                ASSERT_EQ(floatToBits(out.get<float>(x, y, c)), floatToBits(wantF[c]))
                                    << "v " << v << " axis " << p.axis << " position " << p.position << " wrap " << p.wrap;
                        }
                    }
            }
        }
    }
}

// Ends of the line and of the cross axis on a non-square gradient.
TEST(ImageGradientMap, EdgeCases) {
    TestImage g(8, 4, PixelFormatL32F);  // 256 x 16
    // The pixel value encodes both coordinates: 15255 means column 255, row 15.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 256; ++x) g.set<float>(x, y, float(x) + 1000.0f * float(y));
    TestImage in(4, 4, PixelFormatL32F), out(4, 4, PixelFormatL32F);
    const struct { float v; float position; uint32_t wrap; float expected; } cases[] = {
        {0.0f, 0.0f, 0, 0.0f},        {1.0f, 0.0f, 0, 255.0f},       {1.0f, 1.0f, 0, 15255.0f},
        {7.0f, 0.0f, 0, 255.0f},      // limited to the last pixel without wrap
        {1.0f, 0.0f, 0x40, 255.0f},   // the last pixel with wrap too
        {256.0f / 255.0f, 0.0f, 0x40, 0.0f},  // one period on with wrap
    };
    for (auto c : cases) {
        in.set<float>(0, 0, c.v);
        ImageGradientMapParams p{0, c.position, c.wrap};
        KernelJob job = test::makeJob(0x1A01, out.image(), in.image(), g.image());
        std::memcpy(job.params, &p, sizeof p);
        test::runTiles(&job);
        EXPECT_NEAR(out.get<float>(0, 0), c.expected, 0.05f) << c.v << " " << c.position << " " << c.wrap;
    }
    // Integer entries: 0 gives the first pixel of the line and 32767 the last.
    TestImage gi(8, 4, PixelFormatL16), ini(4, 4, PixelFormatL16), outi(4, 4, PixelFormatL16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 256; ++x) gi.set<uint16_t>(x, y, uint16_t(x * 100 + y));
    ini.set<uint16_t>(0, 0, 0);
    ini.set<uint16_t>(1, 0, 32767);
    // Full scale lands on the last pixel, not one period on, so both wrap settings must give the
    // same two results.
    for (uint32_t wrap : {0u, 0x40u}) {
        ImageGradientMapParams p{0, 1.0f, wrap};
        KernelJob job = test::makeJob(0x1A00, outi.image(), ini.image(), gi.image());
        std::memcpy(job.params, &p, sizeof p);
        test::runTiles(&job);
        EXPECT_EQ(outi.get<uint16_t>(0, 0), 15);
        EXPECT_EQ(outi.get<uint16_t>(1, 0), 255 * 100 + 15);
    }
}

// Grey values whose position overflows 32 bits before it is limited or
// wrapped, on a 16384-pixel and a 256-pixel line whose pixels hold their x.
TEST(ImageGradientMap, LargeFloatValuesKeepTheirPositionAlongTheLine) {
    // On the 16384-pixel line a grey value of 2 still fits int32 and 2.5 does not. The wrapped 129
    // case expects 32895 - 32768 = 127.
    const struct {
        uint32_t log2Along;
        float v;
        uint32_t wrap;
        float pixel;
    } cases[] = {
        {14, 2.5f, 0, 16383.0f},  {14, 100.0f, 0, 16383.0f}, {14, 1000.0f, 0, 16383.0f},
        {14, 100.0f, 1, 16284.0f},  // 100 x 16383 modulo 16384
        {14, 1e30f, 0, 16383.0f}, {8, 129.0f, 0, 255.0f},   {8, 129.0f, 1, 129.0f * 255.0f - 128.0f * 256.0f},
    };
    for (uint8_t format : {PixelFormatL32F, PixelFormatRgba32F}) {
        const uint32_t channels = format == PixelFormatRgba32F ? 4 : 1;
        for (const auto& c : cases) {
            TestImage g(c.log2Along, 4, format);
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < g.width(); ++x)
                    for (uint32_t k = 0; k < channels; ++k) g.set<float>(x, y, float(x), k);
            TestImage in(4, 4, PixelFormatL32F), out(4, 4, format);
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 16; ++x) in.set<float>(x, y, c.v);
            ImageGradientMapParams p{0, 0.0f, c.wrap};
            KernelJob job = test::makeJob(0x1A00 + KernelVariantIndex(format), out.image(), in.image(), g.image());
            std::memcpy(job.params, &p, sizeof p);
            test::runTiles(&job);
            // Exact equality is possible because these positions have no fraction, so a single
            // pixel is returned unblended.
            for (uint32_t k = 0; k < channels; ++k)
                EXPECT_EQ(out.get<float>(5, 9, k), c.pixel)
                    << "line " << g.width() << " v " << c.v << " wrap " << c.wrap << " format " << int(format);
        }
    }
}

TEST(ImageGradientMap, AGradientOfAnotherFormatIsNotRead) {
    // The entry is the Rgba8 one, with four bytes per pixel, but the gradient holds two. Using it
    // with the wrong pixel size would run past its data, so zero is expected in every output byte.
    TestImage g(4, 4, PixelFormatL16), in(4, 4, PixelFormatL16), out(4, 4, PixelFormatRgba8);
    ImageGradientMapParams p{0, 0.5f, 0};
    KernelJob job = test::makeJob(0x1A02, out.image(), in.image(), g.image());
    std::memcpy(job.params, &p, sizeof p);
    test::runTiles(&job);
    for (uint8_t b : out.bytes) ASSERT_EQ(b, 0);
}

TEST(ImageGradientMap, RegisteredByVariant) {
    // Registration has to come before the lookups.
    registerKernels();
    EXPECT_EQ(lookupKernel(0x1A00), &imageGradientMapL16);
    EXPECT_EQ(lookupKernel(0x1A03), &imageGradientMapRgba32F);
}

}  // namespace
}  // namespace quorvelin
