// Colour node executors: blend, levels, hue/saturation/lightness, colour to
// grey, gradient maps, curves and channel shuffle. Each builds its tables and
// parameter images on the calling thread, fills one kernel job completely and
// queues it; none waits for pixels.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "core/context.h"
#include "core/numeric.h"
#include "core/pixel_pool.h"
#include "graph/curve_tables.h"
#include "graph/executor_support.h"
#include "graph/handle.h"
#include "graph/image_ops.h"
#include "graph/kernel_dispatch.h"
#include "graph/node_executors.h"
#include "graph/node_records.h"
#include "kernels/colour/blend.h"
#include "kernels/colour/channel_shuffle.h"
#include "kernels/colour/hsl.h"
#include "kernels/colour/image_gradient_map.h"
#include "kernels/colour/levels.h"
#include "kernels/colour/lookup.h"

namespace quorvelin {

namespace {

// Turns colour nodes into queued kernel work. An executor takes its inputs and output image from
// the graph helpers, picks an opcode from the node's settings and pixel formats, writes the
// settings into the job's parameter block or a small table image, and hands the job over. If an
// image cannot be had, it releases what it holds and returns null. Otherwise it gives up its own
// hold on inputs and tables after queueing and returns the image that will receive the result. The
// gradient map and curve nodes get their tables from the bakers in curve_tables.cpp and adjust
// them to the range the lookup kernel reads.
constexpr uint32_t kPremultipliedOverOpcode = 0xB30;
// Levels adds KernelVariantIndex(format) to one of these three bases, so they must stay at least
// as far apart as there are format variants.
constexpr uint32_t kLevelsCurveOpcode = 0xA00;
constexpr uint32_t kLevelsLinearOpcode = 0xA04;
constexpr uint32_t kLevelsUnclampedOpcode = 0xA08;
constexpr uint32_t kHslPackedOpcode = 0x900;
constexpr uint32_t kHslFloatOpcode = 0x901;
constexpr uint32_t kGradientMapOpcode = 0x700;
constexpr uint32_t kImageGradientMapOpcode = 0x1A00;
constexpr uint32_t kCurveLookupOpcode = 0x1C00;
constexpr uint32_t kImportLinearOpcode = 0x600;
constexpr uint32_t kChannelShuffleOpcode = 0xE00;
constexpr uint32_t kResizeClampEdges = 7;

// 256 x 4 entries, used as a plain array of 1024.
constexpr uint32_t kTableLog2Width = 8;
constexpr uint32_t kTableLog2Height = 2;
// The ramp is 1024 by 16 pixels, which gives one column to each entry of the largest curve table.
constexpr uint32_t kRampLog2Width = 10;
constexpr uint32_t kRampLog2Height = 4;


uint32_t maxU(uint32_t a, uint32_t b) { return a > b ? a : b; }
uint32_t minU(uint32_t a, uint32_t b) { return a < b ? a : b; }





// Float table entries into an integer table: bytes for four channels, 0..32767
// for one.
void quantiseTable(const float* source, TiledImage* table, bool color) {
    // Adding 0.5 before the truncation rounds to nearest: 0.5 becomes 128 as a byte (127.5 + 0.5)
    // and 16384 as a grey entry (16383.5 + 0.5).
    if (color) {
        auto* out = static_cast<uint8_t*>(table->pixels);
        for (uint32_t i = 0; i < 4 * kGradientTableEntries; ++i)
            out[i] = static_cast<uint8_t>(truncToInt32(clampUnit(source[i]) * 255.0f + 0.5f));
    } else {
        auto* out = static_cast<uint16_t*>(table->pixels);
        for (uint32_t i = 0; i < kGradientTableEntries; ++i)
            out[i] = static_cast<uint16_t>(truncToInt32(clampUnit(source[i]) * 32767.0f + 0.5f));
    }
}

// Takes full-range 16-bit entries down to 0..32767, so 65535 becomes 32767. It works in place and
// must run exactly once per table, since a second pass would halve the values again.
void halveEntries(uint16_t* entries, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) entries[i] = static_cast<uint16_t>(entries[i] >> 1);
}

// Copies the bytes instead of casting the pointer, so the key data needs no particular alignment.
float readFloat(const void* base, uint64_t byteOffset) {
    float v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + byteOffset, 4);
    return v;
}

