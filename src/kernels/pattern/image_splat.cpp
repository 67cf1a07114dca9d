/*
 * Composites pattern images onto one strip of a tiled output, a list of splats at a time. An entry
 * point fixes pixel format and filter, renderImageSplats checks the images and picks the loop for
 * the blend mode, and drawImageSplat walks a splat's cover in groups of four columns. For each row
 * of a group, Gathered fetches the texels, then Row samples them and blends the result into four
 * adjacent pixels. Splats are drawn in list order, so a later one blends with what the earlier
 * ones left in the output.
 */
#include "kernels/pattern/image_splat.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "core/numeric.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

// n must not be 0, for which __builtin_clz is undefined; footprintLevel returns early for 0 and 1.
inline uint32_t floorLog2(uint32_t n) { return 31u - static_cast<uint32_t>(__builtin_clz(n)); }

// trunc(min(top, x)) of four lanes, negative results (and not-a-number) 0.
inline __m128i limitedTruncate(__m128 x, __m128 top) {
    // The operand order matters: _mm_min_ps returns its second operand when either is not a
    // number, so a NaN in x survives, converts to 0x80000000 and is cleared as a negative below.
    // Swapped, it would come out as top.
    const __m128i t = _mm_cvttps_epi32(_mm_min_ps(top, x));
    return _mm_andnot_si128(_mm_cmplt_epi32(t, _mm_setzero_si128()), t);
}

// One level of the mip chain; texels outside it read as 0.
struct Level {
    // Borrowed from the image, so a Level must not outlive the image's pixels.
    const uint8_t* pixels;
    uint32_t log2Width;
    uint32_t width, height;

    explicit Level(const TiledImage* image)
        : pixels(static_cast<const uint8_t*>(image->pixels)),
          log2Width(image->log2Width),
          width(1u << image->log2Width),
          height(1u << image->log2Height) {}
    // Texel (x, y) of Bytes bytes into out, or zeros outside the level.
    template <uint32_t Bytes>
    void fetch(int32_t x, int32_t y, void* out) const {
        // The casts turn negative coordinates into huge ones, so one comparison per axis catches
        // both sides.
        if (static_cast<uint32_t>(x) >= width || static_cast<uint32_t>(y) >= height) {
            std::memset(out, 0, Bytes);
            return;
        }
        const uint64_t index = TiledPixelIndex(static_cast<uint32_t>(x), static_cast<uint32_t>(y), log2Width);
        std::memcpy(out, pixels + index * Bytes, Bytes);
    }
};

// The texels of four pixels of a row: their own (v00) and, for bilinear
// sampling, the right (v10), lower (v01) and lower right (v11) neighbours,
// with the 8-bit fractions.
template <uint32_t Bytes>
struct Gathered {
    // With nearest sampling only v00 is filled; the other three stay uninitialised, and the sample
    // functions return before loading them.
    alignas(16) uint8_t v00[4 * Bytes], v10[4 * Bytes], v01[4 * Bytes], v11[4 * Bytes];
    __m128i fx, fy;

    Gathered(const Level& level, __m128i px, __m128i py, bool nearest) {
        alignas(16) int32_t x[4], y[4];
        // The arithmetic shift floors, which keeps the fraction positive left of the image: px =
        // -64 (-0.25 texels) gives texel -1 and fraction 192, three quarters of the way to texel
        // 0.
        simd::store(x, _mm_srai_epi32(px, 8));
        simd::store(y, _mm_srai_epi32(py, 8));
        fx = _mm_and_si128(px, simd::set32(255));
        fy = _mm_and_si128(py, simd::set32(255));
        for (uint32_t i = 0; i < 4; ++i) {
            level.fetch<Bytes>(x[i], y[i], v00 + i * Bytes);
            if (nearest) continue;
            level.fetch<Bytes>(x[i] + 1, y[i], v10 + i * Bytes);
            level.fetch<Bytes>(x[i], y[i] + 1, v01 + i * Bytes);
            level.fetch<Bytes>(x[i] + 1, y[i] + 1, v11 + i * Bytes);
        }
    }
};

