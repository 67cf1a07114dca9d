/*
 * Checks how a graph blob is parsed into a GraphLayout and then validated. The blob writer reports
 * the offset of each table it wrote, and the tests use those offsets twice: to compare the parsed
 * pointers with the real positions, and to patch single fields into faults. Parsing and validation
 * are separate steps, and a layout is validated only after its parse returned 0. A layout points
 * into the blob it came from, so the blob must outlive it. Small lookups, such as the output
 * search and the value type tables, are tested on their own.
 */
#include "core/blob.h"

#include <gtest/gtest.h>

#include <functional>

#include "quorvelin.h"
#include "render/test_handle_fixture.h"

namespace quorvelin {
namespace {

using blobwriter::Blob;
using blobwriter::BlobOffsets;
using testing::SampleGraph;

// Passes the whole blob as a begin and end pointer. The layout returned holds pointers into that
// memory, and its fields mean something only when *result is 0.
GraphLayout parse(const Blob& blob, int* result) {
    GraphLayout layout;
    *result = parseGraphLayout(blob.data(), blob.data() + blob.size(), &layout);
    return layout;
}

TEST(GraphLayout, LocatesEveryTableTheWriterWrote) {
    SampleGraph g;
    // Two resources of different length, so that the second one has a start and a size that cannot
    // be mistaken for the first one's.
    g.writer.addResource({1, 2, 3});
    g.writer.addResource({4, 5});
    g.writer.targetWord28(0xABCD1234);
    BlobOffsets o;
    const Blob blob = g.build(&o);
    // Starts at -1 so that a parse which failed to report a result could not pass as success.
    int r = -1;
    const GraphLayout l = parse(blob, &r);
    ASSERT_EQ(r, 0);
    const uint8_t* base = blob.data();
    EXPECT_EQ(l.blobEnd, base + blob.size());
    EXPECT_EQ(l.formatVersion, 19);
    EXPECT_EQ(l.graphKind, 12);
    EXPECT_EQ(l.outputCount, 3u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(l.outputs), base + o.outputs);
    EXPECT_EQ(l.nodeCount, 5u);
    // The offset table follows its 32-bit count directly, hence the 4; the dependency list below
    // is laid out the same way.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(l.nodeOffsets), base + o.nodeCount + 4);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(l.target), base + o.targetHeader);
    EXPECT_EQ(l.targetWord28, 0xABCD1234u);
    EXPECT_EQ(l.dependencyCount, 3u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(l.dependencies), base + o.dependencyCount + 4);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(l.nodeWords), base + o.nodeWords);
    EXPECT_EQ(l.valueSlotCount, 256u);
    EXPECT_EQ(l.inputCount, 6u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(l.firstInput), base + o.inputs);
    EXPECT_EQ(l.resourceTable, base + o.resourceTable);
    EXPECT_EQ(l.resourceData, base + o.resourceData);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(nodeRecord(l, i), base + o.nodeRecords[i]);
    EXPECT_EQ(l.outputs[2].id, 0x80000001u);
    EXPECT_EQ(outputHostFormat(l.outputs[0]), 0x40);
    EXPECT_EQ(outputMipCount(l.outputs[0]), 3);
    // Bit 31 marks a dynamic node and the low bits give its number of inputs, so node 2 is dynamic
    // and has two.
    EXPECT_EQ(l.nodeWords[2], 0x80000002u);
    EXPECT_EQ(validateGraphLayout(l), 0);

