// Reference-counted image records and the shared null image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/pixel_format.h"

struct QuorvelinContext;

namespace quorvelin {

struct PixelPool;

struct TiledImage {
    void* pixels;
    uint8_t ownsPixels;
    uint8_t log2Width;
    uint8_t log2Height;
    uint8_t format;  // PixelFormat in bits 0-4, LinearLayoutFlag
    uint32_t refCount;
};
static_assert(sizeof(TiledImage) == 16, "TiledImage is 16 bytes");
static_assert(offsetof(TiledImage, refCount) == 12, "TiledImage layout");

// The absent operand of a kernel job. It lives in read-only memory: it is
// never counted, released or written.
extern const TiledImage nullImage;
inline TiledImage* nullImagePointer() { return const_cast<TiledImage*>(&nullImage); }
inline bool isNullImage(const TiledImage* image) { return image == &nullImage; }

constexpr uint32_t kParameterImageBytes = 256;

// 2^(log2Width + log2Height + bitsPerPixelLog2 - 3), at least 1 byte.
uint64_t imageByteSize(const TiledImage* image);
uint64_t imageByteSize(uint32_t log2Width, uint32_t log2Height, uint8_t format);
inline uint64_t imagePixelCount(const TiledImage* image) {
    return uint64_t{1} << (image->log2Width + image->log2Height);
}

// A record from the context's image pool: no pixels, one reference. Null when
// no record can be had.
TiledImage* newTiledImage(QuorvelinContext* context, uint32_t log2Width, uint32_t log2Height, uint8_t format);
// Gives an image without pixels its pixels from the pool; false when the pool
// cannot supply them (the image is left without pixels).
bool allocImagePixels(PixelPool* pool, TiledImage* image);
inline void retainImage(TiledImage* image) {
    if (image && !isNullImage(image)) ++image->refCount;
}
// Drops one reference; the last one returns the pixels to the pool and the
// record to the context's image pool. Null and the null image are ignored.
void releaseImage(PixelPool* pool, TiledImage* image);
// Fills every byte of an allocated image with the packed value (L16: the low
// 16 bits in both halves of each word).
void fillImage(TiledImage* image, uint32_t value);
// An 8x8 Rgba8 image whose 256 bytes serve as a kernel's parameter block; null
// when no record or memory can be had.
TiledImage* newParameterImage(PixelPool* pool);

}  // namespace quorvelin
