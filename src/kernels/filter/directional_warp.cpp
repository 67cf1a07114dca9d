#include "kernels/filter/directional_warp.h"

#include <emmintrin.h>

#include <cstring>

#include "core/image.h"
#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

using linesample::lerp;
using linesample::limitLanes;
using linesample::sourceAt;
using simd::set32;

static_assert(kDirectionalWarpSetupOffset + sizeof(DirectionalWarpSetup) <= kKernelParamBytes, "set-up fits the job");

// Stands in for a map that cannot be read: a zero map moves nothing. Large
// enough for a float map tile.
alignas(16) const uint8_t kZeroMapTile[256 * 4] = {};

DirectionalWarpSetup* setupOf(KernelJob* job) {
    return reinterpret_cast<DirectionalWarpSetup*>(job->params + kDirectionalWarpSetupOffset);
}

void setupDirectionalWarp(KernelJob* job) {
    DirectionalWarpSetup* setup = setupOf(job);
    setup->edgeWord = job->edgeFlags;
    setup->clampWord = job->edgeFlags & (EdgeFlagNoWrapX | EdgeFlagNoWrapY);
}

// Source addressing in the tiled index form. A wrapping axis masks its part
// down to the image; a clamping one keeps the sign bits so that the part can
// be limited afterwards.
struct WarpAxes {
    __m128i xMask, yMask;
    __m128i xLimit, yLimit;
    __m128i yNext;   // adds one row; the carry runs through the x bits
    __m128i yShift;  // log2 width + 4, the shift of the tile row
    bool clamp;
};

WarpAxes warpAxes(const DirectionalWarpSetup& setup, uint32_t log2w, uint32_t log2h) {
    const TiledStepMasks masks = tiledStepMasks(log2w, log2h);
    const uint32_t xAll = tiledXAll(log2w);
    WarpAxes axes;
    axes.xMask = set32((setup.edgeWord & EdgeFlagNoWrapX) ? 0xFFFFFFC3u : masks.xMask);
    axes.yMask = set32((setup.edgeWord & EdgeFlagNoWrapY) ? (0x0FFFFFFFu << (log2w + 4)) | 0x3Cu : masks.yMask);
    axes.xLimit = set32(xAll);
    axes.yLimit = set32(tiledYPart((1u << log2h) - 1u, log2w));
    axes.yNext = set32(xAll + 4u);
    axes.yShift = _mm_cvtsi32_si128(static_cast<int>(log2w + 4));
    axes.clamp = setup.clampWord != 0;
    return axes;
}

// Four pixels of a row: the source indices of their four samples and the upper
// 8 bits of their fractions.
struct WarpRow {
    alignas(16) uint32_t a[4], b[4], c[4], d[4];
    __m128i fx, fy;
};

inline void warpRow(const WarpAxes& axes, __m128 m, __m128 displacementX, __m128 displacementY, __m128i baseX,
                    __m128i baseY, WarpRow* row) {
    const __m128i X = _mm_add_epi32(baseX, _mm_cvttps_epi32(_mm_mul_ps(m, displacementX)));
    const __m128i Y = _mm_add_epi32(baseY, _mm_cvttps_epi32(_mm_mul_ps(m, displacementY)));
    row->fx = _mm_and_si128(_mm_srai_epi32(X, 8), set32(255));
    row->fy = _mm_and_si128(_mm_srai_epi32(Y, 8), set32(255));
    __m128i xp0 = _mm_and_si128(linesample::columnPart(_mm_srai_epi32(X, 16)), axes.xMask);
    __m128i xp1 = _mm_and_si128(_mm_add_epi32(xp0, set32(0x3D)), axes.xMask);
    __m128i yp0 = _mm_and_si128(linesample::rowPart(_mm_srai_epi32(Y, 16), axes.yShift), axes.yMask);
    __m128i yp1 = _mm_and_si128(_mm_add_epi32(yp0, axes.yNext), axes.yMask);
    if (axes.clamp) {
        xp0 = limitLanes(xp0, axes.xLimit);
        xp1 = limitLanes(xp1, axes.xLimit);
        yp0 = limitLanes(yp0, axes.yLimit);
        yp1 = limitLanes(yp1, axes.yLimit);
    }
    simd::store(row->a, _mm_add_epi32(xp0, yp0));
    simd::store(row->b, _mm_add_epi32(xp1, yp0));
    simd::store(row->c, _mm_add_epi32(xp0, yp1));
    simd::store(row->d, _mm_add_epi32(xp1, yp1));
}

