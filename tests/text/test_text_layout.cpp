/*
 * Checks text measuring, wrapping, mask placement and drawing against a second reading of the same
 * font through FreeType. The drawing tests run one chain: initTextLayout turns parameters into a
 * pixel matrix and an origin, measureText gives a box, wrapTextBox and placeTextMask move box and
 * origin together, and renderTextTiled draws into a mask. The order matters, because the two
 * middle steps rewrite the layout and box that the later ones read. The fixture repeats the layout
 * arithmetic on FreeType's font units, so boxes and pixels can be compared for equality.
 */
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "render/test_handle_fixture.h"
#include "text/glyph_rasterizer.h"
#include "text/text_layout.h"
#include "text_test_support.h"

namespace {

using namespace quorvelin;
using namespace quorvelin::testing;

// One code point per byte, with no UTF-8 decoding, so the strings here have to stay ASCII. Where
// char is signed, a byte above 127 would turn into a huge value.
std::vector<uint32_t> codePoints(const std::string& s) { return std::vector<uint32_t>(s.begin(), s.end()); }

TextParams textParams(float size, uint32_t alignment, std::initializer_list<float> m, float px, float py) {
    TextParams p{};
    // The alignment sits in the flag bits from bit 2 up: alignment 2 is stored as 8.
    p.textFlags = alignment << 2;
    p.size = size;
    // The list must not be longer than p.matrix; the callers here pass four values.
    std::copy(m.begin(), m.end(), p.matrix);
    p.position[0] = px;
    p.position[1] = py;
    return p;
}

// Metrics read through FreeType, and the layout formulas on top of them.
class TextLayoutTest : public FontFixture {
protected:
    struct Metrics {
        int advance, xMin, xMax;
    };
    // Unscaled, unhinted loading keeps the values in whole font units, independent of any pixel
    // size. A code point the font does not map has index 0, so it gets the metrics of the
    // missing-glyph shape. The returned values are copied out because the next load overwrites the
    // face's glyph slot.
    Metrics metrics(uint32_t cp) {
        EXPECT_EQ(FT_Load_Glyph(face, FT_Get_Char_Index(face, cp), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING), 0);
        FT_BBox box;
        FT_Outline_Get_CBox(&face->glyph->outline, &box);
        return Metrics{int(face->glyph->metrics.horiAdvance), int(box.xMin), int(box.xMax)};
    }
    int kern(uint32_t a, uint32_t b) {
        FT_Vector v;
        FT_Get_Kerning(face, FT_Get_Char_Index(face, a), FT_Get_Char_Index(face, b), FT_KERNING_UNSCALED, &v);
        return int(v.x);
    }
    // Pen movement from glyph a to glyph b in font units: the advance of a, corrected by the
    // kerning of the pair.
    int step(uint32_t a, uint32_t b) { return metrics(a).advance + kern(a, b); }
    // Ascent to descent plus the line gap. The descender is negative in FreeType, and the terms
    // cancel to face->height.
    int lineHeight() { return face->ascender - face->descender + int(face->height - face->ascender + face->descender); }

    // Splits at line feeds and keeps empty lines, since they still take up height: "a", two feeds,
    // "b" gives three lines, and a trailing feed gives an empty last one. Empty text gives one
    // empty line.
    std::vector<std::vector<uint32_t>> lines(const std::vector<uint32_t>& text) {
        std::vector<std::vector<uint32_t>> out(1);
        for (uint32_t c : text) {
            if (c == 10)
                out.emplace_back();
            else
                out.back().push_back(c);
        }
        return out;
    }

