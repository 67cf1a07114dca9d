// Image input node rendered through the handle: host images in several host
// formats, block data, an embedded JPEG, the lock and unlock callbacks, and the
// default colour when no image arrives.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "blob_writer.h"
#include "graph/node_records.h"
#include "kernels/image/jpeg_reference.h"
#include "node_builders.h"
#include "quorvelin.h"
#include "render/result_cache.h"

// Render settings are written as designated initialisers naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorvelin::graphtest {
namespace {

using namespace blobwriter;

constexpr uint16_t kImageSlot = 16;

struct Render {
    uint8_t nodeFormat = FormatSelector8;
    bool color = true;
    uint8_t outputFormat = HostPixelFormatRgba8;
    std::array<float, 4> defaultColor{0.25f, 0.5f, 0.75f, 1.0f};
    const InputImageDesc* image = nullptr;
    void* userPointer = nullptr;
    std::vector<uint8_t> resource;  // embedded JPEG resource instead of an input when not empty
    std::function<void(QuorvelinContext*)> setup;
};

// The 16 x 16 node's output bytes.
std::vector<uint8_t> render(const Render& r) {
    BlobWriter w;
    BitmapNode b;
    b.color = r.color;
    b.log2Width = 4;
    b.log2Height = 4;
    b.format = r.nodeFormat;
    if (r.resource.empty()) {
        b.fromInput = true;
        b.source = kImageSlot;
        b.defaultColor = r.defaultColor;
        w.addInput(InputSpec{7, ValueTypeImage, kImageSlot, false, {0}});
    } else {
        b.embeddedFormat = 4;
        b.source = w.addResource(r.resource);
    }
    w.addNode(buildNode(b));
    w.addOutput({.id = 1, .valueType = ValueTypeImage, .hostFormat = r.outputFormat, .mipCount = 1, .node = 0});
    const Blob blob = w.build();

    std::vector<uint8_t> out;
    QuorvelinContext* context = nullptr;
    EXPECT_EQ(quorvelinContextInit(&context), 0);
    if (r.setup) r.setup(context);
    QuorvelinHandle* handle = nullptr;
    EXPECT_EQ(quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr), 0);
    if (handle) {
        installResultCache(handle);
        if (r.resource.empty()) {
            EXPECT_EQ(quorvelinHandlePushSetInput(handle, 0, 0, ValueTypeImage, r.image, r.userPointer), 0);
        }
        EXPECT_EQ(quorvelinHandlePushOutputs(handle, 0, nullptr, 0, nullptr), 0);
        EXPECT_EQ(quorvelinHandleStart(handle, 0), 0);
        TextureDesc texture{};
        EXPECT_EQ(quorvelinHandleGetOutputs(handle, 0, 0, 1, &texture), 0);
        EXPECT_EQ(texture.width, 16u);
        EXPECT_EQ(texture.height, 16u);
        if (texture.pixels) {
            const uint32_t bytes = r.outputFormat == HostPixelFormatRgba32F ? 16
                                   : r.outputFormat == HostPixelFormatL16   ? 2
                                                                            : 4;
            const auto* p = static_cast<const uint8_t*>(texture.pixels);
            out.assign(p, p + 256 * bytes);
            EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);
        }
        EXPECT_EQ(quorvelinHandleRelease(handle), 0);
    }
    EXPECT_EQ(quorvelinContextRelease(context), 0);
    return out;
}

InputImageDesc hostImage(const void* pixels, uint32_t w, uint32_t h, uint8_t format, uint8_t order = 0) {
    InputImageDesc d{};
    d.texture.pixels = const_cast<void*>(pixels);
    d.texture.channelOrder = order;
    d.width = w;
    d.height = h;
    d.format = format;
    d.mipCount = 1;
    return d;
}

std::vector<uint8_t> ramp(size_t bytes) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

float floatAt(const std::vector<uint8_t>& bytes, size_t index) {
    float v;
    std::memcpy(&v, bytes.data() + 4 * index, 4);
    return v;
}

