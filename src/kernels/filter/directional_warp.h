// Kernel family 17: the directional warp. Every pixel samples the source
// bilinearly at its own position moved along one fixed direction, by an amount
// that a grey map gives pixel by pixel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvelin {

struct KernelTask;

constexpr uint32_t KernelFamilyDirectionalWarp = 17;

// At the head of the job: the source displacement per unit of map value, in
// 1/65536 pixel.
struct DirectionalWarpParams {
    float displacementX;
    float displacementY;
};
static_assert(sizeof(DirectionalWarpParams) == 8, "DirectionalWarpParams layout");
static_assert(offsetof(DirectionalWarpParams, displacementY) == 4, "DirectionalWarpParams layout");

// What the set-up writes behind the parameters; the tiles read it in place of
// the job's edge flags.
struct DirectionalWarpSetup {
    uint32_t edgeWord;   // the job's edge flags
    uint32_t clampWord;  // their two no-wrap bits: non-zero when an axis clamps
};
constexpr uint32_t kDirectionalWarpSetupOffset = sizeof(DirectionalWarpParams);
static_assert(sizeof(DirectionalWarpSetup) == 8, "DirectionalWarpSetup layout");

// Output and input 1 in the entry's format; input 2 the map (grey 16-bit for
// the integer entries, grey float for the float ones). A missing map, or one
// that is not of the output's size and that format, moves nothing.
void directionalWarpL16(KernelTask* task);
void directionalWarpL32F(KernelTask* task);
void directionalWarpRgba8(KernelTask* task);
void directionalWarpRgba32F(KernelTask* task);

void registerKernelsFamily17();

}  // namespace quorvelin
