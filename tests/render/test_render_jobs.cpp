// Output jobs and input batches: node sets, effective inputs, which nodes a
// job computes and which it takes from the cache, and output delivery.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "render/commands.h"
#include "render/handle_lifetime.h"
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
using blobwriter::WarpNode;
using testing::bitsFloat;
using testing::CallbackEvent;
using testing::CallbackRecorder;
using testing::floatBits;
using testing::RenderTest;
using testing::ValueGraph;

// ---- Node sets ------------------------------------------------------------------------

TEST(NodeSetTest, BoundsStayExact) {
    // The words start as all ones so the test proves that nodeSetInit clears them. Capacity 70
    // takes three 32-bit words, the last of which holds just members 64 to 69.
    std::vector<uint32_t> bits(3, 0xFFFFFFFFu);
    NodeSet set;
    nodeSetInit(&set, bits.data(), 70);
    EXPECT_EQ(bits, std::vector<uint32_t>(3, 0u));
    EXPECT_TRUE(nodeSetEmpty(set));
    // An empty set has min equal to the capacity and end equal to 0, so the first member added
    // lowers one bound and raises the other.
    EXPECT_EQ(set.min, 70u);
    // The members arrive out of order and lie in all three words: 5 in the first, 33 and 40 in the
    // second, 69 in the third. end is one past the largest member, so 69 gives 70.
    for (uint64_t i : {40, 5, 69, 33}) nodeSetAdd(&set, i);
    EXPECT_EQ(set.min, 5u);
    EXPECT_EQ(set.end, 70u);
    // Removing the smallest member must rescan for the next one. Word 0 is now empty, so the
    // search has to cross into word 1 to find 33.
    clearNeededNode(&set, 5);
    EXPECT_EQ(set.min, 33u);
    // The same rescan downwards: word 2 becomes empty and the largest member left is 40, so end
    // becomes 41.
    clearNeededNode(&set, 69);
    EXPECT_EQ(set.end, 41u);
    clearNeededNode(&set, 12);  // not a member: nothing changes
    EXPECT_EQ(set.min, 33u);
    clearNeededNode(&set, 40);
    EXPECT_EQ(set.min, 33u);
    EXPECT_EQ(set.end, 34u);
    clearNeededNode(&set, 33);
    EXPECT_EQ(set.min, 70u) << "an emptied set is reset";
    EXPECT_EQ(set.end, 0u);
    // Filling must mask the last word: 70 - 64 = 6 valid bits, which is 0x3F. Stray bits above
    // them would show up as members past the capacity.
    nodeSetFill(&set);
    EXPECT_EQ(set.min, 0u);
    EXPECT_EQ(set.end, 70u);
    EXPECT_TRUE(nodeSetContains(set, 69));
    EXPECT_FALSE(nodeSetContains(set, 70));
    EXPECT_EQ(bits[2], 0x3Fu) << "no bit beyond the capacity";
}

// ---- Effective inputs -----------------------------------------------------------------

uint32_t opacityFunction() { return blobwriter::graphFunction("fn_result_from_slot16"); }

// Loads one graph in which the opacity or intensity of all eight dynamic nodes comes from the same
// function of slot 16. A test can then drive whichever node it likes by writing a single float,
// with no job pushed or run.
class EffectiveInputsTest : public RenderTest {
protected:
    // Nodes 0-2 grey flats, 3-4 colour flats; then the dynamic nodes named below.
    void SetUp() override {
        RenderTest::SetUp();
        ValueGraph g;
        for (int i = 0; i < 5; ++i) {
            FlatColorNode f;
            f.color = i >= 3;
            f.log2Width = f.log2Height = 4;
            g.node(blobwriter::buildNode(f));
        }
        // Adds a blend and returns its node index. Grey blends read nodes 0 and 1, colour blends 3
        // and 4, and the optional mask is grey node 2, so the expected input lists can be written
        // as plain numbers.
        auto blend = [&](bool colour, uint8_t mode, bool mask, uint8_t clip) {
            BlendNode b;
            b.color = colour;
            b.log2Width = b.log2Height = 4;
            b.background = colour ? 3 : 0;
            b.foreground = colour ? 4 : 1;
            if (mask) b.mask = 2;
            b.mode = mode;
            b.clipKind = clip;
            b.opacity = Param::fromFunction(opacityFunction());
            NodeSpec spec = blobwriter::buildNode(b);
            // Being dynamic is what gives the node an entry in the effective inputs table, which
            // has dynamicNodeCount entries.
            spec.dynamic = true;
            return g.node(spec);
        };
        greyCopy = blend(false, 0, false, 0);
        greyCopyAll = blend(false, 7, false, 0);
        colourCopyAll = blend(true, 7, false, 0);
        colourCopy = blend(true, 0, false, 0);
        greyMasked = blend(false, 0, true, 0);
        greyClipped = blend(false, 0, false, 1);
        greyNormal = blend(false, 1, false, 0);
        WarpNode w;
        w.log2Width = w.log2Height = 4;
        w.input0 = 0;
        w.input1 = 1;
        w.intensity = Param::fromFunction(opacityFunction());
        NodeSpec spec = blobwriter::buildNode(w);
        spec.dynamic = true;
        warp = g.node(spec);
        // One blend is enough to give the graph an output and an input. The other dynamic nodes
        // need no wiring because the tests call computeEffectiveInputs directly.
        g.output(greyCopy, ValueTypeImage);
        g.input(16, ValueTypeFloat, {greyCopy});
        ASSERT_NE(loadGraph(g), nullptr);
        // Seven blends and one warp.
        ASSERT_EQ(handle->dynamicNodeCount, 8u);
    }
    // Effective inputs of a node with slot 16 holding `value`, as B sees it.
    std::vector<uint32_t> effective(uint32_t node, float value) {
        // The value is written straight into value area B, past the command queue, so it takes
        // effect at once and invalidates nothing.
        reinterpret_cast<float*>(valueAreaB(handle))[16] = value;
        // The table is indexed by effectiveInputsIndex and not by node number, so pass this helper
        // dynamic nodes only.
        std::vector<EffectiveInputs> table(handle->dynamicNodeCount);
        computeEffectiveInputs(handle, table.data());
        const EffectiveInputs& r = table[handle->nodeStates[node].effectiveInputsIndex];
        // The type sits in the low seven bits at the node's offset in the blob; the mask drops
        // what is stored above them.
        EXPECT_EQ(r.head[0], handle->evalA.layout.blobStart[handle->evalA.layout.nodeOffsets[node]] & 0x7F)
            << "the head holds the decoded type";
        return std::vector<uint32_t>(r.inputs, r.inputs + r.count);
    }

public:
    // These must be public: the case table below forms pointers to them through
    // EffectiveInputsTest, and C++ refuses that for protected members, even in the derived class
    // that TEST_F generates.
    uint32_t greyCopy, greyCopyAll, colourCopyAll, colourCopy, greyMasked, greyClipped, greyNormal, warp;
};

