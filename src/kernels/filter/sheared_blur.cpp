/*
 * Averages an image along slanted lines: a sample is taken in each row of a window, its column
 * moving by a fixed 16.16 slope per row and interpolated between horizontal neighbours.
 * setShearBlurParams fills the job once input1 is known; the init phase then derives shared state
 * in the same parameter area, and range calls only read it while working through strips of four
 * columns. The long path keeps a running sum down each line and writes its result in the slanted
 * frame, where output row y belongs to the line's position at that row. The short path reads three
 * rows and leaves its result centred on the source pixel. Both are templates over a per-format
 * arithmetic struct and over the edge modes, and both need an output that does not share pixels
 * with the input.
 */
#include "kernels/filter/sheared_blur.h"

#include <emmintrin.h>

#include <cstring>

#include "core/image.h"
#include "core/numeric.h"
#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

// The weight words of the parameter block are unsigned, yet hold float bits for the formats other
// than RGBA 8-bit. memcpy moves the bits without breaking the aliasing rules: 0x3F000000 comes
// back as 0.5.
inline float wordFloat(uint32_t w) {
    float f;
    std::memcpy(&f, &w, 4);
    return f;
}
inline uint32_t floatWord(float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    return w;
}

// What the set-up derives, kept behind the executor's block.
struct ShearBlurState {
    // Set last by the set-up, after the whole block was cleared, so an early return leaves it at
    // zero.
    uint32_t ready;  // the operands fit the entry; the band writes nothing otherwise
    uint32_t doubleWidth;
    uint32_t noWrapX;
    uint32_t noWrapY;
    uint32_t inLog2Width;
    uint32_t outLog2Width;
    int32_t width;  // of input 1
    int32_t height;
    int32_t outWidth;
    int32_t halfWidth;
    // 16.16 columns per row; 32768 moves the line half a pixel to the right with each row down.
    int32_t slope;
    int32_t firstColumn;  // X0: columns left of it stay untouched
    int64_t frameOffset;  // K: frame column X follows the line from x = X - K
    int64_t crossing;     // G = 2^30 / s, for the rows where lines cross the sides
    // norm and frac are meaningful for the 16-bit and float formats only. The RGBA 8-bit kernels
    // read scale8, w16 and norm16 instead, because their parameter words hold integers rather than
    // float bits.
    float norm;
    float frac;
    float rFloat;
    float scale8;  // the RGBA 8-bit long kernel's norm: windowWeight * 2^-16
    uint32_t w16;
    uint32_t norm16;
};
constexpr uint32_t kStateOffset = sizeof(ShearBlurParams);
static_assert(kStateOffset + sizeof(ShearBlurState) <= kKernelParamBytes, "state fits the job");

// Init writes this block and the range calls read it, so it has to survive in the job between the
// two phases.
ShearBlurState* stateOf(KernelJob* job) { return reinterpret_cast<ShearBlurState*>(job->params + kStateOffset); }

// Bitwise choice: a where the mask is set, b elsewhere. The masks must be all ones or all zeros
// per lane, as the SSE compares deliver them.
inline __m128i select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline __m128 selectf(__m128i mask, __m128 a, __m128 b) {
    const __m128 m = _mm_castsi128_ps(mask);
    return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b));
}

// Low 32 bits of lane-wise products (SSE2 has no 32-bit multiply-low).
inline __m128i mulLow32(__m128i a, __m128i b) {
    // _mm_mul_epu32 multiplies lanes 0 and 2 only, so lanes 1 and 3 are shifted down for a second
    // product. The shuffles gather the low halves and the unpack puts them back in lane order. The
    // low 32 bits are the same for signed and unsigned factors.
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, 0x08), _mm_shuffle_epi32(odd, 0x08));
}

// The five pixels n .. n + 4 of a row that four lanes interpolate between.
// Mostly they are the tail of one 4-pixel group of the tiled layout and the
// head of the next; near a held edge they are listed one by one.
struct Span {
    uint32_t group0, group1;  // tiled indices of the two groups
    uint32_t shift;           // n within its group
    uint32_t grouped;
    uint32_t at[5];
};
// With shift 2, k = 0 and 1 give the last two pixels of group0, and k = 2 to 4 the first three of
// group1. This relies on the four pixels of a group having consecutive tiled indices.
inline uint32_t spanPixel(const Span& span, uint32_t k) {
    if (!span.grouped) return span.at[k];
    const uint32_t j = span.shift + k;
    return j < 4 ? span.group0 + j : span.group1 + (j - 4);
}

