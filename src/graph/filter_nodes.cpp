// Filter node executors: blur, directional blur, warps, control blur, emboss,
// normal map, sharpen and distance. Each fills its kernel jobs completely and
// queues them in order through temporary images; none waits for pixels.
#include <cmath>
#include <cstring>

#include "core/context.h"
#include "core/pixel_pool.h"
#include "graph/executor_support.h"
#include "graph/handle.h"
#include "graph/image_ops.h"
#include "graph/kernel_dispatch.h"
#include "graph/node_executors.h"
#include "graph/node_records.h"
#include "kernels/filter/column_blur.h"
#include "kernels/filter/directional_warp.h"
#include "kernels/filter/emboss.h"
#include "kernels/filter/gradient_line_blur.h"
#include "kernels/filter/gradient_warp.h"
#include "kernels/filter/jump_flood.h"
#include "kernels/filter/normal_map.h"
#include "kernels/filter/sharpen.h"
#include "kernels/filter/shear_lines.h"
#include "kernels/filter/sheared_blur.h"
#include "kernels/image/resample.h"

namespace quorvelin {

namespace {

// Base opcodes. Most have KernelVariantIndex of the output format added before use; the normal
// map, jump flood seed, pass and distance opcodes and the L16 expansion are complete as they
// stand. Neighbouring families such as 0x104 and 0x108, or 0xF1C and 0xF20, lie four apart, so a
// variant index of 4 would run into the next family.
constexpr uint32_t kColumnBlurLongOpcode = 0x104;
constexpr uint32_t kColumnBlurShortOpcode = 0x108;
constexpr uint32_t kShearBlurLongOpcode = 0x400;
constexpr uint32_t kShearBlurShortOpcode = 0x404;
constexpr uint32_t kShearLinesOpcode = 0x1900;
constexpr uint32_t kShearByOnePixelOpcode = 0x1904;
constexpr uint32_t kTransposeTilesOpcode = 0xF1C;
constexpr uint32_t kCopyTileOpcode = 0xF20;
constexpr uint32_t kEmbossOpcode = 0x200;
constexpr uint32_t kNormalMapL16Opcode = 0xD00;
constexpr uint32_t kNormalMapL32FOpcode = 0xD01;
constexpr uint32_t kSharpenOpcode = 0x1300;
constexpr uint32_t kGradientWarpOpcode = 0x1000;
constexpr uint32_t kDirectionalWarpOpcode = 0x1100;
constexpr uint32_t kGradientLineBlurOpcode = 0x1400;
constexpr uint32_t kJumpFloodSeedOpcode = 0x1B00;
constexpr uint32_t kJumpFloodPassOpcode = 0x1B01;
constexpr uint32_t kJumpFloodDistanceL16Opcode = 0x1B02;
constexpr uint32_t kJumpFloodDistanceL32FOpcode = 0x1B03;
constexpr uint32_t kJumpFloodNearestValueOpcode = 0x1B04;
constexpr uint32_t kExpandL16ToRgba8Opcode = 0x704;

constexpr float kPi = 3.1415927f;
// 1/32767 as the float the integer paths scale by.
constexpr float kInverseL16One = 3.0518509e-5f;

// One turn is the full circle, so 0.25 gives about 1.5708.
float turnsToRadians(float turns) { return 2.0f * kPi * turns; }

// NaN counts as 0.
float maxZero(float x) { return x > 0.0f ? x : 0.0f; }

// A set bit marks an axis that does not wrap: bit 0 is x, bit 1 is y. The whole word is
// complemented, so a tiling of 1 gives 0xFFFFFFFE, and code that wants one axis has to mask the
// result.
uint32_t notTiling(const NodeParams* p) { return ~p->tiling; }

// Exchanges bits 0 and 1 and keeps the rest, so 1 becomes 2 and 3 stays 3. Needed when a
// transposed image makes x run down the columns.
uint32_t swapAxisBits(uint32_t t) { return (t & ~3u) | ((t & 1u) << 1) | ((t >> 1) & 1u); }

// The self-comparison fails for NaN, so NaN is treated like zero; infinities pass.
bool isNumberNonZero(float x) { return x == x && x != 0.0f; }

// The grey format a float or integer output reads its maps in.
uint8_t mapFormatFor(uint8_t outputFormat) { return isFloatFormat(outputFormat) ? PixelFormatL32F : PixelFormatL16; }

// Affine resampling through the matrix, with the given edge flags.
bool queueResampling(QuorvelinHandle* handle, TiledImage* output, TiledImage* input, const ResampleMatrix& matrix,
                     uint32_t edgeFlags) {
    // A null job is passed on instead of being handled here, so callers have one bool to look at.
    // This relies on queueImageJob reporting failure for null, as do the other executors.
    KernelJob* job = newAffineResampleJob(handle, output, input, matrix);
    if (job) job->edgeFlags = edgeFlags;
    return queueImageJob(handle, job);
}

// For kernels that need no parameters and no edge flags; nothing is written to the job after it is
// created.
bool queueJob(QuorvelinHandle* handle, uint32_t opcode, TiledImage* output, TiledImage* input) {
    return queueImageJob(handle, newKernelJob(handle->context, opcode, output, input, nullptr, nullptr));
}

// Output (x, y) is the source at (y, x): tile by tile, the same pixels as
// nearest-sample resampling through the swapped matrix would give.
bool queueTranspose(QuorvelinHandle* handle, TiledImage* output, TiledImage* input) {
    // The variant comes from the output alone, so both images must share a format, and the output
    // must have the input's log2 sizes swapped.
    return queueJob(handle, kTransposeTilesOpcode + KernelVariantIndex(output->format), output, input);
}

// Blur radius along one axis of log2 size n, in 1/256 pixel, at most half the
// axis; NaN gives 0.
uint32_t blurRadius(uint32_t n, float factor, float intensity) {
    // The product is already in 1/256 pixel, and 127.5 takes off about half a pixel. With n = 8,
    // factor 1 and intensity 10 it is 2560 - 127.5 = 2432.5, stored as 2432, or 9.5 pixels.
    const float r = factor * intensity * static_cast<float>(1u << n) - 127.5f;
    // Half of 2^n pixels times 256 is 2^(n+7); for n = 8 that is 32768, or 128 pixels.
    const float cap = static_cast<float>(1u << (n + 7));
    // Written as a negated test so that NaN leaves here together with negative values, before the
    // conversion to unsigned.
    if (!(r > 0.0f)) return 0;
    return static_cast<uint32_t>(truncToInt32(r < cap ? r : cap));
}

bool queueColumnBlur(QuorvelinHandle* handle, TiledImage* output, TiledImage* input, uint32_t r, uint32_t edges) {
    // A radius of 256 is one whole pixel; from there on the long kernel is used, below it the
    // short one. Blurring runs down columns, so bit 1 of the edge flags is the one the callers
    // set.
    const uint32_t opcode =
        (r >= 256 ? kColumnBlurLongOpcode : kColumnBlurShortOpcode) + KernelVariantIndex(output->format);
    KernelJob* job = newKernelJob(handle->context, opcode, output, input, nullptr, nullptr);
    if (job) {
        job->edgeFlags = edges;
        setBlurRadius(job, r);
    }
    return queueImageJob(handle, job);
}

// The node's image and its first input at the node's size and format; false,
// holding neither, when either cannot be had.
bool newOutputAndInput(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance,
                       TiledImage** output, TiledImage** input) {
    *output = newNodeImage(context, instance);
    *input = *output ? getNodeInput(handle, instance, 0) : nullptr;
    // The input is tested alone because it is also null when the output could not be made. In that
    // case the release below is given a null image.
    if (*input) return true;
    releaseImage(&handle->pixelPool, *output);
    return false;
}

// newOutputAndInput, then input 1 in the grey format the output reads its
// maps in; a required map that cannot be had gives false, holding nothing.
bool newOutputInputAndMap(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance,
                          bool mapRequired, TiledImage** output, TiledImage** input, TiledImage** map) {
    // On failure here both images are already released and the map pointer has not been written,
    // so callers must not release anything.
    if (!newOutputAndInput(context, handle, instance, output, input)) return false;
    *map = getNodeInputAs(handle, instance, 1, mapFormatFor((*output)->format));
    // With an optional map, true can come back with a null map, and the caller passes that null on
    // to its job.
    if (*map || !mapRequired) return true;
    releaseAll(&handle->pixelPool, {*input, *output});
    return false;
}

}  // namespace

// ---- Blur ---------------------------------------------------------------------------------

TiledImage* executeBlurNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    // The blur is separable and the kernel works down columns, so the image is blurred vertically,
    // transposed, blurred again and transposed back. That makes four jobs, each reading what the
    // one before it writes, so their order must stay.
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage *output, *input;
    if (!newOutputAndInput(context, handle, instance, &output, &input)) return nullptr;
    const uint8_t f = output->format;
    const uint32_t w = output->log2Width, h = output->log2Height;
    TiledImage* a = newTiledImage(context, w, h, f);
    // The transposed images have width and height swapped.
    TiledImage* b = newTiledImage(context, h, w, f);
    TiledImage* c = newTiledImage(context, h, w, f);
    bool ok = a && b && c;
    // The chain of ok tests stops at the first failure, so no later job is queued on an image that
    // could not be prepared.
    ok = ok && queueColumnBlur(handle, a, input, blurRadius(h, p->factorY, p->intensity), notTiling(p) & 2);
    ok = ok && queueTranspose(handle, b, a);
    // After the transpose x runs down the columns, so the radius uses the width, and tiling bit 0
    // decides edge bit 1.
    ok = ok && queueColumnBlur(handle, c, b, blurRadius(w, p->factorX, p->intensity), (p->tiling & 1) ? 0 : 2);
    ok = ok && queueTranspose(handle, output, c);
    // The temporaries are released once the jobs are queued, not once the pixels exist. On failure
    // some of them can be null here.
    releaseAll(pool, {input, a, b, c});
    return resultOrDrop(pool, ok, output);
}

