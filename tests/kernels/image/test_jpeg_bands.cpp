// JPEG decoding in bands: restart intervals of any length, frames larger than
// the output, one-band streams handed between bands, and the work bounded by
// the stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kernels/image/jpeg_reference.h"

namespace quorvelin::test {
namespace {

constexpr int kGreyTolerance = 2;
constexpr int kColourTolerance = 5;

std::vector<uint8_t> decodeInBands(const std::vector<uint8_t>& stream, uint32_t log2W, uint32_t log2H, uint8_t format,
                                   uint32_t bands) {
    TestImage out(log2W, log2H, format);
    std::memset(out.record.pixels, 0x5A, imageByteSize(&out.record));
    JpegWorkImages work;
    KernelJob job = jpegJob(out.image(), work, stream.data(), stream.size());
    runJpegJob(&job, bands);
    return std::vector<uint8_t>(out.alignedPixels(), out.alignedPixels() + imageByteSize(&out.record));
}

// The decoded sample of channel c at (x, y) of an image's bytes.
int sampleAt(const std::vector<uint8_t>& bytes, uint32_t log2W, uint8_t format, uint32_t x, uint32_t y, uint32_t c) {
    const uint64_t i = TiledPixelIndex(x, y, log2W);
    if (format == PixelFormatRgba8) return bytes[i * 4 + c];
    const uint16_t v = static_cast<uint16_t>(bytes[i * 2] | bytes[i * 2 + 1] << 8);
    return (v >> 8) << 1 | (v & 1);
}

// The last of the frame positions below `frame` that land on position p of
// an image of `side` pixels.
uint32_t lastLanding(uint32_t p, uint32_t side, uint32_t frame) { return p + side * ((frame - 1 - p) / side); }

// Largest channel difference from libjpeg's decode of a frame of whole MCUs
// over the w x h pixels compared, each image pixel against the last frame
// pixel to land on it.
int worstError(const std::vector<uint8_t>& bytes, uint32_t log2W, uint8_t format, const std::vector<uint8_t>& ref,
               uint32_t refWidth, uint32_t channels, uint32_t w, uint32_t h, uint32_t refHeight = 0) {
    int worst = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < channels; ++c) {
                const uint32_t fx = refWidth > w ? lastLanding(x, w, refWidth) : x;
                const uint32_t fy = refHeight > h ? lastLanding(y, h, refHeight) : y;
                const int r = ref[(size_t{fy} * refWidth + fx) * channels + c];
                worst = std::max(worst, std::abs(sampleAt(bytes, log2W, format, x, y, c) - r));
            }
    return worst;
}

struct BandCase {
    JpegSpec spec;
    uint32_t log2W, log2H;
};

TEST(JpegBands, RestartIntervalsOfAnyLengthGiveTheOneBandPixels) {
    const BandCase cases[] = {
        {{128, 128, 1, 85, false, 0, 1}, 7, 7},  {{200, 136, 1, 85, false, 2}, 8, 8},
        {{256, 256, 1, 85, false, 3}, 8, 8},     {{100, 100, 3, 85, false, 0, 1}, 7, 7},
        {{200, 200, 3, 85, false, 2}, 8, 8},     {{256, 256, 3, 85, false, 3}, 8, 8},
        {{100, 100, 3, 85, true, 0, 1}, 7, 7},   {{200, 200, 3, 85, true, 2}, 8, 8},
        {{256, 256, 3, 85, true, 3}, 8, 8},      {{144, 144, 3, 85, true, 0, 5}, 8, 8},
        {{256, 256, 3, 85, true, 1}, 8, 8},
    };
    for (const BandCase& c : cases) {
        const auto stream = encodeJpeg(c.spec, testPicture(c.spec.width, c.spec.height, c.spec.components));
        uint32_t rw, rh, channels;
        const auto ref = libjpegDecode(stream, &rw, &rh, &channels);
        const uint8_t format = c.spec.components == 3 ? PixelFormatRgba8 : PixelFormatL16;
        const auto one = decodeInBands(stream, c.log2W, c.log2H, format, 1);
        char what[96];
        std::snprintf(what, sizeof what, "%ux%u c%u %s restart rows %u mcus %u", c.spec.width, c.spec.height,
                      c.spec.components, c.spec.halvedChroma ? "420" : "444", c.spec.restartRows,
                      c.spec.restartMcus);
        for (uint32_t bands : {2u, 3u, 4u, 8u}) EXPECT_EQ(decodeInBands(stream, c.log2W, c.log2H, format, bands), one)
            << what << " in " << bands << " bands";
        const int worst = worstError(one, c.log2W, format, ref, rw, channels, rw, rh);
        EXPECT_LE(worst, c.spec.components == 3 ? kColourTolerance : kGreyTolerance) << what;
        std::printf("  %s: worst channel error %d against libjpeg\n", what, worst);
    }
}

TEST(JpegBands, FramesLargerThanTheImageGiveTheSameBytesInAnyNumberOfBands) {
    // Each pixel takes the last MCU of the frame to land on it.
    const BandCase cases[] = {
        {{64, 128, 3, 85, false, 0}, 6, 6}, {{64, 128, 1, 85, false, 0}, 6, 6},
        {{64, 128, 3, 85, true, 0}, 6, 6},  {{128, 160, 3, 85, true, 1}, 5, 6},
        {{96, 256, 1, 85, false, 0, 3}, 5, 6}, {{128, 128, 3, 85, false, 2}, 6, 5},
    };
    for (const BandCase& c : cases) {
        const auto stream = encodeJpeg(c.spec, testPicture(c.spec.width, c.spec.height, c.spec.components));
        uint32_t rw, rh, channels;
        const auto ref = libjpegDecode(stream, &rw, &rh, &channels);
        const uint8_t format = c.spec.components == 3 ? PixelFormatRgba8 : PixelFormatL16;
        const auto one = decodeInBands(stream, c.log2W, c.log2H, format, 1);
        char what[80];
        std::snprintf(what, sizeof what, "%ux%u c%u %s into %ux%u", c.spec.width, c.spec.height, c.spec.components,
                      c.spec.halvedChroma ? "420" : "444", 1u << c.log2W, 1u << c.log2H);
        for (uint32_t bands = 2; bands <= 8; ++bands)
            EXPECT_EQ(decodeInBands(stream, c.log2W, c.log2H, format, bands), one) << what << " in " << bands;
        const uint32_t w = 1u << c.log2W, h = 1u << c.log2H;
        const int worst = worstError(one, c.log2W, format, ref, rw, channels, w, h, rh);
        EXPECT_LE(worst, c.spec.components == 3 ? kColourTolerance : kGreyTolerance) << what;
        std::printf("  %s: worst channel error %d against libjpeg's last rows and columns\n", what, worst);
    }
}

TEST(JpegBands, OneBandStreamsHandedBetweenBandsGiveTheOneBandBytes) {
    // Large enough for the first band to hand blocks through the ring, which
    // it wraps many times; the other bands, run before it on the same thread,
    // find nobody decoding and leave the work to it.
    for (bool halved : {true, false}) {
        const JpegSpec spec{640, 576, 3, 90, halved, 0};
        const auto stream = encodeJpeg(spec, testPicture(640, 576, 3));
        const auto one = decodeInBands(stream, 10, 10, PixelFormatRgba8, 1);
        EXPECT_EQ(decodeInBands(stream, 10, 10, PixelFormatRgba8, 4), one) << halved;
        uint32_t rw, rh, channels;
        const auto ref = libjpegDecode(stream, &rw, &rh, &channels);
        EXPECT_LE(worstError(one, 10, PixelFormatRgba8, ref, rw, channels, rw, rh), kColourTolerance);
    }
}

TEST(JpegBands, BandsRunningAtOnceGiveTheOneBandBytes) {
    // Bands from restart markers take rows from each other as they run;
    // a one-band stream hands its blocks to the bands that join it.
    const BandCase cases[] = {
        {{512, 512, 3, 90, true, 1}, 9, 9},   {{512, 512, 1, 85, false, 0, 7}, 9, 9},
        {{512, 512, 3, 90, false, 3}, 9, 9},  {{640, 576, 3, 90, true, 0}, 10, 10},
        {{768, 512, 3, 90, true, 2}, 9, 8},
    };
    for (const BandCase& c : cases) {
        const auto stream = encodeJpeg(c.spec, testPicture(c.spec.width, c.spec.height, c.spec.components));
        const uint8_t format = c.spec.components == 3 ? PixelFormatRgba8 : PixelFormatL16;
        const auto one = decodeInBands(stream, c.log2W, c.log2H, format, 1);
        for (uint32_t bands : {2u, 5u, 16u}) {
            TestImage out(c.log2W, c.log2H, format);
            std::memset(out.record.pixels, 0x5A, imageByteSize(&out.record));
            JpegWorkImages work;
            KernelJob job = jpegJob(out.image(), work, stream.data(), stream.size());
            runRange(&job, 0, 0, 0, 0, KernelTaskPhaseInit);
            const uint32_t t = tileRowsOf(job.output);
            std::vector<std::thread> threads;
            for (uint32_t b = 0; b < bands; ++b)
                threads.emplace_back([&job, t, b, bands] { runRange(&job, 0, t * b / bands, 1, t * (b + 1) / bands); });
            for (std::thread& thread : threads) thread.join();
            const std::vector<uint8_t> bytes(out.alignedPixels(), out.alignedPixels() + imageByteSize(&out.record));
            EXPECT_EQ(bytes, one) << c.spec.width << "x" << c.spec.height << " restart rows " << c.spec.restartRows
                                  << " mcus " << c.spec.restartMcus << " in " << bands << " bands";
        }
    }
}

// Offsets of the markers of the entropy-coded data as a byte-by-byte scan
// finds them: every 0xFF followed by a byte other than zero, up to the EOI.
std::vector<uint32_t> markerOffsets(const std::vector<uint8_t>& s, uint32_t from) {
    std::vector<uint32_t> offsets{from};
    for (uint32_t i = from; i + 1 < s.size(); ++i) {
        if (s[i] != 0xFF || s[i + 1] == 0) continue;
        if (s[i + 1] == 0xD9) break;
        offsets.push_back(i);
    }
    return offsets;
}

TEST(JpegBands, RestartMarkersAreFoundWhereverTheyFall) {
    // Short intervals put markers at every offset within a block of sixteen
    // bytes; the index then holds each of them and the bands follow it.
    const JpegSpec specs[] = {{96, 64, 1, 90, false, 0, 1}, {128, 96, 3, 95, true, 0, 1},
                              {160, 64, 3, 75, false, 0, 2}, {256, 64, 1, 85, false, 1}};
    std::vector<bool> phases(16);
    for (const JpegSpec& spec : specs) {
        const auto stream = encodeJpeg(spec, testPicture(spec.width, spec.height, spec.components));
        TestImage out(8, 7, spec.components == 3 ? PixelFormatRgba8 : PixelFormatL16);
        JpegWorkImages work;
        KernelJob job = jpegJob(out.image(), work, stream.data(), stream.size());
        runRange(&job, 0, 0, 0, 0, KernelTaskPhaseInit);
        const JpegDecoderState& st = jobParams<JpegDecodeParams>(&job)->state;
        ASSERT_EQ(st.restartBands, 1) << spec.width << "x" << spec.height;
        const auto expected = markerOffsets(stream, uint32_t(st.cursor - st.streamStart));
        ASSERT_EQ(uint32_t(st.indexCount), expected.size());
        for (size_t j = 0; j < expected.size(); ++j) {
            EXPECT_EQ(st.restartIndex[j], expected[j]) << j;
            phases[(expected[j] - expected[0]) & 15] = true;
        }
    }
    for (size_t k = 0; k < phases.size(); ++k) EXPECT_TRUE(phases[k]) << k;
}

// Segments of a stream other than those with the given code, and class byte
// when `tableClass` is not negative (DHT classes: 0 DC, 1 AC).
std::vector<uint8_t> withoutSegments(const std::vector<uint8_t>& s, uint8_t code, int tableClass = -1) {
    std::vector<uint8_t> out(s.begin(), s.begin() + 2);
    size_t i = 2;
    while (i + 3 < s.size() && s[i + 1] != 0xDA) {
        const size_t length = size_t{s[i + 2]} << 8 | s[i + 3];
        const bool drop = s[i + 1] == code && (tableClass < 0 || (s[i + 4] >> 4) == tableClass);
        if (!drop) out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i),
                              s.begin() + static_cast<std::ptrdiff_t>(i + 2 + length));
        i += 2 + length;
    }
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i), s.end());
    return out;
}

