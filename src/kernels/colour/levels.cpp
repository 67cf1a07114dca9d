/*
 * Maps tile samples through a levels curve: the input range is normalised, bent in some entries by
 * a power taken from the midtone, then stretched to the output range. Init reads the parameter
 * image (input 3), leaves constants in the job's parameter block or a table in input 2, and sets a
 * ready flag. The run-tile phase reads these, so init has to come first; only levelsRgba32F
 * derives its state in the tile call. When the parameters or the table are too small, ready stays
 * 0 and the output tile is left untouched.
 */
#include "kernels/colour/levels.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "core/image.h"
#include "core/numeric.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

// Null when the parameter image has no pixels or fewer than the 88 bytes of LevelsParams. Callers
// clear ready before asking, so a null leaves the job not ready. The input3 pointer itself must be
// set, since its fields are read first.
const LevelsParams* levelsParams(const KernelJob* job) {
    const TiledImage* p = job->input3;
    if (!p->pixels || imageByteSize(p) < sizeof(LevelsParams)) return nullptr;
    return static_cast<const LevelsParams*>(p->pixels);
}

inline float bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}
// A NaN in a fails the comparison and yields b, so the value goes first and the limit second:
// maxf(NaN, 0) is 0. With the arguments swapped the NaN would come through. The same holds for
// minf.
inline float maxf(float a, float b) { return a > b ? a : b; }
inline float minf(float a, float b) { return a < b ? a : b; }

constexpr uint32_t kSmallRange = 0x38D1B717;  // 0.0001
constexpr float kSmallRangeRecip = 10000.0f;

// Range with a zero or NaN range replaced by 0.0001.
inline float rangeOf(float lo, float hi) {
    // A negative range passes through with its sign, which lets callers handle reversed in points
    // without swapping them.
    const float r = hi - lo;
    return (r == 0.0f || r != r) ? bits(kSmallRange) : r;
}
inline float rangeRecipOf(float lo, float hi) {
    const float r = hi - lo;
    // The substitute is exactly 10000 here, not a quotient by the rounded 0.0001.
    return (r == 0.0f || r != r) ? kSmallRangeRecip : 1.0f / r;
}
// Midtone 0.5 gives 1, a straight line. Above it the exponent grows by 16 per unit, and below it
// the reciprocal of the mirrored value is used: 0.75 gives 1 + 4 = 5, and 0.25 gives 1 / (1 + 4) =
// 0.2. Midtones from 0 to 1 span 1/9 to 9.
inline float exponentOf(float m) {
    const float d = 16.0f * (m - 0.5f);
    return m > 0.5f ? 1.0f + d : 1.0f / (1.0f - d);
}

bool runsTile(const KernelTask* task) {
    return (task->phase & KernelTaskPhaseRunTile) && task->outputTile && task->inputTile1;
}

