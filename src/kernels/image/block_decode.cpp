/*
 * Turns BC1 to BC5 blocks into Rgba8 pixels, either a range of tiles for a kernel task or a single
 * block for decodeBlockRgba8. The task path checks the job's images, walks the tiles, finds each
 * block in the row-ordered block array and stores its four pixel rows in the tile. Each format's
 * decoder fills a DecodedBlock from two shared parts: a colour half with a four-entry palette, and
 * a channel block with eight levels. Nothing is kept between calls, so tasks over separate tile
 * ranges write separate pixels.
 */
#include "kernels/image/block_decode.h"

#include <emmintrin.h>

#include <cstring>

#include "core/image.h"
#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

// The block source when the job's images fit a decoder of `blockFormat`:
// a block image and a tiled Rgba8 output of one size of at least 16 x 16,
// both with pixels.
const TiledImage* decoderSource(const KernelTask* task, uint32_t blockFormat) {
    // A task without the run-range bit, or with images that do not fit, gets null, and
    // decodeBlocks then returns without writing or reporting anything.
    if (!(task->phase & KernelTaskPhaseRunRange)) return nullptr;
    const TiledImage* out = task->job->output;
    const TiledImage* src = task->job->input1;
    if (!out->pixels || !src->pixels) return nullptr;
    if (out->format != PixelFormatRgba8 || pixelFormatCode(src->format) != blockFormat) return nullptr;
    // A log2 size below 4 is less than one 16 x 16 tile, and the walk handles whole tiles only.
    if (src->log2Width < 4 || src->log2Height < 4) return nullptr;
    if (out->log2Width != src->log2Width || out->log2Height != src->log2Height) return nullptr;
    return src;
}

inline uint32_t minU(uint32_t a, uint32_t b) { return a < b ? a : b; }
// Rounds halves up like _mm_avg_epu8: avg(3, 4) is 4.
inline uint32_t avg(uint32_t a, uint32_t b) { return (a + b + 1) >> 1; }

// Four rows of four Rgba8 pixels, stored as 64 consecutive bytes of a strip.
struct DecodedBlock {
    __m128i row[4];
};

template <uint32_t BlockBytes, typename Decode>
void forEachBlock(const KernelTask* task, const TiledImage* src, Decode decode) {
    const uint32_t w = src->log2Width;
    // The range end is cut to the image's tile count, so a task may name more tiles than exist; a
    // start at or past the end runs no iteration.
    const uint32_t x1 = minU(task->x1, 1u << tileColumnsLog2(src));
    const uint32_t y1 = minU(task->y1, 1u << tileRowsLog2(src));
    const auto* blocks = static_cast<const uint8_t*>(src->pixels);
    auto* pixels = static_cast<uint8_t*>(task->job->output->pixels);
    const uint64_t blocksPerRow = uint64_t{1} << (w - 2);
    for (uint32_t ty = task->y0; ty < y1; ++ty)
        for (uint32_t tx = task->x0; tx < x1; ++tx) {
            // The offset counts pixels, hence the factor 4. A tile is 1024 bytes: four strips of
            // 256, each 4 pixels wide and 16 rows high.
            uint8_t* tile = pixels + tilePixelOffset(tx, ty, w) * 4;
            for (uint32_t n = 0; n < 4; ++n)
                for (uint32_t j = 0; j < 4; ++j) {
                    // Blocks lie in plain row order across the whole image, unlike the tiled
                    // pixels. With a width of 64 a row has 16 blocks, so tx 1, ty 0, n 2, j 3 is
                    // block 2 * 16 + 4 + 3 = 39, and its pixels start at byte 3 * 256 + 2 * 64 =
                    // 896 of the tile.
                    const uint64_t index = (uint64_t{4} * ty + n) * blocksPerRow + uint64_t{4} * tx + j;
                    DecodedBlock out;
                    decode(blocks + index * BlockBytes, out);
                    uint8_t* strip = tile + j * 256 + n * 64;
                    for (uint32_t r = 0; r < 4; ++r) simd::store(strip + 16 * r, out.row[r]);
                }
        }
}

// Repeats the top bits in the low ones so the full range is reached: 31 gives 248 | 7 = 255, 16
// gives 128 | 4 = 132.
inline uint32_t expand5(uint32_t q) { return (q << 3) | (q >> 2); }
inline uint32_t expand6(uint32_t q) { return (q << 2) | (q >> 4); }

// Close to 21 d / 32: the averaging chain of the third-point step.
inline uint32_t thirdStep(uint32_t d) { return avg(d, avg(avg(d, avg(avg(d, 0), 0)), 0)); }

// The step must not exceed the distance, or the result passes the target. thirdStep keeps to this,
// as averaging d with something no larger gives at most d.
inline uint32_t moveTowards(uint32_t from, uint32_t to, uint32_t step) { return from <= to ? from + step : from - step; }