// The frame header's height and width set to h and w.
std::vector<uint8_t> withFrameSize(std::vector<uint8_t> s, uint16_t w, uint16_t h) {
    for (size_t i = 2; i + 9 < s.size(); ++i)
        if (s[i] == 0xFF && s[i + 1] == 0xC0) {
            s[i + 5] = static_cast<uint8_t>(h >> 8);
            s[i + 6] = static_cast<uint8_t>(h);
            s[i + 7] = static_cast<uint8_t>(w >> 8);
            s[i + 8] = static_cast<uint8_t>(w);
            break;
        }
    return s;
}

bool untouched(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes)
        if (b != 0x5A) return false;
    return true;
}

TEST(JpegBands, ScansNamingUndefinedTablesAreRefused) {
    const JpegSpec spec{32, 32, 3, 80, false, 0};
    const auto stream = encodeJpeg(spec, testPicture(32, 32, 3));
    EXPECT_FALSE(untouched(decodeInBands(stream, 5, 5, PixelFormatRgba8, 1)));
    EXPECT_TRUE(untouched(decodeInBands(withoutSegments(stream, 0xC4, 1), 5, 5, PixelFormatRgba8, 1))) << "no AC";
    EXPECT_TRUE(untouched(decodeInBands(withoutSegments(stream, 0xC4, 0), 5, 5, PixelFormatRgba8, 1))) << "no DC";
    EXPECT_TRUE(untouched(decodeInBands(withoutSegments(stream, 0xDB), 5, 5, PixelFormatRgba8, 1))) << "no DQT";
}

