// The two-to-one resizers and bilinear affine resampling beside OpenCV's image
// processing library, an implementation written apart from ours. Each
// tolerance is the rounding both sides are allowed, derived below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/pixel_format.h"
#include "kernels/image/kernel_fixture.h"
#include "kernels/image/resample.h"
#include "kernels/image/resize.h"

namespace quorvelin {
namespace {

using test::TestImage;

constexpr uint8_t kFormats[4] = {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F};

uint32_t channelsOf(uint8_t format) { return isColorFormat(format) ? 4 : 1; }
bool isFloat(uint8_t format) { return format == PixelFormatL32F || format == PixelFormatRgba32F; }

int matTypeOf(uint8_t format) {
    switch (format) {
        case PixelFormatL16: return CV_16UC1;
        case PixelFormatL32F: return CV_32FC1;
        case PixelFormatRgba8: return CV_8UC4;
        default: return CV_32FC4;
    }
}

double channel(TestImage& img, uint32_t x, uint32_t y, uint32_t c) {
    switch (pixelFormatCode(img.record.format)) {
        case PixelFormatL16: return img.get<uint16_t>(x, y);
        case PixelFormatRgba8: return img.get<uint8_t>(x, y, c);
        default: return img.get<float>(x, y, c);
    }
}

double channel(const cv::Mat& m, uint32_t x, uint32_t y, uint32_t c) {
    switch (m.depth()) {
        case CV_16U: return m.ptr<uint16_t>(static_cast<int>(y))[x * m.channels() + c];
        case CV_8U: return m.ptr<uint8_t>(static_cast<int>(y))[x * m.channels() + c];
        default: return m.ptr<float>(static_cast<int>(y))[x * m.channels() + c];
    }
}

// The tiled image in OpenCV's row-major layout, channels in memory order.
cv::Mat toMat(TestImage& img) {
    const uint8_t format = pixelFormatCode(img.record.format);
    cv::Mat m(static_cast<int>(img.height()), static_cast<int>(img.width()), matTypeOf(format));
    const uint32_t bytes = test::pixelSize(format);
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x)
            std::memcpy(m.ptr<uint8_t>(static_cast<int>(y)) + uint64_t{x} * bytes, img.at(x, y), bytes);
    return m;
}

void setChannel(TestImage& img, uint32_t x, uint32_t y, uint32_t c, double v) {
    switch (pixelFormatCode(img.record.format)) {
        case PixelFormatL16: img.set<uint16_t>(x, y, static_cast<uint16_t>(v)); break;
        case PixelFormatRgba8: img.set<uint8_t>(x, y, static_cast<uint8_t>(v), c); break;
        default: img.set<float>(x, y, static_cast<float>(v), c); break;
    }
}

// Independent samples over the whole range: L16 0..32767, Rgba8 0..255,
// floats in [-1, 1].
void fillNoise(TestImage& img, uint32_t seed) {
    std::mt19937 rng(seed);
    const uint8_t f = pixelFormatCode(img.record.format);
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x)
            for (uint32_t c = 0; c < channelsOf(f); ++c) {
                if (f == PixelFormatL16) setChannel(img, x, y, c, rng() & 0x7fff);
                if (f == PixelFormatRgba8) setChannel(img, x, y, c, rng() & 0xff);
                if (isFloat(f)) setChannel(img, x, y, c, static_cast<double>(rng() % 20001) / 10000.0 - 1.0);
            }
}

// A pattern that is smooth across the wrapped edges too (whole periods on
// each axis), at three quarters of the format's range.
void fillSmooth(TestImage& img, uint32_t seed) {
    const uint8_t f = pixelFormatCode(img.record.format);
    const double range = f == PixelFormatL16 ? 32767.0 : f == PixelFormatRgba8 ? 255.0 : 1.0;
    const double pi2 = 6.283185307179586;
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x)
            for (uint32_t c = 0; c < channelsOf(f); ++c) {
                const double u = pi2 * x / img.width(), v = pi2 * y / img.height();
                const double s = 0.5 + 0.2 * std::sin((1 + c) * u + seed) + 0.175 * std::cos((2 + c) * v - 0.3 * c);
                setChannel(img, x, y, c, isFloat(f) ? s * range : std::round(s * range));
            }
}

// Largest difference of horizontal and of vertical neighbours; with a border
// value, the step from each edge pixel to it counts too, else the wrapped one.
struct Slopes {
    double x = 0, y = 0;
};
Slopes slopesOf(TestImage& img, const double* border) {
    Slopes s;
    const int64_t w = img.width(), h = img.height();
    const uint32_t channels = channelsOf(pixelFormatCode(img.record.format));
    const auto at = [&](int64_t x, int64_t y, uint32_t c) {
        if (border && (x < 0 || x >= w || y < 0 || y >= h)) return border[c];
        return channel(img, static_cast<uint32_t>((x + w) % w), static_cast<uint32_t>((y + h) % h), c);
    };
    for (int64_t y = -1; y <= h; ++y)
        for (int64_t x = -1; x <= w; ++x)
            for (uint32_t c = 0; c < channels; ++c) {
                const double v = at(x, y, c);
                s.x = std::max(s.x, std::fabs(at(x + 1, y, c) - v));
                s.y = std::max(s.y, std::fabs(at(x, y + 1, c) - v));
            }
    return s;
}

