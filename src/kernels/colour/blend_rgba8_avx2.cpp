// RGBA 8-bit blend loops in AVX2, eight pixels per step: the shared lane
// arithmetic at twice the width. Unpacks and packs work within 128-bit
// halves, so each half holds the pixels the SSE2 form would.
#include <immintrin.h>

#include <cstdint>
#include <utility>

#include "kernels/colour/blend.h"
#include "kernels/colour/blend_internal.h"

// Every function defined from here on is AVX2 code; the headers above keep
// the baseline target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

#include "kernels/colour/blend_rgba8_lanes.h"

namespace quorvelin {
namespace {

// Maps the operations that rgba8::Lanes expects onto 256-bit intrinsics and publishes the
// resulting loop table. The lanes header is included after the target switch, so its templates are
// compiled here as AVX2 code. The accessor at the end is defined after the switch is undone, so
// fetching the table needs no AVX2, while calling through it does. Callers reach it through
// rgba8Loops, which tests the processor first.
struct Avx2 {
    using V = __m256i;
    using F = __m256;
    // The 256 pixels of a tile divide evenly by eight, so the loops need no remainder step.
    static constexpr uint32_t kLanes16 = 16, kPixels = 8;
    static V add16(V a, V b) { return _mm256_add_epi16(a, b); }
    static V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
    static V mulhi(V a, V b) { return _mm256_mulhi_epu16(a, b); }
    static V mullo(V a, V b) { return _mm256_mullo_epi16(a, b); }
    static V shl16(V a, int n) { return _mm256_slli_epi16(a, n); }
    static V shr16(V a, int n) { return _mm256_srli_epi16(a, n); }
    static V cmpgt16(V a, V b) { return _mm256_cmpgt_epi16(a, b); }
    static V cmpeq16(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
    static V min16(V a, V b) { return _mm256_min_epi16(a, b); }
    static V max16(V a, V b) { return _mm256_max_epi16(a, b); }
    static V subsu16(V a, V b) { return _mm256_subs_epu16(a, b); }
    static V adds16(V a, V b) { return _mm256_adds_epi16(a, b); }
    static V addsu16(V a, V b) { return _mm256_adds_epu16(a, b); }
    static V and_(V a, V b) { return _mm256_and_si256(a, b); }
    static V or_(V a, V b) { return _mm256_or_si256(a, b); }
    static V andnot(V a, V b) { return _mm256_andnot_si256(a, b); }
    static V k16(int v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
    static V zero() { return _mm256_setzero_si256(); }
    // Both shuffles act within 128-bit halves, so the alpha of four pixels is spread, each over
    // its own four lanes.
    static V splatAlpha(V v) { return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, 0xff), 0xff); }
    static V alphaLanes() { return _mm256_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0, -1, 0, 0, 0); }
    // Takes lanes 0 to 3 and 8 to 11; highFloats takes 4 to 7 and 12 to 15. truncPack also works
    // by halves and so restores the lane order.
    static F lowFloats(V v) { return _mm256_cvtepi32_ps(_mm256_unpacklo_epi16(v, _mm256_setzero_si256())); }
    static F highFloats(V v) { return _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(v, _mm256_setzero_si256())); }
    static F setf(float x) { return _mm256_set1_ps(x); }
    static F fadd(F a, F b) { return _mm256_add_ps(a, b); }
    static F fmul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F frcp(F a) { return _mm256_rcp_ps(a); }
    static V truncPack(F lo, F hi) { return _mm256_packs_epi32(_mm256_cvttps_epi32(lo), _mm256_cvttps_epi32(hi)); }
    // Faults unless the address is a multiple of 32, which is why the buffer in vsoftLight has
    // that alignment.
    static void storeAligned(uint16_t* p, V v) { _mm256_store_si256(reinterpret_cast<V*>(p), v); }
    static V loadAligned(const uint16_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
    // Unaligned access, so tile buffers need no 32-byte alignment.
    static V load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
    static void store(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
    static V unpackLow(V x) { return _mm256_unpacklo_epi8(x, _mm256_setzero_si256()); }
    static V unpackHigh(V x) { return _mm256_unpackhi_epi8(x, _mm256_setzero_si256()); }
    static V addsu8(V a, V b) { return _mm256_adds_epu8(a, b); }
    // Undoes unpackLow and unpackHigh without a permute: 0, 1 | 4, 5 and 2, 3 | 6, 7 become 0 to 3
    // | 4 to 7.
    static V packBytes(V a, V b) { return _mm256_packus_epi16(a, b); }
    // The opacity vector covers two pixels; both halves hold it.
    static V opacityWeights(const uint16_t* w) {
        // Reads just 16 bytes; a full-width load would run past an eight-weight vector.
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
    }
    // Eight pixels' weights: pixels 0, 1 | 4, 5 in the first vector and
    // 2, 3 | 6, 7 in the second, as the byte unpacks place them.
    static void pixelWeights(const uint16_t* weights, V* first, V* second) {
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights));
        // The first argument becomes the upper half, so weights 4 to 7 go there, each doubled. The
        // 32-bit unpacks double them again to fill a pixel's four lanes.
        const V d = _mm256_set_m128i(_mm_unpackhi_epi16(p, p), _mm_unpacklo_epi16(p, p));
        *first = _mm256_unpacklo_epi32(d, d);
        *second = _mm256_unpackhi_epi32(d, d);
    }
    static V backgroundAlpha(V pixels, V background) {
        const V alpha = alphaBytes();
        return _mm256_or_si256(_mm256_andnot_si256(alpha, pixels), _mm256_and_si256(alpha, background));
    }
    static V alphaBytes() { return _mm256_set1_epi32(static_cast<int32_t>(0xff000000u)); }
    // The mask has 32 bits, one per byte, so full equality reads as -1 in a signed int.
    static bool same(V a, V b) { return _mm256_movemask_epi8(_mm256_cmpeq_epi8(a, b)) == -1; }
};

// Built at compile time, so no AVX2 instruction runs at start-up to fill it.
constexpr blend::Rgba8Loops kLoops = rgba8::Lanes<Avx2>::table();

}  // namespace
}  // namespace quorvelin

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace quorvelin {
const blend::Rgba8Loops& blend::rgba8LoopsAvx2() { return kLoops; }
}  // namespace quorvelin
