// Colour node executors: one graph of every colour node type rendered through
// the interface and checked against what its kernel computes from the read-back
// sources; then the executors called directly with the jobs they queue
// recorded, for opcode choice, parameter blocks and tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "blob_writer.h"
#include "graph/curve_tables.h"
#include "graph/image_ops.h"
#include "graph/node_executors.h"
#include "graph/test_executor_fixture.h"
#include "graph/test_image_ops_fixture.h"
#include "graph/test_node_support.h"
#include "kernels/colour/blend.h"
#include "kernels/colour/channel_shuffle.h"
#include "kernels/colour/hsl.h"
#include "kernels/colour/image_gradient_map.h"
#include "kernels/colour/levels.h"
#include "kernels/colour/lookup.h"
#include "node_builders.h"
#include "quorvelin.h"
#include "render/result_cache.h"

namespace quorvelin::graphtest {
namespace {

using namespace blobwriter;

// Fed to the blend executor as an opacity. The blend cases expect it to be stored as 0 in both
// opacity fields, not passed on to the kernel.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Copies the values' raw object bytes, so the result has the host's byte order and T must be
// trivially copyable. It supplies both the blob's resources and the key arrays that instances
// point at directly.
template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// ---- Rendered through the handle ---------------------------------------------------------

enum RenderNode : uint32_t {
    // Each value is three things at once: the node's index in the graph, the index of its output,
    // and the slot of its pixels in Rendered::floats. The order here must therefore match the
    // order of the addNode calls in colourGraph. kGradientMapRgba8 stays last because the render
    // test treats every node from kBlend up to it as having float pixels.
    kColourSource,  // (x, y, x * y + 0.25, seed / 256) at pixel centres
    kGreySource,    // x
    kColourFlat,    // (0.9, 0.8, 0.7, 0.6)
    kGreyFlat,      // 0.5
    kBlend,
    kLevels,
    kHsl,
    kColorToGrey,
    kGradientMap,
    kImageGradientMap,
    kCurve,
    kCurveRamp,
    kChannelShuffle,
    kGradientMapRgba8,
    kRenderNodeCount,
};

// The lambda is handed the resource offsets because the gradient and curve nodes store where their
// keys lie. res is indexed in the order of the addResource calls: 0 float gradient keys, 1 packed
// gradient keys, 2 the one-key curve, 3 the curve without keys. Inserting a resource shifts the
// later indices.
Blob colourGraph() {
    return testing::buildWithResourceOffsets([](const std::vector<size_t>& res) {
        BlobWriter w;
        w.graphFunctionCode();
        w.initialFloat(16, 0.25f);
        // Float keys (x, R, G, B, A); packed keys (u16 x, RGBA bytes); one
        // curve whose only key (0.5, 0.2) has its handles at its point.
        w.addResource(bytesOf<float>({0, 0, 0, 0, 1, 1, 1, 0.5f, 0.25f, 1}));
        // The first key has position 0 with all four bytes 0, alpha included, and the second has
        // position 0xFFFF with all four at 255. All four channels thus follow the same ramp, which
        // lets the test compare them with a single expected byte.
        w.addResource({0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 255, 255, 255, 255});
        w.addResource(curveData({{{0.5f, 0.2f, 0.5f, 0.2f, 0.5f, 0.2f}}}));
        // One channel with no keys, which the curve node treats as the identity. The ramp node
        // built on it therefore shows plain table positions.
        w.addResource(curveData({{}}));
        // A log2 size of 4 gives 16 x 16 pixels, the size renderColourGraph expects of each
        // output. The sources share it too, so pixel i of a result belongs to pixel i of its
        // sources.
        auto head = [](NodeHead& h, bool color, uint8_t format = FormatSelectorFloat) {
            h.color = color;
            h.log2Width = 4;
            h.log2Height = 4;
            h.format = format;
        };

        PixelFunctionNode colour;
        head(colour, true);
        colour.function = graphFunction("fn_pixel_gradient");
        w.addNode(buildNode(colour));
        // Copied after the function is set, so both sources run the same pixel function and differ
        // only in the colour flag. The grey one delivers x alone.
        PixelFunctionNode grey = colour;
        grey.color = false;
        w.addNode(buildNode(grey));
        FlatColorNode flat;
        head(flat, true);
        flat.fillColor = Param::constant({0.9f, 0.8f, 0.7f, 0.6f});
        w.addNode(buildNode(flat));
        FlatColorNode greyFlat;
        head(greyFlat, false);
        greyFlat.fillColor = Param::constant({0.5f});
        w.addNode(buildNode(greyFlat));

        BlendNode blend;
        head(blend, false);
        blend.background = kGreySource;
        blend.foreground = kGreyFlat;
        blend.mode = BlendModeMultiply;
        blend.opacity = Param::constant({0.5f});
        w.addNode(buildNode(blend));

        // With the midtone at 0.5 the mapping is linear, and an input range of 0 to 0.5 doubles
        // the value. Inputs above 0.5 would leave the range, and the option set below clamps them
        // to 1.
        LevelsNode levels;
        head(levels, false);
        levels.input = kGreySource;
        levels.inLow = Param::constant({0.0f});
        levels.inHigh = Param::constant({0.5f});
        levels.midtone = Param::constant({0.5f});
        levels.outLow = Param::constant({0.0f});
        levels.outHigh = Param::constant({1.0f});
        levels.option = true;
        w.addNode(buildNode(levels));

        HslNode hsl;
        head(hsl, true);
        hsl.input = kColourSource;
        // Neutral hue is 0.5 and one unit of hue is two full turns, so 2/3 lies 1/6 above neutral,
        // which is 1/6 * 2 = 1/3 of a turn. Saturation and lightness stay at their neutral 0.5,
        // leaving the channel rotation as the only effect.
        hsl.hue = Param::constant({2.0f / 3.0f});  // a third of a turn
        hsl.saturation = Param::constant({0.5f});
        hsl.lightness = Param::constant({0.5f});
        w.addNode(buildNode(hsl));

        ColorToGreyNode toGrey;
        head(toGrey, false);
        toGrey.input = kColourSource;
        toGrey.weights = Param::constant({0.5f, 0.25f, 0.25f, 0.0f});
        w.addNode(buildNode(toGrey));

        GradientMapNode gradient;
        head(gradient, true);
        gradient.input = kGreySource;
        gradient.floatBake = true;
        gradient.keyCount = 2;
        gradient.keysOffset = static_cast<uint32_t>(res[0]);
        w.addNode(buildNode(gradient));

        ImageGradientMapNode imageGradient;
        head(imageGradient, true);
        imageGradient.input0 = kGreySource;
        imageGradient.input1 = kColourSource;
        imageGradient.position = Param::constant({0.0f});
        w.addNode(buildNode(imageGradient));

        CurveNode curve;
        head(curve, false);
        curve.input = kGreySource;
        curve.curveData = static_cast<uint32_t>(res[2]);
        w.addNode(buildNode(curve));

        // With noInput set the node draws its own table instead of looking an image up in it. The
        // 1024 entries shrink to 16 columns, so column x holds the mean of entries 64x to 64x +
        // 63, which is 64x + 31.5; column 0 is 31.5 / 1023, about 0.031.
        CurveNode ramp;
        head(ramp, false);
        ramp.noInput = true;
        ramp.curveData = static_cast<uint32_t>(res[3]);
        w.addNode(buildNode(ramp));

        ChannelShuffleNode shuffle;
        head(shuffle, true);
        shuffle.input0 = kColourSource;
        shuffle.input1 = kColourFlat;
        // Selectors 0 to 3 name the channels of input0 and 4 to 7 those of input1. Here red is the
        // flat colour's red (0.9), green is the source's blue, blue is the source's green, and
        // alpha is the flat colour's alpha (0.6).
        shuffle.selectors = {4, 2, 1, 7};
        w.addNode(buildNode(shuffle));

        // floatBake is left unset, unlike in the first gradient node, so the keys are read in the
        // packed form and keysOffset must point at res[1].
        GradientMapNode gradient8;
        head(gradient8, true, FormatSelector8);
        gradient8.input = kGreySource;
        gradient8.keyCount = 2;
        gradient8.keysOffset = static_cast<uint32_t>(res[1]);
        w.addNode(buildNode(gradient8));

        // Each node becomes an output, added in node order so that output index and node index
        // agree. The grey list must name exactly the nodes built with color false, since it
        // decides between one and four floats per pixel in the host format.
        for (uint32_t n = 0; n < kRenderNodeCount; ++n) {
            const bool grey = n == kGreySource || n == kGreyFlat || n == kBlend || n == kLevels ||
                              n == kColorToGrey || n == kCurve || n == kCurveRamp;
            const uint8_t host = n == kGradientMapRgba8 ? HostPixelFormatRgba8
                                 : grey                 ? HostPixelFormatL32F
                                                        : HostPixelFormatRgba32F;
            w.addOutput({.id = n + 1, .valueType = ValueTypeImage, .hostFormat = host, .mipCount = 1, .node = n});
        }
        return w;
    });
}

// Every output's 16 x 16 pixels, row-major: four floats (or bytes) per
// colour pixel, one float per grey pixel.
struct Rendered {
    // One entry per output, in RenderNode order. The entry of kGradientMapRgba8 stays empty
    // because its bytes go to rgba8, and so does the entry of an output that delivered no pixels.
    std::vector<std::vector<float>> floats;
    std::vector<uint8_t> rgba8;
};

// Runs the whole life of a handle: context, handle, result cache, push, start, fetch, release.
// Checks here are EXPECT because GoogleTest's ASSERT macros need a function returning void. If no
// handle comes back, the result is empty and the size check at the start of the test stops it
// before anything is indexed.
Rendered renderColourGraph() {
    Rendered out;
    QuorvelinContext* context = nullptr;
    EXPECT_EQ(quorvelinContextInit(&context), 0);
    const Blob blob = colourGraph();
    QuorvelinHandle* handle = nullptr;
    EXPECT_EQ(quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr), 0);
    if (!handle) return out;
    installResultCache(handle);
    EXPECT_EQ(quorvelinHandlePushOutputs(handle, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(quorvelinHandleStart(handle, 0), 0);
    for (uint32_t i = 0; i < kRenderNodeCount; ++i) {
        TextureDesc texture{};
        EXPECT_EQ(quorvelinHandleGetOutputs(handle, 0, i, 1, &texture), 0) << "output " << i;
        EXPECT_EQ(texture.width, 16u) << "output " << i;
        EXPECT_EQ(texture.height, 16u) << "output " << i;
        std::vector<float> values;
        if (texture.pixels) {
            const auto* p = static_cast<const uint8_t*>(texture.pixels);
            if (i == kGradientMapRgba8) {
                out.rgba8.assign(p, p + 16 * 16 * 4);
            } else {
                // The returned format, not the node number, decides the pixel size: L32F is one
                // float per pixel and everything else is read as four. A 16 x 16 image is thus 256
                // or 1024 floats.
                const bool grey = texture.format == HostPixelFormatL32F;
                values.resize(16 * 16 * (grey ? 1 : 4));
                std::memcpy(values.data(), p, values.size() * 4);
            }
            // The pixels have been copied out by now, so nothing refers to the texture after its
            // release.
            EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);
        } else {
            ADD_FAILURE() << "output " << i << " has no pixels";
        }
        // Pushed even when empty. Skipping a failed output would shift all later ones and compare
        // nodes with the wrong formula.
        out.floats.push_back(values);
    }
    EXPECT_EQ(quorvelinHandleRelease(handle), 0);
    EXPECT_EQ(quorvelinContextRelease(context), 0);
    return out;
}

// The expected values come from the rendered source pixels, not from recomputed coordinates, so
// the node checks don't depend on how the sources are generated. EXPECT_EQ is used where the
// result is a copy or can be reproduced exactly, and EXPECT_NEAR where tables, divisions or
// resampling come in.
TEST(ColourRender, EveryColourNodeTypeAgainstItsKernelsFormula) {
    const Rendered r = renderColourGraph();
    ASSERT_EQ(r.floats.size(), kRenderNodeCount);
    const std::vector<float>& c = r.floats[kColourSource];
    const std::vector<float>& g = r.floats[kGreySource];
    ASSERT_EQ(c.size(), 1024u);
    ASSERT_EQ(g.size(), 256u);
    // The loop below indexes these vectors unchecked, so an empty one has to end the test here.
    for (uint32_t n = kBlend; n < kGradientMapRgba8; ++n) ASSERT_FALSE(r.floats[n].empty()) << "node " << n;
    ASSERT_EQ(r.rgba8.size(), 1024u);

    // Row-major indices of the pixels (0,0), (1,1), (4,6), (8,12) and (15,15). Their x values are
    // 1/32, 3/32, 9/32, 17/32 and 31/32, so the last two go past the levels node's input high of
    // 0.5 and exercise its clamp, while the first three stay on the slope.
    for (uint32_t i : {0u, 17u, 100u, 200u, 255u}) {
        SCOPED_TRACE(i);
        const float x = g[i];
        const float* rgba = &c[4 * i];
        const float* at = nullptr;
        // Multiply at opacity 0.5: b - (b - f b) w.
        EXPECT_EQ(r.floats[kBlend][i], x - (x - 0.5f * x) * 0.5f);
        EXPECT_NEAR(r.floats[kLevels][i], std::fmin(2.0f * x, 1.0f), 1e-5f);
        // A third of a turn moves each channel's value one channel on (the kernel
        // divides by reciprocal estimates).
        at = &r.floats[kHsl][4 * i];
        EXPECT_NEAR(at[0], rgba[2], 2e-3f);
        EXPECT_NEAR(at[1], rgba[0], 2e-3f);
        EXPECT_NEAR(at[2], rgba[1], 2e-3f);
        EXPECT_EQ(at[3], rgba[3]);
        // The sum is grouped in pairs on purpose: float addition is not associative and the
        // comparison is exact, so adding the products from left to right could differ in the last
        // bit.
        EXPECT_EQ(r.floats[kColorToGrey][i],
                  (0.5f * rgba[0] + 0.25f * rgba[1]) + (0.25f * rgba[2] + 0.0f * rgba[3]));
        at = &r.floats[kGradientMap][4 * i];
        EXPECT_NEAR(at[0], x, 1e-5f);
        EXPECT_NEAR(at[1], 0.5f * x, 1e-5f);
        EXPECT_NEAR(at[2], 0.25f * x, 1e-5f);
        EXPECT_EQ(at[3], 1.0f);
        // Row 0 of the gradient image: G is its constant y, R follows x.
        at = &r.floats[kImageGradientMap][4 * i];
        EXPECT_EQ(at[1], 1.0f / 32.0f);
        EXPECT_NEAR(at[0], x, 1.0f / 16.0f);
        EXPECT_NEAR(r.floats[kCurve][i], 0.2f, 1e-6f);
        at = &r.floats[kChannelShuffle][4 * i];
        EXPECT_EQ(at[0], 0.9f);
        EXPECT_EQ(at[1], rgba[2]);
        EXPECT_EQ(at[2], rgba[1]);
        EXPECT_EQ(at[3], 0.6f);
        // Packed keys black to white; the L16 input indexes the table by v >> 5.
        const uint32_t v = static_cast<uint32_t>(x * 32767.0f + 0.5f);
        // For x = 1/32, v is 1024, the table index 1024 >> 5 = 32, and the entry 32 / 1023 * 255 =
        // 7.98, rounded to 8. The largest v, 32767, gives index 1023, the last entry.
        const uint8_t byte = static_cast<uint8_t>(static_cast<float>(v >> 5) / 1023.0f * 255.0f + 0.5f);
        for (uint32_t k = 0; k < 4; ++k) EXPECT_NEAR(r.rgba8[4 * i + k], byte, 1) << k;
    }
    // The ramp through the identity curve, reduced 64:1 in x and 1:1 in y.
    for (uint32_t x = 0; x < 16; ++x)
        for (uint32_t y : {0u, 9u}) EXPECT_NEAR(r.floats[kCurveRamp][16 * y + x], (64.0f * x + 31.5f) / 1023.0f, 1e-5f);
}

// ---- Executors called directly ------------------------------------------------------------

class ColourNodeTest : public ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        // A family is the high byte of an opcode: 7 is 0x7xx for gradient maps, 11 is 0xBxx for
        // blends, 28 is 0x1Cxx for curves. Jobs of these families land in recordedJobs(). Resizes
        // (0x600) belong to family 6, which is not listed, so they show up in jobs() instead. A
        // test for a kernel of another family has to extend this list.
        watchFamilies({7, 8, 9, 10, 11, 14, 26, 28});
    }
};

