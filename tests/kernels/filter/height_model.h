// Backward differences of a height image by the plain rule, and band runs as
// the dispatch makes them, for the emboss and normal map tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/image/kernel_fixture.h"

namespace quorvelin::test {

// Neighbours of (x, y): the left and upper pixel, wrapping at 0, or the pixel
// itself on a clamped axis.
struct NeighbourPositions {
    uint32_t leftX, upY;
};

inline NeighbourPositions neighbourPositions(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t edgeFlags) {
    const uint32_t leftX = x > 0 ? x - 1 : ((edgeFlags & EdgeFlagNoWrapX) ? x : w - 1);
    const uint32_t upY = y > 0 ? y - 1 : ((edgeFlags & EdgeFlagNoWrapY) ? y : h - 1);
    return NeighbourPositions{leftX, upY};
}

// Height differences of a grey 16-bit height: 16-bit differences.
struct L16Differences {
    uint16_t h;
    int16_t dx, dy;
};
inline L16Differences l16Differences(TestImage& height, uint32_t x, uint32_t y, uint32_t edgeFlags) {
    const NeighbourPositions n = neighbourPositions(x, y, height.width(), height.height(), edgeFlags);
    const uint16_t h = height.get<uint16_t>(x, y);
    return L16Differences{h, static_cast<int16_t>(h - height.get<uint16_t>(n.leftX, y)),
                          static_cast<int16_t>(h - height.get<uint16_t>(x, n.upY))};
}

struct FloatDifferences {
    float h, dx, dy;
};
inline FloatDifferences floatDifferences(TestImage& height, uint32_t x, uint32_t y, uint32_t edgeFlags) {
    const NeighbourPositions n = neighbourPositions(x, y, height.width(), height.height(), edgeFlags);
    const float h = height.get<float>(x, y);
    return FloatDifferences{h, h - height.get<float>(n.leftX, y), h - height.get<float>(x, n.upY)};
}

// The set-up call, then the output cut as the dispatch cuts it (tile columns
// when wider than tall, else tile rows) into bands of `bandTiles`, run last
// band first so that no band can lean on one run before it.
inline void runBands(KernelJob* job, uint32_t bandTiles) {
    KernelTask init{};
    init.job = job;
    init.phase = KernelTaskPhaseInit;
    job->entry(&init);
    const TiledImage* out = job->output;
    const uint32_t columns = 1u << tileColumnsLog2(out), rows = 1u << tileRowsLog2(out);
    const bool byColumns = out->log2Width > out->log2Height;
    const uint32_t extent = byColumns ? columns : rows;
    std::vector<uint32_t> starts;
    for (uint32_t s = 0; s < extent; s += bandTiles) starts.push_back(s);
    std::reverse(starts.begin(), starts.end());
    for (uint32_t s : starts) {
        const uint32_t e = std::min(extent, s + bandTiles);
        if (byColumns)
            runRange(job, s, 0, e, rows);
        else
            runRange(job, 0, s, columns, e);
    }
}

// Image shapes (log2 width, log2 height) the model comparisons run over:
// square, wider, taller, one tile row.
struct Shape {
    uint32_t w, h;
};
inline const std::vector<Shape>& testShapes() {
    static const std::vector<Shape> shapes = {{4, 4}, {6, 5}, {5, 7}, {7, 4}};
    return shapes;
}

// Every test shape, edge mode and band cut (1 and 3 tiles), crossed with a
// list of cases; fn(shape, edge flags, band tiles, case, seed).
template <typename Case, typename Fn>
void forEveryCase(const std::vector<Case>& cases, Fn fn) {
    for (const Shape& shape : testShapes())
        for (uint32_t flags = 0; flags < 4; ++flags)
            for (uint32_t bandTiles : {1u, 3u})
                for (size_t i = 0; i < cases.size(); ++i) {
                    SCOPED_TRACE(::testing::Message() << "log2 size " << shape.w << "x" << shape.h << ", edge flags "
                                                      << flags << ", bands of " << bandTiles << ", case " << i);
                    fn(shape, flags, bandTiles, cases[i],
                       static_cast<uint32_t>(shape.w * 31 + shape.h * 7 + flags * 5 + i));
                }
}

// Compares every output pixel with a model: check(x, y, &why) is false for a
// miss. Reports the count and the first few.
template <typename Check>
::testing::AssertionResult everyPixel(const TestImage& out, Check check) {
    std::ostringstream misses;
    uint32_t count = 0;
    for (uint32_t y = 0; y < out.height(); ++y)
        for (uint32_t x = 0; x < out.width(); ++x) {
            std::string why;
            if (!check(x, y, &why) && ++count <= 4) misses << " (" << x << ", " << y << "): " << why << ";";
        }
    if (count == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << count << " pixels differ:" << misses.str();
}

// The pixel bytes of two images of one size and format are equal.
inline bool samePixels(TestImage& a, TestImage& b) {
    return imageByteSize(a.image()) == imageByteSize(b.image()) &&
           std::memcmp(a.image()->pixels, b.image()->pixels, imageByteSize(a.image())) == 0;
}

inline void fillL16(TestImage& image, std::mt19937& rng, uint16_t limit = 32767) {
    std::uniform_int_distribution<uint32_t> d(0, limit);
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint32_t x = 0; x < image.width(); ++x) image.set<uint16_t>(x, y, static_cast<uint16_t>(d(rng)));
}

inline void fillFloat(TestImage& image, std::mt19937& rng, uint32_t channels, float lo = 0.0f, float hi = 1.0f) {
    std::uniform_real_distribution<float> d(lo, hi);
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint32_t x = 0; x < image.width(); ++x)
            for (uint32_t c = 0; c < channels; ++c) image.set<float>(x, y, d(rng), c);
}

inline void fillBytes(TestImage& image, std::mt19937& rng) {
    std::uniform_int_distribution<uint32_t> d(0, 255);
    for (uint8_t& b : image.bytes) b = static_cast<uint8_t>(d(rng));
}

}  // namespace quorvelin::test
