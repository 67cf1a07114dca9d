/*
 * Converts blocks of 256 pixels between eight pixel formats and moves whole images between
 * row-major and tiled storage. convertPixelBlock locates the source block of one output tile and
 * calls the converter that formatConverters holds for the two format codes; converters see
 * consecutive pixels, so the order inside a tile does not matter to them. The import and export
 * kernels share moveLayout, which checks the images, picks ordinary or streaming stores and walks
 * the task's tile range. L16 samples occur in two scales, 0 to 65535 and 0 to 32767, and fullRange
 * says which one applies. registerKernelsFamily6 puts all nine kernels in the family table.
 */
#include "kernels/image/image_convert.h"

#include <cstring>

#include "core/image.h"
#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

using namespace simd;

namespace {
constexpr float kInv65535 = 1.0f / 65535.0f;
// Scale of the 15-bit L16 form, whose largest sample is 32767 rather than 65535.
constexpr float kInv32767 = 1.0f / 32767.0f;
constexpr float kInv255 = 1.0f / 255.0f;
// 765 is 3 * 255, the largest sum of three 8-bit channels, so one multiplication both averages and
// normalises.
constexpr float kInv765 = 1.0f / 765.0f;
constexpr float kThird = 1.0f / 3.0f;
constexpr uint32_t kBlockPixels = 256;

// Bytes has to be a multiple of 64, because each round moves four 16-byte registers; any other
// size would run past the end of the block.
template <uint32_t Bytes>
void copyBytes(void* d, const void* s) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    for (uint32_t i = 0; i < Bytes; i += 64) {
        const __m128i a = load(src + i), b = load(src + i + 16), c = load(src + i + 32), e = load(src + i + 48);
        store(dst + i, a);
        store(dst + i + 16, b);
        store(dst + i + 32, c);
        store(dst + i + 48, e);
    }
}

// Full-range value of an L16 sample: v itself, or internal v * 2 | v >> 14.
inline __m128i widenL16(__m128i v, uint32_t fullRange) {
    // The 15-bit form repeats its top bit in the vacated low bit, so both ends of the range are
    // reached: 0 stays 0, 16384 becomes 32769 and 32767 becomes 65534 | 1 = 65535. Samples must be
    // below 32768, since the shift would lose bit 15.
    if (fullRange) return v;
    return _mm_or_si128(_mm_slli_epi16(v, 1), _mm_srli_epi16(v, 14));
}

// Interleaving with zero extends the samples without sign, so 65535 does not turn into -1 in the
// signed integer conversion. Every 16-bit value is exact in a float.
inline __m128 u16ToFloatLo(__m128i v) { return _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, _mm_setzero_si128())); }
inline __m128 u16ToFloatHi(__m128i v) { return _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, _mm_setzero_si128())); }

// Four grey bytes in 32-bit lanes to opaque Rgba8 pixels.
inline __m128i greyToRgba8(__m128i g) {
    // Each lane must hold 0 to 255, or its upper bits would spill into the next channel. A grey of
    // 0x40 gives 0xff404040, which lies in memory as r, g, b, a.
    return _mm_or_si128(_mm_or_si128(g, _mm_slli_epi32(g, 8)), _mm_or_si128(_mm_slli_epi32(g, 16), set32(0xff000000u)));
}

// Four grey values in 32-bit lanes (low 16 bits) to (g, g, g, alpha) 64-bit pixels.
inline void storeGreyToRgba16(uint8_t* d, __m128i g, uint32_t alpha) {
    // gg holds the pixel's first two channels and ga the third with alpha, so interleaving them by
    // 32 bits completes each pixel. The upper half of every lane of g must be zero, as it is
    // combined with the shifted copy and with alpha by OR.
    const __m128i gg = _mm_or_si128(g, _mm_slli_epi32(g, 16));
    const __m128i ga = _mm_or_si128(g, set32(alpha << 16));
    store(d, _mm_unpacklo_epi32(gg, ga));
    store(d + 16, _mm_unpackhi_epi32(gg, ga));
}

