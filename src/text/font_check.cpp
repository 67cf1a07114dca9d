// Font check for the font reader (stb_truetype v1.26, used as published).
//
// The reader trusts its file: every offset, count and glyph reference it
// meets is followed unchecked, and composite glyphs recurse without limit.
// This walk repeats each read the reader can make, at the offset the reader
// would compute, against the bytes' real length (each table also against its
// own extent in the table directory).
//
// Accepted: single TrueType fonts and collections with glyf outlines; cmap
// subtables of formats 0, 4, 6, 12 and 13; kern format 0; GPOS pair
// adjustment (the only lookups the reader reads).
// Refused: CFF outlines; a chosen cmap subtable of another format (the reader
// asserts on it); loca offsets that decrease or leave glyf; glyph data past
// its loca extent; end points that do not increase; a contour of one off-curve
// point as the last point (the reader looks one point past its array);
// point-matched composite components (the reader asserts and misreads them);
// component indices past the glyph count; composite cycles and nesting deeper
// than kMaxCompositeDepth; composite coordinates the reader's float-to-short
// conversion could not hold; glyphs and kerning tables whose reading would
// exceed the work limits below.
// Assumed: the bytes stay unchanged while the font is in use; glyph indices
// given to the reader are below the glyph count (the text code maps every
// other index to glyph 0).
#include "text/font_check.h"

#include <cmath>
#include <cstring>

#include "core/context.h"
#include "text/font_reader.h"

namespace quorvelin {
namespace {

// Work limits, far above any real font, that keep one glyph's outline and
// one pair-kerning look-up cheap whatever the font claims.
constexpr uint32_t kMaxCompositeDepth = 16;
constexpr uint64_t kMaxGlyphVertices = 1u << 17;      // the reader's vertex records of one outline
constexpr uint64_t kMaxGlyphShapeCalls = 1024;        // glyph reads of one composite outline
constexpr uint64_t kMaxGlyphVertexCopies = 1u << 21;  // records the reader copies composing one outline
constexpr uint64_t kMaxKerningSteps = 8192;           // GPOS lookups and pair subtables one look-up visits
constexpr uint64_t kMaxGposCheckSteps = 1u << 22;     // coverage ranges and pair sets the check walks
// The reader keeps table offsets in signed 32-bit integers.
constexpr uint64_t kReadableBytes = 0x7FFFFFFF;
// A collection header: tag, version, font count.
constexpr uint64_t kCollectionHeaderBytes = 12;
constexpr uint64_t kTableDirectoryHeaderBytes = 12;
constexpr uint64_t kTableRecordBytes = 16;
constexpr uint64_t kGlyphHeaderBytes = 10;

uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A run of the file, [begin, end) as file offsets; reads are checked against
// it. Offsets are 64-bit: sums of 32-bit fields cannot wrap.
struct Bytes {
    const uint8_t* data;
    uint64_t begin;
    uint64_t end;

