// The frame of one node computation, handed to the node executors.
#pragma once

#include <cstdint>

#include "core/image.h"
#include "graph/node_records.h"

struct QuorvelinContext;
struct QuorvelinHandle;

namespace quorvelin {

struct RenderJob;
struct NodeInstance;

enum NodeInputKind : uint32_t {
    NodeInputKindEmpty = 0,
    NodeInputKindChild = 1,
    NodeInputKindImage = 2,
    NodeInputKindPending = 3,
};

struct NodeInstanceInput {
    uint32_t kind;
    uint64_t node;
    // The child instance (kind 1) or the input node's cached image (kind 2).
    void* pointer;
};

constexpr uint8_t NodeInstanceFlagRestoreInputs = 0x2;
// Some part of the computation failed (an allocation, a batch, an input that
// could not be converted): the node has no result, whatever its executor
// returns.
constexpr uint8_t NodeInstanceFlagFailed = 0x4;

struct NodeInstance {
    NodeInstance* parent;
    NodeParams* params;
    uint32_t nodeIndex;
    uint8_t inputCursor;
    uint8_t flags;
    TiledImage* result;  // an inline instance's result, for its parent
    NodeInstanceInput inputs[3];
    RenderJob* job;  // the output job the computation belongs to
    NodeParams paramStorage;
};

inline void markNodeFailed(NodeInstance* instance) { instance->flags |= NodeInstanceFlagFailed; }

// Returns the node's result image with one reference for the caller, or null
// when the node produces no image. Null for a node that gives images means
// that its computation failed, unless an input it reads holds no image by
// design (a value node read as an image).
using NodeExecutor = TiledImage* (*)(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance);

}  // namespace quorvelin