inline void storeGreyToRgba32F(uint8_t* d, __m128 g) {
    const __m128 one = _mm_set1_ps(1.0f);
    // _mm_set_epi32 lists the highest lane first, so the zero falls on lane 3, the alpha. The mask
    // clears the grey there and, inverted, keeps 1.0 in that lane alone.
    const __m128 rgbMask = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
    const __m128 alpha = _mm_andnot_ps(rgbMask, one);
    // Each shuffle constant repeats one lane of g over a whole pixel: 0x00 takes lane 0, 0x55 lane
    // 1, 0xaa lane 2 and 0xff lane 3.
    storef(d, _mm_or_ps(_mm_and_ps(_mm_shuffle_ps(g, g, 0x00), rgbMask), alpha));
    storef(d + 16, _mm_or_ps(_mm_and_ps(_mm_shuffle_ps(g, g, 0x55), rgbMask), alpha));
    storef(d + 32, _mm_or_ps(_mm_and_ps(_mm_shuffle_ps(g, g, 0xaa), rgbMask), alpha));
    storef(d + 48, _mm_or_ps(_mm_and_ps(_mm_shuffle_ps(g, g, 0xff), rgbMask), alpha));
}

// r + g + b of four Rgba8 pixels, in 32-bit lanes.
inline __m128i channelSum8(__m128i p) {
    // Alpha, the top byte, is left out. The sum is at most 765, which mean8 relies on when it
    // narrows the lanes to 16 bits.
    const __m128i m = set32(0xff);
    return _mm_add_epi32(_mm_add_epi32(_mm_and_si128(p, m), _mm_and_si128(_mm_srli_epi32(p, 8), m)),
                         _mm_and_si128(_mm_srli_epi32(p, 16), m));
}

// (r + g + b + 1) / 3 of eight pixels, in 16-bit lanes.
inline __m128i mean8(__m128i p0, __m128i p1) {
    const __m128i s = _mm_packs_epi32(channelSum8(p0), channelSum8(p1));
    // Adding 1 before the division rounds to the nearest integer: a sum of 4 gives 5 / 3 = 1, and
    // a sum of 5 gives 6 / 3 = 2. White, with 765, gives 766 / 3 = 255.
    const __m128i s1 = _mm_add_epi16(s, set16(1));
    // floor(s / 3) = floor(s * 43691 / 2^17) for every s below 2^17.
    return _mm_srli_epi16(_mm_mulhi_epu16(s1, set16(43691)), 1);
}

// (r + g) + b of four Rgba32F pixels.
inline __m128 channelSum32F(const uint8_t* s) {
    // After the transpose p0, p1 and p2 hold the r, g and b of all four pixels, and p3, the alpha,
    // goes unused. The sum is neither scaled nor clamped, which is left to the callers.
    __m128 p0 = loadf(s), p1 = loadf(s + 16), p2 = loadf(s + 32), p3 = loadf(s + 48);
    _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
    return _mm_add_ps(_mm_add_ps(p0, p1), p2);
}
}  // namespace

// ---- Copies --------------------------------------------------------------------
void copyBlock8bpp(void* d, const void* s, uint32_t, uint32_t) { copyBytes<256>(d, s); }
// Serves both L16 to L16 and L16F to L16F on the table's diagonal, as the bits are moved without
// being interpreted.
void copyBlock16bpp(void* d, const void* s, uint32_t, uint32_t) { copyBytes<512>(d, s); }
// Shared in the same way by the Rgba8 and L32F diagonal entries.
void copyBlock32bpp(void* d, const void* s, uint32_t, uint32_t) { copyBytes<1024>(d, s); }
void copyBlock64bpp(void* d, const void* s, uint32_t, uint32_t) { copyBytes<2048>(d, s); }
void copyBlock128bpp(void* d, const void* s, uint32_t, uint32_t) { copyBytes<4096>(d, s); }

// ---- From L16 --------------------------------------------------------------------
void convertL16ToL8(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    for (uint32_t i = 0; i < kBlockPixels; i += 16) {
        const __m128i a = _mm_srli_epi16(load(src + 2 * i), 8);
        const __m128i b = _mm_srli_epi16(load(src + 2 * i + 16), 8);
        // The shift leaves at most 255 in a lane, so the saturating pack only narrows and changes
        // no value.
        store(dst + i, _mm_packus_epi16(a, b));
    }
}

void convertL16ToRgba8(void* d, const void* s, uint32_t fullRange, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    // The shift keeps the top eight significant bits of either scale: 65535 >> 8 and 32767 >> 7
    // are both 255. The count is chosen at run time, hence the shift that takes it from a
    // register. Low bits are cut off, not rounded.
    const __m128i shift = _mm_cvtsi32_si128(fullRange ? 8 : 7);
    for (uint32_t i = 0; i < kBlockPixels; i += 8) {
        // With the shift of 7, a sample with bit 15 set would leave nine bits; the mask keeps the
        // lane within the byte that greyToRgba8 expects.
        const __m128i g = _mm_and_si128(_mm_srl_epi16(load(src + 2 * i), shift), set16(0xff));
        store(dst + 4 * i, greyToRgba8(_mm_unpacklo_epi16(g, _mm_setzero_si128())));
        store(dst + 4 * i + 16, greyToRgba8(_mm_unpackhi_epi16(g, _mm_setzero_si128())));
    }
}

