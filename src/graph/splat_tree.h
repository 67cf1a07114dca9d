// The splat-tree node: a tree of records in the blob, steered by compiled
// functions, walked over nested quadrants; every stamped pattern becomes one
// or more Splat records in per-thread buffers, which the strip renderer draws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/image.h"
#include "graph/eval_context.h"
#include "graph/node_records.h"
#include "kernels/pattern/splat.h"

struct QuorvelinContext;
struct QuorvelinHandle;

namespace quorvelin {

struct SplatTreeScheduler;
struct NodeInstance;

constexpr uint32_t kSplatProceduralSlots = 32;
constexpr uint32_t kSplatThreadSlots = 32;
constexpr uint32_t kSplatImageModeGroups = 12;
constexpr uint32_t kSplatMipLevels = 16;
// A storage image: 256 x 512 one-byte pixels used as raw splat records.
constexpr uint32_t kSplatStorageLog2Width = 8;
constexpr uint32_t kSplatStorageLog2Height = 9;
constexpr uint64_t kSplatStorageBytes = uint64_t{1} << (kSplatStorageLog2Width + kSplatStorageLog2Height);
constexpr uint64_t kSplatFreshBufferBytes = kSplatStorageBytes / 2;

// What one splat-tree node may cost: the steps of its walk and the records
// its measure visits. Checked at load; where a function gives a repeat count,
// which the check cannot know, the walk stops itself at the same number of
// steps.
constexpr uint64_t kSplatTreeWalkBudget = uint64_t{1} << 24;
constexpr uint64_t kSplatTreeMeasureBudget = uint64_t{1} << 26;
// Recursion the render threads' 8 MiB stacks hold: records on one path (the
// measure recurses through every kind) and subdivide and repeat records on
// one path (the walk recurses only through those).
constexpr uint32_t kSplatTreeMaxPath = 16384;
constexpr uint32_t kSplatWalkMaxNesting = 4096;

// Tree record kinds (byte 0 bits 5-7).
enum SplatTreeNodeKind : uint32_t {
    SplatTreeNodeKindSubdivide = 0,
    SplatTreeNodeKindBranch = 1,
    SplatTreeNodeKindSelect = 2,
    SplatTreeNodeKindRepeat = 3,
};

// Sixteen words a pattern step leaves in the function result.
union alignas(16) SplatPattern {
    float f[16];
    uint32_t u[16];
};
static_assert(sizeof(SplatPattern) == 64, "a pattern is 64 bytes");

struct SplatBuffer {
    TiledImage* storage;
    uint8_t* write;
    uint8_t* start;
    uint8_t* end;
    int16_t maxX1;
    int16_t minX0;
};

struct SplatWalkFrame {
    float x;
    float y;
    float repeatIndex;
    float size;
    float level;
    int32_t depth;
    uint32_t seed;
    float weight;
    EvalContext* eval;
    int32_t thread;
};

struct SplatImagePattern {
    SplatBuffer buffers[kSplatImageModeGroups][kSplatThreadSlots];
    TiledImage* mipChain[kSplatMipLevels];
    uint32_t modeMask;
    uint32_t levelCount;  // levels below level 0
};

// A walking thread's steps not yet added to the shared count.
struct alignas(64) SplatStepCounter {
    uint64_t steps;
};

// What the walk, the emitter and the strip renderer share for one execution.
struct alignas(64) SplatRenderState {
    SplatTreeScheduler* scheduler;
    uint32_t helperDepthLimit;
    QuorvelinContext* context;
    QuorvelinHandle* handle;
    TiledImage* output;
    SplatBuffer procedural[kSplatProceduralSlots][kSplatThreadSlots];
    SplatImagePattern* patterns;
    uint32_t patternCount;
    uint64_t proceduralMask;
    float levelFactor;
    // Frame values.
    int32_t width;
    int32_t height;
    int32_t limits[2];
    float wrapBox[4];        // raw x0, y0, x1, y1
    float wrapNormal[4];     // normalised x0, y0, x1, y1
    float wrapReciprocal[2];  // of the normalised width and height
    float pixelSteps[4];     // dx/W, -dx/W, dy/H, dy/H
    float reciprocalExtents[4];
    float negatedMinimum[2];
    float cullBox[4];
    uint32_t isColor;
    uint32_t tileX;
    uint32_t tileY;
    uint32_t splatOption;
    uint32_t functionModeMask;
    uint32_t threadCount;
    EvalContext* evalA;
    const NodeParams* params;
    // Walk steps are counted only when a function gives a repeat count; the
    // load check has bounded every other tree.
    uint32_t countWalkSteps;
    volatile uint32_t walkStopped;
    volatile uint64_t walkSteps;
    SplatStepCounter stepCounters[kSplatThreadSlots];
};

struct SplatTreeState {
    FunctionImageBinding functionImages;
    TiledImage* output;
    void* allocated;
    const NodeParams* params;
    SplatImagePattern patternRoom[2];
    SplatRenderState render;
};

TiledImage* executeSplatTreeNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance);

uint32_t measureSplatTree(QuorvelinHandle* handle, const uint8_t* node, SplatRenderState* state);
void evaluateSplatTreeNode(const uint8_t* node, SplatRenderState* state, SplatWalkFrame* frame);
void evalSubdivisionPattern(EvalContext* eval, const uint8_t* node, SplatPattern* pattern);
void emitSplats(SplatRenderState* state, SplatPattern* pattern, SplatBuffer* buffer, uint32_t code);
void setupSplatTreeFrame(SplatRenderState* state);
// False when a pattern's images or a buffer the walk would stamp into could
// not be had.
bool prepareSplatTreePatterns(SplatRenderState* state);
void releaseSplatTreePatterns(SplatRenderState* state);
// The levels below chain[0]; *complete false when a level could not be
// built.
uint32_t buildMipChain(QuorvelinContext* context, QuorvelinHandle* handle, TiledImage** chain, bool* complete);
void flushSplatBuffers(SplatRenderState* state);
void renderSplatStrip(SplatRenderState* state, const Splat* first, const Splat* end, int32_t stripBegin,
                      int32_t stripEnd, uint32_t code);

// Root level weight g and per-level factor for a base b and a tree depth.
void splatLevelWeights(float base, uint32_t depth, float* rootWeight, float* factor);
// cos and sin of 2 pi turns, by the emitter's polynomial; (1, 0) for 0 and
// non-finite turns.
void splatRotation(float turns, float* c, float* s);

// The seed steps of the quadrants, by (depth + 1) & 15.
extern const uint32_t splatSeedSteps[16][2];

}  // namespace quorvelin
