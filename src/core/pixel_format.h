// Pixel formats, the tiled layout and the helpers every layer shares.
#pragma once

#include <cstdint>

namespace quorvelin {

enum PixelFormat : uint8_t {
    PixelFormatL8 = 0,
    PixelFormatL16 = 1,
    PixelFormatRgba8 = 2,
    PixelFormatRgba16 = 3,
    PixelFormatL16F = 4,
    PixelFormatL32F = 5,
    PixelFormatRgba16F = 6,
    PixelFormatRgba32F = 7,
    PixelFormatBc1 = 8,
    PixelFormatBc2 = 9,
    PixelFormatBc3 = 10,
    PixelFormatBc4 = 11,
    PixelFormatBc5 = 12,
};

constexpr uint8_t kPixelFormatMask = 0x1f;
constexpr uint8_t LinearLayoutFlag = 0x20;
constexpr uint16_t L16One = 32767;

// log2 of the bits per pixel for every 5-bit code. Codes without a format
// (13 to 31, the null image's 0x1f among them) size as 8 bits per pixel so
// that no lookup reads past the table.
extern const uint8_t bitsPerPixelLog2[32];

inline uint32_t pixelFormatCode(uint8_t format) { return format & kPixelFormatMask; }
inline uint32_t formatBitsLog2(uint8_t format) { return bitsPerPixelLog2[format & kPixelFormatMask]; }

bool isColorFormat(uint8_t format);
bool isFloatFormat(uint8_t format);

// Entry of a format's variant within a kernel group: L16 0, L32F 1, Rgba8 2, Rgba32F 3.
constexpr uint32_t KernelVariantIndex(uint8_t format) { return (format & 2u) + ((format >> 2) & 7u); }

constexpr uint32_t TiledPixelIndex(uint32_t x, uint32_t y, uint32_t log2Width) {
    return (x & 3u) | (y & 15u) << 2 | (x >> 2) << 6 | (y >> 4) << (log2Width + 4);
}

// Pixel offset of tile (tx, ty) in an image of log2 width w.
constexpr uint64_t tilePixelOffset(uint32_t tx, uint32_t ty, uint32_t log2Width) {
    return (uint64_t{ty} << (log2Width + 4)) + uint64_t{tx} * 256u;
}

// Bytes of n pixels of a format code.
constexpr uint64_t pixelBytes(uint64_t pixels, uint32_t bitsLog2) { return (pixels << bitsLog2) >> 3; }

// Masks of the bits of a tiled index that come from x and from y, for an
// image of log2 width w and log2 height h.
struct TiledStepMasks {
    uint32_t xMask;
    uint32_t yMask;
};
TiledStepMasks tiledStepMasks(uint32_t log2Width, uint32_t log2Height);
// The x part of TiledPixelIndex(2^w - 1, 0): every x bit of the image set.
constexpr uint32_t tiledXAll(uint32_t log2Width) {
    const uint32_t last = (1u << log2Width) - 1u;
    return (last & 3u) | (last >> 2) << 6;
}
constexpr uint32_t tiledXPart(uint32_t x) { return (x & 3u) | (x >> 2) << 6; }
constexpr uint32_t tiledYPart(uint32_t y, uint32_t log2Width) { return (y & 15u) << 2 | (y >> 4) << (log2Width + 4); }

// IEEE binary16 bits of x; ties away from zero, no subnormal results.
uint16_t floatToHalf(float x);

}  // namespace quorvelin
