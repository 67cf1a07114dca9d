/*
 * Checks how a handle is created from a graph blob, what its memory holds, and how it and its
 * cached results are released. Creation tests the header, then the target, then the tables, and
 * only then lays out one block with value areas, node states and the other arrays, which the tests
 * read directly. The later tests plant results in node states by hand and release them singly,
 * along successor lists or with the handle, following the order through discard events. A handle
 * points into its blob, so the blob must outlive it. The recording allocator supplies allocation
 * counts and forced failures.
 */
#include "graph/handle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "graph_functions.h"
#include "platform/platform.h"
#include "render/handle_lifetime.h"
#include "render/test_handle_fixture.h"

namespace quorvelin {
namespace {

using blobwriter::Blob;
using blobwriter::BlobOffsets;
using blobwriter::BlobWriter;
using blobwriter::nodeRecordHead;
using testing::ContextTest;
using testing::RecordingAllocator;
using testing::SampleGraph;

class HandleTest : public ContextTest {
protected:
    int create(const Blob& blob, QuorvelinHandle** out, const RenderParams* params = nullptr) {
        return createHandle(context, out, blob.data(), blob.size(), params);
    }
    // A temporary blob would be destroyed at the end of the call and leave the handle with
    // dangling pointers. Deleting this overload turns that mistake into a compile error, so tests
    // must name their blob.
    int create(Blob&&, QuorvelinHandle**, const RenderParams* = nullptr) = delete;
};

// Holds an override for one scope and ends it in the destructor, so an early return cannot carry
// it into the next case. Passing 0 means no override.
struct FeatureOverride {
    explicit FeatureOverride(uint32_t features) { testhooks::overrideProcessorFeatures(features); }
    ~FeatureOverride() { testhooks::overrideProcessorFeatures(0); }
};

TEST_F(HandleTest, HeaderAndTargetChecksInOrder) {
    struct Case {
        const char* name;
        // Bit 15 must be clear, the bits from 10 up give the format version and the low bits the
        // graph kind. The accepted 0x4C8C is version 19 (0x4C8C >> 10) and kind 12 (its low four
        // bits); 0x508C >> 10 is 20, and 0x4C8D ends in 13.
        uint16_t word;
        uint8_t target, instructionSet;
        uint16_t abi;
        uint32_t features;  // 0: the processor's own
        int code;
    };
    constexpr uint32_t sse2 = ProcessorFeatureProbed | ProcessorFeatureSse | ProcessorFeatureSse2;
    // Differs from sse2 by a single bit, so the two rows with an sse41 blob show that this bit
    // alone decides between success and refusal.
    constexpr uint32_t sse41 = sse2 | ProcessorFeatureSse41;
    const Case cases[] = {
        {"accepted", 0x4C8C, 1, 0, 3, sse2, 0},
        {"sse41 blob on sse41", 0x4C8C, 1, 1, 3, sse41, 0},
        {"sse41 blob on sse2", 0x4C8C, 1, 1, 3, sse2, ErrorCodeTargetUnsupported},
        {"other set byte means sse2", 0x4C8C, 1, 2, 3, sse2, 0},
        {"bit 15 set", 0xCC8C, 1, 0, 3, 0, ErrorCodeInvalidBlob},
        {"graph kind 13", 0x4C8D, 1, 0, 3, 0, ErrorCodeGraphKind},
        {"format version 20", 0x508C, 1, 0, 3, 0, ErrorCodeFormatVersion},
        {"target 2", 0x4C8C, 2, 0, 3, 0, ErrorCodeTargetKind},
        {"abi 2", 0x4C8C, 1, 0, 2, 0, ErrorCodeTargetUnsupported},
        // Pairs of faults: the earlier check decides.
        {"bad marker and bad kind", 0xCC8D, 2, 0, 2, 0, ErrorCodeInvalidBlob},
        {"bad kind and bad version", 0x508D, 2, 0, 2, 0, ErrorCodeGraphKind},
        {"bad version and bad target", 0x508C, 2, 0, 2, 0, ErrorCodeFormatVersion},
        {"bad target and bad abi", 0x4C8C, 0, 0, 2, 0, ErrorCodeTargetKind},
        {"bad abi and missing sse41", 0x4C8C, 1, 1, 4, sse2, ErrorCodeTargetUnsupported},
    };
    for (const Case& c : cases) {
        SampleGraph g;
        g.writer.headerWord(c.word).target(c.target, c.instructionSet, c.abi);
        const Blob blob = g.build();
        // Must be in place before create reads the features, and lasts until the end of the
        // iteration.
        FeatureOverride features(c.features);
        QuorvelinHandle* handle = nullptr;
        EXPECT_EQ(create(blob, &handle), c.code) << c.name;
        // Only the accepted rows yield a handle; on a refusal the pointer keeps the null it was
        // given above.
        if (handle) releaseHandle(handle);
    }
}

TEST_F(HandleTest, HeaderChecksComeBeforeStructuralOnes) {
    // A blob whose tables run past its end still reports its header faults.
    SampleGraph g;
    g.writer.headerWord(0x508C);
    BlobOffsets o;
    Blob blob = g.build(&o);
    // Claims far more nodes than the blob has bytes for. The first create must stop at the version
    // before it looks at this count.
    blob.put32(o.nodeCount, 0x7FFFFFFF);
    QuorvelinHandle* handle = nullptr;
    EXPECT_EQ(create(blob, &handle), ErrorCodeFormatVersion);
    // With a good header word the same blob now fails on its node count, which proves that the
    // structural error was there during the first call as well.
    blob.put16(0, 0x4C8C);
    EXPECT_EQ(create(blob, &handle), ErrorCodeInvalidBlob);
    // Once the target header can be read, its checks come before the rest.
    Blob late = g.build(&o);
    // The writer still carries the version 20 word, so the rebuilt blob needs a good one before
    // the target check can be reached.
    late.put16(0, 0x4C8C);
    late.data()[o.targetHeader] = 7;
    // A second error, placed in an output record, which must lose to the target kind written just
    // above.
    late.put32(o.outputs + 8, 99);
    EXPECT_EQ(create(late, &handle), ErrorCodeTargetKind);
    // All three refusals come before creation allocates anything, including the slot bitmap.
    EXPECT_EQ(RecordingAllocator::allocationCount(), 0u);
}

TEST_F(HandleTest, BuildsValueAreasAndStates) {
    SampleGraph g;
    BlobOffsets o;
    const Blob blob = g.build(&o);
    RenderParams params{};
    // Only the first limit is set. The second stays zero, which the budget checks below expect to
    // be turned into the largest 64-bit value, meaning no limit.
    params.memoryLimit0 = 1 << 20;
    params.workerSlots[3] = 1;
    QuorvelinHandle* h = nullptr;
    ASSERT_EQ(create(blob, &h, &params), 0);

    EXPECT_EQ(h->context, context);
    // The handle sits at the very start of its own block, so the block's 64-byte alignment is also
    // the handle's.
    EXPECT_EQ(h->block, static_cast<void*>(h));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 64, 0u);
    // The load check's slot bitmap (the graph has pointer inputs), then the block.
    EXPECT_EQ(RecordingAllocator::alignments(), (std::vector<uint64_t>{8, 64}));
    EXPECT_EQ(context->handles, h);