// Four-lane arithmetic per format. A Tap holds one sample per lane (all
// channels); Pair the sum of two taps; Sum the running interior sum.
struct OpsL16 {
    static constexpr uint32_t kFormat = PixelFormatL16;
    static constexpr uint32_t kBytes = 2;
    // Above the top of a wrapping frame the stored row-0 pixel stands for the
    // line, not its interpolated form.
    static constexpr bool kRawTop = true;
    using Tap = __m128i;
    using Pair = __m128i;
    using Sum = __m128i;
    struct Consts {
        __m128 norm, frac;
        __m128i r;
    };
    static Consts consts(const ShearBlurState& st) {
        return Consts{_mm_set1_ps(st.norm), _mm_set1_ps(st.frac), simd::set32(static_cast<uint32_t>(st.halfWidth))};
    }
    static uint16_t pixel(const uint8_t* src, uint32_t at) {
        uint16_t v;
        std::memcpy(&v, src + uint64_t{at} * 2, 2);
        return v;
    }
    static Tap raw(const uint8_t* src, const uint32_t* at) {
        return _mm_setr_epi32(pixel(src, at[0]), pixel(src, at[1]), pixel(src, at[2]), pixel(src, at[3]));
    }
    static Tap interp(const uint8_t* src, const Span& span, uint32_t phi) {
        __m128i ab;
        if (span.grouped) {
            // The two groups shifted into the four left and the four right
            // neighbours.
            const __m128i g0 = simd::load64(src + uint64_t{span.group0} * 2);
            const __m128i g1 = simd::load64(src + uint64_t{span.group1} * 2);
            // For shift 1, a becomes pixels 1, 2, 3 of g0 and pixel 0 of g1, and b the same window
            // one pixel further on. At the ends a count reaches 64: left is 64 for shift 0, right1
            // is 64 for shift 3. The SSE shifts by register yield zero there, so the OR takes the
            // other group alone; a plain C++ shift by 64 would be undefined.
            const __m128i right = _mm_cvtsi32_si128(static_cast<int32_t>(16 * span.shift));
            const __m128i left = _mm_cvtsi32_si128(static_cast<int32_t>(64 - 16 * span.shift));
            const __m128i right1 = _mm_cvtsi32_si128(static_cast<int32_t>(16 * span.shift + 16));
            const __m128i left1 = _mm_cvtsi32_si128(static_cast<int32_t>(48 - 16 * span.shift));
            const __m128i a = _mm_or_si128(_mm_srl_epi64(g0, right), _mm_sll_epi64(g1, left));
            const __m128i b = _mm_or_si128(_mm_srl_epi64(g0, right1), _mm_sll_epi64(g1, left1));
            ab = _mm_unpacklo_epi64(a, b);
        } else {
            uint16_t v[5];
            for (uint32_t k = 0; k < 5; ++k) v[k] = pixel(src, span.at[k]);
            ab = _mm_setr_epi16(static_cast<int16_t>(v[0]), static_cast<int16_t>(v[1]), static_cast<int16_t>(v[2]),
                                static_cast<int16_t>(v[3]), static_cast<int16_t>(v[1]), static_cast<int16_t>(v[2]),
                                static_cast<int16_t>(v[3]), static_cast<int16_t>(v[4]));
        }
        // One weight pair for all eight.
        const __m128i w = _mm_unpacklo_epi64(simd::set16(static_cast<uint16_t>(65535u - phi)),
                                             simd::set16(static_cast<uint16_t>(phi)));
        // Only the high half of each product is kept and the weights add up to 65535, so a tap
        // comes out slightly low: a pixel of 1000 at phi 0 gives 1000 * 65535 >> 16 = 999. Raw
        // taps do not pass through this step.
        const __m128i p = _mm_mulhi_epu16(ab, w);
        const __m128i zero = _mm_setzero_si128();
        return _mm_add_epi32(_mm_unpacklo_epi16(p, zero), _mm_unpackhi_epi16(p, zero));
    }
    static Tap pick(Tap t, Tap left, Tap right, __m128i leftMask, __m128i rightMask) {
        return select(leftMask, left, select(rightMask, right, t));
    }
    static Pair pair(Tap a, Tap b) { return _mm_add_epi32(a, b); }
    static Sum zero() { return _mm_setzero_si128(); }
    // Stands for r equal taps above the image with one multiplication. The sum stays in integers,
    // so adding and later subtracting the same tap cancels exactly and nothing drifts down the
    // column.
    static Sum seed(Tap top, const Consts& c) { return mulLow32(top, c.r); }
    static Sum add(Sum s, Tap t) { return _mm_add_epi32(s, t); }
    static Sum sub(Sum s, Tap t) { return _mm_sub_epi32(s, t); }
    static void storeFloat(uint8_t* out, __m128 v) {
        const __m128i i = _mm_cvttps_epi32(v);
        simd::store64(out, _mm_packs_epi32(i, i));
    }
    // Full-weight edge taps, fractional edge taps and the interior meet in float only here. The
    // conversion in storeFloat truncates, so results round towards zero.
    static void storeLong(uint8_t* out, Pair eOut, Pair eIn, Sum interior, const Consts& c) {
        const __m128 edges = _mm_add_ps(_mm_cvtepi32_ps(eIn), _mm_mul_ps(_mm_cvtepi32_ps(eOut), c.frac));
        storeFloat(out, _mm_mul_ps(_mm_add_ps(edges, _mm_cvtepi32_ps(interior)), c.norm));
    }
    static void storeShort(uint8_t* out, Pair upDown, Tap centre, const Consts& c) {
        const __m128 v = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(upDown), c.frac), _mm_cvtepi32_ps(centre));
        storeFloat(out, _mm_mul_ps(v, c.norm));
    }
};

