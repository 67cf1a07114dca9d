/*
 * Compresses tiled Rgba8 images into BC1 to BC5 blocks and registers both the encoders and the
 * decoders of the block codec family. Each encoder checks the job's images, then walks the task's
 * tiles, loads 4 x 4 pixels at a time and writes one block into a row-ordered array. Blocks are
 * built from a colour half, an explicit 4-bit alpha half or an interpolated channel half. The only
 * shared state is the pair of single-colour tables, which registerKernelsFamily5 fills and which
 * must be ready before a flat block is encoded.
 */
#include "kernels/image/block_encode.h"

#include <emmintrin.h>

#include <cstring>

#include "core/image.h"
#include "core/pixel_format.h"
#include "kernels/image/block_decode.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

// Indexed by an 8-bit channel value; the entries are endpoint codes of 5 bits (red, blue) and 6
// bits (green), not expanded values.
SingleColorEndpoint singleColorEndpoints5[256];
SingleColorEndpoint singleColorEndpoints6[256];

namespace {

// Four rows of four Rgba8 pixels: 64 consecutive bytes of one column strip.
struct PixelBlock {
    __m128i row[4];
};

inline uint32_t expand5(uint32_t q) { return (q << 3) | (q >> 2); }
inline uint32_t expand6(uint32_t q) { return (q << 2) | (q >> 4); }

// Tries every endpoint pair with first not below second. That order matters to encodeColourBlock:
// with it in each channel, the packed first colour is never below the second.
void buildSingleColorTable(SingleColorEndpoint* table, uint32_t bits) {
    const uint32_t count = 1u << bits;
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t bestError = 1u << 30, bestSpread = 1u << 30;
        SingleColorEndpoint best{0, 0};
        for (uint32_t first = 0; first < count; ++first)
            for (uint32_t second = 0; second <= first; ++second) {
                const uint32_t e0 = bits == 5 ? expand5(first) : expand6(first);
                const uint32_t e1 = bits == 5 ? expand5(second) : expand6(second);
                // The palette point at two thirds towards the first endpoint, rounded. For v = 5
                // with 5 bits, codes 1 and 0 expand to 8 and 0 and give (16 + 0 + 1) / 3 = 5, an
                // exact hit.
                const uint32_t point = (2 * e0 + e1 + 1) / 3;
                const uint32_t error = point > v ? point - v : v - point;
                const uint32_t spread = first - second;
                // Among equally good pairs the closest codes win, and the first one found among
                // those.
                if (error < bestError || (error == bestError && spread < bestSpread)) {
                    bestError = error;
                    bestSpread = spread;
                    best = SingleColorEndpoint{static_cast<uint16_t>(first), static_cast<uint16_t>(second)};
                }
            }
        table[v] = best;
    }
}

// ---- Sources and destinations ---------------------------------------------------------

// The tiled Rgba8 source when the job's images fit an encoder of blocks of
// `blockFormat`: both of one size of at least 16 x 16, both with pixels.
const TiledImage* encoderSource(const KernelTask* task, uint32_t blockFormat) {
    // Null makes the encoder return without writing, so a job that does not fit leaves its output
    // as it was.
    if (!(task->phase & KernelTaskPhaseRunRange)) return nullptr;
    const TiledImage* out = task->job->output;
    const TiledImage* src = task->job->input1;
    if (!out->pixels || !src->pixels) return nullptr;
    if (src->format != PixelFormatRgba8 || pixelFormatCode(out->format) != blockFormat) return nullptr;
    if (src->log2Width < 4 || src->log2Height < 4) return nullptr;
    if (out->log2Width != src->log2Width || out->log2Height != src->log2Height) return nullptr;
    return src;
}

inline uint32_t minU(uint32_t a, uint32_t b) { return a < b ? a : b; }

inline PixelBlock loadPixelBlock(const uint8_t* p) {
    return PixelBlock{{simd::load(p), simd::load(p + 16), simd::load(p + 32), simd::load(p + 48)}};
}

