/*
 * Blurs each output pixel along a short line whose direction and length follow the local slope of
 * a control map, as the mean of six source samples spread over both sides of the pixel. An init
 * call copies the parameters into a set-up area. A range call then resolves images, masks and
 * limits into one BlurBand and walks its tiles in four-column strips: map differences become a
 * rotated, scaled vector, the vector becomes tiled source indices, and the samples found there are
 * averaged. Float entries sample bilinearly, integer entries take the nearest pixel.
 */
#include "kernels/filter/gradient_line_blur.h"

#include <emmintrin.h>

#include <cstring>

#include "core/image.h"
#include "core/pixel_format.h"
#include "kernels/filter/directional_warp.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

using linesample::lerp;
using linesample::limitLanes;
using linesample::sourceAt;
using simd::set32;

static_assert(kGradientLineBlurSetupOffset + sizeof(GradientLineBlurParams) <= kKernelParamBytes,
              "set-up fits the job");

GradientLineBlurParams* setupOf(KernelJob* job) {
    return reinterpret_cast<GradientLineBlurParams*>(job->params + kGradientLineBlurSetupOffset);
}

// A task with both phase flags set runs this before prepareBand, so the copy is filled before it
// is read. A task that only runs a range relies on an earlier init for the same job.
void setupGradientLineBlur(KernelJob* job) { *setupOf(job) = *jobParams<GradientLineBlurParams>(job); }

// What a band needs, decided once per band.
struct BlurBand {
    const uint8_t* source;
    const uint8_t* map;  // null: a flat control map
    uint32_t mapLog2Width, mapWidth, mapHeight;
    uint8_t* out;
    uint32_t outLog2Width;
    uint32_t x0, y0, x1, y1;
    // These flags act twice: on the map neighbours used for the differences, and on the sample
    // positions in the source.
    bool noWrapX, noWrapY;
    __m128 scaleX, scaleY, cosAngle, sinAngle;
    // Source addressing: column and row masks, the shift of the tile row, and
    // the largest position a clamping axis allows.
    __m128i columnMask, rowMask, yShift;
    __m128i xLimit, yLimit;
};

// One band of `format` with a control map of `mapFormat`; positions limited
// to `unitsLog2` sub-pixel units. False when the band cannot run.
bool prepareBand(KernelTask* task, uint8_t format, uint8_t mapFormat, uint32_t unitsLog2, BlurBand* b) {
    // A task that only initialises stops here, after its set-up has been written.
    if (!(task->phase & KernelTaskPhaseRunRange)) return false;
    KernelJob* job = task->job;
    const TiledImage* out = job->output;
    const TiledImage* source = job->input1;
    const TiledImage* map = job->input2;
    // All three image pointers are dereferenced, so each must point to an image; an absent map is
    // one whose pixels are null. A wrong output or source ends the band without writing anything,
    // while an unusable map only removes the slope.
    if (!out->pixels || !source->pixels || pixelFormatCode(out->format) != format ||
        pixelFormatCode(source->format) != format)
        return false;
    const bool mapUsable = map->pixels && pixelFormatCode(map->format) == mapFormat &&
                           map->log2Width == out->log2Width && map->log2Height == out->log2Height;
    b->source = static_cast<const uint8_t*>(source->pixels);
    b->map = mapUsable ? static_cast<const uint8_t*>(map->pixels) : nullptr;
    // A usable map has the output's size, so the output's dimensions serve for both. Without a map
    // these fields are not read.
    b->mapLog2Width = out->log2Width;
    b->mapWidth = 1u << out->log2Width;
    b->mapHeight = 1u << out->log2Height;
    b->out = static_cast<uint8_t*>(out->pixels);
    b->outLog2Width = out->log2Width;
    // The task's range counts tiles, not pixels. Only its end is clipped to the image; a start
    // beyond that end simply leaves the loops empty.
    const uint32_t columns = 1u << tileColumnsLog2(out), rows = 1u << tileRowsLog2(out);
    b->x0 = task->x0;
    b->y0 = task->y0;
    b->x1 = task->x1 < columns ? task->x1 : columns;
    b->y1 = task->y1 < rows ? task->y1 : rows;
    b->noWrapX = job->edgeFlags & EdgeFlagNoWrapX;
    b->noWrapY = job->edgeFlags & EdgeFlagNoWrapY;
    const GradientLineBlurParams* p = setupOf(job);
    b->scaleX = _mm_set1_ps(p->scaleX);
    b->scaleY = _mm_set1_ps(p->scaleY);
    b->cosAngle = _mm_set1_ps(p->cosAngle);
    b->sinAngle = _mm_set1_ps(p->sinAngle);
    // The source may differ in size from the output: positions are not rescaled, so a smaller
    // source repeats or extends its edge. The masks below wrap correctly only because width and
    // height are powers of two.
    const uint32_t width = 1u << source->log2Width, height = 1u << source->log2Height;
    b->columnMask = set32(width - 1);
    b->rowMask = set32(height - 1);
    b->yShift = _mm_cvtsi32_si128(static_cast<int>(source->log2Width + 4));
    // A float position stays left of the last column so that its right
    // neighbour is still inside; an integer one may reach the last unit.
    const uint32_t margin = unitsLog2 == 8 ? 257u : 1u;
    // For a width of 256 the float limit is 65536 - 257 = 65279, which is column 254 with fraction
    // 255/256, so the right neighbour is column 255. The integer limit is 4096 - 1 = 4095, which
    // is column 255.
    b->xLimit = set32((width << unitsLog2) - margin);
    b->yLimit = set32((height << unitsLog2) - margin);
    return true;
}

