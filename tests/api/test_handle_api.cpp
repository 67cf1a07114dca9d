// The handle functions of the public interface: argument checks in order,
// and what a host reads back from a loaded blob.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "graph/handle.h"
#include "quorvelin.h"
#include "render/test_handle_fixture.h"

namespace quorvelin {
namespace {

using blobwriter::Blob;
using blobwriter::BlobOffsets;
using blobwriter::BlobWriter;
using testing::ContextTest;
using testing::RecordingAllocator;
using testing::SampleGraph;

// Sample graph: 3 outputs (0 image id 5, 1 float2 id 9, 2 image id
// 0x80000001), 6 inputs (0 float, 1 image, 2 int4 every node, 3 font,
// 4 image of a sized-by-function bitmap, 5 image every node).
class HandleApiTest : public ContextTest {
protected:
    // The base fixture goes first because it supplies the context that the tests use. The fatal
    // assertion stops a test before its body when the sample graph does not load, so test bodies
    // may use handle without checking it.
    void SetUp() override {
        ContextTest::SetUp();
        blob = SampleGraph().build(&offsets);
        handle = load(blob);
        ASSERT_NE(handle, nullptr);
    }
    // TearDown runs even after SetUp has failed, hence the null check. Several tests leave run
    // flags set by hand, and release refuses a started handle, so the flags are cleared first. The
    // handle is released before the base fixture tears down.
    void TearDown() override {
        if (handle) {
            handle->runFlags = 0;
            EXPECT_EQ(quorvelinHandleRelease(handle), 0);
        }
        ContextTest::TearDown();
    }
    // Tests that need a different graph copy this blob and patch the copy, which leaves the one
    // behind the fixture's handle unchanged.
    Blob blob;
    // Filled in by the builder with the positions of records inside the blob, so that a test can
    // patch a single field without knowing the whole layout.
    BlobOffsets offsets;
    QuorvelinHandle* handle = nullptr;
};

TEST_F(HandleApiTest, EveryFunctionRefusesANullHandleFirst) {
    uint32_t word = 0;
    void* pointer = nullptr;
    uint64_t label = 0;
    HandleDesc hd;
    OutputDesc od;
    InputDesc id;
    InputImageDesc iid;
    // The sample graph has three outputs, so 99 would be out of range both as an index and as a
    // count of entries. Seeing the handle error instead shows that the handle is tested first.
    const uint32_t list[] = {99};
    // Each call also carries a second fault that a later check would report.
    EXPECT_EQ(quorvelinHandleRelease(nullptr), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandlePushOutputs(nullptr, 0, list, 1, nullptr), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleFlush(nullptr), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleStart(nullptr, 0), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleGetState(nullptr, &pointer, &word), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleSwitchHard(nullptr, 0, nullptr, nullptr, 0), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleStop(nullptr, 0), ErrorCodeInvalidHandle);
    // Three faults at once: no handle, an index and count whose 32-bit sum wraps around, and no
    // destination.
    EXPECT_EQ(quorvelinHandleGetOutputs(nullptr, 0, 0xFFFFFFFF, 2, nullptr), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandlePushSetInput(nullptr, 0, 99, 0, nullptr, nullptr), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleGetDesc(nullptr, nullptr), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleGetOutputDesc(nullptr, 99, nullptr), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleGetInputDesc(nullptr, 99, nullptr), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleGetInputImageDesc(nullptr, 99, nullptr), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleSyncSetLabel(nullptr, 1), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleSyncGetLabel(nullptr, nullptr), ErrorCodeInvalidHandle);
    // This getter returns the context itself and has no way to give an error code, so a null
    // handle yields a null context.
    EXPECT_EQ(quorvelinHandleGetParentContext(nullptr), nullptr);
    EXPECT_EQ(quorvelinHandleSetUserData(nullptr, &word), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleGetUserData(nullptr, nullptr), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleSetMaxNodeSize(nullptr, 16, 16), ErrorCodeInvalidHandle);
    // The first handle is missing while the second is valid, and the map is missing too. The null
    // handle still wins over the null map.
    EXPECT_EQ(quorvelinHandleTransferCache(nullptr, handle, nullptr), ErrorCodeInvalidHandle);
    (void)label, (void)hd, (void)od, (void)id, (void)iid;
}

// The order is out pointer, context, blob pointer, blob alignment, then blob contents. Each row
// with two faults fixes which of two neighbouring checks comes first.
TEST_F(HandleApiTest, InitChecksInOrder) {
    QuorvelinHandle* out = nullptr;
    // A misaligned copy of the blob that is otherwise valid.
    std::vector<uint8_t> shifted(blob.size() + 16);
    // Adding 16 and rounding down to a multiple of 16 gives an aligned address at most 16 bytes
    // into the buffer. The extra 4 then makes the address leave a remainder of 4 when divided by
    // 16.
    uint8_t* misaligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(shifted.data()) + 16) & ~uintptr_t{15}) + 4;
    // The copy starts at most 20 bytes into a buffer of size() + 16 bytes, so size() - 4 bytes are
    // the most that surely fit. The missing tail does not matter, since the alignment is refused
    // before the contents count.
    std::memcpy(misaligned, blob.data(), blob.size() - 4);
    struct Case {
        const char* name;
        QuorvelinHandle** out;
        QuorvelinContext* context;
        const void* blob;
        int code;
    };
    const Case cases[] = {
        {"out null", nullptr, context, blob.data(), ErrorCodeInvalidHandle},
        {"out and context null", nullptr, nullptr, nullptr, ErrorCodeInvalidHandle},
        {"context null", &out, nullptr, blob.data(), ErrorCodeInvalidContext},
        {"context and blob null", &out, nullptr, nullptr, ErrorCodeInvalidContext},
        {"blob null", &out, context, nullptr, ErrorCodeInvalidArgument},
        {"misaligned", &out, context, misaligned, ErrorCodeBlobAlignment},
    };
    // The valid size is passed in every row, so the code comes from the pointers alone.
    for (const Case& c : cases)
        EXPECT_EQ(quorvelinHandleInit(c.out, c.context, c.blob, blob.size(), nullptr), c.code) << c.name;
    // None of the refused calls may have stored a handle through the out pointer.
    EXPECT_EQ(out, nullptr);
    // A misaligned blob with a bad header still reports its alignment.
    misaligned[0] = 0;
    EXPECT_EQ(quorvelinHandleInit(&out, context, misaligned, blob.size(), nullptr), ErrorCodeBlobAlignment);
    // This pointer is aligned and its header is intact, so the length of 3 bytes is what makes the
    // blob invalid.
    EXPECT_EQ(quorvelinHandleInit(&out, context, blob.data(), 3, nullptr), ErrorCodeInvalidBlob);
}