// Checks when a dynamic node can drop inputs. Dropping one too many would give a wrong image,
// while dropping too few would compute nodes for nothing, so the cases sit on both sides of each
// condition.
TEST_F(EffectiveInputsTest, BlendsAndWarpsReduceToOneInput) {
    using V = std::vector<uint32_t>;
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        // Names the node through a fixture member, whose index SetUp has filled in.
        uint32_t EffectiveInputsTest::*node;
        float value;
        V inputs;
    };
    // An opacity that is not above 0 leaves the background; NaN lands here too, since it fails
    // every ordered comparison. At 1 or more the foreground alone remains, but just for unmasked,
    // unclipped copies: mode 0 or 7 for grey, mode 7 for colour. So greyCopyAll at 2 gives {1},
    // while colourCopy at 1 still gives {3, 4}. A mask does not stop the reduction at 0, where
    // greyMasked gives {0}. A warp falls back to its first input at 0, -0 or NaN.
    const Case cases[] = {
        {"opacity 0: background alone", &EffectiveInputsTest::greyNormal, 0.0f, {0}},
        {"NaN opacity: background alone", &EffectiveInputsTest::greyCopy, nan, {0}},
        {"negative opacity", &EffectiveInputsTest::colourCopyAll, -1.0f, {3}},
        {"half opacity reads both", &EffectiveInputsTest::greyCopy, 0.5f, {0, 1}},
        {"grey copy at 1: foreground alone", &EffectiveInputsTest::greyCopy, 1.0f, {1}},
        {"grey copy-all at 2", &EffectiveInputsTest::greyCopyAll, 2.0f, {1}},
        {"colour copy-all at 1", &EffectiveInputsTest::colourCopyAll, 1.0f, {4}},
        {"colour copy at 1 blends", &EffectiveInputsTest::colourCopy, 1.0f, {3, 4}},
        {"a mask keeps every input", &EffectiveInputsTest::greyMasked, 1.0f, {0, 1, 2}},
        {"masked at 0", &EffectiveInputsTest::greyMasked, 0.0f, {0}},
        {"a clip keeps both", &EffectiveInputsTest::greyClipped, 1.0f, {0, 1}},
        {"normal mode at 1 blends", &EffectiveInputsTest::greyNormal, 1.0f, {0, 1}},
        {"warp intensity 0", &EffectiveInputsTest::warp, 0.0f, {0}},
        {"warp intensity -0", &EffectiveInputsTest::warp, -0.0f, {0}},
        {"warp NaN intensity", &EffectiveInputsTest::warp, nan, {0}},
        {"warp intensity 0.5", &EffectiveInputsTest::warp, 0.5f, {0, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(effective(this->*c.node, c.value), c.inputs) << c.name;
}

// ---- Scheduling and delivery --------------------------------------------------------------

// A grey 16x16 flat colour node.
NodeSpec flat(bool inlineNode = false) {
    FlatColorNode f;
    f.log2Width = f.log2Height = 4;
    f.inlineNode = inlineNode;
    return blobwriter::buildNode(f);
}

// A 16x16 image node with one image input, used to build chains. An inline one is computed inside
// its reader and is not reported as a computation of its own.
NodeSpec affine(uint32_t input, bool inlineNode = false) {
    AffineTransformNode a;
    a.log2Width = a.log2Height = 4;
    a.input = input;
    a.inlineNode = inlineNode;
    return blobwriter::buildNode(a);
}

class SchedulingTest : public RenderTest {
protected:
    // The tests read events, results and outputs right after this returns, so they rely on the
    // queued commands being finished by then.
    int run() { return quorvelinHandleStart(handle, 0); }
};

// Two jobs ask for the same outputs in opposite orders. Both are queued before the run, so the
// first job's images are kept for the second, which has nothing left to compute.
TEST_F(SchedulingTest, CachedOutputsComputeNothing) {
    ValueGraph g;
    const uint32_t a = g.node(flat()), b = g.node(flat());
    g.imageOutput(a);
    g.imageOutput(b);
    ASSERT_NE(loadGraph(g), nullptr);
    CallbackRecorder rec(context);
    // The integers are never read: their addresses serve as user pointers that tell the jobs apart
    // in the events.
    int j1, j2;
    ASSERT_EQ(push({1, 0}, &j1), 0);
    ASSERT_EQ(push({0, 1}, &j2), 0);
    ASSERT_EQ(run(), 0);
    // The first job lists output 1 before output 0, yet the nodes run in node order.
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{a, b})) << "each node once";
    // The second job's steps: one per output node, then one that reports done,
    // each with an empty needed range and no position below zero.
    const std::vector<CallbackEvent> all = rec.events();
    std::vector<CallbackEvent> afterFirst;
    bool seenFirst = false;
    for (const CallbackEvent& e : all) {
        // The test for the completion event comes after the append, so the first job's own
        // completion is left out of the list.
        if (seenFirst) afterFirst.push_back(e);
        if (e.kind == CallbackEvent::JobCompleted && e.userData == &j1) seenFirst = true;
    }
    const std::vector<CallbackEvent> expected = {
        {CallbackEvent::Progress, 0, 0, nullptr},  {CallbackEvent::OutputReady, 0, 0, &j2},
        {CallbackEvent::Progress, 0, 0, nullptr},  {CallbackEvent::OutputReady, 1, 0, &j2},
        {CallbackEvent::Progress, 0, 0, nullptr},  {CallbackEvent::JobCompleted, 0, 0, &j2},
    };
    EXPECT_EQ(afterFirst, expected);
    EXPECT_EQ(handle->nodeStates[a].result, nullptr) << "released after the last export";
    EXPECT_EQ(handle->nodeStates[b].result, nullptr);
    TextureDesc textures[2];
    // Both jobs delivered both outputs, but there is one texture per output to fetch. The caller
    // owns what it fetched and must release it.
    EXPECT_EQ(quorvelinHandleGetOutputs(handle, 0, 0, 2, textures), 0);
    for (const TextureDesc& t : textures) EXPECT_EQ(quorvelinContextTextureRelease(context, const_cast<TextureDesc*>(&t)), 0);
}

