#include "graph/host_import.h"

#include <emmintrin.h>

#include <cstring>

#include "core/host_formats.h"
#include "core/image.h"
#include "core/numeric.h"
#include "core/pixel_format.h"
#include "core/pixel_pool.h"
#include "graph/handle.h"
#include "kernels/image/block_decode.h"

namespace quorvelin {

float halfToFloat(uint16_t h) {
    const uint32_t exponent = (h >> 10) & 0x1Fu, mantissa = h & 0x3FFu;
    uint32_t bits;
    if (exponent == 0x1F) {
        bits = 0x7F800000u | mantissa << 13;  // infinity or NaN, payload kept
    } else if (exponent != 0) {
        bits = (exponent + 112) << 23 | mantissa << 13;
    } else if (mantissa != 0) {
        // m x 2^-24, a normal float: the leading bit becomes the implicit one.
        const uint32_t shift = static_cast<uint32_t>(__builtin_clz(mantissa)) - 21;
        bits = (113 - shift) << 23 | ((mantissa << shift) & 0x3FFu) << 13;
    } else {
        bits = 0;
    }
    bits |= uint32_t{h & 0x8000u} << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint16_t halfOne() { return 0x3C00; }

namespace {

// The largest working side, and the largest import image: bigger pictures
// are reduced while they are read. Tests lower them.
constexpr uint32_t kMaxImportLog2 = 14;
constexpr uint64_t kMaxImportBytes = uint64_t{1} << 31;
uint32_t maxImportLog2 = kMaxImportLog2;
uint64_t maxImportBytes = kMaxImportBytes;
// No host holds a picture beyond the x86-64 user address space.
constexpr uint64_t kMaxPictureBytes = uint64_t{1} << 47;

uint32_t minU(uint32_t a, uint32_t b) { return a < b ? a : b; }

// ceil(log2 v) for v >= 1, at least 4 (the padded side).
uint32_t paddedLog2(uint64_t v) { return ceilLog2(v) > 4 ? ceilLog2(v) : 4; }

bool fillsPadded(uint64_t v) { return v >= 16 && !(v & (v - 1)); }

template <typename T>
T loadAs(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void storeAs(T v, uint8_t* p) {
    std::memcpy(p, &v, sizeof v);
}

float hostUnit16(const uint8_t* p) { return static_cast<float>(loadAs<uint16_t>(p)) / 65535.0f; }
float hostHalf(const uint8_t* p) { return halfToFloat(loadAs<uint16_t>(p)); }

// ---- One host pixel in the import's working format ------------------------------
// Rgba8 through the channel order, L16 full range, L32F, or four floats.
using PixelLoader = void (*)(const uint8_t* s, uint8_t order, uint8_t* out);

template <uint32_t Type, uint32_t Layout>
void loadPixel(const uint8_t* s, uint8_t order, uint8_t* out) {
    if constexpr (Layout == HostChannelLayoutGrey) {
        if constexpr (Type == 0) storeAs(static_cast<uint16_t>(s[0] * 257u), out);
        else if constexpr (Type == 0x10) std::memcpy(out, s, 2);
        else if constexpr (Type == 0x40) std::memcpy(out, s, 4);
        else storeAs(hostHalf(s), out);
    } else {
        constexpr uint32_t channels = Layout == HostChannelLayoutRgb ? 3 : 4;
        constexpr bool opaque = Layout != HostChannelLayoutRgba;
        if constexpr (Type == 0) {
            // RGB sources have three bytes: fields of 3 would select outside the pixel.
            for (uint32_t k = 0; k < 3; ++k) out[k] = s[channelSource(order, k) % channels];
            out[3] = opaque ? 255 : s[channelSource(order, 3)];
        } else if constexpr (Type == 0x40 && !opaque) {
            std::memcpy(out, s, 16);
        } else {
            float v[4];
            for (uint32_t k = 0; k < (opaque ? 3u : 4u); ++k) {
                if constexpr (Type == 0x10) v[k] = hostUnit16(s + 2 * k);
                else if constexpr (Type == 0x50) v[k] = hostHalf(s + 2 * k);
                else std::memcpy(&v[k], s + 4 * k, 4);
            }
            if (opaque) v[3] = Type == 0x50 ? halfToFloat(halfOne()) : 1.0f;
            std::memcpy(out, v, 16);
        }
    }
}

template <uint32_t Type>
constexpr PixelLoader kLoadersOfType[4] = {loadPixel<Type, 0>, loadPixel<Type, 1>, loadPixel<Type, 2>,
                                           loadPixel<Type, 3>};

// Every raw code has one: channel type in bits 4 and 6, layout in bits 2 and 3.
PixelLoader pixelLoader(uint8_t code) {
    const uint32_t layout = (code >> 2) & 3;
    switch (code & 0x50) {
        case 0x00: return kLoadersOfType<0x00>[layout];
        case 0x10: return kLoadersOfType<0x10>[layout];
        case 0x40: return kLoadersOfType<0x40>[layout];
        default: return kLoadersOfType<0x50>[layout];
    }
}

// ---- Reduction while reading -----------------------------------------------------
// The picture's pixels in the working format; outside the picture the padding
// an unreduced import holds (zero, or for block pictures a decoded zero block).
struct PictureReader {
    const uint8_t* pixels;
    uint64_t width, height;
    uint32_t unitBytes;  // host bytes per pixel, or per block
    PixelLoader load;
    uint8_t order;
    uint32_t blockFormat;  // 0: raw pixels
    uint64_t cachedBlock = ~uint64_t{0};
    alignas(16) uint8_t decoded[64] = {};
    alignas(16) uint8_t scratch[16] = {};
    alignas(16) uint8_t padding[16] = {};

    const uint8_t* pixel(uint64_t x, uint64_t y) {
        if (!blockFormat) {
            load(pixels + (y * width + x) * unitBytes, order, scratch);
            return scratch;
        }
        const uint64_t block = (y >> 2) * (width >> 2) + (x >> 2);
        if (block != cachedBlock) {
            decodeBlockRgba8(blockFormat, pixels + block * unitBytes, decoded);
            cachedBlock = block;
        }
        return decoded + ((y & 3) * 4 + (x & 3)) * 4;
    }
};

// The 2:1 reductions of each working format, as the resize kernels compute
// them (L16 in the tiled 15-bit range, which the import kernel gives a
// full-range value v as v >> 1; the values never reach the x reductions'
// saturation). pair: a reduction along one axis; quad: both at once.
struct GreyQ15Rule {
    using P = uint32_t;
    static constexpr uint32_t bytes = 2;
    static P from(const uint8_t* p) { return loadAs<uint16_t>(p) >> 1; }
    static void to(P v, uint8_t* p) { storeAs(static_cast<uint16_t>(v << 1), p); }
    static P pair(P a, P b) { return (a + b + 1) >> 1; }
    static P quad(P tl, P tr, P bl, P br) { return pair(pair(tl, bl), pair(tr, br)); }  // columns first
};

// Working values the image holds as they are.
template <typename T>
struct StoredAsIs {
    using P = T;
    static constexpr uint32_t bytes = sizeof(T);
    static P from(const uint8_t* p) { return loadAs<T>(p); }
    static void to(P v, uint8_t* p) { storeAs(v, p); }
};

struct ColourByteRule : StoredAsIs<uint32_t> {
    // (a + b + 1) >> 1 in each byte.
    static P pair(P a, P b) { return (a | b) - (((a ^ b) >> 1) & 0x7F7F7F7Fu); }
    static P quad(P tl, P tr, P bl, P br) { return pair(pair(tl, tr), pair(bl, br)); }  // rows first
};

struct GreyFloatRule : StoredAsIs<float> {
    static P pair(P a, P b) { return (a + b) * 0.5f; }
    static P quad(P tl, P tr, P bl, P br) { return (((tl + tr) + br) + bl) * 0.25f; }
};

struct ColourFloatRule {
    using P = __m128;
    static constexpr uint32_t bytes = 16;
    static P from(const uint8_t* p) { return _mm_loadu_ps(reinterpret_cast<const float*>(p)); }
    static void to(P v, uint8_t* p) { _mm_storeu_ps(reinterpret_cast<float*>(p), v); }
    static P pair(P a, P b) { return _mm_mul_ps(_mm_add_ps(a, b), _mm_set1_ps(0.5f)); }
    static P quad(P tl, P tr, P bl, P br) {
        return _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(tl, tr), bl), br), _mm_set1_ps(0.25f));
    }
};

// The block of 2^a x 2^b pixels at (x0, y0) reduced to one pixel in the order
// of the engine's resize chain: both axes at once while both shrink, then the
// longer axis alone. So the last steps split the block along its longer axis.
template <typename R>
typename R::P reduceBlock(PictureReader& src, const typename R::P& pad, uint64_t x0, uint64_t y0, uint32_t a,
                          uint32_t b) {
    if (x0 >= src.width || y0 >= src.height) return pad;
    if (a == 0 && b == 0) return R::from(src.pixel(x0, y0));
    if (a == 1 && b == 1 && x0 + 1 < src.width && y0 + 1 < src.height) {
        const typename R::P tl = R::from(src.pixel(x0, y0)), tr = R::from(src.pixel(x0 + 1, y0));
        const typename R::P bl = R::from(src.pixel(x0, y0 + 1)), br = R::from(src.pixel(x0 + 1, y0 + 1));
        return R::quad(tl, tr, bl, br);
    }
    if (a == b) {
        const uint64_t h = uint64_t{1} << (a - 1);
        const typename R::P tl = reduceBlock<R>(src, pad, x0, y0, a - 1, b - 1);
        const typename R::P tr = reduceBlock<R>(src, pad, x0 + h, y0, a - 1, b - 1);
        const typename R::P bl = reduceBlock<R>(src, pad, x0, y0 + h, a - 1, b - 1);
        const typename R::P br = reduceBlock<R>(src, pad, x0 + h, y0 + h, a - 1, b - 1);
        return R::quad(tl, tr, bl, br);
    }
    if (a > b) {
        const typename R::P left = reduceBlock<R>(src, pad, x0, y0, a - 1, b);
        return R::pair(left, reduceBlock<R>(src, pad, x0 + (uint64_t{1} << (a - 1)), y0, a - 1, b));
    }
    const typename R::P top = reduceBlock<R>(src, pad, x0, y0, a, b - 1);
    return R::pair(top, reduceBlock<R>(src, pad, x0, y0 + (uint64_t{1} << (b - 1)), a, b - 1));
}

template <typename R>
void reducePicture(PictureReader& src, uint32_t shiftX, uint32_t shiftY, TiledImage* image) {
    const typename R::P pad = R::from(src.padding);
    auto* dst = static_cast<uint8_t*>(image->pixels);
    const uint64_t usedW = ((src.width - 1) >> shiftX) + 1, usedH = ((src.height - 1) >> shiftY) + 1;
    const uint64_t w = uint64_t{1} << image->log2Width, h = uint64_t{1} << image->log2Height;
    for (uint64_t y = 0; y < h; ++y)
        for (uint64_t x = 0; x < w; ++x) {
            const typename R::P v = x < usedW && y < usedH
                                        ? reduceBlock<R>(src, pad, x << shiftX, y << shiftY, shiftX, shiftY)
                                        : pad;
            R::to(v, dst + (y * w + x) * R::bytes);
        }
}

// The unreduced picture into the top left of the zeroed padded image (or the
// whole image of a picture that fills it), converted per pixel or copied.
void copyPicture(const uint8_t* pixels, uint64_t W, uint64_t H, const HostFormatInfo* info, bool convert,
                 uint8_t order, TiledImage* image) {
    auto* dst = static_cast<uint8_t*>(image->pixels);
    const bool block = info->kind == HostFormatKindBlock;
    const uint64_t padded = uint64_t{1} << image->log2Width;
    if (convert) {
        const PixelLoader load = pixelLoader(info->code);
        const uint64_t outBytes = uint64_t{1} << (formatBitsLog2(image->format) - 3);
        for (uint64_t y = 0; y < H; ++y)
            for (uint64_t x = 0; x < W; ++x)
                load(pixels + (y * W + x) * info->bytes, order, dst + (y * padded + x) * outBytes);
        return;
    }
    // Rows of pixels, or of blocks.
    const uint64_t rows = block ? H / 4 : H;
    const uint64_t rowBytes = block ? (W / 4) * info->bytes : W * info->bytes;
    const uint64_t paddedBytes = block ? (padded / 4) * info->bytes : padded * info->bytes;
    if (rowBytes == paddedBytes)
        std::memcpy(dst, pixels, rows * rowBytes);
    else
        for (uint64_t r = 0; r < rows; ++r) std::memcpy(dst + r * paddedBytes, pixels + r * rowBytes, rowBytes);
}

}  // namespace

