/*
 * Turns a node record of the blob into NodeParams by running the shared record walk with a walker
 * that reads memory directly and calls compiled functions. decodeNode picks the decoder from the
 * type, clears the params and the environment's node words, then lets the walk fill the fields.
 * Because functions run during decoding, the walk depends on shared state in the EvalContext: the
 * last result, the seed and the node size in the value area. Pointers in the decoded params lead
 * into the record, the blob or host data, so that memory must outlive them.
 */
#include "graph/node_records.h"

#include <cstring>

#include "core/zero_fill.h"
#include "graph/node_records_walk.h"

namespace quorvelin {

// Filled by position, so the rows must keep the order of the members of NodeParamDefaults.
// Swapping two rows would still compile and would change the defaults of several node types.
const NodeParamDefaults nodeParamDefaults = {
    {0.0f, 0.0f, 0.0f, 0.0f},
    {1.0f, 1.0f, 1.0f, 1.0f},
    {0.0f, 0.0f, 0.0f, 1.0f},
    {1.0f, 1.0f, 1.0f, 0.0f},
    {1.0f, 0.0f, 0.0f, 1.0f},
    {0.0f, 1.0f, 0.0f, 1.0f},
    {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f, 0.0f},
    {0.5f, 0.5f, 0.5f, 0.5f},
};

namespace {

// Reads the record in place and runs compiled functions; trusts what load
// validation has checked.
struct DecodeWalk {
    // Supplies the blob layout, the value area, the size limits and the environment that function
    // calls write to.
    EvalContext* ctx;
    const uint8_t* rec;

