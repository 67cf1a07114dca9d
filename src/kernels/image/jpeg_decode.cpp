// Baseline JPEG decoding into tiled images.
//
// Accepts: baseline (SOF0) and 8-bit extended sequential (SOF1) Huffman
// frames of one component (1x1) or three (4:4:4, or 4:2:0 with luma 2x2),
// one interleaved scan, 8- or 16-bit quantisation tables (values up to
// 32767), Huffman tables 0 and 1, an optional restart interval. Refuses
// (writes nothing): anything else before the scan, a scan naming a table the
// stream never defined, a scan of other components than the frame's.
// Bounds: every read stays inside the stream (its byte count, or its EOI for
// a stream given without one); every block consumes bits, and a reader that
// has used up its data stops, the MCUs it did not reach stored flat (zero
// coefficients), so the work follows the stream and the output image, never
// the frame size alone. Only the MCUs that remain visible in the output (the
// last ones to land on each pixel when the frame wraps around a smaller
// image) are transformed and stored, each by one band.
// Bands: with a restart index that holds every promised marker in order, the
// bands take units of tile rows from one cursor and decode the MCU rows that
// land on them, each restart interval from its marker; otherwise the first band to run decodes the
// entropy-coded data alone and hands blocks through a ring to the others,
// which transform and store them.
#include "kernels/image/jpeg_decode.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/image.h"
#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"
#include "platform/platform.h"

namespace quorvelin {

namespace {
constexpr uint32_t kMarkerSof0 = 0xC0, kMarkerSof1 = 0xC1, kMarkerDht = 0xC4, kMarkerDqt = 0xDB,
                   kMarkerDri = 0xDD, kMarkerSos = 0xDA, kMarkerSoi = 0xD8, kMarkerEoi = 0xD9,
                   kMarkerRst0 = 0xD0, kMarkerCom = 0xFE;

inline uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }
inline bool powerOfTwo(int32_t f) { return f > 0 && (f & (f - 1)) == 0; }
inline int32_t ceilDiv(int32_t a, int32_t d) { return (a + d - 1) / d; }

// How often m must be doubled to reach at least target (m >= 1).
int32_t doublings(int32_t m, int32_t target) {
    int32_t k = 0;
    while (m < target) {
        m *= 2;
        ++k;
    }
    return k;
}

struct FrameOut {
    int32_t* frameWidth;
    int32_t* frameHeight;
    int32_t* mcusPerRow;
    int32_t* mcuRows;
    int32_t* chromaHalved;
    int32_t* componentCount;
    JpegComponent* components;
};

// The frame header's n bytes at p. The MCU counts stay 0 unless the frame is
// taken, so a later frame that is not taken stops decoding too.
void parseFrame(const uint8_t* p, uint32_t n, const FrameOut& out) {
    *out.mcusPerRow = 0;
    *out.mcuRows = 0;
    *out.chromaHalved = 0;
    *out.componentCount = 0;
    if (n < 6 || p[0] != 8) return;
    const int32_t y = static_cast<int32_t>(be16(p + 1));
    const int32_t x = static_cast<int32_t>(be16(p + 3));
    const uint32_t count = p[5];
    *out.frameHeight = y;
    *out.frameWidth = x;
    if ((count != 1 && count != 3) || x < 8 || n < 6 + 3 * count) return;
    JpegComponent c[3]{};
    int32_t hMax = 0, vMax = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* q = p + 6 + 3 * i;
        c[i].horizontal = q[1] >> 4;
        c[i].vertical = q[1] & 15;
        c[i].quantTable = q[2];
        if (!powerOfTwo(c[i].horizontal) || !powerOfTwo(c[i].vertical) || c[i].quantTable >= int32_t{kJpegQuantTables})
            return;
        if (c[i].horizontal > hMax) hMax = c[i].horizontal;
        if (c[i].vertical > vMax) vMax = c[i].vertical;
    }
    const JpegComponent& ref = c[count == 3 ? 1 : 0];
    const int32_t kx = doublings(ceilDiv(x * ref.horizontal, hMax), x);
    const int32_t ky = doublings(ceilDiv(y * ref.vertical, vMax), y);
    if (kx != ky || kx > 1) return;
    // The luma buffer holds 2x2 blocks and the chroma buffers one block: the
    // MCU's luma must fit them.
    if (count == 3 && !(kx == 1 ? (c[0].horizontal <= 2 && c[0].vertical <= 2)
                                : (c[0].horizontal == 1 && c[0].vertical == 1)))
        return;
    for (uint32_t i = 0; i < count; ++i) {
        out.components[i].horizontal = c[i].horizontal;
        out.components[i].vertical = c[i].vertical;
        out.components[i].quantTable = c[i].quantTable;
    }
    *out.chromaHalved = kx;
    *out.componentCount = static_cast<int32_t>(count);
    *out.mcusPerRow = ceilDiv(x, 8 * hMax);
    *out.mcuRows = ceilDiv(y, 8 * vMax);
}

// The slots of the tables the segment defines.
uint32_t parseHuffmanTables(const uint8_t* p, uint32_t n, HuffmanEntry* tables) {
    uint32_t defined = 0;
    while (n >= 17) {
        const uint32_t b = p[0];
        if (b & 2) break;
        uint32_t symbols = 0;
        for (uint32_t l = 1; l <= 16; ++l) symbols += p[l];
        if (n < 17 + symbols) break;
        const uint32_t slot = (b | b >> 3) & 3;
        defined |= 1u << slot;
        if (tables) {
            HuffmanEntry* table = tables + slot * uint64_t{kHuffmanLookupEntries};
            const uint8_t* symbol = p + 17;
            uint32_t index = 0;
            // Counts claiming more codes than 16 bits hold fill the table and stop.
            for (uint32_t l = 1; l <= 16; ++l) {
                const uint32_t span = 1u << (16 - l);
                for (uint32_t i = 0; i < p[l]; ++i, ++symbol) {
                    const uint32_t stop = index + span < kHuffmanLookupEntries ? index + span : kHuffmanLookupEntries;
                    for (; index < stop; ++index) table[index] = HuffmanEntry{static_cast<uint8_t>(l), *symbol};
                }
            }
            for (; index < kHuffmanLookupEntries; ++index) table[index].length = 0;
        }
        p += 17 + symbols;
        n -= 17 + symbols;
    }
    return defined;
}

