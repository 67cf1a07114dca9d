/*
 * Colours an 8-bit coverage mask tile by tile, either between a background and a text colour or
 * over an input image. The init phase checks the images and derives constants, the mask rectangle
 * and an optional look-up table into the job's parameter block, behind the kernel's own
 * parameters. Tile tasks only read that area, so the init phase must be finished before they
 * start. Tiles outside the rectangle get the plain background or a copy of the input; those inside
 * go to the loop for their format.
 */
#include "kernels/pattern/mask_color.h"

#include <emmintrin.h>

#include <cstring>

#include "core/image.h"
#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"
#include "kernels/pattern/text_mask.h"

namespace quorvelin {

namespace {

// The low two bits select the format and index the two arrays below, and the upper four entries
// read an input image. registerKernelsFamily29 lists its functions in this same order.
enum MaskColorEntry : uint32_t {
    TwoColorsL16,
    TwoColorsL32F,
    TwoColorsRgba8,
    TwoColorsRgba32F,
    OverInputL16,
    OverInputL32F,
    OverInputRgba8,
    OverInputRgba32F,
};

constexpr uint8_t kEntryFormat[4] = {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F};
constexpr uint32_t kEntryPixelBytes[4] = {2, 4, 4, 16};

// What the set-up derives, behind the parameters.
struct MaskColorSetup {
    // The first three arrays serve the two-colour L16 tiles, which compute lo + (((257 m) ^ flip)
    // * span >> 16). For background 1000 and text 3000, span is 2001: m = 128 gives 1000 + 1004 =
    // 2004, and m = 255 gives 1000 + 2000 = 3000. The extra 1 in span is what lets full coverage
    // reach the text value.
    alignas(16) uint16_t twoColorLo[8];  // min(background, text)
    uint16_t twoColorSpan[8];            // |text - background| + 1
    uint16_t twoColorFlip[8];            // all ones when text < background
    uint16_t target[8];                  // L16: the text value; Rgba8: text R, G, B as 15 bits, 32767
    // Stays 0 when the set-up rejects the images, and the tile phase then writes nothing.
    uint32_t ready;
    // The mask rectangle, cut to what the mask image holds; empty without a
    // usable mask.
    uint32_t x0, y0, x1, y1;
    uint32_t stride;        // bytes per mask row
    uint32_t strideUnits;   // the row in 16-byte units
    // Scales coverage by text alpha A: A = 255 gives 32768, which is one half in 16-bit terms, and
    // A = 0 gives 1, which the high product reduces to 0.
    uint16_t alphaWeight;   // Rgba8 over input: 128 A + (A >> 1) + 1
    uint64_t tileRowBytes;  // 16 mask rows
    const uint8_t* mask;
    // Filled by the set-up, or null when input 3 cannot hold the table: the
    // tiles then compute each value as the table would hold it.
    void* table;
    float k;  // 1/255
};
// The area shares the job's parameter bytes, so it has to start after the last parameter and end
// within kKernelParamBytes; the two assertions hold both.
constexpr uint32_t kSetupOffset = 64;
static_assert(sizeof(MaskColorParams) <= kSetupOffset, "the set-up area follows the parameters");
static_assert(kSetupOffset + sizeof(MaskColorSetup) <= kKernelParamBytes, "set-up fits the job");

MaskColorSetup* setupOf(KernelJob* job) { return reinterpret_cast<MaskColorSetup*>(job->params + kSetupOffset); }
const MaskColorParams* paramsOf(const KernelJob* job) { return jobParams<MaskColorParams>(job); }

// ---- Values at one coverage level ------------------------------------------------------------
inline float twoColorsL32F(const MaskColorParams& p, float k, uint32_t i) {
    // Both the table and the direct path call this function, so a tile gets the same values
    // whether or not a table exists. The same goes for the two functions below.
    const float t = static_cast<float>(i) * k;
    return (1.0f - t) * p.background[0] + p.textColor[0] * t;
}
inline void twoColorsRgba32F(const MaskColorParams& p, float k, uint32_t i, float out[4]) {
    const float t = static_cast<float>(i) * k;
    for (uint32_t c = 0; c < 4; ++c) out[c] = t * (p.textColor[c] - p.background[c]) + p.background[c];
}
inline uint32_t twoColorsRgba8(const MaskColorParams& p, uint32_t i) {
    uint32_t word = 0;
    for (uint32_t c = 0; c < 4; ++c) {
        const uint32_t b = byteTo15((p.backgroundPacked >> (8 * c)) & 0xFF);
        const uint32_t t = byteTo15((p.textPacked >> (8 * c)) & 0xFF);
        // The weight 257 i runs from 0 to 65535 for i from 0 to 255. All four channels, alpha
        // included, are mixed this way.
        word |= byteOf15(maskMix15(b, t, 257 * i)) << (8 * c);
    }
    return word;
}

// Space for 256 coverage levels: 4096 bytes for four floats each, 1024 bytes for the 4-byte
// formats.
uint64_t tableBytes(uint32_t entry) { return entry == TwoColorsRgba32F ? 16u * 256u : 4u * 256u; }

void fillTable(const MaskColorParams& p, float k, uint32_t entry, void* table) {
    auto* bytes = static_cast<uint8_t*>(table);
    for (uint32_t i = 0; i < kMaskColorTableEntries; ++i) {
        if (entry == TwoColorsL32F) {
            const float v = twoColorsL32F(p, k, i);
            std::memcpy(bytes + 4 * i, &v, 4);
        } else if (entry == TwoColorsRgba8) {
            const uint32_t v = twoColorsRgba8(p, i);
            std::memcpy(bytes + 4 * i, &v, 4);
        } else {
            // Reached for TwoColorsRgba32F only, since the set-up calls this function for the
            // three middle two-colour entries and the other two are handled above.
            float v[4];
            twoColorsRgba32F(p, k, i, v);
            std::memcpy(bytes + 16 * i, v, 16);
        }
    }
}

inline void set8(uint16_t* lanes, uint32_t v) {
    for (uint32_t i = 0; i < 8; ++i) lanes[i] = static_cast<uint16_t>(v);
}

// Checks the job's images and writes everything the tile tasks read. Each early return leaves
// ready at 0.
void setupMaskColor(KernelJob* job, uint32_t entry) {
    MaskColorSetup* st = setupOf(job);
    // Clears results of an earlier set-up. It also makes the mask rectangle empty and the table
    // null until something below fills them.
    std::memset(static_cast<void*>(st), 0, sizeof(*st));
    const MaskColorParams& p = *paramsOf(job);
    const TiledImage* out = job->output;
    const uint8_t format = kEntryFormat[entry & 3];
    // Tiles are 16 x 16, so an output smaller than that on either side is refused.
    if (isNullImage(out) || out->format != format || out->log2Width < 4 || out->log2Height < 4) return;
    // Input and output tiles are read and written at the same offsets, so over-input entries need
    // an input of the same format and size.
    const TiledImage* base = job->input1;
    if (entry >= kMaskColorOverInput && (isNullImage(base) || base->format != format ||
                                         base->log2Width != out->log2Width || base->log2Height != out->log2Height))
        return;
    st->k = 1.0f / 255.0f;

    // The rectangle is read only where the mask image has bytes for it.
    const TiledImage* mask = job->input2;
    // Accepts 8 bits per pixel and sides from 16 to 16384. Without such a mask the set-up still
    // succeeds, and with an empty rectangle every tile counts as outside.
    if (!isNullImage(mask) && mask->pixels && formatBitsLog2(mask->format) == 3 && mask->log2Width >= 4 &&
        mask->log2Height >= 4 && mask->log2Width <= 14 && mask->log2Height <= 14) {
        // Computed in 64 bits so that a large maskTileX0 cannot wrap. A mask 256 wide holds 16
        // tiles: starting at tile 2 it ends at 18, and a requested end of 30 is cut to 18.
        const uint64_t x1 = uint64_t{p.maskTileX0} + (1u << (mask->log2Width - 4));
        const uint64_t y1 = uint64_t{p.maskTileY0} + (1u << (mask->log2Height - 4));
        st->x0 = p.maskTileX0;
        st->y0 = p.maskTileY0;
        st->x1 = x1 < p.maskTileX1 ? static_cast<uint32_t>(x1) : p.maskTileX1;
        st->y1 = y1 < p.maskTileY1 ? static_cast<uint32_t>(y1) : p.maskTileY1;
        st->stride = textMaskStride(mask);
        st->strideUnits = st->stride / 16;
        // Kept in 64 bits so that the offset in colorMask, a multiple of it, is computed in 64
        // bits too.
        st->tileRowBytes = uint64_t{16} * st->stride;
        st->mask = static_cast<const uint8_t*>(mask->pixels);
    }

    // For L16 the value is the low 16 bits of the packed colour.
    const uint32_t text = p.textPacked & 0xFFFF, background = p.backgroundPacked & 0xFFFF;
    if (entry == TwoColorsL16) {
        set8(st->twoColorLo, text < background ? text : background);
        // Text and background may come in either order. The span is an absolute difference, and
        // flip inverts the weight when text is the darker one: for background 3000 and text 1000,
        // zero coverage becomes weight 65535 and gives 1000 + 2000 = 3000.
        set8(st->twoColorSpan, (text < background ? background - text : text - background) + 1);
        set8(st->twoColorFlip, text < background ? 0xFFFF : 0);
    } else if (entry == OverInputL16) {
        set8(st->target, text);
    } else if (entry == OverInputRgba8) {
        const uint32_t a = p.textPacked >> 24;
        st->alphaWeight = static_cast<uint16_t>(128 * a + (a >> 1) + 1);
        // Eight lanes hold two RGBA pixels. The alpha lanes aim at full opacity, because text
        // alpha already enters through the weight.
        for (uint32_t c = 0; c < 8; ++c)
            st->target[c] =
                static_cast<uint16_t>((c & 3) == 3 ? 32767 : byteTo15((p.textPacked >> (8 * (c & 3))) & 0xFF));
    } else if (entry >= TwoColorsL32F && entry <= TwoColorsRgba32F) {
        // Input 3 is memory to write to, not an image to read. It is used only when it is large
        // enough for the whole table.
        const TiledImage* table = job->input3;
        if (!isNullImage(table) && table->pixels && imageByteSize(table) >= tableBytes(entry)) {
            st->table = table->pixels;
            fillTable(p, st->k, entry, st->table);
        }
    }
    // Set last, after every check has passed and every field is in place.
    st->ready = 1;
}

// ---- Tiles outside the rectangle ---------------------------------------------------------------
void fillBase(uint32_t entry, const MaskColorParams& p, void* tile) {
    __m128i v;
    if (entry == TwoColorsL16)
        v = simd::set16(static_cast<uint16_t>(p.backgroundPacked));
    else if (entry == TwoColorsRgba8)
        v = simd::set32(p.backgroundPacked);
    else if (entry == TwoColorsL32F)
        v = _mm_castps_si128(_mm_set1_ps(p.background[0]));
    else
        v = _mm_castps_si128(simd::loadf(p.background));
    auto* out = static_cast<uint8_t*>(tile);
    // A tile has 256 pixels, so 16 stores of 16 bytes are needed for each byte of a pixel: 32 for
    // L16, 256 for Rgba32F. The vector holds a whole number of pixels in every format.
    for (uint32_t k = 0; k < 16 * kEntryPixelBytes[entry & 3]; ++k) simd::store(out + 16 * k, v);
}

// ---- Tiles inside the rectangle --------------------------------------------------------------
// Output pixel (x, y) of a tile sits at (x >> 2) * 64 + y * 4 + (x & 3).
inline uint32_t tileIndex(uint32_t x, uint32_t y) { return (x >> 2) * 64 + y * 4 + (x & 3); }

// lo + ((w' * span) >> 16) for eight 15-bit bases and targets.
inline __m128i mix8(__m128i b, __m128i c, __m128i w) {
    // Signed minimum and comparison are correct because both inputs are at most 32767. The span
    // can reach 32768, which the unsigned multiply below still reads correctly.
    const __m128i lo = _mm_min_epi16(b, c), hi = _mm_max_epi16(b, c);
    const __m128i span = _mm_add_epi16(_mm_sub_epi16(hi, lo), _mm_set1_epi16(1));
    // Where the base is above the target, lo is the target, so the weight is inverted and weight 0
    // still yields the base.
    const __m128i flip = _mm_cmpgt_epi16(b, c);
    return _mm_add_epi16(lo, _mm_mulhi_epu16(_mm_xor_si128(w, flip), span));
}

// Handles two rows at once, because four pixels of row y and four of row y + 1 lie next to each
// other in a tile strip and fill one vector. The input is read only when OverInput is set.
template <bool OverInput>
void maskTileL16(const MaskColorSetup& st, const uint8_t* mask, const uint16_t* in, uint16_t* out) {
    const __m128i lo = simd::load(st.twoColorLo), span = simd::load(st.twoColorSpan);
    const __m128i flip = simd::load(st.twoColorFlip), target = simd::load(st.target);
    for (uint32_t y = 0; y < 16; y += 2) {
        const __m128i r0 = simd::load(mask + uint64_t{y} * st.stride);
        const __m128i r1 = simd::load(mask + uint64_t{y + 1} * st.stride);
        // Strips 0 and 1, then 2 and 3: four bytes of row y, four of row y + 1.
        const __m128i strips[2] = {_mm_unpacklo_epi32(r0, r1), _mm_unpackhi_epi32(r0, r1)};
        for (uint32_t s = 0; s < 4; ++s) {
            const __m128i q = strips[s >> 1];
            // Interleaving a byte with itself gives m x 257, so 255 becomes the full weight 65535.
            const __m128i w = s & 1 ? _mm_unpackhi_epi8(q, q) : _mm_unpacklo_epi8(q, q);  // 257 m
            const uint32_t at = s * 64 + y * 4;
            __m128i v;
            if constexpr (OverInput)
                v = mix8(simd::load(in + at), target, w);
            else
                v = _mm_add_epi16(lo, _mm_mulhi_epu16(_mm_xor_si128(w, flip), span));
            simd::store(out + at, v);
        }
    }
}

inline __m128 coverage4(const uint8_t* row, float k) {
    int32_t bytes;
    // Reads exactly four bytes, so the last strip does not run past the end of the mask row.
    std::memcpy(&bytes, row, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i m = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero);
    return _mm_mul_ps(_mm_cvtepi32_ps(m), _mm_set1_ps(k));
}

void overInputL32F(const MaskColorSetup& st, const MaskColorParams& p, const uint8_t* mask, const float* in,
                   float* out) {
    const __m128 text = _mm_set1_ps(p.textColor[0]);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t s = 0; s < 4; ++s) {
            const uint32_t at = s * 64 + y * 4;
            const __m128 b = simd::loadf(in + at);
            const __m128 t = coverage4(mask + uint64_t{y} * st.stride + 4 * s, st.k);
            // Moves the input towards the text value by the coverage; a coverage of 0 leaves
            // finite input as it is.
            simd::storef(out + at, _mm_add_ps(_mm_mul_ps(t, _mm_sub_ps(text, b)), b));
        }
}

void overInputRgba32F(const MaskColorSetup& st, const MaskColorParams& p, const uint8_t* mask, const float* in,
                      float* out) {
    const __m128 text = simd::loadf(p.textColor);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t s = 0; s < 4; ++s) {
            const uint8_t* row = mask + uint64_t{y} * st.stride + 4 * s;
            for (uint32_t i = 0; i < 4; ++i) {
                const uint32_t at = 4 * (s * 64 + y * 4 + i);
                const __m128 b = simd::loadf(in + at);
                // One coverage value drives all four channels, alpha included. Text alpha is just
                // another target here and does not weaken the coverage, unlike in the Rgba8
                // version.
                const __m128 t = _mm_set1_ps(static_cast<float>(row[i]) * st.k);
                simd::storef(out + at, _mm_add_ps(_mm_mul_ps(t, _mm_sub_ps(text, b)), b));
            }
        }
}