// The flag is set by hand and no render thread exists. The refused release must leave the handle
// usable, because TearDown releases the same handle again.
TEST_F(HandleApiTest, ReleaseOfAStartedHandleIsRefused) {
    handle->runFlags = RunFlagStarted;
    EXPECT_EQ(quorvelinHandleRelease(handle), ErrorCodeHandleBusy);
    handle->runFlags = 0;
}

// Descriptor structs are filled with 0xAB before the calls, so a field that still holds the
// pattern afterwards was not written by the function.
TEST_F(HandleApiTest, DescriptorsRoundTrip) {
    HandleDesc hd;
    std::memset(&hd, 0xAB, sizeof hd);
    ASSERT_EQ(quorvelinHandleGetDesc(handle, &hd), 0);
    EXPECT_EQ(hd.outputCount, 3u);
    EXPECT_EQ(hd.inputCount, 6u);
    EXPECT_EQ(hd.graphKind, 12);
    EXPECT_EQ(hd.formatVersion, 19);
    // The reserved byte keeps the pattern: the call fills in the named fields and does not clear
    // the struct as a whole.
    EXPECT_EQ(hd.reserved11, 0xAB);
    EXPECT_EQ(quorvelinHandleGetDesc(handle, nullptr), ErrorCodeInvalidArgument);

    struct Expected {
        uint32_t id, width, height;
        uint8_t format, mip;
    };
    // One row for each output index. The numeric output in the middle has no picture, so it
    // reports size 0, format 0xFF and no mip levels, while the last image output has a format but
    // size 0.
    const Expected outputs[] = {{5, 512, 8, 0x40, 3}, {9, 0, 0, 0xFF, 0}, {0x80000001u, 0, 0, 0x19, 0}};
    for (uint32_t i = 0; i < 3; ++i) {
        OutputDesc od;
        std::memset(&od, 0xAB, sizeof od);
        ASSERT_EQ(quorvelinHandleGetOutputDesc(handle, i, &od), 0);
        EXPECT_EQ(od.id, outputs[i].id);
        EXPECT_EQ(od.width, outputs[i].width) << i;
        EXPECT_EQ(od.height, outputs[i].height) << i;
        EXPECT_EQ(od.format, outputs[i].format) << i;
        EXPECT_EQ(od.mipCount, outputs[i].mip) << i;
        // Nothing has been rendered yet, so the status is still zero for all three outputs.
        EXPECT_EQ(od.status, 0u);
        EXPECT_EQ(od.reserved14[0], 0xAB);
        EXPECT_EQ(od.reserved14[1], 0xAB);
        EXPECT_EQ(od.valueType, 0xABABABABu) << "written only for API version 0x10008 and above";
    }

    InputDesc in;
    ASSERT_EQ(quorvelinHandleGetInputDesc(handle, 0, &in), 0);
    EXPECT_EQ(in.id, 100u);
    EXPECT_EQ(in.valueType, static_cast<uint32_t>(ValueTypeFloat));
    EXPECT_EQ(testing::floatAt(in.value), 0.25f);
    // The descriptor hands out a pointer into the handle's own value area, here 64 bytes from its
    // start, and not a copy. The pointer therefore refers to memory that belongs to the handle.
    EXPECT_EQ(in.value, valueAreaA(handle) + 64);
    ASSERT_EQ(quorvelinHandleGetInputDesc(handle, 2, &in), 0);
    EXPECT_EQ(in.id, 102u);
    EXPECT_EQ(in.valueType, static_cast<uint32_t>(ValueTypeInt4));
    uint32_t words[4];
    // Copying the bytes out avoids reading the stored value through a pointer of another type.
    // Checking the first and last component shows that the whole int4 is in place.
    std::memcpy(words, in.value, sizeof words);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[3], 4u);
}

// Counterpart of the 0xABABABAB check in DescriptorsRoundTrip: the same blob is loaded under a
// context of version 0x10008, and now valueType is written. The version is taken from the context,
// as the blob is identical.
TEST_F(HandleApiTest, OutputDescTypeFieldFollowsTheApiVersion) {
    QuorvelinContext* newer = nullptr;
    ASSERT_EQ(quorvelinContextInitImpl(&newer, nullptr, 0x10008, 0), 0);
    QuorvelinHandle* h = nullptr;
    ASSERT_EQ(quorvelinHandleInit(&h, newer, blob.data(), blob.size(), nullptr), 0);
    OutputDesc od;
    std::memset(&od, 0xAB, sizeof od);
    ASSERT_EQ(quorvelinHandleGetOutputDesc(h, 1, &od), 0);
    EXPECT_EQ(od.valueType, static_cast<uint32_t>(ValueTypeFloat2));
    EXPECT_EQ(quorvelinHandleGetParentContext(h), newer);
    // The handle has to go before the context it was created in.
    EXPECT_EQ(quorvelinHandleRelease(h), 0);
    EXPECT_EQ(quorvelinContextRelease(newer), 0);
}