TEST_F(SchedulingTest, TwoOutputsOfOneNodeAreDeliveredInOneStep) {
    ValueGraph g;
    const uint32_t a = g.node(flat());
    // Outputs 0 and 1 are one image in two formats; output 2, declared below, is a value.
    g.imageOutput(a, HostPixelFormatRgba8);
    g.imageOutput(a, HostPixelFormatL8);
    const uint32_t v = g.value("fn_vec1");
    g.output(v);
    ASSERT_NE(loadGraph(g), nullptr);
    CallbackRecorder rec(context);
    // The image stays cached between the two exports and, while the second
    // job needs it, after them.
    std::vector<bool> cachedAtReady;
    // The cache has to be sampled inside the callback, because the result is already gone when
    // run() returns. e.a is the output index, so the filter leaves out the value output 2.
    rec.onEvent([&](const CallbackEvent& e) {
        if (e.kind == CallbackEvent::OutputReady && e.a < 2) cachedAtReady.push_back(handle->nodeStates[a].result);
    });
    int j1, j2;
    // The outputs of the shared node are not next to each other in this list, so delivering them
    // in one step cannot come from the request order.
    ASSERT_EQ(push({1, 2, 0}, &j1), 0);
    ASSERT_EQ(push({0}, &j2), 0);
    ASSERT_EQ(run(), 0);
    std::vector<CallbackEvent> steps;
    for (const CallbackEvent& e : rec.events())
        if (e.kind == CallbackEvent::Progress || e.kind == CallbackEvent::OutputReady) steps.push_back(e);
    // Guards the indexing below.
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(steps[0].kind, CallbackEvent::Progress);
    EXPECT_EQ(steps[1].kind, CallbackEvent::OutputReady);
    EXPECT_EQ(steps[2].kind, CallbackEvent::OutputReady) << "both outputs of node 0 in the first step";
    // Compared as a set: the order of the two deliveries within the step is left open.
    EXPECT_EQ(std::set<uint32_t>({steps[1].a, steps[2].a}), (std::set<uint32_t>{0, 1}));
    // Kept between the two exports of the first job and after them (the second
    // job needs it), dropped after the second job's export.
    EXPECT_EQ(cachedAtReady, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(handle->nodeStates[a].result, nullptr) << "released once no job needs it";
    // The shared node runs once for both jobs, although it was exported three times.
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{a, v}));
    TextureDesc t[2];
    ASSERT_EQ(quorvelinHandleGetOutputs(handle, 0, 0, 2, t), 0);
    // Textures come back in output order, whatever order the push listed.
    EXPECT_EQ(t[1].format, HostPixelFormatL8);
    for (TextureDesc& d : t) quorvelinContextTextureRelease(context, &d);
}

// The input reaches only the base directly, so the value node must be invalidated through the
// chain base, top, v. The pass without a batch is the control: there the second job takes v from
// the cache.
TEST_F(SchedulingTest, ABatchBetweenTwoJobsMakesTheSecondComputeAgain) {
    for (const bool withBatch : {false, true}) {
        SCOPED_TRACE(withBatch ? "with a batch" : "without");
        ValueGraph g;
        const uint32_t base = g.node(flat());
        const uint32_t top = g.node(affine(base));
        const uint32_t v = g.value("fn_copy_slots16", 1, {top});
        g.output(v, ValueTypeFloat);
        g.input(16, ValueTypeFloat, {base});
        ASSERT_NE(loadGraph(g), nullptr);
        CallbackRecorder rec(context);
        int j1, j2;
        ASSERT_EQ(push({0}, &j1), 0);
        if (withBatch) {
            // Queued between the two pushes on purpose: the first job must still run with the old
            // value and the second with 3.5.
            ASSERT_EQ(setFloats(0, {3.5f}), 0);
        }
        ASSERT_EQ(push({0}, &j2), 0);
        ASSERT_EQ(run(), 0);
        // Without a batch the three nodes run once in total; with it the list appears twice, once
        // per job.
        const std::vector<uint32_t> once = {base, top, v};
        std::vector<uint32_t> expected = once;
        if (withBatch) expected.insert(expected.end(), once.begin(), once.end());
        EXPECT_EQ(rec.computedNodes(), expected);
        EXPECT_EQ(outputFloats(0, 1)[0], withBatch ? 3.5f : 0.0f);
        EXPECT_EQ(handle->nodeStates[base].result, nullptr) << "released once its reader ran";
        // Each pass loads its own graph, so the handle goes before the next load.
        releaseHandle();
    }
}

