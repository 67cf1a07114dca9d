// The kernel registry: one descriptor table per kernel family.
#pragma once

#include <cstdint>

namespace quorvelin {

struct KernelTask;
using KernelEntry = void (*)(KernelTask* task);

struct KernelDescriptor {
    KernelEntry entry;
    uint64_t reserved[2];
};
static_assert(sizeof(KernelDescriptor) == 24, "KernelDescriptor is 24 bytes");

constexpr uint32_t kKernelFamilyLimit = 30;

void noOpKernel(KernelTask* task);

// Entries of a family's table; 0 for numbers that are not a family.
uint32_t kernelFamilyEntryCount(uint32_t family);
// The family's table, or null for a number that is not a family.
KernelDescriptor* kernelFamilyTable(uint32_t family);
// Fills every table once: no-op first, then each family's kernels. A look-up
// or an override fills them first, so no caller depends on who came first.
void registerKernels();
// Out-of-range family or entry selects noOpKernel.
KernelEntry lookupKernel(uint32_t opcode);

namespace testhooks {
void overrideKernel(uint32_t opcode, KernelEntry entry);
}

}  // namespace quorvelin
