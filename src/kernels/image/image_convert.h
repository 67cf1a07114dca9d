// Kernel family 6: moving images between the host and tiled layouts, and
// converting pixel blocks between formats.
#pragma once

#include <cstdint>

namespace quorvelin {

struct KernelTask;

// Selects the table that registerKernelsFamily6 fills through kernelFamilyTable.
constexpr uint32_t KernelFamilyImageConvert = 6;

// Converts exactly 256 consecutive pixels.
using PixelBlockConverter = void (*)(void* destination, const void* source, uint32_t fullRange, uint32_t sourceCode);

// Row = source format code, column = destination code.
extern const PixelBlockConverter formatConverters[64];

// The import and export kernels need the range-run phase bit and two images with pixels, equal
// dimensions and at least 16 pixels each way; otherwise they return without writing. L16 import
// halves the host's 16-bit samples to 15 bits.
void importLinearL16(KernelTask* task);
void importLinearL32F(KernelTask* task);
void importLinearRgba8(KernelTask* task);
void importLinearRgba32F(KernelTask* task);
// Export widens 15-bit samples again, so 32767 becomes 65535.
void exportLinearL16(KernelTask* task);
void exportLinearL32F(KernelTask* task);
void exportLinearRgba8(KernelTask* task);
void exportLinearRgba32F(KernelTask* task);
// Fills the task's output tile from the input block at the same tile position, and does nothing
// unless the phase is exactly the single-tile one.
void convertPixelBlock(KernelTask* task);

// The number in the name is the pixel size in bits, so 256 pixels take 256 bytes here and 4096 in
// copyBlock128bpp. The last two arguments are ignored.
void copyBlock8bpp(void* d, const void* s, uint32_t fullRange, uint32_t code);
void copyBlock16bpp(void* d, const void* s, uint32_t fullRange, uint32_t code);
void copyBlock32bpp(void* d, const void* s, uint32_t fullRange, uint32_t code);
void copyBlock64bpp(void* d, const void* s, uint32_t fullRange, uint32_t code);
void copyBlock128bpp(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertL16ToL8(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertL16ToRgba8(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertL16ToRgba16(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertL16ToL16F(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertL16ToL32F(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertL16ToRgba16F(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertL16ToRgba32F(void* d, const void* s, uint32_t fullRange, uint32_t code);
// Grey outputs average r, g and b and leave alpha out.
void convertRgba8ToL8(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertRgba8ToL16(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertRgba8ToRgba16(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertRgba8ToL16F(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertRgba8ToL32F(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertRgba8ToRgba16F(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertRgba8ToRgba32F(void* d, const void* s, uint32_t fullRange, uint32_t code);
// L8, L16, Rgba8 and Rgba16 outputs are clamped before quantising; float outputs keep values
// outside 0 to 1.
void convertL32FToL8(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertL32FToL16(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertL32FToRgba8(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertL32FToRgba16(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertL32FToL16F(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertL32FToRgba32F(void* d, const void* s, uint32_t fullRange, uint32_t code);
// Grey outputs take the mean before clamping, so a channel above 1 can make up for a darker one.
void convertRgba32FToL8(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertRgba32FToL16(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertRgba32FToRgba8(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertRgba32FToRgba16(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertRgba32FToL32F(void* d, const void* s, uint32_t fullRange, uint32_t code);
void convertRgba32FToRgba16F(void* d, const void* s, uint32_t fullRange, uint32_t code);

// Stores the family's kernels in its table.
void registerKernelsFamily6();

}  // namespace quorvelin