// Every channel of `got` against `want`: got - want must lie in
// [low, high] as `allowed(x, y, c)` gives them.
struct Allowed {
    double low, high;
};
template <typename Fn>
void expectWithin(TestImage& got, const cv::Mat& want, Fn allowed, const std::string& what) {
    ASSERT_EQ(want.cols, static_cast<int>(got.width())) << what;
    ASSERT_EQ(want.rows, static_cast<int>(got.height())) << what;
    const uint32_t channels = channelsOf(pixelFormatCode(got.record.format));
    uint64_t failures = 0;
    std::ostringstream first;
    for (uint32_t y = 0; y < got.height(); ++y)
        for (uint32_t x = 0; x < got.width(); ++x)
            for (uint32_t c = 0; c < channels; ++c) {
                const double g = channel(got, x, y, c), w = channel(want, x, y, c), d = g - w;
                const Allowed a = allowed(x, y, c);
                if (d >= a.low && d <= a.high) continue;
                if (failures++ < 4)
                    first << " (" << x << "," << y << ")." << c << ": " << g << " vs " << w << " allowed ["
                          << a.low << ", " << a.high << "];";
            }
    EXPECT_EQ(failures, 0u) << what << first.str();
}

std::string nameOf(uint8_t format) {
    switch (format) {
        case PixelFormatL16: return "L16";
        case PixelFormatL32F: return "L32F";
        case PixelFormatRgba8: return "Rgba8";
        default: return "Rgba32F";
    }
}

KernelJob resizeJob(uint32_t entry, TestImage& out, TestImage& src, uint32_t flags) {
    KernelJob j = test::makeJob(0xF00 | (entry + KernelVariantIndex(out.record.format)), out.image(), src.image());
    std::memcpy(j.params, &flags, 4);
    return j;
}

struct Axes {
    uint32_t entry;
    bool x, y;
    const char* name;
};

// ---- 2:1 reductions -------------------------------------------------------------------
TEST(ReduceBesideOpenCV, BoxMeansMatchAreaResize) {
    const Axes kinds[] = {{kDownsample2xEntry, true, true, "both axes"},
                          {kDownsample2xHEntry, true, false, "x only"},
                          {kDownsample2xVEntry, false, true, "y only"}};
    for (const Axes& kind : kinds)
        for (uint8_t format : kFormats) {
            TestImage src(6, 5, format);
            fillNoise(src, format * 7 + kind.entry);
            TestImage out(kind.x ? 5 : 6, kind.y ? 4 : 5, format);
            KernelJob j = resizeJob(kind.entry, out, src, 0);
            test::runTiles(&j);
            cv::Mat want;
            cv::resize(toMat(src), want, cv::Size(static_cast<int>(out.width()), static_cast<int>(out.height())), 0,
                       0, cv::INTER_AREA);
            const uint32_t bw = kind.x ? 2 : 1, bh = kind.y ? 2 : 1;
            expectWithin(
                out, want,
                [&](uint32_t x, uint32_t y, uint32_t c) -> Allowed {
                    if (!isFloat(format)) {
                        // Rounded pair averages round each halving up, so the
                        // kernel's mean lies in [m, m + 1) for a 2x2 block and
                        // in [m, m + 1/2] for a pair, m the exact mean; OpenCV
                        // rounds m to nearest. The difference is 0 or +1.
                        return {0, 1};
                    }
                    // Three float additions, each within half an ulp of a
                    // partial sum no larger than the block's absolute sum S,
                    // on each side, then an exact quarter or half: together
                    // under 2^-23 S / (block size), bounded here by 2^-23 S.
                    double s = 0;
                    for (uint32_t j = 0; j < bh; ++j)
                        for (uint32_t i = 0; i < bw; ++i) s += std::fabs(channel(src, bw * x + i, bh * y + j, c));
                    const double tol = std::ldexp(s, -23);
                    return {-tol, tol};
                },
                std::string("reduction ") + kind.name + " " + nameOf(format));
        }
}

