// Kernel family 17: the directional warp. Every pixel samples the source
// bilinearly at its own position moved along one fixed direction, by an amount
// that a grey map gives pixel by pixel.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyDirectionalWarp = 17;

// At the head of the job: the source displacement per unit of map value, in
// 1/65536 pixel.
struct DirectionalWarpParams {
    float displacementX;
    float displacementY;
};
static_assert(sizeof(DirectionalWarpParams) == 8, "DirectionalWarpParams layout");
static_assert(offsetof(DirectionalWarpParams, displacementY) == 4, "DirectionalWarpParams layout");

// What the set-up writes behind the parameters; the tiles read it in place of
// the job's edge flags.
struct DirectionalWarpSetup {
    uint32_t edgeWord;   // the job's edge flags
    uint32_t clampWord;  // their two no-wrap bits: non-zero when an axis clamps
};
constexpr uint32_t kDirectionalWarpSetupOffset = sizeof(DirectionalWarpParams);
static_assert(sizeof(DirectionalWarpSetup) == 8, "DirectionalWarpSetup layout");

// Output and input 1 in the entry's format; input 2 the map (grey 16-bit for
// the integer entries, grey float for the float ones). A missing map, or one
// that is not of the output's size and that format, moves nothing.
void directionalWarpL16(KernelTask* task);
void directionalWarpL32F(KernelTask* task);
void directionalWarpRgba8(KernelTask* task);
void directionalWarpRgba32F(KernelTask* task);

void registerKernelsFamily17();

// SSE2 pieces that this family and the gradient line blur (family 20) share:
// both gather source samples one by one at tiled indices formed on four lanes.
namespace linesample {

// Tiled index parts of signed 32-bit columns and rows; the row part's tile
// row shift is log2 width + 4, given as a shift count.
inline __m128i columnPart(__m128i x) {
    return _mm_or_si128(_mm_slli_epi32(_mm_srai_epi32(x, 2), 6), _mm_and_si128(x, _mm_set1_epi32(3)));
}
inline __m128i rowPart(__m128i y, __m128i tileRowShift) {
    return _mm_or_si128(_mm_sll_epi32(_mm_srai_epi32(y, 4), tileRowShift),
                        _mm_slli_epi32(_mm_and_si128(y, _mm_set1_epi32(15)), 2));
}

// Signed lanes below 0 become 0, lanes above the limit the limit.
inline __m128i limitLanes(__m128i v, __m128i limit) {
    v = _mm_andnot_si128(_mm_srai_epi32(v, 31), v);
    const __m128i above = _mm_cmpgt_epi32(v, limit);
    return _mm_or_si128(_mm_and_si128(above, limit), _mm_andnot_si128(above, v));
}

inline __m128 lerp(__m128 a, __m128 b, __m128 t) { return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), t)); }

template <typename T>
inline T sourceAt(const uint8_t* source, uint32_t index) {
    T v;
    std::memcpy(&v, source + uint64_t{index} * sizeof(T), sizeof(T));
    return v;
}

}  // namespace linesample

}  // namespace quorvelin
