// SSE2 helpers shared by the image kernels.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace quorvelin::simd {

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline __m128 loadf(const void* p) { return _mm_loadu_ps(static_cast<const float*>(p)); }
inline void storef(void* p, __m128 v) { _mm_storeu_ps(static_cast<float*>(p), v); }
inline __m128i load64(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline void store64(void* p, __m128i v) { _mm_storel_epi64(static_cast<__m128i*>(p), v); }

inline __m128i set32(uint32_t v) { return _mm_set1_epi32(static_cast<int32_t>(v)); }
inline __m128i set16(uint16_t v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
inline __m128 setf(uint32_t bits) { return _mm_castsi128_ps(set32(bits)); }

// Packs the low 16 bits of eight 32-bit lanes, without saturation.
inline __m128i packLow16(__m128i a, __m128i b) {
    a = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
    b = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
    return _mm_packs_epi32(a, b);
}

// Half-float bits in the low 16 bits of each lane: ties away from zero,
// magnitudes under 2^-14 to a signed zero, 65520 and up to infinity.
inline __m128i floatToHalf4(__m128 x) {
    const __m128i bits = _mm_castps_si128(x);
    const __m128i sign = _mm_and_si128(_mm_srli_epi32(bits, 16), set32(0x8000));
    const __m128i magnitude = _mm_and_si128(bits, set32(0x7fffffff));
    const __m128i special = _mm_cmpgt_epi32(magnitude, set32(0x7f7fffff));
    const __m128i nan = _mm_cmpgt_epi32(magnitude, set32(0x7f800000));
    const __m128i specialValue = _mm_or_si128(set32(0x7c00), _mm_and_si128(nan, set32(0x0200)));
    const __m128 kept = _mm_castsi128_ps(_mm_and_si128(magnitude, set32(0xfffff000u)));
    __m128i p = _mm_castps_si128(_mm_mul_ps(kept, setf(0x07800000)));
    // Denormal products are zero, whatever the control register says.
    p = _mm_andnot_si128(_mm_cmplt_epi32(p, set32(0x00800000)), p);
    p = _mm_add_epi32(p, set32(0x1000));
    const __m128i over = _mm_cmpgt_epi32(p, set32(0x0f800000));
    p = _mm_or_si128(_mm_andnot_si128(over, p), _mm_and_si128(over, set32(0x0f800000)));
    p = _mm_srli_epi32(p, 13);
    p = _mm_or_si128(_mm_andnot_si128(special, p), _mm_and_si128(special, specialValue));
    return _mm_or_si128(p, sign);
}

// Clamps to [0, 1]; NaN becomes 0.
inline __m128 clampNanToZero(__m128 x) { return _mm_min_ps(_mm_max_ps(x, _mm_setzero_ps()), _mm_set1_ps(1.0f)); }
// Clamps to [0, 1]; NaN becomes 1.
inline __m128 clampNanToOne(__m128 x) { return _mm_max_ps(_mm_min_ps(x, _mm_set1_ps(1.0f)), _mm_setzero_ps()); }

// trunc(x * scale + 0.5) of clamped values.
inline __m128i quantise(__m128 clamped, float scale) {
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(clamped, _mm_set1_ps(scale)), _mm_set1_ps(0.5f)));
}

}  // namespace quorvelin::simd
