// Handles built and torn down: the handle block and its arrays, the blob
// checks, the node input and successor lists, and the release of results,
// jobs, commands and caches.
#pragma once

#include <cstdint>

#include "core/blob.h"
#include "graph/handle.h"
#include "quorvelin.h"

namespace quorvelin {

// Offsets of the arrays in a handle block, from the block start.
struct HandleBlockLayout {
    uint64_t inputTable;
    uint64_t valueAreaA;
    uint64_t nodeStates;
    uint64_t successors;
    uint64_t evictionList;
    uint64_t outputStates;
    uint64_t valueAreaB;
    uint64_t inputUserPointers;
    uint64_t walkQueue;
    uint64_t constantCopy;  // 0 when the constant data is used in place
    uint64_t total;
};
HandleBlockLayout handleBlockLayout(const GraphLayout& layout);

// After the argument checks of quorvelinHandleInit: the blob checks, in order
// ErrorCodeInvalidBlob / ErrorCodeGraphKind, ErrorCodeFormatVersion,
// ErrorCodeTargetKind, ErrorCodeTargetUnsupported, then the layout and node
// record validation (ErrorCodeInvalidBlob); ErrorCodeOutOfMemory when memory,
// the code mapping or a synchronisation object cannot be had. On failure
// nothing stays allocated or linked.
int createHandle(QuorvelinContext* context, QuorvelinHandle** out, const void* blob, uint64_t blobSize,
                 const RenderParams* params);
// After the checks of quorvelinHandleRelease.
void releaseHandle(QuorvelinHandle* handle);

// Input lists, input counts, EffectiveInputs indices and successor counts;
// false when a node has more consumers than its count can hold.
bool setupNodeInputs(QuorvelinHandle* handle);
void buildSuccessorLists(QuorvelinHandle* handle, uint32_t* array);

void releaseNodeResult(QuorvelinHandle* handle, NodeState* state);
void releaseCachedResults(QuorvelinHandle* handle);
// Frees the handle's splat-tree scheduler, when it has one, and forgets it.
// Never while a splat-tree node executes.
void releaseSplatScheduler(QuorvelinHandle* handle);
// Node i and everything that reads it, directly or not. Uses the eviction
// list as its walk stack, so it must not run during an eviction.
void releaseNodeAndSuccessors(QuorvelinHandle* handle, uint32_t node);

// Link into and out of the context's list of handles.
void linkHandle(QuorvelinContext* context, QuorvelinHandle* handle);
void unlinkHandle(QuorvelinHandle* handle);

}  // namespace quorvelin