TEST(BitmapNode, EightBitColourHostFormatsPickChannelsThroughTheOrder) {
    const std::vector<uint8_t> host = ramp(256 * 4);
    struct Case {
        const char* name;
        uint8_t format, order;
        uint8_t source[4];  // host byte of R, G, B, A; 4: 255
    } cases[] = {
        {"RGBA8 identity (order 0)", HostPixelFormatRgba8, 0, {0, 1, 2, 3}},
        {"RGBA8 reversed (0x1B)", HostPixelFormatRgba8, 0x1B, {3, 2, 1, 0}},
        {"RGBx8 opaque", HostPixelFormatRgbx8, 0xE4, {0, 1, 2, 4}},
        {"RGBx8 reversed", HostPixelFormatRgbx8, 0x1B, {3, 2, 1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InputImageDesc d = hostImage(host.data(), 16, 16, c.format, c.order);
        const std::vector<uint8_t> out = render({.image = &d});
        ASSERT_EQ(out.size(), 1024u);
        for (size_t i = 0; i < 256; ++i)
            for (uint32_t k = 0; k < 4; ++k)
                ASSERT_EQ(out[4 * i + k], c.source[k] == 4 ? 255 : host[4 * i + c.source[k]]) << i << " " << k;
    }
}

TEST(BitmapNode, PackedRgb8RowsAndAPaddedPictureStretchedOverTheNode) {
    // 20 x 16 RGB8 of one colour: padded to 32 x 16 and stretched back to 16
    // x 16; away from the edges every pixel keeps the colour.
    std::vector<uint8_t> host(20 * 16 * 3);
    for (size_t i = 0; i < host.size(); i += 3) host[i] = 200, host[i + 1] = 100, host[i + 2] = 50;
    const InputImageDesc d = hostImage(host.data(), 20, 16, HostPixelFormatRgb8);
    const std::vector<uint8_t> out = render({.image = &d});
    ASSERT_EQ(out.size(), 1024u);
    for (uint32_t y = 2; y < 14; ++y)
        for (uint32_t x = 2; x < 14; ++x) {
            const uint8_t* px = &out[4 * (16 * y + x)];
            EXPECT_NEAR(px[0], 200, 1);
            EXPECT_NEAR(px[1], 100, 1);
            EXPECT_NEAR(px[2], 50, 1);
            EXPECT_EQ(px[3], 255);
        }
}

TEST(BitmapNode, GreyEightBitBecomesFullRangeThenFifteenBits) {
    std::vector<uint8_t> host(256);
    for (size_t i = 0; i < 256; ++i) host[i] = static_cast<uint8_t>(i);
    const InputImageDesc d = hostImage(host.data(), 16, 16, HostPixelFormatL8);
    const std::vector<uint8_t> out =
        render({.nodeFormat = FormatSelector16, .color = false, .outputFormat = HostPixelFormatL16, .image = &d});
    ASSERT_EQ(out.size(), 512u);
    for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t q = (v * 257u) >> 1;  // the working 15-bit value
        uint16_t got;
        std::memcpy(&got, &out[2 * v], 2);
        EXPECT_EQ(got, ((q << 1) + (q >> 14)) & 0xFFFF) << v;
    }
}

TEST(BitmapNode, SixteenBitAndFloatHostFormats) {
    // RGBA16 values v arrive as v / 65535; RGBA32F taken in place from an
    // aligned buffer arrives unchanged.
    std::vector<uint16_t> rgba16(256 * 4);
    for (size_t i = 0; i < rgba16.size(); ++i) rgba16[i] = static_cast<uint16_t>(i * 61 + 5);
    const InputImageDesc d16 = hostImage(rgba16.data(), 16, 16, HostPixelFormatRgba16);
    const std::vector<uint8_t> out16 =
        render({.nodeFormat = FormatSelectorFloat, .outputFormat = HostPixelFormatRgba32F, .image = &d16});
    ASSERT_EQ(out16.size(), 4096u);
    for (size_t i = 0; i < rgba16.size(); ++i) EXPECT_EQ(floatAt(out16, i), rgba16[i] / 65535.0f) << i;

    auto* aligned = static_cast<float*>(std::aligned_alloc(64, 256 * 16));
    for (size_t i = 0; i < 256 * 4; ++i) aligned[i] = 0.001f * static_cast<float>(i) - 0.25f;
    const InputImageDesc d32 = hostImage(aligned, 16, 16, HostPixelFormatRgba32F);
    const std::vector<uint8_t> out32 =
        render({.nodeFormat = FormatSelectorFloat, .outputFormat = HostPixelFormatRgba32F, .image = &d32});
    ASSERT_EQ(out32.size(), 4096u);
    for (size_t i = 0; i < 256 * 4; ++i) EXPECT_EQ(floatAt(out32, i), aligned[i]) << i;
    std::free(aligned);
}

TEST(BitmapNode, Bc1BlocksAreDecoded) {
    // Colour 0 pure red, colour 1 pure blue (colour 0 > colour 1: four-colour
    // blocks); index 0 in even rows, 1 in odd rows.
    std::vector<uint8_t> host;
    for (uint32_t b = 0; b < 16; ++b) {
        const uint8_t block[8] = {0x00, 0xF8, 0x1F, 0x00, 0x00, 0x55, 0x00, 0x55};
        host.insert(host.end(), block, block + 8);
    }
    const InputImageDesc d = hostImage(host.data(), 16, 16, HostPixelFormatBc1);
    const std::vector<uint8_t> out = render({.image = &d});
    ASSERT_EQ(out.size(), 1024u);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            const uint8_t* px = &out[4 * (16 * y + x)];
            const bool blue = (y & 1) != 0;
            EXPECT_EQ(px[0], blue ? 0 : 255) << x << "," << y;
            EXPECT_EQ(px[1], 0);
            EXPECT_EQ(px[2], blue ? 255 : 0);
            EXPECT_EQ(px[3], 255);
        }
}

