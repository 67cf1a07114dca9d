// Cache transfer between two handles of one graph: results rendered on one
// are used by the other without recomputation, values follow the map, and a
// map that does not fit the handles is refused before anything moves.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/image.h"
#include "core/pixel_pool.h"
#include "graph/handle.h"
#include "render/cache_transfer.h"
#include "render/handle_lifetime.h"
#include "render/test_render_fixture.h"
#include "text/text_test_support.h"

namespace quorvelin::testing {
namespace {

using blobwriter::AffineTransformNode;
using blobwriter::FlatColorNode;
using blobwriter::NodeSpec;
using blobwriter::Param;

// Builds a CacheTransferMap word by word.
struct MapBuilder {
    // Both kinds of pair name the destination first and the source second: {d, a} gives a's result
    // in the source to d in the destination.
    std::vector<std::array<uint32_t, 2>> nodePairs;
    std::vector<std::array<uint32_t, 2>> valuePairs;
    std::vector<uint32_t> invalidated;
    std::vector<uint32_t> conditional;  // words
    std::vector<uint32_t> patches;      // words
    uint32_t magic = kCacheMapMagic;
    uint32_t version = 0x10003;
    // Zero here is refused with ErrorCodeEmptyCacheMap. A map without a single pair but with 1
    // here is accepted, and it then drops every result.
    uint32_t nonEmpty = 1;
    // Byte lengths; by default the words given.
    int64_t conditionalBytes = -1;
    int64_t patchBytes = -1;

