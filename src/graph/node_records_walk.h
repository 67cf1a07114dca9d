// The record walk behind every decoder, written once over a walker type W.
//
// The decoders instantiate it with a walker that reads the record in place and
// calls compiled functions; load-time validation instantiates it with one that
// bounds-checks every read, checks every index and offset and calls nothing.
// Both thus follow the same cursor through the same words.
//
// A walker provides:
//   rec                         the record's first byte (bytes 0-3 always present)
//   byte/half/word/wordFloat(o) a field at record offset o
//   blobWord(o)                 a uint32 at blob offset o
//   blobAt(o, n)                the blob + o, for n bytes that must lie in the blob
//   call(f)                     runs the function at code offset f; its result area
//   function(f)                 a code offset kept for later calls
//   node(i), nodeListAt(o, n)   node indices the record names (one, or n at offset o)
//   imageListAt(o, n)           n nodes at offset o whose images compiled functions or
//                               patterns read
//   slotPointer(s, t)           the 64-bit value at value slot s (an input of type t)
//   slotWord(s, k, t)           word k of the input of type t at value slot s
//   slot(s, n)                  a value slot index kept for later
//   resource(i, &bytes)         resource i and the bytes to the blob's end
//   countCodePoints(p)          code points before a terminating 0
//   require(ok)                 an enumerated field in range
//   sizeFunction(f, p)          evalSizeFunction; applySize(p) the handle maximum
//   seed()                      the environment's seed
//   shapeList(o), splatTree(o, p), bitmapResource(p, sizeFn)   structures behind offsets
#pragma once

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "core/numeric.h"
#include "graph/node_records.h"