// Computes 2^(log2|x| * e) with polynomials and puts the sign of x back at the end, so a negative
// input keeps its sign where powf would give NaN for a fractional exponent. A zero input reads as
// exponent -127, not minus infinity: with e = 1 it ends at 0, but with e = 0.2 the result is about
// 2^-25.4, a tiny positive number.
__m128 fastPow(__m128 x, __m128 e) {
    const __m128i xi = _mm_castps_si128(x);
    const __m128i s = _mm_and_si128(xi, simd::set32(0x80000000u));
    const __m128i a = _mm_and_si128(xi, simd::set32(0x7FFFFFFF));
    // The mantissa gets the exponent of 1.0, so m lies in [1, 2) and k takes the unbiased
    // exponent: 6.0 becomes m = 1.5, k = 2.
    const __m128 m = _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(a, simd::set32(0x007FFFFF)), simd::set32(0x3F800000)));
    const __m128 k = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_srli_epi32(a, 23), simd::set32(127)));
    __m128 l = _mm_add_ps(_mm_mul_ps(simd::setf(0x3D74552F), m), simd::setf(0xBEEE7397));
    l = _mm_add_ps(_mm_mul_ps(l, m), simd::setf(0x3FBD96DD));
    l = _mm_add_ps(_mm_mul_ps(l, m), simd::setf(0xC02153F6));
    l = _mm_add_ps(_mm_mul_ps(l, m), simd::setf(0x4038D96C));
    // The factor m - 1 makes the logarithm exactly k when m is 1, so powers of two pick up no
    // polynomial error.
    l = _mm_add_ps(_mm_mul_ps(l, _mm_sub_ps(m, _mm_set1_ps(1.0f))), k);
    __m128 y = _mm_mul_ps(l, e);
    // The limits keep the exponent field built below within 0 to 255: 129 gives i = 128 and an
    // infinite scale, while the floor just above -127 gives i = -127 and a scale of 0. _mm_min_ps
    // returns its second operand for a NaN, so a NaN product ends as an infinity.
    y = _mm_min_ps(y, _mm_set1_ps(129.0f));
    y = _mm_max_ps(y, simd::setf(0xC2FDFFFF));
    // The conversion truncates towards zero, so f falls between -0.5 and 1.5 instead of 0 and 1,
    // and the polynomial has to hold over that span: y = 2.3 gives i = 1, f = 1.3, and y = -2.3
    // gives i = -2, f = -0.3.
    const __m128i i = _mm_cvttps_epi32(_mm_sub_ps(y, _mm_set1_ps(0.5f)));
    const __m128 f = _mm_sub_ps(y, _mm_cvtepi32_ps(i));
    __m128 p = _mm_add_ps(_mm_mul_ps(simd::setf(0x3AF61905), f), simd::setf(0x3C134806));
    p = _mm_add_ps(_mm_mul_ps(p, f), simd::setf(0x3D64AA23));
    p = _mm_add_ps(_mm_mul_ps(p, f), simd::setf(0x3E75EAD4));
    p = _mm_add_ps(_mm_mul_ps(p, f), simd::setf(0x3F31727B));
    p = _mm_add_ps(_mm_mul_ps(p, f), simd::setf(0x3F7FFFFF));
    const __m128 scale = _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(i, simd::set32(127)), 23));
    return _mm_castsi128_ps(_mm_or_si128(_mm_castps_si128(_mm_mul_ps(p, scale)), s));
}

// ---- Entry 0: 64-segment Q15 curve ---------------------------------------------------
struct CurveL16State {
    // The 16-bit value is repeated so that a 32-bit splat fills all eight sample lanes.
    uint32_t inLowQ15;    // both halves
    uint32_t invertMask;  // both halves
    float rangeRecip;
    uint32_t ready;
};

// Samples the curve at 65 evenly spaced knots and writes one word per segment to input 2, so that
// tiles interpolate instead of calling powf. Only channel 0 of the parameters is used.
void levelsBuildCurveL16(KernelJob* job) {
    auto* st = jobParams<CurveL16State>(job);
    st->ready = 0;
    const LevelsParams* lp = levelsParams(job);
    TiledImage* table = job->input2;
    if (!lp || !table->pixels || imageByteSize(table) < 64 * 4) return;
    const float e = exponentOf(lp->midtone[0]);
    const float outLow = lp->outLow[0], outRange = lp->outHigh[0] - lp->outLow[0];
    int32_t q[65];
    q[0] = truncToInt32(outLow * 32767.0f);
    for (int k = 1; k <= 64; ++k)
        q[k] = truncToInt32((powf(static_cast<float>(k) * 0.015625f, e) * outRange + outLow) * 32767.0f);
    auto* words = static_cast<uint32_t*>(table->pixels);
    // The low half is the segment's start and the high half its end, the order in which
    // _mm_madd_epi16 meets the weights. Inner knots are therefore stored twice.
    for (int k = 0; k < 64; ++k) words[k] = (static_cast<uint32_t>(q[k]) & 0xFFFF) | static_cast<uint32_t>(q[k + 1]) << 16;
    float a = lp->inLow[0], b = lp->inHigh[0];
    uint32_t invert = 0;
    // Reversed in points are handled by mirroring the input, as v ^ 0x7FFF is 32767 - v for 15-bit
    // values. In points 0.8 and 0.2 become 0.2 and 0.8, so the range is positive and the tile's
    // saturating subtraction clips on the correct side.
    if (a > b) {
        invert = 0x7FFF;
        a = 1.0f - a;
        b = 1.0f - b;
    }
    const uint32_t lowQ = static_cast<uint32_t>(truncToInt32(a * 32767.0f)) & 0xFFFF;
    st->inLowQ15 = lowQ | lowQ << 16;
    st->invertMask = invert | invert << 16;
    st->rangeRecip = 1.0f / rangeOf(a, b);
    st->ready = 1;
}

// ---- Entry 2: byte tables --------------------------------------------------------------
struct LutRgba8State {
    uint32_t ready;
};