// The neighbours a backward difference takes: on a clamping axis the pixel
// itself stands in at the edge.
inline uint32_t leftOf(const BlurBand& b, uint32_t x) { return x ? x - 1 : (b.noWrapX ? 0 : b.mapWidth - 1); }
// On a clamping axis row 0 is its own upper neighbour, so its vertical difference is zero. On a
// wrapping axis with 256 rows it is compared with row 255.
inline uint32_t upOf(const BlurBand& b, uint32_t y) { return y ? y - 1 : (b.noWrapY ? 0 : b.mapHeight - 1); }
// When x is a multiple of 4, the four pixels of that row and then the following rows of the same
// tile lie one after another from this address. The callers' loads of four or eight values depend
// on this.
inline const uint8_t* mapAt(const BlurBand& b, uint32_t x, uint32_t y, uint32_t bytes) {
    return b.map + uint64_t{TiledPixelIndex(x, y, b.mapLog2Width)} * bytes;
}

// The rotated, scaled gradient of four pixels.
inline void lineVector(const BlurBand& b, __m128 dx, __m128 dy, __m128* vx, __m128* vy) {
    *vx = _mm_mul_ps(b.scaleX, _mm_sub_ps(_mm_mul_ps(b.cosAngle, dx), _mm_mul_ps(b.sinAngle, dy)));
    *vy = _mm_mul_ps(b.scaleY, _mm_add_ps(_mm_mul_ps(b.sinAngle, dx), _mm_mul_ps(b.cosAngle, dy)));
}

// Tiled index of columns and rows inside the source.
inline __m128i sourceIndex(const BlurBand& b, __m128i column, __m128i row) {
    // The parts occupy separate bits, so OR adds them. In a source 256 wide, column 21 gives 5 *
    // 64 + 1 = 321 and row 18 gives 4096 + 2 * 4 = 4104, together index 4425.
    return _mm_or_si128(linesample::columnPart(column), linesample::rowPart(row, b.yShift));
}

// The band's tiles in rows from the top, each tile's four column strips from
// the left: strip(first output pixel of the strip, its column, the tile's
// first row).
template <uint32_t PixelBytes, typename Strip>
inline void eachStrip(const BlurBand& b, Strip strip) {
    for (uint32_t ty = b.y0; ty < b.y1; ++ty)
        for (uint32_t tx = b.x0; tx < b.x1; ++tx) {
            uint8_t* out = b.out + tilePixelOffset(tx, ty, b.outLog2Width) * PixelBytes;
            // A strip is 4 columns by 16 rows, hence 64 consecutive pixels. Strip 2 of tile column
            // 3 begins 128 pixels into the tile, at column 3 * 16 + 8 = 56.
            for (uint32_t s = 0; s < 4; ++s) strip(out + s * 64 * PixelBytes, tx * 16 + s * 4, ty * 16);
        }
}

// ---- Float entries: bilinear samples at positions in 1/256 pixel ----

