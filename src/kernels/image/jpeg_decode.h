// Kernel family 23: baseline JPEG streams decoded into tiled images, in row
// bands that share the tile rows out between them, each run of rows started
// at the restart interval holding its first MCU row, or, without usable
// restart markers, in a pipeline: the first band decodes the entropy-coded
// data and the others transform and store its blocks. What the
// decoder accepts and how it bounds its reads and its work is stated at the
// top of jpeg_decode.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/image/jpeg_block.h"

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyJpegDecode = 23;
constexpr uint32_t kDecodeJpegBandEntry = 0;
constexpr uint32_t kDecodeJpegBandOpcode = 0x1700;

// Sizes of the three work images' storage. The first holds the four full
// Huffman lookups, then their fast tables and, in what the image has beyond
// kJpegTableWorkBytes, the ring that hands coefficient blocks from the
// entropy decoding of a stream without usable restart markers to the
// transform stages on the other workers.
constexpr uint64_t kJpegHuffmanBytes = 4 * uint64_t{kHuffmanLookupEntries} * sizeof(HuffmanEntry);
constexpr uint64_t kJpegFastTablesBytes = 4 * sizeof(JpegHuffmanTable);
constexpr uint64_t kJpegPipelineOffset = (kJpegHuffmanBytes + kJpegFastTablesBytes + 63) & ~uint64_t{63};
constexpr uint64_t kJpegPipelineControlBytes = 4096;
constexpr uint64_t kJpegTableWorkBytes = kJpegPipelineOffset + kJpegPipelineControlBytes;
// The first work image as decodeJpegJob makes it: 256 x 2048 L16 pixels.
constexpr uint32_t kJpegTableWorkLog2Width = 8, kJpegTableWorkLog2Height = 11;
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
    // The tables the scan names, in the decoder's form.
    JpegHuffmanTable* fastTables;
    // Non-zero when the restart index holds every marker the restart interval
    // promises, in order: bands then start at the interval holding their
    // first MCU row, and each interval is read from its own marker.
    int32_t restartBands;
    // The hand-over ring (null when the work image has no room for one) and
    // its size in chunks of kJpegChunkMcus MCUs.
    uint8_t* ring;
    uint32_t ringChunks;
    uint32_t reserved2;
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

// What a walk over a stream's segments found.
struct JpegStreamInfo {
    uint64_t byteCount;  // through the end of the EOI marker
    uint32_t width, height;
    uint32_t componentCount;
    uint32_t mcuWidth, mcuHeight;  // pixels of one MCU
};

// Walks a stream from its SOI segment by segment, as the decoder reads it, up
// to its scan, then over the entropy-coded data (and any segments and scans
// after it) to the EOI marker. True when the decoder takes the frame and the
// scan (a baseline or 8-bit extended sequential Huffman frame of one or
// three components in the supported samplings, every table the scan names
// defined), with entropy-coded data of at least two bits per block, and, for
// a stream without a limit (kJpegNoByteCount), an EOI ends it: that stream
// must be complete. Nothing is read at or past `limit`, nor past the segment
// that shows the stream cannot be decoded.
bool measureJpegStream(const uint8_t* data, uint64_t limit, JpegStreamInfo* info);

void registerKernelsFamily23();

}  // namespace quorvelin