// a + f (b - a), single precision
inline __m128 lerpf(__m128 a, __m128 b, __m128 f) { return _mm_add_ps(a, _mm_mul_ps(f, _mm_sub_ps(b, a))); }
// f blends horizontally within the upper and the lower pair, e then blends vertically between the
// two results.
inline __m128 bilinearf(__m128 v00, __m128 v10, __m128 v01, __m128 v11, __m128 f, __m128 e) {
    return lerpf(lerpf(v00, v10, f), lerpf(v01, v11, f), e);
}
// a - mul(a, w) + mul(b, w) with mul the high half of the unsigned 16-bit
// product, modulo 2^16.
inline __m128i mix16(__m128i a, __m128i b, __m128i w) {
    // With a = 1000, b = 3000 and w = 128 x 257 = 32896 this is 1000 - 501 + 1505 = 2004. A weight
    // of 0 returns a exactly.
    return _mm_add_epi16(_mm_sub_epi16(a, _mm_mulhi_epu16(a, w)), _mm_mulhi_epu16(b, w));
}
// Gives 0 to 255/256, so a sample never takes the full value of its right or lower neighbour.
inline __m128 fraction(__m128i f) { return _mm_mul_ps(_mm_cvtepi32_ps(f), _mm_set1_ps(1.0f / 256.0f)); }
// Spreads lane i of four 32-bit lanes over the four 16-bit lanes of pixel i:
// pixels 0 and 1 in lo, 2 and 3 in hi.
inline void spreadPerPixel(__m128i v, __m128i* lo, __m128i* hi) {
    // Each lane of v must fit 16 bits, or its upper half would mix into the copy shifted up here.
    const __m128i both = _mm_or_si128(v, _mm_slli_epi32(v, 16));
    *lo = _mm_unpacklo_epi32(both, both);
    *hi = _mm_unpackhi_epi32(both, both);
}
// Copies channel 3 of each pixel, its alpha, over all four channels of that pixel.
inline __m128i alphaPerPixel16(__m128i v) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xff), 0xff); }
// The shuffle takes its selector as a compile-time constant, so a run-time index needs the switch.
inline __m128 lane(__m128 v, int i) {
    switch (i) {
        case 0: return _mm_shuffle_ps(v, v, 0x00);
        case 1: return _mm_shuffle_ps(v, v, 0x55);
        case 2: return _mm_shuffle_ps(v, v, 0xaa);
        default: return _mm_shuffle_ps(v, v, 0xff);
    }
}

// ---- Sampling and compositing of one row of four pixels, per format ---------------------
// What a splat multiplies its samples by: the intensity on grey outputs, the
// premultiplied colour (r a, g a, b a, a) on colour outputs.
struct Intensity {
    __m128 alpha;
    explicit Intensity(const Splat& s) : alpha(_mm_set1_ps(s.alpha)) {}
};
struct PremultipliedColour {
    __m128 colour;
    explicit PremultipliedColour(const Splat& s)
        : colour(_mm_setr_ps(s.red * s.alpha, s.green * s.alpha, s.blue * s.alpha, s.alpha)) {}
};

// Mode: the ImageSplatMode (grey formats look at bit 0).
template <PixelFormat F, uint32_t Mode>
struct Row;