// Smooth keys through Bezier segments into 1024 float entries (four floats
// each for a colour table). False when no scratch memory could be had.
bool bakeSmoothGradient(QuorvelinHandle* handle, const NodeParams* p, bool color, float* out) {
    const uint32_t channels = color ? 4 : 1;
    // A source key is its position followed by one float per channel: 20 bytes for colour, 8 for
    // grey.
    const uint64_t stride = 4 * (1 + channels);
    const uint32_t n = p->keyCount;
    // The curve has to span 0..1, so a first key that is not at 0 or a last key that is not at 1
    // gets an extra key beside it. The n != 0 test keeps the reads off an empty key list.
    const bool addStart = n != 0 && readFloat(p->keys[0], 0) != 0.0f;
    const bool addEnd = n != 0 && readFloat(p->keys[0], (n - 1) * stride) != 1.0f;
    // This must match what prepareKeys writes, because it sizes the scratch memory and bounds the
    // bake. Without keys that is the two ends of an identity ramp.
    const uint32_t count = n == 0 ? 2 : n + (addStart ? 1 : 0) + (addEnd ? 1 : 0);
    // A prepared key holds x, inX and outX plus three floats per channel, which makes 15 for
    // colour and 6 for grey. Three colour keys starting at 0.1 and ending at 1 become four, so 60
    // floats, rounded up to a row of 64.
    const uint64_t floats = uint64_t{color ? 15u : 6u} * count;
    TiledImage* scratch = newWorkImage(handle, ceilLog2(floats), 0, PixelFormatL32F);
    if (!scratch) return false;
    const auto* keys = static_cast<const float*>(p->keys[0]);
    if (color) {
        auto* prepared = static_cast<CurveKey4*>(scratch->pixels);
        prepareKeys4(keys, p->gradientArg, n, addStart, addEnd, prepared);
        bakeCurveLut4(count, prepared, out);
    } else {
        auto* prepared = static_cast<CurveKey*>(scratch->pixels);
        prepareKeys1(keys, p->gradientArg, n, addStart, addEnd, prepared);
        bakeCurveLut1(count, prepared, out, kGradientTableEntries);
    }
    // The bake has finished on this thread and the result lies in out, so the prepared keys are no
    // longer needed.
    releaseImage(&handle->pixelPool, scratch);
    return true;
}

}  // namespace

// ---- Blend ----------------------------------------------------------------------------

