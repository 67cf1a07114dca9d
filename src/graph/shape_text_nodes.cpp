// Vector shape and text node executors: the background (flat, or the input
// brought to the node and finished), then the shape job or the text mask and
// its colouring job.
#include <cstring>

#include "core/context.h"
#include "core/handle.h"
#include "core/pixel_pool.h"
#include "graph/executor_support.h"
#include "graph/image_ops.h"
#include "graph/kernel_dispatch.h"
#include "graph/node_executors.h"
#include "graph/node_records.h"
#include "graph/shape_text_nodes.h"
#include "graph/transform_nodes.h"
#include "kernels/pattern/vector_shape.h"

namespace quorvelin {

namespace {

constexpr uint32_t kVectorShapeOpcode = 0x1800;
// Enlargements clamp at the borders in both axes.
constexpr uint32_t kBackgroundResizeEdges = 7;

}  // namespace

TiledImage* backgroundFromInput(QuorvelinHandle* handle, NodeInstance* instance, TiledImage* output) {
    PixelPool* pool = &handle->pixelPool;
    TiledImage* raw = nodeInputImage(instance, 0);
    TiledImage* image = nullptr;
    if (raw && raw->format == output->format) {
        image = resizeImagePow2(handle, output, raw, kBackgroundResizeEdges) ? output : nullptr;
        if (!image) releaseImage(pool, output);
    } else {
        image = raw ? getNodeInputAs(handle, instance, 0, output->format) : nullptr;
        releaseImage(pool, output);
    }
    // Whatever is drawn next reads or overwrites these pixels.
    if (!finishKernelWork(handle) || (image && !image->pixels)) {
        releaseImage(pool, image);
        return nullptr;
    }
    return image;
}

bool fillFlatBackground(QuorvelinHandle* handle, TiledImage* output, const float* color) {
    if (!allocImagePixels(&handle->pixelPool, output)) return false;
    // Float backgrounds are not clamped.
    fillWithColor(output, color, FormatSelectorFloat);
    return true;
}

bool queueVectorShapeJob(QuorvelinHandle* handle, TiledImage* image, const uint8_t* commands) {
    if (!commands) return false;
    KernelJob* job = newKernelJob(handle->context, kVectorShapeOpcode + KernelVariantIndex(image->format), image,
                                  nullptr, nullptr, nullptr);
    if (job) jobParams<VectorShapeParams>(job)->commands = commands;
    return queueImageJob(handle, job);
}

TiledImage* executeVectorShapeNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage* output = newNodeImage(context, instance);
    if (!output) return nullptr;
    TiledImage* image = output;
    if (p->backgroundFromInput) {
        image = backgroundFromInput(handle, instance, output);
        if (!image) return nullptr;
    } else if (!fillFlatBackground(handle, output, p->background)) {
        releaseImage(pool, output);
        return nullptr;
    }
    // A list named by a value slot carries no commands here: the background
    // alone is the result.
    if (!p->shapeCommands) return image;
    return resultOrDrop(pool, queueVectorShapeJob(handle, image, p->shapeCommands), image);
}

}  // namespace quorvelin
