// Shared by the directional warp and gradient line blur tests: formats, fills,
// exact-size image copies (so that the sanitizer sees any read past an image)
// and image comparison.
#pragma once

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "core/pixel_format.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin::test {

constexpr uint8_t kWorkingFormats[4] = {PixelFormatL16, PixelFormatL32F, PixelFormatRgba8, PixelFormatRgba32F};

inline uint32_t channelsOf(uint8_t format) { return isColorFormat(format) ? 4 : 1; }
// The grey map a format's entry reads.
inline uint8_t mapFormatFor(uint8_t format) { return isFloatFormat(format) ? PixelFormatL32F : PixelFormatL16; }
inline const char* formatName(uint8_t format) {
    switch (format) {
        case PixelFormatL16: return "L16";
        case PixelFormatL32F: return "L32F";
        case PixelFormatRgba8: return "Rgba8";
        default: return "Rgba32F";
    }
}

// The processor's truncation: NaN and out-of-range values give INT_MIN.
inline int32_t truncateToInt(float v) { return _mm_cvttss_si32(_mm_set_ss(v)); }

// Channel c of pixel (x, y) as a double, whatever the format.
inline double channelValue(TestImage& img, uint32_t x, uint32_t y, uint32_t c) {
    switch (pixelFormatCode(img.record.format)) {
        case PixelFormatL16: return img.get<uint16_t>(x, y);
        case PixelFormatRgba8: return img.get<uint8_t>(x, y, c);
        default: return img.get<float>(x, y, c);
    }
}

// Every channel from a seed: grey 16-bit 0 to 32767, bytes 0 to 255, floats
// in [low, high).
inline void fillRandom(TestImage& img, uint32_t seed, float low = 0.0f, float high = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> real(low, high);
    const uint8_t f = pixelFormatCode(img.record.format);
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x)
            for (uint32_t c = 0; c < channelsOf(f); ++c) {
                if (f == PixelFormatL16) img.set<uint16_t>(x, y, static_cast<uint16_t>(rng() % 32768));
                if (f == PixelFormatRgba8) img.set<uint8_t>(x, y, static_cast<uint8_t>(rng()), c);
                if (f == PixelFormatL32F || f == PixelFormatRgba32F) img.set<float>(x, y, real(rng), c);
            }
}

// Every byte set to one value, to see what a kernel leaves alone.
inline void fillBytes(TestImage& img, uint8_t value) {
    std::memset(img.record.pixels, value, imageByteSize(&img.record));
}

// True when the kernel left every byte at the fill value.
inline bool untouched(TestImage& img, uint8_t value) {
    const auto* bytes = static_cast<const uint8_t*>(img.record.pixels);
    for (uint64_t i = 0; i < imageByteSize(&img.record); ++i)
        if (bytes[i] != value) return false;
    return true;
}

// The four entries of a family, one per working format, and nothing after.
inline void expectFourEntries(uint32_t firstOpcode, const KernelEntry (&entries)[4]) {
    registerKernels();
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(lookupKernel(firstOpcode + i), entries[i]) << i;
    EXPECT_EQ(lookupKernel(firstOpcode + 4), &noOpKernel);
}

// A copy of an image in a buffer of exactly its size.
struct ExactImage {
    TiledImage record{};
    std::vector<uint8_t> bytes;
    explicit ExactImage(TestImage& from) : record(from.record), bytes(imageByteSize(&from.record)) {
        std::memcpy(bytes.data(), from.record.pixels, bytes.size());
        record.pixels = bytes.data();
    }
    ExactImage(const ExactImage&) = delete;
    void copyTo(TestImage& to) const { std::memcpy(to.record.pixels, bytes.data(), bytes.size()); }
    TiledImage* image() { return &record; }
};

// A job of the output's entry (first opcode + its variant) over exact-size
// copies of its images; map may be null (no input 2). copyOut brings the
// output back.
struct ExactJob {
    ExactImage out, source;
    std::optional<ExactImage> map;
    KernelJob job;
    ExactJob(uint32_t firstOpcode, TestImage& output, TestImage& input, TestImage* control, uint32_t edge)
        : out(output), source(input) {
        if (control) map.emplace(*control);
        job = makeJob(firstOpcode + KernelVariantIndex(output.record.format), out.image(), source.image(),
                      map ? map->image() : nullptr);
        job.edgeFlags = edge;
    }
    ExactJob(const ExactJob&) = delete;
    template <typename Params>
    void setParams(const Params& p) {
        *jobParams<Params>(&job) = p;
    }
    void copyOut(TestImage& to) const { out.copyTo(to); }
    // As the engine runs a job on one thread; gives the split mode the
    // dispatcher chose for it.
    uint8_t runHere(TestImage& to) {
        classifyKernelJob(&job);
        EXPECT_TRUE(runKernelJobHere(&job));
        copyOut(to);
        return job.splitMode;
    }
};

// Bit-exact comparison; reports the first few differing pixels.
inline void expectSameImage(TestImage& expected, TestImage& actual, const char* what) {
    const uint32_t bytes = pixelSize(expected.record.format);
    uint32_t reported = 0, differing = 0;
    for (uint32_t y = 0; y < expected.height(); ++y)
        for (uint32_t x = 0; x < expected.width(); ++x) {
            if (std::memcmp(expected.at(x, y), actual.at(x, y), bytes) == 0) continue;
            ++differing;
            if (reported++ < 4) {
                ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") channel 0 expected "
                              << channelValue(expected, x, y, 0) << " got " << channelValue(actual, x, y, 0);
            }
        }
    EXPECT_EQ(0u, differing) << what;
}

}  // namespace quorvelin::test
