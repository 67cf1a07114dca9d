/*
 * Checks the doubling, halving and tile transpose kernels by running jobs over tiled images and
 * comparing the output with a scalar model or with hand-worked numbers. A model test fills a
 * source from a seeded generator, builds a job with job(), runs its tiles, then recomputes the
 * output pixels through Channel and hands them to expectSameChannel. Comparison is exact, for
 * floats down to the bit, so the models have to repeat the kernels' order of additions and rounded
 * averages. Image sizes are given as base-2 logarithms: TestImage(4, 5) is 16 wide and 32 high.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "core/pixel_format.h"
#include "kernels/image/kernel_fixture.h"
#include "kernels/image/resample.h"
#include "kernels/image/resize.h"

namespace quorvelin {
namespace {

using test::TestImage;

constexpr uint8_t kFormats[4] = {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F};

uint32_t channelsOf(uint8_t format) { return isColorFormat(format) ? 4 : 1; }

// L16 values are 15-bit unless fullRange asks for all 16 bits.
void fillSource(TestImage& img, uint32_t seed, bool fullRange = false) {
    std::mt19937 rng(seed);
    const uint8_t f = pixelFormatCode(img.record.format);
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x)
            for (uint32_t c = 0; c < channelsOf(f); ++c) {
                if (f == PixelFormatL16) img.set<uint16_t>(x, y, static_cast<uint16_t>(rng() & (fullRange ? 0xffff : 0x7fff)));
                if (f == PixelFormatRgba8) img.set<uint8_t>(x, y, static_cast<uint8_t>(rng()), c);
                // Both float formats are recognised by a code at or above PixelFormatL32F, which
                // works only while the integer formats have smaller codes. The values run from -3
                // to about 125.7, so negative input is covered too.
                if (f >= PixelFormatL32F) img.set<float>(x, y, static_cast<float>(rng() % 100000) / 777.0f - 3.0f, c);
            }
}

// ---- Scalar model: a channel value as integer or float --------------------------------
uint32_t avg(uint32_t a, uint32_t b) { return (a + b + 1) >> 1; }

// Reads one channel of a source in the form the model needs: i() for L16 and Rgba8, f() for the
// two float formats. Callers ask isFloat() first, since neither reader checks it. The image is
// held by reference and has to outlive the Channel.
struct Channel {
    TestImage& img;
    uint8_t format;
    uint32_t c;
    bool saturate = false;  // L16 values above 32767 read as 32767
    bool isFloat() const { return format == PixelFormatL32F || format == PixelFormatRgba32F; }
    uint32_t i(uint32_t x, uint32_t y) const {
        if (format != PixelFormatL16) return img.get<uint8_t>(x, y, c);
        const uint32_t v = img.get<uint16_t>(x, y);
        // With saturate set 40000 reads as 32767; without it, it stays 40000.
        return saturate && v > 32767 ? 32767 : v;
    }
    float f(uint32_t x, uint32_t y) const { return img.get<float>(x, y, c); }
};

// The caller passes both an integer and a float expectation, and the output's format decides which
// one counts; the other is ignored. A failed ASSERT leaves only this helper, so the caller's loops
// go on and may report further pixels.
void expectSameChannel(TestImage& out, uint32_t X, uint32_t Y, uint32_t c, uint32_t iv, float fv, const char* what) {
    const uint8_t f = pixelFormatCode(out.record.format);
    if (f == PixelFormatL16) {
        ASSERT_EQ(out.get<uint16_t>(X, Y), iv) << what << " at " << X << "," << Y;
    } else if (f == PixelFormatRgba8) {
        ASSERT_EQ(out.get<uint8_t>(X, Y, c), iv) << what << " at " << X << "," << Y << " channel " << c;
    } else {
        const float got = out.get<float>(X, Y, c);
        // Comparing bits instead of values tells 0.0 from -0.0 and lets identical NaN patterns
        // match.
        ASSERT_EQ(test::floatToBits(got), test::floatToBits(fv)) << what << " at " << X << "," << Y << " " << got << " vs " << fv;
    }
}

// Maps a coordinate that may lie one step outside the image back into it. With size 16, -1 becomes
// 0 when clamped and 15 when wrapped, and 16 becomes 15 or 0. The signed 64-bit argument is what
// lets -1 arrive here as a negative number.
uint32_t neighbourOf(int64_t c, uint32_t size, bool clamp) {
    if (c < 0) return clamp ? 0 : size - 1;
    if (c >= size) return clamp ? size - 1 : 0;
    return static_cast<uint32_t>(c);
}

// The opcode is the kernel's entry plus the variant of the output's format, so source and output
// are expected to share a format. The flags go into the first four parameter bytes; the default of
// 7 includes both clamp bits.
KernelJob job(uint32_t entry, TestImage& out, TestImage& src, uint32_t flags = 7) {
    KernelJob j = test::makeJob(0xF00 | (entry + KernelVariantIndex(out.record.format)), out.image(), src.image());
    std::memcpy(j.params, &flags, 4);
    return j;
}

TEST(Upsample, EveryAxisFormatAndEdgeRuleMatchesTheModel) {
    const struct {
        uint32_t entry;
        bool x, y;
    } kinds[] = {{kUpsample2xEntry, true, true}, {kUpsample2xHEntry, true, false}, {kUpsample2xVEntry, false, true}};
    for (auto kind : kinds)
        for (uint8_t format : kFormats)
            for (uint32_t flags : {4u, 5u, 6u, 7u}) {
                TestImage src(4, 5, format);
                fillSource(src, format * 13 + flags);
                // Each enlarged axis gains one in the logarithm, which doubles its length; the
                // other axis keeps the source size.
                TestImage out(kind.x ? 5 : 4, kind.y ? 6 : 5, format);
                KernelJob j = job(kind.entry, out, src, flags);
                test::runTiles(&j);
                // Bit 0 clamps in x and bit 1 in y; a cleared bit wraps to the opposite edge. Bit
                // 2 is set in all four flag values tried here.
                const bool clampX = flags & 1, clampY = flags & 2;
                for (uint32_t Y = 0; Y < out.height(); ++Y)
                    for (uint32_t X = 0; X < out.width(); ++X)
                        for (uint32_t c = 0; c < channelsOf(format); ++c) {
                            const Channel ch{src, format, c};
                            const uint32_t cx = kind.x ? X >> 1 : X, cy = kind.y ? Y >> 1 : Y;
                            // An even output pixel leans towards the previous source pixel and an
                            // odd one towards the next. X = 4 has cx = 2 and nx = 1, while X = 5
                            // has cx = 2 and nx = 3. At X = 0 the neighbour is -1, which
                            // neighbourOf resolves by the edge rule.
                            const uint32_t nx = kind.x ? neighbourOf(int64_t{cx} + ((X & 1) ? 1 : -1), src.width(), clampX) : cx;
                            const uint32_t ny = kind.y ? neighbourOf(int64_t{cy} + ((Y & 1) ? 1 : -1), src.height(), clampY) : cy;
                            if (ch.isFloat()) {
                                // Rows are filtered in x first and the two results are then mixed
                                // in y. Swapping the passes or the terms could round differently
                                // and fail the bit comparison.
                                auto h = [&](uint32_t row) {
                                    return kind.x ? ch.f(nx, row) * 0.25f + ch.f(cx, row) * 0.75f : ch.f(cx, row);
                                };
                                const float v = kind.y ? h(ny) * 0.25f + h(cy) * 0.75f : h(cy);
                                expectSameChannel(out, X, Y, c, 0, v, "upsample");
                            } else {
                                auto h = [&](uint32_t row) {
                                    const uint32_t cc = ch.i(cx, row);
                                    // Two rounded averages stand in for the weights 3/4 and 1/4,
                                    // rounding up each time. For cc = 0 and a neighbour of 100
                                    // they give 50, then 25; for a neighbour of 1 they give 1,
                                    // where exact weights would give 0.25.
                                    return kind.x ? avg(cc, avg(cc, ch.i(nx, row))) : cc;
                                };
                                const uint32_t v = kind.y ? avg(h(cy), avg(h(cy), h(ny))) : h(cy);
                                expectSameChannel(out, X, Y, c, v, 0, "upsample");
                            }
                        }
            }
}

// The average of two equal values is that value, (12345 + 12345 + 1) >> 1 = 12345, so a flat image
// must survive both passes under either edge rule.
TEST(Upsample, ConstantStaysConstantAndEdgesFollowTheRule) {
    for (uint8_t format : {PixelFormatL16, PixelFormatRgba8})
        for (uint32_t flags : {4u, 7u}) {
            TestImage src(4, 4, format), out(5, 5, format);
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 16; ++x)
                    for (uint32_t c = 0; c < channelsOf(format); ++c)
                        format == PixelFormatL16 ? src.set<uint16_t>(x, y, 12345) : src.set<uint8_t>(x, y, 201, c);
            KernelJob j = job(kUpsample2xEntry, out, src, flags);
            test::runTiles(&j);
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 32; ++x)
                    ASSERT_EQ(format == PixelFormatL16 ? out.get<uint16_t>(x, y) : out.get<uint8_t>(x, y, 2),
                              format == PixelFormatL16 ? 12345 : 201);
        }
    // A row 0, 100, 100, ..., 100 enlarged in x.
    TestImage src(4, 4, PixelFormatL16), out(5, 4, PixelFormatL16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) src.set<uint16_t>(x, y, x == 0 ? 0 : 100);
    // Flags 5 clamp x. Output 1 is source 0 leaning to source 1: avg(0, 100) = 50, avg(0, 50) =
    // 25. Output 2 is source 1 leaning back to source 0: 50, then 75. Output 0 meets its own value
    // at the edge and stays 0.
    KernelJob clamped = job(kUpsample2xHEntry, out, src, 5);
    test::runTiles(&clamped);
    EXPECT_EQ(out.get<uint16_t>(0, 0), 0);
    EXPECT_EQ(out.get<uint16_t>(1, 0), 25);
    EXPECT_EQ(out.get<uint16_t>(2, 0), 75);
    EXPECT_EQ(out.get<uint16_t>(3, 0), 100);
    EXPECT_EQ(out.get<uint16_t>(31, 0), 100);
    // Without the x clamp bit, output 0 takes source 15 as its neighbour and rises to 25, and
    // output 31 takes source 0 and drops to 75.
    KernelJob wrapped = job(kUpsample2xHEntry, out, src, 4);
    test::runTiles(&wrapped);
    EXPECT_EQ(out.get<uint16_t>(0, 0), 25);
    EXPECT_EQ(out.get<uint16_t>(31, 0), 75);
}

TEST(Downsample, EveryAxisAndFormatMatchesTheModel) {
    const struct {
        uint32_t entry;
        bool x, y;
    } kinds[] = {{kDownsample2xEntry, true, true}, {kDownsample2xHEntry, true, false}, {kDownsample2xVEntry, false, true}};
    for (auto kind : kinds)
        for (uint8_t format : kFormats) {
            // 16-bit values over the whole range: the reductions in x, which
            // separate even and odd pixels with a signed pack, saturate them.
            TestImage src(6, 5, format);
            fillSource(src, format + 100, true);
            TestImage out(kind.x ? 5 : 6, kind.y ? 4 : 5, format);
            KernelJob j = job(kind.entry, out, src);
            test::runTiles(&j);
            for (uint32_t Y = 0; Y < out.height(); ++Y)
                for (uint32_t X = 0; X < out.width(); ++X)
                    for (uint32_t c = 0; c < channelsOf(format); ++c) {
                        // Saturation applies only when x is reduced; the y-only kernel keeps all
                        // 16 bits, so the model must read its input unlimited.
                        const Channel ch{src, format, c, kind.x};
                        const uint32_t x0 = kind.x ? 2 * X : X, y0 = kind.y ? 2 * Y : Y;
                        if (kind.x && kind.y) {
                            if (ch.isFloat()) {
                                const float tl = ch.f(x0, y0), tr = ch.f(x0 + 1, y0), bl = ch.f(x0, y0 + 1),
                                            br = ch.f(x0 + 1, y0 + 1);
                                // Float addition is not associative, so the sum follows each
                                // format's own order: L32F adds the bottom right pixel before the
                                // bottom left, Rgba32F the other way round.
                                const float v = format == PixelFormatL32F ? (((tl + tr) + br) + bl) * 0.25f
                                                                          : (((tl + tr) + bl) + br) * 0.25f;
                                expectSameChannel(out, X, Y, c, 0, v, "downsample");
                            } else {
                                const uint32_t tl = ch.i(x0, y0), tr = ch.i(x0 + 1, y0), bl = ch.i(x0, y0 + 1),
                                               br = ch.i(x0 + 1, y0 + 1);
                                // L16 averages the columns first and Rgba8 the rows first. Each
                                // step rounds up, so the order can change the result by one, as
                                // the KnownValues test shows.
                                const uint32_t v = format == PixelFormatL16 ? avg(avg(tl, bl), avg(tr, br))
                                                                            : avg(avg(tl, tr), avg(bl, br));
                                expectSameChannel(out, X, Y, c, v, 0, "downsample");
                            }
                        } else {
                            // Along the axis that is not reduced the second coordinate equals the
                            // first, so one two-pixel formula serves both the x-only and the
                            // y-only kernels.
                            const uint32_t x1 = kind.x ? x0 + 1 : x0, y1 = kind.y ? y0 + 1 : y0;
                            if (ch.isFloat())
                                expectSameChannel(out, X, Y, c, 0, (ch.f(x0, y0) + ch.f(x1, y1)) * 0.5f, "downsample");
                            else
                                expectSameChannel(out, X, Y, c, avg(ch.i(x0, y0), ch.i(x1, y1)), 0, "downsample");
                        }
                    }
        }
}

TEST(Downsample, KnownValues) {
    TestImage l16(5, 5, PixelFormatL16), l16out(4, 4, PixelFormatL16);
    TestImage rgba(5, 5, PixelFormatRgba8), rgbaOut(4, 4, PixelFormatRgba8);
    // This block separates the two averaging orders. Columns first gives avg(2, 0) = 1 and avg(1,
    // 1) = 1, hence 1 for L16; rows first gives avg(2, 1) = 2 and avg(0, 1) = 1, hence 2 for
    // Rgba8.
    const uint32_t block[2][2] = {{2, 1}, {0, 1}};  // [row][column]
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            l16.set<uint16_t>(x, y, static_cast<uint16_t>(block[y & 1][x & 1]));
            rgba.set<uint32_t>(x, y, block[y & 1][x & 1] * 0x01010101u);
        }
    KernelJob a = job(kDownsample2xEntry, l16out, l16);
    KernelJob b = job(kDownsample2xEntry, rgbaOut, rgba);
    test::runTiles(&a);
    test::runTiles(&b);
    EXPECT_EQ(l16out.get<uint16_t>(5, 5), 1);
    EXPECT_EQ(rgbaOut.get<uint32_t>(5, 5), 0x02020202u);
    // The y-only reduction of 256 over 0 is 257 >> 1 = 128; averaging the two bytes separately
    // would give 256 instead. The second pair, 0 over 1, rounds up to 1. Only the four source rows
    // behind output rows 0 and 1 are set.
    TestImage rows(4, 5, PixelFormatL16), half(4, 4, PixelFormatL16);
    for (uint32_t x = 0; x < 16; ++x) {
        rows.set<uint16_t>(x, 0, 256);
        rows.set<uint16_t>(x, 1, 0);
        rows.set<uint16_t>(x, 2, 0);
        rows.set<uint16_t>(x, 3, 1);
    }
    KernelJob v = job(kDownsample2xVEntry, half, rows);
    test::runTiles(&v);
    EXPECT_EQ(half.get<uint16_t>(3, 0), 128);
    EXPECT_EQ(half.get<uint16_t>(3, 1), 1);
    // All 65535: 32767 from the 2-D and x-only reductions, 65535 from y only.
    TestImage full(5, 5, PixelFormatL16);
    std::fill(full.bytes.begin(), full.bytes.end(), uint8_t{0xFF});
    const struct {
        uint32_t entry;
        uint32_t w, h, want;
    } saturating[] = {{kDownsample2xEntry, 4, 4, 32767}, {kDownsample2xHEntry, 4, 5, 32767},
                      {kDownsample2xVEntry, 5, 4, 65535}};
    for (const auto& c : saturating) {
        TestImage reduced(c.w, c.h, PixelFormatL16);
        KernelJob r = job(c.entry, reduced, full);
        test::runTiles(&r);
        for (uint32_t y = 0; y < reduced.height(); ++y)
            for (uint32_t x = 0; x < reduced.width(); ++x)
                ASSERT_EQ(reduced.get<uint16_t>(x, y), c.want) << "entry " << c.entry << " at " << x << "," << y;
    }
}

// Outputs of 16 MB and more are written around the caches; every tile must be
// what the same kernel writes into a cached tile.
TEST(Downsample, LargeOutputsAreWrittenAsCachedOnesAre) {
    // Each source is chosen so that its output comes to exactly 16 MB, such as 1024 x 1024 pixels
    // of 16 bytes or 2048 x 2048 of 4 bytes.
    const struct {
        uint32_t entry;
        uint32_t srcW, srcH;
        uint8_t format;
    } kinds[] = {{kDownsample2xEntry, 11, 11, PixelFormatRgba32F},
                 {kDownsample2xHEntry, 11, 10, PixelFormatRgba32F},
                 {kDownsample2xVEntry, 10, 11, PixelFormatRgba32F},
                 {kDownsample2xEntry, 12, 12, PixelFormatRgba8}};
    for (const auto& kind : kinds) {
        TestImage src(kind.srcW, kind.srcH, kind.format);
        auto* words = reinterpret_cast<uint32_t*>(src.record.pixels);
        const uint64_t count = imageByteSize(src.image()) / 4;
        for (uint64_t i = 0; i < count; ++i) {
            // The shift leaves 24 bits, which a float holds exactly, so the scaled values lie in
            // [0, 1) and contain no NaN or infinity.
            const uint32_t v = static_cast<uint32_t>(i * 2654435761u) >> 8;
            words[i] = kind.format == PixelFormatRgba32F ? test::floatToBits(static_cast<float>(v) * 0x1p-24f) : v;
        }
        const bool x = kind.entry != kDownsample2xVEntry, y = kind.entry != kDownsample2xHEntry;
        TestImage out(kind.srcW - (x ? 1 : 0), kind.srcH - (y ? 1 : 0), kind.format);
        // Guards the premise of the test: with smaller outputs the comparison below would still
        // pass without reaching the large-output path.
        ASSERT_GE(imageByteSize(out.image()), uint64_t{16} << 20);
        KernelJob j = job(kind.entry, out, src);
        test::runTiles(&j);
        // Room for one tile of 256 pixels at 16 bytes, the largest format used; Rgba8 fills only
        // the first 1024 bytes, and tileBytes limits the comparison to them.
        alignas(64) uint8_t cached[4096];
        const uint32_t tileBytes = 256 * test::pixelSize(kind.format);
        KernelTask task{};
        task.job = &j;
        task.phase = KernelTaskPhaseRunTile;
        task.outputTile = cached;
        for (uint32_t ty = 0; ty < out.height() / 16; ++ty)
            for (uint32_t tx = 0; tx < out.width() / 16; ++tx) {
                task.tileX = tx;
                task.tileY = ty;
                // Runs the same job again for a single tile, with outputTile pointing at the local
                // buffer. Job and source are unchanged, so a difference can only come from how the
                // tile was written.
                j.entry(&task);
                const auto* written = static_cast<const uint8_t*>(
                    tilePointer(out.image(), tx, ty, out.record.log2Width, out.record.log2Height));
                ASSERT_EQ(0, std::memcmp(written, cached, tileBytes)) << "entry " << kind.entry << " tile " << tx
                                                                      << "," << ty;
            }
    }
}

// Checks pixel (X, Y) of the output against (Y, X) of a non-square source, so a kernel that mixed
// up width and height would show. Transposing again must restore the source byte for byte.
TEST(TransposeTiles, SwapsAxesAndTwiceIsTheIdentity) {
    for (uint8_t format : kFormats) {
        TestImage src(5, 4, format), once(4, 5, format), twice(5, 4, format);
        fillSource(src, 77 + format);
        KernelJob j = job(kTransposeTilesEntry, once, src);
        test::runTiles(&j);
        for (uint32_t Y = 0; Y < once.height(); ++Y)
            for (uint32_t X = 0; X < once.width(); ++X)
                ASSERT_EQ(0, std::memcmp(once.at(X, Y), src.at(Y, X), test::pixelSize(format)))
                    << int(format) << " at " << X << "," << Y;
        // Tile (1, 0) of the input is tile (0, 1) of the output.
        EXPECT_EQ(0, std::memcmp(once.at(0, 16), src.at(16, 0), test::pixelSize(format)));
        KernelJob k = job(kTransposeTilesEntry, twice, once);
        test::runTiles(&k);
        ASSERT_EQ(0, std::memcmp(twice.record.pixels, src.record.pixels, imageByteSize(src.image())));
    }
}

// The blur node's transposes went through the affine resampler with the
// swapped matrix and nearest sampling; the tile transpose gives its bits.
TEST(TransposeTiles, MatchesNearestResamplingThroughTheSwappedMatrix) {
    // The ones stand off the diagonal, so each output coordinate is taken from the other input
    // axis, with no offset.
    const float swapped[8] = {0, 1, 0, 0, 1, 0, 0, 0};
    for (uint8_t format : kFormats)
        for (const auto& [w, h] : {std::pair{4u, 4u}, {6u, 4u}, {4u, 7u}, {7u, 5u}}) {
            TestImage src(w, h, format), tiles(h, w, format), resampled(h, w, format), matrix(3, 3, PixelFormatRgba8);
            fillSource(src, w * 7 + h + format);
            // The matrix image only carries these eight floats, copied as raw bytes to the start
            // of its pixels.
            std::memcpy(matrix.record.pixels, swapped, sizeof swapped);
            KernelJob t = job(kTransposeTilesEntry, tiles, src);
            test::runTiles(&t);
            KernelJob r = test::makeJob(0xF00 | (kResampleAffineEntry + KernelVariantIndex(format)), resampled.image(),
                                        src.image(), nullptr, matrix.image());
            r.edgeFlags = 0;
            test::runTiles(&r);
            // A transposed image has as many bytes as its source, so the source's size covers both
            // results.
            ASSERT_EQ(0, std::memcmp(tiles.record.pixels, resampled.record.pixels, imageByteSize(src.image())))
                << int(format) << " " << w << "x" << h;
        }
}

TEST(ResizeKernels, WrongSizeRelationsWriteNothing) {
    for (uint32_t entry : {kUpsample2xEntry, kUpsample2xHEntry, kUpsample2xVEntry, kDownsample2xEntry,
                           kDownsample2xHEntry, kDownsample2xVEntry, kTransposeTilesEntry}) {
        TestImage src(4, 4, PixelFormatRgba8), out(5, 4, PixelFormatRgba8);
        // A 16 x 16 source and a 32 x 16 output would be a valid pair for the x-only enlargement.
        // For that entry the output record is narrowed to 16 columns, which makes the pair wrong
        // again; the fill and the check then use the narrowed size.
        if (entry == kUpsample2xHEntry) out.record.log2Width = 4;
        std::memset(out.record.pixels, 0x3c, imageByteSize(out.image()));
        KernelJob j = job(entry, out, src);
        test::runTiles(&j);
        for (uint32_t x = 0; x < out.width(); ++x) ASSERT_EQ(out.get<uint32_t>(x, 15), 0x3c3c3c3cu) << entry;
    }
}

// Ties the table cells to opcodes and the opcodes to functions. Cells 5 and 7 lead to the x-only
// and y-only enlargements, cell 0 to the 2-D reduction and cell 8 to the 2-D enlargement, while 2,
// 4 and 6 share one no-op opcode.
TEST(ResizeOpcodes, TableCells) {
    EXPECT_EQ(resizeOpcodes[0], 0xF10u);
    EXPECT_EQ(resizeOpcodes[1], 0xF18u);
    EXPECT_EQ(resizeOpcodes[3], 0xF14u);
    EXPECT_EQ(resizeOpcodes[5], 0xF08u);
    EXPECT_EQ(resizeOpcodes[7], 0xF0Cu);
    EXPECT_EQ(resizeOpcodes[8], 0xF04u);
    for (uint32_t unused : {2u, 4u, 6u}) {
        EXPECT_EQ(resizeOpcodes[unused], 0x1D09u);
        EXPECT_EQ(lookupKernel(resizeOpcodes[unused]), &noOpKernel);
    }
    registerKernels();
    // Four consecutive opcodes, one for each format variant, resolve to the same function for the
    // single-axis enlargements. The kernels looked up below have a function per format, so there
    // the variant offset selects it: 0 for L16, 1 for L32F, 2 for Rgba8.
    for (uint32_t v = 0; v < 4; ++v) {
        EXPECT_EQ(lookupKernel(0xF08 + v), &upsample2xH);
        EXPECT_EQ(lookupKernel(0xF0C + v), &upsample2xV);
    }
    EXPECT_EQ(lookupKernel(resizeOpcodes[0] + 2), &downsample2xRgba8);
    EXPECT_EQ(lookupKernel(resizeOpcodes[8] + 1), &upsample2xL32F);
    EXPECT_EQ(lookupKernel(0xF1C), &transposeTilesL16);
}

}  // namespace
}  // namespace quorvelin