    // Appends one conditional block: a header word, the expected values, then the node list. The
    // header holds the first slot in bits 0 to 15, the number of values in bits 16 to 19 (so at
    // most 15) and the number of nodes from bit 20. For example, block(16, {0x100, 0x1}, {2, 5})
    // gives the header 0x00220010 and five words in all. With everyNode the count is a marker and
    // no list follows, so the next block's header comes right after the values.
    MapBuilder& block(uint32_t firstSlot, std::vector<uint32_t> expected, std::vector<uint32_t> nodes,
                      bool everyNode = false) {
        const uint32_t k = everyNode ? kConditionalEveryNode : static_cast<uint32_t>(nodes.size());
        conditional.push_back(firstSlot | static_cast<uint32_t>(expected.size()) << 16 | k << 20);
        conditional.insert(conditional.end(), expected.begin(), expected.end());
        conditional.insert(conditional.end(), nodes.begin(), nodes.end());
        return *this;
    }
    // Appends one patch: a header word with the first slot in the low 16 bits and the word count
    // from bit 16, then the words to write. The bits from 20 up are filled with a pattern that the
    // transfer has to ignore: patch(17, two words) gives 0xABC20011, which must still count as two
    // words.
    MapBuilder& patch(uint32_t firstSlot, std::vector<uint32_t> words) {
        patches.push_back(firstSlot | static_cast<uint32_t>(words.size()) << 16 | 0xABC00000u);
        patches.insert(patches.end(), words.begin(), words.end());
        return *this;
    }
    // The map's bytes, after one byte of offset that makes its words unaligned.
    std::vector<uint8_t> build() const {
        // The header is nine words, 36 bytes: these four, the three entry counts and the two byte
        // lengths. The node pairs, value pairs, invalidated nodes, conditional blocks and patches
        // follow in this order without gaps.
        std::vector<uint32_t> w = {magic, version, nonEmpty, 0xFFFFFFFFu};
        w.push_back(static_cast<uint32_t>(nodePairs.size()));
        w.push_back(static_cast<uint32_t>(valuePairs.size()));
        w.push_back(static_cast<uint32_t>(invalidated.size()));
        // A length set by a test replaces the true one in the header, which is how a case declares
        // too few, too many or uneven bytes.
        w.push_back(static_cast<uint32_t>(conditionalBytes >= 0 ? conditionalBytes : 4 * conditional.size()));
        w.push_back(static_cast<uint32_t>(patchBytes >= 0 ? patchBytes : 4 * patches.size()));
        for (const auto& p : nodePairs) w.insert(w.end(), p.begin(), p.end());
        for (const auto& p : valuePairs) w.insert(w.end(), p.begin(), p.end());
        w.insert(w.end(), invalidated.begin(), invalidated.end());
        std::vector<uint8_t> bytes(4 * w.size());
        std::memcpy(bytes.data(), w.data(), bytes.size());
        const uint64_t cBytes = conditionalBytes >= 0 ? conditionalBytes : 4 * conditional.size();
        const uint64_t pBytes = patchBytes >= 0 ? patchBytes : 4 * patches.size();
        std::vector<uint8_t> c(4 * conditional.size()), p(4 * patches.size());
        // An empty vector may give a null data pointer, which memcpy must not get even for zero
        // bytes.
        if (!c.empty()) std::memcpy(c.data(), conditional.data(), c.size());
        if (!p.empty()) std::memcpy(p.data(), patches.data(), p.size());
        // The bytes present always match the declared length: a shorter length cuts the words off,
        // a longer one adds zero bytes. Together with the exact heap block, a reader that goes
        // past a declared length in the last section leaves the allocation.
        c.resize(cBytes);
        p.resize(pBytes);
        bytes.insert(bytes.end(), c.begin(), c.end());
        bytes.insert(bytes.end(), p.begin(), p.end());
        bytes.insert(bytes.begin(), 0);
        return bytes;
    }
};

// The map in a heap block of exactly its size, so that a sanitizer sees any
// read past its end.
struct ExactMap {
    // The size counts the leading offset byte as well. It is declared before the block, so both
    // are set when the body copies the bytes.
    explicit ExactMap(const std::vector<uint8_t>& bytes) : size(bytes.size()), block(new uint8_t[bytes.size()]) {
        std::memcpy(block.get(), bytes.data(), size);
    }
    // Skips the leading byte that build() put in. The block itself starts aligned, so every word
    // of the map lies at an odd address. The pointer is good only as long as this object lives.
    const CacheTransferMap* map() const { return reinterpret_cast<const CacheTransferMap*>(block.get() + 1); }
    size_t size;
    std::unique_ptr<uint8_t[]> block;
};

// A 16x16 colour node (2^4 on each side) whose fill colour comes from a graph function and not
// from a constant, so its pixels depend on slots 16 to 19.
NodeSpec flatFromSlot16() {
    FlatColorNode f;
    f.color = true;
    f.log2Width = f.log2Height = 4;
    f.fillColor = Param::fromFunction(graphFunction("fn_copy_slots16"));
    return blobwriter::buildNode(f);
}

// Only the input and the size are set; the transform stays at the node type's defaults.
NodeSpec affine(uint32_t input) {
    AffineTransformNode a;
    a.color = true;
    a.log2Width = a.log2Height = 4;
    a.input = input;
    return blobwriter::buildNode(a);
}

// Nodes: a (flat colour from slots 16-19) -> b -> c (identity transforms), d
// flat -> e, and a value node v copying slots 16-19. Outputs: image of c,
// value of v. Inputs: Float4 at 16 (a and v), Float3 at 20, Int2 at 24, Float
// at 26 (e), Image at 28, Font at 30.
struct TransferGraph : ValueGraph {
    // The nodes are numbered in the order they are added, a = 0 to v = 5. The tests below use
    // these numbers directly in maps and read them as positions in the strings from cached(), so
    // adding or reordering nodes changes all of those.
    uint32_t a, b, c, d, e, v;
    TransferGraph() {
        writer.valueSlotLog2(6);
        // Slots 16 to 27 start as 0x100 to 0x10B, a different word in each, so a copy from the
        // wrong slot shows.
        for (uint32_t k = 0; k < 12; ++k) writer.initialWord(16 + k, 0x100 + k);
        a = node(flatFromSlot16());
        b = node(affine(a));
        c = node(affine(b));
        d = node(flatFromSlot16());
        e = node(affine(d));
        v = value("fn_copy_slots16", 4);
        imageOutput(c, HostPixelFormatRgba8);
        output(v, ValueTypeFloat4);
        // The inputs leave gaps on purpose useful to the tests: Float4 takes slots 16 to 19,
        // Float3 20 to 22, Int2 24 and 25, Float 26, Image 28 and 29, Font 30 and 31. Slot 21
        // therefore lies inside an input, and at slot 40 no input starts.
        input(16, ValueTypeFloat4, {a, v});
        input(20, ValueTypeFloat3, {});
        input(24, ValueTypeInt2, {});
        input(26, ValueTypeFloat, {e});
        input(28, ValueTypeImage, {});
        input(30, ValueTypeFont, {});
    }
};

constexpr uint32_t kNodes = 6;
constexpr uint32_t kAreaSlots = 64 + 64;  // 2^6 slots and the engine's 256 bytes

// Holds two handles loaded from one blob, so node numbers and input slots mean the same on both.
// The helpers either render up to a chosen node or plant results by hand, and then read pools,
// budgets and value areas straight from the handles.
class CacheTransferTest : public RenderTest {
protected:
    void SetUp() override {
        RenderTest::SetUp();
        blob = graph.build();
        source = load(blob);
        destination = load(blob);
        ASSERT_NE(source, nullptr);
        ASSERT_NE(destination, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a fatal failure in SetUp, when one or both handles may still be
        // null.
        if (source) {
            EXPECT_EQ(quorvelinHandleRelease(source), 0);
        }
        if (destination) {
            EXPECT_EQ(quorvelinHandleRelease(destination), 0);
        }
        RenderTest::TearDown();
    }

    // Gives the handle's node a cached 16x16 Rgba8 image filled with `fill`.
    void plantResult(QuorvelinHandle* h, uint32_t node, uint32_t fill) {
        // The size is given as log2, so 4 and 4 mean 16x16 pixels.
        TiledImage* image = newTiledImage(context, 4, 4, PixelFormatRgba8);
        ASSERT_NE(image, nullptr);
        // The pixels must come from this handle's own pool: the tests count its free blocks and
        // compare its memory usage.
        ASSERT_TRUE(allocImagePixels(&h->pixelPool, image));
        fillImage(image, fill);
        // An earlier result is released before the pointer is overwritten, otherwise its block
        // would be lost. Planting over a full handle is therefore fine, and several loops below
        // rely on that.
        releaseNodeResult(h, &h->nodeStates[node]);
        h->nodeStates[node].result = image;
    }
    // Node n is filled with fillBase + n, so the first pixel tells which node a moved result came
    // from: with base 0x10, e's result reads 0x14.
    void plantEveryResult(QuorvelinHandle* h, uint32_t fillBase) {
        for (uint32_t n = 0; n < kNodes; ++n) plantResult(h, n, fillBase + n);
    }
    // Which nodes hold a result, as a string of 0 and 1 in node order.
    static std::string cached(const QuorvelinHandle* h) {
        std::string s;
        for (uint32_t n = 0; n < kNodes; ++n) s += h->nodeStates[n].result ? '1' : '0';
        return s;
    }
    // The node must hold a result, since the pointer is followed without a check.
    static uint32_t firstWord(const QuorvelinHandle* h, uint32_t node) {
        uint32_t w;
        std::memcpy(&w, h->nodeStates[node].result->pixels, 4);
        return w;
    }
    // The current values are in area A. Area B is where newly queued inputs start from, so a
    // transfer has to bring both to the same words.
    static uint32_t* slots(QuorvelinHandle* h) { return reinterpret_cast<uint32_t*>(valueAreaA(h)); }
    static uint32_t* slotsB(QuorvelinHandle* h) { return reinterpret_cast<uint32_t*>(valueAreaB(h)); }
    // Walks every free list of the pool, whatever block size each one serves. Blocks that still
    // back a result are not counted.
    static uint64_t freeBlocks(const QuorvelinHandle* h) {
        uint64_t n = 0;
        for (const PixelBlock* list : h->pixelPool.freeLists)
            for (const PixelBlock* b = list; b; b = b->next) ++n;
        return n;
    }
    // Renders output 0 on the handle and stops right after node `stopAfter`,
    // leaving the job queued and what it still needs cached.
    void renderUntil(QuorvelinHandle* h, uint32_t stopAfter, void* job) {
        // The stop is requested from inside the callback for the end of the chosen node, so that
        // node's result is already there. Start still returns 0, and the job remains queued for a
        // later start.
        CallbackRecorder rec(context);
        rec.onEvent([&](const CallbackEvent& ev) {
            if (ev.kind == CallbackEvent::NodeEnd && ev.a == stopAfter) quorvelinHandleStop(h, 1);
        });
        const uint32_t out = 0;
        ASSERT_EQ(quorvelinHandlePushOutputs(h, 0, &out, 1, job), 0);
        ASSERT_EQ(quorvelinHandleStart(h, 0), 0);
        std::vector<uint32_t> expected;
        // Works because output 0 needs a, b and c, which have consecutive numbers: stopping after
        // b expects {0, 1}. A node outside this chain cannot be given as stopAfter.
        for (uint32_t n = graph.a; n <= stopAfter; ++n) expected.push_back(n);
        ASSERT_EQ(rec.computedNodes(), expected);
    }
    void renderSourceUntil(uint32_t stopAfter, void* job) { renderUntil(source, stopAfter, job); }
    // The exact-size block lives until the call returns. The result is the error code, with 0 for
    // success.
    int transfer(const MapBuilder& m) {
        const ExactMap exact(m.build());
        return quorvelinHandleTransferCache(destination, source, exact.map());
    }
    std::vector<uint8_t> texture(QuorvelinHandle* h) {
        TextureDesc t{};
        if (quorvelinHandleGetOutputs(h, 0, 0, 1, &t) != 0 || !t.pixels) {
            // ASSERT macros return without a value and cannot be used in a function that returns a
            // vector, so the failure is recorded by hand and an empty vector goes back.
            ADD_FAILURE() << "no texture";
            return {};
        }
        const uint8_t* p = static_cast<const uint8_t*>(t.pixels);
        // The 16 * 16 * 4 = 1024 bytes are copied out first, because the texture is given back on
        // the next line.
        std::vector<uint8_t> bytes(p, p + 16 * 16 * 4);
        EXPECT_EQ(quorvelinContextTextureRelease(context, &t), 0);
        return bytes;
    }

    TransferGraph graph;
    QuorvelinHandle* source = nullptr;
    QuorvelinHandle* destination = nullptr;
};

TEST_F(CacheTransferTest, TheDestinationUsesTheSourcesResultsAndValues) {
    const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    ASSERT_EQ(quorvelinHandlePushSetInput(source, 0, 0, ValueTypeFloat4, colour, nullptr), 0);
    int sourceJob;
    renderSourceUntil(graph.b, &sourceJob);
    // Once b is computed nothing in the queued job reads a any more, so a's result is already
    // gone, while b's waits for c.
    ASSERT_EQ(cached(source), "010000") << "the queued job still needs b";
    const TiledImage* moved = source->nodeStates[graph.b].result;

    MapBuilder m;
    m.nodePairs = {{graph.b, graph.b}};
    m.valuePairs = {{16, 16}};
    ASSERT_EQ(transfer(m), 0);
    EXPECT_EQ(cached(source), "000000");
    EXPECT_EQ(freeBlocks(source), 0u) << "the source's pool is empty";
    EXPECT_EQ(cached(destination), "010000");
    // The same image object changes hands; its pixels are not copied.
    EXPECT_EQ(destination->nodeStates[graph.b].result, moved);
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(slots(destination)[16 + k], floatBits(colour[k]));
        EXPECT_EQ(slotsB(destination)[16 + k], floatBits(colour[k])) << "queued inputs start from the new values";
    }

