// The RGBA 8-bit blend arithmetic in 16-bit lanes, written once over a lane
// width: W supplies the vector type and its lane-wise operations (SSE2 with
// two pixels per vector, AVX2 with four). Every operation gives the same
// per-lane result at either width, so both widths give the same bytes.
// Everything here has internal linkage: each file instantiates it under its
// own target options and no copy is shared between them. No lambdas: they do
// not take the including file's target.
#pragma once

#include <cstdint>
#include <utility>

#include "kernels/colour/blend.h"
#include "kernels/colour/blend_internal.h"

namespace quorvelin {

// Entry i: the integer nearest to 65535 * sqrt(i / 255).
extern const uint32_t softLightSqrtTable[256];

namespace rgba8 {

// Computes blended colours and alphas in 16-bit lanes and collects the loops in a table indexed by
// row, colour case and whether the background alpha is kept. A loop unpacks bytes, fetches
// weights, lets pixelPair choose the formulas, then packs and stores. composite is a separate pass
// that mixes blend, foreground and background by their alphas, reading the blend from the output
// except for the copy row. Weights run from 0 to 32767; a step of 0 means one vector of them
// serves the whole tile.
enum ColourCase : uint32_t {
    CaseUnweighted,           // B, alpha 255
    CaseTranslucent,          // B, union alpha
    CaseWeighted,             // colour and alpha by w
    CaseWeightedTranslucent,  // colour by w, alpha by w * a_f
    // loopExists tests for this value or above, so the cases weighted by foreground alpha must
    // stay last.
    CaseAlphaWeight,          // colour and alpha by a_f
    CaseAlphaAndWeight,       // colour and alpha by w * a_f
};

namespace {

// The combinations a body runs; the others are never instantiated.
constexpr bool loopExists(uint32_t row, uint32_t colourCase) {
    // CopyAllChannels gets a loop for CaseWeighted alone; PremultipliedOver gets CaseTranslucent
    // and the two cases weighted by w. Other rows get all six.
    const bool plain = row == BlendModeCopyAllChannels || row == BlendModePremultipliedOver;
    if (row == BlendModeCopyAllChannels && colourCase != CaseWeighted) return false;
    return !(plain && (colourCase == CaseUnweighted || colourCase >= CaseAlphaWeight));
}


// The base depends on W, so unqualified lookup would not find its members; the using declarations
// bring them in. Operations left out of that list are called as W:: below.
template <class W>
struct Lanes : W {
    using V = typename W::V;
    using F = typename W::F;
    using W::add16, W::sub16, W::mulhi, W::mullo, W::shl16, W::shr16, W::cmpgt16, W::cmpeq16, W::min16,
        W::max16, W::subsu16, W::adds16, W::addsu16, W::addsu8, W::and_, W::or_, W::andnot, W::k16, W::zero, W::splatAlpha,
        W::alphaLanes, W::lowFloats, W::highFloats, W::setf, W::fadd, W::fmul, W::frcp, W::truncPack;

