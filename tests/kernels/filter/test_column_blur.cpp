/*
 * Checks the column blur kernels bit for bit against a scalar model that recomputes one channel of
 * one column at a time, and checks the weight words setBlurRadius writes into a job. A Blur owns
 * the input, the output and the job: a test fills the input, runs the job as one band or several,
 * and expectModel compares the stored output words with modelColumn. Radii are in 1/256 rows: the
 * high part c is the half-width, the low byte over 256 is the end-tap weight f, and radii from 256
 * on use the long kernels. Set-up has to run before the bands, because a band without it writes
 * nothing.
 */
#include <emmintrin.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/pixel_format.h"
#include "graph/kernel_dispatch.h"
#include "kernels/filter/column_blur.h"
#include "kernels/image/kernel_fixture.h"
#include "kernels/kernel_registry.h"

namespace quorvelin {
namespace {

using test::TestImage;

constexpr uint8_t kFormats[4] = {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F};

uint32_t channelsOf(uint8_t format) { return isColorFormat(format) ? 4 : 1; }
bool isFloat(uint8_t format) { return format == PixelFormatL32F || format == PixelFormatRgba32F; }
const char* formatName(uint8_t format) {
    switch (format) {
        case PixelFormatL16: return "L16";
        case PixelFormatL32F: return "L32F";
        case PixelFormatRgba8: return "Rgba8";
        default: return "Rgba32F";
    }
}
// The sum is formed before the OR, so the low byte is the entry base plus the format's variant:
// 0x104 plus the variant for the long kernels and 0x108 plus the variant for the short ones, as
// RegisteredAtTheirOpcodes checks.
uint32_t opcodeOf(uint8_t format, bool isLong) {
    return KernelFamilyColumnBlur << 8 |
           ((isLong ? kColumnBlurLongEntry : kColumnBlurShortEntry) + KernelVariantIndex(format));
}
// The processor's conversion rather than a cast: a float outside the int32 range, or NaN, gives
// INT_MIN here, where a C++ cast would be undefined. The callers then clamp that to their lowest
// output value.
int32_t truncate(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }

// One channel word as stored: the 16-bit value, the byte, or the float's bits.
uint32_t wordAt(TestImage& img, uint32_t x, uint32_t y, uint32_t ch) {
    switch (pixelFormatCode(img.record.format)) {
        case PixelFormatL16: return img.get<uint16_t>(x, y);
        case PixelFormatRgba8: return img.get<uint8_t>(x, y, ch);
        default: return test::floatToBits(img.get<float>(x, y, ch));
    }
}
// The inverse of wordAt. For the float formats w is the bit pattern, so a caller with a float
// value has to pass it through bits() first.
void setWord(TestImage& img, uint32_t x, uint32_t y, uint32_t ch, uint32_t w) {
    switch (pixelFormatCode(img.record.format)) {
        case PixelFormatL16: img.set<uint16_t>(x, y, static_cast<uint16_t>(w)); break;
        case PixelFormatRgba8: img.set<uint8_t>(x, y, static_cast<uint8_t>(w), ch); break;
        default: img.set<float>(x, y, test::bitsToFloat(w), ch); break;
    }
}

// Random samples with the extremes mixed in.
void fillRandom(TestImage& img, uint32_t seed, float floatLow = -30.0f, float floatHigh = 100.0f) {
    std::mt19937 rng(seed);
    const uint8_t f = pixelFormatCode(img.record.format);
    std::uniform_real_distribution<float> real(floatLow, floatHigh);
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x)
            for (uint32_t ch = 0; ch < channelsOf(f); ++ch) {
                // One draw in sixteen for each special value. Grey samples become 0, 32767, 65535
                // or an arbitrary 16-bit word at 1/16 each and stay within 15 bits otherwise;
                // bytes become 0 or 255 at 1/16 each. Floats use the uniform range alone. The same
                // seed and size give the same image, which tests that compare two runs depend on.
                const uint32_t pick = rng() % 16;
                uint32_t w;
                if (f == PixelFormatL16) {
                    w = pick == 0   ? 0u
                        : pick == 1 ? 32767u
                        : pick == 2 ? 65535u
                        : pick == 3 ? rng() & 0xffff
                                    : rng() & 0x7fff;
                } else if (f == PixelFormatRgba8) {
                    w = pick == 0 ? 0u : pick == 1 ? 255u : rng() & 0xff;
                } else {
                    w = test::floatToBits(real(rng));
                }
                setWord(img, x, y, ch, w);
            }
}

// The image's pixels, without the fixture's alignment slack.
std::vector<uint8_t> pixelsOf(TestImage& img) {
    const uint8_t* p = img.alignedPixels();
    return std::vector<uint8_t>(p, p + imageByteSize(img.image()));
}
void fillPixels(TestImage& img, uint8_t v) { std::memset(img.alignedPixels(), v, imageByteSize(img.image())); }

// word is in stored form, so a float constant is given as its bits. Each channel gets the same
// word.
void fillConstant(TestImage& img, uint32_t word) {
    const uint8_t f = pixelFormatCode(img.record.format);
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x)
            for (uint32_t ch = 0; ch < channelsOf(f); ++ch) setWord(img, x, y, ch, word);
}