// Destination values are treated as signed 16-bit numbers with 32767 as the top, while samples use
// the full unsigned 16-bit range until they are scaled by the intensity.
template <uint32_t Mode>
struct Row<PixelFormatL16, Mode> : Intensity {
    static constexpr uint32_t bytes = 2;
    explicit Row(const Splat& s) : Intensity(s) {}
    // Four samples in the low 16-bit lanes. Bilinear: weights of 16 bits with
    // the fraction in both bytes, sums modulo 2^16.
    static __m128i sample(const Gathered<2>& g, bool nearest) {
        const __m128i v00 = simd::load64(g.v00);
        if (nearest) return v00;
        // Widens the 8-bit fraction to a 16-bit weight: 255 x 257 = 65535. The upper half of each
        // 32-bit lane is 0 in both factors, so the 16-bit multiply leaves the lane holding just
        // the weight.
        const __m128i f = packLanes(_mm_mullo_epi16(g.fx, simd::set32(257)));
        const __m128i e = packLanes(_mm_mullo_epi16(g.fy, simd::set32(257)));
        const __m128i v10 = simd::load64(g.v10), v01 = simd::load64(g.v01), v11 = simd::load64(g.v11);
        return mix16(mix16(v00, v10, f), mix16(v01, v11, f), e);
    }
    // Packing without saturation keeps weights above 32767 intact; a plain signed pack would clamp
    // them.
    static __m128i packLanes(__m128i v) { return simd::packLow16(v, v); }
    void composite(void* pixels, size_t index, __m128i s) const {
        int16_t* p = static_cast<int16_t*>(pixels) + index;
        const __m128 sf = _mm_cvtepi32_ps(_mm_unpacklo_epi16(s, _mm_setzero_si128()));
        // The limit makes the signed pack below exact and keeps the value non-negative for the
        // signed maximum and addition.
        const __m128i v32 = limitedTruncate(_mm_mul_ps(sf, alpha), _mm_set1_ps(32767.0f));
        const __m128i v = _mm_packs_epi32(v32, v32);
        const __m128i d = simd::load64(p);
        // The sum saturates: a destination of 30000 plus a value of 10000 stays at 32767 instead
        // of wrapping to a negative number.
        simd::store64(p, (Mode & 1u) ? _mm_max_epi16(d, v) : _mm_adds_epi16(d, v));
    }
};

template <uint32_t Mode>
struct Row<PixelFormatL32F, Mode> : Intensity {
    static constexpr uint32_t bytes = 4;
    explicit Row(const Splat& s) : Intensity(s) {}
    static __m128 sample(const Gathered<4>& g, bool nearest) {
        const __m128 v00 = simd::loadf(g.v00);
        if (nearest) return v00;
        return bilinearf(v00, simd::loadf(g.v10), simd::loadf(g.v01), simd::loadf(g.v11), fraction(g.fx),
                         fraction(g.fy));
    }
    // Max keeps the destination where the value is not a number.
    void composite(void* pixels, size_t index, __m128 s) const {
        float* p = static_cast<float*>(pixels) + index;
        const __m128 v = _mm_mul_ps(s, alpha), d = simd::loadf(p);
        // _mm_max_ps returns its second operand when either one is not a number, so d has to stay
        // second.
        simd::storef(p, (Mode & 1u) ? _mm_max_ps(v, d) : _mm_add_ps(d, v));
    }
};

// RGBA 8-bit: 16-bit samples and destinations (b x 257), two pixels a vector.
template <uint32_t Mode>
struct Row<PixelFormatRgba8, Mode> : PremultipliedColour {
    static constexpr uint32_t bytes = 4;
    explicit Row(const Splat& s) : PremultipliedColour(s) {}

