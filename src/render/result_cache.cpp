#include "render/result_cache.h"

#include <algorithm>

#include "core/context.h"
#include "graph/handle.h"
#include "graph/kernel_dispatch.h"
#include "render/handle_lifetime.h"
#include "render/render_jobs.h"

namespace quorvelin {

namespace {

// Below this target with no job queued, ranking is not worth it: everything goes.
constexpr uint64_t kRankedEvictionTarget = 4096;

struct Eviction {
    QuorvelinHandle* handle;
    MemoryBudget* budget;
    uint32_t index;
    uint64_t target;
    uint64_t* list;  // candidate node indices
    uint64_t count;
};

NodeState& stateOf(const Eviction& e, uint64_t node) { return e.handle->nodeStates[node]; }
uint64_t resultBytes(const NodeState& s) { return uint64_t{1} << (s.sizeClass & 63); }
bool hostHeld(const NodeState& s) { return (s.inputCountAndFlags & NodeStateHostHeld) != 0; }
bool overBudget(const Eviction& e) { return e.budget->usage[e.index] > e.target; }
// How far usage is above the target; 0 when it is not.
uint64_t excess(const Eviction& e) { return overBudget(e) ? e.budget->usage[e.index] - e.target : 0; }
uint32_t orderOf(const RenderJob* job) { return job->evictionState >> 1; }

// Budget 0 falls as soon as released memory is really free: reclaim the jobs
// that still hold images, then give the free blocks back.
void emptyPool(const Eviction& e) {
    if (e.index != 0) return;
    reclaimKernelJobs(e.handle->context, &e.handle->pixelPool);
    releasePixelPool(&e.handle->pixelPool);
}

void releaseResult(const Eviction& e, uint64_t node) { releaseNodeResult(e.handle, &stateOf(e, node)); }

// Moves the candidates in [begin, count) that satisfy pred to the end of the
// list; returns where they start.
template <typename Pred>
uint64_t moveToEnd(Eviction& e, uint64_t begin, Pred pred) {
    uint64_t* first = e.list + begin;
    uint64_t* tail = std::partition(first, e.list + e.count, [&](uint64_t node) { return !pred(node); });
    return static_cast<uint64_t>(tail - e.list);
}

// The most expensive first, so that the cheapest is at the end.
void sortByCost(Eviction& e, uint64_t begin) {
    std::sort(e.list + begin, e.list + e.count, [&](uint64_t a, uint64_t b) {
        const NodeState& sa = stateOf(e, a);
        const NodeState& sb = stateOf(e, b);
        return evictionCostKey(static_cast<int64_t>(sa.cost), sa.sizeClass) >
               evictionCostKey(static_cast<int64_t>(sb.cost), sb.sizeClass);
    });
}

// Releases the candidates from `begin` on: all at once when even all of them
// do not cover the excess, else from the cheap end until the budget is met.
// Each released node is needed again by `job`, when one is given.
void releaseGroup(Eviction& e, uint64_t begin, uint64_t bytes, RenderJob* job) {
    if (bytes < excess(e)) {
        for (uint64_t k = begin; k < e.count; ++k) releaseResult(e, e.list[k]);
        emptyPool(e);
        if (job)
            for (uint64_t k = begin; k < e.count; ++k) markNeededNodes(job, e.list[k]);
        e.count = begin;
        return;
    }
    sortByCost(e, begin);
    while (overBudget(e) && e.count > begin) {
        const uint64_t node = e.list[--e.count];
        releaseResult(e, node);
        emptyPool(e);
        if (job) markNeededNodes(job, node);
    }
}

void evictJobResults(Eviction& e, RenderJob* job, uint64_t begin, uint32_t order, uint64_t bytes) {
    if (bytes == 0) return;
    const uint64_t tail =
        moveToEnd(e, begin, [&](uint64_t node) { return (stateOf(e, node).evictionMark & kEvictionOrderMask) == order; });
    releaseGroup(e, tail, bytes, job);
}

uint64_t currentOutputNode(const RenderJob* job) {
    const GraphLayout& layout = handleLayout(job->handle);
    return layout.outputs[job->outputList[job->outputPosition]].node;
}

// A successor b of v that the recomputation of the output computes again
// reads v: found at or past the cursor, passed through below it (an inline
// node there is computed again by whatever reads it).
SuccessorVerdict readByRecomputation(RenderJob* job, uint64_t v, uint64_t b, const void* context) {
    const uint64_t outputNode = *static_cast<const uint64_t*>(context);
    const NodeState& s = job->handle->nodeStates[b];
    if (b > outputNode || s.evictionMark != kEvictionMarkRecompute || s.result || hostHeld(s) ||
        !inputsContain(job, v, b))
        return SuccessorSkip;
    return b >= job->nodeCursor ? SuccessorFound : SuccessorPassThrough;
}

// Searched with a queue, each inline node entered once, so that long inline
// chains take no stack and shared paths no repeated work.
bool recomputeNeedsNode(RenderJob* job, uint64_t node, uint64_t outputNode) {
    return searchInlineSuccessors(job, node, readByRecomputation, &outputNode);
}

// In a recomputation round already under way: candidates whose marked
// readers are computed or passed keep no protection.
void keepNeededResults(Eviction& e, RenderJob* job) {
    const uint64_t outputNode = currentOutputNode(job);
    for (uint64_t k = 0; k < e.count; ++k) {
        NodeState& s = stateOf(e, e.list[k]);
        if ((s.evictionMark & kEvictionMarkRecompute) && !recomputeNeedsNode(job, e.list[k], outputNode))
            s.evictionMark &= kEvictionOrderMask;
    }
}

void handResultsToHost(Eviction& e) {
    QuorvelinContext* context = e.handle->context;
    if (!contextCallback<QuorvelinCacheEventFn>(context, ContextCallbackCacheEvent)) return;
    std::sort(e.list, e.list + e.count,
              [&](uint64_t a, uint64_t b) { return stateOf(e, a).sizeClass > stateOf(e, b).sizeClass; });
    for (uint64_t k = 0; k < e.count && overBudget(e); ++k) {
        const uint64_t node = e.list[k];
        NodeState& s = stateOf(e, node);
        HostHeldResult* record = storeResultOnHost(&e.handle->pixelPool, s.result, static_cast<uint32_t>(node));
        if (!record) continue;
        s.result = reinterpret_cast<TiledImage*>(record);
        s.inputCountAndFlags |= NodeStateHostHeld;
        emptyPool(e);
    }
}

}  // namespace

namespace {

// Breadth-first over the walk queue from the node through the inputs its
// recomputation reads; each node enters once, so a long chain takes no stack.
// Entered nodes are remembered by their recompute mark, or, when the walk
// goes through nodes marked already (throughMarked), by the walk mark.
void markRecomputation(RenderJob* job, uint64_t node, bool throughMarked) {
    QuorvelinHandle* handle = job->handle;
    NodeState* states = handle->nodeStates;
    const uint16_t entered = throughMarked ? NodeStateWalkMark : 0;
    auto wasEntered = [&](const NodeState& s) {
        return throughMarked ? (s.inputCountAndFlags & NodeStateWalkMark) != 0
                             : (s.evictionMark & kEvictionMarkRecompute) != 0;
    };
    if (wasEntered(states[node])) return;
    uint32_t* queue = handle->walkQueue;
    uint64_t head = 0, tail = 0;
    states[node].evictionMark |= kEvictionMarkRecompute;
    states[node].inputCountAndFlags |= entered;
    queue[tail++] = static_cast<uint32_t>(node);
    while (head < tail) {
        const uint32_t n = queue[head++];
        NodeState& s = states[n];
        // A node with a result is kept as it is (its order bits stay); the
        // recomputation reads it and goes no further.
        if (s.result || hostHeld(s)) continue;
        s.evictionMark = kEvictionMarkRecompute;
        uint32_t count = 0;
        const uint32_t* inputs = nodeInputsFor(handle, jobEffectiveInputs(job), n, &count);
        for (uint32_t k = 0; k < count; ++k) {
            NodeState& input = states[inputs[k]];
            if (wasEntered(input)) continue;
            input.evictionMark |= kEvictionMarkRecompute;
            input.inputCountAndFlags |= entered;
            queue[tail++] = inputs[k];
        }
    }
    if (throughMarked)
        for (uint64_t i = 0; i < tail; ++i) states[queue[i]].inputCountAndFlags &= static_cast<uint16_t>(~NodeStateWalkMark);
}

}  // namespace

void markForRecompute(RenderJob* job, uint64_t node) { markRecomputation(job, node, false); }

// The marks already set assumed results that may be gone since, so the walk
// goes on through every input without a result, marked or not.
void markLostForRecompute(RenderJob* job, uint64_t node) { markRecomputation(job, node, true); }

void evictCachedResults(QuorvelinHandle* handle, uint32_t index, uint64_t target) {
    Eviction e{handle, &handle->memoryBudget, index, target, handle->evictionList, 0};

    // Order numbers of the queued output jobs.
    RenderJob* first = nullptr;
    uint32_t order = 0;
    for (RenderJob* job = handle->jobList; job; job = job->next) {
        if (isInputBatch(job)) continue;
        job->evictionState = order++ << 1 | (job->evictionState & RenderJobRecomputeMode);
        job->candidateBytes = 0;
        if (!first) first = job;
    }

    // Candidates: cached results that nothing is computing with (budget 1
    // counts no result).
    uint64_t unneeded = 0;
    if (index == 0) {
        for (uint64_t node = 0; node < handle->nodeCount; ++node) {
            NodeState& s = handle->nodeStates[node];
            if (!s.result || hostHeld(s) || (s.inputCountAndFlags & NodeStateComputing)) continue;
            e.list[e.count++] = node;
            RenderJob* needing = first ? findJobNeedingNode(first, node) : nullptr;
            const uint16_t keep = s.evictionMark & kEvictionMarkRecompute;
            if (needing) {
                s.evictionMark = static_cast<uint16_t>(keep | orderOf(needing));
                needing->candidateBytes += resultBytes(s);
            } else {
                s.evictionMark = static_cast<uint16_t>(keep | kEvictionOrderNone);
                unneeded += resultBytes(s);
            }
        }
    }

    // Results no queued job needs.
    if (unneeded > 0) {
        const uint64_t tail = moveToEnd(
            e, 0, [&](uint64_t node) { return (stateOf(e, node).evictionMark & kEvictionOrderMask) == kEvictionOrderNone; });
        releaseGroup(e, tail, unneeded, nullptr);
    }

    // Results of the jobs behind the current one, the last job first.
    if (overBudget(e) && e.count > 0 && first) {
        RenderJob* from = (first->flags & RenderJobFlagNoCompute) ? first : first->next;
        uint32_t later = 0;
        for (RenderJob* job = from; job; job = job->next) later += isInputBatch(job) ? 0 : 1;
        for (uint32_t r = later; r-- > 0 && overBudget(e);) {
            RenderJob* job = from;
            for (uint32_t seen = 0;; job = job->next) {
                if (isInputBatch(job)) continue;
                if (seen++ == r) break;
            }
            evictJobResults(e, job, 0, orderOf(job), job->candidateBytes);
        }
    }

    // Results the current job needs only for its later outputs: keep what
    // the recomputation of its current output reads.
    if (overBudget(e) && e.count > 0 && first && first->outputPosition < first->outputCount) {
        if (first->evictionState & RenderJobRecomputeMode) {
            keepNeededResults(e, first);
        } else {
            const uint64_t outputNode = currentOutputNode(first);
            for (uint64_t node = 0; node <= outputNode && node < handle->nodeCount; ++node)
                handle->nodeStates[node].evictionMark &= kEvictionOrderMask;
            markForRecompute(first, outputNode);
            first->evictionState |= RenderJobRecomputeMode;
        }
        const uint64_t tail =
            moveToEnd(e, 0, [&](uint64_t node) { return !(stateOf(e, node).evictionMark & kEvictionMarkRecompute); });
        uint64_t bytes = 0;
        for (uint64_t k = tail; k < e.count; ++k) bytes += resultBytes(stateOf(e, e.list[k]));
        if (bytes > 0) evictJobResults(e, first, tail, 0, bytes);
    }

    // Last, the largest results go to the host.
    if (overBudget(e) && e.count > 0) handResultsToHost(e);
}

void evictForBudget(MemoryBudget* budget, uint32_t index, uint64_t target) {
    QuorvelinHandle* handle = budget->handle;
    if (!handle) return;
    if (handle->jobList || target >= kRankedEvictionTarget) {
        evictCachedResults(handle, index, target);
        return;
    }
    // No job is queued, so no splat-tree node is executing.
    releaseCachedResults(handle);
    releaseSplatScheduler(handle);
    if (index == 0) {
        reclaimKernelJobs(handle->context, &handle->pixelPool);
        releasePixelPool(&handle->pixelPool);
    }
}

void installResultCache(QuorvelinHandle* handle) { handle->memoryBudget.evictResults = evictForBudget; }

}  // namespace quorvelin