// The index is checked first, then the destination pointer, and for image descriptors the kind of
// input last. A maintainer who reorders these checks changes the code that a host sees for a call
// with two faults.
TEST_F(HandleApiTest, DescriptorIndexAndOutChecksInOrder) {
    OutputDesc od;
    InputDesc in;
    InputImageDesc iid;
    // With three outputs the valid indices are 0 to 2, so 3 is the smallest index that must fail.
    EXPECT_EQ(quorvelinHandleGetOutputDesc(handle, 3, &od), ErrorCodeIndexOutOfRange);
    EXPECT_EQ(quorvelinHandleGetOutputDesc(handle, 3, nullptr), ErrorCodeIndexOutOfRange);
    EXPECT_EQ(quorvelinHandleGetOutputDesc(handle, 2, nullptr), ErrorCodeInvalidArgument);
    EXPECT_EQ(quorvelinHandleGetInputDesc(handle, 6, &in), ErrorCodeIndexOutOfRange);
    EXPECT_EQ(quorvelinHandleGetInputDesc(handle, 6, nullptr), ErrorCodeIndexOutOfRange);
    EXPECT_EQ(quorvelinHandleGetInputDesc(handle, 5, nullptr), ErrorCodeInvalidArgument);
    EXPECT_EQ(quorvelinHandleGetInputImageDesc(handle, 6, nullptr), ErrorCodeIndexOutOfRange);
    // Input 0 is a float and would fail the image test as well, but the null destination is
    // reported first. The next call passes a destination and gets the type error.
    EXPECT_EQ(quorvelinHandleGetInputImageDesc(handle, 0, nullptr), ErrorCodeInvalidArgument);
    EXPECT_EQ(quorvelinHandleGetInputImageDesc(handle, 0, &iid), ErrorCodeNotImageInput);
    // The font input lists no nodes: not being an image input is tested first.
    EXPECT_EQ(quorvelinHandleGetInputImageDesc(handle, 3, &iid), ErrorCodeNotImageInput);
}

// Size and format come from the bitmap node that the image input lists, not from an image that a
// host has set.
TEST_F(HandleApiTest, InputImageDescDescribesTheBitmapNode) {
    InputImageDesc iid;
    std::memset(&iid, 0xAB, sizeof iid);
    ASSERT_EQ(quorvelinHandleGetInputImageDesc(handle, 1, &iid), 0);
    EXPECT_EQ(iid.width, 64u);
    EXPECT_EQ(iid.height, 32u);
    EXPECT_EQ(iid.format, HostPixelFormatRgba16F);  // colour, selector 2
    EXPECT_EQ(iid.mipCount, 1);
    // The call describes the picture a host should supply. It does not hand out pixels, so the
    // pointer is null.
    EXPECT_EQ(iid.texture.pixels, nullptr);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&iid);
    // Unlike the output descriptor, this struct is cleared where no field is reported: these bytes
    // held 0xAB before the call and must now be zero.
    for (size_t i = 8; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << i;
    for (size_t i = 26; i < 32; ++i) EXPECT_EQ(bytes[i], 0) << i;

    // A grey bitmap sized by a function: no size, selector 3.
    ASSERT_EQ(quorvelinHandleGetInputImageDesc(handle, 4, &iid), 0);
    // Both sizes were 64 and 32 from the previous call on the same struct, so the zeros prove that
    // they are written even when the node has no fixed size.
    EXPECT_EQ(iid.width, 0u);
    EXPECT_EQ(iid.height, 0u);
    EXPECT_EQ(iid.format, HostPixelFormatL32F);

    // "Every node" lists no bitmap node.
    EXPECT_EQ(quorvelinHandleGetInputImageDesc(handle, 5, &iid), ErrorCodeNoImageNode);
}

// Turning the font input into an image input gets past the type check. Since the font input lists
// no nodes, the search for a bitmap node then comes up empty.
TEST_F(HandleApiTest, ImageInputWithoutNodesHasNoImageNode) {
    Blob patched = blob;
    // The value type sits in the top four bits of the 16-bit entry. The lower twelve bits are
    // written as zero, which replaces whatever the font entry held there.
    patched.put16(offsets.inputEntries[3], static_cast<uint16_t>(ValueTypeImage << 12));
    QuorvelinHandle* h = load(patched);
    ASSERT_NE(h, nullptr);
    InputImageDesc iid;
    EXPECT_EQ(quorvelinHandleGetInputImageDesc(h, 3, &iid), ErrorCodeNoImageNode);
    EXPECT_EQ(quorvelinHandleRelease(h), 0);
}

