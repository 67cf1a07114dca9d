// Builds small TrueType fonts for tests and fuzz seeds: simple and composite
// glyphs, cmap subtables of the formats the font reader knows, horizontal
// metrics, and kern or GPOS pair kerning. Writes the byte layout of the
// format directly and keeps where each table went, so that a test can make
// one field lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvelin::fontwriter {

struct GlyphPoint {
    int16_t x, y;
    bool onCurve;
};

struct GlyphComponent {
    uint16_t glyph;
    int16_t dx, dy;
    // 0: no scale; 1: one scale; 2: x and y scales; 4: a 2 x 2 matrix.
    uint32_t scaleWords = 0;
    int16_t scale[4] = {16384, 0, 0, 16384};  // F2Dot14: a, b, c, d
};

struct GlyphSpec {
    std::vector<std::vector<GlyphPoint>> contours;  // a simple glyph, or empty
    std::vector<GlyphComponent> components;         // a composite glyph when not empty
    std::vector<uint8_t> instructions;
    uint16_t advance = 600;
    int16_t leftBearing = 0;
};

struct KernPair {
    uint16_t left, right;
    int16_t value;
};

struct FontSpec {
    std::vector<GlyphSpec> glyphs;  // glyph 0 first
    std::vector<std::pair<uint32_t, uint16_t>> cmap;  // code point, glyph; sorted by code point
    // One encoding record and subtable per entry, in this order; the reader
    // uses the last. 0, 4, 6, 12 and 13 are written.
    std::vector<uint16_t> cmapFormats = {4};
    int16_t ascent = 800, descent = -200, lineGap = 100;
    uint16_t unitsPerEm = 1000;
    uint16_t longMetrics = 0;  // hhea's count of full metrics; 0: every glyph
    uint16_t locaFormat = 0;
    std::vector<KernPair> kern;       // a kern table, format 0
    std::vector<KernPair> gposPairs;  // a GPOS pair adjustment lookup, format 1
    bool gposClassPairs = false;      // the GPOS pairs as format 2 (one class per left and right glyph)
};

struct TableSpan {
    std::string tag;
    size_t offset, length;
};

struct BuiltFont {
    std::vector<uint8_t> bytes;
    std::vector<TableSpan> tables;  // in directory order
    size_t directory = 0;           // the table directory's offset

    // Where the table of that tag starts; its directory record; aborts when absent.
    const TableSpan& table(const std::string& tag) const;
    size_t record(const std::string& tag) const;
    void put16(size_t offset, uint16_t v);
    void put32(size_t offset, uint32_t v);
    uint16_t get16(size_t offset) const;
    uint32_t get32(size_t offset) const;
};

// A square of side `size` at (x, y), counter-clockwise, on-curve points.
std::vector<GlyphPoint> squareContour(int16_t x, int16_t y, int16_t size);
// A closed quadratic curve through four on-curve points with off-curve
// controls between them, around (cx, cy) with radius r.
std::vector<GlyphPoint> roundContour(int16_t cx, int16_t cy, int16_t r);

// The glyphs .notdef (a box), 'A' (two contours with curves), 'V' (a
// triangle), a space, and an accented 'A' composed of 'A' and a scaled box;
// cmap for 'A', 'V', ' ', 0xC0 and one code point above the BMP; kerning of
// "AV".
FontSpec sampleFontSpec();

BuiltFont buildFont(const FontSpec& spec);
// A collection of the fonts, each with its own tables.
std::vector<uint8_t> buildCollection(const std::vector<FontSpec>& fonts);

}  // namespace quorvelin::fontwriter
