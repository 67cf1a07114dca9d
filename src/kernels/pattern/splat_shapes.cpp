/*
 * Evaluates one shape at a single point through the header's four-lane code, mapping a runtime
 * shape code to one of its sixteen compile-time cases.
 */
#include "kernels/pattern/splat_shapes.h"

#include <emmintrin.h>

#include <utility>

namespace quorvelin {

namespace {

template <size_t... Shapes>
float shapeAt(uint32_t shape, __m128 u, __m128 v, const splatshape::Terms& t, std::index_sequence<Shapes...>) {
    float s = 0.0f;
    ((shape == Shapes ? (s = _mm_cvtss_f32(splatshape::scaled<Shapes>(u, v, t)), true) : false) || ...);
    return s;
}

}  // namespace

float splatShapeValue(uint32_t shape, float u, float v, float p, float eps) {
    if (shape >= kSplatShapeCount) return 0.0f;
    // Both scales are 1, so the two ramps also come back unscaled.
    const splatshape::Terms t = splatshape::terms(shape, p, eps, 1.0f, 1.0f);
    return shapeAt(shape, _mm_set1_ps(u), _mm_set1_ps(v), t, std::make_index_sequence<kSplatShapeCount>{});
}

}  // namespace quorvelin