// ---- Blend

struct BlendCase {
    const char* name;
    // Node types come in pairs, the even one grey and the odd one colour: 2 and 3 for blend here,
    // and likewise 30 and 31 for levels or 44 and 45 for curves.
    uint8_t type;
    uint8_t selector;
    uint32_t mode;
    // Bits 5 and 6 hold the alpha mode, so 3 << 5 = 0x60 is mode 3 and 0x41 is mode 2 together
    // with bit 0.
    uint32_t flags;
    float opacity;
    uint32_t opcode;
    // The alpha mode in option form, for colour nodes only: mode 3 gives 0x100, mode 0 gives 0x300
    // and mode 2 gives 0x400. A grey node gets 0 even with mode 3 in its flags, and so does a
    // colour node whose blend mode is 7.
    uint32_t options;
    float storedOpacity;
    // The opacity as a 16-bit fraction, repeated in both halves of the word: 1.0 is 0xFFFF twice
    // and 0.5 is 0x8000 twice. It is derived from the clamped opacity, so 1.5 gives the same word
    // as 1.0.
    uint32_t opacity16;
    uint32_t clamp;
};

// The low opcode bit tells the integer kernel from the float one: Add on a grey 8-bit node is
// 0xB04, on a float node 0xB05. A 16-bit colour node takes the float kernel, so Multiply is 0xB0F
// there and 0xB0E for bytes. Mode 7 runs the kernel for Copy on grey but has its own, 0xB1E, on
// colour.
TEST_F(ColourNodeTest, BlendOpcodeOptionsAndOpacity) {
    const BlendCase cases[] = {
        {"grey mode 7 is Copy", 2, FormatSelector8, 7, 0, 1.0f, 0xB00, 0, 1.0f, 0xFFFFFFFF, 0},
        {"grey float Add", 2, FormatSelectorFloat, 1, 0x60, 1.0f, 0xB05, 0, 1.0f, 0xFFFFFFFF, 0},
        {"colour Copy, alpha mode 3", 3, FormatSelector8, 0, 3 << 5, 1.0f, 0xB32, 0x100, 1.0f, 0xFFFFFFFF, 0},
        {"colour Multiply, alpha mode 0", 3, FormatSelector8, 3, 0, 1.0f, 0xB0E, 0x300, 1.0f, 0xFFFFFFFF, 0},
        {"colour 16 Multiply, alpha mode 2, keep bit", 3, FormatSelector16, 3, 0x41, 1.0f, 0xB0F, 0x400, 1.0f,
         0xFFFFFFFF, 1},
        {"colour mode 7 gets no alpha bits", 3, FormatSelector8, 7, 0, 1.0f, 0xB1E, 0, 1.0f, 0xFFFFFFFF, 0},
        {"opacity above 1", 2, FormatSelector8, 1, 0, 1.5f, 0xB04, 0, 1.0f, 0xFFFFFFFF, 0},
        {"negative opacity", 2, FormatSelector8, 1, 0, -0.2f, 0xB04, 0, 0.0f, 0, 0},
        {"NaN opacity", 2, FormatSelector8, 1, 0, kNaN, 0xB04, 0, 0.0f, 0, 0},
        {"half opacity", 2, FormatSelector8, 1, 0, 0.5f, 0xB04, 0, 0.5f, 0x80008000, 0},
    };
    for (const BlendCase& c : cases) {
        SCOPED_TRACE(c.name);
        recordedJobs().clear();
        NodeInstance instance = makeInstance(c.type, 5, 5, c.selector);
        NodeParams& p = instance.paramStorage;
        p.blendMode = c.mode;
        p.blendFlags = c.flags;
        p.opacity = c.opacity;
        // The inputs are made in the format the node itself works in, and at its size, so they
        // need neither converting nor resizing before the blend.
        const uint8_t f = nodeImageFormat(&p);
        setImageInput(&instance, 0, image(5, 5, f));
        setImageInput(&instance, 1, image(5, 5, f));
        ASSERT_NE(run(executeBlendNode, &instance), nullptr);
        const RecordedJob& job = onlyJob();
        EXPECT_EQ(job.opcode, c.opcode);
        const auto bp = paramsAs<BlendParams>(job);
        EXPECT_EQ(bp.options, c.options);
        EXPECT_EQ(bp.opacity, c.storedOpacity);
        EXPECT_EQ(bp.opacity16, c.opacity16);
        EXPECT_EQ(bp.clamp, c.clamp);
        EXPECT_TRUE(isNullImage(job.input3));
    }
}