struct OpsRgba8 {
    static constexpr uint32_t kFormat = PixelFormatRgba8;
    static constexpr uint32_t kBytes = 4;
    static constexpr bool kRawTop = false;
    // Byte channels widened to 16 bits: pixels 0 and 1 in lo, 2 and 3 in hi.
    struct Tap {
        __m128i lo, hi;
    };
    using Pair = Tap;
    // Float rather than 16-bit, since a long window of byte values outgrows 16 bits. The taps are
    // whole numbers, so adding and subtracting them stays exact while the sum is below 2^24.
    struct Sum {
        __m128 v[4];  // one pixel each
    };
    struct Consts {
        __m128 r, scale;
        __m128i w16, norm16;
    };
    static Consts consts(const ShearBlurState& st) {
        return Consts{_mm_set1_ps(st.rFloat), _mm_set1_ps(st.scale8), simd::set16(static_cast<uint16_t>(st.w16)),
                      simd::set16(static_cast<uint16_t>(st.norm16))};
    }
    static int32_t pixel(const uint8_t* src, uint32_t at) {
        int32_t v;
        std::memcpy(&v, src + uint64_t{at} * 4, 4);
        return v;
    }
    static Tap widen(__m128i px) {
        const __m128i zero = _mm_setzero_si128();
        return Tap{_mm_unpacklo_epi8(px, zero), _mm_unpackhi_epi8(px, zero)};
    }
    static Tap raw(const uint8_t* src, const uint32_t* at) {
        return widen(_mm_setr_epi32(pixel(src, at[0]), pixel(src, at[1]), pixel(src, at[2]), pixel(src, at[3])));
    }
    static Tap interp(const uint8_t* src, const Span& span, uint32_t phi) {
        int32_t v[5];
        for (uint32_t k = 0; k < 5; ++k) v[k] = pixel(src, spanPixel(span, k));
        const Tap a = widen(_mm_setr_epi32(v[0], v[1], v[2], v[3]));
        const Tap b = widen(_mm_setr_epi32(v[1], v[2], v[3], v[4]));
        // The added 1 makes up for weights that total 65535 instead of 65536: 200 at phi 0 gives
        // 201 * 65535 >> 16 = 200, where the plain product would give 199. Even at 255 the two
        // parts together stay within 255, because 256 * 65535 >> 16 is 255.
        const __m128i one = simd::set16(1);
        const __m128i wa = simd::set16(static_cast<uint16_t>(65535u - phi)),
                      wb = simd::set16(static_cast<uint16_t>(phi));
        return Tap{
            _mm_add_epi16(_mm_mulhi_epu16(_mm_add_epi16(a.lo, one), wa), _mm_mulhi_epu16(_mm_add_epi16(b.lo, one), wb)),
            _mm_add_epi16(_mm_mulhi_epu16(_mm_add_epi16(a.hi, one), wa),
                          _mm_mulhi_epu16(_mm_add_epi16(b.hi, one), wb))};
    }
    static Tap pick(Tap t, Tap left, Tap right, __m128i leftMask, __m128i rightMask) {
        // A pixel's mask over its four 16-bit channels.
        const __m128i leftLo = _mm_unpacklo_epi32(leftMask, leftMask), leftHi = _mm_unpackhi_epi32(leftMask, leftMask);
        const __m128i rightLo = _mm_unpacklo_epi32(rightMask, rightMask),
                      rightHi = _mm_unpackhi_epi32(rightMask, rightMask);
        return Tap{select(leftLo, left.lo, select(rightLo, right.lo, t.lo)),
                   select(leftHi, left.hi, select(rightHi, right.hi, t.hi))};
    }
    static Pair pair(Tap a, Tap b) { return Tap{_mm_add_epi16(a.lo, b.lo), _mm_add_epi16(a.hi, b.hi)}; }
    static Sum toFloat(Tap t) {
        const __m128i zero = _mm_setzero_si128();
        return Sum{{_mm_cvtepi32_ps(_mm_unpacklo_epi16(t.lo, zero)), _mm_cvtepi32_ps(_mm_unpackhi_epi16(t.lo, zero)),
                    _mm_cvtepi32_ps(_mm_unpacklo_epi16(t.hi, zero)), _mm_cvtepi32_ps(_mm_unpackhi_epi16(t.hi, zero))}};
    }
    static Sum zero() { return Sum{{_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()}}; }
    static Sum seed(Tap top, const Consts& c) {
        Sum s = toFloat(top);
        for (__m128& v : s.v) v = _mm_mul_ps(c.r, v);
        return s;
    }
    static Sum add(Sum s, Tap t) {
        const Sum f = toFloat(t);
        for (uint32_t k = 0; k < 4; ++k) s.v[k] = _mm_add_ps(s.v[k], f.v[k]);
        return s;
    }
    static Sum sub(Sum s, Tap t) {
        const Sum f = toFloat(t);
        for (uint32_t k = 0; k < 4; ++k) s.v[k] = _mm_sub_ps(s.v[k], f.v[k]);
        return s;
    }
    static void storeLong(uint8_t* out, Pair eOut, Pair eIn, const Sum& interior, const Consts& c) {
        // Worked for u = 640 (r = 2, half-weight ends) on an even area of 200: eOut is 400 and 400
        // * 33024 >> 16 = 201; eIn adds 400 and the three interior taps 600. The total 1201 times
        // 10923 / 65536 is about 200.2, stored as 200. An edge pair is at most 510, so the 16-bit
        // additions cannot overflow.
        const Sum edges = toFloat(Tap{_mm_add_epi16(_mm_mulhi_epu16(eOut.lo, c.w16), eIn.lo),
                                      _mm_add_epi16(_mm_mulhi_epu16(eOut.hi, c.w16), eIn.hi)});
        __m128i i[4];
        for (uint32_t k = 0; k < 4; ++k)
            i[k] = _mm_cvttps_epi32(_mm_mul_ps(_mm_add_ps(edges.v[k], interior.v[k]), c.scale));
        simd::store(out, _mm_packus_epi16(_mm_packs_epi32(i[0], i[1]), _mm_packs_epi32(i[2], i[3])));
    }
    static void storeShort(uint8_t* out, Pair upDown, Tap centre, const Consts& c) {
        // At u = 0 the outer weight is still 256, not 0. On an even area of 200 the pair adds 400
        // * 256 >> 16 = 1, and 201 * 65535 >> 16 = 200, which offsets the norm being just under
        // one.
        const __m128i lo = _mm_mulhi_epu16(_mm_add_epi16(_mm_mulhi_epu16(upDown.lo, c.w16), centre.lo), c.norm16);
        const __m128i hi = _mm_mulhi_epu16(_mm_add_epi16(_mm_mulhi_epu16(upDown.hi, c.w16), centre.hi), c.norm16);
        simd::store(out, _mm_packus_epi16(lo, hi));
    }
};

