/*
 * Bakes curves and gradients into lookup tables by two routes. Bezier keys go through bakeCurve,
 * which walks keys and table entries together from left to right and solves for the curve
 * parameter where a segment has real handles. Plain gradient keys go through bakeLinearLut, which
 * fills the table span by span between neighbouring keys. prepareKeys turns position and value
 * pairs into Bezier keys for the first route, while buildChannelLuts runs that route per channel
 * and applies the master curve on top. Both expect keys in rising order of position and keep no
 * state between calls.
 */
#include "core/numeric.h"
#include "graph/curve_tables.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

namespace quorvelin {

namespace {

inline float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
inline bool isNan(float v) { return v != v; }
// Exact comparison in which a NaN on either side counts as equal.
inline bool sameOrNan(float a, float b) { return a == b || isNan(a) || isNan(b); }

// Evaluates the cubic by repeated interpolation between neighbouring points. With 0, 0, 1, 1 at t
// = 0.5 the steps give 0, 0.5, 1, then 0.25, 0.75, and finally 0.5.
inline float bezier(float p0, float p1, float p2, float p3, float t) {
    const float u = 1.0f - t;
    const float a = u * p0 + t * p1, b = u * p1 + t * p2, c = u * p2 + t * p3;
    const float ab = u * a + t * b, bc = u * b + t * c;
    return u * ab + t * bc;
}

inline uint8_t quantiseByte(float v) { return static_cast<uint8_t>(truncToInt32(clamp01(v) * 255.0f + 0.5f)); }
inline uint16_t quantise16(float v) { return static_cast<uint16_t>(truncToInt32(clamp01(v) * 65535.0f + 0.5f)); }

// ---- Curve baking over either key kind --------------------------------------------------------
struct Key1Traits {
    using Key = CurveKey;
    // The traits let one set of templates serve both key kinds. A grey key has one value, so the
    // channel argument is ignored here.
    static constexpr uint32_t channels = 1;
    static float& y(Key& k, uint32_t) { return k.y; }
    static float& inY(Key& k, uint32_t) { return k.inY; }
    static float& outY(Key& k, uint32_t) { return k.outY; }
    static float y(const Key& k, uint32_t) { return k.y; }
    static float inY(const Key& k, uint32_t) { return k.inY; }
    static float outY(const Key& k, uint32_t) { return k.outY; }
};
struct Key4Traits {
    using Key = CurveKey4;
    // A colour key has separate values and value handles per channel but shares x, inX and outX,
    // so one solved parameter serves all four channels.
    static constexpr uint32_t channels = 4;
    static float& y(Key& k, uint32_t c) { return k.y[c]; }
    static float& inY(Key& k, uint32_t c) { return k.inY[c]; }
    static float& outY(Key& k, uint32_t c) { return k.outY[c]; }
    static float y(const Key& k, uint32_t c) { return k.y[c]; }
    static float inY(const Key& k, uint32_t c) { return k.inY[c]; }
    static float outY(const Key& k, uint32_t c) { return k.outY[c]; }
};

template <typename K>
typename K::Key loadKey(const typename K::Key* keys, uint32_t i) {
    // Copied bytewise, so the key array may lie at any alignment.
    typename K::Key k;
    std::memcpy(&k, reinterpret_cast<const uint8_t*>(keys) + uint64_t{i} * sizeof k, sizeof k);
    return k;
}

template <typename K>
void segmentSlope(const typename K::Key& k0, const typename K::Key& k1, bool* linear, float* slopes) {
    // A segment is straight when the handles facing each other sit exactly on their own keys, in x
    // and in each channel. One channel with a real handle makes the whole segment take the Bezier
    // path.
    bool lin = sameOrNan(k0.outX, k0.x) && sameOrNan(k1.inX, k1.x);
    for (uint32_t c = 0; c < K::channels; ++c) {
        lin = lin && sameOrNan(K::outY(k0, c), K::y(k0, c)) && sameOrNan(K::inY(k1, c), K::y(k1, c));
        // The slopes are worked out in either case, but bakeCurve uses them for straight segments
        // alone.
        slopes[c] = (K::y(k1, c) - K::y(k0, c)) / (k1.x - k0.x);
    }
    *linear = lin;
}

template <typename K>
void bakeCurve(uint32_t keyCount, const typename K::Key* keys, float* out, uint32_t entries, float step,
               float tolerance, bool stepIsDivision) {
    using Key = typename K::Key;
    constexpr uint32_t C = K::channels;
    Key S, E;
    std::memset(&S, 0, sizeof S);
    std::memset(&E, 0, sizeof E);
    E.x = E.inX = E.outX = 1.0f;
    for (uint32_t c = 0; c < C; ++c) K::y(E, c) = K::inY(E, c) = K::outY(E, c) = 1.0f;
    Key prev = S, next = E;
    uint32_t following = keyCount;  // index of the key after `next`; keyCount: E
    if (keyCount > 0) {
        const Key first = loadKey<K>(keys, 0), last = loadKey<K>(keys, keyCount - 1);
        // A curve that starts after 0 or ends before 1 is extended level: the end key takes the
        // value of the nearest real key instead of 0 or 1.
        if (first.x != 0.0f)
            for (uint32_t c = 0; c < C; ++c) K::y(S, c) = K::outY(S, c) = K::y(first, c);
        if (last.x != 1.0f)
            for (uint32_t c = 0; c < C; ++c) K::y(E, c) = K::inY(E, c) = K::y(last, c);
        // A first key at 0 starts the first segment itself; otherwise S does and the first key
        // ends it. In both cases following then points at the next key not yet loaded.
        if (first.x == 0.0f || isNan(first.x)) {
            prev = first;
            next = keyCount > 1 ? loadKey<K>(keys, 1) : E;
            following = keyCount > 1 ? 2 : keyCount;
        } else {
            prev = S;
            next = first;
            following = 1;
        }
    }
    bool linear;
    float slopes[4];
    segmentSlope<K>(prev, next, &linear, slopes);
    float t0 = 0.5f;
    for (uint32_t j = 0; j < entries; ++j) {
        // Dividing by entries - 1 makes the last x exactly 1. The colour bake passes a reciprocal
        // instead and multiplies.
        const float x = stepIsDivision ? static_cast<float>(j) / step : step * static_cast<float>(j);
        float* o = out + uint64_t{j} * C;
        // A sample within tolerance of a key takes the key's value directly. The bakers pass half
        // a step, so keys on the grid come out exact and the solver is spared the segment ends.
        if (std::fabs(x - prev.x) < tolerance) {
            for (uint32_t c = 0; c < C; ++c) o[c] = K::y(prev, c);
            continue;
        }
        if (std::fabs(x - next.x) < tolerance) {
            for (uint32_t c = 0; c < C; ++c) o[c] = K::y(next, c);
            continue;
        }
        // The walk goes forward by one key and never back, which is why the keys must be sorted.
        // After the last key, E closes the curve.
        if (x > next.x) {
            prev = next;
            if (following < keyCount) {
                next = loadKey<K>(keys, following);
                ++following;
            } else {
                next = E;
            }
            // The old parameter belongs to the segment just left, so the search restarts in the
            // middle of the new one.
            t0 = 0.5f;
            segmentSlope<K>(prev, next, &linear, slopes);
        }
        if (linear) {
            for (uint32_t c = 0; c < C; ++c) o[c] = K::y(prev, c) + (x - prev.x) * slopes[c];
        } else {
            // The curve is parametric, so the t that yields this x is found first and the channels
            // are then evaluated at it. The result seeds the next sample, which lies a little
            // further along the same segment.
            const float t = solveBezierParameter(prev.x, prev.outX, next.inX, next.x, x, t0, tolerance);
            t0 = t;
            for (uint32_t c = 0; c < C; ++c)
                o[c] = bezier(K::y(prev, c), K::outY(prev, c), K::inY(next, c), K::y(next, c), t);
        }
    }
}

// ---- Smooth key preparation ------------------------------------------------------------------
template <typename K>
void prepareKeys(const float* keys, float s, uint32_t keyCount, bool addStart, bool addEnd, typename K::Key* out) {
    using Key = typename K::Key;
    constexpr uint32_t C = K::channels;
    // Puts the handles onto the key itself, which segmentSlope recognises as a straight side.
    auto setPoint = [](Key& k) {
        k.inX = k.outX = k.x;
        for (uint32_t c = 0; c < C; ++c) K::inY(k, c) = K::outY(k, c) = K::y(k, c);
    };
    auto source = [&](uint32_t i, Key& k) {
        float v[1 + C];
        std::memcpy(v, reinterpret_cast<const uint8_t*>(keys) + uint64_t{i} * sizeof v, sizeof v);
        std::memset(&k, 0, sizeof k);
        k.x = v[0];
        for (uint32_t c = 0; c < C; ++c) K::y(k, c) = v[1 + c];
        setPoint(k);
    };
    // No keys gives an identity ramp of two keys, so out needs room for two even when keyCount is
    // 0.
    if (keyCount == 0) {
        std::memset(&out[0], 0, sizeof(Key));
        std::memset(&out[1], 0, sizeof(Key));
        out[1].x = 1.0f;
        for (uint32_t c = 0; c < C; ++c) K::y(out[1], c) = 1.0f;
        setPoint(out[1]);
        return;
    }
    uint32_t d = 0;
    // The added key repeats the first key's value at x = 0, and addEnd below does the same for the
    // last key at x = 1. The caller must have room for them in out.
    if (addStart) {
        source(0, out[d]);
        out[d].x = 0.0f;
        setPoint(out[d]);
        ++d;
    }
    for (uint32_t i = 0; i < keyCount; ++i) source(i, out[d++]);
    if (addEnd) {
        source(keyCount - 1, out[d]);
        out[d].x = 1.0f;
        setPoint(out[d]);
        ++d;
    }
    // Inner keys get a tangent parallel to the line through both neighbours, with handles reaching
    // s/2 of the gap on either side. For keys (0, 0), (0.5, 0.8), (1, 1) and s = 1 the slope is 1,
    // and the handles are (0.25, 0.55) and (0.75, 1.05).
    for (uint32_t i = 1; i + 1 < d; ++i) {
        Key& k = out[i];
        const Key &p = out[i - 1], &n = out[i + 1];
        const float back = (k.x - p.x) * s / 2.0f, ahead = (n.x - k.x) * s / 2.0f;
        k.inX = k.x - back;
        k.outX = k.x + ahead;
        for (uint32_t c = 0; c < C; ++c) {
            const float slope = (K::y(n, c) - K::y(p, c)) / (n.x - p.x);
            K::inY(k, c) = K::y(k, c) - back * slope;
            K::outY(k, c) = K::y(k, c) + ahead * slope;
        }
    }
    // The end keys come after the loop because they read or overwrite handles that it sets on
    // their neighbours.
    Key& first = out[0];
    first.inX = first.x;
    for (uint32_t c = 0; c < C; ++c) K::inY(first, c) = K::y(first, c);
    // Both handles of the added segment are collapsed, so it is straight between two equal values
    // and therefore constant.
    if (addStart) {
        first.outX = first.x;
        for (uint32_t c = 0; c < C; ++c) K::outY(first, c) = K::y(first, c);
        if (d > 1) {
            Key& second = out[1];
            second.inX = second.x;
            for (uint32_t c = 0; c < C; ++c) K::inY(second, c) = K::y(second, c);
        }
    } else if (d < 3) {
        first.outX = first.x;
        for (uint32_t c = 0; c < C; ++c) K::outY(first, c) = K::y(first, c);
    } else {
        const Key& second = out[1];
        // The end handle goes s/2 of the way towards the neighbour's facing handle. With s = 1 and
        // that handle at (0.25, 0.55), a first key at (0, 0) gets (0.125, 0.275).
        first.outX = first.x + (second.inX - first.x) * s / 2.0f;
        for (uint32_t c = 0; c < C; ++c)
            K::outY(first, c) = K::y(first, c) + (K::inY(second, c) - K::y(first, c)) * s / 2.0f;
    }
    Key& last = out[d - 1];
    last.outX = last.x;
    for (uint32_t c = 0; c < C; ++c) K::outY(last, c) = K::y(last, c);
    if (addEnd) {
        if (d > 1) {
            Key& before = out[d - 2];
            before.outX = before.x;
            for (uint32_t c = 0; c < C; ++c) K::outY(before, c) = K::y(before, c);
        }
        last.inX = last.x;
        for (uint32_t c = 0; c < C; ++c) K::inY(last, c) = K::y(last, c);
    } else if (d < 3) {
        last.inX = last.x;
        for (uint32_t c = 0; c < C; ++c) K::inY(last, c) = K::y(last, c);
    } else {
        const Key& before = out[d - 2];
        last.inX = last.x + (before.outX - last.x) * s / 2.0f;
        for (uint32_t c = 0; c < C; ++c)
            K::inY(last, c) = K::y(last, c) + (K::outY(before, c) - K::y(last, c)) * s / 2.0f;
    }
}

// ---- Gradient keys ------------------------------------------------------------------------------
struct GradientKey {
    // The decoded form shared by both storage layouts; grey keys use v[0] and leave the rest zero.
    float x;
    float v[4];
    float bias;
};

// Reads one key from either storage layout. Float keys hold position, channels and an optional
// bias as floats. Packed keys hold a 16-bit position, then four bytes or one 16-bit value, then an
// optional signed 16-bit bias.
struct GradientKeyReader {
    const uint8_t* keys;
    uint32_t channels;
    bool floatForm;
    bool hasBias;
    uint64_t stride;

