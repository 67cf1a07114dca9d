// Kernel family 12: splats stamped into one 16-column strip of a splat-tree
// node's accumulation image. The record and parameter block shared by the
// procedural shape entries (0-7) and the image pattern entries (8-15).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/image.h"
#include "core/pixel_format.h"

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilySplat = 12;

// One splat as the emitter appends it. Its box is inclusive, starts on a
// multiple of 4 and ends one before a multiple of 4, and lies inside the
// image; it may be empty or outside the strip being drawn.
struct alignas(16) Splat {
    float red;
    float green;
    float blue;
    float alpha;  // colour outputs: opacity; grey outputs: intensity
    int32_t x0;
    int32_t y0;
    int32_t x1;
    int32_t y1;
    // These two groups of four are read as vectors.
    float dudx;
    float dudy;
    float reserved;
    float uStart;  // u at the centre of pixel (x0, y0)
    float dvdx;
    float dvdy;
    float shapeParam;
    float vStart;
};
static_assert(sizeof(Splat) == 64, "Splat is sixteen 32-bit fields");
static_assert(offsetof(Splat, alpha) == 12 && offsetof(Splat, x0) == 16 && offsetof(Splat, y1) == 28,
              "Splat layout");
static_assert(offsetof(Splat, dudx) == 32 && offsetof(Splat, reserved) == 40 && offsetof(Splat, uStart) == 44,
              "Splat layout");
static_assert(offsetof(Splat, dvdx) == 48 && offsetof(Splat, shapeParam) == 56 && offsetof(Splat, vStart) == 60,
              "Splat layout");

// How an image pattern sample joins the destination. Grey outputs look at
// bit 0 only: clear adds, set takes the maximum.
enum ImageSplatMode : uint32_t {
    ImageSplatModeAdd = 0,
    ImageSplatModeOver = 1,
    ImageSplatModeAddByAlpha = 2,
    ImageSplatModeOverByAlpha = 3,
};

// The family's parameter block at the head of the job.
struct SplatParams {
    const Splat* firstSplat;
    const Splat* endSplat;  // exclusive
    int32_t stripBegin;     // strip index x 16
    int32_t stripEnd;       // stripBegin + 16
    // Shape entries: the SplatShape. Image entries: the highest mip level
    // that may be sampled.
    uint32_t shapeOrMaxLevel;
    uint32_t imageMode;             // image entries: the ImageSplatMode
    TiledImage* const* mipChain;    // image entries: level 0 first
};
static_assert(sizeof(SplatParams) == 40, "SplatParams layout");
static_assert(offsetof(SplatParams, stripBegin) == 16 && offsetof(SplatParams, stripEnd) == 20 &&
                  offsetof(SplatParams, shapeOrMaxLevel) == 24 && offsetof(SplatParams, imageMode) == 28 &&
                  offsetof(SplatParams, mipChain) == 32,
              "SplatParams layout");

// A mip chain holds level 0 and at most 15 levels after it.
constexpr uint32_t kSplatMaxMipLevel = 15;

// The part of one splat's box inside the strip, as tiled-index parts. Every
// step is a masked add, so that no index leaves the image whatever the box.
struct SplatStripCover {
    uint32_t xPart;    // first column group, on a multiple of 4
    uint32_t yPart;    // first row y0, on an even row
    uint32_t groups;   // columns in groups of four
    uint32_t rows;     // y1 - y0 + 1
    int32_t firstColumnOffset;  // first column - x0
    uint32_t xMask, yMask;

    uint32_t nextGroup(uint32_t x) const { return ((x | ~xMask) + 0x40u) & xMask; }
    uint32_t nextRow(uint32_t y) const { return ((y | ~yMask) + 4u) & yMask; }
    uint32_t nextPair(uint32_t y) const { return ((y | ~yMask) + 8u) & yMask; }
};

// False when the splat draws nothing in the strip.
inline bool splatStripCover(const Splat& s, int32_t stripBegin, int32_t stripEnd, uint32_t log2Width,
                            const TiledStepMasks& masks, SplatStripCover* cover) {
    const int64_t last = int64_t{stripEnd} - 1;
    if (s.x1 < stripBegin || s.x0 > last || s.y1 < s.y0) return false;
    const int64_t xs = s.x0 > stripBegin ? s.x0 : stripBegin;
    const int64_t xe = s.x1 < last ? s.x1 : last;
    if (xs > xe) return false;
    cover->xMask = masks.xMask;
    cover->yMask = masks.yMask;
    cover->xPart = tiledXPart(static_cast<uint32_t>(xs)) & masks.xMask & ~3u;
    cover->yPart = tiledYPart(static_cast<uint32_t>(s.y0), log2Width) & masks.yMask & ~4u;
    cover->groups = static_cast<uint32_t>((xe - xs) >> 2) + 1u;
    cover->rows = static_cast<uint32_t>(int64_t{s.y1} - s.y0) + 1u;
    cover->firstColumnOffset = static_cast<int32_t>(xs - s.x0);
    return true;
}

// An image the kernel may address as a tiled image of the format.
inline bool splatImageFits(const TiledImage* image, PixelFormat format) {
    return image && !isNullImage(image) && image->pixels && image->format == format && image->log2Width >= 4 &&
           image->log2Height >= 4 && image->log2Width <= 14 && image->log2Height <= 14;
}

// Every entry of the family, registered in opcode order.
void registerKernelsFamily12();

}  // namespace quorvelin
