/*
 * Sharpens tiled grey and RGBA images by adding to a pixel its scaled distance from the mean of
 * its left and right neighbours and from the mean of its upper and lower ones. A call with the
 * init phase bit runs setupSharpen, which checks the images and leaves derived state in the job's
 * parameter block. Tile calls read that state, so they must come after it. They pass through
 * tileSetup and tileRowsOf to their format's pixel loop, which takes four strips of sixteen rows,
 * slides a window of rows down the input and writes the output tile straight through.
 */
#include "kernels/filter/sharpen.h"

#include <emmintrin.h>

#include <cstring>

#include "core/image.h"
#include "core/numeric.h"
#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

// What the set-up derives, behind the larger of the two parameter layouts.
struct SharpenSetup {
    // Set as the last step of setupSharpen. While it is 0, tileSetup returns null and tile calls
    // write nothing.
    uint32_t ready;
    uint32_t log2Width;
    uint32_t tileColumns, tileRows;
    TiledStepMasks masks;  // wrapping masks; clamped edges are tested apart
    uint32_t stripStep;    // x step of one strip (four columns)
    uint32_t tileStepY;    // y step of one tile row (sixteen rows)
    uint32_t lastColumn, lastRow;
    uint32_t edgeFlags;
    float strengthX, strengthY;
    // RGBA 8-bit: factor and shift per axis, 0 and 0 where the shift would
    // leave nothing; wideProducts when either shift is 8 or more.
    uint16_t factorX, factorY;
    uint16_t shiftX, shiftY;
    uint8_t wideProducts;
    uint8_t clampToUnit;
};
// The larger parameter block takes 12 bytes, so both layouts stay intact in front of the set-up
// and can still be read from the start of job->params.
constexpr uint32_t kSetupOffset = 16;
static_assert(sizeof(SharpenParams) <= kSetupOffset && sizeof(SharpenParamsRgba8) <= kSetupOffset,
              "the set-up area follows the parameters");
static_assert(kSetupOffset + sizeof(SharpenSetup) <= kKernelParamBytes, "set-up fits the job");

SharpenSetup* setupOf(KernelJob* job) { return reinterpret_cast<SharpenSetup*>(job->params + kSetupOffset); }


// Fills the state shared by the job's tile calls. The format is the one the calling entry handles,
// and a mismatch leaves the job not ready instead of reading pixels of the wrong size.
void setupSharpen(KernelJob* job, uint8_t format) {
    SharpenSetup* st = setupOf(job);
    // Clearing first means that the early return below leaves ready at 0, whatever the area held
    // before.
    std::memset(st, 0, sizeof(*st));
    const TiledImage* out = job->output;
    const TiledImage* src = job->input1;
    // The null tests come first because the later terms read both images. Equal sizes let one set
    // of positions serve input and output, and at least 16 pixels per axis guarantee whole 16x16
    // tiles.
    if (isNullImage(out) || isNullImage(src) || pixelFormatCode(out->format) != format ||
        pixelFormatCode(src->format) != format || ((out->format | src->format) & LinearLayoutFlag) ||
        src->log2Width != out->log2Width || src->log2Height != out->log2Height || out->log2Width < 4 ||
        out->log2Height < 4)
        return;
    const uint32_t w = out->log2Width, h = out->log2Height;
    st->log2Width = w;
    st->tileColumns = 1u << tileColumnsLog2(out);
    st->tileRows = 1u << tileRowsLog2(out);
    st->masks = tiledStepMasks(w, h);
    st->stripStep = tiledXPart(4);
    st->tileStepY = tiledYPart(16, w);
    // lastColumn and lastRow hold the position bits of the image's last column and row. The
    // neighbour helpers compare against them to find a clamped right or bottom edge.
    st->lastColumn = tiledXAll(w);
    st->lastRow = tiledYPart((1u << h) - 1u, w);
    st->edgeFlags = job->edgeFlags & (EdgeFlagNoWrapX | EdgeFlagNoWrapY);
    if (format == PixelFormatRgba8) {
        SharpenParamsRgba8 p;
        std::memcpy(&p, job->params, sizeof(p));
        // Shifts of 16 and more leave nothing of the difference.
        const auto axis = [](uint16_t factor, uint16_t shift, uint16_t* f, uint16_t* s) {
            *f = shift < 16 ? factor : 0;
            *s = shift < 16 ? shift : 0;
        };
        axis(p.factorX, p.shiftX, &st->factorX, &st->shiftX);
        axis(p.factorY, p.shiftY, &st->factorY, &st->shiftY);
        // A difference shifted by 8 or more no longer fits 16 bits: such jobs
        // take the 32-bit products.
        st->wideProducts = st->shiftX > 7 || st->shiftY > 7;
    } else {
        SharpenParams p;
        std::memcpy(&p, job->params, sizeof(p));
        st->strengthX = p.strengthX;
        st->strengthY = p.strengthY;
        st->clampToUnit = format == PixelFormatRgba32F && p.clampToUnit != 0;
    }
    st->ready = 1;
}

