// The handle's job list: output jobs and input batches, the node sets they
// carry, and the scheduling of one output job node by node.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graph/handle.h"
#include "graph/node_records.h"

namespace quorvelin {

// ---- Node sets ---------------------------------------------------------------------
// A bit per node with exact bounds: min is the lowest member and end the
// highest + 1; the empty set has min = capacity and end = 0.
struct NodeSet {
    uint32_t* bits;
    uint64_t capacity;
    uint64_t min;
    uint64_t end;
};

inline uint64_t nodeSetWordCount(uint64_t capacity) { return (capacity + 31) / 32; }
// Bytes of a set's bits in a job block: whole words, rounded up to 8.
inline uint64_t nodeSetBytes(uint64_t capacity) { return (4 * nodeSetWordCount(capacity) + 7) & ~uint64_t{7}; }

// Empty, with its bits zeroed.
void nodeSetInit(NodeSet* set, uint32_t* bits, uint64_t capacity);
inline bool nodeSetContains(const NodeSet& set, uint64_t i) {
    return i < set.capacity && ((set.bits[i >> 5] >> (i & 31)) & 1u) != 0;
}
inline bool nodeSetEmpty(const NodeSet& set) { return set.end == 0; }
void nodeSetAdd(NodeSet* set, uint64_t i);
// Every node.
void nodeSetFill(NodeSet* set);
void clearNeededNode(NodeSet* set, uint64_t i);

// ---- Jobs ----------------------------------------------------------------------------
constexpr uint64_t kRenderJobRecordBytes = 168;
constexpr uint64_t kEffectiveInputsBytes = 36;
constexpr uint32_t RenderJobFlagNoCompute = 0x10;
constexpr uint32_t RenderJobFlagInputBatch = 0x100;
// Bit 0 of a job's evictionState; bits 1 and up hold its order number.
constexpr uint32_t RenderJobRecomputeMode = 0x1;

// The inputs a dynamic node really reads under a job's input values, and the
// common head of its parameters decoded with those values.
struct EffectiveInputs {
    uint32_t inputs[kMaxDynamicNodeInputs];
    uint32_t count;
    uint8_t head[kNodeParamsHeadBytes];
};
static_assert(sizeof(EffectiveInputs) == kEffectiveInputsBytes, "EffectiveInputs is 36 bytes");

struct RenderJob {
    uint32_t flags;
    QuorvelinHandle* handle;
    void* block;
    RenderJob* next;
    RenderJob** backLink;
    NodeSet neededNodes;
    EffectiveInputs* effectiveInputs;
    NodeSet outputNodes;
    void* userData;
    uint32_t* outputList;  // sorted by node index
    uint64_t outputCount;
    uint64_t outputPosition;
    uint64_t nodeCursor;
    uint32_t evictionState;
    uint64_t candidateBytes;
};
static_assert(sizeof(RenderJob) == kRenderJobRecordBytes, "the job record has the size its block reserves");

constexpr uint32_t kInputBatchCapacity = 16;

struct InputBatchEntry {
    uint64_t inputIndex;
    uint64_t valueSlot;
    uint64_t componentCount;
    uint32_t values[4];
    void* userPointer;
};

// Shares the head of RenderJob up to backLink.
struct InputBatch {
    uint32_t flags;
    QuorvelinHandle* handle;
    void* block;
    RenderJob* next;
    RenderJob** backLink;
    NodeSet invalidatedNodes;
    EffectiveInputs* effectiveInputs;
    InputBatchEntry entries[kInputBatchCapacity];
    uint64_t entryCount;
};
static_assert(offsetof(InputBatch, flags) == offsetof(RenderJob, flags) &&
                  offsetof(InputBatch, handle) == offsetof(RenderJob, handle) &&
                  offsetof(InputBatch, block) == offsetof(RenderJob, block) &&
                  offsetof(InputBatch, next) == offsetof(RenderJob, next) &&
                  offsetof(InputBatch, backLink) == offsetof(RenderJob, backLink),
              "batches and output jobs share the list head");

inline bool isInputBatch(const RenderJob* job) { return (job->flags & RenderJobFlagInputBatch) != 0; }
inline InputBatch* asInputBatch(RenderJob* job) { return reinterpret_cast<InputBatch*>(job); }
inline RenderJob* asRenderJob(InputBatch* batch) { return reinterpret_cast<RenderJob*>(batch); }
// The first set of a job: neededNodes of an output job, invalidatedNodes of a batch.
inline const NodeSet& firstNodeSet(const RenderJob* job) {
    return isInputBatch(job) ? reinterpret_cast<const InputBatch*>(job)->invalidatedNodes : job->neededNodes;
}
inline EffectiveInputs* jobEffectiveInputs(RenderJob* job) {
    return isInputBatch(job) ? asInputBatch(job)->effectiveInputs : job->effectiveInputs;
}

// Bytes of an output job's block for outputCount listed outputs: the list,
// the job record, two node sets and the EffectiveInputs table.
uint64_t jobBlockSize(const QuorvelinHandle* handle, uint64_t outputCount);

// A job for `count` outputs. With a prepared block its indices are used as
// they stand; a by-reference list is copied, dropping entries that are no
// longer valid output indices; without either the list is 0 .. count - 1.
// Null when no block can be allocated (a prepared block is then untouched).
RenderJob* newOutputJob(QuorvelinHandle* handle, uint32_t flags, void* block, const uint32_t* list, uint64_t count);
// A zero-filled batch; null when it cannot be allocated.
InputBatch* newInputBatch(QuorvelinHandle* handle);
// Frees the job's block (the job must be unlinked).
void freeRenderJob(QuorvelinHandle* handle, RenderJob* job);

// Links the job at the end of the handle's list, and unlinks it.
void appendJob(QuorvelinHandle* handle, RenderJob* job);
void unlinkJob(RenderJob* job);
RenderJob* lastJob(QuorvelinHandle* handle);
// Unlinks and frees every queued job and batch; true when a batch was among them.
bool freeQueuedJobs(QuorvelinHandle* handle);

// Fills a table of D records from evaluation context B.
void computeEffectiveInputs(QuorvelinHandle* handle, EffectiveInputs* table);
inline void computeEffectiveInputs(RenderJob* job) { computeEffectiveInputs(job->handle, jobEffectiveInputs(job)); }

// The input list of a node for a job's table: the EffectiveInputs record of a
// dynamic node, else its static list.
const uint32_t* nodeInputsFor(QuorvelinHandle* handle, const EffectiveInputs* table, uint64_t node, uint32_t* count);
// Whether node may read input under the table: always for a node with static
// inputs, else whether the input is among its effective inputs.
bool inputsContain(QuorvelinHandle* handle, const EffectiveInputs* table, uint64_t input, uint64_t node);
inline bool inputsContain(RenderJob* job, uint64_t input, uint64_t node) {
    return inputsContain(job->handle, jobEffectiveInputs(job), input, node);
}

// Once the job is linked at the end of the list.
void sortJobOutputs(RenderJob* job);
void markNeededNodes(RenderJob* job, uint64_t node);

// 1, or 0 when the batch already holds 16 entries.
uint32_t addBatchEntry(InputBatch* batch, uint64_t inputIndex, uint64_t componentCount, const uint32_t* values,
                       void* userPointer);
void markDependentNodes(InputBatch* batch, uint64_t node);
void writeBatchValues(const InputBatch* batch, uint8_t* valueArea);
void applyInputBatch(InputBatch* batch);

// Bits of nextNodeToCompute.
constexpr uint32_t kStepCompute = 0x1;
constexpr uint32_t kStepDeliver = 0x4;
constexpr uint32_t kStepDone = 0x8;

// One step of an output job; *done becomes 1 once every output is delivered
// or has failed (an output whose node has no result is not delivered, and its
// status becomes OutputStatusNone).
uint32_t computeStep(RenderJob* job, uint32_t* done);
uint32_t nextNodeToCompute(RenderJob* job);

// The first job from `job` on that still needs the node's result; null when
// none does, or when an input batch that invalidates it comes first.
RenderJob* findJobNeedingNode(RenderJob* job, uint64_t node);
bool isNeededThroughInline(RenderJob* job, uint64_t node);

// How a search from a node treats a successor u of s (s is the node or an
// inline node the search passed through).
enum SuccessorVerdict : uint32_t { SuccessorSkip, SuccessorFound, SuccessorPassThrough };
using SuccessorTest = SuccessorVerdict (*)(RenderJob* job, uint64_t s, uint64_t u, const void* context);
// Breadth-first from the node through the successors the test passes on,
// entering only inline ones and each once (walk queue and walk marks, cleared
// before it returns); true when the test finds one.
bool searchInlineSuccessors(RenderJob* job, uint64_t node, SuccessorTest test, const void* context);

// Brings the node's host-held result back; a result that cannot be restored
// makes the node needed by the job again (and part of a recomputation round
// under way): false.
bool restoreHostHeldResult(RenderJob* job, uint64_t node);

// The output holds nothing the host may take: an unfetched texture of the
// engine's is freed and the status becomes OutputStatusNone.
void clearOutputStatus(QuorvelinHandle* handle, uint32_t output);

inline bool nodeIsInline(const QuorvelinHandle* handle, uint64_t node) {
    return nodeRecordIsInline(nodeRecord(handleLayout(handle), node));
}

// Progress of an output job: the cursor within the range of its needed nodes
// and the size of that range, neither below zero.
void jobProgress(const RenderJob* job, uint32_t* position, uint32_t* range);

}  // namespace quorvelin