// Clip coordinates are fractions of 32768 in the order left, top, right, bottom, scaled to the
// 1024 x 512 output and truncated. So 8192 becomes 8192 * 1024 / 32768 = 256, and 32767 becomes
// 511.98, hence 511. Without kBlendFlagClipRect the stored values are ignored and the rectangle
// covers the whole output, which also holds when kBlendFlagClipPointer is set.
TEST_F(ColourNodeTest, BlendClipRectangleInOutputPixelsAndMask) {
    struct ClipCase {
        uint32_t flags;
        uint32_t clip[4];
        int32_t expected[4];
        uint32_t options;
    } cases[] = {
        {kBlendFlagClipRect, {0, 0, 32768, 32768}, {0, 0, 1024, 512}, BlendOptionClipRect},
        {kBlendFlagClipRect, {8192, 16384, 16384, 32767}, {256, 256, 512, 511}, BlendOptionClipRect},
        {0, {1, 2, 3, 4}, {0, 0, 1024, 512}, 0},
        {kBlendFlagClipPointer, {1, 2, 3, 4}, {0, 0, 1024, 512}, 0},
    };
    TiledImage* bg = image(10, 9, PixelFormatL16);
    TiledImage* fg = image(10, 9, PixelFormatL16);
    for (const ClipCase& c : cases) {
        recordedJobs().clear();
        NodeInstance instance = makeInstance(2, 10, 9, FormatSelector8);
        instance.paramStorage.blendFlags = c.flags;
        instance.paramStorage.opacity = 1.0f;
        std::memcpy(instance.paramStorage.clipRect, c.clip, sizeof c.clip);
        setImageInput(&instance, 0, bg);
        setImageInput(&instance, 1, fg);
        ASSERT_NE(run(executeBlendNode, &instance), nullptr);
        const auto bp = paramsAs<BlendParams>(onlyJob());
        EXPECT_EQ(std::vector<int32_t>(bp.clipRect, bp.clipRect + 4), std::vector<int32_t>(c.expected, c.expected + 4));
        EXPECT_EQ(bp.options, c.options);
    }

    // A colour float blend takes its mask as L32F at the node's size.
    recordedJobs().clear();
    NodeInstance instance = makeInstance(3, 5, 5, FormatSelectorFloat);
    instance.paramStorage.opacity = 1.0f;
    instance.paramStorage.blendFlags = 1 << 5;
    setImageInput(&instance, 0, image(5, 5, PixelFormatRgba32F));
    setImageInput(&instance, 1, image(5, 5, PixelFormatRgba32F));
    // The mask differs from the node in both format and size, so it has to be converted and
    // enlarged from 16 to 32 pixels a side first. None of that work belongs to a watched family,
    // so the blend remains the single recorded job.
    setImageInput(&instance, 2, image(4, 4, PixelFormatL16));
    ASSERT_NE(run(executeBlendNode, &instance), nullptr);
    ASSERT_EQ(recordedJobs().size(), 1u);
    EXPECT_EQ(paramsAs<BlendParams>(recordedJobs()[0]).options, uint32_t{BlendOptionHasMask | BlendOptionKeepBackgroundAlpha});
    EXPECT_EQ(recordedJobs()[0].input3->format, PixelFormatL32F);
    EXPECT_EQ(recordedJobs()[0].input3->log2Width, 5);
}

