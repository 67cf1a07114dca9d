// Host picture import: half floats in the engine's floating-point mode (which
// reads denormal inputs as zero), and pictures beyond the import limits
// reduced while read, against the reference reduction of the padded picture.
// The limits are lowered so that small pictures show every rule.
#include <gtest/gtest.h>

#include <random>

#include "core/host_formats.h"
#include "graph/host_import.h"
#include "graph/host_picture_model.h"
#include "graph/test_image_ops_fixture.h"
#include "kernels/image/test_block_model.h"

namespace quorvelin::graphtest {
namespace {

TEST(HalfToFloat, EveryCodeIsExactInTheEngineFloatingPointMode) {
    const uint32_t previous = enterEngineFloatMode();
    uint32_t wrong = 0, subnormals = 0;
    for (uint32_t h = 0; h < 0x10000; ++h) {
        const uint32_t got = testing::floatBits(halfToFloat(static_cast<uint16_t>(h)));
        wrong += got != testing::halfReferenceBits(static_cast<uint16_t>(h));
        subnormals += (h & 0x7C00) == 0 && (h & 0x3FF) != 0;
    }
    writeFloatControl(previous);
    EXPECT_EQ(subnormals, 2046u);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(testing::floatBits(halfToFloat(0x0001)), testing::floatBits(5.9604645e-8f));
    EXPECT_EQ(testing::floatBits(halfToFloat(0x83FF)), testing::floatBits(-6.09755516e-5f));
    EXPECT_EQ(halfToFloat(halfOne()), 1.0f);
}

// ---- The working value of each host pixel, from the format table --------------------
float unit16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return static_cast<float>(v) / 65535.0f;
}
float half(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return bitsFloat(testing::halfReferenceBits(v));
}
float float32(const uint8_t* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}

enum class Working { Q15, Bytes, GreyFloat, Floats };

Working workingOf(uint8_t code) {
    if (code == 0x0C || code == 0x1C) return Working::Q15;
    if (code == 0x4C || code == 0x5C) return Working::GreyFloat;
    if ((code & 0x50) == 0 || isBlockHostFormat(code)) return Working::Bytes;
    return Working::Floats;
}

uint32_t q15Of(uint8_t code, const uint8_t* s) {
    if (code == 0x0C) return (s[0] * 257u) >> 1;
    uint16_t v;
    std::memcpy(&v, s, 2);
    return v >> 1u;
}

Bytes4 bytesOf(uint8_t code, uint8_t order, const uint8_t* s) {
    const uint32_t o = order ? order : 0xE4;
    Bytes4 r;
    for (uint32_t k = 0; k < 3; ++k) r[k] = s[((o >> (2 * k)) & 3) % (code == 0x08 ? 3 : 4)];
    r[3] = code == 0x00 ? s[(o >> 6) & 3] : 255;
    return r;
}

float greyFloatOf(uint8_t code, const uint8_t* s) { return code == 0x4C ? float32(s) : half(s); }

Floats4 floatsOf(uint8_t code, const uint8_t* s) {
    const uint32_t type = code & 0x50, layout = (code >> 2) & 3;
    Floats4 r{0, 0, 0, 1.0f};
    for (uint32_t k = 0; k < (layout == 0 ? 4u : 3u); ++k)
        r[k] = type == 0x10 ? unit16(s + 2 * k) : type == 0x50 ? half(s + 2 * k) : float32(s + 4 * k);
    return r;
}

// Host bytes of a picture: integers at random, floats and halves as values
// of 0 to 4 (no NaN, no subnormal), floats with every significand bit in use
// so that the order of a sum shows.
std::vector<uint8_t> pictureBytes(uint8_t code, uint64_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(bytes);
    const uint32_t type = code & 0x50;
    if (isBlockHostFormat(code) || type == 0x00 || type == 0x10) {
        for (uint8_t& b : v) b = static_cast<uint8_t>(rng());
    } else if (type == 0x40) {
        for (uint64_t i = 0; i + 4 <= bytes; i += 4) {
            const float f = static_cast<float>(rng() >> 8) * 0x1p-22f;
            std::memcpy(&v[i], &f, 4);
        }
    } else {
        for (uint64_t i = 0; i + 2 <= bytes; i += 2) {
            const uint16_t h = static_cast<uint16_t>(0x3000 + rng() % 0x1C00);
            std::memcpy(&v[i], &h, 2);
        }
    }
    return v;
}

class HostImportTest : public HandleTest {
protected:
    void TearDown() override {
        testhooks::overrideImportLimits(0, 0);
        HandleTest::TearDown();
    }

    // The import's image of the picture, kept until tear-down.
    TiledImage* import(const void* pixels, uint32_t w, uint32_t h, uint8_t code, uint8_t order, HostImport* im) {
        return keep(importHostPixels(context, handle, hostImage(pixels, w, h, code, order), im));
    }

