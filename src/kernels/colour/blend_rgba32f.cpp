// RGBA float blend bodies: one pixel per vector, alpha in lane 3.
#include <emmintrin.h>

#include "kernels/colour/blend.h"
#include "kernels/colour/blend_internal.h"
#include "kernels/image/simd.h"

namespace quorvelin {
namespace {

using blend::TileFrame;

// Blends float RGBA tiles of 256 pixels, one pixel at a time. A scan of the foreground alpha first
// narrows the option word and can reduce the tile to a plain copy. Otherwise mask and opacity
// merge into one weight per pixel, and a loop built for the row and weighting writes colour and
// alpha. With alpha compositing on, that loop leaves an unweighted blend in the output tile and a
// second pass reads it back from there, so their order matters. The clip rectangle is dealt with
// last.
enum ColourCase : uint32_t { CaseUnweighted, CaseWeighted, CaseAlphaWeight, CaseAlphaAndWeight };

// Selects bit by bit, so each lane of the mask must be all ones or all zeros.
inline __m128 selectF(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}
inline __m128 alphaLane() { return _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, -1)); }
inline __m128 splatAlpha(__m128 v) { return _mm_shuffle_ps(v, v, 0xff); }

// B(b, f) unweighted, or its weighted form with colour weight wc.
template <uint32_t Row, bool Weighted>
inline __m128 rowRgba32F(__m128 b, __m128 f, __m128 wc) {
    // The formula runs on all four lanes, alpha included. Only CopyAllChannels keeps lane 3 of the
    // result; for the other rows the loop replaces it with a separately computed alpha.
    const __m128 one = _mm_set1_ps(1.0f);
    auto mix = [&](__m128 v) { return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(v, b), wc), b); };
    __m128 v;
    if constexpr (Row == BlendModeCopy || Row == BlendModeCopyAllChannels) {
        if constexpr (Weighted) return _mm_add_ps(_mm_mul_ps(wc, _mm_sub_ps(f, b)), b);
        v = f;
    } else if constexpr (Row == BlendModeAdd) {
        v = _mm_add_ps(f, b);
    } else if constexpr (Row == BlendModeSubtract) {
        v = _mm_sub_ps(b, f);
    } else if constexpr (Row == BlendModeMultiply) {
        v = _mm_mul_ps(f, b);
    } else if constexpr (Row == BlendModeAddSub) {
        v = _mm_sub_ps(_mm_add_ps(_mm_add_ps(f, f), b), one);
    } else if constexpr (Row == BlendModeMax) {
        v = _mm_max_ps(b, f);
    } else if constexpr (Row == BlendModeMin) {
        v = _mm_min_ps(b, f);
    } else if constexpr (Row == BlendModeDivide) {
        // Tested per channel: a zero divisor yields about 16777216 in that channel alone, whatever
        // b holds, and the others divide normally.
        const __m128 zero = _mm_cmpeq_ps(f, _mm_setzero_ps());
        const __m128 n = selectF(zero, _mm_set1_ps(16777216.0f), b);
        const __m128 d = selectF(zero, one, f);
        v = _mm_mul_ps(_mm_rcp_ps(d), n);
    } else if constexpr (Row == BlendModeOverlay) {
        const __m128 fb = _mm_mul_ps(f, b);
        const __m128 g = _mm_mul_ps(_mm_sub_ps(one, f), _mm_sub_ps(one, b));
        v = selectF(_mm_cmplt_ps(b, _mm_set1_ps(0.5f)), _mm_add_ps(fb, fb), _mm_sub_ps(one, _mm_add_ps(g, g)));
    } else if constexpr (Row == BlendModeScreen) {
        v = _mm_sub_ps(_mm_add_ps(f, b), _mm_mul_ps(f, b));
    } else if constexpr (Row == BlendModeSoftLight) {
        const __m128 fb = _mm_mul_ps(f, b);
        const __m128 h = _mm_add_ps(fb, fb);
        const __m128 ff = _mm_add_ps(f, f);
        const __m128 low = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, ff), _mm_mul_ps(b, b)), h);
        const __m128 high = _mm_add_ps(_mm_mul_ps(_mm_rcp_ps(_mm_rsqrt_ps(b)), _mm_sub_ps(ff, one)),
                                       _mm_sub_ps(_mm_add_ps(b, b), h));
        v = selectF(_mm_cmplt_ps(f, _mm_set1_ps(0.5f)), low, high);
    } else {
        static_assert(Row == BlendModePremultipliedOver);
        // The foreground colour is added without multiplying by its alpha again; only the
        // background is scaled, by 1 - af.
        v = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, splatAlpha(f)), b), f);
    }
    return Weighted ? mix(v) : v;
}