// Tables of 8-bit values (65 bytes) or 16-bit values (129 bytes, extended
// sequential frames); the slots it defines.
uint32_t parseQuantTables(const uint8_t* p, uint32_t n, int32_t* tables) {
    uint32_t defined = 0;
    while (n > 0) {
        const uint32_t precision = p[0] >> 4, slot = p[0] & 15;
        const uint32_t size = precision ? 129 : 65;
        if (precision > 1 || n < size) break;
        if (slot < kJpegQuantTables) {
            defined |= 1u << slot;
            if (tables)
                for (uint32_t k = 0; k < 64; ++k)
                    tables[slot * 64 + jpegZigzagLayout[k]] =
                        static_cast<int32_t>(precision ? be16(p + 1 + 2 * k) : p[1 + k]);
        }
        p += size;
        n -= size;
    }
    return defined;
}
}  // namespace

int32_t parseJpegHeaders(int32_t headerOnly, int32_t* widthOut, int32_t* heightOut, const uint8_t** cursor,
                         const uint8_t* end, int32_t* frameWidth, int32_t* frameHeight, int32_t* mcusPerRow,
                         int32_t* mcuRows, int32_t* restartInterval, int32_t* chromaHalved,
                         int32_t* componentCount, JpegComponent* components, int32_t* quantTables,
                         HuffmanEntry* huffmanTables) {
    const uint8_t* p = *cursor;
    if (end - p < 2 || p[0] != 0xFF || p[1] != kMarkerSoi) return -1;
    p += 2;
    const FrameOut frame{frameWidth, frameHeight, mcusPerRow, mcuRows, chromaHalved, componentCount, components};
    uint32_t huffmanDefined = 0, quantDefined = 0;
    for (;;) {
        *cursor = p;
        if (end - p < 2) return -1;
        const uint32_t code = p[1];
        const bool sof = code == kMarkerSof0 || code == kMarkerSof1;
        const bool known = sof || code == kMarkerDht || code == kMarkerDqt || code == kMarkerDri ||
                           code == kMarkerSos || (code >= 0xE0 && code <= 0xEF) || code == kMarkerCom;
        if (!known) return -1;
        // The segment, its length counting its own two bytes, inside the stream.
        if (end - p < 4) return -1;
        const uint32_t length = be16(p + 2);
        if (length < 2 || length > static_cast<uint64_t>(end - p) - 2) return -1;
        const uint8_t* segment = p + 4;
        const uint32_t n = length - 2;
        const uint8_t* next = p + 2 + length;
        if (sof) {
            parseFrame(segment, n, frame);
            if (widthOut) *widthOut = *frameWidth;
            if (heightOut) *heightOut = *frameHeight;
            if (headerOnly) {
                *cursor = next;
                return 0;
            }
        } else if (headerOnly) {
            // Everything else is skipped by length.
        } else if (code == kMarkerDht) {
            huffmanDefined |= parseHuffmanTables(segment, n, huffmanTables);
        } else if (code == kMarkerDqt) {
            quantDefined |= parseQuantTables(segment, n, quantTables);
        } else if (code == kMarkerDri) {
            if (n >= 2) *restartInterval = static_cast<int32_t>(be16(segment));
        } else if (code == kMarkerSos) {
            const uint32_t count = n >= 1 ? segment[0] : 0;
            if (n < 4 + 2 * count) return -1;
            // A scan that does not name the frame's components with tables
            // the stream defined is not decoded: an undefined table would
            // decode blocks from no bits at all.
            bool usable = count == static_cast<uint32_t>(*componentCount) && count != 0;
            for (uint32_t i = 0; usable && i < count; ++i) {
                const uint32_t tables = segment[2 + 2 * i];
                const uint32_t dc = tables >> 4, ac = tables & 15;
                components[i].dcTable = static_cast<int32_t>(dc);
                components[i].acTable = static_cast<int32_t>((ac & 1) | 2);
                usable = dc <= 1 && ac <= 1 && (huffmanDefined >> dc & 1) && (huffmanDefined >> (ac | 2) & 1) &&
                         (quantDefined >> components[i].quantTable & 1);
            }
            if (!usable) {
                *mcusPerRow = 0;
                *mcuRows = 0;
            }
            const uint8_t* spectral = segment + 1 + 2 * count;
            if (spectral[0] == 0 && spectral[1] == 63 && spectral[2] == 0) {
                *cursor = next;
            } else {
                // Not a sequential scan: nothing to decode from here.
                *cursor = segment;
                *mcusPerRow = 0;
                *mcuRows = 0;
            }
            return 0;
        }
        p = next;
    }
}

namespace {

// The end of a stream of `bytes` bytes at `data`, within the address space.
const uint8_t* streamLimit(const uint8_t* data, uint64_t bytes) {
    uint64_t room = ~uintptr_t{0} - reinterpret_cast<uintptr_t>(data);
    if (room > uint64_t{PTRDIFF_MAX}) room = PTRDIFF_MAX;
    return data + (bytes < room ? bytes : room);
}

// The first 0xFF byte at or after p that has a byte after it before `end`,
// or null. Sixteen bytes at a time while a whole block and the byte after
// it lie before `end`: entropy-coded data holds few of them. Where `end` is
// only the end of the address space (a stream without its size, which ends
// at its EOI), bytes are read one at a time so that none past the EOI is.
const uint8_t* nextFfByte(const uint8_t* p, const uint8_t* end, bool sized) {
    const __m128i ff = _mm_set1_epi8(-1);
    for (; sized && end - p >= 17; p += 16) {
        const uint32_t hits = uint32_t(_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), ff)));
        if (hits) return p + __builtin_ctz(hits);
    }
    for (; end - p >= 2; ++p)
        if (p[0] == 0xFF) return p;
    return nullptr;
}

