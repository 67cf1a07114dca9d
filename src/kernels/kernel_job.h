// The kernel interface: the job record a kernel is handed, the task frame it
// runs in, and what it may read of both. Dispatch fills them; kernels read them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/image.h"
#include "kernels/kernel_registry.h"

namespace quorvelin {

enum SplitMode : uint8_t {
    SplitModeTiled = 1,
    SplitModeFusable = 2,
    SplitModeRowBands = 4,
    SplitModeColumnBands = 8,
};

enum EdgeFlag : uint32_t {
    EdgeFlagNoWrapX = 1,
    EdgeFlagNoWrapY = 2,
    EdgeFlagBilinear = 4,
};

enum KernelTaskPhase : uint32_t {
    KernelTaskPhaseInit = 1,
    KernelTaskPhaseRunRange = 2,
    KernelTaskPhaseInitAndRun = 3,
    KernelTaskPhaseRunTile = 4,
};

constexpr uint32_t kKernelParamBytes = 832;

struct KernelJob {
    alignas(16) uint8_t params[kKernelParamBytes];
    uint32_t edgeFlags;
    uint32_t opcode;
    uint8_t splitMode;
    KernelEntry entry;
    TiledImage* output;
    TiledImage* input1;
    TiledImage* input2;
    TiledImage* input3;
    KernelJob* nextInBatch;
    KernelJob* nextBatch;
    uint32_t workItems;
    volatile uint32_t workItemsDone;
};
static_assert(sizeof(KernelJob) == 912, "KernelJob is 912 bytes");
static_assert(offsetof(KernelJob, edgeFlags) == kKernelParamBytes, "parameters come first");

struct KernelTask {
    KernelJob* job;
    uint32_t phase;
    uint32_t x0, y0, x1, y1;
    uint32_t tileX, tileY;
    void* outputTile;
    const void* inputTile1;
    const void* inputTile2;
    const void* inputTile3;
};

// The parameter block of a job, typed.
template <typename T>
inline T* jobParams(KernelJob* job) {
    static_assert(sizeof(T) <= kKernelParamBytes, "parameters fit the job");
    return reinterpret_cast<T*>(job->params);
}
template <typename T>
inline const T* jobParams(const KernelJob* job) {
    static_assert(sizeof(T) <= kKernelParamBytes, "parameters fit the job");
    return reinterpret_cast<const T*>(job->params);
}

// log2 of the tile columns and tile rows of an image.
inline uint32_t tileColumnsLog2(const TiledImage* image) {
    return image->log2Width > 4 ? image->log2Width - 4u : 0u;
}
inline uint32_t tileRowsLog2(const TiledImage* image) {
    return image->log2Height > 4 ? image->log2Height - 4u : 0u;
}

}  // namespace quorvelin
