// Node records for the blob writer: one builder per node type, each taking the
// record's fields by name and writing the byte layout of the format directly
// (flag bits, fixed words, header block, parameter words in their order).
// Like the writer, it does not use the engine's own record definitions.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "blob_writer.h"

namespace quorvelin::blobwriter {

// How one parameter is given: code 0 its default (no word), 1 constant words,
// 2 a compiled function (one code-offset word), 3 packed (a colour's one word
// of bytes R, G, B, A; for other parameters no word at all).
struct Param {
    uint8_t code = 0;
    std::vector<uint32_t> words;  // code 1: the constants; code 3: the packed word, if any
    uint32_t function = 0;        // code 2

    static Param byDefault() { return {}; }
    static Param constant(std::initializer_list<float> values);
    static Param constantWords(std::vector<uint32_t> words);
    static Param fromFunction(uint32_t codeOffset);
    static Param packed(uint32_t rgba);
    // Code 3 on a parameter where it means the default.
    static Param code3() { return Param{3, {}, 0}; }
};

// Fields every record has.
struct NodeHead {
    bool color = false;  // the odd type of the pair
    uint8_t log2Width = 8;
    uint8_t log2Height = 8;
    uint8_t format = 0;  // FormatSelector 0 to 3
    bool inlineNode = false;
    std::optional<uint32_t> sizeFunction;
    std::optional<std::array<uint16_t, 4>> fourValues;
};

struct GradientMapNode : NodeHead {
    uint32_t input = 0;
    uint8_t kind = 0;  // 0 to 3
    bool floatBake = false;
    bool wrap = false;
    uint16_t keyCount = 0;
    float gradientArg = 0.0f;  // written for kind 2
    uint32_t keysOffset = 0;   // blob offset of the keys
};

struct BlendNode : NodeHead {
    uint32_t background = 0;
    uint32_t foreground = 0;
    std::optional<uint32_t> mask;
    uint8_t mode = 0;  // byte 4 bits 4-7
    bool keepForegroundAlpha = false;
    uint8_t alphaMode = 0;
    Param opacity;
    uint8_t clipKind = 0;  // 1 rectangle, 2 blob offset, 3 value slot
    std::array<uint16_t, 4> clipRect{};
    uint32_t clipWord = 0;  // kinds 2 and 3
};

struct AffineTransformNode : NodeHead {
    uint32_t input = 0;
    uint8_t tiling = 0;
    bool bilinear = false;
    uint8_t mipByte = 31;  // 0-29 a level, 30 from mipFunction, 31 none
    uint32_t mipFunction = 0;
    uint8_t matrixForm = 0;  // 0-2 a parameter, 3 two floats, 4-7 exponents
    Param matrix;
    float m00 = 1.0f, m11 = 1.0f;  // form 3
    int8_t exponent6 = 0, exponent7 = 0;  // forms 4-7, bytes 6 and 7
    uint8_t offsetForm = 0;  // 0-2 a parameter, 3 none, 4-7 an exponent word
    Param offset;
    int16_t offsetExponentX = 0, offsetExponentY = 0;
    uint8_t borderForm = 0;  // 0-3 a parameter, 4-7 fixed colours
    Param border;
};

struct ColorToGreyNode : NodeHead {
    uint32_t input = 0;
    bool flatten = false;
    Param weights;
    Param flattenGrey;
};

struct ChannelShuffleNode : NodeHead {
    uint32_t input0 = 0;
    uint32_t input1 = 0;
    std::array<uint8_t, 4> selectors{0, 1, 2, 3};
};

struct SplatTreeNode : NodeHead {
    uint8_t tiling = 0;
    std::optional<uint32_t> backgroundInput;  // code 3
    Param background;
    bool splatOption = false;
    std::optional<std::vector<uint32_t>> functionImages;
    std::vector<uint32_t> patternImages;
    uint32_t treeRoot = 0;  // blob offset, 0 none
    Param levelWeightBase;
    Param intensity;
    Param treeBounds;
    Param wrapBounds;
};

struct VectorShapeNode : NodeHead {
    std::optional<uint32_t> backgroundInput;
    Param background;
    bool commandsFromSlot = false;
    uint32_t commands = 0;  // blob offset, or the value slot
};

struct FlatColorNode : NodeHead {
    Param fillColor;
};

// Warp, directional warp and emboss can carry two words after the factors
// that the engine skips.
struct WarpNode : NodeHead {
    uint32_t input0 = 0, input1 = 0;
    uint8_t tiling = 0;
    Param factors;
    std::optional<std::array<uint32_t, 2>> skipped;
    Param intensity;
};

struct EmbossNode : NodeHead {
    uint32_t input0 = 0, input1 = 0;
    uint8_t tiling = 0;
    Param factors;
    std::optional<std::array<uint32_t, 2>> skipped;
    Param intensity, angle, highlight, shadow;
};

struct ControlBlurNode : NodeHead {
    uint32_t input0 = 0, input1 = 0;
    uint8_t tiling = 0;
    Param factors, intensity, angle;
};

struct BlurNode : NodeHead {
    uint32_t input = 0;
    uint8_t tiling = 0;
    Param factors, intensity;
};

struct DirectionalBlurNode : NodeHead {
    uint32_t input = 0;
    uint8_t tiling = 0;
    Param factors, intensity, angle;
};

struct DirectionalWarpNode : NodeHead {
    uint32_t input0 = 0, input1 = 0;
    uint8_t tiling = 0;
    Param factors;
    std::optional<std::array<uint32_t, 2>> skipped;
    Param intensity = Param::constant({0.0f});  // code 1 or 2 only
    Param angle;
};

struct SharpenNode : NodeHead {
    uint32_t input = 0;
    uint8_t tiling = 0;
    Param factors, intensity;
};

struct HslNode : NodeHead {
    uint32_t input = 0;
    Param hue, saturation, lightness;
};

struct LevelsNode : NodeHead {
    uint32_t input = 0;
    // inLow and inHigh: code 1 or 2 only; one or four components by the type.
    Param inLow, inHigh, midtone, outLow, outHigh;
    bool option = false;
};

struct BitmapNode : NodeHead {
    uint8_t embeddedFormat = 0;  // 6 bits
    uint8_t variant = 0;         // 2 bits
    bool fromInput = false;
    uint32_t source = 0xFFFFFFFFu;  // resource index, or the value slot of the image input
    std::array<float, 4> defaultColor{};  // written when fromInput
};

struct TextNode : NodeHead {
    uint8_t tiling = 0;
    uint8_t alignment = 0;  // 3: from alignFunction
    uint32_t alignFunction = 0;
    bool stringFromSlot = false;
    uint32_t string = 0;  // blob offset of {count, code points}, or the value slot
    bool fontFromSlot = false;
    uint32_t font = 0;  // blob offset of {key, word, bytes}, or the value slot
    uint16_t fontFace = 0;
    std::optional<uint32_t> backgroundInput;
    Param background, textColor, matrix, position, size;
};

struct NormalMapNode : NodeHead {
    uint32_t input = 0;
    uint8_t tiling = 0;
    Param factors, intensity;
    uint8_t flipCode = 0;  // 3: from flipFunction
    uint32_t flipFunction = 0;
    uint8_t alphaCode = 0;  // 2: from alphaFunction
    uint32_t alphaFunction = 0;
};

struct ImageGradientMapNode : NodeHead {
    uint32_t input0 = 0, input1 = 0;
    bool wrap = false;
    bool axis = false;
    Param position;
};

struct PixelFunctionNode : NodeHead {
    uint8_t valueComponents = 0;  // 3 bits
    uint32_t function = 0;
    std::optional<std::vector<uint32_t>> images;
    std::optional<uint32_t> seedFunction;
};

struct DistanceNode : NodeHead {
    uint32_t input0 = 0;
    std::optional<uint32_t> input1;
    bool falloff = false;
    uint8_t tiling = 0;
    Param factors, maxDistance;
    uint8_t metricByte = 0;  // byte 4; bits 0-2 = 7: from metricFunction
    uint32_t metricFunction = 0;
};

struct CurveNode : NodeHead {
    uint32_t input = 0;
    bool wrap = false;
    bool noInput = false;
    uint32_t unusedWord = 0;
    uint32_t curveData = 0;  // blob offset
};

// Each gives the record and, as the node's inputs, every node it names in
// the order named (duplicates dropped).
NodeSpec buildNode(const GradientMapNode& n);
NodeSpec buildNode(const BlendNode& n);
NodeSpec buildNode(const AffineTransformNode& n);
NodeSpec buildNode(const ColorToGreyNode& n);
NodeSpec buildNode(const ChannelShuffleNode& n);
NodeSpec buildNode(const SplatTreeNode& n);
NodeSpec buildNode(const VectorShapeNode& n);
NodeSpec buildNode(const FlatColorNode& n);
NodeSpec buildNode(const WarpNode& n);
NodeSpec buildNode(const EmbossNode& n);
NodeSpec buildNode(const ControlBlurNode& n);
NodeSpec buildNode(const BlurNode& n);
NodeSpec buildNode(const DirectionalBlurNode& n);
NodeSpec buildNode(const DirectionalWarpNode& n);
NodeSpec buildNode(const SharpenNode& n);
NodeSpec buildNode(const HslNode& n);
NodeSpec buildNode(const LevelsNode& n);
NodeSpec buildNode(const BitmapNode& n);
NodeSpec buildNode(const TextNode& n);
NodeSpec buildNode(const NormalMapNode& n);
NodeSpec buildNode(const ImageGradientMapNode& n);
NodeSpec buildNode(const PixelFunctionNode& n);
NodeSpec buildNode(const DistanceNode& n);
NodeSpec buildNode(const CurveNode& n);

// ---- Data behind blob offsets ------------------------------------------------------------
// A packed colour word from four bytes.
uint32_t packRgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a);

