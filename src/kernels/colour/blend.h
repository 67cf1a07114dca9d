// Blend kernels: a foreground laid over a background in one of 13 modes,
// weighted by mask and opacity, limited to a clip rectangle, with alpha rules
// for the colour formats.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvelin {

struct KernelTask;

enum BlendMode : uint32_t {
    BlendModeCopy = 0,
    BlendModeAdd = 1,
    BlendModeSubtract = 2,
    BlendModeMultiply = 3,
    BlendModeAddSub = 4,
    BlendModeMax = 5,
    BlendModeMin = 6,
    BlendModeCopyAllChannels = 7,
    BlendModeDivide = 8,
    BlendModeOverlay = 9,
    BlendModeScreen = 10,
    BlendModeSoftLight = 11,
    BlendModePremultipliedOver = 12,
};

enum BlendOption : uint32_t {
    BlendOptionClipRect = 0x1,
    BlendOptionHasMask = 0x2,
    BlendOptionPartialOpacity = 0x4,
    BlendOptionForegroundTranslucent = 0x8,
    BlendOptionCopyForeground = 0x10,
    BlendOptionCopyBackground = 0x20,
    BlendOptionKeepBackgroundAlpha = 0x100,
    BlendOptionForegroundAlphaWeight = 0x200,
    BlendOptionAlphaComposite = 0x400,
};

struct BlendParams {
    uint32_t opacity16;  // e | e << 16, e = trunc(opacity * 65535 + 0.5)
    uint32_t options;    // BlendOption bits from the executor
    float opacity;       // within [0, 1]
    uint32_t clamp;      // Rgba32F Add, Subtract, AddSub, Divide: clamp results to [0, 1]
    int32_t clipRect[4];  // x0, y0, x1, y1 in output pixels, half open
    // Derived by the set-up phase; tile calls only read them.
    alignas(16) uint8_t opacityVector[16];
    int32_t clipRectVector[4];
    uint32_t modeWord;
};
static_assert(offsetof(BlendParams, opacityVector) == 32, "derived fields follow, 16-byte aligned");
static_assert(sizeof(BlendParams) <= 832, "BlendParams fits the job's parameter area");

// Row bases 0xB00 + 4 * row for rows 0 to 11.
extern const int32_t blendOpcodeBase[12];

constexpr uint32_t blendOpcode(uint32_t row, uint32_t variant) { return 0xB00u + 4u * row + variant; }

void registerKernelsFamily11();

#define QUORVELIN_BLEND_ENTRY(name) \
    void name(KernelTask* task);    \
    void name##Impl(KernelTask* task);
#define QUORVELIN_BLEND_ROW(row)       \
    QUORVELIN_BLEND_ENTRY(blend##row##L16)   \
    QUORVELIN_BLEND_ENTRY(blend##row##L32F)  \
    QUORVELIN_BLEND_ENTRY(blend##row##Rgba8)
#define QUORVELIN_BLEND_COLOUR_ROW(row) QUORVELIN_BLEND_ENTRY(blend##row##Rgba8)
QUORVELIN_BLEND_ROW(Copy)
QUORVELIN_BLEND_ROW(Add)
QUORVELIN_BLEND_ROW(Subtract)
QUORVELIN_BLEND_ROW(Multiply)
QUORVELIN_BLEND_ROW(AddSub)
QUORVELIN_BLEND_ROW(Max)
QUORVELIN_BLEND_ROW(Min)
QUORVELIN_BLEND_COLOUR_ROW(CopyAllChannels)
QUORVELIN_BLEND_ROW(Divide)
QUORVELIN_BLEND_ROW(Overlay)
QUORVELIN_BLEND_ROW(Screen)
QUORVELIN_BLEND_ROW(SoftLight)
QUORVELIN_BLEND_COLOUR_ROW(PremultipliedOver)
#undef QUORVELIN_BLEND_ROW
#undef QUORVELIN_BLEND_COLOUR_ROW

// Rgba32F: one entry per row; rows 1, 2, 4 and 8 pick a clamped or an
// unclamped body by BlendParams::clamp.
QUORVELIN_BLEND_ENTRY(blendCopyRgba32F)
QUORVELIN_BLEND_ENTRY(blendMultiplyRgba32F)
QUORVELIN_BLEND_ENTRY(blendMaxRgba32F)
QUORVELIN_BLEND_ENTRY(blendMinRgba32F)
QUORVELIN_BLEND_ENTRY(blendCopyAllChannelsRgba32F)
QUORVELIN_BLEND_ENTRY(blendOverlayRgba32F)
QUORVELIN_BLEND_ENTRY(blendScreenRgba32F)
QUORVELIN_BLEND_ENTRY(blendSoftLightRgba32F)
QUORVELIN_BLEND_ENTRY(blendPremultipliedOverRgba32F)
#undef QUORVELIN_BLEND_ENTRY
#define QUORVELIN_BLEND_CLAMPED(row)                 \
    void blend##row##Rgba32F(KernelTask* task);      \
    void blend##row##Rgba32FClamped(KernelTask* task); \
    void blend##row##Rgba32FUnclamped(KernelTask* task);
QUORVELIN_BLEND_CLAMPED(Add)
QUORVELIN_BLEND_CLAMPED(Subtract)
QUORVELIN_BLEND_CLAMPED(AddSub)
QUORVELIN_BLEND_CLAMPED(Divide)
#undef QUORVELIN_BLEND_CLAMPED

// Tails, each over one whole tile. Rectangles are tile-relative x0, y0, x1, y1.
void restoreOutsideRectL16(void* out, const void* background, const int32_t rect[4]);
void restoreOutsideRectL32F(void* out, const void* background, const int32_t rect[4]);
void restoreOutsideRectRgba8(void* out, const void* background, const int32_t rect[4]);
void restoreOutsideRectRgba32F(void* out, const void* background, const int32_t rect[4]);
void copyBackgroundAlphaRgba8(void* out, const void* background);
void copyBackgroundAlphaRgba32F(void* out, const void* background);
// weights: a tile of 256 weights (step 1) or a single opacity vector (step 0);
// null when the tile is unweighted.
void compositeBlendAlphaRgba8(uint32_t tileMode, uint32_t row, void* out, const void* background,
                              const void* foreground, const uint16_t* weights, uint32_t weightStep);
void compositeBlendAlphaRgba32F(uint32_t tileMode, uint32_t row, void* out, const void* background,
                                const void* foreground, const float* weights, uint32_t weightStep);

}  // namespace quorvelin