    CallbackRecorder rec(context);
    int destinationJob;
    const uint32_t outs[2] = {0, 1};
    ASSERT_EQ(quorvelinHandlePushOutputs(destination, 0, outs, 2, &destinationJob), 0);
    ASSERT_EQ(quorvelinHandleStart(destination, 0), 0);
    // With b cached, c can be computed straight away. The value node has no cached result to start
    // from and runs, reading the colour that the value pair brought over.
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{graph.c, graph.v})) << "a and b are not computed again";
    uint32_t words[4];
    ASSERT_EQ(quorvelinHandleGetOutputs(destination, GetOutputsFlagValue, 1, 1, words), 0);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(words[k], floatBits(colour[k]));
    const std::vector<uint8_t> fromTransfer = texture(destination);

    // The source keeps its queued job and computes everything again.
    rec.clear();
    ASSERT_EQ(quorvelinHandleStart(source, 0), 0);
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{graph.a, graph.b, graph.c}));
    EXPECT_EQ(texture(source), fromTransfer);
    // Two equal textures could both be wrong, so the bytes are checked too: 0.25 * 255 is 63.75
    // and 0.5 * 255 is 127.5, which round to 64 and 128.
    EXPECT_EQ(fromTransfer[0], 64);
    EXPECT_EQ(fromTransfer[1], 128);
}

