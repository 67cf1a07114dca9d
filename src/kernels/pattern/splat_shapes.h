// The sixteen procedural splat shapes, four pixels at a time. A shape is drawn
// inside u, v in [-1, 1] and is 0 (or nearly) outside the unit square or disc.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace quorvelin {

enum SplatShape : uint32_t {
    SplatShapeSolidSquare = 0,
    SplatShapeSolidDisc = 1,
    SplatShapeParaboloid = 2,
    SplatShapeParaboloidPow4 = 3,
    SplatShapeGaussian = 4,
    SplatShapeConePow4 = 5,
    SplatShapePyramid = 6,
    SplatShapeBevelledSquare = 7,
    SplatShapeLinearRamp = 8,
    SplatShapeCosineBands = 9,
    SplatShapeDomeFadeU = 10,
    SplatShapeDomeEdgeU = 11,
    SplatShapeRingFadeU = 12,
    SplatShapeStadium = 13,
    SplatShapeCone = 14,
    SplatShapeOffsetRamp = 15,
};
constexpr uint32_t kSplatShapeCount = 16;

// Small constants that keep the divisions by a parameter-dependent width finite.
constexpr float kSplatEpsGreyAdd = 0.00048828125f;  // 2^-11
constexpr float kSplatEpsOther = 0.0009765625f;     // 2^-10

// The shape value s for one pixel centre; p is the splat's shape parameter.
// Codes 16 and up give 0.
float splatShapeValue(uint32_t shape, float u, float v, float p, float eps);

namespace splatshape {

// Per-splat terms of a shape. The kernels want s times a per-splat scale
// (the intensity, or a fixed-point unit); the two ramps fold that scale into
// their own terms so that their offset is not scaled like the rest.
struct Terms {
    __m128 scale;
    __m128 t0;  // k of shapes 7, 10, 12; f of 9; 0.77 p of 13; ramp slope of 8; half scale of 15
    __m128 t1;  // offset of shape 15
};

inline __m128 one() { return _mm_set1_ps(1.0f); }
inline __m128 absf(__m128 x) { return _mm_and_ps(x, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff))); }
inline __m128 unitClamp(__m128 x) { return _mm_min_ps(_mm_max_ps(x, _mm_setzero_ps()), one()); }
// (3 - 2t) t^2 as (t (-2) + 3) (t t)
inline __m128 smoothStep(__m128 t) {
    return _mm_mul_ps(_mm_add_ps(_mm_mul_ps(t, _mm_set1_ps(-2.0f)), _mm_set1_ps(3.0f)), _mm_mul_ps(t, t));
}
// (1 - K)^4 in Horner form, as rounded
inline __m128 domeHorner(__m128 k) {
    __m128 h = _mm_mul_ps(_mm_sub_ps(k, _mm_set1_ps(4.0f)), k);
    h = _mm_mul_ps(_mm_add_ps(h, _mm_set1_ps(6.0f)), k);
    h = _mm_mul_ps(_mm_sub_ps(h, _mm_set1_ps(4.0f)), k);
    return _mm_add_ps(h, one());
}
inline __m128 inSquare(__m128 u, __m128 v) { return _mm_cmple_ps(_mm_max_ps(absf(u), absf(v)), one()); }
inline __m128 radiusSquared(__m128 u, __m128 v) { return _mm_add_ps(_mm_mul_ps(u, u), _mm_mul_ps(v, v)); }
// r from the reciprocal square root estimate. Below the smallest normal
// number the estimate is infinite, so such r^2 count as 0 like r^2 = 0.
inline __m128 radiusEstimate(__m128 r2) {
    const __m128 r = _mm_mul_ps(r2, _mm_rsqrt_ps(r2));
    return _mm_and_ps(_mm_cmpge_ps(r2, _mm_set1_ps(1.17549435e-38f)), r);
}

