#include "kernels/filter/jump_flood.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cstring>

#include "core/image.h"
#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"
#include "platform/platform.h"

namespace quorvelin {

static_assert(kJumpFloodScratchOffset >= sizeof(JumpFloodParams) &&
                  kJumpFloodScratchOffset + sizeof(JumpFloodScratch) <= kKernelParamBytes,
              "the scratch record sits behind the parameters inside the job");

namespace {

// A group: eight pixels of a seed image, two rows of four of one strip, as
// eight x coordinates and eight y coordinates in 16-bit lanes.
struct Group {
    __m128i x, y;
};

// Eight 32-bit values: integer metrics, float metrics as bits, or masks.
struct Lanes8 {
    __m128i lo, hi;
};

enum Regime { RegimeWide, RegimeStep2, RegimeStep1 };

// The search helpers stay in the group loop: out of line, their arrays of
// groups go through memory on every call.
#define QUORVELIN_GROUP_INLINE inline __attribute__((always_inline))

constexpr uint32_t kRunNothing = 0;
constexpr uint32_t kRunMaskL16 = 1;
constexpr uint32_t kRunMaskL32F = 2;

JumpFloodScratch* scratchOf(KernelJob* job) {
    return reinterpret_cast<JumpFloodScratch*>(job->params + kJumpFloodScratchOffset);
}
const JumpFloodScratch* scratchOf(const KernelJob* job) {
    return reinterpret_cast<const JumpFloodScratch*>(job->params + kJumpFloodScratchOffset);
}

inline uint32_t larger(uint32_t a, uint32_t b) { return a > b ? a : b; }
inline uint32_t smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

bool seedableSize(const TiledImage* image) {
    // Coordinates must stay below the no-seed marker, and groups need whole tiles.
    return image->log2Width >= 4 && image->log2Width <= 14 && image->log2Height >= 4 && image->log2Height <= 14;
}

bool isSeedImageFormat(const TiledImage* image) { return formatBitsLog2(image->format) == 5; }

uint32_t runModeFor(const KernelJob* job, uint32_t entry) {
    const TiledImage* in = job->input1;
    if (!seedableSize(in)) return kRunNothing;
    if (entry == kJumpFloodSeedEntry) {
        if (!isSeedImageFormat(job->output)) return kRunNothing;
        const uint32_t code = pixelFormatCode(in->format);
        return code == PixelFormatL16 ? kRunMaskL16 : code == PixelFormatL32F ? kRunMaskL32F : kRunNothing;
    }
    if (!isSeedImageFormat(in)) return kRunNothing;
    const uint32_t out = pixelFormatCode(job->output->format);
    switch (entry) {
        case kJumpFloodPassEntry:
            return isSeedImageFormat(job->output) ? 1u : kRunNothing;
        case kJumpFloodDistanceEntry:
            return out == PixelFormatL16 ? 1u : kRunNothing;
        case kJumpFloodDistanceEntry + 1:
            return out == PixelFormatL32F ? 1u : kRunNothing;
        default:
            break;
    }
    static constexpr uint8_t kValueFormats[4] = {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F};
    if (entry < kJumpFloodNearestValueEntry || entry >= kJumpFloodNearestValueEntry + 4) return kRunNothing;
    const uint32_t want = kValueFormats[entry - kJumpFloodNearestValueEntry];
    const TiledImage* values = job->input2;
    if (out != want || pixelFormatCode(values->format) != want || !seedableSize(values)) return kRunNothing;
    return 1u;
}

void fillScratch(JumpFloodScratch* s, const KernelJob* job, uint32_t entry) {
    std::memset(s, 0, sizeof(*s));
    JumpFloodParams p;
    std::memcpy(&p, job->params, sizeof(p));
    s->scaleX = p.scaleX;
    s->scaleY = p.scaleY;
    s->falloffGain = _mm_cvtss_f32(_mm_div_ss(_mm_set_ss(32767.0f), _mm_set_ss(p.falloffDistance)));
    s->valueMask = p.falloffFlag ? 0u : 0x7fffu;
    s->metric = p.metric;
    s->runMode = runModeFor(job, entry);
    if (s->runMode == kRunNothing) return;

    const uint32_t w = job->input1->log2Width, h = job->input1->log2Height;
    const TiledStepMasks masks = tiledStepMasks(w, h);
    s->xMask = masks.xMask;
    s->yMask = masks.yMask;
    s->log2Width = w;
    uint32_t sx = 1u << (w - smaller(w, p.pass)), sy = 1u << (h - smaller(h, p.pass));
    // Groups are four columns by two rows: steps stay whole groups, or both
    // fall to 2 or 1 together.
    if (smaller(sx, sy) < 4) {
        if (larger(sx, sy) < 4) {
            sx = sy = larger(sx, sy);
        } else {
            sx = larger(sx, 4);
            sy = larger(sy, 4);
        }
    }
    s->stepX = static_cast<uint16_t>(sx);
    s->stepY = static_cast<uint16_t>(sy);
    const uint32_t width = 1u << w, height = 1u << h;
    const uint32_t gx = larger(sx, 4), gy = larger(sy, 2);
    // Gap bits set, so that the carry of a masked add crosses them.
    const uint32_t xFill = 0x3cu, yFill = tiledXAll(w);
    s->offsetUp = tiledYPart((height - gy) & (height - 1), w) | yFill;
    s->offsetLeft = tiledXPart((width - gx) & (width - 1)) | xFill;
    s->offsetRight = tiledXPart(gx & (width - 1)) | xFill;
    s->offsetDown = tiledYPart(gy & (height - 1), w) | yFill;
    s->widthMask = width - 1;
    s->heightMask = height - 1;
    s->wrapWidth = (p.clampBits & 1u) ? 0u : width;
    s->wrapHeight = (p.clampBits & 2u) ? 0u : height;
}

// ---- Distances and the candidate search --------------------------------------------

// Broadcast values of one job.
struct Frame {
    __m128i wrapLimitX, wrapLimitY;  // the axis size, or beyond any distance when it does not wrap
    __m128 scaleX, scaleY;           // magnitudes
    __m128i widthMask, heightMask;
};

Frame frameOf(const JumpFloodScratch& s) {
    Frame f;
    f.wrapLimitX = simd::set16(static_cast<uint16_t>(s.wrapWidth ? s.wrapWidth : 0x7fffu));
    f.wrapLimitY = simd::set16(static_cast<uint16_t>(s.wrapHeight ? s.wrapHeight : 0x7fffu));
    const __m128 magnitude = _mm_castsi128_ps(simd::set32(0x7fffffffu));
    f.scaleX = _mm_and_ps(_mm_set1_ps(s.scaleX), magnitude);
    f.scaleY = _mm_and_ps(_mm_set1_ps(s.scaleY), magnitude);
    f.widthMask = simd::set16(static_cast<uint16_t>(s.widthMask));
    f.heightMask = simd::set16(static_cast<uint16_t>(s.heightMask));
    return f;
}

inline __m128i axisDistance(__m128i seed, __m128i pixel, __m128i wrapLimit) {
    const __m128i a = _mm_max_epi16(_mm_sub_epi16(seed, pixel), _mm_sub_epi16(pixel, seed));
    return _mm_min_epi16(a, _mm_sub_epi16(wrapLimit, a));
}

inline __m128 widenToFloat(__m128i v16, bool high) {
    const __m128i pair = high ? _mm_unpackhi_epi16(v16, v16) : _mm_unpacklo_epi16(v16, v16);
    return _mm_cvtepi32_ps(_mm_srai_epi32(pair, 16));
}

template <int Metric>
inline __m128 floatMetric(__m128 u, __m128 v) {
    if constexpr (Metric == DistanceMetricEuclidean) {
        return _mm_add_ps(_mm_mul_ps(u, u), _mm_mul_ps(v, v));
    } else {
        const __m128 t = Metric == DistanceMetricManhattan ? _mm_add_ps(u, v) : _mm_max_ps(u, v);
        return _mm_mul_ps(t, t);
    }
}

inline __m128i noSeedMask(const Group& g) { return _mm_cmpeq_epi16(g.x, simd::set16(kNoSeed)); }

// Exact: integer values of the unscaled distances (equal scales order them
// the same way), a marker's above every seed's, so that a strict less alone
// keeps markers from winning and lets any seed win over one; otherwise
// single precision from the scaled ones.
template <int Metric, bool Exact>
QUORVELIN_GROUP_INLINE Lanes8 metricValue(const Group& seed, __m128i px, __m128i py, const Frame& f) {
    __m128i ex = axisDistance(seed.x, px, f.wrapLimitX);
    __m128i ey = axisDistance(seed.y, py, f.wrapLimitY);
    if constexpr (Exact) {
        // A seed's axis distances lie in [-32751, 32767]: two of 32767 top any
        // sum of two squares of them, and 2^31 - 1 any single square.
        const __m128i marker = noSeedMask(seed);
        __m128i a, b;
        if constexpr (Metric == DistanceMetricEuclidean) {
            const __m128i top = _mm_srli_epi16(marker, 1);
            ex = _mm_or_si128(_mm_andnot_si128(marker, ex), top);
            ey = _mm_or_si128(_mm_andnot_si128(marker, ey), top);
            a = _mm_unpacklo_epi16(ex, ey);
            b = _mm_unpackhi_epi16(ex, ey);
            return {_mm_madd_epi16(a, a), _mm_madd_epi16(b, b)};
        } else {
            const __m128i t = Metric == DistanceMetricManhattan ? _mm_add_epi16(ex, ey) : _mm_max_epi16(ex, ey);
            a = _mm_unpacklo_epi16(t, _mm_setzero_si128());
            b = _mm_unpackhi_epi16(t, _mm_setzero_si128());
            return {_mm_or_si128(_mm_madd_epi16(a, a), _mm_srli_epi32(_mm_unpacklo_epi16(marker, marker), 1)),
                    _mm_or_si128(_mm_madd_epi16(b, b), _mm_srli_epi32(_mm_unpackhi_epi16(marker, marker), 1))};
        }
    } else {
        const __m128 lo = floatMetric<Metric>(_mm_mul_ps(widenToFloat(ex, false), f.scaleX),
                                              _mm_mul_ps(widenToFloat(ey, false), f.scaleY));
        const __m128 hi = floatMetric<Metric>(_mm_mul_ps(widenToFloat(ex, true), f.scaleX),
                                              _mm_mul_ps(widenToFloat(ey, true), f.scaleY));
        return {_mm_castps_si128(lo), _mm_castps_si128(hi)};
    }
}

template <bool Exact>
inline __m128i less(__m128i a, __m128i b) {
    if constexpr (Exact) return _mm_cmplt_epi32(a, b);
    return _mm_castps_si128(_mm_cmplt_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b)));
}

