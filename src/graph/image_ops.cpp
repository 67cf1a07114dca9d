/*
 * Turns image work into kernel jobs and keeps the references to the images those jobs use. The
 * builders return an unqueued job or null, and the queue functions treat null as failure, so
 * allocation errors surface as one bool or null result. Node inputs pass through convertImage,
 * which brings them to the node's size and format by chaining format and resize jobs through
 * temporary images. Queued work goes to the context shared through the handle, so an image
 * returned here may still await its pixels. finishKernelWork must run before anything outside the
 * kernels reads them.
 */
#include "graph/image_ops.h"

#include <cstring>

#include "core/context.h"
#include "core/pixel_pool.h"
#include "graph/handle.h"
#include "graph/node_instance.h"
#include "graph/node_records.h"
#include "kernels/image/jpeg_decode.h"
#include "kernels/image/resize.h"

namespace quorvelin {

namespace {
// The convert opcode is used as it stands; the other three are bases to which the
// KernelVariantIndex of an image format is added.
constexpr uint32_t kConvertOpcode = 0x608;
constexpr uint32_t kExportLinearOpcode = 0x604;
constexpr uint32_t kCopyTileOpcode = 0xF20;
constexpr uint32_t kResampleAffineOpcode = 0xF00;
// Enlargement kernels clamp at the borders in both axes.
constexpr uint32_t kConvertResizeEdgeFlags = 7;

// Keeps a side between 16 and 16384 pixels, the same bounds the host import applies by default.
uint32_t clampLog2Side(uint32_t v) { return v < 4 ? 4 : (v > 14 ? 14 : v); }

// Limits a size difference to one octave per job, keeping its sign.
int32_t clampStep(int32_t d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

PixelPool* poolOf(QuorvelinHandle* handle) { return &handle->pixelPool; }
}  // namespace

// The thread count is derived anew from activeParams on each call, so a change of parameters
// reaches the next submission without anything to refresh.
DispatchTarget dispatchTargetOf(QuorvelinHandle* handle) {
    QuorvelinContext* context = handle->context;
    const uint64_t threads = activeThreadCountFor(handle->activeParams, context->workerCount);
    return DispatchTarget{context, poolOf(handle), static_cast<uint32_t>(threads)};
}

// Accepts null so that callers can pass a builder's result straight in and check only once.
bool queueImageJob(QuorvelinHandle* handle, KernelJob* job) {
    if (!job) return false;
    return submitKernelJob(dispatchTargetOf(handle), job);
}

// Both jobs go in or neither does: when one could not be built, the other is freed here, so the
// caller must not touch either afterwards.
bool queueImageJobWithCompanion(QuorvelinHandle* handle, KernelJob* job, KernelJob* companion) {
    if (!job || !companion) {
        QuorvelinContext* context = handle->context;
        if (job) freeKernelJob(context, poolOf(handle), job);
        if (companion) freeKernelJob(context, poolOf(handle), companion);
        return false;
    }
    return submitKernelJobWithCompanion(dispatchTargetOf(handle), job, companion);
}

bool flushImageJobs(QuorvelinHandle* handle) {
    // Asked after every node, most of which leave nothing open.
    if (handle->context->openBatch.count == 0) return true;
    return flushKernelBatch(dispatchTargetOf(handle));
}

bool finishKernelWork(QuorvelinHandle* handle) {
    QuorvelinContext* context = handle->context;
    // Nothing open, nothing in flight and no item outstanding: a node that
    // queues no kernels pays no barrier.
    if (context->openBatch.count == 0 && !context->inFlightHead && atomicLoad32(&context->workers.outstanding) == 0)
        return true;
    // The order matters: jobs in the open batch must be flushed before the wait can cover them,
    // and records are reclaimed only once no worker can still be using them. The wait and the
    // reclaim happen even when the flush fails; the result reports the flush alone.
    const bool ok = flushKernelBatch(dispatchTargetOf(handle));
    waitWorkersIdle(&context->workers);
    reclaimKernelJobs(context, poolOf(handle));
    return ok;
}

// ---- Node images ------------------------------------------------------------------

uint32_t nodeImageLog2Width(const NodeParams* params) { return clampLog2Side(params->sizeByte >> 4); }
// Width is in the upper four bits and height in the lower four. A sizeByte of 0xA9 gives 10 and 9,
// so 1024 x 512; 0xF2 is clamped from 15 and 2 to 14 and 4, so 16384 x 16.
uint32_t nodeImageLog2Height(const NodeParams* params) { return clampLog2Side(params->sizeByte & 15); }

// Only grey nodes have a 16-bit format: a colour node with FormatSelector16 gets four floats, just
// as it does with the default selector.
uint8_t nodeImageFormat(const NodeParams* params) {
    const bool colour = nodeTypeIsColor(params->nodeType);
    switch (params->formatSelector & 15) {
        case FormatSelector8:
            return colour ? PixelFormatRgba8 : PixelFormatL16;
        case FormatSelector16:
            return colour ? PixelFormatRgba32F : PixelFormatL16;
        default:
            return colour ? PixelFormatRgba32F : PixelFormatL32F;
    }
}

TiledImage* newNodeImage(QuorvelinContext* context, NodeInstance* instance) {
    const NodeParams* params = instance->params;
    return newTiledImage(context, nodeImageLog2Width(params), nodeImageLog2Height(params), nodeImageFormat(params));
}

// The pointer is borrowed, with no reference taken. Null covers a slot beyond the third, an
// unconnected child, a child without a result and any other input kind.
TiledImage* nodeInputImage(NodeInstance* instance, uint32_t slot) {
    if (slot >= 3) return nullptr;
    const NodeInstanceInput& input = instance->inputs[slot];
    switch (input.kind) {
        case NodeInputKindChild:
            return input.pointer ? static_cast<NodeInstance*>(input.pointer)->result : nullptr;
        case NodeInputKindImage:
            return static_cast<TiledImage*>(input.pointer);
        default:
            return nullptr;
    }
}

// On success the caller owns a reference and must release it, even when the input already matched
// and came back unchanged. Null alone does not tell an absent input from a failed conversion; only
// the latter marks the node failed.
TiledImage* getNodeInputAs(QuorvelinHandle* handle, NodeInstance* instance, uint32_t slot, uint8_t format) {
    const NodeParams* params = instance->params;
    TiledImage* input = nodeInputImage(instance, slot);
    TiledImage* converted =
        convertImage(handle, input, format, nodeImageLog2Width(params), nodeImageLog2Height(params));
    // An input that is there but cannot be converted is not an absent one:
    // read as absent it would give the type's default (no mask, no map).
    if (input && !isNullImage(input) && !converted) markNodeFailed(instance);
    return converted;
}

TiledImage* getNodeInput(QuorvelinHandle* handle, NodeInstance* instance, uint32_t slot) {
    return getNodeInputAs(handle, instance, slot, nodeImageFormat(instance->params));
}

// ---- Jobs -------------------------------------------------------------------------

TiledImage* convertImage(QuorvelinHandle* handle, TiledImage* image, uint8_t format, uint32_t log2Width,
                         uint32_t log2Height) {
    if (!image || isNullImage(image)) return nullptr;
    const bool sameSize = image->log2Width == log2Width && image->log2Height == log2Height;
    // The whole format value is compared, including LinearLayoutFlag, so a row-major image of the
    // right size and pixel format still goes through a conversion job.
    if (sameSize && image->format == format) {
        // Retained so that the caller releases the result in the same way whether it is the source
        // or a new image.
        retainImage(image);
        return image;
    }
    QuorvelinContext* context = handle->context;
    TiledImage* result = newTiledImage(context, log2Width, log2Height, format);
    if (!result) return nullptr;
    bool ok;
    if (sameSize) {
        ok = convertFormatJob(handle, result, image);
    } else if (image->format == format) {
        ok = resizeImagePow2(handle, result, image, kConvertResizeEdgeFlags);
    } else {
        // Towards a higher format code the conversion comes first, so that the
        // resize runs in the target format; otherwise the resize does.
        const bool convertFirst = format > image->format;
        // The temporary differs from the source in one respect only: it has the source's size in
        // the target format, or the target's size in the source format.
        TiledImage* temporary = convertFirst ? newTiledImage(context, image->log2Width, image->log2Height, format)
                                             : newTiledImage(context, log2Width, log2Height, image->format);
        if (!temporary) {
            releaseImage(poolOf(handle), result);
            return nullptr;
        }
        if (convertFirst)
            ok = convertFormatJob(handle, temporary, image) &&
                 resizeImagePow2(handle, result, temporary, kConvertResizeEdgeFlags);
        else
            ok = resizeImagePow2(handle, temporary, image, kConvertResizeEdgeFlags) &&
                 convertFormatJob(handle, result, temporary);
        releaseImage(poolOf(handle), temporary);
    }
    if (!ok) {
        releaseImage(poolOf(handle), result);
        return nullptr;
    }
    return result;
}

bool convertFormatJob(QuorvelinHandle* handle, TiledImage* output, TiledImage* input) {
    return queueImageJob(handle, newKernelJob(handle->context, kConvertOpcode, output, input, nullptr, nullptr));
}

// With a null output a row-major image of the input's size and pixel format is created, and the
// caller owns it. The input must not be null.
TiledImage* exportImageJob(QuorvelinHandle* handle, TiledImage* output, TiledImage* input) {
    TiledImage* created = nullptr;
    if (!output) {
        created = newTiledImage(handle->context, input->log2Width, input->log2Height,
                                static_cast<uint8_t>((input->format & kPixelFormatMask) | LinearLayoutFlag));
        if (!created) return nullptr;
        output = created;
    }
    if (!queueImageJob(handle, newExportLayoutJob(handle->context, output, input))) {
        // created stays null when the caller supplied the output, so a failure never gives up the
        // caller's own image.
        releaseImage(poolOf(handle), created);
        return nullptr;
    }
    return output;
}

// Returns the job unqueued. The matrix is copied into a parameter image, so the caller's copy may
// go out of scope before the job runs.
KernelJob* newAffineResampleJob(QuorvelinHandle* handle, TiledImage* output, TiledImage* source,
                                const ResampleMatrix& matrix) {
    TiledImage* parameters = newParameterImage(poolOf(handle));
    if (!parameters) return nullptr;
    std::memcpy(parameters->pixels, &matrix, sizeof matrix);
    KernelJob* job = newKernelJob(handle->context, kResampleAffineOpcode + KernelVariantIndex(output->format), output,
                                  source, nullptr, parameters);
    // Drops the local reference whether or not the job was built.
    releaseImage(poolOf(handle), parameters);
    return job;
}

KernelJob* newExportLayoutJob(QuorvelinContext* context, TiledImage* output, TiledImage* input) {
    const uint32_t opcode = kExportLinearOpcode + KernelVariantIndex(input->format);
    return newKernelJob(context, opcode, output, input, nullptr, nullptr);
}

KernelJob* newResizeStepJob(QuorvelinContext* context, TiledImage* output, TiledImage* input, int32_t sx, int32_t sy,
                            uint32_t edgeFlags) {
    // Steps of -1, 0 or 1 per axis select one of nine entries: halving both gives index 0, halving
    // x alone 3, doubling both 8.
    const uint32_t opcode = resizeOpcodes[(sx + 1) + 3 * (sy + 1)] + KernelVariantIndex(input->format);
    KernelJob* job = newKernelJob(context, opcode, output, input, nullptr, nullptr);
    if (job) jobParams<ResizeParams>(job)->edgeFlags = edgeFlags;
    return job;
}

bool copyImageJob(QuorvelinHandle* handle, TiledImage* output, TiledImage* input) {
    const uint32_t opcode = kCopyTileOpcode + KernelVariantIndex(input->format);
    return queueImageJob(handle, newKernelJob(handle->context, opcode, output, input, nullptr, nullptr));
}

// Output and input must share a pixel format, since intermediates and kernels are chosen from the
// input's. Each pass changes an axis by at most one octave. From log2 sides 10 x 8 to 8 x 9 the
// sizes run 9 x 8, 8 x 8, 8 x 9; from 5 x 5 to 8 x 6 they run 6 x 5, 7 x 5, 8 x 6.
bool resizeImagePow2(QuorvelinHandle* handle, TiledImage* output, TiledImage* input, uint32_t edgeFlags) {
    // Equal sizes must leave here: the loop below relies on at least one axis differing, so that
    // every pass makes progress.
    if (output->log2Width == input->log2Width && output->log2Height == input->log2Height)
        return copyImageJob(handle, output, input);
    QuorvelinContext* context = handle->context;
    PixelPool* pool = poolOf(handle);
    // The extra reference lets the loop release current in every pass, be it the input or an
    // intermediate, without consuming the caller's.
    retainImage(input);
    TiledImage* current = input;
    for (;;) {
        const int32_t dx = int32_t{output->log2Width} - int32_t{current->log2Width};
        const int32_t dy = int32_t{output->log2Height} - int32_t{current->log2Height};
        // Reductions first, in both axes at once; of two enlargements the
        // larger goes first, both together when equal.
        const int32_t ex = (dx < 0 || (dy >= 0 && dx >= dy)) ? dx : 0;
        const int32_t ey = (dy < 0 || (ex >= 0 && dy >= ex)) ? dy : 0;
        const int32_t sx = clampStep(ex), sy = clampStep(ey);
        // True when this step closes the remaining gap on both axes, so the job writes straight
        // into the output.
        const bool last = sx == dx && sy == dy;
        TiledImage* step = last ? output
                                : newTiledImage(context, static_cast<uint32_t>(current->log2Width + sx),
                                                static_cast<uint32_t>(current->log2Height + sy), input->format);
        KernelJob* job = step ? newResizeStepJob(context, step, current, sx, sy, edgeFlags) : nullptr;
        const bool ok = queueImageJob(handle, job);
        releaseImage(pool, current);
        if (!ok) {
            // The output belongs to the caller, so only an intermediate is released on failure.
            if (!last) releaseImage(pool, step);
            return false;
        }
        if (last) return true;
        current = step;
    }
}

// Returns 2 once the decode is queued and 0 on failure; 2 does not mean that the pixels are ready
// or the stream was valid. The job keeps the data pointer itself, so the stream must stay readable
// until the job has run.
int32_t decodeJpegJob(QuorvelinContext* context, QuorvelinHandle* handle, const uint8_t* data, uint64_t byteCount,
                      int32_t alpha, TiledImage* output) {
    PixelPool* pool = poolOf(handle);
    // Raw storage for the decoder: Huffman lookups, quantisation tables and
    // restart offsets.
    TiledImage* work[3] = {newTiledImage(context, kJpegTableWorkLog2Width, kJpegTableWorkLog2Height, PixelFormatL16),
                           newTiledImage(context, 5, 5, PixelFormatL16),
                           newTiledImage(context, 6, 6, PixelFormatL16)};
    bool queued = true;
    // Stops allocating after the first failure, but the later entries still exist and are released
    // below.
    for (TiledImage* image : work) queued = queued && image && allocImagePixels(pool, image);
    if (queued) {
        KernelJob* job = newKernelJob(context, kDecodeJpegBandOpcode, output, work[0], work[1], work[2]);
        if (job) {
            JpegDecodeParams* params = jobParams<JpegDecodeParams>(job);
            params->stream = data;
            params->byteCount = byteCount;
            params->headerOnly = 0;
            params->widthOut = nullptr;
            params->heightOut = nullptr;
            params->alpha = alpha;
            params->reserved = 0;
        }
        queued = queueImageJob(handle, job);
    }
    for (TiledImage* image : work) releaseImage(pool, image);
    return queued ? 2 : 0;
}

}  // namespace quorvelin
