// Grey blend bodies: L16 in 15-bit fixed point, L32F in float.
#include <emmintrin.h>

#include "kernels/colour/blend.h"
#include "kernels/colour/blend_internal.h"
#include "kernels/image/simd.h"

namespace quorvelin {
namespace {

using blend::TileFrame;

// Blends a 256-pixel foreground tile onto a background tile for single-channel pixels, using a
// formula fixed at compile time. A tile call gets its pointers and option word from beginTile,
// then either copies one input whole or picks a loop by the weights that apply. The loop loads
// background, foreground and weight a vector at a time and passes them to the row function, which
// holds the arithmetic. Clipping comes last because it works on the finished output. The integer
// and float halves follow the same path but differ in rounding and saturation.
enum WeightCase : uint32_t { WeightNone = 0, WeightMask = 1, WeightOpacity = 2, WeightBoth = 3 };

// The two bits combine straight into the enum value: mask alone is 1, opacity alone is 2, and 1 |
// 2 = 3 is WeightBoth, the default branch of the switches below.
inline uint32_t weightCase(uint32_t m) {
    return ((m & BlendOptionHasMask) ? WeightMask : 0u) | ((m & BlendOptionPartialOpacity) ? WeightOpacity : 0u);
}

inline __m128i selectI(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline __m128 selectF(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// ---- L16 ----

const __m128i kOne16 = _mm_set1_epi16(1);

// ((x + 1) * y) >> 15 on unsigned 16-bit lanes.
inline __m128i mul15(__m128i x, __m128i y) { return _mm_mulhi_epu16(_mm_add_epi16(x, kOne16), _mm_add_epi16(y, y)); }
// mul15 of w with a signed difference d, keeping its sign.
inline __m128i weightedDiff(__m128i w, __m128i d) {
    // mul15 needs unsigned factors, so the sign comes off first: it is 0 or -1, and (d ^ sign) -
    // sign is |d|. The same step puts it back, so rounding goes towards zero on both sides. With w
    // = 16384 and d = -100, (16385 * 100) >> 15 is 50 and the result is -50.
    const __m128i sign = _mm_srai_epi16(d, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(d, sign), sign);
    return _mm_sub_epi16(_mm_xor_si128(mul15(w, magnitude), sign), sign);
}
// 4v + (v >> 12) for v up to 16383.
inline __m128i scale2(__m128i v) { return _mm_add_epi16(_mm_slli_epi16(v, 2), _mm_srli_epi16(v, 12)); }

inline __m128 lowFloats(__m128i v) { return _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, _mm_setzero_si128())); }
inline __m128 highFloats(__m128i v) { return _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, _mm_setzero_si128())); }
// Truncated, then packed with signed saturation (at most 32767).
inline __m128i packTrunc(__m128 lo, __m128 hi) { return _mm_packs_epi32(_mm_cvttps_epi32(lo), _mm_cvttps_epi32(hi)); }

const __m128 kHalf = _mm_set1_ps(0.5f);

