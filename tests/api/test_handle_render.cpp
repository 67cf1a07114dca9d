// A host's whole road through the interface: numeric outputs pushed, rendered
// on the calling thread or on a render thread, inputs set between renders,
// and every value read back with its callbacks.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "render/test_render_fixture.h"

namespace quorvelin {
namespace {

using testing::bitsFloat;
using testing::CallbackEvent;
using testing::CallbackRecorder;
using testing::floatBits;
using testing::RenderTest;
using testing::ValueGraph;
using testing::Watchdog;

// The bool parameter picks the thread: false renders inside the start call itself, true hands the
// work to a render thread. The test bodies are the same for both, so results and callback order
// must not depend on the thread.
class HandleRenderTest : public RenderTest, public ::testing::WithParamInterface<bool> {
protected:
    bool async() const { return GetParam(); }
    // Renders what is queued and waits until the loop has ended.
    void render(CallbackRecorder& rec, size_t jobs) {
        // Without the async flag the start call does the rendering and returns when the loop has
        // ended, so nothing needs waiting for. A failed ASSERT here leaves just this helper; the
        // calling test carries on.
        ASSERT_EQ(quorvelinHandleStart(handle, async() ? StartFlagAsync : 0), 0);
        if (async()) {
            // The count covers everything the recorder has seen since it was created, so jobs is a
            // running total for that recorder and not the number queued since the last render.
            ASSERT_TRUE(rec.waitFor([&](const std::vector<CallbackEvent>& events) {
                return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const CallbackEvent& e) {
                           return e.kind == CallbackEvent::JobCompleted;
                       })) >= jobs;
            }));
            // The last job's callback can arrive before the loop clears its started flag, so the
            // flag is polled as well. The bound of 10000 sleeps of 1 ms gives up after roughly ten
            // seconds, and the check below then fails.
            for (int i = 0; i < 10000 && (state() & StateFlagStarted); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(state() & StateFlagStarted, 0u);
    }
};

// Outputs of every numeric type; each node copies the four words of its input.
TEST_P(HandleRenderTest, OneToFourFloatsOrIntegersReachTheHost) {
    Watchdog watchdog;
    struct Output {
        uint8_t type;
        uint8_t components;
    };
    const Output outputs[] = {
        {ValueTypeFloat, 1}, {ValueTypeFloat2, 2}, {ValueTypeFloat3, 3}, {ValueTypeFloat4, 4},
        {ValueTypeInt, 1},   {ValueTypeInt2, 2},   {ValueTypeInt3, 3},   {ValueTypeInt4, 4},
    };
    ValueGraph g;
    // One node and one output per table row, in table order, so index k below means the same row
    // in outputs[] and in the handle.
    for (const Output& o : outputs) {
        const uint32_t node = g.value("fn_copy_slots16", o.components);
        g.output(node, o.type);
    }
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < 8; ++i) all.push_back(i);
    // The input covers slots 16 to 19 and lists nodes 0 to 7 as affected, so setting it makes all
    // eight copies due again in the second pass.
    g.input(16, ValueTypeFloat4, all);
    // The fractions tell truncation from rounding: 3.75 must become 3 and -4.9 must become -4,
    // where rounding would give 4 and -5.
    g.writer.initialFloat(16, 1.5f).initialFloat(17, -2.5f).initialFloat(18, 3.75f).initialFloat(19, -4.9f);
    ASSERT_NE(loadGraph(g), nullptr);

    // The first pass reads the initial values stored in the blob, the second the values set
    // through the interface on the same handle. The recorder is new in each pass, so its event
    // counts start again from zero.
    for (const float scale : {1.0f, 10.0f}) {
        SCOPED_TRACE(scale);
        CallbackRecorder rec(context, false);
        int job;
        if (scale != 1.0f) {
            ASSERT_EQ(setFloats(0, {1.5f * scale, -2.5f * scale, 3.75f * scale, -4.9f * scale}), 0);
        }
        // A null list with count 0 asks for all outputs, which the eight output-ready events
        // expected below confirm.
        ASSERT_EQ(quorvelinHandlePushOutputs(handle, 0, nullptr, 0, &job), 0);
        // Setting the input queues a job of its own ahead of the pushed one, so the second pass
        // has two jobs to wait for.
        render(rec, scale == 1.0f ? 1 : 2);
        const float in[4] = {1.5f * scale, -2.5f * scale, 3.75f * scale, -4.9f * scale};
        for (uint32_t k = 0; k < 8; ++k) {
            // The fill pattern shows which words were written: for a Float2 output, words 2 and 3
            // must still hold 0xAAAAAAAA after the call.
            uint32_t out[4] = {0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu};
            ASSERT_EQ(quorvelinHandleGetOutputs(handle, GetOutputsFlagValue, k, 1, out), 0);
            for (uint32_t c = 0; c < 4; ++c) {
                if (c >= outputs[k].components) {
                    EXPECT_EQ(out[c], 0xAAAAAAAAu) << "only the type's components are written";
                } else if (outputs[k].type == ValueTypeInt || outputs[k].type >= ValueTypeInt2) {
                    // The C++ cast drops the fraction toward zero, which is the conversion
                    // expected of the handle: in the second pass 37.5 gives 37.
                    EXPECT_EQ(static_cast<int32_t>(out[c]), static_cast<int32_t>(in[c])) << k << "/" << c;
                } else {
                    // Exact comparison is right here, because the value is copied and never
                    // recalculated.
                    EXPECT_EQ(bitsFloat(out[c]), in[c]) << k << "/" << c;
                }
            }
            OutputDesc desc;
            ASSERT_EQ(quorvelinHandleGetOutputDesc(handle, k, &desc), 0);
            EXPECT_EQ(desc.status, static_cast<uint32_t>(OutputStatusReady));
        }
        // One output-ready per output with the job's user data, then the job.
        std::vector<CallbackEvent> tail;
        // Other kinds of event, such as node begins, are left out so that the comparison covers
        // just the order of outputs and jobs.
        for (const CallbackEvent& e : rec.events())
            if (e.kind == CallbackEvent::OutputReady || e.kind == CallbackEvent::JobCompleted) tail.push_back(e);
        std::vector<CallbackEvent> expected;
        for (uint32_t k = 0; k < 8; ++k) expected.push_back({CallbackEvent::OutputReady, k, 0, &job});
        expected.push_back({CallbackEvent::JobCompleted, 0, 0, &job});
        // Jobs finish in the order they were queued, so the one made by setting the input comes
        // first. It was given no user data, hence the null pointer.
        if (scale != 1.0f) expected.insert(expected.begin(), {CallbackEvent::JobCompleted, 0, 0, nullptr});
        EXPECT_EQ(tail, expected);
    }
}

