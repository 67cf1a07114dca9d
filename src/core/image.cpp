/*
 * Manages image records by reference count, with the pixel memory attached separately from a pixel
 * pool. A new image has one reference and no pixels until allocImagePixels gives it a block. The
 * last releaseImage returns the block and then the record, and ownsPixels keeps it from handing
 * the pool pixels that the image doesn't own.
 */
#include "core/image.h"

#include <cstring>

#include "core/context.h"
#include "core/pixel_pool.h"

namespace quorvelin {

const TiledImage nullImage = {nullptr, 0, 0, 0, 0x1f, 0};

uint64_t imageByteSize(uint32_t log2Width, uint32_t log2Height, uint8_t format) {
    const uint32_t bits = log2Width + log2Height + formatBitsLog2(format);
    // The test keeps the subtraction from wrapping: one BC1 pixel is 4 bits (log2 of 2) and takes
    // 1 byte, while a 4x4 BC1 image has 2 + 2 + 2 = 6, giving 8 bytes.
    return bits < 3 ? 1 : uint64_t{1} << (bits - 3);
}

uint64_t imageByteSize(const TiledImage* image) {
    return imageByteSize(image->log2Width, image->log2Height, image->format);
}

TiledImage* newTiledImage(QuorvelinContext* context, uint32_t log2Width, uint32_t log2Height, uint8_t format) {
    auto* image = static_cast<TiledImage*>(poolTake(&context->imagePool, context));
    if (!image) return nullptr;
    image->pixels = nullptr;
    image->ownsPixels = 0;
    image->log2Width = static_cast<uint8_t>(log2Width);
    image->log2Height = static_cast<uint8_t>(log2Height);
    image->format = format;
    image->refCount = 1;
    return image;
}

bool allocImagePixels(PixelPool* pool, TiledImage* image) {
    if (image->pixels) return true;
    void* pixels = pixelAlloc(pool, imageByteSize(image));
    if (!pixels) return false;
    image->pixels = pixels;
    image->ownsPixels = 1;
    return true;
}

void releaseImage(PixelPool* pool, TiledImage* image) {
    // A count already at 0 is left alone, since decrementing it would wrap.
    if (!image || isNullImage(image) || image->refCount == 0) return;
    if (--image->refCount != 0) return;
    if (image->ownsPixels && image->pixels) pixelFree(pool, image->pixels);
    image->pixels = nullptr;
    image->ownsPixels = 0;
    poolGive(&pool->context->imagePool, pool->context, image);
}

void fillImage(TiledImage* image, uint32_t value) {
    if (!image || !image->pixels) return;
    // Multiplying by 65537 copies the low half into the high half: 0x7fff becomes 0x7fff7fff.
    if (pixelFormatCode(image->format) == PixelFormatL16) value = (value & 0xffffu) * 65537u;
    const uint64_t bytes = imageByteSize(image);
    auto* words = static_cast<uint32_t*>(image->pixels);
    const uint64_t wordCount = bytes >> 2;
    for (uint64_t i = 0; i < wordCount; ++i) words[i] = value;
    // Images under four bytes (tiny export levels) take the low bytes.
    std::memcpy(words + wordCount, &value, bytes & 3);
}

TiledImage* newParameterImage(PixelPool* pool) {
    TiledImage* image = newTiledImage(pool->context, 3, 3, PixelFormatRgba8);
    if (!image) return nullptr;
    if (!allocImagePixels(pool, image)) {
        // With no pixels attached, this returns just the record.
        releaseImage(pool, image);
        return nullptr;
    }
    return image;
}

}  // namespace quorvelin
