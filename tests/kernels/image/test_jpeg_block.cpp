/*
 * Checks JPEG block decoding bottom up: the inverse transform, the bit reader, the Huffman block
 * decoder and finally the two halves joined. Expected values come from plain scalar models or from
 * streams whose bits are written by hand. The transform model takes coefficients in row and column
 * order, while the decoder takes them in its own layout, so layoutPosition links the two and must
 * agree with jpegZigzagLayout. Huffman tests build a 16-bit lookup, turn it into the decoder's
 * table, and read bytes through a JpegBitReader whose position and DC prediction carry over from
 * block to block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernels/image/jpeg_block.h"
#include "platform/platform.h"

namespace quorvelin::test {
namespace {

// ---- A scalar model of the transform, every step wrapping in 32 bits ----------
using u32 = uint32_t;
// Sums and products wrap as unsigned values, which is defined in C++, and only the shift sees them
// as signed. A plain int32_t model would overflow on the full-range inputs.
inline int32_t sra(u32 v, int s) { return static_cast<int32_t>(v) >> s; }

// One eight-point pass, with inputs in the order kOrder gives. A row pass ends with 3 extra
// fraction bits and a column pass removes them. For a lone DC of d, the row gives ((d << 11) +
// 128) >> 8 = 8d and the column (2048d + 8192) >> 14 = (d + 4) >> 3.
void modelPass(const int32_t* in, bool column, int32_t* out) {
    u32 x0 = in[0], x1 = in[1], x2 = in[2], x3 = in[3], x4 = in[4], x5 = in[5], x6 = in[6], x7 = in[7], a;
    if (column) {
        x1 <<= 8;
        // 8192 is half of 1 << 14, so the final shift rounds. Added to x0 alone, it still reaches
        // all eight outputs, since x0 is a term of each.
        x0 = (x0 << 8) + 8192;
        // The multipliers carry 11 fraction bits but x0 and x1 were raised by only 8 here, so
        // products drop 3 bits, rounded by the 4, before the two are added.
        a = 565 * (x4 + x5) + 4;
        x4 = static_cast<u32>(sra(a + 2276 * x4, 3));
        x5 = static_cast<u32>(sra(a - 3406 * x5, 3));
        a = 2408 * (x6 + x7) + 4;
        x6 = static_cast<u32>(sra(a - 799 * x6, 3));
        x7 = static_cast<u32>(sra(a - 4017 * x7, 3));
    } else {
        // Eleven bits match the scale of the multipliers, so the row pass needs no intermediate
        // shift. The 128 rounds the closing shift by 8.
        x1 <<= 11;
        x0 = (x0 << 11) + 128;
        a = 565 * (x4 + x5);
        x4 = a + 2276 * x4;
        x5 = a - 3406 * x5;
        a = 2408 * (x6 + x7);
        x6 = a - 799 * x6;
        x7 = a - 4017 * x7;
    }
    // The even half: inputs 0 to 3 combine into four terms that the outputs share. Statement order
    // matters from here on, because the variables are reused for new intermediates.
    u32 s = x0 + x1;
    x0 -= x1;
    a = 1108 * (x3 + x2) + (column ? 4 : 0);
    x2 = a - 3784 * x2;
    x3 = a + 1568 * x3;
    if (column) {
        x2 = static_cast<u32>(sra(x2, 3));
        x3 = static_cast<u32>(sra(x3, 3));
    }
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;
    x7 = s + x3;
    s -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    // 181 / 256 is about 0.7071, the cosine of 45 degrees. The product is wrapped to 32 bits
    // before the signed shift, so with huge inputs the position of the wrap is part of the
    // expected result.
    x2 = static_cast<u32>(sra(181 * (x4 + x5) + 128, 8));
    x4 = static_cast<u32>(sra(181 * (x4 - x5) + 128, 8));
    // Outputs i and 7 - i are the sum and difference of the same even and odd terms, as in x7 + x1
    // for 0 and x7 - x1 for 7.
    const u32 o[8] = {x7 + x1, x3 + x2, x0 + x4, s + x6, s - x6, x0 - x4, x3 - x2, x7 - x1};
    for (int i = 0; i < 8; ++i) out[i] = sra(o[i], column ? 14 : 8);
}

// Entry i is the frequency that modelPass expects as in[i]: in[1] is coefficient 4 and in[2] is
// coefficient 6. The same order serves rows and columns.
constexpr int kOrder[8] = {0, 4, 6, 2, 1, 7, 5, 3};

// grid[r][c] coefficients in natural order to 64 samples.
void modelIdct(const int32_t (&grid)[8][8], uint8_t (&samples)[8][8]) {
    // Rows go first and columns second. Swapping the passes would change results, because each
    // rounds differently and the row pass already discards low bits.
    int32_t rowOut[8][8];
    for (int r = 0; r < 8; ++r) {
        int32_t in[8];
        for (int i = 0; i < 8; ++i) in[i] = grid[r][kOrder[i]];
        modelPass(in, false, rowOut[r]);
    }
    for (int c = 0; c < 8; ++c) {
        int32_t in[8], out[8];
        for (int i = 0; i < 8; ++i) in[i] = rowOut[kOrder[i]][c];
        modelPass(in, true, out);
        for (int r = 0; r < 8; ++r) {
            // Samples are centred on zero until 128 is added. The column pass has shifted right by
            // 14, so the value fits 18 bits and the addition cannot overflow.
            const int32_t v = out[r] + 128;
            samples[r][c] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
}

// Coefficients lie in runs of four rows of one column: rows 0 to 3 fill positions 0 to 31, rows 4
// to 7 the rest, and kSlot[c] picks the run. Row 0, column 1 is at 4 * 4 = 16; row 5, column 7 is
// at 1 + 20 + 32 = 53.
constexpr int kSlot[8] = {0, 4, 3, 7, 1, 6, 2, 5};
int layoutPosition(int r, int c) { return (r & 3) + 4 * kSlot[c] + 32 * (r >= 4); }

// layoutPosition maps the 64 pairs to 64 different positions, so every element is written and the
// caller may pass an uninitialised array.
void toLayout(const int32_t (&grid)[8][8], int32_t* coefficients) {
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) coefficients[layoutPosition(r, c)] = grid[r][c];
}

TEST(JpegBlock, ZigzagLayoutFollowsTheStandardOrderIntoTheTransformLayout) {
    // The standard's zigzag order as (row, column) of each index.
    static const int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    for (int k = 0; k < 64; ++k)
        EXPECT_EQ(jpegZigzagLayout[k], layoutPosition(kZigzag[k] / 8, kZigzag[k] % 8)) << "k " << k;
    // Literal positions pin the layout independently of layoutPosition; a mistake shared by kSlot
    // and the table would pass the loop above.
    const uint8_t head[11] = {0, 16, 1, 2, 17, 12, 28, 13, 18, 3, 32};
    for (int k = 0; k < 11; ++k) EXPECT_EQ(jpegZigzagLayout[k], head[k]);
    EXPECT_EQ(jpegZigzagLayout[60], 53);
    EXPECT_EQ(jpegZigzagLayout[63], 55);
    // The entry is added to an s-bit value whose top bit is clear. For s = 3 it is -7, so the bits
    // 010 stand for 2 - 7 = -5.
    for (int s = 0; s < 16; ++s) EXPECT_EQ(huffmanExtendTable[s], 1 - (1 << s));
}

TEST(JpegBlock, DcOnlyBlocksGiveTheRoundedEighthPlus128) {
    // The expected sample is (d + 4) >> 3, rounded towards minus infinity, plus 128. So 3 gives
    // 128 and 4 gives 129, while -5 gives -1 >> 3 = -1 and 127. The values -1024 and 1016 land
    // exactly on 0 and 255.
    const struct {
        int32_t d;
        int expected;
    } cases[] = {{0, 128}, {8, 129}, {-1024, 0}, {1016, 255}, {3, 128}, {4, 129}, {-5, 127}, {-4, 128}};
    for (const auto& c : cases) {
        alignas(16) int32_t coefficients[64] = {};
        coefficients[0] = c.d;
        // A stride of 9 leaves one guard byte after each row of 8, which shows a write that runs
        // too wide.
        uint8_t out[8 * 9];
        std::memset(out, 0xAB, sizeof out);
        jpegInverseTransform(coefficients, 9, out);
        for (int r = 0; r < 8; ++r) {
            for (int x = 0; x < 8; ++x) EXPECT_EQ(out[9 * r + x], c.expected) << "d " << c.d;
            EXPECT_EQ(out[9 * r + 8], 0xAB) << "only 8 bytes per row";
        }
    }
}

TEST(JpegBlock, TransformMatchesTheWrappingModelBitForBit) {
    std::mt19937 rng(7);
    // Ranges: ordinary dequantised values, values near the 16-bit edge, and
    // full 32-bit values where the wrap decides.
    const int32_t ranges[] = {64, 2048, 32767 * 255, 0x7FFFFFFF};
    for (int32_t range : ranges)
        for (int trial = 0; trial < 3000; ++trial) {
            int32_t grid[8][8] = {};
            // Densities 0, 1 and 2 set about one coefficient in 4, 12 and 20; density 3 sets them
            // all.
            const int density = trial % 4;  // sparse blocks, like real ones, and dense ones
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c)
                    if (density == 3 || rng() % (4 + 8 * density) == 0) {
                        const uint32_t raw = rng();
                        // The modulo gives values from -range to range. The widest range takes the
                        // raw bits instead, since subtracting 0x7FFFFFFF from an already negative
                        // conversion would overflow.
                        grid[r][c] = range == 0x7FFFFFFF ? static_cast<int32_t>(raw)
                                                         : static_cast<int32_t>(raw % (2u * range + 1)) - range;
                    }
            alignas(16) int32_t coefficients[64];
            toLayout(grid, coefficients);
            uint8_t expected[8][8], got[64];
            modelIdct(grid, expected);
            jpegInverseTransform(coefficients, 8, got);
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c)
                    ASSERT_EQ(got[8 * r + c], expected[r][c]) << "range " << range << " trial " << trial << " at " << r
                                                              << "," << c;
        }
}

TEST(JpegBlock, QuantisedBlocksTransformAsTheModelInEveryVariant) {
    std::vector<JpegBlockTransform> variants = {jpegInverseTransformBlock};
    // The AVX2 variant runs only where the processor has it. The selection checks below merely
    // compare function pointers, so they hold on any machine.
    if (probeProcessorFeatures() & ProcessorFeatureAvx2) variants.push_back(jpegInverseTransformBlockAvx2);
    EXPECT_EQ(jpegBlockTransformFor(ProcessorFeatureSse2), jpegInverseTransformBlock);
    EXPECT_EQ(jpegBlockTransformFor(ProcessorFeatureSse2 | ProcessorFeatureAvx2), jpegInverseTransformBlockAvx2);
    std::mt19937 rng(11);
    // Quantised values and quantisers of every size the decoder stores, and
    // DC values anywhere in 32 bits.
    const int32_t ranges[] = {8, 2047, 32767};
    for (int32_t range : ranges)
        for (int trial = 0; trial < 2000; ++trial) {
            JpegCoefficientBlock block{};
            alignas(16) int16_t quant[64];
            int32_t grid[8][8] = {};
            const int density = trial % 4;
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c) {
                    const int p = layoutPosition(r, c);
                    // Quantisers start at 1 and stay positive in int16_t: up to 255, or up to
                    // 32767 for the widest range.
                    quant[p] = static_cast<int16_t>(1 + rng() % (range == 32767 ? 32767 : 255));
                    if (p != 0 && (density == 3 || rng() % (4 + 8 * density) == 0))
                        block.values[p] = static_cast<int16_t>(static_cast<int32_t>(rng() % (2u * range + 1)) - range);
                    // Both factors are at most 32767 in magnitude, so the product stays below 2^30
                    // and needs no wrapping.
                    grid[r][c] = block.values[p] * quant[p];
                }
            // The DC value goes into the model unscaled: block.dc is already multiplied by its
            // quantiser, and block.values[0] stays zero. A third of the trials use any 32-bit
            // value, the others -2048 to 2047.
            block.dc = trial % 3 == 0 ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % 4096) - 2048;
            grid[0][0] = block.dc;
            // Extent 0 is paired with AC values that are all zero, so the values drawn above are
            // cleared in both the block and the model's grid. Other trials use 1, even if the
            // sparse draw left no AC value.
            block.extent = trial % 7 == 0 ? 0 : 1;
            if (block.extent == 0)
                for (int p = 1; p < 64; ++p) block.values[p] = 0;
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c)
                    if (block.extent == 0 && (r | c)) grid[r][c] = 0;
            uint8_t expected[8][8];
            modelIdct(grid, expected);
            for (JpegBlockTransform transform : variants) {
                uint8_t got[8 * 10];
                std::memset(got, 0xAB, sizeof got);
                transform(&block, quant, 10, got);
                for (int r = 0; r < 8; ++r) {
                    for (int c = 0; c < 8; ++c)
                        ASSERT_EQ(got[10 * r + c], expected[r][c])
                            << "range " << range << " trial " << trial << " at " << r << "," << c;
                    ASSERT_EQ(got[10 * r + 8], 0xAB);
                }
            }
        }
}

// ---- Bit reader and Huffman blocks ----------------------------------------------

class BitWriter {
public:
    // Writes the low `bits` bits of value, highest first; a count of zero writes nothing, as a
    // value of size 0 needs.
    void put(uint32_t value, uint32_t bits) {
        for (uint32_t i = bits; i-- > 0;) {
            acc = acc << 1 | ((value >> i) & 1);
            if (++n == 8) flushByte();
        }
    }
    // Pads with ones, as encoders do, and stuffs 0xFF bytes.
    std::vector<uint8_t> finish() {
        while (n != 0) put(1, 1);
        return bytes;
    }

private:
    // A zero follows each 0xFF byte, because in entropy-coded data 0xFF before any other byte
    // reads as a marker.
    void flushByte() {
        bytes.push_back(static_cast<uint8_t>(acc));
        if ((acc & 0xFF) == 0xFF) bytes.push_back(0);
        acc = 0;
        n = 0;
    }
    std::vector<uint8_t> bytes;
    uint32_t acc = 0, n = 0;
};

// A full lookup in the decoder's form.
struct DecoderTable {
    std::vector<HuffmanEntry> lookup;
    JpegHuffmanTable table;
    explicit DecoderTable(std::vector<HuffmanEntry> entries) : lookup(std::move(entries)) {
        // Builds from the member, not the parameter, which is empty of its entries once moved. The
        // member order matters too: lookup is initialised before this body runs.
        buildJpegHuffmanTable(lookup.data(), &table);
    }
    const JpegHuffmanTable* data() const { return &table; }
};

// Calls entry once per possible 16-bit window. A code of length l must therefore give the same
// entry for every window that shares its top l bits.
DecoderTable tableOf(HuffmanEntry (*entry)(uint32_t index)) {
    std::vector<HuffmanEntry> lookup(kHuffmanLookupEntries);
    for (uint32_t i = 0; i < kHuffmanLookupEntries; ++i) lookup[i] = entry(i);
    return DecoderTable(std::move(lookup));
}

// DC codes: four bits, the symbol itself. AC codes: eight bits, the symbol.
struct SimpleTables {
    // Window 0x3ABC yields length 4 and symbol 3 here, and length 8 and symbol 0x3A in the AC
    // table.
    DecoderTable dc = tableOf([](uint32_t i) { return HuffmanEntry{4, static_cast<uint8_t>(i >> 12)}; });
    DecoderTable ac = tableOf([](uint32_t i) { return HuffmanEntry{8, static_cast<uint8_t>(i >> 8)}; });
    int32_t quant[64];
    SimpleTables() {
        // Every position has a different quantiser, so scaling a coefficient by a neighbour's
        // entry shows up. Indexes are layout positions, not zigzag ones.
        for (int i = 0; i < 64; ++i) quant[i] = 3 + i;
    }
};

void putValue(BitWriter& w, int32_t v, uint32_t s) {
    // Negative values are stored as the low s bits of v - 1. For -3 in 2 bits, -4 & 3 = 0, which
    // the decoder extends to 0 + (1 - 4) = -3.
    w.put(static_cast<uint32_t>(v < 0 ? v - 1 : v) & ((1u << s) - 1), s);
}

JpegBitReader readerOf(const std::vector<uint8_t>& bytes) {
    // The reader starts with no buffered bits and points into the vector, which must outlive it
    // and stay unresized.
    return JpegBitReader{bytes.data(), 0, 0, bytes.data() + bytes.size(), 0};
}

TEST(JpegBlock, FillDropsStuffedZeroAndTakesMarkersAsSixteenBits) {
    const std::vector<uint8_t> stuffed = {0xFF, 0x00, 0x12, 0x34};
    JpegBitReader r = readerOf(stuffed);
    jpegFill(&r);
    // The fill stops at 16 bits: 0xFF, with its stuffed zero dropped, and 0x12. The byte 0x34 is
    // not yet counted.
    EXPECT_EQ(r.count, 16);
    EXPECT_EQ(r.buffer & 0xFFFF, 0xFF12u);
    const std::vector<uint8_t> marker = {0xFF, 0xD3, 0x56};
    r = readerOf(marker);
    jpegFill(&r);
    EXPECT_EQ(r.count, 16);
    EXPECT_EQ(r.buffer & 0xFFFF, 0xFFD3u);
    EXPECT_EQ(r.cursor, marker.data() + 2);
    // Past the end: zero bytes, counted, and the cursor stays at the end.
    const std::vector<uint8_t> one = {0xA5};
    r = readerOf(one);
    jpegFill(&r);
    EXPECT_EQ(r.buffer & 0xFFFF, 0xA500u);
    EXPECT_EQ(r.overrun, 1u);
    EXPECT_EQ(r.cursor, one.data() + 1);
}

TEST(JpegBlock, DcPredictionRunsAcrossBlocks) {
    SimpleTables t;
    BitWriter w;
    const int32_t diffs[3] = {5, -3, 0};
    // Each size is the bit length of the magnitude: 5 takes 3 bits, 3 takes 2 and 0 takes none.
    const uint32_t sizes[3] = {3, 2, 0};
    for (int b = 0; b < 3; ++b) {
        w.put(sizes[b], 4);
        putValue(w, diffs[b], sizes[b]);
        w.put(0x00, 8);  // end of block
    }
    const std::vector<uint8_t> bytes = w.finish();
    JpegBitReader r = readerOf(bytes);
    int32_t prediction = 0;
    const int32_t expected[3] = {5, 2, 2};
    for (int b = 0; b < 3; ++b) {
        alignas(16) int32_t coefficients[64];
        // The nonzero fill proves that the decoder clears the coefficients itself and does not
        // rely on the caller.
        std::memset(coefficients, 0x55, sizeof coefficients);
        decodeHuffmanBlock(&r, t.dc.data(), t.ac.data(), t.quant, &prediction, coefficients);
        EXPECT_EQ(prediction, expected[b]);
        EXPECT_EQ(coefficients[0], expected[b] * t.quant[0]);
        for (int i = 1; i < 64; ++i) EXPECT_EQ(coefficients[i], 0);
    }
}

TEST(JpegBlock, ZeroRunThenValueLandsAtZigzag17) {
    SimpleTables t;
    BitWriter w;
    w.put(0, 4);
    // The index k starts at 0, the DC. This symbol moves it to 16, 0x01 then stores at 17, and
    // 0x12 skips 18 and stores at 19.
    w.put(0xF0, 8);  // sixteen zeros
    w.put(0x01, 8);
    w.put(1, 1);
    w.put(0x12, 8);  // one zero, then -3 over 2 bits
    putValue(w, -3, 2);
    w.put(0x00, 8);
    const std::vector<uint8_t> bytes = w.finish();
    JpegBitReader r = readerOf(bytes);
    int32_t prediction = 0;
    alignas(16) int32_t c[64];
    decodeHuffmanBlock(&r, t.dc.data(), t.ac.data(), t.quant, &prediction, c);
    const int p17 = jpegZigzagLayout[17], p19 = jpegZigzagLayout[19];
    for (int i = 0; i < 64; ++i) {
        const int32_t expected = i == p17 ? t.quant[p17] : (i == p19 ? -3 * t.quant[p19] : 0);
        EXPECT_EQ(c[i], expected) << "position " << i;
    }
}

TEST(JpegBlock, MalformedCodesEndTheBlockInsideItsCoefficients) {
    SimpleTables t;
    // A run that would carry k past 63: the block keeps what it has.
    BitWriter w;
    w.put(0, 4);
    for (int i = 0; i < 3; ++i) w.put(0xF0, 8);  // k = 48
    // 48 + 14 + 1 = 63. No end-of-block code follows, since reaching the last coefficient ends the
    // block by itself.
    w.put(0xE1, 8);                              // k = 63: the last coefficient
    w.put(1, 1);
    const std::vector<uint8_t> last = w.finish();
    JpegBitReader r = readerOf(last);
    int32_t prediction = 0;
    alignas(16) int32_t c[64];
    decodeHuffmanBlock(&r, t.dc.data(), t.ac.data(), t.quant, &prediction, c);
    EXPECT_EQ(c[jpegZigzagLayout[63]], t.quant[jpegZigzagLayout[63]]);

    BitWriter w2;
    w2.put(0, 4);
    for (int i = 0; i < 3; ++i) w2.put(0xF0, 8);
    // 48 + 15 + 1 = 64, so the value has no place and is dropped. The array still holds the
    // previous block's last coefficient, so the check for zeros also covers clearing.
    w2.put(0xF1, 8);  // k = 64
    w2.put(1, 1);
    const std::vector<uint8_t> past = w2.finish();
    r = readerOf(past);
    decodeHuffmanBlock(&r, t.dc.data(), t.ac.data(), t.quant, &prediction, c);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(c[i], 0);

    // Tables without codes (length 0) and with lengths a table never holds.
    const DecoderTable empty(std::vector<HuffmanEntry>(kHuffmanLookupEntries, HuffmanEntry{0, 0x11}));
    const DecoderTable wild(std::vector<HuffmanEntry>(kHuffmanLookupEntries, HuffmanEntry{200, 0x11}));
    for (const auto* table : {&empty, &wild}) {
        const std::vector<uint8_t> bytes = {0x12, 0x34, 0x56};
        r = readerOf(bytes);
        prediction = 7;
        decodeHuffmanBlock(&r, table->data(), t.ac.data(), t.quant, &prediction, c);
        // A DC code that cannot be read must leave the prediction alone, so later blocks still
        // build on the last good one.
        EXPECT_EQ(prediction, 7);
        decodeHuffmanBlock(&r, t.dc.data(), table->data(), t.quant, &prediction, c);
        for (int i = 1; i < 64; ++i) EXPECT_EQ(c[i], 0);
    }
}

// ---- The block decoder against the plain algorithm --------------------------------

// The 16-bit lookup a DHT table's counts and symbols give (codes assigned in
// order, counts beyond 16 bits stopping at the table's end).
std::vector<HuffmanEntry> lookupOf(const uint8_t (&counts)[17], const std::vector<uint8_t>& symbols) {
    std::vector<HuffmanEntry> t(kHuffmanLookupEntries, HuffmanEntry{0, 0});
    // Each code of length l takes the next 1 << (16 - l) windows, so a 3-bit code fills 8192
    // entries. Windows left over keep length 0, and codes that no longer fit get no entry although
    // k still passes their symbols.
    uint32_t index = 0, k = 0;
    for (uint32_t l = 1; l <= 16; ++l)
        for (uint32_t i = 0; i < counts[l]; ++i, ++k)
            for (uint32_t n = 0; n < (1u << (16 - l)) && index < kHuffmanLookupEntries; ++n)
                t[index++] = HuffmanEntry{static_cast<uint8_t>(l), symbols[k]};
    return t;
}

// One symbol and its value as the plain algorithm reads them, one lookup of
// 16 bits; a window starting no code takes its 16 bits and ends the block.
bool modelSymbol(JpegBitReader& r, const std::vector<HuffmanEntry>& t, uint32_t* symbol, int32_t* value) {
    // The lookup needs 16 buffered bits. Filling again after the code guarantees the up to 15 bits
    // of the value.
    jpegFill(&r);
    const HuffmanEntry e = t[(r.buffer >> (r.count - 16)) & 0xFFFF];
    if (e.length == 0 || e.length > 16) {
        r.count = static_cast<uint8_t>(r.count - 16);
        return false;
    }
    r.count = static_cast<uint8_t>(r.count - e.length);
    jpegFill(&r);
    *symbol = e.symbol;
    // Only the low four bits give the size, for DC symbols too, which matters with random symbols.
    // Size 0 makes the mask 0 and the value 0. With size 2, bits 00 give -3 and bits 10 give 2.
    const uint32_t size = e.symbol & 15;
    const uint32_t v = static_cast<uint32_t>(r.buffer >> (r.count - size)) & ((1u << size) - 1);
    r.count = static_cast<uint8_t>(r.count - size);
    *value = v < ((1u << size) >> 1) ? static_cast<int32_t>(v) + huffmanExtendTable[size] : static_cast<int32_t>(v);
    return true;
}

void modelBlock(JpegBitReader& r, const std::vector<HuffmanEntry>& dc, const std::vector<HuffmanEntry>& ac,
                const int32_t* quant, int32_t* prediction, int32_t* c) {
    for (int i = 0; i < 64; ++i) c[i] = 0;
    uint32_t symbol;
    int32_t v;
    // A failed DC symbol ends the block with all coefficients zero and the prediction unchanged,
    // and no AC symbol is read.
    if (!modelSymbol(r, dc, &symbol, &v)) return;
    *prediction = static_cast<int32_t>(static_cast<uint32_t>(*prediction) + static_cast<uint32_t>(v));
    c[0] = static_cast<int32_t>(static_cast<uint32_t>(*prediction) * static_cast<uint32_t>(quant[0]));
    for (uint32_t k = 0;;) {
        if (!modelSymbol(r, ac, &symbol, &v)) return;
        // End of block, symbol 0, also advances k by one and stores a zero over a zero before
        // returning. Symbols with a run but size 0 store a zero likewise, and decoding goes on.
        k += (symbol >> 4) + 1;
        if (k > 63) return;
        const uint32_t p = jpegZigzagLayout[k];
        c[p] = v * quant[p];
        if (symbol == 0 || k >= 63) return;
    }
}

TEST(JpegBlock, BlocksDecodeAsOneSixteenBitLookupPerSymbolWould) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 300; ++trial) {
        // Code counts that fill the code space, leave part of it empty, or
        // claim more than it holds; lengths spread over short and long codes.
        std::vector<HuffmanEntry> tables[2];
        for (auto& t : tables) {
            uint8_t counts[17] = {};
            uint32_t room = 1u << 16, total = 0;
            const uint32_t shape = rng() % 3;
            for (uint32_t l = 1; l <= 16 && total < 256; ++l) {
                const uint32_t span = 1u << (16 - l);
                uint32_t n = rng() % (l < 4 ? 2 : 12);
                // Shape 0 trims each count to the space left, shape 1 keeps the draw as it is, and
                // shape 2 asks for 200 codes of 16 bits whatever is left.
                if (shape == 0 && n * span > room) n = room / span;
                if (shape == 2 && l == 16) n = 200;
                n = std::min<uint32_t>(n, 255 - total);
                counts[l] = static_cast<uint8_t>(n);
                // Clamped at zero because the subtraction is unsigned and would wrap once the
                // counts claim too much.
                room = n * span > room ? 0 : room - n * span;
                total += n;
            }
            std::vector<uint8_t> symbols(total);
            for (uint8_t& b : symbols) b = static_cast<uint8_t>(rng());
            t = lookupOf(counts, symbols);
        }
        std::vector<uint8_t> bytes(400);
        // About one byte in five is 0xFF, so stuffed zeros and marker pairs turn up far more often
        // than in uniform data.
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng() % 5 == 0 ? 0xFF : rng());
        const DecoderTable dc(tables[0]), ac(tables[1]);
        int32_t quant[64];
        for (int i = 0; i < 64; ++i) quant[i] = static_cast<int32_t>(1 + rng() % 255);
        JpegBitReader fast = readerOf(bytes), model = readerOf(bytes);
        int32_t fastPrediction = 0, modelPrediction = 0;
        // Both readers and predictions persist across the 40 blocks, so a difference in the bits
        // consumed by one block surfaces as wrong values in a later one.
        for (int block = 0; block < 40; ++block) {
            alignas(16) int32_t got[64], expected[64];
            decodeHuffmanBlock(&fast, dc.data(), ac.data(), quant, &fastPrediction, got);
            modelBlock(model, tables[0], tables[1], quant, &modelPrediction, expected);
            ASSERT_EQ(fastPrediction, modelPrediction) << "trial " << trial << " block " << block;
            for (int i = 0; i < 64; ++i) ASSERT_EQ(got[i], expected[i]) << "trial " << trial << " block " << block;
        }
    }
}

TEST(JpegBlock, DecodeBlockWritesEightRowsAtTheStride) {
    SimpleTables t;
    BitWriter w;
    // 11 lies between 8 and 15 and so has size 4. The first quantiser is 3, which makes the DC
    // coefficient 33.
    w.put(4, 4);
    putValue(w, 11, 4);
    w.put(0x00, 8);
    const std::vector<uint8_t> bytes = w.finish();
    JpegBitReader r = readerOf(bytes);
    int32_t prediction = 0;
    // With a stride of 12, the last four bytes of each row must keep their fill.
    std::vector<uint8_t> out(8 * 12, 0xEE);
    decodeJpegBlock(&r, t.dc.data(), t.ac.data(), t.quant, &prediction, 12, out.data());
    // d = 33: floor(37 / 8) + 128.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x) EXPECT_EQ(out[12 * y + x], x < 8 ? 132 : 0xEE);
}

}  // namespace
}  // namespace quorvelin::test