    // Mask lanes must be all ones or all zeros, as the comparisons produce; other masks would mix
    // bits of a and b.
    static V vsel(V mask, V a, V b) { return or_(and_(mask, a), andnot(mask, b)); }
    static V widen(V x) { return or_(x, shl16(x, 8)); }  // x * 257
    // For x = 255 and w = 32767 the high half is 32766, and the shift by 7 gives 255, so full
    // weight loses nothing.
    static V vscale(V x, V w) { return shr16(mulhi(widen(x), w), 7); }
    // Moves b towards t with unsigned multiplies only. The difference is taken modulo 256, and w
    // is subtracted again where t is below b. With b = 200, t = 100, w = 32767: d is 156, the
    // product 20045, minus w and masked 20046, shifted 156, and 200 + 156 wraps to 100.
    static V vlerp(V b, V t, V w) {
        const V d = and_(sub16(t, b), k16(255));
        const V v = sub16(mulhi(widen(d), w), and_(cmpgt16(b, t), w));
        return and_(add16(b, shr16(and_(v, k16(0x7fff)), 7)), k16(255));
    }
    // 255 is neutral: 128 by 255 gives 32896 * 65535 >> 16 = 32895, and the shift by 8 returns
    // 128.
    static V vproduct(V x, V y) { return shr16(mulhi(widen(x), widen(y)), 8); }
    static V vmin255(V x) { return min16(x, k16(255)); }
    static V vinv(V x) { return sub16(k16(255), x); }
    // Adds the foreground's share of what the background leaves uncovered: 128 and 128 give 128 +
    // 63 = 191.
    static V vunion(V ab, V af) { return vmin255(add16(ab, vproduct(vinv(ab), af))); }
    static V vweightedAlpha(V ab, V w) { return add16(ab, vscale(vinv(ab), w)); }
    // Doubles a half-range byte so that 127 reaches 255 (254 + 1). Inputs above 127 leave the byte
    // range, so such results must be discarded.
    static V vdouble(V x) { return add16(add16(x, x), shr16(x, 6)); }
    static V vscreen(V x, V y, V w) { return shr16(mulhi(mulhi(widen(x), w), widen(y)), 7); }
    // The added 1 preserves full weight: alpha 255 with w = 32767 gives 32767, where a plain
    // product would give 32766.
    static V vcoverage(V af, V w) { return mulhi(widen(af), add16(w, k16(1))); }
    // Equals vcoverage at full weight: 255 becomes 32640 + 127 = 32767, and 128 becomes 16448.
    static V valpha15(V af) { return add16(shl16(af, 7), shr16(af, 1)); }
    // trunc(x + 0.5), packed with signed saturation.
    static V roundPack(F lo, F hi) {
        const F half = setf(0.5f);
        return truncPack(fadd(lo, half), fadd(hi, half));
    }

    static V vdivide(V b, V f) {
        // A zero divisor is computed as 255 over 255, whatever b is, which keeps infinities out of
        // the lanes.
        const V isZero = cmpeq16(f, zero());
        const V fp = vsel(isZero, k16(255), f), bp = vsel(isZero, k16(255), b);
        const F r = setf(blend::r255());
        const V q = roundPack(fmul(frcp(fmul(lowFloats(fp), r)), lowFloats(bp)),
                              fmul(frcp(fmul(highFloats(fp), r)), highFloats(bp)));
        // Large quotients have already saturated at 32767, so they are still positive for this
        // signed minimum.
        return vmin255(q);
    }
    // 15-bit weighted quotient plus background share, >> 7; fp and bp already
    // replaced where the divisor is 0.
    static V vdivideWeighted(V b, V fp, V bp, V w) {
        const V f16 = widen(fp), b16 = widen(bp);
        const V q = roundPack(fmul(fmul(frcp(lowFloats(f16)), lowFloats(b16)), lowFloats(w)),
                              fmul(fmul(frcp(highFloats(f16)), highFloats(b16)), highFloats(w)));
        const V share = mulhi(sub16(k16(0x8000), w), widen(b));
        // The saturating sum is the upper limit here. With b = 200, fp = 50 and w = 16384 the
        // quotient part is near 65536, packs to 32767, and the shift gives 255.
        return shr16(adds16(q, share), 7);
    }
    static V voverlay(V b, V f) {
        const V low = cmpgt16(k16(128), b);
        // Both formulas are evaluated in every lane. The one not chosen may have doubled a value
        // above 127, and the select drops it.
        return vsel(low, vproduct(f, vdouble(b)), vinv(vproduct(vinv(f), vdouble(vinv(b)))));
    }
    static V vsoftLight(V b, V f) {
        const V low = cmpgt16(k16(128), f);
        // Selecting before doubling keeps the operand at 127 or less. The result is the share of
        // plain b: f = 127 or 128 gives 65535 and returns b, while f = 0 gives b squared and f =
        // 255 the square root.
        const V o16 = widen(vdouble(vsel(low, f, vinv(f))));
        const V b16 = widen(b);
        alignas(32) uint16_t lane[W::kLanes16];
        W::storeAligned(lane, b);
        // Neither width has a lookup instruction in use here, so lanes go through memory one by
        // one. b must hold byte values, since they index a 256-entry table.
        for (uint32_t k = 0; k < W::kLanes16; ++k) lane[k] = static_cast<uint16_t>(softLightSqrtTable[lane[k]]);
        const V s = vsel(low, mulhi(b16, b16), W::loadAligned(lane));
        const V t = addsu16(mulhi(s, sub16(k16(-1), o16)), mulhi(b16, o16));
        return shr16(t, 8);
    }

