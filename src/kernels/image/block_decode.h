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

}  // namespace quorvelin
