/*
 * Moves each output pixel's sampling position by the local slope of a height image and blends the
 * four source pixels around it. The init phase checks the images and leaves derived constants in
 * the job's parameter block; the range phase needs that done first and only reads them. A band is
 * walked tile by tile in strips of 4 by 16 pixels, where backward differences become tiled source
 * indices and fractions. The taps are then mixed by float weights or by repeated averaging. The
 * output must not share pixels with an input, as taps can land on pixels already written.
 */
#include "kernels/filter/gradient_warp.h"

#include <emmintrin.h>

#include <cstring>
#include <type_traits>

#include "core/image.h"
#include "core/pixel_format.h"
#include "kernels/filter/sharpen.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

// What the set-up derives, behind the gains.
struct GradientWarpSetup {
    // One value repeated in four lanes, ready to load into a register.
    float gainX[4];
    float gainY[4];
    // Displacements beyond one image size are cut to it on clamped axes, so
    // that the position sums cannot overflow and the clamp stays on the side
    // the displacement points to.
    float reachX[4];
    float reachY[4];
    // Stays 0 when the images are refused; the bands then write nothing.
    uint32_t ready;
    uint32_t log2Width;
    uint32_t tileColumns, tileRows;
    TiledStepMasks masks;
    uint32_t yTileMask;  // the tile-row bits of the y mask
    uint32_t stripStep, tileStepY;
    uint32_t lastColumn, lastRow;
    uint32_t edgeFlags;
    int32_t limitX, limitY;  // the largest clamped positions, (size - 1) * unit - 1
};
// A multiple of 16 rather than the 8 bytes of the parameters, which keeps the float arrays on
// 16-byte boundaries.
constexpr uint32_t kSetupOffset = 16;
static_assert(sizeof(GradientWarpParams) <= kSetupOffset, "the set-up area follows the parameters");
static_assert(kSetupOffset + sizeof(GradientWarpSetup) <= kKernelParamBytes, "set-up fits the job");

GradientWarpSetup* setupOf(KernelJob* job) { return reinterpret_cast<GradientWarpSetup*>(job->params + kSetupOffset); }

// unitLog2 sets the position unit: 4 for 1/16 pixel, 8 for 1/256 pixel. It must equal the UnitLog2
// the variant gives to tapsOf, because reach and limit are scaled here and the positions there.
void setupGradientWarp(KernelJob* job, uint8_t format, uint8_t heightFormat, uint32_t unitLog2) {
    GradientWarpSetup* st = setupOf(job);
    // Clears ready before any test, so that the early return below leaves the job unusable even if
    // the area held other data.
    std::memset(st, 0, sizeof(*st));
    const TiledImage* out = job->output;
    const TiledImage* src = job->input1;
    const TiledImage* height = job->input2;
    const auto fits = [&](const TiledImage* image, uint8_t f) {
        return !isNullImage(image) && pixelFormatCode(image->format) == f && !(image->format & LinearLayoutFlag) &&
               image->log2Width == out->log2Width && image->log2Height == out->log2Height;
    };
    // The output is tested first because the other tests read its size; a null output ends the
    // chain before that. Sizes below 16 hold no whole tile to walk.
    if (!fits(out, format) || !fits(src, format) || !fits(height, heightFormat) || out->log2Width < 4 ||
        out->log2Height < 4)
        return;
    GradientWarpParams p;
    std::memcpy(&p, job->params, sizeof(p));
    const uint32_t w = out->log2Width, h = out->log2Height;
    for (uint32_t k = 0; k < 4; ++k) {
        st->gainX[k] = p.gainX;
        st->gainY[k] = p.gainY;
        st->reachX[k] = static_cast<float>(1u << (w + unitLog2));
        st->reachY[k] = static_cast<float>(1u << (h + unitLog2));
    }
    st->log2Width = w;
    st->tileColumns = 1u << tileColumnsLog2(out);
    st->tileRows = 1u << tileRowsLog2(out);
    st->masks = tiledStepMasks(w, h);
    // In narrow images the y value shifted by log2Width also touches the row bits inside a tile.
    // At width 16, row 1 would set bit 4 and count as four rows more; clearing the low six bits
    // prevents that.
    st->yTileMask = st->masks.yMask & ~0x3fu;
    st->stripStep = tiledXPart(4);
    // The distance from one tile row to the next in tiled indices: at width 32 it is 512, two
    // tiles of 256 pixels.
    st->tileStepY = tiledYPart(16, w);
    st->lastColumn = tiledXAll(w);
    st->lastRow = tiledYPart((1u << h) - 1u, w);
    st->edgeFlags = job->edgeFlags & (EdgeFlagNoWrapX | EdgeFlagNoWrapY);
    // Leaves room for the right and lower taps. At width 16 in 1/16 pixel the limit is 15 * 16 - 1
    // = 239, that is column 14 with fraction 15, so the right tap is column 15 and does not wrap
    // to column 0.
    st->limitX = static_cast<int32_t>((((1u << w) - 1u) << unitLog2) - 1u);
    st->limitY = static_cast<int32_t>((((1u << h) - 1u) << unitLog2) - 1u);
    st->ready = 1;
}