    template <uint32_t Row>
    static V vblend(V b, V f) {
        if constexpr (Row == BlendModeCopy) return f;
        if constexpr (Row == BlendModeAdd) return vmin255(add16(b, f));
        if constexpr (Row == BlendModeSubtract) return subsu16(b, f);
        if constexpr (Row == BlendModeMultiply) return vproduct(f, b);
        // Lanes are signed here: b = 30 and f = 100 give 30 + 200 - 255 = -25, which the maximum
        // lifts to 0 before the upper cap.
        if constexpr (Row == BlendModeAddSub) return vmin255(max16(add16(b, sub16(add16(f, f), k16(255))), zero()));
        if constexpr (Row == BlendModeMax) return max16(b, f);
        if constexpr (Row == BlendModeMin) return min16(b, f);
        if constexpr (Row == BlendModeDivide) return vdivide(b, f);
        if constexpr (Row == BlendModeOverlay) return voverlay(b, f);
        if constexpr (Row == BlendModeScreen) return vmin255(add16(b, vproduct(f, vinv(b))));
        if constexpr (Row == BlendModeSoftLight) return vsoftLight(b, f);
        // Reached by rows without a formula above; pixelPair handles CopyAllChannels and
        // PremultipliedOver before calling this.
        return b;
    }

    template <uint32_t Row>
    static V vweighted(V b, V f, V w) {
        // A weight of 0 must return b unchanged in these formulas, and the row's effect grows with
        // w.
        if constexpr (Row == BlendModeCopy) return vlerp(b, f, w);
        if constexpr (Row == BlendModeAdd) return vmin255(add16(b, vscale(f, w)));
        if constexpr (Row == BlendModeSubtract) return subsu16(b, vscale(f, w));
        if constexpr (Row == BlendModeMultiply) {
            // Subtracts what multiplying would remove, so f = 255 leaves b exactly. The product is
            // at most 65025, and adding its 128th part gives 65533, still within 16 unsigned bits.
            const V x = mullo(vinv(f), b);
            return subsu16(b, shr16(mulhi(add16(x, shr16(x, 7)), w), 7));
        }
        if constexpr (Row == BlendModeAddSub) {
            // vscale takes a byte magnitude, so the sign is handled apart: f = 100 gives t = -55,
            // and 55 is scaled and then subtracted.
            const V up = cmpgt16(f, k16(127));
            const V t = sub16(add16(f, f), k16(255));
            const V d = vscale(vsel(up, t, sub16(zero(), t)), w);
            return vsel(up, vmin255(add16(b, d)), subsu16(b, d));
        }
        if constexpr (Row == BlendModeMax) return add16(b, vscale(sub16(max16(b, f), b), w));
        // The minimum lies at or below b, so this uses vlerp, which handles a falling difference;
        // the maximum row can scale its rise directly.
        if constexpr (Row == BlendModeMin) return vlerp(b, min16(b, f), w);
        if constexpr (Row == BlendModeDivide) {
            const V isZero = cmpeq16(f, zero());
            const V q = vdivideWeighted(b, vsel(isZero, k16(255), f), vsel(isZero, k16(255), b), w);
            // A zero divisor forces 255 at any nonzero weight, however small. Weight 0 is excluded
            // so that an untouched pixel keeps its background.
            const V forced = andnot(cmpeq16(w, zero()), isZero);
            return vsel(forced, k16(255), q);
        }
        if constexpr (Row == BlendModeOverlay) return vlerp(b, voverlay(b, f), w);
        if constexpr (Row == BlendModeScreen) return vmin255(add16(b, vscreen(f, vinv(b), w)));
        if constexpr (Row == BlendModeSoftLight) return vlerp(b, vsoftLight(b, f), w);
        return b;
    }

