// A graph of pixel functions, transforms and a flat colour rendered through
// the interface, without a budget, with a budget that evicts everything it
// can, and with hand-over to the host: every output texture is the same.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "blob_writer.h"
#include "graph/handle.h"
#include "graph/output_export.h"
#include "node_builders.h"
#include "quorvelin.h"
#include "render/result_cache.h"

namespace quorvelin {
namespace {

using namespace blobwriter;

// One requested output: the index of the node it shows, in the order of the addNode calls, and the
// two values that render() later packs into a single format code. Nodes 3 and 4 each appear twice
// in the table, with different codes.
struct OutputCase {
    uint32_t node;
    uint8_t hostFormat;
    uint8_t mipCount;
};
// Node 3 is delivered first; while node 1 is computed for a later output, the
// pixels of node 0 are still needed by node 2 for node 3, so a short budget
// hands them to the host instead of evicting them.
const OutputCase kOutputs[] = {
    {3, 0x00, 0}, {4, 0x4C, 0}, {5, 0x50, 0}, {3, 0x0C, 1}, {4, 0x1C, 3},
};

// Builds the same blob on every call, so any difference between two renders comes from the budget
// or the callback and not from the graph. A node's index is its position among the addNode calls,
// and inputs refer to that index, so inserting or reordering nodes means renumbering the inputs
// and kOutputs.
Blob renderGraph() {
    BlobWriter w;
    PixelFunctionNode colour;
    colour.color = true;
    colour.log2Width = 8;
    colour.log2Height = 7;
    colour.format = 0;
    colour.function = graphFunction("fn_pixel_gradient");
    w.addNode(buildNode(colour));  // 0

    PixelFunctionNode grey;
    grey.log2Width = 7;
    grey.log2Height = 7;
    grey.format = 3;
    grey.function = graphFunction("fn_pixel_gradient");
    w.addNode(buildNode(grey));  // 1

    AffineTransformNode flip;
    flip.color = true;
    flip.log2Width = 8;
    flip.log2Height = 7;
    flip.input = 0;
    flip.tiling = 3;
    flip.matrixForm = 1;
    flip.matrix = Param::constant({-1, 0, 0, 1});
    flip.offsetForm = 3;
    w.addNode(buildNode(flip));  // 2

    // Copies colour mode, size, tiling and matrix form from flip, so a change to those fields
    // above also changes this node. The chain is 0 to 2 to 3.
    AffineTransformNode shift = flip;
    shift.input = 2;
    shift.matrix = Param::constant({1, 0, 0, 1});
    shift.offsetForm = 1;
    shift.offset = Param::constant({0.25f, 0.5f});
    w.addNode(buildNode(shift));  // 3

    AffineTransformNode shrink;
    shrink.log2Width = 6;
    shrink.log2Height = 6;
    shrink.format = 0;
    shrink.input = 1;
    shrink.tiling = 3;
    shrink.bilinear = true;
    shrink.matrixForm = 1;
    shrink.matrix = Param::constant({1.5f, 0.25f, -0.25f, 1.5f});
    shrink.offsetForm = 1;
    shrink.offset = Param::constant({0.125f, 0.0f});
    w.addNode(buildNode(shrink));  // 4

    FlatColorNode flat;
    flat.color = true;
    flat.log2Width = 6;
    flat.log2Height = 6;
    flat.format = 1;
    // Blue at 1.5 is the one component that the clamp alters; the half-float bytes expected in the
    // test follow from these four values.
    flat.fillColor = Param::constant({0.25f, 0.5f, 1.5f, 1.0f});
    w.addNode(buildNode(flat));  // 5

    // Ids start at 1, while render() asks for outputs by zero-based position, so id 1 is output 0.
    uint32_t id = 1;
    for (const OutputCase& o : kOutputs)
        w.addOutput({.id = id++, .valueType = ValueTypeImage, .hostFormat = o.hostFormat, .mipCount = o.mipCount,
                     .node = o.node});
    w.graphFunctionCode();
    w.initialFloat(16, 0.25f);
    return w.build();
}

// Host side of the hand-over, at namespace scope because the callback is a plain function with no
// user pointer among its parameters. There is one copy per node, and a later store of the same
// node replaces the earlier one.
std::map<uint32_t, std::vector<uint8_t>> hostCopies;
uint32_t stores = 0, restores = 0;
void cacheEvent(QuorvelinHandle*, uint32_t event, uint32_t node, void* memory, uint64_t bytes) {
    auto* p = static_cast<uint8_t*>(memory);
    if (event == CacheEventStore) {
        hostCopies[node].assign(p, p + bytes);
        ++stores;
    } else if (event == CacheEventRestore) {
        // at() throws if the node was never stored, so a restore without a matching store cannot
        // pass unnoticed. The copy stays in the map afterwards and goes only with a discard event.
        std::memcpy(p, hostCopies.at(node).data(), bytes);
        ++restores;
    } else if (event == CacheEventDiscard) {
        hostCopies.erase(node);
    }
}

using Textures = std::vector<std::vector<uint8_t>>;

// Renders the whole graph with a fresh context and handle and returns one byte vector per entry of
// kOutputs, in the same order. A memoryLimit of 0 means no budget. If the handle cannot be created
// the result is empty, which the size check on the reference run catches.
Textures render(uint64_t memoryLimit, bool handOver) {
    QuorvelinContext* context = nullptr;
    EXPECT_EQ(quorvelinContextInit(&context), 0);
    if (handOver) {
        // The cast to void* drops the signature, so the compiler cannot tell if cacheEvent stops
        // matching the type the library calls it through.
        EXPECT_EQ(quorvelinContextSetCallback(context, ContextCallbackCacheEvent, reinterpret_cast<void*>(&cacheEvent)),
                  0);
    }
    const Blob blob = renderGraph();
    RenderParams params{};
    params.memoryLimit0 = memoryLimit;
    QuorvelinHandle* handle = nullptr;
    EXPECT_EQ(quorvelinHandleInit(&handle, context, blob.data(), blob.size(), &params), 0);
    Textures out;
    if (!handle) return out;
    installResultCache(handle);
    EXPECT_EQ(quorvelinHandlePushOutputs(handle, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(quorvelinHandleStart(handle, 0), 0);
    for (uint32_t i = 0; i < std::size(kOutputs); ++i) {
        TextureDesc texture{};
        EXPECT_EQ(quorvelinHandleGetOutputs(handle, 0, i, 1, &texture), 0) << "output " << i;
        if (!texture.pixels) {
            // An empty entry holds the place of a missing output, so later textures keep their
            // index.
            out.emplace_back();
            continue;
        }
        // The host format goes above the low four bits and the mip count into them: 0x1C with 3
        // mips gives 0x1C3.
        const ExportFormat format = decodeExportFormat(uint32_t{kOutputs[i].hostFormat} << 4 | kOutputs[i].mipCount);
        // Recovers the log2 sizes that exportLevel takes; a width of 256 ends the loop at w = 8.
        uint32_t w = 0, h = 0;
        while ((1u << w) < texture.width) ++w;
        while ((1u << h) < texture.height) ++h;
        uint64_t bytes = 0;
        // Counts the levels the texture reports, not the requested mipCount, which is 0 for the
        // first three outputs.
        for (uint32_t l = 0; l < texture.mipCount; ++l) bytes += exportLevel(format, w, h, l).packedSize;
        const auto* p = static_cast<const uint8_t*>(texture.pixels);
        // The bytes are copied out before the texture is released, so the comparison never reads
        // library memory.
        out.emplace_back(p, p + bytes);
        EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);
    }
    EXPECT_EQ(quorvelinHandleRelease(handle), 0);
    EXPECT_EQ(quorvelinContextRelease(context), 0);
    return out;
}

TEST(ExportRender, OutputsAreTheSameWithAndWithoutBudgetsAndHandOver) {
    const Textures reference = render(0, false);
    ASSERT_EQ(reference.size(), std::size(kOutputs));
    // Without this check, runs that all failed to deliver pixels would compare as equal.
    for (size_t i = 0; i < reference.size(); ++i) EXPECT_FALSE(reference[i].empty()) << "output " << i;

    // The flat colour's RGBA half pixels, clamped by its 16-bit selector.
    ASSERT_GE(reference[2].size(), 8u);
    // Little-endian half floats: 0x3400 is 0.25, 0x3800 is 0.5 and 0x3C00 is 1.0. Blue went in as
    // 1.5, which would be 0x3E00 if it were not clamped.
    const uint8_t half[8] = {0x00, 0x34, 0x00, 0x38, 0x00, 0x3C, 0x00, 0x3C};
    EXPECT_EQ(std::vector<uint8_t>(reference[2].begin(), reference[2].begin() + 8), std::vector<uint8_t>(half, half + 8));

    EXPECT_EQ(render(1, false), reference) << "a one-byte budget evicts every result it can";
    stores = restores = 0;
    EXPECT_EQ(render(1, true), reference) << "results handed to the host come back unchanged";
    // Rules out a run in which nothing was handed over, where the equality below would hold as 0
    // == 0.
    EXPECT_GT(stores, 0u);
    EXPECT_EQ(restores, stores);
    // A budget of 4 MiB, between no limit and the one-byte extreme.
    EXPECT_EQ(render(uint64_t{1} << 22, false), reference);
}


// Bit n is set once output n is reported, so a repeated report leaves no trace and the index has
// to stay below 32.
uint32_t readyOutputs = 0;
void countReady(QuorvelinHandle*, uint32_t output, void*) { readyOutputs |= 1u << output; }

// Codes with no output layout (JPEG, and kinds 1 to 3 beyond the listed block
// codes) load: only their outputs are never exported or ready.
TEST(ExportRender, AnOutputWithoutAnOutputLayoutFailsAlone) {
    BlobWriter w;
    FlatColorNode flat;
    flat.color = true;
    flat.log2Width = flat.log2Height = 4;
    flat.fillColor = Param::constant({0.0f, 0.5f, 1.0f, 1.0f});
    w.addNode(buildNode(flat));
    // Positions 0 and 3 have an output layout, 1 and 2 do not. The expected mask and the exported
    // flag below both rely on this order.
    const uint8_t codes[] = {0x00, 0x02, 0x07, 0x0C};
    uint32_t id = 1;
    for (uint8_t code : codes)
        w.addOutput({.id = id++, .valueType = ValueTypeImage, .hostFormat = code, .mipCount = 1, .node = 0});
    const Blob blob = w.build();

    QuorvelinContext* context = nullptr;
    ASSERT_EQ(quorvelinContextInit(&context), 0);
    ASSERT_EQ(quorvelinContextSetCallback(context, ContextCallbackOutputReady, reinterpret_cast<void*>(&countReady)),
              0);
    QuorvelinHandle* handle = nullptr;
    ASSERT_EQ(quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr), 0);
    // Cleared before the push and start, so that only reports from this run are counted.
    readyOutputs = 0;
    ASSERT_EQ(quorvelinHandlePushOutputs(handle, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    // Bits 0 and 3 are set, which also shows that the callback receives the position: ids 1 and 4
    // would give 0b10010.
    EXPECT_EQ(readyOutputs, 0b1001u);
    for (uint32_t i = 0; i < std::size(codes); ++i) {
        SCOPED_TRACE(i);
        const bool exported = i == 0 || i == 3;
        OutputDesc desc{};
        ASSERT_EQ(quorvelinHandleGetOutputDesc(handle, i, &desc), 0);
        // The description repeats the requested code even for the outputs that are never exported.
        EXPECT_EQ(desc.format, codes[i]);
        EXPECT_EQ(desc.status, exported ? uint32_t{OutputStatusReady} : uint32_t{OutputStatusNone});
        TextureDesc texture{};
        // Each output is fetched on its own, so the error of one that is not ready stays apart
        // from the success of the others.
        EXPECT_EQ(quorvelinHandleGetOutputs(handle, 0, i, 1, &texture), exported ? 0 : ErrorCodeOutputNotReady);
        if (exported) {
            EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);
        }
    }
    EXPECT_EQ(quorvelinHandleRelease(handle), 0);
    EXPECT_EQ(quorvelinContextRelease(context), 0);
}

}  // namespace
}  // namespace quorvelin