    uint8_t byte(uint64_t at) const { return rec[at]; }
    // The multi-byte readers copy with memcpy, which puts no alignment demand on the offset and
    // breaks no aliasing rule. The bytes are taken in the host's order.
    uint16_t half(uint64_t at) const {
        uint16_t v;
        std::memcpy(&v, rec + at, 2);
        return v;
    }
    uint32_t word(uint64_t at) const {
        uint32_t v;
        std::memcpy(&v, rec + at, 4);
        return v;
    }
    float wordFloat(uint64_t at) const {
        float v;
        std::memcpy(&v, rec + at, 4);
        return v;
    }
    // Counts from the start of the blob, whereas word() counts from the start of the record.
    uint32_t blobWord(uint64_t offset) const {
        uint32_t v;
        std::memcpy(&v, ctx->layout.blobStart + offset, 4);
        return v;
    }
    // The length is ignored here. It is in the signature for the walker that checks bounds.
    const uint8_t* blobAt(uint64_t offset, uint64_t) const { return ctx->layout.blobStart + offset; }
    // The reference is to the environment's single result area, which the next call overwrites.
    // Callers must copy what they need before they call again.
    const FunctionResult& call(uint32_t codeOffset) {
        callCompiledFunction(ctx, codeOffset);
        return ctx->env.result;
    }
    // Keeps the offset without running anything, so the executor can call the function later.
    uint32_t function(uint32_t codeOffset) const { return codeOffset; }
    uint64_t node(uint32_t index) const { return index; }
    // Points into the record and copies nothing, so the list is valid only as long as the record
    // is.
    const uint32_t* nodeListAt(uint64_t at, uint64_t) const { return reinterpret_cast<const uint32_t*>(rec + at); }
    const uint32_t* imageListAt(uint64_t at, uint64_t n) const { return nodeListAt(at, n); }
    // Slots count 32-bit words, so a 64-bit value takes this slot and the next one.
    uint64_t slotPointer(uint32_t slot, uint32_t) const {
        uint64_t v;
        std::memcpy(&v, valueSlots(valueAreaOf(ctx)) + slot, 8);
        return v;
    }
    uint32_t slotWord(uint32_t slot, uint32_t component, uint32_t) const {
        return valueSlots(valueAreaOf(ctx))[slot + component];
    }
    uint32_t slot(uint32_t slot, uint32_t) const { return slot; }
    // The table holds one 64-bit entry per resource, a byte offset from resourceData. The size
    // given back runs to the end of the blob and is thus an upper bound, not the length of the
    // resource.
    const uint8_t* resource(uint32_t index, uint64_t* bytes) const {
        uint64_t entry;
        std::memcpy(&entry, ctx->layout.resourceTable + uint64_t{index} * 8, 8);
        const uint8_t* data = ctx->layout.resourceData + entry;
        *bytes = static_cast<uint64_t>(ctx->layout.blobEnd - data);
        return data;
    }
    // A null pointer counts as an empty string. Otherwise the scan relies on a 0 word at the end.
    uint32_t countCodePoints(const uint32_t* p) const {
        uint32_t n = 0;
        if (p)
            while (p[n] != 0) ++n;
        return n;
    }
    // Empty because load validation has already judged the field. The same holds for shapeList,
    // splatTree and bitmapResource below.
    void require(bool) const {}
    void sizeFunction(uint32_t codeOffset, NodeParams* p) { evalSizeFunction(ctx, codeOffset, p); }
    // Caps the size and publishes it in the value area. With a size byte of 0xBC and maxima of 10
    // and 12, the width exponent drops from 11 to 10, the byte becomes 0xAC, and the area holds
    // 1024 by 4096 with logs 10 and 12.
    void applySize(NodeParams* p) const {
        uint32_t w = p->sizeByte >> 4, h = p->sizeByte & 15;
        if (w > ctx->maxLog2Width) w = ctx->maxLog2Width;
        if (h > ctx->maxLog2Height) h = ctx->maxLog2Height;
        p->sizeByte = static_cast<uint8_t>(w << 4 | h);
        // The node's own nibbles, not raised to the smallest image size.
        ValueArea* area = valueAreaOf(ctx);
        area->width = static_cast<float>(1u << w);
        area->height = static_cast<float>(1u << h);
        area->log2Width = static_cast<float>(w);
        area->log2Height = static_cast<float>(h);
    }
    // Read from the environment at the moment of the call, so the point in the walk where it is
    // called decides which seed is stored.
    uint32_t seed() const { return ctx->env.seed; }
    void shapeList(uint64_t) const {}
    void splatTree(uint64_t, const NodeParams&) const {}
    void bitmapResource(const NodeParams&, uint32_t) const {}
};

// Binds a walk to DecodeWalk at compile time: naming recordwalk::blend as the argument selects its
// instantiation for this walker. That gives a plain function which fits the NodeDecoder table.
template <void (*Walk)(DecodeWalk&, NodeParams*)>
void decodeWith(EvalContext* ctx, const uint8_t* record, NodeParams* params) {
    DecodeWalk w{ctx, record};
    Walk(w, params);
}

// One size component: v + 0.5 raised to 0.5 (NaN too) and lowered to 15.5.
uint32_t sizeComponent(float v) {
    // The bounds keep the result within 0 to 15, so it fits a nibble. 9.6 becomes 10.1 and gives
    // 10, -3 is raised to 0.5 and gives 0, and 20 is lowered to 15.5 and gives 15.
    return static_cast<uint32_t>(
        truncToInt32(recordwalk::minOf(recordwalk::maxOf(v + 0.5f, 0.5f), 15.5f)));
}

}  // namespace

// Packs the first two result components as log2 width and height: 10.2 and 8.9 give 10 and 9,
// hence 0xA9. The handle's maximum is not applied here but by applySize, which the header walk
// runs afterwards.
void evalSizeFunction(EvalContext* ctx, uint32_t codeOffset, NodeParams* params) {
    callCompiledFunction(ctx, codeOffset);
    const uint32_t x = sizeComponent(ctx->env.result.f[0]);
    const uint32_t y = sizeComponent(ctx->env.result.f[1]);
    params->sizeByte = static_cast<uint8_t>(x << 4 | y);
}

// params->headFlags must be set beforehand, since it decides whether the four values are read. The
// cursor moves by 0, 4, 8 or 12 bytes.
void decodeNodeHeader(EvalContext* ctx, const uint8_t** cursor, bool sizeFunction, NodeParams* params) {
    DecodeWalk w{ctx, *cursor};
    uint64_t cur = 0;
    recordwalk::header(w, cur, sizeFunction ? 1u : 0u, params);
    *cursor += cur;
}

// The walker is based at the cursor itself, so offsets start from 0 and the distance walked is
// added at the end. A default moves the cursor by nothing.
float readParam(EvalContext* ctx, const uint8_t** cursor, uint32_t source, float defaultValue) {
    DecodeWalk w{ctx, *cursor};
    uint64_t cur = 0;
    const float v = recordwalk::param(w, cur, source, defaultValue);
    *cursor += cur;
    return v;
}

// Constants advance the cursor by 4 bytes per component, a function by 4 bytes whatever the count.
void readParamVector(EvalContext* ctx, const uint8_t** cursor, uint32_t source, uint32_t count,
                     const float* defaults, float* out) {
    DecodeWalk w{ctx, *cursor};
    uint64_t cur = 0;
    recordwalk::paramVector(w, cur, source, count, defaults, out);
    *cursor += cur;
}

// Like the decoders below, this expects zero-filled params, because a walk leaves fields alone
// when the record does not give them. decodeNode takes care of that.
void decodeGradientMapNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::gradientMap>(c, r, p); }
void decodeBlendNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::blend>(c, r, p); }
void decodeAffineTransformNode(EvalContext* c, const uint8_t* r, NodeParams* p) {
    decodeWith<recordwalk::affineTransform>(c, r, p);
}
void decodeColorToGreyNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::colorToGrey>(c, r, p); }
void decodeChannelShuffleNode(EvalContext* c, const uint8_t* r, NodeParams* p) {
    decodeWith<recordwalk::channelShuffle>(c, r, p);
}
void decodeSplatTreeNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::splatTree>(c, r, p); }
void decodeVectorShapeNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::vectorShape>(c, r, p); }
void decodeFlatColorNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::flatColor>(c, r, p); }
void decodeWarpNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::warp>(c, r, p); }
void decodeEmbossNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::emboss>(c, r, p); }
void decodeControlBlurNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::controlBlur>(c, r, p); }
void decodeBlurNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::blur>(c, r, p); }
void decodeDirectionalBlurNode(EvalContext* c, const uint8_t* r, NodeParams* p) {
    decodeWith<recordwalk::directionalBlur>(c, r, p);
}
void decodeDirectionalWarpNode(EvalContext* c, const uint8_t* r, NodeParams* p) {
    decodeWith<recordwalk::directionalWarp>(c, r, p);
}
void decodeSharpenNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::sharpen>(c, r, p); }
void decodeHslNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::hsl>(c, r, p); }
void decodeLevelsNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::levels>(c, r, p); }
void decodeBitmapNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::bitmap>(c, r, p); }
void decodeTextNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::text>(c, r, p); }
void decodeNormalMapNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::normalMap>(c, r, p); }
void decodeImageGradientMapNode(EvalContext* c, const uint8_t* r, NodeParams* p) {
    decodeWith<recordwalk::imageGradientMap>(c, r, p);
}
// Serves value functions as well; the walk stores the component count that tells the two apart.
void decodePixelFunctionNode(EvalContext* c, const uint8_t* r, NodeParams* p) {
    decodeWith<recordwalk::pixelFunction>(c, r, p);
}
void decodeDistanceNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::distance>(c, r, p); }
void decodeCurveNode(EvalContext* c, const uint8_t* r, NodeParams* p) { decodeWith<recordwalk::curve>(c, r, p); }