// ---- Scalar model --------------------------------------------------------------------
// One channel of one column; rows beyond the image wrap or read the edge row.
struct Column {
    // Stored words rather than values, so that one type serves the integer and the float formulas;
    // f() reinterprets them for the latter.
    std::vector<uint32_t> words;
    bool clamp;
    uint32_t at(int64_t k) const {
        const int64_t n = static_cast<int64_t>(words.size());
        // In C++ the remainder of a negative number is negative or zero, hence the second step.
        // With 16 rows, k = -17 gives -1, then 15, the last row. This also holds for k several
        // heights outside the image, which a single add of n would not cover.
        const int64_t y = clamp ? std::clamp<int64_t>(k, 0, n - 1) : ((k % n) + n) % n;
        return words[static_cast<size_t>(y)];
    }
    float f(int64_t k) const { return test::bitsToFloat(at(k)); }
};

Column columnOf(TestImage& img, uint32_t x, uint32_t ch, bool clamp) {
    Column col{{}, clamp};
    for (uint32_t y = 0; y < img.height(); ++y) col.words.push_back(wordAt(img, x, y, ch));
    return col;
}

// Saturates as a signed 16-bit value and keeps its bit pattern: 40000 becomes 32767, and -1 is
// stored as 65535.
uint32_t sat16(int64_t v) { return static_cast<uint16_t>(static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767))); }
// The high half of a 16 by 16 bit unsigned product. With both operands at most 65535 the product
// still fits 32 bits, so callers have to mask or bound a first. The fraction is dropped, which is
// where the small losses on constants come from.
uint32_t hi16(uint32_t a, uint32_t w) { return (a * w) >> 16; }
// Halves round up: the mean of 1 and 2 is 2.
uint32_t avg16(uint32_t a, uint32_t b) { return (a + b + 1) >> 1; }
uint32_t bits(float x) { return test::floatToBits(x); }

// The stored words of one output column, computed row by row as the kernels'
// formulas give them.
std::vector<uint32_t> modelColumn(uint8_t format, bool isLong, const ColumnBlurParams& p, const Column& in) {
    // The column is computed in signed 64-bit row numbers, since y - c - 1 is negative near the
    // top.
    const int64_t H = static_cast<int64_t>(in.words.size());
    const int64_t c = isLong ? p.halfWidth : 0;
    // The same two parameter words read both ways. A given format and radius uses one reading: the
    // integer blurs take the low 16 bits, the others the float.
    const float ww = p.windowWeight.asFloat, tw = p.tapWeight.asFloat;
    const uint32_t wi = p.windowWeight.asInteger & 0xffff, ti = p.tapWeight.asInteger & 0xffff;
    const bool clamp = in.clamp;
    std::vector<uint32_t> out(static_cast<size_t>(H));
    auto R = [&](int64_t k) { return in.at(k); };
    auto F = [&](int64_t k) { return in.f(k); };
    if (!isLong) {
        for (int64_t y = 0; y < H; ++y) {
            uint32_t& o = out[static_cast<size_t>(y)];
            if (format == PixelFormatL16) {
                // One is added before the product to make up for a weight of at most 65535/65536.
                // At radius 0 a sample of 1000 gives 1001 * 65535 >> 16 = 1000. The sum wraps at
                // 16 bits, so a stored 65535 counts as 0.
                const uint32_t up = (R(y - 1) + 1) & 0xffff, ce = (R(y) + 1) & 0xffff, dn = (R(y + 1) + 1) & 0xffff;
                // The two side rows are averaged first and weighted once, so ti stands for both of
                // them together. Both products are then taken as signed 16-bit values, which
                // matters for samples above 32767, and their sum saturates.
                const auto a = static_cast<int16_t>(hi16(avg16(up, dn), ti));
                const auto b = static_cast<int16_t>(hi16(ce, wi));
                o = sat16(int64_t{a} + b);
            } else if (format == PixelFormatRgba8) {
                // Times 257 spreads a byte over 16 bits: 0 stays 0 and 255 becomes 65535. The
                // final shift by 8 brings it back, and at radius 0 the byte 3 goes 771, 770, then
                // 3.
                const uint32_t up = R(y - 1) * 257, ce = R(y) * 257, dn = R(y + 1) * 257;
                o = std::min<uint32_t>(65535, hi16(avg16(up, dn), ti) + hi16(ce, wi)) >> 8;
            } else {
                // The grouping is part of the result: the sides are added before they are
                // weighted. A different order can round differently and would fail the bit
                // comparison.
                o = bits((F(y - 1) + F(y + 1)) * tw + F(y) * ww);
            }
        }
        return out;
    }
    const bool rgba = format == PixelFormatRgba8 || format == PixelFormatRgba32F;
    if (format == PixelFormatL16) {
        // P is the sum of the 2c rows from y - c to y + c - 1, seeded here for y = 0. On a clamped
        // column the c rows above the image all read row 0, which gives the product c * R(0) and
        // leaves rows 0 to c - 1 to add.
        uint32_t P = 0;
        if (clamp) {
            P = static_cast<uint32_t>(c) * R(0);
            for (int64_t k = 0; k <= c - 1; ++k) P += R(k);
        } else {
            for (int64_t k = -c; k <= c - 1; ++k) P += R(k);
        }
        for (int64_t y = 0; y < H; ++y) {
            // W completes the window to 2c + 1 rows and E holds the two rows just outside it. Both
            // go to float as signed 32-bit values; samples of 65535 keep W below 2^31 for c up to
            // 16383. Adding 0.5 before truncation rounds to nearest, so constants survive.
            const uint32_t W = P + R(y + c), E = R(y - c - 1) + R(y + c + 1);
            const float v =
                (static_cast<float>(static_cast<int32_t>(W)) + static_cast<float>(static_cast<int32_t>(E)) * tw) * ww +
                0.5f;
            out[static_cast<size_t>(y)] = sat16(truncate(v));
            // Dropping the top row leaves rows y + 1 - c to y + c, which is P for the next y.
            P = W - R(y - c);
        }
    } else if (rgba && c >= 128) {
        // A plain box; the RGBA 8-bit sums are of bytes as floats.
        const bool bytes = format == PixelFormatRgba8;
        auto G = [&](int64_t k) { return bytes ? static_cast<float>(R(k)) : F(k); };
        // S is seeded for the row before the first, rows -(c + 1) to c - 1, because the loop
        // slides it before using it. On a clamped column c + 2 of these rows, -(c + 1) to 0, read
        // row 0, and c - 1 more follow, which makes 2c + 1.
        float S;
        if (clamp) {
            S = static_cast<float>(c + 2) * G(0);
            for (int64_t k = 1; k <= c - 1; ++k) S = S + G(k);
        } else {
            S = G(-(c + 1));
            for (int64_t k = -c; k <= c - 1; ++k) S = S + G(k);
        }
        for (int64_t y = 0; y < H; ++y) {
            if (bytes) {
                // The difference of the entering and the leaving row is formed as an integer and
                // added in one step. The float branch below also subtracts first, and that order
                // decides how the running sum rounds.
                S = S + static_cast<float>(static_cast<int32_t>(R(y + c)) - static_cast<int32_t>(R(y - c - 1)));
                out[static_cast<size_t>(y)] = static_cast<uint32_t>(std::clamp(truncate(S * ww + 0.5f), 0, 255));
            } else {
                S = S + (F(y + c) - F(y - c - 1));
                out[static_cast<size_t>(y)] = bits(S * ww);
            }
        }
    } else if (format == PixelFormatRgba8) {
        uint16_t I = 0;
        if (clamp) {
            I = static_cast<uint16_t>(c * R(0));
            for (int64_t k = 0; k <= c - 2; ++k) I = static_cast<uint16_t>(I + R(k));
        } else {
            for (int64_t k = -c; k <= c - 2; ++k) I = static_cast<uint16_t>(I + R(k));
        }
        for (int64_t y = 0; y < H; ++y) {
            // The intermediate may wrap below zero, which is harmless modulo 65536 because the
            // true sum fits.
            I = static_cast<uint16_t>(I - R(y - c) + R(y + c - 1));
            // At c = 127 the full window is at most 255 * 255 = 65025, so the 16-bit mask loses
            // nothing there.
            const uint32_t W = (R(y - c) + R(y + c) + I) & 0xffff, E = R(y - c - 1) + R(y + c + 1);
            // Both weights are stored doubled and the sum is halved at the end, which keeps one
            // more bit of precision. Each product is truncated on its own before the addition.
            out[static_cast<size_t>(y)] = std::min<uint32_t>(255, (hi16(W, wi) + hi16(E, ti)) >> 1);
        }
    } else {
        // The same inner sum as for bytes, but in float, where the rounding error carries from row
        // to row. The seed has to add its rows in this order and the slide has to subtract before
        // it adds, or the low bits drift away from the kernels'.
        float I;
        if (clamp) {
            I = static_cast<float>(c) * F(0);
            for (int64_t k = 0; k <= c - 2; ++k) I = I + F(k);
        } else {
            I = 0.0f;
            for (int64_t k = -c; k <= c - 2; ++k) I = I + F(k);
        }
        for (int64_t y = 0; y < H; ++y) {
            I = (I - F(y - c)) + F(y + c - 1);
            out[static_cast<size_t>(y)] = bits(((F(y - c) + F(y + c)) + I) * ww + (F(y - c - 1) + F(y + c + 1)) * tw);
        }
    }
    return out;
}

