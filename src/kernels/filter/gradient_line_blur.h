// Kernel family 20: the gradient line blur. At every pixel the backward
// differences of a grey control map, rotated and scaled, give a short line;
// the output is the mean of six source samples along it, three on each side.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyGradientLineBlur = 20;

// At the head of the job. The float entries measure the line in 1/256 pixel,
// the integer ones in 1/16 pixel, per 16-bit step of the control map.
struct GradientLineBlurParams {
    float scaleX;
    float scaleY;
    float cosAngle;
    float sinAngle;
};
static_assert(sizeof(GradientLineBlurParams) == 16, "GradientLineBlurParams layout");
static_assert(offsetof(GradientLineBlurParams, sinAngle) == 12, "GradientLineBlurParams layout");

// The set-up keeps a copy of the block right behind it; the bands read that.
constexpr uint32_t kGradientLineBlurSetupOffset = sizeof(GradientLineBlurParams);

// Output and input 1 in the entry's format; input 2 the control map (grey
// 16-bit for the integer entries, grey float for the float ones) of the
// output's size. A control map that cannot be read counts as flat.
void gradientLineBlurL16(KernelTask* task);
void gradientLineBlurL32F(KernelTask* task);
void gradientLineBlurRgba8(KernelTask* task);
void gradientLineBlurRgba32F(KernelTask* task);

void registerKernelsFamily20();

}  // namespace quorvelin