// Scans entropy-coded data from p for the next marker that is neither a
// stuffed zero, a fill byte nor a restart marker: its address, or null.
const uint8_t* nextMarker(const uint8_t* p, const uint8_t* end, bool sized) {
    for (; (p = nextFfByte(p, end, sized)) != nullptr; ++p) {
        const uint32_t code = p[1];
        if (code == 0 || code == 0xFF || (code >= kMarkerRst0 && code <= kMarkerRst0 + 7)) continue;
        return p;
    }
    return nullptr;
}
}  // namespace

bool measureJpegStream(const uint8_t* data, uint64_t limit, JpegStreamInfo* info) {
    *info = JpegStreamInfo{};
    if (!data) return false;
    const uint8_t* end = streamLimit(data, limit);
    const uint8_t* cursor = data;
    int32_t width = 0, height = 0, mcusPerRow = 0, mcuRows = 0, interval = 0, halved = 0, count = 0;
    JpegComponent components[3]{};
    if (parseJpegHeaders(0, nullptr, nullptr, &cursor, end, &width, &height, &mcusPerRow, &mcuRows, &interval,
                         &halved, &count, components, nullptr, nullptr) != 0)
        return false;
    if (mcusPerRow <= 0 || mcuRows <= 0) return false;
    // Past the scan: its data, then any segments and further scans, to the
    // EOI; a stream given with its size may also end without one.
    const bool sized = limit != kJpegNoByteCount;
    for (const uint8_t* p = cursor;;) {
        p = nextMarker(p, end, sized);
        if (!p) {
            if (!sized) return false;
            info->byteCount = static_cast<uint64_t>(end - data);
            break;
        }
        const uint32_t code = p[1];
        if (code == kMarkerEoi) {
            info->byteCount = static_cast<uint64_t>(p + 2 - data);
            break;
        }
        // Markers without a length, and a second frame, end the walk.
        if (code == 0x01 || code == kMarkerSoi || (code >= 0xC0 && code <= 0xCF && code != kMarkerDht && code != 0xC8 &&
                                                   code != 0xCC))
            return false;
        if (end - p < 4) return false;
        const uint32_t length = be16(p + 2);
        if (length < 2 || length > static_cast<uint64_t>(end - p) - 2) return false;
        p += 2 + length;
    }
    const uint32_t h0 = count == 3 ? static_cast<uint32_t>(components[0].horizontal) : 1;
    const uint32_t v0 = count == 3 ? static_cast<uint32_t>(components[0].vertical) : 1;
    // Every block takes two bits at the least (a DC code and an AC code): a
    // frame too large for its data is damaged, and decoding it would cost
    // the frame's size, not the stream's.
    const uint64_t blocks = uint64_t(mcusPerRow) * uint64_t(mcuRows) * (count == 3 ? h0 * v0 + 2 : 1);
    if (uint64_t(data + info->byteCount - cursor) * 4 < blocks) {
        info->byteCount = 0;
        return false;
    }
    info->width = static_cast<uint32_t>(width);
    info->height = static_cast<uint32_t>(height);
    info->componentCount = static_cast<uint32_t>(count);
    info->mcuWidth = 8 * h0;
    info->mcuHeight = 8 * v0;
    return true;
}

