// Render-loop overhead per node: a chain of 1,000 value-function nodes whose
// function is a bare return, rendered synchronously, beside the same chain run
// as a oneTBB flow graph (one continue_node per node calling the same
// function) when the build provides oneTBB (QUORVELIN_BENCH_TBB). The two are
// timed one after the other in every round; the ratio is of the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_support.h"
#include "blob_writer.h"
#include "node_builders.h"
#include "platform/platform.h"
#include "quorvelin.h"

#if defined(QUORVELIN_BENCH_TBB)
#include <oneapi/tbb/flow_graph.h>
#endif

namespace {

using namespace quorvelin;
using CompiledFunction = void(__attribute__((ms_abi)) *)(const void* constantPool, void* env);

constexpr uint32_t kChainLength = 1000;

blobwriter::Blob chainBlob() {
    blobwriter::BlobWriter w;
    w.graphFunctionCode();
    for (uint32_t i = 0; i < kChainLength; ++i) {
        blobwriter::PixelFunctionNode n;
        n.log2Width = n.log2Height = 4;
        n.valueComponents = 1;
        n.function = blobwriter::graphFunction("fn_ret");
        blobwriter::NodeSpec spec = blobwriter::buildNode(n);
        if (i) spec.inputs.push_back(i - 1);
        w.addNode(spec);
    }
    w.addOutput({.id = 1, .valueType = ValueTypeFloat, .node = kChainLength - 1});
    return w.build();
}

// The chain loaded into a handle; render() pushes its output and renders it
// on this thread.
struct EngineChain {
    QuorvelinContext* context = nullptr;
    QuorvelinHandle* handle = nullptr;
    blobwriter::Blob blob = chainBlob();
    bool ok = false;
    EngineChain() {
        ok = quorvelinContextInit(&context) == 0 &&
             quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr) == 0;
    }
    ~EngineChain() {
        if (handle) quorvelinHandleRelease(handle);
        if (context) quorvelinContextRelease(context);
    }
    void render() {
        const uint32_t output = 0;
        ok = ok && quorvelinHandlePushOutputs(handle, 0, &output, 1, nullptr) == 0 &&
             quorvelinHandleStart(handle, 0) == 0;
    }
};

#if defined(QUORVELIN_BENCH_TBB)
// The same bare return, from executable memory, through the same pointer
// type, one continue_node per node.
struct FlowGraphChain {
    using Node = oneapi::tbb::flow::continue_node<oneapi::tbb::flow::continue_msg>;
    void* code = execMemoryCreate(blobwriter::graphFunctionBytes(), blobwriter::graphFunctionSize());
    CompiledFunction function =
        reinterpret_cast<CompiledFunction>(static_cast<uint8_t*>(code) + blobwriter::graphFunction("fn_ret"));
    oneapi::tbb::flow::graph graph;
    std::vector<Node*> nodes;
    FlowGraphChain() {
        alignas(16) static uint8_t env[96];
        alignas(16) static uint8_t pool[1072];
        for (uint32_t i = 0; i < kChainLength; ++i) {
            nodes.push_back(new Node(graph, [f = function](const oneapi::tbb::flow::continue_msg&) {
                f(pool, env);
                return oneapi::tbb::flow::continue_msg();
            }));
            if (i) oneapi::tbb::flow::make_edge(*nodes[i - 1], *nodes[i]);
        }
    }
    ~FlowGraphChain() {
        for (Node* n : nodes) delete n;
        execMemoryRelease(code, blobwriter::graphFunctionSize());
    }
    void render() {
        nodes[0]->try_put(oneapi::tbb::flow::continue_msg());
        graph.wait_for_all();
    }
};
#endif

void renderLoopChain(benchmark::State& state) {
    EngineChain engine;
#if defined(QUORVELIN_BENCH_TBB)
    FlowGraphChain flow;
    flow.render();
#endif
    engine.render();
    enum { Engine, FlowGraph };
    bench::Rounds rounds(2);
    for (auto _ : state) {
        rounds.time(Engine, [&] { engine.render(); });
#if defined(QUORVELIN_BENCH_TBB)
        rounds.time(FlowGraph, [&] { flow.render(); });
#endif
    }
    if (!engine.ok) state.SkipWithError("the chain did not render");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kChainLength);
    state.counters["engine_ns_per_node"] = 1e9 * rounds.medianOf(Engine) / kChainLength;
#if defined(QUORVELIN_BENCH_TBB)
    state.counters["flow_graph_ns_per_node"] = 1e9 * rounds.medianOf(FlowGraph) / kChainLength;
    state.counters["engine_over_flow_graph"] = rounds.ratio(Engine, FlowGraph);
#endif
}
BENCHMARK(renderLoopChain)->Unit(benchmark::kMicrosecond)->Iterations(3001);

}  // namespace

BENCHMARK_MAIN();
