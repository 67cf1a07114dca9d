// Resampling over all workers beside OpenCV doing the same work in the same
// run on as many threads: a bilinear rotation (wrapping and with a border), a
// 2:1 reduction and a chain of 2:1 reductions down to 16 x 16, on 4096 x 4096
// Rgba8 and Rgba32F. Outputs are allocated once on both sides, so each side
// times only its computation; "engine_over_opencv" is the ratio of the times.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "core/context.h"
#include "core/image.h"
#include "core/pixel_format.h"
#include "core/pixel_pool.h"
#include "graph/kernel_dispatch.h"
#include "kernels/image/resample.h"
#include "kernels/image/resize.h"
#include "platform/platform.h"

namespace quorvelin {
namespace {

// Each benchmark builds one source image, allocates its outputs, then hands besideOpenCv two
// callables that do the same work, one through engine kernel jobs and one through OpenCV. The
// engine() singleton supplies the context, pixel pool and thread count that the cases share, and
// sets OpenCV to that same thread count. A job counts as done only after finish(), so each engine
// callable queues its jobs and ends with that call; images are released after the last run for the
// same reason. The reported iteration time covers the engine alone, while the counters cover both
// sides.
constexpr uint32_t kLog2Size = 12;
constexpr uint32_t kSize = 1u << kLog2Size;
// The 2:1 kernels need 16 pixels a side; both chains stop there.
constexpr uint32_t kChainLevels = kLog2Size - 4;

// Owns what a kernel job needs when there is no graph handle. Pool and budget are each given the
// other's address on construction, so an Engine must not be moved or copied; engine() keeps it in
// static storage.
struct Engine {
    QuorvelinContext* context = nullptr;
    PixelPool pool{};
    MemoryBudget budget{};
    uint32_t threads = 1;

    Engine() {
        createContext(&context, 0x10000);
        initPixelPool(&pool, nullptr, context, &budget);
        initMemoryBudget(&budget, nullptr, &pool, nullptr);
        enterEngineFloatMode();
        threads = static_cast<uint32_t>(context->workerCount);
        cv::setNumThreads(static_cast<int>(threads));
    }
    // Teardown runs against the order of construction: workers go idle before their jobs are
    // reclaimed, jobs are reclaimed while the pool still exists, and the context goes last.
    ~Engine() {
        waitWorkersIdle(&context->workers);
        reclaimKernelJobs(context, &pool);
        destroyPixelPool(&pool);
        releaseContext(context);
    }
    DispatchTarget target() { return DispatchTarget{context, &pool, threads}; }
    // Makes a square image of 2^log2Size pixels a side; 12 gives 4096. Clearing it also touches
    // its memory before any timing begins. The caller releases it to this pool.
    TiledImage* image(uint32_t log2Size, uint8_t format) {
        TiledImage* i = newTiledImage(context, log2Size, log2Size, format);
        allocImagePixels(&pool, i);
        std::memset(i->pixels, 0, imageByteSize(i));
        return i;
    }
    void queue(KernelJob* job) { submitKernelJob(target(), job); }
    // Sends out what is still batched, waits until the workers are idle, then reclaims the
    // finished jobs. Reclaiming before the wait could take jobs from workers still running them.
    void finish() {
        flushKernelBatch(target());
        waitWorkersIdle(&context->workers);
        reclaimKernelJobs(context, &pool);
    }
};

Engine& engine() {
    static Engine e;
    return e;
}

// One source on both sides: the same pixels, tiled and row-major.
struct Source {
    uint8_t format;
    TiledImage* tiled;
    cv::Mat rows;