// The tile of a call, or null when the call has nothing to do.
const SharpenSetup* tileSetup(const KernelTask* task) {
    if (!(task->phase & KernelTaskPhaseRunTile) || !task->outputTile) return nullptr;
    const SharpenSetup* st = setupOf(task->job);
    // ready has to be tested before input1 is read, since set-up leaves it 0 when the input is a
    // null image. The tile bounds keep the positions inside the image.
    if (!st->ready || !task->job->input1->pixels || task->tileX >= st->tileColumns || task->tileY >= st->tileRows)
        return nullptr;
    return st;
}

// Leaves input and outputTile null: the float entries fill them in afterwards, while the integer
// loops take their pointers as separate arguments.
SharpenTileRows tileRowsOf(const SharpenSetup& st, const KernelTask* task) {
    SharpenTileRows t{};
    t.firstStrip = tiledXPart(task->tileX * 16);
    // Without clamping, the row above tile row 0 is (0 - 4) & yMask, which sets every y bit and so
    // names the last row.
    const TileRowNeighbours rows = tileRowNeighbours(task->tileY * st.tileStepY, st.masks.yMask, st.tileStepY,
                                                     st.lastRow, st.edgeFlags & EdgeFlagNoWrapY);
    t.tileTop = rows.top;
    t.rowAbove = rows.above;
    t.rowBelow = rows.below;
    t.xMask = st.masks.xMask;
    t.stripStep = st.stripStep;
    t.lastColumn = st.lastColumn;
    t.edgeFlags = st.edgeFlags;
    t.strengthX = st.strengthX;
    t.strengthY = st.strengthY;
    return t;
}

// The mask drops the row bits that a borrow runs through. For the strip at 0x40 the left neighbour
// is 0x3f & xMask = 3, the last column of the strip before it.
inline StripColumns columnsOf(const SharpenTileRows& t, uint32_t strip) {
    return stripColumns(t.firstStrip + strip * t.stripStep, t.xMask, t.stripStep, t.lastColumn,
                        t.edgeFlags & EdgeFlagNoWrapX);
}

// Row r of a strip starting at x part `x`, and the rows either side of it.
inline uint32_t rowPosition(const SharpenTileRows& t, uint32_t x, int32_t r) {
    // r runs from -1 to 16. Rows outside the tile use the neighbours already wrapped or clamped;
    // inside, row 5 adds 5 << 2 = 20. Column and row bits do not overlap, so or-ing joins them.
    if (r < 0) return x | t.rowAbove;
    if (r > 15) return x | t.rowBelow;
    return x | t.tileTop | static_cast<uint32_t>(r) << 2;
}

// ---- Float --------------------------------------------------------------------------------
inline __m128 sharpenFloat(__m128 c, __m128 u, __m128 d, __m128 l, __m128 r, __m128 sx, __m128 sy) {
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 vertical = _mm_mul_ps(_mm_sub_ps(c, _mm_mul_ps(_mm_add_ps(u, d), half)), sy);
    const __m128 horizontal = _mm_mul_ps(_mm_sub_ps(c, _mm_mul_ps(_mm_add_ps(l, r), half)), sx);
    // With c = 0.5, four neighbours of 0.25 and both strengths 1, the result is 0.25 + 0.25 + 0.5
    // = 1. The zero must stay the second operand: max returns that one when the sum is NaN, so NaN
    // becomes 0.
    return _mm_max_ps(_mm_add_ps(_mm_add_ps(vertical, horizontal), c), _mm_setzero_ps());
}

