/*
 * Builds a demonstration graph blob that exercises many node kinds, together with a list
 * describing its outputs. The embedded data (a synthetic JPEG, a raw texture and a font read from
 * disk) is made once, then the whole blob is assembled twice from it. The first assembly runs with
 * zero offsets just to learn where the resources land; the second writes those positions into the
 * records and tree nodes that refer to them. Within a pass, resources go in first, then nodes in
 * dependency order, then inputs and outputs that name those nodes. The build succeeds only if both
 * passes place the resources identically.
 */
#include "sample_graph.h"

#include <jpeglib.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "node_builders.h"

namespace sample {

using namespace quorvelin::blobwriter;

namespace {

// Value slots of the graph inputs (pointer values take two slots).
constexpr uint16_t kFrequencySlot = 16;
// A pointer takes two slots, so the picture occupies 18 and 19 and the font can start no earlier
// than 20. The same constants appear in the nodes that read the slots and in the input specs,
// which keeps the two sides matched.
constexpr uint16_t kPictureSlot = 18;
constexpr uint16_t kFontSlot = 20;

// Key of the embedded font; any value a font input's hash is unlikely to take.
constexpr uint32_t kEmbeddedFontKey = 0x51564D4Fu;

constexpr float kPi = 3.14159265f;

// A 256 x 256 landscape as a baseline JPEG (libjpeg's defaults: 8-bit,
// Huffman, one interleaved scan, 4:2:0).
std::vector<uint8_t> landscapeJpeg() {
    constexpr int kSide = 256;
    std::vector<uint8_t> rgb(kSide * kSide * 3);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            // Sampling at pixel centres keeps u and v strictly inside 0 to 1: x = 0 gives about
            // 0.002 and x = 255 about 0.998. v grows downwards, as JPEG rows do.
            const float u = (x + 0.5f) / kSide, v = (y + 0.5f) / kSide;
            float r = 0.25f + 0.6f * v, g = 0.35f + 0.4f * v, b = 0.9f - 0.5f * v;  // sky
            const float sun = std::hypot(u - 0.7f, v - 0.35f);
            if (sun < 0.12f) r = 1.0f, g = 0.85f, b = 0.35f;
            // The two sines move the ridge by at most 0.12, so it stays between v = 0.50 and 0.74.
            // The sun's lower edge is at 0.35 + 0.12 = 0.47, so the hills never cover it.
            const float hill = 0.62f + 0.08f * std::sin(u * 9.0f) + 0.04f * std::sin(u * 23.0f);
            if (v > hill) {
                const float stripe = 0.5f + 0.5f * std::sin((v - hill) * 60.0f + u * 6.0f);
                r = 0.15f + 0.1f * stripe, g = 0.45f + 0.25f * stripe, b = 0.15f;
            }
            uint8_t* p = &rgb[(y * kSide + x) * 3];
            // Adding 0.5 rounds to nearest. All colours above stay within 0 to 1, so the largest
            // value is 255.5, which truncates to 255 and does not overflow the byte.
            p[0] = static_cast<uint8_t>(r * 255.0f + 0.5f);
            p[1] = static_cast<uint8_t>(g * 255.0f + 0.5f);
            p[2] = static_cast<uint8_t>(b * 255.0f + 0.5f);
        }
    jpeg_compress_struct c;
    jpeg_error_mgr error;
    // The error manager has to be in place before the compressor is created, because creation
    // itself can report errors. libjpeg's standard handler ends the process on a fatal error, so
    // no failure is returned from here.
    c.err = jpeg_std_error(&error);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null buffer and size zero, libjpeg allocates the output itself and enlarges it as
    // needed. This function then owns that buffer and must release it.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = kSide;
    c.image_height = kSide;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that is set first. They also set a
    // quality, so the call for quality 90 has to come afterwards; its TRUE limits the quantisation
    // tables to baseline values.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline, which is both the loop counter and the index of
    // the next row.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = &rgb[c.next_scanline * kSide * 3];
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    // The pointer and size are final only once compression has finished, so the copy comes after
    // that call. Destroying the compressor does not release the memory destination's buffer; the
    // separate free does, and it must follow the copy.
    std::vector<uint8_t> stream(out, out + size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return stream;
}

// A 64 x 64 RGBA 8-bit plasma, the embedded raw texture.
std::vector<uint8_t> plasmaTexture() {
    // Tightly packed rows of 64 x 4 bytes, 16384 in all. The bitmap node that reads them is
    // declared with log2 size 6 to match.
    std::vector<uint8_t> t(64 * 64 * 4);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const float v = std::sin(x * 0.21f) + std::sin(y * 0.17f) + std::sin((x + y) * 0.13f);
            uint8_t* p = &t[(y * 64 + x) * 4];
            // The sine keeps this between 0.5 and 254.5, so the cast cannot leave the byte range.
            // The offsets 2 and 4 in the next two channels are radians, roughly thirds of a turn,
            // which spreads the three hues apart.
            p[0] = static_cast<uint8_t>(127.5f + 127.0f * std::sin(v * kPi * 0.5f));
            p[1] = static_cast<uint8_t>(127.5f + 127.0f * std::sin(v * kPi * 0.5f + 2.0f));
            p[2] = static_cast<uint8_t>(127.5f + 127.0f * std::sin(v * kPi * 0.5f + 4.0f));
            p[3] = 255;
        }
    return t;
}

// A five-pointed star as one triangle strip about (cx, cy), and a triangle.
ShapeList starShapes() {
    ShapeList list;
    std::vector<std::array<float, 2>> star;
    // Eleven rim points for ten corners: k = 10 lands on k = 0 again and closes the outline. Even
    // k are the tips at radius 0.42, odd k the notches at 0.17; k = 0 is at (0.5, 0.08).
    for (int k = 0; k <= 10; ++k) {
        const float a = kPi * 2.0f * k / 10.0f - kPi / 2.0f;
        const float r = (k % 2 == 0) ? 0.42f : 0.17f;
        star.push_back({0.5f + r * std::cos(a), 0.5f + r * std::sin(a)});
        // Repeating the centre after each rim point makes a fan out of a strip. The 22 vertices
        // give 20 triangles: ten real ones (rim, centre, next rim) and, between them, ten with the
        // centre twice and therefore no area.
        star.push_back({0.5f, 0.5f});
    }
    list.setColor(250, 200, 40).strip(star);
    list.setColor(40, 160, 230).strip({{0.05f, 0.95f}, {0.30f, 0.95f}, {0.05f, 0.70f}});
    // Four points in a strip make two triangles that share the middle edge, here a band cut across
    // the corner.
    list.setColor(230, 60, 90).strip({{0.95f, 0.05f}, {0.95f, 0.30f}, {0.70f, 0.05f}, {0.70f, 0.30f}});
    list.end();
    return list;
}

std::vector<uint32_t> codePoints(const char* text) {
    std::vector<uint32_t> cps;
    // One byte becomes one code point, so this suits ASCII text; multi-byte UTF-8 would come out
    // as separate characters. The cast to unsigned char stops bytes from 0x80 up being
    // sign-extended into huge values. The terminating zero is not stored, while a newline passes
    // through as 10.
    for (const char* p = text; *p; ++p) cps.push_back(static_cast<unsigned char>(*p));
    return cps;
}

std::vector<uint8_t> bytesOf(const std::vector<float>& floats) {
    std::vector<uint8_t> out(floats.size() * 4);
    // Copies the floats' bit patterns unchanged, four bytes each and in the host's byte order.
    std::memcpy(out.data(), floats.data(), out.size());
    return out;
}

// Everything the graph embeds, made once; both passes of the build use it.
struct Embedded {
    // The JPEG stream and the font file are held here as plain file bytes and get their resource
    // wrapping in buildPass; the plasma goes into the blob as it is.
    std::vector<uint8_t> jpeg, plasma, monoFont;
};

// Resource indices, in the order they are added.
enum Resource : uint32_t {
    // These values index the offset table, and the bitmap nodes also use them directly as resource
    // numbers. A new entry needs its b.resource call at the same position in buildPass, or every
    // later name refers to the wrong data. kResourceCount must stay last, since it sizes the table
    // for the first pass.
    kJpegResource,
    kPlasmaResource,
    kGradientKeys,
    kCurves,
    kStarShapes,
    kTitleText,
    kDigitsText,
    kMonoFontRecord,
    kSplatLeafImage,
    kSplatLevel2,
    kSplatLevel1,
    kSplatRoot,
    kDotLeaf,
    kDotLevel2,
    kDotLevel1,
    kDotRoot,
    kResourceCount
};

// Keeps the blob writer and the readable output list together, so that a single call to output()
// adds to both and they stay in the same order.
struct Builder {
    BlobWriter w;
    std::vector<OutputInfo> outputs;
    uint32_t nextId = 0;

