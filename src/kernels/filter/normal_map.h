// Kernel family 13: tangent-space normal maps from the slopes of a grey
// height image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyNormalMap = 13;

struct NormalMapParams {
    float slopeScaleX;     // -(W fx k / 256)
    float slopeScaleY;     // -(H fy k / 256), sign reversed to invert y
    float zOffset;         // 128.5; RGBA 8-bit only
    float componentScale;  // 127; RGBA 8-bit only
    // Grey 16-bit height: 0x7fff in both halves for opaque alpha, 0 for the
    // height as alpha. Grey float height: 0 for opaque, all bits for the height.
    uint32_t alphaMask;
};
static_assert(sizeof(NormalMapParams) == 20, "NormalMapParams layout");
static_assert(offsetof(NormalMapParams, zOffset) == 8 && offsetof(NormalMapParams, alphaMask) == 16,
              "NormalMapParams layout");

void normalMapL16ToRgba8(KernelTask* task);
void normalMapL32FToRgba32F(KernelTask* task);

void registerKernelsFamily13();

}  // namespace quorvelin
