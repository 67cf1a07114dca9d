/*
 * Provides what the blend kernels share: a set-up step per job, the preparation of each tile, a
 * tail that puts background pixels back outside a clip rectangle, and the kernel table of the
 * family. Set-up condenses opacity and options into a mode word and vectors inside the job's
 * BlendParams. Each tile then starts from that word and simplifies its own copy, so that a tile
 * body sees only the work its pixels need. Set-up therefore has to run before the first tile, and
 * tile calls leave the parameters alone.
 */
#include <emmintrin.h>

#include <cstring>

#include "kernels/colour/blend.h"
#include "kernels/colour/blend_internal.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_registry.h"

namespace quorvelin {

const int32_t blendOpcodeBase[12] = {0xB00, 0xB04, 0xB08, 0xB0C, 0xB10, 0xB14,
                                     0xB18, 0xB1C, 0xB20, 0xB24, 0xB28, 0xB2C};

namespace blend {
namespace {

// Opacity 0 turns the whole job into a background copy, and full opacity leaves the
// partial-opacity bit unset by this step. L32F decides this on the float itself, the other
// variants on the 15-bit value.
void setUp(KernelJob* job, uint32_t variant) {
    BlendParams* p = jobParams<BlendParams>(job);
    std::memcpy(p->clipRectVector, p->clipRect, sizeof(p->clipRect));
    // Keeps the upper 15 bits of the low half: opacity 1 gives 65535 and then 0x7fff, 0.5 gives
    // 32768 and then 16384. An e of 1 becomes 0 and counts as no opacity.
    const uint32_t a = (p->opacity16 >> 1) & 0x7fff;
    if (variant == VariantL16 || variant == VariantRgba8)
        simd::store(p->opacityVector, simd::set16(static_cast<uint16_t>(a)));
    else
        _mm_store_ps(reinterpret_cast<float*>(p->opacityVector), _mm_set1_ps(p->opacity));
    if (variant == VariantL32F) {
        if (p->opacity == 0.0f)
            p->modeWord = BlendOptionCopyBackground;
        else
            p->modeWord = (p->options & 3u) | (p->opacity != 1.0f ? BlendOptionPartialOpacity : 0u);
        return;
    }
    // The single-channel formats keep only the clip and mask bits, as the remaining options deal
    // with alpha or whole-pixel copies.
    const uint32_t options = variant == VariantL16 ? (p->options & 3u) : p->options;
    if (a == 0)
        p->modeWord = BlendOptionCopyBackground;
    else
        p->modeWord = options | (a != 0x7fff ? BlendOptionPartialOpacity : 0u);
}

// 0 mixed, 1 every value full, 2 every value zero.
uint32_t scanMask15(const void* mask) {
    const auto* m = static_cast<const uint8_t*>(mask);
    // One pass gathers the AND and the OR of all 256 weights: a bit survives in the AND only if
    // every weight has it, and is clear in the OR only if none has.
    __m128i all = _mm_set1_epi16(-1), any = _mm_setzero_si128();
    for (uint32_t i = 0; i < 512; i += 16) {
        const __m128i v = simd::load(m + i);
        all = _mm_and_si128(all, v);
        any = _mm_or_si128(any, v);
    }
    // The full test ignores the top bit of each weight, while the zero test looks at all 16 bits.
    const __m128i low = simd::set16(0x7fff);
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(all, low), low)) == 0xffff) return 1;
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, _mm_setzero_si128())) == 0xffff) return 2;
    return 0;
}

// Returns the same codes as scanMask15. Each accumulator lane stays all ones while every
// comparison holds, so a NaN weight clears both and makes the tile mixed.
uint32_t scanMaskFloat(const void* mask) {
    const auto* m = static_cast<const float*>(mask);
    __m128 one = _mm_castsi128_ps(_mm_set1_epi32(-1)), zero = one;
    for (uint32_t i = 0; i < 256; i += 4) {
        const __m128 v = _mm_loadu_ps(m + i);
        one = _mm_and_ps(one, _mm_cmpeq_ps(v, _mm_set1_ps(1.0f)));
        zero = _mm_and_ps(zero, _mm_cmpeq_ps(v, _mm_setzero_ps()));
    }
    if (_mm_movemask_ps(one) == 0xf) return 1;
    if (_mm_movemask_ps(zero) == 0xf) return 2;
    return 0;
}

}  // namespace