// The four source indices and the weights of four bilinear samples.
struct BilinearPoints {
    // a and b are the left and right pixels of the upper row, c and d those of the lower row; u
    // weighs right against left and v lower against upper.
    alignas(16) uint32_t a[4], b[4], c[4], d[4];
    alignas(16) float u[4], v[4];
};

// Clamping has to come before the split into pixel and fraction, so that both describe the limited
// position. The final masks apply on every axis, so the indices stay inside the source even for
// extreme positions.
inline void bilinearPoints(const BlurBand& b, __m128i X, __m128i Y, BilinearPoints* p) {
    if (b.noWrapX) X = limitLanes(X, b.xLimit);
    if (b.noWrapY) Y = limitLanes(Y, b.yLimit);
    const __m128 unit = _mm_set1_ps(1.0f / 256.0f);
    simd::storef(p->u, _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(X, set32(255))), unit));
    simd::storef(p->v, _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(Y, set32(255))), unit));
    // The arithmetic shift rounds down, which matches the fraction taken from the low 8 bits. On a
    // wrapping axis 256 wide, X = -100 gives column -1, masked to 255, with weight 156/256 towards
    // column 0.
    const __m128i c0 = _mm_and_si128(_mm_srai_epi32(X, 8), b.columnMask);
    const __m128i c1 = _mm_and_si128(_mm_add_epi32(c0, set32(1)), b.columnMask);
    const __m128i r0 = _mm_and_si128(_mm_srai_epi32(Y, 8), b.rowMask);
    const __m128i r1 = _mm_and_si128(_mm_add_epi32(r0, set32(1)), b.rowMask);
    simd::store(p->a, sourceIndex(b, c0, r0));
    simd::store(p->b, sourceIndex(b, c1, r0));
    simd::store(p->c, sourceIndex(b, c0, r1));
    simd::store(p->d, sourceIndex(b, c1, r1));
}

// Running sums of the four pixels of a row, in sample order.
struct L32FSums {
    __m128 s = _mm_setzero_ps();
    void add(const uint8_t* source, const BilinearPoints& p) {
        alignas(16) float a[4], b[4], c[4], d[4];
        for (uint32_t i = 0; i < 4; ++i) {
            a[i] = sourceAt<float>(source, p.a[i]);
            b[i] = sourceAt<float>(source, p.b[i]);
            c[i] = sourceAt<float>(source, p.c[i]);
            d[i] = sourceAt<float>(source, p.d[i]);
        }
        const __m128 u = simd::loadf(p.u);
        const __m128 top = lerp(simd::loadf(a), simd::loadf(b), u), bottom = lerp(simd::loadf(c), simd::loadf(d), u);
        s = _mm_add_ps(s, lerp(top, bottom, simd::loadf(p.v)));
    }
    void store(uint8_t* out) const { simd::storef(out, _mm_mul_ps(s, _mm_set1_ps(1.0f / 6.0f))); }
};

