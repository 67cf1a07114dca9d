/*
 * Recolours tiles through a table in input 3: an integer entry picks or blends entries by the
 * sample's bits, and a float entry turns samples into two neighbouring positions and a weight,
 * then interpolates. Grey values can select grey or RGBA entries, or each channel can read its own
 * curve. Nothing is prepared in an init phase, so a tile call depends only on the table, the
 * task's tiles and, for floats, the job's TableLookupParams. One entry, expandL16ToRgba8, uses no
 * table and widens grey to opaque RGBA.
 */
#include "kernels/colour/lookup.h"

#include <emmintrin.h>

#include <cstring>

#include "core/image.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

constexpr uint32_t kTableEntries = 1024;


bool runsTile(const KernelTask* task) {
    return (task->phase & KernelTaskPhaseRunTile) && task->outputTile && task->inputTile1;
}

// The table of input 3 when it holds at least `bytes`; null otherwise, and the
// tile is left alone.
template <typename T>
const T* tableOf(const KernelTask* task, uint64_t bytes) {
    // Callers ask for the table before they test the phase, so input3 must be non-null even in
    // calls that run no tile.
    const TiledImage* t = task->job->input3;
    if (!t->pixels || imageByteSize(t) < bytes) return nullptr;
    return static_cast<const T*>(t->pixels);
}

// Table index of a 15-bit value; values above 32767 use the last entry.
inline uint32_t indexOf(uint32_t v) {
    // Entries are 32 values apart: 32767 >> 5 is 1023, the last one, while 32768 would already
    // give 1024.
    const uint32_t i = v >> 5;
    return i < kTableEntries ? i : kTableEntries - 1;
}

// Positions of four values in the 1024-entry table: entries i and j and the
// weight f of j.
struct Positions {
    alignas(16) int32_t i[4];
    alignas(16) int32_t j[4];
    __m128 f;
};

// Entry 0 sits at value 0 and entry 1023 at value 1, so 0.5 gives 511.5: entries 511 and 512 with
// weight 0.5.
inline Positions clampPositions(__m128 v) {
    __m128 x = _mm_mul_ps(v, _mm_set1_ps(1023.0f));
    x = _mm_max_ps(x, _mm_setzero_ps());  // NaN lands on entry 0
    x = _mm_min_ps(x, _mm_set1_ps(1023.0f));
    const __m128i i = _mm_cvttps_epi32(x);
    // The comparison yields -1 where i is below 1023, so subtracting it adds one; at the last
    // entry j stays equal to i and no read passes the table's end.
    const __m128i j = _mm_sub_epi32(i, _mm_cmplt_epi32(i, simd::set32(1023)));
    Positions p;
    simd::store(p.i, i);
    simd::store(p.j, j);
    p.f = _mm_sub_ps(x, _mm_cvtepi32_ps(i));
    return p;
}

// Entries sit at the centres of 1024 equal cells, half a cell in from the ends, and the last
// blends into the first. A position of -0.25 has fraction 0.75, hence 767.5: entries 767 and 768
// with weight 0.5.
inline Positions wrapPositions(__m128 v, __m128 scale, __m128 offset) {
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));  // NaN reads as 0
    const __m128 d = _mm_add_ps(_mm_mul_ps(v, scale), offset);
    // False for a NaN position as well, so such lanes also take the fixed 1023.5 below instead of
    // a meaningless conversion.
    const __m128 small = _mm_cmplt_ps(_mm_and_ps(d, simd::setf(0x7FFFFFFF)), _mm_set1_ps(8388608.0f));
    __m128i fl = _mm_cvttps_epi32(d);
    // Truncation plus -1 for negatives acts as floor. A negative whole number comes out one too
    // low and has fraction 1, but that gives 1023.5, the same as fraction 0 does after its wrap.
    fl = _mm_add_epi32(fl, _mm_castps_si128(_mm_cmplt_ps(d, _mm_setzero_ps())));
    __m128 t = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(d, _mm_cvtepi32_ps(fl)), _mm_set1_ps(1024.0f)), _mm_set1_ps(0.5f));
    t = _mm_add_ps(t, _mm_and_ps(_mm_cmplt_ps(t, _mm_setzero_ps()), _mm_set1_ps(1024.0f)));
    // Whole numbers beyond 2^23: the fraction is 0, as the rule gives for them.
    t = _mm_or_ps(_mm_and_ps(small, t), _mm_andnot_ps(small, _mm_set1_ps(1023.5f)));
    const __m128i i = _mm_cvttps_epi32(t);
    const __m128i mask = simd::set32(1023);
    Positions p;
    // The mask matters for i too: a tiny negative t plus 1024 can round to 1024 itself, which has
    // to become entry 0.
    simd::store(p.i, _mm_and_si128(i, mask));
    simd::store(p.j, _mm_and_si128(_mm_add_epi32(i, simd::set32(1)), mask));
    p.f = _mm_sub_ps(t, _mm_cvtepi32_ps(i));
    return p;
}

