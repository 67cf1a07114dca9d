// Numeric helpers every layer shares: float-to-integer conversions with the
// processor's truncating semantics, so that NaN and out-of-range values give a
// defined result instead of the undefined behaviour of a C++ cast; and the
// power-of-two sizes images are padded to.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace quorvelin {

// NaN and values outside the int32 range give INT32_MIN.
inline int32_t truncToInt32(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }
// NaN and values outside the int64 range give INT64_MIN.
inline int64_t truncToInt64(float x) { return _mm_cvttss_si64(_mm_set_ss(x)); }

// trunc(x) limited to [0, maximum]; NaN gives 0, +infinity the maximum.
inline int32_t truncSaturated(float x, int32_t maximum) {
    if (x >= static_cast<float>(maximum)) return maximum;
    if (!(x > 0.0f)) return 0;
    return truncToInt32(x);
}

// The smallest n with 2^n >= v (0 for v <= 1).
inline uint32_t ceilLog2(uint64_t v) { return v <= 1 ? 0 : 64u - static_cast<uint32_t>(__builtin_clzll(v - 1)); }

}  // namespace quorvelin
