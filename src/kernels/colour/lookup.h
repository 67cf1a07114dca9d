// Kernel families 7 (gradient map by table) and 28 (per-channel curve lookup).
#pragma once

#include <cstdint>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyGradientMap = 7;
constexpr uint32_t KernelFamilyCurveLookup = 28;

// Read by the float entries only.
struct TableLookupParams {
    int32_t wrap;  // 0: positions clamp to the table; otherwise they wrap around it
    float scale;   // wrap mode: position = value * scale + offset
    float offset;
};

void gradientMapL16(KernelTask* task);
void gradientMapL32F(KernelTask* task);
void gradientMapRgba8(KernelTask* task);
void gradientMapRgba32F(KernelTask* task);
void expandL16ToRgba8(KernelTask* task);
void curveLookupL16(KernelTask* task);
void curveLookupL32F(KernelTask* task);
void curveLookupRgba8(KernelTask* task);
void curveLookupRgba32F(KernelTask* task);

void registerKernelsFamily7();
void registerKernelsFamily28();

}  // namespace quorvelin
