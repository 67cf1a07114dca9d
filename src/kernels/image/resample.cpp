#include "kernels/image/resample.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/image.h"
#include "core/numeric.h"
#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {
constexpr uint32_t kGroupL16 = 0;
constexpr uint32_t kGroupRgba8 = 8;
constexpr uint32_t kGroupL32F = 16;
constexpr uint32_t kGroupRgba32F = 24;
constexpr uint32_t kNoSampling = ~0u;

// What the set-up derives, kept behind the border value.
struct ResampleState {
    uint32_t selector;
    uint32_t xMask, yMask;
    uint32_t xLimit, yLimit;
    uint32_t xAll;
    uint32_t sourceLog2Width, sourceLog2Height;
    uint64_t startX, startY;  // 32.32, plain
    uint64_t m00, m01, m10, m11;  // 32.32, plain, two's complement
    // Tiled steps per axis: one column, two columns, four columns, one row.
    uint64_t stepX[4];
    uint64_t stepY[4];
    uint64_t maskX64, maskY64;
    uint8_t border[16];
};
constexpr uint32_t kStateOffset = sizeof(ResampleParams);
static_assert(kStateOffset + sizeof(ResampleState) <= kKernelParamBytes, "state fits the job");

ResampleState* stateOf(KernelJob* job) { return reinterpret_cast<ResampleState*>(job->params + kStateOffset); }

uint64_t tiledStepX(uint64_t v) {
    return uint64_t{tiledXPart(static_cast<uint32_t>(v >> 32)) | 0x3cu} << 32 | static_cast<uint32_t>(v);
}
uint64_t tiledStepY(uint64_t v, uint32_t log2Width, uint32_t xAll) {
    return uint64_t{tiledYPart(static_cast<uint32_t>(v >> 32), log2Width) | xAll} << 32 | static_cast<uint32_t>(v);
}

inline uint64_t advance(uint64_t position, uint64_t step, uint64_t mask) { return (position + step) & mask; }
inline uint32_t high(uint64_t v) { return static_cast<uint32_t>(v >> 32); }


// Pixel access per format.
struct L16Pixel {
    using Sample = uint32_t;
    static constexpr uint32_t bytes = 2;
    static Sample load(const uint8_t* src, uint32_t index) {
        uint16_t v;
        std::memcpy(&v, src + uint64_t{index} * 2, 2);
        return v > 32767 ? 32767u : v;
    }
    static Sample border(const uint8_t* b) {
        uint16_t v;
        std::memcpy(&v, b, 2);
        return v > 32767 ? 32767u : v;
    }
    static void store(uint8_t* out, Sample s) {
        const uint16_t v = static_cast<uint16_t>(s);
        std::memcpy(out, &v, 2);
    }
};

struct Rgba8Pixel {
    using Sample = uint32_t;
    static constexpr uint32_t bytes = 4;
    static Sample load(const uint8_t* src, uint32_t index) {
        uint32_t v;
        std::memcpy(&v, src + uint64_t{index} * 4, 4);
        return v;
    }
    static Sample border(const uint8_t* b) {
        uint32_t v;
        std::memcpy(&v, b, 4);
        return v;
    }
    static void store(uint8_t* out, Sample s) { std::memcpy(out, &s, 4); }
};

struct L32FPixel {
    using Sample = float;
    static constexpr uint32_t bytes = 4;
    static Sample load(const uint8_t* src, uint32_t index) {
        float v;
        std::memcpy(&v, src + uint64_t{index} * 4, 4);
        return v;
    }
    static Sample border(const uint8_t* b) {
        float v;
        std::memcpy(&v, b, 4);
        return v;
    }
    static void store(uint8_t* out, Sample s) { std::memcpy(out, &s, 4); }
};

struct Rgba32FPixel {
    using Sample = __m128;
    static constexpr uint32_t bytes = 16;
    static Sample load(const uint8_t* src, uint32_t index) { return simd::loadf(src + uint64_t{index} * 16); }
    static Sample border(const uint8_t* b) { return simd::loadf(b); }
    static void store(uint8_t* out, Sample s) { simd::storef(out, s); }
};

template <typename P>
typename P::Sample bilinear(typename P::Sample tl, typename P::Sample tr, typename P::Sample bl,
                            typename P::Sample br, uint32_t fx16, uint32_t fy16);

