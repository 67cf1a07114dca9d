// Kernel family 23: baseline JPEG streams decoded into tiled images, in row
// bands that start at restart markers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/image/jpeg_block.h"

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyJpegDecode = 23;
constexpr uint32_t kDecodeJpegBandEntry = 0;
constexpr uint32_t kDecodeJpegBandOpcode = 0x1700;

// Sizes of the three work images' storage.
constexpr uint64_t kJpegHuffmanBytes = 4 * uint64_t{kHuffmanLookupEntries} * sizeof(HuffmanEntry);
constexpr uint32_t kJpegQuantTables = 8;
constexpr uint64_t kJpegQuantBytes = kJpegQuantTables * 64 * sizeof(int32_t);
constexpr uint32_t kJpegRestartIndexEntries = 2048;
constexpr uint64_t kJpegRestartIndexBytes = kJpegRestartIndexEntries * sizeof(uint32_t);

// A byte count that gives no size.
constexpr uint64_t kJpegNoByteCount = ~uint64_t{0};

struct JpegComponent {
    int32_t horizontal;
    int32_t vertical;
    int32_t quantTable;
    int32_t dcTable;
    int32_t acTable;
};

struct JpegDecoderState {
    uint32_t xMask;
    uint32_t yMask;
    uint32_t log2Width;
    uint32_t xStep;
    uint32_t yStep;
    const uint8_t* streamStart;
    const uint8_t* cursor;
    int32_t frameWidth;
    int32_t frameHeight;
    int32_t mcusPerRow;
    int32_t mcuRows;
    int32_t restartInterval;
    int32_t chromaHalved;
    int32_t componentCount;
    JpegComponent components[3];
    int32_t* quantTables;
    HuffmanEntry* huffmanTables;
    uint32_t* restartIndex;
    int32_t indexCount;
    int32_t hasRestarts;
    const uint8_t* stream;
    uint64_t byteCount;
    int32_t headerOnly;
    int32_t* widthOut;
    int32_t* heightOut;
    int32_t alpha;
    int32_t reserved;
    // First byte past the stream: the byte count's end, or for a stream given
    // without one the end of its EOI marker. Nothing is read at or past it.
    const uint8_t* streamEnd;
};

struct JpegDecodeParams {
    const uint8_t* stream;
    uint64_t byteCount;
    int32_t headerOnly;
    int32_t* widthOut;
    int32_t* heightOut;
    int32_t alpha;
    int32_t reserved;
    JpegDecoderState state;
};
static_assert(offsetof(JpegDecodeParams, byteCount) == 8 && offsetof(JpegDecodeParams, widthOut) == 24 &&
                  offsetof(JpegDecodeParams, alpha) == 40 && offsetof(JpegDecodeParams, state) == 48,
              "JpegDecodeParams layout");

// Parses from the SOI to the scan header (or, header-only, the frame header);
// 0 on reaching it, -1 otherwise. Every read stays before `end`.
int32_t parseJpegHeaders(int32_t headerOnly, int32_t* widthOut, int32_t* heightOut, const uint8_t** cursor,
                         const uint8_t* end, int32_t* frameWidth, int32_t* frameHeight, int32_t* mcusPerRow,
                         int32_t* mcuRows, int32_t* restartInterval, int32_t* chromaHalved,
                         int32_t* componentCount, JpegComponent* components, int32_t* quantTables,
                         HuffmanEntry* huffmanTables);

void decodeJpegBand(KernelTask* task);

void registerKernelsFamily23();

}  // namespace quorvelin
