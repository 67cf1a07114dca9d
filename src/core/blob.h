// The compiled graph blob: its fixed tables, the directory of them that every
// evaluation context carries, and the load-time checks that let the rest of the
// engine read the blob without bounds tests of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvelin {

struct AllocatorPair;

constexpr uint16_t kBlobHeaderMarkerMask = 0x8080;
constexpr uint16_t kBlobHeaderMarker = 0x0080;
constexpr uint8_t kBlobFormatVersion = 19;
constexpr uint16_t kBlobGraphKind = 12;
constexpr uint8_t kTargetKind = 1;
constexpr uint8_t kInstructionSetSse41 = 1;
constexpr uint16_t kCodeAbi = 3;

// Value areas hold 2^s slots; larger exponents are refused at load.
constexpr uint32_t kMaxValueSlotLog2 = 20;
// Bytes of a value area beyond its 2^s slots; the first 64 are engine words.
constexpr uint64_t kValueAreaExtraBytes = 256;
constexpr uint64_t kValueAreaHeaderBytes = 64;

// Per-node word: low bits count the node's dependency entries, bit 31 marks a
// node whose inputs depend on parameter values.
constexpr uint32_t kNodeWordCountMask = 0x7FFFFFFF;
constexpr uint32_t kNodeWordDynamic = 0x80000000;
constexpr uint32_t kNodeInputCountMask = 0x1FFF;
// A dynamic node's effective inputs are a subset of at most three.
constexpr uint32_t kMaxDynamicNodeInputs = 3;
constexpr uint32_t kMaxSuccessorCount = 0xFFFF;

// Affected-node count that means "every node"; no list follows.
constexpr uint32_t kInputAffectsEveryNode = 0xFFF;

// Output entry flag: the image's size depends on the graph, not fixed.
constexpr uint8_t kOutputFlagSizeNotFixed = 0x80;

struct BlobHeader {
    uint16_t word;
    uint16_t outputCount;
};
static_assert(sizeof(BlobHeader) == 4, "BlobHeader is 4 bytes");

struct OutputEntry {
    uint32_t id;
    uint16_t format;  // HostPixelFormat << 4 | mip count
    uint8_t flags;
    uint8_t valueType;
    uint32_t node;
};
static_assert(sizeof(OutputEntry) == 12, "OutputEntry is 12 bytes");
static_assert(offsetof(OutputEntry, format) == 4 && offsetof(OutputEntry, flags) == 6 &&
                  offsetof(OutputEntry, valueType) == 7 && offsetof(OutputEntry, node) == 8,
              "OutputEntry layout");

inline uint8_t outputHostFormat(const OutputEntry& e) { return static_cast<uint8_t>(e.format >> 4); }
inline uint8_t outputMipCount(const OutputEntry& e) { return static_cast<uint8_t>(e.format & 0xF); }

struct TargetHeader {
    uint8_t target;
    uint8_t instructionSet;
    uint16_t codeAbi;
    uint32_t initialValuesSize;
    uint32_t initialValuesOffset;
    uint32_t codeSize;
    uint32_t codeOffset;
    uint32_t constantDataSize;
    uint32_t constantDataOffset;
    uint32_t word28;
    uint32_t resourceTableOffset;
    uint32_t resourceDataOffset;
};
static_assert(sizeof(TargetHeader) == 40, "TargetHeader is 40 bytes");
static_assert(offsetof(TargetHeader, codeAbi) == 2 && offsetof(TargetHeader, initialValuesSize) == 4 &&
                  offsetof(TargetHeader, initialValuesOffset) == 8 && offsetof(TargetHeader, codeSize) == 12 &&
                  offsetof(TargetHeader, codeOffset) == 16 && offsetof(TargetHeader, constantDataSize) == 20 &&
                  offsetof(TargetHeader, constantDataOffset) == 24 && offsetof(TargetHeader, word28) == 28 &&
                  offsetof(TargetHeader, resourceTableOffset) == 32 &&
                  offsetof(TargetHeader, resourceDataOffset) == 36,
              "TargetHeader layout");

// Followed in the blob by nodeCount() uint32 node indices, unless the count
// is kInputAffectsEveryNode.
struct InputEntry {
    uint16_t typeAndCount;  // ValueType << 12 | affected-node count
    uint16_t firstSlot;
    uint32_t id;
};
static_assert(sizeof(InputEntry) == 8, "InputEntry is 8 bytes");