TiledImage* executeBlendNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    // The mode is checked before anything is acquired, so that exit has nothing to release.
    // Background and foreground are required; the mask is optional, and the job takes a null in
    // its place.
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    // Modes past the table have no kernel row.
    if (p->blendMode >= kBlendModeCount) return nullptr;
    TiledImage* output = newNodeImage(context, instance);
    if (!output) return nullptr;
    const uint8_t f = output->format;
    const bool color = isColorFormat(f);
    const uint32_t v = KernelVariantIndex(f);
    TiledImage* background = getNodeInput(handle, instance, 0);
    TiledImage* foreground = getNodeInput(handle, instance, 1);
    // The mask is a single channel at the output's kind of precision, float or 16-bit, whatever
    // the colour format is.
    TiledImage* mask = getNodeInputAs(handle, instance, 2, isFloatFormat(f) ? PixelFormatL32F : PixelFormatL16);
    if (!background || !foreground) {
        releaseAll(pool, {background, foreground, mask, output});
        return nullptr;
    }

    const uint32_t flags = p->blendFlags;
    // Bits 5 and 6 of the flags. 0 weights by foreground alpha, 2 composites alpha, 3 picks the
    // premultiplied opcode when the mode is Copy, and 1 adds none of these. Flags of 0x60 give 3.
    const uint32_t alphaMode = (flags >> 5) & 3;
    uint32_t mode = p->blendMode;
    uint32_t opcode;
    if (color) {
        opcode = mode == BlendModeCopy && alphaMode == 3 ? kPremultipliedOverOpcode + v
                                                          : static_cast<uint32_t>(blendOpcodeBase[mode]) + v;
    } else {
        // With a single channel, copying all channels is the same as a plain copy, so both share
        // one table row.
        if (mode == BlendModeCopyAllChannels) mode = BlendModeCopy;
        opcode = static_cast<uint32_t>(blendOpcodeBase[mode]) + v;
    }

    KernelJob* job = newKernelJob(context, opcode, output, background, foreground, mask);
    // A failed job allocation is not an early exit: submitOrDrop still gets the null job and its
    // result replaces output, so the inputs are released on one common path.
    if (job) {
        BlendParams* bp = jobParams<BlendParams>(job);
        const float opacity = clampUnit(p->opacity);
        const uint32_t e = static_cast<uint32_t>(truncToInt32(opacity * 65535.0f + 0.5f));
        bp->opacity = opacity;
        // The rounded 16-bit opacity is stored in both halves of the word. An opacity of 0.5 gives
        // 32768, hence 0x80008000.
        bp->opacity16 = e | e << 16;
        bp->clamp = isSelector16(p) ? 1 : 0;
        uint32_t options = mask ? uint32_t{BlendOptionHasMask} : 0u;
        // The alpha options belong to colour blends that treat alpha apart from the other
        // channels; grey outputs and the copy of all channels get none of them.
        if (color && p->blendMode != BlendModeCopyAllChannels) {
            if (!(flags & kBlendFlagKeepForegroundAlpha)) options |= BlendOptionKeepBackgroundAlpha;
            if (alphaMode == 0) options |= BlendOptionForegroundAlphaWeight;
            if (alphaMode == 2) options |= BlendOptionAlphaComposite;
        }
        if (flags & kBlendFlagClipRect) {
            // The clip rectangle is stored on a scale where 32768 is the full image side, and the
            // shift brings it to pixels. In an output 1024 wide (log2 of 10) the shift is 5, so
            // 16384 becomes column 512. This needs log2 sizes of at most 15.
            const uint32_t sx = 15 - output->log2Width, sy = 15 - output->log2Height;
            bp->clipRect[0] = static_cast<int32_t>(p->clipRect[0] >> sx);
            bp->clipRect[1] = static_cast<int32_t>(p->clipRect[1] >> sy);
            bp->clipRect[2] = static_cast<int32_t>(p->clipRect[2] >> sx);
            bp->clipRect[3] = static_cast<int32_t>(p->clipRect[3] >> sy);
            options |= BlendOptionClipRect;
        } else {
            // Without clipping the rectangle still covers the whole output, so the block holds
            // valid bounds even though the clip option is off.
            bp->clipRect[0] = 0;
            bp->clipRect[1] = 0;
            bp->clipRect[2] = static_cast<int32_t>(1u << output->log2Width);
            bp->clipRect[3] = static_cast<int32_t>(1u << output->log2Height);
        }
        bp->options = options;
    }
    output = submitOrDrop(handle, job, output);
    releaseAll(pool, {background, foreground, mask});
    return output;
}

// ---- Levels ---------------------------------------------------------------------------

