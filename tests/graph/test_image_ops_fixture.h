// A handle over a one-node graph with the assembled graph functions, tiled
// images built from the TiledPixelIndex formula, hand-made node instances,
// and a record of the image jobs that are queued.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "blob_writer.h"
#include "core/context.h"
#include "core/image.h"
#include "core/pixel_format.h"
#include "core/pixel_pool.h"
#include "graph/handle.h"
#include "graph/image_ops.h"
#include "graph/kernel_dispatch.h"
#include "graph/node_instance.h"
#include "graph/node_records.h"
#include "kernels/kernel_registry.h"
#include "platform/platform.h"
#include "quorvelin.h"
#include "support/float_bits.h"
#include "support/node_instance_setup.h"
#include "support/recording_allocator.h"

namespace quorvelin::graphtest {

using testing::bitsFloat;
using testing::floatBits;
// The format gives the log2 of the bits in a pixel: 128 bits for Rgba32F is 7, and 128 / 8 makes
// 16 bytes.
inline uint32_t bytesPerPixel(uint8_t format) { return (1u << formatBitsLog2(format)) / 8; }

// Byte address of pixel (x, y): tiled, or row-major with LinearLayoutFlag.
inline uint8_t* pixelAt(const TiledImage* image, uint32_t x, uint32_t y) {
    // Widened before the shift because a 16384 x 16384 image of 16-byte pixels spans 2^32 bytes,
    // more than a 32-bit offset can hold. In a row-major image 32 wide, pixel (3, 2) has index 2 *
    // 32 + 3 = 67.
    const uint64_t index = (image->format & LinearLayoutFlag)
                               ? (uint64_t{y} << image->log2Width) + x
                               : TiledPixelIndex(x, y, image->log2Width);
    return static_cast<uint8_t*>(image->pixels) + index * bytesPerPixel(image->format);
}
template <typename T>
T channelAt(const TiledImage* image, uint32_t x, uint32_t y, uint32_t channel = 0) {
    T v;
    // T must be the format's channel type, since its size sets the distance between channels.
    // Copying bytes avoids aliasing and alignment rules.
    std::memcpy(&v, pixelAt(image, x, y) + channel * sizeof(T), sizeof(T));
    return v;
}
template <typename T>
void setChannel(TiledImage* image, uint32_t x, uint32_t y, uint32_t channel, T v) {
    std::memcpy(pixelAt(image, x, y) + channel * sizeof(T), &v, sizeof(T));
}

// One job as it was queued (seen by the kernel's set-up call).
struct QueuedJob {
    uint32_t opcode;
    uint32_t edgeFlags;
    // The first two 32-bit words of the job's parameters, uninterpreted; the resize tests find
    // their edge flags in param0.
    uint32_t param0, param1;
    // Kept for comparing addresses; the record holds no reference, so the image may be gone by the
    // time a test reads this.
    const TiledImage* output;
    const TiledImage* input1;
    uint8_t outW, outH, outFormat;
    uint8_t inW, inH, inFormat;
    float matrix[8];  // input 3's first eight floats, when it has pixels
    // The first 16 parameter bytes, which overlap param0 and param1.
    uint8_t border[16];
};

// Puts one function in the place of each watched kernel, which notes the job and then calls the
// real kernel, so results stay genuine. The state is static because a kernel entry receives only
// its task and has no room for a recorder object.
class JobRecorder {
public:
    static std::vector<QueuedJob>& jobs() {
        static std::vector<QueuedJob> list;
        return list;
    }
    // Wraps every kernel of family 6 and of family 15 so that set-up calls are
    // recorded before the real kernel runs.
    static void install() {
        registerKernels();
        for (uint32_t op : opcodes()) {
            // The real entry must be saved before it is replaced, as recordAndRun finds it here by
            // opcode.
            originals()[op] = lookupKernel(op);
            testhooks::overrideKernel(op, &recordAndRun);
        }
        jobs().clear();
    }
    static void uninstall() {
        // With nothing installed the map is empty and this does nothing, so tear-down can call it
        // after a set-up that stopped early.
        for (auto& [op, entry] : originals()) testhooks::overrideKernel(op, entry);
        originals().clear();
    }
    static std::vector<uint32_t> opcodes() {
        std::vector<uint32_t> list;
        for (uint32_t e = 0; e < 9; ++e) list.push_back(0x600 + e);
        for (uint32_t e = 0; e < 40; ++e) list.push_back(0xF00 + e);
        return list;
    }

private:
    static std::map<uint32_t, KernelEntry>& originals() {
        static std::map<uint32_t, KernelEntry> map;
        return map;
    }
    static void recordAndRun(KernelTask* task) {
        const KernelJob* job = task->job;
        // A kernel is entered for other phases too; recording only the set-up phase keeps those
        // calls out of the list.
        if (task->phase == KernelTaskPhaseInit) {
            QueuedJob q{};
            q.opcode = job->opcode;
            q.edgeFlags = job->edgeFlags;
            std::memcpy(&q.param0, job->params, 4);
            std::memcpy(&q.param1, job->params + 4, 4);
            std::memcpy(q.border, job->params, 16);
            q.output = job->output;
            q.input1 = job->input1;
            q.outW = job->output->log2Width;
            q.outH = job->output->log2Height;
            q.outFormat = job->output->format;
            q.inW = job->input1->log2Width;
            q.inH = job->input1->log2Height;
            q.inFormat = job->input1->format;
            // Input 3 is optional, and without pixels the matrix keeps the zeros from the
            // initialisation of q.
            if (!isNullImage(job->input3) && job->input3->pixels) std::memcpy(q.matrix, job->input3->pixels, 32);
            jobs().push_back(q);
        }
        // Runs in every phase, with the entry of this job's own opcode.
        originals().at(job->opcode)(task);
    }
};

// Brings up a context and a handle for each test and takes them down in reverse, ending with a
// check that no engine memory is left. Images listed in owned are released on the way, so a test
// that leaks a reference fails there.
class HandleTest : public ::testing::Test {
protected:
    static constexpr uint32_t kWorkers = 8;

