// An evaluation context over a writer-made blob, without a handle: the
// layout parsed and validated, the code mapped executable, a value area with
// the initial values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "blob_writer.h"
#include "core/blob.h"
#include "core/worker_pool.h"
#include "graph/eval_context.h"
#include "graph/node_records.h"
#include "node_builders.h"
#include "platform/platform.h"
#include "support/float_bits.h"

namespace quorvelin::testing {

using blobwriter::graphFunction;


// The aligned allocation of the platform, as an allocator pair.
inline AllocatorPair testAllocator() {
    return AllocatorPair{[](void*, uint64_t size, uint64_t alignment) { return alignedAlloc(size, alignment); },
                         [](void*, void* p) { alignedFree(p); }, nullptr};
}

// Lane i of fixture fn_vecK.
inline float fixtureLane(int k, int i) { return static_cast<float>(1000 * k + 101 + i); }

class LoadedBlob {
public:
    LoadedBlob() = default;
    LoadedBlob(const LoadedBlob&) = delete;
    LoadedBlob& operator=(const LoadedBlob&) = delete;
    ~LoadedBlob() { unload(); }

    // Parses and validates; 0 or the first failing result code. On success the
    // evaluation context is ready.
    int load(blobwriter::Blob blob) {
        unload();
        blob_ = std::move(blob);
        int r = parseGraphLayout(blob_.data(), blob_.data() + blob_.size(), &layout_);
        if (!r) r = validateGraphLayout(layout_);
        if (!r) r = validateNodeRecords(layout_, testAllocator());
        if (r) return r;
        const TargetHeader& t = *layout_.target;
        codeBytes_ = t.codeSize;
        code_ = static_cast<uint8_t*>(execMemoryCreate(blob_.data() + t.codeOffset, t.codeSize));
        area_ = static_cast<uint8_t*>(alignedAlloc(valueAreaBytes(layout_), 64));
        std::memset(area_, 0, valueAreaBytes(layout_));
        initValueAreaHeader(reinterpret_cast<ValueArea*>(area_));
        std::memcpy(area_ + kValueAreaHeaderBytes, blob_.data() + t.initialValuesOffset, t.initialValuesSize);
        ctx_ = static_cast<EvalContext*>(alignedAlloc(sizeof(EvalContext), 64));
        initEvalContext(ctx_, layout_, code_, blob_.data() + t.constantDataOffset,
                        reinterpret_cast<ValueArea*>(area_));
        return 0;
    }
    void unload() {
        if (code_) execMemoryRelease(code_, codeBytes_);
        if (area_) alignedFree(area_);
        if (ctx_) alignedFree(ctx_);
        code_ = nullptr;
        area_ = nullptr;
        ctx_ = nullptr;
    }

    EvalContext* ctx() { return ctx_; }
    ValueArea* area() { return reinterpret_cast<ValueArea*>(area_); }
    uint32_t* slots() { return reinterpret_cast<uint32_t*>(area_); }
    const GraphLayout& layout() const { return layout_; }
    const uint8_t* blobStart() const { return blob_.data(); }
    const uint8_t* record(uint64_t node) const { return nodeRecord(layout_, node); }

    // Decodes a node with the decoder of its type.
    NodeParams decode(uint64_t node) {
        NodeParams p;
        EXPECT_TRUE(decodeNode(ctx_, record(node), &p));
        return p;
    }

private:
    blobwriter::Blob blob_;
    GraphLayout layout_{};
    uint8_t* code_ = nullptr;
    uint64_t codeBytes_ = 0;
    uint8_t* area_ = nullptr;
    EvalContext* ctx_ = nullptr;
};

// A writer with the fixture code and `inputs` grey flat-colour nodes 0 .. n-1
// that the node under test can read.
inline blobwriter::BlobWriter writerWithInputs(uint32_t inputs) {
    blobwriter::BlobWriter w;
    w.graphFunctionCode();
    for (uint32_t i = 0; i < inputs; ++i) {
        blobwriter::FlatColorNode n;
        n.log2Width = 4;
        n.log2Height = 4;
        w.addNode(blobwriter::buildNode(n));
    }
    return w;
}

}  // namespace quorvelin::testing

namespace quorvelin::testing {

// Builds a blob whose records name blob offsets of its own resources: `make`
// is called with the resources' offsets (zeros the first time); record sizes
// do not depend on the offsets, so the second build has them right.
template <class Make>
blobwriter::Blob buildWithResourceOffsets(Make make) {
    blobwriter::BlobOffsets first;
    make(std::vector<size_t>(1024, 0)).build(&first);
    std::vector<size_t> offsets = first.resources;
    offsets.resize(1024, 0);
    blobwriter::BlobOffsets second;
    blobwriter::Blob blob = make(offsets).build(&second);
    EXPECT_EQ(std::vector<size_t>(offsets.begin(), offsets.begin() + second.resources.size()), second.resources);
    return blob;
}

}  // namespace quorvelin::testing