// ---- Running a job ------------------------------------------------------------------
struct Blur {
    // in and out are declared before job because the job is built from pointers to them, and
    // members are initialized in declaration order.
    uint8_t format;
    uint32_t log2W, log2H;
    TestImage in, out;
    KernelJob job;
    bool isLong = false;
    Blur(uint8_t f, uint32_t w, uint32_t h, uint32_t r, bool clamp)
        : format(f), log2W(w), log2H(h), in(w, h, f), out(w, h, f), job(test::makeJob(0, out.image(), in.image())) {
        isLong = r >= 256;
        // Built a second time now that the radius has settled which entry to use. makeJob replaces
        // the whole job, so the edge flags and the radius have to be set after it.
        job = test::makeJob(opcodeOf(f, isLong), out.image(), in.image());
        job.edgeFlags = clamp ? uint32_t{EdgeFlagNoWrapY} : 0u;
        setBlurRadius(&job, r);
    }
    // Tiles are 16 pixels on a side, so both logarithms have to be at least 4.
    uint32_t tileColumns() const { return 1u << (log2W - 4); }
    uint32_t tileRows() const { return 1u << (log2H - 4); }
    const ColumnBlurParams& params() const { return *jobParams<ColumnBlurParams>(&job); }
    // Set-up, then the columns cut into bands at the given tile columns.
    void runBands(const std::vector<uint32_t>& cuts) {
        // Set-up is given an empty range, so the bands that follow account for the output.
        test::runRange(&job, 0, 0, 0, 0, KernelTaskPhaseInit);
        uint32_t x0 = 0;
        // The cuts have to ascend and lie inside the image. The band after the last cut runs to
        // the right edge, and with no cuts it is the whole image.
        for (uint32_t cut : cuts) {
            test::runRange(&job, x0, 0, cut, tileRows());
            x0 = cut;
        }
        test::runRange(&job, x0, 0, tileColumns(), tileRows());
    }
    void runWhole() { test::runRange(&job, 0, 0, tileColumns(), tileRows(), KernelTaskPhaseInitAndRun); }
};

