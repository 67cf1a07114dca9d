// Baseline JPEG block decoding: Huffman symbols, dequantisation and the
// integer inverse DCT of one 8x8 block.
#pragma once

#include <cstdint>

namespace quorvelin {

// Reads entropy-coded bytes up to `end`; past it the fill feeds zero bytes
// and counts them in `overrun`, so a truncated stream never reads outside.
struct JpegBitReader {
    const uint8_t* cursor;
    uint32_t buffer;
    uint8_t count;
    const uint8_t* end;
    uint32_t overrun;
};

struct HuffmanEntry {
    uint8_t length;  // 1 to 16; anything else starts no code
    uint8_t symbol;
};
constexpr uint32_t kHuffmanLookupEntries = 65536;

// Coefficient position of each zigzag index.
extern const uint8_t jpegZigzagLayout[64];
extern const int16_t huffmanExtendTable[16];

// Tops the buffer up to at least 16 bits.
void jpegFill(JpegBitReader* reader);

// Decodes one block into 64 dequantised coefficients in the transform's
// layout. A code missing from a table or a run past the last coefficient ends
// the block with what it holds.
void decodeHuffmanBlock(JpegBitReader* reader, const HuffmanEntry* dcTable, const HuffmanEntry* acTable,
                        const int32_t* quant, int32_t* dcPrediction, int32_t* coefficients);

// The inverse transform of a coefficient block, 8 rows of 8 bytes.
void jpegInverseTransform(const int32_t* coefficients, uint64_t stride, uint8_t* destination);

void decodeJpegBlock(JpegBitReader* reader, const HuffmanEntry* dcTable, const HuffmanEntry* acTable,
                     const int32_t* quant, int32_t* dcPrediction, uint64_t stride, uint8_t* destination);

}  // namespace quorvelin
