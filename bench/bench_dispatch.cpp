// One flush of 16 chained point operations against the same 16 jobs run as
// separate batches.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_support.h"
#include "core/context.h"
#include "core/image.h"
#include "core/pixel_format.h"
#include "core/pixel_pool.h"
#include "graph/kernel_dispatch.h"
#include "kernels/image/resample.h"

namespace quorvelin {
namespace {

// Measures what batching saves: the same chain of 16 copies of a 2048 x 2048 image runs once as a
// single batch and once with a flush after every job. Engine holds the context, the pool and the
// source picture across calls, and its run method does both variants. In both, the workers are
// waited for only once, at the end, so the two timings differ only in the flushes.
constexpr uint32_t kLog2Size = 11;
constexpr uint32_t kJobs = 16;
constexpr uint32_t kCopyRgba8 = 0xF00 | (kCopyTileEntry + 2);

struct Engine {
    QuorvelinContext* context = nullptr;
    PixelPool pool{};
    MemoryBudget budget{};
    TiledImage* source = nullptr;

    Engine() {
        createContext(&context, 0x10000);
        initPixelPool(&pool, nullptr, context, &budget);
        initMemoryBudget(&budget, nullptr, &pool, nullptr);
        enterEngineFloatMode();
        source = newTiledImage(context, kLog2Size, kLog2Size, PixelFormatRgba8);
        allocImagePixels(&pool, source);
        std::memset(source->pixels, 0x77, imageByteSize(source));
    }
    ~Engine() {
        waitWorkersIdle(&context->workers);
        reclaimKernelJobs(context, &pool);
        releaseImage(&pool, source);
        destroyPixelPool(&pool);
        releaseContext(context);
    }
    DispatchTarget target() { return DispatchTarget{context, &pool, static_cast<uint32_t>(context->workerCount)}; }

    // Each job copies its predecessor's output; `separate` flushes after
    // every job so that each runs as a batch of its own.
    void run(bool separate) {
        TiledImage* images[kJobs];
        TiledImage* previous = source;
        // Order matters: job i reads what job i - 1 wrote, and only job 0 reads the source. At 4
        // bytes a pixel each output is 16 MiB, so one run writes 256 MiB.
        for (uint32_t i = 0; i < kJobs; ++i) {
            images[i] = newTiledImage(context, kLog2Size, kLog2Size, PixelFormatRgba8);
            submitKernelJob(target(), newKernelJob(context, kCopyRgba8, images[i], previous, nullptr, nullptr));
            if (separate) flushKernelBatch(target());
            previous = images[i];
        }
        // Starts the whole chain when chained; when separate, the loop has already flushed all 16
        // jobs and nothing new is pending.
        flushKernelBatch(target());
        waitWorkersIdle(&context->workers);
        // Jobs hold pointers to their images, so they are reclaimed before the images are
        // released.
        reclaimKernelJobs(context, &pool);
        for (TiledImage* image : images) releaseImage(&pool, image);
    }
};

Engine& engine() {
    static Engine e;
    return e;
}

void chainedBesideSeparate(benchmark::State& state) {
    Engine& e = engine();
    e.run(false);
    e.run(true);  // warm the pool for both shapes
    double chained = 0, separate = 0;
    for (auto _ : state) {
        const uint64_t t0 = performanceCounter();
        e.run(false);
        const uint64_t t1 = performanceCounter();
        e.run(true);
        const uint64_t t2 = performanceCounter();
        chained += bench::seconds(t0, t1);
        separate += bench::seconds(t1, t2);
        state.SetIterationTime(bench::seconds(t0, t1));
    }
    // Above 1 means that the single batch is faster: 30 ms separate against 20 ms chained gives
    // 1.5.
    state.counters["separate_over_chained"] = separate / chained;
    state.counters["separate_ms"] = 1e3 * separate / static_cast<double>(state.iterations());
}

BENCHMARK(chainedBesideSeparate)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvelin

BENCHMARK_MAIN();
