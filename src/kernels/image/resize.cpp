#include "kernels/image/resize.h"

#include <emmintrin.h>

#include <cstring>

#include "core/image.h"
#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

const uint32_t resizeOpcodes[9] = {0xF10, 0xF18, 0x1D09, 0xF14, 0x1D09, 0xF08, 0x1D09, 0xF0C, 0xF04};

namespace {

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

// Neighbour coordinate on an axis of `size` pixels: wrap, or clamp with the
// axis's no-wrap bit.
inline uint32_t neighbour(int64_t c, uint32_t size, bool clamp) {
    if (c < 0) return clamp ? 0 : size - 1;
    if (c >= size) return clamp ? size - 1 : 0;
    return static_cast<uint32_t>(c);
}

// Four output pixels of a strip row at a time, per format.
struct L16Lanes {
    using P = uint16_t;
    using V = __m128i;  // four values in the low half
    static constexpr uint32_t bytes = 2;
    static V make(P a, P b, P c, P d) {
        return _mm_setr_epi16(static_cast<int16_t>(a), static_cast<int16_t>(b), static_cast<int16_t>(c),
                              static_cast<int16_t>(d), 0, 0, 0, 0);
    }
    static V up(V c, V p) { return _mm_avg_epu16(c, _mm_avg_epu16(c, p)); }
    static V pair(V a, V b) { return _mm_avg_epu16(a, b); }
    static V run(const uint8_t* p) { return simd::load64(p); }
    // The signed pack saturates values above 32767 (none internal) to 32767.
    static V evens(V a, V b) {
        const __m128i c = _mm_unpacklo_epi64(a, b);
        return _mm_packs_epi32(_mm_and_si128(c, simd::set32(0xffff)), _mm_setzero_si128());
    }
    static V odds(V a, V b) { return _mm_packs_epi32(_mm_srli_epi32(_mm_unpacklo_epi64(a, b), 16), _mm_setzero_si128()); }
    // Columns first.
    static V quad(V tl, V tr, V bl, V br) { return pair(pair(tl, bl), pair(tr, br)); }
    static void store(uint8_t* o, V v) { simd::store64(o, v); }
};

struct Rgba8Lanes {
    using P = uint32_t;
    using V = __m128i;
    static constexpr uint32_t bytes = 4;
    static V make(P a, P b, P c, P d) {
        return _mm_setr_epi32(static_cast<int32_t>(a), static_cast<int32_t>(b), static_cast<int32_t>(c),
                              static_cast<int32_t>(d));
    }
    static V up(V c, V p) { return _mm_avg_epu8(c, _mm_avg_epu8(c, p)); }
    static V pair(V a, V b) { return _mm_avg_epu8(a, b); }
    static V run(const uint8_t* p) { return simd::load(p); }
    static V evens(V a, V b) {
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
    }
    static V odds(V a, V b) {
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
    }
    // Rows first.
    static V quad(V tl, V tr, V bl, V br) { return pair(pair(tl, tr), pair(bl, br)); }
    static void store(uint8_t* o, V v) { simd::store(o, v); }
};

struct L32FLanes {
    using P = float;
    using V = __m128;
    static constexpr uint32_t bytes = 4;
    static V make(P a, P b, P c, P d) { return _mm_setr_ps(a, b, c, d); }
    static V up(V c, V p) { return _mm_add_ps(_mm_mul_ps(p, _mm_set1_ps(0.25f)), _mm_mul_ps(c, _mm_set1_ps(0.75f))); }
    static V pair(V a, V b) { return _mm_mul_ps(_mm_add_ps(a, b), _mm_set1_ps(0.5f)); }
    static V run(const uint8_t* p) { return simd::loadf(p); }
    static V evens(V a, V b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }
    static V odds(V a, V b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)); }
    static V quad(V tl, V tr, V bl, V br) {
        return _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(tl, tr), br), bl), _mm_set1_ps(0.25f));
    }
    static void store(uint8_t* o, V v) { simd::storef(o, v); }
};