// Builds a graph of one bitmap node for every pair of selector and node type, eight in all, and
// checks the format that the input descriptor derives from them.
TEST_F(HandleApiTest, InputImageFormatsBySelector) {
    // Both tables are indexed by the selector. The colour table belongs to node type 33 and the
    // grey one to node type 32.
    const uint8_t colour[4] = {0x00, 0x10, 0x50, 0x40};
    const uint8_t grey[4] = {0x0C, 0x1C, 0x5C, 0x4C};
    for (uint8_t selector = 0; selector < 4; ++selector) {
        for (uint8_t type : {uint8_t{32}, uint8_t{33}}) {
            BlobWriter w;
            blobwriter::BitmapNode bitmap;
            bitmap.color = type & 1;
            // Sizes are stored as exponents: 4 gives a width of 16 and 10 gives a height of 1024,
            // as checked below. Using different exponents would expose swapped axes.
            bitmap.log2Width = 4;
            bitmap.log2Height = 10;
            bitmap.format = selector;
            bitmap.fromInput = true;
            // Matches firstSlot of the input added below, which ties the bitmap to that input.
            bitmap.source = 16;
            const blobwriter::NodeSpec spec = blobwriter::buildNode(bitmap);
            // Guards the test itself: if the builder chose another node type, the table picked by
            // the lowest type bit would be the wrong one.
            ASSERT_EQ(spec.record[0], type);
            w.addNode(spec);
            w.addInput({.id = 1, .valueType = ValueTypeImage, .firstSlot = 16, .nodes = {0}});
            const Blob b = w.build();
            QuorvelinHandle* h = load(b);
            ASSERT_NE(h, nullptr);
            InputImageDesc iid;
            ASSERT_EQ(quorvelinHandleGetInputImageDesc(h, 0, &iid), 0);
            EXPECT_EQ(iid.format, (type & 1) ? colour[selector] : grey[selector]);
            EXPECT_EQ(iid.width, 16u);
            EXPECT_EQ(iid.height, 1024u);
            EXPECT_EQ(quorvelinHandleRelease(h), 0);
        }
    }
}

