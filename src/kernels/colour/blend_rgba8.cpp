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

// Byte scaled by a 15-bit weight.
inline uint32_t scale(uint32_t x, uint32_t w) { return ((257u * x * w) >> 16) >> 7; }
// b moved toward t by w, in the modular form that never widens past 16 bits.
inline uint32_t lerp(uint32_t b, uint32_t t, uint32_t w) {
    const uint32_t d = (t - b) & 255u;
    const uint32_t v = (((257u * d * w) >> 16) - (t < b ? w : 0u)) & 0xffffu;
    return (b + ((v & 0x7fffu) >> 7)) & 255u;
}
inline uint32_t product(uint32_t x, uint32_t y) { return (66049u * x * y) >> 24; }
inline uint32_t unionAlpha(uint32_t ab, uint32_t af) {
    const uint32_t u = ab + ((66049u * (255u - ab) * af) >> 24);
    return u < 255u ? u : 255u;
}
inline uint32_t weightedAlpha(uint32_t ab, uint32_t w) { return ab + scale(255u - ab, w); }
inline uint32_t double8(uint32_t x) { return 2 * x + (2 * x >= 128 ? 1u : 0u); }
inline uint32_t min255(uint32_t x) { return x < 255u ? x : 255u; }
inline uint32_t min32767(uint32_t x) { return x < 32767u ? x : 32767u; }
inline uint32_t screenTerm(uint32_t x, uint32_t y, uint32_t w) { return ((((257u * x * w) >> 16) * 257u * y) >> 23); }