namespace quorvelin {
namespace recordwalk {

// Gives 0 or 1, so results can be shifted into place or passed on as a flag.
inline uint32_t bit(uint8_t byte, unsigned at) { return (byte >> at) & 1u; }
// Extracts a field of 0 to 3, in many places a ParamSource code. For byte 0x64 and position 5 the
// result is 3.
inline uint32_t bits2(uint8_t byte, unsigned at) { return (byte >> at) & 3u; }


// Operand order of the processor's max and min: a NaN in `a` gives `b`.
inline float maxOf(float a, float b) { return a > b ? a : b; }
// As in maxOf, a comparison with NaN is false and gives b, so the value that may be NaN has to be
// passed as a.
inline float minOf(float a, float b) { return a < b ? a : b; }

// v + 0.5 clamped to [0, hi] (NaN gives 0), truncated.
inline uint32_t roundClamped(float v, float hi) {
    // The maximum is taken first, which turns NaN into 0 before the upper limit is applied. With
    // hi 255, 3.7 becomes 4.2 and gives 4, while 300 gives 255.
    return static_cast<uint32_t>(truncToInt32(minOf(maxOf(v + 0.5f, 0.0f), hi)));
}

// Grey nodes carry one value. Filling the four components lets them use the same fields as colour
// nodes.
inline void broadcast(float v, float* out) { out[0] = out[1] = out[2] = out[3] = v; }

// Bytes of a gradient map's key list as its executor reads it: at least one
// key, since the baking starts from a copy of the first.
inline uint64_t gradientKeyBytes(const NodeParams& p) {
    // Depends on the type, kind, bake and count fields, which must be set before the call. A grey
    // key of kind 0 without floatBake is 2 + 2 = 4 bytes; a colour key of kind 1 is 2 + 4 + 2 = 8,
    // so five of them take 40. Kind 2 uses 32-bit components whatever floatBake says.
    const uint64_t channels = nodeTypeIsColor(p.nodeType) ? 4 : 1;
    uint64_t key;
    if (p.gradientKind == 2)
        key = 4 * (1 + channels);
    else if (p.floatBake)
        key = 4 * (1 + channels + (p.gradientKind == 1 ? 1 : 0));
    else
        key = 2 + (channels == 4 ? 4 : 2) + (p.gradientKind == 1 ? 2 : 0);
    return key * (p.keyCount ? p.keyCount : 1);
}

// Must come before header, which tests headFlags, and before any test of the node's colour, which
// reads nodeType. The size byte stored here is raw and may still be replaced or capped.
template <class W>
void begin(W& w, NodeParams* p, uint32_t formatSelector, uint32_t fourValues) {
    p->nodeType = w.rec[0] & kNodeTypeMask;
    p->sizeByte = w.rec[1];
    p->formatSelector = static_cast<uint8_t>(formatSelector);
    p->headFlags = fourValues ? kHeadFlagFourValues : 0;
}

template <class W>
void header(W& w, uint64_t& cur, uint32_t sizeFunction, NodeParams* p) {
    // The order is fixed by the record: the size function's word, then the four values. Reading
    // them the other way round would take a code offset for data.
    if (sizeFunction) {
        w.sizeFunction(w.word(cur), p);
        cur += 4;
    }
    if (p->headFlags & 0xF0) {
        // The values are stored as 16-bit halves and widened, so the block takes 8 bytes, not 16.
        for (unsigned i = 0; i < 4; ++i) p->fourValues[i] = w.half(cur + 2 * i);
        cur += 8;
    }
    // Runs without a size function too, so the record's own size byte is capped as well. It comes
    // before the parameters, so that their functions are called with the node's final size in
    // place.
    w.applySize(p);
}

// Reads one scalar by its source code. Constant and function each take one word; other codes, 3
// included, give the default and leave the cursor where it is.
template <class W>
float param(W& w, uint64_t& cur, uint32_t source, float defaultValue) {
    if (source == ParamSourceConstant) {
        const float v = w.wordFloat(cur);
        cur += 4;
        return v;
    }
    if (source == ParamSourceFunction) {
        // The word is a code offset, and only the first component of the result is used.
        const float v = w.call(w.word(cur)).f[0];
        cur += 4;
        return v;
    }
    return defaultValue;
}

// The number of words taken depends on the source: with a count of 4, constants advance the cursor
// by 16 bytes, a function by 4 and a default by 0. A wrong source code would thus misplace every
// later parameter.
template <class W>
void paramVector(W& w, uint64_t& cur, uint32_t source, uint32_t count, const float* defaults, float* out) {
    if (source == ParamSourceConstant) {
        for (uint32_t i = 0; i < count; ++i) {
            // Moved as a word, so the bits reach the output unchanged.
            const uint32_t v = w.word(cur + 4 * i);
            std::memcpy(&out[i], &v, 4);
        }
        cur += 4 * count;
    } else if (source == ParamSourceFunction) {
        const FunctionResult& r = w.call(w.word(cur));
        cur += 4;
        // Copied at once, because a later call reuses the result area.
        std::memcpy(out, r.u, 4 * count);
    } else {
        std::memcpy(out, defaults, 4 * count);
    }
}

// A colour of a colour node: code 3 is one word of four bytes R, G, B, A.
template <class W>
void colorParam(W& w, uint64_t& cur, uint32_t source, const float* defaults, float* out) {
    if (source == ParamSourcePacked) {
        const uint32_t v = w.word(cur);
        cur += 4;
        // The lowest byte is red. The word 0x80FF0000 gives 0, 0, 1 and about 0.502.
        for (unsigned i = 0; i < 4; ++i) out[i] = static_cast<float>((v >> (8 * i)) & 0xFF) * (1.0f / 255.0f);
        return;
    }
    // The other three codes read four components, as for a plain vector.
    paramVector(w, cur, source, 4, defaults, out);
}

// The two per-axis factors.
template <class W>
void factors(W& w, uint64_t& cur, uint32_t source, NodeParams* p) {
    // Read into a local pair and then split over the two fields. A factor the record does not give
    // is 1.
    float f[2];
    paramVector(w, cur, source, 2, nodeParamDefaults.one, f);
    p->factorX = f[0];
    p->factorY = f[1];
}

// A splat-tree range pair: a pair whose maximum is not above its minimum
// (NaN included) becomes (0, 1).
template <class W>
void boundsParam(W& w, uint64_t& cur, uint32_t source, float* out) {
    paramVector(w, cur, source, 4, nodeParamDefaults.unitRanges, out);
    // Written as a negated comparison so that NaN also lands here. The two pairs are judged
    // separately: (0.2, 0.8, 0.5, 0.5) keeps its first pair and has the second replaced by (0, 1).
    if (!(out[1] > out[0])) {
        out[0] = 0.0f;
        out[1] = 1.0f;
    }
    if (!(out[3] > out[2])) {
        out[2] = 0.0f;
        out[3] = 1.0f;
    }
}

// ---- Node types ---------------------------------------------------------------------

template <class W>
void gradientMap(W& w, NodeParams* p) {
    // Has its variable words before the header block, unlike the blend walk: the optional argument
    // and the key offset come first.
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    begin(w, p, bits2(b2, 2), bit(b3, 7));
    p->inputNode0 = w.node(w.word(4));
    p->gradientKind = bits2(b3, 5);
    p->floatBake = bit(b3, 4);
    p->keyCount = w.half(8);
    p->wrap = bit(b3, 3);
    uint64_t cur = 12;
    // Only kind 2 stores this argument, which moves the key offset from byte 12 to byte 16.
    if (p->gradientKind == 2) {
        p->gradientArg = w.wordFloat(cur);
        cur += 4;
    }
    // The length is computed from the fields filled above, so this line cannot move up.
    p->keys[0] = w.blobAt(w.word(cur), gradientKeyBytes(*p));
    cur += 4;
    header(w, cur, bit(b2, 4), p);
}

template <class W>
void blend(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3], b4 = w.byte(4);
    begin(w, p, bits2(b2, 2), bit(b2, 0));
    p->blendMode = b4 >> 4;
    // The field has four bits but only modes 0 to 11 exist; 12 to 15 are what this refuses in the
    // checking walk.
    w.require(p->blendMode < kBlendModeCount);
    // Rearranges the record's bits into the kBlendFlag layout. A byte 3 of 0x34 sets bit 0, the
    // mask bit 4 and bit 5, giving 0x31. The clip bits are added below, once the clip form is
    // known.
    uint32_t flags = bit(b3, 5) | bit(b3, 4) << 4 | bits2(b3, 2) << 5;
    p->inputNode0 = w.node(w.word(8));
    p->inputNode1 = w.node(w.word(12));
    uint64_t cur = 16;
    header(w, cur, bit(b2, 4), p);
    // The mask's node index exists only with this flag and lies between the header block and the
    // opacity.
    if (flags & kBlendFlagMask) {
        p->inputNode2 = w.node(w.word(cur));
        cur += 4;
    }
    p->opacity = param(w, cur, bits2(b3, 6), 1.0f);
    // The clip comes as a rectangle, a blob offset or a value slot, or is absent, in which case no
    // word is read.
    switch (bits2(b3, 0)) {
        case 1: {
            const uint32_t a = w.word(cur), b = w.word(cur + 4);
            cur += 8;
            // Two 16-bit sides per word, low half first. A word of 0x80004000 gives 16384 and
            // 32768, that is 0.5 and 1.0 of the image side.
            p->clipRect[0] = a & 0xFFFF;
            p->clipRect[1] = a >> 16;
            p->clipRect[2] = b & 0xFFFF;
            p->clipRect[3] = b >> 16;
            flags |= kBlendFlagClipRect;
            break;
        }
        case 2:
            p->clipPointer = w.blobAt(w.word(cur), 1);
            cur += 4;
            flags |= kBlendFlagClipPointer;
            break;
        // Sets the same flag as a clip in the blob but leaves clipPointer null, which is how a
        // reader knows to use clipSlot instead.
        case 3:
            p->clipSlot = w.slot(w.word(cur), 2);
            cur += 4;
            flags |= kBlendFlagClipPointer;
            break;
        default:
            break;
    }
    p->blendFlags = flags;
}

template <class W>
void affineTransform(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3], b4 = w.byte(4);
    begin(w, p, bits2(b2, 3), bit(b2, 0));
    p->tiling = bits2(b2, 1);
    p->inputNode0 = w.node(w.word(8));
    // Five bits with two reserved values: 31 means no level, 30 means a function gives it, and 0
    // to 29 are the level itself.
    const uint32_t mip = b4 & 31;
    p->hasMipLevel = mip != 31;
    p->bilinear = static_cast<uint8_t>(bit(b3, 1));
    uint64_t cur = 12;
    header(w, cur, bit(b3, 0), p);
    if (mip == 30) {
        // Rounded and held within 0 to 255, so odd function results such as NaN still give a
        // defined level.
        p->mipLevel = static_cast<uint16_t>(roundClamped(w.call(w.word(cur)).f[0], 255.0f));
        cur += 4;
    } else if (mip < 30) {
        p->mipLevel = static_cast<uint16_t>(mip);
    }

