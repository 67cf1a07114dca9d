// Kernel family 24: vector shapes. A byte-coded list of triangle strips from
// the graph blob, filled hard-edged by pixel centres in 16.16 fixed point,
// each in the current colour, over the background the output already holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyVectorShape = 24;

// The family's parameter block: the list inside the loaded blob.
struct VectorShapeParams {
    const uint8_t* commands;
};
static_assert(sizeof(VectorShapeParams) == 8, "VectorShapeParams layout");
static_assert(offsetof(VectorShapeParams, commands) == 0, "VectorShapeParams layout");

// ---- ShapeCommandList -------------------------------------------------------------------
// Little-endian records, each starting with its opcode byte; every record but
// the end is a multiple of 4 bytes long. Records may sit at any byte offset.
enum ShapeOpcode : uint8_t {
    ShapeOpcodeEnd = 0,            // 1 byte
    ShapeOpcodeTriangleStrip = 1,  // ShapeCommandHeader, then n ShapePoint
    ShapeOpcodeSkipPoints = 2,     // ShapeCommandHeader, then 8n bytes; not drawn here
    ShapeOpcodeSetColor = 3,       // ShapeSetColorCommand
    ShapeOpcodeSkipHalves = 4,     // ShapeCommandHeader, then 6n bytes, 2 more when n is odd
    ShapeOpcodeSkipBlock = 5,      // 16 bytes
};
constexpr uint8_t kShapeOpcodeLast = ShapeOpcodeSkipBlock;

struct ShapeCommandHeader {
    uint8_t opcode;
    uint8_t unused[3];
    uint32_t count;
};
static_assert(sizeof(ShapeCommandHeader) == 8, "ShapeCommandHeader layout");
static_assert(offsetof(ShapeCommandHeader, count) == 4, "ShapeCommandHeader layout");

// Image units: 0 at the left (top) edge, 1 at the right (bottom) edge.
struct ShapePoint {
    float x;
    float y;
};
static_assert(sizeof(ShapePoint) == 8, "ShapePoint layout");
static_assert(offsetof(ShapePoint, y) == 4, "ShapePoint layout");

struct ShapeSetColorCommand {
    uint8_t opcode;
    uint8_t c0, c1, c2;
};
static_assert(sizeof(ShapeSetColorCommand) == 4, "ShapeSetColorCommand layout");

constexpr uint64_t kShapeSkipBlockBytes = 16;

// Bytes of the record at `command` (its opcode known to be 1 to 5).
uint64_t shapeCommandBytes(const uint8_t* command);

// ---- Per-tile state -----------------------------------------------------------------------
struct ShapeTileContext {
    void* outputTile;
    int32_t tileX, tileY;
    float xScale, yScale;            // 65536 W, 65536 H
    float left, top, right, bottom;  // the tile's bounds in image units
};

// Row masks of one tile, row 0 first; bit j is column j.
struct TileCoverageMask {
    uint16_t rows[16];
};

// A point as a 16.16 pixel position.
struct ShapeFixedPoint {
    int32_t x, y;
};

// Fills the context for the task's tile; returns the list.
const uint8_t* initShapeTile(ShapeTileContext* context, const KernelTask* task);
// The strip's mask for the context's tile; returns the next record.
const uint8_t* buildTriangleStripTileMask(TileCoverageMask* mask, const ShapeTileContext& context,
                                          const uint8_t* command);
// The masks of the columns right of one edge, over the edge's rows, in tile
// (tx, ty). Triangles are the exclusive or of their three edges.
void buildEdgeRowMasks(uint16_t rows[16], int32_t tileX, int32_t tileY, ShapeFixedPoint a, ShapeFixedPoint b);

void fillShapesL16(KernelTask* task);
void fillShapesL32F(KernelTask* task);
void fillShapesRgba8(KernelTask* task);
void fillShapesRgba32F(KernelTask* task);

void registerKernelsFamily24();

}  // namespace quorvelin