// Visits every block of the task's tiles, four block rows per tile and four
// blocks (one per column strip) per block row; `encode` writes one block.
template <uint32_t BlockBytes, typename Encode>
void forEachBlock(const KernelTask* task, const TiledImage* src, Encode encode) {
    const uint32_t w = src->log2Width;
    // Cuts the range to the tiles that exist; the start needs no cut, as a start past the end runs
    // no iteration.
    const uint32_t x1 = minU(task->x1, 1u << tileColumnsLog2(src));
    const uint32_t y1 = minU(task->y1, 1u << tileRowsLog2(src));
    const auto* pixels = static_cast<const uint8_t*>(src->pixels);
    auto* blocks = static_cast<uint8_t*>(task->job->output->pixels);
    const uint64_t blocksPerRow = uint64_t{1} << (w - 2);
    for (uint32_t ty = task->y0; ty < y1; ++ty)
        for (uint32_t tx = task->x0; tx < x1; ++tx) {
            const uint8_t* tile = pixels + tilePixelOffset(tx, ty, w) * 4;
            for (uint32_t n = 0; n < 4; ++n)
                for (uint32_t j = 0; j < 4; ++j) {
                    // Inside a tile the four column strips follow each other at 256 bytes, and a
                    // block is 64 consecutive bytes of a strip.
                    const PixelBlock block = loadPixelBlock(tile + j * 256 + n * 64);
                    // The same block order that the decoders read, so tasks over separate tile
                    // ranges never write the same block.
                    const uint64_t index = (uint64_t{4} * ty + n) * blocksPerRow + uint64_t{4} * tx + j;
                    encode(block, blocks + index * BlockBytes);
                }
        }
}

// ---- Colour blocks -----------------------------------------------------------------------

inline __m128i absDiff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

// Byte-average distance of each pixel of a row to one palette colour, in
// 32-bit lanes: green weighs 1/2, red 1/4, blue 1/8.
inline __m128i distance(__m128i row, __m128i colour) {
    // Only the low byte of each lane counts, so alpha has no effect. Differences of 8 red, 4 green
    // and 16 blue give avg(16, 0) = 8, avg(8, 8) = 8 and avg(4, 8) = 6.
    const __m128i d = absDiff(row, colour);
    const __m128i blue = _mm_avg_epu8(_mm_srli_epi32(d, 16), _mm_setzero_si128());
    const __m128i red = _mm_avg_epu8(d, blue);
    const __m128i green = _mm_avg_epu8(_mm_srli_epi32(d, 8), red);
    return _mm_and_si128(green, simd::set32(0xFF));
}

// 16 mask lanes of 32 bits (four rows) to 16 bits, pixel i in bit i.
inline uint32_t maskBits(const __m128i (&m)[4]) {
    // Signed saturation keeps all-ones lanes all ones through both packs, leaving one mask byte
    // per pixel.
    const __m128i packed = _mm_packs_epi16(_mm_packs_epi32(m[0], m[1]), _mm_packs_epi32(m[2], m[3]));
    return static_cast<uint32_t>(_mm_movemask_epi8(packed));
}

// Bit i of a 16-bit value to bit 2i.
inline uint32_t spreadBits(uint32_t x) {
    // Needs the upper 16 bits clear. The bits 101 become 10001, leaving a gap beside each for the
    // other index bit.
    x = (x | x << 8) & 0x00FF00FFu;
    x = (x | x << 4) & 0x0F0F0F0Fu;
    x = (x | x << 2) & 0x33333333u;
    x = (x | x << 1) & 0x55555555u;
    return x;
}

// The value a decoder gets back from the top five bits: 100 becomes 96 | 3 = 99.
inline uint32_t quantise5(uint32_t v) {
    const uint32_t m = v & 0xF8;
    return m | m >> 5;
}
inline uint32_t quantise6(uint32_t v) {
    const uint32_t m = v & 0xFC;
    return m | m >> 6;
}

// The endpoint box corners of one channel, rounded outward to the channel's
// bits.
template <uint32_t (*Quantise)(uint32_t), uint32_t Step>
inline void boxCorners(uint32_t minimum, uint32_t maximum, uint32_t& low, uint32_t& high) {
    // Quantising can land on the wrong side of the input, and one step outward mends that. With
    // six bits a minimum of 100 gives 101, so it becomes the value for 96, which is 97; with five
    // bits a maximum of 100 gives 99, so it becomes 107.
    low = Quantise(minimum);
    if (low > minimum) low = Quantise(minimum >= Step ? minimum - Step : 0);
    high = Quantise(maximum);
    if (high < maximum) high = Quantise(maximum + Step > 255 ? 255 : maximum + Step);
}

