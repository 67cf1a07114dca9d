/*
 * Collects outputs, nodes, inputs, code and data in a BlobWriter, then lays them out in one pass
 * as a little-endian byte image. build() appends each section to a growing Bytes buffer, notes
 * where it landed in BlobOffsets, and goes back to fill the node table and target header once the
 * positions they hold are known. The result is copied into an aligned Blob, whose put and get
 * methods change or read fields at those noted offsets. The add methods return positions in call
 * order, which is also the order build() writes.
 */
#include "blob_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "graph_functions.h"

namespace quorvelin::blobwriter {

namespace {

// Allocation and release must both pass this value; memory from an aligned new[] may not go to the
// plain delete[].
constexpr std::align_val_t kBlobAlignment{16};

class Bytes {
public:
    size_t size() const { return b_.size(); }
    // Pads with zeros relative to the buffer's start, so an aligned offset is an aligned address
    // only once the bytes sit in an aligned Blob.
    void align(size_t a) {
        while (b_.size() % a) b_.push_back(0);
    }
    void u8(uint8_t v) { b_.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    void append(const std::vector<uint8_t>& v) { b_.insert(b_.end(), v.begin(), v.end()); }
    // Overwrites four bytes already written, low byte first like u32(); the placeholder must
    // exist, since nothing is appended here.
    void set32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b_[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    const std::vector<uint8_t>& bytes() const { return b_; }

private:
    std::vector<uint8_t> b_;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "blob writer: %s\n", what);
    std::abort();
}

}  // namespace

// ---- Blob --------------------------------------------------------------------------------

void Blob::Free::operator()(uint8_t* p) const { ::operator delete[](p, kBlobAlignment); }

// Size 0 still allocates one byte, so data() is non-null here, unlike in a default-constructed
// Blob.
Blob::Blob(size_t size)
    : bytes_(static_cast<uint8_t*>(::operator new[](size ? size : 1, kBlobAlignment))), size_(size) {
    std::memset(bytes_.get(), 0, size ? size : 1);
}

Blob::Blob(const uint8_t* bytes, size_t size) : Blob(size) {
    // A default-constructed source has a null data(), which memcpy may not be given even for zero
    // bytes.
    if (size) std::memcpy(bytes_.get(), bytes, size);
}

Blob::Blob(const Blob& other) : Blob(other.data(), other.size()) {}

Blob& Blob::operator=(const Blob& other) {
    // The copy is complete before the move releases the old buffer, so a failed allocation leaves
    // this Blob as it was.
    if (this != &other) *this = Blob(other);
    return *this;
}

Blob Blob::truncated(size_t n) const { return Blob(data(), n < size_ ? n : size_); }

// memcpy allows any offset, aligned or not. The caller keeps offset plus width within size().
// Bytes go in host order, which matches build()'s output on a little-endian host.
void Blob::put16(size_t offset, uint16_t v) { std::memcpy(data() + offset, &v, 2); }
void Blob::put32(size_t offset, uint32_t v) { std::memcpy(data() + offset, &v, 4); }
void Blob::put64(size_t offset, uint64_t v) { std::memcpy(data() + offset, &v, 8); }
uint16_t Blob::get16(size_t offset) const {
    uint16_t v;
    std::memcpy(&v, data() + offset, 2);
    return v;
}
uint32_t Blob::get32(size_t offset) const {
    uint32_t v;
    std::memcpy(&v, data() + offset, 4);
    return v;
}

// ---- Writer ------------------------------------------------------------------------------

std::vector<uint8_t> nodeRecordHead(uint8_t type, uint8_t log2Width, uint8_t log2Height, uint8_t byte2,
                                    uint8_t byte3) {
    // The width takes the high four bits and the height the low four: 9 and 8 give 0x98. Both must
    // stay below 16 to fit.
    return {type, static_cast<uint8_t>(log2Width << 4 | (log2Height & 15)), byte2, byte3};
}

BlobWriter::BlobWriter() = default;

BlobWriter& BlobWriter::headerWord(uint16_t word) {
    headerWord_ = word;
    return *this;
}

BlobWriter& BlobWriter::target(uint8_t target, uint8_t instructionSet, uint16_t codeAbi) {
    target_ = target;
    instructionSet_ = instructionSet;
    codeAbi_ = codeAbi;
    return *this;
}

BlobWriter& BlobWriter::targetWord28(uint32_t word) {
    word28_ = word;
    return *this;
}

uint32_t BlobWriter::addOutput(const OutputSpec& output) {
    outputs_.push_back(output);
    return static_cast<uint32_t>(outputs_.size() - 1);
}

uint32_t BlobWriter::addNode(const NodeSpec& node) {
    nodes_.push_back(node);
    return static_cast<uint32_t>(nodes_.size() - 1);
}

uint32_t BlobWriter::addNode(std::vector<uint8_t> record, std::vector<uint32_t> inputs, bool dynamic) {
    return addNode(NodeSpec{std::move(record), std::move(inputs), dynamic});
}

uint32_t BlobWriter::addInput(const InputSpec& input) {
    // The count shares a 16-bit field with the value type and has 12 bits, of which 0xFFF is taken
    // by everyNode. A list can therefore name at most 4094 nodes.
    if (!input.everyNode && input.nodes.size() >= 0xFFF) fail("too many affected nodes for one input");
    inputs_.push_back(input);
    return static_cast<uint32_t>(inputs_.size() - 1);
}

BlobWriter& BlobWriter::valueSlotLog2(uint8_t s) {
    valueSlotLog2_ = s;
    return *this;
}

// Replaces the whole block, including words set earlier through initialWord() or initialFloat(),
// so call it before them.
BlobWriter& BlobWriter::initialValues(std::vector<uint8_t> bytes) {
    initialValues_ = std::move(bytes);
    return *this;
}

BlobWriter& BlobWriter::initialWord(uint32_t slot, uint32_t word) {
    if (slot < 16) fail("slots below 16 are the engine's");
    // The block starts at slot 16 with four bytes per slot: slot 18 lands at byte 8 and grows an
    // empty block to 12 bytes, leaving slots 16 and 17 zero.
    const size_t at = (slot - 16) * size_t{4};
    if (initialValues_.size() < at + 4) initialValues_.resize(at + 4, 0);
    std::memcpy(initialValues_.data() + at, &word, 4);
    return *this;
}

BlobWriter& BlobWriter::initialFloat(uint32_t slot, float value) {
    uint32_t word;
    // Copies the bit pattern without converting the number: 1.0f becomes 0x3F800000.
    std::memcpy(&word, &value, 4);
    return initialWord(slot, word);
}

BlobWriter& BlobWriter::code(std::vector<uint8_t> bytes) {
    code_ = std::move(bytes);
    return *this;
}

BlobWriter& BlobWriter::graphFunctionCode() {
    return code(std::vector<uint8_t>(graphFunctionBytes(), graphFunctionBytes() + graphFunctionSize()));
}

BlobWriter& BlobWriter::constantData(std::vector<uint8_t> bytes, uint32_t misalignment) {
    constants_ = std::move(bytes);
    // Reduced modulo 16, so 20 acts as 4.
    constantMisalignment_ = misalignment & 15;
    return *this;
}

uint32_t BlobWriter::addResource(std::vector<uint8_t> bytes) {
    resources_.push_back(std::move(bytes));
    return static_cast<uint32_t>(resources_.size() - 1);
}

Blob BlobWriter::build(BlobOffsets* offsetsOut) const {
    BlobOffsets o;
    Bytes b;
    b.u16(headerWord_);
    b.u16(static_cast<uint16_t>(outputs_.size()));
    o.outputs = b.size();
    for (const OutputSpec& out : outputs_) {
        b.u32(out.id);
        b.u16(static_cast<uint16_t>(out.hostFormat << 4 | (out.mipCount & 15)));
        b.u8(out.flags);
        b.u8(out.valueType);
        b.u32(out.node);
    }
    o.nodeCount = b.size();
    b.u32(static_cast<uint32_t>(nodes_.size()));
    const size_t nodeTable = b.size();
    // Record offsets depend on the variable-length sections in between, so the table is reserved
    // now and filled as each record is placed.
    for (size_t i = 0; i < nodes_.size(); ++i) b.u32(0);  // patched below

    o.targetHeader = b.size();
    b.u8(target_);
    b.u8(instructionSet_);
    b.u16(codeAbi_);
    for (int i = 0; i < 9; ++i) b.u32(0);  // patched below

    o.dependencyCount = b.size();
    size_t k = 0;
    for (const NodeSpec& n : nodes_) k += n.inputs.size();
    b.u32(static_cast<uint32_t>(k));
    // The inputs of all nodes form one flat list in node order. The counts in the node words below
    // follow the same order, so a node's slice starts at the sum of the counts before it.
    for (const NodeSpec& n : nodes_)
        for (uint32_t input : n.inputs) b.u32(input);
    o.nodeWords = b.size();
    for (const NodeSpec& n : nodes_)
        b.u32(static_cast<uint32_t>(n.inputs.size()) | (n.dynamic ? 0x80000000u : 0u));

    o.valueHeader = b.size();
    b.u8(valueSlotLog2_);
    b.u8(0);
    b.u16(static_cast<uint16_t>(inputs_.size()));
    o.inputs = b.size();
    for (const InputSpec& in : inputs_) {
        o.inputEntries.push_back(b.size());
        const uint32_t n = in.everyNode ? 0xFFFu : static_cast<uint32_t>(in.nodes.size());
        // Value type in the top four bits, node count in the low twelve: type 5 with two nodes
        // gives 0x5002.
        b.u16(static_cast<uint16_t>(in.valueType << 12 | n));
        b.u16(in.firstSlot);
        b.u32(in.id);
        if (!in.everyNode)
            for (uint32_t node : in.nodes) b.u32(node);
    }

    for (size_t i = 0; i < nodes_.size(); ++i) {
        b.align(4);
        o.nodeRecords.push_back(b.size());
        // Offsets count from the start of the blob, so they are taken after the alignment padding.
        b.set32(nodeTable + 4 * i, static_cast<uint32_t>(b.size()));
        b.append(nodes_[i].record);
        b.align(4);
    }

    b.align(4);
    o.initialValues = b.size();
    b.append(initialValues_);

    b.align(16);
    o.code = b.size();
    b.append(code_);

    b.align(16);
    // Starting from a multiple of 16, these bytes produce exactly the requested misalignment.
    for (uint32_t i = 0; i < constantMisalignment_; ++i) b.u8(0);
    o.constantData = b.size();
    b.append(constants_);

    b.align(8);
    o.resourceTable = b.size();
    uint64_t at = 0;
    for (const auto& r : resources_) {
        // Table entries are relative to the resource data, whose position is not known until the
        // table ends. Resources of 5 and 8 bytes get entries 0 and 5, with no padding between
        // them; the loop after the data makes the offsets in BlobOffsets absolute.
        o.resources.push_back(static_cast<size_t>(at));
        b.u64(at);
        at += r.size();
    }
    o.resourceData = b.size();
    for (const auto& r : resources_) b.append(r);
    for (size_t& r : o.resources) r += o.resourceData;

    // The header is 40 bytes: four written directly, then nine words filled here as size and
    // offset pairs, word28_ and the two resource offsets.
    const size_t t = o.targetHeader;
    b.set32(t + 4, static_cast<uint32_t>(initialValues_.size()));
    b.set32(t + 8, static_cast<uint32_t>(o.initialValues));
    b.set32(t + 12, static_cast<uint32_t>(code_.size()));
    b.set32(t + 16, static_cast<uint32_t>(o.code));
    b.set32(t + 20, static_cast<uint32_t>(constants_.size()));
    b.set32(t + 24, static_cast<uint32_t>(o.constantData));
    b.set32(t + 28, word28_);
    b.set32(t + 32, static_cast<uint32_t>(o.resourceTable));
    b.set32(t + 36, static_cast<uint32_t>(o.resourceData));

    if (offsetsOut) *offsetsOut = o;
    return Blob(b.bytes().data(), b.size());
}

// ---- Graph functions ------------------------------------------------------------------------

const uint8_t* graphFunctionBytes() { return kGraphFunctionCode; }
size_t graphFunctionSize() { return kGraphFunctionCodeSize; }

// The offset counts from the start of graphFunctionBytes(), so it fits a blob whose code section
// was set by graphFunctionCode().
uint32_t graphFunction(std::string_view label) {
    for (size_t i = 0; i < kGraphFunctionLabelCount; ++i)
        if (label == kGraphFunctionLabels[i].name) return kGraphFunctionLabels[i].offset;
    // A string_view need not end in a null byte, hence the explicit length.
    std::fprintf(stderr, "blob writer: no graph function labelled %.*s\n", static_cast<int>(label.size()),
                 label.data());
    std::abort();
}

}  // namespace quorvelin::blobwriter