void convertL16ToRgba16(void* d, const void* s, uint32_t fullRange, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    for (uint32_t i = 0; i < kBlockPixels; i += 8) {
        // Both scales are brought to 16 bits first, so the destination spans 0 to 65535 whatever
        // the source. Alpha is the opaque 0xffff.
        const __m128i u = widenL16(load(src + 2 * i), fullRange);
        storeGreyToRgba16(dst + 8 * i, _mm_unpacklo_epi16(u, _mm_setzero_si128()), 0xffff);
        storeGreyToRgba16(dst + 8 * i + 32, _mm_unpackhi_epi16(u, _mm_setzero_si128()), 0xffff);
    }
}

void convertL16ToL16F(void* d, const void* s, uint32_t fullRange, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    // The sample is divided by the maximum of its own scale, so 65535 or 32767 becomes 1.0 without
    // a widening step.
    const __m128 scale = _mm_set1_ps(fullRange ? kInv65535 : kInv32767);
    for (uint32_t i = 0; i < kBlockPixels; i += 8) {
        const __m128i v = load(src + 2 * i);
        const __m128i lo = floatToHalf4(_mm_mul_ps(u16ToFloatLo(v), scale));
        const __m128i hi = floatToHalf4(_mm_mul_ps(u16ToFloatHi(v), scale));
        store(dst + 2 * i, packLow16(lo, hi));
    }
}

void convertL16ToL32F(void* d, const void* s, uint32_t fullRange, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    const __m128 scale = _mm_set1_ps(fullRange ? kInv65535 : kInv32767);
    for (uint32_t i = 0; i < kBlockPixels; i += 8) {
        const __m128i v = load(src + 2 * i);
        storef(dst + 4 * i, _mm_mul_ps(u16ToFloatLo(v), scale));
        storef(dst + 4 * i + 16, _mm_mul_ps(u16ToFloatHi(v), scale));
    }
}

void convertL16ToRgba16F(void* d, const void* s, uint32_t fullRange, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    // Unlike convertL16ToL16F, this widens the sample first and then uses one scale. The results
    // can differ slightly: 16384 in the 15-bit form gives 32769 / 65535 here but 16384 / 32767
    // there.
    const __m128 scale = _mm_set1_ps(kInv65535);
    for (uint32_t i = 0; i < kBlockPixels; i += 8) {
        const __m128i u = widenL16(load(src + 2 * i), fullRange);
        // 0x3c00 is 1.0 as a half float, the opaque alpha. The samples are never negative, so no
        // sign is involved in the packed halves.
        storeGreyToRgba16(dst + 8 * i, floatToHalf4(_mm_mul_ps(u16ToFloatLo(u), scale)), 0x3c00);
        storeGreyToRgba16(dst + 8 * i + 32, floatToHalf4(_mm_mul_ps(u16ToFloatHi(u), scale)), 0x3c00);
    }
}

void convertL16ToRgba32F(void* d, const void* s, uint32_t fullRange, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    // Widens first and scales by 1 / 65535, as convertL16ToRgba16F does, so both colour outputs
    // start from the same float values.
    const __m128 scale = _mm_set1_ps(kInv65535);
    for (uint32_t i = 0; i < kBlockPixels; i += 8) {
        const __m128i u = widenL16(load(src + 2 * i), fullRange);
        storeGreyToRgba32F(dst + 16 * i, _mm_mul_ps(u16ToFloatLo(u), scale));
        storeGreyToRgba32F(dst + 16 * i + 64, _mm_mul_ps(u16ToFloatHi(u), scale));
    }
}

// ---- From Rgba8 --------------------------------------------------------------------
void convertRgba8ToL8(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    // One round reads 16 pixels, 64 bytes, and writes 16 grey bytes. The means are at most 255, so
    // the final pack does not saturate.
    for (uint32_t i = 0; i < kBlockPixels; i += 16) {
        const __m128i a = mean8(load(src + 4 * i), load(src + 4 * i + 16));
        const __m128i b = mean8(load(src + 4 * i + 32), load(src + 4 * i + 48));
        store(dst + i, _mm_packus_epi16(a, b));
    }
}

