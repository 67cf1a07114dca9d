// Render-loop overhead per node: a chain of 1,000 value-function nodes whose
// function is a bare return, rendered synchronously, beside the same chain run
// as a oneTBB flow graph (one continue_node per node calling the same
// function) when the build provides oneTBB (QUORVELIN_BENCH_TBB).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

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

void renderLoopChain(benchmark::State& state) {
    QuorvelinContext* context = nullptr;
    if (quorvelinContextInit(&context) != 0) {
        state.SkipWithError("no context");
        return;
    }
    const blobwriter::Blob blob = chainBlob();
    QuorvelinHandle* handle = nullptr;
    if (quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr) != 0) {
        state.SkipWithError("the blob does not load");
        quorvelinContextRelease(context);
        return;
    }
    const uint32_t output = 0;
    for (auto _ : state) {
        quorvelinHandlePushOutputs(handle, 0, &output, 1, nullptr);
        quorvelinHandleStart(handle, 0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kChainLength);
    quorvelinHandleRelease(handle);
    quorvelinContextRelease(context);
}
BENCHMARK(renderLoopChain)->Unit(benchmark::kMicrosecond);

#if defined(QUORVELIN_BENCH_TBB)
void flowGraphChain(benchmark::State& state) {
    // The same bare return, from executable memory, through the same pointer type.
    const uint32_t offset = blobwriter::graphFunction("fn_ret");
    void* code = execMemoryCreate(blobwriter::graphFunctionBytes(), blobwriter::graphFunctionSize());
    const auto function = reinterpret_cast<CompiledFunction>(static_cast<uint8_t*>(code) + offset);
    alignas(16) static uint8_t env[96];
    alignas(16) static uint8_t pool[1072];

    oneapi::tbb::flow::graph graph;
    using Node = oneapi::tbb::flow::continue_node<oneapi::tbb::flow::continue_msg>;
    std::vector<Node*> nodes;
    for (uint32_t i = 0; i < kChainLength; ++i) {
        nodes.push_back(new Node(graph, [function](const oneapi::tbb::flow::continue_msg&) {
            function(pool, env);
            return oneapi::tbb::flow::continue_msg();
        }));
        if (i) oneapi::tbb::flow::make_edge(*nodes[i - 1], *nodes[i]);
    }
    for (auto _ : state) {
        nodes[0]->try_put(oneapi::tbb::flow::continue_msg());
        graph.wait_for_all();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kChainLength);
    for (Node* n : nodes) delete n;
    execMemoryRelease(code, blobwriter::graphFunctionSize());
}
BENCHMARK(flowGraphChain)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