inline __m128i select(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline Group select(__m128i mask16, const Group& a, const Group& b) {
    return {select(mask16, a.x, b.x), select(mask16, a.y, b.y)};
}

inline Lanes8 widenMask(__m128i m16) { return {_mm_unpacklo_epi16(m16, m16), _mm_unpackhi_epi16(m16, m16)}; }

struct Best {
    Group seed;
    Lanes8 metric;
    Lanes8 noSeed;  // the best so far holds the marker
};

// The first candidate starts; a later one wins only when strictly nearer, a
// marker never wins over a seed and a seed always wins over a marker.
// Every candidate holds the group's own seeds, lane by lane: nothing can
// replace them.
QUORVELIN_GROUP_INLINE bool allSameSeeds(const Group* candidates) {
    __m128i same = _mm_set1_epi32(-1);
    for (int k = 1; k < 9; ++k)
        same = _mm_and_si128(same, _mm_and_si128(_mm_cmpeq_epi16(candidates[k].x, candidates[0].x),
                                                 _mm_cmpeq_epi16(candidates[k].y, candidates[0].y)));
    return _mm_movemask_epi8(same) == 0xffff;
}

// The group's own seeds as the result.
template <int Metric, bool Exact>
QUORVELIN_GROUP_INLINE Best ownSeeds(const Group& own, __m128i px, __m128i py, const Frame& f) {
    return Best{own, metricValue<Metric, Exact>(own, px, py, f), widenMask(noSeedMask(own))};
}

template <int Metric, bool Exact>
QUORVELIN_GROUP_INLINE Best search(const Group* candidates, __m128i px, __m128i py, const Frame& f) {
    Best b = ownSeeds<Metric, Exact>(candidates[0], px, py, f);
    if (allSameSeeds(candidates)) return b;
    if constexpr (Exact) {
        for (int k = 1; k < 9; ++k) {
            const Group& c = candidates[k];
            const Lanes8 value = metricValue<Metric, Exact>(c, px, py, f);
            const __m128i takeLo = less<Exact>(value.lo, b.metric.lo), takeHi = less<Exact>(value.hi, b.metric.hi);
            b.seed = select(_mm_packs_epi32(takeLo, takeHi), c, b.seed);
            b.metric = {select(takeLo, value.lo, b.metric.lo), select(takeHi, value.hi, b.metric.hi)};
        }
        b.noSeed = widenMask(noSeedMask(b.seed));
        return b;
    }
    for (int k = 1; k < 9; ++k) {
        const Group& c = candidates[k];
        const Lanes8 value = metricValue<Metric, Exact>(c, px, py, f);
        const Lanes8 marker = widenMask(noSeedMask(c));
        const __m128i takeLo =
            _mm_andnot_si128(marker.lo, _mm_or_si128(b.noSeed.lo, less<Exact>(value.lo, b.metric.lo)));
        const __m128i takeHi =
            _mm_andnot_si128(marker.hi, _mm_or_si128(b.noSeed.hi, less<Exact>(value.hi, b.metric.hi)));
        b.seed = select(_mm_packs_epi32(takeLo, takeHi), c, b.seed);
        b.metric = {select(takeLo, value.lo, b.metric.lo), select(takeHi, value.hi, b.metric.hi)};
        b.noSeed = {_mm_andnot_si128(takeLo, b.noSeed.lo), _mm_andnot_si128(takeHi, b.noSeed.hi)};
    }
    return b;
}

// Lane shifts that build neighbours closer than a whole group. Within each
// 64-bit half (one row of four), towards the right or left by one or two
// columns, taking the missing lanes from the neighbouring strip's group.
template <int Columns>
inline __m128i rightOf(__m128i own, __m128i next) {
    return _mm_or_si128(_mm_srli_epi64(own, 16 * Columns), _mm_slli_epi64(next, 64 - 16 * Columns));
}
template <int Columns>
inline __m128i leftOf(__m128i previous, __m128i own) {
    return _mm_or_si128(_mm_srli_epi64(previous, 64 - 16 * Columns), _mm_slli_epi64(own, 16 * Columns));
}
template <int Columns>
inline Group rightOf(const Group& own, const Group& next) {
    return {rightOf<Columns>(own.x, next.x), rightOf<Columns>(own.y, next.y)};
}
template <int Columns>
inline Group leftOf(const Group& previous, const Group& own) {
    return {leftOf<Columns>(previous.x, own.x), leftOf<Columns>(previous.y, own.y)};
}
// One row down or up: the group's second row with the next group's first,
// or the previous group's second row with the group's first.
inline __m128i below(__m128i own, __m128i next) { return _mm_or_si128(_mm_srli_si128(own, 8), _mm_slli_si128(next, 8)); }
inline Group below(const Group& own, const Group& next) { return {below(own.x, next.x), below(own.y, next.y)}; }
inline Group above(const Group& previous, const Group& own) { return {below(previous.x, own.x), below(previous.y, own.y)}; }

// Candidate offsets (i, j) in steps, in the order that settles ties.
constexpr int kOrderWide[9][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
constexpr int kOrderStep2[9][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {-1, 1}, {1, 1}, {0, -1}, {-1, -1}, {1, -1}};

// The nine candidates, in order, from the 3 x 3 groups g[j + 1][i + 1] around.
template <Regime R>
QUORVELIN_GROUP_INLINE void buildCandidates(const Group (&g)[3][3], Group (&out)[9]) {
    Group columns[3][3];  // as g, after the shift by one row at step 1
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            if constexpr (R == RegimeStep1) {
                columns[j][i] = j == 1 ? g[1][i] : j == 2 ? below(g[1][i], g[2][i]) : above(g[0][i], g[1][i]);
            } else {
                columns[j][i] = g[j][i];
            }
        }
    const auto& order = R == RegimeStep2 ? kOrderStep2 : kOrderWide;
    for (int k = 0; k < 9; ++k) {
        const int i = order[k][0], j = order[k][1] + 1;
        if constexpr (R == RegimeWide) {
            out[k] = columns[j][i + 1];
        } else if constexpr (R == RegimeStep2) {
            out[k] = i == 0 ? columns[j][1] : i > 0 ? rightOf<2>(columns[j][1], columns[j][2])
                                                    : leftOf<2>(columns[j][0], columns[j][1]);
        } else {
            out[k] = i == 0 ? columns[j][1] : i > 0 ? rightOf<1>(columns[j][1], columns[j][2])
                                                    : leftOf<1>(columns[j][0], columns[j][1]);
        }
    }
}

inline Group loadGroup(const uint8_t* seeds, uint32_t index) {
    const uint8_t* p = seeds + uint64_t{index} * 4;
    return {simd::load(p), simd::load(p + 16)};
}
inline void storeGroup(uint8_t* p, const Group& g) {
    simd::store(p, g.x);
    simd::store(p + 16, g.y);
}

// Position of one group of the output tile in input 1: tiled parts and the
// coordinates of its eight pixels.
struct GroupAt {
    uint32_t xPart, yPart;
    __m128i px, py;
};

// Calls fn(group number in the tile, position) for the 32 groups of the
// task's tile, strips from the left, groups from the top.
template <typename Fn>
inline void forEachGroup(const KernelTask* task, const JumpFloodScratch& s, Fn&& fn) {
    const __m128i columns = _mm_setr_epi16(0, 1, 2, 3, 0, 1, 2, 3);
    const __m128i rows = _mm_setr_epi16(0, 0, 0, 0, 1, 1, 1, 1);
    for (uint32_t strip = 0; strip < 4; ++strip) {
        const uint32_t x0 = (task->tileX * 16 + strip * 4) & s.widthMask;
        for (uint32_t g = 0; g < 8; ++g) {
            const uint32_t y0 = (task->tileY * 16 + g * 2) & s.heightMask;
            GroupAt at;
            at.xPart = tiledXPart(x0);
            at.yPart = tiledYPart(y0, s.log2Width);
            at.px = _mm_add_epi16(simd::set16(static_cast<uint16_t>(x0)), columns);
            at.py = _mm_add_epi16(simd::set16(static_cast<uint16_t>(y0)), rows);
            fn(strip * 8 + g, at);
        }
    }
}

// Every pixel of the group is its own seed: nothing can be nearer.
inline bool allOwnSeeds(const Group& own, const GroupAt& at) {
    const __m128i same = _mm_and_si128(_mm_cmpeq_epi16(own.x, at.px), _mm_cmpeq_epi16(own.y, at.py));
    return _mm_movemask_epi8(same) == 0xffff;
}

QUORVELIN_GROUP_INLINE void loadNeighbourhood(const uint8_t* seeds, const JumpFloodScratch& s, const GroupAt& at,
                              Group (&g)[3][3]) {
    const uint32_t xs[3] = {(at.xPart + s.offsetLeft) & s.xMask, at.xPart, (at.xPart + s.offsetRight) & s.xMask};
    const uint32_t ys[3] = {(at.yPart + s.offsetUp) & s.yMask, at.yPart, (at.yPart + s.offsetDown) & s.yMask};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) g[j][i] = loadGroup(seeds, xs[i] | ys[j]);
}

