// The RGBA 8-bit blend's AVX2 loops against its SSE2 loops: the same bytes in
// every mode and case, and through the whole kernel under every option.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "blend_test_support.h"
#include "kernels/colour/blend.h"
#include "kernels/colour/blend_internal.h"
#include "kernels/image/kernel_fixture.h"
#include "platform/platform.h"

namespace quorvelin {
namespace {

using test::TestImage;
using namespace test::blendtest;

// The two ends of the byte range and both sides of its midpoint, each with its neighbour, where
// rounding and signed tricks tend to differ.
constexpr uint8_t kEdgeBytes[] = {0, 1, 127, 128, 254, 255};
// The same idea for weights, whose full value is 0x8000 and not 0xffff.
constexpr uint16_t kEdgeWeights[] = {0, 1, 0x7fff, 0x8000};

// Every test here asks this first and skips on false, because calling an AVX2 loop on a processor
// without it would fault.
bool haveAvx2() { return (probeProcessorFeatures() & ProcessorFeatureAvx2) != 0; }

// Tile kinds: random bytes, edge bytes only, and every pair of edge bytes
// (background, foreground) in every channel, the alphas included.
void fillTiles(uint32_t kind, std::mt19937& rng, uint8_t* background, uint8_t* foreground) {
    // A tile is 256 pixels of four bytes. One number is drawn per byte in every kind, even where
    // kind 2 ignores it, so the kind does not shift the random sequence that follows.
    for (uint32_t i = 0; i < 1024; ++i) {
        const uint32_t r = rng();
        if (kind == 0) {
            background[i] = uint8_t(r);
            foreground[i] = uint8_t(r >> 8);
        } else if (kind == 1) {
            background[i] = kEdgeBytes[(r >> 4) % 6];
            foreground[i] = kEdgeBytes[(r >> 12) % 6];
        } else {
            const uint32_t pixel = i / 4, c = i % 4;
            // In channel 0 the background index cycles every pixel and the foreground index every
            // six, so 36 pixels cover all 36 pairs. The other channels are shifted by c one way
            // and, as 5 * c is -c modulo 6, the other way. Pixel 8, channel 1 gives background
            // index 9 % 6 = 3 (128) and foreground index (1 + 5) % 6 = 0 (0).
            background[i] = kEdgeBytes[(pixel + c) % 6];
            foreground[i] = kEdgeBytes[(pixel / 6 + 5 * c) % 6];
        }
    }
}

// Per-pixel weights: random within [0, 0x8000] with the edge weights mixed in.
void fillWeights(std::mt19937& rng, uint16_t* weights) {
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t r = rng();
        // The modulus is 0x8001 because 0x8000 is itself a legal weight. About a third of the
        // weights are edge weights: r = 9 picks index (9 >> 2) % 4 = 2, which is 0x7fff.
        weights[i] = r % 3 == 0 ? kEdgeWeights[(r >> 2) % 4] : uint16_t((r >> 8) % 0x8001);
    }
}

// Walks the two loop tables slot by slot and runs both entries of a slot on identical tiles and
// weights. The comparison is exact, with no tolerance for rounding.
TEST(BlendRgba8Avx2, LoopsGiveTheSse2BytesInEveryModeAndCase) {
    if (!haveAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
    const blend::Rgba8Loops& sse = blend::rgba8LoopsSse2();
    const blend::Rgba8Loops& avx = blend::rgba8LoopsAvx2();
    std::mt19937 rng(1907);
    // Alignment to 32 bytes, the width of an AVX2 register, keeps aligned loads and stores valid
    // in either set of loops.
    alignas(32) uint8_t background[1024], foreground[1024], outSse[1024], outAvx[1024];
    alignas(32) uint16_t weights[256];
    // Opacity vectors: each edge weight in every lane, and distinct lanes so
    // that a lane taken from the wrong pixel shows.
    std::vector<std::vector<uint16_t>> opacities;
    for (uint16_t w : kEdgeWeights) opacities.push_back(std::vector<uint16_t>(8, w));
    // Eight 16-bit lanes make one 16-byte vector. All eight values differ here, whereas the
    // vectors above would hide swapped lanes.
    opacities.push_back({0x8000, 0, 1, 0x7fff, 0x4000, 0x1234, 0x7ffe, 3});
    for (uint32_t row = 0; row < blend::kRgba8Rows; ++row)
        for (uint32_t colourCase = 0; colourCase < blend::kRgba8Cases; ++colourCase)
            for (uint32_t keep = 0; keep < 2; ++keep) {
                const blend::Rgba8Loop a = sse.loop[row][colourCase][keep], b = avx.loop[row][colourCase][keep];
                // A mode and case must be present in both tables or in neither. This has to stop
                // the test on a mismatch, since the check below looks at one pointer and the code
                // then calls both.
                ASSERT_EQ(a == nullptr, b == nullptr) << "row " << row << " case " << colourCase;
                if (!a) continue;
                for (uint32_t kind = 0; kind < 3; ++kind)
                    for (uint32_t w = 0; w <= opacities.size(); ++w) {
                        fillTiles(kind, rng, background, foreground);
                        // The loop runs one step past the five vectors: w from 0 to 4 takes a
                        // vector, and w = 5 takes a weight for each pixel.
                        const bool perPixel = w == opacities.size();
                        if (perPixel)
                            fillWeights(rng, weights);
                        else
                            std::memcpy(weights, opacities[w].data(), 16);
                        blend::TileFrame t{};
                        t.background = background;
                        t.foreground = foreground;
                        // Both outputs start from the same filler, which wipes the last pass. A
                        // byte that just one loop writes then shows as a difference, unless it
                        // happens to be 0xCD.
                        std::memset(outSse, 0xCD, sizeof(outSse));
                        std::memset(outAvx, 0xCD, sizeof(outAvx));
                        t.out = outSse;
                        // The last argument is the weight step. With 0, only the first eight
                        // weights were written for this pass, so a loop must not depend on the
                        // ones after them.
                        a(t, weights, perPixel ? 1 : 0);
                        t.out = outAvx;
                        b(t, weights, perPixel ? 1 : 0);
                        // Comparing byte by byte instead of with memcmp lets a failure name the
                        // pixel, the channel and the two inputs.
                        for (uint32_t i = 0; i < 1024; ++i)
                            ASSERT_EQ(outSse[i], outAvx[i])
                                << "row " << row << " case " << colourCase << " keep " << keep << " tiles " << kind
                                << " weights " << w << " pixel " << i / 4 << " channel " << i % 4 << " background "
                                << int(background[i]) << " foreground " << int(foreground[i]);
                    }
            }
}

// The compositing tail over a blended tile: plain, translucent, weighted by
// an opacity vector or per pixel, for the copy row (which composites the
// foreground itself) and a blending row.
TEST(BlendRgba8Avx2, CompositingGivesTheSse2Bytes) {
    if (!haveAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(4242);
    alignas(32) uint8_t background[1024], foreground[1024], blended[1024], outSse[1024], outAvx[1024];
    alignas(32) uint16_t weights[256];
    // All four combinations of the mask and translucency flags, with neither flag as the plain
    // case.
    const uint32_t modes[] = {0, BlendOptionForegroundTranslucent, BlendOptionHasMask,
                              BlendOptionHasMask | BlendOptionForegroundTranslucent};
    for (uint32_t row : {uint32_t{BlendModeCopy}, uint32_t{BlendModeMultiply}})
        for (uint32_t mode : modes)
            for (uint32_t step = 0; step < 2; ++step)
                for (uint32_t keep = 0; keep < 2; ++keep)
                    for (uint32_t kind = 0; kind < 3; ++kind)
                        for (uint16_t opacity : kEdgeWeights) {
                            fillTiles(kind, rng, background, foreground);
                            for (uint8_t& v : blended) v = uint8_t(rng());
                            // With step 1 the weights are random and opacity plays no part, so the
                            // four opacity passes then act as four more random tiles.
                            if (step)
                                fillWeights(rng, weights);
                            else
                                std::fill(weights, weights + 8, opacity);
                            // The compositing works in place on its third argument, so each side
                            // needs its own copy of the blended tile.
                            std::memcpy(outSse, blended, 1024);
                            std::memcpy(outAvx, blended, 1024);
                            blend::rgba8LoopsSse2().composite(mode, row, outSse, background, foreground, weights,
                                                              step, keep);
                            blend::rgba8LoopsAvx2().composite(mode, row, outAvx, background, foreground, weights,
                                                              step, keep);
                            ASSERT_EQ(0, std::memcmp(outSse, outAvx, 1024))
                                << "row " << row << " mode 0x" << std::hex << mode << std::dec << " step " << step
                                << " keep " << keep << " tiles " << kind << " opacity " << opacity;
                        }
}

// The foreground alpha scan: one odd pixel anywhere makes a tile mixed;
// colour bytes never count.
TEST(BlendRgba8Avx2, AlphaScansAgree) {
    if (!haveAvx2()) GTEST_SKIP() << "no AVX2 on this processor";
    struct Case {
        uint8_t alpha, odd;
        uint32_t want;  // with no odd pixel; a tile with one is mixed (0)
    };
    // Uniform alpha 255 scans as 1 and uniform 0 as 2. The 128 row shows that being uniform is not
    // enough: any other value counts as mixed.
    const Case cases[] = {{255, 254, 1}, {0, 1, 2}, {255, 0, 1}, {0, 255, 2}, {128, 128, 0}};
    std::mt19937 rng(77);
    alignas(32) uint8_t tile[1024];
    // The odd pixels sit at both ends of the tile and beside vector edges: pixels 3 and 4 lie
    // either side of byte 16, pixels 7 and 8 either side of byte 32. -1 means no odd pixel.
    for (const Case& c : cases)
        for (int32_t odd : {-1, 0, 3, 4, 7, 8, 128, 252, 255}) {
            for (uint32_t i = 0; i < 1024; ++i) tile[i] = i % 4 == 3 ? c.alpha : uint8_t(rng());
            if (odd >= 0) tile[4 * odd + 3] = c.odd;
            // With {255, 254, 1} and odd pixel 7, byte 31 becomes 254 and the result must be 0;
            // with -1 it must be 1.
            const uint32_t want = odd >= 0 && c.odd != c.alpha ? 0 : c.want;
            EXPECT_EQ(want, blend::rgba8LoopsSse2().scan(tile)) << int(c.alpha) << " odd pixel " << odd;
            EXPECT_EQ(want, blend::rgba8LoopsAvx2().scan(tile)) << int(c.alpha) << " odd pixel " << odd;
        }
}

// Whole kernels with and without AVX2: the per-tile shortcuts, the mask and
// opacity weights and the compositing tail around the loops.
TEST(BlendRgba8Avx2, KernelsGiveTheSse2BytesUnderEveryOption) {
    const uint32_t real = probeProcessorFeatures();
    if (!(real & ProcessorFeatureAvx2)) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(2712);
    TestImage bg(6, 6, PixelFormatRgba8), fg(6, 6, PixelFormatRgba8), mask(6, 6, PixelFormatL16);
    TestImage outSse(6, 6, PixelFormatRgba8), outAvx(6, 6, PixelFormatRgba8);
    // Foreground tiles opaque, clear or mixed; mask tiles full, empty or mixed.
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            // The image splits into 16 x 16 tiles: 0 is opaque, 1 is clear, 2 and 3 keep mixed
            // alphas. The mask pattern below slants the other way, so tile (0,0) is opaque under a
            // full mask and tile (1,1) opaque under a mixed one.
            const uint32_t tile = (x / 16 + 3 * (y / 16)) % 4;
            for (uint32_t c = 0; c < 4; ++c) {
                const uint32_t r = rng();
                bg.set<uint8_t>(x, y, r % 4 == 0 ? kEdgeBytes[(r >> 2) % 6] : uint8_t(r >> 8), c);
                uint8_t f = r % 5 == 0 ? kEdgeBytes[(r >> 3) % 6] : uint8_t(r >> 16);
                if (c == 3 && tile == 0) f = 255;
                if (c == 3 && tile == 1) f = 0;
                fg.set<uint8_t>(x, y, f, c);
            }
            const uint32_t r = rng();
            // Mask values stop at 0x7fff, unlike the weights above, hence % 3 to leave out the
            // last edge weight and % 0x8000 for the rest.
            uint16_t m = r % 4 == 0 ? kEdgeWeights[(r >> 2) % 3] : uint16_t((r >> 8) % 0x8000);
            if ((x / 16 + y / 16) % 4 == 0) m = 0x7fff;
            if ((x / 16 + y / 16) % 4 == 1) m = 0;
            mask.set<uint16_t>(x, y, m);
        }
    const uint32_t alphaOptions[] = {0, 0x100, 0x200, 0x400, 0x300, 0x500};
    for (uint32_t row = 0; row <= 12; ++row)
        for (uint32_t alpha : alphaOptions) {
            if (alpha && (row == BlendModeCopyAllChannels || row == BlendModePremultipliedOver)) continue;
            for (uint32_t hasMask = 0; hasMask < 2; ++hasMask)
                for (float opacity : {1.0f, 0.6f, 1.0f / 65535.0f})
                    for (uint32_t clip = 0; clip < 2; ++clip) {
                        // Bit 0 of the options turns on the clip rectangle and bit 1 the mask:
                        // alpha option 0x300 with both gives 0x303.
                        BlendParams p = makeParams(alpha | (hasMask ? 2u : 0u) | clip, opacity, 64, 64);
                        if (clip) {
                            // None of the four edges is a multiple of 16, so the clip cuts through
                            // tiles and partly covered ones are tested too.
                            const int32_t rect[4] = {5, 20, 47, 33};
                            std::memcpy(p.clipRect, rect, sizeof(rect));
                        }
                        std::memset(outSse.record.pixels, 0xCD, outSse.bytes.size() - 64);
                        std::memset(outAvx.record.pixels, 0xCD, outAvx.bytes.size() - 64);
                        // Clears only the AVX2 bit, leaving every other feature as the processor
                        // reports it.
                        testhooks::overrideProcessorFeatures(real & ~uint32_t{ProcessorFeatureAvx2});
                        runBlend(PixelFormatRgba8, row, p, outSse, bg, fg, hasMask ? &mask : nullptr);
                        // Zero has to lift the override, not mean a processor without features;
                        // otherwise both runs would take the same path and the comparison would
                        // show nothing.
                        testhooks::overrideProcessorFeatures(0);
                        runBlend(PixelFormatRgba8, row, p, outAvx, bg, fg, hasMask ? &mask : nullptr);
                        ASSERT_EQ(0, std::memcmp(outSse.record.pixels, outAvx.record.pixels, imageByteSize(outSse.image())))
                            << "row " << row << " options 0x" << std::hex << p.options << std::dec << " opacity "
                            << opacity;
                    }
        }
}

}  // namespace
}  // namespace quorvelin
