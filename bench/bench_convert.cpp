// Format conversion and export to the host layout over all workers, each
// beside a memcpy, over the same workers, of the bytes of the larger image.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_support.h"
#include "core/context.h"
#include "core/image.h"
#include "core/pixel_format.h"
#include "core/pixel_pool.h"
#include "graph/kernel_dispatch.h"

namespace quorvelin {
namespace {

// Times one kernel job over a whole 4096 x 4096 image and, right after it, a parallel memcpy on as
// many threads. The benchmark functions only choose an opcode and two formats; runBesideMemcpy
// makes the images, runs both sides in every iteration and reports the job's time to the library.
// All of them share one Engine, which owns the context, pool and budget and is built on first use.
// A job must be submitted, flushed and waited for before the clock stops, and reclaimed before the
// images it points to are released.
struct Engine {
    QuorvelinContext* context = nullptr;
    PixelPool pool{};
    MemoryBudget budget{};
    uint32_t threads = 1;

    Engine() {
        createContext(&context, 0x10000);
        initPixelPool(&pool, nullptr, context, &budget);
        initMemoryBudget(&budget, nullptr, &pool, nullptr);
        threads = static_cast<uint32_t>(context->workerCount);
        enterEngineFloatMode();
    }
    ~Engine() {
        // Teardown runs against the order of setup: workers go idle first, so no job is running
        // when its record is reclaimed, and the pool goes before the context it was initialised
        // with.
        waitWorkersIdle(&context->workers);
        reclaimKernelJobs(context, &pool);
        destroyPixelPool(&pool);
        releaseContext(context);
    }
    TiledImage* image(uint32_t log2Size, uint8_t format) {
        TiledImage* img = newTiledImage(context, log2Size, log2Size, format);
        allocImagePixels(&pool, img);
        // Writing every byte keeps first-touch page faults out of the timings. The pattern also
        // suits the float formats: 0x3c3c3c3c reads as about 0.0115, an ordinary finite value.
        std::memset(img->pixels, 0x3c, imageByteSize(img));
        return img;
    }
    DispatchTarget target() const { return DispatchTarget{context, const_cast<PixelPool*>(&pool), threads}; }
};

Engine& engine() {
    static Engine e;
    return e;
}


// Runs one job over the whole image per iteration and a memcpy of the larger
// image's bytes beside it; the counter is the job's throughput over memcpy's.
void runBesideMemcpy(benchmark::State& state, uint32_t opcode, uint8_t inFormat, uint8_t outFormat) {
    Engine& e = engine();
    constexpr uint32_t kLog2Size = 12;
    TiledImage* in = e.image(kLog2Size, inFormat);
    TiledImage* out = e.image(kLog2Size, outFormat);
    // Both sides are rated on the larger image, so a conversion to or from RGBA float (16 bytes a
    // pixel, 256 MiB) is held against a 256 MiB copy, not the 64 MiB of its 8-bit side.
    const uint64_t bytes = imageByteSize(in) > imageByteSize(out) ? imageByteSize(in) : imageByteSize(out);
    TiledImage* larger = imageByteSize(in) > imageByteSize(out) ? in : out;
    std::vector<uint8_t> copyTarget(bytes, 0x5a);
    double jobTime = 0, copyTime = 0;
    for (auto _ : state) {
        const uint64_t t0 = performanceCounter();
        KernelJob* job = newKernelJob(e.context, opcode, out, in, nullptr, nullptr);
        submitKernelJob(e.target(), job);
        flushKernelBatch(e.target());
        waitWorkersIdle(&e.context->workers);
        const uint64_t t1 = performanceCounter();
        bench::parallelCopy(e.context, e.threads, copyTarget.data(), static_cast<const uint8_t*>(larger->pixels),
                            bytes);
        const uint64_t t2 = performanceCounter();
        jobTime += bench::seconds(t0, t1);
        copyTime += bench::seconds(t1, t2);
        state.SetIterationTime(bench::seconds(t0, t1));
    }
    // Job records pile up over the loop and are reclaimed here, outside the timed spans.
    reclaimKernelJobs(e.context, &e.pool);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    // Both times cover the same byte count, so memcpy's time over the job's is the ratio of
    // throughputs: 10 ms against 20 ms gives 0.5, half memcpy's speed.
    state.counters["ratio_to_memcpy"] = copyTime / jobTime;
    state.counters["threads"] = e.threads;
    releaseImage(&e.pool, in);
    releaseImage(&e.pool, out);
    releasePixelPool(&e.pool);
}

void convertRgba8ToRgba32F(benchmark::State& state) {
    runBesideMemcpy(state, 0x608, PixelFormatRgba8, PixelFormatRgba32F);
}
void convertRgba32FToRgba8(benchmark::State& state) {
    runBesideMemcpy(state, 0x608, PixelFormatRgba32F, PixelFormatRgba8);
}
void exportLinearRgba8(benchmark::State& state) {
    runBesideMemcpy(state, 0x606, PixelFormatRgba8, PixelFormatRgba8 | LinearLayoutFlag);
}
void exportLinearRgba32F(benchmark::State& state) {
    runBesideMemcpy(state, 0x607, PixelFormatRgba32F, PixelFormatRgba32F | LinearLayoutFlag);
}
void exportLinearL16(benchmark::State& state) {
    runBesideMemcpy(state, 0x604, PixelFormatL16, PixelFormatL16 | LinearLayoutFlag);
}

BENCHMARK(convertRgba8ToRgba32F)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(convertRgba32FToRgba8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(exportLinearRgba8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(exportLinearRgba32F)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(exportLinearL16)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvelin

BENCHMARK_MAIN();
