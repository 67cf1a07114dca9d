// Field-by-field comparison of decoded node parameters.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "graph/node_records.h"

namespace quorvelin::testing {

// Compares two NodeParams field by field on their raw bytes and reports the differing fields by
// name, so a failing test can say what changed. The macros turn each listed field into a name, an
// offset and a size, and differingFields walks that table. Padding between the listed fields is
// left out of the comparison. zeroParams supplies a cleared struct for decoders that are called
// directly and may leave some fields unset.
struct ParamsField {
    const char* name;
    size_t offset;
    size_t size;
};

#define QV_FIELD(f) ParamsField{#f, offsetof(NodeParams, f), sizeof(NodeParams::f)}
// Adds the offset of text to the member's own offset, so the result counts from the start of
// NodeParams like the other entries.
#define QV_TEXT_FIELD(f) ParamsField{"text." #f, offsetof(NodeParams, text) + offsetof(TextParams, f), sizeof(TextParams::f)}
// A field missing from this table is not compared, so a new member of NodeParams or TextParams
// needs an entry here.
inline const ParamsField kParamsFields[] = {
    QV_FIELD(nodeType), QV_FIELD(sizeByte), QV_FIELD(formatSelector), QV_FIELD(headFlags), QV_FIELD(fourValues),
    QV_FIELD(inputNode0), QV_FIELD(inputNode1), QV_FIELD(inputNode2), QV_FIELD(factorX), QV_FIELD(factorY),
    QV_FIELD(tiling), QV_FIELD(intensity), QV_FIELD(angle), QV_FIELD(wrap), QV_FIELD(seed), QV_FIELD(gradientKind),
    QV_FIELD(floatBake), QV_FIELD(keyCount), QV_FIELD(gradientArg), QV_FIELD(curveCount), QV_FIELD(noInput),
    QV_FIELD(keyCounts), QV_FIELD(keys), QV_FIELD(blendFlags), QV_FIELD(blendMode), QV_FIELD(opacity),
    QV_FIELD(clipRect), QV_FIELD(clipPointer), QV_FIELD(clipSlot), QV_FIELD(hasMipLevel), QV_FIELD(bilinear), QV_FIELD(mipLevel),
    QV_FIELD(matrix), QV_FIELD(offset), QV_FIELD(borderColor), QV_FIELD(flatten), QV_FIELD(weights),
    QV_FIELD(flattenGrey), QV_FIELD(channelSelectors), QV_FIELD(backgroundFromInput), QV_FIELD(splatOption),
    QV_FIELD(patternImageCount), QV_FIELD(functionImageCount), QV_FIELD(background), QV_FIELD(treeBounds),
    QV_FIELD(wrapBounds), QV_FIELD(levelWeightBase), QV_FIELD(treeRoot), QV_FIELD(functionImageNodes),
    QV_FIELD(patternImageNodes), QV_FIELD(shapeCommands), QV_FIELD(shapeInputSlot), QV_FIELD(color),
    QV_FIELD(highlightColor), QV_FIELD(shadowColor), QV_FIELD(hue), QV_FIELD(saturation), QV_FIELD(lightness),
    QV_FIELD(inLow), QV_FIELD(inHigh), QV_FIELD(midtone), QV_FIELD(outLow), QV_FIELD(outHigh),
    QV_FIELD(levelsOption), QV_FIELD(embeddedFormat), QV_FIELD(embeddedVariant), QV_FIELD(fromInput),
    QV_FIELD(resource), QV_FIELD(resourceBytes), QV_FIELD(inputImage), QV_FIELD(inputSlot),
    QV_FIELD(defaultColor), QV_TEXT_FIELD(textFlags), QV_TEXT_FIELD(background), QV_TEXT_FIELD(textColor),
    QV_TEXT_FIELD(codePoints), QV_TEXT_FIELD(codePointCount), QV_TEXT_FIELD(fontKey), QV_TEXT_FIELD(fontBytes),
    QV_TEXT_FIELD(fontFace), QV_TEXT_FIELD(size), QV_TEXT_FIELD(matrix), QV_TEXT_FIELD(position),
    QV_FIELD(flipY), QV_FIELD(flipYGiven), QV_FIELD(alphaOption), QV_FIELD(axis), QV_FIELD(position),
    QV_FIELD(valueComponents), QV_FIELD(function), QV_FIELD(hasSecondInput), QV_FIELD(falloffOn),
    QV_FIELD(metric), QV_FIELD(maxDistance),
};
#undef QV_FIELD
#undef QV_TEXT_FIELD

// The names of the fields whose bytes differ ("" when none do).
inline std::string differingFields(const NodeParams& a, const NodeParams& b) {
    // Equality is by bits: 0.0 and -0.0 differ, NaNs with equal bits match, and pointers are
    // compared by address, not by what they point to.
    std::string out;
    const auto* pa = reinterpret_cast<const uint8_t*>(&a);
    const auto* pb = reinterpret_cast<const uint8_t*>(&b);
    // Names come out in table order, each followed by a space, as in "hue lightness ".
    for (const ParamsField& f : kParamsFields)
        if (std::memcmp(pa + f.offset, pb + f.offset, f.size) != 0) (out += f.name) += ' ';
    return out;
}

inline NodeParams zeroParams() {
    NodeParams p;
    // Clears padding as well as fields. Pointers become null on the supported platforms, and
    // counts and flags start at 0.
    std::memset(static_cast<void*>(&p), 0, sizeof p);
    return p;
}

}  // namespace quorvelin::testing
