/*
 * Turns a 16-bit opcode into the function that runs it. The families share one flat array of
 * descriptors, in which a family's table starts where the entry counts of the lower families end.
 * The first look-up or override fills that array through pthread_once, and later look-ups only
 * read it. An opcode that names no entry resolves to the no-op kernel, so a caller of lookupKernel
 * needs no null check.
 */
#include "kernels/kernel_registry.h"

#include <pthread.h>

#include "kernels/colour/blend.h"
#include "kernels/colour/channel_shuffle.h"
#include "kernels/colour/hsl.h"
#include "kernels/colour/image_gradient_map.h"
#include "kernels/colour/levels.h"
#include "kernels/colour/lookup.h"
#include "kernels/filter/column_blur.h"
#include "kernels/filter/directional_warp.h"
#include "kernels/filter/emboss.h"
#include "kernels/filter/gradient_line_blur.h"
#include "kernels/filter/gradient_warp.h"
#include "kernels/filter/jump_flood.h"
#include "kernels/filter/normal_map.h"
#include "kernels/filter/sharpen.h"
#include "kernels/filter/shear_lines.h"
#include "kernels/filter/sheared_blur.h"
#include "kernels/image/block_encode.h"
#include "kernels/image/image_convert.h"
#include "kernels/image/jpeg_decode.h"
#include "kernels/image/resample.h"
#include "kernels/pattern/mask_color.h"
#include "kernels/pattern/splat.h"
#include "kernels/pattern/vector_shape.h"

namespace quorvelin {

namespace {
constexpr uint8_t kEntryCounts[kKernelFamilyLimit] = {
    0,  12, 4, 0, 8, 22, 9, 5, 6, 2,  // 0-9
    9,  52, 16, 2, 1, 40, 4, 4, 0, 4,  // 10-19
    4,  5,  1, 1, 4, 6,  4, 8, 4, 8,   // 20-29
};

// Adds up the counts of the lower families: family 2 starts at 0 + 12 = 12, family 4 at 12 + 4 + 0
// = 16. Changing a count therefore moves the tables of the families after it.
constexpr uint32_t tableOffset(uint32_t family) {
    uint32_t offset = 0;
    for (uint32_t f = 0; f < family; ++f) offset += kEntryCounts[f];
    return offset;
}

KernelDescriptor kernelTables[tableOffset(kKernelFamilyLimit)];
}  // namespace

void noOpKernel(KernelTask*) {}

uint32_t kernelFamilyEntryCount(uint32_t family) { return family < kKernelFamilyLimit ? kEntryCounts[family] : 0; }

// Must not call registerKernels: registerKernelsFamily29 comes through here while pthread_once is
// still running the fill, and a nested call would wait for itself.
KernelDescriptor* kernelFamilyTable(uint32_t family) {
    if (kernelFamilyEntryCount(family) == 0) return nullptr;
    return &kernelTables[tableOffset(family)];
}

namespace {
pthread_once_t registerOnce = PTHREAD_ONCE_INIT;

void fillKernelTables() {
    // Has to precede the registrations, which would otherwise be overwritten. Entries that no
    // family stores keep the no-op.
    for (KernelDescriptor& d : kernelTables) d = KernelDescriptor{noOpKernel, {0, 0}};
    // Families store their kernels here as they are built.
    registerKernelsFamily5();
    registerKernelsFamily6();
    registerKernelsFamily15();
    registerKernelsFamily7();
    registerKernelsFamily8();
    registerKernelsFamily9();
    registerKernelsFamily10();
    registerKernelsFamily14();
    registerKernelsFamily26();
    registerKernelsFamily28();
    registerKernelsFamily11();
    registerKernelsFamily23();
    registerKernelsFamily25();
    registerKernelsFamily4();
    registerKernelsFamily16();
    registerKernelsFamily19();
    registerKernelsFamily1();
    registerKernelsFamily17();
    registerKernelsFamily20();
    registerKernelsFamily2();
    registerKernelsFamily13();
    registerKernelsFamily27();
    registerKernelsFamily12();
    registerKernelsFamily24();
    registerKernelsFamily29();
}
}  // namespace

// The tables are process-wide and the same for every context: fill them once,
// so that threads looking kernels up never write them concurrently.
void registerKernels() { pthread_once(&registerOnce, fillKernelTables); }

KernelEntry lookupKernel(uint32_t opcode) {
    registerKernels();
    // High byte family, low byte entry: 0x1D03 is entry 3 of family 29. The masks drop higher
    // bits, hence the separate test against 0xFFFF.
    const uint32_t family = (opcode >> 8) & 0xFF;
    const uint32_t entry = opcode & 0xFF;
    if (opcode > 0xFFFF || entry >= kernelFamilyEntryCount(family)) return noOpKernel;
    KernelEntry e = kernelFamilyTable(family)[entry].entry;
    return e ? e : noOpKernel;
}

namespace testhooks {
// A null entry puts the no-op in place. Filling first keeps a later look-up from overwriting the
// override.
void overrideKernel(uint32_t opcode, KernelEntry entry) {
    registerKernels();
    const uint32_t family = (opcode >> 8) & 0xFF;
    const uint32_t entry_index = opcode & 0xFF;
    if (opcode > 0xFFFF || entry_index >= kernelFamilyEntryCount(family)) return;
    kernelFamilyTable(family)[entry_index].entry = entry ? entry : noOpKernel;
}
}  // namespace testhooks

}  // namespace quorvelin