    // Counts the pixels of a row-major image that differ from the reference
    // reduction of the padded picture, whose pixels `at` gives in the
    // working format (`pad` outside the picture).
    template <typename Rule, typename P, typename At>
    uint64_t differingPixels(const TiledImage* image, uint32_t w, uint32_t h, uint32_t kx, uint32_t ky, P pad, At at,
                             const std::function<void(const P&, uint8_t*)>& store) {
        Picture<P> padded(uint64_t{1} << (image->log2Width + kx), uint64_t{1} << (image->log2Height + ky));
        for (uint64_t y = 0; y < padded.height; ++y)
            for (uint64_t x = 0; x < padded.width; ++x) padded.at(x, y) = x < w && y < h ? at(x, y) : pad;
        const Picture<P> want = reduceReference<Rule>(std::move(padded), kx, ky);
        const uint32_t bytes = bytesPerPixel(image->format);
        uint64_t differing = 0;
        uint8_t expected[16];
        for (uint64_t i = 0; i < want.pixels.size(); ++i) {
            store(want.pixels[i], expected);
            differing += std::memcmp(static_cast<const uint8_t*>(image->pixels) + i * bytes, expected, bytes) != 0;
        }
        return differing;
    }

    // Every pixel of the import of a picture of this code against the reference.
    uint64_t differingFromReference(const TiledImage* image, const std::vector<uint8_t>& host, uint32_t w, uint32_t h,
                                    uint8_t code, uint8_t order, uint32_t kx, uint32_t ky) {
        const HostFormatInfo* info = hostFormatInfo(code);
        const uint8_t* s = host.data();
        switch (workingOf(code)) {
            case Working::Q15:
                return differingPixels<Q15Rule, uint32_t>(
                    image, w, h, kx, ky, 0u, [&](uint64_t x, uint64_t y) { return q15Of(code, s + (y * w + x) * info->bytes); },
                    [](const uint32_t& v, uint8_t* o) {
                        const uint16_t full = static_cast<uint16_t>(v << 1);
                        std::memcpy(o, &full, 2);
                    });
            case Working::GreyFloat:
                return differingPixels<GreyFloatRule, float>(
                    image, w, h, kx, ky, 0.0f,
                    [&](uint64_t x, uint64_t y) { return greyFloatOf(code, s + (y * w + x) * info->bytes); },
                    [](const float& v, uint8_t* o) { std::memcpy(o, &v, 4); });
            case Working::Floats:
                return differingPixels<FloatsRule, Floats4>(
                    image, w, h, kx, ky, Floats4{},
                    [&](uint64_t x, uint64_t y) { return floatsOf(code, s + (y * w + x) * info->bytes); },
                    [](const Floats4& v, uint8_t* o) { std::memcpy(o, v.data(), 16); });
            case Working::Bytes:
                break;
        }
        const auto store = [](const Bytes4& v, uint8_t* o) { std::memcpy(o, v.data(), 4); };
        if (!isBlockHostFormat(code))
            return differingPixels<BytesRule, Bytes4>(
                image, w, h, kx, ky, Bytes4{},
                [&](uint64_t x, uint64_t y) { return bytesOf(code, order, s + (y * w + x) * info->bytes); }, store);
        // Blocks decoded; the padding is a zero block's decoding.
        const uint32_t blockFormat = inputPixelFormat(code);
        const std::vector<uint8_t> zero(16, 0);
        const Bytes4 pad = blockmodel::decodeBlock(blockFormat, zero.data())[0];
        return differingPixels<BytesRule, Bytes4>(
            image, w, h, kx, ky, pad,
            [&](uint64_t x, uint64_t y) {
                const uint8_t* block = s + ((y / 4) * (w / 4) + x / 4) * info->bytes;
                return blockmodel::decodeBlock(blockFormat, block)[(y & 3) * 4 + (x & 3)];
            },
            store);
    }
};

// With the largest import side lowered to 32, pictures of every code are
// reduced while read: 2-D steps while both axes shrink, then the longer axis
// alone, with the padding of partial blocks; block pictures are decoded.
TEST_F(HostImportTest, PicturesBeyondTheLargestSideMatchTheReferenceReduction) {
    testhooks::overrideImportLimits(5, 0);
    const struct {
        const char* name;
        uint8_t code, order;
        uint32_t w, h;
        uint32_t kx, ky;
    } cases[] = {
        {"grey 8-bit, both axes", 0x0C, 0, 100, 70, 2, 2},
        {"grey 16-bit, x", 0x1C, 0, 130, 20, 3, 0},
        {"RGBA 8-bit reversed, both then y", 0x00, 0x1B, 40, 300, 1, 4},
        {"RGBx 8-bit", 0x04, 0x93, 33, 33, 1, 1},
        {"RGB 8-bit, fields of 3", 0x08, 0xFF, 70, 9, 2, 0},
        {"grey float, both then x", 0x4C, 0, 200, 100, 3, 2},
        {"grey half, y", 0x5C, 0, 17, 1000, 0, 5},
        {"RGBA 16-bit, filling", 0x10, 0, 64, 64, 1, 1},
        {"RGBx 16-bit", 0x14, 0, 65, 3, 2, 0},
        {"RGB 16-bit", 0x18, 0, 3, 65, 0, 2},
        {"RGBA float", 0x40, 0, 48, 80, 1, 2},
        {"RGBx float", 0x44, 0, 50, 33, 1, 1},
        {"RGB float", 0x48, 0, 31, 65, 0, 2},
        {"RGBA half", 0x50, 0, 99, 40, 2, 1},
        {"RGBx half", 0x54, 0, 40, 99, 1, 2},
        {"RGB half", 0x58, 0, 128, 128, 2, 2},
        {"BC1", 0x01, 0, 68, 36, 2, 1},
        {"BC2", 0x05, 0, 36, 132, 1, 3},
        {"BC2, second code", 0x09, 0, 132, 36, 3, 1},
        {"BC3", 0x0D, 0, 128, 64, 2, 1},
        {"BC3, second code", 0x11, 0, 64, 128, 1, 2},
        {"BC4", 0x19, 0, 200, 8, 3, 0},
        {"BC5", 0x15, 0, 16, 260, 0, 4},
    };
    uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HostFormatInfo* info = hostFormatInfo(c.code);
        const bool block = isBlockHostFormat(c.code);
        const uint64_t bytes = block ? uint64_t{c.w / 4} * (c.h / 4) * info->bytes : uint64_t{c.w} * c.h * info->bytes;
        const std::vector<uint8_t> host = pictureBytes(c.code, bytes, seed++);
        HostImport im{4, 4, 0, 0, false};
        const TiledImage* image = import(host.data(), c.w, c.h, c.code, c.order, &im);
        ASSERT_NE(image, nullptr);
        EXPECT_FALSE(im.failed);
        EXPECT_EQ(im.shiftX, c.kx);
        EXPECT_EQ(im.shiftY, c.ky);
        EXPECT_EQ(image->log2Width, 5 - (c.kx == 0 && c.w <= 16 ? 1 : 0));
        const uint8_t working = block ? uint8_t{PixelFormatRgba8} : inputPixelFormat(c.code);
        EXPECT_EQ(image->format, working | LinearLayoutFlag);
        EXPECT_EQ(differingFromReference(image, host, c.w, c.h, c.code, c.order, im.shiftX, im.shiftY), 0u);
    }
}