    // Forms 0 to 2 are ordinary parameter sources for the full matrix. Form 3 stores the two
    // diagonal scales, and 4 to 7 store them as signed powers of two. In the last two cases the
    // other entries stay 0 from the zero-fill.
    const uint32_t matrixForm = (b3 >> 2) & 7;
    if (matrixForm < 3) {
        paramVector(w, cur, matrixForm, 4, nodeParamDefaults.identity, p->matrix);
    } else if (matrixForm == 3) {
        p->matrix[0] = w.wordFloat(cur);
        p->matrix[3] = w.wordFloat(cur + 4);
        cur += 8;
    } else {
        // Exponents from the record: ldexpf keeps every byte value defined.
        p->matrix[0] = std::ldexp(1.0f, static_cast<int8_t>(w.byte(6)));
        p->matrix[3] = std::ldexp(1.0f, static_cast<int8_t>(w.byte(7)));
        // These are also the low two bits of the form: 4 negates nothing, 5 the first scale, 6 the
        // second and 7 both. An exponent byte of 0xFF is -1, so form 5 turns it into -0.5.
        if (bit(b3, 2)) p->matrix[0] = -p->matrix[0];
        if (bit(b3, 3)) p->matrix[3] = -p->matrix[3];
    }

    // Codes 0 to 2 are parameter sources and 4 to 7 are signed powers of two. Code 3 takes no word
    // and leaves the zero-filled offset.
    const uint32_t offsetForm = b4 >> 5;
    if (offsetForm < 3) {
        paramVector(w, cur, offsetForm, 2, nodeParamDefaults.zero, p->offset);
    } else if (offsetForm >= 4) {
        const uint32_t e = w.word(cur);
        cur += 4;
        // Two signed 16-bit exponents share the word. 0xFFFEFFFF holds -1 and -2, so the offsets
        // are 0.5 and 0.25 before their signs.
        p->offset[0] = std::ldexp(1.0f, static_cast<int16_t>(e & 0xFFFF));
        p->offset[1] = std::ldexp(1.0f, static_cast<int16_t>(e >> 16));
        if (bit(b4, 5)) p->offset[0] = -p->offset[0];
        if (bit(b4, 6)) p->offset[1] = -p->offset[1];
    }

