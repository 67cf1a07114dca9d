#include "graph/output_export.h"

#include <cstring>

#include "core/context.h"
#include "core/host_formats.h"
#include "core/pixel_pool.h"
#include "graph/handle.h"
#include "graph/image_ops.h"
#include "graph/kernel_dispatch.h"
#include "kernels/image/resample.h"

namespace quorvelin {

namespace {

constexpr uint8_t kNotExported = 0xFF;
// Mip reductions wrap at the borders (the enlargement bits stay clear).
constexpr uint32_t kMipResizeEdgeFlags = 4;

struct ExportCode {
    uint8_t code;
    uint8_t pixelFormat;
    uint8_t unitBytes;
    uint16_t encoder;
};

constexpr ExportCode kExportCodes[] = {
    {0x00, PixelFormatRgba8, 4, 0},      {0x01, PixelFormatBc1, 8, 0x500},    {0x05, PixelFormatBc2, 16, 0x501},
    {0x09, PixelFormatBc2, 16, 0x501},   {0x0C, PixelFormatL8, 1, 0},         {0x0D, PixelFormatBc3, 16, 0x502},
    {0x10, PixelFormatRgba16, 8, 0},     {0x11, PixelFormatBc3, 16, 0x502},   {0x15, PixelFormatBc5, 16, 0x504},
    {0x19, PixelFormatBc4, 8, 0x503},    {0x1C, PixelFormatL16, 2, 0},        {0x40, PixelFormatRgba32F, 16, 0},
    {0x4C, PixelFormatL32F, 4, 0},       {0x50, PixelFormatRgba16F, 8, 0},    {0x5C, PixelFormatL16F, 2, 0},
};

uint32_t minU(uint32_t a, uint32_t b) { return a < b ? a : b; }
uint32_t maxU(uint32_t a, uint32_t b) { return a > b ? a : b; }

// The level below 16 pixels on a side: bilinear resampling of the previous
// level by 2 on each axis that still shrinks, wrapping in both axes.
bool resampleLevel(QuorvelinHandle* handle, TiledImage* output, TiledImage* source, float sx, float sy) {
    ResampleMatrix matrix{};
    matrix.m00 = sx;
    matrix.m11 = sy;
    KernelJob* job = newAffineResampleJob(handle, output, source, matrix);
    if (job) job->edgeFlags = EdgeFlagBilinear;
    return queueImageJob(handle, job);
}

// The tiled image of the level below `source` (null on failure, *ok then
// false): a 2:1 reduction, or under 16 pixels bilinear resampling on the axes
// that still shrink. A companion job reading `source` runs in the reduction's
// pass, or before the resampling; it is queued or freed either way.
TiledImage* queueLevelBelow(QuorvelinHandle* handle, TiledImage* source, const ExportLevel& below, bool shrinkX,
                            bool shrinkY, KernelJob* companion, bool* ok) {
    QuorvelinContext* context = handle->context;
    TiledImage* next = newTiledImage(context, maxU(below.log2Width, 4), maxU(below.log2Height, 4), source->format);
    const bool reduction = next && next->log2Width == below.log2Width && next->log2Height == below.log2Height;
    if (reduction) {
        KernelJob* job = newResizeStepJob(context, next, source, -1, -1, kMipResizeEdgeFlags);
        *ok = companion ? queueImageJobWithCompanion(handle, job, companion) : queueImageJob(handle, job);
        return next;
    }
    if (companion) {
        if (next) {
            *ok = queueImageJob(handle, companion);
        } else {
            freeKernelJob(context, &handle->pixelPool, companion);
        }
    }
    *ok = next && resampleLevel(handle, next, source, shrinkX ? 2.0f : 1.0f, shrinkY ? 2.0f : 1.0f) && *ok;
    return next;
}

// Rows of a level that went through an engine image, each packed row to the
// start of a destination row.
void copyLevelRows(const TiledImage* level, const ExportLevel& geometry, uint32_t blockShift, uint8_t* destination,
                   uint64_t pitch) {
    const uint32_t rows = 1u << geometry.unitsLog2Height;
    const uint64_t sourceRow = imageByteSize(level) >> (level->log2Height - blockShift);
    const auto* source = static_cast<const uint8_t*>(level->pixels);
    for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(destination + uint64_t{r} * pitch, source + uint64_t{r} * sourceRow, geometry.packedRow);
}

// The conversion matrix has no cell from grey float to RGBA half float nor
// from RGBA float to grey half float; those go through the float format with
// the target's channels. Other pairs need no bridge.
uint8_t bridgeFormat(uint8_t from, uint8_t to) {
    if (from == PixelFormatL32F && to == PixelFormatRgba16F) return PixelFormatRgba32F;
    if (from == PixelFormatRgba32F && to == PixelFormatL16F) return PixelFormatL32F;
    return kNotExported;
}

// Converts a row-major full-range image into the level's host format.
bool convertForExport(QuorvelinHandle* handle, TiledImage* level, TiledImage* exported) {
    const uint8_t bridge = bridgeFormat(pixelFormatCode(exported->format), pixelFormatCode(level->format));
    if (bridge == kNotExported) return convertFormatJob(handle, level, exported);
    TiledImage* between = newTiledImage(handle->context, exported->log2Width, exported->log2Height,
                                        static_cast<uint8_t>(bridge | LinearLayoutFlag));
    const bool ok = between && convertFormatJob(handle, between, exported) && convertFormatJob(handle, level, between);
    releaseImage(&handle->pixelPool, between);
    return ok;
}

}  // namespace

ExportFormat decodeExportFormat(uint32_t formatWord) {
    ExportFormat f{};
    const uint32_t code = (formatWord >> 4) & 0xFFF;
    f.hostCode = static_cast<uint8_t>(code & 0xFF);
    f.maskedCode = static_cast<uint8_t>(code & 0x5F);
    f.mipField = formatWord & 0xF;
    const bool blockKind = (f.maskedCode & 3) != 0;
    f.blockShift = blockKind ? 2 : 0;
    // A code with no output layout fails its own output; the rest of the
    // graph renders.
    f.pixelFormat = isOutputHostFormatAccepted(f.hostCode) ? static_cast<uint8_t>(PixelFormatRgba8) : kNotExported;
    f.unitBytes = 4;
    for (const ExportCode& e : kExportCodes) {
        if (e.code != f.maskedCode) continue;
        f.pixelFormat = e.pixelFormat;
        f.unitBytes = e.unitBytes;
        f.encoder = e.encoder;
    }
    f.channelOrder = !blockKind && (f.maskedCode & 0xF) != 0xC ? 0xE4 : 0;
    return f;
}

bool isBlockExportFormat(const ExportFormat& format) { return format.blockShift != 0; }

uint32_t exportMipCount(const ExportFormat& format, uint32_t log2Width, uint32_t log2Height) {
    return format.mipField ? format.mipField : maxU(log2Width, log2Height) + 1;
}

ExportLevel exportLevel(const ExportFormat& format, uint32_t log2Width, uint32_t log2Height, uint32_t level) {
    ExportLevel l;
    l.log2Width = log2Width - minU(log2Width, level);
    l.log2Height = log2Height - minU(log2Height, level);
    l.unitsLog2Width = l.log2Width - minU(l.log2Width, format.blockShift);
    l.unitsLog2Height = l.log2Height - minU(l.log2Height, format.blockShift);
    l.packedRow = uint64_t{format.unitBytes} << l.unitsLog2Width;
    l.packedSize = l.packedRow << l.unitsLog2Height;
    return l;
}

int exportOutput(QuorvelinHandle* handle, TiledImage* image, TextureDesc* texture, uint32_t outputIndex,
                 uint32_t formatWord, void* jobUserData) {
    if (!handle || !image || isNullImage(image) || !texture) return ExportResultInvalid;
    const ExportFormat format = decodeExportFormat(formatWord);
    if (format.pixelFormat == kNotExported) return ExportResultUnsupportedFormat;
    const bool blockFormat = isBlockExportFormat(format);

    QuorvelinContext* context = handle->context;
    PixelPool* pool = &handle->pixelPool;
    const uint8_t target = static_cast<uint8_t>(format.pixelFormat | LinearLayoutFlag);
    const uint32_t w = image->log2Width, h = image->log2Height;
    const uint32_t mipCount = exportMipCount(format, w, h);
    auto textureAlloc = contextCallback<QuorvelinTextureAllocFn>(context, ContextCallbackTextureAlloc);
    bool useCallback = textureAlloc != nullptr;

    retainImage(image);
    TiledImage* source = image;
    uint8_t* block = nullptr;  // the engine's chain, when it makes one
    uint8_t* blockCursor = nullptr;
    int result = ExportResultOk;
    texture->pixels = nullptr;

    // The encoders read tiled Rgba8: convert once, and build the whole chain
    // in Rgba8.
    if (blockFormat && pixelFormatCode(image->format) != PixelFormatRgba8) {
        TiledImage* converted =
            newTiledImage(context, w, h, static_cast<uint8_t>((image->format & 0xE2) | PixelFormatRgba8));
        if (!converted || !convertFormatJob(handle, converted, image)) result = ExportResultOutOfMemory;
        releaseImage(pool, source);
        source = converted;
    }

    for (uint32_t i = 0; i < mipCount && result == ExportResultOk; ++i) {
        const ExportLevel level = exportLevel(format, w, h, i);
        uint64_t pitch = level.packedRow;
        uint8_t* destination = nullptr;
        if (useCallback) {
            destination = static_cast<uint8_t*>(
                textureAlloc(handle, jobUserData, outputIndex, i, &pitch, level.packedSize, 16));
            if (!destination) {
                useCallback = false;
                // Memory for level 0 and none for this level: nowhere to
                // write it, so the output fails.
                if (i > 0) {
                    result = ExportResultNoDestination;
                    break;
                }
            }
        }
        if (!useCallback) {
            pitch = level.packedRow;
            if (i == 0) {
                uint64_t total = 0;
                for (uint32_t j = 0; j < mipCount; ++j) total += exportLevel(format, w, h, j).packedSize;
                block = static_cast<uint8_t*>(contextAlloc(context, total, 64));
                if (!block) {
                    result = ExportResultOutOfMemory;
                    break;
                }
                blockCursor = block;
                texture->pixels = block;
            }
            destination = blockCursor;
            blockCursor += level.packedSize;
        }

        // Levels of at least 16 x 16 with a packed pitch are written in place.
        const bool inPlace = level.log2Width >= 4 && level.log2Height >= 4 && pitch == level.packedRow;
        TiledImage* levelImage =
            newTiledImage(context, maxU(level.log2Width, 4), maxU(level.log2Height, 4), target);
        if (!levelImage) {
            result = ExportResultOutOfMemory;
            break;
        }
        if (inPlace) levelImage->pixels = destination;

        // This level's export, and the tiled image of the level below made
        // from the same source; a single-job export shares the reduction's
        // pass over the source.
        bool ok = true;
        const bool singleJob = blockFormat || format.pixelFormat == source->format;
        KernelJob* exportJob = nullptr;
        if (singleJob) {
            exportJob = blockFormat ? newKernelJob(context, format.encoder, levelImage, source, nullptr, nullptr)
                                    : newExportLayoutJob(context, levelImage, source);
            ok = exportJob != nullptr;
        } else {
            TiledImage* exported = exportImageJob(handle, nullptr, source);
            ok = exported && convertForExport(handle, levelImage, exported);
            releaseImage(pool, exported);
        }
        if (ok && i + 1 < mipCount) {
            TiledImage* next = queueLevelBelow(handle, source, exportLevel(format, w, h, i + 1), w > i, h > i,
                                               exportJob, &ok);
            exportJob = nullptr;
            releaseImage(pool, source);
            source = next;
        }
        if (exportJob) ok = queueImageJob(handle, exportJob) && ok;
        ok = finishKernelWork(handle) && ok && source;
        if (ok && !inPlace) {
            ok = levelImage->pixels != nullptr;
            if (ok) copyLevelRows(levelImage, level, format.blockShift, destination, pitch);
        }
        releaseImage(pool, levelImage);
        if (!ok) result = ExportResultOutOfMemory;
    }

    releaseImage(pool, source);
    // Nothing of the export may still run once it returns: the texture is
    // complete, or its memory can be freed.
    finishKernelWork(handle);
    if (result != ExportResultOk) {
        contextFree(context, block);
        texture->pixels = nullptr;
        return result;
    }
    texture->width = static_cast<uint16_t>(1u << w);
    texture->height = static_cast<uint16_t>(1u << h);
    texture->format = format.hostCode;
    texture->channelOrder = format.channelOrder;
    texture->mipCount = static_cast<uint8_t>(mipCount);
    return ExportResultOk;
}

}  // namespace quorvelin
