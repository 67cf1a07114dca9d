// Nodes whose computation fails: what reads them, what the host sees of
// their outputs, function images that cannot be bound, and host-held results
// that cannot be restored.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "render/test_render_fixture.h"

namespace quorvelin {
namespace {

using blobwriter::Blob;
using blobwriter::BlobOffsets;
using blobwriter::BlobWriter;
using blobwriter::buildNode;
using blobwriter::FlatColorNode;
using blobwriter::NodeSpec;
using blobwriter::Param;
using testing::CallbackEvent;
using testing::CallbackRecorder;
using testing::FreshAllocations;
using testing::RecordingAllocator;
using testing::RenderTest;

// Width and height share one exponent, so log2Size 4 gives a 16 x 16 image and 6 gives 64 x 64.
// The fill has four components when color is set and one otherwise, and it is a constant, so the
// node reads no other node.
NodeSpec flat(bool color, uint8_t log2Size, uint8_t format = 0, bool inlineNode = false) {
    FlatColorNode f;
    f.color = color;
    f.log2Width = f.log2Height = log2Size;
    f.format = format;
    f.inlineNode = inlineNode;
    f.fillColor = color ? Param::constant({0.25f, 0.5f, 0.75f, 1.0f}) : Param::constant({0.5f});
    return buildNode(f);
}

class FailedNodeTest : public RenderTest {
protected:
    // Every allocation fails while `node` is computed.
    void failWhileComputing(CallbackRecorder& rec, uint32_t node) {
        // The lambda keeps its own copy of node, because it runs during a later start, after this
        // function has returned. It arms the failure at the node's begin event and lifts it at the
        // end event, so the other nodes of the job still get memory. The tests lift it once more
        // after the start, which keeps it out of their checks.
        rec.onEvent([node](const CallbackEvent& e) {
            if (e.kind == CallbackEvent::NodeBegin && e.a == node) RecordingAllocator::failAfter(0);
            if (e.kind == CallbackEvent::NodeEnd && e.a == node) RecordingAllocator::failAfter(-1);
        });
    }
    // The descriptor starts zeroed because a failed EXPECT does not stop the function: d.status is
    // read either way.
    uint32_t status(uint32_t output) {
        OutputDesc d{};
        EXPECT_EQ(quorvelinHandleGetOutputDesc(handle, output, &d), 0);
        return d.status;
    }
    // Gives nullopt when the output is not handed over, which the tests take as the sign of a
    // failed output. The pixels are copied before the texture is released, since the pointer
    // belongs to the texture. The caller must pass the exact size, such as 16 * 16 * 4 = 1024 for
    // a 16 x 16 RGBA8 output, because the copy reads that many bytes.
    std::optional<std::vector<uint8_t>> fetch(uint32_t output, uint64_t bytes) {
        TextureDesc t{};
        if (quorvelinHandleGetOutputs(handle, 0, output, 1, &t) != 0) return std::nullopt;
        const auto* p = static_cast<const uint8_t*>(t.pixels);
        std::vector<uint8_t> out(p, p + bytes);
        EXPECT_EQ(quorvelinContextTextureRelease(context, &t), 0);
        return out;
    }
};

// ---- Function images -------------------------------------------------------------------

enum class Reader { PixelFunction, SplatFunctionImage, SplatPatternImage };
// The first two kinds load and differ only at render time; the last two are refused at load.
enum class Named { ImageNode, FailingImageNode, ValueNode, InlineNode };

// Node 0 an image, 1 a value node, 2 an inline image; node 3 reads the named
// one as a function or pattern image and is the one output. The splat tree's
// records name blob offsets from treeBase, where its resource lands.
BlobWriter functionImageWriter(Reader reader, Named named, uint32_t treeBase) {
    BlobWriter w;
    w.graphFunctionCode();
    w.addNode(flat(true, 4));
    blobwriter::PixelFunctionNode value;
    value.log2Width = value.log2Height = 4;
    value.valueComponents = 4;
    value.function = blobwriter::graphFunction("fn_vec0");
    w.addNode(buildNode(value));
    w.addNode(flat(true, 4, 0, true));
    // FailingImageNode picks node 0 just as ImageNode does, so both give the same blob. The test
    // makes node 0 fail while it is computed.
    const uint32_t image = named == Named::ValueNode ? 1u : named == Named::InlineNode ? 2u : 0u;
    if (reader == Reader::PixelFunction) {
        blobwriter::PixelFunctionNode p;
        p.color = true;
        p.log2Width = p.log2Height = 4;
        p.function = blobwriter::graphFunction("fn_pixel_image0_width");
        p.images = std::vector<uint32_t>{image};
        w.addNode(buildNode(p));
    } else {
        // One stamp of the image pattern, mode 1 (a mip chain).
        std::vector<uint8_t> tree(16, 0);
        // Sixteen floats, 64 bytes, go behind the 16 zero bytes at the front of the tree. The
        // pattern therefore begins at 16 and the stamp record at 16 + 64 = 80, the two offsets
        // that the stamp and treeRoot name relative to treeBase.
        const float pattern[16] = {1, 1, 1, 1, 0, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0, 0, 0, 0};
        tree.resize(16 + 64);
        std::memcpy(tree.data() + 16, pattern, 64);
        const std::vector<uint8_t> stamp = blobwriter::splatSubdivide(1, treeBase + 16, 2, 0, {}, true, 0x10);
        tree.insert(tree.end(), stamp.begin(), stamp.end());
        w.addResource(tree);
        blobwriter::SplatTreeNode t;
        t.color = true;
        t.log2Width = t.log2Height = 4;
        t.treeRoot = treeBase + 80;
        t.treeBounds = Param::constant({0, 1, 0, 1});
        t.wrapBounds = Param::constant({0, 1, 0, 1});
        // When the function image is under test, the pattern reads node 0, a proper image, so a
        // value or inline node can be refused only for its use as a function image.
        t.patternImages = {reader == Reader::SplatPatternImage ? image : 0u};
        if (reader == Reader::SplatFunctionImage) t.functionImages = std::vector<uint32_t>{image};
        w.addNode(buildNode(t));
    }
    // Either reader is added after the same three nodes, so the output names node 3 in both cases.
    w.addOutput({.id = 1, .valueType = ValueTypeImage, .hostFormat = HostPixelFormatRgba8, .mipCount = 1, .node = 3});
    return w;
}

// Builds twice, since the tree holds blob offsets that are known only once the blob is laid out.
// The first pass uses base 0 and reports where the resource lands; the second writes the same
// records with that base. This works because the base changes values in the records, not their
// sizes. A pixel function adds no resource, so its base stays 0.
Blob functionImageBlob(Reader reader, Named named) {
    BlobOffsets first;
    functionImageWriter(reader, named, 0).build(&first);
    const uint32_t base = first.resources.empty() ? 0 : static_cast<uint32_t>(first.resources[0]);
    return functionImageWriter(reader, named, base).build();
}

TEST_F(FailedNodeTest, FunctionImagesWithoutAnImageAreRefusedOrFailTheirReader) {
    FreshAllocations fresh;
    struct Case {
        const char* name;
        Reader reader;
        Named named;
    };
    const Case cases[] = {
        {"pixel function, image", Reader::PixelFunction, Named::ImageNode},
        {"pixel function, image that fails", Reader::PixelFunction, Named::FailingImageNode},
        {"pixel function, value node", Reader::PixelFunction, Named::ValueNode},
        {"pixel function, inline node", Reader::PixelFunction, Named::InlineNode},
        {"splat function image, image", Reader::SplatFunctionImage, Named::ImageNode},
        {"splat function image, image that fails", Reader::SplatFunctionImage, Named::FailingImageNode},
        {"splat function image, value node", Reader::SplatFunctionImage, Named::ValueNode},
        {"splat function image, inline node", Reader::SplatFunctionImage, Named::InlineNode},
        {"splat pattern, image", Reader::SplatPatternImage, Named::ImageNode},
        {"splat pattern, image that fails", Reader::SplatPatternImage, Named::FailingImageNode},
        {"splat pattern, value node", Reader::SplatPatternImage, Named::ValueNode},
        {"splat pattern, inline node", Reader::SplatPatternImage, Named::InlineNode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A handle points into its blob's bytes, so the previous case's handle must go before blob
        // is overwritten.
        releaseHandle();
        blob = functionImageBlob(c.reader, c.named);
        if (c.named == Named::ValueNode || c.named == Named::InlineNode) {
            // Such a record could only ever fail its renders.
            EXPECT_EQ(tryLoad(blob), ErrorCodeInvalidBlob);
            continue;
        }
        handle = load(blob);
        ASSERT_NE(handle, nullptr);
        CallbackRecorder rec(context);
        // The recorder must exist first, as its events switch the failure on and off. Node 0 is
        // the image that the reader names.
        if (c.named == Named::FailingImageNode) failWhileComputing(rec, 0);
        int job = 0;
        ASSERT_EQ(push({0}, &job), 0);
        // The start reports success even when a node fails, and the job still completes. The
        // failure shows only in the output's ready event, its status and the fetch.
        ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
        RecordingAllocator::failAfter(-1);
        EXPECT_EQ(rec.completedJobs(), (std::vector<void*>{&job}));
        const bool delivered = c.named == Named::ImageNode;
        EXPECT_EQ(rec.eventsOf(CallbackEvent::OutputReady).size(), delivered ? 1u : 0u);
        EXPECT_EQ(status(0), delivered ? uint32_t{OutputStatusReady} : uint32_t{OutputStatusNone});
        EXPECT_EQ(fetch(0, 16 * 16 * 4).has_value(), delivered);
    }
}

// ---- What the host sees ------------------------------------------------------------------

// An output delivered by one job and failed by the next is not left standing
// as the later job's: its unfetched texture goes, and its status is none.
TEST_F(FailedNodeTest, AnOutputThatFailsIsNotReadyWhateverAnEarlierJobDelivered) {
    FreshAllocations fresh;
    testing::ValueGraph g;
    const uint32_t image = g.node(flat(true, 4));
    // All five image inputs name the same node, so the value cannot be computed once that image
    // has failed. The image is output 0 and the value output 1, in the order they are added below.
    const uint32_t value = g.value(blobwriter::graphFunction("fn_value_image_sizes"), 4, {}, false,
                                   std::vector<uint32_t>{image, image, image, image, image});
    g.imageOutput(image);
    g.output(value);
    ASSERT_NE(loadGraph(g), nullptr);
    CallbackRecorder rec(context);
    int first = 0, second = 0;
    ASSERT_EQ(push({0, 1}, &first), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    ASSERT_EQ(status(0), uint32_t{OutputStatusReady});
    ASSERT_EQ(status(1), uint32_t{OutputStatusReady});
    // Drops the first job's events, so the checks below see the second job alone. Its texture was
    // not fetched, so output 0 still holds one when the second job begins.
    rec.clear();

    failWhileComputing(rec, image);
    // Nothing has changed since the first job, yet the test counts on the image being computed
    // again: the failure is armed only between that node's begin and end events.
    ASSERT_EQ(push({0, 1}, &second), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    RecordingAllocator::failAfter(-1);
    EXPECT_EQ(rec.completedJobs(), (std::vector<void*>{&second}));
    EXPECT_TRUE(rec.eventsOf(CallbackEvent::OutputReady).empty());
    EXPECT_EQ(status(0), uint32_t{OutputStatusNone});
    EXPECT_EQ(status(1), uint32_t{OutputStatusNone}) << "the value node reads the failed image";
    TextureDesc t{};
    EXPECT_EQ(quorvelinHandleGetOutputs(handle, 0, 0, 1, &t), ErrorCodeOutputNotReady);
    EXPECT_EQ(handle->nodeStates[image].result, nullptr);
    // The failure is armed for the image alone, so the value node is marked failed because of its
    // input and not for want of memory.
    EXPECT_EQ(handle->nodeStates[value].failed, 1);

    // Memory back: the next job delivers both again.
    rec.onEvent(nullptr);
    ASSERT_EQ(push({0, 1}, &first), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    EXPECT_EQ(status(0), uint32_t{OutputStatusReady});
    EXPECT_EQ(status(1), uint32_t{OutputStatusReady});
    EXPECT_EQ(outputFloats(1, 2), (std::vector<float>{16.0f, 16.0f}));
}

// ---- Host-held results -----------------------------------------------------------------

// A 64 x 64 float image is 64 KB: under this budget the first of two such
// inputs goes to the host while the second is computed.
constexpr uint64_t kTwoImageBudget = 100 << 10;

// Keeps one result, the latest: a new store replaces the bytes of the one before. The counters let
// the test compare what went out with what came back.
struct HostCache {
    std::vector<uint8_t> bytes;
    uint32_t stores = 0, restores = 0;
    bool forgetAfterStore = false;
    QuorvelinContext* context = nullptr;
};
// The cache event callback is a plain function without a user argument, so its state has to be
// reachable from a static.
HostCache& hostCache() {
    static HostCache c;
    return c;
}
void onCacheEvent(QuorvelinHandle*, uint32_t event, uint32_t, void* memory, uint64_t bytes) {
    HostCache& c = hostCache();
    if (event == CacheEventStore) {
        const auto* p = static_cast<const uint8_t*>(memory);
        c.bytes.assign(p, p + bytes);
        ++c.stores;
        // A host that cannot give results back: its cache is gone.
        if (c.forgetAfterStore) quorvelinContextSetCallback(c.context, ContextCallbackCacheEvent, nullptr);
    } else if (event == CacheEventRestore) {
        // The size check keeps the copy inside both buffers. On a mismatch the memory is left as
        // it was, but the restore is still counted.
        if (c.bytes.size() == bytes) std::memcpy(memory, c.bytes.data(), bytes);
        ++c.restores;
    }
}

TEST_F(FailedNodeTest, AResultTheHostCannotRestoreIsRecomputedAndDelivered) {
    testing::ValueGraph g;
    const uint32_t a = g.node(flat(true, 6, 3));
    FlatColorNode other;
    other.color = true;
    other.log2Width = other.log2Height = 6;
    other.format = 3;
    // The two fills differ, so swapped or lost input pixels would change the blended result.
    other.fillColor = Param::constant({0.9f, 0.1f, 0.3f, 0.5f});
    const uint32_t b = g.node(buildNode(other));
    blobwriter::BlendNode blend;
    blend.color = true;
    blend.log2Width = blend.log2Height = 6;
    blend.format = 3;
    blend.background = a;
    blend.foreground = b;
    blend.mode = 2;
    blend.alphaMode = 1;
    blend.opacity = Param::constant({0.5f});
    g.imageOutput(g.node(buildNode(blend)), HostPixelFormatRgba32F);
    const uint64_t bytes = 64 * 64 * 16;

    // This first render has no memory limit and supplies the reference pixels for both budgeted
    // runs.
    ASSERT_NE(loadGraph(g), nullptr);
    ASSERT_EQ(push({0}), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    const std::optional<std::vector<uint8_t>> reference = fetch(0, bytes);
    ASSERT_TRUE(reference.has_value());

    for (const bool forget : {false, true}) {
        SCOPED_TRACE(forget ? "the host cannot restore" : "the host restores");
        RenderParams params{};
        // Each input takes 64 * 64 * 16 = 65536 bytes and the limit is 102400, so one fits while
        // two, at 131072, do not.
        params.memoryLimit0 = kTwoImageBudget;
        ASSERT_NE(loadGraph(g, &params), nullptr);
        hostCache() = HostCache{};
        hostCache().forgetAfterStore = forget;
        hostCache().context = context;
        ASSERT_EQ(quorvelinContextSetCallback(context, ContextCallbackCacheEvent, reinterpret_cast<void*>(&onCacheEvent)),
                  0);
        CallbackRecorder rec(context, false);
        int job = 0;
        ASSERT_EQ(push({0}, &job), 0);
        ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
        // Unregistered before the checks, because a failing ASSERT returns from the test at once.
        quorvelinContextSetCallback(context, ContextCallbackCacheEvent, nullptr);
        EXPECT_GE(hostCache().stores, 1u) << "the budget sends a result to the host";
        // With a host that keeps its copy, each store is matched by a restore. With one that
        // forgets, the callback is already gone, so no restore is counted and the result must be
        // computed anew.
        EXPECT_EQ(hostCache().restores, forget ? 0u : hostCache().stores);
        EXPECT_EQ(rec.completedJobs(), (std::vector<void*>{&job}));
        ASSERT_EQ(rec.eventsOf(CallbackEvent::OutputReady).size(), 1u) << "the output is delivered";
        // The pixels must match the reference byte for byte, however the input came back. A
        // missing fetch fails here too, since reference holds a value.
        EXPECT_EQ(fetch(0, bytes), reference);
        EXPECT_EQ(handle->nodeStates[a].inputCountAndFlags & NodeStateHostHeld, 0);
    }
}

}  // namespace
}  // namespace quorvelin