    bool holds(uint64_t at, uint64_t n) const { return at >= begin && at <= end && n <= end - at; }
    uint32_t u8(uint64_t at) const { return data[at]; }
    uint32_t u16(uint64_t at) const { return be16(data + at); }
    int32_t s16(uint64_t at) const { return static_cast<int16_t>(be16(data + at)); }
    uint32_t u32(uint64_t at) const { return be32(data + at); }
    Bytes sub(uint64_t from, uint64_t to) const { return Bytes{data, from, to}; }
};

// ---- Face and table directory ------------------------------------------------------------

// The collection header must hold the offset the reader takes for the face.
bool collectionHeaderFits(const Bytes& file, int32_t face) {
    if (!file.holds(0, kCollectionHeaderBytes)) return false;
    if (std::memcmp(file.data, "ttcf", 4) != 0 || face < 0) return true;
    const uint64_t fonts = file.u32(8);
    return uint64_t(face) >= fonts || file.holds(kCollectionHeaderBytes + 4 * uint64_t(face), 4);
}

bool tableDirectoryFits(const Bytes& file, uint64_t start) {
    if (!file.holds(start, kTableDirectoryHeaderBytes)) return false;
    const uint64_t tables = file.u16(start + 4);
    if (!file.holds(start + kTableDirectoryHeaderBytes, kTableRecordBytes * tables)) return false;
    for (uint64_t i = 0; i < tables; ++i) {
        const uint64_t record = start + kTableDirectoryHeaderBytes + kTableRecordBytes * i;
        if (!file.holds(file.u32(record + 8), file.u32(record + 12))) return false;
    }
    return true;
}

// The first record with the tag, as the reader searches; an offset of 0
// reads as no table to the reader, so it does here.
bool findTable(const Bytes& file, uint64_t start, const char* tag, Bytes* table) {
    const uint64_t tables = file.u16(start + 4);
    for (uint64_t i = 0; i < tables; ++i) {
        const uint64_t record = start + kTableDirectoryHeaderBytes + kTableRecordBytes * i;
        if (std::memcmp(file.data + record, tag, 4) != 0) continue;
        const uint64_t offset = file.u32(record + 8);
        if (offset == 0) return false;
        *table = file.sub(offset, offset + file.u32(record + 12));
        return true;
    }
    return false;
}

// ---- cmap --------------------------------------------------------------------------------

constexpr uint32_t kPlatformUnicode = 0;
constexpr uint32_t kPlatformMicrosoft = 3;
constexpr uint32_t kMicrosoftUnicodeBmp = 1;
constexpr uint32_t kMicrosoftUnicodeFull = 10;
// Format 4's binary search runs entrySelector steps; a real font has at most 15.
constexpr uint32_t kMaxEntrySelector = 16;

bool cmapFormat4Fits(const Bytes& cmap, uint64_t s) {
    if (!cmap.holds(s, 14)) return false;
    const uint64_t length = cmap.u16(s + 2);
    const uint64_t segments = cmap.u16(s + 6) >> 1;
    const uint32_t searchRange = cmap.u16(s + 8) >> 1;
    const uint32_t entrySelector = cmap.u16(s + 10);
    const uint64_t rangeShift = cmap.u16(s + 12) >> 1;
    if (!cmap.holds(s, length) || segments == 0 || 16 + 8 * segments > length) return false;
    if (entrySelector > kMaxEntrySelector) return false;
    // The segment the reader's search can end on, from the header's own
    // search parameters: every read it makes lies below it.
    uint64_t lastItem = rangeShift;
    for (uint32_t i = 1; i <= entrySelector; ++i) lastItem += searchRange >> i;
    if (lastItem >= segments) return false;
    const uint64_t ends = s + 14, starts = s + 16 + 2 * segments, rangeOffsets = s + 16 + 6 * segments;
    for (uint64_t i = 0; i < segments; ++i) {
        const uint64_t end = cmap.u16(ends + 2 * i), start = cmap.u16(starts + 2 * i);
        const uint64_t rangeOffset = cmap.u16(rangeOffsets + 2 * i);
        if (rangeOffset == 0 || start > end) continue;
        const uint64_t lastGlyphId = rangeOffsets + 2 * i + rangeOffset + 2 * (end - start);
        if (lastGlyphId + 2 > s + length) return false;
    }
    return true;
}

bool cmapSubtableFits(const Bytes& cmap, uint64_t s) {
    if (!cmap.holds(s, 2)) return false;
    switch (cmap.u16(s)) {
        case 0: {
            if (!cmap.holds(s, 4)) return false;
            const uint64_t length = cmap.u16(s + 2);
            return cmap.holds(s, length > 6 ? length : 6);
        }
        case 4:
            return cmapFormat4Fits(cmap, s);
        case 6: {
            if (!cmap.holds(s, 10)) return false;
            const uint64_t length = cmap.u16(s + 2), count = cmap.u16(s + 8);
            return cmap.holds(s, length) && 10 + 2 * count <= length;
        }
        case 12:
        case 13: {
            if (!cmap.holds(s, 16)) return false;
            const uint64_t length = cmap.u32(s + 4), groups = cmap.u32(s + 12);
            return cmap.holds(s, length) && 16 + 12 * groups <= length;
        }
        default:
            return false;
    }
}

// The reader keeps the last Unicode encoding record it meets.
bool cmapFits(const Bytes& cmap) {
    if (!cmap.holds(cmap.begin, 4)) return false;
    const uint64_t records = cmap.u16(cmap.begin + 2);
    if (!cmap.holds(cmap.begin + 4, 8 * records)) return false;
    bool found = false;
    uint64_t chosen = 0;
    for (uint64_t i = 0; i < records; ++i) {
        const uint64_t r = cmap.begin + 4 + 8 * i;
        const uint32_t platform = cmap.u16(r), encoding = cmap.u16(r + 2);
        const bool unicode =
            platform == kPlatformUnicode ||
            (platform == kPlatformMicrosoft && (encoding == kMicrosoftUnicodeBmp || encoding == kMicrosoftUnicodeFull));
        if (!unicode) continue;
        chosen = cmap.u32(r + 4);
        found = true;
    }
    return found && cmapSubtableFits(cmap, cmap.begin + chosen);
}

// ---- Glyphs ------------------------------------------------------------------------------

constexpr uint32_t kFlagOnCurve = 1;
constexpr uint32_t kFlagShortX = 2;
constexpr uint32_t kFlagShortY = 4;
constexpr uint32_t kFlagRepeat = 8;
constexpr uint32_t kFlagSameX = 16;
constexpr uint32_t kFlagSameY = 32;

uint64_t coordinateBytes(uint32_t flag, uint32_t shortBit, uint32_t sameBit) {
    if (flag & shortBit) return 1;
    return (flag & sameBit) ? 0 : 2;
}

// The point flags as the reader expands them: a flag with the repeat bit
// covers the points its next byte counts as well.
struct FlagRuns {
    const Bytes& glyph;
    uint64_t at;
    uint64_t pointsLeft;
    bool next(uint32_t* flag, uint64_t* count) {
        if (pointsLeft == 0 || !glyph.holds(at, 1)) return false;
        *flag = glyph.u8(at++);
        uint64_t n = 1;
        if (*flag & kFlagRepeat) {
            if (!glyph.holds(at, 1)) return false;
            n += glyph.u8(at++);
        }
        *count = n < pointsLeft ? n : pointsLeft;
        pointsLeft -= *count;
        return true;
    }
};

// What a glyph's outline asks of the reader, and the range of every
// coordinate its vertex records carry (0 included: lines and moves carry a
// zero control point).
struct GlyphWork {
    uint64_t vertices;  // the most vertex records the reader returns
    uint64_t calls;     // glyph reads, the glyph's own included
    uint64_t copies;    // vertex records copied while composing
    int32_t x0, y0, x1, y1;
    uint8_t state;      // kUnseen, kOnPath, kDone
    uint8_t height;     // composite nesting below the glyph
};
constexpr uint8_t kUnseen = 0, kOnPath = 1, kDone = 2;

struct SimpleGlyph {
    uint64_t contours;
    uint64_t points;
    uint64_t flagsAt;    // first flag byte
    uint64_t xAt, yAt;   // first x and y coordinate bytes
};

// Contours, instructions, flags and coordinates inside the glyph's bytes,
// end points increasing.
bool readSimpleGlyph(const Bytes& g, SimpleGlyph* out) {
    const uint64_t contours = uint64_t(g.s16(g.begin));
    const uint64_t endPoints = g.begin + kGlyphHeaderBytes;
    if (!g.holds(endPoints, 2 * contours + 2)) return false;
    int64_t previous = -1;
    for (uint64_t j = 0; j < contours; ++j) {
        const int64_t e = g.u16(endPoints + 2 * j);
        if (e <= previous) return false;
        previous = e;
    }
    const uint64_t points = uint64_t(previous) + 1;
    const uint64_t instructions = g.u16(endPoints + 2 * contours);
    const uint64_t flagsAt = endPoints + 2 * contours + 2 + instructions;
    if (!g.holds(flagsAt, 0)) return false;
    FlagRuns runs{g, flagsAt, points};
    uint64_t xBytes = 0, yBytes = 0, count = 0;
    uint32_t flag = 0;
    while (runs.next(&flag, &count)) {
        xBytes += count * coordinateBytes(flag, kFlagShortX, kFlagSameX);
        yBytes += count * coordinateBytes(flag, kFlagShortY, kFlagSameY);
    }
    if (runs.pointsLeft != 0 || !g.holds(runs.at, xBytes + yBytes)) return false;
    // A last contour of one off-curve point makes the reader look at the
    // point after it, one record past its array.
    const uint64_t lastStart = contours >= 2 ? g.u16(endPoints + 2 * (contours - 2)) + 1 : 0;
    if (lastStart == points - 1 && !(flag & kFlagOnCurve)) return false;
    *out = SimpleGlyph{contours, points, flagsAt, runs.at, runs.at + xBytes};
    return true;
}

// The range of one axis's values as the reader stores them (16-bit, wrapped).
void axisRange(const Bytes& g, const SimpleGlyph& s, uint64_t at, uint32_t shortBit, uint32_t sameBit, int32_t* lo,
               int32_t* hi) {
    FlagRuns runs{g, s.flagsAt, s.points};
    int64_t v = 0, mn = 0, mx = 0;
    uint32_t flag = 0;
    uint64_t count = 0;
    while (runs.next(&flag, &count)) {
        const uint64_t size = coordinateBytes(flag, shortBit, sameBit);
        if (size == 0) continue;  // the value repeats
        for (uint64_t k = 0; k < count; ++k) {
            if (size == 1) {
                const int64_t d = g.u8(at++);
                v += (flag & sameBit) ? d : -d;
            } else {
                v += g.s16(at);
                at += 2;
            }
            mn = v < mn ? v : mn;
            mx = v > mx ? v : mx;
        }
    }
    if (mn < INT16_MIN || mx > INT16_MAX) {
        mn = INT16_MIN;
        mx = INT16_MAX;
    }
    *lo = int32_t(mn);
    *hi = int32_t(mx);
}

constexpr uint32_t kComponentWords = 1;
constexpr uint32_t kComponentXyValues = 2;
constexpr uint32_t kComponentScale = 8;
constexpr uint32_t kComponentMore = 32;
constexpr uint32_t kComponentXyScale = 64;
constexpr uint32_t kComponentTwoByTwo = 128;

struct Component {
    uint32_t glyph;
    float a, b, c, d;  // x' = m(a x + c y + e), y' = n(b x + d y + f)
    float e, f;
    bool more;
};

// The next component record as the reader reads it; false when it runs past
// the glyph or has no offset (the reader asserts on point matching).
bool nextComponent(const Bytes& g, uint64_t* at, Component* c) {
    if (!g.holds(*at, 4)) return false;
    const uint32_t flags = g.u16(*at);
    c->glyph = g.u16(*at + 2);
    uint64_t p = *at + 4;
    if (!(flags & kComponentXyValues)) return false;
    if (flags & kComponentWords) {
        if (!g.holds(p, 4)) return false;
        c->e = float(g.s16(p));
        c->f = float(g.s16(p + 2));
        p += 4;
    } else {
        if (!g.holds(p, 2)) return false;
        c->e = float(int8_t(g.u8(p)));
        c->f = float(int8_t(g.u8(p + 1)));
        p += 2;
    }
    c->a = c->d = 1.0f;
    c->b = c->c = 0.0f;
    if (flags & kComponentScale) {
        if (!g.holds(p, 2)) return false;
        c->a = c->d = float(g.s16(p)) / 16384.0f;
        p += 2;
    } else if (flags & kComponentXyScale) {
        if (!g.holds(p, 4)) return false;
        c->a = float(g.s16(p)) / 16384.0f;
        c->d = float(g.s16(p + 2)) / 16384.0f;
        p += 4;
    } else if (flags & kComponentTwoByTwo) {
        if (!g.holds(p, 8)) return false;
        c->a = float(g.s16(p)) / 16384.0f;
        c->b = float(g.s16(p + 2)) / 16384.0f;
        c->c = float(g.s16(p + 4)) / 16384.0f;
        c->d = float(g.s16(p + 6)) / 16384.0f;
        p += 8;
    }
    c->more = (flags & kComponentMore) != 0;
    *at = p;
    return true;
}

struct GlyphTable {
    Bytes loca;
    Bytes glyf;
    uint32_t locaFormat;
    uint64_t glyphCount;