// Bits of a where the mask is set, else of b.
inline __m128i select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
// SSE2 has no signed 32-bit maximum or minimum, so both are built from a comparison.
inline __m128i max32(__m128i a, __m128i b) { return select(_mm_cmpgt_epi32(a, b), a, b); }
inline __m128i min32(__m128i a, __m128i b) { return select(_mm_cmpgt_epi32(a, b), b, a); }

// Tiled indices of the four taps of four pixels and their fractions.
struct Taps {
    // The first digit is the step in x, the second the step in y: i10 is the right neighbour of
    // i00, i01 the one below.
    alignas(16) uint32_t i00[4], i10[4], i01[4], i11[4];
    __m128i fx, fy;
};

// Positions u * x + 1 + trunc(gain * difference) along one axis, clamped on
// a no-wrap axis.
inline __m128i axisPositions(__m128i base, __m128 difference, const float* gain, const float* reach, bool clamp,
                             int32_t limit) {
    __m128 move = _mm_mul_ps(simd::loadf(gain), difference);
    if (clamp) {
        const __m128 r = simd::loadf(reach);
        // The operand order matters for a NaN: the maximum then returns its second operand, so the
        // move becomes -reach and the position ends at 0.
        move = _mm_min_ps(_mm_max_ps(move, _mm_sub_ps(_mm_setzero_ps(), r)), r);
    }
    // A wrapping axis is not cut. A move outside the 32-bit range converts to 0x80000000, and the
    // masks applied to the index later still keep the tap inside the image.
    __m128i p = _mm_add_epi32(base, _mm_cvttps_epi32(move));
    if (clamp) p = min32(max32(p, _mm_setzero_si128()), _mm_set1_epi32(limit));
    return p;
}

// Spreads a column over the x bits of a tiled index: the low two bits stay, the others move up
// past the four row bits. Column 21 gives 1 from the low bits and 336 from the shift; the mask
// drops the 16 in it, leaving 256 + 64 + 1 = 321. Columns outside the image wrap through the same
// mask.
inline __m128i xPart(__m128i ix, __m128i xMask) {
    return _mm_and_si128(_mm_or_si128(_mm_and_si128(ix, _mm_set1_epi32(3)), _mm_slli_epi32(ix, 4)), xMask);
}
// The low four row bits go to bits 2 to 5, the others above the x bits. At width 32, row 18 gives
// 8 from its low bits and 512 from the tile part, together 520: the second tile row, row 2 within
// the tile.
inline __m128i yPart(__m128i iy, __m128i yTileMask, __m128i log2Width) {
    return _mm_or_si128(_mm_and_si128(_mm_slli_epi32(iy, 2), _mm_set1_epi32(0x3c)),
                        _mm_and_si128(_mm_sll_epi32(iy, log2Width), yTileMask));
}

