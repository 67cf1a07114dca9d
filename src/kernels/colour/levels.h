// Kernel family 10: levels curves per channel.
#pragma once

#include <cstdint>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyLevels = 10;

// At the start of the parameter image's pixels (input 3).
struct LevelsParams {
    float inLow[4];
    float inHigh[4];
    float midtone[4];
    float outLow[4];
    float outHigh[4];
    int32_t clamp;        // non-zero: the normalised input to [0, 1]
    int32_t outputClamp;  // non-zero: results to [0, 1] (RGBA float entries)
};
static_assert(sizeof(LevelsParams) == 88, "LevelsParams layout");

void levelsL16(KernelTask* task);
void levelsL32F(KernelTask* task);
void levelsRgba8(KernelTask* task);
void levelsRgba32F(KernelTask* task);
void levelsLinearL16(KernelTask* task);
void levelsLinearL32F(KernelTask* task);
void levelsLinearRgba8(KernelTask* task);
void levelsLinearRgba32F(KernelTask* task);
void levelsUnclampedL16(KernelTask* task);

void registerKernelsFamily10();

// Four-lane power approximation; odd in x. Exposed for its tests.
void fastPow4(const float x[4], const float e[4], float out[4]);

}  // namespace quorvelin