// ---- Directional blur ---------------------------------------------------------------------

namespace {

// The ways to blur along a line. AxisAligned is a plain column blur and Short a sheared blur under
// one pixel long, neither needing a shear undone. OnePixel shears the input, blurs columns and
// shears back. The other two use the long sheared blur and then straighten its result, by shifting
// lines or by affine resampling.
enum class DirectionalCase { AxisAligned, Short, OnePixel, LineUnshear, AffineUnshear };

// Describes the blur as if it ran mostly down columns. When horizontal is set, x and y trade
// places, and the sizes, tiling bits and slope are all given in that swapped frame.
struct DirectionalFrame {
    bool horizontal;
    uint32_t major, minor;  // log2 sizes of the blurred axis and the cross axis
    uint32_t tiling;        // in the frame: bit 0 the cross axis, bit 1 the blurred axis
    uint32_t length;        // 1/256 pixel
    float slope;            // pixels across per pixel along
    bool exact;             // one pixel per pixel to 16.16
    DirectionalCase route;
};

// False when the blur is shorter than 1e-5 pixel on both axes.
bool directionalFrame(const NodeParams* p, const TiledImage* output, DirectionalFrame* frame) {
    const uint32_t lw = output->log2Width, lh = output->log2Height;
    const float W = static_cast<float>(1u << lw), H = static_cast<float>(1u << lh);
    const float k = p->intensity / 256.0f;
    const float g = turnsToRadians(p->angle);
    // Extents are fractions of the axis, with half a pixel taken off before the angle is applied,
    // so the subtraction cannot flip the sign. At width 256, intensity 10, factor 1 and angle 0, x
    // is 9.5/256 and px is 9.5 pixels.
    const float x = maxZero(k * p->factorX - 0.5f / W) * std::cos(g);
    const float y = maxZero(k * p->factorY - 0.5f / H) * std::sin(g);
    const float px = std::fabs(x * W), py = std::fabs(y * H);
    // The negated comparisons make a NaN extent count as too short.
    if (!(px >= 1e-5f) && !(py >= 1e-5f)) return false;

    DirectionalFrame& d = *frame;
    // Compares fractions of the axes, not pixels, so on a non-square image the major axis can be
    // the one with fewer pixels. A tie goes to vertical.
    d.horizontal = std::fabs(x) > std::fabs(y);
    d.major = d.horizontal ? lw : lh;
    d.minor = d.horizontal ? lh : lw;
    d.tiling = d.horizontal ? swapAxisBits(p->tiling) : p->tiling;
    const float along = d.horizontal ? px : py;
    // The length stops one pixel short of half the axis: for major 8 that is 127 pixels, stored as
    // 32512.
    const float halfAxis = static_cast<float>(1u << d.major) / 2.0f - 1.0f;
    d.length = static_cast<uint32_t>(truncToInt32((along < halfAxis ? along : halfAxis) * 256.0f));

    d.slope = 0.0f;
    // Both parts must be nonzero, which rules out a division by zero; otherwise the slope stays 0
    // and the blur counts as axis aligned.
    if (x != 0.0f && y != 0.0f) {
        const float minorPart = d.horizontal ? y : x, majorPart = d.horizontal ? x : y;
        // The power of two turns a ratio of fractions into a ratio of pixels. For a horizontal
        // blur on 1024 by 256 with x = 0.04 and y = 0.01 it is 0.25 * 2^(8-10) = 0.0625, matching
        // 2.56 pixels across per 40.96 along.
        d.slope = (minorPart / majorPart) * std::ldexp(1.0f, static_cast<int>(d.minor) - static_cast<int>(d.major));
    }
    // A slope under 1/65536 becomes zero in 16.16, so it is handled as no slope at all.
    const bool axisAligned = !(px >= 1e-5f) || !(py >= 1e-5f) || truncToInt32(d.slope * 65536.0f) == 0;
    d.exact = std::trunc(std::fabs(static_cast<double>(d.slope)) * 65536.0 + 0.5) == 65536.0;
    // The order matters: the first two routes need no unshearing, so they are settled before
    // tiling is looked at. If the cross axis wraps, sheared lines can be shifted back in place; if
    // not, the affine route with its wider image is taken. The one-pixel shear also asks for a
    // square frame and a grey format.
    if (axisAligned)
        d.route = DirectionalCase::AxisAligned;
    else if (d.length < 256)
        d.route = DirectionalCase::Short;
    else if (d.tiling & 1)
        d.route = d.exact && d.major == d.minor && !isColorFormat(output->format) ? DirectionalCase::OnePixel
                                                                                  : DirectionalCase::LineUnshear;
    else
        d.route = DirectionalCase::AffineUnshear;
    return true;
}

// The forward and return shears must get opposite directions. For a slope of 1 the forward call
// passes true and the return call false; for -1 it is the reverse.
bool queueOnePixelShear(QuorvelinHandle* handle, TiledImage* output, TiledImage* input, bool direction) {
    KernelJob* job = newKernelJob(handle->context, kShearByOnePixelOpcode + KernelVariantIndex(output->format), output,
                                  input, nullptr, nullptr);
    if (job) jobParams<ShearParams>(job)->direction = direction ? 1 : 0;
    return queueImageJob(handle, job);
}

}  // namespace