void convertRgba8ToL16(void* d, const void* s, uint32_t fullRange, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    const __m128i shift = _mm_cvtsi32_si128(fullRange ? 0 : 1);
    for (uint32_t i = 0; i < kBlockPixels; i += 8) {
        // Multiplying by 257 repeats the byte in both halves of the sample: 255 becomes 65535 and
        // 128 becomes 32896. The product always fits in 16 bits, and the shift by 1 then gives the
        // 15-bit form, 32767 and 16448 for these two.
        const __m128i m = _mm_mullo_epi16(mean8(load(src + 4 * i), load(src + 4 * i + 16)), set16(257));
        store(dst + 2 * i, _mm_srl_epi16(m, shift));
    }
}

void convertRgba8ToRgba16(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    for (uint32_t i = 0; i < kBlockPixels; i += 4) {
        const __m128i p = load(src + 4 * i);
        // Interleaving a register with itself puts each byte in both halves of a 16-bit channel,
        // which equals multiplying by 257: 0x80 becomes 0x8080. Alpha is widened like the colours.
        store(dst + 8 * i, _mm_unpacklo_epi8(p, p));
        store(dst + 8 * i + 16, _mm_unpackhi_epi8(p, p));
    }
}

void convertRgba8ToL16F(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    // The unrounded channel sum is scaled directly, so grey levels between two bytes survive,
    // which convertRgba8ToL8 rounds away.
    const __m128 scale = _mm_set1_ps(kInv765);
    for (uint32_t i = 0; i < kBlockPixels; i += 8) {
        const __m128i lo = floatToHalf4(_mm_mul_ps(_mm_cvtepi32_ps(channelSum8(load(src + 4 * i))), scale));
        const __m128i hi = floatToHalf4(_mm_mul_ps(_mm_cvtepi32_ps(channelSum8(load(src + 4 * i + 16))), scale));
        store(dst + 2 * i, packLow16(lo, hi));
    }
}

void convertRgba8ToL32F(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    // Uses the same sum and scale as convertRgba8ToL16F, without the step down to half precision.
    const __m128 scale = _mm_set1_ps(kInv765);
    for (uint32_t i = 0; i < kBlockPixels; i += 4)
        storef(dst + 4 * i, _mm_mul_ps(_mm_cvtepi32_ps(channelSum8(load(src + 4 * i))), scale));
}

void convertRgba8ToRgba16F(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    const __m128 scale = _mm_set1_ps(kInv255);
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t i = 0; i < kBlockPixels; i += 4) {
        const __m128i p = load(src + 4 * i);
        // Two widening steps lead from bytes to floats: lo and hi hold two pixels each as 16-bit
        // channels, and each u16ToFloat call then yields one whole pixel. Alpha is scaled by 1 /
        // 255 like the colours.
        const __m128i lo = _mm_unpacklo_epi8(p, zero), hi = _mm_unpackhi_epi8(p, zero);
        const __m128i h0 = floatToHalf4(_mm_mul_ps(u16ToFloatLo(lo), scale));
        const __m128i h1 = floatToHalf4(_mm_mul_ps(u16ToFloatHi(lo), scale));
        const __m128i h2 = floatToHalf4(_mm_mul_ps(u16ToFloatLo(hi), scale));
        const __m128i h3 = floatToHalf4(_mm_mul_ps(u16ToFloatHi(hi), scale));
        store(dst + 8 * i, packLow16(h0, h1));
        store(dst + 8 * i + 16, packLow16(h2, h3));
    }
}

void convertRgba8ToRgba32F(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    const __m128 scale = _mm_set1_ps(kInv255);
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t i = 0; i < kBlockPixels; i += 4) {
        const __m128i p = load(src + 4 * i);
        const __m128i lo = _mm_unpacklo_epi8(p, zero), hi = _mm_unpackhi_epi8(p, zero);
        // Here one 16-byte load grows to 64 bytes, one register for each pixel, so the four stores
        // must follow pixel order.
        storef(dst + 16 * i, _mm_mul_ps(u16ToFloatLo(lo), scale));
        storef(dst + 16 * i + 16, _mm_mul_ps(u16ToFloatHi(lo), scale));
        storef(dst + 16 * i + 32, _mm_mul_ps(u16ToFloatLo(hi), scale));
        storef(dst + 16 * i + 48, _mm_mul_ps(u16ToFloatHi(hi), scale));
    }
}