template <Regime R, int Metric, bool Exact>
QUORVELIN_GROUP_INLINE Best searchGroup(const uint8_t* seeds, const JumpFloodScratch& s, const Frame& f, const GroupAt& at) {
    Group g[3][3];
    loadNeighbourhood(seeds, s, at, g);
    if constexpr (R != RegimeWide) {
        // The steps under a group build candidates from lanes of all nine
        // groups: when every lane of them holds one seed, so does every
        // candidate, and the own seeds stand.
        const __m128i x = _mm_shuffle_epi32(_mm_shufflelo_epi16(g[1][1].x, 0), 0);
        const __m128i y = _mm_shuffle_epi32(_mm_shufflelo_epi16(g[1][1].y, 0), 0);
        __m128i same = _mm_set1_epi32(-1);
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i)
                same = _mm_and_si128(same, _mm_and_si128(_mm_cmpeq_epi16(g[j][i].x, x), _mm_cmpeq_epi16(g[j][i].y, y)));
        if (_mm_movemask_epi8(same) == 0xffff) return ownSeeds<Metric, Exact>(g[1][1], at.px, at.py, f);
    }
    Group candidates[9];
    buildCandidates<R>(g, candidates);
    return search<Metric, Exact>(candidates, at.px, at.py, f);
}

Regime regimeOf(const JumpFloodScratch& s) {
    if (s.stepX == 1 && s.stepY == 1) return RegimeStep1;
    if (s.stepX == 2 && s.stepY == 2) return RegimeStep2;
    return RegimeWide;
}

int metricOf(const JumpFloodScratch& s) {
    return s.metric == DistanceMetricEuclidean || s.metric == DistanceMetricManhattan ? s.metric
                                                                                      : DistanceMetricChebyshev;
}

// How closely single-precision metrics follow the integer ones of the same
// seeds. With one power-of-two scale on both axes whose square stays normal,
// a scaled axis distance and its square are exact while the distance is at
// most 4096, and each metric is its integer scaled and rounded once: the
// order is kept (Monotone), and with no rounding at all up to 2048 so are the
// ties (Exact). Seeds lie inside the image, so an axis distance is at most
// half the size on a wrapping axis and the size less one on another.
enum class FloatOrder { Unrelated, Monotone, Exact };