template <>
float bilinear<L32FPixel>(float tl, float tr, float bl, float br, uint32_t fx16, uint32_t fy16) {
    const float fx = static_cast<float>(fx16) * (1.0f / 65536.0f);
    const float fy = static_cast<float>(fy16) * (1.0f / 65536.0f);
    const float top = tl + (tr - tl) * fx;
    const float bottom = bl + (br - bl) * fx;
    return top + (bottom - top) * fy;
}

template <>
__m128 bilinear<Rgba32FPixel>(__m128 tl, __m128 tr, __m128 bl, __m128 br, uint32_t fx16, uint32_t fy16) {
    const __m128 fx = _mm_set1_ps(static_cast<float>(fx16) * (1.0f / 65536.0f));
    const __m128 fy = _mm_set1_ps(static_cast<float>(fy16) * (1.0f / 65536.0f));
    const __m128 top = _mm_add_ps(tl, _mm_mul_ps(_mm_sub_ps(tr, tl), fx));
    const __m128 bottom = _mm_add_ps(bl, _mm_mul_ps(_mm_sub_ps(br, bl), fx));
    return _mm_add_ps(top, _mm_mul_ps(_mm_sub_ps(bottom, top), fy));
}

// The four samples around one bilinear position, border-substituted.
template <typename P, bool NoWrapX, bool NoWrapY, bool AllBorder = false>
inline void gatherQuad(const ResampleState& st, const uint8_t* src, typename P::Sample border, uint64_t px,
                       uint64_t py, typename P::Sample* tl, typename P::Sample* tr, typename P::Sample* bl,
                       typename P::Sample* br) {
    if constexpr (AllBorder) {
        *tl = *tr = *bl = *br = border;
        return;
    }
    const uint32_t x = high(px), y = high(py);
    const uint32_t x1 = (x + 0x3du) & st.xMask;
    const uint32_t y1 = (y + (st.xAll | 4u)) & st.yMask;
    const bool ox0 = NoWrapX && (x & ~st.xLimit), ox1 = NoWrapX && (x1 & ~st.xLimit);
    const bool oy0 = NoWrapY && (y & ~st.yLimit), oy1 = NoWrapY && (y1 & ~st.yLimit);
    *tl = P::load(src, (ox0 || oy0) ? 0 : (x | y));
    *tr = P::load(src, (ox1 || oy0) ? 0 : (x1 | y));
    *bl = P::load(src, (ox0 || oy1) ? 0 : (x | y1));
    *br = P::load(src, (ox1 || oy1) ? 0 : (x1 | y1));
    if constexpr (NoWrapX || NoWrapY) {
        if (ox0 || oy0) *tl = border;
        if (ox1 || oy0) *tr = border;
        if (ox0 || oy1) *bl = border;
        if (ox1 || oy1) *br = border;
    }
}

// One sample at a tiled position; outside samples read pixel 0 and are
// replaced by the border value.
template <typename P, bool Bilinear, bool NoWrapX, bool NoWrapY, bool AllBorder>
inline typename P::Sample samplePixel(const ResampleState& st, const uint8_t* src, typename P::Sample border,
                                      uint64_t px, uint64_t py) {
    if constexpr (AllBorder && !Bilinear) {
        return border;
    } else if constexpr (!Bilinear) {
        const uint32_t x = high(px), y = high(py);
        const bool outside = (NoWrapX && (x & ~st.xLimit)) || (NoWrapY && (y & ~st.yLimit));
        const typename P::Sample s = P::load(src, outside ? 0 : (x | y));
        return outside ? border : s;
    } else {
        typename P::Sample tl, tr, bl, br;
        gatherQuad<P, NoWrapX, NoWrapY, AllBorder>(st, src, border, px, py, &tl, &tr, &bl, &br);
        return bilinear<P>(tl, tr, bl, br, static_cast<uint32_t>(px) >> 16, static_cast<uint32_t>(py) >> 16);
    }
}

using TileSampler = void (*)(const ResampleState& st, const uint8_t* src, uint8_t* out, uint64_t px, uint64_t py);