// Brings the image into the blur's frame, blurs it there, then undoes the transpose or shear on
// the way into the output. The ok flag carries a failure past the remaining queueing steps, while
// the releases still run.
TiledImage* executeDirectionalBlurNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage *output, *input;
    if (!newOutputAndInput(context, handle, instance, &output, &input)) return nullptr;
    DirectionalFrame d;
    // With nothing to blur the input itself becomes the result. Ownership goes to the caller, so
    // it must not be released here.
    if (!directionalFrame(p, output, &d)) {
        releaseImage(pool, output);
        return input;
    }
    const uint8_t f = output->format;
    const uint32_t v = KernelVariantIndex(f);
    const float s = d.slope;
    bool ok = true;

    // The working input: transposed so that the blur runs down columns, or
    // sheared by one pixel per row.
    TiledImage* working = input;
    // At a slope of one pixel per pixel either axis can serve as the blurred one, so this route
    // does not transpose even when the frame is horizontal.
    if (d.route == DirectionalCase::OnePixel) {
        working = newTiledImage(context, input->log2Width, input->log2Height, f);
        ok = working && queueOnePixelShear(handle, working, input, s > 0.0f);
    } else if (d.horizontal) {
        working = newTiledImage(context, input->log2Height, input->log2Width, f);
        ok = working && queueTranspose(handle, working, input);
    }
    // When the input doubles as the working image it is still to be read, and its release is left
    // to the one after the blur.
    if (working != input) releaseImage(pool, input);

    // A vertical blur that needs no unshearing is already in its final position, so it writes the
    // output directly and saves an image.
    const bool intoOutput =
        !d.horizontal && (d.route == DirectionalCase::AxisAligned || d.route == DirectionalCase::Short);
    // Adding 1 to the log2 size doubles the width. Slope times 2^major is at most 2^minor in
    // magnitude, so a sheared column drifts sideways by no more than one frame width and fits in
    // the doubled image.
    const uint32_t blurredWidth = d.minor + (d.route == DirectionalCase::AffineUnshear ? 1 : 0);
    TiledImage* blurred = intoOutput ? output : newTiledImage(context, blurredWidth, d.major, f);
    if (blurred != output) ok = ok && blurred;
    if (ok) {
        // For OnePixel the earlier shear has stood the diagonal upright. The length counts pixels
        // along the major axis, which a sideways shear leaves unchanged, so it is used as it is.
        if (d.route == DirectionalCase::AxisAligned || d.route == DirectionalCase::OnePixel) {
            ok = queueColumnBlur(handle, blurred, working, d.length, ~d.tiling & 2);
        } else {
            const uint32_t opcode =
                (d.route == DirectionalCase::Short ? kShearBlurShortOpcode : kShearBlurLongOpcode) + v;
            KernelJob* job = newKernelJob(context, opcode, blurred, working, nullptr, nullptr);
            if (job) {
                // These are the frame's tiling bits, already swapped for a horizontal blur,
                // because the working image is transposed too.
                job->edgeFlags = ~d.tiling;
                setShearBlurParams(job, d.length, s);
            }
            ok = queueImageJob(handle, job);
        }
    }
    releaseImage(pool, working);

    if (ok && blurred != output) {
        // Reached when the blur went to a temporary image. For the first two routes that means a
        // horizontal blur, so a transpose is all that remains.
        switch (d.route) {
            case DirectionalCase::AxisAligned:
            case DirectionalCase::Short:
                ok = queueTranspose(handle, output, blurred);
                break;
            case DirectionalCase::OnePixel:
                // NaN shears towards 1, as a negative slope does.
                ok = queueOnePixelShear(handle, output, blurred, !(s >= 0.0f));
                break;
            case DirectionalCase::LineUnshear: {
                KernelJob* job = newKernelJob(context, kShearLinesOpcode + v, output, blurred, nullptr, nullptr);
                if (job) {
                    ShearParams* sp = jobParams<ShearParams>(job);
                    // The negated slope in 16.16 undoes the shear: 0.25 gives -16384.
                    sp->slope = truncToInt32(-s * 65536.0f);
                    // The output is in image orientation while the blurred image is in the
                    // frame's, so this job also has to undo the transpose; no separate one
                    // follows.
                    sp->transposed = d.horizontal ? 1 : 0;
                }
                ok = queueImageJob(handle, job);
                break;
            }
            case DirectionalCase::AffineUnshear: {
                // A positive slope would push sampling left of the image, so a whole frame width
                // is added. With minor 8, major 9 and slope 0.5, row 511 shifts by -255.5 and the
                // 256 brings it back to 0.5 or more.
                const float K = truncToInt32(s * 65536.0f) > 0 ? static_cast<float>(1u << d.minor) : 0.0f;
                // The horizontal matrix is the other one with its x and y coefficients exchanged,
                // so unshearing and transposing happen in one resampling.
                const ResampleMatrix m = d.horizontal ? ResampleMatrix{-s, 1, 0, K + s / 2.0f, 1, 0, 0, 0}
                                                      : ResampleMatrix{1, -s, 0, K + s / 2.0f, 0, 1, 0, 0};
                ok = queueResampling(handle, output, blurred, m, d.exact ? 0u : uint32_t{EdgeFlagBilinear});
                break;
            }
        }
    }
    // The output must survive when it was blurred into directly.
    if (blurred != output) releaseImage(pool, blurred);
    return resultOrDrop(pool, ok, output);
}

