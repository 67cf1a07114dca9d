/*
 * Draws splats, procedural shapes placed by an affine pattern mapping, into tiled images of four
 * pixel formats. An entry point picks a compositing rule; renderShapeSplats checks the job, picks
 * the loop for its shape and runs it for every splat that covers the task's strip. That loop
 * evaluates the shape for two rows of four pixels at a time and hands both rows to the rule, which
 * blends them into eight consecutive pixels. Rules share no base interface: the loop is a template
 * over rule and shape, so a rule must supply format, eps, offsetScale, scale and blend under
 * exactly those names.
 */
#include "kernels/pattern/shape_splat.h"

#include <emmintrin.h>

#include <array>
#include <cstdint>
#include <utility>

#include "core/numeric.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"
#include "kernels/pattern/image_splat.h"
#include "kernels/pattern/splat_shapes.h"

namespace quorvelin {

namespace {

// Both helpers return b when a is not a number, because the comparison is then false. fixedChannel
// relies on this to turn such a channel into 0 before the integer conversion.
inline float maxf(float a, float b) { return a > b ? a : b; }
inline float minf(float a, float b) { return a < b ? a : b; }

// The pattern coordinates of the four columns of a group on one row.
struct Coordinates {
    __m128 u, v;
};

// ---- Compositing rules: per-splat constants, then one 4x2 block ---------------------------
// Each rule gives the scale the shape value is taken in, and blends the values
// of the block's two rows into the pixels at its first index.

struct AddL16 {
    // The static constants are read through the rule type, so a derived rule replaces one simply
    // by declaring it again, as MaxL16 does with eps.
    static constexpr PixelFormat format = PixelFormatL16;
    static constexpr float eps = kSplatEpsGreyAdd;
    static constexpr float offsetScale = 32767.0f;
    // Alpha is folded in here, so the shape values reach blend already weighted and in pixel
    // units; offsetScale is the same unit without alpha.
    float scale;
    explicit AddL16(const Splat& s) : scale(s.alpha * 32767.0f) {}
    // Truncated toward zero, saturated to the signed 16-bit range.
    static __m128i contribution(__m128 row0, __m128 row1) {
        // The upper limit is applied while still in float: a value beyond the 32-bit range would
        // convert to the most negative integer and pack to -32768, turning a very bright
        // contribution into a very dark one.
        const __m128 top = _mm_set1_ps(32767.0f);
        return _mm_packs_epi32(_mm_cvttps_epi32(_mm_min_ps(top, row0)), _mm_cvttps_epi32(_mm_min_ps(top, row1)));
    }
    void blend(void* pixels, uint32_t index, __m128 row0, __m128 row1) const {
        int16_t* p = static_cast<int16_t*>(pixels) + index;
        // The saturating add stops at 32767 and the maximum with 0 stops at black, so 30000 + 5000
        // gives 32767 and 100 - 300 gives 0. Negative contributions can therefore darken a pixel,
        // but a stored value stays within 0 to 32767.
        const __m128i d = _mm_adds_epi16(simd::load(p), contribution(row0, row1));
        simd::store(p, _mm_max_epi16(d, _mm_setzero_si128()));
    }
};

struct MaxL16 : AddL16 {
    static constexpr float eps = kSplatEpsOther;
    explicit MaxL16(const Splat& s) : AddL16(s) {}
    // Hides the inherited blend and is chosen at compile time through the rule type. No clamp at 0
    // is needed: a negative contribution loses against any pixel that is already 0 or more.
    void blend(void* pixels, uint32_t index, __m128 row0, __m128 row1) const {
        int16_t* p = static_cast<int16_t*>(pixels) + index;
        simd::store(p, _mm_max_epi16(simd::load(p), contribution(row0, row1)));
    }
};

struct AddL32F {
    static constexpr PixelFormat format = PixelFormatL32F;
    static constexpr float eps = kSplatEpsGreyAdd;
    static constexpr float offsetScale = 1.0f;
    float scale;
    explicit AddL32F(const Splat& s) : scale(s.alpha) {}
    // Nothing is clamped here, so sums may leave the range 0 to 1 and negative contributions
    // subtract.
    void blend(void* pixels, uint32_t index, __m128 row0, __m128 row1) const {
        float* p = static_cast<float*>(pixels) + index;
        simd::storef(p, _mm_add_ps(simd::loadf(p), row0));
        simd::storef(p + 4, _mm_add_ps(simd::loadf(p + 4), row1));
    }
};

struct MaxL32F : AddL32F {
    static constexpr float eps = kSplatEpsOther;
    explicit MaxL32F(const Splat& s) : AddL32F(s) {}
    // A contribution that is not a number leaves the pixel.
    void blend(void* pixels, uint32_t index, __m128 row0, __m128 row1) const {
        float* p = static_cast<float*>(pixels) + index;
        // The operand order matters: the SSE maximum returns its second operand when either one is
        // not a number, so the pixel has to come second.
        simd::storef(p, _mm_max_ps(row0, simd::loadf(p)));
        simd::storef(p + 4, _mm_max_ps(row1, simd::loadf(p + 4)));
    }
};

// RGBA 8-bit in 16-bit fixed point: the colour times 510 a plus 1 per
// channel, and per pixel S = min(32767, trunc(32768 s)) + 1.
struct Rgba8Rule {
    static constexpr PixelFormat format = PixelFormatRgba8;
    static constexpr float eps = kSplatEpsOther;
    static constexpr float offsetScale = 32768.0f;
    float scale = 32768.0f;
    __m128i colour;  // Cr, Cg, Cb, Ca for two pixels

