/*
 * Checks a blur that averages pixels along slanted lines, in a long form that keeps a running sum
 * down each output column and a short form that reads a pixel and its two neighbours on the line.
 * ShearBlurModel redoes both in scalar code, with the same rounding and order of additions, so
 * results can be compared bit for bit. runBlur sets up a job, runs it in bands of tile columns and
 * hands back the output with the parameters used, from which the model is then built. Further
 * tests use direct sums, hand-made images or constants, and others cover registration, refused
 * operands and extreme parameters.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "graph/kernel_dispatch.h"
#include "kernels/filter/sheared_blur.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin {
namespace {

using test::bitsToFloat;
using test::floatToBits;
using test::TestImage;

// Truncates as the SSE instruction does, including its answer for NaN and values out of range,
// -2147483648, where a plain C++ cast would be undefined. A clamp to 0..255 after it therefore
// turns 3e9 into 0, not 255.
int32_t cvtt(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }
// Rounds towards minus infinity, where C++ division rounds towards zero: -5 / 4 gives -1 with a
// remainder, so the result is -2. b must not be 0.
int64_t floorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// Result in 0..m-1 for positive m, for negative a too: modulo(-1, 16) is 15.
int64_t modulo(int64_t a, int64_t m) { return ((a % m) + m) % m; }
int64_t clampTo(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

struct FormatInfo {
    uint8_t format;
    uint32_t channels;
    bool isFloat;
    const char* name;
};
// Tests below pick L32F and Rgba32F by position, as kFormats[1] and kFormats[3], so the order must
// stay.
const FormatInfo kFormats[4] = {{PixelFormatL16, 1, false, "L16"},
                                {PixelFormatL32F, 1, true, "L32F"},
                                {PixelFormatRgba8, 4, false, "Rgba8"},
                                {PixelFormatRgba32F, 4, true, "Rgba32F"}};

// One channel value: integers for the 16-bit and 8-bit formats, floats for
// the float formats.
struct Value {
    // The format decides which member is in use; the other stays 0.
    int64_t i = 0;
    float f = 0.0f;
};

// Scalar model of the family, written from the blur's definition: per output
// column, taps along the line and the running sum in its stated order.
struct ShearBlurModel {
    TestImage& in;
    FormatInfo fmt;
    int64_t W, H;
    bool noWrapX, noWrapY, isLong;
    ShearBlurParams p;
    // K is the output column whose line starts at x = 0 in row 0. G is the inverse slope, rows per
    // pixel, with 14 fraction bits: slope 32768 (half a pixel per row) gives 2^30 / 32768 = 32768,
    // that is 2.0.
    int64_t K = 0, G = 0;

    ShearBlurModel(TestImage& image, const FormatInfo& f, uint32_t edgeFlags, bool longKernel,
                   const ShearBlurParams& params)
        : in(image),
          fmt(f),
          W(image.width()),
          H(image.height()),
          noWrapX(edgeFlags & EdgeFlagNoWrapX),
          noWrapY(edgeFlags & EdgeFlagNoWrapY),
          isLong(longKernel),
          p(params) {
        // With a positive slope, lines that start left of the image still run into it further
        // down, so the double-width frame begins W columns to the left. With a negative slope the
        // extra lines start on the right and K stays 0.
        if (isLong && noWrapX && p.slope > 0) K = W;
        // Slope 0 leaves G at 0 and avoids the division; a vertical line has no crossing to look
        // up.
        if (p.slope != 0) G = (int64_t{1} << 30) / p.slope;
    }
    bool doubleWidth() const { return isLong && noWrapX; }
    // First column whose line can meet the image; those before it are never written. Rounded down
    // to a multiple of 4: for W = 64, H = 32 and slope 19661, -19661 x 32 / 65536 is -9.6, which
    // becomes -10, then -12, so the first column is 52. A steep slope would go below 0 and is held
    // there.
    int64_t firstColumn() const {
        if (!doubleWidth() || p.slope <= 0) return 0;
        return std::max<int64_t>(0, W + floorDiv(floorDiv(-int64_t{p.slope} * H, 65536), 4) * 4);
    }

    Value raw(int64_t x, int64_t y, uint32_t c) {
        Value v;
        const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
        switch (fmt.format) {
            case PixelFormatL16:
                // Source pixels are read unsigned, up to 65535, whereas results are read back as
                // signed 16-bit in outputValue.
                v.i = in.get<uint16_t>(ux, uy);
                break;
            case PixelFormatRgba8:
                v.i = in.get<uint8_t>(ux, uy, c);
                break;
            default:
                v.f = in.get<float>(ux, uy, c);
                break;
        }
        return v;
    }
    // Mixes two pixels of a row with the fraction phi in 1/65536. The integer weights add up to
    // 65535: Rgba8 adds 1 to each channel to make up for it, so phi = 0 returns the pixel, while
    // L16 returns one less for any value above 0.
    Value interp(int64_t xa, int64_t xb, int64_t row, uint32_t phi, uint32_t c) {
        const Value a = raw(xa, row, c), b = raw(xb, row, c);
        Value t;
        if (fmt.format == PixelFormatL16) {
            t.i = ((uint32_t(a.i) * (65535u - phi)) >> 16) + ((uint32_t(b.i) * phi) >> 16);
        } else if (fmt.format == PixelFormatRgba8) {
            t.i = ((uint32_t(a.i + 1) * (65535u - phi)) >> 16) + ((uint32_t(b.i + 1) * phi) >> 16);
        } else {
            t.f = a.f + (float(phi) * (1.0f / 65536.0f)) * (b.f - a.f);
        }
        return t;
    }
    int64_t holdRow(int64_t row) const { return noWrapY ? clampTo(row, 0, H - 1) : modulo(row, H); }

    // The line of frame column X at row j.
    Value longTap(int64_t X, int64_t j, uint32_t c) {
        // j may lie above or below the image. When rows are held, jj stops at the border row and
        // the line stops moving sideways with it; when they wrap, jj runs on.
        int64_t jj = j;
        if (noWrapY) {
            // Above the top this case takes the pixel itself. The path below would reach the same
            // pixel with phi = 0, but its weight of 65535 would cost one unit.
            if (j < 0 && fmt.format == PixelFormatL16 && !noWrapX) return raw(X, 0, c);
            jj = clampTo(j, 0, H - 1);
        }
        const int64_t row = modulo(jj, H);
        // Uses jj and not the wrapped row, so x keeps advancing while the rows start over.
        const int64_t pos = (X - K) * 65536 + int64_t{p.slope} * jj;
        const int64_t n = floorDiv(pos, 65536);
        const uint32_t phi = static_cast<uint32_t>(pos - n * 65536);
        if (!noWrapX) return interp(modulo(n, W), modulo(n + 1, W), row, phi, c);
        // Left of the image, the tap is the side pixel in the row where the line crosses x = 0;
        // adding 8192 rounds to the nearest row. For slope 49152, G is 21845; at X - K = -6 the
        // sum is 8192 + 131070 = 139262, and divided by 16384 that is row 8, as 6 / 0.75 says.
        if (n < 0) return raw(0, holdRow(floorDiv(8192 - (X - K) * G, 16384)), c);
        // A position exactly on the last pixel still counts as inside; any fraction beyond it goes
        // to the right-hand crossing.
        if (n + (phi != 0 ? 1 : 0) > W - 1)
            return raw(W - 1, holdRow(floorDiv(8192 - (X - K - (W - 1)) * G, 16384)), c);
        // Here n + 1 can exceed W - 1 just when phi is 0, so the held neighbour has no weight.
        return interp(n, std::min(n + 1, W - 1), row, phi, c);
    }

    // Output column X over all rows, channel c.
    std::vector<Value> longColumn(int64_t X, uint32_t c) {
        // The model needs r of at least 1: the sum below starts with 2r - 1 interior taps.
        const int64_t r = p.halfWidth;
        std::vector<Value> taps;
        // One tap further than r at both ends, for the two taps of fractional weight. Tap j is
        // kept at index j + r + 1, so the first one, -r - 1, is at 0.
        for (int64_t j = -r - 1; j <= H + r; ++j) taps.push_back(longTap(X, j, c));
        auto tap = [&](int64_t j) { return taps[size_t(j + r + 1)]; };
        // The two weight fields hold float bit patterns for L16 and the float formats, but plain
        // integers in 1/65536 for Rgba8, which uses w16 and scale8 instead.
        const float norm = bitsToFloat(p.windowWeight), frac = bitsToFloat(p.tapWeight);
        const uint32_t w16 = std::min(p.tapWeight, 65535u);
        const float scale8 = float(p.windowWeight) * (1.0f / 65536.0f);
        // Interior sum I: integer for grey 16-bit, float otherwise.
        int64_t ii = 0;
        // Float additions depend on their order, so taps have to enter and leave one at a time, in
        // the sequence the loops below give.
        float fi = 0.0f;
        auto addTap = [&](const Value& t, bool subtract) {
            if (fmt.format == PixelFormatL16)
                ii += subtract ? -t.i : t.i;
            else if (fmt.format == PixelFormatRgba8)
                fi = subtract ? fi - float(t.i) : fi + float(t.i);
            else
                fi = subtract ? fi - t.f : fi + t.f;
        };
        if (noWrapY) {
            // With rows held, taps -r to -1 are all the same value, so they enter as one product.
            // Adding them one by one could round differently in floats.
            const Value top = tap(-1);
            if (fmt.format == PixelFormatL16)
                ii = r * top.i;
            else if (fmt.format == PixelFormatRgba8)
                fi = float(r) * float(top.i);
            else
                fi = float(r) * top.f;
            // The sum starts one row early, holding taps -r to r - 2; the first step of the loop
            // below brings it to row 0.
            for (int64_t k = 0; k <= r - 2; ++k) addTap(tap(k), false);
        } else {
            for (int64_t k = -r; k <= r - 2; ++k) addTap(tap(k), false);
        }
        std::vector<Value> out;
        for (int64_t y = 0; y < H; ++y) {
            // Moves the window down one row: for row y the interior is then y - r + 1 to y + r -
            // 1. With r = 1 that is the tap y alone. The end taps a and b are added apart from it,
            // and the outer pair o1 and o2 counts by the fraction.
            addTap(tap(y - r), true);
            addTap(tap(y + r - 1), false);
            const Value a = tap(y - r), b = tap(y + r), o1 = tap(y - r - 1), o2 = tap(y + r + 1);
            Value v;
            if (fmt.format == PixelFormatL16) {
                // The integer sums are exact and rounding starts at the conversions to float.
                // Full-range sources can exceed 32767, hence the clamp to the signed range.
                const float x = ((float(a.i + b.i) + float(o1.i + o2.i) * frac) + float(ii)) * norm;
                v.i = clampTo(cvtt(x), -32768, 32767);
            } else if (fmt.format == PixelFormatRgba8) {
                // The outer pair is weighted and cut off in integers before it meets the float
                // sum; doing it in floats would keep a fraction that this drops.
                const int64_t e = (((o1.i + o2.i) * w16) >> 16) + a.i + b.i;
                v.i = clampTo(cvtt((float(e) + fi) * scale8), 0, 255);
            } else {
                // The outer pair comes first here, unlike the L16 line. Changing the grouping can
                // change the last bit.
                v.f = (((o1.f + o2.f) * frac + (a.f + b.f)) + fi) * norm;
            }
            out.push_back(v);
        }
        return out;
    }

    // Off the sides the short kernel holds or wraps the column; it has no search for the crossing
    // row as longTap has. With the column held past the edge, both neighbours are the same border
    // pixel.
    Value shortSample(int64_t row, int64_t pos, uint32_t c) {
        const int64_t n = floorDiv(pos, 65536);
        const uint32_t phi = static_cast<uint32_t>(pos - n * 65536);
        if (noWrapX) return interp(clampTo(n, 0, W - 1), clampTo(n + 1, 0, W - 1), row, phi, c);
        return interp(modulo(n, W), modulo(n + 1, W), row, phi, c);
    }
    // Three taps: the pixel itself, one row up at X minus the slope and one row down at X plus the
    // slope. The border rows use themselves or the opposite row, depending on the edge mode.
    Value shortPixel(int64_t X, int64_t y, uint32_t c) {
        const int64_t up = y > 0 ? y - 1 : (noWrapY ? 0 : H - 1);
        const int64_t down = y < H - 1 ? y + 1 : (noWrapY ? H - 1 : 0);
        const Value u = shortSample(up, X * 65536 - p.slope, c), d = shortSample(down, X * 65536 + p.slope, c);
        const Value centre = raw(X, y, c);
        const float norm = bitsToFloat(p.windowWeight), frac = bitsToFloat(p.tapWeight);
        Value v;
        if (fmt.format == PixelFormatL16) {
            v.i = clampTo(cvtt((float(u.i + d.i) * frac + float(centre.i)) * norm), -32768, 32767);
        } else if (fmt.format == PixelFormatRgba8) {
            // Both weights stop at 65535. With channels up to 255, the sum stays small enough for
            // the 64-bit products, and the result needs an upper limit only.
            const int64_t w16 = std::min(p.tapWeight, 65535u), norm16 = std::min(p.windowWeight, 65535u);
            v.i = std::min<int64_t>(255, (((((u.i + d.i) * w16) >> 16) + centre.i) * norm16) >> 16);
        } else {
            v.f = ((u.f + d.f) * frac + centre.f) * norm;
        }
        return v;
    }
};

// L16 takes the full 16 bits, so clamping of results is covered as well. Floats are steps of
// 0.0001 from -1 to 2, without NaN or infinity.
std::unique_ptr<TestImage> randomImage(uint32_t lw, uint32_t lh, const FormatInfo& f, uint32_t seed) {
    auto image = std::make_unique<TestImage>(lw, lh, f.format);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < image->height(); ++y)
        for (uint32_t x = 0; x < image->width(); ++x)
            for (uint32_t c = 0; c < f.channels; ++c) {
                if (f.format == PixelFormatL16)
                    image->set<uint16_t>(x, y, uint16_t(rng() & 0xffff));
                else if (f.format == PixelFormatRgba8)
                    image->set<uint8_t>(x, y, uint8_t(rng()), c);
                else
                    image->set<float>(x, y, float(rng() % 30001) / 10000.0f - 1.0f, c);
            }
    return image;
}

// Integer formats take ci and float formats cf; the other argument is ignored.
void fillConstant(TestImage& image, const FormatInfo& f, int64_t ci, float cf) {
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint32_t x = 0; x < image.width(); ++x)
            for (uint32_t c = 0; c < f.channels; ++c) {
                if (f.format == PixelFormatL16)
                    image.set<uint16_t>(x, y, uint16_t(ci));
                else if (f.format == PixelFormatRgba8)
                    image.set<uint8_t>(x, y, uint8_t(ci), c);
                else
                    image.set<float>(x, y, cf, c);
            }
}

// L16 results are read as signed, since the kernel's limits go down to -32768; compare the
// unsigned read in raw.
Value outputValue(TestImage& out, const FormatInfo& f, uint32_t x, uint32_t y, uint32_t c) {
    Value v;
    if (f.format == PixelFormatL16)
        v.i = out.get<int16_t>(x, y);
    else if (f.format == PixelFormatRgba8)
        v.i = out.get<uint8_t>(x, y, c);
    else
        v.f = out.get<float>(x, y, c);
    return v;
}

// Fills outputs before a run, so that pixels a kernel skips can be told from those it writes.
constexpr uint8_t kSentinel = 0xa5;

// The parameters are copied out because the job lives on runBlur's stack and is gone when it
// returns.
struct BlurRun {
    std::unique_ptr<TestImage> out;
    ShearBlurParams params;
};

// Set-up, then one band call per `bandTiles` tile columns (0: one call over
// the whole output), as the column-band dispatch does.
BlurRun runBlur(TestImage& in, const FormatInfo& f, bool isLong, uint32_t u, float v, uint32_t edgeFlags,
                uint32_t bandTiles, uint32_t outLog2Width = 0) {
    // Without wrap in x the long kernel writes a frame twice as wide as the input. A caller can
    // pass outLog2Width to force another size; 0 means the fitting one.
    const bool doubleWidth = isLong && (edgeFlags & EdgeFlagNoWrapX);
    if (outLog2Width == 0) outLog2Width = in.record.log2Width + (doubleWidth ? 1 : 0);
    BlurRun run;
    run.out = std::make_unique<TestImage>(outLog2Width, in.record.log2Height, f.format);
    std::memset(run.out->alignedPixels(), kSentinel, imageByteSize(run.out->image()));
    const uint32_t opcode =
        0x400 + (isLong ? kShearBlurLongEntry : kShearBlurShortEntry) + KernelVariantIndex(f.format);
    KernelJob job = test::makeJob(opcode, run.out->image(), in.image());
    job.edgeFlags = edgeFlags;
    setShearBlurParams(&job, u, v);
    run.params = *jobParams<ShearBlurParams>(&job);
    // An empty range: this call sets the job up, and the band calls after it do the work.
    test::runRange(&job, 0, 0, 0, 0, KernelTaskPhaseInit);
    const uint32_t tilesX = 1u << tileColumnsLog2(run.out->image()), tilesY = 1u << tileRowsLog2(run.out->image());
    const uint32_t step = bandTiles == 0 ? tilesX : bandTiles;
    // The last band is cut short when the step does not divide the tile columns: 4 columns in
    // steps of 3 give bands 0-3 and 3-4. Each band spans the full height, as the running sum goes
    // down whole columns.
    for (uint32_t x0 = 0; x0 < tilesX; x0 += step) test::runRange(&job, x0, 0, std::min(tilesX, x0 + step), tilesY);
    return run;
}

// A pixel counts as untouched when all its bytes still hold the sentinel, so one byte that differs
// is enough to show a write.
bool untouched(TestImage& out, const FormatInfo& f, uint32_t x, uint32_t y) {
    const uint8_t* p = out.at(x, y);
    for (uint32_t k = 0; k < test::pixelSize(f.format); ++k)
        if (p[k] != kSentinel) return false;
    return true;
}

// Bit-exact comparison of a run with the model; columns left of the first
// frame column must be left as they were.
void expectMatchesModel(TestImage& in, const FormatInfo& f, bool isLong, uint32_t edgeFlags, BlurRun& run) {
    // Built from the parameters the run really used, so a wrong weight or slope does not show
    // here; ShearBlurParamsTest covers those.
    ShearBlurModel model(in, f, edgeFlags, isLong, run.params);
    const int64_t first = model.firstColumn();
    TestImage& out = *run.out;
    uint32_t mismatches = 0;
    // Gives up after five reports, because one early error in a running sum tends to spoil the
    // rest of its column.
    for (uint32_t X = 0; X < out.width() && mismatches < 5; ++X) {
        if (int64_t{X} < first) {
            for (uint32_t y = 0; y < out.height(); ++y)
                if (!untouched(out, f, X, y)) {
                    ADD_FAILURE() << "column " << X << " left of the first frame column " << first << " was written";
                    ++mismatches;
                    break;
                }
            continue;
        }
        for (uint32_t c = 0; c < f.channels; ++c) {
            std::vector<Value> expected;
            // The long model yields a column at a time, since each row's sum follows from the row
            // above. The short one has no such state and is asked pixel by pixel.
            if (isLong) {
                expected = model.longColumn(X, c);
            } else {
                for (uint32_t y = 0; y < out.height(); ++y) expected.push_back(model.shortPixel(X, y, c));
            }
            for (uint32_t y = 0; y < out.height() && mismatches < 5; ++y) {
                const Value got = outputValue(out, f, X, y, c);
                // Floats are compared by their bits, so a different last bit or a zero of the
                // other sign counts as a mismatch.
                const bool same = f.isFloat ? floatToBits(got.f) == floatToBits(expected[y].f) : got.i == expected[y].i;
                if (!same) {
                    ADD_FAILURE() << "pixel (" << X << ", " << y << ") channel " << c << ": got "
                                  << (f.isFloat ? double(got.f) : double(got.i)) << ", model "
                                  << (f.isFloat ? double(expected[y].f) : double(expected[y].i));
                    ++mismatches;
                }
            }
        }
    }
}

const uint32_t kEdgeModes[4] = {0, EdgeFlagNoWrapX, EdgeFlagNoWrapY, EdgeFlagNoWrapX | EdgeFlagNoWrapY};

// lw and lh are base-2 logarithms of the input's sides. u is the blur length with 8 fraction bits:
// u = 900 gives r = 900 >> 8 = 3 and f = 900 - 768 = 132. v is the slope in pixels per row.
struct BlurCase {
    uint32_t lw, lh;
    uint32_t u;
    float v;
};

void expectCasesMatchModel(bool isLong, const BlurCase* cases, size_t count) {
    uint32_t seed = 1;
    for (size_t k = 0; k < count; ++k) {
        const BlurCase& bc = cases[k];
        // Each case runs in all four formats and edge modes on fresh pixels, first in bands of one
        // tile column and checked against the model.
        for (const FormatInfo& f : kFormats)
            for (uint32_t flags : kEdgeModes) {
                SCOPED_TRACE(::testing::Message() << f.name << " " << (1 << bc.lw) << "x" << (1 << bc.lh)
                                                  << " u=" << bc.u << " v=" << bc.v << " flags=" << flags);
                auto in = randomImage(bc.lw, bc.lh, f, seed++);
                BlurRun banded = runBlur(*in, f, isLong, bc.u, bc.v, flags, 1);
                expectMatchesModel(*in, f, isLong, flags, banded);
                // The same image whether one band, bands of one tile column or
                // of three.
                for (uint32_t bandTiles : {0u, 3u}) {
                    BlurRun other = runBlur(*in, f, isLong, bc.u, bc.v, flags, bandTiles);
                    // Compares the whole buffers. Both started out filled with the sentinel, so a
                    // banding that writes extra columns is caught too.
                    EXPECT_EQ(0, std::memcmp(banded.out->alignedPixels(), other.out->alignedPixels(),
                                             imageByteSize(other.out->image())))
                        << "bands of " << bandTiles << " tiles";
                }
            }
    }
}

TEST(ShearBlurParamsTest, FillsWeightsAndSlopeByFormat) {
    TestImage rgba8(4, 4, PixelFormatRgba8), grey(4, 4, PixelFormatL16), floats(4, 4, PixelFormatRgba32F);
    struct Case {
        uint32_t u;
        float v;
        int32_t half;
        uint32_t window8, tap8;
        float window, tap;
        int32_t slope;
    };
    // The rows follow from u = 256 r + f. The float window weight is 256 / (2u + 256); its 8-bit
    // form is 65535 times that, rounded. The 8-bit tap weight is 256 (f + 1): f = 128 gives 33024.
    // The slope is v x 65536 + 0.5 cut towards zero, so 0.5 gives 32768 but -0.25 gives -16383.
    const Case cases[] = {
        {0, 0.5f, 0, 65535, 256, 1.0f, 0.0f, 32768},
        {255, -0.25f, 0, 21902, 65535, 256.0f / 766.0f, 255.0f / 256.0f, -16383},  // 16776960/766 = 21901.77; the tap weight stops at 65535
        {256, 1.0f, 1, 21845, 256, 0.3333333433f, 0.0f, 65536},
        {384, -1.0f, 1, 16384, 33024, 0.25f, 0.5f, -65535},            // trunc(-65535.5)
        {7936, 3.7f, 31, 1040, 256, 256.0f / 16128.0f, 0.0f, 242483},  // trunc(242483.7)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.u);
        KernelJob job = test::makeJob(0x402, rgba8.image(), rgba8.image());
        job.edgeFlags = 3;
        setShearBlurParams(&job, c.u, c.v);
        const ShearBlurParams* p = jobParams<ShearBlurParams>(&job);
        EXPECT_EQ(c.half, p->halfWidth);
        EXPECT_EQ(c.window8, p->windowWeight);
        EXPECT_EQ(c.tap8, p->tapWeight);
        EXPECT_EQ(c.slope, p->slope);
        // Filling in the parameters must leave the job's other settings as they were.
        EXPECT_EQ(3u, job.edgeFlags);
        EXPECT_EQ(0x402u, job.opcode);
        // L16 and the float formats share one form of the weights, floats stored as bit patterns,
        // which is why the bits are compared.
        for (TestImage* image : {&grey, &floats}) {
            KernelJob j = test::makeJob(0x400, image->image(), image->image());
            setShearBlurParams(&j, c.u, c.v);
            const ShearBlurParams* q = jobParams<ShearBlurParams>(&j);
            EXPECT_EQ(c.half, q->halfWidth);
            EXPECT_EQ(floatToBits(c.window), q->windowWeight);
            EXPECT_EQ(floatToBits(c.tap), q->tapWeight);
            EXPECT_EQ(c.slope, q->slope);
        }
    }
}

TEST(ShearBlurTest, RegistersBothGroups) {
    registerKernels();
    const KernelEntry expected[8] = {shearBlurLongL16,  shearBlurLongL32F,  shearBlurLongRgba8,  shearBlurLongRgba32F,
                                     shearBlurShortL16, shearBlurShortL32F, shearBlurShortRgba8, shearBlurShortRgba32F};
    // The long group comes first, then the short one, each in the order L16, L32F, Rgba8, Rgba32F.
    // The place after them must be free.
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(expected[i], lookupKernel(0x400 + i)) << i;
    EXPECT_EQ(noOpKernel, lookupKernel(0x408));
}

TEST(ShearBlurTest, LongKernelsMatchModel) {
    const BlurCase cases[] = {
        {6, 5, 256, 0.3f},      // r = 1, no fraction
        {6, 5, 900, -0.7f},     // r = 3, f = 132
        {6, 5, 3839, 1.9f},     // r = 14, f = 255, steeper than one pixel per row
        {5, 6, 1000, 0.25f},    // taller than wide
        {5, 6, 7935, -0.5f},    // the longest blur, |v| at its bound
        {4, 4, 1892, 1.0f},     // smallest image, r = 7, every tap on a pixel
        {4, 4, 1792, -1.0f},    // s = -65535: fractions next to whole pixels
        {4, 4, 1792, 0.0001f},  // slope of a few units
        {7, 4, 1792, -5.3f},    // wide image, lines cross many columns
        {7, 4, 600, 8.0f},
    };
    expectCasesMatchModel(true, cases, sizeof(cases) / sizeof(cases[0]));
}

// These lengths are below 256, so r is 0 and the fraction alone weights the two neighbours; 0 and
// 255 are the ends of that range. The slopes go past one pixel per row in both directions.
TEST(ShearBlurTest, ShortKernelsMatchModel) {
    const BlurCase cases[] = {
        {6, 5, 0, 0.4f},  {6, 5, 255, -1.0f},   {5, 6, 128, 1.0f},
        {6, 4, 77, 2.5f}, {4, 4, 200, -0.999f}, {7, 4, 31, -7.75f},
    };
    expectCasesMatchModel(false, cases, sizeof(cases) / sizeof(cases[0]));
}

// The blur definition summed directly, without the running sum: the float
// kernels agree up to rounding.
TEST(ShearBlurTest, FloatLongKernelIsTheBlurAlongTheLine) {
    // The taps still come from the model's longTap, so this tests the summing and the weights, not
    // where the taps lie.
    const FormatInfo& f = kFormats[1];
    for (uint32_t flags : kEdgeModes)
        for (float v : {0.37f, -1.0f, 0.9f}) {
            SCOPED_TRACE(::testing::Message() << "flags " << flags << " v " << v);
            auto in = randomImage(5, 5, f, 99);
            const uint32_t u = 1100;  // r = 4, f = 76
            BlurRun run = runBlur(*in, f, true, u, v, flags, 1);
            ShearBlurModel model(*in, f, flags, true, run.params);
            const int64_t r = u >> 8;
            // The weights add up to 9 + 2 x 76 / 256 = 9.59375, and norm is its inverse, 256 /
            // 2456.
            const double frac = (u & 255) / 256.0, norm = 256.0 / (2.0 * u + 256.0);
            for (int64_t X = model.firstColumn(); X < int64_t{run.out->width()}; ++X)
                for (int64_t y = 0; y < 32; ++y) {
                    double sum = 0;
                    for (int64_t k = -r; k <= r; ++k) sum += model.longTap(X, y + k, 0).f;
                    sum += frac * (model.longTap(X, y - r - 1, 0).f + model.longTap(X, y + r + 1, 0).f);
                    // A tolerance is needed because the kernel's float sum gathers rounding errors
                    // on its way down the column, while this sum starts afresh in double precision
                    // for each pixel.
                    EXPECT_NEAR(sum * norm, run.out->get<float>(uint32_t(X), uint32_t(y)), 2e-5) << X << "," << y;
                }
        }
}

// At 45 degrees every tap is a pixel: the box mean along the diagonal. Frame
// column X holds the line through (X + y, y).
TEST(ShearBlurTest, DiagonalIsTheBoxMean) {
    // Length 768 is r = 3 without a fraction, so seven taps of equal weight. Slope +1 comes out as
    // exactly 65536; -1 would give -65535 and leave fractions.
    for (const FormatInfo& f : {kFormats[1], kFormats[3]}) {
        auto in = randomImage(4, 4, f, 7);
        BlurRun run = runBlur(*in, f, true, 3 * 256, 1.0f, 0, 1);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x)
                for (uint32_t c = 0; c < f.channels; ++c) {
                    double sum = 0;
                    // The added 16 keeps both coordinates positive before the mask, which wraps
                    // them on the 16 x 16 image.
                    for (int k = -3; k <= 3; ++k) sum += in->get<float>((x + y + 16 + k) & 15, (y + 16 + k) & 15, c);
                    EXPECT_NEAR(sum / 7, run.out->get<float>(x, y, c), 1e-5);
                }
    }
}

TEST(ShearBlurTest, ConstantImageKeepsItsValue) {
    struct Case {
        bool isLong;
        uint32_t u;
        float v;
    };
    const Case cases[] = {{true, 256, 0.5f}, {true, 511, -0.8f},  {true, 1791, 1.0f}, {true, 1000, -1.0f},
                          {false, 0, 0.3f},  {false, 255, -0.6f}, {false, 100, 1.0f}};
    for (const FormatInfo& f : kFormats)
        for (uint32_t flags : kEdgeModes)
            for (const Case& c : cases)
                for (int64_t level : {1, 100, 254, 255}) {
                    // Spreads the levels over the grey range, from 133 to 32645, so all of them
                    // stay below 32768.
                    const int64_t ci = f.format == PixelFormatL16 ? level * 128 + 5 : level;
                    const float cf = float(level) / 255.0f;
                    SCOPED_TRACE(::testing::Message() << f.name << " flags " << flags << " long " << c.isLong << " u "
                                                      << c.u << " level " << level);
                    TestImage in(4, 4, f.format);
                    fillConstant(in, f, ci, cf);
                    BlurRun run = runBlur(in, f, c.isLong, c.u, c.v, flags, 1);
                    ShearBlurModel model(in, f, flags, c.isLong, run.params);
                    // Starts at the first column the kernel writes; those before it still hold the
                    // sentinel.
                    for (uint32_t X = uint32_t(model.firstColumn()); X < run.out->width(); ++X)
                        for (uint32_t y = 0; y < 16; ++y)
                            for (uint32_t ch = 0; ch < f.channels; ++ch) {
                                const Value got = outputValue(*run.out, f, X, y, ch);
                                if (f.isFloat) {
                                    ASSERT_NEAR(cf, got.f, 2e-6);
                                } else if (f.format == PixelFormatL16) {
                                    // L16 truncates in the interpolation and again at the end, so
                                    // a constant may drop a little but must not rise.
                                    ASSERT_LE(got.i, ci);
                                    ASSERT_GE(got.i, ci - 2);
                                } else {
                                    // The 8-bit tap weight is (f + 1) / 256, slightly more than
                                    // the true fraction, so the weights can add up to more than 1:
                                    // for u = 100, (65536 + 2 x 25856) x 36792 / 2^32 is about
                                    // 1.004. The short kernel is therefore allowed one level
                                    // above.
                                    ASSERT_LE(got.i, ci + (c.isLong ? 0 : 1));
                                    ASSERT_GE(got.i, ci - 1);
                                }
                            }
                }
}

TEST(ShearBlurTest, ShortKernelWithoutLengthReturnsTheInput) {
    for (const FormatInfo& f : kFormats)
        for (uint32_t flags : kEdgeModes) {
            SCOPED_TRACE(::testing::Message() << f.name << " flags " << flags);
            auto in = randomImage(5, 4, f, 3);
            // Values above 32767 would be clamped on output and could not equal the input.
            if (f.format == PixelFormatL16)  // valid grey values
                for (uint32_t y = 0; y < 16; ++y)
                    for (uint32_t x = 0; x < 32; ++x) in->set<uint16_t>(x, y, in->get<uint16_t>(x, y) & 0x7fff);
            // Whole-pixel steps, so that up and down are pixels.
            BlurRun run = runBlur(*in, f, false, 0, 1.0f, flags, 1);
            for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 32; ++x)
                    for (uint32_t c = 0; c < f.channels; ++c) {
                        const Value got = outputValue(*run.out, f, x, y, c);
                        if (f.format == PixelFormatL16) {
                            // For L16 and floats, length 0 means a neighbour weight of 0 and a
                            // window weight of 1, so the centre comes back exactly.
                            ASSERT_EQ(in->get<uint16_t>(x, y), got.i);
                        } else if (f.isFloat) {
                            ASSERT_EQ(floatToBits(in->get<float>(x, y, c)), floatToBits(got.f));
                        } else {
                            const bool clampX = flags & EdgeFlagNoWrapX, clampY = flags & EdgeFlagNoWrapY;
                            // v is at most one step outside 0..n-1, so adding n once is enough for
                            // the wrap.
                            auto hold = [&](int v, int n, bool clamp) {
                                return clamp ? std::clamp(v, 0, n - 1) : (v + n) % n;
                            };
                            const int upX = hold(int(x) - 1, 32, clampX), downX = hold(int(x) + 1, 32, clampX);
                            const int upY = hold(int(y) - 1, 16, clampY), downY = hold(int(y) + 1, 16, clampY);
                            const int sum = in->get<uint8_t>(upX, upY, c) + in->get<uint8_t>(downX, downY, c);
                            const int centre = in->get<uint8_t>(x, y, c);
                            // Length 0 still gives the 8-bit neighbours a weight of 256 / 65536,
                            // so their sum adds 1 from 256 upwards. The window weight of 65535
                            // then takes one off anything above 0. Centre 10 with sum 300 gives 11
                            // and then 10; with sum 200 it gives 9.
                            ASSERT_EQ(centre >= 1 && sum < 256 ? centre - 1 : centre, got.i) << x << "," << y;
                        }
                    }
        }
}

// Without wrap in x a line that leaves the image goes on with the side pixel
// of the row where it crosses: a column whose line stays left of the image
// holds that pixel.
TEST(ShearBlurTest, LinesOutsideTheImageTakeTheCrossingPixel) {
    const FormatInfo& f = kFormats[1];
    for (float v : {0.75f, -0.75f})
        for (uint32_t flags : {uint32_t{EdgeFlagNoWrapX}, uint32_t{EdgeFlagNoWrapX | EdgeFlagNoWrapY}}) {
            SCOPED_TRACE(::testing::Message() << "v " << v << " flags " << flags);
            TestImage in(5, 5, f.format);
            // The side columns name their own row, 0 to 31 on the left and 100 to 131 on the
            // right, and the inside is -1. A result thus tells which side and row it came from,
            // and an inside pixel mixed in would stand out.
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 32; ++x)
                    in.set<float>(x, y, x == 0 ? float(y) : (x == 31 ? 100.0f + y : -1.0f));
            const uint32_t u = 3 * 256;
            BlurRun run = runBlur(in, f, true, u, v, flags, 1);
            ShearBlurModel model(in, f, flags, true, run.params);
            const double s = double(run.params.slope), K = double(model.K);
            const bool clampY = flags & EdgeFlagNoWrapY;
            uint32_t checked = 0;
            for (uint32_t X = uint32_t(model.firstColumn()); X < 64; ++X)
                for (int y = 0; y < 32; ++y) {
                    const double x0 = X - K;
                    // The line over the rows that row y's taps read.
                    const int ja = clampY ? std::max(y - 4, 0) : y - 4, jb = clampY ? std::min(y + 4, 31) : y + 4;
                    const double xa = x0 + ja * s / 65536, xb = x0 + jb * s / 65536;
                    // The line is straight, so when both ends lie beyond the same side all taps
                    // between them do too. They then share one crossing pixel, and the blur must
                    // return it unchanged.
                    const bool left = xa < 0 && xb<0, right = xa> 31 && xb > 31;
                    if (!left && !right) continue;
                    // Solves x0 + row x s / 65536 = side for the row in doubles and rounds to the
                    // nearest, independently of the fixed-point inverse G used by the model.
                    const double crossing = std::floor(((left ? 0.0 : 31.0) - x0) * 65536 / s + 0.5);
                    const double row = clampY ? std::clamp(crossing, 0.0, 31.0) : double(modulo(int64_t(crossing), 32));
                    const float expected = left ? float(row) : float(100 + row);
                    ASSERT_NEAR(expected, run.out->get<float>(X, uint32_t(y)), 1e-4) << X << "," << y;
                    ++checked;
                }
            // Guards against a pass in which the filter above let hardly any pixel through.
            EXPECT_GT(checked, 10u);
        }
}

// With rows clamped, the top rows see copies of row 0; with wrap, the line
// goes on through the bottom rows while x keeps advancing.
TEST(ShearBlurTest, RowsAboveTheTopFollowTheEdgeMode) {
    const FormatInfo& f = kFormats[1];
    TestImage in(4, 5, f.format);  // 16 x 32
    // Row 0 is 1, the last two rows hold their column number and the rest is 0, so each tap's
    // contribution can be read off the result.
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 16; ++x) in.set<float>(x, y, y == 0 ? 1.0f : (y >= 30 ? float(x) : 0.0f));
    const uint32_t u = 2 * 256;  // r = 2, no fraction: five taps of weight 1/5
    BlurRun clamped = runBlur(in, f, true, u, 0.25f, EdgeFlagNoWrapY, 1);
    for (uint32_t x = 0; x < 16; ++x) {
        EXPECT_NEAR(3.0f / 5, clamped.out->get<float>(x, 0), 1e-6);  // rows -2, -1 and 0
        // Row 2 reads rows 0 to 4, of which row 0 alone is not zero.
        EXPECT_NEAR(1.0f / 5, clamped.out->get<float>(x, 2), 1e-6);
    }
    BlurRun wrapped = runBlur(in, f, true, u, 0.25f, 0, 1);
    for (uint32_t x = 0; x < 16; ++x) {
        // Rows -2 and -1 are rows 30 and 31 at x - 0.5 and x - 0.25, modulo 16.
        const float a = float((x + 15) % 16) * 0.5f + float(x) * 0.5f,
                    b = float((x + 15) % 16) * 0.25f + float(x) * 0.75f;
        // The 1 is row 0, and rows 1 and 2 add nothing. At x = 0, a is 7.5 and b is 3.75, so the
        // mean is 12.25 / 5 = 2.45.
        EXPECT_NEAR((a + b + 1.0f) / 5, wrapped.out->get<float>(x, 0), 1e-5) << x;
    }
}

TEST(ShearBlurTest, RunHereMatchesBands) {
    for (const FormatInfo& f : kFormats) {
        auto in = randomImage(6, 5, f, 11);
        BlurRun bands = runBlur(*in, f, true, 700, -0.4f, EdgeFlagNoWrapX, 1);
        // Twice the input's width, as the long kernel needs without wrap in x.
        TestImage out(7, 5, f.format);
        std::memset(out.alignedPixels(), kSentinel, imageByteSize(out.image()));
        KernelJob job = test::makeJob(0x400 + KernelVariantIndex(f.format), out.image(), in->image());
        job.edgeFlags = EdgeFlagNoWrapX;
        setShearBlurParams(&job, 700, -0.4f);
        classifyKernelJob(&job);
        // The running sum ties the rows of a column together, so the work is split between
        // columns, not into tiles.
        EXPECT_EQ(SplitModeColumnBands, job.splitMode);
        ASSERT_TRUE(runKernelJobHere(&job));
        // Includes bytes that neither run wrote, as both outputs began with the same sentinel.
        EXPECT_EQ(0, std::memcmp(bands.out->alignedPixels(), out.alignedPixels(), imageByteSize(out.image())));
        // A tile call does nothing.
        std::memset(out.alignedPixels(), kSentinel, imageByteSize(out.image()));
        test::runRange(&job, 0, 0, 4, 2, KernelTaskPhaseRunTile);
        // With a negative slope the frame starts at column 0, so a job that did run would have
        // written this column.
        for (uint32_t y = 0; y < 32; ++y) ASSERT_TRUE(untouched(out, f, 0, y));
    }
}

// Operands that do not fit the entry would be read or written out of bounds:
// the job writes nothing. A zero slope in the double-width frame runs.
TEST(ShearBlurTest, MismatchedOperandsWriteNothing) {
    for (const FormatInfo& f : kFormats) {
        SCOPED_TRACE(f.name);
        auto in = randomImage(5, 5, f, 5);
        // Double-width frame without the doubled width.
        BlurRun narrow = runBlur(*in, f, true, 600, 0.5f, EdgeFlagNoWrapX, 1, 5);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) ASSERT_TRUE(untouched(*narrow.out, f, x, y));
        // Output of another height.
        TestImage shortOut(5, 4, f.format),
            wrongFormat(5, 5, f.format == PixelFormatL16 ? PixelFormatRgba32F : PixelFormatL16);
        for (TestImage* out : {&shortOut, &wrongFormat}) {
            std::memset(out->alignedPixels(), kSentinel, imageByteSize(out->image()));
            KernelJob job = test::makeJob(0x404 + KernelVariantIndex(f.format), out->image(), in->image());
            setShearBlurParams(&job, 100, 0.5f);
            // Set-up and run in a single call, so the refusal has to take effect within the call
            // that finds the mismatch.
            test::runRange(&job, 0, 0, 2, 2, KernelTaskPhaseInitAndRun);
            const uint8_t* bytes = out->alignedPixels();
            for (uint64_t k = 0; k < imageByteSize(out->image()); ++k) ASSERT_EQ(kSentinel, bytes[k]);
        }
        // Slope 0: a vertical line, no side crossing to find.
        auto flat = std::make_unique<TestImage>(5, 5, f.format);
        fillConstant(*flat, f, 77, 0.5f);
        BlurRun vertical = runBlur(*flat, f, true, 600, 0.0f, EdgeFlagNoWrapX, 1);
        EXPECT_EQ(0, vertical.params.slope);
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 64; ++x) {
                const Value got = outputValue(*vertical.out, f, x, y, 0);
                if (f.isFloat)
                    ASSERT_NEAR(0.5f, got.f, 1e-6);
                else
                    ASSERT_NEAR(77.0, double(got.i), 2.0);
            }
    }
}

// Slopes and lengths the builder never gives still read and write only inside
// the images (the sanitizer build watches).
TEST(ShearBlurTest, OutOfRangeParametersStayInsideTheImages) {
    // These slopes run from steep, 500 pixels per row on a 16-pixel image, to values that do not
    // fit the 16.16 field at all, and NaN.
    const float slopes[] = {500.0f, -500.0f, 1e9f, std::nanf("")};
    for (const FormatInfo& f : kFormats)
        for (uint32_t flags : kEdgeModes)
            for (float v : slopes)
                for (uint32_t u : {40000u, 200u}) {
                    // 40000 gives r = 156, many times the 16 rows, and 200 gives r = 0. Both
                    // kernels get both lengths, so each also sees one meant for the other.
                    auto in = randomImage(4, 4, f, 21);
                    for (bool isLong : {true, false}) {
                        BlurRun run = runBlur(*in, f, isLong, u, v, flags, 1);
                        // Checks just the half width. The pixel values are not compared, as the
                        // point of the run is where the kernels read and write.
                        EXPECT_EQ(u >> 8, uint32_t(run.params.halfWidth));
                    }
                }
}

}  // namespace
}  // namespace quorvelin
