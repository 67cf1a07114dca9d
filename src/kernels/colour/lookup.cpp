#include "kernels/colour/lookup.h"

#include <emmintrin.h>

#include <cstring>

#include "core/image.h"
#include "graph/kernel_dispatch.h"
#include "graph/kernel_registry.h"
#include "kernels/image/simd.h"

namespace quorvelin {

namespace {

constexpr uint32_t kTableEntries = 1024;

inline int32_t trunc32(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }

bool runsTile(const KernelTask* task) {
    return (task->phase & KernelTaskPhaseRunTile) && task->outputTile && task->inputTile1;
}

// The table of input 3 when it holds at least `bytes`; null otherwise, and the
// tile is left alone.
template <typename T>
const T* tableOf(const KernelTask* task, uint64_t bytes) {
    const TiledImage* t = task->job->input3;
    if (!t->pixels || imageByteSize(t) < bytes) return nullptr;
    return static_cast<const T*>(t->pixels);
}

// Table index of a 15-bit value; values above 32767 use the last entry.
inline uint32_t indexOf(uint32_t v) {
    const uint32_t i = v >> 5;
    return i < kTableEntries ? i : kTableEntries - 1;
}

// Position of a value in the 1024-entry table: i, j and the weight of j.
struct Position {
    uint32_t i, j;
    float f;
};

inline Position clampPosition(float v) {
    float x = v * 1023.0f;
    x = x > 0.0f ? x : 0.0f;  // NaN lands on entry 0
    if (1023.0f < x) x = 1023.0f;
    const int32_t i = trunc32(x);
    const uint32_t iu = static_cast<uint32_t>(i);
    return {iu, iu == 1023 ? 1023u : iu + 1, x - static_cast<float>(i)};
}

inline Position wrapPosition(float v, float scale, float offset) {
    if (v != v) v = 0.0f;  // NaN reads as 0
    const float d = v * scale + offset;
    float t;
    if (d < 8388608.0f && d > -8388608.0f) {
        int32_t fl = trunc32(d);
        if (d < 0.0f) fl -= 1;
        t = (d - static_cast<float>(fl)) * 1024.0f - 0.5f;
        if (t < 0.0f) t += 1024.0f;
    } else {
        // Whole numbers: the fraction is 0, as the rule gives for them.
        t = 1023.5f;
    }
    const int32_t i = trunc32(t);
    const uint32_t iu = static_cast<uint32_t>(i) & 1023;
    return {iu, (iu + 1) & 1023, t - static_cast<float>(i)};
}

inline Position positionOf(const TableLookupParams& p, float v) {
    return p.wrap ? wrapPosition(v, p.scale, p.offset) : clampPosition(v);
}

inline float lerp(const float* table, const Position& pos, uint32_t stride, uint32_t c) {
    const float a = table[pos.i * stride + c], b = table[pos.j * stride + c];
    return a + (b - a) * pos.f;
}

// The shared float routine: grey tables, or RGBA tables with the position
// taken from one grey value (gradient) or from each channel (curve).
enum class FloatLookup { Grey, GreyToRgba, PerChannel };

template <FloatLookup Kind>
void floatLookupTile(KernelTask* task) {
    constexpr uint32_t stride = Kind == FloatLookup::Grey ? 1 : 4;
    const float* table = tableOf<float>(task, uint64_t{kTableEntries} * stride * 4);
    if (!table || !runsTile(task)) return;
    TableLookupParams p;
    std::memcpy(&p, task->job->params, sizeof p);
    const auto* in = static_cast<const float*>(task->inputTile1);
    auto* out = static_cast<float*>(task->outputTile);
    for (uint32_t k = 0; k < 256; ++k) {
        if constexpr (Kind == FloatLookup::Grey) {
            out[k] = lerp(table, positionOf(p, in[k]), 1, 0);
        } else if constexpr (Kind == FloatLookup::GreyToRgba) {
            const Position pos = positionOf(p, in[k]);
            for (uint32_t c = 0; c < 4; ++c) out[4 * k + c] = lerp(table, pos, 4, c);
        } else {
            for (uint32_t c = 0; c < 4; ++c) out[4 * k + c] = lerp(table, positionOf(p, in[4 * k + c]), 4, c);
        }
    }
}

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
        const uint32_t r = (uint32_t{table[i]} * (32 - f) + uint32_t{table[j]} * f + 16) >> 5;
        out[k] = static_cast<uint16_t>(r > 32767 ? 32767 : r);
    }
}

void curveLookupRgba8(KernelTask* task) {
    const uint8_t* table = tableOf<uint8_t>(task, 256 * 4);
    if (!table || !runsTile(task)) return;
    const auto* in = static_cast<const uint8_t*>(task->inputTile1);
    auto* out = static_cast<uint8_t*>(task->outputTile);
    for (uint32_t k = 0; k < 1024; ++k) out[k] = table[4 * in[k] + (k & 3)];
}

void registerKernelsFamily7() {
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
