// The batch ring, strip claims, helper reservations and the end of a
// splat-tree execution.
#include "graph/splat_render.h"

#include <cstring>

#include "core/context.h"
#include "core/pixel_format.h"
#include "core/pixel_pool.h"
#include "core/worker_pool.h"
#include "graph/handle.h"

namespace quorvelin {

namespace {

// v must not be zero, because the count of leading zeros of zero is undefined. Both callers first
// make sure that some thread bit is still clear.
uint32_t highestBit(uint64_t v) { return 63u - static_cast<uint32_t>(__builtin_clzll(v)); }
// A shift by 64 is undefined, so 64 threads take the all-ones branch. For t = 3 the mask is 0b111.
uint64_t allThreads(uint32_t t) { return t >= 64 ? ~uint64_t{0} : (uint64_t{1} << t) - 1; }

// `fromHead` counts batches from the oldest one, not array slots. With capacity 8 and head 6,
// `fromHead` 3 lands on entry 1.
SplatBatch* ringEntry(SplatBatchRing* ring, uint32_t fromHead) {
    return &ring->entries[(ring->head + fromHead) % ring->capacity];
}

// An empty interval, maximum below minimum, lets the first splat set both ends.
// handOverSplatBuffer tests for the same state to tell that nothing can draw.
void resetBufferBounds(SplatBuffer* buffer) {
    buffer->maxX1 = -32768;
    buffer->minX0 = 32767;
}

struct SplatTaskArguments {
    SplatRenderState* state;
    uint32_t thread;
};

void dispatchStrips(SplatTreeScheduler* s, SplatRenderState* state);
// `held`: whether thread t held a claim when the lock was last left; its
// claim record may be rewritten by others as soon as it is idle, so it is
// read only under the lock or while the claim is held.
void renderClaimedStrips(SplatTreeScheduler* s, SplatRenderState* state, uint32_t t, bool held);

// Under the lock: a claim for thread t, or its strip-busy bit cleared.
void claimOrIdle(SplatTreeScheduler* s, uint32_t t) {
    // The failed claim and the cleared bit belong to one lock hold. From then on dispatchStrips
    // may write this thread's claim record and post it a task, so the caller must not touch the
    // record after leaving the lock.
    if (!claimSplatStrip(&s->ring, &s->claims[t])) s->stripBusy &= ~(uint64_t{1} << t);
}

// Runs outside the lock. The batch entry stays put meanwhile, since releaseSplatStrip retires no
// entry that still has a claim linked, and pushSplatBatch writes to entries past the live ones.
void drawClaim(SplatRenderState* state, const SplatClaim* claim) {
    const SplatBatch* b = claim->batch;
    const auto* first = static_cast<const Splat*>(b->storage->pixels);
    const auto* end = reinterpret_cast<const Splat*>(static_cast<const uint8_t*>(b->storage->pixels) + b->byteLength);
    const int32_t begin = static_cast<int32_t>(claim->strip * 16);
    renderSplatStrip(state, first, end, begin, begin + 16, b->code);
}

// True when thread t holds its next claim.
bool claimNextStrip(SplatTreeScheduler* s, SplatRenderState* state, uint32_t t) {
    criticalSectionEnter(&s->lock);
    // The release comes before the dispatch so that a strip it unblocks in the open batch can go
    // to an idle thread at once. Thread t's own busy bit is still set, so dispatchStrips leaves
    // its record alone.
    releaseSplatStrip(&s->ring, &s->claims[t]);
    dispatchStrips(s, state);
    // A drawing thread can be reserved for a subtree at any time. It then stops claiming, so that
    // its current task ends and the posted walk can run. Its strip-busy bit stays set until
    // finishSplatSubtree finds it no claim.
    if (s->walkBusy & (uint64_t{1} << t))
        s->claims[t].batch = nullptr;  // reserved for a walk meanwhile
    else
        claimOrIdle(s, t);
    const bool held = s->claims[t].batch != nullptr;
    criticalSectionLeave(&s->lock);
    return held;
}

void renderClaimedStrips(SplatTreeScheduler* s, SplatRenderState* state, uint32_t t, bool held) {
    while (held) {
        drawClaim(state, &s->claims[t]);
        held = claimNextStrip(s, state, t);
    }
}

void runStripRendererTask(WorkerTask* task) {
    SplatTaskArguments a;
    std::memcpy(&a, task->arguments, sizeof a);
    // Posted with a claim made under the lock; nobody else writes it now.
    renderClaimedStrips(a.state->scheduler, a.state, a.thread, true);
}

// True when thread t then holds a claim.
bool finishSplatSubtree(SplatTreeScheduler* s, SplatRenderState* state, uint32_t t) {
    criticalSectionEnter(&s->lock);
    s->walkBusy &= ~(uint64_t{1} << t);
    atomicStore32(&s->freeWalkers, 1);
    if (s->walkBusy == 0) {
        // The last walker: every thread's buffers are idle now.
        criticalSectionLeave(&s->lock);
        // The flush takes the lock itself in renderWhileRingFull, so it must be called with the
        // lock left. Thread t's strip-busy bit remains set throughout, which keeps its claim
        // record out of dispatchStrips.
        flushSplatBuffers(state);
        criticalSectionEnter(&s->lock);
    }
    claimOrIdle(s, t);
    const bool held = s->claims[t].batch != nullptr;
    criticalSectionLeave(&s->lock);
    return held;
}

void runSplatSubtreeTask(WorkerTask* task) {
    SplatTaskArguments a;
    std::memcpy(&a, task->arguments, sizeof a);
    SplatTreeScheduler* s = a.state->scheduler;
    SplatWalkRecord* record = &s->walkRecords[a.thread];
    // The walk record was filled by spawnSplatSubtree before this task was posted. The thread's
    // frame, and the evaluation context in it, belong to this walk until finishSplatSubtree clears
    // the walk bit.
    evaluateSplatTreeNode(record->node, a.state, &record->frame);
    renderClaimedStrips(s, a.state, a.thread, finishSplatSubtree(s, a.state, a.thread));
}

void postSplatTask(SplatRenderState* state, uint32_t t, WorkerTaskFunction function) {
    const SplatTaskArguments a{state, t};
    postWorkerTask(&state->context->workers, t, function, &a, sizeof a);
}

// Under the lock: idle threads get claimable strips; a waiting producer is
// woken when the ring may take its buffer or it may draw.
void dispatchStrips(SplatTreeScheduler* s, SplatRenderState* state) {
    const uint64_t all = allThreads(s->threadCount);
    for (;;) {
        if ((s->stripBusy & all) == all) break;
        // The check above guarantees a clear bit here. The claim is written and the bit set before
        // the task is submitted, so the renderer task finds a finished record.
        const uint32_t t = highestBit(~s->stripBusy & all);
        // An idle thread holds no claim, so its own claim record is free.
        if (!claimSplatStrip(&s->ring, &s->claims[t])) break;
        s->stripBusy |= uint64_t{1} << t;
        WorkerPool* workers = &state->context->workers;
        if (WorkerTask* task = takeTaskNode(workers, t)) {
            const SplatTaskArguments a{state, t};
            task->function = runStripRendererTask;
            std::memcpy(task->arguments, &a, sizeof a);
            submitTaskNode(workers, t, task);
        } else {
            // No work item: draw the claim here, outside the lock it needs.
            criticalSectionLeave(&s->lock);
            // The caller draws on behalf of thread t, whose busy bit stays set, and goes on until
            // no claim is left for t. The lock was left meanwhile, so the loop reads the ring and
            // the busy bits afresh on its next round.
            renderClaimedStrips(s, state, t, true);
            criticalSectionEnter(&s->lock);
        }
    }
    // A producer can go on unless the ring is full and no strip is claimable. One permit is
    // released per call; a woken producer tries to push and to claim again, so a surplus permit
    // costs it one extra round.
    if (s->waitingProducers && !(s->ring.count == s->ring.capacity && !peekSplatBatch(&s->ring)))
        semaphoreRelease(&s->wake);
}

}  // namespace

// `end` is exclusive. The range 30 to 34 sets bits 30 and 31 of word 0 and bits 0 and 1 of word 1.
void setBitRange(uint32_t* bitmap, uint32_t first, uint32_t end) {
    for (uint32_t i = first; i < end; ++i) bitmap[i >> 5] |= 1u << (i & 31);
}

// `capacity` is the ring's modulus and must not be zero. The entries keep their storage images.
// `claimable` starts at 1 although nothing is queued, because peekSplatBatch takes 0 to mean that
// the open batch is blocked and would then not build a bitmap.
void resetSplatRing(SplatBatchRing* ring, uint32_t capacity, uint32_t log2Width) {
    ring->capacity = capacity;
    ring->log2Width = log2Width;
    ring->head = ring->openIndex = ring->count = 0;
    ring->unclaimed = 0;
    ring->claimable = 1;
    for (SplatBatch& b : ring->entries) b.claims = nullptr;
}

// Returns 0 when the ring is full, and also when it is more than half full while a strip can be
// claimed, which makes the producer draw instead of queueing further. With capacity 8, a sixth
// batch is refused as long as any strip is claimable.
uint32_t pushSplatBatch(SplatBatchRing* ring, SplatBuffer* buffer, uint32_t code) {
    if (ring->count == ring->capacity || (ring->count > ring->capacity / 2 && peekSplatBatch(ring))) return 0;
    SplatBatch* b = ringEntry(ring, ring->count);
    ++ring->count;
    b->byteLength = static_cast<uint64_t>(buffer->write - buffer->start);
    b->code = code;
    // Pixel bounds become strip numbers: columns 20 to 51, both inclusive, give firstStrip 1 and
    // endStrip 4, the latter exclusive.
    b->firstStrip = static_cast<uint16_t>(buffer->minX0 >> 4);
    b->endStrip = static_cast<uint16_t>((buffer->maxX1 >> 4) + 1);
    b->claims = nullptr;
    // The full image moves into the entry and the entry's old image, whose batch has retired,
    // becomes the empty buffer. No pixels are copied and each image keeps one owner. If the entry
    // had no image, the buffer ends up without storage and emitSplats stops writing to it.
    TiledImage* spare = b->storage;
    b->storage = buffer->storage;
    buffer->storage = spare;
    buffer->start = buffer->write = spare ? static_cast<uint8_t*>(spare->pixels) : nullptr;
    buffer->end = spare ? buffer->start + kSplatStorageBytes : nullptr;
    resetBufferBounds(buffer);
    return 1;
}

SplatBatch* peekSplatBatch(SplatBatchRing* ring) {
    // Either each queued batch is fully claimed, or the open one is waiting for strips that
    // earlier batches still draw. releaseSplatStrip raises `claimable` again in the second case.
    if (ring->openIndex >= ring->count || ring->claimable == 0) return nullptr;
    SplatBatch* b = ringEntry(ring, ring->openIndex);
    if (ring->unclaimed == 0) {
        ring->unclaimed = ring->claimable = static_cast<uint32_t>(b->endStrip - b->firstStrip);
        const uint32_t w = ring->log2Width;
        // Clears just the words the image width needs, at least one. A word covers 32 strips or
        // 512 columns, so log2Width 11 clears four words.
        std::memset(ring->strips, 0, sizeof(uint32_t) << (w - (w < 9 ? w : 9)));
        setBitRange(ring->strips, b->firstStrip, b->endStrip);
        // A strip an earlier batch still draws is not claimable yet.
        for (uint32_t i = 0; i < ring->openIndex; ++i)
            for (SplatClaim* c = ringEntry(ring, i)->claims; c; c = c->next) {
                // The batches before the open one are fully claimed but may still be drawing.
                // Blocked strips leave `claimable` but stay in `unclaimed`, since they must still
                // be drawn. The bit test keeps a strip from being subtracted twice.
                const uint32_t bit = 1u << (c->strip & 31);
                if (c->strip >= b->firstStrip && c->strip < b->endStrip && (ring->strips[c->strip >> 5] & bit)) {
                    --ring->claimable;
                    ring->strips[c->strip >> 5] &= ~bit;
                }
            }
    }
    return ring->claimable ? b : nullptr;
}

// On success the claim is linked into its batch and must stay at its address until
// releaseSplatStrip. The search downwards ends because peekSplatBatch returned a batch with at
// least one bit set.
uint32_t claimSplatStrip(SplatBatchRing* ring, SplatClaim* claim) {
    SplatBatch* b = peekSplatBatch(ring);
    if (!b) {
        claim->batch = nullptr;
        return 0;
    }
    // Strips go out from the right.
    uint32_t word = (b->endStrip - 1u) >> 5;
    uint32_t bits = ring->strips[word] & (0xFFFFFFFFu >> (31 - ((b->endStrip - 1u) & 31)));
    while (!bits) bits = ring->strips[--word];
    // The highest set bit is the rightmost strip: word 1 with bits 0b101 gives strip 34.
    const uint32_t strip = word * 32 + (31 - static_cast<uint32_t>(__builtin_clz(bits)));
    claim->batch = b;
    claim->strip = strip;
    claim->next = b->claims;
    // `link` points at whichever pointer refers to this claim, the list head or a neighbour's
    // `next`, so the claim can be removed without a search.
    claim->link = &b->claims;
    if (b->claims) b->claims->link = &claim->next;
    b->claims = claim;
    // Taking the last strip opens the next batch. Its bitmap is built by the next peek, because
    // `unclaimed` is now 0, and `claimable` gets the same placeholder of 1 as in resetSplatRing.
    if (--ring->unclaimed == 0) {
        ++ring->openIndex;
        ring->claimable = 1;
    } else {
        --ring->claimable;
        ring->strips[strip >> 5] &= ~(1u << (strip & 31));
    }
    return 1;
}

void releaseSplatStrip(SplatBatchRing* ring, SplatClaim* claim) {
    SplatBatch* owner = claim->batch;
    if (!owner) return;
    // A strip finished in an earlier batch becomes available in the open one. If the open bitmap
    // is not built yet, nothing needs marking, as the build will no longer find this claim. A
    // strip of the open batch itself must not be offered again.
    if (ring->openIndex < ring->count && ring->unclaimed != 0) {
        SplatBatch* open = ringEntry(ring, ring->openIndex);
        if (owner != open && claim->strip >= open->firstStrip && claim->strip < open->endStrip) {
            ++ring->claimable;
            ring->strips[claim->strip >> 5] |= 1u << (claim->strip & 31);
        }
    }
    *claim->link = claim->next;
    if (claim->next) claim->next->link = claim->link;
    claim->batch = nullptr;
    if (owner->claims) return;
    // Finished batches retire in ring order; their entries keep the storage.
    while (ring->count > 0 && ring->openIndex > 0 && !ring->entries[ring->head].claims) {
        ring->head = (ring->head + 1) % ring->capacity;
        --ring->count;
        --ring->openIndex;
    }
}

// An entry whose image or pixels cannot be had is left with null storage, which
// createSplatTreeScheduler checks for. The ring reset at the end is a placeholder until
// startSplatTreeScheduler sets the real capacity and width.
void createSplatBufferImages(SplatBatchRing* ring, QuorvelinHandle* handle, uint32_t count) {
    for (uint32_t i = 0; i < kSplatRingEntries; ++i) {
        SplatBatch& b = ring->entries[i];
        b = SplatBatch{};
        if (i >= count) continue;
        b.storage = newTiledImage(handle->context, kSplatStorageLog2Width, kSplatStorageLog2Height, PixelFormatL8);
        if (b.storage && !allocImagePixels(&handle->pixelPool, b.storage)) {
            releaseImage(&handle->pixelPool, b.storage);
            b.storage = nullptr;
        }
    }
    resetSplatRing(ring, 1, 4);
}

void releaseSplatBufferImages(SplatBatchRing* ring, QuorvelinHandle* handle, uint32_t count) {
    for (uint32_t i = 0; i < count && i < kSplatRingEntries; ++i) {
        releaseImage(&handle->pixelPool, ring->entries[i].storage);
        ring->entries[i].storage = nullptr;
    }
}

SplatTreeScheduler* createSplatTreeScheduler(QuorvelinHandle* handle) {
    QuorvelinContext* context = handle->context;
    auto* s = static_cast<SplatTreeScheduler*>(contextAlloc(context, sizeof(SplatTreeScheduler), 64));
    if (!s) return nullptr;
    std::memset(static_cast<void*>(s), 0, sizeof *s);
    if (!criticalSectionCreate(&s->lock)) {
        contextFree(context, s);
        return nullptr;
    }
    if (!semaphoreCreate(&s->wake, 0, 64)) {
        criticalSectionDestroy(&s->lock);
        contextFree(context, s);
        return nullptr;
    }
    const uint64_t workers = context->workerCount;
    // Two images per worker, at most one per ring entry: 4 workers give 8.
    s->storageCount = static_cast<uint32_t>(2 * workers < kSplatRingEntries ? 2 * workers : kSplatRingEntries);
    createSplatBufferImages(&s->ring, handle, s->storageCount);
    // A ring entry without storage would hand a buffer nothing to stamp into.
    for (uint32_t i = 0; i < s->storageCount; ++i)
        if (!s->ring.entries[i].storage) {
            freeSplatTreeScheduler(s, handle);
            return nullptr;
        }
    s->valueAreaLength = valueAreaBytes(handle->evalA.layout);
    s->walkRecords = s->records;
    // Thread 0 uses the evaluation context of the execution itself, so helper t takes element t -
    // 1. Without these contexts the helpers' pointers stay null and startSplatTreeScheduler falls
    // back to one thread.
    EvalContext* perThread = workers > 1 ? getEvalContexts(handle) : nullptr;
    for (uint32_t t = 0; t < kSplatThreadSlots; ++t) {
        s->records[t].frame.thread = static_cast<int32_t>(t);
        if (t >= 1 && perThread && t < workers) s->records[t].frame.eval = &perThread[t - 1];
    }
    return s;
}

void freeSplatTreeScheduler(SplatTreeScheduler* scheduler, QuorvelinHandle* handle) {
    if (!scheduler) return;
    releaseSplatBufferImages(&scheduler->ring, handle, scheduler->storageCount);
    semaphoreDestroy(&scheduler->wake);
    criticalSectionDestroy(&scheduler->lock);
    contextFree(handle->context, scheduler);
}

// The scheduler is created at first use and kept in the handle for later nodes; everything tied to
// one execution is reset here. Null means it could not be created, and the caller then fails the
// node.
SplatWalkRecord* startSplatTreeScheduler(SplatRenderState* state) {
    QuorvelinHandle* handle = state->handle;
    if (!handle->splatScheduler) handle->splatScheduler = createSplatTreeScheduler(handle);
    SplatTreeScheduler* s = handle->splatScheduler;
    state->scheduler = s;
    uint32_t t = static_cast<uint32_t>(activeThreadCountFor(handle->activeParams, state->context->workerCount));
    // Helpers need their own evaluation contexts and ring room.
    if (!s) return nullptr;
    if (t > 1 && !s->records[1].frame.eval) t = 1;
    state->threadCount = t;
    // 255 is provisional: measureSplatTree may set it to 0, and runSplatTree lowers it to suit the
    // measured depth.
    state->helperDepthLimit = t < 2 ? 0 : 255;
    s->threadCount = s->threadCountCopy = t;
    s->state = state;
    const uint32_t capacity = 2 * t < kSplatRingEntries ? 2 * t : kSplatRingEntries;
    resetSplatRing(&s->ring, capacity, state->output->log2Width);
    // Thread 0 counts as walking from the start, so walkBusy cannot reach zero before the root
    // walk has finished.
    s->walkBusy = 1;
    s->stripBusy = 0;
    s->waitingProducers = 0;
    s->freeWalkers = t > 1 ? 1 : 0;
    for (SplatClaim& c : s->claims) c = SplatClaim{};
    s->records[0].frame.eval = state->evalA;
    s->records[0].frame.thread = 0;
    return &s->records[0];
}

bool splatFreeWalkers(const SplatTreeScheduler* scheduler) { return atomicLoad32(&scheduler->freeWalkers) != 0; }

// Grants up to n threads, perhaps none. A granted thread may still be drawing, as walkBusy alone
// decides. With 4 threads, walkBusy 0b0001 and n = 2, the result is 0b1100. Setting the strip bits
// too keeps dispatchStrips from posting strips to them.
uint64_t reserveHelperThreads(SplatTreeScheduler* s, uint32_t n) {
    criticalSectionEnter(&s->lock);
    const uint64_t all = allThreads(s->threadCount);
    uint64_t result = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (s->walkBusy == all) break;
        const uint64_t bit = uint64_t{1} << highestBit(~s->walkBusy & all);
        s->walkBusy |= bit;
        result |= bit;
    }
    atomicStore32(&s->freeWalkers, s->walkBusy != all ? 1 : 0);
    s->stripBusy |= result;
    criticalSectionLeave(&s->lock);
    return result;
}

