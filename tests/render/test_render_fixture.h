// Shared by the command, render-loop, job and node-execution tests: graphs of
// value-function nodes built with the blob writer, a handle over them, and a
// recorder of every callback the render loop makes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "blob_writer.h"
#include "graph/handle.h"
#include "node_builders.h"
#include "quorvelin.h"
#include "render/handle_lifetime.h"
#include "render/test_handle_fixture.h"
#include "support/float_bits.h"

namespace quorvelin::testing {

using blobwriter::graphFunction;


// One callback as the loop made it.
struct CallbackEvent {
    enum Kind { Progress, OutputReady, JobCompleted, NodeBegin, NodeEnd, BudgetExceeded } kind;
    uint32_t a = 0;  // progress position, output index, node index, budget
    uint32_t b = 0;  // progress range
    void* userData = nullptr;
    bool operator==(const CallbackEvent&) const = default;
};

// Records the callbacks of the context it is installed in. One at a time; the
// render thread and the test thread may both touch it.
class CallbackRecorder {
public:
    explicit CallbackRecorder(QuorvelinContext* context, bool nodeCompute = true) : context_(context) {
        current() = this;
        quorvelinContextSetCallback(context, ContextCallbackProgress, reinterpret_cast<void*>(&onProgress));
        quorvelinContextSetCallback(context, ContextCallbackOutputReady, reinterpret_cast<void*>(&onOutputReady));
        quorvelinContextSetCallback(context, ContextCallbackJobCompleted, reinterpret_cast<void*>(&onJobCompleted));
        quorvelinContextSetCallback(context, ContextCallbackBudgetExceeded, reinterpret_cast<void*>(&onBudget));
        if (nodeCompute)
            quorvelinContextSetCallback(context, ContextCallbackNodeCompute, reinterpret_cast<void*>(&onNodeCompute));
    }
    ~CallbackRecorder() {
        for (int slot : {ContextCallbackProgress, ContextCallbackOutputReady, ContextCallbackJobCompleted,
                         ContextCallbackBudgetExceeded, ContextCallbackNodeCompute})
            quorvelinContextSetCallback(context_, slot, nullptr);
        current() = nullptr;
    }

    std::vector<CallbackEvent> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<CallbackEvent> eventsOf(CallbackEvent::Kind kind) const {
        std::vector<CallbackEvent> out;
        for (const CallbackEvent& e : events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    // Nodes in the order their computation began.
    std::vector<uint32_t> computedNodes() const {
        std::vector<uint32_t> out;
        for (const CallbackEvent& e : eventsOf(CallbackEvent::NodeBegin)) out.push_back(e.a);
        return out;
    }
    std::vector<void*> completedJobs() const {
        std::vector<void*> out;
        for (const CallbackEvent& e : eventsOf(CallbackEvent::JobCompleted)) out.push_back(e.userData);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    // Runs on the loop's thread inside the callback, after the event is recorded.
    void onEvent(std::function<void(const CallbackEvent&)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }
    // Waits until an event satisfies the predicate; false after the timeout.
    bool waitFor(std::function<bool(const std::vector<CallbackEvent>&)> done,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(events_); });
    }

private:
    static CallbackRecorder*& current() {
        static CallbackRecorder* recorder = nullptr;
        return recorder;
    }
    static void record(CallbackEvent e) {
        CallbackRecorder* r = current();
        if (!r) return;
        std::function<void(const CallbackEvent&)> hook;
        {
            std::lock_guard<std::mutex> lock(r->mutex_);
            r->events_.push_back(e);
            hook = r->hook_;
        }
        r->changed_.notify_all();
        if (hook) hook(e);
    }
    static void onProgress(QuorvelinHandle*, uint32_t position, uint32_t range) {
        record({CallbackEvent::Progress, position, range, nullptr});
    }
    static void onOutputReady(QuorvelinHandle*, uint32_t output, void* userData) {
        record({CallbackEvent::OutputReady, output, 0, userData});
    }
    static void onJobCompleted(QuorvelinHandle*, void* userData) {
        record({CallbackEvent::JobCompleted, 0, 0, userData});
    }
    static void onBudget(QuorvelinHandle*, uint32_t budget) { record({CallbackEvent::BudgetExceeded, budget, 0}); }
    static void onNodeCompute(QuorvelinHandle*, void* userData, uint32_t after, uint32_t node) {
        record({after ? CallbackEvent::NodeEnd : CallbackEvent::NodeBegin, node, 0, userData});
    }

    QuorvelinContext* context_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<CallbackEvent> events_;
    std::function<void(const CallbackEvent&)> hook_;
};

// A graph of value-function nodes (type 40) and anything else the writer makes.
struct ValueGraph {
    blobwriter::BlobWriter writer;
    ValueGraph() { writer.graphFunctionCode(); }

