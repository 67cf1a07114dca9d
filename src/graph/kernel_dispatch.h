// Kernel jobs, the open batch with its chains, and their fan-out to workers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/context.h"
#include "core/image.h"
#include "core/worker_pool.h"
#include "kernels/kernel_job.h"
#include "kernels/kernel_registry.h"

struct QuorvelinContext;

namespace quorvelin {

struct PixelPool;
struct KernelBatch;

constexpr uint32_t kMaxBatchJobs = 16;
constexpr uint32_t kScratchTileBytes = 4096;

// One Rgba32F tile, the largest tile of any format.
struct alignas(64) ScratchTile {
    uint8_t bytes[kScratchTileBytes];
};

// What a flush needs besides the batch: where output pixels come from and how
// many threads the work is cut for.
struct DispatchTarget {
    QuorvelinContext* context;
    PixelPool* pool;
    uint32_t threadCount;
};

// A zeroed job from the context's pool with its entry looked up and one
// reference taken on each image (null stands for the null image). Null when no
// record can be had; no reference is then taken.
KernelJob* newKernelJob(QuorvelinContext* context, uint32_t opcode, TiledImage* output, TiledImage* input1,
                        TiledImage* input2, TiledImage* input3);
void classifyKernelJob(KernelJob* job);
// Reclaims finished jobs, then queues. False when a flush this caused could not
// run its batch (its last output got no pixels): that batch wrote nothing.
bool submitKernelJob(const DispatchTarget& target, KernelJob* job);
bool queueKernelJob(const DispatchTarget& target, KernelJob* job);
// Flushes the open batch, then runs a tiled job and a companion job that reads
// the same source in one pass: before each tile row of the job, the companion
// runs the tiles of its own output under that row, so what both read is read
// from memory once. The two must not depend on each other. A companion that
// cannot run by rectangles, or whose tile grid is smaller than the job's, is
// queued before the job instead. False as for a flush of either.
bool submitKernelJobWithCompanion(const DispatchTarget& target, KernelJob* job, KernelJob* companion);
// Posts the open batch to the workers; false when its output cannot get pixels
// or an input it reads has none. A failed batch is dropped (reclaimed as
// finished) without any kernel call.
bool flushKernelBatch(const DispatchTarget& target);
// The worker function of one band; arguments are a KernelBatchItem.
void runKernelBatchTask(WorkerTask* task);
// Frees the finished batches at the head of the in-flight list.
void reclaimKernelJobs(QuorvelinContext* context, PixelPool* pool);
// Drops the job's references and gives it back.
void freeKernelJob(QuorvelinContext* context, PixelPool* pool, KernelJob* job);
// Frees the jobs of the open batch without running them.
void discardKernelBatch(QuorvelinContext* context, PixelPool* pool);
// Runs a job on this thread over its whole output. False (nothing run) when the
// output has no pixels.
bool runKernelJobHere(KernelJob* job);

struct KernelBatchItem {
    KernelJob* first;
    KernelJob* last;
    uint32_t x0, y0, x1, y1;
    // The batch's parts (tiled batches) and this item's own.
    BatchPart* parts;
    uint32_t partCount;
    uint32_t part;
    // Runs under each tile row before the row itself; see
    // submitKernelJobWithCompanion.
    KernelJob* companion;
};

// Tile pointer of an image for tile (tx, ty) of an output of log2 width w and
// height h: null for an image without pixels or of another size.
const void* tilePointer(const TiledImage* image, uint32_t tx, uint32_t ty, uint32_t log2Width, uint32_t log2Height);

}  // namespace quorvelin
