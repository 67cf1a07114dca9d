#include "kernels/filter/shear_lines.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstring>

#include "core/image.h"
#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

// What the set-up derives, kept behind the parameters. A source position is
// 64-bit: the high word a tiled column index of the source row, the low word
// the 16-bit fraction in its top half. One add carries the fraction into the
// column and the column across strips; one mask wraps it around the row.
struct ShearState {
    uint32_t ready;  // the job's images fit the entry; otherwise tiles write nothing
    uint32_t sourceLog2Width;
    uint32_t xMask, yMask;  // of the source
    int32_t slope;          // the one-pixel shear as a whole-pixel slope of +-1
    uint32_t transposed;
    uint64_t rowStep;       // from one source row to the next
    uint64_t positionMask;
};
constexpr uint32_t kStateOffset = 16;
static_assert(kStateOffset >= sizeof(ShearParams), "state follows the parameters");
static_assert(kStateOffset + sizeof(ShearState) <= kKernelParamBytes, "state fits the job");

ShearState* stateOf(KernelJob* job) { return reinterpret_cast<ShearState*>(job->params + kStateOffset); }

inline uint32_t high(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
inline uint32_t fractionOf(uint64_t v) { return static_cast<uint32_t>(v) >> 16; }

// A displacement as a position: bits 2-5 of the column are set so that a carry
// out of the pixel within a strip reaches the strip number.
uint64_t tiledStep(uint32_t columns, uint32_t fraction) {
    return uint64_t{tiledXPart(columns) | 0x3cu} << 32 | uint64_t{fraction & 0xffffu} << 16;
}

// Pixels k to k + 3 (a) and k + 1 to k + 4 (b) of the eight 32-bit pixels of
// strips lo and hi.
inline void window32(__m128i lo, __m128i hi, uint32_t k, __m128i* a, __m128i* b) {
    switch (k) {
        case 0:
            *a = lo;
            *b = _mm_or_si128(_mm_srli_si128(lo, 4), _mm_slli_si128(hi, 12));
            break;
        case 1:
            *a = _mm_or_si128(_mm_srli_si128(lo, 4), _mm_slli_si128(hi, 12));
            *b = _mm_or_si128(_mm_srli_si128(lo, 8), _mm_slli_si128(hi, 8));
            break;
        case 2:
            *a = _mm_or_si128(_mm_srli_si128(lo, 8), _mm_slli_si128(hi, 8));
            *b = _mm_or_si128(_mm_srli_si128(lo, 12), _mm_slli_si128(hi, 4));
            break;
        default:
            *a = _mm_or_si128(_mm_srli_si128(lo, 12), _mm_slli_si128(hi, 4));
            *b = hi;
            break;
    }
}

// Grey 16-bit: four pixels in the low 64 bits of a register.
struct L16Pixels {
    static constexpr uint32_t kSizeLog2 = 1;
    using Quad = __m128i;
    using Weight = __m128i;  // 65535 - f in the low four lanes, f in the high four

    static Weight weight(uint32_t f) {
        const __m128i frac = simd::set16(static_cast<uint16_t>(f));
        return _mm_unpacklo_epi64(simd::set16(static_cast<uint16_t>(65535u - f)), frac);
    }
    // Pixels k to k + 3 in the low half, k + 1 to k + 4 in the high half.
    static __m128i window(const uint8_t* lo, const uint8_t* hi, uint32_t k) {
        uint64_t a, b;
        std::memcpy(&a, lo, 8);
        std::memcpy(&b, hi, 8);
        const unsigned __int128 pair = static_cast<unsigned __int128>(b) << 64 | a;
        return _mm_set_epi64x(static_cast<long long>(static_cast<uint64_t>(pair >> (16 * k + 16))),
                              static_cast<long long>(static_cast<uint64_t>(pair >> (16 * k))));
    }
    static Quad lerp(const uint8_t* lo, const uint8_t* hi, uint32_t k, Weight w) {
        const __m128i m = _mm_mulhi_epu16(window(lo, hi, k), w);
        const __m128i sum = _mm_add_epi16(m, _mm_srli_si128(m, 8));
        // Saturated as a signed value; only inputs above L16One get there.
        return _mm_sub_epi16(sum, _mm_subs_epu16(sum, simd::set16(L16One)));
    }
    static Quad copy(const uint8_t* lo, const uint8_t* hi, uint32_t k) { return window(lo, hi, k); }
    static void store(uint8_t* out, Quad q) { simd::store64(out, q); }
    static void transpose(Quad q[4]) {
        const __m128i t01 = _mm_unpacklo_epi16(q[0], q[1]), t23 = _mm_unpacklo_epi16(q[2], q[3]);
        const __m128i r01 = _mm_unpacklo_epi32(t01, t23), r23 = _mm_unpackhi_epi32(t01, t23);
        q[0] = r01;
        q[1] = _mm_unpackhi_epi64(r01, r01);
        q[2] = r23;
        q[3] = _mm_unpackhi_epi64(r23, r23);
    }
};

// Formats of four-byte pixels: four pixels to a register.
struct Pixels32 {
    static constexpr uint32_t kSizeLog2 = 2;
    using Quad = __m128i;

    static Quad copy(const uint8_t* lo, const uint8_t* hi, uint32_t k) {
        __m128i a, b;
        window32(simd::load(lo), simd::load(hi), k, &a, &b);
        return a;
    }
    static void store(uint8_t* out, Quad q) { simd::store(out, q); }
    static void transpose(Quad q[4]) {
        __m128 r0 = _mm_castsi128_ps(q[0]), r1 = _mm_castsi128_ps(q[1]), r2 = _mm_castsi128_ps(q[2]),
               r3 = _mm_castsi128_ps(q[3]);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        q[0] = _mm_castps_si128(r0);
        q[1] = _mm_castps_si128(r1);
        q[2] = _mm_castps_si128(r2);
        q[3] = _mm_castps_si128(r3);
    }
};

struct L32FPixels : Pixels32 {
    using Weight = __m128;  // f / 65536

    static Weight weight(uint32_t f) { return _mm_set1_ps(static_cast<float>(f) * (1.0f / 65536.0f)); }
    static Quad lerp(const uint8_t* lo, const uint8_t* hi, uint32_t k, Weight t) {
        __m128i a, b;
        window32(simd::load(lo), simd::load(hi), k, &a, &b);
        const __m128 fa = _mm_castsi128_ps(a);
        return _mm_castps_si128(_mm_add_ps(_mm_mul_ps(t, _mm_sub_ps(_mm_castsi128_ps(b), fa)), fa));
    }
};

struct Rgba8Pixels : Pixels32 {
    struct Weight {
        __m128i inverse, fraction;
    };

    static Weight weight(uint32_t f) {
        return Weight{simd::set16(static_cast<uint16_t>(65535u - f)), simd::set16(static_cast<uint16_t>(f))};
    }
    // Each byte widened plus one, so that a whole-pixel position copies it.
    static Quad lerp(const uint8_t* lo, const uint8_t* hi, uint32_t k, const Weight& w) {
        __m128i a, b;
        window32(simd::load(lo), simd::load(hi), k, &a, &b);
        const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
        const auto mix = [&](__m128i wa, __m128i wb) {
            return _mm_add_epi16(_mm_mulhi_epu16(_mm_add_epi16(wa, one), w.inverse),
                                 _mm_mulhi_epu16(_mm_add_epi16(wb, one), w.fraction));
        };
        return _mm_packus_epi16(mix(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)),
                                mix(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)));
    }
};

