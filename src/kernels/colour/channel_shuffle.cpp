/*
 * Builds a 256-pixel output tile by filling each output channel from one of the eight channels of
 * two four-channel inputs. Set-up reduces the selectors to plane numbers 0 to 7 and records from
 * the output format whether the pixels are floats; the tile phase then takes the float or the byte
 * path with that state. One call may carry both phases, with set-up done first, but a call for a
 * tile alone relies on an earlier set-up of the same job.
 */
#include "kernels/colour/channel_shuffle.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {

// What the set-up derives, kept behind the selectors.
struct ShuffleState {
    // Must stay the first member: the state is laid over the job's parameter block, so the
    // selectors are read in place here.
    ChannelShuffleParams params;
    uint32_t plane[4];  // source plane 0-7 of each output channel
    uint32_t isFloat;
};
static_assert(sizeof(ShuffleState) <= kKernelParamBytes, "shuffle state fits the job");

void shuffleFloatTile(const ShuffleState& st, const float* a, const float* b, float* out) {
    for (uint32_t p = 0; p < 256; p += 4) {
        __m128 planes[8];
        for (int i = 0; i < 4; ++i) {
            planes[i] = _mm_loadu_ps(a + 4 * (p + i));
            planes[4 + i] = _mm_loadu_ps(b + 4 * (p + i));
        }
        // Transposing four interleaved pixels leaves one channel per register, so a plane number
        // indexes planes directly. The transpose after the selection restores pixel order.
        _MM_TRANSPOSE4_PS(planes[0], planes[1], planes[2], planes[3]);
        _MM_TRANSPOSE4_PS(planes[4], planes[5], planes[6], planes[7]);
        __m128 r = planes[st.plane[0]], g = planes[st.plane[1]], bl = planes[st.plane[2]], al = planes[st.plane[3]];
        _MM_TRANSPOSE4_PS(r, g, bl, al);
        _mm_storeu_ps(out + 4 * p, r);
        _mm_storeu_ps(out + 4 * (p + 1), g);
        _mm_storeu_ps(out + 4 * (p + 2), bl);
        _mm_storeu_ps(out + 4 * (p + 3), al);
    }
}

// Byte path: within each 32-bit pixel, output byte k is source byte s moved by
// a shift of 8 (k - s) bits, the same for every lane, then masked.
void shuffleByteTile(const ShuffleState& st, const uint8_t* a, const uint8_t* b, uint8_t* out) {
    __m128i left[4], right[4], mask[4];
    bool fromSecond[4];
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t s = st.plane[k] & 3;
        fromSecond[k] = st.plane[k] >= 4;
        // Output G (k = 1) from plane 6 has s = 2 in the second input and d = -8: left count 0,
        // right count 8, mask 0x0000FF00. At least one count is zero, so both shifts can run
        // without a branch.
        const int32_t d = 8 * (static_cast<int32_t>(k) - static_cast<int32_t>(s));
        left[k] = _mm_cvtsi32_si128(d > 0 ? d : 0);
        right[k] = _mm_cvtsi32_si128(d < 0 ? -d : 0);
        mask[k] = simd::set32(0xFFu << (8 * k));
    }
    for (uint32_t p = 0; p < 256; p += 4) {
        const __m128i va = simd::load(a + 4 * p), vb = simd::load(b + 4 * p);
        __m128i o = _mm_setzero_si128();
        for (uint32_t k = 0; k < 4; ++k) {
            const __m128i src = fromSecond[k] ? vb : va;
            o = _mm_or_si128(o, _mm_and_si128(_mm_srl_epi32(_mm_sll_epi32(src, left[k]), right[k]), mask[k]));
        }
        simd::store(out + 4 * p, o);
    }
}

}  // namespace

void channelShuffle(KernelTask* task) {
    KernelJob* job = task->job;
    auto* st = jobParams<ShuffleState>(job);
    if (task->phase & KernelTaskPhaseInit) {
        for (uint32_t k = 0; k < 4; ++k) st->plane[k] = st->params.selectors[k] & 7;
        st->isFloat = pixelFormatCode(job->output->format) == PixelFormatRgba32F;
    }
    if (!(task->phase & KernelTaskPhaseRunTile) || !task->outputTile || !task->inputTile1 || !task->inputTile2) return;
    if (st->isFloat)
        shuffleFloatTile(*st, static_cast<const float*>(task->inputTile1), static_cast<const float*>(task->inputTile2),
                         static_cast<float*>(task->outputTile));
    else
        shuffleByteTile(*st, static_cast<const uint8_t*>(task->inputTile1),
                        static_cast<const uint8_t*>(task->inputTile2), static_cast<uint8_t*>(task->outputTile));
}

void registerKernelsFamily14() {
    kernelFamilyTable(KernelFamilyChannelShuffle)[0] = KernelDescriptor{channelShuffle, {0, 0}};
}

}  // namespace quorvelin