// Fills four tables of 256 bytes one after the other, one per channel, so powf runs 1024 times per
// job and not per pixel.
void levelsBuildLutRgba8(KernelJob* job) {
    auto* st = jobParams<LutRgba8State>(job);
    st->ready = 0;
    const LevelsParams* lp = levelsParams(job);
    TiledImage* table = job->input2;
    if (!lp || !table->pixels || imageByteSize(table) < 1024) return;
    auto* bytes = static_cast<uint8_t*>(table->pixels);
    for (int c = 0; c < 4; ++c) {
        const float recip = 1.0f / rangeOf(lp->inLow[c], lp->inHigh[c]);
        const float e = exponentOf(lp->midtone[c]);
        const float outRange = lp->outHigh[c] - lp->outLow[c];
        for (int i = 0; i < 256; ++i) {
            const float x = static_cast<float>(i) * 0.003921568859f;
            float t = (x - lp->inLow[c]) * recip;
            // Clamping happens either before the power or after the output stretch. Without the
            // early clamp a negative t can turn into NaN in powf, and the later maxf then makes it
            // 0.
            if (lp->clamp) t = minf(maxf(t, 0.0f), 1.0f);
            float r = powf(t, e) * outRange + lp->outLow[c];
            if (!lp->clamp) r = minf(maxf(r, 0.0f), 1.0f);
            // Truncated, not rounded: in points 0.2 and 0.6 with a linear 0 to 1 output take byte
            // 102 to t = 0.5, and 127.5 is stored as 127.
            const int32_t v = truncToInt32(r * 255.0f);
            bytes[256 * c + i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
    st->ready = 1;
}

// ---- Float entries -------------------------------------------------------------------------
struct FloatState {
    // The vectors give this struct 16-byte alignment, which the parameter block holding it has to
    // meet.
    __m128 inLow, rangeRecip, e, outLow, outRange;
    uint32_t clamp, outputClamp, ready;
};

// Shared by the four float entries. With grey set, channel 0 fills all four lanes, because a
// vector then holds four pixels and not one pixel's channels. Without withExponent the exponents
// are 1 and the midtone has no effect.
void deriveFloat(const KernelJob* job, bool grey, bool withExponent, FloatState* st) {
    st->ready = 0;
    const LevelsParams* lp = levelsParams(job);
    if (!lp) return;
    alignas(16) float inLow[4], recip[4], e[4], outLow[4], outRange[4];
    for (int c = 0; c < 4; ++c) {
        const int s = grey ? 0 : c;
        inLow[c] = lp->inLow[s];
        recip[c] = rangeRecipOf(lp->inLow[s], lp->inHigh[s]);
        const float m = lp->midtone[s], d = 16.0f * (m - 0.5f);
        e[c] = withExponent ? (m >= 0.5f ? 1.0f + d : 1.0f / (1.0f - d)) : 1.0f;
        outLow[c] = lp->outLow[s];
        outRange[c] = lp->outHigh[s] - lp->outLow[s];
    }
    st->inLow = _mm_load_ps(inLow);
    st->rangeRecip = _mm_load_ps(recip);
    st->e = _mm_load_ps(e);
    st->outLow = _mm_load_ps(outLow);
    st->outRange = _mm_load_ps(outRange);
    st->clamp = lp->clamp != 0;
    st->outputClamp = lp->outputClamp != 0;
    st->ready = 1;
}

void setupFloat(KernelJob* job, bool grey, bool withExponent) {
    deriveFloat(job, grey, withExponent, jobParams<FloatState>(job));
}

// Pow is a template argument so that the linear entries carry no power step. The output clamp
// comes from the caller and not from st, since the grey entries pass false whatever the parameters
// say.
template <bool Pow>
void floatTile(const FloatState& st, const KernelTask* task, bool outputClamp) {
    const auto* in = static_cast<const float*>(task->inputTile1);
    auto* out = static_cast<float*>(task->outputTile);
    // Grey tiles hold 256 floats, colour tiles 1024; one vector either way.
    const uint32_t count = pixelFormatCode(task->job->output->format) == PixelFormatRgba32F ? 1024 : 256;
    for (uint32_t i = 0; i < count; i += 4) {
        __m128 t = _mm_mul_ps(_mm_sub_ps(_mm_loadu_ps(in + i), st.inLow), st.rangeRecip);
        if (st.clamp) t = simd::clampNanToOne(t);
        if constexpr (Pow) t = fastPow(t, st.e);
        __m128 r = _mm_add_ps(_mm_mul_ps(t, st.outRange), st.outLow);
        if (outputClamp) r = simd::clampNanToOne(r);
        _mm_storeu_ps(out + i, r);
    }
}

// ---- Entry 4 -----------------------------------------------------------------------------------
struct LinearL16State {
    // In and out values are scaled to 15-bit sample units; scale takes a sample difference
    // straight to the normalised range.
    float inLowQ, scale, outLowQ, outRangeQ;
    uint32_t ready;
};

// ---- Entry 6 -----------------------------------------------------------------------------------
struct LinearRgba8State {
    __m128i loByte, spanByte;  // R, G, B, A four times
    __m128 slope, base;
    uint32_t ready;
};

// ---- Entry 8 -----------------------------------------------------------------------------------
struct UnclampedL16State {
    // Scalars only, as this entry works one sample at a time through powf.
    float outLow, outRange, inLow, rangeRecip, lower, upper, e;
    uint32_t ready;
};

void levelsSetupUnclampedL16(KernelJob* job) {
    auto* st = jobParams<UnclampedL16State>(job);
    st->ready = 0;
    const LevelsParams* lp = levelsParams(job);
    if (!lp) return;
    st->outLow = lp->outLow[0];
    st->outRange = lp->outHigh[0] - lp->outLow[0];
    st->inLow = lp->inLow[0];
    st->rangeRecip = 1.0f / rangeOf(lp->inLow[0], lp->inHigh[0]);
    // Without the clamp the limits are the largest finite floats, so the tile loop runs the same
    // min and max either way, and infinities still become finite.
    st->lower = lp->clamp ? 0.0f : bits(0xFF7FFFFF);
    st->upper = lp->clamp ? 1.0f : bits(0x7F7FFFFF);
    st->e = exponentOf(lp->midtone[0]);
    st->ready = 1;
}

}  // namespace

// Loads and stores are unaligned, so the arrays need no special alignment.
void fastPow4(const float x[4], const float e[4], float out[4]) {
    _mm_storeu_ps(out, fastPow(_mm_loadu_ps(x), _mm_loadu_ps(e)));
}

void levelsL16(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) levelsBuildCurveL16(task->job);
    const auto* st = jobParams<CurveL16State>(task->job);
    if (!runsTile(task) || !st->ready) return;
    const auto* words = static_cast<const uint32_t*>(task->job->input2->pixels);
    const auto* in = static_cast<const uint16_t*>(task->inputTile1);
    auto* out = static_cast<int16_t*>(task->outputTile);
    const __m128i inv = simd::set32(st->invertMask), low = simd::set32(st->inLowQ15), zero = _mm_setzero_si128();
    const __m128 recip = _mm_set1_ps(st->rangeRecip), top = _mm_set1_ps(32767.0f);
    for (uint32_t p = 0; p < 256; p += 8) {
        // Saturation holds samples below the low in point at 0; the min with 32767 further down
        // handles the upper end.
        const __m128i d = _mm_subs_epu16(_mm_xor_si128(simd::load(in + p), inv), low);
        __m128i sum[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i d32 = h ? _mm_unpackhi_epi16(d, zero) : _mm_unpacklo_epi16(d, zero);
            const __m128i n = _mm_cvttps_epi32(_mm_min_ps(_mm_mul_ps(_mm_cvtepi32_ps(d32), recip), top));
            alignas(16) uint32_t seg[4];
            simd::store(seg, _mm_and_si128(_mm_srli_epi32(n, 9), simd::set32(63)));
            // Segment words hold (lo, hi) pairs; the weights (32767 - w, w).
            const __m128i pairs = _mm_setr_epi32(static_cast<int32_t>(words[seg[0]]), static_cast<int32_t>(words[seg[1]]),
                                                 static_cast<int32_t>(words[seg[2]]), static_cast<int32_t>(words[seg[3]]));
            // The low 9 bits of n are the place within the segment, scaled to 15 bits. The weights
            // add up to 32767 because 32768 would not fit a signed lane. For n = 16640 the segment
            // is 32 and w is 16384, so knots 16383 and 16895 blend to 16638.
            const __m128i w = _mm_slli_epi32(_mm_and_si128(n, simd::set32(511)), 6);
            const __m128i weights = _mm_or_si128(_mm_sub_epi32(simd::set32(32767), w), _mm_slli_epi32(w, 16));
            sum[h] = _mm_srai_epi32(_mm_madd_epi16(pairs, weights), 15);
        }
        simd::store(out + p, _mm_packs_epi32(sum[0], sum[1]));
    }
}

void levelsL32F(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupFloat(task->job, true, true);
    const auto* st = jobParams<FloatState>(task->job);
    if (runsTile(task) && st->ready) floatTile<true>(*st, task, false);
}

void levelsRgba8(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) levelsBuildLutRgba8(task->job);
    if (!runsTile(task) || !jobParams<LutRgba8State>(task->job)->ready) return;
    const auto* table = static_cast<const uint8_t*>(task->job->input2->pixels);
    const auto* in = static_cast<const uint8_t*>(task->inputTile1);
    auto* out = static_cast<uint8_t*>(task->outputTile);
    // The low two bits of i are the channel, which selects that channel's 256-byte table.
    for (uint32_t i = 0; i < 1024; ++i) out[i] = table[256 * (i & 3) + in[i]];
}

