// Host pictures for the import tests: their descriptors, and the reference
// of the reductions an import makes while reading (the picture padded with
// zeros, or its own padding, to powers of two, then whole 2:1 steps as the
// resize chain runs them: both axes at once while both shrink), each working
// format by its reduction rule.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "quorvelin.h"

namespace quorvelin::graphtest {

inline InputImageDesc hostImage(const void* pixels, uint32_t w, uint32_t h, uint8_t format, uint8_t order = 0) {
    InputImageDesc d{};
    d.texture.pixels = const_cast<void*>(pixels);
    d.texture.channelOrder = order;
    d.width = w;
    d.height = h;
    d.format = format;
    d.mipCount = 1;
    return d;
}

template <typename P>
struct Picture {
    uint64_t width, height;
    std::vector<P> pixels;
    Picture(uint64_t w, uint64_t h) : width(w), height(h), pixels(w * h, P{}) {}
    P& at(uint64_t x, uint64_t y) { return pixels[y * width + x]; }
    const P& at(uint64_t x, uint64_t y) const { return pixels[y * width + x]; }
};

inline uint32_t avg(uint32_t a, uint32_t b) { return (a + b + 1) >> 1; }
using Bytes4 = std::array<uint8_t, 4>;
using Floats4 = std::array<float, 4>;

struct Q15Rule {  // 16-bit grey in the working 15-bit range: columns first
    static uint32_t pair(uint32_t a, uint32_t b) { return avg(a, b); }
    static uint32_t quad(uint32_t tl, uint32_t tr, uint32_t bl, uint32_t br) { return avg(avg(tl, bl), avg(tr, br)); }
};
struct BytesRule {  // per channel, rows first
    static Bytes4 pair(Bytes4 a, Bytes4 b) {
        Bytes4 r;
        for (int k = 0; k < 4; ++k) r[k] = static_cast<uint8_t>(avg(a[k], b[k]));
        return r;
    }
    static Bytes4 quad(Bytes4 tl, Bytes4 tr, Bytes4 bl, Bytes4 br) { return pair(pair(tl, tr), pair(bl, br)); }
};
struct GreyFloatRule {  // the second row's right pixel before its left one
    static float pair(float a, float b) { return (a + b) * 0.5f; }
    static float quad(float tl, float tr, float bl, float br) { return (((tl + tr) + br) + bl) * 0.25f; }
};
struct FloatsRule {
    static Floats4 pair(Floats4 a, Floats4 b) {
        Floats4 r;
        for (int k = 0; k < 4; ++k) r[k] = (a[k] + b[k]) * 0.5f;
        return r;
    }
    static Floats4 quad(Floats4 tl, Floats4 tr, Floats4 bl, Floats4 br) {
        Floats4 r;
        for (int k = 0; k < 4; ++k) r[k] = (((tl[k] + tr[k]) + bl[k]) + br[k]) * 0.25f;
        return r;
    }
};

template <typename Rule, typename P>
Picture<P> reduceReference(Picture<P> p, uint32_t kx, uint32_t ky) {
    for (; kx || ky; kx -= kx ? 1 : 0, ky -= ky ? 1 : 0) {
        const bool x = kx > 0, y = ky > 0;
        Picture<P> r(x ? p.width / 2 : p.width, y ? p.height / 2 : p.height);
        for (uint64_t Y = 0; Y < r.height; ++Y)
            for (uint64_t X = 0; X < r.width; ++X) {
                if (x && y)
                    r.at(X, Y) = Rule::quad(p.at(2 * X, 2 * Y), p.at(2 * X + 1, 2 * Y), p.at(2 * X, 2 * Y + 1),
                                            p.at(2 * X + 1, 2 * Y + 1));
                else if (x)
                    r.at(X, Y) = Rule::pair(p.at(2 * X, Y), p.at(2 * X + 1, Y));
                else
                    r.at(X, Y) = Rule::pair(p.at(X, 2 * Y), p.at(X, 2 * Y + 1));
            }
        p = std::move(r);
    }
    return p;
}

// The first `width` columns of each row, as packed host bytes.
template <typename P>
std::vector<uint8_t> hostBytes(const Picture<P>& p, uint64_t width) {
    std::vector<uint8_t> bytes(width * p.height * sizeof(P));
    for (uint64_t y = 0; y < p.height; ++y)
        std::memcpy(bytes.data() + y * width * sizeof(P), p.pixels.data() + y * p.width, width * sizeof(P));
    return bytes;
}

}  // namespace quorvelin::graphtest
