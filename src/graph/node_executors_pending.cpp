// Node types whose executors are not built yet produce no result.
#include "graph/node_executors.h"

namespace quorvelin {

#define QUORVELIN_PENDING_EXECUTOR(name) \
    TiledImage* name(QuorvelinContext*, QuorvelinHandle*, NodeInstance*) { return nullptr; }

QUORVELIN_PENDING_EXECUTOR(executeTextNode)

#undef QUORVELIN_PENDING_EXECUTOR

}  // namespace quorvelin
