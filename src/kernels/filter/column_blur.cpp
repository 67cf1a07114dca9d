#include "kernels/filter/column_blur.h"

#include <emmintrin.h>

#include <type_traits>

#include "core/image.h"
#include "core/numeric.h"
#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

// What the set-up derives, kept behind the executor's three words. The band
// phase reads only this.
struct ColumnBlurState {
    uint32_t ready;  // the operands fit the kernel
    uint32_t log2Width;
    uint32_t height;
    uint32_t tileColumns;
    uint32_t yMask;
    uint32_t clampRows;
    int32_t halfWidth;  // held within 0 ... H/2
    uint32_t unused;
    alignas(16) float windowWeight[4];
    float tapWeight[4];
    uint16_t windowWeight16[8];
    uint16_t tapWeight16[8];
};
constexpr uint32_t kStateOffset = 16;
static_assert(kStateOffset >= sizeof(ColumnBlurParams), "state follows the parameters");
static_assert(kStateOffset + sizeof(ColumnBlurState) <= kKernelParamBytes, "state fits the job");

ColumnBlurState* stateOf(KernelJob* job) { return reinterpret_cast<ColumnBlurState*>(job->params + kStateOffset); }

// x + 0.5 truncated, as the weights are rounded.
inline uint32_t roundWeight(float x) { return static_cast<uint32_t>(truncToInt32(x + 0.5f)); }

// The tiled y part of the row below: the x bits are set so that the carry
// crosses them, and the masked-off top wraps to row 0.
inline uint32_t stepDown(uint32_t part, uint32_t yMask) { return ((part | ~yMask) + 4u) & yMask; }

// The rows of a strip of input 1 (or of the four strips of a tile column, which
// share their row offsets). A tap is a row that moves down one row per output
// row; beyond the image it wraps, or holds at the edge row.
template <uint32_t PixelBytes, bool Clamp>
struct StripRows {
    struct Tap {
        uint32_t part;
        int32_t row;
    };
    const uint8_t* base;
    uint32_t log2Width, height, yMask;

    StripRows(const ColumnBlurState& st, const uint8_t* strip)
        : base(strip), log2Width(st.log2Width), height(st.height), yMask(st.yMask) {}
    Tap tap(int32_t k) const {
        uint32_t y;
        if constexpr (Clamp) {
            y = k < 0 ? 0u : (k >= static_cast<int32_t>(height) ? height - 1 : static_cast<uint32_t>(k));
        } else {
            y = static_cast<uint32_t>(k) & (height - 1);
        }
        return Tap{tiledYPart(y, log2Width), k};
    }
    void next(Tap& t) const {
        if constexpr (Clamp) {
            ++t.row;
            if (static_cast<uint32_t>(t.row - 1) >= height - 1) return;
        }
        t.part = stepDown(t.part, yMask);
    }
    const uint8_t* at(const Tap& t) const { return base + uint64_t{t.part} * PixelBytes; }
    // The tap's row in the tile below, as an address to prefetch: a page or
    // more away, so the hardware does not fetch it ahead by itself. Past the
    // image it is only a hint, never read.
    uintptr_t tileBelow(const Tap& t) const {
        return reinterpret_cast<uintptr_t>(at(t)) + (uintptr_t{PixelBytes} << (log2Width + 4));
    }
};

// ---- Lane arithmetic per format ------------------------------------------------------
// A strip row of N x 4 floats: one for grey float, four for RGBA float.
template <uint32_t N>
struct FloatRow {
    __m128 v[N];
};
template <uint32_t N>
inline FloatRow<N> addRows(const FloatRow<N>& a, const FloatRow<N>& b) {
    FloatRow<N> r;
    for (uint32_t i = 0; i < N; ++i) r.v[i] = _mm_add_ps(a.v[i], b.v[i]);
    return r;
}
template <uint32_t N>
inline FloatRow<N> subRows(const FloatRow<N>& a, const FloatRow<N>& b) {
    FloatRow<N> r;
    for (uint32_t i = 0; i < N; ++i) r.v[i] = _mm_sub_ps(a.v[i], b.v[i]);
    return r;
}
template <uint32_t N>
inline FloatRow<N> broadcastTimes(float k, const FloatRow<N>& a) {
    FloatRow<N> r;
    for (uint32_t i = 0; i < N; ++i) r.v[i] = _mm_mul_ps(_mm_set1_ps(k), a.v[i]);
    return r;
}