// Grey float (one vector, a sample per lane) and RGBA float (a vector per
// lane, a channel per element): the same arithmetic on N vectors.
template <uint32_t N>
struct OpsFloat {
    static constexpr uint32_t kFormat = N == 1 ? PixelFormatL32F : PixelFormatRgba32F;
    static constexpr uint32_t kBytes = 4 * N;
    static constexpr bool kRawTop = false;
    struct Tap {
        __m128 v[N];
    };
    using Pair = Tap;
    using Sum = Tap;
    struct Consts {
        __m128 norm, frac, r;
    };
    static Consts consts(const ShearBlurState& st) {
        return Consts{_mm_set1_ps(st.norm), _mm_set1_ps(st.frac), _mm_set1_ps(st.rFloat)};
    }
    static float pixel(const uint8_t* src, uint32_t at) {
        float v;
        std::memcpy(&v, src + uint64_t{at} * 4, 4);
        return v;
    }
    static Tap raw(const uint8_t* src, const uint32_t* at) {
        Tap t;
        if constexpr (N == 1) {
            t.v[0] = _mm_setr_ps(pixel(src, at[0]), pixel(src, at[1]), pixel(src, at[2]), pixel(src, at[3]));
        } else {
            for (uint32_t i = 0; i < 4; ++i) t.v[i] = simd::loadf(src + uint64_t{at[i]} * 16);
        }
        return t;
    }
    static Tap interp(const uint8_t* src, const Span& span, uint32_t phi) {
        // phi is the 16-bit fraction of the position. At phi 0 a finite pair returns the left
        // sample exactly, but an infinite neighbour still makes the result NaN, since zero times
        // infinity is NaN.
        const __m128 f = _mm_set1_ps(static_cast<float>(phi) * (1.0f / 65536.0f));
        uint32_t at[5];
        for (uint32_t k = 0; k < 5; ++k) at[k] = spanPixel(span, k);
        const Tap a = raw(src, at), b = raw(src, at + 1);
        Tap t;
        for (uint32_t k = 0; k < N; ++k) t.v[k] = _mm_add_ps(a.v[k], _mm_mul_ps(f, _mm_sub_ps(b.v[k], a.v[k])));
        return t;
    }
    static Tap pick(Tap t, Tap left, Tap right, __m128i leftMask, __m128i rightMask) {
        if constexpr (N == 1) {
            t.v[0] = selectf(leftMask, left.v[0], selectf(rightMask, right.v[0], t.v[0]));
        } else {
            // Each vector is a whole pixel here, so lane i of the mask is spread over all four
            // channels of pixel i.
            const __m128i l[4] = {_mm_shuffle_epi32(leftMask, 0x00), _mm_shuffle_epi32(leftMask, 0x55),
                                  _mm_shuffle_epi32(leftMask, 0xaa), _mm_shuffle_epi32(leftMask, 0xff)};
            const __m128i r[4] = {_mm_shuffle_epi32(rightMask, 0x00), _mm_shuffle_epi32(rightMask, 0x55),
                                  _mm_shuffle_epi32(rightMask, 0xaa), _mm_shuffle_epi32(rightMask, 0xff)};
            for (uint32_t i = 0; i < 4; ++i) t.v[i] = selectf(l[i], left.v[i], selectf(r[i], right.v[i], t.v[i]));
        }
        return t;
    }
    static Tap pair(Tap a, Tap b) {
        for (uint32_t k = 0; k < N; ++k) a.v[k] = _mm_add_ps(a.v[k], b.v[k]);
        return a;
    }
    static Sum zero() {
        Sum s;
        for (__m128& v : s.v) v = _mm_setzero_ps();
        return s;
    }
    static Sum seed(Tap top, const Consts& c) {
        for (__m128& v : top.v) v = _mm_mul_ps(c.r, v);
        return top;
    }
    static Sum add(Sum s, Tap t) { return pair(s, t); }
    // Unlike the integer sums, this one rounds at each step: a tap subtracted later need not
    // cancel exactly, and the error carries on down the column to the end of the strip.
    static Sum sub(Sum s, Tap t) {
        for (uint32_t k = 0; k < N; ++k) s.v[k] = _mm_sub_ps(s.v[k], t.v[k]);
        return s;
    }
    static void storeLong(uint8_t* out, const Pair& eOut, const Pair& eIn, const Sum& interior, const Consts& c) {
        for (uint32_t k = 0; k < N; ++k) {
            const __m128 edges = _mm_add_ps(_mm_mul_ps(eOut.v[k], c.frac), eIn.v[k]);
            simd::storef(out + 16 * k, _mm_mul_ps(_mm_add_ps(edges, interior.v[k]), c.norm));
        }
    }
    static void storeShort(uint8_t* out, const Pair& upDown, const Tap& centre, const Consts& c) {
        for (uint32_t k = 0; k < N; ++k)
            simd::storef(out + 16 * k, _mm_mul_ps(_mm_add_ps(_mm_mul_ps(upDown.v[k], c.frac), centre.v[k]), c.norm));
    }
};
using OpsL32F = OpsFloat<1>;
using OpsRgba32F = OpsFloat<4>;