// The index counts floats, not pixels, so RGBA callers multiply their positions by 4.
inline __m128 loadFloat(const float* p, uint32_t index) { return simd::loadf(p + index); }
// Moves the bits unchanged and leaves the upper three lanes zero, so the result can be or-ed into
// a register whose matching lane was shifted empty.
inline __m128i scalarBits(const float* p, uint32_t index) {
    int32_t v;
    std::memcpy(&v, p + index, 4);
    return _mm_cvtsi32_si128(v);
}

// Uses one register per pixel, so alpha is sharpened like the colour channels.
void sharpenRgba32FTile(const SharpenTileRows& t, bool clampToUnit) {
    const __m128 sx = _mm_set1_ps(t.strengthX), sy = _mm_set1_ps(t.strengthY), one = _mm_set1_ps(1.0f);
    float* out = t.outputTile;
    for (uint32_t s = 0; s < 4; ++s) {
        const StripColumns cols = columnsOf(t, s);
        const auto row = [&](int32_t r, __m128* p) {
            const uint32_t base = rowPosition(t, cols.centre, r) * 4;
            for (uint32_t k = 0; k < 4; ++k) p[k] = loadFloat(t.input, base + 4 * k);
        };
        __m128 up[4], cur[4], down[4];
        row(-1, up);
        row(0, cur);
        for (int32_t r = 0; r < 16; ++r) {
            row(r + 1, down);
            // Just the outer two columns need pixels from neighbouring strips; the inner ones find
            // their neighbours in cur.
            const __m128 left = loadFloat(t.input, rowPosition(t, cols.left, r) * 4);
            const __m128 right = loadFloat(t.input, rowPosition(t, cols.right, r) * 4);
            for (uint32_t k = 0; k < 4; ++k) {
                __m128 v = sharpenFloat(cur[k], up[k], down[k], k == 0 ? left : cur[k - 1],
                                        k == 3 ? right : cur[k + 1], sx, sy);
                if (clampToUnit) v = _mm_min_ps(v, one);
                simd::storef(out + 4 * k, v);
            }
            out += 16;
            // Moves the window down one row, so the next step has a single new row to load.
            for (uint32_t k = 0; k < 4; ++k) {
                up[k] = cur[k];
                cur[k] = down[k];
            }
        }
    }
}

// ---- Grey 16-bit --------------------------------------------------------------------------
inline uint16_t loadL16(const uint16_t* p, uint32_t index) { return p[index]; }

// e = trunc(sy * dV + sx * dH) for four differences sign-extended to 32 bits.
// The float is limited to the 16-bit range first, so that a large positive
// term saturates upwards instead of turning into the conversion's INT_MIN.
inline __m128i strengthTerm(__m128i dH, __m128i dV, __m128 sx, __m128 sy) {
    const __m128 e = _mm_add_ps(_mm_mul_ps(sy, _mm_cvtepi32_ps(dV)), _mm_mul_ps(sx, _mm_cvtepi32_ps(dH)));
    // Both limits are exact as floats, and the later pack to 16 bits therefore changes nothing.
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(e, _mm_set1_ps(-32768.0f)), _mm_set1_ps(32767.0f)));
}