    GradientKey read(uint32_t i) const {
        GradientKey k{};
        const uint8_t* p = keys + uint64_t{i} * stride;
        if (floatForm) {
            std::memcpy(&k.x, p, 4);
            std::memcpy(k.v, p + 4, 4 * channels);
            if (hasBias) std::memcpy(&k.bias, p + 4 + 4 * channels, 4);
            return k;
        }
        uint16_t pos;
        std::memcpy(&pos, p, 2);
        k.x = static_cast<float>(pos) / 65535.0f;
        // Tracks where the bias starts, which is byte 6 for colour and byte 4 for grey.
        uint64_t at = 2;
        if (channels == 4) {
            for (uint32_t c = 0; c < 4; ++c) k.v[c] = static_cast<float>(p[2 + c]) / 255.0f;
            at += 4;
        } else {
            uint16_t v;
            std::memcpy(&v, p + 2, 2);
            k.v[0] = static_cast<float>(v) / 65535.0f;
            at += 2;
        }
        if (hasBias) {
            int16_t b16;
            std::memcpy(&b16, p + at, 2);
            // Maps the signed range onto -1..1: -32768 gives -1 and 32767 gives 1.
            k.bias = (static_cast<float>(b16) + 32768.0f) / 65535.0f * 2.0f - 1.0f;
        }
        return k;
    }
};

// Writes entry j in the table's own format. Grey integers use the full 0..65535 here, and values
// are not clamped, so callers must pass integer formats values within 0..1.
void storeElement(void* table, uint32_t j, uint32_t lutFormat, const float* v) {
    switch (lutFormat) {
        case LutFormatRgba32F:
            std::memcpy(static_cast<float*>(table) + 4 * j, v, 16);
            break;
        case LutFormatL32F:
            static_cast<float*>(table)[j] = v[0];
            break;
        case LutFormatL16:
            static_cast<uint16_t*>(table)[j] = static_cast<uint16_t>(truncToInt32(v[0] * 65535.0f + 0.5f));
            break;
        default:
            for (uint32_t c = 0; c < 4; ++c)
                static_cast<uint8_t*>(table)[4 * j + c] = static_cast<uint8_t>(truncToInt32(v[c] * 255.0f + 0.5f));
            break;
    }
}

}  // namespace

float solveBezierParameter(float x0, float x1, float x2, float x3, float x, float t0, float tolerance) {
    // Newton's method on x(t) - x, starting from the caller's guess. With evenly spaced points 0,
    // 1/3, 2/3, 1 the derivative is 1, so a search for 0.25 from 0.5 arrives in one step.
    float t = t0;
    for (int i = 0; i < 50; ++i) {
        const float u = 1.0f - t;
        const float err = bezier(x0, x1, x2, x3, t) - x;
        if (std::fabs(err) < tolerance) return t;
        const float D = 3.0f * (x1 - x0) * u * u + 6.0f * (x2 - x1) * u * t + 3.0f * (x3 - x2) * t * t;
        // Where the curve is nearly flat in x the division would throw t far off, so the search
        // restarts from a quarter point instead.
        if (std::fabs(D) >= 1e-4f)
            t = t - err / D;
        else
            t = x >= (x3 - x0) * 0.5f ? 0.75f : 0.25f;
    }
    // After 50 rounds the last estimate is returned even if it is not within tolerance, so the
    // loop always ends.
    return t;
}

void keySlope(const CurveKey4& k0, const CurveKey4& k1, bool* linear, float slopes[4]) {
    segmentSlope<Key4Traits>(k0, k1, linear, slopes);
}

// The table spans 0..1 inclusive: 256 entries give steps of 1/255 and a tolerance of half a step.
// Tables of fewer than two entries are handled apart because the span would be zero or wrap.
void bakeCurveLut1(uint32_t keyCount, const CurveKey* keys, float* out, uint32_t entries) {
    if (entries < 2) {
        // A single entry stands for input 0.
        if (entries == 1) bakeCurve<Key1Traits>(keyCount, keys, out, 1, 1.0f, 0.5f, true);
        return;
    }
    const float span = static_cast<float>(entries - 1);
    bakeCurve<Key1Traits>(keyCount, keys, out, entries, span, 0.5f / span, true);
}

void bakeCurveLut4(uint32_t keyCount, const CurveKey4* keys, float* out) {
    // Fixed at 1024 entries, so out must hold 4096 floats. The two constants are 1/1023 and half
    // of that.
    bakeCurve<Key4Traits>(keyCount, keys, out, 1024, 0.0009775171f, 0.00048875855f, false);
}

void prepareKeys1(const float* keys, float tension, uint32_t keyCount, bool addStart, bool addEnd, CurveKey* out) {
    prepareKeys<Key1Traits>(keys, tension, keyCount, addStart, addEnd, out);
}

void prepareKeys4(const float* keys, float tension, uint32_t keyCount, bool addStart, bool addEnd, CurveKey4* out) {
    prepareKeys<Key4Traits>(keys, tension, keyCount, addStart, addEnd, out);
}

void buildChannelLuts(const NodeParams& params, void* table, uint32_t entries, uint32_t lutFormat) {
    // The local arrays below have this many entries, so a larger request is cut down before
    // anything is written.
    if (entries > kMaxCurveTableEntries) entries = kMaxCurveTableEntries;
    float channels[4][kMaxCurveTableEntries];
    // Grey tables use curve 0 alone. Float entries are baked in place, and 16-bit ones go through
    // a local float array first.
    if (lutFormat == LutFormatL32F || lutFormat == LutFormatL16) {
        const auto* keys = static_cast<const CurveKey*>(params.keys[0]);
        if (lutFormat == LutFormatL32F) {
            bakeCurveLut1(params.keyCounts[0], keys, static_cast<float*>(table), entries);
            return;
        }
        bakeCurveLut1(params.keyCounts[0], keys, channels[0], entries);
        for (uint32_t j = 0; j < entries; ++j) static_cast<uint16_t*>(table)[j] = quantise16(channels[0][j]);
        return;
    }
    // Colour nodes hold five curves; anything shorter bakes identity ramps.
    const bool colour = params.curveCount >= 5;
    for (uint32_t c = 0; c < 4; ++c)
        bakeCurveLut1(colour ? params.keyCounts[c + 1] : 0, static_cast<const CurveKey*>(colour ? params.keys[c + 1] : nullptr),
                      channels[c], entries);
    float master[kMaxCurveTableEntries];
    // A master curve without keys is skipped, as it would be the identity anyway.
    const bool hasMaster = params.curveCount >= 1 && params.keyCounts[0] > 0;
    if (hasMaster) bakeCurveLut1(params.keyCounts[0], static_cast<const CurveKey*>(params.keys[0]), master, entries);
    if (lutFormat == LutFormatRgba8) {
        // The master is turned into a byte-to-byte table, so a channel's quantised result can
        // index it directly.
        uint8_t masterBytes[256];
        if (hasMaster)
            for (uint32_t j = 0; j < 256; ++j) masterBytes[j] = quantiseByte(j < entries ? master[j] : master[entries - 1]);
        auto* bytes = static_cast<uint8_t*>(table);
        for (uint32_t j = 0; j < entries; ++j)
            for (uint32_t c = 0; c < 4; ++c) {
                uint8_t b = quantiseByte(channels[c][j]);
                // The channel curve comes first and the master is applied to its result. The
                // fourth channel is left out.
                if (hasMaster && c < 3) b = masterBytes[b];
                bytes[4 * j + c] = b;
            }
        return;
    }
    if (hasMaster)
        for (uint32_t c = 0; c < 3; ++c) {
            // Since lo starts at 0 and hi at 1, the range is at least 1 wide and the division
            // below cannot be by zero.
            float lo = 0.0f, hi = 1.0f;
            for (uint32_t j = 0; j < entries; ++j) {
                lo = channels[c][j] < lo ? channels[c][j] : lo;
                hi = channels[c][j] > hi ? channels[c][j] : hi;
            }
            const bool unit = lo >= 0.0f && hi <= 1.0f;
            const float last = static_cast<float>(entries - 1);
            for (uint32_t j = 0; j < entries; ++j) {
                const float v = channels[c][j];
                // Values beyond 0..1 are mapped from lo..hi onto the master and back. With a range
                // of -0.5..1.5, a value of 0.5 lands on entry 512 of 1024, and the master's result
                // r becomes 2r - 0.5.
                const float pos = unit ? v * last + 0.5f : (v - lo) / (hi - lo) * last + 0.5f;
                uint32_t i = static_cast<uint32_t>(truncToInt32(pos)) & 0xFFFF;
                if (i >= entries) i = entries - 1;
                channels[c][j] = unit ? master[i] : (hi - lo) * master[i] + lo;
            }
        }
    auto* floats = static_cast<float*>(table);
    for (uint32_t j = 0; j < entries; ++j)
        for (uint32_t c = 0; c < 4; ++c) floats[4 * j + c] = channels[c][j];
}

bool bakeLinearLut(const NodeParams& params, void* table, uint32_t lutFormat) {
    const uint32_t channels = (lutFormat == LutFormatRgba8 || lutFormat == LutFormatRgba32F) ? 4 : 1;
    // The table's channel count must agree with the node type, because the keys are laid out for
    // that type.
    if ((channels == 4) != nodeTypeIsColor(params.nodeType) || !params.keys[0]) return false;
    GradientKeyReader reader;
    reader.keys = static_cast<const uint8_t*>(params.keys[0]);
    reader.channels = channels;
    // The key layout follows the node's settings, not the table format, so a float table can be
    // baked from packed keys.
    reader.floatForm = params.floatBake || params.gradientKind == 2;
    reader.hasBias = params.gradientKind == 1;
    reader.stride = reader.floatForm ? 4 * (1 + channels + (reader.hasBias ? 1 : 0))
                                     : 2 + (channels == 4 ? 4 : 2) + (reader.hasBias ? 2 : 0);
    const bool smooth = params.gradientKind == 1;
    // With no keys, the one key the record still holds stands for the last.
    const uint32_t count = params.keyCount;
    // The walk starts from the first key's value placed at 0, so entries before that key are
    // filled with a constant.
    GradientKey prev = reader.read(0);
    prev.x = 0.0f;
    // The next entry still to be written. It moves forward only, so no entry is written twice.
    uint32_t c = 0;
    // The extra round repeats the last key at position 2, beyond the table, which fills the
    // remaining entries with its value.
    for (uint32_t k = 0; k <= count; ++k) {
        GradientKey cur = reader.read(k < count ? k : (count ? count - 1 : 0));
        if (k == count) cur.x = 2.0f;
        // A key at the position of the one before is skipped, as the span would have no width to
        // divide by; of several keys at one position, the first counts.
        if (cur.x == prev.x || isNan(cur.x) || isNan(prev.x)) continue;
        // Negative positions compare as large unsigned values: the key fills
        // the rest of the table.
        uint32_t o = static_cast<uint32_t>(truncToInt32(cur.x * 1023.0f));
        if (o > 1023) o = 1023;
        if (o >= c) {
            const float denom = (cur.x - prev.x) * 1023.0f;
            for (uint32_t j = c; j <= o; ++j) {
                const float F = (static_cast<float>(j) - prev.x * 1023.0f) / denom;
                float v[4] = {0, 0, 0, 0};
                if (smooth) {
                    // The left key's bias bends the fraction before it is eased. Bias 0 leaves F
                    // as it is, while bias 1 gives F squared, so 0.5 becomes 0.25. The easing then
                    // has zero slope at both keys; an A of 0.25 yields 0.15625.
                    const float A = F * (1.0f + prev.bias * (F - 1.0f));
                    for (uint32_t ch = 0; ch < channels; ++ch)
                        v[ch] = prev.v[ch] + (cur.v[ch] - prev.v[ch]) * (A * A) * (3.0f - 2.0f * A);
                } else {
                    for (uint32_t ch = 0; ch < channels; ++ch) v[ch] = prev.v[ch] + (cur.v[ch] - prev.v[ch]) * F;
                }
                storeElement(table, j, lutFormat, v);
            }
            c = o + 1;
        }
        // This happens even when the key filled no entry, so the next span starts from the nearest
        // key on its left.
        prev = cur;
    }
    return true;
}

}  // namespace quorvelin
