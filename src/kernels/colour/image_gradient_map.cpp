/*
 * Colours a grey tile by treating each grey value as a position along one row or column of a
 * second image and sampling that image bilinearly. Set-up turns the axis, the cross position and
 * the image size into 16.16 fixed-point constants and marks the state ready. The tile loop then
 * converts a grey value to a position, finds the four surrounding pixels and blends them with the
 * arithmetic of the format. Set-up has to come before tiles; if the state is not ready or the
 * image has no pixels, the output tile is left untouched.
 */
#include "kernels/colour/image_gradient_map.h"

#include <emmintrin.h>

#include <cstring>

#include "core/image.h"
#include "core/numeric.h"
#include "core/pixel_format.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

struct GradientState {
    // Has to stay first, because the state overlays the job's parameter block and set-up reads the
    // parameters from here.
    ImageGradientMapParams params;
    float alongScale;
    uint32_t axisMask;       // all ones: the line is a row
    int32_t cross;           // 16.16
    int32_t alongLimit;      // 16.16
    uint32_t alongWrapMask;
    float alongLimitF;       // alongLimit, exact in float
    uint8_t clampFlag;
    uint8_t ready;
};
static_assert(sizeof(GradientState) <= kKernelParamBytes, "state fits the job");


void setup(KernelJob* job, bool isFloat) {
    auto* st = jobParams<GradientState>(job);
    // Cleared before the checks so that an early return keeps tiles from running on constants left
    // by a previous set-up.
    st->ready = 0;
    const TiledImage* g = job->input2;
    if (isNullImage(g) || pixelFormatCode(g->format) != pixelFormatCode(job->output->format)) return;
    const bool row = st->params.axis == 0;
    const uint32_t sa = 1u << (row ? g->log2Width : g->log2Height);
    const uint32_t sc = 1u << (row ? g->log2Height : g->log2Width);
    // Full-scale grey maps to the last pixel of the line: float 1.0 gives sa - 1 in 16.16. For
    // 16-bit grey, 32767 x 2.0000610 is about 65536, so full scale there is 32767.
    st->alongScale = static_cast<float>(sa - 1) * (isFloat ? 65536.0f : 2.0000610f);
    // Axis 0 wraps round to all ones and axis 1 gives 0, which lets footprint swap the coordinates
    // by masking.
    st->axisMask = static_cast<uint32_t>(st->params.axis - 1);
    // Adding 0.5 rounds a non-negative position to the nearest 16.16 step: position 0.5 across 256
    // lines is 127.5, stored as 8355840.
    st->cross = truncToInt32(static_cast<float>(sc - 1) * 65536.0f * st->params.position + 0.5f);
    st->alongLimit = static_cast<int32_t>((sa - 1) << 16);
    st->alongWrapMask = (sa << 16) - 1;
    st->alongLimitF = static_cast<float>(st->alongLimit);
    st->clampFlag = isFloat ? (st->params.wrap == 0) : 1;
    st->ready = 1;
}

// The four neighbours of a 16.16 position, every coordinate wrapped into the
// image, and the 8-bit fractions.
struct Footprint {
    uint64_t i00, i10, i01, i11;
    uint32_t fx, fy;
};

inline Footprint footprint(const GradientState& st, const TiledImage* g, int32_t P) {
    const int32_t x = static_cast<int32_t>((static_cast<uint32_t>(P) & st.axisMask) |
                                           (static_cast<uint32_t>(st.cross) & ~st.axisMask));
    const int32_t y = static_cast<int32_t>((static_cast<uint32_t>(st.cross) & st.axisMask) |
                                           (static_cast<uint32_t>(P) & ~st.axisMask));
    const uint32_t wm = (1u << g->log2Width) - 1, hm = (1u << g->log2Height) - 1, w = g->log2Width;
    // The shift rounds negative positions down before the masks wrap them. At exactly the last
    // pixel x1 or y1 wraps to 0, but the fraction is then 0, so that far neighbour gets no weight.
    const uint32_t xi = static_cast<uint32_t>(x >> 16), yi = static_cast<uint32_t>(y >> 16);
    const uint32_t x0 = xi & wm, x1 = (xi + 1) & wm, y0 = yi & hm, y1 = (yi + 1) & hm;
    return {TiledPixelIndex(x0, y0, w), TiledPixelIndex(x1, y0, w), TiledPixelIndex(x0, y1, w),
            TiledPixelIndex(x1, y1, w), (static_cast<uint32_t>(x) & 0xFFFF) >> 8,
            (static_cast<uint32_t>(y) & 0xFFFF) >> 8};
}

// The 16.16 position of a float grey value. The product is bounded before it
// is truncated, so that large values do not overflow into the first pixel:
// clamped to the last pixel, and beyond the int32 range (exact integers there)
// truncated in 64 bits, of which the addressing reads only the residue modulo
// the line's length. NaN keeps the processor's INT32_MIN.
inline int32_t floatPosition(const GradientState& st, float v) {
    float x = v * st.alongScale;
    if (st.clampFlag) x = x > st.alongLimitF ? st.alongLimitF : x;
    int32_t P;
    if (x >= -2147483648.0f && x < 2147483648.0f)
        P = truncToInt32(x);
    else if (x != x)
        P = INT32_MIN;
    else
        P = static_cast<int32_t>(static_cast<uint64_t>(truncToInt64(x)) & st.alongWrapMask);
    // The mask acts as a modulo because the line length is a power of two. On 256 pixels a value
    // of 1.5 lands at 382.5 and wraps to 126.5: the period is 256 pixels, although 1.0 maps to
    // pixel 255.
    if (!st.clampFlag) P = static_cast<int32_t>(static_cast<uint32_t>(P) & st.alongWrapMask);
    return P;
}

