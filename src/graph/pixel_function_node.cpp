// Pixel function nodes: one compiled call per pixel, in bands of whole tile
// rows spread over the worker slots, each band with its own evaluation
// context.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "core/context.h"
#include "core/pixel_pool.h"
#include "graph/eval_context.h"
#include "graph/handle.h"
#include "graph/image_ops.h"
#include "graph/node_executors.h"
#include "graph/pixel_function_node.h"

namespace quorvelin {

namespace {

struct PixelFunctionBandItem {
    const PixelFunctionBand* band;
    uint32_t firstRow;
    uint32_t endRow;
    EvalContext* eval;
    uint8_t* output;
};
static_assert(sizeof(PixelFunctionBandItem) <= kWorkerTaskArgumentBytes, "a band fits a work item");

// trunc(v * scale + 0.5) per lane. NaN gives 0 and values at or beyond 2^31
// (+infinity among them) give INT32_MAX, so that the saturating packs that
// follow store 0 and the maximum; the bare conversion would give INT32_MIN
// for both.
inline __m128i quantiseLanes(__m128 v, __m128 scale) {
    const __m128 x = _mm_add_ps(_mm_mul_ps(v, scale), _mm_set1_ps(0.5f));
    __m128i i = _mm_cvttps_epi32(x);
    const __m128i over = _mm_castps_si128(_mm_cmpge_ps(x, _mm_set1_ps(2147483648.0f)));
    i = _mm_or_si128(_mm_andnot_si128(over, i), _mm_and_si128(over, _mm_set1_epi32(INT32_MAX)));
    return _mm_and_si128(i, _mm_castps_si128(_mm_cmpord_ps(x, x)));
}

// 64 pixels of four floats to Rgba8.
void storeStripRgba8(uint8_t* out, const float* results) {
    const __m128 scale = _mm_set1_ps(255.0f);
    for (uint32_t p = 0; p < 64; p += 4) {
        const float* r = results + 4 * p;
        const __m128i a = quantiseLanes(_mm_loadu_ps(r), scale);
        const __m128i b = quantiseLanes(_mm_loadu_ps(r + 4), scale);
        const __m128i c = quantiseLanes(_mm_loadu_ps(r + 8), scale);
        const __m128i d = quantiseLanes(_mm_loadu_ps(r + 12), scale);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * p), bytes);
    }
}

// 64 grey floats to L16 in 0..32767.
void storeStripL16(uint8_t* out, const float* results) {
    const __m128 scale = _mm_set1_ps(32767.0f);
    for (uint32_t p = 0; p < 64; p += 8) {
        const __m128i a = quantiseLanes(_mm_loadu_ps(results + p), scale);
        const __m128i b = quantiseLanes(_mm_loadu_ps(results + p + 4), scale);
        const __m128i words = _mm_max_epi16(_mm_packs_epi32(a, b), _mm_setzero_si128());
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * p), words);
    }
}

}  // namespace

namespace {

enum class BandFormat { L16, L32F, Rgba8, Rgba32F };

template <BandFormat format>
void runBand(const PixelFunctionBandItem& item) {
    const PixelFunctionBand& band = *item.band;
    EvalContext* eval = item.eval;
    ValueArea* area = valueAreaOf(eval);
    const float* result = eval->env.result.f;
    const float stepX = band.stepX, stepY = band.stepY;
    uint8_t* out = item.output;
    // One strip's results, gathered for the integer formats.
    alignas(16) float strip[64 * 4];

    for (uint32_t r = item.firstRow; r < item.endRow; ++r) {
        const float y0 = (static_cast<float>(16 * r) + 0.5f) * stepY;
        for (uint32_t c = 0; c < band.tileColumns; ++c) {
            float xs = (static_cast<float>(16 * c) + 0.5f) * stepX;
            for (uint32_t s = 0; s < 4; ++s) {
                area->positionY = y0;
                float* gathered = strip;
                for (uint32_t row = 0; row < 16; ++row) {
                    area->positionX = xs;
                    for (uint32_t p = 0; p < 4; ++p) {
                        callCompiledFunction(eval, band.function);
                        if constexpr (format == BandFormat::Rgba32F) {
                            std::memcpy(out, result, 16);
                            out += 16;
                        } else if constexpr (format == BandFormat::L32F) {
                            std::memcpy(out, result, 4);
                            out += 4;
                        } else if constexpr (format == BandFormat::Rgba8) {
                            std::memcpy(gathered, result, 16);
                            gathered += 4;
                        } else {
                            *gathered++ = result[0];
                        }
                        // The function may have moved the position: step from
                        // what is stored.
                        area->positionX = area->positionX + stepX;
                    }
                    area->positionY = area->positionY + stepY;
                }
                if constexpr (format == BandFormat::Rgba8) {
                    storeStripRgba8(out, strip);
                    out += 64 * 4;
                } else if constexpr (format == BandFormat::L16) {
                    storeStripL16(out, strip);
                    out += 64 * 2;
                }
                xs = xs + stepX * 4.0f;
            }
        }
    }
}

}  // namespace

