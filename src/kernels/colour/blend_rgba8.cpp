// RGBA 8-bit blend bodies: bytes widened as v * 257, 15-bit weights, the high
// half of 16 x 16-bit products.
#include <emmintrin.h>

#include <cstring>

#include "kernels/colour/blend.h"
#include "kernels/colour/blend_internal.h"
#include "kernels/colour/blend_rgba8_lanes.h"
#include "kernels/image/simd.h"
#include "platform/platform.h"

namespace quorvelin {
namespace {

using blend::TileFrame;

// Runs one RGBA 8-bit tile through a blend mode and supplies the SSE2 loops that do it. A public
// entry point calls bodyRgba8 with its mode as a compile-time row; that asks beginTile for the
// buffers, settles the tile mode, reduces mask and opacity to one set of weights, and calls a loop
// from the table picked for the processor. Plain copies bypass the table. With alpha compositing
// the loop writes unweighted colours first and the composite pass then reads them from the output,
// so those two calls cannot be swapped. Clipping comes last.
constexpr uint32_t nearestRoot(uint64_t n) {
    uint64_t k = 0;
    while ((2 * k + 1) * (2 * k + 1) <= 4 * n) ++k;  // (k + 0.5)^2 <= n
    return static_cast<uint32_t>(k);
}
struct SqrtTable {
    uint32_t v[256];
    constexpr SqrtTable() : v() {
        // k carries over from one entry to the next, which works because n never decreases. The
        // whole table then takes about 65535 steps of constant evaluation instead of a fresh
        // search per entry. Entry 255 is exactly 65535, so the values fit a 16-bit lane.
        uint64_t k = 0;
        for (uint32_t i = 0; i < 256; ++i) {
            const uint64_t n = 16842495ull * i;  // (65535^2 / 255) * i
            while ((2 * k + 1) * (2 * k + 1) <= 4 * n) ++k;
            v[i] = static_cast<uint32_t>(k);
        }
    }
};
// The root is about 4103.96, so this also tells rounding from truncation, which would give 4103.
static_assert(nearestRoot(16842495ull) == 4104, "first root");

}  // namespace

constexpr SqrtTable kSqrtTable{};
// The macros spell out 256 constant expressions, so the array is ready before any run-time
// initialisation. The extern declaration in the lanes header gives this const array external
// linkage.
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

// Two pixels per vector: eight 16-bit lanes holding byte values.
struct Sse2 {
    using V = __m128i;
    using F = __m128;
    // A loaded vector holds four byte pixels, which become two vectors of eight lanes once
    // unpacked.
    static constexpr uint32_t kLanes16 = 8, kPixels = 4;
    static V add16(V a, V b) { return _mm_add_epi16(a, b); }
    static V sub16(V a, V b) { return _mm_sub_epi16(a, b); }
    static V mulhi(V a, V b) { return _mm_mulhi_epu16(a, b); }
    static V mullo(V a, V b) { return _mm_mullo_epi16(a, b); }
    static V shl16(V a, int n) { return _mm_slli_epi16(a, n); }
    static V shr16(V a, int n) { return _mm_srli_epi16(a, n); }
    // The comparison is signed, so operands must stay below 0x8000; byte values do.
    static V cmpgt16(V a, V b) { return _mm_cmpgt_epi16(a, b); }
    static V cmpeq16(V a, V b) { return _mm_cmpeq_epi16(a, b); }
    static V min16(V a, V b) { return _mm_min_epi16(a, b); }
    static V max16(V a, V b) { return _mm_max_epi16(a, b); }
    static V subsu16(V a, V b) { return _mm_subs_epu16(a, b); }
    // Signed saturation stops at 32767, which a later shift by 7 turns into 255.
    static V adds16(V a, V b) { return _mm_adds_epi16(a, b); }
    static V addsu16(V a, V b) { return _mm_adds_epu16(a, b); }
    static V and_(V a, V b) { return _mm_and_si128(a, b); }
    static V or_(V a, V b) { return _mm_or_si128(a, b); }
    static V andnot(V a, V b) { return _mm_andnot_si128(a, b); }
    static V k16(int v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
    static V zero() { return _mm_setzero_si128(); }
    static V splatAlpha(V v) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xff), 0xff); }
    static V alphaLanes() { return _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0); }
    // Zero extension before the signed conversion keeps lanes of 0x8000 and above positive.
    static F lowFloats(V v) { return _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, _mm_setzero_si128())); }
    static F highFloats(V v) { return _mm_cvtepi32_ps(_mm_unpackhi_epi16(v, _mm_setzero_si128())); }
    static F setf(float x) { return _mm_set1_ps(x); }
    static F fadd(F a, F b) { return _mm_add_ps(a, b); }
    static F fmul(F a, F b) { return _mm_mul_ps(a, b); }
    // An approximate reciprocal, infinite for 0, so callers replace or mask zero divisors. An
    // exact division could change output bytes near a rounding boundary.
    static F frcp(F a) { return _mm_rcp_ps(a); }
    static V truncPack(F lo, F hi) { return _mm_packs_epi32(_mm_cvttps_epi32(lo), _mm_cvttps_epi32(hi)); }
    static void storeAligned(uint16_t* p, V v) { _mm_store_si128(reinterpret_cast<V*>(p), v); }
    static V loadAligned(const uint16_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
    static V load(const uint8_t* p) { return simd::load(p); }
    static void store(uint8_t* p, V v) { simd::store(p, v); }
    static V unpackLow(V x) { return _mm_unpacklo_epi8(x, _mm_setzero_si128()); }
    static V unpackHigh(V x) { return _mm_unpackhi_epi8(x, _mm_setzero_si128()); }
    static V addsu8(V a, V b) { return _mm_adds_epu8(a, b); }
    static V packBytes(V a, V b) { return _mm_packus_epi16(a, b); }
    static V opacityWeights(const uint16_t* w) { return _mm_loadu_si128(reinterpret_cast<const V*>(w)); }
    // The weights of four pixels as two vectors of two pixels, each weight in
    // its pixel's four lanes.
    static void pixelWeights(const uint16_t* weights, V* first, V* second) {
        const V p = simd::load64(weights);
        // For weights a, b, c, d this holds a a b b c c d d; the 32-bit unpacks then give four
        // lanes of a and b, and four of c and d.
        const V d = _mm_unpacklo_epi16(p, p);
        *first = _mm_unpacklo_epi32(d, d);
        *second = _mm_unpackhi_epi32(d, d);
    }
    // Replaces the alpha bytes of packed pixels by the background's.
    static V backgroundAlpha(V pixels, V background) {
        const V alpha = simd::set32(0xff000000u);
        return _mm_or_si128(_mm_andnot_si128(alpha, pixels), _mm_and_si128(alpha, background));
    }
    static V alphaBytes() { return simd::set32(0xff000000u); }
    static bool same(V a, V b) { return _mm_movemask_epi8(_mm_cmpeq_epi8(a, b)) == 0xffff; }
};