// Four pixels of a strip row: columns x .. x + 3 of row y.
template <uint32_t UnitLog2>
inline void tapsOf(const GradientWarpSetup& st, uint32_t x, uint32_t y, __m128 dx, __m128 dy, Taps* t) {
    const int32_t u = 1 << UnitLog2;
    // The added 1 is the whole fraction when the height is flat. The integer variants ignore that
    // lowest bit and return the source pixel unchanged, while a move of 1/16 counts as 2/16. The
    // float variants mix in 1/256 of the next pixel. Clamping can alter this at the far edge.
    const __m128i baseX = _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(x) * u + 1), _mm_setr_epi32(0, u, 2 * u, 3 * u));
    const __m128i baseY = _mm_set1_epi32(static_cast<int32_t>(y) * u + 1);
    const __m128i px = axisPositions(baseX, dx, st.gainX, st.reachX, st.edgeFlags & EdgeFlagNoWrapX, st.limitX);
    const __m128i py = axisPositions(baseY, dy, st.gainY, st.reachY, st.edgeFlags & EdgeFlagNoWrapY, st.limitY);
    const __m128i one = _mm_set1_epi32(1);
    const __m128i xMask = simd::set32(st.masks.xMask), yTileMask = simd::set32(st.yTileMask);
    const __m128i log2Width = _mm_cvtsi32_si128(static_cast<int32_t>(st.log2Width));
    // The arithmetic shift rounds down, which matches the masked fraction for negative positions:
    // -3 in 1/16 pixel gives column -1 and fraction 13, and the x mask turns column -1 into the
    // last one.
    const __m128i ix = _mm_srai_epi32(px, UnitLog2), iy = _mm_srai_epi32(py, UnitLog2);
    const __m128i x0 = xPart(ix, xMask), x1 = xPart(_mm_add_epi32(ix, one), xMask);
    const __m128i y0 = yPart(iy, yTileMask, log2Width), y1 = yPart(_mm_add_epi32(iy, one), yTileMask, log2Width);
    simd::store(t->i00, _mm_or_si128(x0, y0));
    simd::store(t->i10, _mm_or_si128(x1, y0));
    simd::store(t->i01, _mm_or_si128(x0, y1));
    simd::store(t->i11, _mm_or_si128(x1, y1));
    const __m128i fractionMask = _mm_set1_epi32(u - 1);
    t->fx = _mm_and_si128(px, fractionMask);
    t->fy = _mm_and_si128(py, fractionMask);
}

// The band's tiles, strip by strip: fn(strip columns, row neighbours of the
// tile, first column, first row, output of the strip).
template <typename Pixel, typename Fn>
void forEachStrip(const KernelTask* task, const GradientWarpSetup& st, Fn fn) {
    const TiledImage* out = task->job->output;
    // Band bounds count tiles, with the end excluded; cutting them to the image lets a band reach
    // past its edge.
    const uint32_t x1 = task->x1 < st.tileColumns ? task->x1 : st.tileColumns;
    const uint32_t y1 = task->y1 < st.tileRows ? task->y1 : st.tileRows;
    for (uint32_t ty = task->y0; ty < y1; ++ty) {
        const TileRowNeighbours rows = tileRowNeighbours(ty * st.tileStepY, st.masks.yMask, st.tileStepY, st.lastRow,
                                                         st.edgeFlags & EdgeFlagNoWrapY);
        for (uint32_t tx = task->x0; tx < x1; ++tx) {
            // A strip's 64 pixels are contiguous in a tile, so the callback can write its rows one
            // after another, 4 pixels apart.
            Pixel* tile = static_cast<Pixel*>(out->pixels) + tilePixelOffset(tx, ty, st.log2Width);
            for (uint32_t s = 0; s < 4; ++s) {
                const StripColumns cols = stripColumns(tiledXPart(tx * 16 + 4 * s), st.masks.xMask, st.stripStep,
                                                       st.lastColumn, st.edgeFlags & EdgeFlagNoWrapX);
                fn(cols, rows, tx * 16 + 4 * s, ty * 16, tile + 64 * s);
            }
        }
    }
}

// Row r of a strip, r = -1 for the row above the tile.
inline uint32_t rowPosition(uint32_t x, const TileRowNeighbours& rows, int32_t r) {
    // The x and y bits of a tiled index do not overlap, so the parts join with or. The row above
    // is already a full row position and takes no row bits of its own.
    return r < 0 ? x | rows.above : x | rows.top | static_cast<uint32_t>(r) << 2;
}

