// Pixel function nodes: the band descriptor and the worker routine of a band.
#pragma once

#include <cstdint>

#include "core/worker_pool.h"

namespace quorvelin {

// One execution's description, shared read-only by all its bands.
struct PixelFunctionBand {
    int32_t isColor;    // the output is RGBA
    int32_t isFloat;    // the output is grey or RGBA float
    uint32_t tileColumns;
    uint32_t function;  // code offset of the pixel function
    float stepX;        // 1 / width
    float stepY;        // 1 / height
};

// Evaluates one band of whole tile rows into the image's tiled layout.
void runPixelFunctionTask(WorkerTask* task);

}  // namespace quorvelin