    uint64_t offset(uint64_t i) const {
        return locaFormat ? uint64_t(loca.u32(loca.begin + 4 * i)) : 2 * uint64_t(loca.u16(loca.begin + 2 * i));
    }
    Bytes glyph(uint64_t i) const { return glyf.sub(glyf.begin + offset(i), glyf.begin + offset(i + 1)); }
};

bool locaFits(const GlyphTable& t) {
    if (!t.loca.holds(t.loca.begin, (t.locaFormat ? 4 : 2) * (t.glyphCount + 1))) return false;
    uint64_t previous = 0;
    for (uint64_t i = 0; i <= t.glyphCount; ++i) {
        const uint64_t o = t.offset(i);
        if (o < previous) return false;
        previous = o;
    }
    return t.glyf.holds(t.glyf.begin, previous);
}

// Every glyph's own bytes; *composites when some glyph is composite.
bool glyphsFit(const GlyphTable& t, bool* composites) {
    for (uint64_t i = 0; i < t.glyphCount; ++i) {
        const Bytes g = t.glyph(i);
        if (g.begin == g.end) continue;
        if (!g.holds(g.begin, kGlyphHeaderBytes)) return false;
        const int32_t contours = g.s16(g.begin);
        if (contours > 0) {
            SimpleGlyph s;
            if (!readSimpleGlyph(g, &s)) return false;
        } else if (contours < 0) {
            *composites = true;
            uint64_t at = g.begin + kGlyphHeaderBytes;
            Component c;
            do {
                if (!nextComponent(g, &at, &c) || c.glyph >= t.glyphCount) return false;
            } while (c.more);
        }
    }
    return true;
}

// The range of m (a x + c y + e) over the box, as the reader computes one
// coordinate of a component vertex; false when a value could leave what its
// conversion to a 16-bit coordinate holds. The margin of 1 covers the
// reader's single-precision rounding.
bool transformedRange(float m, float a, float c, float e, int32_t x0, int32_t x1, int32_t y0, int32_t y1,
                      int32_t* lo, int32_t* hi) {
    const double ax0 = double(a) * x0, ax1 = double(a) * x1, cy0 = double(c) * y0, cy1 = double(c) * y1;
    const double low = double(m) * (e + (ax0 < ax1 ? ax0 : ax1) + (cy0 < cy1 ? cy0 : cy1));
    const double high = double(m) * (e + (ax0 > ax1 ? ax0 : ax1) + (cy0 > cy1 ? cy0 : cy1));
    const double vLow = low < high ? low : high, vHigh = low < high ? high : low;
    if (!(vLow >= INT16_MIN + 1.0) || !(vHigh <= INT16_MAX)) return false;
    const double l = std::floor(vLow) - 1.0, h = std::ceil(vHigh) + 1.0;
    *lo = l < INT16_MIN ? INT16_MIN : int32_t(l);
    *hi = h > INT16_MAX ? INT16_MAX : int32_t(h);
    return true;
}

struct CompositeWalk {
    const GlyphTable& table;
    GlyphWork* work;