namespace {

constexpr uint32_t kJpegChunkMcus = 16;
constexpr uint32_t kJpegMaxRingChunks = 64;

// The hand-over between the band that decodes the entropy-coded data and
// the bands that transform: chunk c (kJpegChunkMcus visible MCUs in frame
// order) lives in ring slot c % ringChunks until done[slot] says c + 1.
struct JpegPipeline {
    alignas(64) uint32_t producer;  // 1 once a band took the entropy decoding
    alignas(64) uint32_t produced;  // chunks filled
    uint32_t finished;              // 1 once `produced` is final
    alignas(64) uint32_t claimed;   // chunks taken for transforming
    uint32_t helpers;               // bands that joined to transform
    alignas(64) uint32_t done[kJpegMaxRingChunks];
    uint32_t mcus[kJpegMaxRingChunks];  // MCUs in the slot's chunk
    // Bands from restart markers: units of tile rows taken so far.
    alignas(64) uint32_t unitsClaimed;
};
static_assert(sizeof(JpegPipeline) <= kJpegPipelineControlBytes, "pipeline control");

// Work image storage, or null when the image is missing or too small.
template <typename T>
T* workStorage(const TiledImage* image, uint64_t bytes) {
    if (isNullImage(image) || !image->pixels || imageByteSize(image) < bytes) return nullptr;
    return static_cast<T*>(image->pixels);
}

void buildRestartIndex(JpegDecoderState& st) {
    const uint8_t* start = st.streamStart;
    uint32_t* index = st.restartIndex;
    uint32_t count = 0;
    if (static_cast<uint64_t>(st.cursor - start) > 0xFFFFFFFFu) {
        st.hasRestarts = 0;
        return;
    }
    index[count++] = static_cast<uint32_t>(st.cursor - start);
    for (const uint8_t* p = st.cursor; (p = nextFfByte(p, st.streamEnd, true)) != nullptr; ++p) {
        if (p[1] == 0) continue;
        const uint64_t offset = static_cast<uint64_t>(p - start);
        if (count == kJpegRestartIndexEntries || offset > 0xFFFFFFFFu) {
            // No room: the stream decodes in the first band alone.
            st.hasRestarts = 0;
            break;
        }
        index[count++] = static_cast<uint32_t>(offset);
        if (p[1] == kMarkerEoi) {
            --count;
            break;
        }
    }
    st.indexCount = static_cast<int32_t>(count);
}

// Every interval the frame needs has its marker, numbered in turn.
bool restartIndexComplete(const JpegDecoderState& st) {
    if (!st.hasRestarts || st.restartInterval <= 0) return false;
    const uint64_t mcus = uint64_t(st.mcusPerRow) * uint64_t(st.mcuRows);
    const uint64_t intervals = (mcus + uint64_t(st.restartInterval) - 1) / uint64_t(st.restartInterval);
    if (uint64_t(st.indexCount) != intervals) return false;
    for (int32_t j = 1; j < st.indexCount; ++j)
        if (st.streamStart[st.restartIndex[j] + 1] != kMarkerRst0 + ((j - 1) & 7)) return false;
    return true;
}

uint32_t blocksPerMcu(const JpegDecoderState& st) {
    if (st.componentCount != 3) return 1;
    return uint32_t(st.components[0].horizontal * st.components[0].vertical) + 2;
}

void setupJpeg(KernelJob* job) {
    JpegDecodeParams* params = jobParams<JpegDecodeParams>(job);
    JpegDecoderState& st = params->state;
    const TiledImage* out = job->output;
    const TiledStepMasks masks = tiledStepMasks(out->log2Width, out->log2Height);
    const uint32_t lastX = (1u << out->log2Width) - 1u;
    st.xMask = masks.xMask;
    st.yMask = masks.yMask;
    st.log2Width = out->log2Width;
    st.xStep = (masks.xMask & 0x40) | 0x3c;
    st.yStep = (lastX & 0xfffc) << 4 | 4 | (lastX & 3);
    st.stream = params->stream;
    st.byteCount = params->byteCount;
    st.headerOnly = params->headerOnly;
    st.widthOut = params->widthOut;
    st.heightOut = params->heightOut;
    st.alpha = params->alpha;
    st.reserved = params->reserved;
    uint8_t* tableWork = workStorage<uint8_t>(job->input1, kJpegTableWorkBytes);
    st.huffmanTables = reinterpret_cast<HuffmanEntry*>(tableWork);
    st.fastTables = tableWork ? reinterpret_cast<JpegHuffmanTable*>(tableWork + kJpegHuffmanBytes) : nullptr;
    st.quantTables = workStorage<int32_t>(job->input2, kJpegQuantBytes);
    st.restartIndex = workStorage<uint32_t>(job->input3, kJpegRestartIndexBytes);
    st.frameWidth = st.frameHeight = 0;
    st.mcusPerRow = st.mcuRows = 0;
    st.restartInterval = 0;
    st.chromaHalved = 0;
    st.componentCount = 0;
    st.indexCount = 0;
    st.hasRestarts = 0;
    st.restartBands = 0;
    st.ring = nullptr;
    st.ringChunks = 0;
    st.reserved2 = 0;
    st.streamStart = st.stream;
    st.cursor = st.stream;
    if (!st.stream) {
        st.streamEnd = nullptr;
        return;
    }
    // A count reaching past the address space means no size: the stream's
    // own EOI ends it.
    const bool sized = st.byteCount != kJpegNoByteCount;
    st.streamEnd = streamLimit(st.stream, st.byteCount);
    parseJpegHeaders(st.headerOnly, st.widthOut, st.heightOut, &st.cursor, st.streamEnd, &st.frameWidth,
                     &st.frameHeight, &st.mcusPerRow, &st.mcuRows, &st.restartInterval, &st.chromaHalved,
                     &st.componentCount, st.components, st.quantTables, st.huffmanTables);
    if (st.headerOnly || st.mcuRows <= 0 || st.mcusPerRow <= 0 || !tableWork || !st.quantTables) {
        st.mcuRows = st.mcusPerRow = 0;
        return;
    }
    bool bounded = sized;
    if (!sized) {
        for (const uint8_t* p = st.cursor; (p = nextFfByte(p, st.streamEnd, false)) != nullptr; ++p)
            if (p[1] == kMarkerEoi) {
                st.streamEnd = p + 2;
                bounded = true;
                break;
            }
    }
    // The decoder's tables for the ones the scan names; the transform takes
    // quantisers as 16-bit values.
    const uint32_t count = st.componentCount == 3 ? 3 : 1;
    for (uint32_t c = 0; c < count; ++c) {
        const JpegComponent& k = st.components[c];
        for (const uint32_t slot : {uint32_t(k.dcTable & 1), uint32_t((k.acTable & 1) | 2)})
            buildJpegHuffmanTable(st.huffmanTables + slot * uint64_t{kHuffmanLookupEntries}, st.fastTables + slot);
        for (uint32_t i = 0; i < 64; ++i)
            if (st.quantTables[64 * (k.quantTable & 7) + i] > 32767) st.mcuRows = st.mcusPerRow = 0;
    }
    st.hasRestarts = st.restartInterval > 0;
    // The index scans sixteen bytes at a time, so only up to a known end.
    if (st.hasRestarts && st.restartIndex && bounded) buildRestartIndex(st);
    st.restartBands = st.restartIndex && restartIndexComplete(st);
    const uint64_t workBytes = imageByteSize(job->input1);
    const uint64_t chunkBytes = uint64_t{kJpegChunkMcus} * blocksPerMcu(st) * sizeof(JpegCoefficientBlock);
    const uint64_t chunks = (workBytes - kJpegTableWorkBytes) / chunkBytes;
    if (!st.restartBands && chunks >= 2) {
        st.ring = tableWork + kJpegTableWorkBytes;
        st.ringChunks = static_cast<uint32_t>(chunks < kJpegMaxRingChunks ? chunks : kJpegMaxRingChunks);
    }
    std::memset(tableWork + kJpegPipelineOffset, 0, sizeof(JpegPipeline));
}

// ---- Transform and store ------------------------------------------------------------

inline __m128i load32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// Eight RGBA pixels from eight luma bytes and eight centred chroma words.
inline void convertEight(const uint8_t* luma, __m128i cb, __m128i cr, __m128i& first, __m128i& second) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i y = _mm_unpacklo_epi8(simd::load64(luma), zero);
    const __m128i round = _mm_set1_epi32(128);
    const __m128i kR = _mm_set1_epi32(256 << 16 | 359);
    const __m128i kG = _mm_set1_epi32(static_cast<int32_t>(0xFF49u << 16 | 0xFFA8u));  // -183, -88
    const __m128i kB = _mm_set1_epi32(256 << 16 | 454);
    __m128i channel[3][2];
    for (int h = 0; h < 2; ++h) {
        const __m128i crY = h ? _mm_unpackhi_epi16(cr, y) : _mm_unpacklo_epi16(cr, y);
        const __m128i cbCr = h ? _mm_unpackhi_epi16(cb, cr) : _mm_unpacklo_epi16(cb, cr);
        const __m128i cbY = h ? _mm_unpackhi_epi16(cb, y) : _mm_unpacklo_epi16(cb, y);
        const __m128i y256 = _mm_slli_epi32(h ? _mm_unpackhi_epi16(y, zero) : _mm_unpacklo_epi16(y, zero), 8);
        channel[0][h] = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(crY, kR), round), 8);
        channel[1][h] = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(y256, round), _mm_madd_epi16(cbCr, kG)), 8);
        channel[2][h] = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(cbY, kB), round), 8);
    }
    const __m128i r = _mm_packs_epi32(channel[0][0], channel[0][1]);
    const __m128i g = _mm_packs_epi32(channel[1][0], channel[1][1]);
    const __m128i b = _mm_packs_epi32(channel[2][0], channel[2][1]);
    const __m128i rg = _mm_packus_epi16(r, g);
    const __m128i ba = _mm_packus_epi16(b, _mm_set1_epi16(255));
    const __m128i rgPairs = _mm_unpacklo_epi8(rg, _mm_unpackhi_epi64(rg, rg));
    const __m128i baPairs = _mm_unpacklo_epi8(ba, _mm_unpackhi_epi64(ba, ba));
    first = _mm_unpacklo_epi16(rgPairs, baPairs);
    second = _mm_unpackhi_epi16(rgPairs, baPairs);
}

