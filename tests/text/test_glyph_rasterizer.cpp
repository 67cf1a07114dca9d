/*
 * Checks the glyph rasterizer against independent answers: outlines built by hand go through
 * rasterizeOutline and are compared with a reference coverage, and glyphs of a real font go
 * through rasterizeGlyph and are compared with FreeType. The reference path flattens the same
 * vertices with its own recursion, maps the points to target space and hands the contours to
 * referenceCoverage. Other tests look at RecordingAllocator to see which blocks a draw asks for
 * and that they are released, also when allocation fails. The font tests pass the shear and the
 * context through font.userdata, which has to point at a live RasterTransform while the rasterizer
 * runs.
 */
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "render/test_handle_fixture.h"
#include "text/font_cache.h"
#include "text/glyph_rasterizer.h"
#include "text_test_support.h"

namespace {

using namespace quorvelin;
using namespace quorvelin::testing;

// Coordinates are narrowed to stbtt_vertex_type, a 16-bit short in stb_truetype, so test shapes
// must stay within -32768..32767. (cx, cy) is the control point of a quadratic or the first one of
// a cubic, (cx1, cy1) the second one of a cubic; for moves and lines they stay 0.
stbtt_vertex vertex(uint8_t type, int x, int y, int cx = 0, int cy = 0, int cx1 = 0, int cy1 = 0) {
    stbtt_vertex v{};
    v.type = type;
    v.x = static_cast<stbtt_vertex_type>(x);
    v.y = static_cast<stbtt_vertex_type>(y);
    v.cx = static_cast<stbtt_vertex_type>(cx);
    v.cy = static_cast<stbtt_vertex_type>(cy);
    v.cx1 = static_cast<stbtt_vertex_type>(cx1);
    v.cy1 = static_cast<stbtt_vertex_type>(cy1);
    return v;
}

// Closed polygons of font-unit points as move and line vertices.
std::vector<stbtt_vertex> polygons(const std::vector<std::vector<std::pair<int, int>>>& shapes) {
    std::vector<stbtt_vertex> v;
    for (const auto& s : shapes) {
        // Reads s[0] unconditionally, so a shape needs at least one point. A triangle yields four
        // vertices: a move, two lines and the closing line back to the start.
        v.push_back(vertex(STBTT_vmove, s[0].first, s[0].second));
        for (size_t i = 1; i < s.size(); ++i) v.push_back(vertex(STBTT_vline, s[i].first, s[i].second));
        v.push_back(vertex(STBTT_vline, s[0].first, s[0].second));
    }
    return v;
}

// An affine placement: sx and sy scale, hx and hy shear, and (px, py) is where the font origin
// lands in the target. Negative scales mirror the shape.
struct Placement {
    float sx, sy, px, py, hx, hy;
};

// Font y runs up and target y down, hence the minus before sy. With sx 0.37, sy 0.41, origin (3.3,
// 20.6) and no shear, the point (50, 7) lands on (3.3 + 18.5, 20.6 - 2.87) = (21.8, 17.73). The
// double arguments make the arithmetic run in double although the placement is float.
Point2 toTarget(const Placement& p, double x, double y) {
    return Point2{p.px + p.sx * x - p.hx * y, p.py - p.sy * y + p.hy * x};
}

// The outline flattened as the rasteriser's rule says (in float), then mapped
// to target space in double.
struct ReferenceFlattener {
    // Squared tolerance in font units, so the tests below need no square root.
    float flatness2;
    Contour* out;
    Placement place;
    void add(float x, float y) { out->push_back(toTarget(place, x, y)); }
    // Splits at t = 0.5 until the curve's midpoint lies within the tolerance of the chord's
    // midpoint, then emits the end point only; the start was emitted by whatever came before. Each
    // split quarters the distance. For (0, 50), (0, 100), (50, 100) it is (12.5, -12.5), squared
    // 312.5, then 19.5, then 1.2: with a squared tolerance of 3 that gives four chords.
    void quad(float x0, float y0, float x1, float y1, float x2, float y2, int depth) {
        if (depth > 16) return;
        const float mx = (x0 + 2 * x1 + x2) / 4, my = (y0 + 2 * y1 + y2) / 4;
        const float dx = (x0 + x2) / 2 - mx, dy = (y0 + y2) / 2 - my;
        if (dx * dx + dy * dy > flatness2) {
            quad(x0, y0, (x0 + x1) / 2, (y0 + y1) / 2, mx, my, depth + 1);
            quad(mx, my, (x1 + x2) / 2, (y1 + y2) / 2, x2, y2, depth + 1);
        } else {
            add(x2, y2);
        }
    }
    // Flatness is judged by length here: l is the length of the control polygon and c that of the
    // chord, and the two are equal only when the control points lie in order on the chord. The
    // split is de Casteljau's at t = 0.5, and both halves share the point (mx, my).
    void cubic(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3, int depth) {
        if (depth > 16) return;
        const float l = std::hypot(x1 - x0, y1 - y0) + std::hypot(x2 - x1, y2 - y1) + std::hypot(x3 - x2, y3 - y2);
        const float c = std::hypot(x3 - x0, y3 - y0);
        if (l * l - c * c > flatness2) {
            const float x01 = (x0 + x1) / 2, y01 = (y0 + y1) / 2, x12 = (x1 + x2) / 2, y12 = (y1 + y2) / 2;
            const float x23 = (x2 + x3) / 2, y23 = (y2 + y3) / 2;
            const float xa = (x01 + x12) / 2, ya = (y01 + y12) / 2, xb = (x12 + x23) / 2, yb = (y12 + y23) / 2;
            const float mx = (xa + xb) / 2, my = (ya + yb) / 2;
            cubic(x0, y0, x01, y01, xa, ya, mx, my, depth + 1);
            cubic(mx, my, xb, yb, x23, y23, x3, y3, depth + 1);
        } else {
            add(x3, y3);
        }
    }
};

std::vector<Contour> referenceContours(const std::vector<stbtt_vertex>& v, const Placement& p) {
    // Squared lengths of the two rows of the transform; the smaller one sets the tolerance for
    // both axes. With sx 0.2, hx 0.03, sy 0.21 and hy 0 the rows are 0.0409 and 0.0441, so f =
    // 0.35 / 0.202 = 1.73 font units. Both rows must be non-zero.
    const float rows = std::min(p.sx * p.sx + p.hx * p.hx, p.hy * p.hy + p.sy * p.sy);
    const float f = 0.35f / std::sqrt(rows);
    std::vector<Contour> contours;
    float cx = 0, cy = 0;
    for (const stbtt_vertex& e : v) {
        // Each move opens a new contour, so an outline has to begin with one: back() on an empty
        // vector is undefined. The flattener is rebuilt for every vertex because emplace_back can
        // move the contours and leave an older pointer dangling.
        if (e.type == STBTT_vmove) contours.emplace_back();
        ReferenceFlattener r{f * f, &contours.back(), p};
        if (e.type == STBTT_vmove || e.type == STBTT_vline) r.add(e.x, e.y);
        if (e.type == STBTT_vcurve) r.quad(cx, cy, e.cx, e.cy, e.x, e.y, 0);
        if (e.type == STBTT_vcubic) r.cubic(cx, cy, e.cx, e.cy, e.cx1, e.cy1, e.x, e.y, 0);
        // The pen follows every vertex, moves included, since a curve stores only its control
        // points and its end, not its start.
        cx = e.x;
        cy = e.y;
    }
    return contours;
}

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    // About a third of the bytes become 0 and the others take the low byte of a second draw. That
    // way a mask holds both empty pixels, which simply take the coverage, and filled ones, which
    // have to be united with it. The fixed seed keeps runs repeatable.
    for (auto& b : v) b = static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng());
    return v;
}