// Four pixels of one strip row: colour and alpha move towards (text R, G, B,
// 255) by coverage times text alpha.
inline __m128i overInputRgba8Row(const MaskColorSetup& st, const uint8_t* coverage, __m128i in) {
    int32_t bytes;
    std::memcpy(&bytes, coverage, 4);
    const __m128i m = _mm_cvtsi32_si128(bytes);
    // Coverage times text alpha as 15 bits: m = 255 and A = 255 give 65535 x 32768 >> 16 = 32767.
    const __m128i v = _mm_mulhi_epu16(_mm_unpacklo_epi8(m, m), simd::set16(st.alphaWeight));
    // Stretches 15 bits to 16 by repeating the top bit at the bottom, so 32767 becomes 65535 and 0
    // stays 0.
    const __m128i w = _mm_or_si128(_mm_slli_epi16(v, 1), _mm_srli_epi16(v, 14));
    // This and the unpack in the loop repeat each pixel's weight four times, once per channel.
    const __m128i pairs = _mm_unpacklo_epi16(w, w);
    const __m128i target = simd::load(st.target);
    const __m128i round = _mm_set1_epi16(64);
    __m128i half[2];
    for (int h = 0; h < 2; ++h) {
        const __m128i wh = h ? _mm_unpackhi_epi32(pairs, pairs) : _mm_unpacklo_epi32(pairs, pairs);
        // Doubling a byte and halving the result gives a 15-bit base, 255 becoming 32767, which
        // fits the signed comparison in mix8.
        const __m128i b = _mm_srli_epi16(h ? _mm_unpackhi_epi8(in, in) : _mm_unpacklo_epi8(in, in), 1);
        half[h] = _mm_srli_epi16(_mm_adds_epi16(mix8(b, target, wh), round), 7);
    }
    return _mm_packus_epi16(half[0], half[1]);
}

