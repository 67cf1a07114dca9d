/*
 * Checks a tile-based rasteriser of triangle strips by drawing the same encoded command list
 * twice, once with the kernel and once with a slow scalar model, and comparing the images bit by
 * bit. Commands encodes the list, runShapes hands it to the kernel, and modelDraw replays it from
 * the start for each 16 x 16 tile, taking row masks from modelEdge. Other tests need no model:
 * they read coverage off a grey image and hold it against hand-worked pixels or double-precision
 * geometry. The last one calls the edge mask builder directly. Comparisons against the model need
 * both images to start with equal contents, because uncovered pixels keep their background.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/pixel_format.h"
#include "graph/kernel_dispatch.h"
#include "kernels/image/kernel_fixture.h"
#include "kernels/pattern/vector_shape.h"

namespace quorvelin {
namespace {

using test::TestImage;

constexpr uint8_t kFormats[4] = {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F};

// ---- Command lists ---------------------------------------------------------------------------
// Built to their exact size, so that a read past the end-of-list byte leaves
// the allocation.
struct Commands {
    // The encoded records back to back. The kernel gets a raw pointer into this vector, so the
    // object has to outlive the run.
    std::vector<uint8_t> bytes;
    // Appends the low byte first, so 3 becomes 03 00 00 00. modelDraw copies these bytes straight
    // back into a uint32_t, which gives the same number on a little-endian host.
    void word(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // A four-byte record without a count. The grey formats use c0 alone, which is why the other
    // two default to 0.
    Commands& color(uint8_t c0, uint8_t c1 = 0, uint8_t c2 = 0) {
        bytes.insert(bytes.end(), {ShapeOpcodeSetColor, c0, c1, c2});
        return *this;
    }
    // Opcode, three filler bytes, the point count at offset 4, then x and y as float bits from
    // offset 8: 8 + 8n bytes in total. The filler is non-zero, so a reader that took more than the
    // first byte as the opcode would go astray. Passing ShapeOpcodeSkipPoints gives a record of
    // the same layout that must draw nothing.
    Commands& strip(const std::vector<ShapePoint>& points, uint8_t opcode = ShapeOpcodeTriangleStrip) {
        bytes.insert(bytes.end(), {opcode, 0xAA, 0xBB, 0xCC});
        word(static_cast<uint32_t>(points.size()));
        for (const ShapePoint& p : points) {
            word(test::floatToBits(p.x));
            word(test::floatToBits(p.y));
        }
        return *this;
    }
    // Opcode 4: n six-byte items, padded to a multiple of 4.
    Commands& halves(uint32_t n, uint8_t fill) {
        bytes.insert(bytes.end(), {ShapeOpcodeSkipHalves, 0, 0, 0});
        word(n);
        // An odd n leaves 6n two bytes short of a multiple of 4: n = 3 gives 18 + 2 bytes, 28 with
        // the header, while n = 2 gives 12 and needs no padding.
        bytes.insert(bytes.end(), 6 * n + (n & 1 ? 2 : 0), fill);
        return *this;
    }
    // Sixteen bytes in all and no count field, so a reader has to know the length from the opcode
    // alone.
    Commands& block(uint8_t fill) {
        bytes.push_back(ShapeOpcodeSkipBlock);
        bytes.insert(bytes.end(), 15, fill);
        return *this;
    }
    Commands& end() {
        bytes.push_back(ShapeOpcodeEnd);
        return *this;
    }
};

// ---- Scalar model ----------------------------------------------------------------------------
int64_t modelTrunc(float v) {
    // Casting a NaN or an out-of-range float to an integer is undefined in C++, so these inputs
    // are caught first and get INT64_MIN, the value x86 truncating conversions return.
    if (std::isnan(v) || v >= 9.2e18f || v <= -9.2e18f) return INT64_MIN;
    return static_cast<int64_t>(v);
}
int32_t modelTrunc32(float v) {
    // The bounds are not symmetric: -2^31 fits an int32_t and 2^31 does not. In 16.16 pixels the
    // fallback INT32_MIN stands for -32768, so NaN and far points on either side all land far to
    // the left or top.
    if (std::isnan(v) || v >= 2147483648.0f || v < -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}
// Relies on an arithmetic right shift, which rounds towards minus infinity: -1 >> 4 is -1 where -1
// / 16 is 0. Positions left of or above the image therefore fall in tile -1 and not in tile 0.
int64_t floorShift(int64_t v, int s) { return v >> s; }

// The columns right of edge (a, b) in tile (tx, ty), as the rows and
// crossings of the edge define them.
void modelEdge(uint16_t rows[16], int64_t tx, int64_t ty, int64_t xa, int64_t ya, int64_t xb, int64_t yb) {
    // Cleared before the early returns below, since an all-zero edge is neutral when the caller
    // XORs three of them.
    for (int r = 0; r < 16; ++r) rows[r] = 0;
    const int64_t ymin = std::min(ya, yb), ymax = std::max(ya, yb);
    // f and g are the first and last rows whose centres lie in (ymin, ymax]. From y = 2.5 to 8.5
    // this gives f = 3 and g = 8: the centre on the upper end is left out and the one on the lower
    // end is kept. Two edges meeting at a vertex thus never both count its row when one ends there
    // and the other goes on down.
    const int64_t f = floorShift(ymin + 32768, 16), g = floorShift(ymax - 32768, 16);
    // f > g means that no row centre is crossed, as for a horizontal edge at y = 5, where f = 5
    // and g = 4. Leaving here also keeps ya - yb from being zero in the slope division.
    if (f > g || floorShift(f, 4) > ty || floorShift(g, 4) < ty) return;
    // The first column right of the edge already belongs to a later tile, so nothing in this one
    // is set.
    if (floorShift(std::min(xa, xb) + 32768, 20) > tx) return;
    const int64_t f1 = std::clamp<int64_t>(f - 16 * ty, 0, 15), g1 = std::clamp<int64_t>(g - 16 * ty, 0, 15);
    // True when even the rightmost end lies left of the tile's first pixel centre. All sixteen
    // columns are then set and no crossing is computed.
    bool full = floorShift(std::max(xa, xb) - 32768, 20) < tx;
    std::vector<int64_t> cross(16, 0);
    if (!full) {
        // Deliberately single precision: the result is compared bit for bit, so the rounding of
        // the slope is part of what the model defines.
        const float slope = static_cast<float>(xa - xb) / static_cast<float>(ya - yb);
        // The step in x from one row to the next, in 16.16.
        const int64_t l = modelTrunc(slope * 65536.0f + 0.5f);
        const int64_t xp = ya <= yb ? xa : xb, yp = ya <= yb ? ya : yb;
        // The distance from the upper end point to the centre of the tile's row 0; 32768 is half a
        // pixel. It is negative when the edge starts below that centre.
        const float dy = static_cast<float>(ty * 16 * 65536 + 32768 - yp);
        // The added half pixel turns the crossing into the first column whose centre is strictly
        // right of it once shifted by 16: a crossing at 5.5 becomes 6.0, so column 5, whose centre
        // lies on the edge, stays out.
        const int64_t x0 = xp + modelTrunc(dy * slope) + 32768;
        // A straight edge has its extreme crossings at its first and last rows, so the tile
        // columns of these two settle whether every row is empty or full.
        const int64_t m = floorShift(l * f1 + x0, 20), o = floorShift(l * g1 + x0, 20);
        if (std::min(m, o) > tx) return;
        full = std::max(m, o) < tx;
        // Crossings are taken relative to the tile's left edge. After clamping, 0 sets the whole
        // row and 16 sets none of it.
        for (int64_t r = f1; r <= g1; ++r)
            cross[r] = std::clamp<int64_t>(floorShift(x0 + r * l - (tx << 20), 16), 0, 16);
    }
    // Bit j stands for column j, the lowest bit being the leftmost pixel. Rows outside f1 to g1
    // stay zero.
    for (int64_t r = f1; r <= g1; ++r) {
        uint32_t bitsSet = 0;
        for (int j = 0; j < 16; ++j)
            if (full || j >= cross[r]) bitsSet |= 1u << j;
        rows[r] = static_cast<uint16_t>(bitsSet);
    }
}

// Large enough for four floats. Smaller formats use the first bytes, and callers compare or copy
// just the pixel size of the format.
struct ModelPixel {
    uint8_t bytes[16];
};

ModelPixel modelColour(uint8_t format, uint8_t c0, uint8_t c1, uint8_t c2) {
    ModelPixel p{};
    if (format == PixelFormatL16) {
        // Widens 8 bits to 15 by repeating the top bits at the bottom, so both ends are exact: 255
        // gives 32640 + 127 = 32767, and 128 gives 16384 + 64 = 16448.
        const uint16_t v = static_cast<uint16_t>((c0 << 7) | (c0 >> 1));
        std::memcpy(p.bytes, &v, 2);
    } else if (format == PixelFormatL32F) {
        // Multiplying by 257 takes 255 to 65535. The reciprocal is multiplied, not divided by,
        // because the two can differ in the last bit and the tests compare bits.
        const float v = static_cast<float>(c0 * 257) * (1.0f / 65535.0f);
        std::memcpy(p.bytes, &v, 4);
    } else if (format == PixelFormatRgba8) {
        const uint8_t v[4] = {c0, c1, c2, 255};
        std::memcpy(p.bytes, v, 4);
    } else {
        const float k = 1.0f / 255.0f;
        const float v[4] = {c0 * k, c1 * k, c2 * k, 1.0f};
        std::memcpy(p.bytes, v, 16);
    }
    return p;
}

// Runs the list over the model image, tile by tile.
void modelDraw(TestImage& img, const std::vector<uint8_t>& list) {
    const uint8_t format = img.record.format;
    const uint32_t bytes = test::pixelSize(format);
    const uint32_t W = img.width(), H = img.height();
    // Points are given as fractions of the image; these factors turn them into 16.16 pixels. On a
    // 16-pixel width, x = 0.25 becomes 262144, which is 4.0.
    const float xs = 65536.0f * W, ys = 65536.0f * H;
    for (uint32_t ty = 0; ty < H / 16; ++ty)
        for (uint32_t tx = 0; tx < W / 16; ++tx) {
            // The tile's borders in the same fractions as the points, for the bounding-box test
            // below.
            const float left = tx * (16.0f / W), right = 16.0f / W + left;
            const float top = ty * (16.0f / H), bottom = 16.0f / H + top;
            // Starts at zero for every tile, as the list is replayed from its beginning. A strip
            // ahead of any colour record thus writes zero bytes everywhere.
            ModelPixel colour{};
            size_t at = 0;
            // An opcode above 5 ends the list as well, since its length is not known.
            while (list[at] != ShapeOpcodeEnd && list[at] <= 5) {
                const uint8_t op = list[at];
                uint32_t n = 0;
                // Opcodes 3 and 5 have no count. At offset 4 a colour record is already over, and
                // the bytes there belong to the next one.
                if (op != 3 && op != 5) std::memcpy(&n, &list[at + 4], 4);
                if (op == ShapeOpcodeSetColor) colour = modelColour(format, list[at + 1], list[at + 2], list[at + 3]);
                if (op == ShapeOpcodeTriangleStrip) {
                    std::vector<ShapePoint> pts(n);
                    if (n) std::memcpy(pts.data(), &list[at + 8], 8 * size_t{n});
                    // Collects the union of the strip's triangles, so that shared or overlapping
                    // areas are painted once per strip.
                    uint16_t mask[16] = {};
                    // Written as k + 2 < n because n - 2 would wrap around for strips of fewer
                    // than two points.
                    for (uint32_t k = 0; k + 2 < n; ++k) {
                        // A triangle is skipped unless its bounding box touches the tile. A NaN
                        // coordinate fails every comparison and sets no flag, but the other
                        // vertices can still let the triangle through.
                        bool xl = false, xr = false, yt = false, yb = false;
                        for (uint32_t v = k; v < k + 3; ++v) {
                            xl |= pts[v].x < right;
                            xr |= pts[v].x >= left;
                            yt |= pts[v].y < bottom;
                            yb |= pts[v].y >= top;
                        }
                        if (!(xl && xr && yt && yb)) continue;
                        int64_t X[3], Y[3];
                        for (int v = 0; v < 3; ++v) {
                            // Vertices become 16.16 integers before any edge is built, so
                            // triangles sharing a vertex use exactly the same position.
                            X[v] = modelTrunc32(pts[k + v].x * xs + 0.5f);
                            Y[v] = modelTrunc32(pts[k + v].y * ys + 0.5f);
                        }
                        uint16_t e[3][16];
                        modelEdge(e[0], tx, ty, X[0], Y[0], X[1], Y[1]);
                        modelEdge(e[1], tx, ty, X[0], Y[0], X[2], Y[2]);
                        modelEdge(e[2], tx, ty, X[1], Y[1], X[2], Y[2]);
                        // Each edge mask marks everything to its right, so a pixel inside has an
                        // odd number of edges on its left and survives the XOR. With crossings at
                        // 4 and 12, bits 4 to 15 XOR bits 12 to 15 leave 4 to 11. Neither the
                        // winding nor the order of the vertices matters.
                        for (int r = 0; r < 16; ++r) mask[r] |= static_cast<uint16_t>(e[0][r] ^ e[1][r] ^ e[2][r]);
                    }
                    for (uint32_t r = 0; r < 16; ++r)
                        for (uint32_t j = 0; j < 16; ++j)
                            if ((mask[r] >> j) & 1) std::memcpy(img.at(tx * 16 + j, ty * 16 + r), colour.bytes, bytes);
                }
                // Computed in 64 bits so that a large count cannot wrap. These lengths must match
                // what Commands emits, or every later record would be read from the wrong place.
                const uint64_t len = op == 1 || op == 2 ? 8 + 8ull * n
                                     : op == 3          ? 4
                                     : op == 4          ? 8 + 6ull * n + (n & 1 ? 2 : 0)
                                                        : 16;
                at += len;
            }
        }
}

// ---- Running the kernel ----------------------------------------------------------------------
void runShapes(TestImage& img, const std::vector<uint8_t>& list) {
    const uint8_t format = img.record.format;
    // The kernel is chosen by a code with the family in the high byte and the variant for the
    // pixel format in the low byte.
    KernelJob job = test::makeJob((KernelFamilyVectorShape << 8) | KernelVariantIndex(format), img.image(), nullptr);
    // Only a pointer is stored, with no length, so the list has to carry its own end byte and stay
    // alive until runTiles returns.
    jobParams<VectorShapeParams>(&job)->commands = list.data();
    test::runTiles(&job);
}

// The same seed and image size give the same bytes, which is how callers prepare two equal images
// without copying.
void fillBackground(TestImage& img, uint32_t seed) {
    std::mt19937 rng(seed);
    // Random bits: float backgrounds may hold NaNs, compared by bits.
    auto* p = static_cast<uint8_t*>(img.record.pixels);
    for (uint64_t i = 0; i < imageByteSize(img.image()); ++i) p[i] = static_cast<uint8_t>(rng());
}

// Compares bytes, so equal NaNs match while 0.0 and -0.0 differ. On a mismatch, where names the
// first differing pixel in row order; otherwise it is left as it was.
bool samePixels(TestImage& a, TestImage& b, std::string* where) {
    const uint32_t bytes = test::pixelSize(a.record.format);
    for (uint32_t y = 0; y < a.height(); ++y)
        for (uint32_t x = 0; x < a.width(); ++x)
            if (std::memcmp(a.at(x, y), b.at(x, y), bytes) != 0) {
                *where = "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
                return false;
            }
    return true;
}

// Coverage of a grey 16-bit image drawn in colour 255 over zero.
std::vector<std::vector<bool>> coverageOf(uint32_t lw, uint32_t lh, const std::vector<uint8_t>& list) {
    TestImage img(lw, lh, PixelFormatL16);
    runShapes(img, list);
    // Indexed as [y][x], row first.
    std::vector<std::vector<bool>> c(img.height(), std::vector<bool>(img.width()));
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x) c[y][x] = img.get<uint16_t>(x, y) != 0;
    return c;
}

// Colour 255 matters here: coverageOf tells drawn pixels from the rest by their being non-zero.
std::vector<uint8_t> oneStrip(const std::vector<ShapePoint>& points) {
    Commands c;
    c.color(255).strip(points).end();
    return c.bytes;
}

// ---- Tests -----------------------------------------------------------------------------------
TEST(VectorShapeKernel, RandomListsMatchTheModelInEveryFormat) {
    // Base-2 logarithms of width and height, so {6, 5} is 64 x 32. None is below 4, which makes
    // one tile the smallest image.
    const uint32_t sizes[][2] = {{4, 4}, {6, 5}, {5, 7}, {8, 4}, {4, 6}};
    std::mt19937 rng(7);
    // Reaches past 0 and 1 on both sides so that many triangles are cut by the image border.
    std::uniform_real_distribution<float> coord(-0.3f, 1.3f);
    for (uint8_t format : kFormats)
        for (const auto& s : sizes)
            for (uint32_t trial = 0; trial < 6; ++trial) {
                Commands c;
                const uint32_t commands = 1 + rng() % 8;
                for (uint32_t k = 0; k < commands; ++k) {
                    switch (rng() % 6) {
                        case 0:
                            c.color(static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                    static_cast<uint8_t>(rng()));
                            break;
                        case 1:
                            // The fill bytes here and in the block below are valid opcodes
                            // themselves, so a wrong record length makes the reader run into false
                            // commands.
                            c.halves(rng() % 4, 0x01);
                            break;
                        case 2:
                            c.block(0x03);
                            break;
                        default: {
                            // From 0 to 8 points, which includes strips too short to hold a
                            // triangle.
                            std::vector<ShapePoint> pts(rng() % 9);
                            // Points on a coarse grid land on pixel centres and
                            // borders, where the inclusion rules decide.
                            const bool grid = rng() % 2;
                            for (ShapePoint& p : pts) {
                                p = {coord(rng), coord(rng)};
                                // On a 16-pixel side a step of 1/32 is half a pixel, so points
                                // fall on borders and centres alike; on a 64-pixel side it is two
                                // pixels, which hits borders only.
                                if (grid) p = {std::round(p.x * 32) / 32, std::round(p.y * 32) / 32};
                            }
                            c.strip(pts, rng() % 5 == 0 ? ShapeOpcodeSkipPoints : ShapeOpcodeTriangleStrip);
                        }
                    }
                }
                c.end();
                TestImage got(s[0], s[1], format), want(s[0], s[1], format);
                // Both images take the same seed, so pixels that neither side draws compare equal
                // too.
                fillBackground(got, trial * 31 + s[0]);
                fillBackground(want, trial * 31 + s[0]);
                runShapes(got, c.bytes);
                modelDraw(want, c.bytes);
                std::string where;
                ASSERT_TRUE(samePixels(got, want, &where)) << "format " << int(format) << " size " << s[0] << "x"
                                                           << s[1] << " trial " << trial << " at " << where;
            }
}

TEST(VectorShapeKernel, FarPointsOnTheWidestImageMatchTheModel) {
    // Points near the ends of the 16.16 range on a 16384-wide image: the
    // crossings of a row, taken from a tile's left edge, leave 32 bits.
    std::mt19937 rng(5);
    // 1.95 times 16384 is about 31949 pixels, just inside the 32768 that signed 16.16 can hold, so
    // no vertex falls back to INT32_MIN.
    std::uniform_real_distribution<float> x(-1.95f, 1.95f), y(-0.5f, 1.5f);
    for (uint32_t trial = 0; trial < 4; ++trial) {
        Commands c;
        c.color(200);
        std::vector<ShapePoint> pts(6);
        for (ShapePoint& p : pts) p = {x(rng), y(rng)};
        c.strip(pts).end();
        TestImage got(14, 4, PixelFormatL16), want(14, 4, PixelFormatL16);
        runShapes(got, c.bytes);
        modelDraw(want, c.bytes);
        std::string where;
        ASSERT_TRUE(samePixels(got, want, &where)) << "trial " << trial << " at " << where;
    }
}

TEST(VectorShapeKernel, SquareCoversTheCentresInside) {
    // Columns and rows 4 to 11 of a 16 x 16 image: centres in (4, 12].
    const auto c = coverageOf(4, 4, oneStrip({{0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0.75f}, {0.75f, 0.75f}}));
    uint32_t count = 0;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            const bool inside = x >= 4 && x <= 11 && y >= 4 && y <= 11;
            EXPECT_EQ(c[y][x], inside) << x << ", " << y;
            count += c[y][x];
        }
    // 8 x 8 pixels: the diagonal shared by the strip's two triangles leaves no gap.
    EXPECT_EQ(count, 64u);
}

TEST(VectorShapeKernel, CentresOnTheTopOrLeftAreOutsideOnTheBottomOrRightInside) {
    // Boundaries through pixel centres of a 32 x 32 image: x = 4.5 and 10.5,
    // y = 2.5 and 8.5 (in pixels).
    const float W = 32;
    const auto c = coverageOf(
        5, 5, oneStrip({{4.5f / W, 2.5f / W}, {10.5f / W, 2.5f / W}, {4.5f / W, 8.5f / W}, {10.5f / W, 8.5f / W}}));
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            // Column 4 has its centre at 4.5, on the left side, and is out; column 10 has its
            // centre at 10.5, on the right side, and is in. Rows 2 and 8 behave in the same way.
            const bool inside = x >= 5 && x <= 10 && y >= 3 && y <= 8;
            EXPECT_EQ(c[y][x], inside) << x << ", " << y;
        }
    // A triangle whose slanted edge passes through centres: (0, 0), (8, 8),
    // (0, 8) on a 16 x 16 image holds the centres with x + 0.5 <= y + 0.5
    // strictly right of the left side, the diagonal being the right side.
    const auto t = coverageOf(4, 4, oneStrip({{0, 0}, {0.5f, 0.5f}, {0, 0.5f}}));
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) EXPECT_EQ(t[y][x], y < 8 && x <= y) << x << ", " << y;
}

TEST(VectorShapeKernel, StripsOfFewPointsAndUnions) {
    // 0, 1 or 2 points draw nothing.
    for (size_t n = 0; n < 3; ++n) {
        std::vector<ShapePoint> pts = {{0, 0}, {1, 0}, {0, 1}};
        pts.resize(n);
        const auto c = coverageOf(4, 4, oneStrip(pts));
        for (const auto& row : c)
            for (bool b : row) EXPECT_FALSE(b) << n;
    }
    // Four points: the union of (p0, p1, p2) and (p1, p2, p3), here two
    // triangles meeting at a vertex, not the quadrilateral's hull.
    const auto c = coverageOf(5, 5, oneStrip({{0, 0}, {0.5f, 0.5f}, {0, 1}, {1, 1}}));
    const auto a = coverageOf(5, 5, oneStrip({{0, 0}, {0.5f, 0.5f}, {0, 1}}));
    const auto b = coverageOf(5, 5, oneStrip({{0.5f, 0.5f}, {0, 1}, {1, 1}}));
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) EXPECT_EQ(c[y][x], a[y][x] || b[y][x]) << x << ", " << y;
    EXPECT_FALSE(c[4][20]);  // right of the first triangle, above the second
}

// Pixels clearly inside or outside a triangle, by exact geometry.
TEST(VectorShapeKernel, AgreesWithGeometryAwayFromEdges) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> coord(-0.2f, 1.2f);
    for (uint32_t trial = 0; trial < 200; ++trial) {
        const uint32_t lw = 4 + rng() % 4, lh = 4 + rng() % 4;
        // Doubles and plain signed distances keep this check independent of the fixed-point steps
        // that the model shares with the kernel.
        const double W = 1 << lw, H = 1 << lh;
        ShapePoint p[3];
        for (ShapePoint& q : p) q = {coord(rng), coord(rng)};
        const auto c = coverageOf(lw, lh, oneStrip({p[0], p[1], p[2]}));
        double px[3], py[3];
        for (int v = 0; v < 3; ++v) {
            px[v] = p[v].x * W;
            py[v] = p[v].y * H;
        }
        // Twice the signed area. Its sign gives the winding, used below to turn the distances so
        // that positive means inside.
        const double area = (px[1] - px[0]) * (py[2] - py[0]) - (px[2] - px[0]) * (py[1] - py[0]);
        // Slivers of less than half a square pixel are passed over, since there nearly every
        // centre is close to an edge.
        if (std::fabs(area) < 1) continue;
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const double cx = x + 0.5, cy = y + 0.5;
                bool inside = true, near = false;
                for (int e = 0; e < 3; ++e) {
                    const int i = e, j = (e + 1) % 3;
                    const double ex = px[j] - px[i], ey = py[j] - py[i];
                    // Perpendicular distance in pixels from the centre to the line through the
                    // edge.
                    const double d = (ex * (cy - py[i]) - ey * (cx - px[i])) / std::hypot(ex, ey);
                    const double side = area > 0 ? d : -d;
                    // This close to a line, coordinate rounding and the rule for centres on an
                    // edge may decide either way, so the pixel is not judged.
                    if (std::fabs(side) < 0.02) near = true;
                    if (side < 0) inside = false;
                }
                if (!near) {
                    ASSERT_EQ(c[y][x], inside) << "trial " << trial << " pixel " << x << ", " << y;
                }
            }
    }
}

TEST(VectorShapeKernel, ThinEdgesAcrossLargeImagesKeepTheirCrossings) {
    // A band whose upper edge climbs 0.3 pixel over 4096 columns: its slope
    // times the distance to the top row of the tile exceeds 32-bit 16.16.
    const float W = 4096, H = 16;
    // The lower edge runs from 7.9 to 8.2, between the centres of rows 7 and 8, so row 7 alone can
    // be covered.
    const auto c = coverageOf(12, 4, oneStrip({{0, 7.3f / H}, {1, 7.6f / H}, {0, 7.9f / H}, {1, 8.2f / H}}));
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 4096; ++x) {
            // Row 7's centre (7.5) is below the upper edge from x = 2730.67 on.
            const double edgeY = 7.3 + 0.3 * (x + 0.5) / W;
            const bool inside = y == 7 && edgeY < 7.5;
            // The edge moves about 13653 columns per row, so an error of 1/65536 pixel in y shifts
            // the crossing by about 0.2 columns. Two columns on each side are left unchecked for
            // this.
            if (y == 7 && std::fabs(x + 0.5 - 2730.67) < 2) continue;
            ASSERT_EQ(c[y][x], inside) << x << ", " << y;
        }
}

TEST(VectorShapeKernel, ListsWithoutStripsAndColoursBeforeTheFirstSetColor) {
    for (uint8_t format : kFormats) {
        TestImage got(5, 4, format), want(5, 4, format);
        fillBackground(got, 3);
        fillBackground(want, 3);
        // Begins with the end.
        Commands empty;
        // The colour and strip after the end byte would change the image if the kernel read on.
        empty.end().color(255).strip({{0, 0}, {1, 0}, {0, 1}}).end();
        runShapes(got, empty.bytes);
        std::string where;
        EXPECT_TRUE(samePixels(got, want, &where)) << where;
        // Skipped records of every length change nothing; opcode 4 with n = 3
        // is 28 bytes, with n = 2 20 bytes.
        Commands skips;
        // The skipped strip holds a real triangle, so treating it as a drawn one would show. Its 8
        // + 3 * 8 bytes are the 32 in the sum below.
        skips.halves(3, 1).halves(2, 3).block(1).strip({{0, 0}, {1, 0}, {0, 1}}, ShapeOpcodeSkipPoints).end();
        EXPECT_EQ(skips.bytes.size(), 28u + 20u + 16u + 32u + 1u);
        runShapes(got, skips.bytes);
        EXPECT_TRUE(samePixels(got, want, &where)) << where;
        // A strip before any colour writes zero, not the background.
        Commands black;
        // The slanted side runs through the image's bottom right corner, so this one triangle
        // covers every pixel centre.
        black.strip({{0, 0}, {2, 0}, {0, 2}}).end();
        runShapes(got, black.bytes);
        // Alpha is zero as well, unlike a colour record of 0, 0, 0, which would set it to full.
        const ModelPixel zero{};
        for (uint32_t y = 0; y < got.height(); ++y)
            for (uint32_t x = 0; x < got.width(); ++x)
                ASSERT_EQ(std::memcmp(got.at(x, y), zero.bytes, test::pixelSize(format)), 0) << x << ", " << y;
        // A later strip overwrites an earlier one with its own colour.
        Commands two;
        // On 32 columns the first strip covers 0 to 15 and the second 8 to 31. Column 3 below lies
        // in the first alone, 10 in the overlap and 30 in the second alone.
        two.color(10, 20, 30)
            .strip({{0, 0}, {0.5f, 0}, {0, 1}, {0.5f, 1}})
            .color(200, 100, 50)
            .strip({{0.25f, 0}, {1, 0}, {0.25f, 1}, {1, 1}});
        two.end();
        runShapes(got, two.bytes);
        const ModelPixel first = modelColour(format, 10, 20, 30), second = modelColour(format, 200, 100, 50);
        const uint32_t bytes = test::pixelSize(format);
        for (uint32_t y = 0; y < 16; ++y) {
            EXPECT_EQ(std::memcmp(got.at(3, y), first.bytes, bytes), 0);
            EXPECT_EQ(std::memcmp(got.at(10, y), second.bytes, bytes), 0);
            EXPECT_EQ(std::memcmp(got.at(30, y), second.bytes, bytes), 0);
        }
    }
}

TEST(VectorShapeKernel, ColourValuesPerFormat) {
    // The first pixel of a full tile drawn in colour (c0, 7, 9), channel k.
    const auto value = [](uint8_t format, uint8_t c0, uint32_t k = 0) {
        TestImage img(4, 4, format);
        Commands c;
        c.color(c0, 7, 9).strip({{0, 0}, {1, 0}, {0, 1}, {1, 1}}).end();
        runShapes(img, c.bytes);
        // Must start at zero, because the 16-bit format fills only two of the four bytes.
        uint32_t bits = 0;
        // The offset 4 * k selects a float channel and makes sense for the RGBA float format only;
        // the other formats are read with k = 0.
        std::memcpy(&bits, img.at(5, 5) + 4 * k, format == PixelFormatL16 ? 2 : 4);
        return bits;
    };
    const auto f = [](float v) { return test::floatToBits(v); };
    EXPECT_EQ(value(PixelFormatL16, 255), L16One);
    EXPECT_EQ(value(PixelFormatL16, 128), 16448u);
    EXPECT_EQ(value(PixelFormatL16, 0), 0u);
    EXPECT_EQ(value(PixelFormatL32F, 255), f(1.0f));
    EXPECT_EQ(value(PixelFormatL32F, 0), f(0.0f));
    // Red sits in the lowest byte and the opaque alpha in the highest.
    EXPECT_EQ(value(PixelFormatRgba8, 200), 200u | 7u << 8 | 9u << 16 | 0xFFu << 24);
    EXPECT_EQ(value(PixelFormatRgba32F, 255, 0), f(1.0f));
    EXPECT_EQ(value(PixelFormatRgba32F, 255, 1), f(7.0f * (1.0f / 255.0f)));
    EXPECT_EQ(value(PixelFormatRgba32F, 255, 3), f(1.0f));
}

TEST(VectorShapeKernel, WildPointsStayInTheirTiles) {
    // NaN, infinities and points far outside: whatever they draw stays in the
    // image (the sanitizer build checks the writes), and the list is read only
    // up to its end byte.
    const float inf = INFINITY, nan = NAN;
    Commands c;
    c.color(255).strip({{nan, 0}, {1, nan}, {0, 1}, {inf, -inf}, {-1e9f, 1e9f}, {0.5f, 0.5f}, {3e4f, -3e4f}});
    c.strip({{-1e6f, 0.5f}, {1e6f, 0.5f}, {-1e6f, 0.51f}, {1e6f, 0.52f}}).end();
    for (uint8_t format : kFormats) {
        // Nothing is asserted in this loop; it only has to finish without a stray write or read.
        TestImage img(7, 5, format);
        runShapes(img, c.bytes);
    }
    // The padding behind the image is not written.
    TestImage img(4, 4, PixelFormatRgba32F);
    // Marks the whole allocation before drawing, so any later change behind the pixels is visible.
    std::memset(img.bytes.data(), 0x5A, img.bytes.size());
    runShapes(img, c.bytes);
    // 16 x 16 pixels of 16 bytes each, counted from the pixel pointer and not from the start of
    // the allocation.
    const uint8_t* pad = static_cast<uint8_t*>(img.record.pixels) + 16 * 16 * 16;
    for (const uint8_t* p = pad; p < img.bytes.data() + img.bytes.size(); ++p) ASSERT_EQ(*p, 0x5A);
}

TEST(VectorShapeKernel, EdgeMasksSettleWholeRowsAndClipToTheTile) {
    // Reused across the calls without clearing, so each call must write all sixteen rows, the
    // empty ones included.
    uint16_t rows[16];
    // Wholly left of tile 1: the edge's rows are full.
    buildEdgeRowMasks(rows, 1, 0, {2 << 16, 3 << 16}, {4 << 16, 9 << 16});
    // The edge runs from y = 3 to y = 9, which takes in the centres 3.5 to 8.5.
    for (int r = 0; r < 16; ++r) EXPECT_EQ(rows[r], r >= 3 && r <= 8 ? 0xFFFF : 0) << r;
    // Wholly right of tile 0: nothing.
    buildEdgeRowMasks(rows, 0, 0, {20 << 16, 0}, {30 << 16, 16 << 16});
    for (uint16_t row : rows) EXPECT_EQ(row, 0);
    // A vertical edge at x = 5.5 (through centres): columns 6 to 15 are right
    // of it, 5 is on it; rows 0 to 15 of tile (0, 1) from an edge reaching
    // from y = -100 to 100 pixels.
    buildEdgeRowMasks(rows, 0, 1, {(5 << 16) + 32768, -(100 << 16)}, {(5 << 16) + 32768, 100 << 16});
    // 0xFFC0 has bits 6 to 15 set.
    for (uint16_t row : rows) EXPECT_EQ(row, 0xFFC0);
    // Horizontal: no rows.
    buildEdgeRowMasks(rows, 0, 0, {0, 5 << 16}, {16 << 16, 5 << 16});
    // The previous call left every row at 0xFFC0, so this also shows that an edge without rows
    // clears the array.
    for (uint16_t row : rows) EXPECT_EQ(row, 0);
}

}  // namespace
}  // namespace quorvelin
