// Kernel family 4: the blur along a sloped line, one sample per row, the
// core pass of the directional blur.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvelin {

struct KernelTask;
struct KernelJob;

constexpr uint32_t KernelFamilyShearBlur = 4;
// Long kernels (length of at least one pixel) write a sheared frame; short
// ones blur three taps in the input's own frame.
constexpr uint32_t kShearBlurLongEntry = 0;
constexpr uint32_t kShearBlurShortEntry = 4;

// The executor's parameter block at the head of the job. The weights are
// float bits for grey 16-bit and the float formats, fixed point for RGBA
// 8-bit: windowWeight the norm times 65535, tapWeight the end-tap weight in
// 1/65536 (256 to 65536).
struct ShearBlurParams {
    int32_t halfWidth;      // whole pixels of the half-length
    uint32_t windowWeight;  // 256 / (2u + 256)
    uint32_t tapWeight;     // weight of the two end taps
    int32_t slope;          // pixels across per row, 16.16
};
static_assert(sizeof(ShearBlurParams) == 16, "ShearBlurParams is four words");
static_assert(offsetof(ShearBlurParams, windowWeight) == 4 && offsetof(ShearBlurParams, tapWeight) == 8 &&
                  offsetof(ShearBlurParams, slope) == 12,
              "ShearBlurParams layout");

// Fills ShearBlurParams from the length u (1/256 pixel) and the slope v
// (pixels across per row) for the format of the job's input 1, which must be
// set. Touches nothing else in the job.
void setShearBlurParams(KernelJob* job, uint32_t u, float v);

void shearBlurLongL16(KernelTask* task);
void shearBlurLongL32F(KernelTask* task);
void shearBlurLongRgba8(KernelTask* task);
void shearBlurLongRgba32F(KernelTask* task);
void shearBlurShortL16(KernelTask* task);
void shearBlurShortL32F(KernelTask* task);
void shearBlurShortRgba8(KernelTask* task);
void shearBlurShortRgba32F(KernelTask* task);

void registerKernelsFamily4();

}  // namespace quorvelin