    // The weighted alpha in every lane, from the background alpha lanes ab.
    template <uint32_t Row>
    static V vweightedAlphaRow(V ab, V w) {
        // Multiply, Divide and Screen reuse the arithmetic of their colour formula, so alpha
        // rounds the same way. Whichever branch runs, alpha moves from ab towards 255 as w grows.
        if constexpr (Row == BlendModeMultiply) {
            const V y = mullo(vinv(ab), k16(255));
            return add16(ab, shr16(mulhi(add16(y, shr16(y, 7)), w), 7));
        }
        if constexpr (Row == BlendModeDivide) return vdivideWeighted(ab, k16(255), k16(255), w);
        if constexpr (Row == BlendModeScreen) return vmin255(add16(ab, vscreen(k16(255), vinv(ab), w)));
        return vweightedAlpha(ab, w);
    }

    template <bool KeepAlpha>
    static V withAlpha(V alpha, V colour) {
        // The alpha lanes may hold anything here, because loop overwrites those bytes after
        // packing.
        if constexpr (KeepAlpha) return colour;
        return vsel(alphaLanes(), alpha, colour);
    }
    // Pixels of the body's result, in 16-bit lanes; without their alpha lanes
    // when the background alpha replaces them.
    template <uint32_t Row, uint32_t Case, bool KeepAlpha>
    static V pixelPair(V bv, V fv, V w) {
        const V ab = splatAlpha(bv), af = splatAlpha(fv);
        if constexpr (Row == BlendModeCopyAllChannels) {
            // Alpha is interpolated like the colours, so KeepAlpha plays no part until loop stores
            // the pixels.
            return vlerp(bv, fv, w);
        } else if constexpr (Row == BlendModePremultipliedOver) {
            if constexpr (Case == CaseTranslucent) {
                return withAlpha<KeepAlpha>(vunion(ab, af), vmin255(add16(fv, vproduct(bv, vinv(af)))));
            } else {
                // The foreground is scaled by w alone, being premultiplied, while the background
                // gives way by w times the foreground alpha. The same sum produces the alpha
                // lanes, so withAlpha is not used.
                const V wb = Case == CaseWeightedTranslucent ? vcoverage(af, w) : w;
                return shr16(adds16(mulhi(sub16(k16(0x8000), wb), widen(bv)), mulhi(add16(w, k16(1)), widen(fv))), 7);
            }
        } else if constexpr (Case == CaseUnweighted) {
            return withAlpha<KeepAlpha>(k16(255), vblend<Row>(bv, fv));
        } else if constexpr (Case == CaseTranslucent) {
            return withAlpha<KeepAlpha>(vunion(ab, af), vblend<Row>(bv, fv));
        } else {
            // wc weights the colour and wa the alpha; they differ only in CaseWeightedTranslucent.
            V wc = w, wa = w;
            if constexpr (Case == CaseWeightedTranslucent) wa = vcoverage(af, w);
            if constexpr (Case == CaseAlphaWeight) wc = wa = valpha15(af);
            if constexpr (Case == CaseAlphaAndWeight) wc = wa = vcoverage(af, w);
            return withAlpha<KeepAlpha>(vweightedAlphaRow<Row>(ab, wa), vweighted<Row>(bv, fv, wc));
        }
    }

    // W::kPixels pixels per step, as two vectors in 16-bit lanes; the
    // background alpha, when it is kept, is written here rather than by a
    // second pass.
    template <uint32_t Row, uint32_t Case, bool KeepAlpha>
    static void loop(const blend::TileFrame& t, const uint16_t* weights, uint32_t step) {
        const auto* b = static_cast<const uint8_t*>(t.background);
        const auto* f = static_cast<const uint8_t*>(t.foreground);
        auto* o = static_cast<uint8_t*>(t.out);
        // Without weights this is zero and merely fills the argument, as the unweighted cases
        // ignore it.
        const V opacity = weights && step == 0 ? W::opacityWeights(weights) : zero();
        for (uint32_t i = 0; i < 256; i += W::kPixels) {
            // Both inputs are loaded before the store at the same offset, so the output may be the
            // very buffer of either input.
            const V bq = W::load(b + 4 * i), fq = W::load(f + 4 * i);
            V w0 = opacity, w1 = opacity;
            if (step) W::pixelWeights(weights + i, &w0, &w1);
            const V r0 = pixelPair<Row, Case, KeepAlpha>(W::unpackLow(bq), W::unpackLow(fq), w0);
            const V r1 = pixelPair<Row, Case, KeepAlpha>(W::unpackHigh(bq), W::unpackHigh(fq), w1);
            const V r = W::packBytes(r0, r1);
            W::store(o + 4 * i, KeepAlpha ? W::backgroundAlpha(r, bq) : r);
        }
    }

