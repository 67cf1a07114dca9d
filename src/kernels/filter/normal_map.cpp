/*
 * Turns a height image into a normal map, packed as 8-bit RGBA or stored as float RGBA. The task
 * that carries the init phase checks the operands and leaves a parameter pointer in the job, or
 * null when they do not fit, so it has to run before the tasks that read that pointer. Each band
 * function then walks its strips, takes height differences, scales them to slopes, normalises them
 * and writes colour plus alpha.
 */
#include "kernels/filter/normal_map.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstdint>

#include "core/image.h"
#include "core/pixel_format.h"
#include "kernels/filter/height_differences.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

constexpr size_t kSetupOffset = 32;
static_assert(kSetupOffset >= sizeof(NormalMapParams), "the set-up area follows the block");

struct NormalMapSetup {
    // Points into the job's own parameter region, so the block is read in place and must outlive
    // every band.
    const NormalMapParams* block;  // null: the operands do not fit
};

void setupNormalMap(KernelJob* job, PixelFormat outputFormat, PixelFormat heightFormat) {
    // The band loops walk the output's strips and read the heights with the same strip positions,
    // so equal sizes are a precondition, not just a sanity check.
    const bool fits = hasFormat(job->output, outputFormat) && hasFormat(job->input1, heightFormat) &&
                      sameSize(job->output, job->input1);
    setupArea<NormalMapSetup, kSetupOffset>(job)->block = fits ? jobParams<NormalMapParams>(job) : nullptr;
}

// The normal (X r, Y r, r) of four pixels, r the unrefined approximation of
// 1 / sqrt(X^2 + Y^2 + 1).
struct Normals {
    // x and y are kept before the multiplication by r; the code that builds the colours applies
    // it.
    __m128 x, y, r;
};

inline Normals normals(__m128 dx, __m128 dy, __m128 scaleX, __m128 scaleY) {
    const __m128 x = _mm_mul_ps(scaleX, dx), y = _mm_mul_ps(scaleY, dy);
    // The added 1 keeps s at 1 or more, so flat ground never divides by zero: dx = dy = 0 gives r
    // of about 1 and a normal straight along z.
    const __m128 s = _mm_add_ps(_mm_add_ps(_mm_mul_ps(y, y), _mm_mul_ps(x, x)), _mm_set1_ps(1.0f));
    return Normals{x, y, _mm_rsqrt_ps(s)};
}

// Four RGBA 8-bit pixels from their normals and alpha values.
inline __m128i packNormals(const Normals& n, __m128i alpha, __m128 scale, __m128 zOffset) {
    // Scale serves as factor and bias, so -1 to 1 maps to 0 to 2 * scale, truncated. With scale
    // 127.5, a zero slope gives 127. Blue has its own offset instead. The saturating packs below
    // clamp small overshoots of the approximate root rather than letting them wrap.
    const __m128i r = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(n.x, n.r), scale), scale));
    const __m128i g = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(n.y, n.r), scale), scale));
    const __m128i b = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(n.r, scale), zOffset));
    // Bytes R0-3 B0-3 G0-3 A0-3, then interleaved to R G B A per pixel.
    const __m128i planes = _mm_packus_epi16(_mm_packs_epi32(r, b), _mm_packs_epi32(g, alpha));
    const __m128i pairs = _mm_unpacklo_epi8(planes, _mm_srli_si128(planes, 8));
    return _mm_unpacklo_epi16(pairs, _mm_srli_si128(pairs, 8));
}

