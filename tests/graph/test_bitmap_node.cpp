// Image input node rendered through the handle: host images in several host
// formats, every half code, block data, an embedded JPEG, the lock and unlock
// callbacks, the default colour when no image arrives, pictures beyond the
// largest import image reduced while read, and no result for a picture that
// cannot be imported.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "blob_writer.h"
#include "graph/node_records.h"
#include "kernels/image/jpeg_reference.h"
#include "kernels/image/test_block_model.h"
#include "node_builders.h"
#include "quorvelin.h"
#include "graph/host_picture_model.h"
#include "render/result_cache.h"
#include "support/float_bits.h"

// Render settings are written as designated initialisers naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorvelin::graphtest {
namespace {

using namespace blobwriter;

constexpr uint16_t kImageSlot = 16;

struct Render {
    uint32_t log2Width = 4, log2Height = 4;
    uint8_t nodeFormat = FormatSelector8;
    bool color = true;
    uint8_t outputFormat = HostPixelFormatRgba8;
    std::array<float, 4> defaultColor{0.25f, 0.5f, 0.75f, 1.0f};
    const InputImageDesc* image = nullptr;
    void* userPointer = nullptr;
    std::vector<uint8_t> resource;  // embedded JPEG resource instead of an input when not empty
    std::function<void(QuorvelinContext*)> setup;
    int32_t* outputsCode = nullptr;  // receives the code of quorvelinHandleGetOutputs instead of expecting 0
};

uint32_t outputPixelBytes(uint8_t hostFormat) {
    switch (hostFormat) {
        case HostPixelFormatRgba32F: return 16;
        case HostPixelFormatL16: return 2;
        default: return 4;
    }
}

// The node's output bytes (16 x 16 unless the render says otherwise); empty
// when the output has no pixels.
std::vector<uint8_t> render(const Render& r) {
    BlobWriter w;
    BitmapNode b;
    b.color = r.color;
    b.log2Width = static_cast<uint8_t>(r.log2Width);
    b.log2Height = static_cast<uint8_t>(r.log2Height);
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
        const int32_t code = quorvelinHandleGetOutputs(handle, 0, 0, 1, &texture);
        if (r.outputsCode)
            *r.outputsCode = code;
        else
            EXPECT_EQ(code, 0);
        if (texture.pixels) {
            EXPECT_EQ(texture.width, 1u << r.log2Width);
            EXPECT_EQ(texture.height, 1u << r.log2Height);
            const auto* p = static_cast<const uint8_t*>(texture.pixels);
            out.assign(p, p + (size_t{outputPixelBytes(r.outputFormat)} << (r.log2Width + r.log2Height)));
            EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);
        }
        EXPECT_EQ(quorvelinHandleRelease(handle), 0);
    }
    EXPECT_EQ(quorvelinContextRelease(context), 0);
    return out;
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