// ---- Directional warp, control blur, warp ------------------------------------------------

TiledImage* executeDirectionalWarpNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    // The map is optional here, so the job can be queued with a null one.
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage *output, *source, *map;
    if (!newOutputInputAndMap(context, handle, instance, false, &output, &source, &map)) return nullptr;
    const uint8_t f = output->format;
    KernelJob* job =
        newKernelJob(context, kDirectionalWarpOpcode + KernelVariantIndex(f), output, source, map, nullptr);
    if (job) {
        job->edgeFlags = notTiling(p);
        const float g = turnsToRadians(p->angle);
        const float W = static_cast<float>(1u << source->log2Width), H = static_cast<float>(1u << source->log2Height);
        // Intensity is in 1/256 of the axis: at width 1024, intensity 16, factor 1 and angle 0, dx
        // is 64 pixels.
        float dx = p->intensity * std::cos(g) * p->factorX * W / 256.0f;
        float dy = p->intensity * std::sin(g) * p->factorY * H / 256.0f;
        // Integer outputs read an L16 map, where 32767 stands for 1, so the scale is divided by
        // that; a full map value then moves as far as it does with a float map.
        if (!isFloatFormat(f)) {
            dx *= kInverseL16One;
            dy *= kInverseL16One;
        }
        DirectionalWarpParams* dp = jobParams<DirectionalWarpParams>(job);
        // Displacements are handed over in 1/65536 pixel but kept as floats, so small per-unit
        // steps are not rounded away.
        dp->displacementX = dx * 65536.0f;
        dp->displacementY = dy * 65536.0f;
    }
    output = submitOrDrop(handle, job, output);
    // Inputs are released whether or not the job was queued; submitOrDrop has dealt with the
    // output.
    releaseAll(pool, {source, map});
    return output;
}

