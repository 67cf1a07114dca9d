// Moving cached node results and input values from one handle to another
// under a map the host supplies, so that the destination does not compute
// again what the source already has.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvelin.h"

namespace quorvelin {

constexpr uint32_t kCacheMapMagic = 0x434D4150;  // "PAMC"
constexpr uint32_t kCacheMapVersionMask = 0xFFFF0000u;
constexpr uint32_t kCacheMapVersion = 0x10000u;

// The fixed head of a CacheTransferMap; the data follows it without gaps: node
// pairs {destination, source}, value pairs {destination slot, source slot},
// invalidated destination nodes, conditional blocks, value patches.
struct CacheTransferMapHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t nonEmpty;  // 0: an empty map
    uint32_t unread;
    uint32_t nodePairCount;
    uint32_t valuePairCount;
    uint32_t invalidatedCount;
    uint32_t conditionalBytes;
    uint32_t patchBytes;
};
static_assert(sizeof(CacheTransferMapHeader) == 36, "cache map header is 36 bytes");
static_assert(offsetof(CacheTransferMapHeader, nonEmpty) == 8 &&
                  offsetof(CacheTransferMapHeader, nodePairCount) == 16 &&
                  offsetof(CacheTransferMapHeader, valuePairCount) == 20 &&
                  offsetof(CacheTransferMapHeader, invalidatedCount) == 24 &&
                  offsetof(CacheTransferMapHeader, conditionalBytes) == 28 &&
                  offsetof(CacheTransferMapHeader, patchBytes) == 32,
              "cache map header layout");

// Conditional block header: first source slot, expected-value count, node count.
constexpr uint32_t kConditionalEveryNode = 0xFFF;
inline uint32_t mapFirstSlot(uint32_t header) { return header & 0xFFFF; }
inline uint32_t mapWordCount(uint32_t header) { return (header >> 16) & 0xF; }
inline uint32_t mapNodeCount(uint32_t header) { return header >> 20; }

// After the entry checks (distinct handles, a map, neither started). Refuses
// handles of different contexts (ErrorCodeInvalidHandle); a bad magic or
// version, or a map whose contents do not fit the two handles, with
// ErrorCodeInvalidCacheMap (among them value pairs that do not join the first
// slots of two inputs of one value type, and value patches touching a slot of
// an image or string input, whose pointers nothing could check); an empty map with ErrorCodeEmptyCacheMap. A refused
// map changes nothing. Otherwise the destination ends with the source's
// results and the mapped values, and the source with no cached result and an
// empty pixel pool; last, the font records that own their bytes move to the
// destination.
int transferCache(QuorvelinHandle* destination, QuorvelinHandle* source, const CacheTransferMap* map);

}  // namespace quorvelin
