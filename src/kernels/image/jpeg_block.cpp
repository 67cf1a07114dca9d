#include "kernels/image/jpeg_block.h"

#include <emmintrin.h>

#include "kernels/image/simd.h"

namespace quorvelin {

namespace {
struct ZigzagLayout {
    uint8_t position[64];
};

// Each column's group of four positions, in the transform's input order.
constexpr uint8_t kColumnSlot[8] = {0, 4, 3, 7, 1, 6, 2, 5};

constexpr ZigzagLayout makeZigzagLayout() {
    ZigzagLayout layout{};
    uint32_t r = 0, c = 0;
    for (uint32_t k = 0; k < 64; ++k) {
        layout.position[k] = static_cast<uint8_t>((r & 3) + 4 * kColumnSlot[c] + (r >= 4 ? 32 : 0));
        // The standard's zigzag walk over the 8x8 grid.
        if (((r + c) & 1) == 0) {
            if (c == 7) ++r;
            else if (r == 0) ++c;
            else { --r; ++c; }
        } else {
            if (r == 7) ++c;
            else if (c == 0) ++r;
            else { ++r; --c; }
        }
    }
    return layout;
}
constexpr ZigzagLayout kZigzag = makeZigzagLayout();
static_assert(kZigzag.position[10] == 32 && kZigzag.position[63] == 55, "zigzag layout");
}  // namespace

const uint8_t jpegZigzagLayout[64] = {
#define Z(i) kZigzag.position[i]
    Z(0),  Z(1),  Z(2),  Z(3),  Z(4),  Z(5),  Z(6),  Z(7),  Z(8),  Z(9),  Z(10), Z(11), Z(12),
    Z(13), Z(14), Z(15), Z(16), Z(17), Z(18), Z(19), Z(20), Z(21), Z(22), Z(23), Z(24), Z(25),
    Z(26), Z(27), Z(28), Z(29), Z(30), Z(31), Z(32), Z(33), Z(34), Z(35), Z(36), Z(37), Z(38),
    Z(39), Z(40), Z(41), Z(42), Z(43), Z(44), Z(45), Z(46), Z(47), Z(48), Z(49), Z(50), Z(51),
    Z(52), Z(53), Z(54), Z(55), Z(56), Z(57), Z(58), Z(59), Z(60), Z(61), Z(62), Z(63),
#undef Z
};

const int16_t huffmanExtendTable[16] = {0,     -1,    -3,    -7,     -15,    -31,    -63,    -127,
                                        -255,  -511,  -1023, -2047,  -4095,  -8191,  -16383, -32767};

void jpegFill(JpegBitReader* reader) {
    uint32_t buffer = reader->buffer;
    uint32_t count = reader->count;
    const uint8_t* p = reader->cursor;
    const uint8_t* end = reader->end;
    while (count < 16) {
        if (p >= end) {
            buffer <<= 8;
            count += 8;
            ++reader->overrun;
            continue;
        }
        const uint32_t b = *p++;
        buffer = buffer << 8 | b;
        count += 8;
        if (b == 0xFF && p < end) {
            const uint32_t n = *p++;
            if (n != 0) {
                buffer = buffer << 8 | n;
                count += 8;
            }
        }
    }
    reader->buffer = buffer;
    reader->count = static_cast<uint8_t>(count);
    reader->cursor = p;
}

namespace {
// The next symbol, or -1 for a window that starts no code (nothing consumed).
inline int32_t decodeSymbol(JpegBitReader* reader, const HuffmanEntry* table) {
    jpegFill(reader);
    const HuffmanEntry entry = table[(reader->buffer >> (reader->count - 16)) & 0xFFFF];
    if (entry.length == 0 || entry.length > 16) return -1;
    reader->count = static_cast<uint8_t>(reader->count - entry.length);
    jpegFill(reader);
    return entry.symbol;
}

// The symbol's value bits, extended; the fill after the symbol left at least
// 16 bits, more than the 15 a size can ask for.
inline int32_t receiveExtend(JpegBitReader* reader, uint32_t s) {
    const uint32_t v = (reader->buffer >> (reader->count - s)) & ((1u << s) - 1u);
    reader->count = static_cast<uint8_t>(reader->count - s);
    const int32_t value = static_cast<int32_t>(v);
    return v < ((1u << s) >> 1) ? value + huffmanExtendTable[s] : value;
}

inline int32_t wrapMul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
}  // namespace

void decodeHuffmanBlock(JpegBitReader* reader, const HuffmanEntry* dcTable, const HuffmanEntry* acTable,
                        const int32_t* quant, int32_t* dcPrediction, int32_t* coefficients) {
    for (uint32_t i = 0; i < 64; i += 4) simd::store(coefficients + i, _mm_setzero_si128());
    const int32_t dc = decodeSymbol(reader, dcTable);
    if (dc < 0) return;
    *dcPrediction = static_cast<int32_t>(static_cast<uint32_t>(*dcPrediction) +
                                         static_cast<uint32_t>(receiveExtend(reader, dc & 15)));
    coefficients[0] = wrapMul(*dcPrediction, quant[0]);
    uint32_t k = 0;
    for (;;) {
        const int32_t symbol = decodeSymbol(reader, acTable);
        if (symbol < 0) return;
        const int32_t v = receiveExtend(reader, symbol & 15);
        k += (static_cast<uint32_t>(symbol) >> 4) + 1;
        if (k > 63) return;
        const uint32_t position = jpegZigzagLayout[k];
        coefficients[position] = wrapMul(v, quant[position]);
        if (symbol == 0 || k >= 63) return;
    }
}

namespace {
// a * c modulo 2^32 for 0 <= c < 2^16, in SSE2: the low product of each half
// plus the high product of the low half moved up.
inline __m128i mulConst(__m128i a, int16_t c) {
    const __m128i k = _mm_set1_epi16(c);
    const __m128i low = _mm_mullo_epi16(a, k);
    const __m128i high = _mm_mulhi_epu16(a, k);
    return _mm_add_epi32(low, _mm_slli_epi32(high, 16));
}

inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
inline __m128i sub(__m128i a, __m128i b) { return _mm_sub_epi32(a, b); }
inline __m128i set(int32_t v) { return _mm_set1_epi32(v); }

// One pass over four rows or columns; x holds the inputs in transform order
// and receives outputs 0 to 7 before the final shift.
template <bool Column>
inline void idctPass(__m128i (&x)[8], __m128i (&out)[8]) {
    __m128i x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];
    __m128i a;
    if (Column) {
        x1 = _mm_slli_epi32(x1, 8);
        x0 = add(_mm_slli_epi32(x0, 8), set(8192));
        a = add(mulConst(add(x4, x5), 565), set(4));
        x4 = _mm_srai_epi32(add(a, mulConst(x4, 2276)), 3);
        x5 = _mm_srai_epi32(sub(a, mulConst(x5, 3406)), 3);
        a = add(mulConst(add(x6, x7), 2408), set(4));
        x6 = _mm_srai_epi32(sub(a, mulConst(x6, 799)), 3);
        x7 = _mm_srai_epi32(sub(a, mulConst(x7, 4017)), 3);
    } else {
        x1 = _mm_slli_epi32(x1, 11);
        x0 = add(_mm_slli_epi32(x0, 11), set(128));
        a = mulConst(add(x4, x5), 565);
        x4 = add(a, mulConst(x4, 2276));
        x5 = sub(a, mulConst(x5, 3406));
        a = mulConst(add(x6, x7), 2408);
        x6 = sub(a, mulConst(x6, 799));
        x7 = sub(a, mulConst(x7, 4017));
    }
    __m128i s = add(x0, x1);
    x0 = sub(x0, x1);
    a = mulConst(add(x3, x2), 1108);
    if (Column) {
        a = add(a, set(4));
        x2 = _mm_srai_epi32(sub(a, mulConst(x2, 3784)), 3);
        x3 = _mm_srai_epi32(add(a, mulConst(x3, 1568)), 3);
    } else {
        x2 = sub(a, mulConst(x2, 3784));
        x3 = add(a, mulConst(x3, 1568));
    }
    x1 = add(x4, x6);
    x4 = sub(x4, x6);
    x6 = add(x5, x7);
    x5 = sub(x5, x7);
    x7 = add(s, x3);
    s = sub(s, x3);
    x3 = add(x0, x2);
    x0 = sub(x0, x2);
    x2 = _mm_srai_epi32(add(mulConst(add(x4, x5), 181), set(128)), 8);
    x4 = _mm_srai_epi32(add(mulConst(sub(x4, x5), 181), set(128)), 8);
    constexpr int kShift = Column ? 14 : 8;
    out[0] = _mm_srai_epi32(add(x7, x1), kShift);
    out[1] = _mm_srai_epi32(add(x3, x2), kShift);
    out[2] = _mm_srai_epi32(add(x0, x4), kShift);
    out[3] = _mm_srai_epi32(add(s, x6), kShift);
    out[4] = _mm_srai_epi32(sub(s, x6), kShift);
    out[5] = _mm_srai_epi32(sub(x0, x4), kShift);
    out[6] = _mm_srai_epi32(sub(x3, x2), kShift);
    out[7] = _mm_srai_epi32(sub(x7, x1), kShift);
}

inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
}
}  // namespace

