// Float-to-pixel conversions of the text code: whole pixels, saturated so
// that later integer arithmetic on boxes cannot overflow.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/numeric.h"

namespace quorvelin {

// 2^29: a box shifted by a whole image size still fits in 32 bits.
constexpr float kTextPixelLimit = 536870912.0f;

// NaN gives 0.
inline int32_t saturatedPixel(float whole) {
    if (whole != whole) return 0;
    if (whole > kTextPixelLimit) whole = kTextPixelLimit;
    if (whole < -kTextPixelLimit) whole = -kTextPixelLimit;
    return truncToInt32(whole);
}
inline int32_t floorPixel(float x) { return saturatedPixel(std::floor(x)); }
inline int32_t ceilPixel(float x) { return saturatedPixel(std::ceil(x)); }

}  // namespace quorvelin