void levelsRgba32F(KernelTask* task) {
    // Derived afresh in every tile call.
    if (!runsTile(task)) return;
    // Kept on the stack, so this entry needs no init phase and leaves the job's parameter block
    // alone.
    FloatState st;
    deriveFloat(task->job, false, true, &st);
    if (st.ready) floatTile<true>(st, task, st.outputClamp);
}

void levelsLinearL16(KernelTask* task) {
    KernelJob* job = task->job;
    auto* st = jobParams<LinearL16State>(job);
    if (task->phase & KernelTaskPhaseInit) {
        st->ready = 0;
        if (const LevelsParams* lp = levelsParams(job)) {
            st->inLowQ = lp->inLow[0] * 32767.0f;
            // The constant is 1/32767 as a float. A reversed range makes scale negative, which
            // cancels the negative difference: with in points 0.75 and 0.25, sample 8192 gives t
            // of about 1.
            st->scale = bits(0x38000100) / rangeOf(lp->inLow[0], lp->inHigh[0]);
            st->outLowQ = lp->outLow[0] * 32767.0f;
            st->outRangeQ = (lp->outHigh[0] - lp->outLow[0]) * 32767.0f;
            st->ready = 1;
        }
    }
    if (!runsTile(task) || !st->ready) return;
    const auto* in = static_cast<const uint16_t*>(task->inputTile1);
    auto* out = static_cast<int16_t*>(task->outputTile);
    const __m128 inLowQ = _mm_set1_ps(st->inLowQ), scale = _mm_set1_ps(st->scale), outLowQ = _mm_set1_ps(st->outLowQ),
                 outRangeQ = _mm_set1_ps(st->outRangeQ);
    for (uint32_t p = 0; p < 256; p += 8) {
        const __m128i v = simd::load(in + p);
        __m128i q[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i v32 = h ? _mm_unpackhi_epi16(v, _mm_setzero_si128()) : _mm_unpacklo_epi16(v, _mm_setzero_si128());
            const __m128 t = simd::clampNanToOne(_mm_mul_ps(_mm_sub_ps(_mm_cvtepi32_ps(v32), inLowQ), scale));
            q[h] = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(t, outRangeQ), outLowQ));
        }
        // The pack limits results to 32767 at the top and the max removes negatives, so outputs
        // stay within 15 bits.
        const __m128i r = _mm_max_epi16(_mm_packs_epi32(q[0], q[1]), _mm_setzero_si128());
        simd::store(out + p, r);
    }
}