TiledImage* executeLevelsNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    // The settings travel in a parameter image instead of the job's own block. It is filled before
    // the job is made and released with the inputs after queueing.
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage* output = newNodeImage(context, instance);
    if (!output) return nullptr;
    const uint8_t f = output->format;
    const bool color = isColorFormat(f), isFloat = isFloatFormat(f);
    TiledImage* input = getNodeInput(handle, instance, 0);
    TiledImage* parameters = newParameterImage(pool);
    if (!input || !parameters) {
        releaseAll(pool, {input, parameters, output});
        return nullptr;
    }

    LevelsParams lp{};
    // Integer outputs cannot hold values outside 0..1, so their ranges are clamped; a colour float
    // output is clamped when its selector is 16. Other float outputs keep ranges beyond 0..1.
    // Midtones are clamped in both cases.
    const bool clampRanges = !isFloat || (color && isSelector16(p));
    auto range = [clampRanges](float x) { return clampRanges ? clampUnit(x) : x; };
    // All four channels are filled for grey as well, although the choice of kernel below then
    // looks at channel 0 alone.
    for (uint32_t c = 0; c < 4; ++c) {
        lp.midtone[c] = clampUnit(p->midtone[c]);
        lp.inLow[c] = range(p->inLow[c]);
        lp.inHigh[c] = range(p->inHigh[c]);
        lp.outLow[c] = range(p->outLow[c]);
        lp.outHigh[c] = range(p->outHigh[c]);
    }
    lp.clamp = static_cast<int32_t>(p->levelsOption);
    lp.outputClamp = color && isSelector16(p) ? 1 : 0;
    std::memcpy(parameters->pixels, &lp, sizeof lp);

    // A midtone of 0.5 is neutral. One channel off that value is enough to need the curve kernels,
    // as a single job handles all channels.
    const bool curved =
        lp.midtone[0] != 0.5f || (color && (lp.midtone[1] != 0.5f || lp.midtone[2] != 0.5f || lp.midtone[3] != 0.5f));
    uint32_t group = curved ? kLevelsCurveOpcode : kLevelsLinearOpcode;
    // Option 0 on an integer output overrides the midtone test: colour takes the curve kernel even
    // with neutral midtones, and grey takes its own opcode group. Float outputs keep the choice
    // made above.
    if (p->levelsOption == 0 && !isFloat) group = color ? kLevelsCurveOpcode : kLevelsUnclampedOpcode;

    TiledImage* work = nullptr;
    if (!isFloat && group == kLevelsCurveOpcode) {
        // The integer curve kernels get a 256 by 4 image in the output's format. Nothing is
        // written to it here; it is passed to the job in the second input slot, which stays null
        // for the other groups.
        work = newWorkImage(handle, kTableLog2Width, kTableLog2Height, f);
        if (!work) {
            releaseAll(pool, {input, parameters, output});
            return nullptr;
        }
    }
    KernelJob* job = newKernelJob(context, group + KernelVariantIndex(f), output, input, work, parameters);
    output = submitOrDrop(handle, job, output);
    releaseAll(pool, {work, input, parameters});
    return output;
}

// ---- Hue, saturation, lightness -------------------------------------------------------

