// RGBA 8-bit blend bodies: bytes widened as v * 257, 15-bit weights, the high
// half of 16 x 16-bit products.
#include <emmintrin.h>

#include <cstring>

#include "kernels/colour/blend.h"
#include "kernels/colour/blend_internal.h"
#include "kernels/image/simd.h"

namespace quorvelin {
namespace {

using blend::TileFrame;

constexpr uint32_t nearestRoot(uint64_t n) {
    uint64_t k = 0;
    while ((2 * k + 1) * (2 * k + 1) <= 4 * n) ++k;  // (k + 0.5)^2 <= n
    return static_cast<uint32_t>(k);
}
struct SqrtTable {
    uint32_t v[256];
    constexpr SqrtTable() : v() {
        uint64_t k = 0;
        for (uint32_t i = 0; i < 256; ++i) {
            const uint64_t n = 16842495ull * i;  // (65535^2 / 255) * i
            while ((2 * k + 1) * (2 * k + 1) <= 4 * n) ++k;
            v[i] = static_cast<uint32_t>(k);
        }
    }
};
static_assert(nearestRoot(16842495ull) == 4104, "first root");

}  // namespace

// Entry i: the integer nearest to 65535 * sqrt(i / 255).
extern const uint32_t softLightSqrtTable[256];
constexpr SqrtTable kSqrtTable{};
const uint32_t softLightSqrtTable[256] = {
#define Q(i) kSqrtTable.v[i]
#define Q4(i) Q(i), Q(i + 1), Q(i + 2), Q(i + 3)
#define Q16(i) Q4(i), Q4(i + 4), Q4(i + 8), Q4(i + 12)
#define Q64(i) Q16(i), Q16(i + 16), Q16(i + 32), Q16(i + 48)
    Q64(0), Q64(64), Q64(128), Q64(192)
#undef Q64
#undef Q16
#undef Q4
#undef Q
};

namespace {

inline float r255() {
    const uint32_t bits = 0x3B808081u;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

enum ColourCase : uint32_t {
    CaseUnweighted,       // B, alpha 255
    CaseTranslucent,      // B, union alpha
    CaseWeighted,         // colour and alpha by w
    CaseWeightedTranslucent,  // colour by w, alpha by w * a_f
    CaseAlphaWeight,      // colour and alpha by a_f
    CaseAlphaAndWeight,   // colour and alpha by w * a_f
};


// ---- Two pixels per vector: eight 16-bit lanes holding byte values ----
using V = __m128i;
inline V k16(int v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
inline V vsel(V mask, V a, V b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
inline V widen(V x) { return _mm_or_si128(x, _mm_slli_epi16(x, 8)); }  // x * 257
inline V vscale(V x, V w) { return _mm_srli_epi16(_mm_mulhi_epu16(widen(x), w), 7); }
inline V vlerp(V b, V t, V w) {
    const V d = _mm_and_si128(_mm_sub_epi16(t, b), k16(255));
    const V v = _mm_sub_epi16(_mm_mulhi_epu16(widen(d), w), _mm_and_si128(_mm_cmpgt_epi16(b, t), w));
    return _mm_and_si128(_mm_add_epi16(b, _mm_srli_epi16(_mm_and_si128(v, k16(0x7fff)), 7)), k16(255));
}
inline V vproduct(V x, V y) { return _mm_srli_epi16(_mm_mulhi_epu16(widen(x), widen(y)), 8); }
inline V vmin255(V x) { return _mm_min_epi16(x, k16(255)); }
inline V vinv(V x) { return _mm_sub_epi16(k16(255), x); }
inline V vunion(V ab, V af) { return vmin255(_mm_add_epi16(ab, vproduct(vinv(ab), af))); }
inline V vweightedAlpha(V ab, V w) { return _mm_add_epi16(ab, vscale(vinv(ab), w)); }
inline V vdouble(V x) { return _mm_add_epi16(_mm_add_epi16(x, x), _mm_srli_epi16(x, 6)); }
inline V vscreen(V x, V y, V w) { return _mm_srli_epi16(_mm_mulhi_epu16(_mm_mulhi_epu16(widen(x), w), widen(y)), 7); }
inline V vcoverage(V af, V w) { return _mm_mulhi_epu16(widen(af), _mm_add_epi16(w, k16(1))); }
inline V valpha15(V af) { return _mm_add_epi16(_mm_slli_epi16(af, 7), _mm_srli_epi16(af, 1)); }
inline V splatAlpha(V v) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xff), 0xff); }
inline V alphaLanes() { return _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0); }
inline __m128 lowFloats(V v) { return _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, _mm_setzero_si128())); }
inline __m128 highFloats(V v) { return _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, _mm_setzero_si128())); }
// trunc(x + 0.5), packed with signed saturation.
inline V roundPack(__m128 lo, __m128 hi) {
    const __m128 half = _mm_set1_ps(0.5f);
    return _mm_packs_epi32(_mm_cvttps_epi32(_mm_add_ps(lo, half)), _mm_cvttps_epi32(_mm_add_ps(hi, half)));
}