// ---- From L32F --------------------------------------------------------------------
void convertL32FToL8(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    for (uint32_t i = 0; i < kBlockPixels; i += 16) {
        // The L8 and L16 outputs clamp with clampNanToOne, while the two colour outputs further
        // down use clampNanToZero. The choice belongs to each converter, so merging them on one
        // helper would change results.
        const __m128i a = quantise(clampNanToOne(loadf(src + 4 * i)), 255.0f);
        const __m128i b = quantise(clampNanToOne(loadf(src + 4 * i + 16)), 255.0f);
        const __m128i c = quantise(clampNanToOne(loadf(src + 4 * i + 32)), 255.0f);
        const __m128i e = quantise(clampNanToOne(loadf(src + 4 * i + 48)), 255.0f);
        // The two narrowing steps keep the pixel order a, b, c, e, and for values from 0 to 255
        // neither of them saturates.
        store(dst + i, _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, e)));
    }
}

void convertL32FToL16(void* d, const void* s, uint32_t fullRange, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    // fullRange sets the scale of the destination here, because the source holds floats.
    const float scale = fullRange ? 65535.0f : 32767.0f;
    for (uint32_t i = 0; i < kBlockPixels; i += 8) {
        const __m128i a = quantise(clampNanToOne(loadf(src + 4 * i)), scale);
        const __m128i b = quantise(clampNanToOne(loadf(src + 4 * i + 16)), scale);
        // Full-range values go up to 65535, and a signed saturating pack would hold them at 32767,
        // so this must not become _mm_packs_epi32.
        store(dst + 2 * i, packLow16(a, b));
    }
}

void convertL32FToRgba8(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    for (uint32_t i = 0; i < kBlockPixels; i += 4)
        store(dst + 4 * i, greyToRgba8(quantise(clampNanToZero(loadf(src + 4 * i)), 255.0f)));
}

void convertL32FToRgba16(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    // The quantised grey fits the low 16 bits of its lane, as storeGreyToRgba16 requires; alpha is
    // always opaque.
    for (uint32_t i = 0; i < kBlockPixels; i += 4)
        storeGreyToRgba16(dst + 8 * i, quantise(clampNanToZero(loadf(src + 4 * i)), 65535.0f), 0xffff);
}

void convertL32FToL16F(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    for (uint32_t i = 0; i < kBlockPixels; i += 8)
        store(dst + 2 * i, packLow16(floatToHalf4(loadf(src + 4 * i)), floatToHalf4(loadf(src + 4 * i + 16))));
}

void convertL32FToRgba32F(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    // The grey is copied bit for bit into r, g and b, so values outside 0 to 1 survive.
    for (uint32_t i = 0; i < kBlockPixels; i += 4) storeGreyToRgba32F(dst + 16 * i, loadf(src + 4 * i));
}

// ---- From Rgba32F --------------------------------------------------------------------
void convertRgba32FToL8(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    const __m128 third = _mm_set1_ps(kThird);
    for (uint32_t i = 0; i < kBlockPixels; i += 16) {
        __m128i q[4];
        for (uint32_t k = 0; k < 4; ++k)
            q[k] = quantise(clampNanToZero(_mm_mul_ps(channelSum32F(src + 16 * (i + 4 * k)), third)), 255.0f);
        store(dst + i, _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3])));
    }
}

void convertRgba32FToL16(void* d, const void* s, uint32_t fullRange, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    const __m128 third = _mm_set1_ps(kThird);
    // The mean of the floats is quantised straight to the scale fullRange asks for, without
    // passing through 8 bits.
    const float scale = fullRange ? 65535.0f : 32767.0f;
    for (uint32_t i = 0; i < kBlockPixels; i += 8) {
        const __m128i a = quantise(clampNanToZero(_mm_mul_ps(channelSum32F(src + 16 * i), third)), scale);
        const __m128i b = quantise(clampNanToZero(_mm_mul_ps(channelSum32F(src + 16 * i + 64), third)), scale);
        store(dst + 2 * i, packLow16(a, b));
    }
}

void convertRgba32FToRgba8(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    for (uint32_t i = 0; i < kBlockPixels; i += 4) {
        // One register is one pixel here, so the packs turn four pixels into 16 bytes and keep the
        // channel order. Alpha is clamped and quantised like the colours.
        const __m128i a = quantise(clampNanToOne(loadf(src + 16 * i)), 255.0f);
        const __m128i b = quantise(clampNanToOne(loadf(src + 16 * i + 16)), 255.0f);
        const __m128i c = quantise(clampNanToOne(loadf(src + 16 * i + 32)), 255.0f);
        const __m128i e = quantise(clampNanToOne(loadf(src + 16 * i + 48)), 255.0f);
        store(dst + 4 * i, _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, e)));
    }
}