// Every output word against the model; stops at the first difference.
void expectModel(Blur& b, const ColumnBlurParams& p, bool clamp, const std::string& what) {
    for (uint32_t x = 0; x < b.in.width(); ++x)
        for (uint32_t ch = 0; ch < channelsOf(b.format); ++ch) {
            // The parameters come from the caller and not from the job, so that a test can give
            // the kernel an out-of-range half-width and the model the value it is held to.
            const std::vector<uint32_t> want = modelColumn(b.format, b.isLong, p, columnOf(b.in, x, ch, clamp));
            for (uint32_t y = 0; y < b.in.height(); ++y) {
                const uint32_t got = wordAt(b.out, x, y, ch);
                ASSERT_EQ(got, want[y]) << what << " at " << x << "," << y << " channel " << ch;
            }
        }
}

// r is the radius in 1/256 rows: 4 * 256 + 99 means c = 4 and f = 99/256.
struct Case {
    uint32_t log2W, log2H, r;
};

// Short radii, long radii around the end-tap limit of the RGBA kernels, the
// window of H + 1 rows, the smallest image, non-square images both ways.
const Case kCases[] = {
    {5, 6, 0},
    {6, 5, 1},
    {4, 4, 255},
    {5, 7, 128},
    {4, 4, 8 * 256},
    {6, 5, 256},
    {5, 6, 300},
    {5, 6, 384},
    {6, 4, 4 * 256 + 99},
    {4, 6, 32 * 256},
    {4, 8, 127 * 256 + 255},
    {4, 8, 128 * 256},
    {4, 9, 128 * 256 + 77},
    {4, 9, 200 * 256 + 5},
    {5, 8, 127 * 256},
};

TEST(ColumnBlurKernels, MatchModelInEveryFormatModeAndBanding) {
    uint32_t seed = 1;
    for (const Case& k : kCases)
        for (uint8_t format : kFormats)
            for (bool clamp : {false, true}) {
                Blur b(format, k.log2W, k.log2H, k.r, clamp);
                // No kernel steps sideways: the x bit changes nothing.
                if (!clamp) b.job.edgeFlags |= EdgeFlagNoWrapX;
                fillRandom(b.in, seed++);
                const std::string what = std::string(formatName(format)) + (clamp ? " clamp" : " wrap") + " " +
                                         std::to_string(1u << k.log2W) + "x" + std::to_string(1u << k.log2H) +
                                         " r=" + std::to_string(k.r);
                b.runWhole();
                expectModel(b, b.params(), clamp, what + " one band");
                const std::vector<uint8_t> whole = pixelsOf(b.out);
                // Overwrites the first result, so a column that no band reaches shows up as a
                // difference from the whole run.
                fillPixels(b.out, 0xA5);
                std::vector<uint32_t> cuts;
                // The seed has just been advanced and its parity alternates with the edge mode:
                // wrapping runs cut at each tile column, clamped ones at every second. With 4 tile
                // columns that is 1, 2, 3 or 1, 3. An image of one tile column has no cut and runs
                // as one band.
                for (uint32_t t = 1; t < b.tileColumns(); t += 1 + (seed % 2)) cuts.push_back(t);
                b.runBands(cuts);
                ASSERT_EQ(pixelsOf(b.out), whole) << what << " cut into bands";
            }
}

// The kernels' weights against the blur they stand for, in double precision:
// a box of 2c + 1 rows and two end taps of weight f/256 (no end taps for the
// RGBA kernels from c = 128 on).
TEST(ColumnBlurKernels, ApproximateTheWeightedMean) {
    const Case cases[] = {{5, 5, 0},
                          {5, 5, 77},
                          {5, 5, 255},
                          {5, 6, 256},
                          {6, 5, 3 * 256 + 200},
                          {4, 9, 127 * 256 + 128},
                          {4, 9, 128 * 256 + 128},
                          {4, 6, 32 * 256}};
    uint32_t seed = 100;
    for (const Case& k : cases)
        for (uint8_t format : kFormats)
            for (bool clamp : {false, true}) {
                Blur b(format, k.log2W, k.log2H, k.r, clamp);
                fillRandom(b.in, seed++, 0.0f, 1.0f);
                if (format == PixelFormatL16)  // the engine's grey range
                    for (uint32_t y = 0; y < b.in.height(); ++y)
                        for (uint32_t x = 0; x < b.in.width(); ++x)
                            b.in.set<uint16_t>(x, y, b.in.get<uint16_t>(x, y) & 0x7fff);
                b.runWhole();
                // For r = 3 * 256 + 200 this gives c = 3 and f = 0.78125, so the mean is divided
                // by 7 + 1.5625 = 8.5625. Below 256 c is 0 and the sum is the row itself.
                const int64_t c = k.r >> 8;
                const double f = (k.r & 255) / 256.0;
                const bool box = isColorFormat(format) && c >= 128;
                // Float samples lie in [0, 1), so their limit is absolute and covers the drift of
                // the running sums. The integer formats may differ by two counts, which leaves
                // room for truncated products and rounded weights.
                const double tolerance = isFloat(format) ? 1e-4 : 2.0;
                for (uint32_t x = 0; x < b.in.width(); x += 3)
                    for (uint32_t ch = 0; ch < channelsOf(format); ++ch) {
                        const Column col = columnOf(b.in, x, ch, clamp);
                        auto value = [&](int64_t y) { return isFloat(format) ? double{col.f(y)} : double(col.at(y)); };
                        for (uint32_t y = 0; y < b.in.height(); ++y) {
                            double sum = 0;
                            for (int64_t j = -c; j <= c; ++j) sum += value(y + j);
                            double mean;
                            if (box) {
                                mean = sum / double(2 * c + 1);
                            } else {
                                mean = (sum + f * (value(y - c - 1) + value(y + c + 1))) / (2 * c + 1 + 2 * f);
                            }
                            const uint32_t w = wordAt(b.out, x, y, ch);
                            const double got = isFloat(format) ? double{test::bitsToFloat(w)} : double(w);
                            ASSERT_NEAR(got, mean, tolerance) << formatName(format) << (clamp ? " clamp" : " wrap")
                                                              << " r=" << k.r << " at " << x << "," << y;
                        }
                    }
            }
}