inline V vdivide(V b, V f) {
    const V zero = _mm_cmpeq_epi16(f, _mm_setzero_si128());
    const V fp = vsel(zero, k16(255), f), bp = vsel(zero, k16(255), b);
    const __m128 r = _mm_set1_ps(r255());
    const V q = roundPack(_mm_mul_ps(_mm_rcp_ps(_mm_mul_ps(lowFloats(fp), r)), lowFloats(bp)),
                          _mm_mul_ps(_mm_rcp_ps(_mm_mul_ps(highFloats(fp), r)), highFloats(bp)));
    return vmin255(q);
}
// 15-bit weighted quotient plus background share, >> 7; fp and bp already
// replaced where the divisor is 0.
inline V vdivideWeighted(V b, V fp, V bp, V w) {
    const V f16 = widen(fp), b16 = widen(bp);
    const V q = roundPack(_mm_mul_ps(_mm_mul_ps(_mm_rcp_ps(lowFloats(f16)), lowFloats(b16)), lowFloats(w)),
                          _mm_mul_ps(_mm_mul_ps(_mm_rcp_ps(highFloats(f16)), highFloats(b16)), highFloats(w)));
    const V share = _mm_mulhi_epu16(_mm_sub_epi16(k16(0x8000), w), widen(b));
    return _mm_srli_epi16(_mm_adds_epi16(q, share), 7);
}
inline V voverlay(V b, V f) {
    const V low = _mm_cmpgt_epi16(k16(128), b);
    return vsel(low, vproduct(f, vdouble(b)), vinv(vproduct(vinv(f), vdouble(vinv(b)))));
}
inline V vsoftLight(V b, V f) {
    const V low = _mm_cmpgt_epi16(k16(128), f);
    const V o16 = widen(vdouble(vsel(low, f, vinv(f))));
    const V b16 = widen(b);
    alignas(16) uint16_t index[8], root[8];
    _mm_store_si128(reinterpret_cast<V*>(index), b);
    for (int k = 0; k < 8; ++k) root[k] = static_cast<uint16_t>(softLightSqrtTable[index[k]]);
    const V s = vsel(low, _mm_mulhi_epu16(b16, b16), _mm_load_si128(reinterpret_cast<const V*>(root)));
    const V t = _mm_adds_epu16(_mm_mulhi_epu16(s, _mm_sub_epi16(k16(-1), o16)), _mm_mulhi_epu16(b16, o16));
    return _mm_srli_epi16(t, 8);
}

template <uint32_t Row>
inline V vblend(V b, V f) {
    if constexpr (Row == BlendModeCopy) return f;
    if constexpr (Row == BlendModeAdd) return vmin255(_mm_add_epi16(b, f));
    if constexpr (Row == BlendModeSubtract) return _mm_subs_epu16(b, f);
    if constexpr (Row == BlendModeMultiply) return vproduct(f, b);
    if constexpr (Row == BlendModeAddSub)
        return vmin255(_mm_max_epi16(_mm_add_epi16(b, _mm_sub_epi16(_mm_add_epi16(f, f), k16(255))), _mm_setzero_si128()));
    if constexpr (Row == BlendModeMax) return _mm_max_epi16(b, f);
    if constexpr (Row == BlendModeMin) return _mm_min_epi16(b, f);
    if constexpr (Row == BlendModeDivide) return vdivide(b, f);
    if constexpr (Row == BlendModeOverlay) return voverlay(b, f);
    if constexpr (Row == BlendModeScreen) return vmin255(_mm_add_epi16(b, vproduct(f, vinv(b))));
    if constexpr (Row == BlendModeSoftLight) return vsoftLight(b, f);
    return b;
}