inline __m128i centredChroma(__m128i bytes) {
    return _mm_sub_epi16(_mm_unpacklo_epi8(bytes, _mm_setzero_si128()), _mm_set1_epi16(128));
}

struct McuBuffers {
    alignas(16) uint8_t luma[256];
    alignas(16) uint8_t cb[64];
    alignas(16) uint8_t cr[64];
};

struct StorePosition {
    uint32_t xPart;  // wrapped x part of the MCU's first column strip
    uint32_t yPart;  // wrapped y part of its first row
};

void storeColour(const JpegDecoderState& st, uint8_t* pixels, const McuBuffers& b, StorePosition at, uint32_t h0,
                 uint32_t v0, bool halved) {
    const uint32_t stride = 8 * h0;
    uint32_t yPart = at.yPart;
    for (uint32_t y = 0; y < 8 * v0; ++y, yPart = (yPart + st.yStep) & st.yMask) {
        uint32_t xPart = at.xPart;
        for (uint32_t bx = 0; bx < h0; ++bx) {
            __m128i cb, cr;
            if (halved) {
                const __m128i cbQuarter = load32(b.cb + 8 * (y >> 1) + 4 * bx);
                const __m128i crQuarter = load32(b.cr + 8 * (y >> 1) + 4 * bx);
                cb = centredChroma(_mm_unpacklo_epi8(cbQuarter, cbQuarter));
                cr = centredChroma(_mm_unpacklo_epi8(crQuarter, crQuarter));
            } else {
                cb = centredChroma(simd::load64(b.cb + 8 * y));
                cr = centredChroma(simd::load64(b.cr + 8 * y));
            }
            __m128i first, second;
            convertEight(b.luma + stride * y + 8 * bx, cb, cr, first, second);
            simd::store(pixels + uint64_t{xPart | yPart} * 4, first);
            xPart = (xPart + st.xStep) & st.xMask;
            simd::store(pixels + uint64_t{xPart | yPart} * 4, second);
            xPart = (xPart + st.xStep) & st.xMask;
        }
    }
}

void storeGrey(const JpegDecoderState& st, uint8_t* pixels, const uint8_t* luma, StorePosition at, bool alpha) {
    uint32_t yPart = at.yPart;
    for (uint32_t y = 0; y < 8; ++y, yPart = (yPart + st.yStep) & st.yMask) {
        const __m128i v = _mm_unpacklo_epi8(simd::load64(luma + 8 * y), _mm_setzero_si128());
        uint32_t xPart = at.xPart;
        for (uint32_t half = 0; half < 2; ++half) {
            if (alpha) {
                const __m128i a = _mm_slli_epi32(half ? _mm_unpackhi_epi16(v, _mm_setzero_si128())
                                                      : _mm_unpacklo_epi16(v, _mm_setzero_si128()),
                                                 24);
                uint8_t* p = pixels + uint64_t{xPart | yPart} * 4;
                simd::store(p, _mm_or_si128(_mm_and_si128(simd::load(p), simd::set32(0x00FFFFFFu)), a));
            } else {
                const __m128i l16 = _mm_or_si128(v, _mm_slli_epi16(v, 7));
                simd::store64(pixels + uint64_t{xPart | yPart} * 2, half ? _mm_unpackhi_epi64(l16, l16) : l16);
            }
            xPart = (xPart + st.xStep) & st.xMask;
        }
    }
}

// What every band of a job shares, set up locally from the state: the
// scan's coding, the quantisers in 16 bits, the MCU geometry and which
// MCUs stay visible in the output.
struct BandContext {
    const JpegDecoderState* st;
    uint8_t* pixels;
    JpegScanCoding scan;
    alignas(16) int16_t quant[3][64];
    uint32_t blocks;          // per MCU
    uint32_t h0, v0;          // luma blocks across and down an MCU
    uint32_t mcuWidth, mcuHeight;
    uint32_t mcusPerRow, mcuRows;
    uint32_t firstColumn, firstRow;  // the first MCU column and row not overwritten later
    uint32_t imageRows;              // MCU rows in the output's height
    uint32_t visibleColumns;
    uint64_t mcus;
    bool colour, halved, alpha;
    JpegBlockTransform transform;
};

