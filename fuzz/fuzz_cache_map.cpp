// Transfers the cache between two handles of one graph under the input bytes
// as a CacheTransferMap, then renders every output of both. The source has
// rendered first with an image, a string and a font pushed; the destination
// has the font too. The map is given in a block of exactly its size; inputs
// whose counts and lengths name more bytes than they have are skipped (a
// host map carries no size of its own, so the engine reads what it states).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blob_writer.h"
#include "font_writer.h"
#include "node_builders.h"
#include "quorvelin.h"

using namespace quorvelin::blobwriter;

namespace {

constexpr size_t kMapHeaderBytes = 36;

NodeSpec flatFromSlot16() {
    FlatColorNode f;
    f.color = true;
    f.log2Width = f.log2Height = 4;
    f.fillColor = Param::fromFunction(graphFunction("fn_copy_slots16"));
    return buildNode(f);
}

NodeSpec affine(uint32_t input, uint8_t log2Size) {
    AffineTransformNode a;
    a.color = true;
    a.log2Width = a.log2Height = log2Size;
    a.input = input;
    return buildNode(a);
}

// Slots: Float4 16 (a, v), Float3 20, Int2 24, Float 26, Image 28 (c), Font
// 30 and String 32 (d), Int 34. Nodes: a flat from 16-19,
// b = a moved, c the image, e = c moved and enlarged, d text, v values.
Blob graph() {
    BlobWriter w;
    w.graphFunctionCode();
    w.valueSlotLog2(6);
    for (uint32_t k = 0; k < 12; ++k) w.initialWord(16 + k, 0x3F000000u + k);
    const uint32_t a = w.addNode(flatFromSlot16());
    const uint32_t b = w.addNode(affine(a, 5));
    BitmapNode image;
    image.color = true;
    image.log2Width = image.log2Height = 4;
    image.fromInput = true;
    image.source = 28;
    image.defaultColor = {0.5f, 0.25f, 0.125f, 1.0f};
    const uint32_t c = w.addNode(buildNode(image));
    const uint32_t e = w.addNode(affine(c, 6));
    TextNode text;
    text.log2Width = 6;
    text.log2Height = 5;
    text.stringFromSlot = true;
    text.string = 32;
    text.fontFromSlot = true;
    text.font = 30;
    text.size = Param::constant({0.5f});
    text.backgroundInput = 0;
    const uint32_t d = w.addNode(buildNode(text));
    PixelFunctionNode v;
    v.log2Width = v.log2Height = 4;
    v.valueComponents = 4;
    v.function = graphFunction("fn_copy_slots16");
    const uint32_t value = w.addNode(buildNode(v));
    w.addOutput(OutputSpec{1, 5, 0x00, 1, 0, b});
    w.addOutput(OutputSpec{2, 5, 0x40, 0, 0, e});
    w.addOutput(OutputSpec{3, 5, 0x0C, 1, 0, d});
    w.addOutput(OutputSpec{4, 3, 0, 0, 0, value});
    w.addInput(InputSpec{1, 3, 16, false, {a, value}});
    w.addInput(InputSpec{2, 2, 20, false, {}});
    w.addInput(InputSpec{3, 8, 24, false, {}});
    w.addInput(InputSpec{4, 0, 26, false, {}});
    w.addInput(InputSpec{5, 5, 28, false, {c, e}});
    w.addInput(InputSpec{6, 7, 30, false, {d}});
    w.addInput(InputSpec{7, 6, 32, false, {d}});
    w.addInput(InputSpec{8, 4, 34, false, {}});
    return w.build();
}

struct Setup {
    QuorvelinContext* context = nullptr;
    Blob blob;
    std::vector<uint8_t> font;
    std::vector<uint32_t> pixels = std::vector<uint32_t>(16 * 16, 0xFF3366CCu);
    InputImageDesc image{};
    const uint32_t codePoints[4] = {'A', 'V', 'C', 0};
    RenderParams params{};
    Setup() {
        if (quorvelinContextInit(&context) != 0) std::abort();
        // Two threads: kernels still run on a worker, and small inputs do not
        // wake every worker.
        for (uint32_t i = 2; i < 32; ++i) params.workerSlots[i] = 1;
        blob = graph();
        font = quorvelin::fontwriter::buildFont(quorvelin::fontwriter::sampleFontSpec()).bytes;
        image.texture.pixels = pixels.data();
        image.texture.width = image.texture.height = 16;
        image.texture.channelOrder = 0xE4;
        image.width = image.height = 16;
        image.format = 0x00;
        image.mipCount = 1;
    }
    QuorvelinHandle* load() const {
        QuorvelinHandle* h = nullptr;
        if (quorvelinHandleInit(&h, context, blob.data(), blob.size(), &params) != 0) std::abort();
        return h;
    }
};

void require(bool ok) {
    if (!ok) std::abort();
}

void renderAll(QuorvelinContext* context, QuorvelinHandle* h) {
    require(quorvelinHandlePushOutputs(h, 0, nullptr, 0, nullptr) == 0);
    require(quorvelinHandleStart(h, 0) == 0);
    for (uint32_t i = 0; i < 3; ++i) {
        TextureDesc texture;
        if (quorvelinHandleGetOutputs(h, 0, i, 1, &texture) == 0) quorvelinContextTextureRelease(context, &texture);
    }
    uint32_t words[4];
    quorvelinHandleGetOutputs(h, GetOutputsFlagValue, 3, 1, words);
}

uint32_t wordAt(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size < kMapHeaderBytes) return 0;
    const uint64_t extent = kMapHeaderBytes + 8ull * wordAt(data + 16) + 8ull * wordAt(data + 20) +
                            4ull * wordAt(data + 24) + wordAt(data + 28) + wordAt(data + 32);
    if (extent > size) return 0;
    auto* map = static_cast<uint8_t*>(std::malloc(size));
    std::memcpy(map, data, size);

    QuorvelinHandle* source = setup.load();
    QuorvelinHandle* destination = setup.load();
    const FontValue font{setup.font.data(), static_cast<uint32_t>(setup.font.size()), 0};
    const InputImageDesc* image = &setup.image;
    const uint32_t* text = setup.codePoints;
    require(quorvelinHandlePushSetInput(source, 0, 4, 5, image, nullptr) == 0);
    require(quorvelinHandlePushSetInput(source, 0, 6, 6, text, nullptr) == 0);
    require(quorvelinHandlePushSetInput(source, 0, 5, 7, &font, nullptr) == 0);
    require(quorvelinHandlePushSetInput(destination, 0, 5, 7, &font, nullptr) == 0);
    renderAll(setup.context, source);

    const int result = quorvelinHandleTransferCache(destination, source, reinterpret_cast<const CacheTransferMap*>(map));
    require(result == 0 || result == ErrorCodeInvalidCacheMap || result == ErrorCodeEmptyCacheMap);
    std::free(map);
    renderAll(setup.context, destination);
    renderAll(setup.context, source);
    quorvelinHandleRelease(source);
    quorvelinHandleRelease(destination);
    return 0;
}
