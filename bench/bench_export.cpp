// Output export of a full mip chain of a 4096 x 4096 image over all workers,
// beside OpenCV building the same chain on as many threads (level 0 copied
// out row-major, then each level an area reduction of the one above, written
// into host memory laid out as the engine's), and beside a memcpy, over the
// same workers, of the chain's bytes. The levels go into host memory given
// through the texture callback, allocated and touched once, as the other
// sides' destinations are.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.h"
#include "blob_writer.h"
#include "core/context.h"
#include "core/image.h"
#include "core/pixel_format.h"
#include "core/pixel_pool.h"
#include "graph/handle.h"
#include "graph/image_ops.h"
#include "graph/output_export.h"
#include "platform/platform.h"
#include "quorvelin.h"

namespace quorvelin {
namespace {

// Compares the engine's export of a whole mip chain with OpenCV building the same chain and with a
// plain parallel copy of as many bytes. exportChain fills a working image, sizes the host memory
// from the export format's own level sizes and installs textureAlloc, which hands out pieces of
// the global hostChain. Every round rewinds that memory, then times the three sides in turn. The
// Engine struct exists to provide a context and a handle, whose pixel pool backs the working
// image.
constexpr uint32_t kLog2Size = 12;

struct HostChain {
    std::vector<uint8_t> memory;
    uint64_t cursor = 0;
};
HostChain hostChain;

// A bump allocator that uses only the size it is asked for. Its state sits in a global because it
// reads nothing from its other arguments. Each piece is rounded up to a multiple of 64 bytes, so a
// request for 100 moves the cursor by 128. It does not check the end of the buffer: exportChain
// must have sized it with the same rounding and must reset the cursor before each export.
void* textureAlloc(QuorvelinHandle*, void*, uint32_t, uint32_t, uint64_t*, uint64_t size, uint64_t) {
    void* p = hostChain.memory.data() + hostChain.cursor;
    hostChain.cursor += (size + 63) & ~uint64_t{63};
    return p;
}

struct Engine {
    QuorvelinContext* context = nullptr;
    QuorvelinHandle* handle = nullptr;
    blobwriter::Blob blob;
    uint32_t threads = 1;

