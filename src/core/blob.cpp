#include "core/blob.h"

#include <algorithm>

#include "core/worker_pool.h"
#include "quorvelin.h"

namespace quorvelin {

namespace {

// Reads a little-endian uint32 at a byte offset known to lie inside the blob.
inline uint32_t readWord(const GraphLayout& layout, uint64_t offset) {
    uint32_t v;
    std::memcpy(&v, layout.blobStart + offset, sizeof v);
    return v;
}

inline uint64_t offsetOf(const GraphLayout& layout, const void* p) {
    return static_cast<uint64_t>(static_cast<const uint8_t*>(p) - layout.blobStart);
}

// The slots an input's value takes; an input of a code that is not a type
// still names its first slot.
inline uint32_t inputSlotCount(const InputEntry& e) {
    const uint32_t slots = valueTypeSlotCount(inputValueType(e));
    return slots ? slots : 1;
}

// Image and string inputs hold pointers the engine reads through, a font input
// the hash and face that pick a font record.
inline bool inputHoldsPointer(const InputEntry& e) {
    const uint32_t t = inputValueType(e);
    return t == ValueTypeImage || t == ValueTypeString || t == ValueTypeFont;
}

inline const InputEntry* nextInput(const InputEntry* e) {
    return reinterpret_cast<const InputEntry*>(reinterpret_cast<const uint8_t*>(e) + inputEntryBytes(*e));
}

}  // namespace

uint32_t valueTypeSlotCount(uint32_t valueType) {
    static const uint8_t slots[11] = {1, 2, 3, 4, 1, 2, 2, 2, 2, 3, 4};
    return valueType < 11 ? slots[valueType] : 0;
}

uint32_t valueTypeComponentCount(uint32_t valueType) {
    static const uint8_t components[11] = {1, 2, 3, 4, 1, 0, 0, 0, 2, 3, 4};
    return valueType < 11 ? components[valueType] : 0;
}

int parseBlobHeader(const void* blob, const void* blobEnd, GraphLayout* layout) {
    std::memset(static_cast<void*>(layout), 0, sizeof *layout);
    layout->blobStart = static_cast<const uint8_t*>(blob);
    layout->blobEnd = static_cast<const uint8_t*>(blobEnd);
    if (blobSize(*layout) < sizeof(BlobHeader)) return ErrorCodeInvalidBlob;
    BlobHeader header;
    std::memcpy(&header, blob, sizeof header);
    const uint16_t w = header.word;
    if ((w & kBlobHeaderMarkerMask) != kBlobHeaderMarker) return ErrorCodeInvalidBlob;
    layout->formatVersion = static_cast<uint8_t>(w >> 10);
    layout->graphKind = static_cast<uint16_t>(((w >> 1) & 0x180) | (w & 0x7F));
    if (layout->graphKind != kBlobGraphKind) return ErrorCodeGraphKind;
    layout->outputCount = header.outputCount;
    return ErrorCodeNone;
}

int locateBlobTables(GraphLayout* layout) {
    const GraphLayout& l = *layout;
    uint64_t at = sizeof(BlobHeader);
    if (!blobRangeInside(l, at, l.outputCount * sizeof(OutputEntry))) return ErrorCodeInvalidBlob;
    layout->outputs = l.outputCount ? reinterpret_cast<const OutputEntry*>(l.blobStart + at) : nullptr;
    at += l.outputCount * sizeof(OutputEntry);

    if (!blobRangeInside(l, at, 4)) return ErrorCodeInvalidBlob;
    layout->nodeCount = readWord(l, at);
    at += 4;
    if (!blobRangeInside(l, at, l.nodeCount * 4)) return ErrorCodeInvalidBlob;
    layout->nodeOffsets = reinterpret_cast<const uint32_t*>(l.blobStart + at);
    at += l.nodeCount * 4;

    if (!blobRangeInside(l, at, sizeof(TargetHeader))) return ErrorCodeInvalidBlob;
    layout->target = reinterpret_cast<const TargetHeader*>(l.blobStart + at);
    at += sizeof(TargetHeader);
    layout->targetWord28 = l.target->word28;
    // The resource tables are only pointed at here; validateGraphLayout keeps
    // the pointers inside the blob.
    layout->resourceTable = l.blobStart + (blobRangeInside(l, l.target->resourceTableOffset, 0)
                                               ? l.target->resourceTableOffset
                                               : blobSize(l));
    layout->resourceData = l.blobStart + (blobRangeInside(l, l.target->resourceDataOffset, 0)
                                              ? l.target->resourceDataOffset
                                              : blobSize(l));

    if (!blobRangeInside(l, at, 4)) return ErrorCodeInvalidBlob;
    layout->dependencyCount = readWord(l, at);
    at += 4;
    if (!blobRangeInside(l, at, l.dependencyCount * 4)) return ErrorCodeInvalidBlob;
    layout->dependencies = reinterpret_cast<const uint32_t*>(l.blobStart + at);
    at += l.dependencyCount * 4;

    if (!blobRangeInside(l, at, l.nodeCount * 4)) return ErrorCodeInvalidBlob;
    layout->nodeWords = reinterpret_cast<const uint32_t*>(l.blobStart + at);
    at += l.nodeCount * 4;

    if (!blobRangeInside(l, at, 4)) return ErrorCodeInvalidBlob;
    const uint32_t word = readWord(l, at);
    at += 4;
    const uint32_t s = word & 0xFF;
    layout->inputCount = word >> 16;
    // The shift stays defined; the size limit itself is validateGraphLayout's.
    layout->valueSlotCount = s < 64 ? uint64_t{1} << s : 0;
    layout->firstInput = reinterpret_cast<const InputEntry*>(l.blobStart + at);
    return ErrorCodeNone;
}

int parseGraphLayout(const void* blob, const void* blobEnd, GraphLayout* layout) {
    const int r = parseBlobHeader(blob, blobEnd, layout);
    return r ? r : locateBlobTables(layout);
}

int validateGraphLayout(const GraphLayout& l) {
    const uint64_t size = blobSize(l);
    const TargetHeader& t = *l.target;

    // Value area: a sane exponent, and the initial values inside the area.
    if (l.valueSlotCount == 0 || l.valueSlotCount > (uint64_t{1} << kMaxValueSlotLog2)) return ErrorCodeInvalidBlob;
    const uint64_t areaBytes = valueAreaBytes(l);
    const uint64_t areaSlots = areaBytes / 4;
    if (!blobRangeInside(l, t.initialValuesOffset, t.initialValuesSize)) return ErrorCodeInvalidBlob;
    if (t.initialValuesSize > areaBytes - kValueAreaHeaderBytes) return ErrorCodeInvalidBlob;

    // Code, constant data and the resource directory inside the blob.
    if (!blobRangeInside(l, t.codeOffset, t.codeSize)) return ErrorCodeInvalidBlob;
    if (!blobRangeInside(l, t.constantDataOffset, t.constantDataSize)) return ErrorCodeInvalidBlob;
    if (t.resourceTableOffset > size || t.resourceDataOffset > size) return ErrorCodeInvalidBlob;

    // Outputs name existing nodes. An image output whose format has no output
    // layout is not refused here: it alone is never exported.
    for (uint64_t i = 0; i < l.outputCount; ++i)
        if (l.outputs[i].node >= l.nodeCount) return ErrorCodeInvalidBlob;

    // Node records start inside the blob at 4-byte alignment with at least
    // their 4 head bytes; their contents are validateNodeRecords' business.
    for (uint64_t i = 0; i < l.nodeCount; ++i) {
        const uint32_t offset = l.nodeOffsets[i];
        if ((offset & 3) != 0 || !blobRangeInside(l, offset, 4)) return ErrorCodeInvalidBlob;
    }

    // Per-node counts fit their fields and add up to K; every dependency
    // names an earlier node.
    uint64_t cursor = 0;
    for (uint64_t i = 0; i < l.nodeCount; ++i) {
        const uint32_t w = l.nodeWords[i];
        const uint32_t count = w & kNodeWordCountMask;
        if (count > kNodeInputCountMask) return ErrorCodeInvalidBlob;
        if ((w & kNodeWordDynamic) && count > kMaxDynamicNodeInputs) return ErrorCodeInvalidBlob;
        if (count > l.dependencyCount - cursor) return ErrorCodeInvalidBlob;
        for (uint32_t k = 0; k < count; ++k)
            if (l.dependencies[cursor + k] >= i) return ErrorCodeInvalidBlob;
        cursor += count;
    }
    if (cursor != l.dependencyCount) return ErrorCodeInvalidBlob;

    // Input entries inside the blob; value slots inside the area; affected
    // nodes exist.
    uint64_t at = offsetOf(l, l.firstInput);
    for (uint64_t p = 0; p < l.inputCount; ++p) {
        if (!blobRangeInside(l, at, sizeof(InputEntry))) return ErrorCodeInvalidBlob;
        const auto& e = *reinterpret_cast<const InputEntry*>(l.blobStart + at);
        const uint64_t bytes = inputEntryBytes(e);
        if (!blobRangeInside(l, at, bytes)) return ErrorCodeInvalidBlob;
        // A code that is not a type still has a first slot for the descriptor.
        if (uint64_t{e.firstSlot} + inputSlotCount(e) > areaSlots) return ErrorCodeInvalidBlob;
        if (!inputAffectsEveryNode(e)) {
            const uint32_t* nodes = inputNodeList(e);
            for (uint32_t k = 0; k < inputNodeCount(e); ++k)
                if (nodes[k] >= l.nodeCount) return ErrorCodeInvalidBlob;
        }
        at += bytes;
    }
    return ErrorCodeNone;
}

int validateInputSlots(const GraphLayout& l, const AllocatorPair& allocator) {
    bool anyPointer = false;
    const InputEntry* e = l.firstInput;
    for (uint64_t p = 0; p < l.inputCount && !anyPointer; ++p, e = nextInput(e)) anyPointer = inputHoldsPointer(*e);
    if (!anyPointer) return ErrorCodeNone;

    // A set-input writes every slot of its input, so a numeric input sharing a
    // slot with a pointer input would let the host forge the pointer. One bit
    // per slot a first slot (16 bits) and a value (at most 4 slots) can reach
    // keeps the work linear in the inputs.
    const uint64_t slotBits = std::min<uint64_t>(valueAreaBytes(l) / 4, uint64_t{0xFFFF} + 4);
    const uint64_t words = (slotBits + 63) / 64;
    auto* taken = static_cast<uint64_t*>(allocator.alloc(allocator.owner, words * 8, 8));
    if (!taken) return ErrorCodeOutOfMemory;
    std::memset(taken, 0, words * 8);
    auto test = [&](uint64_t slot) { return (taken[slot >> 6] >> (slot & 63)) & 1; };

    int result = ErrorCodeNone;
    e = l.firstInput;
    for (uint64_t p = 0; p < l.inputCount && result == ErrorCodeNone; ++p, e = nextInput(e)) {
        if (!inputHoldsPointer(*e)) continue;
        for (uint64_t s = e->firstSlot; s < uint64_t{e->firstSlot} + inputSlotCount(*e); ++s) {
            if (test(s)) result = ErrorCodeInvalidBlob;
            taken[s >> 6] |= uint64_t{1} << (s & 63);
        }
    }
    e = l.firstInput;
    for (uint64_t p = 0; p < l.inputCount && result == ErrorCodeNone; ++p, e = nextInput(e)) {
        if (inputHoldsPointer(*e)) continue;
        for (uint64_t s = e->firstSlot; s < uint64_t{e->firstSlot} + inputSlotCount(*e); ++s)
            if (test(s)) result = ErrorCodeInvalidBlob;
    }
    allocator.release(allocator.owner, taken);
    return result;
}

bool blobResource(const GraphLayout& layout, uint64_t index, const uint8_t** data, uint64_t* bytesToEnd) {
    const uint64_t tableOffset = offsetOf(layout, layout.resourceTable);
    if (index > (blobSize(layout) >> 3)) return false;
    if (!blobRangeInside(layout, tableOffset, (index + 1) * 8)) return false;
    uint64_t entry;
    std::memcpy(&entry, layout.resourceTable + index * 8, sizeof entry);
    const uint64_t dataOffset = offsetOf(layout, layout.resourceData);
    const uint64_t size = blobSize(layout);
    if (entry > size - dataOffset) return false;
    *data = layout.resourceData + entry;
    *bytesToEnd = size - dataOffset - entry;
    return true;
}

const OutputEntry* findOutputEntry(const OutputEntry* first, const OutputEntry* end, uint32_t id) {
    if (!first) return nullptr;
    uint64_t lo = 0;
    uint64_t hi = static_cast<uint64_t>(end - first);
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (first[mid].id < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < static_cast<uint64_t>(end - first) && first[lo].id == id ? first + lo : nullptr;
}

}  // namespace quorvelin
