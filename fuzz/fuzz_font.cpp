// Pushes bytes as a font into a graph of two text nodes and draws both. The
// first input byte picks the face (0 to 3); the rest, in a block of exactly
// their size, are the font file. A font the check refuses must give result
// code 34; one it accepts is laid out and drawn: two lines straight, and a
// pair sheared, centred and wrapped around the image.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blob_writer.h"
#include "node_builders.h"
#include "quorvelin.h"

using namespace quorvelin::blobwriter;

namespace {

constexpr uint16_t kFontSlot = 16;
const std::vector<uint32_t> kText = {'A', 'V', 'B', ' ', 'C', 0xC0, 10, 0x1F600, 'W', 'a', 0x10FFFF, 'A', 'V'};
// The wrapped node draws its text up to 64 times: two glyphs keep an input's
// work within the time limit whatever the font asks of each glyph.
const std::vector<uint32_t> kWrappedText = {'A', 'V'};

BlobWriter textGraph(const std::vector<size_t>& resources) {
    BlobWriter w;
    w.graphFunctionCode();
    const uint32_t text = resources.empty() ? 0 : static_cast<uint32_t>(resources[0]);
    const uint32_t wrappedText = resources.size() < 2 ? 0 : static_cast<uint32_t>(resources[1]);
    w.addResource(codePointData(kText));
    w.addResource(codePointData(kWrappedText));
    TextNode straight;
    straight.log2Width = 6;
    straight.log2Height = 5;
    straight.string = text;
    straight.fontFromSlot = true;
    straight.font = kFontSlot;
    straight.size = Param::constant({0.4f});
    w.addNode(buildNode(straight));
    TextNode sheared;
    sheared.color = true;
    sheared.log2Width = sheared.log2Height = 5;
    sheared.tiling = 1;
    sheared.alignment = 1;
    sheared.string = wrappedText;
    sheared.fontFromSlot = true;
    sheared.font = kFontSlot;
    sheared.size = Param::constant({0.3f});
    sheared.matrix = Param::constant({1.0f, 0.3f, -0.2f, 0.9f});
    sheared.position = Param::constant({0.3f, -0.1f});
    w.addNode(buildNode(sheared));
    w.addInput(InputSpec{1, 7, kFontSlot, true, {}});
    w.addOutput(OutputSpec{1, 5, 0x0C, 1, 0, 0});
    w.addOutput(OutputSpec{2, 5, 0x00, 1, 0, 1});
    return w;
}

struct Setup {
    QuorvelinContext* context = nullptr;
    Blob blob;
    RenderParams params{};
    Setup() {
        if (quorvelinContextInit(&context) != 0) std::abort();
        // One thread: the text is drawn on the render thread anyway, and
        // waking every worker for each small input costs more than it gives.
        for (uint32_t i = 1; i < 32; ++i) params.workerSlots[i] = 1;
        // The string's offset is known once the blob has been laid out.
        BlobOffsets first;
        textGraph({}).build(&first);
        blob = textGraph(first.resources).build();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size < 1) return 0;
    const uint32_t face = data[0] & 3;
    const size_t length = size - 1;
    auto* font = static_cast<uint8_t*>(std::malloc(length ? length : 1));
    if (length) std::memcpy(font, data + 1, length);
    QuorvelinHandle* handle = nullptr;
    if (quorvelinHandleInit(&handle, setup.context, setup.blob.data(), setup.blob.size(), &setup.params) != 0)
        std::abort();
    const FontValue value{font, static_cast<uint32_t>(length), face};
    const int pushed = quorvelinHandlePushSetInput(handle, 0, 0, 7, &value, nullptr);
    if (pushed != 0 && pushed != ErrorCodeInvalidInputValue) std::abort();
    // The engine keeps its own copy: the host's bytes may go at once.
    std::free(font);
    if (pushed == 0) {
        if (quorvelinHandlePushOutputs(handle, 0, nullptr, 0, nullptr) != 0) std::abort();
        if (quorvelinHandleStart(handle, 0) != 0) std::abort();
        for (uint32_t i = 0; i < 2; ++i) {
            TextureDesc texture;
            if (quorvelinHandleGetOutputs(handle, 0, i, 1, &texture) == 0)
                quorvelinContextTextureRelease(setup.context, &texture);
        }
    }
    quorvelinHandleRelease(handle);
    return 0;
}