template <uint32_t Row>
inline V vweighted(V b, V f, V w) {
    if constexpr (Row == BlendModeCopy) return vlerp(b, f, w);
    if constexpr (Row == BlendModeAdd) return vmin255(_mm_add_epi16(b, vscale(f, w)));
    if constexpr (Row == BlendModeSubtract) return _mm_subs_epu16(b, vscale(f, w));
    if constexpr (Row == BlendModeMultiply) {
        const V x = _mm_mullo_epi16(vinv(f), b);
        return _mm_subs_epu16(b, _mm_srli_epi16(_mm_mulhi_epu16(_mm_add_epi16(x, _mm_srli_epi16(x, 7)), w), 7));
    }
    if constexpr (Row == BlendModeAddSub) {
        const V up = _mm_cmpgt_epi16(f, k16(127));
        const V t = _mm_sub_epi16(_mm_add_epi16(f, f), k16(255));
        const V d = vscale(vsel(up, t, _mm_sub_epi16(_mm_setzero_si128(), t)), w);
        return vsel(up, vmin255(_mm_add_epi16(b, d)), _mm_subs_epu16(b, d));
    }
    if constexpr (Row == BlendModeMax) return _mm_add_epi16(b, vscale(_mm_sub_epi16(_mm_max_epi16(b, f), b), w));
    if constexpr (Row == BlendModeMin) return vlerp(b, _mm_min_epi16(b, f), w);
    if constexpr (Row == BlendModeDivide) {
        const V zero = _mm_cmpeq_epi16(f, _mm_setzero_si128());
        const V q = vdivideWeighted(b, vsel(zero, k16(255), f), vsel(zero, k16(255), b), w);
        const V forced = _mm_andnot_si128(_mm_cmpeq_epi16(w, _mm_setzero_si128()), zero);
        return vsel(forced, k16(255), q);
    }
    if constexpr (Row == BlendModeOverlay) return vlerp(b, voverlay(b, f), w);
    if constexpr (Row == BlendModeScreen) return vmin255(_mm_add_epi16(b, vscreen(f, vinv(b), w)));
    if constexpr (Row == BlendModeSoftLight) return vlerp(b, vsoftLight(b, f), w);
    return b;
}

// The weighted alpha in every lane, from the background alpha lanes ab.
template <uint32_t Row>
inline V vweightedAlphaRow(V ab, V w) {
    if constexpr (Row == BlendModeMultiply) {
        const V y = _mm_mullo_epi16(vinv(ab), k16(255));
        return _mm_add_epi16(ab, _mm_srli_epi16(_mm_mulhi_epu16(_mm_add_epi16(y, _mm_srli_epi16(y, 7)), w), 7));
    }
    if constexpr (Row == BlendModeDivide) return vdivideWeighted(ab, k16(255), k16(255), w);
    if constexpr (Row == BlendModeScreen) return vmin255(_mm_add_epi16(ab, vscreen(k16(255), vinv(ab), w)));
    return vweightedAlpha(ab, w);
}

