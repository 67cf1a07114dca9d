/*
 * Checks which fonts the loader accepts, and that accepted ones can be measured and drawn. Sound
 * fonts are built from a description and compared with FreeType's reading; damaged ones are made
 * by changing either the description before the build or the bytes after it, and each must end in
 * the expected outcome. Most fonts go through the fixture's cache and are then drawn with a text
 * chosen to reach the glyphs of interest. The check function is also called directly, to compare
 * its verdict with the cache's and to try lengths far beyond the buffer.
 */
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <functional>
#include <string>
#include <vector>

#include "font_writer.h"
#include "render/test_handle_fixture.h"
#include "text/font_cache.h"
#include "text/font_check.h"
#include "text/text_layout.h"
#include "text_test_support.h"

namespace {

using namespace quorvelin;
using namespace quorvelin::testing;
using namespace quorvelin::fontwriter;

// Every code point the sample fonts map, one glyph the cmap lies about, and
// code points no font maps.
const std::vector<uint32_t> kText = {'A', 'V', ' ', 'B', 'C', 0xC0, 10, 0x1F600, 'V', 'A', 'Z', 0x10FFFF};

// Holds one font cache per test, filled through pushAndDraw.
class FontCheckTest : public ContextTest {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        initFontCache(&cache);
    }
    void TearDown() override {
        // Freeing the cache needs the context, so it comes before the base class tears down.
        freeFontCache(&cache, context);
        ContextTest::TearDown();
    }

    // Pushes the bytes (an exact-size copy, so that the sanitizers see any
    // read past them) and, when the font loads, measures and draws the text
    // twice, once sheared and centred.
    FontCacheEntry* pushAndDraw(const std::vector<uint8_t>& bytes, uint32_t face = 0) {
        // Each push takes a new key, so no font is answered from an earlier entry, a remembered
        // failure or another font's copied bytes.
        FontCacheEntry* e =
            findOrLoadFont(&cache, context, bytes.data(), uint32_t(bytes.size()), 1, nextKey++, face);
        if (e) draw(e);
        return e;
    }
    void draw(FontCacheEntry* e) {
        // The upright pass leaves the flags at 0 and the matrix at identity; the second sets flag
        // bit 2 and an off-diagonal term, so glyph outlines go through a different transform.
        for (const bool sheared : {false, true}) {
            TextParams p{};
            p.textFlags = sheared ? 1u << 2 : 0;
            p.size = 0.3f;
            p.matrix[0] = p.matrix[3] = 1.0f;
            if (sheared) p.matrix[1] = 0.4f;
            p.position[0] = -0.4f;
            TextLayout layout;
            initTextLayout(&layout, p, 128, 128);
            TextBox box;
            measureText(context, e, &box, layout, kText.data(), uint32_t(kText.size()));
            // The mask has exactly the 128 * 128 bytes that width, height and stride describe, so
            // a write past its end leaves the vector's storage, where the sanitizers can see it.
            std::vector<uint8_t> mask(128 * 128, 0);
            layout.maskPixels = mask.data();
            layout.maskWidth = layout.maskHeight = layout.maskStride = 128;
            renderTextBlock(context, e, layout, kText.data(), uint32_t(kText.size()));
        }
    }

    FontCache cache;
    uint32_t nextKey = 1;
};

