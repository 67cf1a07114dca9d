#include "kernels/pattern/image_splat.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "graph/kernel_dispatch.h"

namespace quorvelin {

namespace {

inline int32_t truncate(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }
// trunc(min(top, x)), negative results (and not-a-number) 0.
inline uint32_t limitedTruncate(float x, float top) {
    const int32_t t = truncate(x < top ? x : top);
    return t > 0 ? static_cast<uint32_t>(t) : 0u;
}
inline uint32_t mul16(uint32_t a, uint32_t b) { return (a * b) >> 16; }
inline uint32_t floorLog2(uint32_t n) { return 31u - static_cast<uint32_t>(__builtin_clz(n)); }

// One level of the mip chain; texels outside it read as 0.
struct Level {
    const uint8_t* pixels;
    uint32_t log2Width;
    uint32_t width, height;

    explicit Level(const TiledImage* image)
        : pixels(static_cast<const uint8_t*>(image->pixels)),
          log2Width(image->log2Width),
          width(1u << image->log2Width),
          height(1u << image->log2Height) {}
    template <typename T>
    const T* texel(int32_t x, int32_t y, uint32_t channels) const {
        if (static_cast<uint32_t>(x) >= width || static_cast<uint32_t>(y) >= height) return nullptr;
        const uint64_t index = TiledPixelIndex(static_cast<uint32_t>(x), static_cast<uint32_t>(y), log2Width);
        return reinterpret_cast<const T*>(pixels) + index * channels;
    }
};

// A texture position in 24.8: texel x, y and the fractions.
struct Position {
    int32_t x, y;
    uint32_t fx, fy;
};

// ---- Samples, per format: 16-bit or float channels ------------------------------------------
template <PixelFormat F>
struct Format;

template <>
struct Format<PixelFormatL16> {
    static constexpr uint32_t channels = 1;
    using Pixel = uint16_t;
    using Sample = uint32_t;
    static uint32_t fetch(const Level& l, int32_t x, int32_t y) {
        const uint16_t* t = l.texel<uint16_t>(x, y, 1);
        return t ? *t : 0u;
    }
    static Sample nearest(const Level& l, const Position& p) { return fetch(l, p.x, p.y); }
    // Weights of 16 bits with the fraction in both bytes; sums modulo 2^16.
    static Sample bilinear(const Level& l, const Position& p) {
        const uint32_t f = p.fx * 257u, e = p.fy * 257u;
        const uint32_t v00 = fetch(l, p.x, p.y), v10 = fetch(l, p.x + 1, p.y);
        const uint32_t v01 = fetch(l, p.x, p.y + 1), v11 = fetch(l, p.x + 1, p.y + 1);
        const uint32_t top = (v00 - mul16(v00, f) + mul16(v10, f)) & 0xffffu;
        const uint32_t bottom = (v01 - mul16(v01, f) + mul16(v11, f)) & 0xffffu;
        return (top - mul16(e, top) + mul16(bottom, e)) & 0xffffu;
    }
    static void composite(uint16_t* d, Sample s, const Splat& splat, uint32_t mode) {
        const int32_t v = static_cast<int32_t>(limitedTruncate(static_cast<float>(s) * splat.alpha, 32767.0f));
        const int32_t old = static_cast<int16_t>(*d);
        int32_t r;
        if (mode & 1u) {
            r = old > v ? old : v;
        } else {
            r = old + v;
            r = r > 32767 ? 32767 : r;
        }
        *d = static_cast<uint16_t>(r);
    }
};

template <>
struct Format<PixelFormatL32F> {
    static constexpr uint32_t channels = 1;
    using Pixel = float;
    using Sample = float;
    static float fetch(const Level& l, int32_t x, int32_t y) {
        const float* t = l.texel<float>(x, y, 1);
        return t ? *t : 0.0f;
    }
    static Sample nearest(const Level& l, const Position& p) { return fetch(l, p.x, p.y); }
    static Sample bilinear(const Level& l, const Position& p) {
        const float f = static_cast<float>(p.fx) * (1.0f / 256.0f), e = static_cast<float>(p.fy) * (1.0f / 256.0f);
        const float v00 = fetch(l, p.x, p.y), v10 = fetch(l, p.x + 1, p.y);
        const float v01 = fetch(l, p.x, p.y + 1), v11 = fetch(l, p.x + 1, p.y + 1);
        const float top = v00 + f * (v10 - v00), bottom = v01 + f * (v11 - v01);
        return top + e * (bottom - top);
    }
    static void composite(float* d, Sample s, const Splat& splat, uint32_t mode) {
        const float v = s * splat.alpha;
        if (mode & 1u)
            *d = v > *d ? v : *d;
        else
            *d = *d + v;
    }
};

struct Rgba16 {
    uint32_t c[4];
};

template <>
struct Format<PixelFormatRgba8> {
    static constexpr uint32_t channels = 4;
    using Pixel = uint8_t;
    using Sample = Rgba16;
    static uint32_t fetch(const Level& l, int32_t x, int32_t y, uint32_t k) {
        const uint8_t* t = l.texel<uint8_t>(x, y, 4);
        return t ? t[k] : 0u;
    }
    static Sample nearest(const Level& l, const Position& p) {
        Sample s;
        for (uint32_t k = 0; k < 4; ++k) s.c[k] = fetch(l, p.x, p.y, k) * 257u;
        return s;
    }
    static Sample bilinear(const Level& l, const Position& p) {
        const uint32_t e = p.fy * 257u;
        Sample s;
        for (uint32_t k = 0; k < 4; ++k) {
            const uint32_t v00 = fetch(l, p.x, p.y, k), v10 = fetch(l, p.x + 1, p.y, k);
            const uint32_t v01 = fetch(l, p.x, p.y + 1, k), v11 = fetch(l, p.x + 1, p.y + 1, k);
            const uint32_t top = (256u * v00 + p.fx * (v10 - v00)) & 0xffffu;
            const uint32_t bottom = (256u * v01 + p.fx * (v11 - v01)) & 0xffffu;
            s.c[k] = (top - mul16(top, e) + mul16(bottom, e)) & 0xffffu;
        }
        return s;
    }
    // In 16-bit fixed point, each byte widened as b x 257, sums saturated.
    static void composite(uint8_t* d, const Sample& s, const Splat& splat, uint32_t mode) {
        const float a = splat.alpha;
        const float colour[3] = {splat.red * a, splat.green * a, splat.blue * a};
        const uint32_t ca = limitedTruncate(static_cast<float>(s.c[3]) * a, 65535.0f);
        const uint32_t k = 65535u - ca;
        for (uint32_t x = 0; x < 3; ++x) {
            const uint32_t c = limitedTruncate(static_cast<float>(s.c[x]) * colour[x], 65535.0f);
            const uint32_t old = d[x] * 257u;
            const uint32_t term = (mode & 2u) ? mul16(c, s.c[3]) : c;
            const uint32_t base = (mode & 1u) ? mul16(k, old) : old;
            const uint32_t r = term + base;
            d[x] = static_cast<uint8_t>((r > 65535u ? 65535u : r) >> 8);
        }
        d[3] = static_cast<uint8_t>((ca + mul16(k, d[3] * 257u)) >> 8);
    }
};

struct Rgba32 {
    float c[4];
};

template <>
struct Format<PixelFormatRgba32F> {
    static constexpr uint32_t channels = 4;
    using Pixel = float;
    using Sample = Rgba32;
    static float fetch(const Level& l, int32_t x, int32_t y, uint32_t k) {
        const float* t = l.texel<float>(x, y, 4);
        return t ? t[k] : 0.0f;
    }
    static Sample nearest(const Level& l, const Position& p) {
        Sample s;
        for (uint32_t k = 0; k < 4; ++k) s.c[k] = fetch(l, p.x, p.y, k);
        return s;
    }
    static Sample bilinear(const Level& l, const Position& p) {
        const float f = static_cast<float>(p.fx) * (1.0f / 256.0f), e = static_cast<float>(p.fy) * (1.0f / 256.0f);
        Sample s;
        for (uint32_t k = 0; k < 4; ++k) {
            const float v00 = fetch(l, p.x, p.y, k), v10 = fetch(l, p.x + 1, p.y, k);
            const float v01 = fetch(l, p.x, p.y + 1, k), v11 = fetch(l, p.x + 1, p.y + 1, k);
            const float top = v00 + f * (v10 - v00), bottom = v01 + f * (v11 - v01);
            s.c[k] = top + e * (bottom - top);
        }
        return s;
    }
    static void composite(float* d, const Sample& s, const Splat& splat, uint32_t mode) {
        const float a = splat.alpha;
        const float colour[3] = {splat.red * a, splat.green * a, splat.blue * a};
        const float ca = s.c[3] * a, k = 1.0f - ca;
        for (uint32_t x = 0; x < 3; ++x) {
            const float c = (mode & 2u) ? (s.c[x] * colour[x]) * s.c[3] : s.c[x] * colour[x];
            d[x] = (mode & 1u) ? c + d[x] * k : c + d[x];
        }
        d[3] = k * d[3] + ca;
    }
};

// ---- One splat -----------------------------------------------------------------------------
// The level a bilinear splat samples: log2 of the longer footprint of a pixel
// step in level-0 texels, rounded.
uint32_t footprintLevel(float sx, float sy, float tx, float ty, const TiledImage* level0, uint32_t maxLevel) {
    const float w0 = static_cast<float>(1u << level0->log2Width), h0 = static_cast<float>(1u << level0->log2Height);
    const float ex = (sx * w0) * (sx * w0) + (tx * h0) * (tx * h0);
    const float ey = (sy * w0) * (sy * w0) + (ty * h0) * (ty * h0);
    const uint32_t n = static_cast<uint32_t>(truncate(ex > ey ? ex : ey));
    if (n <= 1u) return 0;
    const uint32_t level = (floorLog2(n) + 1u) >> 1;
    return level < maxLevel ? level : maxLevel;
}

// 16.16 of a single-precision value, by truncation.
inline uint32_t fixed16(float x) { return static_cast<uint32_t>(truncate(x * 65536.0f)); }
// 16.16 to 24.8, flooring.
inline uint32_t to24_8(uint32_t x) { return static_cast<uint32_t>(static_cast<int32_t>(x) >> 8); }

template <PixelFormat F, bool Nearest>
void drawImageSplat(const SplatParams& params, TiledImage* out, const Splat& s, const SplatStripCover& cover) {
    using Fmt = Format<F>;
    const float s0 = 0.5f * s.uStart + 0.5f, sx = 0.5f * s.dudx, sy = 0.5f * s.dudy;
    const float t0 = 0.5f * s.vStart + 0.5f, tx = 0.5f * s.dvdx, ty = 0.5f * s.dvdy;
    uint32_t levelIndex = 0;
    if (!Nearest && params.shapeOrMaxLevel > 0) {
        const uint32_t maxLevel = params.shapeOrMaxLevel < kSplatMaxMipLevel ? params.shapeOrMaxLevel : kSplatMaxMipLevel;
        levelIndex = footprintLevel(sx, sy, tx, ty, params.mipChain[0], maxLevel);
    }
    const TiledImage* image = params.mipChain[levelIndex];
    if (!splatImageFits(image, F)) return;
    const Level level(image);

    const float wl = static_cast<float>(level.width), hl = static_cast<float>(level.height);
    const float h = Nearest ? 0.0f : 0.5f, m = static_cast<float>(cover.firstColumnOffset);
    const uint32_t sX = fixed16((wl * s0 - h) + m * (wl * sx)), aX = fixed16(wl * sx), bX = fixed16(wl * sy);
    const uint32_t sY = fixed16((hl * t0 - h) + m * (hl * tx)), aY = fixed16(hl * tx), bY = fixed16(hl * ty);
    uint32_t laneX[4], laneY[4];
    for (uint32_t i = 0; i < 4; ++i) {
        laneX[i] = to24_8(sX + i * aX);
        laneY[i] = to24_8(sY + i * aY);
    }
    const uint32_t groupX = to24_8(4u * aX), groupY = to24_8(4u * aY);
    const uint32_t rowX = to24_8(bX), rowY = to24_8(bY);

    auto* pixels = static_cast<typename Fmt::Pixel*>(out->pixels);
    const uint32_t mode = params.imageMode;
    uint32_t x = cover.xPart;
    for (uint32_t g = 0; g < cover.groups; ++g) {
        for (uint32_t i = 0; i < 4; ++i) {
            uint32_t px = laneX[i], py = laneY[i];
            uint32_t y = cover.yPart;
            for (uint32_t r = 0; r < cover.rows; ++r) {
                const Position p{static_cast<int32_t>(px) >> 8, static_cast<int32_t>(py) >> 8, px & 255u, py & 255u};
                const typename Fmt::Sample sample = Nearest ? Fmt::nearest(level, p) : Fmt::bilinear(level, p);
                Fmt::composite(pixels + size_t{(x | y) + i} * Fmt::channels, sample, s, mode);
                px += rowX;
                py += rowY;
                y = cover.nextRow(y);
            }
            laneX[i] += groupX;
            laneY[i] += groupY;
        }
        x = cover.nextGroup(x);
    }
}

template <PixelFormat F, bool Nearest>
void renderImageSplats(KernelTask* task) {
    const KernelJob* job = task->job;
    const SplatParams* params = jobParams<SplatParams>(job);
    TiledImage* out = job->output;
    if (!splatImageFits(out, F) || !params->mipChain || !splatImageFits(params->mipChain[0], F)) return;
    const TiledStepMasks masks = tiledStepMasks(out->log2Width, out->log2Height);
    SplatStripCover cover;
    for (const Splat* s = params->firstSplat; s < params->endSplat; ++s)
        if (splatStripCover(*s, params->stripBegin, params->stripEnd, out->log2Width, masks, &cover))
            drawImageSplat<F, Nearest>(*params, out, *s, cover);
}

}  // namespace

void renderImageSplatsImpl(KernelTask* task, PixelFormat format, bool nearest) {
    switch (format) {
        case PixelFormatL16:
            return nearest ? renderImageSplats<PixelFormatL16, true>(task)
                           : renderImageSplats<PixelFormatL16, false>(task);
        case PixelFormatL32F:
            return nearest ? renderImageSplats<PixelFormatL32F, true>(task)
                           : renderImageSplats<PixelFormatL32F, false>(task);
        case PixelFormatRgba8:
            return nearest ? renderImageSplats<PixelFormatRgba8, true>(task)
                           : renderImageSplats<PixelFormatRgba8, false>(task);
        case PixelFormatRgba32F:
            return nearest ? renderImageSplats<PixelFormatRgba32F, true>(task)
                           : renderImageSplats<PixelFormatRgba32F, false>(task);
        default:
            return;
    }
}

void renderImageSplatsNearestL16(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatL16, true); }
void renderImageSplatsNearestL32F(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatL32F, true); }
void renderImageSplatsNearestRgba8(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatRgba8, true); }
void renderImageSplatsNearestRgba32F(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatRgba32F, true); }
void renderImageSplatsBilinearL16(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatL16, false); }
void renderImageSplatsBilinearL32F(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatL32F, false); }
void renderImageSplatsBilinearRgba8(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatRgba8, false); }
void renderImageSplatsBilinearRgba32F(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatRgba32F, false); }

}  // namespace quorvelin
