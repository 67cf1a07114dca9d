// Load-time validation of node records: the decoders' own walk, run with a
// walker that checks every word, index, offset and enumerated field instead of
// using it, so that decoding and execution can trust what passed.
#include <cstring>

#include "core/blob.h"
#include "graph/node_records.h"
#include "graph/node_records_walk.h"
#include "graph/splat_tree_check.h"
#include "quorvelin.h"

namespace quorvelin {

namespace {

struct ValidateWalk {
    const GraphLayout& layout;
    const uint8_t* rec;
    uint64_t recOffset;
    const uint32_t* inputs;  // this node's dependency entries
    uint64_t inputCount;
    SplatTreeCheck* trees;
    bool failed;
    int failure;  // the result code when failed: invalid, or out of memory for the tree check
    FunctionResult noResult;

    bool inside(uint64_t offset, uint64_t bytes) {
        if (blobRangeInside(layout, offset, bytes)) return true;
        failed = true;
        return false;
    }
    template <typename T>
    T blobRead(uint64_t offset) {
        T v{};
        if (inside(offset, sizeof v)) std::memcpy(&v, layout.blobStart + offset, sizeof v);
        return v;
    }

    uint8_t byte(uint64_t at) { return blobRead<uint8_t>(recOffset + at); }
    uint16_t half(uint64_t at) { return blobRead<uint16_t>(recOffset + at); }
    uint32_t word(uint64_t at) { return blobRead<uint32_t>(recOffset + at); }
    float wordFloat(uint64_t at) { return blobRead<float>(recOffset + at); }
    uint32_t blobWord(uint64_t offset) { return blobRead<uint32_t>(offset); }
    const uint8_t* blobAt(uint64_t offset, uint64_t bytes) {
        return inside(offset, bytes) ? layout.blobStart + offset : nullptr;
    }

    uint32_t function(uint32_t codeOffset) {
        if (codeOffset >= layout.target->codeSize) failed = true;
        return codeOffset;
    }
    const FunctionResult& call(uint32_t codeOffset) {
        function(codeOffset);
        return noResult;
    }
    void sizeFunction(uint32_t codeOffset, NodeParams*) { function(codeOffset); }
    void applySize(NodeParams*) {}
    uint32_t seed() { return 0; }

    // A record may name only its own inputs: those come before it, so inline
    // references can neither recurse nor point forward.
    uint64_t node(uint32_t index) {
        for (uint64_t k = 0; k < inputCount; ++k)
            if (inputs[k] == index) return index;
        failed = true;
        return index;
    }
    const uint32_t* nodeListAt(uint64_t at, uint64_t count) {
        if (!inside(recOffset + at, 4 * count)) return nullptr;
        for (uint64_t k = 0; k < count && !failed; ++k) node(word(at + 4 * k));
        return reinterpret_cast<const uint32_t*>(rec + at);
    }
    // Images are bound from cached results: a node that never has one (a
    // value function node, an inline node, a type without a decoder) cannot
    // be bound, and a record naming one is refused rather than failing every
    // render.
    const uint32_t* imageListAt(uint64_t at, uint64_t count) {
        const uint32_t* list = nodeListAt(at, count);
        for (uint64_t k = 0; k < count && !failed; ++k) {
            const uint8_t* named = nodeRecord(layout, word(at + 4 * k));
            if (!nodeRecordGivesImage(named) || nodeRecordIsInline(named)) failed = true;
        }
        return list;
    }

    bool slotRange(uint64_t slot, uint64_t count) {
        if (slot + count <= valueAreaBytes(layout) / 4) return true;
        failed = true;
        return false;
    }
    const InputEntry* inputAtSlot(uint32_t slot, uint32_t valueType) {
        uint64_t at = static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(layout.firstInput) - layout.blobStart);
        for (uint64_t p = 0; p < layout.inputCount; ++p) {
            const auto* e = reinterpret_cast<const InputEntry*>(layout.blobStart + at);
            if (e->firstSlot == slot && inputValueType(*e) == valueType) return e;
            at += inputEntryBytes(*e);
        }
        return nullptr;
    }
    // The blob's initial value of a pointer input must be null: the engine
    // dereferences whatever the slot holds.
    bool initialPointerIsNull(uint32_t slot) {
        const TargetHeader& t = *layout.target;
        for (uint64_t j = 0; j < 8; ++j) {
            const uint64_t areaByte = uint64_t{slot} * 4 + j - kValueAreaHeaderBytes;
            if (areaByte < t.initialValuesSize && layout.blobStart[t.initialValuesOffset + areaByte] != 0) return false;
        }
        return true;
    }
    uint64_t slotPointer(uint32_t slot, uint32_t valueType) {
        if (!slotRange(slot, 2)) return 0;
        if (slot < kValueAreaHeaderBytes / 4 || !inputAtSlot(slot, valueType) || !initialPointerIsNull(slot))
            failed = true;
        return 0;
    }
    uint32_t slotWord(uint32_t slot, uint32_t component, uint32_t valueType) {
        if (slotRange(slot, uint64_t{component} + 1) && !inputAtSlot(slot, valueType)) failed = true;
        return 0;
    }
    uint32_t slot(uint32_t slot, uint32_t count) {
        slotRange(slot, count);
        return slot;
    }

