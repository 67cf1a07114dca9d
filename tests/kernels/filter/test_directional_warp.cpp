/*
 * Checks the tiled directional warp kernels against a scalar model that works one pixel at a time.
 * A map value times a per-axis displacement gives an offset in 1/65536 pixel; the model adds it to
 * the pixel position, splits the sum into a whole pixel and an 8-bit fraction, and blends four
 * source pixels. Most tests fill a source and a map, call runWarp, and compare the output with
 * WarpModel or with a value worked out by hand. Image sizes are given as log2 values, so
 * TestImage(5, 4, ...) is 32 by 16 pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernels/filter/directional_warp.h"
#include "kernels/filter/line_sampling_support.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin {
namespace {

using test::channelsOf;
using test::kWorkingFormats;
using test::mapFormatFor;
using test::TestImage;

constexpr uint32_t kNoWrapBoth = EdgeFlagNoWrapX | EdgeFlagNoWrapY;

// ---- Scalar model, in pixel coordinates --------------------------------------------
struct WarpModel {
    // Held by reference, like the map by pointer, so both images have to outlive the model. Every
    // use here builds it as a temporary beside the images and renders at once.
    TestImage& source;
    TestImage* map;  // null: no displacement
    uint8_t format;
    uint32_t edge;
    DirectionalWarpParams params;

    // Brings a column or row into 0 to size - 1. Clamping repeats the edge pixel. Wrapping takes
    // the remainder twice because % keeps the sign in C++: for size 16, -1 % 16 is -1, and adding
    // 16 before the second remainder gives 15.
    static int64_t axis(int64_t v, int64_t size, bool clamp) {
        if (clamp) return v < 0 ? 0 : (v > size - 1 ? size - 1 : v);
        return ((v % size) + size) % size;
    }
    // A grey 16-bit map value is used as the raw integer, not scaled to [0, 1]; displacementFor
    // puts that scale into the displacement instead. Without a map the result is 0, so every pixel
    // reads its own position.
    float mapValue(uint32_t x, uint32_t y) const {
        if (!map) return 0.0f;
        if (pixelFormatCode(map->record.format) == PixelFormatL16) return static_cast<float>(map->get<uint16_t>(x, y));
        return map->get<float>(x, y);
    }
    // High half of a 16 by 16 bit unsigned product. Both factors stay at or below 65535, so the
    // product fits in 32 bits. The low half is dropped rather than rounded, which the exact
    // integer comparisons depend on.
    static uint16_t P(uint32_t s, uint32_t w) { return static_cast<uint16_t>(((s & 0xffff) * w) >> 16); }

    void pixel(uint32_t x, uint32_t y, uint8_t* out) const {
        const float m = mapValue(x, y);
        // 16.16 position. The sum is unsigned so that it wraps modulo 2^32 where a signed sum
        // would overflow. With x = 3 and a product of 180224 (2.75 pixels) it is 376832, which is
        // 5.75 pixels.
        const int32_t X = static_cast<int32_t>((x << 16) + static_cast<uint32_t>(test::truncateToInt(m * params.displacementX)));
        const int32_t Y = static_cast<int32_t>((y << 16) + static_cast<uint32_t>(test::truncateToInt(m * params.displacementY)));
        // The shift rounds down for negative positions too, so the fraction below never turns
        // negative: X = -98304 (-1.5 pixels) gives x0 = -2 and fx = 128. Only the upper 8 of the
        // 16 fraction bits take part in the blend.
        const int32_t x0 = X >> 16, y0 = Y >> 16;
        const uint32_t fx = static_cast<uint32_t>(X >> 8) & 255, fy = static_cast<uint32_t>(Y >> 8) & 255;
        const int64_t W = source.width(), H = source.height();
        const bool cx = edge & EdgeFlagNoWrapX, cy = edge & EdgeFlagNoWrapY;
        // The right neighbour is x0 + 1 brought into range on its own, not xa + 1. When wrapping,
        // the last column therefore blends with column 0; when clamping, both neighbours beyond an
        // edge become the same column.
        const auto xa = static_cast<uint32_t>(axis(x0, W, cx)), xb = static_cast<uint32_t>(axis(int64_t{x0} + 1, W, cx));
        const auto ya = static_cast<uint32_t>(axis(y0, H, cy)), yb = static_cast<uint32_t>(axis(int64_t{y0} + 1, H, cy));
        for (uint32_t c = 0; c < channelsOf(format); ++c) {
            if (format == PixelFormatL32F || format == PixelFormatRgba32F) {
                const float a = source.get<float>(xa, ya, c), b = source.get<float>(xb, ya, c);
                const float cc = source.get<float>(xa, yb, c), d = source.get<float>(xb, yb, c);
                // A fraction of 255 is 255/256 here, so the second pixel never gets the full
                // weight.
                const float u = static_cast<float>(fx) * (1.0f / 256.0f), v = static_cast<float>(fy) * (1.0f / 256.0f);
                const float top = a + (b - a) * u, bottom = cc + (d - cc) * u;
                const float r = top + (bottom - top) * v;
                std::memcpy(out + 4 * c, &r, 4);
            } else if (format == PixelFormatL16) {
                const uint32_t a = source.get<uint16_t>(xa, ya), b = source.get<uint16_t>(xb, ya);
                const uint32_t cc = source.get<uint16_t>(xa, yb), d = source.get<uint16_t>(xb, yb);
                // 257 stretches 0..255 to 0..65535. For a = 100, b = 300 and fx = 128 the weight
                // is 32896, the products are 50 and 150, and top is 100 - 50 + 150 = 200. Both
                // products are truncated before they are combined, so merging them into one
                // product of b - a would change low bits.
                const uint32_t wx = 257 * fx, wy = 257 * fy;
                const uint16_t top = static_cast<uint16_t>(a - P(a, wx) + P(b, wx));
                const uint16_t bottom = static_cast<uint16_t>(cc - P(cc, wx) + P(d, wx));
                const uint16_t r = static_cast<uint16_t>(top - P(top, wy) + P(bottom, wy));
                std::memcpy(out, &r, 2);
            } else {
                const int32_t a = source.get<uint8_t>(xa, ya, c), b = source.get<uint8_t>(xb, ya, c);
                const int32_t cc = source.get<uint8_t>(xa, yb, c), d = source.get<uint8_t>(xb, yb, c);
                // The horizontal blend is exact in 8.8: a = 10, b = 20 and fx = 128 give 2560 +
                // 1280 = 3840, which is 15.0. The largest value is 256 * 255 = 65280, so 16 bits
                // hold it.
                const uint16_t top = static_cast<uint16_t>(256 * a + (b - a) * static_cast<int32_t>(fx));
                const uint16_t bottom = static_cast<uint16_t>(256 * cc + (d - cc) * static_cast<int32_t>(fx));
                const uint32_t wy = 257 * fy;
                const uint16_t s = static_cast<uint16_t>(top - P(top, wy) + P(bottom, wy));
                // The fraction is cut off only here, after the vertical blend. Narrowing the two
                // rows to bytes first would lose it earlier and give other results.
                out[c] = static_cast<uint8_t>(s >> 8);
            }
        }
    }
    void render(TestImage& out) const {
        for (uint32_t y = 0; y < out.height(); ++y)
            for (uint32_t x = 0; x < out.width(); ++x) pixel(x, y, out.at(x, y));
    }
};

// Runs the entry of the output's format through set-up and every tile, with
// each image in a buffer of its exact size. map may be null (no map).
void runWarp(TestImage& out, TestImage& source, TestImage* map, uint32_t edge, DirectionalWarpParams params) {
    // The job works on its own exactly sized copies, so the result has to be brought back with
    // copyOut after the tiles have run. The parameters have to be in place before runTiles, which
    // includes the set-up.
    test::ExactJob exact(0x1100, out, source, map, edge);
    exact.setParams(params);
    test::runTiles(&exact.job);
    exact.copyOut(out);
}

// The executor's displacement for a map of the given format: a map value of
// 1.0 moves by `pixels`.
float displacementFor(float pixels, uint8_t mapFormat) {
    // Grey 16-bit maps reach 32767 rather than 1.0, and 32767 * 32769 = 2^30 - 1, so the factor
    // makes a full map value move by almost exactly `pixels`. For 2.75 pixels, d is 180224 and the
    // returned displacement is about 5.5 per map unit.
    const float d = pixels * 65536.0f;
    return mapFormat == PixelFormatL16 ? d * test::bitsToFloat(0x38000100u) : d;  // 32769 * 2^-30
}

// ---- Main check: tiles against the model ---------------------------------------------
TEST(DirectionalWarpKernel, MatchesModelInEveryFormatSizeAndAxisMode) {
    struct Size {
        uint32_t w, h;
    };
    // Log2 sizes, from 16 by 16 up to 128 by 32: square, tall and wide images.
    const Size sizes[] = {{4, 4}, {5, 6}, {6, 4}, {7, 5}};
    // Pixels moved by a map value of 1.0, per axis: small, beyond the edges,
    // several image sizes, and past the fixed-point range.
    const float moves[][2] = {{2.75f, -1.3f}, {-9.6f, 13.2f}, {0.0f, -40.5f}, {150.0f, 97.0f}, {-70000.0f, 3e5f}};
    uint32_t seed = 1;
    for (const uint8_t format : kWorkingFormats)
        for (const Size& size : sizes)
            for (uint32_t edge = 0; edge < 4; ++edge)
                for (const auto& move : moves) {
                    // The map format depends on the output format, and the displacement below
                    // depends on the map format. The three have to be chosen together, or the
                    // kernel would treat the map as unusable.
                    const uint8_t mapFormat = mapFormatFor(format);
                    TestImage source(size.w, size.h, format), map(size.w, size.h, mapFormat);
                    TestImage out(size.w, size.h, format), expected(size.w, size.h, format);
                    // Each image takes a fresh seed, so source and map are unrelated and no two
                    // cases share their data.
                    test::fillRandom(source, seed++);
                    // Float maps are signed and may leave [0, 1]; grey 16-bit ones cover 0 to 32767.
                    test::fillRandom(map, seed++, -1.25f, 1.25f);
                    // Past the fixed-point range, -70000 pixels is a displacement of about -4.6e9,
                    // beyond a 32-bit integer. Kernel and model then have to agree on what the
                    // truncation yields, not just on the blend.
                    const DirectionalWarpParams params{displacementFor(move[0], mapFormat),
                                                       displacementFor(move[1], mapFormat)};
                    runWarp(out, source, &map, edge, params);
                    WarpModel{source, &map, format, edge, params}.render(expected);
                    SCOPED_TRACE(::testing::Message() << test::formatName(format) << " " << size.w << "x" << size.h
                                                    << " edge " << edge << " move " << move[0] << "," << move[1]);
                    test::expectSameImage(expected, out, "warp");
                }
}

// Non-finite and huge products: whatever the position, every read stays in
// the source (exact-size buffers) and the result follows the truncation rule.
TEST(DirectionalWarpKernel, NonFiniteDisplacementsStayInsideTheSource) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // NaN is put on one axis at a time, so the other still shows an undisturbed position. Infinity
    // times a map value of 0 is NaN as well. The last pair mixes both kinds of product: with a map
    // value of 0.5, -3e9 gives -1.5e9 and fits in 32 bits, while 1.0 does not.
    const float displacements[][2] = {{nan, 0.0f}, {0.0f, nan}, {inf, -inf}, {1e30f, -1e30f}, {-3e9f, 2.1e9f}};
    uint32_t seed = 100;
    for (const uint8_t format : kWorkingFormats)
        for (uint32_t edge = 0; edge < 4; ++edge)
            for (const auto& d : displacements) {
                TestImage source(5, 4, format), map(5, 4, mapFormatFor(format));
                TestImage out(5, 4, format), expected(5, 4, format);
                test::fillRandom(source, seed++);
                test::fillRandom(map, seed++, -2.0f, 2.0f);
                runWarp(out, source, &map, edge, DirectionalWarpParams{d[0], d[1]});
                WarpModel{source, &map, format, edge, DirectionalWarpParams{d[0], d[1]}}.render(expected);
                SCOPED_TRACE(::testing::Message() << test::formatName(format) << " edge " << edge << " d " << d[0] << ","
                                                << d[1]);
                test::expectSameImage(expected, out, "non-finite");
            }
}

// ---- Maps that move nothing ----------------------------------------------------------
TEST(DirectionalWarpKernel, ZeroMissingOrUnusableMapCopiesTheSource) {
    for (const uint8_t format : kWorkingFormats) {
        const uint8_t mapFormat = mapFormatFor(format);
        // A map in the other of the two map formats, to be ignored rather than read with the wrong
        // pixel size.
        const uint8_t otherMapFormat = mapFormat == PixelFormatL16 ? PixelFormatL32F : PixelFormatL16;
        TestImage source(6, 5, format);
        test::fillRandom(source, 7, -3.0f, 4.0f);
        // zeroMap is never filled: the case relies on a new TestImage holding zeros.
        TestImage zeroMap(6, 5, mapFormat), wrongFormat(6, 5, otherMapFormat), wrongSize(5, 5, mapFormat);
        // The unusable maps hold 0.5 to 1.0, never 0, so a kernel that used them would shift the
        // image visibly. Left at zero they would pass even when read.
        test::fillRandom(wrongFormat, 8, 0.5f, 1.0f);
        test::fillRandom(wrongSize, 9, 0.5f, 1.0f);
        struct Case {
            const char* what;
            TestImage* map;
        };
        const Case cases[] = {{"zero map", &zeroMap}, {"no map", nullptr}, {"map of another format", &wrongFormat},
                              {"map of another size", &wrongSize}};
        for (const Case& c : cases)
            for (uint32_t edge = 0; edge < 4; ++edge) {
                TestImage out(6, 5, format);
                // The displacements are not 0, so the copy has to come from the map. Exact
                // equality is fair in the integer formats too: with both fractions 0 the weights
                // are 0, and the blends return the first pixel unchanged.
                runWarp(out, source, c.map, edge, DirectionalWarpParams{5.5f * 65536.0f, -3.25f * 65536.0f});
                SCOPED_TRACE(::testing::Message() << test::formatName(format) << " " << c.what << " edge " << edge);
                test::expectSameImage(source, out, "copy");
            }
    }
}

// ---- Displacement rules --------------------------------------------------------------
TEST(DirectionalWarpKernel, WholePixelShiftWrapsOrRepeatsTheLastColumn) {
    for (const uint8_t format : {PixelFormatL32F, PixelFormatRgba32F})
        for (const uint32_t edge : {0u, kNoWrapBoth}) {
            TestImage source(5, 4, format), map(5, 4, PixelFormatL32F), out(5, 4, format);
            test::fillRandom(source, 11);
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 32; ++x) map.set<float>(x, y, 1.0f);
            runWarp(out, source, &map, edge, DirectionalWarpParams{3.0f * 65536.0f, 0.0f});
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 32; ++x) {
                    // A positive displacement reads further right, so the picture moves left.
                    // Column 30 reads column 33, which is 1 when wrapping and 31 when clamped. The
                    // offset is a whole number of pixels, so the second column has weight 0 and
                    // the bytes match exactly.
                    const uint32_t from = edge ? std::min(x + 3, 31u) : (x + 3) % 32;
                    ASSERT_EQ(0, std::memcmp(source.at(from, y), out.at(x, y), test::pixelSize(format)))
                        << test::formatName(format) << " edge " << edge << " at " << x << "," << y;
                }
        }
}

TEST(DirectionalWarpKernel, NegativeProductIsTruncatedBeforeTheFractionSplits) {
    // m × displacement = -98304.9: X = 65536 x - 98304, so x0 = x - 2 and the
    // weight of x - 1 is 128/256.
    TestImage source(5, 4, PixelFormatL32F), map(5, 4, PixelFormatL32F), out(5, 4, PixelFormatL32F);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            source.set<float>(x, y, static_cast<float>(x));
            map.set<float>(x, y, 1.0f);
        }
    // Rounding the product down or to nearest would give -98305 instead, hence a fraction of 127
    // and 127/256 in place of one half. The source is a ramp of column numbers, so the exact
    // comparisons below would show that.
    runWarp(out, source, &map, 0, DirectionalWarpParams{-98304.9f, 0.0f});
    for (uint32_t y = 0; y < 16; ++y) {
        EXPECT_EQ(30.5f, out.get<float>(0, y));  // columns 30 and 31
        EXPECT_EQ(31.0f - 31.0f * 0.5f, out.get<float>(1, y));  // columns 31 and 0
        for (uint32_t x = 2; x < 32; ++x) EXPECT_EQ(static_cast<float>(x) - 1.5f, out.get<float>(x, y)) << x;
    }
}

TEST(DirectionalWarpKernel, ClampedRowsAboveAndBelowTheImageSampleTheEdgeRow) {
    // Half a pixel past five rows: both rows of every position beyond an
    // edge are that edge's row.
    for (const uint8_t format : kWorkingFormats)
        for (const float rows : {-5.5f, 5.5f}) {
            const uint8_t mapFormat = mapFormatFor(format);
            TestImage source(4, 5, format), map(4, 5, mapFormat), out(4, 5, format);
            test::fillRandom(source, 21);
            // Both map kinds hold the number 1, so the displacement below applies unscaled and
            // displacementFor is not needed.
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 16; ++x) {
                    if (mapFormat == PixelFormatL16) map.set<uint16_t>(x, y, 1);
                    else map.set<float>(x, y, 1.0f);
                }
            runWarp(out, source, &map, EdgeFlagNoWrapY, DirectionalWarpParams{0.0f, rows * 65536.0f});
            for (uint32_t x = 0; x < 16; ++x) {
                const uint32_t edgeRow = rows < 0 ? 0 : 31;
                // At -5.5 rows, row 5 samples rows -1 and 0, and both clamp to row 0; row 6 would
                // already blend rows 0 and 1. At +5.5, row 26 samples rows 31 and 32, which both
                // clamp to 31. These are therefore the full runs of rows that show the edge row
                // alone.
                const uint32_t first = rows < 0 ? 0 : 26, last = rows < 0 ? 5 : 31;
                for (uint32_t y = first; y <= last; ++y)
                    ASSERT_EQ(0, std::memcmp(source.at(x, edgeRow), out.at(x, y), test::pixelSize(format)))
                        << test::formatName(format) << " rows " << rows << " at " << x << "," << y;
            }
        }
}

// ---- Integer weights -----------------------------------------------------------------
TEST(DirectionalWarpKernel, LargestHorizontalFractionInIntegerFormats) {
    // A map value of 1 times 65280 puts every position 255/256 of the way to
    // the next column, with no vertical fraction.
    for (const uint8_t format : {PixelFormatL16, PixelFormatRgba8}) {
        TestImage source(4, 4, format), map(4, 4, PixelFormatL16), out(4, 4, format);
        std::mt19937 rng(31);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                map.set<uint16_t>(x, y, 1);
                // Zeros are kept out because they break the equality tested below: a = 0 would
                // give b - 1, and b = 0 would give 1.
                if (format == PixelFormatL16) source.set<uint16_t>(x, y, static_cast<uint16_t>(1 + rng() % 32767));
                else
                    for (uint32_t c = 0; c < 4; ++c) source.set<uint8_t>(x, y, static_cast<uint8_t>(rng()), c);
            }
        runWarp(out, source, &map, 0, DirectionalWarpParams{65280.0f, 0.0f});
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                const uint32_t next = (x + 1) % 16;
                if (format == PixelFormatL16) {
                    // Weight 65535 on b gives b exactly when a and b are at least 1.
                    ASSERT_EQ(source.get<uint16_t>(next, y), out.get<uint16_t>(x, y)) << x << "," << y;
                } else {
                    // 255/256 of b and 1/256 of a, in 8.8, truncated.
                    for (uint32_t c = 0; c < 4; ++c) {
                        const uint32_t a = source.get<uint8_t>(x, y, c), b = source.get<uint8_t>(next, y, c);
                        // The 8.8 sum 256 * a + (b - a) * 255 is a + 255 * b. For a = 0 and b =
                        // 255 that is 65025, and the shift gives 254, so an 8-bit result can stay
                        // one below b.
                        ASSERT_EQ((a + 255 * b) >> 8, out.get<uint8_t>(x, y, c)) << x << "," << y << " ch " << c;
                    }
                }
            }
    }
}

TEST(DirectionalWarpKernel, AlphaMovesWithTheColour) {
    // A transparent band of columns 8 to 15, moved three pixels left.
    for (const uint8_t format : {PixelFormatRgba8, PixelFormatRgba32F}) {
        const uint8_t mapFormat = mapFormatFor(format);
        TestImage source(5, 4, format), map(5, 4, mapFormat), out(5, 4, format);
        test::fillRandom(source, 41);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                const bool clear = x >= 8 && x < 16;
                if (format == PixelFormatRgba8) source.set<uint8_t>(x, y, clear ? 0 : 255, 3);
                else source.set<float>(x, y, clear ? 0.0f : 1.0f, 3);
                if (mapFormat == PixelFormatL16) map.set<uint16_t>(x, y, 1);
                else map.set<float>(x, y, 1.0f);
            }
        runWarp(out, source, &map, 0, DirectionalWarpParams{3.0f * 65536.0f, 0.0f});
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x) {
                // The output is clear in columns 5 to 12. Columns 29 to 31 wrap round to source
                // columns 0 to 2, which are opaque, so the unwrapped x + 3 is enough for this
                // test.
                const bool clear = x + 3 >= 8 && x + 3 < 16;
                EXPECT_EQ(clear, test::channelValue(out, x, y, 3) == 0.0) << x << "," << y;
            }
    }
}

// ---- Frame ---------------------------------------------------------------------------
TEST(DirectionalWarpKernel, SetUpCopiesTheEdgeWordAndItsClampBits) {
    // Values 4 to 7 set a bit above the two clamp bits. It has to survive in edgeWord but not in
    // clampWord: 5 is stored as 5 and 1.
    for (uint32_t edge = 0; edge < 8; ++edge) {
        TestImage source(4, 4, PixelFormatL16), out(4, 4, PixelFormatL16);
        KernelJob job = test::makeJob(0x1100, out.image(), source.image());
        job.edgeFlags = edge;
        KernelTask task{};
        task.job = &job;
        // Set-up phase alone: the entry leaves its set-up inside the job's own parameter block,
        // where later tile calls can find it.
        task.phase = KernelTaskPhaseInit;
        job.entry(&task);
        DirectionalWarpSetup setup;
        std::memcpy(&setup, job.params + kDirectionalWarpSetupOffset, sizeof(setup));
        EXPECT_EQ(edge, setup.edgeWord);
        EXPECT_EQ(edge & 3u, setup.clampWord);
    }
}

TEST(DirectionalWarpKernel, OnlyTileCallsWriteAndOnlyWithTheirOwnFormat) {
    for (const uint8_t format : kWorkingFormats) {
        // The band bit does nothing.
        TestImage source(4, 4, format), out(4, 4, format);
        test::fillRandom(source, 51);
        test::fillBytes(out, 0xA5);
        KernelJob job = test::makeJob(0x1100 + KernelVariantIndex(format), out.image(), source.image());
        // This kernel runs by tiles, so a call in the set-up and band phases must leave the fill
        // pattern in place.
        test::runRange(&job, 0, 0, 1, 1, KernelTaskPhaseInitAndRun);
        EXPECT_TRUE(test::untouched(out, 0xA5)) << test::formatName(format);
        // A source of another format is not read.
        const uint8_t other = format == PixelFormatL16 ? PixelFormatRgba32F : PixelFormatL16;
        TestImage wrongSource(4, 4, other);
        KernelJob wrong = test::makeJob(0x1100 + KernelVariantIndex(format), out.image(), wrongSource.image());
        test::runTiles(&wrong);
        EXPECT_TRUE(test::untouched(out, 0xA5)) << test::formatName(format);
    }
}

TEST(DirectionalWarpKernel, RunsTileByTileThroughTheDispatcher) {
    for (const uint8_t format : kWorkingFormats) {
        TestImage source(6, 5, format), map(6, 5, mapFormatFor(format)), out(6, 5, format), expected(6, 5, format);
        test::fillRandom(source, 61);
        test::fillRandom(map, 62, -1.0f, 1.0f);
        const DirectionalWarpParams params{displacementFor(4.5f, mapFormatFor(format)),
                                           displacementFor(-2.25f, mapFormatFor(format))};
        // One axis clamps and the other wraps, so exchanging the two flags on the way through the
        // dispatcher would show.
        test::ExactJob exact(0x1100, out, source, &map, EdgeFlagNoWrapX);
        exact.setParams(params);
        // runHere reports the split mode chosen for the job. Tiled is required because, as the
        // test above shows, a band call writes nothing.
        EXPECT_EQ(SplitModeTiled, exact.runHere(out));
        WarpModel{source, &map, format, EdgeFlagNoWrapX, params}.render(expected);
        test::expectSameImage(expected, out, test::formatName(format));
    }
}

TEST(DirectionalWarpKernel, RegistryHoldsOneEntryPerFormat) {
    // The order matters: the entries are listed in the order of their opcodes, counted up from
    // 0x1100.
    test::expectFourEntries(0x1100, {directionalWarpL16, directionalWarpL32F, directionalWarpRgba8, directionalWarpRgba32F});
}

}  // namespace
}  // namespace quorvelin