TEST_F(SchedulingTest, AnInputOfEveryNodeInvalidatesEveryNode) {
    ValueGraph g;
    const uint32_t a = g.node(flat()), b = g.node(affine(a));
    const uint32_t v = g.value("fn_copy_slots16", 1, {b});
    const uint32_t w = g.value("fn_vec2", 4);
    g.output(v, ValueTypeFloat);
    g.output(w);
    // The last argument marks the input as affecting every node, which is why its node list is
    // empty. The input after it reaches w alone.
    g.input(16, ValueTypeFloat, {}, true);
    g.input(17, ValueTypeFloat, {w});
    ASSERT_NE(loadGraph(g), nullptr);
    CallbackRecorder rec(context);
    ASSERT_EQ(push({0, 1}), 0);
    ASSERT_EQ(push({0, 1}), 0);
    // The first argument of setFloats is the index of the graph input, not its slot: 1 is the
    // input at slot 17.
    ASSERT_EQ(setFloats(1, {1.0f}), 0);
    ASSERT_EQ(push({0, 1}), 0);
    ASSERT_EQ(setFloats(0, {1.0f}), 0);
    ASSERT_EQ(push({0, 1}), 0);
    ASSERT_EQ(run(), 0);
    // Job by job: the first computes a, b, v, w; the second nothing; the third only w, after input
    // 1 was set; the fourth all four again, after input 0 was set. The third job does not need a
    // or b, because v is still available and the walk stops there.
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{a, b, v, w, w, a, b, v, w}));
}

// One batch takes 16 values, so the 17th has to open another. Its values must still be applied in
// the order they were set.
TEST_F(SchedulingTest, ASeventeenthValueStartsASecondBatch) {
    ValueGraph g;
    const uint32_t v = g.value("fn_copy_slots16", 1);
    g.output(v, ValueTypeFloat);
    g.input(16, ValueTypeFloat, {v});
    ASSERT_NE(loadGraph(g), nullptr);
    CallbackRecorder rec(context);
    // Sized up front, so the element addresses used as user pointers stay valid and distinct.
    std::vector<int> users(17);
    for (int i = 0; i < 17; ++i) ASSERT_EQ(setFloats(0, {static_cast<float>(i + 1)}, &users[i]), 0);
    int job;
    ASSERT_EQ(push({0}, &job), 0);
    ASSERT_EQ(run(), 0);
    std::vector<void*> expected;
    // Each value set with a user pointer gets its own completion, so 17 entries are expected from
    // two batches, followed by the job.
    for (int& u : users) expected.push_back(&u);
    expected.push_back(&job);
    EXPECT_EQ(rec.completedJobs(), expected) << "both batches, in order, before the job";
    // The values were 1 to 17 for the same input, so the last one wins, and its user pointer is
    // the one the handle keeps.
    EXPECT_EQ(outputFloats(0, 1)[0], 17.0f);
    EXPECT_EQ(handle->inputUserPointers[0], &users[16]);
}

// Scheduling must follow the effective inputs and not the listed ones: the input that a reduction
// drops must not be computed at all.
TEST_F(SchedulingTest, AReducedBlendReadsOneInput) {
    ValueGraph g;
    const uint32_t bg = g.node(flat()), fg = g.node(flat());
    BlendNode b;
    b.log2Width = b.log2Height = 4;
    b.background = bg;
    b.foreground = fg;
    b.mode = 0;
    b.opacity = Param::fromFunction(opacityFunction());
    NodeSpec spec = blobwriter::buildNode(b);
    spec.dynamic = true;
    const uint32_t blend = g.node(spec);
    const uint32_t v = g.value("fn_vec3", 4, {blend});
    g.output(v);
    // Declared but not requested: the pushes below ask for output 0, the value node that reads the
    // blend.
    g.imageOutput(blend);
    g.input(16, ValueTypeFloat, {blend});
    ASSERT_NE(loadGraph(g), nullptr);

    struct Case {
        float opacity;
        std::vector<uint32_t> computed;
        bool passesForeground;
    };
    // Opacity 0 or NaN computes the background and skips fg; opacity 1 does the reverse. The
    // background runs again in the second case because its image was released once the blend had
    // read it.
    const Case cases[] = {
        {0.0f, {bg, blend, v}, false},
        {std::nanf(""), {bg, blend, v}, false},
        {1.0f, {fg, blend, v}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opacity);
        // A fresh recorder for each case, so computedNodes starts empty although the handle is
        // shared between the cases.
        CallbackRecorder rec(context);
        // At the end of the blend's computation its result is its one input
        // itself: an identity transform queues nothing.
        bool shared = false;
        rec.onEvent([&](const CallbackEvent& e) {
            if (e.kind == CallbackEvent::NodeEnd && e.a == blend) {
                const TiledImage* r = handle->nodeStates[blend].result;
                // The null check matters: without it, two missing results would compare equal and
                // count as shared.
                shared = r && r == handle->nodeStates[c.passesForeground ? fg : bg].result;
            }
        });
        // Setting the input invalidates the blend and its reader even if the outcome is the same,
        // which is why both appear in each expected list.
        ASSERT_EQ(setFloats(0, {c.opacity}), 0);
        ASSERT_EQ(push({0}), 0);
        ASSERT_EQ(run(), 0);
        EXPECT_EQ(rec.computedNodes(), c.computed);
        EXPECT_TRUE(shared);
    }
}

TEST_F(SchedulingTest, AJobThatComputesNothingLeavesItsNodesToLaterJobs) {
    ValueGraph g;
    const uint32_t v = g.value("fn_vec2", 4);
    g.output(v);
    ASSERT_NE(loadGraph(g), nullptr);
    CallbackRecorder rec(context);
    int skipped, computed;
    // The flagged job completes without computing and must not mark the node as available, or the
    // job after it would find nothing to do and read a value that was never produced.
    ASSERT_EQ(push({0}, &skipped, PushOutputsFlagNoCompute), 0);
    ASSERT_EQ(push({0}, &computed), 0);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{v}));
    // The computation is charged to the second job, which is the one that really did it.
    EXPECT_EQ(rec.eventsOf(CallbackEvent::NodeBegin)[0].userData, &computed);
    EXPECT_EQ(rec.completedJobs(), (std::vector<void*>{&skipped, &computed}));
    EXPECT_EQ(outputFloats(0), (std::vector<float>{2101.0f, 2102.0f, 2103.0f, 2104.0f}));
}