// The band phase's common checks; null when there is nothing to do.
const GradientWarpSetup* bandSetup(KernelTask* task) {
    if (!(task->phase & KernelTaskPhaseRunRange)) return nullptr;
    const KernelJob* job = task->job;
    const GradientWarpSetup* st = setupOf(task->job);
    // ready comes first: it vouches that the three images passed the set-up's null tests, so their
    // pixel pointers may be read.
    if (!st->ready || !job->output->pixels || !job->input1->pixels || !job->input2->pixels) return nullptr;
    return st;
}

// ---- Float variants -------------------------------------------------------------------
struct Rgba32FPixel {
    float v[4];
};

// Differences of four heights of a row from the left neighbours and the
// row above.
struct FloatDifferences {
    __m128 dx, dy;
};
inline FloatDifferences floatDifferences(__m128 h, __m128 above, float left) {
    // Moves each height one lane up and puts the left neighbour in lane 0, giving left, h0, h1, h2
    // to subtract from h0 to h3.
    const __m128 shifted = _mm_castsi128_ps(
        _mm_or_si128(_mm_slli_si128(_mm_castps_si128(h), 4), _mm_castps_si128(_mm_set_ss(left))));
    return FloatDifferences{_mm_sub_ps(h, shifted), _mm_sub_ps(h, above)};
}

inline __m128 lerpFloat(__m128 a, __m128 b, __m128 w) { return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), w)); }
// The weights run from 0 to 255/256 and are exact in float; the far tap never gets the full
// weight.
inline __m128 weights(__m128i fraction) { return _mm_mul_ps(_mm_cvtepi32_ps(fraction), _mm_set1_ps(1.0f / 256.0f)); }

template <bool Rgba>
void warpFloat(KernelTask* task) {
    const GradientWarpSetup* st = bandSetup(task);
    if (!st) return;
    using Pixel = typename std::conditional<Rgba, Rgba32FPixel, float>::type;
    const auto* heights = static_cast<const float*>(task->job->input2->pixels);
    const auto* src = static_cast<const Pixel*>(task->job->input1->pixels);
    forEachStrip<Pixel>(task, *st, [&](const StripColumns& cols, const TileRowNeighbours& rows, uint32_t x,
                                       uint32_t y0, Pixel* out) {
        // Only the first row has to look up its upper neighbour outside the tile; later rows take
        // it from the step before.
        __m128 above = simd::loadf(heights + rowPosition(cols.centre, rows, -1));
        for (int32_t r = 0; r < 16; ++r) {
            const __m128 h = simd::loadf(heights + rowPosition(cols.centre, rows, r));
            const FloatDifferences d = floatDifferences(h, above, heights[rowPosition(cols.left, rows, r)]);
            Taps t;
            tapsOf<8>(*st, x, y0 + static_cast<uint32_t>(r), d.dx, d.dy, &t);
            const __m128 wx = weights(t.fx), wy = weights(t.fy);
            // An RGBA pixel fills a register by itself, so each pixel is mixed alone with its
            // weight repeated over the channels; grey mixes four pixels at once.
            if constexpr (Rgba) {
                alignas(16) float wxs[4], wys[4];
                simd::storef(wxs, wx);
                simd::storef(wys, wy);
                for (uint32_t k = 0; k < 4; ++k) {
                    const __m128 a = simd::loadf(src[t.i00[k]].v), b = simd::loadf(src[t.i10[k]].v);
                    const __m128 c = simd::loadf(src[t.i01[k]].v), e = simd::loadf(src[t.i11[k]].v);
                    const __m128 kx = _mm_set1_ps(wxs[k]), ky = _mm_set1_ps(wys[k]);
                    simd::storef(out[4 * r + k].v, lerpFloat(lerpFloat(a, b, kx), lerpFloat(c, e, kx), ky));
                }
            } else {
                const auto gather = [&](const uint32_t* i) { return _mm_setr_ps(src[i[0]], src[i[1]], src[i[2]], src[i[3]]); };
                const __m128 top = lerpFloat(gather(t.i00), gather(t.i10), wx);
                const __m128 bottom = lerpFloat(gather(t.i01), gather(t.i11), wx);
                simd::storef(out + 4 * r, lerpFloat(top, bottom, wy));
            }
            above = h;
        }
    });
}