// Walks the output tile in memory order: strips, rows, pixels. AllBorder:
// every sample of the tile is known to be outside, so none is read.
template <typename P, bool Bilinear, bool NoWrapX, bool NoWrapY, bool AllBorder = false>
void sampleTile(const ResampleState& st, const uint8_t* src, uint8_t* out, uint64_t px, uint64_t py) {
    const typename P::Sample border = P::border(st.border);
    uint64_t stripX = px, stripY = py;
    for (uint32_t s = 0; s < 4; ++s) {
        uint64_t rowX = stripX, rowY = stripY;
        for (uint32_t r = 0; r < 16; ++r) {
            const uint64_t x1 = advance(rowX, st.stepX[0], st.maskX64), y1 = advance(rowY, st.stepY[0], st.maskY64);
            const uint64_t x2 = advance(rowX, st.stepX[1], st.maskX64), y2 = advance(rowY, st.stepY[1], st.maskY64);
            const uint64_t x3 = advance(x2, st.stepX[0], st.maskX64), y3 = advance(y2, st.stepY[0], st.maskY64);
            P::store(out, samplePixel<P, Bilinear, NoWrapX, NoWrapY, AllBorder>(st, src, border, rowX, rowY));
            P::store(out + P::bytes, samplePixel<P, Bilinear, NoWrapX, NoWrapY, AllBorder>(st, src, border, x1, y1));
            P::store(out + 2 * P::bytes, samplePixel<P, Bilinear, NoWrapX, NoWrapY, AllBorder>(st, src, border, x2, y2));
            P::store(out + 3 * P::bytes, samplePixel<P, Bilinear, NoWrapX, NoWrapY, AllBorder>(st, src, border, x3, y3));
            out += 4 * P::bytes;
            rowX = advance(rowX, st.stepX[3], st.maskX64);
            rowY = advance(rowY, st.stepY[3], st.maskY64);
        }
        stripX = advance(stripX, st.stepX[2], st.maskX64);
        stripY = advance(stripY, st.stepY[2], st.maskY64);
    }
}

// Fractions of four positions, the top 16 bits of each low word, each
// repeated across 16-bit lanes: lo holds pixels 0 and 1, hi pixels 2 and 3.
inline __m128i fractions16(uint64_t p0, uint64_t p1, uint64_t p2, uint64_t p3) {
    const __m128i v = _mm_srli_epi32(_mm_set_epi32(static_cast<int32_t>(p3), static_cast<int32_t>(p2),
                                                   static_cast<int32_t>(p1), static_cast<int32_t>(p0)),
                                     16);
    __m128i s = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 2, 0, 0));
    return _mm_shufflehi_epi16(s, _MM_SHUFFLE(2, 2, 0, 0));  // f0 f0 f1 f1 f2 f2 f3 f3
}

inline __m128i set4x32(const uint32_t* v) {
    return _mm_set_epi32(static_cast<int32_t>(v[3]), static_cast<int32_t>(v[2]), static_cast<int32_t>(v[1]),
                         static_cast<int32_t>(v[0]));
}

// Rgba8: each channel widened to 16 bits plus one and weighted by 65535 - f
// and f through the high half of the product; four pixels at once.
inline __m128i bilinearRgba8x4(const uint32_t* tl, const uint32_t* tr, const uint32_t* bl, const uint32_t* br,
                               __m128i fx, __m128i fy) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi16(1);
    const __m128i ones = _mm_set1_epi16(-1);
    const __m128i wx[2] = {_mm_unpacklo_epi32(fx, fx), _mm_unpackhi_epi32(fx, fx)};
    const __m128i wy[2] = {_mm_unpacklo_epi32(fy, fy), _mm_unpackhi_epi32(fy, fy)};
    const __m128i vtl = set4x32(tl), vtr = set4x32(tr), vbl = set4x32(bl), vbr = set4x32(br);
    __m128i result[2];
    for (int h = 0; h < 2; ++h) {
        const auto widen = [&](__m128i v) {
            return _mm_add_epi16(h ? _mm_unpackhi_epi8(v, zero) : _mm_unpacklo_epi8(v, zero), one);
        };
        const __m128i wxInv = _mm_xor_si128(wx[h], ones), wyInv = _mm_xor_si128(wy[h], ones);
        const __m128i top = _mm_adds_epi16(_mm_mulhi_epu16(widen(vtl), wxInv), _mm_mulhi_epu16(widen(vtr), wx[h]));
        const __m128i bottom =
            _mm_adds_epi16(_mm_mulhi_epu16(widen(vbl), wxInv), _mm_mulhi_epu16(widen(vbr), wx[h]));
        result[h] = _mm_adds_epi16(_mm_mulhi_epu16(_mm_add_epi16(top, one), wyInv),
                                   _mm_mulhi_epu16(_mm_add_epi16(bottom, one), wy[h]));
    }
    return _mm_packus_epi16(result[0], result[1]);
}