TEST_P(HandleRenderTest, OutputsByIdAndTheJobAtTheHead) {
    Watchdog watchdog;
    ValueGraph g;
    const uint32_t a = g.value("fn_vec0", 2), b = g.value("fn_vec1", 1);
    g.output(a, ValueTypeFloat2);  // id 1
    g.output(b, ValueTypeInt);     // id 2
    ASSERT_NE(loadGraph(g), nullptr);
    CallbackRecorder rec(context);
    int job;
    // Starts as null, so the test also fails if the callback never sees node b begin.
    void* headAtCompute = nullptr;
    // The state is asked for from inside a callback, while the node is being computed. The job
    // must still be at the head of the queue then, which means it is not taken off before its work
    // is done.
    rec.onEvent([&](const CallbackEvent& e) {
        if (e.kind == CallbackEvent::NodeBegin && e.a == b) quorvelinHandleGetState(handle, &headAtCompute, nullptr);
    });
    // Id 2 belongs to the output at index 1. Reading the list as indices would not find this
    // output, so the two ways of addressing cannot be confused unnoticed.
    const uint32_t ids[] = {2};
    ASSERT_EQ(quorvelinHandlePushOutputs(handle, PushOutputsFlagById, ids, 1, &job), 0);
    render(rec, 1);
    EXPECT_EQ(headAtCompute, &job);
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{b})) << "only what the job asks for";
    uint32_t out[4] = {};
    ASSERT_EQ(quorvelinHandleGetOutputs(handle, GetOutputsFlagById | GetOutputsFlagValue, 2, 0, out), 0);
    EXPECT_EQ(out[0], 1101u);
    // Index 0 is the output of node a, which the job did not ask for. The same array still holds
    // 1101 from the call above, so a zero proves that the call wrote to it.
    ASSERT_EQ(quorvelinHandleGetOutputs(handle, GetOutputsFlagValue, 0, 1, out), 0);
    EXPECT_EQ(out[0], 0u) << "never computed: still zero";
    // Without the value flag the call asks for an image, and index 1 is a numeric output.
    EXPECT_EQ(quorvelinHandleGetOutputs(handle, 0, 1, 1, out), ErrorCodeTypeMismatch) << "not an image";
}

INSTANTIATE_TEST_SUITE_P(Threads, HandleRenderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "RenderThread" : "CallingThread";
                         });

class HandleRenderEdgeTest : public RenderTest {};

TEST_F(HandleRenderEdgeTest, ReleaseFreesTexturesTheHostNeverFetched) {
    ValueGraph g;
    blobwriter::FlatColorNode f;
    // Sizes are base-2 logarithms, so this is a 32 by 32 image.
    f.log2Width = f.log2Height = 5;
    g.imageOutput(g.node(blobwriter::buildNode(f)), HostPixelFormatRgba8, 0);
    ASSERT_NE(loadGraph(g), nullptr);
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    // The image is rendered and ready, but the test never fetches it. Its texture therefore still
    // belongs to the handle, and the tear-down has to free it.
    OutputDesc desc;
    ASSERT_EQ(quorvelinHandleGetOutputDesc(handle, 0, &desc), 0);
    ASSERT_EQ(desc.status, static_cast<uint32_t>(OutputStatusReady));
    // The fixture's tear-down finds nothing outstanding once the context is gone.
}

TEST_F(HandleRenderEdgeTest, StartOnAStartedRenderThreadSetsKeepAlive) {
    Watchdog watchdog;
    ValueGraph g;
    g.output(g.value("fn_vec0"));
    ASSERT_NE(loadGraph(g), nullptr);
    // Nothing is queued, so keep-alive is what holds the loop open. The two busy answers below
    // rely on the thread still being started.
    ASSERT_EQ(quorvelinHandleStart(handle, StartFlagAsync | StartFlagKeepAlive), 0);
    EXPECT_EQ(quorvelinHandleStart(handle, StartFlagKeepAlive), ErrorCodeHandleBusy);
    EXPECT_NE(state() & StateFlagKeepAlive, 0u);
    // A started handle refuses to be released; it has to be stopped first.
    EXPECT_EQ(quorvelinHandleRelease(handle), ErrorCodeHandleBusy);
    ASSERT_EQ(quorvelinHandleStop(handle, 0), 0);
    EXPECT_EQ(state() & StateFlagStarted, 0u) << "a waiting stop returns once the loop has applied it";
}

}  // namespace
}  // namespace quorvelin
