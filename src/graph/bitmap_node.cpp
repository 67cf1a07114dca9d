// Image input node executor: host images, embedded JPEG and raw resources,
// or a flat default colour.
#include <cstring>

#include "core/context.h"
#include "core/host_formats.h"
#include "core/image.h"
#include "core/numeric.h"
#include "core/pixel_format.h"
#include "core/pixel_pool.h"
#include "graph/handle.h"
#include "graph/host_import.h"
#include "graph/image_ops.h"
#include "graph/kernel_dispatch.h"
#include "graph/node_executors.h"
#include "graph/node_instance.h"
#include "graph/node_records.h"
#include "graph/transform_nodes.h"
#include "kernels/colour/hsl.h"
#include "kernels/image/block_decode.h"
#include "kernels/image/jpeg_decode.h"
#include "kernels/image/resample.h"
#include "quorvelin.h"

namespace quorvelin {

namespace {

constexpr uint32_t kImportLinearOpcode = 0x600;
constexpr uint32_t kColorToGreyOpcode = 0x800;
constexpr uint32_t kExpandL16ToRgba8Opcode = 0x704;
constexpr uint32_t kResampleAffineOpcode = 0xF00;
constexpr uint32_t kEdgesStretch = EdgeFlagNoWrapX | EdgeFlagNoWrapY | EdgeFlagBilinear;
// Largest padded side of a host JPEG frame, and its largest image: bigger
// frames are treated as giving no image.
constexpr uint32_t kMaxImportLog2 = 15;
constexpr uint64_t kMaxImportBytes = uint64_t{1} << 31;

uint32_t minU(uint32_t a, uint32_t b) { return a < b ? a : b; }

uint32_t read32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }

// A new image for a decoded JPEG stream, cleared where the frame's whole MCUs
// do not reach, since the decoder writes only what the frame covers.
TiledImage* jpegImage(QuorvelinContext* context, QuorvelinHandle* handle, uint32_t log2Width, uint32_t log2Height,
                      const JpegStreamInfo& info) {
    const uint8_t format = info.componentCount == 3 ? uint8_t{PixelFormatRgba8} : uint8_t{PixelFormatL16};
    TiledImage* image = newTiledImage(context, log2Width, log2Height, format);
    if (!image) return nullptr;
    const uint64_t coveredWidth = (uint64_t{info.width} + info.mcuWidth - 1) / info.mcuWidth * info.mcuWidth;
    const uint64_t coveredHeight = (uint64_t{info.height} + info.mcuHeight - 1) / info.mcuHeight * info.mcuHeight;
    if (coveredWidth < (uint64_t{1} << log2Width) || coveredHeight < (uint64_t{1} << log2Height)) {
        if (!allocImagePixels(&handle->pixelPool, image)) {
            releaseImage(&handle->pixelPool, image);
            return nullptr;
        }
        std::memset(image->pixels, 0, imageByteSize(image));
    }
    return image;
}

}  // namespace

// Brings host pixels into an image laid out row by row (or a tiled image for
// a JPEG stream). Null when the descriptor gives no readable picture, or, with
// import->failed set, when a picture was given that cannot be brought in (for
// want of memory, or beyond the import's limits).
TiledImage* importInputTexture(QuorvelinContext* context, QuorvelinHandle* handle, InputImageDesc* desc,
                               HostImport* import) {
    PixelPool* pool = &handle->pixelPool;
    const auto* pixels = static_cast<const uint8_t*>(desc->texture.pixels);
    if (!pixels) return nullptr;
    const uint8_t code = maskHostFormat(desc->format);

    if (code == HostPixelFormatJpeg) {
        // A host stream carries no length: the host vouches for a complete
        // stream. It is walked segment by segment, stopping at its EOI or at
        // the first segment that shows it cannot be decoded (a progressive or
        // arithmetic frame among them), and decoded within the length found.
        JpegStreamInfo info;
        if (!measureJpegStream(pixels, kJpegNoByteCount, &info)) return nullptr;
        desc->height = info.height;
        desc->width = info.width;
        if (desc->width == 0 || desc->height == 0) return nullptr;
        const uint32_t lw = ceilLog2(desc->width) > 4 ? ceilLog2(desc->width) : 4;
        const uint32_t lh = ceilLog2(desc->height) > 4 ? ceilLog2(desc->height) : 4;
        const uint8_t format = info.componentCount == 3 ? uint8_t{PixelFormatRgba8} : uint8_t{PixelFormatL16};
        if (lw > kMaxImportLog2 || lh > kMaxImportLog2 || imageByteSize(lw, lh, format) > kMaxImportBytes)
            return nullptr;
        TiledImage* image = jpegImage(context, handle, lw, lh, info);
        if (!image || !decodeJpegJob(context, handle, pixels, info.byteCount, 0, image)) {
            releaseImage(pool, image);
            import->failed = true;
            return nullptr;
        }
        return image;
    }

    return importHostPixels(context, handle, *desc, import);
}