TEST_F(SchedulingTest, ABlendOfAnImageWithItselfIsNotReduced) {
    // One listed input: the effective inputs hold one entry without any
    // reduction, and the node must not become a copy of its input.
    ValueGraph g;
    const uint32_t image = g.node(flat());
    BlendNode b;
    b.log2Width = b.log2Height = 4;
    b.background = image;
    b.foreground = image;
    b.mode = 2;
    b.opacity = Param::fromFunction(opacityFunction());
    NodeSpec spec = blobwriter::buildNode(b);
    spec.dynamic = true;
    // The builder lists an input once even when it serves as both background and foreground, so a
    // count of one is not by itself a sign of a reduction.
    ASSERT_EQ(spec.inputs.size(), 1u);
    const uint32_t blend = g.node(spec);
    g.output(g.value("fn_vec3", 4, {blend}));
    // Slot 16 gets its value at load, as this graph declares no input for it. At 0.5 the blend
    // must really run; 0 would have reduced it.
    g.writer.initialFloat(16, 0.5f);
    ASSERT_NE(loadGraph(g), nullptr);
    CallbackRecorder rec(context);
    // Starts as true so the test fails if the callback never sees the blend finish.
    bool copied = true;
    rec.onEvent([&](const CallbackEvent& e) {
        if (e.kind == CallbackEvent::NodeEnd && e.a == blend)
            copied = handle->nodeStates[blend].result == handle->nodeStates[image].result;
    });
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(run(), 0);
    // blend + 1 is the value node created inside the output call above.
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{image, blend, blend + 1}));
    EXPECT_FALSE(copied) << "the blend ran its own executor";
}

TEST_F(SchedulingTest, AnOutputWhoseNodeProducedNoImageIsNotDelivered) {
    // A value-function node has no image to export.
    ValueGraph g;
    const uint32_t v = g.value("fn_vec1");
    const uint32_t ok = g.node(flat());
    // The graph loads and the push succeeds even so; the output is skipped at delivery, without
    // failing the job or holding back the other output.
    g.imageOutput(v);
    g.imageOutput(ok);
    ASSERT_NE(loadGraph(g), nullptr);
    CallbackRecorder rec(context);
    int job;
    ASSERT_EQ(push({0, 1}, &job), 0);
    ASSERT_EQ(run(), 0);
    const std::vector<CallbackEvent> ready = rec.eventsOf(CallbackEvent::OutputReady);
    ASSERT_EQ(ready.size(), 1u) << "no callback for the output without an image";
    EXPECT_EQ(ready[0].a, 1u);
    OutputDesc d0, d1;
    ASSERT_EQ(quorvelinHandleGetOutputDesc(handle, 0, &d0), 0);
    ASSERT_EQ(quorvelinHandleGetOutputDesc(handle, 1, &d1), 0);
    EXPECT_EQ(d0.status, static_cast<uint32_t>(OutputStatusNone));
    EXPECT_EQ(d1.status, static_cast<uint32_t>(OutputStatusReady));
    EXPECT_EQ(rec.completedJobs(), (std::vector<void*>{&job}));
    TextureDesc t;
    // The fetch range is a first output and a count. Output 0 alone is refused as not ready, and
    // output 1 alone succeeds.
    EXPECT_EQ(quorvelinHandleGetOutputs(handle, 0, 0, 1, &t), ErrorCodeOutputNotReady);
    ASSERT_EQ(quorvelinHandleGetOutputs(handle, 0, 1, 1, &t), 0);
    quorvelinContextTextureRelease(context, &t);
}

TEST_F(SchedulingTest, RedeliveringAnUnfetchedTextureFreesTheOldOne) {
    ValueGraph g;
    g.imageOutput(g.node(flat()));
    ASSERT_NE(loadGraph(g), nullptr);
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(run(), 0);
    // Counted while the first texture is delivered but not fetched, so the baseline includes it.
    // The second delivery allocates a new texture and must free that one for the count to come out
    // the same.
    const uint64_t blocks = testing::RecordingAllocator::outstandingBlocks();
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(testing::RecordingAllocator::outstandingBlocks(), blocks) << "one texture outstanding, not two";
    TextureDesc t;
    ASSERT_EQ(quorvelinHandleGetOutputs(handle, 0, 0, 1, &t), 0);
    EXPECT_EQ(quorvelinContextTextureRelease(context, &t), 0);
    // Releasing the fetched texture gives back exactly one block, so nothing of the replaced
    // texture is left behind.
    EXPECT_EQ(testing::RecordingAllocator::outstandingBlocks(), blocks - 1);
}

