// Kernel family 15, two-to-one groups: 2x enlargement, 2:1 reduction and
// tile transposition.
#pragma once

#include <cstdint>

namespace quorvelin {

struct KernelTask;

// The parameter area's first word, read by the enlargements: EdgeFlag bits
// (no-wrap x and y clamp at the edges; bit 2 is always set).
struct ResizeParams {
    uint32_t edgeFlags;
};

// Opcode of one resize step by (dx + 1) + 3 (dy + 1), dx and dy the changes of
// log2 width and height; the caller adds the image's KernelVariantIndex. The
// cells that change the axes in opposite directions, or not at all, name no
// kernel and are never used.
extern const uint32_t resizeOpcodes[9];

void upsample2xL16(KernelTask* task);
void upsample2xL32F(KernelTask* task);
void upsample2xRgba8(KernelTask* task);
void upsample2xRgba32F(KernelTask* task);
void upsample2xH(KernelTask* task);
void upsample2xV(KernelTask* task);
void downsample2xL16(KernelTask* task);
void downsample2xL32F(KernelTask* task);
void downsample2xRgba8(KernelTask* task);
void downsample2xRgba32F(KernelTask* task);
void downsample2xHL16(KernelTask* task);
void downsample2xHL32F(KernelTask* task);
void downsample2xHRgba8(KernelTask* task);
void downsample2xHRgba32F(KernelTask* task);
void downsample2xVL16(KernelTask* task);
void downsample2xVL32F(KernelTask* task);
void downsample2xVRgba8(KernelTask* task);
void downsample2xVRgba32F(KernelTask* task);
void transposeTilesL16(KernelTask* task);
void transposeTilesL32F(KernelTask* task);
void transposeTilesRgba8(KernelTask* task);
void transposeTilesRgba32F(KernelTask* task);

}  // namespace quorvelin
