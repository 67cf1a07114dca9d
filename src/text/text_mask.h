// The text node's coverage mask: an image record used as plain memory, 8-bit
// coverage in rows of 2^log2Width bytes (not tiles).
#pragma once

#include <cstdint>

#include "core/image.h"

namespace quorvelin {

using TextMask = TiledImage;

constexpr uint8_t kTextMaskFormat = LinearLayoutFlag | PixelFormatL8;
static_assert(kTextMaskFormat == 0x20, "text masks are linear grey 8-bit");

inline int32_t textMaskStride(const TextMask* mask) { return int32_t{1} << mask->log2Width; }

}  // namespace quorvelin