// Unlike the directional warp this needs its map, so a missing one ends the node with null.
TiledImage* executeControlBlurNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage *output, *image, *map;
    if (!newOutputInputAndMap(context, handle, instance, true, &output, &image, &map)) return nullptr;
    const uint8_t f = output->format;
    KernelJob* job =
        newKernelJob(context, kGradientLineBlurOpcode + KernelVariantIndex(f), output, image, map, nullptr);
    if (job) {
        job->edgeFlags = notTiling(p);
        const float d = isFloatFormat(f) ? 0.335f : 1.5894572e-6f;
        const float wi = static_cast<float>(1u << image->log2Width), hi = static_cast<float>(1u << image->log2Height);
        const float wm = static_cast<float>(1u << map->log2Width), hm = static_cast<float>(1u << map->log2Height);
        const float g = turnsToRadians(p->angle);
        GradientLineBlurParams* gp = jobParams<GradientLineBlurParams>(job);
        // The scales multiply the image's size by the map's, and the two can differ, so each is
        // read from its own image.
        gp->scaleX = p->intensity * p->factorX * (wi * d * wm);
        gp->scaleY = p->intensity * p->factorY * (hi * d * hm);
        // The angle goes in as cosine and sine and is not folded into the scales, as the
        // directional warp does.
        gp->cosAngle = std::cos(g);
        gp->sinAngle = std::sin(g);
    }
    output = submitOrDrop(handle, job, output);
    releaseAll(pool, {image, map});
    return output;
}