    void SetUp() override {
        // Set first and restored last, so the test's own float arithmetic runs in the engine's
        // mode and later tests get the old one back.
        previousFloatMode = enterEngineFloatMode();
        // Fixes the worker count whatever the machine has; the override is needed only while the
        // context is created.
        testhooks::overrideCoreCount(kWorkers);
        const int r = quorvelinContextInit(&context);
        testhooks::overrideCoreCount(0);
        ASSERT_EQ(r, 0);
        // Installed before the handle exists, so that the handle's memory is counted as well.
        ASSERT_TRUE(testing::RecordingAllocator::install(context));
        blobwriter::BlobWriter writer;
        writer.addNode(blobwriter::nodeRecordHead(12, 4, 4));
        writer.graphFunctionCode();
        writer.initialFloat(16, 0.25f);
        blob = writer.build();
        ASSERT_EQ(quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr), 0);
        ASSERT_EQ(context->workerCount, kWorkers);
        JobRecorder::install();
    }
    void TearDown() override {
        if (handle) {
            // Jobs in flight still use the images and the wrapped kernels, so they must end before
            // either is taken away.
            finishKernelWork(handle);
            for (TiledImage* image : owned) releaseImage(&handle->pixelPool, image);
            owned.clear();
            handle->nodeStates[0].result = nullptr;
            EXPECT_EQ(quorvelinHandleRelease(handle), 0);
        }
        JobRecorder::uninstall();
        EXPECT_EQ(quorvelinContextRelease(context), 0);
        // Meaningful only after both the handle and the context are released.
        EXPECT_EQ(testing::RecordingAllocator::outstandingBlocks(), 0u) << "engine memory left behind";
        writeFloatControl(previousFloatMode);
    }

    PixelPool* pool() { return &handle->pixelPool; }
    std::vector<QueuedJob>& jobs() { return JobRecorder::jobs(); }

    // Slots 0 .. n - 1 take work, the others do not.
    void setThreads(uint32_t n) {
        // Writes all 32 slots, so a later call with fewer threads also turns off those enabled
        // before.
        for (uint32_t i = 0; i < 32; ++i) handle->activeParams.workerSlots[i] = i < n ? 0 : 1;
    }
    // A failed assertion here leaves only this helper; the test body goes on.
    void finish() { ASSERT_TRUE(finishKernelWork(handle)); }

    // An image released at tear-down; with pixels unless asked otherwise.
    TiledImage* image(uint32_t w, uint32_t h, uint8_t format, bool pixels = true) {
        TiledImage* im = newTiledImage(context, w, h, format);
        EXPECT_NE(im, nullptr);
        if (pixels) {
            EXPECT_TRUE(allocImagePixels(pool(), im));
        }
        // The list takes over the reference from creation, so a test that expects a count of 1 is
        // seeing this one.
        owned.push_back(im);
        return im;
    }
    // Keeps a reference the code under test handed out until tear-down.
    TiledImage* keep(TiledImage* im) {
        // Null is accepted, so a call's result can be kept first and checked afterwards.
        if (im) owned.push_back(im);
        return im;
    }
    // Every channel of every pixel from fn(x, y, channel).
    template <typename T>
    void fill(TiledImage* im, const std::function<T(uint32_t, uint32_t, uint32_t)>& fn) {
        // The caller names T, as in fill<float>, because it can't be deduced from a lambda; it
        // must be the format's channel type.
        const uint32_t channels = isColorFormat(im->format) ? 4 : 1;
        for (uint32_t y = 0; y < (1u << im->log2Height); ++y)
            for (uint32_t x = 0; x < (1u << im->log2Width); ++x)
                for (uint32_t c = 0; c < channels; ++c) setChannel<T>(im, x, y, c, fn(x, y, c));
    }

    NodeInstance makeInstance(uint8_t type, uint32_t log2Width, uint32_t log2Height, uint8_t selector) {
        return testing::makeNodeInstance(type, log2Width, log2Height, selector);
    }
    static void setImageInput(NodeInstance* instance, uint32_t slot, TiledImage* im) {
        testing::setImageInput(instance, slot, im);
    }

    QuorvelinContext* context = nullptr;
    QuorvelinHandle* handle = nullptr;
    // A member, so the bytes given to quorvelinHandleInit outlive the handle.
    blobwriter::Blob blob;
    // One entry for each reference to give back, so an image held twice is listed twice.
    std::vector<TiledImage*> owned;
    uint32_t previousFloatMode = 0;
};

}  // namespace quorvelin::graphtest