    static uint16_t fixedChannel(float x) {
        // The added 1 makes up for the truncation in the later high multiply. For channel 1 and
        // alpha 1 this gives 511, and 511 * 32768 >> 16 is 255; with 510 and 32767 it would be
        // 254. The cap at 32767 keeps the value positive as a signed 16-bit lane.
        return static_cast<uint16_t>(truncToInt32(minf(maxf(x, 0.0f) + 1.0f, 32767.0f)));
    }
    explicit Rgba8Rule(const Splat& s) {
        const float a510 = 510.0f * s.alpha;
        const uint16_t r = fixedChannel(s.red * a510), g = fixedChannel(s.green * a510),
                       b = fixedChannel(s.blue * a510), a = fixedChannel(a510);
        colour = _mm_setr_epi16(static_cast<int16_t>(r), static_cast<int16_t>(g), static_cast<int16_t>(b),
                                static_cast<int16_t>(a), static_cast<int16_t>(r), static_cast<int16_t>(g),
                                static_cast<int16_t>(b), static_cast<int16_t>(a));
    }
    // S of four pixels, each repeated over its four channels: pixels 0 and 1
    // in lo, 2 and 3 in hi. A negative shape value counts as 0.
    static void fixedShape(__m128 t, __m128i* lo, __m128i* hi) {
        // The maximum with 0 also turns a value that is not a number into 0, since 0 is the second
        // operand. The cap at 32767 makes S at most 32768, which fits an unsigned 16-bit lane; at
        // a shape value of 0, S is 1 and the high product with any colour is 0.
        const __m128 c = _mm_min_ps(_mm_max_ps(t, _mm_setzero_ps()), _mm_set1_ps(32767.0f));
        const __m128i s = _mm_add_epi32(_mm_cvttps_epi32(c), simd::set32(1));
        // S is copied into both halves of its 32-bit lane, and the unpacks then double each lane,
        // which gives four equal 16-bit factors per pixel.
        const __m128i both = _mm_or_si128(s, _mm_slli_epi32(s, 16));
        *lo = _mm_unpacklo_epi32(both, both);
        *hi = _mm_unpackhi_epi32(both, both);
    }
    // Widens four pixels to 16 bits per channel, blends them two at a time and narrows again. The
    // final pack saturates to 0 to 255, so blend may return sums above 255 but must keep them
    // below 32768, because the pack reads its input as signed.
    template <typename Blend4>
    static void blendRow(uint32_t* p, __m128 t, Blend4 blend) {
        __m128i slo, shi;
        fixedShape(t, &slo, &shi);
        const __m128i d = simd::load(p), zero = _mm_setzero_si128();
        const __m128i lo = blend(_mm_unpacklo_epi8(d, zero), slo);
        const __m128i hi = blend(_mm_unpackhi_epi8(d, zero), shi);
        simd::store(p, _mm_packus_epi16(lo, hi));
    }
};

struct AddRgba8 : Rgba8Rule {
    explicit AddRgba8(const Splat& s) : Rgba8Rule(s) {}
    // Colour: D + min(255, hi(C, S)); alpha: A + min(255, hi(257 (255 - A), hi(Ca, S) + 1)).
    __m128i blend4(__m128i d, __m128i s) const {
        const __m128i c255 = simd::set16(255);
        const __m128i cs = _mm_mulhi_epu16(colour, s);
        const __m128i t = _mm_add_epi16(cs, simd::set16(1));
        // Multiplying by 257 stretches the remaining alpha to the full 16 bits, 255 becoming 65535
        // without overflow. With A = 100 and a full contribution of 255, room is 39835 and 39835 *
        // 256 >> 16 is 155, so alpha lands exactly on 255. At A = 255 room is 0 and alpha stays
        // put.
        const __m128i room = _mm_mullo_epi16(_mm_sub_epi16(c255, d), simd::set16(257));
        // Alpha is the highest of each pixel's four lanes, so the mask selects lanes 3 and 7:
        // colours take the plain product, alpha the one scaled by room.
        const __m128i alphaLanes = _mm_setr_epi16(0, 0, 0, -1, 0, 0, 0, -1);
        const __m128i inc = _mm_or_si128(_mm_andnot_si128(alphaLanes, cs),
                                         _mm_and_si128(alphaLanes, _mm_mulhi_epu16(room, t)));
        return _mm_add_epi16(d, _mm_min_epi16(inc, c255));
    }
    void blend(void* pixels, uint32_t index, __m128 row0, __m128 row1) const {
        uint32_t* p = static_cast<uint32_t*>(pixels) + index;
        const auto b = [this](__m128i d, __m128i s) { return blend4(d, s); };
        blendRow(p, row0, b);
        blendRow(p + 4, row1, b);
    }
};

struct OverRgba8 : Rgba8Rule {
    explicit OverRgba8(const Splat& s) : Rgba8Rule(s) {}
    // hi(2D, M) + hi(C, S) on every channel (on alpha hi(Ca, S) is SA), with
    // M = 32768 - (SA x 128.5); past SA = 511 the destination is gone (M = 0).
    __m128i blend4(__m128i d, __m128i s) const {
        const __m128i cs = _mm_mulhi_epu16(colour, s);
        // Copies each pixel's alpha product over its four lanes, so that all channels are
        // attenuated by the same factor.
        const __m128i sa = _mm_shufflehi_epi16(_mm_shufflelo_epi16(cs, 0xff), 0xff);
        // The shifts build SA x 128.5. SA = 0 leaves M at 32768, and hi(2D, M) is then exactly D;
        // SA = 255 gives 32767, so M is 1 and the destination vanishes. From 256 to 511 the
        // saturating subtraction yields 0.
        const __m128i x = _mm_or_si128(_mm_slli_epi16(sa, 7), _mm_srli_epi16(sa, 1));
        __m128i m = _mm_subs_epu16(simd::set16(32768), x);
        // From SA = 512 the left shift overflows its 16-bit lane, and 512 itself would give M =
        // 32512 and bring the destination back. The compare forces M to 0 there; such values need
        // an alpha above 2.
        m = _mm_andnot_si128(_mm_cmpgt_epi16(sa, simd::set16(511)), m);
        return _mm_adds_epu16(_mm_mulhi_epu16(_mm_add_epi16(d, d), m), cs);
    }
    void blend(void* pixels, uint32_t index, __m128 row0, __m128 row1) const {
        uint32_t* p = static_cast<uint32_t*>(pixels) + index;
        const auto b = [this](__m128i d, __m128i s) { return blend4(d, s); };
        blendRow(p, row0, b);
        blendRow(p + 4, row1, b);
    }
};

// RGBA float: one vector per pixel, the shape value spread over its lanes and
// times the premultiplied colour (r a, g a, b a, a).
struct Rgba32FRule {
    static constexpr PixelFormat format = PixelFormatRgba32F;
    static constexpr float eps = kSplatEpsOther;
    static constexpr float offsetScale = 1.0f;
    float scale = 1.0f;
    // Alpha is part of the colour here, not of scale, so the shape value arrives unweighted and
    // one multiplication gives both the premultiplied colour and the effective alpha.
    __m128 colour;
    explicit Rgba32FRule(const Splat& s)
        : colour(_mm_setr_ps(s.red * s.alpha, s.green * s.alpha, s.blue * s.alpha, s.alpha)) {}
    template <typename Blend1>
    void blendRow(float* p, __m128 s, Blend1 blend) const {
        // Each shuffle constant repeats one lane of s: 0x00, 0x55, 0xaa and 0xff select pixels 0
        // to 3, whose four floats lie 4 apart in memory.
        simd::storef(p, blend(simd::loadf(p), _mm_mul_ps(_mm_shuffle_ps(s, s, 0x00), colour)));
        simd::storef(p + 4, blend(simd::loadf(p + 4), _mm_mul_ps(_mm_shuffle_ps(s, s, 0x55), colour)));
        simd::storef(p + 8, blend(simd::loadf(p + 8), _mm_mul_ps(_mm_shuffle_ps(s, s, 0xaa), colour)));
        simd::storef(p + 12, blend(simd::loadf(p + 12), _mm_mul_ps(_mm_shuffle_ps(s, s, 0xff), colour)));
    }
};

struct AddRgba32F : Rgba32FRule {
    explicit AddRgba32F(const Splat& s) : Rgba32FRule(s) {}
    // Colour R + s (r a); alpha A + (1 - A)(s a).
    static __m128 blend1(__m128 d, __m128 sc) {
        const __m128 colourLanes = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
        const __m128 added = _mm_add_ps(d, sc);
        const __m128 accumulated = _mm_add_ps(d, _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1.0f), d), sc));
        return _mm_or_ps(_mm_and_ps(colourLanes, added), _mm_andnot_ps(colourLanes, accumulated));
    }
    void blend(void* pixels, uint32_t index, __m128 row0, __m128 row1) const {
        // The index counts pixels and a pixel is four floats; widening before the multiplication
        // keeps the product from wrapping at 32 bits. The second row starts four pixels, or 16
        // floats, further on.
        float* p = static_cast<float*>(pixels) + size_t{index} * 4;
        blendRow(p, row0, blend1);
        blendRow(p + 16, row1, blend1);
    }
};