// The first run lacks the foreground. The second has both inputs, which leaves mode 12 as the only
// reason to fail. In neither case may a blend be queued before the executor gives up.
TEST_F(ColourNodeTest, BlendWithoutBothInputsOrWithAModeOutsideTheTableHasNoResult) {
    NodeInstance instance = makeInstance(2, 4, 4, FormatSelector8);
    instance.paramStorage.opacity = 1.0f;
    setImageInput(&instance, 0, image(4, 4, PixelFormatL16));
    EXPECT_EQ(run(executeBlendNode, &instance), nullptr);
    setImageInput(&instance, 1, image(4, 4, PixelFormatL16));
    instance.paramStorage.blendMode = 12;
    EXPECT_EQ(run(executeBlendNode, &instance), nullptr);
    EXPECT_TRUE(recordedJobs().empty());
}

// ---- Levels

TEST_F(ColourNodeTest, LevelsOpcodeGroupAndWorkImage) {
    // The opcode is a group plus a format variant. Variants are 0 for L16, 1 for L32F, 2 for Rgba8
    // and 3 for Rgba32F. Group 0xA00 takes curves, 0xA04 takes settings whose midtones are all
    // 0.5, and 0xA08 is grey L16 without clamp. Unclamped Rgba8 falls back to the curve group even
    // at midtone 0.5, hence 0xA02. Grey nodes look at midtone 0 only, colour nodes at all four.
    struct LevelsCase {
        const char* name;
        uint8_t type, selector;
        float midtone[4];
        uint32_t option;
        uint32_t opcode;
        // Set where the curve group runs on an integer format. Those jobs get a 256 x 4 image in
        // the node's format as input2; float curves and both linear groups get none.
        bool work;
    } cases[] = {
        {"linear, clamped", 30, FormatSelector8, {0.5f, 0.5f, 0.5f, 0.5f}, 1, 0xA04, false},
        {"grey L16 without clamp", 30, FormatSelector8, {0.5f, 0.5f, 0.5f, 0.5f}, 0, 0xA08, false},
        {"Rgba8 without clamp", 31, FormatSelector8, {0.5f, 0.5f, 0.5f, 0.5f}, 0, 0xA02, true},
        {"Rgba8 linear", 31, FormatSelector8, {0.5f, 0.5f, 0.5f, 0.5f}, 1, 0xA06, false},
        {"grey L16 curve", 30, FormatSelector8, {0.7f, 0.7f, 0.7f, 0.7f}, 1, 0xA00, true},
        {"grey ignores midtones 1 to 3", 30, FormatSelectorFloat, {0.5f, 0.1f, 0.1f, 0.1f}, 0, 0xA05, false},
        {"grey float curve has no work image", 30, FormatSelectorFloat, {0.7f, 0.7f, 0.7f, 0.7f}, 1, 0xA01, false},
        {"colour midtone 2", 31, FormatSelectorFloat, {0.5f, 0.5f, 0.6f, 0.5f}, 1, 0xA03, false},
    };
    for (const LevelsCase& c : cases) {
        SCOPED_TRACE(c.name);
        recordedJobs().clear();
        NodeInstance instance = makeInstance(c.type, 4, 4, c.selector);
        NodeParams& p = instance.paramStorage;
        std::memcpy(p.midtone, c.midtone, sizeof c.midtone);
        for (uint32_t k = 0; k < 4; ++k) p.inHigh[k] = p.outHigh[k] = 1.0f;
        p.levelsOption = c.option;
        setImageInput(&instance, 0, image(4, 4, nodeImageFormat(&p)));
        ASSERT_NE(run(executeLevelsNode, &instance), nullptr);
        const RecordedJob& job = onlyJob();
        EXPECT_EQ(job.opcode, c.opcode);
        EXPECT_EQ(!isNullImage(job.input2), c.work);
        if (c.work) {
            EXPECT_EQ(job.input2->log2Width, 8);
            EXPECT_EQ(job.input2->log2Height, 2);
            EXPECT_EQ(job.input2->format, nodeImageFormat(&p));
        }
    }
}