// Every half code, subnormals included, arrives as its exact float through
// each half format (the render loop reads denormal floats as zero).
TEST(BitmapNode, HalfFloatPicturesKeepEveryCodeExact) {
    const struct {
        const char* name;
        uint8_t format;
        uint32_t log2Width, log2Height;
        uint32_t hostChannels, readChannels;  // halves per host pixel, of which the node reads
    } cases[] = {
        {"grey half", HostPixelFormatL16F, 8, 8, 1, 1},
        {"RGBA half", HostPixelFormatRgba16F, 7, 7, 4, 4},
        {"RGBx half", HostPixelFormatRgbx16F, 7, 8, 4, 3},
        {"RGB half", HostPixelFormatRgb16F, 7, 8, 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t count = size_t{c.hostChannels} << (c.log2Width + c.log2Height);
        std::vector<uint16_t> host(count);
        for (size_t i = 0; i < count; ++i) host[i] = static_cast<uint16_t>(i);
        const bool grey = c.hostChannels == 1;
        const InputImageDesc d = hostImage(host.data(), 1u << c.log2Width, 1u << c.log2Height, c.format);
        const std::vector<uint8_t> out =
            render({.log2Width = c.log2Width, .log2Height = c.log2Height, .nodeFormat = FormatSelectorFloat,
                    .color = !grey, .outputFormat = grey ? uint8_t{HostPixelFormatL32F} : uint8_t{HostPixelFormatRgba32F},
                    .image = &d});
        const size_t pixels = size_t{1} << (c.log2Width + c.log2Height);
        const uint32_t outChannels = grey ? 1 : 4;
        ASSERT_EQ(out.size(), pixels * outChannels * 4);
        uint32_t wrong = 0, subnormalsSeen = 0;
        for (size_t i = 0; i < pixels; ++i)
            for (uint32_t k = 0; k < outChannels; ++k) {
                const bool read = k < c.readChannels;
                const uint16_t h = read ? host[i * c.hostChannels + k] : 0;
                const uint32_t want = read ? testing::halfReferenceBits(h) : testing::floatBits(1.0f);
                wrong += testing::floatBits(floatAt(out, i * outChannels + k)) != want;
                subnormalsSeen += read && (h & 0x7C00) == 0 && (h & 0x3FF) != 0;
            }
        EXPECT_EQ(wrong, 0u);
        EXPECT_GE(subnormalsSeen, 2046u);
    }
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
    const InputImageDesc partialBlocks = hostImage(host.data(), 18, 16, HostPixelFormatBc1);
    const InputImageDesc noPixels = hostImage(nullptr, 16, 16, HostPixelFormatRgba8);
    const InputImageDesc* cases[] = {nullptr, &unsupported, &empty, &partialBlocks, &noPixels};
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

// A descriptor no host can back (2^31 x 2^31 RGBA8 is 2^64 bytes) is not a
// missing picture: the node has no result, not the default colour.
TEST(BitmapNode, APictureBeyondTheAddressSpaceGivesNoResult) {
    const std::vector<uint8_t> host = ramp(64);
    const InputImageDesc impossible = hostImage(host.data(), 1u << 31, 1u << 31, HostPixelFormatRgba8);
    int32_t code = 0;
    EXPECT_TRUE(render({.image = &impossible, .outputsCode = &code}).empty());
    EXPECT_NE(code, 0);
}

// ---- Pictures larger than the import image -----------------------------------------------
// A 40000 x 16 picture (and a BC1 one of 32768 x 16) wider than the largest
// working image: each gives exactly the pixels of its reference reduction,
// given to the node as a picture of the import's working format (the
// remaining stretch and resize being the same for both).
TEST(BitmapNode, WidePicturesAreReducedWhileRead) {
    constexpr uint64_t W = 40000, H = 16, padded = 65536, reducedW = 10000;
    struct Case {
        const char* name;
        Render render;
        std::vector<uint8_t> host, reference;
        uint32_t hostWidth, hostFormat, referenceWidth, referenceFormat;
        uint8_t order;
    };
    std::vector<Case> cases;
    {
        Case c{"grey 8-bit", {.log2Width = 8, .nodeFormat = FormatSelector16, .color = false,
                              .outputFormat = HostPixelFormatL16}};
        Picture<uint32_t> q15(padded, H);
        c.host.resize(W * H);
        for (uint64_t y = 0; y < H; ++y)
            for (uint64_t x = 0; x < W; ++x) {
                const uint8_t v = static_cast<uint8_t>((x * 7 + y * 13) ^ (x >> 9));
                c.host[y * W + x] = v;
                q15.at(x, y) = (v * 257u) >> 1;
            }
        Picture<uint32_t> r = reduceReference<Q15Rule>(q15, 2, 0);
        Picture<uint16_t> full(r.width, H);
        for (size_t i = 0; i < r.pixels.size(); ++i) full.pixels[i] = static_cast<uint16_t>(r.pixels[i] << 1);
        c.reference = hostBytes(full, reducedW);
        c.hostWidth = W, c.hostFormat = HostPixelFormatL8, c.referenceWidth = reducedW;
        c.referenceFormat = HostPixelFormatL16, c.order = 0;
        cases.push_back(std::move(c));
    }
    {
        Case c{"RGBA 8-bit through a channel order", {.log2Width = 8}};
        Picture<Bytes4> px(padded, H);
        c.host.resize(W * H * 4);
        for (uint64_t y = 0; y < H; ++y)
            for (uint64_t x = 0; x < W; ++x)
                for (int k = 0; k < 4; ++k) {
                    const uint8_t v = static_cast<uint8_t>(x * (3 + k) + y * 11 + (x >> 8) * k);
                    c.host[(y * W + x) * 4 + k] = v;
                    px.at(x, y)[3 - k] = v;  // order 0x1B reverses the channels
                }
        c.reference = hostBytes(reduceReference<BytesRule>(px, 2, 0), reducedW);
        c.hostWidth = W, c.hostFormat = HostPixelFormatRgba8, c.referenceWidth = reducedW;
        c.referenceFormat = HostPixelFormatRgba8, c.order = 0x1B;
        cases.push_back(std::move(c));
    }
    {
        Case c{"RGBA half", {.log2Width = 8, .nodeFormat = FormatSelectorFloat,
                             .outputFormat = HostPixelFormatRgba32F}};
        Picture<Floats4> px(padded, H);
        c.host.resize(W * H * 8);
        for (uint64_t y = 0; y < H; ++y)
            for (uint64_t x = 0; x < W; ++x)
                for (int k = 0; k < 4; ++k) {
                    const uint16_t h = static_cast<uint16_t>(0x3000 + (x * 5 + y * 3 + k * 17) % 0x1000);
                    std::memcpy(&c.host[((y * W + x) * 4 + k) * 2], &h, 2);
                    px.at(x, y)[k] = testing::bitsFloat(testing::halfReferenceBits(h));
                }
        c.reference = hostBytes(reduceReference<FloatsRule>(px, 2, 0), reducedW);
        c.hostWidth = W, c.hostFormat = HostPixelFormatRgba16F, c.referenceWidth = reducedW;
        c.referenceFormat = HostPixelFormatRgba32F, c.order = 0;
        cases.push_back(std::move(c));
    }
    {
        // Block pictures are decoded while read.
        constexpr uint64_t bw = 32768;
        Case c{"BC1", {.log2Width = 8}};
        Picture<Bytes4> px(bw, H);
        c.host.resize((bw / 4) * (H / 4) * 8);
        for (size_t i = 0; i < c.host.size(); ++i) c.host[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        for (uint64_t by = 0; by < H / 4; ++by)
            for (uint64_t bx = 0; bx < bw / 4; ++bx) {
                const blockmodel::Pixels block =
                    blockmodel::decodeBlock(PixelFormatBc1, &c.host[(by * (bw / 4) + bx) * 8]);
                for (uint32_t i = 0; i < 16; ++i) px.at(bx * 4 + (i & 3), by * 4 + (i >> 2)) = block[i];
            }
        c.reference = hostBytes(reduceReference<BytesRule>(px, 1, 0), bw / 2);
        c.hostWidth = bw, c.hostFormat = HostPixelFormatBc1, c.referenceWidth = bw / 2;
        c.referenceFormat = HostPixelFormatRgba8, c.order = 0;
        cases.push_back(std::move(c));
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InputImageDesc big = hostImage(c.host.data(), c.hostWidth, H, static_cast<uint8_t>(c.hostFormat), c.order);
        const InputImageDesc reference =
            hostImage(c.reference.data(), c.referenceWidth, H, static_cast<uint8_t>(c.referenceFormat));
        Render r = c.render;
        r.image = &big;
        const std::vector<uint8_t> got = render(r);
        r.image = &reference;
        const std::vector<uint8_t> want = render(r);
        ASSERT_EQ(got.size(), size_t{outputPixelBytes(r.outputFormat)} * 256 * 16);
        ASSERT_EQ(got.size(), want.size());
        size_t differing = 0;
        for (size_t i = 0; i < got.size(); ++i) differing += got[i] != want[i];
        EXPECT_EQ(differing, 0u);
        // Not the default colour: the picture's own values.
        EXPECT_NE(got, render(Render{c.render}));
    }
}

// Rows [0, period) of a float picture whose values repeat every `period`
// rows: channel k of (x, y) is ((ax x + ay y + ak k) mod m) / scale.
struct FloatPattern {
    uint64_t ax, ay, ak, m;
    float scale;
};
Picture<Floats4> periodicRows(uint64_t width, uint64_t period, const FloatPattern& f) {
    Picture<Floats4> rows(width, period);
    for (uint64_t y = 0; y < period; ++y)
        for (uint64_t x = 0; x < width; ++x)
            for (uint64_t k = 0; k < 4; ++k)
                rows.at(x, y)[k] = static_cast<float>((x * f.ax + y * f.ay + k * f.ak) % f.m) / f.scale;
    return rows;
}

// Pages of `tile` mapped again and again: a picture of tile bytes times
// `copies` that takes the memory of one tile.
struct RepeatedPages {
    uint8_t* base = nullptr;
    size_t bytes = 0;
    RepeatedPages(const std::vector<uint8_t>& tile, size_t copies) {
        const int fd = memfd_create("picture", 0);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(tile.size())) != 0) return;
        void* first = mmap(nullptr, tile.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (first == MAP_FAILED) return;
        std::memcpy(first, tile.data(), tile.size());
        munmap(first, tile.size());
        bytes = tile.size() * copies;
        void* reserved = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (reserved == MAP_FAILED) return;
        base = static_cast<uint8_t*>(reserved);
        for (size_t i = 0; i < copies; ++i)
            if (mmap(base + i * tile.size(), tile.size(), PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
                munmap(base, bytes);
                base = nullptr;
                break;
            }
        close(fd);
    }
    ~RepeatedPages() {
        if (base) munmap(base, bytes);
    }
};

// A 16384 x 16384 RGBA float picture (4 GiB, above the largest import image)
// for a 2048 x 512 node is reduced to the node's size while it is read: the
// pixels of the reference reduction, three steps in both axes and two in y.
// Its rows repeat every 256, so the reference needs only the first 256.
TEST(BitmapNode, A16384SquareFloatPictureIsReducedToTheNodeWhileRead) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "reading 4 GiB would take about 16 GiB of shadow memory";
#endif
    constexpr uint64_t side = 16384, period = 256;
    Picture<Floats4> tile = periodicRows(side, period, {31, 17, 1009, 4093, 1024.0f});
    const RepeatedPages picture(hostBytes(tile, side), side / period);
    ASSERT_NE(picture.base, nullptr);

    const Picture<Floats4> reduced = reduceReference<FloatsRule>(std::move(tile), 3, 5);  // 2048 x 8
    Picture<Floats4> want(2048, 512);
    for (uint64_t y = 0; y < 512; ++y)
        std::memcpy(&want.at(0, y), &reduced.pixels[(y % reduced.height) * 2048], 2048 * sizeof(Floats4));

    const InputImageDesc d = hostImage(picture.base, side, side, HostPixelFormatRgba32F);
    const std::vector<uint8_t> got = render({.log2Width = 11, .log2Height = 9, .nodeFormat = FormatSelectorFloat,
                                             .outputFormat = HostPixelFormatRgba32F, .image = &d});
    ASSERT_EQ(got.size(), want.pixels.size() * sizeof(Floats4));
    size_t differing = 0;
    for (size_t i = 0; i < want.pixels.size(); ++i)
        differing += std::memcmp(&got[i * sizeof(Floats4)], &want.pixels[i], sizeof(Floats4)) != 0;
    EXPECT_EQ(differing, 0u);
}

// An 8200 x 8200 RGBA float picture (1 GiB, padded to 16384 x 16384: above
// the largest import image) for a 1024 x 1024 node is reduced to one octave
// above the node while read, 1025 x 1025, then stretched over the node: the
// pixels of its reference reduction given as a 1025 x 1025 picture.
TEST(BitmapNode, ALargePictureThatIsNotAPowerOfTwoIsReducedToOneOctaveAboveTheNode) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "reading 1 GiB would take about 4 GiB of shadow memory";
#endif
    constexpr uint64_t side = 8200, period = 256, reducedSide = 1025;
    const Picture<Floats4> tile = periodicRows(side, period, {13, 29, 501, 2039, 512.0f});
    const RepeatedPages picture(hostBytes(tile, side), (side + period - 1) / period);
    ASSERT_NE(picture.base, nullptr);

    // The padded picture's first 256 rows hold all its distinct values.
    Picture<Floats4> padded(8192 * 2, period);
    for (uint64_t y = 0; y < period; ++y) std::memcpy(&padded.at(0, y), &tile.at(0, y), side * sizeof(Floats4));
    const Picture<Floats4> reduced = reduceReference<FloatsRule>(std::move(padded), 3, 3);  // 2048 x 32
    Picture<Floats4> small(reducedSide, reducedSide);
    for (uint64_t y = 0; y < reducedSide; ++y)
        std::memcpy(&small.at(0, y), &reduced.pixels[(y % reduced.height) * reduced.width],
                    reducedSide * sizeof(Floats4));

    const InputImageDesc big = hostImage(picture.base, side, side, HostPixelFormatRgba32F);
    const InputImageDesc reference = hostImage(small.pixels.data(), reducedSide, reducedSide, HostPixelFormatRgba32F);
    Render r{.log2Width = 10, .log2Height = 10, .nodeFormat = FormatSelectorFloat,
             .outputFormat = HostPixelFormatRgba32F, .image = &big};
    const std::vector<uint8_t> got = render(r);
    r.image = &reference;
    const std::vector<uint8_t> want = render(r);
    ASSERT_EQ(got.size(), size_t{16} << 20);
    ASSERT_EQ(got.size(), want.size());
    size_t differing = 0;
    for (size_t i = 0; i < got.size(); i += 16) differing += std::memcmp(&got[i], &want[i], 16) != 0;
    EXPECT_EQ(differing, 0u);
}

// The limit: a converted 16384 x 16384 picture for a node of that size would
// need an import image above 2 GiB (RGBA float at the node's size). Such a
// node has no result; nothing of the picture is read.
TEST(BitmapNode, APictureTooLargeForItsNodeGivesNoResult) {
    const RepeatedPages picture(std::vector<uint8_t>(size_t{16384} * 8 * 256, 0x40), 64);
    ASSERT_NE(picture.base, nullptr);
    const InputImageDesc d = hostImage(picture.base, 16384, 16384, HostPixelFormatRgba16);
    int32_t code = 0;
    EXPECT_TRUE(render({.log2Width = 14, .log2Height = 14, .nodeFormat = FormatSelectorFloat,
                        .outputFormat = HostPixelFormatRgba32F, .image = &d, .outputsCode = &code})
                    .empty());
    EXPECT_NE(code, 0);
}

}  // namespace
}  // namespace quorvelin::graphtest
