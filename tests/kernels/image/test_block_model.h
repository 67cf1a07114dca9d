// Scalar model of the BC1 to BC5 encoders and decoders, one block at a time,
// written from the block formats and the encoder's steps; and helpers that
// read blocks of 16 pixels out of tiled Rgba8 images.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/pixel_format.h"

namespace quorvelin::blockmodel {

using Rgba = std::array<uint8_t, 4>;
using Pixels = std::array<Rgba, 16>;  // pixel i = 4 * row + column
using Channel = std::array<uint8_t, 16>;
using Block = std::vector<uint8_t>;

// Halves round up, as in the byte average instructions of SIMD units: avg(5, 2) is 4. Chains of
// avg accumulate this rounding, so they must not be replaced by one division.
inline uint32_t avg(uint32_t a, uint32_t b) { return (a + b + 1) >> 1; }
inline uint32_t absDiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }
// Repeats the top bits in the low ones so that 0 maps to 0 and 31 to 255; 12 becomes 96 | 3 = 99.
inline uint32_t expand5(uint32_t q) { return (q << 3) | (q >> 2); }
// The 6-bit counterpart for green: 37 becomes 148 | 2 = 150.
inline uint32_t expand6(uint32_t q) { return (q << 2) | (q >> 4); }

inline uint32_t blockBytes(uint32_t format) {
    return format == PixelFormatBc1 || format == PixelFormatBc4 ? 8 : 16;
}

// ---- Single-colour endpoint pairs ------------------------------------------------------
struct Pair {
    // first weighs two thirds and second one third in the colour they are meant to produce.
    uint16_t first, second;
    bool tied;  // another pair scored the same on both rules
};
// Tries every pair for each 8-bit value. Keeping s <= f in each channel means the packed first
// colour is never below the second, so index 2 decodes as the two-thirds mix, or as the shared
// colour when they are equal.
inline std::array<Pair, 256> singleColourPairs(uint32_t bits) {
    std::array<Pair, 256> table{};
    const uint32_t n = 1u << bits;
    for (uint32_t v = 0; v < 256; ++v) {
        int64_t best = -1;
        Pair p{0, 0, false};
        for (uint32_t f = 0; f < n; ++f)
            for (uint32_t s = 0; s <= f; ++s) {
                const uint32_t ef = bits == 5 ? expand5(f) : expand6(f);
                const uint32_t es = bits == 5 ? expand5(s) : expand6(s);
                // The error counts first and the gap between endpoints second: the gap is at most
                // 63, so it can never outweigh one unit of error at 1000. For 3 with 5 bits, the
                // pair 1, 0 gives 17 / 3 = 5 and scores 2001, beating 0, 0 at 3000.
                const int64_t score = int64_t{absDiff((2 * ef + es + 1) / 3, v)} * 1000 + (f - s);
                if (best < 0 || score < best) {
                    best = score;
                    // A better pair also clears tied, since earlier ties were for a worse score.
                    p = Pair{static_cast<uint16_t>(f), static_cast<uint16_t>(s), false};
                } else if (score == best) {
                    p.tied = true;
                }
            }
        table[v] = p;
    }
    return table;
}

