/*
 * Classifies 5-bit format codes, builds the x and y masks of the tiled layout and packs floats
 * into half precision, all without shared state.
 */
#include "core/pixel_format.h"

#include <cstring>

namespace quorvelin {

const uint8_t bitsPerPixelLog2[32] = {
    3, 4, 5, 6, 4, 5, 6, 7, 2, 3, 3, 2, 3,           // codes 0-12
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,  // no format
};

bool isColorFormat(uint8_t format) {
    const uint32_t code = format & kPixelFormatMask;
    // Of the block formats only BC4 is single-channel; codes with no format also return true here.
    if (code > 7) return code != PixelFormatBc4;
    return (code & 2) != 0;
}

bool isFloatFormat(uint8_t format) {
    const uint32_t code = format & kPixelFormatMask;
    return code < 8 && (code & 4) != 0;
}

TiledStepMasks tiledStepMasks(uint32_t log2Width, uint32_t log2Height) {
    // Tile-column bits of x: log2Width - 2 of them from bit 6 (none under 4 pixels).
    const uint32_t columnBits = log2Width > 2 ? log2Width - 2 : 0;
    // For a 64x32 image xMask is 0x3c3 and yMask 0x43c: they don't overlap and together cover all
    // 2048 indices.
    const uint32_t xMask = static_cast<uint32_t>(((uint64_t{1} << columnBits) - 1) << 6) | 3u;
    const uint32_t rowTiles = log2Height > 4 ? (1u << (log2Height - 4)) - 1u : 0u;
    const uint32_t yMask = static_cast<uint32_t>(uint64_t{rowTiles} << (log2Width + 4)) | 0x3cu;
    return TiledStepMasks{xMask, yMask};
}

uint16_t floatToHalf(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude >= 0x7f800000u) return static_cast<uint16_t>(sign | (magnitude == 0x7f800000u ? 0x7c00u : 0x7e00u));
    // Clearing the low 12 bits leaves bit 12 alone to decide the rounding when 0x1000 is added
    // below.
    const uint32_t kept = magnitude & ~0xfffu;
    float f;
    std::memcpy(&f, &kept, 4);
    // 2^-112 rebiases the exponent; denormal products flush to zero.
    constexpr uint32_t kRebias = 0x07800000u;
    float scale;
    std::memcpy(&scale, &kRebias, 4);
    float product = f * scale;
    uint32_t p;
    std::memcpy(&p, &product, 4);
    if (p < 0x00800000u) p = 0;
    p += 0x1000u;
    // Rounding can carry past the largest half, so 65520 and above become infinity. For 1.0, p is
    // 0x07801000 here and yields 0x3c00.
    if (p > 0x0f800000u) p = 0x0f800000u;
    return static_cast<uint16_t>(sign | (p >> 13));
}

}  // namespace quorvelin
