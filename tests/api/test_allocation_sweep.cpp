// A host's render of a graph holding every node kind, with the n-th host
// allocation failed for every n in turn: every output is delivered equal to
// the render without the failure, bit for bit, or is not delivered at all;
// the job completes once, nothing leaks and nothing crashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "blob_writer.h"
#include "core/blob.h"
#include "graph/handle.h"
#include "graph/output_export.h"
#include "kernels/image/jpeg_reference.h"
#include "node_builders.h"
#include "platform/platform.h"
#include "quorvelin.h"
#include "support/recording_allocator.h"
#include "text/text_test_support.h"

namespace quorvelin {
namespace {

using namespace blobwriter;
using testing::FreshAllocations;
using testing::RecordingAllocator;

// ---- The graph --------------------------------------------------------------------------

constexpr uint16_t kOpacitySlot = 16;  // read by fn_copy_slots16 (slots 16 to 19)
constexpr uint16_t kPictureSlot = 20;  // an image input's pointer, slots 20 and 21
constexpr uint32_t kFontKey = 0x5EED;

// Gives a parameter computed by a graph function instead of a constant. The label is looked up
// among the functions whose code graphFunctionCode() puts into the blob, so the writer must call
// that as well.
Param fn(const char* label) { return Param::fromFunction(graphFunction(label)); }

// Copies the floats' memory as it stands, four bytes each, so the ten gradient values become 40
// bytes.
std::vector<uint8_t> floatBytes(std::initializer_list<float> values) {
    std::vector<uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}

// A splat pattern record: white with alpha a, a stamp of w x h at (x, y).
std::array<float, 16> splatPattern(float a, float w, float h, float x, float y, float turn) {
    // Alpha is word 3, the stamp's size words 8 and 9, its turn word 10 and its position words 12
    // and 13.
    return {1, 1, 1, a, 0, 0, 0, 0, w, h, turn, 0, x, y, 0, 0};
}

// Splat records laid out at `base`: a procedural root over two procedural
// leaves and two leaves stamping image pattern 0 with a mip chain.
std::vector<uint8_t> splatTreeBytes(uint32_t base, uint32_t* root) {
    // Sixteen zero bytes lead the block, so the first record lies at base + 16 and no record has
    // the offset base itself.
    std::vector<uint8_t> bytes(16, 0);
    // Appends a record and returns its offset from the start of the blob, not of this block.
    // Padding to 16 keeps the next record aligned relative to base: the first 64-byte pattern lies
    // at base + 16 and what follows it at base + 80.
    auto add = [&](const std::vector<uint8_t>& record) {
        const uint32_t at = base + static_cast<uint32_t>(bytes.size());
        bytes.insert(bytes.end(), record.begin(), record.end());
        while (bytes.size() % 16) bytes.push_back(0);
        return at;
    };
    auto pattern = [&](const std::array<float, 16>& words) {
        std::vector<uint8_t> b(64);
        std::memcpy(b.data(), words.data(), 64);
        return add(b);
    };
    // Records are written from the leaves up, because each one stores the offsets of what it
    // refers to: the pattern goes in before its subdivision, and the children before the root.
    const uint32_t procedural =
        add(splatSubdivide(1, pattern(splatPattern(0.8f, 0.3f, 0.2f, 0.1f, -0.1f, 0.1f)), 1, 2, {}, true));
    // The root names this record and the procedural one twice each, so four children share two
    // records.
    const uint32_t image =
        add(splatSubdivide(1, pattern(splatPattern(0.6f, 0.4f, 0.4f, 0.0f, 0.0f, 0.0f)), 2, 0, {}, true, 0x10));
    *root = add(splatSubdivide(1, pattern(splatPattern(0.5f, 0.6f, 0.5f, 0.0f, 0.0f, 0.3f)), 1, 3,
                               {procedural, image, image, procedural}));
    return bytes;
}

// Every node type, small, grey or colour, with an inline node, a dynamic
// blend, function and pattern images (five of them for two nodes: a table of
// their own), embedded resources and a host picture. Resource offsets come
// from a first build (see everyNodeGraph).
BlobWriter everyNodeWriter(const std::vector<size_t>& r, const std::vector<uint8_t>& font,
                           const std::vector<uint8_t>& jpeg) {
    BlobWriter w;
    w.graphFunctionCode();
    // Offset of resource i as the earlier build placed it. In the first build every entry is zero,
    // so the nodes then hold wrong offsets, but their sizes are already right.
    const auto at = [&](size_t i) { return static_cast<uint32_t>(r[i]); };

    // The order of the addResource calls fixes the indices used with at() and by the embedded
    // bitmap; a resource inserted in between shifts all later ones.
    w.addResource(floatBytes({0.0f, 0.1f, 0.2f, 0.9f, 1.0f, 1.0f, 0.8f, 0.3f, 0.1f, 1.0f}));  // 0 gradient keys
    // Resource 1: only the first of the five curves has keys, three of them; the other four are
    // empty.
    w.addResource(curveData({{{0, 0, 0, 0, 0, 0}, {0.5f, 0.7f, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0}}, {}, {}, {}, {}}));
    ShapeList shapes;
    shapes.setColor(200, 0, 0).strip({{0.2f, 0.2f}, {0.8f, 0.3f}, {0.3f, 0.8f}, {0.7f, 0.7f}}).end();
    w.addResource(shapes.bytes);                          // 2
    w.addResource(codePointData({'H', 'i', '!'}));        // 3
    w.addResource(fontData(kFontKey, font));              // 4
    w.addResource(jpegResource(jpeg));                    // 5
    // Set by splatTreeBytes and read by the splat node further down, so the tree has to be laid
    // out before that node is built.
    uint32_t treeRoot = 0;
    w.addResource(splatTreeBytes(at(6), &treeRoot));      // 6

    FlatColorNode flatGrey;
    flatGrey.log2Width = flatGrey.log2Height = 4;
    flatGrey.fillColor = Param::constant({0.5f});
    // addNode returns the number by which later nodes name this one as their input. Every node is
    // therefore added after the nodes it reads.
    const uint32_t greyFlat = w.addNode(buildNode(flatGrey));
    FlatColorNode flatColour;
    flatColour.color = true;
    flatColour.log2Width = flatColour.log2Height = 5;
    flatColour.fillColor = Param::packed(packRgba(30, 120, 200, 255));
    const uint32_t colourFlat = w.addNode(buildNode(flatColour));

    PixelFunctionNode pixels;
    pixels.color = true;
    pixels.log2Width = pixels.log2Height = 5;
    pixels.function = graphFunction("fn_pixel_gradient");
    // Two distinct images repeated to make five entries: it is the length of the list that matters
    // here, not the variety.
    pixels.images = std::vector<uint32_t>{greyFlat, colourFlat, greyFlat, colourFlat, greyFlat};
    const uint32_t colourPixels = w.addNode(buildNode(pixels));
    // Keeps the size and function of the colour node but has no image list at all, so the same
    // function also runs without images.
    PixelFunctionNode greyPixels = pixels;
    greyPixels.color = false;
    greyPixels.format = 3;
    greyPixels.images.reset();
    const uint32_t greyGradient = w.addNode(buildNode(greyPixels));

    BitmapNode picture;
    picture.color = true;
    picture.log2Width = picture.log2Height = 5;
    picture.fromInput = true;
    // With fromInput set, the source is a slot number: the one the picture input at the end of
    // this function writes to.
    picture.source = kPictureSlot;
    picture.defaultColor = {1.0f, 0.0f, 1.0f, 1.0f};
    const uint32_t hostPicture = w.addNode(buildNode(picture));
    BitmapNode embedded;
    embedded.color = true;
    embedded.log2Width = embedded.log2Height = 4;
    embedded.embeddedFormat = 4;
    // An index into the resources, not an offset, hence no at() as for the gradient keys or the
    // shape commands.
    embedded.source = 5;
    const uint32_t jpegPicture = w.addNode(buildNode(embedded));

    GradientMapNode gradient;
    gradient.color = true;
    gradient.log2Width = gradient.log2Height = 5;
    gradient.input = greyGradient;
    gradient.kind = 2;
    gradient.keyCount = 2;
    gradient.gradientArg = 0.5f;
    gradient.keysOffset = at(0);
    const uint32_t gradientMap = w.addNode(buildNode(gradient));

    BlendNode blend;
    blend.color = true;
    blend.log2Width = blend.log2Height = 5;
    blend.background = colourFlat;
    blend.foreground = colourPixels;
    blend.mask = greyGradient;
    blend.mode = 5;
    blend.alphaMode = 1;  // the foreground counts whatever its alpha
    // The opacity comes from slot 16, which the host's first input sets. What this blend gives,
    // and every node that reads it, thus depends on whether the set-input call got through.
    blend.opacity = fn("fn_copy_slots16");
    NodeSpec blendSpec = buildNode(blend);
    // The flag belongs to the built spec and not to BlendNode, so it is set between buildNode and
    // addNode.
    blendSpec.dynamic = true;
    const uint32_t maskedBlend = w.addNode(blendSpec);

    AffineTransformNode affine;
    affine.color = true;
    affine.log2Width = affine.log2Height = 5;
    affine.input = maskedBlend;
    affine.tiling = 3;
    affine.bilinear = true;
    affine.matrixForm = 1;
    // A turn with a uniform scale: both rows have the length sqrt(0.64 + 0.09), about 0.85, and
    // the angle is about 20.6 degrees. Samples thus fall between pixels and the bilinear path does
    // real work.
    affine.matrix = Param::constant({0.8f, 0.3f, -0.3f, 0.8f});
    const uint32_t turned = w.addNode(buildNode(affine));

    ColorToGreyNode toGrey;
    toGrey.log2Width = toGrey.log2Height = 5;
    toGrey.input = turned;
    // The colour weights add up to 1 and alpha has none, so white stays white.
    toGrey.weights = Param::constant({0.3f, 0.5f, 0.2f, 0.0f});
    const uint32_t grey = w.addNode(buildNode(toGrey));

    ChannelShuffleNode shuffle;
    shuffle.log2Width = shuffle.log2Height = 5;
    shuffle.input0 = colourFlat;
    shuffle.input1 = hostPicture;
    shuffle.selectors = {4, 1, 6, 3};
    const uint32_t shuffled = w.addNode(buildNode(shuffle));

    SplatTreeNode splats;
    splats.color = true;
    splats.log2Width = splats.log2Height = 5;
    splats.background = Param::constant({0.1f, 0.2f, 0.3f, 1.0f});
    // The two lists are separate: images for the parameter functions here, images to be stamped in
    // patternImages. The two image leaves of the tree use entry 0 of the latter.
    splats.functionImages = std::vector<uint32_t>{greyGradient};
    splats.patternImages = {colourPixels};
    splats.treeRoot = treeRoot;
    splats.levelWeightBase = Param::constant({0.5f});
    splats.treeBounds = Param::constant({0, 1, 0, 1});
    splats.wrapBounds = Param::constant({0, 1, 0, 1});
    splats.tiling = 3;
    const uint32_t splatTree = w.addNode(buildNode(splats));

    VectorShapeNode shape;
    shape.log2Width = shape.log2Height = 5;
    shape.background = Param::constant({0.2f});
    shape.commands = at(2);
    const uint32_t vectorShape = w.addNode(buildNode(shape));

    WarpNode warp;
    warp.color = true;
    warp.log2Width = warp.log2Height = 5;
    warp.input0 = shuffled;
    warp.input1 = greyGradient;
    warp.tiling = 3;
    warp.intensity = Param::constant({0.3f});
    const uint32_t warped = w.addNode(buildNode(warp));

    EmbossNode emboss;
    emboss.log2Width = emboss.log2Height = 5;
    emboss.input0 = grey;
    emboss.input1 = greyGradient;
    emboss.intensity = Param::constant({2.0f});
    const uint32_t embossed = w.addNode(buildNode(emboss));

    ControlBlurNode controlBlur;
    controlBlur.color = true;
    controlBlur.log2Width = controlBlur.log2Height = 5;
    controlBlur.input0 = maskedBlend;
    controlBlur.input1 = greyGradient;
    controlBlur.intensity = Param::constant({0.5f});
    const uint32_t controlBlurred = w.addNode(buildNode(controlBlur));

    BlurNode blur;
    blur.color = true;
    blur.log2Width = blur.log2Height = 5;
    blur.input = warped;
    blur.intensity = Param::constant({0.05f});
    const uint32_t blurred = w.addNode(buildNode(blur));

    DirectionalBlurNode directionalBlur;
    directionalBlur.log2Width = directionalBlur.log2Height = 5;
    directionalBlur.input = embossed;
    directionalBlur.intensity = Param::constant({0.1f});
    directionalBlur.angle = Param::constant({0.125f});
    const uint32_t streaked = w.addNode(buildNode(directionalBlur));

    DirectionalWarpNode directionalWarp;
    directionalWarp.color = true;
    directionalWarp.log2Width = directionalWarp.log2Height = 5;
    directionalWarp.input0 = controlBlurred;
    directionalWarp.input1 = grey;
    directionalWarp.intensity = Param::constant({0.4f});
    directionalWarp.angle = Param::constant({0.3f});
    const uint32_t pushed = w.addNode(buildNode(directionalWarp));

    SharpenNode sharpen;
    sharpen.color = true;
    sharpen.log2Width = sharpen.log2Height = 5;
    sharpen.input = blurred;
    sharpen.intensity = Param::constant({0.5f});
    const uint32_t sharpened = w.addNode(buildNode(sharpen));

    HslNode hsl;
    hsl.log2Width = hsl.log2Height = 5;
    hsl.input = sharpened;
    hsl.hue = Param::constant({0.6f});
    const uint32_t shifted = w.addNode(buildNode(hsl));

    LevelsNode levels;
    levels.color = true;
    levels.log2Width = levels.log2Height = 5;
    levels.input = shifted;
    levels.inLow = Param::constant({0.1f, 0.1f, 0.1f, 0.0f});
    levels.inHigh = Param::constant({0.9f, 0.8f, 0.9f, 1.0f});
    levels.midtone = Param::constant({0.4f, 0.5f, 0.6f, 0.5f});
    const uint32_t levelled = w.addNode(buildNode(levels));

    TextNode text;
    text.color = true;
    // The text image is 64 x 32 while its background input is 32 x 32, so the two sizes differ on
    // purpose of the test graph's coverage.
    text.log2Width = 6;
    text.log2Height = 5;
    text.string = at(3);
    text.font = at(4);
    text.backgroundInput = levelled;
    text.textColor = Param::packed(packRgba(255, 255, 0, 255));
    text.position = Param::constant({-0.4f, 0.1f});
    text.size = Param::constant({0.4f});
    const uint32_t lettered = w.addNode(buildNode(text));

    NormalMapNode normals;
    normals.log2Width = normals.log2Height = 5;
    normals.input = streaked;
    normals.intensity = Param::constant({2.0f});
    const uint32_t normalMap = w.addNode(buildNode(normals));

    ImageGradientMapNode imageGradient;
    imageGradient.color = true;
    imageGradient.log2Width = imageGradient.log2Height = 5;
    imageGradient.input0 = streaked;
    imageGradient.input1 = jpegPicture;
    imageGradient.position = Param::constant({0.5f});
    const uint32_t mapped = w.addNode(buildNode(imageGradient));

    DistanceNode distance;
    distance.log2Width = distance.log2Height = 5;
    distance.format = 3;
    distance.input0 = vectorShape;
    distance.input1 = grey;
    distance.maxDistance = Param::constant({8.0f});
    const uint32_t distanceField = w.addNode(buildNode(distance));

    CurveNode curve;
    curve.color = true;
    curve.log2Width = curve.log2Height = 5;
    curve.input = mapped;
    curve.curveData = at(1);
    const uint32_t curved = w.addNode(buildNode(curve));

    // Five images: more than the binding holds without a table of its own.
    PixelFunctionNode value;
    value.log2Width = value.log2Height = 4;
    value.valueComponents = 4;
    // Copies slots 16 to 19 into the four components. The first component is therefore the opacity
    // input, which makes this value output react to the host's input too.
    value.function = graphFunction("fn_copy_slots16");
    value.images = std::vector<uint32_t>{greyFlat, colourFlat, colourPixels, greyGradient, jpegPicture};
    const uint32_t valueNode = w.addNode(buildNode(value));

    // An inline node, read by the blend after it.
    LevelsNode inlineLevels;
    inlineLevels.log2Width = inlineLevels.log2Height = 5;
    inlineLevels.inlineNode = true;
    inlineLevels.input = distanceField;
    inlineLevels.inLow = Param::constant({0.0f});
    inlineLevels.inHigh = Param::constant({0.5f});
    const uint32_t inlined = w.addNode(buildNode(inlineLevels));
    BlendNode greyBlend;
    greyBlend.log2Width = greyBlend.log2Height = 5;
    greyBlend.background = inlined;
    greyBlend.foreground = streaked;
    greyBlend.mode = 2;
    greyBlend.opacity = Param::constant({0.5f});
    const uint32_t greyBlended = w.addNode(buildNode(greyBlend));

    uint32_t id = 1;
    // Outputs get the ids 1, 2, 3 and so on in the order of these calls: nine images, then the
    // value output as number 10. The inputs' ids start at 100 and do not collide with them.
    auto image = [&](uint32_t node, uint8_t hostFormat, uint8_t mips) {
        w.addOutput({.id = id++, .valueType = ValueTypeImage, .hostFormat = hostFormat, .mipCount = mips, .node = node});
    };
    image(gradientMap, HostPixelFormatRgba8, 1);
    image(jpegPicture, HostPixelFormatRgba8, 1);
    image(splatTree, HostPixelFormatRgba32F, 2);
    image(pushed, HostPixelFormatRgba8, 0);
    image(lettered, HostPixelFormatRgba8, 1);
    image(normalMap, HostPixelFormatRgba16, 1);
    image(curved, HostPixelFormatBc1, 1);
    image(greyBlended, HostPixelFormatL8, 3);
    image(distanceField, HostPixelFormatL32F, 1);
    w.addOutput({.id = id++, .valueType = ValueTypeFloat4, .node = valueNode});

    // The node list names both nodes whose functions read slot 16; a new reader of that slot has
    // to be added here as well. The host's push calls address this input by its index 0, not by
    // its id 100.
    w.addInput({.id = 100, .valueType = ValueTypeFloat, .firstSlot = kOpacitySlot, .nodes = {maskedBlend, valueNode}});
    w.addInput({.id = 101, .valueType = ValueTypeImage, .firstSlot = kPictureSlot, .nodes = {hostPicture}});
    // The value before any input is pushed. It differs from the 0.6 that render() pushes, so a
    // lost set-input call changes pixels instead of passing unnoticed.
    w.initialFloat(kOpacitySlot, 0.25f);
    return w;
}

// Builds the blob twice, because nodes store resource offsets that are known only once everything
// is laid out. The first pass uses zeros and reports the positions, the second writes them in.
// This holds only while a changed offset value never changes the size or order of anything, and
// while both passes get the same font and JPEG bytes.
Blob everyNodeGraph() {
    const std::vector<uint8_t> font = testing::readFile(testing::kTestFontPath);
    const std::vector<uint8_t> jpeg = test::encodeJpeg({16, 16, 3, 90, false, 0}, test::testPicture(16, 16, 3));
    BlobOffsets first;
    everyNodeWriter(std::vector<size_t>(8, 0), font, jpeg).build(&first);
    return everyNodeWriter(first.resources, font, jpeg).build();
}

// ---- One render, as a host makes it ---------------------------------------------------------

struct Outcome {
    // The bytes of each delivered output; none for an output not delivered.
    std::vector<std::optional<std::vector<uint8_t>>> outputs;
    // Output indices in the order of the calls, repeats included.
    std::vector<uint32_t> readyCalls;
    int completedCalls = 0;
    uint64_t allocations = 0;  // from the first push to the end of the render
    bool failureInjected = false;
    bool queued = false;  // every call that queues the render succeeded
    bool pushed = false;  // the output job was queued
    uint32_t stores = 0;  // results handed to the host's cache
};

// What the callbacks record about the current render. The callbacks and the test body take the
// mutex for each access, and render() clears the record before it pushes anything.
struct Calls {
    std::mutex mutex;
    std::vector<uint32_t> ready;
    int completed = 0;
    // The host's side of the result cache: what the engine handed over, by node.
    std::map<uint32_t, std::vector<uint8_t>> held;
    uint32_t stores = 0;
};
// One object for the whole process, since the callbacks are plain functions that cannot carry a
// pointer to a test's own data.
Calls& calls() {
    static Calls c;
    return c;
}
// Only its address matters: it is the user pointer of the output job, by which the callbacks tell
// that job from the set-input pushes, which pass null.
int jobTag;

void onOutputReady(QuorvelinHandle*, uint32_t output, void* user) {
    std::lock_guard<std::mutex> lock(calls().mutex);
    if (user == &jobTag) calls().ready.push_back(output);
}
void onJobCompleted(QuorvelinHandle*, void* user) {
    std::lock_guard<std::mutex> lock(calls().mutex);
    if (user == &jobTag) ++calls().completed;
}
// Plays a host that keeps evicted results. A store copies the bytes, since the engine's memory is
// not the host's to keep; a restore copies them back and then drops the copy; a discard only drops
// it. A restore of an unknown node or of another size leaves the memory as it is, and the wrong
// pixels then show in the comparison with the reference.
void onCacheEvent(QuorvelinHandle*, uint32_t event, uint32_t node, void* memory, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(calls().mutex);
    auto& held = calls().held;
    if (event == CacheEventStore) {
        const auto* p = static_cast<const uint8_t*>(memory);
        held[node].assign(p, p + bytes);
        ++calls().stores;
    } else if (event == CacheEventRestore) {
        const auto it = held.find(node);
        if (it != held.end() && it->second.size() == bytes) std::memcpy(memory, it->second.data(), bytes);
        held.erase(node);
    } else if (event == CacheEventDiscard) {
        held.erase(node);
    }
}

// Once fails a single allocation and lets later ones through; Onwards fails that one and all after
// it, as when memory stays exhausted.
enum class Failure { Once, Onwards };

struct SweepCase {
    uint32_t workers;
    Failure failure;
    // Pixel memory the render may use; 0 for no limit. A small budget makes
    // the render evict, recompute and hand results to the host's cache.
    uint64_t budget;
};

// Found by GoogleTest through its name, so that a failing case prints as "4 workers, one failure,
// budget 98304" and not as raw bytes.
void PrintTo(const SweepCase& c, std::ostream* os) {
    *os << c.workers << (c.workers == 1 ? " worker, " : " workers, ")
        << (c.failure == Failure::Once ? "one failure" : "failing onwards") << ", budget " << c.budget;
}

// Number of bytes behind texture.pixels: the packed sizes of all delivered levels added up. The
// loops turn each side into its logarithm, 64 x 32 into 6 and 5, and would round up a side that is
// no power of two.
uint64_t textureBytes(const OutputEntry& entry, const TextureDesc& texture) {
    const ExportFormat format = decodeExportFormat(entry.format);
    uint32_t lw = 0, lh = 0;
    while ((1u << lw) < texture.width) ++lw;
    while ((1u << lh) < texture.height) ++lh;
    uint64_t bytes = 0;
    for (uint32_t level = 0; level < texture.mipCount; ++level) bytes += exportLevel(format, lw, lh, level).packedSize;
    return bytes;
}

// A call that fails for want of memory changed nothing; the host tries again.
template <typename Call>
int retried(Call call) {
    // One more try is enough in the Once mode, where the first attempt has used up the failure. In
    // the Onwards mode the second attempt can fail as well, and the caller gets the error.
    int r = call();
    if (r == ErrorCodeOutOfMemory) r = call();
    return r;
}

// Makes one complete render in a context of its own and returns all that a host can observe. A
// negative failAt injects nothing. Setting up the context and the handle lies outside the sweep:
// failures are armed after it and switched off again before the outputs are fetched.
Outcome render(const Blob& blob, const SweepCase& c, int64_t failAt) {
    Outcome outcome;
    testhooks::overrideCoreCount(c.workers);
    QuorvelinContext* context = nullptr;
    const int init = quorvelinContextInit(&context);
    // Zero ends the override at once, before any early return, so that it cannot leak into other
    // tests.
    testhooks::overrideCoreCount(0);
    EXPECT_EQ(init, 0);
    if (init != 0) return outcome;
    // Must come before the handle is made, so that its memory and the render's go through the
    // recording allocator and count in the leak check at the end.
    EXPECT_TRUE(RecordingAllocator::install(context));
    quorvelinContextSetCallback(context, ContextCallbackOutputReady, reinterpret_cast<void*>(&onOutputReady));
    quorvelinContextSetCallback(context, ContextCallbackJobCompleted, reinterpret_cast<void*>(&onJobCompleted));
    quorvelinContextSetCallback(context, ContextCallbackCacheEvent, reinterpret_cast<void*>(&onCacheEvent));
    {
        std::lock_guard<std::mutex> lock(calls().mutex);
        calls().ready.clear();
        calls().completed = 0;
        calls().held.clear();
        calls().stores = 0;
    }
    RenderParams params{};
    params.memoryLimit0 = c.budget;
    QuorvelinHandle* handle = nullptr;
    EXPECT_EQ(quorvelinHandleInit(&handle, context, blob.data(), blob.size(), &params), 0);
    if (!handle) {
        quorvelinContextRelease(context);
        return outcome;
    }

    // A 20 x 12 picture: padded, stretched and resized on import.
    std::vector<uint8_t> picture = test::testPicture(20, 12, 4, 7);
    // The record only points to the picture's pixels; the vector lives until this function returns
    // and so outlasts the render.
    InputImageDesc desc{};
    desc.texture.pixels = picture.data();
    desc.width = 20;
    desc.height = 12;
    desc.format = HostPixelFormatRgba8;
    desc.mipCount = 1;
    const float opacity = 0.6f;

    // Taken right where the failures are armed, so that the count matches the numbering of failAt:
    // a render with N allocations is swept with 0 to N - 1.
    const uint64_t before = RecordingAllocator::allocationCount();
    if (failAt >= 0 && c.failure == Failure::Once) RecordingAllocator::failOnce(failAt);
    if (failAt >= 0 && c.failure == Failure::Onwards) RecordingAllocator::failAfter(failAt);
    // Without memory the calls may fail; they then queued nothing.
    const int setOpacity =
        retried([&] { return quorvelinHandlePushSetInput(handle, 0, 0, ValueTypeFloat, &opacity, nullptr); });
    const int setPicture =
        retried([&] { return quorvelinHandlePushSetInput(handle, 0, 1, ValueTypeImage, &desc, nullptr); });
    // An empty list asks for every output: the reference run makes only this push and must deliver
    // them all.
    const int pushed = retried([&] { return quorvelinHandlePushOutputs(handle, 0, nullptr, 0, &jobTag); });
    for (int r : {setOpacity, setPicture, pushed}) EXPECT_TRUE(r == 0 || r == ErrorCodeOutOfMemory) << r;
    // Stricter than pushed: the output job may be queued although a set-input call before it
    // failed, and the pixels then come from the older input.
    outcome.queued = setOpacity == 0 && setPicture == 0 && pushed == 0;
    // Expected to succeed even when memory runs out during the render; such a loss shows in the
    // status of the outputs instead.
    EXPECT_EQ(quorvelinHandleStart(handle, 0), 0);
    // Switches the injection off, so that fetching the results below cannot fail for want of
    // memory.
    RecordingAllocator::failAfter(-1);
    outcome.allocations = RecordingAllocator::allocationCount() - before;
    outcome.failureInjected = RecordingAllocator::failedCount() != 0;
    outcome.pushed = pushed == 0;

    const GraphLayout& layout = handleLayout(handle);
    for (uint32_t o = 0; o < layout.outputCount; ++o) {
        OutputDesc d{};
        EXPECT_EQ(quorvelinHandleGetOutputDesc(handle, o, &d), 0);
        std::optional<std::vector<uint8_t>> bytes;
        if (layout.outputs[o].valueType == ValueTypeImage) {
            TextureDesc texture{};
            const int r = quorvelinHandleGetOutputs(handle, 0, o, 1, &texture);
            EXPECT_TRUE(r == 0 || r == ErrorCodeOutputNotReady) << r;
            // The status in the description and the result of the fetch must tell the same story
            // for each output.
            EXPECT_EQ(r == 0, d.status == OutputStatusReady) << o;
            if (r == 0) {
                const auto* p = static_cast<const uint8_t*>(texture.pixels);
                bytes.emplace(p, p + textureBytes(layout.outputs[o], texture));
                // The texture record joins the comparison, so a wrong size or mip count fails too.
                // Its first 8 bytes are left out, as they hold the pixels' address, which differs
                // from run to run.
                bytes->insert(bytes->end(), reinterpret_cast<const uint8_t*>(&texture) + 8,
                              reinterpret_cast<const uint8_t*>(&texture) + sizeof texture);
                // A fetched texture belongs to the host; without this call it would count as a
                // leak below.
                EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);
            }
        } else if (d.status == OutputStatusReady) {
            uint32_t values[4];
            EXPECT_EQ(quorvelinHandleGetOutputs(handle, GetOutputsFlagValue, o, 1, values), 0);
            bytes.emplace(reinterpret_cast<const uint8_t*>(values), reinterpret_cast<const uint8_t*>(values) + 16);
        }
        // An entry is added for an undelivered output too, which keeps the position in the vector
        // equal to the output index.
        outcome.outputs.push_back(std::move(bytes));
    }
    {
        std::lock_guard<std::mutex> lock(calls().mutex);
        outcome.readyCalls = calls().ready;
        outcome.completedCalls = calls().completed;
        outcome.stores = calls().stores;
    }
    // The handle uses the context and goes first. The leak check has to wait for both, since each
    // still owns memory until its release.
    EXPECT_EQ(quorvelinHandleRelease(handle), 0);
    EXPECT_EQ(quorvelinContextRelease(context), 0);
    EXPECT_EQ(RecordingAllocator::outstandingBlocks(), 0u) << "engine memory left behind";
    EXPECT_EQ(RecordingAllocator::foreignFrees(), 0u);
    return outcome;
}

// The thread sanitizer's build runs every few n only: its renders are many
// times slower.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kStride = 3;
#else
constexpr uint64_t kStride = 1;
#endif

class AllocationSweep : public ::testing::TestWithParam<SweepCase> {};

// Renders the reference, checks that the budget alone changes no byte, then repeats the render
// once for each failing allocation. The sweep's length comes from the budgeted run, because
// eviction and recomputing change the number of allocations.
TEST_P(AllocationSweep, EveryOutputIsTheReferenceOrNotDelivered) {
    const SweepCase c = GetParam();
    const Blob blob = everyNodeGraph();
    FreshAllocations fresh;
    // The reference is the render without a budget; a budget changes what is
    // kept, never what is computed.
    const Outcome reference = render(blob, SweepCase{c.workers, c.failure, 0}, -1);
    ASSERT_EQ(reference.completedCalls, 1);
    ASSERT_FALSE(reference.outputs.empty());
    for (size_t o = 0; o < reference.outputs.size(); ++o) ASSERT_TRUE(reference.outputs[o]) << "output " << o;
    // Every output is announced exactly as often as there are outputs, which the sweep relies on
    // when it compares the calls with what was delivered.
    ASSERT_EQ(reference.readyCalls.size(), reference.outputs.size());
    const Outcome budgeted = c.budget ? render(blob, c, -1) : reference;
    for (size_t o = 0; o < reference.outputs.size(); ++o)
        ASSERT_TRUE(budgeted.outputs[o] && *budgeted.outputs[o] == *reference.outputs[o]) << "output " << o;
    if (c.budget) {
        // Without a store the budget would be too generous, and the sweep would never reach the
        // code that hands results to the host.
        ASSERT_GT(budgeted.stores, 0u) << "the budget hands results to the host";
    }
    ASSERT_GT(budgeted.allocations, 10u);

    uint64_t partial = 0;
    for (uint64_t n = 0; n < budgeted.allocations; n += kStride) {
        SCOPED_TRACE(::testing::Message() << "allocation " << n << " of " << budgeted.allocations);
        const Outcome run = render(blob, c, static_cast<int64_t>(n));
        // Stops at the first bad n instead of repeating the same report for hundreds of renders. A
        // mismatch found further down in this loop ends the sweep here on the next round.
        if (::testing::Test::HasFailure()) return;
        // With four workers the order of allocations may differ from the
        // reference run's, so the last ones may never be reached.
        if (c.workers == 1) {
            EXPECT_TRUE(run.failureInjected);
        }
        // A failed call queued nothing; a queued job completes once.
        EXPECT_EQ(run.completedCalls, run.pushed ? 1 : 0);
        // Built in rising order, while the callbacks may come in any order and are sorted first.
        // Comparing whole vectors also catches an output announced twice.
        std::vector<uint32_t> delivered;
        for (size_t o = 0; o < run.outputs.size(); ++o) {
            if (!run.outputs[o]) continue;
            delivered.push_back(static_cast<uint32_t>(o));
            // After a set-input call that failed (visibly) the render reads
            // the input's earlier value, which the reference does not.
            if (run.queued) {
                EXPECT_TRUE(*run.outputs[o] == *reference.outputs[o]) << "output " << o << " differs";
            }
        }
        std::vector<uint32_t> ready = run.readyCalls;
        std::sort(ready.begin(), ready.end());
        EXPECT_EQ(ready, delivered) << "output-ready calls name exactly the delivered outputs";
        // Adds 1 for a run that lacks at least one output.
        partial += delivered.size() < run.outputs.size();
    }
    // The failures reached the render, not only the calls that queued it.
    EXPECT_GT(partial, 0u);
}

// 96 KB holds a few of the graph's images at once, far fewer than it makes.
constexpr uint64_t kSmallBudget = 96 << 10;

INSTANTIATE_TEST_SUITE_P(
    Renders, AllocationSweep,
    ::testing::Values(SweepCase{1, Failure::Once, 0}, SweepCase{4, Failure::Once, 0},
                      SweepCase{1, Failure::Onwards, 0}, SweepCase{1, Failure::Once, kSmallBudget},
                      SweepCase{4, Failure::Once, kSmallBudget}, SweepCase{1, Failure::Onwards, kSmallBudget}),
    [](const ::testing::TestParamInfo<SweepCase>& info) {
        // The suffix must be unique and made of letters and digits only, for instance
        // 1WorkerOneFailureSmallBudget.
        const SweepCase& c = info.param;
        return std::to_string(c.workers) + (c.workers == 1 ? "Worker" : "Workers") +
               (c.failure == Failure::Once ? "OneFailure" : "FailingOnwards") + (c.budget ? "SmallBudget" : "");
    });

}  // namespace
}  // namespace quorvelin
