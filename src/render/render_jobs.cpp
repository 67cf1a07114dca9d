/*
 * Queues output jobs and input batches on a handle and runs output jobs one step at a time. A new
 * output job walks back from its outputs and claims the nodes it must compute; a batch walks
 * forward and collects the nodes its values make stale, whose results are released when it is
 * applied. Both walks read the job's effective-inputs table, so that table has to be filled before
 * outputs are sorted or batch entries added. computeStep then moves a cursor through the node
 * indices, computing claimed nodes through prepareNode and delivering outputs as their nodes are
 * reached. The walks share the handle's single walk queue, so one must finish before another
 * starts.
 */
#include "render/render_jobs.h"

#include <cstring>

#include "core/context.h"
#include "core/numeric.h"
#include "graph/output_export.h"
#include "render/handle_lifetime.h"
#include "render/node_exec.h"
#include "render/result_cache.h"

namespace quorvelin {

namespace {

// Rounds up to a multiple of 8 so that 8-byte fields placed next in a block stay aligned: 12
// becomes 16, and 16 stays 16.
constexpr uint64_t up8(uint64_t x) { return (x + 7) & ~uint64_t{7}; }

uint64_t tableBytes(const QuorvelinHandle* handle) { return up8(kEffectiveInputsBytes * handle->dynamicNodeCount); }

const OutputEntry* outputTable(const QuorvelinHandle* handle) { return handleLayout(handle).outputs; }

uint32_t outputNode(const QuorvelinHandle* handle, uint32_t output) { return outputTable(handle)[output].node; }

NodeState& stateOf(QuorvelinHandle* handle, uint64_t node) { return handle->nodeStates[node]; }

// A result moved to the host still counts as cached, because restoreHostHeldResult can bring it
// back without computing the node.
bool hasCachedResult(const NodeState& state) {
    return state.result != nullptr || (state.inputCountAndFlags & NodeStateHostHeld) != 0;
}

// The node types whose effective inputs depend on their parameters.
bool reducesByOpacity(uint32_t type) { return type == 2 || type == 3; }
bool reducesByIntensity(uint32_t type) {
    return (type >= 14 && type <= 19) || type == 24 || type == 25;
}

// The blend modes under which a fully opaque node equals its second input; mode 7 qualifies for
// both node types, mode 0 only where nodeTypeIsColor is false.
constexpr uint32_t kBlendModeCopy = 0;
constexpr uint32_t kBlendModeCopyAllChannels = 7;

// ---- A sort that hands its comparison a context ------------------------------------
using IndexCompare = int (*)(uint32_t a, uint32_t b, const void* context);

// Moves one item down a max-heap until no child compares greater; both subtrees must already be
// heaps. The children of r are 2r + 1 and 2r + 2, and the second may not exist: with count 6, item
// 2 has only child 5.
void siftDown(uint32_t* items, uint64_t start, uint64_t count, IndexCompare compare, const void* context) {
    uint64_t root = start;
    while (2 * root + 1 < count) {
        uint64_t child = 2 * root + 1;
        if (child + 1 < count && compare(items[child], items[child + 1], context) < 0) ++child;
        if (compare(items[root], items[child], context) >= 0) return;
        const uint32_t t = items[root];
        items[root] = items[child];
        items[child] = t;
        root = child;
    }
}

// Heap sort: no allocation, no shared state.
void sortIndices(uint32_t* items, uint64_t count, IndexCompare compare, const void* context) {
    // Also guards the second loop, where count - 1 would wrap around for an empty list.
    if (count < 2) return;
    // Items from count / 2 upward have no children, so building the heap starts just below them.
    // The decrement inside the test lets the unsigned index reach 0: count 5 sifts items 1 and 0.
    for (uint64_t start = count / 2; start-- > 0;) siftDown(items, start, count, compare, context);
    // The root is the greatest item left, so it moves to the end of a heap that shrinks by one,
    // which gives ascending order. Equal items may change their relative order.
    for (uint64_t end = count - 1; end > 0; --end) {
        const uint32_t t = items[0];
        items[0] = items[end];
        items[end] = t;
        siftDown(items, 0, end, compare, context);
    }
}

// Compared rather than subtracted, since an unsigned difference would wrap. Outputs of the same
// node compare equal and so end up side by side, which computeStep relies on to deliver them in
// one visit.
int compareOutputNodes(uint32_t a, uint32_t b, const void* context) {
    const auto* outputs = static_cast<const OutputEntry*>(context);
    const uint32_t na = outputs[a].node, nb = outputs[b].node;
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

// ---- Walks ---------------------------------------------------------------------------
// Every walk below keeps its work list in the handle's walk queue, which
// holds one entry per node: a node enters the list at most once per walk.

// Steps 1-5 of marking: whether this job must compute the node; when it must,
// the node is added to the job's set and later jobs stop counting on their own
// computation of it.
bool claimNeededNode(RenderJob* job, uint64_t node) {
    // A node already claimed is refused, which keeps it from entering the caller's walk queue
    // twice.
    if (nodeSetContains(job->neededNodes, node)) return false;
    QuorvelinHandle* handle = job->handle;
    bool compute = !hasCachedResult(stateOf(handle, node));
    // The last earlier job that names the node decides: an output job leaves
    // it in the cache, a batch applied after it makes it stale again.
    for (RenderJob* j = handle->jobList; j && j != job; j = j->next)
        if (nodeSetContains(firstNodeSet(j), node)) compute = isInputBatch(j);
    if (!compute) return false;
    // Only the first later job that names the node matters. An output job there can use the result
    // this job leaves in the cache and drops its claim; a batch makes that result stale, so the
    // jobs behind it keep theirs.
    for (RenderJob* j = job->next; j; j = j->next) {
        if (!nodeSetContains(firstNodeSet(j), node)) continue;
        if (!isInputBatch(j)) clearNeededNode(&j->neededNodes, node);
        break;
    }
    nodeSetAdd(&job->neededNodes, node);
    return true;
}

}  // namespace

// ---- Node sets -------------------------------------------------------------------------

void nodeSetInit(NodeSet* set, uint32_t* bits, uint64_t capacity) {
    set->bits = bits;
    set->capacity = capacity;
    // An empty set has min at capacity and end at 0: loops from min to end do not run, and the
    // first node added replaces both bounds.
    set->min = capacity;
    set->end = 0;
    std::memset(bits, 0, 4 * nodeSetWordCount(capacity));
}

// Members lie in the half-open range from min to end, and an index outside the capacity is
// ignored. Adding 37 to an empty set sets bit 5 of word 1, min 37 and end 38.
void nodeSetAdd(NodeSet* set, uint64_t i) {
    if (i >= set->capacity) return;
    set->bits[i >> 5] |= 1u << (i & 31);
    if (i < set->min) set->min = i;
    if (i + 1 > set->end) set->end = i + 1;
}

void nodeSetFill(NodeSet* set) {
    if (set->capacity == 0) return;
    const uint64_t words = nodeSetWordCount(set->capacity);
    std::memset(set->bits, 0xFF, 4 * words);
    // Bits past the capacity must stay clear in the last word. With capacity 70 the tail is 6 and
    // the last word becomes 0x3F; a tail of 0 means the last word is full.
    const uint32_t tail = static_cast<uint32_t>(set->capacity & 31);
    if (tail) set->bits[words - 1] = (1u << tail) - 1;
    set->min = 0;
    set->end = set->capacity;
}

// Removing a node keeps min and end tight, because restarts and progress read them. From {3, 7,
// 9}, removing 3 moves min to 7 and removing 9 moves end to 8; removing 7 first leaves both bounds
// alone.
void clearNeededNode(NodeSet* set, uint64_t i) {
    if (!nodeSetContains(*set, i)) return;
    set->bits[i >> 5] &= ~(1u << (i & 31));
    if (i == set->min) {
        while (set->min < set->end && !nodeSetContains(*set, set->min)) ++set->min;
    } else if (i + 1 == set->end) {
        while (set->end > set->min && !nodeSetContains(*set, set->end - 1)) --set->end;
    }
    // Removing the last member makes the bounds meet, for example min 6 and end 6 after removing
    // 5. They return to the empty form so that a later add sets them correctly.
    if (set->min >= set->end) {
        set->min = set->capacity;
        set->end = 0;
    }
}

// ---- Jobs --------------------------------------------------------------------------------

uint64_t jobBlockSize(const QuorvelinHandle* handle, uint64_t outputCount) {
    // One block holds, in this order, the output list, the job record, the needed and output node
    // sets, and the effective-inputs table. newOutputJob carves it up in the same order, so the
    // two must change together.
    return up8(4 * outputCount) + kRenderJobRecordBytes + 2 * nodeSetBytes(handle->nodeCount) + tableBytes(handle);
}

// A block passed in must have the size jobBlockSize gives for count, and without a list the
// indices already stored in it are used as they are. With neither block nor list, the job covers
// outputs 0 to count - 1. Returns null only when its own allocation fails. The effective-inputs
// table is left unfilled.
RenderJob* newOutputJob(QuorvelinHandle* handle, uint32_t flags, void* block, const uint32_t* list, uint64_t count) {
    const bool prepared = block != nullptr;
    if (!block) {
        block = contextAlloc(handle->context, jobBlockSize(handle, count), 8);
        if (!block) return nullptr;
    }
    auto* base = static_cast<uint8_t*>(block);
    auto* indices = reinterpret_cast<uint32_t*>(base);
    uint64_t listed = count;
    if (list) {
        // The host's list is read now, well after the call checked it.
        listed = 0;
        for (uint64_t i = 0; i < count; ++i)
            if (list[i] < handle->outputCount) indices[listed++] = list[i];
    } else if (!prepared) {
        for (uint64_t i = 0; i < count; ++i) indices[i] = static_cast<uint32_t>(i);
    }
    // Placed by the requested count, not by the number kept, so that the offsets agree with
    // jobBlockSize when list entries were dropped.
    uint8_t* at = base + up8(4 * count);
    auto* job = reinterpret_cast<RenderJob*>(at);
    std::memset(static_cast<void*>(job), 0, sizeof *job);
    at += sizeof(RenderJob);
    // Only this flag is taken from the caller; the other bits are dropped.
    job->flags = flags & RenderJobFlagNoCompute;
    job->handle = handle;
    job->block = block;
    job->outputList = indices;
    job->outputCount = listed;
    const uint64_t setBytes = nodeSetBytes(handle->nodeCount);
    nodeSetInit(&job->neededNodes, reinterpret_cast<uint32_t*>(at), handle->nodeCount);
    at += setBytes;
    nodeSetInit(&job->outputNodes, reinterpret_cast<uint32_t*>(at), handle->nodeCount);
    at += setBytes;
    job->effectiveInputs = reinterpret_cast<EffectiveInputs*>(at);
    return job;
}

InputBatch* newInputBatch(QuorvelinHandle* handle) {
    const uint64_t setBytes = nodeSetBytes(handle->nodeCount);
    const uint64_t bytes = up8(sizeof(InputBatch)) + setBytes + tableBytes(handle);
    auto* base = static_cast<uint8_t*>(contextAlloc(handle->context, bytes, 8));
    if (!base) return nullptr;
    // Zeroing gives an entry count of 0 and null links. It also makes each dynamic node look as if
    // it had no inputs, so the table must be computed before addBatchEntry walks, or dependent
    // dynamic nodes would be missed.
    std::memset(base, 0, bytes);
    auto* batch = reinterpret_cast<InputBatch*>(base);
    batch->flags = RenderJobFlagInputBatch;
    batch->handle = handle;
    batch->block = base;
    uint8_t* at = base + up8(sizeof(InputBatch));
    nodeSetInit(&batch->invalidatedNodes, reinterpret_cast<uint32_t*>(at), handle->nodeCount);
    batch->effectiveInputs = reinterpret_cast<EffectiveInputs*>(at + setBytes);
    return batch;
}

// Frees the start of the block rather than the job pointer: in an output job the record lies
// behind the output list. The job must be off the list by then.
void freeRenderJob(QuorvelinHandle* handle, RenderJob* job) { contextFree(handle->context, job->block); }

void appendJob(QuorvelinHandle* handle, RenderJob* job) {
    RenderJob** link = &handle->jobList;
    while (*link) link = &(*link)->next;
    job->next = nullptr;
    // Holds the address of the pointer that names this job, either the list head or the previous
    // job's next, so that unlinking needs no search and no special case for the first job.
    job->backLink = link;
    *link = job;
}

void unlinkJob(RenderJob* job) {
    // A null back link means the job is not on a list, so unlinking it again does nothing.
    if (!job->backLink) return;
    *job->backLink = job->next;
    if (job->next) job->next->backLink = job->backLink;
    job->next = nullptr;
    job->backLink = nullptr;
}

RenderJob* lastJob(QuorvelinHandle* handle) {
    RenderJob* last = handle->jobList;
    while (last && last->next) last = last->next;
    return last;
}

// Drops the queue without applying its batches. The result tells the caller whether any input
// values were lost that way.
bool freeQueuedJobs(QuorvelinHandle* handle) {
    bool hadBatch = false;
    while (RenderJob* job = handle->jobList) {
        hadBatch |= isInputBatch(job);
        unlinkJob(job);
        freeRenderJob(handle, job);
    }
    return hadBatch;
}

// ---- Effective inputs ------------------------------------------------------------------

void computeEffectiveInputs(QuorvelinHandle* handle, EffectiveInputs* table) {
    if (handle->dynamicNodeCount == 0) return;
    // Evaluates through evalB, while decodeInstance uses evalA for the node it executes; the table
    // reflects what evalB sees at the time of this call.
    EvalContext* ctx = &handle->evalB;
    const GraphLayout& layout = handleLayout(handle);
    NodeParams params;
    for (uint64_t n = 0; n < handle->nodeCount; ++n) {
        const NodeState& state = handle->nodeStates[n];
        if (state.effectiveInputsIndex < 0) continue;
        EffectiveInputs& record = table[state.effectiveInputsIndex];
        uint32_t count = nodeInputCount(state);
        // Bounds the copy below to the number of inputs a record is meant to hold.
        if (count > kMaxDynamicNodeInputs) count = kMaxDynamicNodeInputs;
        std::memset(&record, 0, sizeof record);
        record.count = count;
        for (uint32_t k = 0; k < count; ++k) record.inputs[k] = state.inputs[k];

        // Cleared for each node because types that cannot be reduced are not decoded here; their
        // record would otherwise receive the head of the node before.
        std::memset(static_cast<void*>(&params), 0, sizeof params);
        resetNodeWords(&ctx->env);
        const uint8_t* nodeBytes = nodeRecord(layout, n);
        const uint32_t type = nodeBytes[0] & kNodeTypeMask;
        if (reducesByOpacity(type) || reducesByIntensity(type)) decodeNode(ctx, nodeBytes, &params);

        // The reduced input is named by the decoded parameters, which also
        // holds when the static list merged a node that fills two slots.
        if (reducesByOpacity(type)) {
            // Written as a negation so that NaN takes this branch too: with opacity 0, negative or
            // NaN the node is just its first input.
            if (!(params.opacity > 0.0f)) {
                record.count = 1;
                record.inputs[0] = static_cast<uint32_t>(params.inputNode0);
            } else if (params.opacity >= 1.0f &&
                       !(params.blendFlags & (kBlendFlagClipRect | kBlendFlagClipPointer | kBlendFlagMask)) &&
                       (params.blendMode == kBlendModeCopyAllChannels ||
                        (!nodeTypeIsColor(type) && params.blendMode == kBlendModeCopy))) {
                // At opacity 1 or more, with a copy mode and neither clipping nor mask, the second
                // input replaces the first completely. At opacity 0.5 the record keeps its full
                // input list.
                record.count = 1;
                record.inputs[0] = static_cast<uint32_t>(params.inputNode1);
            }
        } else if (reducesByIntensity(type)) {
            // The second test is true only for NaN, which is treated like intensity 0.
            if (params.intensity == 0.0f || params.intensity != params.intensity) {
                record.count = 1;
                record.inputs[0] = static_cast<uint32_t>(params.inputNode0);
            }
        }
        // Kept for decodeInstance, which copies this head into the frame when it runs a reduced
        // node as an identity transform.
        std::memcpy(record.head, &params, kNodeParamsHeadBytes);
    }
}

// The list returned points into the table or the node state and is not a copy. Since each job
// brings its own table, two queued jobs can see different inputs for the same node.
const uint32_t* nodeInputsFor(QuorvelinHandle* handle, const EffectiveInputs* table, uint64_t node, uint32_t* count) {
    const NodeState& state = handle->nodeStates[node];
    if (state.effectiveInputsIndex >= 0 && table) {
        const EffectiveInputs& record = table[state.effectiveInputsIndex];
        *count = record.count;
        return record.inputs;
    }
    *count = nodeInputCount(state);
    return state.inputs;
}

bool inputsContain(QuorvelinHandle* handle, const EffectiveInputs* table, uint64_t input, uint64_t node) {
    const NodeState& state = handle->nodeStates[node];
    // A node with static inputs is not searched: callers take the pair from a successor list, so
    // the node is already known to read this input.
    if (state.effectiveInputsIndex < 0) return true;
    uint32_t count = 0;
    const uint32_t* inputs = nodeInputsFor(handle, table, node, &count);
    for (uint32_t k = 0; k < count; ++k)
        if (inputs[k] == input) return true;
    return false;
}

// ---- Needed nodes --------------------------------------------------------------------------

void sortJobOutputs(RenderJob* job) {
    QuorvelinHandle* handle = job->handle;
    // Ascending node order is required because the scan in nextNodeToCompute moves upward and
    // stops at the node of the current output.
    sortIndices(job->outputList, job->outputCount, compareOutputNodes, outputTable(handle));
    // A job that computes nothing must not keep later jobs from computing what
    // they need, so it claims no node.
    if (!(job->flags & RenderJobFlagNoCompute)) {
        for (uint64_t k = 0; k < job->outputCount; ++k) {
            const uint32_t node = outputNode(handle, job->outputList[k]);
            markNeededNodes(job, node);
            // Recorded even when the node was cached and not claimed, so that findJobNeedingNode
            // keeps its result until this job has delivered it.
            nodeSetAdd(&job->outputNodes, node);
        }
    }
    job->outputPosition = 0;
    job->nodeCursor = 0;
}

// Walks breadth first from the node to its inputs and stops wherever a claim is refused, so
// nothing behind a usable cached result is computed. If 9 reads 5 and 5 reads 2, and 5 is cached,
// only 9 is claimed. The claim comes before queueing, so the queue cannot exceed one entry per
// node.
void markNeededNodes(RenderJob* job, uint64_t node) {
    if (job->flags & RenderJobFlagNoCompute) return;
    QuorvelinHandle* handle = job->handle;
    if (node >= handle->nodeCount || !claimNeededNode(job, node)) return;
    uint32_t* queue = handle->walkQueue;
    uint64_t head = 0, tail = 0;
    queue[tail++] = static_cast<uint32_t>(node);
    while (head < tail) {
        const uint32_t n = queue[head++];
        uint32_t count = 0;
        const uint32_t* inputs = nodeInputsFor(handle, job->effectiveInputs, n, &count);
        for (uint32_t k = 0; k < count; ++k)
            if (claimNeededNode(job, inputs[k])) queue[tail++] = inputs[k];
    }
}

// ---- Input batches --------------------------------------------------------------------------

uint32_t addBatchEntry(InputBatch* batch, uint64_t inputIndex, uint64_t componentCount, const uint32_t* values,
                       void* userPointer) {
    // A full batch is refused before anything changes, and 0 tells the caller that the value was
    // not recorded.
    if (batch->entryCount >= kInputBatchCapacity) return 0;
    QuorvelinHandle* handle = batch->handle;
    const InputEntry& input = handleInput(handle, inputIndex);
    InputBatchEntry& entry = batch->entries[batch->entryCount++];
    if (componentCount > 4) componentCount = 4;
    entry.inputIndex = inputIndex;
    entry.valueSlot = input.firstSlot;
    entry.componentCount = componentCount;
    std::memset(entry.values, 0, sizeof entry.values);
    // The source is not touched for a count of 0, so values may be null then.
    if (componentCount) std::memcpy(entry.values, values, 4 * componentCount);
    entry.userPointer = userPointer;
    if (inputAffectsEveryNode(input)) {
        nodeSetFill(&batch->invalidatedNodes);
    } else {
        const uint32_t* nodes = inputNodeList(input);
        for (uint32_t k = 0; k < inputNodeCount(input); ++k) markDependentNodes(batch, nodes[k]);
    }
    return 1;
}

void markDependentNodes(InputBatch* batch, uint64_t node) {
    QuorvelinHandle* handle = batch->handle;
    NodeSet* set = &batch->invalidatedNodes;
    // A node already in the set was walked when it was added, so its dependents need no second
    // walk.
    if (node >= handle->nodeCount || nodeSetContains(*set, node)) return;
    uint32_t* queue = handle->walkQueue;
    uint64_t head = 0, tail = 0;
    nodeSetAdd(set, node);
    queue[tail++] = static_cast<uint32_t>(node);
    while (head < tail) {
        const uint32_t n = queue[head++];
        const NodeState& state = handle->nodeStates[n];
        for (uint32_t k = 0; k < state.successorCount; ++k) {
            const uint32_t s = state.successors[k];
            // A successor that drops this input under the batch's table is left alone: a blend
            // reduced to its first input does not go stale when only the second changes.
            if (nodeSetContains(*set, s) || !inputsContain(handle, batch->effectiveInputs, n, s)) continue;
            nodeSetAdd(set, s);
            queue[tail++] = s;
        }
    }
}

// Slots count 4-byte words, so slot 3 starts at byte 12. Entries are written in the order they
// were added, and for a repeated input the last one wins.
void writeBatchValues(const InputBatch* batch, uint8_t* valueArea) {
    for (uint64_t e = 0; e < batch->entryCount; ++e) {
        const InputBatchEntry& entry = batch->entries[e];
        std::memcpy(valueArea + 4 * entry.valueSlot, entry.values, 4 * entry.componentCount);
    }
}

void applyInputBatch(InputBatch* batch) {
    QuorvelinHandle* handle = batch->handle;
    writeBatchValues(batch, valueAreaA(handle));
    for (uint64_t e = 0; e < batch->entryCount; ++e)
        handle->inputUserPointers[batch->entries[e].inputIndex] = batch->entries[e].userPointer;
    const NodeSet& set = batch->invalidatedNodes;
    for (uint64_t n = set.min; n < set.end; ++n)
        if (nodeSetContains(set, n)) releaseNodeResult(handle, &handle->nodeStates[n]);
}

// ---- Jobs needing a node --------------------------------------------------------------------

bool searchInlineSuccessors(RenderJob* job, uint64_t node, SuccessorTest test, const void* context) {
    QuorvelinHandle* handle = job->handle;
    NodeState* states = handle->nodeStates;
    uint32_t* queue = handle->walkQueue;
    uint64_t head = 0, tail = 0;
    bool found = false;
    queue[tail++] = static_cast<uint32_t>(node);
    // The mark means the node is in the queue, so one reached along two paths is queued once.
    states[node].inputCountAndFlags |= NodeStateWalkMark;
    while (head < tail && !found) {
        const uint32_t s = queue[head++];
        const NodeState& state = states[s];
        for (uint32_t k = 0; k < state.successorCount; ++k) {
            const uint32_t u = state.successors[k];
            // The test runs before the mark is looked at, because its verdict belongs to the pair
            // s and u: a node already queued may still be found through another input.
            const SuccessorVerdict verdict = test(job, s, u, context);
            if (verdict == SuccessorSkip) continue;
            if (verdict == SuccessorFound) {
                found = true;
                break;
            }
            // The search continues only through inline nodes, which are computed again inside the
            // tree of whatever reads them. A successor that is not inline has a result of its own,
            // so what lies behind it does not need this node.
            if ((states[u].inputCountAndFlags & NodeStateWalkMark) || !nodeIsInline(handle, u)) continue;
            states[u].inputCountAndFlags |= NodeStateWalkMark;
            queue[tail++] = u;
        }
    }
    // Clears the whole queue, including nodes not yet visited when the search ended early; a mark
    // left behind would hide its node from the next search.
    for (uint64_t i = 0; i < tail; ++i) states[queue[i]].inputCountAndFlags &= static_cast<uint16_t>(~NodeStateWalkMark);
    return found;
}

namespace {
SuccessorVerdict neededByJob(RenderJob* job, uint64_t s, uint64_t u, const void*) {
    if (!inputsContain(job, s, u)) return SuccessorSkip;
    return nodeSetContains(job->neededNodes, u) ? SuccessorFound : SuccessorPassThrough;
}
}  // namespace

bool isNeededThroughInline(RenderJob* job, uint64_t node) {
    return searchInlineSuccessors(job, node, neededByJob, nullptr);
}

// Looks at the given job and those after it, not at earlier ones. Null means the result can be
// released, either because no job reads it or because a batch makes it stale before one does.
RenderJob* findJobNeedingNode(RenderJob* job, uint64_t node) {
    QuorvelinHandle* handle = job->handle;
    const NodeState& state = handle->nodeStates[node];
    for (RenderJob* j = job; j; j = j->next) {
        if (isInputBatch(j)) {
            // Jobs behind it need a fresh result anyway.
            if (nodeSetContains(asInputBatch(j)->invalidatedNodes, node)) return nullptr;
            continue;
        }
        if (nodeSetContains(j->outputNodes, node)) return j;
        for (uint32_t k = 0; k < state.successorCount; ++k) {
            const uint32_t s = state.successors[k];
            if (!inputsContain(j, node, s)) continue;
            if (nodeSetContains(j->neededNodes, s)) return j;
            // An inline successor may itself be absent from the needed set while a node further on
            // still has to compute it.
            if (nodeIsInline(handle, s) && isNeededThroughInline(j, s)) return j;
        }
    }
    return nullptr;
}

// ---- The compute step ------------------------------------------------------------------------

uint32_t nextNodeToCompute(RenderJob* job) {
    // Returns kStepDone, or a mask in which compute and deliver may both be set. With an output at
    // node 7 and nodes 3 and 7 needed, neither inline, the scan gives compute at 3, then compute
    // and deliver together at 7.
    if (job->outputPosition >= job->outputCount) return kStepDone;
    QuorvelinHandle* handle = job->handle;
    const uint64_t target = outputNode(handle, job->outputList[job->outputPosition]);
    // The scan never passes the output's node; a restart from an empty set
    // starts beyond it.
    if (job->nodeCursor > target) job->nodeCursor = target;
    for (;; ++job->nodeCursor) {
        const uint64_t c = job->nodeCursor;
        uint32_t r = c == target ? kStepDeliver : 0;
        if (nodeSetContains(job->neededNodes, c) && !nodeIsInline(handle, c)) {
            // During a recomputation round only nodes with the top bit of evictionMark set are
            // computed; the others stay in the needed set for the restart after the round.
            const bool passOver = (job->evictionState & RenderJobRecomputeMode) &&
                                  !(handle->nodeStates[c].evictionMark & 0x8000);
            if (!passOver) r |= kStepCompute;
        }
        if (r) return r;
    }
}

namespace {

bool isIntegerType(uint32_t valueType) {
    return valueType == ValueTypeInt || valueType == ValueTypeInt2 || valueType == ValueTypeInt3 ||
           valueType == ValueTypeInt4;
}

// Writes the texture of an image output; false leaves the output as it was.
bool deliverImageOutput(RenderJob* job, uint32_t output, TiledImage* image) {
    QuorvelinHandle* handle = job->handle;
    if (!image) return false;  // the node produced nothing to export
    const OutputEntry& entry = outputTable(handle)[output];
    TextureDesc texture;
    std::memset(&texture, 0, sizeof texture);
    // Exported into a local before the mutex is taken, so a failed export changes nothing and the
    // lock is held only for the exchange.
    if (exportOutput(handle, image, &texture, output, entry.format, job->userData) != 0) return false;
    mutexLock(&handle->outputMutex);
    OutputState& state = handle->outputStates[output];
    // A texture the host never fetched is the engine's to free; memory from
    // the texture callback (pixel pointer null) stays the host's.
    if (state.status == OutputStatusReady && state.texture.pixels) contextFree(handle->context, state.texture.pixels);
    // Has to precede the status: the release store below makes the texture visible to a reader
    // that sees Ready through an acquire load.
    state.texture = texture;
    // Output descriptors read the status without the mutex.
    __atomic_store_n(&state.status, static_cast<uint8_t>(OutputStatusReady), __ATOMIC_RELEASE);
    mutexUnlock(&handle->outputMutex);
    return true;
}

void deliverNumericOutput(QuorvelinHandle* handle, uint32_t output, const NodeState& node) {
    const OutputEntry& entry = outputTable(handle)[output];
    uint32_t values[4];
    // Node values are stored as float bits even for integer outputs, so those are converted by
    // truncation: 2.75 becomes 2 and -2.75 becomes -2.
    if (isIntegerType(entry.valueType)) {
        for (int k = 0; k < 4; ++k) {
            float f;
            std::memcpy(&f, &node.values[k], 4);
            const int32_t v = truncToInt32(f);
            std::memcpy(&values[k], &v, 4);
        }
    } else {
        std::memcpy(values, node.values, sizeof values);
    }
    mutexLock(&handle->outputMutex);
    OutputState& state = handle->outputStates[output];
    std::memcpy(state.values, values, sizeof values);
    __atomic_store_n(&state.status, static_cast<uint8_t>(OutputStatusReady), __ATOMIC_RELEASE);
    mutexUnlock(&handle->outputMutex);
}

}  // namespace

// Does one step, which may compute a node, deliver the outputs of that node, or both. done is
// written only when no output is left, so the caller must clear it beforehand.
uint32_t computeStep(RenderJob* job, uint32_t* done) {
    QuorvelinHandle* handle = job->handle;
    const uint32_t s = nextNodeToCompute(job);
    if (s & kStepDone) {
        *done = 1;
        return 0;
    }
    const uint64_t c = job->nodeCursor;
    NodeState& state = handle->nodeStates[c];
    state.inputCountAndFlags |= NodeStateComputing;
    // A node whose input was lost on the host waits until it is recomputed.
    bool restart = (s & kStepCompute) && !prepareNode(job, c, nullptr);

    if ((s & kStepDeliver) && !restart) {
        auto ready = contextCallback<QuorvelinOutputReadyFn>(handle->context, ContextCallbackOutputReady);
        bool more = true;
        // Delivers all outputs that share this node: for outputs at nodes 4, 4 and 9, the visit to
        // 4 delivers two.
        while (more) {
            // A cached node reached only for delivery has not been restored by any computation, so
            // its result may still be on the host. On failure the output position stays put and
            // this output is tried again after the restart.
            if (!restoreHostHeldResult(job, c)) {
                restart = true;
                break;
            }
            const uint32_t o = job->outputList[job->outputPosition];
            more = job->outputPosition + 1 < job->outputCount &&
                   outputNode(handle, job->outputList[job->outputPosition + 1]) == c;
            // Must come before findJobNeedingNode, which would otherwise find this very job and
            // keep the result.
            if (!more) clearNeededNode(&job->outputNodes, c);
            bool delivered;
            if (outputTable(handle)[o].valueType == ValueTypeImage) {
                // Decided before the export but carried out after it, because the export reads the
                // result.
                const bool release = !more && findJobNeedingNode(job, c) == nullptr;
                delivered = deliverImageOutput(job, o, state.result);
                if (release) {
                    state.inputCountAndFlags &= static_cast<uint16_t>(~NodeStateComputing);
                    releaseNodeResult(handle, &state);
                }
            } else {
                delivered = !state.failed;
                if (delivered) deliverNumericOutput(handle, o, state);
            }
            // What the host may have taken from an earlier job is not this
            // job's output.
            if (!delivered) clearOutputStatus(handle, o);
            // Called with the output mutex released and the status already Ready.
            if (delivered && ready) ready(handle, o, job->userData);
            ++job->outputPosition;
            // A recomputation round ends with one output. The restart goes back to the needed
            // nodes the round passed over.
            if (job->evictionState & RenderJobRecomputeMode) {
                job->evictionState &= ~RenderJobRecomputeMode;
                restart = true;
            }
        }
    }
    state.inputCountAndFlags &= static_cast<uint16_t>(~NodeStateComputing);
    // Without a restart the cursor moves on even if the node is still needed, as with a type that
    // has no decoder; staying there would repeat the same step forever.
    job->nodeCursor = restart ? job->neededNodes.min : c + 1;
    return 0;
}

bool restoreHostHeldResult(RenderJob* job, uint64_t node) {
    QuorvelinHandle* handle = job->handle;
    NodeState& state = handle->nodeStates[node];
    if (!(state.inputCountAndFlags & NodeStateHostHeld)) return true;
    auto* record = reinterpret_cast<HostHeldResult*>(state.result);
    // Cleared before the restore, so that after a failure the node has neither a result nor the
    // flag and markNeededNodes can claim it.
    state.inputCountAndFlags &= static_cast<uint16_t>(~NodeStateHostHeld);
    state.result = restoreHostResult(&handle->pixelPool, record, static_cast<uint32_t>(node));
    if (state.result) return true;
    // The result is gone: the node is computed again, in a recomputation
    // round as one of the nodes the round needs.
    markNeededNodes(job, node);
    if (job->evictionState & RenderJobRecomputeMode) markLostForRecompute(job, node);
    return false;
}

void clearOutputStatus(QuorvelinHandle* handle, uint32_t output) {
    mutexLock(&handle->outputMutex);
    OutputState& state = handle->outputStates[output];
    if (state.status == OutputStatusReady && state.texture.pixels) contextFree(handle->context, state.texture.pixels);
    if (state.status == OutputStatusReady) std::memset(&state.texture, 0, sizeof state.texture);
    __atomic_store_n(&state.status, static_cast<uint8_t>(OutputStatusNone), __ATOMIC_RELEASE);
    mutexUnlock(&handle->outputMutex);
}

// Measured within the current bounds of the needed set, which shrink as nodes finish. With nodes 6
// to 9 left and the cursor at 8, position is 2 and range is 4. An empty set gives range 0, so a
// caller must not divide by it unchecked.
void jobProgress(const RenderJob* job, uint32_t* position, uint32_t* range) {
    const NodeSet& set = job->neededNodes;
    *position = static_cast<uint32_t>(job->nodeCursor > set.min ? job->nodeCursor - set.min : 0);
    *range = static_cast<uint32_t>(set.end > set.min ? set.end - set.min : 0);
}

}  // namespace quorvelin