struct Rgba32FLanes {
    using P = __m128;
    struct V {
        __m128 p[4];
    };
    static constexpr uint32_t bytes = 16;
    static V make(P a, P b, P c, P d) { return V{{a, b, c, d}}; }
    template <typename Fn>
    static V each(const V& a, const V& b, Fn fn) {
        return V{{fn(a.p[0], b.p[0]), fn(a.p[1], b.p[1]), fn(a.p[2], b.p[2]), fn(a.p[3], b.p[3])}};
    }
    static V up(const V& c, const V& p) { return each(c, p, L32FLanes::up); }
    static V pair(const V& a, const V& b) { return each(a, b, L32FLanes::pair); }
    static V run(const uint8_t* p) {
        return V{{simd::loadf(p), simd::loadf(p + 16), simd::loadf(p + 32), simd::loadf(p + 48)}};
    }
    static V evens(const V& a, const V& b) { return V{{a.p[0], a.p[2], b.p[0], b.p[2]}}; }
    static V odds(const V& a, const V& b) { return V{{a.p[1], a.p[3], b.p[1], b.p[3]}}; }
    static V quad(const V& tl, const V& tr, const V& bl, const V& br) {
        V r;
        for (int i = 0; i < 4; ++i)
            r.p[i] = _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(tl.p[i], tr.p[i]), bl.p[i]), br.p[i]),
                                _mm_set1_ps(0.25f));
        return r;
    }
    static void store(uint8_t* o, const V& v) {
        for (int i = 0; i < 4; ++i) simd::storef(o + 16 * i, v.p[i]);
    }
};

template <typename L>
inline typename L::P loadPixel(const uint8_t* base, uint64_t index) {
    if constexpr (L::bytes == 16) {
        return simd::loadf(base + index * 16);
    } else {
        typename L::P v;
        std::memcpy(&v, base + index * sizeof(v), sizeof(v));
        return v;
    }
}

inline uint32_t edgeFlagsOf(const KernelTask* task) {
    uint32_t flags;
    std::memcpy(&flags, task->job->params, 4);
    return flags;
}

// ---- Enlargement ----------------------------------------------------------------
// Output columns 2c and 2c + 1 of source columns c0 = 8 tx + 2s and c0 + 1 need
// columns c0 - 1 to c0 + 2; each output strip row is four lanes.
template <typename L>
inline typename L::V acrossStrip(const uint8_t* base, const uint32_t (&xp)[4], uint32_t yPart) {
    const auto s0 = loadPixel<L>(base, xp[0] | yPart), s1 = loadPixel<L>(base, xp[1] | yPart);
    const auto s2 = loadPixel<L>(base, xp[2] | yPart), s3 = loadPixel<L>(base, xp[3] | yPart);
    return L::up(L::make(s1, s1, s2, s2), L::make(s0, s2, s1, s3));
}

template <typename L>
void upsampleTile(KernelTask* task, bool alongX, bool alongY) {
    const TiledImage* src = checkedSource(task, alongX ? -1 : 0, alongY ? -1 : 0, false);
    if (!src) return;
    const uint32_t flags = edgeFlagsOf(task);
    const bool clampX = flags & EdgeFlagNoWrapX, clampY = flags & EdgeFlagNoWrapY;
    const uint32_t w = src->log2Width, width = 1u << w, height = 1u << src->log2Height;
    const auto* base = static_cast<const uint8_t*>(src->pixels);
    auto* out = static_cast<uint8_t*>(task->outputTile);
    // Source rows of the tile: with y enlarged, rows 8 ty - 1 to 8 ty + 8.
    const uint32_t rowCount = alongY ? 10 : 16;
    const int64_t firstRow = alongY ? int64_t{task->tileY} * 8 - 1 : int64_t{task->tileY} * 16;
    uint32_t yParts[16];
    for (uint32_t k = 0; k < rowCount; ++k)
        yParts[k] = tiledYPart(neighbour(firstRow + k, height, clampY), w);
    for (uint32_t s = 0; s < 4; ++s) {
        typename L::V across[16];
        if (alongX) {
            const int64_t c0 = int64_t{task->tileX} * 8 + 2 * s;
            const uint32_t xp[4] = {tiledXPart(neighbour(c0 - 1, width, clampX)), tiledXPart(static_cast<uint32_t>(c0)),
                                    tiledXPart(static_cast<uint32_t>(c0 + 1)),
                                    tiledXPart(neighbour(c0 + 2, width, clampX))};
            for (uint32_t k = 0; k < rowCount; ++k) across[k] = acrossStrip<L>(base, xp, yParts[k]);
        } else {
            const uint32_t x0 = tiledXPart(task->tileX * 16 + 4 * s);
            for (uint32_t k = 0; k < rowCount; ++k) across[k] = L::run(base + uint64_t{x0 | yParts[k]} * L::bytes);
        }
        for (uint32_t r = 0; r < 16; ++r) {
            uint8_t* o = out + (s * 16 + r) * 4 * L::bytes;
            if (alongY) {
                const uint32_t k = (r >> 1) + 1;
                L::store(o, L::up(across[k], across[(r & 1) ? k + 1 : k - 1]));
            } else {
                L::store(o, across[r]);
            }
        }
    }
}