    // n / ao in 15 bits, 0 where ao is 0.
    static V coefficient(V n, V empty, F rLo, F rHi, F scale15) {
        // Where ao is 0 the reciprocal is infinite and the conversion yields no usable integer, so
        // those lanes are cleared afterwards.
        return andnot(empty, roundPack(fmul(fmul(lowFloats(n), rLo), scale15), fmul(fmul(highFloats(n), rHi), scale15)));
    }
    // One vector of composited pixels in 16-bit lanes; every lane of a pixel
    // carries that pixel's alphas and coefficients.
    static V compositePair(uint32_t row, bool weighted, bool translucent, V bv, V fv, V Bv, V w) {
        const V lanes = alphaLanes();
        const V one = k16(1);
        const F scale15 = setf(32767.0f);
        const V ab16 = widen(splatAlpha(bv)), af = splatAlpha(fv);
        const V ab15 = shr16(ab16, 1);
        // An opaque foreground needs no division: the result runs from the foreground at
        // background alpha 0 to the blended colour at 255.
        if (!weighted && !translucent) return vsel(lanes, k16(255), vlerp(fv, Bv, ab15));
        V as, x, ao, abRef, alpha;
        const V uncovered = sub16(k16(-1), ab16);
        if (!weighted) {
            as = widen(af);
            // This branch holds alphas on a scale up to 65535, the weighted one up to 32767.
            // Coefficients are ratios, so either works as long as x, ao and abRef share a scale;
            // the final alpha shift is 8 or 7 accordingly.
            x = mulhi(as, ab16);
            // Byte-wise saturating sum; its high byte is the union alpha.
            ao = addsu8(mulhi(uncovered, as), ab16);
            abRef = ab16;
            alpha = shr16(ao, 8);
        } else {
            as = translucent ? vcoverage(af, w) : w;
            const V as1 = add16(as, one);
            x = mulhi(as1, ab16);
            ao = adds16(mulhi(uncovered, as1), ab15);
            abRef = ab15;
            alpha = shr16(ao, 7);
        }
        const V empty = cmpeq16(ao, zero());
        const F rLo = frcp(lowFloats(ao)), rHi = frcp(highFloats(ao));
        V colour;
        if (row == BlendModeCopy) {
            // With blend and foreground equal, one coefficient is enough. If both alphas are 0, t
            // is 0 and the background colour survives under alpha 0.
            const V t = coefficient(as, empty, rLo, rHi, scale15);
            colour = adds16(mulhi(add16(t, one), widen(fv)), mulhi(sub16(k16(0x8000), t), widen(bv)));
        } else {
            // k1 weighs the blend where both layers cover, k2 the foreground where the background
            // does not, and k3 takes the rest. Background alpha 255 with foreground alpha 128
            // gives k1 near 16447, k2 = 0 and k3 near 16321.
            const V k1 = coefficient(x, empty, rLo, rHi, scale15);
            const V k2 = coefficient(subsu16(ao, abRef), empty, rLo, rHi, scale15);
            // The saturating sum is at most 32767, so k3 is at least 1 and cannot wrap.
            const V k3 = sub16(k16(0x8000), adds16(k1, k2));
            colour = adds16(adds16(mulhi(add16(k1, one), widen(Bv)), mulhi(add16(k2, one), widen(fv))),
                            mulhi(k3, widen(bv)));
        }
        return vsel(lanes, alpha, shr16(colour, 7));
    }

