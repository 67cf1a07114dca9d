// Renders an image input node from a host picture the input describes: any
// format code, channel order, width and height, at any offset from a 64-byte
// boundary, given as the input's value or through the lock callback, into a
// node of 16 to 128 pixels a side in any working format and any output code.
// The descriptor always names memory that exists: the pixels lie in a buffer
// of exactly their size (input bytes, then a pattern), with sizes
// cut down to fit it, except sizes beyond the address space, which no buffer
// backs and the engine must refuse unread. The unlock callback poisons the
// pixels, so a job that reads host memory after it is reported.
// Host JPEG streams have their own target; their code is made unsupported here.
//
// A render that takes longer than QUORVELIN_FUZZ_INPUT_MS (500 by default),
// timed twice, aborts: slow inputs are findings. QUORVELIN_FUZZ_REPORT_TIMES prints the
// time of every input.
#include <sanitizer/asan_interface.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "blob_writer.h"
#include "core/host_formats.h"
#include "graph/node_records.h"
#include "host_image_input.h"
#include "node_builders.h"
#include "platform/platform.h"
#include "quorvelin.h"

using namespace quorvelin;
using namespace quorvelin::blobwriter;
using namespace quorvelin::fuzzing;

namespace {

constexpr uint16_t kImageSlot = 16;
// Pictures are cut to 256 KiB, enough for one that is wider or taller than
// 16384 (reduced while read; its other side is cut to 16, as its import image
// is 16384 pixels on that side), and others to 2^16 pixels: each render takes
// milliseconds.
constexpr uint64_t kMaxPixelBytes = uint64_t{1} << 18;
constexpr uint64_t kMaxPixels = uint64_t{1} << 16;
constexpr uint32_t kLargestSide = 16384;
constexpr uint64_t kBeyondAddressSpace = uint64_t{1} << 47;

struct LockState {
    InputImageDesc desc;
    uint64_t bytes;
    uint8_t delivery;
    int locks, unlocks;
} lockState;

void lockImage(QuorvelinHandle*, void*, uint32_t, InputImageDesc** desc, InputImageDesc* scratch) {
    ++lockState.locks;
    if (lockState.delivery == HostImageLockReplaces) *desc = &lockState.desc;
    if (lockState.delivery == HostImageLockFills) *scratch = lockState.desc;
}

// The host has its memory back: any later read of it is reported.
void unlockImage(QuorvelinHandle*, void*, uint32_t, InputImageDesc*) {
    ++lockState.unlocks;
    ASAN_POISON_MEMORY_REGION(lockState.desc.texture.pixels, lockState.bytes);
}

QuorvelinContext* newContext(bool callbacks) {
    // A few workers keep the pool's concurrency at a fraction of the machine.
    testhooks::overrideCoreCount(4);
    QuorvelinContext* c = nullptr;
    if (quorvelinContextInit(&c) != 0) std::abort();
    if (callbacks) {
        quorvelinContextSetCallback(c, ContextCallbackImageInputLock, reinterpret_cast<void*>(&lockImage));
        quorvelinContextSetCallback(c, ContextCallbackImageInputUnlock, reinterpret_cast<void*>(&unlockImage));
    }
    return c;
}

Blob graphFor(const HostImageHeader& h) {
    BlobWriter w;
    BitmapNode b;
    b.color = (h.node >> 6) & 1;
    b.log2Width = static_cast<uint8_t>(4 + (h.node & 3));
    b.log2Height = static_cast<uint8_t>(4 + ((h.node >> 2) & 3));
    const uint8_t selectors[4] = {FormatSelector8, FormatSelector16, FormatSelectorFloat, FormatSelector8};
    b.format = selectors[(h.node >> 4) & 3];
    b.fromInput = true;
    b.source = kImageSlot;
    b.defaultColor = {0.25f, 0.5f, 0.75f, 1.0f};
    w.addInput(InputSpec{7, ValueTypeImage, kImageSlot, false, {0}});
    w.addNode(buildNode(b));
    w.addOutput({.id = 1, .valueType = ValueTypeImage, .hostFormat = h.output, .mipCount = 1, .node = 0});
    return w.build();
}

// Pixels or blocks the descriptor names, and their bytes (0 for a code that
// is not read, whose pixels the engine must not touch either).
uint64_t namedUnits(uint8_t format, uint64_t w, uint64_t h) {
    const HostFormatInfo* info = hostFormatInfo(format);
    if (!info || info->kind == HostFormatKindJpeg) return 0;
    return info->kind == HostFormatKindBlock ? ((w + 3) / 4) * ((h + 3) / 4) : w * h;
}

bool beyondAddressSpace(uint8_t format, uint64_t w, uint64_t h) {
    const HostFormatInfo* info = hostFormatInfo(format);
    return namedUnits(format, w, h) > kBeyondAddressSpace / (info ? info->bytes : 1);
}

uint64_t namedBytes(uint8_t format, uint64_t w, uint64_t h) {
    const uint64_t units = namedUnits(format, w, h);
    return units == 0 || beyondAddressSpace(format, w, h) ? 0 : units * hostFormatInfo(format)->bytes;
}

// Cuts the sizes until the picture fits its budget: fewer rows, or one row
// (of blocks) of fewer pixels.
void fitSizes(uint8_t format, uint32_t* w, uint32_t* h) {
    if (beyondAddressSpace(format, *w, *h)) return;  // refused unread
    const HostFormatInfo* info = hostFormatInfo(format);
    if (!info || info->kind == HostFormatKindJpeg) return;
    const uint32_t rowHeight = info->kind == HostFormatKindBlock ? 4 : 1;
    const uint64_t byBytes = kMaxPixelBytes / info->bytes * (rowHeight == 4 ? 16 : 1);
    const bool large = *w > kLargestSide || *h > kLargestSide;
    if (*w > kLargestSide && *h > 16) *h = 16;
    if (*h > kLargestSide && *w > 16) *w = 16;
    const uint64_t budget = large || byBytes < kMaxPixels ? byBytes : kMaxPixels;
    if (uint64_t{*w} * *h <= budget) return;
    const uint64_t rowPixels = uint64_t{*w} * rowHeight;
    if (rowPixels > budget) {
        *w = static_cast<uint32_t>(budget / rowHeight);
        *h = rowHeight;
    } else {
        *h = static_cast<uint32_t>(budget / rowPixels * rowHeight);
    }
}

uint64_t nowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// Renders the picture once through a new handle: the wall time taken.
uint64_t renderOnce(QuorvelinContext* context, const Blob& blob, const InputImageDesc& desc, uint8_t delivery,
                    uint8_t* pixels, uint64_t bytes) {
    lockState = LockState{desc, bytes, delivery, 0, 0};
    QuorvelinHandle* handle = nullptr;
    const uint64_t start = nowNs();
    if (quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr) != 0) std::abort();
    if (delivery == HostImageAsInput && quorvelinHandlePushSetInput(handle, 0, 0, ValueTypeImage, &desc, nullptr) != 0)
        std::abort();
    if (quorvelinHandlePushOutputs(handle, 0, nullptr, 0, nullptr) != 0 || quorvelinHandleStart(handle, 0) != 0)
        std::abort();
    TextureDesc texture{};
    if (quorvelinHandleGetOutputs(handle, 0, 0, 1, &texture) == 0 && texture.pixels) {
        volatile uint8_t sink = static_cast<const uint8_t*>(texture.pixels)[0];
        (void)sink;
        quorvelinContextTextureRelease(context, &texture);
    }
    quorvelinHandleRelease(handle);
    const uint64_t elapsed = nowNs() - start;
    ASAN_UNPOISON_MEMORY_REGION(pixels, bytes);
    if (lockState.locks != lockState.unlocks && delivery == HostImageLockReplaces) {
        std::fprintf(stderr, "%d locks, %d unlocks\n", lockState.locks, lockState.unlocks);
        std::abort();
    }
    return elapsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QuorvelinContext* plain = newContext(false);
    static QuorvelinContext* withCallbacks = newContext(true);
    static const uint64_t limitNs = [] {
        const char* ms = std::getenv("QUORVELIN_FUZZ_INPUT_MS");
        return uint64_t(ms ? std::strtoul(ms, nullptr, 10) : 500) * 1000000u;
    }();
    HostImageHeader h;
    if (size < sizeof h) return 0;
    std::memcpy(&h, data, sizeof h);
    data += sizeof h;
    size -= sizeof h;
    if (hostFormatKind(maskHostFormat(h.format)) == HostFormatKindJpeg) h.format = 0x03;
    // Outputs are raw or listed block codes (the loader refuses others).
    if (!isOutputHostFormatAccepted(h.output)) h.output = static_cast<uint8_t>(h.output & ~3u);
    fitSizes(h.format, &h.width, &h.height);