// Displaces the source by a grey height input. The output is dropped if that input cannot be had,
// while zero intensity gives a copy.
TiledImage* executeWarpNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage *output, *source;
    if (!newOutputAndInput(context, handle, instance, &output, &source)) return nullptr;
    const uint8_t f = output->format;
    const uint32_t v = KernelVariantIndex(f);
    KernelJob* job = nullptr;
    TiledImage* height = nullptr;
    // Zero or NaN intensity skips the height request altogether, so a missing height does not
    // matter then.
    if (isNumberNonZero(p->intensity)) {
        height = getNodeInputAs(handle, instance, 1, mapFormatFor(f));
        if (height) {
            job = newKernelJob(context, kGradientWarpOpcode + v, output, source, height, nullptr);
            if (job) {
                job->edgeFlags = notTiling(p);
                const float ws = static_cast<float>(1u << source->log2Width);
                const float hs = static_cast<float>(1u << source->log2Height);
                const float wh = static_cast<float>(1u << height->log2Width);
                const float hh = static_cast<float>(1u << height->log2Height);
                float kx = wh * ws * p->intensity * p->factorX;
                float ky = hh * hs * p->intensity * p->factorY;
                // The integer scale is 2^-19. With both images 256 wide, intensity 8 and factor 1,
                // the product is 2^19 and the gain becomes 1.
                if (!isFloatFormat(f)) {
                    kx *= 0x1p-19f;
                    ky *= 0x1p-19f;
                }
                GradientWarpParams* gp = jobParams<GradientWarpParams>(job);
                gp->gainX = kx;
                gp->gainY = ky;
            }
        }
    } else {
        // The node still owes an image of its own, so the source is copied unchanged.
        job = newKernelJob(context, kCopyTileOpcode + v, output, source, nullptr, nullptr);
    }
    output = submitOrDrop(handle, job, output);
    // The height is null on the copy path, so releaseAll must accept null entries.
    releaseAll(pool, {source, height});
    return output;
}

// ---- Emboss, normal map, sharpen ----------------------------------------------------------

namespace {

// trunc(floor(x) + 0.5), the emboss light's quantiser.
int32_t quantiseLight(float x) { return truncToInt32(std::floor(x) + 0.5f); }

uint32_t packRgb8(const float* c, bool inverted) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t b = static_cast<uint32_t>(truncToInt32(clampUnit(c[i]) * 255.0f + 0.5f));
        word |= (inverted ? 255 - b : b) << (8 * i);
    }
    return word;
}

// Each format has its own layout inside EmbossParams, and the member filled must match the kernel
// variant picked from the same format. The light is the angle's direction scaled by intensity,
// factor and the height image's size over 256, so a 1024 wide height contributes a factor of 4.
void fillEmbossParams(KernelJob* job, const NodeParams* p, uint8_t format, const TiledImage* height) {
    const float g = turnsToRadians(p->angle);
    const float m = std::cos(g) * p->intensity * p->factorX * std::ldexp(1.0f, static_cast<int>(height->log2Width) - 8);
    const float o =
        std::sin(g) * p->intensity * p->factorY * std::ldexp(1.0f, static_cast<int>(height->log2Height) - 8);
    const float* hi = p->highlightColor;
    const float* sh = p->shadowColor;
    switch (pixelFormatCode(format)) {
        case PixelFormatL16: {
            // The integer kernel gets a unit direction, and the strength taken out of it here goes
            // into the two gains instead.
            const float l = std::sqrt(m * m + o * o);
            // The mask keeps the two's complement low half, so a negative component does not spill
            // into the upper copy. The quantiser is not symmetric: 32767.0 stays 32767, but
            // -32767.0 becomes -32766.
            const uint32_t ux = static_cast<uint32_t>(quantiseLight(m / l * 32767.0f)) & 0xFFFF;
            const uint32_t uy = static_cast<uint32_t>(quantiseLight(o / l * 32767.0f)) & 0xFFFF;
            EmbossL16Params* e = &jobParams<EmbossParams>(job)->l16;
            // The same 16 bits are put in both halves of the word: 0x3FFF becomes 0x3FFF3FFF.
            e->lightX = ux | ux << 16;
            e->lightY = uy | uy << 16;
            e->highlightGain = 2.0f * l * hi[0];
            // The gain grows as the shadow colour darkens: black gives the full 2l and white gives
            // 0.
            e->shadowGain = 2.0f * l * (1.0f - sh[0]);
            break;
        }
        case PixelFormatRgba8: {
            EmbossRgba8Params* e = &jobParams<EmbossParams>(job)->rgba8;
            // Here the strength stays in the light, in steps of 1/256, and the colours travel as
            // packed bytes.
            e->lightX = quantiseLight(m * 256.0f);
            e->lightY = quantiseLight(o * 256.0f);
            e->highlightColor = packRgb8(hi, false);
            e->shadowComplement = packRgb8(sh, true);
            break;
        }
        case PixelFormatL32F: {
            EmbossL32FParams* e = &jobParams<EmbossParams>(job)->l32f;
            e->lightX = m;
            e->lightY = o;
            e->highlightGain = hi[0];
            e->shadowGain = 1.0f - sh[0];
            e->clampToUnit = 0;
            break;
        }
        default: {
            EmbossRgba32FParams* e = &jobParams<EmbossParams>(job)->rgba32f;
            for (uint32_t i = 0; i < 4; ++i) e->highlightGain[i] = hi[i];
            for (uint32_t i = 0; i < 3; ++i) e->shadowGain[i] = 1.0f - sh[i];
            // Alpha gets no shadow gain, although its highlight gain is taken from the colour.
            e->shadowGain[3] = 0.0f;
            e->lightX = m;
            e->lightY = o;
            // Of the two float layouts this one can ask for clamping, when the node's format
            // selector is FormatSelector16; the grey one sets it to 0.
            e->clampToUnit = isSelector16(p) ? 1 : 0;
            break;
        }
    }
}

}  // namespace