// The raw values lie outside 0 to 1 so that each clamp is visible. Integer selectors clamp the
// four range ends, half and float selectors pass them through, and midtones are clamped for both.
TEST_F(ColourNodeTest, LevelsParametersClampedByOutputClass) {
    const float raw[5] = {-0.5f, 2.0f, 1.5f, -1.0f, 3.0f};  // inLow, inHigh, midtone, outLow, outHigh
    struct ClampCase {
        uint8_t type, selector;
        bool clamped;
        // Set for 16-bit colour only. That combination is computed in float, so the kernel itself
        // has to limit its results, while grey 16 is stored in L16 and needs no such request.
        int32_t outputClamp;
    } cases[] = {
        {30, FormatSelector8, true, 0},
        {31, FormatSelector8, true, 0},
        {30, FormatSelector16, true, 0},  // grey 16 works in L16
        {30, FormatSelectorFloat, false, 0},
        {31, FormatSelector16, true, 1},
        {31, FormatSelectorHalf, false, 0},
    };
    for (const ClampCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.type) + "/" + ::testing::PrintToString(c.selector));
        recordedJobs().clear();
        NodeInstance instance = makeInstance(c.type, 4, 4, c.selector);
        NodeParams& p = instance.paramStorage;
        // In the same order as raw, so that index i means the same parameter in both arrays.
        float* fields[5] = {p.inLow, p.inHigh, p.midtone, p.outLow, p.outHigh};
        for (uint32_t i = 0; i < 5; ++i)
            for (uint32_t k = 0; k < 4; ++k) fields[i][k] = raw[i];
        // A value other than 0 or 1, to show that the option reaches the parameter block unchanged
        // and is not reduced to a flag.
        p.levelsOption = 7;
        const uint8_t f = nodeImageFormat(&p);
        setImageInput(&instance, 0, image(4, 4, f));
        ASSERT_NE(run(executeLevelsNode, &instance), nullptr);
        const RecordedJob& job = onlyJob();
        // Levels parameters travel as the contents of input3, not in the job's small parameter
        // block. The image may be larger than the struct, so only a lower bound is checked before
        // the copy.
        ASSERT_GE(job.input3Pixels.size(), sizeof(LevelsParams));
        LevelsParams lp;
        std::memcpy(&lp, job.input3Pixels.data(), sizeof lp);
        const bool clamped = c.clamped;
        for (uint32_t k = 0; k < 4; ++k) {
            EXPECT_EQ(lp.inLow[k], clamped ? 0.0f : raw[0]);
            EXPECT_EQ(lp.inHigh[k], clamped ? 1.0f : raw[1]);
            EXPECT_EQ(lp.midtone[k], 1.0f) << "midtones are always clamped";
            EXPECT_EQ(lp.outLow[k], clamped ? 0.0f : raw[3]);
            EXPECT_EQ(lp.outHigh[k], clamped ? 1.0f : raw[4]);
        }
        EXPECT_EQ(lp.clamp, 7);
        EXPECT_EQ(lp.outputClamp, c.outputClamp);
    }
}

// ---- Hue, saturation, lightness

TEST_F(ColourNodeTest, HslNeutralSettingsReturnTheInputForEverySelector) {
    for (uint8_t selector = 0; selector < 4; ++selector) {
        // One unit of hue is two turns around the neutral 0.5, so 1.0 is one full turn and -2.0 is
        // (-2.0 - 0.5) * 2 = -5 turns. Whole turns change nothing, so these count as neutral too,
        // and the executor hands back the very input image without queueing a job.
        for (float hue : {0.5f, 1.0f, -2.0f}) {
            SCOPED_TRACE(::testing::PrintToString(selector) + " hue " + ::testing::PrintToString(hue));
            NodeInstance instance = makeInstance(29, 4, 4, selector);
            instance.paramStorage.hue = hue;
            instance.paramStorage.saturation = 0.5f;
            instance.paramStorage.lightness = 0.5f;
            TiledImage* in = image(4, 4, nodeImageFormat(&instance.paramStorage));
            setImageInput(&instance, 0, in);
            EXPECT_EQ(run(executeHslNode, &instance), in);
        }
    }
    EXPECT_TRUE(recordedJobs().empty());
}

// The byte kernel takes its three shifts in one word, with 256 steps to a turn of hue and the
// other two as signed bytes; the float kernel takes a struct. Only the byte form clamps its
// settings first.
TEST_F(ColourNodeTest, HslShiftsPackedForBytesAndAsFloatsOtherwise) {
    NodeInstance instance = makeInstance(29, 4, 4, FormatSelector8);
    instance.paramStorage.hue = 0.75f;
    instance.paramStorage.saturation = 1.0f;
    instance.paramStorage.lightness = -3.0f;  // clamped to 0
    setImageInput(&instance, 0, image(4, 4, PixelFormatRgba8));
    ASSERT_NE(run(executeHslNode, &instance), nullptr);
    EXPECT_EQ(onlyJob().opcode, 0x900u);
    // 0.25 * 512; trunc(0.5 * 255.9); trunc(-0.5 * 255.9) = -127 as a byte.
    EXPECT_EQ(paramsAs<uint32_t>(onlyJob()), 128u | 127u << 8 | 129u << 16);

    // The hue shift is counted in sixths of a turn: (1.75 - 0.5) * 12 = 15, or two and a half
    // turns. Lightness is doubled about its neutral value: (2.0 - 0.5) * 2 = 3. The 16-bit
    // selector shares this float path but sets the clamp, since its result must still fit 0 to 1.
    for (uint8_t selector : {FormatSelector16, FormatSelectorFloat}) {
        recordedJobs().clear();
        NodeInstance f = makeInstance(29, 4, 4, selector);
        f.paramStorage.hue = 1.75f;  // no wrapping
        f.paramStorage.saturation = 0.5f;
        f.paramStorage.lightness = 2.0f;  // no clamping
        setImageInput(&f, 0, image(4, 4, PixelFormatRgba32F));
        ASSERT_NE(run(executeHslNode, &f), nullptr);
        EXPECT_EQ(onlyJob().opcode, 0x901u);
        const auto hp = paramsAs<HslAdjustParams>(onlyJob());
        EXPECT_EQ(hp.hueShift, 15.0f);
        EXPECT_EQ(hp.saturationShift, 0.0f);
        EXPECT_EQ(hp.lightnessShift, 3.0f);
        EXPECT_EQ(hp.clamp, selector == FormatSelector16 ? 1 : 0);
    }
}

// ---- Colour to grey