void convertRgba32FToRgba16(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    for (uint32_t i = 0; i < kBlockPixels; i += 2) {
        // Two pixels fill one 16-byte store, and as in convertL32FToL16 the values may exceed what
        // a signed pack can hold.
        const __m128i a = quantise(clampNanToOne(loadf(src + 16 * i)), 65535.0f);
        const __m128i b = quantise(clampNanToOne(loadf(src + 16 * i + 16)), 65535.0f);
        store(dst + 8 * i, packLow16(a, b));
    }
}

void convertRgba32FToL32F(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    const __m128 third = _mm_set1_ps(kThird);
    // The mean is stored without clamping, so grey levels below 0 or above 1 are kept.
    for (uint32_t i = 0; i < kBlockPixels; i += 4) storef(dst + 4 * i, _mm_mul_ps(channelSum32F(src + 16 * i), third));
}

void convertRgba32FToRgba16F(void* d, const void* s, uint32_t, uint32_t) {
    auto* dst = static_cast<uint8_t*>(d);
    const auto* src = static_cast<const uint8_t*>(s);
    for (uint32_t i = 0; i < kBlockPixels; i += 2)
        store(dst + 8 * i, packLow16(floatToHalf4(loadf(src + 16 * i)), floatToHalf4(loadf(src + 16 * i + 16))));
}

namespace {
// Fills the table entries for pairs that have no converter, so a lookup always yields a callable
// function. The destination is left untouched.
void noConversion(void*, const void*, uint32_t, uint32_t) {}
constexpr PixelBlockConverter X = noConversion;
}  // namespace

// clang-format off
const PixelBlockConverter formatConverters[64] = {
    // to: L8, L16, Rgba8, Rgba16, L16F, L32F, Rgba16F, Rgba32F
    copyBlock8bpp, X, X, X, X, X, X, X,
    convertL16ToL8, copyBlock16bpp, convertL16ToRgba8, convertL16ToRgba16, convertL16ToL16F, convertL16ToL32F,
        convertL16ToRgba16F, convertL16ToRgba32F,
    convertRgba8ToL8, convertRgba8ToL16, copyBlock32bpp, convertRgba8ToRgba16, convertRgba8ToL16F, convertRgba8ToL32F,
        convertRgba8ToRgba16F, convertRgba8ToRgba32F,
    X, X, X, copyBlock64bpp, X, X, X, X,
    X, X, X, X, copyBlock16bpp, X, X, X,
    convertL32FToL8, convertL32FToL16, convertL32FToRgba8, convertL32FToRgba16, convertL32FToL16F, copyBlock32bpp, X,
        convertL32FToRgba32F,
    X, X, X, X, X, X, copyBlock64bpp, X,
    convertRgba32FToL8, convertRgba32FToL16, convertRgba32FToRgba8, convertRgba32FToRgba16, X, convertRgba32FToL32F,
        convertRgba32FToRgba16F, copyBlock128bpp,
};
// clang-format on

