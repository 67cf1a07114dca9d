#include "kernels/filter/emboss.h"

#include <emmintrin.h>

#include <cstdint>

#include "core/image.h"
#include "core/pixel_format.h"
#include "kernels/filter/height_differences.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

// The set-up area starts behind the largest layout of the block.
constexpr size_t kSetupOffset = 48;
static_assert(kSetupOffset >= sizeof(EmbossParams), "the set-up area follows the block");

// Output and source in the output's format, the height in its grey format,
// all of one size.
bool operandsFit(const KernelJob* job, PixelFormat format, PixelFormat heightFormat) {
    const TiledImage* out = job->output;
    return hasFormat(out, format) && hasFormat(job->input1, format) && hasFormat(job->input2, heightFormat) &&
           sameSize(out, job->input1) && sameSize(out, job->input2);
}

// ---- Grey 16-bit ---------------------------------------------------------------------------
struct L16Setup {
    const EmbossL16Params* block;  // null: the operands do not fit
};

// d = ((lx dx) >> 16) + ((ly dy) >> 16) for eight pixels.
inline __m128i fixedSlope(const L16HeightRows& rows, __m128i lx, __m128i ly) {
    return _mm_add_epi16(_mm_mulhi_epi16(lx, rows.dx), _mm_mulhi_epi16(ly, rows.dy));
}

// trunc(gain x d), the gain picked by the sign of d; positive products beyond
// the 16-bit range are limited first, since the truncation would turn them
// into INT_MIN and so into the darkest shadow.
inline __m128i scaledSlope(__m128i d32, __m128 highlight, __m128 shadow) {
    const __m128 d = _mm_cvtepi32_ps(d32);
    const __m128 gain = selectBits(_mm_cmplt_ps(d, _mm_setzero_ps()), shadow, highlight);
    return _mm_cvttps_epi32(_mm_min_ps(_mm_set1_ps(32767.0f), _mm_mul_ps(gain, d)));
}

// Calls step(d, src, out) for every two strip rows of the band: d of the
// eight pixels, and the source and output at their first pixel.
template <typename T, uint32_t Channels, typename Step>
void forEachFixedSlope(const KernelTask* task, const BandPixels& images, uint32_t lightX, uint32_t lightY, Step step) {
    const __m128i lx = simd::set16(static_cast<uint16_t>(lightX)), ly = simd::set16(static_cast<uint16_t>(lightY));
    const auto* heights = static_cast<const uint16_t*>(images.input2);
    forEachBandStrip(task, task->job->output, task->job->edgeFlags, [&](const StripNeighbours& n) {
        L16HeightStrip strip(heights, n);
        const T* src = pixelAt<T>(images.input1, n.row, Channels);
        T* out = pixelAt<T>(images.out, n.row, Channels);
        for (uint32_t k = 0; k < 8; ++k)
            step(fixedSlope(strip.next(k), lx, ly), src + 8 * Channels * k, out + 8 * Channels * k);
    });
}

void embossBandL16(const KernelTask* task, const EmbossL16Params& p, const BandPixels& images) {
    const __m128 highlight = _mm_set1_ps(p.highlightGain), shadow = _mm_set1_ps(p.shadowGain);
    forEachFixedSlope<int16_t, 1>(task, images, p.lightX, p.lightY, [&](__m128i d, const int16_t* src, int16_t* out) {
        const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(d, d), 16);
        const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(d, d), 16);
        const __m128i e = _mm_packs_epi32(scaledSlope(lo, highlight, shadow), scaledSlope(hi, highlight, shadow));
        simd::store(out, _mm_max_epi16(_mm_adds_epi16(simd::load(src), e), _mm_setzero_si128()));
    });
}

// ---- RGBA 8-bit ----------------------------------------------------------------------------
struct Rgba8Setup {
    EmbossRgba8Params block;  // light factors within the 16-bit range
    uint32_t ready;
};

// The kernel multiplies by 16-bit factors. A light beyond their range is
// scaled down as a whole, so that it keeps its direction.
void limitLight(int32_t* lightX, int32_t* lightY) {
    const int64_t x = *lightX, y = *lightY;
    const int64_t ax = x < 0 ? -x : x, ay = y < 0 ? -y : y;
    const int64_t m = ax > ay ? ax : ay;
    if (m <= 32767) return;
    *lightX = static_cast<int32_t>(x * 32767 / m);
    *lightY = static_cast<int32_t>(y * 32767 / m);
}