TEST(ColumnBlurKernels, ZeroRadiusCopies) {
    for (uint8_t format : kFormats)
        for (bool clamp : {false, true}) {
            Blur b(format, 5, 6, 0, clamp);
            fillRandom(b.in, 7);
            // Brings the samples into 15 bits. The short grey formula adds one modulo 65536, so a
            // stored 65535 would come out as 0 and not as a copy.
            if (format == PixelFormatL16)
                for (uint32_t y = 0; y < b.in.height(); ++y)
                    for (uint32_t x = 0; x < b.in.width(); ++x)
                        b.in.set<uint16_t>(x, y, b.in.get<uint16_t>(x, y) & 0x7fff);
            b.runWhole();
            EXPECT_EQ(pixelsOf(b.out), pixelsOf(b.in)) << formatName(format);
        }
}

// Constants: grey 16-bit long and every f = 0 blur of RGBA 8-bit keep them;
// the other integer blurs may lose one; floats keep them up to rounding.
TEST(ColumnBlurKernels, KeepConstants) {
    const uint32_t radii[] = {0, 1, 100, 255, 256, 384, 1000, 8 * 256, 127 * 256 + 255, 128 * 256, 130 * 256 + 17};
    const uint32_t greys[] = {0, 1, 128, 12345, 32767};
    const uint32_t bytes[] = {0, 1, 7, 128, 254, 255};
    const float floats[] = {0.0f, 1.0f, 0.3f, -7.25f, 1000.0f};
    for (uint8_t format : kFormats)
        for (bool clamp : {false, true})
            for (uint32_t r : radii)
                for (uint32_t i = 0; i < 6; ++i) {
                    uint32_t word;
                    if (format == PixelFormatL16) {
                        // Bytes have six test values, greys and floats five.
                        if (i >= 5) continue;
                        word = greys[i];
                    } else if (format == PixelFormatRgba8) {
                        word = bytes[i];
                    } else {
                        if (i >= 5) continue;
                        word = bits(floats[i]);
                    }
                    // 512 rows leave room for the largest radius here, c = 130, well under half
                    // the height.
                    Blur b(format, 4, 9, r, clamp);
                    fillConstant(b.in, word);
                    b.runWhole();
                    // The exact cases are those that round to nearest, those without end taps, and
                    // the byte 255. The rest truncate two products separately and can end one
                    // lower.
                    const bool exact =
                        (format == PixelFormatL16 && r >= 256) ||
                        (format == PixelFormatRgba8 && (r >= 128 * 256 || (r & 255) == 0 || word == 255));
                    for (uint32_t y = 0; y < b.in.height(); ++y)
                        for (uint32_t ch = 0; ch < channelsOf(format); ++ch) {
                            // One column is enough, since the blur works down columns and the
                            // image is constant.
                            const uint32_t got = wordAt(b.out, 5, y, ch);
                            const std::string what = std::string(formatName(format)) + " r=" + std::to_string(r) +
                                                     " value " + std::to_string(word) + " row " + std::to_string(y);
                            if (isFloat(format)) {
                                const float v = test::bitsToFloat(word);
                                // The limit scales with the value, so a constant of 0 has to come
                                // back as exactly 0.
                                ASSERT_NEAR(test::bitsToFloat(got), v, 2e-4f * std::fabs(v)) << what;
                            } else if (exact) {
                                ASSERT_EQ(got, word) << what;
                            } else {
                                ASSERT_TRUE(got == word || got + 1 == word) << what << " gave " << got;
                            }
                        }
                }
}

// The truncations that lose one on small constants.
TEST(ColumnBlurKernels, SmallConstantsLoseOneWhereTheProductsTruncate) {
    struct Quirk {
        uint8_t format;
        uint32_t r, value, expected;
    };
    // First case: c = 1 and the weights are 32897 and 16448, so 3 * 32897 >> 16 = 1 and 2 * 16448
    // >> 16 = 0, and halving 1 gives 0. Second: 129 * 65027 >> 16 = 127 and 129 * 508 >> 16 = 0.
    // Third: 384 + 127 = 511, which halves to 255.
    const Quirk quirks[] = {
        {PixelFormatRgba8, 384, 1, 0}, {PixelFormatL16, 1, 128, 127}, {PixelFormatRgba8, 384, 255, 255}};
    for (const Quirk& q : quirks)
        for (bool clamp : {false, true}) {
            Blur b(q.format, 4, 4, q.r, clamp);
            fillConstant(b.in, q.value);
            b.runWhole();
            for (uint32_t y = 0; y < 16; ++y)
                ASSERT_EQ(wordAt(b.out, 9, y, 0), q.expected) << formatName(q.format) << " row " << y;
        }
}