// Float samples as they are stored.
template <uint32_t N>
struct FloatOps {
    using Row = FloatRow<N>;
    static constexpr uint32_t pixelBytes = 4 * N;
    static constexpr bool exactSums = false;
    __m128 window, tap;
    explicit FloatOps(const ColumnBlurState& st)
        : window(_mm_load_ps(st.windowWeight)), tap(_mm_load_ps(st.tapWeight)) {}
    static Row zero() {
        Row r;
        for (uint32_t i = 0; i < N; ++i) r.v[i] = _mm_setzero_ps();
        return r;
    }
    static Row load(const uint8_t* p) {
        Row r;
        for (uint32_t i = 0; i < N; ++i) r.v[i] = simd::loadf(p + 16 * i);
        return r;
    }
    static Row add(const Row& a, const Row& b) { return addRows(a, b); }
    static Row sub(const Row& a, const Row& b) { return subRows(a, b); }
    static Row times(int32_t k, const Row& a) { return broadcastTimes(static_cast<float>(k), a); }
    static Row difference(const uint8_t* a, const uint8_t* b) { return sub(load(a), load(b)); }
    static void store(uint8_t* o, const Row& r) {
        for (uint32_t i = 0; i < N; ++i) simd::storef(o + 16 * i, r.v[i]);
    }
    // window x windowWeight + ends x tapWeight.
    void storeTaps(uint8_t* o, const Row& w, const Row& e) const {
        Row r;
        for (uint32_t i = 0; i < N; ++i) r.v[i] = _mm_add_ps(_mm_mul_ps(w.v[i], window), _mm_mul_ps(e.v[i], tap));
        store(o, r);
    }
    void storeBox(uint8_t* o, const Row& s) const {
        Row r;
        for (uint32_t i = 0; i < N; ++i) r.v[i] = _mm_mul_ps(s.v[i], window);
        store(o, r);
    }
    // (up + down) x side + centre x centre weight.
    void storeShort(uint8_t* o, const Row& up, const Row& centre, const Row& down) const {
        Row r;
        for (uint32_t i = 0; i < N; ++i)
            r.v[i] = _mm_add_ps(_mm_mul_ps(_mm_add_ps(up.v[i], down.v[i]), tap), _mm_mul_ps(centre.v[i], window));
        store(o, r);
    }
};

// Sixteen bytes as two vectors of eight 16-bit lanes.
struct WordRow {
    __m128i lo, hi;
};

// RGBA 8-bit end-tap sums in 16 bits (zero-extended bytes).
struct Rgba8SumOps {
    using Row = WordRow;
    static constexpr uint32_t pixelBytes = 4;
    static constexpr bool exactSums = true;
    __m128i window, tap;
    explicit Rgba8SumOps(const ColumnBlurState& st)
        : window(simd::load(st.windowWeight16)), tap(simd::load(st.tapWeight16)) {}
    static Row zero() { return Row{_mm_setzero_si128(), _mm_setzero_si128()}; }
    static Row load(const uint8_t* p) {
        const __m128i v = simd::load(p);
        return Row{_mm_unpacklo_epi8(v, _mm_setzero_si128()), _mm_unpackhi_epi8(v, _mm_setzero_si128())};
    }
    static Row add(const Row& a, const Row& b) { return Row{_mm_add_epi16(a.lo, b.lo), _mm_add_epi16(a.hi, b.hi)}; }
    static Row sub(const Row& a, const Row& b) { return Row{_mm_sub_epi16(a.lo, b.lo), _mm_sub_epi16(a.hi, b.hi)}; }
    static Row times(int32_t k, const Row& a) {
        const __m128i m = simd::set16(static_cast<uint16_t>(k));
        return Row{_mm_mullo_epi16(a.lo, m), _mm_mullo_epi16(a.hi, m)};
    }
    // min(255, (hi16(W x wN) + hi16(E x wE)) >> 1); the pack saturates.
    __m128i half(__m128i w, __m128i e) const {
        return _mm_srli_epi16(_mm_add_epi16(_mm_mulhi_epu16(w, window), _mm_mulhi_epu16(e, tap)), 1);
    }
    void storeTaps(uint8_t* o, const Row& w, const Row& e) const {
        simd::store(o, _mm_packus_epi16(half(w.lo, e.lo), half(w.hi, e.hi)));
    }
};

