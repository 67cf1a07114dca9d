// Node executors called directly on a handle, with every job of the watched
// kernel families recorded as its set-up call saw it, in queueing order.
#pragma once

#include <initializer_list>
#include <map>
#include <vector>

#include "graph/node_executors.h"
#include "graph/test_image_ops_fixture.h"

namespace quorvelin::graphtest {

struct RecordedJob {
    uint32_t opcode;
    uint32_t edgeFlags;
    std::vector<uint8_t> params;  // the first 128 bytes
    const TiledImage* output;
    const TiledImage* input1;
    const TiledImage* input2;
    const TiledImage* input3;
    uint8_t outW, outH, outFormat;
    uint8_t inW, inH, inFormat;
    std::vector<uint8_t> input2Pixels, input3Pixels;
};

class ExecutorTest : public HandleTest {
protected:
    // Ours first: the handle's own recorder may sit underneath.
    void TearDown() override {
        for (auto& [op, entry] : originals()) testhooks::overrideKernel(op, entry);
        originals().clear();
        HandleTest::TearDown();
    }
    // Records the jobs of these families from now on (call from SetUp).
    void watchFamilies(std::initializer_list<uint32_t> families) {
        for (uint32_t family : families)
            for (uint32_t e = 0; e < kernelFamilyEntryCount(family); ++e) {
                const uint32_t op = family << 8 | e;
                if (originals().count(op)) continue;
                originals()[op] = lookupKernel(op);
                testhooks::overrideKernel(op, &recordAndRun);
            }
        recordedJobs().clear();
    }

    static std::vector<RecordedJob>& recordedJobs() {
        static std::vector<RecordedJob> list;
        return list;
    }
    static std::map<uint32_t, KernelEntry>& originals() {
        static std::map<uint32_t, KernelEntry> map;
        return map;
    }
    static std::vector<uint8_t> pixelsOf(const TiledImage* image) {
        if (isNullImage(image) || !image->pixels) return {};
        const auto* p = static_cast<const uint8_t*>(image->pixels);
        return {p, p + imageByteSize(image)};
    }
    static void recordAndRun(KernelTask* task) {
        const KernelJob* job = task->job;
        if (task->phase & KernelTaskPhaseInit) {
            const TiledImage* out = job->output;
            const TiledImage* in = job->input1;
            recordedJobs().push_back(RecordedJob{job->opcode, job->edgeFlags, {job->params, job->params + 128}, out,
                                                 in, job->input2, job->input3, out->log2Width, out->log2Height,
                                                 out->format, in->log2Width, in->log2Height, in->format,
                                                 pixelsOf(job->input2), pixelsOf(job->input3)});
        }
        originals().at(job->opcode)(task);
    }

    // Runs the executor and waits for its kernels; the result is kept.
    TiledImage* run(NodeExecutor executor, NodeInstance* instance) {
        TiledImage* out = keep(executor(context, handle, instance));
        finish();
        return out;
    }
    const RecordedJob& onlyJob() {
        EXPECT_EQ(recordedJobs().size(), 1u);
        static RecordedJob none{};
        return recordedJobs().empty() ? none : recordedJobs().back();
    }
    template <typename T>
    static T paramsAs(const RecordedJob& job) {
        static_assert(sizeof(T) <= 128, "recorded parameter bytes");
        T v;
        std::memcpy(&v, job.params.data(), sizeof v);
        return v;
    }
};

}  // namespace quorvelin::graphtest
