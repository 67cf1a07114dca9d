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
    // Set when an allocation of the pass failed (the font reader's or the
    // rasteriser's): glyphs may be missing from what it drew.
    uint32_t allocationFailed = 0;
};
static_assert(sizeof(RasterTransform) == 24, "RasterTransform is 24 bytes");
static_assert(offsetof(RasterTransform, shearY) == 4 && offsetof(RasterTransform, context) == 8 &&
                  offsetof(RasterTransform, allocationFailed) == 16,
              "RasterTransform layout");

}  // namespace quorvelin