// Works on two rows at a time: rows r and r + 1 of a strip lie next to each other in memory, so
// one register holds both, r in the low half.
void sharpenL16Tile(const SharpenTileRows& t, const uint16_t* src, uint16_t* out) {
    const __m128 sx = _mm_set1_ps(t.strengthX), sy = _mm_set1_ps(t.strengthY);
    for (uint32_t s = 0; s < 4; ++s) {
        const StripColumns cols = columnsOf(t, s);
        // Rows r - 2, r - 1 before the step for rows r, r + 1.
        __m128i prev = _mm_slli_si128(simd::load64(src + rowPosition(t, cols.centre, -1)), 8);
        __m128i cur = simd::load(src + rowPosition(t, cols.centre, 0));
        for (int32_t r = 0; r < 16; r += 2) {
            // Below the tile a single row is loaded. A clamped row below is row 15 itself, and a
            // full load from there would run into the next strip or past the image.
            const __m128i next = r + 2 < 16 ? simd::load(src + rowPosition(t, cols.centre, r + 2))
                                             : simd::load64(src + rowPosition(t, cols.centre, 16));
            // Joins the high half of one register to the low half of the next: up becomes rows r -
            // 1 and r, down becomes rows r + 1 and r + 2.
            const __m128i up = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(prev), _mm_castsi128_pd(cur), 1));
            const __m128i down = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(cur), _mm_castsi128_pd(next), 1));
            // Shifting within 64 bits moves both rows by one pixel without mixing them. The
            // emptied lanes, 0 and 4 on the left, 3 and 7 on the right, take the pixels of the
            // neighbouring strips.
            __m128i left = _mm_slli_epi64(cur, 16), right = _mm_srli_epi64(cur, 16);
            left = _mm_insert_epi16(left, loadL16(src, rowPosition(t, cols.left, r)), 0);
            left = _mm_insert_epi16(left, loadL16(src, rowPosition(t, cols.left, r + 1)), 4);
            right = _mm_insert_epi16(right, loadL16(src, rowPosition(t, cols.right, r)), 3);
            right = _mm_insert_epi16(right, loadL16(src, rowPosition(t, cols.right, r + 1)), 7);
            // The average rounds up: neighbours 100 and 103 give 102, so a centre of 200 yields
            // 98. The subtraction wraps in 16 bits and is exact while the difference fits a signed
            // value.
            const __m128i dH = _mm_sub_epi16(cur, _mm_avg_epu16(left, right));
            const __m128i dV = _mm_sub_epi16(cur, _mm_avg_epu16(up, down));
            // Pairing a lane with itself and shifting right by 16 sign-extends it: 0xfffd becomes
            // 0xfffdfffd and then -3.
            const __m128i e0 = strengthTerm(_mm_srai_epi32(_mm_unpacklo_epi16(dH, dH), 16),
                                            _mm_srai_epi32(_mm_unpacklo_epi16(dV, dV), 16), sx, sy);
            const __m128i e1 = strengthTerm(_mm_srai_epi32(_mm_unpackhi_epi16(dH, dH), 16),
                                            _mm_srai_epi32(_mm_unpackhi_epi16(dV, dV), 16), sx, sy);
            // The saturating add stops at 32767 and the maximum at 0, so results stay in that
            // range.
            const __m128i v = _mm_max_epi16(_mm_adds_epi16(cur, _mm_packs_epi32(e0, e1)), _mm_setzero_si128());
            simd::store(out, v);
            out += 8;
            prev = cur;
            cur = next;
        }
    }
}

// ---- RGBA 8-bit ---------------------------------------------------------------------------
inline __m128i loadPixel32(const uint32_t* p, uint32_t index) { return _mm_cvtsi32_si128(static_cast<int32_t>(p[index])); }

// (d * f) >> shift on 32-bit products, saturated to 16 bits.
inline __m128i wideTerm(__m128i d, __m128i f, __m128i shift) {
    // The low and high product halves, interleaved, form the exact signed 32-bit product, which
    // can then be shifted without losing its top bits.
    const __m128i lo = _mm_mullo_epi16(d, f), hi = _mm_mulhi_epi16(d, f);
    return _mm_packs_epi32(_mm_sra_epi32(_mm_unpacklo_epi16(lo, hi), shift),
                           _mm_sra_epi32(_mm_unpackhi_epi16(lo, hi), shift));
}