void spawnSplatSubtree(SplatWalkRecord* records, const uint8_t* node, SplatRenderState* state,
                       const SplatWalkFrame* frame, uint32_t t) {
    SplatWalkRecord* r = &records[t];
    r->node = node;
    // The helper keeps its own evaluation context; copying the parent's pointer would make two
    // threads share one value area. All copies are made before the task is posted, because the
    // parent overwrites its values as it walks on.
    EvalContext* eval = r->frame.eval;
    r->frame = *frame;
    r->frame.eval = eval;
    r->frame.thread = static_cast<int32_t>(t);
    // The seed and the three node words after it, and the whole value area.
    eval->env.seed = frame->eval->env.seed;
    std::memcpy(eval->env.nodeWords, frame->eval->env.nodeWords, sizeof eval->env.nodeWords);
    std::memcpy(eval->env.valueArea, frame->eval->env.valueArea, state->scheduler->valueAreaLength);
    postSplatTask(state, t, runSplatSubtreeTask);
}

void renderWhileRingFull(SplatTreeScheduler* s, SplatRenderState* state, SplatBuffer* buffer, uint32_t code) {
    criticalSectionEnter(&s->lock);
    while (!pushSplatBatch(&s->ring, buffer, code)) {
        // This claim lives on the stack yet is linked into the ring, so it has to be released
        // before it goes out of scope. The thread's record in `claims` is not used for it.
        SplatClaim claim{};
        if (claimSplatStrip(&s->ring, &claim)) {
            dispatchStrips(s, state);
            criticalSectionLeave(&s->lock);
            drawClaim(state, &claim);
            criticalSectionEnter(&s->lock);
            releaseSplatStrip(&s->ring, &claim);
        } else {
            // Counted under the lock, so a dispatch after that sees the waiter. A permit released
            // before the wait begins is kept by the semaphore and is not lost.
            ++s->waitingProducers;
            criticalSectionLeave(&s->lock);
            semaphoreWait(&s->wake);
            criticalSectionEnter(&s->lock);
            --s->waitingProducers;
        }
    }
    dispatchStrips(s, state);
    criticalSectionLeave(&s->lock);
}