// Dropping the low bits loses nothing for box corners, as those bits only repeat the top ones.
inline uint32_t rgb565(const uint32_t (&c)[3]) { return ((c[0] & 0xF8) << 8) | ((c[1] & 0xFC) << 3) | (c[2] >> 3); }

inline uint32_t moveTowards(uint32_t from, uint32_t to, uint32_t step) { return from <= to ? from + step : from - step; }

// Folds the four pixels into one, each byte staying in its channel, so the low lane holds the
// per-channel minima.
inline __m128i horizontalMin(__m128i v) {
    v = _mm_min_epu8(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_min_epu8(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
}
inline __m128i horizontalMax(__m128i v) {
    v = _mm_max_epu8(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_max_epu8(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
}

// Writes two 565 endpoints and sixteen 2-bit indices. The output never selects the transparent
// entry: unequal endpoints are stored larger first, and equal ones come only with index 0 or 2.
void encodeColourBlock(const PixelBlock& b, uint8_t* out) {
    const uint32_t lo = static_cast<uint32_t>(_mm_cvtsi128_si32(horizontalMin(
        _mm_min_epu8(_mm_min_epu8(b.row[0], b.row[1]), _mm_min_epu8(b.row[2], b.row[3])))));
    const uint32_t hi = static_cast<uint32_t>(_mm_cvtsi128_si32(horizontalMax(
        _mm_max_epu8(_mm_max_epu8(b.row[0], b.row[1]), _mm_max_epu8(b.row[2], b.row[3])))));
    uint16_t colour0, colour1;
    uint32_t indices;
    // The comparison includes alpha, so pixels of one colour with differing alpha take the general
    // branch.
    if (lo == hi) {
        const uint32_t r = lo & 0xFF, g = (lo >> 8) & 0xFF, bl = (lo >> 16) & 0xFF;
        colour0 = static_cast<uint16_t>(singleColorEndpoints5[r].first << 11 | singleColorEndpoints6[g].first << 5 |
                                        singleColorEndpoints5[bl].first);
        colour1 = static_cast<uint16_t>(singleColorEndpoints5[r].second << 11 | singleColorEndpoints6[g].second << 5 |
                                        singleColorEndpoints5[bl].second);
        // Index 2 for all pixels, the point the tables were built for. It also holds when both
        // codes are equal, as the decoder then averages two equal colours.
        indices = 0xAAAAAAAAu;
    } else {
        uint32_t e[3], f[3];
        boxCorners<quantise5, 8>(lo & 0xFF, hi & 0xFF, e[0], f[0]);
        boxCorners<quantise6, 4>((lo >> 8) & 0xFF, (hi >> 8) & 0xFF, e[1], f[1]);
        boxCorners<quantise5, 8>((lo >> 16) & 0xFF, (hi >> 16) & 0xFF, e[2], f[2]);

        // Covariances about the box centre: products of the channel
        // differences in 32-bit lanes (red*green, green*blue, blue*red).
        const __m128i centre = _mm_setr_epi16(
            static_cast<int16_t>((e[0] + f[0] + 1) >> 1), static_cast<int16_t>((e[1] + f[1] + 1) >> 1),
            static_cast<int16_t>((e[2] + f[2] + 1) >> 1), 0, static_cast<int16_t>((e[0] + f[0] + 1) >> 1),
            static_cast<int16_t>((e[1] + f[1] + 1) >> 1), static_cast<int16_t>((e[2] + f[2] + 1) >> 1), 0);
        __m128i sums = _mm_setzero_si128();
        const auto accumulate = [&](__m128i wide) {
            // Differences reach 255 either way, so they need signed 16-bit lanes.
            const __m128i d = _mm_sub_epi16(wide, centre);
            // Turns red, green, blue into green, blue, red, so one multiplication gives all three
            // channel pairs. The fourth lane holds alpha squared and is not used.
            const __m128i turned =
                _mm_shufflehi_epi16(_mm_shufflelo_epi16(d, _MM_SHUFFLE(3, 0, 2, 1)), _MM_SHUFFLE(3, 0, 2, 1));
            // A product can reach 65025, beyond 16 signed bits, so the low and high halves are
            // joined into 32-bit lanes before summing.
            const __m128i low = _mm_mullo_epi16(d, turned), high = _mm_mulhi_epi16(d, turned);
            sums = _mm_add_epi32(sums, _mm_add_epi32(_mm_unpacklo_epi16(low, high), _mm_unpackhi_epi16(low, high)));
        };
        for (const __m128i& row : b.row) {
            accumulate(_mm_unpacklo_epi8(row, _mm_setzero_si128()));
            accumulate(_mm_unpackhi_epi8(row, _mm_setzero_si128()));
        }
        int32_t cov[4];
        simd::store(cov, sums);
        // The factors 8, 4 and 2 stand in the same ratio as the products of the channel weights in
        // distance: 1/8, 1/16 and 1/32.
        const int32_t wRG = 8 * cov[0], wGB = 4 * cov[1], wRB = 2 * cov[2];
        const bool sRG = wRG < 0, sGB = wGB < 0, sRB = wRB < 0;
        const uint32_t mRG = sRG ? 0u - static_cast<uint32_t>(wRG) : static_cast<uint32_t>(wRG);
        const uint32_t mGB = sGB ? 0u - static_cast<uint32_t>(wGB) : static_cast<uint32_t>(wGB);
        const uint32_t mRB = sRB ? 0u - static_cast<uint32_t>(wRB) : static_cast<uint32_t>(wRB);
        const uint32_t weakest = minU(minU(mRB, mGB), mRG);
        // Blue is the reference, and the flags say whether red and green fall while blue rises.
        // The weakest covariance is not asked for its sign, which is derived from the other two:
        // with red-blue weakest, red-green negative and green-blue positive, red runs against
        // blue.
        const bool redAgainst = weakest == mRB ? (sRG != sGB) : sRB;
        const bool greenAgainst = (weakest == mGB && weakest != mRB) ? (sRG != sRB) : sGB;
        const bool against[3] = {redAgainst, greenAgainst, false};

        uint32_t a[3], c[3], p2[3], p3[3];
        for (int k = 0; k < 3; ++k) {
            // Picks the box diagonal that follows the flags: a channel running against blue starts
            // at its high corner.
            a[k] = against[k] ? f[k] : e[k];
            c[k] = against[k] ? e[k] : f[k];
            // A rounded division by 3 in integers, as 85 / 255 is one third: a span of 8 gives
            // 808, then (808 + 3) >> 8 = 3.
            const uint32_t span = 85 * (f[k] - e[k]) + 128;
            const uint32_t third = (span + (span >> 8)) >> 8;
            p2[k] = moveTowards(a[k], c[k], third);
            p3[k] = moveTowards(c[k], a[k], third);
        }
        const auto pack = [](const uint32_t (&v)[3]) { return simd::set32(v[0] | v[1] << 8 | v[2] << 16); };
        // The order matches the decoder's indices: 0 and 1 are the ends, 2 lies near the first and
        // 3 near the second.
        const __m128i palette[4] = {pack(a), pack(c), pack(p2), pack(p3)};
        __m128i highMask[4], lowMask[4];
        for (int r = 0; r < 4; ++r) {
            const __m128i d0 = distance(b.row[r], palette[0]), d1 = distance(b.row[r], palette[1]);
            const __m128i d2 = distance(b.row[r], palette[2]), d3 = distance(b.row[r], palette[3]);
            // Distances are at most 255, so a 16-bit minimum is exact in these 32-bit lanes. The
            // strict comparison gives ties to the endpoints.
            const __m128i high = _mm_cmpgt_epi32(_mm_min_epi16(d0, d1), _mm_min_epi16(d2, d3));
            highMask[r] = high;
            // The low bit picks the nearer of the chosen pair, the lower index on a tie.
            lowMask[r] = _mm_or_si128(_mm_and_si128(high, _mm_cmpgt_epi32(d2, d3)),
                                      _mm_andnot_si128(high, _mm_cmpgt_epi32(d0, d1)));
        }
        indices = spreadBits(maskBits(highMask)) << 1 | spreadBits(maskBits(lowMask));
        const uint32_t codeA = rgb565(a), codeB = rgb565(c);
        // Reached only when the pixels differ in alpha alone and their colour fits 565 exactly;
        // otherwise the outward box keeps the corners apart. Index 3 would decode as transparent
        // here, so all indices are 0.
        if (codeA == codeB) {
            colour0 = colour1 = static_cast<uint16_t>(codeA);
            indices = 0;
        } else if (codeB > codeA) {
            colour0 = static_cast<uint16_t>(codeB);
            colour1 = static_cast<uint16_t>(codeA);
            // Swapping the ends puts the larger code first, which selects the four-colour palette.
            // Flipping each low bit swaps index 0 with 1 and 2 with 3, so the pixels keep their
            // colours.
            indices ^= 0x55555555u;
        } else {
            colour0 = static_cast<uint16_t>(codeA);
            colour1 = static_cast<uint16_t>(codeB);
        }
    }
    std::memcpy(out, &colour0, 2);
    std::memcpy(out + 2, &colour1, 2);
    std::memcpy(out + 4, &indices, 4);
}

// ---- Alpha and channel blocks -----------------------------------------------------------

// The byte at bit `shift` of every pixel, pixel i in byte i.
inline __m128i channelBytes(const PixelBlock& b, int shift) {
    const __m128i mask = simd::set32(0xFF);
    const __m128i shiftCount = _mm_cvtsi32_si128(shift);
    __m128i v[4];
    for (int r = 0; r < 4; ++r) v[r] = _mm_and_si128(_mm_srl_epi32(b.row[r], shiftCount), mask);
    return _mm_packus_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3]));
}

void encodeExplicitAlpha(const PixelBlock& b, uint8_t* out) {
    // Keeps the top four bits without rounding: 200 becomes 12, which decodes as 204.
    const __m128i nibbles = _mm_and_si128(_mm_srli_epi16(channelBytes(b, 24), 4), _mm_set1_epi8(0x0F));
    // Joins two nibbles per byte, the earlier pixel in the low one, as decodeBc2Block expects.
    const __m128i pairs = _mm_or_si128(_mm_and_si128(nibbles, simd::set16(0x00FF)), _mm_srli_epi16(nibbles, 4));
    simd::store64(out, _mm_packus_epi16(pairs, _mm_setzero_si128()));
}

// Index of each step-search result s = 4 b2 + 2 b1 + b0.
constexpr uint8_t kChannelIndexOfStep[8] = {4, 3, 2, 0, 5, 6, 7, 1};

// SSE2 compares bytes only as signed, so the unsigned test goes through the maximum.
inline __m128i atLeast(__m128i x, __m128i t) { return _mm_cmpeq_epi8(_mm_max_epu8(x, t), x); }

// Saturating doubling that marks values of 128 and more in their lowest bit.
inline __m128i doubleMarked(__m128i x) {
    const __m128i doubled = _mm_adds_epu8(x, x);
    return _mm_or_si128(doubled, _mm_and_si128(_mm_cmplt_epi8(doubled, _mm_setzero_si128()), _mm_set1_epi8(1)));
}

// Maps each value to the nearest of eight levels by its distance from the middle of the range,
// found in two binary steps. With minimum 10 and maximum 80, the value 50 gives u = 80, h = 70, t
// = 79 and x = 20; no bit is set, so step 0 becomes index 4, which decodes as 80 - 70 * 3 / 7 =
// 50.
void encodeChannelBlock(__m128i v, uint8_t* out) {
    __m128i lo = _mm_min_epu8(v, _mm_srli_si128(v, 8)), hi = _mm_max_epu8(v, _mm_srli_si128(v, 8));
    lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 4));
    hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 4));
    lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 2));
    hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 2));
    lo = _mm_min_epu8(lo, _mm_srli_si128(lo, 1));
    hi = _mm_max_epu8(hi, _mm_srli_si128(hi, 1));
    const uint32_t minimum = static_cast<uint32_t>(_mm_cvtsi128_si32(lo)) & 0xFF;
    const uint32_t maximum = static_cast<uint32_t>(_mm_cvtsi128_si32(hi)) & 0xFF;
    const uint32_t range = maximum - minimum;

    const __m128i a = _mm_subs_epu8(v, _mm_set1_epi8(static_cast<char>(minimum)));
    const bool narrow = range < 128;
    // Small ranges are doubled for finer steps. Below 128 the doubled offset is at most 254 and
    // still fits a byte.
    const __m128i u = narrow ? _mm_adds_epu8(a, a) : a;
    const uint32_t half = narrow ? range : (range + 1) >> 1;
    const __m128i h = _mm_set1_epi8(static_cast<char>(half));
    // About 8/7 of the half range. As x is twice the distance, this puts the thresholds midway
    // between levels. The largest value is 128 + 16 + 2 = 146, so it fits a byte.
    const __m128i t = _mm_set1_epi8(static_cast<char>(half + (half >> 3) + (half >> 6)));
    const __m128i x = doubleMarked(absDiff(u, h));
    const __m128i b1 = atLeast(x, t);
    // The subtraction cannot wrap, because t is taken off only where x reaches it.
    const __m128i rest = doubleMarked(_mm_sub_epi8(x, _mm_and_si128(b1, t)));
    const __m128i b0 = atLeast(rest, t);
    // Set in the lower half, the middle included. In a flat block all three bits come out set, and
    // step 7 maps to index 1, the minimum, which is right whichever level set the decoder picks.
    const __m128i b2 = _mm_cmpeq_epi8(_mm_min_epu8(u, h), u);
    const __m128i step = _mm_or_si128(_mm_or_si128(_mm_and_si128(b2, _mm_set1_epi8(4)), _mm_and_si128(b1, _mm_set1_epi8(2))),
                                      _mm_and_si128(b0, _mm_set1_epi8(1)));
    alignas(16) uint8_t steps[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(steps), step);
    uint64_t bits = 0;
    for (uint32_t i = 0; i < 16; ++i) bits |= uint64_t{kChannelIndexOfStep[steps[i]]} << (3 * i);
    // The maximum goes first: when it is above the minimum, the decoder uses its eight-level set,
    // which the step table assumes.
    out[0] = static_cast<uint8_t>(maximum);
    out[1] = static_cast<uint8_t>(minimum);
    for (uint32_t k = 0; k < 6; ++k) out[2 + k] = static_cast<uint8_t>(bits >> (8 * k));
}

}  // namespace