// ---- Encoding ---------------------------------------------------------------------------
inline void put16(Block& b, uint32_t v) {
    // Low byte first, the order in which block formats store their words.
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Block& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// Truncates to 6 bits for green or 5 bits otherwise, then returns the 8-bit value a decoder would
// expand that to. The result can lie on either side of v: 100 gives 99, but 96 also gives 99.
inline uint32_t quantise(uint32_t v, uint32_t channel) {
    if (channel == 1) {
        const uint32_t m = v & 0xFC;
        return m | m >> 6;
    }
    const uint32_t m = v & 0xF8;
    return m | m >> 5;
}

// Takes the box around the block's colours, picks the diagonal that follows their correlation,
// gives each pixel the nearest of four colours on it, and finally orders the endpoints for
// four-colour mode.
inline Block encodeColour(const Pixels& p) {
    // Built on the first call and then kept, because the exhaustive search is far too slow to
    // repeat per block.
    static const std::array<Pair, 256> t5 = singleColourPairs(5), t6 = singleColourPairs(6);
    Rgba lo{255, 255, 255, 255}, hi{0, 0, 0, 0};
    for (const Rgba& px : p)
        for (int c = 0; c < 4; ++c) {
            if (px[c] < lo[c]) lo[c] = px[c];
            if (px[c] > hi[c]) hi[c] = px[c];
        }
    Block out;
    // Alpha takes part in this comparison, so a constant colour with varying alpha goes through
    // the general path below.
    if (lo == hi) {
        put16(out, t5[lo[0]].first << 11 | t6[lo[1]].first << 5 | t5[lo[2]].first);
        put16(out, t5[lo[0]].second << 11 | t6[lo[1]].second << 5 | t5[lo[2]].second);
        put32(out, 0xAAAAAAAAu);
        return out;
    }
    int32_t E[3], F[3], centre[3];
    for (uint32_t c = 0; c < 3; ++c) {
        const int32_t step = c == 1 ? 4 : 8;
        const int32_t mn = lo[c], mx = hi[c];
        // The box is rounded outwards so that E <= minimum and maximum <= F hold after
        // quantisation. A minimum of 96 quantises to 99, which is too high, so 96 - 8 = 88 is used
        // and gives 90. The clamps keep the step within 0 to 255.
        E[c] = static_cast<int32_t>(quantise(static_cast<uint32_t>(mn), c));
        if (E[c] > mn) E[c] = static_cast<int32_t>(quantise(static_cast<uint32_t>(mn - step < 0 ? 0 : mn - step), c));
        F[c] = static_cast<int32_t>(quantise(static_cast<uint32_t>(mx), c));
        if (F[c] < mx) F[c] = static_cast<int32_t>(quantise(static_cast<uint32_t>(mx + step > 255 ? 255 : mx + step), c));
        centre[c] = (E[c] + F[c] + 1) >> 1;
    }
    // Deviations are measured from the centre of the box, not from the mean of the pixels, so the
    // sums can differ from a true covariance.
    int64_t covRG = 0, covGB = 0, covRB = 0;
    for (const Rgba& px : p) {
        const int64_t dr = px[0] - centre[0], dg = px[1] - centre[1], db = px[2] - centre[2];
        covRG += dr * dg;
        covGB += dg * db;
        covRB += dr * db;
    }
    // The factors 8, 4 and 2 have the same ratios as the products of the channel weights in the
    // distance below, which are 1/2 for green, 1/4 for red and 1/8 for blue.
    const int64_t wRB = 2 * covRB, wGB = 4 * covGB, wRG = 8 * covRG;
    const bool sRB = wRB < 0, sGB = wGB < 0, sRG = wRG < 0;
    const int64_t mRB = sRB ? -wRB : wRB, mGB = sGB ? -wGB : wGB, mRG = sRG ? -wRG : wRG;
    // Three signs can contradict each other, so the weakest relation is dropped and derived from
    // the other two. On equal magnitudes red-blue is dropped first, then green-blue.
    int64_t c = mRB;
    if (mGB < c) c = mGB;
    if (mRG < c) c = mRG;
    // Blue is the reference and never flips. For red against blue, covRB is negative and the other
    // two are 0, so red flips directly and green, whose relation to blue is the weakest, follows
    // through red.
    const bool redAgainst = c == mRB ? (sRG != sGB) : sRB;
    const bool greenAgainst = (c == mGB && c != mRB) ? (sRG != sRB) : sGB;
    const bool against[3] = {redAgainst, greenAgainst, false};
    int32_t pal[4][3];
    for (int k = 0; k < 3; ++k) {
        const int32_t a = against[k] ? F[k] : E[k], b = against[k] ? E[k] : F[k];
        // Computes a third of the span rounded to nearest, without a division: a span of 255 gives
        // x = 21803 and t = 85.
        const int32_t x = 85 * (F[k] - E[k]) + 128;
        const int32_t t = (x + (x >> 8)) >> 8;
        pal[0][k] = a;
        pal[1][k] = b;
        // Entry 2 lies a third of the way from entry 0 to entry 1, and entry 3 a third of the way
        // back, matching the meaning of indices 2 and 3 in four-colour mode.
        pal[2][k] = a <= b ? a + t : a - t;
        pal[3][k] = b <= a ? b + t : b - t;
    }
    uint32_t indices = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t d[4];
        for (int k = 0; k < 4; ++k) {
            const uint32_t dr = absDiff(p[i][0], static_cast<uint32_t>(pal[k][0]));
            const uint32_t dg = absDiff(p[i][1], static_cast<uint32_t>(pal[k][1]));
            const uint32_t db = absDiff(p[i][2], static_cast<uint32_t>(pal[k][2]));
            // Weighs green by about 1/2, red by 1/4 and blue by 1/8. Each avg rounds up, so the
            // nesting order affects which colour wins.
            d[k] = avg(dg, avg(dr, avg(db, 0)));
        }
        // Both comparisons are strict, so a tie goes to the lower index: entries 0 and 1 win over
        // 2 and 3.
        const bool high = std::min(d[0], d[1]) > std::min(d[2], d[3]);
        const bool low = high ? d[2] > d[3] : d[0] > d[1];
        indices |= (2u * high + low) << (2 * i);
    }
    auto code = [&](int k) {
        // Packs to 5, 6 and 5 bits. Entries 0 and 1 are already quantised, so the dropped low bits
        // are mere copies of the high ones.
        return static_cast<uint32_t>(((pal[k][0] & 0xF8) << 8) | ((pal[k][1] & 0xFC) << 3) | (pal[k][2] >> 3));
    };
    const uint32_t a = code(0), b = code(1);
    // Equal endpoints select three-colour mode, where index 3 is transparent black, so all indices
    // are set to 0.
    if (a == b) {
        put16(out, a);
        put16(out, a);
        put32(out, 0);
    } else if (b > a) {
        // Four-colour mode needs the larger code first. Swapping the endpoints exchanges index 0
        // with 1 and 2 with 3, which is a flip of the low bit of every index.
        put16(out, b);
        put16(out, a);
        put32(out, indices ^ 0x55555555u);
    } else {
        put16(out, a);
        put16(out, b);
        put32(out, indices);
    }
    return out;
}

