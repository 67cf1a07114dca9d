/*
 * Checks the kernels that slide each source row sideways by a distance that grows with the row
 * number, wrapping round the row's ends. Most tests fill a source from a seed, run a job tile by
 * tile and compare the output byte for byte with a scalar model kept here. Others use sources
 * whose result can be worked out by hand, so that a mistake shared by model and kernel would still
 * show. The rest cover jobs that must leave the output alone and the table of entries. A job is
 * set up once, then shared by its tile calls, which must not alter it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/pixel_format.h"
#include "graph/kernel_dispatch.h"
#include "kernels/filter/shear_lines.h"
#include "kernels/image/kernel_fixture.h"
#include "kernels/kernel_registry.h"

namespace quorvelin {
namespace {

using test::TestImage;

constexpr uint8_t kFormats[4] = {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F};

uint32_t channelsOf(uint8_t format) { return isColorFormat(format) ? 4 : 1; }
// The format picks the entry within a group of four: L16, L32F, Rgba8 and Rgba32F take 0 to 3, so
// Rgba8 gives 0x1902. The registration test at the end spells out the same order.
uint32_t opcodeOf(uint8_t format) { return 0x1900 + KernelVariantIndex(format); }
// Meant for L16 and L32F, which give 0x1904 and 0x1905. The colour formats would land on 0x1906
// and 0x1907, where the registration test expects the no-op kernel.
uint32_t onePixelOpcodeOf(uint8_t format) { return 0x1904 + KernelVariantIndex(format); }

// Channels from a seed. L16 stays within 0..L16One unless wide; floats are
// small values, or any bit pattern (NaNs included) when raw.
void fillSource(TestImage& img, uint32_t seed, bool wide = false) {
    // Seeded, so a case named in a failure message can be run again on the same pixels.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-4.0f, 4.0f);
    const uint8_t f = pixelFormatCode(img.record.format);
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x)
            for (uint32_t c = 0; c < channelsOf(f); ++c) {
                // The narrow mask gives 0 to 32767. The wide one goes up to 65535, which is what
                // brings the clamp in shearModel into play.
                if (f == PixelFormatL16) img.set<uint16_t>(x, y, static_cast<uint16_t>(rng() & (wide ? 0xffff : 0x7fff)));
                if (f == PixelFormatRgba8) img.set<uint8_t>(x, y, static_cast<uint8_t>(rng()), c);
                if (f == PixelFormatL32F || f == PixelFormatRgba32F) {
                    // Stored as raw bits rather than as a float value, so infinities and NaN
                    // payloads reach the image unaltered. This suits kernels that copy pixels; in
                    // an interpolation such a neighbour would spoil the result even at weight 0.
                    if (wide)
                        img.set<uint32_t>(x, y, static_cast<uint32_t>(rng()), c);
                    else
                        img.set<float>(x, y, value(rng), c);
                }
            }
}

// ---- Scalar model -------------------------------------------------------------------
// Output pixel (X, Y) reads source row `row` at position `along` + slope x row
// (16.16), linearly between the two nearest pixels, wrapping around the row.
// The product is exact here; the kernel's 32-bit product wraps, which leaves
// the column modulo the width and the fraction unchanged.
void shearModel(TestImage& in, uint8_t format, int32_t slope, bool transposed, uint32_t X, uint32_t Y, uint8_t* out) {
    // Transposing swaps the roles of the output coordinates: the output column then names the
    // source row, and the output row is the place along it.
    const uint32_t row = transposed ? X : Y, along = transposed ? Y : X;
    // 64 bits hold the product for the steepest slope, 2^31, times the highest row of a 16384-row
    // image, which stays below 2^45.
    const int64_t q = int64_t{slope} * row;
    // The shift rounds towards minus infinity, so the fraction below is never negative. With slope
    // -1 and row 1, q is -1: the whole part is -1 and f is 65535, a position just left of `along`.
    const int64_t x = int64_t{along} + (q >> 16);
    const uint32_t f = static_cast<uint32_t>(q & 0xffff);
    const int64_t w = in.width();
    // The second remainder brings negative positions into the row: x = -1 with w = 16 gives -1,
    // then 15. xb wraps as well, so after column 15 comes column 0.
    const uint32_t xa = static_cast<uint32_t>(((x % w) + w) % w), xb = static_cast<uint32_t>((xa + 1) % w);
    for (uint32_t c = 0; c < channelsOf(format); ++c) {
        if (format == PixelFormatL16) {
            const uint32_t a = in.get<uint16_t>(xa, row), b = in.get<uint16_t>(xb, row);
            // The weights add up to 65535, not 65536, and each product is cut off on its own, so
            // the result falls slightly short of the true mean. At f = 0 a value v above 0 comes
            // out as v - 1. The largest product, 65535 x 65535, still fits 32 unsigned bits.
            const uint32_t v = ((a * (65535 - f)) >> 16) + ((b * f) >> 16);
            // Sources up to 32767 cannot reach this limit. A wide source can: 65535 at f = 0 gives
            // 65534, which is stored as 32767.
            const uint16_t stored = static_cast<uint16_t>(std::min(v, 32767u));
            std::memcpy(out, &stored, 2);
        } else if (format == PixelFormatRgba8) {
            const uint32_t a = in.get<uint8_t>(xa, row, c), b = in.get<uint8_t>(xb, row, c);
            // Adding 1 to each channel makes up for the weights' sum of 65535, so f = 0 gives the
            // source byte back: 255 becomes (256 x 65535) >> 16 = 255. Between pixels the two
            // truncations can still lose one.
            out[c] = static_cast<uint8_t>((((a + 1) * (65535 - f)) >> 16) + (((b + 1) * f) >> 16));
        } else {
            const float a = in.get<float>(xa, row, c), b = in.get<float>(xb, row, c);
            // Exact, since f is below 65536 and the factor is a power of two.
            const float t = static_cast<float>(f) * (1.0f / 65536.0f);
            // The result is compared bit for bit, so the form of this expression matters: a x (1 -
            // t) + b x t would round differently. Equal neighbours give exactly a, because b - a
            // is 0.
            const float v = t * (b - a) + a;
            std::memcpy(out + 4 * c, &v, 4);
        }
    }
}

// out(X, Y) = in((X + Y) mod W, Y) to the right, (X - Y) mod W to the left.
void onePixelModel(TestImage& in, bool right, uint32_t X, uint32_t Y, uint8_t* out) {
    const uint32_t w = in.width();
    // The added multiple of w keeps the difference from going below zero without changing the
    // column, and the mask needs a width that is a power of two. For w = 16, X = 0, Y = 5 to the
    // left: 262144 - 5 = 262139, and & 15 leaves 11, which is w - 5.
    const uint32_t x = (right ? X + Y : X + w * 16384 - Y) & (w - 1);
    // A byte copy, so NaNs and 16-bit values above 32767 must come through with every bit intact.
    std::memcpy(out, in.at(x, Y), test::pixelSize(in.record.format));
}

// Set-up with neither image's pixels visible (a batch gives them later),
// then the tiles in the given order of tile numbers (rows of tiles first).
// Fails when a tile call changes the job.
void runShear(KernelJob* job, const std::vector<uint32_t>& order) {
    KernelTask task{};
    task.job = job;
    task.phase = KernelTaskPhaseInit;
    // The pointers are kept aside and cleared for the set-up call, so a set-up that touches pixels
    // or remembers their address shows up. They must be back before the first tile call.
    void* const inPixels = job->input1->pixels;
    void* const outPixels = job->output->pixels;
    job->input1->pixels = nullptr;
    job->output->pixels = nullptr;
    job->entry(&task);
    job->input1->pixels = inPixels;
    job->output->pixels = outPixels;
    // Taken after set-up, which may write to the job, and before the first tile. It covers the
    // bytes of the job itself, not the images it points to.
    std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(job), reinterpret_cast<uint8_t*>(job) + sizeof(*job));
    const TiledImage* out = job->output;
    const uint32_t cw = tileColumnsLog2(out);
    task.phase = KernelTaskPhaseRunTile;
    for (uint32_t n : order) {
        // The low cw bits of a tile number are the column and the rest is the row: with four tile
        // columns cw is 2, and tile 6 is column 2, row 1.
        task.tileX = n & ((1u << cw) - 1);
        task.tileY = n >> cw;
        task.outputTile = const_cast<void*>(tilePointer(out, task.tileX, task.tileY, out->log2Width, out->log2Height));
        task.inputTile1 = tilePointer(job->input1, task.tileX, task.tileY, out->log2Width, out->log2Height);
        job->entry(&task);
    }
    // All tiles work from the same job, so a call that wrote to it would make the result depend on
    // the order of the tiles.
    EXPECT_EQ(0, std::memcmp(before.data(), job, sizeof(*job))) << "a tile call changed the job";
}

// Numbers the 16 x 16 tiles of the output and shuffles them unless the seed is 0, so a kernel that
// relies on its tiles coming in sequence fails.
std::vector<uint32_t> tileOrder(const TestImage& out, uint32_t seed) {
    // A side shorter than a tile would make the product 0; one tile is then run all the same.
    std::vector<uint32_t> order(std::max(1u, (out.width() / 16) * (out.height() / 16)));
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    if (seed) std::shuffle(order.begin(), order.end(), std::mt19937(seed));
    return order;
}

// Calls the model as model(x, y, want) for each output pixel and compares as many bytes as the
// pixel has. The model must fill all of them, as `want` starts uninitialised.
template <typename Model>
void expectImage(TestImage& out, Model model) {
    const uint32_t size = test::pixelSize(out.record.format);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < out.height(); ++y)
        for (uint32_t x = 0; x < out.width(); ++x) {
            // Room for the widest pixel, four 32-bit floats.
            uint8_t want[16];
            model(x, y, want);
            // The count rises for each differing pixel, but the first three alone are printed,
            // which keeps a wholly wrong image readable.
            if (std::memcmp(want, out.at(x, y), size) != 0 && wrong++ < 3) {
                uint32_t w = 0, g = 0;
                // The message shows the first four bytes of the pixel. For Rgba32F that is the
                // first channel, so `want` and `got` can look alike when a later channel differs.
                std::memcpy(&w, want, std::min(size, 4u));
                std::memcpy(&g, out.at(x, y), std::min(size, 4u));
                ADD_FAILURE() << "pixel " << x << "," << y << ": want 0x" << std::hex << w << " got 0x" << g;
            }
        }
    EXPECT_EQ(0u, wrong) << "pixels differing from the model";
}

struct Shape {
    uint32_t log2Width, log2Height;  // of input 1
};
// From a single tile, 16 x 16, to long rows (256 x 16) and many rows (16 x 256). The unequal sides
// matter for the transposed runs, where a mix-up of width and height would go unseen on squares.
const Shape kShapes[] = {{4, 4}, {6, 5}, {5, 7}, {8, 4}, {4, 8}};

// Whole, fractional, negative, wrapping several times a row, and the 32-bit
// extremes (beyond what the builder makes, they must still stay in the row).
const int32_t kSlopes[] = {0,      65536,    -131072,  12345,   -98765, 29127,     1000000,
                           -1000000, 65535, -1, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};

// Runs 4 formats x 5 shapes x 2 orientations x 12 slopes x 2 edge settings, 960 jobs, each in its
// own shuffled tile order.
TEST(ShearLines, MatchesModelInEveryFormatShapeAndSlope) {
    uint32_t seed = 1;
    for (uint8_t format : kFormats)
        for (const Shape& shape : kShapes)
            for (bool transposed : {false, true})
                for (int32_t slope : kSlopes)
                    for (uint32_t edge : {0u, 3u}) {
                        SCOPED_TRACE(::testing::Message() << "format " << int{format} << " input " << shape.log2Width << "x"
                                                        << shape.log2Height << " transposed " << transposed
                                                        << " slope " << slope << " edge flags " << edge);
                        TestImage in(shape.log2Width, shape.log2Height, format);
                        // A transposed output has the input's sides swapped; the kernels write
                        // nothing for other sizes, as a later test checks.
                        TestImage out(transposed ? shape.log2Height : shape.log2Width,
                                      transposed ? shape.log2Width : shape.log2Height, format);
                        ++seed;
                        // The seed goes up once per case and the edge loop has two steps, so edge
                        // 0 gets the even seeds and edge 3 the odd ones. For L16 the wide sources
                        // therefore come with edge flags 3.
                        fillSource(in, seed, format == PixelFormatL16 && (seed & 1));
                        KernelJob job = test::makeJob(opcodeOf(format), out.image(), in.image());
                        job.edgeFlags = edge;  // the family reads none: rows always wrap
                        jobParams<ShearParams>(&job)->slope = slope;
                        // 7 rather than 1, since any nonzero value has to count as transposed.
                        jobParams<ShearParams>(&job)->transposed = transposed ? 7u : 0u;
                        runShear(&job, tileOrder(out, seed));
                        expectImage(out, [&](uint32_t x, uint32_t y, uint8_t* want) {
                            shearModel(in, format, slope, transposed, x, y, want);
                        });
                        // Stops at the first failing case, whose settings the trace names, instead
                        // of repeating the failure through the remaining ones.
                        if (HasFailure()) return;
                    }
}

// The longest rows and the most rows an image can have, where the tiled
// column and row bits reach their top.
TEST(ShearLines, MatchesModelOnTheLargestSides) {
    // 16384 x 16 and 16 x 16384. On the tall one, slope -7654321 times row 16383 is about -1.25 x
    // 10^11, far outside 32 bits. Dropping multiples of 2^32 moves the position by multiples of
    // 65536 pixels, which any width used here divides.
    const Shape shapes[] = {{14, 4}, {4, 14}};
    for (uint8_t format : kFormats)
        for (const Shape& shape : shapes)
            for (bool transposed : {false, true})
                for (int32_t slope : {-7654321, 40961}) {
                    SCOPED_TRACE(::testing::Message() << "format " << int{format} << " input " << shape.log2Width << "x"
                                                      << shape.log2Height << " transposed " << transposed << " slope "
                                                      << slope);
                    TestImage in(shape.log2Width, shape.log2Height, format);
                    TestImage out(transposed ? shape.log2Height : shape.log2Width,
                                  transposed ? shape.log2Width : shape.log2Height, format);
                    fillSource(in, 11);
                    KernelJob job = test::makeJob(opcodeOf(format), out.image(), in.image());
                    jobParams<ShearParams>(&job)->slope = slope;
                    jobParams<ShearParams>(&job)->transposed = transposed;
                    test::runTiles(&job);
                    expectImage(out, [&](uint32_t x, uint32_t y, uint8_t* want) {
                        shearModel(in, format, slope, transposed, x, y, want);
                    });
                    if (HasFailure()) return;
                }
}

// Goes through classification and the in-place runner instead of calling the entry directly, so it
// also covers the choice of split. The slope is about -2.6 pixels per row.
TEST(ShearLines, DispatchRunsTheFamilyByTiles) {
    TestImage in(6, 5, PixelFormatRgba32F), out(6, 5, PixelFormatRgba32F);
    fillSource(in, 99);
    KernelJob job = test::makeJob(0x1903, out.image(), in.image());
    jobParams<ShearParams>(&job)->slope = -170000;
    classifyKernelJob(&job);
    EXPECT_EQ(SplitModeTiled, job.splitMode);
    ASSERT_TRUE(runKernelJobHere(&job));
    expectImage(out, [&](uint32_t x, uint32_t y, uint8_t* want) {
        shearModel(in, PixelFormatRgba32F, -170000, false, x, y, want);
    });
}

// Independent of the model: f = 0 on every row.
TEST(ShearLines, WholePixelSlopeShiftsRows) {
    // On rows of 32 pixels the shifts include half a row (16) and more than a full turn (-33, the
    // same as -1).
    for (uint8_t format : kFormats)
        for (int32_t shift : {3, -2, 16, -33})
            for (bool transposed : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "format " << int{format} << " shift " << shift << " transposed "
                                                << transposed);
                TestImage in(5, 6, format), out(transposed ? 6 : 5, transposed ? 5 : 6, format);
                fillSource(in, 7);
                KernelJob job = test::makeJob(opcodeOf(format), out.image(), in.image());
                jobParams<ShearParams>(&job)->slope = shift * 65536;
                jobParams<ShearParams>(&job)->transposed = transposed;
                test::runTiles(&job);
                const uint32_t w = in.width();
                for (uint32_t y = 0; y < out.height(); ++y)
                    for (uint32_t x = 0; x < out.width(); ++x) {
                        const uint32_t row = transposed ? x : y, along = transposed ? y : x;
                        // The added multiple of w keeps the sum positive before the mask: the
                        // lowest case is -33 x 63 = -2079 against 32 x 1024 = 32768.
                        const uint32_t sx = static_cast<uint32_t>(static_cast<int64_t>(along) + int64_t{shift} * row +
                                                                  int64_t{w} * 1024) & (w - 1);
                        if (format == PixelFormatL16) {
                            const uint16_t v = in.get<uint16_t>(sx, row);
                            // At f = 0 the L16 weight is 65535/65536, which costs one unit: 100 x
                            // 65535 >> 16 is 99. Zero stays zero.
                            ASSERT_EQ(v ? v - 1 : 0, out.get<uint16_t>(x, y)) << x << "," << y;
                        } else {
                            ASSERT_EQ(0, std::memcmp(in.at(sx, row), out.at(x, y), test::pixelSize(format)))
                                << x << "," << y;
                        }
                    }
            }
}

TEST(ShearLines, ConstantImage) {
    // A slope of 29127 gives row y the fraction 29127 y mod 65536.
    constexpr int32_t kSlope = 29127;
    for (uint8_t format : kFormats) {
        SCOPED_TRACE(::testing::Message() << "format " << int{format});
        TestImage in(5, 5, format), out(5, 5, format);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x)
                for (uint32_t c = 0; c < channelsOf(format); ++c) {
                    if (format == PixelFormatL16) in.set<uint16_t>(x, y, L16One);
                    // With 8 the loss from truncation shows up already in row 1, as checked below.
                    if (format == PixelFormatRgba8) in.set<uint8_t>(x, y, 8, c);
                    if (isFloatFormat(format)) in.set<float>(x, y, 0.3f, c);
                }
        KernelJob job = test::makeJob(opcodeOf(format), out.image(), in.image());
        jobParams<ShearParams>(&job)->slope = kSlope;
        test::runTiles(&job);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x)
                for (uint32_t c = 0; c < channelsOf(format); ++c) {
                    if (format == PixelFormatL16) {
                        const uint16_t v = out.get<uint16_t>(x, y);
                        // Row 0 has no fraction: (32767 x 65535) >> 16 = 32766. In other rows two
                        // products are cut off, which can cost one more.
                        if (y == 0) {
                            ASSERT_EQ(32766, v) << x;
                        }
                        ASSERT_TRUE(v == 32765 || v == 32766) << x << "," << y << ": " << v;
                    }
                    if (format == PixelFormatRgba8) {
                        const uint8_t v = out.get<uint8_t>(x, y, c);
                        // Row 1 has f = 29127, and both products end just under a whole number: 9
                        // x 36408 = 327672 gives 4 and 9 x 29127 = 262143 gives 3, so the sum is 7
                        // instead of 8.
                        if (y == 1) {
                            ASSERT_EQ(7, v) << x;
                        }
                        if (y == 0) {
                            ASSERT_EQ(8, v) << x;
                        }
                        ASSERT_TRUE(v == 7 || v == 8) << x << "," << y << ": " << int{v};
                    }
                    if (isFloatFormat(format)) {
                        // Exact equality holds because the neighbours are equal: their difference
                        // is 0 and the fraction has nothing to scale.
                        ASSERT_EQ(0.3f, out.get<float>(x, y, c)) << x << "," << y;
                    }
                }
    }
}

// Independent of the model: with every source row constant, output column X
// holds row X's value whatever the slope.
TEST(ShearLines, TransposedOutputColumnReadsOneSourceRow) {
    // Float formats hold the row labels exactly; they run up to 127 x 4 + 3 = 511, too large for
    // an 8-bit channel, and L16 would lose a unit.
    for (uint8_t format : {PixelFormatL32F, PixelFormatRgba32F}) {
        TestImage in(5, 7, format), out(7, 5, format);  // W1 = 32 = output height, H1 = 128 = output width
        for (uint32_t y = 0; y < in.height(); ++y)
            for (uint32_t x = 0; x < in.width(); ++x)
                for (uint32_t c = 0; c < channelsOf(format); ++c) in.set<float>(x, y, static_cast<float>(y * 4 + c), c);
        KernelJob job = test::makeJob(opcodeOf(format), out.image(), in.image());
        jobParams<ShearParams>(&job)->slope = -40000;
        jobParams<ShearParams>(&job)->transposed = 1;
        test::runTiles(&job);
        for (uint32_t y = 0; y < out.height(); ++y)
            for (uint32_t x = 0; x < out.width(); ++x)
                for (uint32_t c = 0; c < channelsOf(format); ++c)
                    ASSERT_EQ(static_cast<float>(x * 4 + c), out.get<float>(x, y, c))
                        << "format " << int{format} << " at " << x << "," << y;
    }
}

// The source holds arbitrary bits, so any arithmetic or clamping on the way would show. Direction
// 0 moves one way and any other value the other; -5 is there to show that neither size nor sign
// counts.
TEST(ShearByOnePixel, MovesPixelsBitForBit) {
    const Shape shapes[] = {{4, 4}, {6, 6}, {7, 5}, {5, 6}, {4, 7}};
    uint32_t seed = 40;
    for (uint8_t format : {PixelFormatL16, PixelFormatL32F})
        for (const Shape& shape : shapes)
            for (int32_t direction : {0, 1, -5}) {
                SCOPED_TRACE(::testing::Message() << "format " << int{format} << " size " << shape.log2Width << "x"
                                                << shape.log2Height << " direction " << direction);
                TestImage in(shape.log2Width, shape.log2Height, format), out(shape.log2Width, shape.log2Height, format);
                fillSource(in, ++seed, true);
                KernelJob job = test::makeJob(onePixelOpcodeOf(format), out.image(), in.image());
                jobParams<ShearParams>(&job)->direction = direction;
                jobParams<ShearParams>(&job)->transposed = 1;  // not read
                job.edgeFlags = 3;
                runShear(&job, tileOrder(out, seed));
                const bool right = direction != 0;
                expectImage(out, [&](uint32_t x, uint32_t y, uint8_t* want) { onePixelModel(in, right, x, y, want); });
                // The borders by hand: the last column reads around the right
                // edge, the first around the left.
                const uint32_t w = in.width(), size = test::pixelSize(format);
                // Row 3, last column: w - 1 + 3 wraps to 2 on the right, and w - 1 - 3 is w - 4 on
                // the left.
                EXPECT_EQ(0, std::memcmp(out.at(w - 1, 3), in.at(right ? 2 : w - 4, 3), size));
                EXPECT_EQ(0, std::memcmp(out.at(0, 5), in.at(right ? 5 : w - 5, 5), size));
                if (HasFailure()) return;
            }
}

TEST(ShearByOnePixel, WholePixelShearLinesAgreeOnFloats) {
    // The same shift by way of entries 1 and 5: f = 0 copies float pixels.
    TestImage in(6, 6, PixelFormatL32F), a(6, 6, PixelFormatL32F), b(6, 6, PixelFormatL32F);
    // Small finite values, because entry 1 interpolates: an infinite or NaN neighbour would turn 0
    // x (b - a) into NaN.
    fillSource(in, 3);
    for (int32_t direction : {0, 1}) {
        KernelJob one = test::makeJob(0x1905, a.image(), in.image());
        jobParams<ShearParams>(&one)->direction = direction;
        test::runTiles(&one);
        KernelJob lines = test::makeJob(0x1901, b.image(), in.image());
        // Direction 0 corresponds to minus one pixel per row, anything else to plus one.
        jobParams<ShearParams>(&lines)->slope = direction ? 65536 : -65536;
        test::runTiles(&lines);
        EXPECT_EQ(0, std::memcmp(a.record.pixels, b.record.pixels, imageByteSize(a.image()))) << direction;
    }
}

// Images that do not fit the entry leave the output as it was; so do band
// calls, which the family has none of.
TEST(ShearLines, WritesNothingForImagesThatDoNotFit) {
    // One operand set that the entry must refuse. nullInput gives the job no input image at all,
    // while noPixels gives it an image whose pixel pointer is null.
    struct Case {
        const char* what;
        uint32_t opcode;
        uint8_t inFormat, outFormat;
        Shape in, out;
        uint32_t transposed;
        bool nullInput, noPixels;
        uint32_t phase;
    };
    const Case cases[] = {
        {"input format differs", 0x1900, PixelFormatL32F, PixelFormatL16, {5, 5}, {5, 5}, 0, false, false, 4},
        {"output not the entry's format", 0x1902, PixelFormatRgba32F, PixelFormatRgba32F, {5, 5}, {5, 5}, 0, false,
         false, 4},
        {"one-pixel entry on colour", 0x1904, PixelFormatRgba8, PixelFormatRgba8, {5, 5}, {5, 5}, 0, false, false, 4},
        {"input shorter than output", 0x1901, PixelFormatL32F, PixelFormatL32F, {5, 4}, {5, 5}, 0, false, false, 4},
        {"input narrower than output", 0x1905, PixelFormatL32F, PixelFormatL32F, {4, 5}, {5, 5}, 0, false, false, 4},
        {"transposed needs swapped sizes", 0x1903, PixelFormatRgba32F, PixelFormatRgba32F, {6, 5}, {6, 5}, 1, false,
         false, 4},
        {"untransposed needs equal sizes", 0x1900, PixelFormatL16, PixelFormatL16, {5, 6}, {6, 5}, 0, false, false, 4},
        {"input smaller than a tile", 0x1901, PixelFormatL32F, PixelFormatL32F, {3, 4}, {4, 3}, 1, false, false, 4},
        {"no input", 0x1900, PixelFormatL16, PixelFormatL16, {5, 5}, {5, 5}, 0, true, false, 4},
        {"input without pixels", 0x1902, PixelFormatRgba8, PixelFormatRgba8, {5, 5}, {5, 5}, 0, false, true, 4},
        {"band call", 0x1901, PixelFormatL32F, PixelFormatL32F, {5, 5}, {5, 5}, 0, false, false, 2},
        {"set-up and band", 0x1904, PixelFormatL16, PixelFormatL16, {5, 5}, {5, 5}, 0, false, false, 3},
    };
    // The output is filled with a known byte before the run, and afterwards all its bytes must
    // still hold it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestImage in(c.in.log2Width, c.in.log2Height, c.inFormat), out(c.out.log2Width, c.out.log2Height, c.outFormat);
        fillSource(in, 5);
        std::memset(out.record.pixels, 0x5a, imageByteSize(out.image()));
        KernelJob job = test::makeJob(c.opcode, out.image(), c.nullInput ? nullptr : in.image());
        jobParams<ShearParams>(&job)->slope = 50000;
        jobParams<ShearParams>(&job)->transposed = c.transposed;
        // Done after fillSource, which needs the pixels.
        if (c.noPixels) in.record.pixels = nullptr;
        if (c.phase == KernelTaskPhaseRunTile) {
            test::runTiles(&job);
        } else {
            // The band cases first get an ordinary set-up, so the band call meets a job that is
            // ready to run and has to be ignored for its phase alone.
            test::runRange(&job, 0, 0, 0, 0, KernelTaskPhaseInit);
            test::runRange(&job, 0, 0, out.width() / 16, out.height() / 16, c.phase);
        }
        const auto* bytes = static_cast<const uint8_t*>(out.record.pixels);
        EXPECT_TRUE(std::all_of(bytes, bytes + imageByteSize(out.image()), [](uint8_t b) { return b == 0x5a; }));
    }
}

TEST(ShearLines, RegisteredAtTheFamilysSixEntries) {
    registerKernels();
    EXPECT_EQ(6u, kernelFamilyEntryCount(KernelFamilyShear));
    EXPECT_EQ(&shearLinesL16, lookupKernel(0x1900));
    EXPECT_EQ(&shearLinesL32F, lookupKernel(0x1901));
    EXPECT_EQ(&shearLinesRgba8, lookupKernel(0x1902));
    EXPECT_EQ(&shearLinesRgba32F, lookupKernel(0x1903));
    EXPECT_EQ(&shearByOnePixelL16, lookupKernel(0x1904));
    EXPECT_EQ(&shearByOnePixelL32F, lookupKernel(0x1905));
    // The one-pixel group has entries for L16 and L32F; its two colour places stay with the no-op
    // kernel.
    EXPECT_EQ(&noOpKernel, lookupKernel(0x1906));
    EXPECT_EQ(&noOpKernel, lookupKernel(0x1907));
}

}  // namespace
}  // namespace quorvelin