    const uint8_t* data = nullptr;
    uint64_t available = 0;
    // Resource 1 holds the bytes 4 and 5 and is the last one, so two bytes are available from its
    // start.
    ASSERT_TRUE(blobResource(l, 1, &data, &available));
    EXPECT_EQ(data, base + o.resources[1]);
    EXPECT_EQ(data[0], 4);
    EXPECT_EQ(available, 2u);
}

TEST(GraphLayout, HeaderWordCodes) {
    struct Case {
        uint16_t word;
        int code;
    };
    // 0x4C8C is the one accepted word; bit 15, a clear bit 7 and the graph
    // kind bits are tested before anything else is read.
    for (const Case& c : {Case{0x4C8C, 0}, Case{0xCC8C, ErrorCodeInvalidBlob}, Case{0x4C0C, ErrorCodeInvalidBlob},
                          Case{0x4C8D, ErrorCodeGraphKind}, Case{0x4D8C, ErrorCodeGraphKind},
                          Case{0x508C, 0}}) {
        SampleGraph g;
        g.writer.headerWord(c.word);
        int r = -1;
        // The blob is a temporary that is gone after this statement, so the pointers in l must not
        // be followed. The version compared below is a plain number and stays valid.
        const GraphLayout l = parse(g.build(), &r);
        EXPECT_EQ(r, c.code) << std::hex << c.word;
        // The version sits in bits 10 to 14: 0x4C8C >> 10 is 19 and 0x508C >> 10 is 20. Parsing
        // accepts version 20 and merely reports it.
        if (c.word == 0x508C) {
            EXPECT_EQ(l.formatVersion, 20);
        }
    }
}

TEST(GraphLayout, FindOutputEntryIsAnUnsignedBinarySearch) {
    // The search needs ids in ascending unsigned order. Compared as signed numbers, 0x80000000 and
    // 0xFFFFFFFF would sort before 1 and the search would miss entries.
    const OutputEntry entries[] = {{1, 0, 0, 0, 0}, {7, 0, 0, 0, 0}, {0x7FFFFFFF, 0, 0, 0, 0},
                                   {0x80000000u, 0, 0, 0, 0}, {0xFFFFFFFFu, 0, 0, 0, 0}};
    const OutputEntry* end = entries + 5;
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(findOutputEntry(entries, end, entries[i].id), entries + i);
    // The missing ids lie before the first entry and in gaps between entries, on both sides of
    // 0x80000000.
    for (uint32_t missing : {0u, 2u, 8u, 0x80000001u, 0xFFFFFFFEu}) EXPECT_EQ(findOutputEntry(entries, end, missing), nullptr);
    // An empty range finds nothing, and it may also be given as two null pointers.
    EXPECT_EQ(findOutputEntry(entries, entries, 1), nullptr);
    EXPECT_EQ(findOutputEntry(nullptr, nullptr, 1), nullptr);
}

// One structural fault each; every one must be refused as an invalid blob,
// and the unchanged blob must pass.
struct LayoutFault {
    const char* name;
    // Patches the blob in place, with the writer's offsets saying where each field lies.
    std::function<void(Blob&, const BlobOffsets&)> apply;
};

class LayoutValidation : public ::testing::TestWithParam<LayoutFault> {};

TEST_P(LayoutValidation, RefusesTheFault) {
    BlobOffsets o;
    SampleGraph g;
    Blob blob = g.build(&o);
    int r = -1;
    GraphLayout l = parse(blob, &r);
    ASSERT_EQ(r, 0);
    // The blob must pass before it is patched; otherwise a refusal below could come from something
    // other than the fault.
    ASSERT_EQ(validateGraphLayout(l), 0);
    GetParam().apply(blob, o);
    // The blob is parsed again because the first layout holds counts and pointers from before the
    // patch. Either step may catch the fault: validation runs only if the parse still succeeds.
    l = parse(blob, &r);
    if (r == 0) r = validateGraphLayout(l);
    EXPECT_EQ(r, ErrorCodeInvalidBlob);
}

// Turns a byte offset within the target header into an offset from the start of the blob, as the
// patches need.
size_t targetField(const BlobOffsets& o, size_t field) { return o.targetHeader + field; }

// Many faults sit just past a limit. The graph has nodes 0 to 4, so node 5 is the first missing
// one. Its three dependencies are split by the counts in the node words: two for node 2, one for
// node 3. Clearing node 3's count leaves a sum of 2, and giving node 4 a count makes 4, so both
// miss K = 3. Likewise 0x2002 sets bit 13, the first bit beyond a 13-bit count.
INSTANTIATE_TEST_SUITE_P(
    Faults, LayoutValidation,
    ::testing::Values(
        LayoutFault{"OutputCountBeyondBlob", [](Blob& b, const BlobOffsets&) { b.put16(2, 0xFFFF); }},
        LayoutFault{"NodeCountBeyondBlob", [](Blob& b, const BlobOffsets& o) { b.put32(o.nodeCount, 0x40000000); }},
        LayoutFault{"DependencyCountBeyondBlob",
                    [](Blob& b, const BlobOffsets& o) { b.put32(o.dependencyCount, 0xFFFFFFFF); }},
        LayoutFault{"InputCountBeyondBlob", [](Blob& b, const BlobOffsets& o) { b.put16(o.valueHeader + 2, 0xFFFF); }},
        LayoutFault{"OutputNodeNotBelowM", [](Blob& b, const BlobOffsets& o) { b.put32(o.outputs + 8, 5); }},
        LayoutFault{"NodeOffsetBeyondBlob",
                    [](Blob& b, const BlobOffsets& o) { b.put32(o.nodeCount + 4, static_cast<uint32_t>(b.size() - 2)); }},
        LayoutFault{"NodeOffsetMisaligned", [](Blob& b, const BlobOffsets& o) {
                        // One byte past a real record still lies inside the blob, so it is the
                        // alignment that is wrong here and not the range.
                        b.put32(o.nodeCount + 8, static_cast<uint32_t>(o.nodeRecords[1] + 1));
                    }},
        LayoutFault{"DependencyNotBeforeItsNode",
                    [](Blob& b, const BlobOffsets& o) { b.put32(o.dependencyCount + 4, 4); }},
        LayoutFault{"DependencyOnItself", [](Blob& b, const BlobOffsets& o) { b.put32(o.dependencyCount + 12, 3); }},
        LayoutFault{"CountsFallShortOfK", [](Blob& b, const BlobOffsets& o) { b.put32(o.nodeWords + 12, 0); }},
        LayoutFault{"CountsExceedK", [](Blob& b, const BlobOffsets& o) { b.put32(o.nodeWords + 16, 1); }},
        LayoutFault{"CountWiderThan13Bits",
                    [](Blob& b, const BlobOffsets& o) { b.put32(o.nodeWords + 8, 0x2002); }},
        LayoutFault{"DynamicNodeWithFourInputs",
                    [](Blob& b, const BlobOffsets& o) { b.put32(o.nodeWords + 8, 0x80000004); }},
        LayoutFault{"ValueExponentTooLarge", [](Blob& b, const BlobOffsets& o) { b.data()[o.valueHeader] = 40; }},
        LayoutFault{"ValueExponentBeyondShift", [](Blob& b, const BlobOffsets& o) { b.data()[o.valueHeader] = 200; }},
        LayoutFault{"InitialValuesBeyondBlob",
                    [](Blob& b, const BlobOffsets& o) { b.put32(targetField(o, 8), static_cast<uint32_t>(b.size())); }},
        LayoutFault{"InitialValuesBeyondValueArea", [](Blob& b, const BlobOffsets& o) {
                        b.data()[o.valueHeader] = 2;  // 4 slots: 208 bytes after the engine words
                        // One 32-bit word more than the 208 bytes that fit.
                        b.put32(targetField(o, 4), 212);
                        // Moves the start of the initial values to the beginning of the blob, so
                        // that their size is measured against the value area and not cut short by
                        // the blob's end.
                        b.put32(targetField(o, 8), 0);
                    }},
        LayoutFault{"CodeBeyondBlob", [](Blob& b, const BlobOffsets& o) { b.put32(targetField(o, 12), 0xFFFFFFF0); }},
        LayoutFault{"CodeOffsetBeyondBlob",
                    [](Blob& b, const BlobOffsets& o) { b.put32(targetField(o, 16), static_cast<uint32_t>(b.size() + 16)); }},
        LayoutFault{"ConstantsBeyondBlob",
                    [](Blob& b, const BlobOffsets& o) { b.put32(targetField(o, 20), static_cast<uint32_t>(b.size())); }},
        LayoutFault{"ResourceTableBeyondBlob",
                    [](Blob& b, const BlobOffsets& o) { b.put32(targetField(o, 32), static_cast<uint32_t>(b.size() + 1)); }},
        LayoutFault{"ResourceDataBeyondBlob",
                    [](Blob& b, const BlobOffsets& o) { b.put32(targetField(o, 36), 0xFFFFFFFF); }},
        LayoutFault{"InputSlotsBeyondValueArea", [](Blob& b, const BlobOffsets& o) {
                        // Int4 at slot 256 + 64 - 3: its last slot lies past the area.
                        b.put16(o.inputEntries[2] + 2, 256 + 64 - 3);
                    }},
        LayoutFault{"InputAffectsMissingNode",
                    [](Blob& b, const BlobOffsets& o) { b.put32(o.inputEntries[1] + 12, 5); }},
        LayoutFault{"InputNodeListBeyondBlob", [](Blob& b, const BlobOffsets& o) {
                        // The type takes the top four bits of the word. The low twelve are set to
                        // 4094, a list far longer than the rest of this small blob.
                        b.put16(o.inputEntries[5], static_cast<uint16_t>(ValueTypeImage << 12 | 0xFFE));
                    }}),
    [](const ::testing::TestParamInfo<LayoutFault>& info) { return std::string(info.param.name); });

TEST(GraphLayout, EdgeValuesThatStillFit) {
    // The last slot of the area, an unknown value type, an output type above
    // 10, a numeric output whose format field would not be an image code and
    // an image output with a code that has no output layout (that output
    // alone is never exported).
    BlobOffsets o;
    SampleGraph g;
    Blob blob = g.build(&o);
    // An Int4 at slot 316 fills slots 316 to 319, the last four of 320. One slot higher is the
    // fault refused in the table above.
    blob.put16(o.inputEntries[2] + 2, 256 + 64 - 4);
    // Type 15 is not a known value type, and the low twelve bits are cleared with it. The next
    // line moves this input to slot 319, the last one.
    blob.put16(o.inputEntries[3], static_cast<uint16_t>(15 << 12));
    blob.put16(o.inputEntries[3] + 2, 256 + 64 - 1);
    // Output entries are 12 bytes long, so this is byte 7 of the second entry, its type.
    blob.data()[o.outputs + 12 + 7] = 11;
    blob.put16(o.outputs + 12 + 4, 0x02 << 4);
    blob.put16(o.outputs + 4, 0x07 << 4);
    int r = -1;
    const GraphLayout l = parse(blob, &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(validateGraphLayout(l), 0);
}

TEST(GraphLayout, ValueTypeTables) {
    // Types 5 to 7 fill two slots each but have no numeric components, so the two tables differ
    // there. Index 11 is past the known types and gives 0 in both.
    const uint32_t slots[] = {1, 2, 3, 4, 1, 2, 2, 2, 2, 3, 4, 0};
    const uint32_t components[] = {1, 2, 3, 4, 1, 0, 0, 0, 2, 3, 4, 0};
    for (uint32_t t = 0; t < 12; ++t) {
        EXPECT_EQ(valueTypeSlotCount(t), slots[t]) << t;
        EXPECT_EQ(valueTypeComponentCount(t), components[t]) << t;
    }
}

}  // namespace
}  // namespace quorvelin
