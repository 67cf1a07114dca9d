// Affine transform and flat colour node executors.
#include "graph/transform_nodes.h"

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
#include "kernels/image/resample.h"

namespace quorvelin {

namespace {

// Both opcodes are bases. The executor adds the kernel variant of the output format to the tile
// copy base.
constexpr uint32_t kResampleAffineOpcode = 0xF00;
constexpr uint32_t kCopyTileOffsetOpcode = 0xF24;

bool isUnit(float v) { return v == 1.0f || v == -1.0f; }
// The finiteness test comes first because floor of an infinity equals itself and would otherwise
// pass as an integer.
bool isInteger(float v) { return std::isfinite(v) && std::floor(v) == v; }
uint32_t minU(uint32_t a, uint32_t b) { return a < b ? a : b; }

// A resampling job from source into output through the given matrix.
bool queueResampleJob(QuorvelinHandle* handle, TiledImage* output, TiledImage* source, const ResampleMatrix& matrix,
                      uint32_t edgeFlags, const NodeParams* params) {
    // A null job is not handled here. It goes on to queueImageJob, whose result is what callers
    // test.
    KernelJob* job = newAffineResampleJob(handle, output, source, matrix);
    if (job) {
        job->edgeFlags = edgeFlags;
        setJobBackground(output->format, params, job);
    }
    return queueImageJob(handle, job);
}

}  // namespace

bool isUnitAxisTransform(const NodeParams* p) {
    // A NaN offset compares unequal to 0 and so rejects the transform, while -0.0 passes.
    if (p->offset[0] != 0.0f || p->offset[1] != 0.0f) return false;
    const float* m = p->matrix;
    const bool diagonal = isUnit(m[0]) && m[1] == 0.0f && m[2] == 0.0f && isUnit(m[3]);
    const bool antiDiagonal = m[0] == 0.0f && isUnit(m[1]) && isUnit(m[2]) && m[3] == 0.0f;
    return diagonal || antiDiagonal;
}

// Scales each matrix entry by the ratio of source to output side, so that (ax, bx) is the gradient
// of source x and (ay, by) that of source y, in pixels. Sides are log2 values, hence the exponent
// differences in ldexp. The result is negative for an enlargement, and the executor clamps it.
int32_t computeTransformMipLevel(const float matrix[4], uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
    const int sx = static_cast<int>(sw), sy = static_cast<int>(sh);
    const int ux = static_cast<int>(dw), uy = static_cast<int>(dh);
    const float ax = matrix[0] * std::ldexp(1.0f, sx - ux);
    const float bx = matrix[2] * std::ldexp(1.0f, sx - uy);
    const float ay = matrix[1] * std::ldexp(1.0f, sy - ux);
    const float by = matrix[3] * std::ldexp(1.0f, sy - uy);
    const float gx = ax * ax + bx * bx;
    const float gy = ay * ay + by * by;
    const float g = gx > gy ? gx : gy;
    // Written as a negated comparison so that a NaN gradient also yields level 0 and never reaches
    // the logarithm.
    if (!(g > 0.0f)) return 0;
    // 1.442695 is 1/ln 2, and g is a squared length, so log2(g) * 512 counts 1024 steps per level;
    // adding 512 before the shift rounds to the nearest. With an identity matrix from log2 sides
    // 10 to 8, ax is 4, g is 16, steps is 2048 and the level is 2.
    const int32_t steps = truncToInt32(std::log(g) * 1.442695f * 512.0f + 0.5f);
    return (steps + 512) >> 10;
}

// The format must be that of the job's output, since it decides how many border bytes are written
// and how they are encoded. No half is added before truncSaturated, unlike the L16 case of
// fillWithColor.
void setJobBackground(uint8_t format, const NodeParams* params, KernelJob* job) {
    const float* c = params->borderColor;
    uint8_t* border = jobParams<ResampleParams>(job)->border;
    switch (pixelFormatCode(format)) {
        case PixelFormatRgba8: {
            // The first channel lands in the lowest byte and the fourth in the highest.
            uint32_t word = 0;
            for (uint32_t i = 0; i < 4; ++i)
                word |= static_cast<uint32_t>(truncSaturated(c[i] * 255.0f, 255)) << (8 * i);
            std::memcpy(border, &word, 4);
            break;
        }
        case PixelFormatL32F:
            std::memcpy(border, c, 4);
            break;
        case PixelFormatRgba32F:
            std::memcpy(border, c, 16);
            break;
        default: {
            // The 16-bit value is repeated in both halves of the word: 0x7fff becomes 0x7fff7fff.
            const uint32_t v = static_cast<uint32_t>(truncSaturated(c[0] * 32767.0f, 32767));
            const uint32_t word = v | v << 16;
            std::memcpy(border, &word, 4);
            break;
        }
    }
}

// Runs in stages: return the input if nothing changes, convert its format, resize or pre-reduce
// it, then queue one final job into the output. The function owns one reference to the current
// working image, held in input or source, and one to the output. Each early exit has to give back
// what is held at that point.
TiledImage* executeAffineTransformNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    const float* m = p->matrix;