TEST(BitmapNode, EmbeddedJpegMatchesLibjpeg) {
    const std::vector<uint8_t> picture = test::testPicture(16, 16, 3);
    const std::vector<uint8_t> stream = test::encodeJpeg({16, 16, 3, 90, false, 0}, picture);
    std::vector<uint8_t> resource(4);
    const uint32_t length = static_cast<uint32_t>(stream.size());
    std::memcpy(resource.data(), &length, 4);
    resource.insert(resource.end(), stream.begin(), stream.end());
    uint32_t w = 0, h = 0, channels = 0;
    const std::vector<uint8_t> reference = test::libjpegDecode(stream, &w, &h, &channels);
    ASSERT_EQ(reference.size(), 16u * 16 * 3);
    const std::vector<uint8_t> out = render({.resource = resource});
    ASSERT_EQ(out.size(), 1024u);
    for (size_t i = 0; i < 256; ++i) {
        for (uint32_t k = 0; k < 3; ++k) EXPECT_NEAR(out[4 * i + k], reference[3 * i + k], 2) << i;
        EXPECT_EQ(out[4 * i + 3], 255);
    }
}

// A JPEG stream as the embedded resource of a node: its length, then it.
std::vector<uint8_t> jpegResourceOf(const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> resource;
    resource.reserve(4 + stream.size());
    for (uint32_t k = 0; k < 4; ++k) resource.push_back(static_cast<uint8_t>(stream.size() >> (8 * k)));
    resource.insert(resource.end(), stream.begin(), stream.end());
    return resource;
}

bool isDefaultColour(const std::vector<uint8_t>& out) {
    for (size_t i = 0; i < out.size(); i += 4)
        if (out[i] != 64 || out[i + 1] != 128 || out[i + 2] != 191 || out[i + 3] != 255) return false;
    return !out.empty();
}

TEST(BitmapNode, HostJpegStreamsDecodeWithinTheirEndOrGiveTheDefaultColour) {
    const std::vector<uint8_t> picture = test::testPicture(16, 16, 3);
    struct Case {
        test::JpegSpec spec;
        bool decoded;
    } cases[] = {
        {{16, 16, 3, 90, false, 0}, true},
        {{16, 16, 3, 90, true, 1}, true},
        {{16, 16, 3, 90, false, 0, 0, 0, 0, true}, false},        // progressive
        {{16, 16, 3, 90, false, 0, 0, 0, 0, false, true}, false}, // arithmetic
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> stream = test::encodeJpeg(c.spec, picture);
        // Exactly the stream's bytes, so that a read past them is caught.
        std::vector<uint8_t> exact(stream);
        exact.shrink_to_fit();
        const InputImageDesc d = hostImage(exact.data(), 0, 0, HostPixelFormatJpeg);
        const std::vector<uint8_t> out = render({.image = &d});
        ASSERT_EQ(out.size(), 1024u);
        EXPECT_EQ(isDefaultColour(out), !c.decoded) << c.spec.progressive << c.spec.arithmetic;
        if (!c.decoded) continue;
        uint32_t w, h, channels;
        const std::vector<uint8_t> reference = test::libjpegDecode(stream, &w, &h, &channels);
        for (size_t i = 0; i < 256; ++i)
            for (uint32_t k = 0; k < 3; ++k) EXPECT_NEAR(out[4 * i + k], reference[3 * i + k], 3) << i;
    }
}