struct OverRgba32F : Rgba32FRule {
    explicit OverRgba32F(const Splat& s) : Rgba32FRule(s) {}
    // X f + s x, f = 1 - s a, on every channel.
    static __m128 blend1(__m128 d, __m128 sc) {
        // Lane 3 of the scaled colour is the effective alpha. A destination of 0.8 under a
        // premultiplied 0.25 with alpha 0.5 becomes 0.8 * 0.5 + 0.25 = 0.65.
        const __m128 f = _mm_sub_ps(_mm_set1_ps(1.0f), _mm_shuffle_ps(sc, sc, 0xff));
        return _mm_add_ps(_mm_mul_ps(d, f), sc);
    }
    void blend(void* pixels, uint32_t index, __m128 row0, __m128 row1) const {
        float* p = static_cast<float*>(pixels) + size_t{index} * 4;
        blendRow(p, row0, blend1);
        blendRow(p + 16, row1, blend1);
    }
};

// ---- One splat, one shape ----------------------------------------------------------------
using SplatLoop = void (*)(void* pixels, const Splat& s, const SplatStripCover& cover);

template <typename Rule, uint32_t Shape>
void drawShapeSplat(void* pixels, const Splat& s, const SplatStripCover& cover) {
    const Rule rule(s);
    // Worked out once per splat, since the shape parameter and the rule's scales do not change
    // between pixels.
    const splatshape::Terms terms = splatshape::terms(Shape, s.shapeParam, Rule::eps, rule.scale, Rule::offsetScale);
    const __m128 lanes = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    const __m128 offset = _mm_set1_ps(static_cast<float>(cover.firstColumnOffset));
    const __m128 dudx = _mm_set1_ps(s.dudx), dvdx = _mm_set1_ps(s.dvdx);
    const __m128 dudy = _mm_set1_ps(s.dudy), dvdy = _mm_set1_ps(s.dvdy);
    // Coordinates of the first four columns on the first covered row: the splat's start plus the
    // lane number and the column offset, each times the step per column.
    Coordinates group{_mm_add_ps(_mm_add_ps(_mm_set1_ps(s.uStart), _mm_mul_ps(lanes, dudx)), _mm_mul_ps(offset, dudx)),
                      _mm_add_ps(_mm_add_ps(_mm_mul_ps(lanes, dvdx), _mm_set1_ps(s.vStart)), _mm_mul_ps(offset, dvdx))};
    const __m128 groupStepU = _mm_mul_ps(_mm_set1_ps(4.0f), dudx), groupStepV = _mm_mul_ps(_mm_set1_ps(4.0f), dvdx);
    // Rounds up to whole row pairs, so 5 rows take 3 pairs and 1 row takes 1. The count must be at
    // least 1, because the unsigned subtraction would wrap at 0.
    const uint32_t pairs = ((cover.rows - 1u) >> 1) + 1u;
    uint32_t x = cover.xPart;
    for (uint32_t g = 0; g < cover.groups; ++g) {
        // The walk down the rows uses copies, so group keeps the top-row coordinates from which
        // the next four columns are stepped, and each group restarts at yPart.
        __m128 u = group.u, v = group.v;
        uint32_t y = cover.yPart;
        for (uint32_t k = 0; k < pairs; ++k) {
            const __m128 row0 = splatshape::scaled<Shape>(u, v, terms);
            u = _mm_add_ps(u, dudy);
            v = _mm_add_ps(v, dvdy);
            const __m128 row1 = splatshape::scaled<Shape>(u, v, terms);
            u = _mm_add_ps(u, dudy);
            v = _mm_add_ps(v, dvdy);
            // The column and row parts are kept as separate pieces of the tiled index and joined
            // by OR, which requires that they share no bits. The index names the first pixel of
            // the 4x2 block.
            rule.blend(pixels, x | y, row0, row1);
            y = cover.nextPair(y);
        }
        group.u = _mm_add_ps(group.u, groupStepU);
        group.v = _mm_add_ps(group.v, groupStepV);
        x = cover.nextGroup(x);
    }
}