    // Codes 4 and 5 are shorthands without a word, for four ones and for opaque black. Codes 6 and
    // 7 leave the border at zero.
    const uint32_t borderForm = b3 >> 5;
    if (borderForm <= 3) {
        if (nodeTypeIsColor(p->nodeType))
            colorParam(w, cur, borderForm, nodeParamDefaults.zero, p->borderColor);
        else
            broadcast(param(w, cur, borderForm, 0.0f), p->borderColor);
    } else if (borderForm == 4) {
        broadcast(1.0f, p->borderColor);
    } else if (borderForm == 5) {
        std::memcpy(p->borderColor, nodeParamDefaults.opaqueBlack, sizeof p->borderColor);
    }
}

template <class W>
void colorToGrey(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    begin(w, p, bits2(b2, 2), bit(b2, 1));
    p->inputNode0 = w.node(w.word(4));
    p->flatten = bit(b2, 0);
    uint64_t cur = 8;
    header(w, cur, bit(b2, 4), p);
    // Four weights are read for grey and colour inputs alike, and they come before the flatten
    // value in the record.
    paramVector(w, cur, bits2(b3, 6), 4, nodeParamDefaults.greyWeights, p->weights);
    p->flattenGrey = param(w, cur, bits2(b3, 4), 1.0f);
}

template <class W>
void channelShuffle(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2];
    begin(w, p, bits2(b2, 2), bit(b2, 1));
    p->inputNode0 = w.node(w.word(8));
    p->inputNode1 = w.node(w.word(12));
    // The selectors fill bytes 4 to 7, which is why the node words start at 8.
    for (unsigned i = 0; i < 4; ++i) {
        p->channelSelectors[i] = w.byte(4 + i);
        w.require(p->channelSelectors[i] <= 7);
    }
    uint64_t cur = 16;
    header(w, cur, bit(b2, 4), p);
}

template <class W>
void splatTree(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3], b4 = w.byte(4);
    begin(w, p, bits2(b2, 3), bit(b4, 7));
    p->tiling = bits2(b3, 0);
    const uint32_t backgroundSource = bits2(b3, 4);
    p->backgroundFromInput = backgroundSource == 3;
    p->splatOption = bit(b4, 0);
    p->patternImageCount = w.half(6);
    // Kept aside until the end, since the check of the tree gets the finished params.
    const uint32_t root = w.word(8);
    uint64_t cur = 12;
    header(w, cur, bit(b4, 2), p);
    // Any change to the words from here to the background input has to be repeated in
    // decodeSplatTreeLists, which finds them without this walk.
    if (bit(b4, 1)) {
        p->functionImageCount = w.word(cur);
        p->functionImageNodes = w.imageListAt(cur + 4, p->functionImageCount);
        cur += 4 + 4ull * p->functionImageCount;
    }
    // Present without a flag: the count may be 0, and then nothing is read. The index list follows
    // directly, because its count is in the fixed bytes.
    p->patternImageNodes = w.imageListAt(cur, p->patternImageCount);
    cur += 4ull * p->patternImageCount;
    // An input takes exactly one word. Otherwise a colour node reads up to four and a grey node up
    // to one, so the type decides where the next parameter lies.
    if (p->backgroundFromInput) {
        p->inputNode0 = w.node(w.word(cur));
        cur += 4;
    } else if (nodeTypeIsColor(p->nodeType)) {
        paramVector(w, cur, backgroundSource, 4, nodeParamDefaults.zero, p->background);
    } else {
        broadcast(param(w, cur, backgroundSource, 0.0f), p->background);
    }
    p->levelWeightBase = param(w, cur, bits2(b3, 6), 1.0f);
    p->intensity = param(w, cur, bits2(b3, 2), 1.0f);
    boundsParam(w, cur, bits2(b4, 5), p->treeBounds);
    boundsParam(w, cur, bits2(b4, 3), p->wrapBounds);
    // A root offset of 0 means there is no tree, and treeRoot is null.
    p->treeRoot = root ? w.blobAt(root, 4) : nullptr;
    if (root) w.splatTree(root, *p);
    // Taken last, because the functions called above may have changed the environment's seed.
    p->seed = w.seed();
}