inline __m128i bytesToWords(__m128i v, bool high) {
    return high ? _mm_unpackhi_epi8(v, _mm_setzero_si128()) : _mm_unpacklo_epi8(v, _mm_setzero_si128());
}
// Four pixels' bytes as sixteen 32-bit lanes.
inline void bytesToInts(__m128i v, __m128i (&out)[4]) {
    const __m128i lo = bytesToWords(v, false), hi = bytesToWords(v, true);
    out[0] = _mm_unpacklo_epi16(lo, _mm_setzero_si128());
    out[1] = _mm_unpackhi_epi16(lo, _mm_setzero_si128());
    out[2] = _mm_unpacklo_epi16(hi, _mm_setzero_si128());
    out[3] = _mm_unpackhi_epi16(hi, _mm_setzero_si128());
}

// RGBA 8-bit box of a long radius, summed in floats per channel.
struct Rgba8BoxOps {
    using Row = FloatRow<4>;
    static constexpr uint32_t pixelBytes = 4;
    __m128 window;
    explicit Rgba8BoxOps(const ColumnBlurState& st) : window(_mm_load_ps(st.windowWeight)) {}
    static Row load(const uint8_t* p) {
        __m128i v[4];
        bytesToInts(simd::load(p), v);
        Row r;
        for (uint32_t i = 0; i < 4; ++i) r.v[i] = _mm_cvtepi32_ps(v[i]);
        return r;
    }
    static Row add(const Row& a, const Row& b) { return addRows(a, b); }
    static Row times(int32_t k, const Row& a) { return broadcastTimes(static_cast<float>(k), a); }
    // The bytes' difference is formed as an integer first.
    static Row difference(const uint8_t* a, const uint8_t* b) {
        __m128i va[4], vb[4];
        bytesToInts(simd::load(a), va);
        bytesToInts(simd::load(b), vb);
        Row r;
        for (uint32_t i = 0; i < 4; ++i) r.v[i] = _mm_cvtepi32_ps(_mm_sub_epi32(va[i], vb[i]));
        return r;
    }
    void storeBox(uint8_t* o, const Row& s) const {
        __m128i q[4];
        for (uint32_t i = 0; i < 4; ++i)
            q[i] = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(s.v[i], window), _mm_set1_ps(0.5f)));
        // Signed then unsigned saturation: 0 ... 255, the invalid result 0.
        simd::store(o, _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3])));
    }
};

// Grey 16-bit samples in 32-bit lanes, summed exactly.
struct L16SumOps {
    using Row = __m128i;
    static constexpr uint32_t pixelBytes = 2;
    static constexpr bool exactSums = true;
    __m128 window, tap;
    explicit L16SumOps(const ColumnBlurState& st)
        : window(_mm_load_ps(st.windowWeight)), tap(_mm_load_ps(st.tapWeight)) {}
    static Row zero() { return _mm_setzero_si128(); }
    static Row load(const uint8_t* p) { return _mm_unpacklo_epi16(simd::load64(p), _mm_setzero_si128()); }
    static Row add(Row a, Row b) { return _mm_add_epi32(a, b); }
    static Row sub(Row a, Row b) { return _mm_sub_epi32(a, b); }
    // The low 32 bits of each product, from the even and the odd lanes.
    static Row times(int32_t k, Row a) {
        const __m128i m = _mm_set1_epi32(k);
        const __m128i even = _mm_shuffle_epi32(_mm_mul_epu32(a, m), _MM_SHUFFLE(0, 0, 2, 0));
        const __m128i odd = _mm_shuffle_epi32(_mm_mul_epu32(_mm_srli_epi64(a, 32), m), _MM_SHUFFLE(0, 0, 2, 0));
        return _mm_unpacklo_epi32(even, odd);
    }
    // trunc((W + E x tapWeight) x windowWeight + 0.5), packed with signed saturation.
    void storeTaps(uint8_t* o, Row w, Row e) const {
        const __m128 v = _mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(w), _mm_mul_ps(_mm_cvtepi32_ps(e), tap)), window);
        const __m128i q = _mm_cvttps_epi32(_mm_add_ps(v, _mm_set1_ps(0.5f)));
        simd::store64(o, _mm_packs_epi32(q, q));
    }
};