template <uint32_t Row, bool Weighted>
inline __m128i rowL16(__m128i b, __m128i f, __m128i w) {
    // 32767 stands for 1.0. As a mul15 factor it returns the other one unchanged, since (32768 *
    // y) >> 15 is y, so a full weight in the Copy row gives exactly f.
    const __m128i full = simd::set16(32767);
    if constexpr (Row == BlendModeCopy) {
        return _mm_add_epi16(b, weightedDiff(w, _mm_sub_epi16(f, b)));
    } else if constexpr (Row == BlendModeAdd) {
        return _mm_adds_epi16(b, Weighted ? mul15(w, f) : f);
    } else if constexpr (Row == BlendModeSubtract) {
        return _mm_subs_epu16(b, Weighted ? mul15(w, f) : f);
    } else if constexpr (Row == BlendModeMultiply) {
        if constexpr (!Weighted) return mul15(b, f);
        // Weights what the multiplication takes away, b * (1 - f), so f at full scale removes
        // nothing and leaves b exact at any weight.
        return _mm_sub_epi16(b, mul15(w, mul15(_mm_sub_epi16(full, f), b)));
    } else if constexpr (Row == BlendModeAddSub) {
        // 2f may wrap as a signed lane, but subtracting 32767 brings t back into -32767..32767.
        const __m128i t = _mm_sub_epi16(_mm_add_epi16(f, f), full);
        if constexpr (!Weighted) return _mm_max_epi16(_mm_adds_epi16(b, t), _mm_setzero_si128());
        const __m128i negative = _mm_srai_epi16(t, 15);
        const __m128i up = mul15(w, t);
        // A negative t cannot go through mul15, so it is raised by 32768 and w is taken off
        // afterwards, as w * (t + 1) - w = w * t in fixed point. With f = 0 and w = 16384, t is
        // -32767, the raised value is 1, its product truncates to 0 and down is -16384.
        const __m128i down = _mm_sub_epi16(mul15(w, _mm_add_epi16(t, simd::set16(0x8000))), w);
        return _mm_max_epi16(_mm_adds_epi16(b, selectI(negative, down, up)), _mm_setzero_si128());
    } else if constexpr (Row == BlendModeMax) {
        const __m128i m = _mm_max_epi16(b, f);
        if constexpr (!Weighted) return m;
        return _mm_add_epi16(b, mul15(w, _mm_sub_epi16(m, b)));
    } else if constexpr (Row == BlendModeMin) {
        const __m128i m = _mm_min_epi16(b, f);
        if constexpr (!Weighted) return m;
        return _mm_sub_epi16(b, mul15(w, _mm_sub_epi16(b, m)));
    } else if constexpr (Row == BlendModeDivide) {
        // A zero divisor sets both operands to 65535, so their ratio is 1 whatever b was and no
        // reciprocal of zero is taken.
        const __m128i zero = _mm_cmpeq_epi16(f, _mm_setzero_si128());
        const __m128i fp = _mm_or_si128(f, zero), bp = _mm_or_si128(b, zero);
        const __m128 flo = lowFloats(fp), fhi = highFloats(fp), blo = lowFloats(bp), bhi = highFloats(bp);
        if constexpr (!Weighted) {
            const __m128 k = simd::setf(0x38000100);
            return packTrunc(_mm_add_ps(_mm_mul_ps(_mm_rcp_ps(_mm_mul_ps(flo, k)), blo), kHalf),
                             _mm_add_ps(_mm_mul_ps(_mm_rcp_ps(_mm_mul_ps(fhi, k)), bhi), kHalf));
        }
        // The weight goes in before the pack can saturate the quotient. The largest value, 32767 /
        // 1 * 32767, is about 1.07e9 and still fits the 32-bit conversion.
        const __m128i q = packTrunc(
            _mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_rcp_ps(flo), blo), lowFloats(w)), kHalf),
            _mm_add_ps(_mm_mul_ps(_mm_mul_ps(_mm_rcp_ps(fhi), bhi), highFloats(w)), kHalf));
        return _mm_adds_epi16(q, mul15(_mm_sub_epi16(full, w), b));
    } else if constexpr (Row == BlendModeOverlay) {
        // Both halves are computed in every lane; the one outside its range may wrap and is
        // dropped by the select. The chosen half gives scale2 at most 16383. For b = 8192 and f =
        // 16384, scale2 gives 32770 and v1 is (16385 * 32770) >> 16 = 8193, about 2fb.
        const __m128i low = _mm_cmpgt_epi16(simd::set16(16384), b);
        const __m128i v1 = _mm_mulhi_epu16(_mm_add_epi16(f, kOne16), scale2(b));
        const __m128i v2 =
            _mm_sub_epi16(full, _mm_mulhi_epu16(_mm_sub_epi16(simd::set16(0x8000), f), scale2(_mm_sub_epi16(full, b))));
        const __m128i v = selectI(low, v1, v2);
        if constexpr (!Weighted) return v;
        return _mm_add_epi16(b, weightedDiff(w, _mm_sub_epi16(v, b)));
    } else if constexpr (Row == BlendModeScreen) {
        // p cannot exceed 32767 - b, so the plain adds below stay within full scale.
        const __m128i p = mul15(_mm_sub_epi16(full, b), f);
        if constexpr (!Weighted) return _mm_add_epi16(b, p);
        return _mm_add_epi16(b, mul15(p, w));
    } else {
        static_assert(Row == BlendModeSoftLight);
        const __m128 k = simd::setf(0x38000100);
        const __m128 q = _mm_set1_ps(32767.0f);
        const __m128 betaLo = _mm_mul_ps(lowFloats(b), k), betaHi = _mm_mul_ps(highFloats(b), k);
        const __m128i squares = packTrunc(_mm_add_ps(_mm_mul_ps(q, _mm_mul_ps(betaLo, betaLo)), kHalf),
                                          _mm_add_ps(_mm_mul_ps(q, _mm_mul_ps(betaHi, betaHi)), kHalf));
        // The root is the reciprocal of an estimated reciprocal root, so it is approximate. At b =
        // 0 the inner estimate is infinity and its reciprocal 0, which gives a root of 0.
        const __m128i roots = packTrunc(_mm_add_ps(_mm_mul_ps(q, _mm_rcp_ps(_mm_rsqrt_ps(betaLo))), kHalf),
                                        _mm_add_ps(_mm_mul_ps(q, _mm_rcp_ps(_mm_rsqrt_ps(betaHi))), kHalf));
        const __m128i low = _mm_cmpgt_epi16(simd::set16(16384), f);
        const __m128i s = selectI(low, squares, roots);
        // o is the share of b in the mix of s and b, on a 0..65535 scale. At f = 0 it is 0 and t
        // is the square; at f = 16384 the input 16383 gives 65535 and t is b; at f = 32767 it is 0
        // again and t is the root.
        const __m128i o = scale2(selectI(low, f, _mm_sub_epi16(full, f)));
        const __m128i t = _mm_adds_epi16(_mm_mulhi_epu16(_mm_add_epi16(s, kOne16), _mm_sub_epi16(_mm_set1_epi16(-1), o)),
                                         _mm_mulhi_epu16(_mm_add_epi16(b, kOne16), o));
        if constexpr (!Weighted) return t;
        return _mm_add_epi16(b, weightedDiff(w, _mm_sub_epi16(t, b)));
    }
}

