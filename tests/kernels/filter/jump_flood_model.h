// Scalar model of the jump flood passes, pixel by pixel in plain coordinates,
// and the seed image layout for tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/filter/jump_flood.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin::test::jumpflood {

// A seed position in pixels. Only x is tested for kNoSeed, but both fields default to it so that
// two empty seeds compare equal.
struct Seed {
    uint16_t x = kNoSeed, y = kNoSeed;
    bool none() const { return x == kNoSeed; }
    bool operator==(const Seed&) const = default;
};

// One seed per pixel, row-major.
struct SeedMap {
    uint32_t width = 0, height = 0;
    std::vector<Seed> seeds;
    // Every pixel starts without a seed. Widening w first keeps the product from overflowing 32
    // bits.
    SeedMap(uint32_t w, uint32_t h) : width(w), height(h), seeds(size_t{w} * h) {}
    Seed& at(uint32_t x, uint32_t y) { return seeds[size_t{y} * width + x]; }
    const Seed& at(uint32_t x, uint32_t y) const { return seeds[size_t{y} * width + x]; }
};

// The seed image layout: groups of eight pixels, eight x then eight y.
inline uint16_t* seedSlot(TestImage& image, uint32_t x, uint32_t y) {
    const uint32_t i = TiledPixelIndex(x, y, image.record.log2Width);
    // Each group takes 16 values, and the y of a pixel sits 8 values after its x. Tiled index 13
    // has x at 16 + 5 = 21 and y at 29.
    return reinterpret_cast<uint16_t*>(image.record.pixels) + 16 * (i >> 3) + (i & 7);
}
inline Seed readSeed(TestImage& image, uint32_t x, uint32_t y) {
    const uint16_t* slot = seedSlot(image, x, y);
    return Seed{slot[0], slot[8]};
}
inline void writeSeed(TestImage& image, uint32_t x, uint32_t y, Seed s) {
    uint16_t* slot = seedSlot(image, x, y);
    slot[0] = s.x;
    slot[8] = s.y;
}
inline SeedMap readSeedMap(TestImage& image) {
    SeedMap m(image.width(), image.height());
    for (uint32_t y = 0; y < m.height; ++y)
        for (uint32_t x = 0; x < m.width; ++x) m.at(x, y) = readSeed(image, x, y);
    return m;
}
inline void writeSeedMap(TestImage& image, const SeedMap& m) {
    for (uint32_t y = 0; y < m.height; ++y)
        for (uint32_t x = 0; x < m.width; ++x) writeSeed(image, x, y, m.at(x, y));
}

struct Steps {
    uint32_t x, y;
};
// The step starts at the full size and halves with each pass, stopping at 1 on each axis: width 32
// at pass 1 gives 16.
inline Steps passSteps(uint32_t log2W, uint32_t log2H, uint32_t pass) {
    uint32_t sx = 1u << (log2W - std::min(log2W, pass)), sy = 1u << (log2H - std::min(log2H, pass));
    // Small steps are adjusted together. If both are under 4 they take the larger, so (2, 1)
    // becomes (2, 2); otherwise each is raised to at least 4, so (8, 2) becomes (8, 4).
    if (std::min(sx, sy) < 4) {
        if (std::max(sx, sy) < 4)
            sx = sy = std::max(sx, sy);
        else
            sx = std::max(sx, 4u), sy = std::max(sy, 4u);
    }
    return {sx, sy};
}

// Per-axis distance in whole pixels.
inline uint32_t axisDistance(uint32_t pixel, uint32_t seed, uint32_t size, bool wraps) {
    const uint32_t a = seed > pixel ? seed - pixel : pixel - seed;
    // On a wrapping axis the shorter way round counts: pixels 1 and 30 of 32 are 3 apart, not 29.
    // Both positions must lie inside the axis, or size - a would underflow.
    return wraps ? std::min(a, size - a) : a;
}

// Any value other than 0 or 1 selects the larger-axis metric.
inline int metricKind(int32_t m) { return m == 0 || m == 1 ? m : 2; }

// All kinds return a squared distance, so candidates compare without a root and falloffRange takes
// it once at the end.
inline float floatMetric(int kind, float u, float v) {
    if (kind == 0) return u * u + v * v;
    const float t = kind == 1 ? u + v : (u > v ? u : v);
    return t * t;
}
inline uint32_t integerMetric(int kind, uint32_t ex, uint32_t ey) {
    if (kind == 0) return ex * ex + ey * ey;
    const uint32_t t = kind == 1 ? ex + ey : std::max(ex, ey);
    return t * t;
}

struct Measure {
    uint32_t width, height;
    JumpFloodParams p;
    // A set clamp bit turns wrapping off, bit 0 for x and bit 1 for y.
    bool wrapX() const { return !(p.clampBits & 1); }
    bool wrapY() const { return !(p.clampBits & 2); }
    void distances(uint32_t x, uint32_t y, Seed s, uint32_t& ex, uint32_t& ey) const {
        ex = axisDistance(x, s.x, width, wrapX());
        ey = axisDistance(y, s.y, height, wrapY());
    }
    float value(uint32_t x, uint32_t y, Seed s) const {
        uint32_t ex, ey;
        distances(x, y, s, ex, ey);
        return floatMetric(metricKind(p.metric), static_cast<float>(ex) * std::fabs(p.scaleX),
                           static_cast<float>(ey) * std::fabs(p.scaleY));
    }
    // Leaves the scales out, so its order agrees with value() only when both axes have the same
    // scale; searchPixel checks that first.
    uint32_t exactValue(uint32_t x, uint32_t y, Seed s) const {
        uint32_t ex, ey;
        distances(x, y, s, ex, ey);
        return integerMetric(metricKind(p.metric), ex, ey);
    }
};