FloatOrder floatOrderOf(const JumpFloodScratch& s) {
    uint32_t bx, by;
    std::memcpy(&bx, &s.scaleX, 4);
    std::memcpy(&by, &s.scaleY, 4);
    bx &= 0x7fffffffu;
    by &= 0x7fffffffu;
    const uint32_t exponent = bx >> 23;
    if (bx != by || (bx & 0x7fffffu) != 0 || exponent < 64 || exponent > 175) return FloatOrder::Unrelated;
    const uint32_t ax = s.wrapWidth ? s.wrapWidth / 2 : s.widthMask, ay = s.wrapHeight ? s.wrapHeight / 2 : s.heightMask;
    const uint32_t a = larger(ax, ay);
    return a <= 2048 ? FloatOrder::Exact : a <= 4096 ? FloatOrder::Monotone : FloatOrder::Unrelated;
}

// What a search serves: the seeds of a propagation pass, the metric alone of
// a distance pass, or both for a nearest value.
enum class SearchUse { Seeds, Metric, SeedsAndMetric };

// Calls fn.template operator()<R, Metric, Exact>() for the job's regime and
// metric. Exact integer values where they pick the seeds (or, for a metric
// alone, the value) that single precision would: the propagation passes
// outside step 2 compare integers whenever the scales are equal.
template <typename Fn>
inline void dispatchSearch(const JumpFloodScratch& s, SearchUse use, Fn&& fn) {
    const Regime regime = regimeOf(s);
    const FloatOrder order = floatOrderOf(s);
    const bool exact = use == SearchUse::Metric ? order != FloatOrder::Unrelated
                                                : order == FloatOrder::Exact ||
                                                      (use == SearchUse::Seeds && regime != RegimeStep2 &&
                                                       s.scaleX == s.scaleY);
    const int metric = metricOf(s);
    auto withMetric = [&]<Regime R, bool E>() {
        if (metric == DistanceMetricEuclidean)
            fn.template operator()<R, DistanceMetricEuclidean, E>();
        else if (metric == DistanceMetricManhattan)
            fn.template operator()<R, DistanceMetricManhattan, E>();
        else
            fn.template operator()<R, DistanceMetricChebyshev, E>();
    };
    if (regime == RegimeStep2) {
        if (exact)
            withMetric.template operator()<RegimeStep2, true>();
        else
            withMetric.template operator()<RegimeStep2, false>();
    } else if (regime == RegimeStep1) {
        if (exact)
            withMetric.template operator()<RegimeStep1, true>();
        else
            withMetric.template operator()<RegimeStep1, false>();
    } else {
        if (exact)
            withMetric.template operator()<RegimeWide, true>();
        else
            withMetric.template operator()<RegimeWide, false>();
    }
}

// The phases common to every entry; null when the tile phase has nothing to do.
const JumpFloodScratch* beginTask(KernelTask* task, uint32_t entry) {
    KernelJob* job = task->job;
    if (task->phase & KernelTaskPhaseInit) fillScratch(scratchOf(job), job, entry);
    if (!(task->phase & KernelTaskPhaseRunTile) || !task->outputTile || !job->input1->pixels) return nullptr;
    const JumpFloodScratch* s = scratchOf(job);
    return s->runMode == kRunNothing ? nullptr : s;
}

// ---- Seed pass -----------------------------------------------------------------------

// Inside flags of eight mask values, in 16-bit lanes.
template <uint32_t Mode>
inline __m128i insideOf(const uint8_t* values) {
    if constexpr (Mode == kRunMaskL16) {
        const __m128i bit = simd::set16(0x4000);
        return _mm_cmpeq_epi16(_mm_and_si128(simd::load(values), bit), bit);
    } else {
        const __m128 half = _mm_set1_ps(0.5f);
        const __m128i lo = _mm_castps_si128(_mm_cmpgt_ps(simd::loadf(values), half));
        const __m128i hi = _mm_castps_si128(_mm_cmpgt_ps(simd::loadf(values + 16), half));
        return _mm_packs_epi32(lo, hi);
    }
}

template <uint32_t Mode>
void seedTile(KernelTask* task, const JumpFloodScratch& s) {
    constexpr uint32_t kBytes = Mode == kRunMaskL16 ? 2 : 4;
    const TiledImage* maskImage = task->job->input1;
    const auto* mask = static_cast<const uint8_t*>(maskImage->pixels);
    auto* out = static_cast<uint8_t*>(task->outputTile);
    const Frame f = frameOf(s);
    const __m128i stepX = simd::set16(s.stepX), stepY = simd::set16(s.stepY);
    const __m128i preferRight = s.scaleY >= s.scaleX ? simd::set32(~0u) : _mm_setzero_si128();
    const bool wholeGroups = s.stepX >= 4 && s.stepY >= 2;
    const Group noSeed{simd::set16(kNoSeed), simd::set16(kNoSeed)};

    forEachGroup(task, s, [&](uint32_t q, const GroupAt& at) {
        // With whole-group steps the neighbour offsets are the steps themselves.
        const uint32_t right = (at.xPart + s.offsetRight) & s.xMask;
        const uint32_t down = (at.yPart + s.offsetDown) & s.yMask;
        const Group own{at.px, at.py};
        const Group r{_mm_and_si128(_mm_add_epi16(at.px, stepX), f.widthMask), at.py};
        const Group d{at.px, _mm_and_si128(_mm_add_epi16(at.py, stepY), f.heightMask)};
        const Group diagonal{r.x, d.y};
        const uint32_t indices[3] = {right | at.yPart, at.xPart | down, right | down};
        __m128i inside[3];
        for (int k = 0; k < 3; ++k) {
            if (wholeGroups) {
                inside[k] = insideOf<Mode>(mask + uint64_t{indices[k]} * kBytes);
                continue;
            }
            // Steps under a group: gather the eight values one by one.
            alignas(16) uint8_t gathered[8 * kBytes];
            alignas(16) uint16_t xs[8], ys[8];
            const Group& at8 = k == 0 ? r : k == 1 ? d : diagonal;
            simd::store(xs, at8.x);
            simd::store(ys, at8.y);
            for (int lane = 0; lane < 8; ++lane) {
                const uint64_t index = tiledXPart(xs[lane]) | tiledYPart(ys[lane], s.log2Width);
                std::memcpy(gathered + lane * kBytes, mask + index * kBytes, kBytes);
            }
            inside[k] = insideOf<Mode>(gathered);
        }
        const __m128i ownInside = insideOf<Mode>(mask + uint64_t{at.xPart | at.yPart} * kBytes);
        const __m128i takeRight = _mm_and_si128(inside[0], _mm_or_si128(_mm_andnot_si128(inside[1], simd::set32(~0u)), preferRight));
        Group seed = select(inside[2], diagonal, noSeed);
        seed = select(inside[1], d, seed);
        seed = select(takeRight, r, seed);
        seed = select(ownInside, own, seed);
        storeGroup(out + q * 32, seed);
    });
}

// ---- Propagation pass, two groups at a time (AVX2) ------------------------------------
// Passes whose steps are whole groups (at least 4 x 4) search two vertically
// adjacent groups of a strip at once: in 256-bit lanes the low half is the
// upper group and the high half the lower one, so every lane sees the
// arithmetic of the SSE2 search, in the same order, and the same bits come
// out. Groups 2m and 2m + 1 of a strip are 64 contiguous bytes, and so are
// their neighbours at steps that are multiples of 4 rows.

#define QUORVELIN_AVX2 __attribute__((target("avx2"), always_inline)) inline

struct Pair {
    __m256i x, y;
};
struct PairLanes {
    __m256i lo, hi;
};
struct PairFrame {
    __m256i wrapLimitX, wrapLimitY;
    __m256 scaleX, scaleY;
};

