// Baking of curve and gradient keys into lookup tables, on the calling thread.
#pragma once

#include <cstdint>

#include "graph/node_records.h"

namespace quorvelin {

// A key point with its incoming and outgoing Bezier handle points.
struct CurveKey {
    float x, y, inX, inY, outX, outY;
};
static_assert(sizeof(CurveKey) == kCurveKeyBytes, "CurveKey is six floats");

// One position and handle x coordinates shared by R, G, B and A.
struct CurveKey4 {
    float x, inX, outX;
    float y[4], inY[4], outY[4];
};
static_assert(sizeof(CurveKey4) == 60, "CurveKey4 is fifteen floats");

// Element format of a baked table. Bit 0 one channel, bit 2 four channels,
// bit 3 16 bits or more, bit 4 float.
enum LutFormat : uint32_t {
    LutFormatRgba8 = 4,
    LutFormatL16 = 9,
    LutFormatL32F = 25,
    LutFormatRgba32F = 28,
};

constexpr uint32_t kGradientTableEntries = 1024;
constexpr uint32_t kMaxCurveTableEntries = 1024;

// The t at which the cubic Bezier with control x coordinates x0..x3 reaches x.
float solveBezierParameter(float x0, float x1, float x2, float x3, float x, float t0, float tolerance);

// Linear test and per-channel slopes of the segment k0 to k1.
void keySlope(const CurveKey4& k0, const CurveKey4& k1, bool* linear, float slopes[4]);

// Keys may lie unaligned in the blob; they are read bytewise. `entries` is 2
// to 1024.
void bakeCurveLut1(uint32_t keyCount, const CurveKey* keys, float* out, uint32_t entries);
// 1024 entries of four floats.
void bakeCurveLut4(uint32_t keyCount, const CurveKey4* keys, float* out);

// Smooth gradient keys: `keys` holds keyCount (x, value) pairs, or (x, R, G,
// B, A) groups for prepareKeys4; the output holds keyCount + addStart + addEnd
// keys (two when keyCount is 0).
void prepareKeys1(const float* keys, float tension, uint32_t keyCount, bool addStart, bool addEnd, CurveKey* out);
void prepareKeys4(const float* keys, float tension, uint32_t keyCount, bool addStart, bool addEnd, CurveKey4* out);

// The curve node's tables: `entries` elements of the format (256 for
// LutFormatRgba8, else 1024).
void buildChannelLuts(const NodeParams& params, void* table, uint32_t entries, uint32_t lutFormat);

// The gradient map's linear and biased smooth-step tables of 1024 elements.
// False, with nothing written, when the format's channel count is not the
// node's (its keys were checked at load for the node's own layout).
bool bakeLinearLut(const NodeParams& params, void* table, uint32_t lutFormat);

}  // namespace quorvelin