template <class W>
void vectorShape(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    begin(w, p, bits2(b2, 3), bit(b3, 7));
    const uint32_t backgroundSource = bits2(b3, 5);
    p->backgroundFromInput = backgroundSource == 3;
    const uint32_t list = w.word(4);
    // The word at 4 is either a value slot or a blob offset. With a slot, shapeCommands stays
    // null.
    if (bit(b3, 4)) {
        p->shapeInputSlot = w.slot(list, 2);
    } else {
        p->shapeCommands = w.blobAt(list, 1);
        w.shapeList(list);
    }
    uint64_t cur = 8;
    header(w, cur, bit(b3, 3), p);
    if (p->backgroundFromInput) {
        // The cursor is not advanced, as this is the last word the walk reads.
        p->inputNode0 = w.node(w.word(cur));
    } else if (nodeTypeIsColor(p->nodeType)) {
        paramVector(w, cur, backgroundSource, 4, nodeParamDefaults.zero, p->background);
    } else {
        broadcast(param(w, cur, backgroundSource, 0.0f), p->background);
    }
}

template <class W>
void flatColor(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    begin(w, p, bits2(b2, 3), bit(b2, 2));
    uint64_t cur = 4;
    header(w, cur, bit(b3, 7), p);
    // A colour node without a given colour is opaque black. A grey one is 0 in all four
    // components, alpha included.
    if (nodeTypeIsColor(p->nodeType))
        colorParam(w, cur, bits2(b2, 0), nodeParamDefaults.opaqueBlack, p->color);
    else
        broadcast(param(w, cur, bits2(b2, 0), 0.0f), p->color);
}

template <class W>
void warp(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    begin(w, p, bits2(b2, 2), bit(b3, 7));
    p->tiling = bits2(b2, 0);
    p->inputNode0 = w.node(w.word(4));
    p->inputNode1 = w.node(w.word(8));
    uint64_t cur = 12;
    header(w, cur, bit(b2, 4), p);
    factors(w, cur, bits2(b3, 4), p);
    // This flag marks two words that are stepped over unread. Without the step, intensity would be
    // taken from the first of them.
    if (bit(b3, 6)) cur += 8;
    p->intensity = param(w, cur, bits2(b3, 0), 1.0f);
}

template <class W>
void emboss(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3], b4 = w.byte(4);
    begin(w, p, bits2(b2, 2), bit(b3, 7));
    p->tiling = bits2(b2, 0);
    p->inputNode0 = w.node(w.word(8));
    p->inputNode1 = w.node(w.word(12));
    uint64_t cur = 16;
    header(w, cur, bit(b2, 4), p);
    // The sources for factors and intensity are in bytes 3 and 4, but the words follow the order
    // of these calls, not that of the bits.
    factors(w, cur, bits2(b3, 4), p);
    if (bit(b3, 6)) cur += 8;
    p->intensity = param(w, cur, bits2(b4, 6), 5.0f);
    p->angle = param(w, cur, bits2(b4, 4), 0.0f);
    if (nodeTypeIsColor(p->nodeType)) {
        colorParam(w, cur, bits2(b4, 2), nodeParamDefaults.highlight, p->highlightColor);
        // Clears an alpha that a constant, packed or computed highlight may bring along. The
        // default is 0 there already.
        p->highlightColor[3] = 0.0f;
        colorParam(w, cur, bits2(b4, 0), nodeParamDefaults.zero, p->shadowColor);
    } else {
        broadcast(param(w, cur, bits2(b4, 2), 1.0f), p->highlightColor);
        broadcast(param(w, cur, bits2(b4, 0), 0.0f), p->shadowColor);
    }
}

template <class W>
void controlBlur(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    // Flag positions belong to the type: here the format is in byte 3 and the size function in its
    // bit 0, where warp keeps both in byte 2.
    begin(w, p, bits2(b3, 5), bit(b2, 2));
    p->tiling = bits2(b2, 3);
    p->inputNode0 = w.node(w.word(4));
    p->inputNode1 = w.node(w.word(8));
    uint64_t cur = 12;
    header(w, cur, bit(b3, 0), p);
    factors(w, cur, bits2(b2, 0), p);
    p->intensity = param(w, cur, bits2(b3, 3), 1.0f);
    p->angle = param(w, cur, bits2(b3, 1), 0.0f);
}

template <class W>
void blur(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    begin(w, p, bits2(b3, 0), bit(b2, 2));
    p->tiling = bits2(b2, 3);
    p->inputNode0 = w.node(w.word(4));
    uint64_t cur = 8;
    header(w, cur, bit(b3, 2), p);
    factors(w, cur, bits2(b2, 0), p);
    // The default is 10 here, against 1 for the control blur.
    p->intensity = param(w, cur, bits2(b3, 3), 10.0f);
}

template <class W>
void directionalBlur(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    begin(w, p, bits2(b3, 6), bit(b2, 2));
    p->tiling = bits2(b2, 3);
    p->inputNode0 = w.node(w.word(4));
    uint64_t cur = 8;
    header(w, cur, bit(b3, 0), p);
    factors(w, cur, bits2(b2, 0), p);
    // Intensity is read before angle although both are optional. If both are functions, they also
    // run in that order.
    p->intensity = param(w, cur, bits2(b3, 4), 10.0f);
    p->angle = param(w, cur, bits2(b3, 2), 0.0f);
}