    const uint8_t* resource(uint32_t index, uint64_t* bytes) {
        const uint8_t* data = nullptr;
        *bytes = 0;
        if (!blobResource(layout, index, &data, bytes)) {
            failed = true;
            *bytes = 0;
            return nullptr;
        }
        return data;
    }
    uint32_t countCodePoints(const uint32_t*) { return 0; }
    void require(bool ok) {
        if (!ok) failed = true;
    }

    // Bytes of an embedded picture as the bitmap node reads them: JPEG streams
    // behind their lengths, or a raw texture of the node's size and format.
    void bitmapResource(const NodeParams& p, uint32_t sizeFunction) {
        if (p.fromInput || !p.resource) return;
        const uint64_t offset = static_cast<uint64_t>(p.resource - layout.blobStart);
        if (p.embeddedFormat == 4) {
            const uint64_t head = p.embeddedVariant == 2 ? 8 : 4;
            if (!inside(offset, head)) return;
            uint64_t streams = blobRead<uint32_t>(offset);
            if (head == 8) streams += blobRead<uint32_t>(offset + 4);
            inside(offset, head + streams);
        } else if (p.embeddedFormat == 0 && !sizeFunction) {
            // With a size function the size is known only when decoding; the
            // executor bounds the read by resourceBytes then.
            const bool color = nodeTypeIsColor(p.nodeType);
            const uint32_t fs = p.formatSelector & 0xF;
            const uint64_t bytesPerPixel = color ? (fs == FormatSelector8 ? 4 : 16) : (fs <= FormatSelector16 ? 2 : 4);
            inside(offset, (uint64_t{1} << (p.sizeByte >> 4)) * (uint64_t{1} << (p.sizeByte & 15)) * bytesPerPixel);
        }
    }

    void shapeList(uint64_t offset) {
        for (;;) {
            if (!inside(offset, 1)) return;
            const uint8_t op = layout.blobStart[offset];
            uint64_t bytes;
            switch (op) {
                case 0:
                    return;
                case 1:
                case 2:
                    bytes = 8 + 8 * uint64_t{blobRead<uint32_t>(offset + 4)};
                    break;
                case 3:
                    bytes = 4;
                    break;
                case 4: {
                    const uint64_t n = blobRead<uint32_t>(offset + 4);
                    bytes = 8 + 6 * n + (n & 1 ? 2 : 0);
                    break;
                }
                case 5:
                    bytes = 16;
                    break;
                default:
                    failed = true;
                    return;
            }
            if (failed || !inside(offset, bytes)) return;
            offset += bytes;
        }
    }

    void splatTree(uint64_t root, const NodeParams& p) {
        if (failed) return;
        const int r = checkSplatTree(trees, layout, static_cast<uint32_t>(root), p);
        if (r == ErrorCodeNone) return;
        failed = true;
        failure = r;
    }
};

}  // namespace

int validateNodeRecords(const GraphLayout& layout, const AllocatorPair& allocator) {
    SplatTreeCheck trees;
    initSplatTreeCheck(&trees, allocator);
    int result = ErrorCodeNone;
    uint64_t cursor = 0;
    for (uint64_t i = 0; i < layout.nodeCount && result == ErrorCodeNone; ++i) {
        const uint64_t count = layout.nodeWords[i] & kNodeWordCountMask;
        const uint64_t offset = nodeRecordOffset(layout, i);
        ValidateWalk w{layout, layout.blobStart + offset, offset, layout.dependencies + cursor, count, &trees,
                       false, ErrorCodeInvalidBlob, {}};
        cursor += count;
        NodeParams scratch;
        std::memset(static_cast<void*>(&scratch), 0, sizeof scratch);
        recordwalk::walkNode(w, &scratch);
        if (w.failed) result = w.failure;
    }
    releaseSplatTreeCheck(&trees);
    return result;
}

}  // namespace quorvelin