// One register per pixel holds its four channels, whereas the grey version holds four pixels in
// one register. Each pixel's weights are therefore broadcast across its channels.
struct Rgba32FSums {
    __m128 s[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    void add(const uint8_t* source, const BilinearPoints& p) {
        for (uint32_t i = 0; i < 4; ++i) {
            const __m128 a = simd::loadf(source + uint64_t{p.a[i]} * 16);
            const __m128 b = simd::loadf(source + uint64_t{p.b[i]} * 16);
            const __m128 c = simd::loadf(source + uint64_t{p.c[i]} * 16);
            const __m128 d = simd::loadf(source + uint64_t{p.d[i]} * 16);
            const __m128 u = _mm_set1_ps(p.u[i]);
            s[i] = _mm_add_ps(s[i], lerp(lerp(a, b, u), lerp(c, d, u), _mm_set1_ps(p.v[i])));
        }
    }
    void store(uint8_t* out) const {
        for (uint32_t i = 0; i < 4; ++i) simd::storef(out + i * 16, _mm_mul_ps(s[i], _mm_set1_ps(1.0f / 6.0f)));
    }
};

// One 4-pixel row of a strip per step; the upper row is carried down.
template <typename Sums, uint32_t PixelBytes>
void blurBandFloat(const BlurBand& b) {
    // The vector is the spacing between neighbouring samples, so the outermost lie 2.5 vectors
    // from the pixel. Each distance is used with both signs, which keeps the line centred.
    const __m128 steps[3] = {_mm_set1_ps(0.5f), _mm_set1_ps(1.5f), _mm_set1_ps(2.5f)};
    eachStrip<PixelBytes>(b, [&](uint8_t* out, uint32_t x, uint32_t y0) {
        // Columns x to x + 3 in 1/256 pixel, plus one unit. For x = 10 and an offset of 300 the
        // position is 2861, which is column 11 with weight 45/256.
        const __m128i baseX = _mm_add_epi32(set32(256 * x + 1), _mm_setr_epi32(0, 256, 512, 768));
        __m128 up = _mm_setzero_ps();
        if (b.map) up = simd::loadf(mapAt(b, x, upOf(b, y0), 4));
        for (uint32_t r = 0; r < 16; ++r) {
            const uint32_t y = y0 + r;
            __m128 dx = _mm_setzero_ps(), dy = _mm_setzero_ps();
            if (b.map) {
                const __m128 h = simd::loadf(mapAt(b, x, y, 4));
                float leftValue;
                std::memcpy(&leftValue, mapAt(b, leftOf(b, x), y, 4), 4);
                // Moving the row up by one lane gives three of the left neighbours; the first one
                // belongs to another strip and is fetched separately.
                const __m128 left =
                    _mm_move_ss(_mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(h), 4)), _mm_set_ss(leftValue));
                dx = _mm_sub_ps(h, left);
                dy = _mm_sub_ps(h, up);
                up = h;
            }
            __m128 vx, vy;
            lineVector(b, dx, dy, &vx, &vy);
            const __m128i baseY = set32(256 * y + 1);
            Sums sums;
            for (const __m128 k : steps) {
                const __m128 bothSides[2] = {k, _mm_sub_ps(_mm_setzero_ps(), k)};
                for (const __m128 signedK : bothSides) {
                    BilinearPoints p;
                    // Products that are not-a-number or outside the 32-bit range convert to the
                    // lowest integer; bilinearPoints still turns them into an index inside the
                    // source.
                    bilinearPoints(b, _mm_add_epi32(baseX, _mm_cvttps_epi32(_mm_mul_ps(signedK, vx))),
                                   _mm_add_epi32(baseY, _mm_cvttps_epi32(_mm_mul_ps(signedK, vy))), &p);
                    sums.add(b.source, p);
                }
            }
            sums.store(out + r * 4 * PixelBytes);
        }
    });
}

// ---- Integer entries: nearest samples at positions in 1/16 pixel ----

// trunc(v) saturated to 16 bits; not-a-number gives -32768.
inline __m128i saturatedOffsets(__m128 low, __m128 high) {
    // The limits must be applied while the values are still float: a large positive value would
    // convert to the lowest 32-bit integer and then pack to -32768 instead of 32767.
    const __m128 top = _mm_set1_ps(32767.0f), bottom = _mm_set1_ps(-32768.0f);
    // Operand order keeps a NaN lane NaN, which truncates to the lowest value.
    low = _mm_max_ps(bottom, _mm_min_ps(top, low));
    high = _mm_max_ps(bottom, _mm_min_ps(top, high));
    return _mm_packs_epi32(_mm_cvttps_epi32(low), _mm_cvttps_epi32(high));
}

inline __m128 widenToFloatLow(__m128i v) { return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)); }
inline __m128 widenToFloatHigh(__m128i v) { return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)); }

// Source indices of the six samples of eight pixels (two rows of a strip).
struct NearestPoints {
    // The first four entries of each sample belong to the upper row, the last four to the row
    // below.
    alignas(16) uint32_t index[6][8];
};

inline __m128i nearestIndices(const BlurBand& b, __m128i X, __m128i Y) {
    if (b.noWrapX) X = limitLanes(X, b.xLimit);
    if (b.noWrapY) Y = limitLanes(Y, b.yLimit);
    const __m128i column = _mm_and_si128(_mm_srai_epi32(X, 4), b.columnMask);
    const __m128i row = _mm_and_si128(_mm_srai_epi32(Y, 4), b.rowMask);
    return sourceIndex(b, column, row);
}

