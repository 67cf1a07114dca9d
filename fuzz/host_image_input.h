// The input of fuzz_host_image: a header that describes an image input node
// and the host picture given to it, then pixel bytes. Shared by the target and
// its seed maker.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvelin::fuzzing {

// How the picture reaches the node.
enum HostImageDelivery : uint8_t {
    HostImageAsInput = 0,       // the image input's value
    HostImageLockReplaces = 1,  // the lock callback replaces the (null) value
    HostImageLockFills = 2,     // the lock callback fills the node's default descriptor
    HostImageLockGivesNone = 3, // the lock callback gives nothing: the default colour
};

struct HostImageHeader {
    uint8_t node;      // bits 0-1: log2 width - 4; 2-3: log2 height - 4; 4-5: format selector; 6: colour
    uint8_t format;    // the descriptor's HostPixelFormat (JPEG codes are made 0x03: not read)
    uint8_t order;     // channel order
    uint8_t delivery;  // bits 0-1: HostImageDelivery; 2-7: pixels' offset from a 64-byte boundary
    uint32_t width, height;
    uint8_t output;    // the output's HostPixelFormat; made raw (bits 0-1 cleared) where it names no output layout
    uint8_t pattern;   // seed of the pixel bytes beyond the input's own
    uint16_t reserved;
};
static_assert(sizeof(HostImageHeader) == 16, "the header is 16 bytes");

inline std::vector<uint8_t> hostImageInput(const HostImageHeader& h, const std::vector<uint8_t>& pixels) {
    std::vector<uint8_t> bytes(sizeof h);
    std::memcpy(bytes.data(), &h, sizeof h);
    bytes.insert(bytes.end(), pixels.begin(), pixels.end());
    return bytes;
}

}  // namespace quorvelin::fuzzing
