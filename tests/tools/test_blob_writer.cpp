/*
 * Pins down the byte layout that BlobWriter produces and the machine code that graph function
 * labels point to. The main test fills one writer, builds it, and walks through the blob section
 * by section, comparing raw bytes with the inputs and with the offsets reported in BlobOffsets.
 * Since each expected offset builds on an earlier one, a change in one section's size shows up in
 * the sections after it. The smaller tests cover truncated copies and the label table.
 */
#include "blob_writer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "graph_functions.h"

namespace quorvelin::blobwriter {
namespace {

TEST(BlobWriter, SectionsFollowEachOtherWithComputedOffsets) {
    BlobWriter w;
    w.addNode(nodeRecordHead(12, 4, 4));
    w.addNode({13, 0x55, 0, 0, 7, 7}, {0}, true);  // a record that needs padding
    w.addOutput({.id = 3, .valueType = 5, .hostFormat = 0x1C, .mipCount = 2, .flags = 0x80, .node = 1});
    w.addInput({.id = 9, .valueType = 1, .firstSlot = 17, .nodes = {0, 1}});
    w.addInput({.id = 10, .valueType = 0, .firstSlot = 20, .everyNode = true, .nodes = {}});
    w.valueSlotLog2(5).initialFloat(17, 2.0f).constantData({1, 2, 3}, 8).graphFunctionCode();
    const uint32_t r0 = w.addResource({1, 2, 3});
    const uint32_t r1 = w.addResource({4});
    EXPECT_EQ(r0, 0u);
    EXPECT_EQ(r1, 1u);
    BlobOffsets o;
    const Blob b = w.build(&o);
    // Alignment checks on offsets further down say something about real addresses only if the blob
    // itself starts on a 16-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 16, 0u);

    EXPECT_EQ(b.get16(0), 0x4C8C);
    EXPECT_EQ(b.get16(2), 1);
    EXPECT_EQ(o.outputs, 4u);
    EXPECT_EQ(b.get32(4), 3u);
    // Format and mip count share 16 bits, with the count in the low four: 0x1C and 2 give 0x1C2.
    EXPECT_EQ(b.get16(8), 0x1C << 4 | 2);
    EXPECT_EQ(b.data()[10], 0x80);
    EXPECT_EQ(b.data()[11], 5);
    EXPECT_EQ(b.get32(12), 1u);
    EXPECT_EQ(o.nodeCount, 16u);
    EXPECT_EQ(b.get32(16), 2u);
    // The node count takes 4 bytes and the two record offsets 8, which puts the target header at
    // 28.
    EXPECT_EQ(o.targetHeader, 16u + 4 + 8);
    EXPECT_EQ(b.data()[o.targetHeader], 1);
    EXPECT_EQ(b.get16(o.targetHeader + 2), 3);
    EXPECT_EQ(o.dependencyCount, o.targetHeader + 40);
    EXPECT_EQ(b.get32(o.dependencyCount), 1u);
    EXPECT_EQ(o.nodeWords, o.dependencyCount + 8);
    // The top bit is set for the node that was added with true.
    EXPECT_EQ(b.get32(o.nodeWords + 4), 0x80000001u);
    EXPECT_EQ(o.valueHeader, o.nodeWords + 8);
    EXPECT_EQ(b.data()[o.valueHeader], 5);
    EXPECT_EQ(b.get16(o.valueHeader + 2), 2);
    EXPECT_EQ(o.inputEntries[0], o.valueHeader + 4);
    // Value type in the top four bits, number of nodes in the low twelve.
    EXPECT_EQ(b.get16(o.inputEntries[0]), 1 << 12 | 2);
    EXPECT_EQ(b.get16(o.inputEntries[0] + 2), 17);
    EXPECT_EQ(o.inputEntries[1], o.inputEntries[0] + 16);
    // 0xFFF in the node count field marks an input that applies to every node, and no node list
    // follows, so the entry is 8 bytes instead of 16.
    EXPECT_EQ(b.get16(o.inputEntries[1]), 0xFFF);
    EXPECT_EQ(o.nodeRecords[0], o.inputEntries[1] + 8);
    EXPECT_EQ(o.nodeRecords[1], o.nodeRecords[0] + 4);
    EXPECT_EQ(b.get32(20), o.nodeRecords[0]);
    EXPECT_EQ(b.get32(24), o.nodeRecords[1]);
    // The second record has 6 bytes and is padded to 8.
    EXPECT_EQ(o.initialValues, o.nodeRecords[1] + 8);

    const size_t t = o.targetHeader;
    EXPECT_EQ(b.get32(t + 4), 8u);  // slots 16 and 17
    EXPECT_EQ(b.get32(t + 8), o.initialValues);
    float f;
    // The stored values begin at slot 16, so slot 17 lies 4 bytes in.
    std::memcpy(&f, b.data() + o.initialValues + 4, 4);
    EXPECT_EQ(f, 2.0f);
    EXPECT_EQ(b.get32(t + 12), graphFunctionSize());
    EXPECT_EQ(b.get32(t + 16), o.code);
    EXPECT_EQ(o.code % 16, 0u);
    EXPECT_EQ(std::memcmp(b.data() + o.code, graphFunctionBytes(), graphFunctionSize()), 0);
    EXPECT_EQ(b.get32(t + 20), 3u);
    EXPECT_EQ(b.get32(t + 24), o.constantData);
    // The remainder 8 is the one requested in the constantData call.
    EXPECT_EQ(o.constantData % 16, 8u);
    EXPECT_EQ(b.get32(t + 32), o.resourceTable);
    EXPECT_EQ(b.get32(t + 36), o.resourceData);
    EXPECT_EQ(o.resourceTable % 8, 0u);
    EXPECT_EQ(b.get32(o.resourceTable + 8), 3u);
    // Resources are packed without padding, so the second starts right after the three bytes of
    // the first.
    EXPECT_EQ(o.resources[1], o.resourceData + 3);
    EXPECT_EQ(b.data()[o.resources[1]], 4);
    EXPECT_EQ(b.size(), o.resourceData + 4);
}

TEST(BlobWriter, TruncatedCopiesOwnTheirBytes) {
    const Blob b = BlobWriter().build();
    const Blob t = b.truncated(5);
    EXPECT_EQ(t.size(), 5u);
    // A separate buffer lets the copy outlive the original.
    EXPECT_NE(t.data(), b.data());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data()) % 16, 0u);
    EXPECT_EQ(std::memcmp(t.data(), b.data(), 5), 0);
}

TEST(GraphFunctions, LabelsAddressTheAssembledCode) {
    // The store of 0.5: mov dword ptr [rdx + 32], 0x3F000000 then ret.
    const uint8_t* code = graphFunctionBytes();
    const uint32_t store = graphFunction("fn_store_result_half");
    EXPECT_EQ(store, fn::fn_store_result_half);
    EXPECT_EQ(code[graphFunction("fn_ret")], 0xC3);
    // The float 0.5 is 0x3F000000, stored little-endian, so 3F comes last before the ret byte C3.
    const uint8_t expected[] = {0xC7, 0x42, 0x20, 0x00, 0x00, 0x00, 0x3F, 0xC3};
    // Stops the test before the comparison could read past the end of the code.
    ASSERT_LE(store + sizeof expected, graphFunctionSize());
    EXPECT_EQ(std::memcmp(code + store, expected, sizeof expected), 0);
    for (size_t i = 0; i < kGraphFunctionLabelCount; ++i) EXPECT_LT(kGraphFunctionLabels[i].offset, graphFunctionSize());
}

}  // namespace
}  // namespace quorvelin::blobwriter