// Expands to one loop per shape in ascending order, so the position in the table is the shape
// number.
template <typename Rule, size_t... Shapes>
constexpr std::array<SplatLoop, kSplatShapeCount> shapeLoops(std::index_sequence<Shapes...>) {
    return {&drawShapeSplat<Rule, Shapes>...};
}

template <typename Rule>
void renderShapeSplats(KernelTask* task) {
    static constexpr std::array<SplatLoop, kSplatShapeCount> loops =
        shapeLoops<Rule>(std::make_index_sequence<kSplatShapeCount>{});
    const KernelJob* job = task->job;
    const SplatParams* params = jobParams<SplatParams>(job);
    const TiledImage* out = job->output;
    // No shape exists past 15; the table has no entry for it.
    if (!splatImageFits(out, Rule::format) || params->shapeOrMaxLevel >= kSplatShapeCount) return;
    const SplatLoop loop = loops[params->shapeOrMaxLevel];
    const TiledStepMasks masks = tiledStepMasks(out->log2Width, out->log2Height);
    SplatStripCover cover;
    // Splats are drawn in array order, which matters for the over rules, where a later splat
    // covers earlier ones. The cover is refilled for each splat and used only when the call
    // reports true.
    for (const Splat* s = params->firstSplat; s < params->endSplat; ++s)
        if (splatStripCover(*s, params->stripBegin, params->stripEnd, out->log2Width, masks, &cover))
            loop(out->pixels, *s, cover);
}

}  // namespace