// lerp(a, b, f) = ((a + 1)(65535 - f)) >> 16 + ((b + 1) f) >> 16, saturated at 32767.
// Four L16 pixels at once, first and second samples in the low and high halves.
inline __m128i bilinearL16x4(const uint32_t* tl, const uint32_t* tr, const uint32_t* bl, const uint32_t* br,
                             __m128i fx, __m128i fy) {
    const __m128i one = _mm_set1_epi16(1);
    const __m128i ones = _mm_set1_epi16(-1);
    const __m128i limit = _mm_set1_epi16(32767);
    // f0 f1 f2 f3 repeated in both halves, then the low half turned to 65535 - f.
    const auto weights = [&](__m128i f) {
        const __m128i once = _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_shufflelo_epi16(f, _MM_SHUFFLE(3, 3, 2, 0)),
                                                                   _MM_SHUFFLE(3, 3, 2, 0)),
                                               _MM_SHUFFLE(2, 0, 2, 0));
        return _mm_xor_si128(once, _mm_unpacklo_epi64(ones, _mm_setzero_si128()));
    };
    const auto pair = [&](const uint32_t* a, const uint32_t* b) {
        return _mm_add_epi16(_mm_setr_epi16(static_cast<int16_t>(a[0]), static_cast<int16_t>(a[1]),
                                            static_cast<int16_t>(a[2]), static_cast<int16_t>(a[3]),
                                            static_cast<int16_t>(b[0]), static_cast<int16_t>(b[1]),
                                            static_cast<int16_t>(b[2]), static_cast<int16_t>(b[3])),
                             one);
    };
    const auto lerp = [&](__m128i samples, __m128i w) {
        const __m128i m = _mm_mulhi_epu16(samples, w);
        const __m128i sum = _mm_add_epi16(m, _mm_srli_si128(m, 8));
        return _mm_sub_epi16(sum, _mm_subs_epu16(sum, limit));
    };
    const __m128i wx = weights(fx);
    const __m128i top = lerp(pair(tl, tr), wx);
    const __m128i bottom = lerp(pair(bl, br), wx);
    return lerp(_mm_add_epi16(_mm_unpacklo_epi64(top, bottom), one), weights(fy));
}

// The tile walk of sampleTile, four bilinear outputs weighted per step.
template <typename P, bool NoWrapX, bool NoWrapY, bool AllBorder = false>
void sampleTileQuad(const ResampleState& st, const uint8_t* src, uint8_t* out, uint64_t px, uint64_t py) {
    const uint32_t border = P::border(st.border);
    uint64_t stripX = px, stripY = py;
    for (uint32_t s = 0; s < 4; ++s) {
        uint64_t rowX = stripX, rowY = stripY;
        for (uint32_t r = 0; r < 16; ++r) {
            const uint64_t x1 = advance(rowX, st.stepX[0], st.maskX64), y1 = advance(rowY, st.stepY[0], st.maskY64);
            const uint64_t x2 = advance(rowX, st.stepX[1], st.maskX64), y2 = advance(rowY, st.stepY[1], st.maskY64);
            const uint64_t x3 = advance(x2, st.stepX[0], st.maskX64), y3 = advance(y2, st.stepY[0], st.maskY64);
            uint32_t tl[4], tr[4], bl[4], br[4];
            gatherQuad<P, NoWrapX, NoWrapY, AllBorder>(st, src, border, rowX, rowY, &tl[0], &tr[0], &bl[0], &br[0]);
            gatherQuad<P, NoWrapX, NoWrapY, AllBorder>(st, src, border, x1, y1, &tl[1], &tr[1], &bl[1], &br[1]);
            gatherQuad<P, NoWrapX, NoWrapY, AllBorder>(st, src, border, x2, y2, &tl[2], &tr[2], &bl[2], &br[2]);
            gatherQuad<P, NoWrapX, NoWrapY, AllBorder>(st, src, border, x3, y3, &tl[3], &tr[3], &bl[3], &br[3]);
            const __m128i fx = fractions16(rowX, x1, x2, x3), fy = fractions16(rowY, y1, y2, y3);
            if constexpr (P::bytes == 4) {
                simd::store(out, bilinearRgba8x4(tl, tr, bl, br, fx, fy));
            } else {
                simd::store64(out, bilinearL16x4(tl, tr, bl, br, fx, fy));
            }
            out += 4 * P::bytes;
            rowX = advance(rowX, st.stepX[3], st.maskX64);
            rowY = advance(rowY, st.stepY[3], st.maskY64);
        }
        stripX = advance(stripX, st.stepX[2], st.maskX64);
        stripY = advance(stripY, st.stepY[2], st.maskY64);
    }
}