// Returns true only when the frame is filled and the caller has a tile to write. A task may carry
// both phases, in which case set-up runs first because the tile part reads its mode word.
bool beginTile(KernelTask* task, uint32_t variant, TileFrame* frame) {
    KernelJob* job = task->job;
    if (task->phase & KernelTaskPhaseInit) setUp(job, variant);
    if (!(task->phase & KernelTaskPhaseRunTile)) return false;
    const BlendParams* p = jobParams<BlendParams>(job);
    frame->params = p;
    frame->out = task->outputTile;
    frame->background = task->inputTile1;
    frame->foreground = task->inputTile2;
    frame->mask = task->inputTile3;
    // An image missing from the job (or of another size) has no tile; with no
    // background there is nothing to write, and the other operands fall back to
    // what leaves the background unchanged or unweighted.
    if (!frame->out || !frame->background) return false;
    // A local copy, since the simplifications below hold for this tile alone and the job's word
    // serves all its tiles.
    uint32_t m = p->modeWord;
    const int32_t ox = static_cast<int32_t>(task->tileX * 16u), oy = static_cast<int32_t>(task->tileY * 16u);
    int32_t* r = frame->rect;
    // Makes the rectangle relative to the tile: for tileX 2, clip edges 40 and 100 become 8 and
    // 68. Values below 0 or above 16 are normal and stay unclamped.
    r[0] = p->clipRectVector[0] - ox;
    r[1] = p->clipRectVector[1] - oy;
    r[2] = p->clipRectVector[2] - ox;
    r[3] = p->clipRectVector[3] - oy;
    // The rectangle is half open, so a right edge of 0 or a left edge of 16 already misses the
    // tile. A miss needs only the background, and full cover needs no clipping afterwards.
    if (m & BlendOptionClipRect) {
        if (r[0] >= 16 || r[1] >= 16 || r[2] <= 0 || r[3] <= 0)
            m = BlendOptionCopyBackground;
        else if (r[0] <= 0 && r[1] <= 0 && r[2] >= 16 && r[3] >= 16)
            m &= ~uint32_t{BlendOptionClipRect};
    }
    // Must come before the scan, which reads the mask tile. A tile already reduced to a background
    // copy has no mask bit and skips both steps.
    if ((m & BlendOptionHasMask) && !frame->mask) m &= ~uint32_t{BlendOptionHasMask};
    if (m & BlendOptionHasMask) {
        const bool floatMask = variant == VariantL32F || variant == VariantRgba32F;
        const uint32_t scan = floatMask ? scanMaskFloat(frame->mask) : scanMask15(frame->mask);
        if (scan == 1)
            m &= ~uint32_t{BlendOptionHasMask};
        else if (scan == 2)
            m = BlendOptionCopyBackground;
    }
    // Placed last so that a missing foreground overrides whatever the clip and mask tests chose.
    if (!frame->foreground) m = BlendOptionCopyBackground;
    frame->mode = m;
    return true;
}

}  // namespace blend

namespace {
template <uint32_t PixelBytes>
void restoreOutsideRect(void* out, const void* background, const int32_t rect[4]) {
    auto* o = static_cast<uint8_t*>(out);
    const auto* b = static_cast<const uint8_t*>(background);
    for (int32_t y = 0; y < 16; ++y) {
        // An empty or inverted rectangle contains no pixel, so the whole tile goes back to
        // background.
        const bool rowInside = rect[1] <= y && y < rect[3];
        for (int32_t x = 0; x < 16; ++x) {
            if (rowInside && rect[0] <= x && x < rect[2]) continue;
            // A tile is stored as four strips, each 4 pixels wide and 16 rows high, 64 pixels in
            // all. Pixel x = 6, y = 3 is at 2 + 12 + 64 = 78.
            const uint32_t i = static_cast<uint32_t>((x & 3) + 4 * y + 64 * (x >> 2));
            std::memcpy(o + i * PixelBytes, b + i * PixelBytes, PixelBytes);
        }
    }
}
}  // namespace

// The wrappers differ only in bytes per pixel. L32F and Rgba8 both use 4, since the copy does not
// interpret the pixels.
void restoreOutsideRectL16(void* out, const void* background, const int32_t rect[4]) {
    restoreOutsideRect<2>(out, background, rect);
}
void restoreOutsideRectL32F(void* out, const void* background, const int32_t rect[4]) {
    restoreOutsideRect<4>(out, background, rect);
}
void restoreOutsideRectRgba8(void* out, const void* background, const int32_t rect[4]) {
    restoreOutsideRect<4>(out, background, rect);
}
void restoreOutsideRectRgba32F(void* out, const void* background, const int32_t rect[4]) {
    restoreOutsideRect<16>(out, background, rect);
}

void registerKernelsFamily11() {
    KernelDescriptor* t = kernelFamilyTable(11);
    // Gives every slot a complete descriptor first; the last loop then replaces just the entry.
    for (uint32_t i = 0; i < 52; ++i) t[i] = KernelDescriptor{noOpKernel, {0, 0}};
    // The order is fixed by blendOpcode: index 4 * row + variant, with rows numbered as in
    // BlendMode. blendMaxRgba8, row 5 and column 2, is entry 22, matching opcode 0xB16. Rows 7 and
    // 12 exist only for the colour formats and hold no-ops in their first two columns.
    const KernelEntry entries[52] = {
        blendCopyL16,         blendCopyL32F,         blendCopyRgba8,              blendCopyRgba32F,
        blendAddL16,          blendAddL32F,          blendAddRgba8,               blendAddRgba32F,
        blendSubtractL16,     blendSubtractL32F,     blendSubtractRgba8,          blendSubtractRgba32F,
        blendMultiplyL16,     blendMultiplyL32F,     blendMultiplyRgba8,          blendMultiplyRgba32F,
        blendAddSubL16,       blendAddSubL32F,       blendAddSubRgba8,            blendAddSubRgba32F,
        blendMaxL16,          blendMaxL32F,          blendMaxRgba8,               blendMaxRgba32F,
        blendMinL16,          blendMinL32F,          blendMinRgba8,               blendMinRgba32F,
        noOpKernel,           noOpKernel,            blendCopyAllChannelsRgba8,   blendCopyAllChannelsRgba32F,
        blendDivideL16,       blendDivideL32F,       blendDivideRgba8,            blendDivideRgba32F,
        blendOverlayL16,      blendOverlayL32F,      blendOverlayRgba8,           blendOverlayRgba32F,
        blendScreenL16,       blendScreenL32F,       blendScreenRgba8,            blendScreenRgba32F,
        blendSoftLightL16,    blendSoftLightL32F,    blendSoftLightRgba8,         blendSoftLightRgba32F,
        noOpKernel,           noOpKernel,            blendPremultipliedOverRgba8, blendPremultipliedOverRgba32F,
    };
    for (uint32_t i = 0; i < 52; ++i) t[i].entry = entries[i];
}

}  // namespace quorvelin