// The graph has a node but no outputs, so index 0 is already out of range and no id can be found.
TEST_F(HandleApiTest, GraphWithoutOutputs) {
    BlobWriter w;
    w.addNode(blobwriter::nodeRecordHead(12, 4, 4));
    const Blob b = w.build();
    QuorvelinHandle* h = load(b);
    ASSERT_NE(h, nullptr);
    OutputDesc od;
    EXPECT_EQ(quorvelinHandleGetOutputDesc(h, 0, &od), ErrorCodeIndexOutOfRange);
    uint32_t value[4];
    EXPECT_EQ(quorvelinHandleGetOutputs(h, GetOutputsFlagById, 0, 1, value), ErrorCodeUnknownOutputId);
    // A null list stands for every output, even with a count of 0. That is why this succeeds with
    // nothing to render, whereas a list that is given with count 0 is refused when it has to be
    // copied.
    EXPECT_EQ(quorvelinHandlePushOutputs(h, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(quorvelinHandleRelease(h), 0);
}

// Index lists are checked before memory is taken, so a bad index allocates nothing. Ids are
// resolved after the job block exists, so an unknown id allocates once and must give the block
// back.
TEST_F(HandleApiTest, PushOutputsChecks) {
    struct Case {
        const char* name;
        uint32_t flags;
        std::vector<uint32_t> list;
        // An empty vector may or may not return a null data pointer, so the null list is requested
        // explicitly.
        bool nullList;
        uint32_t count;
        int code;
        bool allocates;
    };
    // Flag 0x1000 keeps the caller's list by reference and needs no block; flag 0x2 treats the
    // entries as ids and overrides it. With 0x1002 the entry 3 is therefore looked up as an id,
    // and no output has that id.
    const Case cases[] = {
        {"indices", 0, {2, 0}, false, 2, 0, true},
        {"index equal to the count", 0, {0, 3}, false, 2, ErrorCodeIndexOutOfRange, false},
        {"by reference is still checked", 0x1000, {3}, false, 1, ErrorCodeIndexOutOfRange, false},
        {"by reference, count 0", 0x1000, {3}, false, 0, 0, false},
        {"copied, count 0", 0, {3}, false, 0, ErrorCodeEmptyOutputList, false},
        {"every output", 0, {}, true, 7, 0, false},
        {"ids", 0x2, {0x80000001u, 5, 9}, false, 3, 0, true},
        {"unknown id", 0x2, {5, 77}, false, 2, ErrorCodeUnknownOutputId, true},
        {"id mode is never by reference", 0x1002, {3}, false, 1, ErrorCodeUnknownOutputId, true},
        {"ids, count 0", 0x2, {77}, false, 0, ErrorCodeEmptyOutputList, false},
        {"as many entries as outputs", 0x800, {0, 1, 2}, false, 3, 0, true},
    };
    for (const Case& c : cases) {
        // A prepared job block stays with its queued command; a refused call frees it.
        const uint64_t before = RecordingAllocator::outstandingBlocks();
        // Clears the recorded allocations so that entry 0 below belongs to this call. The
        // outstanding count is read beforehand because blocks from earlier cases are still held by
        // queued commands.
        RecordingAllocator::reset();
        const int r = quorvelinHandlePushOutputs(handle, c.flags, c.nullList ? nullptr : c.list.data(), c.count,
                                                 nullptr);
        EXPECT_EQ(r, c.code) << c.name;
        EXPECT_EQ(RecordingAllocator::allocationCount(), c.allocates ? 1u : 0u) << c.name;
        EXPECT_EQ(RecordingAllocator::outstandingBlocks(), before + (c.allocates && r == 0 ? 1 : 0)) << c.name;
        if (c.allocates) {
            // Output list, job record, two bit sets of 5 nodes, one EffectiveInputs record.
            const uint64_t up8list = (4 * c.count + 7) & ~7u;
            // The list is rounded up to 8 bytes so that the job record after it stays aligned.
            // Three entries take 12 bytes, rounded to 16, and the block is 16 + 168 + 16 + 40 =
            // 240 bytes; two entries need 232.
            EXPECT_EQ(RecordingAllocator::sizes().at(0), up8list + 168 + 2 * 8 + 40) << c.name;
            EXPECT_EQ(RecordingAllocator::alignments().at(0), 8u);
        }
    }
    // From here on the allocation fails. The list below is valid, so running out of memory is the
    // sole reason left for an error.
    testing::ScopedFailure failure(0);
    const uint32_t list[] = {0};
    EXPECT_EQ(quorvelinHandlePushOutputs(handle, 0, list, 1, nullptr), ErrorCodeOutOfMemory);
}

// No output has been rendered, so the successful rows are those that read by value. For textures
// the range comes first, then count and destination, then the output's type, and readiness last.
TEST_F(HandleApiTest, GetOutputsChecksInOrder) {
    uint32_t words[4];
    TextureDesc textures[3];
    struct Case {
        const char* name;
        uint32_t flags, index, count;
        void* out;
        int code;
    };
    // An index of 0xFFFFFFFF plus a count of 2 wraps to 1 in 32 bits and would look like a valid
    // range. Index 3 with count 0 ends exactly at the end, so the zero count is reported, while
    // index 4 with count 0 is already out of range.
    const Case cases[] = {
        {"range overflows", 0, 0xFFFFFFFF, 2, textures, ErrorCodeIndexOutOfRange},
        {"range past the end", 0, 2, 2, textures, ErrorCodeIndexOutOfRange},
        {"range before zero count", 0, 4, 0, textures, ErrorCodeIndexOutOfRange},
        {"zero count", 0, 3, 0, textures, ErrorCodeInvalidArgument},
        {"null out", 0, 0, 1, nullptr, ErrorCodeInvalidArgument},
        {"range before null out", 0, 3, 1, nullptr, ErrorCodeIndexOutOfRange},
        {"value reads one output whatever the count", GetOutputsFlagValue, 1, 0, words, 0},
        {"value of index 3", GetOutputsFlagValue, 3, 1, words, ErrorCodeIndexOutOfRange},
        {"value of an image output", GetOutputsFlagValue, 0, 1, words, ErrorCodeTypeMismatch},
        {"unknown id", GetOutputsFlagById, 6, 1, textures, ErrorCodeUnknownOutputId},
        {"unknown id before null out", GetOutputsFlagById, 6, 1, nullptr, ErrorCodeUnknownOutputId},
        {"id, null out", GetOutputsFlagById, 5, 1, nullptr, ErrorCodeInvalidArgument},
        {"id of a numeric output, by value", GetOutputsFlagById | GetOutputsFlagValue, 9, 0, words, 0},
        {"texture not ready", 0, 0, 1, textures, ErrorCodeOutputNotReady},
        {"texture of a numeric output", 0, 1, 1, textures, ErrorCodeTypeMismatch},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quorvelinHandleGetOutputs(handle, c.flags, c.index, c.count, c.out), c.code) << c.name;
}

// The output states are written by hand in place of a render. Reading by value can be repeated and
// leaves the status alone; fetching a texture moves the output from ready to fetched.
TEST_F(HandleApiTest, GetOutputsCopiesValuesAndHandsOutTexturesInOrder) {
    OutputState* states = handle->outputStates;
    // The value 7 marks words that were not written. Output 1 is a float2, so two words change and
    // the third must keep its 7.
    uint32_t words[4] = {7, 7, 7, 7};
    // Never computed: the zero components, status untouched.
    ASSERT_EQ(quorvelinHandleGetOutputs(handle, GetOutputsFlagValue, 1, 0, words), 0);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], 7u);
    // The two words are stored as raw bits and must come back unchanged, without any conversion.
    states[1].values[0] = 0x3F800000;
    states[1].values[1] = 42;
    ASSERT_EQ(quorvelinHandleGetOutputs(handle, GetOutputsFlagValue | GetOutputsFlagById, 9, 0, words), 0);
    EXPECT_EQ(words[0], 0x3F800000u);
    EXPECT_EQ(words[1], 42u);
    EXPECT_EQ(states[1].status, OutputStatusNone);

    // Outputs 0 (ready), 1 (numeric), 2: the first is taken, the loop stops at 1.
    uint8_t pixels[4];
    states[0].texture = TextureDesc{pixels, 16, 8, 0x40, 0xE4, 3, 0};
    states[0].status = OutputStatusReady;
    states[2].status = OutputStatusReady;
    TextureDesc textures[3];
    // Zeroed entries show later which textures were really handed out.
    std::memset(textures, 0, sizeof textures);
    // A failing call is not undone: output 0 has been delivered and counts as fetched although the
    // result is an error. A host has to look at the entries before the failing one, since it
    // cannot fetch them again.
    EXPECT_EQ(quorvelinHandleGetOutputs(handle, 0, 0, 3, textures), ErrorCodeTypeMismatch);
    EXPECT_EQ(textures[0].pixels, pixels);
    EXPECT_EQ(textures[0].width, 16);
    EXPECT_EQ(textures[0].mipCount, 3);
    EXPECT_EQ(states[0].status, OutputStatusFetched);
    EXPECT_EQ(textures[1].pixels, nullptr);
    // The loop stopped before reaching output 2, so its texture is still available to a later
    // call.
    EXPECT_EQ(states[2].status, OutputStatusReady);
    // Taken once only.
    EXPECT_EQ(quorvelinHandleGetOutputs(handle, 0, 0, 1, textures), ErrorCodeOutputNotReady);
    // The id 0x80000001 belongs to output 2, which proves that the earlier failure did not use it
    // up.
    EXPECT_EQ(quorvelinHandleGetOutputs(handle, GetOutputsFlagById, 0x80000001u, 1, textures), 0);
    EXPECT_EQ(states[2].status, OutputStatusFetched);
    OutputDesc od;
    ASSERT_EQ(quorvelinHandleGetOutputDesc(handle, 2, &od), 0);
    // The descriptor reports the current state of the output and not a value fixed when the blob
    // was loaded.
    EXPECT_EQ(od.status, static_cast<uint32_t>(OutputStatusFetched));
}