// Retraces the part of recordwalk::splatTree that leads to the lists without evaluating anything,
// so a change to that layout must be made in both places.
void decodeSplatTreeLists(const uint8_t* record, NodeParams* params) {
    const uint8_t b3 = record[3], b4 = record[4];
    // Skips the 12 fixed bytes, the size function word and the four 16-bit values where present. A
    // byte 4 of 0x84 has both, so the lists start at 12 + 4 + 8 = 24.
    uint64_t at = 12 + (recordwalk::bit(b4, 2) ? 4 : 0) + (recordwalk::bit(b4, 7) ? 8 : 0);
    auto word = [record](uint64_t o) {
        uint32_t v;
        std::memcpy(&v, record + o, 4);
        return v;
    };
    // Reset explicitly, so that a record without this list does not leave an older one in params.
    params->functionImageCount = 0;
    params->functionImageNodes = nullptr;
    if (recordwalk::bit(b4, 1)) {
        params->functionImageCount = word(at);
        params->functionImageNodes = reinterpret_cast<const uint32_t*>(record + at + 4);
        at += 4 + 4ull * params->functionImageCount;
    }
    // This list has no count word of its own; the count is in bytes 6 and 7.
    uint16_t patterns;
    std::memcpy(&patterns, record + 6, 2);
    params->patternImageCount = patterns;
    params->patternImageNodes = reinterpret_cast<const uint32_t*>(record + at);
    at += 4ull * patterns;
    // Source code 3 means the background is an input node, whose index follows the lists. For the
    // other codes inputNode0 is left as it was.
    params->backgroundFromInput = recordwalk::bits2(b3, 4) == 3;
    if (params->backgroundFromInput) params->inputNode0 = word(at);
}