// The writer's fonts read the same through FreeType, for every cmap format.
TEST_F(FontCheckTest, SoundFontsLoadAndReadAsFreeTypeReadsThem) {
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    // Five cmap formats times two loca formats give ten fonts, each built from a fresh sample
    // description so that no setting carries over.
    for (uint16_t format : {0, 4, 6, 12, 13}) {
        for (uint16_t locaFormat : {0, 1}) {
            SCOPED_TRACE(std::to_string(format) + " loca " + std::to_string(locaFormat));
            FontSpec spec = sampleFontSpec();
            spec.cmapFormats = {format};
            spec.locaFormat = locaFormat;
            const BuiltFont font = buildFont(spec);
            FontCacheEntry* e = pushAndDraw(font.bytes);
            ASSERT_NE(e, nullptr);
            FT_Face face;
            // FreeType reads the caller's bytes in place, so font has to outlive face; the face is
            // closed at the end of each turn, before font goes out of scope.
            ASSERT_EQ(FT_New_Memory_Face(library, font.bytes.data(), FT_Long(font.bytes.size()), 0, &face), 0);
            EXPECT_EQ(face->num_glyphs, FT_Long(spec.glyphs.size()));
            for (uint32_t cp : kText) {
                // Format 0 maps only codes up to 255 and format 6 only 16-bit ones, so larger code
                // points are not compared. A code point that neither reader maps gives glyph 0 in
                // both.
                if (format == 0 && cp > 255) continue;
                if (format == 6 && cp > 0xFFFF) continue;
                EXPECT_EQ(stbtt_FindGlyphIndex(&e->font, int(cp)), int(FT_Get_Char_Index(face, cp))) << cp;
            }
            FT_Vector kern;
            // Unscaled kerning comes back in font units, the unit stbtt_GetGlyphKernAdvance
            // returns, so the two compare without rounding.
            ASSERT_EQ(FT_Get_Kerning(face, 1, 2, FT_KERNING_UNSCALED, &kern), 0);
            EXPECT_EQ(stbtt_GetGlyphKernAdvance(&e->font, 1, 2), kern.x);
            for (int g = 0; g < int(spec.glyphs.size()); ++g) {
                // FT_LOAD_NO_SCALE keeps the metrics in font units, as the other reader reports
                // them.
                ASSERT_EQ(FT_Load_Glyph(face, FT_UInt(g), FT_LOAD_NO_SCALE), 0);
                int advance, bearing;
                stbtt_GetGlyphHMetrics(&e->font, g, &advance, &bearing);
                EXPECT_EQ(advance, face->glyph->metrics.horiAdvance) << g;
            }
            FT_Done_Face(face);
        }
    }
    FT_Done_FreeType(library);
    // Both GPOS pair forms kern as the kern table does.
    for (const bool classes : {false, true}) {
        FontSpec spec = sampleFontSpec();
        spec.gposPairs = spec.kern;
        // With the kern table's pairs gone, the -80 and -60 expected below can only come from
        // GPOS. The pair of glyph 1 with itself has no entry and must give 0.
        spec.kern.clear();
        spec.gposClassPairs = classes;
        FontCacheEntry* e = pushAndDraw(buildFont(spec).bytes);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(stbtt_GetGlyphKernAdvance(&e->font, 1, 2), -80) << classes;
        EXPECT_EQ(stbtt_GetGlyphKernAdvance(&e->font, 2, 1), -60) << classes;
        EXPECT_EQ(stbtt_GetGlyphKernAdvance(&e->font, 1, 1), 0) << classes;
    }
}

