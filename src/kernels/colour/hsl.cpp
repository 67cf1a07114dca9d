/*
 * Shifts the hue, saturation and lightness of RGBA tiles, and reduces RGBA tiles to one grey
 * channel, each in an integer and a float form. An entry point first runs set-up if its phase bit
 * is present, unpacking the parameters into a state area of the job, and then processes one
 * 256-pixel tile from that state. Set-up must therefore have run for the job before a call that
 * carries the tile phase alone. The HSL paths convert to hue, saturation and lightness, apply the
 * shifts and convert back; the grey paths take a weighted sum and can blend it with a background
 * by alpha.
 */
#include "kernels/colour/hsl.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstring>

#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

// Set-up copies live behind the executor's block so that tiles read only them.
constexpr uint32_t kStateOffset = 64;

// Some states have SSE vectors as members, which may be accessed with aligned moves, so
// job->params has to be 16-byte aligned; the offset of 64 preserves that. Set-up and tile code of
// one kernel must use the same T.
template <typename T>
T* stateOf(KernelJob* job) {
    static_assert(kStateOffset + sizeof(T) <= kKernelParamBytes, "state fits the job");
    return reinterpret_cast<T*>(job->params + kStateOffset);
}

bool runsTile(const KernelTask* task) {
    return (task->phase & KernelTaskPhaseRunTile) && task->outputTile && task->inputTile1;
}

inline __m128 absps(__m128 x) { return _mm_and_ps(x, simd::setf(0x7FFFFFFF)); }
// The operand order matters: _mm_max_ps returns its second operand when either one is NaN, so a
// NaN lane becomes 0 here.
inline __m128 clamp01(__m128 x) { return _mm_min_ps(_mm_max_ps(x, _mm_setzero_ps()), _mm_set1_ps(1.0f)); }
inline __m128 select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

// floor for every float; values of 2^23 or more (and NaN) are their own floor.
inline __m128 floorps(__m128 x) {
    // Truncation goes toward zero and leaves negative fractions one too high: -1.25 truncates to
    // -1, which is greater than x, so 1 is taken off to give -2.
    const __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    const __m128 f = _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, x), _mm_set1_ps(1.0f)));
    const __m128 small = _mm_cmplt_ps(absps(x), _mm_set1_ps(8388608.0f));
    return select(small, f, x);
}

// ---- Hue, saturation, lightness: floats ------------------------------------------

struct HslFloatState {
    __m128 hueShift, saturationShift, lightnessShift;
    HslAdjustParams copy;
    uint8_t clamp;
};