    const uint8_t* a = valueAreaA(h);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    // A value slot is 4 bytes wide, so slot n lies at byte 4 * n: the 0.25 at byte 64 is slot 16,
    // and the integer read below is slot 23, at byte 92.
    EXPECT_EQ(testing::floatAt(a + 4), 1.0f);
    EXPECT_EQ(testing::floatAt(a + 8), 1.0f);
    EXPECT_EQ(testing::floatAt(a + 12), 0.0f);
    EXPECT_EQ(testing::floatAt(a + 16), 0.0f);
    EXPECT_EQ(testing::floatAt(a + 64), 0.25f);
    uint32_t word;
    std::memcpy(&word, a + 4 * 23, 4);
    EXPECT_EQ(word, 4u);
    void* table;
    // A pointer fills two slots: byte 56 is the start of slot 14, and the pointer runs through
    // slot 15.
    std::memcpy(&table, a + 56, sizeof table);
    EXPECT_EQ(table, nullptr);
    // Both areas start with equal contents but are separate memory, so a later write to one leaves
    // the other as it was.
    EXPECT_EQ(std::memcmp(valueAreaA(h), valueAreaB(h), valueAreaBytes(handleLayout(h))), 0);
    EXPECT_NE(valueAreaA(h), valueAreaB(h));