// ---- Integer variants -----------------------------------------------------------------
// The halving cascade from p to q by bits 3, 2 and 1 of the fraction, given
// as lane masks.
template <bool Bytes>
inline __m128i cascade(__m128i p, __m128i q, const __m128i* bits) {
    // Both averages round halves up, and equal inputs come back unchanged.
    const auto mean = [](__m128i a, __m128i b) { return Bytes ? _mm_avg_epu8(a, b) : _mm_avg_epu16(a, b); };
    __m128i lo = p, hi = q;
    for (int k = 0; k < 2; ++k) {
        // Halves the interval and keeps the part holding the fraction. From p = 0 to q = 160 with
        // fraction 10, bit 3 is set and lo becomes 80; bit 2 is clear and hi becomes 120; bit 1 is
        // set and the result is 100, which is 10/16 of 160. The mean must be taken before either
        // end moves.
        const __m128i m = mean(lo, hi);
        lo = select(bits[k], m, lo);
        hi = select(bits[k], hi, m);
    }
    return select(bits[2], mean(lo, hi), lo);
}

// Masks of fraction bits 3, 2 and 1, per 32-bit lane or per 16-bit lane.
inline void fractionBits32(__m128i f, __m128i* bits) {
    // Tests 8, 4 and 2 in the order cascade halves. Each mask fills its whole lane, so the four
    // bytes of an RGBA pixel follow the same choice.
    for (int k = 0; k < 3; ++k) {
        const __m128i bit = _mm_set1_epi32(8 >> k);
        bits[k] = _mm_cmpeq_epi32(_mm_and_si128(f, bit), bit);
    }
}
inline void fractionBits16(__m128i f, __m128i* bits) {
    for (int k = 0; k < 3; ++k) {
        const __m128i bit = _mm_set1_epi16(static_cast<int16_t>(8 >> k));
        bits[k] = _mm_cmpeq_epi16(_mm_and_si128(f, bit), bit);
    }
}

inline __m128 widenToFloat(__m128i d, bool high) {
    // Doubling each 16-bit lane and shifting right arithmetically by 16 extends the sign without
    // SSE4.1.
    const __m128i v = high ? _mm_unpackhi_epi16(d, d) : _mm_unpacklo_epi16(d, d);
    return _mm_cvtepi32_ps(_mm_srai_epi32(v, 16));
}