inline Block encodeExplicitAlpha(const Pixels& p) {
    uint64_t word = 0;
    // Keeps the top four bits without rounding, so 15 becomes 0 and 16 becomes 1. Copying the word
    // out as bytes puts pixel 0 first on a little-endian host.
    for (uint32_t i = 0; i < 16; ++i) word |= static_cast<uint64_t>(p[i][3] >> 4) << (4 * i);
    Block out(8);
    std::memcpy(out.data(), &word, 8);
    return out;
}

// Needs mn <= value <= mx. Finds the level by its distance from the middle of the range, using two
// steps of a binary division instead of dividing by 7.
inline uint32_t channelIndex(uint32_t value, uint32_t mn, uint32_t mx) {
    const uint32_t a = value - mn, r = mx - mn;
    // u is the position and h the middle on a common scale. Small ranges double the position to
    // keep precision, while from 128 on the range is halved so that values still fit a byte.
    const uint32_t u = r < 128 ? 2 * a : a, h = r < 128 ? r : (r + 1) >> 1;
    const uint32_t D = absDiff(u, h);
    // About 8/7 of h, so the two doublings and comparisons below yield 4 * D / T, or roughly 3.5 *
    // D / h: the number of whole steps from the middle.
    const uint32_t T = h + (h >> 3) + (h >> 6);
    // Saturates at 255 and sets the low bit from 128 upwards, so 64 becomes 129. The comparisons
    // with T see these adjusted values.
    auto twice = [](uint32_t x) {
        x = std::min(2 * x, 255u);
        return x >= 128 ? x | 1 : x;
    };
    uint32_t X = twice(D);
    const bool b1 = X >= T;
    if (b1) X -= T;
    X = twice(X);
    const bool b0 = X >= T;
    // The exact middle counts as the lower half.
    const bool b2 = u <= h;
    const uint32_t s = 4 * b2 + 2 * b1 + b0;
    // Turns half and distance into a count down from the maximum, with 1 for the maximum, 2 to 7
    // below it and 0 for the minimum. For 132 in 121 to 136, u = 22, h = 15, D = 7 and T = 16 give
    // s = 1 and t = 3.
    const uint32_t t = s <= 3 ? (s ^ 3) + 1 : (s + 1) & 7;
    // The block stores the maximum as endpoint 0 and the minimum as endpoint 1, so these two codes
    // trade places.
    return t <= 1 ? t ^ 1 : t;
}

