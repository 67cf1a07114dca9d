// Scalar models of the splat kernels, pixel by pixel in (x, y), and the
// fixtures both splat tests share: random splats that keep the emitter's box
// rules, strip jobs and image comparison.
#pragma once

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/image/kernel_fixture.h"
#include "kernels/pattern/splat.h"

namespace quorvelin::test::splatmodel {

// The order matches the low two bits of an entry number, which shapeSplatPixel uses to choose the
// pixel layout.
constexpr uint8_t kSplatFormats[4] = {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F};

// Truncates towards zero. NaN and values outside the int32_t range give INT32_MIN, where a plain
// C++ cast would be undefined; the L16 blend relies on this.
inline int32_t cvtt(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }
// The processor's operand order: the second operand when either is NaN.
inline float pmin(float a, float b) { return a < b ? a : b; }
inline float pmax(float a, float b) { return a > b ? a : b; }
// NaN comes out as 0: pmax(NaN, 0) picks its second operand, and the minimum with 1 keeps it.
inline float clamp01(float x) { return pmin(pmax(x, 0.0f), 1.0f); }
// The reciprocal square root estimate the kernels are allowed.
inline float rsqrtEstimate(float x) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x))); }

inline uint32_t channelsOf(uint8_t format) { return isColorFormat(format) ? 4 : 1; }

// ---- Shapes, from their formulas ----------------------------------------------------------
inline float smoothModel(float t) { return (t * -2.0f + 3.0f) * (t * t); }
// This is (1 - k)^4 written out in Horner form: 1 at k = 0, 0.0625 at k = 0.5 and 0 at k = 1. Near
// k = 1 rounding can leave it slightly below zero, hence the pmax in shape 3.
inline float hornerModel(float k) { return (((k - 4.0f) * k + 6.0f) * k - 4.0f) * k + 1.0f; }

// r from r^2, with the estimate (exactRoot: the true square root).
inline float radiusModel(float r2, bool exactRoot) {
    if (exactRoot) return std::sqrt(r2);
    // Below the smallest normal float the estimate is infinite, and 0 times infinity would be NaN.
    // The negated comparison sends a NaN r2 to 0 as well.
    if (!(r2 >= 1.17549435e-38f)) return 0.0f;
    return r2 * rsqrtEstimate(r2);
}