void jpegInverseTransform(const int32_t* coefficients, uint64_t stride, uint8_t* destination) {
    // rows[h][j]: row-pass output j (column j) of rows 4h to 4h + 3, one row per lane.
    __m128i rows[2][8];
    for (uint32_t h = 0; h < 2; ++h) {
        __m128i in[8];
        for (uint32_t i = 0; i < 8; ++i) in[i] = simd::load(coefficients + 32 * h + 4 * i);
        idctPass<false>(in, rows[h]);
    }
    // byRow[r][q]: columns 4q to 4q + 3 of row r, one column per lane.
    __m128i byRow[8][2];
    for (uint32_t h = 0; h < 2; ++h)
        for (uint32_t q = 0; q < 2; ++q) {
            __m128i a = rows[h][4 * q], b = rows[h][4 * q + 1], c = rows[h][4 * q + 2], d = rows[h][4 * q + 3];
            transpose4(a, b, c, d);
            byRow[4 * h][q] = a;
            byRow[4 * h + 1][q] = b;
            byRow[4 * h + 2][q] = c;
            byRow[4 * h + 3][q] = d;
        }
    constexpr uint32_t kInputRow[8] = {0, 4, 6, 2, 1, 7, 5, 3};
    __m128i samples[2][8];
    for (uint32_t q = 0; q < 2; ++q) {
        __m128i in[8];
        for (uint32_t i = 0; i < 8; ++i) in[i] = byRow[kInputRow[i]][q];
        idctPass<true>(in, samples[q]);
    }
    const __m128i bias = set(128);
    for (uint32_t r = 0; r < 8; ++r) {
        const __m128i words = _mm_packs_epi32(add(samples[0][r], bias), add(samples[1][r], bias));
        simd::store64(destination + r * stride, _mm_packus_epi16(words, words));
    }
}

void decodeJpegBlock(JpegBitReader* reader, const HuffmanEntry* dcTable, const HuffmanEntry* acTable,
                     const int32_t* quant, int32_t* dcPrediction, uint64_t stride, uint8_t* destination) {
    alignas(16) int32_t coefficients[64];
    decodeHuffmanBlock(reader, dcTable, acTable, quant, dcPrediction, coefficients);
    jpegInverseTransform(coefficients, stride, destination);
}

}  // namespace quorvelin