// Two pixels of the body's result, in 16-bit lanes; without their alpha lanes
// when the background alpha replaces them.
template <uint32_t Row, uint32_t Case, bool KeepAlpha>
inline V pixelPair(V bv, V fv, V w) {
    const V lanes = alphaLanes();
    const V ab = splatAlpha(bv), af = splatAlpha(fv);
    auto withAlpha = [&](auto alpha, V colour) { return KeepAlpha ? colour : vsel(lanes, alpha(), colour); };
    if constexpr (Row == BlendModeCopyAllChannels) {
        return vlerp(bv, fv, w);
    } else if constexpr (Row == BlendModePremultipliedOver) {
        if constexpr (Case == CaseTranslucent) {
            return withAlpha([&] { return vunion(ab, af); }, vmin255(_mm_add_epi16(fv, vproduct(bv, vinv(af)))));
        } else {
            const V wb = Case == CaseWeightedTranslucent ? vcoverage(af, w) : w;
            return _mm_srli_epi16(_mm_adds_epi16(_mm_mulhi_epu16(_mm_sub_epi16(k16(0x8000), wb), widen(bv)),
                                                 _mm_mulhi_epu16(_mm_add_epi16(w, k16(1)), widen(fv))),
                                  7);
        }
    } else if constexpr (Case == CaseUnweighted) {
        return withAlpha([] { return k16(255); }, vblend<Row>(bv, fv));
    } else if constexpr (Case == CaseTranslucent) {
        return withAlpha([&] { return vunion(ab, af); }, vblend<Row>(bv, fv));
    } else {
        V wc = w, wa = w;
        if constexpr (Case == CaseWeightedTranslucent) wa = vcoverage(af, w);
        if constexpr (Case == CaseAlphaWeight) wc = wa = valpha15(af);
        if constexpr (Case == CaseAlphaAndWeight) wc = wa = vcoverage(af, w);
        return withAlpha([&] { return vweightedAlphaRow<Row>(ab, wa); }, vweighted<Row>(bv, fv, wc));
    }
}

// The weights of four pixels as two vectors of two pixels, each weight in its
// pixel's four lanes.
inline void pixelWeights(const uint16_t* weights, V* first, V* second) {
    const V p = simd::load64(weights);
    const V d = _mm_unpacklo_epi16(p, p);
    *first = _mm_unpacklo_epi32(d, d);
    *second = _mm_unpackhi_epi32(d, d);
}

// Replaces the alpha bytes of four packed pixels by the background's.
inline __m128i backgroundAlpha(__m128i pixels, __m128i background) {
    const __m128i alpha = simd::set32(0xff000000u);
    return _mm_or_si128(_mm_andnot_si128(alpha, pixels), _mm_and_si128(alpha, background));
}

// Four pixels per step, as two pairs in 16-bit lanes; the background alpha,
// when it is kept, is written here rather than by a second pass.
template <uint32_t Row, uint32_t Case, bool KeepAlpha>
void loopRgba8(const TileFrame& t, const uint16_t* weights, uint32_t step) {
    const auto* b = static_cast<const uint8_t*>(t.background);
    const auto* f = static_cast<const uint8_t*>(t.foreground);
    auto* o = static_cast<uint8_t*>(t.out);
    const V zero = _mm_setzero_si128();
    const V opacity = weights && step == 0 ? _mm_loadu_si128(reinterpret_cast<const V*>(weights)) : zero;
    for (uint32_t i = 0; i < 256; i += 4) {
        const __m128i bq = simd::load(b + 4 * i), fq = simd::load(f + 4 * i);
        V w0 = opacity, w1 = opacity;
        if (step) pixelWeights(weights + i, &w0, &w1);
        const V r0 = pixelPair<Row, Case, KeepAlpha>(_mm_unpacklo_epi8(bq, zero), _mm_unpacklo_epi8(fq, zero), w0);
        const V r1 = pixelPair<Row, Case, KeepAlpha>(_mm_unpackhi_epi8(bq, zero), _mm_unpackhi_epi8(fq, zero), w1);
        const __m128i r = _mm_packus_epi16(r0, r1);
        simd::store(o + 4 * i, KeepAlpha ? backgroundAlpha(r, bq) : r);
    }
}

template <uint32_t Row, uint32_t Case>
void loopRgba8(const TileFrame& t, const uint16_t* weights, uint32_t step, bool keepAlpha) {
    if (keepAlpha)
        loopRgba8<Row, Case, true>(t, weights, step);
    else
        loopRgba8<Row, Case, false>(t, weights, step);
}