// With KeepAlpha the background alpha is written here rather than by a
// second pass over the tile.
template <uint32_t Row, bool Clamp, uint32_t Case, bool KeepAlpha>
void loopRgba32F(const TileFrame& t, const float* weights, uint32_t step) {
    const auto* b = static_cast<const float*>(t.background);
    const auto* f = static_cast<const float*>(t.foreground);
    auto* o = static_cast<float*>(t.out);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 lane = alphaLane();
    for (uint32_t i = 0; i < 256; ++i) {
        const __m128 bv = _mm_loadu_ps(b + 4 * i), fv = _mm_loadu_ps(f + 4 * i);
        __m128 r;
        if constexpr (Row == BlendModeCopyAllChannels) {
            // Alpha is weighted like the colours here. This path always reads weights, so it must
            // not run with a null pointer; the body never starts it for an unweighted tile. With
            // step 0 every pixel reads weights[0].
            r = rowRgba32F<Row, true>(bv, fv, _mm_set1_ps(weights[i * step]));
        } else {
            const __m128 ab = splatAlpha(bv), af = splatAlpha(fv);
            // The output alpha is ab + af * (1 - ab), with the second term also scaled by the
            // weight if there is one. For ab = af = 0.5 it is 0.75, and with a weight of 0.5 it is
            // 0.625.
            const __m128 inverse = _mm_sub_ps(one, ab);
            __m128 colour, alpha;
            if constexpr (Case == CaseUnweighted) {
                colour = rowRgba32F<Row, false>(bv, fv, one);
                alpha = _mm_add_ps(_mm_mul_ps(af, inverse), ab);
            } else {
                // CaseAlphaWeight has no mask or opacity, so weights is null there and must not be
                // read.
                const __m128 w = Case == CaseAlphaWeight ? one : _mm_set1_ps(weights[i * step]);
                if constexpr (Case == CaseWeighted) {
                    colour = rowRgba32F<Row, true>(bv, fv, w);
                    alpha = _mm_add_ps(_mm_mul_ps(af, _mm_mul_ps(inverse, w)), ab);
                } else if constexpr (Case == CaseAlphaWeight) {
                    colour = rowRgba32F<Row, true>(bv, fv, af);
                    alpha = _mm_add_ps(_mm_mul_ps(inverse, af), ab);
                } else {
                    colour = rowRgba32F<Row, true>(bv, fv, _mm_mul_ps(w, af));
                    alpha = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(inverse, w), af), ab);
                }
            }
            r = selectF(lane, alpha, colour);
        }
        if constexpr (Clamp) r = simd::clampNanToZero(r);
        // Comes after the clamp so that the background alpha is stored exactly as it was read.
        if constexpr (KeepAlpha) r = selectF(lane, bv, r);
        _mm_storeu_ps(o + 4 * i, r);
    }
}

// Turns the run-time flag into a template argument, so the choice is made once per tile and not
// per pixel.
template <uint32_t Row, bool Clamp, uint32_t Case>
void loopRgba32F(const TileFrame& t, const float* weights, uint32_t step, bool keepAlpha) {
    if (keepAlpha)
        loopRgba32F<Row, Clamp, Case, true>(t, weights, step);
    else
        loopRgba32F<Row, Clamp, Case, false>(t, weights, step);
}

// Source pixels with the background's alpha.
void copyWithBackgroundAlpha(void* out, const void* source, const void* background) {
    auto* o = static_cast<float*>(out);
    const auto* s = static_cast<const float*>(source);
    const auto* b = static_cast<const float*>(background);
    // out may be the same tile as source: each pixel is loaded in full before it is stored.
    const __m128 lane = alphaLane();
    for (uint32_t i = 0; i < 256; ++i)
        _mm_storeu_ps(o + 4 * i, selectF(lane, _mm_loadu_ps(b + 4 * i), _mm_loadu_ps(s + 4 * i)));
}

