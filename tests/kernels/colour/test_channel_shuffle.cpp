/*
 * Checks that the channel shuffle kernel builds each output channel from a chosen channel of one
 * of two images without altering a bit. The images are filled from different seeds, the selectors
 * are copied into the job's parameters, and each output word is compared with the source word its
 * selector names. A last test checks the kernel's registration.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "kernels/colour/channel_shuffle.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin {
namespace {

using test::TestImage;

struct ShuffleCase {
    // Selectors 0 to 3 take a channel of the first image, 4 to 7 of the second: 6 is channel 6 & 3
    // = 2 of the second.
    uint32_t sel[4];
};

const ShuffleCase kCases[] = {
    {{0, 1, 2, 3}}, {{4, 5, 6, 7}}, {{3, 3, 3, 3}}, {{0, 1, 2, 7}}, {{7, 6, 5, 4}}, {{2, 4, 1, 6}}, {{5, 0, 7, 2}},
};

template <typename T>
void fill(TestImage& img, uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < img.height(); ++y)
        for (uint32_t x = 0; x < img.width(); ++x)
            for (uint32_t c = 0; c < 4; ++c) {
                if constexpr (sizeof(T) == 1)
                    img.set<uint8_t>(x, y, static_cast<uint8_t>(rng()), c);
                else
                    img.set<uint32_t>(x, y, static_cast<uint32_t>(rng()), c);  // any bit pattern, NaNs included
            }
}

template <typename T>
void checkShuffle(uint8_t format) {
    for (const ShuffleCase& cs : kCases) {
        TestImage a(5, 4, format), b(5, 4, format), out(5, 4, format);
        fill<T>(a, 1);
        fill<T>(b, 2);
        KernelJob job = test::makeJob(0xE00, out.image(), a.image(), b.image());
        std::memcpy(job.params, cs.sel, sizeof cs.sel);
        test::runTiles(&job);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 32; ++x)
                for (uint32_t k = 0; k < 4; ++k) {
                    TestImage& src = cs.sel[k] < 4 ? a : b;
                    using Word = std::conditional_t<sizeof(T) == 1, uint8_t, uint32_t>;
                    // Float channels are compared as 32-bit words, because a NaN never equals
                    // itself as a float.
                    ASSERT_EQ(out.get<Word>(x, y, k), src.get<Word>(x, y, cs.sel[k] & 3))
                        << "selectors " << cs.sel[0] << cs.sel[1] << cs.sel[2] << cs.sel[3] << " at " << x << "," << y;
                }
    }
}

TEST(ChannelShuffle, ByteChannelsMoveBitForBit) { checkShuffle<uint8_t>(PixelFormatRgba8); }
TEST(ChannelShuffle, FloatChannelsMoveBitForBitIncludingNaNPatterns) { checkShuffle<float>(PixelFormatRgba32F); }

TEST(ChannelShuffle, RegisteredAsTheFamilysOnlyEntry) {
    registerKernels();
    EXPECT_EQ(lookupKernel(0xE00), &channelShuffle);
    // An opcode with no kernel of its own resolves to the no-op entry, not to null.
    EXPECT_EQ(lookupKernel(0xE01), &noOpKernel);
}

}  // namespace
}  // namespace quorvelin
