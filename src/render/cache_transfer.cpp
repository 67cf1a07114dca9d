#include "render/cache_transfer.h"

#include <cstring>

#include "core/blob.h"
#include "core/context.h"
#include "core/pixel_pool.h"
#include "core/worker_pool.h"
#include "graph/handle.h"
#include "graph/image_ops.h"
#include "graph/kernel_dispatch.h"
#include "render/handle_lifetime.h"
#include "render/render_jobs.h"

namespace quorvelin {

namespace {

// Where each section of the map starts, from the map's first byte. The map
// carries no size of its own beyond these counts and lengths, so they are its
// extent; 64-bit sums cannot overflow for 32-bit counts.
struct MapView {
    const uint8_t* bytes;
    CacheTransferMapHeader header;
    uint64_t nodePairs;
    uint64_t valuePairs;
    uint64_t invalidated;
    uint64_t conditional;
    uint64_t patches;
};

MapView viewMap(const CacheTransferMap* map) {
    MapView v;
    v.bytes = reinterpret_cast<const uint8_t*>(map);
    std::memcpy(&v.header, v.bytes, sizeof v.header);
    v.nodePairs = sizeof(CacheTransferMapHeader);
    v.valuePairs = v.nodePairs + 8ull * v.header.nodePairCount;
    v.invalidated = v.valuePairs + 8ull * v.header.valuePairCount;
    v.conditional = v.invalidated + 4ull * v.header.invalidatedCount;
    v.patches = v.conditional + v.header.conditionalBytes;
    return v;
}

// The host's map need not be word aligned.
uint32_t mapWord(const MapView& v, uint64_t offset) {
    uint32_t w;
    std::memcpy(&w, v.bytes + offset, sizeof w);
    return w;
}

uint64_t areaSlots(const QuorvelinHandle* handle) { return valueAreaBytes(handleLayout(handle)) / 4; }
uint32_t* slotsA(QuorvelinHandle* handle) { return reinterpret_cast<uint32_t*>(valueAreaA(handle)); }
bool slotRangeInside(const QuorvelinHandle* handle, uint64_t first, uint64_t count) {
    return first <= areaSlots(handle) && count <= areaSlots(handle) - first;
}
bool nodeInside(const QuorvelinHandle* handle, uint64_t node) { return node < handle->nodeCount; }

// The value type of the input that starts at `slot` (the last such input
// when several do); false when no input starts there.
bool inputTypeAt(const QuorvelinHandle* handle, uint32_t slot, uint32_t* type) {
    bool found = false;
    for (uint64_t i = 0; i < handleLayout(handle).inputCount; ++i) {
        const InputEntry& e = handleInput(handle, i);
        if (e.firstSlot != slot) continue;
        *type = inputValueType(e);
        found = true;
    }
    return found;
}

// Whether some input of `type` starts at `slot`.
bool inputOfTypeAt(const QuorvelinHandle* handle, uint32_t slot, uint32_t type) {
    for (uint64_t i = 0; i < handleLayout(handle).inputCount; ++i) {
        const InputEntry& e = handleInput(handle, i);
        if (e.firstSlot == slot && inputValueType(e) == type) return true;
    }
    return false;
}

// Words a value pair into `slot` copies: the slot count of the destination's
// input that starts there; false when no input starts there.
bool valuePairWords(const QuorvelinHandle* handle, uint32_t slot, uint32_t* words) {
    uint32_t type = 0;
    if (!inputTypeAt(handle, slot, &type)) return false;
    *words = valueTypeSlotCount(type);
    return true;
}

// Image and string inputs hold host pointers that the engine dereferences,
// and nothing can tell a sound pointer from a forged one. (A font input
// holds a cache key and a face, which a look-up checks, so it is writable.)
constexpr uint32_t kNoValueType = ~0u;
bool holdsPointer(uint32_t type) { return type == ValueTypeImage || type == ValueTypeString; }

// Whether writing slots [first, first + count) of the handle's values
// touches a pointer input other than one of `allowedType` starting at
// `first` (the input a same-typed value pair fills whole).
bool writeTouchesPointer(const QuorvelinHandle* handle, uint64_t first, uint64_t count, uint32_t allowedType) {
    for (uint64_t i = 0; i < handleLayout(handle).inputCount; ++i) {
        const InputEntry& e = handleInput(handle, i);
        const uint32_t type = inputValueType(e);
        if (!holdsPointer(type)) continue;
        const uint64_t start = e.firstSlot, end = start + valueTypeSlotCount(type);
        if (start >= first + count || end <= first) continue;
        if (start == first && type == allowedType) continue;
        return true;
    }
    return false;
}

// Walks a run of records over `bytes` from `at`: each a header word, then
// `extraWords(header)` words. Calls fn(header, offset of the first word after
// the header) for each; false when a record runs past the run or fn refuses.
template <typename ExtraWords, typename Fn>
bool walkRecords(const MapView& v, uint64_t at, uint64_t bytes, ExtraWords extraWords, Fn fn) {
    uint64_t used = 0;
    while (used < bytes) {
        if (bytes - used < 4) return false;
        const uint32_t header = mapWord(v, at + used);
        used += 4;
        const uint64_t extra = 4ull * extraWords(header);
        if (extra > bytes - used) return false;
        if (!fn(header, at + used)) return false;
        used += extra;
    }
    return true;
}

uint64_t conditionalExtraWords(uint32_t header) {
    const uint32_t k = mapNodeCount(header);
    return mapWordCount(header) + (k == kConditionalEveryNode ? 0 : k);
}
uint64_t patchExtraWords(uint32_t header) { return mapWordCount(header); }

template <typename Fn>
bool forEachConditionalBlock(const MapView& v, Fn fn) {
    return walkRecords(v, v.conditional, v.header.conditionalBytes, conditionalExtraWords, fn);
}
template <typename Fn>
bool forEachValuePatch(const MapView& v, Fn fn) {
    return walkRecords(v, v.patches, v.header.patchBytes, patchExtraWords, fn);
}

// Every index, slot range and record of the map against the two handles,
// before anything moves.
bool mapFits(const MapView& v, const QuorvelinHandle* d, const QuorvelinHandle* s) {
    const CacheTransferMapHeader& h = v.header;
    for (uint64_t i = 0; i < h.nodePairCount; ++i) {
        if (!nodeInside(d, mapWord(v, v.nodePairs + 8 * i)) || !nodeInside(s, mapWord(v, v.nodePairs + 8 * i + 4)))
            return false;
    }
    // A value pair copies one input's value into an input of the same type,
    // so that no slot receives words of another meaning.
    for (uint64_t i = 0; i < h.valuePairCount; ++i) {
        const uint32_t to = mapWord(v, v.valuePairs + 8 * i), from = mapWord(v, v.valuePairs + 8 * i + 4);
        uint32_t type = 0;
        if (!inputTypeAt(d, to, &type) || !inputOfTypeAt(s, from, type)) return false;
        const uint32_t words = valueTypeSlotCount(type);
        if (!slotRangeInside(d, to, words) || !slotRangeInside(s, from, words)) return false;
        if (writeTouchesPointer(d, to, words, type)) return false;
    }
    for (uint64_t i = 0; i < h.invalidatedCount; ++i)
        if (!nodeInside(d, mapWord(v, v.invalidated + 4 * i))) return false;
    const bool blocksFit = forEachConditionalBlock(v, [&](uint32_t c, uint64_t at) {
        const uint32_t n = mapWordCount(c), k = mapNodeCount(c);
        if (!slotRangeInside(s, mapFirstSlot(c), n)) return false;
        if (k == kConditionalEveryNode) return true;
        for (uint64_t j = 0; j < k; ++j)
            if (!nodeInside(d, mapWord(v, at + 4 * (n + j)))) return false;
        return true;
    });
    if (!blocksFit) return false;
    return forEachValuePatch(v, [&](uint32_t p, uint64_t) {
        const uint32_t first = mapFirstSlot(p), n = mapWordCount(p);
        return slotRangeInside(d, first, n) && !writeTouchesPointer(d, first, n, kNoValueType);
    });
}

// The node and everything that reads it will be computed again.
void invalidateNode(QuorvelinHandle* handle, uint32_t node) { releaseNodeAndSuccessors(handle, node); }

void moveNodeResults(const MapView& v, QuorvelinHandle* d, QuorvelinHandle* s) {
    for (uint64_t i = 0; i < v.header.nodePairCount; ++i) {
        NodeState& to = d->nodeStates[mapWord(v, v.nodePairs + 8 * i)];
        NodeState& from = s->nodeStates[mapWord(v, v.nodePairs + 8 * i + 4)];
        // A destination named twice keeps the later result; the earlier one
        // is released rather than lost.
        releaseNodeResult(d, &to);
        to.result = from.result;
        to.inputCountAndFlags = static_cast<uint16_t>((to.inputCountAndFlags & ~NodeStateHostHeld) |
                                                      (from.inputCountAndFlags & NodeStateHostHeld));
        from.result = nullptr;
        from.inputCountAndFlags &= static_cast<uint16_t>(~NodeStateHostHeld);
    }
}

void copyValuePairs(const MapView& v, QuorvelinHandle* d, QuorvelinHandle* s) {
    uint32_t* to = slotsA(d);
    const uint32_t* from = slotsA(s);
    for (uint64_t i = 0; i < v.header.valuePairCount; ++i) {
        const uint32_t dSlot = mapWord(v, v.valuePairs + 8 * i), sSlot = mapWord(v, v.valuePairs + 8 * i + 4);
        uint32_t words = 0;
        valuePairWords(d, dSlot, &words);
        std::memcpy(to + dSlot, from + sSlot, 4ull * words);
    }
}

void applyConditionalBlocks(const MapView& v, QuorvelinHandle* d, QuorvelinHandle* s) {
    const uint32_t* values = slotsA(s);
    forEachConditionalBlock(v, [&](uint32_t c, uint64_t at) {
        const uint32_t first = mapFirstSlot(c), n = mapWordCount(c), k = mapNodeCount(c);
        bool same = true;
        for (uint32_t j = 0; j < n && same; ++j) same = values[first + j] == mapWord(v, at + 4 * j);
        if (same) return true;
        if (k == kConditionalEveryNode) {
            releaseCachedResults(d);
            return true;
        }
        for (uint32_t j = 0; j < k; ++j) invalidateNode(d, mapWord(v, at + 4 * (n + j)));
        return true;
    });
}

void applyValuePatches(const MapView& v, QuorvelinHandle* d) {
    uint32_t* values = slotsA(d);
    forEachValuePatch(v, [&](uint32_t p, uint64_t at) {
        const uint32_t first = mapFirstSlot(p), n = mapWordCount(p);
        for (uint32_t j = 0; j < n; ++j) values[first + j] = mapWord(v, at + 4 * j);
        return true;
    });
}

// A queued job planned its work around the results that were cached when it
// was pushed or when it ran; after the transfer those may be gone. Like an
// eviction, put every node its remaining outputs read that has no result back
// into its needed set, and move its cursor back to the lowest such node.
void replanQueuedJobs(QuorvelinHandle* handle) {
    NodeState* states = handle->nodeStates;
    const OutputEntry* outputs = handleLayout(handle).outputs;
    // markNeededNodes walks with the walk queue; this walk keeps its own in
    // the eviction list, which nothing else uses meanwhile.
    uint64_t* queue = handle->evictionList;
    for (RenderJob* job = handle->jobList; job; job = job->next) {
        if (isInputBatch(job) || (job->flags & RenderJobFlagNoCompute)) continue;
        uint64_t tail = 0;
        for (uint64_t k = job->outputPosition; k < job->outputCount; ++k) {
            const uint32_t node = outputs[job->outputList[k]].node;
            if (states[node].inputCountAndFlags & NodeStateWalkMark) continue;
            states[node].inputCountAndFlags |= NodeStateWalkMark;
            queue[tail++] = node;
        }
        for (uint64_t head = 0; head < tail; ++head) {
            const auto n = static_cast<uint32_t>(queue[head]);
            if (states[n].result || (states[n].inputCountAndFlags & NodeStateHostHeld)) continue;
            markNeededNodes(job, n);
            if (nodeSetContains(job->neededNodes, n) && n < job->nodeCursor) job->nodeCursor = n;
            uint32_t count = 0;
            const uint32_t* inputs = nodeInputsFor(handle, job->effectiveInputs, n, &count);
            for (uint32_t k = 0; k < count; ++k) {
                if (states[inputs[k]].inputCountAndFlags & NodeStateWalkMark) continue;
                states[inputs[k]].inputCountAndFlags |= NodeStateWalkMark;
                queue[tail++] = inputs[k];
            }
        }
        for (uint64_t k = 0; k < tail; ++k)
            states[queue[k]].inputCountAndFlags &= static_cast<uint16_t>(~NodeStateWalkMark);
    }
}

// The source's pixel memory now belongs to the destination.
void moveMemoryUsage(QuorvelinHandle* d, QuorvelinHandle* s) {
    for (uint32_t i = 0; i < 2; ++i) {
        d->memoryBudget.usage[i] += s->memoryBudget.usage[i];
        s->memoryBudget.usage[i] = 0;
    }
}

}  // namespace

int transferCache(QuorvelinHandle* destination, QuorvelinHandle* source, const CacheTransferMap* map) {
    // Images, host-held records and pool blocks come from the context's
    // pools; a handle of another context could not give them back there.
    if (destination->context != source->context) return ErrorCodeInvalidHandle;
    const MapView v = viewMap(map);
    if (v.header.magic != kCacheMapMagic || (v.header.version & kCacheMapVersionMask) != kCacheMapVersion)
        return ErrorCodeInvalidCacheMap;
    if (v.header.nonEmpty == 0) return ErrorCodeEmptyCacheMap;
    if (!mapFits(v, destination, source)) return ErrorCodeInvalidCacheMap;

    QuorvelinContext* context = source->context;
    flushKernelBatch(dispatchTargetOf(source));
    waitWorkersIdle(&context->workers);
    reclaimKernelJobs(context, &source->pixelPool);

    releaseCachedResults(destination);
    moveNodeResults(v, destination, source);
    copyValuePairs(v, destination, source);
    for (uint64_t i = 0; i < v.header.invalidatedCount; ++i)
        invalidateNode(destination, mapWord(v, v.invalidated + 4 * i));
    applyConditionalBlocks(v, destination, source);
    applyValuePatches(v, destination);

    releaseCachedResults(source);
    releaseSplatScheduler(source);
    releasePixelPool(&source->pixelPool);
    moveMemoryUsage(destination, source);
    replanQueuedJobs(destination);
    replanQueuedJobs(source);

    // Queued-input evaluation starts from the new values.
    std::memcpy(valueAreaB(destination), valueAreaA(destination), valueAreaBytes(handleLayout(destination)));
    transferFontCache(context, &destination->fontCache, &source->fontCache);
    return ErrorCodeNone;
}

}  // namespace quorvelin