struct LookupConstants {
    bool wrap;
    __m128 scale, offset;
};

// The mode is fixed for the job; scale and offset have no effect when clamping.
inline Positions positionsOf(const LookupConstants& k, __m128 v) {
    return k.wrap ? wrapPositions(v, k.scale, k.offset) : clampPositions(v);
}

inline __m128 lerp(__m128 a, __m128 b, __m128 f) { return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), f)); }

// The shared float routine: grey tables, or RGBA tables with the position
// taken from one grey value (gradient) or from each channel (curve).
enum class FloatLookup { Grey, GreyToRgba, PerChannel };

// Works through 256 pixels, four at a time. Grey gathers single floats; the RGBA kinds use a table
// of four floats per entry, so their byte requirement is four times as large.
template <FloatLookup Kind>
void floatLookupTile(KernelTask* task) {
    constexpr uint32_t stride = Kind == FloatLookup::Grey ? 1 : 4;
    const float* table = tableOf<float>(task, uint64_t{kTableEntries} * stride * 4);
    if (!table || !runsTile(task)) return;
    TableLookupParams p;
    std::memcpy(&p, task->job->params, sizeof p);
    const LookupConstants k{p.wrap != 0, _mm_set1_ps(p.scale), _mm_set1_ps(p.offset)};
    const auto* in = static_cast<const float*>(task->inputTile1);
    auto* out = static_cast<float*>(task->outputTile);
    for (uint32_t n = 0; n < 256; n += 4) {
        if constexpr (Kind == FloatLookup::Grey) {
            const Positions pos = positionsOf(k, _mm_loadu_ps(in + n));
            const __m128 a = _mm_setr_ps(table[pos.i[0]], table[pos.i[1]], table[pos.i[2]], table[pos.i[3]]);
            const __m128 b = _mm_setr_ps(table[pos.j[0]], table[pos.j[1]], table[pos.j[2]], table[pos.j[3]]);
            _mm_storeu_ps(out + n, lerp(a, b, pos.f));
        } else if constexpr (Kind == FloatLookup::GreyToRgba) {
            const Positions pos = positionsOf(k, _mm_loadu_ps(in + n));
            // The weights are spilled to memory so that each can be spread over the four channels
            // of its own pixel.
            alignas(16) float f[4];
            _mm_store_ps(f, pos.f);
            for (uint32_t q = 0; q < 4; ++q)
                _mm_storeu_ps(out + 4 * (n + q), lerp(_mm_loadu_ps(table + 4 * pos.i[q]), _mm_loadu_ps(table + 4 * pos.j[q]),
                                                      _mm_set1_ps(f[q])));
        } else {
            for (uint32_t q = 0; q < 4; ++q) {
                const float* px = in + 4 * (n + q);
                const Positions pos = positionsOf(k, _mm_loadu_ps(px));
                // Lane c reads channel c of its own entry, since the four channels of a pixel may
                // land at four different positions.
                const __m128 a = _mm_setr_ps(table[4 * pos.i[0]], table[4 * pos.i[1] + 1], table[4 * pos.i[2] + 2],
                                             table[4 * pos.i[3] + 3]);
                const __m128 b = _mm_setr_ps(table[4 * pos.j[0]], table[4 * pos.j[1] + 1], table[4 * pos.j[2] + 2],
                                             table[4 * pos.j[3] + 3]);
                _mm_storeu_ps(out + 4 * (n + q), lerp(a, b, pos.f));
            }
        }
    }
}

// Copies the nearest lower entry without blending. Entry is the output pixel type, so an RGBA
// pixel moves as one 32-bit value.
template <typename Entry>
void indexTile(KernelTask* task) {
    const Entry* table = tableOf<Entry>(task, uint64_t{kTableEntries} * sizeof(Entry));
    if (!table || !runsTile(task)) return;
    const auto* in = static_cast<const uint16_t*>(task->inputTile1);
    auto* out = static_cast<Entry*>(task->outputTile);
    for (uint32_t k = 0; k < 256; ++k) out[k] = table[indexOf(in[k])];
}

}  // namespace

