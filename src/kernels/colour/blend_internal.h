// What the blend bodies of every format share.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "graph/kernel_dispatch.h"
#include "kernels/colour/blend.h"

namespace quorvelin::blend {

enum Variant : uint32_t { VariantL16 = 0, VariantL32F = 1, VariantRgba8 = 2, VariantRgba32F = 3 };

constexpr uint32_t kTileBytes[4] = {512, 1024, 1024, 4096};

struct TileFrame {
    const BlendParams* params;
    uint32_t mode;
    int32_t rect[4];
    void* out;
    const void* background;
    const void* foreground;
    const void* mask;
};

// Runs the set-up when the phase asks for it; for a tile call, fills the frame
// after the clip and mask shortcuts and returns true.
bool beginTile(KernelTask* task, uint32_t variant, TileFrame* frame);

inline void copyTile(void* out, const void* source, uint32_t bytes) {
    if (out != source) std::memcpy(out, source, bytes);
}

// Processor reciprocal estimates, the same instruction for scalar and vector.
inline float rcp(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }
inline float rsqrt(float x) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x))); }
// Truncating conversion with the processor's INT_MIN for NaN and overflow.
inline int32_t truncToInt(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }

}  // namespace quorvelin::blend