// Fonts that lie, one lie each, beside the sound font they were made from:
// each is refused, or loads and draws with no read outside its bytes.
TEST_F(FontCheckTest, LyingFontsAreRefusedOrReadInsideTheirBytes) {
    // kDrawn is for oddities the reader can live with, such as a glyph number beyond the count;
    // kRefused means that the push returns null and the check reports FontCheckRefused.
    enum Outcome { kRefused, kDrawn };
    // A change to spec is built into a font whose offsets and lengths fit together, while a change
    // to bytes leaves everything around the altered field as it was.
    struct Lie {
        const char* name;
        Outcome outcome;
        std::function<void(FontSpec&)> spec;     // changes to the sound font's description
        std::function<void(BuiltFont&)> bytes;  // changes to its bytes
    };
    // Both functions of an entry are called without a test, and an empty std::function would
    // throw, so the unused one gets a function that does nothing.
    const auto none = [](FontSpec&) {};
    const auto keep = [](BuiltFont&) {};
    // Positions are looked up in the built font, so they stay right when a changed description
    // moves the tables. In cmap, a 4-byte header and one 8-byte record put the subtable at 12;
    // that is why format 4's length, at 2 within it, is patched at 14.
    const auto at = [](const BuiltFont& f, const char* tag, size_t o) { return f.table(tag).offset + o; };
    // The start of glyph g, from loca (short format).
    const auto glyphAt = [at](const BuiltFont& f, uint32_t g) {
        // Short loca entries are two bytes wide and count in units of two bytes: the entry for
        // glyph 3 is at 6, and a stored 50 means byte 100 of glyf. Raising an entry by 2 over the
        // one before therefore makes a glyph of 4 bytes, less than its 10-byte header.
        return f.table("glyf").offset + 2 * size_t(f.get16(at(f, "loca", 2 * g)));
    };
    const auto gpos = [](FontSpec& s) {
        // The pairs are copied before kern is cleared; the other way round GPOS would be built
        // without any.
        s.gposPairs = s.kern;
        s.kern.clear();
    };
    const auto gposClasses = [](FontSpec& s) {
        s.gposPairs = s.kern;
        s.kern.clear();
        // The class form gives the same positions another meaning: 8 bytes into the subtable the
        // pair-set form has its set count and the class form a class definition's offset, so the
        // entries below must be paired with the right builder.
        s.gposClassPairs = true;
    };
    // GPOS of one lookup of one pair subtable: the subtable is at 26.
    constexpr size_t kPairPos = 26;
    const auto chain = [](FontSpec& s, int depth) {
        // Composites nested `depth` deep over glyph 1.
        for (int i = 0; i < depth; ++i) {
            // The first composite names glyph 1 and each later one the glyph pushed just before
            // it. From n glyphs, a depth of 3 adds n over 1, n + 1 over n and n + 2 over n + 1.
            GlyphSpec g;
            g.components = {{uint16_t(i == 0 ? 1 : s.glyphs.size() - 1), 1, 0}};
            s.glyphs.push_back(g);
        }
        // Mapping Z to the outermost composite brings the whole chain into the drawn text, since
        // kText contains Z.
        s.cmap.push_back({'Z', uint16_t(s.glyphs.size() - 1)});
    };

    // In a table record the offset is at 8 and the length at 12. Cutting head to 50 bytes, for
    // example, drops the loca format stored at byte 50. Format 4's arrays are placed by segment
    // count n, with deltas at 16 + 4n and range offsets at 16 + 6n in the subtable; the patched
    // delta, 2000 - 32 = 1968, sends the space to glyph 2000. Several limits are tried from both
    // sides, such as composites nested 16 and 17 deep.
    const Lie lies[] = {
        {"the sound font", kDrawn, none, keep},
        {"more table records than the file holds", kRefused, none,
         [](BuiltFont& f) { f.put16(f.directory + 4, 200); }},
        {"a table past the end", kRefused, none,
         [](BuiltFont& f) { f.put32(f.record("glyf") + 12, uint32_t(f.bytes.size())); }},
        {"CFF-flavoured: no glyf table", kRefused, none,
         [](BuiltFont& f) { f.bytes[f.record("glyf")] = 'x'; }},
        {"a required table at offset 0", kRefused, none, [](BuiltFont& f) { f.put32(f.record("hmtx") + 8, 0); }},
        {"head shorter than the reader reads", kRefused, none, [](BuiltFont& f) { f.put32(f.record("head") + 12, 50); }},
        {"unknown loca format", kRefused, none, [at](BuiltFont& f) { f.put16(at(f, "head", 50), 2); }},
        {"maxp too short", kRefused, none, [](BuiltFont& f) { f.put32(f.record("maxp") + 12, 4); }},
        {"no glyphs", kRefused, none, [at](BuiltFont& f) { f.put16(at(f, "maxp", 4), 0); }},
        {"more glyphs than loca holds", kRefused, none, [at](BuiltFont& f) { f.put16(at(f, "maxp", 4), 500); }},
        {"no full horizontal metric", kRefused, none, [at](BuiltFont& f) { f.put16(at(f, "hhea", 34), 0); }},
        {"more full metrics than glyphs", kDrawn, none, [at](BuiltFont& f) { f.put16(at(f, "hhea", 34), 300); }},
        {"hmtx shorter than the glyph count needs", kRefused, none,
         [](BuiltFont& f) { f.put32(f.record("hmtx") + 12, 8); }},
        {"short metrics: fewer full ones", kDrawn, [](FontSpec& s) { s.longMetrics = 2; }, keep},
        {"65535 cmap records in 4 bytes", kRefused, none, [at](BuiltFont& f) { f.put16(at(f, "cmap", 2), 65535); }},
        {"no Unicode cmap record", kRefused, none, [at](BuiltFont& f) { f.put16(at(f, "cmap", 4), 1); }},
        {"cmap subtable past the table", kRefused, none,
         [at](BuiltFont& f) { f.put32(at(f, "cmap", 8), uint32_t(f.table("cmap").length)); }},
        {"cmap subtable of format 2", kRefused, none, [at](BuiltFont& f) { f.put16(at(f, "cmap", 12), 2); }},
        {"format 4 longer than the cmap table", kRefused, none,
         [at](BuiltFont& f) { f.put16(at(f, "cmap", 14), 60000); }},
        {"format 4 segment count past its length", kRefused, none,
         [at](BuiltFont& f) { f.put16(at(f, "cmap", 18), 20000); }},
        {"format 4 search past the segments", kRefused, none,
         [at](BuiltFont& f) { f.put16(at(f, "cmap", 24), 4000); }},
        {"format 4 endless search", kRefused, none, [at](BuiltFont& f) { f.put16(at(f, "cmap", 22), 40000); }},
        {"format 4 glyph array past its length", kRefused,
         [](FontSpec& s) { s.cmap = {{'A', 2}, {'B', 1}, {'C', 6}, {'V', 2}}; },
         [at](BuiltFont& f) {
             // Three segments: the first (A to C) indexes the glyph array.
             f.put16(at(f, "cmap", 12 + 16 + 6 * 3), 1000);
         }},
        {"format 4 glyph beyond the glyph count", kDrawn, none,
         [at](BuiltFont& f) {
             // Five segments; the first, of ' ', maps through its delta to glyph 2000.
             f.put16(at(f, "cmap", 12 + 16 + 4 * 5), uint16_t(2000 - ' '));
         }},
        {"format 6 count past its length", kRefused, [](FontSpec& s) { s.cmapFormats = {6}; },
         [at](BuiltFont& f) { f.put16(at(f, "cmap", 12 + 8), 30000); }},
        {"format 12 groups past its length", kRefused, [](FontSpec& s) { s.cmapFormats = {12}; },
         [at](BuiltFont& f) { f.put32(at(f, "cmap", 12 + 12), 0x10000000); }},
        {"format 12 glyph beyond the glyph count", kDrawn, [](FontSpec& s) { s.cmapFormats = {12}; },
         [at](BuiltFont& f) { f.put32(at(f, "cmap", 12 + 16 + 8), 0xFFFFFFF0u); }},
        {"format 0 longer than the table", kRefused, [](FontSpec& s) { s.cmapFormats = {0}; },
         [at](BuiltFont& f) { f.put16(at(f, "cmap", 12 + 2), 5000); }},
        {"loca decreasing", kRefused, none, [at](BuiltFont& f) { f.put16(at(f, "loca", 4), 0); }},
        {"loca past glyf", kRefused, none,
         [at](BuiltFont& f) { f.put16(at(f, "loca", 14), uint16_t(f.table("glyf").length)); }},
        {"glyph shorter than its header", kRefused, none,
         [at](BuiltFont& f) { f.put16(at(f, "loca", 2), f.get16(at(f, "loca", 0)) + 2); }},
        {"contours past the glyph", kRefused, none, [glyphAt](BuiltFont& f) { f.put16(glyphAt(f, 1), 30000); }},
        {"instructions past the glyph", kRefused, none,
         [glyphAt](BuiltFont& f) { f.put16(glyphAt(f, 1) + 14, 5000); }},
        {"more points than the glyph's coordinates hold", kRefused, none,
         [glyphAt](BuiltFont& f) { f.put16(glyphAt(f, 1) + 12, 60000); }},
        {"end points decreasing", kRefused, none,
         [glyphAt](BuiltFont& f) { f.put16(glyphAt(f, 1) + 10, 20); }},
        {"a last contour of one off-curve point", kRefused,
         [](FontSpec& s) { s.glyphs[2].contours.push_back({{10, 10, false}}); }, keep},
        {"glyph box inverted", kDrawn, none, [glyphAt](BuiltFont& f) { f.put16(glyphAt(f, 2) + 2, 30000); }},
        {"component past the glyph count", kRefused, none,
         [glyphAt](BuiltFont& f) { f.put16(glyphAt(f, 4) + 12, 300); }},
        {"composite naming itself", kRefused, none, [glyphAt](BuiltFont& f) { f.put16(glyphAt(f, 4) + 12, 4); }},
        {"composites naming each other", kRefused,
         [](FontSpec& s) { s.glyphs[1].components = {{4, 0, 0}}; }, keep},
        {"composites nested 16 deep", kDrawn, [chain](FontSpec& s) { chain(s, 16); }, keep},
        {"composites nested 17 deep", kRefused, [chain](FontSpec& s) { chain(s, 17); }, keep},
        {"point-matched component", kRefused, none,
         [glyphAt](BuiltFont& f) { f.put16(glyphAt(f, 4) + 10, f.get16(glyphAt(f, 4) + 10) & ~2u); }},
        {"last component says more follow", kRefused, none,
         [glyphAt](BuiltFont& f) {
             // The first component follows the 10-byte glyph header and takes 6 bytes: flags,
             // glyph number and two one-byte offsets. Setting bit 32 in the second one's flags
             // announces a third, so a reader would go on into whatever follows.
             const size_t second = glyphAt(f, 4) + 10 + 6;
             f.put16(second, f.get16(second) | 32);
         }},
        {"component moved past 16-bit coordinates", kRefused,
         [](FontSpec& s) { s.glyphs[6].components[1].dx = 32767; }, keep},
        {"component scaled past 16-bit coordinates", kRefused,
         [](FontSpec& s) {
             // Scales are 2.14 fixed point, so 32767 is just under 2 and an x of -20000 would land
             // near -40000, below the -32768 that 16 bits can hold.
             s.glyphs[5].contours.push_back(squareContour(-20000, 0, 500));
             s.glyphs[6].components[0].scale[0] = 32767;
         },
         keep},
        {"kern pairs past the table", kRefused, none, [at](BuiltFont& f) { f.put16(at(f, "kern", 10), 9000); }},
        {"kern table of another format", kDrawn, none, [at](BuiltFont& f) { f.put16(at(f, "kern", 8), 0x0101); }},
        {"kern header cut short", kRefused, none, [](BuiltFont& f) { f.put32(f.record("kern") + 12, 6); }},
        {"GPOS of another version", kDrawn, gpos, [at](BuiltFont& f) { f.put16(at(f, "GPOS", 0), 2); }},
        {"GPOS lookup list past the table", kRefused, gpos, [at](BuiltFont& f) { f.put16(at(f, "GPOS", 8), 60000); }},
        {"GPOS lookups past the list", kRefused, gpos, [at](BuiltFont& f) { f.put16(at(f, "GPOS", 14), 9000); }},
        {"GPOS subtables past the lookup", kRefused, gpos,
         [at](BuiltFont& f) { f.put16(at(f, "GPOS", 22), 30000); }},
        {"GPOS coverage past the table", kRefused, gpos,
         [at](BuiltFont& f) { f.put16(at(f, "GPOS", kPairPos + 2), 60000); }},
        {"GPOS coverage count past the table", kRefused, gpos,
         [at](BuiltFont& f) {
             // The coverage offset counts from the start of the pair subtable, not of GPOS. The
             // count is 2 bytes into the coverage table, and 40000 entries of at least 2 bytes
             // each would need 80000 bytes.
             const size_t coverage = at(f, "GPOS", kPairPos) + f.get16(at(f, "GPOS", kPairPos + 2));
             f.put16(coverage + 2, 40000);
         }},
        {"GPOS coverage beyond the pair set count", kDrawn, gpos,
         [at](BuiltFont& f) { f.put16(at(f, "GPOS", kPairPos + 8), 1); }},
        {"GPOS pair set past the table", kRefused, gpos,
         [at](BuiltFont& f) { f.put16(at(f, "GPOS", kPairPos + 10), 60000); }},
        {"GPOS pair values past the table", kRefused, gpos,
         [at](BuiltFont& f) {
             // The first pair set's offset also counts from the subtable, and the set opens with
             // its pair count. At 4 bytes or more for a glyph and its value, 30000 pairs would
             // need at least 120000 bytes.
             const size_t set = at(f, "GPOS", kPairPos) + f.get16(at(f, "GPOS", kPairPos + 10));
             f.put16(set, 30000);
         }},
        {"GPOS class matrix past the table", kRefused, gposClasses,
         [at](BuiltFont& f) { f.put16(at(f, "GPOS", kPairPos + 14), 5000); }},
        {"GPOS class definition past the table", kRefused, gposClasses,
         [at](BuiltFont& f) { f.put16(at(f, "GPOS", kPairPos + 8), 60000); }},
        {"GPOS class beyond the class count", kDrawn, gposClasses,
         [at](BuiltFont& f) { f.put16(at(f, "GPOS", kPairPos + 12), 1); }},
        {"ascent equal to descent", kDrawn, [](FontSpec& s) { s.ascent = s.descent = 0; }, keep},
    };

    for (const Lie& lie : lies) {
        SCOPED_TRACE(lie.name);
        FontSpec spec = sampleFontSpec();
        // The description is changed before the build and the bytes after it, since the patches
        // need the finished font's table positions.
        lie.spec(spec);
        BuiltFont font = buildFont(spec);
        lie.bytes(font);
        FontCacheEntry* e = pushAndDraw(font.bytes);
        // The comparison works both ways: refusing a font listed as kDrawn fails the test just as
        // loading one listed as kRefused does.
        EXPECT_EQ(e != nullptr, lie.outcome == kDrawn);
        // The check alone agrees with the cache.
        int start = -1;
        EXPECT_EQ(checkFontForReader(context, font.bytes.data(), font.bytes.size(), 0, &start),
                  lie.outcome == kDrawn ? FontCheckReadable : FontCheckRefused);
    }
}