QUORVELIN_AVX2 Pair loadPair(const uint8_t* seeds, uint32_t index) {
    const uint8_t* p = seeds + uint64_t{index} * 4;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    return {_mm256_permute2x128_si256(a, b, 0x20), _mm256_permute2x128_si256(a, b, 0x31)};
}
QUORVELIN_AVX2 void storePair(uint8_t* p, const Pair& g) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute2x128_si256(g.x, g.y, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), _mm256_permute2x128_si256(g.x, g.y, 0x31));
}
// Masks are whole lanes, so a byte blend selects as and, andnot and or do.
QUORVELIN_AVX2 __m256i pairSelect(__m256i mask, __m256i a, __m256i b) { return _mm256_blendv_epi8(b, a, mask); }
// seed - pixel lies in [-16383, 32767]: its absolute value is the larger of
// the two differences.
QUORVELIN_AVX2 __m256i pairAxisDistance(__m256i seed, __m256i pixel, __m256i wrapLimit) {
    const __m256i a = _mm256_abs_epi16(_mm256_sub_epi16(seed, pixel));
    return _mm256_min_epi16(a, _mm256_sub_epi16(wrapLimit, a));
}
QUORVELIN_AVX2 __m256 pairWiden(__m256i v16, bool high) {
    const __m256i pair = high ? _mm256_unpackhi_epi16(v16, v16) : _mm256_unpacklo_epi16(v16, v16);
    return _mm256_cvtepi32_ps(_mm256_srai_epi32(pair, 16));
}
template <int Metric>
QUORVELIN_AVX2 __m256 pairFloatMetric(__m256 u, __m256 v) {
    if constexpr (Metric == DistanceMetricEuclidean) {
        return _mm256_add_ps(_mm256_mul_ps(u, u), _mm256_mul_ps(v, v));
    } else {
        const __m256 t = Metric == DistanceMetricManhattan ? _mm256_add_ps(u, v) : _mm256_max_ps(u, v);
        return _mm256_mul_ps(t, t);
    }
}
template <int Metric, bool Exact>
QUORVELIN_AVX2 PairLanes pairMetric(const Pair& seed, __m256i px, __m256i py, const PairFrame& f) {
    __m256i ex = pairAxisDistance(seed.x, px, f.wrapLimitX);
    __m256i ey = pairAxisDistance(seed.y, py, f.wrapLimitY);
    if constexpr (Exact) {
        // Markers above every seed, as metricValue.
        const __m256i marker = _mm256_cmpeq_epi16(seed.x, _mm256_set1_epi16(static_cast<int16_t>(kNoSeed)));
        __m256i a, b;
        if constexpr (Metric == DistanceMetricEuclidean) {
            const __m256i top = _mm256_set1_epi16(0x7fff);
            ex = _mm256_blendv_epi8(ex, top, marker);
            ey = _mm256_blendv_epi8(ey, top, marker);
            a = _mm256_unpacklo_epi16(ex, ey);
            b = _mm256_unpackhi_epi16(ex, ey);
            return {_mm256_madd_epi16(a, a), _mm256_madd_epi16(b, b)};
        } else {
            const __m256i t = Metric == DistanceMetricManhattan ? _mm256_add_epi16(ex, ey) : _mm256_max_epi16(ex, ey);
            a = _mm256_unpacklo_epi16(t, _mm256_setzero_si256());
            b = _mm256_unpackhi_epi16(t, _mm256_setzero_si256());
            return {_mm256_or_si256(_mm256_madd_epi16(a, a), _mm256_srli_epi32(_mm256_unpacklo_epi16(marker, marker), 1)),
                    _mm256_or_si256(_mm256_madd_epi16(b, b), _mm256_srli_epi32(_mm256_unpackhi_epi16(marker, marker), 1))};
        }
    } else {
        const __m256 lo = pairFloatMetric<Metric>(_mm256_mul_ps(pairWiden(ex, false), f.scaleX),
                                                  _mm256_mul_ps(pairWiden(ey, false), f.scaleY));
        const __m256 hi = pairFloatMetric<Metric>(_mm256_mul_ps(pairWiden(ex, true), f.scaleX),
                                                  _mm256_mul_ps(pairWiden(ey, true), f.scaleY));
        return {_mm256_castps_si256(lo), _mm256_castps_si256(hi)};
    }
}
template <bool Exact>
QUORVELIN_AVX2 __m256i pairLess(__m256i a, __m256i b) {
    if constexpr (Exact) return _mm256_cmpgt_epi32(b, a);
    return _mm256_castps_si256(_mm256_cmp_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _CMP_LT_OQ));
}
QUORVELIN_AVX2 bool pairAllEqual(const Pair& a, __m256i bx, __m256i by) {
    const __m256i same = _mm256_and_si256(_mm256_cmpeq_epi16(a.x, bx), _mm256_cmpeq_epi16(a.y, by));
    return static_cast<uint32_t>(_mm256_movemask_epi8(same)) == 0xffffffffu;
}

struct PairBest {
    Pair seed;
    PairLanes metric, noSeed;
};

// The search of Best, lane for lane, on two groups.
template <int Metric, bool Exact>
QUORVELIN_AVX2 PairBest pairSearch(const Pair* candidates, __m256i px, __m256i py, const PairFrame& f) {
    const __m256i marker = _mm256_set1_epi16(static_cast<int16_t>(kNoSeed));
    PairBest b;
    b.seed = candidates[0];
    b.metric = pairMetric<Metric, Exact>(b.seed, px, py, f);
    const __m256i m16 = _mm256_cmpeq_epi16(b.seed.x, marker);
    b.noSeed = {_mm256_unpacklo_epi16(m16, m16), _mm256_unpackhi_epi16(m16, m16)};
    bool same = true;
    for (int k = 1; k < 9 && same; ++k) same = pairAllEqual(candidates[k], b.seed.x, b.seed.y);
    if (same) return b;
    if constexpr (Exact) {
        for (int k = 1; k < 9; ++k) {
            const Pair& c = candidates[k];
            const PairLanes value = pairMetric<Metric, Exact>(c, px, py, f);
            const __m256i takeLo = pairLess<Exact>(value.lo, b.metric.lo), takeHi = pairLess<Exact>(value.hi, b.metric.hi);
            const __m256i take16 = _mm256_packs_epi32(takeLo, takeHi);
            b.seed = {pairSelect(take16, c.x, b.seed.x), pairSelect(take16, c.y, b.seed.y)};
            b.metric = {pairSelect(takeLo, value.lo, b.metric.lo), pairSelect(takeHi, value.hi, b.metric.hi)};
        }
        const __m256i m16 = _mm256_cmpeq_epi16(b.seed.x, marker);
        b.noSeed = {_mm256_unpacklo_epi16(m16, m16), _mm256_unpackhi_epi16(m16, m16)};
        return b;
    }
    for (int k = 1; k < 9; ++k) {
        const Pair& c = candidates[k];
        const PairLanes value = pairMetric<Metric, Exact>(c, px, py, f);
        const __m256i c16 = _mm256_cmpeq_epi16(c.x, marker);
        const PairLanes isMarker{_mm256_unpacklo_epi16(c16, c16), _mm256_unpackhi_epi16(c16, c16)};
        const __m256i takeLo =
            _mm256_andnot_si256(isMarker.lo, _mm256_or_si256(b.noSeed.lo, pairLess<Exact>(value.lo, b.metric.lo)));
        const __m256i takeHi =
            _mm256_andnot_si256(isMarker.hi, _mm256_or_si256(b.noSeed.hi, pairLess<Exact>(value.hi, b.metric.hi)));
        const __m256i take16 = _mm256_packs_epi32(takeLo, takeHi);
        b.seed = {pairSelect(take16, c.x, b.seed.x), pairSelect(take16, c.y, b.seed.y)};
        b.metric = {pairSelect(takeLo, value.lo, b.metric.lo), pairSelect(takeHi, value.hi, b.metric.hi)};
        b.noSeed = {_mm256_andnot_si256(takeLo, b.noSeed.lo), _mm256_andnot_si256(takeHi, b.noSeed.hi)};
    }
    return b;
}