    bool simple(uint64_t i, GlyphWork* w) {
        const Bytes g = table.glyph(i);
        w->vertices = 0;
        w->calls = 1;
        w->copies = 0;
        w->x0 = w->y0 = w->x1 = w->y1 = 0;
        w->height = 0;
        if (g.begin == g.end || g.s16(g.begin) == 0) return true;
        SimpleGlyph s;
        if (!readSimpleGlyph(g, &s)) return false;
        w->vertices = s.points + 2 * s.contours;
        axisRange(g, s, s.xAt, kFlagShortX, kFlagSameX, &w->x0, &w->x1);
        axisRange(g, s, s.yAt, kFlagShortY, kFlagSameY, &w->y0, &w->y1);
        return true;
    }

    // Depth counts the composites above glyph i on the current path.
    bool visit(uint64_t i, uint32_t depth) {
        GlyphWork* w = &work[i];
        if (w->state == kDone) return true;
        if (w->state == kOnPath || depth > kMaxCompositeDepth) return false;
        const Bytes g = table.glyph(i);
        if (g.begin == g.end || g.s16(g.begin) >= 0) {
            if (!simple(i, w)) return false;
            w->state = kDone;
            return true;
        }
        w->state = kOnPath;
        uint64_t vertices = 0, calls = 1, copies = 0;
        int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        uint8_t height = 0;
        bool any = false;
        uint64_t at = g.begin + kGlyphHeaderBytes;
        Component c;
        do {
            nextComponent(g, &at, &c);  // checked by glyphsFit
            if (!visit(c.glyph, depth + 1)) return false;
            const GlyphWork& child = work[c.glyph];
            calls += child.calls;
            height = child.height + 1 > height ? uint8_t(child.height + 1) : height;
            if (child.vertices > 0) {
                const float m = std::sqrt(c.a * c.a + c.b * c.b), n = std::sqrt(c.c * c.c + c.d * c.d);
                int32_t lx, hx, ly, hy;
                if (!transformedRange(m, c.a, c.c, c.e, child.x0, child.x1, child.y0, child.y1, &lx, &hx) ||
                    !transformedRange(n, c.b, c.d, c.f, child.x0, child.x1, child.y0, child.y1, &ly, &hy))
                    return false;
                x0 = !any || lx < x0 ? lx : x0;
                x1 = !any || hx > x1 ? hx : x1;
                y0 = !any || ly < y0 ? ly : y0;
                y1 = !any || hy > y1 ? hy : y1;
                any = true;
                vertices += child.vertices;
                copies += child.copies + vertices;
            }
            if (vertices > kMaxGlyphVertices || calls > kMaxGlyphShapeCalls || copies > kMaxGlyphVertexCopies)
                return false;
        } while (c.more);
        // Nesting counts from each glyph: a memo reached from a shallow root
        // must not hide a deep chain.
        if (height > kMaxCompositeDepth) return false;
        *w = GlyphWork{vertices, calls, copies, x0, y0, x1, y1, kDone, height};
        return true;
    }
};

// Nesting, cycles, coordinates and work of every composite glyph.
FontCheckResult compositesFit(QuorvelinContext* context, const GlyphTable& t) {
    auto* work = static_cast<GlyphWork*>(contextAlloc(context, t.glyphCount * sizeof(GlyphWork), 64));
    if (!work) return FontCheckNoMemory;
    std::memset(work, 0, t.glyphCount * sizeof(GlyphWork));
    CompositeWalk walk{t, work};
    bool ok = true;
    for (uint64_t i = 0; i < t.glyphCount && ok; ++i) ok = walk.visit(i, 0);
    contextFree(context, work);
    return ok ? FontCheckReadable : FontCheckRefused;
}

// ---- Kerning -----------------------------------------------------------------------------

bool kernFits(const Bytes& kern) {
    if (!kern.holds(kern.begin, 4)) return false;
    if (kern.u16(kern.begin + 2) < 1) return true;
    if (!kern.holds(kern.begin, 12)) return false;
    if (kern.u16(kern.begin + 8) != 1) return true;
    return kern.holds(kern.begin + 18, 6 * uint64_t(kern.u16(kern.begin + 10)));
}

// The largest index the coverage table can give, -1 when it gives none.
// Tables may share bytes, so the walk counts its steps in *steps.
bool coverageFits(const Bytes& t, uint64_t at, int64_t* last, uint64_t* steps) {
    *last = -1;
    if (!t.holds(at, 2)) return false;
    const uint32_t format = t.u16(at);
    if (format != 1 && format != 2) return true;  // the reader finds no glyph in it
    if (!t.holds(at, 4)) return false;
    const uint64_t count = t.u16(at + 2);
    if (format == 1) {
        *last = int64_t(count) - 1;
        return t.holds(at + 4, 2 * count);
    }
    if (!t.holds(at + 4, 6 * count)) return false;
    *steps += count;
    if (*steps > kMaxGposCheckSteps) return false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t r = at + 4 + 6 * i;
        const int64_t start = t.u16(r), end = t.u16(r + 2);
        if (start > end) continue;
        const int64_t index = int64_t(t.u16(r + 4)) + end - start;
        *last = index > *last ? index : *last;
    }
    return true;
}

bool classDefFits(const Bytes& t, uint64_t at) {
    if (!t.holds(at, 2)) return false;
    switch (t.u16(at)) {
        case 1:
            return t.holds(at, 6) && t.holds(at + 6, 2 * uint64_t(t.u16(at + 4)));
        case 2:
            return t.holds(at, 4) && t.holds(at + 4, 6 * uint64_t(t.u16(at + 2)));
        default:
            return true;  // the reader gives no class
    }
}

constexpr uint32_t kValueFormatXAdvance = 4;

// One pair-adjustment subtable, read as the reader reads it for any glyphs.
bool pairPositioningFits(const Bytes& t, uint64_t at, uint64_t* steps) {
    if (!t.holds(at, 4)) return false;
    int64_t last;
    if (!coverageFits(t, at + t.u16(at + 2), &last, steps)) return false;
    if (last < 0) return true;
    const uint32_t format = t.u16(at);
    if (format != 1 && format != 2) return true;
    if (!t.holds(at, 8)) return false;
    if (t.u16(at + 4) != kValueFormatXAdvance || t.u16(at + 6) != 0) return true;
    if (format == 1) {
        // The pair set offset and count are read before the index is
        // compared with the pair set count.
        if (!t.holds(at, 10) || !t.holds(at + 10, 2 * uint64_t(last + 1))) return false;
        const uint64_t pairSets = t.u16(at + 8);
        *steps += uint64_t(last + 1);
        if (*steps > kMaxGposCheckSteps) return false;
        for (uint64_t i = 0; i <= uint64_t(last); ++i) {
            const uint64_t set = at + t.u16(at + 10 + 2 * i);
            if (!t.holds(set, 2)) return false;
            if (i < pairSets && !t.holds(set + 2, 4 * uint64_t(t.u16(set)))) return false;
        }
        return true;
    }
    if (!t.holds(at, 16)) return false;
    if (!classDefFits(t, at + t.u16(at + 8)) || !classDefFits(t, at + t.u16(at + 10))) return false;
    return t.holds(at + 16, 2 * uint64_t(t.u16(at + 12)) * t.u16(at + 14));
}

bool gposFits(const Bytes& gpos) {
    if (!gpos.holds(gpos.begin, 4)) return false;
    if (gpos.u16(gpos.begin) != 1 || gpos.u16(gpos.begin + 2) != 0) return true;  // not read
    if (!gpos.holds(gpos.begin, 10)) return false;
    const uint64_t list = gpos.begin + gpos.u16(gpos.begin + 8);
    if (!gpos.holds(list, 2)) return false;
    const uint64_t lookups = gpos.u16(list);
    if (!gpos.holds(list + 2, 2 * lookups) || lookups > kMaxKerningSteps) return false;
    uint64_t steps = lookups, checkSteps = 0;
    for (uint64_t i = 0; i < lookups; ++i) {
        const uint64_t lookup = list + gpos.u16(list + 2 + 2 * i);
        if (!gpos.holds(lookup, 6)) return false;
        if (gpos.u16(lookup) != 2) continue;
        const uint64_t subtables = gpos.u16(lookup + 4);
        if (!gpos.holds(lookup + 6, 2 * subtables)) return false;
        steps += subtables;
        if (steps > kMaxKerningSteps) return false;
        for (uint64_t s = 0; s < subtables; ++s)
            if (!pairPositioningFits(gpos, lookup + gpos.u16(lookup + 6 + 2 * s), &checkSteps)) return false;
    }
    return true;
}

// ---- The whole font ----------------------------------------------------------------------

constexpr uint64_t kHeadBytes = 54;
constexpr uint64_t kHeadIndexToLocFormat = 50;
constexpr uint64_t kMaxpGlyphCountEnd = 6;
constexpr uint64_t kHheaBytes = 36;
constexpr uint64_t kHheaLongMetricCount = 34;
// Without maxp the reader assumes this many glyphs.
constexpr uint64_t kGlyphCountWithoutMaxp = 0xFFFF;

FontCheckResult fontFits(QuorvelinContext* context, const Bytes& file, uint64_t start) {
    if (!tableDirectoryFits(file, start)) return FontCheckRefused;
    Bytes cmap, head, hhea, hmtx, maxp, loca, glyf, kern, gpos;
    if (!findTable(file, start, "cmap", &cmap) || !findTable(file, start, "head", &head) ||
        !findTable(file, start, "hhea", &hhea) || !findTable(file, start, "hmtx", &hmtx))
        return FontCheckRefused;
    // Without glyf the reader takes CFF outlines, which are not accepted.
    if (!findTable(file, start, "glyf", &glyf) || !findTable(file, start, "loca", &loca)) return FontCheckRefused;

    if (!head.holds(head.begin, kHeadBytes)) return FontCheckRefused;
    const uint32_t locaFormat = head.u16(head.begin + kHeadIndexToLocFormat);
    if (locaFormat > 1) return FontCheckRefused;
    uint64_t glyphs = kGlyphCountWithoutMaxp;
    if (findTable(file, start, "maxp", &maxp)) {
        if (!maxp.holds(maxp.begin, kMaxpGlyphCountEnd)) return FontCheckRefused;
        glyphs = maxp.u16(maxp.begin + 4);
    }
    if (glyphs == 0) return FontCheckRefused;
    if (!hhea.holds(hhea.begin, kHheaBytes)) return FontCheckRefused;
    const uint64_t longMetrics = hhea.u16(hhea.begin + kHheaLongMetricCount);
    if (longMetrics == 0) return FontCheckRefused;
    const uint64_t metricBytes =
        glyphs <= longMetrics ? 4 * glyphs : 4 * longMetrics + 2 * (glyphs - longMetrics);
    if (!hmtx.holds(hmtx.begin, metricBytes)) return FontCheckRefused;
    if (!cmapFits(cmap)) return FontCheckRefused;

    const GlyphTable table{loca, glyf, locaFormat, glyphs};
    bool composites = false;
    if (!locaFits(table) || !glyphsFit(table, &composites)) return FontCheckRefused;
    if (composites) {
        const FontCheckResult r = compositesFit(context, table);
        if (r != FontCheckReadable) return r;
    }

    // The reader kerns with GPOS when the font has it, else with kern.
    const bool kerningFits = findTable(file, start, "GPOS", &gpos) ? gposFits(gpos)
                             : findTable(file, start, "kern", &kern) ? kernFits(kern)
                                                                      : true;
    return kerningFits ? FontCheckReadable : FontCheckRefused;
}

}  // namespace

FontCheckResult checkFontForReader(QuorvelinContext* context, const uint8_t* data, uint64_t length, int32_t face,
                                   int* fontStart) {
    const Bytes file{data, 0, length < kReadableBytes ? length : kReadableBytes};
    if (!collectionHeaderFits(file, face)) return FontCheckRefused;
    // A negative face is no face of the file, like one past its last.
    int offset = face >= 0 ? stbtt_GetFontOffsetForIndex(data, face) : -1;
    if (offset < 0) offset = 0;
    const FontCheckResult r = fontFits(context, file, uint64_t(offset));
    if (r == FontCheckReadable) *fontStart = offset;
    return r;
}

}  // namespace quorvelin