void initBandContext(const JpegDecoderState& st, uint8_t* pixels, uint32_t log2Height, BandContext* b) {
    b->st = &st;
    b->pixels = pixels;
    b->transform = jpegBlockTransformFor(probeProcessorFeatures());
    b->colour = st.componentCount == 3;
    b->halved = st.chromaHalved != 0;
    b->alpha = st.alpha != 0;
    b->h0 = b->colour ? uint32_t(st.components[0].horizontal) : 1;
    b->v0 = b->colour ? uint32_t(st.components[0].vertical) : 1;
    b->blocks = blocksPerMcu(st);
    b->mcuWidth = 8 * b->h0;
    b->mcuHeight = 8 * b->v0;
    b->mcusPerRow = uint32_t(st.mcusPerRow);
    b->mcuRows = uint32_t(st.mcuRows);
    b->mcus = uint64_t{b->mcusPerRow} * b->mcuRows;
    const uint32_t imageColumns = (1u << st.log2Width) / b->mcuWidth;
    b->imageRows = (1u << log2Height) / b->mcuHeight;
    b->firstColumn = b->mcusPerRow > imageColumns ? b->mcusPerRow - imageColumns : 0;
    b->firstRow = b->mcuRows > b->imageRows ? b->mcuRows - b->imageRows : 0;
    b->visibleColumns = b->mcusPerRow - b->firstColumn;
    const uint32_t components = b->colour ? 3 : 1;
    for (uint32_t c = 0; c < components; ++c) {
        const JpegComponent& k = st.components[c];
        const int32_t* q = st.quantTables + 64 * (k.quantTable & 7);
        for (uint32_t i = 0; i < 64; ++i) b->quant[c][i] = static_cast<int16_t>(q[i]);
    }
    b->scan.blocksPerMcu = b->blocks;
    // Bands from markers read each interval on its own; one band handles the
    // markers as it meets them.
    b->scan.restartInterval = st.restartBands ? 0 : st.restartInterval;
    for (uint32_t i = 0; i < b->blocks; ++i) {
        const uint32_t c = !b->colour ? 0 : (i < b->blocks - 2 ? 0 : i - (b->blocks - 3));
        const JpegComponent& k = st.components[c];
        b->scan.blocks[i] = JpegBlockCoding{st.fastTables + (k.dcTable & 1), st.fastTables + ((k.acTable & 1) | 2),
                                            b->quant[c][0], c};
    }
}

// Transforms one MCU's blocks and stores its pixels.
void storeMcu(const BandContext& b, const JpegCoefficientBlock* blocks, uint32_t row, uint32_t column) {
    const JpegDecoderState& st = *b.st;
    const uint32_t x = (column * b.mcuWidth) & ((1u << st.log2Width) - 1u);
    const uint32_t y = (row % b.imageRows) * b.mcuHeight;
    const StorePosition at{tiledXPart(x) & st.xMask, tiledYPart(y, st.log2Width) & st.yMask};
    McuBuffers buffers;
    if (b.colour) {
        const uint32_t stride = 8 * b.h0;
        for (uint32_t by = 0; by < b.v0; ++by)
            for (uint32_t bx = 0; bx < b.h0; ++bx)
                b.transform(blocks + by * b.h0 + bx, b.quant[0], stride, buffers.luma + 64 * b.h0 * by + 8 * bx);
        b.transform(blocks + b.blocks - 2, b.quant[1], 8, buffers.cb);
        b.transform(blocks + b.blocks - 1, b.quant[2], 8, buffers.cr);
        storeColour(st, b.pixels, buffers, at, b.h0, b.v0, b.halved);
    } else {
        b.transform(blocks, b.quant[0], 8, buffers.luma);
        storeGrey(st, b.pixels, buffers.luma, at, b.alpha);
    }
}

// MCUs the data does not reach: zero coefficients, a flat mid-grey.
void flatMcus(JpegCoefficientBlock* blocks, uint64_t count) { std::memset(blocks, 0, count * sizeof(*blocks)); }

// Entropy decoding only, of `count` MCUs; false once the reader is exhausted.
bool skipMcus(const BandContext& b, JpegEntropyState* state, uint64_t count) {
    JpegCoefficientBlock scratch[kJpegMaxBlocksPerMcu];
    while (count > 0) {
        const uint32_t n = count < 0x10000000u ? uint32_t(count) : 0x10000000u;
        if (decodeJpegMcus(b.scan, state, n, scratch, false) < n) return false;
        count -= n;
    }
    return true;
}

// Decodes MCUs [from, to) of the frame, in frame order, handing the visible
// ones to the sink in runs (the sink says where a run's blocks go and how
// long it may be); MCUs the data does not reach are handed over flat.
// Returns whether the reader still has data.
template <typename Sink>
bool decodeMcuRange(const BandContext& b, JpegEntropyState* state, uint64_t from, uint64_t to, bool live,
                    Sink& sink) {
    for (uint64_t m = from; m < to;) {
        const uint32_t row = uint32_t(m / b.mcusPerRow), column = uint32_t(m % b.mcusPerRow);
        const uint64_t rowEnd = uint64_t{row + 1} * b.mcusPerRow < to ? uint64_t{row + 1} * b.mcusPerRow : to;
        const uint64_t visible = row < b.firstRow ? rowEnd
                                                  : (column < b.firstColumn ? m - column + b.firstColumn : m);
        if (m < visible) {
            // Overwritten later in the frame: decoded for the bits it takes only.
            const uint64_t stop = visible < rowEnd ? visible : rowEnd;
            if (live) live = skipMcus(b, state, stop - m);
            m = stop;
            continue;
        }
        uint32_t n = sink.room();
        if (uint64_t{n} > rowEnd - m) n = uint32_t(rowEnd - m);
        JpegCoefficientBlock* blocks = sink.blocks();
        const uint32_t got = live ? decodeJpegMcus(b.scan, state, n, blocks, true) : 0;
        if (got < n) {
            live = false;
            flatMcus(blocks + uint64_t{got} * b.blocks, uint64_t{n - got} * b.blocks);
        }
        sink.take(n, row, uint32_t(m % b.mcusPerRow));
        m += n;
    }
    return live;
}