// The six offsets step from the outermost one on one side across the pixel,
// by about -0.4 times it, in 16-bit lanes.
void nearestPoints(const BlurBand& b, uint32_t x, uint32_t y, __m128i dx, __m128i dy, NearestPoints* p) {
    __m128 vxLow, vyLow, vxHigh, vyHigh;
    lineVector(b, widenToFloatLow(dx), widenToFloatLow(dy), &vxLow, &vyLow);
    lineVector(b, widenToFloatHigh(dx), widenToFloatHigh(dy), &vxHigh, &vyHigh);
    __m128i offsetX = saturatedOffsets(vxLow, vxHigh), offsetY = saturatedOffsets(vyLow, vyHigh);
    // Here the vector is the outermost offset itself, not the spacing as in the float entries. The
    // product is rounded down: 100 gives a step of -40 and offsets 100, 60, 20, -20, -60, -100,
    // while -100 gives a step of 39 and ends at 95.
    const __m128i stepX = _mm_mulhi_epi16(offsetX, simd::set16(static_cast<uint16_t>(-26214)));
    const __m128i stepY = _mm_mulhi_epi16(offsetY, simd::set16(static_cast<uint16_t>(-26214)));
    // The added 9 places the start just past the middle of the pixel's 16 units, so offsets from
    // -9 to 6 still hit the pixel itself. The 25 in the second row's base is 16 + 9.
    const __m128i baseX = _mm_add_epi32(set32(16 * x + 9), _mm_setr_epi32(0, 16, 32, 48));
    const __m128i baseY0 = set32(16 * y + 9), baseY1 = set32(16 * y + 25);
    for (uint32_t j = 0; j < 6; ++j) {
        const __m128i oxLow = _mm_srai_epi32(_mm_unpacklo_epi16(offsetX, offsetX), 16);
        const __m128i oxHigh = _mm_srai_epi32(_mm_unpackhi_epi16(offsetX, offsetX), 16);
        const __m128i oyLow = _mm_srai_epi32(_mm_unpacklo_epi16(offsetY, offsetY), 16);
        const __m128i oyHigh = _mm_srai_epi32(_mm_unpackhi_epi16(offsetY, offsetY), 16);
        simd::store(p->index[j], nearestIndices(b, _mm_add_epi32(baseX, oxLow), _mm_add_epi32(baseY0, oyLow)));
        simd::store(p->index[j] + 4, nearestIndices(b, _mm_add_epi32(baseX, oxHigh), _mm_add_epi32(baseY1, oyHigh)));
        // The six offsets in use stay within 16 bits even at the extremes: -32768 steps by 13107
        // and ends at 32767. The addition after the last sample may wrap, but its result is not
        // used.
        offsetX = _mm_add_epi16(offsetX, stepX);
        offsetY = _mm_add_epi16(offsetY, stepY);
    }
}

void meanL16(const uint8_t* source, const NearestPoints& p, uint8_t* out) {
    alignas(16) uint16_t result[8];
    for (uint32_t i = 0; i < 8; ++i) {
        uint32_t s = 0;
        for (uint32_t j = 0; j < 6; ++j) s += sourceAt<uint16_t>(source, p.index[j][i]);
        // A quarter of the sum times 43690/65536, just under two thirds, gives about a sixth,
        // rounded down: six samples of 600 give 599. Dropping two bits first keeps the product
        // within 32 bits even for six samples of 65535.
        result[i] = static_cast<uint16_t>(((s >> 2) * 43690u) >> 16);
    }
    simd::store(out, simd::load(result));
}

void meanRgba8(const uint8_t* source, const NearestPoints& p, uint8_t* out) {
    // The factor 10923/65536 lies just above one sixth, so six equal bytes return exactly their
    // own value: 6 * 255 = 1530 gives 255. That largest sum also fits easily in a 16-bit lane.
    const __m128i zero = _mm_setzero_si128(), third = simd::set16(10923);
    for (uint32_t half = 0; half < 2; ++half) {
        __m128i low = zero, high = zero;
        for (uint32_t j = 0; j < 6; ++j) {
            alignas(16) uint32_t pixels[4];
            for (uint32_t i = 0; i < 4; ++i) pixels[i] = sourceAt<uint32_t>(source, p.index[j][half * 4 + i]);
            const __m128i v = simd::load(pixels);
            low = _mm_add_epi16(low, _mm_unpacklo_epi8(v, zero));
            high = _mm_add_epi16(high, _mm_unpackhi_epi8(v, zero));
        }
        simd::store(out + half * 16, _mm_packus_epi16(_mm_mulhi_epu16(low, third), _mm_mulhi_epu16(high, third)));
    }
}