// Three-tap integer blurs: avg(up, down) x side and centre x weight, each the
// high half of an unsigned 16 x 16-bit product.
struct L16ShortOps {
    using Row = __m128i;  // four samples in the low half
    static constexpr uint32_t pixelBytes = 2;
    __m128i centreWeight, side;
    explicit L16ShortOps(const ColumnBlurState& st)
        : centreWeight(simd::load(st.windowWeight16)), side(simd::load(st.tapWeight16)) {}
    // Every sample plus one, in 16 bits.
    static Row load(const uint8_t* p) { return _mm_add_epi16(simd::load64(p), simd::set16(1)); }
    void storeShort(uint8_t* o, Row up, Row centre, Row down) const {
        const __m128i a = _mm_mulhi_epu16(_mm_avg_epu16(up, down), side);
        simd::store64(o, _mm_adds_epi16(a, _mm_mulhi_epu16(centre, centreWeight)));
    }
};

struct Rgba8ShortOps {
    using Row = WordRow;
    static constexpr uint32_t pixelBytes = 4;
    __m128i centreWeight, side;
    explicit Rgba8ShortOps(const ColumnBlurState& st)
        : centreWeight(simd::load(st.windowWeight16)), side(simd::load(st.tapWeight16)) {}
    // Each byte b as b x 257.
    static Row load(const uint8_t* p) {
        const __m128i v = simd::load(p);
        return Row{_mm_unpacklo_epi8(v, v), _mm_unpackhi_epi8(v, v)};
    }
    __m128i blend(__m128i up, __m128i centre, __m128i down) const {
        const __m128i a = _mm_mulhi_epu16(_mm_avg_epu16(up, down), side);
        return _mm_srli_epi16(_mm_adds_epu16(a, _mm_mulhi_epu16(centre, centreWeight)), 8);
    }
    void storeShort(uint8_t* o, const Row& up, const Row& centre, const Row& down) const {
        simd::store(o, _mm_packus_epi16(blend(up.lo, centre.lo, down.lo), blend(up.hi, centre.hi, down.hi)));
    }
};

// The four strips of a tile column side by side. A step down then reads the
// same rows of all four, so a tall image's pages are visited once per tile
// column rather than once per strip; each strip's arithmetic is unchanged.
template <class Ops>
struct TileColumnOps {
    struct Row {
        typename Ops::Row s[4];
    };
    static constexpr uint32_t pixelBytes = Ops::pixelBytes;
    static constexpr bool exactSums = Ops::exactSums;
    static constexpr uint64_t kStripBytes = 64 * Ops::pixelBytes;
    Ops ops;
    explicit TileColumnOps(const ColumnBlurState& st) : ops(st) {}
    template <typename Fn>
    static Row each(Fn fn) {
        Row r;
        for (uint32_t i = 0; i < 4; ++i) r.s[i] = fn(i);
        return r;
    }
    static Row zero() {
        return each([](uint32_t) { return Ops::zero(); });
    }
    static Row load(const uint8_t* p) {
        return each([&](uint32_t i) { return Ops::load(p + i * kStripBytes); });
    }
    static Row add(const Row& a, const Row& b) {
        return each([&](uint32_t i) { return Ops::add(a.s[i], b.s[i]); });
    }
    static Row sub(const Row& a, const Row& b) {
        return each([&](uint32_t i) { return Ops::sub(a.s[i], b.s[i]); });
    }
    static Row times(int32_t k, const Row& a) {
        return each([&](uint32_t i) { return Ops::times(k, a.s[i]); });
    }
    static Row difference(const uint8_t* a, const uint8_t* b) {
        return each([&](uint32_t i) { return Ops::difference(a + i * kStripBytes, b + i * kStripBytes); });
    }
    void storeTaps(uint8_t* o, const Row& w, const Row& e) const {
        for (uint32_t i = 0; i < 4; ++i) ops.storeTaps(o + i * kStripBytes, w.s[i], e.s[i]);
    }
    void storeBox(uint8_t* o, const Row& sum) const {
        for (uint32_t i = 0; i < 4; ++i) ops.storeBox(o + i * kStripBytes, sum.s[i]);
    }
    void storeShort(uint8_t* o, const Row& up, const Row& centre, const Row& down) const {
        for (uint32_t i = 0; i < 4; ++i) ops.storeShort(o + i * kStripBytes, up.s[i], centre.s[i], down.s[i]);
    }
};

