/*
 * Runs each jump flood kernel entry on small images and compares what it writes with a scalar
 * model and with hand-worked numbers. A test builds a SeedMap, writes it into an RGBA8 image, runs
 * one entry through runJob and reads the output back. Seed and propagation passes must agree with
 * the model exactly, while final outputs may lie within the tolerance of the approximate square
 * root. The chain tests feed the images of one pass into the next, from mask to final entry, and
 * step the model beside them. Tests that switch processor features change state shared by later
 * tests, so they lift the override again.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/filter/jump_flood.h"
#include "kernels/filter/jump_flood_model.h"
#include "platform/platform.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin::test {
namespace {

using namespace jumpflood;

// The family number sits above the low byte, which leaves that byte for the entry number that
// runJob adds.
constexpr uint32_t kOpcode = KernelFamilyJumpFlood << 8;
// Within a group the entries follow each other by pixel format, and formatOfEntry and the loops
// over entry numbers depend on that order.
constexpr uint32_t kEntryDistanceL16 = kJumpFloodDistanceEntry, kEntryDistanceL32F = kJumpFloodDistanceEntry + 1;
constexpr uint32_t kEntryNearestL16 = kJumpFloodNearestValueEntry, kEntryNearestL32F = kJumpFloodNearestValueEntry + 1;
constexpr uint32_t kEntryNearestRgba8 = kJumpFloodNearestValueEntry + 2;
constexpr uint32_t kEntryNearestRgba32F = kJumpFloodNearestValueEntry + 3;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The metric comes fifth here but last in JumpFloodParams, so the initializer below reorders the
// arguments. By default the falloff is 10 units and the flag is 0, which leaves nearest values
// unfaded.
JumpFloodParams makeParams(uint32_t clampBits, uint32_t pass, float kx, float ky, int32_t metric,
                           float falloffDistance = 10.0f, uint32_t falloffFlag = 0) {
    return JumpFloodParams{clampBits, pass, kx, ky, falloffDistance, falloffFlag, metric};
}

// A null in2 becomes a job without a second input, which suits the seed, propagation and distance
// entries. The parameters must be copied before runTiles, because the set-up step derives its
// scratch words from them.
void runJob(uint32_t entry, TestImage& out, TestImage& in1, TestImage* in2, const JumpFloodParams& p) {
    KernelJob job = makeJob(kOpcode + entry, out.image(), in1.image(), in2 ? in2->image() : nullptr);
    std::memcpy(job.params, &p, sizeof(p));
    runTiles(&job);
}

// Exact for powers of two, the only sizes used here: 32 has 26 leading zero bits, and 31 - 26 = 5.
// The argument must not be 0, for which __builtin_clz is undefined.
uint32_t log2Of(uint32_t v) { return 31u - static_cast<uint32_t>(__builtin_clz(v)); }

std::string describe(const JumpFloodParams& p, uint32_t w, uint32_t h) {
    return "size " + std::to_string(w) + "x" + std::to_string(h) + " clamp " + std::to_string(p.clampBits) +
           " pass " + std::to_string(p.pass) + " scales " + std::to_string(p.scaleX) + "," +
           std::to_string(p.scaleY) + " metric " + std::to_string(p.metric) + " falloff " +
           std::to_string(p.falloffDistance) + " flag " + std::to_string(p.falloffFlag);
}

// Random seed records: seeds anywhere, markers, and whole groups whose
// pixels are their own seeds (the copied groups).
SeedMap randomSeedMap(uint32_t w, uint32_t h, std::mt19937& rng, double markerShare) {
    // The map starts out as markers and the loop below replaces some of them. With markerShare 0.3
    // about 30 % of the pixels stay markers; with 0.0 none do, since share(rng) is at least 0.
    SeedMap m(w, h);
    std::uniform_real_distribution<double> share(0.0, 1.0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if (share(rng) >= markerShare)
                m.at(x, y) = Seed{static_cast<uint16_t>(rng() % w), static_cast<uint16_t>(rng() % h)};
    // Four groups of 4 x 2 pixels, aligned to multiples of 4 and 2, become their own seeds. For a
    // width of 16, x0 is 0, 4, 8 or 12, so a group ends at column 15 at the latest. Two groups
    // that fall on the same place write the same records. The width must be at least 4 and the
    // height at least 2, or the remainder would divide by zero.
    for (int k = 0; k < 4; ++k) {
        const uint32_t x0 = (rng() % (w / 4)) * 4, y0 = (rng() % (h / 2)) * 2;
        for (uint32_t j = 0; j < 2; ++j)
            for (uint32_t i = 0; i < 4; ++i) m.at(x0 + i, y0 + j) = Seed{uint16_t(x0 + i), uint16_t(y0 + j)};
    }
    return m;
}

// Compares pixel by pixel and exactly. Only the first five differences are printed, so that a
// broken pass does not flood the log, but all are counted for the closing check.
void expectSeedMapsEqual(const SeedMap& expected, TestImage& image, const std::string& what) {
    int failures = 0;
    for (uint32_t y = 0; y < expected.height; ++y)
        for (uint32_t x = 0; x < expected.width; ++x) {
            const Seed got = readSeed(image, x, y), want = expected.at(x, y);
            if (got == want) continue;
            if (++failures <= 5)
                ADD_FAILURE() << what << " at (" << x << ", " << y << "): got (" << got.x << ", " << got.y
                              << "), want (" << want.x << ", " << want.y << ")";
        }
    EXPECT_EQ(failures, 0) << what;
}

// ---- Final outputs against the model -----------------------------------------------------

// The output components of a final entry at one pixel, as the model gives
// them for the sample position q and falloff f.
std::vector<double> modelOutput(uint32_t entry, TestImage* values, const JumpFloodParams& p, Seed q, float f) {
    // Without the flag the mask fills all 15 bits of the weight, so the value keeps its full
    // weight whatever f is. With the flag the mask is 0 and the weight is the truncated f itself,
    // which fades the value with distance.
    const uint32_t valueMask = p.falloffFlag ? 0u : 0x7fffu;
    const uint32_t weight = truncated16(f) | valueMask;
    // Positions are wrapped into the value image by masking, which needs power-of-two sizes:
    // column 37 in an image 16 wide reads column 5. Only the nearest-value cases call this, so the
    // distance cases do not touch the value image.
    auto at = [&](uint32_t c) -> uint8_t* {
        return values->at(q.x & (values->width() - 1), q.y & (values->height() - 1)) + c;
    };
    switch (entry) {
        case kEntryDistanceL16:
            return {double(truncated16(f))};
        case kEntryDistanceL32F:
            return {double(f * kUnit)};
        case kEntryNearestL16: {
            uint16_t v;
            std::memcpy(&v, at(0), 2);
            // At full weight 32767, v = 32767 gives r = 1073676289 >> 16 = 16383, and the next
            // line turns it into 32766: the lowest bit is lost. The r >> 14 term carries bit 14 of
            // r, which is set only for large v, into the lowest bit.
            const uint32_t r = (weight * v) >> 16;
            return {double(((r << 1) | (r >> 14)) & 0xffffu)};
        }
        case kEntryNearestL32F: {
            float v;
            std::memcpy(&v, at(0), 4);
            // The multiplication order is part of the expected result, because floats round after
            // each step. Without the flag the value passes through unchanged.
            return {double(p.falloffFlag ? (v * f) * kUnit : v)};
        }
        case kEntryNearestRgba8: {
            const uint8_t* px = at(0);
            // Adding 128 before the last shift rounds to nearest, so full weight keeps alpha
            // intact: 255 gives 8355585 >> 7 = 65278, plus 128 is 65406, and >> 8 is 255 again.
            // Weight 0 gives 128 >> 8 = 0. The colour bytes are not weighted.
            const uint32_t a = (((weight * px[3]) >> 7) + 128) >> 8;
            return {double(px[0]), double(px[1]), double(px[2]), double(a)};
        }
        default: {
            float v[4];
            std::memcpy(v, at(0), 16);
            // Only alpha fades; the three colour components are copied from the sampled pixel.
            if (p.falloffFlag) v[3] = (v[3] * f) * kUnit;
            return {double(v[0]), double(v[1]), double(v[2]), double(v[3])};
        }
    }
}

// Returns as many components, in the same order, as modelOutput does for the entry, so the two
// vectors can be compared index by index. Widening to double loses nothing from any of these
// formats.
std::vector<double> kernelOutput(uint32_t entry, TestImage& out, uint32_t x, uint32_t y) {
    std::vector<double> r;
    switch (entry) {
        case kEntryDistanceL16:
        case kEntryNearestL16:
            r.push_back(out.get<uint16_t>(x, y));
            break;
        case kEntryDistanceL32F:
        case kEntryNearestL32F:
            r.push_back(out.get<float>(x, y));
            break;
        case kEntryNearestRgba8:
            for (uint32_t c = 0; c < 4; ++c) r.push_back(out.get<uint8_t>(x, y, c));
            break;
        default:
            for (uint32_t c = 0; c < 4; ++c) r.push_back(out.get<float>(x, y, c));
    }
    return r;
}

// Every output lies between the model's outputs at the two ends of the
// square root's tolerance, sampled at the seed (f > 0) or at the pixel (f = 0).
// A winner map stands in for the search when given (brute-force checks).
void expectFinalMatches(uint32_t entry, const SeedMap& seeds, TestImage& out, TestImage* values,
                        const JumpFloodParams& p, const std::string& what, const SeedMap* winners = nullptr) {
    const Measure measure{seeds.width, seeds.height, p};
    // The steps follow from p.pass, so a caller must pass the number of the last pass, the larger
    // exponent of two, to get the step-1 search of a final entry.
    const Steps steps = passSteps(log2Of(seeds.width), log2Of(seeds.height), p.pass);
    // A falloff of 0 makes the gain infinite and a negative one makes it negative; falloffRange
    // below receives either as it is.
    const float gain = 32767.0f / p.falloffDistance;
    int failures = 0;
    for (uint32_t y = 0; y < seeds.height; ++y)
        for (uint32_t x = 0; x < seeds.width; ++x) {
            Winner w;
            if (winners) {
                w.seed = winners->at(x, y);
                // A marker has no position to measure from, so its metric is set to 0 instead of
                // being computed.
                w.metric = w.seed.none() ? 0.0f : measure.value(x, y, w.seed);
            } else {
                w = searchPixel(seeds, measure, steps, false, x, y);
            }
            const FalloffRange range = falloffRange(w, gain);
            const std::vector<double> got = kernelOutput(entry, out, x, y);
            struct Option {
                Seed q;
                float low, high;
            };
            // When the tolerance straddles zero, the kernel may rightly take either branch, so
            // both are offered. With f between -3 and 5, the seed's value at f up to 5 is
            // accepted, and so is the pixel's own value at f = 0. The negated test on range.low
            // also accepts NaN. As long as low does not exceed high, at least one option exists,
            // which options[0] in the failure text relies on.
            std::vector<Option> options;
            if (range.high > 0.0f) options.push_back({w.seed, range.low, range.high});
            if (!(range.low > 0.0f)) options.push_back({Seed{uint16_t(x), uint16_t(y)}, 0.0f, 0.0f});
            bool ok = false;
            for (const Option& o : options) {
                // The outputs move in one direction as f grows, so the two ends of the range bound
                // everything between them.
                const std::vector<double> a = modelOutput(entry, values, p, o.q, o.low);
                const std::vector<double> b = modelOutput(entry, values, p, o.q, o.high);
                bool inside = true;
                // The bounds are sorted because a negative value reverses them: -0.5 weighted by a
                // larger f gives the smaller output. A NaN output fails both comparisons and
                // counts as a mismatch. All components must fit the same option, so a seed's
                // colour combined with the pixel's own alpha is rejected.
                for (size_t c = 0; c < got.size(); ++c)
                    inside = inside && got[c] >= std::min(a[c], b[c]) && got[c] <= std::max(a[c], b[c]);
                ok = ok || inside;
            }
            if (ok) continue;
            if (++failures <= 5) {
                // The text quotes the upper end of the first option as the wanted value, for
                // orientation only. Outputs have one component or four, so a size above 1 means
                // that index 3 exists.
                const std::vector<double> want = modelOutput(entry, values, p, options[0].q, options[0].high);
                ADD_FAILURE() << what << " entry " << entry << " at (" << x << ", " << y << "): got " << got[0]
                              << (got.size() > 1 ? " alpha " + std::to_string(got[3]) : std::string()) << ", want about "
                              << want[0] << (want.size() > 1 ? " alpha " + std::to_string(want[3]) : std::string())
                              << " (seed " << w.seed.x << ", " << w.seed.y << ", f " << range.low << " to "
                              << range.high << ")";
            }
        }
    EXPECT_EQ(failures, 0) << what << " entry " << entry;
}

// Indexed directly by entry number, which must be below 8. For the nearest-value entries the same
// format serves both the output and the value image, so callers use it for both.
uint8_t formatOfEntry(uint32_t entry) {
    static const uint8_t formats[8] = {PixelFormatRgba8, PixelFormatRgba8, PixelFormatL16,  PixelFormatL32F,
                                       PixelFormatL16,   PixelFormatL32F,  PixelFormatRgba8, PixelFormatRgba32F};
    return formats[entry];
}

// Fills each format with values that reach its awkward cases. 16-bit values keep bit 15 clear,
// floats run from -0.5 to 1.5 in steps of 0.001, and RGBA8 takes all 32 bits at random.
void fillRandomValues(TestImage& image, std::mt19937& rng) {
    const uint32_t code = pixelFormatCode(image.record.format);
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint32_t x = 0; x < image.width(); ++x) {
            if (code == PixelFormatL16) {
                image.set<uint16_t>(x, y, static_cast<uint16_t>(rng() % 32768));
            } else if (code == PixelFormatL32F) {
                // The cast to int comes before the subtraction; in unsigned arithmetic a remainder
                // below 500 would wrap to a huge number instead of going negative.
                image.set<float>(x, y, static_cast<float>(int(rng() % 2001) - 500) / 1000.0f);
            } else if (code == PixelFormatRgba8) {
                image.set<uint32_t>(x, y, static_cast<uint32_t>(rng()));
            } else {
                for (uint32_t c = 0; c < 4; ++c)
                    image.set<float>(x, y, static_cast<float>(int(rng() % 2001) - 500) / 1000.0f, c);
            }
        }
}

// Runs one final entry over a seed image of the map's contents.
void runFinal(uint32_t entry, const SeedMap& map, const JumpFloodParams& p, std::mt19937& rng,
              const std::string& what) {
    // TestImage takes its sizes as exponents of two while SeedMap takes pixels, so a 32 x 16 map
    // needs an image made with 5 and 4.
    const uint32_t w = log2Of(map.width), h = log2Of(map.height);
    TestImage seeds(w, h, PixelFormatRgba8);
    writeSeedMap(seeds, map);
    TestImage out(w, h, formatOfEntry(entry));
    TestImage values(w, h, formatOfEntry(entry));
    fillRandomValues(values, rng);
    const bool nearest = entry >= kJumpFloodNearestValueEntry;
    // A distance entry runs without a second input. The value image is made and filled all the
    // same, so each call draws from the generator whatever the entry.
    runJob(entry, out, seeds, nearest ? &values : nullptr, p);
    expectFinalMatches(entry, map, out, &values, p, what);
}

// ---- Set-up ----------------------------------------------------------------------------

TEST(JumpFloodSetup, StepsFollowThePassRule) {
    // Each step is the side shifted right by the pass number, then raised to at least 4, or to the
    // longer side's step once that is below 4. For 16 x 1024 at pass 8 the shifts give 0 and 4,
    // hence (4, 4); at pass 9 the long side gives 2, hence (2, 2). Pass 40 exceeds the width of a
    // 32-bit shift and must still end at (1, 1).
    struct Case {
        uint32_t w, h, pass, sx, sy;
    };
    const Case cases[] = {
        // 32 x 16: (16, 8), (8, 4), (4, 4) from (4, 2), (2, 2) from (2, 1), (1, 1).
        {5, 4, 1, 16, 8}, {5, 4, 2, 8, 4}, {5, 4, 3, 4, 4}, {5, 4, 4, 2, 2}, {5, 4, 5, 1, 1},
        // 16 x 1024: the x step stays at 4 from pass 2 to pass 8.
        {4, 10, 1, 8, 512}, {4, 10, 2, 4, 256}, {4, 10, 3, 4, 128}, {4, 10, 8, 4, 4}, {4, 10, 9, 2, 2},
        {4, 10, 10, 1, 1},
        {4, 4, 1, 8, 8}, {4, 4, 2, 4, 4}, {4, 4, 3, 2, 2}, {4, 4, 4, 1, 1},
        {14, 4, 12, 4, 4}, {14, 4, 13, 2, 2}, {14, 4, 14, 1, 1},
        // Pass numbers outside the node's range still give whole steps.
        {6, 5, 0, 64, 32}, {6, 5, 40, 1, 1},
    };
    for (const Case& c : cases) {
        TestImage in(c.w, c.h, PixelFormatRgba8), out(c.w, c.h, PixelFormatRgba8);
        KernelJob job = makeJob(kOpcode + kJumpFloodPassEntry, out.image(), in.image());
        const JumpFloodParams p = makeParams(0, c.pass, 1, 1, 0);
        std::memcpy(job.params, &p, sizeof(p));
        // Only the init phase is run, by calling the job's entry directly, so the scratch words
        // can be read without any tile being processed.
        KernelTask task{};
        task.job = &job;
        task.phase = KernelTaskPhaseInit;
        job.entry(&task);
        const JumpFloodScratch* s = jumpFloodScratch(&job);
        EXPECT_EQ(s->stepX, c.sx) << c.w << "x" << c.h << " pass " << c.pass;
        EXPECT_EQ(s->stepY, c.sy) << c.w << "x" << c.h << " pass " << c.pass;
        // The model is held to the same literal numbers, since a rule wrong in kernel and model
        // alike would pass the comparisons in the other tests.
        const Steps model = passSteps(c.w, c.h, c.pass);
        EXPECT_EQ(model.x, c.sx);
        EXPECT_EQ(model.y, c.sy);
    }
}

// Checks the words that set-up derives from the parameters of a 64 x 32 image. Clamp bit 0 turns
// the wrap width to 0 and bit 1 does the same for the height. Any nonzero flag, 1 as well as 8,
// clears the value mask.
TEST(JumpFloodSetup, DerivedWords) {
    struct Case {
        uint32_t clampBits, flag;
        float falloff;
        uint32_t wrapW, wrapH, valueMask;
        float gain;
    };
    const Case cases[] = {
        {0, 0, 10.0f, 64, 32, 0x7fff, 32767.0f / 10.0f},
        {1, 8, 4.0f, 0, 32, 0, 32767.0f / 4.0f},
        {2, 1, 0.0f, 64, 0, 0, kInf},
        {3, 0, -2.0f, 0, 0, 0x7fff, 32767.0f / -2.0f},
    };
    for (const Case& c : cases) {
        TestImage in(6, 5, PixelFormatRgba8), out(6, 5, PixelFormatL16);
        KernelJob job = makeJob(kOpcode + kEntryDistanceL16, out.image(), in.image());
        // Metric 7 lies outside the three that the other tests name; set-up must hand it on
        // unchanged.
        const JumpFloodParams p = makeParams(c.clampBits, 6, 0.25f, 0.5f, 7, c.falloff, c.flag);
        std::memcpy(job.params, &p, sizeof(p));
        // Set-up is called directly on the scratch area, which lies inside job.params behind the
        // parameter block. The copy above therefore has to fit in front of
        // kJumpFloodScratchOffset.
        jumpFloodSetup(job.params + kJumpFloodScratchOffset, &job);
        const JumpFloodScratch* s = jumpFloodScratch(&job);
        EXPECT_EQ(s->wrapWidth, c.wrapW);
        EXPECT_EQ(s->wrapHeight, c.wrapH);
        EXPECT_EQ(s->valueMask, c.valueMask);
        // Comparing bits asks for the very float that the division gives, including the infinity
        // that falloff 0 produces.
        EXPECT_EQ(floatToBits(s->falloffGain), floatToBits(c.gain));
        EXPECT_EQ(s->widthMask, 63u);
        EXPECT_EQ(s->heightMask, 31u);
        EXPECT_EQ(s->metric, 7);
        EXPECT_EQ(s->scaleX, 0.25f);
        EXPECT_EQ(s->scaleY, 0.5f);
        EXPECT_NE(s->runMode, 0u);
    }
}

// ---- Seed pass -------------------------------------------------------------------------------

TEST(JumpFloodSeed, MatchesModelOverSizesFormatsAndScales) {
    // The fixed seed makes each run draw the same masks, so a failure can be repeated. Adding a
    // draw or reordering the loops changes all the masks that follow.
    std::mt19937 rng(2701);
    const uint32_t sizes[][2] = {{4, 4}, {5, 4}, {4, 6}, {6, 5}};
    const float scales[][2] = {{1.0f, 1.0f}, {0.5f, 2.0f}, {2.0f, 0.5f}};
    for (const auto& size : sizes)
        for (uint8_t format : {PixelFormatL16, PixelFormatL32F})
            for (const auto& k : scales)
                for (double density : {0.02, 0.3})
                    for (uint32_t pass : {1u, size[0] - 1, size[0]}) {
                        const uint32_t w = size[0], h = size[1];
                        TestImage mask(w, h, format), out(w, h, PixelFormatRgba8);
                        std::uniform_real_distribution<double> share(0.0, 1.0);
                        for (uint32_t y = 0; y < mask.height(); ++y)
                            for (uint32_t x = 0; x < mask.width(); ++x) {
                                // Both sides of the threshold are filled up to its edge. 16-bit
                                // pixels are inside from 16384 to 32767 and outside from 0 to
                                // 16383; floats are inside from 0.501 to 1.5 and outside from 0 to
                                // 0.5, with 0.5 itself counted as outside.
                                const bool in = share(rng) < density;
                                if (format == PixelFormatL16)
                                    mask.set<uint16_t>(x, y, static_cast<uint16_t>(in ? 16384 + rng() % 16384
                                                                                       : rng() % 16384));
                                else
                                    mask.set<float>(x, y, in ? 0.5f + float(rng() % 1000 + 1) / 1000.0f
                                                             : float(rng() % 501) / 1000.0f);
                            }
                        const JumpFloodParams p = makeParams(0, pass, k[0], k[1], 0);
                        runJob(kJumpFloodSeedEntry, out, mask, nullptr, p);
                        // The model is given its own inside test, bit 14 for 16-bit masks and a
                        // comparison with 0.5 for floats, so it reads the mask without any kernel
                        // code.
                        const SeedMap model = seedPass(w, h, p, [&](uint32_t x, uint32_t y) {
                            return format == PixelFormatL16 ? (mask.get<uint16_t>(x, y) & 0x4000) != 0
                                                            : mask.get<float>(x, y) > 0.5f;
                        });
                        expectSeedMapsEqual(model, out, describe(p, w, h) + " format " + std::to_string(format));
                    }
}

TEST(JumpFloodSeed, InsideThresholds) {
    struct Case {
        uint8_t format;
        float value;  // L16 values as their integer
        bool inside;
    };
    const Case cases[] = {
        {PixelFormatL16, 16383, false}, {PixelFormatL16, 16384, true},  {PixelFormatL16, 32767, true},
        {PixelFormatL16, 0, false},     {PixelFormatL16, 0xc000, true}, {PixelFormatL16, 0x8000, false},
        {PixelFormatL32F, 0.5f, false}, {PixelFormatL32F, 0.50000006f, true}, {PixelFormatL32F, kNaN, false},
        {PixelFormatL32F, kInf, true},  {PixelFormatL32F, -1.0f, false},     {PixelFormatL32F, 1.0f, true},
    };
    for (const Case& c : cases) {
        TestImage mask(4, 4, c.format), out(4, 4, PixelFormatRgba8);
        // The one value at (3, 5); its right, lower and diagonal partners at
        // half the size are empty.
        if (c.format == PixelFormatL16)
            mask.set<uint16_t>(3, 5, static_cast<uint16_t>(c.value));
        else
            mask.set<float>(3, 5, c.value);
        runJob(kJumpFloodSeedEntry, out, mask, nullptr, makeParams(0, 1, 1, 1, 0));
        // A default Seed is the marker for a pixel that has found nothing.
        const Seed want = c.inside ? Seed{3, 5} : Seed{};
        EXPECT_EQ(readSeed(out, 3, 5), want) << "format " << int(c.format) << " value " << c.value;
        // Pixels that see it at half the size to their right, below and diagonally.
        EXPECT_EQ(readSeed(out, 11, 5), want);
        // Half the size is 8, and partners wrap around the edge: row 13 + 8 = 21 becomes row 5 in
        // an image of 16.
        EXPECT_EQ(readSeed(out, 3, 13), want);
        EXPECT_EQ(readSeed(out, 11, 13), want);
        // The partners of (4, 5) are (12, 5), (4, 13) and (12, 13), all empty, so this neighbour
        // of the inside pixel must stay a marker.
        EXPECT_EQ(readSeed(out, 4, 5), Seed{});
    }
}

TEST(JumpFloodSeed, RightOrLowerPartnerByScales) {
    struct Case {
        float kx, ky;
        Seed want;
    };
    // The origin is outside, and its three partners at distance 8 are inside. With scales (2, 1)
    // the right one is 16 units away and the lower one 8, so the lower wins; with (1, 2) it is the
    // other way round. Equal scales tie, and the right partner is kept. The diagonal one is
    // farther than the nearer of the two in each case.
    const Case cases[] = {{1.0f, 2.0f, {8, 0}}, {1.0f, 1.0f, {8, 0}}, {2.0f, 1.0f, {0, 8}}, {0.3f, 0.3f, {8, 0}}};
    for (const Case& c : cases) {
        TestImage mask(4, 4, PixelFormatL32F), out(4, 4, PixelFormatRgba8);
        mask.set<float>(8, 0, 1.0f);
        mask.set<float>(0, 8, 1.0f);
        mask.set<float>(8, 8, 1.0f);
        runJob(kJumpFloodSeedEntry, out, mask, nullptr, makeParams(0, 1, c.kx, c.ky, 0));
        EXPECT_EQ(readSeed(out, 0, 0), c.want) << c.kx << " " << c.ky;
    }
}

// ---- Propagation pass ------------------------------------------------------------------------

TEST(JumpFloodPass, MatchesModelOverStepsMetricsScalesAndWrap) {
    // Covers wrap on and off for each axis, a negative scale and metric 5, which lies outside the
    // named ones; kernel and model must treat them alike.
    std::mt19937 rng(2702);
    const uint32_t sizes[][2] = {{4, 4}, {5, 4}, {4, 7}, {6, 6}};
    const float scales[][2] = {{1.0f, 1.0f}, {0.37f, 0.37f}, {0.5f, 1.5f}, {-2.0f, 2.0f}, {3.0f, 0.25f}};
    for (const auto& size : sizes)
        for (uint32_t clamp = 0; clamp < 4; ++clamp)
            for (int32_t metric : {0, 1, 2, 5})
                for (const auto& k : scales) {
                    const uint32_t w = size[0], h = size[1], n = std::max(w, h);
                    for (uint32_t pass = 2; pass <= n; ++pass) {  // pass n: the step-1 form
                        // Each pass gets fresh random records rather than the previous output, so
                        // a pass is tested on inputs that a real flood would hardly produce.
                        const SeedMap in = randomSeedMap(1u << w, 1u << h, rng, 0.3);
                        TestImage a(w, h, PixelFormatRgba8), b(w, h, PixelFormatRgba8);
                        writeSeedMap(a, in);
                        const JumpFloodParams p = makeParams(clamp, pass, k[0], k[1], metric);
                        runJob(kJumpFloodPassEntry, b, a, nullptr, p);
                        expectSeedMapsEqual(propagate(in, p, w, h), b, describe(p, 1u << w, 1u << h));
                        // Stops at the first failing combination, since the remaining ones would
                        // mostly repeat the same report.
                        if (HasFailure()) return;
                    }
                }
}

// Wide regions holding one seed each (and one holding the marker): most
// groups see only their own seeds among all nine candidates and keep them
// without a search; the groups along the borders search. Both agree with the
// model in every regime and metric, on the propagation and final passes.
TEST(JumpFloodPass, GroupsSeeingOnlyTheirOwnSeedsMatchTheModel) {
    std::mt19937 rng(2705);
    for (const auto& [w, h] : {std::pair{6u, 6u}, {7u, 5u}})
        for (int32_t metric : {0, 1, 2})
            for (const auto& k : {std::pair{1.0f, 1.0f}, {0.5f, 1.5f}}) {
                const uint32_t W = 1u << w, H = 1u << h, n = std::max(w, h);
                // The fourth centre is left as the marker, so one region has no seed at all and
                // its groups see nothing but markers.
                const Seed centres[4] = {{uint16_t(rng() % W), uint16_t(rng() % H)},
                                         {uint16_t(rng() % W), uint16_t(rng() % H)},
                                         {uint16_t(rng() % W), uint16_t(rng() % H)},
                                         {}};
                SeedMap in(W, H);
                // Quadrant-like regions: the nearest of four fixed points.
                const uint32_t px[4] = {W / 4, 3 * W / 4, W / 4, 3 * W / 4}, py[4] = {H / 4, H / 4, 3 * H / 4, 3 * H / 4};
                for (uint32_t y = 0; y < H; ++y)
                    for (uint32_t x = 0; x < W; ++x) {
                        // bestD starts at the largest unsigned value, so the first point is taken
                        // at once. The strict comparison gives a pixel midway between two points
                        // to the lower index, which keeps the regions well defined.
                        uint32_t best = 0, bestD = ~0u;
                        for (uint32_t c = 0; c < 4; ++c) {
                            const int dx = int(x) - int(px[c]), dy = int(y) - int(py[c]);
                            const uint32_t d = uint32_t(dx * dx + dy * dy);
                            if (d < bestD) bestD = d, best = c;
                        }
                        in.at(x, y) = centres[best];
                    }
                for (uint32_t pass = 2; pass <= n; ++pass) {
                    TestImage a(w, h, PixelFormatRgba8), b(w, h, PixelFormatRgba8);
                    // The same regions are the input of each pass; the output is not fed back, so
                    // the wide uniform areas remain at all step sizes.
                    writeSeedMap(a, in);
                    const JumpFloodParams p = makeParams(0, pass, k.first, k.second, metric);
                    runJob(kJumpFloodPassEntry, b, a, nullptr, p);
                    expectSeedMapsEqual(propagate(in, p, w, h), b, describe(p, W, H));
                    // At pass n the step is 1, the step of a final entry. The final entries read
                    // the same input image a as the propagation pass, not its output b, because
                    // the expectation is worked out from the map in.
                    if (pass == n)
                        for (uint32_t entry : {kEntryDistanceL16, kEntryDistanceL32F, kEntryNearestL16}) {
                            TestImage out(w, h, formatOfEntry(entry)), values(w, h, formatOfEntry(entry));
                            fillRandomValues(values, rng);
                            runJob(entry, out, a, entry >= kJumpFloodNearestValueEntry ? &values : nullptr, p);
                            expectFinalMatches(entry, in, out, &values, p, describe(p, W, H) + " final");
                        }
                    if (HasFailure()) return;
                }
            }
}

// The searches have an AVX2 form chosen at run time: it gives the SSE2
// form's bits in every regime, for every metric, scale pair and wrap rule, on
// random records and on wide regions of one seed, for the propagation passes
// and every final entry.
TEST(JumpFloodPass, Avx2AndSse2GiveTheSameBits) {
    // The detected features are kept so that the AVX2 bit alone can be masked out below, leaving
    // the other bits as the processor reports them.
    const uint32_t real = probeProcessorFeatures();
    if (!(real & ProcessorFeatureAvx2)) GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 rng(2706);
    const float inf = std::numeric_limits<float>::infinity();
    // Infinite scales give NaN metrics at distance 0: the own-seed shortcut
    // must agree there too.
    const float scales[][2] = {{1.0f, 1.0f}, {0.37f, 0.37f}, {0.5f, 1.5f}, {-2.0f, 2.0f}, {inf, 1.0f}, {0.0f, inf}};
    for (const auto& [w, h] : {std::pair{6u, 6u}, {7u, 5u}, {5u, 8u}})
        for (uint32_t clamp = 0; clamp < 4; ++clamp)
            for (int32_t metric : {0, 1, 2})
                for (const auto& k : scales)
                    for (uint32_t pass = 2; pass <= std::max(w, h); ++pass) {
                        // Odd passes get about 30 % markers and even passes none, so both full and
                        // patchy groups occur.
                        SeedMap in = randomSeedMap(1u << w, 1u << h, rng, pass & 1 ? 0.3 : 0.0);
                        if (pass % 3 == 0) {
                            // Blocks of 16 x 16 holding one seed each: most
                            // groups see nothing but their own seeds.
                            for (uint32_t y = 0; y < in.height; ++y)
                                for (uint32_t x = 0; x < in.width; ++x)
                                    in.at(x, y) = Seed{uint16_t((x / 16 * 16 + 5) % in.width),
                                                       uint16_t((y / 16 * 16 + 3) % in.height)};
                        }
                        TestImage a(w, h, PixelFormatRgba8), sse(w, h, PixelFormatRgba8), avx(w, h, PixelFormatRgba8);
                        writeSeedMap(a, in);
                        const JumpFloodParams p = makeParams(clamp, pass, k[0], k[1], metric);
                        // Clearing the AVX2 bit makes the next job take the SSE2 form. The
                        // override is global, so it holds until it is replaced or lifted.
                        testhooks::overrideProcessorFeatures(real & ~uint32_t{ProcessorFeatureAvx2});
                        runJob(kJumpFloodPassEntry, sse, a, nullptr, p);
                        // Passing 0 lifts the override. This comes before the comparison because a
                        // failing ASSERT_EQ leaves the test at once, and a setting still in force
                        // would carry over into later tests.
                        testhooks::overrideProcessorFeatures(0);
                        runJob(kJumpFloodPassEntry, avx, a, nullptr, p);
                        // The whole pixel buffers are compared as bytes, so NaN and signed zero
                        // count by their bits and the tolerance of expectFinalMatches plays no
                        // part.
                        ASSERT_EQ(0, std::memcmp(sse.record.pixels, avx.record.pixels, imageByteSize(a.image())))
                            << describe(p, 1u << w, 1u << h);
                        // Only the last pass number gives step 1, so the final entries run once
                        // per combination, on the same records.
                        if (pass < std::max(w, h)) continue;
                        for (uint32_t entry = kJumpFloodDistanceEntry; entry < kJumpFloodNearestValueEntry + 4; ++entry) {
                            const uint8_t format = formatOfEntry(entry);
                            TestImage values(w, h, format), outSse(w, h, format), outAvx(w, h, format);
                            fillRandomValues(values, rng);
                            TestImage* v = entry >= kJumpFloodNearestValueEntry ? &values : nullptr;
                            JumpFloodParams q = p;
                            // Odd entry numbers fade and even ones do not. That puts the flag on
                            // the float forms (3, 5 and 7) and leaves it off the 16-bit and RGBA8
                            // forms.
                            q.falloffFlag = entry & 1 ? 8u : 0u;
                            testhooks::overrideProcessorFeatures(real & ~uint32_t{ProcessorFeatureAvx2});
                            runJob(entry, outSse, a, v, q);
                            testhooks::overrideProcessorFeatures(0);
                            runJob(entry, outAvx, a, v, q);
                            ASSERT_EQ(0, std::memcmp(outSse.record.pixels, outAvx.record.pixels,
                                                     imageByteSize(outSse.image())))
                                << describe(q, 1u << w, 1u << h) << " entry " << entry;
                        }
                    }
}

TEST(JumpFloodPass, TiesKeepTheEarlierCandidate) {
    // 32 x 32: pass 2 steps (8, 8), pass 4 steps (2, 2). Pixel (12, 12) holds
    // no seed; two records at equal distance hold their own positions.
    struct Case {
        uint32_t pass;
        Seed first, second;  // in candidate order; the first is kept
    };
    // From these cases the order reads: right before left, below before above, and among the
    // diagonals (+, -) before (-, +) before (+, +) before (-, -). At pass 2, 12 + 8 = 20 and 12 -
    // 8 = 4. Both records lie at the same distance in every metric because the two scales are
    // equal.
    const Case cases[] = {
        {2, {20, 12}, {4, 12}},  {2, {12, 20}, {12, 4}},  {2, {20, 20}, {4, 4}},   {2, {20, 4}, {4, 20}},
        {4, {14, 12}, {10, 12}}, {4, {10, 14}, {14, 14}}, {4, {12, 14}, {12, 10}}, {4, {14, 14}, {10, 10}},
    };
    for (int32_t metric : {0, 1, 2})
        for (float k : {1.0f, 0.4f})
            for (const Case& c : cases)
                for (bool swapped : {false, true}) {
                    SeedMap in(32, 32);
                    // Stored in either order: the candidate order decides, not the memory order.
                    const Seed one = swapped ? c.second : c.first, two = swapped ? c.first : c.second;
                    in.at(one.x, one.y) = one;
                    in.at(two.x, two.y) = two;
                    TestImage a(5, 5, PixelFormatRgba8), b(5, 5, PixelFormatRgba8);
                    writeSeedMap(a, in);
                    runJob(kJumpFloodPassEntry, b, a, nullptr, makeParams(0, c.pass, k, k, metric));
                    // Only the pixel (12, 12) is checked, as it is the one that sees both records
                    // at equal distance by construction.
                    EXPECT_EQ(readSeed(b, 12, 12), c.first) << "pass " << c.pass << " metric " << metric;
                }
}

TEST(JumpFloodPass, EqualScalesCompareExactIntegers) {
    // 8192 x 16 without wrap in x: squared distances above 2^24, where single
    // precision rounds neighbouring integers together.
    const uint32_t w = 13, h = 4, W = 1u << w;
    // A pixel at (0, 4) whose own record is one farther than its right
    // candidate's, both rounding to one float.
    const uint32_t px = 0, py = 4;
    Seed own{}, right{};
    bool found = false;
    // From 4200 on the square is above 2^24 = 16777216 (4200 * 4200 = 17640000), where floats are
    // 2 apart. ey stays below 12 so that py + ey is at most 15, the last row. The search ends at
    // the first pair whose integers differ while the floats do not show it.
    for (uint32_t ex = 4200; ex < W && !found; ++ex)
        for (uint32_t ey = 0; ey < 12 && !found; ++ey)
            for (uint32_t ex2 = ex - 3; ex2 <= ex + 3 && !found; ++ex2)
                for (uint32_t ey2 = 0; ey2 < 12 && !found; ++ey2) {
                    const uint32_t i1 = ex * ex + ey * ey, i2 = ex2 * ex2 + ey2 * ey2;
                    const float f1 = floatMetric(0, float(ex), float(ey)), f2 = floatMetric(0, float(ex2), float(ey2));
                    if (ex2 < W && i2 < i1 && !(f2 < f1)) {
                        own = Seed{uint16_t(ex), uint16_t(py + ey)};
                        right = Seed{uint16_t(ex2), uint16_t(py + ey2)};
                        found = true;
                    }
                }
    ASSERT_TRUE(found);
    // The shifts give 8192 >> 9 = 16 and 8192 >> 12 = 2, with the short side raised to 4 and to 2.
    for (uint32_t pass : {9u, 12u}) {  // steps (16, 4) compare integers, steps (2, 2) floats
        const Steps st = passSteps(w, h, pass);
        SeedMap in(W, 16);
        in.at(px, py) = own;
        // The competing record sits exactly one step to the right of the pixel, so its place
        // changes with the pass.
        in.at(px + st.x, py) = right;
        TestImage a(w, h, PixelFormatRgba8), b(w, h, PixelFormatRgba8);
        writeSeedMap(a, in);
        // Clamp 3 turns off wrapping in both directions. With wrap, a seed 4200 columns away would
        // be measured the short way round, 8192 - 4200 = 3992, whose square is below 2^24 and
        // would not show the rounding.
        const JumpFloodParams p = makeParams(3, pass, 1.0f, 1.0f, 0);
        runJob(kJumpFloodPassEntry, b, a, nullptr, p);
        // With float metrics the two tie and the pixel's own record, met first, stays. With
        // integer metrics the right candidate is nearer and replaces it.
        EXPECT_EQ(readSeed(b, px, py), pass == 12 ? own : right) << "pass " << pass;
        expectSeedMapsEqual(propagate(in, p, w, h), b, describe(p, W, 16));
    }
}

TEST(JumpFloodPass, LongWrappingSideAdoptsAcrossTheEdge) {
    // 16384 x 16 with wrap: pixels in the last columns without a seed of their
    // own find one recorded past the edge.
    const uint32_t w = 14, h = 4, W = 1u << w;
    // The steps are (4096, 4), (4, 4) and (2, 2): a long stride, the smallest raised step and the
    // last propagation step.
    for (uint32_t pass : {2u, 12u, 13u}) {
        const Steps st = passSteps(w, h, pass);
        SeedMap in(W, 16);
        in.at(0, 3) = Seed{0, 3};
        in.at(W - 1, 9) = Seed{uint16_t(W - 1), 9};
        // Seen from the last column and from the last row across the edge.
        const Seed fromLastColumn{uint16_t(st.x - 1), 3}, fromLastRow{5, uint16_t((15 + st.y) % 16)};
        in.at(fromLastColumn.x, fromLastColumn.y) = fromLastColumn;
        in.at(fromLastRow.x, fromLastRow.y) = fromLastRow;
        TestImage a(w, h, PixelFormatRgba8), b(w, h, PixelFormatRgba8);
        writeSeedMap(a, in);
        const JumpFloodParams p = makeParams(0, pass, 0.5f, 0.5f, 0);
        runJob(kJumpFloodPassEntry, b, a, nullptr, p);
        // One step right of column W - st.x is column W, which wraps to 0. The next check goes the
        // other way: one step left of column st.x - 1 is column -1, which wraps to W - 1.
        EXPECT_EQ(readSeed(b, W - st.x, 3), (Seed{0, 3})) << "pass " << pass;
        EXPECT_EQ(readSeed(b, st.x - 1, 9), (Seed{uint16_t(W - 1), 9})) << "pass " << pass;
        EXPECT_EQ(readSeed(b, W - 1, 3), fromLastColumn) << "pass " << pass;
        EXPECT_EQ(readSeed(b, 5, 15), fromLastRow) << "pass " << pass;
        expectSeedMapsEqual(propagate(in, p, w, h), b, describe(p, W, 16));
    }
}

// ---- Final passes --------------------------------------------------------------------------------

TEST(JumpFloodFinal, MatchesModelForEveryEntry) {
    // Scales of 16 put even the next pixel beyond falloffs of 10 and 3, so pixels without a seed
    // of their own take the f = 0 branch. Falloff 0 gives an infinite gain, and -5 makes the
    // output grow with distance.
    std::mt19937 rng(2703);
    const uint32_t sizes[][2] = {{4, 4}, {5, 4}, {4, 6}};
    const float scales[][2] = {{1.0f, 1.0f}, {0.6f, 1.7f}, {16.0f, 16.0f}};
    const float falloffs[] = {10.0f, 3.0f, 40.0f, 0.0f, -5.0f};
    for (const auto& size : sizes)
        for (uint32_t entry = 2; entry < 8; ++entry)
            for (uint32_t clamp : {0u, 1u, 2u, 3u})
                for (int32_t metric : {0, 1, 2})
                    for (const auto& k : scales)
                        for (float falloff : falloffs)
                            for (uint32_t flag : {0u, 8u}) {
                                // The model's distance outputs do not depend on the flag, so
                                // running these entries with it set would repeat the same check.
                                if (entry < kJumpFloodNearestValueEntry && flag) continue;
                                const uint32_t w = size[0], h = size[1];
                                const SeedMap in = randomSeedMap(1u << w, 1u << h, rng, 0.4);
                                const JumpFloodParams p =
                                    makeParams(clamp, std::max(w, h), k[0], k[1], metric, falloff, flag);
                                runFinal(entry, in, p, rng, describe(p, 1u << w, 1u << h));
                                if (HasFailure()) return;
                            }
}

// 4096 x 256 without wrap, scales 1: squared distances pass 2^24, and two
// candidates' integers 16779061 and 16779060 round to one float. The earlier
// candidate, at the larger integer, keeps the seed on the step-2 pass and the
// nearest value; the distance is the float of either, to the bit, on both
// instruction sets.
TEST(JumpFloodFinal, RoundedMetricTiesKeepTheEarlierCandidate) {
    const uint32_t w = 12, h = 8, px = 4095, py = 200;
    const Seed earlier{1, 65}, later{3, 14};  // distances (4094, 135) and (4092, 186)
    SeedMap in(1u << w, 1u << h);
    // The right candidates at steps 1 and 2 hold the earlier seed, the left ones the later.
    in.at(0, py) = in.at(1, py) = earlier;
    in.at(px - 1, py) = in.at(px - 2, py) = later;
    const Measure m{1u << w, 1u << h, makeParams(3, 12, 1.0f, 1.0f, 0)};
    // These two checks secure the premise: 4094² + 135² = 16779061 and 4092² + 186² = 16779060
    // differ as integers and are equal as floats. If the numbers above are changed and this no
    // longer holds, the test would prove nothing about ties.
    ASSERT_EQ(m.exactValue(px, py, earlier), m.exactValue(px, py, later) + 1);
    ASSERT_EQ(m.value(px, py, earlier), m.value(px, py, later));
    TestImage a(w, h, PixelFormatRgba8), b(w, h, PixelFormatRgba8);
    TestImage values(w, h, PixelFormatL32F), nearest(w, h, PixelFormatL32F), distance(w, h, PixelFormatL32F);
    writeSeedMap(a, in);
    std::mt19937 rng(2708);
    fillRandomValues(values, rng);
    // A falloff this long keeps f well above 0 at a distance of about 4096, so the seed is sampled
    // and not the pixel itself.
    const float falloffDistance = 1e5f;
    const float gain = _mm_cvtss_f32(_mm_div_ss(_mm_set_ss(32767.0f), _mm_set_ss(falloffDistance)));
    // The expected distance is formed with the same approximate instructions at run time. Their
    // last bits can differ between processors, so a stored constant would not hold everywhere.
    const float d = _mm_cvtss_f32(_mm_rcp_ss(_mm_rsqrt_ss(_mm_set_ss(m.value(px, py, earlier)))));
    const float f = 32767.5f - d * gain;
    const uint32_t real = probeProcessorFeatures();
    for (bool avx2 : {false, true}) {
        if (avx2 && !(real & ProcessorFeatureAvx2)) continue;
        // Passing 0 leaves the detected features in force, which include AVX2 on this branch;
        // otherwise only that bit is removed.
        testhooks::overrideProcessorFeatures(avx2 ? 0 : real & ~uint32_t{ProcessorFeatureAvx2});
        runJob(kJumpFloodPassEntry, b, a, nullptr, makeParams(3, 11, 1.0f, 1.0f, 0));
        EXPECT_EQ(readSeed(b, px, py), earlier) << "avx2 " << avx2;
        runJob(kEntryNearestL32F, nearest, a, &values, makeParams(3, 12, 1.0f, 1.0f, 0, falloffDistance));
        // The flag is left at 0, so the value comes through unweighted and its bits tell which of
        // the two seeds was kept.
        EXPECT_EQ(nearest.get<float>(px, py), values.get<float>(earlier.x, earlier.y)) << "avx2 " << avx2;
        runJob(kEntryDistanceL32F, distance, a, nullptr, makeParams(3, 12, 1.0f, 1.0f, 0, falloffDistance));
        EXPECT_EQ(distance.get<float>(px, py), f * kUnit) << "avx2 " << avx2;
        // The checks in this loop are all of the EXPECT kind, which carry on after a failure, so
        // this line is reached and the override does not outlive the test.
        testhooks::overrideProcessorFeatures(0);
    }
}

TEST(JumpFloodFinal, ValuesAtSeedsAndBeyondTheFalloff) {
    // 16 x 16, scales 16, falloff 10: every pixel outside the lower right
    // block is its own seed; (6, 6) sees seeds one pixel (16 units) away,
    // beyond the falloff; (12, 12) sees none.
    SeedMap map(16, 16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) map.at(x, y) = Seed{uint16_t(x), uint16_t(y)};
    for (uint32_t y = 6; y < 16; ++y)
        for (uint32_t x = 6; x < 16; ++x) map.at(x, y) = Seed{};
    TestImage seeds(4, 4, PixelFormatRgba8);
    writeSeedMap(seeds, map);
    const float c = 1.0f / 32767.0f;

    TestImage l16(4, 4, PixelFormatL16), l32(4, 4, PixelFormatL32F);
    runJob(kEntryDistanceL16, l16, seeds, nullptr, makeParams(0, 4, 16, 16, 0, 10));
    runJob(kEntryDistanceL32F, l32, seeds, nullptr, makeParams(0, 4, 16, 16, 0, 10));
    // At a seed the distance is 0 and f is 32767.5. Truncation gives 32767, while the float form
    // keeps the half and ends slightly above 1.
    EXPECT_EQ(l16.get<uint16_t>(2, 2), 32767);
    EXPECT_EQ(floatToBits(l32.get<float>(2, 2)), floatToBits(32767.5f * c));
    EXPECT_FLOAT_EQ(l32.get<float>(2, 2), 1.0000153f);
    for (uint32_t at : {6u, 12u}) {
        EXPECT_EQ(l16.get<uint16_t>(at, at), 0);
        EXPECT_EQ(l32.get<float>(at, at), 0.0f);
    }

    // Nearest grey values: 2 * ((32767 * v) >> 16) at a seed, whatever the flag.
    TestImage grey(4, 4, PixelFormatL16), greyOut(4, 4, PixelFormatL16);
    // The values are picked for the one-bit loss: 32767 comes back as 32766, 1 as 0, and 1000 as
    // 998, from 32767000 >> 16 = 499.
    grey.set<uint16_t>(2, 2, 32767);
    grey.set<uint16_t>(3, 3, 1);
    grey.set<uint16_t>(12, 12, 32767);
    grey.set<uint16_t>(6, 6, 1000);
    for (uint32_t flag : {0u, 8u}) {
        runJob(kEntryNearestL16, greyOut, seeds, &grey, makeParams(0, 4, 16, 16, 0, 10, flag));
        EXPECT_EQ(greyOut.get<uint16_t>(2, 2), 32766);
        EXPECT_EQ(greyOut.get<uint16_t>(3, 3), 0);
        // No seed: the pixel's own value, with the one-bit loss, or 0 when fading.
        EXPECT_EQ(greyOut.get<uint16_t>(12, 12), flag ? 0 : 32766);
        EXPECT_EQ(greyOut.get<uint16_t>(6, 6), flag ? 0 : 2 * ((32767 * 1000) >> 16));
    }

    // Colour alpha: unchanged at seeds for every alpha; beyond: own colour,
    // alpha 0 when fading.
    TestImage colour(4, 4, PixelFormatRgba8), colourOut(4, 4, PixelFormatRgba8);
    // All pixels share one colour and differ only in alpha, which is the pixel's index y * 16 + x.
    // A sample taken from the wrong pixel therefore shows up in the alpha.
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) colour.set<uint32_t>(x, y, 0x00102030u | ((y * 16 + x) << 24));
    for (uint32_t flag : {0u, 8u}) {
        runJob(kEntryNearestRgba8, colourOut, seeds, &colour, makeParams(0, 4, 16, 16, 0, 10, flag));
        // In the first six rows each pixel is its own seed, so the flag makes no difference there.
        for (uint32_t y = 0; y < 6; ++y)
            for (uint32_t x = 0; x < 16; ++x)
                EXPECT_EQ(colourOut.get<uint32_t>(x, y), colour.get<uint32_t>(x, y)) << x << "," << y;
        for (uint32_t at : {6u, 12u})
            EXPECT_EQ(colourOut.get<uint32_t>(at, at), flag ? 0x00102030u : colour.get<uint32_t>(at, at));
    }
}

TEST(JumpFloodFinal, DistancesByMetric) {
    // One seed (3, 4) pixels from the pixel under test: Euclidean 5,
    // Manhattan 7, Chebyshev 4 units with scales 1; 256 x 256 with factors 1
    // also measures in pixels.
    struct Case {
        int32_t metric;
        uint32_t w, h;
        float kx, ky;
        double units;
    };
    // The offset is 3 columns and 4 rows: sqrt(9 + 16) = 5, 3 + 4 = 7 and max(3, 4) = 4. With
    // scales 0.5 and 2 the legs become 1.5 and 8, which gives about 8.14.
    const Case cases[] = {{0, 4, 4, 1, 1, 5}, {1, 4, 4, 1, 1, 7}, {2, 4, 4, 1, 1, 4},
                          {0, 5, 4, 0.5f, 2, std::sqrt(1.5 * 1.5 + 8.0 * 8.0)}, {1, 8, 8, 1, 1, 7}};
    for (const Case& c : cases) {
        const uint32_t W = 1u << c.w, H = 1u << c.h;
        SeedMap map(W, H);
        // The pixel (5, 6) and its neighbours all hold the seed (8, 10).
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) map.at(x, y) = Seed{8, 10};
        TestImage seeds(c.w, c.h, PixelFormatRgba8), out(c.w, c.h, PixelFormatL32F);
        writeSeedMap(seeds, map);
        // The falloff of 100 is longer than each distance tested, so f stays positive and the
        // distance can be recovered from the output.
        const float falloff = 100.0f, gain = 32767.0f / falloff;
        runJob(kEntryDistanceL32F, out, seeds, nullptr, makeParams(3, std::max(c.w, c.h), c.kx, c.ky, c.metric, falloff));
        // Undoes the falloff: the output times 32767 is f, and d = (32767.5 - f) / gain.
        const double d = (32767.5 - double(out.get<float>(5, 6)) * 32767.0) / gain;
        // The first term allows for the relative error of the approximate root, the second for
        // float rounding in the output.
        EXPECT_NEAR(d, c.units, c.units * kRootTolerance + 1e-3) << "metric " << c.metric;
    }
    // 256 x 256, Euclidean, falloff 10: five pixels away is about half.
    SeedMap map(256, 256);
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 256; ++x) map.at(x, y) = Seed{100, 100};
    TestImage seeds(8, 8, PixelFormatRgba8), out(8, 8, PixelFormatL16);
    writeSeedMap(seeds, map);
    runJob(kEntryDistanceL16, out, seeds, nullptr, makeParams(0, 8, 1, 1, 0, 10));
    // With a gain of 3276.7, five units give 32767.5 - 16383.5 = 16384. A relative root error e
    // moves this by 16383.5 * e, so a margin of 13 allows e of about 0.0008.
    EXPECT_NEAR(out.get<uint16_t>(103, 104), 16384, 13);
    EXPECT_NEAR(out.get<uint16_t>(105, 100), 16384, 13);
}

TEST(JumpFloodFinal, FalloffZeroNegativeAndJustBeyond) {
    SeedMap map(16, 16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) map.at(x, y) = Seed{4, 4};
    TestImage seeds(4, 4, PixelFormatRgba8), l16(4, 4, PixelFormatL16), l32(4, 4, PixelFormatL32F);
    writeSeedMap(seeds, map);
    // Falloff 0 or NaN: f = 0 everywhere, the seed included.
    for (float falloff : {0.0f, kNaN}) {
        // With falloff 0 the gain is infinite: away from the seed f becomes minus infinity, and at
        // the seed 0 times infinity is NaN. Neither is above 0, so both count as beyond the
        // falloff. A NaN falloff makes f NaN everywhere.
        runJob(kEntryDistanceL16, l16, seeds, nullptr, makeParams(0, 4, 1, 1, 0, falloff));
        runJob(kEntryDistanceL32F, l32, seeds, nullptr, makeParams(0, 4, 1, 1, 0, falloff));
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                EXPECT_EQ(l16.get<uint16_t>(x, y), 0);
                EXPECT_EQ(l32.get<float>(x, y), 0.0f);
            }
    }
    // Negative falloff: growing with the distance; the 16-bit form saturates.
    runJob(kEntryDistanceL16, l16, seeds, nullptr, makeParams(0, 4, 1, 1, 0, -1e-30f));
    // With falloff -3 the gain is about -10922, so f rises with distance. At (5, 5), 1.414 units
    // away, it is about 48200, and the float output is about 1.47, with no upper limit at 1.
    runJob(kEntryDistanceL32F, l32, seeds, nullptr, makeParams(0, 4, 1, 1, 0, -3.0f));
    EXPECT_EQ(l16.get<uint16_t>(4, 4), 32767);
    EXPECT_EQ(l16.get<uint16_t>(9, 9), 32767);
    EXPECT_GT(l32.get<float>(9, 9), l32.get<float>(5, 5));
    EXPECT_GT(l32.get<float>(5, 5), 1.0f);
    TestImage grey(4, 4, PixelFormatL16), greyOut(4, 4, PixelFormatL16);
    grey.set<uint16_t>(4, 4, 20000);
    runJob(kEntryNearestL16, greyOut, seeds, &grey, makeParams(0, 4, 1, 1, 0, -1e-30f, 8));
    // The weight saturates at 32767, so the seed's 20000 comes back as at the seed itself:
    // 655340000 >> 16 = 9999, doubled to 19998.
    EXPECT_EQ(greyOut.get<uint16_t>(9, 9), 2 * ((32767u * 20000u) >> 16));

    // Just beyond the falloff distance, 0 < f < 1 for the exact root: the grey
    // distance is 0 but the nearest values still come from the seed, weighted
    // by F = 0. The approximate root moves f by up to about 24 either way.
    const float falloff = 4.99995f;
    SeedMap far(16, 16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) far.at(x, y) = Seed{0, 0};
    writeSeedMap(seeds, far);
    // Works out to about 0.17: 5 * 32767 / 4.99995 is about 32767.33. The assertions below keep
    // the case between 0 and 1 if the falloff is ever changed.
    const float f = 32767.5f - 5.0f * (32767.0f / falloff);
    ASSERT_GT(f, 0.0f);
    ASSERT_LT(f, 1.0f);
    TestImage colour(4, 4, PixelFormatRgba8), colourOut(4, 4, PixelFormatRgba8);
    // The seed and the pixel under test get different colours, so the result shows which of the
    // two was sampled.
    colour.set<uint32_t>(0, 0, 0xff112233u);
    colour.set<uint32_t>(3, 4, 0x80445566u);
    runJob(kEntryDistanceL16, l16, seeds, nullptr, makeParams(3, 4, 1, 1, 0, falloff));
    runJob(kEntryNearestRgba8, colourOut, seeds, &colour, makeParams(3, 4, 1, 1, 0, falloff, 8));
    EXPECT_LE(l16.get<uint16_t>(3, 4), 25);
    const uint32_t got = colourOut.get<uint32_t>(3, 4);
    // The root's error decides whether f is above 0, so either colour may appear. Alpha is 0 in
    // both cases: even a weight of 25 on alpha 255 gives 6375 >> 7 = 49, plus 128 is 177, and >> 8
    // is 0.
    EXPECT_TRUE(got == 0x00112233u || got == 0x00445566u) << std::hex << got;
}

TEST(JumpFloodFinal, EqualSeedsGiveTheFirstCandidatesValue) {
    // Pixel (6, 6) holds no seed; its right and left neighbours hold seeds one
    // column away, the right one met first.
    SeedMap map(16, 16);
    map.at(7, 6) = Seed{7, 6};
    map.at(5, 6) = Seed{5, 6};
    TestImage seeds(4, 4, PixelFormatRgba8), values(4, 4, PixelFormatL32F), out(4, 4, PixelFormatL32F);
    writeSeedMap(seeds, map);
    values.set<float>(7, 6, 0.25f);
    values.set<float>(5, 6, 0.75f);
    runJob(kEntryNearestL32F, out, seeds, &values, makeParams(3, 4, 1, 1, 0, 10));
    EXPECT_EQ(out.get<float>(6, 6), 0.25f);
    // Below and above: (0, +1) before (0, -1).
    map = SeedMap(16, 16);
    map.at(6, 7) = Seed{6, 7};
    map.at(6, 5) = Seed{6, 5};
    writeSeedMap(seeds, map);
    values.set<float>(6, 7, 0.125f);
    values.set<float>(6, 5, 0.5f);
    runJob(kEntryNearestL32F, out, seeds, &values, makeParams(3, 4, 1, 1, 0, 10));
    EXPECT_EQ(out.get<float>(6, 6), 0.125f);
}

// ---- The whole sequence of a distance node ---------------------------------------------------------

struct ChainCase {
    // Exponents of two, as TestImage takes them; the tests shift 1 by them to get pixels.
    uint32_t w, h;
    uint8_t maskFormat;
    uint32_t clamp;
    int32_t metric;
    float kx, ky;
};

// Brute force: the smallest metric value over every inside pixel.
float nearestMetric(const std::vector<Seed>& inside, const Measure& m, uint32_t x, uint32_t y) {
    // Starts at infinity, which is also the result for an empty list.
    float best = kInf;
    for (const Seed& s : inside) best = std::min(best, m.value(x, y, s));
    return best;
}

// The seeds that the final search picks, per pixel.
SeedMap finalWinners(const SeedMap& last, const JumpFloodParams& p) {
    // The steps are fixed at (1, 1) whatever p.pass says; the parameters serve only for measuring.
    const Measure m{last.width, last.height, p};
    SeedMap w(last.width, last.height);
    for (uint32_t y = 0; y < last.height; ++y)
        for (uint32_t x = 0; x < last.width; ++x) w.at(x, y) = searchPixel(last, m, Steps{1, 1}, false, x, y).seed;
    return w;
}

// Runs seed pass, propagation passes alternating A and B, and the final
// entries, checking each seed image against the model chain. Returns the
// model's winners of the final search.
SeedMap runChain(const ChainCase& c, TestImage& mask, const std::vector<Seed>& inside, std::mt19937& rng,
                 const SeedMap* bruteWinners) {
    // Both the number of the last pass and the bound of the propagation loop: for 16 x 16 it is 4,
    // so passes 2 and 3 propagate and pass 4 is the final search.
    const uint32_t n = std::max(c.w, c.h);
    TestImage a(c.w, c.h, PixelFormatRgba8), b(c.w, c.h, PixelFormatRgba8);
    JumpFloodParams p = makeParams(c.clamp, 1, c.kx, c.ky, c.metric, 12.0f, 8);
    const std::string what = describe(p, 1u << c.w, 1u << c.h) + " mask " + std::to_string(c.maskFormat);
    runJob(kJumpFloodSeedEntry, a, mask, nullptr, p);
    // The model takes its inside pixels from the list, not from the mask image. The caller must
    // therefore have written the mask from the same list, or the two chains start from different
    // data.
    SeedMap model = seedPass(c.w, c.h, p, [&](uint32_t x, uint32_t y) {
        for (const Seed& s : inside)
            if (s.x == x && s.y == y) return true;
        return false;
    });
    expectSeedMapsEqual(model, a, what + " seed pass");
    TestImage* from = &a;
    TestImage* to = &b;
    for (uint32_t pass = 2; pass < n; ++pass) {
        p.pass = pass;
        runJob(kJumpFloodPassEntry, *to, *from, nullptr, p);
        // The model advances from its own previous result, not from the kernel's image, so a wrong
        // pass is reported at the pass where it happens.
        model = propagate(model, p, c.w, c.h);
        expectSeedMapsEqual(model, *to, what + " pass " + std::to_string(pass));
        // After the swap, from points to the newest seed image. The final entries below rely on
        // this, also when the loop has run an odd number of times.
        std::swap(from, to);
    }
    p.pass = n;
    for (uint32_t entry : {kEntryDistanceL16, kEntryDistanceL32F, kEntryNearestL16, kEntryNearestRgba8}) {
        TestImage out(c.w, c.h, formatOfEntry(entry)), values(c.w, c.h, formatOfEntry(entry));
        fillRandomValues(values, rng);
        runJob(entry, out, *from, entry >= kJumpFloodNearestValueEntry ? &values : nullptr, p);
        expectFinalMatches(entry, model, out, &values, p, what + " final");
        // The second check replaces the model's search with the true nearest seeds, which is valid
        // only where the flood is known to be exact.
        if (bruteWinners) expectFinalMatches(entry, model, out, &values, p, what + " brute force", bruteWinners);
    }
    return finalWinners(model, p);
}

// Marks the listed pixels and leaves the rest alone, so it depends on a new TestImage reading as
// outside. Positions listed twice do no harm.
void writeMask(TestImage& mask, const std::vector<Seed>& inside) {
    for (const Seed& s : inside) {
        if (pixelFormatCode(mask.record.format) == PixelFormatL16)
            mask.set<uint16_t>(s.x, s.y, 32767);
        else
            mask.set<float>(s.x, s.y, 1.0f);
    }
}

TEST(JumpFloodChain, SingleSeedIsFoundExactlyEverywhere) {
    // With one inside pixel the flood is exact: every pixel's final winner is
    // that pixel, and the outputs are those of brute force.
    std::mt19937 rng(2704);
    const ChainCase cases[] = {
        {4, 4, PixelFormatL16, 0, 0, 1, 1},     {4, 4, PixelFormatL32F, 3, 1, 1, 1},
        {5, 4, PixelFormatL16, 1, 2, 0.5f, 1},  {4, 6, PixelFormatL32F, 2, 0, 4, 1},
        {6, 6, PixelFormatL16, 0, 2, 0.25f, 0.25f}, {7, 4, PixelFormatL32F, 3, 0, 2, 2},
    };
    for (const ChainCase& c : cases)
        for (int k = 0; k < 3; ++k) {
            const uint32_t W = 1u << c.w, H = 1u << c.h;
            // The first round pins the seed to the corner, where wrapping matters most; the other
            // two place it at random.
            const Seed seed = k == 0 ? Seed{0, 0} : Seed{uint16_t(rng() % W), uint16_t(rng() % H)};
            TestImage mask(c.w, c.h, c.maskFormat);
            writeMask(mask, {seed});
            SeedMap brute(W, H);
            // With a single inside pixel, brute force needs no search: that pixel is nearest to
            // all others, whatever the metric, scales and wrap.
            for (Seed& s : brute.seeds) s = seed;
            const SeedMap last = runChain(c, mask, {seed}, rng, &brute);
            EXPECT_TRUE(last.seeds == brute.seeds);
        }
}

TEST(JumpFloodChain, OriginSeedWithAndWithoutWrap) {
    // 16 x 16, one seed at (0, 0): after the last propagation pass (step 2)
    // every pixel of even coordinates holds it, the others still none; the
    // final search at step 1 gives it to every pixel. Without wrap in x the
    // pixel (15, 0) measures 15 columns.
    for (uint32_t clamp : {0u, 1u}) {
        TestImage mask(4, 4, PixelFormatL16), a(4, 4, PixelFormatRgba8), b(4, 4, PixelFormatRgba8);
        // 16384 is the smallest 16-bit value that counts as inside.
        mask.set<uint16_t>(0, 0, 16384);
        // The longest distance without wrap in x is below 22 units, so a falloff of 100 keeps f
        // above 0 at each pixel.
        JumpFloodParams p = makeParams(clamp, 1, 1, 1, 0, 100);
        runJob(kJumpFloodSeedEntry, a, mask, nullptr, p);
        p.pass = 2;
        // The seed pass leaves the seed at coordinates that are multiples of 8, this pass with
        // step 4 at multiples of 4, and the next with step 2 at even ones.
        runJob(kJumpFloodPassEntry, b, a, nullptr, p);
        p.pass = 3;
        runJob(kJumpFloodPassEntry, a, b, nullptr, p);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x)
                ASSERT_EQ(readSeed(a, x, y), ((x | y) & 1) ? Seed{} : (Seed{0, 0})) << x << "," << y;
        p.pass = 4;
        TestImage out(4, 4, PixelFormatL32F), values(4, 4, PixelFormatL32F), nearest(4, 4, PixelFormatL32F);
        runJob(kEntryDistanceL32F, out, a, nullptr, p);
        values.set<float>(0, 0, 0.75f);
        runJob(kEntryNearestL32F, nearest, a, &values, p);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) ASSERT_EQ(nearest.get<float>(x, y), 0.75f) << x << "," << y;
        const double d = (32767.5 - double(out.get<float>(15, 0)) * 32767.0) / (32767.0 / 100.0);
        // With wrap the pixel at column 15 is 16 - 15 = 1 column from the seed; clamp bit 0 makes
        // it 15.
        const double want = clamp ? 15.0 : 1.0;
        EXPECT_NEAR(d, want, want * kRootTolerance + 1e-3) << "clamp " << clamp;
    }
}

TEST(JumpFloodChain, RandomMasksFollowTheModelAndNeverUndercutBruteForce) {
    std::mt19937 rng(2705);
    const ChainCase cases[] = {
        {4, 4, PixelFormatL16, 0, 0, 1, 1},       {5, 4, PixelFormatL32F, 3, 0, 1, 1},
        {4, 5, PixelFormatL16, 1, 1, 1, 1},       {5, 5, PixelFormatL32F, 2, 2, 1, 1},
        {6, 5, PixelFormatL16, 0, 0, 0.7f, 1.3f}, {5, 6, PixelFormatL32F, 3, 1, 2, 0.5f},
        {6, 6, PixelFormatL16, 0, 2, 0.3f, 0.3f}, {7, 5, PixelFormatL32F, 1, 0, 1, 1},
    };
    for (const ChainCase& c : cases)
        for (uint32_t count : {2u, 5u, 40u}) {
            const uint32_t W = 1u << c.w, H = 1u << c.h;
            std::vector<Seed> inside;
            // The same position may be drawn twice, so count is an upper limit on the number of
            // different seeds.
            for (uint32_t k = 0; k < count; ++k) inside.push_back(Seed{uint16_t(rng() % W), uint16_t(rng() % H)});
            TestImage mask(c.w, c.h, c.maskFormat);
            writeMask(mask, inside);
            const SeedMap last = runChain(c, mask, inside, rng, nullptr);
            const Measure m{W, H, makeParams(c.clamp, 0, c.kx, c.ky, c.metric)};
            // Counts the pixels whose winner is truly nearest. The test asks for nine tenths of
            // them: for 16 x 16 that is 256 * 9 / 10 = 230.
            uint32_t exact = 0;
            for (uint32_t y = 0; y < H; ++y)
                for (uint32_t x = 0; x < W; ++x) {
                    const Seed s = last.at(x, y);
                    ASSERT_FALSE(s.none());
                    // The winner must be an inside pixel of the mask, so the flood has not
                    // invented or damaged a position on the way.
                    ASSERT_TRUE(c.maskFormat == PixelFormatL16 ? mask.get<uint16_t>(s.x, s.y) != 0
                                                               : mask.get<float>(s.x, s.y) > 0.5f);
                    const float best = nearestMetric(inside, m, x, y);
                    // Both sides use the same measure, and the winner is one of the pixels that
                    // brute force looked at, so its metric cannot be smaller than the minimum.
                    ASSERT_GE(m.value(x, y, s), best) << x << "," << y;
                    exact += m.value(x, y, s) == best;
                }
            // Jump flooding is approximate, but misses little.
            EXPECT_GE(exact, W * H * 9 / 10) << describe(m.p, W, H) << " seeds " << count;
            if (HasFailure()) return;
        }
}

TEST(JumpFloodChain, EmptyMaskLeavesMarkersAndZeroDistances) {
    std::mt19937 rng(2706);
    for (uint8_t format : {PixelFormatL16, PixelFormatL32F}) {
        TestImage mask(5, 4, format);
        // The float mask is filled with exactly 0.5, the largest value that is still outside; the
        // 16-bit mask stays as created.
        if (format == PixelFormatL32F)
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 32; ++x) mask.set<float>(x, y, 0.5f);
        const ChainCase c{5, 4, format, 0, 0, 1, 1};
        const SeedMap last = runChain(c, mask, {}, rng, nullptr);
        for (const Seed& s : last.seeds) ASSERT_TRUE(s.none());
        TestImage seeds(5, 4, PixelFormatRgba8), out(5, 4, PixelFormatL16);
        writeSeedMap(seeds, last);
        // With so long a falloff any seed found would give nearly full output, so a 0 here can
        // only come from the markers.
        runJob(kEntryDistanceL16, out, seeds, nullptr, makeParams(0, 5, 1, 1, 0, 1e30f));
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x) ASSERT_EQ(out.get<uint16_t>(x, y), 0);
    }
}

// ---- Operands that do not suit the entry -------------------------------------------------------------

TEST(JumpFloodOperands, UnsuitableFormatsWriteNothing) {
    struct Case {
        uint32_t entry;
        uint8_t input1, output, input2;
    };
    // Stands for no second input in the table below; the loop then passes a null image.
    const uint8_t none = 0x1f;
    const Case cases[] = {
        {kJumpFloodSeedEntry, PixelFormatRgba8, PixelFormatRgba8, none},
        {kJumpFloodSeedEntry, PixelFormatL16, PixelFormatL16, none},
        {kJumpFloodPassEntry, PixelFormatL16, PixelFormatRgba8, none},
        {kJumpFloodPassEntry, PixelFormatRgba8, PixelFormatL16, none},
        {kEntryDistanceL16, PixelFormatRgba8, PixelFormatL32F, none},
        {kEntryDistanceL32F, PixelFormatRgba8, PixelFormatL16, none},
        {kEntryNearestL16, PixelFormatRgba8, PixelFormatL16, PixelFormatL32F},
        {kEntryNearestL16, PixelFormatRgba8, PixelFormatL16, none},
        {kEntryNearestRgba8, PixelFormatRgba8, PixelFormatRgba8, PixelFormatL16},
        {kEntryNearestRgba32F, PixelFormatRgba8, PixelFormatRgba8, PixelFormatRgba32F},
        {kEntryNearestRgba32F, PixelFormatRgba8, PixelFormatRgba32F, PixelFormatRgba8},
        {kEntryNearestL32F, PixelFormatL16, PixelFormatL32F, PixelFormatL32F},
    };
    for (const Case& c : cases) {
        TestImage in(4, 4, c.input1), out(4, 4, c.output), values(4, 4, c.input2 == none ? uint8_t{PixelFormatL16} : c.input2);
        // The output is filled with a known byte first, so that any pixel the kernel writes shows
        // up in the comparison below.
        std::memset(out.record.pixels, 0x5a, imageByteSize(out.image()));
        KernelJob job = makeJob(kOpcode + c.entry, out.image(), in.image(), c.input2 == none ? nullptr : values.image());
        // Gives each entry a pass number that suits 16 x 16 (1 for the seed entry, 2 for
        // propagation, 4 for the final ones), so that the operand formats are the only thing out
        // of place.
        const JumpFloodParams p = makeParams(0, c.entry <= 1 ? c.entry + 1 : 4, 1, 1, 0);
        std::memcpy(job.params, &p, sizeof(p));
        runTiles(&job);
        const auto* bytes = static_cast<const uint8_t*>(out.record.pixels);
        for (uint64_t i = 0; i < imageByteSize(out.image()); ++i) ASSERT_EQ(bytes[i], 0x5a) << "entry " << c.entry;
    }
}

TEST(JumpFloodOperands, SeedsAndSizesOutsideTheImagesStayInside) {
    // Records with coordinates past the image, a value image smaller than the
    // seed image, a mask of another size: every read stays in its image (the
    // sanitizer build checks), sampled positions wrap into input 2.
    std::mt19937 rng(2707);
    SeedMap garbage(64, 32), valid(64, 32);
    for (Seed& s : garbage.seeds) s = Seed{uint16_t(rng() % 0x7fff), uint16_t(rng() % 0x10000)};
    for (Seed& s : valid.seeds) s = Seed{uint16_t(rng() % 64), uint16_t(rng() % 32)};
    TestImage seeds(6, 5, PixelFormatRgba8), validSeeds(6, 5, PixelFormatRgba8);
    writeSeedMap(seeds, garbage);
    writeSeedMap(validSeeds, valid);
    for (uint32_t entry = kJumpFloodNearestValueEntry; entry < 8; ++entry) {
        TestImage small(4, 4, formatOfEntry(entry)), out(6, 5, formatOfEntry(entry));
        fillRandomValues(small, rng);
        // The result is not compared; the run with out-of-range records matters only for the
        // places it reads.
        runJob(entry, out, seeds, &small, makeParams(0, 6, 1, 1, 0, 1e30f, 0));
        // With an endless falloff every pixel samples its winner, wrapped into input 2.
        runJob(entry, out, validSeeds, &small, makeParams(0, 6, 1, 1, 0, 1e30f, 0));
        if (entry == kEntryNearestL32F) {
            const Measure m{64, 32, makeParams(0, 6, 1, 1, 0)};
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 64; ++x) {
                    const Seed s = searchPixel(valid, m, Steps{1, 1}, false, x, y).seed;
                    // The value image is 16 x 16, so masking with 15 repeats the wrap: a winner at
                    // column 37 samples column 5. The flag is 0, so the value arrives unweighted
                    // and can be compared exactly.
                    ASSERT_EQ(out.get<float>(x, y), small.get<float>(s.x & 15, s.y & 15)) << x << "," << y;
                }
        }
    }
    for (uint32_t entry = kJumpFloodPassEntry; entry < kJumpFloodNearestValueEntry; ++entry) {
        TestImage out(6, 5, formatOfEntry(entry));
        // Pass 3 gives the propagation entry steps (8, 4) on 64 x 32, and pass 6 gives the
        // distance entries step 1.
        runJob(entry, out, seeds, nullptr, makeParams(0, entry == 1 ? 3 : 6, 1, 1, 0));
    }
    // A mask larger and one smaller than the seed image.
    for (uint32_t m : {4u, 7u}) {
        TestImage mask(m, m, PixelFormatL16), out(5, 5, PixelFormatRgba8);
        for (uint32_t y = 0; y < mask.height(); ++y)
            for (uint32_t x = 0; x < mask.width(); ++x) mask.set<uint16_t>(x, y, uint16_t(rng() % 32768));
        runJob(kJumpFloodSeedEntry, out, mask, nullptr, makeParams(0, 1, 1, 1, 0));
        const SeedMap got = readSeedMap(out);
        // A recorded seed must lie inside the mask, whose size differs from the output's here, or
        // be the marker.
        for (const Seed& s : got.seeds)
            ASSERT_TRUE(s.none() || (s.x < mask.width() && s.y < mask.height()));
    }
    // An output larger than its seed image.
    TestImage large(7, 6, PixelFormatRgba8);
    // Here too nothing is compared: the output is 128 x 64 and the seed image 64 x 32, and the run
    // has to keep its reads inside the smaller one.
    runJob(kJumpFloodPassEntry, large, seeds, nullptr, makeParams(0, 3, 1, 1, 0));
}

}  // namespace
}  // namespace quorvelin::test
