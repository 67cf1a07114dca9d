/*
 * Checks the environment in which compiled graph functions run: the constant pool they share, the
 * calling convention at the call boundary, the images they can read and the contexts that let
 * several threads run them. The call tests load a blob, clear the result, run a function by label
 * and read the result back from the context. The image tests bind images to a context and unbind
 * them, watching reference counts and allocations through counting callbacks. The last tests cover
 * per-thread copies of a context, first made directly and then through a handle that keeps them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/context.h"
#include "core/image.h"
#include "core/pixel_pool.h"
#include "graph/handle.h"
#include "test_node_support.h"

namespace quorvelin::testing {
namespace {

using namespace blobwriter;

TEST(FunctionConstantPool, OffsetsHoldTheirLanes) {
    // Offsets are in bytes and each entry is 16 bytes wide. Lanes are compared as raw bits because
    // 0x7FF8A3ED is a NaN as a float and would not compare equal to itself.
    struct Row {
        uint32_t offset;
        uint32_t lanes[4];
    };
    const Row rows[] = {
        {0x000, {0, 0, 0, 0}},
        {0x030, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
        {0x070, {0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000}},
        {0x0D0, {0x3F000000, 0x3E800000, 0x3F000000, 0x3E800000}},
        {0x140, {0x3F805198, 0x3F805198, 0x3F805198, 0x3F805198}},
        {0x250, {3, 0, 3, 0}},
        {0x260, {0, 15, 0, 15}},
        {0x270, {0xFFFFFFFC, 0, 0xFFFFFFFC, 0}},
        {0x280, {0, 0xFFFFFFF0, 0, 0xFFFFFFF0}},
        {0x2B0, {0x7FF8A3ED, 0x7FF8A3ED, 0x7FF8A3ED, 0x7FF8A3ED}},
        {0x3B0, {1664525, 1664525, 1664525, 1664525}},
        {0x3C0, {1013904223, 1013904223, 1013904223, 1013904223}},
        {0x410, {0x73049D1B, 0x73049D1B, 0x73049D1B, 0x73049D1B}},
        {0x420, {0x0000C39D, 0x0000C39D, 0x0000C39D, 0x0000C39D}},
    };
    const auto* bytes = reinterpret_cast<const uint8_t*>(&functionConstantPool);
    // SSE instructions that take a 16-byte memory operand fault on an unaligned address, so the
    // pool must start on a 16-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 16, 0u);
    for (const Row& r : rows) {
        uint32_t lanes[4];
        std::memcpy(lanes, bytes + r.offset, 16);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(lanes[i], r.lanes[i]) << std::hex << r.offset << " lane " << i;
    }
    // The floats are what their names say.
    const auto lane = [&](uint32_t offset) { return bitsFloat(functionConstantPool.lanes[offset / 16][0]); };
    EXPECT_EQ(lane(0x090), 1.0f / 3.0f);
    EXPECT_EQ(lane(0x0A0), 1.0f / 255.0f);
    EXPECT_EQ(lane(0x0B0), 1.0f / 65535.0f);
    EXPECT_EQ(lane(0x0C0), 1.0f / 32767.0f);
    EXPECT_EQ(lane(0x0F0), 6.2831855f);
    EXPECT_EQ(lane(0x240), std::ldexp(1.0f, -24));
}

class CompiledCall : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(blob.load(writerWithInputs(0).build()), 0); }
    float call(const char* label) {
        // Clearing the result first means that a value left by an earlier call cannot pass for
        // this one's. Only lane 0 is returned; tests read the other lanes from the context before
        // the next call.
        std::memset(&blob.ctx()->env.result, 0, sizeof blob.ctx()->env.result);
        callCompiledFunction(blob.ctx(), graphFunction(label));
        return blob.ctx()->env.result.f[0];
    }
    LoadedBlob blob;
};

// The caller's values survive a callee that destroys every register the
// convention lets it destroy and writes its home area; the callee finds the
// stack aligned.
TEST_F(CompiledCall, VolatileRegistersHomeAreaAndStackAlignment) {
    // Being volatile, the seed cannot be folded at compile time, so the values derived from it
    // have to be kept somewhere across the calls.
    volatile uint64_t seed = 12345;
    uint64_t a = seed * 3, b = seed * 5, c = seed * 7, d = seed * 11, e = seed * 13, f = seed * 17;
    float x = static_cast<float>(seed) * 0.5f, y = x + 1.0f, z = y * 2.0f, t = z - 3.0f;
    double u = static_cast<double>(seed) / 7.0, v = u * u;
    // Nearly every value feeds the next, so damage in one pass spreads and is still visible after
    // the loop. The integers are unsigned and may wrap: in the first pass e becomes 160485 -
    // 189113, below zero, and the reference below wraps in the same way.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(call("fn_clobber_volatile"), 1.0f);
        a += 1;
        b += a;
        c ^= b;
        d += c;
        e -= d;
        f += e;
        x += 1.0f;
        y *= 1.5f;
        z -= y;
        t += z;
        u += 0.25;
        v -= u;
    }
    // The same sequence from constants and without calls. Any change to the loop above must be
    // repeated here step by step, since even the floating-point results are compared exactly.
    uint64_t ra = 12345 * 3, rb = 12345 * 5, rc = 12345 * 7, rd = 12345 * 11, re = 12345 * 13, rf = 12345 * 17;
    float rx = 12345.0f * 0.5f, ry = rx + 1.0f, rz = ry * 2.0f, rt = rz - 3.0f;
    double ru = 12345.0 / 7.0, rv = ru * ru;
    for (int i = 0; i < 4; ++i) {
        ra += 1;
        rb += ra;
        rc ^= rb;
        rd += rc;
        re -= rd;
        rf += re;
        rx += 1.0f;
        ry *= 1.5f;
        rz -= ry;
        rt += rz;
        ru += 0.25;
        rv -= ru;
    }
    EXPECT_EQ(a, ra);
    EXPECT_EQ(b, rb);
    EXPECT_EQ(c, rc);
    EXPECT_EQ(d, rd);
    EXPECT_EQ(e, re);
    EXPECT_EQ(f, rf);
    EXPECT_EQ(x, rx);
    EXPECT_EQ(y, ry);
    EXPECT_EQ(z, rz);
    EXPECT_EQ(t, rt);
    EXPECT_EQ(u, ru);
    EXPECT_EQ(v, rv);
}

// Aligned stores of XMM6 to XMM15 fault on a misaligned stack.
TEST_F(CompiledCall, NonVolatileVectorRegistersSavedWithAlignedStores) {
    EXPECT_EQ(call("fn_save_xmm"), 1.0f);
}

TEST_F(CompiledCall, ResultsSeedAndValueArea) {
    EXPECT_EQ(call("fn_vec3"), fixtureLane(3, 0));
    EXPECT_EQ(blob.ctx()->env.result.f[3], fixtureLane(3, 3));
    // A NaN is unequal to everything, itself included, so it has to be tested with isnan.
    EXPECT_TRUE(std::isnan(call("fn_nan")));
    blob.ctx()->env.seed = 2;
    call("fn_seed_step");
    // The step is multiply and add in 32 bits, with the constants that the pool holds at 0x3B0 and
    // 0x3C0. From seed 2 it gives 3329050 + 1013904223 = 1017233273, and the new seed stays in the
    // context for the next call.
    EXPECT_EQ(blob.ctx()->env.seed, 2u * 1664525u + 1013904223u);
    // A fresh value area: width and height 1, log2 sizes 0, no image table.
    EXPECT_EQ(call("fn_copy_size"), 1.0f);
    EXPECT_EQ(blob.ctx()->env.result.f[1], 1.0f);
    EXPECT_EQ(blob.ctx()->env.result.f[2], 0.0f);
    EXPECT_EQ(blob.ctx()->env.result.f[3], 0.0f);
    EXPECT_EQ(blob.area()->functionImages, nullptr);
    EXPECT_EQ(blob.area()->zero, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&blob.ctx()->env) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&blob.ctx()->env.result) % 16, 0u);
}

// ---- Function images and per-thread contexts --------------------------------------

uint64_t allocations = 0, frees = 0, lastSize = 0, lastAlignment = 0;
// Records the latest request as well as the total. The totals run on from test to test, so tests
// compare them with a value taken beforehand, and lastSize and lastAlignment must be read before
// anything else allocates.
void* countingMalloc(uint64_t size, uint64_t alignment) {
    ++allocations;
    lastSize = size;
    lastAlignment = alignment;
    return alignedAlloc(size, alignment);
}
void countingFree(void* p) {
    ++frees;
    alignedFree(p);
}

class FunctionImages : public ::testing::Test {
protected:
    void SetUp() override {
        // A zeroed block stands in for a fully initialised context. The two memory callbacks are
        // set before the pools, which are given this context to work with.
        context = static_cast<QuorvelinContext*>(std::calloc(1, sizeof(QuorvelinContext)));
        context->callbacks[ContextCallbackMalloc] = reinterpret_cast<void*>(&countingMalloc);
        context->callbacks[ContextCallbackFree] = reinterpret_cast<void*>(&countingFree);
        poolInit(&context->imagePool, kTiledImageRecordBytes, 8);
        // The pixel pool and the budget refer to each other, so the pool receives the budget's
        // address before the budget itself is initialised on the next line.
        ASSERT_TRUE(initPixelPool(&pool, nullptr, context, &budget));
        initMemoryBudget(&budget, nullptr, &pool, nullptr);
        ASSERT_EQ(blob.load(writerWithInputs(0).build()), 0);
        for (int i = 0; i < 6; ++i) {
            // The 8 and 6 are log2 sizes, giving 256 by 64 pixels. Only image 0 has a float
            // format, so one binding covers both values of isFloat.
            images.push_back(newTiledImage(context, 8, 6, i == 0 ? PixelFormatL32F : PixelFormatRgba8));
            ASSERT_TRUE(allocImagePixels(&pool, images.back()));
        }
    }
    void TearDown() override {
        // Images go back first, while the pool holding their pixels still exists. The live
        // allocation count is read last, just before the context that stores it is freed.
        for (TiledImage* im : images) releaseImage(&pool, im);
        destroyPixelPool(&pool);
        poolRelease(&context->imagePool, context);
        EXPECT_EQ(context->liveAllocations, 0u);
        std::free(context);
    }
    // Called back by the binding code to turn a node number into an image; here the number is
    // simply an index. The owner is the pointer passed beside lookup, which is the fixture itself.
    static TiledImage* lookup(const void* owner, uint32_t node) {
        return static_cast<const FunctionImages*>(owner)->images[node];
    }
    QuorvelinContext* context = nullptr;
    PixelPool pool{};
    MemoryBudget budget{};
    LoadedBlob blob;
    std::vector<TiledImage*> images;
};

TEST_F(FunctionImages, EntriesTablesAndReferences) {
    const uint32_t nodes[] = {0, 1, 2, 3, 4};
    FunctionImageBinding binding;

    // No image: the previous table address stays.
    FunctionImage* previous = reinterpret_cast<FunctionImage*>(uintptr_t{0x1000});
    blob.area()->functionImages = previous;
    uint64_t before = allocations;
    ASSERT_TRUE(bindFunctionImages(context, blob.ctx(), 0, nodes, lookup, this, &binding));
    EXPECT_EQ(blob.area()->functionImages, previous);
    unbindFunctionImages(context, &pool, &binding);

    // Four images: the record's own entries, no allocation.
    ASSERT_TRUE(bindFunctionImages(context, blob.ctx(), 4, nodes, lookup, this, &binding));
    EXPECT_EQ(allocations, before);
    EXPECT_EQ(blob.area()->functionImages, binding.entries);
    // One reference belongs to the fixture and one to the binding, which keeps the image alive
    // while functions may read it. The unbind below brings the count back to 1.
    EXPECT_EQ(images[1]->refCount, 2u);
    const FunctionImage& e = binding.entries[0];
    EXPECT_EQ(e.pixels, images[0]->pixels);
    EXPECT_EQ(e.image, images[0]);
    EXPECT_EQ(e.width, 256.0f);
    EXPECT_EQ(e.height, 64.0f);
    EXPECT_EQ(e.isFloat, 1u);
    // The masks are size minus one. Sizes are powers of two, so an AND wraps a coordinate: 260 &
    // 255 is 4.
    EXPECT_EQ(e.widthMask, 255);
    EXPECT_EQ(e.heightMask, 63);
    EXPECT_EQ(e.widthMaskAgain, 255);
    EXPECT_EQ(e.heightMaskAgain, 63);
    EXPECT_EQ(e.log2Width, 8u);
    EXPECT_EQ(e.zero, 0u);
    EXPECT_EQ(binding.entries[1].isFloat, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(binding.entries) % 16, 0u);
    unbindFunctionImages(context, &pool, &binding);
    EXPECT_EQ(images[1]->refCount, 1u);
    EXPECT_EQ(blob.area()->functionImages, nullptr) << "the table is gone with the binding";

    // Five: a table of 320 bytes, freed at the unbind.
    const uint64_t freesBefore = frees;
    ASSERT_TRUE(bindFunctionImages(context, blob.ctx(), 5, nodes, lookup, this, &binding));
    EXPECT_EQ(allocations, before + 1);
    // Five entries of 64 bytes each. The fifth no longer fits in the binding record, so the whole
    // table moves to the heap rather than just the extra entry.
    EXPECT_EQ(lastSize, 320u);
    EXPECT_EQ(lastAlignment, 16u);
    EXPECT_EQ(blob.area()->functionImages, binding.allocated);
    EXPECT_EQ(binding.table[4].image, images[4]);
    EXPECT_EQ(images[4]->refCount, 2u);
    unbindFunctionImages(context, &pool, &binding);
    EXPECT_EQ(frees, freesBefore + 1);
    EXPECT_EQ(images[4]->refCount, 1u);
    EXPECT_EQ(blob.area()->functionImages, nullptr);
}

TEST_F(FunctionImages, FailedTableAllocationBindsNothing) {
    context->callbacks[ContextCallbackMalloc] =
        reinterpret_cast<void*>(+[](uint64_t, uint64_t) -> void* { return nullptr; });
    const uint32_t nodes[] = {0, 1, 2, 3, 4};
    FunctionImageBinding binding;
    blob.area()->functionImages = nullptr;
    EXPECT_FALSE(bindFunctionImages(context, blob.ctx(), 5, nodes, lookup, this, &binding));
    // A failed bind leaves a count of zero and takes no references, so the unbind below can be
    // called in either case and has nothing to give back.
    EXPECT_EQ(binding.count, 0u);
    EXPECT_EQ(images[0]->refCount, 1u);
    EXPECT_EQ(blob.area()->functionImages, nullptr);
    unbindFunctionImages(context, &pool, &binding);
    context->callbacks[ContextCallbackMalloc] = reinterpret_cast<void*>(&countingMalloc);
}

TEST_F(FunctionImages, ThreadContextsCopyContextA) {
    EvalContext* a = blob.ctx();
    // Set before the copies are made, and to two different values, so that a missing or swapped
    // field would show.
    a->maxLog2Width = 12;
    a->maxLog2Height = 9;
    EvalContext* copies = createThreadEvalContexts(context, *a, 3);
    ASSERT_NE(copies, nullptr);
    EXPECT_EQ(lastAlignment, 64u);
    // Rounds the area up to a multiple of 64: 100 bytes would become 128. Each area in the block
    // then starts on a 64-byte boundary as the contexts do.
    const uint64_t areaBytes = (valueAreaBytes(a->layout) + 63) & ~uint64_t{63};
    // One allocation holds everything: three contexts in a row, then their three value areas in
    // the same order. That is why a single free call ends the test.
    EXPECT_EQ(lastSize, 3 * sizeof(EvalContext) + 3 * areaBytes);
    const auto* block = reinterpret_cast<const uint8_t*>(copies);
    for (int i = 0; i < 3; ++i) {
        const EvalContext& c = copies[i];
        // For every element of the array to pass, the size of EvalContext itself must be a
        // multiple of 64, not just the start of the block.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(&c) % 64, 0u);
        EXPECT_EQ(c.layout.blobStart, a->layout.blobStart);
        EXPECT_EQ(c.layout.valueSlotCount, a->layout.valueSlotCount);
        EXPECT_EQ(c.code, a->code);
        EXPECT_EQ(c.env.constantData, a->env.constantData);
        EXPECT_EQ(c.maxLog2Width, 12);
        EXPECT_EQ(c.maxLog2Height, 9);
        EXPECT_EQ(static_cast<const uint8_t*>(c.env.valueArea), block + 3 * sizeof(EvalContext) + i * areaBytes);
    }
    // Each runs functions against its own value area.
    valueAreaOf(&copies[1])->width = 64.0f;
    callCompiledFunction(&copies[1], graphFunction("fn_copy_size"));
    EXPECT_EQ(copies[1].env.result.f[0], 64.0f);
    freeThreadEvalContexts(context, copies);
}

// Through a real handle: created on first use, one per worker slot, kept.
TEST(ThreadEvalContexts, HandleKeepsItsCopies) {
    QuorvelinContext* context = nullptr;
    ASSERT_EQ(quorvelinContextInit(&context), 0);
    BlobWriter w = writerWithInputs(1);
    blobwriter::Blob bytes = w.build();
    QuorvelinHandle* handle = nullptr;
    ASSERT_EQ(quorvelinHandleInit(&handle, context, bytes.data(), bytes.size(), nullptr), 0);
    EXPECT_EQ(handle->threadEvalContexts, nullptr);
    EvalContext* copies = getEvalContexts(handle);
    ASSERT_NE(copies, nullptr);
    // A second request must return the same block, so callers may keep using pointers from the
    // first one while the handle lives.
    EXPECT_EQ(getEvalContexts(handle), copies);
    for (uint64_t i = 0; i < context->workerCount; ++i) {
        EXPECT_EQ(copies[i].code, handle->evalA.code);
        // The code is shared with the handle's own context, but each worker slot has a separate
        // value area, so that functions running in parallel do not overwrite each other's values.
        EXPECT_NE(copies[i].env.valueArea, handle->evalA.env.valueArea);
    }
    // The handle goes before the context it was created with. The copies are not freed here,
    // because they belong to the handle.
    EXPECT_EQ(quorvelinHandleRelease(handle), 0);
    EXPECT_EQ(quorvelinContextRelease(context), 0);
}

}  // namespace
}  // namespace quorvelin::testing