struct Rgba32FPixels {
    static constexpr uint32_t kSizeLog2 = 4;
    struct Quad {
        __m128 p[4];
    };
    using Weight = __m128;

    static Weight weight(uint32_t f) { return L32FPixels::weight(f); }
    static Quad lerp(const uint8_t* lo, const uint8_t* hi, uint32_t k, Weight t) {
        __m128 p[5];
        for (uint32_t i = 0; i < 5; ++i) p[i] = simd::loadf(k + i < 4 ? lo + 16 * (k + i) : hi + 16 * (k + i - 4));
        Quad q;
        for (uint32_t i = 0; i < 4; ++i) q.p[i] = _mm_add_ps(_mm_mul_ps(t, _mm_sub_ps(p[i + 1], p[i])), p[i]);
        return q;
    }
    static void store(uint8_t* out, const Quad& q) {
        for (uint32_t i = 0; i < 4; ++i) simd::storef(out + 16 * i, q.p[i]);
    }
    static void transpose(Quad q[4]) {
        for (uint32_t i = 0; i < 4; ++i)
            for (uint32_t j = i + 1; j < 4; ++j) {
                const __m128 t = q[i].p[j];
                q[i].p[j] = q[j].p[i];
                q[j].p[i] = t;
            }
    }
};

// The five strips of one source row that cover four output strips: the one
// holding the tiled column x and the four after it, wrapping.
struct StripRun {
    const uint8_t* strip[5];
    uint32_t shift;  // x within its strip
};