TEST_F(SchedulingTest, NumericOutputsTruncateToIntegers) {
    const float nan = std::nanf("");
    struct Case {
        uint8_t type;
        std::vector<float> values;
        std::vector<uint32_t> expected;  // the components read back
    };
    // Negative results are compared as raw 32-bit words, so -2 is expected as 0xFFFFFFFE.
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    // Integer outputs drop the fraction towards zero: -2.9 gives -2 and -0.5 gives 0, where
    // rounding down would give -3 and -1. NaN and values outside the int range give INT_MIN,
    // whatever their sign: 3e9 is above 2147483647 and gives it as well. Float outputs pass
    // through bit for bit, including a NaN and the denormal 1e-40.
    const Case cases[] = {
        {ValueTypeInt, {2.9f, 0, 0, 0}, {2}},
        {ValueTypeInt, {-2.9f, 0, 0, 0}, {u(-2)}},
        {ValueTypeInt2, {-0.5f, 7.99f, 0, 0}, {0, 7}},
        {ValueTypeInt3, {nan, 3e9f, -3e9f, 0}, {u(INT_MIN), u(INT_MIN), u(INT_MIN)}},
        {ValueTypeInt4, {1, 2, 3, -4.5f}, {1, 2, 3, u(-4)}},
        {ValueTypeFloat, {2.9f, 0, 0, 0}, {floatBits(2.9f)}},
        {ValueTypeFloat3, {nan, -2.9f, 1e-40f, 0}, {floatBits(nan), floatBits(-2.9f), floatBits(1e-40f)}},
    };
    for (const Case& c : cases) {
        // The type is a uint8_t, which would otherwise be printed as a character.
        SCOPED_TRACE(static_cast<int>(c.type));
        ValueGraph g;
        // The node has four components in each case; the type of the output decides how many of
        // them are delivered.
        const uint32_t v = g.value("fn_copy_slots16", 4);
        g.output(v, c.type);
        g.input(16, ValueTypeFloat4, {v});
        ASSERT_NE(loadGraph(g), nullptr);
        ASSERT_EQ(setFloats(0, c.values), 0);
        ASSERT_EQ(push({0}), 0);
        ASSERT_EQ(run(), 0);
        std::vector<uint32_t> words = outputWords(0);
        // Drops the words past the components of this type, which are not under test.
        words.resize(c.expected.size());
        EXPECT_EQ(words, c.expected);
        releaseHandle();
    }
}