TiledImage* executeHslNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    // The input is fetched before an output is allocated, because neutral settings return the
    // input itself. The caller then holds that image just as it would a fresh result, which is why
    // those exits do not release it.
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage* input = getNodeInput(handle, instance, 0);
    if (!input) return nullptr;
    const float h = p->hue, s = p->saturation, l = p->lightness;

    uint32_t opcode;
    HslAdjustPackedParams packed{};
    HslAdjustParams shifts{};
    if ((p->formatSelector & 15) == FormatSelector8) {
        // Hue wraps: half a unit of h is 256 steps, so the mask makes h = 0, 0.5 and 1 all come
        // out as 0, and both 0.25 and 0.75 as 128.
        const uint32_t hue = static_cast<uint32_t>(truncToInt32((h - std::floor(h) - 0.5f) * 512.0f)) & 255;
        // Saturation and lightness become signed bytes around a neutral 0.5. A value of 1 gives
        // 127, and 0 gives -127, stored as 129. Settings within about 0.004 of 0.5 truncate to 0
        // and so count as neutral.
        const uint32_t sat = static_cast<uint32_t>(truncToInt32((clampUnit(s) - 0.5f) * 255.9f)) & 255;
        const uint32_t light = static_cast<uint32_t>(truncToInt32((clampUnit(l) - 0.5f) * 255.9f)) & 255;
        // Neutral settings: the input is the result.
        if ((hue | sat | light) == 0) return input;
        // One byte each, from the lowest up: hue, saturation, lightness. The masks above keep a
        // negative value from spilling into its neighbours.
        packed.packed = hue | sat << 8 | light << 16;
        opcode = kHslPackedOpcode;
    } else {
        const float h2 = 2.0f * h;
        // The float path treats each multiple of one half as a neutral hue, matching the wrap of
        // the 8-bit path. The isfinite test comes first because infinity equals its own floor.
        if (std::isfinite(h2) && std::floor(h2) == h2 && s == 0.5f && l == 0.5f) return input;
        // Maps 0..1 to -6..6 for hue and to -1..1 for the other two, with 0.5 landing on no
        // change.
        shifts.hueShift = 12.0f * h - 6.0f;
        shifts.saturationShift = 2.0f * s - 1.0f;
        shifts.lightnessShift = 2.0f * l - 1.0f;
        shifts.clamp = isSelector16(p) ? 1 : 0;
        opcode = kHslFloatOpcode;
    }

    TiledImage* output = newNodeImage(context, instance);
    if (!output) {
        releaseImage(pool, input);
        return nullptr;
    }
    KernelJob* job = newKernelJob(context, opcode, output, input, nullptr, nullptr);
    if (job) {
        // The two kernels read differently laid out blocks, so the opcode chosen above decides
        // which one is written.
        if (opcode == kHslPackedOpcode)
            *jobParams<HslAdjustPackedParams>(job) = packed;
        else
            *jobParams<HslAdjustParams>(job) = shifts;
    }
    output = submitOrDrop(handle, job, output);
    releaseImage(pool, input);
    return output;
}

// ---- Colour to grey -------------------------------------------------------------------

TiledImage* executeColorToGreyNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    // The raw image is looked at for its format and is not released here; the converted input
    // fetched below is the one this method holds.
    TiledImage* raw = nodeInputImage(instance, 0);
    if (!raw) return nullptr;
    TiledImage* output = newNodeImage(context, instance);
    if (!output) return nullptr;
    const bool outFloat = isFloatFormat(output->format);
    const bool inFloat = isFloatFormat(raw->format);
    TiledImage* input =
        getNodeInputAs(handle, instance, 0, inFloat || outFloat ? PixelFormatRgba32F : PixelFormatRgba8);
    if (!input) {
        releaseImage(pool, output);
        return nullptr;
    }

    uint32_t opcode;
    if (!p->flatten)
        opcode = outFloat ? 0x801 : inFloat ? 0x802 : 0x800;
    else
        opcode = outFloat ? 0x805 : inFloat ? 0x804 : 0x803;

    // Clamping follows the output, not the input. It also keeps the fixed-point conversion below
    // within int16_t.
    float values[5] = {p->weights[0], p->weights[1], p->weights[2], p->weights[3], p->flattenGrey};
    if (!outFloat)
        for (float& x : values) x = clampUnit(x);

    KernelJob* job = newKernelJob(context, opcode, output, input, nullptr, nullptr);
    if (job) {
        // This has to be the same condition that chose the input format, since the kernels for
        // float input take float weights and the 8-bit ones take 16-bit integers.
        if (inFloat || outFloat) {
            *jobParams<ColorToGreyParams>(job) = ColorToGreyParams{values[0], values[1], values[2], values[3], values[4]};
        } else {
            int16_t q[5];
            // Fixed point with 32767 standing for 1, rounded to nearest: 0.25 gives 8192 (8191.75
            // + 0.5, truncated).
            for (uint32_t i = 0; i < 5; ++i) q[i] = static_cast<int16_t>(truncToInt32(values[i] * 32767.0f + 0.5f));
            *jobParams<ColorToGreyParamsQ15>(job) = ColorToGreyParamsQ15{q[0], q[1], q[2], q[3], q[4]};
        }
    }
    output = submitOrDrop(handle, job, output);
    releaseImage(pool, input);
    return output;
}

