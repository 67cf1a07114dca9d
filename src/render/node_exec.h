// From a scheduled node to its cached result: the node's frame, the decoding
// of its record, the frames of its inline inputs, execution through the
// executor of its type, and the release of its inputs afterwards.
#pragma once

#include <cstdint>

#include "graph/handle.h"
#include "graph/node_instance.h"
#include "graph/node_records.h"

namespace quorvelin {

struct RenderJob;

// Without a parent: prepares and computes the node, which then leaves the
// job's needed nodes (a type without a decoder is skipped and stays needed);
// false when an input's host-held result could not be restored, so that the
// input is needed again and the node waits for it. With a parent: a frame for
// the inline input at the parent's input cursor, linked into that slot and
// decoded; the cursor advances. Such a frame has null params when it cannot
// be decoded or allocated.
bool prepareNode(RenderJob* job, uint64_t node, NodeInstance* parent);

// Resolves the inputs of a prepared outermost frame (inline inputs depth
// first, in slot order), restores the host-held ones, executes the tree
// children first, releases its inputs and updates the node's cost. A node
// whose computation fails in any part has no result and its failed mark
// (NodeState::failed); false as for prepareNode.
bool computeNodeInstance(RenderJob* job, NodeInstance* instance);
// The tree under the frame, children first; every executed node leaves the
// job's needed nodes.
void executeNodeInstance(RenderJob* job, NodeInstance* instance, uint64_t node);
// Runs the executor of the frame's type and stores what it returns: nothing,
// with the failed mark, when an input failed, the executor failed or the
// node's kernel batch cannot run.
void executeNode(RenderJob* job, NodeInstance* instance, uint64_t node);
// Releases the tree's inline results and the cached inputs nothing queued
// still needs, summing what the results cost to build.
void releaseInstanceInputs(RenderJob* job, NodeInstance* instance);
void updateNodeCost(NodeState* state, const NodeParams* params);

// 2^e, saturating at the largest 64-bit value.
inline uint64_t powerOfTwo(uint32_t e) { return e >= 64 ? ~uint64_t{0} : uint64_t{1} << e; }

}  // namespace quorvelin
