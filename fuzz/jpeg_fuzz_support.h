// What the JPEG fuzz targets share: one context for the run, a blob with one
// image input node read from its embedded resource or from a graph input,
// and a render of its output through the public interface.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "blob_writer.h"
#include "node_builders.h"
#include "quorvelin.h"

namespace quorvelin::fuzz {

inline QuorvelinContext* jpegFuzzContext() {
    static QuorvelinContext* context = [] {
        QuorvelinContext* c = nullptr;
        if (quorvelinContextInit(&c) != 0) std::abort();
        return c;
    }();
    return context;
}

struct JpegNode {
    uint8_t log2Width = 5, log2Height = 5;
    bool color = true;
    bool alphaStream = false;  // embeddedVariant 2
};

constexpr uint16_t kJpegImageSlot = 16;
// Node sides by three bits of an input: mostly small, now and then large
// enough for the decoder to hand blocks between workers.
constexpr uint8_t kJpegNodeLog2Sizes[8] = {4, 5, 6, 7, 4, 5, 6, 9};

// A blob whose only node decodes `resource` (already laid out as the node
// reads it), or, with an empty resource, the graph's image input.
inline blobwriter::Blob jpegBlob(const JpegNode& n, const std::vector<uint8_t>& resource) {
    blobwriter::BlobWriter w;
    blobwriter::BitmapNode b;
    b.color = n.color;
    b.log2Width = n.log2Width;
    b.log2Height = n.log2Height;
    if (resource.empty()) {
        b.fromInput = true;
        b.source = kJpegImageSlot;
        b.defaultColor = {0.25f, 0.5f, 0.75f, 1.0f};
        w.addInput(blobwriter::InputSpec{7, ValueTypeImage, kJpegImageSlot, false, {0}});
    } else {
        b.embeddedFormat = 4;
        b.variant = n.alphaStream ? 2 : 0;
        b.source = w.addResource(resource);
    }
    w.addNode(blobwriter::buildNode(b));
    w.addOutput(blobwriter::OutputSpec{1, ValueTypeImage, HostPixelFormatRgba8, 1, 0, 0});
    return w.build();
}

// Renders the node's output once; aborts when the interface fails where it
// cannot (the blob is valid), so that the fuzzer reports it.
inline void renderJpegBlob(const blobwriter::Blob& blob, const InputImageDesc* image) {
    QuorvelinContext* context = jpegFuzzContext();
    QuorvelinHandle* handle = nullptr;
    if (quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr) != 0) std::abort();
    if (image && quorvelinHandlePushSetInput(handle, 0, 0, ValueTypeImage, image, nullptr) != 0) std::abort();
    if (quorvelinHandlePushOutputs(handle, 0, nullptr, 0, nullptr) != 0) std::abort();
    if (quorvelinHandleStart(handle, 0) != 0) std::abort();
    TextureDesc texture{};
    if (quorvelinHandleGetOutputs(handle, 0, 0, 1, &texture) == 0 && texture.pixels)
        quorvelinContextTextureRelease(context, &texture);
    quorvelinHandleRelease(handle);
}

}  // namespace quorvelin::fuzz