// The span of row `rowPart` from column n: columns taken modulo the width, or
// held inside the image.
template <bool Clamp>
inline Span spanOf(int64_t n, int32_t width, uint32_t rowPart) {
    Span span;
    // The grouped form is used when wrapping, or when all five columns lie inside the image.
    // Wrapping needs a power-of-two width for the mask, which also turns a negative n into the
    // right column: -1 becomes width - 1. The x and y parts are OR-ed, so they occupy separate
    // bits of the tiled index.
    if (!Clamp || (n >= 0 && n + 4 <= width - 1)) {
        const uint32_t mask = static_cast<uint32_t>(width - 1);
        const uint32_t x = static_cast<uint32_t>(n) & mask;
        const uint32_t first = x & ~3u;
        span.group0 = tiledXPart(first) | rowPart;
        span.group1 = tiledXPart((first + 4) & mask) | rowPart;
        span.shift = x & 3u;
        span.grouped = 1;
    } else {
        span.group0 = span.group1 = span.shift = span.grouped = 0;
        // With n = -2 the five columns are 0, 0, 0, 1, 2: each one is held on its own, so a span
        // may lie partly or wholly outside.
        for (int64_t k = 0; k < 5; ++k) {
            const int64_t c = n + k;
            span.at[k] = tiledXPart(static_cast<uint32_t>(c < 0 ? 0 : (c > width - 1 ? width - 1 : c))) | rowPart;
        }
    }
    return span;
}

// Takes a 64-bit row because a nearly vertical line crosses a side very far away; the row is held
// or wrapped before it is narrowed. The mask wraps negative rows too: -1 becomes height - 1.
inline int32_t holdRow(int64_t row, const ShearBlurState& st) {
    if (st.noWrapY) return static_cast<int32_t>(row < 0 ? 0 : (row > st.height - 1 ? st.height - 1 : row));
    return static_cast<int32_t>(row & (st.height - 1));
}