inline uint32_t inputValueType(const InputEntry& e) { return e.typeAndCount >> 12; }
inline uint32_t inputNodeCount(const InputEntry& e) { return e.typeAndCount & 0xFFF; }
inline bool inputAffectsEveryNode(const InputEntry& e) { return inputNodeCount(e) == kInputAffectsEveryNode; }
inline const uint32_t* inputNodeList(const InputEntry& e) { return reinterpret_cast<const uint32_t*>(&e + 1); }
inline uint64_t inputEntryBytes(const InputEntry& e) {
    return inputAffectsEveryNode(e) ? sizeof(InputEntry) : sizeof(InputEntry) + 4ull * inputNodeCount(e);
}

// Value slots taken by a value of the type; 0 for codes that are not a type.
uint32_t valueTypeSlotCount(uint32_t valueType);
// Components of a numeric value of the type; 0 for image, string, font and
// codes that are not a type.
uint32_t valueTypeComponentCount(uint32_t valueType);

// The blob's table directory. Pointers address the host's blob in place.
struct GraphLayout {
    const uint8_t* blobStart;
    const uint8_t* blobEnd;
    const OutputEntry* outputs;  // null when there are no outputs
    const uint32_t* nodeOffsets;
    const uint8_t* resourceTable;  // uint64 entries, read with blobResource
    const uint8_t* resourceData;
    const InputEntry* firstInput;
    // The handle's table of pointers to each InputEntry; null until a handle
    // is built over the layout.
    const InputEntry* const* inputTable;
    const TargetHeader* target;
    uint8_t formatVersion;
    uint16_t graphKind;
    uint32_t targetWord28;
    uint64_t inputCount;
    uint64_t outputCount;
    uint64_t nodeCount;
    uint64_t dependencyCount;
    const uint32_t* dependencies;
    const uint32_t* nodeWords;
    uint64_t valueSlotCount;
};

inline uint64_t blobSize(const GraphLayout& layout) {
    return static_cast<uint64_t>(layout.blobEnd - layout.blobStart);
}
// Whether [offset, offset + size) lies inside the blob; no overflow.
inline bool blobRangeInside(const GraphLayout& layout, uint64_t offset, uint64_t size) {
    const uint64_t total = blobSize(layout);
    return offset <= total && size <= total - offset;
}
// Bytes of one value area: 2^s slots and the engine's extra words.
inline uint64_t valueAreaBytes(const GraphLayout& layout) {
    return layout.valueSlotCount * 4 + kValueAreaExtraBytes;
}
inline const uint8_t* nodeRecord(const GraphLayout& layout, uint64_t node) {
    return layout.blobStart + layout.nodeOffsets[node];
}
inline uint64_t nodeRecordOffset(const GraphLayout& layout, uint64_t node) { return layout.nodeOffsets[node]; }

// Resource i: its first byte and the bytes from there to the blob's end. False
// when the table entry or the data lies outside the blob.
bool blobResource(const GraphLayout& layout, uint64_t index, const uint8_t** data, uint64_t* bytesToEnd);

// Reads the header word (ErrorCodeInvalidBlob, ErrorCodeGraphKind) and locates
// every table; a table that does not fit the blob is ErrorCodeInvalidBlob.
// Stores formatVersion and graphKind before any table is located, so that a
// caller can test the format version first (see parseBlobHeader).
int parseGraphLayout(const void* blob, const void* blobEnd, GraphLayout* layout);
// The header-word part of parseGraphLayout alone.
int parseBlobHeader(const void* blob, const void* blobEnd, GraphLayout* layout);
// The table-locating part; needs a layout that passed parseBlobHeader.
int locateBlobTables(GraphLayout* layout);

// The structural checks after the header and target checks: every count,
// index, offset and value-slot range against the blob and each other.
// 0 or ErrorCodeInvalidBlob.
int validateGraphLayout(const GraphLayout& layout);

// Input slot ranges against each other, after validateGraphLayout passed.
// Numeric inputs may share slots; an image, string or font input shares none
// with any other input. The allocator serves a bitmap of the slots. 0,
// ErrorCodeInvalidBlob, or ErrorCodeOutOfMemory when the bitmap cannot be had.
int validateInputSlots(const GraphLayout& layout, const AllocatorPair& allocator);

// Node records, with every field they hold, against the layout. Called by
// handle creation after validateGraphLayout passed; the allocator serves the
// tables of the splat-tree check. 0, ErrorCodeInvalidBlob, or
// ErrorCodeOutOfMemory when those tables cannot be allocated.
int validateNodeRecords(const GraphLayout& layout, const AllocatorPair& allocator);

// Binary search by unsigned id in a table sorted by id; null when absent.
const OutputEntry* findOutputEntry(const OutputEntry* first, const OutputEntry* end, uint32_t id);

}  // namespace quorvelin