// Both variants compute (d * factor) >> (16 - shift). The narrow one shifts d left first and keeps
// the high product half, which needs d << shift to fit 16 bits: 255 << 7 = 32640 does, 255 << 8 =
// 65280 does not.
template <bool Wide>
void sharpenRgba8Tile(const SharpenTileRows& t, const SharpenSetup& st, const uint32_t* src, uint32_t* out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i fx = simd::set16(st.factorX), fy = simd::set16(st.factorY);
    // For factor 32767, shift 2 and a difference of 100, the wide path gives 3276700 >> 14 = 199
    // and the narrow one (400 * 32767) >> 16 = 199.
    const __m128i shiftX = _mm_cvtsi32_si128(Wide ? 16 - st.shiftX : st.shiftX);
    const __m128i shiftY = _mm_cvtsi32_si128(Wide ? 16 - st.shiftY : st.shiftY);
    const auto term = [&](__m128i d, __m128i f, __m128i shift) {
        if constexpr (Wide) return wideTerm(d, f, shift);
        else return _mm_mulhi_epi16(_mm_sll_epi16(d, shift), f);
    };
    for (uint32_t s = 0; s < 4; ++s) {
        const StripColumns cols = columnsOf(t, s);
        __m128i up = simd::load(src + rowPosition(t, cols.centre, -1));
        __m128i cur = simd::load(src + rowPosition(t, cols.centre, 0));
        for (int32_t r = 0; r < 16; ++r) {
            const __m128i down = simd::load(src + rowPosition(t, cols.centre, r + 1));
            // Shifting by four bytes moves the row by one pixel and leaves a zero lane for the
            // pixel from the neighbouring strip.
            const __m128i left = _mm_or_si128(_mm_slli_si128(cur, 4), loadPixel32(src, rowPosition(t, cols.left, r)));
            const __m128i right = _mm_or_si128(_mm_srli_si128(cur, 4),
                                               _mm_slli_si128(loadPixel32(src, rowPosition(t, cols.right, r)), 12));
            const __m128i mH = _mm_avg_epu8(left, right), mV = _mm_avg_epu8(up, down);
            __m128i half[2];
            // Two pixels at a time are widened to 16 bits, because differences of bytes run from
            // -255 to 255.
            for (int h = 0; h < 2; ++h) {
                const auto widen = [&](__m128i v) { return h ? _mm_unpackhi_epi8(v, zero) : _mm_unpacklo_epi8(v, zero); };
                const __m128i c = widen(cur);
                const __m128i tH = term(_mm_sub_epi16(c, widen(mH)), fx, shiftX);
                const __m128i tV = term(_mm_sub_epi16(c, widen(mV)), fy, shiftY);
                // Saturating adds keep large terms from wrapping to the opposite sign before the
                // pack limits the bytes to 0 to 255.
                half[h] = _mm_adds_epi16(c, _mm_adds_epi16(tH, tV));
            }
            simd::store(out, _mm_packus_epi16(half[0], half[1]));
            out += 4;
            up = cur;
            cur = down;
        }
    }
}

}  // namespace

// An argument of 1 gives k = 131068, whose top bit is bit 16, hence shift 2 and factor 131068 >> 2
// = 32767.
SharpenParamsRgba8 sharpenParamsRgba8(float intensityFx, float intensityFy) {
    const auto axis = [](float scaled, uint16_t* factor, uint16_t* shift) {
        // k as the conversion gives it, read as unsigned: a negative k has its
        // top bit set, so its shift exceeds 15.
        const uint32_t k = static_cast<uint32_t>(truncToInt32(scaled * 131068.0f + 0.5f));
        uint32_t log2k = 0;
        for (uint32_t v = k; v > 1; v >>= 1) ++log2k;
        // Keeps the top 15 bits of k, so the factor stays positive in signed 16-bit multiplies. A
        // negative k ends with shift 17, for which setupSharpen drops the axis.
        const uint32_t s = k != 0 && log2k > 14 ? log2k - 14 : 0;
        *factor = static_cast<uint16_t>(k >> s);
        *shift = static_cast<uint16_t>(s);
    };
    SharpenParamsRgba8 p{};
    axis(intensityFx, &p.factorX, &p.shiftX);
    axis(intensityFy, &p.factorY, &p.shiftY);
    return p;
}