// The four samples of each pixel of a row, one by one.
template <typename T>
inline void gatherRow(const uint8_t* source, const WarpRow& row, T* a, T* b, T* c, T* d) {
    for (uint32_t i = 0; i < 4; ++i) {
        a[i] = sourceAt<T>(source, row.a[i]);
        b[i] = sourceAt<T>(source, row.b[i]);
        c[i] = sourceAt<T>(source, row.c[i]);
        d[i] = sourceAt<T>(source, row.d[i]);
    }
}

struct WarpTile {
    WarpAxes axes;
    const uint8_t* source;
    const uint8_t* map;
    uint8_t* out;
    __m128 displacementX, displacementY;
    uint32_t x0, y0;  // the tile's first pixel
};

// Pixel position in 16.16 of the four pixels of row r of strip s.
inline __m128i stripBaseX(const WarpTile& t, uint32_t s) {
    const __m128i x = _mm_add_epi32(set32(t.x0 + 4 * s), _mm_setr_epi32(0, 1, 2, 3));
    return _mm_slli_epi32(x, 16);
}
inline __m128i rowBaseY(const WarpTile& t, uint32_t r) { return set32((t.y0 + r) << 16); }

// Output and source in `format`, map in `mapFormat` and of the output's size
// (else read as zero). False when the tile cannot be computed.
bool prepareTile(KernelTask* task, uint8_t format, uint8_t mapFormat, WarpTile* t) {
    if (!(task->phase & KernelTaskPhaseRunTile) || !task->outputTile) return false;
    KernelJob* job = task->job;
    const TiledImage* out = job->output;
    const TiledImage* source = job->input1;
    const TiledImage* map = job->input2;
    if (!source->pixels || pixelFormatCode(source->format) != format || pixelFormatCode(out->format) != format)
        return false;
    const bool mapUsable = task->inputTile2 && map->pixels && pixelFormatCode(map->format) == mapFormat &&
                           map->log2Width == out->log2Width && map->log2Height == out->log2Height;
    t->axes = warpAxes(*setupOf(job), source->log2Width, source->log2Height);
    t->source = static_cast<const uint8_t*>(source->pixels);
    t->map = mapUsable ? static_cast<const uint8_t*>(task->inputTile2) : kZeroMapTile;
    t->out = static_cast<uint8_t*>(task->outputTile);
    const DirectionalWarpParams* params = jobParams<DirectionalWarpParams>(job);
    t->displacementX = _mm_set1_ps(params->displacementX);
    t->displacementY = _mm_set1_ps(params->displacementY);
    t->x0 = task->tileX * 16;
    t->y0 = task->tileY * 16;
    return true;
}

inline __m128 grey16ToFloat(__m128i m) { return _mm_cvtepi32_ps(_mm_unpacklo_epi16(m, _mm_setzero_si128())); }

// The tile one 4-pixel row of a strip at a time, in the tiled order:
// body(pixel offset of the row in the tile, its positions).
template <bool FloatMap, typename Body>
inline void eachRow(const WarpTile& t, Body body) {
    for (uint32_t s = 0; s < 4; ++s) {
        const __m128i baseX = stripBaseX(t, s);
        for (uint32_t r = 0; r < 16; ++r) {
            const uint32_t offset = s * 64 + r * 4;
            const __m128 m = FloatMap ? simd::loadf(t.map + offset * 4) : grey16ToFloat(simd::load64(t.map + offset * 2));
            WarpRow row;
            warpRow(t.axes, m, t.displacementX, t.displacementY, baseX, rowBaseY(t, r), &row);
            body(offset, row);
        }
    }
}