void setupRgba8(KernelJob* job) {
    auto* s = setupArea<Rgba8Setup, kSetupOffset>(job);
    s->block = jobParams<EmbossParams>(job)->rgba8;
    limitLight(&s->block.lightX, &s->block.lightY);
    s->ready = operandsFit(job, PixelFormatRgba8, PixelFormatL16);
}

// Four pixels: step bytes min(255, (a x c x 257) >> 16) for the colour bytes
// c, from the pixels' 2|d| in the low four lanes of a16.
inline __m128i colourSteps(__m128i a16, __m128i colours) {
    const __m128i a32 = _mm_unpacklo_epi16(a16, a16);
    const __m128i a01 = _mm_unpacklo_epi32(a32, a32), a23 = _mm_unpackhi_epi32(a32, a32);
    __m128i s01 = _mm_mulhi_epu16(a01, _mm_unpacklo_epi8(colours, colours));
    __m128i s23 = _mm_mulhi_epu16(a23, _mm_unpackhi_epi8(colours, colours));
    const __m128i top = simd::set16(255);
    s01 = _mm_sub_epi16(s01, _mm_subs_epu16(s01, top));
    s23 = _mm_sub_epi16(s23, _mm_subs_epu16(s23, top));
    return _mm_packus_epi16(s01, s23);
}

// Four pixels brightened where d >= 0 and darkened where d < 0; negative16
// holds the sign masks of their d in its low four lanes.
inline __m128i lightPixels(__m128i src, __m128i a16, __m128i negative16, __m128i highlight, __m128i shadow) {
    const __m128i negative = _mm_unpacklo_epi16(negative16, negative16);
    const __m128i steps = colourSteps(a16, selectBits(negative, shadow, highlight));
    return _mm_subs_epu8(_mm_adds_epu8(src, _mm_andnot_si128(negative, steps)), _mm_and_si128(negative, steps));
}

void embossBandRgba8(const KernelTask* task, const EmbossRgba8Params& p, const BandPixels& images) {
    const __m128i highlight = simd::set32(p.highlightColor), shadow = simd::set32(p.shadowComplement);
    const auto lx = static_cast<uint32_t>(p.lightX), ly = static_cast<uint32_t>(p.lightY);
    forEachFixedSlope<uint8_t, 4>(task, images, lx, ly, [&](__m128i d, const uint8_t* src, uint8_t* out) {
        const __m128i negative = _mm_cmplt_epi16(d, _mm_setzero_si128());
        const __m128i a = _mm_slli_epi16(_mm_sub_epi16(_mm_xor_si128(d, negative), negative), 1);
        simd::store(out, lightPixels(simd::load(src), a, negative, highlight, shadow));
        simd::store(out + 16, lightPixels(simd::load(src + 16), _mm_srli_si128(a, 8), _mm_srli_si128(negative, 8),
                                          highlight, shadow));
    });
}

// ---- Float ---------------------------------------------------------------------------------
struct FloatSetup {
    __m128 highlightGain;  // per channel (grey: the one gain four times)
    __m128 shadowGain;
    float lightX, lightY;
    uint8_t clampToUnit;
    uint8_t ready;
};

inline __m128 floatSlope(const FloatHeightRow& row, __m128 lx, __m128 ly) {
    return _mm_add_ps(_mm_mul_ps(lx, row.dx), _mm_mul_ps(ly, row.dy));
}

inline __m128 finish(__m128 v, bool clampToUnit) { return clampToUnit ? simd::clampNanToZero(v) : v; }

template <int Lane>
inline __m128 lane(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(Lane, Lane, Lane, Lane));
}

// src + gain x d for four values: four grey pixels, or the four channels of
// one pixel with its d in every lane.
inline void lightFloats(const float* src, float* out, __m128 d, const FloatSetup& s, bool clampToUnit) {
    const __m128 gain = selectBits(_mm_cmplt_ps(d, _mm_setzero_ps()), s.shadowGain, s.highlightGain);
    simd::storef(out, finish(_mm_add_ps(simd::loadf(src), _mm_mul_ps(gain, d)), clampToUnit));
}