inline Block encodeChannel(const Channel& v) {
    uint32_t mn = 255, mx = 0;
    for (uint8_t x : v) {
        mn = std::min<uint32_t>(mn, x);
        mx = std::max<uint32_t>(mx, x);
    }
    uint64_t bits = 0;
    for (uint32_t i = 0; i < 16; ++i) bits |= uint64_t{channelIndex(v[i], mn, mx)} << (3 * i);
    // The maximum goes first, which selects the mode with eight interpolated levels whenever the
    // channel varies.
    Block out{static_cast<uint8_t>(mx), static_cast<uint8_t>(mn)};
    for (int k = 0; k < 6; ++k) out.push_back(static_cast<uint8_t>(bits >> (8 * k)));
    return out;
}

inline Channel channelOf(const Pixels& p, int c) {
    Channel v;
    for (int i = 0; i < 16; ++i) v[i] = p[i][c];
    return v;
}

inline Block encodeBlock(uint32_t format, const Pixels& p) {
    Block out;
    auto append = [&](const Block& b) { out.insert(out.end(), b.begin(), b.end()); };
    // The alpha block precedes the colour block in BC2 and BC3, and BC5 holds red and then green.
    // Any format not listed is encoded as BC5.
    switch (format) {
        case PixelFormatBc1: append(encodeColour(p)); break;
        case PixelFormatBc2: append(encodeExplicitAlpha(p)); append(encodeColour(p)); break;
        case PixelFormatBc3: append(encodeChannel(channelOf(p, 3))); append(encodeColour(p)); break;
        case PixelFormatBc4: append(encodeChannel(channelOf(p, 0))); break;
        default: append(encodeChannel(channelOf(p, 0))); append(encodeChannel(channelOf(p, 1))); break;
    }
    return out;
}

// ---- Decoding ---------------------------------------------------------------------------
inline std::array<Rgba, 4> colourPalette(const uint8_t* b) {
    const uint32_t c0 = b[0] | b[1] << 8, c1 = b[2] | b[3] << 8;
    auto rgb = [](uint32_t c) {
        return std::array<uint32_t, 3>{expand5(c >> 11), expand6((c >> 5) & 63), expand5(c & 31)};
    };
    const auto x = rgb(c0), y = rgb(c1);
    std::array<Rgba, 4> pal{};
    for (int k = 0; k < 3; ++k) {
        pal[0][k] = static_cast<uint8_t>(x[k]);
        pal[1][k] = static_cast<uint8_t>(y[k]);
        // The order of the endpoints is the mode switch: four opaque colours when the first is
        // larger, otherwise three colours and a transparent entry.
        if (c0 > c1) {
            const uint32_t d = absDiff(x[k], y[k]);
            // Approximates two thirds of d with rounded averages, roughly d * (1/2 + 1/8 + 1/32).
            // For d = 255 the step is 168, where the exact value is 170.
            const uint32_t step = avg(d, avg(avg(d, avg(avg(d, 0), 0)), 0));
            pal[2][k] = static_cast<uint8_t>(y[k] <= x[k] ? y[k] + step : y[k] - step);
            pal[3][k] = static_cast<uint8_t>(x[k] <= y[k] ? x[k] + step : x[k] - step);
        } else {
            // Entry 3 keeps its zeros from the initialisation and gets alpha 0 below, making it
            // transparent black.
            pal[2][k] = static_cast<uint8_t>(avg(x[k], y[k]));
        }
    }
    pal[0][3] = pal[1][3] = pal[2][3] = 255;
    pal[3][3] = c0 > c1 ? 255 : 0;
    return pal;
}

