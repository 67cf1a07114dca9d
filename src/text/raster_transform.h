// The per-pass settings that the glyph rasteriser and the font reader's
// allocation hooks find through a font's user pointer.
#pragma once

#include <cstddef>

struct QuorvelinContext;

namespace quorvelin {

struct RasterTransform {
    float shearX;  // x' gains -shearX per font unit of y
    float shearY;  // y' gains +shearY per font unit of x
    QuorvelinContext* context;
};
static_assert(sizeof(RasterTransform) == 16, "RasterTransform is 16 bytes");
static_assert(offsetof(RasterTransform, shearY) == 4 && offsetof(RasterTransform, context) == 8,
              "RasterTransform layout");

}  // namespace quorvelin