    EXPECT_EQ(h->evalA.maxLog2Width, 15);
    EXPECT_EQ(h->evalB.maxLog2Height, 15);
    // The two evaluation states share code, constant data and input table; these are pointers to
    // the same memory, not copies.
    EXPECT_EQ(h->evalB.code, h->evalA.code);
    EXPECT_EQ(h->evalB.env.constantData, h->evalA.env.constantData);
    EXPECT_EQ(h->evalB.layout.inputTable, h->evalA.layout.inputTable);
    // The table's entries point straight into the blob's bytes, which is why the blob has to stay
    // alive and unmoved as long as the handle.
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(handleLayout(h).inputTable[i]), blob.data() + o.inputEntries[i]);

    EXPECT_EQ(h->runFlags, 0u);
    EXPECT_EQ(h->waiterKind, WaiterKindNone);
    EXPECT_EQ(h->paramsChanged, 1);
    EXPECT_EQ(std::memcmp(&h->creationParams, &params, sizeof params), 0);
    EXPECT_EQ(std::memcmp(&h->activeParams, &params, sizeof params), 0);
    EXPECT_EQ(h->memoryBudget.limit[0], uint64_t{1} << 20);
    EXPECT_EQ(h->memoryBudget.limit[1], ~uint64_t{0});
    EXPECT_EQ(h->pixelPool.headerSize, 64u);
    EXPECT_EQ(h->pixelPool.handle, h);
    EXPECT_EQ(h->outputCount, 3u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(h->outputStates[i].status, OutputStatusNone);
    releaseHandle(h);
    EXPECT_EQ(context->handles, nullptr);
}

TEST_F(HandleTest, NullParamsAreZeroParams) {
    const Blob blob = SampleGraph().build();
    QuorvelinHandle* h = nullptr;
    ASSERT_EQ(create(blob, &h), 0);
    const RenderParams zero{};
    EXPECT_EQ(std::memcmp(&h->creationParams, &zero, sizeof zero), 0);
    // A zero limit counts as no limit, so a handle made without params gets the largest value and
    // not a budget of nothing.
    EXPECT_EQ(h->memoryBudget.limit[0], ~uint64_t{0});
    releaseHandle(h);
}

// Nodes 0..5: 2 reads 0 and 1 (dynamic), 3 reads 2, 4 reads 0 and 3
// (dynamic), 5 reads 0, 2 and 4.
Blob fanGraph() {
    BlobWriter w;
    for (int i = 0; i < 2; ++i) w.addNode(nodeRecordHead(12, 4, 4));
    w.addNode(nodeRecordHead(12, 4, 4), {0, 1}, true);
    w.addNode(nodeRecordHead(12, 4, 4), {2});
    w.addNode(nodeRecordHead(12, 4, 4), {0, 3}, true);
    w.addNode(nodeRecordHead(12, 4, 4), {0, 2, 4});
    return w.build();
}

TEST_F(HandleTest, NodeInputsAndSuccessorLists) {
    const Blob blob = fanGraph();
    QuorvelinHandle* h = nullptr;
    ASSERT_EQ(create(blob, &h), 0);
    EXPECT_EQ(h->nodeCount, 6u);
    EXPECT_EQ(h->dynamicNodeCount, 2u);
    // Dynamic nodes are numbered in node order and the others get -1: node 2 is the first dynamic
    // node and gets 0, node 4 the second and gets 1.
    const int32_t effective[] = {-1, -1, 0, -1, 1, -1};
    const std::vector<std::vector<uint32_t>> inputs = {{}, {}, {0, 1}, {2}, {0, 3}, {0, 2, 4}};
    // Consumers in decreasing index order.
    const std::vector<std::vector<uint32_t>> successors = {{5, 4, 2}, {2}, {5, 3}, {4}, {5}, {}};
    for (uint32_t i = 0; i < 6; ++i) {
        const NodeState& s = h->nodeStates[i];
        EXPECT_EQ(s.effectiveInputsIndex, effective[i]) << i;
        EXPECT_EQ(s.result, nullptr);
        EXPECT_EQ(std::vector<uint32_t>(s.inputs, s.inputs + nodeInputCount(s)), inputs[i]) << i;
        // The lists are compared with their order. Node 0 is read by nodes 2, 4 and 5, so its list
        // must be 5, 4, 2; node 5 is read by none and has an empty one.
        EXPECT_EQ(std::vector<uint32_t>(s.successors, s.successors + s.successorCount), successors[i]) << i;
    }
    // Node 0's list begins at the start of the handle's successor array, so the lists are not
    // allocated one by one.
    EXPECT_EQ(h->nodeStates[0].successors, h->successorArray);
    releaseHandle(h);
}

TEST_F(HandleTest, SuccessorCountThatDoesNotFitIsRefused) {
    // 65536 consumers of node 0 overflow the 16-bit successor count.
    for (const uint32_t consumers : {65535u, 65536u}) {
        BlobWriter w;
        w.addNode(nodeRecordHead(12, 4, 4));
        for (uint32_t i = 0; i < consumers; ++i) w.addNode(nodeRecordHead(12, 4, 4), {0});
        const Blob blob = w.build();
        QuorvelinHandle* h = nullptr;
        const int r = create(blob, &h);
        if (consumers == 65535u) {
            ASSERT_EQ(r, 0);
            EXPECT_EQ(h->nodeStates[0].successorCount, 65535u);
            releaseHandle(h);
        } else {
            EXPECT_EQ(r, ErrorCodeInvalidBlob);
            // A refusal must give back whatever the load had taken by then.
            EXPECT_EQ(RecordingAllocator::outstandingBlocks(), 0u);
        }
    }
}

// A pointer input takes two slots and a number one per component; only numbers may overlap one
// another. A float4 at 16 covers 16 to 19 and so hits a string at 19, while one at 18 is clear of
// an image on 16 and 17. The order in which the inputs are given must not matter, which is why one
// row puts the float first.
TEST_F(HandleTest, InputSlotsSharedWithAPointerInputAreRefused) {
    using blobwriter::InputSpec;
    struct Slot {
        uint8_t valueType;
        uint16_t firstSlot;
    };
    struct Case {
        const char* name;
        std::vector<Slot> inputs;
        int code;
    };
    const Case cases[] = {
        {"a float on an image's second slot", {{ValueTypeImage, 16}, {ValueTypeFloat, 17}}, ErrorCodeInvalidBlob},
        {"a float on an image's first slot, given first", {{ValueTypeFloat, 16}, {ValueTypeImage, 16}},
         ErrorCodeInvalidBlob},
        {"a float4 reaching into a string", {{ValueTypeFloat4, 16}, {ValueTypeString, 19}}, ErrorCodeInvalidBlob},
        {"an int2 across a font", {{ValueTypeFont, 20}, {ValueTypeInt2, 21}}, ErrorCodeInvalidBlob},
        {"two images on one slot pair", {{ValueTypeImage, 16}, {ValueTypeImage, 16}}, ErrorCodeInvalidBlob},
        {"an image and a string a slot apart", {{ValueTypeImage, 16}, {ValueTypeString, 17}}, ErrorCodeInvalidBlob},
        {"a code that is not a type on an image", {{ValueTypeImage, 16}, {15, 17}}, ErrorCodeInvalidBlob},
        {"pointer inputs side by side", {{ValueTypeImage, 16}, {ValueTypeString, 18}, {ValueTypeFont, 20}}, 0},
        {"numbers right after a pointer", {{ValueTypeImage, 16}, {ValueTypeFloat4, 18}}, 0},
        {"numbers sharing slots", {{ValueTypeFloat4, 16}, {ValueTypeFloat, 17}, {ValueTypeInt3, 18}}, 0},
        {"numbers sharing slots beside a pointer", {{ValueTypeFloat2, 16}, {ValueTypeInt, 17}, {ValueTypeFont, 18}},
         0},
    };
    for (const Case& c : cases) {
        BlobWriter w;
        w.addNode(nodeRecordHead(12, 4, 4));
        uint32_t id = 0;
        for (const Slot& in : c.inputs)
            w.addInput(InputSpec{
                .id = id++, .valueType = in.valueType, .firstSlot = in.firstSlot, .everyNode = true, .nodes = {}});
        const Blob blob = w.build();
        QuorvelinHandle* h = nullptr;
        EXPECT_EQ(create(blob, &h), c.code) << c.name;
        if (h) releaseHandle(h);
        EXPECT_EQ(RecordingAllocator::outstandingBlocks(), 0u) << c.name;
    }
}

TEST_F(HandleTest, TheInputSlotCheckTakesEveryInputOfAFullTable) {
    // 65,535 inputs, numbers sharing slots all over the area; one image at
    // the top, clear of them or on the last number's slot.
    for (const bool shared : {false, true}) {
        BlobWriter w;
        w.valueSlotLog2(16);
        w.addNode(nodeRecordHead(12, 4, 4));
        const uint32_t count = 65535;
        // Runs over 65534 numbers, and i % 65500 spreads them over first slots 16 to 65515, the
        // last few wrapping round to the start. A float2 takes two slots, so the highest slot used
        // is 65516.
        for (uint32_t i = 0; i + 1 < count; ++i)
            w.addInput({.id = i, .valueType = ValueTypeFloat2, .firstSlot = static_cast<uint16_t>(16 + i % 65500),
                        .everyNode = true, .nodes = {}});
        // The shared case puts the image on 65516, the second slot of the topmost float2. The
        // other starts one higher and covers 65517 and 65518, still inside the area's 65536 slots.
        const uint16_t imageSlot = shared ? 16 + 65499 + 1 : 16 + 65499 + 2;
        w.addInput(
            {.id = count - 1, .valueType = ValueTypeImage, .firstSlot = imageSlot, .everyNode = true, .nodes = {}});
        const Blob blob = w.build();
        QuorvelinHandle* h = nullptr;
        EXPECT_EQ(create(blob, &h), shared ? ErrorCodeInvalidBlob : 0) << shared;
        if (h) releaseHandle(h);
    }
}

TEST_F(HandleTest, CodeCopyRunsThroughTheCompiledFunctionType) {
    SampleGraph g;
    const Blob blob = g.build();
    QuorvelinHandle* h = nullptr;
    ASSERT_EQ(create(blob, &h), 0);
    ASSERT_NE(h->evalA.code, nullptr);
    auto call = [&](uint32_t offset) {
        // Clears the result first, so a function that stores nothing reads as 0 and cannot pass on
        // the value of the call before.
        std::memset(&h->evalA.env.result, 0, sizeof h->evalA.env.result);
        // The fn constants are offsets into the code, so the address to call is the handle's code
        // pointer plus the offset.
        const auto fn = reinterpret_cast<CompiledFunction>(const_cast<uint8_t*>(h->evalA.code) + offset);
        fn(&functionConstantPool, &h->evalA.env);
        return h->evalA.env.result.f[0];
    };
    EXPECT_EQ(call(blobwriter::fn::fn_store_result_half), 0.5f);
    // The 0.25 is what the blob puts in value slot 16, so this call shows that compiled code
    // reaches the value area through the environment it is given.
    EXPECT_EQ(call(blobwriter::fn::fn_result_from_slot16), 0.25f);
    EXPECT_EQ(call(blobwriter::fn::fn_result_from_constant_data), 3.0f);
    releaseHandle(h);
}

TEST_F(HandleTest, ConstantDataPlacement) {
    const std::vector<uint8_t> bytes = {0, 0, 0x80, 0x3F, 9, 8, 7};
    // Offset 0 allows the data to be used in place. Offsets 4 and 1 both break the 16-byte
    // alignment, one on a word boundary and one off it, and need a copy.
    for (uint32_t misalignment : {0u, 4u, 1u}) {
        BlobWriter w;
        w.addNode(nodeRecordHead(12, 4, 4));
        w.constantData(bytes, misalignment);
        BlobOffsets o;
        const Blob blob = w.build(&o);
        QuorvelinHandle* h = nullptr;
        ASSERT_EQ(create(blob, &h), 0);
        const auto* constants = static_cast<const uint8_t*>(h->evalA.env.constantData);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(constants) % 16, 0u);
        EXPECT_EQ(std::memcmp(constants, bytes.data(), bytes.size()), 0);
        if (misalignment == 0) {
            EXPECT_EQ(constants, blob.data() + o.constantData);
        } else {
            // An aligned copy at the block's end, rounded up to 16 with zeros.
            const HandleBlockLayout b = handleBlockLayout(handleLayout(h));
            EXPECT_EQ(constants, static_cast<uint8_t*>(h->block) + b.constantCopy);
            // Seven bytes round up to 16, so the copy is followed by nine zero bytes and the block
            // ends right behind them.
            EXPECT_EQ(b.total, b.constantCopy + 16);
            for (size_t i = bytes.size(); i < 16; ++i) EXPECT_EQ(constants[i], 0) << i;
        }
        // Both evaluation states must see the same constants, whether these lie in the blob or in
        // the copy.
        EXPECT_EQ(h->evalB.env.constantData, constants);
        EXPECT_EQ(h->evalA.code, nullptr);  // no code section
        releaseHandle(h);
    }
}