    Source(Engine& e, uint8_t f) : format(f), tiled(e.image(kLog2Size, f)) {
        const bool isFloat = f == PixelFormatRgba32F;
        rows.create(static_cast<int>(kSize), static_cast<int>(kSize), isFloat ? CV_32FC4 : CV_8UC4);
        for (uint32_t y = 0; y < kSize; ++y)
            for (uint32_t x = 0; x < kSize; ++x)
                for (uint32_t c = 0; c < 4; ++c) {
                    // A repeatable pattern that differs per channel and wraps at 256: x = 8, y = 0
                    // gives 8 x 3 + 0 + 1 = 25 in channel 0 and 8 x 4 + 0 + 1 = 33 in channel 1.
                    const uint32_t v = (x * (3 + c) + y * (5 + 2 * c) + ((x ^ y) >> 3)) & 255;
                    // The tiled index counts pixels, hence the factor of four values per pixel. It
                    // serves both formats because the pointer type sets the size of a value.
                    const uint64_t i = TiledPixelIndex(x, y, kLog2Size) * 4 + c;
                    if (isFloat) {
                        const float value = static_cast<float>(v) / 255.0f;
                        static_cast<float*>(tiled->pixels)[i] = value;
                        rows.ptr<float>(static_cast<int>(y))[x * 4 + c] = value;
                    } else {
                        static_cast<uint8_t*>(tiled->pixels)[i] = static_cast<uint8_t>(v);
                        rows.ptr<uint8_t>(static_cast<int>(y))[x * 4 + c] = static_cast<uint8_t>(v);
                    }
                }
    }
    ~Source() { releaseImage(&engine().pool, tiled); }
    int matType() const { return rows.type(); }
};

// Times both sides per iteration, engine first, and reports the ratio.
template <typename EngineRun, typename OpenCvRun>
void besideOpenCv(benchmark::State& state, EngineRun engineRun, OpenCvRun openCvRun) {
    engineRun();  // touch every output once on both sides
    openCvRun();
    // Sums over all iterations, so the ratio compares total times; below 1 the engine was faster.
    double engineTime = 0, openCvTime = 0;
    for (auto _ : state) {
        const uint64_t t0 = performanceCounter();
        engineRun();
        const uint64_t t1 = performanceCounter();
        openCvRun();
        const uint64_t t2 = performanceCounter();
        engineTime += bench::seconds(t0, t1);
        openCvTime += bench::seconds(t1, t2);
        state.SetIterationTime(bench::seconds(t0, t1));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["engine_over_opencv"] = engineTime / openCvTime;
    state.counters["engine_ms"] = 1e3 * engineTime / n;
    state.counters["opencv_ms"] = 1e3 * openCvTime / n;
    state.counters["threads"] = engine().threads;
}

// ---- Bilinear rotation ---------------------------------------------------------------
void rotation(benchmark::State& state, uint8_t format, uint32_t edgeFlags) {
    Engine& e = engine();
    Source source(e, format);
    TiledImage* output = e.image(kLog2Size, format);
    TiledImage* matrixImage = newParameterImage(&e.pool);
    // 30 degrees about the centre.
    const double angle = 0.5235987755982988, half = kSize / 2.0;
    // The cosine is about 0.866 and the sine 0.5, so tx = 2048 - (1773.62 - 1024) = 1298.38 and ty
    // = 2048 - (1024 + 1773.62) = -749.62. With these the centre (2048, 2048) maps onto itself.
    const float c = static_cast<float>(std::cos(angle)), s = static_cast<float>(std::sin(angle));
    const float tx = static_cast<float>(half - (c * half - s * half));
    const float ty = static_cast<float>(half - (s * half + c * half));
    // Two rows of four floats, with the translation in the fourth column and the third left at
    // zero.
    const float m[8] = {c, -s, 0.0f, tx, s, c, 0.0f, ty};
    std::memcpy(matrixImage->pixels, m, sizeof(m));
    // Pixel-centred source position m (X + 1/2, Y + 1/2) + t - 1/2 in OpenCV's
    // inverse map, where integer positions are pixel centres.
    const cv::Mat cvMatrix = (cv::Mat_<double>(2, 3) << c, -s, tx + (c - s) / 2.0 - 0.5, s, c,
                              ty + (s + c) / 2.0 - 0.5);
    // Sixteen bytes serve both formats: four floats fill them, four bytes leave the rest zero. The
    // byte colour is the float one times 255, rounded: 0.25 gives 63.75, so 64.
    uint8_t border[16] = {};
    const cv::Scalar cvBorder(0.25, 0.5, 0.75, 1.0);
    if (format == PixelFormatRgba32F) {
        const float b[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        std::memcpy(border, b, 16);
    } else {
        const uint8_t b[4] = {64, 128, 191, 255};
        std::memcpy(border, b, 4);
    }
    // OpenCV takes the border in the units of the pixel type, so byte images get 0 to 255 and
    // float images 0 to 1.
    const cv::Scalar borderScalar = format == PixelFormatRgba32F ? cvBorder : cv::Scalar(64, 128, 191, 255);
    cv::Mat destination(static_cast<int>(kSize), static_cast<int>(kSize), source.matType());
    const bool wrap = !(edgeFlags & EdgeFlagNoWrapX);
    const uint32_t opcode = 0xF00 | (kResampleAffineEntry + KernelVariantIndex(format));
    besideOpenCv(
        state,
        [&] {
            // A new job is made per run, because finish() reclaims it; output, source and matrix
            // are reused across runs.
            KernelJob* job = newKernelJob(e.context, opcode, output, source.tiled, nullptr, matrixImage);
            job->edgeFlags = edgeFlags;
            std::memcpy(job->params, border, 16);
            e.queue(job);
            e.finish();
        },
        [&] {
            cv::warpAffine(source.rows, destination, cvMatrix, destination.size(),
                           cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, wrap ? cv::BORDER_WRAP : cv::BORDER_CONSTANT,
                           borderScalar);
        });
    releaseImage(&e.pool, matrixImage);
    releaseImage(&e.pool, output);
}

// ---- 2:1 reductions --------------------------------------------------------------------
uint32_t reductionOpcode(uint8_t format) { return resizeOpcodes[0] + KernelVariantIndex(format); }

void reduction(benchmark::State& state, uint8_t format) {
    Engine& e = engine();
    Source source(e, format);
    TiledImage* output = e.image(kLog2Size - 1, format);
    cv::Mat destination(static_cast<int>(kSize / 2), static_cast<int>(kSize / 2), source.matType());
    // Both scale factors given to OpenCV are 0, so it derives them from the two sizes; at exactly
    // 2:1 INTER_AREA averages 2 x 2 pixels.
    besideOpenCv(
        state,
        [&] {
            e.queue(newKernelJob(e.context, reductionOpcode(format), output, source.tiled, nullptr, nullptr));
            e.finish();
        },
        [&] { cv::resize(source.rows, destination, destination.size(), 0, 0, cv::INTER_AREA); });
    releaseImage(&e.pool, output);
}

// Every level from the one above it, 2048 down to 16 pixels a side.
void reductionChain(benchmark::State& state, uint8_t format) {
    Engine& e = engine();
    Source source(e, format);
    TiledImage* levels[kChainLevels];
    std::vector<cv::Mat> cvLevels(kChainLevels);
    for (uint32_t i = 0; i < kChainLevels; ++i) {
        // Level i has a side of 4096 >> (i + 1): 2048 for i = 0 and 16 for i = 7, the last of the
        // eight.
        levels[i] = e.image(kLog2Size - 1 - i, format);
        const int side = static_cast<int>(kSize >> (i + 1));
        cvLevels[i].create(side, side, source.matType());
    }
    besideOpenCv(
        state,
        [&] {
            // All eight jobs are queued before the single finish(), so a job can be submitted
            // before the one that writes its source has run. Submission must therefore keep going
            // from the largest level to the smallest.
            TiledImage* from = source.tiled;
            for (TiledImage* level : levels) {
                e.queue(newKernelJob(e.context, reductionOpcode(format), level, from, nullptr, nullptr));
                from = level;
            }
            e.finish();
        },
        [&] {
            const cv::Mat* from = &source.rows;
            for (cv::Mat& level : cvLevels) {
                cv::resize(*from, level, level.size(), 0, 0, cv::INTER_AREA);
                from = &level;
            }
        });
    for (TiledImage* level : levels) releaseImage(&e.pool, level);
}

void rotationWrapRgba8(benchmark::State& s) { rotation(s, PixelFormatRgba8, EdgeFlagBilinear); }
void rotationWrapRgba32F(benchmark::State& s) { rotation(s, PixelFormatRgba32F, EdgeFlagBilinear); }
void rotationBorderRgba8(benchmark::State& s) { rotation(s, PixelFormatRgba8, 7); }
void rotationBorderRgba32F(benchmark::State& s) { rotation(s, PixelFormatRgba32F, 7); }
void reductionRgba8(benchmark::State& s) { reduction(s, PixelFormatRgba8); }
void reductionRgba32F(benchmark::State& s) { reduction(s, PixelFormatRgba32F); }
void reductionChainRgba8(benchmark::State& s) { reductionChain(s, PixelFormatRgba8); }
void reductionChainRgba32F(benchmark::State& s) { reductionChain(s, PixelFormatRgba32F); }

// Manual time makes the library use the value from SetIterationTime; wall time would include the
// OpenCV run of the same iteration.
BENCHMARK(rotationWrapRgba8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(rotationWrapRgba32F)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(rotationBorderRgba8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(rotationBorderRgba32F)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(reductionRgba8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(reductionRgba32F)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(reductionChainRgba8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(reductionChainRgba32F)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvelin

BENCHMARK_MAIN();