TEST_F(SchedulingTest, ValueNodesKeepTheirComponentsAsTheFunctionLeftThem) {
    ValueGraph g;
    std::vector<uint32_t> nodes;
    for (uint8_t k = 1; k <= 4; ++k) {
        nodes.push_back(g.value("fn_value_int_words", k));
        // Relies on the float types being numbered in a row from one component to four.
        g.output(nodes.back(), static_cast<uint8_t>(ValueTypeFloat + k - 1));
    }
    const uint32_t pos = g.value("fn_value_position_seed", 4);
    g.output(pos);
    ASSERT_NE(loadGraph(g), nullptr);
    // A null list with count 0 asks for every output; all five are read below.
    ASSERT_EQ(quorvelinHandlePushOutputs(handle, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(run(), 0);
    // Compared as words, because the second and third are NaN patterns when seen as floats and
    // would not even equal themselves. The words must survive without a float conversion.
    const std::vector<uint32_t> all = {7, 0xFFFFFFFFu, 0x7FC00000u, 3};
    for (uint32_t k = 1; k <= 4; ++k) {
        std::vector<uint32_t> expected(all.begin(), all.begin() + k);
        expected.resize(4, 0);  // the components the node does not keep stay 0
        EXPECT_EQ(std::vector<uint32_t>(handle->nodeStates[nodes[k - 1]].values,
                                        handle->nodeStates[nodes[k - 1]].values + 4),
                  expected)
            << k << " components";
        uint32_t out[4] = {};
        // Output k - 1 belongs to the node with k components, so k words are written and the rest
        // of the buffer is not looked at.
        ASSERT_EQ(quorvelinHandleGetOutputs(handle, GetOutputsFlagValue, k - 1, 1, out), 0);
        EXPECT_EQ(std::vector<uint32_t>(out, out + k), std::vector<uint32_t>(all.begin(), all.begin() + k));
    }
    // The function sees position (0, 0), the node's seed (0 here) and its width.
    EXPECT_EQ(outputWords(4), (std::vector<uint32_t>{0, 0, 0, floatBits(16.0f)}));
}

TEST_F(SchedulingTest, ValueFunctionsReadTheirFunctionImages) {
    ValueGraph g;
    const uint32_t small = g.node(flat());
    FlatColorNode big;
    // 32 wide and 64 high, so that swapping width and height would show in the result.
    big.log2Width = 5;
    big.log2Height = 6;
    const uint32_t large = g.node(blobwriter::buildNode(big));
    // The two images are passed as the function's own images while the list of node inputs stays
    // empty. They must still be scheduled before the value node and released after it.
    const uint32_t v = g.value(blobwriter::graphFunction("fn_value_image_sizes"), 4, {}, false,
                               std::vector<uint32_t>{small, large});
    g.output(v);
    ASSERT_NE(loadGraph(g), nullptr);
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(outputFloats(0, 3), (std::vector<float>{16.0f, 64.0f, 32.0f}));
    for (uint32_t n : {small, large}) {
        EXPECT_EQ(handle->nodeStates[n].inputCountAndFlags & NodeStateComputing, 0) << "marks cleared";
        EXPECT_EQ(handle->nodeStates[n].result, nullptr) << "released after use";
    }
}

// ---- Walks over graphs with many paths ----------------------------------------------------

// Layers of two nodes, each reading both nodes of the layer before: 2^layers
// paths from the first layer to the last, so a walk that entered a node once
// per path would never end.
TEST_F(SchedulingTest, WalksVisitEachNodeOnce) {
    constexpr uint32_t kLayers = 48;
    ValueGraph g;
    const uint32_t base = g.node(flat());
    // The first layer reads the base through both of its inputs.
    std::vector<uint32_t> previous = {base, base};
    for (uint32_t layer = 0; layer < kLayers; ++layer) {
        std::vector<uint32_t> current;
        for (int k = 0; k < 2; ++k) current.push_back(g.value("fn_vec0", 1, previous, /*inline=*/true));
        previous = current;
    }
    const uint32_t last = g.value("fn_copy_slots16", 1, previous);
    g.output(last, ValueTypeFloat);
    g.input(16, ValueTypeFloat, {base});
    ASSERT_NE(loadGraph(g), nullptr);

    // A batch whose input reaches every node, and a job that needs them all.
    ASSERT_EQ(setFloats(0, {6.0f}), 0);
    ASSERT_EQ(push({0}), 0);
    // Moves the queued commands into the job list by hand, under the handle's mutex, so that the
    // sets can be inspected before anything runs.
    mutexLock(&handle->handleMutex);
    drainCommands(handle);
    mutexUnlock(&handle->handleMutex);
    // The list keeps the order of the calls: the batch first, then the job.
    RenderJob* batch = handle->jobList;
    ASSERT_NE(batch, nullptr);
    RenderJob* job = batch->next;
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(asInputBatch(batch)->invalidatedNodes.end - asInputBatch(batch)->invalidatedNodes.min,
              handle->nodeCount);
    EXPECT_EQ(job->neededNodes.min, 0u);
    EXPECT_EQ(job->neededNodes.end, handle->nodeCount);
    // With the inline layers out of the set, as after a reader computed them,
    // the base is needed through them alone.
    for (uint32_t n = base + 1; n < last; ++n) clearNeededNode(&job->neededNodes, n);
    EXPECT_EQ(findJobNeedingNode(job, base), job);
    EXPECT_TRUE(isNeededThroughInline(job, base + 1));
    // A mark left behind would make a later walk take the node for already visited and skip it.
    for (uint64_t n = 0; n < handle->nodeCount; ++n)
        EXPECT_EQ(handle->nodeStates[n].inputCountAndFlags & NodeStateWalkMark, 0) << "marks cleared";
    // Once the last node is no longer needed either, nothing needs the base.
    clearNeededNode(&job->neededNodes, last);
    // The base's own bit is still set here, so the answer depends on its readers and not on
    // whether the node itself is in the set.
    EXPECT_EQ(findJobNeedingNode(job, base), nullptr);
    EXPECT_FALSE(isNeededThroughInline(job, base + 1));
    // Puts back what was cleared above, so that the job has its full set of nodes when it runs.
    for (uint64_t n = 0; n < handle->nodeCount; ++n) nodeSetAdd(&job->neededNodes, n);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(outputFloats(0, 1)[0], 6.0f);
}

// ---- A model scheduler on random graphs -----------------------------------------------------

// Which nodes each job computes, from first principles: a job computes, in
// node order, every node its outputs need that is not available; a node is
// available once a job has computed it, until a batch invalidates it or
// anything it reads. Inline nodes are computed inside their readers and are
// never reported on their own.
struct ModelGraph {
    enum Kind { Flat, Affine, Value };
    std::vector<Kind> kinds;
    // Inputs have lower indices than their reader, so ascending node order is a valid order of
    // computation.
    std::vector<std::vector<uint32_t>> inputs;
    std::vector<bool> inlineNodes;
    std::vector<uint32_t> outputNodes;
    std::vector<std::vector<uint32_t>> inputNodes;  // per graph input; empty = every node
};

// push selects the meaning: true reads outputs, a list of output indices, and false reads input,
// the index of the graph input being set.
struct ModelCommand {
    bool push;
    std::vector<uint32_t> outputs;  // push
    uint32_t input = 0;             // set
};

// Returns one list per push, in command order. Commands that set an input add no list, they only
// change what later pushes find available.
std::vector<std::vector<uint32_t>> modelSchedule(const ModelGraph& g, const std::vector<ModelCommand>& commands) {
    const size_t n = g.kinds.size();
    // Reverses the input lists, since invalidation runs from a node to its readers.
    std::vector<std::vector<uint32_t>> successors(n);
    for (size_t i = 0; i < n; ++i)
        for (uint32_t m : g.inputs[i]) successors[m].push_back(static_cast<uint32_t>(i));
    std::vector<bool> available(n, false);
    std::vector<std::vector<uint32_t>> out;
    for (const ModelCommand& c : commands) {
        if (!c.push) {
            // The input's nodes and everything that reads them.
            std::vector<uint32_t> stack = g.inputNodes[c.input];
            if (stack.empty())
                for (uint32_t i = 0; i < n; ++i) stack.push_back(i);
            // Keeps the walk from entering a node again when several paths lead to it.
            std::vector<bool> seen(n, false);
            while (!stack.empty()) {
                const uint32_t i = stack.back();
                stack.pop_back();
                if (seen[i]) continue;
                seen[i] = true;
                available[i] = false;
                for (uint32_t s : successors[i]) stack.push_back(s);
            }
            continue;
        }
        // An ordered set, so that iterating it below yields the nodes in ascending order, the
        // order the engine is expected to run them in.
        std::set<uint32_t> needed;
        std::vector<uint32_t> stack;
        for (uint32_t o : c.outputs) stack.push_back(g.outputNodes[o]);
        while (!stack.empty()) {
            const uint32_t i = stack.back();
            stack.pop_back();
            // An available node ends the walk: what it reads is not needed on its account, even if
            // that was invalidated or never computed for another reader.
            if (available[i] || needed.count(i)) continue;
            needed.insert(i);
            for (uint32_t m : g.inputs[i]) stack.push_back(m);
        }
        std::vector<uint32_t> computed;
        for (uint32_t i : needed) {
            // Inline nodes become available too, although they are left out of the reported list.
            available[i] = true;
            if (!g.inlineNodes[i]) computed.push_back(i);
        }
        // Appended even when empty, so that positions in the result match the count of pushes.
        out.push_back(computed);
    }
    return out;
}

// Builds the same random graph twice, as a model and as a real graph, feeds both the same commands
// and compares the nodes computed for each job.
TEST_F(SchedulingTest, TheEngineComputesWhatAModelSchedulerComputes) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        // Names the seed of a failing graph, which is enough to build it again with the same
        // standard library.
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
        // Returns 0 to k - 1. k must be at least 1, since k - 1 would wrap at 0.
        auto below = [&](uint32_t k) { return std::uniform_int_distribution<uint32_t>(0, k - 1)(random); };

        ModelGraph model;
        ValueGraph g;
        const uint32_t count = 12 + below(20);
        // Affine nodes may read images only, so value nodes are kept out of this list.
        std::vector<uint32_t> imageNodes;
        for (uint32_t i = 0; i < count; ++i) {
            std::vector<uint32_t> in;
            bool isInline = false;
            ModelGraph::Kind kind;
            // The first node is always a flat one, as there is no image to read yet. That also
            // gives below(i) in the value branch an i of at least 1.
            if (imageNodes.empty() || chance(0.25)) {
                kind = ModelGraph::Flat;
                g.node(flat());
            } else if (chance(0.55)) {
                kind = ModelGraph::Affine;
                in.push_back(imageNodes[below(static_cast<uint32_t>(imageNodes.size()))]);
                isInline = chance(0.35);
                g.node(affine(in[0], isInline));
            } else {
                kind = ModelGraph::Value;
                // Up to three inputs, drawn from earlier nodes so that no cycle can arise. A
                // repeated draw is dropped, so there may be fewer.
                for (uint32_t k = below(4); k > 0; --k) {
                    const uint32_t m = below(i);
                    if (!std::count(in.begin(), in.end(), m)) in.push_back(m);
                }
                g.value("fn_copy_slots16", 4, in);
            }
            if (kind != ModelGraph::Value) imageNodes.push_back(i);
            model.kinds.push_back(kind);
            model.inputs.push_back(in);
            model.inlineNodes.push_back(isInline);
        }
        for (uint32_t i = 0; i < count; ++i) {
            // Inline nodes are not computed on their own, so they are not offered as outputs.
            if (model.inlineNodes[i] || !chance(0.4)) continue;
            model.outputNodes.push_back(i);
            if (model.kinds[i] == ModelGraph::Value)
                g.output(i);
            else
                g.imageOutput(i, HostPixelFormatL8);
        }
        // With no output drawn, the last node becomes the only one. If that node is inline the
        // seed is skipped, which is fine here because no handle has been loaded yet.
        if (model.outputNodes.empty()) {
            model.outputNodes.push_back(count - 1);
            if (model.kinds[count - 1] == ModelGraph::Value)
                g.output(count - 1);
            else if (model.inlineNodes[count - 1])
                continue;
            else
                g.imageOutput(count - 1, HostPixelFormatL8);
        }
        for (uint16_t k = 0; k < 3; ++k) {
            std::vector<uint32_t> affected;
            // Inputs 0 and 1 affect one to three nodes. Input 2 is left empty about half the time,
            // which both the model and the graph take to mean every node.
            if (k < 2 || chance(0.5))
                for (uint32_t j = 1 + below(3); j > 0; --j) {
                    const uint32_t m = below(count);
                    if (!std::count(affected.begin(), affected.end(), m)) affected.push_back(m);
                }
            model.inputNodes.push_back(affected);
            g.input(static_cast<uint16_t>(16 + k), ValueTypeFloat, affected, affected.empty());
        }
        ASSERT_NE(loadGraph(g), nullptr);

        std::vector<ModelCommand> commands;
        for (uint32_t k = 4 + below(8); k > 0; --k) {
            ModelCommand c;
            c.push = chance(0.6);
            if (c.push) {
                // The same output may be drawn twice for one job; the delivery check below counts
                // on it being delivered as often as it was listed.
                for (uint32_t j = 1 + below(3); j > 0; --j)
                    c.outputs.push_back(below(static_cast<uint32_t>(model.outputNodes.size())));
            } else {
                c.input = below(3);
            }
            commands.push_back(c);
        }
        CallbackRecorder rec(context);
        std::vector<int> tags(commands.size());
        for (size_t k = 0; k < commands.size(); ++k) {
            if (commands[k].push) {
                ASSERT_EQ(push(commands[k].outputs, &tags[k]), 0);
            } else {
                // The value is always 1, so the engine must invalidate on each set and not only
                // when the value changes, as the model does.
                ASSERT_EQ(setFloats(commands[k].input, {1.0f}), 0);
            }
        }
        // The single run after queuing everything matters: the engine then sees the later jobs and
        // keeps the images they need. The model knows no release, so with a run per command it
        // would still call released images available.
        ASSERT_EQ(run(), 0);

        // The engine's computations, job by job.
        std::map<void*, std::vector<uint32_t>> byJob;
        for (const CallbackEvent& e : rec.eventsOf(CallbackEvent::NodeBegin)) byJob[e.userData].push_back(e.a);
        const std::vector<std::vector<uint32_t>> expected = modelSchedule(model, commands);
        size_t job = 0;
        for (size_t k = 0; k < commands.size(); ++k) {
            if (!commands[k].push) continue;
            // A job that computed nothing has no entry in the map; the lookup creates an empty
            // list, which matches the model's empty one.
            EXPECT_EQ(byJob[&tags[k]], expected[job]) << "job " << job;
            ++job;
        }
        // Every output of every job was delivered, in node order.
        for (size_t k = 0; k < commands.size(); ++k) {
            if (!commands[k].push) continue;
            std::vector<uint32_t> nodes;
            for (const CallbackEvent& e : rec.eventsOf(CallbackEvent::OutputReady))
                if (e.userData == &tags[k]) nodes.push_back(model.outputNodes[e.a]);
            std::vector<uint32_t> wanted;
            for (uint32_t o : commands[k].outputs) wanted.push_back(model.outputNodes[o]);
            // Deliveries come in node order, so the request is sorted before comparing. Duplicates
            // are kept.
            std::sort(wanted.begin(), wanted.end());
            EXPECT_EQ(nodes, wanted) << "outputs of command " << k;
        }
        for (uint32_t o = 0; o < model.outputNodes.size(); ++o) {
            TextureDesc t;
            // An output that was not requested has nothing to fetch, so a failed call is expected
            // here and only fetched textures are released.
            if (quorvelinHandleGetOutputs(handle, 0, o, 1, &t) == 0) quorvelinContextTextureRelease(context, &t);
        }
        releaseHandle();
    }
}

}  // namespace
}  // namespace quorvelin