// s(u, v, p) of a shape; the ramps' scaled forms are in splatContribution.
inline float shapeModel(uint32_t shape, float u, float v, float p, float eps, bool exactRoot = false) {
    const float au = std::fabs(u), av = std::fabs(v);
    const bool square = pmax(au, av) <= 1.0f;
    const float r2 = u * u + v * v;
    // Limiting k to 1 makes the round falloffs reach zero at the unit circle and stay there
    // outside it. A NaN radius also counts as 1.
    const float k = pmin(r2, 1.0f);
    switch (shape) {
        case 0: return square ? 1.0f : 0.0f;
        case 1: return r2 <= 1.0f ? 1.0f : 0.0f;
        case 2: return 1.0f - k;
        case 3: return pmax(hornerModel(k), 0.0f);
        case 4: {
            // Computes 2^-x for x = 16k by splitting x into an integer n and a fraction f. The
            // cubic approximates 2^-f, going from 1 at f = 0 to about 0.5 at f = 1.
            const float x = 16.0f * k;
            const int32_t n = cvtt(x);
            const float f = pmin(x - static_cast<float>(n), 1.0f);
            const float q = ((f * -0.039592266f + 0.2312491f) * f + -0.6916566f) * f + 1.0f;
            uint32_t bits;
            std::memcpy(&bits, &q, 4);
            // Subtracting n from the exponent field divides by 2^n without a multiplication. For k
            // = 0.125, x is 2, q is 1 and g becomes 0.25.
            bits -= static_cast<uint32_t>(n) << 23;
            float g;
            std::memcpy(&g, &bits, 4);
            // The constant is 2^-16, the value g has at k = 1, so the falloff ends at exactly 0 on
            // the circle.
            return pmax(g - 1.52587890625e-05f, 0.0f);
        }
        case 5: {
            const float t = 1.0f - pmin(radiusModel(r2, exactRoot), 1.0f);
            return (t * t) * (t * t);
        }
        case 6: return 1.0f - pmin(pmax(au, av), 1.0f);
        case 7: {
            // p is the width of the soft border, and eps keeps the quotient finite at p = 0, where
            // the edge becomes almost hard. With p = 0.5 and au = 0.75 the argument is about 0.5
            // and that factor about 0.5.
            const float kk = 1.0f / (p + eps);
            return smoothModel(clamp01((1.0f - av) * kk)) * smoothModel(clamp01((1.0f - au) * kk));
        }
        case 8: return square ? (1.0f + u) * (0.5f - 0.5f * p) : 0.0f;
        case 9: {
            // A cosine stripe with f cycles per unit of u, from 1.5 cycles at p = 0 upwards. d is
            // the signed distance to the nearest whole cycle, so only a quarter wave needs a
            // polynomial.
            const float f = p * 6.0f + 1.5f;
            const float y = std::fabs(u * f);
            const float d = y - static_cast<float>(cvtt(y + 0.5f));
            const float z = 0.25f - std::fabs(d);
            const float t = std::fabs(z) * -4.0f + 1.0f;
            const float l = t * t + -1.0f;
            float c = (l * 0.22393668f + -0.7760633f) * l;
            // The polynomial yields the magnitude and the sign of z supplies the half of the wave.
            // At d = 0 the result is about 1, at |d| = 0.25 it is 0 and at |d| = 0.5 about -1.
            if (std::signbit(z)) c = -c;
            return (c * 0.5f + 0.5f) * pmax(1.0f - (v * v + u * u), 0.0f);
        }
        case 10: {
            // The half with u <= 0 keeps the full falloff; for positive u it fades out and is gone
            // by about u = 1 - p.
            const float kk = 1.0f / ((1.0f - p) + eps);
            return hornerModel(k) * (1.0f - smoothModel(clamp01(u * kk)));
        }
        case 11: return hornerModel(k) * ((1.0f - au) * (1.0f - au));
        case 12: {
            const float kk = 0.5f / ((1.0f - p) + eps);
            // The factor 6.75 scales the ring's peak to 1: at k = 1/3 the product is 4/9 * 1/3 *
            // 6.75 = 1. The fade then runs along u, starting from full strength at u = -1.
            return ((k - 1.0f) * (k - 1.0f)) * k * 6.75f * (1.0f - smoothModel(clamp01((u + 1.0f) * kk)));
        }
        case 13: {
            if (au > 1.0f) return 0.0f;
            // w is the distance past the end of a segment reaching 0.77p to both sides, and 0
            // along it. The shape falls to zero about 0.224 away from the segment, which for p = 1
            // ends just inside |u| = 1.
            const float w = pmax(au - 0.77f * p, 0.0f);
            return pmax((w * w + av * av) * -20.0f + 1.0f, 0.0f);
        }
        case 14: return 1.0f - pmin(radiusModel(r2, exactRoot), 1.0f);
        case 15: return square ? (1.0f + u) * 0.5f + p : 0.0f;
        default: return 0.0f;
    }
}

// The shape value in the scale an entry blends it in: s x scale, and the two
// ramps formed with the scale folded into their terms.
inline float splatContribution(uint32_t shape, float u, float v, float p, float eps, float scale, float offsetScale) {
    const bool square = pmax(std::fabs(u), std::fabs(v)) <= 1.0f;
    if (shape == 8) return square ? (1.0f + u) * ((0.5f - 0.5f * p) * scale) : 0.0f;
    // The offset p has a scale of its own because alpha does not dim it: the L16 and L32F entries
    // put alpha into scale but leave it out of offsetScale.
    if (shape == 15) return square ? (1.0f + u) * (scale * 0.5f) + p * offsetScale : 0.0f;
    return shapeModel(shape, u, v, p, eps) * scale;
}

// ---- Shape splat compositing, one pixel -----------------------------------------------------
inline uint32_t hi16(uint32_t a, uint32_t b) { return ((a & 0xffffu) * (b & 0xffffu)) >> 16; }
// The added 1 biases the later truncation upwards, and the limit keeps the value within 15 bits. A
// NaN colour becomes 0 and then 1. Full colour at full alpha is 511, which hi16 with a coverage of
// 32768 turns into 255.
inline uint16_t rgba8Fixed(float x) { return static_cast<uint16_t>(cvtt(pmin(pmax(x, 0.0f) + 1.0f, 32767.0f))); }

