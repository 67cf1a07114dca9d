/*
 * Draws a list of triangle strips into one 16x16 tile of the output. The entry point checks the
 * task, derives the tile's bounds and walks the records in order: a set-colour record replaces the
 * current colour, a strip is turned into a 16-row bit mask and filled at once, and skip records
 * are stepped over. A strip's mask is built from edge masks, each holding the columns right of one
 * edge. Since strips are painted in list order, a later one covers an earlier one where they
 * overlap.
 */
#include "kernels/pattern/vector_shape.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "core/image.h"
#include "core/numeric.h"
#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

// The list is validated at load for bounds and opcodes, not for alignment.
template <typename T>
inline T readAt(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}


inline int64_t minOf(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t maxOf(int64_t a, int64_t b) { return a > b ? a : b; }
inline int64_t clampRow(int64_t r) { return r < 0 ? 0 : (r > 15 ? 15 : r); }

// Needs first and last within 0 to 15, as clampRow leaves them.
inline void fullRows(uint16_t rows[16], int64_t first, int64_t last) {
    for (int64_t r = first; r <= last; ++r) rows[r] = 0xFFFF;
}

inline bool fitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Rows first to last of an edge whose crossings, relative to the tile's left
// edge, fit 32 bits on those rows: column c = crossing >> 16 clamped to 0..16
// for eight rows at a time, the row mask 0xFFFF shifted left by c. The lanes
// wrap modulo 2^32, which is exact on those rows; the others are not kept.
void crossingRows(uint16_t rows[16], int64_t first, int64_t last, int32_t start, int32_t step) {
    // start + r * step for r = 0 to 15, in wrapping 32-bit lanes.
    const __m128i stepWide = _mm_set1_epi32(step);
    const __m128i step2 = _mm_add_epi32(stepWide, stepWide);
    const __m128i lanes = _mm_unpacklo_epi64(_mm_unpacklo_epi32(_mm_setzero_si128(), stepWide),
                                             _mm_unpacklo_epi32(step2, _mm_add_epi32(step2, stepWide)));
    const __m128i step4 = _mm_add_epi32(step2, step2);
    __m128i v = _mm_add_epi32(_mm_set1_epi32(start), lanes);
    const __m128i zero = _mm_setzero_si128(), sixteen = _mm_set1_epi16(16);
    const __m128i exponent = _mm_set1_epi32(127), full = _mm_set1_epi32(65536);
    alignas(16) uint16_t out[16];
    for (uint32_t r = 0; r < 16; r += 8) {
        const __m128i upper = v, lower = _mm_add_epi32(v, step4);
        v = _mm_add_epi32(lower, step4);
        // Arithmetic shifts of 32-bit values fit 16 bits exactly.
        __m128i c = _mm_packs_epi32(_mm_srai_epi32(upper, 16), _mm_srai_epi32(lower, 16));
        // A crossing at or past the right edge becomes 16 and gives 65536 - 65536 = 0, no columns;
        // one left of the tile becomes 0 and gives 65535, the whole row.
        c = _mm_min_epi16(_mm_max_epi16(c, zero), sixteen);
        // 65536 - 2^c sets bits c to 15; 2^c from the float exponent.
        const auto masks = [&](__m128i c32) {
            // For c = 3 the exponent field is 130, the float 8.0 and the mask 65536 - 8 = 0xFFF8,
            // columns 3 to 15.
            const __m128i power = _mm_cvttps_epi32(_mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(c32, exponent), 23)));
            return _mm_sub_epi32(full, power);
        };
        simd::store(out + r, simd::packLow16(masks(_mm_unpacklo_epi16(c, zero)), masks(_mm_unpackhi_epi16(c, zero))));
    }
    // Rows outside the edge's span keep the zero the caller set, so the edge has no part in the
    // exclusive or there.
    for (int64_t r = first; r <= last; ++r) rows[r] = out[r];
}

// Per point: which side of each tile bound it lies on.
enum : uint32_t { LeftOfRight = 1, RightOfLeft = 2, AboveBottom = 4, BelowTop = 8, AllSides = 15 };