    uint32_t node(const NodeSpec& spec) { return w.addNode(spec); }
    // Resources lie back to back: padding keeps each one 4-byte aligned.
    void resource(std::vector<uint8_t> bytes) {
        // Rounds the size up to a multiple of four: 5 bytes become 8, while 8 stay 8. The added
        // bytes are zeros. The vector is taken by value, so padding the plasma leaves the shared
        // Embedded copy intact for the second pass.
        bytes.resize((bytes.size() + 3) & ~size_t{3});
        w.addResource(std::move(bytes));
    }
    // The default value type 5 is an image; an output that delivers numbers has to pass its own
    // type. The kind and caption pointers come from string literals, which live as long as the
    // program.
    void output(uint32_t id, uint8_t format, uint8_t mips, uint32_t node, const char* kind, const char* caption,
                uint8_t valueType = 5) {
        OutputSpec o;
        o.id = id;
        o.valueType = valueType;
        o.hostFormat = format;
        o.mipCount = mips;
        o.node = node;
        w.addOutput(o);
        outputs.push_back({id, kind, caption});
    }
};

// Gives a square node from a power of two: 8 means 256 pixels a side, 6 means 64. The node type
// cannot be deduced from the arguments, so callers name it. Nodes that are not square change
// log2Height afterwards.
template <typename N>
N sized(bool color, uint8_t log2Size, uint8_t format = 0) {
    N n;
    n.color = color;
    n.log2Width = log2Size;
    n.log2Height = log2Size;
    n.format = format;
    return n;
}

// One pass of the build; `at` holds the blob offsets of the resources (as
// the previous pass placed them), which records and tree nodes name.
SampleGraph buildPass(const Embedded& e, const std::vector<size_t>& at, BlobOffsets* placed) {
    Builder b;
    BlobWriter& w = b.w;
    w.graphFunctionCode();
    w.initialFloat(kFrequencySlot, 8.0f);
    // Reads the table without a bounds check, so `at` needs kResourceCount entries. In the first
    // pass the result is 0 throughout, which does no harm because that blob is thrown away.
    // Offsets are stored in 32 bits.
    const auto offset = [&](Resource r) { return static_cast<uint32_t>(at[r]); };

    // Resources, in the order of `Resource`.
    b.resource(jpegResource(e.jpeg));
    b.resource(e.plasma);
    // A key is five floats, the position and then RGBA, with positions ascending. The four keys
    // here must agree with keyCount on the gradient map node.
    b.resource(bytesOf({0.0f, 0.05f, 0.05f, 0.25f, 1.0f,    // deep blue
                           0.45f, 0.1f, 0.6f, 0.5f, 1.0f,      // teal
                           0.75f, 0.95f, 0.8f, 0.2f, 1.0f,     // yellow
                           1.0f, 1.0f, 1.0f, 0.95f, 1.0f}));   // white
    // Five lists in a fixed order, so the empty ones must stay to hold their places. Red runs from
    // 0.15 at input 0 to 0.9 at input 1, and blue from 1 down to 0.
    b.resource(curveData({{{0, 0, 0, 0, 0.45f, 0}, {1, 1, 0.55f, 1, 1, 1}},  // master: an S
                             {{0, 0.15f, 0, 0.15f, 0, 0.15f}, {1, 0.9f, 1, 0.9f, 1, 0.9f}},
                             {},
                             {{0, 1, 0, 1, 0, 1}, {1, 0, 1, 0, 1, 0}},  // blue inverted
                             {}}));
    b.resource(starShapes().bytes);
    b.resource(codePointData(codePoints("Quorvelin")));
    b.resource(codePointData(codePoints("0123456789\nABCDEF")));
    b.resource(fontData(kEmbeddedFontKey, e.monoFont));
    // Splat trees: three levels of tinted shapes over image stamps; and one
    // of small dots at the third level only.
    const uint32_t shapeFn = graphFunction("fn_sample_splat_shape");
    const uint32_t imageFn = graphFunction("fn_sample_splat_image");
    const uint32_t dotFn = graphFunction("fn_sample_splat_dot");
    // The pattern codes tell splatSubdivide what a tree node stamps. The two mode constants below
    // share the value 0x10 but are read differently for procedural shapes and for images, so they
    // are kept apart.
    constexpr uint8_t kFunctionPattern = 2, kStampNothing = 0, kStampShape = 1, kStampImage = 2;
    constexpr uint8_t kShapeGaussian = 4, kShapeDisc = 1;
    constexpr uint8_t kOverMode = 0x10;         // procedural: compositing over
    constexpr uint8_t kImageOverByAlpha = 0x10;  // image mode code 1, bilinear with mips
    // The tree is written from the leaf up, each parent naming its child by blob offset. The chain
    // runs root, level 1, level 2, leaf; only the leaf stamps the pattern image, which is the star
    // picture.
    b.resource(splatSubdivide(kFunctionPattern, imageFn, kStampImage, 0, {}, true, kImageOverByAlpha));
    b.resource(splatSubdivide(kFunctionPattern, shapeFn, kStampShape, kShapeDisc, {offset(kSplatLeafImage)}, true,
                                 kOverMode));
    b.resource(splatSubdivide(kFunctionPattern, shapeFn, kStampShape, kShapeGaussian, {offset(kSplatLevel2)}, true,
                                 kOverMode));
    b.resource(splatSubdivide(kFunctionPattern, shapeFn, kStampShape, kShapeGaussian, {offset(kSplatLevel1)}, true,
                                 kOverMode));
    b.resource(splatSubdivide(kFunctionPattern, dotFn, kStampShape, kShapeDisc, {}, true));
    // The upper nodes of this tree stamp nothing and exist to pass subdivision down, so dots
    // appear at the leaf's scale alone. The distance nodes need such separate dots as their mask.
    b.resource(splatSubdivide(kFunctionPattern, dotFn, kStampNothing, 0, {offset(kDotLeaf)}, true));
    b.resource(splatSubdivide(kFunctionPattern, dotFn, kStampNothing, 0, {offset(kDotLevel2)}, true));
    b.resource(splatSubdivide(kFunctionPattern, dotFn, kStampNothing, 0, {offset(kDotLevel1)}, true));

    // ---- Patterns from pixel functions, flat colour, transform ----
    auto checker = sized<PixelFunctionNode>(true, 8);
    checker.function = graphFunction("fn_sample_checker");
    // The returned number is how later nodes, inputs and outputs refer to this one, so a node has
    // to be added before anything that uses it.
    const uint32_t checkerNode = b.node(buildNode(checker));

    // 128 pixels a side, half that of the blends, warps and gradient maps that take it as an
    // input.
    auto rings = sized<PixelFunctionNode>(false, 7, 3);
    rings.function = graphFunction("fn_sample_rings");
    const uint32_t ringsNode = b.node(buildNode(rings));

    auto flat = sized<FlatColorNode>(true, 6, 3);
    flat.fillColor = Param::constant({0.95f, 0.55f, 0.15f, 1.0f});
    const uint32_t flatNode = b.node(buildNode(flat));

    auto turn = sized<AffineTransformNode>(true, 8);
    turn.input = checkerNode;
    turn.tiling = 3;
    turn.bilinear = true;
    const float a = 30.0f * kPi / 180.0f;
    turn.matrixForm = 1;
    // A rotation by 30 degrees scaled by 1.5, written as four numbers: about 1.299, 0.75, -0.75,
    // 1.299.
    turn.matrix = Param::constant({1.5f * std::cos(a), 1.5f * std::sin(a), -1.5f * std::sin(a), 1.5f * std::cos(a)});
    turn.offsetForm = 3;
    turn.borderForm = 1;
    turn.border = Param::constant({0.0f, 0.0f, 0.0f, 1.0f});
    const uint32_t turnNode = b.node(buildNode(turn));

    auto ramp = sized<PixelFunctionNode>(true, 8);
    ramp.function = graphFunction("fn_sample_gradient");
    const uint32_t rampNode = b.node(buildNode(ramp));

    auto bumps = sized<PixelFunctionNode>(false, 8, 1);
    bumps.function = graphFunction("fn_sample_bumps");
    const uint32_t bumpsNode = b.node(buildNode(bumps));

    auto bumpCount = sized<PixelFunctionNode>(false, 4);
    bumpCount.function = graphFunction("fn_sample_bump_count");
    // Makes this function deliver two numbers instead of a picture. Output 12 publishes it and
    // therefore passes value type 1 in place of the image type.
    bumpCount.valueComponents = 2;
    const uint32_t bumpCountNode = b.node(buildNode(bumpCount));

    // ---- Images from outside the graph ----
    auto jpeg = sized<BitmapNode>(true, 8);
    jpeg.embeddedFormat = 4;
    // A bitmap names its embedded data by resource number, not by blob offset, so this value is
    // the same in both passes. The log2 size of 8 matches the 256-pixel side of the encoded
    // picture.
    jpeg.source = kJpegResource;
    const uint32_t jpegNode = b.node(buildNode(jpeg));

    auto plasma = sized<BitmapNode>(true, 6);
    plasma.embeddedFormat = 0;
    plasma.source = kPlasmaResource;
    const uint32_t plasmaNode = b.node(buildNode(plasma));

    auto picture = sized<BitmapNode>(true, 8);
    // Changes the meaning of source from a resource number to a value slot. The image input
    // further down must use the same slot.
    picture.fromInput = true;
    picture.source = kPictureSlot;
    picture.defaultColor = {0.5f, 0.5f, 0.5f, 1.0f};
    const uint32_t pictureNode = b.node(buildNode(picture));

    // ---- Shapes, splats, text ----
    auto shapes = sized<VectorShapeNode>(true, 8);
    shapes.background = Param::constant({0.08f, 0.1f, 0.2f, 0.0f});
    // Unlike a bitmap's source, this is a blob offset, so it is correct only in the second pass.
    // The tree roots, strings, curve data and gradient keys work the same way.
    shapes.commands = offset(kStarShapes);
    const uint32_t shapesNode = b.node(buildNode(shapes));

    auto splats = sized<SplatTreeNode>(true, 8);
    splats.tiling = 3;
    splats.background = Param::constant({0.1f, 0.1f, 0.12f, 1.0f});
    splats.treeRoot = offset(kSplatRoot);
    // Supplies the image that the leaf of the splat tree stamps. The dots node needs none, because
    // its tree stamps only a procedural shape.
    splats.patternImages = {shapesNode};
    splats.levelWeightBase = Param::constant({0.0f});
    splats.intensity = Param::constant({0.85f});
    splats.treeBounds = Param::constant({0, 1, 0, 1});
    splats.wrapBounds = Param::constant({0, 1, 0, 1});
    const uint32_t splatsNode = b.node(buildNode(splats));

    auto dots = sized<SplatTreeNode>(false, 8);
    dots.tiling = 3;
    // Grey nodes take one component here, where colour nodes take four.
    dots.background = Param::constant({0.0f});
    dots.treeRoot = offset(kDotRoot);
    dots.levelWeightBase = Param::constant({0.0f});
    dots.intensity = Param::constant({1.0f});
    dots.treeBounds = Param::constant({0, 1, 0, 1});
    dots.wrapBounds = Param::constant({0, 1, 0, 1});
    const uint32_t dotsNode = b.node(buildNode(dots));

    auto title = sized<TextNode>(true, 8);
    // Overrides the square size from sized(), giving 256 x 128.
    title.log2Height = 7;
    title.alignment = 1;
    title.string = offset(kTitleText);
    // With this set, font is a value slot filled by the font input; the digits node leaves it
    // unset and gives the blob offset of the embedded font record instead.
    title.fontFromSlot = true;
    title.font = kFontSlot;
    title.backgroundInput = rampNode;
    title.textColor = Param::packed(packRgba(255, 255, 255, 255));
    // The text frame spans the image: on a 2:1 image a matrix that halves x
    // keeps the glyphs' proportions.
    title.matrix = Param::constant({2.0f, 0.0f, 0.0f, 1.0f});
    title.size = Param::constant({0.3f});
    title.position = Param::constant({0.0f, 0.1f});
    const uint32_t titleNode = b.node(buildNode(title));

    auto digits = sized<TextNode>(false, 8);
    digits.log2Height = 7;
    digits.string = offset(kDigitsText);
    digits.font = offset(kMonoFontRecord);
    digits.background = Param::constant({0.1f});
    digits.textColor = Param::constant({1.0f});
    digits.matrix = Param::constant({2.0f, 0.0f, 0.0f, 1.0f});
    digits.size = Param::constant({0.28f});
    digits.position = Param::constant({-0.45f, -0.15f});
    const uint32_t digitsNode = b.node(buildNode(digits));

    // ---- Blends ----
    auto multiply = sized<BlendNode>(true, 8);
    multiply.background = checkerNode;
    multiply.foreground = rampNode;
    // The mode numbers used in this section are 3 for multiply, 5 for maximum, 9 for overlay, 10
    // for screen and 11 for soft light, as the output captions further down show.
    multiply.mode = 3;
    const uint32_t multiplyNode = b.node(buildNode(multiply));

    auto overlay = sized<BlendNode>(true, 8);
    overlay.background = rampNode;
    overlay.foreground = turnNode;
    overlay.mask = ringsNode;
    overlay.mode = 9;
    const uint32_t overlayNode = b.node(buildNode(overlay));

    auto screen = sized<BlendNode>(true, 8);
    screen.background = splatsNode;
    screen.foreground = jpegNode;
    screen.mode = 10;
    screen.opacity = Param::constant({0.6f});
    const uint32_t screenNode = b.node(buildNode(screen));

    auto softLight = sized<BlendNode>(true, 8);
    softLight.background = jpegNode;
    softLight.foreground = bumpsNode;
    softLight.mode = 11;
    const uint32_t softLightNode = b.node(buildNode(softLight));

    auto greyMax = sized<BlendNode>(false, 8);
    greyMax.background = ringsNode;
    greyMax.foreground = bumpsNode;
    greyMax.mode = 5;
    const uint32_t greyMaxNode = b.node(buildNode(greyMax));

    // ---- Colour ----
    auto levels = sized<LevelsNode>(true, 8);
    levels.input = jpegNode;
    // The components are in RGBA order, and each colour channel has its own range: red 0.1 to 0.8,
    // green 0.15 to 0.85, blue 0.2 to 0.7. Alpha keeps the full range and a middle value of 0.5.
    levels.inLow = Param::constant({0.1f, 0.15f, 0.2f, 0.0f});
    levels.inHigh = Param::constant({0.8f, 0.85f, 0.7f, 1.0f});
    levels.midtone = Param::constant({0.35f, 0.5f, 0.65f, 0.5f});
    const uint32_t levelsNode = b.node(buildNode(levels));

    auto hsl = sized<HslNode>(true, 8);
    hsl.input = jpegNode;
    hsl.hue = Param::constant({0.8f});
    hsl.saturation = Param::constant({0.8f});
    const uint32_t hslNode = b.node(buildNode(hsl));

    auto grey = sized<ColorToGreyNode>(false, 8);
    grey.input = jpegNode;
    const uint32_t greyNode = b.node(buildNode(grey));

    auto gradientMap = sized<GradientMapNode>(true, 8);
    gradientMap.input = bumpsNode;
    gradientMap.floatBake = true;
    gradientMap.keyCount = 4;
    gradientMap.keysOffset = offset(kGradientKeys);
    const uint32_t gradientMapNode = b.node(buildNode(gradientMap));

    auto imageGradient = sized<ImageGradientMapNode>(true, 8);
    // The first input supplies the grey value to look up, the second the picture whose colours are
    // looked up; position chooses the row, here at 0.3.
    imageGradient.input0 = ringsNode;
    imageGradient.input1 = jpegNode;
    imageGradient.position = Param::constant({0.3f});
    const uint32_t imageGradientNode = b.node(buildNode(imageGradient));

    auto curve = sized<CurveNode>(true, 8);
    curve.input = jpegNode;
    curve.curveData = offset(kCurves);
    const uint32_t curveNode = b.node(buildNode(curve));

    auto shuffle = sized<ChannelShuffleNode>(true, 8);
    shuffle.input0 = rampNode;
    shuffle.input1 = checkerNode;
    // Numbers 0 to 3 pick a channel of input0 and 4 to 7 one of input1, so 5 is 4 + 1, the second
    // input's green.
    shuffle.selectors = {2, 5, 0, 3};  // blue, the checker's green, red, alpha
    const uint32_t shuffleNode = b.node(buildNode(shuffle));

    // ---- Filters ----
    auto blur = sized<BlurNode>(true, 8);
    blur.input = turnNode;
    blur.tiling = 3;
    blur.intensity = Param::constant({3.0f});
    const uint32_t blurNode = b.node(buildNode(blur));

    auto directionalBlur = sized<DirectionalBlurNode>(true, 8);
    directionalBlur.input = checkerNode;
    directionalBlur.tiling = 3;
    directionalBlur.intensity = Param::constant({12.0f});
    // Angles are in turns, not degrees or radians: 0.1 x 360 = 36 degrees. The 0.125 used by the
    // directional warp and the emboss is 45 degrees.
    directionalBlur.angle = Param::constant({0.1f});
    const uint32_t directionalBlurNode = b.node(buildNode(directionalBlur));

    auto warp = sized<WarpNode>(true, 8);
    warp.input0 = checkerNode;
    warp.input1 = bumpsNode;
    warp.tiling = 3;
    warp.intensity = Param::constant({1.0f});
    const uint32_t warpNode = b.node(buildNode(warp));

    auto directionalWarp = sized<DirectionalWarpNode>(true, 8);
    directionalWarp.input0 = checkerNode;
    directionalWarp.input1 = ringsNode;
    directionalWarp.tiling = 3;
    directionalWarp.intensity = Param::constant({12.0f});
    directionalWarp.angle = Param::constant({0.125f});
    const uint32_t directionalWarpNode = b.node(buildNode(directionalWarp));

    auto controlBlur = sized<ControlBlurNode>(true, 8);
    controlBlur.input0 = checkerNode;
    controlBlur.input1 = bumpsNode;
    controlBlur.tiling = 3;
    controlBlur.intensity = Param::constant({1.0f});
    const uint32_t controlBlurNode = b.node(buildNode(controlBlur));

    auto emboss = sized<EmbossNode>(true, 8);
    emboss.input0 = rampNode;
    emboss.input1 = bumpsNode;
    emboss.tiling = 3;
    emboss.angle = Param::constant({0.125f});
    emboss.highlight = Param::constant({1.0f, 1.0f, 0.9f, 1.0f});
    emboss.shadow = Param::constant({0.1f, 0.0f, 0.2f, 1.0f});
    const uint32_t embossNode = b.node(buildNode(emboss));

    auto normals = sized<NormalMapNode>(true, 8);
    normals.input = bumpsNode;
    normals.tiling = 3;
    normals.intensity = Param::constant({4.0f});
    const uint32_t normalsNode = b.node(buildNode(normals));

    auto sharpen = sized<SharpenNode>(true, 8);
    // Works on the blurred picture, so this is the end of a chain: checker, transform, blur,
    // sharpen.
    sharpen.input = blurNode;
    sharpen.tiling = 3;
    sharpen.intensity = Param::constant({2.0f});
    const uint32_t sharpenNode = b.node(buildNode(sharpen));

    auto distance = sized<DistanceNode>(false, 8);
    distance.input0 = dotsNode;
    distance.tiling = 3;
    distance.maxDistance = Param::constant({24.0f});
    const uint32_t distanceNode = b.node(buildNode(distance));

    auto nearest = sized<DistanceNode>(true, 8);
    nearest.input0 = dotsNode;
    // The second input is what separates this from the node above: the distance to the dots now
    // selects a colour of the picture rather than giving a grey falloff, so the node is a colour
    // one.
    nearest.input1 = jpegNode;
    nearest.tiling = 3;
    const uint32_t nearestNode = b.node(buildNode(nearest));

    // ---- Inputs ----
    InputSpec frequency;
    frequency.id = kFrequencyInput;
    frequency.valueType = 0;  // float
    frequency.firstSlot = kFrequencySlot;
    // Lists the function nodes tied to this input directly. Nodes that merely consume their
    // results, such as the multiply blend, are not listed.
    frequency.nodes = {checkerNode, ringsNode, bumpsNode, bumpCountNode};
    w.addInput(frequency);
    InputSpec font;
    font.id = kFontInput;
    font.valueType = 7;  // font
    // Must be the slot that the title node reads its font from, otherwise the node and the input
    // refer to different values.
    font.firstSlot = kFontSlot;
    font.nodes = {titleNode};
    InputSpec image;
    image.id = kPictureInput;
    image.valueType = 5;  // image; its bitmap node first
    image.firstSlot = kPictureSlot;
    image.nodes = {pictureNode};
    w.addInput(font);
    w.addInput(image);

    // ---- Outputs, in ascending id ----
    const char* pixelFunction = "pixel function";
    // A node may feed several outputs in different formats, as the rings do for 2, 5, 7 and 8. A
    // mip count of 0 asks for the full chain, which for a 256-pixel image is nine levels.
    b.output(1, 0x00, 0, checkerNode, pixelFunction, "colour checker, full mip chain");
    b.output(2, 0x1C, 3, ringsNode, pixelFunction, "grey rings");
    b.output(3, 0x50, 1, flatNode, "flat colour", "orange");
    b.output(4, 0x10, 0, turnNode, "affine transform", "checker turned 30 degrees, tiled");
    b.output(5, 0x0C, 1, ringsNode, pixelFunction, "grey rings");
    b.output(6, 0x40, 2, turnNode, "affine transform", "checker turned 30 degrees, tiled");
    b.output(7, 0x4C, 0, ringsNode, pixelFunction, "grey rings");
    b.output(8, 0x5C, 1, ringsNode, pixelFunction, "grey rings");
    b.output(10, 0x00, 1, rampNode, pixelFunction, "colour ramp");
    b.output(11, 0x1C, 1, bumpsNode, pixelFunction, "height pattern: hemispheres");
    b.output(12, 0xFF, 0, bumpCountNode, "value function", "hemispheres per side and in all", 1);
    b.output(20, 0x00, 1, multiplyNode, "blend", "multiply: checker by the ramp");
    b.output(21, 0x01, 0, overlayNode, "blend", "overlay of the turned checker, rings as mask");
    b.output(22, 0x0D, 1, screenNode, "blend", "screen: picture over splats, opacity 0.6");
    b.output(23, 0x00, 1, softLightNode, "blend", "soft light: hemispheres on the picture");
    b.output(24, 0x0C, 1, greyMaxNode, "blend", "grey maximum of rings and hemispheres");
    b.output(30, 0x00, 1, levelsNode, "levels", "per-channel levels of the picture");
    b.output(31, 0x01, 1, hslNode, "hue, saturation, lightness", "hue turned, saturation raised");
    b.output(32, 0x19, 1, greyNode, "colour to grey", "the picture in grey");
    b.output(33, 0x00, 1, gradientMapNode, "gradient map", "hemispheres through four colour keys");
    b.output(34, 0x00, 1, imageGradientNode, "image gradient map", "rings through a row of the picture");
    b.output(35, 0x00, 1, curveNode, "curve", "S-curve, red lifted, blue inverted");
    b.output(36, 0x00, 1, shuffleNode, "channel shuffle", "ramp's blue, checker's green, ramp's red");
    b.output(40, 0x00, 1, blurNode, "blur", "turned checker, radius 3 pixels");
    b.output(41, 0x10, 1, directionalBlurNode, "directional blur", "checker, 12 pixels at 36 degrees");
    b.output(42, 0x00, 1, warpNode, "warp", "checker bent by the hemispheres");
    b.output(43, 0x00, 1, directionalWarpNode, "directional warp", "checker pushed along the rings");
    b.output(44, 0x40, 1, controlBlurNode, "control blur", "checker smeared along the hemispheres");
    b.output(45, 0x00, 1, embossNode, "emboss", "ramp lit by the hemispheres");
    b.output(46, 0x15, 0, normalsNode, "normal map", "normals of the hemispheres (BC5: x and y)");
    b.output(47, 0x00, 1, normalsNode, "normal map", "normals of the hemispheres");
    b.output(48, 0x00, 1, sharpenNode, "sharpen", "the blurred checker sharpened");
    b.output(49, 0x1C, 1, distanceNode, "distance", "falloff over 24 pixels from the dots");
    b.output(50, 0x50, 1, nearestNode, "distance", "nearest value: the picture at the nearest dot");
    b.output(60, 0x00, 0, splatsNode, "splat tree", "shapes on three levels over star stamps");
    b.output(61, 0x0C, 1, dotsNode, "splat tree", "dots, the distance mask");
    b.output(62, 0x0D, 1, shapesNode, "vector shape", "star and triangles");
    b.output(63, 0x00, 1, titleNode, "text", "DejaVu Sans from a font input, over the ramp");
    b.output(64, 0x19, 1, digitsNode, "text", "DejaVu Sans Mono embedded in the blob");
    b.output(70, 0x00, 0, jpegNode, "bitmap", "embedded JPEG");
    b.output(71, 0x00, 1, plasmaNode, "bitmap", "embedded raw RGBA texture");
    b.output(72, 0x00, 1, pictureNode, "bitmap", "host picture from an image input");
    // build() fills `placed` with the offsets this pass arrived at, which is how the first pass
    // feeds the second. The output list is moved out, as the builder ends here.
    return SampleGraph{w.build(placed), std::move(b.outputs)};
}

}  // namespace

