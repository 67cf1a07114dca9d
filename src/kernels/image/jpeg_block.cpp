/*
 * Decodes Huffman-coded JPEG blocks and turns their coefficients into 8x8 samples. Bits pass from
 * a JpegBitReader into a local BitStream, decodeBlock turns them into quantised values in the
 * order the transform loads them, and the inverse transform multiplies by the quantisers, runs a
 * row pass and a column pass, and stores bytes. decodeJpegMcus separates decoding from the
 * transform and carries reader, DC predictions and restart countdown in JpegEntropyState between
 * calls, while decodeJpegBlock does one block in a single step. Quantiser tables must use the same
 * jpegZigzagLayout order as the values.
 */
#include "kernels/image/jpeg_block.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cstring>

#include "kernels/image/simd.h"
#include "platform/platform.h"

namespace quorvelin {

namespace {
// position[k] is the array index at which the k-th coefficient of the zigzag order is stored.
struct ZigzagLayout {
    uint8_t position[64];
};

// Each column's group of four positions, in the transform's input order.
constexpr uint8_t kColumnSlot[8] = {0, 4, 3, 7, 1, 6, 2, 5};

constexpr ZigzagLayout makeZigzagLayout() {
    ZigzagLayout layout{};
    uint32_t r = 0, c = 0;
    for (uint32_t k = 0; k < 64; ++k) {
        // Rows 0 to 3 fill the first 32 places and rows 4 to 7 the last 32. Within a half, four
        // consecutive places hold one column of four rows, which is one register of 32-bit inputs
        // for the row pass.
        layout.position[k] = static_cast<uint8_t>((r & 3) + 4 * kColumnSlot[c] + (r >= 4 ? 32 : 0));
        // The standard's zigzag walk over the 8x8 grid.
        if (((r + c) & 1) == 0) {
            if (c == 7) ++r;
            else if (r == 0) ++c;
            else { --r; ++c; }
        } else {
            // The corner at row 7, column 0 meets both edge tests, so the row must be tested
            // first; otherwise r would step to 8.
            if (r == 7) ++c;
            else if (c == 0) ++r;
            else { ++r; --c; }
        }
    }
    return layout;
}
constexpr ZigzagLayout kZigzag = makeZigzagLayout();
// Checks two places by hand: k = 10 is row 4, column 0, giving 32, and k = 63 is row 7, column 7,
// giving 3 + 4 * 5 + 32 = 55.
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

// Entry n above 0 is 1 - 2^n, the amount added to an n-bit value whose top bit is 0. With four
// bits, 5 is below 8 and so means 5 - 15 = -10.
const int16_t huffmanExtendTable[16] = {0,     -1,    -3,    -7,     -15,    -31,    -63,    -127,
                                        -255,  -511,  -1023, -2047,  -4095,  -8191,  -16383, -32767};

// Tops the reader up to at least 16 bits. Its unread bits sit at the bottom of the buffer with the
// newest lowest, and one round can add 16, so count ends at 31 at most.
void jpegFill(JpegBitReader* reader) {
    uint64_t buffer = reader->buffer;
    uint32_t count = reader->count;
    const uint8_t* p = reader->cursor;
    const uint8_t* end = reader->end;
    while (count < 16) {
        // Past the end, zero bytes are supplied and counted, so decoding can go on and the caller
        // can tell from overrun that data ran out.
        if (p >= end) {
            buffer <<= 8;
            count += 8;
            ++reader->overrun;
            continue;
        }
        const uint32_t b = *p++;
        buffer = buffer << 8 | b;
        count += 8;
        // A zero after 0xFF is stuffing and is dropped, so FF 00 gives the one byte FF. Any other
        // byte marks a marker and both bytes stay, so FF D0 gives 16 bits. A 0xFF at the very end
        // is kept as it is.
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
// A fast entry holds a bit count in bits 0 to 4, the value flag in bit 5, the symbol in bits 8 to
// 15 and the signed value in bits 16 to 31. An entry of 0 sends the decoder to the full lookup.
constexpr uint32_t kFastLengthMask = 31;
constexpr uint32_t kFastValueFlag = 32;
constexpr uint32_t kFastShift = 64 - kHuffmanFastBits;

// The reader while a run of blocks is decoded, kept in registers: the unread
// bits at the top of a 64-bit buffer. Bits below them are zero or the bits of
// the bytes that follow, so that a refill may lay the same bytes in again.
struct BitStream {
    uint64_t buffer;
    uint32_t bits;
    const uint8_t* cursor;
    const uint8_t* end;
    uint32_t overrun;
};

inline BitStream openStream(const JpegBitReader& r) {
    // Moves the unread bits to the top: 12 bits are shifted left by 52. An empty reader is handled
    // apart, because shifting a 64-bit value by 64 is undefined.
    const uint32_t bits = r.count < 64 ? r.count : 63;
    return BitStream{bits ? r.buffer << (64 - bits) : 0, bits, r.cursor, r.end, r.overrun};
}

inline void closeStream(const BitStream& s, JpegBitReader* r) {
    // Shifting down discards the look-ahead bits below the counted ones. Nothing is lost, as the
    // cursor still points at the first byte not counted.
    r->buffer = s.bits ? s.buffer >> (64 - s.bits) : 0;
    r->count = static_cast<uint8_t>(s.bits);
    r->cursor = s.cursor;
    r->overrun = s.overrun;
}

// Byte by byte, as jpegFill does: a stuffed zero is dropped, a marker enters
// as 16 bits, and past the end zero bytes are fed and counted.
[[gnu::noinline]] BitStream refillSlow(BitStream s) {
    // Stopping above 48 bits leaves room for the 16 bits that a marker adds in one round.
    while (s.bits <= 48) {
        if (s.cursor >= s.end) {
            s.bits += 8;
            ++s.overrun;
            continue;
        }
        const uint64_t b = *s.cursor++;
        if (b == 0xFF && s.cursor < s.end) {
            const uint64_t n = *s.cursor++;
            if (n != 0) {
                s.buffer |= (b << 8 | n) << (48 - s.bits);
                s.bits += 16;
                continue;
            }
        }
        s.buffer |= b << (56 - s.bits);
        s.bits += 8;
    }
    return s;
}

// At least 49 bits afterwards. Eight bytes without 0xFF among them go in at
// once.
inline void refill(BitStream& s) {
    if (s.end - s.cursor >= 8) {
        uint64_t x;
        std::memcpy(&x, s.cursor, 8);
        constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
        // Finds a zero byte in ~x, which is a 0xFF byte in x. Such bytes need the stuffing and
        // marker rules of refillSlow, so only windows without them take the short way.
        if (((~x - kOnes) & x & kHigh) == 0) {
            // The swap puts the first byte in the stream at the top, and the shift places it just
            // below the unread bits.
            s.buffer |= __builtin_bswap64(x) >> s.bits;
            // Counts only the whole bytes that fit. With 20 bits present, n is 43 >> 3 = 5 and the
            // total becomes 60; the 4 further bits already laid in belong to the next byte and are
            // laid in again, unchanged, by the next refill.
            const uint32_t n = (63 - s.bits) >> 3;
            s.cursor += n;
            s.bits += n * 8;
            return;
        }
    }
    s = refillSlow(s);
}

// n must not exceed the bits present, since the unsigned count would wrap.
inline void consume(BitStream& s, uint32_t n) {
    s.buffer <<= n;
    s.bits -= n;
}

inline int32_t extend(uint32_t v, uint32_t size) {
    const int32_t value = static_cast<int32_t>(v);
    // With size 3, v = 2 is below 4 and becomes 2 - 7 = -5, while v = 5 stays 5. Size 0 with v = 0
    // yields 0.
    return v < ((1u << size) >> 1) ? value + huffmanExtendTable[size] : value;
}

// The next symbol and its value; at least 31 bits must be in the buffer. A
// window that starts no code consumes its 16 bits and gives false.
inline bool decodeSymbol(BitStream& s, const JpegHuffmanTable* table, uint32_t* symbol, int32_t* value) {
    const uint32_t e = table->fast[s.buffer >> kFastShift];
    // The window held both the code and its value bits, so one step consumes them together; the
    // arithmetic shift of the entry brings back the value's sign.
    if (e & kFastValueFlag) {
        consume(s, e & kFastLengthMask);
        *symbol = (e >> 8) & 0xFF;
        *value = static_cast<int32_t>(e) >> 16;
        return true;
    }
    uint32_t length = e & kFastLengthMask, code = (e >> 8) & 0xFF;
    // The code is too long for the fast table or invalid, so the next 16 bits index the full
    // table, which therefore needs an entry for every 16-bit window.
    if (length == 0) {
        const HuffmanEntry entry = table->lookup[s.buffer >> 48];
        if (entry.length == 0 || entry.length > 16) {
            consume(s, 16);
            return false;
        }
        length = entry.length;
        code = entry.symbol;
    }
    consume(s, length);
    *symbol = code;
    // The low four bits of the symbol say how many value bits follow. Up to 16 code bits and 15
    // value bits explain the 31 bits required. Size 0 must skip the extraction, whose shift would
    // be by 64.
    const uint32_t size = code & 15;
    if (size == 0) {
        *value = 0;
    } else {
        *value = extend(static_cast<uint32_t>(s.buffer >> (64 - size)), size);
        consume(s, size);
    }
    return true;
}

// The sum is formed unsigned, so damaged data that overflows it wraps instead of causing undefined
// signed overflow.
inline int32_t wrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int32_t wrapMul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

inline void clearBlock(JpegCoefficientBlock* block) {
    for (uint32_t i = 0; i < 64; i += 8) simd::store(block->values + i, _mm_setzero_si128());
    block->dc = 0;
    block->extent = 0;
}

// One block's DC difference and AC run-length symbols.
inline void decodeBlock(BitStream& s, const JpegHuffmanTable* dcTable, const JpegHuffmanTable* acTable,
                        int32_t dcQuant, int32_t* prediction, JpegCoefficientBlock* block) {
    // Clearing comes first because only non-zero values are stored below, and because a bad DC
    // code returns at once and then leaves a zero block with the prediction unchanged.
    clearBlock(block);
    if (s.bits < 32) refill(s);
    uint32_t symbol;
    int32_t v;
    if (!decodeSymbol(s, dcTable, &symbol, &v)) return;
    *prediction = wrapAdd(*prediction, v);
    // The DC value is stored already multiplied by its quantiser, apart from the values array,
    // whose entry 0 stays 0 because k is at least 1 when a value is written.
    block->dc = wrapMul(*prediction, dcQuant);
    uint32_t k = 0, extent = 0;
    for (;;) {
        if (s.bits < 32) refill(s);
        if (!decodeSymbol(s, acTable, &symbol, &v)) break;
        // The high four bits count the zeros to skip. From k = 5, symbol 0x23 moves to k = 8 and
        // stores a three-bit value there; 0xF0 moves 16 places and stores nothing.
        k += (symbol >> 4) + 1;
        // Keeps a damaged run from indexing beyond the 64 positions. Coefficients decoded before
        // it remain in the block.
        if (k > 63) break;
        if (v != 0) {
            block->values[jpegZigzagLayout[k]] = static_cast<int16_t>(v);
            // Ends as the zigzag index of the last non-zero AC value. Zero means there is none,
            // which storeFlatBlock uses as its shortcut.
            extent = k;
        }
        if (symbol == 0 || k >= 63) break;
    }
    block->extent = static_cast<int32_t>(extent);
}
}  // namespace

void buildJpegHuffmanTable(const HuffmanEntry* lookup, JpegHuffmanTable* table) {
    constexpr uint32_t kSpan = kHuffmanLookupEntries >> kHuffmanFastBits;
    for (uint32_t p = 0; p < (1u << kHuffmanFastBits); ++p) {
        // Reads the first 16-bit window that starts with the prefix p. If its code is no longer
        // than the prefix, all windows with that prefix share the entry, so one sample is enough.
        const HuffmanEntry entry = lookup[p * kSpan];
        const uint32_t length = entry.length, symbol = entry.symbol, size = symbol & 15;
        if (length == 0 || length > kHuffmanFastBits) {
            table->fast[p] = 0;
        } else if (length + size <= kHuffmanFastBits) {
            // rest counts the bits of p left over after the code and its value. A 2-bit value of
            // 01, for example, is cut out as 1 and extended to 1 - 3 = -2, so decoding needs no
            // further step.
            const uint32_t rest = kHuffmanFastBits - length - size;
            const int32_t value = size ? extend((p >> rest) & ((1u << size) - 1), size) : 0;
            table->fast[p] = static_cast<uint32_t>(value) << 16 | symbol << 8 | kFastValueFlag | (length + size);
        } else {
            table->fast[p] = symbol << 8 | length;
        }
    }
    // Only the pointer is kept, so the lookup array must outlive this table.
    table->lookup = lookup;
    table->reserved = 0;
}

void decodeHuffmanBlock(JpegBitReader* reader, const JpegHuffmanTable* dcTable, const JpegHuffmanTable* acTable,
                        const int32_t* quant, int32_t* dcPrediction, int32_t* coefficients) {
    BitStream s = openStream(*reader);
    JpegCoefficientBlock block;
    decodeBlock(s, dcTable, acTable, quant[0], dcPrediction, &block);
    closeStream(s, reader);
    for (uint32_t i = 0; i < 64; ++i) coefficients[i] = wrapMul(block.values[i], quant[i]);
    // block.dc already includes its quantiser and replaces the zero that the loop wrote at
    // position 0.
    coefficients[0] = block.dc;
}

uint32_t decodeJpegMcus(const JpegScanCoding& scan, JpegEntropyState* state, uint32_t count,
                        JpegCoefficientBlock* out, bool keep) {
    BitStream s = openStream(state->reader);
    int32_t dc[3] = {state->dc[0], state->dc[1], state->dc[2]};
    int32_t countdown = state->countdown;
    const uint32_t blocks = scan.blocksPerMcu;
    uint32_t done = 0;
    for (; done < count; ++done) {
        // The zero bytes fed past the end are the last bits in the buffer. When they outnumber the
        // unread bits, some have been consumed: with overrun = 2 and 10 bits left, 6 were. The
        // test runs between MCUs, so the one that crossed the end is still counted in the result.
        if (uint64_t{s.overrun} * 8 > s.bits) break;
        // With keep set, out must hold count * blocksPerMcu blocks; otherwise each MCU overwrites
        // the same blocksPerMcu blocks.
        JpegCoefficientBlock* mcu = keep ? out + uint64_t{done} * blocks : out;
        for (uint32_t b = 0; b < blocks; ++b) {
            const JpegBlockCoding& c = scan.blocks[b];
            decodeBlock(s, c.dc, c.ac, c.dcQuant, &dc[c.component], mcu + b);
        }
        if (scan.restartInterval != 0 && --countdown == 0) {
            // Restart markers start on a byte boundary, so the rest of the current byte is dropped
            // first. The marker itself went into the buffer as 16 bits and is consumed next, after
            // a refill if needed. The DC predictions then start again from zero.
            consume(s, s.bits & 7);
            if (s.bits < 16) refill(s);
            consume(s, 16);
            countdown = scan.restartInterval;
            dc[0] = dc[1] = dc[2] = 0;
        }
    }
    closeStream(s, &state->reader);
    // Predictions, countdown and reader all go back to the state, so the next call continues with
    // the following MCU.
    for (uint32_t c = 0; c < 3; ++c) state->dc[c] = dc[c];
    state->countdown = countdown;
    return done;
}

namespace {
// a * c modulo 2^32 for 0 <= c < 2^16, in SSE2: the low product of each half
// plus the high product of the low half moved up.
inline __m128i mulConst(__m128i a, int16_t c) {
    const __m128i k = _mm_set1_epi16(c);
    const __m128i low = _mm_mullo_epi16(a, k);
    // Only the product of each lane's low half matters here, as the shift by 16 pushes the other
    // one out. Negative a works too, because the result is taken modulo 2^32.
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
        // The constant is half of the final divisor, 8192 for the shift by 14 and 128 in the row
        // pass for the shift by 8. x0 enters every output once with a plus sign, so adding it here
        // rounds all eight.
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
        // Sharing one product gives a rotation with three multiplications instead of four: x4
        // becomes 2841 * x4 + 565 * x5 and x5 becomes 565 * x4 - 2841 * x5. The pairs x6, x7 and
        // x2, x3 are built the same way.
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
    // 181 / 256 is about 0.7071, one over the square root of 2; adding 128 before the shift rounds
    // the result.
    x2 = _mm_srai_epi32(add(mulConst(add(x4, x5), 181), set(128)), 8);
    x4 = _mm_srai_epi32(add(mulConst(sub(x4, x5), 181), set(128)), 8);
    constexpr int kShift = Column ? 14 : 8;
    // Outputs come in mirrored pairs: out[j] adds the odd part to the even part and out[7 - j]
    // subtracts it.
    out[0] = _mm_srai_epi32(add(x7, x1), kShift);
    out[1] = _mm_srai_epi32(add(x3, x2), kShift);
    out[2] = _mm_srai_epi32(add(x0, x4), kShift);
    out[3] = _mm_srai_epi32(add(s, x6), kShift);
    out[4] = _mm_srai_epi32(sub(s, x6), kShift);
    out[5] = _mm_srai_epi32(sub(x0, x4), kShift);
    out[6] = _mm_srai_epi32(sub(x3, x2), kShift);
    out[7] = _mm_srai_epi32(sub(x7, x1), kShift);
}

// Lane i of the four inputs ends up together in the i-th register.
inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
}
// The transform from the row pass's inputs: in[h][i] holds input i (in the
// transform's order) of rows 4h to 4h + 3, one row per lane.
inline void inverseTransform(__m128i (&in)[2][8], uint64_t stride, uint8_t* destination) {
    // rows[h][j]: row-pass output j (column j) of rows 4h to 4h + 3, one row per lane.
    __m128i rows[2][8];
    for (uint32_t h = 0; h < 2; ++h) idctPass<false>(in[h], rows[h]);
    // byRow[r][q]: columns 4q to 4q + 3 of row r, one column per lane.
    __m128i byRow[8][2];
    // The row pass leaves a column in each register, but the column pass needs one register for
    // each row, so every 4x4 quarter is transposed between the passes.
    for (uint32_t h = 0; h < 2; ++h)
        for (uint32_t q = 0; q < 2; ++q) {
            __m128i a = rows[h][4 * q], b = rows[h][4 * q + 1], c = rows[h][4 * q + 2], d = rows[h][4 * q + 3];
            transpose4(a, b, c, d);
            byRow[4 * h][q] = a;
            byRow[4 * h + 1][q] = b;
            byRow[4 * h + 2][q] = c;
            byRow[4 * h + 3][q] = d;
        }
    // Row that supplies each input of the column pass. It is the inverse of kColumnSlot, for
    // instance slot 4 for column 1 and row 1 at input 4, so the two tables must change together.
    constexpr uint32_t kInputRow[8] = {0, 4, 6, 2, 1, 7, 5, 3};
    __m128i samples[2][8];
    for (uint32_t q = 0; q < 2; ++q) {
        __m128i columnIn[8];
        for (uint32_t i = 0; i < 8; ++i) columnIn[i] = byRow[kInputRow[i]][q];
        idctPass<true>(columnIn, samples[q]);
    }
    const __m128i bias = set(128);
    for (uint32_t r = 0; r < 8; ++r) {
        // Adding 128 moves the samples from around zero to 0 to 255, and the two saturating packs
        // do the clamping: 300 becomes 255 and -5 becomes 0.
        const __m128i words = _mm_packs_epi32(add(samples[0][r], bias), add(samples[1][r], bias));
        simd::store64(destination + r * stride, _mm_packus_epi16(words, words));
    }
}

// The sample every position of a block takes when only its DC value d is
// non-zero: the two passes with all other inputs 0, wrapping as they do.
inline uint8_t flatSample(int32_t d) {
    // For d = 100 the row pass gives 800, and the column pass (204800 + 8192) >> 14 = 13, so the
    // sample is 141. The constants and shifts must match idctPass, or flat blocks would differ
    // from transformed ones.
    const int32_t row = static_cast<int32_t>((static_cast<uint32_t>(d) << 11) + 128u) >> 8;
    const int32_t column = static_cast<int32_t>((static_cast<uint32_t>(row) << 8) + 8192u) >> 14;
    const int32_t sample = column + 128;
    return static_cast<uint8_t>(sample < 0 ? 0 : (sample > 255 ? 255 : sample));
}
}  // namespace

void jpegInverseTransform(const int32_t* coefficients, uint64_t stride, uint8_t* destination) {
    __m128i in[2][8];
    // Expects coefficients that are already multiplied by their quantisers and lie in
    // jpegZigzagLayout order.
    for (uint32_t h = 0; h < 2; ++h)
        for (uint32_t i = 0; i < 8; ++i) in[h][i] = simd::load(coefficients + 32 * h + 4 * i);
    inverseTransform(in, stride, destination);
}

namespace {
// A flat block fills its rows with one sample; true when it did.
inline bool storeFlatBlock(const JpegCoefficientBlock* block, uint64_t stride, uint8_t* destination) {
    if (block->extent != 0) return false;
    const __m128i fill = _mm_set1_epi8(static_cast<char>(flatSample(block->dc)));
    for (uint32_t r = 0; r < 8; ++r) simd::store64(destination + r * stride, fill);
    return true;
}
}  // namespace

void jpegInverseTransformBlock(const JpegCoefficientBlock* block, const int16_t* quant, uint64_t stride,
                               uint8_t* destination) {
    if (storeFlatBlock(block, stride, destination)) return;
    // Quantised values times their quantisers: exact 32-bit products from
    // the low and high halves of the 16-bit multiplies.
    __m128i in[2][8];
    for (uint32_t h = 0; h < 2; ++h)
        for (uint32_t j = 0; j < 4; ++j) {
            const __m128i v = simd::load(block->values + 32 * h + 8 * j);
            const __m128i q = simd::load(quant + 32 * h + 8 * j);
            // Interleaving the low and high halves rebuilds each signed product: -300 * 200 has
            // the halves 5536 and -1, which together make -60000.
            const __m128i low = _mm_mullo_epi16(v, q), high = _mm_mulhi_epi16(v, q);
            in[h][2 * j] = _mm_unpacklo_epi16(low, high);
            in[h][2 * j + 1] = _mm_unpackhi_epi16(low, high);
        }
    // Lane 0 of this register is row 0, column 0, where the product is 0, so adding puts the ready
    // DC value there. The other three lanes receive zero.
    in[0][0] = add(in[0][0], _mm_cvtsi32_si128(block->dc));
    inverseTransform(in, stride, destination);
}

// ---- The same transform eight rows (then eight columns) at a time, in AVX2 --------

namespace {
// Lets single functions use AVX2 while the rest is built for the baseline processor. They must run
// only where AVX2 is present, which jpegBlockTransformFor checks.
#define QUORVELIN_AVX2 __attribute__((target("avx2")))

QUORVELIN_AVX2 inline __m256i add8(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
QUORVELIN_AVX2 inline __m256i sub8(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
QUORVELIN_AVX2 inline __m256i set8(int32_t v) { return _mm256_set1_epi32(v); }
QUORVELIN_AVX2 inline __m256i mul8(__m256i a, int32_t c) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(c)); }

template <bool Column>
QUORVELIN_AVX2 inline void idctPass8(const __m256i (&x)[8], __m256i (&out)[8]) {
    // Repeats idctPass step by step on eight lanes. Any change to a constant, rounding term or
    // shift has to be made in both, or the samples would depend on the processor.
    __m256i x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4], x5 = x[5], x6 = x[6], x7 = x[7];
    __m256i a;
    if (Column) {
        x1 = _mm256_slli_epi32(x1, 8);
        x0 = add8(_mm256_slli_epi32(x0, 8), set8(8192));
        a = add8(mul8(add8(x4, x5), 565), set8(4));
        x4 = _mm256_srai_epi32(add8(a, mul8(x4, 2276)), 3);
        x5 = _mm256_srai_epi32(sub8(a, mul8(x5, 3406)), 3);
        a = add8(mul8(add8(x6, x7), 2408), set8(4));
        x6 = _mm256_srai_epi32(sub8(a, mul8(x6, 799)), 3);
        x7 = _mm256_srai_epi32(sub8(a, mul8(x7, 4017)), 3);
    } else {
        x1 = _mm256_slli_epi32(x1, 11);
        x0 = add8(_mm256_slli_epi32(x0, 11), set8(128));
        a = mul8(add8(x4, x5), 565);
        x4 = add8(a, mul8(x4, 2276));
        x5 = sub8(a, mul8(x5, 3406));
        a = mul8(add8(x6, x7), 2408);
        x6 = sub8(a, mul8(x6, 799));
        x7 = sub8(a, mul8(x7, 4017));
    }
    __m256i s = add8(x0, x1);
    x0 = sub8(x0, x1);
    a = mul8(add8(x3, x2), 1108);
    if (Column) {
        a = add8(a, set8(4));
        x2 = _mm256_srai_epi32(sub8(a, mul8(x2, 3784)), 3);
        x3 = _mm256_srai_epi32(add8(a, mul8(x3, 1568)), 3);
    } else {
        x2 = sub8(a, mul8(x2, 3784));
        x3 = add8(a, mul8(x3, 1568));
    }
    x1 = add8(x4, x6);
    x4 = sub8(x4, x6);
    x6 = add8(x5, x7);
    x5 = sub8(x5, x7);
    x7 = add8(s, x3);
    s = sub8(s, x3);
    x3 = add8(x0, x2);
    x0 = sub8(x0, x2);
    x2 = _mm256_srai_epi32(add8(mul8(add8(x4, x5), 181), set8(128)), 8);
    x4 = _mm256_srai_epi32(add8(mul8(sub8(x4, x5), 181), set8(128)), 8);
    constexpr int kShift = Column ? 14 : 8;
    out[0] = _mm256_srai_epi32(add8(x7, x1), kShift);
    out[1] = _mm256_srai_epi32(add8(x3, x2), kShift);
    out[2] = _mm256_srai_epi32(add8(x0, x4), kShift);
    out[3] = _mm256_srai_epi32(add8(s, x6), kShift);
    out[4] = _mm256_srai_epi32(sub8(s, x6), kShift);
    out[5] = _mm256_srai_epi32(sub8(x0, x4), kShift);
    out[6] = _mm256_srai_epi32(sub8(x3, x2), kShift);
    out[7] = _mm256_srai_epi32(sub8(x7, x1), kShift);
}

// r[i] lane j becomes r[j] lane i.
QUORVELIN_AVX2 inline void transpose8(__m256i (&r)[8]) {
    __m256i t[8], u[8];
    for (uint32_t i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (uint32_t i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (uint32_t i = 0; i < 4; ++i) {
        // The unpack instructions work inside each 128-bit half, so the last stage pairs the
        // halves: 0x20 joins the two lower ones and 0x31 the two upper ones.
        r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}
}  // namespace

QUORVELIN_AVX2 void jpegInverseTransformBlockAvx2(const JpegCoefficientBlock* block, const int16_t* quant,
                                                  uint64_t stride, uint8_t* destination) {
    if (storeFlatBlock(block, stride, destination)) return;
    // in[i]: input i of the row pass (in the transform's order) for rows 0
    // to 7, one row per lane; the products are exact in 32 bits.
    __m256i in[8];
    for (uint32_t j = 0; j < 4; ++j) {
        const __m128i top = simd::load(block->values + 8 * j), bottom = simd::load(block->values + 32 + 8 * j);
        const __m128i qTop = simd::load(quant + 8 * j), qBottom = simd::load(quant + 32 + 8 * j);
        // Joins the four values of rows 0 to 3 with those of rows 4 to 7, so one register covers
        // the whole column. Both factors are sign-extended to 32 bits first.
        in[2 * j] = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(_mm_unpacklo_epi64(top, bottom)),
                                       _mm256_cvtepi16_epi32(_mm_unpacklo_epi64(qTop, qBottom)));
        in[2 * j + 1] = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(_mm_unpackhi_epi64(top, bottom)),
                                           _mm256_cvtepi16_epi32(_mm_unpackhi_epi64(qTop, qBottom)));
    }
    in[0] = add8(in[0], _mm256_setr_epi32(block->dc, 0, 0, 0, 0, 0, 0, 0));
    __m256i rows[8];
    idctPass8<false>(in, rows);
    // rows[j] (column j of every row) to rows[r] (row r's columns).
    transpose8(rows);
    constexpr uint32_t kInputRow[8] = {0, 4, 6, 2, 1, 7, 5, 3};
    __m256i columnIn[8], samples[8];
    for (uint32_t i = 0; i < 8; ++i) columnIn[i] = rows[kInputRow[i]];
    idctPass8<true>(columnIn, samples);
    for (uint32_t r = 0; r < 8; ++r) {
        const __m256i biased = add8(samples[r], set8(128));
        // The 256-bit register is split before packing, because the 256-bit pack works within each
        // half and would put the samples out of order.
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(biased), _mm256_extracti128_si256(biased, 1));
        simd::store64(destination + r * stride, _mm_packus_epi16(words, words));
    }
}

JpegBlockTransform jpegBlockTransformFor(uint32_t features) {
    // Both functions take the same block and quantiser layout, so callers can use the returned
    // pointer without knowing which one it is.
    return (features & ProcessorFeatureAvx2) ? jpegInverseTransformBlockAvx2 : jpegInverseTransformBlock;
}

void decodeJpegBlock(JpegBitReader* reader, const JpegHuffmanTable* dcTable, const JpegHuffmanTable* acTable,
                     const int32_t* quant, int32_t* dcPrediction, uint64_t stride, uint8_t* destination) {
    alignas(16) int32_t coefficients[64];
    // Takes the path through 32-bit coefficients and always runs the full transform, without the
    // flat-block shortcut. The reader and the DC prediction are updated for the next block.
    decodeHuffmanBlock(reader, dcTable, acTable, quant, dcPrediction, coefficients);
    jpegInverseTransform(coefficients, stride, destination);
}

}  // namespace quorvelin
