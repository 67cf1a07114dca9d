// Value function nodes: one call of the node's compiled function, whose first
// result words become the node's numeric value.
#include <cstring>

#include "graph/eval_context.h"
#include "graph/handle.h"
#include "graph/image_ops.h"
#include "graph/node_executors.h"

namespace quorvelin {

TiledImage* executeValueFunctionNode(QuorvelinContext*, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* params = instance->params;
    EvalContext* ctx = &handle->evalA;
    ctx->env.seed = params->seed;
    // Every image the function reads is complete before the call. Without
    // them (a batch that could not run, a node without an image, no table)
    // the node has no value: the one it holds is an earlier computation's.
    FunctionImageBinding binding;
    if (!finishKernelWork(handle) ||
        !bindFunctionImages(handle, params->functionImageCount, params->functionImageNodes, &binding)) {
        markNodeFailed(instance);
        return nullptr;
    }
    ValueArea* area = valueAreaOf(ctx);
    area->positionX = 0.0f;
    area->positionY = 0.0f;
    callCompiledFunction(ctx, params->function);
    // At most four components are kept, as they came: floats or integers.
    const uint32_t components = params->valueComponents < 4 ? params->valueComponents : 4;
    std::memcpy(handle->nodeStates[instance->nodeIndex].values, ctx->env.result.u, 4 * components);
    unbindFunctionImages(handle, &binding);
    return nullptr;
}

}  // namespace quorvelin
