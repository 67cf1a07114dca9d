/*
 * Runs the gradient map, expand and curve lookup kernels over small images and checks the output
 * pixels against values worked out in the test. A test fills an input image and a table, builds a
 * job with makeJob, runs it with runTiles and reads the output back; the float tests also copy a
 * TableLookupParams into the job before the run. The integer L16 tests cover all 32768 values from
 * 0 to 32767 by keeping value v at pixel (v & 255, v >> 8). The float tests compare bit patterns
 * with modelLookup, so the order of its operations matters.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "kernels/colour/lookup.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin {
namespace {

using test::floatToBits;
using test::TestImage;

// Truncates toward zero. NaN and values outside int32 give INT32_MIN, where a plain C++ cast would
// be undefined.
int32_t cvtt(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }

// A one-row table image of 1024 entries (or 256 for the byte curve table).
struct Table {
    TestImage img;
    Table(uint8_t format, uint32_t log2Width = 10) : img(log2Width, 0, format) {}
    // Entries are indexed straight through the pixel memory, so T must fit the format: one
    // uint32_t per Rgba8 entry, but four floats per Rgba32F entry.
    template <typename T>
    T* entries() { return reinterpret_cast<T*>(img.record.pixels); }
};

// Needs a 256 by 128 image of 16-bit pixels. Value 300, for example, lands at x = 44, y = 1.
void fillAllL16(TestImage& img) {
    for (uint32_t v = 0; v < 32768; ++v) img.set<uint16_t>(v & 255, v >> 8, static_cast<uint16_t>(v));
}

TEST(GradientMapInteger, EveryValuePicksItsEntryWithoutInterpolation) {
    TestImage in(8, 7, PixelFormatL16), outG(8, 7, PixelFormatL16), outC(8, 7, PixelFormatRgba8);
    fillAllL16(in);
    Table grey(PixelFormatL16), colour(PixelFormatRgba8);
    std::mt19937 rng(1);
    for (uint32_t i = 0; i < 1024; ++i) {
        // The mask keeps grey entries within 0 to 32767, the range of the input values.
        grey.entries<uint16_t>()[i] = static_cast<uint16_t>(rng() & 0x7FFF);
        colour.entries<uint32_t>()[i] = static_cast<uint32_t>(rng());
    }
    KernelJob g = test::makeJob(0x700, outG.image(), in.image(), nullptr, grey.img.image());
    KernelJob c = test::makeJob(0x702, outC.image(), in.image(), nullptr, colour.img.image());
    test::runTiles(&g);
    test::runTiles(&c);
    for (uint32_t v = 0; v < 32768; ++v) {
        // The low five bits are dropped, so 32 neighbouring values share an entry: 0 to 31 read
        // entry 0 and 32 reads entry 1.
        ASSERT_EQ(outG.get<uint16_t>(v & 255, v >> 8), grey.entries<uint16_t>()[v >> 5]) << v;
        ASSERT_EQ(outC.get<uint32_t>(v & 255, v >> 8), colour.entries<uint32_t>()[v >> 5]) << v;
    }
    EXPECT_EQ(outG.get<uint16_t>(31, 0), outG.get<uint16_t>(0, 0));
}

// Shifting alone would run off the table here: 0x8000 >> 5 is 1024, one past the end, and 0xFFFF
// >> 5 is 2047. Since entry i holds i, the output shows which index was used.
TEST(GradientMapInteger, ValuesAboveOneUseTheLastEntry) {
    TestImage in(4, 4, PixelFormatL16), out(4, 4, PixelFormatL16);
    in.set<uint16_t>(1, 1, 0xFFFF);
    in.set<uint16_t>(2, 1, 0x8000);
    Table grey(PixelFormatL16);
    for (uint32_t i = 0; i < 1024; ++i) grey.entries<uint16_t>()[i] = static_cast<uint16_t>(i);
    KernelJob g = test::makeJob(0x700, out.image(), in.image(), nullptr, grey.img.image());
    test::runTiles(&g);
    EXPECT_EQ(out.get<uint16_t>(1, 1), 1023);
    EXPECT_EQ(out.get<uint16_t>(2, 1), 1023);
}

TEST(ExpandL16ToRgba8, GreyBecomesOpaqueColour) {
    TestImage in(8, 7, PixelFormatL16), out(8, 7, PixelFormatRgba8);
    fillAllL16(in);
    KernelJob job = test::makeJob(0x704, out.image(), in.image());
    test::runTiles(&job);
    for (uint32_t v = 0; v < 32768; ++v) {
        // Fifteen bits become eight by truncation, not rounding: 127 still gives 0 and 32767 gives
        // 255.
        const uint32_t b = v >> 7;
        ASSERT_EQ(out.get<uint32_t>(v & 255, v >> 8), b | b << 8 | b << 16 | 0xFF000000u) << v;
    }
    EXPECT_EQ(out.get<uint32_t>(255, 127), 0xFFFFFFFFu);
    EXPECT_EQ(out.get<uint32_t>(127, 0), 0xFF000000u);
}

TEST(CurveLookupL16, InterpolatesWithFiveBitWeights) {
    TestImage in(8, 7, PixelFormatL16), out(8, 7, PixelFormatL16);
    fillAllL16(in);
    Table t(PixelFormatL16);
    std::mt19937 rng(2);
    for (uint32_t i = 0; i < 1024; ++i) t.entries<uint16_t>()[i] = static_cast<uint16_t>(rng() & 0x7FFF);
    KernelJob job = test::makeJob(0x1C00, out.image(), in.image(), nullptr, t.img.image());
    test::runTiles(&job);
    const uint16_t* T = t.entries<uint16_t>();
    for (uint32_t v = 0; v < 32768; ++v) {
        // The upper ten bits choose the entry and the lower five weigh it against the next. For v
        // = 100, i is 3 and f is 4, so the result is (T[3] * 28 + T[4] * 4 + 16) >> 5, where 16
        // rounds to nearest. At the last entry j stays 1023, which makes the blend return T[1023]
        // unchanged.
        const uint32_t i = v >> 5, j = i == 1023 ? 1023 : i + 1, f = v & 31;
        ASSERT_EQ(out.get<uint16_t>(v & 255, v >> 8), (T[i] * (32 - f) + T[j] * f + 16) >> 5) << v;
    }
    EXPECT_EQ(out.get<uint16_t>(255, 127), T[1023]);
}

TEST(CurveLookupRgba8, EachChannelReadsItsOwnByteOfTheEntry) {
    // The 256 pixels give each channel every byte value once, in a different order per channel,
    // because the multipliers 7 and 13 are odd. A kernel that mixed up channels would therefore
    // show.
    TestImage in(4, 4, PixelFormatRgba8), out(4, 4, PixelFormatRgba8);
    for (uint32_t i = 0; i < 256; ++i)
        in.set<uint32_t>(i & 15, i >> 4, i | (255 - i) << 8 | ((i * 7) & 255) << 16 | ((i * 13) & 255) << 24);
    Table t(PixelFormatRgba8, 8);
    std::mt19937 rng(3);
    for (uint32_t i = 0; i < 256; ++i) t.entries<uint32_t>()[i] = static_cast<uint32_t>(rng());
    KernelJob job = test::makeJob(0x1C02, out.image(), in.image(), nullptr, t.img.image());
    test::runTiles(&job);
    for (uint32_t i = 0; i < 256; ++i)
        for (uint32_t c = 0; c < 4; ++c) {
            const uint8_t v = in.get<uint8_t>(i & 15, i >> 4, c);
            // A green value of 16 must return bits 8 to 15 of entry 16, whatever the other
            // channels hold.
            ASSERT_EQ(out.get<uint8_t>(i & 15, i >> 4, c), (t.entries<uint32_t>()[v] >> (8 * c)) & 255);
        }
}

// ---- Shared float lookup ---------------------------------------------------------------
float modelLookup(const float* T, uint32_t stride, uint32_t c, float v, const TableLookupParams& p) {
    // The result blends entries i and j, with f as the weight of j.
    uint32_t i, j;
    float f;
    if (!p.wrap) {
        float x = v * 1023.0f;
        // The comparison is false for NaN, so NaN reads entry 0 just as negative input does.
        x = x > 0 ? x : 0;
        if (1023.0f < x) x = 1023.0f;
        i = uint32_t(cvtt(x));
        j = i == 1023 ? 1023 : i + 1;
        f = x - float(i);
    } else {
        const float d = v * p.scale + p.offset;
        int32_t fl = cvtt(d);
        // Truncation rounds negative numbers up, so one is subtracted to get the floor. A whole d
        // = -1 ends up at -2, which leaves t = 1023.5, the same position that d = 0 reaches
        // through the wrap below.
        if (d < 0) fl -= 1;
        // Entry centres lie half an entry in. With kGradientWrap, v = 0 gives t = 0 and v = 1
        // gives t = 1023, so both ends hit an entry exactly.
        float t = (d - float(fl)) * 1024.0f - 0.5f;
        if (t < 0) t += 1024.0f;
        i = uint32_t(cvtt(t));
        j = (i + 1) & 1023;
        f = t - float(i);
    }
    // Stride is 1 for grey and 4 for colour tables, with c choosing the channel inside the entry.
    const float a = T[i * stride + c], b = T[j * stride + c];
    return a + (b - a) * f;
}

// The scale is 1023/1024 and the offset 1/2048, which places 0 and 1 on the centres of the first
// and last entries.
const TableLookupParams kGradientWrap{1, 0.9990234375f, 0.00048828125f};
const TableLookupParams kClamp{0, 0.9990234375f, 0.00048828125f};

void fillValues(TestImage& img, uint32_t channels) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> d(-2.5f, 2.5f);
    const float edges[] = {0.0f, 1.0f, -0.0f, 1e-6f, -1e-6f, 1.0f + 1e-6f, -1.0f, 2.0f, 1023.0f / 1024.0f, 0.5f};
    // Counts values rather than pixels, so in a four-channel image the ten edge values fill the
    // first two and a half pixels.
    uint32_t k = 0;
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x)
            for (uint32_t c = 0; c < channels; ++c, ++k) img.set<float>(x, y, k < std::size(edges) ? edges[k] : d(rng), c);
}

TEST(FloatLookup, GreyAndColourEntriesMatchTheModelInBothModes) {
    Table grey(PixelFormatL32F), colour(PixelFormatRgba32F);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.0f, 2.0f);
    for (uint32_t i = 0; i < 1024; ++i) {
        grey.entries<float>()[i] = d(rng);
        for (uint32_t c = 0; c < 4; ++c) colour.entries<float>()[4 * i + c] = d(rng);
    }
    TestImage inG(5, 5, PixelFormatL32F), inC(5, 5, PixelFormatRgba32F);
    fillValues(inG, 1);
    fillValues(inC, 4);
    TestImage outG(5, 5, PixelFormatL32F), outC(5, 5, PixelFormatRgba32F);
    const TableLookupParams curveWrap{1, 1.0f - 2.0f * (0.5f / 1024.0f), 0.5f / 1024.0f};
    for (const TableLookupParams& p : {kClamp, kGradientWrap, curveWrap}) {
        for (uint32_t opcode : {0x701u, 0x703u, 0x1C01u, 0x1C03u}) {
            // Among these four opcodes bit 1 marks colour output. Only 0x1C03 looks up each
            // channel with its own input; 0x703 uses one grey value for all four.
            const bool colourOut = opcode & 2, perChannel = opcode == 0x1C03;
            TestImage& in = perChannel ? inC : inG;
            TestImage& out = colourOut ? outC : outG;
            KernelJob job = test::makeJob(opcode, out.image(), in.image(), nullptr, (colourOut ? colour : grey).img.image());
            // The parameters must be in the job before runTiles starts the kernel.
            std::memcpy(job.params, &p, sizeof p);
            test::runTiles(&job);
            for (uint32_t y = 0; y < 32; ++y)
                for (uint32_t x = 0; x < 32; ++x)
                    for (uint32_t c = 0; c < (colourOut ? 4u : 1u); ++c) {
                        const float v = in.get<float>(x, y, perChannel ? c : 0);
                        const float want = modelLookup(colourOut ? colour.entries<float>() : grey.entries<float>(),
                                                       colourOut ? 4 : 1, c, v, p);
                        ASSERT_EQ(floatToBits(out.get<float>(x, y, c)), floatToBits(want))
                            << std::hex << opcode << std::dec << " wrap " << p.wrap << " v " << v;
                    }
        }
    }
}

TEST(FloatLookup, EdgeCasesOfBothModes) {
    Table grey(PixelFormatL32F);
    for (uint32_t i = 0; i < 1024; ++i) grey.entries<float>()[i] = float(i);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Entry i holds i, so the output is the position in the table. Equal bounds pin the exact
    // result, while 0 to 1023 only asks for a value inside the table's range, which a NaN output
    // would fail.
    const struct { TableLookupParams p; float v; float lo, hi; } cases[] = {
        {kClamp, -0.3f, 0, 0},            {kClamp, 1.0f, 1023, 1023},      {kClamp, 7.0f, 1023, 1023},
        {kClamp, nan, 0, 0},              {kClamp, inf, 1023, 1023},       {kClamp, -inf, 0, 0},
        {kGradientWrap, 0.0f, 0, 0},      {kGradientWrap, 1.0f, 1023, 1023},
        {kGradientWrap, 1.0005f, 0, 1023},  // between the last entry and the first
        {kGradientWrap, -0.0001f, 0, 1023},
        {kGradientWrap, nan, 0, 0},       {kGradientWrap, 3e9f, 0, 1023},   {kGradientWrap, -inf, 0, 1023},
    };
    for (auto c : cases) {
        TestImage in(4, 4, PixelFormatL32F), out(4, 4, PixelFormatL32F);
        in.set<float>(0, 0, c.v);
        KernelJob job = test::makeJob(0x701, out.image(), in.image(), nullptr, grey.img.image());
        std::memcpy(job.params, &c.p, sizeof c.p);
        test::runTiles(&job);
        const float got = out.get<float>(0, 0);
        EXPECT_GE(got, c.lo) << c.v << " wrap " << c.p.wrap;
        EXPECT_LE(got, c.hi) << c.v << " wrap " << c.p.wrap;
    }
    // Just past 1 and just below 0 the wrap blends entries 1023 and 0: near 1023
    // past the end, near 0 below the start.
    TestImage in(4, 4, PixelFormatL32F), out(4, 4, PixelFormatL32F);
    in.set<float>(0, 0, 1.0002f);
    in.set<float>(1, 0, -0.0002f);
    KernelJob job = test::makeJob(0x701, out.image(), in.image(), nullptr, grey.img.image());
    std::memcpy(job.params, &kGradientWrap, sizeof kGradientWrap);
    test::runTiles(&job);
    // For 1.0002 t is about 1023.2, giving roughly 814; for -0.0002 t is about 1023.8, giving
    // roughly 209.
    EXPECT_GT(out.get<float>(0, 0), 700.0f);
    EXPECT_LT(out.get<float>(1, 0), 300.0f);
}

TEST(LookupFamilies, RegisteredInEntryOrder) {
    // Registration comes first, as the lookups below read what it sets up.
    registerKernels();
    EXPECT_EQ(lookupKernel(0x700), &gradientMapL16);
    EXPECT_EQ(lookupKernel(0x703), &gradientMapRgba32F);
    EXPECT_EQ(lookupKernel(0x704), &expandL16ToRgba8);
    EXPECT_EQ(lookupKernel(0x1C00), &curveLookupL16);
    EXPECT_EQ(lookupKernel(0x1C03), &curveLookupRgba32F);
}

}  // namespace
}  // namespace quorvelin