// The flags of a triangle's three points are joined by or; AllSides then means that no single
// bound has the whole triangle beyond it. This is only a box test, so a triangle that passes may
// still cover nothing in the tile.
inline uint32_t boundFlags(const ShapeTileContext& c, ShapePoint p) {
    return (p.x < c.right ? LeftOfRight : 0u) | (p.x >= c.left ? RightOfLeft : 0u) |
           (p.y < c.bottom ? AboveBottom : 0u) | (p.y >= c.top ? BelowTop : 0u);
}

// The added 0.5 rounds a non-negative position to the nearest 1/65536 pixel. On an image 256 wide,
// x = 0.5 becomes 0.5 * 16777216 = 8388608, which is 128.0 in 16.16.
inline ShapeFixedPoint toFixed(const ShapeTileContext& c, ShapePoint p) {
    return ShapeFixedPoint{truncToInt32(p.x * c.xScale + 0.5f), truncToInt32(p.y * c.yScale + 0.5f)};
}

// ---- Fill -----------------------------------------------------------------------------------
// Lanes of a 4-pixel strip row selected by a nibble of a row mask.
struct NibbleLanes {
    alignas(16) uint32_t lane32[16][4];
    uint64_t lane16[16];
    constexpr NibbleLanes() : lane32{}, lane16{} {
        for (uint32_t n = 0; n < 16; ++n)
            for (uint32_t i = 0; i < 4; ++i) {
                lane32[n][i] = (n >> i) & 1 ? 0xFFFFFFFFu : 0u;
                // Nibble 5 selects pixels 0 and 2 and gives 0x0000FFFF0000FFFF.
                lane16[n] |= (n >> i) & 1 ? uint64_t{0xFFFF} << (16 * i) : 0u;
            }
    }
};
constexpr NibbleLanes kNibbleLanes;

// A colour in a format, as the bytes of one pixel.
struct ShapeColour {
    // Smaller formats fill only the first 2 or 4 bytes. The alignment is needed by the aligned
    // load in fillTile.
    alignas(16) uint8_t bytes[16];
};

// Overwrites the masked pixels with the colour, without blending. The tile is stored as four
// strips of 4 columns by 16 rows, one after the other, so each nibble of a row mask maps onto four
// adjacent pixels in memory.
template <uint32_t Bytes>
void fillTile(uint8_t* tile, const TileCoverageMask& mask, const ShapeColour& colour) {
    uint32_t all = 0xFFFF, any = 0;
    for (uint16_t row : mask.rows) {
        all &= row;
        any |= row;
    }
    if (!any) return;
    // At 16 bytes a pixel the colour already fills the vector; the smaller formats repeat it
    // across the lanes.
    __m128i wide = _mm_load_si128(reinterpret_cast<const __m128i*>(colour.bytes));
    if constexpr (Bytes == 2) wide = _mm_set1_epi16(static_cast<int16_t>(readAt<uint16_t>(colour.bytes)));
    if constexpr (Bytes == 4) wide = _mm_set1_epi32(static_cast<int32_t>(readAt<uint32_t>(colour.bytes)));
    if (all == 0xFFFF) {
        // 256 pixels make 16 * Bytes vectors, so a 2-byte format takes 32 stores.
        for (uint32_t k = 0; k < 16 * Bytes; ++k) simd::store(tile + 16 * k, wide);
        return;
    }
    for (uint32_t s = 0; s < 4; ++s)
        for (uint32_t r = 0; r < 16; ++r) {
            const uint32_t nibble = (mask.rows[r] >> (4 * s)) & 15u;
            if (!nibble) continue;
            // Strip 1, row 2 starts at pixel 64 + 8 = 72, which is byte 288 in a 4-byte format.
            uint8_t* at = tile + (s * 64 + r * 4) * Bytes;
            if constexpr (Bytes == 2) {
                const uint64_t lanes = kNibbleLanes.lane16[nibble];
                // Unselected pixels are written back as read, which keeps the background and
                // earlier strips.
                const uint64_t v =
                    (readAt<uint64_t>(at) & ~lanes) | (static_cast<uint64_t>(_mm_cvtsi128_si64(wide)) & lanes);
                std::memcpy(at, &v, 8);
            } else if constexpr (Bytes == 4) {
                const __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(kNibbleLanes.lane32[nibble]));
                simd::store(at, _mm_or_si128(_mm_and_si128(lanes, wide), _mm_andnot_si128(lanes, simd::load(at))));
            } else {
                for (uint32_t i = 0; i < 4; ++i)
                    if ((nibble >> i) & 1) simd::store(at + 16 * i, wide);
            }
        }
}

