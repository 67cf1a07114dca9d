// Block decoders of kernel family 5: BC1 to BC5 blocks into tiled Rgba8
// images, grey and two-channel blocks as colour.
#pragma once

#include <cstdint>

namespace quorvelin {

struct KernelTask;

// Entry of decodeBc1 in the block codec family; the opcode of the decoder of
// a block PixelFormat is 0x500 + kBlockDecodeEntry + format - 8.
constexpr uint32_t kBlockDecodeEntry = 11;

void decodeBc1(KernelTask* task);
void decodeBc2(KernelTask* task);
void decodeBc3(KernelTask* task);
void decodeBc4(KernelTask* task);
void decodeBc5(KernelTask* task);

// The 16 pixels of one block of a block PixelFormat (BC1 to BC5) as the
// decoders write them: four rows of four Rgba8 pixels, 16 bytes a row, into
// 64 bytes at `pixels`. False for another format.
bool decodeBlockRgba8(uint32_t blockFormat, const uint8_t* block, uint8_t* pixels);

}  // namespace quorvelin
