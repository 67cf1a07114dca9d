// Host pictures of the raw and block-compressed input codes brought into a
// row-major image (LinearLayoutFlag) for the image input node; JPEG streams
// are decoded by the node itself.
//
// Reads exactly the width x height packed pixels (or width/4 x height/4
// blocks) that the descriptor names from its pointer: the host vouches for
// that memory. The image is the picture padded to powers of two of at least
// 16 pixels, at most 16384 on a side: a larger picture is reduced while it is
// read, by the engine's 2:1 reduction rules in the import's working format,
// and so is one whose image would exceed 2 GiB, then down to what the node
// needs. A picture that cannot be brought within those limits, or whose size
// exceeds the address space, is not imported and the import says so.
#pragma once

#include <cstdint>

#include "quorvelin.h"

struct QuorvelinContext;
struct QuorvelinHandle;

namespace quorvelin {

struct TiledImage;

// IEEE binary16 to binary32, exact for every code (subnormals included),
// computed on the bits so that no floating-point mode changes it.
float halfToFloat(uint16_t h);
// Half 1.0 (0x3C00).
uint16_t halfOne();

// The node an import is made for, and what became of the picture.
struct HostImport {
    uint32_t nodeLog2Width, nodeLog2Height;  // in: the node's sides
    uint32_t shiftX, shiftY;                 // out: log2 of the reduction made while reading
    bool failed;                             // out: a picture was given but cannot be imported
};

// The picture of a descriptor with a raw or block input code, in a new image
// with LinearLayoutFlag: its own pixels, or the host memory itself for an
// unconverted power-of-two picture of at least 16 x 16 at a 64-byte aligned
// pointer (valid only while the host lends it). Null without a picture (null
// pointer, zero size, a code that is not read, partial blocks), when memory
// runs out, and when import->failed is set.
TiledImage* importHostPixels(QuorvelinContext* context, QuorvelinHandle* handle, const InputImageDesc& desc,
                             HostImport* import);

namespace testhooks {
// The largest import side (log2, 14) and image bytes (2 GiB); 0 restores.
void overrideImportLimits(uint32_t log2Side, uint64_t bytes);
}  // namespace testhooks

}  // namespace quorvelin