inline uint32_t mulhi(uint32_t p, uint32_t a) { return ((p & 0xFFFF) * (a & 0xFFFF)) >> 16; }

inline uint16_t blendL16(uint32_t g00, uint32_t g10, uint32_t g01, uint32_t g11, uint32_t fx, uint32_t fy) {
    // Multiplying by 257 stretches a fraction of 0 to 255 over 0 to 65535 for mulhi. Both products
    // truncate separately: 1000 and 2000 with fx = 128 give 1000 - 501 + 1003 = 1502.
    const uint32_t ax = fx * 257, ay = fy * 257;
    const uint32_t top = (g00 - mulhi(g00, ax) + mulhi(g10, ax)) & 0xFFFF;
    const uint32_t bottom = (g01 - mulhi(g01, ax) + mulhi(g11, ax)) & 0xFFFF;
    return static_cast<uint16_t>(top - mulhi(top, ay) + mulhi(bottom, ay));
}

inline uint32_t blendByte(uint32_t g00, uint32_t g10, uint32_t g01, uint32_t g11, uint32_t fx, uint32_t fy) {
    const uint32_t a = fy * 257;
    // The horizontal blend keeps 8 extra bits for the vertical one. A negative difference wraps in
    // unsigned arithmetic, but the sum comes out right: 200 and 100 with fx = 128 give 51200 -
    // 12800 = 38400, which is 150 x 256.
    const uint32_t top = (256 * g00 + fx * (g10 - g00)) & 0xFFFF;
    const uint32_t bottom = (256 * g01 + fx * (g11 - g01)) & 0xFFFF;
    const uint32_t v = ((top - mulhi(top, a) + mulhi(bottom, a)) & 0xFFFF) >> 8;
    return v > 255 ? 255 : v;
}

inline float blendFloat(float g00, float g10, float g01, float g11, float fx, float fy) {
    const float top = g00 + (g10 - g00) * fx, bottom = g01 + (g11 - g01) * fx;
    return top + (bottom - top) * fy;
}

// Variants 0 to 3 are L16, L32F, Rgba8 and Rgba32F. The odd ones read float grey input and the
// even ones 16-bit grey, whatever the output's channel count.
template <uint32_t Variant>
void gradientTile(KernelTask* task) {
    constexpr bool isFloat = Variant == 1 || Variant == 3;
    KernelJob* job = task->job;
    if (task->phase & KernelTaskPhaseInit) setup(job, isFloat);
    const auto* st = jobParams<GradientState>(job);
    if (!(task->phase & KernelTaskPhaseRunTile) || !task->outputTile || !task->inputTile1 || !st->ready) return;
    const TiledImage* g = job->input2;
    if (!g->pixels) return;
    for (uint32_t k = 0; k < 256; ++k) {
        int32_t P;
        if constexpr (isFloat) {
            P = floatPosition(*st, static_cast<const float*>(task->inputTile1)[k]);
        } else {
            // At most 65535 x 32767: inside the int32 range.
            P = truncToInt32(static_cast<float>(static_cast<const uint16_t*>(task->inputTile1)[k]) * st->alongScale);
        }
        const Footprint f = footprint(*st, g, P);
        if constexpr (Variant == 0) {
            const auto* px = static_cast<const uint16_t*>(g->pixels);
            static_cast<uint16_t*>(task->outputTile)[k] = blendL16(px[f.i00], px[f.i10], px[f.i01], px[f.i11], f.fx, f.fy);
        } else if constexpr (Variant == 2) {
            const auto* px = static_cast<const uint8_t*>(g->pixels);
            auto* out = static_cast<uint8_t*>(task->outputTile) + 4 * k;
            for (uint32_t c = 0; c < 4; ++c)
                out[c] = static_cast<uint8_t>(blendByte(px[4 * f.i00 + c], px[4 * f.i10 + c], px[4 * f.i01 + c],
                                                        px[4 * f.i11 + c], f.fx, f.fy));
        } else {
            constexpr uint32_t C = Variant == 3 ? 4 : 1;
            const auto* px = static_cast<const float*>(g->pixels);
            auto* out = static_cast<float*>(task->outputTile) + C * k;
            // Here a fraction step is 1/256, so the weight of the far neighbour stops at 255/256.
            const float fx = static_cast<float>(f.fx) * 0.00390625f, fy = static_cast<float>(f.fy) * 0.00390625f;
            for (uint32_t c = 0; c < C; ++c)
                out[c] = blendFloat(px[C * f.i00 + c], px[C * f.i10 + c], px[C * f.i01 + c], px[C * f.i11 + c], fx, fy);
        }
    }
}

}  // namespace

void imageGradientMapL16(KernelTask* task) { gradientTile<0>(task); }
void imageGradientMapL32F(KernelTask* task) { gradientTile<1>(task); }
void imageGradientMapRgba8(KernelTask* task) { gradientTile<2>(task); }
void imageGradientMapRgba32F(KernelTask* task) { gradientTile<3>(task); }

void registerKernelsFamily26() {
    // The table order matches the Variant numbers of gradientTile, so an entry index and its
    // variant stay the same.
    const KernelEntry entries[4] = {imageGradientMapL16, imageGradientMapL32F, imageGradientMapRgba8,
                                    imageGradientMapRgba32F};
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyImageGradientMap);
    for (uint32_t i = 0; i < 4; ++i) table[i] = KernelDescriptor{entries[i], {0, 0}};
}

}  // namespace quorvelin
