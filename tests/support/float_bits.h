// The bits of a float and the float of some bits.
#pragma once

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

}  // namespace quorvelin::testing
