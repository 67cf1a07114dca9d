/*
 * Compares murmurHash3 with known 32-bit results over several texts, lengths and seeds.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/murmur_hash.h"

namespace {

TEST(MurmurHash3, PublishedVectors) {
    const struct {
        const char* text;
        // Passed explicitly rather than measured with strlen, because one case hashes four NUL
        // bytes and strlen would stop at the first.
        uint32_t length;
        uint32_t seed;
        uint32_t hash;
    } cases[] = {
        {"", 0, 0, 0x00000000u},
        {"", 0, 1, 0x514E28B7u},
        {"", 0, 0xFFFFFFFFu, 0x81F16F39u},
        {"\0\0\0\0", 4, 0, 0x2362F9DEu},
        {"aaaa", 4, 0x9747B28Cu, 0x5A97808Au},
        {"abc", 3, 0x9747B28Cu, 0xC84A62DDu},
        {"Hello, world!", 13, 0x9747B28Cu, 0x24884CBAu},
        {"test", 4, 0, 0xBA6BD213u},
        {"Hello, world!", 13, 1234, 0xFAF6CDB3u},
        {"The quick brown fox jumps over the lazy dog", 43, 0, 0x2E4FF723u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quorvelin::murmurHash3(c.text, c.length, c.seed), c.hash) << '"' << c.text << "\" seed " << c.seed;
}

}  // namespace
