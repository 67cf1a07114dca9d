// Kernel family 2: emboss, a source image lit by the slope of a grey height
// image along a light direction.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyEmboss = 2;

// Grey 16-bit output, grey 16-bit height.
struct EmbossL16Params {
    uint32_t lightX;  // low 16 bits: signed unit light direction x, 15-bit fixed point
    uint32_t lightY;
    float highlightGain;  // 2 x light length x highlight
    float shadowGain;     // 2 x light length x (1 - shadow)
};
static_assert(sizeof(EmbossL16Params) == 16, "EmbossL16Params layout");
static_assert(offsetof(EmbossL16Params, highlightGain) == 8 && offsetof(EmbossL16Params, shadowGain) == 12,
              "EmbossL16Params layout");

// RGBA 8-bit output, grey 16-bit height.
struct EmbossRgba8Params {
    int32_t lightX;  // 8.8 fixed point
    int32_t lightY;
    uint32_t highlightColor;    // bytes R, G, B, 0
    uint32_t shadowComplement;  // bytes 255 - R, 255 - G, 255 - B, 0 of the shadow
};
static_assert(sizeof(EmbossRgba8Params) == 16, "EmbossRgba8Params layout");
static_assert(offsetof(EmbossRgba8Params, highlightColor) == 8 && offsetof(EmbossRgba8Params, shadowComplement) == 12,
              "EmbossRgba8Params layout");

// Grey float output, grey float height.
struct EmbossL32FParams {
    float lightX;
    float lightY;
    float highlightGain;
    float shadowGain;     // 1 - shadow
    int32_t clampToUnit;  // non-zero: results clamped to [0, 1]
};
static_assert(sizeof(EmbossL32FParams) == 20, "EmbossL32FParams layout");
static_assert(offsetof(EmbossL32FParams, shadowGain) == 12 && offsetof(EmbossL32FParams, clampToUnit) == 16,
              "EmbossL32FParams layout");

// RGBA float output, grey float height.
struct EmbossRgba32FParams {
    float highlightGain[4];  // R, G, B, A
    float shadowGain[4];     // 1 - shadow R, G, B; 0 for alpha
    float lightX;
    float lightY;
    int32_t clampToUnit;
};
static_assert(sizeof(EmbossRgba32FParams) == 44, "EmbossRgba32FParams layout");
static_assert(offsetof(EmbossRgba32FParams, shadowGain) == 16 && offsetof(EmbossRgba32FParams, lightX) == 32 &&
                  offsetof(EmbossRgba32FParams, lightY) == 36 && offsetof(EmbossRgba32FParams, clampToUnit) == 40,
              "EmbossRgba32FParams layout");

// The family's parameter block at the head of a job, in the layout of the
// output's format.
union EmbossParams {
    EmbossL16Params l16;
    EmbossL32FParams l32f;
    EmbossRgba8Params rgba8;
    EmbossRgba32FParams rgba32f;
};
static_assert(sizeof(EmbossParams) == 44, "EmbossParams layout");

// Entries in KernelVariantIndex order.
void embossL16(KernelTask* task);
void embossL32F(KernelTask* task);
void embossRgba8(KernelTask* task);
void embossRgba32F(KernelTask* task);

void registerKernelsFamily2();

}  // namespace quorvelin