    // The pixels at their offset from a 64-byte boundary, in a buffer that
    // ends where they do.
    const uint64_t offset = h.delivery >> 2;
    const uint64_t named = namedBytes(h.format, h.width, h.height);
    const uint64_t bytes = named > size ? named : size;
    void* buffer = nullptr;
    if (posix_memalign(&buffer, 64, offset + bytes + 1) != 0) return 0;
    auto* pixels = static_cast<uint8_t*>(buffer) + offset;
    std::memcpy(pixels, data, size);
    for (uint64_t i = size; i < bytes; ++i) pixels[i] = static_cast<uint8_t>((i * 2654435761u) >> (h.pattern & 15));

    InputImageDesc desc{};
    desc.texture.pixels = pixels;
    desc.texture.channelOrder = h.order;
    desc.width = h.width;
    desc.height = h.height;
    desc.format = h.format;
    desc.mipCount = 1;
    const uint8_t delivery = h.delivery & 3;

    const Blob blob = graphFor(h);
    QuorvelinContext* context = delivery == HostImageAsInput ? plain : withCallbacks;
    uint64_t elapsed = renderOnce(context, blob, desc, delivery, pixels, bytes);
    // A slow render is timed again: a machine busy for a moment is seldom
    // busy for both, a slow input always is.
    if (elapsed > limitNs) {
        const uint64_t again = renderOnce(context, blob, desc, delivery, pixels, bytes);
        if (again < elapsed) elapsed = again;
    }
    std::free(buffer);
    static const bool report = std::getenv("QUORVELIN_FUZZ_REPORT_TIMES") != nullptr;
    if (report)
        std::fprintf(stderr, "%.1f ms: %u x %u, code 0x%02x, node 0x%02x, output 0x%02x\n", double(elapsed) / 1e6,
                     h.width, h.height, h.format, h.node, h.output);
    if (elapsed > limitNs) {
        std::fprintf(stderr, "slow input: %llu ms for a %u x %u picture of code 0x%02x\n",
                     static_cast<unsigned long long>(elapsed / 1000000u), h.width, h.height, h.format);
        std::abort();
    }
    return 0;
}