TEST_F(HandleTest, ArraysSitAtSixteenByteOffsetsInBlockOrder) {
    const Blob blob = SampleGraph().build();
    QuorvelinHandle* h = nullptr;
    ASSERT_EQ(create(blob, &h), 0);
    const HandleBlockLayout b = handleBlockLayout(handleLayout(h));
    // The total comes last to give the final array an upper end. Strictly rising offsets mean that
    // no two arrays start at the same place, so one moved out of turn is caught here.
    const uint64_t order[] = {b.inputTable, b.valueAreaA, b.nodeStates, b.successors, b.evictionList,
                              b.outputStates, b.valueAreaB, b.inputUserPointers, b.walkQueue, b.constantCopy, b.total};
    for (size_t i = 0; i + 1 < sizeof order / sizeof order[0]; ++i) {
        EXPECT_EQ(order[i] % 16, 0u);
        EXPECT_LT(order[i], order[i + 1]);
    }
    auto* base = static_cast<uint8_t*>(h->block);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(h->nodeStates), base + b.nodeStates);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(h->evictionList), base + b.evictionList);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(h->outputStates), base + b.outputStates);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(h->inputUserPointers), base + b.inputUserPointers);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(h->walkQueue), base + b.walkQueue);
    releaseHandle(h);
}