    TiledImage* input = nodeInputImage(instance, 0);
    if (!input) return nullptr;
    // This reference belongs to the function, so the releases below do not take away the one the
    // input node holds. On the shortcut return it passes to the caller.
    retainImage(input);
    const bool unit = isUnitAxisTransform(p);
    const bool identity = unit && m[0] == 1.0f && m[1] == 0.0f && m[2] == 0.0f && m[3] == 1.0f;
    // The high four bits of sizeByte are the log2 width and the low four the log2 height: 0xA9
    // means 1024 by 512.
    const bool sameSize = (p->sizeByte >> 4) == input->log2Width && (p->sizeByte & 15) == input->log2Height;
    const bool sameFormat = nodeImageFormat(p) == input->format;
    // An explicit mip level other than 0 rules the shortcut out, because the image must still be
    // reduced even when size and format match.
    if (identity && sameSize && sameFormat && (p->hasMipLevel == 0 || p->mipLevel == 0)) return input;

    TiledImage* output = newNodeImage(context, instance);
    if (!output) {
        releaseImage(pool, input);
        return nullptr;
    }
    const uint8_t f = output->format;
    const uint32_t variant = KernelVariantIndex(f);
    bool ok = true;
    // Conversion comes first so that every later intermediate, and the tile copy variant, can use
    // the one format f.
    if (input->format != f) {
        TiledImage* converted = newTiledImage(context, input->log2Width, input->log2Height, f);
        ok = converted && convertFormatJob(handle, converted, input);
        releaseImage(pool, input);
        input = converted;
    }
    if (!ok) {
        releaseImage(pool, input);
        releaseImage(pool, output);
        return nullptr;
    }

    // The tiling bits are inverted: a set bit allows wrapping, while edges carries the no-wrap
    // sense. Tiling 3 contributes 0 and tiling 0 contributes both bits.
    uint32_t edges = ((p->tiling ^ 3u) & 3u) | (p->bilinear ? EdgeFlagBilinear : 0u);
    TiledImage* source = nullptr;
    float fx = 1.0f, fy = 1.0f;

    if (unit) {
        // An explicit mip level on a unit-axis transform drops both no-wrap flags, whatever the
        // tiling bits say.
        if (p->mipLevel != 0 && p->hasMipLevel) edges &= ~uint32_t{EdgeFlagNoWrapX | EdgeFlagNoWrapY};
        // For a unit matrix, a zero first entry means the other diagonal is in use, so x and y
        // change places.
        const bool swaps = m[0] == 0.0f;
        // Sides that are exactly exchanged, such as log2 8 by 6 into 6 by 8, need no resize before
        // the axis mapping.
        const bool plainTranspose =
            swaps && input->log2Width == output->log2Height && input->log2Height == output->log2Width;
        if (!p->hasMipLevel && p->bilinear && !sameSize && !plainTranspose) {
            // A filtered unit-axis transform with a size change: a power-of-two
            // resize, then (unless it is the identity) the axis mapping.
            TiledImage* target =
                identity ? output
                         : newTiledImage(context, swaps ? output->log2Height : output->log2Width,
                                         swaps ? output->log2Width : output->log2Height, f);
            // The target has the output's sides in source orientation, so the axis mapping that
            // follows is one pixel to one pixel. With swapped axes and an output of log2 9 by 7,
            // it is 7 by 9.
            ok = target && resizeImagePow2(handle, target, input, edges);
            releaseImage(pool, input);
            input = nullptr;
            if (!ok) {
                // For the identity the target is the output itself, and this test keeps it from
                // being released twice.
                if (target != output) releaseImage(pool, target);
                releaseImage(pool, output);
                return nullptr;
            }
            if (target == output) return output;
            // A source set here skips the pre-reduction below, and fx and fy stay 1.
            source = target;
        }
    }