template <bool AlongX>
void upsampleOneAxisAnyFormat(KernelTask* task) {
    switch (KernelVariantIndex(task->job->output->format)) {
        case 0: upsampleTile<L16Lanes>(task, AlongX, !AlongX); break;
        case 1: upsampleTile<L32FLanes>(task, AlongX, !AlongX); break;
        case 2: upsampleTile<Rgba8Lanes>(task, AlongX, !AlongX); break;
        default: upsampleTile<Rgba32FLanes>(task, AlongX, !AlongX); break;
    }
}

// ---- Reduction --------------------------------------------------------------------
// A reduction into an output larger than the caches would hold writes each
// tile into a local buffer and streams it out whole lines at a time, so that
// writing costs no read of the destination. Smaller outputs stay cached for
// whatever reads them next (the next level of a chain).
constexpr uint64_t kStreamedOutputBytes = uint64_t{16} << 20;

struct alignas(64) TileBuffer {
    uint8_t bytes[4096];
};

bool streamsOutput(const KernelTask* task) {
    const TiledImage* out = task->job->output;
    const uint64_t size = imageByteSize(out);
    const auto* tile = static_cast<const uint8_t*>(task->outputTile);
    const auto* base = static_cast<const uint8_t*>(out->pixels);
    return size >= kStreamedOutputBytes && base && tile >= base && tile < base + size &&
           (reinterpret_cast<uintptr_t>(tile) & 63) == 0;
}

void streamTile(void* destination, const TileBuffer& buffer, uint32_t bytes) {
    auto* d = static_cast<__m128i*>(destination);
    const auto* s = reinterpret_cast<const __m128i*>(buffer.bytes);
    for (uint32_t i = 0; i < bytes / 16; i += 4) {
        _mm_stream_si128(d + i, _mm_load_si128(s + i));
        _mm_stream_si128(d + i + 1, _mm_load_si128(s + i + 1));
        _mm_stream_si128(d + i + 2, _mm_load_si128(s + i + 2));
        _mm_stream_si128(d + i + 3, _mm_load_si128(s + i + 3));
    }
    // Streamed lines must be out before the batch is reported done.
    _mm_sfence();
}

// Rgba32F strips are 1 KB, so taking a line of each of the two source strips
// in turn would read two streams 1 KB apart within a page, which the hardware
// prefetchers do not follow. Output pixels 0 and 1 of a strip row come from
// the first source strip only, 2 and 3 from the second, so each source strip
// is read through on its own; every pixel is the general loop's.
void downsampleTileRgba32FAlongX(KernelTask* task, const TiledImage* src, bool alongY, uint8_t* out) {
    const uint32_t w = src->log2Width;
    const auto* base = static_cast<const uint8_t*>(src->pixels);
    const uint32_t halves = alongY ? 2 : 1, rowsPerHalf = 16 / halves;
    for (uint32_t half = 0; half < halves; ++half) {
        for (uint32_t s = 0; s < 4; ++s) {
            const uint32_t xPart = tiledXPart(2 * (task->tileX * 16 + 4 * s));
            for (uint32_t k = 0; k < 2; ++k) {
                for (uint32_t r = half * rowsPerHalf; r < (half + 1) * rowsPerHalf; ++r) {
                    const uint32_t y = task->tileY * 16 + r;
                    const uint64_t first = uint64_t{xPart | tiledYPart(alongY ? 2 * y : y, w)} + 64 * k;
                    const uint8_t* row = base + first * 16;
                    // The next output tile's sources lie two source tiles on.
                    _mm_prefetch(reinterpret_cast<const char*>(row + 8192), _MM_HINT_T0);
                    _mm_prefetch(reinterpret_cast<const char*>(row + 8192 + 64), _MM_HINT_T0);
                    uint8_t* o = out + ((s * 16 + r) * 4 + 2 * k) * 16;
                    for (uint32_t i = 0; i < 2; ++i) {
                        const __m128 left = simd::loadf(row + 32 * i), right = simd::loadf(row + 32 * i + 16);
                        __m128 v;
                        if (alongY) {
                            const __m128 bl = simd::loadf(row + 64 + 32 * i), br = simd::loadf(row + 80 + 32 * i);
                            v = _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(left, right), bl), br), _mm_set1_ps(0.25f));
                        } else {
                            v = _mm_mul_ps(_mm_add_ps(left, right), _mm_set1_ps(0.5f));
                        }
                        simd::storef(o + 16 * i, v);
                    }
                }
            }
        }
    }
}

