/*
 * Encodes test pictures as JPEG, queues their decode with decodeJpegJob, and checks the pixels
 * that land in a tiled image. The first two tests allow a small difference from libjpeg's output;
 * the last demands the exact bytes that a single band produces on the calling thread. Each test
 * calls finish() before it reads the image, because the job is queued and the pixels may not exist
 * earlier.
 */
#include <gtest/gtest.h>

#include "graph/test_image_ops_fixture.h"
#include "kernels/image/jpeg_reference.h"

namespace quorvelin::graphtest {
namespace {

using JpegJobTest = HandleTest;

TEST_F(JpegJobTest, QueuedDecodeFillsTheImageOnTheWorkers) {
    setThreads(kWorkers);
    const test::JpegSpec spec{128, 128, 3, 85, true, 1};
    const auto stream = test::encodeJpeg(spec, test::testPicture(128, 128, 3));
    uint32_t w, h, channels;
    const auto ref = test::libjpegDecode(stream, &w, &h, &channels);
    TiledImage* out = image(7, 7, PixelFormatRgba8);
    EXPECT_EQ(decodeJpegJob(context, handle, stream.data(), stream.size(), 0, out), 2);
    finish();
    int worst = 0;
    for (uint32_t y = 0; y < 128; ++y)
        for (uint32_t x = 0; x < 128; ++x) {
            // The reference has three bytes per pixel in plain rows, so pixel (2, 1) channel 1
            // sits at (128 + 2) * 3 + 1 = 391.
            for (uint32_t c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(channelAt<uint8_t>(out, x, y, c) - ref[(y * 128 + x) * 3 + c]));
            ASSERT_EQ(channelAt<uint8_t>(out, x, y, 3), 255);
        }
    EXPECT_LE(worst, 5);
}

TEST_F(JpegJobTest, GreyStreamIntoAlphaWithoutByteCount) {
    const test::JpegSpec spec{64, 64, 1, 90, false, 0};
    const auto stream = test::encodeJpeg(spec, test::testPicture(64, 64, 1));
    uint32_t w, h, channels;
    const auto ref = test::libjpegDecode(stream, &w, &h, &channels);
    TiledImage* out = image(6, 6, PixelFormatRgba8);
    // A known pattern exposes any write to the three colour channels. Its largest value is 63 + 63
    // + 2 = 128, so it fits a byte.
    fill<uint8_t>(out, [](uint32_t x, uint32_t y, uint32_t c) { return static_cast<uint8_t>(x + y + c); });
    // The largest 64-bit count says nothing about the real stream length, so decoding has to
    // succeed without it.
    EXPECT_EQ(decodeJpegJob(context, handle, stream.data(), ~uint64_t{0}, 1, out), 2);
    finish();
    int worst = 0;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            for (uint32_t c = 0; c < 3; ++c) ASSERT_EQ(channelAt<uint8_t>(out, x, y, c), uint8_t(x + y + c));
            worst = std::max(worst, std::abs(channelAt<uint8_t>(out, x, y, 3) - ref[y * 64 + x]));
        }
    EXPECT_LE(worst, 2);
}

// The decoder's bytes when one band decodes the whole stream on this thread.
std::vector<uint8_t> oneBandBytes(const std::vector<uint8_t>& stream, uint32_t log2W, uint32_t log2H, uint8_t format) {
    test::TestImage out(log2W, log2H, format);
    test::JpegWorkImages work;
    KernelJob job = test::jpegJob(out.image(), work, stream.data(), stream.size());
    test::runJpegJob(&job, 1);
    return std::vector<uint8_t>(out.alignedPixels(), out.alignedPixels() + imageByteSize(&out.record));
}

TEST_F(JpegJobTest, BandsOnTheWorkersGiveTheOneBandBytes) {
    setThreads(kWorkers);
    // The second case also has more rows than its image: 700 against 512.
    struct Case {
        test::JpegSpec spec;
        uint32_t log2W, log2H;
    } cases[] = {
        // No restart markers: blocks handed from the first band to the others.
        {{640, 576, 3, 90, true, 0}, 10, 10},
        {{600, 700, 1, 90, false, 0}, 10, 9},
        // Restart intervals that do not follow MCU rows, a frame taller than the image.
        {{256, 512, 3, 85, true, 0, 7}, 8, 8},
    };
    for (const Case& c : cases) {
        const auto stream = test::encodeJpeg(c.spec, test::testPicture(c.spec.width, c.spec.height, c.spec.components));
        const uint8_t format = c.spec.components == 3 ? PixelFormatRgba8 : PixelFormatL16;
        const auto expected = oneBandBytes(stream, c.log2W, c.log2H, format);
        for (int round = 0; round < 3; ++round) {
            TiledImage* out = image(c.log2W, c.log2H, format);
            // The comparison covers the whole image, including the area a 640x576 frame leaves
            // free in 1024x1024, so each round must start from the same bytes.
            std::memset(out->pixels, 0, imageByteSize(out));
            EXPECT_EQ(decodeJpegJob(context, handle, stream.data(), stream.size(), 0, out), 2);
            finish();
            const auto* p = static_cast<const uint8_t*>(out->pixels);
            EXPECT_EQ(std::memcmp(p, expected.data(), expected.size()), 0) << c.spec.width << " round " << round;
        }
    }
}

}  // namespace
}  // namespace quorvelin::graphtest
