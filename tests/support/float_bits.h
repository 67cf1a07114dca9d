// The bits of a float and the float of some bits.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace quorvelin::testing {

inline uint32_t floatBits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}
inline float bitsFloat(uint32_t v) {
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// The binary32 bits of a binary16 code, from its value in double precision
// (exact: every half is a float); infinities and NaNs keep sign and payload.
inline uint32_t halfReferenceBits(uint16_t h) {
    const uint32_t e = (h >> 10) & 31u, m = h & 1023u, sign = (h & 0x8000u) ? 0x80000000u : 0u;
    if (e == 31) return sign | 0x7F800000u | m << 13;
    const double v = e == 0 ? std::ldexp(double(m), -24) : std::ldexp(double(1024 + m), int(e) - 25);
    return sign | floatBits(float(v));
}

}  // namespace quorvelin::testing
