#include "kernels/image/resize.h"

#include <emmintrin.h>

#include <cstring>

#include "core/image.h"
#include "graph/kernel_dispatch.h"
#include "kernels/image/pixel_format.h"
#include "kernels/image/simd.h"

namespace quorvelin {

const uint32_t resizeOpcodes[9] = {0xF10, 0xF18, 0x1D09, 0xF14, 0x1D09, 0xF08, 0x1D09, 0xF0C, 0xF04};

namespace {

// Per-format pixel arithmetic. Integer formats average in pairs, rounding up;
// floats weight and sum in the stated order.
struct L16Ops {
    using T = uint16_t;
    static T avg(T a, T b) { return static_cast<T>((uint32_t{a} + b + 1) >> 1); }
    static T up(T c, T p) { return avg(c, avg(c, p)); }
    static T quad(T tl, T tr, T bl, T br) { return avg(avg(tl, bl), avg(tr, br)); }
    static T pair(T a, T b) { return avg(a, b); }
};

struct Rgba8Ops {
    using T = uint32_t;
    static T avg(T a, T b) { return (a | b) - (((a ^ b) >> 1) & 0x7f7f7f7fu); }
    static T up(T c, T p) { return avg(c, avg(c, p)); }
    static T quad(T tl, T tr, T bl, T br) { return avg(avg(tl, tr), avg(bl, br)); }
    static T pair(T a, T b) { return avg(a, b); }
};

struct L32FOps {
    using T = float;
    static T up(T c, T p) { return p * 0.25f + c * 0.75f; }
    static T quad(T tl, T tr, T bl, T br) { return (((tl + tr) + br) + bl) * 0.25f; }
    static T pair(T a, T b) { return (a + b) * 0.5f; }
};

struct Rgba32FOps {
    struct T {
        __m128 v;
    };
    static T up(T c, T p) {
        return T{_mm_add_ps(_mm_mul_ps(p.v, _mm_set1_ps(0.25f)), _mm_mul_ps(c.v, _mm_set1_ps(0.75f)))};
    }
    static T quad(T tl, T tr, T bl, T br) {
        return T{_mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(tl.v, tr.v), bl.v), br.v), _mm_set1_ps(0.25f))};
    }
    static T pair(T a, T b) { return T{_mm_mul_ps(_mm_add_ps(a.v, b.v), _mm_set1_ps(0.5f))}; }
};

template <typename Ops>
struct Access {
    using T = typename Ops::T;
    static constexpr uint64_t bytes = sizeof(T);
    static T load(const uint8_t* base, uint64_t index) {
        T v;
        std::memcpy(&v, base + index * bytes, sizeof(T));
        return v;
    }
    static void store(uint8_t* out, T v) { std::memcpy(out, &v, sizeof(T)); }
};

// Source of a tile call when input 1 has the output's format and the given
// size relation; null otherwise, and the tile is left alone.
const TiledImage* checkedSource(const KernelTask* task, int32_t dw, int32_t dh, bool swap) {
    if (task->phase != KernelTaskPhaseRunTile || !task->outputTile) return nullptr;
    const TiledImage* out = task->job->output;
    const TiledImage* src = task->job->input1;
    if (!src->pixels || pixelFormatCode(src->format) != pixelFormatCode(out->format)) return nullptr;
    const int32_t ow = swap ? out->log2Height : out->log2Width;
    const int32_t oh = swap ? out->log2Width : out->log2Height;
    if (src->log2Width != ow + dw || src->log2Height != oh + dh || src->log2Width < 4 || src->log2Height < 4)
        return nullptr;
    return src;
}

// Output pixel (X, Y) of the current tile, walked in memory order.
template <typename Fn>
inline void forEachTilePixel(const KernelTask* task, Fn fn) {
    const uint32_t x0 = task->tileX * 16, y0 = task->tileY * 16;
    uint32_t n = 0;
    for (uint32_t s = 0; s < 4; ++s)
        for (uint32_t r = 0; r < 16; ++r)
            for (uint32_t i = 0; i < 4; ++i) fn(n++, x0 + 4 * s + i, y0 + r);
}

// Neighbour coordinate on an axis of `size` pixels: wrap, or clamp with the
// axis's no-wrap bit.
inline uint32_t neighbour(int64_t c, uint32_t size, bool clamp) {
    if (c < 0) return clamp ? 0 : size - 1;
    if (c >= size) return clamp ? size - 1 : 0;
    return static_cast<uint32_t>(c);
}

