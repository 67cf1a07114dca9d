/*
 * Checks the image splat kernels against a plain scalar model and against hand-worked cases. The
 * model follows one path for each splat: find the covered columns of a 16-pixel strip, choose a
 * mip level, step a fixed-point texture position, take a sample there, then composite it into the
 * destination. The randomised test runs the kernel and the model from the same starting pixels,
 * splats and mip chain, and compares the two images. The remaining tests pin single rules with
 * inputs whose result can be worked out by hand. Entries 8 to 11 sample the nearest texel and 12
 * to 15 bilinearly, with the low two bits of the entry choosing the pixel format.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "graph/kernel_dispatch.h"
#include "kernels/pattern/image_splat.h"
#include "kernels/pattern/splat_model.h"

namespace quorvelin {
namespace {

using test::splatmodel::cvtt;
using test::TestImage;
namespace model = test::splatmodel;

// ---- A mip chain of test images ----------------------------------------------------------------
struct MipChain {
    // Images sit behind unique_ptr so that the raw addresses in pointers stay valid while this
    // vector grows or the chain is moved.
    std::vector<std::unique_ptr<TestImage>> levels;
    // Slots from count upwards stay null. The constructor does not check count, so it must be at
    // most 16.
    TiledImage* pointers[16] = {};

    // Level k stored at log2 sizes max(4, w - k) by max(4, h - k), as the
    // chain builder stores them; the contents are whatever fill gives.
    template <typename Fill>
    MipChain(uint32_t w, uint32_t h, uint8_t format, uint32_t count, Fill fill) {
        for (uint32_t k = 0; k < count; ++k) {
            // Comparing w with k + 4 avoids the unsigned subtraction w - k going below zero. With
            // w = 6, levels 0, 1 and 2 get 6, 5 and 4, and later levels stay at 4, which is a
            // single 16-pixel tile.
            const uint32_t lw = w > k + 4 ? w - k : 4, lh = h > k + 4 ? h - k : 4;
            levels.push_back(std::make_unique<TestImage>(lw, lh, format));
            fill(*levels.back(), k);
            pointers[k] = levels.back()->image();
        }
    }
    TiledImage* const* chain() const { return pointers; }
};

// ---- The model, from the sampling and compositing formulas -------------------------------------
uint32_t mul16(uint32_t a, uint32_t b) { return ((a & 0xffffu) * (b & 0xffffu)) >> 16; }
// trunc(min(top, x)), negative results 0; not-a-number gives 0 too.
uint32_t limited(float x, float top) {
    // The cap comes before the conversion, so a large product ends at top instead of leaving the
    // integer range. The result is kept signed until the test below, so a negative intensity
    // becomes 0 rather than a huge unsigned number.
    const int32_t t = cvtt(model::pmin(top, x));
    return t > 0 ? static_cast<uint32_t>(t) : 0u;
}

// Channel k of texel (x, y) of a level, 0 outside it.
double texel(TestImage& l, int32_t x, int32_t y, uint32_t k) {
    // Bilinear sampling asks for x + 1 and y + 1, so a position on the last column or row blends
    // towards 0 instead of repeating the edge. Negative coordinates are rejected before the casts
    // to unsigned.
    if (x < 0 || y < 0 || x >= static_cast<int32_t>(l.width()) || y >= static_cast<int32_t>(l.height())) return 0;
    const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
    switch (pixelFormatCode(l.record.format)) {
        // Single-channel formats are only asked for channel 0. A double holds 16-bit integers,
        // bytes and floats exactly, so one return type serves the three cases.
        case PixelFormatL16: return l.get<uint16_t>(ux, uy);
        case PixelFormatRgba8: return l.at(ux, uy)[k];
        default: return l.get<float>(ux, uy, k);
    }
}

// The scale of c depends on the format: grey 16-bit texels are unscaled, RGBA 8-bit is widened to
// 16 bits, floats stay as they are. compositeModel relies on this scale, and unused channels are
// 0.
struct Sample {
    double c[4];  // 16-bit integers or floats
};

// x and y are whole texel coordinates; fx and fy are fractions in 256ths, 0 to 255, which the
// nearest path ignores. Integer formats are blended in the same truncating 16-bit steps that the
// expected results depend on, so rewriting a formula in an algebraically equal form can change the
// last bit.
Sample sampleModel(TestImage& l, uint8_t format, bool nearest, int32_t x, int32_t y, uint32_t fx, uint32_t fy) {
    Sample s{};
    const uint32_t channels = model::channelsOf(format);
    for (uint32_t k = 0; k < channels; ++k) {
        if (nearest) {
            // Multiplying by 257 repeats the byte in both halves of a 16-bit value, so 255 becomes
            // 65535 and 0 stays 0.
            s.c[k] = texel(l, x, y, k) * (format == PixelFormatRgba8 ? 257 : 1);
            continue;
        }
        const double v00 = texel(l, x, y, k), v10 = texel(l, x + 1, y, k);
        const double v01 = texel(l, x, y + 1, k), v11 = texel(l, x + 1, y + 1, k);
        if (format == PixelFormatL16) {
            // 257 stretches a fraction of 0 to 255 over 0 to 65535. For texels 100 and 200 with fx
            // = 128, f is 32896, the two products truncate to 50 and 100, and top is 100 - 50 +
            // 100 = 150. A fraction of 0 returns the first texel unchanged.
            const uint32_t f = fx * 257, e = fy * 257;
            const auto a = static_cast<uint32_t>(v00), b = static_cast<uint32_t>(v10);
            const auto c = static_cast<uint32_t>(v01), d = static_cast<uint32_t>(v11);
            const uint32_t top = (a - mul16(a, f) + mul16(b, f)) & 0xffff;
            const uint32_t bottom = (c - mul16(c, f) + mul16(d, f)) & 0xffff;
            s.c[k] = (top - mul16(e, top) + mul16(bottom, e)) & 0xffff;
        } else if (format == PixelFormatRgba8) {
            // The weights 256 - fx and fx add up to 256, so the row value peaks at 256 * 255 =
            // 65280, not 65535. That is why a bilinear white sample is slightly below a nearest
            // one. Halfway from 0 to 255 gives 128 * 255 = 32640.
            const int32_t top = (256 * static_cast<int32_t>(v00) + static_cast<int32_t>(fx) * static_cast<int32_t>(v10 - v00)) & 0xffff;
            const int32_t bottom =
                (256 * static_cast<int32_t>(v01) + static_cast<int32_t>(fx) * static_cast<int32_t>(v11 - v01)) & 0xffff;
            const uint32_t e = fy * 257;
            s.c[k] = (static_cast<uint32_t>(top) - mul16(static_cast<uint32_t>(top), e) +
                      mul16(static_cast<uint32_t>(bottom), e)) & 0xffff;
        } else {
            // 0.00390625 is 1/256, so the weight runs from 0 to 255/256 and does not reach 1. At
            // fraction 0 a finite texel comes back unchanged.
            const float f = static_cast<float>(fx) * 0.00390625f, e = static_cast<float>(fy) * 0.00390625f;
            const float a = static_cast<float>(v00), b = static_cast<float>(v10);
            const float c = static_cast<float>(v01), d = static_cast<float>(v11);
            const float top = a + f * (b - a), bottom = c + f * (d - c);
            s.c[k] = top + e * (bottom - top);
        }
    }
    return s;
}

// Bit 0 of mode replaces adding by a maximum for grey formats and by "over" for colour formats.
// Bit 1 also multiplies the colour by the sample's own alpha; grey formats ignore it, so modes 2
// and 3 act there like 0 and 1.
void compositeModel(TestImage& img, uint32_t x, uint32_t y, const Sample& s, const Splat& sp, uint32_t mode) {
    const float a = sp.alpha;
    switch (pixelFormatCode(img.record.format)) {
        case PixelFormatL16: {
            const auto v = static_cast<int32_t>(limited(static_cast<float>(s.c[0]) * a, 32767.0f));
            const int32_t d = img.get<int16_t>(x, y);
            // v is already within 0 to 32767, and the sum is formed in 32 bits before it is cut,
            // so 30000 + 20000 stores 32767 instead of wrapping to a negative number.
            const int32_t r = (mode & 1) ? std::max(d, v) : std::min(32767, d + v);
            img.set<int16_t>(x, y, static_cast<int16_t>(r));
            return;
        }
        case PixelFormatL32F: {
            const float v = static_cast<float>(s.c[0]) * a, d = img.get<float>(x, y);
            img.set<float>(x, y, (mode & 1) ? model::pmax(v, d) : d + v);
            return;
        }
        case PixelFormatRgba8: {
            const float c[3] = {sp.red * a, sp.green * a, sp.blue * a};
            const auto sa = static_cast<uint32_t>(s.c[3]);
            // Because ca is capped at 65535, k cannot go below zero. It is the share of the
            // destination that remains under "over".
            const uint32_t ca = limited(static_cast<float>(sa) * a, 65535.0f), k = 65535 - ca;
            uint8_t* px = img.at(x, y);
            for (int ch = 0; ch < 3; ++ch) {
                const uint32_t cx = limited(static_cast<float>(s.c[ch]) * c[ch], 65535.0f);
                // The destination is widened to 16 bits to match the sample scale; the store below
                // takes the high byte back.
                const uint32_t d = px[ch] * 257u;
                uint32_t r;
                switch (mode & 3) {
                    case 0: r = d + cx; break;
                    case 1: r = cx + mul16(k, d); break;
                    case 2: r = d + mul16(cx, sa); break;
                    default: r = mul16(cx, sa) + mul16(k, d); break;
                }
                // Colour sums can pass 65535, for example 65535 + 65535 in mode 0, so they are cut
                // before the shift. Without the cut, the cast to a byte would keep only the low
                // bits of a larger value.
                px[ch] = static_cast<uint8_t>(std::min(65535u, r) >> 8);
            }
            // Alpha is composited as "over" in each mode, even when the colour is added. No cut is
            // needed, since ca plus a fraction of 65535 - ca cannot exceed 65535.
            px[3] = static_cast<uint8_t>((ca + mul16(k, px[3] * 257u)) >> 8);
            return;
        }
        default: {
            const float c[3] = {sp.red * a, sp.green * a, sp.blue * a};
            const auto sa = static_cast<float>(s.c[3]);
            // Nothing is clamped in the float formats, so an alpha product above 1 makes k
            // negative.
            const float ca = sa * a, k = 1.0f - ca;
            for (uint32_t ch = 0; ch < 3; ++ch) {
                const float sx = static_cast<float>(s.c[ch]), d = img.get<float>(x, y, ch);
                float r;
                switch (mode & 3) {
                    case 0: r = sx * c[ch] + d; break;
                    case 1: r = sx * c[ch] + d * k; break;
                    case 2: r = (sx * c[ch]) * sa + d; break;
                    default: r = (sx * c[ch]) * sa + d * k; break;
                }
                img.set<float>(x, y, r, ch);
            }
            img.set<float>(x, y, k * img.get<float>(x, y, 3) + ca, 3);
            return;
        }
    }
}

// Measures how many level 0 texels one pixel step covers and turns that into a mip level. The
// derivatives are halved because u and v run from -1 to 1 across the image while texture positions
// run from 0 to 1.
uint32_t levelModel(const Splat& s, TestImage& level0, uint32_t maxLevel) {
    const float sx = 0.5f * s.dudx, sy = 0.5f * s.dudy, tx = 0.5f * s.dvdx, ty = 0.5f * s.dvdy;
    const auto w0 = static_cast<float>(level0.width()), h0 = static_cast<float>(level0.height());
    // Squared length, in texels, of one step along x; ey is the same for a step along y. Leaving
    // out the square root is made up for by halving the logarithm at the end.
    const float ex = (sx * w0) * (sx * w0) + (tx * h0) * (tx * h0);
    const float ey = (sy * w0) * (sy * w0) + (ty * h0) * (ty * h0);
    // std::max with a NaN operand depends on argument order, so the choice is spelled out: if
    // either length is NaN, ey is taken.
    const float larger = (std::isnan(ex) || std::isnan(ey)) ? ey : std::max(ex, ey);
    const auto n = static_cast<uint32_t>(cvtt(larger));
    if (n <= 1) return 0;
    uint32_t log2n = 0;
    while ((n >> log2n) > 1) ++log2n;
    // n is a squared length, so half its base-2 logarithm, rounded up, is the level. n = 2 gives
    // (1 + 1) >> 1 = 1, n = 8 gives (3 + 1) >> 1 = 2, and n = 32 gives 3. The limit is applied
    // last.
    return std::min((log2n + 1) >> 1, maxLevel);
}

// The strip of a batch for entry 8-15, positions in the closed form.
void imageStripModel(uint32_t entry, const std::vector<Splat>& splats, int32_t stripBegin, uint32_t maxLevel,
                     uint32_t mode, MipChain& chain, TestImage& img) {
    const bool nearest = entry < 12;
    const uint8_t format = img.record.format;
    // Splats are drawn in list order, each onto the result of the one before, so the order affects
    // the pixels.
    for (const Splat& s : splats) {
        const model::ModelCover c = model::modelCover(s, stripBegin, stripBegin + 16);
        if (!c.any) continue;
        const uint32_t level = (nearest || maxLevel == 0) ? 0 : levelModel(s, *chain.levels[0], maxLevel);
        TestImage& l = *chain.levels[level];
        const float s0 = 0.5f * s.uStart + 0.5f, sx = 0.5f * s.dudx, sy = 0.5f * s.dudy;
        const float t0 = 0.5f * s.vStart + 0.5f, tx = 0.5f * s.dvdx, ty = 0.5f * s.dvdy;
        const auto wl = static_cast<float>(l.width()), hl = static_cast<float>(l.height());
        // Bilinear positions are moved back by half a texel so that a fraction of 0 falls on a
        // texel centre; nearest sampling keeps the position and takes its whole part. m counts the
        // columns between the splat's left edge and the first covered one, because a strip may
        // start inside the box.
        const float h = nearest ? 0.0f : 0.5f, m = static_cast<float>(c.xs - s.x0);
        const auto fix = [](float v) { return static_cast<uint32_t>(cvtt(v * 65536.0f)); };
        // 16.16 fixed-point start, step per column and step per row. They are kept unsigned so
        // that overflow wraps in a defined way.
        const uint32_t SX = fix((wl * s0 - h) + m * (wl * sx)), AX = fix(wl * sx), BX = fix(wl * sy);
        const uint32_t SY = fix((hl * t0 - h) + m * (hl * tx)), AY = fix(hl * tx), BY = fix(hl * ty);
        // Drops 8 fraction bits through a signed value, so negative positions stay negative.
        const auto sh = [](uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v) >> 8); };
        for (int32_t x = c.xs; x <= c.xe; ++x) {
            const auto g = static_cast<uint32_t>(x - c.xs) / 4, i = static_cast<uint32_t>(x - c.xs) % 4;
            for (int32_t y = s.y0; y <= s.y1; ++y) {
                const auto r = static_cast<uint32_t>(y - s.y0);
                // Columns go in groups of four: the offset inside a group is added before the
                // shift, while group and row steps are shifted first and lose their low bits. With
                // SX = 0 and AX = 100, column 12 gives 3 * (400 >> 8) = 3, whereas 1200 >> 8 would
                // be 4. Simplifying this would break the match with the kernel.
                const uint32_t px = sh(SX + i * AX) + g * sh(4 * AX) + r * sh(BX);
                const uint32_t py = sh(SY + i * AY) + g * sh(4 * AY) + r * sh(BY);
                // The signed shift rounds down and the mask keeps the matching positive fraction.
                // Position -128 becomes texel -1 with fraction 128, halfway between the outside
                // and texel 0.
                const Sample smp = sampleModel(l, format, nearest, static_cast<int32_t>(px) >> 8,
                                               static_cast<int32_t>(py) >> 8, px & 255, py & 255);
                compositeModel(img, static_cast<uint32_t>(x), static_cast<uint32_t>(y), smp, s, mode);
            }
        }
    }
}

// ---- Fixtures -------------------------------------------------------------------------------
// Splats of radius 1 to 80 pixels: footprints from many texels per pixel to
// a fraction of one, pattern squares smaller and larger than their boxes.
std::vector<Splat> imageSplats(std::mt19937& rng, uint32_t w, uint32_t h, uint32_t count, bool grey) {
    // Only the boxes, colours and opacities of these splats are kept; the texture mapping is
    // rebuilt below.
    std::vector<Splat> splats = model::randomSplats(rng, w, h, count, grey);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (Splat& s : splats) {
        // Multiplying two uniform numbers favours small radii, which have many texels per pixel
        // and so exercise the higher mip levels.
        const float r = 1.0f + 79.0f * unit(rng) * unit(rng);
        const float cx = static_cast<float>(s.x0 + s.x1) * 0.5f, cy = static_cast<float>(s.y0 + s.y1) * 0.5f;
        // C++ leaves the order of the random draws among these arguments open, so one seed may
        // yield different splats with different compilers. The comparison still holds, since
        // kernel and model read the same vector.
        Splat t = model::makeSplat(s.x0, s.y0, s.x1, s.y1, cx + 3 * unit(rng), cy - 3 * unit(rng), r, unit(rng) * 6.3f);
        // A stretched footprint on some.
        if (unit(rng) < 0.3f) {
            t.dudx *= 3;
            t.dvdx *= 3;
        }
        t.red = s.red;
        t.green = s.green;
        t.blue = s.blue;
        t.alpha = s.alpha;
        t.shapeParam = 1e30f;  // not read
        t.reserved = -7.0f;    // not read
        s = t;
    }
    return splats;
}

MipChain randomChain(std::mt19937& rng, uint32_t w, uint32_t h, uint8_t format, uint32_t count) {
    return MipChain(w, h, format, count, [&](TestImage& l, uint32_t) { model::fillRandom(l, rng); });
}

// Base-2 logarithms of the dimensions: {6, 5} is 64 x 32 pixels and {4, 6} is 16 x 64.
struct Size {
    uint32_t w, h;
};

// Every entry in every mode, output and pattern non-square, on levels from
// 0 to the last; nearest entries are given a level limit they must ignore.
TEST(ImageSplatKernels, MatchTheModelOnEveryEntryAndMode) {
    std::mt19937 rng(21);
    for (uint32_t entry = 8; entry < 16; ++entry)
        for (uint32_t mode = 0; mode < 4; ++mode)
            for (Size out : {Size{6, 5}, Size{4, 6}})
                for (uint32_t maxLevel : {0u, 2u, 5u}) {
                    const uint8_t format = model::kSplatFormats[entry & 3];
                    // Seven levels cover the largest limit used here, 5, so a selected level has
                    // an image behind it.
                    MipChain chain = randomChain(rng, 6, 5, format, 7);
                    TestImage got(out.w, out.h, format), want(out.w, out.h, format);
                    // Both images must start from the same random pixels, because blending reads
                    // the destination and untouched pixels are compared as well.
                    model::fillRandom(got, rng);
                    model::copyPixels(want, got);
                    const auto splats = imageSplats(rng, got.width(), got.height(), 12, !isColorFormat(format));
                    // Nearest entries get 3 in place of 0, so their limit is nonzero in each
                    // round, while the model keeps them on level 0.
                    const uint32_t limit = entry < 12 && maxLevel == 0 ? 3 : maxLevel;
                    model::runStrips(0xC00 + entry, got, splats, entry < 12 ? limit : maxLevel, mode, chain.chain(),
                                    mode & 3);
                    for (uint32_t strip = 0; strip < got.width() / 16; ++strip)
                        imageStripModel(entry, splats, static_cast<int32_t>(strip * 16), maxLevel, mode, chain, want);
                    ASSERT_TRUE(model::samePixels(got, want))
                        << "entry " << entry << " mode " << mode << " out " << out.w << "x" << out.h << " max level "
                        << maxLevel;
                }
}

// ---- Edge cases -----------------------------------------------------------------------------
// A splat whose box is columns 16-23, rows 8-15, mapping pixel (x0 + i, y0 + j)
// onto texel (tx0 + i, ty0 + j) of a 64 x 32 level: pixel centres on texel centres.
Splat texelCentreSplat(int32_t tx0, int32_t ty0, uint32_t w0 = 64, uint32_t h0 = 32) {
    // dudy and dvdx stay 0, so texture columns follow x alone and rows follow y alone.
    Splat s{};
    s.x0 = 16;
    s.y0 = 8;
    s.x1 = 23;
    s.y1 = 15;
    s.dudx = 2.0f / static_cast<float>(w0);
    s.dvdy = 2.0f / static_cast<float>(h0);
    // For tx0 = 5 and a width of 64, uStart is 5.5 * 0.03125 - 1 = -0.828125, which maps back to
    // 0.0859375 * 64 = 5.5 texels. Nearest sampling takes texel 5; bilinear sampling subtracts 0.5
    // and gets texel 5 with fraction 0.
    s.uStart = (static_cast<float>(tx0) + 0.5f) * s.dudx - 1.0f;
    s.vStart = (static_cast<float>(ty0) + 0.5f) * s.dvdy - 1.0f;
    s.red = s.green = s.blue = 1;
    s.alpha = 1;
    return s;
}

// Both samplers must return the texel bytes unchanged. For an RGBA byte v the sample is 257 * v or
// 256 * v, and the high byte of either is v.
TEST(ImageSplatKernels, TexelCentresSampleOneTexel) {
    for (uint32_t entry : {8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u}) {
        const uint8_t format = model::kSplatFormats[entry & 3];
        std::mt19937 rng(entry);
        MipChain chain = randomChain(rng, 6, 5, format, 1);
        TestImage got(6, 5, format);
        const std::vector<Splat> splats{texelCentreSplat(5, 3)};
        model::runStrips(0xC00 + entry, got, splats, 0, ImageSplatModeAdd, chain.chain());
        // On a zero destination in add mode every format stores the texel itself.
        TestImage& l = *chain.levels[0];
        const uint32_t bytes = test::pixelSize(format);
        for (uint32_t j = 0; j < 8; ++j)
            for (uint32_t i = 0; i < 8; ++i)
                EXPECT_EQ(std::memcmp(got.at(16 + i, 8 + j), l.at(5 + i, 3 + j), bytes), 0)
                    << "entry " << entry << " pixel " << i << ", " << j;
    }
}

// Opaque white on opaque black in add mode is white, nearest (65535) and
// bilinear (65280) alike.
TEST(ImageSplatKernels, Rgba8WhiteOnBlack) {
    for (uint32_t entry : {10u, 14u}) {
        MipChain chain(6, 5, PixelFormatRgba8, 1, [](TestImage& l, uint32_t) {
            std::memset(l.record.pixels, 0xff, imageByteSize(&l.record));
        });
        TestImage img(6, 5, PixelFormatRgba8);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 64; ++x) img.set<uint32_t>(x, y, 0xff000000u);
        model::runStrips(0xC00 + entry, img, {texelCentreSplat(8, 8)}, 0, ImageSplatModeAdd, chain.chain());
        // Pixel (19, 11) lies inside the box. In the bilinear case alpha is 65280 + mul16(255,
        // 65535) = 65534, whose high byte is still 255. Pixel (24, 11) is the first column right
        // of the box and must keep its value.
        EXPECT_EQ(img.get<uint32_t>(19, 11), 0xffffffffu) << "entry " << entry;
        EXPECT_EQ(img.get<uint32_t>(24, 11), 0xff000000u);
    }
}

// Over with sample alpha 1 and opacity 1 replaces the destination colour; in
// RGBA 8-bit only the nearest sample (65535) does, the bilinear one (65280)
// keeps up to 254/65535 of it.
TEST(ImageSplatKernels, OverWithFullAlphaReplaces) {
    // Modes 1 and 3 differ only by a multiplication with the sample alpha, which is 1 here, so
    // both must give 0.25. k is 1 - 1 = 0, which removes the old 0.9.
    for (uint32_t mode : {1u, 3u}) {
        MipChain chain(6, 5, PixelFormatRgba32F, 1, [](TestImage& l, uint32_t) {
            for (uint32_t y = 0; y < l.height(); ++y)
                for (uint32_t x = 0; x < l.width(); ++x)
                    for (uint32_t k = 0; k < 4; ++k) l.set<float>(x, y, k == 3 ? 1.0f : 0.25f, k);
        });
        TestImage img(6, 5, PixelFormatRgba32F);
        for (uint32_t k = 0; k < 4; ++k) img.set<float>(18, 10, 0.9f, k);
        model::runStrips(0xC0B, img, {texelCentreSplat(8, 8)}, 0, mode, chain.chain());
        EXPECT_EQ(img.get<float>(18, 10, 0), 0.25f);
        EXPECT_EQ(img.get<float>(18, 10, 3), 1.0f);
    }
    for (uint32_t entry : {10u, 14u}) {
        MipChain chain(6, 5, PixelFormatRgba8, 1, [](TestImage& l, uint32_t) {
            for (uint32_t y = 0; y < l.height(); ++y)
                for (uint32_t x = 0; x < l.width(); ++x) l.set<uint32_t>(x, y, 0xff000000u);
        });
        TestImage img(6, 5, PixelFormatRgba8);
        img.set<uint32_t>(18, 10, 0xffffffffu);
        model::runStrips(0xC00 + entry, img, {texelCentreSplat(8, 8)}, 0, ImageSplatModeOver, chain.chain());
        // mul(255, 65535) = 254 in 16-bit units: under one byte step.
        EXPECT_EQ(img.get<uint32_t>(18, 10), 0xff000000u) << "entry " << entry;
    }
}

// A chain whose level k is the constant k + 1 shows the level a splat chose.
uint32_t chosenLevel(uint32_t entry, float dudx, float dvdx, float dudy, uint32_t maxLevel) {
    // Sixteen levels fill each slot of the pointer array, so the highest index that can be read is
    // 15.
    MipChain chain(6, 6, PixelFormatL32F, 16, [](TestImage& l, uint32_t k) {
        for (uint32_t y = 0; y < l.height(); ++y)
            for (uint32_t x = 0; x < l.width(); ++x) l.set<float>(x, y, static_cast<float>(k + 1));
    });
    TestImage img(5, 5, PixelFormatL32F);
    // uStart and vStart are 0, the centre of the image at any level. Pixel (0, 0) is where
    // stepping starts, so even a huge step cannot move its sample off the level.
    Splat s{};
    s.x0 = 0;
    s.y0 = 0;
    s.x1 = 3;
    s.y1 = 3;
    s.dudx = dudx;
    s.dvdx = dvdx;
    s.dudy = dudy;
    s.alpha = 1;
    model::runStrips(0xC00 + entry, img, {s}, maxLevel, ImageSplatModeAdd, chain.chain());
    // If nothing was drawn the pixel is 0 and the subtraction wraps to the largest uint32_t, so a
    // skipped splat cannot pass for level 0.
    return static_cast<uint32_t>(img.get<float>(0, 0)) - 1;
}

TEST(ImageSplatKernels, LevelFollowsTheFootprint) {
    // Level 0 is 64 texels wide: (0.5 dudx 64)^2 + (0.5 dvdx 64)^2 = n.
    const float one = 1.0f / 32.0f;
    EXPECT_EQ(chosenLevel(13, one, 0, 0, 6), 0u);                // n = 1
    EXPECT_EQ(chosenLevel(13, one, one, 0, 6), 1u);              // n = 2
    EXPECT_EQ(chosenLevel(13, 2 * one, 2 * one, 0, 6), 2u);      // n = 8
    EXPECT_EQ(chosenLevel(13, 4 * one, 4 * one, 0, 6), 3u);      // n = 32
    EXPECT_EQ(chosenLevel(13, 1e30f, 0, 0, 6), 6u);              // beyond the 32-bit range
    EXPECT_EQ(chosenLevel(13, one, 0, std::nanf(""), 4), 4u);    // not a number
    EXPECT_EQ(chosenLevel(13, 64 * one, 64 * one, 0, 0), 0u);    // no mip selection
    EXPECT_EQ(chosenLevel(9, 64 * one, 64 * one, 0, 6), 0u);     // nearest: always level 0
    // A limit past the chain's last possible level reads no further than 15.
    EXPECT_EQ(chosenLevel(13, 1e30f, 0, 0, 1000), 15u);
}

TEST(ImageSplatKernels, GreyLimits) {
    struct Case {
        uint32_t entry, mode;
        float alpha;
        float before, after;
    };
    // The texels are a constant 20000. Row one reaches 50000 and is cut to 32767; the float rows
    // give 1 - 10000 = -9999 and 2 * 20000 = 40000.
    const Case cases[] = {
        {8, 0, 1.0f, 30000, 32767},  // add saturates
        {8, 1, -1.0f, 500, 500},     // max with a negative intensity: v = 0
        {8, 1, 1.0f, 500, 20000},
        {8, 0, std::nanf(""), 500, 500},  // not a number adds nothing
        {9, 0, -0.5f, 1.0f, -9999.0f},  // float add darkens, unclamped
        {9, 1, 2.0f, 0.0f, 40000.0f},   // float max does not clamp
    };
    for (const Case& c : cases) {
        const uint8_t format = model::kSplatFormats[c.entry & 3];
        MipChain chain(6, 5, format, 1, [&](TestImage& l, uint32_t) {
            for (uint32_t y = 0; y < l.height(); ++y)
                for (uint32_t x = 0; x < l.width(); ++x)
                    if (format == PixelFormatL16)
                        l.set<uint16_t>(x, y, 20000);
                    else
                        l.set<float>(x, y, 20000.0f);
        });
        TestImage img(6, 5, format);
        if (format == PixelFormatL16)
            img.set<uint16_t>(18, 10, static_cast<uint16_t>(c.before));
        else
            img.set<float>(18, 10, c.before);
        Splat s = texelCentreSplat(4, 4);
        s.alpha = c.alpha;
        model::runStrips(0xC00 + c.entry, img, {s}, 0, c.mode, chain.chain());
        const float got = format == PixelFormatL16 ? img.get<uint16_t>(18, 10) : img.get<float>(18, 10);
        EXPECT_EQ(got, c.after) << "entry " << c.entry << " mode " << c.mode;
    }
}

// Jobs without a chain, or with levels in another format, draw nothing.
TEST(ImageSplatKernels, IgnoreChainsTheyCannotRead) {
    std::mt19937 rng(3);
    MipChain grey = randomChain(rng, 6, 5, PixelFormatL16, 3);
    TestImage img(6, 5, PixelFormatRgba8), before(6, 5, PixelFormatRgba8);
    const std::vector<Splat> splats{texelCentreSplat(2, 2)};
    model::runStrips(0xC0A, img, splats, 0, 0, nullptr);
    model::runStrips(0xC0A, img, splats, 0, 0, grey.chain());
    // img and before are both freshly constructed, so equality means neither run wrote a pixel.
    EXPECT_TRUE(model::samePixels(img, before));
    // A chosen level of another format skips the splat.
    MipChain mixed = randomChain(rng, 6, 5, PixelFormatRgba8, 2);
    // Only the raw pointer is replaced. The grey chain keeps ownership of that level, so it has to
    // outlive the run.
    mixed.pointers[1] = grey.pointers[1];
    Splat big = texelCentreSplat(2, 2);
    // The step is 0.05 * 64 = 3.2 texels across and 0.05 * 32 = 1.6 down, so n = trunc(10.24 +
    // 2.56) = 12. That asks for level 2, and the limit of 1 brings it to the grey level.
    big.dudx = big.dvdx = 0.1f;
    model::runStrips(0xC0E, img, {big}, 1, 0, mixed.chain());
    EXPECT_TRUE(model::samePixels(img, before));
}

}  // namespace
}  // namespace quorvelin