// Integer formats whose bilinear path weights four pixels per vector.
template <typename P>
constexpr bool quad = std::is_same_v<P, Rgba8Pixel> || std::is_same_v<P, L16Pixel>;

template <typename P>
constexpr TileSampler samplersOf(uint32_t flags) {
    switch (flags) {
        case 0: return sampleTile<P, false, false, false>;
        case 1: return sampleTile<P, false, true, false>;
        case 2: return sampleTile<P, false, false, true>;
        case 3: return sampleTile<P, false, true, true>;
        case 4: if constexpr (quad<P>) return sampleTileQuad<P, false, false>; else return sampleTile<P, true, false, false>;
        case 5: if constexpr (quad<P>) return sampleTileQuad<P, true, false>; else return sampleTile<P, true, true, false>;
        case 6: if constexpr (quad<P>) return sampleTileQuad<P, false, true>; else return sampleTile<P, true, false, true>;
        default: if constexpr (quad<P>) return sampleTileQuad<P, true, true>; else return sampleTile<P, true, true, true>;
    }
}

// The 32 paths, by selector: format group plus EdgeFlag bits.
const TileSampler kSamplers[32] = {
    samplersOf<L16Pixel>(0),     samplersOf<L16Pixel>(1),     samplersOf<L16Pixel>(2),
    samplersOf<L16Pixel>(3),     samplersOf<L16Pixel>(4),     samplersOf<L16Pixel>(5),
    samplersOf<L16Pixel>(6),     samplersOf<L16Pixel>(7),     samplersOf<Rgba8Pixel>(0),
    samplersOf<Rgba8Pixel>(1),   samplersOf<Rgba8Pixel>(2),   samplersOf<Rgba8Pixel>(3),
    samplersOf<Rgba8Pixel>(4),   samplersOf<Rgba8Pixel>(5),   samplersOf<Rgba8Pixel>(6),
    samplersOf<Rgba8Pixel>(7),   samplersOf<L32FPixel>(0),    samplersOf<L32FPixel>(1),
    samplersOf<L32FPixel>(2),    samplersOf<L32FPixel>(3),    samplersOf<L32FPixel>(4),
    samplersOf<L32FPixel>(5),    samplersOf<L32FPixel>(6),    samplersOf<L32FPixel>(7),
    samplersOf<Rgba32FPixel>(0), samplersOf<Rgba32FPixel>(1), samplersOf<Rgba32FPixel>(2),
    samplersOf<Rgba32FPixel>(3), samplersOf<Rgba32FPixel>(4), samplersOf<Rgba32FPixel>(5),
    samplersOf<Rgba32FPixel>(6), samplersOf<Rgba32FPixel>(7),
};

// Tiles whose every sample lies outside the source, by format group and
// bilinear bit: the border value goes through the same arithmetic unread.
template <typename P>
constexpr TileSampler outsideSamplerOf(bool bilinear) {
    if (!bilinear) return sampleTile<P, false, true, true, true>;
    if constexpr (quad<P>) return sampleTileQuad<P, true, true, true>;
    else return sampleTile<P, true, true, true, true>;
}
const TileSampler kOutsideSamplers[8] = {
    outsideSamplerOf<L16Pixel>(false),  outsideSamplerOf<L16Pixel>(true),
    outsideSamplerOf<Rgba8Pixel>(false), outsideSamplerOf<Rgba8Pixel>(true),
    outsideSamplerOf<L32FPixel>(false), outsideSamplerOf<L32FPixel>(true),
    outsideSamplerOf<Rgba32FPixel>(false), outsideSamplerOf<Rgba32FPixel>(true),
};

enum class TileReach { Mixed, Inside, Outside };

