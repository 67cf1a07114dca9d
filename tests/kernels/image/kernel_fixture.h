// Tiled images and direct kernel calls for kernel tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "core/image.h"
#include "core/pixel_format.h"
#include "graph/kernel_dispatch.h"
#include "support/float_bits.h"

namespace quorvelin::test {

// Whole bytes per pixel: a log2 of 5 means 32 bits and gives 4. A format under 8 bits a pixel
// gives 0, so at() cannot step through it.
inline uint32_t pixelSize(uint8_t format) { return (1u << formatBitsLog2(format)) / 8; }

// An image record over test-owned memory.
struct TestImage {
    TiledImage record{};
    std::vector<uint8_t> bytes;

    // w and h are log2 sizes. The extra 64 bytes leave room to move the start up to a 64-byte
    // boundary, and the pointer must be taken after assign, which allocates the storage.
    TestImage(uint32_t w, uint32_t h, uint8_t format) {
        bytes.assign(imageByteSize(w, h, format) + 64, 0);
        record.pixels = alignedPixels();
        record.log2Width = static_cast<uint8_t>(w);
        record.log2Height = static_cast<uint8_t>(h);
        record.format = format;
        record.refCount = 1;
    }
    // record.pixels points into this object's own vector, so a copied record would still point at
    // the source's memory.
    TestImage(const TestImage&) = delete;
    uint8_t* alignedPixels() {
        auto address = reinterpret_cast<uintptr_t>(bytes.data());
        // The outer mask turns a shift of 64 into 0 when the memory is already aligned; an address
        // 16 past a boundary moves on by 48.
        return bytes.data() + ((64 - (address & 63)) & 63);
    }
    uint32_t width() const { return 1u << record.log2Width; }
    uint32_t height() const { return 1u << record.log2Height; }
    uint64_t index(uint32_t x, uint32_t y) const {
        if (record.format & LinearLayoutFlag) return uint64_t{y} * width() + x;
        return TiledPixelIndex(x, y, record.log2Width);
    }
    uint8_t* at(uint32_t x, uint32_t y) {
        return static_cast<uint8_t*>(record.pixels) + index(x, y) * pixelSize(record.format);
    }
    // channel counts in units of T, and copying bytes keeps the access free of alignment and
    // aliasing rules.
    template <typename T>
    T get(uint32_t x, uint32_t y, uint32_t channel = 0) {
        T v;
        std::memcpy(&v, at(x, y) + channel * sizeof(T), sizeof(T));
        return v;
    }
    template <typename T>
    void set(uint32_t x, uint32_t y, T v, uint32_t channel = 0) {
        std::memcpy(at(x, y) + channel * sizeof(T), &v, sizeof(T));
    }
    TiledImage* image() { return &record; }
};

inline KernelJob makeJob(uint32_t opcode, TiledImage* output, TiledImage* input1, TiledImage* input2 = nullptr,
                         TiledImage* input3 = nullptr) {
    // Registration has to come before the lookupKernel call below, which resolves the opcode to
    // its entry.
    registerKernels();
    KernelJob job;
    // Fields that neither this function nor the test sets afterwards read as zero.
    std::memset(static_cast<void*>(&job), 0, sizeof(job));
    job.opcode = opcode;
    job.entry = lookupKernel(opcode);
    job.output = output ? output : nullImagePointer();
    job.input1 = input1 ? input1 : nullImagePointer();
    job.input2 = input2 ? input2 : nullImagePointer();
    job.input3 = input3 ? input3 : nullImagePointer();
    return job;
}

// Set-up, then every tile of the output in rows, as the dispatch does.
inline void runTiles(KernelJob* job) {
    // One task serves set-up and tiles, so whatever the kernel leaves in it during set-up is still
    // there when the tiles run.
    KernelTask task{};
    task.job = job;
    task.phase = KernelTaskPhaseInit;
    job->entry(&task);
    const TiledImage* out = job->output;
    const uint32_t w = out->log2Width, h = out->log2Height;
    task.phase = KernelTaskPhaseRunTile;
    for (uint32_t ty = 0; ty < (1u << tileRowsLog2(out)); ++ty)
        for (uint32_t tx = 0; tx < (1u << tileColumnsLog2(out)); ++tx) {
            task.tileX = tx;
            task.tileY = ty;
            task.outputTile = const_cast<void*>(tilePointer(out, tx, ty, w, h));
            // Input tiles are located with the output's log2 sizes, not with the inputs' own.
            task.inputTile1 = tilePointer(job->input1, tx, ty, w, h);
            task.inputTile2 = tilePointer(job->input2, tx, ty, w, h);
            task.inputTile3 = tilePointer(job->input3, tx, ty, w, h);
            job->entry(&task);
        }
}

// x1 and y1 are exclusive. The block codec tests count them in tiles of 16 x 16 pixels. Only the
// given phase runs, so a kernel that needs set-up takes a separate call first.
inline void runRange(KernelJob* job, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                     uint32_t phase = KernelTaskPhaseRunRange) {
    KernelTask task{};
    task.job = job;
    task.phase = phase;
    task.x0 = x0;
    task.y0 = y0;
    task.x1 = x1;
    task.y1 = y1;
    job->entry(&task);
}

inline float bitsToFloat(uint32_t b) { return testing::bitsFloat(b); }
inline uint32_t floatToBits(float f) { return testing::floatBits(f); }

}  // namespace quorvelin::test
