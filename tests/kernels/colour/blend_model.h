// A scalar model of the blend kernels, written from the formulas pixel by
// pixel, with the per-tile shortcuts replayed on whole tiles.
#pragma once

#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/colour/blend.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin::test::blendmodel {

// The RCPSS estimate has a relative error of up to 1.5 * 2^-12, so writing 1.0f / x here would
// change low bits of the divide and compositing results. rcp(0) is infinity, which is why callers
// replace or test a zero divisor first.
inline float rcp(float x) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x))); }
inline float rsqrt(float x) { return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x))); }
// Truncates toward zero, so callers add 0.5f to round non-negative values. NaN and values outside
// int32 come back as INT32_MIN.
inline int32_t trunc32(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }
inline int64_t sat(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// ---- L16 ----
inline int64_t mul15(int64_t x, int64_t y) { return ((x + 1) * y) >> 15; }
// Scales the magnitude and puts the sign back, so negative differences round toward zero like
// positive ones. With w = 16384 and d = -1 this gives 0, where shifting the negative product
// directly would give -1. mul15 is not symmetric because the +1 sits on its first argument:
// mul15(1, 16384) is 1 but mul15(16384, 1) is 0.
inline int64_t sdiff(int64_t w, int64_t d) { return d >= 0 ? mul15(w, d) : -mul15(w, -d); }
// Doubles a value from the lower half of the 15-bit range and widens it to 16 bits: 0 stays 0 and
// 16383 becomes 65532 + 3 = 65535. Callers must keep v at or below 16383.
inline int64_t X(int64_t v) { return 4 * v + (v >> 12); }
inline int64_t q15(float x) { return sat(trunc32(32767.0f * x + 0.5f), INT32_MIN, 32767); }
inline float k15() { return bitsToFloat(0x38000100); }

// A zero foreground makes the ratio 65535 / 65535, about one, even when b is 0 as well, so no
// infinity or NaN reaches the conversion. The largest 15-bit quotient, 32767 / 1 scaled by 32767,
// is about 1.07e9 and still fits int32 before the cap. The weighted form computes w * b / f and
// adds the background's share, 32767 - w.
inline int64_t l16Divide(int64_t b, int64_t f, bool weighted, int64_t w) {
    int64_t fp = f, bp = b;
    if (f == 0) fp = bp = 65535;
    if (!weighted) return sat(trunc32(rcp(float(fp) * k15()) * float(bp) + 0.5f), INT32_MIN, 32767);
    const int64_t qw = sat(trunc32((rcp(float(fp)) * float(bp)) * float(w) + 0.5f), INT32_MIN, 32767);
    return sat(qw + mul15(32767 - w, b), INT32_MIN, 32767);
}
// The split at 16383 keeps the argument of X in range on both sides. At f = 32767 both b = 16383
// and b = 16384 give 32767, the second because (1 * 65535) >> 16 is 0.
inline int64_t l16Overlay(int64_t b, int64_t f) {
    if (b <= 16383) return ((f + 1) * X(b)) >> 16;
    return 32767 - (((32768 - f) * X(32767 - b)) >> 16);
}
// Interpolates between b and a curve s with the 16-bit weight o: s is b squared for a dark
// foreground and the square root of b for a bright one. At f = 16383 and f = 16384 alike o is
// 65535, so s drops out and the result is b.
inline int64_t l16SoftLight(int64_t b, int64_t f) {
    const float beta = float(b) * k15();
    int64_t s, o;
    if (f <= 16383) {
        s = q15(beta * beta);
        o = X(f);
    } else {
        // The root is the reciprocal of the reciprocal root, both estimates. For beta = 0, rsqrt
        // gives infinity and rcp turns that back into 0, so black needs no special case.
        s = q15(rcp(rsqrt(beta)));
        o = X(32767 - f);
    }
    return sat((((s + 1) * (65535 - o)) >> 16) + (((b + 1) * o) >> 16), 0, 32767);
}

inline uint16_t l16(uint32_t row, int64_t b, int64_t f, bool weighted, int64_t w) {
    // Weighted cases are written out one by one because the place of the truncation differs by
    // mode; folding them into one interpolation would change low bits. A row without a case yields
    // 0.
    int64_t r = 0;
    switch (row) {
        case BlendModeCopy: r = weighted ? b + sdiff(w, f - b) : f; break;
        case BlendModeAdd: r = sat(b + (weighted ? mul15(w, f) : f), 0, 32767); break;
        case BlendModeSubtract: r = sat(b - (weighted ? mul15(w, f) : f), 0, 32767); break;
        case BlendModeMultiply: r = weighted ? b - mul15(w, mul15(32767 - f, b)) : mul15(b, f); break;
        // The signed offset t runs from -32767 to 32767. A negative t is lifted by 32768 so mul15
        // sees a non-negative factor, and w is then taken off again: w = 16384 and t = -1 give
        // mul15(16384, 32767) - 16384 = 0.
        case BlendModeAddSub: {
            const int64_t t = 2 * f - 32767;
            const int64_t tw = !weighted ? t : t >= 0 ? mul15(w, t) : mul15(w, t + 32768) - w;
            r = sat(b + tw, 0, 32767);
            break;
        }
        // The difference from b cannot be negative here, nor in Min below, so plain mul15 is
        // enough and sdiff is not needed.
        case BlendModeMax: r = weighted ? b + mul15(w, std::max(b, f) - b) : std::max(b, f); break;
        case BlendModeMin: r = weighted ? b - mul15(w, b - std::min(b, f)) : std::min(b, f); break;
        case BlendModeDivide: r = l16Divide(b, f, weighted, w); break;
        case BlendModeOverlay: r = weighted ? b + sdiff(w, l16Overlay(b, f) - b) : l16Overlay(b, f); break;
        // No cap is needed, since mul15(32767 - b, f) is at most 32767 - b.
        case BlendModeScreen: {
            const int64_t p = mul15(32767 - b, f);
            r = weighted ? b + mul15(p, w) : b + p;
            break;
        }
        case BlendModeSoftLight: r = weighted ? b + sdiff(w, l16SoftLight(b, f) - b) : l16SoftLight(b, f); break;
    }
    return static_cast<uint16_t>(r);
}

// ---- L32F ----
inline float l32f(uint32_t row, float b, float f, bool weighted, float w) {
    // Keeps the order subtract, scale, add. Float rounding depends on that order, so the cases
    // that spell out their own weighted form are not interchangeable with mix.
    auto mix = [&](float v) { return weighted ? (v - b) * w + b : v; };
    switch (row) {
        case BlendModeCopy: return weighted ? (f - b) * w + b : f;
        case BlendModeAdd: return weighted ? f * w + b : b + f;
        case BlendModeSubtract: return weighted ? b - f * w : b - f;
        case BlendModeMultiply: return weighted ? b - (b - f * b) * w : b * f;
        case BlendModeAddSub: return weighted ? (f + f - 1.0f) * w + b : (f + f - 1.0f) + b;
        // Operand order matters for NaN: the comparison is then false and f is returned, for Max
        // and Min alike.
        case BlendModeMax: return mix(b > f ? b : f);
        case BlendModeMin: return mix(b < f ? b : f);
        // With f at zero b is ignored and the quotient is about 16777216, a finite value even for
        // 0 / 0.
        case BlendModeDivide: {
            const float n = f == 0.0f ? 16777216.0f : b, d = f == 0.0f ? 1.0f : f;
            return mix(n * rcp(d));
        }
        // A background of exactly 0.5 takes the second branch; both formulas equal f there, so the
        // curve has no step.
        case BlendModeOverlay: return mix(b < 0.5f ? f * b + f * b : 1.0f - (1.0f - f) * (1.0f - b) * 2.0f);
        case BlendModeScreen: return weighted ? (f - f * b) * w + b : f + b - f * b;
        // Both branches meet at b when f is 0.5: the square or root term gets factor zero and b +
        // b - 2 * f * b leaves b.
        case BlendModeSoftLight: {
            const float g = f * b + f * b;
            return mix(f < 0.5f ? (1.0f - (f + f)) * (b * b) + g : rcp(rsqrt(b)) * (f + f - 1.0f) + (b + b - g));
        }
    }
    return 0.0f;
}

// ---- Rgba8 ----
inline int64_t T(int64_t x, int64_t w) { return (257 * x * w) >> 23; }
// Moves b toward t by the 15-bit weight w. The extra 256 for a falling value offsets the shift
// rounding down: b = 255, t = 0, w = 32767 gives 255 - 255 = 0, while without it the step would be
// -256 and the result -1.
inline int64_t L(int64_t b, int64_t t, int64_t w) { return b + ((w * (257 * (t - b) + 256 * (t < b))) >> 23); }
// Both bytes are widened by 257 (66049 is 257 squared) before the shift, which makes 255 neutral:
// P8(255, y) is y for every byte y.
inline int64_t P8(int64_t x, int64_t y) { return (66049 * x * y) >> 24; }
// Union of two coverages, ab + (1 - ab) * af. If either alpha is 255 the result is 255.
inline int64_t U(int64_t ab, int64_t af) { return std::min<int64_t>(255, ab + ((66049 * (255 - ab) * af) >> 24)); }
inline int64_t A(int64_t ab, int64_t w) { return ab + T(255 - ab, w); }
// Product of a byte alpha and a 15-bit weight, in 15 bits. An alpha of 255 returns w unchanged,
// and af15 likewise maps 255 to 32767.
inline int64_t as15(int64_t af, int64_t w) { return (257 * af * (w + 1)) >> 16; }
inline int64_t af15(int64_t af) { return 128 * af + (af >> 1); }
// Doubles a value of at most 127 onto the full byte range: 0 stays 0, 63 gives 126, 64 gives 129
// and 127 gives 255.
inline int64_t D(int64_t x) { return 2 * x >= 128 ? 2 * x + 1 : 2 * x; }
inline float r255() { return bitsToFloat(0x3B808081); }
// Three-way product that truncates to 16 bits after x * w, so the order of the arguments affects
// the last bit.
inline int64_t S(int64_t x, int64_t y, int64_t w) { return ((((257 * x * w) >> 16) * 257 * y) >> 23); }
inline int64_t sqrtEntry(int64_t i) { return std::llround(65535.0 * std::sqrt(double(i) / 255.0)); }

// D(127) is 255, so b = 127 and b = 128 both return f and the two halves join without a step.
inline int64_t rgba8Overlay(int64_t b, int64_t f) {
    return b <= 127 ? P8(f, D(b)) : 255 - P8(255 - f, D(255 - b));
}
// Works like l16SoftLight, but in 16 bits with the top byte returned. For f = 127 or 128 the
// weight o is 255, the curve s drops out and b comes back.
inline int64_t rgba8SoftLight(int64_t b, int64_t f) {
    int64_t o, s;
    if (f <= 127) {
        o = D(f);
        s = (66049 * b * b) >> 16;
    } else {
        o = D(255 - f);
        s = sqrtEntry(b);
    }
    return std::min<int64_t>(65535, ((s * (65535 - 257 * o)) >> 16) + ((66049 * b * o) >> 16)) >> 8;
}
// Yields the unweighted colour of one channel. The two rows missing here, CopyAllChannels and
// PremultipliedOver, are finished in rgba8Pixel before it gets this far; -1 marks a row without a
// formula.
inline int64_t rgba8Blend(uint32_t row, int64_t b, int64_t f) {
    switch (row) {
        case BlendModeCopy: return f;
        case BlendModeAdd: return std::min<int64_t>(255, b + f);
        case BlendModeSubtract: return std::max<int64_t>(0, b - f);
        case BlendModeMultiply: return P8(f, b);
        case BlendModeAddSub:
            // No foreground byte is neutral: 128 adds 1 and 127 subtracts 1.
            return f >= 128 ? std::min<int64_t>(255, b + (2 * f - 255)) : std::max<int64_t>(0, b - (255 - 2 * f));
        case BlendModeMax: return std::max(b, f);
        case BlendModeMin: return std::min(b, f);
        case BlendModeDivide: {
            int64_t fp = f, bp = b;
            if (f == 0) fp = bp = 255;
            return std::min<int64_t>(255, trunc32(rcp(float(fp) * r255()) * float(bp) + 0.5f));
        }
        case BlendModeOverlay: return rgba8Overlay(b, f);
        case BlendModeScreen: return std::min<int64_t>(255, b + P8(f, 255 - b));
        case BlendModeSoftLight: return rgba8SoftLight(b, f);
    }
    return -1;
}
inline int64_t rgba8Weighted(uint32_t row, int64_t b, int64_t f, int64_t w) {
    switch (row) {
        case BlendModeCopy: return L(b, f, w);
        case BlendModeAdd: return std::min<int64_t>(255, b + T(f, w));
        case BlendModeSubtract: return std::max<int64_t>(0, b - T(f, w));
        case BlendModeMultiply: {
            // Adding x >> 7 stretches the byte product to nearly 16 bits: 65025 becomes 65533,
            // enough for f = 0, b = 255 and w = 32767 to take off the full 255.
            const int64_t x = (255 - f) * b;
            return std::max<int64_t>(0, b - (((x + (x >> 7)) * w) >> 23));
        }
        case BlendModeAddSub:
            return f >= 128 ? std::min<int64_t>(255, b + T(2 * f - 255, w))
                            : std::max<int64_t>(0, b - T(255 - 2 * f, w));
        case BlendModeMax: return b + T(std::max(b, f) - b, w);
        case BlendModeMin: return L(b, std::min(b, f), w);
        case BlendModeDivide: {
            // A zero foreground saturates for any positive weight. The substitution below then
            // matters just for w = 0, where it keeps rcp finite; q becomes 0 and the sum shifts
            // back to exactly b.
            if (f == 0 && w > 0) return 255;
            int64_t fp = f, bp = b;
            if (f == 0) fp = bp = 255;
            const int64_t q = std::min<int64_t>(32767, trunc32((rcp(float(257 * fp)) * float(257 * bp)) * float(w) + 0.5f));
            const int64_t s = ((32768 - w) * 257 * b) >> 16;
            return std::min<int64_t>(32767, q + s) >> 7;
        }
        case BlendModeOverlay: return L(b, rgba8Overlay(b, f), w);
        case BlendModeScreen: return std::min<int64_t>(255, b + S(f, 255 - b, w));
        case BlendModeSoftLight: return L(b, rgba8SoftLight(b, f), w);
    }
    return -1;
}
// Moves the background alpha toward 255 by w. Multiply, Divide and Screen repeat the arithmetic of
// their colour channels with a full foreground, so alpha truncates the way colour does; the other
// rows share A.
inline int64_t rgba8WeightedAlpha(uint32_t row, int64_t ab, int64_t w) {
    if (row == BlendModeMultiply) {
        const int64_t y = 255 * (255 - ab);
        return ab + (((y + (y >> 7)) * w) >> 23);
    }
    if (row == BlendModeDivide) {
        const int64_t qa = std::min<int64_t>(32767, trunc32((rcp(65535.0f) * 65535.0f) * float(w) + 0.5f));
        const int64_t sa = ((32768 - w) * 257 * ab) >> 16;
        return std::min<int64_t>(32767, qa + sa) >> 7;
    }
    if (row == BlendModeScreen) return std::min<int64_t>(255, ab + S(255, 255 - ab, w));
    return A(ab, w);
}

// One Rgba8 pixel after the shortcuts: m with 0x4 turned into 0x2.
inline void rgba8Pixel(uint32_t row, uint32_t m, const uint8_t* b, const uint8_t* f, int64_t w, uint8_t* out) {
    const int64_t ab = b[3], af = f[3];
    // Bit 2 says w applies, from mask, opacity or both. Bit 8 says the foreground tile has some
    // alpha below 255; it is a property of the tile, so this pixel's own alpha may still be 255.
    const bool weighted = m & 2, translucent = m & 8;
    if (row == BlendModeCopyAllChannels) {
        for (int c = 0; c < 4; ++c) out[c] = uint8_t(L(b[c], f[c], w));
        return;
    }
    if (row == BlendModePremultipliedOver) {
        // The foreground colour already contains its alpha, so it is added unscaled and the
        // background alone is reduced. With a weight, f is scaled by w and b by one minus w * af,
        // alpha included as a fourth channel.
        if (!weighted) {
            for (int c = 0; c < 3; ++c) out[c] = uint8_t(std::min<int64_t>(255, f[c] + P8(b[c], 255 - af)));
            out[3] = uint8_t(U(ab, af));
        } else {
            const int64_t wb = translucent ? as15(af, w) : w;
            for (int c = 0; c < 4; ++c)
                out[c] = uint8_t(
                    std::min<int64_t>(32767, (((32768 - wb) * 257 * b[c]) >> 16) + (((w + 1) * 257 * f[c]) >> 16)) >> 7);
        }
        return;
    }
    if (m & 0x400) {
        // The blended colour is parked in out and read back below as B, while b and f are needed
        // again later. out must therefore not overlap either input.
        if (row != BlendModeCopy) {
            for (int c = 0; c < 3; ++c) out[c] = uint8_t(rgba8Blend(row, b[c], f[c]));
            out[3] = 255;
        }
        // Compositing.
        const int64_t ab15 = (257 * ab) >> 1;
        const uint8_t* B = row == BlendModeCopy ? f : out;
        uint8_t Bc[3] = {B[0], B[1], B[2]};
        // An opaque, unweighted foreground covers everything, so the background alpha alone
        // decides how far the colour moves from f to the blended value.
        if (!weighted && !translucent) {
            for (int c = 0; c < 3; ++c) out[c] = uint8_t(L(f[c], Bc[c], ab15));
            out[3] = 255;
            return;
        }
        int64_t as, x, ao, abRef, alpha;
        if (translucent && !weighted) {
            as = 257 * af;
            // This branch works in 16 bits, the other in 15. The scales never mix, because coef
            // divides two values of the same branch.
            x = (257 * af * 257 * ab) >> 16;
            const int64_t p = ((65535 - 257 * ab) * 257 * af) >> 16, q = 257 * ab;
            // High and low bytes are added and capped separately, without a carry. For ab = af =
            // 128, p is 0x3FFF and q is 0x8080: the high byte is 63 + 128 = 191, equal to U(128,
            // 128), whereas a plain sum would carry to 192.
            ao = (std::min<int64_t>(255, (p >> 8) + (q >> 8)) << 8) | std::min<int64_t>(255, (p & 255) + (q & 255));
            abRef = 257 * ab;
            alpha = U(ab, af);
            EXPECT_EQ(ao >> 8, alpha);
        } else {
            as = translucent ? as15(af, w) : w;
            x = ((as + 1) * 257 * ab) >> 16;
            ao = std::min<int64_t>(32767, (((65535 - 257 * ab) * (as + 1)) >> 16) + ab15);
            abRef = ab15;
            alpha = ao >> 7;
        }
        // Ratio n / ao as a 15-bit weight. Zero output alpha gives weight 0, which makes the
        // background colour come through unchanged and avoids a division by zero.
        auto coef = [&](int64_t n) {
            if (ao == 0) return int64_t{0};
            return sat(trunc32(float(n) * rcp(float(ao)) * 32767.0f + 0.5f), 0, 32767);
        };
        if (row == BlendModeCopy) {
            const int64_t t = coef(as);
            for (int c = 0; c < 3; ++c)
                out[c] = uint8_t(((((t + 1) * 257 * f[c]) >> 16) + (((32768 - t) * 257 * b[c]) >> 16)) >> 7);
        } else {
            // Three areas share the output: k1 where both layers cover (blended colour), k2 for
            // the foreground alone, k3 for the background alone. k3 is taken as the remainder so
            // the rounding of k1 and k2 cannot lose or add brightness.
            const int64_t k1 = coef(x), k2 = coef(std::max<int64_t>(0, ao - abRef));
            const int64_t k3 = 32768 - std::min<int64_t>(32767, k1 + k2);
            for (int c = 0; c < 3; ++c)
                out[c] = uint8_t(std::min<int64_t>(32767, (((k1 + 1) * 257 * Bc[c]) >> 16) +
                                                              (((k2 + 1) * 257 * f[c]) >> 16) +
                                                              ((k3 * 257 * b[c]) >> 16)) >> 7);
        }
        out[3] = uint8_t(alpha);
        return;
    }
    // Colour and alpha have separate weights. Bit 0x200 scales both by the foreground alpha;
    // without it a translucent tile scales the alpha weight and leaves colour at w.
    int64_t wc = w, wa = w;
    if (m & 0x200) {
        wc = wa = weighted ? as15(af, w) : af15(af);
    } else if (!weighted) {
        for (int c = 0; c < 3; ++c) out[c] = uint8_t(rgba8Blend(row, b[c], f[c]));
        out[3] = uint8_t(translucent ? U(ab, af) : 255);
        return;
    } else if (translucent) {
        wa = as15(af, w);
    }
    for (int c = 0; c < 3; ++c) out[c] = uint8_t(rgba8Weighted(row, b[c], f[c], wc));
    out[3] = uint8_t(rgba8WeightedAlpha(row, ab, wa));
}

// ---- Rgba32F ----
inline float rgba32fBlend(uint32_t row, float b, float f, float af) {
    switch (row) {
        case BlendModeCopy:
        case BlendModeCopyAllChannels: return f;
        case BlendModeAdd: return f + b;
        case BlendModeSubtract: return b - f;
        case BlendModeMultiply: return f * b;
        // Adds b before subtracting 1, unlike l32f, so the two formats can differ in the last bit.
        case BlendModeAddSub: return ((f + f) + b) - 1.0f;
        case BlendModeMax: return b > f ? b : f;
        case BlendModeMin: return b < f ? b : f;
        case BlendModeDivide: {
            const float n = f == 0.0f ? 16777216.0f : b, d = f == 0.0f ? 1.0f : f;
            return rcp(d) * n;
        }
        case BlendModeOverlay: {
            const float g = (1.0f - f) * (1.0f - b);
            return b < 0.5f ? f * b + f * b : 1.0f - (g + g);
        }
        case BlendModeScreen: return (f + b) - f * b;
        case BlendModeSoftLight: {
            const float h = f * b + f * b;
            return f < 0.5f ? (1.0f - (f + f)) * (b * b) + h : rcp(rsqrt(b)) * ((f + f) - 1.0f) + ((b + b) - h);
        }
        case BlendModePremultipliedOver: return (1.0f - af) * b + f;
    }
    return 0.0f;
}
// Interpolates from b to the blended value by wc. For the two copy rows that value is f itself; af
// has an effect in the premultiplied row alone.
inline float rgba32fWeighted(uint32_t row, float b, float f, float af, float wc) {
    if (row == BlendModeCopy || row == BlendModeCopyAllChannels) return wc * (f - b) + b;
    return (rgba32fBlend(row, b, f, af) - b) * wc + b;
}
// NaN fails the first comparison and becomes 0.
inline float clamp01(float x) {
    x = x > 0.0f ? x : 0.0f;
    return x < 1.0f ? x : 1.0f;
}

// Takes the same branches as rgba8Pixel, with real divisions of weights instead of fixed point.
// Clamping happens at two places: on the blended colour before it is composited, and on the result
// of the plain path at the end. The composited result is not clamped again.
inline void rgba32fPixel(uint32_t row, uint32_t m, bool clamp, const float* b, const float* f, float w, float* out) {
    const float ab = b[3], af = f[3];
    const bool weighted = m & 2, translucent = m & 8;
    auto finish = [&]() {
        if (clamp)
            for (int c = 0; c < 4; ++c) out[c] = clamp01(out[c]);
    };
    if (row == BlendModeCopyAllChannels) {
        // With w = 1 this is still not a plain copy: b = 1 and f = 1e-10 give (f - b) + b = 0.
        for (int c = 0; c < 4; ++c) out[c] = (f[c] - b[c]) * w + b[c];
        return;
    }
    if (row == BlendModePremultipliedOver) {
        for (int c = 0; c < 3; ++c)
            out[c] = weighted ? rgba32fWeighted(row, b[c], f[c], af, w) : rgba32fBlend(row, b[c], f[c], af);
        out[3] = weighted ? af * ((1.0f - ab) * w) + ab : af * (1.0f - ab) + ab;
        return;
    }
    if (m & 0x400) {
        float B[3];
        if (row == BlendModeCopy) {
            for (int c = 0; c < 3; ++c) B[c] = f[c];
        } else {
            // The alpha stored here is temporary; each compositing branch below writes its own.
            for (int c = 0; c < 4; ++c) out[c] = c < 3 ? rgba32fBlend(row, b[c], f[c], af) : af * (1.0f - ab) + ab;
            finish();
            for (int c = 0; c < 3; ++c) B[c] = out[c];
        }
        const float as = weighted && translucent ? w * af : translucent ? af : weighted ? w : 1.0f;
        if (row == BlendModeCopy) {
            // The two weights kb and as add up to ao. With as = ab = 0.5, kb is 0.25 and ao 0.75,
            // so the background counts one third and the foreground two thirds. Without coverage
            // the background colour is kept.
            const float kb = (1.0f - as) * ab;
            const float ao = (1.0f - ab) * as + ab;
            for (int c = 0; c < 3; ++c) out[c] = ao > 0.0f ? (kb * b[c] + as * f[c]) * rcp(ao) : b[c];
            out[3] = ao;
        } else if (weighted || translucent) {
            // kB, kb and kf add up to ao. With as = ab = 0.5 each is 0.25 and ao is 0.75, so
            // blended, background and foreground colour count one third each.
            const float kB = as * ab, kb = ab - kB, kf = (1.0f - ab) * as, ao = kf + ab;
            for (int c = 0; c < 3; ++c) out[c] = ao > 0.0f ? (B[c] * kB + b[c] * kb + f[c] * kf) * rcp(ao) : b[c];
            out[3] = ao;
        } else {
            for (int c = 0; c < 3; ++c) out[c] = B[c] * ab + (1.0f - ab) * f[c];
            out[3] = 1.0f;
        }
        return;
    }
    float wc = w;
    if (m & 0x200) {
        wc = weighted ? w * af : af;
        for (int c = 0; c < 3; ++c) out[c] = rgba32fWeighted(row, b[c], f[c], af, wc);
        // The factors are multiplied in a different order than in the weighted branch below;
        // regrouping them can change the last bit.
        out[3] = weighted ? (1.0f - ab) * w * af + ab : (1.0f - ab) * af + ab;
    } else if (weighted) {
        for (int c = 0; c < 3; ++c) out[c] = rgba32fWeighted(row, b[c], f[c], af, w);
        out[3] = af * ((1.0f - ab) * w) + ab;
    } else {
        for (int c = 0; c < 3; ++c) out[c] = rgba32fBlend(row, b[c], f[c], af);
        out[3] = af * (1.0f - ab) + ab;
    }
    finish();
}

// ---- The tile procedure ----

struct Job {
    uint8_t format;
    uint32_t row;
    BlendParams params;  // opacity16, options, opacity, clamp, clipRect
    TestImage* out;
    TestImage* background;
    TestImage* foreground;
    // Read while option bit 2 is still set for a tile, so it must be present with that option.
    // Elements are float for the two float formats and uint16_t otherwise.
    TestImage* mask;  // null: none
};

// Rows whose Rgba32F entry picks a clamped body.
inline bool clampedRow(uint32_t row) {
    return row == BlendModeAdd || row == BlendModeSubtract || row == BlendModeAddSub || row == BlendModeDivide;
}

inline uint32_t variantOf(uint8_t format) { return KernelVariantIndex(format); }

// Fills expected tile by tile: settle the mode word for 16x16 pixels, then apply it to each pixel.
// A width or height that is not a multiple of 16 leaves the remainder untouched. expected must not
// share storage with the inputs, as the background is read again after a pixel is written.
inline void modelJob(const Job& j, TestImage& expected) {
    const uint32_t v = variantOf(j.format);
    const bool colour = v >= 2, floatFormat = v == 1 || v == 3;
    const BlendParams& p = j.params;
    // Drops the lowest bit of the 16-bit opacity: 65535 gives 32767, 32768 gives 16384, and 1
    // gives 0.
    const uint32_t a = (p.opacity16 >> 1) & 0x7fff;
    // 0x20 keeps the background and 4 means opacity applies. L32F decides from the float, the
    // other formats from a, so in Rgba32F an opacity that rounds to a = 0 or 0x7fff counts as none
    // or full although its pixels use the float.
    uint32_t modeWord;
    if (v == 1)
        modeWord = p.opacity == 0.0f ? 0x20u : (p.options & 3u) | (p.opacity != 1.0f ? 4u : 0u);
    else
        modeWord = a == 0 ? 0x20u : ((v == 0 ? p.options & 3u : p.options) | (a != 0x7fff ? 4u : 0u));
    const uint32_t tilesX = expected.width() / 16, tilesY = expected.height() / 16;
    for (uint32_t ty = 0; ty < tilesY; ++ty)
        for (uint32_t tx = 0; tx < tilesX; ++tx) {
            uint32_t m = modeWord;
            // The clip rectangle relative to this tile, right and bottom exclusive. A rectangle
            // from x = 20 to 40 becomes 4 to 24 in the second tile, so local columns 4 to 15 are
            // inside.
            const int32_t r[4] = {p.clipRect[0] - int32_t(16 * tx), p.clipRect[1] - int32_t(16 * ty),
                                  p.clipRect[2] - int32_t(16 * tx), p.clipRect[3] - int32_t(16 * ty)};
            if (m & 1) {
                if (r[0] >= 16 || r[1] >= 16 || r[2] <= 0 || r[3] <= 0)
                    m = 0x20;
                else if (r[0] <= 0 && r[1] <= 0 && r[2] >= 16 && r[3] >= 16)
                    m &= ~1u;
            }
            auto maskAt = [&](uint32_t x, uint32_t y) -> float {
                return floatFormat ? j.mask->get<float>(x, y) : float(j.mask->get<uint16_t>(x, y));
            };
            // A clip miss has already replaced m with 0x20, so the mask is not read for such a
            // tile.
            if (m & 2) {
                bool full = true, zero = true;
                for (uint32_t y = 16 * ty; y < 16 * ty + 16; ++y)
                    for (uint32_t x = 16 * tx; x < 16 * tx + 16; ++x) {
                        if (floatFormat) {
                            full = full && maskAt(x, y) == 1.0f;
                            zero = zero && maskAt(x, y) == 0.0f;
                        } else {
                            const uint16_t mv = j.mask->get<uint16_t>(x, y);
                            // Fullness ignores the top bit, so 0xffff counts as full as well as
                            // 0x7fff, while zero requires all 16 bits clear.
                            full = full && (mv & 0x7fff) == 0x7fff;
                            zero = zero && mv == 0;
                        }
                    }
                if (full)
                    m &= ~2u;
                else if (zero)
                    m = 0x20;
            }
            // CopyAllChannels treats alpha as plain data, so a clear foreground still changes its
            // output and the alpha shortcuts must not apply.
            if (colour && j.row != BlendModeCopyAllChannels) {
                bool opaque = true, clear = true;
                for (uint32_t y = 16 * ty; y < 16 * ty + 16; ++y)
                    for (uint32_t x = 16 * tx; x < 16 * tx + 16; ++x) {
                        const float af = v == 2 ? float(j.foreground->get<uint8_t>(x, y, 3))
                                                : j.foreground->get<float>(x, y, 3);
                        opaque = opaque && af == (v == 2 ? 255.0f : 1.0f);
                        clear = clear && af == 0.0f;
                    }
                // An opaque tile makes scaling by alpha pointless, so 0x200 goes. A fully clear
                // tile keeps the background just when alpha governs colour (0x200 or 0x400);
                // otherwise its colour still blends and bit 8 is set.
                if (opaque)
                    m &= ~0x200u;
                else if (clear && (m & 0x600))
                    m = 0x20;
                else
                    m |= 8;
            }
            // Must follow the alpha scan: a translucent tile has bit 8 by now and fails the test.
            // Bits 1 and 0x100 may remain because clipping and alpha restoring run after the copy,
            // per pixel.
            if (colour && (j.row == 0 || j.row == 7 || j.row == 12) && (m & ~0x501u) == 0) m |= 0x10;
            if (!colour && j.row == 0 && (m == 0 || m == 1)) m |= 0x10;

            for (uint32_t y = 16 * ty; y < 16 * ty + 16; ++y)
                for (uint32_t x = 16 * tx; x < 16 * tx + 16; ++x) {
                    const uint32_t ps = pixelSize(j.format);
                    uint8_t* o = expected.at(x, y);
                    const uint8_t* b = j.background->at(x, y);
                    const uint8_t* f = j.foreground->at(x, y);
                    if (m & 0x30) {
                        std::memcpy(o, (m & 0x10) ? f : b, ps);
                    } else {
                        const bool hm = m & 2, ho = m & 4;
                        // The per-pixel functions know a single weight, so opacity is folded into
                        // bit 2, and w below holds mask, opacity or their product.
                        const uint32_t mm = ho ? (m & ~4u) | 2u : m;
                        if (floatFormat) {
                            float w = 1.0f;
                            if (hm && ho)
                                w = maskAt(x, y) * p.opacity;
                            else if (hm)
                                w = maskAt(x, y);
                            else if (ho)
                                w = p.opacity;
                            if (v == 1) {
                                float bv, fv;
                                std::memcpy(&bv, b, 4);
                                std::memcpy(&fv, f, 4);
                                const float r1 = l32f(j.row, bv, fv, hm || ho, w);
                                std::memcpy(o, &r1, 4);
                            } else {
                                float bv[4], fv[4], ov[4];
                                std::memcpy(bv, b, 16);
                                std::memcpy(fv, f, 16);
                                rgba32fPixel(j.row, mm, p.clamp != 0 && clampedRow(j.row), bv, fv, w, ov);
                                std::memcpy(o, ov, 16);
                            }
                        } else {
                            int64_t w = 0;
                            if (hm && ho)
                                w = mul15(j.mask->get<uint16_t>(x, y), a);
                            else if (hm)
                                w = j.mask->get<uint16_t>(x, y);
                            else if (ho)
                                w = a;
                            if (v == 0) {
                                uint16_t bv, fv;
                                std::memcpy(&bv, b, 2);
                                std::memcpy(&fv, f, 2);
                                const uint16_t r1 = l16(j.row, bv, fv, hm || ho, w);
                                std::memcpy(o, &r1, 2);
                            } else {
                                rgba8Pixel(j.row, mm, b, f, w, o);
                            }
                        }
                    }
                    // Comes after the copy or blend, both of which write alpha, and puts the
                    // background alpha back: one byte at offset 3 or four at offset 12.
                    if (colour && (m & 0x100)) {
                        const uint32_t cs = v == 2 ? 1 : 4;
                        std::memcpy(o + 3 * cs, b + 3 * cs, cs);
                    }
                    if (m & 1) {
                        const int32_t lx = int32_t(x - 16 * tx), ly = int32_t(y - 16 * ty);
                        // Clipping comes last and restores the whole pixel, so it also undoes
                        // shortcut copies outside the rectangle.
                        if (!(r[0] <= lx && lx < r[2] && r[1] <= ly && ly < r[3])) std::memcpy(o, b, ps);
                    }
                }
        }
}

// Opacity fields as the executor fills them.
inline void setOpacity(BlendParams& p, float opacity) {
    p.opacity = opacity;
    // Rounds to 16 bits and stores the value in both halves: 0.5 gives 32768, hence 0x80008000.
    // Opacity must lie within 0 to 1, since a larger value would spill into the upper half.
    const uint32_t e = uint32_t(trunc32(opacity * 65535.0f + 0.5f));
    p.opacity16 = e | e << 16;
}

}  // namespace quorvelin::test::blendmodel
