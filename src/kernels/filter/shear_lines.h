// Kernel family 25: every row of an image shifted sideways in proportion to
// its row number, wrapping around the row. It undoes the slant that the
// sheared column blur leaves behind, and two exact one-pixel shears around a
// plain column blur make a diagonal blur.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyShear = 25;
// Entries 0-3: shearLines by KernelVariantIndex; 4-5: the one-pixel shear of
// the grey formats.
constexpr uint32_t kShearByOnePixelEntry = 4;

// The executor's part of the parameter area. The set-up keeps its state
// behind it.
struct ShearParams {
    union {
        // Entries 0-3: 16.16 horizontal displacement of the source per row.
        int32_t slope;
        // Entries 4-5: non-zero reads row Y from Y pixels further right,
        // zero from Y pixels further left.
        int32_t direction;
    };
    // Entries 0-3: non-zero when the output is the transpose of the sheared
    // input. Not read by entries 4-5.
    uint32_t transposed;
};
static_assert(sizeof(ShearParams) == 8, "ShearParams is two words");
static_assert(offsetof(ShearParams, slope) == 0 && offsetof(ShearParams, direction) == 0, "ShearParams word 1");
static_assert(offsetof(ShearParams, transposed) == 4, "ShearParams word 2");

void shearLinesL16(KernelTask* task);
void shearLinesL32F(KernelTask* task);
void shearLinesRgba8(KernelTask* task);
void shearLinesRgba32F(KernelTask* task);
void shearByOnePixelL16(KernelTask* task);
void shearByOnePixelL32F(KernelTask* task);

void registerKernelsFamily25();

}  // namespace quorvelin