// Output and foreground with the background's alpha bytes.
void copyWithBackgroundAlpha(void* out, const void* source, const void* background) {
    auto* o = static_cast<uint8_t*>(out);
    const auto* s = static_cast<const uint8_t*>(source);
    const auto* b = static_cast<const uint8_t*>(background);
    for (uint32_t i = 0; i < 1024; i += 16) simd::store(o + i, backgroundAlpha(simd::load(s + i), simd::load(b + i)));
}

// One pair of composited pixels in 16-bit lanes; every lane of a pixel
// carries that pixel's alphas and coefficients.
inline V compositePair(uint32_t row, bool weighted, bool translucent, V bv, V fv, V Bv, V w) {
    const V zero = _mm_setzero_si128();
    const V lanes = alphaLanes();
    const V one = k16(1);
    const __m128 scale15 = _mm_set1_ps(32767.0f);
    const V ab16 = widen(splatAlpha(bv)), af = splatAlpha(fv);
    const V ab15 = _mm_srli_epi16(ab16, 1);
    if (!weighted && !translucent) return vsel(lanes, k16(255), vlerp(fv, Bv, ab15));
    V as, x, ao, abRef, alpha;
    const V uncovered = _mm_sub_epi16(k16(-1), ab16);
    if (!weighted) {
        as = widen(af);
        x = _mm_mulhi_epu16(as, ab16);
        // Byte-wise saturating sum; its high byte is the union alpha.
        ao = _mm_adds_epu8(_mm_mulhi_epu16(uncovered, as), ab16);
        abRef = ab16;
        alpha = _mm_srli_epi16(ao, 8);
    } else {
        as = translucent ? vcoverage(af, w) : w;
        const V as1 = _mm_add_epi16(as, one);
        x = _mm_mulhi_epu16(as1, ab16);
        ao = _mm_adds_epi16(_mm_mulhi_epu16(uncovered, as1), ab15);
        abRef = ab15;
        alpha = _mm_srli_epi16(ao, 7);
    }
    const V empty = _mm_cmpeq_epi16(ao, zero);
    const __m128 rLo = _mm_rcp_ps(lowFloats(ao)), rHi = _mm_rcp_ps(highFloats(ao));
    auto coefficients = [&](V n) {
        return _mm_andnot_si128(empty, roundPack(_mm_mul_ps(_mm_mul_ps(lowFloats(n), rLo), scale15),
                                                 _mm_mul_ps(_mm_mul_ps(highFloats(n), rHi), scale15)));
    };
    V colour;
    if (row == BlendModeCopy) {
        const V t = coefficients(as);
        colour = _mm_adds_epi16(_mm_mulhi_epu16(_mm_add_epi16(t, one), widen(fv)),
                                _mm_mulhi_epu16(_mm_sub_epi16(k16(0x8000), t), widen(bv)));
    } else {
        const V k1 = coefficients(x), k2 = coefficients(_mm_subs_epu16(ao, abRef));
        const V k3 = _mm_sub_epi16(k16(0x8000), _mm_adds_epi16(k1, k2));
        colour = _mm_adds_epi16(_mm_adds_epi16(_mm_mulhi_epu16(_mm_add_epi16(k1, one), widen(Bv)),
                                               _mm_mulhi_epu16(_mm_add_epi16(k2, one), widen(fv))),
                                _mm_mulhi_epu16(k3, widen(bv)));
    }
    return vsel(lanes, alpha, _mm_srli_epi16(colour, 7));
}

