// Kernel family 14: each output channel copied from one of the eight channels
// of two colour inputs.
#pragma once

#include <cstdint>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyChannelShuffle = 14;

// Selector 0-3: R, G, B, A of input 1; 4-7: R, G, B, A of input 2. Only the
// low three bits of a selector are used.
struct ChannelShuffleParams {
    uint32_t selectors[4];  // output R, G, B, A
};

void channelShuffle(KernelTask* task);
void registerKernelsFamily14();

}  // namespace quorvelin