void renderShapeSplatsAddL16(KernelTask* task) { renderShapeSplats<AddL16>(task); }
void renderShapeSplatsAddL32F(KernelTask* task) { renderShapeSplats<AddL32F>(task); }
void renderShapeSplatsAddRgba8(KernelTask* task) { renderShapeSplats<AddRgba8>(task); }
void renderShapeSplatsAddRgba32F(KernelTask* task) { renderShapeSplats<AddRgba32F>(task); }
void renderShapeSplatsMaxL16(KernelTask* task) { renderShapeSplats<MaxL16>(task); }
void renderShapeSplatsMaxL32F(KernelTask* task) { renderShapeSplats<MaxL32F>(task); }
void renderShapeSplatsOverRgba8(KernelTask* task) { renderShapeSplats<OverRgba8>(task); }
void renderShapeSplatsOverRgba32F(KernelTask* task) { renderShapeSplats<OverRgba32F>(task); }

void registerKernelsFamily12() {
    // The position is the entry number, so the order must not change. Each run of four goes L16,
    // L32F, Rgba8, Rgba32F; for example, entry 6 is the over rule on Rgba8. Entries 8 to 15 are
    // the image splats, nearest before bilinear.
    const KernelEntry entries[16] = {
        renderShapeSplatsAddL16,         renderShapeSplatsAddL32F,        renderShapeSplatsAddRgba8,
        renderShapeSplatsAddRgba32F,     renderShapeSplatsMaxL16,         renderShapeSplatsMaxL32F,
        renderShapeSplatsOverRgba8,      renderShapeSplatsOverRgba32F,    renderImageSplatsNearestL16,
        renderImageSplatsNearestL32F,    renderImageSplatsNearestRgba8,   renderImageSplatsNearestRgba32F,
        renderImageSplatsBilinearL16,    renderImageSplatsBilinearL32F,   renderImageSplatsBilinearRgba8,
        renderImageSplatsBilinearRgba32F,
    };
    KernelDescriptor* table = kernelFamilyTable(KernelFamilySplat);
    for (uint32_t i = 0; i < 16; ++i) table[i] = KernelDescriptor{entries[i], {0, 0}};
}

}  // namespace quorvelin