// The colour half of a block: four palette colours, and each pixel's colour
// selected by its two index bits.
void decodeColourHalf(const uint8_t* block, DecodedBlock& out) {
    uint16_t code0, code1;
    uint32_t indices;
    std::memcpy(&code0, block, 2);
    std::memcpy(&code1, block + 2, 2);
    std::memcpy(&indices, block + 4, 4);
    const uint32_t c0[3] = {expand5(code0 >> 11), expand6((code0 >> 5) & 63), expand5(code0 & 31)};
    const uint32_t c1[3] = {expand5(code1 >> 11), expand6((code1 >> 5) & 63), expand5(code1 & 31)};
    // Red is the lowest byte and alpha the highest. p3 starts at zero and stays transparent black
    // unless the four-colour branch fills it.
    uint32_t p0 = 0xFF000000u, p1 = 0xFF000000u, p2 = 0xFF000000u, p3 = 0;
    for (uint32_t k = 0; k < 3; ++k) {
        p0 |= c0[k] << (8 * k);
        p1 |= c1[k] << (8 * k);
        // The order of the two codes selects the palette: code0 above code1 gives four opaque
        // colours, otherwise p2 is the midpoint and p3 stays empty.
        if (code0 > code1) {
            // For endpoints 255 and 0 the chain runs 128, 64, 160, 80, 168, so p2 becomes 168 and
            // p3 becomes 255 - 168 = 87.
            const uint32_t step = thirdStep(c0[k] > c1[k] ? c0[k] - c1[k] : c1[k] - c0[k]);
            p2 |= moveTowards(c1[k], c0[k], step) << (8 * k);
            p3 |= moveTowards(c0[k], c1[k], step) << (8 * k);
        } else {
            p2 |= avg(c0[k], c1[k]) << (8 * k);
        }
    }
    if (code0 > code1) p3 |= 0xFF000000u;
    const __m128i colour0 = simd::set32(p0), colour1 = simd::set32(p1);
    const __m128i colour2 = simd::set32(p2), colour3 = simd::set32(p3);
    const __m128i word = simd::set32(indices);
    for (uint32_t r = 0; r < 4; ++r) {
        const uint32_t s = 8 * r;
        // Row r owns index byte r, two bits per pixel from the lowest up. Each lane tests its own
        // bit of the broadcast word.
        const __m128i low = _mm_setr_epi32(1 << s, 1 << (s + 2), 1 << (s + 4), 1 << (s + 6));
        const __m128i high = _mm_slli_epi32(low, 1);
        // Comparing with the bit itself rather than with zero also works for bit 31, where the
        // masked lane is negative.
        const __m128i bit0 = _mm_cmpeq_epi32(_mm_and_si128(word, low), low);
        const __m128i bit1 = _mm_cmpeq_epi32(_mm_and_si128(word, high), high);
        const __m128i first = _mm_or_si128(_mm_and_si128(bit0, colour1), _mm_andnot_si128(bit0, colour0));
        const __m128i second = _mm_or_si128(_mm_and_si128(bit0, colour3), _mm_andnot_si128(bit0, colour2));
        out.row[r] = _mm_or_si128(_mm_and_si128(bit1, second), _mm_andnot_si128(bit1, first));
    }
}

// The 16 values of a channel block, pixel i in values[i].
void decodeChannelBlock(const uint8_t* block, uint8_t (&values)[16]) {
    const int32_t a0 = block[0], a1 = block[1];
    uint8_t levels[8];
    levels[0] = static_cast<uint8_t>(a0);
    levels[1] = static_cast<uint8_t>(a1);
    if (a0 > a1) {
        // Six levels between the ends, the division truncating towards zero: 255 and 0 give 255 -
        // 36 = 219 at k = 2 and 255 - 218 = 37 at k = 7.
        for (int32_t k = 2; k < 8; ++k) levels[k] = static_cast<uint8_t>(a0 + (a1 - a0) * (k - 1) / 7);
    } else {
        // With a0 not above a1 only four levels are interpolated, and the last two are fixed at 0
        // and 255. Equal ends make levels 0 to 5 the same.
        for (int32_t k = 2; k < 6; ++k) levels[k] = static_cast<uint8_t>(a0 + (a1 - a0) * (k - 1) / 5);
        levels[6] = 0;
        levels[7] = 255;
    }
    uint64_t bits = 0;
    // Assembles the six index bytes lowest first; 16 indices of 3 bits fill exactly these 48 bits.
    for (uint32_t k = 0; k < 6; ++k) bits |= uint64_t{block[2 + k]} << (8 * k);
    for (uint32_t i = 0; i < 16; ++i) values[i] = levels[(bits >> (3 * i)) & 7];
}

// Each row's four bytes as the byte at bit `shift` of its pixels, the other
// bytes set.
inline __m128i byteLanes(const uint8_t* v, int shift) {
    // The set bytes let the callers' AND replace one channel and leave the others as they are.
    const uint32_t keep = ~(0xFFu << shift);
    return _mm_setr_epi32(static_cast<int32_t>(uint32_t{v[0]} << shift | keep),
                          static_cast<int32_t>(uint32_t{v[1]} << shift | keep),
                          static_cast<int32_t>(uint32_t{v[2]} << shift | keep),
                          static_cast<int32_t>(uint32_t{v[3]} << shift | keep));
}