    // The compositing tail over the blended output; with keepAlpha the
    // background alpha is written instead of the composited one.
    static void composite(uint32_t tileMode, uint32_t row, void* out, const void* background, const void* foreground,
                          const uint16_t* weights, uint32_t weightStep, bool keepAlpha) {
        auto* o = static_cast<uint8_t*>(out);
        const auto* b = static_cast<const uint8_t*>(background);
        const auto* f = static_cast<const uint8_t*>(foreground);
        // Null weights select the unweighted formulas even if a weight flag is set.
        const bool weighted = (tileMode & (BlendOptionHasMask | BlendOptionPartialOpacity)) && weights;
        const bool translucent = tileMode & BlendOptionForegroundTranslucent;
        const V opacity = weighted && weightStep == 0 ? W::opacityWeights(weights) : zero();
        for (uint32_t i = 0; i < 256; i += W::kPixels) {
            const V bq = W::load(b + 4 * i), fq = W::load(f + 4 * i);
            // Outside the copy row, out is an input as well and must hold the blended colours on
            // entry.
            const V Bq = row == BlendModeCopy ? fq : W::load(o + 4 * i);
            V w0 = opacity, w1 = opacity;
            if (weighted && weightStep) W::pixelWeights(weights + i, &w0, &w1);
            const V r0 = compositePair(row, weighted, translucent, W::unpackLow(bq), W::unpackLow(fq),
                                       W::unpackLow(Bq), w0);
            const V r1 = compositePair(row, weighted, translucent, W::unpackHigh(bq), W::unpackHigh(fq),
                                       W::unpackHigh(Bq), w1);
            const V r = W::packBytes(r0, r1);
            W::store(o + 4 * i, keepAlpha ? W::backgroundAlpha(r, bq) : r);
        }
    }

    // 0 mixed, 1 every foreground alpha 255, 2 every one 0.
    static uint32_t scan(const void* foreground) {
        const auto* f = static_cast<const uint8_t*>(foreground);
        const V alpha = W::alphaBytes();
        // The AND stays at 255 only if no alpha has a clear bit, the OR at 0 only if none has a
        // set bit. A single 254 among 255s fails both tests and gives 0.
        V all = alpha, any = zero();
        for (uint32_t i = 0; i < 1024; i += 4 * W::kPixels) {
            const V v = and_(W::load(f + i), alpha);
            all = and_(all, v);
            any = or_(any, v);
        }
        if (W::same(all, alpha)) return 1;
        if (W::same(any, zero())) return 2;
        return 0;
    }

    template <uint32_t Row, uint32_t Case>
    static constexpr void fill(blend::Rgba8Loops& table) {
        // Rejected combinations keep the null pointer from the table's value-initialisation, which
        // the caller tests before calling.
        if constexpr (loopExists(Row, Case)) {
            table.loop[Row][Case][0] = &loop<Row, Case, false>;
            table.loop[Row][Case][1] = &loop<Row, Case, true>;
        }
    }
    template <uint32_t... Row, uint32_t... Case>
    static constexpr blend::Rgba8Loops table(std::integer_sequence<uint32_t, Row...>,
                                             std::integer_sequence<uint32_t, Case...> cases) {
        blend::Rgba8Loops t{};
        t.scan = &scan;
        t.composite = &composite;
        // One call fixes a row and expands over the cases, giving every pairing of the two
        // sequences. Both tables are constexpr objects, so this lambda runs during compilation,
        // not in the blend loops.
        auto row = [&]<uint32_t R>(std::integral_constant<uint32_t, R>) { (fill<R, Case>(t), ...); };
        (row(std::integral_constant<uint32_t, Row>{}), ...);
        (void)cases;
        return t;
    }
    // Rows at or beyond kRgba8Rows get no loop. A new row also needs branches in vblend and
    // vweighted, which otherwise return the background colour.
    static constexpr blend::Rgba8Loops table() {
        return table(std::make_integer_sequence<uint32_t, blend::kRgba8Rows>{},
                     std::make_integer_sequence<uint32_t, blend::kRgba8Cases>{});
    }
};

}  // namespace
}  // namespace rgba8
}  // namespace quorvelin
