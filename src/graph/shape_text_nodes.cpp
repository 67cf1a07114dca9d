// Vector shape and text node executors: the background (flat, or the input
// brought to the node and finished), then the shape job or the text mask and
// its colouring job.
#include <cstring>

#include "core/context.h"
#include "core/pixel_pool.h"
#include "graph/executor_support.h"
#include "graph/handle.h"
#include "graph/image_ops.h"
#include "graph/kernel_dispatch.h"
#include "graph/node_executors.h"
#include "graph/node_records.h"
#include "graph/shape_text_nodes.h"
#include "graph/transform_nodes.h"
#include "kernels/pattern/mask_color.h"
#include "kernels/pattern/text_mask.h"
#include "kernels/pattern/vector_shape.h"
#include "platform/platform.h"
#include "text/font_cache.h"
#include "text/text_layout.h"

namespace quorvelin {

namespace {

constexpr uint32_t kVectorShapeOpcode = 0x1800;
// Enlargements clamp at the borders in both axes.
constexpr uint32_t kBackgroundResizeEdges = 7;

}  // namespace

TiledImage* backgroundFromInput(QuorvelinHandle* handle, NodeInstance* instance, TiledImage* output) {
    PixelPool* pool = &handle->pixelPool;
    TiledImage* raw = nodeInputImage(instance, 0);
    TiledImage* image = nullptr;
    if (raw && raw->format == output->format) {
        image = resizeImagePow2(handle, output, raw, kBackgroundResizeEdges) ? output : nullptr;
        if (!image) releaseImage(pool, output);
    } else {
        image = raw ? getNodeInputAs(handle, instance, 0, output->format) : nullptr;
        releaseImage(pool, output);
    }
    // Whatever is drawn next reads or overwrites these pixels.
    if (!finishKernelWork(handle) || (image && !image->pixels)) {
        releaseImage(pool, image);
        return nullptr;
    }
    return image;
}

bool fillFlatBackground(QuorvelinHandle* handle, TiledImage* output, const float* color) {
    if (!allocImagePixels(&handle->pixelPool, output)) return false;
    // Float backgrounds are not clamped.
    fillWithColor(output, color, FormatSelectorFloat);
    return true;
}

bool queueVectorShapeJob(QuorvelinHandle* handle, TiledImage* image, const uint8_t* commands) {
    if (!commands) return false;
    KernelJob* job = newKernelJob(handle->context, kVectorShapeOpcode + KernelVariantIndex(image->format), image,
                                  nullptr, nullptr, nullptr);
    if (job) jobParams<VectorShapeParams>(job)->commands = commands;
    return queueImageJob(handle, job);
}

TiledImage* executeVectorShapeNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage* output = newNodeImage(context, instance);
    if (!output) return nullptr;
    TiledImage* image = output;
    if (p->backgroundFromInput) {
        image = backgroundFromInput(handle, instance, output);
        if (!image) return nullptr;
    } else if (!fillFlatBackground(handle, output, p->background)) {
        releaseImage(pool, output);
        return nullptr;
    }
    // A list named by a value slot carries no commands here: the background
    // alone is the result.
    if (!p->shapeCommands) return image;
    return resultOrDrop(pool, queueVectorShapeJob(handle, image, p->shapeCommands), image);
}