// One block of each format into four rows of four Rgba8 pixels.
void decodeBc1Block(const uint8_t* block, DecodedBlock& out) { decodeColourHalf(block, out); }

void decodeBc2Block(const uint8_t* block, DecodedBlock& out) {
    decodeColourHalf(block + 8, out);
    uint8_t alpha[16];
    for (uint32_t i = 0; i < 16; ++i) {
        // Even pixels take the low nibble of a byte, odd ones the high nibble. Times 17 spreads 0
        // to 15 over 0 to 255, so 8 becomes 136.
        const uint32_t nibble = (block[i >> 1] >> (4 * (i & 1))) & 15;
        alpha[i] = static_cast<uint8_t>(nibble * 17);
    }
    for (uint32_t r = 0; r < 4; ++r) out.row[r] = _mm_and_si128(out.row[r], byteLanes(alpha + 4 * r, 24));
}

void decodeBc3Block(const uint8_t* block, DecodedBlock& out) {
    decodeColourHalf(block + 8, out);
    uint8_t alpha[16];
    decodeChannelBlock(block, alpha);
    for (uint32_t r = 0; r < 4; ++r) out.row[r] = _mm_and_si128(out.row[r], byteLanes(alpha + 4 * r, 24));
}

void decodeBc4Block(const uint8_t* block, DecodedBlock& out) {
    uint8_t v[16];
    decodeChannelBlock(block, v);
    for (uint32_t r = 0; r < 4; ++r) {
        const __m128i value = _mm_setr_epi32(v[4 * r], v[4 * r + 1], v[4 * r + 2], v[4 * r + 3]);
        // Copies the value into red, green and blue: 0x40 becomes 0xFF404040.
        const __m128i pair = _mm_or_si128(value, _mm_slli_epi32(value, 8));
        out.row[r] = _mm_or_si128(_mm_or_si128(pair, _mm_slli_epi32(value, 16)), simd::set32(0xFF000000u));
    }
}

void decodeBc5Block(const uint8_t* block, DecodedBlock& out) {
    uint8_t red[16], green[16];
    decodeChannelBlock(block, red);
    decodeChannelBlock(block + 8, green);
    for (uint32_t r = 0; r < 4; ++r) {
        const __m128i rv = _mm_setr_epi32(red[4 * r], red[4 * r + 1], red[4 * r + 2], red[4 * r + 3]);
        const __m128i gv = _mm_setr_epi32(green[4 * r], green[4 * r + 1], green[4 * r + 2], green[4 * r + 3]);
        // Red goes to the low byte and green to the next, while blue stays 0: red 0x10 with green
        // 0x20 is 0xFF002010.
        out.row[r] = _mm_or_si128(_mm_or_si128(rv, _mm_slli_epi32(gv, 8)), simd::set32(0xFF000000u));
    }
}

template <uint32_t BlockFormat, uint32_t BlockBytes, void (*Decode)(const uint8_t*, DecodedBlock&)>
void decodeBlocks(KernelTask* task) {
    const TiledImage* src = decoderSource(task, BlockFormat);
    if (src) forEachBlock<BlockBytes>(task, src, Decode);
}

}  // namespace

// The number is the block size in bytes and sets the stride through the source: 8 for a single
// half, 16 for two.
void decodeBc1(KernelTask* task) { decodeBlocks<PixelFormatBc1, 8, decodeBc1Block>(task); }
void decodeBc2(KernelTask* task) { decodeBlocks<PixelFormatBc2, 16, decodeBc2Block>(task); }
void decodeBc3(KernelTask* task) { decodeBlocks<PixelFormatBc3, 16, decodeBc3Block>(task); }
void decodeBc4(KernelTask* task) { decodeBlocks<PixelFormatBc4, 8, decodeBc4Block>(task); }
void decodeBc5(KernelTask* task) { decodeBlocks<PixelFormatBc5, 16, decodeBc5Block>(task); }

bool decodeBlockRgba8(uint32_t blockFormat, const uint8_t* block, uint8_t* pixels) {
    static void (*const decoders[5])(const uint8_t*, DecodedBlock&) = {decodeBc1Block, decodeBc2Block, decodeBc3Block,
                                                                       decodeBc4Block, decodeBc5Block};
    // Must come before the table lookup, which relies on the five format values being consecutive
    // and in the table's order. On false, `pixels` is left untouched.
    if (blockFormat < PixelFormatBc1 || blockFormat > PixelFormatBc5) return false;
    DecodedBlock out;
    decoders[blockFormat - PixelFormatBc1](block, out);
    for (uint32_t r = 0; r < 4; ++r) simd::store(pixels + 16 * r, out.row[r]);
    return true;
}

}  // namespace quorvelin