// Transforms and stores each run at once.
struct StoreSink {
    static constexpr uint32_t kMcus = 8;
    const BandContext& b;
    JpegCoefficientBlock run[kMcus * kJpegMaxBlocksPerMcu];
    uint32_t room() const { return kMcus; }
    JpegCoefficientBlock* blocks() { return run; }
    void take(uint32_t n, uint32_t row, uint32_t column) {
        for (uint32_t i = 0; i < n; ++i) storeMcu(b, run + i * b.blocks, row, column + i);
    }
};

JpegEntropyState openInterval(const uint8_t* from, const uint8_t* end, int32_t interval) {
    JpegEntropyState state{};
    state.reader = JpegBitReader{from, 0, 0, end, 0};
    state.countdown = interval;
    return state;
}

// ---- Bands from restart markers ---------------------------------------------------------

// The visible MCU rows that land on pixel rows [16 y0, 16 y1): a window of at
// most one output height of rows, so at most two runs.
void decodeRestartBand(const BandContext& b, uint32_t y0, uint32_t y1) {
    const JpegDecoderState& st = *b.st;
    const uint32_t first = y0 * 16 / b.mcuHeight, end = y1 * 16 / b.mcuHeight;
    const uint64_t interval = uint64_t(st.restartInterval);
    StoreSink sink{b, {}};
    for (uint32_t q = b.firstRow / b.imageRows; q <= (b.mcuRows - 1) / b.imageRows; ++q) {
        const uint64_t runStart = uint64_t{q} * b.imageRows + first, runEnd = uint64_t{q} * b.imageRows + end;
        const uint64_t ra = runStart > b.firstRow ? runStart : b.firstRow;
        const uint64_t rb = runEnd < b.mcuRows ? runEnd : b.mcuRows;
        for (uint64_t m = ra * b.mcusPerRow, stop = rb * b.mcusPerRow; m < stop;) {
            // Each interval from its own marker up to the next one.
            const uint64_t j = m / interval, intervalStart = j * interval;
            const uint64_t intervalEnd = intervalStart + interval < stop ? intervalStart + interval : stop;
            const uint8_t* from = st.streamStart + st.restartIndex[j] + (j > 0 ? 2 : 0);
            const uint8_t* to = j + 1 < uint64_t(st.indexCount) ? st.streamStart + st.restartIndex[j + 1] : st.streamEnd;
            JpegEntropyState state = openInterval(from, to, 0);
            const bool live = skipMcus(b, &state, m - intervalStart);
            decodeMcuRange(b, &state, m, intervalEnd, live, sink);
            m = intervalEnd;
        }
    }
}

// Every band takes units of tile rows in turn from one cursor until none is
// left, so that a band that starts late or runs on a slowed thread does not
// set the job's time; each unit is decoded once, whichever band takes it, so
// the bytes do not depend on the bands. A unit spans at least one restart
// interval, which bounds the entropy decoding skipped at its start to half
// of its work.
void decodeRestartUnits(const BandContext& b, uint32_t tileRows) {
    const JpegDecoderState& st = *b.st;
    auto* control = reinterpret_cast<JpegPipeline*>(reinterpret_cast<uint8_t*>(st.huffmanTables) + kJpegPipelineOffset);
    const uint64_t mcusPerTileRow = uint64_t{b.mcusPerRow} * (16 / b.mcuHeight);
    const uint64_t span = (uint64_t(st.restartInterval) + mcusPerTileRow - 1) / mcusPerTileRow;
    const uint32_t unit = span < tileRows ? uint32_t(span) : tileRows;
    const uint32_t units = (tileRows + unit - 1) / unit;
    for (;;) {
        const uint32_t u = atomicAdd32(&control->unitsClaimed, 1) - 1;
        if (u >= units) return;
        const uint32_t y0 = u * unit, y1 = y0 + unit < tileRows ? y0 + unit : tileRows;
        decodeRestartBand(b, y0, y1);
    }
}

// ---- One band, pipelined ------------------------------------------------------------------

struct Pipeline {
    const BandContext& b;
    JpegPipeline* control;
    uint8_t* ring;
    uint32_t chunks;      // ring slots
    uint64_t chunkBytes;

    JpegCoefficientBlock* slot(uint32_t chunk) const {
        return reinterpret_cast<JpegCoefficientBlock*>(ring + (chunk % chunks) * chunkBytes);
    }
    void transform(uint32_t chunk) const {
        const uint32_t s = chunk % chunks;
        const uint32_t n = atomicLoad32(&control->mcus[s]);
        const JpegCoefficientBlock* blocks = slot(chunk);
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t t = uint64_t{chunk} * kJpegChunkMcus + i;
            storeMcu(b, blocks + i * b.blocks, b.firstRow + uint32_t(t / b.visibleColumns),
                     b.firstColumn + uint32_t(t % b.visibleColumns));
        }
        atomicStore32(&control->done[s], chunk + 1);
    }
    // Transforms the oldest chunk nobody has taken; false when there is none.
    bool transformOne() const {
        uint32_t c = atomicLoad32(&control->claimed);
        while (c < atomicLoad32(&control->produced)) {
            if (__atomic_compare_exchange_n(&control->claimed, &c, c + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                transform(c);
                return true;
            }
        }
        return false;
    }
    void transformUntilFinished() const {
        for (uint32_t idle = 0;;) {
            if (transformOne()) {
                idle = 0;
                continue;
            }
            if (atomicLoad32(&control->finished) &&
                atomicLoad32(&control->claimed) >= atomicLoad32(&control->produced))
                return;
            wait(idle);
        }
    }
    static void wait(uint32_t& idle) {
        if (++idle < 256) {
            _mm_pause();
        } else {
            yieldThread();
            idle = 0;
        }
    }
};

