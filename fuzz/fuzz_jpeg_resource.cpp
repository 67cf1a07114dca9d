// Feeds bytes as the JPEG stream of an embedded resource of an otherwise
// valid blob whose image input node is rendered. The first byte picks the
// node (log2 sizes, colour or grey, with an alpha stream or not) and,
// with an alpha stream, where the bytes split into the two streams.
#include <cstdint>
#include <cstring>
#include <vector>

#include "jpeg_fuzz_support.h"

using namespace quorvelin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t pick = data[0], split = data[1];
    fuzz::JpegNode node;
    node.log2Width = fuzz::kJpegNodeLog2Sizes[pick & 7];
    node.log2Height = fuzz::kJpegNodeLog2Sizes[(pick >> 3) & 7];
    node.color = (pick & 0x40) == 0;
    node.alphaStream = (pick & 0x80) != 0;
    const uint8_t* stream = data + 2;
    const uint32_t bytes = static_cast<uint32_t>(size - 2);
    // Resource: the lengths, then the streams; the blob ends with it.
    const uint32_t first = node.alphaStream ? static_cast<uint32_t>(uint64_t{bytes} * split / 255) : bytes;
    const uint32_t second = bytes - first;
    std::vector<uint8_t> resource(node.alphaStream ? 8 : 4);
    std::memcpy(resource.data(), &first, 4);
    if (node.alphaStream) std::memcpy(resource.data() + 4, &second, 4);
    resource.insert(resource.end(), stream, stream + bytes);
    fuzz::renderJpegBlob(fuzz::jpegBlob(node, resource), nullptr);
    return 0;
}
