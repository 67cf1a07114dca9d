// Running blend kernels over test images, shared by the blend tests.
#pragma once

#include <cstdint>

#include "blend_model.h"
#include "kernels/colour/blend.h"
#include "kernels/image/kernel_fixture.h"
#include "kernels/kernel_registry.h"

namespace quorvelin::test::blendtest {

namespace bm = test::blendmodel;

inline constexpr uint8_t kFormats[4] = {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F};

// Single-channel formats have no alpha, so they lack these two rows; the registry holds noOpKernel
// there. A loop over rows 0 to 12 has to skip them for L16 and L32F.
inline bool rowExists(uint8_t format, uint32_t row) {
    return isColorFormat(format) || (row != BlendModeCopyAllChannels && row != BlendModePremultipliedOver);
}
inline uint8_t maskFormat(uint8_t format) {
    return format == PixelFormatL32F || format == PixelFormatRgba32F ? PixelFormatL32F : PixelFormatL16;
}
inline uint32_t channels(uint8_t format) { return isColorFormat(format) ? 4 : 1; }

// Everything is zeroed first, so the clip rectangle starts at 0, 0 and clamp stays off until a
// caller sets it. w and h become the exclusive right and bottom edges.
inline BlendParams makeParams(uint32_t options, float opacity, uint32_t w, uint32_t h) {
    BlendParams p{};
    p.options = options;
    bm::setOpacity(p, opacity);
    p.clipRect[2] = int32_t(w);
    p.clipRect[3] = int32_t(h);
    return p;
}

// Runs the kernel the registry holds for (row, format) over every tile.
inline void runBlend(uint8_t format, uint32_t row, const BlendParams& params, TestImage& out, TestImage& bg,
                     TestImage& fg, TestImage* mask) {
    // The mask pointer and option 0x2 are independent here, so a caller that wants mask weighting
    // has to give both.
    KernelJob job = test::makeJob(blendOpcode(row, KernelVariantIndex(format)), out.image(), bg.image(), fg.image(),
                                  mask ? mask->image() : nullptr);
    *jobParams<BlendParams>(&job) = params;
    test::runTiles(&job);
}

}  // namespace quorvelin::test::blendtest