namespace {

// Replaces *image by the output of a job that reads it; false on failure.
bool step(QuorvelinHandle* handle, TiledImage** image, TiledImage* output, KernelJob* job) {
    PixelPool* pool = &handle->pixelPool;
    const bool ok = queueImageJob(handle, job);
    releaseImage(pool, *image);
    *image = ok ? output : nullptr;
    if (!ok) releaseImage(pool, output);
    return ok;
}

bool stepResize(QuorvelinHandle* handle, TiledImage** image, uint32_t lw, uint32_t lh) {
    PixelPool* pool = &handle->pixelPool;
    TiledImage* out = newTiledImage(handle->context, lw, lh, (*image)->format);
    const bool ok = out && resizeImagePow2(handle, out, *image, kEdgesStretch);
    releaseImage(pool, *image);
    *image = ok ? out : nullptr;
    if (!ok) releaseImage(pool, out);
    return ok;
}

// The adaptation of an imported picture to the node: decode, tiling, format,
// stretch of a picture that did not fill its image, power-of-two resize. The
// picture's sides are the host's; the import may have reduced them already by
// 2^shiftX and 2^shiftY.
TiledImage* adaptImage(QuorvelinHandle* handle, NodeInstance* instance, TiledImage* image, uint32_t pictureWidth,
                       uint32_t pictureHeight, uint32_t shiftX, uint32_t shiftY) {
    QuorvelinContext* context = handle->context;
    PixelPool* pool = &handle->pixelPool;
    const NodeParams* p = instance->params;
    const uint8_t c = nodeImageFormat(p);
    const uint32_t nodeW = nodeImageLog2Width(p), nodeH = nodeImageLog2Height(p);

    const uint32_t code = pixelFormatCode(image->format);
    if (code >= PixelFormatBc1 && code <= PixelFormatBc5) {
        TiledImage* out = newTiledImage(context, image->log2Width, image->log2Height, PixelFormatRgba8);
        KernelJob* job =
            out ? newKernelJob(context, 0x500 + kBlockDecodeEntry + (code - 8), out, image, nullptr, nullptr) : nullptr;
        if (!step(handle, &image, out, job)) return nullptr;
    }
    if (image->format & LinearLayoutFlag) {
        const uint8_t f = static_cast<uint8_t>(image->format & kPixelFormatMask);
        TiledImage* out = newTiledImage(context, image->log2Width, image->log2Height, f);
        KernelJob* job = out ? newKernelJob(context, kImportLinearOpcode + KernelVariantIndex(f), out, image, nullptr,
                                            nullptr)
                             : nullptr;
        if (!step(handle, &image, out, job)) return nullptr;
    }
    if (pixelFormatCode(image->format) != c) {
        const uint32_t from = pixelFormatCode(image->format);
        TiledImage* out = newTiledImage(context, image->log2Width, image->log2Height, c);
        if (!out) {
            releaseImage(pool, image);
            return nullptr;
        }
        if (c == PixelFormatL16 && from == PixelFormatRgba8) {
            KernelJob* job = newKernelJob(context, kColorToGreyOpcode, out, image, nullptr, nullptr);
            if (job) *jobParams<ColorToGreyParamsQ15>(job) = ColorToGreyParamsQ15{0x2aab, 0x2aab, 0x2aaa, 0, 0};
            if (!step(handle, &image, out, job)) return nullptr;
        } else if (c == PixelFormatRgba8 && from == PixelFormatL16) {
            if (!step(handle, &image, out, newKernelJob(context, kExpandL16ToRgba8Opcode, out, image, nullptr, nullptr)))
                return nullptr;
        } else {
            const bool ok = convertFormatJob(handle, out, image);
            releaseImage(pool, image);
            if (!ok) {
                releaseImage(pool, out);
                return nullptr;
            }
            image = out;
        }
    }
    if ((uint64_t{1} << (image->log2Width + shiftX)) != pictureWidth ||
        (uint64_t{1} << (image->log2Height + shiftY)) != pictureHeight) {
        float a00 = static_cast<float>(pictureWidth) / static_cast<float>(uint64_t{1} << shiftX);
        float a11 = static_cast<float>(pictureHeight) / static_cast<float>(uint64_t{1} << shiftY);
        if (image->log2Width > 14 || image->log2Height > 14) {
            const uint32_t rw = minU(image->log2Width, 14), rh = minU(image->log2Height, 14);
            a00 /= static_cast<float>(1u << (image->log2Width - rw));
            a11 /= static_cast<float>(1u << (image->log2Height - rh));
            if (!stepResize(handle, &image, rw, rh)) return nullptr;
        }
        const uint32_t tw = image->log2Width - (nodeW < image->log2Width ? 1 : 0);
        const uint32_t th = image->log2Height - (nodeH < image->log2Height ? 1 : 0);
        ResampleMatrix m{};
        m.m00 = a00 / static_cast<float>(1u << tw);
        m.m11 = a11 / static_cast<float>(1u << th);
        TiledImage* parameters = newParameterImage(pool);
        TiledImage* out = parameters ? newTiledImage(context, tw, th, c) : nullptr;
        KernelJob* job = nullptr;
        if (out) {
            std::memcpy(parameters->pixels, &m, sizeof m);
            job = newKernelJob(context, kResampleAffineOpcode + KernelVariantIndex(c), out, image, nullptr, parameters);
            if (job) {
                job->edgeFlags = kEdgesStretch;
                // Samples left of or above the picture read zero, as its padding does.
                std::memset(jobParams<ResampleParams>(job)->border, 0, sizeof(ResampleParams::border));
            }
        }
        const bool ok = step(handle, &image, out, job);
        releaseImage(pool, parameters);
        if (!ok) return nullptr;
    }
    if (image->log2Width != nodeW || image->log2Height != nodeH) {
        if (!stepResize(handle, &image, nodeW, nodeH)) return nullptr;
    }
    return image;
}

TiledImage* defaultColorImage(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;
    return newFilledNodeImage(context, handle, instance, p->defaultColor, p->formatSelector);
}

// The embedded JPEG resource, bounded by the bytes the blob holds after it;
// *failed when its decode could not be queued.
TiledImage* decodeEmbeddedJpeg(QuorvelinContext* context, QuorvelinHandle* handle, const NodeParams* p,
                               bool* failed) {
    const uint8_t* r = p->resource;
    const uint64_t bytes = p->resourceBytes;
    const bool twoStreams = p->embeddedVariant == 2;
    const uint64_t head = twoStreams ? 8 : 4;
    if (bytes < head) return nullptr;
    const uint64_t l1 = read32(r);
    const uint64_t l2 = twoStreams ? read32(r + 4) : 0;
    if (l1 > bytes - head || l2 > bytes - head - l1) return nullptr;
    // A stream the decoder does not take gives the default colour.
    JpegStreamInfo info;
    if (!measureJpegStream(r + head, l1, &info)) return nullptr;
    TiledImage* image = jpegImage(context, handle, nodeImageLog2Width(p), nodeImageLog2Height(p), info);
    bool queued = image && decodeJpegJob(context, handle, r + head, l1, 0, image);
    // The alpha stream is a grey one, into a colour picture.
    JpegStreamInfo alpha;
    if (queued && twoStreams && l2 != 0 && info.componentCount == 3 && measureJpegStream(r + head + l1, l2, &alpha) &&
        alpha.componentCount == 1)
        queued = decodeJpegJob(context, handle, r + head + l1, l2, 1, image);
    if (!queued) {
        // The undecoded image is no picture.
        releaseImage(&handle->pixelPool, image);
        *failed = true;
        return nullptr;
    }
    return image;
}

}  // namespace