// ---- 2x enlargements ------------------------------------------------------------------
// The [1/4, 3/4] interpolation is bilinear interpolation between pixel centres
// at scale 2: output 2i sits at source position i - 1/4. OpenCV's INTER_LINEAR
// resize computes exactly that and clamps at the edges, which is the kernels'
// no-wrap rule. For wrapping, which resize does not offer, the source is first
// extended by one wrapped pixel on each enlarged side and the enlarged
// extension cropped off again.
cv::Mat bilinearTwice(const cv::Mat& src, bool alongX, bool alongY, bool wrap) {
    const int ex = alongX ? 1 : 0, ey = alongY ? 1 : 0;
    cv::Mat from = src;
    if (wrap) cv::copyMakeBorder(src, from, ey, ey, ex, ex, cv::BORDER_WRAP);
    cv::Mat enlarged;
    cv::resize(from, enlarged, cv::Size(from.cols << ex, from.rows << ey), 0, 0, cv::INTER_LINEAR);
    if (!wrap) return enlarged;
    return enlarged(cv::Rect(2 * ex, 2 * ey, src.cols << ex, src.rows << ey)).clone();
}

TEST(EnlargeBesideOpenCV, QuarterInterpolationIsBilinearBetweenPixelCentres) {
    const Axes kinds[] = {{kUpsample2xEntry, true, true, "both axes"},
                          {kUpsample2xHEntry, true, false, "x only"},
                          {kUpsample2xVEntry, false, true, "y only"}};
    for (const Axes& kind : kinds)
        for (uint8_t format : kFormats)
            for (uint32_t flags : {4u, 7u}) {
                const bool wrap = flags == 4;
                TestImage src(5, 4, format);
                fillNoise(src, format * 11 + kind.entry + flags);
                TestImage out(kind.x ? 6 : 5, kind.y ? 5 : 4, format);
                KernelJob j = resizeJob(kind.entry, out, src, flags);
                test::runTiles(&j);
                const cv::Mat want = bilinearTwice(toMat(src), kind.x, kind.y, wrap);
                const bool both = kind.x && kind.y;
                expectWithin(
                    out, want,
                    [&](uint32_t x, uint32_t y, uint32_t c) -> Allowed {
                        if (!isFloat(format)) {
                            // avg(c, avg(c, p)) lies in [v, v + 3/4], v the exact
                            // 3/4 c + 1/4 p; on both axes the second pass adds its
                            // own 3/4 to the first's, [v, v + 3/2]. OpenCV rounds
                            // v to nearest: 0 or +1 on one axis, 0 to +2 on two.
                            return {0, both ? 2.0 : 1.0};
                        }
                        // Both sides weight by exact quarters and sum two
                        // products per axis: at most a few half-ulps of the
                        // largest sample apart, bounded by 2^-22 of it.
                        double m = 0;
                        for (int dy = -1; dy <= 1; ++dy)
                            for (int dx = -1; dx <= 1; ++dx) {
                                const uint32_t sx = ((kind.x ? x / 2 : x) + src.width() + dx) % src.width();
                                const uint32_t sy = ((kind.y ? y / 2 : y) + src.height() + dy) % src.height();
                                m = std::max(m, std::fabs(channel(src, sx, sy, c)));
                            }
                        const double tol = std::ldexp(m, -22);
                        return {-tol, tol};
                    },
                    std::string("enlargement ") + kind.name + (wrap ? " wrapping " : " clamped ") + nameOf(format));
            }
}

// ---- Bilinear affine resampling -----------------------------------------------------------
struct Matrix {
    float m00, m01, tx, m10, m11, ty;
};

// Output pixel (X, Y) samples pixel-centred source position
// m (X + 1/2, Y + 1/2) + t - 1/2, which in OpenCV's inverse-map convention
// (integer positions are pixel centres) is m (X, Y) + t + m (1/2, 1/2) - 1/2.
cv::Mat openCvMatrix(const Matrix& m) {
    const double a = m.m00, b = m.m01, c = m.m10, d = m.m11;
    return (cv::Mat_<double>(2, 3) << a, b, m.tx + (a + b) / 2 - 0.5, c, d, m.ty + (c + d) / 2 - 0.5);
}

// Rotation by `angle` of an output of (ow, oh) about its centre onto the
// centre of a source of (sw, sh).
Matrix rotationAbout(double angle, uint32_t sw, uint32_t sh, uint32_t ow, uint32_t oh) {
    const float c = static_cast<float>(std::cos(angle)), s = static_cast<float>(std::sin(angle));
    const double tx = sw / 2.0 - (c * (ow / 2.0) - s * (oh / 2.0));
    const double ty = sh / 2.0 - (s * (ow / 2.0) + c * (oh / 2.0));
    return {c, -s, static_cast<float>(tx), s, c, static_cast<float>(ty)};
}

