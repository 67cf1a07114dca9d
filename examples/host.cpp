// Example host: loads a graph blob (by default the sample graph), sets its
// inputs, renders every output and writes each image output as PNG files
// with an index.html contact sheet beside them.
//
//   quorvelin_host [--blob FILE] [--out DIR] [--mips] [--save-blob FILE] [id=value ...]
//
// id=value sets the input with that id; several components are separated by
// commas. --mips writes every mip level, not only level 0. --save-blob writes
// the sample graph's blob to FILE and renders nothing. Block-compressed
// outputs are decoded (with libsquish) for their PNG files.
#include <png.h>
#include <squish.h>
#include <sys/stat.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvelin.h"
#include "sample_graph.h"

namespace {

// Takes a graph from blob to browsable files in one pass. After parsing its options, main builds
// or reads the blob, creates the context and then the handle, pushes input values, renders
// everything with one synchronous start, and then fetches, writes and gives back the outputs one
// by one. Pixels go from a TextureDesc through hostFormat, which picks the layout, to
// writeLevelPng and on to writePngRows. Failures before rendering mostly end the program at once;
// a refused input or a failed output only sets the exit status, and the rest carries on.
struct Options {
    // Empty means the built-in sample graph is used.
    std::string blobPath;
    std::string outDir = "out";
    std::string saveBlobPath;
    bool allLevels = false;
    // Values stay text here, because whether to read them as integers or floats is known only once
    // the graph is loaded and setInput can see the input's type.
    std::vector<std::pair<uint32_t, std::string>> inputs;
};

// ---- Progress: one line on stderr, once a render has run half a second ----

double seconds() {
    timespec t;
    // The monotonic clock does not jump when the system time is changed. Its zero point is
    // arbitrary, so only differences between two calls mean anything.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct RenderClock {
    double start = 0.0;
    double lastLine = 0.0;
    bool printed = false;
};
// Global because the progress callback gets no pointer of the host's own. main resets it just
// before the render, and reads printed afterwards to decide whether a progress line has to be
// closed.
RenderClock renderClock;

// Called by the render loop before each compute step, on the thread that
// runs it (here the main thread: the render is synchronous).
void progress(QuorvelinHandle*, uint32_t position, uint32_t range) {
    const double now = seconds();
    const double elapsed = now - renderClock.start;
    // Short renders print nothing, and longer ones at most about ten lines a second: calls at 0.52
    // s, 0.58 s and 0.63 s print, skip and print. lastLine starts at 0, far behind the clock, so
    // the first call past half a second is normally let through.
    if (elapsed < 0.5 || now - renderClock.lastLine < 0.1) return;
    renderClock.lastLine = now;
    renderClock.printed = true;
    // The carriage return rewrites the same terminal line, and the trailing spaces cover what a
    // longer earlier text left behind. The comparison keeps the unsigned difference from wrapping
    // when position has reached range.
    std::fprintf(stderr, "\rrendering: %u nodes to go, %.1f s   ", range > position ? range - position : 0, elapsed);
}

// ---- Pixels to PNG ----

float halfToFloat(uint16_t h) {
    // Splits the half into 1 sign, 5 exponent and 10 mantissa bits. Exponent 0 holds zero and the
    // subnormals, in steps of 2^-24; exponent 31 holds infinity and NaN. Otherwise the hidden bit
    // 1024 is added and the scale is 2^(exponent - 25): 0x3800 has exponent 14 and mantissa 0, so
    // it gives 1024 x 2^-11 = 0.5.
    const uint32_t sign = (h >> 15) & 1, exponent = (h >> 10) & 31, mantissa = h & 1023;
    float v;
    if (exponent == 0)
        v = std::ldexp(static_cast<float>(mantissa), -24);
    else if (exponent == 31)
        v = mantissa ? NAN : INFINITY;
    else
        v = std::ldexp(static_cast<float>(mantissa | 1024), static_cast<int>(exponent) - 25);
    return sign ? -v : v;
}

uint8_t toByte(float v) {
    // Written as a negated test so that NaN, which fails every comparison, also ends up as 0;
    // converting NaN to an integer would be undefined.
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    // Adding 0.5 before the cut rounds to nearest: 0.5 becomes 127.5 + 0.5 = 128. Values of 1 and
    // above have already returned, so the result fits a byte.
    return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

// How a host format code is laid out, as far as this host can show it.
struct HostFormat {
    const char* name;
    uint32_t channels;  // 1 grey or 4 RGBA
    uint32_t bytes;     // per pixel, or per 4 x 4 block
    // Decides how writeLevelPng reads the data, and whether levelBytes counts pixels or blocks.
    enum Kind { U8, U16, Half, Float, Block } kind;
    // Zero for the other kinds. The BC4 and BC5 values are not passed on to libsquish; they select
    // decodeChannelBlocks.
    int squishFlags;  // block formats
};

HostFormat hostFormat(uint8_t code) {
    // The mask drops bits 0x20 and 0x80 before matching, so codes that differ only in those share
    // a layout: 0x2C & 0x5F = 0x0C is shown as grey 8-bit.
    switch (code & 0x5F) {
        case 0x00: return {"RGBA 8-bit", 4, 4, HostFormat::U8, 0};
        case 0x01: return {"BC1", 4, 8, HostFormat::Block, squish::kDxt1};
        case 0x05: case 0x09: return {"BC2", 4, 16, HostFormat::Block, squish::kDxt3};
        case 0x0C: return {"grey 8-bit", 1, 1, HostFormat::U8, 0};
        case 0x0D: case 0x11: return {"BC3", 4, 16, HostFormat::Block, squish::kDxt5};
        case 0x10: return {"RGBA 16-bit", 4, 8, HostFormat::U16, 0};
        // BC5 and BC4 give four channels although their blocks hold two and one, because they are
        // expanded to RGBA before they are written.
        case 0x15: return {"BC5", 4, 16, HostFormat::Block, squish::kBc5};
        case 0x19: return {"BC4", 4, 8, HostFormat::Block, squish::kBc4};
        case 0x1C: return {"grey 16-bit", 1, 2, HostFormat::U16, 0};
        case 0x40: return {"RGBA float", 4, 16, HostFormat::Float, 0};
        case 0x4C: return {"grey float", 1, 4, HostFormat::Float, 0};
        case 0x50: return {"RGBA half", 4, 8, HostFormat::Half, 0};
        case 0x5C: return {"grey half", 1, 2, HostFormat::Half, 0};
        default:
            // Other raw codes are written as RGBA 8-bit (the engine never
            // writes an output of any other kind of code).
            return {"RGBA 8-bit", 4, 4, HostFormat::U8, 0};
    }
}

// Rows of 8-bit or 16-bit samples to a PNG file.
bool writePngRows(const std::string& path, const std::vector<uint8_t>& samples, uint32_t width, uint32_t height,
                  uint32_t channels, bool sixteen) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // With no error handlers installed, libpng reports a failure by jumping back to this setjmp,
    // which then returns nonzero and reaches the cleanup. png and info are assigned before it, so
    // they are still valid after the jump. Keep objects with destructors out of the code below,
    // since the jump would skip them.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, sixteen ? 16 : 8, channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The caller must supply rowBytes x height bytes with no padding between rows. A 16-bit RGBA
    // row of 4096 pixels takes 4096 x 4 x 2 = 32768 bytes.
    const size_t rowBytes = size_t{width} * channels * (sixteen ? 2 : 1);
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, samples.data() + y * rowBytes);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered data may reach the disk only at the close, so a failure here counts as a failed
    // write.
    return std::fclose(file) == 0;
}