// ---- Enlargement ----------------------------------------------------------------
template <typename Ops>
void upsampleBoth(KernelTask* task) {
    using A = Access<Ops>;
    const TiledImage* src = checkedSource(task, -1, -1, false);
    if (!src) return;
    uint32_t flags;
    std::memcpy(&flags, task->job->params, 4);
    const bool clampX = flags & EdgeFlagNoWrapX, clampY = flags & EdgeFlagNoWrapY;
    const uint32_t w = src->log2Width, width = 1u << w, height = 1u << src->log2Height;
    const auto* base = static_cast<const uint8_t*>(src->pixels);
    auto* out = static_cast<uint8_t*>(task->outputTile);
    forEachTilePixel(task, [&](uint32_t n, uint32_t X, uint32_t Y) {
        const uint32_t c = X >> 1, j = Y >> 1;
        const uint32_t cn = neighbour(static_cast<int64_t>(c) + ((X & 1) ? 1 : -1), width, clampX);
        const uint32_t jn = neighbour(static_cast<int64_t>(j) + ((Y & 1) ? 1 : -1), height, clampY);
        const auto across = [&](uint32_t row) {
            return Ops::up(A::load(base, TiledPixelIndex(c, row, w)), A::load(base, TiledPixelIndex(cn, row, w)));
        };
        A::store(out + n * A::bytes, Ops::up(across(j), across(jn)));
    });
}

template <typename Ops>
void upsampleOneAxis(KernelTask* task, bool alongX) {
    using A = Access<Ops>;
    const TiledImage* src = checkedSource(task, alongX ? -1 : 0, alongX ? 0 : -1, false);
    if (!src) return;
    uint32_t flags;
    std::memcpy(&flags, task->job->params, 4);
    const bool clamp = alongX ? (flags & EdgeFlagNoWrapX) : (flags & EdgeFlagNoWrapY);
    const uint32_t w = src->log2Width;
    const uint32_t size = alongX ? 1u << w : 1u << src->log2Height;
    const auto* base = static_cast<const uint8_t*>(src->pixels);
    auto* out = static_cast<uint8_t*>(task->outputTile);
    forEachTilePixel(task, [&](uint32_t n, uint32_t X, uint32_t Y) {
        const uint32_t e = alongX ? X : Y;
        const uint32_t c = e >> 1;
        const uint32_t cn = neighbour(static_cast<int64_t>(c) + ((e & 1) ? 1 : -1), size, clamp);
        const uint64_t here = alongX ? TiledPixelIndex(c, Y, w) : TiledPixelIndex(X, c, w);
        const uint64_t there = alongX ? TiledPixelIndex(cn, Y, w) : TiledPixelIndex(X, cn, w);
        A::store(out + n * A::bytes, Ops::up(A::load(base, here), A::load(base, there)));
    });
}

template <bool AlongX>
void upsampleOneAxisAnyFormat(KernelTask* task) {
    switch (KernelVariantIndex(task->job->output->format)) {
        case 0: upsampleOneAxis<L16Ops>(task, AlongX); break;
        case 1: upsampleOneAxis<L32FOps>(task, AlongX); break;
        case 2: upsampleOneAxis<Rgba8Ops>(task, AlongX); break;
        default: upsampleOneAxis<Rgba32FOps>(task, AlongX); break;
    }
}

// ---- Reduction --------------------------------------------------------------------
template <typename Ops>
void downsampleBoth(KernelTask* task) {
    using A = Access<Ops>;
    const TiledImage* src = checkedSource(task, 1, 1, false);
    if (!src) return;
    const uint32_t w = src->log2Width;
    const auto* base = static_cast<const uint8_t*>(src->pixels);
    auto* out = static_cast<uint8_t*>(task->outputTile);
    forEachTilePixel(task, [&](uint32_t n, uint32_t X, uint32_t Y) {
        // The 2x2 block lies in one source strip: columns 2X and 2X + 1 share
        // it, and so do rows 2Y and 2Y + 1.
        const uint64_t tl = TiledPixelIndex(2 * X, 2 * Y, w);
        A::store(out + n * A::bytes,
                 Ops::quad(A::load(base, tl), A::load(base, tl + 1), A::load(base, tl + 4), A::load(base, tl + 5)));
    });
}

template <typename Ops>
void downsampleOneAxis(KernelTask* task, bool alongX) {
    using A = Access<Ops>;
    const TiledImage* src = checkedSource(task, alongX ? 1 : 0, alongX ? 0 : 1, false);
    if (!src) return;
    const uint32_t w = src->log2Width;
    const auto* base = static_cast<const uint8_t*>(src->pixels);
    auto* out = static_cast<uint8_t*>(task->outputTile);
    forEachTilePixel(task, [&](uint32_t n, uint32_t X, uint32_t Y) {
        const uint64_t first = alongX ? TiledPixelIndex(2 * X, Y, w) : TiledPixelIndex(X, 2 * Y, w);
        const uint64_t second = first + (alongX ? 1 : 4);
        A::store(out + n * A::bytes, Ops::pair(A::load(base, first), A::load(base, second)));
    });
}