TEST_F(HandleApiTest, GetOutputsByValueOfTypesWithoutComponents) {
    for (uint8_t type : {uint8_t{6}, uint8_t{7}, uint8_t{11}}) {
        Blob patched = blob;
        // Output records are 12 bytes long and keep their type in byte 7, so this changes the type
        // of output 1 from float2 to the one under test.
        patched.data()[offsets.outputs + 12 + 7] = type;
        QuorvelinHandle* h = load(patched);
        ASSERT_NE(h, nullptr);
        uint32_t words[4];
        EXPECT_EQ(quorvelinHandleGetOutputs(h, GetOutputsFlagValue, 1, 1, words), ErrorCodeTypeMismatch) << int(type);
        EXPECT_EQ(quorvelinHandleRelease(h), 0);
    }
}

// The order is index, null value, type, then the content of the value. A null value is allowed for
// the image type, where it removes the image, and for entries flagged 0x800 as having no value.
TEST_F(HandleApiTest, PushSetInputChecksInOrder) {
    const float f = 1.5f;
    const int32_t ints[4] = {1, 2, 3, 4};
    // These bytes are long enough to be looked at but do not form a font, so the failure comes
    // from examining them while the input is being pushed.
    const uint8_t fontBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const FontValue font{fontBytes, sizeof fontBytes, 0};
    const FontValue noFont{nullptr, 8, 0};
    InputImageDesc image{};
    struct Case {
        const char* name;
        uint32_t flags, index;
        // Signed, so that a negative type can be passed; it must be refused as a mismatch.
        int32_t type;
        const void* value;
        int code;
    };
    // The same bad font gives an invalid value on the font input but a type mismatch on the image
    // input, which places the type check before the content check. Flag 0x800 skips the type check
    // when the value is null, yet a value passed with it is checked as usual.
    const Case cases[] = {
        {"index equal to the count", 0, 6, 0, &f, ErrorCodeIndexOutOfRange},
        {"index before null value", 0, 6, 0, nullptr, ErrorCodeIndexOutOfRange},
        {"float", 0, 0, 0, &f, 0},
        {"null float", 0, 0, 0, nullptr, ErrorCodeInvalidArgument},
        {"null value before type mismatch", 0, 0, 4, nullptr, ErrorCodeInvalidArgument},
        {"no-value entry of any type", 0x800, 0, 99, nullptr, 0},
        {"no-value entry with a value is typed", 0x800, 0, 4, &f, ErrorCodeTypeMismatch},
        {"image type on a float input", 0, 0, 5, nullptr, ErrorCodeTypeMismatch},
        {"int on a float input", 0, 0, 4, ints, ErrorCodeTypeMismatch},
        {"null image removes the image", 0, 1, 5, nullptr, 0},
        {"image", 0, 1, 5, &image, 0},
        {"int4", 0, 2, 10, ints, 0},
        {"bytes that are no font", 0, 3, 7, &font, ErrorCodeInvalidInputValue},
        {"font without bytes", 0, 3, 7, &noFont, ErrorCodeInvalidInputValue},
        {"font type on an image input", 0, 1, 7, &font, ErrorCodeTypeMismatch},
        {"negative type", 0, 0, -1, &f, ErrorCodeTypeMismatch},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quorvelinHandlePushSetInput(handle, c.flags, c.index, c.type, c.value, nullptr), c.code) << c.name;
}

TEST_F(HandleApiTest, PushSetInputOfATypeAboveTen) {
    Blob patched = blob;
    // Type 12 in the top four bits gives 0xC000. The input and the pushed value then agree on the
    // type, so the mismatch check passes and the refusal comes from the type having no accepted
    // value.
    patched.put16(offsets.inputEntries[3], static_cast<uint16_t>(12 << 12));
    QuorvelinHandle* h = load(patched);
    ASSERT_NE(h, nullptr);
    const uint32_t words[4] = {};
    EXPECT_EQ(quorvelinHandlePushSetInput(h, 0, 3, 12, words, nullptr), ErrorCodeInvalidInputValue);
    // Without a value there is nothing to interpret, so the same input accepts the entry.
    EXPECT_EQ(quorvelinHandlePushSetInput(h, 0x800, 3, 12, nullptr, nullptr), 0);
    EXPECT_EQ(quorvelinHandleRelease(h), 0);
}