void gradientMapL16(KernelTask* task) { indexTile<uint16_t>(task); }
void gradientMapRgba8(KernelTask* task) { indexTile<uint32_t>(task); }
void gradientMapL32F(KernelTask* task) { floatLookupTile<FloatLookup::Grey>(task); }
void gradientMapRgba32F(KernelTask* task) { floatLookupTile<FloatLookup::GreyToRgba>(task); }
void curveLookupL32F(KernelTask* task) { floatLookupTile<FloatLookup::Grey>(task); }
void curveLookupRgba32F(KernelTask* task) { floatLookupTile<FloatLookup::PerChannel>(task); }

void expandL16ToRgba8(KernelTask* task) {
    if (!runsTile(task)) return;
    const auto* in = static_cast<const uint8_t*>(task->inputTile1);
    auto* out = static_cast<uint8_t*>(task->outputTile);
    const __m128i alpha = simd::set32(0xFF000000u);
    for (uint32_t k = 0; k < 256; k += 8) {
        // Grey bytes saturate, so a value above 32767 stays white.
        const __m128i b16 = _mm_srli_epi16(simd::load(in + 2 * k), 7);
        const __m128i b8 = _mm_packus_epi16(b16, b16);
        // Doubling bytes and then words puts the grey byte in all four places; the shift by 8 then
        // empties the top byte for alpha.
        const __m128i b2 = _mm_unpacklo_epi8(b8, b8);
        const __m128i lo = _mm_unpacklo_epi16(b2, b2), hi = _mm_unpackhi_epi16(b2, b2);
        simd::store(out + 4 * k, _mm_or_si128(_mm_srli_epi32(lo, 8), alpha));
        simd::store(out + 4 * k + 16, _mm_or_si128(_mm_srli_epi32(hi, 8), alpha));
    }
}

void curveLookupL16(KernelTask* task) {
    const uint16_t* table = tableOf<uint16_t>(task, kTableEntries * 2);
    if (!table || !runsTile(task)) return;
    const auto* in = static_cast<const uint16_t*>(task->inputTile1);
    auto* out = static_cast<uint16_t*>(task->outputTile);
    for (uint32_t k = 0; k < 256; ++k) {
        const uint32_t v = in[k], i = indexOf(v), j = i == 1023 ? 1023 : i + 1, f = v & 31;
        // The low five bits weight the next entry and 16 rounds: value 48 lies halfway between
        // entries 1 and 2, so entries 10 and 21 give (160 + 336 + 16) >> 5 = 16. The sum fits 32
        // bits even for entries of 65535.
        const uint32_t r = (uint32_t{table[i]} * (32 - f) + uint32_t{table[j]} * f + 16) >> 5;
        // Table entries may exceed 15 bits, so the result is limited here.
        out[k] = static_cast<uint16_t>(r > 32767 ? 32767 : r);
    }
}

void curveLookupRgba8(KernelTask* task) {
    const uint8_t* table = tableOf<uint8_t>(task, 256 * 4);
    if (!table || !runsTile(task)) return;
    const auto* in = static_cast<const uint8_t*>(task->inputTile1);
    auto* out = static_cast<uint8_t*>(task->outputTile);
    // This table interleaves its channels, four bytes per input value, unlike one table after
    // another per channel.
    for (uint32_t k = 0; k < 1024; ++k) out[k] = table[4 * in[k] + (k & 3)];
}

void registerKernelsFamily7() {
    // The array order sets the entry numbers, here and in family 28.
    const KernelEntry entries[5] = {gradientMapL16, gradientMapL32F, gradientMapRgba8, gradientMapRgba32F,
                                    expandL16ToRgba8};
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyGradientMap);
    for (uint32_t i = 0; i < 5; ++i) table[i] = KernelDescriptor{entries[i], {0, 0}};
}

void registerKernelsFamily28() {
    const KernelEntry entries[4] = {curveLookupL16, curveLookupL32F, curveLookupRgba8, curveLookupRgba32F};
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyCurveLookup);
    for (uint32_t i = 0; i < 4; ++i) table[i] = KernelDescriptor{entries[i], {0, 0}};
}

}  // namespace quorvelin