template <uint32_t Row, uint32_t Case>
void loopL16(const TileFrame& t) {
    const auto* b = static_cast<const uint8_t*>(t.background);
    const auto* f = static_cast<const uint8_t*>(t.foreground);
    const auto* m = static_cast<const uint8_t*>(t.mask);
    auto* o = static_cast<uint8_t*>(t.out);
    // The aligned load needs opacityVector on a 16-byte boundary, even in the cases that do not
    // use a.
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(t.params->opacityVector));
    for (uint32_t i = 0; i < 512; i += 16) {
        __m128i w = a;
        if constexpr (Case == WeightMask) w = simd::load(m + i);
        if constexpr (Case == WeightBoth) w = mul15(simd::load(m + i), a);
        simd::store(o + i, rowL16<Row, Case != WeightNone>(simd::load(b + i), simd::load(f + i), w));
    }
}

template <uint32_t Row>
void bodyL16(KernelTask* task) {
    TileFrame t;
    if (!blend::beginTile(task, blend::VariantL16, &t)) return;
    uint32_t m = t.mode;
    // An unweighted Copy is just the foreground, so it takes the copy path; no unweighted loop is
    // built for that row below.
    if (Row == BlendModeCopy && (m == 0 || m == BlendOptionClipRect)) m |= BlendOptionCopyForeground;
    if (m & (BlendOptionCopyForeground | BlendOptionCopyBackground)) {
        blend::copyTile(t.out, (m & BlendOptionCopyForeground) ? t.foreground : t.background, 512);
    } else {
        switch (weightCase(m)) {
            case WeightNone:
                if constexpr (Row != BlendModeCopy) loopL16<Row, WeightNone>(t);
                break;
            case WeightMask: loopL16<Row, WeightMask>(t); break;
            case WeightOpacity: loopL16<Row, WeightOpacity>(t); break;
            default: loopL16<Row, WeightBoth>(t); break;
        }
    }
    // Runs after the copies as well as the loops, so clipping applies whichever path filled the
    // tile.
    if (m & BlendOptionClipRect) restoreOutsideRectL16(t.out, t.background, t.rect);
}