// Goes one strip row at a time: four mask bytes match the four 32-bit pixels of one vector.
void overInputRgba8(const MaskColorSetup& st, const uint8_t* mask, const uint32_t* in, uint32_t* out) {
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t s = 0; s < 4; ++s) {
            const uint32_t at = s * 64 + y * 4;
            simd::store(out + at, overInputRgba8Row(st, mask + uint64_t{y} * st.stride + 4 * s, simd::load(in + at)));
        }
}

// The table entries, looked up per pixel; without a table the same values
// computed in place.
template <uint32_t Entry>
void twoColorsTile(const MaskColorSetup& st, const MaskColorParams& p, const uint8_t* mask, uint8_t* out) {
    constexpr uint32_t bytes = Entry == TwoColorsRgba32F ? 16 : 4;
    const auto* table = static_cast<const uint8_t*>(st.table);
    for (uint32_t y = 0; y < 16; ++y) {
        const uint8_t* row = mask + uint64_t{y} * st.stride;
        for (uint32_t x = 0; x < 16; ++x) {
            // The mask is read row by row, while the output is laid out in strips of four columns,
            // so each pixel's place is computed.
            uint8_t* at = out + bytes * tileIndex(x, y);
            const uint32_t m = row[x];
            if (table) {
                // The byte copies work whatever the alignment or element type of the table and the
                // tile.
                std::memcpy(at, table + bytes * m, bytes);
            } else if constexpr (Entry == TwoColorsL32F) {
                const float v = twoColorsL32F(p, st.k, m);
                std::memcpy(at, &v, 4);
            } else if constexpr (Entry == TwoColorsRgba8) {
                const uint32_t v = twoColorsRgba8(p, m);
                std::memcpy(at, &v, 4);
            } else {
                float v[4];
                twoColorsRgba32F(p, st.k, m, v);
                std::memcpy(at, v, 16);
            }
        }
    }
}