    if (!source) {
        // Minification: pre-reduce so that the resampler never skips texels.
        const uint32_t sw = input->log2Width, sh = input->log2Height;
        int32_t level;
        if (p->hasMipLevel) {
            level = p->mipLevel;
        } else {
            level = computeTransformMipLevel(m, sw, sh, output->log2Width, output->log2Height);
            level = level < 0 ? 0 : (level > 15 ? 15 : level);
        }
        const uint32_t longer = sw > sh ? sw : sh;
        // Past the log2 of the longer side the content is a single pixel, so further levels would
        // change nothing.
        const uint32_t c = static_cast<uint32_t>(level) < longer ? static_cast<uint32_t>(level) : longer;
        // Ownership moves from input to source, and from here on only source is released.
        source = input;
        input = nullptr;
        if (c > 0) {
            // F counts the levels reached by really shrinking the image, which stops when a side
            // gets down to 16 pixels, log2 4. The inner minimum keeps the unsigned subtraction
            // from wrapping on smaller sides. For log2 sides 6 by 5 and c = 4, F is min(4, min(2,
            // 1)) = 1.
            const uint32_t F = minU(c, minU(sw - minU(sw, 4), sh - minU(sh, 4)));
            if (F > 0) {
                TiledImage* reduced = newTiledImage(context, sw - F, sh - F, f);
                ok = reduced && resizeImagePow2(handle, reduced, source, edges | EdgeFlagBilinear);
                releaseImage(pool, source);
                source = reduced;
            }
            // Testing ok before the body matters: after a failed step source may be null, and the
            // body reads its sides.
            for (uint32_t k = F; ok && k < c; ++k) {
                // Resampled levels keep their size and hold the halved
                // content repeated.
                TiledImage* next = newTiledImage(context, source->log2Width, source->log2Height, f);
                ResampleMatrix halving{};
                // An axis whose content is already one pixel, k having reached its log2 side,
                // keeps scale 1 while the other goes on halving.
                halving.m00 = k < sw ? 2.0f : 1.0f;
                halving.m11 = k < sh ? 2.0f : 1.0f;
                ok = next && queueResampleJob(handle, next, source, halving, edges | EdgeFlagBilinear, p);
                releaseImage(pool, source);
                source = next;
            }
            if (!ok) {
                releaseImage(pool, source);
                releaseImage(pool, output);
                return nullptr;
            }
            const uint32_t cw = minU(c, sw), ch = minU(c, sh);
            // The halvings that did not shrink the image are made up for here, so that only one
            // copy of the repeated content is addressed. In the 6 by 5 example with c = 4 and F =
            // 1, fx is 1/8: the reduced image is 32 pixels wide and its content 4, which is 64 /
            // 16.
            fx = std::ldexp(1.0f, -static_cast<int>(cw - minU(cw, F)));
            fy = std::ldexp(1.0f, -static_cast<int>(ch - minU(ch, F)));
        }
    }

    const float Ws = std::ldexp(1.0f, source->log2Width) * fx;
    const float Hs = std::ldexp(1.0f, source->log2Height) * fy;
    const float Wd = std::ldexp(1.0f, output->log2Width);
    const float Hd = std::ldexp(1.0f, output->log2Height);
    // Maps output pixel positions to source pixel positions. The matrix is stored by columns, so
    // m[0] and m[2] feed source x and m[1] and m[3] source y. The 0.5 terms keep the image centre
    // fixed: a horizontal flip at width 256 gives m00 = -1 and tx = 256, taking centre 0.5 to
    // 255.5.
    ResampleMatrix a{};
    a.m00 = m[0] * Ws / Wd;
    a.m01 = m[2] * Ws / Hd;
    a.tx = (0.5f - (m[0] + m[2]) / 2.0f + p->offset[0]) * Ws;
    a.m10 = m[1] * Hs / Wd;
    a.m11 = m[3] * Hs / Hd;
    a.ty = (0.5f - (m[1] + m[3]) / 2.0f + p->offset[1]) * Hs;