inline __m128 fractions(__m128i f) { return _mm_mul_ps(_mm_cvtepi32_ps(f), _mm_set1_ps(1.0f / 256.0f)); }

// (s × w) >> 16 of unsigned 16-bit lanes.
inline __m128i weighted(__m128i s, __m128i w) { return _mm_mulhi_epu16(s, w); }

// Each pixel's 8-bit fraction in the four 16-bit lanes of its channels, for
// pixels 0-1 (low) and 2-3 (high).
inline void spreadToChannels(__m128i f, __m128i* low, __m128i* high) {
    const __m128i f16 = _mm_packs_epi32(f, f);
    const __m128i pairs = _mm_unpacklo_epi16(f16, f16);
    *low = _mm_unpacklo_epi32(pairs, pairs);
    *high = _mm_unpackhi_epi32(pairs, pairs);
}

// Two rows of a strip per step: eight map values, eight results.
void warpTileL16(const WarpTile& t) {
    const __m128i w257 = simd::set16(257);
    for (uint32_t s = 0; s < 4; ++s) {
        const __m128i baseX = stripBaseX(t, s);
        for (uint32_t r = 0; r < 16; r += 2) {
            const uint32_t offset = s * 64 + r * 4;
            const __m128i m = simd::load(t.map + offset * 2);
            WarpRow rows[2];
            warpRow(t.axes, grey16ToFloat(m), t.displacementX, t.displacementY, baseX, rowBaseY(t, r), &rows[0]);
            warpRow(t.axes, grey16ToFloat(_mm_srli_si128(m, 8)), t.displacementX, t.displacementY, baseX,
                    rowBaseY(t, r + 1), &rows[1]);
            alignas(16) uint16_t a[8], b[8], c[8], d[8];
            gatherRow(t.source, rows[0], a, b, c, d);
            gatherRow(t.source, rows[1], a + 4, b + 4, c + 4, d + 4);
            const __m128i wx = _mm_mullo_epi16(_mm_packs_epi32(rows[0].fx, rows[1].fx), w257);
            const __m128i wy = _mm_mullo_epi16(_mm_packs_epi32(rows[0].fy, rows[1].fy), w257);
            const __m128i va = simd::load(a), vb = simd::load(b), vc = simd::load(c), vd = simd::load(d);
            const __m128i top = _mm_add_epi16(_mm_sub_epi16(va, weighted(va, wx)), weighted(vb, wx));
            const __m128i bottom = _mm_add_epi16(_mm_sub_epi16(vc, weighted(vc, wx)), weighted(vd, wx));
            simd::store(t.out + offset * 2,
                        _mm_add_epi16(_mm_sub_epi16(top, weighted(top, wy)), weighted(bottom, wy)));
        }
    }
}

void warpTileL32F(const WarpTile& t) {
    eachRow<true>(t, [&](uint32_t offset, const WarpRow& row) {
        alignas(16) float a[4], b[4], c[4], d[4];
        gatherRow(t.source, row, a, b, c, d);
        const __m128 u = fractions(row.fx), v = fractions(row.fy);
        const __m128 top = lerp(simd::loadf(a), simd::loadf(b), u);
        const __m128 bottom = lerp(simd::loadf(c), simd::loadf(d), u);
        simd::storef(t.out + offset * 4, lerp(top, bottom, v));
    });
}

