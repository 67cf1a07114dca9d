/*
 * Turns one-byte host format codes into table rows and derives from them how a texture is written,
 * read and sized. A code is masked first, then a compile-time index yields its row or null. The
 * output helpers share one fallback: a code without a row, or with a row that has no output
 * format, counts as RGBA 8-bit with 4 bytes per pixel. They therefore answer for rejected codes
 * too, and isOutputHostFormatAccepted is the check that tells those apart. Row and level sizes
 * build on the same helpers, so they follow that fallback.
 */
#include "core/host_formats.h"

#include "core/pixel_format.h"

namespace quorvelin {

namespace {

constexpr uint8_t kNone = kNoPixelFormat;

// Ascending by code. Block codes 0x09 and 0x11 are second spellings of BC2
// and BC3.
const HostFormatInfo kTable[] = {
    {0x00, HostFormatKindRaw, HostChannelLayoutRgba, 4, PixelFormatRgba8, PixelFormatRgba8, 0, 1, 0},
    {0x01, HostFormatKindBlock, 0, 8, PixelFormatBc1, PixelFormatBc1, 0x500, 0, 0},
    {0x02, HostFormatKindJpeg, 0, 0, kNone, PixelFormatRgba8, 0, 0, 0},
    {0x04, HostFormatKindRaw, HostChannelLayoutRgbx, 4, kNone, PixelFormatRgba8, 0, 1, 1},
    {0x05, HostFormatKindBlock, 0, 16, PixelFormatBc2, PixelFormatBc2, 0x501, 0, 0},
    {0x08, HostFormatKindRaw, HostChannelLayoutRgb, 3, kNone, PixelFormatRgba8, 0, 1, 1},
    {0x09, HostFormatKindBlock, 0, 16, PixelFormatBc2, PixelFormatBc2, 0x501, 0, 0},
    {0x0C, HostFormatKindRaw, HostChannelLayoutGrey, 1, PixelFormatL8, PixelFormatL16, 0, 0, 0},
    {0x0D, HostFormatKindBlock, 0, 16, PixelFormatBc3, PixelFormatBc3, 0x502, 0, 0},
    {0x10, HostFormatKindRaw, HostChannelLayoutRgba, 8, PixelFormatRgba16, PixelFormatRgba32F, 0, 0, 0},
    {0x11, HostFormatKindBlock, 0, 16, PixelFormatBc3, PixelFormatBc3, 0x502, 0, 0},
    {0x14, HostFormatKindRaw, HostChannelLayoutRgbx, 8, kNone, PixelFormatRgba32F, 0, 0, 1},
    {0x15, HostFormatKindBlock, 0, 16, PixelFormatBc5, PixelFormatBc5, 0x504, 0, 0},
    {0x18, HostFormatKindRaw, HostChannelLayoutRgb, 6, kNone, PixelFormatRgba32F, 0, 0, 1},
    {0x19, HostFormatKindBlock, 0, 8, PixelFormatBc4, PixelFormatBc4, 0x503, 0, 0},
    {0x1C, HostFormatKindRaw, HostChannelLayoutGrey, 2, PixelFormatL16, PixelFormatL16, 0, 0, 0},
    {0x40, HostFormatKindRaw, HostChannelLayoutRgba, 16, PixelFormatRgba32F, PixelFormatRgba32F, 0, 0, 0},
    {0x44, HostFormatKindRaw, HostChannelLayoutRgbx, 16, kNone, PixelFormatRgba32F, 0, 0, 1},
    {0x48, HostFormatKindRaw, HostChannelLayoutRgb, 12, kNone, PixelFormatRgba32F, 0, 0, 1},
    {0x4C, HostFormatKindRaw, HostChannelLayoutGrey, 4, PixelFormatL32F, PixelFormatL32F, 0, 0, 0},
    {0x50, HostFormatKindRaw, HostChannelLayoutRgba, 8, PixelFormatRgba16F, PixelFormatRgba32F, 0, 0, 0},
    {0x54, HostFormatKindRaw, HostChannelLayoutRgbx, 8, kNone, PixelFormatRgba32F, 0, 0, 1},
    {0x58, HostFormatKindRaw, HostChannelLayoutRgb, 6, kNone, PixelFormatRgba32F, 0, 0, 1},
    {0x5C, HostFormatKindRaw, HostChannelLayoutGrey, 2, PixelFormatL16F, PixelFormatL32F, 0, 0, 0},
};
constexpr uint32_t kTableSize = sizeof kTable / sizeof kTable[0];

// Row index per masked code, 0xFF for codes outside the table.
struct CodeIndex {
    // The mask 0x5F is also the largest masked value, so 0x60 entries cover every lookup without a
    // bounds check.
    uint8_t row[0x60];
    constexpr CodeIndex() : row() {
        // Slots are marked empty first, because a zero left in one would read as row 0, the RGBA
        // 8-bit entry.
        for (uint8_t& r : row) r = 0xFF;
        // Codes in the table must already be masked: a row whose code had bit 5 or 7 set could not
        // be reached.
        for (uint32_t i = 0; i < kTableSize; ++i) row[kTable[i].code] = static_cast<uint8_t>(i);
    }
};
constexpr CodeIndex kIndex;

}  // namespace

const HostFormatInfo* hostFormatInfo(uint8_t code) {
    // Example: 0xA1 masks to 0x01 and finds the BC1 row, while 0x03 finds 0xFF and gives null.
    const uint8_t row = kIndex.row[maskHostFormat(code)];
    return row == 0xFF ? nullptr : &kTable[row];
}

const HostFormatInfo* hostFormatTable(uint32_t* count) {
    *count = kTableSize;
    // The rows have static storage, so the caller must not free them.
    return kTable;
}

bool isBlockHostFormat(uint8_t code) {
    const HostFormatInfo* info = hostFormatInfo(code);
    return info && info->kind == HostFormatKindBlock;
}

bool isOutputHostFormatAccepted(uint8_t code) {
    // 0x04 passes as raw although its row has no output format; 0x02 (JPEG) and 0x41 (no row) fail
    // both tests.
    return hostFormatKind(maskHostFormat(code)) == HostFormatKindRaw || isBlockHostFormat(code);
}

uint8_t outputPixelFormat(uint8_t code) {
    const HostFormatInfo* info = hostFormatInfo(code);
    return info && info->outputFormat != kNoPixelFormat ? info->outputFormat : static_cast<uint8_t>(PixelFormatRgba8);
}

uint32_t outputBytesPerUnit(uint8_t code) {
    const HostFormatInfo* info = hostFormatInfo(code);
    // This must stay the same test as in outputPixelFormat, or size and format would disagree:
    // 0x48 has 12 bytes per input pixel but is written with 4.
    return info && info->outputFormat != kNoPixelFormat ? info->bytes : 4u;
}

uint8_t outputChannelOrder(uint8_t code) {
    const HostFormatInfo* info = hostFormatInfo(code);
    // Grey and block outputs carry order 0; the other listed outputs carry the identity.
    if (info && info->outputFormat != kNoPixelFormat)
        return info->kind == HostFormatKindRaw && info->layout != HostChannelLayoutGrey ? kChannelOrderIdentity : 0;
    return kChannelOrderIdentity;  // written as RGBA 8-bit
}

uint8_t inputPixelFormat(uint8_t code) {
    const HostFormatInfo* info = hostFormatInfo(code);
    return info ? info->inputFormat : kNoPixelFormat;
}

uint32_t outputMipLevelCount(uint32_t mipField, uint32_t log2Width, uint32_t log2Height) {
    mipField &= 0xF;
    // An explicit count isn't capped at the full chain. A 64x16 texture has 7 levels with field 0,
    // and a field of 9 still gives 9.
    if (mipField) return mipField;
    return (log2Width > log2Height ? log2Width : log2Height) + 1;
}

uint32_t mipLevelLog2(uint32_t log2Size, uint32_t level, bool block) {
    const uint32_t floor = block ? (log2Size < 2 ? log2Size : 2u) : 0u;
    // Testing the level against log2Size first keeps the unsigned subtraction from wrapping. For a
    // block code with log2Size 5, level 4 would give 1 and is raised to 2; surplus levels repeat
    // the smallest size.
    return level >= log2Size || log2Size - level < floor ? floor : log2Size - level;
}

uint64_t hostRowBytes(uint8_t code, uint32_t log2Width) {
    const uint64_t width = uint64_t{1} << log2Width;
    // Rounding up gives a side under 4 pixels one whole block. A BC1 row 16 pixels wide is 4
    // blocks of 8 bytes, 32 in all.
    if (isBlockHostFormat(code)) return ((width + 3) / 4) * outputBytesPerUnit(code);
    return width * outputBytesPerUnit(code);
}

uint64_t hostLevelBytes(uint8_t code, uint32_t log2Width, uint32_t log2Height) {
    const uint64_t height = uint64_t{1} << log2Height;
    // For block codes a row is a row of blocks, so BC1 at 16x8 has 2 rows of 32 bytes, 64 in all.
    const uint64_t rows = isBlockHostFormat(code) ? (height + 3) / 4 : height;
    return rows * hostRowBytes(code, log2Width);
}

}  // namespace quorvelin