// Near the edges: a bright top row reaches the bottom rows only when rows wrap,
// and in clamp mode output row 0 gives it the weight c + 1 + f/256.
TEST(ColumnBlurKernels, TopRowReachesBottomOnlyWhenWrapping) {
    const uint32_t r = 2 * 256 + 64;  // c = 2, f = 1/4
    for (bool clamp : {false, true}) {
        Blur b(PixelFormatL32F, 4, 5, r, clamp);
        for (uint32_t x = 0; x < 16; ++x) b.in.set<float>(x, 0, 1.0f);
        b.runWhole();
        const float span = 5.5f;  // 2c + 1 + 2f
        // Clamped, rows -2, -1 and 0 of the window read the bright row and so does the end tap at
        // -3: 3 + 0.25. Wrapped, row 0 is in the window once.
        EXPECT_NEAR(b.out.get<float>(3, 0), (clamp ? 3.25f : 1.0f) / span, 1e-6f);
        // Row 31 has row 32, which wraps to 0, inside its window. Row 29 reaches it with the end
        // tap alone, hence 0.25, and row 28 reads no further than row 31.
        EXPECT_NEAR(b.out.get<float>(3, 31), clamp ? 0.0f : 1.0f / span, 1e-6f);
        EXPECT_NEAR(b.out.get<float>(3, 29), clamp ? 0.0f : 0.25f / span, 1e-6f);
        EXPECT_EQ(b.out.get<float>(3, 28), 0.0f);
    }
}

// A band writes its own columns and nothing else.
TEST(ColumnBlurKernels, BandWritesOnlyItsColumns) {
    for (uint8_t format : kFormats)
        for (uint32_t r : {100u, 700u}) {
            Blur b(format, 6, 5, r, false);
            fillRandom(b.in, 3);
            std::fill(b.out.bytes.begin(), b.out.bytes.end(), 0x5A);
            // This set-up call and the band below are separate so that the band's own range is
            // what is tested. Tile column 2 of 4 covers x from 32 to 47.
            test::runRange(&b.job, 0, 0, 0, 0, KernelTaskPhaseInit);
            test::runRange(&b.job, 2, 1, 3, 2);  // the tile-row range is ignored
            for (uint32_t y = 0; y < b.in.height(); ++y)
                for (uint32_t x = 0; x < b.in.width(); ++x) {
                    const bool inside = x >= 32 && x < 48;
                    const uint8_t* p = b.out.at(x, y);
                    const bool untouched =
                        std::all_of(p, p + test::pixelSize(format), [](uint8_t v) { return v == 0x5A; });
                    // Works both ways: a pixel outside the band must keep its fill bytes, and one
                    // inside must have changed in at least one byte. A blurred pixel that happened
                    // to equal the fill would fail too, so a new seed or radius may need a
                    // different fill value.
                    ASSERT_EQ(untouched, !inside) << formatName(format) << " at " << x << "," << y;
                }
        }
}

TEST(ColumnBlurKernels, RunThroughTheDispatcherAsColumnBands) {
    for (uint8_t format : kFormats) {
        Blur b(format, 5, 6, 600, true);
        // The dispatcher has to pick column bands by itself; the running sums go down whole
        // columns, and a split by rows would cut them.
        classifyKernelJob(&b.job);
        EXPECT_EQ(b.job.splitMode, SplitModeColumnBands);
        fillRandom(b.in, 11);
        ASSERT_TRUE(runKernelJobHere(&b.job));
        expectModel(b, b.params(), true, formatName(format));
    }
}

TEST(ColumnBlurKernels, RegisteredAtTheirOpcodes) {
    registerKernels();
    // In opcode order: the four long kernels from 0x104, then the four short ones from 0x108, with
    // the formats in variant order within each group. The opcodes on either side have to resolve
    // to the no-op.
    const KernelEntry kernels[8] = {blurColumnsLongL16,     blurColumnsLongL32F,    blurColumnsLongRgba8,
                                    blurColumnsLongRgba32F, blurColumnsShortL16,    blurColumnsShortL32F,
                                    blurColumnsShortRgba8,  blurColumnsShortRgba32F};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(lookupKernel(0x104 + i), kernels[i]) << i;
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(lookupKernel(0x100 + i), &noOpKernel) << i;
    EXPECT_EQ(lookupKernel(0x10C), &noOpKernel);
    for (uint8_t format : kFormats) {
        EXPECT_EQ(opcodeOf(format, true), 0x104 + KernelVariantIndex(format));
        EXPECT_EQ(opcodeOf(format, false), 0x108 + KernelVariantIndex(format));
    }
}

// ---- What the kernels do with what no builder gives them ------------------------------
TEST(ColumnBlurKernels, WriteNothingForOperandsThatDoNotFit) {
    // kernelFormat selects the opcode, while the other two formats and the input size describe the
    // images actually attached. The output is 32 x 32 throughout.
    struct Mismatch {
        const char* what;
        uint8_t kernelFormat, outFormat, inFormat;
        uint32_t inLog2W, inLog2H;
        bool nullInput;
    };
    const Mismatch cases[] = {
        {"output of another format", PixelFormatL16, PixelFormatL32F, PixelFormatL16, 5, 5, false},
        {"input of another format", PixelFormatRgba8, PixelFormatRgba8, PixelFormatRgba32F, 5, 5, false},
        {"input of another height", PixelFormatL32F, PixelFormatL32F, PixelFormatL32F, 5, 4, false},
        {"input of another width", PixelFormatRgba32F, PixelFormatRgba32F, PixelFormatRgba32F, 6, 5, false},
        {"no input", PixelFormatL16, PixelFormatL16, PixelFormatL16, 5, 5, true},
    };
    for (const Mismatch& m : cases)
        for (bool isLong : {false, true}) {
            TestImage out(5, 5, m.outFormat), in(m.inLog2W, m.inLog2H, m.inFormat);
            fillRandom(in, 5);
            std::fill(out.bytes.begin(), out.bytes.end(), 0x33);
            KernelJob job =
                test::makeJob(opcodeOf(m.kernelFormat, isLong), out.image(), m.nullInput ? nullptr : in.image());
            // Called for the job without an input as well, so the helper has to cope with that.
            setBlurRadius(&job, isLong ? 600 : 100);
            test::runRange(&job, 0, 0, 2, 2, KernelTaskPhaseInitAndRun);
            EXPECT_TRUE(std::all_of(out.bytes.begin(), out.bytes.end(), [](uint8_t v) { return v == 0x33; }))
                << m.what << (isLong ? " long" : " short");
        }
}