// Finds the size by seeking to the end, then reads everything at once; binary mode prevents
// newline translation. A file that cannot be opened leaves `bytes` untouched. A failed size query
// or a short read returns false, but an empty file counts as success, so callers that need data
// must check for that.
bool readFile(const char* path, std::vector<uint8_t>* bytes) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    bytes->resize(n > 0 ? static_cast<size_t>(n) : 0);
    const bool ok = n >= 0 && std::fread(bytes->data(), 1, bytes->size(), f) == bytes->size();
    std::fclose(f);
    return ok;
}

bool buildSampleGraph(SampleGraph* graph) {
    Embedded e;
    if (!readFile(kMonoFontPath, &e.monoFont) || e.monoFont.empty()) {
        std::fprintf(stderr, "cannot read %s (Debian package fonts-dejavu-core)\n", kMonoFontPath);
        return false;
    }
    e.jpeg = landscapeJpeg();
    e.plasma = plasmaTexture();
    // Records name resources by blob offset, and offsets do not change the
    // size of anything: a first pass places them.
    BlobOffsets placed;
    // Only the offsets are kept from this pass. The zero table still has to be full length,
    // because the offset lookups index it unchecked.
    buildPass(e, std::vector<size_t>(kResourceCount, 0), &placed);
    BlobOffsets check;
    *graph = buildPass(e, placed.resources, &check);
    // Equal offsets prove that the positions written into the second blob are the real ones. If
    // filling them in had changed any size, later resources would have moved; the result is then
    // false, although *graph has already been assigned.
    return check.resources == placed.resources;
}

}  // namespace sample
