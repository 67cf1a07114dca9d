// Kernel families 8 (colour to grey) and 9 (hue, saturation and lightness).
#pragma once

#include <cstdint>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyColorToGrey = 8;
constexpr uint32_t KernelFamilyHslAdjust = 9;

// hslAdjustRgba8: byte 0 hue shift in 1/256 turn, bytes 1 and 2 signed
// saturation and lightness shifts, byte 3 zero.
struct HslAdjustPackedParams {
    uint32_t packed;
};

// hslAdjustRgba32F.
struct HslAdjustParams {
    float hueShift;  // sixths of a turn
    float saturationShift;
    float lightnessShift;
    int32_t clamp;  // non-zero: all four output channels to [0, 1]
};

// Entries 0 and 3: Q15 values.
struct ColorToGreyParamsQ15 {
    int16_t weightR, weightG, weightB, weightA, background;
};

// Entries 1, 2, 4 and 5.
struct ColorToGreyParams {
    float weightR, weightG, weightB, weightA, background;
};

void hslAdjustRgba8(KernelTask* task);
void hslAdjustRgba32F(KernelTask* task);

void colorToGreyRgba8ToL16(KernelTask* task);
void colorToGreyRgba32FToL32F(KernelTask* task);
void colorToGreyRgba32FToL16(KernelTask* task);
void colorToGreyFlattenRgba8ToL16(KernelTask* task);
void colorToGreyFlattenRgba32FToL16(KernelTask* task);
void colorToGreyFlattenRgba32FToL32F(KernelTask* task);

void registerKernelsFamily8();
void registerKernelsFamily9();

}  // namespace quorvelin