    // Every output pixel centre on a source pixel centre: no filtering needed.
    if ((edges & EdgeFlagBilinear) && isInteger(a.m00) && isInteger(a.m01) && isInteger(a.m10) && isInteger(a.m11) &&
        isInteger((a.m00 + a.m01 + 1.0f) / 2.0f + a.tx) && isInteger((a.m10 + a.m11 + 1.0f) / 2.0f + a.ty))
        edges &= ~uint32_t{EdgeFlagBilinear};

    // Tiles are 16 pixels a side. An offset of 0.25 at width 256 is 64 pixels, four tiles, and
    // qualifies; 8 pixels would not. The magnitude tests run before the integer conversion and
    // also turn away NaN.
    const float offsetX = std::floor(a.tx), offsetY = std::floor(a.ty);
    // Only offsets that are whole tiles and fit the parameter words.
    const bool wholeTiles = std::fabs(offsetX) < 2147483648.0f && std::fabs(offsetY) < 2147483648.0f &&
                            truncToInt32(offsetX) % 16 == 0 && truncToInt32(offsetY) % 16 == 0;
    // The tile copy job is given offsets but no matrix, edge flags or border colour, so it
    // replaces the resampler only when none of these would matter.
    if (edges == 0 && a.m00 == 1.0f && a.m01 == 0.0f && a.m10 == 0.0f && a.m11 == 1.0f && wholeTiles) {
        KernelJob* job = newKernelJob(context, kCopyTileOffsetOpcode + variant, output, source, nullptr, nullptr);
        if (job) *jobParams<TileOffsetParams>(job) = TileOffsetParams{truncToInt32(offsetX), truncToInt32(offsetY)};
        ok = queueImageJob(handle, job);
    } else {
        ok = queueResampleJob(handle, output, source, a, edges, p);
    }
    releaseImage(pool, source);
    if (!ok) {
        releaseImage(pool, output);
        return nullptr;
    }
    return output;
}

// Fills every pixel of an image that has its pixels with one colour,
// quantised for the image's format; float colours are clamped only under
// FormatSelector16.
void fillWithColor(TiledImage* output, const float* c, uint8_t formatSelector) {
    switch (pixelFormatCode(output->format)) {
        case PixelFormatL16:
            // Clamping before the scale keeps the top value in range: 1.0 gives 32767.5, which
            // truncates to 32767.
            fillImage(output, static_cast<uint32_t>(truncToInt32(clampUnit(c[0]) * 32767.0f + 0.5f)));
            break;
        case PixelFormatRgba8:
            fillImage(output, packRgba8(c));
            break;
        case PixelFormatL32F: {
            // The float's bit pattern is passed unchanged, and this format is not clamped whatever
            // the selector says.
            uint32_t bits;
            std::memcpy(&bits, &c[0], 4);
            fillImage(output, bits);
            break;
        }
        default: {
            float pixel[4];
            const bool clamp = (formatSelector & 15) == FormatSelector16;
            for (uint32_t i = 0; i < 4; ++i) pixel[i] = clamp ? clampUnit(c[i]) : c[i];
            // Each pixel takes 16 bytes and all get the same value, so a linear pass suffices
            // whatever the tile layout.
            auto* out = static_cast<uint8_t*>(output->pixels);
            const uint64_t count = imagePixelCount(output);
            for (uint64_t i = 0; i < count; ++i) std::memcpy(out + i * 16, pixel, 16);
            break;
        }
    }
}

// The fill is done directly rather than by a queued job, so pixels must be allocated before it,
// and the colour is in place on return.
TiledImage* newFilledNodeImage(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance,
                               const float* color, uint8_t formatSelector) {
    PixelPool* pool = &handle->pixelPool;
    TiledImage* output = newNodeImage(context, instance);
    if (!output) return nullptr;
    if (!allocImagePixels(pool, output)) {
        releaseImage(pool, output);
        return nullptr;
    }
    fillWithColor(output, color, formatSelector);
    return output;
}

TiledImage* executeFlatColorNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;
    return newFilledNodeImage(context, handle, instance, p->color, p->formatSelector);
}

}  // namespace quorvelin
