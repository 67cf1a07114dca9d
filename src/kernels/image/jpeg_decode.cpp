#include "kernels/image/jpeg_decode.h"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "core/image.h"
#include "core/pixel_format.h"
#include "kernels/image/simd.h"
#include "kernels/kernel_job.h"

namespace quorvelin {

namespace {
constexpr uint32_t kMarkerSof0 = 0xC0, kMarkerDht = 0xC4, kMarkerDqt = 0xDB, kMarkerDri = 0xDD,
                   kMarkerSos = 0xDA, kMarkerEoi = 0xD9, kMarkerCom = 0xFE;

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

void parseHuffmanTables(const uint8_t* p, uint32_t n, HuffmanEntry* tables) {
    while (n >= 17) {
        const uint32_t b = p[0];
        if (b & 2) return;
        uint32_t symbols = 0;
        for (uint32_t l = 1; l <= 16; ++l) symbols += p[l];
        if (n < 17 + symbols) return;
        if (tables) {
            HuffmanEntry* table = tables + ((b | b >> 3) & 3) * uint64_t{kHuffmanLookupEntries};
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
}

void parseQuantTables(const uint8_t* p, uint32_t n, int32_t* tables) {
    for (uint32_t t = 0; t < n / 65; ++t, p += 65) {
        const uint32_t slot = p[0];
        if (slot >= kJpegQuantTables || !tables) continue;
        for (uint32_t k = 0; k < 64; ++k) tables[slot * 64 + jpegZigzagLayout[k]] = p[1 + k];
    }
}
}  // namespace

int32_t parseJpegHeaders(int32_t headerOnly, int32_t* widthOut, int32_t* heightOut, const uint8_t** cursor,
                         const uint8_t* end, int32_t* frameWidth, int32_t* frameHeight, int32_t* mcusPerRow,
                         int32_t* mcuRows, int32_t* restartInterval, int32_t* chromaHalved,
                         int32_t* componentCount, JpegComponent* components, int32_t* quantTables,
                         HuffmanEntry* huffmanTables) {
    const uint8_t* p = *cursor;
    if (end - p < 2 || p[0] != 0xFF || p[1] != 0xD8) return -1;
    p += 2;
    const FrameOut frame{frameWidth, frameHeight, mcusPerRow, mcuRows, chromaHalved, componentCount, components};
    for (;;) {
        *cursor = p;
        if (end - p < 2) return -1;
        const uint32_t code = p[1];
        const bool known = code == kMarkerSof0 || code == kMarkerDht || code == kMarkerDqt || code == kMarkerDri ||
                           code == kMarkerSos || (code >= 0xE0 && code <= 0xEF) || code == kMarkerCom;
        if (!known) return -1;
        // The segment, its length counting its own two bytes, inside the stream.
        if (end - p < 4) return -1;
        const uint32_t length = be16(p + 2);
        if (length < 2 || length > static_cast<uint64_t>(end - p) - 2) return -1;
        const uint8_t* segment = p + 4;
        const uint32_t n = length - 2;
        const uint8_t* next = p + 2 + length;
        if (code == kMarkerSof0) {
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
            parseHuffmanTables(segment, n, huffmanTables);
        } else if (code == kMarkerDqt) {
            parseQuantTables(segment, n, quantTables);
        } else if (code == kMarkerDri) {
            if (n >= 2) *restartInterval = static_cast<int32_t>(be16(segment));
        } else if (code == kMarkerSos) {
            const uint32_t count = n >= 1 ? segment[0] : 0;
            if (n < 4 + 2 * count) return -1;
            // A scan that does not name the frame's components with valid
            // tables is not decoded.
            bool usable = count == static_cast<uint32_t>(*componentCount) && count != 0;
            for (uint32_t i = 0; usable && i < count; ++i) {
                const uint32_t tables = segment[2 + 2 * i];
                if ((tables >> 4) > 1) usable = false;
                components[i].dcTable = static_cast<int32_t>(tables >> 4);
                components[i].acTable = static_cast<int32_t>((tables & 1) | 2);
            }
            if (!usable) {
                *mcusPerRow = 0;
                *mcuRows = 0;
            }
            const uint8_t* spectral = segment + 1 + 2 * count;
            if (spectral[0] == 0 && spectral[1] == 63 && spectral[2] == 0) *cursor = next;
            else *cursor = segment;
            return 0;
        }
        p = next;
    }
}

namespace {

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
    for (const uint8_t* p = st.cursor; st.streamEnd - p >= 2; ++p) {
        if (p[0] != 0xFF || p[1] == 0) continue;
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
    st.huffmanTables = workStorage<HuffmanEntry>(job->input1, kJpegHuffmanBytes);
    st.quantTables = workStorage<int32_t>(job->input2, kJpegQuantBytes);
    st.restartIndex = workStorage<uint32_t>(job->input3, kJpegRestartIndexBytes);
    st.frameWidth = st.frameHeight = 0;
    st.mcusPerRow = st.mcuRows = 0;
    st.restartInterval = 0;
    st.chromaHalved = 0;
    st.componentCount = 0;
    st.indexCount = 0;
    st.hasRestarts = 0;
    st.streamStart = st.stream;
    st.cursor = st.stream;
    if (!st.stream) {
        st.streamEnd = nullptr;
        return;
    }
    // A count reaching past the address space means no size: the stream's
    // own EOI ends it.
    uint64_t room = ~uintptr_t{0} - reinterpret_cast<uintptr_t>(st.stream);
    if (room > uint64_t{PTRDIFF_MAX}) room = PTRDIFF_MAX;
    const bool sized = st.byteCount != kJpegNoByteCount;
    st.streamEnd = st.stream + (st.byteCount < room ? st.byteCount : room);
    parseJpegHeaders(st.headerOnly, st.widthOut, st.heightOut, &st.cursor, st.streamEnd, &st.frameWidth,
                     &st.frameHeight, &st.mcusPerRow, &st.mcuRows, &st.restartInterval, &st.chromaHalved,
                     &st.componentCount, st.components, st.quantTables, st.huffmanTables);
    if (st.headerOnly) return;
    if (!sized) {
        for (const uint8_t* p = st.cursor; st.streamEnd - p >= 2; ++p)
            if (p[0] == 0xFF && p[1] == kMarkerEoi) {
                st.streamEnd = p + 2;
                break;
            }
    }
    st.hasRestarts = st.restartInterval > 0;
    if (st.hasRestarts && st.restartIndex) buildRestartIndex(st);
}

// ---- MCU rows ----------------------------------------------------------------------

struct McuTables {
    const HuffmanEntry* dc[3];
    const HuffmanEntry* ac[3];
    const int32_t* quant[3];
};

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

// More zero bytes fed than the buffer can hold unread: the MCUs from here on
// would decode padding, not the stream.
constexpr uint32_t kExhaustedOverrun = 4;

void decodeJpegMcuRows(const JpegDecoderState& st, const uint8_t* position, uint32_t firstRow, uint32_t endRow,
                       uint8_t* pixels, const McuTables& t) {
    JpegBitReader reader{position, 0, 0, st.streamEnd, 0};
    int32_t dc[3] = {0, 0, 0};
    const int32_t interval = st.restartInterval;
    int32_t countdown = interval;
    const bool colour = st.componentCount == 3;
    const uint32_t h0 = colour ? static_cast<uint32_t>(st.components[0].horizontal) : 1;
    const uint32_t v0 = colour ? static_cast<uint32_t>(st.components[0].vertical) : 1;
    const bool halved = st.chromaHalved != 0;
    McuBuffers b;
    for (uint32_t r = firstRow; r < endRow; ++r) {
        const uint32_t mcuY = 8 * v0 * r;
        StorePosition at{0, tiledYPart(mcuY, st.log2Width) & st.yMask};
        for (uint32_t i = 0; i < static_cast<uint32_t>(st.mcusPerRow); ++i) {
            if (reader.overrun > kExhaustedOverrun) return;
            at.xPart = tiledXPart(8 * h0 * i) & st.xMask;
            if (colour) {
                for (uint32_t by = 0; by < v0; ++by)
                    for (uint32_t bx = 0; bx < h0; ++bx)
                        decodeJpegBlock(&reader, t.dc[0], t.ac[0], t.quant[0], &dc[0], 8 * h0,
                                        b.luma + 64 * h0 * by + 8 * bx);
                decodeJpegBlock(&reader, t.dc[1], t.ac[1], t.quant[1], &dc[1], 8, b.cb);
                decodeJpegBlock(&reader, t.dc[2], t.ac[2], t.quant[2], &dc[2], 8, b.cr);
                storeColour(st, pixels, b, at, h0, v0, halved);
            } else {
                decodeJpegBlock(&reader, t.dc[0], t.ac[0], t.quant[0], &dc[0], 8, b.luma);
                storeGrey(st, pixels, b.luma, at, st.alpha != 0);
            }
            if (interval != 0 && --countdown == 0) {
                reader.count = static_cast<uint8_t>(reader.count & ~7u);
                jpegFill(&reader);
                reader.count = static_cast<uint8_t>(reader.count - 16);
                countdown = interval;
                dc[0] = dc[1] = dc[2] = 0;
            }
        }
    }
}

void runBand(const KernelTask* task) {
    const KernelJob* job = task->job;
    const JpegDecoderState& st = jobParams<JpegDecodeParams>(job)->state;
    const TiledImage* out = job->output;
    if (st.headerOnly || st.mcuRows <= 0 || st.mcusPerRow <= 0 || !st.stream) return;
    if (!st.huffmanTables || !st.quantTables || !st.restartIndex) return;
    // The stores need the image the set-up measured, in the stream's format.
    if (isNullImage(out) || !out->pixels || out->log2Width < 4 || out->log2Height < 4 ||
        out->log2Width != st.log2Width)
        return;
    const bool colour = st.componentCount == 3;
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
    const uint32_t rows = static_cast<uint32_t>(st.mcuRows);
    uint32_t firstRow = 0, endRow = rows;
    const uint8_t* position = st.cursor;
    if (st.hasRestarts) {
        firstRow = rows * y0 / tileRows;
        endRow = rows * y1 / tileRows;
        const uint32_t entry = static_cast<uint32_t>(st.indexCount) * y0 / tileRows;
        // Entry 0 is the first entropy-coded byte, the others markers.
        position = st.streamStart + st.restartIndex[entry] + (entry > 0 ? 2 : 0);
    } else if (y0 > 0) {
        return;
    }
    McuTables t{};
    const uint32_t count = colour ? 3 : 1;
    for (uint32_t c = 0; c < count; ++c) {
        const JpegComponent& k = st.components[c];
        t.dc[c] = st.huffmanTables + uint64_t(k.dcTable & 1) * kHuffmanLookupEntries;
        t.ac[c] = st.huffmanTables + uint64_t((k.acTable & 1) | 2) * kHuffmanLookupEntries;
        t.quant[c] = st.quantTables + 64 * (k.quantTable & 7);
    }
    decodeJpegMcuRows(st, position, firstRow, endRow, static_cast<uint8_t*>(out->pixels), t);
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
