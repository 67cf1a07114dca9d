// Whole-graph scaling: a 12-node graph of 10 node kinds at 4096 x 4096 (two
// pixel functions, blur, levels, HSL, two blends, emboss, normal map, warp,
// sharpen, a rotation) rendered with its RGBA 8-bit output's full mip chain,
// on 1, 2, 4, 8 and all of the CPUs this process may use. The engine takes its
// workers from the affinity mask, so each count runs a context created under
// a mask of that many CPUs. The levels go into host memory handed out through
// the texture callback, allocated and touched once, as a host reusing its
// upload memory would. "speedup_over_1" is the median time on one CPU over
// the median time on this many.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cmath>
#include <vector>

#include "bench_support.h"
#include "node_builders.h"

namespace quorvelin {
namespace {

using namespace blobwriter;

constexpr uint8_t kLog2Size = 12;

template <typename Node>
Node sized(bool color) {
    Node n;
    n.color = color;
    n.log2Width = n.log2Height = kLog2Size;
    n.format = 0;
    return n;
}

Blob scalingGraph() {
    BlobWriter w;
    w.graphFunctionCode();
    w.initialFloat(16, 8.0f);
    auto checker = sized<PixelFunctionNode>(true);
    checker.function = graphFunction("fn_sample_checker");
    const uint32_t colour = w.addNode(buildNode(checker));
    auto rings = sized<PixelFunctionNode>(false);
    rings.function = graphFunction("fn_sample_rings");
    const uint32_t height = w.addNode(buildNode(rings));

    auto blur = sized<BlurNode>(true);
    blur.input = colour;
    blur.tiling = 3;
    blur.intensity = Param::constant({0.5f});
    const uint32_t blurred = w.addNode(buildNode(blur));
    auto levels = sized<LevelsNode>(true);
    levels.input = blurred;
    levels.inLow = Param::constant({0.1f, 0.1f, 0.1f, 0.0f});
    levels.inHigh = Param::constant({0.9f, 0.8f, 0.9f, 1.0f});
    const uint32_t levelled = w.addNode(buildNode(levels));
    auto hsl = sized<HslNode>(true);
    hsl.input = colour;
    hsl.hue = Param::constant({0.3f});
    hsl.saturation = Param::constant({0.6f});
    hsl.lightness = Param::constant({0.5f});
    const uint32_t shifted = w.addNode(buildNode(hsl));
    auto mix = sized<BlendNode>(true);
    mix.background = levelled;
    mix.foreground = shifted;
    mix.opacity = Param::constant({0.5f});
    const uint32_t mixed = w.addNode(buildNode(mix));
    auto emboss = sized<EmbossNode>(true);
    emboss.input0 = mixed;
    emboss.input1 = height;
    emboss.intensity = Param::constant({2.0f});
    emboss.angle = Param::constant({0.125f});
    const uint32_t embossed = w.addNode(buildNode(emboss));
    auto normals = sized<NormalMapNode>(true);
    normals.input = height;
    normals.intensity = Param::constant({1.0f});
    const uint32_t normal = w.addNode(buildNode(normals));
    auto warp = sized<WarpNode>(true);
    warp.input0 = embossed;
    warp.input1 = height;
    warp.intensity = Param::constant({4.0f});
    const uint32_t warped = w.addNode(buildNode(warp));
    auto multiply = sized<BlendNode>(true);
    multiply.background = warped;
    multiply.foreground = normal;
    multiply.mode = 3;
    multiply.opacity = Param::constant({1.0f});
    const uint32_t multiplied = w.addNode(buildNode(multiply));
    auto sharpen = sized<SharpenNode>(true);
    sharpen.input = multiplied;
    sharpen.intensity = Param::constant({0.5f});
    const uint32_t sharpened = w.addNode(buildNode(sharpen));
    auto turn = sized<AffineTransformNode>(true);
    turn.input = sharpened;
    turn.tiling = 3;
    turn.bilinear = true;
    const float a = 0.3f;
    turn.matrixForm = 1;
    turn.matrix = Param::constant({std::cos(a), std::sin(a), -std::sin(a), std::cos(a)});
    turn.offsetForm = 3;
    const uint32_t turned = w.addNode(buildNode(turn));

    OutputSpec out;
    out.id = 1;
    out.hostFormat = 0x00;  // RGBA 8-bit
    out.mipCount = 0;       // the full chain
    out.node = turned;
    w.addOutput(out);
    return w.build();
}

// The first `count` CPUs of the process's mask.
cpu_set_t firstCpus(const cpu_set_t& all, uint32_t count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    uint32_t taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &set);
            ++taken;
        }
    return set;
}

double oneCpuMedian = 0;

struct HostChain {
    std::vector<uint8_t> memory = std::vector<uint8_t>(uint64_t{120} << 20, 1);
    uint64_t cursor = 0;
};
HostChain hostChain;

void* textureAlloc(QuorvelinHandle*, void*, uint32_t, uint32_t, uint64_t*, uint64_t size, uint64_t) {
    if (hostChain.cursor + size > hostChain.memory.size()) return nullptr;
    void* p = hostChain.memory.data() + hostChain.cursor;
    hostChain.cursor += (size + 63) & ~uint64_t{63};
    return p;
}

void wholeGraph(benchmark::State& state) {
    cpu_set_t all;
    sched_getaffinity(0, sizeof all, &all);
    const uint32_t available = static_cast<uint32_t>(CPU_COUNT(&all));
    const uint32_t cpus = state.range(0) == 0 || state.range(0) > available ? available
                                                                               : static_cast<uint32_t>(state.range(0));
    const cpu_set_t mask = firstCpus(all, cpus);
    sched_setaffinity(0, sizeof mask, &mask);  // workers are created under it

    enterEngineFloatMode();
    QuorvelinContext* context = nullptr;
    QuorvelinHandle* handle = nullptr;
    const Blob blob = scalingGraph();
    bool ok = quorvelinContextInit(&context) == 0 &&
              quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr) == 0;
    const uint32_t workers = ok ? static_cast<uint32_t>(context->workerCount) : 0;
    if (ok) quorvelinContextSetCallback(context, ContextCallbackTextureAlloc, reinterpret_cast<void*>(&textureAlloc));
    const auto render = [&] {
        hostChain.cursor = 0;
        const uint32_t output = 0;
        ok = ok && quorvelinHandlePushOutputs(handle, 0, &output, 1, nullptr) == 0 &&
             quorvelinHandleStart(handle, 0) == 0;
        TextureDesc texture{};
        ok = ok && quorvelinHandleGetOutputs(handle, 0, 0, 1, &texture) == 0;
        if (ok) quorvelinContextTextureRelease(context, &texture);
    };
    render();
    bench::Rounds rounds(1);
    for (auto _ : state) {
        rounds.time(0, render);
        state.SetIterationTime(rounds.sides[0].back());
    }
    if (!ok) state.SkipWithError("the graph did not render");
    if (handle) quorvelinHandleRelease(handle);
    if (context) quorvelinContextRelease(context);
    sched_setaffinity(0, sizeof all, &all);

    const double median = rounds.medianOf(0);
    if (cpus == 1) oneCpuMedian = median;
    state.counters["cpus"] = cpus;
    state.counters["workers"] = workers;
    state.counters["median_ms"] = 1e3 * median;
    if (oneCpuMedian > 0) state.counters["speedup_over_1"] = oneCpuMedian / median;
}

// 0 stands for every CPU of the mask; one CPU first, for the speed-ups.
BENCHMARK(wholeGraph)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvelin

BENCHMARK_MAIN();