// Collections: every face is checked at its own offset; an offset table or a
// face past the end refuses the face.
TEST_F(FontCheckTest, CollectionFacesAreCheckedWhereTheyLie) {
    // The second face gets another cmap format, so the two faces of the collection differ in
    // content as well as position.
    FontSpec second = sampleFontSpec();
    second.cmapFormats = {12};
    std::vector<uint8_t> ttc = buildCollection({sampleFontSpec(), second});
    FontCacheEntry* face1 = pushAndDraw(ttc, 1);
    ASSERT_NE(face1, nullptr);
    // A start above 0 shows that face 1 was found through the collection's offsets and not taken
    // from the beginning of the file.
    EXPECT_GT(face1->font.fontstart, 0);
    EXPECT_NE(pushAndDraw(ttc, 0), nullptr);

    std::vector<uint8_t> lying = ttc;
    // Face offsets are big-endian and begin at byte 12, so byte 16 is the top byte of face 1's.
    // With 0x7F there the offset is at least 0x7F000000, still positive as a signed 32-bit number
    // but far beyond the data.
    lying[16] = 0x7F;  // face 1 starts far past the end
    EXPECT_EQ(pushAndDraw(lying, 1), nullptr);
    std::vector<uint8_t> cut(ttc.begin(), ttc.begin() + 14);  // face 1's offset cut in half
    EXPECT_EQ(pushAndDraw(cut, 1), nullptr);
}

// The reader's offsets are signed 32-bit: a length above 2^31 - 1 bounds
// nothing more, and a table directory naming bytes beyond it is refused.
TEST_F(FontCheckTest, BytesPastTheReadersReachAreNotRead) {
    BuiltFont font = buildFont(sampleFontSpec());
    int start = -1;
    // The claimed length of 2^40 is far more than the buffer holds, so the check must read only
    // where the font's own tables point. It is called directly because pushes pass a 32-bit
    // length.
    EXPECT_EQ(checkFontForReader(context, font.bytes.data(), uint64_t{1} << 40, 0, &start), FontCheckReadable);
    // 0x80000000 is 2^31, well inside the claimed length but one past the largest signed 32-bit
    // offset, so the refusal must come from the reader's limit and not from the length.
    font.put32(font.record("maxp") + 8, 0x80000000u);
    EXPECT_EQ(checkFontForReader(context, font.bytes.data(), uint64_t{1} << 40, 0, &start), FontCheckRefused);
}

}  // namespace