// ---- Transposition --------------------------------------------------------------------
template <uint32_t PixelBytes>
void transposeTile(KernelTask* task) {
    const TiledImage* src = checkedSource(task, 0, 0, true);
    if (!src) return;
    const auto* tile = static_cast<const uint8_t*>(src->pixels) +
                       tilePixelOffset(task->tileY, task->tileX, src->log2Width) * PixelBytes;
    auto* out = static_cast<uint8_t*>(task->outputTile);
    // Output pixel (x, y) of the tile is input pixel (y, x): 4x4 blocks swap
    // strip and row-group, and each block is transposed.
    for (uint32_t s = 0; s < 4; ++s)
        for (uint32_t b = 0; b < 4; ++b) {
            const uint8_t* in = tile + (b * 64 + s * 16) * PixelBytes;
            uint8_t* o = out + (s * 64 + b * 16) * PixelBytes;
            if constexpr (PixelBytes == 4) {
                __m128 r0 = simd::loadf(in), r1 = simd::loadf(in + 16), r2 = simd::loadf(in + 32),
                       r3 = simd::loadf(in + 48);
                _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
                simd::storef(o, r0);
                simd::storef(o + 16, r1);
                simd::storef(o + 32, r2);
                simd::storef(o + 48, r3);
            } else if constexpr (PixelBytes == 2) {
                const __m128i a = _mm_unpacklo_epi16(simd::load64(in), simd::load64(in + 8));
                const __m128i c = _mm_unpacklo_epi16(simd::load64(in + 16), simd::load64(in + 24));
                const __m128i lo = _mm_unpacklo_epi32(a, c), hi = _mm_unpackhi_epi32(a, c);
                simd::store(o, lo);
                simd::store(o + 16, hi);
            } else {
                for (uint32_t y = 0; y < 4; ++y)
                    for (uint32_t x = 0; x < 4; ++x)
                        std::memcpy(o + (y * 4 + x) * PixelBytes, in + (x * 4 + y) * PixelBytes, PixelBytes);
            }
        }
}

}  // namespace

void upsample2xL16(KernelTask* task) { upsampleBoth<L16Ops>(task); }
void upsample2xL32F(KernelTask* task) { upsampleBoth<L32FOps>(task); }
void upsample2xRgba8(KernelTask* task) { upsampleBoth<Rgba8Ops>(task); }
void upsample2xRgba32F(KernelTask* task) { upsampleBoth<Rgba32FOps>(task); }
void upsample2xH(KernelTask* task) { upsampleOneAxisAnyFormat<true>(task); }
void upsample2xV(KernelTask* task) { upsampleOneAxisAnyFormat<false>(task); }
void downsample2xL16(KernelTask* task) { downsampleBoth<L16Ops>(task); }
void downsample2xL32F(KernelTask* task) { downsampleBoth<L32FOps>(task); }
void downsample2xRgba8(KernelTask* task) { downsampleBoth<Rgba8Ops>(task); }
void downsample2xRgba32F(KernelTask* task) { downsampleBoth<Rgba32FOps>(task); }
void downsample2xHL16(KernelTask* task) { downsampleOneAxis<L16Ops>(task, true); }
void downsample2xHL32F(KernelTask* task) { downsampleOneAxis<L32FOps>(task, true); }
void downsample2xHRgba8(KernelTask* task) { downsampleOneAxis<Rgba8Ops>(task, true); }
void downsample2xHRgba32F(KernelTask* task) { downsampleOneAxis<Rgba32FOps>(task, true); }
void downsample2xVL16(KernelTask* task) { downsampleOneAxis<L16Ops>(task, false); }
void downsample2xVL32F(KernelTask* task) { downsampleOneAxis<L32FOps>(task, false); }
void downsample2xVRgba8(KernelTask* task) { downsampleOneAxis<Rgba8Ops>(task, false); }
void downsample2xVRgba32F(KernelTask* task) { downsampleOneAxis<Rgba32FOps>(task, false); }
void transposeTilesL16(KernelTask* task) { transposeTile<2>(task); }
void transposeTilesL32F(KernelTask* task) { transposeTile<4>(task); }
void transposeTilesRgba8(KernelTask* task) { transposeTile<4>(task); }
void transposeTilesRgba32F(KernelTask* task) { transposeTile<16>(task); }

}  // namespace quorvelin