TEST_F(HandleTest, HandlesLinkAndUnlinkInAnyOrder) {
    const Blob blob = SampleGraph().build();
    QuorvelinHandle* hs[3] = {};
    for (auto*& h : hs) ASSERT_EQ(create(blob, &h), 0);
    // New handles go in at the head of the context's list, so it runs from the newest to the
    // oldest.
    EXPECT_EQ(context->handles, hs[2]);
    EXPECT_EQ(hs[2]->nextHandle, hs[1]);
    EXPECT_EQ(hs[1]->nextHandle, hs[0]);
    // Takes out the middle handle first, then the head, then the only one left, so unlinking is
    // tried at each kind of position.
    releaseHandle(hs[1]);
    EXPECT_EQ(hs[2]->nextHandle, hs[0]);
    // backLink holds the address of the pointer that leads to this handle, either the previous
    // handle's nextHandle or the context's list head. Both ends must be updated on release, or the
    // next unlink would write through a stale address.
    EXPECT_EQ(hs[0]->backLink, &hs[2]->nextHandle);
    releaseHandle(hs[2]);
    EXPECT_EQ(context->handles, hs[0]);
    EXPECT_EQ(hs[0]->backLink, &context->handles);
    releaseHandle(hs[0]);
    EXPECT_EQ(context->handles, nullptr);
}