void levelsLinearL32F(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupFloat(task->job, true, false);
    const auto* st = jobParams<FloatState>(task->job);
    if (runsTile(task) && st->ready) floatTile<false>(*st, task, false);
}

void levelsLinearRgba32F(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupFloat(task->job, false, false);
    const auto* st = jobParams<FloatState>(task->job);
    if (runsTile(task) && st->ready) floatTile<false>(*st, task, st->outputClamp);
}

void levelsLinearRgba8(KernelTask* task) {
    KernelJob* job = task->job;
    auto* st = jobParams<LinearRgba8State>(job);
    if (task->phase & KernelTaskPhaseInit) {
        st->ready = 0;
        if (const LevelsParams* lp = levelsParams(job)) {
            const __m128 inLow = _mm_loadu_ps(lp->inLow), inHigh = _mm_loadu_ps(lp->inHigh);
            const __m128 outLow = _mm_loadu_ps(lp->outLow), outHigh = _mm_loadu_ps(lp->outHigh);
            // Byte subtraction saturates in one direction only, so the in points are sorted per
            // channel here and the out points swapped to match further down.
            const __m128 inverted = _mm_cmplt_ps(inHigh, inLow);
            auto pick = [](__m128 m, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); };
            const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
            const __m128 lo = _mm_max_ps(_mm_min_ps(pick(inverted, inHigh, inLow), one), zero);
            const __m128 hi = _mm_max_ps(_mm_min_ps(pick(inverted, inLow, inHigh), one), zero);
            __m128 span = _mm_sub_ps(hi, lo);
            // At least 1/256, which rounds to a span of one byte step and keeps the reciprocal
            // finite when the in points meet.
            const __m128 minSpan = _mm_set1_ps(0.00390625f);
            span = pick(_mm_cmplt_ps(span, minSpan), minSpan, span);
            const __m128i loB = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(lo, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
            const __m128i spanB = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(span, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
            const __m128i lo8 = _mm_packus_epi16(_mm_packs_epi32(loB, loB), _mm_setzero_si128());
            const __m128i span8 = _mm_packus_epi16(_mm_packs_epi32(spanB, spanB), _mm_setzero_si128());
            // After packing, the lowest 32 bits hold the R, G, B, A bytes; the shuffle repeats
            // them for four pixels.
            st->loByte = _mm_shuffle_epi32(lo8, 0);
            st->spanByte = _mm_shuffle_epi32(span8, 0);
            const __m128 start = pick(inverted, outHigh, outLow), end = pick(inverted, outLow, outHigh);
            // Byte units cancel in the slope, while base carries the start in bytes plus the
            // rounding half. _mm_rcp_ps is only an approximation, so results may differ slightly
            // from a true division.
            st->slope = _mm_mul_ps(_mm_sub_ps(end, start), _mm_rcp_ps(span));
            st->base = _mm_add_ps(_mm_mul_ps(start, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f));
            st->ready = 1;
        }
    }
    if (!runsTile(task) || !st->ready) return;
    const auto* in = static_cast<const uint8_t*>(task->inputTile1);
    auto* out = static_cast<uint8_t*>(task->outputTile);
    const __m128i zero = _mm_setzero_si128();
    for (uint32_t i = 0; i < 1024; i += 16) {
        // Clamps to the in range in bytes: with lo 51, span 102 and slope 2.5, byte 101 gives 50
        // and then 125, while byte 200 is held at 102 and gives 255.
        const __m128i d = _mm_min_epu8(_mm_subs_epu8(simd::load(in + i), st->loByte), st->spanByte);
        const __m128i lo16 = _mm_unpacklo_epi8(d, zero), hi16 = _mm_unpackhi_epi8(d, zero);
        const __m128i px[4] = {_mm_unpacklo_epi16(lo16, zero), _mm_unpackhi_epi16(lo16, zero),
                               _mm_unpacklo_epi16(hi16, zero), _mm_unpackhi_epi16(hi16, zero)};
        __m128i q[4];
        for (int k = 0; k < 4; ++k)
            q[k] = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(px[k]), st->slope), st->base));
        simd::store(out + i, _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3])));
    }
}

