// The distance node (jump flood, Euclidean, grey float) on a 4096 x 4096 mask
// of scattered discs over all workers, beside OpenCV's exact Euclidean
// distance transform (L2, precise mask) of the same mask on as many threads.
// Each round runs both sides one after another; the ratio is of the medians.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "core/pixel_format.h"
#include "graph/node_executors.h"
#include "graph/node_records.h"

namespace quorvelin {
namespace {

constexpr uint32_t kLog2Size = 12;
constexpr int kSide = 1 << kLog2Size;
constexpr int kDiscs = 300;

void distanceL32F(benchmark::State& state) {
    static bench::NodeBench e;
    TiledImage* mask = e.image(kLog2Size, kLog2Size, PixelFormatL32F);
    // OpenCV measures to the nearest zero: the discs are 0 there, 1 around.
    cv::Mat rows(kSide, kSide, CV_8UC1, cv::Scalar(1));
    uint32_t seed = 7;
    auto next = [&seed](uint32_t range) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % range);
    };
    for (int i = 0; i < kDiscs; ++i)
        cv::circle(rows, cv::Point(next(kSide), next(kSide)), 4 + next(60), cv::Scalar(0), cv::FILLED);
    auto* m = static_cast<float*>(mask->pixels);
    for (uint32_t y = 0; y < kSide; ++y)
        for (uint32_t x = 0; x < kSide; ++x)
            m[TiledPixelIndex(x, y, kLog2Size)] = rows.at<uint8_t>(static_cast<int>(y), static_cast<int>(x)) ? 0.0f : 1.0f;

    NodeInstance node = bench::NodeBench::instance(NodeTypeDistance, kLog2Size, kLog2Size, FormatSelectorFloat);
    node.paramStorage.factorX = node.paramStorage.factorY = 1.0f;
    node.paramStorage.tiling = 3;
    node.paramStorage.maxDistance = 10.0f;
    node.paramStorage.metric = 0;
    bench::NodeBench::setInput(&node, 0, mask);

    cv::setNumThreads(static_cast<int>(e.threads));
    cv::Mat distances(kSide, kSide, CV_32FC1);
    const auto openCv = [&] { cv::distanceTransform(rows, distances, cv::DIST_L2, cv::DIST_MASK_PRECISE); };

    enum { Engine, OpenCv };
    bench::Rounds rounds(2);
    bool ok = e.run(executeDistanceNode, &node);
    openCv();
    for (auto _ : state) {
        rounds.time(Engine, [&] { ok = e.run(executeDistanceNode, &node) && ok; });
        rounds.time(OpenCv, openCv);
        state.SetIterationTime(rounds.sides[Engine].back());
    }
    if (!ok) state.SkipWithError("the distance node failed");
    state.counters["engine_ms"] = 1e3 * rounds.medianOf(Engine);
    state.counters["opencv_ms"] = 1e3 * rounds.medianOf(OpenCv);
    state.counters["engine_over_opencv"] = rounds.ratio(Engine, OpenCv);
    state.counters["threads"] = e.threads;
}

BENCHMARK(distanceL32F)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace
}  // namespace quorvelin

BENCHMARK_MAIN();