// Seed pass from a mask given as an inside test per pixel.
template <typename Inside>
SeedMap seedPass(uint32_t log2W, uint32_t log2H, const JumpFloodParams& p, Inside inside) {
    const uint32_t W = 1u << log2W, H = 1u << log2H;
    const Steps st = passSteps(log2W, log2H, p.pass);
    SeedMap out(W, H);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            // The right and lower neighbours wrap here whatever clampBits says.
            const uint32_t rx = (x + st.x) % W, dy = (y + st.y) % H;
            Seed s;
            if (inside(x, y)) {
                s = {uint16_t(x), uint16_t(y)};
            } else if (inside(rx, y) && inside(x, dy)) {
                // With both direct neighbours inside, the one along the axis with the smaller
                // scale wins, and equal scales choose the right one. The diagonal is tried last.
                s = p.scaleY >= p.scaleX ? Seed{uint16_t(rx), uint16_t(y)} : Seed{uint16_t(x), uint16_t(dy)};
            } else if (inside(rx, y)) {
                s = {uint16_t(rx), uint16_t(y)};
            } else if (inside(x, dy)) {
                s = {uint16_t(x), uint16_t(dy)};
            } else if (inside(rx, dy)) {
                s = {uint16_t(rx), uint16_t(dy)};
            }
            out.at(x, y) = s;
        }
    return out;
}

// The order decides ties, since a later candidate must be strictly closer to win.
constexpr int kOrderWide[9][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
constexpr int kOrderStep2[9][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {-1, 1}, {1, 1}, {0, -1}, {-1, -1}, {1, -1}};

struct Winner {
    Seed seed;
    float metric = 0;  // of the winner in single precision
};

// The candidate search of a pass at the steps that the pass number gives;
// exactAllowed for propagation passes (final passes always use floats).
inline Winner searchPixel(const SeedMap& in, const Measure& m, Steps st, bool exactAllowed, uint32_t x, uint32_t y) {
    const bool step2 = st.x == 2 && st.y == 2;
    // Whole-number comparison applies only to propagation with equal scales and steps other than
    // (2, 2).
    const bool exact = exactAllowed && !step2 && m.p.scaleX == m.p.scaleY;
    const auto& order = step2 ? kOrderStep2 : kOrderWide;
    const uint32_t W = in.width, H = in.height;
    Seed best{};
    float bestF = 0;
    uint32_t bestI = 0;
    for (int k = 0; k < 9; ++k) {
        // The second modulo handles negative positions: -3 on a size of 32 becomes 29.
        const auto wrapped = [](int64_t v, uint32_t size) { return static_cast<uint32_t>(((v % size) + size) % size); };
        const uint32_t cx = wrapped(int64_t{x} + order[k][0] * int64_t{st.x}, W);
        const uint32_t cy = wrapped(int64_t{y} + order[k][1] * int64_t{st.y}, H);
        const Seed c = in.at(cx, cy);
        // The zero for an empty candidate is a filler and is never compared, because empty seeds
        // are sorted out below before any metric is read.
        const float f = c.none() ? 0.0f : m.value(x, y, c);
        const uint32_t i = c.none() ? 0u : m.exactValue(x, y, c);
        bool take;
        if (k == 0)
            take = true;
        else if (c.none())
            take = false;
        else if (best.none())
            take = true;
        else
            take = exact ? i < bestI : f < bestF;
        if (take) best = c, bestF = f, bestI = i;
    }
    // Carries the float metric even when the whole-number one chose the winner.
    return {best, bestF};
}

// Reads one map and writes another, so no pixel sees a result of the same pass.
inline SeedMap propagate(const SeedMap& in, const JumpFloodParams& p, uint32_t log2W, uint32_t log2H) {
    const Measure m{in.width, in.height, p};
    const Steps st = passSteps(log2W, log2H, p.pass);
    SeedMap out(in.width, in.height);
    for (uint32_t y = 0; y < in.height; ++y)
        for (uint32_t x = 0; x < in.width; ++x) out.at(x, y) = searchPixel(in, m, st, true, x, y).seed;
    return out;
}

// ---- Final pass outputs, with the square root's tolerance ---------------------------

// Bound of the relative error of d from two approximate reciprocals.
constexpr double kRootTolerance = 7.4e-4;
constexpr float kUnit = 1.0f / 32767.0f;

inline float falloff(float d, float gain) {
    // The extra half turns later truncation into rounding: a product of 100.2 leaves 32667.3,
    // stored as 32667.
    const float v = 32767.5f - d * gain;
    return v > 0.0f ? v : 0.0f;  // NaN gives 0
}

// The range of f that the kernel may compute for a winner.
struct FalloffRange {
    float low, high;
};
inline FalloffRange falloffRange(const Winner& w, float gain) {
    // A pixel that found no seed has zero falloff, not the full value that its zero metric would
    // give.
    if (w.seed.none()) return {0.0f, 0.0f};
    const double d = std::sqrt(static_cast<double>(w.metric));
    const float a = falloff(static_cast<float>(d * (1 - kRootTolerance)), gain);
    const float b = falloff(static_cast<float>(d * (1 + kRootTolerance)), gain);
    // A zero distance carries no root error, so the result must be exact.
    if (w.metric == 0.0f) {
        const float exact = falloff(0.0f, gain);
        return {exact, exact};
    }
    // A negative gain makes the falloff grow with distance, so either end may be the lower one.
    return {std::min(a, b), std::max(a, b)};
}

// The cap turns the 32767.5 of zero distance into 32767. Input must not be negative, which falloff
// ensures.
inline uint32_t truncated16(float f) { return f >= 32767.0f ? 32767u : static_cast<uint32_t>(f); }

}  // namespace quorvelin::test::jumpflood