void levelsUnclampedL16(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) levelsSetupUnclampedL16(task->job);
    const auto* st = jobParams<UnclampedL16State>(task->job);
    if (!runsTile(task) || !st->ready) return;
    const auto* in = static_cast<const uint16_t*>(task->inputTile1);
    auto* out = static_cast<int16_t*>(task->outputTile);
    for (uint32_t p = 0; p < 256; ++p) {
        // Here 32768 stands for 1.0, so samples above it normalise to more than 1 and can stay so
        // when the clamp is off.
        const float x = static_cast<float>(in[p]) * 0.000030517578125f;
        float t = minf(maxf((x - st->inLow) * st->rangeRecip, st->lower), st->upper);
        // A negative t with a fractional exponent becomes NaN, which the maxf below turns into 0.
        if (st->e != 1.0f) t = powf(t, st->e);
        // Limited before the truncation, so that huge powers saturate instead
        // of truncating to INT_MIN.
        const float q = minf(maxf(t * st->outRange + st->outLow, 0.0f) * 32768.0f + 0.5f, 32767.0f);
        out[p] = static_cast<int16_t>(truncToInt32(q));
    }
}

void registerKernelsFamily10() {
    // The position in this array is the entry number within the family, so the order must not
    // change.
    const KernelEntry entries[9] = {levelsL16,       levelsL32F,       levelsRgba8,         levelsRgba32F,
                                    levelsLinearL16, levelsLinearL32F, levelsLinearRgba8,   levelsLinearRgba32F,
                                    levelsUnclampedL16};
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyLevels);
    for (uint32_t i = 0; i < 9; ++i) table[i] = KernelDescriptor{entries[i], {0, 0}};
}

}  // namespace quorvelin