    // The box of the text by the layout's rules, from FreeType's metrics.
    TextBox referenceBox(const std::vector<uint32_t>& text, const TextLayout& layout) {
        int64_t left = 0, right = 0, run = 0, count = 1;
        const size_t n = text.size();
        for (size_t i = 0; i < n; ++i) {
            // Line feeds are looked up as glyphs too. A feed that starts or ends the text, or
            // stands next to another feed, can therefore widen the box by the extent of its own
            // glyph.
            const Metrics m = metrics(text[i]);
            // The first glyph replaces the initial 0, so a positive xMin moves the left edge
            // inwards. Later lines can move it further left but not back to the right.
            if (i == 0) left = m.xMin;
            if (i > 0 && text[i - 1] == 10) left = std::min<int64_t>(left, m.xMin);
            // The last glyph of a line counts up to its xMax, not its advance. For "ab" the run is
            // step(a, b) and the right edge is that run plus the xMax of b.
            if (i + 1 == n || text[i + 1] == 10) {
                right = std::max<int64_t>(right, run + m.xMax);
                run = 0;
            } else if (text[i] != 10) {
                run += step(text[i], text[i + 1]);
            }
            count += text[i] == 10;
        }
        // Y grows downwards with the first baseline at 0, so the top is minus the ascent. Two
        // lines end at 2 * lineHeight() - ascender.
        const int64_t top = -face->ascender, bottom = count * lineHeight() - face->ascender;
        if (layout.alignment == 1) {
            // Half the width, rounded up. With left 10 and right 111, s is (101 + 1) / 2 = 51 and
            // the box becomes -41 to 60.
            const int64_t s = (right - left + 1) / 2;
            left -= s;
            right -= s;
        } else if (layout.alignment == 2) {
            const int64_t l = left;
            // Right alignment moves the box left by its full width, so that it ends where it used
            // to begin: 10 to 111 becomes -91 to 10. The old left edge is saved first because this
            // line overwrites it.
            left = 2 * left - right;
            right = l;
        }
        const float a = entry->heightScale * layout.size;
        // Pixels per font unit: cx and dx say how far a step in text x moves in pixel x and y,
        // while cy and dy say the same for a step in text y.
        const float cx = a * layout.m00, cy = a * layout.m10, dx = a * layout.m01, dy = a * layout.m11;
        auto f = [](int64_t v) { return float(v); };
        TextBox b;
        // The sign of a coefficient decides which edge gives the smallest result. For mirrored
        // text cx is negative, so the right edge supplies the minimum here and the left edge the
        // maximum in x1. Rounding down here and up there makes the box cover partly touched
        // pixels.
        b.x0 = int(std::floor(f(cx > 0 ? left : right) * cx + layout.originX + f(cy > 0 ? top : bottom) * cy));
        b.y0 = int(std::floor(f(dy > 0 ? top : bottom) * dy + layout.originY + f(dx > 0 ? left : right) * dx));
        b.x1 = int(std::ceil(f(cx >= 0 ? right : left) * cx + layout.originX + f(cy >= 0 ? bottom : top) * cy));
        b.y1 = int(std::ceil(f(dy >= 0 ? bottom : top) * dy + layout.originY + f(dx >= 0 ? right : left) * dx));
        // An empty box is allowed, an inverted one is not, so x1 is raised to x0 when it falls
        // short.
        b.x1 = std::max(b.x0, b.x1);
        b.y1 = std::max(b.y0, b.y1);
        return b;
    }