// The current colour of a set-colour record in each format; zero before any.
ShapeColour colourL16(uint8_t c0, uint8_t, uint8_t) {
    ShapeColour c{};
    // Fills the low 7 bits with the top bits of c0 so that the range ends at 32767: 255 gives
    // 32640 | 127.
    const uint16_t v = static_cast<uint16_t>(c0 << 7 | c0 >> 1);
    std::memcpy(c.bytes, &v, 2);
    return c;
}
ShapeColour colourL32F(uint8_t c0, uint8_t, uint8_t) {
    ShapeColour c{};
    // Multiplying by 257 widens the byte to 16 bits, 255 to 65535, before the scale to 0 to 1.
    const float v = static_cast<float>(c0 * 257) * (1.0f / 65535.0f);
    std::memcpy(c.bytes, &v, 4);
    return c;
}
ShapeColour colourRgba8(uint8_t c0, uint8_t c1, uint8_t c2) {
    ShapeColour c{};
    // c0 lands in the lowest byte. The record carries no alpha, so it is fixed at 255.
    const uint32_t v = uint32_t{c0} | uint32_t{c1} << 8 | uint32_t{c2} << 16 | 0xFF000000u;
    std::memcpy(c.bytes, &v, 4);
    return c;
}
ShapeColour colourRgba32F(uint8_t c0, uint8_t c1, uint8_t c2) {
    ShapeColour c{};
    const float k = 1.0f / 255.0f;
    const float v[4] = {static_cast<float>(c0) * k, static_cast<float>(c1) * k, static_cast<float>(c2) * k, 1.0f};
    std::memcpy(c.bytes, v, 16);
    return c;
}

using ColourOf = ShapeColour (*)(uint8_t, uint8_t, uint8_t);

// Bytes must be the pixel size of Format, since fillTile derives its offsets from it.
template <uint8_t Format, uint32_t Bytes, ColourOf colourOf>
void fillShapes(KernelTask* task) {
    if (!(task->phase & KernelTaskPhaseRunTile) || !task->outputTile) return;
    const TiledImage* out = task->job->output;
    if (isNullImage(out) || out->format != Format || task->tileX >= (1u << tileColumnsLog2(out)) ||
        task->tileY >= (1u << tileRowsLog2(out)))
        return;
    ShapeTileContext context;
    const uint8_t* p = initShapeTile(&context, task);
    if (!p) return;
    auto* tile = static_cast<uint8_t*>(task->outputTile);
    ShapeColour colour{};
    for (;;) {
        const uint8_t op = *p;
        // An unknown record has no known length, so the walk cannot go past it and stops as at the
        // end record.
        if (op == ShapeOpcodeEnd || op > kShapeOpcodeLast) return;
        if (op == ShapeOpcodeTriangleStrip) {
            TileCoverageMask mask;
            // The builder already returns the next record, hence the continue past the size step
            // below.
            p = buildTriangleStripTileMask(&mask, context, p);
            fillTile<Bytes>(tile, mask, colour);
            continue;
        }
        if (op == ShapeOpcodeSetColor) {
            const auto c = readAt<ShapeSetColorCommand>(p);
            colour = colourOf(c.c0, c.c1, c.c2);
        }
        p += shapeCommandBytes(p);
    }
}

}  // namespace