// An RGBA float strip row is a whole cache line already: those go one strip
// at a time.
template <uint8_t Format>
constexpr uint32_t kStripsPerCall = Format == PixelFormatRgba32F ? 1 : 4;
template <uint8_t Format, class Ops>
using Across = std::conditional_t<kStripsPerCall<Format> == 4, TileColumnOps<Ops>, Ops>;

// Asks for the lines of a strip row (of the four strips of a tile column)
// once per line: a line holds 16 / pixel bytes rows of a strip.
template <class Ops>
inline void prefetchRow(uint32_t y, uintptr_t p) {
    constexpr uint32_t rowsPerLine = 64 / (4 * Ops::pixelBytes);
    if ((y & (rowsPerLine - 1)) != 0) return;
    if constexpr (requires { Ops::kStripBytes; }) {
        for (uint32_t i = 0; i < 4; ++i) _mm_prefetch(reinterpret_cast<const char*>(p + i * Ops::kStripBytes), _MM_HINT_T0);
    } else {
        _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
    }
}

// ---- Strips ---------------------------------------------------------------------------
// Each strip function blurs all H rows of one strip, or of the four strips of a
// tile column side by side, top down.

// The window of row -1, rows -(c + 1) ... c - 1: in clamp mode (c + 2) x row
// 0, then rows 1 ... c - 1.
template <class Ops, bool Clamp>
typename Ops::Row windowAbove(const StripRows<Ops::pixelBytes, Clamp>& rows, int32_t c) {
    auto seed = rows.tap(Clamp ? 0 : -(c + 1));
    typename Ops::Row sum = Ops::load(rows.at(seed));
    if (Clamp) sum = Ops::times(c + 2, sum);
    rows.next(seed);
    for (int32_t k = Clamp ? 1 : -c; k <= c - 1; ++k) {
        sum = Ops::add(sum, Ops::load(rows.at(seed)));
        rows.next(seed);
    }
    return sum;
}

// Window and fractional end taps. Integer sums are exact (16-bit lanes wrap,
// and every window fits them), so the window of rows y - c ... y + c is
// carried down as a running sum, each row read serving as the entering row
// and then as the lower end tap: two rows read per output row. Float sums
// keep their order: an interior sum I of 2c - 1 rows, then the window.
template <class Ops, bool Clamp>
void longTapsStrip(const ColumnBlurState& st, const uint8_t* in, uint8_t* out) {
    using Row = typename Ops::Row;
    const Ops ops(st);
    const StripRows<Ops::pixelBytes, Clamp> rows(st, in);
    const int32_t c = st.halfWidth;
    if constexpr (Ops::exactSums) {
        Row window = windowAbove<Ops, Clamp>(rows, c);
        auto leaving = rows.tap(-c - 1), below = rows.tap(c + 1);
        Row entering = Ops::load(rows.at(rows.tap(c)));
        uint32_t o = 0;
        for (uint32_t y = 0; y < st.height; ++y) {
            prefetchRow<Ops>(y, rows.tileBelow(leaving));
            prefetchRow<Ops>(y, rows.tileBelow(below));
            const Row top = Ops::load(rows.at(leaving));
            window = Ops::sub(Ops::add(window, entering), top);
            const Row bottom = Ops::load(rows.at(below));
            ops.storeTaps(out + uint64_t{o} * Ops::pixelBytes, window, Ops::add(top, bottom));
            entering = bottom;
            rows.next(leaving);
            rows.next(below);
            o = stepDown(o, st.yMask);
        }
        return;
    }
    // Rows -c ... c - 2, one at a time from the top; in clamp mode the c rows
    // above the top are c x row 0 by one multiplication.
    const int32_t first = Clamp ? 0 : -c;
    auto seed = rows.tap(first);
    Row inner = Clamp ? Ops::times(c, Ops::load(rows.at(seed))) : Ops::zero();
    for (int32_t k = first; k <= c - 2; ++k) {
        inner = Ops::add(inner, Ops::load(rows.at(seed)));
        rows.next(seed);
    }
    auto leaving = rows.tap(-c), interior = rows.tap(c - 1), entering = rows.tap(c);
    auto endTop = rows.tap(-c - 1), endBottom = rows.tap(c + 1);
    uint32_t o = 0;
    for (uint32_t y = 0; y < st.height; ++y) {
        prefetchRow<Ops>(y, rows.tileBelow(endTop));
        prefetchRow<Ops>(y, rows.tileBelow(endBottom));
        const Row top = Ops::load(rows.at(leaving));
        inner = Ops::add(Ops::sub(inner, top), Ops::load(rows.at(interior)));
        const Row window = Ops::add(Ops::add(top, Ops::load(rows.at(entering))), inner);
        const Row ends = Ops::add(Ops::load(rows.at(endTop)), Ops::load(rows.at(endBottom)));
        ops.storeTaps(out + uint64_t{o} * Ops::pixelBytes, window, ends);
        rows.next(leaving);
        rows.next(interior);
        rows.next(entering);
        rows.next(endTop);
        rows.next(endBottom);
        o = stepDown(o, st.yMask);
    }
}