// Shared body of the eight entry points; the entry is a template argument, so each one compiles
// only the tile loop it uses.
template <uint32_t Entry>
void colorMask(KernelTask* task) {
    KernelJob* job = task->job;
    // The phase is tested as bits: both Init and InitAndRun set up the job, while RunRange on its
    // own does nothing here.
    if (task->phase & KernelTaskPhaseInit) setupMaskColor(job, Entry);
    if (!(task->phase & KernelTaskPhaseRunTile) || !task->outputTile) return;
    const MaskColorSetup& st = *setupOf(job);
    const TiledImage* out = job->output;
    // The ready test comes before the output image is used, since the set-up may have refused a
    // null one. Tiles beyond the output's tile grid are ignored.
    if (!st.ready || task->tileX >= (1u << tileColumnsLog2(out)) || task->tileY >= (1u << tileRowsLog2(out))) return;
    constexpr bool overInput = Entry >= kMaskColorOverInput;
    const void* in = task->inputTile1;
    if (overInput && !in) return;
    const MaskColorParams& p = *paramsOf(job);
    const uint32_t tx = task->tileX, ty = task->tileY;
    constexpr uint32_t pixelBytes = kEntryPixelBytes[Entry & 3];
    // The end coordinates are exclusive. An empty rectangle has all four at 0 and sends every tile
    // down this path, so the null mask pointer is never used.
    if (tx < st.x0 || ty < st.y0 || tx >= st.x1 || ty >= st.y1) {
        if constexpr (overInput)
            std::memcpy(task->outputTile, in, 256 * pixelBytes);
        else
            fillBase(Entry, p, task->outputTile);
        return;
    }
    // The mask is stored as plain rows, one byte per pixel. With the rectangle starting at tile
    // (2, 1), tile (5, 3) begins two tile rows down and 48 bytes in.
    const uint8_t* mask = st.mask + (ty - st.y0) * st.tileRowBytes + uint64_t{tx - st.x0} * 16;
    void* o = task->outputTile;
    if constexpr (Entry == TwoColorsL16 || Entry == OverInputL16)
        maskTileL16<overInput>(st, mask, static_cast<const uint16_t*>(in), static_cast<uint16_t*>(o));
    else if constexpr (Entry == OverInputL32F)
        overInputL32F(st, p, mask, static_cast<const float*>(in), static_cast<float*>(o));
    else if constexpr (Entry == OverInputRgba8)
        overInputRgba8(st, mask, static_cast<const uint32_t*>(in), static_cast<uint32_t*>(o));
    else if constexpr (Entry == OverInputRgba32F)
        overInputRgba32F(st, p, mask, static_cast<const float*>(in), static_cast<float*>(o));
    else
        twoColorsTile<Entry>(st, p, mask, static_cast<uint8_t*>(o));
}

}  // namespace