// Takes one register per row of a strip. The caller must have set input and outputTile, as nothing
// is checked here.
void sharpenRowsL32F(const SharpenTileRows& t) {
    const __m128 sx = _mm_set1_ps(t.strengthX), sy = _mm_set1_ps(t.strengthY);
    float* out = t.outputTile;
    for (uint32_t s = 0; s < 4; ++s) {
        const StripColumns cols = columnsOf(t, s);
        __m128 up = loadFloat(t.input, rowPosition(t, cols.centre, -1));
        __m128 cur = loadFloat(t.input, rowPosition(t, cols.centre, 0));
        for (int32_t r = 0; r < 16; ++r) {
            const __m128 down = loadFloat(t.input, rowPosition(t, cols.centre, r + 1));
            // The byte shifts that line up the neighbours work on integer registers; the casts
            // change no bits.
            const __m128i c = _mm_castps_si128(cur);
            const __m128 left =
                _mm_castsi128_ps(_mm_or_si128(_mm_slli_si128(c, 4), scalarBits(t.input, rowPosition(t, cols.left, r))));
            const __m128 right = _mm_castsi128_ps(
                _mm_or_si128(_mm_srli_si128(c, 4), _mm_slli_si128(scalarBits(t.input, rowPosition(t, cols.right, r)), 12)));
            simd::storef(out, sharpenFloat(cur, up, down, left, right, sx, sy));
            out += 4;
            up = cur;
            cur = down;
        }
    }
}

// The two phase bits are tested separately, so a call carrying both sets the job up and then
// sharpens its tile.
void sharpenL16(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupSharpen(task->job, PixelFormatL16);
    const SharpenSetup* st = tileSetup(task);
    if (!st) return;
    const SharpenTileRows t = tileRowsOf(*st, task);
    sharpenL16Tile(t, static_cast<const uint16_t*>(task->job->input1->pixels), static_cast<uint16_t*>(task->outputTile));
}

void sharpenL32F(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupSharpen(task->job, PixelFormatL32F);
    const SharpenSetup* st = tileSetup(task);
    if (!st) return;
    // This copy is private to the call, so adding the pointers leaves the shared set-up untouched.
    SharpenTileRows t = tileRowsOf(*st, task);
    t.input = static_cast<const float*>(task->job->input1->pixels);
    t.outputTile = static_cast<float*>(task->outputTile);
    sharpenRowsL32F(t);
}

void sharpenRgba8(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupSharpen(task->job, PixelFormatRgba8);
    const SharpenSetup* st = tileSetup(task);
    if (!st) return;
    const SharpenTileRows t = tileRowsOf(*st, task);
    const auto* src = static_cast<const uint32_t*>(task->job->input1->pixels);
    auto* out = static_cast<uint32_t*>(task->outputTile);
    // A shift above 7 on one axis sends both axes through the 32-bit products, since the loop has
    // one variant for the two.
    if (st->wideProducts)
        sharpenRgba8Tile<true>(t, *st, src, out);
    else
        sharpenRgba8Tile<false>(t, *st, src, out);
}

void sharpenRgba32F(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupSharpen(task->job, PixelFormatRgba32F);
    const SharpenSetup* st = tileSetup(task);
    if (!st) return;
    SharpenTileRows t = tileRowsOf(*st, task);
    t.input = static_cast<const float*>(task->job->input1->pixels);
    t.outputTile = static_cast<float*>(task->outputTile);
    sharpenRgba32FTile(t, st->clampToUnit != 0);
}

// The position in entries is the table index, so reordering them would change which format an
// index runs. The loop also stops at the table's own entry count.
void registerKernelsFamily19() {
    KernelDescriptor* table = kernelFamilyTable(KernelFamilySharpen);
    const KernelEntry entries[4] = {sharpenL16, sharpenL32F, sharpenRgba8, sharpenRgba32F};
    for (uint32_t v = 0; v < 4 && v < kernelFamilyEntryCount(KernelFamilySharpen); ++v)
        table[v] = KernelDescriptor{entries[v], {0, 0}};
}

}  // namespace quorvelin
