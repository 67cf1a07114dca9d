// Splat trees of a given shape, laid out record after record from the blob
// offset they will be placed at (`base`), root first: the shapes the load
// check must measure right, from chains thousands of records long to trees
// whose walk is millions of steps.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "node_builders.h"

namespace quorvelin::testing {

enum class SplatChainKind { Repeat, Branch, OneChildSubdivide };

// `length` records, each leading to the next: repeats of count 1 (the walk
// recurses through each), branches taking the next record either way (the
// walk loops, the measure recurses) or one-child subdivisions (each walked
// four times by the one before).
inline std::vector<uint8_t> splatChain(uint32_t base, uint32_t length, SplatChainKind kind) {
    const uint32_t stride = kind == SplatChainKind::Branch ? 16 : 12;
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t next = i + 1 < length ? base + stride * (i + 1) : 0;
        std::vector<uint8_t> r;
        if (kind == SplatChainKind::Repeat) r = blobwriter::splatRepeat(0, next, 1, std::nullopt);
        if (kind == SplatChainKind::Branch) r = blobwriter::splatBranch(next, next, 0);
        if (kind == SplatChainKind::OneChildSubdivide) r = blobwriter::splatSubdivide(0, 0, 0, 0, {next}, true);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// A root subdivision, then `levels` - 1 levels of four subdivisions each;
// every record's four quadrants lead to the four records of the next level,
// so level k is walked 4^k times. `stamp(level, j)` gives a record's 64-byte
// constant pattern (then stamped as a procedural shape), or nothing.
using SplatLevelPattern = std::function<std::optional<std::array<float, 16>>(uint32_t level, uint32_t j)>;
inline std::vector<uint8_t> splatQuadLevels(uint32_t base, uint32_t levels, const SplatLevelPattern& stamp = {}) {
    constexpr uint32_t kRecordBytes = 24;
    const uint32_t records = 1 + 4 * (levels - 1);
    const uint32_t patternsAt = base + kRecordBytes * records;
    std::vector<uint8_t> out, patterns;
    for (uint32_t level = 0; level < levels; ++level) {
        const uint32_t width = level == 0 ? 1 : 4;
        const uint32_t nextFirst = base + kRecordBytes * (1 + 4 * level);
        for (uint32_t j = 0; j < width; ++j) {
            std::array<uint32_t, 4> children{};
            if (level + 1 < levels)
                for (uint32_t q = 0; q < 4; ++q) children[q] = nextFirst + kRecordBytes * q;
            const std::optional<std::array<float, 16>> p = stamp ? stamp(level, j) : std::nullopt;
            std::vector<uint8_t> r;
            if (p) {
                const uint32_t at = patternsAt + static_cast<uint32_t>(patterns.size());
                patterns.resize(patterns.size() + 64);
                std::memcpy(patterns.data() + patterns.size() - 64, p->data(), 64);
                r = blobwriter::splatSubdivide(1, at, 1, static_cast<uint8_t>((level + j) % 16), children);
            } else {
                r = blobwriter::splatSubdivide(0, 0, 0, 0, children);
            }
            out.insert(out.end(), r.begin(), r.end());
        }
    }
    out.insert(out.end(), patterns.begin(), patterns.end());
    return out;
}

}  // namespace quorvelin::testing
