// Node records of the blob and their decoding into NodeParams.
//
// A record is read in place: bytes 0 to 3 hold the type, the size byte and
// per-type flag bits; 32-bit words follow (the type's fixed words, the header
// block, then the variable words of its parameters). Every parameter comes
// from a default, from constant words, or from a compiled function called on
// the spot. Records have been validated at load (validateNodeRecords), so the
// decoders check nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graph/eval_context.h"
#include "quorvelin.h"
#include "text/text_params.h"


namespace quorvelin {

enum NodeType : uint8_t {
    NodeTypeGradientMap = 0,
    NodeTypeBlend = 2,
    NodeTypeAffineTransform = 4,
    NodeTypeColorToGrey = 6,
    NodeTypeChannelShuffle = 7,
    NodeTypeSplatTree = 8,
    NodeTypeVectorShape = 10,
    NodeTypeFlatColor = 12,
    NodeTypeWarp = 14,
    NodeTypeEmboss = 16,
    NodeTypeControlBlur = 18,
    NodeTypeBlur = 20,
    NodeTypeDirectionalBlur = 22,
    NodeTypeDirectionalWarp = 24,
    NodeTypeSharpen = 26,
    NodeTypeHsl = 29,
    NodeTypeLevels = 30,
    NodeTypeBitmap = 32,
    NodeTypeText = 34,
    NodeTypeNormalMap = 37,
    NodeTypeImageGradientMap = 38,
    NodeTypePixelFunction = 40,
    NodeTypeDistance = 42,
    NodeTypeCurve = 44,
};
constexpr uint32_t kNodeTypeCount = 46;
constexpr uint8_t kNodeTypeMask = 0x7F;
inline bool nodeTypeIsColor(uint32_t type) { return (type & 1) != 0; }

enum ParamSource : uint32_t {
    ParamSourceDefault = 0,
    ParamSourceConstant = 1,
    ParamSourceFunction = 2,
    ParamSourcePacked = 3,
};

enum FormatSelector : uint8_t {
    FormatSelector8 = 0,
    FormatSelector16 = 1,
    FormatSelectorHalf = 2,
    FormatSelectorFloat = 3,
};

// The four bytes every record starts with.
struct NodeRecord {
    uint8_t type;      // bits 0-6 NodeType; bit 7 has no effect
    uint8_t sizeByte;  // log2 width << 4 | log2 height
    uint8_t flags2;
    uint8_t flags3;
};
static_assert(sizeof(NodeRecord) == 4, "NodeRecord head is 4 bytes");

// Byte 2 bit 6 of every type: the node is computed inside each reader.
constexpr uint8_t NodeRecordFlagInline = 0x40;
inline bool nodeRecordIsInline(const uint8_t* record) { return (record[2] & NodeRecordFlagInline) != 0; }

// headFlags bit 4: the record holds the four values.
constexpr uint8_t kHeadFlagFourValues = 0x10;

// Blend flags.
constexpr uint32_t kBlendFlagKeepForegroundAlpha = 0x01;
constexpr uint32_t kBlendFlagClipRect = 0x04;
constexpr uint32_t kBlendFlagClipPointer = 0x08;
constexpr uint32_t kBlendFlagMask = 0x10;
constexpr uint32_t kBlendModeCount = 12;

constexpr uint32_t kCurveKeyBytes = 24;
constexpr uint32_t kMaxCurveCount = 5;
constexpr uint32_t kMaxValueComponents = 4;

// The decoded parameters of one node. Zero-filled before a decoder runs;
// fields the node's type does not have stay 0. The first 20 bytes are the
// common head that effective-input records copy.
struct NodeParams {
    uint8_t nodeType;
    uint8_t sizeByte;        // after the size function and the handle maximum
    uint8_t formatSelector;  // low nibble: FormatSelector
    uint8_t headFlags;       // kHeadFlagFourValues
    uint32_t fourValues[4];

    // Shared by many types.
    uint64_t inputNode0;
    uint64_t inputNode1;
    uint64_t inputNode2;
    float factorX;
    float factorY;
    uint32_t tiling;  // bit 0 repeat in x, bit 1 in y
    float intensity;
    float angle;  // turns
    uint32_t wrap;
    uint32_t seed;  // pixel function, splat tree: the seed after decoding

    // Gradient map (keys[0]) and curve (one list per curve).
    uint32_t gradientKind;
    uint32_t floatBake;
    uint32_t keyCount;
    float gradientArg;
    uint32_t curveCount;
    uint32_t noInput;
    uint32_t keyCounts[kMaxCurveCount];
    const void* keys[kMaxCurveCount];

    // Blend.
    uint32_t blendFlags;
    uint32_t blendMode;
    float opacity;
    uint32_t clipRect[4];  // units of 1/32768 of the image side
    const void* clipPointer;  // a clip in the blob; null when it is named by a value slot
    // The value slot of a clip the record names there. The slot's words are
    // whatever the host set, not a pointer anything may read through.
    uint32_t clipSlot;

    // Affine transform.
    uint8_t hasMipLevel;
    uint8_t bilinear;
    uint16_t mipLevel;
    float matrix[4];  // m00, m01, m10, m11
    float offset[2];
    float borderColor[4];

    // Colour to grey.
    uint32_t flatten;
    float weights[4];
    float flattenGrey;