// A plain box of 2c + 1 rows, S seeded with the window of row -1.
template <class Ops, bool Clamp>
void boxStrip(const ColumnBlurState& st, const uint8_t* in, uint8_t* out) {
    using Row = typename Ops::Row;
    const Ops ops(st);
    const StripRows<Ops::pixelBytes, Clamp> rows(st, in);
    const int32_t c = st.halfWidth;
    Row sum = windowAbove<Ops, Clamp>(rows, c);
    auto entering = rows.tap(c), leaving = rows.tap(-c - 1);
    uint32_t o = 0;
    for (uint32_t y = 0; y < st.height; ++y) {
        prefetchRow<Ops>(y, rows.tileBelow(entering));
        prefetchRow<Ops>(y, rows.tileBelow(leaving));
        sum = Ops::add(sum, Ops::difference(rows.at(entering), rows.at(leaving)));
        ops.storeBox(out + uint64_t{o} * Ops::pixelBytes, sum);
        rows.next(entering);
        rows.next(leaving);
        o = stepDown(o, st.yMask);
    }
}

// Three taps; each row is loaded once and serves as down, centre, then up.
template <class Ops, bool Clamp>
void shortStrip(const ColumnBlurState& st, const uint8_t* in, uint8_t* out) {
    using Row = typename Ops::Row;
    const Ops ops(st);
    const StripRows<Ops::pixelBytes, Clamp> rows(st, in);
    auto below = rows.tap(1);
    Row up = Ops::load(rows.at(rows.tap(-1))), centre = Ops::load(rows.at(rows.tap(0)));
    uint32_t o = 0;
    for (uint32_t y = 0; y < st.height; ++y) {
        prefetchRow<Ops>(y, rows.tileBelow(below));
        const Row down = Ops::load(rows.at(below));
        ops.storeShort(out + uint64_t{o} * Ops::pixelBytes, up, centre, down);
        up = centre;
        centre = down;
        rows.next(below);
        o = stepDown(o, st.yMask);
    }
}

// ---- Kernels ----------------------------------------------------------------------------
// The RGBA kernels drop the end taps from 128 pixels on.
constexpr int32_t kLongestTapRadius = 127;