// 0 mixed, 1 every foreground alpha 1.0, 2 every one 0.0.
uint32_t scanAlpha(const float* f) {
    // Both masks start all ones and can only lose bits, so one differing alpha rules out that
    // answer for its lane. A NaN alpha equals neither value and makes the tile mixed.
    __m128 opaque = _mm_castsi128_ps(_mm_set1_epi32(-1)), clear = opaque;
    for (uint32_t i = 0; i < 256; i += 4) {
        const float* p = f + 4 * i;
        // Gathers four alphas into one vector. Each unpackhi gives (z0, z1, w0, w1) for its two
        // pixels, and 0xEE takes the upper half of both, leaving w0 to w3 in order.
        const __m128 a = _mm_shuffle_ps(_mm_unpackhi_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4)),
                                        _mm_unpackhi_ps(_mm_loadu_ps(p + 8), _mm_loadu_ps(p + 12)), 0xEE);
        opaque = _mm_and_ps(opaque, _mm_cmpeq_ps(a, _mm_set1_ps(1.0f)));
        clear = _mm_and_ps(clear, _mm_cmpeq_ps(a, _mm_setzero_ps()));
    }
    return _mm_movemask_ps(opaque) == 0xf ? 1 : _mm_movemask_ps(clear) == 0xf ? 2 : 0;
}

template <uint32_t Row, bool Clamp>
void bodyRgba32F(KernelTask* task) {
    TileFrame t;
    if (!blend::beginTile(task, blend::VariantRgba32F, &t)) return;
    // The scan reads the whole tile, so it is passed as a callable and skipped for CopyAllChannels
    // or when the background is already to be copied. A fully clear foreground can reduce the word
    // to CopyBackground alone; dropping the clip bit is harmless then, as every pixel is
    // background.
    uint32_t m =
        blend::colourTileMode<Row>(t.mode, [&] { return scanAlpha(static_cast<const float*>(t.foreground)); });
    if (m & BlendOptionCopyForeground) {
        if (m & BlendOptionKeepBackgroundAlpha)
            copyWithBackgroundAlpha(t.out, t.foreground, t.background);
        else
            blend::copyTile(t.out, t.foreground, 4096);
    } else if (m & BlendOptionCopyBackground) {
        // The background brings its own alpha, so KeepBackgroundAlpha needs no separate handling
        // here.
        blend::copyTile(t.out, t.background, 4096);
    } else {
        // Holds the mask and opacity products. weights may point into it, so it has to outlive
        // both the loop and the compositing pass.
        alignas(16) float scratch[256];
        const float* weights = nullptr;
        uint32_t step = 0;
        const auto* opacity = reinterpret_cast<const float*>(t.params->opacityVector);
        if ((m & BlendOptionHasMask) && (m & BlendOptionPartialOpacity)) {
            const auto* mask = static_cast<const float*>(t.mask);
            const __m128 a = _mm_load_ps(opacity);
            for (uint32_t i = 0; i < 256; i += 4) _mm_store_ps(scratch + i, _mm_mul_ps(_mm_loadu_ps(mask + i), a));
            weights = scratch;
            step = 1;
        } else if (m & BlendOptionHasMask) {
            weights = static_cast<const float*>(t.mask);
            step = 1;
        } else if (m & BlendOptionPartialOpacity) {
            // step stays 0, so the first element of opacityVector serves every pixel.
            weights = opacity;
        }
        // From here on HasMask means that weights is set, whether it came from the mask, the
        // opacity or both. This must follow the selection above, which still needs the two bits
        // apart.
        if (m & BlendOptionPartialOpacity) m = (m & ~uint32_t{BlendOptionPartialOpacity}) | BlendOptionHasMask;
        const bool weighted = m & BlendOptionHasMask;
        uint32_t colourCase = CaseUnweighted;
        // Compositing applies the weight and the foreground alpha itself, so the loop must produce
        // the plain blend or both would count twice.
        if (m & BlendOptionAlphaComposite)
            colourCase = CaseUnweighted;
        else if (m & BlendOptionForegroundAlphaWeight)
            colourCase = weighted ? CaseAlphaAndWeight : CaseAlphaWeight;
        else if (weighted)
            colourCase = CaseWeighted;
        // The Copy branch of the compositing pass works from the two inputs and never reads the
        // output tile, so a loop before it would be wasted.
        const bool bodyWrites = !(Row == BlendModeCopy && (m & BlendOptionAlphaComposite));
        // Compositing writes the alpha last: the background's follows it.
        const bool loopKeepsAlpha = (m & BlendOptionKeepBackgroundAlpha) && !(m & BlendOptionAlphaComposite);
        if (bodyWrites) {
            switch (colourCase) {
                case CaseUnweighted:
                    if constexpr (Row != BlendModeCopyAllChannels) loopRgba32F<Row, Clamp, CaseUnweighted>(t, weights, step, loopKeepsAlpha);
                    break;
                case CaseWeighted: loopRgba32F<Row, Clamp, CaseWeighted>(t, weights, step, loopKeepsAlpha); break;
                case CaseAlphaWeight:
                    // colourTileMode clears the foreground alpha weight for these two rows, so
                    // this case cannot arise and no loop is built for it.
                    if constexpr (Row != BlendModePremultipliedOver && Row != BlendModeCopyAllChannels)
                        loopRgba32F<Row, Clamp, CaseAlphaWeight>(t, weights, step, loopKeepsAlpha);
                    break;
                default:
                    if constexpr (Row != BlendModePremultipliedOver && Row != BlendModeCopyAllChannels)
                        loopRgba32F<Row, Clamp, CaseAlphaAndWeight>(t, weights, step, loopKeepsAlpha);
                    break;
            }
        }
        if (m & BlendOptionAlphaComposite)
            compositeBlendAlphaRgba32F(m, Row, t.out, t.background, t.foreground, weights, step);
    }
    // The copies and the loops have written the background alpha already.
    if ((m & BlendOptionKeepBackgroundAlpha) && (m & BlendOptionAlphaComposite) &&
        !(m & (BlendOptionCopyForeground | BlendOptionCopyBackground)))
        copyBackgroundAlphaRgba32F(t.out, t.background);
    if (m & BlendOptionClipRect) restoreOutsideRectRgba32F(t.out, t.background, t.rect);
}

}  // namespace

