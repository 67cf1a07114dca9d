// What the text layout and drawing read of a text node: the node record's
// decoding fills this record.
#pragma once

#include <cstdint>

namespace quorvelin {

// Text flags.
constexpr uint32_t kTextFlagBackgroundFromInput = 0x02;
inline uint32_t textAlignment(uint32_t textFlags) { return (textFlags >> 2) & 3; }

struct TextParams {
    uint32_t textFlags;  // bit 1 background from input 0; bits 2-3 alignment
    float background[4];
    float textColor[4];
    const uint32_t* codePoints;
    uint32_t codePointCount;
    uint32_t fontKey;
    const uint8_t* fontBytes;
    uint32_t fontFace;
    float size;
    float matrix[4];
    float position[2];
};

}  // namespace quorvelin