// Where the samples of the tile at output pixel (X, Y) fall on one no-wrap
// axis of `size` pixels. A position is affine in the output pixel, so the
// tile's positions lie between those of its corners; those are computed
// exactly, and only when they fit the 64-bit form the sampler uses is its
// integer part the true one. Bilinear samples also read the next pixel.
TileReach axisReach(uint64_t start, uint64_t alongX, uint64_t alongY, uint64_t X, uint64_t Y, uint32_t size,
                    bool bilinear) {
    using Wide = __int128;
    const Wide base = static_cast<int64_t>(start), a = static_cast<int64_t>(alongX),
               b = static_cast<int64_t>(alongY);
    Wide lo = base + a * static_cast<Wide>(X) + b * static_cast<Wide>(Y), hi = lo;
    for (uint32_t corner = 1; corner < 4; ++corner) {
        const Wide p = base + a * static_cast<Wide>(X + (corner & 1 ? 15 : 0)) +
                       b * static_cast<Wide>(Y + (corner & 2 ? 15 : 0));
        if (p < lo) lo = p;
        if (p > hi) hi = p;
    }
    constexpr Wide kOne = Wide{1} << 32;
    if (lo < -(Wide{1} << 63) || hi >= (Wide{1} << 63)) return TileReach::Mixed;
    const Wide reach = bilinear ? kOne : 0;
    if (lo >= 0 && hi + reach < Wide{size} * kOne) return TileReach::Inside;
    if (hi + reach < 0 || lo >= Wide{size} * kOne) return TileReach::Outside;
    return TileReach::Mixed;
}

// The sampler for one tile of a job with no-wrap axes: tiles wholly inside
// the source skip the edge tests, tiles wholly outside read nothing.
TileSampler tileSampler(const ResampleState& st, const KernelTask* task) {
    const uint32_t flags = st.selector & 7u, group = st.selector & ~7u;
    if (!(flags & 3u)) return kSamplers[st.selector];
    const bool bilinear = flags & EdgeFlagBilinear;
    const uint64_t X = uint64_t{task->tileX} * 16, Y = uint64_t{task->tileY} * 16;
    bool inside = true;
    if (flags & EdgeFlagNoWrapX) {
        const TileReach r = axisReach(st.startX, st.m00, st.m01, X, Y, 1u << st.sourceLog2Width, bilinear);
        if (r == TileReach::Outside) return kOutsideSamplers[group / 4 + bilinear];
        inside = r == TileReach::Inside;
    }
    if (flags & EdgeFlagNoWrapY) {
        const TileReach r = axisReach(st.startY, st.m10, st.m11, X, Y, 1u << st.sourceLog2Height, bilinear);
        if (r == TileReach::Outside) return kOutsideSamplers[group / 4 + bilinear];
        inside = inside && r == TileReach::Inside;
    }
    return kSamplers[inside ? st.selector & ~3u : st.selector];
}

uint32_t groupOf(uint8_t format) {
    switch (pixelFormatCode(format)) {
        case PixelFormatL16: return kGroupL16;
        case PixelFormatRgba8: return kGroupRgba8;
        case PixelFormatL32F: return kGroupL32F;
        case PixelFormatRgba32F: return kGroupRgba32F;
        default: return kNoSampling;
    }
}

void resampleAffine(KernelTask* task, uint32_t group) {
    KernelJob* job = task->job;
    if (task->phase & KernelTaskPhaseInit) {
        setupResample(job);
        ResampleState* st = stateOf(job);
        // Source and output must share the format the routine serves.
        if (st->selector != kNoSampling && groupOf(job->output->format) == group &&
            groupOf(job->input1->format) == group)
            st->selector = group | (job->edgeFlags & 7u);
        else
            st->selector = kNoSampling;
    }
    if (!(task->phase & KernelTaskPhaseRunTile)) return;
    const ResampleState* st = stateOf(job);
    if (st->selector == kNoSampling || !task->outputTile || !job->input1->pixels) return;
    const ResampleTileStart start = getResampleTileStart(task);
    const uint64_t px = uint64_t{start.xInt} << 32 | start.xFraction;
    const uint64_t py = uint64_t{start.yInt} << 32 | start.yFraction;
    tileSampler(*st, task)(*st, static_cast<const uint8_t*>(job->input1->pixels),
                            static_cast<uint8_t*>(task->outputTile), px, py);
}
}  // namespace

int64_t resampleFixed(float m) {
    // Finite and below 2^31 in magnitude, so that the integer part fits.
    constexpr float kLimit = 2147483520.0f;  // the largest float below 2^31
    float a = std::fabs(m);
    if (!(a == a)) a = 0.0f;
    if (a > kLimit) a = kLimit;
    const int32_t i = truncToInt32(a);
    const float fraction = a - static_cast<float>(i);
    const int32_t f = truncToInt32(fraction * 2147483648.0f);
    const uint64_t value = uint64_t{static_cast<uint32_t>(i)} << 32 | (static_cast<uint64_t>(static_cast<uint32_t>(f)) << 1);
    return static_cast<int64_t>(m < 0.0f ? ~value + 1 : value);
}

