// Baseline JPEG block decoding: Huffman symbols, dequantisation and the
// integer inverse DCT of one 8x8 block, and the entropy decoding of runs of
// MCUs that the JPEG kernel builds on.
#pragma once

#include <cstdint>

namespace quorvelin {

// Reads entropy-coded bytes up to `end`; past it the fill feeds zero bytes
// and counts them in `overrun`, so a truncated stream never reads outside.
// The unread bits are the low `count` bits of `buffer`, the oldest first.
struct JpegBitReader {
    const uint8_t* cursor;
    uint64_t buffer;
    uint8_t count;
    const uint8_t* end;
    uint32_t overrun;
};

struct HuffmanEntry {
    uint8_t length;  // 1 to 16; anything else starts no code
    uint8_t symbol;
};
constexpr uint32_t kHuffmanLookupEntries = 65536;

// The decoder's form of one Huffman table: a first-level lookup of the next
// kHuffmanFastBits bits, small enough for the first-level cache, in front of
// the full 16-bit lookup, which only codes longer than that reach. A fast
// entry holds the code length in bits 0-4 (0: look in `lookup`), the symbol
// in bits 8-15 and, when bit 5 is set, the symbol's value bits too: then
// bits 0-4 count code and value bits together and bits 16-31 hold the
// extended value.
constexpr uint32_t kHuffmanFastBits = 9;
struct JpegHuffmanTable {
    uint32_t fast[1u << kHuffmanFastBits];
    const HuffmanEntry* lookup;
    uint64_t reserved;
};
static_assert(sizeof(JpegHuffmanTable) == 2064, "JpegHuffmanTable layout");

// Fills `table` from a full lookup whose codes were assigned in canonical
// order (as DHT segments give them): every code of up to kHuffmanFastBits
// bits covers whole runs of 2^(16 - kHuffmanFastBits) entries.
void buildJpegHuffmanTable(const HuffmanEntry* lookup, JpegHuffmanTable* table);

// One block between the entropy decoding and the transform: the quantised
// values in the transform's coefficient layout (position 0 always 0), the
// dequantised DC value, and the last zigzag index holding a non-zero value
// (0: the block is flat).
struct alignas(16) JpegCoefficientBlock {
    int16_t values[64];
    int32_t dc;
    int32_t extent;
    int32_t reserved[2];
};
static_assert(sizeof(JpegCoefficientBlock) == 144, "JpegCoefficientBlock layout");

// Coefficient position of each zigzag index.
extern const uint8_t jpegZigzagLayout[64];
extern const int16_t huffmanExtendTable[16];

// Tops the buffer up to at least 16 bits.
void jpegFill(JpegBitReader* reader);

// Decodes one block into 64 dequantised coefficients in the transform's
// layout. A code missing from a table (which consumes the 16 bits it was
// looked up with) or a run past the last coefficient ends the block with what
// it holds.
void decodeHuffmanBlock(JpegBitReader* reader, const JpegHuffmanTable* dcTable, const JpegHuffmanTable* acTable,
                        const int32_t* quant, int32_t* dcPrediction, int32_t* coefficients);

// The inverse transform of a coefficient block, 8 rows of 8 bytes.
void jpegInverseTransform(const int32_t* coefficients, uint64_t stride, uint8_t* destination);

// The same transform of a block held quantised: `quant` is the block's table
// in the coefficient layout, as 16-bit values.
void jpegInverseTransformBlock(const JpegCoefficientBlock* block, const int16_t* quant, uint64_t stride,
                               uint8_t* destination);

// The same transform in AVX2, eight lanes at a time: the same bits. Call it
// only where the processor has AVX2.
void jpegInverseTransformBlockAvx2(const JpegCoefficientBlock* block, const int16_t* quant, uint64_t stride,
                                   uint8_t* destination);

using JpegBlockTransform = void (*)(const JpegCoefficientBlock* block, const int16_t* quant, uint64_t stride,
                                    uint8_t* destination);
// The block transform for a processor's features (ProcessorFeature bits).
JpegBlockTransform jpegBlockTransformFor(uint32_t features);

void decodeJpegBlock(JpegBitReader* reader, const JpegHuffmanTable* dcTable, const JpegHuffmanTable* acTable,
                     const int32_t* quant, int32_t* dcPrediction, uint64_t stride, uint8_t* destination);

// ---- Runs of MCUs ----------------------------------------------------------------

constexpr uint32_t kJpegMaxBlocksPerMcu = 6;

// How each block of an MCU is coded: its tables, the DC quantiser and the
// component whose DC prediction it continues.
struct JpegBlockCoding {
    const JpegHuffmanTable* dc;
    const JpegHuffmanTable* ac;
    int32_t dcQuant;
    uint32_t component;
};

struct JpegScanCoding {
    uint32_t blocksPerMcu;     // 1 to kJpegMaxBlocksPerMcu
    int32_t restartInterval;   // MCUs between restart markers handled in the run; 0 for none
    JpegBlockCoding blocks[kJpegMaxBlocksPerMcu];
};

// The state one reader carries from MCU to MCU.
struct JpegEntropyState {
    JpegBitReader reader;
    int32_t dc[3];
    int32_t countdown;  // MCUs left in the restart interval
};

// Decodes up to `count` MCUs, blocksPerMcu blocks each, into `out` (MCU after
// MCU), or all into the first MCU's blocks when `keep` is false. After every
// MCU that ends a restart interval the partial byte and the 16 bits of the
// marker are dropped and the predictions reset. Returns the number of MCUs
// decoded: fewer than `count` once the reader has used bits past the end of
// its data, where the MCUs from then on would be made of padding.
uint32_t decodeJpegMcus(const JpegScanCoding& scan, JpegEntropyState* state, uint32_t count,
                        JpegCoefficientBlock* out, bool keep);

}  // namespace quorvelin