StripRun stripRun(const ShearState& st, const uint8_t* src, uint32_t sizeLog2, uint32_t row, uint32_t x) {
    const uint32_t rowPart = tiledYPart(row, st.sourceLog2Width) & st.yMask;
    StripRun run;
    run.shift = x & 3u;
    uint32_t strip = x & ~3u;
    for (uint32_t j = 0; j < 5; ++j) {
        run.strip[j] = src + (uint64_t{strip | rowPart} << sizeLog2);
        strip = (strip + 0x40u) & st.xMask;
    }
    return run;
}

// Output row r of the tile reads source row firstRow + r.
template <typename P, bool OnePixel>
void shearTileRows(const ShearState& st, const uint8_t* src, uint8_t* out, uint64_t position, uint32_t firstRow) {
    for (uint32_t r = 0; r < 16; ++r) {
        const StripRun run = stripRun(st, src, P::kSizeLog2, firstRow + r, high(position));
        uint8_t* row = out + (uint64_t{r * 4} << P::kSizeLog2);
        if constexpr (OnePixel) {
            for (uint32_t j = 0; j < 4; ++j)
                P::store(row + (uint64_t{j * 64} << P::kSizeLog2), P::copy(run.strip[j], run.strip[j + 1], run.shift));
        } else {
            const typename P::Weight w = P::weight(fractionOf(position));
            for (uint32_t j = 0; j < 4; ++j)
                P::store(row + (uint64_t{j * 64} << P::kSizeLog2),
                         P::lerp(run.strip[j], run.strip[j + 1], run.shift, w));
        }
        position = (position + st.rowStep) & st.positionMask;
    }
}

// Output column c of the tile reads source row firstRow + c: each 4x4 block
// comes from four source rows and is transposed before it is stored.
template <typename P>
void shearTileTransposed(const ShearState& st, const uint8_t* src, uint8_t* out, uint64_t position,
                         uint32_t firstRow) {
    for (uint32_t k = 0; k < 4; ++k) {
        typename P::Quad block[4][4];  // [four output rows][source row]
        for (uint32_t j = 0; j < 4; ++j) {
            const StripRun run = stripRun(st, src, P::kSizeLog2, firstRow + 4 * k + j, high(position));
            const typename P::Weight w = P::weight(fractionOf(position));
            for (uint32_t b = 0; b < 4; ++b) block[b][j] = P::lerp(run.strip[b], run.strip[b + 1], run.shift, w);
            position = (position + st.rowStep) & st.positionMask;
        }
        for (uint32_t b = 0; b < 4; ++b) {
            P::transpose(block[b]);
            for (uint32_t i = 0; i < 4; ++i)
                P::store(out + (uint64_t{k * 64 + (4 * b + i) * 4} << P::kSizeLog2), block[b][i]);
        }
    }
}