    // The text drawn glyph by glyph at pen positions from FreeType's metrics.
    void referenceDraw(const std::vector<uint32_t>& text, const TextLayout& layout) {
        const float a = entry->heightScale * layout.size;
        const float sx = a * layout.m00, sy = a * layout.m11, hx = a * layout.m10, hy = a * layout.m01;
        RasterTransform t{hx, hy, context};
        // The font points at a local variable from here on, so the pointer has to be cleared
        // before this function returns.
        entry->font.userdata = &t;
        int64_t lineTop = 0;
        for (const auto& line : lines(text)) {
            if (!line.empty()) {
                // Each line starts from the origin again instead of from the previous pen. The hx
                // term slides lower lines sideways when the text is sheared or rotated.
                float x = layout.originX + hx * float(lineTop), y = layout.originY + sy * float(lineTop);
                if (layout.alignment) {
                    // Width of this line's outer edges, from the first glyph's xMin to the last
                    // glyph's xMax. Alignment uses each line's own width here, whereas
                    // referenceBox shifts the whole box by the widest extent.
                    int64_t w = -metrics(line[0]).xMin + metrics(line.back()).xMax;
                    for (size_t i = 0; i + 1 < line.size(); ++i) w += step(line[i], line[i + 1]);
                    // Centring goes back by half the width without rounding to whole font units,
                    // unlike the shift in referenceBox.
                    const float along = layout.alignment == 1 ? float(w) * 0.5f : float(w) * 1.0f;
                    x -= sx * along;
                    y -= hy * along;
                }
                for (size_t i = 0; i < line.size(); ++i) {
                    // Coverage comes from the project's own rasteriser. The independent parts are
                    // the glyph index and the pen position, which rest on FreeType's tables.
                    rasterizeGlyph(&entry->font, layout.maskPixels, layout.maskWidth, layout.maskHeight,
                                   layout.maskStride, sx, sy, x, y, int(FT_Get_Char_Index(face, line[i])));
                    if (i + 1 < line.size()) {
                        const float e = float(step(line[i], line[i + 1]));
                        x += e * sx;
                        y += e * hy;
                    }
                }
            }
            // Empty lines advance too, which is why this stands outside the test for an empty
            // line.
            lineTop += lineHeight();
        }
        entry->font.userdata = nullptr;
    }

};

// The third case by hand: {0, 2, -1, 0} has determinant 0 * 0 - 2 * -1 = 2, so its inverse is {0,
// -1, 0.5, 0}. The x entries are multiplied by the width 64 and the y entries by the height 32.
// The origin is the position plus 0.5 times the image size: 0.625 * 64 = 40 and -0.25 * 32 = -8.
TEST_F(TextLayoutTest, InitInvertsTheMatrixAndScalesByTheImage) {
    const struct {
        const char* name;
        TextParams params;
        uint32_t w, h;
        float m00, m01, m10, m11, ox, oy;
    } cases[] = {
        {"identity at the centre", textParams(0.25f, 0, {1, 0, 0, 1}, 0, 0), 256, 64, 256, 0, 0, 64, 128, 32},
        {"determinant 0 acts as the identity", textParams(0.25f, 1, {1, 2, 2, 4}, -0.5f, 0.25f), 128, 512, 128, 0, 0,
         512, 0, 384},
        {"scaled and rotated", textParams(0.5f, 2, {0, 2, -1, 0}, 0.125f, -0.75f), 64, 32, (0.0f / 2.0f) * 64,
         (-2.0f / 2.0f) * 32, (1.0f / 2.0f) * 64, (0.0f / 2.0f) * 32, 40, -8},
    };
    for (const auto& c : cases) {
        TextLayout layout;
        initTextLayout(&layout, c.params, c.w, c.h);
        EXPECT_EQ(layout.size, c.params.size) << c.name;
        EXPECT_EQ(layout.alignment, textAlignment(c.params.textFlags)) << c.name;
        // Exact float comparison still accepts -0 for 0, which matters when the inverse negates a
        // zero entry.
        EXPECT_EQ(layout.m00, c.m00) << c.name;
        EXPECT_EQ(layout.m01, c.m01) << c.name;
        EXPECT_EQ(layout.m10, c.m10) << c.name;
        EXPECT_EQ(layout.m11, c.m11) << c.name;
        EXPECT_EQ(layout.originX, c.ox) << c.name;
        EXPECT_EQ(layout.originY, c.oy) << c.name;
    }
}

TEST_F(TextLayoutTest, MeasuredBoxesFollowTheFontMetrics) {
    // The last string is split into two literals so that the hex escape ends before the b; written
    // together, \x01b would be a single character.
    const struct {
        const char* name;
        std::string text;
        TextParams params;
        uint32_t w, h;
    } cases[] = {
        {"one letter", "A", textParams(0.25f, 0, {1, 0, 0, 1}, 0, 0), 256, 256},
        {"letter and line feed", "A\n", textParams(0.25f, 0, {1, 0, 0, 1}, 0, 0), 256, 256},
        {"kerned pairs", "AVAToTa", textParams(0.1f, 0, {1, 0, 0, 1}, -0.2f, 0.1f), 512, 128},
        {"centred lines", "Hello\nWorld!\n\nxy", textParams(0.08f, 1, {1, 0, 0, 1}, 0.1f, 0), 256, 512},
        {"right-aligned lines", "ab\ncdefg", textParams(0.12f, 2, {1, 0, 0, 1}, 0.3f, -0.2f), 256, 256},
        {"leading line feed and spaces", "\n  a b ", textParams(0.2f, 0, {1, 0, 0, 1}, 0, 0), 128, 128},
        {"rotated and mirrored", "Rotate\nme", textParams(0.15f, 1, {0.3f, -0.9f, 0.8f, 0.4f}, 0.2f, -0.1f), 256,
         128},
        {"mirrored in y", "Qq", textParams(0.2f, 2, {1, 0, 0, -1}, 0, 0), 64, 64},
        {"unmapped code point", std::string("a\x01" "b"), textParams(0.2f, 0, {1, 0, 0, 1}, 0, 0), 64, 64},
    };
    for (const auto& c : cases) {
        TextLayout layout;
        initTextLayout(&layout, c.params, c.w, c.h);
        const auto text = codePoints(c.text);
        TextBox box;
        measureText(context, entry, &box, layout, text.data(), uint32_t(text.size()));
        const TextBox expected = referenceBox(text, layout);
        EXPECT_EQ(box.x0, expected.x0) << c.name;
        EXPECT_EQ(box.y0, expected.y0) << c.name;
        EXPECT_EQ(box.x1, expected.x1) << c.name;
        EXPECT_EQ(box.y1, expected.y1) << c.name;
        // Measuring must not leave the shared font pointing at a transform that has gone out of
        // scope.
        EXPECT_EQ(entry->font.userdata, nullptr) << c.name;
    }

    // The one letter by hand: xMin to xMax across, -ascent to
    // lineHeight - ascent down; a line feed adds one line height.
    TextLayout layout;
    initTextLayout(&layout, textParams(0.25f, 0, {1, 0, 0, 1}, 0, 0), 256, 256);
    // Size 0.25 on a 256-pixel image gives 64 pixels times the font's height scale. The 128 added
    // below is the origin at the image centre.
    const float a = entry->heightScale * 0.25f * 256;
    const Metrics m = metrics('A');
    for (int lines : {1, 2}) {
        const auto text = codePoints(lines == 1 ? "A" : "A\n");
        TextBox box;
        measureText(context, entry, &box, layout, text.data(), uint32_t(text.size()));
        EXPECT_EQ(box.x0, int(std::floor(float(m.xMin) * a + 128.0f)));
        EXPECT_EQ(box.x1, int(std::ceil(float(m.xMax) * a + 128.0f)));
        EXPECT_EQ(box.y0, int(std::floor(float(-face->ascender) * a + 128.0f)));
        EXPECT_EQ(box.y1, int(std::ceil(float(lines * lineHeight() - face->ascender) * a + 128.0f)));
    }
    // Centring moves the box by (w + 1) / 2 font units, towards zero.
    const auto hello = codePoints("Hello");
    TextBox left, centre;
    measureText(context, entry, &left, layout, hello.data(), 5);
    // The same layout is reused with only the alignment changed, so a difference between the two
    // boxes comes from centring.
    layout.alignment = 1;
    measureText(context, entry, &centre, layout, hello.data(), 5);
    const int w = measureLineWidth(entry, hello.data(), 5);
    EXPECT_EQ(centre.x0, int(std::floor(float(metrics('H').xMin - (w + 1) / 2) * a + 128.0f)));
    EXPECT_LT(centre.x1, left.x1);
}

TEST_F(TextLayoutTest, LineWidthsUseKerningAndTheOuterGlyphs) {
    const auto text = codePoints("AVe");
    // Inner glyphs count through their steps, and only the two ends use the outline edges. A
    // single glyph therefore has no step at all, and zero glyphs have width 0.
    const int expected = -metrics('A').xMin + step('A', 'V') + step('V', 'e') + metrics('e').xMax;
    EXPECT_EQ(measureLineWidth(entry, text.data(), 3), expected);
    EXPECT_EQ(measureLineWidth(entry, text.data(), 1), metrics('A').xMax - metrics('A').xMin);
    EXPECT_EQ(measureLineWidth(entry, text.data(), 0), 0);
}

// An untiled axis is clamped to the image; a tiled one is shifted by whole image sizes until the
// box starts inside it. The division rounds down: -33 on a height of 32 moves by 64 to 31, where
// truncation would stop at -1. The mask rectangle then grows to multiples of 16, so 5 to 40
// becomes 0 to 48, and spans the whole axis when the box crosses the far edge.
TEST_F(TextLayoutTest, WrapAndMaskPlacement) {
    const struct {
        const char* name;
        TextBox box;
        uint32_t tiling;
        TextBox wrapped;
        float shiftX, shiftY;
        TextMaskRect rect;
        TextBox inMask;
    } cases[] = {
        // 64 x 32 image.
        {"inside", {5, 3, 40, 20}, 0, {5, 3, 40, 20}, 0, 0, {0, 0, 48, 32}, {5, 3, 40, 20}},
        {"clamped", {-10, -5, 70, 40}, 0, {0, 0, 64, 32}, 0, 0, {0, 0, 64, 32}, {0, 0, 64, 32}},
        {"outside", {70, 40, 90, 50}, 0, {64, 32, 64, 32}, 0, 0, {64, 32, 64, 32}, {0, 0, 0, 0}},
        {"wrapped left of the image", {-20, 17, 10, 30}, 1, {44, 17, 74, 30}, 64, 0, {0, 16, 64, 32},
         {44, 1, 74, 14}},
        {"wrapped far right and down", {130, 70, 150, 80}, 3, {2, 6, 22, 16}, -128, -64, {0, 0, 32, 16},
         {2, 6, 22, 16}},
        {"three quarters to five quarters", {48, 20, 80, 29}, 1, {48, 20, 80, 29}, 0, 0, {0, 16, 64, 32},
         {48, 4, 80, 13}},
        {"negative multiple", {-64, -33, -60, -30}, 3, {0, 31, 4, 34}, 64, 64, {0, 0, 16, 32}, {0, 31, 4, 34}},
        {"empty in x off a 16-pixel boundary", {5, 3, 5, 20}, 0, {5, 3, 5, 20}, 0, 0, {0, 0, 0, 32}, {}},
        {"empty in y off a 16-pixel boundary", {5, 21, 40, 21}, 0, {5, 21, 40, 21}, 0, 0, {0, 16, 48, 16}, {}},
    };
    for (const auto& c : cases) {
        TextLayout layout{};
        // These origins and the whole-pixel shifts are exact in binary, so the sums below can be
        // compared for equality.
        layout.originX = 3.5f;
        layout.originY = -1.25f;
        TextBox box = c.box;
        // The image size is passed as log2, 6 and 5 for 64 x 32. In the tiling value, 1 wraps x
        // and 3 wraps both axes.
        wrapTextBox(&box, &layout, 6, 5, c.tiling);
        EXPECT_EQ((std::vector<int>{box.x0, box.y0, box.x1, box.y1}),
                  (std::vector<int>{c.wrapped.x0, c.wrapped.y0, c.wrapped.x1, c.wrapped.y1}))
            << c.name;
        EXPECT_EQ(layout.originX, 3.5f + c.shiftX) << c.name;
        EXPECT_EQ(layout.originY, -1.25f + c.shiftY) << c.name;
        const TextMaskRect rect = placeTextMask(&box, &layout, 6, 5);
        EXPECT_EQ((std::vector<int>{rect.x0, rect.y0, rect.x1, rect.y1}),
                  (std::vector<int>{c.rect.x0, c.rect.y0, c.rect.x1, c.rect.y1}))
            << c.name;
        // With an empty mask there is nothing to draw into, so box and origin are not compared
        // after placement.
        if (rect.x1 > rect.x0 && rect.y1 > rect.y0) {
            EXPECT_EQ((std::vector<int>{box.x0, box.y0, box.x1, box.y1}),
                      (std::vector<int>{c.inMask.x0, c.inMask.y0, c.inMask.x1, c.inMask.y1}))
                << c.name;
            EXPECT_EQ(layout.originX, 3.5f + c.shiftX - float(rect.x0)) << c.name;
            EXPECT_EQ(layout.originY, -1.25f + c.shiftY - float(rect.y0)) << c.name;
        }
    }
    // Rounds up to the next power of two: 17 needs 32 and gives 5, 48 needs 64 and gives 6.
    EXPECT_EQ(textMaskLog2(16), 4u);
    EXPECT_EQ(textMaskLog2(17), 5u);
    EXPECT_EQ(textMaskLog2(48), 6u);
    EXPECT_EQ(textMaskLog2(16384), 14u);
}

// The text node's path up to the colouring job: measure, wrap, place the
// mask, draw.
struct MaskedText {
    TextLayout layout;
    TextBox box;
    TextMaskRect rect;
    std::vector<uint8_t> pixels;
    int stride = 0;
};

TEST_F(TextLayoutTest, BlocksDrawEveryGlyphAtItsPen) {
    const struct {
        const char* name;
        std::string text;
        TextParams params;
        uint32_t lw, lh;
    } cases[] = {
        {"one line", "Text!", textParams(0.2f, 0, {1, 0, 0, 1}, 0, 0), 7, 6},
        {"centred lines", "Ta\nWAVE\n\nfi", textParams(0.2f, 1, {1, 0, 0, 1}, 0.05f, -0.1f), 7, 7},
        {"right-aligned and sheared", "To be\nor", textParams(0.12f, 2, {1, 0.3f, -0.2f, 1}, 0.1f, 0.1f), 8, 7},
        {"mirrored, narrow mask", "mir", textParams(0.3f, 0, {-1, 0, 0, 1}, 0, 0), 6, 6},
    };
    for (const auto& c : cases) {
        const uint32_t w = 1u << c.lw, h = 1u << c.lh;
        TextLayout layout;
        initTextLayout(&layout, c.params, w, h);
        const auto text = codePoints(c.text);
        TextBox box;
        measureText(context, entry, &box, layout, text.data(), uint32_t(text.size()));
        wrapTextBox(&box, &layout, c.lw, c.lh, 0);
        const TextMaskRect rect = placeTextMask(&box, &layout, c.lw, c.lh);
        layout.maskWidth = rect.x1 - rect.x0;
        layout.maskHeight = rect.y1 - rect.y0;
        ASSERT_GT(layout.maskWidth, 0) << c.name;
        ASSERT_GT(layout.maskHeight, 0) << c.name;
        // The stride is the width rounded up to a power of two, so a 48-pixel mask has rows of 64
        // bytes. The padding is part of the buffers and is compared as well.
        layout.maskStride = 1 << textMaskLog2(layout.maskWidth);
        std::vector<uint8_t> mask(size_t(layout.maskStride) * layout.maskHeight, 0);
        std::vector<uint8_t> expected = mask;
        layout.maskPixels = mask.data();
        renderTextTiled(context, entry, layout, box, text.data(), uint32_t(text.size()));
        // Drawing is clipped to the text's box.
        TextLayout reference = layout;
        // Clipping is imitated by giving the reference a window that starts at the box corner and
        // has the box's size. The origin moves back by the same corner, so glyphs land on the same
        // pixels of the full buffer.
        reference.maskPixels = expected.data() + box.y0 * layout.maskStride + box.x0;
        reference.maskWidth = box.x1 - box.x0;
        reference.maskHeight = box.y1 - box.y0;
        reference.originX -= float(box.x0);
        reference.originY -= float(box.y0);
        referenceDraw(text, reference);
        EXPECT_EQ(mask, expected) << c.name;
        // Guards against a match between two blank masks by asking for at least six fully covered
        // pixels.
        EXPECT_GT(std::count_if(mask.begin(), mask.end(), [](uint8_t v) { return v == 255; }), 5) << c.name;
        EXPECT_EQ(entry->font.userdata, nullptr);
    }
}

TEST_F(TextLayoutTest, WrappedTextReappearsAtTheOppositeEdge) {
    // A line from about 3W/4 to 5W/4 on a 128 x 64 image.
    const auto text = codePoints("Wrap");
    const uint32_t lw = 7, lh = 6, w = 128;
    TextLayout layout;
    // The origin is (0.25 + 0.5) * 128 = 96, which lets the word run over the right edge at 128.
    initTextLayout(&layout, textParams(0.2f, 0, {1, 0, 0, 1}, 0.25f, 0.1f), w, 64);
    TextBox box;
    measureText(context, entry, &box, layout, text.data(), uint32_t(text.size()));
    ASSERT_LT(box.x0, int(w));
    ASSERT_GT(box.x1, int(w) + 8);
    // Without wrapping, into a mask twice as wide.
    TextLayout wide = layout;
    wide.maskWidth = 2 * w;
    wide.maskHeight = 64;
    wide.maskStride = 2 * w;
    std::vector<uint8_t> wideMask(2 * w * 64, 0);
    wide.maskPixels = wideMask.data();
    renderTextBlock(context, entry, wide, text.data(), uint32_t(text.size()));

    wrapTextBox(&box, &layout, lw, lh, kTextWrapX);
    const TextMaskRect rect = placeTextMask(&box, &layout, lw, lh);
    EXPECT_EQ(rect.x0, 0);
    EXPECT_EQ(rect.x1, int(w));
    layout.maskWidth = rect.x1 - rect.x0;
    layout.maskHeight = rect.y1 - rect.y0;
    layout.maskStride = 128;
    std::vector<uint8_t> mask(size_t(128) * layout.maskHeight, 0);
    layout.maskPixels = mask.data();
    renderTextTiled(context, entry, layout, box, text.data(), uint32_t(text.size()));
    int leftEdge = 0;
    for (int y = 0; y < layout.maskHeight; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Column x and column x + w of the wide render fall on the same wrapped pixel. The
            // wrapped mask starts at image row rect.y0, hence the row offset.
            const uint8_t a = wideMask[size_t(y + rect.y0) * 2 * w + x];
            const uint8_t b = wideMask[size_t(y + rect.y0) * 2 * w + x + w];
            // Overlap is merged as a union, so 128 and 128 give 192 and not 256. One level of
            // difference is allowed because merging finished sums can round differently from
            // drawing glyph after glyph.
            ASSERT_NEAR(mask[size_t(y) * 128 + x], unionByte(a, b), 1) << x << "," << y;
            // Counts inked pixels in the first eight columns, which only the wrapped tail can
            // reach, since the word starts near column 96.
            leftEdge += x < 8 && mask[size_t(y) * 128 + x] > 0;
        }
    EXPECT_GT(leftEdge, 10);
    // Rows outside the box stay clear in the wide render too.
    for (int y = 0; y < rect.y0; ++y)
        for (uint32_t x = 0; x < 2 * w; ++x) ASSERT_EQ(wideMask[size_t(y) * 2 * w + x], 0);
}

TEST_F(TextLayoutTest, TextOutsideTheImageHasAnEmptyBox) {
    const auto text = codePoints("far");
    TextLayout layout;
    // Position 2 puts the origin at (2 + 0.5) * 64 = 160, well past the 64-pixel image, so
    // clamping leaves no width.
    initTextLayout(&layout, textParams(0.1f, 0, {1, 0, 0, 1}, 2.0f, 0), 64, 64);
    TextBox box;
    measureText(context, entry, &box, layout, text.data(), 3);
    wrapTextBox(&box, &layout, 6, 6, 0);
    EXPECT_EQ(box.x0, box.x1);
    const TextMaskRect rect = placeTextMask(&box, &layout, 6, 6);
    EXPECT_LE(rect.x1 - rect.x0, 0);
    // Drawing such a box, or into an empty mask, writes nothing.
    std::vector<uint8_t> mask(256, 0);
    layout.maskPixels = mask.data();
    layout.maskWidth = layout.maskHeight = layout.maskStride = 16;
    // Both boxes end at 0 on one axis and so miss the mask. The first is also 1 << 29 rows high,
    // which would mean a vast number of repeats if the empty axis were not taken into account.
    const TextBox boxes[] = {{-20, 0, 0, 1 << 29}, {0, -20, 16, 0}};
    for (const TextBox& b : boxes) renderTextTiled(context, entry, layout, b, text.data(), 3);
    layout.maskWidth = 0;
    renderTextTiled(context, entry, layout, TextBox{0, 0, 16, 16}, text.data(), 3);
    EXPECT_EQ(mask, std::vector<uint8_t>(256, 0));
}

TEST_F(TextLayoutTest, AtMost64BlocksAreDrawn) {
    // A period so large that its box repeats the 16 x 16 mask many times;
    // each drawn block reads the glyph's outline once.
    const auto text = codePoints(".");
    const int g = stbtt_FindGlyphIndex(&entry->font, '.');
    RasterTransform probe{0, 0, context};
    // stb_truetype hands userdata to its allocation hooks, so the probe has to be in place for
    // both the shape request and its release.
    entry->font.userdata = &probe;
    RecordingAllocator::reset();
    stbtt_vertex* v = nullptr;
    stbtt_GetGlyphShape(&entry->font, g, &v);
    // The size of the outline's allocation serves as a fingerprint: counting blocks of this size
    // later tells how often the outline was read.
    const uint64_t shapeBytes = RecordingAllocator::sizes().at(0);
    stbtt_FreeShape(&entry->font, v);
    entry->font.userdata = nullptr;
    for (float size : {0.6f, 30.0f}) {
        TextLayout layout;
        initTextLayout(&layout, textParams(size, 0, {1, 0, 0, 1}, 0, 0), 16, 16);
        TextBox box;
        measureText(context, entry, &box, layout, text.data(), 1);
        wrapTextBox(&box, &layout, 4, 4, 3);
        const TextMaskRect rect = placeTextMask(&box, &layout, 4, 4);
        ASSERT_EQ(rect.x1 - rect.x0, 16);
        layout.maskWidth = layout.maskHeight = layout.maskStride = 16;
        std::vector<uint8_t> mask(256, 0);
        layout.maskPixels = mask.data();
        // Forgets what was recorded during measuring, so that the count covers drawing alone.
        RecordingAllocator::reset();
        renderTextTiled(context, entry, layout, box, text.data(), 1);
        const auto sizes = RecordingAllocator::sizes();
        const int64_t blocks = std::count(sizes.begin(), sizes.end(), shapeBytes);
        // Rounds up per axis: a box ending at 40 touches (40 + 15) / 16 = 3 blocks. Counting from
        // 0 is right because wrapping has put the box start inside the first block.
        const int64_t repeats = int64_t((box.x1 + 15) / 16) * ((box.y1 + 15) / 16);
        EXPECT_EQ(blocks, std::min<int64_t>(repeats, 64)) << size;
        if (size > 1) {
            // Makes sure the large size really passes the limit; otherwise the expectation above
            // would not exercise it.
            EXPECT_GT(repeats, 64);
        }
    }
}

TEST_F(TextLayoutTest, OutOfMemoryWhileDrawingLeaksNothing) {
    const auto text = codePoints("Out of\nmemory");
    TextLayout layout;
    initTextLayout(&layout, textParams(0.3f, 1, {1, 0.2f, 0, 1}, 0, 0), 128, 128);
    TextBox box;
    measureText(context, entry, &box, layout, text.data(), uint32_t(text.size()));
    wrapTextBox(&box, &layout, 7, 7, 3);
    const TextMaskRect rect = placeTextMask(&box, &layout, 7, 7);
    layout.maskWidth = rect.x1 - rect.x0;
    layout.maskHeight = rect.y1 - rect.y0;
    layout.maskStride = 128;
    std::vector<uint8_t> mask(128 * 128);
    layout.maskPixels = mask.data();
    // Closely spaced small counts and wider large ones make the failure hit different stages of
    // the drawing. The pixels are not compared, as a failed draw may be incomplete.
    for (int successes : {0, 1, 2, 3, 5, 8, 13, 21, 34, 55}) {
        // Taken before each draw rather than assumed to be 0, since the loaded font may hold
        // blocks of its own.
        const uint64_t before = RecordingAllocator::outstandingBlocks();
        {
            // The inner scope destroys this object before the block count is read.
            ScopedFailure failure(successes);
            renderTextTiled(context, entry, layout, box, text.data(), uint32_t(text.size()));
        }
        EXPECT_EQ(RecordingAllocator::outstandingBlocks(), before) << successes;
    }
}

}  // namespace
