// Exact-area coverage of one glyph outline, combined into an 8-bit mask by
// union so that overlapping glyphs add up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "text/font_reader.h"
#include "text/raster_transform.h"

namespace quorvelin {

struct CoverageBitmap {
    int32_t width;
    int32_t height;
    int32_t stride;
    uint8_t* pixels;
};

struct OutlinePoint {
    float x;
    float y;
};

struct RasterEdge {
    float x0, y0, x1, y1;  // y0 < y1
    int32_t downward;
};
static_assert(sizeof(RasterEdge) == 20, "RasterEdge is 20 bytes");

struct ActiveEdge {
    ActiveEdge* next;
    float x;  // at the top of the current row, relative to the clip
    float dxdy;
    float dydx;
    float direction;
    float startY;
    float endY;
};

// Draws glyph `glyph` with scales and pen position into the width x height
// rectangle at pixels. Shears and context come from the RasterTransform that
// font->userdata designates; without one nothing is drawn. A failed
// allocation sets the transform's allocationFailed.
void rasterizeGlyph(const stbtt_fontinfo* font, uint8_t* pixels, int32_t width, int32_t height, int32_t stride,
                    float scaleX, float scaleY, float penX, float penY, int glyph);

struct GlyphPixelBox {
    int32_t x0, y0, x1, y1;
};
GlyphPixelBox getGlyphPixelBounds(const stbtt_fontinfo* font, int glyph, float scaleX, float scaleY, float penX,
                                  float penY);

// One outline into a clip whose first pixel is target pixel (offsetX, offsetY);
// false when an allocation failed and the outline is not wholly drawn.
bool rasterizeOutline(const CoverageBitmap& bitmap, const stbtt_vertex* vertices, int vertexCount, float scaleX,
                      float scaleY, float penX, float penY, int32_t offsetX, int32_t offsetY,
                      const RasterTransform& transform);

// Partial sort by y0: runs of at most 12 are left for an insertion sort.
void quickSortEdges(RasterEdge* edges, int64_t count);

}  // namespace quorvelin