// The height must be present, since its size scales the light.
TiledImage* executeEmbossNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage *output, *image, *height;
    if (!newOutputInputAndMap(context, handle, instance, true, &output, &image, &height)) return nullptr;
    const uint8_t f = output->format;
    KernelJob* job = newKernelJob(context, kEmbossOpcode + KernelVariantIndex(f), output, image, height, nullptr);
    if (job) {
        job->edgeFlags = notTiling(p);
        fillEmbossParams(job, p, f, height);
    }
    output = submitOrDrop(handle, job, output);
    releaseAll(pool, {image, height});
    return output;
}

// The height is read as grey rather than in the node's format, so the shared input helpers do not
// fit and the images are fetched one by one here.
TiledImage* executeNormalMapNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage* output = newNodeImage(context, instance);
    if (!output) return nullptr;
    const bool floatOutput = isFloatFormat(output->format);
    TiledImage* height = getNodeInputAs(handle, instance, 0, floatOutput ? PixelFormatL32F : PixelFormatL16);
    if (!height) {
        releaseImage(pool, output);
        return nullptr;
    }
    KernelJob* job = newKernelJob(context, floatOutput ? kNormalMapL32FOpcode : kNormalMapL16Opcode, output, height,
                                  nullptr, nullptr);
    if (job) {
        job->edgeFlags = notTiling(p);
        const bool floatHeight = pixelFormatCode(height->format) == PixelFormatL32F;
        // Brings an L16 height, where 32767 is 1, to the same slope scale as a float height.
        const float e = floatHeight ? p->intensity : p->intensity * kInverseL16One;
        const float W = static_cast<float>(1u << height->log2Width), H = static_cast<float>(1u << height->log2Height);
        float dy = H * p->factorY / 256.0f;
        // Both fields must be set for the flip; it changes the sign of the y slope and leaves x
        // alone.
        if (p->flipY && p->flipYGiven) dy = -dy;
        NormalMapParams* np = jobParams<NormalMapParams>(job);
        // Both slope scales come out negative for positive settings. At width 1024 with a float
        // height and factor 1, this one is -4 times the intensity.
        np->slopeScaleX = W * p->factorX * e * (-1.0f / 256.0f);
        np->slopeScaleY = -(e * dy);
        np->zOffset = 128.5f;
        np->componentScale = 127.0f;
        if (floatHeight) {
            // The two kernels take opposite senses: with the option set the float mask is all
            // ones, while the integer mask below is zero.
            np->alphaMask = p->alphaOption ? ~0u : 0u;
        } else {
            // Option 0 gives 0x7FFF in each half of the word, and option 1 gives 0.
            const uint32_t half = (32767u - p->alphaOption * 32767u) & 0xFFFF;
            np->alphaMask = half | half << 16;
        }
    }
    output = submitOrDrop(handle, job, output);
    releaseImage(pool, height);
    return output;
}

// The input is fetched before an output is made, because with zero or NaN intensity it is returned
// as the result and ownership passes to the caller. A missing input leaves by the same line as
// null.
TiledImage* executeSharpenNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage* input = getNodeInput(handle, instance, 0);
    if (!input || !isNumberNonZero(p->intensity)) return input;
    TiledImage* output = newNodeImage(context, instance);
    if (!output) {
        releaseImage(pool, input);
        return nullptr;
    }
    const uint8_t f = output->format;
    KernelJob* job = newKernelJob(context, kSharpenOpcode + KernelVariantIndex(f), output, input, nullptr, nullptr);
    if (job) {
        job->edgeFlags = notTiling(p);
        // RGBA8 has its own parameter layout, built by a helper from the plain products; the other
        // formats take twice the product.
        if (pixelFormatCode(f) == PixelFormatRgba8) {
            *jobParams<SharpenParamsRgba8>(job) =
                sharpenParamsRgba8(p->intensity * p->factorX, p->intensity * p->factorY);
        } else {
            SharpenParams* sp = jobParams<SharpenParams>(job);
            sp->strengthX = 2.0f * p->intensity * p->factorX;
            sp->strengthY = 2.0f * p->intensity * p->factorY;
            // Clamping applies to four-channel float images with FormatSelector16, and to no other
            // format.
            sp->clampToUnit = pixelFormatCode(f) == PixelFormatRgba32F && isSelector16(p) ? 1 : 0;
        }
    }
    output = submitOrDrop(handle, job, output);
    releaseImage(pool, input);
    return output;
}