namespace testhooks {
void overrideImportLimits(uint32_t log2Side, uint64_t bytes) {
    maxImportLog2 = log2Side ? log2Side : kMaxImportLog2;
    maxImportBytes = bytes ? bytes : kMaxImportBytes;
}
}  // namespace testhooks

TiledImage* importHostPixels(QuorvelinContext* context, QuorvelinHandle* handle, const InputImageDesc& desc,
                             HostImport* import) {
    import->shiftX = import->shiftY = 0;
    import->failed = false;
    PixelPool* pool = &handle->pixelPool;
    const auto* pixels = static_cast<const uint8_t*>(desc.texture.pixels);
    const uint8_t code = maskHostFormat(desc.format);
    const uint64_t W = desc.width, H = desc.height;
    if (!pixels || W == 0 || H == 0) return nullptr;
    const HostFormatInfo* info = hostFormatInfo(code);
    const uint8_t format = inputPixelFormat(code);
    if (!info || format == kNoPixelFormat || info->kind == HostFormatKindJpeg) return nullptr;
    const bool block = info->kind == HostFormatKindBlock;
    // Block pictures are whole blocks.
    if (block && ((W & 3) || (H & 3))) return nullptr;
    // W * H fits 64 bits; no host holds more than the address space.
    if ((block ? (W / 4) * (H / 4) : W * H) > kMaxPictureBytes / info->bytes) {
        import->failed = true;
        return nullptr;
    }

    const uint8_t order = normalizeChannelOrder(desc.texture.channelOrder);
    const bool asIs = code == HostPixelFormatL16 || code == HostPixelFormatRgba32F || code == HostPixelFormatL32F ||
                      block || (code == HostPixelFormatRgba8 && order == kChannelOrderIdentity);
    const bool fillsX = fillsPadded(W), fillsY = fillsPadded(H);
    const bool aligned = (reinterpret_cast<uintptr_t>(pixels) & 63) == 0;
    const uint32_t pw = paddedLog2(W), ph = paddedLog2(H);
    uint32_t lw = minU(pw, maxImportLog2), lh = minU(ph, maxImportLog2);
    // Reduced block pictures are decoded while they are read.
    const auto imageFormat = [&](uint32_t w, uint32_t h) {
        return block && (w != pw || h != ph) ? uint8_t{PixelFormatRgba8} : format;
    };
    if (imageByteSize(lw, lh, imageFormat(lw, lh)) > maxImportBytes) {
        // Reduce what the node does not need: to its sides, or one more for a
        // picture that the node stretches over its image (at most one octave).
        lw = minU(lw, fillsX ? import->nodeLog2Width : minU(import->nodeLog2Width + 1, maxImportLog2));
        lh = minU(lh, fillsY ? import->nodeLog2Height : minU(import->nodeLog2Height + 1, maxImportLog2));
        // Host memory taken in place needs no import image of its own.
        const bool inPlace = asIs && fillsX && fillsY && aligned && lw == pw && lh == ph;
        if (imageByteSize(lw, lh, imageFormat(lw, lh)) > maxImportBytes && !inPlace) {
            import->failed = true;
            return nullptr;
        }
    }
    import->shiftX = pw - lw;
    import->shiftY = ph - lh;
    const bool reduced = import->shiftX || import->shiftY;

    TiledImage* image = newTiledImage(context, lw, lh, static_cast<uint8_t>(imageFormat(lw, lh) | LinearLayoutFlag));
    if (!image) {
        import->failed = true;
        return nullptr;
    }
    if (!reduced && asIs && fillsX && fillsY && aligned) {
        // Used in place for the node's execution only; the executor waits for
        // every job before the host gets the memory back.
        image->pixels = const_cast<uint8_t*>(pixels);
        image->ownsPixels = 0;
        return image;
    }
    if (!allocImagePixels(pool, image)) {
        releaseImage(pool, image);
        import->failed = true;
        return nullptr;
    }
    if (reduced) {
        PictureReader src{pixels, W, H, info->bytes, block ? nullptr : pixelLoader(code), order,
                          block ? uint32_t{format} : 0u};
        if (block) {
            const uint8_t zeroBlock[16] = {};
            uint8_t decoded[64];
            decodeBlockRgba8(format, zeroBlock, decoded);
            std::memcpy(src.padding, decoded, 4);
        }
        switch (pixelFormatCode(image->format)) {
            case PixelFormatL16: reducePicture<GreyQ15Rule>(src, import->shiftX, import->shiftY, image); break;
            case PixelFormatRgba8: reducePicture<ColourByteRule>(src, import->shiftX, import->shiftY, image); break;
            case PixelFormatL32F: reducePicture<GreyFloatRule>(src, import->shiftX, import->shiftY, image); break;
            default: reducePicture<ColourFloatRule>(src, import->shiftX, import->shiftY, image); break;
        }
        return image;
    }
    if (!(fillsX && fillsY)) std::memset(image->pixels, 0, imageByteSize(image));
    copyPicture(pixels, W, H, info, !asIs, order, image);
    return image;
}

}  // namespace quorvelin
