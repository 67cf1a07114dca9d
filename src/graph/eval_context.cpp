/*
 * Sets up the memory that compiled functions address by fixed offset, and lends them images for
 * the length of one node execution. An evaluation context ties a copy of the layout and the code
 * pointer to a value area, whose header carries the address of the bound image table. Per-thread
 * contexts are cloned from a source context into a single block, each with its own value area.
 * Binding first checks the listed nodes, then publishes the table and takes image references.
 * Unbinding needs the same record afterwards to give those references back and withdraw the
 * address.
 */
#include "graph/eval_context.h"

#include <cstring>

#include "core/context.h"
#include "core/image.h"
#include "graph/handle.h"

namespace quorvelin {

namespace {
constexpr uint32_t kZero = 0x00000000;
#define SPLAT4(w) {w, w, w, w}
}  // namespace

// Values are stored as raw words so that their bits are exact. A row's offset is its index times
// 16: row 7 sits at 0x070 and the last, row 66, at 0x420. Inserting, removing or reordering a row
// would shift the offsets of those after it.
const FunctionConstantPool functionConstantPool = {{
    SPLAT4(kZero),                                   // 0x000
    SPLAT4(kZero),                                   // 0x010
    SPLAT4(kZero),                                   // 0x020
    SPLAT4(0xFFFFFFFFu),                             // 0x030 all bits
    SPLAT4(0x80000000u),                             // 0x040 sign bit
    SPLAT4(0x3E800000u),                             // 0x050 0.25
    SPLAT4(0x3F000000u),                             // 0x060 0.5
    SPLAT4(0x3F800000u),                             // 0x070 1.0
    SPLAT4(0x40000000u),                             // 0x080 2.0
    SPLAT4(0x3EAAAAABu),                             // 0x090 1/3
    SPLAT4(0x3B808081u),                             // 0x0A0 1/255
    SPLAT4(0x37800080u),                             // 0x0B0 1/65535
    SPLAT4(0x38000100u),                             // 0x0C0 1/32767
    {0x3F000000u, 0x3E800000u, 0x3F000000u, 0x3E800000u},  // 0x0D0
    SPLAT4(0x3E22F983u),                             // 0x0E0 1/(2 pi)
    SPLAT4(0x40C90FDBu),                             // 0x0F0 2 pi
    SPLAT4(0x3FC90FDBu),                             // 0x100 pi/2
    SPLAT4(0x42255DE7u),                             // 0x110 sine polynomial
    SPLAT4(0x42A335E3u),                             // 0x120
    SPLAT4(0x4294463Du),                             // 0x130
    SPLAT4(0x3F805198u),                             // 0x140 polynomial
    SPLAT4(0xBC4ADFF8u),                             // 0x150
    SPLAT4(0xBEB1D302u),                             // 0x160
    SPLAT4(0x3E1206C8u),                             // 0x170
    SPLAT4(0x3F317218u),                             // 0x180 exp2 polynomial
    SPLAT4(0x3E75FDF0u),                             // 0x190
    SPLAT4(0x3D887360u),                             // 0x1A0
    SPLAT4(0xBFBFE521u),                             // 0x1B0 log2 polynomial
    SPLAT4(0x4080FA05u),                             // 0x1C0
    SPLAT4(0xC00510F5u),                             // 0x1D0
    SPLAT4(0x3F205522u),                             // 0x1E0
    SPLAT4(0xBDA0B7A8u),                             // 0x1F0
    SPLAT4(0x3F317218u),                             // 0x200 ln 2
    SPLAT4(0x3FB8AA3Bu),                             // 0x210 log2 e
    SPLAT4(0x807FFFFFu),                             // 0x220 sign and mantissa
    SPLAT4(0x7F800000u),                             // 0x230 exponent
    SPLAT4(0x33800000u),                             // 0x240 2^-24
    {0x00000003u, 0x00000000u, 0x00000003u, 0x00000000u},  // 0x250
    {0x00000000u, 0x0000000Fu, 0x00000000u, 0x0000000Fu},  // 0x260
    {0xFFFFFFFCu, 0x00000000u, 0xFFFFFFFCu, 0x00000000u},  // 0x270
    {0x00000000u, 0xFFFFFFF0u, 0x00000000u, 0xFFFFFFF0u},  // 0x280
    SPLAT4(0x42FC0000u),                             // 0x290 126.0
    SPLAT4(0x40400000u),                             // 0x2A0 3.0
    SPLAT4(0x7FF8A3EDu),                             // 0x2B0
    SPLAT4(0x2AA01D31u),                             // 0x2C0
    SPLAT4(0x4937573Bu),                             // 0x2D0 LCG steps: multiplier, increment
    SPLAT4(0x0000C7C1u),                             // 0x2E0
    SPLAT4(0x4937573Bu),                             // 0x2F0
    SPLAT4(0x0000C7C1u),                             // 0x300
    SPLAT4(0x5AD7FCD1u),                             // 0x310
    SPLAT4(0x0000C72Du),                             // 0x320
    SPLAT4(0x3E1BD4C1u),                             // 0x330
    SPLAT4(0x0000C613u),                             // 0x340
    SPLAT4(0x4458B04Du),                             // 0x350
    SPLAT4(0x0000C4EBu),                             // 0x360
    SPLAT4(0x4A34F3F5u),                             // 0x370
    SPLAT4(0x0000C3D3u),                             // 0x380
    SPLAT4(0x5FBCF1A6u),                             // 0x390
    SPLAT4(0x0000C5D7u),                             // 0x3A0
    SPLAT4(0x0019660Du),                             // 0x3B0
    SPLAT4(0x3C6EF35Fu),                             // 0x3C0
    SPLAT4(0x5690FB9Du),                             // 0x3D0
    SPLAT4(0x0000C59Fu),                             // 0x3E0
    SPLAT4(0x70DCB7DCu),                             // 0x3F0
    SPLAT4(0x0000C3BFu),                             // 0x400
    SPLAT4(0x73049D1Bu),                             // 0x410
    SPLAT4(0x0000C39Du),                             // 0x420
}};

#undef SPLAT4

void initEvalContext(EvalContext* ctx, const GraphLayout& layout, const uint8_t* code, const void* constantData,
                     ValueArea* valueArea) {
    // Must come before the assignments, which it would otherwise wipe. It also zeroes the seed,
    // the node words and the result.
    std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
    ctx->layout = layout;
    ctx->code = code;
    // Both pointers are only borrowed, so the constant data and the value area must outlive the
    // context.
    ctx->env.constantData = constantData;
    ctx->env.valueArea = valueArea;
    ctx->maxLog2Width = kMaxNodeLog2Size;
    ctx->maxLog2Height = kMaxNodeLog2Size;
}

void initValueAreaHeader(ValueArea* area) {
    area->zero = 0;
    area->width = 1.0f;
    area->height = 1.0f;
    // Agrees with the width above, since 2^0 is 1.
    area->log2Width = 0.0f;
    area->log2Height = 0.0f;
    area->functionImages = nullptr;
}

namespace {
// Adds 63 and clears the low six bits: 0 stays 0, 64 stays 64 and 65 becomes 128.
inline uint64_t roundUp64(uint64_t v) { return (v + 63) & ~uint64_t{63}; }
}  // namespace

EvalContext* createThreadEvalContexts(QuorvelinContext* context, const EvalContext& source, uint64_t count) {
    // The rounded stride keeps each area at a multiple of 64 bytes from the block's start, because
    // sizeof(EvalContext) is such a multiple too. An area of 100 bytes takes 128, so area 2 starts
    // 256 bytes after the contexts end.
    const uint64_t areaBytes = roundUp64(valueAreaBytes(source.layout));
    const uint64_t total = count * sizeof(EvalContext) + count * areaBytes;
    // A count of 0 still requests 64 bytes, so a null return means a failed allocation and not an
    // empty set.
    auto* block = static_cast<uint8_t*>(contextAlloc(context, total ? total : 64, 64));
    if (!block) return nullptr;
    auto* contexts = reinterpret_cast<EvalContext*>(block);
    uint8_t* areas = block + count * sizeof(EvalContext);
    for (uint64_t i = 0; i < count; ++i) {
        initEvalContext(&contexts[i], source.layout, source.code, source.env.constantData,
                        reinterpret_cast<ValueArea*>(areas + i * areaBytes));
        // Has to follow initEvalContext, which sets both maxima to 15.
        contexts[i].maxLog2Width = source.maxLog2Width;
        contexts[i].maxLog2Height = source.maxLog2Height;
    }
    return contexts;
}

// Contexts and value areas share one block that begins at the first context, so this single call
// frees both. Pass the pointer that createThreadEvalContexts returned, not a later element.
void freeThreadEvalContexts(QuorvelinContext* context, EvalContext* contexts) { contextFree(context, contexts); }

void fillFunctionImage(FunctionImage* entry, TiledImage* image) {
    const uint32_t w = 1u << image->log2Width;
    const uint32_t h = 1u << image->log2Height;
    const uint32_t format = pixelFormatCode(image->format);
    entry->pixels = image->pixels;
    entry->image = image;
    entry->width = static_cast<float>(w);
    entry->height = static_cast<float>(h);
    // Gives 1 for format codes 4 to 7 only. Code 12 also has bit 2 set but fails the first test
    // and gives 0.
    entry->isFloat = format < 8 && (format & 4) ? 1u : 0u;
    // The width is a power of two, so ANDing with the mask wraps a coordinate: with width 256 the
    // mask is 255, which takes 256 to 0 and -1 to 255.
    entry->widthMask = static_cast<int32_t>(w - 1);
    entry->heightMask = static_cast<int32_t>(h - 1);
    entry->widthMaskAgain = static_cast<int32_t>(w - 1);
    entry->heightMaskAgain = static_cast<int32_t>(h - 1);
    entry->log2Width = image->log2Width;
    entry->zero = 0;
}

bool bindFunctionImages(QuorvelinContext* context, EvalContext* ctx, uint32_t count, const uint32_t* nodes,
                        NodeResultLookup lookup, const void* owner, FunctionImageBinding* binding) {
    // Resetting the record before anything can fail makes unbinding after a false return do
    // nothing.
    binding->count = 0;
    binding->allocated = nullptr;
    binding->area = nullptr;
    // Points into the record itself, so a record in use must stay where it is; a copy's table
    // would still name the old entries.
    binding->table = binding->entries;
    if (count > 4) {
        auto* table = static_cast<FunctionImage*>(contextAlloc(context, uint64_t{count} * sizeof(FunctionImage), 16));
        if (!table) return false;
        binding->allocated = table;
        binding->table = table;
    }
    // The record's area is still null here, so a later unbind also leaves the value area's table
    // address alone.
    if (count == 0) return true;
    // A node without an image (its computation failed) cannot be bound:
    // nothing is, and the table address stays as it was.
    for (uint32_t i = 0; i < count; ++i) {
        // This pass takes no references, so a failure at the last node has only the table to free.
        const TiledImage* image = lookup(owner, nodes[i]);
        if (!image || isNullImage(image)) {
            if (binding->allocated) contextFree(context, binding->allocated);
            binding->allocated = nullptr;
            binding->table = binding->entries;
            return false;
        }
    }
    binding->area = valueAreaOf(ctx);
    binding->area->functionImages = binding->table;
    for (uint32_t i = 0; i < count; ++i) {
        // The lookup must give the same images as in the first pass, as the result is not tested
        // again. A node listed twice gets two entries and two references, matched by two releases.
        TiledImage* image = lookup(owner, nodes[i]);
        retainImage(image);
        fillFunctionImage(&binding->table[i], image);
    }
    binding->count = count;
    return true;
}

void unbindFunctionImages(QuorvelinContext* context, PixelPool* pool, FunctionImageBinding* binding) {
    // Uses the images stored in the table, so a node's result may have changed since binding. It
    // must run before the table is freed.
    for (uint32_t i = 0; i < binding->count; ++i) releaseImage(pool, binding->table[i].image);
    // If another binding has since put its own table here, that address is kept.
    if (binding->area && binding->area->functionImages == binding->table) binding->area->functionImages = nullptr;
    // With the fields reset from here on, a second unbind has no effect.
    binding->area = nullptr;
    binding->count = 0;
    if (binding->allocated) contextFree(context, binding->allocated);
    binding->allocated = nullptr;
    binding->table = binding->entries;
}

EvalContext* getEvalContexts(QuorvelinHandle* handle) {
    // A failed creation leaves the pointer null, so the next call tries again. The test and store
    // take no lock, so first calls must not overlap.
    if (!handle->threadEvalContexts)
        handle->threadEvalContexts =
            createThreadEvalContexts(handle->context, handle->evalA, handle->context->workerCount);
    return handle->threadEvalContexts;
}

namespace {
TiledImage* handleNodeResult(const void* owner, uint32_t node) {
    const NodeState& state = static_cast<const QuorvelinHandle*>(owner)->nodeStates[node];
    // A host-held node counts as having no image even if a result is stored, which makes the whole
    // binding fail.
    return state.inputCountAndFlags & NodeStateHostHeld ? nullptr : state.result;
}
}  // namespace

bool bindFunctionImages(QuorvelinHandle* handle, uint32_t count, const uint32_t* nodes, FunctionImageBinding* binding) {
    // The table address goes into context A's value area only; the per-thread contexts have
    // separate areas that this does not touch.
    return bindFunctionImages(handle->context, &handle->evalA, count, nodes, handleNodeResult, handle, binding);
}

void unbindFunctionImages(QuorvelinHandle* handle, FunctionImageBinding* binding) {
    unbindFunctionImages(handle->context, &handle->pixelPool, binding);
}

}  // namespace quorvelin
