// Kernel family 16: warping an image by the gradient of a grey height image,
// each output pixel sampled bilinearly at its position moved by the height's
// backward differences; one band of tiles per call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyGradientWarp = 16;

// A gain times a height difference is a displacement in 1/256 pixel (float
// outputs) or 1/16 pixel (grey 16-bit and RGBA 8-bit outputs).
struct GradientWarpParams {
    float gainX;
    float gainY;
};
static_assert(sizeof(GradientWarpParams) == 8, "GradientWarpParams layout");
static_assert(offsetof(GradientWarpParams, gainY) == 4, "GradientWarpParams layout");

void gradientWarpL16(KernelTask* task);
void gradientWarpL32F(KernelTask* task);
void gradientWarpRgba8(KernelTask* task);
void gradientWarpRgba32F(KernelTask* task);

void registerKernelsFamily16();

}  // namespace quorvelin
