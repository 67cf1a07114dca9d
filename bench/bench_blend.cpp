// The blend node on 4096 x 4096 RGBA 8-bit over all workers, beside a memcpy
// of the output's bytes over the same workers and OpenCV's addWeighted of the
// same bytes read as rows, over row bands on as many threads. Normal (copy at half
// opacity) and multiply, each with an opaque foreground and with one whose
// alpha varies per pixel; the node keeps the background alpha and weights by
// the foreground alpha, as a blend node does by default; two more composite
// the translucent foreground's alpha instead. Each round runs the
// three sides one after another; the ratios are of the medians.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "bench_opencv.h"
#include "bench_support.h"
#include "core/pixel_format.h"
#include "graph/node_executors.h"
#include "graph/node_records.h"
#include "kernels/colour/blend.h"

namespace quorvelin {
namespace {

constexpr uint32_t kLog2Size = 12;
constexpr int kSide = 1 << kLog2Size;
constexpr uint32_t kAlphaComposite = 2u << 5;  // the node's alpha rule in its flags

bench::NodeBench& engine() {
    static bench::NodeBench e;
    return e;
}

void fillPicture(uint8_t* pixels, uint64_t bytes, uint32_t seed, bool opaque) {
    uint32_t state = seed;
    for (uint64_t i = 0; i < bytes; ++i) {
        state = state * 1664525u + 1013904223u;
        pixels[i] = (opaque && (i & 3) == 3) ? 255 : static_cast<uint8_t>(state >> 24);
    }
}

void blend(benchmark::State& state, uint32_t mode, float opacity, bool opaque, uint32_t flags = 0) {
    bench::NodeBench& e = engine();
    TiledImage* background = e.image(kLog2Size, kLog2Size, PixelFormatRgba8);
    TiledImage* foreground = e.image(kLog2Size, kLog2Size, PixelFormatRgba8);
    const uint64_t bytes = imageByteSize(background);
    fillPicture(static_cast<uint8_t*>(background->pixels), bytes, 1, true);
    fillPicture(static_cast<uint8_t*>(foreground->pixels), bytes, 2, opaque);
    NodeInstance node = bench::NodeBench::instance(NodeTypeBlend + 1, kLog2Size, kLog2Size, FormatSelector8);
    node.paramStorage.blendMode = mode;
    node.paramStorage.opacity = opacity;
    node.paramStorage.blendFlags = flags;
    bench::NodeBench::setInput(&node, 0, background);
    bench::NodeBench::setInput(&node, 1, foreground);

    cv::setNumThreads(static_cast<int>(e.threads));
    const cv::Mat cvBackground(kSide, kSide, CV_8UC4, background->pixels);
    const cv::Mat cvForeground(kSide, kSide, CV_8UC4, foreground->pixels);
    cv::Mat cvOut(kSide, kSide, CV_8UC4);
    std::vector<uint8_t> copySource(bytes, 0x3c), copyTarget(bytes, 0x5a);

    enum { Engine, Copy, OpenCv };
    bench::Rounds rounds(3);
    bool ok = e.run(executeBlendNode, &node);  // every output touched once
    for (auto _ : state) {
        rounds.time(Engine, [&] { ok = e.run(executeBlendNode, &node) && ok; });
        rounds.time(Copy, [&] { bench::parallelCopy(e.context, e.threads, copyTarget.data(), copySource.data(), bytes); });
        rounds.time(OpenCv, [&] {
            bench::overRowBands(kSide, static_cast<int>(e.threads), [&](int first, int end) {
                cv::Mat band = cvOut.rowRange(first, end);
                cv::addWeighted(cvBackground.rowRange(first, end), 1.0 - opacity, cvForeground.rowRange(first, end),
                                opacity, 0.0, band);
            });
        });
        state.SetIterationTime(rounds.sides[Engine].back());
    }
    if (!ok) state.SkipWithError("the blend failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["engine_ms"] = 1e3 * rounds.medianOf(Engine);
    state.counters["engine_over_memcpy"] = rounds.ratio(Engine, Copy);
    state.counters["engine_over_addWeighted"] = rounds.ratio(Engine, OpenCv);
    state.counters["threads"] = e.threads;
}

void normalOpaqueRgba8(benchmark::State& s) { blend(s, BlendModeCopy, 0.5f, true); }
void normalTranslucentRgba8(benchmark::State& s) { blend(s, BlendModeCopy, 0.5f, false); }
void multiplyOpaqueRgba8(benchmark::State& s) { blend(s, BlendModeMultiply, 1.0f, true); }
void multiplyTranslucentRgba8(benchmark::State& s) { blend(s, BlendModeMultiply, 1.0f, false); }
// Alpha compositing instead of the foreground-alpha weight.
void normalCompositeRgba8(benchmark::State& s) { blend(s, BlendModeCopy, 0.5f, false, kAlphaComposite); }
void multiplyCompositeRgba8(benchmark::State& s) { blend(s, BlendModeMultiply, 1.0f, false, kAlphaComposite); }

BENCHMARK(normalOpaqueRgba8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(31);
BENCHMARK(normalTranslucentRgba8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(31);
BENCHMARK(multiplyOpaqueRgba8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(31);
BENCHMARK(multiplyTranslucentRgba8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(31);
BENCHMARK(normalCompositeRgba8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(31);
BENCHMARK(multiplyCompositeRgba8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(31);

}  // namespace
}  // namespace quorvelin

BENCHMARK_MAIN();
