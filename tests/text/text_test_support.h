// Shared by the text tests: the test font, exact-area coverage of polygons,
// and the 8-bit union the rasteriser composites with.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "render/test_handle_fixture.h"
#include "text/font_cache.h"

namespace quorvelin::testing {

inline const char* kTestFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

inline std::vector<uint8_t> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Point2 {
    double x, y;
};
using Contour = std::vector<Point2>;

// Signed area of a polygon clipped to [x0, x1) x [y0, y1): the integral of
// its winding number over the square.
inline double clippedArea(const Contour& polygon, double x0, double y0, double x1, double y1) {
    Contour poly = polygon;
    auto clip = [&](auto inside, auto cross) {
        Contour out;
        for (size_t i = 0; i < poly.size(); ++i) {
            const Point2 a = poly[i], b = poly[(i + 1) % poly.size()];
            const bool ina = inside(a), inb = inside(b);
            if (ina) out.push_back(a);
            if (ina != inb) out.push_back(cross(a, b));
        }
        poly = out;
    };
    auto atX = [](double x) {
        return [x](Point2 a, Point2 b) { return Point2{x, a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x)}; };
    };
    auto atY = [](double y) {
        return [y](Point2 a, Point2 b) { return Point2{a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y), y}; };
    };
    clip([&](Point2 p) { return p.x >= x0; }, atX(x0));
    clip([&](Point2 p) { return p.x <= x1; }, atX(x1));
    clip([&](Point2 p) { return p.y >= y0; }, atY(y0));
    clip([&](Point2 p) { return p.y <= y1; }, atY(y1));
    double area = 0;
    for (size_t i = 0; i < poly.size(); ++i) {
        const Point2 a = poly[i], b = poly[(i + 1) % poly.size()];
        area += a.x * b.y - b.x * a.y;
    }
    return area * 0.5;
}

inline uint8_t unionByte(uint32_t p, uint32_t u) {
    const uint32_t t = p * u;
    return static_cast<uint8_t>(p + u - ((t + 128 + (t >> 8)) >> 8));
}

// The pixel after compositing coverage k over p.
inline uint8_t compositeCoverage(uint8_t p, double k) {
    k = std::fabs(k);
    if (!(k >= 1.0 / 510)) return p;
    if (k >= 1) return 255;
    return unionByte(p, static_cast<uint32_t>(k * 255 + 0.5));
}

// Reference coverage of the contours (in target space) composited into a
// w x h mask whose first pixel is target pixel (ox, oy).
inline void referenceCoverage(std::vector<uint8_t>& mask, int w, int h, int stride, int ox, int oy,
                              const std::vector<Contour>& contours) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double k = 0;
            for (const Contour& c : contours) k += clippedArea(c, ox + x, oy + y, ox + x + 1, oy + y + 1);
            uint8_t& p = mask[size_t(y) * stride + x];
            p = compositeCoverage(p, k);
        }
}

// The test font loaded into a cache (bytes borrowed) and into FreeType, the
// independent reader the text tests compare with.
class FontFixture : public ContextTest {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        bytes = readFile(kTestFontPath);
        ASSERT_FALSE(bytes.empty());
        initFontCache(&cache);
        entry = findOrLoadFont(&cache, context, bytes.data(), uint32_t(bytes.size()), 0, 1, 0);
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(FT_Init_FreeType(&library), 0);
        ASSERT_EQ(FT_New_Memory_Face(library, bytes.data(), FT_Long(bytes.size()), 0, &face), 0);
    }
    void TearDown() override {
        FT_Done_Face(face);
        FT_Done_FreeType(library);
        freeFontCache(&cache, context);
        ContextTest::TearDown();
    }

    std::vector<uint8_t> bytes;
    FontCache cache;
    FontCacheEntry* entry = nullptr;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
};

}  // namespace quorvelin::testing
