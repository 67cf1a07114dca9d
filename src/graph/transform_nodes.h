// Helpers of the affine transform and flat colour executors.
#pragma once

#include <cstdint>

#include "graph/node_instance.h"

namespace quorvelin {

struct KernelJob;
struct NodeParams;
struct TiledImage;

// Offsets 0 and a matrix of +-1 on one diagonal and 0 on the other (identity,
// flips, transposes, quarter turns); exact comparisons.
bool isUnitAxisTransform(const NodeParams* params);
// The source mip level a transform from (sw, sh) to (dw, dh) log2 sides
// samples at: log2 of the longer source gradient in pixels per output pixel,
// in steps of 1/512 rounded to an integer; 0 when there is no gradient.
int32_t computeTransformMipLevel(const float matrix[4], uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh);
// The border colour of a resampling job, in the output format, at the head of
// its parameter area. Integer channels saturate to their range.
void setJobBackground(uint8_t format, const NodeParams* params, KernelJob* job);
// One colour in every pixel of an image whose pixels are allocated.
void fillWithColor(TiledImage* output, const float* color, uint8_t formatSelector);
// The node's image with pool pixels, filled with the colour; null when
// either cannot be had.
TiledImage* newFilledNodeImage(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance,
                               const float* color, uint8_t formatSelector);

}  // namespace quorvelin