// The 4 x 4 blocks of a BC4 (one channel) or BC5 (two) level as RGBA:
// BC4 as grey, BC5 as red and green. Each channel block has the layout of a
// BC3 block's alpha half, which is how libsquish decodes it (its own BC4 and
// BC5 paths read the blocks as BC1).
void decodeChannelBlocks(const uint8_t* blocks, uint32_t width, uint32_t height, uint32_t channels,
                         std::vector<uint8_t>* rgba) {
    // Partial blocks count as whole ones: a width of 10 gives 3 columns.
    const uint32_t columns = (width + 3) / 4, rows = (height + 3) / 4;
    for (uint32_t by = 0; by < rows; ++by)
        for (uint32_t bx = 0; bx < columns; ++bx) {
            // Blocks lie row by row, 8 bytes per channel. In a BC5 level 10 pixels wide, block (1,
            // 2) starts at (2 x 3 + 1) x 16 = byte 112.
            const uint8_t* block = blocks + (uint64_t{by} * columns + bx) * 8 * channels;
            uint8_t decoded[2][64];
            for (uint32_t c = 0; c < channels; ++c) {
                // Only the alpha half is filled in. The colour half stays zero and its decoded
                // result is ignored, as the loop below reads just the fourth byte of each decoded
                // pixel.
                uint8_t bc3[16] = {};
                std::memcpy(bc3, block + 8 * c, 8);
                squish::Decompress(decoded[c], bc3, squish::kDxt5);
            }
            for (uint32_t i = 0; i < 16; ++i) {
                const uint32_t x = 4 * bx + i % 4, y = 4 * by + i / 4;
                // Edge blocks reach past a level whose side is not a multiple of 4; a 2 x 2 level
                // still has one whole block. Without this check those pixels would land in the
                // next row or beyond the buffer.
                if (x >= width || y >= height) continue;
                uint8_t* p = &(*rgba)[(uint64_t{y} * width + x) * 4];
                const uint8_t first = decoded[0][4 * i + 3];
                p[0] = first;
                // The second decoded block exists only for two channels, so a single channel is
                // repeated as grey and never reads it.
                p[1] = channels == 1 ? first : decoded[1][4 * i + 3];
                p[2] = channels == 1 ? first : 0;
                p[3] = 255;
            }
        }
}