uint64_t shapeCommandBytes(const uint8_t* command) {
    // These two records have no count field; after a 4-byte set-colour record, offset 4 already
    // belongs to the next one. Widening the count to 64 bits keeps the products below from
    // wrapping.
    const uint64_t n = command[0] == ShapeOpcodeSetColor || command[0] == ShapeOpcodeSkipBlock
                           ? 0
                           : readAt<ShapeCommandHeader>(command).count;
    switch (command[0]) {
        case ShapeOpcodeTriangleStrip:
        case ShapeOpcodeSkipPoints:
            return sizeof(ShapeCommandHeader) + n * sizeof(ShapePoint);
        case ShapeOpcodeSetColor:
            return sizeof(ShapeSetColorCommand);
        case ShapeOpcodeSkipHalves:
            // For n = 3 this is 8 + 18 + 2 = 28, again a multiple of 4.
            return sizeof(ShapeCommandHeader) + 6 * n + (n & 1 ? 2 : 0);
        case ShapeOpcodeSkipBlock:
            return kShapeSkipBlockBytes;
        default:
            return 1;
    }
}

const uint8_t* initShapeTile(ShapeTileContext* context, const KernelTask* task) {
    const TiledImage* out = task->job->output;
    const float w = static_cast<float>(1u << out->log2Width), h = static_cast<float>(1u << out->log2Height);
    context->outputTile = task->outputTile;
    context->tileX = static_cast<int32_t>(task->tileX);
    context->tileY = static_cast<int32_t>(task->tileY);
    context->xScale = 65536.0f * w;
    context->yScale = 65536.0f * h;
    // The image sizes are powers of two, so 16 / w is exact and neighbouring tiles agree on their
    // common bound. At width 64, tile 1 spans 0.25 to 0.5.
    context->left = static_cast<float>(task->tileX) * (16.0f / w);
    context->right = 16.0f / w + context->left;
    context->top = static_cast<float>(task->tileY) * (16.0f / h);
    context->bottom = 16.0f / h + context->top;
    return jobParams<VectorShapeParams>(task->job)->commands;
}

// Swapping a and b gives the same masks: the slope's two signs cancel and the crossings are always
// stepped from the upper point. Triangles sharing an edge therefore agree on which pixels lie on
// each side of it.
void buildEdgeRowMasks(uint16_t rows[16], int32_t tileX, int32_t tileY, ShapeFixedPoint a, ShapeFixedPoint b) {
    std::memset(rows, 0, 16 * sizeof(uint16_t));
    const int64_t xa = a.x, ya = a.y, xb = b.x, yb = b.y, tx = tileX, ty = tileY;
    // Keeps rows whose centre is below the upper end and not below the lower end. An edge from y
    // 2.5 to 5.5 takes rows 3 to 5, and one going on from 5.5 starts at row 6, so no row counts
    // twice at a shared point. A horizontal edge gives f = g + 1 and leaves at the next test,
    // before the division by its height.
    const int64_t f = (minOf(ya, yb) + 32768) >> 16, g = (maxOf(ya, yb) - 32768) >> 16;
    if (f > g || (f >> 4) > ty || (g >> 4) < ty || ((minOf(xa, xb) + 32768) >> 20) > tx) return;
    const int64_t first = clampRow(f - 16 * ty), last = clampRow(g - 16 * ty);
    // The edge lies left of every pixel centre in the tile, so whole rows are to its right.
    if (((maxOf(xa, xb) - 32768) >> 20) < tx) return fullRows(rows, first, last);
    const float slope = static_cast<float>(xa - xb) / static_cast<float>(ya - yb);
    const int64_t l = truncToInt64(slope * 65536.0f + 0.5f);
    const bool aFirst = ya <= yb;
    const int64_t xp = aFirst ? xa : xb, yp = aFirst ? ya : yb;
    // The crossing at the centre of the tile's row 0, plus half a pixel. With that bias, the shift
    // by 16 gives the first column whose centre is right of the edge: 3.4 gives column 3, 3.5
    // gives column 4.
    const int64_t x0 = xp + truncToInt64(static_cast<float>(16 * ty * 65536 + 32768 - yp) * slope) + 32768;
    // A shift by 20 turns a biased crossing into a tile column. Crossings change steadily from row
    // to row, so the first and last rows bound the ones between.
    const int64_t m = (l * first + x0) >> 20, o = (l * last + x0) >> 20;
    if (minOf(m, o) > tx) return;
    if (maxOf(m, o) < tx) return fullRows(rows, first, last);
    const int64_t start = x0 - (tx << 20);
    // For the same reason, if both end rows fit 32 bits, all rows between them do; otherwise the
    // 64-bit loop below does the work.
    if (fitsInt32(start + first * l) && fitsInt32(start + last * l))
        return crossingRows(rows, first, last, static_cast<int32_t>(start), static_cast<int32_t>(l));
    for (int64_t r = first; r <= last; ++r) {
        const int64_t c = (start + r * l) >> 16;
        rows[r] = c <= 0 ? 0xFFFF : (c >= 16 ? 0 : static_cast<uint16_t>(0xFFFFu << c));
    }
}