TEST(ColumnBlurKernels, WriteNothingOnATileCallOrWithoutSetUpOrPixels) {
    for (uint8_t format : kFormats) {
        Blur b(format, 5, 5, 500, false);
        fillRandom(b.in, 9);
        std::fill(b.out.bytes.begin(), b.out.bytes.end(), 0x77);
        const std::vector<uint8_t> before(b.out.bytes);
        test::runTiles(&b.job);  // set-up, then tile calls only
        EXPECT_EQ(b.out.bytes, before) << formatName(format) << " tile calls";
        // A second job, because runTiles has already done the set-up on the first one. It gets the
        // same fill, so the same snapshot serves for comparison.
        Blur fresh(format, 5, 5, 500, false);
        std::fill(fresh.out.bytes.begin(), fresh.out.bytes.end(), 0x77);
        test::runRange(&fresh.job, 0, 0, 2, 2);  // a band with no set-up before it
        EXPECT_EQ(fresh.out.bytes, before) << formatName(format) << " band without set-up";
        // Set-up runs while the input still has its pixels, so the missing pointer is first met by
        // the band call. The pointer is put back before the check.
        test::runRange(&b.job, 0, 0, 0, 0, KernelTaskPhaseInit);
        void* pixels = b.in.record.pixels;
        b.in.record.pixels = nullptr;
        test::runRange(&b.job, 0, 0, 2, 2);
        b.in.record.pixels = pixels;
        EXPECT_EQ(b.out.bytes, before) << formatName(format) << " input without pixels";
    }
}

// A half-width beyond half the height is held there, and a band reaching past
// the image stops at its last tile column. A negative one is held at 0, which
// defines no blur of its own: it gives what 0 gives.
TEST(ColumnBlurKernels, HoldOutOfRangeHalfWidthsAndBands) {
    for (uint8_t format : kFormats)
        for (bool clamp : {false, true}) {
            for (int32_t hw : {9, 1000, 1 << 30}) {
                Blur b(format, 5, 4, 8 * 256 + 40, clamp);
                fillRandom(b.in, 13);
                // A copy, not a reference: params() refers into the job, whose half-width is
                // overwritten on the next line. The weights stay those of c = 8, which is why the
                // model can use this copy for the held result.
                const ColumnBlurParams held = b.params();  // c = 8 = H/2
                jobParams<ColumnBlurParams>(&b.job)->halfWidth = hw;
                test::runRange(&b.job, 0, 0, 1000, 1000, KernelTaskPhaseInitAndRun);
                expectModel(b, held, clamp, std::string(formatName(format)) + " half-width " + std::to_string(hw));
            }
            Blur negative(format, 5, 4, 300, clamp), zero(format, 5, 4, 300, clamp);
            // The same seed for both, so any difference in the outputs comes from the half-width.
            fillRandom(negative.in, 14);
            fillRandom(zero.in, 14);
            jobParams<ColumnBlurParams>(&negative.job)->halfWidth = -5;
            jobParams<ColumnBlurParams>(&zero.job)->halfWidth = 0;
            negative.runWhole();
            zero.runWhole();
            EXPECT_EQ(pixelsOf(negative.out), pixelsOf(zero.out)) << formatName(format);
        }
}

// ---- The executor's helper ----------------------------------------------------------
struct Words {
    int32_t halfWidth;
    uint32_t window, tap;
};

// The jobs carry opcode 0, so the form of the weights has to follow from the images' format and
// the radius. Grey at r = 320, for example, has c = 1 and f = 0.25: the norm is 1 / 3.5 =
// 0x3e924925 and the tap is 0.25 = 0x3e800000.
TEST(SetBlurRadius, FillsTheTabulatedWords) {
    struct Row {
        uint8_t format;
        uint32_t r;
        Words expected;
    };
    const Row rows[] = {
        // Short radii: integer centre and side weights, or float ones.
        {PixelFormatL16, 0, {0, 65535, 0}},
        {PixelFormatL16, 1, {0, 65027, 508}},
        {PixelFormatL16, 255, {0, 21902, 43633}},
        {PixelFormatRgba8, 1, {0, 65027, 508}},
        {PixelFormatL32F, 0, {0, 0x3f800000, 0}},
        {PixelFormatRgba32F, 128, {0, 0x3f000000, 0x3e800000}},
        {PixelFormatL32F, 100, {0, 0x3f0fb824, 0x3e608fb8}},
        // Long radii, grey 16-bit: norm and the plain end-tap fraction.
        {PixelFormatL16, 256, {1, 0x3eaaaaab, 0}},
        {PixelFormatL16, 320, {1, 0x3e924925, 0x3e800000}},
        {PixelFormatL16, 200 * 256 + 128, {200, 0x3b23065e, 0x3f000000}},
        // Float: the fraction already multiplied by norm.
        {PixelFormatL32F, 384, {1, 0x3e800000, 0x3e000000}},
        {PixelFormatL32F, 300, {1, 0x3e991f1a, 0x3d528ac4}},
        {PixelFormatRgba32F, 127 * 256 + 255, {127, 0x3b7f02fb, 0x3b7e03f8}},
        {PixelFormatRgba32F, 128 * 256 + 100, {128, 0x3b7f00ff, 0}},
        // RGBA 8-bit: integer weights up to c = 127, then a float box weight.
        {PixelFormatRgba8, 256, {1, 43862, 0}},
        {PixelFormatRgba8, 384, {1, 32897, 16448}},
        {PixelFormatRgba8, 127 * 256 + 255, {127, 512, 510}},
        {PixelFormatRgba8, 128 * 256, {128, 0x3b7f00ff, 0}},
    };
    for (const Row& row : rows) {
        TestImage in(4, 4, row.format), out(4, 4, row.format);
        KernelJob job = test::makeJob(0, out.image(), in.image());
        setBlurRadius(&job, row.r);
        const ColumnBlurParams& p = *jobParams<ColumnBlurParams>(&job);
        EXPECT_EQ(p.halfWidth, row.expected.halfWidth) << formatName(row.format) << " r=" << row.r;
        EXPECT_EQ(p.windowWeight.asInteger, row.expected.window) << formatName(row.format) << " r=" << row.r;
        EXPECT_EQ(p.tapWeight.asInteger, row.expected.tap) << formatName(row.format) << " r=" << row.r;
    }
}

