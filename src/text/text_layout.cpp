/*
 * Lays out text split at line feeds in font units, turns its extent into a pixel box and draws the
 * glyphs into an 8-bit mask. initTextLayout yields the scales and origin that measureText turns
 * into a box; wrapTextBox and then placeTextMask move box and origin together, first into the
 * image, then into mask coordinates. The layout's mask fields must be filled in before
 * renderTextTiled clips each repeat and hands it to renderTextBlock. Measuring and drawing each
 * point font->userdata at a RasterTransform on their own stack, so a font entry serves one pass at
 * a time.
 */
#include "text/text_layout.h"

#include "text/glyph_rasterizer.h"
#include "text/raster_transform.h"
#include "text/text_math.h"

namespace quorvelin {
namespace {

constexpr uint32_t kLastCodePoint = 0x10FFFF;

// Values past the last code point (negative ones among them) map to glyph 0,
// and so do glyph numbers the font has no glyph for: the reader's metrics
// are read only for glyphs the font check saw.
int glyphOf(const stbtt_fontinfo* font, uint32_t codePoint) {
    // Tested while still unsigned, because the cast to int below would turn large values negative.
    if (codePoint > kLastCodePoint) return 0;
    const int glyph = stbtt_FindGlyphIndex(font, static_cast<int>(codePoint));
    return glyph >= 0 && glyph < font->numGlyphs ? glyph : 0;
}

struct GlyphSpan {
    int32_t xMin, xMax;
};
// Horizontal ink extent in font units; a glyph without a box, such as a space, counts as {0, 0}.
GlyphSpan glyphSpan(const stbtt_fontinfo* font, int glyph) {
    int x0, y0, x1, y1;
    if (!stbtt_GetGlyphBox(font, glyph, &x0, &y0, &x1, &y1)) return GlyphSpan{0, 0};
    return GlyphSpan{x0, x1};
}

// Advance to the next glyph's pen position, with pair kerning.
int32_t penStep(const stbtt_fontinfo* font, int glyph, int nextGlyph) {
    int advance, bearing;
    stbtt_GetGlyphHMetrics(font, glyph, &advance, &bearing);
    return advance + stbtt_GetGlyphKernAdvance(font, glyph, nextGlyph);
}

int32_t lineHeightOf(const stbtt_fontinfo* font, int32_t* ascentOut) {
    int ascent, descent, lineGap;
    stbtt_GetFontVMetrics(font, &ascent, &descent, &lineGap);
    *ascentOut = ascent;
    // Descent is negative below the baseline, so subtracting it adds to the height: 800 - (-200) +
    // 100 = 1100.
    return ascent - descent + lineGap;
}

// Which of two bounds a box corner takes from the sign of its coefficient.
inline float pick(bool first, int64_t a, int64_t b) { return static_cast<float>(first ? a : b); }

void wrapAxis(int32_t& b0, int32_t& b1, float& origin, uint32_t log2Size, bool wraps) {
    const int32_t size = int32_t{1} << log2Size;
    if (wraps) {
        // The arithmetic shift rounds down, so negative starts also land in [0, size). With size
        // 256, a box of -10..300 gives e = -256 and becomes 246..556, while the origin grows by
        // 256. The end may stay past the image; renderTextTiled draws that part as repeats.
        const int32_t e = (b0 >> log2Size) * size;
        b0 -= e;
        b1 -= e;
        origin -= static_cast<float>(e);
        return;
    }
    b0 = b0 < 0 ? 0 : (b0 > size ? size : b0);
    b1 = b1 < 0 ? 0 : (b1 > size ? size : b1);
}

void placeAxis(int32_t& b0, int32_t& b1, float& origin, uint32_t log2Size, int32_t& m0, int32_t& m1) {
    const int32_t size = int32_t{1} << log2Size;
    // A box past the end needs the whole axis. The mask then starts at pixel 0, so box and origin
    // are already in mask coordinates.
    if (b1 > size) {
        m0 = 0;
        m1 = size;
        return;
    }
    // Rounds the start down and the end up to 16: a box of 20..40 gets the rectangle 16..48 and
    // becomes 4..24 inside it.
    m0 = b0 & ~15;
    // An empty box keeps an empty rectangle, not the 16 pixels around it.
    m1 = b1 > b0 ? (b1 + 15) & ~15 : m0;
    b0 -= m0;
    b1 -= m0;
    origin -= static_cast<float>(m0);
}

}  // namespace

void initTextLayout(TextLayout* layout, const TextParams& params, uint32_t width, uint32_t height) {
    layout->size = params.size;
    layout->alignment = textAlignment(params.textFlags);
    const float t0 = params.matrix[0], t1 = params.matrix[1], t2 = params.matrix[2], t3 = params.matrix[3];
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    const float det = t0 * t3 - t1 * t2;
    // The 2x2 inverse with x terms scaled by the width and y terms by the height. A matrix of 0.5
    // on the diagonal has det 0.25, so m00 is 2 * w. A determinant of exactly zero has no inverse
    // and falls back to the identity.
    if (det != 0.0f) {
        layout->m00 = (t3 / det) * w;
        layout->m01 = (-t1 / det) * h;
        layout->m10 = (-t2 / det) * w;
        layout->m11 = (t0 / det) * h;
    } else {
        layout->m00 = w;
        layout->m01 = 0.0f;
        layout->m10 = 0.0f;
        layout->m11 = h;
    }
    // Position 0 is the middle of the image: with a width of 256 the origin is 128.
    layout->originX = (params.position[0] + 0.5f) * w;
    layout->originY = (params.position[1] + 0.5f) * h;
    layout->maskPixels = nullptr;
    layout->maskWidth = 0;
    layout->maskHeight = 0;
    layout->maskStride = 0;
}

int32_t measureLineWidth(const FontCacheEntry* entry, const uint32_t* codePoints, uint32_t count) {
    if (count == 0) return 0;
    const stbtt_fontinfo* font = &entry->font;
    int glyph = glyphOf(font, codePoints[0]);
    // The width runs from the first glyph's left ink edge to the last one's right edge, not over
    // full advances. Two glyphs with xMin 50, xMax 550 and a step of 600 give -50 + 600 + 550 =
    // 1100.
    int64_t width = -glyphSpan(font, glyph).xMin;
    for (uint32_t i = 0; i + 1 < count; ++i) {
        const int next = glyphOf(font, codePoints[i + 1]);
        width += penStep(font, glyph, next);
        glyph = next;
    }
    width += glyphSpan(font, glyph).xMax;
    // Only a line of millions of glyphs reaches the limits.
    if (width > INT32_MAX) return INT32_MAX;
    if (width < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(width);
}

bool measureText(QuorvelinContext* context, FontCacheEntry* entry, TextBox* box, const TextLayout& layout,
                 const uint32_t* codePoints, uint32_t count) {
    stbtt_fontinfo* font = &entry->font;
    RasterTransform transform{0.0f, 0.0f, context};
    font->userdata = &transform;

    // 64-bit sums: a line's run of advances cannot overflow.
    int64_t left = 0, right = 0, run = 0, lines = 1;
    int next = count ? glyphOf(font, codePoints[0]) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int glyph = next;
        next = i + 1 < count ? glyphOf(font, codePoints[i + 1]) : 0;
        const GlyphSpan span = glyphSpan(font, glyph);
        if (i == 0)
            left = span.xMin;
        else if (codePoints[i - 1] == kTextLineFeed && span.xMin < left)
            left = span.xMin;
        // The last glyph of a line contributes its ink edge instead of its advance, and the next
        // line starts again at run 0. A line feed's own advance is never added.
        if (i + 1 == count || codePoints[i + 1] == kTextLineFeed) {
            if (run + span.xMax > right) right = run + span.xMax;
            run = 0;
        } else if (codePoints[i] != kTextLineFeed) {
            run += penStep(font, glyph, next);
        }
        if (codePoints[i] == kTextLineFeed) ++lines;
    }
    int32_t ascent;
    const int64_t lineHeight = lineHeightOf(font, &ascent);
    // Font units here count downwards from the first baseline. With ascent 800 and line height
    // 1000, two lines span -800 to 1200.
    const int64_t top = -int64_t{ascent};
    const int64_t bottom = lines * lineHeight - ascent;
    // Moves the extent as renderTextBlock moves the pen. For 50..1050, centring gives -450..550
    // and right alignment gives -950..50.
    if (layout.alignment == 1) {
        const int64_t s = (right - left + 1) / 2;
        left -= s;
        right -= s;
    } else if (layout.alignment == 2) {
        const int64_t oldLeft = left;
        left = 2 * left - right;
        right = oldLeft;
    }
    // The transform dies with this call, so the font must not keep pointing at it.
    font->userdata = nullptr;

    const float a = entry->heightScale * layout.size;
    const float cx = a * layout.m00, cy = a * layout.m10;
    const float dx = a * layout.m01, dy = a * layout.m11;
    // Each bound takes the corner that is extreme for the sign of its coefficient: with cx = -2
    // and 0..100, the lower bound uses right (-200) and the upper uses left (0).
    box->x0 = floorPixel(pick(cx > 0, left, right) * cx + layout.originX + pick(cy > 0, top, bottom) * cy);
    box->y0 = floorPixel(pick(dy > 0, top, bottom) * dy + layout.originY + pick(dx > 0, left, right) * dx);
    box->x1 = ceilPixel(pick(cx >= 0, right, left) * cx + layout.originX + pick(cy >= 0, bottom, top) * cy);
    box->y1 = ceilPixel(pick(dy >= 0, bottom, top) * dy + layout.originY + pick(dx >= 0, right, left) * dx);
    if (box->x1 < box->x0) box->x1 = box->x0;
    if (box->y1 < box->y0) box->y1 = box->y0;
    return !transform.allocationFailed;
}

void wrapTextBox(TextBox* box, TextLayout* layout, uint32_t log2Width, uint32_t log2Height, uint32_t tiling) {
    wrapAxis(box->x0, box->x1, layout->originX, log2Width, tiling & kTextWrapX);
    wrapAxis(box->y0, box->y1, layout->originY, log2Height, tiling & kTextWrapY);
}

TextMaskRect placeTextMask(TextBox* box, TextLayout* layout, uint32_t log2Width, uint32_t log2Height) {
    TextMaskRect rect;
    placeAxis(box->x0, box->x1, layout->originX, log2Width, rect.x0, rect.x1);
    placeAxis(box->y0, box->y1, layout->originY, log2Height, rect.y0, rect.y1);
    return rect;
}

bool renderTextBlock(QuorvelinContext* context, FontCacheEntry* entry, const TextLayout& layout,
                     const uint32_t* codePoints, uint32_t count) {
    stbtt_fontinfo* font = &entry->font;
    const float a = entry->heightScale * layout.size;
    const float sx = a * layout.m00, sy = a * layout.m11;
    // The shears equal cy and dx in measureText; the two must stay in step or glyphs fall outside
    // the measured box.
    RasterTransform transform{a * layout.m10, a * layout.m01, context};
    font->userdata = &transform;
    int32_t ascent;
    const int64_t lineHeight = lineHeightOf(font, &ascent);

    int64_t t = 0;
    uint32_t start = 0;
    // Runs once past the last code point so that a final line without a line feed is drawn too.
    for (uint32_t end = 0; end <= count; ++end) {
        if (end < count && codePoints[end] != kTextLineFeed) continue;
        const uint32_t length = end - start;
        if (length) {
            const float ft = static_cast<float>(t);
            // Moves the pen t font units down, along the sheared vertical axis.
            float x = layout.originX + transform.shearX * ft;
            float y = layout.originY + sy * ft;
            if (layout.alignment != 0) {
                const float w = static_cast<float>(measureLineWidth(entry, codePoints + start, length));
                const float along = layout.alignment == 1 ? w * 0.5f : w * 1.0f;
                x -= sx * along;
                y -= transform.shearY * along;
            }
            int glyph = glyphOf(font, codePoints[start]);
            for (uint32_t i = start; i < end; ++i) {
                rasterizeGlyph(font, layout.maskPixels, layout.maskWidth, layout.maskHeight, layout.maskStride, sx,
                               sy, x, y, glyph);
                if (i + 1 == end) break;
                const int next = glyphOf(font, codePoints[i + 1]);
                const float step = static_cast<float>(penStep(font, glyph, next));
                x += step * sx;
                y += step * transform.shearY;
                glyph = next;
            }
        }
        // Empty lines draw nothing but still take up their height.
        t += lineHeight;
        start = end + 1;
    }
    font->userdata = nullptr;
    return !transform.allocationFailed;
}

bool renderTextTiled(QuorvelinContext* context, FontCacheEntry* entry, const TextLayout& layout, const TextBox& box,
                     const uint32_t* codePoints, uint32_t count) {
    const int32_t mw = layout.maskWidth, mh = layout.maskHeight;
    // An empty column range would leave the row loop without a block to count.
    if (box.y1 <= 0 || box.x1 <= 0 || mw <= 0 || mh <= 0) return true;
    int32_t blocks = 0;
    bool drawn = true;
    for (int32_t j = 0; box.y1 - j * mh > 0; ++j) {
        for (int32_t i = 0; box.x1 - i * mw > 0; ++i) {
            // Reaching the limit is not a failure; the result still reports only allocations.
            if (blocks == kMaxTextBlocks) return drawn;
            ++blocks;
            // Clips the box to this repeat. For a mask 256 wide and a box of 246..556, the repeats
            // cover 246..256, 0..256 and 0..44.
            const int32_t xs = box.x0 - i * mw > 0 ? box.x0 - i * mw : 0;
            const int32_t xe = box.x1 - i * mw < mw ? box.x1 - i * mw : mw;
            const int32_t ys = box.y0 - j * mh > 0 ? box.y0 - j * mh : 0;
            const int32_t ye = box.y1 - j * mh < mh ? box.y1 - j * mh : mh;
            TextLayout block = layout;
            block.maskPixels = layout.maskPixels + int64_t(ys) * layout.maskStride + xs;
            block.maskWidth = xe - xs;
            block.maskHeight = ye - ys;
            // The origin is relative to the block's first pixel, so it loses both the repeat's
            // offset and the clip's start.
            block.originX = layout.originX - static_cast<float>(i * mw) - static_cast<float>(xs);
            block.originY = layout.originY - static_cast<float>(j * mh) - static_cast<float>(ys);
            // The call stands left of && so that a failed block does not stop later ones from
            // being drawn.
            drawn = renderTextBlock(context, entry, block, codePoints, count) && drawn;
        }
    }
    return drawn;
}

}  // namespace quorvelin