// Lane shifts of the SSE2 candidates, within each 64-bit row of four and
// each 128-bit group.
template <int Columns>
QUORVELIN_AVX2 Pair pairRightOf(const Pair& own, const Pair& next) {
    return {_mm256_or_si256(_mm256_srli_epi64(own.x, 16 * Columns), _mm256_slli_epi64(next.x, 64 - 16 * Columns)),
            _mm256_or_si256(_mm256_srli_epi64(own.y, 16 * Columns), _mm256_slli_epi64(next.y, 64 - 16 * Columns))};
}
template <int Columns>
QUORVELIN_AVX2 Pair pairLeftOf(const Pair& previous, const Pair& own) {
    return {_mm256_or_si256(_mm256_srli_epi64(previous.x, 64 - 16 * Columns), _mm256_slli_epi64(own.x, 16 * Columns)),
            _mm256_or_si256(_mm256_srli_epi64(previous.y, 64 - 16 * Columns), _mm256_slli_epi64(own.y, 16 * Columns))};
}
QUORVELIN_AVX2 Pair pairBelow(const Pair& own, const Pair& next) {
    return {_mm256_or_si256(_mm256_srli_si256(own.x, 8), _mm256_slli_si256(next.x, 8)),
            _mm256_or_si256(_mm256_srli_si256(own.y, 8), _mm256_slli_si256(next.y, 8))};
}
// The groups one group up (or down) of both: halves of the pairs around.
QUORVELIN_AVX2 Pair pairShifted(const Pair& first, const Pair& second) {
    return {_mm256_permute2x128_si256(first.x, second.x, 0x21), _mm256_permute2x128_si256(first.y, second.y, 0x21)};
}

// The nine candidates of buildCandidates, for two groups.
template <Regime R>
QUORVELIN_AVX2 void pairCandidates(const uint8_t* seeds, const JumpFloodScratch& s, uint32_t y0, const uint32_t (&xs)[3],
                                   Pair (&out)[9]) {
    Pair g[3][3];
    if constexpr (R == RegimeWide) {
        const uint32_t yPart = tiledYPart(y0, s.log2Width);
        const uint32_t ys[3] = {(yPart + s.offsetUp) & s.yMask, yPart, (yPart + s.offsetDown) & s.yMask};
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) g[j][i] = loadPair(seeds, xs[i] | ys[j]);
        for (int k = 0; k < 9; ++k) out[k] = g[kOrderWide[k][1] + 1][kOrderWide[k][0] + 1];
        return;
    } else {
        // One group up and down of each of the two: from the pairs 4 rows
        // up and down.
        const uint32_t ys[3] = {tiledYPart((y0 - 4) & s.heightMask, s.log2Width), tiledYPart(y0, s.log2Width),
                                tiledYPart((y0 + 4) & s.heightMask, s.log2Width)};
        for (int i = 0; i < 3; ++i) {
            const Pair up = loadPair(seeds, xs[i] | ys[0]), own = loadPair(seeds, xs[i] | ys[1]),
                       down = loadPair(seeds, xs[i] | ys[2]);
            g[0][i] = pairShifted(up, own);
            g[1][i] = own;
            g[2][i] = pairShifted(own, down);
        }
        Pair columns[3][3];
        for (int i = 0; i < 3; ++i) {
            columns[1][i] = g[1][i];
            columns[0][i] = R == RegimeStep1 ? pairBelow(g[0][i], g[1][i]) : g[0][i];
            columns[2][i] = R == RegimeStep1 ? pairBelow(g[1][i], g[2][i]) : g[2][i];
        }
        const auto& order = R == RegimeStep2 ? kOrderStep2 : kOrderWide;
        for (int k = 0; k < 9; ++k) {
            const int i = order[k][0], j = order[k][1] + 1;
            if constexpr (R == RegimeStep2) {
                out[k] = i == 0 ? columns[j][1] : i > 0 ? pairRightOf<2>(columns[j][1], columns[j][2])
                                                        : pairLeftOf<2>(columns[j][0], columns[j][1]);
            } else {
                out[k] = i == 0 ? columns[j][1] : i > 0 ? pairRightOf<1>(columns[j][1], columns[j][2])
                                                        : pairLeftOf<1>(columns[j][0], columns[j][1]);
            }
        }
    }
}

QUORVELIN_AVX2 __m128i lowHalf(__m256i v) { return _mm256_castsi256_si128(v); }
QUORVELIN_AVX2 __m128i highHalf(__m256i v) { return _mm256_extracti128_si256(v, 1); }