void warpTileRgba8(const WarpTile& t) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i w257 = simd::set16(257);
    eachRow<false>(t, [&](uint32_t offset, const WarpRow& row) {
        alignas(16) uint32_t a[4], b[4], c[4], d[4];
        gatherRow(t.source, row, a, b, c, d);
        __m128i fx[2], fy[2];
        spreadToChannels(row.fx, &fx[0], &fx[1]);
        spreadToChannels(row.fy, &fy[0], &fy[1]);
        const __m128i va = simd::load(a), vb = simd::load(b), vc = simd::load(c), vd = simd::load(d);
        __m128i result[2];
        for (uint32_t h = 0; h < 2; ++h) {
            const auto widen = [&](__m128i p) { return h ? _mm_unpackhi_epi8(p, zero) : _mm_unpacklo_epi8(p, zero); };
            const __m128i pa = widen(va), pb = widen(vb), pc = widen(vc), pd = widen(vd);
            // Exact 8.8 values; the 16-bit products wrap but the sums fit.
            const __m128i top = _mm_add_epi16(_mm_slli_epi16(pa, 8), _mm_mullo_epi16(_mm_sub_epi16(pb, pa), fx[h]));
            const __m128i bottom = _mm_add_epi16(_mm_slli_epi16(pc, 8), _mm_mullo_epi16(_mm_sub_epi16(pd, pc), fx[h]));
            const __m128i wy = _mm_mullo_epi16(fy[h], w257);
            const __m128i sum = _mm_add_epi16(_mm_sub_epi16(top, weighted(top, wy)), weighted(bottom, wy));
            result[h] = _mm_srli_epi16(sum, 8);
        }
        simd::store(t.out + offset * 4, _mm_packus_epi16(result[0], result[1]));
    });
}

// Positions four pixels at a time, then each pixel's four channels together.
void warpTileRgba32F(const WarpTile& t) {
    eachRow<true>(t, [&](uint32_t offset, const WarpRow& row) {
        alignas(16) float u[4], v[4];
        simd::storef(u, fractions(row.fx));
        simd::storef(v, fractions(row.fy));
        for (uint32_t i = 0; i < 4; ++i) {
            const __m128 a = simd::loadf(t.source + uint64_t{row.a[i]} * 16);
            const __m128 b = simd::loadf(t.source + uint64_t{row.b[i]} * 16);
            const __m128 c = simd::loadf(t.source + uint64_t{row.c[i]} * 16);
            const __m128 d = simd::loadf(t.source + uint64_t{row.d[i]} * 16);
            const __m128 ui = _mm_set1_ps(u[i]);
            simd::storef(t.out + (offset + i) * 16, lerp(lerp(a, b, ui), lerp(c, d, ui), _mm_set1_ps(v[i])));
        }
    });
}

template <void (*Tile)(const WarpTile&)>
void runDirectionalWarp(KernelTask* task, uint8_t format, uint8_t mapFormat) {
    if (task->phase & KernelTaskPhaseInit) setupDirectionalWarp(task->job);
    WarpTile tile;
    if (prepareTile(task, format, mapFormat, &tile)) Tile(tile);
}

}  // namespace

void directionalWarpL16(KernelTask* task) { runDirectionalWarp<warpTileL16>(task, PixelFormatL16, PixelFormatL16); }
void directionalWarpL32F(KernelTask* task) {
    runDirectionalWarp<warpTileL32F>(task, PixelFormatL32F, PixelFormatL32F);
}
void directionalWarpRgba8(KernelTask* task) {
    runDirectionalWarp<warpTileRgba8>(task, PixelFormatRgba8, PixelFormatL16);
}
void directionalWarpRgba32F(KernelTask* task) {
    runDirectionalWarp<warpTileRgba32F>(task, PixelFormatRgba32F, PixelFormatL32F);
}

void registerKernelsFamily17() {
    const KernelEntry entries[4] = {directionalWarpL16, directionalWarpL32F, directionalWarpRgba8,
                                    directionalWarpRgba32F};
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyDirectionalWarp);
    for (uint32_t i = 0; i < 4; ++i) table[i] = KernelDescriptor{entries[i], {0, 0}};
}

}  // namespace quorvelin
