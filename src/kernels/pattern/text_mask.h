// The text coverage mask: a TiledImage used as plain memory, row-major 8-bit
// coverage (0 outside the text, 255 fully inside), rows 2^log2Width bytes
// apart. It covers the 16-aligned rectangle [mx0, mx1) x [my0, my1) of the
// node image: mask pixel (x, y) belongs to image pixel (mx0 + x, my0 + y).
// Only the first maskHeight rows and maskWidth columns carry coverage; the
// colouring job gets the rectangle in tiles (mx0 / 16, my0 / 16, mx1 / 16,
// my1 / 16).
#pragma once

#include <cstdint>

#include "core/image.h"
#include "core/pixel_format.h"

namespace quorvelin {

using TextMask = TiledImage;

// Grey 8-bit in the linear layout.
constexpr uint8_t TextMaskFormat = PixelFormatL8 | LinearLayoutFlag;
static_assert(TextMaskFormat == 0x20, "TextMask format byte");

// The smallest log2 size whose extent holds `pixels` (a multiple of 16 from 16
// to 16384), as the mask's log2 width and height are chosen.
constexpr uint32_t textMaskLog2(uint32_t pixels) {
    uint32_t log2 = 4;
    while (log2 < 14 && (1u << log2) < pixels) ++log2;
    return log2;
}

inline bool isTextMask(const TiledImage* mask) { return mask->format == TextMaskFormat; }
// Bytes from one mask row to the next.
inline uint32_t textMaskStride(const TiledImage* mask) { return 1u << mask->log2Width; }
inline uint8_t* textMaskRow(const TiledImage* mask, uint32_t y) {
    return static_cast<uint8_t*>(mask->pixels) + uint64_t{y} * textMaskStride(mask);
}

}  // namespace quorvelin