// Must agree, index by index, with walkNode's switch and with nodeExecutors: a type decoded here
// as one kind and run as another would read fields that were not filled.
const NodeDecoder nodeDecoders[kNodeTypeCount] = {
    decodeGradientMapNode,      decodeGradientMapNode,      decodeBlendNode,            decodeBlendNode,
    decodeAffineTransformNode,  decodeAffineTransformNode,  decodeColorToGreyNode,      decodeChannelShuffleNode,
    decodeSplatTreeNode,        decodeSplatTreeNode,        decodeVectorShapeNode,      decodeVectorShapeNode,
    decodeFlatColorNode,        decodeFlatColorNode,        decodeWarpNode,             decodeWarpNode,
    decodeEmbossNode,           decodeEmbossNode,           decodeControlBlurNode,      decodeControlBlurNode,
    decodeBlurNode,             decodeBlurNode,             decodeDirectionalBlurNode,  decodeDirectionalBlurNode,
    decodeDirectionalWarpNode,  decodeDirectionalWarpNode,  decodeSharpenNode,          decodeSharpenNode,
    nullptr,                    decodeHslNode,              decodeLevelsNode,           decodeLevelsNode,
    decodeBitmapNode,           decodeBitmapNode,           decodeTextNode,             decodeTextNode,
    nullptr,                    decodeNormalMapNode,        decodeImageGradientMapNode, decodeImageGradientMapNode,
    decodePixelFunctionNode,    decodePixelFunctionNode,    decodeDistanceNode,         decodeDistanceNode,
    decodeCurveNode,            decodeCurveNode,
};

// Leaves pointers null and counts 0, which the walks use to mean that something is absent.
void clearNodeParams(NodeParams* params) { zeroFill<sizeof(NodeParams)>(params); }

// The lookup comes first, so a false return leaves params and the environment untouched. The mask
// drops bit 7: a first byte of 0x82 decodes as type 2.
bool decodeNode(EvalContext* ctx, const uint8_t* record, NodeParams* params) {
    const NodeDecoder decoder = nodeDecoderFor(record[0] & kNodeTypeMask);
    if (!decoder) return false;
    clearNodeParams(params);
    // Must precede the decoder, since the functions it calls run in this environment.
    resetNodeWords(&ctx->env);
    decoder(ctx, record, params);
    return true;
}

}  // namespace quorvelin