// Curve data: per curve its key count, then six floats per key.
std::vector<uint8_t> curveData(const std::vector<std::vector<std::array<float, 6>>>& curves);
// A text string: count, then the code points.
std::vector<uint8_t> codePointData(const std::vector<uint32_t>& codePoints);
// A font record: key, a word, then the font bytes.
std::vector<uint8_t> fontData(uint32_t key, const std::vector<uint8_t>& bytes);
// An embedded JPEG resource: lengths, then the streams.
std::vector<uint8_t> jpegResource(const std::vector<uint8_t>& stream, const std::vector<uint8_t>* alpha = nullptr);

// Shape commands.
struct ShapeList {
    std::vector<uint8_t> bytes;
    ShapeList& setColor(uint8_t c0, uint8_t c1, uint8_t c2);
    ShapeList& strip(const std::vector<std::array<float, 2>>& points);
    ShapeList& end();
};

// Splat-tree records (child offsets are blob offsets, function offsets code
// offsets; 0 means no child).
std::vector<uint8_t> splatSubdivide(uint8_t patternSource, uint32_t pattern, uint8_t stamp, uint8_t shapeOrPattern,
                                    std::array<uint32_t, 4> children, bool oneChild = false, uint8_t byte2High = 0);
std::vector<uint8_t> splatBranch(uint32_t whenFalse, uint32_t whenTrue, uint32_t condition);
std::vector<uint8_t> splatSelect(uint32_t function, const std::vector<uint32_t>& cases);
std::vector<uint8_t> splatRepeat(uint32_t first, uint32_t repeated, uint8_t count, std::optional<uint32_t> countFunction);

}  // namespace quorvelin::blobwriter
