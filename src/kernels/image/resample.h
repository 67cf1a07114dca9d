// Kernel family 15, affine group and tile copies: sampling an image through a
// 2x3 matrix, copying tiles, and copying tiles at a whole-tile offset.
#pragma once

#include <cstdint>

namespace quorvelin {

struct KernelTask;
struct KernelJob;

constexpr uint32_t KernelFamilyResample = 15;
constexpr uint32_t kResampleAffineEntry = 0;
constexpr uint32_t kUpsample2xEntry = 4;
constexpr uint32_t kUpsample2xHEntry = 8;
constexpr uint32_t kUpsample2xVEntry = 12;
constexpr uint32_t kDownsample2xEntry = 16;
constexpr uint32_t kDownsample2xHEntry = 20;
constexpr uint32_t kDownsample2xVEntry = 24;
constexpr uint32_t kTransposeTilesEntry = 28;
constexpr uint32_t kCopyTileEntry = 32;
constexpr uint32_t kCopyTileOffsetEntry = 36;

// The executor's part of a resampling job's parameter area: the border value
// in the output format. The set-up keeps its state behind it.
struct ResampleParams {
    uint8_t border[16];
};

// Input 3's first 32 bytes.
struct ResampleMatrix {
    float m00, m01, unused0, tx;
    float m10, m11, unused1, ty;
};

struct TileOffsetParams {
    int32_t dx;
    int32_t dy;
};

void resampleAffineL16(KernelTask* task);
void resampleAffineL32F(KernelTask* task);
void resampleAffineRgba8(KernelTask* task);
void resampleAffineRgba32F(KernelTask* task);
void setupResample(KernelJob* job);

// Source position of the current tile's top-left output pixel: per axis the
// tiled integer part and the 32-bit fraction.
struct ResampleTileStart {
    uint32_t xInt, xFraction;
    uint32_t yInt, yFraction;
};
ResampleTileStart getResampleTileStart(KernelTask* task);

// A coefficient as signed 32.32 fixed point; NaN counts as 0 and magnitudes
// beyond the fixed-point range are limited to it.
int64_t resampleFixed(float m);

void copyTileL16(KernelTask* task);
void copyTileL32F(KernelTask* task);
void copyTileRgba8(KernelTask* task);
void copyTileRgba32F(KernelTask* task);
void copyTileOffsetL16(KernelTask* task);
void copyTileOffsetL32F(KernelTask* task);
void copyTileOffsetRgba8(KernelTask* task);
void copyTileOffsetRgba32F(KernelTask* task);

// Stores the whole family (both of its Parts) in its table.
void registerKernelsFamily15();

}  // namespace quorvelin