// One level in PNG sample order: 8-bit and 16-bit data as they are (16-bit
// big-endian), half and float clamped to 0..1 as 8-bit, blocks decoded.
bool writeLevelPng(const std::string& path, const uint8_t* level, uint32_t width, uint32_t height,
                   const HostFormat& f) {
    std::vector<uint8_t> samples;
    if (f.kind == HostFormat::Block) {
        samples.resize(size_t{width} * height * 4);
        if (f.squishFlags == squish::kBc4 || f.squishFlags == squish::kBc5)
            decodeChannelBlocks(level, width, height, f.squishFlags == squish::kBc4 ? 1 : 2, &samples);
        else
            squish::DecompressImage(samples.data(), static_cast<int>(width), static_cast<int>(height), level,
                                    f.squishFlags);
        return writePngRows(path, samples, width, height, 4, false);
    }
    // Counts samples, not bytes; only 16-bit samples take two bytes in the PNG, whatever their
    // size in the source.
    const size_t count = size_t{width} * height * f.channels;
    const bool sixteen = f.kind == HostFormat::U16;
    samples.resize(count * (sixteen ? 2 : 1));
    for (size_t i = 0; i < count; ++i) {
        switch (f.kind) {
            case HostFormat::U8: samples[i] = level[i]; break;
            // Swaps the two bytes of each sample: 0x1234, held as 34 12, is written as 12 34, the
            // order PNG requires.
            case HostFormat::U16: samples[2 * i] = level[2 * i + 1], samples[2 * i + 1] = level[2 * i]; break;
            case HostFormat::Half: {
                uint16_t v;
                // Copied out bytewise, so the level's address need not be aligned for the type.
                std::memcpy(&v, level + 2 * i, 2);
                samples[i] = toByte(halfToFloat(v));
                break;
            }
            case HostFormat::Float: {
                float v;
                std::memcpy(&v, level + 4 * i, 4);
                samples[i] = toByte(v);
                break;
            }
            case HostFormat::Block: break;
        }
    }
    return writePngRows(path, samples, width, height, f.channels, sixteen);
}