// Two rows of a strip per step: eight control values in one load.
template <void (*Mean)(const uint8_t*, const NearestPoints&, uint8_t*), uint32_t PixelBytes>
void blurBandInteger(const BlurBand& b) {
    eachStrip<PixelBytes>(b, [&](uint8_t* out, uint32_t x, uint32_t y0) {
        __m128i up = _mm_setzero_si128();  // the row above, in the low half
        if (b.map) up = simd::load64(mapAt(b, x, upOf(b, y0), 2));
        for (uint32_t r = 0; r < 16; r += 2) {
            const uint32_t y = y0 + r;
            __m128i dx = _mm_setzero_si128(), dy = _mm_setzero_si128();
            if (b.map) {
                // r is even and at most 14, so both rows lie in the same tile and one load covers
                // them.
                const __m128i h = simd::load(mapAt(b, x, y, 2));
                uint16_t left0, left1;
                std::memcpy(&left0, mapAt(b, leftOf(b, x), y, 2), 2);
                std::memcpy(&left1, mapAt(b, leftOf(b, x), y + 1, 2), 2);
                // The shift also carries the last pixel of the upper row into lane 4, the first
                // pixel of the lower row. Lanes 0 and 4 are therefore both overwritten with their
                // true left neighbours.
                __m128i left = _mm_slli_si128(h, 2);
                left = _mm_insert_epi16(left, left0, 0);
                left = _mm_insert_epi16(left, left1, 4);
                dx = _mm_sub_epi16(h, left);
                // The upper row is compared with the carried row, the lower row with the upper one
                // from the same load. The lower row is then carried on to the next step.
                dy = _mm_sub_epi16(h, _mm_unpacklo_epi64(up, h));
                up = _mm_srli_si128(h, 8);
            }
            NearestPoints p;
            nearestPoints(b, x, y, dx, dy, &p);
            Mean(b.source, p, out + r * 4 * PixelBytes);
        }
    });
}

// unitsLog2 only sets the clamping limits; the band functions have their own position units built
// in. It must therefore be 4 with blurBandInteger and 8 with blurBandFloat.
template <void (*Band)(const BlurBand&)>
void runGradientLineBlur(KernelTask* task, uint8_t format, uint8_t mapFormat, uint32_t unitsLog2) {
    if (task->phase & KernelTaskPhaseInit) setupGradientLineBlur(task->job);
    BlurBand band;
    if (prepareBand(task, format, mapFormat, unitsLog2, &band)) Band(band);
}

}  // namespace

void gradientLineBlurL16(KernelTask* task) {
    runGradientLineBlur<blurBandInteger<meanL16, 2>>(task, PixelFormatL16, PixelFormatL16, 4);
}
void gradientLineBlurL32F(KernelTask* task) {
    runGradientLineBlur<blurBandFloat<L32FSums, 4>>(task, PixelFormatL32F, PixelFormatL32F, 8);
}
// The map is grey 16-bit although the output has four channels, so all channels of a pixel share
// one line.
void gradientLineBlurRgba8(KernelTask* task) {
    runGradientLineBlur<blurBandInteger<meanRgba8, 4>>(task, PixelFormatRgba8, PixelFormatL16, 4);
}
void gradientLineBlurRgba32F(KernelTask* task) {
    runGradientLineBlur<blurBandFloat<Rgba32FSums, 16>>(task, PixelFormatRgba32F, PixelFormatL32F, 8);
}

void registerKernelsFamily20() {
    const KernelEntry entries[4] = {gradientLineBlurL16, gradientLineBlurL32F, gradientLineBlurRgba8,
                                    gradientLineBlurRgba32F};
    // The position in the table selects the format, so the order of the entries must stay grey
    // 16-bit, grey float, RGBA 8-bit, RGBA float.
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyGradientLineBlur);
    for (uint32_t i = 0; i < 4; ++i) table[i] = KernelDescriptor{entries[i], {0, 0}};
}

}  // namespace quorvelin