// Calls fn(group number, position, Best) for the 32 groups of the task's
// tile, two at a time, with the Best of the SSE2 search: a group whose pixels
// are all their own seeds keeps them at distance 0, as there.
template <Regime R, int Metric, bool Exact, typename Fn>
__attribute__((target("avx2"))) void searchPairsAvx2(const KernelTask* task, const JumpFloodScratch& s, Fn&& fn) {
    const auto* seeds = static_cast<const uint8_t*>(task->job->input1->pixels);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const PairFrame f{_mm256_set1_epi16(static_cast<int16_t>(s.wrapWidth ? s.wrapWidth : 0x7fffu)),
                      _mm256_set1_epi16(static_cast<int16_t>(s.wrapHeight ? s.wrapHeight : 0x7fffu)),
                      _mm256_and_ps(_mm256_set1_ps(s.scaleX), magnitude),
                      _mm256_and_ps(_mm256_set1_ps(s.scaleY), magnitude)};
    const __m256i columns = _mm256_setr_epi16(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3);
    const __m256i rows = _mm256_setr_epi16(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    for (uint32_t strip = 0; strip < 4; ++strip) {
        const uint32_t x0 = (task->tileX * 16 + strip * 4) & s.widthMask;
        const uint32_t xPart = tiledXPart(x0);
        const uint32_t xs[3] = {(xPart + s.offsetLeft) & s.xMask, xPart, (xPart + s.offsetRight) & s.xMask};
        const __m256i px = _mm256_add_epi16(_mm256_set1_epi16(static_cast<int16_t>(x0)), columns);
        for (uint32_t g = 0; g < 8; g += 2) {
            const uint32_t y0 = (task->tileY * 16 + g * 2) & s.heightMask;
            const __m256i py = _mm256_add_epi16(_mm256_set1_epi16(static_cast<int16_t>(y0)), rows);
            const Pair own = loadPair(seeds, xPart | tiledYPart(y0, s.log2Width));
            const uint32_t ownMask = static_cast<uint32_t>(_mm256_movemask_epi8(
                _mm256_and_si256(_mm256_cmpeq_epi16(own.x, px), _mm256_cmpeq_epi16(own.y, py))));
            PairBest b;
            if (ownMask == 0xffffffffu) {
                b = PairBest{own, {_mm256_setzero_si256(), _mm256_setzero_si256()},
                             {_mm256_setzero_si256(), _mm256_setzero_si256()}};
            } else {
                Pair candidates[9];
                pairCandidates<R>(seeds, s, y0, xs, candidates);
                b = pairSearch<Metric, Exact>(candidates, px, py, f);
            }
            const bool ownFirst = (ownMask & 0xffffu) == 0xffffu, ownSecond = (ownMask >> 16) == 0xffffu;
            const __m128i zero = _mm_setzero_si128();
            Best first{{lowHalf(b.seed.x), lowHalf(b.seed.y)},
                       {lowHalf(b.metric.lo), lowHalf(b.metric.hi)},
                       {lowHalf(b.noSeed.lo), lowHalf(b.noSeed.hi)}};
            Best second{{highHalf(b.seed.x), highHalf(b.seed.y)},
                        {highHalf(b.metric.lo), highHalf(b.metric.hi)},
                        {highHalf(b.noSeed.lo), highHalf(b.noSeed.hi)}};
            if (ownFirst) first = Best{first.seed, {zero, zero}, {zero, zero}};
            if (ownSecond) second = Best{second.seed, {zero, zero}, {zero, zero}};
            GroupAt at;
            at.xPart = xPart;
            at.px = lowHalf(px);
            at.yPart = tiledYPart(y0, s.log2Width);
            at.py = lowHalf(py);
            fn(strip * 8 + g, at, first);
            at.yPart = tiledYPart(y0 + 2, s.log2Width);
            at.py = highHalf(py);
            fn(strip * 8 + g + 1, at, second);
        }
    }
}

// Whether the AVX2 pair search may run.
bool pairSearchAvailable() { return (probeProcessorFeatures() & ProcessorFeatureAvx2) != 0; }

// ---- Propagation pass ------------------------------------------------------------------

void passTile(KernelTask* task, const JumpFloodScratch& s) {
    const auto* seeds = static_cast<const uint8_t*>(task->job->input1->pixels);
    auto* out = static_cast<uint8_t*>(task->outputTile);
    const Frame f = frameOf(s);
    const bool pairs = pairSearchAvailable();
    dispatchSearch(s, SearchUse::Seeds, [&]<Regime R, int Metric, bool Exact>() {
        if (pairs) {
            searchPairsAvx2<R, Metric, Exact>(task, s, [&](uint32_t q, const GroupAt&, const Best& best) {
                storeGroup(out + q * 32, best.seed);
            });
            return;
        }
        forEachGroup(task, s, [&](uint32_t q, const GroupAt& at) {
            const Group own = loadGroup(seeds, at.xPart | at.yPart);
            storeGroup(out + q * 32, allOwnSeeds(own, at) ? own : searchGroup<R, Metric, Exact>(seeds, s, f, at).seed);
        });
    });
}

// ---- Final passes ---------------------------------------------------------------------------

// What the final search gives for a group: the falloff f per pixel (0 for a
// pixel without a seed), the winning seeds and the pixels' own positions.
struct FinalGroup {
    __m128 fLo, fHi;
    Group seed;
    Group pixel;
};

constexpr float kUnitOf32767 = 1.0f / 32767.0f;

template <typename Out>
void finalTile(KernelTask* task, const JumpFloodScratch& s, SearchUse use, Out&& out) {
    const auto* seeds = static_cast<const uint8_t*>(task->job->input1->pixels);
    const Frame f = frameOf(s);
    const __m128 gain = _mm_set1_ps(s.falloffGain), top = _mm_set1_ps(32767.5f), zero = _mm_setzero_ps();
    // d = 1 / (1 / sqrt(m)) by the approximate instructions; m = 0 gives 0.
    auto falloff = [&](__m128i metric, __m128i noSeed) {
        const __m128 d = _mm_rcp_ps(_mm_rsqrt_ps(_mm_castsi128_ps(metric)));
        const __m128 v = _mm_max_ps(_mm_sub_ps(top, _mm_mul_ps(d, gain)), zero);  // NaN gives 0
        return _mm_andnot_ps(_mm_castsi128_ps(noSeed), v);
    };
    const bool pairs = pairSearchAvailable();
    dispatchSearch(s, use, [&]<Regime R, int Metric, bool Exact>() {
        auto finish = [&](uint32_t q, const GroupAt& at, const Best& best) {
            Lanes8 metric = best.metric;
            // An integer search picked the seeds: their single-precision metric.
            if constexpr (Exact) metric = metricValue<Metric, false>(best.seed, at.px, at.py, f);
            FinalGroup g{falloff(metric.lo, best.noSeed.lo), falloff(metric.hi, best.noSeed.hi), best.seed,
                         Group{at.px, at.py}};
            out(q, g);
        };
        if (pairs) {
            searchPairsAvx2<R, Metric, Exact>(task, s, finish);
            return;
        }
        forEachGroup(task, s, [&](uint32_t q, const GroupAt& at) {
            const Group own = loadGroup(seeds, at.xPart | at.yPart);
            Best best;
            if (allOwnSeeds(own, at)) {
                best.seed = own;
                best.metric = {_mm_setzero_si128(), _mm_setzero_si128()};
                best.noSeed = best.metric;
            } else {
                best = searchGroup<R, Metric, Exact>(seeds, s, f, at);
            }
            finish(q, at, best);
        });
    });
}

// trunc(f) for a 16-bit value; f beyond 32767 (a negative falloff distance)
// saturates.
inline __m128i falloff16(const FinalGroup& g) {
    const __m128 limit = _mm_set1_ps(32767.0f);
    return _mm_packs_epi32(_mm_cvttps_epi32(_mm_min_ps(g.fLo, limit)), _mm_cvttps_epi32(_mm_min_ps(g.fHi, limit)));
}

void distanceL16Tile(KernelTask* task, const JumpFloodScratch& s) {
    auto* out = static_cast<uint8_t*>(task->outputTile);
    finalTile(task, s, SearchUse::Metric,
              [&](uint32_t q, const FinalGroup& g) { simd::store(out + q * 16, falloff16(g)); });
}

void distanceL32FTile(KernelTask* task, const JumpFloodScratch& s) {
    auto* out = static_cast<uint8_t*>(task->outputTile);
    const __m128 c = _mm_set1_ps(kUnitOf32767);
    finalTile(task, s, SearchUse::Metric, [&](uint32_t q, const FinalGroup& g) {
        simd::storef(out + q * 32, _mm_mul_ps(g.fLo, c));
        simd::storef(out + q * 32 + 16, _mm_mul_ps(g.fHi, c));
    });
}

// Input 2 at the sample positions of a group: the nearest seed where f > 0,
// the pixel itself elsewhere. Positions are masked to input 2, which only
// matters when its size differs from the seed image's.
template <uint32_t Bytes>
inline void gatherValues(const TiledImage* values, const FinalGroup& g, uint8_t* dst) {
    const __m128i positive = _mm_packs_epi32(_mm_castps_si128(_mm_cmpgt_ps(g.fLo, _mm_setzero_ps())),
                                             _mm_castps_si128(_mm_cmpgt_ps(g.fHi, _mm_setzero_ps())));
    const Group at = select(positive, g.seed, g.pixel);
    alignas(16) uint16_t xs[8], ys[8];
    simd::store(xs, at.x);
    simd::store(ys, at.y);
    const uint32_t wm = (1u << values->log2Width) - 1, hm = (1u << values->log2Height) - 1;
    const auto* src = static_cast<const uint8_t*>(values->pixels);
    for (int lane = 0; lane < 8; ++lane) {
        const uint64_t index = TiledPixelIndex(xs[lane] & wm, ys[lane] & hm, values->log2Width);
        std::memcpy(dst + lane * Bytes, src + index * Bytes, Bytes);
    }
}

void nearestL16Tile(KernelTask* task, const JumpFloodScratch& s) {
    auto* out = static_cast<uint8_t*>(task->outputTile);
    const TiledImage* values = task->job->input2;
    const __m128i valueMask = simd::set16(static_cast<uint16_t>(s.valueMask));
    finalTile(task, s, SearchUse::SeedsAndMetric, [&](uint32_t q, const FinalGroup& g) {
        alignas(16) uint8_t v[16];
        gatherValues<2>(values, g, v);
        const __m128i weight = _mm_or_si128(falloff16(g), valueMask);
        const __m128i r = _mm_mulhi_epu16(weight, simd::load(v));
        simd::store(out + q * 16, _mm_or_si128(_mm_slli_epi16(r, 1), _mm_srli_epi16(r, 14)));
    });
}

template <bool Fade>
void nearestL32FTile(KernelTask* task, const JumpFloodScratch& s) {
    auto* out = static_cast<uint8_t*>(task->outputTile);
    const TiledImage* values = task->job->input2;
    const __m128 c = _mm_set1_ps(kUnitOf32767);
    finalTile(task, s, SearchUse::SeedsAndMetric, [&](uint32_t q, const FinalGroup& g) {
        alignas(16) uint8_t v[32];
        gatherValues<4>(values, g, v);
        __m128 lo = simd::loadf(v), hi = simd::loadf(v + 16);
        if constexpr (Fade) {
            lo = _mm_mul_ps(_mm_mul_ps(lo, g.fLo), c);
            hi = _mm_mul_ps(_mm_mul_ps(hi, g.fHi), c);
        }
        simd::storef(out + q * 32, lo);
        simd::storef(out + q * 32 + 16, hi);
    });
}

void nearestRgba8Tile(KernelTask* task, const JumpFloodScratch& s) {
    auto* out = static_cast<uint8_t*>(task->outputTile);
    const TiledImage* values = task->job->input2;
    const __m128 limit = _mm_set1_ps(32767.0f);
    const __m128i valueMask = simd::set32(s.valueMask);
    finalTile(task, s, SearchUse::SeedsAndMetric, [&](uint32_t q, const FinalGroup& g) {
        alignas(16) uint8_t v[32];
        gatherValues<4>(values, g, v);
        auto fade = [&](__m128i pixels, __m128 f) {
            const __m128i weight = _mm_or_si128(_mm_cvttps_epi32(_mm_min_ps(f, limit)), valueMask);
            const __m128i product = _mm_madd_epi16(weight, _mm_srli_epi32(pixels, 24));
            const __m128i alpha = _mm_srli_epi32(_mm_add_epi32(_mm_srli_epi32(product, 7), simd::set32(128)), 8);
            return _mm_or_si128(_mm_and_si128(pixels, simd::set32(0x00ffffffu)), _mm_slli_epi32(alpha, 24));
        };
        simd::store(out + q * 32, fade(simd::load(v), g.fLo));
        simd::store(out + q * 32 + 16, fade(simd::load(v + 16), g.fHi));
    });
}

template <bool Fade>
void nearestRgba32FTile(KernelTask* task, const JumpFloodScratch& s) {
    auto* out = static_cast<uint8_t*>(task->outputTile);
    const TiledImage* values = task->job->input2;
    const __m128 c = _mm_set1_ps(kUnitOf32767);
    finalTile(task, s, SearchUse::SeedsAndMetric, [&](uint32_t q, const FinalGroup& g) {
        alignas(16) uint8_t v[128];
        gatherValues<16>(values, g, v);
        alignas(16) float f[8];
        simd::storef(f, g.fLo);
        simd::storef(f + 4, g.fHi);
        for (int lane = 0; lane < 8; ++lane) {
            __m128 pixel = simd::loadf(v + lane * 16);
            if constexpr (Fade) {
                // Alpha alone: (A * f) * c in the top lane.
                const __m128 alpha = _mm_mul_ps(_mm_mul_ps(pixel, _mm_set1_ps(f[lane])), c);
                const __m128 top = _mm_castsi128_ps(_mm_setr_epi32(0, 0, 0, -1));
                pixel = _mm_or_ps(_mm_andnot_ps(top, pixel), _mm_and_ps(top, alpha));
            }
            simd::storef(out + q * 128 + lane * 16, pixel);
        }
    });
}

using NearestTile = void (*)(KernelTask*, const JumpFloodScratch&);

// The falloff flag is tested once per job: the float kernels have a loop for
// each case, the 16-bit ones apply it as a mask and pass the same loop twice.
void runNearest(KernelTask* task, uint32_t entry, NearestTile fading, NearestTile plain) {
    const JumpFloodScratch* s = beginTask(task, entry);
    if (!s || !task->job->input2->pixels) return;
    (s->valueMask == 0 ? fading : plain)(task, *s);
}

}  // namespace

