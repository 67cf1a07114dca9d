// Streams encoded by libjpeg from generated images, libjpeg's own decode of
// them, and direct runs of the decoder kernel over test images.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <cstring>
#include <vector>

#include "graph/kernel_dispatch.h"
#include "kernels/image/jpeg_decode.h"
#include "kernels/image/kernel_fixture.h"

namespace quorvelin::test {

// Encoder settings for encodeJpeg. The sampling fields and halvedChroma matter only with three
// components. libjpeg derives the interval from the row count whenever that is non-zero, so
// restartMcus takes effect only when restartRows is 0. lumaH and lumaV override halvedChroma axis
// by axis: lumaH 2 with lumaV 0 and halvedChroma false gives 2 x 1 luma, that is 4:2:2.
struct JpegSpec {
    uint32_t width, height;
    uint32_t components;  // 1 or 3
    int quality;
    bool halvedChroma;  // 4:2:0, else 4:4:4
    uint32_t restartRows;  // restart interval in MCU rows; 0 for none
    uint32_t restartMcus = 0;  // restart interval in MCUs when non-zero
    uint32_t lumaH = 0, lumaV = 0;  // explicit luma sampling when non-zero
    bool progressive = false;
    bool arithmetic = false;
};

// Smooth gradients with some texture, different per channel.
inline std::vector<uint8_t> testPicture(uint32_t w, uint32_t h, uint32_t channels, uint32_t seed = 1) {
    std::vector<uint8_t> p(size_t{w} * h * channels);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < channels; ++c) {
                // The wave stays within 28 to 228 and the noise within -12 to 12, so v lies in 16
                // to 240 and the clamp below is only a guard. One draw is taken per sample in row
                // order, so the same size and seed give the same picture.
                const double v = 128 + 100 * std::sin((x * (c + 1) + 2 * y) * 0.07 + c) * std::cos(y * 0.05 * (c + 1)) +
                                 static_cast<int>(rng() % 25) - 12;
                p[(size_t{y} * w + x) * channels + c] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
    return p;
}

// The picture must hold height rows of width * components bytes with no padding. The standard
// error manager ends the process on a fatal libjpeg error, so there is no failure value to check.
inline std::vector<uint8_t> encodeJpeg(const JpegSpec& s, const std::vector<uint8_t>& picture) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates the memory itself and may replace it as the stream
    // grows; buffer and size are final only after jpeg_finish_compress.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = s.width;
    cinfo.image_height = s.height;
    cinfo.input_components = static_cast<int>(s.components);
    cinfo.in_color_space = s.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // Needs the input colour space set first, and resets sampling and restart choices, so the
    // spec's values must be applied after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, s.quality, TRUE);
    if (s.components == 3) {
        const int f = s.halvedChroma ? 2 : 1;
        cinfo.comp_info[0].h_samp_factor = s.lumaH ? static_cast<int>(s.lumaH) : f;
        cinfo.comp_info[0].v_samp_factor = s.lumaV ? static_cast<int>(s.lumaV) : f;
        for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    }
    cinfo.restart_in_rows = static_cast<int>(s.restartRows);
    cinfo.restart_interval = s.restartMcus;
    cinfo.arith_code = s.arithmetic ? TRUE : FALSE;
    if (s.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    const uint32_t stride = s.width * s.components;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.data() + size_t{cinfo.next_scanline} * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // Destroying the compressor does not release this buffer, so the bytes are copied out and the
    // memory is freed by hand.
    std::vector<uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

// libjpeg's decode with the integer transform and replicated chroma, RGB or grey.
inline std::vector<uint8_t> libjpegDecode(const std::vector<uint8_t>& stream, uint32_t* width, uint32_t* height,
                                          uint32_t* channels) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&cinfo, TRUE);
    // These choices go after the header read, which installs defaults, and before the start call,
    // which fixes the output size and component count read below.
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.out_color_space = cinfo.num_components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo);
    *width = cinfo.output_width;
    *height = cinfo.output_height;
    *channels = static_cast<uint32_t>(cinfo.output_components);
    std::vector<uint8_t> out(size_t{*width} * *height * *channels);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.data() + size_t{cinfo.output_scanline} * *width * *channels;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

// The three work images at the sizes the job builder gives them.
struct JpegWorkImages {
    // The arguments are log2 sizes: quant is 32 x 32 and restarts is 64 x 64.
    TestImage huffman{kJpegTableWorkLog2Width, kJpegTableWorkLog2Height, PixelFormatL16};
    TestImage quant{5, 5, PixelFormatL16};
    TestImage restarts{6, 6, PixelFormatL16};
};

// A job over the output; the stream must outlive it.
inline KernelJob jpegJob(TiledImage* output, JpegWorkImages& work, const uint8_t* stream, uint64_t bytes,
                         int32_t alpha = 0, int32_t headerOnly = 0, int32_t* widthOut = nullptr,
                         int32_t* heightOut = nullptr) {
    // The job keeps pointers to the records inside work, so work and the output must outlive it as
    // well.
    KernelJob job = makeJob(kDecodeJpegBandOpcode, output, work.huffman.image(), work.quant.image(),
                            work.restarts.image());
    JpegDecodeParams* p = jobParams<JpegDecodeParams>(&job);
    p->stream = stream;
    p->byteCount = bytes;
    p->headerOnly = headerOnly;
    p->widthOut = widthOut;
    p->heightOut = heightOut;
    p->alpha = alpha;
    return job;
}

// Tiles are 16 pixels high, so log2Height must be at least 4; an image of 64 rows gives 4.
inline uint32_t tileRowsOf(const TiledImage* image) { return 1u << (image->log2Height - 4); }

// Set-up, then the bands of `bandCount` equal parts of the tile rows, last first.
inline void runJpegJob(KernelJob* job, uint32_t bandCount = 1) {
    runRange(job, 0, 0, 0, 0, KernelTaskPhaseInit);
    const uint32_t t = tileRowsOf(job->output);
    // Neighbouring bands use the same boundary expression, so they meet without gap or overlap: 4
    // tile rows in 3 bands run as 2 to 4, 1 to 2, then 0 to 1. With more bands than rows some are
    // empty.
    for (uint32_t b = bandCount; b-- > 0;) runRange(job, 0, t * b / bandCount, 1, t * (b + 1) / bandCount);
}

}  // namespace quorvelin::test