inline float r255() {
    const uint32_t bits = 0x3B808081u;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

inline uint32_t divideQuotient(uint32_t b, uint32_t f) {
    if (f == 0) b = f = 255;
    const int32_t q = blend::truncToInt(blend::rcp(static_cast<float>(f) * r255()) * static_cast<float>(b) + 0.5f);
    return q < 255 ? static_cast<uint32_t>(q) : 255u;
}
// Weighted quotient with the background share, 15-bit, before the final >> 7.
inline uint32_t divideWeighted15(uint32_t b, uint32_t f, uint32_t w) {
    const uint32_t bp = f == 0 ? 255u : b, fp = f == 0 ? 255u : f;
    const int32_t q = blend::truncToInt(
        (blend::rcp(static_cast<float>(257u * fp)) * static_cast<float>(257u * bp)) * static_cast<float>(w) + 0.5f);
    const uint32_t qc = q < 32767 ? static_cast<uint32_t>(q) : 32767u;
    const uint32_t s = ((32768u - w) * 257u * b) >> 16;
    return min32767(qc + s);
}

inline uint32_t overlay(uint32_t b, uint32_t f) {
    if (b <= 127) return product(f, double8(b));
    return 255u - product(255u - f, double8(255u - b));
}
inline uint32_t softLight(uint32_t b, uint32_t f) {
    uint32_t o, s;
    if (f <= 127) {
        o = double8(f);
        s = (66049u * b * b) >> 16;
    } else {
        o = double8(255u - f);
        s = softLightSqrtTable[b];
    }
    const uint64_t t = ((uint64_t{s} * (65535u - 257u * o)) >> 16) + ((66049ull * b * o) >> 16);
    return static_cast<uint32_t>(t < 65535u ? t : 65535u) >> 8;
}

template <uint32_t Row>
inline uint32_t blendByte(uint32_t b, uint32_t f) {
    if constexpr (Row == BlendModeCopy) return f;
    if constexpr (Row == BlendModeAdd) return min255(b + f);
    if constexpr (Row == BlendModeSubtract) return b > f ? b - f : 0u;
    if constexpr (Row == BlendModeMultiply) return product(f, b);
    if constexpr (Row == BlendModeAddSub) {
        if (f >= 128) return min255(b + (2 * f - 255));
        return b > 255 - 2 * f ? b - (255 - 2 * f) : 0u;
    }
    if constexpr (Row == BlendModeMax) return b > f ? b : f;
    if constexpr (Row == BlendModeMin) return b < f ? b : f;
    if constexpr (Row == BlendModeDivide) return divideQuotient(b, f);
    if constexpr (Row == BlendModeOverlay) return overlay(b, f);
    if constexpr (Row == BlendModeScreen) return min255(b + product(f, 255u - b));
    if constexpr (Row == BlendModeSoftLight) return softLight(b, f);
    return 0;
}

template <uint32_t Row>
inline uint32_t weightedByte(uint32_t b, uint32_t f, uint32_t w) {
    if constexpr (Row == BlendModeCopy) return lerp(b, f, w);
    if constexpr (Row == BlendModeAdd) return min255(b + scale(f, w));
    if constexpr (Row == BlendModeSubtract) {
        const uint32_t d = scale(f, w);
        return b > d ? b - d : 0u;
    }
    if constexpr (Row == BlendModeMultiply) {
        const uint32_t x = (255u - f) * b;
        const uint32_t d = ((x + (x >> 7)) * w) >> 23;
        return b > d ? b - d : 0u;
    }
    if constexpr (Row == BlendModeAddSub) {
        if (f >= 128) return min255(b + scale(2 * f - 255, w));
        const uint32_t d = scale(255 - 2 * f, w);
        return b > d ? b - d : 0u;
    }
    if constexpr (Row == BlendModeMax) return b + scale((b > f ? b : f) - b, w);
    if constexpr (Row == BlendModeMin) return lerp(b, b < f ? b : f, w);
    if constexpr (Row == BlendModeDivide) {
        if (f == 0 && w > 0) return 255;
        return divideWeighted15(b, f, w) >> 7;
    }
    if constexpr (Row == BlendModeOverlay) return lerp(b, overlay(b, f), w);
    if constexpr (Row == BlendModeScreen) return min255(b + screenTerm(f, 255u - b, w));
    if constexpr (Row == BlendModeSoftLight) return lerp(b, softLight(b, f), w);
    return 0;
}

template <uint32_t Row>
inline uint32_t weightedAlphaByte(uint32_t ab, uint32_t w) {
    if constexpr (Row == BlendModeMultiply) {
        const uint32_t y = 255u * (255u - ab);
        return ab + (((y + (y >> 7)) * w) >> 23);
    }
    if constexpr (Row == BlendModeDivide) {
        const int32_t q = blend::truncToInt((blend::rcp(65535.0f) * 65535.0f) * static_cast<float>(w) + 0.5f);
        const uint32_t qc = q < 32767 ? static_cast<uint32_t>(q) : 32767u;
        return min32767(qc + (((32768u - w) * 257u * ab) >> 16)) >> 7;
    }
    if constexpr (Row == BlendModeScreen) return min255(ab + screenTerm(255u, 255u - ab, w));
    return weightedAlpha(ab, w);
}

enum ColourCase : uint32_t {
    CaseUnweighted,       // B, alpha 255
    CaseTranslucent,      // B, union alpha
    CaseWeighted,         // colour and alpha by w
    CaseWeightedTranslucent,  // colour by w, alpha by w * a_f
    CaseAlphaWeight,      // colour and alpha by a_f
    CaseAlphaAndWeight,   // colour and alpha by w * a_f
};

inline uint32_t sourceCoverage(uint32_t af, uint32_t w) { return (257u * af * (w + 1u)) >> 16; }
inline uint32_t alpha15(uint32_t af) { return 128u * af + (af >> 1); }

template <uint32_t Row, uint32_t Case>
void loopRgba8(const TileFrame& t, const uint16_t* weights, uint32_t step) {
    const auto* b = static_cast<const uint8_t*>(t.background);
    const auto* f = static_cast<const uint8_t*>(t.foreground);
    auto* o = static_cast<uint8_t*>(t.out);
    for (uint32_t i = 0; i < 256; ++i) {
        const uint8_t* bp = b + 4 * i;
        const uint8_t* fp = f + 4 * i;
        uint8_t r[4];
        const uint32_t w = weights ? weights[i * step] : 0u;
        if constexpr (Row == BlendModeCopyAllChannels) {
            for (int c = 0; c < 4; ++c) r[c] = static_cast<uint8_t>(lerp(bp[c], fp[c], w));
        } else if constexpr (Row == BlendModePremultipliedOver) {
            const uint32_t af = fp[3];
            if constexpr (Case == CaseTranslucent) {
                for (int c = 0; c < 3; ++c) r[c] = static_cast<uint8_t>(min255(fp[c] + product(bp[c], 255u - af)));
                r[3] = static_cast<uint8_t>(unionAlpha(bp[3], af));
            } else {
                const uint32_t wb = Case == CaseWeightedTranslucent ? sourceCoverage(af, w) : w;
                for (int c = 0; c < 4; ++c)
                    r[c] = static_cast<uint8_t>(
                        min32767((((32768u - wb) * 257u * bp[c]) >> 16) + (((w + 1u) * 257u * fp[c]) >> 16)) >> 7);
            }
        } else {
            const uint32_t ab = bp[3], af = fp[3];
            if constexpr (Case == CaseUnweighted || Case == CaseTranslucent) {
                for (int c = 0; c < 3; ++c) r[c] = static_cast<uint8_t>(blendByte<Row>(bp[c], fp[c]));
                r[3] = static_cast<uint8_t>(Case == CaseUnweighted ? 255u : unionAlpha(ab, af));
            } else {
                uint32_t wc = w, wa = w;
                if constexpr (Case == CaseWeightedTranslucent) wa = sourceCoverage(af, w);
                if constexpr (Case == CaseAlphaWeight) wc = wa = alpha15(af);
                if constexpr (Case == CaseAlphaAndWeight) wc = wa = sourceCoverage(af, w);
                for (int c = 0; c < 3; ++c) r[c] = static_cast<uint8_t>(weightedByte<Row>(bp[c], fp[c], wc));
                r[3] = static_cast<uint8_t>(weightedAlphaByte<Row>(ab, wa));
            }
        }
        std::memcpy(o + 4 * i, r, 4);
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
    uint32_t m = t.mode;
    if constexpr (Row == BlendModeCopyAllChannels || Row == BlendModePremultipliedOver)
        m &= ~uint32_t{BlendOptionForegroundAlphaWeight | BlendOptionAlphaComposite};
    // A tile already copying the background ends so whatever the scan finds.
    if (Row != BlendModeCopyAllChannels && !(m & BlendOptionCopyBackground)) {
        const uint32_t scan = scanAlpha(static_cast<const uint8_t*>(t.foreground));
        if (scan == 1)
            m &= ~uint32_t{BlendOptionForegroundAlphaWeight};
        else if (scan == 2 && (m & (BlendOptionForegroundAlphaWeight | BlendOptionAlphaComposite)))
            m = BlendOptionCopyBackground;
        else
            m |= BlendOptionForegroundTranslucent;
    }
    if constexpr (Row == BlendModeCopy || Row == BlendModeCopyAllChannels || Row == BlendModePremultipliedOver) {
        if ((m & ~uint32_t{BlendOptionClipRect | BlendOptionKeepBackgroundAlpha | BlendOptionAlphaComposite}) == 0)
            m |= BlendOptionCopyForeground;
    }
    if (m & (BlendOptionCopyForeground | BlendOptionCopyBackground)) {
        blend::copyTile(t.out, (m & BlendOptionCopyForeground) ? t.foreground : t.background, 1024);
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
        if (!(Row == BlendModeCopy && (m & BlendOptionAlphaComposite))) {
            switch (colourCase) {
                case CaseUnweighted:
                    if constexpr (Row != BlendModeCopyAllChannels && Row != BlendModePremultipliedOver)
                        loopRgba8<Row, CaseUnweighted>(t, weights, step);
                    break;
                case CaseTranslucent:
                    if constexpr (Row != BlendModeCopyAllChannels) loopRgba8<Row, CaseTranslucent>(t, weights, step);
                    break;
                case CaseWeighted: loopRgba8<Row, CaseWeighted>(t, weights, step); break;
                case CaseWeightedTranslucent:
                    if constexpr (Row != BlendModeCopyAllChannels)
                        loopRgba8<Row, CaseWeightedTranslucent>(t, weights, step);
                    break;
                case CaseAlphaWeight:
                    if constexpr (Row != BlendModeCopyAllChannels && Row != BlendModePremultipliedOver)
                        loopRgba8<Row, CaseAlphaWeight>(t, weights, step);
                    break;
                default:
                    if constexpr (Row != BlendModeCopyAllChannels && Row != BlendModePremultipliedOver)
                        loopRgba8<Row, CaseAlphaAndWeight>(t, weights, step);
                    break;
            }
        }
        if (m & BlendOptionAlphaComposite)
            compositeBlendAlphaRgba8(m, Row, t.out, t.background, t.foreground, weights, step);
    }
    if (m & BlendOptionKeepBackgroundAlpha) copyBackgroundAlphaRgba8(t.out, t.background);
    if (m & BlendOptionClipRect) restoreOutsideRectRgba8(t.out, t.background, t.rect);
}

inline uint32_t coefficient(float numerator, float reciprocal) {
    const int32_t k = blend::truncToInt(numerator * reciprocal * 32767.0f + 0.5f);
    return k < 0 ? 0u : k < 32767 ? static_cast<uint32_t>(k) : 32767u;
}

}  // namespace

void copyBackgroundAlphaRgba8(void* out, const void* background) {
    auto* o = static_cast<uint8_t*>(out);
    const auto* b = static_cast<const uint8_t*>(background);
    for (uint32_t i = 0; i < 256; ++i) o[4 * i + 3] = b[4 * i + 3];
}

void compositeBlendAlphaRgba8(uint32_t tileMode, uint32_t row, void* out, const void* background,
                              const void* foreground, const uint16_t* weights, uint32_t weightStep) {
    auto* o = static_cast<uint8_t*>(out);
    const auto* b = static_cast<const uint8_t*>(background);
    const auto* f = static_cast<const uint8_t*>(foreground);
    const bool weighted = (tileMode & (BlendOptionHasMask | BlendOptionPartialOpacity)) && weights;
    const bool translucent = tileMode & BlendOptionForegroundTranslucent;
    for (uint32_t i = 0; i < 256; ++i) {
        uint8_t* op = o + 4 * i;
        const uint8_t* bp = b + 4 * i;
        const uint8_t* fp = f + 4 * i;
        const uint32_t ab = bp[3], af = fp[3];
        const uint32_t ab15 = (257u * ab) >> 1;
        const uint8_t* B = row == BlendModeCopy ? fp : op;
        if (!weighted && !translucent) {
            for (int c = 0; c < 3; ++c) op[c] = static_cast<uint8_t>(lerp(fp[c], B[c], ab15));
            op[3] = 255;
            continue;
        }
        uint32_t as, x, ao, abRef, alpha;
        if (translucent && !weighted) {
            as = 257u * af;
            x = (257u * af * 257u * ab) >> 16;
            const uint32_t p = ((65535u - 257u * ab) * 257u * af) >> 16, q = 257u * ab;
            const uint32_t lo = (p & 255u) + (q & 255u), hi = (p >> 8) + (q >> 8);
            ao = ((hi < 255u ? hi : 255u) << 8) | (lo < 255u ? lo : 255u);
            abRef = 257u * ab;
            alpha = unionAlpha(ab, af);
        } else {
            as = translucent ? sourceCoverage(af, weights[i * weightStep]) : weights[i * weightStep];
            x = ((as + 1u) * 257u * ab) >> 16;
            ao = min32767((((65535u - 257u * ab) * (as + 1u)) >> 16) + ab15);
            abRef = ab15;
            alpha = ao >> 7;
        }
        const float reciprocal = ao > 0 ? blend::rcp(static_cast<float>(ao)) : 0.0f;
        if (row == BlendModeCopy) {
            const uint32_t k = ao > 0 ? coefficient(static_cast<float>(as), reciprocal) : 0u;
            for (int c = 0; c < 3; ++c)
                op[c] = static_cast<uint8_t>(
                    ((((k + 1u) * 257u * fp[c]) >> 16) + (((32768u - k) * 257u * bp[c]) >> 16)) >> 7);
        } else {
            uint32_t k1 = 0, k2 = 0;
            if (ao > 0) {
                k1 = coefficient(static_cast<float>(x), reciprocal);
                k2 = coefficient(static_cast<float>(ao > abRef ? ao - abRef : 0u), reciprocal);
            }
            const uint32_t k3 = 32768u - min32767(k1 + k2);
            for (int c = 0; c < 3; ++c) {
                const uint32_t sum = (((k1 + 1u) * 257u * B[c]) >> 16) + (((k2 + 1u) * 257u * fp[c]) >> 16) +
                                     ((k3 * 257u * bp[c]) >> 16);
                op[c] = static_cast<uint8_t>(min32767(sum) >> 7);
            }
        }
        op[3] = static_cast<uint8_t>(alpha);
    }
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