// One frame column strip of a long kernel: four parallel lines, a running sum
// down them.
template <class Ops, bool DoubleWidth, bool NoWrapY>
void longStrip(const ShearBlurState& st, const uint8_t* src, uint8_t* dst, int32_t column,
               const typename Ops::Consts& c) {
    using Tap = typename Ops::Tap;
    using Sum = typename Ops::Sum;
    const int64_t slope = st.slope;
    // The line's 16.16 column at row 0. It is a whole pixel, so the fraction phi is zero at row 0
    // and grows only with the slope.
    const int64_t start = (int64_t{column} - st.frameOffset) * 65536;
    const int32_t width = st.width, height = st.height;
    const uint32_t log2Width = st.inLog2Width;

    // A line that leaves through a side goes on with that side's pixel in the
    // row nearest to where it crosses.
    Tap left{}, right{};
    if constexpr (DoubleWidth) {
        uint32_t atLeft[4], atRight[4];
        const int64_t x0 = column - st.frameOffset;
        for (int64_t i = 0; i < 4; ++i) {
            // Solves x0 + i + slope * j = 0 for j, rounded to the nearest row: crossing carries 14
            // extra fraction bits and 8192 is half a unit. With slope 32768 crossing is 32768, and
            // x0 = -10 gives (8192 + 327680) >> 14 = 20, the row where ten columns at half a pixel
            // per row are used up. The right side does the same with the last column as the
            // target.
            const int32_t rowLeft = holdRow((8192 - (x0 + i) * st.crossing) >> 14, st);
            const int32_t rowRight = holdRow((8192 - (x0 + i - (width - 1)) * st.crossing) >> 14, st);
            atLeft[i] = TiledPixelIndex(0, static_cast<uint32_t>(rowLeft), log2Width);
            atRight[i] = TiledPixelIndex(static_cast<uint32_t>(width - 1), static_cast<uint32_t>(rowRight), log2Width);
        }
        left = Ops::raw(src, atLeft);
        right = Ops::raw(src, atRight);
    }

    // The tap of image row `row`, the line at row j.
    auto rowTap = [&](int32_t row, int64_t j) -> Tap {
        // For column 8, slope 32768 and row 3 in a frame without offset, p is 9.5 in 16.16: n = 9
        // and phi = 32768, halfway between columns 9 and 10. The arithmetic shift floors, so
        // negative positions also keep a fraction from 0 to 65535.
        const int64_t p = start + slope * j;
        const int64_t n = p >> 16;
        const uint32_t phi = static_cast<uint32_t>(p) & 0xffffu;
        const Tap t =
            Ops::interp(src, spanOf<DoubleWidth>(n, width, tiledYPart(static_cast<uint32_t>(row), log2Width)), phi);
        if constexpr (!DoubleWidth) {
            return t;
        } else {
            // n is limited before it goes into 32-bit lanes. The bounds lie far enough outside
            // that all four lanes still count as left or right of the image.
            const int32_t n32 = static_cast<int32_t>(n < -8 ? -8 : (n > width + 8 ? width + 8 : n));
            const __m128i lanes = _mm_add_epi32(_mm_set1_epi32(n32), _mm_setr_epi32(0, 1, 2, 3));
            const __m128i leftMask = _mm_cmplt_epi32(lanes, _mm_setzero_si128());
            // A lane exactly on the last column needs no right neighbour and keeps its own sample.
            // With a non-zero fraction it would lie past the last pixel, so it takes the held one.
            const __m128i reach = _mm_add_epi32(lanes, _mm_set1_epi32(phi != 0 ? 1 : 0));
            const __m128i rightMask = _mm_andnot_si128(leftMask, _mm_cmpgt_epi32(reach, _mm_set1_epi32(width - 1)));
            return Ops::pick(t, left, right, leftMask, rightMask);
        }
    };

    Tap top{}, bottom{};
    if constexpr (NoWrapY) {
        if constexpr (Ops::kRawTop && !DoubleWidth) {
            uint32_t at[4];
            for (uint32_t i = 0; i < 4; ++i) at[i] = TiledPixelIndex(static_cast<uint32_t>(column) + i, 0, log2Width);
            top = Ops::raw(src, at);
        } else {
            top = rowTap(0, 0);
        }
        // Below the image the line stops moving: rows past the end repeat this one tap, taken at
        // the column reached in the last row.
        bottom = rowTap(height - 1, height - 1);
    }
    auto tapAt = [&](int64_t j) -> Tap {
        if constexpr (NoWrapY) {
            if (j < 0) return top;
            if (j >= height) return bottom;
            return rowTap(static_cast<int32_t>(j), j);
        } else {
            // Only the row wraps. The column is still computed from the unwrapped j, so the line
            // goes on sideways across the top and bottom instead of jumping back.
            return rowTap(static_cast<int32_t>(j & (height - 1)), j);
        }
    };

    // The running sum relies on r being at least 1, since the interior spans y - r + 1 to y + r -
    // 1.
    const int64_t r = st.halfWidth;
    Sum interior;
    if constexpr (NoWrapY) {
        // The sum starts one row early, at taps -r to r - 2, because the first pass of the loop
        // drops tap -r and adds tap r - 1. The r taps above the image all equal top and come from
        // the seed, so the loop begins at 0; for r = 1 it adds nothing.
        interior = Ops::seed(top, c);
        for (int64_t k = 0; k <= r - 2; ++k) interior = Ops::add(interior, tapAt(k));
    } else {
        interior = Ops::zero();
        for (int64_t k = -r; k <= r - 2; ++k) interior = Ops::add(interior, tapAt(k));
    }
    // Taps y - r - 1 (leaving the edge pair), y + r - 1 and y + r (entering).
    Tap leaving = tapAt(-r - 1), entering0 = tapAt(r - 1), entering1 = tapAt(r);
    for (int32_t y = 0; y < height; ++y) {
        // For r = 2 and y = 10: inner is tap 8, outer is 13, and the interior becomes 9 to 11.
        // Taps 8 and 12 have full weight, 7 and 13 the fractional one. After the store the kept
        // taps move down one place, so a row costs two new taps whatever the window length.
        const Tap inner = tapAt(y - r), outer = tapAt(y + r + 1);
        interior = Ops::add(Ops::sub(interior, inner), entering0);
        uint8_t* out =
            dst + uint64_t{TiledPixelIndex(static_cast<uint32_t>(column), static_cast<uint32_t>(y), st.outLog2Width)} *
                      Ops::kBytes;
        Ops::storeLong(out, Ops::pair(leaving, outer), Ops::pair(inner, entering1), interior, c);
        leaving = inner;
        entering0 = entering1;
        entering1 = outer;
    }
}

