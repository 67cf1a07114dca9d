// The memcpy baseline the kernel benchmarks measure themselves beside, spread
// over the same workers, time from the engine's clock, medians of rounds, and
// a handle whose node executors the benchmarks call on images they made.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "blob_writer.h"
#include "core/context.h"
#include "core/image.h"
#include "core/pixel_pool.h"
#include "core/worker_pool.h"
#include "graph/handle.h"
#include "graph/image_ops.h"
#include "graph/node_instance.h"
#include "platform/platform.h"
#include "quorvelin.h"
#include "support/node_instance_setup.h"

namespace quorvelin::bench {

struct CopyBand {
    uint8_t* destination;
    const uint8_t* source;
    uint64_t bytes;
};

inline void copyBand(WorkerTask* task) {
    CopyBand band;
    std::memcpy(&band, task->arguments, sizeof(band));
    std::memcpy(band.destination, band.source, band.bytes);
}

// memcpy of `bytes` cut into one band per thread, run on the workers.
inline void parallelCopy(QuorvelinContext* context, uint32_t threads, uint8_t* destination, const uint8_t* source,
                         uint64_t bytes) {
    const uint64_t band = (bytes / threads + 4095) & ~uint64_t{4095};
    uint32_t slot = 0;
    for (uint64_t offset = 0; offset < bytes; offset += band) {
        const CopyBand item{destination + offset, source + offset, offset + band > bytes ? bytes - offset : band};
        postWorkerTask(&context->workers, slot, copyBand, &item, sizeof(item));
        slot = (slot + 1) % threads;
    }
    waitWorkersIdle(&context->workers);
}

inline double seconds(uint64_t from, uint64_t to) {
    return static_cast<double>(to - from) / static_cast<double>(performanceFrequency());
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n & 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Times of each side per round, one side after the other in every round, so
// that both meet the same load; the ratios are of the medians.
struct Rounds {
    std::vector<std::vector<double>> sides;
    explicit Rounds(size_t count) : sides(count) {}
    template <typename Fn>
    void time(size_t side, Fn&& fn) {
        const uint64_t t0 = performanceCounter();
        fn();
        sides[side].push_back(seconds(t0, performanceCounter()));
    }
    double medianOf(size_t side) const { return median(sides[side]); }
    double ratio(size_t side, size_t peer) const { return medianOf(side) / medianOf(peer); }
};

// A handle over a one-node graph, on the context's workers, whose executors
// are called directly on images the benchmark made.
struct NodeBench {
    QuorvelinContext* context = nullptr;
    QuorvelinHandle* handle = nullptr;
    blobwriter::Blob blob;
    uint32_t threads = 1;
    std::vector<TiledImage*> owned;

    NodeBench() {
        enterEngineFloatMode();
        quorvelinContextInit(&context);
        blobwriter::BlobWriter writer;
        writer.addNode(blobwriter::nodeRecordHead(12, 4, 4));
        writer.graphFunctionCode();
        blob = writer.build();
        quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr);
        threads = static_cast<uint32_t>(context->workerCount);
    }
    ~NodeBench() {
        finishKernelWork(handle);
        for (TiledImage* image : owned) releaseImage(&handle->pixelPool, image);
        quorvelinHandleRelease(handle);
        quorvelinContextRelease(context);
    }
    PixelPool* pool() { return &handle->pixelPool; }
    // An image with pixels, released with the bench.
    TiledImage* image(uint32_t log2Width, uint32_t log2Height, uint8_t format) {
        TiledImage* image = newTiledImage(context, log2Width, log2Height, format);
        allocImagePixels(pool(), image);
        owned.push_back(image);
        return image;
    }
    static NodeInstance instance(uint8_t type, uint32_t log2Width, uint32_t log2Height, uint8_t selector) {
        return testing::makeNodeInstance(type, log2Width, log2Height, selector);
    }
    static void setInput(NodeInstance* n, uint32_t slot, TiledImage* image) { testing::setImageInput(n, slot, image); }
    // Runs the executor and waits for its kernels; the result is released.
    bool run(NodeExecutor executor, NodeInstance* n) {
        TiledImage* out = executor(context, handle, n);
        const bool ok = finishKernelWork(handle) && out;
        if (out) releaseImage(pool(), out);
        return ok;
    }
};

}  // namespace quorvelin::bench
