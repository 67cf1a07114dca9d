// Kernel family 27: nearest seed and distance by jump flooding. A seed pass
// records seeds from a mask, propagation passes spread them at halving steps
// between two seed images, and a final pass turns the nearest seed into a
// distance falloff or into a second input's value at the seed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvelin {

struct KernelTask;
struct KernelJob;

constexpr uint32_t KernelFamilyJumpFlood = 27;
constexpr uint32_t kJumpFloodSeedEntry = 0;
constexpr uint32_t kJumpFloodPassEntry = 1;
constexpr uint32_t kJumpFloodDistanceEntry = 2;      // + 0 grey 16-bit, + 1 grey float
constexpr uint32_t kJumpFloodNearestValueEntry = 4;  // + KernelVariantIndex of the output

// A seed image pixel without a seed holds this in both coordinates.
constexpr uint16_t kNoSeed = 0x7fff;

enum DistanceMetric : int32_t {
    DistanceMetricEuclidean = 0,
    DistanceMetricManhattan = 1,
    DistanceMetricChebyshev = 2,  // and every other value
};

// The executor's parameter block, the same for every pass of a node but the
// pass number.
struct JumpFloodParams {
    uint32_t clampBits;  // bit 0: x does not wrap, bit 1: y does not wrap
    uint32_t pass;       // 1 seed pass, 2 to n - 1 propagation, n final
    float scaleX;        // 256 / (width * x factor)
    float scaleY;
    float falloffDistance;
    uint32_t falloffFlag;  // non-zero: nearest values fade with the distance
    int32_t metric;        // DistanceMetric
};
static_assert(sizeof(JumpFloodParams) == 28, "JumpFloodParams is seven words");
static_assert(offsetof(JumpFloodParams, pass) == 4 && offsetof(JumpFloodParams, scaleX) == 8 &&
                  offsetof(JumpFloodParams, falloffDistance) == 16 && offsetof(JumpFloodParams, metric) == 24,
              "JumpFloodParams layout");

// What the set-up derives from input 1 and the parameters, behind them in the
// job's parameter region.
struct JumpFloodScratch {
    uint32_t xMask, yMask;  // TiledStepMasks of input 1
    uint32_t log2Width;
    uint16_t stepX, stepY;
    // Tiled offsets for the masked add of the neighbour groups: -sy', -sx',
    // +sx', +sy' with sx' = max(sx, 4), sy' = max(sy, 2).
    uint32_t offsetUp, offsetLeft, offsetRight, offsetDown;
    float scaleX, scaleY;
    uint32_t widthMask, heightMask;
    uint32_t wrapWidth, wrapHeight;  // 0 on an axis that does not wrap
    float falloffGain;               // 32767 / falloff distance
    uint32_t valueMask;              // 0x7fff without the falloff flag, else 0
    int32_t metric;
    // 0 when the job's operands do not suit its entry (nothing is written);
    // for the seed pass 1 for a grey 16-bit mask, 2 for a grey float mask.
    uint32_t runMode;
};
static_assert(sizeof(JumpFloodScratch) == 72, "JumpFloodScratch layout");
static_assert(offsetof(JumpFloodScratch, stepX) == 12 && offsetof(JumpFloodScratch, offsetUp) == 16 &&
                  offsetof(JumpFloodScratch, scaleX) == 32 && offsetof(JumpFloodScratch, widthMask) == 40 &&
                  offsetof(JumpFloodScratch, wrapWidth) == 48 && offsetof(JumpFloodScratch, falloffGain) == 56 &&
                  offsetof(JumpFloodScratch, metric) == 64,
              "JumpFloodScratch layout");

constexpr uint32_t kJumpFloodScratchOffset = 32;

// The set-up shared by the eight entries; reads only image records.
void jumpFloodSetup(void* setupArea, const KernelJob* job);
const JumpFloodScratch* jumpFloodScratch(const KernelJob* job);

void jumpFloodSeed(KernelTask* task);
void jumpFloodPass(KernelTask* task);
void jumpFloodDistanceL16(KernelTask* task);
void jumpFloodDistanceL32F(KernelTask* task);
void jumpFloodNearestValueL16(KernelTask* task);
void jumpFloodNearestValueL32F(KernelTask* task);
void jumpFloodNearestValueRgba8(KernelTask* task);
void jumpFloodNearestValueRgba32F(KernelTask* task);

void registerKernelsFamily27();

}  // namespace quorvelin
