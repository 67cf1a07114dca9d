#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstring>
#include <vector>

#include "core/murmur_hash.h"
#include "graph/handle.h"
#include "render/test_handle_fixture.h"
#include "text/font_cache.h"
#include "text_test_support.h"

namespace {

using namespace quorvelin;
using namespace quorvelin::testing;

class FontCacheTest : public ContextTest {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        dejavu = readFile(kTestFontPath);
        bold = readFile("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf");
        ASSERT_FALSE(dejavu.empty());
        ASSERT_FALSE(bold.empty());
        initFontCache(&cache);
        baseline = RecordingAllocator::outstandingBlocks();
    }
    void TearDown() override {
        freeFontCache(&cache, context);
        EXPECT_EQ(RecordingAllocator::outstandingBlocks(), baseline);
        ContextTest::TearDown();
    }
    FontCacheEntry* push(FontCache& c, const std::vector<uint8_t>& bytes, uint32_t face, uint32_t key) {
        return findOrLoadFont(&c, context, bytes.data(), uint32_t(bytes.size()), 1, key, face);
    }
    static int listLength(const FontCache& c) {
        int n = 0;
        for (const FontCacheEntry* e = c.head; e; e = e->next) ++n;
        return n;
    }
    uint64_t copiesOf(const std::vector<uint8_t>& bytes) {
        uint64_t n = 0;
        for (uint64_t s : RecordingAllocator::sizes()) n += s == bytes.size();
        return n;
    }

    std::vector<uint8_t> dejavu, bold;
    FontCache cache;
    uint64_t baseline = 0;
};

TEST_F(FontCacheTest, PushesShareEntriesAndBytes) {
    RecordingAllocator::reset();
    FontCacheEntry* first = push(cache, dejavu, 0, 7);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ownsCopy, 1u);
    EXPECT_NE(first->font.data, dejavu.data());
    EXPECT_EQ(std::memcmp(first->font.data, dejavu.data(), dejavu.size()), 0);
    EXPECT_EQ(push(cache, dejavu, 0, 7), first);
    EXPECT_EQ(copiesOf(dejavu), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first->font.data) % 64, 0u);

    // Another face of the same key borrows the first entry's copy. A single
    // font has no face 1: it loads the face at offset 0 under face 1.
    FontCacheEntry* second = push(cache, dejavu, 1, 7);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->ownsCopy, 0u);
    EXPECT_EQ(second->face, 1);
    EXPECT_EQ(second->font.data, first->font.data);
    EXPECT_EQ(second->font.fontstart, 0);
    EXPECT_EQ(copiesOf(dejavu), 1u);
    EXPECT_EQ(cache.head, second);

    // Look-ups without bytes find what is there and add nothing.
    EXPECT_EQ(findOrLoadFont(&cache, context, nullptr, 0, 0, 7, 1), second);
    EXPECT_EQ(findOrLoadFont(&cache, context, nullptr, 0, 0, 8, 0), nullptr);
    EXPECT_EQ(listLength(cache), 2);

    // Embedded bytes are borrowed, not copied (their length is the blob's rest).
    FontCacheEntry* embedded = findOrLoadFont(&cache, context, bold.data(), uint32_t(bold.size()), 0, 9, 0);
    ASSERT_NE(embedded, nullptr);
    EXPECT_EQ(embedded->font.data, bold.data());
    EXPECT_EQ(embedded->ownsCopy, 0u);
}