// Entry e (0-7) on pixel (x, y) of the expected image with the pattern
// coordinates u, v.
inline void shapeSplatPixel(uint32_t entry, uint32_t shape, const Splat& s, float u, float v, TestImage& img,
                            uint32_t x, uint32_t y) {
    // The low two bits select the pixel format; entries 4 to 7 use the second blend: a maximum for
    // the grey formats and a blend over the existing pixel for the colour ones.
    const uint32_t variant = entry & 3;
    const bool second = entry >= 4;
    const float eps = (entry == 0 || entry == 1) ? 0.00048828125f : 0.0009765625f;
    const float p = s.shapeParam, a = s.alpha;
    switch (variant) {
        case 0: {
            const float w = splatContribution(shape, u, v, p, eps, a * 32767.0f, 32767.0f);
            // Only the upper side is limited before conversion. A NaN w passes through pmin as the
            // second operand, converts to INT32_MIN and ends at -32768 on the next line.
            int32_t q = cvtt(pmin(32767.0f, w));
            q = q < -32768 ? -32768 : q;
            const int32_t d = img.get<int16_t>(x, y);
            int32_t r;
            if (second) {
                r = d > q ? d : q;
            } else {
                // A negative alpha makes q negative, so the sum needs both limits: 100 + -300 is
                // stored as 0, and large sums stop at 32767.
                r = d + q;
                r = r > 32767 ? 32767 : r;
                r = r < 0 ? 0 : r;
            }
            img.set<int16_t>(x, y, static_cast<int16_t>(r));
            return;
        }
        case 1: {
            const float w = splatContribution(shape, u, v, p, eps, a, 1.0f);
            const float d = img.get<float>(x, y);
            // In the maximum a NaN w leaves the stored pixel, because pmax returns its second
            // operand. The sum has no limit at all.
            img.set<float>(x, y, second ? pmax(w, d) : d + w);
            return;
        }
        case 2: {
            const float t = splatContribution(shape, u, v, p, eps, 32768.0f, 32768.0f);
            // Coverage runs from 1 to 32768. The added 1 lets full coverage be exactly one half of
            // the 16-bit range, which pairs with colours scaled to 510.
            const uint32_t sv = static_cast<uint32_t>(cvtt(pmin(pmax(t, 0.0f), 32767.0f))) + 1u;
            const float a510 = 510.0f * a;
            const uint32_t c[4] = {rgba8Fixed(s.red * a510), rgba8Fixed(s.green * a510), rgba8Fixed(s.blue * a510),
                                   rgba8Fixed(a510)};
            uint8_t* px = img.at(x, y);
            if (!second) {
                for (int k = 0; k < 3; ++k) {
                    const uint32_t inc = std::min(255u, hi16(c[k], sv));
                    px[k] = static_cast<uint8_t>(std::min(255u, px[k] + inc));
                }
                const uint32_t tt = std::min(65535u, hi16(c[3], sv) + 1u);
                // Alpha grows by a share of what is still missing from 255. On an empty pixel at
                // full coverage tt is 256 and 65535 * 256 >> 16 = 255; without the 1 added to tt
                // the result would stop at 254.
                const uint32_t inc = std::min(255u, hi16(257u * (255u - px[3]), tt));
                px[3] = static_cast<uint8_t>(std::min(255u, px[3] + inc));
            } else {
                const uint32_t sa = hi16(c[3], sv);
                // Widens sa from 8 to 15 bits so that the ends are right: 0 leaves m at 32768,
                // which keeps the pixel, and 255 gives 32767, so m = 1 clears it. An alpha above 1
                // can push xx past 32768, hence the limit at 0.
                const int32_t xx = static_cast<int32_t>((sa << 7) | (sa >> 1));
                const uint32_t m = static_cast<uint32_t>(std::max(0, 32768 - xx));
                for (int k = 0; k < 3; ++k)
                    px[k] = static_cast<uint8_t>(std::min(255u, hi16(2u * px[k], m) + hi16(c[k], sv)));
                px[3] = static_cast<uint8_t>(std::min(255u, hi16(2u * px[3], m) + sa));
            }
            return;
        }
        default: {
            const float sv = splatContribution(shape, u, v, p, eps, 1.0f, 1.0f);
            const float c[4] = {s.red * a, s.green * a, s.blue * a, a};
            float d[4];
            for (uint32_t k = 0; k < 4; ++k) d[k] = img.get<float>(x, y, k);
            if (!second) {
                for (int k = 0; k < 3; ++k) d[k] = d[k] + sv * c[k];
                d[3] = d[3] + (1.0f - d[3]) * (sv * a);
            } else {
                // f is the share of the old pixel that remains. Alpha uses the same f, so colour
                // and alpha stay consistent for colours already multiplied by alpha.
                const float f = 1.0f - sv * a;
                for (int k = 0; k < 3; ++k) d[k] = d[k] * f + sv * c[k];
                d[3] = d[3] * f + sv * a;
            }
            for (uint32_t k = 0; k < 4; ++k) img.set<float>(x, y, d[k], k);
            return;
        }
    }
}

