// The executor of every node type.
#pragma once

#include "graph/node_instance.h"

namespace quorvelin {

// Shares the NodeExecutor signature with the declarations below, which lets their addresses sit in
// one table. The instance brings the decoded params and the inputs, and a returned image carries
// one reference that the caller must release.
TiledImage* executeGradientMapNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeBlendNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeAffineTransformNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
// Type 6 alone. Its odd neighbour 7 is the channel shuffle, so these two types are not the grey
// and colour forms of one node.
TiledImage* executeColorToGreyNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeChannelShuffleNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeSplatTreeNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeVectorShapeNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeFlatColorNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeWarpNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeEmbossNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeControlBlurNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeBlurNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeDirectionalBlurNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeDirectionalWarpNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeSharpenNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
// Stands at index 29 only, the even index before it being null.
TiledImage* executeHslNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeLevelsNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeBitmapNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeTextNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
// Stands at index 37 only, for the same reason.
TiledImage* executeNormalMapNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeImageGradientMapNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
// Not in the table itself: types 40 and 41 reach it when params->valueComponents is not 0. Such a
// node yields a value, so a reader that wants an image gets none from it.
TiledImage* executeValueFunctionNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
// The other target of types 40 and 41, taken when params->valueComponents is 0.
TiledImage* executePixelFunctionNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeDistanceNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);
TiledImage* executeCurveNode(QuorvelinContext*, QuorvelinHandle*, NodeInstance*);

// Indexed by NodeType; null for types without an executor (28, 36).
extern const NodeExecutor nodeExecutors[kNodeTypeCount];

}  // namespace quorvelin