void copyBackgroundAlphaRgba32F(void* out, const void* background) { copyWithBackgroundAlpha(out, out, background); }

void compositeBlendAlphaRgba32F(uint32_t tileMode, uint32_t row, void* out, const void* background,
                                const void* foreground, const float* weights, uint32_t weightStep) {
    auto* o = static_cast<float*>(out);
    const auto* b = static_cast<const float*>(background);
    const auto* f = static_cast<const float*>(foreground);
    // Needs both an option bit and a pointer, so a null weights counts as unweighted.
    const bool weighted = (tileMode & (BlendOptionHasMask | BlendOptionPartialOpacity)) && weights;
    const bool translucent = tileMode & BlendOptionForegroundTranslucent;
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 lane = alphaLane();
    for (uint32_t i = 0; i < 256; ++i) {
        const __m128 bv = _mm_loadu_ps(b + 4 * i), fv = _mm_loadu_ps(f + 4 * i);
        const __m128 ab = splatAlpha(bv), af = splatAlpha(fv);
        // as is the effective source alpha. Without the translucent bit the foreground alpha is
        // taken as 1 and not read into it.
        __m128 as = one;
        if (weighted && translucent)
            as = _mm_mul_ps(_mm_set1_ps(weights[i * weightStep]), af);
        else if (translucent)
            as = af;
        else if (weighted)
            as = _mm_set1_ps(weights[i * weightStep]);
        __m128 colour, ao;
        if (row == BlendModeCopy) {
            // Source over background, divided by the resulting alpha to give unpremultiplied
            // colour. For ab = as = 0.5, kb is 0.25 and ao is 0.75, so the colour is about (0.25 *
            // bv + 0.5 * fv) / 0.75.
            const __m128 kb = _mm_mul_ps(_mm_sub_ps(one, as), ab);
            ao = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, ab), as), ab);
            colour = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(kb, bv), _mm_mul_ps(as, fv)), _mm_rcp_ps(ao));
            // Where ao is 0 the reciprocal is infinite and the product NaN, so the background
            // colour is kept.
            colour = selectF(_mm_cmpgt_ps(ao, _mm_setzero_ps()), colour, bv);
        } else if (weighted || translucent) {
            const __m128 B = _mm_loadu_ps(o + 4 * i);
            // The blend B counts where both layers cover, the background where only it does, and
            // the foreground where only it does. The three shares add up to ao: with ab = as = 0.5
            // each is 0.25 and ao is 0.75.
            const __m128 kB = _mm_mul_ps(as, ab);
            const __m128 kb = _mm_sub_ps(ab, kB);
            const __m128 kf = _mm_mul_ps(_mm_sub_ps(one, ab), as);
            ao = _mm_add_ps(kf, ab);
            colour = _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(B, kB), _mm_mul_ps(bv, kb)), _mm_mul_ps(fv, kf)),
                                _mm_rcp_ps(ao));
            colour = selectF(_mm_cmpgt_ps(ao, _mm_setzero_ps()), colour, bv);
        } else {
            const __m128 B = _mm_loadu_ps(o + 4 * i);
            // With as = 1 the background share vanishes and ao is 1, so no division is needed.
            colour = _mm_add_ps(_mm_mul_ps(B, ab), _mm_mul_ps(_mm_sub_ps(one, ab), fv));
            ao = one;
        }
        _mm_storeu_ps(o + 4 * i, selectF(lane, ao, colour));
    }
}

