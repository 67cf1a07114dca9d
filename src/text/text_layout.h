// Lines of text laid out with a font: their pixel box, its wrap into the
// image, and the drawing of the glyphs into the text mask.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/pattern/text_mask.h"
#include "text/font_cache.h"
#include "text/text_params.h"

struct QuorvelinContext;

namespace quorvelin {

constexpr uint32_t kTextLineFeed = 10;
constexpr uint32_t kTextWrapX = 1;
constexpr uint32_t kTextWrapY = 2;
// Repeats of the text drawn at most when the box wraps around the image.
constexpr int32_t kMaxTextBlocks = 64;

struct TextLayout {
    float size;
    uint32_t alignment;  // 0 left, 1 centre, 2 right
    // Inverse of the node's matrix, x terms scaled by W and y terms by H.
    float m00, m01, m10, m11;
    float originX, originY;  // pixels of the mask
    uint8_t* maskPixels;     // first pixel of the drawing rectangle
    int32_t maskWidth, maskHeight, maskStride;
};
static_assert(offsetof(TextLayout, m00) == 8 && offsetof(TextLayout, originX) == 24, "TextLayout layout");
static_assert(offsetof(TextLayout, maskPixels) == 32 && offsetof(TextLayout, maskStride) == 48, "TextLayout layout");
static_assert(sizeof(TextLayout) == 56, "TextLayout is 56 bytes");

struct TextBox {
    int32_t x0, y0, x1, y1;  // [x0, x1) x [y0, y1)
};
static_assert(sizeof(TextBox) == 16, "TextBox is 16 bytes");

// The image rectangle that a text mask covers, multiples of 16.
struct TextMaskRect {
    int32_t x0, y0, x1, y1;
};

void initTextLayout(TextLayout* layout, const TextParams& params, uint32_t width, uint32_t height);

// Width in font units of one line without line feeds.
int32_t measureLineWidth(const FontCacheEntry* font, const uint32_t* codePoints, uint32_t count);

// The pixel box of the laid-out text in image pixels; false when the font
// reader could not get memory (the box may then be too small).
bool measureText(QuorvelinContext* context, FontCacheEntry* font, TextBox* box, const TextLayout& layout,
                 const uint32_t* codePoints, uint32_t count);

// Per axis: a wrapping axis shifts box and origin by whole image sizes until
// the box starts inside the image; any other axis clamps the box to it.
void wrapTextBox(TextBox* box, TextLayout* layout, uint32_t log2Width, uint32_t log2Height, uint32_t tiling);

// The 16-aligned rectangle a mask needs for a wrapped box (the whole axis
// when the box runs past the image's end); shifts box and origin into mask
// coordinates. The rectangle is empty when the box is.
TextMaskRect placeTextMask(TextBox* box, TextLayout* layout, uint32_t log2Width, uint32_t log2Height);

// Draws every line into the layout's drawing rectangle; false when an
// allocation failed and glyphs may be missing.
bool renderTextBlock(QuorvelinContext* context, FontCacheEntry* font, const TextLayout& layout,
                     const uint32_t* codePoints, uint32_t count);

// Draws the text once for every mask-sized repeat that the box touches, at
// most kMaxTextBlocks times; false as for renderTextBlock.
bool renderTextTiled(QuorvelinContext* context, FontCacheEntry* font, const TextLayout& layout, const TextBox& box,
                     const uint32_t* codePoints, uint32_t count);

}  // namespace quorvelin