// Works on colours scaled by 1/T, which brings the largest channel down to about 1 at most, and
// multiplies T back in at the end, so inputs above 1 keep their range. The divisions use
// _mm_rcp_ps, an estimate good to about 12 bits, so results are approximate even with zero shifts.
void hslFloatPixels(const HslFloatState& st, __m128& R, __m128& G, __m128& B) {
    const __m128 one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
    const __m128 mx = _mm_max_ps(_mm_max_ps(R, G), B);
    const __m128 T = _mm_max_ps(one, mx);
    const __m128 u = _mm_rcp_ps(T);
    const __m128 r = _mm_mul_ps(u, R), g = _mm_mul_ps(u, G), b = _mm_mul_ps(u, B);
    const __m128 mn = _mm_min_ps(_mm_min_ps(r, g), b);
    const __m128 mx1 = _mm_mul_ps(u, mx);
    const __m128 delta = _mm_sub_ps(mx1, mn);
    const __m128 L = _mm_mul_ps(_mm_add_ps(mn, mx1), half);
    const __m128 L2 = clamp01(_mm_add_ps(L, st.lightnessShift));

    // The smallest channel selects the sector, with R tested before G so that a tie sets just one
    // mask. H counts sixths of a turn: pure green has r as its minimum, base 3 and diff 1 over
    // delta 1, giving 2; pure red has g as its minimum, base 5 and diff -1, giving 6, which wraps
    // to 0.
    const __m128 isR = _mm_cmpeq_ps(r, mn);
    const __m128 isG = _mm_andnot_ps(isR, _mm_cmpeq_ps(g, mn));
    const __m128 isB = _mm_andnot_ps(_mm_or_ps(isR, isG), _mm_castsi128_ps(_mm_set1_epi32(-1)));
    const __m128 base = _mm_or_ps(_mm_or_ps(_mm_and_ps(isR, _mm_set1_ps(3.0f)), _mm_and_ps(isG, _mm_set1_ps(5.0f))),
                                  _mm_and_ps(isB, one));
    const __m128 diff = _mm_or_ps(_mm_or_ps(_mm_and_ps(isR, _mm_sub_ps(g, b)), _mm_and_ps(isG, _mm_sub_ps(b, r))),
                                  _mm_and_ps(isB, _mm_sub_ps(r, g)));
    // The small added terms keep the quotient finite for greys: with diff and delta both 0 it is
    // about 0.000732421875 / 0.000244140625 = 3, which base 3 cancels to hue 0 before the shift.
    __m128 H = _mm_mul_ps(_mm_add_ps(_mm_sub_ps(base, _mm_mul_ps(_mm_add_ps(diff, _mm_set1_ps(0.000732421875f)),
                                                                 _mm_rcp_ps(_mm_add_ps(delta, _mm_set1_ps(0.000244140625f))))),
                                     st.hueShift),
                          simd::setf(0x3E2AAAAB));  // 0.16666667
    H = _mm_sub_ps(H, floorps(H));

    // Saturation is delta / (1 - |1 - 2L|). That divisor would be 0 for black and for white, so
    // the leading constant lies slightly above 1 to keep the reciprocal finite.
    const __m128 S = _mm_mul_ps(
        delta, _mm_rcp_ps(_mm_sub_ps(simd::setf(0x3F800800), absps(_mm_sub_ps(one, _mm_add_ps(L, L))))));
    const __m128 S2 = clamp01(_mm_add_ps(S, st.saturationShift));
    // hi and lo lie equally far above and below L2, by S2 times the distance from L2 to the nearer
    // end of the range. L2 = 0.25 with S2 = 1 gives hi = 0.5 and lo = 0.
    const __m128 hi = _mm_add_ps(L2, _mm_mul_ps(S2, _mm_sub_ps(half, absps(_mm_sub_ps(half, L2)))));
    const __m128 lo = _mm_sub_ps(_mm_add_ps(L2, L2), hi);

    const __m128 six = _mm_set1_ps(6.0f), two = _mm_set1_ps(2.0f);
    // Each weight is a clamped ramp around the hue circle, 1 where the channel equals hi and 0
    // where it equals lo. At H = 0, wR is 6 x 0.5 - 1 = 2, clamped to 1, while wG is about 2 - 2 =
    // 0 and wB about 2 - 4, clamped to 0.
    const __m128 wR = clamp01(_mm_sub_ps(_mm_mul_ps(six, absps(_mm_sub_ps(H, half))), one));
    const __m128 wG = clamp01(_mm_sub_ps(two, _mm_mul_ps(six, absps(_mm_sub_ps(H, simd::setf(0x3EAAAAAB))))));
    const __m128 wB = clamp01(_mm_sub_ps(two, _mm_mul_ps(six, absps(_mm_sub_ps(H, simd::setf(0x3F2AAAAB))))));
    const __m128 span = _mm_sub_ps(hi, lo);
    R = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(wR, span), lo), T);
    G = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(wG, span), lo), T);
    B = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(wB, span), lo), T);
}

// ---- Hue, saturation, lightness: bytes -------------------------------------------

struct HslByteState {
    HslAdjustPackedParams copy;
    uint8_t hueShift;
    int8_t saturationShift, lightnessShift;
};

