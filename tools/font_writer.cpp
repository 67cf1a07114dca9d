/*
 * Turns a FontSpec into the bytes of a TrueType-outline font, or several specs into one
 * collection. Control runs from buildFont or buildCollection to writeFont, which has fontTables
 * make each table as its own byte vector, then writes the directory and the tables behind it. The
 * table builders share nothing but the read-only spec, so values two tables must agree on, such as
 * the loca format or the number of long metrics, come from the same fields. BuiltFont keeps the
 * finished bytes with each table's span, so a caller can find a table or its directory record by
 * tag and overwrite fields in place.
 */
#include "font_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace quorvelin::fontwriter {
namespace {

// Big-endian output buffer, as the font format requires. Values arrive as uint32_t and are cut to
// the width written, so signed fields are cast to uint16_t first: -80 goes out as FF B0.
struct Out {
    std::vector<uint8_t> b;
    void u8(uint32_t v) { b.push_back(uint8_t(v)); }
    void u16(uint32_t v) {
        u8(v >> 8);
        u8(v);
    }
    void u32(uint32_t v) {
        u16(v >> 16);
        u16(v & 0xFFFF);
    }
    void bytes(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
    void pad(size_t to) {
        while (b.size() % to) b.push_back(0);
    }
    size_t size() const { return b.size(); }
    void put16(size_t at, uint32_t v) {
        b[at] = uint8_t(v >> 8);
        b[at + 1] = uint8_t(v);
    }
};

// Binary-search fields of a table with n records of `size` bytes.
struct SearchFields {
    uint32_t range, selector, shift;
};
// Finds the largest power of two p not above n. Nine directory records of 16 bytes give p = 8, so
// range 128, selector 3 and shift 144 - 128 = 16. n must be at least 1, which the callers ensure:
// format 4 has its closing run, kern is built only with pairs, and a font has eight fixed tables.
SearchFields searchFields(uint32_t n, uint32_t size) {
    uint32_t p = 1, log = 0;
    while (p * 2 <= n) {
        p *= 2;
        ++log;
    }
    return SearchFields{p * size, log, n * size - p * size};
}

struct Box {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Covers the glyph's own points, off-curve ones included, and the boxes of its components moved by
// their offsets. The depth limit also ends a cycle of components that refer to each other.
// Component indices past the glyph list are skipped, but g itself must be valid, as at() throws
// otherwise. A glyph with neither points nor components gets an all-zero box.
Box glyphBox(const FontSpec& spec, uint32_t g, int depth = 0) {
    const GlyphSpec& glyph = spec.glyphs.at(g);
    Box box;
    bool any = false;
    auto add = [&](int32_t x, int32_t y) {
        // The first point sets all four sides; comparing it with the initial zeros would pull the
        // origin into the box.
        box.x0 = any ? std::min(box.x0, x) : x;
        box.y0 = any ? std::min(box.y0, y) : y;
        box.x1 = any ? std::max(box.x1, x) : x;
        box.y1 = any ? std::max(box.y1, y) : y;
        any = true;
    };
    for (const auto& contour : glyph.contours)
        for (const GlyphPoint& p : contour) add(p.x, p.y);
    if (depth < 8)
        for (const GlyphComponent& c : glyph.components) {
            if (c.glyph >= spec.glyphs.size()) continue;
            const Box b = glyphBox(spec, c.glyph, depth + 1);
            add(b.x0 + c.dx, b.y0 + c.dy);
            add(b.x1 + c.dx, b.y1 + c.dy);
        }
    return box;
}

std::vector<uint8_t> simpleGlyph(const GlyphSpec& g, const Box& box) {
    Out o;
    o.u16(uint32_t(g.contours.size()));
    o.u16(uint16_t(box.x0));
    o.u16(uint16_t(box.y0));
    o.u16(uint16_t(box.x1));
    o.u16(uint16_t(box.y1));
    uint32_t end = 0;
    std::vector<GlyphPoint> points;
    for (const auto& c : g.contours) {
        end += uint32_t(c.size());
        // The format stores the index of each contour's last point, counted across the glyph:
        // contours of 4 and 8 points give 3 and 11.
        o.u16(end - 1);
        points.insert(points.end(), c.begin(), c.end());
    }
    o.u16(uint32_t(g.instructions.size()));
    o.bytes(g.instructions);
    // Flags with repeats for runs of equal flags, then the coordinates in
    // the shortest form each takes.
    std::vector<uint8_t> flags;
    // x and y bytes are collected apart because the format stores all flags, then all x deltas,
    // then all y deltas.
    Out xs, ys;
    int32_t px = 0, py = 0;
    for (const GlyphPoint& p : points) {
        uint8_t f = p.onCurve ? 1 : 0;
        // Coordinates are deltas from the previous point, starting from the origin and carrying on
        // across contours.
        const int32_t dx = p.x - px, dy = p.y - py;
        if (dx == 0) {
            // Bit 16 has two meanings. Without the short bit 2 it says x is unchanged and no byte
            // follows; with it, it gives the sign of the one-byte delta. So dx = 0 stores nothing,
            // dx = -50 sets bit 2 alone and stores 50, and dx = 300 sets neither bit and stores
            // two bytes. Bits 4 and 32 do the same for y.
            f |= 16;
        } else if (dx >= -255 && dx <= 255) {
            f |= 2 | (dx > 0 ? 16 : 0);
            xs.u8(uint32_t(dx > 0 ? dx : -dx));
        } else {
            xs.u16(uint16_t(int16_t(dx)));
        }
        if (dy == 0) {
            f |= 32;
        } else if (dy >= -255 && dy <= 255) {
            f |= 4 | (dy > 0 ? 32 : 0);
            ys.u8(uint32_t(dy > 0 ? dy : -dy));
        } else {
            ys.u16(uint16_t(int16_t(dy)));
        }
        flags.push_back(f);
        px = p.x;
        py = p.y;
    }
    for (size_t i = 0; i < flags.size();) {
        // A run stops at 256 because its repeat count, one less than its length, must fit a byte.
        // Three flags of 0x33 become 0x3B, 2.
        size_t run = 1;
        while (i + run < flags.size() && flags[i + run] == flags[i] && run < 256) ++run;
        if (run > 1) {
            o.u8(flags[i] | 8);
            o.u8(uint32_t(run - 1));
        } else {
            o.u8(flags[i]);
        }
        i += run;
    }
    o.bytes(xs.b);
    o.bytes(ys.b);
    return o.b;
}

std::vector<uint8_t> compositeGlyph(const GlyphSpec& g, const Box& box) {
    Out o;
    // The contour count is -1 as a 16-bit value, which marks a composite glyph.
    o.u16(0xFFFF);
    o.u16(uint16_t(box.x0));
    o.u16(uint16_t(box.y0));
    o.u16(uint16_t(box.x1));
    o.u16(uint16_t(box.y1));
    for (size_t i = 0; i < g.components.size(); ++i) {
        const GlyphComponent& c = g.components[i];
        // One flag covers both offsets, so if either leaves the signed byte range, both are
        // written as words.
        const bool words = c.dx < -128 || c.dx > 127 || c.dy < -128 || c.dy > 127;
        // Bit 2 says the arguments are x and y offsets, not point numbers. Bit 32 announces
        // another component, so the last one must lack it or a reader would run on past the glyph.
        uint32_t flags = 2 | (words ? 1 : 0) | (i + 1 < g.components.size() ? 32 : 0);
        // The scale flag must match the number of words written after the offsets: 8 for one
        // uniform scale, 64 for separate x and y scales, 128 for a full 2x2 matrix. Any other
        // scaleWords value writes no scale.
        if (c.scaleWords == 1) flags |= 8;
        if (c.scaleWords == 2) flags |= 64;
        if (c.scaleWords == 4) flags |= 128;
        o.u16(flags);
        o.u16(c.glyph);
        if (words) {
            o.u16(uint16_t(c.dx));
            o.u16(uint16_t(c.dy));
        } else {
            o.u8(uint8_t(int8_t(c.dx)));
            o.u8(uint8_t(int8_t(c.dy)));
        }
        if (c.scaleWords == 1) o.u16(uint16_t(c.scale[0]));
        if (c.scaleWords == 2) {
            // The diagonal of the 2x2 matrix: entry 0 scales x and entry 3 scales y.
            o.u16(uint16_t(c.scale[0]));
            o.u16(uint16_t(c.scale[3]));
        }
        if (c.scaleWords == 4)
            for (int k = 0; k < 4; ++k) o.u16(uint16_t(c.scale[k]));
    }
    return o.b;
}

// Builds both tables together because loca is the list of positions found while glyf grows. A
// glyph with components is written as a composite even if it also has contours. One with neither
// adds no bytes, so its offset equals the next one, which is how the format marks a glyph without
// an outline.
void glyphTables(const FontSpec& spec, std::vector<uint8_t>* glyf, std::vector<uint8_t>* loca) {
    Out g, l;
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < spec.glyphs.size(); ++i) {
        offsets.push_back(uint32_t(g.size()));
        const GlyphSpec& glyph = spec.glyphs[i];
        const Box box = glyphBox(spec, i);
        if (!glyph.components.empty())
            g.bytes(compositeGlyph(glyph, box));
        else if (!glyph.contours.empty())
            g.bytes(simpleGlyph(glyph, box));
        // The short loca format stores half the offset, so each glyph must start at an even
        // position for the division to be exact.
        g.pad(spec.locaFormat ? 4 : 2);
    }
    // One entry more than there are glyphs: a glyph's length is the next offset minus its own, and
    // the last glyph needs that too.
    offsets.push_back(uint32_t(g.size()));
    for (uint32_t o : offsets) {
        if (spec.locaFormat)
            l.u32(o);
        else
            l.u16(o / 2);
    }
    *glyf = g.b;
    *loca = l.b;
}

// Runs of consecutive code points, each with its glyphs.
struct CodeRun {
    uint32_t first, last;
    std::vector<uint16_t> glyphs;
    bool consecutiveGlyphs() const {
        for (size_t i = 1; i < glyphs.size(); ++i)
            if (glyphs[i] != glyphs[0] + i) return false;
        return true;
    }
};
// Extends the current run only when a code directly follows the one before, so spec.cmap must
// yield its codes in ascending order. The glyphs need not be consecutive; each format deals with
// that itself.
std::vector<CodeRun> codeRuns(const FontSpec& spec, uint32_t maxCode) {
    std::vector<CodeRun> runs;
    for (const auto& [cp, glyph] : spec.cmap) {
        if (cp > maxCode) continue;
        if (!runs.empty() && runs.back().last + 1 == cp) {
            runs.back().last = cp;
            runs.back().glyphs.push_back(glyph);
        } else {
            runs.push_back(CodeRun{cp, cp, {glyph}});
        }
    }
    return runs;
}

std::vector<uint8_t> cmapFormat4(const FontSpec& spec) {
    // Code 0xFFFF is left out because the closing segment the format demands takes it.
    std::vector<CodeRun> runs = codeRuns(spec, 0xFFFE);
    // This segment maps to glyph 0: its delta is 0 - 0xFFFF, which is 1 modulo 65536, and 0xFFFF +
    // 1 wraps to 0.
    runs.push_back(CodeRun{0xFFFF, 0xFFFF, {0}});
    const auto n = uint32_t(runs.size());
    Out o;
    o.u16(4);
    o.u16(0);  // length, below
    o.u16(0);
    const SearchFields s = searchFields(n, 2);
    o.u16(2 * n);
    o.u16(s.range);
    o.u16(s.selector);
    o.u16(s.shift);
    for (const CodeRun& r : runs) o.u16(r.last);
    o.u16(0);
    for (const CodeRun& r : runs) o.u16(r.first);
    // The delta is added to the code modulo 65536, so one value serves a whole run if its glyphs
    // rise in step with the codes. Other runs use delta 0 and take their glyph ids from the array
    // as they are.
    for (const CodeRun& r : runs) o.u16(r.consecutiveGlyphs() ? uint16_t(r.glyphs[0] - r.first) : 0);
    // Runs whose glyphs do not follow each other index the glyph array.
    std::vector<uint16_t> glyphArray;
    for (uint32_t i = 0; i < n; ++i) {
        const CodeRun& r = runs[i];
        if (r.consecutiveGlyphs()) {
            o.u16(0);
            continue;
        }
        // The offset counts from its own position in the offset list: first over the entries from
        // i to the end, then over the glyphs already in the array. With five runs, the first
        // array-based one at i = 1 gets 2 * 4 + 0 = 8.
        const uint32_t fromHere = 2 * (n - i) + 2 * uint32_t(glyphArray.size());
        o.u16(fromHere);
        glyphArray.insert(glyphArray.end(), r.glyphs.begin(), r.glyphs.end());
    }
    for (uint16_t g : glyphArray) o.u16(g);
    o.put16(2, uint32_t(o.size()));
    return o.b;
}

std::vector<uint8_t> cmapFormat0(const FontSpec& spec) {
    Out o;
    o.u16(0);
    // Six header bytes and one byte for each of the 256 codes. Glyph ids must therefore be below
    // 256 to survive.
    o.u16(262);
    o.u16(0);
    std::vector<uint8_t> ids(256, 0);
    for (const auto& [cp, glyph] : spec.cmap)
        if (cp < 256) ids[cp] = uint8_t(glyph);
    o.bytes(ids);
    return o.b;
}

std::vector<uint8_t> cmapFormat6(const FontSpec& spec) {
    uint32_t first = 0xFFFF, last = 0;
    for (const auto& [cp, glyph] : spec.cmap)
        if (cp <= 0xFFFF) {
            first = std::min(first, cp);
            last = std::max(last, cp);
        }
    // Without any code up to 0xFFFF the range would be reversed, so it becomes the single code 0,
    // mapped to glyph 0.
    if (first > last) first = last = 0;
    const uint32_t count = last - first + 1;
    Out o;
    o.u16(6);
    o.u16(10 + 2 * count);
    o.u16(0);
    o.u16(first);
    o.u16(count);
    // Codes inside the range that the spec does not map keep glyph 0. A range from 0x20 to 0xC0
    // takes 161 entries and a table of 332 bytes.
    std::vector<uint16_t> ids(count, 0);
    for (const auto& [cp, glyph] : spec.cmap)
        if (cp >= first && cp <= last) ids[cp - first] = glyph;
    for (uint16_t g : ids) o.u16(g);
    return o.b;
}

// Serves formats 12 and 13, which share a layout but read the glyph field differently. In format
// 12 it is the glyph of the first code and rises through the group, so a code joins only if its
// glyph fits: A, B, C to 1, 5, 6 gives A alone, then B to C starting at glyph 5.
std::vector<uint8_t> cmapFormat12(const FontSpec& spec, uint16_t format) {
    std::vector<CodeRun> groups;
    for (const CodeRun& r : codeRuns(spec, 0x10FFFF)) {
        // Format 13 maps a whole group to one glyph: one code point each.
        for (uint32_t cp = r.first; cp <= r.last; ++cp) {
            const uint16_t g = r.glyphs[cp - r.first];
            if (format == 12 && !groups.empty() && groups.back().last + 1 == cp &&
                groups.back().glyphs[0] + (cp - groups.back().first) == g) {
                groups.back().last = cp;
            } else {
                groups.push_back(CodeRun{cp, cp, {g}});
            }
        }
    }
    Out o;
    o.u16(format);
    o.u16(0);
    o.u32(16 + 12 * uint32_t(groups.size()));
    o.u32(0);
    o.u32(uint32_t(groups.size()));
    for (const CodeRun& g : groups) {
        o.u32(g.first);
        o.u32(g.last);
        o.u32(g.glyphs[0]);
    }
    return o.b;
}

std::vector<uint8_t> cmapTable(const FontSpec& spec) {
    // subtables[i] is matched with cmapFormats[i] below, which holds as long as each listed format
    // is one of those handled here.
    std::vector<std::vector<uint8_t>> subtables;
    for (uint16_t f : spec.cmapFormats) {
        if (f == 0) subtables.push_back(cmapFormat0(spec));
        if (f == 4) subtables.push_back(cmapFormat4(spec));
        if (f == 6) subtables.push_back(cmapFormat6(spec));
        if (f == 12 || f == 13) subtables.push_back(cmapFormat12(spec, f));
    }
    Out o;
    o.u16(0);
    o.u16(uint32_t(subtables.size()));
    // Offsets count from the start of the cmap table: a 4-byte header, then 8 bytes per record.
    uint32_t offset = 4 + 8 * uint32_t(subtables.size());
    for (size_t i = 0; i < subtables.size(); ++i) {
        // Formats 12 and up are registered under platform 3, encoding 10, for full Unicode; the
        // others go under platform 0, encoding 3, for codes up to 0xFFFF.
        const bool full = spec.cmapFormats[i] >= 12;
        o.u16(full ? 3 : 0);
        o.u16(full ? 10 : 3);
        o.u32(offset);
        offset += uint32_t(subtables[i].size());
    }
    for (const auto& s : subtables) o.bytes(s);
    return o.b;
}

std::vector<uint8_t> headTable(const FontSpec& spec) {
    Box all;
    for (uint32_t i = 0; i < spec.glyphs.size(); ++i) {
        const Box b = glyphBox(spec, i);
        all.x0 = std::min(all.x0, b.x0);
        all.y0 = std::min(all.y0, b.y0);
        all.x1 = std::max(all.x1, b.x1);
        all.y1 = std::max(all.y1, b.y1);
    }
    Out o;
    o.u32(0x00010000);
    o.u32(0x00010000);
    o.u32(0);
    o.u32(0x5F0F3CF5);
    o.u16(0);
    o.u16(spec.unitsPerEm);
    for (int i = 0; i < 4; ++i) o.u32(0);  // created, modified
    o.u16(uint16_t(all.x0));
    o.u16(uint16_t(all.y0));
    o.u16(uint16_t(all.x1));
    o.u16(uint16_t(all.y1));
    o.u16(0);
    o.u16(8);
    o.u16(2);
    // Tells a reader the width of the loca entries, so it must be the same field glyphTables()
    // used.
    o.u16(spec.locaFormat);
    o.u16(0);
    return o.b;
}

// Zero means that each glyph has its own advance. hhea announces this number and hmtx is laid out
// by it, so both must ask here.
uint32_t longMetricsOf(const FontSpec& spec) {
    return spec.longMetrics ? spec.longMetrics : uint32_t(spec.glyphs.size());
}

std::vector<uint8_t> hheaTable(const FontSpec& spec) {
    Out o;
    o.u32(0x00010000);
    o.u16(uint16_t(spec.ascent));
    o.u16(uint16_t(spec.descent));
    o.u16(uint16_t(spec.lineGap));
    uint32_t maxAdvance = 0;
    for (const GlyphSpec& g : spec.glyphs) maxAdvance = std::max<uint32_t>(maxAdvance, g.advance);
    o.u16(maxAdvance);
    for (int i = 0; i < 3; ++i) o.u16(0);  // min bearings, max extent
    o.u16(1);
    o.u16(0);
    for (int i = 0; i < 6; ++i) o.u16(0);  // caret offset, reserved, metric data format
    o.u16(longMetricsOf(spec));
    return o.b;
}

std::vector<uint8_t> hmtxTable(const FontSpec& spec) {
    Out o;
    const uint32_t n = longMetricsOf(spec);
    for (uint32_t i = 0; i < spec.glyphs.size(); ++i) {
        // Glyphs from n on store only their bearing; a reader gives them the advance of the last
        // full entry.
        if (i < n) o.u16(spec.glyphs[i].advance);
        o.u16(uint16_t(spec.glyphs[i].leftBearing));
    }
    return o.b;
}

std::vector<uint8_t> maxpTable(const FontSpec& spec) {
    Out o;
    o.u32(0x00010000);
    // Readers size other tables by this count: loca holds one entry more, and hmtx one bearing for
    // each glyph.
    o.u16(uint32_t(spec.glyphs.size()));
    for (int i = 0; i < 13; ++i) o.u16(0);
    return o.b;
}

// Orders by left glyph, then right glyph, as one 32-bit key. Readers may search kern pairs by
// binary search, and leftGlyphs() relies on equal left glyphs being adjacent.
std::vector<KernPair> sortedPairs(std::vector<KernPair> pairs) {
    std::sort(pairs.begin(), pairs.end(), [](const KernPair& a, const KernPair& b) {
        return (uint32_t(a.left) << 16 | a.right) < (uint32_t(b.left) << 16 | b.right);
    });
    return pairs;
}

std::vector<uint8_t> kernTable(const FontSpec& spec) {
    const std::vector<KernPair> pairs = sortedPairs(spec.kern);
    Out o;
    o.u16(0);
    o.u16(1);
    o.u16(0);
    // The subtable length includes its own 14 bytes of header and search fields; each pair takes
    // 6.
    o.u16(14 + 6 * uint32_t(pairs.size()));
    // Horizontal kerning in subtable format 0, the sorted pair list.
    o.u16(1);
    const SearchFields s = searchFields(uint32_t(pairs.size()), 6);
    o.u16(uint32_t(pairs.size()));
    o.u16(s.range);
    o.u16(s.selector);
    o.u16(s.shift);
    for (const KernPair& p : pairs) {
        o.u16(p.left);
        o.u16(p.right);
        o.u16(uint16_t(p.value));
    }
    return o.b;
}

// Compares with the last entry only, so the pairs must be sorted for the result to be ascending
// and free of duplicates. Coverage tables need both.
std::vector<uint16_t> leftGlyphs(const std::vector<KernPair>& pairs) {
    std::vector<uint16_t> left;
    for (const KernPair& p : pairs)
        if (left.empty() || left.back() != p.left) left.push_back(p.left);
    return left;
}

std::vector<uint8_t> coverageFormat1(const std::vector<uint16_t>& glyphs) {
    Out o;
    o.u16(1);
    o.u16(uint32_t(glyphs.size()));
    for (uint16_t g : glyphs) o.u16(g);
    return o.b;
}

// Gives each left glyph a set of its right glyphs and values. The order of the sets must match the
// coverage table, because a reader uses a glyph's coverage index to pick its set; both come from
// the same list. Pairs (1,2) and (2,1) give a 14-byte head, sets of 6 bytes at 14 and 20, and the
// coverage at 26.
std::vector<uint8_t> pairPosFormat1(const std::vector<KernPair>& pairs) {
    const std::vector<uint16_t> left = leftGlyphs(pairs);
    const auto n = uint32_t(left.size());
    Out sets;
    std::vector<uint32_t> setOffsets;
    const uint32_t head = 10 + 2 * n;
    for (uint16_t l : left) {
        setOffsets.push_back(head + uint32_t(sets.size()));
        std::vector<KernPair> row;
        for (const KernPair& p : pairs)
            if (p.left == l) row.push_back(p);
        sets.u16(uint32_t(row.size()));
        for (const KernPair& p : row) {
            sets.u16(p.right);
            sets.u16(uint16_t(p.value));
        }
    }
    Out o;
    o.u16(1);
    o.u16(head + uint32_t(sets.size()));
    // Value format 4 means that the first glyph's record holds just an x advance, and 0 means none
    // for the second. That is why one value follows each right glyph.
    o.u16(4);
    o.u16(0);
    o.u16(n);
    for (uint32_t s : setOffsets) o.u16(s);
    o.bytes(sets.b);
    o.bytes(coverageFormat1(left));
    return o.b;
}

// Each left glyph its own class 1.., each right glyph its own class 1...
std::vector<uint8_t> pairPosFormat2(const std::vector<KernPair>& pairs) {
    const std::vector<uint16_t> left = leftGlyphs(pairs);
    std::vector<uint16_t> right;
    for (const KernPair& p : pairs) right.push_back(p.right);
    std::sort(right.begin(), right.end());
    right.erase(std::unique(right.begin(), right.end()), right.end());
    // One more than the glyphs on each side, because class 0 stands for glyphs not listed; its row
    // and column stay zero.
    const auto c1 = uint32_t(left.size() + 1), c2 = uint32_t(right.size() + 1);
    Out matrix;
    for (uint32_t i = 0; i < c1; ++i)
        for (uint32_t j = 0; j < c2; ++j) {
            int16_t v = 0;
            // Class i stands for left[i - 1] and class j for right[j - 1], which matches the class
            // numbers written below. Combinations without a pair keep 0.
            for (const KernPair& p : pairs)
                if (i > 0 && j > 0 && p.left == left[i - 1] && p.right == right[j - 1]) v = p.value;
            matrix.u16(uint16_t(v));
        }
    Out classes1;  // format 2: one range per left glyph
    classes1.u16(2);
    classes1.u16(uint32_t(left.size()));
    for (uint32_t i = 0; i < left.size(); ++i) {
        classes1.u16(left[i]);
        classes1.u16(left[i]);
        classes1.u16(i + 1);
    }
    Out classes2;  // format 1 over the right glyphs' span
    const uint32_t first = right.empty() ? 0 : right.front(), last = right.empty() ? 0 : right.back();
    classes2.u16(1);
    classes2.u16(first);
    classes2.u16(right.empty() ? 0 : last - first + 1);
    for (uint32_t g = first; !right.empty() && g <= last; ++g) {
        const auto it = std::find(right.begin(), right.end(), g);
        // Glyphs within the span that no pair uses get class 0: right glyphs 2 and 5 give the
        // classes 1, 0, 0, 2.
        classes2.u16(it == right.end() ? 0 : uint32_t(it - right.begin() + 1));
    }
    const std::vector<uint8_t> coverage = coverageFormat1(left);
    // Offsets count from the subtable's start, behind a 16-byte header. With pairs (1,2) and (2,1)
    // the 3x3 matrix takes 18 bytes, so the parts start at 16, 34, 50 and 60. The order of the
    // appends at the end must match this sum.
    const uint32_t matrixAt = 16, classes1At = matrixAt + uint32_t(matrix.size());
    const uint32_t classes2At = classes1At + uint32_t(classes1.size());
    const uint32_t coverageAt = classes2At + uint32_t(classes2.size());
    Out o;
    o.u16(2);
    o.u16(coverageAt);
    o.u16(4);
    o.u16(0);
    o.u16(classes1At);
    o.u16(classes2At);
    o.u16(c1);
    o.u16(c2);
    o.bytes(matrix.b);
    o.bytes(classes1.b);
    o.bytes(classes2.b);
    o.bytes(coverage);
    return o.b;
}

std::vector<uint8_t> gposTable(const FontSpec& spec) {
    const std::vector<KernPair> pairs = sortedPairs(spec.gposPairs);
    const std::vector<uint8_t> subtable = spec.gposClassPairs ? pairPosFormat2(pairs) : pairPosFormat1(pairs);
    Out o;
    o.u16(1);
    o.u16(0);
    o.u16(10);  // script list: no scripts
    o.u16(12);  // feature list: no features
    o.u16(14);  // lookup list
    // These two zeros are the empty script and feature lists at 10 and 12, two bytes each, which
    // puts the lookup list at 14.
    o.u16(0);
    o.u16(0);
    o.u16(1);      // one lookup
    o.u16(4);      // at 14 + 4
    o.u16(2);      // pair adjustment
    o.u16(0);
    o.u16(1);
    o.u16(8);  // the subtable right after the lookup
    o.bytes(subtable);
    return o.b;
}

// The order is that of the tags' byte values, capitals before small letters, because the directory
// must be sorted by tag. A new table has to be inserted at its place. GPOS and kern appear only
// when the spec has pairs for them.
std::vector<std::pair<std::string, std::vector<uint8_t>>> fontTables(const FontSpec& spec) {
    std::vector<uint8_t> glyf, loca;
    glyphTables(spec, &glyf, &loca);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> t;
    if (!spec.gposPairs.empty()) t.emplace_back("GPOS", gposTable(spec));
    t.emplace_back("cmap", cmapTable(spec));
    t.emplace_back("glyf", glyf);
    t.emplace_back("head", headTable(spec));
    t.emplace_back("hhea", hheaTable(spec));
    t.emplace_back("hmtx", hmtxTable(spec));
    if (!spec.kern.empty()) t.emplace_back("kern", kernTable(spec));
    t.emplace_back("loca", loca);
    t.emplace_back("maxp", maxpTable(spec));
    return t;
}

// The directory at `base` of out, the tables after it; offsets count from
// out's start.
void writeFont(const FontSpec& spec, Out* out, BuiltFont* built) {
    const auto tables = fontTables(spec);
    const auto n = uint32_t(tables.size());
    const size_t base = out->size();
    out->u32(0x00010000);
    out->u16(n);
    const SearchFields s = searchFields(n, 16);
    out->u16(s.range);
    out->u16(s.selector);
    out->u16(s.shift);
    // The first table follows the 12-byte header and n records of 16 bytes; nine tables in a lone
    // font put it at 156.
    size_t offset = base + 12 + 16 * n;
    std::vector<TableSpan> spans;
    for (const auto& [tag, bytes] : tables) {
        for (char c : tag) out->u8(uint8_t(c));
        out->u32(0);
        out->u32(uint32_t(offset));
        out->u32(uint32_t(bytes.size()));
        // The span keeps the true length without padding, the same as the directory record.
        spans.push_back(TableSpan{tag, offset, bytes.size()});
        // Must advance exactly as pad(4) does in the loop below: 262 bytes take up 264. pad()
        // counts from the start of out, so the two agree only while base is a multiple of 4, as it
        // is for a lone font and within a collection.
        offset += (bytes.size() + 3) & ~size_t{3};
    }
    for (const auto& [tag, bytes] : tables) {
        out->bytes(bytes);
        out->pad(4);
    }
    if (built) {
        built->directory = base;
        built->tables = spans;
    }
}

}  // namespace

const TableSpan& BuiltFont::table(const std::string& tag) const {
    for (const TableSpan& t : tables)
        if (t.tag == tag) return t;
    std::fprintf(stderr, "font has no %s table\n", tag.c_str());
    std::abort();
}

// Spans are stored in directory order, so the index also locates the record. Within its 16 bytes
// the tag comes first, the checksum at 4, the table offset at 8 and the length at 12.
size_t BuiltFont::record(const std::string& tag) const {
    for (size_t i = 0; i < tables.size(); ++i)
        if (tables[i].tag == tag) return directory + 12 + 16 * i;
    std::fprintf(stderr, "font has no %s table\n", tag.c_str());
    std::abort();
}

// Offsets count from the start of the font's bytes, so add a table's own offset to reach a field
// in it. at() throws if the position is past the end.
void BuiltFont::put16(size_t offset, uint16_t v) {
    bytes.at(offset) = uint8_t(v >> 8);
    bytes.at(offset + 1) = uint8_t(v);
}
void BuiltFont::put32(size_t offset, uint32_t v) {
    put16(offset, uint16_t(v >> 16));
    put16(offset + 2, uint16_t(v));
}
uint16_t BuiltFont::get16(size_t offset) const { return uint16_t(bytes.at(offset) << 8 | bytes.at(offset + 1)); }
uint32_t BuiltFont::get32(size_t offset) const { return uint32_t(get16(offset)) << 16 | get16(offset + 2); }

// Runs counterclockwise with y pointing up. Reversing the points turns the contour into a hole
// when it lies inside another square.
std::vector<GlyphPoint> squareContour(int16_t x, int16_t y, int16_t size) {
    return {{x, y, true},
            {int16_t(x + size), y, true},
            {int16_t(x + size), int16_t(y + size), true},
            {x, int16_t(y + size), true}};
}

// Four on-curve points at the extremes, with the corners of the surrounding square as quadratic
// control points. The curve only approximates a circle.
std::vector<GlyphPoint> roundContour(int16_t cx, int16_t cy, int16_t r) {
    const auto at = [&](int dx, int dy, bool on) { return GlyphPoint{int16_t(cx + dx), int16_t(cy + dy), on}; };
    return {at(r, 0, true), at(r, r, false), at(0, r, true),  at(-r, r, false),
            at(-r, 0, true), at(-r, -r, false), at(0, -r, true), at(r, -r, false)};
}

// The glyphs are chosen to reach different encodings: short and long deltas, contours with holes,
// an empty glyph, and composites with each kind of scale. Component, cmap and kern entries refer
// to glyphs by position in s.glyphs, so reordering that list means renumbering them.
FontSpec sampleFontSpec() {
    FontSpec s;
    GlyphSpec notdef;
    notdef.contours = {squareContour(50, 0, 500), squareContour(100, 50, 400)};
    std::reverse(notdef.contours[1].begin(), notdef.contours[1].end());
    GlyphSpec a;
    a.contours = {{{0, 0, true}, {300, 700, true}, {600, 0, true}, {450, 0, true}, {300, 400, false}, {150, 0, true}},
                  roundContour(300, 200, 60)};
    a.instructions = {0xB0, 0x01};
    a.advance = 620;
    GlyphSpec v;
    v.contours = {{{0, 700, true}, {300, 0, true}, {600, 700, true}}};
    v.advance = 610;
    GlyphSpec space;
    space.advance = 300;
    GlyphSpec accented;
    // Glyph 1 unscaled, then glyph 0 at half size, since scales have 14 fraction bits and 8192 /
    // 16384 is 0.5. The offset 250, 750 exceeds a signed byte and forces the word form.
    accented.components = {{1, 0, 0}, {0, 250, 750, 1, {8192, 0, 0, 8192}}};
    accented.advance = 620;
    GlyphSpec wide;  // far coordinates in 16-bit deltas, scaled in a composite below
    wide.contours = {squareContour(-2000, -300, 1500), roundContour(900, 300, 400)};
    wide.advance = 1200;
    GlyphSpec composed;
    composed.components = {{5, 100, 0, 4, {12000, 3000, -2000, 15000}}, {2, -300, 200, 2, {16384, 0, 0, 20000}}};
    composed.advance = 1300;
    s.glyphs = {notdef, a, v, space, accented, wide, composed};
    // A to C are consecutive codes with glyphs 1, 5 and 6, so format 4 needs its glyph array.
    // 0x1F600 lies beyond 16 bits and is reachable only through formats 12 and 13.
    s.cmap = {{' ', 3}, {'A', 1}, {'B', 5}, {'C', 6}, {'V', 2}, {0xC0, 4}, {0x1F600, 6}};
    s.kern = {{1, 2, -80}, {2, 1, -60}};
    return s;
}

BuiltFont buildFont(const FontSpec& spec) {
    BuiltFont built;
    Out out;
    writeFont(spec, &out, &built);
    built.bytes = out.b;
    return built;
}

std::vector<uint8_t> buildCollection(const std::vector<FontSpec>& fonts) {
    Out out;
    out.u8('t');
    out.u8('t');
    out.u8('c');
    out.u8('f');
    out.u32(0x00010000);
    out.u32(uint32_t(fonts.size()));
    const size_t offsets = out.size();
    // Each font's start depends on the sizes of those before it, so the offsets are reserved here
    // and filled in as the fonts are written.
    for (size_t i = 0; i < fonts.size(); ++i) out.u32(0);
    for (size_t i = 0; i < fonts.size(); ++i) {
        const auto at = uint32_t(out.size());
        out.b[offsets + 4 * i] = uint8_t(at >> 24);
        out.b[offsets + 4 * i + 1] = uint8_t(at >> 16);
        out.b[offsets + 4 * i + 2] = uint8_t(at >> 8);
        out.b[offsets + 4 * i + 3] = uint8_t(at);
        // All fonts go to the same buffer because table offsets in a collection count from the
        // start of the file, not from the font's directory.
        writeFont(fonts[i], &out, nullptr);
    }
    return out.b;
}

}  // namespace quorvelin::fontwriter
