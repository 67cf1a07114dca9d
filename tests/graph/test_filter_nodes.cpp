// Filter node executors called directly: the jobs each queues (opcodes, order,
// temporaries, edge flags, parameter blocks), then whole executors run with
// their kernels on images whose result is known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "graph/node_executors.h"
#include "graph/test_executor_fixture.h"
#include "graph/test_image_ops_fixture.h"
#include "kernels/filter/column_blur.h"
#include "kernels/filter/directional_warp.h"
#include "kernels/filter/emboss.h"
#include "kernels/filter/gradient_line_blur.h"
#include "kernels/filter/gradient_warp.h"
#include "kernels/filter/jump_flood.h"
#include "kernels/filter/normal_map.h"
#include "kernels/filter/sharpen.h"
#include "kernels/filter/shear_lines.h"
#include "kernels/filter/sheared_blur.h"

namespace quorvelin::graphtest {
namespace {

// The tests pass this as an intensity. NaN fails ordered comparisons, so an executor needs a path
// that treats it like zero: the blur is expected to give radius 0, the sharpen to hand back its
// input and the warp to copy it.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// In the grey and colour pairs the grey type is even and the colour type is the odd number after
// it. FlatImagesThroughTheFilters relies on this when it reads the colour flag as type & 1, so a
// new pair must keep the parity.
constexpr uint8_t kBlurGrey = 20, kBlurColour = 21;
constexpr uint8_t kDirectionalBlurGrey = 22, kDirectionalBlurColour = 23;
constexpr uint8_t kDirectionalWarpColour = 25;
constexpr uint8_t kControlBlurGrey = 18;
constexpr uint8_t kWarpGrey = 14, kWarpColour = 15;
constexpr uint8_t kEmbossGrey = 16, kEmbossColour = 17;
constexpr uint8_t kSharpenGrey = 26, kSharpenColour = 27;
constexpr uint8_t kNormalMap = 37;
constexpr uint8_t kDistanceGrey = 42, kDistanceColour = 43;

// The tests call an executor through run() and then read what the base fixture recorded. Records
// accumulate within a test, so a test that runs several cases clears recordedJobs() before each
// one; otherwise opcodes() would mix jobs of different cases and onlyJob() would see more than
// one.
class FilterNodeTest : public ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        // A family is the high byte of an opcode, written here in decimal: 13 covers 0xD00, 19
        // covers 0x1302 and 27 covers 0x1B00 to 0x1B06. Expecting an opcode from another family
        // means extending this list.
        watchFamilies({1, 2, 4, 6, 7, 13, 15, 16, 17, 19, 20, 25, 27});
    }
    // A node instance with unit factors and the given input images.
    NodeInstance node(uint8_t type, uint32_t w, uint32_t h, uint8_t selector, std::vector<TiledImage*> inputs) {
        // Sizes are base-2 logarithms, so w = 6 and h = 5 describe 64 by 32 pixels. The input list
        // may be empty: several tests first build the instance, ask nodeImageFormat for its
        // format, and only then attach an input of that format.
        NodeInstance instance = makeInstance(type, w, h, selector);
        instance.paramStorage.factorX = 1.0f;
        instance.paramStorage.factorY = 1.0f;
        for (uint32_t i = 0; i < inputs.size(); ++i) setImageInput(&instance, i, inputs[i]);
        return instance;
    }
    // Flattening the records to a vector lets one equality check catch a missing, an extra or a
    // reordered job.
    std::vector<uint32_t> opcodes() const {
        std::vector<uint32_t> list;
        for (const RecordedJob& j : recordedJobs()) list.push_back(j.opcode);
        return list;
    }
    // The words setBlurRadius writes for radius r on an input of this format.
    ColumnBlurParams blurWords(uint8_t format, uint32_t r) {
        // The job exists only to be filled in and is not run. Its input matters because the words
        // written for a radius depend on that image's format.
        TiledImage* in = image(4, 4, format, false);
        KernelJob* job = newKernelJob(context, 0x104, nullptr, in, nullptr, nullptr);
        setBlurRadius(job, r);
        // The parameters live inside the job, so they are copied out before the job is freed.
        const ColumnBlurParams words = *jobParams<ColumnBlurParams>(job);
        freeKernelJob(context, pool(), job);
        return words;
    }
    static void expectSameWords(const ColumnBlurParams& a, const ColumnBlurParams& b) {
        // Comparing raw bytes covers the entire block, including words a given format does not
        // use, so both sides must come from the same writer.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    }
};

// ---- Blur

TEST_F(FilterNodeTest, BlurIsTwoColumnPassesWithTransposes) {
    // The radii are expectations in 1/256 pixel, stored in pass order: Y belongs to the first pass
    // and X to the pass after the first transposition. The edge words follow the same order.
    struct Case {
        const char* name;
        uint8_t type, selector;
        uint32_t w, h;
        float intensity, fx, fy;
        uint32_t tiling;
        uint32_t radiusY, radiusX;  // 1/256 pixel
        uint32_t edgesY, edgesX;
    };
    // The radius is intensity * factor * size / 256, less half a pixel. In the first case that is
    // 10 * 32 / 256 - 0.5 = 0.75 pixels down (192) and 10 * 64 / 256 - 0.5 = 2 pixels across
    // (512). In the capped case the image is 16 by 64, so the limits are 8 pixels across (2048)
    // and 32 down (8192).
    const Case cases[] = {
        {"grey, short down, long across", kBlurGrey, FormatSelector8, 6, 5, 10.0f, 1, 1, 3, 192, 512, 0, 0},
        {"intensity 0 still runs four jobs", kBlurColour, FormatSelectorFloat, 5, 5, 0.0f, 1, 1, 0, 0, 0, 2, 2},
        {"capped at half of each axis", kBlurColour, FormatSelector8, 4, 6, 1000.0f, 0.5f, 2, 1, 8192, 2048, 2, 0},
        {"NaN gives radius 0", kBlurGrey, FormatSelectorFloat, 4, 4, kNaN, 1, 1, 2, 0, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recordedJobs().clear();
        NodeInstance instance = node(c.type, c.w, c.h, c.selector, {});
        // The format follows from the node type and selector in the parameter storage, which is
        // why the instance is created without inputs and the matching image attached afterwards.
        const uint8_t f = nodeImageFormat(&instance.paramStorage);
        setImageInput(&instance, 0, image(c.w, c.h, f));
        NodeParams& p = instance.paramStorage;
        p.intensity = c.intensity;
        p.factorX = c.fx;
        p.factorY = c.fy;
        p.tiling = c.tiling;
        TiledImage* out = run(executeBlurNode, &instance);
        ASSERT_NE(out, nullptr);
        const uint32_t v = KernelVariantIndex(f);
        // A radius of at least one whole pixel (256) selects the 0x104 kernel and a smaller one
        // 0x108. The choice is made for each pass on its own, so the first case runs 0x108 down
        // and 0x104 across.
        const uint32_t passY = (c.radiusY >= 256 ? 0x104 : 0x108) + v, passX = (c.radiusX >= 256 ? 0x104 : 0x108) + v;
        ASSERT_EQ(opcodes(), (std::vector<uint32_t>{passY, 0xF1C + v, passX, 0xF1C + v}));
        const auto& jobs = recordedJobs();
        // Both passes blur down columns, so a clamped axis shows as the same flag value 2 in
        // either one. Bit 1 of tiling decides the first pass and bit 0 the second, which works on
        // the transposed image: tiling 1 gives 2 and 0, tiling 2 gives 0 and 2.
        EXPECT_EQ(jobs[0].edgeFlags, c.edgesY);
        EXPECT_EQ(jobs[2].edgeFlags, c.edgesX);
        // blurWords builds its job with the 0x104 opcode whatever the pass uses, so this also
        // requires the short and the long kernel to share one parameter layout.
        expectSameWords(paramsAs<ColumnBlurParams>(jobs[0]), blurWords(f, c.radiusY));
        expectSameWords(paramsAs<ColumnBlurParams>(jobs[2]), blurWords(f, c.radiusX));
        // Down the columns, across after a transposition, then back.
        EXPECT_EQ(std::make_pair(jobs[0].outW, jobs[0].outH), std::make_pair(uint8_t(c.w), uint8_t(c.h)));
        // The first transposition swaps the two sizes, and the second column pass works inside
        // that swapped image.
        for (uint32_t i : {1u, 2u})
            EXPECT_EQ(std::make_pair(jobs[i].outW, jobs[i].outH), std::make_pair(uint8_t(c.h), uint8_t(c.w)));
        // The second transposition writes straight into the result, with no copy at the end.
        EXPECT_EQ(jobs[3].output, out);
        // Tile transposes: the pixels of nearest-sample resampling through
        // the swapped matrix (the kernel tests prove the two agree).
        for (uint32_t i : {1u, 3u}) EXPECT_TRUE(isNullImage(jobs[i].input3));
        // Each job must read what its predecessor wrote; the opcodes alone would not reveal a pass
        // that reads the original input again.
        for (uint32_t i = 1; i < 4; ++i) EXPECT_EQ(jobs[i].input1, jobs[i - 1].output);
    }
}

// ---- Directional blur

struct DirectionalCase {
    const char* name;
    uint8_t type;
    // Angles are in turns: 0 runs along x, 0.25 along y, and 0.125 is the diagonal. Intensity is
    // in 1/256 of the image size, so 40 on a 64-pixel image is 10 pixels before the half pixel is
    // taken off.
    float angle, intensity, fx;
    uint32_t tiling;
    std::vector<uint32_t> opcodes;  // relative to the format's variant
};

// atan(2) in turns: the line runs half a pixel across per pixel down.
constexpr float kHalfSlopeDown = 0.17620819f;

TEST_F(FilterNodeTest, DirectionalBlurRoutes) {
    // The length decides between the slanted kernels. Intensity 5.2 gives (1.3 - 0.5) * 0.894 =
    // 0.716 pixels down, below one, hence 0x404; intensity 40 gives (10 - 0.5) * 0.894 = 8.497,
    // hence 0x400 plus a job that undoes the shear. That job is 0x1900 when the cross axis tiles
    // and 0xF00 when it clamps. The factor just above 1 tips the diagonal towards x, so the routes
    // through 0x400 start with a transposition.
    const DirectionalCase cases[] = {
        {"down the columns", kDirectionalBlurGrey, 0.25f, 10.0f, 1, 3, {0x104}},
        {"across the rows", kDirectionalBlurGrey, 0.0f, 10.0f, 1, 3, {0xF1C, 0x104, 0xF1C}},
        {"short and slanted", kDirectionalBlurGrey, kHalfSlopeDown, 5.2f, 1, 3, {0x404}},
        {"long, cross axis tiles", kDirectionalBlurGrey, kHalfSlopeDown, 40.0f, 1, 3, {0x400, 0x1900}},
        {"long, cross axis clamps", kDirectionalBlurGrey, kHalfSlopeDown, 40.0f, 1, 2, {0x400, 0xF00}},
        {"one pixel per pixel, grey", kDirectionalBlurGrey, 0.125f, 40.0f, 1.000001f, 3, {0x1904, 0x104, 0x1904}},
        {"one pixel per pixel, colour", kDirectionalBlurColour, 0.125f, 40.0f, 1.000001f, 3, {0xF1C, 0x400, 0x1900}},
        {"one pixel per pixel, no tiling across", kDirectionalBlurGrey, 0.125f, 40.0f, 1.000001f, 1,
         {0xF1C, 0x400, 0xF00}},
    };
    for (const DirectionalCase& c : cases) {
        SCOPED_TRACE(c.name);
        recordedJobs().clear();
        NodeInstance instance = node(c.type, 6, 6, FormatSelectorFloat, {});
        const uint8_t f = nodeImageFormat(&instance.paramStorage);
        setImageInput(&instance, 0, image(6, 6, f));
        NodeParams& p = instance.paramStorage;
        p.angle = c.angle;
        p.intensity = c.intensity;
        p.factorX = c.fx;
        p.tiling = c.tiling;
        TiledImage* out = run(executeDirectionalBlurNode, &instance);
        ASSERT_NE(out, nullptr);
        std::vector<uint32_t> expected;
        // The table holds base opcodes, so adding the variant of the node's format lets grey and
        // colour cases share one notation.
        for (uint32_t op : c.opcodes) expected.push_back(op + KernelVariantIndex(f));
        ASSERT_EQ(opcodes(), expected);
        const auto& jobs = recordedJobs();
        // A route may have one, two or three jobs, so the result is checked on whichever comes
        // last, and the loop below does nothing for a single job.
        EXPECT_EQ(jobs.back().output, out);
        for (size_t i = 1; i < jobs.size(); ++i) EXPECT_EQ(jobs[i].input1, jobs[i - 1].output);
    }
}

TEST_F(FilterNodeTest, DirectionalBlurParameters) {
    NodeInstance instance = node(kDirectionalBlurGrey, 6, 6, FormatSelectorFloat, {});
    setImageInput(&instance, 0, image(6, 6, PixelFormatL32F));
    NodeParams& p = instance.paramStorage;
    p.angle = kHalfSlopeDown;
    p.intensity = 40.0f;
    p.tiling = 2;  // the cross axis (x) clamps: double-width frame, affine unshear
    ASSERT_NE(run(executeDirectionalBlurNode, &instance), nullptr);
    ASSERT_EQ(recordedJobs().size(), 2u);
    const RecordedJob& blur = recordedJobs()[0];
    // The cross axis grows from 64 to 128 pixels (log2 6 to 7) while the height stays. Lines that
    // lean past the border need room of their own when they may not wrap around.
    EXPECT_EQ(std::make_pair(blur.outW, blur.outH), std::make_pair(uint8_t{7}, uint8_t{6}));
    // The slanted blur receives the complement of the tiling word with its upper bits kept, so
    // tiling 2 arrives as ~2. The plain column blur at the end of this test is masked down to bit
    // 1 instead.
    EXPECT_EQ(blur.edgeFlags, ~2u);
    const auto sp = paramsAs<ShearBlurParams>(blur);
    // (40 / 256 - 0.5 / 64) * sin(atan 2) * 64 = 8.497 pixels; slope 1/2.
    EXPECT_EQ(sp.halfWidth, 8);
    // The slope is in 1/65536 pixel across per pixel down, so one half is 32768. The tolerance of
    // 2 absorbs the rounding of kHalfSlopeDown.
    EXPECT_NEAR(sp.slope, 32768, 2);
    const RecordedJob& unshear = recordedJobs()[1];
    // The affine unshear samples at fractional positions because the slope is not a whole number,
    // and so asks for bilinear filtering.
    EXPECT_EQ(unshear.edgeFlags, uint32_t{EdgeFlagBilinear});
    float m[8];
    // The matrix travels as the pixels of the third input, two rows of four floats, and is read
    // from the copy kept with the record. With slope 1/2 the x offset is 64.25 in row 0 and 64.25
    // - 31.5 = 32.75 in row 63, so x reaches 127.25, which only the double-width frame can hold.
    std::memcpy(m, unshear.input3Pixels.data(), sizeof m);
    EXPECT_EQ(m[0], 1.0f);
    EXPECT_NEAR(m[1], -0.5f, 1e-5f);
    EXPECT_NEAR(m[3], 64.25f, 1e-5f);  // K + s / 2 with K = the width for a positive slope
    EXPECT_EQ(m[4], 0.0f);
    EXPECT_EQ(m[5], 1.0f);
    EXPECT_EQ(m[7], 0.0f);

    // The line unshear takes the negated slope, and the transpose flag when
    // the frame was transposed; the one-pixel shears point opposite ways.
    recordedJobs().clear();
    p.angle = 0.125f;
    p.factorX = 1.000001f;
    p.tiling = 3;
    // The same instance is reused, so intensity 40 still applies. Type and selector change
    // together with the input image, because the format of the one has to fit the other.
    instance.paramStorage.nodeType = kDirectionalBlurColour;
    instance.paramStorage.formatSelector = FormatSelectorFloat;
    setImageInput(&instance, 0, image(6, 6, PixelFormatRgba32F));
    ASSERT_NE(run(executeDirectionalBlurNode, &instance), nullptr);
    ASSERT_EQ(recordedJobs().size(), 3u);
    const auto lines = paramsAs<ShearParams>(recordedJobs()[2]);
    // The factor slightly above 1 makes the slope in the transposed frame slightly less than one,
    // which in 1/65536 units truncates to 65535 and not 65536.
    EXPECT_EQ(lines.slope, -65535);
    // The unshear also transposes back while it writes the result, which is why this route ends
    // without a second 0xF1C job.
    EXPECT_EQ(lines.transposed, 1u);

    // Angle, factor and tiling carry over from the colour run. Only the type and the input change,
    // which isolates the grey route: shear by whole pixels, blur down the columns, shear back.
    recordedJobs().clear();
    instance.paramStorage.nodeType = kDirectionalBlurGrey;
    setImageInput(&instance, 0, image(6, 6, PixelFormatL32F));
    ASSERT_NE(run(executeDirectionalBlurNode, &instance), nullptr);
    ASSERT_EQ(recordedJobs().size(), 3u);
    EXPECT_EQ(paramsAs<ShearParams>(recordedJobs()[0]).direction, 1);
    EXPECT_EQ(paramsAs<ShearParams>(recordedJobs()[2]).direction, 0);
    EXPECT_EQ(recordedJobs()[1].edgeFlags, 0u);  // (NOT t) & 2 with both axes tiling
}

// At 32 pixels an intensity of 0.001 is 0.000125 pixels long, far below the half pixel that is
// subtracted. The executor then returns the input pointer, so a caller must not assume that a
// result is a separate image it may overwrite or release on its own.
TEST_F(FilterNodeTest, DirectionalBlurShorterThanAnyPixelIsTheInputItself) {
    TiledImage* in = image(5, 5, PixelFormatL32F);
    NodeInstance instance = node(kDirectionalBlurGrey, 5, 5, FormatSelectorFloat, {in});
    instance.paramStorage.intensity = 0.001f;
    EXPECT_EQ(run(executeDirectionalBlurNode, &instance), in);
    EXPECT_TRUE(recordedJobs().empty());
}

// ---- Distance

TEST_F(FilterNodeTest, DistancePassesAlternateBetweenTwoSeedImages) {
    struct Case {
        const char* name;
        uint8_t type, selector;
        bool valueInput;
        std::vector<uint32_t> tail;  // after the seed and propagation jobs
    };
    // A grey node ends with the final distance pass. A colour node without a value image computes
    // a grey distance first and needs one more job to convert it, whereas with a value image the
    // final pass 0x1B06 writes colour directly.
    const Case cases[] = {
        {"grey 16-bit", kDistanceGrey, FormatSelector8, false, {0x1B02}},
        {"grey float", kDistanceGrey, FormatSelectorFloat, false, {0x1B03}},
        {"colour 8-bit through grey", kDistanceColour, FormatSelector8, false, {0x1B02, 0x704}},
        {"colour float through grey", kDistanceColour, FormatSelectorFloat, false, {0x1B03, 0x608}},
        {"nearest value", kDistanceColour, FormatSelector8, true, {0x1B06}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recordedJobs().clear();
        NodeInstance instance = node(c.type, 10, 8, c.selector, {});
        NodeParams& p = instance.paramStorage;
        const uint8_t f = nodeImageFormat(&p);
        // The mask is grey whatever the node's own format is: float for float nodes and 16-bit for
        // the integer ones. Only the optional value image has the node's format.
        setImageInput(&instance, 0, image(10, 8, isFloatFormat(f) ? PixelFormatL32F : PixelFormatL16));
        if (c.valueInput) setImageInput(&instance, 1, image(10, 8, f));
        // The two switches are bits and not booleans: presence of the second input is 4 here, and
        // the falloff switch 8 must reach the kernel unchanged as falloffFlag.
        p.hasSecondInput = c.valueInput ? 4 : 0;
        p.tiling = 1;
        // A zero factor would lead to a division by zero in the Y scale. The expected value shows
        // the floor of 1e-4 used in its place: 256 / (256 * 0.0001) is about 10000.
        p.factorY = 0.0f;
        p.maxDistance = 10.0f;
        p.falloffOn = 8;
        p.metric = 2;
        TiledImage* out = run(executeDistanceNode, &instance);
        ASSERT_NE(out, nullptr);
        // For this 1024 by 256 image there are ten passes: one that writes the seeds, eight that
        // propagate them and one that turns them into the result. Pass numbers start at 1, so the
        // propagation runs from 2 to 9 and the tail begins with pass 10.
        std::vector<uint32_t> expected{0x1B00};
        for (uint32_t pass = 2; pass <= 9; ++pass) expected.push_back(0x1B01);
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        ASSERT_EQ(opcodes(), expected);
        const auto& jobs = recordedJobs();
        // The ten passes carry the same block apart from the pass number. The range stops at ten
        // so that the conversion job of the colour cases, which has other parameters, is not read
        // as a JumpFloodParams.
        for (uint32_t i = 0; i < 10; ++i) {
            const auto jp = paramsAs<JumpFloodParams>(jobs[i]);
            EXPECT_EQ(jp.pass, i + 1);
            // The clamp bits are the complement of the tiling bits: tiling 1 repeats x, which
            // leaves bit 1 set for y.
            EXPECT_EQ(jp.clampBits, 2u);
            EXPECT_EQ(jp.scaleX, 256.0f / 1024.0f);
            EXPECT_EQ(jp.scaleY, 256.0f / (256.0f * 1e-4f));
            EXPECT_EQ(jp.falloffDistance, 10.0f);
            EXPECT_EQ(jp.falloffFlag, 8u);
            EXPECT_EQ(jp.metric, 2);
            if (i == 0) continue;
            EXPECT_EQ(jobs[i].input1, jobs[i - 1].output);
            if (i < 9) {
                // Up to pass 9 the images hold seeds and not distances, so they keep this one
                // format even when the node works in float.
                EXPECT_EQ(jobs[i].outFormat, PixelFormatRgba8);
            }
        }
        EXPECT_EQ(jobs.back().output, out);
        if (c.valueInput) {
            // The value image is needed only once the nearest seed of a pixel is known, so it is
            // attached to the final pass as second input.
            EXPECT_EQ(jobs[9].input2, instance.inputs[1].pointer);
        }
    }
}

// ---- Parameter blocks of the single-job filters

TEST_F(FilterNodeTest, EmbossLightAndColoursByOutputFormat) {
    for (uint8_t selector : {FormatSelector8, FormatSelectorFloat})
        for (uint8_t type : {kEmbossGrey, kEmbossColour}) {
            recordedJobs().clear();
            NodeInstance instance = node(type, 6, 5, selector, {});
            NodeParams& p = instance.paramStorage;
            const uint8_t f = nodeImageFormat(&p);
            SCOPED_TRACE(int(f));
            // The height map stays grey for a colour node, but its number type follows the node:
            // float with float, 16-bit with integer.
            const uint8_t heightFormat = isFloatFormat(f) ? PixelFormatL32F : PixelFormatL16;
            setImageInput(&instance, 0, image(6, 5, f));
            setImageInput(&instance, 1, image(6, 5, heightFormat));
            p.angle = 0.0f;  // light along x: m = I * fx * 2^(6 - 8), o = 0
            p.intensity = 2.0f;
            p.tiling = 1;
            // The colours deliberately leave the unit range (1.5 and -1) to show which formats
            // clamp: the 8-bit block saturates them and the float block keeps them.
            const float highlight[4] = {0.5f, 0.25f, 1.5f, 0.75f}, shadow[4] = {0.25f, 0.5f, -1.0f, 0.0f};
            std::memcpy(p.highlightColor, highlight, sizeof highlight);
            std::memcpy(p.shadowColor, shadow, sizeof shadow);
            ASSERT_NE(run(executeEmbossNode, &instance), nullptr);
            const RecordedJob& job = onlyJob();
            EXPECT_EQ(job.opcode, 0x200 + KernelVariantIndex(f));
            EXPECT_EQ(job.edgeFlags, ~1u);
            EXPECT_EQ(job.input2->format, heightFormat);
            const auto e = paramsAs<EmbossParams>(job);
            switch (f) {
                case PixelFormatL16:
                    EXPECT_EQ(e.l16.lightX, 0x7FFF7FFFu);
                    EXPECT_EQ(e.l16.lightY, 0u);
                    // A grey node uses only the first colour channel. The highlight gain is 2 * m
                    // * colour = 2 * 0.5 * 0.5, and the shadow gain takes the complement, 2 * 0.5
                    // * (1 - 0.25).
                    EXPECT_EQ(e.l16.highlightGain, 2.0f * 0.5f * 0.5f);
                    EXPECT_EQ(e.l16.shadowGain, 2.0f * 0.5f * 0.75f);
                    break;
                case PixelFormatRgba8:
                    // The light vector is in 1/256 units here, so m = 0.5 becomes 128.
                    EXPECT_EQ(e.rgba8.lightX, 128);
                    EXPECT_EQ(e.rgba8.lightY, 0);
                    // Red sits in the lowest byte: 0.5 rounds to 0x80, 0.25 to 0x40, and 1.5
                    // saturates to 0xFF.
                    EXPECT_EQ(e.rgba8.highlightColor, 0xFF4080u);
                    EXPECT_EQ(e.rgba8.shadowComplement, 0xFF7FBFu);  // 255 - 64, 255 - 128, 255 - 0
                    break;
                case PixelFormatL32F:
                    EXPECT_EQ(e.l32f.lightX, 0.5f);
                    EXPECT_EQ(e.l32f.lightY, 0.0f);
                    EXPECT_EQ(e.l32f.highlightGain, 0.5f);
                    EXPECT_EQ(e.l32f.shadowGain, 0.75f);
                    EXPECT_EQ(e.l32f.clampToUnit, 0);
                    break;
                default:
                    EXPECT_EQ(e.rgba32f.lightX, 0.5f);
                    EXPECT_EQ(std::vector<float>(e.rgba32f.highlightGain, e.rgba32f.highlightGain + 4),
                              std::vector<float>(highlight, highlight + 4));
                    // The first three channels hold one minus the shadow colour without clamping,
                    // so -1 becomes 2. Alpha does not follow that rule and is expected to be 0.
                    EXPECT_EQ(std::vector<float>(e.rgba32f.shadowGain, e.rgba32f.shadowGain + 4),
                              (std::vector<float>{0.75f, 0.5f, 2.0f, 0.0f}));
                    EXPECT_EQ(e.rgba32f.clampToUnit, 0);
                    break;
            }
        }
}

TEST_F(FilterNodeTest, NormalMapScalesAndAlphaMask) {
    struct Case {
        uint8_t selector;
        // flipY counts only when flipYGiven is set. The third integer case has flipY = 1 without
        // it and must give the same negative Y scale as the first, while the second case has both
        // and changes the sign.
        uint32_t flipY, flipYGiven, alphaOption;
        uint32_t opcode;
        float sx, sy;
        // The option works in opposite directions: integer output sets the mask for option 0 and
        // clears it for 1, and float output does the reverse. Sharing one rule between the two
        // would swap the alpha results of one of them.
        uint32_t alphaMask;
    };
    // 64 x 32 height, intensity 2, fx 1, fy 0.5.
    const float e16 = 2.0f * 3.0518509e-5f;
    const Case cases[] = {
        {FormatSelector8, 0, 0, 0, 0xD00, 64.0f * 1.0f * e16 * (-1.0f / 256.0f), -(e16 * (32.0f * 0.5f / 256.0f)),
         0x7FFF7FFF},
        {FormatSelector8, 1, 1, 1, 0xD00, 64.0f * 1.0f * e16 * (-1.0f / 256.0f), e16 * (32.0f * 0.5f / 256.0f), 0},
        {FormatSelector8, 1, 0, 0, 0xD00, 64.0f * 1.0f * e16 * (-1.0f / 256.0f), -(e16 * (32.0f * 0.5f / 256.0f)),
         0x7FFF7FFF},
        {FormatSelectorFloat, 0, 0, 1, 0xD01, -0.5f, -0.125f, 0xFFFFFFFF},
        {FormatSelectorFloat, 0, 0, 0, 0xD01, -0.5f, -0.125f, 0},
    };
    for (const Case& c : cases) {
        recordedJobs().clear();
        NodeInstance instance = node(kNormalMap, 6, 5, c.selector, {});
        NodeParams& p = instance.paramStorage;
        setImageInput(&instance, 0, image(6, 5, c.selector == FormatSelector8 ? PixelFormatL16 : PixelFormatL32F));
        p.intensity = 2.0f;
        p.factorY = 0.5f;
        p.flipY = c.flipY;
        p.flipYGiven = c.flipYGiven;
        p.alphaOption = c.alphaOption;
        ASSERT_NE(run(executeNormalMapNode, &instance), nullptr);
        const RecordedJob& job = onlyJob();
        EXPECT_EQ(job.opcode, c.opcode);
        const auto np = paramsAs<NormalMapParams>(job);
        EXPECT_EQ(np.slopeScaleX, c.sx);
        EXPECT_EQ(np.slopeScaleY, c.sy);
        // These two constants are the same for both output formats and do not depend on size,
        // intensity or factors.
        EXPECT_EQ(np.zOffset, 128.5f);
        EXPECT_EQ(np.componentScale, 127.0f);
        EXPECT_EQ(np.alphaMask, c.alphaMask);
    }
}

// The two filters differ when there is nothing to do: the sharpen returns its input pointer
// without a job, but the warp queues a copy and returns another image. The warp also gets by
// without its second input here, because with no displacement nothing reads it.
TEST_F(FilterNodeTest, SharpenAndWarpWithoutIntensityNeedNoFilter) {
    for (float intensity : {0.0f, kNaN}) {
        recordedJobs().clear();
        TiledImage* in = image(5, 5, PixelFormatRgba8);
        NodeInstance sharpen = node(kSharpenColour, 5, 5, FormatSelector8, {in});
        sharpen.paramStorage.intensity = intensity;
        EXPECT_EQ(run(executeSharpenNode, &sharpen), in);
        EXPECT_TRUE(recordedJobs().empty());

        NodeInstance warp = node(kWarpColour, 5, 5, FormatSelector8, {in});
        warp.paramStorage.intensity = intensity;
        TiledImage* out = run(executeWarpNode, &warp);
        ASSERT_NE(out, nullptr);
        EXPECT_NE(out, in);
        EXPECT_EQ(onlyJob().opcode, 0xF22u);
        // The copy is of the same format and size, so it has to match byte for byte.
        EXPECT_EQ(std::memcmp(out->pixels, in->pixels, imageByteSize(in)), 0);
    }
}

TEST_F(FilterNodeTest, SharpenWarpAndLineFilterParameters) {
    // Sharpen: 8-bit factors with their shifts, floats elsewhere.
    {
        NodeInstance instance = node(kSharpenColour, 5, 5, FormatSelector8, {image(5, 5, PixelFormatRgba8)});
        instance.paramStorage.intensity = 0.5f;
        instance.paramStorage.factorY = 2.0f;
        instance.paramStorage.tiling = 2;
        ASSERT_NE(run(executeSharpenNode, &instance), nullptr);
        const RecordedJob& job = onlyJob();
        EXPECT_EQ(job.opcode, 0x1302u);
        EXPECT_EQ(job.edgeFlags, ~2u);
        const auto sp = paramsAs<SharpenParamsRgba8>(job);
        // kx = 65534: log2 15, shift 1; ky = 131068: shift 2.
        EXPECT_EQ(sp.factorX, 65534 >> 1);
        EXPECT_EQ(sp.shiftX, 1);
        EXPECT_EQ(sp.factorY, 131068 >> 2);
        EXPECT_EQ(sp.shiftY, 2);
    }
    // The 16-bit selector is given a float image on purpose: it takes the float parameter block
    // too, and differs only in the clamp that keeps results within the integer range. The
    // strengths are 2 * intensity * factor, so 1 and 2.
    for (uint8_t selector : {FormatSelector16, FormatSelectorFloat}) {
        recordedJobs().clear();
        NodeInstance instance = node(kSharpenColour, 5, 5, selector, {image(5, 5, PixelFormatRgba32F)});
        instance.paramStorage.intensity = 0.5f;
        instance.paramStorage.factorY = 2.0f;
        ASSERT_NE(run(executeSharpenNode, &instance), nullptr);
        const auto sp = paramsAs<SharpenParams>(onlyJob());
        EXPECT_EQ(sp.strengthX, 1.0f);
        EXPECT_EQ(sp.strengthY, 2.0f);
        EXPECT_EQ(sp.clampToUnit, selector == FormatSelector16 ? 1 : 0);
    }
    // Warp: gains from both sizes, times 2^-19 for integer outputs.
    for (uint8_t selector : {FormatSelector8, FormatSelectorFloat}) {
        recordedJobs().clear();
        const bool floats = selector == FormatSelectorFloat;
        NodeInstance instance = node(kWarpGrey, 6, 5, selector, {image(6, 5, floats ? PixelFormatL32F : PixelFormatL16),
                                                                  image(6, 5, floats ? PixelFormatL32F : PixelFormatL16)});
        instance.paramStorage.intensity = 0.5f;
        ASSERT_NE(run(executeWarpNode, &instance), nullptr);
        const RecordedJob& job = onlyJob();
        EXPECT_EQ(job.opcode, floats ? 0x1001u : 0x1000u);
        const auto gp = paramsAs<GradientWarpParams>(job);
        // Each gain grows with the square of its own axis. For 64 by 32 pixels and intensity 0.5
        // that is 2048 and 512 in float, and 2048 / 524288 = 1/256 and 1/1024 for the integer
        // kernel.
        EXPECT_EQ(gp.gainX, 64.0f * 64.0f * 0.5f * (floats ? 1.0f : 0x1p-19f));
        EXPECT_EQ(gp.gainY, 32.0f * 32.0f * 0.5f * (floats ? 1.0f : 0x1p-19f));
    }
    // Directional warp: displacement per map unit in 1/65536 pixel.
    for (uint8_t selector : {FormatSelector8, FormatSelectorFloat}) {
        recordedJobs().clear();
        const bool floats = selector == FormatSelectorFloat;
        NodeInstance instance =
            node(kDirectionalWarpColour, 6, 5, selector,
                 {image(6, 5, floats ? PixelFormatRgba32F : PixelFormatRgba8),
                  image(6, 5, floats ? PixelFormatL32F : PixelFormatL16)});
        instance.paramStorage.intensity = 2.0f;
        instance.paramStorage.angle = 0.0f;
        ASSERT_NE(run(executeDirectionalWarpNode, &instance), nullptr);
        const auto dp = paramsAs<DirectionalWarpParams>(onlyJob());
        // A full map value shifts by 2 * 64 / 256 = 0.5 pixel. In float that is 32768 units per
        // 1.0, while an integer map unit is 1/32767 of that value and comes to about 1. Angle 0
        // leaves Y at exactly zero.
        EXPECT_EQ(dp.displacementX, 2.0f * 64.0f / 256.0f * (floats ? 1.0f : 3.0518509e-5f) * 65536.0f);
        EXPECT_EQ(dp.displacementY, 0.0f);
    }
    // Control blur: both sizes and the format's constant.
    for (uint8_t selector : {FormatSelector8, FormatSelectorFloat}) {
        recordedJobs().clear();
        const bool floats = selector == FormatSelectorFloat;
        const uint8_t grey = floats ? PixelFormatL32F : PixelFormatL16;
        NodeInstance instance = node(kControlBlurGrey, 6, 5, selector, {image(6, 5, grey), image(6, 5, grey)});
        instance.paramStorage.intensity = 2.0f;
        instance.paramStorage.angle = 0.25f;
        ASSERT_NE(run(executeControlBlurNode, &instance), nullptr);
        const auto gp = paramsAs<GradientLineBlurParams>(onlyJob());
        const float d = floats ? 0.335f : 1.5894572e-6f;
        // Each scale takes the square of its axis, so X is four times Y for 64 by 32 pixels.
        EXPECT_EQ(gp.scaleX, 2.0f * (64.0f * d * 64.0f));
        EXPECT_EQ(gp.scaleY, 2.0f * (32.0f * d * 32.0f));
        // A quarter turn does not give a cosine of exactly zero, because pi is rounded to float.
        // The expectation therefore repeats the calculation with the same constant instead of
        // writing 0.
        EXPECT_EQ(gp.cosAngle, std::cos(2.0f * 3.1415927f * 0.25f));
        EXPECT_EQ(gp.sinAngle, 1.0f);
    }
}

TEST_F(FilterNodeTest, MissingRequiredInputsGiveNoResult) {
    const struct {
        NodeExecutor executor;
        uint8_t type;
    } cases[] = {
        {executeBlurNode, kBlurGrey},           {executeDirectionalBlurNode, kDirectionalBlurGrey},
        {executeEmbossNode, kEmbossGrey},       {executeControlBlurNode, kControlBlurGrey},
        {executeNormalMapNode, kNormalMap},     {executeSharpenNode, kSharpenGrey},
        {executeWarpNode, kWarpGrey},           {executeDirectionalWarpNode, kDirectionalWarpColour},
        {executeDistanceNode, kDistanceGrey},
    };
    for (const auto& c : cases) {
        recordedJobs().clear();
        NodeInstance instance = node(c.type, 5, 5, FormatSelector8, {});
        // A nonzero intensity rules out the shortcuts for filters that have nothing to do, so the
        // null result can only come from the absent input.
        instance.paramStorage.intensity = 1.0f;
        EXPECT_EQ(run(c.executor, &instance), nullptr) << int(c.type);
        EXPECT_TRUE(recordedJobs().empty()) << int(c.type);
    }
    // Emboss and the control blur also need their second input.
    for (const auto& c : {cases[2], cases[3]}) {
        NodeInstance instance = node(c.type, 5, 5, FormatSelector8, {image(5, 5, PixelFormatL16)});
        instance.paramStorage.intensity = 1.0f;
        EXPECT_EQ(run(c.executor, &instance), nullptr) << int(c.type);
    }
}

// ---- Whole executors on images with known results

// Flat inputs stay flat through every blur route, the sharpen and the warps;
// a flat height embosses nothing and gives the straight-up normal.
TEST_F(FilterNodeTest, FlatImagesThroughTheFilters) {
    // 0.375 is 3/8 and exact in binary, so the tests below can ask for zero tolerance where a
    // filter should reproduce the source.
    const float grey = 0.375f;
    auto flat = [&](uint32_t w, uint32_t h, uint8_t format, float value) {
        TiledImage* im = image(w, h, format);
        const uint32_t channels = isColorFormat(format) ? 4 : 1;
        for (uint32_t y = 0; y < (1u << h); ++y)
            for (uint32_t x = 0; x < (1u << w); ++x)
                for (uint32_t c = 0; c < channels; ++c) setChannel<float>(im, x, y, c, value);
        return im;
    };
    auto expectFlat = [&](const TiledImage* im, float value, float tolerance, const char* what) {
        // The assertion leaves only this lambda, so after a null result the test goes on with the
        // next route.
        ASSERT_NE(im, nullptr) << what;
        const uint32_t channels = isColorFormat(im->format) ? 4 : 1;
        // Collecting the largest deviation gives one failure with a useful number instead of one
        // per pixel and channel.
        float worst = 0.0f;
        for (uint32_t y = 0; y < (1u << im->log2Height); ++y)
            for (uint32_t x = 0; x < (1u << im->log2Width); ++x)
                for (uint32_t c = 0; c < channels; ++c)
                    worst = std::max(worst, std::fabs(channelAt<float>(im, x, y, c) - value));
        EXPECT_LE(worst, tolerance) << what;
    };

    struct Route {
        const char* name;
        NodeExecutor executor;
        uint8_t type;
        float angle, intensity, fx;
        uint32_t tiling;
    };
    // The blur rows are chosen to reach different kernels. The two long slanted ones differ only
    // in tiling: 3 unshears by lines, and 2 clamps x and goes through the double-width frame and
    // the affine matrix.
    const Route routes[] = {
        {"blur", executeBlurNode, kBlurColour, 0.0f, 6.0f, 1.0f, 3},
        {"blur, clamped", executeBlurNode, kBlurColour, 0.0f, 6.0f, 1.0f, 0},
        {"directional, down", executeDirectionalBlurNode, kDirectionalBlurColour, 0.25f, 20.0f, 1.0f, 3},
        {"directional, across", executeDirectionalBlurNode, kDirectionalBlurColour, 0.0f, 20.0f, 1.0f, 3},
        {"directional, short", executeDirectionalBlurNode, kDirectionalBlurColour, kHalfSlopeDown, 5.2f, 1.0f, 3},
        {"directional, line unshear", executeDirectionalBlurNode, kDirectionalBlurColour, kHalfSlopeDown, 40.0f,
         1.0f, 3},
        {"directional, affine unshear", executeDirectionalBlurNode, kDirectionalBlurColour, kHalfSlopeDown, 40.0f,
         1.0f, 2},
        {"directional, one pixel", executeDirectionalBlurNode, kDirectionalBlurGrey, 0.125f, 40.0f, 1.000001f, 3},
        {"sharpen", executeSharpenNode, kSharpenColour, 0.0f, 0.5f, 1.0f, 0},
    };
    for (const Route& r : routes) {
        recordedJobs().clear();
        const bool colour = r.type & 1;
        NodeInstance instance = node(r.type, 6, 6, FormatSelectorFloat,
                                     {flat(6, 6, colour ? PixelFormatRgba32F : PixelFormatL32F, grey)});
        instance.paramStorage.angle = r.angle;
        instance.paramStorage.intensity = r.intensity;
        instance.paramStorage.factorX = r.fx;
        instance.paramStorage.tiling = r.tiling;
        // The blurs add up weighted samples in float, so a small rounding error is allowed, unlike
        // for the warp and emboss below.
        expectFlat(run(r.executor, &instance), grey, 1e-5f, r.name);
    }

    // Warps and emboss over a flat height: the source itself.
    {
        NodeInstance instance = node(kWarpColour, 5, 5, FormatSelectorFloat,
                                     {flat(5, 5, PixelFormatRgba32F, grey), flat(5, 5, PixelFormatL32F, 0.5f)});
        instance.paramStorage.intensity = 3.0f;
        // A constant height has no slope, so each pixel is displaced by zero and must return its
        // source exactly, whatever the intensity.
        expectFlat(run(executeWarpNode, &instance), grey, 0.0f, "warp");
    }
    {
        NodeInstance instance = node(kEmbossColour, 5, 5, FormatSelectorFloat,
                                     {flat(5, 5, PixelFormatRgba32F, grey), flat(5, 5, PixelFormatL32F, 0.5f)});
        instance.paramStorage.intensity = 3.0f;
        expectFlat(run(executeEmbossNode, &instance), grey, 0.0f, "emboss");
    }
    {
        NodeInstance instance = node(kNormalMap, 5, 5, FormatSelectorFloat, {flat(5, 5, PixelFormatL32F, 0.5f)});
        instance.paramStorage.intensity = 3.0f;
        TiledImage* out = run(executeNormalMapNode, &instance);
        ASSERT_NE(out, nullptr);
        // With a flat result expected, the choice of pixel is arbitrary. A component of zero is
        // stored as 0.5 and one as 1, so the upright normal reads 0.5, 0.5, 1.
        const float n[4] = {channelAt<float>(out, 7, 9, 0), channelAt<float>(out, 7, 9, 1),
                            channelAt<float>(out, 7, 9, 2), channelAt<float>(out, 7, 9, 3)};
        EXPECT_NEAR(n[0], 0.5f, 1e-3f);
        EXPECT_NEAR(n[1], 0.5f, 1e-3f);
        EXPECT_NEAR(n[2], 1.0f, 1e-3f);
    }
}

// Untiled passes are cut into one band per active thread, at any tile line;
// every thread count gives the bits of a single band. Wider than tall for the
// column passes, taller than wide for the row passes of the shape-cut kernels.
TEST_F(FilterNodeTest, UntiledPassesGiveTheSameBitsOnAnyThreadCount) {
    // The noise is a fixed sequence with unsigned wraparound, so a seed gives the same image on
    // each run. Float values are 24 bits over 2^24 and stay below 1. Grey 16-bit takes 15 bits to
    // stay within 0 to 32767, while for 8-bit colour one 16-bit write fills two channels.
    auto noise = [&](uint32_t w, uint32_t h, uint8_t format, uint32_t seed) {
        TiledImage* im = image(w, h, format);
        auto* bytes = static_cast<uint8_t*>(im->pixels);
        uint32_t state = seed;
        const bool isFloat = isFloatFormat(format);
        for (uint64_t i = 0; i < imageByteSize(im); i += isFloat ? 4 : 2) {
            state = state * 1664525u + 1013904223u;
            if (isFloat) {
                const float f = static_cast<float>(state >> 8) / 16777216.0f;
                std::memcpy(bytes + i, &f, 4);
            } else {
                const uint16_t v = static_cast<uint16_t>(format == PixelFormatL16 ? (state >> 17) : (state >> 16));
                std::memcpy(bytes + i, &v, 2);
            }
        }
        return im;
    };
    struct Route {
        const char* name;
        NodeExecutor executor;
        uint8_t type, selector;
        uint32_t w, h;
        bool map;  // a grey second input
        float angle, intensity;
        uint32_t tiling;
    };
    const Route routes[] = {
        {"blur, 8-bit", executeBlurNode, kBlurColour, FormatSelector8, 8, 5, false, 0.0f, 9.0f, 3},
        {"blur, grey clamped", executeBlurNode, kBlurGrey, FormatSelector8, 5, 8, false, 0.0f, 9.0f, 0},
        {"blur, float", executeBlurNode, kBlurColour, FormatSelectorFloat, 8, 5, false, 0.0f, 9.0f, 1},
        {"directional, long", executeDirectionalBlurNode, kDirectionalBlurColour, FormatSelector8, 8, 5, false,
         kHalfSlopeDown, 40.0f, 3},
        {"directional, short", executeDirectionalBlurNode, kDirectionalBlurColour, FormatSelectorFloat, 8, 5, false,
         kHalfSlopeDown, 5.2f, 2},
        {"emboss", executeEmbossNode, kEmbossColour, FormatSelector8, 5, 8, true, 0.1f, 3.0f, 0},
        {"warp", executeWarpNode, kWarpGrey, FormatSelectorFloat, 5, 8, true, 0.0f, 3.0f, 3},
        {"control blur", executeControlBlurNode, kControlBlurGrey, FormatSelector8, 8, 5, true, 0.2f, 4.0f, 1},
        {"normal map", executeNormalMapNode, kNormalMap, FormatSelector8, 5, 8, false, 0.0f, 2.0f, 3},
    };
    for (const Route& r : routes) {
        SCOPED_TRACE(r.name);
        // This instance is not run; it serves only to find the format that the inputs must have.
        NodeInstance probe = node(r.type, r.w, r.h, r.selector, {});
        const uint8_t f = nodeImageFormat(&probe.paramStorage);
        const uint8_t grey = isFloatFormat(f) ? PixelFormatL32F : PixelFormatL16;
        // The normal map takes a height as its first input, so it gets the grey format although
        // its own output format is colour. The map below uses another seed, so that it is not
        // correlated with the source.
        std::vector<TiledImage*> inputs = {noise(r.w, r.h, r.type == kNormalMap ? grey : f, r.w * 31 + r.h)};
        if (r.map) inputs.push_back(noise(r.w, r.h, grey, 77));
        std::vector<uint8_t> single;
        // One thread has to come first because its result becomes the reference. Counts of 3, 5
        // and 7 do not divide the power-of-two sizes evenly, which puts band borders at unequal
        // distances.
        for (uint32_t threads : {1u, 3u, 5u, 7u, 8u}) {
            setThreads(threads);
            NodeInstance instance = node(r.type, r.w, r.h, r.selector, inputs);
            instance.paramStorage.angle = r.angle;
            instance.paramStorage.intensity = r.intensity;
            instance.paramStorage.tiling = r.tiling;
            const TiledImage* out = run(r.executor, &instance);
            ASSERT_NE(out, nullptr);
            const auto* p = static_cast<const uint8_t*>(out->pixels);
            // The bytes are copied so that the reference outlives the output image of the run it
            // came from.
            const std::vector<uint8_t> bytes(p, p + imageByteSize(out));
            if (threads == 1)
                single = bytes;
            else
                EXPECT_EQ(bytes, single) << threads << " threads";
        }
    }
}

// One seed in the middle: the distance falls off from it, 1 at the seed.
TEST_F(FilterNodeTest, DistanceFromOneSeed) {
    TiledImage* mask = image(5, 5, PixelFormatL32F);
    // The single pixel set below must be the only seed, so the remaining pixels are explicitly
    // cleared to zero.
    std::memset(mask->pixels, 0, imageByteSize(mask));
    setChannel<float>(mask, 16, 16, 0, 1.0f);
    NodeInstance instance = node(kDistanceGrey, 5, 5, FormatSelectorFloat, {mask});
    NodeParams& p = instance.paramStorage;
    p.tiling = 3;
    // The limit is in 1/256 of the image size, so 8 pixels of 32 are 64. With both axes tiling,
    // column 0 is 16 pixels from the seed in either direction, twice the limit, and must read 0.
    p.maxDistance = 8.0f / 32.0f * 256.0f;  // falloff over 8 pixels at unit factors
    p.metric = 0;
    TiledImage* out = run(executeDistanceNode, &instance);
    ASSERT_NE(out, nullptr);
    EXPECT_NEAR(channelAt<float>(out, 16, 16), 1.0f, 1e-3f);
    // The two samples lie 2 and 4 pixels from the seed, both within the falloff, so the nearer one
    // must be larger.
    EXPECT_GT(channelAt<float>(out, 18, 16), channelAt<float>(out, 20, 16));
    EXPECT_NEAR(channelAt<float>(out, 0, 16), 0.0f, 1e-3f);
}

// A mask of another size than the node is brought to the node's size first:
// the result equals that of the same mask resized beforehand, and its seeds
// lie in the node's coordinates.
TEST_F(FilterNodeTest, DistanceMaskOfAnotherSizeIsResizedToTheNode) {
    // The expected seeds follow the ratio of the sizes. The node is 32 by 32; in the last case the
    // mask is 64 by 16, so x = 40 becomes 20, and the rows 2 and 3 spread over 4 to 7, of which 6
    // is tested.
    const struct {
        const char* name;
        uint32_t w, h;
        uint8_t maskFormat, selector;
        uint32_t insideX, insideY;  // inside pixel of the mask
        uint32_t seedX, seedY;      // a pixel of the node at its seed
    } cases[] = {
        {"smaller", 4, 4, PixelFormatL32F, FormatSelectorFloat, 15, 15, 31, 31},
        {"larger", 6, 6, PixelFormatL32F, FormatSelectorFloat, 40, 40, 20, 20},
        {"larger grey 16-bit from colour", 6, 6, PixelFormatRgba8, FormatSelector8, 40, 40, 20, 20},
        {"wider and lower", 6, 4, PixelFormatL16, FormatSelector16, 40, 3, 20, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool isFloat = c.selector == FormatSelectorFloat;
        TiledImage* mask = image(c.w, c.h, c.maskFormat);
        std::memset(mask->pixels, 0, imageByteSize(mask));
        for (uint32_t dy = 0; dy < 2; ++dy)
            for (uint32_t dx = 0; dx < 2; ++dx) {
                // The seed is a 2 by 2 block that starts at even coordinates, so a halved axis
                // maps it onto whole node pixels: 40 and 41 both fall on 20. A block across an odd
                // boundary would be mixed with the empty pixels beside it.
                const uint32_t x = c.insideX - (c.insideX & 1) + dx, y = c.insideY - (c.insideY & 1) + dy;
                if (c.maskFormat == PixelFormatL32F) setChannel<float>(mask, x, y, 0, 1.0f);
                if (c.maskFormat == PixelFormatL16) setChannel<uint16_t>(mask, x, y, 0, 32767);
                // One 32-bit write covers the four 8-bit channels of the pixel together.
                if (c.maskFormat == PixelFormatRgba8) setChannel<uint32_t>(mask, x, y, 0, 0xFFFFFFFFu);
            }
        TiledImage* resized = keep(convertImage(handle, mask, isFloat ? PixelFormatL32F : PixelFormatL16, 5, 5));
        ASSERT_NE(resized, nullptr);
        // The conversion is queued work. It has to be complete before the second executor run
        // takes the resized image as its mask.
        finish();
        TiledImage* out[2];
        for (uint32_t k = 0; k < 2; ++k) {
            // The first round gives the executor the original mask, so that it must resize by
            // itself, and the second the one prepared above. With other settings equal, the
            // outputs must then agree in each byte.
            NodeInstance instance = node(kDistanceGrey, 5, 5, c.selector, {k == 0 ? mask : resized});
            NodeParams& p = instance.paramStorage;
            p.tiling = 3;
            p.maxDistance = 64.0f;
            out[k] = run(executeDistanceNode, &instance);
            ASSERT_NE(out[k], nullptr);
        }
        ASSERT_EQ(0, std::memcmp(out[0]->pixels, out[1]->pixels, imageByteSize(out[0])));
        // The seed pixel must reach the full value of its format, 1.0 in float or 32767 in 16-bit
        // grey. This catches a result that agrees in both rounds but has its seed in the mask's
        // coordinates.
        if (isFloat)
            EXPECT_NEAR(channelAt<float>(out[0], c.seedX, c.seedY), 1.0f, 1e-3f);
        else
            EXPECT_EQ(channelAt<uint16_t>(out[0], c.seedX, c.seedY), 32767);
    }
}

}  // namespace
}  // namespace quorvelin::graphtest
