/*
 * Runs the JPEG decode kernel on streams made by encodeJpeg and judges the pixels against
 * libjpeg's own decode, against a second decode by the kernel, or against a fill byte that shows
 * what was left unwritten. The usual path is a spec and a test picture to encodeJpeg, then jpegJob
 * to bind stream, output and work images, then runJpegJob with a band count. Later tests edit the
 * encoded bytes by marker position to reach refused headers, odd tables, truncation and random
 * damage. Output images are sized by base-2 logarithms, and work images are made anew for each
 * job, so no decode sees another's tables.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "kernels/image/jpeg_reference.h"

namespace quorvelin::test {
namespace {

// The decoder's transform (11-bit constants, 32-bit passes) and libjpeg's
// (13-bit constants) compute the same IDCT at different precisions and round
// once each, so a grey sample differs by 1, 2 when the two round to opposite
// sides of a half. In colour a chroma difference of 1 moves blue by up to 1.78,
// the 8-bit conversion weights are within 0.3 of a level of libjpeg's 16-bit
// ones at full chroma, and each side rounds once more: 1 + 1.78 + 0.3 + 1 < 5.
constexpr int kGreyTolerance = 2;
constexpr int kColourTolerance = 5;

// Pixels are interleaved and tightly packed: sample c of pixel (x, y) is at (y * width + x) *
// channels + c. The three sizes have no initial value and are meaningful only once reference() has
// filled them.
struct Decoded {
    std::vector<uint8_t> pixels;
    uint32_t width, height, channels;
};

Decoded reference(const std::vector<uint8_t>& stream) {
    Decoded d;
    d.pixels = libjpegDecode(stream, &d.width, &d.height, &d.channels);
    return d;
}

// Largest channel difference over the frame and the mean absolute difference.
void compareWithReference(TestImage& out, const Decoded& ref, int tolerance, const char* what) {
    // ASSERT failures below return from this helper only, so the calling test goes on to its next
    // case. The bounds come from the reference frame, which may be smaller than the output image,
    // and pixels outside it are not looked at.
    int worst = 0;
    double total = 0;
    for (uint32_t y = 0; y < ref.height; ++y)
        for (uint32_t x = 0; x < ref.width; ++x) {
            const uint8_t* r = ref.pixels.data() + (size_t{y} * ref.width + x) * ref.channels;
            for (uint32_t c = 0; c < 3; ++c) {
                int got;
                if (ref.channels == 3) {
                    got = out.get<uint8_t>(x, y, c);
                    // Alpha is tested once per pixel, when c is 0; for the other channels the
                    // expression compares 255 with itself. A colour decode must leave every pixel
                    // of the frame opaque.
                    ASSERT_EQ(c == 0 ? out.get<uint8_t>(x, y, 3) : 255, 255) << what;
                } else {
                    // A grey frame has a single sample per pixel, so the channel loop ends after
                    // its first pass.
                    if (c) break;
                    const uint16_t v = out.get<uint16_t>(x, y);
                    // An L16 sample holds the 8-bit level g as g | g << 7, which spans 0 to 32767.
                    // Bits 8 to 14 are the upper seven bits of g and bit 0 is its lowest. For g =
                    // 200 the stored value is 200 | 25600 = 25800; 25800 >> 8 is 100, doubled is
                    // 200, and the low bit adds 0.
                    got = (v >> 8) << 1 | (v & 1);
                    // Packing the recovered level again must give v exactly. This catches a wrong
                    // bit 7 or a set bit 15, which the unpacking above does not look at.
                    ASSERT_EQ(v, got | got << 7) << what << " at " << x << "," << y;
                }
                const int d = std::abs(got - int{r[ref.channels == 3 ? c : 0]});
                worst = std::max(worst, d);
                total += d;
            }
        }
    EXPECT_LE(worst, tolerance) << what;
    // The mean catches a steady bias that the worst case lets through: a grey frame with every
    // sample off by 1 stays within the tolerance of 2 but has a mean of 1.0 and fails here.
    // Dividing by the channel count puts grey and colour on the same scale.
    EXPECT_LT(total / (double(ref.width) * ref.height * ref.channels), 0.6) << what;
}

// The logarithms must give an image that holds the frame rounded up to whole MCUs, or the decode
// wraps and the comparison fails. A 100 x 100 frame at 4:2:0 covers 112 x 112 and so needs 7 and
// 7, which is 128 x 128.
struct DecodeCase {
    JpegSpec spec;
    uint32_t log2W, log2H;
};

TEST(JpegDecode, StreamsFromLibjpegDecodeAsLibjpegDecodesThem) {
    // The seventh spec value sets the restart interval in MCUs instead of rows. The two cases that
    // use it do not line up with MCU rows: 96 pixels at 4:2:0 are 6 MCUs a row with a restart
    // every 5, and 33 grey pixels are 5 MCUs a row with a restart every 7.
    const DecodeCase cases[] = {
        {{64, 64, 1, 90, false, 0}, 6, 6},   {{100, 100, 1, 50, false, 2}, 7, 7},
        {{64, 48, 3, 90, false, 0}, 6, 6},   {{100, 100, 3, 75, true, 0}, 7, 7},
        {{128, 64, 3, 100, true, 1}, 7, 6},  {{57, 33, 3, 30, false, 1}, 6, 6},
        {{96, 80, 3, 95, true, 0, 5}, 7, 7}, {{200, 130, 3, 85, true, 3}, 8, 8},
        {{33, 70, 1, 100, false, 0, 7}, 6, 7}, {{40, 40, 3, 10, true, 1}, 6, 6},
    };
    for (const auto& c : cases) {
        const auto stream = encodeJpeg(c.spec, testPicture(c.spec.width, c.spec.height, c.spec.components));
        const Decoded ref = reference(stream);
        const uint8_t format = c.spec.components == 3 ? PixelFormatRgba8 : PixelFormatL16;
        // Bands start at markers: pixels are defined in several bands only
        // with one restart interval per MCU row.
        for (uint32_t bands : {1u, c.spec.restartRows == 1 ? 4u : 1u}) {
            // Image and work images are new for each band count, so pixels or tables left by the
            // one-band run cannot hide a band that failed to decode.
            TestImage out(c.log2W, c.log2H, format);
            JpegWorkImages work;
            KernelJob job = jpegJob(out.image(), work, stream.data(), stream.size());
            runJpegJob(&job, bands);
            char what[96];
            std::snprintf(what, sizeof what, "%ux%u c%u q%d %s rows %u mcus %u bands %u", c.spec.width, c.spec.height,
                          c.spec.components, c.spec.quality, c.spec.halvedChroma ? "420" : "444", c.spec.restartRows,
                          c.spec.restartMcus, bands);
            compareWithReference(out, ref, c.spec.components == 3 ? kColourTolerance : kGreyTolerance, what);
        }
    }
}

// Bytes of the whole image, for comparing two decodes.
std::vector<uint8_t> decodeBytes(const std::vector<uint8_t>& stream, uint32_t w, uint32_t h, uint8_t format,
                                 uint32_t bands, uint8_t fill = 0x5A, uint64_t count = 0) {
    // Here w and h are base-2 logarithms, as TestImage takes them: 7, 7 is a 128 x 128 image.
    TestImage out(w, h, format);
    // The fill makes unwritten bytes the same in two decodes, so comparing whole images also
    // compares which pixels were written.
    std::memset(out.record.pixels, fill, imageByteSize(&out.record));
    JpegWorkImages work;
    // A count of 0 selects the real stream length, so an explicit length of zero cannot be passed
    // through this helper.
    KernelJob job = jpegJob(out.image(), work, stream.data(), count ? count : stream.size());
    runJpegJob(&job, bands);
    return std::vector<uint8_t>(out.alignedPixels(), out.alignedPixels() + imageByteSize(&out.record));
}

TEST(JpegDecode, BandsFromRestartMarkersGiveTheSingleBandPixels) {
    // One restart interval per MCU row: every band starts at its own marker.
    for (bool halved : {false, true}) {
        // 128 rows are 16 MCU rows at 4:4:4 and 8 at 4:2:0, so eight bands get two rows each in
        // the first case and a single row each in the second.
        const JpegSpec spec{128, 128, 3, 80, halved, 1};
        const auto stream = encodeJpeg(spec, testPicture(128, 128, 3));
        const auto one = decodeBytes(stream, 7, 7, PixelFormatRgba8, 1);
        for (uint32_t bands : {2u, 4u, 8u}) EXPECT_EQ(decodeBytes(stream, 7, 7, PixelFormatRgba8, bands), one) << bands;
    }
    // Without restarts only the first band decodes, all of it.
    const JpegSpec plain{64, 64, 1, 80, false, 0};
    const auto stream = encodeJpeg(plain, testPicture(64, 64, 1));
    const auto whole = decodeBytes(stream, 6, 6, PixelFormatL16, 1);
    TestImage out(6, 6, PixelFormatL16);
    std::memset(out.record.pixels, 0x5A, imageByteSize(&out.record));
    JpegWorkImages work;
    KernelJob job = jpegJob(out.image(), work, stream.data(), stream.size());
    // The init phase has to run before any band. It is called by hand, as are the bands, because
    // the order of the bands matters to this test.
    runRange(&job, 0, 0, 0, 0, KernelTaskPhaseInit);
    // The later bands run before the first one. In the usual order the first band would already
    // have filled the image, and the check that they write nothing could not be made.
    runRange(&job, 0, 1, 1, 4);
    for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(out.get<uint16_t>(i % 64, i / 64), 0x5A5A);
    runRange(&job, 0, 0, 1, 1);
    // The image is still the one the later bands were run on, so equality shows that the first
    // band alone supplies all the pixels.
    EXPECT_EQ(std::memcmp(out.alignedPixels(), whole.data(), whole.size()), 0);
}

TEST(JpegDecode, WholeMcusAreWrittenAndTheRestKept) {
    // 100 x 100 at 4:2:0 is 7 x 7 MCUs of 16 pixels: 112 x 112 of 128 x 128.
    const JpegSpec spec{100, 100, 3, 90, true, 0};
    const auto stream = encodeJpeg(spec, testPicture(100, 100, 3));
    TestImage out(7, 7, PixelFormatRgba8);
    std::memset(out.record.pixels, 0x5A, imageByteSize(&out.record));
    JpegWorkImages work;
    KernelJob job = jpegJob(out.image(), work, stream.data(), stream.size());
    runJpegJob(&job);
    for (uint32_t y = 0; y < 128; ++y)
        for (uint32_t x = 0; x < 128; ++x) {
            const bool written = x < 112 && y < 112;
            // Alpha is the witness because a written pixel has 255 there, while a decoded colour
            // byte could happen to equal the fill.
            ASSERT_EQ(out.get<uint8_t>(x, y, 3), written ? 255 : 0x5A) << x << "," << y;
        }
}

TEST(JpegDecode, FramesWiderThanTheImageWrapAround) {
    const JpegSpec spec{48, 16, 3, 90, false, 0};
    const auto stream = encodeJpeg(spec, testPicture(48, 16, 3));
    const Decoded ref = reference(stream);
    // The image is 32 x 16 and the frame is six 8-pixel MCUs wide, so the last two MCUs, frame
    // columns 32 to 47, land on columns 0 to 15.
    TestImage out(5, 4, PixelFormatRgba8);
    JpegWorkImages work;
    KernelJob job = jpegJob(out.image(), work, stream.data(), stream.size());
    runJpegJob(&job);
    // Later MCUs overwrite: x < 16 holds frame x + 32, the rest frame x.
    int worst = 0;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                // Column 5 is compared with frame column 37, and column 20 with frame column 20.
                // This holds only if the MCUs of a row are written from left to right.
                const uint32_t fx = x < 16 ? x + 32 : x;
                worst = std::max(worst, std::abs(out.get<uint8_t>(x, y, c) - ref.pixels[(y * 48 + fx) * 3 + c]));
            }
    EXPECT_LE(worst, kColourTolerance);
}

TEST(JpegDecode, GreyStreamIntoL16AndIntoTheAlphaBytes) {
    // Flat 0 and 255 survive the transform exactly at full quality.
    for (uint8_t level : {uint8_t{0}, uint8_t{255}}) {
        const JpegSpec spec{16, 16, 1, 100, false, 0};
        const auto stream = encodeJpeg(spec, std::vector<uint8_t>(256, level));
        TestImage out(4, 4, PixelFormatL16);
        JpegWorkImages work;
        KernelJob job = jpegJob(out.image(), work, stream.data(), stream.size());
        runJpegJob(&job);
        // Level 255 packs to 255 | 255 << 7 = 32767. The comparison is exact, without the grey
        // tolerance, because a flat block leaves no rounding to differ on.
        for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(out.get<uint16_t>(i % 16, i / 16), level ? 32767 : 0);
    }
    const JpegSpec spec{32, 32, 1, 85, false, 0};
    const auto stream = encodeJpeg(spec, testPicture(32, 32, 1));
    const Decoded ref = reference(stream);
    TestImage out(5, 5, PixelFormatRgba8);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            for (uint32_t c = 0; c < 4; ++c) out.set<uint8_t>(x, y, static_cast<uint8_t>(x * 7 + y * 3 + c), c);
    JpegWorkImages work;
    // The trailing 1 is the alpha flag: the grey samples go to the fourth byte of each pixel and
    // the three colour bytes must survive.
    KernelJob job = jpegJob(out.image(), work, stream.data(), stream.size(), 1);
    runJpegJob(&job);
    int worst = 0;
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            for (uint32_t c = 0; c < 3; ++c) ASSERT_EQ(out.get<uint8_t>(x, y, c), uint8_t(x * 7 + y * 3 + c));
            worst = std::max(worst, std::abs(out.get<uint8_t>(x, y, 3) - ref.pixels[y * 32 + x]));
        }
    EXPECT_LE(worst, kGreyTolerance);
}

TEST(JpegDecode, HeaderOnlyReportsTheSizeAndDecodesNothing) {
    const JpegSpec spec{57, 33, 3, 90, true, 0};
    const auto stream = encodeJpeg(spec, testPicture(57, 33, 3));
    TestImage out(6, 6, PixelFormatRgba8);
    std::memset(out.record.pixels, 0x5A, imageByteSize(&out.record));
    JpegWorkImages work;
    // Starting at -1 lets a size that was never reported fail the checks below.
    int32_t w = -1, h = -1;
    KernelJob job = jpegJob(out.image(), work, stream.data(), stream.size(), 0, 1, &w, &h);
    runJpegJob(&job);
    // The size reported is that of the frame header, not the area of whole MCUs, which at 4:2:0
    // would be 64 x 48.
    EXPECT_EQ(w, 57);
    EXPECT_EQ(h, 33);
    for (uint32_t i = 0; i < imageByteSize(&out.record); ++i) ASSERT_EQ(out.alignedPixels()[i], 0x5A);
}

bool writesAnything(const std::vector<uint8_t>& stream, uint32_t w, uint32_t h) {
    // A colour decode sets alpha to 255, which differs from the fill, so even one written pixel is
    // noticed whatever its colour. As in decodeBytes, w and h are logarithms.
    const auto bytes = decodeBytes(stream, w, h, PixelFormatRgba8, 1);
    for (uint8_t b : bytes)
        if (b != 0x5A) return true;
    return false;
}

TEST(JpegDecode, SamplingArrangementsOutsideTheTwoAreNotTaken) {
    const auto picture = testPicture(64, 32, 3);
    // The last two spec values are the luma sampling factors, horizontal then vertical.
    EXPECT_FALSE(writesAnything(encodeJpeg({64, 32, 3, 90, false, 0, 0, 2, 1}, picture), 6, 6)) << "4:2:2";
    EXPECT_FALSE(writesAnything(encodeJpeg({64, 32, 3, 90, false, 0, 0, 4, 2}, picture), 6, 6)) << "4:1:0";
    // Luma 4x4 (libjpeg encodes no such MCU): the frame header is changed.
    auto quarter = encodeJpeg({64, 32, 3, 90, true, 0}, picture);
    for (size_t i = 2; i + 12 < quarter.size(); ++i)
        if (quarter[i] == 0xFF && quarter[i + 1] == 0xC0) {
            // In a baseline frame header the sampling bytes of the three components are 11, 14 and
            // 17 bytes after the marker, with the horizontal factor in the high four bits. Finding
            // 0x22 here confirms that the luma byte of a 4:2:0 stream was located before it is
            // changed.
            ASSERT_EQ(quarter[i + 11], 0x22);
            // Luma 4x4 over chroma 2x2 keeps the 2:1 ratio of 4:2:0, so a decoder that looked only
            // at the ratio would accept it.
            quarter[i + 11] = 0x44;
            quarter[i + 14] = 0x22;
            quarter[i + 17] = 0x22;
            break;
        }
    EXPECT_FALSE(writesAnything(quarter, 6, 6)) << "quarter chroma";
    // Luma and chroma alike at 2x2: a 4:4:4 frame of 16-pixel MCUs.
    auto doubled = quarter;
    // The chroma bytes are 0x22 from the edit above, so putting luma back to 0x22 makes all three
    // alike.
    for (size_t i = 2; i + 12 < doubled.size(); ++i)
        if (doubled[i] == 0xFF && doubled[i + 1] == 0xC0) {
            doubled[i + 11] = 0x22;
            break;
        }
    EXPECT_FALSE(writesAnything(doubled, 6, 6)) << "all 2x2";
    EXPECT_FALSE(writesAnything(encodeJpeg({64, 1, 3, 90, true, 0}, picture), 6, 6)) << "4:2:0 of height 1";
    EXPECT_FALSE(writesAnything(encodeJpeg({7, 16, 3, 90, false, 0}, picture), 6, 6)) << "7 wide";
    // The two accepted frames sit one step past refused ones, 8 wide against 7 and height 2
    // against 1. They pin the limits and show that the refusals above do not come from a decoder
    // that writes nothing at all.
    EXPECT_TRUE(writesAnything(encodeJpeg({8, 16, 3, 90, false, 0}, picture), 6, 6)) << "8 wide";
    EXPECT_TRUE(writesAnything(encodeJpeg({64, 2, 3, 90, true, 0}, picture), 6, 6)) << "4:2:0 of height 2";
}

// Marker segments inserted before the scan, and a stream rebuilt around them.
std::vector<uint8_t> withSegmentBeforeScan(std::vector<uint8_t> stream, const std::vector<uint8_t>& segment) {
    // The search starts after the two SOI bytes. Because the segment goes directly before the scan
    // header, it follows the encoder's own tables and can replace one with the same identifier. A
    // stream without a scan header comes back unchanged.
    for (size_t i = 2; i + 1 < stream.size(); ++i)
        if (stream[i] == 0xFF && stream[i + 1] == 0xDA) {
            stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(i), segment.begin(), segment.end());
            break;
        }
    return stream;
}

TEST(JpegDecode, SkippedSegmentsAndMarkersThatEndTheParse) {
    const JpegSpec spec{32, 32, 3, 90, false, 0};
    const auto stream = encodeJpeg(spec, testPicture(32, 32, 3));
    const auto plain = decodeBytes(stream, 5, 5, PixelFormatRgba8, 1);
    const std::vector<uint8_t> app = {0xFF, 0xE5, 0x00, 0x05, 1, 2, 3};
    // The comment's payload is FF D9, the bytes of an EOI. Only a parser that skips by the length
    // field, here 4 with its own two bytes counted, gets past it.
    const std::vector<uint8_t> com = {0xFF, 0xFE, 0x00, 0x04, 0xFF, 0xD9};
    EXPECT_EQ(decodeBytes(withSegmentBeforeScan(stream, app), 5, 5, PixelFormatRgba8, 1), plain);
    EXPECT_EQ(decodeBytes(withSegmentBeforeScan(stream, com), 5, 5, PixelFormatRgba8, 1), plain);
    // Before the frame header, an EOI or SOF2 leaves nothing to decode.
    for (uint8_t code : {uint8_t{0xD9}, uint8_t{0xC2}, uint8_t{0xD0}}) {
        std::vector<uint8_t> s = stream;
        // The length of 2 describes an empty segment, so a parser that merely skipped the marker
        // would reach the intact headers and decode the picture. Unwritten output therefore shows
        // that the parse stopped.
        const std::vector<uint8_t> marker = {0xFF, code, 0x00, 0x02};
        s.insert(s.begin() + 2, marker.begin(), marker.end());
        EXPECT_FALSE(writesAnything(s, 5, 5)) << int{code};
    }
}

TEST(JpegDecode, StreamWithoutByteCountEndsAtItsEoi) {
    const JpegSpec spec{64, 64, 3, 80, true, 1};
    const auto stream = encodeJpeg(spec, testPicture(64, 64, 3));
    // These checks are fatal because the decode below is given no length and relies on the EOI to
    // know where to stop.
    ASSERT_EQ(stream[stream.size() - 2], 0xFF);
    ASSERT_EQ(stream[stream.size() - 1], 0xD9);
    // The vector ends right after the EOI: a read past it would be caught.
    EXPECT_EQ(decodeBytes(stream, 6, 6, PixelFormatRgba8, 4, 0x5A, kJpegNoByteCount),
              decodeBytes(stream, 6, 6, PixelFormatRgba8, 4));
}

TEST(JpegDecode, MoreMarkersThanTheIndexHoldsDecodeInTheFirstBand) {
    // 2048 MCUs with a restart after each: 2047 markers before the EOI.
    const JpegSpec spec{256, 512, 1, 60, false, 0, 1};
    const auto stream = encodeJpeg(spec, testPicture(256, 512, 1));
    const Decoded ref = reference(stream);
    TestImage out(8, 9, PixelFormatL16);
    JpegWorkImages work;
    KernelJob job = jpegJob(out.image(), work, stream.data(), stream.size());
    runJpegJob(&job, 8);
    compareWithReference(out, ref, kGreyTolerance, "index overflow");
    // One restart interval per MCU row: 2047 rows fill the index with their
    // EOI and decode in bands; 2048 rows do not fit and decode in the first.
    for (uint32_t height : {16376u, 16384u}) {
        // At one MCU per row, 16376 / 8 = 2047 rows have 2046 restart markers and an EOI, 2047
        // entries. 16384 / 8 = 2048 rows need 2048 entries, one too many. The comparison does not
        // show which bands did the work, only that no row is lost on either side of the limit.
        const JpegSpec rows{8, height, 1, 60, false, 1};
        const auto s = encodeJpeg(rows, testPicture(8, height, 1));
        const Decoded r = reference(s);
        TestImage o(4, 14, PixelFormatL16);
        JpegWorkImages w;
        KernelJob j = jpegJob(o.image(), w, s.data(), s.size());
        runJpegJob(&j, 16);
        compareWithReference(o, r, kGreyTolerance, height == 16376 ? "index full" : "index overflow");
    }
}

TEST(JpegDecode, MismatchedOrMissingImagesAreNotWritten) {
    const JpegSpec spec{32, 32, 1, 80, false, 0};
    const auto stream = encodeJpeg(spec, testPicture(32, 32, 1));
    // An L16 output for the alpha flag, and an Rgba8 one for a grey stream.
    for (int32_t alpha : {1, 0}) {
        TestImage out(5, 5, alpha ? PixelFormatL16 : PixelFormatRgba8);
        std::memset(out.record.pixels, 0x5A, imageByteSize(&out.record));
        JpegWorkImages work;
        KernelJob job = jpegJob(out.image(), work, stream.data(), stream.size(), alpha);
        runJpegJob(&job);
        for (uint32_t i = 0; i < imageByteSize(&out.record); ++i) ASSERT_EQ(out.alignedPixels()[i], 0x5A);
    }
    // A work image too small for its tables.
    TestImage out(5, 5, PixelFormatL16);
    std::memset(out.record.pixels, 0x5A, imageByteSize(&out.record));
    JpegWorkImages work;
    TestImage small(4, 4, PixelFormatL16);
    KernelJob job = jpegJob(out.image(), work, stream.data(), stream.size());
    // The replacement is 16 x 16 at two bytes a pixel, 512 bytes in all. The rest of the job is
    // valid, so the undersized image is the only ground for refusal.
    job.input1 = small.image();
    runJpegJob(&job);
    for (uint32_t i = 0; i < imageByteSize(&out.record); ++i) ASSERT_EQ(out.alignedPixels()[i], 0x5A);
}

// Offset of the n-th marker `code` before the scan data.
size_t findMarker(const std::vector<uint8_t>& s, uint8_t code, int nth = 0) {
    // The walk goes from segment to segment by length, so payload bytes that look like a marker
    // are not matched. A length counts its own two bytes but not the marker: FF DB 00 43 has
    // length 67 and the next marker is 69 bytes on.
    for (size_t i = 2; i + 3 < s.size();) {
        // The count goes down only on a matching code, since the second operand is not evaluated
        // otherwise. Testing before the stop at the scan header lets the scan header itself be
        // found.
        if (s[i + 1] == code && nth-- == 0) return i;
        if (s[i + 1] == 0xDA) break;
        i += 2 + (size_t{s[i + 2]} << 8 | s[i + 3]);
    }
    // A function that returns a value cannot use the fatal ASSERT macros, so the failure is
    // recorded and 0 is returned. No real result is 0, because the search starts at 2.
    ADD_FAILURE() << "no marker " << int{code};
    return 0;
}

// All segments of one code merged into the first of them.
std::vector<uint8_t> mergeSegments(const std::vector<uint8_t>& s, uint8_t code) {
    // The two SOI bytes are copied first. At least one segment with the code must exist, as
    // otherwise the insertion point stays 0, ahead of the SOI.
    std::vector<uint8_t> out(s.begin(), s.begin() + 2), merged;
    size_t at = 0, i = 2;
    while (i + 3 < s.size() && s[i + 1] != 0xDA) {
        const size_t length = size_t{s[i + 2]} << 8 | s[i + 3];
        if (s[i + 1] == code) {
            // The place is taken in the output, not the input, and only for the first match, while
            // nothing has been merged yet.
            if (merged.empty()) at = out.size();
            merged.insert(merged.end(), s.begin() + static_cast<std::ptrdiff_t>(i + 4),
                          s.begin() + static_cast<std::ptrdiff_t>(i + 2 + length));
        } else {
            out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i),
                       s.begin() + static_cast<std::ptrdiff_t>(i + 2 + length));
        }
        i += 2 + length;
    }
    // The merged header can be built only now that all payloads are known. Two 8-bit quantisation
    // tables of 65 bytes give 130 + 2 = 132, written as 00 84.
    const size_t total = merged.size() + 2;
    std::vector<uint8_t> head = {0xFF, code, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
    head.insert(head.end(), merged.begin(), merged.end());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), head.begin(), head.end());
    // Everything from the scan header on is appended untouched, including the entropy-coded data,
    // which has no length fields to walk by.
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i), s.end());
    return out;
}

TEST(JpegDecode, SegmentsHoldingSeveralTablesFillEachOne) {
    const JpegSpec spec{48, 48, 3, 70, true, 0};
    const auto stream = encodeJpeg(spec, testPicture(48, 48, 3));
    const auto plain = decodeBytes(stream, 6, 6, PixelFormatRgba8, 1);
    const auto oneDqt = mergeSegments(stream, 0xDB);
    // Each table is one identifier byte and 64 entries. The low length byte is enough, as 132 fits
    // in it, and the check proves that the merge took place before its decode is trusted to mean
    // anything.
    ASSERT_EQ(size_t{oneDqt[findMarker(oneDqt, 0xDB) + 3]}, 2 + 2 * 65u) << "two tables in one segment";
    EXPECT_EQ(decodeBytes(oneDqt, 6, 6, PixelFormatRgba8, 1), plain);
    // This starts from the stream with merged quantisation tables, so the last decode has both
    // kinds of table in shared segments.
    const auto oneDht = mergeSegments(oneDqt, 0xC4);
    EXPECT_EQ(findMarker(oneDht, 0xC4, 0) != 0, true);
    EXPECT_EQ(decodeBytes(oneDht, 6, 6, PixelFormatRgba8, 1), plain);
}

// Malformed headers: each is refused (nothing written), tolerated (the
// pixels of the intact stream) or decoded to something, never outside.
TEST(JpegDecode, MalformedTablesAndHeadersStayInside) {
    const JpegSpec spec{32, 32, 3, 80, false, 0};
    const auto stream = encodeJpeg(spec, testPicture(32, 32, 3));
    const auto plain = decodeBytes(stream, 5, 5, PixelFormatRgba8, 1);
    // Nothing means that every byte keeps the fill, and Plain means the exact pixels of the
    // unchanged stream. Anything puts no demand on the pixels, so such a case fails only by
    // crashing or by a sanitizer report.
    enum Outcome { Nothing, Plain, Anything };
    auto insertBeforeScan = [](std::vector<uint8_t> s, std::vector<uint8_t> segment) {
        return withSegmentBeforeScan(std::move(s), segment);
    };
    const struct {
        const char* name;
        // The stream is taken by value, so each case edits its own copy and the cases stay
        // independent.
        std::function<std::vector<uint8_t>(std::vector<uint8_t>)> change;
        Outcome outcome;
    } cases[] = {
        {"sampling factor 0", [](auto s) { s[findMarker(s, 0xC0) + 11] = 0x01; return s; }, Nothing},
        {"frame quantisation id 9", [](auto s) { s[findMarker(s, 0xC0) + 12] = 9; return s; }, Nothing},
        {"scan DC id 2", [](auto s) { s[findMarker(s, 0xDA) + 6] = 0x20; return s; }, Nothing},
        {"scan of one component", [](auto s) { s[findMarker(s, 0xDA) + 4] = 1; return s; }, Nothing},
        {"DQT identifier 0x10", [](auto s) { s[findMarker(s, 0xDB) + 4] = 0x10; return s; }, Anything},
        {"DHT destination 2", [](auto s) { s[findMarker(s, 0xC4) + 4] = 0x02; return s; }, Anything},
        {"DHT of more codes than 16 bits hold",
         [&](auto s) {
             // Three codes of length 1: 3 x 32768 entries.
             std::vector<uint8_t> seg(4 + 17 + 3, 0);
             // The length is 22: two bytes for itself, one for the table identifier, 16 code
             // counts and 3 symbols. The final 3 is the count for length 1, where only two
             // distinct codes exist.
             const uint8_t head[] = {0xFF, 0xC4, 0, 22, 0x00, 3};
             std::memcpy(seg.data(), head, sizeof head);
             // The symbols start at 21, after the 4 bytes of marker and length and the 17 of
             // identifier and counts.
             for (int i = 0; i < 3; ++i) seg[21 + i] = static_cast<uint8_t>(i + 1);
             return insertBeforeScan(s, seg);
         },
         Anything},
        {"DQT shorter than a table",
         [&](auto s) { return insertBeforeScan(s, {0xFF, 0xDB, 0, 10, 0, 1, 2, 3, 4, 5, 6, 7}); }, Plain},
        {"DHT shorter than a table", [&](auto s) { return insertBeforeScan(s, {0xFF, 0xC4, 0, 6, 0, 1, 2, 3}); },
         Plain},
        {"DQT with a partial second table",
         [&](auto s) {
             std::vector<uint8_t> seg(4 + 65 + 10, 1);
             // The first table is complete and goes under identifier 5, which the frame does not
             // use. The ten bytes left over are too few for a second table of 65, and the pixels
             // must come out as if they were absent.
             const uint8_t head[] = {0xFF, 0xDB, 0, 2 + 65 + 10, 5};
             std::memcpy(seg.data(), head, sizeof head);
             return insertBeforeScan(s, seg);
         },
         Plain},
        {"DRI without its value", [&](auto s) { return insertBeforeScan(s, {0xFF, 0xDD, 0, 2}); }, Plain},
        {"segment length 1", [&](auto s) { return insertBeforeScan(s, {0xFF, 0xE1, 0, 1}); }, Anything},
        {"segment length past the end", [&](auto s) { return insertBeforeScan(s, {0xFF, 0xE1, 0xFF, 0xFF}); },
         Anything},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> changed = c.change(stream);
        // Insertion can leave spare capacity behind the data, where an overrun would go unnoticed.
        changed.shrink_to_fit();
        const auto got = decodeBytes(changed, 5, 5, PixelFormatRgba8, 1);
        if (c.outcome == Plain) {
            EXPECT_EQ(got, plain) << c.name;
        } else if (c.outcome == Nothing) {
            for (uint8_t b : got) ASSERT_EQ(b, 0x5A) << c.name;
        }
    }
}

// ---- Damaged streams: run under the sanitizer build ---------------------------------

// The stream in a buffer of exactly its length, so that any read past it is
// caught.
void decodeDamaged(const std::vector<uint8_t>& bytes, uint8_t format, uint32_t bands) {
    std::vector<uint8_t> exact(bytes);
    exact.shrink_to_fit();
    // The image is 64 x 64, larger than the undamaged frames used here, but a damaged header can
    // claim a greater width or height.
    TestImage out(6, 6, format);
    JpegWorkImages work;
    // A truncation to length 0 arrives here and is passed as a null pointer with size 0.
    KernelJob job = jpegJob(out.image(), work, exact.empty() ? nullptr : exact.data(), exact.size());
    // Nothing is compared, because a damaged stream has no expected pixels. The test lies in the
    // run finishing without a sanitizer report.
    runJpegJob(&job, bands);
}

TEST(JpegDecode, EveryTruncationDecodesWithinTheStream) {
    const JpegSpec specs[] = {{32, 32, 3, 75, true, 1}, {24, 24, 1, 90, false, 0}};
    for (const JpegSpec& spec : specs) {
        const auto stream = encodeJpeg(spec, testPicture(spec.width, spec.height, spec.components));
        const uint8_t format = spec.components == 3 ? PixelFormatRgba8 : PixelFormatL16;
        const auto whole = decodeBytes(stream, 6, 6, format, 1);
        // The lengths run from 0 to one byte short of the whole stream. The colour spec has only
        // two MCU rows, so with four bands some have no row of their own even before the cut.
        for (size_t n = 0; n < stream.size(); ++n)
            decodeDamaged(std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n)),
                          format, 4);
        // Without its EOI the stream still decodes whole: the reader feeds
        // zeros only after the last MCU has its bits.
        std::vector<uint8_t> noEoi(stream.begin(), stream.end() - 2);
        EXPECT_EQ(decodeBytes(noEoi, 6, 6, format, 1), whole);
    }
}

TEST(JpegDecode, RandomByteChangesDecodeWithinTheStream) {
    const JpegSpec specs[] = {{32, 32, 3, 75, true, 1}, {40, 24, 3, 60, false, 0}, {24, 24, 1, 90, false, 1}};
    // The seed is fixed and the standard defines the generator's output, so each run draws the
    // same numbers. Taking remainders directly avoids the standard distributions, whose results
    // differ between libraries.
    std::mt19937 rng(12345);
    for (const JpegSpec& spec : specs) {
        const auto stream = encodeJpeg(spec, testPicture(spec.width, spec.height, spec.components));
        const uint8_t format = spec.components == 3 ? PixelFormatRgba8 : PixelFormatL16;
        for (int trial = 0; trial < 600; ++trial) {
            std::vector<uint8_t> s = stream;
            const int changes = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < changes; ++i) {
                // Any byte may be hit, headers and SOI included, and one trial may hit the same
                // byte twice.
                const size_t at = rng() % s.size();
                // Flip bits, or plant a marker byte, or a huge length.
                switch (rng() % 3) {
                    case 0: s[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                    case 1: s[at] = 0xFF; break;
                    default: s[at] = static_cast<uint8_t>(rng()); break;
                }
            }
            // The band count cycles through 1 to 4, so damage to restart markers also meets the
            // decode that starts bands at them.
            decodeDamaged(s, format, 1 + trial % 4);
        }
    }
}

}  // namespace
}  // namespace quorvelin::test