// ---- L32F ----

template <uint32_t Row, bool Weighted>
inline __m128 rowL32F(__m128 b, __m128 f, __m128 w) {
    const __m128 one = _mm_set1_ps(1.0f);
    auto mix = [&](__m128 v) { return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(v, b), w), b); };
    if constexpr (Row == BlendModeCopy) {
        return mix(f);
    } else if constexpr (Row == BlendModeAdd) {
        return Weighted ? _mm_add_ps(_mm_mul_ps(f, w), b) : _mm_add_ps(b, f);
    } else if constexpr (Row == BlendModeSubtract) {
        return _mm_sub_ps(b, Weighted ? _mm_mul_ps(f, w) : f);
    } else if constexpr (Row == BlendModeMultiply) {
        if constexpr (!Weighted) return _mm_mul_ps(b, f);
        return _mm_sub_ps(b, _mm_mul_ps(_mm_sub_ps(b, _mm_mul_ps(f, b)), w));
    } else if constexpr (Row == BlendModeAddSub) {
        const __m128 t = _mm_sub_ps(_mm_add_ps(f, f), one);
        return _mm_add_ps(Weighted ? _mm_mul_ps(t, w) : t, b);
    } else if constexpr (Row == BlendModeMax || Row == BlendModeMin) {
        // With a NaN in either operand these instructions return the second one, so f comes
        // through and the operand order matters.
        const __m128 v = Row == BlendModeMax ? _mm_max_ps(b, f) : _mm_min_ps(b, f);
        return Weighted ? mix(v) : v;
    } else if constexpr (Row == BlendModeDivide) {
        // A zero divisor of either sign becomes 1 and the numerator 16777216, so the result is
        // large but finite even when b is also 0. Other quotients rest on the reciprocal estimate
        // and are approximate.
        const __m128 zero = _mm_cmpeq_ps(f, _mm_setzero_ps());
        const __m128 n = selectF(zero, _mm_set1_ps(16777216.0f), b);
        const __m128 d = selectF(zero, one, f);
        const __m128 q = _mm_mul_ps(n, _mm_rcp_ps(d));
        return Weighted ? mix(q) : q;
    } else if constexpr (Row == BlendModeOverlay) {
        const __m128 fb = _mm_mul_ps(f, b);
        const __m128 screen =
            _mm_sub_ps(one, _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(one, f), _mm_sub_ps(one, b)), _mm_set1_ps(2.0f)));
        const __m128 v = selectF(_mm_cmplt_ps(b, kHalf), _mm_add_ps(fb, fb), screen);
        return Weighted ? mix(v) : v;
    } else if constexpr (Row == BlendModeScreen) {
        const __m128 fb = _mm_mul_ps(f, b);
        if constexpr (!Weighted) return _mm_sub_ps(_mm_add_ps(f, b), fb);
        return _mm_add_ps(_mm_mul_ps(_mm_sub_ps(f, fb), w), b);
    } else {
        static_assert(Row == BlendModeSoftLight);
        const __m128 fb = _mm_mul_ps(f, b);
        const __m128 g = _mm_add_ps(fb, fb);
        const __m128 ff = _mm_add_ps(f, f);
        // Below f = 0.5 the result leans towards b squared: b = 0.5 and f = 0.25 give 0.5 * 0.25 +
        // 0.25 = 0.375. From 0.5 up it leans towards the root of b.
        const __m128 low = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, ff), _mm_mul_ps(b, b)), g);
        const __m128 high = _mm_add_ps(_mm_mul_ps(_mm_rcp_ps(_mm_rsqrt_ps(b)), _mm_sub_ps(ff, one)),
                                       _mm_sub_ps(_mm_add_ps(b, b), g));
        const __m128 v = selectF(_mm_cmplt_ps(f, kHalf), low, high);
        return Weighted ? mix(v) : v;
    }
}