// ---- Gradient map ---------------------------------------------------------------------

TiledImage* executeGradientMapNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    // Gradient kind 2 is baked through Bezier segments and the other kinds through bakeLinearLut.
    // Whichever route is taken, the table ends up in the output's format with 1024 entries.
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage* output = newNodeImage(context, instance);
    if (!output) return nullptr;
    const uint8_t f = output->format;
    const bool color = isColorFormat(f), isFloat = isFloatFormat(f);
    TiledImage* input = getNodeInputAs(handle, instance, 0, isFloat ? PixelFormatL32F : PixelFormatL16);
    TiledImage* table = newWorkImage(handle, kTableLog2Width, kTableLog2Height, f);
    // A float table for the integer outputs that bake in float first.
    const bool bakesFloat = !isFloat && (p->gradientKind == 2 || p->floatBake);
    TiledImage* floats =
        bakesFloat ? newWorkImage(handle, kTableLog2Width, kTableLog2Height, color ? PixelFormatRgba32F : PixelFormatL32F)
                   : nullptr;
    // One flag gathers the allocation checks and the later bake results, so there is a single
    // failure exit below.
    bool ok = input && table && (!bakesFloat || floats) && p->keys[0];
    if (ok) {
        // A float output bakes straight into the final table; an integer output that needs a float
        // bake goes through floats and is quantised afterwards.
        float* target = static_cast<float*>(bakesFloat ? floats->pixels : table->pixels);
        if (p->gradientKind == 2) {
            ok = bakeSmoothGradient(handle, p, color, target);
        } else if (bakesFloat) {
            ok = bakeLinearLut(*p, target, color ? LutFormatRgba32F : LutFormatL32F);
        } else {
            const uint32_t format = color ? (isFloat ? LutFormatRgba32F : LutFormatRgba8)
                                          : (isFloat ? LutFormatL32F : LutFormatL16);
            ok = bakeLinearLut(*p, table->pixels, format);
            // bakeLinearLut writes grey entries over the full 16 bits, so they are halved for the
            // lookup. The quantised route must not pass here, as quantiseTable already writes
            // 0..32767.
            if (ok && format == LutFormatL16) halveEntries(static_cast<uint16_t*>(table->pixels), kGradientTableEntries);
        }
        if (ok && bakesFloat) quantiseTable(target, table, color);
    }
    // The float table has served its purpose once it is quantised, and it goes on both the success
    // and the failure path.
    releaseImage(pool, floats);
    if (!ok) {
        releaseAll(pool, {input, table, output});
        return nullptr;
    }

    KernelJob* job = newKernelJob(context, kGradientMapOpcode + KernelVariantIndex(f), output, input, nullptr, table);
    if (job) {
        TableLookupParams* lp = jobParams<TableLookupParams>(job);
        lp->wrap = static_cast<int32_t>(p->wrap);
        if (isFloat) {
            // These are 1023/1024 and 0.5/1024. Applied as value * scale + offset they take 0 to
            // the centre of the first entry and 1 to the centre of the last, 1023.5/1024.
            lp->scale = 0.9990234375f;
            lp->offset = 0.00048828125f;
        }
    }
    output = submitOrDrop(handle, job, output);
    releaseAll(pool, {input, table});
    return output;
}

// ---- Image gradient map ---------------------------------------------------------------