// These entry points build the body with Clamp false and do not look at the clamp parameter; only
// the rows of the second macro choose between two bodies by it.
#define QUORVELIN_RGBA32F_BLEND(name, row)                                          \
    void blend##name##Rgba32FImpl(KernelTask* task) { bodyRgba32F<row, false>(task); } \
    void blend##name##Rgba32F(KernelTask* task) { blend##name##Rgba32FImpl(task); }
QUORVELIN_RGBA32F_BLEND(Copy, BlendModeCopy)
QUORVELIN_RGBA32F_BLEND(Multiply, BlendModeMultiply)
QUORVELIN_RGBA32F_BLEND(Max, BlendModeMax)
QUORVELIN_RGBA32F_BLEND(Min, BlendModeMin)
QUORVELIN_RGBA32F_BLEND(CopyAllChannels, BlendModeCopyAllChannels)
QUORVELIN_RGBA32F_BLEND(Overlay, BlendModeOverlay)
QUORVELIN_RGBA32F_BLEND(Screen, BlendModeScreen)
QUORVELIN_RGBA32F_BLEND(SoftLight, BlendModeSoftLight)
QUORVELIN_RGBA32F_BLEND(PremultipliedOver, BlendModePremultipliedOver)
#undef QUORVELIN_RGBA32F_BLEND

#define QUORVELIN_RGBA32F_CLAMPED(name, row)                                                    \
    void blend##name##Rgba32FClamped(KernelTask* task) { bodyRgba32F<row, true>(task); }       \
    void blend##name##Rgba32FUnclamped(KernelTask* task) { bodyRgba32F<row, false>(task); }    \
    void blend##name##Rgba32F(KernelTask* task) {                                               \
        if (jobParams<BlendParams>(task->job)->clamp)                                           \
            blend##name##Rgba32FClamped(task);                                                  \
        else                                                                                    \
            blend##name##Rgba32FUnclamped(task);                                                \
    }
QUORVELIN_RGBA32F_CLAMPED(Add, BlendModeAdd)
QUORVELIN_RGBA32F_CLAMPED(Subtract, BlendModeSubtract)
QUORVELIN_RGBA32F_CLAMPED(AddSub, BlendModeAddSub)
QUORVELIN_RGBA32F_CLAMPED(Divide, BlendModeDivide)
#undef QUORVELIN_RGBA32F_CLAMPED

}  // namespace quorvelin