template <uint32_t Row, uint32_t Case>
void loopL32F(const TileFrame& t) {
    const auto* b = static_cast<const float*>(t.background);
    const auto* f = static_cast<const float*>(t.foreground);
    const auto* m = static_cast<const float*>(t.mask);
    auto* o = static_cast<float*>(t.out);
    const __m128 a = _mm_load_ps(reinterpret_cast<const float*>(t.params->opacityVector));
    for (uint32_t i = 0; i < 256; i += 4) {
        __m128 w = a;
        if constexpr (Case == WeightMask) w = _mm_loadu_ps(m + i);
        if constexpr (Case == WeightBoth) w = _mm_mul_ps(_mm_loadu_ps(m + i), a);
        _mm_storeu_ps(o + i, rowL32F<Row, Case != WeightNone>(_mm_loadu_ps(b + i), _mm_loadu_ps(f + i), w));
    }
}

template <uint32_t Row>
void bodyL32F(KernelTask* task) {
    TileFrame t;
    if (!blend::beginTile(task, blend::VariantL32F, &t)) return;
    uint32_t m = t.mode;
    if (Row == BlendModeCopy && (m == 0 || m == BlendOptionClipRect)) m |= BlendOptionCopyForeground;
    if (m & (BlendOptionCopyForeground | BlendOptionCopyBackground)) {
        blend::copyTile(t.out, (m & BlendOptionCopyForeground) ? t.foreground : t.background, 1024);
    } else {
        switch (weightCase(m)) {
            case WeightNone:
                if constexpr (Row != BlendModeCopy) loopL32F<Row, WeightNone>(t);
                break;
            case WeightMask: loopL32F<Row, WeightMask>(t); break;
            case WeightOpacity: loopL32F<Row, WeightOpacity>(t); break;
            default: loopL32F<Row, WeightBoth>(t); break;
        }
    }
    if (m & BlendOptionClipRect) restoreOutsideRectL32F(t.out, t.background, t.rect);
}

}  // namespace

// Each use emits an Impl body and a forwarding entry point per format. The row is fixed here, so a
// task's option word chooses weights, copies and clipping but not the formula.
#define QUORVELIN_GREY_BLEND(name, row)                                   \
    void blend##name##L16Impl(KernelTask* task) { bodyL16<row>(task); }   \
    void blend##name##L16(KernelTask* task) { blend##name##L16Impl(task); } \
    void blend##name##L32FImpl(KernelTask* task) { bodyL32F<row>(task); } \
    void blend##name##L32F(KernelTask* task) { blend##name##L32FImpl(task); }
QUORVELIN_GREY_BLEND(Copy, BlendModeCopy)
QUORVELIN_GREY_BLEND(Add, BlendModeAdd)
QUORVELIN_GREY_BLEND(Subtract, BlendModeSubtract)
QUORVELIN_GREY_BLEND(Multiply, BlendModeMultiply)
QUORVELIN_GREY_BLEND(AddSub, BlendModeAddSub)
QUORVELIN_GREY_BLEND(Max, BlendModeMax)
QUORVELIN_GREY_BLEND(Min, BlendModeMin)
QUORVELIN_GREY_BLEND(Divide, BlendModeDivide)
QUORVELIN_GREY_BLEND(Overlay, BlendModeOverlay)
QUORVELIN_GREY_BLEND(Screen, BlendModeScreen)
QUORVELIN_GREY_BLEND(SoftLight, BlendModeSoftLight)
#undef QUORVELIN_GREY_BLEND

}  // namespace quorvelin