void jumpFloodSetup(void* setupArea, const KernelJob* job) {
    JumpFloodScratch s;
    fillScratch(&s, job, job->opcode & 0xffu);
    std::memcpy(setupArea, &s, sizeof(s));
}

const JumpFloodScratch* jumpFloodScratch(const KernelJob* job) { return scratchOf(job); }

void jumpFloodSeed(KernelTask* task) {
    const JumpFloodScratch* s = beginTask(task, kJumpFloodSeedEntry);
    if (!s) return;
    if (s->runMode == kRunMaskL16)
        seedTile<kRunMaskL16>(task, *s);
    else
        seedTile<kRunMaskL32F>(task, *s);
}

void jumpFloodPass(KernelTask* task) {
    if (const JumpFloodScratch* s = beginTask(task, kJumpFloodPassEntry)) passTile(task, *s);
}

void jumpFloodDistanceL16(KernelTask* task) {
    if (const JumpFloodScratch* s = beginTask(task, kJumpFloodDistanceEntry)) distanceL16Tile(task, *s);
}

void jumpFloodDistanceL32F(KernelTask* task) {
    if (const JumpFloodScratch* s = beginTask(task, kJumpFloodDistanceEntry + 1)) distanceL32FTile(task, *s);
}

void jumpFloodNearestValueL16(KernelTask* task) {
    runNearest(task, kJumpFloodNearestValueEntry, nearestL16Tile, nearestL16Tile);
}

void jumpFloodNearestValueL32F(KernelTask* task) {
    runNearest(task, kJumpFloodNearestValueEntry + 1, nearestL32FTile<true>, nearestL32FTile<false>);
}

void jumpFloodNearestValueRgba8(KernelTask* task) {
    runNearest(task, kJumpFloodNearestValueEntry + 2, nearestRgba8Tile, nearestRgba8Tile);
}

void jumpFloodNearestValueRgba32F(KernelTask* task) {
    runNearest(task, kJumpFloodNearestValueEntry + 3, nearestRgba32FTile<true>, nearestRgba32FTile<false>);
}

void registerKernelsFamily27() {
    const KernelEntry entries[8] = {jumpFloodSeed,
                                    jumpFloodPass,
                                    jumpFloodDistanceL16,
                                    jumpFloodDistanceL32F,
                                    jumpFloodNearestValueL16,
                                    jumpFloodNearestValueL32F,
                                    jumpFloodNearestValueRgba8,
                                    jumpFloodNearestValueRgba32F};
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyJumpFlood);
    for (uint32_t i = 0; i < 8; ++i) table[i] = KernelDescriptor{entries[i], {0, 0}};
}

}  // namespace quorvelin