template <uint32_t Channels>
void embossBandFloat(const KernelTask* task, const FloatSetup& s, const BandPixels& images) {
    const __m128 lx = _mm_set1_ps(s.lightX), ly = _mm_set1_ps(s.lightY);
    const bool clampToUnit = s.clampToUnit != 0;
    const auto* heights = static_cast<const float*>(images.input2);
    forEachBandStrip(task, task->job->output, task->job->edgeFlags, [&](const StripNeighbours& n) {
        FloatHeightStrip strip(heights, n);
        const float* src = pixelAt<float>(images.input1, n.row, Channels);
        float* out = pixelAt<float>(images.out, n.row, Channels);
        for (uint32_t r = 0; r < 16; ++r) {
            const __m128 d = floatSlope(strip.next(r), lx, ly);
            const float* s4 = src + 4 * Channels * r;
            float* o4 = out + 4 * Channels * r;
            if constexpr (Channels == 1) {
                lightFloats(s4, o4, d, s, clampToUnit);
            } else {
                lightFloats(s4, o4, lane<0>(d), s, clampToUnit);
                lightFloats(s4 + 4, o4 + 4, lane<1>(d), s, clampToUnit);
                lightFloats(s4 + 8, o4 + 8, lane<2>(d), s, clampToUnit);
                lightFloats(s4 + 12, o4 + 12, lane<3>(d), s, clampToUnit);
            }
        }
    });
}

// Set-up copies the block of the grey (1 channel) or RGBA entry; bands read
// only the copy.
template <uint32_t Channels>
void embossFloat(KernelTask* task) {
    KernelJob* job = task->job;
    auto* s = setupArea<FloatSetup, kSetupOffset>(job);
    if (task->phase & KernelTaskPhaseInit) {
        const EmbossParams& p = *jobParams<EmbossParams>(job);
        if constexpr (Channels == 1) {
            s->highlightGain = _mm_set1_ps(p.l32f.highlightGain);
            s->shadowGain = _mm_set1_ps(p.l32f.shadowGain);
            s->lightX = p.l32f.lightX;
            s->lightY = p.l32f.lightY;
            s->clampToUnit = p.l32f.clampToUnit != 0;
            s->ready = operandsFit(job, PixelFormatL32F, PixelFormatL32F);
        } else {
            s->highlightGain = simd::loadf(p.rgba32f.highlightGain);
            s->shadowGain = simd::loadf(p.rgba32f.shadowGain);
            s->lightX = p.rgba32f.lightX;
            s->lightY = p.rgba32f.lightY;
            s->clampToUnit = p.rgba32f.clampToUnit != 0;
            s->ready = operandsFit(job, PixelFormatRgba32F, PixelFormatL32F);
        }
    }
    BandPixels images;
    if (s->ready && bandPixels(task, 2, &images)) embossBandFloat<Channels>(task, *s, images);
}

}  // namespace

void embossL16(KernelTask* task) {
    KernelJob* job = task->job;
    auto* s = setupArea<L16Setup, kSetupOffset>(job);
    if (task->phase & KernelTaskPhaseInit)
        s->block = operandsFit(job, PixelFormatL16, PixelFormatL16) ? &jobParams<EmbossParams>(job)->l16 : nullptr;
    BandPixels images;
    if (s->block && bandPixels(task, 2, &images)) embossBandL16(task, *s->block, images);
}

void embossRgba8(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupRgba8(task->job);
    const auto* s = setupArea<Rgba8Setup, kSetupOffset>(task->job);
    BandPixels images;
    if (s->ready && bandPixels(task, 2, &images)) embossBandRgba8(task, s->block, images);
}

void embossL32F(KernelTask* task) { embossFloat<1>(task); }

void embossRgba32F(KernelTask* task) { embossFloat<4>(task); }

void registerKernelsFamily2() {
    const KernelEntry entries[4] = {embossL16, embossL32F, embossRgba8, embossRgba32F};
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyEmboss);
    for (uint32_t i = 0; i < 4; ++i) table[i] = KernelDescriptor{entries[i], {0, 0}};
}

}  // namespace quorvelin