// Two strip rows at a time: eight heights, eight outputs.
template <bool Rgba>
void warpInteger(KernelTask* task) {
    const GradientWarpSetup* st = bandSetup(task);
    if (!st) return;
    using Pixel = typename std::conditional<Rgba, uint32_t, uint16_t>::type;
    const auto* heights = static_cast<const uint16_t*>(task->job->input2->pixels);
    const auto* src = static_cast<const Pixel*>(task->job->input1->pixels);
    forEachStrip<Pixel>(task, *st, [&](const StripColumns& cols, const TileRowNeighbours& rows, uint32_t x,
                                       uint32_t y0, Pixel* out) {
        // Only the high half is used below, where the row above stands as the second row of a
        // preceding pair would.
        __m128i previous = _mm_slli_si128(simd::load64(heights + rowPosition(cols.centre, rows, -1)), 8);
        for (int32_t r = 0; r < 16; r += 2) {
            const __m128i h = simd::load(heights + rowPosition(cols.centre, rows, r));
            // Joins the last row of the previous pair with the first row of this one: the upper
            // neighbours of rows r and r + 1.
            const __m128i above =
                _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(previous), _mm_castsi128_pd(h), 1));
            // Shifting each 64-bit half separately keeps the two rows apart; lanes 0 and 4 are
            // then filled from the strip to the left.
            __m128i left = _mm_slli_epi64(h, 16);
            left = _mm_insert_epi16(left, heights[rowPosition(cols.left, rows, r)], 0);
            left = _mm_insert_epi16(left, heights[rowPosition(cols.left, rows, r + 1)], 4);
            // The differences wrap to signed 16 bits: a rise from 0 to 40000 reads as -25536.
            const __m128i dx = _mm_sub_epi16(h, left), dy = _mm_sub_epi16(h, above);
            Taps t[2];
            // k picks the row as well as the half of the registers: 0 is row r in the low lanes, 1
            // is row r + 1 in the high ones.
            for (int k = 0; k < 2; ++k)
                tapsOf<4>(*st, x, y0 + static_cast<uint32_t>(r + k), widenToFloat(dx, k), widenToFloat(dy, k), &t[k]);
            if constexpr (Rgba) {
                for (int k = 0; k < 2; ++k) {
                    const auto gather = [&](const uint32_t* i) {
                        return _mm_setr_epi32(static_cast<int32_t>(src[i[0]]), static_cast<int32_t>(src[i[1]]),
                                              static_cast<int32_t>(src[i[2]]), static_cast<int32_t>(src[i[3]]));
                    };
                    __m128i bx[3], by[3];
                    fractionBits32(t[k].fx, bx);
                    fractionBits32(t[k].fy, by);
                    const __m128i top = cascade<true>(gather(t[k].i00), gather(t[k].i10), bx);
                    const __m128i bottom = cascade<true>(gather(t[k].i01), gather(t[k].i11), bx);
                    simd::store(out + 4 * (r + k), cascade<true>(top, bottom, by));
                }
            } else {
                const auto gather = [&](const uint32_t* i, const uint32_t* j) {
                    return _mm_setr_epi16(static_cast<int16_t>(src[i[0]]), static_cast<int16_t>(src[i[1]]),
                                          static_cast<int16_t>(src[i[2]]), static_cast<int16_t>(src[i[3]]),
                                          static_cast<int16_t>(src[j[0]]), static_cast<int16_t>(src[j[1]]),
                                          static_cast<int16_t>(src[j[2]]), static_cast<int16_t>(src[j[3]]));
                };
                __m128i bx[3], by[3];
                // Fractions are at most 15, so packing cannot saturate, and it puts the rows in
                // the same lane order as gather.
                fractionBits16(_mm_packs_epi32(t[0].fx, t[1].fx), bx);
                fractionBits16(_mm_packs_epi32(t[0].fy, t[1].fy), by);
                const __m128i top = cascade<false>(gather(t[0].i00, t[1].i00), gather(t[0].i10, t[1].i10), bx);
                const __m128i bottom = cascade<false>(gather(t[0].i01, t[1].i01), gather(t[0].i11, t[1].i11), bx);
                simd::store(out + 4 * r, cascade<false>(top, bottom, by));
            }
            previous = h;
        }
    });
}

}  // namespace

void gradientWarpL16(KernelTask* task) {
    // A call may carry both phases; the set-up runs first so that the band in the same call finds
    // it ready.
    if (task->phase & KernelTaskPhaseInit) setupGradientWarp(task->job, PixelFormatL16, PixelFormatL16, 4);
    warpInteger<false>(task);
}

void gradientWarpL32F(KernelTask* task) {
    // The 8 goes with tapsOf<8> in warpFloat, as the 4 of the integer entries goes with tapsOf<4>
    // in warpInteger.
    if (task->phase & KernelTaskPhaseInit) setupGradientWarp(task->job, PixelFormatL32F, PixelFormatL32F, 8);
    warpFloat<false>(task);
}

void gradientWarpRgba8(KernelTask* task) {
    // The heights stay grey 16-bit whatever the colour format, so both integer entries share the
    // difference code.
    if (task->phase & KernelTaskPhaseInit) setupGradientWarp(task->job, PixelFormatRgba8, PixelFormatL16, 4);
    warpInteger<true>(task);
}

void gradientWarpRgba32F(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupGradientWarp(task->job, PixelFormatRgba32F, PixelFormatL32F, 8);
    warpFloat<true>(task);
}

void registerKernelsFamily16() {
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyGradientWarp);
    // The place in this list is the slot in the family's table, so reordering it changes which
    // variant a slot runs.
    const KernelEntry entries[4] = {gradientWarpL16, gradientWarpL32F, gradientWarpRgba8, gradientWarpRgba32F};
    // The second bound keeps the writes inside a table with fewer than four entries.
    for (uint32_t v = 0; v < 4 && v < kernelFamilyEntryCount(KernelFamilyGradientWarp); ++v)
        table[v] = KernelDescriptor{entries[v], {0, 0}};
}

}  // namespace quorvelin
