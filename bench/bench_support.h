// The memcpy baseline the kernel benchmarks measure themselves beside, spread
// over the same workers, and time from the engine's clock.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/context.h"
#include "core/worker_pool.h"
#include "platform/platform.h"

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

}  // namespace quorvelin::bench