// The stream with its frame header's size set to w x h.
std::vector<uint8_t> withFrameSize(std::vector<uint8_t> stream, uint16_t w, uint16_t h) {
    for (size_t i = 2; i + 9 < stream.size(); ++i)
        if (stream[i] == 0xFF && stream[i + 1] == 0xC0) {
            stream[i + 5] = static_cast<uint8_t>(h >> 8);
            stream[i + 6] = static_cast<uint8_t>(h);
            stream[i + 7] = static_cast<uint8_t>(w >> 8);
            stream[i + 8] = static_cast<uint8_t>(w);
            break;
        }
    return stream;
}

TEST(BitmapNode, EmbeddedJpegWorkFollowsTheStream) {
    const std::vector<uint8_t> stream =
        test::encodeJpeg({16, 16, 3, 80, false, 0}, test::testPicture(16, 16, 3));
    // A frame of 64 x 64 over the data of 16 x 16: the node's MCUs, the
    // frame's last, are never reached and come out flat.
    const std::vector<uint8_t> out = render({.resource = jpegResourceOf(withFrameSize(stream, 64, 64))});
    ASSERT_EQ(out.size(), 1024u);
    for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(out[i], (i & 3) == 3 ? 255 : 128) << i;
    // A frame of 65503 x 65503 over the same few bytes cannot be the
    // stream's: the default colour, which an embedded node's record leaves
    // at 0. So is a scan without its AC tables.
    for (const uint8_t b : render({.resource = jpegResourceOf(withFrameSize(stream, 65503, 65503))}))
        ASSERT_EQ(b, 0);
    std::vector<uint8_t> noAc(stream.begin(), stream.begin() + 2);
    for (size_t i = 2; i + 3 < stream.size();) {
        const size_t length = size_t{stream[i + 2]} << 8 | stream[i + 3];
        if (stream[i + 1] == 0xDA) {
            noAc.insert(noAc.end(), stream.begin() + static_cast<std::ptrdiff_t>(i), stream.end());
            break;
        }
        if (!(stream[i + 1] == 0xC4 && (stream[i + 4] >> 4) == 1))
            noAc.insert(noAc.end(), stream.begin() + static_cast<std::ptrdiff_t>(i),
                        stream.begin() + static_cast<std::ptrdiff_t>(i + 2 + length));
        i += 2 + length;
    }
    const std::vector<uint8_t> refused = render({.resource = jpegResourceOf(noAc)});
    ASSERT_EQ(refused.size(), 1024u);
    for (uint8_t b : refused) ASSERT_EQ(b, 0);
}

TEST(BitmapNode, EmbeddedJpegSmallerThanTheNodeLeavesZeroAround) {
    // An 8 x 8 grey frame covers one MCU of the 16 x 16 node; the rest is
    // cleared, whatever memory the image was given.
    const std::vector<uint8_t> stream = test::encodeJpeg({8, 8, 1, 100, false, 0}, std::vector<uint8_t>(64, 200));
    for (int round = 0; round < 2; ++round) {
        const std::vector<uint8_t> out = render({.resource = jpegResourceOf(stream)});
        ASSERT_EQ(out.size(), 1024u);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 16; ++x) {
                const uint8_t* px = &out[4 * (16 * y + x)];
                const bool covered = x < 8 && y < 8;
                if (covered) EXPECT_NEAR(px[0], 200, 2) << x << "," << y;
                else EXPECT_EQ(px[0], 0) << x << "," << y;
                EXPECT_EQ(px[3], 255) << x << "," << y;
            }
    }
}

