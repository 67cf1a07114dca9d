// Shared steps of the vector shape and text node executors.
#pragma once

#include <cstdint>

#include "core/image.h"
#include "graph/handle.h"
#include "graph/node_instance.h"

namespace quorvelin {

// The node's input 0 as the background of `output`: resized into it when the
// formats match, else converted to its format and size (the output record is
// then released); the kernel work is finished before it returns. Null (no
// reference held) when there is no input or no pixels.
TiledImage* backgroundFromInput(QuorvelinHandle* handle, NodeInstance* instance, TiledImage* output);
// Gives the output pixels and fills it with the colour (floats unclamped);
// false when no pixels can be had.
bool fillFlatBackground(QuorvelinHandle* handle, TiledImage* output, const float* color);
// Queues the shape job over the image (reference taken); false for a null
// list or when it cannot be queued.
bool queueVectorShapeJob(QuorvelinHandle* handle, TiledImage* image, const uint8_t* commands);

}  // namespace quorvelin