// Over every radius a builder can give: the integer weights fit the low 16 bits
// within their stated bounds, and the float weights are the blur's.
TEST(SetBlurRadius, WeightsStayInRangeOverAllRadii) {
    for (uint8_t format : kFormats) {
        TestImage in(4, 4, format), out(4, 4, format);
        KernelJob job = test::makeJob(0, out.image(), in.image());
        // Up to 2^21, a half-width of 8192 rows. The job is reused, so each call also has to
        // replace what the previous radius left.
        for (uint32_t r = 0; r <= 128 * 16384; ++r) {
            setBlurRadius(&job, r);
            const ColumnBlurParams& p = *jobParams<ColumnBlurParams>(&job);
            const uint32_t c = r >> 8;
            const double f = (r & 255) / 256.0, span = 2 * c + 1 + 2 * f;
            if (r < 256) {
                ASSERT_EQ(p.halfWidth, 0);
                if (isFloat(format)) {
                    ASSERT_NEAR(p.windowWeight.asFloat, 1.0 / span, 1e-7);
                    ASSERT_NEAR(p.tapWeight.asFloat, (1.0 - 1.0 / span) / 2, 1e-7);
                } else {
                    ASSERT_LE(p.windowWeight.asInteger, 65535u);
                    // The two integer weights are complements, so their sum does not depend on how
                    // the centre was rounded. At r = 1 the centre is 65535 / 1.0078125, rounded to
                    // 65027, which leaves 508 for the sides.
                    ASSERT_EQ(p.windowWeight.asInteger + p.tapWeight.asInteger, 65535u);
                    ASSERT_NEAR(p.windowWeight.asInteger, 65535.0 / span, 0.51);
                }
                continue;
            }
            ASSERT_EQ(p.halfWidth, static_cast<int32_t>(c));
            if (isColorFormat(format) && c >= 128) {
                ASSERT_EQ(p.windowWeight.asFloat, 1.0f / static_cast<float>(2 * c + 1)) << r;
            } else if (format == PixelFormatRgba8) {
                // The doubled scale is about 131586 and the span is at least 3 here, so the
                // largest weight is 43862, at r = 256. At r = 384 the span is 4 and the weights
                // are 32897 and 16448.
                ASSERT_LE(p.windowWeight.asInteger, 43862u) << r;
                ASSERT_LT(p.tapWeight.asInteger, 65536u) << r;
                ASSERT_NEAR(p.windowWeight.asInteger, 2 * 65793.0078125 / span, 0.51) << r;
                ASSERT_NEAR(p.tapWeight.asInteger, 2 * 65793.0078125 * f / span, 0.51) << r;
            } else {
                ASSERT_NEAR(p.windowWeight.asFloat, 1.0 / span, 1e-6 / span) << r;
                // The grey formula multiplies the end taps by the norm together with the window,
                // so its tap is the plain fraction. The float kernels weight them separately and
                // need f / span: at r = 384 that is 0.5 / 4 = 0.125.
                const double tap = format == PixelFormatL16 ? f : f / span;
                ASSERT_NEAR(p.tapWeight.asFloat, tap, 1e-6 * (tap + 1e-9)) << r;
            }
        }
    }
}

TEST(SetBlurRadius, TouchesOnlyTheThreeWords) {
    TestImage in(5, 5, PixelFormatRgba8), out(5, 5, PixelFormatRgba8);
    KernelJob job = test::makeJob(0x106, out.image(), in.image());
    // A pattern in the parameter bytes makes a stray write visible; only the first 12 bytes, three
    // 32-bit words, may change.
    std::memset(job.params, 0xEE, sizeof(job.params));
    job.edgeFlags = EdgeFlagNoWrapY;
    KernelJob before;
    // Copied as raw bytes, since the comparisons below also read any padding, which a plain
    // assignment need not carry over.
    std::memcpy(static_cast<void*>(&before), &job, sizeof(job));
    setBlurRadius(&job, 5000);
    EXPECT_EQ(std::memcmp(job.params + 12, before.params + 12, sizeof(job.params) - 12), 0);
    EXPECT_EQ(std::memcmp(&job.edgeFlags, &before.edgeFlags, sizeof(job) - offsetof(KernelJob, edgeFlags)), 0);
}

}  // namespace
}  // namespace quorvelin