// Jobs queued on either handle counted on results the transfer took away;
// they compute those again instead of delivering nothing.
TEST_F(CacheTransferTest, QueuedJobsComputeWhatTheTransferTookAway) {
    int sourceJob;
    renderSourceUntil(graph.b, &sourceJob);
    int destinationJob;
    renderUntil(destination, graph.a, &destinationJob);
    ASSERT_EQ(cached(destination), "100000");
    MapBuilder m;
    // b's result goes to d, which output 0 does not read, so it cannot shorten the destination's
    // job. The destination's own a is dropped because the map gives a nothing.
    m.nodePairs = {{graph.d, graph.b}};
    ASSERT_EQ(transfer(m), 0);
    EXPECT_EQ(cached(destination), "000100");

    CallbackRecorder rec(context);
    ASSERT_EQ(quorvelinHandleStart(destination, 0), 0);
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{graph.a, graph.b, graph.c}));
    // No input was pushed on either handle, so both draw from the blob's initial words and must
    // give the same pixels.
    const std::vector<uint8_t> fromDestination = texture(destination);
    rec.clear();
    ASSERT_EQ(quorvelinHandleStart(source, 0), 0);
    EXPECT_EQ(rec.computedNodes(), (std::vector<uint32_t>{graph.a, graph.b, graph.c}))
        << "the source's stopped job starts again from its lowest needed node";
    EXPECT_EQ(texture(source), fromDestination);
}

TEST_F(CacheTransferTest, MemoryUsageMovesWithTheResults) {
    int job;
    renderSourceUntil(graph.b, &job);
    plantResult(destination, graph.e, 7);
    const uint64_t destinationBefore = destination->memoryBudget.usage[0];
    // Made-up amounts in the second usage counter: the transfer has to add them, 40 + 2 = 42, and
    // leave 0 in the source.
    source->memoryBudget.usage[1] = 40;
    destination->memoryBudget.usage[1] = 2;
    // A free block in the source's pool goes back to the host, not to the
    // destination; an unmoved result goes the same way.
    plantResult(source, graph.d, 1);
    plantResult(source, graph.e, 2);
    releaseNodeResult(source, &source->nodeStates[graph.d]);
    // The source now has three kinds of block: b's, which the map moves, e's, which is cached but
    // not in the map, and d's, which lies free in the pool. Only the first may turn up in the
    // destination's usage.
    ASSERT_EQ(freeBlocks(source), 1u);
    MapBuilder m;
    m.nodePairs = {{graph.b, graph.b}};
    ASSERT_EQ(transfer(m), 0);
    // What the source still holds after emptying its pool is b's block.
    const uint64_t bBlock = 16 * 16 * 4 + kPixelBlockHeaderBytes;
    // The destination's e was counted before and still is, since a block in the pool stays in the
    // usage. The sum therefore grows by b's block alone, 1024 pixel bytes and the header.
    EXPECT_EQ(destination->memoryBudget.usage[0], destinationBefore + bBlock);
    EXPECT_EQ(destination->memoryBudget.usage[1], 42u);
    EXPECT_EQ(source->memoryBudget.usage[0], 0u);
    EXPECT_EQ(source->memoryBudget.usage[1], 0u);
    EXPECT_EQ(freeBlocks(destination), 1u) << "e's block, released into the destination's pool";
    // Releasing the moved result must work with the destination's pool and leave the usage as it
    // is, which shows that the block now belongs there in full.
    releaseNodeResult(destination, &destination->nodeStates[graph.b]);
    EXPECT_EQ(freeBlocks(destination), 2u) << "a moved block returns to the destination's pool";
    EXPECT_EQ(destination->memoryBudget.usage[0], destinationBefore + bBlock);
}

TEST_F(CacheTransferTest, AnEmptyMapDropsEveryResultOfBoth) {
    plantEveryResult(source, 0x10);
    plantEveryResult(destination, 0x20);
    // A default builder has no pairs at all but keeps its nonEmpty word at 1, so the map is
    // accepted and simply keeps nothing.
    ASSERT_EQ(transfer(MapBuilder{}), 0);
    EXPECT_EQ(cached(source), "000000");
    EXPECT_EQ(cached(destination), "000000");
    EXPECT_EQ(freeBlocks(source), 0u);
    EXPECT_EQ(source->memoryBudget.usage[0], 0u);
    EXPECT_EQ(freeBlocks(destination), kNodes) << "the destination's released results stay in its pool";
}

TEST_F(CacheTransferTest, NodePairsMoveResultsInMapOrder) {
    plantEveryResult(source, 0x10);
    MapBuilder m;
    // d takes a's; a named twice as a source gives nothing the second time;
    // c named twice as a destination keeps the later result, and the earlier
    // one is released, not lost (the recording allocator sees every block).
    m.nodePairs = {{graph.d, graph.a}, {graph.b, graph.a}, {graph.c, graph.b}, {graph.c, graph.e}};
    ASSERT_EQ(transfer(m), 0);
    // Traced through the pairs: d gets 0x10 from a, b gets nothing because a is already taken, and
    // c gets 0x11 from b and then 0x14 from e. Only c and d end up cached.
    EXPECT_EQ(cached(destination), "001100");
    EXPECT_EQ(firstWord(destination, graph.d), 0x10u + graph.a);
    EXPECT_EQ(firstWord(destination, graph.c), 0x10u + graph.e);
    MapBuilder n;
    plantEveryResult(source, 0x30);
    n.nodePairs = {{graph.c, graph.b}, {graph.c, graph.e}};
    ASSERT_EQ(transfer(n), 0);
    // The d left from the first transfer is gone as well: a destination node that the map gives
    // nothing loses the result it had.
    EXPECT_EQ(cached(destination), "001000") << "the destination started from nothing";
    EXPECT_EQ(firstWord(destination, graph.c), 0x30u + graph.e);
}