TEST_F(HandleTest, CreateAndReleaseLeaveNothingOutstanding) {
    const Blob blob = SampleGraph().build();
    for (int i = 0; i < 200; ++i) {
        QuorvelinHandle* h = nullptr;
        ASSERT_EQ(create(blob, &h), 0);
        releaseHandle(h);
    }
    EXPECT_EQ(RecordingAllocator::outstandingBlocks(), 0u);
    // The block, and the slot bitmap of the load check (the graph has pointer inputs).
    EXPECT_EQ(RecordingAllocator::allocationCount(), 400u);
    EXPECT_TRUE(RecordingAllocator::alignmentsHonoured());
}

TEST_F(HandleTest, EveryAllocationFailureIsOutOfMemoryAndLeaksNothing) {
    const Blob blob = SampleGraph().build();
    // Count the allocations of a successful creation, then fail each in turn.
    QuorvelinHandle* h = nullptr;
    ASSERT_EQ(create(blob, &h), 0);
    // Read before the release, while the count covers exactly one creation.
    const uint64_t allocations = RecordingAllocator::allocationCount();
    releaseHandle(h);
    ASSERT_GE(allocations, 1u);
    for (uint64_t n = 0; n < allocations; ++n) {
        // Lets n allocations succeed and fails the next. With n = 1 the slot bitmap is granted and
        // the block refused, so the bitmap has to be given back on the way out.
        testing::ScopedFailure failure(static_cast<int64_t>(n));
        // h still holds the address of the handle released above. It is reset so that the null
        // check below shows that a failed creation stores nothing.
        h = nullptr;
        EXPECT_EQ(create(blob, &h), ErrorCodeOutOfMemory) << n;
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(RecordingAllocator::outstandingBlocks(), 0u) << n;
        EXPECT_EQ(context->handles, nullptr);
    }
}