TEST_F(ColourNodeTest, ColorToGreyOpcodeAndWeightForms) {
    // Beware of the numbering: the two float-input kernels swap places between the groups. Without
    // flattening, 0x801 writes float and 0x802 integer output; with it, 0x804 writes integer and
    // 0x805 float. 0x800 and 0x803 take bytes to integer output. A byte input with a float output
    // is converted to Rgba32F first.
    struct GreyCase {
        uint8_t inputFormat, selector;
        uint32_t flatten;
        uint32_t opcode;
        uint8_t convertedFormat;
    } cases[] = {
        {PixelFormatRgba8, FormatSelector8, 0, 0x800, PixelFormatRgba8},
        {PixelFormatRgba8, FormatSelectorFloat, 0, 0x801, PixelFormatRgba32F},
        {PixelFormatRgba32F, FormatSelector16, 0, 0x802, PixelFormatRgba32F},
        {PixelFormatRgba8, FormatSelector8, 1, 0x803, PixelFormatRgba8},
        {PixelFormatRgba32F, FormatSelector8, 1, 0x804, PixelFormatRgba32F},
        {PixelFormatRgba32F, FormatSelectorHalf, 1, 0x805, PixelFormatRgba32F},
    };
    // The first and third weights lie outside 0 to 1. Integer outputs clamp them to 1 and 0, float
    // outputs keep them as they are.
    const float weights[4] = {1.5f, 0.25f, -0.5f, 0.0f};
    for (const GreyCase& c : cases) {
        SCOPED_TRACE(c.opcode);
        recordedJobs().clear();
        jobs().clear();
        NodeInstance instance = makeInstance(6, 4, 4, c.selector);
        std::memcpy(instance.paramStorage.weights, weights, sizeof weights);
        instance.paramStorage.flattenGrey = 0.5f;
        instance.paramStorage.flatten = c.flatten;
        setImageInput(&instance, 0, image(4, 4, c.inputFormat));
        ASSERT_NE(run(executeColorToGreyNode, &instance), nullptr);
        const RecordedJob& job = onlyJob();
        EXPECT_EQ(job.opcode, c.opcode);
        EXPECT_EQ(job.input1->format, c.convertedFormat);
        const bool outFloat = c.selector >= FormatSelectorHalf;
        // Only bytes in with an integer format out use 15-bit weights: 1.5 is clamped to 1 and
        // becomes 32767, 0.25 becomes 8191.75 rounded to 8192, and the background 0.5 becomes
        // 16384. The other cases carry floats, clamped or not depending on the output alone.
        if (c.inputFormat == PixelFormatRgba8 && !outFloat) {
            const auto q = paramsAs<ColorToGreyParamsQ15>(job);
            EXPECT_EQ(std::vector<int16_t>({q.weightR, q.weightG, q.weightB, q.weightA, q.background}),
                      std::vector<int16_t>({32767, 8192, 0, 0, 16384}));
        } else {
            const auto w = paramsAs<ColorToGreyParams>(job);
            const std::vector<float> expected =
                outFloat ? std::vector<float>{1.5f, 0.25f, -0.5f, 0.0f, 0.5f} : std::vector<float>{1, 0.25f, 0, 0, 0.5f};
            EXPECT_EQ(std::vector<float>({w.weightR, w.weightG, w.weightB, w.weightA, w.background}), expected);
        }
    }
}

// ---- Gradient map

class GradientTableTest : public ColourNodeTest {
protected:
    // The table the executor hands its kernel, and the lookup parameters.
    std::vector<uint8_t> table(uint8_t type, uint8_t selector, uint32_t kind, uint32_t floatBake,
                               const std::vector<uint8_t>& keys, uint32_t keyCount, TableLookupParams* lookup = nullptr) {
        recordedJobs().clear();
        NodeInstance instance = makeInstance(type, 4, 4, selector);
        NodeParams& p = instance.paramStorage;
        p.gradientKind = kind;
        p.floatBake = floatBake;
        p.keyCount = keyCount;
        p.gradientArg = 0.5f;
        p.wrap = 1;
        // The instance stores a pointer into the caller's vector, so keys has to outlive the run.
        p.keys[0] = keys.data();
        setImageInput(&instance, 0, image(4, 4, PixelFormatL16));
        EXPECT_NE(run(executeGradientMapNode, &instance), nullptr);
        const RecordedJob& job = onlyJob();
        EXPECT_EQ(job.opcode, 0x700u + KernelVariantIndex(nodeImageFormat(&p)));
        // The input always starts as L16. Half and float outputs look the table up with a float
        // coordinate, so for them it must have been converted to L32F.
        EXPECT_EQ(job.input1->format, selector >= FormatSelectorHalf ? PixelFormatL32F : PixelFormatL16);
        if (lookup) *lookup = paramsAs<TableLookupParams>(job);
        // Returned by value because the next call clears the recorded jobs, and the callers keep
        // several tables side by side to compare them.
        return job.input3Pixels;
    }
    // Copies the i-th float out of the byte table, which avoids reading bytes through a float
    // pointer. i counts floats, not entries: a colour table has four of them per entry.
    static float at(const std::vector<uint8_t>& t, uint32_t i) {
        float v;
        std::memcpy(&v, t.data() + 4 * i, 4);
        return v;
    }
};

// The float output's table serves as the reference for the integer one, so the interpolation
// itself is not recomputed here. Both have 1024 entries: four floats each make 16384 bytes, four
// bytes each 4096, one float 4096 and one 16-bit value 2048.
TEST_F(GradientTableTest, FloatKeysOnIntegerOutputsAreTheFloatTableClampedAndQuantised) {
    // Values outside [0, 1] so that the clamp shows.
    const std::vector<uint8_t> colourKeys = bytesOf<float>({0.1f, -0.5f, 0.2f, 0.3f, 1, 0.6f, 1.5f, 0.7f, 0.4f, 0.5f,
                                                           0.9f, 0.9f, 0.1f, 1.2f, 1});
    // Grey keys are (position, value) pairs, two floats each against five for colour. The count
    // passed to table() is in keys, so both arrays count as 3.
    const std::vector<uint8_t> greyKeys = bytesOf<float>({0.1f, -0.5f, 0.6f, 1.5f, 0.9f, 0.25f});
    for (uint32_t kind : {0u, 2u}) {
        SCOPED_TRACE(kind);
        const std::vector<uint8_t> f4 = table(1, FormatSelectorFloat, kind, 1, colourKeys, 3);
        const std::vector<uint8_t> b4 = table(1, FormatSelector8, kind, 1, colourKeys, 3);
        ASSERT_EQ(f4.size(), 16384u);
        ASSERT_EQ(b4.size(), 4096u);
        for (uint32_t i = 0; i < 4096; ++i) {
            const float x = std::fmin(std::fmax(at(f4, i), 0.0f), 1.0f);
            ASSERT_EQ(b4[i], static_cast<uint8_t>(x * 255.0f + 0.5f)) << i;
        }
        const std::vector<uint8_t> f1 = table(0, FormatSelectorHalf, kind, 1, greyKeys, 3);
        const std::vector<uint8_t> s1 = table(0, FormatSelector16, kind, 1, greyKeys, 3);
        ASSERT_EQ(f1.size(), 4096u);
        ASSERT_EQ(s1.size(), 2048u);
        for (uint32_t i = 0; i < 1024; ++i) {
            const float x = std::fmin(std::fmax(at(f1, i), 0.0f), 1.0f);
            uint16_t v;
            std::memcpy(&v, s1.data() + 2 * i, 2);
            ASSERT_EQ(v, static_cast<uint16_t>(x * 32767.0f + 0.5f)) << i;
        }
    }
}