namespace {

constexpr uint32_t kMaskColorOpcode = 0x1D00;
constexpr uint32_t kMaskColorOverInputOpcode = 0x1D04;

uint32_t clampLog2(uint32_t v) { return v < 4 ? 4 : (v > 14 ? 14 : v); }

uint32_t packGrey(float v) { return static_cast<uint32_t>(truncToInt32(clampUnit(v) * 32767.0f + 0.5f)); }

// Font bytes embedded in the blob run at most to its end; 0 (no font can be
// read from them) for bytes from elsewhere.
uint32_t embeddedFontBytes(const QuorvelinHandle* handle, const uint8_t* bytes) {
    const GraphLayout& layout = handleLayout(handle);
    const auto at = reinterpret_cast<uintptr_t>(bytes), start = reinterpret_cast<uintptr_t>(layout.blobStart),
               end = reinterpret_cast<uintptr_t>(layout.blobEnd);
    if (!bytes || at < start || at > end) return 0;
    const uint64_t n = end - at;
    return n < UINT32_MAX ? static_cast<uint32_t>(n) : UINT32_MAX;
}

// The text's coverage mask over its 16-aligned rectangle, drawn; null with an
// empty rectangle. *failed when the mask could not be had.
TiledImage* drawTextMask(QuorvelinContext* context, QuorvelinHandle* handle, const NodeParams* p,
                         FontCacheEntry* font, TextMaskRect* rect, bool* failed) {
    const TextParams& t = p->text;
    const uint32_t lw = clampLog2(p->sizeByte >> 4), lh = clampLog2(p->sizeByte & 15);
    TextLayout layout;
    initTextLayout(&layout, t, 1u << lw, 1u << lh);
    TextBox box{0, 0, 0, 0};
    if (!measureText(context, font, &box, layout, t.codePoints, t.codePointCount)) {
        *failed = true;
        return nullptr;
    }
    wrapTextBox(&box, &layout, lw, lh, p->tiling);
    *rect = placeTextMask(&box, &layout, lw, lh);
    const int32_t width = rect->x1 - rect->x0, height = rect->y1 - rect->y0;
    if (width <= 0 || height <= 0) return nullptr;
    TiledImage* mask = newWorkImage(handle, textMaskLog2(width), textMaskLog2(height), TextMaskFormat);
    if (!mask) {
        *failed = true;
        return nullptr;
    }
    const uint32_t stride = textMaskStride(mask);
    // Only the rows in use are cleared; the colouring reads no others.
    std::memset(mask->pixels, 0, uint64_t{stride} * static_cast<uint32_t>(height));
    layout.maskPixels = static_cast<uint8_t*>(mask->pixels);
    layout.maskWidth = width;
    layout.maskHeight = height;
    layout.maskStride = static_cast<int32_t>(stride);
    if (!renderTextTiled(context, font, layout, box, t.codePoints, t.codePointCount)) {
        // Glyphs would be missing from the mask.
        releaseImage(&handle->pixelPool, mask);
        *failed = true;
        return nullptr;
    }
    return mask;
}

void fillMaskColorParams(MaskColorParams* mp, const NodeParams* p, uint8_t format, bool overInput,
                         const TextMaskRect& rect) {
    const TextParams& t = p->text;
    mp->maskTileX0 = static_cast<uint32_t>(rect.x0) >> 4;
    mp->maskTileY0 = static_cast<uint32_t>(rect.y0) >> 4;
    mp->maskTileX1 = static_cast<uint32_t>(rect.x1) >> 4;
    mp->maskTileY1 = static_cast<uint32_t>(rect.y1) >> 4;
    const auto put = [&](const float* c, float* floats, uint32_t* packed) {
        if (isColorFormat(format)) {
            for (uint32_t i = 0; i < 4; ++i) floats[i] = c[i];
            *packed = packRgba8(c);
        } else {
            for (uint32_t i = 0; i < 4; ++i) floats[i] = c[0];
            *packed = packGrey(c[0]);
        }
    };
    put(t.textColor, mp->textColor, &mp->textPacked);
    if (!overInput) put(t.background, mp->background, &mp->backgroundPacked);
}

}  // namespace

TiledImage* executeTextNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;
    const TextParams& t = p->text;
    PixelPool* pool = &handle->pixelPool;
    const bool overInput = (t.textFlags & kTextFlagBackgroundFromInput) != 0;

    FontCacheEntry* font = nullptr;
    // A font that could not be loaded for want of memory is not a missing
    // font: the node fails rather than drawing no text.
    bool failed = false;
    if (t.fontKey != 0 && t.codePoints && t.codePointCount != 0) {
        mutexLock(&handle->handleMutex);
        font = findOrLoadFont(&handle->fontCache, context, t.fontBytes, embeddedFontBytes(handle, t.fontBytes), 0,
                              t.fontKey, t.fontFace, &failed);
        mutexUnlock(&handle->handleMutex);
    }
    TextMaskRect rect{};
    TiledImage* mask = font ? drawTextMask(context, handle, p, font, &rect, &failed) : nullptr;
    TiledImage* output = failed ? nullptr : newNodeImage(context, instance);
    if (!output) {
        releaseImage(pool, mask);
        return nullptr;
    }
    const uint8_t f = output->format;

    if (!mask) {
        if (overInput) return backgroundFromInput(handle, instance, output);
        return resultOrDrop(pool, fillFlatBackground(handle, output, t.background), output);
    }

    TiledImage* input = overInput ? getNodeInput(handle, instance, 0) : nullptr;
    TiledImage* table = nullptr;
    if (!overInput && pixelFormatCode(f) != PixelFormatL16)
        table = newWorkImage(handle, 4, 4, pixelFormatCode(f) == PixelFormatRgba32F ? PixelFormatRgba32F : PixelFormatRgba8);
    KernelJob* job = nullptr;
    if ((!overInput || input) && (overInput || pixelFormatCode(f) == PixelFormatL16 || table)) {
        job = newKernelJob(context, (overInput ? kMaskColorOverInputOpcode : kMaskColorOpcode) + KernelVariantIndex(f),
                           output, input, mask, table);
        if (job) fillMaskColorParams(jobParams<MaskColorParams>(job), p, f, overInput, rect);
    }
    if (job) {
        output = submitOrDrop(handle, job, output);
    } else {
        releaseImage(pool, output);
        output = nullptr;
    }
    releaseAll(pool, {mask, input, table});
    return output;
}

}  // namespace quorvelin