// The entropy decoding's side: visible MCUs go straight into ring slots; a
// slot is reused once its chunk is transformed, by this band if nobody else
// has taken it yet, so the decoding never waits on a band that has not run.
struct RingSink {
    const Pipeline& pipe;
    uint32_t chunk = 0;
    uint32_t filled = 0;
    uint32_t idle = 0;

    void acquire() {
        const JpegPipeline* c = pipe.control;
        while (chunk >= pipe.chunks && atomicLoad32(&c->done[chunk % pipe.chunks]) != chunk - pipe.chunks + 1)
            if (!pipe.transformOne()) Pipeline::wait(idle);
    }
    uint32_t room() {
        if (filled == 0) acquire();
        return kJpegChunkMcus - filled;
    }
    JpegCoefficientBlock* blocks() { return pipe.slot(chunk) + filled * pipe.b.blocks; }
    void take(uint32_t n, uint32_t, uint32_t) {
        filled += n;
        if (filled == kJpegChunkMcus) publish();
    }
    void publish() {
        atomicStore32(&pipe.control->mcus[chunk % pipe.chunks], filled);
        atomicStore32(&pipe.control->produced, ++chunk);
        filled = 0;
    }
};

// A band other than the first waits this long for the first to start
// decoding, then leaves the work to it: bands may run one after another.
constexpr double kProducerWaitSeconds = 0.002;
// The transforms of a chunk take about as long as its entropy decoding, so a
// few bands keep up with it; the others leave rather than wait for work.
constexpr uint32_t kPipelineHelpers = 4;
// Outputs smaller than this many visible pixels decode in the first band
// alone: handing blocks over would cost more than it saves.
constexpr uint64_t kPipelinePixels = 512 * 512;

void decodeOneBand(const BandContext& b, uint32_t y0, bool pipelined) {
    const JpegDecoderState& st = *b.st;
    if (!pipelined) {
        if (y0 > 0) return;
        JpegEntropyState state = openInterval(st.cursor, st.streamEnd, st.restartInterval);
        StoreSink sink{b, {}};
        decodeMcuRange(b, &state, 0, b.mcus, true, sink);
        return;
    }
    const uint64_t chunkBytes = uint64_t{kJpegChunkMcus} * b.blocks * sizeof(JpegCoefficientBlock);
    auto* control = reinterpret_cast<JpegPipeline*>(reinterpret_cast<uint8_t*>(st.huffmanTables) + kJpegPipelineOffset);
    const Pipeline pipe{b, control, st.ring, st.ringChunks, chunkBytes};
    if (y0 == 0) {
        atomicStore32(&control->producer, 1);
        JpegEntropyState state = openInterval(st.cursor, st.streamEnd, st.restartInterval);
        RingSink sink{pipe};
        decodeMcuRange(b, &state, 0, b.mcus, true, sink);
        if (sink.filled) sink.publish();
        atomicStore32(&control->finished, 1);
    } else {
        const uint64_t start = performanceCounter();
        const uint64_t patience = static_cast<uint64_t>(kProducerWaitSeconds * static_cast<double>(performanceFrequency()));
        for (uint32_t idle = 0; !atomicLoad32(&control->producer);) {
            if (performanceCounter() - start > patience) return;
            Pipeline::wait(idle);
        }
        if (atomicAdd32(&control->helpers, 1) > kPipelineHelpers) return;
    }
    pipe.transformUntilFinished();
}

void runBand(const KernelTask* task) {
    const KernelJob* job = task->job;
    const JpegDecoderState& st = jobParams<JpegDecodeParams>(job)->state;
    const TiledImage* out = job->output;
    if (st.headerOnly || st.mcuRows <= 0 || st.mcusPerRow <= 0 || !st.stream) return;
    if (!st.huffmanTables || !st.quantTables || !st.restartIndex || !st.fastTables) return;
    // The stores need the image the set-up measured, in the stream's format.
    if (isNullImage(out) || !out->pixels || out->log2Width < 4 || out->log2Height < 4 ||
        out->log2Width != st.log2Width)
        return;
    const bool colour = st.componentCount == 3;
    if (colour && st.alpha) return;
    if (out->format != ((colour || st.alpha) ? PixelFormatRgba8 : PixelFormatL16)) return;
    if (colour) {
        const JpegComponent& c = st.components[0];
        if (c.horizontal < 1 || c.horizontal > 2 || c.vertical < 1 || c.vertical > 2) return;
    }
    if (tiledStepMasks(out->log2Width, out->log2Height).yMask != st.yMask) return;
    const uint32_t tileRows = 1u << (out->log2Height - 4);
    const uint32_t y0 = task->y0;
    const uint32_t y1 = task->y1 < tileRows ? task->y1 : tileRows;
    if (y0 >= y1) return;
    BandContext b;
    initBandContext(st, static_cast<uint8_t*>(out->pixels), out->log2Height, &b);
    if (st.restartBands) {
        decodeRestartUnits(b, tileRows);
        return;
    }
    // A band given the whole image has nobody to hand blocks to.
    const bool alone = y0 == 0 && y1 == tileRows;
    const uint64_t visible = uint64_t{b.visibleColumns} * b.mcuWidth * (b.mcuRows - b.firstRow) * b.mcuHeight;
    decodeOneBand(b, y0, !alone && st.ring && visible >= kPipelinePixels);
}
}  // namespace

void decodeJpegBand(KernelTask* task) {
    if (task->phase & KernelTaskPhaseInit) setupJpeg(task->job);
    if (task->phase & KernelTaskPhaseRunRange) runBand(task);
}

void registerKernelsFamily23() {
    KernelDescriptor* table = kernelFamilyTable(KernelFamilyJpegDecode);
    table[kDecodeJpegBandEntry] = KernelDescriptor{decodeJpegBand, {0, 0}};
}

}  // namespace quorvelin