void runPixelFunctionTask(WorkerTask* task) {
    PixelFunctionBandItem item;
    std::memcpy(&item, task->arguments, sizeof item);
    const PixelFunctionBand& band = *item.band;
    if (band.isFloat)
        band.isColor ? runBand<BandFormat::Rgba32F>(item) : runBand<BandFormat::L32F>(item);
    else
        band.isColor ? runBand<BandFormat::Rgba8>(item) : runBand<BandFormat::L16>(item);
}

TiledImage* executePixelFunctionNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* params = instance->params;
    PixelPool* pool = &handle->pixelPool;
    WorkerPool* workers = &context->workers;

    // Every image the function reads is complete before the first call.
    finishKernelWork(handle);

    TiledImage* output = newNodeImage(context, instance);
    if (!output) return nullptr;
    const uint32_t log2Width = output->log2Width, log2Height = output->log2Height;
    PixelFunctionBand band;
    band.isColor = isColorFormat(output->format) ? 1 : 0;
    band.isFloat = isFloatFormat(output->format) ? 1 : 0;
    band.tileColumns = 1u << (log2Width - 4);
    band.function = params->function;
    band.stepX = 1.0f / static_cast<float>(1u << log2Width);
    band.stepY = 1.0f / static_cast<float>(1u << log2Height);

    EvalContext* evalA = &handle->evalA;
    evalA->env.seed = params->seed;
    FunctionImageBinding binding;
    if (!bindFunctionImages(handle, params->functionImageCount, params->functionImageNodes, &binding)) {
        releaseImage(pool, output);
        return nullptr;
    }
    // No pixel memory for the output, or an image the function reads that
    // never got its pixels: the node has no result rather than bands writing
    // or reading through null.
    bool imagesReady = true;
    for (uint32_t i = 0; i < binding.count; ++i) imagesReady = imagesReady && binding.table[i].pixels;
    if (!imagesReady || !allocImagePixels(pool, output)) {
        unbindFunctionImages(handle, &binding);
        releaseImage(pool, output);
        return nullptr;
    }

    uint64_t threads = activeThreadCountFor(handle->activeParams, context->workerCount);
    EvalContext* perThread = workers->slotCount > 1 ? getEvalContexts(handle) : nullptr;
    const uint32_t tileRows = 1u << (log2Height - 4);
    if (threads > tileRows) threads = tileRows;
    // Without per-thread contexts every band would share EvalContext A: run
    // one band here instead.
    if (!perThread) threads = 1;

    // One band per active thread, of whole tile rows, as even as the row
    // count allows: on 15 threads no thread waits while others run two.
    const uint32_t bands = static_cast<uint32_t>(threads);
    const uint64_t rowBytes = imageByteSize(output) >> (log2Height - 4);
    const uint64_t areaBytes = valueAreaBytes(evalA->layout);
    auto* pixels = static_cast<uint8_t*>(output->pixels);
    for (uint32_t b = 0; b < bands; ++b) {
        const uint32_t slot = bands - 1 - b;
        EvalContext* eval = evalA;
        if (slot != 0) {
            eval = &perThread[slot - 1];
            eval->env.seed = params->seed;
            std::memcpy(eval->env.valueArea, evalA->env.valueArea, areaBytes);
        }
        const uint32_t firstRow = static_cast<uint32_t>(uint64_t{b} * tileRows / bands);
        const uint32_t endRow = static_cast<uint32_t>(uint64_t{b + 1} * tileRows / bands);
        const PixelFunctionBandItem item{&band, firstRow, endRow, eval, pixels + firstRow * rowBytes};
        if (workers->slotCount != 0) {
            // A band carries its own context, so the barrier may run it when
            // its slot's thread is slow to start.
            postStealableWorkerTask(workers, slot, runPixelFunctionTask, &item, sizeof item);
        } else {
            WorkerTask here{};
            std::memcpy(here.arguments, &item, sizeof item);
            runPixelFunctionTask(&here);
        }
    }
    // Slot 0's band, the last one, runs here while the others finish.
    waitWorkersIdle(workers);

    unbindFunctionImages(handle, &binding);
    return output;
}

}  // namespace quorvelin