TEST_F(CacheTransferTest, AHostHeldResultMovesWithItsFlag) {
    // The callback is handed over as a plain function pointer, so its lambda cannot capture. A
    // static vector can be reached without capturing, but it outlives the test and has to be
    // cleared first.
    static std::vector<std::pair<QuorvelinHandle*, uint32_t>> discards;
    discards.clear();
    auto onEvent = [](QuorvelinHandle* h, uint32_t event, uint32_t node, void*, uint64_t) {
        if (event == CacheEventDiscard) discards.push_back({h, node});
    };
    ASSERT_EQ(quorvelinContextSetCallback(context, ContextCallbackCacheEvent,
                                          reinterpret_cast<void*>(+static_cast<QuorvelinCacheEventFn>(onEvent))),
              0);
    plantResult(source, graph.a, 1);
    HostHeldResult* record = storeResultOnHost(&source->pixelPool, source->nodeStates[graph.a].result, graph.a);
    ASSERT_NE(record, nullptr);
    // The node's result pointer now leads into the host-held record, and the flag tells the
    // release code so. The two have to change together, here and in the transfer.
    source->nodeStates[graph.a].result = &record->image;
    source->nodeStates[graph.a].inputCountAndFlags |= NodeStateHostHeld;

    MapBuilder m;
    m.nodePairs = {{graph.d, graph.a}};
    ASSERT_EQ(transfer(m), 0);
    EXPECT_TRUE(discards.empty()) << "a moved result is not discarded";
    EXPECT_EQ(source->nodeStates[graph.a].inputCountAndFlags & NodeStateHostHeld, 0);
    EXPECT_EQ(source->nodeStates[graph.a].result, nullptr);
    EXPECT_NE(destination->nodeStates[graph.d].inputCountAndFlags & NodeStateHostHeld, 0);
    EXPECT_EQ(destination->nodeStates[graph.d].result, &record->image);
    // The input count shares its field with the flag. Only the flag may move: d must keep its own
    // count and not take a's.
    EXPECT_EQ(nodeInputCount(destination->nodeStates[graph.d]), nodeInputCount(source->nodeStates[graph.d]));
    releaseNodeResult(destination, &destination->nodeStates[graph.d]);
    // The record was stored for a on the source, yet its discard must be reported for the handle
    // and node that hold it now.
    EXPECT_EQ(discards, (std::vector<std::pair<QuorvelinHandle*, uint32_t>>{{destination, graph.d}}));
    // Takes the callback out before TearDown releases the handles.
    quorvelinContextSetCallback(context, ContextCallbackCacheEvent, nullptr);
}

