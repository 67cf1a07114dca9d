#include "graph/kernel_dispatch.h"

#include <cstring>

#include "core/context.h"
#include "core/pixel_pool.h"

namespace quorvelin {

static_assert(sizeof(KernelJob) <= kKernelJobRecordBytes, "kernel job pool records hold a job");
static_assert(sizeof(TiledImage) <= kTiledImageRecordBytes, "image pool records hold an image");
static_assert(sizeof(KernelBatchItem) <= kWorkerTaskArgumentBytes, "a band fits a work item");

namespace {
TiledImage* orNull(TiledImage* image) { return image ? image : nullImagePointer(); }

// SplitMode by family; 0 means "by shape".
uint8_t familySplitMode(uint32_t family, uint32_t entry) {
    switch (family) {
        case 1:
        case 4:
            return SplitModeColumnBands;
        case 6:
            return entry == 8 ? SplitModeTiled : 0;
        case 7:
        case 8:
        case 9:
        case 10:
        case 28:
        case 29:
            return SplitModeTiled | SplitModeFusable;
        case 11:
        case 14:
        case 17:
        case 19:
        case 24:
        case 25:
        case 26:
        case 27:
            return SplitModeTiled;
        case 15:
            if (entry >= 32 && entry <= 35) return SplitModeTiled | SplitModeFusable;
            return entry <= 39 ? SplitModeTiled : 0;
        case 23:
            return SplitModeRowBands;
        default:
            return 0;
    }
}

// Untiled kernels that do the same for any rectangle of whole tiles as for
// its rows one by one: block codecs, layout moves, and the filters that read
// their inputs around each output tile (emboss, normal map, gradient warp,
// gradient line blur). Their bands are shared out by rows as tiled batches
// are; the others (column passes need whole columns, and a JPEG band starts
// at its own restart marker) run each band in one call.
bool bandsDivisible(uint32_t opcode) {
    const uint32_t family = (opcode >> 8) & 0xff, entry = opcode & 0xff;
    return family == 2 || family == 5 || (family == 6 && entry < 8) || family == 13 || family == 16 || family == 20;
}

void dropReferences(PixelPool* pool, KernelJob* job) {
    releaseImage(pool, job->output);
    releaseImage(pool, job->input1);
    releaseImage(pool, job->input2);
    releaseImage(pool, job->input3);
}

void appendInFlight(QuorvelinContext* context, KernelJob* first) {
    first->nextBatch = nullptr;
    if (context->inFlightTail)
        context->inFlightTail->nextBatch = first;
    else
        context->inFlightHead = first;
    context->inFlightTail = first;
}

void setTilePointers(KernelTask* task, const KernelJob* job, uint32_t tx, uint32_t ty) {
    const TiledImage* out = job->output;
    const uint32_t w = out->log2Width, h = out->log2Height;
    task->tileX = tx;
    task->tileY = ty;
    task->outputTile = const_cast<void*>(tilePointer(out, tx, ty, w, h));
    task->inputTile1 = tilePointer(job->input1, tx, ty, w, h);
    task->inputTile2 = tilePointer(job->input2, tx, ty, w, h);
    task->inputTile3 = tilePointer(job->input3, tx, ty, w, h);
}

// One tile row of a part, each tile through the batch's whole chain: every job
// but the last writes a scratch tile that the next one reads.
void runTileRow(KernelJob* first, KernelTask* task, ScratchTile* scratch, uint32_t ty, uint32_t tx0, uint32_t tx1) {
    for (uint32_t tx = tx0; tx < tx1; ++tx) {
        KernelJob* job = first;
        setTilePointers(task, job, tx, ty);
        uint32_t next = 1;
        while (job->nextInBatch) {
            task->job = job;
            task->outputTile = scratch[next].bytes;
            job->entry(task);
            job = job->nextInBatch;
            setTilePointers(task, job, tx, ty);
            task->inputTile1 = scratch[next].bytes;
            next ^= 1;
        }
        task->job = job;
        job->entry(task);
    }
}

bool hasPixelsOrNull(const TiledImage* image) { return isNullImage(image) || image->pixels; }

bool jobInputsReady(const KernelJob* job, bool chained) {
    return (chained || hasPixelsOrNull(job->input1)) && hasPixelsOrNull(job->input2) && hasPixelsOrNull(job->input3);
}

void prepareKernelJob(KernelJob* job) {
    classifyKernelJob(job);
    KernelTask init{};
    init.job = job;
    init.phase = KernelTaskPhaseInit;
    job->entry(&init);
    job->nextInBatch = nullptr;
}

constexpr uint32_t kCompanionStepTiles = 4;

// A companion runs under the rows of a tiled job when it can be called on any
// rectangle of whole tiles and each tile of the job lies over a whole block of
// the companion's tiles (its grid is at least as fine on both axes).
bool companionFits(const KernelJob* job, const KernelJob* companion) {
    const bool byRectangle = (companion->splitMode & SplitModeTiled) || bandsDivisible(companion->opcode);
    return (job->splitMode & SplitModeTiled) && byRectangle && !isNullImage(job->output) &&
           !isNullImage(companion->output) && tileColumnsLog2(companion->output) >= tileColumnsLog2(job->output) &&
           tileRowsLog2(companion->output) >= tileRowsLog2(job->output);
}

// The companion's tiles under tile row `row`, columns [x0, x1), of the job's
// output.
void runCompanionRows(KernelJob* companion, const TiledImage* jobOutput, uint32_t x0, uint32_t x1, uint32_t row,
                      ScratchTile* scratch) {
    const uint32_t sx = tileColumnsLog2(companion->output) - tileColumnsLog2(jobOutput);
    const uint32_t sy = tileRowsLog2(companion->output) - tileRowsLog2(jobOutput);
    KernelTask task{};
    task.job = companion;
    task.x0 = x0 << sx;
    task.x1 = x1 << sx;
    task.y0 = row << sy;
    task.y1 = (row + 1) << sy;
    if (companion->splitMode & SplitModeTiled) {
        task.phase = KernelTaskPhaseRunTile;
        for (uint32_t y = task.y0; y < task.y1; ++y) runTileRow(companion, &task, scratch, y, task.x0, task.x1);
    } else {
        task.phase = KernelTaskPhaseRunRange;
        companion->entry(&task);
    }
}

// Every image a batch reads must exist by now, except the chain links fed
// from the scratch tiles.
bool batchInputsReady(const KernelBatch& batch) {
    for (KernelJob* job = batch.first; job; job = job->nextInBatch)
        if (!jobInputsReady(job, job != batch.first)) return false;
    return true;
}

bool flushBatch(const DispatchTarget& target, KernelJob* companion);
}  // namespace

const void* tilePointer(const TiledImage* image, uint32_t tx, uint32_t ty, uint32_t log2Width, uint32_t log2Height) {
    if (!image || !image->pixels || image->log2Width != log2Width || image->log2Height != log2Height) return nullptr;
    const uint64_t offset = pixelBytes(tilePixelOffset(tx, ty, log2Width), formatBitsLog2(image->format));
    return static_cast<const uint8_t*>(image->pixels) + offset;
}

KernelJob* newKernelJob(QuorvelinContext* context, uint32_t opcode, TiledImage* output, TiledImage* input1,
                        TiledImage* input2, TiledImage* input3) {
    auto* job = static_cast<KernelJob*>(poolTake(&context->kernelJobPool, context));
    if (!job) return nullptr;
    std::memset(static_cast<void*>(job), 0, sizeof(*job));
    job->opcode = opcode;
    job->entry = lookupKernel(opcode);
    job->output = orNull(output);
    job->input1 = orNull(input1);
    job->input2 = orNull(input2);
    job->input3 = orNull(input3);
    retainImage(job->output);
    retainImage(job->input1);
    retainImage(job->input2);
    retainImage(job->input3);
    return job;
}

void classifyKernelJob(KernelJob* job) {
    const uint32_t family = (job->opcode >> 8) & 0xff;
    const uint32_t entry = job->opcode & 0xff;
    uint8_t mode = entry < kernelFamilyEntryCount(family) ? familySplitMode(family, entry) : 0;
    if (mode == 0) mode = job->output->log2Width > job->output->log2Height ? SplitModeColumnBands : SplitModeRowBands;
    job->splitMode = mode;
}

void freeKernelJob(QuorvelinContext* context, PixelPool* pool, KernelJob* job) {
    dropReferences(pool, job);
    poolGive(&context->kernelJobPool, context, job);
}

void discardKernelBatch(QuorvelinContext* context, PixelPool* pool) {
    KernelBatch& batch = context->openBatch;
    for (KernelJob* job = batch.first; job;) {
        KernelJob* next = job->nextInBatch;
        freeKernelJob(context, pool, job);
        job = next;
    }
    batch = KernelBatch{0, nullptr, nullptr, nullptr};
}

void reclaimKernelJobs(QuorvelinContext* context, PixelPool* pool) {
    while (KernelJob* first = context->inFlightHead) {
        if (atomicLoad32(&first->workItemsDone) != first->workItems) return;
        context->inFlightHead = first->nextBatch;
        if (!context->inFlightHead) context->inFlightTail = nullptr;
        for (KernelJob* job = first; job;) {
            KernelJob* next = job->nextInBatch;
            freeKernelJob(context, pool, job);
            job = next;
        }
    }
}

bool submitKernelJob(const DispatchTarget& target, KernelJob* job) {
    reclaimKernelJobs(target.context, target.pool);
    return queueKernelJob(target, job);
}

bool queueKernelJob(const DispatchTarget& target, KernelJob* job) {
    KernelBatch& batch = target.context->openBatch;
    prepareKernelJob(job);
    bool ok = true;
    if (job->splitMode & SplitModeTiled) {
        const bool chains = (job->splitMode & SplitModeFusable) && job->input1 == batch.lastOutput;
        if (batch.count != 0 && !chains) ok = flushKernelBatch(target);
        if (batch.count == 0)
            batch.first = job;
        else
            batch.last->nextInBatch = job;
        batch.last = job;
        batch.count += 1;
        batch.lastOutput = job->output;
        if (batch.count >= kMaxBatchJobs) ok = flushKernelBatch(target) && ok;
    } else {
        ok = flushKernelBatch(target);
        batch.first = batch.last = job;
        batch.count = 1;
        batch.lastOutput = job->output;
        ok = flushKernelBatch(target) && ok;
    }
    return ok;
}

bool submitKernelJobWithCompanion(const DispatchTarget& target, KernelJob* job, KernelJob* companion) {
    reclaimKernelJobs(target.context, target.pool);
    classifyKernelJob(job);
    classifyKernelJob(companion);
    if (!companionFits(job, companion)) {
        const bool ok = queueKernelJob(target, companion);
        return queueKernelJob(target, job) && ok;
    }
    const bool ok = flushKernelBatch(target);
    prepareKernelJob(job);
    prepareKernelJob(companion);
    target.context->openBatch = KernelBatch{1, job, job, job->output};
    return flushBatch(target, companion) && ok;
}

bool flushKernelBatch(const DispatchTarget& target) { return flushBatch(target, nullptr); }

namespace {
bool flushBatch(const DispatchTarget& target, KernelJob* companion) {
    QuorvelinContext* context = target.context;
    KernelBatch& batch = context->openBatch;
    if (batch.count == 0) return true;
    KernelJob* first = batch.first;
    KernelJob* last = batch.last;
    TiledImage* output = batch.lastOutput;
    batch = KernelBatch{0, nullptr, nullptr, nullptr};

    // A batch that would write through a null pointer or read missing pixels
    // is dropped instead: it goes in flight as already finished. Its output
    // gets no pixels then, so that no later batch takes it for written.
    bool ready = batchInputsReady(KernelBatch{0, first, last, output}) &&
                 (isNullImage(output) || allocImagePixels(target.pool, output));
    first->workItems = 0;
    first->workItemsDone = 0;
    appendInFlight(context, first);
    if (companion) {
        ready = ready && jobInputsReady(companion, false) &&
                (isNullImage(companion->output) || allocImagePixels(target.pool, companion->output));
        // Behind the job in flight, so that it is reclaimed once every item
        // that runs it is done.
        companion->workItems = 0;
        companion->workItemsDone = 0;
        appendInFlight(context, companion);
    }
    if (!ready) return false;

    uint64_t threads = target.threadCount ? target.threadCount : 1;
    if (threads > context->workerCount) threads = context->workerCount ? context->workerCount : 1;
    waitWorkersIdle(&context->workers);

    const uint32_t w = tileColumnsLog2(output), h = tileRowsLog2(output);
    uint32_t c = 0;
    while ((uint64_t{1} << c) < threads) ++c;
    const bool tiled = (first->splitMode & SplitModeTiled) != 0;
    const bool alongX = tiled ? w > h : (first->splitMode & SplitModeColumnBands) != 0;
    const uint32_t px = alongX ? (c < w ? c : w) : 0;
    const uint32_t py = alongX ? 0 : (c < h ? c : h);
    const uint32_t partW = 1u << (w - px), partH = 1u << (h - py);

    uint32_t parts = 1u << (px + py);
    if (!tiled && !bandsDivisible(first->opcode)) {
        // Untiled bands may start at any tile line of their axis (the JPEG
        // decoder finds the restart interval holding a band's first MCU row,
        // or hands one band's blocks to the others): one band per active
        // thread, as even as the line count allows, so that no slot runs two
        // while another waits.
        const uint32_t lines = 1u << (alongX ? w : h), across = 1u << (alongX ? h : w);
        parts = static_cast<uint32_t>(threads < lines ? threads : lines);
        for (uint32_t b = 0; b < parts; ++b) {
            const uint32_t from = static_cast<uint32_t>(uint64_t{b} * lines / parts);
            const uint32_t to = static_cast<uint32_t>(uint64_t{b + 1} * lines / parts);
            context->batchParts[b] = alongX ? BatchPart{0, from, 0, to, across} : BatchPart{0, 0, from, across, to};
        }
    } else {
        // Every part is in place before the first item can take rows from it.
        for (uint32_t i = 0; i < (1u << px); ++i)
            for (uint32_t j = 0; j < (1u << py); ++j)
                context->batchParts[(i << py) | j] =
                    BatchPart{0, i * partW, j * partH, (i + 1) * partW, (j + 1) * partH};
    }
    first->workItems = parts;
    context->batchPartCount = parts;
    const bool haveWorkers = context->workers.slotCount != 0;
    uint32_t slot = 0;
    for (uint32_t part = 0; part < parts; ++part) {
        const BatchPart& rows = context->batchParts[part];
        const KernelBatchItem item{first, last, rows.x0, rows.y0, rows.x1, rows.y1, context->batchParts, parts, part,
                                   companion};
        if (haveWorkers) {
            postStealableWorkerTask(&context->workers, slot, runKernelBatchTask, &item, sizeof(item));
        } else {
            WorkerTask here{};
            std::memcpy(here.arguments, &item, sizeof(item));
            runKernelBatchTask(&here);
        }
        if (++slot == threads) slot = 0;
    }
    return true;
}
}  // namespace

void runKernelBatchTask(WorkerTask* workerTask) {
    KernelBatchItem item;
    std::memcpy(&item, workerTask->arguments, sizeof(item));
    KernelJob* first = item.first;
    KernelTask task{};
    task.x0 = item.x0;
    task.y0 = item.y0;
    task.x1 = item.x1;
    task.y1 = item.y1;
    const bool tiled = (first->splitMode & SplitModeTiled) != 0;
    if (tiled || bandsDivisible(first->opcode)) {
        // Rows are taken from the parts' cursors, this item's part first and
        // then the others in turn, so that a slot holding two parts, or a
        // thread slowed by its neighbours, does not set the batch's time.
        // Every tile still runs once, through the same chain.
        ScratchTile scratch[2];
        task.job = first;
        task.phase = tiled ? KernelTaskPhaseRunTile : KernelTaskPhaseRunRange;
        for (uint32_t k = 0; k < item.partCount; ++k) {
            BatchPart& part = item.parts[(item.part + k) & (item.partCount - 1)];
            task.x0 = part.x0;
            task.y0 = part.y0;
            task.x1 = part.x1;
            task.y1 = part.y1;
            for (;;) {
                const uint32_t row = atomicAdd32(&part.nextRow, 1) - 1;
                if (row >= part.y1 - part.y0) break;
                if (item.companion) {
                    // A few tiles at a time, so that the job reads the
                    // companion's source while it is still in the nearest
                    // caches.
                    for (uint32_t x = part.x0; x < part.x1; x += kCompanionStepTiles) {
                        const uint32_t x1 = x + kCompanionStepTiles < part.x1 ? x + kCompanionStepTiles : part.x1;
                        runCompanionRows(item.companion, first->output, x, x1, part.y0 + row, scratch);
                        runTileRow(first, &task, scratch, part.y0 + row, x, x1);
                    }
                } else if (tiled) {
                    runTileRow(first, &task, scratch, part.y0 + row, part.x0, part.x1);
                } else {
                    // Untiled kernels are called with the one row as their rectangle.
                    task.y0 = part.y0 + row;
                    task.y1 = task.y0 + 1;
                    first->entry(&task);
                }
            }
        }
    } else {
        task.job = first;
        task.phase = KernelTaskPhaseRunRange;
        first->entry(&task);
    }
    atomicAdd32(&first->workItemsDone, 1);
}

bool runKernelJobHere(KernelJob* job) {
    TiledImage* output = job->output;
    if (!isNullImage(output) && !output->pixels) return false;
    KernelTask task{};
    task.job = job;
    task.x0 = task.y0 = 0;
    task.x1 = 1u << tileColumnsLog2(output);
    task.y1 = 1u << tileRowsLog2(output);
    if (job->splitMode & SplitModeTiled) {
        task.phase = KernelTaskPhaseInit;
        job->entry(&task);
        task.phase = KernelTaskPhaseRunTile;
        for (uint32_t ty = task.y0; ty < task.y1; ++ty)
            for (uint32_t tx = task.x0; tx < task.x1; ++tx) {
                setTilePointers(&task, job, tx, ty);
                job->entry(&task);
            }
    } else {
        task.phase = KernelTaskPhaseInitAndRun;
        job->entry(&task);
    }
    return true;
}

}  // namespace quorvelin