TiledImage* executeImageGradientMapNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    // The first input is read as grey and the second supplies the colours. The gradient is
    // converted to the output's format so that the job and its variant index deal with one format.
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage* output = newNodeImage(context, instance);
    if (!output) return nullptr;
    const uint8_t f = output->format;
    TiledImage* grey = getNodeInputAs(handle, instance, 0, isFloatFormat(f) ? PixelFormatL32F : PixelFormatL16);
    TiledImage* raw = nodeInputImage(instance, 1);
    // The gradient keeps its own size.
    TiledImage* gradient = raw ? convertImage(handle, raw, f, raw->log2Width, raw->log2Height) : nullptr;
    if (!grey || !gradient) {
        releaseAll(pool, {grey, gradient, output});
        return nullptr;
    }
    KernelJob* job = newKernelJob(context, kImageGradientMapOpcode + KernelVariantIndex(f), output, grey, gradient,
                                  nullptr);
    if (job) {
        ImageGradientMapParams* gp = jobParams<ImageGradientMapParams>(job);
        gp->axis = static_cast<int32_t>(p->axis);
        gp->position = p->position;
        gp->wrap = p->wrap;
    }
    output = submitOrDrop(handle, job, output);
    releaseAll(pool, {grey, gradient});
    return output;
}

// ---- Curve ----------------------------------------------------------------------------

TiledImage* executeCurveNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    // With an input, the baked table becomes a lookup job. Without one, the node draws the curve
    // itself as a ramp, and output serves merely to give the format and size.
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage* output = newNodeImage(context, instance);
    if (!output) return nullptr;
    const uint8_t f = output->format;
    const bool color = isColorFormat(f), isFloat = isFloatFormat(f);
    TiledImage* input = nullptr;
    if (!p->noInput) {
        input = getNodeInput(handle, instance, 0);
        if (!input) {
            releaseImage(pool, output);
            return nullptr;
        }
    }

    const uint32_t code = color ? (isFloat ? LutFormatRgba32F : LutFormatRgba8) : (isFloat ? LutFormatL32F : LutFormatL16);
    const uint32_t entries = code == LutFormatRgba8 ? 256 : kMaxCurveTableEntries;
    // The width exponent has to agree with entries: 8 for 256, 10 for 1024.
    TiledImage* table = newWorkImage(handle, code == LutFormatRgba8 ? 8 : 10, 0, f);
    if (!table) {
        releaseAll(pool, {input, output});
        return nullptr;
    }
    buildChannelLuts(*p, table->pixels, entries, code);

    if (!p->noInput) {
        // The grey integer lookup reads 0..32767; the ramp below keeps the
        // full 16-bit range, which its import halves.
        if (code == LutFormatL16) halveEntries(static_cast<uint16_t*>(table->pixels), entries);
        // The clamp is applied to the table, so the looked-up results stay within 0..1 without
        // extra work per pixel.
        if (code == LutFormatRgba32F && isSelector16(p)) {
            auto* values = static_cast<float*>(table->pixels);
            for (uint32_t i = 0; i < 4 * entries; ++i) values[i] = clampUnit(values[i]);
        }
        KernelJob* job = newKernelJob(context, kCurveLookupOpcode + KernelVariantIndex(f), output, input, nullptr, table);
        if (job) {
            TableLookupParams* lp = jobParams<TableLookupParams>(job);
            lp->wrap = static_cast<int32_t>(p->wrap);
            // Half an entry of inset at both ends. For 256 entries the offset is 0.5/256 and the
            // scale 255/256, so an input of 1 lands on the centre of entry 255.
            lp->offset = 0.5f / static_cast<float>(entries);
            lp->scale = 1.0f - 2.0f * lp->offset;
        }
        output = submitOrDrop(handle, job, output);
        releaseAll(pool, {input, table});
        return output;
    }

    // A ramp through the curve: 16 rows of 1024 pixels, pixel x taking table
    // entry x * entries / 1024, then the ramp brought to the node's size.
    TiledImage* linear = newWorkImage(handle, kRampLog2Width, kRampLog2Height, static_cast<uint8_t>(f | LinearLayoutFlag));
    TiledImage* tiled = newTiledImage(context, kRampLog2Width, kRampLog2Height, f);
    TiledImage* result = nullptr;
    if (linear && tiled) {
        // Bytes per pixel from the log2 of the bits: 32 bits give 4 bytes and rows of 4096, with
        // no padding between rows.
        const uint32_t pixelBytes = (1u << formatBitsLog2(f)) / 8;
        const uint32_t rowBytes = pixelBytes << kRampLog2Width;
        const uint32_t repeat = kMaxCurveTableEntries / entries;
        auto* row = static_cast<uint8_t*>(linear->pixels);
        const auto* source = static_cast<const uint8_t*>(table->pixels);
        // A 256-entry table repeats each entry four times, so pixel 5 takes entry 1; a 1024-entry
        // table is copied one to one.
        for (uint32_t x = 0; x < (1u << kRampLog2Width); ++x)
            std::memcpy(row + x * pixelBytes, source + (x / repeat) * pixelBytes, pixelBytes);
        for (uint32_t y = 1; y < (1u << kRampLog2Height); ++y) std::memcpy(row + y * rowBytes, row, rowBytes);
        KernelJob* job = newKernelJob(context, kImportLinearOpcode + KernelVariantIndex(f), tiled, linear, nullptr,
                                      nullptr);
        // The import must be queued before the conversion, which reads the tiled image that the
        // import fills.
        if (queueImageJob(handle, job)) result = convertImage(handle, tiled, f, output->log2Width, output->log2Height);
    }
    // The node's output image is released too, as the converted ramp is returned in its place.
    releaseAll(pool, {linear, tiled, table, output});
    return result;
}