struct LongL16 {
    static constexpr uint8_t format = PixelFormatL16;
    static constexpr bool isLong = true;
    template <bool Clamp>
    static void strip(const ColumnBlurState& st, const uint8_t* in, uint8_t* out) {
        longTapsStrip<Across<format, L16SumOps>, Clamp>(st, in, out);
    }
};
struct LongL32F {
    static constexpr uint8_t format = PixelFormatL32F;
    static constexpr bool isLong = true;
    template <bool Clamp>
    static void strip(const ColumnBlurState& st, const uint8_t* in, uint8_t* out) {
        longTapsStrip<Across<format, FloatOps<1>>, Clamp>(st, in, out);
    }
};
struct LongRgba8 {
    static constexpr uint8_t format = PixelFormatRgba8;
    static constexpr bool isLong = true;
    template <bool Clamp>
    static void strip(const ColumnBlurState& st, const uint8_t* in, uint8_t* out) {
        if (st.halfWidth <= kLongestTapRadius)
            longTapsStrip<Across<format, Rgba8SumOps>, Clamp>(st, in, out);
        else
            boxStrip<Across<format, Rgba8BoxOps>, Clamp>(st, in, out);
    }
};
struct LongRgba32F {
    static constexpr uint8_t format = PixelFormatRgba32F;
    static constexpr bool isLong = true;
    template <bool Clamp>
    static void strip(const ColumnBlurState& st, const uint8_t* in, uint8_t* out) {
        if (st.halfWidth <= kLongestTapRadius)
            longTapsStrip<FloatOps<4>, Clamp>(st, in, out);
        else
            boxStrip<FloatOps<4>, Clamp>(st, in, out);
    }
};
template <uint8_t Format, class Ops>
struct Short {
    static constexpr uint8_t format = Format;
    static constexpr bool isLong = false;
    template <bool Clamp>
    static void strip(const ColumnBlurState& st, const uint8_t* in, uint8_t* out) {
        shortStrip<Across<format, Ops>, Clamp>(st, in, out);
    }
};

void broadcast(const ColumnBlurParams& p, ColumnBlurState* st) {
    for (uint32_t i = 0; i < 4; ++i) {
        st->windowWeight[i] = p.windowWeight.asFloat;
        st->tapWeight[i] = p.tapWeight.asFloat;
    }
    for (uint32_t i = 0; i < 8; ++i) {
        st->windowWeight16[i] = static_cast<uint16_t>(p.windowWeight.asInteger);
        st->tapWeight16[i] = static_cast<uint16_t>(p.tapWeight.asInteger);
    }
}

// Checks the operands and derives the band state. A job whose images do not
// fit the kernel (format, equal sizes, the engine's size range) stays not
// ready, and its bands write nothing.
void setUpColumnBlur(KernelJob* job, uint8_t format, bool isLong) {
    ColumnBlurState* st = stateOf(job);
    *st = ColumnBlurState{};
    const TiledImage* out = job->output;
    const TiledImage* in = job->input1;
    if (!out || !in || pixelFormatCode(out->format) != format || pixelFormatCode(in->format) != format) return;
    if (in->log2Width != out->log2Width || in->log2Height != out->log2Height) return;
    if (out->log2Width < 4 || out->log2Width > 14 || out->log2Height < 4 || out->log2Height > 14) return;
    const ColumnBlurParams& p = *jobParams<ColumnBlurParams>(job);
    st->log2Width = out->log2Width;
    st->height = 1u << out->log2Height;
    st->tileColumns = 1u << tileColumnsLog2(out);
    st->yMask = tiledStepMasks(out->log2Width, out->log2Height).yMask;
    st->clampRows = (job->edgeFlags & EdgeFlagNoWrapY) ? 1u : 0u;
    // A window wider than the image has no defined result; holding it within
    // half the height keeps the sums inside their integer widths and the seed
    // inside its cost.
    const int32_t halfHeight = static_cast<int32_t>(st->height / 2);
    const int32_t c = isLong ? p.halfWidth : 0;
    st->halfWidth = c < 0 ? 0 : (c > halfHeight ? halfHeight : c);
    broadcast(p, st);
    st->ready = 1;
}

constexpr uint32_t workingPixelBytes(uint8_t format) {
    return format == PixelFormatL16 ? 2u : (format == PixelFormatRgba32F ? 16u : 4u);
}

template <class Kernel>
void runColumnBlur(KernelTask* task) {
    KernelJob* job = task->job;
    if (task->phase & KernelTaskPhaseInit) setUpColumnBlur(job, Kernel::format, Kernel::isLong);
    if (!(task->phase & KernelTaskPhaseRunRange)) return;
    const ColumnBlurState& st = *stateOf(job);
    if (!st.ready) return;
    const auto* in = static_cast<const uint8_t*>(job->input1->pixels);
    auto* out = static_cast<uint8_t*>(job->output->pixels);
    if (!in || !out) return;
    constexpr uint32_t pixelBytes = workingPixelBytes(Kernel::format);
    const uint32_t x1 = task->x1 < st.tileColumns ? task->x1 : st.tileColumns;
    // Strip j holds pixel columns 4j ... 4j + 3, at tiled index j << 6.
    constexpr uint32_t step = kStripsPerCall<Kernel::format>;
    for (uint32_t j = task->x0 * 4; j < x1 * 4; j += step) {
        const uint64_t offset = (uint64_t{j} << 6) * pixelBytes;
        if (st.clampRows)
            Kernel::template strip<true>(st, in + offset, out + offset);
        else
            Kernel::template strip<false>(st, in + offset, out + offset);
    }
}

}  // namespace