TiledImage* executeBitmapNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;

    InputImageDesc scratch{};
    scratch.width = 1u << (p->sizeByte >> 4);
    scratch.height = 1u << (p->sizeByte & 15);
    switch (pixelFormatCode(nodeImageFormat(p))) {
        case PixelFormatL16: scratch.format = HostPixelFormatL16; break;
        case PixelFormatRgba8: scratch.format = HostPixelFormatRgba8; break;
        case PixelFormatL32F: scratch.format = HostPixelFormatL32F; break;
        case PixelFormatRgba32F: scratch.format = HostPixelFormatRgba32F; break;
        default: scratch.format = HostPixelFormatL8; break;
    }
    scratch.mipCount = 1;

    InputImageDesc* hostDesc = nullptr;
    bool hostMemory = false;
    auto unlock = contextCallback<QuorvelinImageInputUnlockFn>(context, ContextCallbackImageInputUnlock);
    uint32_t inputIndex = 0;
    void* userPointer = nullptr;
    bool inputFound = false;
    TiledImage* image = nullptr;
    InputImageDesc used{};
    // A picture that was given but could not be brought in fails the node; no
    // picture at all gives the default colour.
    bool failed = false;
    HostImport import{nodeImageLog2Width(p), nodeImageLog2Height(p), 0, 0, false};

    if (p->fromInput) {
        hostDesc = const_cast<InputImageDesc*>(p->inputImage);
        auto lock = contextCallback<QuorvelinImageInputLockFn>(context, ContextCallbackImageInputLock);
        if (lock || unlock) {
            const GraphLayout& layout = handleLayout(handle);
            for (uint64_t i = 0; i < layout.inputCount; ++i)
                if (handleInput(handle, i).firstSlot == p->inputSlot) {
                    inputIndex = static_cast<uint32_t>(i);
                    userPointer = handle->inputUserPointers ? handle->inputUserPointers[i] : nullptr;
                    inputFound = true;
                    break;
                }
            // Without a matching input there is nobody to ask or to tell.
            if (inputFound && lock) {
                lock(handle, userPointer, inputIndex, &hostDesc, &scratch);
                hostMemory = true;
            }
        }
        used = hostDesc ? *hostDesc : scratch;
        if (hostDesc) hostMemory = true;
        if (used.texture.pixels) image = importInputTexture(context, handle, &used, &import);
    } else if (p->resource) {
        if (p->embeddedFormat == 4) {
            image = decodeEmbeddedJpeg(context, handle, p, &failed);
            if (image) {
                used.width = 1u << image->log2Width;
                used.height = 1u << image->log2Height;
            }
        } else if (p->embeddedFormat == 0) {
            used = scratch;
            // The raw texture must lie wholly inside the blob.
            const HostFormatInfo* info = hostFormatInfo(used.format);
            if (info && uint64_t{used.width} * used.height * info->bytes <= p->resourceBytes) {
                used.texture.pixels = const_cast<uint8_t*>(p->resource);
                image = importInputTexture(context, handle, &used, &import);
            }
        }
    }

    failed = failed || import.failed;
    TiledImage* result = nullptr;
    if (image) {
        result = adaptImage(handle, instance, image, used.width, used.height, import.shiftX, import.shiftY);
        failed = failed || !result;
    }
    if (!result && !failed) result = defaultColorImage(context, handle, instance);

    if (hostMemory) {
        // No job may read host memory once the host has it back; a batch that
        // could not run leaves the result unwritten.
        if (!finishKernelWork(handle)) {
            releaseImage(&handle->pixelPool, result);
            result = nullptr;
        }
        if (hostDesc && unlock && inputFound) unlock(handle, userPointer, inputIndex, hostDesc);
    }
    return result;
}

}  // namespace quorvelin