// ---- Distance -----------------------------------------------------------------------------

TiledImage* executeDistanceNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    // Runs a jump flood: a seed pass marks positions from the mask, further passes spread the
    // nearest seed, and a last pass turns seeds into distances or into the second input's value at
    // the nearest seed.
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage* output = newNodeImage(context, instance);
    if (!output) return nullptr;
    const uint8_t f = output->format;
    const bool floatOutput = isFloatFormat(f);
    const uint32_t lw = output->log2Width, lh = output->log2Height;
    // The seed pass reads the mask at output positions and stores them as seeds.
    TiledImage* mask = getNodeInputAs(handle, instance, 0, floatOutput ? PixelFormatL32F : PixelFormatL16);
    // The second input's pixels go to the output as they are, so it is read in the output's
    // format.
    TiledImage* value = p->hasSecondInput ? getNodeInputAs(handle, instance, 1, f) : nullptr;
    // Two seed images, because each pass reads one and writes the other.
    TiledImage* seeds[2] = {newTiledImage(context, lw, lh, PixelFormatRgba8),
                            newTiledImage(context, lw, lh, PixelFormatRgba8)};
    // A missing second input is an error only if the node says it has one.
    bool ok = mask && seeds[0] && seeds[1] && (!p->hasSecondInput || value);

    JumpFloodParams common{};
    // The inversion is kept to the two axis bits; a set bit marks an axis that does not wrap.
    common.clampBits = (p->tiling ^ 3u) & 3u;
    // A zero or NaN factor would spoil the division below, so a small one takes its place.
    const float fx = isNumberNonZero(p->factorX) ? p->factorX : 1e-4f;
    const float fy = isNumberNonZero(p->factorY) ? p->factorY : 1e-4f;
    // At width 256 and factor 1 the scale is 1; at 1024 it is 0.25.
    common.scaleX = 256.0f / (static_cast<float>(1u << lw) * fx);
    common.scaleY = 256.0f / (static_cast<float>(1u << lh) * fy);
    common.falloffDistance = p->maxDistance;
    common.falloffFlag = p->falloffOn;
    common.metric = static_cast<int32_t>(p->metric);
    // Each job gets its own copy of the shared parameters. The pass number is set after the copy,
    // which would otherwise overwrite it with 0.
    auto queuePass = [&](uint32_t opcode, TiledImage* out, TiledImage* in1, TiledImage* in2, uint32_t pass) {
        KernelJob* job = newKernelJob(context, opcode, out, in1, in2, nullptr);
        if (job) {
            JumpFloodParams* jp = jobParams<JumpFloodParams>(job);
            *jp = common;
            jp->pass = pass;
        }
        return queueImageJob(handle, job);
    };

    ok = ok && queuePass(kJumpFloodSeedOpcode, seeds[0], mask, nullptr, 1);
    // The longer axis sets the number of passes.
    const uint32_t n = lw > lh ? lw : lh;
    // Passes 2 to n - 1 run here, so n = 8 gives six of them, i from 0 to 5. Adding 3 to i, not
    // subtracting it from n, keeps the unsigned test right when n is below 3.
    for (uint32_t i = 0; ok && i + 3 <= n; ++i)
        ok = queuePass(kJumpFloodPassOpcode, seeds[(i + 1) & 1], seeds[i & 1], nullptr, i + 2);
    // Picks the seed image written last: for n = 8 that is seeds[0]. Below 2 no spreading pass ran
    // and n - 2 would wrap, so seeds[0] is named directly; for n = 1 the wrapped value would
    // select the unwritten image.
    TiledImage* finalSeeds = seeds[n >= 2 ? (n - 2) & 1 : 0];
    if (ok && value) {
        ok = queuePass(kJumpFloodNearestValueOpcode + KernelVariantIndex(f), output, finalSeeds, value, n);
    } else if (ok) {
        const bool grey = !isColorFormat(f);
        // The distance kernels write grey, so a colour output needs a grey image in between,
        // converted or expanded afterwards.
        TiledImage* g = grey ? output : newTiledImage(context, lw, lh, floatOutput ? PixelFormatL32F : PixelFormatL16);
        ok = g && queuePass(floatOutput ? kJumpFloodDistanceL32FOpcode : kJumpFloodDistanceL16Opcode, g, finalSeeds,
                            nullptr, n);
        if (ok && !grey)
            ok = floatOutput ? convertFormatJob(handle, output, g)
                             : queueJob(handle, kExpandL16ToRgba8Opcode, output, g);
        // A grey output is written directly and must be kept; a temporary is released here even
        // when a job failed.
        if (g != output) releaseImage(pool, g);
    }
    // Shared by success and failure, so some entries can be null.
    releaseAll(pool, {mask, value, seeds[0], seeds[1]});
    return resultOrDrop(pool, ok, output);
}

}  // namespace quorvelin