// Packed values run to 65535 but L16 ends at 32767, so entries are rounded at full range and then
// halved. Entry 1023 is 65535 >> 1 = 32767, and entry 1 is 64 >> 1 = 32. Shifting before rounding
// would give other low bits.
TEST_F(GradientTableTest, PackedGreyKeysAreHalvedAndFloatOutputsGetScaleAndOffset) {
    // Black at 0, white at 1.
    const std::vector<uint8_t> keys = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    TableLookupParams lookup{};
    const std::vector<uint8_t> t = table(0, FormatSelector8, 0, 0, keys, 2, &lookup);
    ASSERT_EQ(t.size(), 2048u);
    for (uint32_t i = 0; i < 1024; ++i) {
        uint16_t v;
        std::memcpy(&v, t.data() + 2 * i, 2);
        ASSERT_EQ(v, static_cast<uint16_t>(static_cast<uint32_t>(static_cast<float>(i) / 1023.0f * 65535.0f + 0.5f) >> 1))
            << i;
    }
    EXPECT_EQ(lookup.wrap, 1);
    EXPECT_EQ(lookup.scale, 0.0f);
    EXPECT_EQ(lookup.offset, 0.0f);

    // Scale 1023/1024 and offset 0.5/1024 map an input of 0 to the centre of the first of 1024
    // entries and 1 to 1023.5/1024, the centre of the last. Integer outputs leave both at 0, as
    // checked above.
    const std::vector<uint8_t> floatKeys = bytesOf<float>({0, 0, 1, 1});
    table(0, FormatSelectorFloat, 0, 1, floatKeys, 2, &lookup);
    EXPECT_EQ(lookup.scale, 0.9990234375f);
    EXPECT_EQ(lookup.offset, 0.00048828125f);
}

// ---- Image gradient map

TEST_F(ColourNodeTest, ImageGradientKeepsItsSizeAndTakesTheOutputFormat) {
    // The two inputs are treated differently. The grey one is brought to the node's 32 x 32 size
    // and, for a float output, to L32F. The gradient image only changes format and stays 64 x 16,
    // because it serves as a lookup table and not as a picture to line up with the output.
    NodeInstance instance = makeInstance(39, 5, 5, FormatSelectorFloat);
    instance.paramStorage.axis = 1;
    instance.paramStorage.position = 0.25f;
    // Neither 0 nor 1, so the check below shows that the value is passed on as it is.
    instance.paramStorage.wrap = 0x40;
    setImageInput(&instance, 0, image(4, 4, PixelFormatL16));
    setImageInput(&instance, 1, image(6, 4, PixelFormatRgba8));
    ASSERT_NE(run(executeImageGradientMapNode, &instance), nullptr);
    const RecordedJob& job = onlyJob();
    EXPECT_EQ(job.opcode, 0x1A03u);
    EXPECT_EQ(job.input1->format, PixelFormatL32F);
    EXPECT_EQ(job.input1->log2Width, 5);
    EXPECT_EQ(job.input2->format, PixelFormatRgba32F);
    EXPECT_EQ(job.input2->log2Width, 6);
    EXPECT_EQ(job.input2->log2Height, 4);
    const auto gp = paramsAs<ImageGradientMapParams>(job);
    EXPECT_EQ(gp.axis, 1);
    EXPECT_EQ(gp.position, 0.25f);
    EXPECT_EQ(gp.wrap, 0x40u);
}

// ---- Curve

TEST_F(ColourNodeTest, CurveTablesAndLookupParameters) {
    // Identity curve for every channel, but the colour master curve ends at
    // 2 so that a 16-bit float output's clamp shows.
    const std::vector<uint8_t> none;
    // One key in curve layout: the point and both of its handles, all at (1, 2).
    const std::array<float, 6> high{1, 2, 1, 2, 1, 2};
    // Bytes are entries times entry size: 1024 * 2 for L16, 1024 * 4 for L32F, 256 * 4 for Rgba8
    // and 1024 * 16 for four floats. Only the byte colour table is short, and 16-bit colour shares
    // kernel and table form with float.
    struct CurveCase {
        uint8_t type, selector;
        uint32_t opcode, entries, bytes;
    } cases[] = {
        {44, FormatSelector8, 0x1C00, 1024, 2048},
        {44, FormatSelectorFloat, 0x1C01, 1024, 4096},
        {45, FormatSelector8, 0x1C02, 256, 1024},
        {45, FormatSelector16, 0x1C03, 1024, 16384},
        {45, FormatSelectorFloat, 0x1C03, 1024, 16384},
    };
    for (const CurveCase& c : cases) {
        SCOPED_TRACE(c.opcode + c.selector);
        recordedJobs().clear();
        NodeInstance instance = makeInstance(c.type, 4, 4, c.selector);
        NodeParams& p = instance.paramStorage;
        // Colour nodes carry five curves and grey nodes one. Curves left without keys act as the
        // identity, so only slot 1 departs from it here.
        p.curveCount = c.type == 45 ? 5 : 1;
        p.wrap = 1;
        if (c.type == 45) {
            p.keyCounts[1] = 1;
            p.keys[1] = high.data();
        }
        setImageInput(&instance, 0, image(4, 4, nodeImageFormat(&p)));
        ASSERT_NE(run(executeCurveNode, &instance), nullptr);
        const RecordedJob& job = onlyJob();
        EXPECT_EQ(job.opcode, c.opcode);
        ASSERT_EQ(job.input3Pixels.size(), c.bytes);
        const auto lp = paramsAs<TableLookupParams>(job);
        EXPECT_EQ(lp.wrap, 1);
        // The lookup is set to hit entry centres whatever the table length. With 256 entries the
        // offset is 1/512 and the scale 255/256, so inputs 0 and 1 land half an entry inside
        // either end. Unlike in gradient maps, this holds for integer outputs as well.
        EXPECT_EQ(lp.offset, 0.5f / static_cast<float>(c.entries));
        EXPECT_EQ(lp.scale, 1.0f - 2.0f * lp.offset);
        if (c.opcode == 0x1C00) {
            for (uint32_t i = 0; i < 1024; ++i) {
                uint16_t v;
                std::memcpy(&v, job.input3Pixels.data() + 2 * i, 2);
                ASSERT_LE(v, 32767) << i;
                ASSERT_EQ(v, static_cast<uint16_t>(static_cast<uint32_t>(static_cast<float>(i) / 1023.0f * 65535.0f + 0.5f) >> 1));
            }
        }
        if (c.opcode == 0x1C03) {
            // Red's only key (1, 2) makes the whole channel 2 for lack of a
            // segment; the 16-bit selector clamps it.
            float red;
            std::memcpy(&red, job.input3Pixels.data() + 16 * 512, 4);
            EXPECT_EQ(red, c.selector == FormatSelector16 ? 1.0f : 2.0f);
        }
    }
}