    struct Samples {
        __m128i lo, hi;  // pixels 0-1 and 2-3, four 16-bit channels each
    };
    // Bilinear: rows 256 V00 + fx (V10 - V00) modulo 2^16, then between the
    // rows with E = fy x 257. Nearest: V x 257.
    static Samples sample(const Gathered<4>& g, bool nearest) {
        const __m128i zero = _mm_setzero_si128(), v00 = simd::load(g.v00);
        if (nearest) {
            // Byte 255 becomes 65535, the full 16-bit range.
            const __m128i k257 = simd::set16(257);
            return {_mm_mullo_epi16(_mm_unpacklo_epi8(v00, zero), k257),
                    _mm_mullo_epi16(_mm_unpackhi_epi8(v00, zero), k257)};
        }
        const __m128i v10 = simd::load(g.v10), v01 = simd::load(g.v01), v11 = simd::load(g.v11);
        __m128i fxLo, fxHi, eLo, eHi;
        spreadPerPixel(g.fx, &fxLo, &fxHi);
        spreadPerPixel(_mm_mullo_epi16(g.fy, simd::set32(257)), &eLo, &eHi);
        const auto half = [&](__m128i a, __m128i b, __m128i c, __m128i d, __m128i fx, __m128i e) {
            // Wrap-around in b - a cancels out, because the true result lies between 0 and 65280.
            // For a = 20, b = 10, fx = 128 it is 5120 - 1280 = 3840, which is 15 x 256.
            const __m128i top = _mm_add_epi16(_mm_slli_epi16(a, 8), _mm_mullo_epi16(fx, _mm_sub_epi16(b, a)));
            const __m128i bottom = _mm_add_epi16(_mm_slli_epi16(c, 8), _mm_mullo_epi16(fx, _mm_sub_epi16(d, c)));
            return mix16(top, bottom, e);
        };
        return {half(_mm_unpacklo_epi8(v00, zero), _mm_unpacklo_epi8(v10, zero), _mm_unpacklo_epi8(v01, zero),
                     _mm_unpacklo_epi8(v11, zero), fxLo, eLo),
                half(_mm_unpackhi_epi8(v00, zero), _mm_unpackhi_epi8(v10, zero), _mm_unpackhi_epi8(v01, zero),
                     _mm_unpackhi_epi8(v11, zero), fxHi, eHi)};
    }
    // c = the sample times the premultiplied colour, limited to 65535, of one pixel.
    __m128i tinted(__m128i s16, int pixel) const {
        // The samples are unsigned, so they are widened with zeros; sign extension would turn
        // values from 32768 up negative.
        const __m128i s32 = pixel ? _mm_unpackhi_epi16(s16, _mm_setzero_si128()) : _mm_unpacklo_epi16(s16, _mm_setzero_si128());
        return limitedTruncate(_mm_mul_ps(_mm_cvtepi32_ps(s32), colour), _mm_set1_ps(65535.0f));
    }
    // Two pixels: D widened, c, k = 65535 - cA; sums saturate at 65535.
    __m128i blendTwo(__m128i dBytes, __m128i s) const {
        // Widening by 257 lets a transparent sample keep the destination. With c = 0, k is 65535
        // and the high product gives d - 1 for a non-zero d; for byte 128 that is 32895, and the
        // final shift by 8 returns 128.
        const __m128i d = _mm_mullo_epi16(dBytes, simd::set16(257));
        const __m128i c = simd::packLow16(tinted(s, 0), tinted(s, 1));
        // Flipping all bits of a 16-bit value is the same as subtracting it from 65535.
        const __m128i k = _mm_xor_si128(alphaPerPixel16(c), simd::set16(0xffff));
        // Example for the over mode: destination byte 128 widens to 32896, and cA = 32768 gives k
        // = 32767, so kept is 16447. A colour c of 20000 then sums to 36447, which is stored as
        // byte 142.
        const __m128i kept = _mm_mulhi_epu16(k, d);
        const __m128i alphaOut = _mm_adds_epu16(c, kept);
        __m128i colourOut;
        if constexpr (Mode == ImageSplatModeAdd) {
            colourOut = _mm_adds_epu16(d, c);
        } else if constexpr (Mode == ImageSplatModeOver) {
            colourOut = alphaOut;
        } else if constexpr (Mode == ImageSplatModeAddByAlpha) {
            // c already contains the splat's alpha; the by-alpha modes multiply it by the sample's
            // own alpha as well, for pattern images whose colour is not premultiplied.
            colourOut = _mm_adds_epu16(d, _mm_mulhi_epu16(c, alphaPerPixel16(s)));
        } else {
            colourOut = _mm_adds_epu16(_mm_mulhi_epu16(c, alphaPerPixel16(s)), kept);
        }
        // Selects channel 3 of both pixels. Alpha composites the same way in all modes, even where
        // the colour is simply added.
        const __m128i alphaLanes = _mm_setr_epi16(0, 0, 0, -1, 0, 0, 0, -1);
        const __m128i out = _mm_or_si128(_mm_andnot_si128(alphaLanes, colourOut), _mm_and_si128(alphaLanes, alphaOut));
        return _mm_srli_epi16(out, 8);
    }
    void composite(void* pixels, size_t index, const Samples& s) const {
        uint32_t* p = static_cast<uint32_t*>(pixels) + index;
        const __m128i d = simd::load(p), zero = _mm_setzero_si128();
        simd::store(p, _mm_packus_epi16(blendTwo(_mm_unpacklo_epi8(d, zero), s.lo),
                                        blendTwo(_mm_unpackhi_epi8(d, zero), s.hi)));
    }
};

