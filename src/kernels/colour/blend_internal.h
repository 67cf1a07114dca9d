// What the blend bodies of every format share.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "core/numeric.h"
#include "kernels/colour/blend.h"
#include "kernels/kernel_job.h"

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

// The option word of a colour tile after the alpha scan of its foreground
// (scan(): 1 all opaque, 2 all clear, 0 mixed) and the copy shortcut.
template <uint32_t Row, typename Scan>
inline uint32_t colourTileMode(uint32_t m, Scan scan) {
    if constexpr (Row == BlendModeCopyAllChannels || Row == BlendModePremultipliedOver)
        m &= ~uint32_t{BlendOptionForegroundAlphaWeight | BlendOptionAlphaComposite};
    // A tile already copying the background ends so whatever the scan finds.
    if (Row != BlendModeCopyAllChannels && !(m & BlendOptionCopyBackground)) {
        const uint32_t kind = scan();
        if (kind == 1)
            m &= ~uint32_t{BlendOptionForegroundAlphaWeight};
        else if (kind == 2 && (m & (BlendOptionForegroundAlphaWeight | BlendOptionAlphaComposite)))
            m = BlendOptionCopyBackground;
        else
            m |= BlendOptionForegroundTranslucent;
    }
    if constexpr (Row == BlendModeCopy || Row == BlendModeCopyAllChannels || Row == BlendModePremultipliedOver) {
        if ((m & ~uint32_t{BlendOptionClipRect | BlendOptionKeepBackgroundAlpha | BlendOptionAlphaComposite}) == 0)
            m |= BlendOptionCopyForeground;
    }
    return m;
}

inline void copyTile(void* out, const void* source, uint32_t bytes) {
    if (out != source) std::memcpy(out, source, bytes);
}

// 1/255 as the float the engine's constant holds.
inline float r255() {
    const uint32_t bits = 0x3B808081u;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// The RGBA 8-bit colour loops by [row][case][keep background alpha], null
// where no body runs the combination, the foreground alpha scan and the
// compositing tail. One
// table per vector width, giving the same results; rgba8Loops() is the one
// this processor runs.
using Rgba8Loop = void (*)(const TileFrame& t, const uint16_t* weights, uint32_t step);
constexpr uint32_t kRgba8Rows = 13, kRgba8Cases = 6;
struct Rgba8Loops {
    Rgba8Loop loop[kRgba8Rows][kRgba8Cases][2];
    uint32_t (*scan)(const void* foreground);  // 0 mixed, 1 all alpha 255, 2 all alpha 0
    // The alpha compositing tail; keepAlpha writes the background alpha.
    void (*composite)(uint32_t tileMode, uint32_t row, void* out, const void* background, const void* foreground,
                      const uint16_t* weights, uint32_t weightStep, bool keepAlpha);
};
const Rgba8Loops& rgba8LoopsSse2();
const Rgba8Loops& rgba8LoopsAvx2();
const Rgba8Loops& rgba8Loops();

// Processor reciprocal estimates, the same instruction for scalar and vector.
inline float rcp(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }
inline float rsqrt(float x) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x))); }

}  // namespace quorvelin::blend