// Here the missing input is no error, because noInput asks for the ramp. No lookup kernel runs;
// the only sign of work is the resize job 0x600 that shrinks the 1024-entry table to 32 columns,
// which appears in jobs() as its family is not watched.
TEST_F(ColourNodeTest, CurveWithoutInputIsARampAtTheNodeSize) {
    NodeInstance instance = makeInstance(44, 5, 4, FormatSelector8);
    instance.paramStorage.curveCount = 1;
    instance.paramStorage.noInput = 1;
    TiledImage* out = run(executeCurveNode, &instance);
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(recordedJobs().empty());
    ASSERT_FALSE(jobs().empty());
    EXPECT_EQ(jobs()[0].opcode, 0x600u);
    EXPECT_EQ(out->log2Width, 5);
    EXPECT_EQ(out->log2Height, 4);
    EXPECT_EQ(out->format, PixelFormatL16);
    // 32 columns, each the average of 32 entries of the identity ramp in 0..32767.
    for (uint32_t x = 0; x < 32; x += 5) {
        const double mean = (32.0 * x + 15.5) / 1023.0 * 32767.0;
        EXPECT_NEAR(channelAt<uint16_t>(out, x, 3), mean, 2.0) << x;
    }
}

TEST_F(ColourNodeTest, ColourCurveRampSpreadsTheTableOverTheRow) {
    // Identity curves: a 256-entry byte table, each entry over four pixels.
    NodeInstance instance = makeInstance(45, 10, 4, FormatSelector8);
    instance.paramStorage.curveCount = 5;
    instance.paramStorage.noInput = 1;
    TiledImage* out = run(executeCurveNode, &instance);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->format, PixelFormatRgba8);
    for (uint32_t y : {0u, 15u})
        for (uint32_t x = 0; x < 1024; x += 13) {
            // 1024 columns over 256 entries make four pixels per entry, so column 1023 shows entry
            // 255. The multiplication below copies the entry into all four bytes, alpha included,
            // since every curve is the identity.
            const uint32_t b = x >> 2;
            ASSERT_EQ(channelAt<uint32_t>(out, x, y), b * 0x01010101u) << x << "," << y;
        }
}

// ---- Channel shuffle

TEST_F(ColourNodeTest, ChannelShuffleWorksAtTheWiderInputsSizeUpToTheOutputs) {
    // Widths are log2. Each input counts with at most the output's width, and the shuffle runs at
    // the larger of the two. For 8, 10 and 9 that is max(8, 9) = 9, the output's own width, so the
    // job writes the result directly. For 6, 6 and 8 it runs at 6 and the result is then enlarged
    // to 8.
    struct ShuffleCase {
        uint32_t w0, w1, out;
        bool resized;
    } cases[] = {{8, 10, 9, false}, {6, 6, 8, true}};
    for (const ShuffleCase& c : cases) {
        SCOPED_TRACE(c.out);
        recordedJobs().clear();
        jobs().clear();
        NodeInstance instance = makeInstance(7, c.out, 4, FormatSelector8);
        const uint8_t selectors[4] = {5, 2, 7, 0};
        std::memcpy(instance.paramStorage.channelSelectors, selectors, 4);
        TiledImage* a = image(c.w0, 4, PixelFormatRgba8);
        TiledImage* b = image(c.w1, 4, PixelFormatRgba8);
        // Each channel is constant over the image, so the resizes cannot change it and every
        // output pixel can be checked exactly.
        fill<uint8_t>(a, [](uint32_t, uint32_t, uint32_t ch) { return static_cast<uint8_t>(10 + ch); });
        fill<uint8_t>(b, [](uint32_t, uint32_t, uint32_t ch) { return static_cast<uint8_t>(20 + ch); });
        setImageInput(&instance, 0, a);
        setImageInput(&instance, 1, b);
        TiledImage* out = run(executeChannelShuffleNode, &instance);
        ASSERT_NE(out, nullptr);
        const RecordedJob& job = onlyJob();
        EXPECT_EQ(job.opcode, 0xE00u);
        EXPECT_EQ(job.output == out, !c.resized);
        const uint32_t work = std::max(std::min(c.w0, c.out), std::min(c.w1, c.out));
        EXPECT_EQ(job.output->log2Width, work);
        EXPECT_EQ(job.input1->log2Width, work);
        EXPECT_EQ(job.input2->log2Width, work);
        EXPECT_EQ(paramsAs<ChannelShuffleParams>(job).selectors[2], 7u);
        // Resizes of the inputs come before the shuffle; a final one only when resized.
        uint32_t resizes = 0;
        // Counts queued jobs that write the final image. The recorded shuffle is not among them
        // even when it writes that image itself, so without a final resize the count has to be 0.
        for (const QueuedJob& q : jobs()) resizes += q.output == out ? 1 : 0;
        EXPECT_EQ(resizes > 0, c.resized);
        // Selectors 5, 2, 7 and 0 take b's second, a's third, b's fourth and a's first channel:
        // 21, 12, 23 and 10, with red in the lowest byte.
        for (uint32_t x = 0; x < (1u << c.out); x += 37)
            EXPECT_EQ(channelAt<uint32_t>(out, x, 2), 21u | 12u << 8 | 23u << 16 | 10u << 24) << x;
    }
}

TEST_F(ColourNodeTest, MissingRequiredInputsGiveNoResult) {
    const std::pair<uint8_t, NodeExecutor> cases[] = {
        {31, executeLevelsNode},        {29, executeHslNode},   {6, executeColorToGreyNode},
        {1, executeGradientMapNode},    {45, executeCurveNode}, {39, executeImageGradientMapNode},
        {7, executeChannelShuffleNode},
    };
    // Keys and curve counts are filled in so that the absent image is the only thing wanting.
    // noInput stays unset, so the curve node may not fall back to a ramp.
    const std::vector<uint8_t> keys = bytesOf<float>({0, 0, 0, 0, 1});
    for (const auto& [type, executor] : cases) {
        SCOPED_TRACE(type);
        NodeInstance instance = makeInstance(type, 4, 4, FormatSelector8);
        instance.paramStorage.keys[0] = keys.data();
        instance.paramStorage.curveCount = type == 45 ? 5 : 1;
        // Types 39 and 7 need two images. They get the first one, so it is the absence of the
        // second that must end the run.
        if (type == 39 || type == 7) setImageInput(&instance, 0, image(4, 4, PixelFormatRgba8));
        EXPECT_EQ(run(executor, &instance), nullptr);
    }
    EXPECT_TRUE(recordedJobs().empty());
}

}  // namespace
}  // namespace quorvelin::graphtest