// Bytes of one level as the engine lays out a texture: packed rows, block
// formats in whole 4 x 4 blocks.
uint64_t levelBytes(uint32_t width, uint32_t height, const HostFormat& f) {
    // Both sides round up to whole blocks: a 5 x 5 BC1 level takes 2 x 2 x 8 = 32 bytes, and a 1 x
    // 1 level still takes 8. The 64-bit first factor keeps large levels from overflowing.
    if (f.kind == HostFormat::Block) return uint64_t{(width + 3) / 4} * ((height + 3) / 4) * f.bytes;
    return uint64_t{width} * height * f.bytes;
}

// The contact sheet spells out the level 0 name itself, so a change to this pattern has to be made
// in writeContactSheet too.
std::string levelPath(const Options& o, uint32_t id, uint32_t level) {
    return o.outDir + "/output" + std::to_string(id) + "_level" + std::to_string(level) + ".png";
}

int writeTexture(const Options& o, uint32_t id, const TextureDesc& tex) {
    const HostFormat f = hostFormat(tex.format);
    const uint8_t* level = static_cast<const uint8_t*>(tex.pixels);
    uint32_t w = tex.width, h = tex.height;
    const uint32_t levels = o.allLevels ? tex.mipCount : 1;
    // Levels follow one another in memory without gaps, so the pointer moves on by the size of the
    // level just written, before width and height are halved. A side stops at 1: 8 x 2 goes to 4 x
    // 1, 2 x 1 and 1 x 1. The first failed write ends the texture, and the caller still has to
    // release it.
    for (uint32_t k = 0; k < levels; ++k) {
        const std::string path = levelPath(o, id, k);
        if (!writeLevelPng(path, level, w, h, f)) {
            std::fprintf(stderr, "could not write %s\n", path.c_str());
            return 1;
        }
        level += levelBytes(w, h, f);
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
    }
    return 0;
}

// ---- The contact sheet ----

struct SheetEntry {
    uint32_t id = 0;
    std::string kind, caption, format, size, levels, value;
    // Chooses between the picture and the text in value; numeric outputs leave it false.
    bool image = false;
};

std::string htmlEscape(const std::string& s) {
    std::string out;
    // Works character by character from the source text, so the ampersands of entities already
    // written to the result are not escaped again.
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

bool writeContactSheet(const Options& o, const std::vector<SheetEntry>& entries) {
    const std::string path = o.outDir + "/index.html";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    // This text is a printf format, so each percent sign meant for the style sheet has to be
    // doubled.
    std::fprintf(f,
                 "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                 "<title>Quorvelin outputs</title>\n<style>\n"
                 "body { font: 14px sans-serif; background: #222; color: #ddd; margin: 16px; }\n"
                 "main { display: grid; grid-template-columns: repeat(auto-fill, 220px); gap: 12px; }\n"
                 "figure { margin: 0; background: #333; padding: 8px; }\n"
                 "img { width: 204px; height: 204px; object-fit: contain; background: "
                 "repeating-conic-gradient(#555 0 25%%, #444 0 50%%) 0 0 / 16px 16px; }\n"
                 ".value { width: 204px; height: 204px; display: flex; align-items: center; justify-content: center; "
                 "font: 18px monospace; background: #2a2a2a; }\n"
                 "figcaption b { color: #fff; }\n"
                 "</style>\n</head>\n<body>\n<h1>Quorvelin outputs</h1>\n<main>\n");
    for (const SheetEntry& e : entries) {
        std::fprintf(f, "<figure id=\"output%u\">\n", e.id);
        // The picture is linked by a path relative to index.html, so the output directory can be
        // moved as a whole. Level 0 is shown even when all levels were written.
        if (e.image)
            std::fprintf(f, "<img src=\"output%u_level0.png\" alt=\"output %u\">\n", e.id, e.id);
        else
            std::fprintf(f, "<div class=\"value\">%s</div>\n", htmlEscape(e.value).c_str());
        std::fprintf(f, "<figcaption><b>id %u</b> &middot; %s<br>%s<br>%s &middot; %s &middot; %s</figcaption>\n",
                     e.id, htmlEscape(e.kind).c_str(), htmlEscape(e.caption).c_str(), htmlEscape(e.format).c_str(),
                     htmlEscape(e.size).c_str(), htmlEscape(e.levels).c_str());
        std::fprintf(f, "</figure>\n");
    }
    std::fprintf(f, "</main>\n</body>\n</html>\n");
    return std::fclose(f) == 0;
}

// ---- Inputs ----

bool writeFile(const std::string& path, const uint8_t* bytes, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes, 1, size, f) == size;
    // The close comes first in the expression, so the file is closed even after a short write.
    return std::fclose(f) == 0 && ok;
}