TEST_F(HandleApiTest, StartStateAndStopOnASynchronousHandle) {
    // The variable starts out pointing at itself, so a null afterwards proves that the call has
    // written it.
    void* jobUserData = &jobUserData;
    uint32_t state = 0xFFFF;
    ASSERT_EQ(quorvelinHandleGetState(handle, &jobUserData, &state), 0);
    EXPECT_EQ(jobUserData, nullptr);
    EXPECT_EQ(state, static_cast<uint32_t>(StateFlagNoJob));
    // Both results are optional, and a host may ask for neither.
    EXPECT_EQ(quorvelinHandleGetState(handle, nullptr, nullptr), 0);

    EXPECT_EQ(quorvelinHandleStart(handle, 0), 0);
    ASSERT_EQ(quorvelinHandleGetState(handle, nullptr, &state), 0);
    // Starting a synchronous handle succeeds without leaving it in the started state, which is why
    // the stop and switch below return at once.
    EXPECT_EQ(state & StateFlagStarted, 0u);
    EXPECT_EQ(quorvelinHandleStop(handle, 0), 0);  // not started: nothing to wait for
    EXPECT_EQ(quorvelinHandleSwitchHard(handle, 0, nullptr, nullptr, 500000), 0);
    EXPECT_EQ(quorvelinHandleFlush(handle), 0);
    EXPECT_EQ(quorvelinHandleSyncSetLabel(handle, 7), 0);
    // Starts at 99 so that the zero read back is known to have been written by the call.
    uint64_t label = 99;
    EXPECT_EQ(quorvelinHandleSyncGetLabel(handle, &label), 0);
    EXPECT_EQ(label, 0u) << "a label takes effect when the render loop applies it";
    EXPECT_EQ(quorvelinHandleSyncGetLabel(handle, nullptr), ErrorCodeInvalidArgument);
}

// A refused start is not free of effects: on an asynchronous handle the keep-alive request is
// recorded even though the call reports busy.
TEST_F(HandleApiTest, StartOnAStartedHandleStillSetsKeepAlive) {
    handle->runFlags = RunFlagStarted | RunFlagAsync;
    EXPECT_EQ(quorvelinHandleStart(handle, StartFlagKeepAlive), ErrorCodeHandleBusy);
    uint32_t state = 0;
    ASSERT_EQ(quorvelinHandleGetState(handle, nullptr, &state), 0);
    EXPECT_EQ(state, static_cast<uint32_t>(StateFlagStarted | StateFlagAsync | StateFlagKeepAlive | StateFlagNoJob));
    // Keep-alive only with an asynchronous handle.
    handle->runFlags = RunFlagStarted;
    // Asking for asynchronous mode in the same call does not help. What counts is the mode the
    // handle already has, so the run flags stay as they were.
    EXPECT_EQ(quorvelinHandleStart(handle, StartFlagKeepAlive | StartFlagAsync), ErrorCodeHandleBusy);
    EXPECT_EQ(handle->runFlags, static_cast<uint32_t>(RunFlagStarted));
}

// A null handle is reported before the context is looked at. Start and switch refuse an unusable
// context, but stop still succeeds.
TEST_F(HandleApiTest, UnusableContextIsReportedAfterTheHandle) {
    context->unusable = 1;
    EXPECT_EQ(quorvelinHandleStart(nullptr, 0), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleStart(handle, 0), ErrorCodeContextUnusable);
    EXPECT_EQ(quorvelinHandleSwitchHard(handle, 0, nullptr, nullptr, 0), ErrorCodeContextUnusable);
    EXPECT_EQ(quorvelinHandleStop(handle, 0), 0);
    context->unusable = 0;
}

// The test plays the part of the render loop: it sets flags and the waiter kind itself and
// releases the semaphore on which callers block.
TEST_F(HandleApiTest, WaitingCallersOnAnAsynchronousHandle) {
    // Describes a started asynchronous handle whose thread is paused, although no thread runs. The
    // wake count can then be read without anyone consuming it.
    handle->runFlags = RunFlagStarted | RunFlagAsync | RunFlagPaused;
    // No wait: the paused render thread is woken once (the semaphore holds one).
    EXPECT_EQ(quorvelinHandleSwitchHard(handle, 1, nullptr, nullptr, 0), 0);
    EXPECT_EQ(quorvelinHandleStop(handle, 1), 0);
    EXPECT_EQ(handle->wakeSemaphore.count, 1u);
    // A second waiter is refused while one waits.
    handle->waiterKind = WaiterKindSwitch;
    // The handle has room for one waiter. Both functions must refuse instead of overwriting the
    // kind that is already registered.
    EXPECT_EQ(quorvelinHandleStop(handle, 0), ErrorCodeAlreadyWaiting);
    EXPECT_EQ(quorvelinHandleSwitchHard(handle, 0, nullptr, nullptr, 0), ErrorCodeAlreadyWaiting);
    handle->waiterKind = WaiterKindNone;

    // A waiting stop returns once the loop side releases the caller semaphore.
    std::atomic<bool> done{false};
    // The blocking call needs its own thread, because this one has to release it. The done flag is
    // set after stop has returned, so reading false means that the caller is still held.
    std::thread waiter([&] {
        EXPECT_EQ(quorvelinHandleStop(handle, 0), 0);
        done = true;
    });
    while (__atomic_load_n(&handle->waiterKind, __ATOMIC_ACQUIRE) != WaiterKindStop) std::this_thread::yield();
    // By now the waiter has announced itself. Clearing the kind and releasing the semaphore both
    // happen under the handle mutex, so that no caller sees one change without the other.
    mutexLock(&handle->handleMutex);
    EXPECT_FALSE(done.load());
    handle->waiterKind = WaiterKindNone;
    semaphoreRelease(&handle->callerSemaphore);
    mutexUnlock(&handle->handleMutex);
    waiter.join();
    EXPECT_TRUE(done.load());

    // A switch with a timeout registers as a different kind of waiter than a stop, but it is
    // released in the same way through the caller semaphore.
    std::thread timed([&] { EXPECT_EQ(quorvelinHandleSwitchHard(handle, 0, nullptr, nullptr, 10), 0); });
    while (__atomic_load_n(&handle->waiterKind, __ATOMIC_ACQUIRE) != WaiterKindTimedSwitch) std::this_thread::yield();
    mutexLock(&handle->handleMutex);
    handle->waiterKind = WaiterKindNone;
    semaphoreRelease(&handle->callerSemaphore);
    mutexUnlock(&handle->handleMutex);
    timed.join();
}