    Engine() {
        enterEngineFloatMode();
        quorvelinContextInit(&context);
        // A blob with a single node is enough to initialise a handle; the node itself is not run
        // here. The blob is a member, so its bytes stay in place until the destructor body has
        // released the handle.
        blobwriter::BlobWriter writer;
        writer.addNode(blobwriter::nodeRecordHead(12, 4, 4));
        blob = writer.build();
        quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr);
        threads = static_cast<uint32_t>(context->workerCount);
    }
    ~Engine() {
        quorvelinHandleRelease(handle);
        quorvelinContextRelease(context);
    }
};

Engine& engine() {
    static Engine e;
    return e;
}


void exportChain(benchmark::State& state, uint8_t workingFormat, uint32_t hostCode) {
    Engine& e = engine();
    TiledImage* image = newTiledImage(e.context, kLog2Size, kLog2Size, workingFormat);
    allocImagePixels(&e.handle->pixelPool, image);
    auto* pixels = static_cast<uint8_t*>(image->pixels);
    for (uint64_t i = 0; i < imageByteSize(image); ++i) pixels[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
    // The byte pattern above would read as arbitrary floats, NaNs and infinities among them, so
    // float images are refilled with a repeating ramp from 0 to 1023/1024.
    if (isFloatFormat(workingFormat)) {
        auto* f = static_cast<float*>(image->pixels);
        for (uint64_t i = 0; i < imageByteSize(image) / 4; ++i) f[i] = static_cast<float>(i & 1023) / 1024.0f;
    }

    const uint32_t formatWord = hostCode << 4;
    const ExportFormat format = decodeExportFormat(formatWord);
    const uint32_t levels = exportMipCount(format, kLog2Size, kLog2Size);
    // Two totals over the levels: bytes is the packed data alone, which the memcpy side copies;
    // room adds the 64-byte rounding that textureAlloc applies and so bounds how far the cursor
    // moves in one chain.
    uint64_t bytes = 0, room = 0;
    for (uint32_t i = 0; i < levels; ++i) {
        const uint64_t size = exportLevel(format, kLog2Size, kLog2Size, i).packedSize;
        bytes += size;
        room += (size + 63) & ~uint64_t{63};
    }
    hostChain.memory.assign(room + 64, 0);
    std::vector<uint8_t> copySource(bytes, 0x3c), copyTarget(bytes, 0x5a);
    e.context->callbacks[ContextCallbackTextureAlloc] = reinterpret_cast<void*>(&textureAlloc);

    // OpenCV's side: the same picture row-major, and its levels over memory
    // of the same layout as the texture callback hands out.
    cv::setNumThreads(static_cast<int>(e.threads));
    const int type = isFloatFormat(workingFormat) ? CV_32FC4 : CV_8UC4;
    const int side = 1 << kLog2Size;
    cv::Mat rows(side, side, type);
    cv::randu(rows, cv::Scalar::all(0), cv::Scalar::all(isFloatFormat(workingFormat) ? 1.0 : 255.0));
    std::vector<uint8_t> cvMemory(room + 64, 0);
    std::vector<cv::Mat> cvLevels;
    // Wraps each level around its slot in cvMemory, stepping by the same rounded sizes as
    // textureAlloc. Level 3, for instance, is 4096 >> 3 = 512 pixels on a side; the lower bound of
    // 1 keeps a level from becoming empty.
    for (uint64_t i = 0, offset = 0; i < levels; ++i) {
        const int levelSide = std::max(side >> i, 1);
        cvLevels.emplace_back(levelSide, levelSide, type, cvMemory.data() + offset);
        offset += (exportLevel(format, kLog2Size, kLog2Size, static_cast<uint32_t>(i)).packedSize + 63) & ~uint64_t{63};
    }
    const auto openCvChain = [&] {
        cv::parallel_for_(cv::Range(0, side), [&](const cv::Range& r) {
            for (int y = r.start; y < r.end; ++y)
                std::memcpy(cvLevels[0].ptr(y), rows.ptr(y), rows.step);
        });
        // Levels are built one after another because each reads the one above. The destination
        // already has the requested size and type, so resize writes into the wrapped memory and
        // does not allocate its own.
        for (size_t i = 1; i < cvLevels.size(); ++i)
            cv::resize(cvLevels[i - 1], cvLevels[i], cvLevels[i].size(), 0, 0, cv::INTER_AREA);
    };
    openCvChain();

    // Within this function Engine now names side 0 and hides the struct, so the struct has to be
    // used before this line. The count given to Rounds must match the number of sides.
    enum { Engine, OpenCv, Copy };
    bench::Rounds rounds(3);
    for (auto _ : state) {
        // Without this rewind a second export would be handed memory past the end of the buffer.
        hostChain.cursor = 0;
        TextureDesc texture{};
        int result = 0;
        rounds.time(Engine, [&] { result = exportOutput(e.handle, image, &texture, 0, formatWord, nullptr); });
        rounds.time(OpenCv, openCvChain);
        rounds.time(Copy, [&] { bench::parallelCopy(e.context, e.threads, copyTarget.data(), copySource.data(), bytes); });
        if (result != 0) state.SkipWithError("export failed");
        state.SetIterationTime(rounds.sides[Engine].back());
    }
    e.context->callbacks[ContextCallbackTextureAlloc] = nullptr;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["engine_ms"] = 1e3 * rounds.medianOf(Engine);
    state.counters["engine_over_opencv"] = rounds.ratio(Engine, OpenCv);
    // The sides are swapped against the ratio above: this one is a relative throughput, where
    // higher is better, while engine_over_opencv is a relative time, where lower is better.
    state.counters["ratio_to_memcpy"] = rounds.ratio(Copy, Engine);
    state.counters["levels"] = levels;
    state.counters["threads"] = e.threads;
    releaseImage(&e.handle->pixelPool, image);
    releasePixelPool(&e.handle->pixelPool);
}

void exportMipChainRgba8(benchmark::State& state) { exportChain(state, PixelFormatRgba8, HostPixelFormatRgba8); }
void exportMipChainRgba32F(benchmark::State& state) {
    exportChain(state, PixelFormatRgba32F, HostPixelFormatRgba32F);
}

// The fixed counts are odd, so each median is a time that was actually measured and not the mean
// of two.
BENCHMARK(exportMipChainRgba8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(41);
BENCHMARK(exportMipChainRgba32F)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(21);

}  // namespace
}  // namespace quorvelin

BENCHMARK_MAIN();
