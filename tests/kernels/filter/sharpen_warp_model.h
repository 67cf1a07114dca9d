// Pixel access and comparison helpers shared by the sharpen and gradient warp
// tests and their scalar models.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "core/pixel_format.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin::test {

constexpr uint8_t kWorkingFormats[4] = {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F};

inline uint32_t channelsOf(uint8_t format) { return isColorFormat(format) ? 4 : 1; }
inline bool floatFormat(uint8_t format) { return format == PixelFormatL32F || format == PixelFormatRgba32F; }

// Random 15-bit grey, random bytes, or floats in [floatLow, floatLow + floatRange].
inline void fillRandomSpan(TestImage& img, uint32_t seed, float floatLow, float floatRange) {
    std::mt19937 rng(seed);
    const uint8_t f = img.record.format;
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x)
            for (uint32_t c = 0; c < channelsOf(f); ++c) {
                if (f == PixelFormatL16) img.set<uint16_t>(x, y, static_cast<uint16_t>(rng() & 0x7fff));
                if (f == PixelFormatRgba8) img.set<uint8_t>(x, y, static_cast<uint8_t>(rng()), c);
                if (floatFormat(f))
                    img.set<float>(x, y, floatLow + floatRange * static_cast<float>(rng() % 30000) / 29999.0f, c);
            }
}

// Channel c of pixel (x, y): the integer, or the bits of the float.
inline uint32_t channelBits(TestImage& img, uint32_t x, uint32_t y, uint32_t c) {
    const uint8_t f = img.record.format;
    if (f == PixelFormatL16) return img.get<uint16_t>(x, y);
    if (f == PixelFormatRgba8) return img.get<uint8_t>(x, y, c);
    return floatToBits(img.get<float>(x, y, c));
}
inline void setChannel(TestImage& img, uint32_t x, uint32_t y, uint32_t c, float v) {
    const uint8_t f = img.record.format;
    if (f == PixelFormatL16) img.set<uint16_t>(x, y, static_cast<uint16_t>(v));
    if (f == PixelFormatRgba8) img.set<uint8_t>(x, y, static_cast<uint8_t>(v), c);
    if (floatFormat(f)) img.set<float>(x, y, v, c);
}

// The neighbour coordinate c of an axis of `size` pixels: wrapped, or held at
// the edge on a clamped axis.
inline uint32_t neighbourOf(int64_t c, uint32_t size, bool clamp) {
    if (c < 0) return clamp ? 0 : size - 1;
    if (c >= size) return clamp ? size - 1 : 0;
    return static_cast<uint32_t>(c);
}

// Every channel of `out` against model(x, y, c), bit for bit.
template <typename Model>
void expectEveryChannel(TestImage& out, Model model, const std::string& what) {
    for (uint32_t y = 0; y < out.height(); ++y)
        for (uint32_t x = 0; x < out.width(); ++x)
            for (uint32_t c = 0; c < channelsOf(out.record.format); ++c)
                ASSERT_EQ(channelBits(out, x, y, c), model(x, y, c))
                    << what << ", format " << int(out.record.format) << " at " << x << "," << y << " channel " << c;
}

}  // namespace quorvelin::test