void setupResample(KernelJob* job) {
    ResampleState* st = stateOf(job);
    std::memset(st, 0, sizeof(*st));
    st->selector = 0;
    const TiledImage* src = job->input1;
    const TiledImage* matrixImage = job->input3;
    if (isNullImage(src) || !matrixImage->pixels || imageByteSize(matrixImage) < sizeof(ResampleMatrix) ||
        src->log2Width < 4 || src->log2Height < 4 || job->output->log2Width < 4 || job->output->log2Height < 4) {
        st->selector = kNoSampling;
        return;
    }
    ResampleMatrix m;
    std::memcpy(&m, matrixImage->pixels, sizeof(m));
    const uint32_t w = src->log2Width, h = src->log2Height;
    const TiledStepMasks masks = tiledStepMasks(w, h);
    const uint32_t xAll = tiledXAll(w);
    st->sourceLog2Width = w;
    st->sourceLog2Height = h;
    st->xAll = xAll;
    const bool noWrapX = job->edgeFlags & EdgeFlagNoWrapX, noWrapY = job->edgeFlags & EdgeFlagNoWrapY;
    st->xMask = noWrapX ? 0xffffffc3u : masks.xMask;
    st->yMask = noWrapY ? (0x3cu | static_cast<uint32_t>(~uint64_t{0} << (w + 4))) : masks.yMask;
    st->xLimit = noWrapX ? xAll : ~0u;
    st->yLimit = noWrapY ? tiledYPart((1u << h) - 1u, w) : ~0u;
    st->maskX64 = uint64_t{st->xMask} << 32 | 0xffffffffu;
    st->maskY64 = uint64_t{st->yMask} << 32 | 0xffffffffu;

    st->m00 = static_cast<uint64_t>(resampleFixed(m.m00));
    st->m01 = static_cast<uint64_t>(resampleFixed(m.m01));
    st->m10 = static_cast<uint64_t>(resampleFixed(m.m10));
    st->m11 = static_cast<uint64_t>(resampleFixed(m.m11));
    const uint64_t tx = static_cast<uint64_t>(resampleFixed(m.tx));
    const uint64_t ty = static_cast<uint64_t>(resampleFixed(m.ty));
    // The half-pixel offset, an arithmetic shift of the exact sum.
    const auto half = [](uint64_t a, uint64_t b) {
        const __int128 sum = static_cast<__int128>(static_cast<int64_t>(a)) + static_cast<int64_t>(b);
        return static_cast<uint64_t>(static_cast<int64_t>(sum >> 1));
    };
    const uint64_t bilinearShift = (job->edgeFlags & EdgeFlagBilinear) ? uint64_t{1} << 31 : 0;
    st->startX = tx + half(st->m00, st->m01) - bilinearShift;
    st->startY = ty + half(st->m10, st->m11) - bilinearShift;

    st->stepX[0] = tiledStepX(st->m00);
    st->stepX[1] = tiledStepX(st->m00 * 2);
    st->stepX[2] = tiledStepX(st->m00 * 4);
    st->stepX[3] = tiledStepX(st->m01);
    st->stepY[0] = tiledStepY(st->m10, w, xAll);
    st->stepY[1] = tiledStepY(st->m10 * 2, w, xAll);
    st->stepY[2] = tiledStepY(st->m10 * 4, w, xAll);
    st->stepY[3] = tiledStepY(st->m11, w, xAll);
    std::memcpy(st->border, job->params, sizeof(st->border));
}

ResampleTileStart getResampleTileStart(KernelTask* task) {
    const ResampleState* st = stateOf(task->job);
    const uint64_t X = uint64_t{task->tileX} * 16, Y = uint64_t{task->tileY} * 16;
    const uint64_t px = st->startX + st->m00 * X + st->m01 * Y;
    const uint64_t py = st->startY + st->m10 * X + st->m11 * Y;
    ResampleTileStart start;
    start.xInt = tiledXPart(high(px)) & st->xMask;
    start.xFraction = static_cast<uint32_t>(px);
    start.yInt = tiledYPart(high(py), st->sourceLog2Width) & st->yMask;
    start.yFraction = static_cast<uint32_t>(py);
    return start;
}

void resampleAffineL16(KernelTask* task) { resampleAffine(task, kGroupL16); }
void resampleAffineL32F(KernelTask* task) { resampleAffine(task, kGroupL32F); }
void resampleAffineRgba8(KernelTask* task) { resampleAffine(task, kGroupRgba8); }
void resampleAffineRgba32F(KernelTask* task) { resampleAffine(task, kGroupRgba32F); }