void colorMaskTwoColorsL16(KernelTask* task) { colorMask<TwoColorsL16>(task); }
void colorMaskTwoColorsL32F(KernelTask* task) { colorMask<TwoColorsL32F>(task); }
void colorMaskTwoColorsRgba8(KernelTask* task) { colorMask<TwoColorsRgba8>(task); }
void colorMaskTwoColorsRgba32F(KernelTask* task) { colorMask<TwoColorsRgba32F>(task); }
void colorMaskOverInputL16(KernelTask* task) { colorMask<OverInputL16>(task); }
void colorMaskOverInputL32F(KernelTask* task) { colorMask<OverInputL32F>(task); }
void colorMaskOverInputRgba8(KernelTask* task) { colorMask<OverInputRgba8>(task); }
void colorMaskOverInputRgba32F(KernelTask* task) { colorMask<OverInputRgba32F>(task); }

// Runs inside the one-time fill of the registry, after its entries have been set to the no-op
// kernel.
void registerKernelsFamily29() {
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyMaskColor);
    const KernelEntry entries[8] = {colorMaskTwoColorsL16,     colorMaskTwoColorsL32F,   colorMaskTwoColorsRgba8,
                                    colorMaskTwoColorsRgba32F, colorMaskOverInputL16,    colorMaskOverInputL32F,
                                    colorMaskOverInputRgba8,   colorMaskOverInputRgba32F};
    // The second bound keeps the writes inside the family's table if its count is ever set below
    // 8; with a count of 0 the table is null and the loop does not run.
    for (uint32_t v = 0; v < 8 && v < kernelFamilyEntryCount(KernelFamilyMaskColor); ++v)
        table[v] = KernelDescriptor{entries[v], {0, 0}};
}

}  // namespace quorvelin
