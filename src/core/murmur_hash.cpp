/*
 * Mixes whole 4-byte words into the seed, then up to three leftover bytes, then the length, and
 * finishes by scrambling the bits.
 */
#include "core/murmur_hash.h"

#include <cstring>

namespace quorvelin {

namespace {
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
}  // namespace

uint32_t murmurHash3(const void* data, uint32_t length, uint32_t seed) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const uint32_t blocks = length / 4;
    constexpr uint32_t c1 = 0xcc9e2d51u;
    constexpr uint32_t c2 = 0x1b873593u;
    uint32_t h = seed;
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t k;
        // The copy allows data at any alignment; the word is read in the machine's byte order.
        std::memcpy(&k, bytes + 4 * i, 4);
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
        h = rotl32(h, 13);
        h = h * 5 + 0xe6546b64u;
    }
    const uint8_t* tail = bytes + 4 * blocks;
    uint32_t k = 0;
    // The cases fall through to gather the tail bytes into one word, which is mixed once in case
    // 1.
    switch (length & 3) {
        case 3:
            k ^= static_cast<uint32_t>(tail[2]) << 16;
            [[fallthrough]];
        case 2:
            k ^= static_cast<uint32_t>(tail[1]) << 8;
            [[fallthrough]];
        case 1:
            k ^= tail[0];
            k *= c1;
            k = rotl32(k, 15);
            k *= c2;
            h ^= k;
    }
    // A tail of zero bytes leaves h unchanged, so the length is what separates such inputs.
    h ^= length;
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

}  // namespace quorvelin