using L = rgba8::Lanes<Sse2>;
constexpr blend::Rgba8Loops kLoops = L::table();

// Output and foreground with the background's alpha bytes.
void copyWithBackgroundAlpha(void* out, const void* source, const void* background) {
    auto* o = static_cast<uint8_t*>(out);
    const auto* s = static_cast<const uint8_t*>(source);
    const auto* b = static_cast<const uint8_t*>(background);
    // Covers 256 pixels of four bytes. A block is read before it is written, so out may be the
    // same buffer as source, as copyBackgroundAlphaRgba8 needs.
    for (uint32_t i = 0; i < 1024; i += 16)
        simd::store(o + i, Sse2::backgroundAlpha(simd::load(s + i), simd::load(b + i)));
}

template <uint32_t Row>
void bodyRgba8(KernelTask* task) {
    TileFrame t;
    if (!blend::beginTile(task, blend::VariantRgba8, &t)) return;
    const blend::Rgba8Loops& code = blend::rgba8Loops();
    // The foreground scan is passed as a callable, so its cost is paid only if colourTileMode
    // invokes it.
    uint32_t m = blend::colourTileMode<Row>(t.mode, [&] { return code.scan(t.foreground); });
    const bool keepAlpha = m & BlendOptionKeepBackgroundAlpha;
    if (m & BlendOptionCopyForeground) {
        if (keepAlpha)
            copyWithBackgroundAlpha(t.out, t.foreground, t.background);
        else
            blend::copyTile(t.out, t.foreground, 1024);
    } else if (m & BlendOptionCopyBackground) {
        blend::copyTile(t.out, t.background, 1024);
    } else {
        alignas(16) uint16_t scratch[256];
        const uint16_t* weights = nullptr;
        // Step 0 reuses one opacity vector for the whole tile; step 1 reads one weight per pixel.
        uint32_t step = 0;
        const auto* opacity = reinterpret_cast<const uint16_t*>(t.params->opacityVector);
        if ((m & BlendOptionHasMask) && (m & BlendOptionPartialOpacity)) {
            const auto* mask = static_cast<const uint8_t*>(t.mask);
            const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(opacity));
            // Doubling the opacity makes the high half equal (mask + 1) * opacity >> 15. The added
            // 1 keeps a full mask neutral: 32768 * 65534 >> 16 is 32767 for full opacity, and a
            // mask of 0 still gives 0.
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
        // From here both sources count as a mask. This has to follow the choice of weights, which
        // still needs to tell the two flags apart.
        if (m & BlendOptionPartialOpacity) m = (m & ~uint32_t{BlendOptionPartialOpacity}) | BlendOptionHasMask;
        const bool weighted = m & BlendOptionHasMask;
        const bool translucent = m & BlendOptionForegroundTranslucent;
        // Compositing takes the unweighted case even when weights exist, because composite applies
        // them itself; weighting here as well would count them twice.
        uint32_t colourCase;
        if (m & BlendOptionAlphaComposite)
            colourCase = rgba8::CaseUnweighted;
        else if (m & BlendOptionForegroundAlphaWeight)
            colourCase = weighted ? rgba8::CaseAlphaAndWeight : rgba8::CaseAlphaWeight;
        else if (weighted)
            colourCase = translucent ? rgba8::CaseWeightedTranslucent : rgba8::CaseWeighted;
        else
            colourCase = translucent ? rgba8::CaseTranslucent : rgba8::CaseUnweighted;
        // Compositing writes the alpha last: the background's goes in there.
        const bool compositing = m & BlendOptionAlphaComposite;
        const bool loopKeepsAlpha = keepAlpha && !compositing;
        // For a composited copy the blended colour is the foreground, which composite reads
        // directly, so no first pass is needed.
        if (!(Row == BlendModeCopy && compositing)) {
            // Combinations that loopExists rejects are null in the table.
            if (const blend::Rgba8Loop loop = code.loop[Row][colourCase][loopKeepsAlpha])
                loop(t, weights, step);
        }
        if (compositing) code.composite(m, Row, t.out, t.background, t.foreground, weights, step, keepAlpha);
    }
    // Comes after every branch that writes the output, so copied tiles are clipped too.
    if (m & BlendOptionClipRect) restoreOutsideRectRgba8(t.out, t.background, t.rect);
}

}  // namespace

const blend::Rgba8Loops& blend::rgba8LoopsSse2() { return kLoops; }
// The feature test keeps AVX2 loops from being called on a processor without them.
const blend::Rgba8Loops& blend::rgba8Loops() {
    return (probeProcessorFeatures() & ProcessorFeatureAvx2) ? rgba8LoopsAvx2() : rgba8LoopsSse2();
}

void copyBackgroundAlphaRgba8(void* out, const void* background) { copyWithBackgroundAlpha(out, out, background); }

// Except for the copy row, out must already hold the unweighted blended colours, which are
// overwritten in place. The composited alpha is written, not the background's.
void compositeBlendAlphaRgba8(uint32_t tileMode, uint32_t row, void* out, const void* background,
                              const void* foreground, const uint16_t* weights, uint32_t weightStep) {
    blend::rgba8Loops().composite(tileMode, row, out, background, foreground, weights, weightStep, false);
}

// Passing the row as a template argument gives each mode its own body, with the row tests resolved
// at compile time.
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
