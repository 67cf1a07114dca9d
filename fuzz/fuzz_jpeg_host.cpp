// Feeds bytes as a host JPEG stream (format 0x02) to an image input, in a
// buffer of exactly the stream's size. A host stream carries no length and
// the host vouches for a complete one, so the bytes are first made complete
// as the engine reads them: every segment's length stays inside the bytes,
// and an EOI ends them. Anything read past that buffer is a finding. The
// first byte picks the node's log2 sizes and colour.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jpeg_fuzz_support.h"

using namespace quorvelin;

namespace {

bool isRestart(uint8_t code) { return code >= 0xD0 && code <= 0xD7; }

// Copies the segment at in[i] (a marker with a length) clamped to the bytes
// left; returns the index after it.
size_t copySegment(const uint8_t* in, size_t size, size_t i, std::vector<uint8_t>& out) {
    const size_t left = size - i;
    size_t length = left >= 4 ? (size_t{in[i + 2]} << 8 | in[i + 3]) : 2;
    if (length < 2) length = 2;
    if (length > left - 2 || left < 4) length = left >= 4 ? left - 2 : 2;
    out.push_back(0xFF);
    out.push_back(in[i + 1]);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    for (size_t k = 4; k < length + 2; ++k) out.push_back(i + k < size ? in[i + k] : 0);
    return i + 2 + length;
}

// The engine's reading: segments back to back up to the scan, then
// entropy-coded bytes up to a marker that is not 0x00, a fill byte or a
// restart, which is the EOI or another segment.
std::vector<uint8_t> completeStream(const uint8_t* in, size_t size) {
    std::vector<uint8_t> out = {0xFF, 0xD8};
    size_t i = size >= 2 && in[0] == 0xFF && in[1] == 0xD8 ? 2 : 0;
    bool scan = false;
    while (i + 1 < size) {
        if (!scan) {
            if (in[i] != 0xFF) break;
            const uint8_t code = in[i + 1];
            if (code == 0xD9 || code == 0xD8 || code == 0x01 || isRestart(code)) break;
            scan = code == 0xDA;
            i = copySegment(in, size, i, out);
            continue;
        }
        if (in[i] == 0xFF && in[i + 1] != 0 && in[i + 1] != 0xFF && !isRestart(in[i + 1])) {
            const uint8_t code = in[i + 1];
            if (code == 0xD9 || code == 0xD8 || code == 0x01) break;
            i = copySegment(in, size, i, out);
            continue;
        }
        out.push_back(in[i++]);
    }
    if (i + 1 == size && scan) out.push_back(in[i]);
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    fuzz::JpegNode node;
    node.log2Width = fuzz::kJpegNodeLog2Sizes[pick & 7];
    node.log2Height = fuzz::kJpegNodeLog2Sizes[(pick >> 3) & 7];
    node.color = (pick & 0x40) == 0;
    const std::vector<uint8_t> stream = completeStream(data + 1, size - 1);
    // Exactly the stream's bytes, so that a read past them is seen.
    auto* exact = static_cast<uint8_t*>(std::malloc(stream.size()));
    std::memcpy(exact, stream.data(), stream.size());
    InputImageDesc desc{};
    desc.texture.pixels = exact;
    desc.format = HostPixelFormatJpeg;
    desc.mipCount = 1;
    fuzz::renderJpegBlob(fuzz::jpegBlob(node, {}), &desc);
    std::free(exact);
    return 0;
}
