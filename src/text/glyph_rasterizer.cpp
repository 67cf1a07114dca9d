/*
 * Draws one glyph into an 8-bit coverage bitmap. The outline's curves are flattened into closed
 * polylines, these become edges stored with the smaller y first, and the edges, sorted by that y,
 * are swept row by row from the top. Each row gathers signed areas in two float arrays, and a
 * running sum over them gives each pixel's coverage, which is merged with what the bitmap already
 * holds. Memory comes from the context of the RasterTransform behind the font's user pointer, and
 * a failed allocation is reported through its allocationFailed flag.
 */
#include "text/glyph_rasterizer.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/context.h"
#include "text/text_math.h"

namespace quorvelin {
namespace {

// A call deeper than this returns without adding a point, which bounds the recursion even when the
// flatness test never passes.
constexpr int kMaxSubdivisionDepth = 16;
constexpr int kActiveEdgesPerChunk = 800;
// Rows up to this wide use a stack buffer of 2 * 64 + 1 = 129 floats; wider ones allocate from the
// context.
constexpr int32_t kLocalAccumulatorWidth = 64;
constexpr float kSmallestCoverage = 0.0019607844f;  // 1/510, half an 8-bit step
// An outline that flattens to more points is not drawn: whatever a font or a
// transform asks, one glyph's memory and time stay bounded. Real glyphs need
// that many only at sizes far beyond any image.
constexpr uint64_t kMaxOutlinePoints = 1u << 16;

// ---- Flattening ------------------------------------------------------------------------

// The first pass only counts (points null), the second stores. Counting
// stops once past kMaxOutlinePoints.
struct PointSink {
    OutlinePoint* points;
    uint64_t count;
    void append(float x, float y) {
        if (points) points[count] = OutlinePoint{x, y};
        ++count;
    }
    // Exactly 65536 points are still accepted; the 65537th makes the sink full.
    bool full() const { return count > kMaxOutlinePoints; }
};

// Compares the curve's midpoint with the midpoint of its chord and halves the curve while their
// squared distance exceeds flatness2. For (0,0), (2,4), (4,0) the midpoints are (2,2) and (2,0),
// so the squared distance is 4. Only the end point is appended, because the start is already in
// the sink as the end of the previous piece.
void flattenQuadratic(PointSink& sink, float x0, float y0, float x1, float y1, float x2, float y2,
                      float flatness2, int depth) {
    if (depth > kMaxSubdivisionDepth || sink.full()) return;
    const float mx = (x0 + 2.0f * x1 + x2) / 4.0f;
    const float my = (y0 + 2.0f * y1 + y2) / 4.0f;
    const float dx = (x0 + x2) / 2.0f - mx;
    const float dy = (y0 + y2) / 2.0f - my;
    // A NaN distance fails this comparison, so such a curve ends as a single point instead of
    // recursing.
    if (dx * dx + dy * dy > flatness2) {
        flattenQuadratic(sink, x0, y0, (x0 + x1) / 2.0f, (y0 + y1) / 2.0f, mx, my, flatness2, depth + 1);
        flattenQuadratic(sink, mx, my, (x1 + x2) / 2.0f, (y1 + y2) / 2.0f, x2, y2, flatness2, depth + 1);
    } else {
        sink.append(x2, y2);
    }
}

// Measures flatness as the squared length of the control polygon minus the squared length of the
// chord, which is zero only when the control points lie in order on the chord. For (0,0), (0,3),
// (4,3), (4,0) that is 10 * 10 - 4 * 4 = 84. A curve that is not flat is halved by repeated
// midpoints, and both halves share (mx, my).
void flattenCubic(PointSink& sink, float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3,
                  float flatness2, int depth) {
    if (depth > kMaxSubdivisionDepth || sink.full()) return;
    const float dx0 = x1 - x0, dy0 = y1 - y0;
    const float dx1 = x2 - x1, dy1 = y2 - y1;
    const float dx2 = x3 - x2, dy2 = y3 - y2;
    const float dx = x3 - x0, dy = y3 - y0;
    const float polygon = std::sqrt(dx0 * dx0 + dy0 * dy0) + std::sqrt(dx1 * dx1 + dy1 * dy1) +
                          std::sqrt(dx2 * dx2 + dy2 * dy2);
    const float chord = std::sqrt(dx * dx + dy * dy);
    if (polygon * polygon - chord * chord > flatness2) {
        const float x01 = (x0 + x1) / 2.0f, y01 = (y0 + y1) / 2.0f;
        const float x12 = (x1 + x2) / 2.0f, y12 = (y1 + y2) / 2.0f;
        const float x23 = (x2 + x3) / 2.0f, y23 = (y2 + y3) / 2.0f;
        const float xa = (x01 + x12) / 2.0f, ya = (y01 + y12) / 2.0f;
        const float xb = (x12 + x23) / 2.0f, yb = (y12 + y23) / 2.0f;
        const float mx = (xa + xb) / 2.0f, my = (ya + yb) / 2.0f;
        flattenCubic(sink, x0, y0, x01, y01, xa, ya, mx, my, flatness2, depth + 1);
        flattenCubic(sink, mx, my, xb, yb, x23, y23, x3, y3, flatness2, depth + 1);
    } else {
        sink.append(x3, y3);
    }
}

// One pass over the vertices. Points before the first move belong to no
// contour and are not kept.
void walkOutline(PointSink& sink, uint32_t* lengths, const stbtt_vertex* v, int count, float flatness2) {
    float cx = 0.0f, cy = 0.0f;
    // -1 means that no move has been seen; the first move makes it 0, the index of the first entry
    // in lengths.
    int64_t contour = -1;
    uint64_t contourStart = 0;
    for (int i = 0; i < count && !sink.full(); ++i) {
        const float x = v[i].x, y = v[i].y;
        switch (v[i].type) {
            case STBTT_vmove:
                // A move closes the contour before it, so its length is known only here; the last
                // contour has no move after it and is closed below the loop.
                if (contour >= 0 && lengths) lengths[contour] = static_cast<uint32_t>(sink.count - contourStart);
                ++contour;
                contourStart = sink.count;
                sink.append(x, y);
                break;
            case STBTT_vline:
                if (contour >= 0) sink.append(x, y);
                break;
            case STBTT_vcurve:
                if (contour >= 0) flattenQuadratic(sink, cx, cy, v[i].cx, v[i].cy, x, y, flatness2, 0);
                break;
            case STBTT_vcubic:
                if (contour >= 0)
                    flattenCubic(sink, cx, cy, v[i].cx, v[i].cy, v[i].cx1, v[i].cy1, x, y, flatness2, 0);
                break;
            default:
                // An unknown vertex type leaves the current point where it was, so the next curve
                // still starts from the last known vertex.
                continue;
        }
        cx = x;
        cy = y;
    }
    if (contour >= 0 && lengths) lengths[contour] = static_cast<uint32_t>(sink.count - contourStart);
}

// The points of all contours lie end to end, and lengths splits them: contour 0 takes the first
// lengths[0] points, contour 1 the next lengths[1], and so on. When points is set, the receiver
// owns both arrays and must free them; when it is null, neither is held.
struct Polylines {
    OutlinePoint* points = nullptr;
    uint32_t* lengths = nullptr;
    uint32_t contourCount = 0;
    uint64_t pointCount = 0;
    // Tells a failed allocation from an outline with nothing to draw, since points is null in both
    // cases.
    bool outOfMemory = false;
};

// Walks the outline twice, first to count the points and then to store them in an array of exactly
// that size. The two walks must make the same splitting decisions, because PointSink::append does
// not check the array's end; both therefore get the same vertices and flatness2.
Polylines flattenOutline(const stbtt_vertex* vertices, int count, float flatness, QuorvelinContext* context) {
    Polylines out;
    uint32_t contours = 0;
    for (int i = 0; i < count; ++i) contours += vertices[i].type == STBTT_vmove;
    if (contours == 0) return out;
    out.lengths = static_cast<uint32_t*>(contextAlloc(context, uint64_t{contours} * sizeof(uint32_t), 64));
    if (!out.lengths) {
        out.outOfMemory = true;
        return out;
    }
    const float flatness2 = flatness * flatness;
    PointSink counter{nullptr, 0};
    walkOutline(counter, nullptr, vertices, count, flatness2);
    // False for an outline over the point limit, which is then skipped as if it were empty and not
    // reported as a failure.
    const bool drawn = counter.count != 0 && !counter.full();
    if (!drawn ||
        !(out.points = static_cast<OutlinePoint*>(contextAlloc(context, counter.count * sizeof(OutlinePoint), 64)))) {
        contextFree(context, out.lengths);
        out.lengths = nullptr;
        // If drawn is true here, the points allocation must have failed; if it is false, there was
        // nothing to allocate.
        out.outOfMemory = drawn;
        return out;
    }
    PointSink store{out.points, 0};
    walkOutline(store, out.lengths, vertices, count, flatness2);
    out.contourCount = contours;
    out.pointCount = store.count;
    return out;
}

// ---- Edge pool -------------------------------------------------------------------------

struct ActiveEdgeChunk {
    ActiveEdgeChunk* previous;
    int32_t remaining;
    ActiveEdge records[kActiveEdgesPerChunk];
};

// Hands out edge records from chunks and reuses retired ones first, so memory follows the number
// of edges active at once and not the total. Chunks are freed only by release(), which the owner
// must call, as there is no destructor.
struct ActiveEdgePool {
    QuorvelinContext* context;
    ActiveEdgeChunk* current = nullptr;
    ActiveEdge* freeList = nullptr;
    bool outOfMemory = false;

