// Host pixel formats: the code space of textures that cross the interface,
// what each code becomes on export and on import, channel order and mip counts.
#pragma once

#include <cstdint>

namespace quorvelin {

// Bits 5 and 7 of a code have no effect on processing.
constexpr uint8_t kHostFormatMask = 0x5F;
constexpr uint8_t kNoPixelFormat = 0xFF;
constexpr uint8_t kChannelOrderIdentity = 0xE4;

enum HostFormatKind : uint8_t {
    HostFormatKindRaw = 0,
    HostFormatKindBlock = 1,
    HostFormatKindJpeg = 2,
};

enum HostChannelLayout : uint8_t {
    HostChannelLayoutRgba = 0,
    HostChannelLayoutRgbx = 1,
    HostChannelLayoutRgb = 2,
    HostChannelLayoutGrey = 3,
};

// One row of the format table, for a masked code.
struct HostFormatInfo {
    uint8_t code;
    uint8_t kind;           // HostFormatKind
    uint8_t layout;         // HostChannelLayout for raw codes
    uint8_t bytes;          // per pixel, or per 4x4 block; 0 for a JPEG stream
    uint8_t outputFormat;   // PixelFormat the export writes; kNoPixelFormat: not an output code
    uint8_t inputFormat;    // PixelFormat the import yields; kNoPixelFormat: not read
    uint16_t blockEncoder;  // opcode of the encoder kernel of a block output code, else 0
    uint8_t inputUsesChannelOrder;  // the 8-bit colour input codes
    uint8_t inputOpaqueAlpha;       // RGBx and RGB inputs arrive opaque
};

inline uint8_t maskHostFormat(uint8_t code) { return code & kHostFormatMask; }
inline uint8_t hostFormatKind(uint8_t code) { return code & 3; }

// The table row of a code after masking; null for codes outside the table.
const HostFormatInfo* hostFormatInfo(uint8_t code);
// The table, ascending by code.
const HostFormatInfo* hostFormatTable(uint32_t* count);

bool isBlockHostFormat(uint8_t code);
// Raw codes (every one of them is written, some as RGBA 8-bit) and the listed
// block codes. Other codes with bit 0 or 1 set have no output layout.
bool isOutputHostFormatAccepted(uint8_t code);

// What an output of this code is written as: its PixelFormat (block codes:
// their block format, encoded from RGBA 8-bit), bytes per pixel or block, and
// the channel order its descriptor carries. Unlisted raw codes are written as
// RGBA 8-bit, 4 bytes per pixel.
uint8_t outputPixelFormat(uint8_t code);
uint32_t outputBytesPerUnit(uint8_t code);
uint8_t outputChannelOrder(uint8_t code);

// The PixelFormat an input of this code is imported as; kNoPixelFormat when
// the code is not read (the import yields no image).
uint8_t inputPixelFormat(uint8_t code);
// Input channel order with 0 standing for the identity.
inline uint8_t normalizeChannelOrder(uint8_t order) { return order ? order : kChannelOrderIdentity; }
// Source channel of output channel i (R, G, B, A for 0 to 3).
inline uint32_t channelSource(uint8_t order, uint32_t channel) { return (order >> (2 * channel)) & 3u; }

// Levels of an output: mip field 0 is the full chain, max(log2 w, log2 h) + 1;
// 1 to 15 is that many levels.
uint32_t outputMipLevelCount(uint32_t mipField, uint32_t log2Width, uint32_t log2Height);
// log2 size of one side at a level: reduced by the level, not below 0, and for
// block codes not below one block (4 pixels) unless level 0 is smaller.
uint32_t mipLevelLog2(uint32_t log2Size, uint32_t level, bool block);
// Packed bytes of one level of a texture of the output code.
uint64_t hostLevelBytes(uint8_t code, uint32_t log2Width, uint32_t log2Height);
uint64_t hostRowBytes(uint8_t code, uint32_t log2Width);

}  // namespace quorvelin
