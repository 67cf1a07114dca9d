// Example host: loads a graph blob (by default the sample graph), sets its
// inputs from id=value arguments, renders every output and writes each one as
// a PNG file.
//
//   quorvelin_host [--blob FILE] [--out DIR] [--mips] [id=value ...]
//
// id=value sets the input with that id; several components are separated by
// commas. --mips writes every mip level, not only level 0.
#include <png.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorvelin.h"
#include "sample_graph.h"

namespace {

struct Options {
    std::string blobPath;
    std::string outDir = "out";
    bool allLevels = false;
    std::vector<std::pair<uint32_t, std::string>> inputs;
};

void progress(QuorvelinHandle*, uint32_t position, uint32_t range) {
    std::printf("  progress %u/%u\n", position, range);
}

void outputReady(QuorvelinHandle* handle, uint32_t index, void*) {
    OutputDesc desc{};
    quorvelinHandleGetOutputDesc(handle, index, &desc);
    std::printf("output %u (id %u) ready\n", index, desc.id);
}

float halfToFloat(uint16_t h) {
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
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return static_cast<uint8_t>(v * 255.0f + 0.5f);
}

struct HostFormat {
    uint32_t channels;     // 1 grey or 4 RGBA
    uint32_t bytesPerPixel;
    enum Kind { U8, U16, Half, Float } kind;
};

bool hostFormat(uint8_t code, HostFormat* f) {
    switch (code & 0x5F) {
        case 0x00: *f = {4, 4, HostFormat::U8}; return true;
        case 0x0C: *f = {1, 1, HostFormat::U8}; return true;
        case 0x10: *f = {4, 8, HostFormat::U16}; return true;
        case 0x1C: *f = {1, 2, HostFormat::U16}; return true;
        case 0x40: *f = {4, 16, HostFormat::Float}; return true;
        case 0x4C: *f = {1, 4, HostFormat::Float}; return true;
        case 0x50: *f = {4, 8, HostFormat::Half}; return true;
        case 0x5C: *f = {1, 2, HostFormat::Half}; return true;
        default:
            // Other codes (block-compressed) are raw RGBA 8-bit only when bits 0-1 are clear.
            if ((code & 3) == 0) {
                *f = {4, 4, HostFormat::U8};
                return true;
            }
            return false;
    }
}

// 8-bit and 16-bit data are written as they are; half and float are clamped to
// 0..1 and written as 8-bit.
bool writePng(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height, const HostFormat& f) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    const bool sixteen = f.kind == HostFormat::U16;
    const int colour = f.channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_GRAY;
    png_set_IHDR(png, info, width, height, sixteen ? 16 : 8, colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const uint32_t samples = width * f.channels;
    std::vector<uint8_t> row(samples * (sixteen ? 2 : 1));
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* src = pixels + static_cast<uint64_t>(y) * width * f.bytesPerPixel;
        for (uint32_t i = 0; i < samples; ++i) {
            switch (f.kind) {
                case HostFormat::U8: row[i] = src[i]; break;
                case HostFormat::U16: {
                    uint16_t v;
                    std::memcpy(&v, src + 2 * i, 2);
                    row[2 * i] = static_cast<uint8_t>(v >> 8);  // PNG is big-endian
                    row[2 * i + 1] = static_cast<uint8_t>(v);
                    break;
                }
                case HostFormat::Half: {
                    uint16_t v;
                    std::memcpy(&v, src + 2 * i, 2);
                    row[i] = toByte(halfToFloat(v));
                    break;
                }
                case HostFormat::Float: {
                    float v;
                    std::memcpy(&v, src + 4 * i, 4);
                    row[i] = toByte(v);
                    break;
                }
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

bool readFile(const std::string& path, std::vector<uint8_t>* bytes) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fseek(f, 0, SEEK_END);
    const long n = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    bytes->resize(n > 0 ? static_cast<size_t>(n) : 0);
    const bool ok = n >= 0 && std::fread(bytes->data(), 1, bytes->size(), f) == bytes->size();
    std::fclose(f);
    return ok;
}

bool parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--blob" && i + 1 < argc) {
            o->blobPath = argv[++i];
        } else if (a == "--out" && i + 1 < argc) {
            o->outDir = argv[++i];
        } else if (a == "--mips") {
            o->allLevels = true;
        } else if (a.find('=') != std::string::npos) {
            char* end = nullptr;
            const unsigned long id = std::strtoul(a.c_str(), &end, 10);
            if (end == a.c_str() || *end != '=') return false;
            o->inputs.emplace_back(static_cast<uint32_t>(id), a.substr(a.find('=') + 1));
        } else {
            return false;
        }
    }
    return true;
}

// Sets input `id` from a comma-separated list of numbers.
int setInput(QuorvelinHandle* handle, uint32_t id, const std::string& text) {
    HandleDesc hd{};
    quorvelinHandleGetDesc(handle, &hd);
    for (uint32_t i = 0; i < hd.inputCount; ++i) {
        InputDesc desc{};
        if (quorvelinHandleGetInputDesc(handle, i, &desc) != 0 || desc.id != id) continue;
        uint32_t words[4] = {0, 0, 0, 0};
        const bool isInt = desc.valueType == ValueTypeInt || desc.valueType >= ValueTypeInt2;
        size_t pos = 0;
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
        return quorvelinHandlePushSetInput(handle, 0, i, static_cast<int32_t>(desc.valueType), words, nullptr);
    }
    std::fprintf(stderr, "no input with id %u\n", id);
    return ErrorCodeIndexOutOfRange;
}

