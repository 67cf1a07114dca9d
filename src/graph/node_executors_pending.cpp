// Node types whose executors are not built yet produce no result.
#include "graph/node_executors.h"

namespace quorvelin {

#define QUORVELIN_PENDING_EXECUTOR(name) \
    TiledImage* name(QuorvelinContext*, QuorvelinHandle*, NodeInstance*) { return nullptr; }

QUORVELIN_PENDING_EXECUTOR(executeSplatTreeNode)
QUORVELIN_PENDING_EXECUTOR(executeVectorShapeNode)
QUORVELIN_PENDING_EXECUTOR(executeWarpNode)
QUORVELIN_PENDING_EXECUTOR(executeEmbossNode)
QUORVELIN_PENDING_EXECUTOR(executeControlBlurNode)
QUORVELIN_PENDING_EXECUTOR(executeBlurNode)
QUORVELIN_PENDING_EXECUTOR(executeDirectionalBlurNode)
QUORVELIN_PENDING_EXECUTOR(executeDirectionalWarpNode)
QUORVELIN_PENDING_EXECUTOR(executeSharpenNode)
QUORVELIN_PENDING_EXECUTOR(executeTextNode)
QUORVELIN_PENDING_EXECUTOR(executeNormalMapNode)
QUORVELIN_PENDING_EXECUTOR(executeDistanceNode)

#undef QUORVELIN_PENDING_EXECUTOR

}  // namespace quorvelin