TEST_F(FontCacheTest, HeightScaleFromTheHorizontalHeader) {
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    for (const auto* bytes : {&dejavu, &bold}) {
        FontCacheEntry* e = push(cache, *bytes, 0, uint32_t(bytes->size()));
        ASSERT_NE(e, nullptr);
        FT_Face face;
        ASSERT_EQ(FT_New_Memory_Face(library, bytes->data(), FT_Long(bytes->size()), 0, &face), 0);
        EXPECT_EQ(e->heightScale, 1.0f / float(face->ascender - face->descender));
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
}

TEST_F(FontCacheTest, FilesThatAreNoFontFailOnce) {
    std::vector<uint8_t> junk(4096);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 7 + 3);
    std::vector<uint8_t> truncated(dejavu.begin(), dejavu.begin() + 2000);
    std::vector<uint8_t> header(dejavu.begin(), dejavu.begin() + 6);
    std::vector<uint8_t> collection = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 9, 0, 0, 0, 20};
    struct Case {
        const char* name;
        const std::vector<uint8_t>* bytes;
        uint32_t face;
    } cases[] = {{"junk", &junk, 0},
                 {"table directory past the end", &truncated, 0},
                 {"shorter than a header", &header, 0},
                 {"collection offsets past the end", &collection, 3}};
    uint32_t key = 100;
    for (const Case& c : cases) {
        const int before = listLength(cache);
        EXPECT_EQ(push(cache, *c.bytes, c.face, key), nullptr) << c.name;
        EXPECT_EQ(listLength(cache), before + 1) << c.name;
        EXPECT_EQ(cache.head->initResult, 0) << c.name;
        // The failed entry answers again, without a new try.
        EXPECT_EQ(push(cache, *c.bytes, c.face, key), nullptr) << c.name;
        EXPECT_EQ(findOrLoadFont(&cache, context, nullptr, 0, 0, key, c.face), nullptr) << c.name;
        EXPECT_EQ(listLength(cache), before + 1) << c.name;
        ++key;
    }
}

TEST_F(FontCacheTest, OutOfMemoryLeavesNoEntry) {
    for (int successes : {0, 1}) {
        const uint64_t before = RecordingAllocator::outstandingBlocks();
        {
            ScopedFailure failure(successes);
            EXPECT_EQ(push(cache, dejavu, 0, 5), nullptr) << successes;
        }
        EXPECT_EQ(cache.head, nullptr) << successes;
        EXPECT_EQ(RecordingAllocator::outstandingBlocks(), before) << successes;
    }
    // After the copy and the record, the font check's composite walk: a font
    // that could not be checked is not remembered as a failed font (the
    // record's chunk stays with the cache).
    {
        ScopedFailure failure(2);
        EXPECT_EQ(push(cache, dejavu, 0, 5), nullptr);
    }
    EXPECT_EQ(cache.head, nullptr);
    EXPECT_NE(push(cache, dejavu, 0, 5), nullptr);
}

TEST_F(FontCacheTest, TransferMovesOwningEntries) {
    FontCache destination;
    initFontCache(&destination);
    FontCacheEntry* a = push(cache, dejavu, 0, 1);
    FontCacheEntry* aFace1 = push(cache, dejavu, 1, 1);
    FontCacheEntry* embedded = findOrLoadFont(&cache, context, bold.data(), uint32_t(bold.size()), 0, 2, 0);
    FontCacheEntry* c = push(cache, bold, 0, 3);
    ASSERT_TRUE(a && aFace1 && embedded && c);
    const void* aBytes = a->font.data;
    const void* cBytes = c->font.data;

    transferFontCache(context, &destination, &cache);
    ASSERT_EQ(listLength(destination), 2);
    // Source order c, a: the moved entries come out reversed.
    EXPECT_EQ(destination.head->key, 1u);
    EXPECT_EQ(destination.head->next->key, 3u);
    for (const FontCacheEntry* e = destination.head; e; e = e->next) {
        EXPECT_EQ(e->ownsCopy, 1u);
        EXPECT_NE(e->initResult, 0);
    }
    EXPECT_EQ(destination.head->font.data, aBytes);
    EXPECT_EQ(destination.head->next->font.data, cBytes);
    // Nothing left in the source points at the moved bytes: the moved
    // entries and the face that borrowed from one are gone; the embedded
    // font, which borrows from elsewhere, stays.
    for (const FontCacheEntry* e = cache.head; e; e = e->next) EXPECT_EQ(e->ownsCopy, 0u);
    ASSERT_EQ(listLength(cache), 1);
    EXPECT_EQ(cache.head, embedded);
    // A push on the source loads the font again from its own bytes.
    FontCacheEntry* again = push(cache, dejavu, 1, 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ownsCopy, 1u);
    EXPECT_NE(again->font.data, aBytes);

    // The source goes first; the destination's fonts stay readable.
    freeFontCache(&cache, context);
    initFontCache(&cache);
    FontCacheEntry* moved = findOrLoadFont(&destination, context, nullptr, 0, 0, 1, 0);
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(stbtt_FindGlyphIndex(&moved->font, 'A'), 0);
    freeFontCache(&destination, context);
}

