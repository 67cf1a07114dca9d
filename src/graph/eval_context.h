// What the blob's compiled functions address: the constant pool, the function
// environment, the value area and the bound image table; and the evaluation
// contexts that carry them.
//
// Every offset below is part of the blob interface: compiled code reads and
// writes these records by fixed offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/blob.h"

struct QuorvelinContext;
struct QuorvelinHandle;

namespace quorvelin {

struct TiledImage;
struct PixelPool;

// The only way blob code is ever called.
using CompiledFunction = void(__attribute__((ms_abi)) *)(const void* constantPool, void* env);

// One image a function may sample. The table's address sits in the value area.
struct alignas(16) FunctionImage {
    const void* pixels;  // tiled layout
    TiledImage* image;   // referenced while bound
    float width;
    float height;
    uint32_t isFloat;  // grey float or RGBA float
    uint32_t unused28;
    int32_t widthMask;
    int32_t heightMask;
    int32_t widthMaskAgain;
    int32_t heightMaskAgain;
    uint32_t log2Width;
    uint32_t zero;
    uint8_t unused56[8];
};
static_assert(sizeof(FunctionImage) == 64, "FunctionImage is 64 bytes");
static_assert(offsetof(FunctionImage, image) == 8 && offsetof(FunctionImage, width) == 16 &&
                  offsetof(FunctionImage, height) == 20 && offsetof(FunctionImage, isFloat) == 24 &&
                  offsetof(FunctionImage, widthMask) == 32 && offsetof(FunctionImage, heightMask) == 36 &&
                  offsetof(FunctionImage, widthMaskAgain) == 40 && offsetof(FunctionImage, heightMaskAgain) == 44 &&
                  offsetof(FunctionImage, log2Width) == 48 && offsetof(FunctionImage, zero) == 52,
              "FunctionImage layout");

// The engine words at the start of a value area. The area goes on with the
// value slots: slot i is bytes 4i to 4i + 3 of the area, so graph inputs (which
// the initial values place from byte 64 on) have slots of 16 and above.
struct alignas(16) ValueArea {
    uint32_t zero;
    float width;
    float height;
    float log2Width;
    float log2Height;
    uint32_t unused20[3];
    float positionX;
    float positionY;
    float repeatIndex;
    float walkSize;
    float level;
    int32_t depth;
    FunctionImage* functionImages;
};
static_assert(sizeof(ValueArea) == kValueAreaHeaderBytes, "the value area's engine words take 64 bytes");
static_assert(offsetof(ValueArea, width) == 4 && offsetof(ValueArea, height) == 8 &&
                  offsetof(ValueArea, log2Width) == 12 && offsetof(ValueArea, log2Height) == 16 &&
                  offsetof(ValueArea, positionX) == 32 && offsetof(ValueArea, positionY) == 36 &&
                  offsetof(ValueArea, repeatIndex) == 40 && offsetof(ValueArea, walkSize) == 44 &&
                  offsetof(ValueArea, level) == 48 && offsetof(ValueArea, depth) == 52 &&
                  offsetof(ValueArea, functionImages) == 56,
              "ValueArea layout");

inline uint32_t* valueSlots(ValueArea* area) { return reinterpret_cast<uint32_t*>(area); }
inline const uint32_t* valueSlots(const ValueArea* area) { return reinterpret_cast<const uint32_t*>(area); }

// Where a function leaves its result: one float for a scalar, two for a size,
// four for a vector, all sixteen words for a splat-tree pattern.
union alignas(16) FunctionResult {
    float f[16];
    uint32_t u[16];
};

struct alignas(16) FunctionEnv {
    const void* constantData;
    void* valueArea;  // a ValueArea; see valueAreaOf
    uint32_t seed;
    uint32_t nodeWords[3];  // cleared with the seed before each node decode
    FunctionResult result;
};
static_assert(sizeof(FunctionEnv) == 96, "FunctionEnv is 96 bytes");
static_assert(offsetof(FunctionEnv, valueArea) == 8 && offsetof(FunctionEnv, seed) == 16 &&
                  offsetof(FunctionEnv, nodeWords) == 20 && offsetof(FunctionEnv, result) == 32,
              "FunctionEnv layout");

// Sets the seed and the three words after it to 0, as every node decode needs.
inline void resetNodeWords(FunctionEnv* env) {
    env->seed = 0;
    env->nodeWords[0] = env->nodeWords[1] = env->nodeWords[2] = 0;
}

// 67 vectors the compiled code reads by offset; the engine never reads them.
struct alignas(16) FunctionConstantPool {
    uint32_t lanes[67][4];
};
static_assert(sizeof(FunctionConstantPool) == 1072, "FunctionConstantPool is 1072 bytes");
// Read-only, shared by every handle and thread.
extern const FunctionConstantPool functionConstantPool;

constexpr uint8_t kMaxNodeLog2Size = 15;

// An evaluation context: the blob's layout, the executable code, the function
// environment (constant data and value area pointers among it) and the
// handle's maximum node size.
struct alignas(64) EvalContext {
    GraphLayout layout;
    const uint8_t* code;  // executable copy of the blob's code; null without code
    FunctionEnv env;
    uint8_t maxLog2Width;
    uint8_t maxLog2Height;
};
static_assert(sizeof(EvalContext) % 64 == 0, "evaluation contexts pack at 64-byte steps");
static_assert(offsetof(EvalContext, layout) == 0, "an evaluation context starts with the graph layout");

inline ValueArea* valueAreaOf(EvalContext* ctx) { return static_cast<ValueArea*>(ctx->env.valueArea); }

// Calls the function at a code offset with the pool and the environment; the
// result is then in ctx->env.result.
inline void callCompiledFunction(EvalContext* ctx, uint32_t codeOffset) {
    const auto fn = reinterpret_cast<CompiledFunction>(const_cast<uint8_t*>(ctx->code) + codeOffset);
    fn(&functionConstantPool, &ctx->env);
}

// A fresh context over a layout: maxima 15 and 15, node words cleared.
void initEvalContext(EvalContext* ctx, const GraphLayout& layout, const uint8_t* code, const void* constantData,
                     ValueArea* valueArea);
// The engine words of a new handle's value area: first word 0, width and
// height 1.0, log2 sizes 0, no image table. Slots are left alone.
void initValueAreaHeader(ValueArea* area);

// Per-thread contexts: one block of `count` contexts followed by their private
// value areas (unfilled). Each copies the layout, code, constant data and
// maxima of `source`. Null when the allocation fails.
EvalContext* createThreadEvalContexts(QuorvelinContext* context, const EvalContext& source, uint64_t count);
void freeThreadEvalContexts(QuorvelinContext* context, EvalContext* contexts);

// The handle's per-thread contexts, one per worker slot of its context,
// created from evaluation context A on the first call; null when they cannot
// be allocated. They live until the handle is released.
EvalContext* getEvalContexts(QuorvelinHandle* handle);

// ---- Function images ------------------------------------------------------------
// The images bound for the functions of one node execution. Up to four use the
// record's own entries; more use an allocated table.
struct FunctionImageBinding {
    FunctionImage entries[4];
    FunctionImage* table;
    FunctionImage* allocated;  // null when the entries above are used
    ValueArea* area;           // whose table address the binding set; null when none
    uint32_t count;
};

// Gives the cached result image of a node; null when it has none.
using NodeResultLookup = TiledImage* (*)(const void* owner, uint32_t nodeIndex);

// Fills one table entry from an image (its reference count is not touched).
void fillFunctionImage(FunctionImage* entry, TiledImage* image);

// Binds the results of `count` listed nodes for the functions run with `ctx`:
// raises each image's reference count and stores the table address in the
// value area. A count of 0 binds nothing and leaves the value area's table
// address as it was. False, with nothing bound and the address as it was,
// when a large table cannot be allocated or a listed node has no image.
bool bindFunctionImages(QuorvelinContext* context, EvalContext* ctx, uint32_t count, const uint32_t* nodes,
                        NodeResultLookup lookup, const void* owner, FunctionImageBinding* binding);
// Drops the references bindFunctionImages took and frees its table; the value
// area's table address, when it still names that table, becomes null, so
// that no function can reach a table that is gone.
void unbindFunctionImages(QuorvelinContext* context, PixelPool* pool, FunctionImageBinding* binding);

// The same over a handle: the nodes' cached results, for evaluation context A.
bool bindFunctionImages(QuorvelinHandle* handle, uint32_t count, const uint32_t* nodes, FunctionImageBinding* binding);
void unbindFunctionImages(QuorvelinHandle* handle, FunctionImageBinding* binding);

}  // namespace quorvelin