// RGBA float: one vector per pixel.
template <uint32_t Mode>
struct Row<PixelFormatRgba32F, Mode> : PremultipliedColour {
    static constexpr uint32_t bytes = 16;
    explicit Row(const Splat& s) : PremultipliedColour(s) {}

    struct Samples {
        __m128 p[4];
    };
    static Samples sample(const Gathered<16>& g, bool nearest) {
        Samples s;
        const __m128 f = fraction(g.fx), e = fraction(g.fy);
        for (int i = 0; i < 4; ++i) {
            const __m128 v00 = simd::loadf(g.v00 + 16 * i);
            if (nearest) {
                s.p[i] = v00;
                continue;
            }
            // A pixel's own fraction is spread over its four channels, since here one vector holds
            // one pixel rather than one channel of four pixels.
            s.p[i] = bilinearf(v00, simd::loadf(g.v10 + 16 * i), simd::loadf(g.v01 + 16 * i),
                               simd::loadf(g.v11 + 16 * i), lane(f, i), lane(e, i));
        }
        return s;
    }
    // Per colour channel S.X c.X (times S.alpha in the by-alpha modes) plus
    // d.X, or d.X k in the over modes; alpha k d.alpha + ca.
    __m128 blendOne(__m128 d, __m128 s) const {
        const __m128 sc = _mm_mul_ps(s, colour);  // lane 3: ca
        const __m128 ca = lane(sc, 3), k = _mm_sub_ps(_mm_set1_ps(1.0f), ca);
        // Bit 1 of the mode brings in the sample's alpha, and bit 0 on the next line chooses
        // between over and plain addition. Results are not clamped, so the float output can go
        // beyond 1.
        const __m128 term = (Mode & 2u) ? _mm_mul_ps(sc, lane(s, 3)) : sc;
        const __m128 colourOut = (Mode & 1u) ? _mm_add_ps(term, _mm_mul_ps(d, k)) : _mm_add_ps(term, d);
        // Only lane 3 of this is kept.
        const __m128 alphaOut = _mm_add_ps(_mm_mul_ps(k, d), ca);
        const __m128 colourLanes = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
        return _mm_or_ps(_mm_and_ps(colourLanes, colourOut), _mm_andnot_ps(colourLanes, alphaOut));
    }
    void composite(void* pixels, size_t index, const Samples& s) const {
        // The index counts pixels; each takes four floats.
        float* p = static_cast<float*>(pixels) + index * 4;
        for (int i = 0; i < 4; ++i) simd::storef(p + 4 * i, blendOne(simd::loadf(p + 4 * i), s.p[i]));
    }
};

// ---- One splat -----------------------------------------------------------------------------
// The level a bilinear splat samples: log2 of the longer footprint of a pixel
// step in level-0 texels, rounded.
uint32_t footprintLevel(float sx, float sy, float tx, float ty, const TiledImage* level0, uint32_t maxLevel) {
    const float w0 = static_cast<float>(1u << level0->log2Width), h0 = static_cast<float>(1u << level0->log2Height);
    // Squared length, in level-0 texels, of one output pixel step along x; ey is the same for a
    // step along y. Staying with squares avoids a square root.
    const float ex = (sx * w0) * (sx * w0) + (tx * h0) * (tx * h0);
    const float ey = (sy * w0) * (sy * w0) + (ty * h0) * (ty * h0);
    const uint32_t n = static_cast<uint32_t>(truncToInt32(ex > ey ? ex : ey));
    if (n <= 1u) return 0;
    // n is a squared length, so half its log2 is the level, and adding 1 before halving rounds. A
    // footprint of 2 texels gives n = 4 and level 1; one of 3 gives n = 9, floor log2 3 and level
    // (3 + 1) / 2 = 2.
    const uint32_t level = (floorLog2(n) + 1u) >> 1;
    return level < maxLevel ? level : maxLevel;
}

