#pragma once

#include <cstdint>

namespace quorvelin {

// MurmurHash3, x86 32-bit variant.
uint32_t murmurHash3(const void* data, uint32_t length, uint32_t seed = 0);

}  // namespace quorvelin