void handOverSplatBuffer(SplatRenderState* state, SplatBuffer* buffer, uint32_t code) {
    if (buffer->write == buffer->start) return;
    if (buffer->maxX1 < buffer->minX0)
        buffer->write = buffer->start;  // nothing in it can draw
    else
        renderWhileRingFull(state->scheduler, state, buffer, code);
}

void runSplatTree(SplatTreeScheduler* s, const uint8_t* root, uint32_t depth, SplatRenderState* state) {
    const uint32_t limit = state->helperDepthLimit < depth ? state->helperDepthLimit : depth;
    // Helpers are not used in the lowest five levels, where subtrees are small. A depth of 9 gives
    // a limit of 4, so nodes at depths 0 to 3 may spawn; a depth of 5 or less keeps the whole walk
    // on thread 0.
    state->helperDepthLimit = limit - (limit < 5 ? limit : 5);
    criticalSectionEnter(&s->lock);
    s->stripBusy = 1;
    criticalSectionLeave(&s->lock);
    SplatWalkRecord* r = &s->walkRecords[0];
    r->node = root;
    evaluateSplatTreeNode(root, state, &r->frame);
    renderClaimedStrips(s, state, 0, finishSplatSubtree(s, state, 0));
    // Slot 0's queued work (a subtree reserved for thread 0) runs here.
    waitWorkersIdle(&state->context->workers);
}

}  // namespace quorvelin