// ---- Channel shuffle ------------------------------------------------------------------

TiledImage* executeChannelShuffleNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage* raw0 = nodeInputImage(instance, 0);
    TiledImage* raw1 = nodeInputImage(instance, 1);
    // Both inputs are required, and checking the raw images first leaves nothing to release on
    // this exit.
    if (!raw0 || !raw1) return nullptr;
    TiledImage* output = newNodeImage(context, instance);
    if (!output) return nullptr;
    const uint8_t f = output->format;
    const uint32_t W = output->log2Width, H = output->log2Height;
    // No wider than the output, no wider than the wider input needs.
    const uint32_t w = maxU(minU(raw0->log2Width, W), minU(raw1->log2Width, W));
    const uint32_t h = maxU(minU(raw0->log2Height, H), minU(raw1->log2Height, H));
    // At full size the work image is the output itself, which saves the resize. From here on the
    // two pointers may be equal, so a release of work needs the comparison below.
    TiledImage* work = w == W && h == H ? output : newTiledImage(context, w, h, f);
    TiledImage* a = work ? convertImage(handle, raw0, f, w, h) : nullptr;
    TiledImage* b = work ? convertImage(handle, raw1, f, w, h) : nullptr;
    bool ok = a && b;
    if (ok) {
        KernelJob* job = newKernelJob(context, kChannelShuffleOpcode, work, a, b, nullptr);
        if (job && isColorFormat(f)) {
            ChannelShuffleParams* sp = jobParams<ChannelShuffleParams>(job);
            for (uint32_t k = 0; k < 4; ++k) sp->selectors[k] = p->channelSelectors[k];
        }
        // queueImageJob is used here because a success must still be followed by the resize, which
        // reads work and therefore has to come after the shuffle.
        ok = queueImageJob(handle, job);
        if (ok && work != output) ok = resizeImagePow2(handle, output, work, kResizeClampEdges);
    }
    // Releasing work when it is the output would give up the image that is about to be returned,
    // or release it twice on failure.
    if (work != output) releaseImage(pool, work);
    releaseAll(pool, {a, b});
    if (!ok) {
        releaseImage(pool, output);
        return nullptr;
    }
    return output;
}

}  // namespace quorvelin