// The order is both handles present and distinct, map present, neither handle started, map header
// valid, map not empty. Each step repairs one fault and leaves a later one in place.
TEST_F(HandleApiTest, TransferCacheChecksInOrder) {
    QuorvelinHandle* other = load(blob);
    ASSERT_NE(other, nullptr);
    uint32_t map[9] = {0x434D4150, 0x10000, 1, 0, 0, 0, 0, 0, 0};
    const auto* m = reinterpret_cast<const CacheTransferMap*>(map);
    EXPECT_EQ(quorvelinHandleTransferCache(nullptr, other, m), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleTransferCache(handle, nullptr, m), ErrorCodeInvalidHandle);
    // Source and destination are the same handle and the map is null; the handle error comes
    // first.
    EXPECT_EQ(quorvelinHandleTransferCache(handle, handle, nullptr), ErrorCodeInvalidHandle);
    EXPECT_EQ(quorvelinHandleTransferCache(handle, other, nullptr), ErrorCodeInvalidArgument);
    other->runFlags = RunFlagStarted;
    EXPECT_EQ(quorvelinHandleTransferCache(handle, other, nullptr), ErrorCodeInvalidArgument);
    EXPECT_EQ(quorvelinHandleTransferCache(handle, other, m), ErrorCodeHandleBusy);
    other->runFlags = 0;
    handle->runFlags = RunFlagStarted;
    // The header is broken on purpose while a handle is started: busy must be reported before the
    // map is read.
    map[0] = 0;
    EXPECT_EQ(quorvelinHandleTransferCache(handle, other, m), ErrorCodeHandleBusy);
    handle->runFlags = 0;
    // On a little-endian machine these characters read as 0x50414D43, not 0x434D4150. The mark is
    // compared as an integer, so writing it as text in memory order is refused.
    std::memcpy(&map[0], "CMAP", 4);
    EXPECT_EQ(quorvelinHandleTransferCache(handle, other, m), ErrorCodeInvalidCacheMap);
    map[0] = 0x434D4150;
    map[1] = 0x20000;
    // Together with the bad version the map is also empty, which shows that the version is checked
    // first.
    map[2] = 0;
    EXPECT_EQ(quorvelinHandleTransferCache(handle, other, m), ErrorCodeInvalidCacheMap);
    // The highest value whose upper half is still 1. It is accepted, so the lower 16 bits of the
    // version do not matter, and the call gets as far as the empty map.
    map[1] = 0x1FFFF;
    EXPECT_EQ(quorvelinHandleTransferCache(handle, other, m), ErrorCodeEmptyCacheMap);
    map[2] = 5;
    EXPECT_EQ(quorvelinHandleTransferCache(handle, other, m), 0);
    EXPECT_EQ(quorvelinHandleRelease(other), 0);
}

TEST_F(HandleApiTest, UserDataParentContextAndMaximumNodeSize) {
    // Pointing at itself to begin with, so the null read back proves that a new handle has no user
    // data.
    void* data = &data;
    ASSERT_EQ(quorvelinHandleGetUserData(handle, &data), 0);
    EXPECT_EQ(data, nullptr);
    int marker;
    EXPECT_EQ(quorvelinHandleSetUserData(handle, &marker), 0);
    ASSERT_EQ(quorvelinHandleGetUserData(handle, &data), 0);
    EXPECT_EQ(data, &marker);
    EXPECT_EQ(quorvelinHandleGetUserData(handle, nullptr), ErrorCodeInvalidArgument);
    EXPECT_EQ(quorvelinHandleGetParentContext(handle), context);

    EXPECT_EQ(quorvelinHandleSetMaxNodeSize(handle, 16, 3), ErrorCodeInvalidArgument);
    EXPECT_EQ(quorvelinHandleSetMaxNodeSize(handle, 3, 16), ErrorCodeInvalidArgument);
    // The refused calls must not have stored the half of the pair that might have been acceptable;
    // the limit is still 15.
    EXPECT_EQ(handle->evalA.maxLog2Width, 15);
    EXPECT_EQ(quorvelinHandleSetMaxNodeSize(handle, 9, 15), 0);
    // The limits are stored as given, so the arguments are exponents of two. Both evaluation
    // records have to receive the same pair, and different values for width and height reveal a
    // swap.
    EXPECT_EQ(handle->evalA.maxLog2Width, 9);
    EXPECT_EQ(handle->evalA.maxLog2Height, 15);
    EXPECT_EQ(handle->evalB.maxLog2Width, 9);
    EXPECT_EQ(handle->evalB.maxLog2Height, 15);
}

// Each round queues a job that owns an allocated block and is not flushed. Release has to free
// that block along with the handle.
TEST_F(HandleApiTest, LoadAndReleaseInALoopLeaveNothingOutstanding) {
    // The fixture's own handle already holds blocks, so the test compares with this starting count
    // and not with zero.
    const uint64_t before = RecordingAllocator::outstandingBlocks();
    for (int i = 0; i < 100; ++i) {
        QuorvelinHandle* h = load(blob);
        ASSERT_NE(h, nullptr);
        const uint32_t list[] = {0, 2};
        EXPECT_EQ(quorvelinHandlePushOutputs(h, 0, list, 2, nullptr), 0);
        EXPECT_EQ(quorvelinHandleRelease(h), 0);
    }
    EXPECT_EQ(RecordingAllocator::outstandingBlocks(), before);
}

}  // namespace
}  // namespace quorvelin