void encodeBc1(KernelTask* task) {
    const TiledImage* src = encoderSource(task, PixelFormatBc1);
    if (!src) return;
    forEachBlock<8>(task, src, [](const PixelBlock& b, uint8_t* out) { encodeColourBlock(b, out); });
}

void encodeBc2(KernelTask* task) {
    const TiledImage* src = encoderSource(task, PixelFormatBc2);
    if (!src) return;
    forEachBlock<16>(task, src, [](const PixelBlock& b, uint8_t* out) {
        // The alpha half takes the first 8 bytes and the colour half the last 8; decodeBc2Block
        // reads them in that order.
        encodeExplicitAlpha(b, out);
        encodeColourBlock(b, out + 8);
    });
}

void encodeBc3(KernelTask* task) {
    const TiledImage* src = encoderSource(task, PixelFormatBc3);
    if (!src) return;
    forEachBlock<16>(task, src, [](const PixelBlock& b, uint8_t* out) {
        encodeChannelBlock(channelBytes(b, 24), out);
        encodeColourBlock(b, out + 8);
    });
}

void encodeBc4(KernelTask* task) {
    const TiledImage* src = encoderSource(task, PixelFormatBc4);
    if (!src) return;
    // Only red is stored; the decoder shows it as grey.
    forEachBlock<8>(task, src, [](const PixelBlock& b, uint8_t* out) { encodeChannelBlock(channelBytes(b, 0), out); });
}

