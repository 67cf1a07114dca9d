// Kernel family 12, entries 0-7: procedural shape splats added, maximised or
// composited over the accumulation image, one 16-column strip per call.
#pragma once

#include "kernels/pattern/splat.h"

namespace quorvelin {

// Entries 0-3, in KernelVariantIndex order.
void renderShapeSplatsAddL16(KernelTask* task);
void renderShapeSplatsAddL32F(KernelTask* task);
void renderShapeSplatsAddRgba8(KernelTask* task);
void renderShapeSplatsAddRgba32F(KernelTask* task);
// Entries 4-7: maximum on grey outputs, over on colour outputs.
void renderShapeSplatsMaxL16(KernelTask* task);
void renderShapeSplatsMaxL32F(KernelTask* task);
void renderShapeSplatsOverRgba8(KernelTask* task);
void renderShapeSplatsOverRgba32F(KernelTask* task);

}  // namespace quorvelin
