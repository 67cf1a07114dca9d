// Shared by the blob, handle and handle-interface tests: a context under the
// recording allocator, and a small graph that touches every table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "blob_writer.h"
#include "core/context.h"
#include "node_builders.h"
#include "quorvelin.h"
#include "support/recording_allocator.h"

namespace quorvelin::testing {

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(quorvelinContextInit(&context), 0);
        ASSERT_TRUE(RecordingAllocator::install(context));
    }
    // The context frees its pools through the recorder too, so after its
    // release nothing may be outstanding.
    void TearDown() override {
        EXPECT_EQ(quorvelinContextRelease(context), 0);
        EXPECT_EQ(RecordingAllocator::outstandingBlocks(), 0u) << "engine memory left behind";
        EXPECT_EQ(RecordingAllocator::foreignFrees(), 0u);
    }

    // Loads a blob; the test fails when it does not load.
    QuorvelinHandle* load(const blobwriter::Blob& blob, const RenderParams* params = nullptr) {
        QuorvelinHandle* handle = nullptr;
        const int r = quorvelinHandleInit(&handle, context, blob.data(), blob.size(), params);
        EXPECT_EQ(r, 0);
        return r == 0 ? handle : nullptr;
    }
    // The handle reads the blob in place for its whole life.
    QuorvelinHandle* load(blobwriter::Blob&&, const RenderParams* = nullptr) = delete;
    int tryLoad(const blobwriter::Blob& blob) {
        QuorvelinHandle* handle = nullptr;
        const int r = quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr);
        if (r == 0) {
            EXPECT_EQ(quorvelinHandleRelease(handle), 0);
        }
        return r;
    }

    QuorvelinContext* context = nullptr;
};

struct SampleGraph {
    blobwriter::BlobWriter writer;
    // Node 0 a grey flat colour of 256x16; node 1 a colour bitmap of 64x32
    // with format selector 2, fed by input 1; node 2 a dynamic blend of 0 and
    // 1; node 3 reads 2 (512x8); node 4 a grey bitmap sized by a function,
    // selector 3, fed by input 4.
    SampleGraph() {
        using namespace blobwriter;
        writer.graphFunctionCode();
        FlatColorNode flat;
        flat.log2Width = 8;
        flat.log2Height = 4;
        writer.addNode(buildNode(flat));
        BitmapNode bitmap;
        bitmap.color = true;
        bitmap.log2Width = 6;
        bitmap.log2Height = 5;
        bitmap.format = 2;
        bitmap.fromInput = true;
        bitmap.source = 18;
        writer.addNode(buildNode(bitmap));
        BlendNode blend;
        blend.color = true;
        blend.log2Width = 7;
        blend.log2Height = 7;
        blend.background = 0;
        blend.foreground = 1;
        NodeSpec blendSpec = buildNode(blend);
        blendSpec.dynamic = true;
        writer.addNode(blendSpec);
        HslNode hsl;
        hsl.color = true;
        hsl.log2Width = 9;
        hsl.log2Height = 3;
        hsl.input = 2;
        writer.addNode(buildNode(hsl));
        BitmapNode sized;
        sized.log2Width = 4;
        sized.log2Height = 4;
        sized.format = 3;
        sized.sizeFunction = graphFunction("fn_ret");
        sized.fromInput = true;
        sized.source = 26;
        writer.addNode(buildNode(sized));
        writer.addOutput({.id = 5, .valueType = ValueTypeImage, .hostFormat = 0x40, .mipCount = 3, .node = 3});
        writer.addOutput({.id = 9, .valueType = ValueTypeFloat2, .node = 2});
        writer.addOutput({.id = 0x80000001u, .valueType = ValueTypeImage, .hostFormat = 0x19, .flags = 0x80, .node = 3});
        writer.addInput({.id = 100, .valueType = ValueTypeFloat, .firstSlot = 16, .nodes = {2}});
        writer.addInput({.id = 101, .valueType = ValueTypeImage, .firstSlot = 18, .nodes = {1, 3}});
        writer.addInput({.id = 102, .valueType = ValueTypeInt4, .firstSlot = 20, .everyNode = true, .nodes = {}});
        writer.addInput({.id = 103, .valueType = ValueTypeFont, .firstSlot = 24, .nodes = {}});
        writer.addInput({.id = 104, .valueType = ValueTypeImage, .firstSlot = 26, .nodes = {4}});
        writer.addInput({.id = 105, .valueType = ValueTypeImage, .firstSlot = 28, .everyNode = true, .nodes = {}});
        writer.initialFloat(16, 0.25f);
        for (uint32_t i = 0; i < 4; ++i) writer.initialWord(20 + i, i + 1);
        writer.constantData({0, 0, 0x40, 0x40, 1, 2, 3}, 4);  // 3.0f, then three bytes
    }
    blobwriter::Blob build(blobwriter::BlobOffsets* offsets = nullptr) const { return writer.build(offsets); }
};

inline float floatAt(const void* p) {
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

}  // namespace quorvelin::testing