// 8 pixels per vector in 16-bit lanes.
inline __m128i u16(uint32_t v) { return simd::set16(static_cast<uint16_t>(v)); }
inline __m128i pick16(__m128i m, __m128i a, __m128i b) { return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b)); }
// Unsigned minimum: the saturating difference is x - c where x is larger and 0 elsewhere. SSE2 has
// a 16-bit minimum for signed lanes only, which would misorder values from 32768 up.
inline __m128i minu16(__m128i x, __m128i c) { return _mm_sub_epi16(x, _mm_subs_epu16(x, c)); }

// 2 trunc(32640 rcp(x)) as 16-bit values; rcp(0) is infinite and truncates to
// INT_MIN, whose double is 0.
inline __m128i recip16(__m128i x) {
    const __m128i zero = _mm_setzero_si128();
    // The result approximates 65280 / x, so the high half of (n << 8) times it is close to 255 n /
    // x.
    const __m128 k = _mm_set1_ps(32640.0f);
    const __m128i lo = _mm_cvttps_epi32(_mm_mul_ps(k, _mm_rcp_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(x, zero)))));
    const __m128i hi = _mm_cvttps_epi32(_mm_mul_ps(k, _mm_rcp_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(x, zero)))));
    return simd::packLow16(_mm_slli_epi32(lo, 1), _mm_slli_epi32(hi, 1));
}

// v + 2 shift through two signed saturating byte additions around 128.
inline __m128i shiftTwice(__m128i v, __m128i shift) {
    const __m128i lo = u16(0xFF80), hi = u16(127);
    // 200 with shift 50 becomes 72, then 122, then 172 held at 127, which returns as 255. Negative
    // shifts must arrive sign-extended to 16 bits.
    __m128i x = _mm_sub_epi16(v, u16(128));
    x = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(x, shift), lo), hi);
    x = _mm_min_epi16(_mm_max_epi16(_mm_add_epi16(x, shift), lo), hi);
    return _mm_add_epi16(x, u16(128));
}

inline __m128i channelOf(__m128i p0, __m128i p1, int c) {
    const __m128i count = _mm_cvtsi32_si128(8 * c);
    return _mm_packs_epi32(_mm_and_si128(_mm_srl_epi32(p0, count), simd::set32(0xFF)),
                           _mm_and_si128(_mm_srl_epi32(p1, count), simd::set32(0xFF)));
}