TEST_F(FontCacheTest, TransferWithoutRecordsKeepsOwnership) {
    FontCache destination;
    initFontCache(&destination);
    ASSERT_NE(push(cache, dejavu, 0, 1), nullptr);
    {
        ScopedFailure failure(0);
        transferFontCache(context, &destination, &cache);
    }
    EXPECT_EQ(destination.head, nullptr);
    EXPECT_EQ(cache.head->ownsCopy, 1u);
    freeFontCache(&destination, context);
}

TEST(FontKeyHash, IndependentlyDerivedValues) {
    // From a separate script over the bytes (i * 37 + 11) mod 256 and the
    // test font: every tail length and a run of whole blocks.
    uint8_t pattern[64];
    for (int i = 0; i < 64; ++i) pattern[i] = uint8_t(i * 37 + 11);
    const struct {
        uint32_t length, hash;
    } cases[] = {{1, 0x4d79446cu}, {2, 0x6bfe18a9u}, {3, 0x389b84e7u}, {4, 0x1939e63du}, {5, 0xa4811facu},
                 {6, 0x2f82c86du}, {7, 0x0ea050ddu}, {8, 0x3ae449f2u}, {9, 0x593f000du}, {61, 0x9d72c592u}};
    for (const auto& c : cases) EXPECT_EQ(murmurHash3(pattern, c.length), c.hash) << c.length;
    const auto font = readFile(kTestFontPath);
    ASSERT_EQ(font.size(), 759720u);
    EXPECT_EQ(murmurHash3(font.data(), uint32_t(font.size())), 0x790211adu);
}

class FontInputTest : public ContextTest {};

TEST_F(FontInputTest, PushLoadsTheFontUnderItsHash) {
    SampleGraph graph;
    const blobwriter::Blob blob = graph.build();
    QuorvelinHandle* handle = load(blob);
    ASSERT_NE(handle, nullptr);
    const auto font = readFile(kTestFontPath);
    const FontValue value{font.data(), uint32_t(font.size()), 0};
    EXPECT_EQ(quorvelinHandlePushSetInput(handle, 0, 3, ValueTypeFont, &value, nullptr), 0);
    const FontCacheEntry* e = handle->fontCache.head;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->key, murmurHash3(font.data(), uint32_t(font.size())));
    EXPECT_EQ(e->face, 0);
    EXPECT_EQ(e->ownsCopy, 1u);
    EXPECT_NE(e->font.data, font.data());
    // Again: the same entry, no second copy.
    EXPECT_EQ(quorvelinHandlePushSetInput(handle, 0, 3, ValueTypeFont, &value, nullptr), 0);
    EXPECT_EQ(handle->fontCache.head, e);
    EXPECT_EQ(e->next, nullptr);
    const uint8_t junk[64] = {1, 2, 3};
    const FontValue bad{junk, sizeof junk, 0};
    EXPECT_EQ(quorvelinHandlePushSetInput(handle, 0, 3, ValueTypeFont, &bad, nullptr), ErrorCodeInvalidInputValue);
    // The handle's release frees the copies (checked by the fixture).
    EXPECT_EQ(quorvelinHandleRelease(handle), 0);
}

// The cache transfer hands pushed fonts over: the destination owns the bytes
// and can still read them once the source is gone.
TEST_F(FontInputTest, CacheTransferMovesPushedFonts) {
    SampleGraph graph;
    const blobwriter::Blob blob = graph.build();
    QuorvelinHandle* source = load(blob);
    QuorvelinHandle* destination = load(blob);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(destination, nullptr);
    const auto font = readFile(kTestFontPath);
    const FontValue value{font.data(), uint32_t(font.size()), 0};
    ASSERT_EQ(quorvelinHandlePushSetInput(source, 0, 3, ValueTypeFont, &value, nullptr), 0);
    const uint32_t emptyMap[9] = {0x434D4150, 0x10000, 1, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(quorvelinHandleTransferCache(destination, source, reinterpret_cast<const CacheTransferMap*>(emptyMap)),
              0);
    FontCacheEntry* moved = destination->fontCache.head;
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->ownsCopy, 1u);
    EXPECT_EQ(source->fontCache.head, nullptr);
    EXPECT_EQ(quorvelinHandleRelease(source), 0);
    EXPECT_NE(stbtt_FindGlyphIndex(&moved->font, 'A'), 0);
    EXPECT_EQ(quorvelinHandleRelease(destination), 0);
}

}  // namespace