// One strip of a short kernel: the pixel and one interpolated sample in the
// row above and below.
template <class Ops, bool ClampX, bool NoWrapY>
void shortStrip(const ShearBlurState& st, const uint8_t* src, uint8_t* dst, int32_t column,
                const typename Ops::Consts& c) {
    const int64_t centreAt = int64_t{column} * 65536;
    // The neighbours' offsets are the same in all rows, so position and fraction are worked out
    // once per strip. For column 0 and slope 16384, up is -16384: column -1 with phi 49152, which
    // is -0.25.
    const int64_t up = centreAt - st.slope, down = centreAt + st.slope;
    const uint32_t phiUp = static_cast<uint32_t>(up) & 0xffffu, phiDown = static_cast<uint32_t>(down) & 0xffffu;
    uint32_t centreColumns[4];
    for (uint32_t i = 0; i < 4; ++i) centreColumns[i] = tiledXPart(static_cast<uint32_t>(column) + i);
    const int32_t height = st.height;
    for (int32_t y = 0; y < height; ++y) {
        // On a held edge the missing neighbour row is the edge row itself, but still read at the
        // shifted columns, not straight above or below the pixel.
        const int32_t rowUp = y > 0 ? y - 1 : (NoWrapY ? 0 : height - 1);
        const int32_t rowDown = y < height - 1 ? y + 1 : (NoWrapY ? height - 1 : 0);
        const Span spanUp =
            spanOf<ClampX>(up >> 16, st.width, tiledYPart(static_cast<uint32_t>(rowUp), st.inLog2Width));
        const Span spanDown =
            spanOf<ClampX>(down >> 16, st.width, tiledYPart(static_cast<uint32_t>(rowDown), st.inLog2Width));
        uint32_t atCentre[4];
        const uint32_t rowPart = tiledYPart(static_cast<uint32_t>(y), st.inLog2Width);
        for (uint32_t i = 0; i < 4; ++i) atCentre[i] = centreColumns[i] | rowPart;
        const uint32_t outAt =
            TiledPixelIndex(static_cast<uint32_t>(column), static_cast<uint32_t>(y), st.outLog2Width);
        Ops::storeShort(dst + uint64_t{outAt} * Ops::kBytes,
                        Ops::pair(Ops::interp(src, spanUp, phiUp), Ops::interp(src, spanDown, phiDown)),
                        Ops::raw(src, atCentre), c);
    }
}

template <class Ops, bool Long>
void setupShearBlur(KernelJob* job) {
    ShearBlurState* st = stateOf(job);
    std::memset(static_cast<void*>(st), 0, sizeof(*st));
    const ShearBlurParams* p = jobParams<ShearBlurParams>(job);
    const TiledImage* in = job->input1;
    const TiledImage* out = job->output;
    // Only the long kernels widen the output. Their slanted lines can start outside the image and
    // still run into it, and without wrapping these need columns of their own.
    const bool doubleWidth = Long && (job->edgeFlags & EdgeFlagNoWrapX);
    // Operands of another format or size would be read or written out of
    // bounds: such a job writes nothing.
    if (isNullImage(in) || isNullImage(out) || pixelFormatCode(in->format) != Ops::kFormat ||
        pixelFormatCode(out->format) != Ops::kFormat || out->log2Height != in->log2Height ||
        out->log2Width != in->log2Width + (doubleWidth ? 1u : 0u))
        return;
    st->doubleWidth = doubleWidth;
    st->noWrapX = (job->edgeFlags & EdgeFlagNoWrapX) ? 1 : 0;
    st->noWrapY = (job->edgeFlags & EdgeFlagNoWrapY) ? 1 : 0;
    st->inLog2Width = in->log2Width;
    st->outLog2Width = out->log2Width;
    st->width = 1 << in->log2Width;
    st->height = 1 << in->log2Height;
    st->outWidth = 1 << out->log2Width;
    st->halfWidth = Long ? p->halfWidth : 0;
    st->slope = p->slope;
    const int64_t s = p->slope;
    // Lines leaning right enter from the left, so the frame begins a full width before the image;
    // for other slopes the extra columns lie to the right and the offset stays zero.
    if (doubleWidth && s > 0) {
        st->frameOffset = st->width;
        // Lines of columns further left never meet the image.
        const int64_t first = st->width + (((-s * st->height) >> 16) & ~int64_t{3});
        st->firstColumn = static_cast<int32_t>(first < 0 ? 0 : first);
    }
    // A vertical line never crosses a side; s = 0 would divide by zero.
    st->crossing = s != 0 ? (int64_t{1} << 30) / s : 0;
    // Both readings of the two weight words are derived whatever the format, and each Ops struct
    // picks its own set. The clamp to 65535 keeps w16 and norm16 within a 16-bit lane.
    st->norm = wordFloat(p->windowWeight);
    st->frac = wordFloat(p->tapWeight);
    st->rFloat = static_cast<float>(st->halfWidth);
    st->scale8 = static_cast<float>(p->windowWeight) * (1.0f / 65536.0f);
    st->w16 = p->tapWeight < 65535u ? p->tapWeight : 65535u;
    st->norm16 = p->windowWeight < 65535u ? p->windowWeight : 65535u;
    st->ready = 1;
}