void setupShear(KernelJob* job, uint32_t format, bool onePixel) {
    ShearState* st = stateOf(job);
    std::memset(st, 0, sizeof(*st));
    const ShearParams* params = jobParams<ShearParams>(job);
    const TiledImage* in = job->input1;
    const TiledImage* out = job->output;
    st->transposed = !onePixel && params->transposed != 0;
    st->slope = onePixel ? (params->direction != 0 ? 65536 : -65536) : params->slope;
    // Every source row read must exist and every output tile be whole.
    const bool shapeFits = st->transposed
                               ? in->log2Width == out->log2Height && in->log2Height == out->log2Width
                               : in->log2Width == out->log2Width && in->log2Height == out->log2Height;
    st->ready = pixelFormatCode(in->format) == format && pixelFormatCode(out->format) == format && shapeFits &&
                in->log2Width >= 4 && in->log2Height >= 4 && !isNullImage(in) && !isNullImage(out);
    const TiledStepMasks masks = tiledStepMasks(in->log2Width, in->log2Height);
    st->sourceLog2Width = in->log2Width;
    st->xMask = masks.xMask;
    st->yMask = masks.yMask;
    const uint32_t s = static_cast<uint32_t>(st->slope);
    st->rowStep = tiledStep(static_cast<uint32_t>(st->slope >> 16), s);
    st->positionMask = uint64_t{masks.xMask} << 32 | 0xffff0000u;
}

template <typename P, bool OnePixel>
void shear(KernelTask* task, uint32_t format) {
    KernelJob* job = task->job;
    const ShearState* st = stateOf(job);
    if (task->phase & KernelTaskPhaseInit) setupShear(job, format, OnePixel);
    if (!(task->phase & KernelTaskPhaseRunTile) || !st->ready || !task->outputTile || !job->input1->pixels) return;
    // The tile's first source row and the position of its first pixel along
    // that row. The product wraps in 32 bits: only its low bits reach the
    // masked column, and those are the same as the exact product's.
    const uint32_t firstRow = 16 * (st->transposed ? task->tileX : task->tileY);
    const uint32_t along = 16 * (st->transposed ? task->tileY : task->tileX);
    const uint32_t q = static_cast<uint32_t>(st->slope) * firstRow;
    const uint32_t column = along + static_cast<uint32_t>(static_cast<int32_t>(q) >> 16);
    const uint64_t position = uint64_t{tiledXPart(column) & st->xMask} << 32 | uint64_t{q & 0xffffu} << 16;
    const auto* src = static_cast<const uint8_t*>(job->input1->pixels);
    auto* out = static_cast<uint8_t*>(task->outputTile);
    if constexpr (OnePixel) {
        shearTileRows<P, true>(*st, src, out, position, firstRow);
    } else if (st->transposed) {
        shearTileTransposed<P>(*st, src, out, position, firstRow);
    } else {
        shearTileRows<P, false>(*st, src, out, position, firstRow);
    }
}

}  // namespace

void shearLinesL16(KernelTask* task) { shear<L16Pixels, false>(task, PixelFormatL16); }
void shearLinesL32F(KernelTask* task) { shear<L32FPixels, false>(task, PixelFormatL32F); }
void shearLinesRgba8(KernelTask* task) { shear<Rgba8Pixels, false>(task, PixelFormatRgba8); }
void shearLinesRgba32F(KernelTask* task) { shear<Rgba32FPixels, false>(task, PixelFormatRgba32F); }
void shearByOnePixelL16(KernelTask* task) { shear<L16Pixels, true>(task, PixelFormatL16); }
void shearByOnePixelL32F(KernelTask* task) { shear<L32FPixels, true>(task, PixelFormatL32F); }

void registerKernelsFamily25() {
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyShear);
    const KernelEntry entries[6] = {shearLinesL16,      shearLinesL32F,     shearLinesRgba8,
                                    shearLinesRgba32F,  shearByOnePixelL16, shearByOnePixelL32F};
    const uint32_t count = kernelFamilyEntryCount(KernelFamilyShear);
    for (uint32_t i = 0; i < count && i < 6; ++i) table[i] = KernelDescriptor{entries[i], {0, 0}};
}

}  // namespace quorvelin
