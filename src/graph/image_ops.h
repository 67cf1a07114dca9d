// Image operations shared by the node executors, the image input node and the
// output export: node images, inputs converted to a node's size and format,
// and the jobs that copy, resize, convert and export images. They only queue
// kernel jobs; none of them waits for pixels.
//
// Every job takes its own image references, so a caller may release its
// images as soon as an operation returns. An operation that returns false or
// null queued nothing that could write its output (no job or image record
// could be had, or a dispatch it caused found no pixel memory).
#pragma once

#include <cstdint>

#include "core/image.h"
#include "core/numeric.h"
#include "graph/kernel_dispatch.h"
#include "kernels/image/resample.h"

struct QuorvelinContext;
struct QuorvelinHandle;

namespace quorvelin {

struct NodeInstance;
struct NodeParams;

// The open batch's target for a handle: its pixel pool and active threads.
DispatchTarget dispatchTargetOf(QuorvelinHandle* handle);
// Reclaims finished jobs, then queues the job. False for a null job (nothing
// queued) or when a dispatch it caused could not run.
bool queueImageJob(QuorvelinHandle* handle, KernelJob* job);
// submitKernelJobWithCompanion for the handle; false, freeing the other, when
// either job is null.
bool queueImageJobWithCompanion(QuorvelinHandle* handle, KernelJob* job, KernelJob* companion);
// Dispatches the open batch, if any; false when it could not run.
bool flushImageJobs(QuorvelinHandle* handle);
// Dispatches the open batch, waits for every worker and reclaims; false when
// the dispatch could not run its batch.
bool finishKernelWork(QuorvelinHandle* handle);

// ---- Node images ------------------------------------------------------------------
// Log2 sides from the size byte, clamped to 4..14.
uint32_t nodeImageLog2Width(const NodeParams* params);
uint32_t nodeImageLog2Height(const NodeParams* params);
// Working format from the format selector and the colour bit of the type.
uint8_t nodeImageFormat(const NodeParams* params);
// The node's output record (no pixels, one reference); null without a record.
TiledImage* newNodeImage(QuorvelinContext* context, NodeInstance* instance);

// The image of input slot 0, 1 or 2 converted to the node's size and format
// (or to the given format), with one reference for the caller; null when the
// slot holds no image, or when the conversion could not be queued, which
// marks the node failed.
TiledImage* getNodeInput(QuorvelinHandle* handle, NodeInstance* instance, uint32_t slot);
TiledImage* getNodeInputAs(QuorvelinHandle* handle, NodeInstance* instance, uint32_t slot, uint8_t format);
// The slot's image as the instance holds it (no reference taken); null when
// the slot holds none.
TiledImage* nodeInputImage(NodeInstance* instance, uint32_t slot);

// ---- Jobs -------------------------------------------------------------------------
// The image at the given format and size: the image itself with one more
// reference when it already matches, else a new image filled by the queued
// conversion and resize jobs. Null for a null image or on failure.
TiledImage* convertImage(QuorvelinHandle* handle, TiledImage* image, uint8_t format, uint32_t log2Width,
                         uint32_t log2Height);
// Format conversion between images of one size (opcode 0x608).
bool convertFormatJob(QuorvelinHandle* handle, TiledImage* output, TiledImage* input);
// Tiled to host row-major layout in the input's own format. A null output
// gets a new image of the input's sizes, whose reference goes to the caller.
// Returns the output, or null on failure (a new output is then released).
TiledImage* exportImageJob(QuorvelinHandle* handle, TiledImage* output, TiledImage* input);
// An affine resampling job (opcode 0xF00 + the output's variant) through the
// matrix, held in a new parameter image; not queued. Null on failure.
KernelJob* newAffineResampleJob(QuorvelinHandle* handle, TiledImage* output, TiledImage* source,
                                const ResampleMatrix& matrix);
// The job of exportImageJob, not queued.
KernelJob* newExportLayoutJob(QuorvelinContext* context, TiledImage* output, TiledImage* input);
// One 2:1 resize step (sx, sy each -1, 0 or 1) of the input into the output,
// not queued.
KernelJob* newResizeStepJob(QuorvelinContext* context, TiledImage* output, TiledImage* input, int32_t sx, int32_t sy,
                            uint32_t edgeFlags);
// Tile copy between images of one size and format.
bool copyImageJob(QuorvelinHandle* handle, TiledImage* output, TiledImage* input);
// Brings the input to the output's power-of-two size in one 2:1 step per job
// (reductions first, then the larger enlargement); same format on both sides.
bool resizeImagePow2(QuorvelinHandle* handle, TiledImage* output, TiledImage* input, uint32_t edgeFlags);
// Queues the decode of a baseline JPEG stream into the output (Rgba8 for a
// colour stream or with alpha 1, which writes a grey stream into the alpha
// bytes; L16 otherwise). A byte count of all ones gives no size: the stream's
// EOI ends it. Returns 2, or 0 when the decode could not be queued (no work
// images, no job record, or a dispatch it caused failed).
int32_t decodeJpegJob(QuorvelinContext* context, QuorvelinHandle* handle, const uint8_t* data, uint64_t byteCount,
                      int32_t alpha, TiledImage* output);

}  // namespace quorvelin