// ---- Layout kernels --------------------------------------------------------------------
namespace {
// Import reads the row-major image and writes the tiled one; Export goes the other way.
enum class LayoutMove { Import, Export };

// Moves pixel row r of one tile between the tiled image (tile at `tile`) and
// the row-major image (the tile's 16 pixels of that row at `row`).
template <bool Stream>
inline void put(void* p, __m128i v) {
    // _mm_stream_si128 demands a 16-byte aligned address and faults otherwise, so only moveLayout,
    // after checking the base address, may choose Stream.
    if constexpr (Stream)
        _mm_stream_si128(static_cast<__m128i*>(p), v);
    else
        store(p, v);
}

template <uint32_t PixelBytes, LayoutMove Move, bool Stream>
inline void moveTileRow(uint8_t* tile, uint8_t* row, uint32_t r) {
    // A tile is stored as four vertical strips, each 4 pixels wide and 16 rows high. Pixel x of
    // row r is therefore at index (x / 4) * 64 + r * 4 + x % 4: with 4-byte pixels, x = 5 and r =
    // 2 give index 73, byte 292.
    constexpr uint32_t stripRowBytes = 4 * PixelBytes;
    constexpr uint32_t stripBytes = 16 * stripRowBytes;
    uint8_t* t = tile + r * stripRowBytes;
    // A strip row of 2-byte pixels is only 8 bytes, so one 16-byte host access covers two
    // neighbouring strips. This branch also changes the scale, since the row-major image holds
    // 16-bit samples and the tiled one 15-bit samples.
    if constexpr (PixelBytes == 2) {
        for (uint32_t s = 0; s < 4; s += 2) {
            uint8_t* a = t + s * stripBytes;
            uint8_t* b = a + stripBytes;
            if constexpr (Move == LayoutMove::Import) {
                // Halving drops the lowest bit, so a round trip may change it: 65535 goes to 32767
                // and back to 65535, but 32768 goes to 16384 and returns as 32769.
                const __m128i v = _mm_srli_epi16(load(row + s * stripRowBytes), 1);
                // These 8-byte writes go through store64 even when Stream is set.
                store64(a, v);
                store64(b, _mm_unpackhi_epi64(v, v));
            } else {
                const __m128i v = _mm_unpacklo_epi64(load64(a), load64(b));
                // The doubled value has a clear low bit and v >> 14 is 0 or 1, so the addition
                // cannot carry and equals the OR in widenL16.
                put<Stream>(row + s * stripRowBytes, _mm_add_epi16(_mm_slli_epi16(v, 1), _mm_srli_epi16(v, 14)));
            }
        }
    } else {
        // The larger pixels are moved unchanged. A strip row is 16 bytes for 4-byte pixels, one
        // round of k, and 64 bytes for 16-byte pixels, four rounds.
        for (uint32_t s = 0; s < 4; ++s)
            for (uint32_t k = 0; k < stripRowBytes; k += 16) {
                uint8_t* tp = t + s * stripBytes + k;
                uint8_t* lp = row + s * stripRowBytes + k;
                if constexpr (Move == LayoutMove::Import)
                    put<Stream>(tp, load(lp));
                else
                    put<Stream>(lp, load(tp));
            }
    }
}

template <uint32_t PixelBytes, LayoutMove Move, bool Stream>
void moveRange(const KernelTask* task, uint8_t* tiled, uint8_t* linear, uint32_t w) {
    // The range is counted in tiles, with x1 and y1 excluded, so tasks with disjoint ranges write
    // disjoint pixels.
    for (uint32_t ty = task->y0; ty < task->y1; ++ty) {
        uint8_t* tileRow = tiled + tilePixelOffset(0, ty, w) * PixelBytes;
        // The offset of the tile row's first host row, (ty * 16) << w pixels, is formed in 64 bits
        // so that large images do not overflow. For a width of 32, w = 5, and ty = 1 this is 512
        // pixels.
        uint8_t* rows = linear + (uint64_t{ty} * 16 << w) * PixelBytes;
        const uint64_t rowBytes = (uint64_t{1} << w) * PixelBytes;
        if constexpr (PixelBytes >= 4) {
            // A tile's row is at least a whole cache line of the host image.
            for (uint32_t tx = task->x0; tx < task->x1; ++tx)
                for (uint32_t r = 0; r < 16; ++r)
                    moveTileRow<PixelBytes, Move, Stream>(tileRow + uint64_t{tx} * 256 * PixelBytes,
                                                          rows + r * rowBytes + uint64_t{tx} * 16 * PixelBytes, r);
        } else {
            // Half a line per tile: whole host rows at a time instead.
            for (uint32_t r = 0; r < 16; ++r)
                for (uint32_t tx = task->x0; tx < task->x1; ++tx)
                    moveTileRow<PixelBytes, Move, Stream>(tileRow + uint64_t{tx} * 256 * PixelBytes,
                                                          rows + r * rowBytes + uint64_t{tx} * 16 * PixelBytes, r);
        }
    }
}

// Images beyond the caches are written around them.
constexpr uint64_t kStreamingBytes = uint64_t{1} << 22;

template <uint32_t PixelBytes, LayoutMove Move>
void moveLayout(KernelTask* task) {
    // Tests a bit of the phase, so other bits may be set as well, whereas convertPixelBlock
    // compares the whole value.
    if (!(task->phase & KernelTaskPhaseRunRange)) return;
    const KernelJob* job = task->job;
    const TiledImage* tiledImage = Move == LayoutMove::Import ? job->output : job->input1;
    const TiledImage* linearImage = Move == LayoutMove::Import ? job->input1 : job->output;
    // Both images need pixels, equal dimensions and at least one full tile each way. Otherwise the
    // task ends without writing and without reporting anything.
    if (!tiledImage->pixels || !linearImage->pixels || tiledImage->log2Width != linearImage->log2Width ||
        tiledImage->log2Height != linearImage->log2Height || tiledImage->log2Width < 4 || tiledImage->log2Height < 4)
        return;
    const uint32_t w = tiledImage->log2Width;
    auto* tiled = static_cast<uint8_t*>(tiledImage->pixels);
    auto* linear = static_cast<uint8_t*>(linearImage->pixels);
    const uint8_t* written = Move == LayoutMove::Import ? tiled : linear;
    // Only the written side is streamed, so only its alignment counts, and checking the base is
    // enough because the steps from there are multiples of 16 bytes. Small or unaligned
    // destinations take ordinary stores.
    if (imageByteSize(tiledImage) >= kStreamingBytes && (reinterpret_cast<uintptr_t>(written) & 15) == 0) {
        moveRange<PixelBytes, Move, true>(task, tiled, linear, w);
        // Streamed stores are weakly ordered. The fence makes them visible before any later store,
        // such as one that tells another thread the task is done.
        _mm_sfence();
    } else {
        moveRange<PixelBytes, Move, false>(task, tiled, linear, w);
    }
}
}  // namespace