// ---- Cached results -------------------------------------------------------------------------

struct DiscardLog {
    // Static because the callback gets no user argument. The list therefore outlives a test, and
    // each user clears it before the releases it wants to see.
    static inline std::vector<uint32_t> nodes;
    static void onEvent(QuorvelinHandle*, uint32_t event, uint32_t node, void* memory, uint64_t bytes) {
        EXPECT_EQ(event, static_cast<uint32_t>(CacheEventDiscard));
        EXPECT_EQ(memory, nullptr);
        EXPECT_EQ(bytes, 0u);
        nodes.push_back(node);
    }
};

// Plants a result as if the host were holding it. The result field serves both kinds of result,
// and the flag alone tells a host-held record from an image, so the two must be set together. The
// flag shares its word with the input count, hence the |=.
void holdOnHost(QuorvelinHandle* h, uint32_t node) {
    auto* record = static_cast<HostHeldResult*>(poolTake(&h->context->hostHeldPool, h->context));
    ASSERT_NE(record, nullptr);
    h->nodeStates[node].result = reinterpret_cast<TiledImage*>(record);
    h->nodeStates[node].inputCountAndFlags |= NodeStateHostHeld;
}

TEST_F(HandleTest, ReleaseNodeResultOfHostHeldAndOfImage) {
    const Blob blob = fanGraph();
    QuorvelinHandle* h = nullptr;
    ASSERT_EQ(create(blob, &h), 0);
    ASSERT_EQ(quorvelinContextSetCallback(context, ContextCallbackCacheEvent, reinterpret_cast<void*>(&DiscardLog::onEvent)), 0);
    DiscardLog::nodes.clear();

    holdOnHost(h, 3);
    // The release must clear the flag without disturbing the count beside it, so the whole word is
    // later compared with the bare count.
    const uint16_t countBefore = h->nodeStates[3].inputCountAndFlags & NodeStateInputCountMask;
    releaseNodeResult(h, &h->nodeStates[3]);
    EXPECT_EQ(DiscardLog::nodes, std::vector<uint32_t>{3});
    EXPECT_EQ(h->nodeStates[3].result, nullptr);
    EXPECT_EQ(h->nodeStates[3].inputCountAndFlags, countBefore);
    // A second release finds a null result and does nothing: the host is not told twice.
    releaseNodeResult(h, &h->nodeStates[3]);
    EXPECT_EQ(DiscardLog::nodes.size(), 1u);

    TiledImage* image = newTiledImage(context, 4, 4, 1);
    ASSERT_NE(image, nullptr);
    // The pixels come from the handle's own pool, so the image must be released while that handle
    // still exists.
    ASSERT_TRUE(allocImagePixels(&h->pixelPool, image));
    h->nodeStates[1].result = image;
    releaseNodeResult(h, &h->nodeStates[1]);
    EXPECT_EQ(h->nodeStates[1].result, nullptr);
    // The host never held this image, so releasing it sends no discard event.
    EXPECT_EQ(DiscardLog::nodes.size(), 1u);

    // Handle release drops whatever is still cached, host-held or not.
    holdOnHost(h, 5);
    image = newTiledImage(context, 5, 4, 2);
    ASSERT_TRUE(allocImagePixels(&h->pixelPool, image));
    h->nodeStates[0].result = image;
    // The callback stays registered until after this call, since the release reports node 5 to the
    // host. Node 0's image goes in silence, which leaves 3 and 5 in the log.
    releaseHandle(h);
    EXPECT_EQ(DiscardLog::nodes, (std::vector<uint32_t>{3, 5}));
    quorvelinContextSetCallback(context, ContextCallbackCacheEvent, nullptr);
}

