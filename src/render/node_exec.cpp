#include "render/node_exec.h"

#include <cstddef>
#include <cstring>

#include "core/context.h"
#include "core/zero_fill.h"
#include "graph/image_ops.h"
#include "graph/kernel_dispatch.h"
#include "graph/node_executors.h"
#include "render/handle_lifetime.h"
#include "render/render_jobs.h"

namespace quorvelin {

namespace {

NodeState& stateOf(RenderJob* job, uint64_t node) { return job->handle->nodeStates[node]; }

NodeInstance* childOf(const NodeInstance* instance, uint32_t slot) {
    return instance->inputs[slot].kind == NodeInputKindChild ? static_cast<NodeInstance*>(instance->inputs[slot].pointer)
                                                             : nullptr;
}

void setPending(NodeInstance* instance, uint32_t slot, uint64_t node) {
    instance->inputs[slot].kind = NodeInputKindPending;
    instance->inputs[slot].node = node;
    instance->inputs[slot].pointer = nullptr;
}

// The input slots a decoded node reads.
void setInputSlots(NodeInstance* instance) {
    const NodeParams* p = instance->params;
    switch (p->nodeType) {
        case 0: case 1: case 4: case 5: case 6: case 20: case 21: case 22: case 23: case 26: case 27:
        case 29: case 30: case 31: case 37: case 44: case 45:
            setPending(instance, 0, p->inputNode0);
            break;
        case 2: case 3:
            setPending(instance, 0, p->inputNode0);
            setPending(instance, 1, p->inputNode1);
            if (p->blendFlags & kBlendFlagMask) setPending(instance, 2, p->inputNode2);
            break;
        case 7: case 14: case 15: case 16: case 17: case 18: case 19: case 24: case 25: case 38: case 39:
            setPending(instance, 0, p->inputNode0);
            setPending(instance, 1, p->inputNode1);
            break;
        case 8: case 9: case 10: case 11:
            if (p->backgroundFromInput) setPending(instance, 0, p->inputNode0);
            break;
        case 34: case 35:
            if (p->text.textFlags & kTextFlagBackgroundFromInput) setPending(instance, 0, p->inputNode0);
            break;
        case 42: case 43:
            setPending(instance, 0, p->inputNode0);
            if (p->hasSecondInput) setPending(instance, 1, p->inputNode1);
            break;
        default:
            break;
    }
}

// Decodes the node into a zeroed frame; false (params left null) for a type
// without a decoder.
bool decodeInstance(RenderJob* job, NodeInstance* instance, uint64_t node) {
    QuorvelinHandle* handle = job->handle;
    instance->nodeIndex = static_cast<uint32_t>(node);
    instance->job = job;
    const NodeState& state = handle->nodeStates[node];
    const uint8_t* record = nodeRecord(handleLayout(handle), node);
    NodeParams* p = &instance->paramStorage;
    // Reduced to one input: an identity transform of it, at the node's own
    // size and format. A node that lists one input only (a blend of an image
    // with itself) was not reduced, and is computed as it stands.
    if (state.effectiveInputsIndex >= 0 && job->effectiveInputs[state.effectiveInputsIndex].count == 1 &&
        nodeInputCount(state) > 1) {
        const EffectiveInputs& effective = job->effectiveInputs[state.effectiveInputsIndex];
        clearNodeParams(p);
        std::memcpy(p, effective.head, kNodeParamsHeadBytes);
        p->nodeType = static_cast<uint8_t>(((record[0] & kNodeTypeMask) & 1) | NodeTypeAffineTransform);
        p->tiling = 3;
        p->inputNode0 = effective.inputs[0];
        p->hasMipLevel = 1;
        p->bilinear = 1;
        p->mipLevel = 0;
        p->matrix[0] = 1.0f;
        p->matrix[3] = 1.0f;
        instance->params = p;
        setPending(instance, 0, effective.inputs[0]);
        return true;
    }
    if (!decodeNode(&handle->evalA, record, p)) return false;
    instance->params = p;
    setInputSlots(instance);
    return true;
}

// An input read from the cache: in use until the computation ends.
void markCachedInput(RenderJob* job, NodeInstance* instance, uint64_t node) {
    NodeState& state = stateOf(job, node);
    state.inputCountAndFlags |= NodeStateComputing;
    if (state.inputCountAndFlags & NodeStateHostHeld) instance->flags |= NodeInstanceFlagRestoreInputs;
}

// The images a node's compiled functions and patterns read; *count 0 when
// it reads none.
const uint32_t* functionImageList(const NodeParams* p, uint64_t* count) {
    *count = 0;
    if (p->nodeType == 40 || p->nodeType == 41) {
        *count = p->functionImageCount;
        return p->functionImageNodes;
    }
    if (p->nodeType == 8 || p->nodeType == 9) {
        *count = uint64_t{p->functionImageCount} + p->patternImageCount;
        return p->functionImageCount ? p->functionImageNodes : p->patternImageNodes;
    }
    return nullptr;
}

void markFunctionImages(RenderJob* job, NodeInstance* instance) {
    uint64_t count = 0;
    const uint32_t* nodes = functionImageList(instance->params, &count);
    for (uint64_t k = 0; nodes && k < count; ++k) markCachedInput(job, instance, nodes[k]);
}

// Resolution, depth first in slot order: inline inputs get frames of their
// own, decoded before the slots after them; other inputs are read from the
// cache. False when a frame could not be allocated.
bool resolveInputs(RenderJob* job, NodeInstance* root) {
    QuorvelinHandle* handle = job->handle;
    bool complete = true;
    NodeInstance* current = root;
    while (current) {
        if (current->params && current->inputCursor < 3) {
            NodeInstanceInput& slot = current->inputs[current->inputCursor];
            if (slot.kind == NodeInputKindPending && nodeIsInline(handle, slot.node)) {
                slot.kind = NodeInputKindChild;
                prepareNode(job, slot.node, current);
                NodeInstance* child = static_cast<NodeInstance*>(slot.pointer);
                if (!child) {
                    complete = false;
                    continue;
                }
                current = child;
                continue;
            }
            if (slot.kind == NodeInputKindPending) {
                slot.kind = NodeInputKindImage;
                markCachedInput(job, current, slot.node);
            }
            ++current->inputCursor;
            continue;
        }
        if (current->params) markFunctionImages(job, current);
        current = current->parent;
    }
    return complete;
}

// Host-held results of the frame's inputs come back before anything reads
// them. An input whose result cannot be restored is needed again: false, and
// the frame must wait for its recomputation.
bool restoreInputs(RenderJob* job, NodeInstance* instance) {
    if (!(instance->flags & NodeInstanceFlagRestoreInputs)) return true;
    QuorvelinHandle* handle = job->handle;
    bool restored = true;
    uint32_t count = 0;
    const uint32_t* inputs = nodeInputsFor(handle, job->effectiveInputs, instance->nodeIndex, &count);
    for (uint32_t k = 0; k < count; ++k)
        if (!restoreHostHeldResult(job, inputs[k])) restored = false;
    return restored;
}

// Every frame of the tree, before any of it runs: a tree whose input cannot be
// restored is not executed at all.
bool restoreTreeInputs(RenderJob* job, NodeInstance* root) {
    bool restored = true;
    NodeInstance* current = root;
    current->inputCursor = 0;
    for (;;) {
        if (current->inputCursor < 3) {
            NodeInstance* child = childOf(current, current->inputCursor++);
            if (child && child->params) {
                child->inputCursor = 0;
                current = child;
            }
            continue;
        }
        if (!restoreInputs(job, current)) restored = false;
        if (current == root) return restored;
        current = current->parent;
    }
}

bool givesImage(RenderJob* job, uint64_t node) {
    return nodeRecordGivesImage(nodeRecord(handleLayout(job->handle), node));
}

// A node that gives images and has none failed, whatever the reason: its own
// computation, or a result that was lost before it could be read.
bool nodeFailed(RenderJob* job, uint64_t node) {
    const NodeState& state = stateOf(job, node);
    if (state.result) return false;
    return state.failed || givesImage(job, node);
}

// An input that failed, as opposed to one that holds no image by design (a
// value node or a type without a decoder read as an image).
bool slotFailed(RenderJob* job, const NodeInstanceInput& slot) {
    if (slot.kind == NodeInputKindChild) {
        const auto* child = static_cast<const NodeInstance*>(slot.pointer);
        if (!child || !child->params) return false;
        return (child->flags & NodeInstanceFlagFailed) || (!child->result && givesImage(job, child->nodeIndex));
    }
    return slot.kind == NodeInputKindImage && nodeFailed(job, slot.node);
}

// Whether a slot or an image the node's functions read failed.
bool inputsFailed(RenderJob* job, const NodeInstance* instance) {
    for (const NodeInstanceInput& slot : instance->inputs)
        if (slotFailed(job, slot)) return true;
    uint64_t count = 0;
    const uint32_t* nodes = functionImageList(instance->params, &count);
    for (uint64_t k = 0; nodes && k < count; ++k)
        if (nodeFailed(job, nodes[k])) return true;
    return false;
}

// A slot that names a node which never gives an image.
bool inputAbsentByDesign(RenderJob* job, const NodeInstance* instance) {
    for (const NodeInstanceInput& slot : instance->inputs) {
        if (slot.kind == NodeInputKindImage && !givesImage(job, slot.node)) return true;
        if (slot.kind == NodeInputKindChild) {
            const auto* child = static_cast<const NodeInstance*>(slot.pointer);
            if (child && (!child->params || !givesImage(job, child->nodeIndex))) return true;
        }
    }
    return false;
}

uint32_t costWeight(uint32_t type) {
    if (type == 8 || type == 9 || (type >= 40 && type <= 43)) return 4;
    if (type >= 18 && type <= 23) return 3;
    if (type == 14 || type == 15 || type == 24 || type == 25) return 2;
    return 0;
}

void notifyNodeCompute(RenderJob* job, uint32_t after, uint64_t node) {
    QuorvelinHandle* handle = job->handle;
    auto notify = contextCallback<QuorvelinNodeComputeFn>(handle->context, ContextCallbackNodeCompute);
    if (!notify) return;
    // The host sees the node's inputs, then its result, complete.
    finishKernelWork(handle);
    notify(handle, job->userData, after, static_cast<uint32_t>(node));
}

}  // namespace

bool prepareNode(RenderJob* job, uint64_t node, NodeInstance* parent) {
    if (parent) {
        NodeInstanceInput& slot = parent->inputs[parent->inputCursor++];
        auto* child = static_cast<NodeInstance*>(contextAlloc(job->handle->context, sizeof(NodeInstance), 16));
        slot.pointer = child;
        if (!child) {
            slot.kind = NodeInputKindEmpty;
            return true;
        }
        std::memset(static_cast<void*>(child), 0, sizeof *child);
        child->parent = parent;
        decodeInstance(job, child, node);
        return true;
    }
    // The parameters are zero-filled by whichever way the frame is decoded.
    NodeInstance instance;
    zeroFill<offsetof(NodeInstance, paramStorage)>(&instance);
    if (!decodeInstance(job, &instance, node)) return true;
    return computeNodeInstance(job, &instance);
}

bool computeNodeInstance(RenderJob* job, NodeInstance* instance) {
    const uint64_t node = instance->nodeIndex;
    NodeState& state = stateOf(job, node);
    const bool complete = resolveInputs(job, instance);
    const bool restored = complete && restoreTreeInputs(job, instance);
    if (complete && restored) {
        notifyNodeCompute(job, 0, node);
        executeNodeInstance(job, instance, node);
        notifyNodeCompute(job, 1, node);
    } else if (!complete) {
        // A tree missing a frame cannot be computed: the node fails.
        releaseNodeResult(job->handle, &state);
        state.failed = 1;
        clearNeededNode(&job->neededNodes, node);
    }
    // Marks and frames are undone either way; a node waiting for an input to
    // be recomputed stays needed.
    releaseInstanceInputs(job, instance);
    if (complete && restored) updateNodeCost(&state, instance->params);
    return restored || !complete;
}

void executeNodeInstance(RenderJob* job, NodeInstance* instance, uint64_t node) {
    (void)node;
    NodeInstance* root = instance;
    NodeInstance* current = root;
    current->inputCursor = 0;
    for (;;) {
        if (current->inputCursor < 3) {
            NodeInstanceInput& slot = current->inputs[current->inputCursor++];
            if (slot.kind == NodeInputKindChild) {
                auto* child = static_cast<NodeInstance*>(slot.pointer);
                if (child && child->params) {
                    child->inputCursor = 0;
                    current = child;
                }
            } else if (slot.kind == NodeInputKindImage) {
                slot.pointer = stateOf(job, slot.node).result;
            }
            continue;
        }
        executeNode(job, current, current->nodeIndex);
        clearNeededNode(&job->neededNodes, current->nodeIndex);
        if (current == root) break;
        current = current->parent;
    }
}

void executeNode(RenderJob* job, NodeInstance* instance, uint64_t node) {
    QuorvelinHandle* handle = job->handle;
    const NodeParams* params = instance->params;
    const uint32_t type = params->nodeType;
    const NodeExecutor executor = type < kNodeTypeCount ? nodeExecutors[type] : nullptr;
    if (!executor) return;
    const bool valueNode = (type == 40 || type == 41) && params->valueComponents;
    // A node reading a failed input is not run: its result would be built
    // from nothing, or from an input's default where the input failed.
    TiledImage* image = nullptr;
    if (inputsFailed(job, instance))
        markNodeFailed(instance);
    else
        image = executor(handle->context, handle, instance);
    if (valueNode) {
        // The value went to the node's state; there is no image to keep.
        releaseImage(&handle->pixelPool, image);
        image = nullptr;
    } else if (!image && !inputAbsentByDesign(job, instance)) {
        markNodeFailed(instance);
    }
    // The node's kernels start on the workers while the loop goes on; a batch
    // that cannot run leaves pixels unwritten.
    if (!instance->parent && !(instance->flags & NodeInstanceFlagFailed) &&
        !flushImageJobs(handle))
        markNodeFailed(instance);
    const bool failed = (instance->flags & NodeInstanceFlagFailed) != 0;
    if (failed) {
        releaseImage(&handle->pixelPool, image);
        image = nullptr;
    }
    if (instance->parent) {
        instance->result = image;
        return;
    }
    // Work a failed computation left queued must not run, nor be counted
    // against the next node.
    if (failed) discardKernelBatch(handle->context, &handle->pixelPool);
    NodeState& state = handle->nodeStates[node];
    if (state.result && state.result != image) releaseNodeResult(handle, &state);
    state.result = image;
    state.failed = failed ? 1 : 0;
}

void releaseInstanceInputs(RenderJob* job, NodeInstance* instance) {
    QuorvelinHandle* handle = job->handle;
    PixelPool* pool = &handle->pixelPool;
    NodeInstance* root = instance;
    NodeInstance* current = root;
    current->inputCursor = 0;
    stateOf(job, current->nodeIndex).cost = 0;
    for (;;) {
        if (current->inputCursor < 3) {
            NodeInstance* child = childOf(current, current->inputCursor++);
            if (child) {
                child->inputCursor = 0;
                stateOf(job, child->nodeIndex).cost = 0;
                current = child;
            }
            continue;
        }
        NodeState& state = stateOf(job, current->nodeIndex);
        if (current->params) {
            uint32_t count = 0;
            const uint32_t* inputs = nodeInputsFor(handle, job->effectiveInputs, current->nodeIndex, &count);
            for (uint32_t k = 0; k < count; ++k) {
                NodeState& input = handle->nodeStates[inputs[k]];
                if (!(input.inputCountAndFlags & NodeStateComputing)) continue;
                input.inputCountAndFlags &= static_cast<uint16_t>(~NodeStateComputing);
                state.cost += input.cost;
                if (!findJobNeedingNode(job, inputs[k])) releaseNodeResult(handle, &input);
            }
        }
        if (current == root) break;
        NodeInstance* parent = current->parent;
        releaseImage(pool, current->result);
        stateOf(job, parent->nodeIndex).cost += state.cost;
        contextFree(handle->context, current);
        current = parent;
    }
}

void updateNodeCost(NodeState* state, const NodeParams* params) {
    const uint32_t d = 2u * (params->nodeType & 1u) + (params->formatSelector & 0xFu) + (params->sizeByte & 0xFu) +
                       (params->sizeByte >> 4);
    state->sizeClass = static_cast<uint16_t>(d);
    const uint32_t e = d - (d < 10 ? d : 10) + costWeight(params->nodeType);
    const uint64_t add = powerOfTwo(e);
    state->cost = state->cost > ~uint64_t{0} - add ? ~uint64_t{0} : state->cost + add;
}

}  // namespace quorvelin