// An import image above the byte limit (lowered here) is read down to the
// node's sides, or one octave above them for a picture that is stretched; one
// that still does not fit fails, unless the host memory is used in place.
TEST_F(HostImportTest, AnImportAboveTheByteLimitIsReducedToWhatTheNodeNeeds) {
    alignas(64) static float host[64 * 64 * 4 + 4];  // room for a picture 16 bytes off the boundary
    std::vector<uint8_t> bytes = pictureBytes(0x40, sizeof host, 7);
    std::memcpy(host, bytes.data(), sizeof host);
    bytes.assign(reinterpret_cast<const uint8_t*>(host), reinterpret_cast<const uint8_t*>(host) + sizeof host);
    const struct {
        const char* name;
        uint64_t limit;
        uint32_t w, h, nodeLog2, offset;
        bool imported;
        uint32_t shift;
        bool inPlace;
    } cases[] = {
        {"filling: to the node", 4096, 64, 64, 4, 16, true, 2, false},
        {"stretched: one octave above the node", 16384, 60, 60, 4, 0, true, 1, false},
        {"stretched, still too large", 4096, 60, 60, 4, 0, false, 0, false},
        {"the node's own size: in place", 4096, 64, 64, 6, 0, true, 0, true},
        {"the node's own size, not aligned", 4096, 60, 64, 6, 16, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testhooks::overrideImportLimits(0, c.limit);
        HostImport im{c.nodeLog2, c.nodeLog2, 0, 0, false};
        const auto* pixels = reinterpret_cast<const uint8_t*>(host) + c.offset;
        const TiledImage* image = import(pixels, c.w, c.h, 0x40, 0, &im);
        EXPECT_EQ(image != nullptr, c.imported);
        EXPECT_EQ(im.failed, !c.imported);
        if (!image) continue;
        EXPECT_EQ(im.shiftX, c.shift);
        EXPECT_EQ(im.shiftY, c.shift);
        EXPECT_EQ(image->pixels == pixels, c.inPlace);
        const std::vector<uint8_t> picture(bytes.begin() + c.offset, bytes.begin() + c.offset + c.w * c.h * 16);
        EXPECT_EQ(differingFromReference(image, picture, c.w, c.h, 0x40, 0, im.shiftX, im.shiftY), 0u);
    }
}

}  // namespace
}  // namespace quorvelin::graphtest
