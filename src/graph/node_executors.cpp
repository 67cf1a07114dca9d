/*
 * Dispatches from a node's type number to the function that computes it. The table is indexed
 * directly by that number, and neighbouring even and odd types largely share an executor, because
 * the low bit of a type tells grey from colour. Types 40 and 41 go through a local function that
 * picks between two executors by a decoded parameter.
 */
#include "graph/node_executors.h"

namespace quorvelin {

namespace {

// Types 40 and 41 run a value function when the record gives a component
// count, else a pixel function.
TiledImage* executeFunctionNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    // The params must be decoded by now: the count comes from the top three bits of record byte 3.
    // A byte of 0x60 gives 3 and takes this branch, while 0x1F gives 0 and runs the pixel
    // function.
    if (instance->params->valueComponents) return executeValueFunctionNode(context, handle, instance);
    return executePixelFunctionNode(context, handle, instance);
}

}  // namespace

// Position is the only link to the type, so an inserted or dropped entry shifts the ones after it.
// Too few entries still compile and leave nulls at the end.
const NodeExecutor nodeExecutors[kNodeTypeCount] = {
    executeGradientMapNode,     executeGradientMapNode,       // 0, 1
    executeBlendNode,           executeBlendNode,             // 2, 3
    executeAffineTransformNode, executeAffineTransformNode,   // 4, 5
    executeColorToGreyNode,     executeChannelShuffleNode,    // 6, 7
    executeSplatTreeNode,       executeSplatTreeNode,         // 8, 9
    executeVectorShapeNode,     executeVectorShapeNode,       // 10, 11
    executeFlatColorNode,       executeFlatColorNode,         // 12, 13
    executeWarpNode,            executeWarpNode,              // 14, 15
    executeEmbossNode,          executeEmbossNode,            // 16, 17
    executeControlBlurNode,     executeControlBlurNode,       // 18, 19
    executeBlurNode,            executeBlurNode,              // 20, 21
    executeDirectionalBlurNode, executeDirectionalBlurNode,   // 22, 23
    executeDirectionalWarpNode, executeDirectionalWarpNode,   // 24, 25
    executeSharpenNode,         executeSharpenNode,           // 26, 27
    nullptr,                    executeHslNode,               // 28, 29
    executeLevelsNode,          executeLevelsNode,            // 30, 31
    executeBitmapNode,          executeBitmapNode,            // 32, 33
    executeTextNode,            executeTextNode,              // 34, 35
    nullptr,                    executeNormalMapNode,         // 36, 37
    executeImageGradientMapNode, executeImageGradientMapNode, // 38, 39
    executeFunctionNode,        executeFunctionNode,          // 40, 41
    executeDistanceNode,        executeDistanceNode,          // 42, 43
    executeCurveNode,           executeCurveNode,             // 44, 45
};

}  // namespace quorvelin