struct BorderValue {
    uint8_t bytes[16];
    cv::Scalar scalar;
};
BorderValue borderFor(uint8_t format) {
    BorderValue b{};
    if (format == PixelFormatL16) {
        const uint32_t word = 20000u * 0x10001u;
        std::memcpy(b.bytes, &word, 4);
        b.scalar = cv::Scalar(20000);
    } else if (format == PixelFormatRgba8) {
        const uint8_t v[4] = {10, 200, 30, 255};
        std::memcpy(b.bytes, v, 4);
        b.scalar = cv::Scalar(10, 200, 30, 255);
    } else {
        const float v[4] = {0.25f, -0.75f, 0.5f, 1.0f};
        std::memcpy(b.bytes, v, 16);
        b.scalar = format == PixelFormatL32F ? cv::Scalar(0.25) : cv::Scalar(0.25, -0.75, 0.5, 1.0);
    }
    return b;
}

void runBilinear(TestImage& out, TestImage& src, const Matrix& m, uint32_t flags, const BorderValue& border) {
    TestImage params(3, 3, PixelFormatRgba8);
    const float values[8] = {m.m00, m.m01, 0.0f, m.tx, m.m10, m.m11, 0.0f, m.ty};
    std::memcpy(params.record.pixels, values, sizeof(values));
    KernelJob j = test::makeJob(0xF00 | (kResampleAffineEntry + KernelVariantIndex(out.record.format)), out.image(),
                                src.image(), nullptr, params.image());
    j.edgeFlags = flags;
    std::memcpy(j.params, border.bytes, 16);
    test::runTiles(&j);
}

TEST(ResampleBesideOpenCV, BilinearWarpsMatchWarpAffine) {
    const struct {
        const char* name;
        Matrix m;
        bool smooth;  // positions off OpenCV's 1/32-pixel grid need a smooth source
    } cases[] = {
        // Rotation and scale with every position on multiples of 1/32 pixel, so
        // that both sides interpolate at the same points: noise shows any
        // misplaced pixel centre.
        {"rotation 33.7 deg by 0.9 on the grid", {0.75f, -0.5f, 20.0f, 0.5f, 0.75f, -6.25f}, false},
        {"enlargement by 1.6", {0.625f, 0.0f, -3.5f, 0.0f, 0.625f, 2.125f}, false},
        {"reduction by 1.5 and 0.75", {1.5f, 0.0f, 5.0f, 0.0f, 0.75f, -1.75f}, false},
        {"rotation 30 deg about the centre", rotationAbout(0.5235987755982988, 64, 32, 64, 64), true},
        {"rotation -100 deg by 1.3", {-0.22574f, 1.28025f, -7.0f, -1.28025f, -0.22574f, 90.0f}, true},
    };
    for (const auto& k : cases)
        for (uint8_t format : kFormats) {
            TestImage src(6, 5, format);
            if (k.smooth)
                fillSmooth(src, format);
            else
                fillNoise(src, format * 5 + 1);
            for (uint32_t flags : {4u, 7u}) {
                const bool wrap = flags == 4;
                const BorderValue border = borderFor(format);
                const double borderChannels[4] = {border.scalar[0], border.scalar[1], border.scalar[2],
                                                  border.scalar[3]};
                const Slopes slope = slopesOf(src, wrap ? nullptr : borderChannels);
                TestImage out(6, 6, format);
                runBilinear(out, src, k.m, flags, border);
                cv::Mat want;
                cv::warpAffine(toMat(src), want, openCvMatrix(k.m), cv::Size(64, 64),
                               cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, wrap ? cv::BORDER_WRAP : cv::BORDER_CONSTANT,
                               border.scalar);
                // OpenCV rounds each position to 1/32 pixel after a set-up in
                // 1/1024 steps, under 1/64 + 2/1024 per axis off; the kernel's
                // 16-bit fraction adds under 2^-16. Off the grid the values
                // then differ by at most that times the neighbour slopes.
                const double moved = k.smooth ? (slope.x + slope.y) * (1.0 / 64 + 2.0 / 1024 + 1.0 / 65536) : 0.0;
                expectWithin(
                    out, want,
                    [&](uint32_t, uint32_t, uint32_t) -> Allowed {
                        if (!isFloat(format)) {
                            // A 16-bit lerp of a and b is the exact lerp plus
                            // 1 - (a + 1) / 65536 less two truncations: within
                            // (-1 - (M + 1) / 65536, +1), M the largest sample
                            // (32767 or 255). The second pass mixes two such
                            // errors and adds its own; OpenCV rounds to
                            // nearest, 1/2 more either way.
                            const double top = format == PixelFormatL16 ? 32768.0 : 256.0;
                            return {-2.5 - 2 * top / 65536 - moved, 2.5 + moved};
                        }
                        // Nine single-precision roundings here and seven
                        // there, each within half an ulp of twice the largest
                        // magnitude (at most 1): under 2^-19.
                        const double t = std::ldexp(1.0, -19) + moved;
                        return {-t, t};
                    },
                    std::string(k.name) + (wrap ? " wrapping " : " border ") + nameOf(format));
            }
        }
}

}  // namespace
}  // namespace quorvelin