    // Channel shuffle: output R, G, B, A take input channels 0 to 7.
    uint8_t channelSelectors[4];

    // Splat tree and vector shape.
    uint32_t backgroundFromInput;
    uint32_t splatOption;
    uint16_t patternImageCount;
    uint32_t functionImageCount;  // also the pixel function's image list
    float background[4];
    float treeBounds[4];
    float wrapBounds[4];
    float levelWeightBase;
    const uint8_t* treeRoot;
    const uint32_t* functionImageNodes;
    const uint32_t* patternImageNodes;
    const uint8_t* shapeCommands;
    uint32_t shapeInputSlot;

    // Flat colour.
    float color[4];

    // Emboss.
    float highlightColor[4];
    float shadowColor[4];

    // Hue, saturation, lightness.
    float hue;
    float saturation;
    float lightness;

    // Levels.
    float inLow[4];
    float inHigh[4];
    float midtone[4];
    float outLow[4];
    float outHigh[4];
    uint32_t levelsOption;

    // Bitmap.
    uint32_t embeddedFormat;
    uint32_t embeddedVariant;
    uint32_t fromInput;
    const uint8_t* resource;
    uint64_t resourceBytes;  // from `resource` to the blob's end
    const InputImageDesc* inputImage;
    uint64_t inputSlot;
    float defaultColor[4];

    // Text.
    TextParams text;

    // Normal map.
    uint32_t flipY;
    uint32_t flipYGiven;
    uint32_t alphaOption;

    // Image gradient map.
    uint32_t axis;
    float position;

    // Pixel or value function.
    uint32_t valueComponents;  // 0: pixel function
    uint32_t function;

    // Distance.
    uint32_t hasSecondInput;  // 0 or 4
    uint32_t falloffOn;       // 0 or 8
    uint32_t metric;          // 0, 1 or 2
    float maxDistance;
};
static_assert(offsetof(NodeParams, sizeByte) == 1 && offsetof(NodeParams, formatSelector) == 2 &&
                  offsetof(NodeParams, headFlags) == 3 && offsetof(NodeParams, fourValues) == 4 &&
                  offsetof(NodeParams, inputNode0) >= 20,
              "the common head is the first 20 bytes");
constexpr uint32_t kNodeParamsHeadBytes = 20;

// Zero-fills the record. Done for every node computed, so with plain vector
// stores: a memset of this size becomes a string store whose start-up costs
// more than the stores.
void clearNodeParams(NodeParams* params);

// Default vectors of the decoders.
struct NodeParamDefaults {
    float zero[4];
    float one[4];
    float opaqueBlack[4];   // 0, 0, 0, 1
    float highlight[4];     // 1, 1, 1, 0
    float identity[4];      // 2x2 identity matrix
    float unitRanges[4];    // 0, 1, 0, 1
    float greyWeights[4];   // 1/3, 1/3, 1/3, 0
    float half[4];
};
extern const NodeParamDefaults nodeParamDefaults;

// ---- Readers --------------------------------------------------------------------
// The cursor points into the record and is advanced past what is read.
void decodeNodeHeader(EvalContext* ctx, const uint8_t** cursor, bool sizeFunction, NodeParams* params);
void evalSizeFunction(EvalContext* ctx, uint32_t codeOffset, NodeParams* params);
float readParam(EvalContext* ctx, const uint8_t** cursor, uint32_t source, float defaultValue);
void readParamVector(EvalContext* ctx, const uint8_t** cursor, uint32_t source, uint32_t count,
                     const float* defaults, float* out);

// ---- Decoders ---------------------------------------------------------------------
void decodeGradientMapNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeBlendNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeAffineTransformNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeColorToGreyNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeChannelShuffleNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeSplatTreeNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeVectorShapeNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeFlatColorNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeWarpNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeEmbossNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeControlBlurNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeBlurNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeDirectionalBlurNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeDirectionalWarpNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeSharpenNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeHslNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeLevelsNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeBitmapNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeTextNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeNormalMapNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeImageGradientMapNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodePixelFunctionNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeDistanceNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);
void decodeCurveNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);

// The splat tree's two node lists and its background input word, found from
// the flag bits alone; calls no function.
void decodeSplatTreeLists(const uint8_t* record, NodeParams* params);

using NodeDecoder = void (*)(EvalContext* ctx, const uint8_t* record, NodeParams* params);
// Indexed by NodeType; null for types 28 and 36.
extern const NodeDecoder nodeDecoders[kNodeTypeCount];
inline NodeDecoder nodeDecoderFor(uint32_t type) { return type < kNodeTypeCount ? nodeDecoders[type] : nullptr; }

// Whether a node of this record gives an image when it is computed: every
// type with a decoder but a value function node (types 40 and 41 with a
// component count, byte 3 bits 5-7), whose result is a value.
inline bool nodeRecordGivesImage(const uint8_t* record) {
    const uint32_t type = record[0] & kNodeTypeMask;
    if (!nodeDecoderFor(type)) return false;
    return !((type == 40 || type == 41) && (record[3] >> 5) != 0);
}

// Zero-fills params, clears the environment's node words and runs the decoder
// of the record's type. False for a type without a decoder (nothing decoded).
bool decodeNode(EvalContext* ctx, const uint8_t* record, NodeParams* params);

}  // namespace quorvelin