// 16.16 of a single-precision value, by truncation.
inline uint32_t fixed16(float x) { return static_cast<uint32_t>(truncToInt32(x * 65536.0f)); }
// 16.16 to 24.8, flooring.
inline uint32_t to24_8(uint32_t x) { return static_cast<uint32_t>(static_cast<int32_t>(x) >> 8); }

// Maps output pixels to texel positions as fixed-point sums. Start and steps are worked out once
// in floating point, and the loops then only add integers.
template <PixelFormat F, bool Nearest, uint32_t Mode>
void drawImageSplat(const SplatParams& params, TiledImage* out, const Splat& s, const SplatStripCover& cover) {
    using R = Row<F, Mode>;
    // Pattern coordinates run from -1 to 1 and image coordinates from 0 to 1. Steps are
    // differences, so they take the factor 0.5 without the offset.
    const float s0 = 0.5f * s.uStart + 0.5f, sx = 0.5f * s.dudx, sy = 0.5f * s.dudy;
    const float t0 = 0.5f * s.vStart + 0.5f, tx = 0.5f * s.dvdx, ty = 0.5f * s.dvdy;
    uint32_t levelIndex = 0;
    if (!Nearest && params.shapeOrMaxLevel > 0) {
        // params.shapeOrMaxLevel is capped so that the index cannot pass kSplatMaxMipLevel;
        // nearest sampling stays on level 0.
        const uint32_t maxLevel = params.shapeOrMaxLevel < kSplatMaxMipLevel ? params.shapeOrMaxLevel : kSplatMaxMipLevel;
        levelIndex = footprintLevel(sx, sy, tx, ty, params.mipChain[0], maxLevel);
    }
    const TiledImage* image = params.mipChain[levelIndex];
    // The caller has checked level 0 only, so the level chosen here needs its own test. A level
    // that fails it drops this splat, not the ones after it.
    if (!splatImageFits(image, F)) return;
    const Level level(image);

    const float wl = static_cast<float>(level.width), hl = static_cast<float>(level.height);
    // Bilinear positions are shifted by half a texel so that the integer part names the left of
    // the two texels to blend. At width 64 and s0 = 0.25, 16 - 0.5 = 15.5 blends texels 15 and 16
    // equally.
    const float h = Nearest ? 0.0f : 0.5f, m = static_cast<float>(cover.firstColumnOffset);
    // The values are unsigned so that the multiples and sums below wrap instead of overflowing a
    // signed integer.
    const uint32_t sX = fixed16((wl * s0 - h) + m * (wl * sx)), aX = fixed16(wl * sx), bX = fixed16(wl * sy);
    const uint32_t sY = fixed16((hl * t0 - h) + m * (hl * tx)), aY = fixed16(hl * tx), bY = fixed16(hl * ty);
    // 24.8 positions of the group's four columns on its first row, as running sums.
    __m128i groupX = _mm_setr_epi32(static_cast<int32_t>(to24_8(sX)), static_cast<int32_t>(to24_8(sX + aX)),
                                    static_cast<int32_t>(to24_8(sX + 2u * aX)), static_cast<int32_t>(to24_8(sX + 3u * aX)));
    __m128i groupY = _mm_setr_epi32(static_cast<int32_t>(to24_8(sY)), static_cast<int32_t>(to24_8(sY + aY)),
                                    static_cast<int32_t>(to24_8(sY + 2u * aY)), static_cast<int32_t>(to24_8(sY + 3u * aY)));
    // The step is multiplied by 4 before its low bits are dropped. With aX = 100 in 16.16, 400 >>
    // 8 moves a group by 1, whereas four steps converted one by one would not move at all.
    const __m128i groupStepX = simd::set32(to24_8(4u * aX)), groupStepY = simd::set32(to24_8(4u * aY));
    const __m128i rowStepX = simd::set32(to24_8(bX)), rowStepY = simd::set32(to24_8(bY));

    const R row(s);
    uint32_t x = cover.xPart;
    for (uint32_t g = 0; g < cover.groups; ++g) {
        __m128i px = groupX, py = groupY;
        uint32_t y = cover.yPart;
        for (uint32_t r = 0; r < cover.rows; ++r) {
            const Gathered<R::bytes> texels(level, px, py, Nearest);
            // x and y hold the column and row parts of the tiled pixel index in separate bits, so
            // OR joins them. The four pixels written from there are adjacent in memory.
            row.composite(out->pixels, x | y, R::sample(texels, Nearest));
            px = _mm_add_epi32(px, rowStepX);
            py = _mm_add_epi32(py, rowStepY);
            y = cover.nextRow(y);
        }
        // Both coordinates advance here, as they do between rows, because a rotated splat changes
        // u and v along either axis.
        groupX = _mm_add_epi32(groupX, groupStepX);
        groupY = _mm_add_epi32(groupY, groupStepY);
        x = cover.nextGroup(x);
    }
}