void setBlurRadius(KernelJob* job, uint32_t r) {
    ColumnBlurParams& p = *jobParams<ColumnBlurParams>(job);
    const uint32_t code = job->input1 ? pixelFormatCode(job->input1->format) : uint32_t{PixelFormatL16};
    const int32_t c = static_cast<int32_t>(r >> 8);
    const float f = static_cast<float>(r & 255);
    const float span = static_cast<float>(uint64_t{r} * 2 + 256);  // 2r + 256
    const float halfSpan = static_cast<float>(uint64_t{r} + 128);  // r + 128
    const bool isFloat = code == PixelFormatL32F || code == PixelFormatRgba32F;
    if (r < 256) {
        p.halfWidth = 0;
        if (isFloat) {
            const float w = 1.0f / (2.0f * (static_cast<float>(r) / 256.0f) + 1.0f);
            p.windowWeight.asFloat = w;
            p.tapWeight.asFloat = (1.0f - w) * 0.5f;
        } else {
            const uint32_t w = roundWeight(16776960.0f / span);
            p.windowWeight.asInteger = w;
            p.tapWeight.asInteger = 65535u - w;
        }
        return;
    }
    p.halfWidth = c;
    const bool rgba = code == PixelFormatRgba8 || code == PixelFormatRgba32F;
    if (rgba && c > kLongestTapRadius) {
        p.windowWeight.asFloat = 1.0f / static_cast<float>(2 * c + 1);
        p.tapWeight.asInteger = 0;
    } else if (code == PixelFormatRgba8) {
        p.windowWeight.asInteger = roundWeight(33686020.0f / span);
        p.tapWeight.asInteger = roundWeight(f * 65793.0078125f / halfSpan);
    } else if (isFloat) {
        p.windowWeight.asFloat = 256.0f / span;
        // The fraction already multiplied by the window weight.
        p.tapWeight.asFloat = f * 0.5f / halfSpan;
    } else {
        p.windowWeight.asFloat = 256.0f / span;
        p.tapWeight.asFloat = f * (1.0f / 256.0f);
    }
}

void blurColumnsLongL16(KernelTask* task) { runColumnBlur<LongL16>(task); }
void blurColumnsLongL32F(KernelTask* task) { runColumnBlur<LongL32F>(task); }
void blurColumnsLongRgba8(KernelTask* task) { runColumnBlur<LongRgba8>(task); }
void blurColumnsLongRgba32F(KernelTask* task) { runColumnBlur<LongRgba32F>(task); }
void blurColumnsShortL16(KernelTask* task) { runColumnBlur<Short<PixelFormatL16, L16ShortOps>>(task); }
void blurColumnsShortL32F(KernelTask* task) { runColumnBlur<Short<PixelFormatL32F, FloatOps<1>>>(task); }
void blurColumnsShortRgba8(KernelTask* task) { runColumnBlur<Short<PixelFormatRgba8, Rgba8ShortOps>>(task); }
void blurColumnsShortRgba32F(KernelTask* task) { runColumnBlur<Short<PixelFormatRgba32F, FloatOps<4>>>(task); }

void registerKernelsFamily1() {
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyColumnBlur);
    // Entries 0 to 3 name no kernel; 0 and 3 keep the table's fill.
    table[1] = KernelDescriptor{noOpKernel, {0, 0}};
    table[2] = KernelDescriptor{noOpKernel, {0, 0}};
    const KernelEntry entries[8] = {blurColumnsLongL16,     blurColumnsLongL32F,    blurColumnsLongRgba8,
                                    blurColumnsLongRgba32F, blurColumnsShortL16,    blurColumnsShortL32F,
                                    blurColumnsShortRgba8,  blurColumnsShortRgba32F};
    for (uint32_t i = 0; i < 8; ++i) table[kColumnBlurLongEntry + i] = KernelDescriptor{entries[i], {0, 0}};
}

}  // namespace quorvelin