template <class W>
void directionalWarp(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    begin(w, p, bits2(b2, 2), bit(b3, 7));
    p->tiling = bits2(b2, 0);
    p->inputNode0 = w.node(w.word(4));
    p->inputNode1 = w.node(w.word(8));
    uint64_t cur = 12;
    header(w, cur, bit(b2, 4), p);
    factors(w, cur, bits2(b3, 4), p);
    if (bit(b3, 6)) cur += 8;
    // A single bit chooses between constant and function, so a word is always present and the
    // default is not reached.
    p->intensity = param(w, cur, bit(b3, 2) ? ParamSourceFunction : ParamSourceConstant, 0.0f);
    p->angle = param(w, cur, bits2(b3, 0), 0.0f);
}

template <class W>
void sharpen(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    begin(w, p, bits2(b2, 2), bit(b3, 7));
    p->tiling = bits2(b2, 0);
    p->inputNode0 = w.node(w.word(4));
    uint64_t cur = 8;
    header(w, cur, bit(b2, 4), p);
    // The factor source sits one bit higher than in warp and emboss, at bits 5 and 6.
    factors(w, cur, bits2(b3, 5), p);
    p->intensity = param(w, cur, bits2(b3, 1), 1.0f);
}

template <class W>
void hsl(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    begin(w, p, bits2(b2, 2), bit(b3, 7));
    p->inputNode0 = w.node(w.word(4));
    uint64_t cur = 8;
    header(w, cur, bit(b2, 4), p);
    // The three values default to 0.5 and follow each other without gaps, so a defaulted one takes
    // no space.
    p->hue = param(w, cur, bits2(b3, 5), 0.5f);
    p->saturation = param(w, cur, bits2(b3, 3), 0.5f);
    p->lightness = param(w, cur, bits2(b3, 1), 0.5f);
}

template <class W>
void levels(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    begin(w, p, bits2(b2, 2), bit(b2, 1));
    p->inputNode0 = w.node(w.word(4));
    uint64_t cur = 8;
    header(w, cur, bit(b2, 4), p);
    const bool color = nodeTypeIsColor(p->nodeType);
    const uint32_t n = color ? 4 : 1;
    float* vectors[5] = {p->inLow, p->inHigh, p->midtone, p->outLow, p->outHigh};
    // The first two vectors have one source bit and are therefore always in the record; the other
    // three may be defaults. With five constant vectors a grey node reads 20 bytes and a colour
    // node 80.
    const uint32_t sources[5] = {bit(b2, 0) ? ParamSourceFunction : ParamSourceConstant,
                                 bit(b3, 7) ? ParamSourceFunction : ParamSourceConstant, bits2(b3, 5), bits2(b3, 3),
                                 bits2(b3, 1)};
    const float* defaults[5] = {nodeParamDefaults.zero, nodeParamDefaults.zero, nodeParamDefaults.half,
                                nodeParamDefaults.zero, nodeParamDefaults.one};
    for (unsigned i = 0; i < 5; ++i) {
        paramVector(w, cur, sources[i], n, defaults[i], vectors[i]);
        // The first component is passed by value, so spreading it over its own vector works.
        if (!color) broadcast(vectors[i][0], vectors[i]);
    }
    p->levelsOption = bit(b3, 0);
}

template <class W>
void bitmap(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    begin(w, p, bits2(b3, 6), bit(b2, 4));
    p->embeddedFormat = b3 & 63;
    p->embeddedVariant = bits2(b2, 0);
    p->fromInput = bit(b2, 3);
    const uint32_t source = w.word(4);
    uint64_t cur = 8;
    // The word at 4 is a value slot in this case, and four default colour floats follow it. That
    // moves the header block from byte 8 to byte 24.
    if (p->fromInput) {
        p->inputSlot = source;
        p->inputImage = reinterpret_cast<const InputImageDesc*>(w.slotPointer(source, ValueTypeImage));
        for (unsigned i = 0; i < 4; ++i) p->defaultColor[i] = w.wordFloat(8 + 4 * i);
        cur = 24;
    } else if (source != 0xFFFFFFFFu) {
        p->resource = w.resource(source, &p->resourceBytes);
    }
    header(w, cur, bit(b2, 2), p);
    // Follows the header, so the check sees the final size. The flag tells it whether a size
    // function was involved.
    w.bitmapResource(*p, bit(b2, 2));
}