// The compositing tail, four pixels per step; with keepAlpha the background
// alpha is written instead of the composited one.
void compositeRgba8(uint32_t tileMode, uint32_t row, void* out, const void* background, const void* foreground,
                    const uint16_t* weights, uint32_t weightStep, bool keepAlpha) {
    auto* o = static_cast<uint8_t*>(out);
    const auto* b = static_cast<const uint8_t*>(background);
    const auto* f = static_cast<const uint8_t*>(foreground);
    const bool weighted = (tileMode & (BlendOptionHasMask | BlendOptionPartialOpacity)) && weights;
    const bool translucent = tileMode & BlendOptionForegroundTranslucent;
    const V zero = _mm_setzero_si128();
    const V opacity = weighted && weightStep == 0 ? _mm_loadu_si128(reinterpret_cast<const V*>(weights)) : zero;
    for (uint32_t i = 0; i < 256; i += 4) {
        const __m128i bq = simd::load(b + 4 * i), fq = simd::load(f + 4 * i);
        const __m128i Bq = row == BlendModeCopy ? fq : simd::load(o + 4 * i);
        V w0 = opacity, w1 = opacity;
        if (weighted && weightStep) pixelWeights(weights + i, &w0, &w1);
        const V r0 = compositePair(row, weighted, translucent, _mm_unpacklo_epi8(bq, zero),
                                   _mm_unpacklo_epi8(fq, zero), _mm_unpacklo_epi8(Bq, zero), w0);
        const V r1 = compositePair(row, weighted, translucent, _mm_unpackhi_epi8(bq, zero),
                                   _mm_unpackhi_epi8(fq, zero), _mm_unpackhi_epi8(Bq, zero), w1);
        const __m128i r = _mm_packus_epi16(r0, r1);
        simd::store(o + 4 * i, keepAlpha ? backgroundAlpha(r, bq) : r);
    }
}

// 0 mixed, 1 every foreground alpha 255, 2 every one 0.
uint32_t scanAlpha(const uint8_t* f) {
    const __m128i alpha = simd::set32(0xff000000u);
    __m128i all = _mm_set1_epi32(-1), any = _mm_setzero_si128();
    for (uint32_t i = 0; i < 1024; i += 16) {
        const __m128i v = _mm_and_si128(simd::load(f + i), alpha);
        all = _mm_and_si128(all, v);
        any = _mm_or_si128(any, v);
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(all, alpha)) == 0xffff) return 1;
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) == 0xffff) return 2;
    return 0;
}

template <uint32_t Row>
void bodyRgba8(KernelTask* task) {
    TileFrame t;
    if (!blend::beginTile(task, blend::VariantRgba8, &t)) return;
    uint32_t m =
        blend::colourTileMode<Row>(t.mode, [&] { return scanAlpha(static_cast<const uint8_t*>(t.foreground)); });
    const bool keepAlpha = m & BlendOptionKeepBackgroundAlpha;
    if (m & BlendOptionCopyForeground) {
        if (keepAlpha)
            copyWithBackgroundAlpha(t.out, t.foreground, t.background);
        else
            blend::copyTile(t.out, t.foreground, 1024);
    } else if (m & BlendOptionCopyBackground) {
        blend::copyTile(t.out, t.background, 1024);
    } else {
        alignas(16) uint16_t scratch[256];
        const uint16_t* weights = nullptr;
        uint32_t step = 0;
        const auto* opacity = reinterpret_cast<const uint16_t*>(t.params->opacityVector);
        if ((m & BlendOptionHasMask) && (m & BlendOptionPartialOpacity)) {
            const auto* mask = static_cast<const uint8_t*>(t.mask);
            const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(opacity));
            const __m128i a2 = _mm_add_epi16(a, a);
            for (uint32_t i = 0; i < 256; i += 8)
                _mm_store_si128(reinterpret_cast<__m128i*>(scratch + i),
                                _mm_mulhi_epu16(_mm_add_epi16(simd::load(mask + 2 * i), simd::set16(1)), a2));
            weights = scratch;
            step = 1;
        } else if (m & BlendOptionHasMask) {
            weights = static_cast<const uint16_t*>(t.mask);
            step = 1;
        } else if (m & BlendOptionPartialOpacity) {
            weights = opacity;
        }
        if (m & BlendOptionPartialOpacity) m = (m & ~uint32_t{BlendOptionPartialOpacity}) | BlendOptionHasMask;
        const bool weighted = m & BlendOptionHasMask;
        const bool translucent = m & BlendOptionForegroundTranslucent;
        uint32_t colourCase;
        if (m & BlendOptionAlphaComposite)
            colourCase = CaseUnweighted;
        else if (m & BlendOptionForegroundAlphaWeight)
            colourCase = weighted ? CaseAlphaAndWeight : CaseAlphaWeight;
        else if (weighted)
            colourCase = translucent ? CaseWeightedTranslucent : CaseWeighted;
        else
            colourCase = translucent ? CaseTranslucent : CaseUnweighted;
        // Compositing writes the alpha last: the background's goes in there.
        const bool compositing = m & BlendOptionAlphaComposite;
        const bool loopKeepsAlpha = keepAlpha && !compositing;
        if (!(Row == BlendModeCopy && compositing)) {
            switch (colourCase) {
                case CaseUnweighted:
                    if constexpr (Row != BlendModeCopyAllChannels && Row != BlendModePremultipliedOver)
                        loopRgba8<Row, CaseUnweighted>(t, weights, step, loopKeepsAlpha);
                    break;
                case CaseTranslucent:
                    if constexpr (Row != BlendModeCopyAllChannels) loopRgba8<Row, CaseTranslucent>(t, weights, step, loopKeepsAlpha);
                    break;
                case CaseWeighted: loopRgba8<Row, CaseWeighted>(t, weights, step, loopKeepsAlpha); break;
                case CaseWeightedTranslucent:
                    if constexpr (Row != BlendModeCopyAllChannels)
                        loopRgba8<Row, CaseWeightedTranslucent>(t, weights, step, loopKeepsAlpha);
                    break;
                case CaseAlphaWeight:
                    if constexpr (Row != BlendModeCopyAllChannels && Row != BlendModePremultipliedOver)
                        loopRgba8<Row, CaseAlphaWeight>(t, weights, step, loopKeepsAlpha);
                    break;
                default:
                    if constexpr (Row != BlendModeCopyAllChannels && Row != BlendModePremultipliedOver)
                        loopRgba8<Row, CaseAlphaAndWeight>(t, weights, step, loopKeepsAlpha);
                    break;
            }
        }
        if (compositing) compositeRgba8(m, Row, t.out, t.background, t.foreground, weights, step, keepAlpha);
    }
    if (m & BlendOptionClipRect) restoreOutsideRectRgba8(t.out, t.background, t.rect);
}

}  // namespace