inline Terms terms(uint32_t shape, float p, float eps, float scale, float offsetScale) {
    Terms t{_mm_set1_ps(scale), _mm_setzero_ps(), _mm_setzero_ps()};
    switch (shape) {
        case SplatShapeBevelledSquare:
            t.t0 = _mm_set1_ps(1.0f / (p + eps));
            break;
        case SplatShapeLinearRamp:
            t.t0 = _mm_set1_ps((0.5f - 0.5f * p) * scale);
            break;
        case SplatShapeCosineBands:
            t.t0 = _mm_set1_ps(p * 6.0f + 1.5f);
            break;
        case SplatShapeDomeFadeU:
            t.t0 = _mm_set1_ps(1.0f / ((1.0f - p) + eps));
            break;
        case SplatShapeRingFadeU:
            t.t0 = _mm_set1_ps(0.5f / ((1.0f - p) + eps));
            break;
        case SplatShapeStadium:
            t.t0 = _mm_set1_ps(0.77f * p);
            break;
        case SplatShapeOffsetRamp:
            t.t0 = _mm_set1_ps(scale * 0.5f);
            t.t1 = _mm_set1_ps(p * offsetScale);
            break;
        default:
            break;
    }
    return t;
}

// s of the shape, before the scale.
template <uint32_t Shape>
inline __m128 unscaled(__m128 u, __m128 v, const Terms& t) {
    const __m128 zero = _mm_setzero_ps();
    if constexpr (Shape == SplatShapeSolidSquare) {
        return _mm_and_ps(inSquare(u, v), one());
    } else if constexpr (Shape == SplatShapeSolidDisc) {
        return _mm_and_ps(_mm_cmple_ps(radiusSquared(u, v), one()), one());
    } else if constexpr (Shape == SplatShapeParaboloid) {
        return _mm_sub_ps(one(), _mm_min_ps(radiusSquared(u, v), one()));
    } else if constexpr (Shape == SplatShapeParaboloidPow4) {
        return _mm_max_ps(domeHorner(_mm_min_ps(radiusSquared(u, v), one())), zero);
    } else if constexpr (Shape == SplatShapeGaussian) {
        const __m128 x = _mm_mul_ps(_mm_set1_ps(16.0f), _mm_min_ps(radiusSquared(u, v), one()));
        const __m128i n = _mm_cvttps_epi32(x);
        const __m128 f = _mm_min_ps(_mm_sub_ps(x, _mm_cvtepi32_ps(n)), one());
        __m128 q = _mm_add_ps(_mm_mul_ps(f, _mm_set1_ps(-0.039592266f)), _mm_set1_ps(0.2312491f));
        q = _mm_add_ps(_mm_mul_ps(q, f), _mm_set1_ps(-0.6916566f));
        q = _mm_add_ps(_mm_mul_ps(q, f), one());
        // q 2^-n by the exponent
        const __m128 g = _mm_castsi128_ps(_mm_sub_epi32(_mm_castps_si128(q), _mm_slli_epi32(n, 23)));
        return _mm_max_ps(_mm_sub_ps(g, _mm_set1_ps(1.52587890625e-05f)), zero);
    } else if constexpr (Shape == SplatShapeConePow4) {
        const __m128 c = _mm_sub_ps(one(), _mm_min_ps(radiusEstimate(radiusSquared(u, v)), one()));
        const __m128 c2 = _mm_mul_ps(c, c);
        return _mm_mul_ps(c2, c2);
    } else if constexpr (Shape == SplatShapePyramid) {
        return _mm_sub_ps(one(), _mm_min_ps(_mm_max_ps(absf(u), absf(v)), one()));
    } else if constexpr (Shape == SplatShapeBevelledSquare) {
        const __m128 sv = smoothStep(unitClamp(_mm_mul_ps(_mm_sub_ps(one(), absf(v)), t.t0)));
        const __m128 su = smoothStep(unitClamp(_mm_mul_ps(_mm_sub_ps(one(), absf(u)), t.t0)));
        return _mm_mul_ps(sv, su);
    } else if constexpr (Shape == SplatShapeCosineBands) {
        const __m128 y = absf(_mm_mul_ps(u, t.t0));
        const __m128 d = _mm_sub_ps(y, _mm_cvtepi32_ps(_mm_cvttps_epi32(_mm_add_ps(y, _mm_set1_ps(0.5f)))));
        const __m128 z = _mm_sub_ps(_mm_set1_ps(0.25f), absf(d));
        const __m128 tt = _mm_add_ps(_mm_mul_ps(absf(z), _mm_set1_ps(-4.0f)), one());
        const __m128 l = _mm_add_ps(_mm_mul_ps(tt, tt), _mm_set1_ps(-1.0f));
        __m128 c = _mm_mul_ps(_mm_add_ps(_mm_mul_ps(l, _mm_set1_ps(0.22393668f)), _mm_set1_ps(-0.7760633f)), l);
        c = _mm_xor_ps(c, _mm_and_ps(z, _mm_castsi128_ps(_mm_set1_epi32(static_cast<int32_t>(0x80000000u)))));
        const __m128 disc = _mm_max_ps(_mm_sub_ps(one(), radiusSquared(v, u)), zero);
        return _mm_mul_ps(_mm_add_ps(_mm_mul_ps(c, _mm_set1_ps(0.5f)), _mm_set1_ps(0.5f)), disc);
    } else if constexpr (Shape == SplatShapeDomeFadeU) {
        const __m128 dome = domeHorner(_mm_min_ps(radiusSquared(u, v), one()));
        return _mm_mul_ps(dome, _mm_sub_ps(one(), smoothStep(unitClamp(_mm_mul_ps(u, t.t0)))));
    } else if constexpr (Shape == SplatShapeDomeEdgeU) {
        const __m128 dome = domeHorner(_mm_min_ps(radiusSquared(u, v), one()));
        const __m128 e = _mm_sub_ps(one(), absf(u));
        return _mm_mul_ps(dome, _mm_mul_ps(e, e));
    } else if constexpr (Shape == SplatShapeRingFadeU) {
        const __m128 k = _mm_min_ps(radiusSquared(u, v), one());
        const __m128 km = _mm_sub_ps(k, one());
        const __m128 ring = _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(km, km), k), _mm_set1_ps(6.75f));
        const __m128 fade = smoothStep(unitClamp(_mm_mul_ps(_mm_add_ps(u, one()), t.t0)));
        return _mm_mul_ps(ring, _mm_sub_ps(one(), fade));
    } else if constexpr (Shape == SplatShapeStadium) {
        const __m128 au = absf(u), av = absf(v);
        const __m128 w = _mm_max_ps(_mm_sub_ps(au, t.t0), zero);
        const __m128 e = _mm_add_ps(_mm_mul_ps(w, w), _mm_mul_ps(av, av));
        const __m128 s = _mm_max_ps(_mm_add_ps(_mm_mul_ps(e, _mm_set1_ps(-20.0f)), one()), zero);
        return _mm_and_ps(_mm_cmple_ps(au, one()), s);
    } else if constexpr (Shape == SplatShapeCone) {
        return _mm_sub_ps(one(), _mm_min_ps(radiusEstimate(radiusSquared(u, v)), one()));
    } else {
        static_assert(Shape < kSplatShapeCount, "sixteen shapes");
        return zero;
    }
}

// s times the terms' scale; for the two ramps their own scaled form.
template <uint32_t Shape>
inline __m128 scaled(__m128 u, __m128 v, const Terms& t) {
    if constexpr (Shape == SplatShapeLinearRamp) {
        return _mm_and_ps(inSquare(u, v), _mm_mul_ps(_mm_add_ps(one(), u), t.t0));
    } else if constexpr (Shape == SplatShapeOffsetRamp) {
        return _mm_and_ps(inSquare(u, v), _mm_add_ps(_mm_mul_ps(_mm_add_ps(one(), u), t.t0), t.t1));
    } else {
        return _mm_mul_ps(unscaled<Shape>(u, v, t), t.scale);
    }
}

}  // namespace splatshape

}  // namespace quorvelin
