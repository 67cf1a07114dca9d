// Builds compiled graph blobs for tests, benchmarks and examples, section by
// section, with every offset computed. Independent of the engine's own record
// definitions: it writes the byte layout of the format directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvelin::blobwriter {

// A 16-byte-aligned buffer of exactly size() bytes (so that a sanitizer sees
// any read past its end).
class Blob {
public:
    Blob() = default;
    explicit Blob(size_t size);
    Blob(const uint8_t* bytes, size_t size);
    Blob(const Blob& other);
    Blob& operator=(const Blob& other);
    Blob(Blob&&) noexcept = default;
    Blob& operator=(Blob&&) noexcept = default;

    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    // The first n bytes in a buffer of their own.
    Blob truncated(size_t n) const;

    void put16(size_t offset, uint16_t v);
    void put32(size_t offset, uint32_t v);
    void put64(size_t offset, uint64_t v);
    uint16_t get16(size_t offset) const;
    uint32_t get32(size_t offset) const;

private:
    struct Free {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t[], Free> bytes_;
    size_t size_ = 0;
};

// Where build() put each section.
struct BlobOffsets {
    size_t outputs = 0;
    size_t nodeCount = 0;  // the uint32 M; the offset table follows
    size_t targetHeader = 0;
    size_t dependencyCount = 0;  // the uint32 K; the indices follow
    size_t nodeWords = 0;
    size_t valueHeader = 0;  // s, unused byte, P
    size_t inputs = 0;
    std::vector<size_t> inputEntries;
    std::vector<size_t> nodeRecords;
    size_t initialValues = 0;
    size_t code = 0;
    size_t constantData = 0;
    size_t resourceTable = 0;
    size_t resourceData = 0;
    std::vector<size_t> resources;
};

struct OutputSpec {
    uint32_t id = 0;
    uint8_t valueType = 5;  // ValueTypeImage
    uint8_t hostFormat = 0;
    uint8_t mipCount = 0;   // 0: full chain
    uint8_t flags = 0;      // bit 7: size not fixed
    uint32_t node = 0;
};

struct InputSpec {
    uint32_t id = 0;
    uint8_t valueType = 0;
    uint16_t firstSlot = 16;
    bool everyNode = false;       // affected-node count 0xFFF, no list
    std::vector<uint32_t> nodes;  // affected nodes; an image input's bitmap node first
};

struct NodeSpec {
    std::vector<uint8_t> record;  // raw record bytes, padded to a multiple of 4
    std::vector<uint32_t> inputs;
    bool dynamic = false;  // inputs depend on parameter values
};

// A minimal record: type, size byte, flag bytes 2 and 3.
std::vector<uint8_t> nodeRecordHead(uint8_t type, uint8_t log2Width, uint8_t log2Height, uint8_t byte2 = 0,
                                    uint8_t byte3 = 0);

class BlobWriter {
public:
    BlobWriter();

    // Header word (0x4C8C: format version 19, graph kind 12).
    BlobWriter& headerWord(uint16_t word);
    BlobWriter& target(uint8_t target, uint8_t instructionSet, uint16_t codeAbi);
    BlobWriter& targetWord28(uint32_t word);

    // Outputs in the order given; give them in ascending id.
    uint32_t addOutput(const OutputSpec& output);
    uint32_t addNode(const NodeSpec& node);
    uint32_t addNode(std::vector<uint8_t> record, std::vector<uint32_t> inputs = {}, bool dynamic = false);
    uint32_t addInput(const InputSpec& input);

    // The value area holds 2^s slots (default 8).
    BlobWriter& valueSlotLog2(uint8_t s);
    // The initial value block is copied to the value area from slot 16 on.
    BlobWriter& initialValues(std::vector<uint8_t> bytes);
    BlobWriter& initialWord(uint32_t slot, uint32_t word);
    BlobWriter& initialFloat(uint32_t slot, float value);

    BlobWriter& code(std::vector<uint8_t> bytes);
    // The code section holds every assembled graph function.
    BlobWriter& graphFunctionCode();
    // Constant data at an offset that is `misalignment` bytes past a multiple of 16.
    BlobWriter& constantData(std::vector<uint8_t> bytes, uint32_t misalignment = 0);
    uint32_t addResource(std::vector<uint8_t> bytes);

    Blob build(BlobOffsets* offsets = nullptr) const;

private:
    uint16_t headerWord_ = 0x4C8C;
    uint8_t target_ = 1;
    uint8_t instructionSet_ = 0;
    uint16_t codeAbi_ = 3;
    uint32_t word28_ = 0;
    uint8_t valueSlotLog2_ = 8;
    std::vector<OutputSpec> outputs_;
    std::vector<NodeSpec> nodes_;
    std::vector<InputSpec> inputs_;
    std::vector<uint8_t> initialValues_;
    std::vector<uint8_t> code_;
    std::vector<uint8_t> constants_;
    uint32_t constantMisalignment_ = 0;
    std::vector<std::vector<uint8_t>> resources_;
};

// ---- Assembled graph functions ---------------------------------------------------------
// The code of every function under tools/functions, and each label's offset in it.
const uint8_t* graphFunctionBytes();
size_t graphFunctionSize();
// Offset of a label; aborts the program for an unknown label.
uint32_t graphFunction(std::string_view label);

}  // namespace quorvelin::blobwriter