inline Pixels decodeColour(const uint8_t* b) {
    const auto pal = colourPalette(b);
    const uint32_t idx = b[4] | b[5] << 8 | b[6] << 16 | static_cast<uint32_t>(b[7]) << 24;
    Pixels p;
    for (int i = 0; i < 16; ++i) p[i] = pal[(idx >> (2 * i)) & 3];
    return p;
}

inline std::array<uint8_t, 8> channelLevels(uint32_t a0, uint32_t a1) {
    std::array<uint8_t, 8> v{static_cast<uint8_t>(a0), static_cast<uint8_t>(a1)};
    const int32_t d = static_cast<int32_t>(a1) - static_cast<int32_t>(a0);
    // For 136 and 121, d is -15 and level 2 is 136 - 15 / 7 = 134; the division truncates towards
    // zero. Equal or ascending endpoints give four levels between them plus fixed 0 and 255.
    if (a0 > a1) {
        for (int k = 2; k < 8; ++k) v[k] = static_cast<uint8_t>(static_cast<int32_t>(a0) + d * (k - 1) / 7);
    } else {
        for (int k = 2; k < 6; ++k) v[k] = static_cast<uint8_t>(a0 + static_cast<uint32_t>(d * (k - 1)) / 5);
        v[6] = 0;
        v[7] = 255;
    }
    return v;
}

inline Channel decodeChannel(const uint8_t* b) {
    const auto levels = channelLevels(b[0], b[1]);
    uint64_t bits = 0;
    for (int k = 0; k < 6; ++k) bits |= uint64_t{b[2 + k]} << (8 * k);
    Channel v;
    for (int i = 0; i < 16; ++i) v[i] = levels[(bits >> (3 * i)) & 7];
    return v;
}

inline Pixels decodeBlock(uint32_t format, const uint8_t* b) {
    Pixels p{};
    switch (format) {
        case PixelFormatBc1: return decodeColour(b);
        case PixelFormatBc2:
            p = decodeColour(b + 8);
            // Multiplying by 17 spreads a nibble over the byte, so 15 becomes 255. The AND leaves
            // this alpha intact where the colour entry is opaque and clears it where the entry is
            // transparent.
            for (int i = 0; i < 16; ++i) p[i][3] &= static_cast<uint8_t>(((b[i / 2] >> (4 * (i & 1))) & 15) * 17);
            return p;
        case PixelFormatBc3: {
            p = decodeColour(b + 8);
            const Channel a = decodeChannel(b);
            for (int i = 0; i < 16; ++i) p[i][3] &= a[i];
            return p;
        }
        case PixelFormatBc4: {
            const Channel v = decodeChannel(b);
            // The single channel is shown as opaque grey.
            for (int i = 0; i < 16; ++i) p[i] = Rgba{v[i], v[i], v[i], 255};
            return p;
        }
        default: {
            const Channel r = decodeChannel(b), g = decodeChannel(b + 8);
            // Blue has no data in this format and reads as 0.
            for (int i = 0; i < 16; ++i) p[i] = Rgba{r[i], g[i], 0, 255};
            return p;
        }
    }
}

}  // namespace quorvelin::blockmodel