// Columns and rows one splat draws in a strip, as the kernels' coverage rule says.
struct ModelCover {
    int32_t xs, xe;
    bool any;
};
// Box edges x1 and y1 are inclusive while stripEnd is exclusive. A box over columns 12 to 35 in
// the strip from 16 to 32 gives xs = 16 and xe = 31. Rows are not clipped, so the box has to lie
// within the image's height.
inline ModelCover modelCover(const Splat& s, int32_t stripBegin, int32_t stripEnd) {
    ModelCover c{std::max(s.x0, stripBegin), std::min(s.x1, stripEnd - 1), true};
    c.any = !(s.x1 < stripBegin || s.x0 > stripEnd - 1 || s.y1 < s.y0 || c.xs > c.xe);
    return c;
}

// The strip of a batch of shape splats, with u, v advanced as the kernels do.
inline void shapeStripModel(uint32_t entry, uint32_t shape, const std::vector<Splat>& splats, int32_t stripBegin,
                            TestImage& img) {
    for (const Splat& s : splats) {
        const ModelCover c = modelCover(s, stripBegin, stripBegin + 16);
        if (!c.any) continue;
        const float off = static_cast<float>(c.xs - s.x0);
        // Each k follows every fourth column from xs + k, with its own running coordinates. The
        // four sets are disjoint, so a splat touches each pixel once and their order does not
        // matter, while the order of the splats does.
        for (int32_t k = 0; k < 4; ++k) {
            float gu = (s.uStart + static_cast<float>(k) * s.dudx) + off * s.dudx;
            float gv = (static_cast<float>(k) * s.dvdx + s.vStart) + off * s.dvdx;
            for (int32_t x = c.xs + k; x <= c.xe; x += 4) {
                float u = gu, v = gv;
                for (int32_t y = s.y0; y <= s.y1; ++y) {
                    shapeSplatPixel(entry, shape, s, u, v, img, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
                    u = u + s.dudy;
                    v = v + s.dvdy;
                }
                // The coordinates are advanced by repeated addition, not recomputed from the
                // column number. The rounding builds up along the strip and is part of the
                // expected result.
                gu = gu + 4.0f * s.dudx;
                gv = gv + 4.0f * s.dvdx;
            }
        }
    }
}

// ---- Fixtures -------------------------------------------------------------------------------
// A splat over the pixel box [x0, x1] x [y0, y1] (whole 4x4 blocks) whose
// pattern square sits on a disc of radius r around (cx, cy), turned by angle.
inline Splat makeSplat(int32_t x0, int32_t y0, int32_t x1, int32_t y1, float cx, float cy, float r, float angle) {
    // Colour, alpha and shape parameter stay zero for the caller to set. r must not be zero, since
    // both gradients are divided by it.
    Splat s{};
    s.x0 = x0;
    s.y0 = y0;
    s.x1 = x1;
    s.y1 = y1;
    const float c = std::cos(angle) / r, sn = std::sin(angle) / r;
    s.dudx = c;
    s.dudy = sn;
    s.dvdx = -sn;
    s.dvdy = c;
    const float px = static_cast<float>(x0) - cx, py = static_cast<float>(y0) - cy;
    // The pattern coordinates of pixel (x0, y0), from its offset to the centre. With angle 0, r =
    // 4, cx = 10 and x0 = 4, uStart is -6 / 4 = -1.5.
    s.uStart = px * c + py * sn;
    s.vStart = -px * sn + py * c;
    return s;
}

// Random splats inside a w x h image: boxes of whole 4x4 blocks, some empty,
// most around their pattern square, some larger or smaller than it.
inline std::vector<Splat> randomSplats(std::mt19937& rng, uint32_t w, uint32_t h, uint32_t count, bool grey) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<Splat> out;
    for (uint32_t i = 0; i < count; ++i) {
        const float cx = unit(rng) * static_cast<float>(w), cy = unit(rng) * static_cast<float>(h);
        const float r = 2.0f + unit(rng) * 0.4f * static_cast<float>(std::min(w, h));
        // The box reaches 0.8 to 1.6 radii from the centre, while a turned pattern square's
        // corners reach about 1.41, so some boxes cut the pattern and others leave a margin.
        const float reach = r * (0.8f + 0.8f * unit(rng));
        auto lo = [](float v, uint32_t size) {
            return std::max(0, std::min(static_cast<int32_t>(size), static_cast<int32_t>(std::floor(v)))) & ~3;
        };
        auto hi = [](float v, uint32_t size) {
            const int32_t e = std::max(0, std::min(static_cast<int32_t>(size), static_cast<int32_t>(std::ceil(v))));
            // Rounds the end up to a whole block and returns the last column or row inside it:
            // 13.2 becomes 14, then 16, then 15. The image size must be a multiple of 4 for this
            // to stay inside.
            return ((e + 3) & ~3) - 1;
        };
        int32_t x0 = lo(cx - reach, w), x1 = hi(cx + reach, w), y0 = lo(cy - reach, h), y1 = hi(cy + reach, h);
        if (i % 11 == 10) x1 = x0 - 1;  // empty in x
        if (i % 13 == 12) y1 = y0 - 1;  // empty in y
        Splat s = makeSplat(x0, y0, x1, y1, cx, cy, r, unit(rng) * 6.2831853f);
        s.red = unit(rng) * 1.2f - 0.1f;
        s.green = unit(rng);
        s.blue = unit(rng);
        s.alpha = grey ? unit(rng) * 1.6f - 0.3f : unit(rng) * 1.1f;
        s.shapeParam = unit(rng) * 1.4f - 0.2f;
        s.reserved = std::nanf("");  // never read
        out.push_back(s);
    }
    return out;
}