// Integer counterpart of hslFloatPixels for eight pixels, with hue, saturation and lightness held
// as 0 to 255 in 16-bit lanes. A full hue turn is 256 steps, so wrapping is a mask.
void hslBytePixels(const HslByteState& st, const uint8_t* in, uint8_t* out) {
    const __m128i p0 = simd::load(in), p1 = simd::load(in + 16);
    const __m128i R = channelOf(p0, p1, 0), G = channelOf(p0, p1, 1), B = channelOf(p0, p1, 2);
    const __m128i mx = _mm_max_epi16(_mm_max_epi16(R, G), B), mn = _mm_min_epi16(_mm_min_epi16(R, G), B);
    const __m128i L = _mm_avg_epu16(mx, mn), D = _mm_sub_epi16(mx, mn);
    const __m128i zero = _mm_setzero_si128(), m255 = u16(255);
    // Sector by the maximum, R first, then G.
    const __m128i isR = _mm_cmpeq_epi16(mx, R);
    const __m128i isG = _mm_andnot_si128(isR, _mm_cmpeq_epi16(mx, G));
    const __m128i isB = _mm_andnot_si128(_mm_or_si128(isR, isG), _mm_cmpeq_epi16(zero, zero));
    const __m128i diff = _mm_or_si128(_mm_or_si128(_mm_and_si128(isR, _mm_sub_epi16(G, B)),
                                                   _mm_and_si128(isG, _mm_sub_epi16(B, R))),
                                      _mm_and_si128(isB, _mm_sub_epi16(R, G)));
    const __m128i base = _mm_or_si128(_mm_and_si128(isG, u16(85)), _mm_and_si128(isB, u16(170)));
    const __m128i negative = _mm_cmplt_epi16(diff, zero);
    // SSE2 has no 16-bit absolute value: the xor and subtraction with an all-ones mask negate just
    // the negative lanes. The same pair puts the sign back on hs.
    const __m128i absDiff = _mm_sub_epi16(_mm_xor_si128(diff, negative), negative);
    // |diff| as a fraction of D, scaled to 255. A grey pixel has D = 0, whose reciprocal comes out
    // as 0, so it gets hue 0 without a branch.
    const __m128i hf = minu16(_mm_mulhi_epu16(_mm_slli_epi16(absDiff, 8), recip16(D)), m255);
    // The averages approximate hf / 6 by halving with upward rounding: 255 passes through 128, 64,
    // 160, 80, 168 and 84 to 42, close to the 42.7 steps in a sixth of 256.
    const __m128i a1 = _mm_avg_epu16(hf, zero), a2 = _mm_avg_epu16(a1, zero), a3 = _mm_avg_epu16(hf, a2);
    const __m128i a4 = _mm_avg_epu16(a3, zero), a5 = _mm_avg_epu16(a4, hf), a6 = _mm_avg_epu16(a5, zero);
    const __m128i hs = _mm_avg_epu16(a6, zero);
    const __m128i H = _mm_add_epi16(base, _mm_sub_epi16(_mm_xor_si128(hs, negative), negative));
    // Magenta (255, 0, 255) has H = -42; with no shift the mask turns that into 214.
    const __m128i H2 = _mm_and_si128(_mm_add_epi16(H, u16(st.hueShift)), m255);
    const __m128i below = _mm_cmplt_epi16(L, u16(128));
    // Twice the distance from L to the nearer end of the range. Pure red has L = 128 and D = 255,
    // so den is 254 and S is 255. L = 255 makes den 0, whose reciprocal of 0 gives S = 0.
    __m128i den = pick16(below, _mm_add_epi16(L, L), _mm_slli_epi16(_mm_sub_epi16(m255, L), 1));
    den = pick16(_mm_cmpeq_epi16(L, zero), u16(254), den);
    const __m128i S = minu16(_mm_mulhi_epu16(_mm_slli_epi16(D, 8), recip16(den)), m255);
    const __m128i S2 = shiftTwice(S, u16(static_cast<uint16_t>(st.saturationShift)));
    const __m128i L2 = shiftTwice(L, u16(static_cast<uint16_t>(st.lightnessShift)));
    const __m128i t = pick16(_mm_cmplt_epi16(L2, u16(128)), L2, _mm_sub_epi16(m255, L2));
    // Multiplying S2 by 257 stretches it to 0 to 65535, so the high half of the product is about t
    // * S2 / 255. L2 = 128 with S2 = 255 has t = 127 and c2 = 126, hence lo = 2 and C = 252.
    const __m128i c2 = _mm_mulhi_epu16(t, _mm_mullo_epi16(S2, u16(257)));
    const __m128i C = _mm_add_epi16(c2, c2), lo = _mm_sub_epi16(L2, c2);
    __m128i ch[3];
    // The channels read one shared wave at different phases: it climbs to 255 by x = 43, holds,
    // starts down after x = 128 and is 0 from x = 171. At hue 0 red reads x = 85 and gets 255,
    // while green at 0 and blue at 171 get 0.
    const uint16_t offsets[3] = {85, 0, 171};
    for (int c = 0; c < 3; ++c) {
        const __m128i x = _mm_and_si128(_mm_add_epi16(H2, u16(offsets[c])), m255);
        const __m128i y = _mm_and_si128(_mm_add_epi16(x, x), m255);
        __m128i ramp = _mm_min_epi16(_mm_add_epi16(_mm_add_epi16(y, y), y), m255);
        ramp = pick16(_mm_cmpgt_epi16(x, u16(127)), _mm_sub_epi16(m255, ramp), ramp);
        __m128i v = _mm_mulhi_epu16(_mm_mullo_epi16(ramp, u16(257)), C);
        // The comparison yields -1, so subtracting it adds 1 to values above 126 and offsets the
        // truncated product: ramp 255 with C = 252 gives 251, then 252.
        v = _mm_sub_epi16(v, _mm_cmpgt_epi16(v, u16(126)));
        ch[c] = _mm_and_si128(_mm_add_epi16(lo, v), m255);
    }
    const __m128i rg = _mm_or_si128(ch[0], _mm_slli_epi16(ch[1], 8));
    const __m128i alpha = simd::set32(0xFF000000u);
    // ch[2] was masked to a byte, so the top byte of each interleaved pixel is 0 and the source
    // alpha can be inserted unchanged.
    const __m128i q0 = _mm_or_si128(_mm_unpacklo_epi16(rg, ch[2]), _mm_and_si128(p0, alpha));
    const __m128i q1 = _mm_or_si128(_mm_unpackhi_epi16(rg, ch[2]), _mm_and_si128(p1, alpha));
    simd::store(out, q0);
    simd::store(out + 16, q1);
}