template <class W>
void text(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3], b4 = w.byte(4);
    begin(w, p, bits2(b2, 3), bit(b2, 1));
    TextParams& t = p->text;
    p->tiling = bits2(b4, 0);
    const uint32_t backgroundSource = bits2(b3, 6);
    const bool backgroundFromInput = backgroundSource == 3;
    uint32_t alignment = bits2(b4, 4);
    const uint32_t string = w.word(8);
    const uint32_t font = w.word(12);
    // A string from a value slot ends with a 0 and must be counted. One in the blob starts with
    // its count, so its code points begin 4 bytes later. Offset 0 means no string and leaves the
    // count at 0.
    if (bit(b4, 3)) {
        t.codePoints = reinterpret_cast<const uint32_t*>(w.slotPointer(string, ValueTypeString));
        t.codePointCount = w.countCodePoints(t.codePoints);
    } else if (string != 0) {
        t.codePointCount = w.blobWord(string);
        t.codePoints = reinterpret_cast<const uint32_t*>(w.blobAt(uint64_t{string} + 4, 4ull * t.codePointCount));
    }
    // A slot holds the key and the face in two adjacent words. A font in the blob has its key at
    // the offset and its bytes 8 further on, while the face comes from the record's bytes 6 and 7.
    if (bit(b4, 2)) {
        t.fontKey = w.slotWord(font, 0, ValueTypeFont);
        t.fontFace = w.slotWord(font, 1, ValueTypeFont);
    } else {
        if (font != 0) {
            t.fontKey = w.blobWord(font);
            t.fontBytes = w.blobAt(uint64_t{font} + 8, 0);
        }
        t.fontFace = w.half(6);
    }
    uint64_t cur = 16;
    header(w, cur, bit(b2, 0), p);
    if (backgroundFromInput) {
        p->inputNode0 = w.node(w.word(cur));
        cur += 4;
    } else if (nodeTypeIsColor(p->nodeType)) {
        paramVector(w, cur, backgroundSource, 4, nodeParamDefaults.opaqueBlack, t.background);
    } else {
        // Spreads the grey value over the four components first, then makes alpha opaque.
        broadcast(param(w, cur, backgroundSource, 0.0f), t.background);
        t.background[3] = 1.0f;
    }
    if (nodeTypeIsColor(p->nodeType)) {
        colorParam(w, cur, bits2(b3, 4), nodeParamDefaults.one, t.textColor);
    } else {
        broadcast(param(w, cur, bits2(b3, 4), 1.0f), t.textColor);
        t.textColor[3] = 1.0f;
    }
    paramVector(w, cur, bits2(b3, 2), 4, nodeParamDefaults.identity, t.matrix);
    paramVector(w, cur, bits2(b3, 0), 2, nodeParamDefaults.zero, t.position);
    t.size = param(w, cur, bits2(b4, 6), 0.25f);
    // Code 3 means that a function gives the alignment. Its word is the last one, so it can only
    // be read here, and the result is held within 0 to 2.
    if (alignment == 3) {
        alignment = roundClamped(w.call(w.word(cur)).f[0], 2.0f);
        cur += 4;
    }
    // The alignment starts at bit 2, so a value of 2 adds 8.
    t.textFlags = (backgroundFromInput ? kTextFlagBackgroundFromInput : 0u) | alignment << 2;
}

template <class W>
void normalMap(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3], b4 = w.byte(4);
    begin(w, p, bits2(b2, 2), bit(b3, 6));
    p->tiling = bits2(b2, 0);
    p->inputNode0 = w.node(w.word(8));
    uint64_t cur = 12;
    header(w, cur, bit(b2, 4), p);
    factors(w, cur, bits2(b3, 4), p);
    p->intensity = param(w, cur, bits2(b3, 2), 1.0f);
    // Code 0 gives no setting, 1 an explicit off, 2 an explicit on, and 3 asks a function.
    // flipYGiven separates the first two, which both leave flipY at 0.
    const uint32_t flip = bits2(b3, 0);
    p->flipYGiven = flip != 0;
    if (flip == 2) {
        p->flipY = 1;
    } else if (flip == 3) {
        // The result is tested as an integer word, so any set bit counts as on.
        p->flipY = w.call(w.word(cur)).u[0] != 0;
        cur += 4;
    }
    // Only code 2 calls a function and takes a word; the others are stored as they are.
    const uint32_t alpha = bits2(b4, 0);
    if (alpha == 2) {
        p->alphaOption = w.call(w.word(cur)).u[0] != 0;
        cur += 4;
    } else {
        p->alphaOption = alpha;
    }
}

template <class W>
void imageGradientMap(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    begin(w, p, bits2(b2, 2), bit(b3, 7));
    p->inputNode0 = w.node(w.word(4));
    p->inputNode1 = w.node(w.word(8));
    // Gives 0 or 64, not 0 or 1, so it has to be tested for being nonzero.
    p->wrap = b3 & 0x40;
    p->axis = bit(b3, 3);
    uint64_t cur = 12;
    header(w, cur, bit(b2, 4), p);
    p->position = param(w, cur, bits2(b3, 4), 0.0f);
}

