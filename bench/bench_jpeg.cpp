// JPEG decoding of a 4096 x 4096 4:2:0 stream at quality 90 through the image
// input node (an embedded JPEG resource, decoded on the engine's workers),
// beside libjpeg-turbo decoding the same stream on one thread through its
// libjpeg interface and through tjDecompress2, both into RGBA. Streams without
// restart markers and with one every MCU row; a smooth and a noisy picture.
// The engine reads its workers from the affinity mask: run under `taskset -c N`
// for the one-thread comparison. Counters are medians over the iterations.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <jpeglib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "bench_support.h"
#include "blob_writer.h"
#include "core/context.h"
#include "graph/handle.h"
#include "core/image.h"
#include "core/pixel_pool.h"
#include "graph/image_ops.h"
#include "graph/node_executors.h"
#include "graph/node_instance.h"
#include "graph/node_records.h"
#include "platform/platform.h"
#include "quorvelin.h"

namespace quorvelin {
namespace {

// Decodes one generated JPEG stream three ways in every iteration: through the engine's bitmap
// node, the libjpeg interface and the TurboJPEG interface. picture and encode build the stream in
// memory once per benchmark, before any timing; decodeBesideLibjpegTurbo then wraps it as a node
// resource, times the three decoders back to back and reports medians and their ratios. The
// engine's share of a round ends only after finishKernelWork. The two library decoders write into
// the same RGBA buffer, while the node returns an image from the handle's pool that is released
// each round.
constexpr uint32_t kLog2Size = 12;
constexpr uint32_t kSide = 1u << kLog2Size;

// Smooth: slow gradients and waves. Noisy: the same with strong per-pixel
// noise, which makes most AC coefficients non-zero.
std::vector<uint8_t> picture(bool noisy) {
    std::vector<uint8_t> p(size_t{kSide} * kSide * 3);
    std::mt19937 rng(5);
    for (uint32_t y = 0; y < kSide; ++y)
        for (uint32_t x = 0; x < kSide; ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                double v = 128 + 90 * std::sin((x * (c + 1) + 3 * y) * 0.004 + c) * std::cos(y * 0.003 * (c + 2));
                // Adds -40 to 40. The cast comes before the subtraction because the remainder is
                // unsigned and would wrap for values below 40.
                if (noisy) v += static_cast<int>(rng() % 81) - 40;
                // Noise can carry the value to about -2 or 258, so it is clamped before the
                // narrowing cast.
                p[(size_t{y} * kSide + x) * 3 + c] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
    return p;
}

// Compresses tightly packed RGB rows of kSide x kSide pixels into a JPEG held in memory. The error
// manager is libjpeg's standard one, which ends the process on a fatal error, so no failure is
// returned.
std::vector<uint8_t> encode(const std::vector<uint8_t>& rgb, bool restarts) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates one itself and enlarges it as needed; it belongs to
    // the caller, hence the free at the end.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = kSide;
    cinfo.image_height = kSide;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that is set first; they also overwrite
    // quality and sampling factors, so those follow.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    // Luma at 2 x 2 against chroma at 1 x 1 is 4:2:0. An MCU then covers 16 x 16 pixels, which
    // makes 256 MCUs in a row, and with restarts on, a marker interval of 256.
    cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    cinfo.restart_in_rows = restarts ? 1 : 0;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + size_t{cinfo.next_scanline} * kSide * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The buffer pointer and size are final only once compression has finished, so the copy is
    // taken after that and before the free.
    std::vector<uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

// Decodes into rgba, which must already hold kSide * kSide * 4 bytes. Creating and destroying the
// decompressor happens in here and so counts towards the libjpeg time.
void libjpegDecode(const std::vector<uint8_t>& stream, std::vector<uint8_t>& rgba) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Reading the header sets a default output colour space, so the override goes between that
    // call and the start of decompression. The RGBA output is a libjpeg-turbo extension.
    cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    JSAMPROW rows[16];
    while (cinfo.output_scanline < cinfo.output_height) {
        // Offers 16 row pointers, but the library may fill fewer, so they are worked out afresh
        // from output_scanline on each pass. Rows past the bottom are clamped to the last one:
        // from scanline 4090, pointers 5 to 15 all name row 4095.
        for (uint32_t i = 0; i < 16; ++i)
            rows[i] = rgba.data() + size_t{std::min(cinfo.output_scanline + i, kSide - 1)} * kSide * 4;
        jpeg_read_scanlines(&cinfo, rows, 16);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
}

struct Engine {
    QuorvelinContext* context = nullptr;
    QuorvelinHandle* handle = nullptr;
    blobwriter::Blob blob;
    uint32_t threads = 1;

    Engine() {
        enterEngineFloatMode();
        quorvelinContextInit(&context);
        blobwriter::BlobWriter writer;
        writer.addNode(blobwriter::nodeRecordHead(12, 4, 4));
        blob = writer.build();
        quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr);
        threads = static_cast<uint32_t>(context->workerCount);
    }
    ~Engine() {
        quorvelinHandleRelease(handle);
        quorvelinContextRelease(context);
    }
};

Engine& engine() {
    static Engine e;
    return e;
}

// Takes the vector by value so that sorting leaves the caller's order alone. Nine values give
// v[4], four give the mean of v[1] and v[2], and an empty vector gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() & 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]));
}

void decodeBesideLibjpegTurbo(benchmark::State& state, bool noisy, bool restarts) {
    Engine& e = engine();
    const std::vector<uint8_t> stream = encode(picture(noisy), restarts);
    // The node's embedded resource: the stream's length, then the stream.
    std::vector<uint8_t> resource(4 + stream.size());
    const uint32_t length = static_cast<uint32_t>(stream.size());
    std::memcpy(resource.data(), &length, 4);
    std::memcpy(resource.data() + 4, stream.data(), stream.size());

    NodeInstance instance{};
    // The instance points into itself, so it must stay where it is: a copy would still refer to
    // this one's parameters.
    instance.params = &instance.paramStorage;
    NodeParams& p = instance.paramStorage;
    p.nodeType = NodeTypeBitmap | 1;
    // Both log2 sides share the byte, one in each half: 12 << 4 | 12 is 0xCC.
    p.sizeByte = kLog2Size << 4 | kLog2Size;
    p.formatSelector = FormatSelector8;
    p.embeddedFormat = 4;
    // The node is given a bare pointer into this vector, which therefore has to outlive the loop.
    p.resource = resource.data();
    p.resourceBytes = resource.size();

    std::vector<uint8_t> rgba(size_t{kSide} * kSide * 4);
    // Created once outside the loop, so unlike the libjpeg side its setup is not part of the
    // measured time.
    tjhandle tj = tjInitDecompress();
    std::vector<double> engineTimes, libjpegTimes, tjTimes;
    for (auto _ : state) {
        const uint64_t t0 = performanceCounter();
        TiledImage* out = executeBitmapNode(e.context, e.handle, &instance);
        finishKernelWork(e.handle);
        const uint64_t t1 = performanceCounter();
        libjpegDecode(stream, rgba);
        const uint64_t t2 = performanceCounter();
        // A pitch of 0 means tightly packed rows, here 4096 * 4 = 16384 bytes. The call returns 0
        // on success.
        const int failed = tjDecompress2(tj, stream.data(), static_cast<unsigned long>(stream.size()), rgba.data(),
                                         kSide, 0, kSide, TJPF_RGBA, 0);
        const uint64_t t3 = performanceCounter();
        if (!out || out->log2Width != kLog2Size || failed) state.SkipWithError("decode failed");
        releaseImage(&e.handle->pixelPool, out);
        engineTimes.push_back(bench::seconds(t0, t1));
        libjpegTimes.push_back(bench::seconds(t1, t2));
        tjTimes.push_back(bench::seconds(t2, t3));
        state.SetIterationTime(bench::seconds(t0, t1));
    }
    tjDestroy(tj);
    state.counters["engine_ms"] = 1e3 * median(engineTimes);
    state.counters["libjpeg_ms"] = 1e3 * median(libjpegTimes);
    state.counters["tj_ms"] = 1e3 * median(tjTimes);
    // These are ratios of times, so below 1 the engine is faster: 20 ms against 80 ms gives 0.25.
    state.counters["engine_over_libjpeg"] = median(engineTimes) / median(libjpegTimes);
    state.counters["engine_over_tj"] = median(engineTimes) / median(tjTimes);
    state.counters["threads"] = e.threads;
    state.counters["stream_MB"] = static_cast<double>(stream.size()) / 1e6;
}

void BM_JpegSmooth(benchmark::State& state) { decodeBesideLibjpegTurbo(state, false, false); }
void BM_JpegNoisy(benchmark::State& state) { decodeBesideLibjpegTurbo(state, true, false); }
void BM_JpegSmoothRestartEveryRow(benchmark::State& state) { decodeBesideLibjpegTurbo(state, false, true); }
void BM_JpegNoisyRestartEveryRow(benchmark::State& state) { decodeBesideLibjpegTurbo(state, true, true); }

// With a fixed count the library does not rerun the function to find one, which would generate and
// encode the picture again each time.
BENCHMARK(BM_JpegSmooth)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegNoisy)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegSmoothRestartEveryRow)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JpegNoisyRestartEveryRow)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvelin

BENCHMARK_MAIN();