inline void fillRandom(TestImage& img, std::mt19937& rng) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const uint32_t w = img.width(), h = img.height(), ch = channelsOf(img.record.format);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t k = 0; k < ch; ++k) switch (pixelFormatCode(img.record.format)) {
                    // Kept to 15 bits because the L16 blend reads pixels as signed; larger values
                    // would appear negative.
                    case PixelFormatL16: img.set<uint16_t>(x, y, static_cast<uint16_t>(rng() % 32768u)); break;
                    case PixelFormatRgba8: img.at(x, y)[k] = static_cast<uint8_t>(rng()); break;
                    default: img.set<float>(x, y, unit(rng), k); break;
                }
}

inline void copyPixels(TestImage& to, TestImage& from) {
    // The size comes from the source image, so the target needs the same format and dimensions.
    std::memcpy(to.record.pixels, from.record.pixels, imageByteSize(&from.record));
}

// Runs one job per 16-column strip, as the strip renderer does.
inline void runStrips(uint32_t opcode, TestImage& out, const std::vector<Splat>& splats, uint32_t shapeOrMaxLevel,
                      uint32_t imageMode = 0, TiledImage* const* mipChain = nullptr, uint32_t edgeFlags = 0) {
    // Strips are whole multiples of 16 columns, so an image narrower than 16 runs no job. Each
    // strip receives the complete splat list, and clipping to the strip is left to the kernel.
    for (uint32_t strip = 0; strip < out.width() / 16; ++strip) {
        KernelJob job = makeJob(opcode, out.image(), nullptr);
        job.edgeFlags = edgeFlags;
        SplatParams* p = jobParams<SplatParams>(&job);
        p->firstSplat = splats.data();
        p->endSplat = splats.data() + splats.size();
        p->stripBegin = static_cast<int32_t>(strip * 16);
        p->stripEnd = p->stripBegin + 16;
        p->shapeOrMaxLevel = shapeOrMaxLevel;
        p->imageMode = imageMode;
        p->mipChain = mipChain;
        ASSERT_TRUE(runKernelJobHere(&job));
    }
}

// The first pixel where two images differ, or none.
inline ::testing::AssertionResult samePixels(TestImage& got, TestImage& want) {
    // Compares raw bytes, so 0.0 and -0.0 count as different. Only the first image's size and
    // format are consulted; the second must match them.
    const uint32_t bytes = pixelSize(got.record.format);
    for (uint32_t y = 0; y < got.height(); ++y)
        for (uint32_t x = 0; x < got.width(); ++x)
            if (std::memcmp(got.at(x, y), want.at(x, y), bytes) != 0) {
                auto f = ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") got";
                for (uint32_t b = 0; b < bytes; ++b) f << ' ' << int(got.at(x, y)[b]);
                f << " want";
                for (uint32_t b = 0; b < bytes; ++b) f << ' ' << int(want.at(x, y)[b]);
                return f;
            }
    return ::testing::AssertionSuccess();
}

}  // namespace quorvelin::test::splatmodel