// Every pixel the flat mid-grey of zero coefficients.
bool flatGrey(const std::vector<uint8_t>& bytes, uint8_t format) {
    for (size_t i = 0; i < bytes.size(); ++i)
        if (format == PixelFormatRgba8 ? bytes[i] != ((i & 3) == 3 ? 255 : 128)
                                       : bytes[i] != ((i & 1) ? (16512 >> 8) : (16512 & 0xFF)))
            return false;
    return true;
}

TEST(JpegBands, WorkEndsWithTheStreamAndUnreachedMcusAreFlat) {
    // A frame of 65503 x 65503 whose data holds a few MCUs, into 32 x 32:
    // the visible MCUs are the frame's last, which the data never reaches.
    for (uint32_t components : {1u, 3u}) {
        const JpegSpec spec{16, 16, components, 80, false, 0};
        const uint8_t format = components == 3 ? PixelFormatRgba8 : PixelFormatL16;
        const auto huge = withFrameSize(encodeJpeg(spec, testPicture(16, 16, components)), 65503, 65503);
        for (uint32_t bands : {1u, 2u}) EXPECT_TRUE(flatGrey(decodeInBands(huge, 5, 5, format, bands), format));
        // Entropy-coded bytes that start no code: each consumes 16 bits.
        auto ones = huge;
        for (size_t i = ones.size() - 40; i < ones.size() - 2; ++i) ones[i] = 0xFF;
        EXPECT_TRUE(flatGrey(decodeInBands(ones, 5, 5, format, 1), format));
    }
    // A stream cut after a third of its data: the MCUs past it are flat, the
    // ones before as the whole stream decodes them.
    const JpegSpec spec{128, 128, 3, 90, true, 0};
    const auto stream = encodeJpeg(spec, testPicture(128, 128, 3));
    const std::vector<uint8_t> cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 3));
    const auto whole = decodeInBands(stream, 7, 7, PixelFormatRgba8, 1);
    const auto part = decodeInBands(cut, 7, 7, PixelFormatRgba8, 1);
    EXPECT_EQ(std::memcmp(whole.data(), part.data(), 128 * 16 * 4), 0) << "the first MCU row";
    const uint64_t last = TiledPixelIndex(127, 127, 7) * 4;
    EXPECT_EQ(part[last], 128);
    EXPECT_EQ(part[last + 1], 128);
    EXPECT_EQ(part[last + 2], 128);
}