int writeTexture(const Options& o, uint32_t id, const TextureDesc& tex) {
    HostFormat f;
    if (!hostFormat(tex.format, &f)) {
        std::printf("output id %u: host format 0x%02X is not viewable as PNG\n", id, tex.format);
        return 0;
    }
    const uint8_t* level = static_cast<const uint8_t*>(tex.pixels);
    uint32_t w = tex.width, h = tex.height;
    const uint32_t levels = o.allLevels ? tex.mipCount : 1;
    for (uint32_t k = 0; k < levels; ++k) {
        const std::string path = o.outDir + "/output" + std::to_string(id) + "_level" + std::to_string(k) + ".png";
        if (!writePng(path, level, w, h, f)) {
            std::fprintf(stderr, "could not write %s\n", path.c_str());
            return 1;
        }
        std::printf("  wrote %s (%ux%u)\n", path.c_str(), w, h);
        level += static_cast<uint64_t>(w) * h * f.bytesPerPixel;
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parseOptions(argc, argv, &o)) {
        std::fprintf(stderr, "usage: %s [--blob FILE] [--out DIR] [--mips] [id=value ...]\n", argv[0]);
        return 2;
    }
    VersionInfo version{};
    quorvelinGetCurrentVersionImpl(&version, 0x10009);
    std::printf("quorvelin %u.%u.%u (%s), blob format %u\n", version.major, version.minor, version.patch,
                version.buildDate, version.formatVersion);

    QuorvelinContext* context = nullptr;
    int rc = quorvelinContextInit(&context);
    if (rc != 0) {
        std::fprintf(stderr, "context creation failed with code %d\n", rc);
        return 1;
    }
    quorvelinContextSetCallback(context, ContextCallbackProgress, reinterpret_cast<void*>(&progress));
    quorvelinContextSetCallback(context, ContextCallbackOutputReady, reinterpret_cast<void*>(&outputReady));

    quorvelin::blobwriter::Blob blob;
    if (o.blobPath.empty()) {
        blob = sample::buildSampleGraph();
    } else {
        std::vector<uint8_t> bytes;
        if (!readFile(o.blobPath, &bytes)) {
            std::fprintf(stderr, "could not read %s\n", o.blobPath.c_str());
            quorvelinContextRelease(context);
            return 1;
        }
        blob = quorvelin::blobwriter::Blob(bytes.data(), bytes.size());  // 16-byte aligned copy
    }

    QuorvelinHandle* handle = nullptr;
    rc = quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr);
    if (rc != 0) {
        std::fprintf(stderr, "loading the graph failed with code %d\n", rc);
        quorvelinContextRelease(context);
        return 1;
    }
    HandleDesc hd{};
    quorvelinHandleGetDesc(handle, &hd);
    std::printf("graph: %u outputs, %u inputs\n", hd.outputCount, hd.inputCount);

    int status = 0;
    for (const auto& [id, value] : o.inputs)
        if (setInput(handle, id, value) != 0) status = 1;
    // Every output, rendered on this thread; Start returns when all are done.
    rc = quorvelinHandlePushOutputs(handle, 0, nullptr, 0, nullptr);
    if (rc == 0) rc = quorvelinHandleStart(handle, 0);
    if (rc != 0) {
        std::fprintf(stderr, "rendering failed with code %d\n", rc);
        status = 1;
    }

    mkdir(o.outDir.c_str(), 0755);
    for (uint32_t i = 0; i < hd.outputCount && rc == 0; ++i) {
        OutputDesc desc{};
        quorvelinHandleGetOutputDesc(handle, i, &desc);
        if (desc.format == 0xFF) {
            uint32_t words[4] = {0, 0, 0, 0};
            if (quorvelinHandleGetOutputs(handle, GetOutputsFlagValue, i, 1, words) == 0) {
                float f[4];
                std::memcpy(f, words, sizeof f);
                std::printf("output id %u: value %g %g %g %g\n", desc.id, f[0], f[1], f[2], f[3]);
            }
            continue;
        }
        TextureDesc tex{};
        const int got = quorvelinHandleGetOutputs(handle, 0, i, 1, &tex);
        if (got != 0) {
            std::fprintf(stderr, "output id %u: not delivered (code %d)\n", desc.id, got);
            status = 1;
            continue;
        }
        std::printf("output id %u: %ux%u, format 0x%02X, %u levels\n", desc.id, tex.width, tex.height, tex.format,
                    tex.mipCount);
        if (writeTexture(o, desc.id, tex) != 0) status = 1;
        quorvelinContextTextureRelease(context, &tex);
    }
    std::printf("pictures are in %s/\n", o.outDir.c_str());
    quorvelinHandleRelease(handle);
    quorvelinContextRelease(context);
    return status;
}