// ---- Colour to grey -----------------------------------------------------------------

struct GreyQ15State {
    __m128i wR, wG, wB, wA, background, ones, allOnes;
    ColorToGreyParamsQ15 copy;
};
struct GreyFloatState {
    __m128 wR, wG, wB, wA, background;
    ColorToGreyParams copy;
};

void setupGreyQ15(KernelJob* job) {
    auto* st = stateOf<GreyQ15State>(job);
    std::memcpy(&st->copy, job->params, sizeof st->copy);
    st->wR = simd::set16(static_cast<uint16_t>(st->copy.weightR));
    st->wG = simd::set16(static_cast<uint16_t>(st->copy.weightG));
    st->wB = simd::set16(static_cast<uint16_t>(st->copy.weightB));
    st->wA = simd::set16(static_cast<uint16_t>(st->copy.weightA));
    st->background = simd::set16(static_cast<uint16_t>(st->copy.background));
    st->ones = simd::set16(1);
    st->allOnes = _mm_set1_epi32(-1);
}

void setupGreyFloat(KernelJob* job) {
    auto* st = stateOf<GreyFloatState>(job);
    std::memcpy(&st->copy, job->params, sizeof st->copy);
    st->wR = _mm_set1_ps(st->copy.weightR);
    st->wG = _mm_set1_ps(st->copy.weightG);
    st->wB = _mm_set1_ps(st->copy.weightB);
    st->wA = _mm_set1_ps(st->copy.weightA);
    st->background = _mm_set1_ps(st->copy.background);
}

// Channel c of eight Rgba8 pixels widened to v * 257 in 16-bit lanes.
inline __m128i channel16(__m128i p0, __m128i p1, int c) {
    const __m128i m = simd::set32(0xFF);
    const __m128i count = _mm_cvtsi32_si128(8 * c);
    const __m128i lo = _mm_and_si128(_mm_srl_epi32(p0, count), m);
    const __m128i hi = _mm_and_si128(_mm_srl_epi32(p1, count), m);
    const __m128i v = _mm_packs_epi32(lo, hi);
    return _mm_or_si128(v, _mm_slli_epi16(v, 8));
}

