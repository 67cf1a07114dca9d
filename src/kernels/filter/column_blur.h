// Kernel family 1: the one-dimensional blur down the columns of an image, with
// a radius in 1/256 pixel. Long kernels (a radius of one pixel or more) keep a
// running sum; short kernels (under one pixel) take three taps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvelin {

struct KernelTask;
struct KernelJob;

constexpr uint32_t KernelFamilyColumnBlur = 1;
constexpr uint32_t kColumnBlurLongEntry = 4;
constexpr uint32_t kColumnBlurShortEntry = 8;

// One weight word: a float or an integer whose low 16 bits are read, by kernel.
union BlurWeight {
    float asFloat;
    uint32_t asInteger;
};
static_assert(sizeof(BlurWeight) == 4, "a blur weight is one word");

// The executor's part of a column blur job's parameter area. The set-up keeps
// its derived state behind it.
struct ColumnBlurParams {
    int32_t halfWidth;
    BlurWeight windowWeight;
    BlurWeight tapWeight;
};
static_assert(sizeof(ColumnBlurParams) == 12, "ColumnBlurParams is three words");
static_assert(offsetof(ColumnBlurParams, halfWidth) == 0, "ColumnBlurParams layout");
static_assert(offsetof(ColumnBlurParams, windowWeight) == 4, "ColumnBlurParams layout");
static_assert(offsetof(ColumnBlurParams, tapWeight) == 8, "ColumnBlurParams layout");

// Fills ColumnBlurParams from r (1/256 pixel) for the format of the job's
// input 1: the long kernels' words when r >= 256, else the short kernels'.
// Touches nothing else in the job. Formats other than the four working ones
// are filled as grey 16-bit.
void setBlurRadius(KernelJob* job, uint32_t r);

void blurColumnsLongL16(KernelTask* task);
void blurColumnsLongL32F(KernelTask* task);
void blurColumnsLongRgba8(KernelTask* task);
void blurColumnsLongRgba32F(KernelTask* task);
void blurColumnsShortL16(KernelTask* task);
void blurColumnsShortL32F(KernelTask* task);
void blurColumnsShortRgba8(KernelTask* task);
void blurColumnsShortRgba32F(KernelTask* task);

void registerKernelsFamily1();

}  // namespace quorvelin
