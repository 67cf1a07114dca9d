// Kernel family 26: a grey image mapped through one row or column of a
// gradient image, sampled bilinearly.
#pragma once

#include <cstdint>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyImageGradientMap = 26;

struct ImageGradientMapParams {
    int32_t axis;      // 0: the line is a row; 1: a column
    float position;    // across the gradient image, 0 first and 1 last line
    uint32_t wrap;     // non-zero: float entries wrap along the line
};

void imageGradientMapL16(KernelTask* task);
void imageGradientMapL32F(KernelTask* task);
void imageGradientMapRgba8(KernelTask* task);
void imageGradientMapRgba32F(KernelTask* task);

void registerKernelsFamily26();

}  // namespace quorvelin