TEST(JpegBands, ExtendedSequentialFramesWithSixteenBitTables) {
    // Quality 5 without forcing baseline: quantisers above 255, 16-bit DQT
    // tables and an SOF1 frame.
    const JpegSpec spec{64, 64, 3, 5, true, 0};
    const auto picture = testPicture(64, 64, 3);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = cinfo.image_height = 64;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, spec.quality, FALSE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < 64) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.data() + size_t{cinfo.next_scanline} * 64 * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    const std::vector<uint8_t> stream(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    bool sof1 = false;
    for (size_t i = 0; i + 1 < stream.size(); ++i) sof1 = sof1 || (stream[i] == 0xFF && stream[i + 1] == 0xC1);
    ASSERT_TRUE(sof1);
    uint32_t rw, rh, channels;
    const auto ref = libjpegDecode(stream, &rw, &rh, &channels);
    const auto got = decodeInBands(stream, 6, 6, PixelFormatRgba8, 1);
    EXPECT_LE(worstError(got, 6, PixelFormatRgba8, ref, rw, channels, rw, rh), kColourTolerance);
}

TEST(JpegBands, StreamWalkFindsTheEndAndRefusesWhatTheDecoderDoesNot) {
    const auto picture = testPicture(40, 24, 3);
    const auto baseline = encodeJpeg({40, 24, 3, 80, true, 1}, picture);
    JpegStreamInfo info;
    ASSERT_TRUE(measureJpegStream(baseline.data(), baseline.size(), &info));
    EXPECT_EQ(info.byteCount, baseline.size());
    EXPECT_EQ(info.width, 40u);
    EXPECT_EQ(info.height, 24u);
    EXPECT_EQ(info.componentCount, 3u);
    EXPECT_EQ(info.mcuWidth, 16u);
    EXPECT_EQ(info.mcuHeight, 16u);
    // Bytes after the EOI are not the stream's.
    auto trailing = baseline;
    trailing.insert(trailing.end(), {1, 2, 3, 0xFF, 0xD8});
    ASSERT_TRUE(measureJpegStream(trailing.data(), kJpegNoByteCount, &info));
    EXPECT_EQ(info.byteCount, baseline.size());
    // Without its EOI the limit ends it; the segments before the scan must
    // still lie inside.
    ASSERT_TRUE(measureJpegStream(baseline.data(), baseline.size() - 2, &info));
    EXPECT_EQ(info.byteCount, baseline.size() - 2);
    EXPECT_FALSE(measureJpegStream(baseline.data(), 100, &info));
    // A comment segment after the scan is walked over by its length.
    auto commented = baseline;
    commented.insert(commented.end() - 2, {0xFF, 0xFE, 0x00, 0x05, 0xFF, 0xD9, 0x00});
    ASSERT_TRUE(measureJpegStream(commented.data(), commented.size(), &info));
    EXPECT_EQ(info.byteCount, commented.size());
    // The walk finds a marker at any offset, also in the last bytes before
    // the limit, and reads nothing past it (each stream held exactly).
    for (uint32_t pad = 0; pad < 40; ++pad) {
        auto padded = baseline;
        padded.insert(padded.end() - 2, pad, uint8_t{0x11});
        padded.insert(padded.end() - 2, {0xFF, 0x00, 0xFF, 0xD3});
        ASSERT_TRUE(measureJpegStream(padded.data(), padded.size(), &info)) << pad;
        EXPECT_EQ(info.byteCount, padded.size()) << pad;
        const std::vector<uint8_t> cut(padded.begin(), padded.end() - 1);
        ASSERT_TRUE(measureJpegStream(cut.data(), cut.size(), &info)) << pad;
        EXPECT_EQ(info.byteCount, cut.size()) << pad;
    }
    // A frame larger than two bits per block of its data could hold.
    const auto huge = withFrameSize(baseline, 4000, 4000);
    EXPECT_FALSE(measureJpegStream(huge.data(), huge.size(), &info));
    const auto noAc = withoutSegments(baseline, 0xC4, 1);
    EXPECT_FALSE(measureJpegStream(noAc.data(), noAc.size(), &info));
    for (const JpegSpec spec : {JpegSpec{40, 24, 3, 80, true, 0, 0, 0, 0, true}, JpegSpec{40, 24, 1, 80, false, 0, 0, 0, 0, true},
                                JpegSpec{40, 24, 3, 80, true, 0, 0, 0, 0, false, true}}) {
        const auto refused = encodeJpeg(spec, testPicture(40, 24, spec.components));
        EXPECT_FALSE(measureJpegStream(refused.data(), refused.size(), &info)) << spec.progressive;
    }
}

}  // namespace
}  // namespace quorvelin::test