// ---- Tile copies --------------------------------------------------------------------
namespace {
template <uint32_t Bytes>
void copyTile(KernelTask* task) {
    if (task->phase != KernelTaskPhaseRunTile || !task->outputTile || !task->inputTile1) return;
    const KernelJob* job = task->job;
    if (pixelFormatCode(job->input1->format) != pixelFormatCode(job->output->format)) return;
    auto* d = static_cast<uint8_t*>(task->outputTile);
    const auto* s = static_cast<const uint8_t*>(task->inputTile1);
    for (uint32_t i = 0; i < Bytes; i += 16) simd::store(d + i, simd::load(s + i));
}

template <uint32_t Bytes>
void copyTileOffset(KernelTask* task) {
    if (task->phase != KernelTaskPhaseRunTile || !task->outputTile) return;
    const KernelJob* job = task->job;
    const TiledImage* src = job->input1;
    if (!src->pixels || src->log2Width < 4 || src->log2Height < 4 ||
        pixelFormatCode(src->format) != pixelFormatCode(job->output->format))
        return;
    TileOffsetParams offset;
    std::memcpy(&offset, job->params, sizeof(offset));
    // Whole tiles only, so that the 256 pixels read are one source tile.
    const uint32_t dx = static_cast<uint32_t>(offset.dx) & ~15u, dy = static_cast<uint32_t>(offset.dy) & ~15u;
    const TiledStepMasks masks = tiledStepMasks(src->log2Width, src->log2Height);
    const uint32_t x = task->tileX * 16 + dx, y = task->tileY * 16 + dy;
    const uint64_t index = (tiledXPart(x) & masks.xMask) | (tiledYPart(y, src->log2Width) & masks.yMask);
    const auto* s = static_cast<const uint8_t*>(src->pixels) + index * (Bytes / 256);
    auto* d = static_cast<uint8_t*>(task->outputTile);
    for (uint32_t i = 0; i < Bytes; i += 16) simd::store(d + i, simd::load(s + i));
}
}  // namespace

void copyTileL16(KernelTask* task) { copyTile<512>(task); }
void copyTileL32F(KernelTask* task) { copyTile<1024>(task); }
void copyTileRgba8(KernelTask* task) { copyTile<1024>(task); }
void copyTileRgba32F(KernelTask* task) { copyTile<4096>(task); }
void copyTileOffsetL16(KernelTask* task) { copyTileOffset<512>(task); }
void copyTileOffsetL32F(KernelTask* task) { copyTileOffset<1024>(task); }
void copyTileOffsetRgba8(KernelTask* task) { copyTileOffset<1024>(task); }
void copyTileOffsetRgba32F(KernelTask* task) { copyTileOffset<4096>(task); }

}  // namespace quorvelin

#include "kernels/image/resize.h"

namespace quorvelin {

void registerKernelsFamily15() {
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyResample);
    const uint32_t count = kernelFamilyEntryCount(KernelFamilyResample);
    for (uint32_t i = 0; i < count; ++i) table[i] = KernelDescriptor{noOpKernel, {0, 0}};
    const KernelEntry groups[10][4] = {
        {resampleAffineL16, resampleAffineL32F, resampleAffineRgba8, resampleAffineRgba32F},
        {upsample2xL16, upsample2xL32F, upsample2xRgba8, upsample2xRgba32F},
        {upsample2xH, upsample2xH, upsample2xH, upsample2xH},
        {upsample2xV, upsample2xV, upsample2xV, upsample2xV},
        {downsample2xL16, downsample2xL32F, downsample2xRgba8, downsample2xRgba32F},
        {downsample2xHL16, downsample2xHL32F, downsample2xHRgba8, downsample2xHRgba32F},
        {downsample2xVL16, downsample2xVL32F, downsample2xVRgba8, downsample2xVRgba32F},
        {transposeTilesL16, transposeTilesL32F, transposeTilesRgba8, transposeTilesRgba32F},
        {copyTileL16, copyTileL32F, copyTileRgba8, copyTileRgba32F},
        {copyTileOffsetL16, copyTileOffsetL32F, copyTileOffsetRgba8, copyTileOffsetRgba32F},
    };
    for (uint32_t g = 0; g < 10; ++g)
        for (uint32_t v = 0; v < 4; ++v) table[g * 4 + v] = KernelDescriptor{groups[g][v], {0, 0}};
}

}  // namespace quorvelin
