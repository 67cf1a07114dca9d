// Kernel family 12, entries 8-15: image pattern splats, a pattern image mapped
// through each splat's pattern coordinates into one 16-column strip.
#pragma once

#include "kernels/pattern/splat.h"

namespace quorvelin {

// Draws the strip of the task's job: level 0 at the nearest texel, or a level
// chosen by the splat's footprint sampled bilinearly.
void renderImageSplatsImpl(KernelTask* task, PixelFormat format, bool nearest);

// Entries 8-11 (nearest) and 12-15 (bilinear), in KernelVariantIndex order.
void renderImageSplatsNearestL16(KernelTask* task);
void renderImageSplatsNearestL32F(KernelTask* task);
void renderImageSplatsNearestRgba8(KernelTask* task);
void renderImageSplatsNearestRgba32F(KernelTask* task);
void renderImageSplatsBilinearL16(KernelTask* task);
void renderImageSplatsBilinearL32F(KernelTask* task);
void renderImageSplatsBilinearRgba8(KernelTask* task);
void renderImageSplatsBilinearRgba32F(KernelTask* task);

}  // namespace quorvelin