template <class Ops, bool Long, bool Wide, bool NoWrapY>
void runColumns(const ShearBlurState& st, const uint8_t* src, uint8_t* dst, int32_t begin, int32_t end) {
    // The constants are spread into vectors once per call. begin must be a multiple of 4, because
    // a strip stores one whole group per row.
    const typename Ops::Consts c = Ops::consts(st);
    for (int32_t column = begin; column < end; column += 4) {
        if constexpr (Long) {
            longStrip<Ops, Wide, NoWrapY>(st, src, dst, column, c);
        } else {
            shortStrip<Ops, Wide, NoWrapY>(st, src, dst, column, c);
        }
    }
}

template <class Ops, bool Long>
void shearBlur(KernelTask* task) {
    KernelJob* job = task->job;
    // One call may carry both phase bits, so the set-up runs before the range check. Range calls
    // without the init bit depend on an earlier init for the same job.
    if (task->phase & KernelTaskPhaseInit) setupShearBlur<Ops, Long>(job);
    if (!(task->phase & KernelTaskPhaseRunRange)) return;
    const ShearBlurState& st = *stateOf(job);
    const uint8_t* src = static_cast<const uint8_t*>(job->input1->pixels);
    uint8_t* dst = static_cast<uint8_t*>(job->output->pixels);
    if (!st.ready || !src || !dst) return;
    // The task range counts blocks of 16 columns. It is widened to 64 bits before multiplying,
    // then cut to the columns that lines can reach and to the output width.
    int64_t begin = int64_t{task->x0} * 16, end = int64_t{task->x1} * 16;
    if (begin < st.firstColumn) begin = st.firstColumn;
    if (end > st.outWidth) end = st.outWidth;
    if (begin >= end) return;
    const int32_t b = static_cast<int32_t>(begin), e = static_cast<int32_t>(end);
    // Wide: the double-width frame for the long kernels, held columns for the
    // short ones.
    const bool wide = Long ? st.doubleWidth != 0 : st.noWrapX != 0;
    // The edge modes are settled here once, so the strip loops are compiled for each combination
    // and do not test them per pixel.
    if (wide) {
        if (st.noWrapY)
            runColumns<Ops, Long, true, true>(st, src, dst, b, e);
        else
            runColumns<Ops, Long, true, false>(st, src, dst, b, e);
    } else {
        if (st.noWrapY)
            runColumns<Ops, Long, false, true>(st, src, dst, b, e);
        else
            runColumns<Ops, Long, false, false>(st, src, dst, b, e);
    }
}

}  // namespace

// u is the half length in 1/256 pixel beyond the centre pixel, and v the slope in columns per row.
// input1 must be set first, since its format decides how the weights are encoded, and the call
// must come before the init phase, which reads them. The short kernels ignore halfWidth, so their
// weights add up to one only for u below 256.
void setShearBlurParams(KernelJob* job, uint32_t u, float v) {
    ShearBlurParams* p = jobParams<ShearBlurParams>(job);
    // The full window in 1/256 pixel: u = 640 gives 1536, six pixels, made of five whole taps and
    // two halves. The float norm is then 256 / 1536 = 1/6.
    const float length = 2.0f * static_cast<float>(u) + 256.0f;
    p->halfWidth = static_cast<int32_t>(u >> 8);
    if (pixelFormatCode(job->input1->format) == PixelFormatRgba8) {
        p->windowWeight = static_cast<uint32_t>(truncToInt32(16776960.0f / length + 0.5f));
        // The end taps weigh at most a whole 16-bit unit.
        const uint32_t tap = ((u & 255u) + 1u) << 8;
        p->tapWeight = tap < 65535u ? tap : 65535u;
    } else {
        p->windowWeight = floatWord(256.0f / length);
        p->tapWeight = floatWord(static_cast<float>(u & 255u) * (1.0f / 256.0f));
    }
    p->slope = truncToInt32(v * 65536.0f + 0.5f);
}

void shearBlurLongL16(KernelTask* task) { shearBlur<OpsL16, true>(task); }
void shearBlurLongL32F(KernelTask* task) { shearBlur<OpsL32F, true>(task); }
void shearBlurLongRgba8(KernelTask* task) { shearBlur<OpsRgba8, true>(task); }
void shearBlurLongRgba32F(KernelTask* task) { shearBlur<OpsRgba32F, true>(task); }
void shearBlurShortL16(KernelTask* task) { shearBlur<OpsL16, false>(task); }
void shearBlurShortL32F(KernelTask* task) { shearBlur<OpsL32F, false>(task); }
void shearBlurShortRgba8(KernelTask* task) { shearBlur<OpsRgba8, false>(task); }
void shearBlurShortRgba32F(KernelTask* task) { shearBlur<OpsRgba32F, false>(task); }

void registerKernelsFamily4() {
    // Both halves list the formats in the same order, so a short entry is the long one plus 4.
    // Reordering changes which kernel an entry number selects.
    const KernelEntry entries[8] = {shearBlurLongL16,  shearBlurLongL32F,  shearBlurLongRgba8,  shearBlurLongRgba32F,
                                    shearBlurShortL16, shearBlurShortL32F, shearBlurShortRgba8, shearBlurShortRgba32F};
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyShearBlur);
    for (uint32_t i = 0; i < 8; ++i) table[i] = KernelDescriptor{entries[i], {0, 0}};
}

}  // namespace quorvelin
