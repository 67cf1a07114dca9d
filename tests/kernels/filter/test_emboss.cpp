/*
 * Checks the four emboss kernels against scalar models. An emboss takes the height differences to
 * the left and upper neighbours, weights them with the light into one slope, and brightens or
 * darkens the source by that slope times a gain. The parameter builders turn a light and colours
 * into the block of each entry, embossJob packs block and images into a job, and the matches
 * functions recompute every output pixel. Variant structs let one templated sweep cover the four
 * formats, first through direct band calls and then through worker threads. Later tests pin
 * wrapping, saturation, NaN, mismatched operands and registration. Shapes are log2 sizes.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/pixel_pool.h"
#include "graph/kernel_dispatch.h"
#include "kernels/filter/emboss.h"
#include "kernels/filter/height_model.h"
#include "kernels/kernel_registry.h"
#include "platform/platform.h"

namespace quorvelin {
namespace {

using test::FloatDifferences;
using test::L16Differences;
using test::Shape;
using test::TestImage;

// Truncates toward zero. NaN and values outside the 32-bit range give INT32_MIN, whatever their
// sign, so callers that can meet such values have to limit them first.
int32_t cvtt(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }
// The operand order matters for NaN: the comparison is then false and b is returned. maxf(v, 0)
// therefore turns a NaN v into 0, while maxf(0, v) would pass it on.
float maxf(float a, float b) { return a > b ? a : b; }
float minf(float a, float b) { return a < b ? a : b; }
// Compares bits, so +0 and -0 count as different, but any two NaNs count as equal whatever their
// payload.
bool sameFloat(float a, float b) {
    return test::floatToBits(a) == test::floatToBits(b) || (std::isnan(a) && std::isnan(b));
}

// ---- Parameter blocks as the emboss node fills them --------------------------------------
struct Light {
    // Direction and strength in one vector. The grey 16-bit block separates them into a unit
    // vector and gains; the other three blocks keep the vector whole.
    float x, y;  // Lx, Ly
};

// trunc(floor(v) + 0.5)
int32_t quantise(float v) { return cvtt(std::floor(v) + 0.5f); }
// Limits to [0, 1] and rounds to the nearest byte: 0.55 * 255 + 0.5 = 140.75 gives 140. NaN gives
// 0.
uint32_t byteOf(float c) { return static_cast<uint32_t>(cvtt(minf(maxf(c, 0.0f), 1.0f) * 255.0f + 0.5f)); }

EmbossL16Params l16Params(Light l, float highlight, float shadow) {
    // The length goes into the gains and the unit direction into the factors, so the factors fit
    // in 16 bits however strong the light is.
    const float t = std::sqrt(l.x * l.x + l.y * l.y);
    // Without light there is no direction, and the divisions below would give NaN. Zero factors
    // and gains leave the source unchanged.
    if (t == 0.0f) return EmbossL16Params{0, 0, 0.0f, 0.0f};
    // The high half is not read: fill it with noise.
    const uint32_t lx = (static_cast<uint32_t>(quantise(l.x / t * 32767.0f)) & 0xffffu) | 0xabcd0000u;
    const uint32_t ly = static_cast<uint32_t>(quantise(l.y / t * 32767.0f)) & 0xffffu;
    // The factor 2 makes up for the slope's shift by 16, which halves a product with 32767. For
    // light (1, 0) and shadow 0.75 the gain is 0.5: a height drop of 20000 gives a slope of -10000
    // and a change of -5000.
    return EmbossL16Params{lx, ly, 2.0f * t * highlight, 2.0f * t * (1.0f - shadow)};
}

EmbossRgba8Params rgba8Params(Light l, const float highlight[3], const float shadow[3]) {
    uint32_t h = 0, s = 0;
    for (int k = 0; k < 3; ++k) {
        // Channel k sits in bits 8k to 8k + 7. The top byte of both words stays 0, so alpha gets
        // no step. The shadow is stored as its complement: 0.75 is byte 191 and is stored as 64,
        // so a darker shadow colour subtracts more.
        h |= byteOf(highlight[k]) << (8 * k);
        s |= (255u - byteOf(shadow[k])) << (8 * k);
    }
    // The light is in 8.8 fixed point but stored as a full 32-bit integer, so it can exceed 16
    // bits; limitLightModel covers that case.
    return EmbossRgba8Params{quantise(l.x * 256.0f), quantise(l.y * 256.0f), h, s};
}

EmbossL32FParams l32fParams(Light l, float highlight, float shadow, int32_t clampToUnit) {
    // Float blocks take the light unscaled. Unlike the grey 16-bit gains these do not contain its
    // length, because the slope already does.
    return EmbossL32FParams{l.x, l.y, highlight, 1.0f - shadow, clampToUnit};
}

EmbossRgba32FParams rgba32fParams(Light l, const float highlight[3], const float shadow[3], int32_t clampToUnit) {
    // The fourth gain is 0, so alpha keeps its source value for any finite slope.
    return EmbossRgba32FParams{{highlight[0], highlight[1], highlight[2], 0.0f},
                               {1.0f - shadow[0], 1.0f - shadow[1], 1.0f - shadow[2], 0.0f},
                               l.x,
                               l.y,
                               clampToUnit};
}

// ---- Scalar models ---------------------------------------------------------------------------
int32_t fixedSlopeModel(const L16Differences& d, int32_t lx, int32_t ly) {
    // The products are shifted separately, then added. Two products of 40000 give 0 + 0, although
    // their sum shifted once would give 1. The shift rounds down, so a tiny negative product
    // counts as -1. The cast keeps the low 16 bits of the sum.
    return static_cast<int16_t>(((lx * d.dx) >> 16) + ((ly * d.dy) >> 16));
}

// Reads the low half as a signed number and ignores the rest: 0xabcd8001 gives -32767.
int16_t lowHalf(uint32_t word) { return static_cast<int16_t>(word & 0xffffu); }

uint16_t embossL16Model(uint16_t src, const L16Differences& diff, const EmbossL16Params& p) {
    const int32_t d = fixedSlopeModel(diff, lowHalf(p.lightX), lowHalf(p.lightY));
    // The sign of the slope picks the gain: falling slopes darken, rising ones brighten. A slope
    // of 0 takes the highlight gain, which makes no difference as the product is 0.
    const float product = (d < 0 ? p.shadowGain : p.highlightGain) * static_cast<float>(d);
    int32_t e;
    // The range has to be tested before the conversion. cvtt returns INT32_MIN for a large
    // positive product as well, which would turn the strongest highlight black. NaN is sent to the
    // lower limit.
    if (std::isnan(product) || product <= -32768.0f)
        e = -32768;
    else if (product >= 32767.0f)
        e = 32767;
    else
        e = cvtt(product);
    // Signed 16-bit saturation first, then the floor at 0, so results lie in 0 to 32767. A source
    // of 30000 with e = 32767 ends at 32767, and one of 2000 with e = -32768 ends at 0.
    const int32_t sum = std::min(32767, std::max(-32768, static_cast<int16_t>(src) + e));
    return static_cast<uint16_t>(std::max(0, sum));
}

// Factors beyond 16 bits scaled together so that the larger one is 32767.
void limitLightModel(int32_t* lx, int32_t* ly) {
    // Doubles keep the products exact and allow the absolute value of INT32_MIN. Light (160, 40)
    // arrives as 40960 and 10240 and becomes 32767 and 8191. Taken as 16 bits, 40960 would have
    // been -24576 and would have lit the wrong side.
    const double m = std::max(std::fabs(static_cast<double>(*lx)), std::fabs(static_cast<double>(*ly)));
    if (m <= 32767.0) return;
    *lx = static_cast<int32_t>(std::trunc(*lx * 32767.0 / m));
    *ly = static_cast<int32_t>(std::trunc(*ly * 32767.0 / m));
}

uint32_t embossRgba8Model(uint32_t src, const L16Differences& diff, const EmbossRgba8Params& p) {
    int32_t lx = p.lightX, ly = p.lightY;
    // Has to come before lowHalf, which would otherwise cut off the high bits and possibly change
    // the sign.
    limitLightModel(&lx, &ly);
    const int32_t d = fixedSlopeModel(diff, lowHalf(static_cast<uint32_t>(lx)), lowHalf(static_cast<uint32_t>(ly)));
    // At most 2 * 32768 = 65536, and 65536 * 65535 still fits in the unsigned 32-bit product
    // below.
    const uint32_t a = static_cast<uint32_t>(2 * std::abs(d));
    const uint32_t colour = d >= 0 ? p.highlightColor : p.shadowComplement;
    uint32_t out = 0;
    for (int k = 0; k < 4; ++k) {
        const uint32_t c = (colour >> (8 * k)) & 255u, s = (src >> (8 * k)) & 255u;
        // 257 widens the colour byte to 16 bits, so 255 becomes 65535. With d = 100 and a colour
        // of 255, a is 200 and the step is 199, as the product is truncated. The limit of 255
        // keeps steep slopes from running past one byte.
        const uint32_t step = std::min(255u, (a * (c * 257u)) >> 16);
        // The subtraction is guarded because the values are unsigned: with s = 10 and step = 20 it
        // would wrap to a huge number instead of stopping at 0.
        const uint32_t o = d >= 0 ? std::min(255u, s + step) : (s > step ? s - step : 0u);
        out |= o << (8 * k);
    }
    return out;
}

// v comes first in maxf, so NaN becomes 0 when clamping. Without the clamp NaN and values outside
// [0, 1] pass through.
float finishModel(float v, bool clampToUnit) { return clampToUnit ? minf(maxf(v, 0.0f), 1.0f) : v; }

float embossL32FModel(float src, const FloatDifferences& diff, const EmbossL32FParams& p) {
    // The float results are compared bit for bit, so the order of operations is part of the model:
    // two products, one sum, then gain times slope added to the source. A NaN slope fails the d <
    // 0 test and takes the highlight gain.
    const float d = p.lightX * diff.dx + p.lightY * diff.dy;
    return finishModel(src + (d < 0.0f ? p.shadowGain : p.highlightGain) * d, p.clampToUnit != 0);
}

float embossRgba32FModel(float src, uint32_t channel, const FloatDifferences& diff, const EmbossRgba32FParams& p) {
    // One slope serves the four channels of a pixel; only the gain differs between them.
    const float d = p.lightX * diff.dx + p.lightY * diff.dy;
    const float gain = d < 0.0f ? p.shadowGain[channel] : p.highlightGain[channel];
    return finishModel(src + gain * d, p.clampToUnit != 0);
}

// ---- Jobs --------------------------------------------------------------------------------------
// Output, source and height of one job, of one size.
struct EmbossImages {
    // The height has the size of the output but its own format, since the colour variants also
    // read a single-channel height.
    TestImage out, src, height;
    EmbossImages(Shape s, PixelFormat format, PixelFormat heightFormat)
        : out(s.w, s.h, format), src(s.w, s.h, format), height(s.w, s.h, heightFormat) {}
};

// The emboss opcodes start at 0x200 and count up by variant: 0x200 for grey 16-bit, 0x203 for RGBA
// float.
uint32_t opcodeOf(PixelFormat format) { return 0x200 + KernelVariantIndex(format); }

template <typename Params>
KernelJob embossJob(EmbossImages& im, PixelFormat format, const Params& params, uint32_t edgeFlags) {
    // The job refers to the images in im, so im has to stay alive until the job has run.
    KernelJob job = test::makeJob(opcodeOf(format), im.out.image(), im.src.image(), im.height.image());
    // Copies the block byte for byte. Its type has to be the one that belongs to the format, as
    // nothing here ties the two together.
    std::memcpy(job.params, &params, sizeof(params));
    job.edgeFlags = edgeFlags;
    return job;
}

template <typename T>
std::string pair(T got, T want) {
    std::ostringstream s;
    // The unary plus promotes small integer types, so that a byte would print as a number and not
    // as a character.
    s << "got " << +got << " want " << +want;
    return s.str();
}

::testing::AssertionResult matchesL16(EmbossImages& im, const EmbossL16Params& p, uint32_t flags) {
    // The expected value is computed afresh from the source and the height, so neither may be
    // changed between running the job and this check. The text in why is written for matching
    // pixels too; only the return value decides.
    return test::everyPixel(im.out, [&](uint32_t x, uint32_t y, std::string* why) {
        const uint16_t want =
            embossL16Model(im.src.get<uint16_t>(x, y), test::l16Differences(im.height, x, y, flags), p);
        *why = pair(im.out.get<uint16_t>(x, y), want);
        return im.out.get<uint16_t>(x, y) == want;
    });
}

::testing::AssertionResult matchesRgba8(EmbossImages& im, const EmbossRgba8Params& p, uint32_t flags) {
    return test::everyPixel(im.out, [&](uint32_t x, uint32_t y, std::string* why) {
        // The four channels are compared as one 32-bit word, so a failure prints the packed
        // pixels.
        const uint32_t want =
            embossRgba8Model(im.src.get<uint32_t>(x, y), test::l16Differences(im.height, x, y, flags), p);
        *why = pair(im.out.get<uint32_t>(x, y), want);
        return im.out.get<uint32_t>(x, y) == want;
    });
}

::testing::AssertionResult matchesL32F(EmbossImages& im, const EmbossL32FParams& p, uint32_t flags) {
    return test::everyPixel(im.out, [&](uint32_t x, uint32_t y, std::string* why) {
        const float want = embossL32FModel(im.src.get<float>(x, y), test::floatDifferences(im.height, x, y, flags), p);
        *why = pair(im.out.get<float>(x, y), want);
        // Exact equality with no tolerance, apart from NaN payloads.
        return sameFloat(im.out.get<float>(x, y), want);
    });
}

::testing::AssertionResult matchesRgba32F(EmbossImages& im, const EmbossRgba32FParams& p, uint32_t flags) {
    return test::everyPixel(im.out, [&](uint32_t x, uint32_t y, std::string* why) {
        // Taken once per pixel, as the channels share one height. The text in why is built only
        // for the first channel that differs.
        const FloatDifferences diff = test::floatDifferences(im.height, x, y, flags);
        for (uint32_t c = 0; c < 4; ++c) {
            const float want = embossRgba32FModel(im.src.get<float>(x, y, c), c, diff, p);
            if (!sameFloat(im.out.get<float>(x, y, c), want)) {
                *why = "channel " + std::to_string(c) + " " + pair(im.out.get<float>(x, y, c), want);
                return false;
            }
        }
        return true;
    });
}

// Lights over the quadrants, lengths from faint to strong.
const std::vector<Light>& testLights() {
    // Lengths run from about 0.02 to 47. The strongest factor in 8.8 is 40 * 256 = 10240, so this
    // list never reaches the 16-bit limit of the RGBA 8-bit entry; a separate test goes beyond it.
    static const std::vector<Light> lights = {
        {0.8f, 0.3f}, {-2.5f, 1.75f}, {0.0f, -6.0f}, {-0.01f, -0.02f}, {40.0f, 25.0f}};
    return lights;
}

// The three channels differ, so exchanged channels or a gain taken from the wrong one change the
// result.
const float kHighlight[3] = {0.9f, 0.55f, 0.2f};
const float kShadow[3] = {0.1f, 0.4f, 0.75f};

// One entry of the family: its formats, its block from a light, how its
// source is filled and how its output is checked.
struct L16Variant {
    // The templated helpers expect these five static members of a variant: format, heightFormat,
    // params, fillSource and matches. A new format needs the same set.
    static constexpr PixelFormat format = PixelFormatL16, heightFormat = PixelFormatL16;
    // The clamp argument is ignored: the integer entries saturate anyway and have no such switch.
    static EmbossL16Params params(Light l, int32_t) { return l16Params(l, kHighlight[0], kShadow[0]); }
    static void fillSource(TestImage& src, std::mt19937& rng) { test::fillL16(src, rng); }
    static ::testing::AssertionResult matches(EmbossImages& im, const EmbossL16Params& p, uint32_t flags) {
        return matchesL16(im, p, flags);
    }
};
struct Rgba8Variant {
    // Colour output with a grey 16-bit height, so this variant shares the fixed-point slope with
    // L16Variant.
    static constexpr PixelFormat format = PixelFormatRgba8, heightFormat = PixelFormatL16;
    static EmbossRgba8Params params(Light l, int32_t) { return rgba8Params(l, kHighlight, kShadow); }
    static void fillSource(TestImage& src, std::mt19937& rng) { test::fillBytes(src, rng); }
    static ::testing::AssertionResult matches(EmbossImages& im, const EmbossRgba8Params& p, uint32_t flags) {
        return matchesRgba8(im, p, flags);
    }
};
// Float sources reach a little beyond [0, 1], so that the clamp shows.
struct L32FVariant {
    static constexpr PixelFormat format = PixelFormatL32F, heightFormat = PixelFormatL32F;
    // Uses the middle highlight and shadow values, where the grey 16-bit variant uses the first.
    static EmbossL32FParams params(Light l, int32_t clampToUnit) {
        return l32fParams(l, kHighlight[1], kShadow[1], clampToUnit);
    }
    static void fillSource(TestImage& src, std::mt19937& rng) { test::fillFloat(src, rng, 1, -0.25f, 1.25f); }
    static ::testing::AssertionResult matches(EmbossImages& im, const EmbossL32FParams& p, uint32_t flags) {
        return matchesL32F(im, p, flags);
    }
};
struct Rgba32FVariant {
    static constexpr PixelFormat format = PixelFormatRgba32F, heightFormat = PixelFormatL32F;
    static EmbossRgba32FParams params(Light l, int32_t clampToUnit) {
        return rgba32fParams(l, kHighlight, kShadow, clampToUnit);
    }
    // Four floats per pixel, alpha included, so a clamped run limits alpha as well even though its
    // gain is 0.
    static void fillSource(TestImage& src, std::mt19937& rng) { test::fillFloat(src, rng, 4, -0.25f, 1.25f); }
    static ::testing::AssertionResult matches(EmbossImages& im, const EmbossRgba32FParams& p, uint32_t flags) {
        return matchesRgba32F(im, p, flags);
    }
};

// Random source and height of the variant's formats.
template <typename V>
void fillRandom(EmbossImages& im, uint32_t seed) {
    // One generator serves both images, source first. Swapping the two fills would change the data
    // of every seed.
    std::mt19937 rng(seed);
    V::fillSource(im.src, rng);
    if (V::heightFormat == PixelFormatL16)
        test::fillL16(im.height, rng);
    else
        test::fillFloat(im.height, rng, 1);
}

// Every shape, edge mode, band cut and light, through the set-up and bands
// (the float entries with and without the clamp).
template <typename V>
void expectModelOverEveryCase() {
    // The integer variants ignore the switch, so a second pass would only repeat the first.
    const std::vector<int32_t> clamps = V::format == PixelFormatL16 || V::format == PixelFormatRgba8
                                            ? std::vector<int32_t>{0}
                                            : std::vector<int32_t>{0, 1};
    test::forEveryCase(testLights(), [&](Shape shape, uint32_t flags, uint32_t bandTiles, Light light, uint32_t seed) {
        for (int32_t clampToUnit : clamps) {
            // New images for each clamp value, filled from the same seed: both passes see equal
            // inputs, and no output is left over from the pass before.
            EmbossImages im(shape, V::format, V::heightFormat);
            fillRandom<V>(im, seed);
            const auto p = V::params(light, clampToUnit);
            // Made per case because job.params belongs to one job and the set-up runs once for it.
            KernelJob job = embossJob(im, V::format, p, flags);
            test::runBands(&job, bandTiles);
            EXPECT_TRUE(V::matches(im, p, flags)) << "clamp " << clampToUnit;
        }
    });
}

TEST(EmbossModel, GreyL16MatchesTheModel) { expectModelOverEveryCase<L16Variant>(); }
TEST(EmbossModel, Rgba8MatchesTheModel) { expectModelOverEveryCase<Rgba8Variant>(); }
TEST(EmbossModel, GreyFloatMatchesTheModelToTheBit) { expectModelOverEveryCase<L32FVariant>(); }
TEST(EmbossModel, RgbaFloatMatchesTheModelToTheBit) { expectModelOverEveryCase<Rgba32FVariant>(); }

// A call with both phases at once over the whole image, as a job run on the
// submitting thread gets it, does what set-up and bands do.
TEST(EmbossModel, SetupAndRunInOneCallOverTheWholeImage) {
    std::mt19937 rng(5);
    EmbossImages im(Shape{6, 5}, PixelFormatRgba8, PixelFormatL16);
    test::fillBytes(im.src, rng);
    test::fillL16(im.height, rng);
    const EmbossRgba8Params p = rgba8Params(Light{-3.0f, 2.0f}, kHighlight, kShadow);
    KernelJob job = embossJob(im, PixelFormatRgba8, p, EdgeFlagNoWrapY);
    // Classifying comes first because it sets the job's split mode, which running the job depends
    // on.
    classifyKernelJob(&job);
    ASSERT_TRUE(runKernelJobHere(&job));
    EXPECT_TRUE(matchesRgba8(im, p, EdgeFlagNoWrapY));
}

// The job through the batch runner of a context with eight workers, which
// cuts it into bands that run at once.
class EmbossDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The override has to be in place while the context is created, as that is when its
        // workers are made. It is put back right after, so that contexts of other tests are not
        // affected.
        testhooks::overrideCoreCount(8);
        ASSERT_EQ(createContext(&context, 0x10000), 0);
        testhooks::overrideCoreCount(0);
        // Pool and budget take each other's address, so the pool is handed a budget that is only
        // initialised on the next line.
        ASSERT_TRUE(initPixelPool(&pool, nullptr, context, &budget));
        initMemoryBudget(&budget, nullptr, &pool, nullptr);
    }
    void TearDown() override {
        // The order is the reverse of the set-up. Reclaiming the jobs takes both the context and
        // the pool, so it comes before either goes away, and the context goes last because the
        // pool was made with it.
        reclaimKernelJobs(context, &pool);
        destroyPixelPool(&pool);
        releaseContext(context);
    }
    // Makes a copy in pool memory, because the dispatcher works on images of the context and not
    // on the test's own buffers. The byte count fits both sides, as size and format are the same.
    // The caller releases the image.
    TiledImage* poolImage(TestImage& from) {
        TiledImage* image = newTiledImage(context, from.record.log2Width, from.record.log2Height, from.record.format);
        EXPECT_TRUE(image && allocImagePixels(&pool, image));
        std::memcpy(image->pixels, from.record.pixels, imageByteSize(image));
        return image;
    }
    template <typename Params>
    void run(EmbossImages& im, PixelFormat format, const Params& params, uint32_t flags) {
        // Created without a call to allocImagePixels, unlike the two inputs. Its pixels are read
        // only once the job has finished.
        TiledImage* out = newTiledImage(context, im.out.record.log2Width, im.out.record.log2Height, format);
        TiledImage* src = poolImage(im.src);
        TiledImage* height = poolImage(im.height);
        KernelJob* job = newKernelJob(context, opcodeOf(format), out, src, height, nullptr);
        ASSERT_NE(job, nullptr);
        std::memcpy(job->params, &params, sizeof(params));
        job->edgeFlags = flags;
        const DispatchTarget target{context, &pool, 8};
        ASSERT_TRUE(submitKernelJob(target, job));
        ASSERT_TRUE(flushKernelBatch(target));
        // Flushing starts the work on other threads. Until they are idle, neither workItems nor
        // the output pixels may be read.
        waitWorkersIdle(&context->workers);
        // More than one work item shows that the job really was cut up. A job run in one piece
        // could match the model too and would prove nothing about bands.
        EXPECT_GT(job->workItems, 1u);
        std::memcpy(im.out.record.pixels, out->pixels, imageByteSize(out));
        // Releases the three images only. The job itself is left to TearDown, which reclaims the
        // jobs of the context.
        for (TiledImage* image : {out, src, height}) releaseImage(&pool, image);
    }

    template <typename V>
    void expectModel(Shape shape, uint32_t flags);

    QuorvelinContext* context = nullptr;
    PixelPool pool{};
    MemoryBudget budget{};
};

template <typename V>
void EmbossDispatch::expectModel(Shape shape, uint32_t flags) {
    // Shape and flags make the seed, so a failing combination can be repeated. The 1 asks for the
    // clamp, which only the float variants use.
    EmbossImages im(shape, V::format, V::heightFormat);
    fillRandom<V>(im, shape.w + flags);
    const auto p = V::params(Light{-1.5f, 2.25f}, 1);
    run(im, V::format, p, flags);
    EXPECT_TRUE(V::matches(im, p, flags));
}

TEST_F(EmbossDispatch, BandsOnTheWorkersMatchTheModel) {
    // 1024 by 64 is wider than tall and is cut into column bands; 64 by 512 is cut into row bands.
    // Flags 0 and 3 make both axes wrap or both clamp, so the bands also meet both kinds of edge.
    for (Shape shape : {Shape{10, 6}, Shape{6, 9}})
        for (uint32_t flags : {0u, 3u}) {
            SCOPED_TRACE(::testing::Message() << shape.w << "x" << shape.h << ", flags " << flags);
            expectModel<L16Variant>(shape, flags);
            expectModel<Rgba8Variant>(shape, flags);
            expectModel<L32FVariant>(shape, flags);
            expectModel<Rgba32FVariant>(shape, flags);
        }
}

// ---- Edge cases ----------------------------------------------------------------------------------
TEST(EmbossEdges, ConstantHeightLeavesTheSourceExactlyInEveryVariant) {
    // Strong light and large gains: if a height difference came out other than 0 it would be
    // magnified and show in the pixels.
    const Light light{5.0f, -7.0f};
    for (uint32_t flags = 0; flags < 4; ++flags) {
        std::mt19937 rng(flags);
        {
            EmbossImages im(Shape{5, 6}, PixelFormatL16, PixelFormatL16);
            test::fillL16(im.src, rng);
            // fillImage takes 32-bit words, and a word holds two 16-bit pixels, so the value has
            // to appear in both halves.
            fillImage(im.height.image(), 12345u | 12345u << 16);
            KernelJob job = embossJob(im, PixelFormatL16, l16Params(light, 1.0f, 0.0f), flags);
            test::runBands(&job, 1);
            EXPECT_TRUE(test::samePixels(im.out, im.src)) << "grey 16-bit, flags " << flags;
        }
        {
            EmbossImages im(Shape{5, 6}, PixelFormatRgba8, PixelFormatL16);
            test::fillBytes(im.src, rng);
            fillImage(im.height.image(), 777u | 777u << 16);
            KernelJob job = embossJob(im, PixelFormatRgba8, rgba8Params(light, kHighlight, kShadow), flags);
            test::runBands(&job, 2);
            EXPECT_TRUE(test::samePixels(im.out, im.src)) << "RGBA 8-bit, flags " << flags;
        }
        {
            EmbossImages im(Shape{6, 4}, PixelFormatL32F, PixelFormatL32F);
            test::fillFloat(im.src, rng, 1, -2.0f, 2.0f);
            fillImage(im.height.image(), test::floatToBits(0.3f));
            // The clamp is off because the source runs from -2 to 2 and would be changed by it. A
            // shadow of -1 gives a gain of 2.
            KernelJob job = embossJob(im, PixelFormatL32F, l32fParams(light, 2.0f, -1.0f, 0), flags);
            test::runBands(&job, 1);
            EXPECT_TRUE(test::samePixels(im.out, im.src)) << "grey float, flags " << flags;
        }
        {
            EmbossImages im(Shape{4, 5}, PixelFormatRgba32F, PixelFormatL32F);
            test::fillFloat(im.src, rng, 4, 0.0f, 1.0f);
            fillImage(im.height.image(), test::floatToBits(0.3f));
            // Here the clamp is on, and the source lies within [0, 1], so clamping must not alter
            // it either.
            KernelJob job = embossJob(im, PixelFormatRgba32F, rgba32fParams(light, kHighlight, kShadow, 1), flags);
            test::runBands(&job, 1);
            EXPECT_TRUE(test::samePixels(im.out, im.src)) << "RGBA float, flags " << flags;
        }
    }
}

// A ridge in the last column and row: a wrapping axis sees it from column
// (row) 0, a clamped one does not.
TEST(EmbossEdges, FirstColumnAndRowWrapOrSeeNoSlope) {
    const Shape shape{5, 4};
    for (uint32_t flags = 0; flags < 4; ++flags) {
        EmbossImages im(shape, PixelFormatL32F, PixelFormatL32F);
        fillImage(im.src.image(), test::floatToBits(0.5f));
        const uint32_t w = im.out.width(), h = im.out.height();
        // The rest of the height is left as created and has to be 0 for the slopes below to hold.
        for (uint32_t y = 0; y < h; ++y) im.height.set<float>(w - 1, y, 1.0f);
        for (uint32_t x = 0; x < w; ++x) im.height.set<float>(x, h - 1, 1.0f);
        // Light from both axes: a slope on either changes the pixel.
        KernelJob job = embossJob(im, PixelFormatL32F, l32fParams(Light{0.25f, 0.125f}, 1.0f, 0.0f, 0), flags);
        test::runBands(&job, 1);
        const bool wrapX = !(flags & EdgeFlagNoWrapX), wrapY = !(flags & EdgeFlagNoWrapY);
        // Column 0 away from the ridge rows: dx = 0 - 1 when wrapping.
        EXPECT_EQ(im.out.get<float>(0, 3), wrapX ? 0.5f - 0.25f : 0.5f) << flags;
        // Row 0 away from the ridge columns: dy = 0 - 1 when wrapping.
        EXPECT_EQ(im.out.get<float>(3, 0), wrapY ? 0.5f - 0.125f : 0.5f) << flags;
        // Pixel (0, 0): both at once.
        EXPECT_EQ(im.out.get<float>(0, 0), 0.5f - (wrapX ? 0.25f : 0.0f) - (wrapY ? 0.125f : 0.0f)) << flags;
        // The ridge itself rises from its left and upper neighbours whatever the mode.
        EXPECT_EQ(im.out.get<float>(w - 1, 3), 0.5f + 0.25f) << flags;
    }
}

// A band that starts inside the image takes its left neighbours from the
// band before it, clamped or not, and writes only its own tiles.
TEST(EmbossEdges, BandAtTileColumnThreeReadsColumn47) {
    for (uint32_t flags = 0; flags < 4; ++flags) {
        EmbossImages im(Shape{7, 4}, PixelFormatL16, PixelFormatL16);
        fillImage(im.src.image(), 16384u | 16384u << 16);
        // A marker that differs from the source value, so pixels the band did not write can be
        // told from pixels it wrote unchanged.
        fillImage(im.out.image(), 0x11111111u);
        for (uint32_t y = 0; y < 16; ++y) im.height.set<uint16_t>(47, y, 20000);
        const EmbossL16Params p = l16Params(Light{1.0f, 0.0f}, 0.25f, 0.75f);
        KernelJob job = embossJob(im, PixelFormatL16, p, flags);
        // The set-up is a call of its own here, because the runRange below covers a single tile
        // and must find the set-up done.
        KernelTask init{};
        init.job = &job;
        init.phase = KernelTaskPhaseInit;
        job.entry(&init);
        // Tiles are 16 pixels wide, so tile column 3 covers columns 48 to 63. Its first column
        // needs column 47, which lies in the tile before it.
        test::runRange(&job, 3, 0, 4, 1);
        // dx = 0 - 20000 at column 48: lx = 32767, d = -10000, gain 0.5.
        const uint16_t want = embossL16Model(16384, L16Differences{0, -20000, 0}, p);
        EXPECT_EQ(want, 16384 - 5000);
        for (uint32_t y = 0; y < 16; ++y) {
            EXPECT_EQ(im.out.get<uint16_t>(48, y), want) << flags;
            // Column 49 and its left neighbour both have height 0, so the band writes the plain
            // source value there. This shows that it went beyond its first column.
            EXPECT_EQ(im.out.get<uint16_t>(49, y), 16384) << flags;
            EXPECT_EQ(im.out.get<uint16_t>(47, y), 0x1111) << "outside the band";
            EXPECT_EQ(im.out.get<uint16_t>(64, y), 0x1111) << "outside the band";
        }
    }
}

// Grey 16-bit: a height step of one pixel, lit from the left, with the gains
// of the table; saturation on both sides, and an unlit image.
TEST(EmbossEdges, GreyL16GainsSaturateAndNoLightLeavesTheSource) {
    struct Case {
        const char* what;
        EmbossL16Params params;
        uint16_t src;
        uint16_t rising, falling;  // output where dx > 0 and dx < 0
    };
    // Light straight from the left at full scale. A step of 30000 gives d = 14999 when rising and
    // -15000 when falling, as the shift rounds down.
    const uint32_t right = 32767;
    const Case cases[] = {
        {"no light", l16Params(Light{0.0f, 0.0f}, 1.0f, 0.0f), 1000, 1000, 1000},
        {"strong highlight", EmbossL16Params{right, 0, 1000.0f, 0.0f}, 30000, 32767, 30000},
        {"strong shadow", EmbossL16Params{right, 0, 0.0f, 1000.0f}, 2000, 2000, 0},
        // Products far beyond 32-bit integers still saturate the right way.
        {"huge gains", EmbossL16Params{right, 0, 1e12f, 1e12f}, 16000, 32767, 0},
    };
    for (const Case& c : cases) {
        EmbossImages im(Shape{5, 4}, PixelFormatL16, PixelFormatL16);
        fillImage(im.src.image(), c.src | uint32_t{c.src} << 16);
        // Columns 8-15 high: rises at column 8, falls at column 16.
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 8; x < 16; ++x) im.height.set<uint16_t>(x, y, 30000);
        KernelJob job = embossJob(im, PixelFormatL16, c.params, EdgeFlagNoWrapX | EdgeFlagNoWrapY);
        test::runBands(&job, 1);
        EXPECT_EQ(im.out.get<uint16_t>(8, 5), c.rising) << c.what;
        EXPECT_EQ(im.out.get<uint16_t>(16, 5), c.falling) << c.what;
        // Column 3 lies on flat ground, so it keeps the source whatever the gains are.
        EXPECT_EQ(im.out.get<uint16_t>(3, 5), c.src) << c.what;
        EXPECT_TRUE(matchesL16(im, c.params, EdgeFlagNoWrapX | EdgeFlagNoWrapY)) << c.what;
    }
}

// RGBA 8-bit: alpha never changes, a strong highlight drives the lit channels
// to 255 and holds them, a channel at 0 stays 0 in shadow.
TEST(EmbossEdges, Rgba8SaturatesAndKeepsAlpha) {
    const float white[3] = {1.0f, 1.0f, 1.0f}, black[3] = {0.0f, 0.0f, 0.0f};
    std::mt19937 rng(11);
    EmbossImages im(Shape{5, 5}, PixelFormatRgba8, PixelFormatL16);
    test::fillBytes(im.src, rng);
    for (uint32_t y = 0; y < 32; ++y) {
        im.src.set<uint8_t>(16, y, 0, 1);  // green 0 where the slope falls
        for (uint32_t x = 8; x < 16; ++x) im.height.set<uint16_t>(x, y, 32767);
    }
    // 100 * 256 = 25600 times a height step of 32767 gives a slope of about 12800, so the step is
    // far above 255 for any lit channel. Black shadow is stored as 255 and gives the same step
    // downwards.
    const EmbossRgba8Params p = rgba8Params(Light{100.0f, 0.0f}, white, black);
    KernelJob job = embossJob(im, PixelFormatRgba8, p, 0);
    test::runBands(&job, 1);
    EXPECT_TRUE(matchesRgba8(im, p, 0));
    for (uint32_t y = 0; y < 32; ++y) {
        for (uint32_t x = 0; x < 32; ++x) EXPECT_EQ(im.out.get<uint8_t>(x, y, 3), im.src.get<uint8_t>(x, y, 3));
        for (uint32_t c = 0; c < 3; ++c) {
            EXPECT_EQ(im.out.get<uint8_t>(8, y, c), 255);  // the step saturates at 255
            EXPECT_EQ(im.out.get<uint8_t>(16, y, c), 0);
        }
    }
    // Guards the precondition: green really was 0 in the source, so the 0 in the output was held
    // there and not reached by subtraction.
    EXPECT_EQ(im.src.get<uint8_t>(16, 0, 1), 0);
}

// Light factors beyond the 16-bit range (|L| of 128 and more) keep their
// direction instead of wrapping to the opposite sign.
TEST(EmbossEdges, Rgba8LightBeyondSixteenBitsKeepsItsDirection) {
    const float white[3] = {1.0f, 1.0f, 1.0f}, black[3] = {0.0f, 0.0f, 0.0f};
    // In 8.8 the first light is 40960 and the last about -1280000 in y. Their low 16 bits read as
    // signed numbers have the opposite sign, so these two fail without the scaling.
    for (const Light light : {Light{160.0f, 40.0f}, Light{-300.0f, 0.0f}, Light{20.0f, -5000.0f}}) {
        EmbossImages im(Shape{5, 5}, PixelFormatRgba8, PixelFormatL16);
        fillImage(im.src.image(), 0x80808080u);
        // A gentle slope in x and y: a wrapped factor would darken it.
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) im.height.set<uint16_t>(x, y, static_cast<uint16_t>(x * 40 + y * 40));
        const EmbossRgba8Params p = rgba8Params(light, white, black);
        KernelJob job = embossJob(im, PixelFormatRgba8, p, EdgeFlagNoWrapX | EdgeFlagNoWrapY);
        test::runBands(&job, 1);
        EXPECT_TRUE(matchesRgba8(im, p, EdgeFlagNoWrapX | EdgeFlagNoWrapY)) << light.x << ", " << light.y;
        // The sign of the unscaled slope tells whether the pixel has to become brighter or darker,
        // independently of the model. Pixel (10, 10) is away from the border, so edge handling
        // plays no part.
        const bool lit = light.x * 40 + light.y * 40 > 0;
        const uint8_t red = im.out.get<uint8_t>(10, 10, 0);
        EXPECT_TRUE(lit ? red > 0x80 : red < 0x80) << light.x << ", " << light.y << ": " << +red;
    }
}

// Float: without the clamp results leave [0, 1]; with it every channel, alpha
// included, stays inside and a NaN becomes 0.
TEST(EmbossEdges, FloatClampToUnit) {
    const float highlight[3] = {1.0f, 1.0f, 1.0f}, shadow[3] = {0.0f, 0.0f, 0.0f};
    std::mt19937 rng(3);
    {
        EmbossImages im(Shape{4, 4}, PixelFormatL32F, PixelFormatL32F);
        test::fillFloat(im.src, rng, 1);
        test::fillFloat(im.height, rng, 1, -20.0f, 20.0f);
        KernelJob job = embossJob(im, PixelFormatL32F, l32fParams(Light{1.0f, 1.0f}, 1.0f, 0.0f, 0), 0);
        test::runBands(&job, 1);
        // Starting at the ends of [0, 1] means that the two limits below can only be passed by
        // actual outputs.
        float lo = 0.0f, hi = 1.0f;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                lo = std::min(lo, im.out.get<float>(x, y));
                hi = std::max(hi, im.out.get<float>(x, y));
            }
        EXPECT_LT(lo, -1.0f);
        EXPECT_GT(hi, 2.0f);
    }
    {
        EmbossImages im(Shape{4, 4}, PixelFormatRgba32F, PixelFormatL32F);
        test::fillFloat(im.src, rng, 4, -0.5f, 1.5f);
        test::fillFloat(im.height, rng, 1, -20.0f, 20.0f);
        // The NaN enters the slopes of this pixel and of its right and lower neighbours, which
        // subtract it.
        im.height.set<float>(5, 5, NAN);
        EmbossRgba32FParams p = rgba32fParams(Light{1.0f, 1.0f}, highlight, shadow, 1);
        // rgba32fParams leaves these gains at 0, and alpha would then move only where the slope is
        // not finite.
        p.highlightGain[3] = 1.0f;  // alpha moves too, so that its clamp shows
        p.shadowGain[3] = 1.0f;
        KernelJob job = embossJob(im, PixelFormatRgba32F, p, 0);
        test::runBands(&job, 1);
        EXPECT_TRUE(matchesRgba32F(im, p, 0));
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x)
                for (uint32_t c = 0; c < 4; ++c) {
                    const float v = im.out.get<float>(x, y, c);
                    EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << x << ", " << y << ", " << c << ": " << v;
                }
        for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(im.out.get<float>(5, 5, c), 0.0f) << "NaN slope, channel " << c;
    }
}

// Operands that do not fit the entry leave the output alone.
TEST(EmbossEdges, MismatchedOperandsWriteNothing) {
    struct Case {
        const char* what;
        Shape src, height;
        PixelFormat heightFormat;
    };
    // Each case is wrong in a single operand, so a missing check on size, format or source cannot
    // be hidden by another one.
    const Case cases[] = {
        {"smaller height", {5, 5}, {4, 5}, PixelFormatL16},
        {"larger height", {5, 5}, {6, 5}, PixelFormatL16},
        {"float height", {5, 5}, {5, 5}, PixelFormatL32F},
        {"smaller source", {5, 4}, {5, 5}, PixelFormatL16},
    };
    for (const Case& c : cases) {
        TestImage out(5, 5, PixelFormatRgba8), src(c.src.w, c.src.h, PixelFormatRgba8),
            height(c.height.w, c.height.h, c.heightFormat);
        fillImage(out.image(), 0x5a5a5a5au);
        std::mt19937 rng(1);
        // Uneven heights: if the entry ran all the same, slopes would change the output.
        test::fillBytes(height, rng);
        const EmbossRgba8Params p = rgba8Params(Light{3.0f, 3.0f}, kHighlight, kShadow);
        KernelJob job = test::makeJob(0x202, out.image(), src.image(), height.image());
        std::memcpy(job.params, &p, sizeof(p));
        test::runBands(&job, 1);
        for (uint32_t y = 0; y < out.height(); ++y)
            for (uint32_t x = 0; x < out.width(); ++x) ASSERT_EQ(out.get<uint32_t>(x, y), 0x5a5a5a5au) << c.what;
    }
    // No height at all.
    TestImage out(4, 4, PixelFormatL32F), src(4, 4, PixelFormatL32F);
    fillImage(out.image(), 0x12345678u);
    KernelJob job = test::makeJob(0x201, out.image(), src.image(), nullptr);
    test::runBands(&job, 1);
    EXPECT_EQ(out.get<uint32_t>(7, 7), 0x12345678u);
    // Images narrower than a tile.
    TestImage narrowOut(3, 4, PixelFormatL16), narrowSrc(3, 4, PixelFormatL16), narrowHeight(3, 4, PixelFormatL16);
    fillImage(narrowOut.image(), 0x22222222u);
    std::mt19937 rng(2);
    test::fillL16(narrowHeight, rng);
    KernelJob narrow = test::makeJob(0x200, narrowOut.image(), narrowSrc.image(), narrowHeight.image());
    const EmbossL16Params p = l16Params(Light{3.0f, 3.0f}, 1.0f, 0.0f);
    std::memcpy(narrow.params, &p, sizeof(p));
    // Set-up and run in one call over tile (0, 0), the tile such an image would only partly fill.
    test::runRange(&narrow, 0, 0, 1, 1, KernelTaskPhaseInitAndRun);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 8; ++x) ASSERT_EQ(narrowOut.get<uint16_t>(x, y), 0x2222u);
}

// A band range reaching past the image stops at its last tile.
TEST(EmbossEdges, BandPastTheImageStopsAtItsEdge) {
    EmbossImages im(Shape{5, 4}, PixelFormatRgba32F, PixelFormatL32F);
    fillRandom<Rgba32FVariant>(im, 4);
    const EmbossRgba32FParams p = Rgba32FVariant::params(Light{2.0f, -1.0f}, 0);
    KernelJob job = embossJob(im, PixelFormatRgba32F, p, 0);
    // The image is 2 by 1 tiles, so the range of 100 by 100 has to be cut in both directions.
    test::runRange(&job, 0, 0, 100, 100, KernelTaskPhaseInitAndRun);
    EXPECT_TRUE(matchesRgba32F(im, p, 0));
}

TEST(EmbossRegistry, EntriesFollowTheOutputFormat) {
    // The table has to be filled before the first lookup below.
    registerKernels();
    EXPECT_EQ(lookupKernel(0x200), &embossL16);
    EXPECT_EQ(lookupKernel(0x201), &embossL32F);
    EXPECT_EQ(lookupKernel(0x202), &embossRgba8);
    EXPECT_EQ(lookupKernel(0x203), &embossRgba32F);
    // One past the four variants: an opcode without an entry resolves to the no-op kernel instead
    // of a null pointer.
    EXPECT_EQ(lookupKernel(0x204), &noOpKernel);
    for (PixelFormat f : {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F})
        EXPECT_EQ(lookupKernel(opcodeOf(f)), kernelFamilyTable(KernelFamilyEmboss)[KernelVariantIndex(f)].entry);
    // Bands of tile columns when wider than tall, else of tile rows.
    TestImage wide(6, 5, PixelFormatL16), tall(5, 6, PixelFormatL16), square(5, 5, PixelFormatL16);
    for (auto [image, mode] : {std::pair{&wide, SplitModeColumnBands}, std::pair{&tall, SplitModeRowBands},
                               std::pair{&square, SplitModeRowBands}}) {
        // The same image serves as output and source. That is enough because the job is only
        // classified and never run.
        KernelJob job = test::makeJob(0x200, image->image(), image->image());
        classifyKernelJob(&job);
        EXPECT_EQ(job.splitMode, mode);
    }
}

}  // namespace
}  // namespace quorvelin
