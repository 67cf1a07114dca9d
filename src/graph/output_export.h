// Output export: a node's tiled working image written as a host texture with
// its mip chain, into memory from the texture callback or one engine block.
#pragma once

#include <cstdint>

#include "core/image.h"
#include "quorvelin.h"

struct QuorvelinHandle;

namespace quorvelin {

// Results of exportOutput. Only 0 is success; the others leave the output as
// it was (no texture, nothing left allocated by the engine).
enum ExportResult : int {
    ExportResultOk = 0,
    ExportResultInvalid = ErrorCodeInvalidArgument,
    ExportResultOutOfMemory = ErrorCodeOutOfMemory,
    // The texture callback gave memory for level 0 and none for a later level.
    ExportResultNoDestination = 0x101,
    // A code whose kind bits name no output layout.
    ExportResultUnsupportedFormat = 0x103,
};

// What a format word (bits 4-15 the host format code, bits 0-3 the mip
// count) asks of an export.
struct ExportFormat {
    uint8_t hostCode;     // bits 4-11, as the texture descriptor reports it
    uint8_t maskedCode;   // host code & 0x5F
    uint8_t pixelFormat;  // PixelFormat written (with LinearLayoutFlag for raw codes)
    uint8_t unitBytes;    // per pixel, or per 4x4 block
    uint8_t blockShift;   // 2 for block codes, else 0
    uint8_t channelOrder;
    uint16_t encoder;     // block encoder opcode, 0 for raw codes
    uint32_t mipField;    // 0: the full chain
};
ExportFormat decodeExportFormat(uint32_t formatWord);
bool isBlockExportFormat(const ExportFormat& format);

// Geometry of one level of a texture whose level 0 has log2 sides w, h.
struct ExportLevel {
    uint32_t log2Width, log2Height;  // in pixels
    uint32_t unitsLog2Width, unitsLog2Height;
    uint64_t packedRow;
    uint64_t packedSize;
};
ExportLevel exportLevel(const ExportFormat& format, uint32_t log2Width, uint32_t log2Height, uint32_t level);
uint32_t exportMipCount(const ExportFormat& format, uint32_t log2Width, uint32_t log2Height);

// Writes every level of the texture and fills *texture; returns an
// ExportResult. The image keeps its reference; every job of the export has
// finished when this returns, whatever the result. Texture callback memory
// stays the host's; an engine block is the host's only on success.
int exportOutput(QuorvelinHandle* handle, TiledImage* image, TextureDesc* texture, uint32_t outputIndex,
                 uint32_t formatWord, void* jobUserData);

}  // namespace quorvelin