// The largest difference of any byte pair; b must be at least as long as a.
int maxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int d = 0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::abs(int(a[i]) - int(b[i])));
    return d;
}

class GlyphRasterizerTest : public ContextTest {};

struct OutlineCase {
    const char* name;
    std::vector<stbtt_vertex> outline;
    Placement place;
    // The clip rectangle is given in target pixels and has to lie inside width by height, because
    // the test offsets its mask pointer by it.
    int width, height;  // target
    int clipX, clipY, clipW, clipH;
};

std::vector<OutlineCase> outlineCases() {
    const auto square = [](int x0, int y0, int x1, int y1, bool clockwise) {
        std::vector<std::pair<int, int>> s{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
        // Reversing the corners flips the sign of the enclosed area, which is what lets an inner
        // square cut a hole out of an outer one. Two squares wound the same way add up instead,
        // and coverage is capped where they overlap.
        if (clockwise) std::reverse(s.begin(), s.end());
        return s;
    };
    std::vector<OutlineCase> cases;
    cases.push_back({"triangle", polygons({{{0, 0}, {50, 7}, {13, 44}}}), {0.37f, 0.41f, 3.3f, 20.6f, 0, 0}, 24, 24,
                     0, 0, 24, 24});
    cases.push_back({"square with a hole", polygons({square(0, 0, 60, 60, false), square(15, 20, 41, 47, true)}),
                     {0.29f, 0.31f, 1.7f, 20.2f, 0, 0}, 21, 22, 0, 0, 21, 22});
    cases.push_back({"overlapping squares", polygons({square(0, 0, 40, 40, false), square(20, 13, 61, 52, false)}),
                     {0.3f, 0.3f, 0.6f, 18.1f, 0, 0}, 20, 20, 0, 0, 20, 20});
    cases.push_back({"sheared star",
                     polygons({{{0, 30}, {22, 22}, {30, 0}, {38, 22}, {60, 30}, {38, 38}, {30, 60}, {22, 38}}}),
                     {0.33f, 0.29f, 4.1f, 23.3f, 0.12f, -0.07f}, 30, 27, 0, 0, 30, 27});
    // Both scales are negative, so the origin sits near the top right: x runs from 26.5 down to
    // 26.5 - 0.25 * 90 = 4 and y from 2.2 to 2.2 + 0.3 * 70 = 23.2, all inside the 28 by 26
    // target.
    cases.push_back({"mirrored", polygons({{{0, 0}, {90, 12}, {40, 70}, {10, 50}}}),
                     {-0.25f, -0.3f, 26.5f, 2.2f, 0, 0}, 28, 26, 0, 0, 28, 26});
    cases.push_back({"shallow sliver across a wide target", polygons({{{0, 0}, {1000, 40}, {1000, 95}, {0, 55}}}),
                     {0.118f, 0.113f, 2.25f, 14.5f, 0.01f, 0.02f}, 130, 17, 0, 0, 130, 17});
    cases.push_back({"clip cuts every side", polygons({{{0, 0}, {300, 40}, {260, 300}, {-20, 250}}}),
                     {0.1f, 0.1f, 2.5f, 31.2f, 0.02f, 0.03f}, 40, 40, 7, 9, 17, 13});
    // The clip is two columns wide, so the steep edges enter or leave it partway through the rows.
    cases.push_back({"steep edges leaving a narrow clip", polygons({{{0, 0}, {40, 300}, {20, 310}, {-30, 10}}}),
                     {0.1f, 0.1f, 5.5f, 32.2f, 0.0f, 0.0f}, 12, 40, 5, 2, 2, 30});
    // Two quadratics form the upper arc from (0, 50) over (50, 100) to (100, 50), and a cubic with
    // controls (90, -40) and (10, -40) returns to the start, so no closing line is needed.
    std::vector<stbtt_vertex> round{vertex(STBTT_vmove, 0, 50), vertex(STBTT_vcurve, 50, 100, 0, 100),
                                    vertex(STBTT_vcurve, 100, 50, 100, 100), vertex(STBTT_vcubic, 0, 50, 90, -40, 10,
                                                                                    -40)};
    cases.push_back({"quadratic and cubic curves", round, {0.2f, 0.21f, 1.4f, 22.7f, 0.03f, 0}, 24, 25, 0, 0, 24, 25});
    cases.push_back({"curves under a large scale", round, {1.3f, 1.25f, 2.4f, 130.7f, 0, 0.1f}, 140, 140, 0, 0, 140,
                     140});
    return cases;
}

TEST_F(GlyphRasterizerTest, OutlinesMatchExactAreaCoverage) {
    uint32_t seed = 1;
    for (const OutlineCase& c : outlineCases()) {
        // Three spare bytes per row hold noise as well. The whole buffer is compared later, so a
        // write past the end of a row shows up unless it changes a byte by no more than 1.
        const int stride = c.width + 3;
        const std::vector<uint8_t> original = noise(size_t(stride) * c.height, seed++);
        std::vector<uint8_t> mask = original;
        std::vector<uint8_t> expected = mask;
        const RasterTransform t{c.place.hx, c.place.hy, context};
        // The bitmap starts at the clip's first pixel but keeps the stride of the full mask; clipX
        // and clipY go to the rasterizer separately so that the placement still refers to the full
        // target. For the clip at (7, 9) with stride 43 the offset is 9 * 43 + 7 = 394.
        const CoverageBitmap clip{c.clipW, c.clipH, stride, mask.data() + c.clipY * stride + c.clipX};
        rasterizeOutline(clip, c.outline.data(), int(c.outline.size()), c.place.sx, c.place.sy, c.place.px,
                         c.place.py, c.clipX, c.clipY, t);
        // The reference works on a copy that begins at the clip's first pixel, so its row and
        // column 0 match those of the clip bitmap. Copying it back restores the full layout, in
        // which everything outside the clip is still the original noise.
        std::vector<uint8_t> clipExpected(expected.begin() + c.clipY * stride + c.clipX, expected.end());
        referenceCoverage(clipExpected, c.clipW, c.clipH, stride, c.clipX, c.clipY,
                          referenceContours(c.outline, c.place));
        std::copy(clipExpected.begin(), clipExpected.end(), expected.begin() + c.clipY * stride + c.clipX);
        EXPECT_LE(maxDifference(mask, expected), 1) << c.name;
        // The shape leaves a mark where the reference sees one.
        int touched = 0;
        // Counted on the reference: a case whose shape missed its clip would otherwise pass while
        // comparing nothing but noise.
        for (size_t i = 0; i < mask.size(); ++i) touched += expected[i] != original[i];
        EXPECT_GT(touched, 0) << c.name;
    }
}

TEST_F(GlyphRasterizerTest, UnionAndCoverageLimits) {
    const RasterTransform t{0, 0, context};
    // Left half of pixel (1, 0), the right half of pixel 0 twice over, and a
    // sliver of area 1/600 in pixel 2.
    const auto half = polygons({{{2, 0}, {3, 0}, {3, 2}, {2, 2}}});
    // Scaled by 0.5 the square covers x from 0.5 to 1, the right half of pixel 0. Drawn twice in
    // the same direction the areas add up to 0.5 + 0.5 = 1.
    const auto twice = polygons({{{1, 0}, {2, 0}, {2, 2}, {1, 2}}, {{1, 0}, {2, 0}, {2, 2}, {1, 2}}});
    // At 1/3000 the sliver spans x from 2 to 2.0033, and at 1/1200 its height is 0.5, so its area
    // is 0.0033 * 0.5 = 1/600. That is below 1/510, half a step of a byte.
    const auto sliver = polygons({{{6000, 0}, {6010, 0}, {6010, 600}, {6000, 600}}});
    struct Case {
        const char* name;
        const std::vector<stbtt_vertex>* outline;
        float sx, sy;
        // The row before and after the draw. Half coverage over 128 gives 128 + 127 * 0.5 = 191.5,
        // expected as 192; over 0 it gives 127.5, expected as 128.
        uint8_t before[3], after[3];
    } cases[] = {
        {"128 over 128 gives 192", &half, 0.5f, 0.5f, {0, 128, 0}, {0, 192, 0}},
        {"255 stays 255, 0 takes the coverage", &half, 0.5f, 0.5f, {0, 255, 7}, {0, 255, 7}},
        {"0 takes the coverage", &half, 0.5f, 0.5f, {0, 0, 0}, {0, 128, 0}},
        {"coverage 1 or more sets 255", &twice, 0.5f, 0.5f, {3, 0, 0}, {255, 0, 0}},
        {"coverage below 1/510 leaves 0", &sliver, 1.0f / 3000, 1.0f / 1200, {0, 0, 0}, {0, 0, 0}},
        {"coverage below 1/510 leaves 90", &sliver, 1.0f / 3000, 1.0f / 1200, {0, 0, 90}, {0, 0, 90}},
    };
    for (const Case& c : cases) {
        uint8_t row[3];
        std::memcpy(row, c.before, 3);
        // The origin at y = 1 puts font y 0 on the bottom edge of the single row, so the shapes
        // rise into it.
        rasterizeOutline(CoverageBitmap{3, 1, 3, row}, c.outline->data(), int(c.outline->size()), c.sx, c.sy, 0.0f,
                         1.0f, 0, 0, t);
        EXPECT_EQ(std::vector<uint8_t>(row, row + 3), std::vector<uint8_t>(c.after, c.after + 3)) << c.name;
    }
    // Twice that area, 1/300, is above the limit and rounds to 1.
    uint8_t row[3] = {0, 0, 0};
    rasterizeOutline(CoverageBitmap{3, 1, 3, row}, sliver.data(), int(sliver.size()), 1.0f / 3000, 1.0f / 600, 0.0f,
                     1.0f, 0, 0, t);
    // 255 / 300 = 0.85, which rounds up to 1.
    EXPECT_EQ(row[2], 1);
}

// With sx and hx both 0 every point lands on x = 4, so the shape has no area, and the smaller row
// length that the flattening tolerance is divided by is 0. One outline has only lines and the
// other a curve, since only curves depend on that tolerance.
TEST_F(GlyphRasterizerTest, DegenerateTransformDrawsNothingAndFrees) {
    const auto v = polygons({{{0, 0}, {50, 7}, {13, 44}}});
    const std::vector<stbtt_vertex> curve{vertex(STBTT_vmove, 0, 0), vertex(STBTT_vcurve, 90, 0, 45, 80),
                                          vertex(STBTT_vline, 0, 0)};
    for (const auto* outline : {&v, &curve}) {
        std::vector<uint8_t> mask(16 * 16, 9);
        const RasterTransform t{0, 0.3f, context};
        const uint64_t before = RecordingAllocator::outstandingBlocks();
        rasterizeOutline(CoverageBitmap{16, 16, 16, mask.data()}, outline->data(), int(outline->size()), 0.0f,
                         0.3f, 4.0f, 15.0f, 0, 0, t);
        EXPECT_EQ(mask, std::vector<uint8_t>(16 * 16, 9));
        EXPECT_EQ(RecordingAllocator::outstandingBlocks(), before);
    }
}

// At a scale where each curve flattens to some 11000 points, two curves are
// drawn and eight, more than 2^16 points, are not: one glyph's memory and
// time stay bounded whatever the font or the transform asks (before the
// bound, the eight took 0.7 MB of points and 1.8 MB of edges).
TEST_F(GlyphRasterizerTest, OutlinesFlatteningPastTheLimitAreNotDrawn) {
    const float scale = 4.0e6f;
    // Two curves come to about 22000 points, below 65536; eight come to about 88000, above it.
    for (const int curves : {2, 8}) {
        SCOPED_TRACE(curves);
        std::vector<stbtt_vertex> v;
        for (int i = 0; i < curves; ++i) {
            v.push_back(vertex(STBTT_vmove, 0, 0));
            v.push_back(vertex(STBTT_vcurve, 90, 0, 45, 80));
            v.push_back(vertex(STBTT_vline, 0, 0));
        }
        std::vector<uint8_t> mask(16 * 16, 0);
        const RasterTransform t{0, 0, context};
        // Clears the record so that sizes and counts below belong to this draw alone.
        RecordingAllocator::reset();
        rasterizeOutline(CoverageBitmap{16, 16, 16, mask.data()}, v.data(), int(v.size()), scale, scale, 0.0f,
                         8.0f, 0, 0, t);
        const auto sizes = RecordingAllocator::sizes();
        const uint64_t largest = sizes.empty() ? 0 : *std::max_element(sizes.begin(), sizes.end());
        if (curves == 2) {
            // One block must have room for more than 20000 edges, which confirms that the curves
            // really flatten as finely as the test assumes.
            EXPECT_GT(largest, uint64_t{2} * 10000 * sizeof(RasterEdge));
            EXPECT_NE(mask, std::vector<uint8_t>(16 * 16, 0));
        } else {
            // No block of 1 KiB or more may be requested, so the limit has to act before the point
            // and edge arrays are allocated, not after.
            EXPECT_LT(largest, uint64_t{1} << 10);
            EXPECT_EQ(mask, std::vector<uint8_t>(16 * 16, 0));
        }
        EXPECT_EQ(RecordingAllocator::allocationCount(), RecordingAllocator::freeCount());
    }
}

TEST_F(GlyphRasterizerTest, RowAccumulatorsAreLocalUpToWidth64) {
    // Scaled by 0.1 and 0.02 this is 300 pixels wide and covers y from 1 to 3, so rows 1 and 2 are
    // full across either target width.
    const auto v = polygons({{{0, 0}, {3000, 0}, {3000, 100}, {0, 100}}});
    const RasterTransform t{0, 0, context};
    for (int w : {64, 65}) {
        std::vector<uint8_t> mask(size_t(w) * 4);
        RecordingAllocator::reset();
        rasterizeOutline(CoverageBitmap{w, 4, w, mask.data()}, v.data(), int(v.size()), 0.1f, 0.02f, 0.0f, 3.0f, 0,
                         0, t);
        const auto sizes = RecordingAllocator::sizes();
        // The accumulators are recognised by their size, 2 * w + 1 floats: 131 floats or 524 bytes
        // at width 65. At width 64 no block of the matching 516 bytes may appear.
        const auto accumulators = std::count(sizes.begin(), sizes.end(), uint64_t(2 * w + 1) * sizeof(float));
        EXPECT_EQ(accumulators, w == 65 ? 1 : 0) << w;
        for (uint64_t a : RecordingAllocator::alignments()) EXPECT_EQ(a, 64u);
        // The last pixel of row 1, inside the shape at both widths, so the local and the allocated
        // accumulators both have to reach the end of the row.
        EXPECT_EQ(mask[2 * w - 1], 255);
    }
}

TEST_F(GlyphRasterizerTest, AllocationFailuresReleaseEverything) {
    // Enough edges for a second active-edge chunk: 900 thin triangles.
    std::vector<std::vector<std::pair<int, int>>> shapes;
    // All triangles span the same height, so their 1800 sloping edges are active at the same time.
    // At scale 0.02 they fill about 72 of the 80 columns and six rows.
    for (int i = 0; i < 900; ++i) shapes.push_back({{i * 4, 0}, {i * 4 + 3, 0}, {i * 4 + 1, 300}});
    const auto v = polygons(shapes);
    const RasterTransform t{0, 0, context};
    std::vector<uint8_t> full(80 * 8, 0);
    RecordingAllocator::reset();
    rasterizeOutline(CoverageBitmap{80, 8, 80, full.data()}, v.data(), int(v.size()), 0.02f, 0.02f, 0.0f, 7.0f, 0,
                     0, t);
    // The undisturbed draw supplies both the reference mask and the number of allocations to fail
    // one after another.
    const int allocations = int(RecordingAllocator::allocationCount());
    ASSERT_GE(allocations, 6);  // two chunks of active edges at least
    // The upper bound is included: with as many successes as allocations nothing fails, and the
    // result must equal the undisturbed mask.
    for (int successes = 0; successes <= allocations; ++successes) {
        std::vector<uint8_t> mask(80 * 8, 0);
        const uint64_t before = RecordingAllocator::outstandingBlocks();
        {
            // The inner scope limits the failure to the draw itself.
            ScopedFailure failure(successes);
            rasterizeOutline(CoverageBitmap{80, 8, 80, mask.data()}, v.data(), int(v.size()), 0.02f, 0.02f, 0.0f,
                             7.0f, 0, 0, t);
        }
        EXPECT_EQ(RecordingAllocator::outstandingBlocks(), before) << successes;
        // Contour lengths, points, edges and accumulators come first: without
        // any of them nothing is drawn. A missing second chunk of active edges
        // only skips the edges that needed it.
        if (successes < 4) {
            EXPECT_EQ(mask, std::vector<uint8_t>(mask.size(), 0)) << successes;
        } else if (successes == allocations - 1) {
            // Only the last allocation failed, so some edges are missing and the mask has to
            // differ from the full one. For the values between 4 and this one only the release of
            // memory is checked.
            EXPECT_NE(mask, full);
        } else if (successes == allocations) {
            EXPECT_EQ(mask, full) << successes;
        }
    }
}

TEST_F(GlyphRasterizerTest, QuickSortKeepsEveryEdge) {
    std::mt19937 rng(5);
    for (int n : {0, 1, 12, 13, 40, 1000}) {
        for (int pattern = 0; pattern < 4; ++pattern) {
            // One element more than needed, so data() points at real storage when n is 0.
            std::vector<RasterEdge> edges(size_t(n) + 1);
            for (int i = 0; i < n; ++i) {
                // The four patterns are random keys, keys already ascending, keys descending, and
                // only three distinct keys, which makes for many ties.
                const float y = pattern == 0 ? float(rng() % 1000) : pattern == 1 ? float(i) : pattern == 2 ? float(n - i)
                                                                                                             : float(rng() % 3);
                // x0 holds the edge's original index and serves as its identity; the key under
                // test is y0.
                edges[i] = RasterEdge{float(i), y, 0, y + 1, 0};
            }
            std::vector<RasterEdge> sorted(edges.begin(), edges.begin() + n);
            quickSortEdges(edges.data(), n);
            std::vector<RasterEdge> after(edges.begin(), edges.begin() + n);
            // Ordering both copies by x0 lines each edge up with itself, so a lost or overwritten
            // edge shifts the sequence. The comparison concerns which edges remain, not the order
            // quickSortEdges left them in.
            auto byKey = [](const RasterEdge& a, const RasterEdge& b) { return a.x0 < b.x0; };
            std::sort(sorted.begin(), sorted.end(), byKey);
            std::vector<RasterEdge> check = after;
            std::sort(check.begin(), check.end(), byKey);
            for (int i = 0; i < n; ++i) ASSERT_EQ(check[i].y0, sorted[i].y0);
        }
    }
}

// ---- With the test font ----------------------------------------------------------------

class GlyphFontTest : public FontFixture {
protected:
    int glyph(uint32_t cp) { return stbtt_FindGlyphIndex(&entry->font, int(cp)); }

    // FreeType's coverage of the unhinted outline under the same placement.
    std::vector<uint8_t> freetypeCoverage(int g, const Placement& p, int w, int h) {
        // NO_SCALE keeps the outline in integer font units. The load refills the face's glyph
        // slot, and the transform below alters that outline in place, so each call has to load the
        // glyph again.
        EXPECT_EQ(FT_Load_Glyph(face, g, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
        FT_Outline* outline = &face->glyph->outline;
        // Target y runs down; FreeType's up: y_ft = h - y'.
        FT_Matrix m;
        // FreeType matrices are 16.16 fixed point and the renderer expects 26.6 coordinates, hence
        // the factors 65536 and 64. A scale of 0.03 becomes 125829, which takes 1000 font units to
        // 1920, or 30 pixels. Flipping y turns -hx and -hy into the off-diagonal terms and leaves
        // sy positive.
        m.xx = FT_Fixed(std::lround(p.sx * 64.0 * 65536.0));
        m.xy = FT_Fixed(std::lround(-p.hx * 64.0 * 65536.0));
        m.yx = FT_Fixed(std::lround(-p.hy * 64.0 * 65536.0));
        m.yy = FT_Fixed(std::lround(p.sy * 64.0 * 65536.0));
        FT_Outline_Transform(outline, &m);
        FT_Outline_Translate(outline, FT_Pos(std::lround(p.px * 64.0)), FT_Pos(std::lround((h - p.py) * 64.0)));
        std::vector<uint8_t> pixels(size_t(w) * h, 0);
        FT_Bitmap bitmap{};
        bitmap.rows = unsigned(h);
        bitmap.width = unsigned(w);
        // A positive pitch stores the top row first, the same layout as the rasterizer's mask, so
        // the two buffers compare index by index.
        bitmap.pitch = w;
        bitmap.buffer = pixels.data();
        bitmap.num_grays = 256;
        bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
        EXPECT_EQ(FT_Outline_Get_Bitmap(library, outline, &bitmap), 0);
        return pixels;
    }

};

TEST_F(GlyphFontTest, GlyphsAgreeWithAnIndependentRenderer) {
    const struct {
        uint32_t codePoint;
        Placement place;
    } cases[] = {
        {'a', {0.03f, 0.03f, 3.25f, 50.5f, 0, 0}},
        {'g', {0.027f, 0.031f, 5.6f, 44.1f, 0.006f, 0}},
        {'@', {0.034f, 0.029f, 2.3f, 52.4f, -0.004f, 0.003f}},
        {'Q', {-0.03f, 0.03f, 60.0f, 50.0f, 0, 0}},
    };
    for (const auto& c : cases) {
        const int w = 70, h = 70;
        std::vector<uint8_t> mask(size_t(w) * h, 0);
        RasterTransform t{c.place.hx, c.place.hy, context};
        // The shear and the context reach the rasterizer only through this pointer. It refers to a
        // local of this iteration and is therefore cleared right after the draw.
        entry->font.userdata = &t;
        rasterizeGlyph(&entry->font, mask.data(), w, h, w, c.place.sx, c.place.sy, c.place.px, c.place.py,
                       glyph(c.codePoint));
        entry->font.userdata = nullptr;
        const auto ft = freetypeCoverage(glyph(c.codePoint), c.place, w, h);
        double sum = 0, ftSum = 0, absDiff = 0;
        for (size_t i = 0; i < mask.size(); ++i) {
            sum += mask[i];
            ftSum += ft[i];
            absDiff += std::abs(int(mask[i]) - int(ft[i]));
        }
        // Demands ink worth at least fifty full pixels, so two empty masks cannot count as
        // agreement, and keeps the division by sum below meaningful.
        EXPECT_GT(sum, 255.0 * 50) << char(c.codePoint);
        // Curves become chords within 0.35 pixel: a pixel may differ by up
        // to that share of 255, the totals by little.
        EXPECT_NEAR(sum, ftSum, ftSum * 0.02) << char(c.codePoint);
        EXPECT_LT(absDiff / sum, 0.06) << char(c.codePoint);
        // 0.35 * 255 is about 89; the limit of 110 leaves some room for rounding on top of that.
        EXPECT_LE(maxDifference(mask, ft), 110) << char(c.codePoint);
    }
}

TEST_F(GlyphFontTest, PixelBoundsEncloseTheTransformedBox) {
    const int g = glyph('W');
    int x0, y0, x1, y1;
    ASSERT_TRUE(stbtt_GetGlyphBox(&entry->font, g, &x0, &y0, &x1, &y1));
    // Runs through 36 combinations of shear and mirroring, because the signs decide which corner
    // of the glyph box becomes the minimum or maximum.
    for (float hx : {0.0f, 0.01f, -0.01f})
        for (float hy : {0.0f, 0.007f, -0.007f})
            for (float sx : {0.02f, -0.02f})
                for (float sy : {0.025f, -0.025f}) {
                    RasterTransform t{hx, hy, context};
                    entry->font.userdata = &t;
                    const GlyphPixelBox box = getGlyphPixelBounds(&entry->font, g, sx, sy, 10.5f, 20.25f);
                    float lx = 1e9f, ly = 1e9f, hxm = -1e9f, hym = -1e9f;
                    // An affine map turns the box into a parallelogram whose extremes lie at its
                    // corners, so the four corners are enough.
                    for (int cx : {x0, x1})
                        for (int cy : {y0, y1}) {
                            const float px = 10.5f + sx * cx - hx * cy, py = 20.25f - sy * cy + hy * cx;
                            lx = std::min(lx, px), ly = std::min(ly, py), hxm = std::max(hxm, px),
                            hym = std::max(hym, py);
                        }
                    // Minima round down and maxima up, so partly covered pixels at the border
                    // belong to the box.
                    EXPECT_EQ(box.x0, int(std::floor(lx)));
                    EXPECT_EQ(box.y0, int(std::floor(ly)));
                    EXPECT_EQ(box.x1, int(std::ceil(hxm)));
                    EXPECT_EQ(box.y1, int(std::ceil(hym)));
                }
    entry->font.userdata = nullptr;
    // A glyph without outline has the empty box.
    RasterTransform t{0, 0, context};
    entry->font.userdata = &t;
    const GlyphPixelBox space = getGlyphPixelBounds(&entry->font, glyph(' '), 0.03f, 0.03f, 10.0f, 20.0f);
    // The OR is 0 only if all four values are 0, so the empty box does not carry the glyph's
    // position either.
    EXPECT_EQ(space.x0 | space.y0 | space.x1 | space.y1, 0);
    entry->font.userdata = nullptr;
}

TEST_F(GlyphFontTest, CutAndMissedGlyphs) {
    const int g = glyph('B');
    const Placement p{0.03f, 0.03f, 10.25f, 50.5f, 0, 0};
    RasterTransform t{0, 0, context};
    entry->font.userdata = &t;
    const int w = 64, h = 64;
    std::vector<uint8_t> whole(size_t(w) * h, 0);
    rasterizeGlyph(&entry->font, whole.data(), w, h, w, p.sx, p.sy, p.px, p.py, g);
    const GlyphPixelBox box = getGlyphPixelBounds(&entry->font, g, p.sx, p.sy, p.px, p.py);
    // Targets that start inside the glyph: the remaining rows and columns
    // carry the whole glyph's coverage.
    const int midY = (box.y0 + box.y1) / 2, midX = (box.x0 + box.x1) / 2;
    const struct {
        int x, y, w, h;
    } cuts[] = {{0, midY, w, h - midY}, {midX, 0, w - midX, h}, {0, 0, w, midY}, {0, 0, midX, h},
                {midX - 3, midY - 2, 5, 4}};
    for (const auto& c : cuts) {
        std::vector<uint8_t> part(size_t(w) * h, 0);
        // The origin moves by the cut's whole-pixel offset, which keeps the fractional position
        // and thus the coverage. The pointer starts at the cut's corner with the full stride, so x
        // and y index part and whole alike.
        rasterizeGlyph(&entry->font, part.data() + c.y * w + c.x, c.w, c.h, w, p.sx, p.sy, p.px - c.x, p.py - c.y,
                       g);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool inside = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
                // Pixels outside the cut must stay empty; this covers rows and columns next to it
                // that belong to the same buffer.
                const int expected = inside ? whole[y * w + x] : 0;
                ASSERT_NEAR(part[y * w + x], expected, 1) << c.x << "," << c.y << " at " << x << "," << y;
            }
    }
    // Boxes wholly outside the target, and a glyph without outline, leave
    // the mask alone; the outline read for them is released.
    const struct {
        float px, py;
        int g;
    } misses[] = {{-40.0f, 50.5f, g}, {70.0f, 50.5f, g}, {10.0f, -5.0f, g}, {10.0f, 120.0f, g}, {10.0f, 50.0f, glyph(' ')}};
    for (const auto& m : misses) {
        std::vector<uint8_t> mask(size_t(w) * h, 17);
        RecordingAllocator::reset();
        rasterizeGlyph(&entry->font, mask.data(), w, h, w, p.sx, p.sy, m.px, m.py, m.g);
        EXPECT_EQ(mask, std::vector<uint8_t>(size_t(w) * h, 17));
        EXPECT_EQ(RecordingAllocator::allocationCount(), RecordingAllocator::freeCount());
        if (m.g != glyph(' ')) {
            // One allocation, the outline itself: a glyph outside the target has to be dropped
            // before any buffers for flattening are requested. The space is left out of this check
            // and only has to balance its allocations.
            EXPECT_EQ(RecordingAllocator::allocationCount(), 1u);
        }
    }
    // The last draw below relies on this null pointer.
    entry->font.userdata = nullptr;
    // Without a transform there is no context: nothing is drawn.
    std::vector<uint8_t> mask(size_t(w) * h, 0);
    rasterizeGlyph(&entry->font, mask.data(), w, h, w, p.sx, p.sy, p.px, p.py, g);
    EXPECT_EQ(mask, std::vector<uint8_t>(size_t(w) * h, 0));
}

TEST_F(GlyphFontTest, SecondDrawUnitesWithTheFirst) {
    RasterTransform t{0.004f, 0, context};
    entry->font.userdata = &t;
    const int w = 40, h = 40;
    std::vector<uint8_t> once(size_t(w) * h, 0);
    rasterizeGlyph(&entry->font, once.data(), w, h, w, 0.015f, 0.015f, 5.3f, 30.7f, glyph('o'));
    std::vector<uint8_t> twice = once;
    rasterizeGlyph(&entry->font, twice.data(), w, h, w, 0.015f, 0.015f, 5.3f, 30.7f, glyph('o'));
    entry->font.userdata = nullptr;
    int partial = 0;
    for (size_t i = 0; i < once.size(); ++i) {
        // No tolerance here: the second draw has to give exactly what uniting the first draw's
        // byte with itself gives. `once` began at 0, so it holds the plain coverage.
        EXPECT_EQ(twice[i], unionByte(once[i], once[i])) << i;
        partial += once[i] > 0 && once[i] < 255;
    }
    // Pixels at 0 or 255 do not change when united with themselves, so only partly covered ones
    // can tell a union from a plain overwrite; more than 20 of them must exist.
    EXPECT_GT(partial, 20);
}

}  // namespace