// The L16 pair is the one that rescales samples as well as moving them; the other three pairs keep
// every bit.
void importLinearL16(KernelTask* task) { moveLayout<2, LayoutMove::Import>(task); }
void importLinearL32F(KernelTask* task) { moveLayout<4, LayoutMove::Import>(task); }
void importLinearRgba8(KernelTask* task) { moveLayout<4, LayoutMove::Import>(task); }
void importLinearRgba32F(KernelTask* task) { moveLayout<16, LayoutMove::Import>(task); }
void exportLinearL16(KernelTask* task) { moveLayout<2, LayoutMove::Export>(task); }
void exportLinearL32F(KernelTask* task) { moveLayout<4, LayoutMove::Export>(task); }
void exportLinearRgba8(KernelTask* task) { moveLayout<4, LayoutMove::Export>(task); }
void exportLinearRgba32F(KernelTask* task) { moveLayout<16, LayoutMove::Export>(task); }

void convertPixelBlock(KernelTask* task) {
    if (task->phase != KernelTaskPhaseRunTile) return;
    const KernelJob* job = task->job;
    const TiledImage* in = job->input1;
    const TiledImage* out = job->output;
    const uint32_t inCode = pixelFormatCode(in->format), outCode = pixelFormatCode(out->format);
    // Only codes 0 to 7 have converters, and the source block must exist.
    if (inCode > 7 || outCode > 7 || out->log2Width < 4 || !in->pixels || !task->outputTile || in->log2Width != out->log2Width ||
        in->log2Height != out->log2Height)
        return;
    // Row-major tile index, with 2^(log2Width - 4) tiles to a row. For a width of 64 that is 4, so
    // tileY = 2 and tileX = 3 give block 11. The check above that log2Width is at least 4 keeps
    // the unsigned subtraction from wrapping.
    const uint64_t block = (uint64_t{1} << (out->log2Width - 4)) * task->tileY + task->tileX;
    const uint64_t blockBytes = pixelBytes(256, bitsPerPixelLog2[inCode]);
    const auto* source = static_cast<const uint8_t*>(in->pixels) + block * blockBytes;
    // Rows of the table are source codes: Rgba8, code 2, to L16F, code 4, is entry 20. fullRange
    // comes from the source's layout flag, and it also sets the scale when L16 is the destination.
    formatConverters[inCode * 8 + outCode](task->outputTile, source, (in->format & LinearLayoutFlag) ? 1u : 0u,
                                           inCode);
}

void registerKernelsFamily6() {
    // The position in this list is the kernel's slot in the family table, so reordering it changes
    // which kernel a slot starts. The loop bound below has to follow the list's length.
    const KernelEntry entries[9] = {importLinearL16, importLinearL32F,  importLinearRgba8,
                                    importLinearRgba32F, exportLinearL16, exportLinearL32F,
                                    exportLinearRgba8,   exportLinearRgba32F, convertPixelBlock};
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyImageConvert);
    for (uint32_t i = 0; i < 9; ++i) table[i] = KernelDescriptor{entries[i], {0, 0}};
}

}  // namespace quorvelin
