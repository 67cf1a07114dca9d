// Node preparation and execution: the cost bookkeeping, inline inputs decoded
// depth first and executed children first, and the node-compute callback.
#include <gtest/gtest.h>

#include <vector>

#include "render/node_exec.h"
#include "render/render_jobs.h"
#include "render/test_render_fixture.h"

namespace quorvelin {
namespace {

using blobwriter::AffineTransformNode;
using blobwriter::BlendNode;
using blobwriter::FlatColorNode;
using blobwriter::NodeSpec;
using blobwriter::Param;
using testing::CallbackEvent;
using testing::CallbackRecorder;
using testing::RenderTest;
using testing::ValueGraph;

// Each row seeds a node's cost, runs updateNodeCost once and checks both results. The size class
// starts from log2 width plus log2 height. In these rows selector 1 adds 3, selector 3 adds 5, and
// type 43 gets 2 more. The added cost is 2 to the power of the weight plus whatever the class
// exceeds 10 by: the warp row has 15 + 15 + 5 = 35, so 35 - 10 + 2 gives 2^27.
TEST(NodeCostTest, SizeClassAndWeightGiveTheCost) {
    struct Case {
        uint8_t type, formatSelector, log2Width, log2Height;
        uint64_t before;
        uint16_t sizeClass;
        uint64_t cost;
    };
    // The saturating row starts 3 below this value and adds at least 2^19, so a plain 64-bit sum
    // would wrap round to a small cost.
    const uint64_t max = ~uint64_t{0};
    const Case cases[] = {
        {12, 0, 4, 4, 0, 8, 1},                        // d <= 10: 2^w with w = 0
        {40, 0, 4, 4, 0, 8, 16},                        // pixel and value functions weigh 16
        {9, 1, 3, 3, 5, 9, 5 + 16},                     // splat tree, added to what the inputs cost
        {43, 0, 5, 5, 0, 12, 64},                       // colour distance, d = 12
        {18, 0, 5, 5, 0, 10, 8},                        // control blur, w = 3
        {23, 3, 4, 4, 0, 13, uint64_t{1} << 6},         // directional blur
        {25, 3, 15, 15, 0, 35, uint64_t{1} << 27},      // colour float 32768^2 warp, w = 2
        {5, 3, 12, 12, 0, 29, uint64_t{1} << 19},       // 4096^2 colour float
        {3, 3, 12, 12, max - 3, 29, max},               // saturates
    };
    for (const Case& c : cases) {
        NodeState state{};
        state.cost = c.before;
        NodeParams params{};
        params.nodeType = c.type;
        params.formatSelector = c.formatSelector;
        // Width goes in the high four bits and height in the low four, so neither log2 can exceed
        // 15; the 32768^2 row packs to 0xFF.
        params.sizeByte = static_cast<uint8_t>(c.log2Width << 4 | c.log2Height);
        updateNodeCost(&state, &params);
        EXPECT_EQ(state.sizeClass, c.sizeClass) << static_cast<int>(c.type);
        EXPECT_EQ(state.cost, c.cost) << static_cast<int>(c.type);
    }
    // Bit 63 is the last one a 64-bit value can hold. Shifting by 64 or more is undefined in C++,
    // so larger exponents must give the maximum instead.
    EXPECT_EQ(powerOfTwo(63), uint64_t{1} << 63);
    EXPECT_EQ(powerOfTwo(64), max);
    EXPECT_EQ(powerOfTwo(1000), max);
}

// k indexes the array directly and must be 0 to 3. It is also the number the tests expect to find
// in the decode log.
uint32_t logFunction(int k) {
    const char* names[] = {"fn_log_decode_0", "fn_log_decode_1", "fn_log_decode_2", "fn_log_decode_3"};
    return blobwriter::graphFunction(names[k]);
}

// Taking the matrix from a function means that decoding this node runs the function, which leaves
// k in the log. That makes the decode order visible even for inline nodes, which the callback does
// not report.
NodeSpec loggedAffine(uint32_t input, int k, bool inlineNode) {
    AffineTransformNode a;
    a.log2Width = a.log2Height = 4;
    a.input = input;
    a.inlineNode = inlineNode;
    a.matrixForm = 2;
    a.matrix = Param::fromFunction(logFunction(k));
    return blobwriter::buildNode(a);
}

// Not inline, so it is scheduled as a node of its own and shows up in computedNodes().
NodeSpec flat16() {
    FlatColorNode f;
    f.log2Width = f.log2Height = 4;
    return blobwriter::buildNode(f);
}

class NodeExecTest : public RenderTest {
protected:
    // Slot 200 of the value area counts the entries and the entries follow from slot 201, so a
    // count of zero gives an empty vector.
    std::vector<uint32_t> decodeLog() {
        const auto* slots = reinterpret_cast<const uint32_t*>(valueAreaA(handle));
        return std::vector<uint32_t>(slots + 201, slots + 201 + slots[200]);
    }
};

// The root reads first and second, and first reads deep. A node logs before its inputs do, and
// deep comes before second; going level by level would give 0, 1, 3, 2 instead.
TEST_F(NodeExecTest, InlineInputsAreDecodedDepthFirstInSlotOrder) {
    ValueGraph g;
    const uint32_t base = g.node(flat16());
    const uint32_t deep = g.node(loggedAffine(base, 2, true));
    const uint32_t first = g.node(loggedAffine(deep, 1, true));
    const uint32_t second = g.node(loggedAffine(base, 3, true));
    BlendNode b;
    b.log2Width = b.log2Height = 4;
    b.background = first;
    b.foreground = second;
    b.opacity = Param::fromFunction(logFunction(0));
    const uint32_t root = g.node(blobwriter::buildNode(b));
    g.imageOutput(root);
    ASSERT_NE(loadGraph(g), nullptr);
    CallbackRecorder rec(context);
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    EXPECT_EQ(decodeLog(), (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{base, root})) << "inline nodes are not reported";
    // The computing bit shares a field with the input count, hence the mask. It has to be clear on
    // inline nodes as well as on scheduled ones.
    for (uint32_t n : {base, deep, first, second, root})
        EXPECT_EQ(handle->nodeStates[n].inputCountAndFlags & NodeStateComputing, 0) << n;
    EXPECT_EQ(handle->nodeStates[base].result, nullptr) << "released once the tree has read it";
}

TEST_F(NodeExecTest, InlineChildrenRunBeforeTheirReaders) {
    // Identity transforms pass their input image on, so the outer node's
    // result is the flat node's image only when every child ran first.
    ValueGraph g;
    const uint32_t base = g.node(flat16());
    const uint32_t a = g.node(loggedAffine(base, 2, true));
    const uint32_t b = g.node(loggedAffine(a, 1, true));
    const uint32_t top = g.node(loggedAffine(b, 0, false));
    g.imageOutput(top);
    ASSERT_NE(loadGraph(g), nullptr);
    CallbackRecorder rec(context);
    const TiledImage* baseImage = nullptr;
    const TiledImage* topImage = nullptr;
    std::vector<CallbackEvent> computeEvents;
    // The pointers are taken inside the callbacks because a result can be released once its
    // readers have finished. They are only compared afterwards, never dereferenced.
    rec.onEvent([&](const CallbackEvent& e) {
        if (e.kind == CallbackEvent::NodeEnd && e.a == base) baseImage = handle->nodeStates[base].result;
        if (e.kind == CallbackEvent::NodeEnd && e.a == top) topImage = handle->nodeStates[top].result;
    });
    int job;
    ASSERT_EQ(push({0}, &job), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    // Without this check, two null pointers would satisfy the comparison that follows.
    EXPECT_NE(baseImage, nullptr);
    EXPECT_EQ(topImage, baseImage);
    // Decoding runs from the top node down, the reverse of the order in which the images are
    // produced.
    EXPECT_EQ(decodeLog(), (std::vector<uint32_t>{0, 1, 2}));
    // The callback brackets each scheduled node with the job's user data.
    const std::vector<CallbackEvent> expected = {
        {CallbackEvent::NodeBegin, base, 0, &job},
        {CallbackEvent::NodeEnd, base, 0, &job},
        {CallbackEvent::NodeBegin, top, 0, &job},
        {CallbackEvent::NodeEnd, top, 0, &job},
    };
    // The recorder also keeps progress, output and job events, which would break the exact
    // comparison.
    std::vector<CallbackEvent> brackets;
    for (const CallbackEvent& e : rec.events())
        if (e.kind == CallbackEvent::NodeBegin || e.kind == CallbackEvent::NodeEnd) brackets.push_back(e);
    EXPECT_EQ(brackets, expected);
    // The difference is only 1 although two inline transforms lie between, so they add nothing of
    // their own to the total.
    EXPECT_EQ(handle->nodeStates[top].cost, handle->nodeStates[base].cost + 1)
        << "a node's cost includes what its inputs cost";
    TextureDesc t;
    ASSERT_EQ(quorvelinHandleGetOutputs(handle, 0, 0, 1, &t), 0);
    // The fetched texture belongs to the caller now, and teardown expects no outstanding blocks.
    quorvelinContextTextureRelease(context, &t);
}

// Losing the frame must stop only the top node: start still returns 0 and the job completes, but
// no output is announced.
TEST_F(NodeExecTest, AFrameThatCannotBeAllocatedLeavesTheNodeUncomputed) {
    ValueGraph g;
    const uint32_t base = g.node(flat16());
    const uint32_t a = g.node(loggedAffine(base, 1, true));
    const uint32_t top = g.node(loggedAffine(a, 0, false));
    g.imageOutput(top);
    ASSERT_NE(loadGraph(g), nullptr);
    CallbackRecorder rec(context);
    ASSERT_EQ(push({0}), 0);
    // Fail every allocation once the flat node has its image: the inline
    // frame of the top node is the next one.
    rec.onEvent([&](const CallbackEvent& e) {
        if (e.kind == CallbackEvent::NodeEnd && e.a == base) testing::RecordingAllocator::failAfter(0);
    });
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    // Allocation is restored before the checks and the teardown, which may need it.
    testing::RecordingAllocator::failAfter(-1);
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{base})) << "the top node is not executed";
    EXPECT_TRUE(rec.eventsOf(CallbackEvent::OutputReady).empty());
    EXPECT_EQ(rec.completedJobs().size(), 1u) << "the job still ends";
    EXPECT_EQ(handle->nodeStates[base].inputCountAndFlags & NodeStateComputing, 0);
}

}  // namespace
}  // namespace quorvelin