TEST_F(CacheTransferTest, ValuePairsCopyTheDestinationInputsComponents) {
    // Gives each source slot its own word, so that the slot any copied word came from can be read
    // off it.
    for (uint32_t k = 0; k < kAreaSlots; ++k) slots(source)[k] = 0xC0000000u + k;
    struct Case {
        const char* name;
        uint32_t to, from;
        // The type of the destination's input decides how many words are copied.
        std::vector<uint32_t> written;  // destination slots that take source words
    };
    const Case cases[] = {
        {"Float4 input: four words", 16, 16, {16, 17, 18, 19}},
        {"Float3 input: three words", 20, 20, {20, 21, 22}},
        {"Int2 input: two words", 24, 24, {24, 25}},
        {"Float input: one word", 26, 26, {26}},
        {"Image input: the two words of the pointer", 28, 28, {28, 29}},
        {"Font input: two words", 30, 30, {30, 31}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The destination keeps what earlier cases wrote, so the starting point is read afresh for
        // each case.
        std::vector<uint32_t> before(slots(destination), slots(destination) + kAreaSlots);
        MapBuilder m;
        m.valuePairs = {{c.to, c.from}};
        ASSERT_EQ(transfer(m), 0);
        std::vector<uint32_t> expected = before;
        // For the Int2 case this sets slot 24 to 0xC0000018 and slot 25 to 0xC0000019. The whole
        // area is compared below, so a single word too many fails as well.
        for (uint32_t k = 0; k < c.written.size(); ++k) expected[c.written[k]] = slots(source)[c.from + k];
        EXPECT_EQ(std::vector<uint32_t>(slots(destination), slots(destination) + kAreaSlots), expected);
        EXPECT_EQ(std::vector<uint32_t>(slotsB(destination), slotsB(destination) + kAreaSlots), expected);
    }
}

TEST_F(CacheTransferTest, InvalidatedNodesDropTheirSuccessorsToo) {
    struct Case {
        const char* name;
        std::vector<uint32_t> invalidated;
        const char* kept;
    };
    // The strings follow from the chain a, b, c and the pair d, e. Dropping c and e, for example,
    // leaves a, b, d and v, which is 110101. The value node reads no other node, so it stays in
    // every case, and naming d twice has the same effect as naming it once.
    const Case cases[] = {
        {"a: b and c read it", {0}, "000111"},
        {"b: c reads it", {1}, "100111"},
        {"c and e", {2, 4}, "110101"},
        {"d twice", {3, 3}, "111001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plantEveryResult(source, 0);
        MapBuilder m;
        // Every node is paired with itself, so whatever is missing afterwards was dropped by the
        // invalidation and not by the pairs.
        for (uint32_t n = 0; n < kNodes; ++n) m.nodePairs.push_back({n, n});
        m.invalidated = c.invalidated;
        ASSERT_EQ(transfer(m), 0);
        EXPECT_EQ(cached(destination), c.kept);
    }
}

TEST_F(CacheTransferTest, ConditionalBlocksInvalidateWhenTheSourceValuesDiffer) {
    // The source's slots 16 to 27 hold 0x100 to 0x10B from the blob.
    struct Case {
        const char* name;
        // Carries only the conditional words; the loop copies it and adds the node pairs.
        MapBuilder blocks;
        const char* kept;
    };
    // In the first case slots 16 and 17 match, so the first block does nothing. The second expects
    // 0x999 in slot 19, which holds 0x103, so d falls and takes e with it: 111001. Several cases
    // put a block behind another one to show that the reader steps over exactly the right number
    // of words, with a node list and without.
    const Case cases[] = {
        {"equal values, then a differing block after the node list",
         MapBuilder().block(16, {0x100, 0x101}, {0, 3}).block(18, {0x102, 0x999}, {3}), "111001"},
        {"no expected values never invalidates", MapBuilder().block(16, {}, {0, 1, 2, 3, 4}), "111111"},
        {"no expected values for every node", MapBuilder().block(16, {}, {}, true), "111111"},
        {"every node, equal, then a block read right after its header word",
         MapBuilder().block(20, {0x104}, {}, true).block(16, {0x0}, {1}), "100111"},
        {"every node, differing, followed directly by a sound block",
         MapBuilder().block(20, {0x777}, {}, true).block(16, {0x100}, {0}), "000000"},
        {"the last expected value differs", MapBuilder().block(16, {0x100, 0x101, 0x102, 0x0}, {4}), "111101"},
        {"fifteen expected values, equal",
         MapBuilder().block(16, {0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108, 0x109, 0x10A,
                                 0x10B, 0, 0, 0},
                            {0}),
         "111111"},
        {"fifteen expected values, the last differs",
         MapBuilder().block(16, {0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107, 0x108, 0x109, 0x10A,
                                 0x10B, 0, 0, 1},
                            {0}),
         "000111"},
        {"an empty node list", MapBuilder().block(16, {0x5}, {}), "111111"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plantEveryResult(source, 0);
        // Fifteen expected values from slot 16 reach slot 30, but the known words end at 27.
        // Clearing the 12 bytes of slots 28 to 30 gives the last three a known value of 0.
        std::memset(slots(source) + 28, 0, 12);
        MapBuilder m = c.blocks;
        for (uint32_t n = 0; n < kNodes; ++n) m.nodePairs.push_back({n, n});
        ASSERT_EQ(transfer(m), 0);
        EXPECT_EQ(cached(destination), c.kept);
    }
}

TEST_F(CacheTransferTest, ValuePatchesWriteAfterThePairs) {
    MapBuilder m;
    m.valuePairs = {{16, 16}};
    // This block matches and drops nothing. It places three words between the pairs and the
    // patches, so the patches are found only if its length is counted.
    m.block(16, {0x100}, {0});
    // Three patches: one inside the copied Float4, one of no words, which writes nothing, and one
    // on slot 127, the last of the area.
    m.patch(17, {0xAAAA, 0xBBBB}).patch(30, {}).patch(kAreaSlots - 1, {0xCCCC});
    ASSERT_EQ(transfer(m), 0);
    // The pair brings 0x100 to 0x103 and the patch then replaces the middle two. In the opposite
    // order the pair would put 0x101 and 0x102 back.
    const std::vector<uint32_t> expected = {0x100, 0xAAAA, 0xBBBB, 0x103};
    EXPECT_EQ(std::vector<uint32_t>(slots(destination) + 16, slots(destination) + 20), expected);
    EXPECT_EQ(std::vector<uint32_t>(slotsB(destination) + 16, slotsB(destination) + 20), expected);
    EXPECT_EQ(slots(destination)[kAreaSlots - 1], 0xCCCCu);
}

// A sound map beside faulty ones: each faulty map is refused with its code
// and leaves both handles as they were.
TEST_F(CacheTransferTest, AMapThatDoesNotFitIsRefusedAndMovesNothing) {
    // The faults below change words of this map by index, so its order matters. Among the
    // conditional words, 0 is the first header, 3 and 4 are its nodes and 5 is the second header;
    // among the patch words, 0, 3 and 6 are the headers.
    auto sound = [] {
        MapBuilder m;
        m.nodePairs = {{0, 0}, {5, 1}};
        m.valuePairs = {{16, 16}, {20, 20}, {28, 28}};
        m.invalidated = {4};
        m.block(16, {0x100, 0x1}, {2, 5}).block(18, {0x102}, {}, true);
        // A font input holds a cache key and a face: a patch may name another font.
        m.patch(24, {1, 2}).patch(kAreaSlots - 2, {3, 4}).patch(30, {5, 0});
        return m;
    };
    struct Case {
        const char* name;
        // A plain function pointer is enough because the faults capture nothing. Each one changes
        // the sound map in a single respect.
        void (*fault)(MapBuilder&);
        int code;
    };
    // Several limits are missed by one. A Float3 copied from slot 126 would need slot 128, and the
    // last is 127; a two-word patch at 127 runs over the same edge. Three words from slot 26 reach
    // 28, the first word of the image pointer. Sixteen conditional bytes hold the first header,
    // its two values and one node, but not the second node it announces.
    const Case cases[] = {
        {"sound", [](MapBuilder&) {}, 0},
        {"magic CMAP", [](MapBuilder& m) { std::memcpy(&m.magic, "CMAP", 4); }, ErrorCodeInvalidCacheMap},
        {"version 2", [](MapBuilder& m) { m.version = 0x20000; }, ErrorCodeInvalidCacheMap},
        {"word 8 zero", [](MapBuilder& m) { m.nonEmpty = 0; }, ErrorCodeEmptyCacheMap},
        {"destination node past the last", [](MapBuilder& m) { m.nodePairs[1][0] = kNodes; },
         ErrorCodeInvalidCacheMap},
        {"source node past the last", [](MapBuilder& m) { m.nodePairs[0][1] = 0xFFFFFFFFu; },
         ErrorCodeInvalidCacheMap},
        {"value pair into the middle of an input", [](MapBuilder& m) { m.valuePairs[1][0] = 21; },
         ErrorCodeInvalidCacheMap},
        {"value pair into a slot no input starts at", [](MapBuilder& m) { m.valuePairs[0][0] = 40; },
         ErrorCodeInvalidCacheMap},
        {"value pair from a slot no input starts at", [](MapBuilder& m) { m.valuePairs[1][1] = 40; },
         ErrorCodeInvalidCacheMap},
        {"value pair from an input of another type", [](MapBuilder& m) { m.valuePairs[0][1] = 20; },
         ErrorCodeInvalidCacheMap},
        {"value pair from a float into an image pointer", [](MapBuilder& m) { m.valuePairs[2][1] = 26; },
         ErrorCodeInvalidCacheMap},
        {"patch forging an image pointer", [](MapBuilder& m) { m.patch(28, {0x41414141, 0x4141}); },
         ErrorCodeInvalidCacheMap},
        {"patch of an image pointer's high word", [](MapBuilder& m) { m.patch(29, {0x4141}); },
         ErrorCodeInvalidCacheMap},
        {"patch running on into an image input", [](MapBuilder& m) { m.patch(26, {0, 0, 0}); },
         ErrorCodeInvalidCacheMap},
        {"value pair reading past the source's area", [](MapBuilder& m) { m.valuePairs[1][1] = kAreaSlots - 2; },
         ErrorCodeInvalidCacheMap},
        {"value pair from a huge slot", [](MapBuilder& m) { m.valuePairs[0][1] = 0xFFFFFFFEu; },
         ErrorCodeInvalidCacheMap},
        {"invalidated node past the last", [](MapBuilder& m) { m.invalidated[0] = kNodes; },
         ErrorCodeInvalidCacheMap},
        {"conditional node past the last", [](MapBuilder& m) { m.conditional[4] = 99; }, ErrorCodeInvalidCacheMap},
        {"conditional slots past the source's area",
         [](MapBuilder& m) { m.conditional[0] = (m.conditional[0] & ~0xFFFFu) | (kAreaSlots - 1); },
         ErrorCodeInvalidCacheMap},
        {"conditional node list past its length", [](MapBuilder& m) { m.conditionalBytes = 4 * 4; },
         ErrorCodeInvalidCacheMap},
        {"conditional length one word short", [](MapBuilder& m) { m.conditionalBytes = 4 * m.conditional.size() - 4; },
         ErrorCodeInvalidCacheMap},
        {"conditional length not whole words",
         [](MapBuilder& m) { m.conditionalBytes = 4 * m.conditional.size() + 2; }, ErrorCodeInvalidCacheMap},
        {"conditional node count over the words left",
         [](MapBuilder& m) { m.conditional[0] = (m.conditional[0] & 0xFFFFFu) | 0xFFEu << 20; },
         ErrorCodeInvalidCacheMap},
        {"patch words past its length", [](MapBuilder& m) { m.patches[0] = 24 | 9u << 16; },
         ErrorCodeInvalidCacheMap},
        {"patch slots past the destination's area", [](MapBuilder& m) { m.patches[3] = (kAreaSlots - 1) | 2u << 16; },
         ErrorCodeInvalidCacheMap},
        {"patch length not whole words", [](MapBuilder& m) { m.patchBytes = 4 * m.patches.size() + 1; },
         ErrorCodeInvalidCacheMap},
        {"patch length one word short", [](MapBuilder& m) { m.patchBytes = 4 * m.patches.size() - 4; },
         ErrorCodeInvalidCacheMap},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plantEveryResult(source, 0x10);
        plantEveryResult(destination, 0x20);
        // A null map is refused with its own code, and the planted results must survive that too,
        // as the checks after the faulty map show.
        ASSERT_EQ(quorvelinHandleTransferCache(destination, source, nullptr), ErrorCodeInvalidArgument);
        // An accepted case changes the destination's values for good, so the unchanged state is
        // taken from these copies and not from the blob.
        const std::vector<uint32_t> sourceValues(slots(source), slots(source) + kAreaSlots);
        const std::vector<uint32_t> destinationValues(slots(destination), slots(destination) + kAreaSlots);
        const std::vector<uint32_t> destinationB(slotsB(destination), slotsB(destination) + kAreaSlots);
        const uint64_t sourceUsage = source->memoryBudget.usage[0];
        const uint64_t sourceFree = freeBlocks(source);
        MapBuilder m = sound();
        c.fault(m);
        ASSERT_EQ(transfer(m), c.code);
        if (c.code == 0) {
            // Nodes 0 and 5 receive results, but the first conditional block expects 0x1 in slot
            // 17, which holds 0x101, and so drops nodes 2 and 5. Only node 0 is left.
            EXPECT_EQ(cached(destination), "100000");
            EXPECT_EQ(cached(source), "000000");
            EXPECT_EQ(slots(destination)[16], 0x100u);
            EXPECT_EQ(slots(destination)[kAreaSlots - 1], 4u);
            // The accepted map has moved everything, so the checks for unchanged handles below do
            // not apply.
            continue;
        }
        EXPECT_EQ(cached(source), "111111");
        EXPECT_EQ(cached(destination), "111111");
        // Looking at the fills as well catches a result that was replaced by one from the source,
        // which the string of ones would hide.
        for (uint32_t n = 0; n < kNodes; ++n) EXPECT_EQ(firstWord(destination, n), 0x20 + n);
        EXPECT_EQ(std::vector<uint32_t>(slots(source), slots(source) + kAreaSlots), sourceValues);
        EXPECT_EQ(std::vector<uint32_t>(slots(destination), slots(destination) + kAreaSlots), destinationValues);
        EXPECT_EQ(std::vector<uint32_t>(slotsB(destination), slotsB(destination) + kAreaSlots), destinationB);
        EXPECT_EQ(source->memoryBudget.usage[0], sourceUsage);
        EXPECT_EQ(freeBlocks(source), sourceFree);
    }
}

// A text node whose font is a pushed input, on two handles of one graph.
class FontTransferTest : public RenderTest {
protected:
    static constexpr uint16_t kFontSlot = 16;
    void SetUp() override {
        RenderTest::SetUp();
        font = readFile(kTestFontPath);
        ASSERT_FALSE(font.empty());
        // The text node needs the offset of its string, which is known only after a build. The
        // first build supplies the offsets and the second uses them; both describe the same nodes
        // and resources, and only the string field differs.
        blobwriter::BlobOffsets first;
        textGraph({}).build(&first);
        blob = textGraph(first.resources).build();
    }
    static blobwriter::BlobWriter textGraph(const std::vector<size_t>& resources) {
        blobwriter::BlobWriter w;
        w.graphFunctionCode();
        w.addResource(blobwriter::codePointData({'A', 'g', 'W'}));
        blobwriter::TextNode t;
        t.log2Width = 6;
        t.log2Height = 5;
        // The first pass has no offsets yet, so 0 stands in for the string.
        t.string = resources.empty() ? 0 : static_cast<uint32_t>(resources[0]);
        t.fontFromSlot = true;
        t.font = kFontSlot;
        t.size = Param::constant({0.6f});
        t.position = Param::constant({-0.4f, 0.1f});
        w.addNode(blobwriter::buildNode(t));
        // Marked as affecting every node, so no node list is needed.
        w.addInput({.id = 1, .valueType = ValueTypeFont, .firstSlot = kFontSlot, .everyNode = true, .nodes = {}});
        w.addOutput({.id = 1, .valueType = ValueTypeImage, .hostFormat = HostPixelFormatL8, .mipCount = 1, .node = 0});
        return w;
    }
    int pushFont(QuorvelinHandle* h) {
        // The value points at the fixture's font bytes, which stay alive as long as the test does.
        const FontValue value{font.data(), uint32_t(font.size()), 0};
        return quorvelinHandlePushSetInput(h, 0, 0, ValueTypeFont, &value, nullptr);
    }
    // The text node's pixels as the handle renders them now.
    std::vector<uint8_t> render(QuorvelinHandle* h) {
        const uint32_t out = 0;
        EXPECT_EQ(quorvelinHandlePushOutputs(h, 0, &out, 1, nullptr), 0);
        EXPECT_EQ(quorvelinHandleStart(h, 0), 0);
        TextureDesc t{};
        EXPECT_EQ(quorvelinHandleGetOutputs(h, 0, 0, 1, &t), 0);
        if (!t.pixels) return {};
        const auto* p = static_cast<const uint8_t*>(t.pixels);
        // L8 has one byte per pixel, so width times height is the whole size: 64 * 32 = 2048
        // bytes.
        std::vector<uint8_t> pixels(p, p + size_t(t.width) * t.height);
        EXPECT_EQ(quorvelinContextTextureRelease(context, &t), 0);
        return pixels;
    }
    blobwriter::Blob blob;
    std::vector<uint8_t> font;
};

// After the transfer nothing of the source points at the font bytes the
// destination now owns: whichever handle goes first, the other draws its text
// from bytes that are still there (under the sanitizers, a read of freed
// memory fails the test; before the fix the source read the destination's
// freed copy).
TEST_F(FontTransferTest, TextDrawsOnTheSurvivorInEitherReleaseOrder) {
    // Each round loads fresh handles, because both are released by its end.
    for (const bool destinationFirst : {true, false}) {
        SCOPED_TRACE(destinationFirst ? "destination released first" : "source released first");
        QuorvelinHandle* source = load(blob);
        QuorvelinHandle* destination = load(blob);
        ASSERT_TRUE(source && destination);
        ASSERT_EQ(pushFont(source), 0);
        const std::vector<uint8_t> drawn = render(source);
        const std::vector<uint8_t> blank(drawn.size(), 0);
        // If the text drew nothing, the comparisons with blank and drawn further down would prove
        // nothing.
        ASSERT_NE(drawn, blank);
        // The destination's font input takes the source's value: the key of
        // the font that moves over.
        MapBuilder m;
        m.valuePairs = {{kFontSlot, kFontSlot}};
        const ExactMap exact(m.build());
        ASSERT_EQ(quorvelinHandleTransferCache(destination, source, exact.map()), 0);
        if (destinationFirst) {
            EXPECT_EQ(quorvelinHandleRelease(destination), 0);
            // The source's font went with the transfer: its text node finds
            // none and gives the background, until the host pushes the font
            // again, which loads it from the host's bytes.
            EXPECT_EQ(render(source), blank);
            // The font has to be pushed again before this render, since the source no longer has
            // one of its own.
            ASSERT_EQ(pushFont(source), 0);
            EXPECT_EQ(render(source), drawn);
            EXPECT_EQ(quorvelinHandleRelease(source), 0);
        } else {
            EXPECT_EQ(quorvelinHandleRelease(source), 0);
            // No font was ever pushed on the destination, so this text can come only from the one
            // that moved over.
            EXPECT_EQ(render(destination), drawn);
            EXPECT_EQ(quorvelinHandleRelease(destination), 0);
        }
    }
}

TEST_F(CacheTransferTest, HandlesOfDifferentContextsAreRefused) {
    QuorvelinContext* other = nullptr;
    ASSERT_EQ(quorvelinContextInit(&other), 0);
    QuorvelinHandle* foreign = nullptr;
    ASSERT_EQ(quorvelinHandleInit(&foreign, other, blob.data(), blob.size(), nullptr), 0);
    plantEveryResult(source, 0x10);
    // An accepted empty map would drop every result, so a source that is still full below shows
    // that the refusal came first.
    const ExactMap exact(MapBuilder{}.build());
    EXPECT_EQ(quorvelinHandleTransferCache(foreign, source, exact.map()), ErrorCodeInvalidHandle);
    // The check has to hold in both directions, with the foreign handle as destination and as
    // source.
    EXPECT_EQ(quorvelinHandleTransferCache(source, foreign, exact.map()), ErrorCodeInvalidHandle);
    EXPECT_EQ(cached(source), "111111");
    // The handle goes before the context it was created in.
    EXPECT_EQ(quorvelinHandleRelease(foreign), 0);
    EXPECT_EQ(quorvelinContextRelease(other), 0);
}

}  // namespace
}  // namespace quorvelin::testing
