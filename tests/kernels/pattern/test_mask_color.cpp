/*
 * Checks the kernels that colour an image through an 8-bit text mask, comparing each output pixel
 * with a scalar model. Entries 0 to 3 blend a text colour over a fixed background colour, and
 * entries 4 to 7 over an input image; the low two bits choose the pixel format. runCase builds
 * random images and a mask, fills the job and runs its tiles, after which expectModel recomputes
 * the pixels from the same parameters, mask and input. pixelAt reduces this to one uniform tile
 * for exact end values. The last test drives the job's entry by hand, to feed the input through a
 * scratch tile.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/pixel_format.h"
#include "graph/kernel_dispatch.h"
#include "kernels/image/kernel_fixture.h"
#include "kernels/pattern/mask_color.h"
#include "kernels/pattern/text_mask.h"

namespace quorvelin {
namespace {

using test::TestImage;

// Indexed by entry & 3, so the order of the formats is part of how entries are numbered.
constexpr uint8_t kFormats[4] = {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F};

// A text mask over memory of exactly its size.
struct Mask {
    // record.pixels points into bytes, so a copied Mask would still refer to the first one's
    // memory. runCase keeps the mask on the heap so that its record also stays at one address for
    // the job.
    TiledImage record{};
    std::vector<uint8_t> bytes;
    // One byte of coverage per pixel and no padding, so a read past the mask leaves the
    // allocation.
    Mask(uint32_t lw, uint32_t lh) : bytes(size_t{1} << (lw + lh)) {
        record.pixels = bytes.data();
        record.log2Width = static_cast<uint8_t>(lw);
        record.log2Height = static_cast<uint8_t>(lh);
        record.format = TextMaskFormat;
        record.refCount = 1;
    }
    // Rows are found through textMaskRow, so the tests make no assumption of their own about row
    // order.
    uint8_t& at(uint32_t x, uint32_t y) { return textMaskRow(&record, y)[x]; }
};

struct Colours {
    float background[4];
    float text[4];
};

// Rounds to the nearest 15-bit step after clamping: 0.5 becomes 16384, while -0.5 and 1.5 become 0
// and 32767.
uint32_t pack15(float v) { return static_cast<uint32_t>(std::min(std::max(v, 0.0f), 1.0f) * 32767.0f + 0.5f); }
// Channel 0 goes into the lowest byte and alpha into bits 24 to 31; modelPixel takes them apart in
// the same order. 0.5 packs to 128.
uint32_t pack8(const float c[4]) {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i)
        w |= static_cast<uint32_t>(std::min(std::max(c[i], 0.0f), 1.0f) * 255.0f + 0.5f) << (8 * i);
    return w;
}

// The parameters as the text executor fills them.
MaskColorParams paramsFor(uint8_t format, const Colours& c, const uint32_t rect[4]) {
    MaskColorParams p{};
    // Grey formats use channel 0 alone and copy it to the four float slots. Their packed words
    // hold one 15-bit value instead of four bytes. The float slots keep values outside 0 to 1,
    // while the packed words are clamped.
    const bool grey = !isColorFormat(format);
    for (int i = 0; i < 4; ++i) {
        p.background[i] = grey ? c.background[0] : c.background[i];
        p.textColor[i] = grey ? c.text[0] : c.text[i];
    }
    p.backgroundPacked = grey ? pack15(c.background[0]) : pack8(c.background);
    p.textPacked = grey ? pack15(c.text[0]) : pack8(c.text);
    // The rectangle is counted in 16-pixel tiles, and its end values are exclusive.
    p.maskTileX0 = rect[0];
    p.maskTileY0 = rect[1];
    p.maskTileX1 = rect[2];
    p.maskTileY1 = rect[3];
    return p;
}

// ---- Scalar model ----------------------------------------------------------------------------
uint32_t mix15(uint32_t b, uint32_t c, uint32_t w) {
    // Blends b towards c with a weight of 0 to 65535, measured from the smaller of the two. Adding
    // 1 to the distance makes both ends exact despite truncation: for b = 100, c = 300 and full
    // weight, (65535 * 201) >> 16 = 200, so the result is 300; with a distance of 200 it would be
    // 299. For 15-bit inputs the product fits in 32 bits.
    const uint32_t lo = std::min(b, c), d = (b > c ? b - c : c - b) + 1;
    const uint32_t wp = c >= b ? w : 65535 - w;
    return lo + ((wp * d) >> 16);
}
// Maps 255 to 32767 and 128 to 16448.
uint32_t to15(uint32_t byte) { return (byte * 257) >> 1; }
// The cut keeps full scale at 255, since 32767 + 64 would shift down to 256. The round trip is not
// exact: 128 becomes 16448, then (16448 + 64) >> 7 = 129.
uint32_t to8(uint32_t v) { return std::min(v + 64, 32767u) >> 7; }

// Output pixel (x, y) of the model: bytes of one pixel of the format.
void modelPixel(uint32_t entry, const MaskColorParams& p, bool inside, uint32_t m, const uint8_t* in, uint8_t* out) {
    const uint8_t format = kFormats[entry & 3];
    const bool over = entry >= 4;
    const float k = 1.0f / 255.0f;
    // Outside the rectangle the input or the packed background is copied without conversion. In
    // RGBA 8-bit this can differ by one from a pixel inside with coverage 0, which passes through
    // to15 and to8.
    if (!inside) {
        if (over) {
            std::memcpy(out, in, test::pixelSize(format));
        } else if (format == PixelFormatL16) {
            const uint16_t v = static_cast<uint16_t>(p.backgroundPacked);
            std::memcpy(out, &v, 2);
        } else if (format == PixelFormatRgba8) {
            std::memcpy(out, &p.backgroundPacked, 4);
        } else {
            std::memcpy(out, p.background, format == PixelFormatL32F ? 4 : 16);
        }
        return;
    }
    switch (entry) {
        case 0:
        case 4: {
            uint16_t b = static_cast<uint16_t>(p.backgroundPacked);
            if (over) std::memcpy(&b, in, 2);
            // 257 * m widens coverage to 0 to 65535, so 255 reaches the full weight that mix15
            // needs to hit the text value.
            const uint16_t v = static_cast<uint16_t>(mix15(b, p.textPacked, 257 * m));
            std::memcpy(out, &v, 2);
            break;
        }
        case 1: {
            const float t = m * k;
            // Written as two weighted terms, unlike entry 5, which adds a scaled difference. The
            // forms round differently in float and are not interchangeable in a bytewise
            // comparison.
            const float v = (1.0f - t) * p.background[0] + p.textColor[0] * t;
            std::memcpy(out, &v, 4);
            break;
        }
        case 5: {
            float b;
            std::memcpy(&b, in, 4);
            const float v = (m * k) * (p.textColor[0] - b) + b;
            std::memcpy(out, &v, 4);
            break;
        }
        case 3:
        case 7: {
            float b[4], v[4];
            if (over)
                std::memcpy(b, in, 16);
            else
                std::memcpy(b, p.background, 16);
            // Alpha is blended like the colours, by coverage alone; the text's alpha is a target
            // here and does not scale the weight.
            for (int c = 0; c < 4; ++c) v[c] = (m * k) * (p.textColor[c] - b[c]) + b[c];
            std::memcpy(out, v, 16);
            break;
        }
        case 2:
            for (int c = 0; c < 4; ++c)
                out[c] = static_cast<uint8_t>(to8(mix15(to15((p.backgroundPacked >> (8 * c)) & 255),
                                                        to15((p.textPacked >> (8 * c)) & 255), 257 * m)));
            break;
        case 6: {
            // Scales the alpha byte so that 255 gives 32640 + 127 + 1 = 32768 and 0 gives 1.
            const uint32_t a = p.textPacked >> 24, s = 128 * a + (a >> 1) + 1;
            // Coverage times alpha as a 15-bit weight, widened to 16 bits by repeating its top bit
            // at the bottom. Full coverage and alpha 255 give v = 32767 and w = 65535, so the
            // target is reached exactly; alpha 0 gives v = 0 for any coverage.
            const uint32_t v = ((257 * m) * s) >> 16, w = (v << 1) | (v >> 14);
            for (int c = 0; c < 4; ++c) {
                // The alpha channel moves towards opaque rather than towards the text's alpha,
                // which has already gone into the weight.
                const uint32_t target = c == 3 ? 32767 : to15((p.textPacked >> (8 * c)) & 255);
                out[c] = static_cast<uint8_t>(to8(mix15(to15(in[c]), target, w)));
            }
            break;
        }
    }
}

// ---- Running ---------------------------------------------------------------------------------
struct Case {
    // Sizes are base-2 logarithms; rect is {x0, y0, x1, y1} in tiles.
    uint32_t lw, lh;  // output
    uint32_t rect[4];
    uint32_t maskLw, maskLh;
};

struct MaskRun {
    std::unique_ptr<TestImage> out, in, table;
    std::unique_ptr<Mask> mask;
    MaskColorParams params;
};

void fillRandomBits(TestImage& img, std::mt19937& rng, bool floats) {
    auto* p = static_cast<uint8_t*>(img.record.pixels);
    const uint64_t n = imageByteSize(img.image());
    if (!floats) {
        for (uint64_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
        if (img.record.format == PixelFormatL16)
            for (uint64_t i = 1; i < n; i += 2) p[i] &= 0x7F;  // 15-bit values
        return;
    }
    // The range goes past 0 and 1 on both sides, so a kernel that clamped float input would be
    // noticed.
    std::uniform_real_distribution<float> v(-0.5f, 1.5f);
    for (uint64_t i = 0; i < n; i += 4) {
        const float f = v(rng);
        std::memcpy(p + i, &f, 4);
    }
}

MaskRun runCase(uint32_t entry, const Case& c, const Colours& colours, uint32_t seed, bool withTable = true) {
    const uint8_t format = kFormats[entry & 3];
    const bool floats = format == PixelFormatL32F || format == PixelFormatRgba32F;
    std::mt19937 rng(seed);
    MaskRun r;
    r.out = std::make_unique<TestImage>(c.lw, c.lh, format);
    // The output starts as noise, so a pixel the kernel fails to write is unlikely to match the
    // model.
    fillRandomBits(*r.out, rng, floats);
    if (entry >= 4) {
        r.in = std::make_unique<TestImage>(c.lw, c.lh, format);
        fillRandomBits(*r.in, rng, floats);
    }
    // Only entries 1 to 3 take a table, and it is left unfilled. Creating it draws no random
    // numbers, so a run without it gets the same mask for the same seed.
    if (entry >= 1 && entry <= 3 && withTable)
        r.table = std::make_unique<TestImage>(4, 4, entry == 3 ? PixelFormatRgba32F : PixelFormatRgba8);
    r.mask = std::make_unique<Mask>(c.maskLw, c.maskLh);
    // Coverage with many 0 and 255.
    for (uint8_t& b : r.mask->bytes) {
        // About half the bytes are forced to 0 or 255, the ends where a kernel could take a
        // shortcut and where rounding must be exact.
        const uint32_t pick = rng() % 4;
        b = pick == 0 ? 0 : pick == 1 ? 255 : static_cast<uint8_t>(rng());
    }
    r.params = paramsFor(format, colours, c.rect);
    KernelJob job = test::makeJob((KernelFamilyMaskColor << 8) | entry, r.out->image(), r.in ? r.in->image() : nullptr,
                                  &r.mask->record, r.table ? r.table->image() : nullptr);
    std::memcpy(job.params, &r.params, sizeof r.params);
    test::runTiles(&job);
    return r;
}

// Compares the output with the model; `maskTiles` bounds the rectangle to what
// the mask holds.
void expectModel(uint32_t entry, const Case& c, MaskRun& r, const std::string& what) {
    const uint8_t format = kFormats[entry & 3];
    const uint32_t bytes = test::pixelSize(format);
    // Cuts the rectangle to the tiles the mask holds. The sum is done in 64 bits so it cannot
    // wrap. For x from 1 to 5 and a mask 32 pixels wide, x1 = min(5, 1 + 2) = 3.
    const uint32_t x1 = std::min<uint64_t>(c.rect[2], uint64_t{c.rect[0]} + (1u << (c.maskLw - 4)));
    const uint32_t y1 = std::min<uint64_t>(c.rect[3], uint64_t{c.rect[1]} + (1u << (c.maskLh - 4)));
    for (uint32_t y = 0; y < r.out->height(); ++y)
        for (uint32_t x = 0; x < r.out->width(); ++x) {
            const uint32_t tx = x / 16, ty = y / 16;
            const bool inside = tx >= c.rect[0] && ty >= c.rect[1] && tx < x1 && ty < y1;
            // Mask coordinates start at the rectangle's corner, not the image's: with x0 = 1,
            // output column 16 reads mask column 0.
            const uint32_t m = inside ? r.mask->at(x - c.rect[0] * 16, y - c.rect[1] * 16) : 0;
            uint8_t want[16];
            modelPixel(entry, r.params, inside, m, r.in ? r.in->at(x, y) : nullptr, want);
            if (std::memcmp(r.out->at(x, y), want, bytes) != 0) {
                ADD_FAILURE() << what << " entry " << entry << " pixel " << x << ", " << y << " coverage " << m;
                // Stops at the first difference, so a broken entry reports one pixel instead of
                // thousands.
                return;
            }
        }
}

// The pairs cover text both lighter and darker than the background, text alpha of 0 and 1, and
// values outside 0 to 1 that only the packed forms clamp.
const Colours kColours[] = {
    {{0.2f, 0.7f, 0.1f, 1.0f}, {0.9f, 0.3f, 0.6f, 0.5f}},
    {{0.9f, 0.1f, 1.0f, 0.25f}, {0.05f, 0.8f, 0.0f, 1.0f}},
    {{0.0f, 1.0f, 0.5f, 0.0f}, {1.0f, 0.0f, 0.5f, 0.0f}},
    {{-0.5f, 1.5f, 0.5f, 2.0f}, {0.333f, 0.666f, 0.999f, 0.75f}},
};

TEST(MaskColorKernel, EveryEntryMatchesTheModel) {
    const Case cases[] = {
        {6, 5, {1, 0, 3, 2}, 5, 5},  // rectangle inside a wider image
        {5, 7, {0, 2, 2, 5}, 5, 6},  // taller image, mask stride beyond the rectangle
        {4, 4, {0, 0, 1, 1}, 4, 4},  // one tile, all inside
        {6, 6, {0, 0, 4, 4}, 6, 6},  // the whole image
        {7, 4, {5, 0, 8, 1}, 6, 4},  // at the right edge, stride 64 for 48 columns
    };
    for (uint32_t entry = 0; entry < 8; ++entry)
        for (const Case& c : cases)
            for (uint32_t k = 0; k < 4; ++k) {
                // Each combination of entry and colours has its own seed, and a failure can be
                // repeated from it.
                MaskRun r = runCase(entry, c, kColours[k], entry * 100 + k);
                expectModel(
                    entry, c, r,
                    "colours " + std::to_string(k) + " output " + std::to_string(c.lw) + "x" + std::to_string(c.lh));
            }
}

TEST(MaskColorKernel, TwoColourEntriesWithoutATableComputeTheSameValues) {
    const Case c{6, 5, {1, 1, 3, 2}, 5, 4};
    for (uint32_t entry = 1; entry <= 3; ++entry) {
        // Equal seeds give both runs the same mask and the same starting noise, so the whole
        // buffers can be compared.
        MaskRun with = runCase(entry, c, kColours[0], 5);
        MaskRun without = runCase(entry, c, kColours[0], 5, false);
        EXPECT_EQ(std::memcmp(with.out->record.pixels, without.out->record.pixels, imageByteSize(with.out->image())), 0)
            << entry;
        // Also checks the run without a table against the model, since two equal outputs could
        // share one error.
        expectModel(entry, c, without, "no table");
    }
}

TEST(MaskColorKernel, RectanglesBeyondTheMaskAreCut) {
    // The rectangle claims 4 x 3 tiles, the mask holds 2 x 1: only those are
    // read (the mask's memory ends exactly there); the others keep the base.
    const Case c{6, 6, {1, 1, 5, 4}, 5, 4};
    for (uint32_t entry = 0; entry < 8; ++entry) {
        MaskRun r = runCase(entry, c, kColours[1], entry);
        expectModel(entry, c, r, "cut");
    }
    // A rectangle whose end wraps around 32 bits.
    const Case wrap{5, 5, {1, 0, 0xFFFFFFFFu, 2}, 4, 5};
    // The mask holds 1 x 2 tiles, so the cut ends at column 2. Multiplying the claimed end by 16
    // in 32 bits would wrap.
    for (uint32_t entry = 0; entry < 8; ++entry) {
        MaskRun r = runCase(entry, wrap, kColours[2], entry);
        expectModel(entry, wrap, r, "wrap");
    }
}

// One pixel inside the rectangle at a chosen coverage.
template <typename T>
T pixelAt(uint32_t entry, const Colours& colours, uint8_t coverage, const uint8_t* base, uint32_t channel = 0) {
    const uint8_t format = kFormats[entry & 3];
    const uint32_t rect[4] = {0, 0, 1, 1};
    // One 16 x 16 tile with constant coverage and base, so any pixel of it could be read. T must
    // match the channel type of the entry's format.
    TestImage out(4, 4, format), in(4, 4, format), table(4, 4, entry == 3 ? PixelFormatRgba32F : PixelFormatRgba8);
    Mask mask(4, 4);
    std::memset(mask.bytes.data(), coverage, mask.bytes.size());
    if (base)
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) std::memcpy(in.at(x, y), base, test::pixelSize(format));
    const MaskColorParams p = paramsFor(format, colours, rect);
    KernelJob job = test::makeJob((KernelFamilyMaskColor << 8) | entry, out.image(), entry >= 4 ? in.image() : nullptr,
                                  &mask.record, entry >= 1 && entry <= 3 ? table.image() : nullptr);
    std::memcpy(job.params, &p, sizeof p);
    test::runTiles(&job);
    return out.get<T>(7, 9, channel);
}

TEST(MaskColorKernel, GreyEndsAreExact) {
    for (const auto& [bg, text] : {std::pair{0.2f, 0.9f}, std::pair{0.9f, 0.2f}, std::pair{0.0f, 1.0f},
                                   std::pair{1.0f, 0.0f}, std::pair{0.5f, 0.5f}}) {
        // The pairs rise, fall and are equal, so mix15 runs in both directions. With equal values
        // the distance is 1 and the product shifts down to 0.
        const Colours c{{bg, bg, bg, 1}, {text, text, text, 1}};
        const uint16_t base = static_cast<uint16_t>(pack15(bg));
        // Entry 5 is not checked for exact ends, because (text - b) + b in float need not give
        // back text.
        EXPECT_EQ(pixelAt<uint16_t>(0, c, 0, nullptr), pack15(bg));
        EXPECT_EQ(pixelAt<uint16_t>(0, c, 255, nullptr), pack15(text));
        EXPECT_EQ(pixelAt<uint16_t>(4, c, 0, reinterpret_cast<const uint8_t*>(&base)), base);
        EXPECT_EQ(pixelAt<uint16_t>(4, c, 255, reinterpret_cast<const uint8_t*>(&base)), pack15(text));
        EXPECT_EQ(pixelAt<float>(1, c, 0, nullptr), bg);
        EXPECT_EQ(pixelAt<float>(1, c, 255, nullptr), text);
    }
}

TEST(MaskColorKernel, Rgba8ConversionsAndTextAlpha) {
    // At coverage 0 inside the rectangle, bytes 128 to 254 come out one
    // higher; 255 and bytes below 128 stay.
    const Colours c{{0, 0, 0, 0}, {0.1f, 0.2f, 0.3f, 0.0f}};
    for (const uint32_t b : {0u, 1u, 100u, 127u, 128u, 200u, 254u, 255u}) {
        const uint8_t base[4] = {static_cast<uint8_t>(b), static_cast<uint8_t>(b), static_cast<uint8_t>(b),
                                 static_cast<uint8_t>(b)};
        // Follows from to15 and to8. For 200, 51400 >> 1 is 25700 and (25700 + 64) >> 7 is 201;
        // for 100 the same steps give 100 again. 255 is held by the cut in to8.
        const uint32_t want = b >= 128 && b < 255 ? b + 1 : b;
        EXPECT_EQ(pixelAt<uint8_t>(6, c, 0, base, 0), want) << b;
        // Text alpha 0: no coverage has any weight.
        EXPECT_EQ(pixelAt<uint8_t>(6, c, 255, base, 1), want) << b;
        EXPECT_EQ(pixelAt<uint8_t>(6, c, 255, base, 3), want) << b;
        // Dividing by 255 and packing again gives back b, so entry 2 sees the same byte as its
        // background colour.
        const Colours bg{{b / 255.0f, b / 255.0f, b / 255.0f, b / 255.0f}, {1, 1, 1, 1}};
        EXPECT_EQ(pixelAt<uint8_t>(2, bg, 0, nullptr, 2), want) << b;
    }
    // Text alpha 255 at full coverage: the text's colour through the 15-bit
    // conversions (128 becomes 129), alpha 255.
    const Colours opaque{{0, 0, 0, 0}, {0.1f, 0.5f, 0.9f, 1.0f}};
    const uint8_t base[4] = {200, 10, 128, 30};
    const uint32_t text = pack8(opaque.text);
    // At full weight the base bytes must leave no trace, so the expected value comes from the text
    // colour alone.
    for (uint32_t ch = 0; ch < 3; ++ch)
        EXPECT_EQ(pixelAt<uint8_t>(6, opaque, 255, base, ch), to8(to15((text >> (8 * ch)) & 255)));
    EXPECT_EQ(pixelAt<uint8_t>(6, opaque, 255, base, 3), 255);
}

TEST(MaskColorKernel, FloatOverInputMovesAlphaByCoverageAlone) {
    const Colours transparent{{0, 0, 0, 0}, {0.4f, 0.5f, 0.6f, 0.0f}};
    const float base[4] = {0.9f, 0.8f, 0.7f, 1.0f};
    const auto* b = reinterpret_cast<const uint8_t*>(base);
    // Full coverage takes alpha from 1 to the text's 0 and the colour to 0.4, although the text is
    // fully transparent. In entry 6 the same alpha would cancel the blend.
    EXPECT_EQ(pixelAt<float>(7, transparent, 255, b, 3), 0.0f);
    EXPECT_EQ(pixelAt<float>(7, transparent, 255, b, 0), 0.4f);
    EXPECT_EQ(pixelAt<float>(7, transparent, 0, b, 2), 0.7f);
}

}  // namespace
}  // namespace quorvelin

namespace quorvelin {
namespace {

// As the last job of a chain: input 1 arrives as the predecessor's scratch
// tile, the image record being only what the chain produces.
TEST(MaskColorKernel, OverInputReadsInputOneFromTheTaskTile) {
    // The rectangle covers the lower of the two tile rows, so the input tile is needed both for
    // plain copying and for blending.
    const Case c{5, 5, {0, 1, 2, 2}, 5, 4};
    for (uint32_t entry = 4; entry < 8; ++entry) {
        MaskRun r = runCase(entry, c, kColours[0], 9);
        const uint8_t format = kFormats[entry & 3];
        const uint32_t tileBytes = 256 * test::pixelSize(format);
        // placeholder is not filled with the input's pixels, so a kernel that read the image
        // record instead of the scratch tile would produce a different output.
        TestImage out(c.lw, c.lh, format), placeholder(c.lw, c.lh, format);
        KernelJob job =
            test::makeJob((KernelFamilyMaskColor << 8) | entry, out.image(), placeholder.image(), &r.mask->record);
        std::memcpy(job.params, &r.params, sizeof r.params);
        KernelTask task{};
        task.job = &job;
        task.phase = KernelTaskPhaseInit;
        // The entry has to see the init phase once, with the job's parameters already in place,
        // before the first tile.
        job.entry(&task);
        // 4096 bytes hold the largest tile, 256 pixels of 16 bytes.
        alignas(64) uint8_t scratch[4096];
        task.phase = KernelTaskPhaseRunTile;
        for (uint32_t ty = 0; ty < 2; ++ty)
            for (uint32_t tx = 0; tx < 2; ++tx) {
                // The one buffer is refilled for each tile, so the kernel must be finished with it
                // when the call returns.
                std::memcpy(scratch, tilePointer(r.in->image(), tx, ty, c.lw, c.lh), tileBytes);
                task.tileX = tx;
                task.tileY = ty;
                task.outputTile = const_cast<void*>(tilePointer(out.image(), tx, ty, c.lw, c.lh));
                task.inputTile1 = scratch;
                job.entry(&task);
            }
        // The reference is the runCase output, which read the same input pixels from a complete
        // image.
        EXPECT_EQ(std::memcmp(out.record.pixels, r.out->record.pixels, imageByteSize(out.image())), 0) << entry;
    }
}

}  // namespace
}  // namespace quorvelin