const uint8_t* buildTriangleStripTileMask(TileCoverageMask* mask, const ShapeTileContext& context,
                                          const uint8_t* command) {
    std::memset(mask->rows, 0, sizeof mask->rows);
    const uint64_t n = readAt<ShapeCommandHeader>(command).count;
    const uint8_t* points = command + sizeof(ShapeCommandHeader);
    const uint8_t* next = points + n * sizeof(ShapePoint);
    // Fewer than three points make no triangle, and the window below would read past the record.
    if (n < 3) return next;
    const auto pointAt = [&](uint64_t k) { return readAt<ShapePoint>(points + k * sizeof(ShapePoint)); };
    // A window of three points; the edge (p_k+1, p_k+2) of a drawn triangle
    // is the first edge of the next one.
    ShapePoint p[3] = {pointAt(0), pointAt(1), pointAt(2)};
    uint32_t flags[3] = {boundFlags(context, p[0]), boundFlags(context, p[1]), boundFlags(context, p[2])};
    // Holds the edge between the window's first two points, valid only if the previous triangle
    // was drawn; a skipped one never computed it.
    uint16_t shared[16];
    bool sharedValid = false;
    for (uint64_t k = 0;;) {
        if ((flags[0] | flags[1] | flags[2]) == AllSides) {
            const ShapeFixedPoint q0 = toFixed(context, p[0]), q1 = toFixed(context, p[1]), q2 = toFixed(context, p[2]);
            uint16_t e02[16], e12[16];
            if (!sharedValid) buildEdgeRowMasks(shared, context.tileX, context.tileY, q0, q1);
            buildEdgeRowMasks(e02, context.tileX, context.tileY, q0, q2);
            buildEdgeRowMasks(e12, context.tileX, context.tileY, q1, q2);
            for (uint32_t r = 0; r < 16; ++r) {
                // Crossings at columns 3 and 9 give 0xFFF8 ^ 0xFE00 = 0x01F8, columns 3 to 8,
                // whatever the winding. Triangles are joined by or, so pixels covered twice stay
                // set instead of cancelling.
                mask->rows[r] |= static_cast<uint16_t>(shared[r] ^ e02[r] ^ e12[r]);
                shared[r] = e12[r];
            }
            sharedValid = true;
        } else {
            sharedValid = false;
        }
        // n points give n - 2 triangles: with n = 5, k runs from 0 to 2.
        if (++k + 2 >= n) break;
        p[0] = p[1];
        p[1] = p[2];
        p[2] = pointAt(k + 2);
        flags[0] = flags[1];
        flags[1] = flags[2];
        flags[2] = boundFlags(context, p[2]);
    }
    return next;
}

void fillShapesL16(KernelTask* task) { fillShapes<PixelFormatL16, 2, colourL16>(task); }
void fillShapesL32F(KernelTask* task) { fillShapes<PixelFormatL32F, 4, colourL32F>(task); }
void fillShapesRgba8(KernelTask* task) { fillShapes<PixelFormatRgba8, 4, colourRgba8>(task); }
void fillShapesRgba32F(KernelTask* task) { fillShapes<PixelFormatRgba32F, 16, colourRgba32F>(task); }

void registerKernelsFamily24() {
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyVectorShape);
    // The position here is the entry's index in the family table, so the order must stay as it is.
    const KernelEntry entries[4] = {fillShapesL16, fillShapesL32F, fillShapesRgba8, fillShapesRgba32F};
    for (uint32_t v = 0; v < 4 && v < kernelFamilyEntryCount(KernelFamilyVectorShape); ++v)
        table[v] = KernelDescriptor{entries[v], {0, 0}};
}

}  // namespace quorvelin