template <bool Flatten>
void greyQ15Tile(KernelTask* task) {
    const auto* st = stateOf<GreyQ15State>(task->job);
    const auto* in = static_cast<const uint8_t*>(task->inputTile1);
    auto* out = static_cast<uint8_t*>(task->outputTile);
    for (uint32_t p = 0; p < 256; p += 8) {
        const __m128i p0 = simd::load(in + 4 * p), p1 = simd::load(in + 4 * p + 16);
        const __m128i A = channel16(p0, p1, 3);
        // A full channel is 65535, so the high half of its product with a Q15 weight is again Q15:
        // weight 16384, one half, gives 16383. The saturating sums stop at 32767 where positive
        // terms would otherwise wrap to negative.
        const __m128i rg = _mm_adds_epi16(_mm_mulhi_epu16(channel16(p0, p1, 0), st->wR),
                                          _mm_mulhi_epu16(channel16(p0, p1, 1), st->wG));
        const __m128i ba = _mm_adds_epi16(_mm_mulhi_epu16(channel16(p0, p1, 2), st->wB), _mm_mulhi_epu16(A, st->wA));
        __m128i g = _mm_adds_epi16(rg, ba);
        g = _mm_sub_epi16(g, _mm_subs_epu16(g, simd::set16(32767)));
        if constexpr (Flatten) {
            // Adding 1 to g offsets full alpha being 65535 and not 65536: for an opaque pixel the
            // high half of (g + 1) * 65535 is exactly g, and the inverted alpha removes the
            // background. The cap above keeps g + 1 within 32768, which fits the unsigned lane.
            __m128i f = _mm_adds_epu16(_mm_mulhi_epu16(_mm_add_epi16(g, st->ones), A),
                                       _mm_mulhi_epu16(_mm_xor_si128(A, st->allOnes), st->background));
            g = _mm_sub_epi16(f, _mm_subs_epu16(f, simd::set16(32767)));
        }
        simd::store(out + 2 * p, g);
    }
}

// Output: 0 L32F, 1 L16.
template <bool Flatten, bool ToL16>
void greyFloatTile(KernelTask* task) {
    const auto* st = stateOf<GreyFloatState>(task->job);
    const auto* in = static_cast<const float*>(task->inputTile1);
    for (uint32_t p = 0; p < 256; p += 4) {
        __m128 R = _mm_loadu_ps(in + 4 * p), G = _mm_loadu_ps(in + 4 * p + 4), B = _mm_loadu_ps(in + 4 * p + 8),
               A = _mm_loadu_ps(in + 4 * p + 12);
        _MM_TRANSPOSE4_PS(R, G, B, A);
        __m128 g = _mm_add_ps(_mm_add_ps(_mm_mul_ps(R, st->wR), _mm_mul_ps(G, st->wG)),
                              _mm_add_ps(_mm_mul_ps(B, st->wB), _mm_mul_ps(A, st->wA)));
        // Linear blend with a single multiply: alpha 0 gives the background and alpha 1 gives g,
        // up to rounding.
        if constexpr (Flatten) g = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(g, st->background), A), st->background);
        if constexpr (ToL16) {
            const __m128i q = simd::quantise(simd::clampNanToZero(g), 32767.0f);
            // Four L16 pixels take 8 bytes, so one half of the packed register is enough and q is
            // simply packed with itself.
            simd::store64(static_cast<uint8_t*>(task->outputTile) + 2 * p, _mm_packs_epi32(q, q));
        } else {
            _mm_storeu_ps(static_cast<float*>(task->outputTile) + p, g);
        }
    }
}

}  // namespace

void hslAdjustRgba32F(KernelTask* task) {
    KernelJob* job = task->job;
    auto* st = stateOf<HslFloatState>(job);
    if (task->phase & KernelTaskPhaseInit) {
        std::memcpy(&st->copy, job->params, sizeof st->copy);
        st->hueShift = _mm_set1_ps(st->copy.hueShift);
        st->saturationShift = _mm_set1_ps(st->copy.saturationShift);
        st->lightnessShift = _mm_set1_ps(st->copy.lightnessShift);
        st->clamp = st->copy.clamp != 0;
    }
    if (!runsTile(task)) return;
    const auto* in = static_cast<const float*>(task->inputTile1);
    auto* out = static_cast<float*>(task->outputTile);
    for (uint32_t p = 0; p < 256; p += 4) {
        __m128 R = _mm_loadu_ps(in + 4 * p), G = _mm_loadu_ps(in + 4 * p + 4), B = _mm_loadu_ps(in + 4 * p + 8),
               A = _mm_loadu_ps(in + 4 * p + 12);
        _MM_TRANSPOSE4_PS(R, G, B, A);
        hslFloatPixels(*st, R, G, B);
        // This clamp is the one step that changes alpha. Without it colours can end above 1,
        // because hslFloatPixels multiplies T back in.
        if (st->clamp) {
            R = clamp01(R);
            G = clamp01(G);
            B = clamp01(B);
            A = clamp01(A);
        }
        _MM_TRANSPOSE4_PS(R, G, B, A);
        _mm_storeu_ps(out + 4 * p, R);
        _mm_storeu_ps(out + 4 * p + 4, G);
        _mm_storeu_ps(out + 4 * p + 8, B);
        _mm_storeu_ps(out + 4 * p + 12, A);
    }
}

