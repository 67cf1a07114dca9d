// Small pieces the node executors share.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/image.h"
#include "core/pixel_pool.h"
#include "graph/handle.h"
#include "graph/image_ops.h"
#include "graph/node_records.h"

namespace quorvelin {

// Clamp to [0, 1] with NaN giving 0.
inline float clampUnit(float x) {
    x = x > 0.0f ? x : 0.0f;
    return x < 1.0f ? x : 1.0f;
}

// Each channel clamped to [0, 1] (NaN as 0), times 255, plus 0.5, truncated;
// R in the low byte.
inline uint32_t packRgba8(const float* c) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4; ++i)
        word |= static_cast<uint32_t>(truncToInt32(clampUnit(c[i]) * 255.0f + 0.5f)) << (8 * i);
    return word;
}

inline bool isSelector16(const NodeParams* p) { return (p->formatSelector & 15) == FormatSelector16; }

// A work image with pool pixels; null when either cannot be had.
inline TiledImage* newWorkImage(QuorvelinHandle* handle, uint32_t log2Width, uint32_t log2Height, uint8_t format) {
    TiledImage* image = newTiledImage(handle->context, log2Width, log2Height, format);
    if (image && !allocImagePixels(&handle->pixelPool, image)) {
        releaseImage(&handle->pixelPool, image);
        return nullptr;
    }
    return image;
}

// Queues the job; on failure the output is released and null returned.
inline TiledImage* submitOrDrop(QuorvelinHandle* handle, KernelJob* job, TiledImage* output) {
    if (queueImageJob(handle, job)) return output;
    releaseImage(&handle->pixelPool, output);
    return nullptr;
}

// The output when its jobs were queued; otherwise it is released.
inline TiledImage* resultOrDrop(PixelPool* pool, bool ok, TiledImage* output) {
    if (ok) return output;
    releaseImage(pool, output);
    return nullptr;
}

inline void releaseAll(PixelPool* pool, std::initializer_list<TiledImage*> images) {
    for (TiledImage* image : images) releaseImage(pool, image);
}

}  // namespace quorvelin
