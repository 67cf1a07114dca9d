// The command list: its ring of built-in records, heap records beyond it, and
// the appliers that turn commands into jobs.
#include <gtest/gtest.h>

#include <vector>

#include "render/commands.h"
#include "render/render_jobs.h"
#include "render/test_render_fixture.h"

namespace quorvelin {
namespace {

using testing::RecordingAllocator;
using testing::RenderTest;
using testing::ValueGraph;

// Each test gets a handle on a graph with a single output, and most of them call the internal
// append and drain functions directly, so the ring's cursor, count and records can be compared
// between steps.
class CommandListTest : public RenderTest {
protected:
    void SetUp() override {
        RenderTest::SetUp();
        ValueGraph g;
        g.output(g.value("fn_vec0"));
        ASSERT_NE(loadGraph(g), nullptr);
    }
    CommandList& list() { return handle->commands; }
    // Queues a sync label and returns the append's result. Draining copies the label to
    // handle->syncLabel, so the value left there tells which label was applied last.
    int label(uint64_t value) {
        mutexLock(&handle->handleMutex);
        const int r = appendSyncLabelCommand(handle, value);
        mutexUnlock(&handle->handleMutex);
        return r;
    }
    // Applies the queued commands on the test's own thread, under the handle mutex, so the effects
    // are settled when it returns.
    void drain() {
        mutexLock(&handle->handleMutex);
        drainCommands(handle);
        mutexUnlock(&handle->handleMutex);
    }
    // Built-in record numbers of the queued commands, -1 for a heap record.
    std::vector<int> queued() {
        std::vector<int> out;
        for (Command* c = list().head; c; c = c->next) {
            // A record counts as built in when its address lies inside the array; its distance
            // from the start is then its record number.
            const bool builtIn = c >= list().builtIn && c < list().builtIn + kBuiltInCommandCount;
            out.push_back(builtIn ? static_cast<int>(c - list().builtIn) : -1);
        }
        return out;
    }
};

TEST_F(CommandListTest, ThirtyThreeCommandsFillTheRingAndAllocateOne) {
    // Start the ring away from record 0 so that the records wrap around.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(label(i), 0);
    // Draining gives the five records back but leaves the cursor where it stopped, so the next
    // command takes record 5.
    drain();
    ASSERT_EQ(list().cursor, 5u);
    ASSERT_EQ(list().inUse, 0u);

    // Counted after the first drain, so the later differences come from the 33 labels alone.
    const uint64_t blocks = RecordingAllocator::outstandingBlocks();
    for (uint64_t i = 0; i < 33; ++i) ASSERT_EQ(label(100 + i), 0);
    std::vector<int> expected;
    // The records run from 5 to 31 and then from 0 to 4: i = 26 gives 31, and i = 27 gives 32 % 32
    // = 0.
    for (int i = 0; i < 32; ++i) expected.push_back((5 + i) % 32);
    expected.push_back(-1);
    EXPECT_EQ(queued(), expected);
    EXPECT_EQ(list().inUse, 32u);
    EXPECT_EQ(RecordingAllocator::outstandingBlocks(), blocks + 1);
    // The newest allocation has the size of one Command, which shows that the extra block is the
    // record itself.
    EXPECT_EQ(RecordingAllocator::sizes().back(), sizeof(Command));

    drain();
    // The labels were 100 to 132, and 132 sits in the heap record. Applying the ring first and the
    // heap record last is what leaves this value.
    EXPECT_EQ(handle->syncLabel, 132u) << "every command applied, in order";
    EXPECT_EQ(list().head, nullptr);
    EXPECT_EQ(list().tail, nullptr);
    EXPECT_EQ(list().inUse, 0u);
    // 32 records from 5 make 37, and 37 % 32 = 5. Had the heap record moved the cursor too, it
    // would stand at 6.
    EXPECT_EQ(list().cursor, 5u) << "the cursor is back where it started";
    EXPECT_EQ(RecordingAllocator::outstandingBlocks(), blocks) << "the heap record is freed";
}

TEST_F(CommandListTest, AFailedHeapRecordQueuesNothing) {
    // Uses up the built-in records, so that the next command has to ask for heap memory.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(label(1), 0);
    {
        // The inner block limits the failure to this one append; the allocation of the job block
        // further down has to succeed.
        testing::ScopedFailure failure(0);
        EXPECT_EQ(label(2), ErrorCodeOutOfMemory);
    }
    EXPECT_EQ(queued().size(), 32u);
    // The push-outputs path also frees the block it was given.
    const uint64_t blocks = RecordingAllocator::outstandingBlocks();
    // Allocated after the count was taken: the count returns to its old value only if the failed
    // append frees this block.
    void* block = contextAlloc(context, jobBlockSize(handle, 1), 8);
    {
        testing::ScopedFailure failure(0);
        mutexLock(&handle->handleMutex);
        // The append owns the block even when it fails, so a caller must not free it again after
        // an error.
        EXPECT_EQ(appendPushOutputsCommand(handle, 0, nullptr, 1, nullptr, block), ErrorCodeOutOfMemory);
        mutexUnlock(&handle->handleMutex);
    }
    EXPECT_EQ(RecordingAllocator::outstandingBlocks(), blocks);
    drain();
    // The queued labels were all 1. A 2 here would mean that the rejected label had been queued
    // after all.
    EXPECT_EQ(handle->syncLabel, 1u);
}

// Forty pushes exceed the 32 built-in records, so discarding has to release heap records as well
// as the job blocks that the commands carry.
TEST_F(CommandListTest, DiscardingFreesPreparedJobBlocks) {
    const uint64_t blocks = RecordingAllocator::outstandingBlocks();
    const uint32_t outputs[] = {0};
    for (int i = 0; i < 40; ++i) ASSERT_EQ(quorvelinHandlePushOutputs(handle, 0, outputs, 1, nullptr), 0);
    // Makes sure that the pushes did hold memory; without this the equality after discarding could
    // pass with nothing freed.
    EXPECT_GT(RecordingAllocator::outstandingBlocks(), blocks);
    mutexLock(&handle->handleMutex);
    discardCommands(handle);
    mutexUnlock(&handle->handleMutex);
    EXPECT_EQ(RecordingAllocator::outstandingBlocks(), blocks);
    EXPECT_EQ(handle->jobList, nullptr) << "nothing was applied";
}

TEST_F(CommandListTest, UnknownKindsAreSkipped) {
    mutexLock(&handle->handleMutex);
    // The record is already linked when pushCommand returns, and its kind is filled in afterwards.
    // The mutex stays held throughout so that no drain can see it half written.
    Command* c = pushCommand(&list());
    ASSERT_NE(c, nullptr);
    c->kind = 6;
    // Appended directly because label() would take the mutex again. This label behind the unknown
    // record shows that draining goes on past it.
    ASSERT_EQ(appendSyncLabelCommand(handle, 9), 0);
    drainCommands(handle);
    mutexUnlock(&handle->handleMutex);
    EXPECT_EQ(handle->syncLabel, 9u);
    EXPECT_EQ(handle->jobList, nullptr);
}

// ---- Appliers ---------------------------------------------------------------------

class ApplierTest : public RenderTest {
protected:
    // Outputs 0..2 on value nodes 0..2; input 0 (slot 16) affects node 1.
    void SetUp() override {
        RenderTest::SetUp();
        ValueGraph g;
        for (int i = 0; i < 3; ++i) g.output(g.value("fn_copy_slots16"));
        g.input(16, ValueTypeFloat, {1});
        ASSERT_NE(loadGraph(g), nullptr);
    }
    // Turns commands into jobs without rendering them, so the jobs stay on handle->jobList for the
    // tests to examine.
    void drain() {
        mutexLock(&handle->handleMutex);
        drainCommands(handle);
        mutexUnlock(&handle->handleMutex);
    }
    // The pointers still belong to the handle. Collect them again after a further drain, which can
    // add jobs or drop them.
    std::vector<RenderJob*> jobs() {
        std::vector<RenderJob*> out;
        for (RenderJob* j = handle->jobList; j; j = j->next) out.push_back(j);
        return out;
    }
};

TEST_F(ApplierTest, ByReferenceListsAreCheckedAgainWhenCopied) {
    uint32_t list[] = {2, 0, 1};
    // All three entries are valid at this point, so the push succeeds. By reference, the array is
    // read again at the drain and has to stay alive until then.
    ASSERT_EQ(quorvelinHandlePushOutputs(handle, PushOutputsFlagByReference, list, 3, nullptr), 0);
    // The host changes its list before the loop takes the command: the entry
    // that is no longer an output index is dropped.
    list[1] = 3;
    // Read as a signed number this would be -1 and pass a plain upper-bound check. Only entry 2
    // remains, hence the count of 1.
    list[2] = 0xFFFFFFFFu;
    drain();
    const std::vector<RenderJob*> queuedJobs = jobs();
    ASSERT_EQ(queuedJobs.size(), 1u);
    ASSERT_EQ(queuedJobs[0]->outputCount, 1u);
    EXPECT_EQ(queuedJobs[0]->outputList[0], 2u);
}

TEST_F(ApplierTest, EveryOutputAndPreparedLists) {
    // A null list with count 0 asks for every output, while the third push, with a list and count
    // 0, asks for none.
    ASSERT_EQ(quorvelinHandlePushOutputs(handle, 0, nullptr, 0, nullptr), 0);
    // The repeated 2 is kept: the prepared list is sorted to {0, 2, 2} but not reduced to distinct
    // outputs.
    const uint32_t list[] = {2, 2, 0};
    ASSERT_EQ(quorvelinHandlePushOutputs(handle, 0, list, 3, nullptr), 0);
    ASSERT_EQ(quorvelinHandlePushOutputs(handle, PushOutputsFlagByReference, list, 0, nullptr), 0);
    drain();
    const std::vector<RenderJob*> queuedJobs = jobs();
    ASSERT_EQ(queuedJobs.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(queuedJobs[0]->outputList, queuedJobs[0]->outputList + 3),
              (std::vector<uint32_t>{0, 1, 2}));
    ASSERT_EQ(queuedJobs[1]->outputCount, 3u);
    EXPECT_EQ(std::vector<uint32_t>(queuedJobs[1]->outputList, queuedJobs[1]->outputList + 3),
              (std::vector<uint32_t>{0, 2, 2}))
        << "sorted by node";
    EXPECT_EQ(queuedJobs[2]->outputCount, 0u) << "a job without outputs";
}

TEST_F(ApplierTest, SetInputsGoIntoBatchesOfSixteen) {
    const uint32_t outputs[] = {1};
    ASSERT_EQ(push({1}), 0);
    std::vector<int> users(17);
    // Each entry gets its own address as user pointer, so the test can tell that the seventeenth,
    // users[16], opens the second batch.
    for (int i = 0; i < 17; ++i) ASSERT_EQ(setFloats(0, {static_cast<float>(i)}, &users[i]), 0);
    // The second batch has 15 free places, yet this entry cannot join it because the no-compute
    // flag belongs to a whole batch. Its value is stored all the same.
    ASSERT_EQ(setFloats(0, {99.0f}, nullptr, PushSetInputFlagNoValue), 0);
    ASSERT_EQ(quorvelinHandlePushOutputs(handle, 0, outputs, 1, nullptr), 0);
    drain();
    const std::vector<RenderJob*> queuedJobs = jobs();
    // One push, batches of 16, 1 and 1 entries, and the final push make five jobs in the order
    // they were queued.
    ASSERT_EQ(queuedJobs.size(), 5u);
    EXPECT_FALSE(isInputBatch(queuedJobs[0]));
    ASSERT_TRUE(isInputBatch(queuedJobs[1]));
    ASSERT_TRUE(isInputBatch(queuedJobs[2]));
    ASSERT_TRUE(isInputBatch(queuedJobs[3]));
    EXPECT_FALSE(isInputBatch(queuedJobs[4]));
    EXPECT_EQ(asInputBatch(queuedJobs[1])->entryCount, 16u);
    EXPECT_EQ(asInputBatch(queuedJobs[2])->entryCount, 1u);
    EXPECT_EQ(asInputBatch(queuedJobs[2])->entries[0].userPointer, &users[16]);
    EXPECT_EQ(queuedJobs[2]->flags & RenderJobFlagNoCompute, 0u);
    EXPECT_NE(queuedJobs[3]->flags & RenderJobFlagNoCompute, 0u) << "a no-value entry starts its own batch";
    // Value area B holds the values after every queued batch.
    EXPECT_EQ(testing::bitsFloat(reinterpret_cast<uint32_t*>(valueAreaB(handle))[16]), 99.0f);
}

TEST_F(ApplierTest, FlushDropsEveryJobAndResetsTheQueuedValues) {
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(setFloats(0, {5.0f}), 0);
    ASSERT_EQ(push({1}), 0);
    // The flush is itself a queued command: it takes effect in the drain, after the three commands
    // before it have been applied.
    ASSERT_EQ(quorvelinHandleFlush(handle), 0);
    const uint64_t blocks = RecordingAllocator::outstandingBlocks();
    drain();
    EXPECT_EQ(handle->jobList, nullptr);
    EXPECT_LT(RecordingAllocator::outstandingBlocks(), blocks) << "the job blocks are freed";
    // Area A holds the values in effect and area B those after the queued batches. With the
    // batches gone the two must agree, so the 5 has to vanish from B.
    EXPECT_EQ(std::memcmp(valueAreaA(handle), valueAreaB(handle), valueAreaBytes(handleLayout(handle))), 0);
}

// Without memory for its job, a push of every output completes at once with
// nothing delivered; a set-input behind it takes effect without a batch.
TEST_F(ApplierTest, AJobThatCannotBeAllocatedFailsVisiblyAndTheValueStillTakesEffect) {
    testing::CallbackRecorder rec(context, false);
    int jobTag = 0, setTag = 0;
    // Both commands are queued before the failure begins, so the memory that runs out is what the
    // drain asks for.
    ASSERT_EQ(quorvelinHandlePushOutputs(handle, 0, nullptr, 0, &jobTag), 0);
    ASSERT_EQ(setFloats(0, {1.0f}, &setTag), 0);
    {
        testing::ScopedFailure failure(0);
        drain();
    }
    EXPECT_EQ(handle->jobList, nullptr);
    EXPECT_EQ(handle->commands.head, nullptr);
    // Completions keep the queue order even on this path: the failed job reports first, then the
    // set-input.
    EXPECT_EQ(rec.completedJobs(), (std::vector<void*>{&jobTag, &setTag}));
    for (uint32_t o = 0; o < 3; ++o) {
        OutputDesc d{};
        ASSERT_EQ(quorvelinHandleGetOutputDesc(handle, o, &d), 0);
        EXPECT_EQ(d.status, uint32_t{OutputStatusNone}) << o;
    }
    // No batch is left to carry the value from B to A later, so both areas must hold it already.
    EXPECT_EQ(testing::bitsFloat(reinterpret_cast<uint32_t*>(valueAreaA(handle))[16]), 1.0f);
    EXPECT_EQ(testing::bitsFloat(reinterpret_cast<uint32_t*>(valueAreaB(handle))[16]), 1.0f);
}

// A set-input whose batch cannot be allocated while jobs are queued waits at
// the head of the commands, and so does everything behind it; it is applied
// once memory returns, after the jobs queued before it.
TEST_F(ApplierTest, ASetInputWithoutMemoryForItsBatchWaitsInOrder) {
    // This push still becomes a job in the failing drain, since its block was allocated when it
    // was queued. That job is what forces the set-input to wait.
    ASSERT_EQ(push({1}), 0);
    ASSERT_EQ(setFloats(0, {7.0f}), 0);
    ASSERT_EQ(push({1}), 0);
    {
        testing::ScopedFailure failure(0);
        drain();
    }
    std::vector<RenderJob*> queuedJobs = jobs();
    ASSERT_EQ(queuedJobs.size(), 1u) << "the second push waits behind the set-input";
    ASSERT_NE(handle->commands.head, nullptr);
    EXPECT_EQ(handle->commands.head->kind, uint32_t{CommandKindSetInput});
    // The failure has ended, so this drain retries the waiting set-input and then takes the push
    // behind it.
    drain();
    queuedJobs = jobs();
    ASSERT_EQ(queuedJobs.size(), 3u);
    EXPECT_FALSE(isInputBatch(queuedJobs[0]));
    ASSERT_TRUE(isInputBatch(queuedJobs[1]));
    EXPECT_EQ(asInputBatch(queuedJobs[1])->entryCount, 1u);
    EXPECT_FALSE(isInputBatch(queuedJobs[2]));
    EXPECT_EQ(handle->commands.head, nullptr);
}

// With no job queued the value is applied at once, as its batch would be at
// the head of the list: the values in effect and the completion of its entry.
TEST_F(ApplierTest, ASetInputWithoutMemoryAndNoJobTakesEffectAtOnce) {
    testing::CallbackRecorder rec(context, false);
    // Renders the three outputs with the old value and leaves no job queued, which is the
    // condition for applying a value at once.
    ASSERT_EQ(push({0, 1, 2}), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    int setTag = 0;
    ASSERT_EQ(setFloats(0, {3.0f}, &setTag), 0);
    {
        testing::ScopedFailure failure(0);
        drain();
    }
    EXPECT_EQ(handle->jobList, nullptr);
    EXPECT_EQ(handle->commands.head, nullptr);
    EXPECT_EQ(rec.completedJobs().back(), &setTag);
    EXPECT_EQ(testing::bitsFloat(reinterpret_cast<uint32_t*>(valueAreaA(handle))[16]), 3.0f);
    // Output 1 is on the node that input 0 affects. A result kept from the first render would show
    // the old value here.
    ASSERT_EQ(push({1}), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    EXPECT_EQ(outputFloats(1, 1), (std::vector<float>{3.0f})) << "the next render reads the value";
}

// A value applied with no job behind it is in effect for the next job's
// inputs: a blend that copies its foreground at opacity 1 and its
// background at 0 is reduced by the value set, not by the blob's.
TEST_F(RenderTest, TheNextJobsInputsFollowValuesAppliedWithNoJobBehindThem) {
    ValueGraph g;
    blobwriter::FlatColorNode red, blue;
    red.color = blue.color = true;
    red.log2Width = red.log2Height = blue.log2Width = blue.log2Height = 4;
    red.fillColor = blobwriter::Param::packed(blobwriter::packRgba(255, 0, 0, 255));
    blue.fillColor = blobwriter::Param::packed(blobwriter::packRgba(0, 0, 255, 255));
    blobwriter::BlendNode blend;
    blend.color = true;
    blend.log2Width = blend.log2Height = 4;
    // Red lies behind and blue in front, so the colour of one pixel tells which opacity the blend
    // was given.
    blend.background = g.node(blobwriter::buildNode(red));
    blend.foreground = g.node(blobwriter::buildNode(blue));
    blend.mode = 7;  // copy all channels
    blend.opacity = blobwriter::Param::fromFunction(blobwriter::graphFunction("fn_copy_slots16"));
    blobwriter::NodeSpec spec = blobwriter::buildNode(blend);
    spec.dynamic = true;
    const uint32_t blended = g.node(spec);
    g.imageOutput(blended);
    g.input(16, ValueTypeFloat, {blended});
    // The blob starts the opacity at 0, which would select the red background; the test then sets
    // it to 1.
    g.writer.initialFloat(16, 0.0f);
    ASSERT_NE(loadGraph(g), nullptr);
    ASSERT_EQ(setFloats(0, {1.0f}), 0);
    // Nothing has been pushed yet, so this start applies the value with no job to follow it.
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    TextureDesc t{};
    ASSERT_EQ(quorvelinHandleGetOutputs(handle, 0, 0, 1, &t), 0);
    const auto* p = static_cast<const uint8_t*>(t.pixels);
    // Both sources are flat colours, so the first pixel stands for the image. Red here would mean
    // that the inputs were chosen from the blob's 0.
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), (std::vector<uint8_t>{0, 0, 255, 255})) << "the foreground";
    EXPECT_EQ(quorvelinContextTextureRelease(context, &t), 0);
}

}  // namespace
}  // namespace quorvelin
