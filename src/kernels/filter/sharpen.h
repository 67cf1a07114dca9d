// Kernel family 19: sharpening, every pixel pushed away from the mean of its
// horizontal and of its vertical neighbours, one output tile per call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilySharpen = 19;

// Grey 16-bit, grey float and RGBA float outputs.
struct SharpenParams {
    float strengthX;      // 2 * intensity * fx
    float strengthY;      // 2 * intensity * fy
    int32_t clampToUnit;  // RGBA float only: results at most 1
};
static_assert(sizeof(SharpenParams) == 12, "SharpenParams layout");
static_assert(offsetof(SharpenParams, clampToUnit) == 8, "SharpenParams layout");

// RGBA 8-bit output: k = 2 * intensity * factor in units of 1/65534, kept as
// a 15-bit factor and the shift that restores it.
struct SharpenParamsRgba8 {
    uint16_t factorX;
    uint16_t factorY;
    uint16_t shiftX;
    uint16_t shiftY;
};
static_assert(sizeof(SharpenParamsRgba8) == 8, "SharpenParamsRgba8 layout");
static_assert(offsetof(SharpenParamsRgba8, shiftX) == 4, "SharpenParamsRgba8 layout");

// The RGBA 8-bit block from intensity * fx and intensity * fy.
SharpenParamsRgba8 sharpenParamsRgba8(float intensityFx, float intensityFy);

void sharpenL16(KernelTask* task);
void sharpenL32F(KernelTask* task);
void sharpenRgba8(KernelTask* task);
void sharpenRgba32F(KernelTask* task);

// The row loop of sharpenL32F over one tile. Positions are tiled pixel
// indices of the input; x parts and y parts are or-ed together.
struct SharpenTileRows {
    uint32_t firstStrip;  // x part of the tile's first column
    uint32_t tileTop;     // y part of the tile's first row
    uint32_t rowAbove;    // y part of the row above the tile (the first row when clamped)
    uint32_t rowBelow;    // y part of the row below the tile (the last row when clamped)
    uint32_t xMask;       // wrapping masks of the input
    uint32_t stripStep;   // x step of one strip
    uint32_t lastColumn;  // x part of the input's last column
    uint32_t edgeFlags;   // the job's EdgeFlag bits
    const float* input;
    float* outputTile;
    float strengthX;
    float strengthY;
};
void sharpenRowsL32F(const SharpenTileRows& rows);

void registerKernelsFamily19();

// Neighbour positions in the tiled layout, for the filters that read across
// tile borders. Wrapping axes step through the masks; a clamped axis gives
// the edge pixel itself.

// x parts of a strip's first column, of the column left of it and of the
// column right of its last one.
struct StripColumns {
    uint32_t centre, left, right;
};
inline StripColumns stripColumns(uint32_t x, uint32_t xMask, uint32_t stripStep, uint32_t lastColumn, bool noWrapX) {
    StripColumns c;
    c.centre = x;
    c.left = noWrapX && x == 0 ? x : (x - 1u) & xMask;
    c.right = noWrapX && (x | 3u) == lastColumn ? x | 3u : (x + stripStep) & xMask;
    return c;
}

// y parts of a tile's first row, of the row above it and of the row below
// its last one.
struct TileRowNeighbours {
    uint32_t top, above, below;
};
inline TileRowNeighbours tileRowNeighbours(uint32_t top, uint32_t yMask, uint32_t tileStepY, uint32_t lastRow,
                                           bool noWrapY) {
    TileRowNeighbours r;
    r.top = top;
    r.above = noWrapY && top == 0 ? top : (top - 4u) & yMask;
    r.below = noWrapY && (top | 0x3cu) == lastRow ? top | 0x3cu : (top + tileStepY) & yMask;
    return r;
}

}  // namespace quorvelin
