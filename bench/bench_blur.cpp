// The blur node, radius 50 pixels, on 4096 x 4096 RGBA 8-bit over all
// workers, beside OpenCV's box blur of the same size (101 x 101) over row
// bands of the same picture, row-major, one band per thread on as many
// threads (each band reads the rows around it from the whole picture). Each
// round runs both sides one after another; the ratio is of the medians.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_opencv.h"
#include "bench_support.h"
#include "core/pixel_format.h"
#include "graph/node_executors.h"
#include "graph/node_records.h"

namespace quorvelin {
namespace {

constexpr uint32_t kLog2Size = 12;
constexpr int kSide = 1 << kLog2Size;
constexpr int kRadius = 50;

void blurRgba8(benchmark::State& state) {
    static bench::NodeBench e;
    TiledImage* input = e.image(kLog2Size, kLog2Size, PixelFormatRgba8);
    auto* pixels = static_cast<uint8_t*>(input->pixels);
    for (uint64_t i = 0; i < imageByteSize(input); ++i) pixels[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    NodeInstance node = bench::NodeBench::instance(NodeTypeBlur + 1, kLog2Size, kLog2Size, FormatSelector8);
    node.paramStorage.factorX = node.paramStorage.factorY = 1.0f;
    node.paramStorage.tiling = 3;
    // A radius of 50 * 256 in 1/256 pixel: intensity * 4096 - 127.5.
    node.paramStorage.intensity = (kRadius * 256 + 127.5f) / 4096.0f;
    bench::NodeBench::setInput(&node, 0, input);

    cv::setNumThreads(static_cast<int>(e.threads));
    const cv::Mat source(kSide, kSide, CV_8UC4, input->pixels);
    cv::Mat out(kSide, kSide, CV_8UC4);
    const int bands = static_cast<int>(e.threads);
    const auto openCvBlur = [&] {
        bench::overRowBands(kSide, bands, [&](int first, int end) {
            cv::Mat band = out.rowRange(first, end);
            cv::blur(source.rowRange(first, end), band, cv::Size(2 * kRadius + 1, 2 * kRadius + 1), cv::Point(-1, -1),
                     cv::BORDER_REFLECT);
        });
    };

    enum { Engine, OpenCv };
    bench::Rounds rounds(2);
    bool ok = e.run(executeBlurNode, &node);
    openCvBlur();
    for (auto _ : state) {
        rounds.time(Engine, [&] { ok = e.run(executeBlurNode, &node) && ok; });
        rounds.time(OpenCv, openCvBlur);
        state.SetIterationTime(rounds.sides[Engine].back());
    }
    if (!ok) state.SkipWithError("the blur failed");
    state.counters["engine_ms"] = 1e3 * rounds.medianOf(Engine);
    state.counters["opencv_ms"] = 1e3 * rounds.medianOf(OpenCv);
    state.counters["engine_over_opencv"] = rounds.ratio(Engine, OpenCv);
    state.counters["threads"] = e.threads;
}

BENCHMARK(blurRgba8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);

}  // namespace
}  // namespace quorvelin

BENCHMARK_MAIN();