template <class W>
void pixelFunction(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    // This type has no four values: the flag is passed as 0, so the header skips no block for
    // them.
    begin(w, p, bits2(b2, 2), 0);
    p->valueComponents = b3 >> 5;
    // A value is at most four words; larger counts are refused at load.
    w.require(p->valueComponents <= kMaxValueComponents);
    uint64_t cur = 4;
    header(w, cur, bit(b2, 4), p);
    // Stored for the executor, not run here.
    p->function = w.function(w.word(cur));
    cur += 4;
    if (bit(b2, 0)) {
        // The count is 16 bits wide but takes a full word, hence the list at 4 bytes on.
        p->functionImageCount = w.half(cur);
        p->functionImageNodes = w.imageListAt(cur + 4, p->functionImageCount);
        cur += 4 + 4ull * p->functionImageCount;
    }
    if (bit(b2, 1)) {
        // Run for its effect on the environment, as its result is dropped. It must come before the
        // seed is read below.
        w.call(w.word(cur));
        cur += 4;
    }
    p->seed = w.seed();
}

template <class W>
void distance(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3], b4 = w.byte(4);
    begin(w, p, bits2(b2, 2), bit(b3, 7));
    p->tiling = bits2(b2, 0);
    p->inputNode0 = w.node(w.word(8));
    p->hasSecondInput = b3 & 4;
    p->falloffOn = b3 & 8;
    uint64_t cur = 12;
    // The second input's index sits ahead of the header block, so its presence moves the block
    // from byte 12 to 16.
    if (p->hasSecondInput) {
        p->inputNode1 = w.node(w.word(12));
        cur = 16;
    }
    header(w, cur, bit(b2, 4), p);
    factors(w, cur, bits2(b3, 4), p);
    p->maxDistance = param(w, cur, bits2(b3, 0), 10.0f);
    uint32_t metric;
    // Three set bits mean a function gives the metric; otherwise the low two bits are the code.
    if ((b4 & 7) == 7) {
        // NaN and results beyond 64 bits truncate to INT64_MIN, whose low half is 0.
        metric = static_cast<uint32_t>(truncToInt64(w.call(w.word(cur)).f[0] + 0.5f));
        cur += 4;
    } else {
        metric = b4 & 3;
    }
    // The comparison is unsigned, so values from 2 up and negative ones both become 2. A result of
    // -3 turns into -2.5, truncates to -2, wraps to a large number and gives 2.
    p->metric = metric <= 1 ? metric : 2;
}

template <class W>
void curve(W& w, NodeParams* p) {
    const uint8_t b2 = w.rec[2], b3 = w.rec[3];
    begin(w, p, bits2(b2, 2), bit(b3, 7));
    p->inputNode0 = w.node(w.word(4));
    // A colour node has five lists and a grey node one, which matches kMaxCurveCount.
    p->curveCount = nodeTypeIsColor(p->nodeType) ? 5 : 1;
    p->wrap = bit(b3, 6);
    p->noInput = bit(b3, 5);
    uint64_t at = w.word(12);
    // The lists lie back to back in the blob, so each position depends on the counts before it. A
    // list at 100 with 2 keys has them at 104, and the next list starts at 104 + 48 = 152. The
    // 64-bit product keeps a large count from wrapping.
    for (uint32_t c = 0; c < p->curveCount; ++c) {
        const uint32_t n = w.blobWord(at);
        p->keyCounts[c] = n;
        p->keys[c] = w.blobAt(at + 4, uint64_t{n} * kCurveKeyBytes);
        at += 4 + uint64_t{n} * kCurveKeyBytes;
    }
    uint64_t cur = 16;
    header(w, cur, bit(b2, 4), p);
}

// Runs the walk of a record's type; false for types without a decoder.
template <class W>
bool walkNode(W& w, NodeParams* p) {
    // Must match nodeDecoders, or the two routes would read one record differently. Types 28 and
    // 36 and those from 46 up give false without touching p, which is otherwise expected to be
    // zero-filled.
    switch (w.rec[0] & kNodeTypeMask) {
        case 0: case 1: gradientMap(w, p); return true;
        case 2: case 3: blend(w, p); return true;
        case 4: case 5: affineTransform(w, p); return true;
        case 6: colorToGrey(w, p); return true;
        case 7: channelShuffle(w, p); return true;
        case 8: case 9: splatTree(w, p); return true;
        case 10: case 11: vectorShape(w, p); return true;
        case 12: case 13: flatColor(w, p); return true;
        case 14: case 15: warp(w, p); return true;
        case 16: case 17: emboss(w, p); return true;
        case 18: case 19: controlBlur(w, p); return true;
        case 20: case 21: blur(w, p); return true;
        case 22: case 23: directionalBlur(w, p); return true;
        case 24: case 25: directionalWarp(w, p); return true;
        case 26: case 27: sharpen(w, p); return true;
        case 29: hsl(w, p); return true;
        case 30: case 31: levels(w, p); return true;
        case 32: case 33: bitmap(w, p); return true;
        case 34: case 35: text(w, p); return true;
        case 37: normalMap(w, p); return true;
        case 38: case 39: imageGradientMap(w, p); return true;
        case 40: case 41: pixelFunction(w, p); return true;
        case 42: case 43: distance(w, p); return true;
        case 44: case 45: curve(w, p); return true;
        default: return false;
    }
}

}  // namespace recordwalk
}  // namespace quorvelin