bool parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last without its value matches none of these branches. It has no equals
        // sign either, so it ends in the false return and the usage text.
        if (a == "--blob" && i + 1 < argc) {
            o->blobPath = argv[++i];
        } else if (a == "--out" && i + 1 < argc) {
            o->outDir = argv[++i];
        } else if (a == "--save-blob" && i + 1 < argc) {
            o->saveBlobPath = argv[++i];
        } else if (a == "--mips") {
            o->allLevels = true;
        } else if (a.find('=') != std::string::npos) {
            char* end = nullptr;
            const unsigned long id = std::strtoul(a.c_str(), &end, 10);
            // The number must be present and must run right up to the equals sign: 12=0.5,1 gives
            // id 12 and the text 0.5,1, while =1 and 12x=1 are refused. An empty value such as 12=
            // is accepted, and setInput reads it as 0.
            if (end == a.c_str() || *end != '=') return false;
            o->inputs.emplace_back(static_cast<uint32_t>(id), a.substr(a.find('=') + 1));
        } else {
            return false;
        }
    }
    return true;
}

// The index of the input with this id; false when the graph has none.
bool findInput(QuorvelinHandle* handle, uint32_t id, uint32_t* index, InputDesc* desc) {
    HandleDesc hd{};
    quorvelinHandleGetDesc(handle, &hd);
    // Users name inputs by id while the engine's calls take an index, hence the search. Each probe
    // overwrites desc, so its contents belong to the wanted input only when the result is true.
    for (uint32_t i = 0; i < hd.inputCount; ++i)
        if (quorvelinHandleGetInputDesc(handle, i, desc) == 0 && desc->id == id) {
            *index = i;
            return true;
        }
    return false;
}