TEST_F(HandleTest, ReleaseNodeAndSuccessorsReachesEveryConsumerOnceInWalkOrder) {
    const Blob blob = fanGraph();
    QuorvelinHandle* h = nullptr;
    ASSERT_EQ(create(blob, &h), 0);
    ASSERT_EQ(quorvelinContextSetCallback(context, ContextCallbackCacheEvent, reinterpret_cast<void*>(&DiscardLog::onEvent)), 0);
    // Each node gets a result, so a node that the walk should not reach shows up by losing its
    // own.
    for (uint32_t i = 0; i < 6; ++i) holdOnHost(h, i);
    DiscardLog::nodes.clear();
    // From node 2: successors {5, 3}; 3's successor 4, whose successor 5 is already done.
    releaseNodeAndSuccessors(h, 2);
    EXPECT_EQ(DiscardLog::nodes, (std::vector<uint32_t>{2, 5, 3, 4}));
    // The walk runs towards consumers only, so nodes 0 and 1, which feed node 2, keep their
    // results.
    EXPECT_NE(h->nodeStates[0].result, nullptr);
    EXPECT_NE(h->nodeStates[1].result, nullptr);
    // The walk must leave this bit clear on every node, reached or not, because it shares the word
    // with the input count and the host-held flag.
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(h->nodeStates[i].inputCountAndFlags & 0x8000, 0) << i;
    releaseHandle(h);
    quorvelinContextSetCallback(context, ContextCallbackCacheEvent, nullptr);
}

TEST_F(HandleTest, ReleaseNodeAndSuccessorsOnALadderIsLinear) {
    // Every node feeds the next two: a walk that revisits shared paths would
    // take about 2^n steps.
    constexpr uint32_t n = 2000;
    BlobWriter w;
    w.addNode(nodeRecordHead(12, 4, 4));
    w.addNode(nodeRecordHead(12, 4, 4), {0});
    for (uint32_t i = 2; i < n; ++i) w.addNode(nodeRecordHead(12, 4, 4), {i - 2, i - 1});
    const Blob blob = w.build();
    QuorvelinHandle* h = nullptr;
    ASSERT_EQ(create(blob, &h), 0);
    ASSERT_EQ(quorvelinContextSetCallback(context, ContextCallbackCacheEvent, reinterpret_cast<void*>(&DiscardLog::onEvent)), 0);
    for (uint32_t i = 0; i < n; ++i) holdOnHost(h, i);
    DiscardLog::nodes.clear();
    // Starts at node 1 and reaches all later nodes, since each node from 2 on reads the one before
    // it; node 0 lies behind the start and keeps its result.
    releaseNodeAndSuccessors(h, 1);
    // The count is 1999 and shows that every consumer was reached. Speed shows in the running time
    // instead: a repeated visit would find a null result and log nothing, but a walk of about
    // 2^2000 steps would not end.
    EXPECT_EQ(DiscardLog::nodes.size(), n - 1);
    EXPECT_NE(h->nodeStates[0].result, nullptr);
    releaseHandle(h);
    quorvelinContextSetCallback(context, ContextCallbackCacheEvent, nullptr);
}

}  // namespace
}  // namespace quorvelin