    // The record comes back with old or unset contents, so the caller has to fill every field.
    // Null means that a chunk could not be allocated, and outOfMemory then stays set.
    ActiveEdge* take() {
        if (freeList) {
            ActiveEdge* e = freeList;
            freeList = e->next;
            return e;
        }
        if (!current || current->remaining == 0) {
            auto* chunk = static_cast<ActiveEdgeChunk*>(contextAlloc(context, sizeof(ActiveEdgeChunk), 64));
            if (!chunk) {
                outOfMemory = true;
                return nullptr;
            }
            chunk->previous = current;
            chunk->remaining = kActiveEdgesPerChunk;
            current = chunk;
        }
        // Records are taken from the back: a new chunk gives records[799] first and records[0]
        // last, after which remaining is 0 and the next call needs a free record or another chunk.
        return &current->records[--current->remaining];
    }
    // Overwrites e->next with the free list, so the caller must unlink the edge from the active
    // list first.
    void retire(ActiveEdge* e) {
        e->direction = 0.0f;
        e->next = freeList;
        freeList = e;
    }
    // Ends the pool's life: freeList may still point into the freed chunks, so take() must not be
    // called afterwards.
    void release() {
        while (current) {
            ActiveEdgeChunk* previous = current->previous;
            contextFree(context, current);
            current = previous;
        }
    }
};

// ---- Coverage --------------------------------------------------------------------------

void addClippedEdgeArea(float* acc, int32_t x, const ActiveEdge& e, float xa, float ya, float xb, float yb) {
    // Adds to acc[x] the signed area that the segment from (xa, ya) to (xb, yb) covers in column
    // x, counting everything to the segment's right as covered. The segment is first cut to the
    // edge's own startY and endY. One without height, or with a NaN y, adds nothing.
    if (ya == yb || ya != ya || yb != yb) return;
    if (ya > e.endY || yb < e.startY) return;
    // The cut moves x in proportion along the segment: from (0, 0) to (2, 1) with startY 0.5, xa
    // becomes 0 + 0.5 * 2 / 1 = 1.
    if (ya < e.startY) {
        xa += (e.startY - ya) * (xb - xa) / (yb - ya);
        ya = e.startY;
    }
    if (yb > e.endY) {
        xb += (e.endY - yb) * (xb - xa) / (yb - ya);
        yb = e.endY;
    }
    const float fx = static_cast<float>(x);
    // A segment left of the column covers its full width, so the whole height counts; one right of
    // it falls into the empty branch and adds nothing.
    if (xa <= fx && xb <= fx) {
        acc[x] += (yb - ya) * e.direction;
    } else if (xa >= fx + 1.0f && xb >= fx + 1.0f) {
    } else {
        // Inside the column the covered width is 1 minus the mean distance from the left border:
        // offsets 0.2 and 0.6 over a full row give 1 - 0.4 = 0.6.
        acc[x] += (1.0f - ((xa - fx) + (xb - fx)) * 0.5f) * ((yb - ya) * e.direction);
    }
}

// An edge that leaves the clip within the row: each column by itself.
void fillEdgePerColumn(float* area, int32_t w, const ActiveEdge& e, float top) {
    // The edge is split where it crosses the column's borders xl and xr, at heights yl and yr, so
    // that each piece lies wholly left of, inside or right of the column, as addClippedEdgeArea's
    // formula needs.
    const float bottom = top + 1.0f;
    const float x0 = e.x;
    const float x3 = e.x + e.dxdy;
    for (int32_t x = 0; x < w; ++x) {
        const float xl = static_cast<float>(x);
        const float xr = xl + 1.0f;
        const float yl = (xl - x0) * e.dydx + top;
        const float yr = (xr - x0) * e.dydx + top;
        if (x0 < xl && x3 > xr) {
            addClippedEdgeArea(area, x, e, x0, top, xl, yl);
            addClippedEdgeArea(area, x, e, xl, yl, xr, yr);
            addClippedEdgeArea(area, x, e, xr, yr, x3, bottom);
        } else if (x3 < xl && x0 > xr) {
            // The same three pieces for an edge running left, which meets the right border first.
            addClippedEdgeArea(area, x, e, x0, top, xr, yr);
            addClippedEdgeArea(area, x, e, xr, yr, xl, yl);
            addClippedEdgeArea(area, x, e, xl, yl, x3, bottom);
        } else if ((x0 < xl && xl < x3) || (x3 < xl && xl < x0)) {
            addClippedEdgeArea(area, x, e, x0, top, xl, yl);
            addClippedEdgeArea(area, x, e, xl, yl, x3, bottom);
        } else if ((x0 < xr && xr < x3) || (x3 < xr && xr < x0)) {
            addClippedEdgeArea(area, x, e, x0, top, xr, yr);
            addClippedEdgeArea(area, x, e, xr, yr, x3, bottom);
        } else {
            // Neither border is crossed strictly inside the row, so the edge can be passed whole.
            addClippedEdgeArea(area, x, e, x0, top, x3, bottom);
        }
    }
}

// The column walk for an edge wholly left of the clip: every column takes
// the edge's height within the row, as addClippedEdgeArea gives it.
void addHeightToEveryColumn(float* area, int32_t w, const ActiveEdge& e, float top) {
    float ya = top, yb = top + 1.0f;
    // The row can have no height in floats: at top 16777216, top + 1 rounds back to the same
    // number.
    if (ya == yb || ya > e.endY || yb < e.startY) return;
    if (ya < e.startY) ya = e.startY;
    if (yb > e.endY) yb = e.endY;
    const float v = (yb - ya) * e.direction;
    for (int32_t x = 0; x < w; ++x) area[x] += v;
}

// Whether the column walk over an edge from x0 to x3 within the row can be
// cut short: wholly right of the clip (*left false) it adds nothing, wholly
// left (*left true) the same height to every column. The margin covers the
// walk's rounding where it clips the edge to its ends, so the pixels stay
// those of the walk; infinite ends take the walk.
bool edgeOutsideClip(float x0, float x3, float w, bool* left) {
    if (!(std::fabs(x0) <= FLT_MAX) || !(std::fabs(x3) <= FLT_MAX)) return false;
    const float lo = x0 < x3 ? x0 : x3, hi = x0 < x3 ? x3 : x0;
    const float far = std::fabs(lo) > std::fabs(hi) ? std::fabs(lo) : std::fabs(hi);
    // The margin grows with the coordinates: with far at 65536 it is 2, so in a clip 100 wide an
    // edge counts as outside on the right only from x = 102.
    const float margin = 1.0f + far * (1.0f / 65536.0f);
    *left = hi <= -margin;
    return *left || lo >= w + margin;
}

// fill1 is fill + 1: fill1[i] is fill[i + 1].
void fillActiveEdges(float* area, float* fill1, int32_t w, const ActiveEdge* list, float top) {
    // Adds every active edge to the row's two arrays. area[x] takes the partial coverage of the
    // columns an edge crosses, and fill takes its whole height once, at the column after the last
    // one crossed. compositeRow's running sum then carries that height to all columns further
    // right, so none of them need be visited here.
    const float bottom = top + 1.0f;
    const float fw = static_cast<float>(w);
    float* fill = fill1 - 1;
    for (const ActiveEdge* e = list; e; e = e->next) {
        const float x0 = e->x;
        const float d = e->dxdy;
        if (d == 0.0f) {
            // A vertical edge at or beyond the right border covers nothing inside the clip and is
            // dropped.
            if (x0 < fw) {
                if (x0 >= 0.0f) {
                    const int32_t c = truncToInt32(x0);
                    addClippedEdgeArea(area, c, *e, x0, top, x0, bottom);
                    // Column c + 1 lies right of x0, so this call takes the full-height branch.
                    // With x0 = 3.25, area[3] gets 0.75 of the height and fill[4] all of it. c + 1
                    // can equal w, which is why fill has w + 1 entries.
                    addClippedEdgeArea(fill, c + 1, *e, x0, top, x0, bottom);
                } else {
                    // An edge left of the clip puts its height in fill[0], so the running sum
                    // gives it to every column.
                    addClippedEdgeArea(fill, 0, *e, x0, top, x0, bottom);
                }
            }
            continue;
        }
        const float xb = x0 + d;
        float xTop, xBottom, y0, y1;
        // x0 is where the edge's line meets the top of the row, even if the edge starts lower; the
        // real ends within the row are worked out here and below.
        if (e->startY > top) {
            xTop = x0 + d * (e->startY - top);
            y0 = e->startY;
        } else {
            xTop = x0;
            y0 = top;
        }
        if (e->endY < bottom) {
            xBottom = x0 + d * (e->endY - top);
            y1 = e->endY;
        } else {
            xBottom = xb;
            y1 = bottom;
        }
        // The direct formulas index the arrays by column, so both ends must lie inside the clip;
        // other edges take the slower paths at the end of the loop.
        if (xTop >= 0.0f && xBottom >= 0.0f && xTop < fw && xBottom < fw) {
            const int32_t cTop = truncToInt32(xTop);
            const int32_t cBottom = truncToInt32(xBottom);
            // Within one column the covered shape is a trapezoid, with its height times its mean
            // width as the area.
            if (cTop == cBottom) {
                const float fx = static_cast<float>(cTop);
                const float height = y1 - y0;
                area[cTop] += (1.0f - ((xBottom - fx) + (xTop - fx)) * 0.5f) * e->direction * height;
                fill1[cTop] += height * e->direction;
                continue;
            }
            float dydx = e->dydx;
            float xStart = x0;
            // Reflecting the row top to bottom leaves each column's area unchanged, so one set of
            // formulas serves both slopes. With top 0, the span 0.25 to 1 becomes 0 to 0.75, and
            // the edge now starts from its former bottom position xb.
            if (xTop > xBottom) {
                // Mirror the row so that the edge runs to the right.
                const float m0 = bottom - (y1 - top);
                const float m1 = bottom - (y0 - top);
                y0 = m0;
                y1 = m1;
                const float t = xTop;
                xTop = xBottom;
                xBottom = t;
                xStart = xb;
                dydx = -dydx;
            }
            const int32_t c1 = truncToInt32(xTop);
            const int32_t c2 = truncToInt32(xBottom);
            const float fc1 = static_cast<float>(c1);
            const float fc2 = static_cast<float>(c2);
            // The height at which the edge leaves column c1. Take x from 0.5 to 2.5 over the row 0
            // to 1, direction 1 and dydx 0.5: yCross is 0.25, a is 0.25, and area[0] gets 0.25 *
            // 0.25 = 0.0625.
            const float yCross = (fc1 + 1.0f - xStart) * dydx + top;
            float a = e->direction * (yCross - y0);
            area[c1] += (1.0f - ((xTop - fc1) + 1.0f) * 0.5f) * a;
            const float step = e->direction * dydx;
            // In a middle column the height already passed, a, covers the full width, and the
            // height gained within it covers half on average. In the example, area[1] gets 0.25 +
            // 0.25 = 0.5 and a grows to 0.75.
            for (int32_t x = c1 + 1; x < c2; ++x) {
                area[x] += step * 0.5f + a;
                a += step;
            }
            // The last column gets the full-width height a plus the remaining height times its
            // mean covered width: 0.25 * 0.75 + 0.75 = 0.9375 in the example.
            area[c2] += (y1 - (yCross + dydx * static_cast<float>(c2 - c1 - 1))) *
                            ((1.0f - (xBottom - fc2) * 0.5f) * e->direction) +
                        a;
            fill1[c2] += e->direction * (y1 - y0);
            continue;
        }
        bool left = false;
        // Only sloped edges with an end outside the clip come here; those far enough out skip the
        // column walk.
        if (edgeOutsideClip(x0, xb, fw, &left)) {
            if (left) addHeightToEveryColumn(area, w, *e, top);
            continue;
        }
        fillEdgePerColumn(area, w, *e, top);
    }
}

// p + u - p*u/255, rounded.
inline uint8_t unionCoverage(uint32_t p, uint32_t u) {
    // The shifts replace the division by 255: for 128 and 128 the product 16384 yields 64, and the
    // result is 192. A pixel already at 255 stays 255.
    const uint32_t t = p * u;
    return static_cast<uint8_t>(p + u - ((t + 128 + (t >> 8)) >> 8));
}

// Turns the accumulated areas into pixels. The absolute value makes the overall direction of the
// contours irrelevant, while contours running against each other cancel and leave holes; sums of 1
// or more saturate at 255.
void compositeRow(uint8_t* row, const float* area, const float* fill, int32_t w) {
    float sum = 0.0f;
    for (int32_t i = 0; i < w; ++i) {
        // fill[i] must be added before the pixel is computed, because it holds the heights of
        // edges that ended their crossing in column i - 1.
        sum += fill[i];
        const float k = std::fabs(area[i] + sum);
        if (!(k >= kSmallestCoverage)) continue;  // also NaN
        if (k >= 1.0f) {
            row[i] = 255;
            continue;
        }
        // Rounds to the nearest step: k = 0.5 gives 127.5 + 0.5 = 128.
        const auto u = static_cast<uint32_t>(truncToInt32(k * 255.0f + 0.5f));
        row[i] = unionCoverage(row[i], u);
    }
}

// False when an allocation failed (the coverage is then incomplete).
bool rasterizeEdges(const CoverageBitmap& bitmap, RasterEdge* edges, int64_t count, int32_t offsetX, int32_t offsetY,
                    QuorvelinContext* context) {
    // Sweeps the clip from top to bottom with a list of the edges that touch the current row. The
    // edges must be sorted by y0, and the array must have room for one more after count. Their y
    // stays in bitmap coordinates, while x is made relative to the clip's left side.
    const int32_t w = bitmap.width;
    const int32_t h = bitmap.height;
    float local[2 * kLocalAccumulatorWidth + 1];
    float* scratch = local;
    // The buffer holds w floats for area followed by w + 1 for fill.
    if (w > kLocalAccumulatorWidth) {
        scratch = static_cast<float*>(contextAlloc(context, (2 * uint64_t(w) + 1) * sizeof(float), 64));
        if (!scratch) return false;
    }
    float* area = scratch;
    float* fill = scratch + w;
    const float ox = static_cast<float>(offsetX);
    // The sentinel lets both loops over next run without a bounds check. With offsetY 10 and h 5
    // the last row ends at 15 and the sentinel starts at 16, so it is never entered.
    edges[count].y0 = static_cast<float>(offsetY + h) + 1.0f;

    ActiveEdgePool pool{context};
    ActiveEdge* active = nullptr;
    const RasterEdge* next = edges;
    auto enter = [&](const RasterEdge& edge, float rowTop) {
        if (edge.y0 == edge.y1) return;
        ActiveEdge* a = pool.take();
        // The edge is left out, but the sweep goes on; the pool's flag makes the function return
        // false at the end.
        if (!a) return;
        a->dxdy = (edge.x1 - edge.x0) / (edge.y1 - edge.y0);
        a->dydx = a->dxdy != 0.0f ? 1.0f / a->dxdy : 0.0f;
        a->direction = edge.downward ? 1.0f : -1.0f;
        a->startY = edge.y0;
        a->endY = edge.y1;
        // Moves x along the slope to the top of the entry row, the position fillActiveEdges
        // expects, whether the edge starts above or below that line.
        a->x = edge.x0 + a->dxdy * (rowTop - edge.y0) - ox;
        a->next = active;
        active = a;
    };

    // Edges starting at or above the clip enter at once with x carried down to its first row; any
    // that also end there are retired before that row is filled.
    const float firstTop = static_cast<float>(offsetY);
    while (next->y0 <= firstTop) enter(*next++, firstTop);

    for (int32_t j = 0; j < h; ++j) {
        const float top = static_cast<float>(offsetY + j);
        const float bottom = top + 1.0f;
        std::memset(area, 0, sizeof(float) * uint64_t(w));
        std::memset(fill, 0, sizeof(float) * (uint64_t(w) + 1));
        // Walking by the address of the link allows an edge to be removed without tracking the one
        // before it. Retiring comes before entering, so the new edges can reuse the records.
        for (ActiveEdge** link = &active; *link;) {
            ActiveEdge* a = *link;
            if (a->endY <= top) {
                *link = a->next;
                pool.retire(a);
            } else {
                link = &a->next;
            }
        }
        while (next->y0 <= bottom) enter(*next++, top);
        if (active) fillActiveEdges(area, fill + 1, w, active, top);
        compositeRow(bitmap.pixels + int64_t(j) * bitmap.stride, area, fill, w);
        // Moves each edge to the top of the next row, which must wait until the current row has
        // been filled.
        for (ActiveEdge* a = active; a; a = a->next) a->x += a->dxdy;
    }
    pool.release();
    if (scratch != local) contextFree(context, scratch);
    return !pool.outOfMemory;
}

// Completes the order that quickSortEdges leaves unfinished in short ranges; the sweep relies on
// this pass having run. The strict comparison keeps edges with equal y0 in place.
void insertionSortEdges(RasterEdge* e, int64_t n) {
    for (int64_t i = 1; i < n; ++i) {
        const RasterEdge t = e[i];
        int64_t j = i;
        while (j > 0 && e[j - 1].y0 > t.y0) {
            e[j] = e[j - 1];
            --j;
        }
        e[j] = t;
    }
}

bool rasterizePolylines(const CoverageBitmap& bitmap, const Polylines& lines, float sx, float sy, float px, float py,
                        int32_t offsetX, int32_t offsetY, const RasterTransform& t) {
    // Each point gives at most one edge, as every contour is closed, and the extra slot is for the
    // sentinel that rasterizeEdges writes.
    auto* edges = static_cast<RasterEdge*>(
        contextAlloc(t.context, (lines.pointCount + 1) * sizeof(RasterEdge), 64));
    if (!edges) return false;
    int64_t n = 0;
    uint64_t first = 0;
    for (uint32_t c = 0; c < lines.contourCount; ++c) {
        const OutlinePoint* p = lines.points + first;
        const uint32_t length = lines.lengths[c];
        first += length;
        // j starts at the last point, so the first edge closes the contour from its last point to
        // its first.
        for (uint32_t k = 0, j = length - 1; k < length; j = k++) {
            // Font y points up and bitmap y down, hence the minus sign on sy * y.
            const float xj = px + sx * p[j].x - t.shearX * p[j].y;
            const float yj = py - sy * p[j].y + t.shearY * p[j].x;
            const float xk = px + sx * p[k].x - t.shearX * p[k].y;
            const float yk = py - sy * p[k].y + t.shearY * p[k].x;
            if (!(yj < yk) && !(yj > yk)) continue;  // horizontal, or not a number
            // The end with the smaller y is stored first, and the last field keeps the original
            // direction, which gives the edge's area its sign.
            if (yj >= yk)
                edges[n++] = RasterEdge{xk, yk, xj, yj, 0};
            else
                edges[n++] = RasterEdge{xj, yj, xk, yk, 1};
        }
    }
    quickSortEdges(edges, n);
    insertionSortEdges(edges, n);
    const bool drawn = rasterizeEdges(bitmap, edges, n, offsetX, offsetY, t.context);
    contextFree(t.context, edges);
    return drawn;
}

inline float pickCorner(bool first, int32_t a, int32_t b) { return static_cast<float>(first ? a : b); }

}  // namespace

// Sorts by y0 only roughly: ranges of 12 or fewer are left alone, so insertionSortEdges must
// follow.
void quickSortEdges(RasterEdge* e, int64_t n) {
    while (n > 12) {
        const int64_t m = n / 2;
        const bool c01 = e[0].y0 < e[m].y0;
        const bool c12 = e[m].y0 < e[n - 1].y0;
        // Puts the median of the first, middle and last keys in the middle. For 5, 9, 7 the
        // comparisons differ and z is n - 1, so 7 moves to the middle; if they agree, the middle
        // is already the median.
        if (c01 != c12) {
            const bool c = e[0].y0 < e[n - 1].y0;
            const int64_t z = (c == c12) ? 0 : n - 1;
            const RasterEdge t = e[z];
            e[z] = e[m];
            e[m] = t;
        }
        // The pivot waits at e[0], where it also stops the downward scan.
        RasterEdge t = e[0];
        e[0] = e[m];
        e[m] = t;
        int64_t i = 1, j = n - 1;
        for (;;) {
            while (e[i].y0 < e[0].y0) ++i;
            while (e[0].y0 < e[j].y0) --j;
            if (i >= j) break;
            t = e[i];
            e[i] = e[j];
            e[j] = t;
            ++i;
            --j;
        }
        // Recursing into the shorter part and looping on the longer keeps the recursion depth
        // logarithmic.
        if (j < n - i) {
            quickSortEdges(e, j);
            e += i;
            n -= i;
        } else {
            quickSortEdges(e + i, n - i);
            n = j;
        }
    }
}

// Finds the pixel box of the transformed glyph box by choosing, for each term, the corner that
// makes it smallest or largest according to the factor's sign. With sx 0.5, xMin 10, px 2, shearX
// 0.1 and yMax 20, the left side is 5 + 2 - 2 = 5. A glyph without a box gives an empty one, and a
// missing transform counts as no shear.
GlyphPixelBox getGlyphPixelBounds(const stbtt_fontinfo* font, int glyph, float sx, float sy, float px, float py) {
    int xMin, yMin, xMax, yMax;
    if (!stbtt_GetGlyphBox(font, glyph, &xMin, &yMin, &xMax, &yMax)) return GlyphPixelBox{0, 0, 0, 0};
    const auto* t = static_cast<const RasterTransform*>(font->userdata);
    const float hx = t ? t->shearX : 0.0f;
    const float hy = t ? t->shearY : 0.0f;
    GlyphPixelBox box;
    box.x0 = floorPixel(pickCorner(sx > 0, xMin, xMax) * sx + px - pickCorner(hx > 0, yMax, yMin) * hx);
    box.y0 = floorPixel(py - pickCorner(sy > 0, yMax, yMin) * sy + pickCorner(hy > 0, xMin, xMax) * hy);
    box.x1 = ceilPixel(pickCorner(sx > 0, xMax, xMin) * sx + px - pickCorner(hx > 0, yMin, yMax) * hx);
    box.y1 = ceilPixel(py - pickCorner(sy > 0, yMin, yMax) * sy + pickCorner(hy > 0, xMax, xMin) * hy);
    return box;
}

bool rasterizeOutline(const CoverageBitmap& bitmap, const stbtt_vertex* vertices, int vertexCount, float sx, float sy,
                      float px, float py, int32_t offsetX, int32_t offsetY, const RasterTransform& t) {
    // Squared lengths of the transform's two rows. The smaller sets the tolerance in font units:
    // at a scale of 0.05 without shear it is 0.35 / 0.05 = 7 units.
    const float rowX = sx * sx + t.shearX * t.shearX;
    const float rowY = t.shearY * t.shearY + sy * sy;
    const float flatness = 0.35f / std::sqrt(rowX < rowY ? rowX : rowY);
    const Polylines lines = flattenOutline(vertices, vertexCount, flatness, t.context);
    // An outline with nothing to draw counts as success. No arrays need freeing here, since
    // flattenOutline has already released its own.
    if (!lines.points) return !lines.outOfMemory;
    const bool drawn = rasterizePolylines(bitmap, lines, sx, sy, px, py, offsetX, offsetY, t);
    contextFree(t.context, lines.lengths);
    contextFree(t.context, lines.points);
    return drawn;
}

// Draws the glyph clipped to the bitmap. There is no return value: a failed allocation sets
// allocationFailed, which is not cleared here.
void rasterizeGlyph(const stbtt_fontinfo* font, uint8_t* pixels, int32_t width, int32_t height, int32_t stride,
                    float sx, float sy, float px, float py, int glyph) {
    auto* t = static_cast<RasterTransform*>(font->userdata);
    if (!t) return;
    stbtt_vertex* vertices = nullptr;
    const int count = stbtt_GetGlyphShape(font, glyph, &vertices);
    GlyphPixelBox box = getGlyphPixelBounds(font, glyph, sx, sy, px, py);
    if (box.x0 < 0) box.x0 = 0;
    if (box.y0 < 0) box.y0 = 0;
    if (box.x1 > width) box.x1 = width;
    if (box.y1 > height) box.y1 = height;
    if (box.x1 > box.x0 && box.y1 > box.y0) {
        // The clip starts at the box's corner in the pixel memory, so the same corner is passed as
        // the offset to keep the outline in place. The 64-bit product keeps large bitmaps from
        // overflowing the row offset.
        const CoverageBitmap clip{box.x1 - box.x0, box.y1 - box.y0, stride,
                                  pixels + int64_t(box.y0) * stride + box.x0};
        if (!rasterizeOutline(clip, vertices, count, sx, sy, px, py, box.x0, box.y0, *t)) t->allocationFailed = 1;
    }
    // Reached for an empty box too, so the vertices are freed whether or not anything was drawn.
    stbtt_FreeShape(font, vertices);
}

}  // namespace quorvelin