void hslAdjustRgba8(KernelTask* task) {
    KernelJob* job = task->job;
    auto* st = stateOf<HslByteState>(job);
    if (task->phase & KernelTaskPhaseInit) {
        std::memcpy(&st->copy, job->params, sizeof st->copy);
        // packed = 0x00F01040 gives hue shift 64, a quarter turn, saturation shift 16 and
        // lightness shift -16. shiftTwice applies the last two twice, so they move their values by
        // 32 and -32.
        st->hueShift = static_cast<uint8_t>(st->copy.packed);
        st->saturationShift = static_cast<int8_t>(static_cast<uint8_t>(st->copy.packed >> 8));
        st->lightnessShift = static_cast<int8_t>(static_cast<uint8_t>(st->copy.packed >> 16));
    }
    if (!runsTile(task)) return;
    const auto* in = static_cast<const uint8_t*>(task->inputTile1);
    auto* out = static_cast<uint8_t*>(task->outputTile);
    for (uint32_t p = 0; p < 256; p += 8) hslBytePixels(*st, in + 4 * p, out + 4 * p);
}

void colorToGreyRgba8ToL16(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupGreyQ15(task->job);
    if (runsTile(task)) greyQ15Tile<false>(task);
}
void colorToGreyFlattenRgba8ToL16(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupGreyQ15(task->job);
    if (runsTile(task)) greyQ15Tile<true>(task);
}
void colorToGreyRgba32FToL32F(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupGreyFloat(task->job);
    if (runsTile(task)) greyFloatTile<false, false>(task);
}
void colorToGreyRgba32FToL16(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupGreyFloat(task->job);
    if (runsTile(task)) greyFloatTile<false, true>(task);
}
void colorToGreyFlattenRgba32FToL16(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupGreyFloat(task->job);
    if (runsTile(task)) greyFloatTile<true, true>(task);
}
void colorToGreyFlattenRgba32FToL32F(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupGreyFloat(task->job);
    if (runsTile(task)) greyFloatTile<true, false>(task);
}

void registerKernelsFamily8() {
    // The position in this array fixes the parameter layout too: entries 0 and 3 read
    // ColorToGreyParamsQ15 and the rest ColorToGreyParams, so reordering would make kernels
    // misread their block.
    const KernelEntry entries[6] = {colorToGreyRgba8ToL16,        colorToGreyRgba32FToL32F,
                                    colorToGreyRgba32FToL16,      colorToGreyFlattenRgba8ToL16,
                                    colorToGreyFlattenRgba32FToL16, colorToGreyFlattenRgba32FToL32F};
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyColorToGrey);
    for (uint32_t i = 0; i < 6; ++i) table[i] = KernelDescriptor{entries[i], {0, 0}};
}

void registerKernelsFamily9() {
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyHslAdjust);
    // Entry 0 reads HslAdjustPackedParams and entry 1 reads HslAdjustParams; the indices must keep
    // matching those layouts.
    table[0] = KernelDescriptor{hslAdjustRgba8, {0, 0}};
    table[1] = KernelDescriptor{hslAdjustRgba32F, {0, 0}};
}

}  // namespace quorvelin
