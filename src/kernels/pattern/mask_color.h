// Kernel family 29: colouring a text coverage mask into the text node's
// output. Inside the mask rectangle each pixel is its base mixed towards the
// text colour by coverage / 255; outside, the base unchanged. The base is a
// flat background (entries 0-3) or input 1 (entries 4-7). Tiled and fusable.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyMaskColor = 29;
constexpr uint32_t kMaskColorOverInput = 4;  // entry offset of the over-input group

// The family's parameter block. Colours of grey outputs hold the grey value
// in all four channels; packed values are trunc(clamp(v, 0, 1) * 32767 + 0.5)
// for grey outputs and RGBA 8-bit words (R lowest) for colour outputs. The
// background fields are used by entries 0-3 only.
struct MaskColorParams {
    float background[4];
    float textColor[4];
    uint32_t backgroundPacked;
    uint32_t textPacked;
    // The mask rectangle in tiles, end exclusive.
    uint32_t maskTileX0, maskTileY0, maskTileX1, maskTileY1;
};
static_assert(sizeof(MaskColorParams) == 56, "MaskColorParams layout");
static_assert(offsetof(MaskColorParams, textColor) == 16, "MaskColorParams layout");
static_assert(offsetof(MaskColorParams, backgroundPacked) == 32, "MaskColorParams layout");
static_assert(offsetof(MaskColorParams, textPacked) == 36, "MaskColorParams layout");
static_assert(offsetof(MaskColorParams, maskTileX0) == 40, "MaskColorParams layout");
static_assert(offsetof(MaskColorParams, maskTileY1) == 52, "MaskColorParams layout");

// The MaskColorTable (input 3 of entries 1-3): a 16x16 image used as 256
// entries, entry i the output value at coverage i. Rgba8 pixels (1 KB) hold
// floats for grey float outputs or RGBA 8-bit words; Rgba32F pixels (4 KB)
// hold RGBA floats. The set-up phase fills it.
constexpr uint32_t kMaskColorTableEntries = 256;
constexpr uint32_t kMaskColorTableLog2 = 4;

// The integer mix of 15-bit values: b at w = 0, c at w = 65535.
inline uint32_t maskMix15(uint32_t b, uint32_t c, uint32_t w) {
    const uint32_t lo = c < b ? c : b, span = (c < b ? b - c : c - b) + 1;
    return lo + (((c >= b ? w : 65535 - w) * span) >> 16);
}
// A byte widened to 15 bits, and a 15-bit value narrowed to a byte.
inline uint32_t byteTo15(uint32_t b) { return (b * 257) >> 1; }
inline uint32_t byteOf15(uint32_t v) { return (v + 64 > 32767 ? 32767 : v + 64) >> 7; }

void colorMaskTwoColorsL16(KernelTask* task);
void colorMaskTwoColorsL32F(KernelTask* task);
void colorMaskTwoColorsRgba8(KernelTask* task);
void colorMaskTwoColorsRgba32F(KernelTask* task);
void colorMaskOverInputL16(KernelTask* task);
void colorMaskOverInputL32F(KernelTask* task);
void colorMaskOverInputRgba8(KernelTask* task);
void colorMaskOverInputRgba32F(KernelTask* task);

void registerKernelsFamily29();

}  // namespace quorvelin
