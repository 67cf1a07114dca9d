// Backward differences of a tiled grey height image, walked band by band in
// 4-pixel column strips, shared by the emboss and normal map kernels.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/image.h"
#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

// Where a strip's neighbours lie, as tiled pixel indices: the strip's top-left
// pixel, the first of the four pixels above its top row, and the left
// neighbour of its top-left pixel (the left neighbours of lower rows follow
// in steps of 4). A clamped edge points at the pixel itself, so that the
// difference there is 0.
struct StripNeighbours {
    uint32_t row;
    uint32_t up;
    uint32_t left;
};

inline StripNeighbours stripNeighbours(uint32_t index, const TiledStepMasks& masks, bool leftSelf, bool upSelf) {
    // Decrementing only the x (or y) bits of a tiled index borrows through
    // the other axis's bits, which the mask then drops; 0 wraps to the last
    // column (row).
    const uint32_t left = (((index & masks.xMask) - 1u) & masks.xMask) | (index & ~masks.xMask);
    const uint32_t up = (((index & masks.yMask) - 1u) & masks.yMask) | (index & ~masks.yMask);
    return StripNeighbours{index, upSelf ? index : up, leftSelf ? index : left};
}

inline bool sameSize(const TiledImage* a, const TiledImage* b) {
    return a->log2Width == b->log2Width && a->log2Height == b->log2Height;
}

// An image of the format made of whole tiles.
inline bool hasFormat(const TiledImage* image, PixelFormat format) {
    return !isNullImage(image) && pixelFormatCode(image->format) == format && image->log2Width >= 4 &&
           image->log2Height >= 4 && image->log2Width <= 14 && image->log2Height <= 14;
}

// The pixels a band call works on: the output's and those of the first
// `inputs` inputs. False when the call has no band or an image has no pixels.
struct BandPixels {
    void* out;
    const void* input1;
    const void* input2;
};

inline bool bandPixels(const KernelTask* task, uint32_t inputs, BandPixels* p) {
    if (!(task->phase & KernelTaskPhaseRunRange)) return false;
    const KernelJob* job = task->job;
    *p = BandPixels{job->output->pixels, job->input1->pixels, job->input2->pixels};
    return p->out && p->input1 && (inputs < 2 || p->input2);
}

// Calls fn(strip) for every column strip of the band's tiles: tile rows from
// the top, tiles from the left, strips from the left. The band is limited to
// the image's tiles.
template <typename Fn>
inline void forEachBandStrip(const KernelTask* task, const TiledImage* image, uint32_t edgeFlags, Fn fn) {
    const uint32_t columns = 1u << tileColumnsLog2(image), rows = 1u << tileRowsLog2(image);
    const uint32_t x1 = task->x1 < columns ? task->x1 : columns;
    const uint32_t y1 = task->y1 < rows ? task->y1 : rows;
    const TiledStepMasks masks = tiledStepMasks(image->log2Width, image->log2Height);
    // Only column 0 and row 0 can meet a clamped edge.
    const bool clampX = (edgeFlags & EdgeFlagNoWrapX) != 0, clampY = (edgeFlags & EdgeFlagNoWrapY) != 0;
    for (uint32_t ty = task->y0; ty < y1; ++ty)
        for (uint32_t tx = task->x0; tx < x1; ++tx) {
            const auto base = static_cast<uint32_t>(tilePixelOffset(tx, ty, image->log2Width));
            for (uint32_t s = 0; s < 4; ++s) {
                const uint32_t index = base + 64u * s;
                fn(stripNeighbours(index, masks, clampX && tx == 0 && s == 0, clampY && ty == 0));
            }
        }
}

// Bits of a where the mask is set, else of b.
inline __m128i selectBits(__m128i mask, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline __m128 selectBits(__m128 mask, __m128 a, __m128 b) {
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// Two rows of a strip of grey 16-bit heights: rows r (lanes 0-3) and r + 1
// (lanes 4-7), with their 16-bit backward differences.
struct L16HeightRows {
    __m128i h, dx, dy;
};

// Walks a strip of grey 16-bit heights down, two rows per step. The row above
// is carried from the previous step; the left column comes from the strip to
// the left (or the strip itself on a clamped edge).
class L16HeightStrip {
public:
    L16HeightStrip(const uint16_t* heights, const StripNeighbours& n)
        : heights_(heights), row_(n.row), left_(n.left), above_(_mm_slli_si128(simd::load64(heights + n.up), 8)) {}

    // Rows 2k and 2k + 1 of the strip, k from 0 to 7 in order.
    L16HeightRows next(uint32_t k) {
        const uint32_t offset = 8u * k;
        const __m128i h = simd::load(heights_ + row_ + offset);
        const __m128i up = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(above_), _mm_castsi128_pd(h), 1));
        __m128i left = _mm_slli_epi64(h, 16);
        left = _mm_insert_epi16(left, heights_[left_ + offset], 0);
        left = _mm_insert_epi16(left, heights_[left_ + offset + 4], 4);
        above_ = h;
        return L16HeightRows{h, _mm_sub_epi16(h, left), _mm_sub_epi16(h, up)};
    }

private:
    const uint16_t* heights_;
    uint32_t row_, left_;
    __m128i above_;  // the upper neighbour row in the high half
};

// One row of a strip of grey float heights with its backward differences.
struct FloatHeightRow {
    __m128 h, dx, dy;
};

class FloatHeightStrip {
public:
    FloatHeightStrip(const float* heights, const StripNeighbours& n)
        : heights_(heights), row_(n.row), left_(n.left), above_(simd::loadf(heights + n.up)) {}

    // Row r of the strip, r from 0 to 15 in order.
    FloatHeightRow next(uint32_t r) {
        const uint32_t offset = 4u * r;
        const __m128 h = simd::loadf(heights_ + row_ + offset);
        const __m128 shifted = _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(h), 4));
        const __m128 left = _mm_move_ss(shifted, _mm_load_ss(heights_ + left_ + offset));
        const __m128 up = above_;
        above_ = h;
        return FloatHeightRow{h, _mm_sub_ps(h, left), _mm_sub_ps(h, up)};
    }

private:
    const float* heights_;
    uint32_t row_, left_;
    __m128 above_;
};

// A pointer to the pixel at a tiled index of an image of the given pixel type
// and channel count; 64-bit so that large float images stay addressable.
template <typename T>
inline T* pixelAt(void* pixels, uint32_t index, uint32_t channels) {
    return static_cast<T*>(pixels) + static_cast<size_t>(index) * channels;
}
template <typename T>
inline const T* pixelAt(const void* pixels, uint32_t index, uint32_t channels) {
    return static_cast<const T*>(pixels) + static_cast<size_t>(index) * channels;
}

// The set-up area: the job's parameter region behind the family's block.
template <typename T, size_t Offset>
inline T* setupArea(KernelJob* job) {
    static_assert(Offset % 16 == 0 && alignof(T) <= 16, "the parameter region is 16-byte aligned");
    static_assert(Offset + sizeof(T) <= kKernelParamBytes, "the set-up area fits the parameter region");
    return reinterpret_cast<T*>(job->params + Offset);
}
template <typename T, size_t Offset>
inline const T* setupArea(const KernelJob* job) {
    return setupArea<T, Offset>(const_cast<KernelJob*>(job));
}

}  // namespace quorvelin