void encodeBc5(KernelTask* task) {
    const TiledImage* src = encoderSource(task, PixelFormatBc5);
    if (!src) return;
    forEachBlock<16>(task, src, [](const PixelBlock& b, uint8_t* out) {
        // Red fills the first half and green the second; blue and alpha are dropped.
        encodeChannelBlock(channelBytes(b, 0), out);
        encodeChannelBlock(channelBytes(b, 8), out + 8);
    });
}

void registerKernelsFamily5() {
    // The tables are filled before the encoders are entered, since encodeColourBlock reads them
    // without a check.
    buildSingleColorTable(singleColorEndpoints5, 5);
    buildSingleColorTable(singleColorEndpoints6, 6);
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyBlockCodec);
    const KernelEntry encoders[5] = {encodeBc1, encodeBc2, encodeBc3, encodeBc4, encodeBc5};
    const KernelEntry decoders[5] = {decodeBc1, decodeBc2, decodeBc3, decodeBc4, decodeBc5};
    for (uint32_t i = 0; i < 5; ++i) {
        // Encoders take entries 0 to 4 and decoders 11 to 15, both in format order, so the family
        // table needs at least 16 entries.
        table[i] = KernelDescriptor{encoders[i], {0, 0}};
        table[kBlockDecodeEntry + i] = KernelDescriptor{decoders[i], {0, 0}};
    }
}

}  // namespace quorvelin
