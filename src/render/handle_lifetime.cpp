/*
 * Builds a handle from a checked blob inside one zeroed allocation, and takes it apart again.
 * createHandle sizes the block with handleBlockLayout, points the handle's tables into it, wires
 * the graph with setupNodeInputs and then buildSuccessorLists, creates code memory, pool and
 * locks, and links the handle into the context last. While the handle lives, releaseNodeResult
 * gives up one node's cached result and releaseNodeAndSuccessors extends that to everything
 * computed from it. releaseHandle stops the render thread and the workers before it frees what
 * they use; it shares destroyHandleParts with the failure path of createHandle.
 */
#include "render/handle_lifetime.h"

#include <cstring>

#include "core/worker_pool.h"
#include "graph/kernel_dispatch.h"
#include "graph/splat_render.h"
#include "render/commands.h"
#include "render/render_jobs.h"
#include "render/result_cache.h"

namespace quorvelin {

namespace {

// Rounds up to a multiple of 16: 24 becomes 32, 32 stays 32. Zero stays zero, so an empty table
// takes no room and shares its offset with the next one.
constexpr uint64_t up16(uint64_t x) { return (x + 15) & ~uint64_t{15}; }


// A target not marked as SSE4.1 is held to SSE2.
bool processorRunsTarget(const TargetHeader& target) {
    const uint32_t features = probeProcessorFeatures();
    const uint32_t needed = target.instructionSet == kInstructionSetSse41 ? ProcessorFeatureSse41 : ProcessorFeatureSse2;
    return (features & needed) != 0;
}

// The blob checks in the order the interface reports them.
int checkBlob(QuorvelinContext* context, const void* blob, uint64_t blobSize, GraphLayout* layout) {
    const uint8_t* start = static_cast<const uint8_t*>(blob);
    int r = parseBlobHeader(blob, start + blobSize, layout);
    if (r) return r;
    // Compared before the tables are located, so a blob of another format is refused by its
    // version rather than by tables read under the wrong layout.
    if (layout->formatVersion != kBlobFormatVersion) return ErrorCodeFormatVersion;
    // The target header can only be read once the tables before it fit.
    r = locateBlobTables(layout);
    if (r) return r;
    const TargetHeader& target = *layout->target;
    if (target.target != kTargetKind) return ErrorCodeTargetKind;
    if (target.codeAbi != kCodeAbi) return ErrorCodeTargetUnsupported;
    if (!processorRunsTarget(target)) return ErrorCodeTargetUnsupported;
    r = validateGraphLayout(*layout);
    if (r) return r;
    r = validateInputSlots(*layout, contextAllocator(context));
    if (r) return r;
    return validateNodeRecords(*layout, contextAllocator(context));
}

// Everything createHandle may have built; safe on a partly built handle
// because the block starts zeroed and every object knows whether it lives.
void destroyHandleParts(QuorvelinHandle* handle) {
    // The join comes first because the render thread uses everything torn down below it. Cached
    // results must go back before the pixel pool they belong to is destroyed. After releaseHandle
    // the results are already gone and the second pass over the nodes finds nothing.
    QuorvelinContext* context = handle->context;
    threadJoin(&handle->renderThread);
    releaseCachedResults(handle);
    mutexDestroy(&handle->outputMutex);
    freeFontCache(&handle->fontCache, context);
    discardCommands(handle);
    mutexDestroy(&handle->handleMutex);
    semaphoreDestroy(&handle->callerSemaphore);
    semaphoreDestroy(&handle->wakeSemaphore);
    destroyPixelPool(&handle->pixelPool);
    // Both evaluation contexts share one copy of the code, so it is released once, through A, and
    // both pointers are cleared.
    execMemoryRelease(const_cast<uint8_t*>(handle->evalA.code), handle->codeBytes);
    handle->evalA.code = nullptr;
    handle->evalB.code = nullptr;
}

// Textures the engine allocated for outputs that are ready but were never
// handed to the host are still the engine's.
void releaseUnfetchedTextures(QuorvelinHandle* handle) {
    const OutputEntry* entries = handle->evalA.layout.outputs;
    for (uint64_t i = 0; i < handle->outputCount; ++i) {
        OutputState& state = handle->outputStates[i];
        // Only a ready image output has a texture to free here; resetting the status afterwards
        // keeps a second pass from freeing it again.
        if (entries[i].valueType != ValueTypeImage || state.status != OutputStatusReady) continue;
        contextFree(handle->context, state.texture.pixels);
        state.texture.pixels = nullptr;
        state.status = OutputStatusNone;
    }
}

}  // namespace

void releaseSplatScheduler(QuorvelinHandle* handle) {
    freeSplatTreeScheduler(handle->splatScheduler, handle);
    handle->splatScheduler = nullptr;
}

// Puts the handle at the front of the context's list. backLink holds the address of whichever
// pointer leads to this handle, the list head or the previous handle's nextHandle, so unlinking
// needs no search and no special case for the first one.
void linkHandle(QuorvelinContext* context, QuorvelinHandle* handle) {
    handle->nextHandle = context->handles;
    handle->backLink = &context->handles;
    if (context->handles) context->handles->backLink = &handle->nextHandle;
    context->handles = handle;
}

void unlinkHandle(QuorvelinHandle* handle) {
    // A null backLink marks a handle that is in no list, which makes unlinking it again harmless.
    if (!handle->backLink) return;
    *handle->backLink = handle->nextHandle;
    if (handle->nextHandle) handle->nextHandle->backLink = handle->backLink;
    handle->nextHandle = nullptr;
    handle->backLink = nullptr;
}

// Computes byte offsets from the start of the block, with the handle itself at 0. Each area is
// rounded to 16 bytes, so with the block's 64-byte alignment every table starts on a 16-byte
// boundary; three inputs, for example, take 24 bytes and reserve 32.
HandleBlockLayout handleBlockLayout(const GraphLayout& layout) {
    HandleBlockLayout b{};
    uint64_t at = up16(sizeof(QuorvelinHandle));
    const uint64_t area = valueAreaBytes(layout);
    b.inputTable = at;
    at += up16(layout.inputCount * sizeof(void*));
    b.valueAreaA = at;
    at += up16(area);
    b.nodeStates = at;
    at += up16(layout.nodeCount * sizeof(NodeState));
    b.successors = at;
    // Each dependency makes its consumer one entry in the input's successor list, so the lists
    // together need exactly dependencyCount entries.
    at += up16(layout.dependencyCount * sizeof(uint32_t));
    b.evictionList = at;
    // Entries are 64 bits wide because releaseNodeAndSuccessors packs a node and a position into
    // each.
    at += up16(layout.nodeCount * sizeof(uint64_t));
    b.outputStates = at;
    at += up16(layout.outputCount * sizeof(OutputState));
    b.valueAreaB = at;
    at += up16(area);
    b.inputUserPointers = at;
    at += up16(layout.inputCount * sizeof(void*));
    b.walkQueue = at;
    at += up16(layout.nodeCount * sizeof(uint32_t));
    const uint8_t* constants = layout.blobStart + layout.target->constantDataOffset;
    // Constants are used in place when their address is a multiple of 16 and copied into the block
    // otherwise. The test is on the address, so the same blob may need the copy at one location
    // and not at another. A constantCopy of 0 means no copy, since offset 0 is the handle.
    if (reinterpret_cast<uintptr_t>(constants) & 15) {
        b.constantCopy = at;
        at += up16(layout.target->constantDataSize);
    }
    b.total = at;
    return b;
}

// The dependency array holds the input lists of all nodes back to back, in node order, so a
// running cursor finds each list from the counts alone. Successor counts are only incremented and
// must start at zero, which the block fill provides. False means that a node has too many
// consumers.
bool setupNodeInputs(QuorvelinHandle* handle) {
    const GraphLayout& layout = handleLayout(handle);
    const uint32_t* cursor = layout.dependencies;
    handle->dynamicNodeCount = 0;
    for (uint64_t i = 0; i < handle->nodeCount; ++i) {
        NodeState& state = handle->nodeStates[i];
        const uint32_t w = layout.nodeWords[i];
        const uint32_t count = w & kNodeWordCountMask;
        state.inputs = cursor;
        // Dynamic nodes are numbered densely from 0 in node order, and the index selects their row
        // in an effective-input table; -1 marks a node without one.
        if (w & kNodeWordDynamic)
            state.effectiveInputsIndex = static_cast<int32_t>(handle->dynamicNodeCount++);
        else
            state.effectiveInputsIndex = -1;
        state.inputCountAndFlags = static_cast<uint16_t>((state.inputCountAndFlags & ~NodeStateInputCountMask) |
                                                         (w & NodeStateInputCountMask));
        for (uint32_t k = 0; k < count; ++k) {
            NodeState& input = handle->nodeStates[cursor[k]];
            // Tested before the increment, so the count never passes its limit. A consumer naming
            // the same input twice counts twice, and buildSuccessorLists writes two entries to
            // match.
            if (input.successorCount == kMaxSuccessorCount) return false;
            ++input.successorCount;
        }
        cursor += count;
    }
    return true;
}

// Needs the counts from setupNodeInputs. Each node's pointer first goes to the end of its range
// and steps back once per consumer, ending at the start. If nodes 1 and 2 both read node 0, its
// pointer starts at array + 2, node 1 is written at array[1], node 2 at array[0], and the list
// reads 2, 1. Inputs must precede their consumers, or a pointer would be used before it is set.
void buildSuccessorLists(QuorvelinHandle* handle, uint32_t* array) {
    uint32_t* p = array;
    for (uint64_t i = 0; i < handle->nodeCount; ++i) {
        NodeState& state = handle->nodeStates[i];
        p += state.successorCount;
        state.successors = p;
        const uint32_t count = nodeInputCount(state);
        for (uint32_t k = 0; k < count; ++k) {
            NodeState& input = handle->nodeStates[state.inputs[k]];
            *--input.successors = static_cast<uint32_t>(i);
        }
    }
}

// Safe to repeat: the result is nulled and the host-held flag cleared, so a later call does
// nothing.
void releaseNodeResult(QuorvelinHandle* handle, NodeState* state) {
    if (state->inputCountAndFlags & NodeStateHostHeld) {
        // For a host-held node, result really points to a HostHeldResult, so the flag decides how
        // it is released. The host hears of the discard while the record still exists.
        auto discard = contextCallback<QuorvelinCacheEventFn>(handle->context, ContextCallbackCacheEvent);
        const auto node = static_cast<uint32_t>(state - handle->nodeStates);
        if (discard) discard(handle, CacheEventDiscard, node, nullptr, 0);
        state->inputCountAndFlags &= static_cast<uint16_t>(~NodeStateHostHeld);
        releaseHostHeldResult(&handle->pixelPool, reinterpret_cast<HostHeldResult*>(state->result));
        state->result = nullptr;
    } else if (state->result) {
        releaseImage(&handle->pixelPool, state->result);
        state->result = nullptr;
    }
}

void releaseCachedResults(QuorvelinHandle* handle) {
    for (uint64_t i = 0; i < handle->nodeCount; ++i) releaseNodeResult(handle, &handle->nodeStates[i]);
}

void releaseNodeAndSuccessors(QuorvelinHandle* handle, uint32_t node) {
    // Depth-first in successor-list order, like a plain recursion, but each
    // node is entered once: a revisit would find nothing to release, and on
    // graphs with many shared paths the plain walk takes exponential time.
    // Frames are {node, next successor position}; a path through a graph that
    // lists inputs before consumers has at most M nodes.
    if (node >= handle->nodeCount) return;
    NodeState* states = handle->nodeStates;
    // The eviction list is borrowed as the stack, so this must not run while another user, such as
    // the node set in applyInputValueNow, still needs its contents.
    uint64_t* stack = handle->evictionList;
    uint64_t depth = 0;
    releaseNodeResult(handle, &states[node]);
    states[node].inputCountAndFlags |= NodeStateWalkMark;
    stack[depth++] = node;
    while (depth) {
        // The low half holds the node, the high half the next successor position. Node 5 enters as
        // plain 5, and after its first successor is taken the frame is (1 << 32) | 5.
        uint64_t& frame = stack[depth - 1];
        const auto current = static_cast<uint32_t>(frame);
        const auto position = static_cast<uint32_t>(frame >> 32);
        NodeState& state = states[current];
        if (position == state.successorCount) {
            --depth;
            continue;
        }
        // The position advances before the push, so the walk resumes at the following successor
        // when this frame is on top again.
        frame = (uint64_t{position + 1} << 32) | current;
        const uint32_t next = state.successors[position];
        if (states[next].inputCountAndFlags & NodeStateWalkMark) continue;
        releaseNodeResult(handle, &states[next]);
        states[next].inputCountAndFlags |= NodeStateWalkMark;
        stack[depth++] = next;
    }
    // Consumers come after their inputs, so no node below the starting one can carry a mark.
    for (uint64_t i = node; i < handle->nodeCount; ++i)
        states[i].inputCountAndFlags &= static_cast<uint16_t>(~NodeStateWalkMark);
}

// On failure the error is returned, nothing stays allocated and *out is not written. The input
// table, and the constants when they are aligned, point into the blob, so it must stay in place
// for as long as the handle lives. With null params the creation parameters stay all zero.
int createHandle(QuorvelinContext* context, QuorvelinHandle** out, const void* blob, uint64_t blobSize,
                 const RenderParams* params) {
    GraphLayout layout;
    int r = checkBlob(context, blob, blobSize, &layout);
    if (r) return r;

    const HandleBlockLayout b = handleBlockLayout(layout);
    auto* base = static_cast<uint8_t*>(contextAlloc(context, b.total, 64));
    if (!base) return ErrorCodeOutOfMemory;
    // The teardown on failure relies on this fill: what has not been created yet reads as zero or
    // null.
    std::memset(base, 0, b.total);
    auto* handle = reinterpret_cast<QuorvelinHandle*>(base);
    handle->block = base;
    handle->blockBytes = b.total;
    handle->context = context;

    // Evaluation context A over the blob; the input pointer table.
    EvalContext& a = handle->evalA;
    uint8_t* areaA = base + b.valueAreaA;
    initEvalContext(&a, layout, nullptr, nullptr, reinterpret_cast<ValueArea*>(areaA));
    auto** inputTable = reinterpret_cast<const InputEntry**>(base + b.inputTable);
    const uint8_t* entry = reinterpret_cast<const uint8_t*>(layout.firstInput);
    // Input entries vary in length, so each one is found from the size of the one before; the
    // table then gives access by index.
    for (uint64_t p = 0; p < layout.inputCount; ++p) {
        inputTable[p] = reinterpret_cast<const InputEntry*>(entry);
        entry += inputEntryBytes(*inputTable[p]);
    }
    a.layout.inputTable = inputTable;

    // Value area A: engine words, then the initial values.
    initValueAreaHeader(reinterpret_cast<ValueArea*>(areaA));
    std::memcpy(areaA + kValueAreaHeaderBytes, layout.blobStart + layout.target->initialValuesOffset,
                layout.target->initialValuesSize);

    handle->nodeStates = reinterpret_cast<NodeState*>(base + b.nodeStates);
    handle->nodeCount = layout.nodeCount;
    handle->successorArray = reinterpret_cast<uint32_t*>(base + b.successors);
    handle->evictionList = reinterpret_cast<uint64_t*>(base + b.evictionList);
    handle->outputStates = reinterpret_cast<OutputState*>(base + b.outputStates);
    handle->outputCount = layout.outputCount;
    handle->inputUserPointers = reinterpret_cast<void**>(base + b.inputUserPointers);
    handle->walkQueue = reinterpret_cast<uint32_t*>(base + b.walkQueue);

    // Everything that can fail from here on is torn down by destroyHandleParts.
    if (!setupNodeInputs(handle)) {
        r = ErrorCodeInvalidBlob;
        goto fail;
    }
    buildSuccessorLists(handle, handle->successorArray);

    {
        const uint8_t* constants = layout.blobStart + layout.target->constantDataOffset;
        if (b.constantCopy) {
            // Exactly the data; the rounding padding stays zero from the block fill.
            std::memcpy(base + b.constantCopy, constants, layout.target->constantDataSize);
            constants = base + b.constantCopy;
        }
        a.env.constantData = constants;
    }

    if (layout.target->codeSize) {
        void* code = execMemoryCreate(layout.blobStart + layout.target->codeOffset, layout.target->codeSize);
        if (!code) {
            r = ErrorCodeOutOfMemory;
            goto fail;
        }
        a.code = static_cast<const uint8_t*>(code);
        handle->codeBytes = layout.target->codeSize;
    }

    // Context B copies A's layout, code and constants, so it can only be set up once all three are
    // final; only the value area differs.
    initEvalContext(&handle->evalB, a.layout, a.code, a.env.constantData,
                    reinterpret_cast<ValueArea*>(base + b.valueAreaB));

    handle->runFlags = 0;
    handle->waiterKind = WaiterKindNone;
    if (params) handle->creationParams = *params;
    handle->switchTimeBudget = 0.0f;
    handle->paramsChanged = 1;
    // Set before the memory budget is initialised, which takes a pointer to the active parameters.
    handle->activeParams = handle->creationParams;
    initMemoryBudget(&handle->memoryBudget, handle, &handle->pixelPool, &handle->activeParams);
    installResultCache(handle);
    handle->memoryBudget.reclaimFinishedWork = reclaimKernelJobs;

    handle->commands.context = context;
    initFontCache(&handle->fontCache);

    // The chain stops at the first failure, leaving the later objects zeroed for
    // destroyHandleParts.
    if (!initPixelPool(&handle->pixelPool, handle, context, &handle->memoryBudget) ||
        !mutexCreate(&handle->outputMutex) || !mutexCreate(&handle->handleMutex) ||
        !semaphoreCreate(&handle->callerSemaphore, 0, 1) || !semaphoreCreate(&handle->wakeSemaphore, 0, 1)) {
        r = ErrorCodeOutOfMemory;
        goto fail;
    }

    // The two value areas start out equal, engine words included, since no input batch is queued
    // yet.
    std::memcpy(valueAreaB(handle), areaA, valueAreaBytes(layout));

    // Linked only when nothing can fail any more, so the failure path has no list entry to undo.
    linkHandle(context, handle);
    *out = handle;
    return ErrorCodeNone;

fail:
    destroyHandleParts(handle);
    contextFree(context, base);
    return r;
}

// The order matters. Once the render thread has ended, the unsent kernel batch is dropped, running
// workers are waited for and their finished jobs reclaimed; only then can the scheduler,
// evaluation contexts, results and pool go, as a worker might still be using them.
void releaseHandle(QuorvelinHandle* handle) {
    QuorvelinContext* context = handle->context;
    threadJoin(&handle->renderThread);
    releaseUnfetchedTextures(handle);
    discardKernelBatch(context, &handle->pixelPool);
    waitWorkersIdle(&context->workers);
    reclaimKernelJobs(context, &handle->pixelPool);
    releaseSplatScheduler(handle);
    freeThreadEvalContexts(context, handle->threadEvalContexts);
    handle->threadEvalContexts = nullptr;
    releaseCachedResults(handle);
    freeQueuedJobs(handle);
    destroyHandleParts(handle);
    unlinkHandle(handle);
    // The handle lies inside this block, so the context was read into a local beforehand and
    // nothing may touch the handle afterwards.
    contextFree(context, handle->block);
}

}  // namespace quorvelin