// Output strip row (4 pixels at X0 = 16 tx + 4s) reads source columns 2 X0 to
// 2 X0 + 7: two whole strips of one source tile.
template <typename L>
void downsampleTileInto(KernelTask* task, const TiledImage* src, bool alongX, bool alongY, uint8_t* out) {
    if constexpr (L::bytes == 16) {
        if (alongX) {
            downsampleTileRgba32FAlongX(task, src, alongY, out);
            return;
        }
    }
    const uint32_t w = src->log2Width;
    const auto* base = static_cast<const uint8_t*>(src->pixels);
    // A reduction in y reads two source tile rows: the output rows of the
    // first come before those of the second, so each source tile is read once.
    const uint32_t halves = alongY ? 2 : 1, rowsPerHalf = 16 / halves;
    for (uint32_t half = 0; half < halves; ++half) {
        for (uint32_t s = 0; s < 4; ++s) {
            const uint32_t x0 = task->tileX * 16 + 4 * s;
            const uint32_t xPart = tiledXPart(alongX ? 2 * x0 : x0);
            for (uint32_t r = half * rowsPerHalf; r < (half + 1) * rowsPerHalf; ++r) {
                const uint32_t y = task->tileY * 16 + r;
                const uint8_t* row = base + uint64_t{xPart | tiledYPart(alongY ? 2 * y : y, w)} * L::bytes;
                // The next source row is 4 pixels on within the strip; the
                // next strip 64 pixels on within the tile.
                const uint8_t* below = row + 4 * L::bytes;
                const uint8_t* nextStrip = row + 64 * L::bytes;
                typename L::V v;
                if (alongX && alongY) {
                    const auto a = L::run(row), b = L::run(nextStrip);
                    const auto c = L::run(below), d = L::run(nextStrip + 4 * L::bytes);
                    v = L::quad(L::evens(a, b), L::odds(a, b), L::evens(c, d), L::odds(c, d));
                } else if (alongX) {
                    const auto a = L::run(row), b = L::run(nextStrip);
                    v = L::pair(L::evens(a, b), L::odds(a, b));
                } else {
                    v = L::pair(L::run(row), L::run(below));
                }
                L::store(out + (s * 16 + r) * 4 * L::bytes, v);
            }
        }
    }
}

template <typename L>
void downsampleTile(KernelTask* task, bool alongX, bool alongY) {
    const TiledImage* src = checkedSource(task, alongX ? 1 : 0, alongY ? 1 : 0, false);
    if (!src) return;
    if (!streamsOutput(task)) {
        downsampleTileInto<L>(task, src, alongX, alongY, static_cast<uint8_t*>(task->outputTile));
        return;
    }
    TileBuffer buffer;
    downsampleTileInto<L>(task, src, alongX, alongY, buffer.bytes);
    streamTile(task->outputTile, buffer, 256 * L::bytes);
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

void upsample2xL16(KernelTask* task) { upsampleTile<L16Lanes>(task, true, true); }
void upsample2xL32F(KernelTask* task) { upsampleTile<L32FLanes>(task, true, true); }
void upsample2xRgba8(KernelTask* task) { upsampleTile<Rgba8Lanes>(task, true, true); }
void upsample2xRgba32F(KernelTask* task) { upsampleTile<Rgba32FLanes>(task, true, true); }
void upsample2xH(KernelTask* task) { upsampleOneAxisAnyFormat<true>(task); }
void upsample2xV(KernelTask* task) { upsampleOneAxisAnyFormat<false>(task); }
void downsample2xL16(KernelTask* task) { downsampleTile<L16Lanes>(task, true, true); }
void downsample2xL32F(KernelTask* task) { downsampleTile<L32FLanes>(task, true, true); }
void downsample2xRgba8(KernelTask* task) { downsampleTile<Rgba8Lanes>(task, true, true); }
void downsample2xRgba32F(KernelTask* task) { downsampleTile<Rgba32FLanes>(task, true, true); }
void downsample2xHL16(KernelTask* task) { downsampleTile<L16Lanes>(task, true, false); }
void downsample2xHL32F(KernelTask* task) { downsampleTile<L32FLanes>(task, true, false); }
void downsample2xHRgba8(KernelTask* task) { downsampleTile<Rgba8Lanes>(task, true, false); }
void downsample2xHRgba32F(KernelTask* task) { downsampleTile<Rgba32FLanes>(task, true, false); }
void downsample2xVL16(KernelTask* task) { downsampleTile<L16Lanes>(task, false, true); }
void downsample2xVL32F(KernelTask* task) { downsampleTile<L32FLanes>(task, false, true); }
void downsample2xVRgba8(KernelTask* task) { downsampleTile<Rgba8Lanes>(task, false, true); }
void downsample2xVRgba32F(KernelTask* task) { downsampleTile<Rgba32FLanes>(task, false, true); }
void transposeTilesL16(KernelTask* task) { transposeTile<2>(task); }
void transposeTilesL32F(KernelTask* task) { transposeTile<4>(task); }
void transposeTilesRgba8(KernelTask* task) { transposeTile<4>(task); }
void transposeTilesRgba32F(KernelTask* task) { transposeTile<16>(task); }

}  // namespace quorvelin