void bandL16ToRgba8(const KernelTask* task, const NormalMapParams& p, const BandPixels& images) {
    const __m128 scaleX = _mm_set1_ps(p.slopeScaleX), scaleY = _mm_set1_ps(p.slopeScaleY);
    const __m128 scale = _mm_set1_ps(p.componentScale), zOffset = _mm_set1_ps(p.zOffset);
    const __m128i mask = simd::set16(static_cast<uint16_t>(p.alphaMask)), zero = _mm_setzero_si128();
    const auto* heights = static_cast<const uint16_t*>(images.input1);
    forEachBandStrip(task, task->job->output, task->job->edgeFlags, [&](const StripNeighbours& n) {
        L16HeightStrip strip(heights, n);
        auto* out = pixelAt<uint8_t>(images.out, n.row, 4);
        for (uint32_t k = 0; k < 8; ++k) {
            const L16HeightRows rows = strip.next(k);
            // Set mask bits force alpha bits on. With mask 0, height 0x4000 gives 128 and 0x7fff
            // gives 255; with mask 0xffff the shift leaves 511, which the packing clamps to 255.
            const __m128i alpha = _mm_srli_epi16(_mm_or_si128(rows.h, mask), 7);
            // Doubling each word and shifting right arithmetically sign-extends it: -3 is 0xfffd,
            // becomes 0xfffdfffd, then -3 in 32 bits.
            const __m128i dxLo = _mm_srai_epi32(_mm_unpacklo_epi16(rows.dx, rows.dx), 16);
            const __m128i dxHi = _mm_srai_epi32(_mm_unpackhi_epi16(rows.dx, rows.dx), 16);
            const __m128i dyLo = _mm_srai_epi32(_mm_unpacklo_epi16(rows.dy, rows.dy), 16);
            const __m128i dyHi = _mm_srai_epi32(_mm_unpackhi_epi16(rows.dy, rows.dy), 16);
            const Normals upper = normals(_mm_cvtepi32_ps(dxLo), _mm_cvtepi32_ps(dyLo), scaleX, scaleY);
            const Normals lower = normals(_mm_cvtepi32_ps(dxHi), _mm_cvtepi32_ps(dyHi), scaleX, scaleY);
            simd::store(out + 32 * k, packNormals(upper, _mm_unpacklo_epi16(alpha, zero), scale, zOffset));
            simd::store(out + 32 * k + 16, packNormals(lower, _mm_unpackhi_epi16(alpha, zero), scale, zOffset));
        }
    });
}

void bandL32FToRgba32F(const KernelTask* task, const NormalMapParams& p, const BandPixels& images) {
    const __m128 scaleX = _mm_set1_ps(p.slopeScaleX), scaleY = _mm_set1_ps(p.slopeScaleY);
    const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f);
    // Only the exact value 0xffffffff counts here; a partly set mask acts like zero, unlike in the
    // 16-bit path, which ORs the bits in.
    const __m128 heightAlpha = p.alphaMask == 0xffffffffu ? simd::setf(0xffffffffu) : _mm_setzero_ps();
    const auto* heights = static_cast<const float*>(images.input1);
    forEachBandStrip(task, task->job->output, task->job->edgeFlags, [&](const StripNeighbours& n) {
        FloatHeightStrip strip(heights, n);
        float* out = pixelAt<float>(images.out, n.row, 4);
        for (uint32_t r = 0; r < 16; ++r) {
            const FloatHeightRow row = strip.next(r);
            const Normals v = normals(row.dx, row.dy, scaleX, scaleY);
            __m128 red = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(v.x, v.r), half), half);
            __m128 green = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(v.y, v.r), half), half);
            __m128 blue = _mm_add_ps(_mm_mul_ps(v.r, half), half);
            __m128 alpha = selectBits(heightAlpha, row.h, one);
            // Afterwards each variable holds one whole RGBA pixel, no longer a channel: red is the
            // first pixel, alpha the fourth.
            _MM_TRANSPOSE4_PS(red, green, blue, alpha);
            float* o = out + 16 * r;
            simd::storef(o, red);
            simd::storef(o + 4, green);
            simd::storef(o + 8, blue);
            simd::storef(o + 12, alpha);
        }
    });
}

}  // namespace

void normalMapL16ToRgba8(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupNormalMap(task->job, PixelFormatRgba8, PixelFormatL16);
    const NormalMapParams* p = setupArea<NormalMapSetup, kSetupOffset>(task->job)->block;
    BandPixels images;
    // A null pointer or a failed bandPixels leaves the output untouched.
    if (p && bandPixels(task, 1, &images)) bandL16ToRgba8(task, *p, images);
}

void normalMapL32FToRgba32F(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupNormalMap(task->job, PixelFormatRgba32F, PixelFormatL32F);
    const NormalMapParams* p = setupArea<NormalMapSetup, kSetupOffset>(task->job)->block;
    BandPixels images;
    if (p && bandPixels(task, 1, &images)) bandL32FToRgba32F(task, *p, images);
}

void registerKernelsFamily13() {
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyNormalMap);
    // A job sent to the entry for the other format fails the set-up check and writes nothing.
    table[0] = KernelDescriptor{normalMapL16ToRgba8, {0, 0}};
    table[1] = KernelDescriptor{normalMapL32FToRgba32F, {0, 0}};
}

}  // namespace quorvelin