// Sets input `id` from a comma-separated list of numbers.
int setInput(QuorvelinHandle* handle, uint32_t id, const std::string& text) {
    uint32_t index = 0;
    InputDesc desc{};
    if (!findInput(handle, id, &index, &desc)) {
        std::fprintf(stderr, "no input with id %u\n", id);
        return ErrorCodeIndexOutOfRange;
    }
    // Four 32-bit words hold integers or floats alike, as raw bits. Components missing from the
    // text stay 0.
    uint32_t words[4] = {0, 0, 0, 0};
    const bool isInt = desc.valueType == ValueTypeInt || desc.valueType >= ValueTypeInt2;
    size_t pos = 0;
    // Reads up to four parts and ignores later ones. For 0.5,1 the first comma is at 3, so pos
    // becomes 4; the second part has no comma and ends the loop. The bound includes text.size(),
    // so a trailing comma or an empty text yields one more part, which parses as 0.
    for (int k = 0; k < 4 && pos <= text.size(); ++k) {
        const size_t comma = text.find(',', pos);
        const std::string part = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (isInt) {
            const int32_t v = static_cast<int32_t>(std::strtol(part.c_str(), nullptr, 10));
            std::memcpy(&words[k], &v, 4);
        } else {
            const float v = std::strtof(part.c_str(), nullptr);
            std::memcpy(&words[k], &v, 4);
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return quorvelinHandlePushSetInput(handle, 0, index, static_cast<int32_t>(desc.valueType), words, nullptr);
}

// What the host gives the sample graph: the font of its first text output,
// and a 320 x 200 RGB picture (not a power of two: the engine stretches it).
struct SampleInputs {
    // Storage behind the pushed values. pictureDesc points into picture, so neither may be resized
    // or destroyed while the handle can still use the image; main keeps this object until after
    // the handle is released.
    std::vector<uint8_t> font;
    std::vector<uint8_t> picture;
    InputImageDesc pictureDesc{};
};

int pushSampleInputs(QuorvelinHandle* handle, SampleInputs* s) {
    int status = 0;
    uint32_t index = 0;
    InputDesc desc{};
    // An unreadable font is not a failure: status stays 0 and the picture is still set. Only a
    // value the engine refuses makes the result 1.
    if (!sample::readFile(sample::kSansFontPath, &s->font)) {
        std::fprintf(stderr, "cannot read %s: the text output shows its background only\n", sample::kSansFontPath);
    } else if (findInput(handle, sample::kFontInput, &index, &desc)) {
        // The engine copies the font bytes; the host may free them afterwards.
        const FontValue font{s->font.data(), static_cast<uint32_t>(s->font.size()), 0};
        const int rc = quorvelinHandlePushSetInput(handle, 0, index, ValueTypeFont, &font, nullptr);
        if (rc != 0) std::fprintf(stderr, "font input refused with code %d\n", rc), status = 1;
    }
    if (findInput(handle, sample::kPictureInput, &index, &desc)) {
        constexpr uint32_t kWidth = 320, kHeight = 200;
        // Rows are packed, three bytes a pixel: 320 x 200 x 3 = 192000 bytes.
        s->picture.resize(kWidth * kHeight * 3);
        for (uint32_t y = 0; y < kHeight; ++y)
            for (uint32_t x = 0; x < kWidth; ++x) {
                uint8_t* p = &s->picture[(y * kWidth + x) * 3];
                const float dx = x - 160.0f, dy = y - 100.0f;
                // Squared distances save a root. The disc has radius 70 around (160, 100): x = 229
                // on the middle row gives 4761, inside, and x = 230 gives 4900, just outside.
                const bool disc = dx * dx + dy * dy < 70.0f * 70.0f;
                // Red grows with x and green with y; the product is taken before the division, so
                // x = 319 gives 81345 / 320 = 254 and not 0.
                p[0] = disc ? 240 : static_cast<uint8_t>(x * 255 / kWidth);
                p[1] = disc ? 240 : static_cast<uint8_t>(y * 255 / kHeight);
                p[2] = disc ? 80 : 160;
            }
        // The image value is the descriptor's address: it and the pixels
        // must stay alive while the input holds them.
        s->pictureDesc.texture.pixels = s->picture.data();
        s->pictureDesc.width = kWidth;
        s->pictureDesc.height = kHeight;
        s->pictureDesc.format = HostPixelFormatRgb8;
        s->pictureDesc.mipCount = 1;
        const int rc = quorvelinHandlePushSetInput(handle, 0, index, ValueTypeImage, &s->pictureDesc, nullptr);
        if (rc != 0) std::fprintf(stderr, "picture input refused with code %d\n", rc), status = 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        std::fprintf(stderr, "usage: %s [--blob FILE] [--out DIR] [--mips] [--save-blob FILE] [id=value ...]\n",
                     argv[0]);
        return 2;
    }

    sample::SampleGraph graph;
    const bool useSample = o.blobPath.empty();
    // Saving always concerns the sample graph, so it is built for that even when --blob names
    // another file.
    if (useSample || !o.saveBlobPath.empty()) {
        if (!sample::buildSampleGraph(&graph)) return 1;
    }
    if (!o.saveBlobPath.empty()) {
        if (!writeFile(o.saveBlobPath, graph.blob.data(), graph.blob.size())) {
            std::fprintf(stderr, "could not write %s\n", o.saveBlobPath.c_str());
            return 1;
        }
        std::printf("sample graph blob written to %s (%zu bytes)\n", o.saveBlobPath.c_str(), graph.blob.size());
        return 0;
    }
    quorvelin::blobwriter::Blob blob;
    if (useSample) {
        blob = graph.blob;
    } else {
        std::vector<uint8_t> bytes;
        if (!sample::readFile(o.blobPath.c_str(), &bytes)) {
            std::fprintf(stderr, "could not read %s\n", o.blobPath.c_str());
            return 1;
        }
        blob = quorvelin::blobwriter::Blob(bytes.data(), bytes.size());  // 16-byte aligned copy
    }

    VersionInfo version{};
    quorvelinGetCurrentVersionImpl(&version, 0x10009);
    std::printf("quorvelin %u.%u.%u (%s), blob format %u\n", version.major, version.minor, version.patch,
                version.buildDate, version.formatVersion);

    QuorvelinContext* context = nullptr;
    int rc = quorvelinContextInitImpl(&context, nullptr, 0x10009, 0);
    if (rc != 0) {
        std::fprintf(stderr, "context creation failed with code %d\n", rc);
        return 1;
    }
    // The cast removes the function's type, so the compiler cannot check it: progress must keep
    // exactly the signature the engine calls.
    quorvelinContextSetCallback(context, ContextCallbackProgress, reinterpret_cast<void*>(&progress));

    QuorvelinHandle* handle = nullptr;
    rc = quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr);
    if (rc != 0) {
        std::fprintf(stderr, "loading the graph failed with code %d\n", rc);
        // Nothing owns the context automatically, so it has to be released by hand on this early
        // return. Later failures only set status and go on to the releases at the end.
        quorvelinContextRelease(context);
        return 1;
    }
    HandleDesc hd{};
    quorvelinHandleGetDesc(handle, &hd);
    std::printf("graph: %u outputs, %u inputs\n", hd.outputCount, hd.inputCount);

    int status = 0;
    SampleInputs sampleInputs;
    if (useSample) status |= pushSampleInputs(handle, &sampleInputs);
    // These follow the sample's own inputs, so a value given on the command line for the same id
    // is pushed last.
    for (const auto& [id, value] : o.inputs)
        if (setInput(handle, id, value) != 0) status = 1;

    // Every output, rendered on this thread; Start returns when all are done.
    renderClock = RenderClock{seconds(), 0.0, false};
    rc = quorvelinHandlePushOutputs(handle, 0, nullptr, 0, nullptr);
    // Start is skipped when the push fails, and rc then carries the push's code to the report
    // below.
    if (rc == 0) rc = quorvelinHandleStart(handle, 0);
    const double renderSeconds = seconds() - renderClock.start;
    // Returns to the start of the progress line; the empty string padded to 20 columns wipes what
    // is left of the longer text.
    if (renderClock.printed) std::fprintf(stderr, "\rrendering: done in %.1f s%20s\n", renderSeconds, "");
    if (rc != 0) {
        std::fprintf(stderr, "rendering failed with code %d\n", rc);
        status = 1;
    }
    std::printf("rendered in %.2f s\n", renderSeconds);

    // The result is ignored because an existing directory is fine. Other failures show up when the
    // first file cannot be opened.
    mkdir(o.outDir.c_str(), 0755);
    std::vector<SheetEntry> sheet;
    // After a failed render nothing is fetched, but the contact sheet is still written, with no
    // entries.
    for (uint32_t i = 0; i < hd.outputCount && rc == 0; ++i) {
        OutputDesc desc{};
        quorvelinHandleGetOutputDesc(handle, i, &desc);
        SheetEntry e;
        e.id = desc.id;
        // Stays a dash for graphs read from a file, which come with no descriptions.
        e.kind = "-";
        for (const sample::OutputInfo& info : graph.outputs)
            if (useSample && info.id == desc.id) e.kind = info.kind, e.caption = info.caption;
        if (desc.format == 0xFF) {
            // A numeric output: up to four components of its value type.
            uint32_t words[4] = {0, 0, 0, 0};
            // With the value flag the engine writes numbers into words; without it, as further
            // below, it fills a TextureDesc.
            const int got = quorvelinHandleGetOutputs(handle, GetOutputsFlagValue, i, 1, words);
            char text[96];
            if (desc.valueType <= ValueTypeFloat4) {
                float v[4];
                std::memcpy(v, words, sizeof v);
                // Relies on the float types being numbered from 0 in order of size, so type 2 has
                // three components. All four values are always passed, as printf ignores arguments
                // the format does not use.
                const uint32_t n = desc.valueType + 1;
                std::snprintf(text, sizeof text, n == 1 ? "%g" : n == 2 ? "%g, %g" : n == 3 ? "%g, %g, %g"
                                                                                            : "%g, %g, %g, %g",
                              v[0], v[1], v[2], v[3]);
            } else {
                // Integers are printed as four whatever the type; components it does not have show
                // the 0 set above.
                std::snprintf(text, sizeof text, "%d, %d, %d, %d", static_cast<int32_t>(words[0]),
                              static_cast<int32_t>(words[1]), static_cast<int32_t>(words[2]),
                              static_cast<int32_t>(words[3]));
            }
            if (got != 0) std::snprintf(text, sizeof text, "code %d", got);
            std::printf("output id %u: value %s\n", desc.id, text);
            e.value = text;
            e.format = "value";
            e.size = "-";
            e.levels = "-";
            sheet.push_back(e);
            continue;
        }
        TextureDesc tex{};
        const int got = quorvelinHandleGetOutputs(handle, 0, i, 1, &tex);
        // Nothing was delivered, so there is no texture to release and no entry for the sheet; the
        // next output is still tried.
        if (got != 0) {
            std::fprintf(stderr, "output id %u: not delivered (code %d)\n", desc.id, got);
            status = 1;
            continue;
        }
        const HostFormat f = hostFormat(tex.format);
        std::printf("output id %u: %ux%u, %s (0x%02X), %u level%s\n", desc.id, tex.width, tex.height, f.name,
                    tex.format, tex.mipCount, tex.mipCount == 1 ? "" : "s");
        // A failed write is only noted, so that the release below is reached in every case.
        if (writeTexture(o, desc.id, tex) != 0) status = 1;
        // The texture's memory is the host's now; it goes back through the context.
        quorvelinContextTextureRelease(context, &tex);
        char format[64], size[32], levels[32];
        std::snprintf(format, sizeof format, "%s (0x%02X)", f.name, tex.format);
        // The two escaped bytes are the multiplication sign in UTF-8, the encoding the page
        // declares.
        std::snprintf(size, sizeof size, "%u\xC3\x97%u", tex.width, tex.height);
        std::snprintf(levels, sizeof levels, tex.mipCount == 1 ? "%u level" : "%u levels", tex.mipCount);
        e.format = format;
        e.size = size;
        e.levels = levels;
        e.image = true;
        sheet.push_back(e);
    }
    if (!writeContactSheet(o, sheet)) {
        std::fprintf(stderr, "could not write %s/index.html\n", o.outDir.c_str());
        status = 1;
    }
    std::printf("pictures and index.html are in %s/\n", o.outDir.c_str());
    // The handle was created on the context, so it goes first.
    quorvelinHandleRelease(handle);
    quorvelinContextRelease(context);
    return status;
}