    // A value node running `function`, keeping `components` result words; its
    // dependency list names `inputs` (which its record does not read).
    uint32_t value(uint32_t function, uint8_t components = 4, std::vector<uint32_t> inputs = {},
                   bool inlineNode = false, std::optional<std::vector<uint32_t>> images = std::nullopt) {
        blobwriter::PixelFunctionNode n;
        n.log2Width = 4;
        n.log2Height = 4;
        n.valueComponents = components;
        n.function = function;
        n.inlineNode = inlineNode;
        n.images = images;
        blobwriter::NodeSpec spec = blobwriter::buildNode(n);
        for (uint32_t i : inputs)
            if (std::find(spec.inputs.begin(), spec.inputs.end(), i) == spec.inputs.end()) spec.inputs.push_back(i);
        return writer.addNode(spec);
    }
    uint32_t value(const char* function, uint8_t components = 4, std::vector<uint32_t> inputs = {},
                   bool inlineNode = false) {
        return value(graphFunction(function), components, inputs, inlineNode);
    }
    uint32_t node(const blobwriter::NodeSpec& spec) { return writer.addNode(spec); }
    // A numeric output of the node; ids are the output's position.
    uint32_t output(uint32_t node, uint8_t valueType = ValueTypeFloat4) {
        return writer.addOutput({.id = nextOutputId++, .valueType = valueType, .node = node});
    }
    uint32_t imageOutput(uint32_t node, uint8_t hostFormat = HostPixelFormatRgba8, uint8_t mipCount = 1) {
        return writer.addOutput(
            {.id = nextOutputId++, .valueType = ValueTypeImage, .hostFormat = hostFormat, .mipCount = mipCount,
             .node = node});
    }
    // An input of `type` at `slot` affecting `nodes` (or every node).
    uint32_t input(uint16_t slot, uint8_t type, std::vector<uint32_t> nodes, bool everyNode = false) {
        return writer.addInput(
            {.id = nextInputId++, .valueType = type, .firstSlot = slot, .everyNode = everyNode, .nodes = nodes});
    }
    blobwriter::Blob build() const { return writer.build(); }

    uint32_t nextOutputId = 1;
    uint32_t nextInputId = 100;
};

// A context with the recording allocator and a handle over a value graph.
class RenderTest : public ContextTest {
protected:
    void TearDown() override {
        releaseHandle();
        ContextTest::TearDown();
    }
    QuorvelinHandle* loadGraph(const ValueGraph& graph, const RenderParams* params = nullptr) {
        releaseHandle();
        blob = graph.build();
        handle = load(blob, params);
        return handle;
    }
    void releaseHandle() {
        if (!handle) return;
        EXPECT_EQ(quorvelinHandleRelease(handle), 0);
        handle = nullptr;
    }
    // The four stored words of numeric output `index`.
    std::vector<uint32_t> outputWords(uint32_t index) {
        uint32_t words[4] = {0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD};
        EXPECT_EQ(quorvelinHandleGetOutputs(handle, GetOutputsFlagValue, index, 1, words), 0);
        return {words[0], words[1], words[2], words[3]};
    }
    std::vector<float> outputFloats(uint32_t index, uint32_t components = 4) {
        std::vector<float> out;
        const std::vector<uint32_t> words = outputWords(index);
        for (uint32_t k = 0; k < components; ++k) out.push_back(bitsFloat(words[k]));
        return out;
    }
    uint32_t state() {
        uint32_t s = 0;
        EXPECT_EQ(quorvelinHandleGetState(handle, nullptr, &s), 0);
        return s;
    }
    int setFloats(uint32_t input, std::vector<float> values, void* user = nullptr, uint32_t flags = 0) {
        const int32_t type = static_cast<int32_t>(ValueTypeFloat + values.size() - 1);
        return quorvelinHandlePushSetInput(handle, flags, input, type, values.data(), user);
    }
    int push(std::vector<uint32_t> outputs, void* user = nullptr, uint32_t flags = 0) {
        return quorvelinHandlePushOutputs(handle, flags, outputs.data(), static_cast<uint32_t>(outputs.size()), user);
    }

    blobwriter::Blob blob;
    QuorvelinHandle* handle = nullptr;
};

// Fails the test and ends the process when a threaded test hangs.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit = std::chrono::seconds(30)) {
        thread_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
                ADD_FAILURE() << "watchdog: the test hung";
                std::fflush(nullptr);
                std::_Exit(3);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace quorvelin::testing