struct CallbackLog {
    int locks = 0, unlocks = 0;
    void* lockUser = nullptr;
    void* unlockUser = nullptr;
    uint32_t lockIndex = 99, unlockIndex = 99;
    InputImageDesc scratch{};
    InputImageDesc* given = nullptr;
    InputImageDesc* unlocked = nullptr;
    InputImageDesc* replacement = nullptr;
};
CallbackLog callbackLog;

void lockImage(QuorvelinHandle*, void* user, uint32_t index, InputImageDesc** desc, InputImageDesc* scratch) {
    ++callbackLog.locks;
    callbackLog.lockUser = user;
    callbackLog.lockIndex = index;
    callbackLog.given = *desc;
    callbackLog.scratch = *scratch;
    *desc = callbackLog.replacement;
}

void unlockImage(QuorvelinHandle*, void* user, uint32_t index, InputImageDesc* desc) {
    ++callbackLog.unlocks;
    callbackLog.unlockUser = user;
    callbackLog.unlockIndex = index;
    callbackLog.unlocked = desc;
}

TEST(BitmapNode, LockAndUnlockCallbacksBracketTheHostImage) {
    callbackLog = CallbackLog{};
    const std::vector<uint8_t> host = ramp(256 * 4);
    InputImageDesc locked = hostImage(host.data(), 16, 16, HostPixelFormatRgba8);
    callbackLog.replacement = &locked;
    int user = 0;
    const std::vector<uint8_t> out = render({.image = nullptr, .userPointer = &user, .setup = [](QuorvelinContext* c) {
                                                 quorvelinContextSetCallback(c, ContextCallbackImageInputLock,
                                                                             reinterpret_cast<void*>(&lockImage));
                                                 quorvelinContextSetCallback(c, ContextCallbackImageInputUnlock,
                                                                             reinterpret_cast<void*>(&unlockImage));
                                             }});
    EXPECT_EQ(callbackLog.locks, 1);
    EXPECT_EQ(callbackLog.unlocks, 1);
    EXPECT_EQ(callbackLog.lockUser, &user);
    EXPECT_EQ(callbackLog.unlockUser, &user);
    EXPECT_EQ(callbackLog.lockIndex, 0u);
    EXPECT_EQ(callbackLog.unlockIndex, 0u);
    EXPECT_EQ(callbackLog.given, nullptr);
    EXPECT_EQ(callbackLog.unlocked, &locked);
    // The scratch record is the node's default descriptor.
    EXPECT_EQ(callbackLog.scratch.texture.pixels, nullptr);
    EXPECT_EQ(callbackLog.scratch.width, 16u);
    EXPECT_EQ(callbackLog.scratch.height, 16u);
    EXPECT_EQ(callbackLog.scratch.format, HostPixelFormatRgba8);
    EXPECT_EQ(callbackLog.scratch.mipCount, 1u);
    ASSERT_EQ(out.size(), 1024u);
    EXPECT_EQ(0, std::memcmp(out.data(), host.data(), 1024));
}

TEST(BitmapNode, NoPictureGivesTheDefaultColour) {
    const std::vector<uint8_t> host = ramp(256 * 4);
    const InputImageDesc unsupported = hostImage(host.data(), 16, 16, 0x03);
    const InputImageDesc empty = hostImage(host.data(), 0, 16, HostPixelFormatRgba8);
    const InputImageDesc tooLarge = hostImage(host.data(), 1u << 20, 1u << 20, HostPixelFormatRgba8);
    const InputImageDesc partialBlocks = hostImage(host.data(), 18, 16, HostPixelFormatBc1);
    const InputImageDesc noPixels = hostImage(nullptr, 16, 16, HostPixelFormatRgba8);
    const InputImageDesc* cases[] = {nullptr, &unsupported, &empty, &tooLarge, &partialBlocks, &noPixels};
    for (const InputImageDesc* d : cases) {
        SCOPED_TRACE(d ? d->width : 0);
        const std::vector<uint8_t> out = render({.image = d});
        ASSERT_EQ(out.size(), 1024u);
        for (size_t i = 0; i < 256; ++i) {
            ASSERT_EQ(out[4 * i + 0], 64) << i;
            ASSERT_EQ(out[4 * i + 1], 128);
            ASSERT_EQ(out[4 * i + 2], 191);
            ASSERT_EQ(out[4 * i + 3], 255);
        }
    }
}

}  // namespace
}  // namespace quorvelin::graphtest
