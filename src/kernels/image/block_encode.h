// Kernel family 5, block codec: single-pass BC1 to BC5 encoders of tiled
// Rgba8 images (entries 0 to 4) and the matching decoders (entries 11 to 15).
#pragma once

#include <cstdint>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyBlockCodec = 5;
// Opcode of the encoder of a block PixelFormat: kBlockEncodeOpcode + format - 8.
constexpr uint32_t kBlockEncodeOpcode = 0x500;

// Endpoint pairs whose rounded two-thirds point best reproduces an 8-bit
// channel value: 5-bit pairs for red and blue, 6-bit pairs for green.
struct SingleColorEndpoint {
    uint16_t first;
    uint16_t second;
};
extern SingleColorEndpoint singleColorEndpoints5[256];
extern SingleColorEndpoint singleColorEndpoints6[256];

void encodeBc1(KernelTask* task);
void encodeBc2(KernelTask* task);
void encodeBc3(KernelTask* task);
void encodeBc4(KernelTask* task);
void encodeBc5(KernelTask* task);

// Builds the endpoint tables and stores the encoders and decoders in the
// family's table.
void registerKernelsFamily5();

}  // namespace quorvelin