void copyBackgroundAlphaRgba8(void* out, const void* background) { copyWithBackgroundAlpha(out, out, background); }

void compositeBlendAlphaRgba8(uint32_t tileMode, uint32_t row, void* out, const void* background,
                              const void* foreground, const uint16_t* weights, uint32_t weightStep) {
    compositeRgba8(tileMode, row, out, background, foreground, weights, weightStep, false);
}

#define QUORVELIN_RGBA8_BLEND(name, row)                                      \
    void blend##name##Rgba8Impl(KernelTask* task) { bodyRgba8<row>(task); }   \
    void blend##name##Rgba8(KernelTask* task) { blend##name##Rgba8Impl(task); }
QUORVELIN_RGBA8_BLEND(Copy, BlendModeCopy)
QUORVELIN_RGBA8_BLEND(Add, BlendModeAdd)
QUORVELIN_RGBA8_BLEND(Subtract, BlendModeSubtract)
QUORVELIN_RGBA8_BLEND(Multiply, BlendModeMultiply)
QUORVELIN_RGBA8_BLEND(AddSub, BlendModeAddSub)
QUORVELIN_RGBA8_BLEND(Max, BlendModeMax)
QUORVELIN_RGBA8_BLEND(Min, BlendModeMin)
QUORVELIN_RGBA8_BLEND(CopyAllChannels, BlendModeCopyAllChannels)
QUORVELIN_RGBA8_BLEND(Divide, BlendModeDivide)
QUORVELIN_RGBA8_BLEND(Overlay, BlendModeOverlay)
QUORVELIN_RGBA8_BLEND(Screen, BlendModeScreen)
QUORVELIN_RGBA8_BLEND(SoftLight, BlendModeSoftLight)
QUORVELIN_RGBA8_BLEND(PremultipliedOver, BlendModePremultipliedOver)
#undef QUORVELIN_RGBA8_BLEND

}  // namespace quorvelin