using ImageSplatLoop = void (*)(const SplatParams&, TiledImage*, const Splat&, const SplatStripCover&);

// Picks the blend loop once per task, so the mode is a compile-time constant inside the pixel
// loops.
template <PixelFormat F, bool Nearest>
void renderImageSplats(KernelTask* task) {
    static constexpr ImageSplatLoop loops[4] = {&drawImageSplat<F, Nearest, 0>, &drawImageSplat<F, Nearest, 1>,
                                                &drawImageSplat<F, Nearest, 2>, &drawImageSplat<F, Nearest, 3>};
    const KernelJob* job = task->job;
    const SplatParams* params = jobParams<SplatParams>(job);
    TiledImage* out = job->output;
    // Nothing is drawn when the output or level 0 does not fit the format. drawImageSplat relies
    // on this when it reads the size of level 0.
    if (!splatImageFits(out, F) || !params->mipChain || !splatImageFits(params->mipChain[0], F)) return;
    // Grey outputs look at bit 0 only.
    const ImageSplatLoop loop = loops[isColorFormat(F) ? params->imageMode & 3u : params->imageMode & 1u];
    const TiledStepMasks masks = tiledStepMasks(out->log2Width, out->log2Height);
    SplatStripCover cover;
    // The cover is filled anew for each splat, and splats that miss the strip are skipped. The
    // list order must be kept, since the over modes give a different result when splats are
    // swapped.
    for (const Splat* s = params->firstSplat; s < params->endSplat; ++s)
        if (splatStripCover(*s, params->stripBegin, params->stripEnd, out->log2Width, masks, &cover))
            loop(*params, out, *s, cover);
}

}  // namespace
// Turns the run-time format and filter into template arguments. A format without a Row
// specialisation draws nothing.
void renderImageSplatsImpl(KernelTask* task, PixelFormat format, bool nearest) {
    switch (format) {
        case PixelFormatL16:
            return nearest ? renderImageSplats<PixelFormatL16, true>(task)
                           : renderImageSplats<PixelFormatL16, false>(task);
        case PixelFormatL32F:
            return nearest ? renderImageSplats<PixelFormatL32F, true>(task)
                           : renderImageSplats<PixelFormatL32F, false>(task);
        case PixelFormatRgba8:
            return nearest ? renderImageSplats<PixelFormatRgba8, true>(task)
                           : renderImageSplats<PixelFormatRgba8, false>(task);
        case PixelFormatRgba32F:
            return nearest ? renderImageSplats<PixelFormatRgba32F, true>(task)
                           : renderImageSplats<PixelFormatRgba32F, false>(task);
        default:
            return;
    }
}

// A KernelEntry receives nothing but the task, so each pair of format and filter needs a function
// of its own.
void renderImageSplatsNearestL16(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatL16, true); }
void renderImageSplatsNearestL32F(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatL32F, true); }
void renderImageSplatsNearestRgba8(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatRgba8, true); }
void renderImageSplatsNearestRgba32F(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatRgba32F, true); }
void renderImageSplatsBilinearL16(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatL16, false); }
void renderImageSplatsBilinearL32F(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatL32F, false); }
void renderImageSplatsBilinearRgba8(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatRgba8, false); }
void renderImageSplatsBilinearRgba32F(KernelTask* task) { renderImageSplatsImpl(task, PixelFormatRgba32F, false); }

}  // namespace quorvelin
