// Writes the fuzzer's seed corpus: writer-made blobs holding every node type
// with constant, function-given and default parameters, the data their
// offsets name, and graph inputs of the pointer types.
#include <cstdio>
#include <jpeglib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "blob_writer.h"
#include "font_writer.h"
#include "host_image_input.h"
#include "node_builders.h"

using namespace quorvelin::blobwriter;

namespace {

// Number of flat colour nodes placed first in each blob of blobSeeds. They take node indices 0 to
// 2, so the first node a seed adds has index 3, which is also kInputs.
constexpr uint32_t kInputs = 3;

// Builds the part that graph seeds share. Node 0 is grey with a constant, node 1 is colour with a
// packed value and node 2 is grey with a function, each 16 by 16. Seeds refer to them by these
// indices, so reordering or inserting nodes here changes what every seed reads.
BlobWriter baseWriter() {
    BlobWriter w;
    // graphFunction() is given a label and no writer, so its result cannot follow this writer's
    // state; the code is therefore added here, ahead of everything else.
    w.graphFunctionCode();
    for (uint32_t i = 0; i < kInputs; ++i) {
        FlatColorNode f;
        f.color = i & 1;
        f.log2Width = f.log2Height = 4;
        f.fillColor = i == 2 ? Param::fromFunction(graphFunction("fn_vec1")) : Param::constant({0.5f});
        if (f.color && i != 2) f.fillColor = Param::packed(0x80402010);
        w.addNode(buildNode(f));
    }
    // The third field is the slot. Later nodes name these slots as bare numbers: 20 for a bitmap,
    // 22 for a text string and 24 for a font, so a change here must be made there too.
    w.addInput(InputSpec{1, 0, 16, true, {}});
    w.addInput(InputSpec{2, 5, 20, true, {}});
    w.addInput(InputSpec{3, 6, 22, true, {}});
    w.addInput(InputSpec{4, 7, 24, true, {}});
    w.initialFloat(16, 0.75f);
    w.addOutput(OutputSpec{7, 5, 0, 0, 0, kInputs});
    return w;
}

// Makes a blob whose records name offsets of its own resources.
template <class Make>
Blob withResources(Make make) {
    // Two passes, because an offset is known only after the layout is built. The first pass runs
    // with zero offsets just to learn where each resource lands, the second writes the real ones.
    // make must therefore add the same resources, of the same sizes and in the same order,
    // whatever offsets it is given.
    BlobOffsets first;
    make(std::vector<size_t>(16, 0)).build(&first);
    std::vector<size_t> r = first.resources;
    // Padded back to 16 entries so that r[i] can be read for any i below 16 in both passes, even
    // where the blob has fewer resources.
    r.resize(16, 0);
    return make(r).build();
}

Param fn(const char* label) { return Param::fromFunction(graphFunction(label)); }


// Returns the process's exit status. Files are named seed0, seed1 and so on in the order of the
// vector; the directory must exist already, and higher-numbered files left by a longer earlier run
// stay in place.
int writeSeeds(const std::vector<Blob>& seeds, const char* dir) {
    int written = 0;
    for (const Blob& b : seeds) {
        const std::string path = std::string(dir) + "/seed" + std::to_string(written++);
        FILE* f = std::fopen(path.c_str(), "wb");
        // A short write counts as failure too. The run stops at the first one and keeps the files
        // written before it.
        if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size()) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::fclose(f);
    }
    std::printf("%d seeds in %s\n", written, dir);
    return 0;
}

// Each round of the colour loop gives 14 blobs with one node after the base ones, then three blobs
// whose nodes need resources, so 34 blobs in all.
std::vector<Blob> blobSeeds() {
    std::vector<Blob> blobs;
    // For nodes that name no resource: the offsets are ignored and both passes of withResources
    // build the same blob. The lambda runs twice, so it must leave node intact.
    auto one = [&](auto node) {
        blobs.push_back(withResources([&](const std::vector<size_t>&) {
            BlobWriter w = baseWriter();
            w.addNode(buildNode(node));
            return w;
        }));
    };

    for (int color = 0; color < 2; ++color) {
        BlendNode b;
        b.color = color;
        b.background = 0;
        b.foreground = 1;
        b.mask = 2;
        b.mode = 5;
        b.opacity = fn("fn_copy_slots16");
        b.clipKind = 1;
        b.clipRect = {0, 0, 16384, 32767};
        b.sizeFunction = graphFunction("fn_size_from_value_area");
        one(b);
        AffineTransformNode a;
        a.color = color;
        a.input = 1;
        a.mipByte = 30;
        a.mipFunction = graphFunction("fn_vec0");
        a.matrixForm = 5;
        a.exponent6 = -2;
        a.exponent7 = 3;
        a.offsetForm = 1;
        a.offset = Param::constant({0.25f, 0.5f});
        a.borderForm = 3;
        // Packed values go to colour nodes only, here and in the other nodes; the grey variant
        // gets a single float or another form.
        a.border = color ? Param::packed(0xFF00FF00) : Param::code3();
        one(a);
        WarpNode wn;
        wn.color = color;
        wn.input0 = 0;
        wn.input1 = 2;
        wn.factors = Param::constant({2.0f, 0.5f});
        wn.skipped = std::array<uint32_t, 2>{1, 2};
        wn.intensity = fn("fn_vec2");
        one(wn);
        EmbossNode e;
        e.color = color;
        e.input0 = 1;
        e.input1 = 0;
        e.intensity = Param::constant({3.0f});
        e.highlight = color ? Param::packed(0x11223344) : Param::constant({0.7f});
        e.shadow = fn("fn_vec3");
        one(e);
        ControlBlurNode cb;
        cb.color = color;
        cb.input0 = 0;
        cb.input1 = 1;
        cb.angle = fn("fn_vec4");
        one(cb);
        BlurNode bl;
        bl.color = color;
        bl.input = 2;
        bl.intensity = Param::constant({4.0f});
        bl.fourValues = std::array<uint16_t, 4>{1, 2, 3, 4};
        one(bl);
        DirectionalBlurNode db;
        db.color = color;
        db.input = 0;
        db.factors = fn("fn_vec5");
        one(db);
        DirectionalWarpNode dw;
        dw.color = color;
        dw.input0 = 0;
        dw.input1 = 1;
        dw.intensity = fn("fn_vec6");
        one(dw);
        SharpenNode sh;
        sh.color = color;
        sh.input = 1;
        sh.intensity = Param::constant({0.5f});
        one(sh);
        LevelsNode l;
        l.color = color;
        l.input = 0;
        // Four components for a colour node, one for a grey one. The list types are spelled out
        // because a bare braced list cannot be an operand of ?:.
        l.inLow = Param::constant(color ? std::initializer_list<float>{0, 0, 0, 0} : std::initializer_list<float>{0});
        l.inHigh = fn("fn_vec7");
        l.midtone = Param::code3();
        one(l);
        ImageGradientMapNode ig;
        ig.color = color;
        ig.input0 = 0;
        ig.input1 = 1;
        ig.position = Param::constant({0.5f});
        one(ig);
        PixelFunctionNode p;
        p.color = color;
        p.function = graphFunction("fn_vec0");
        p.valueComponents = static_cast<uint8_t>(color ? 0 : 3);
        p.images = std::vector<uint32_t>{0, 2};
        p.seedFunction = graphFunction("fn_seed_step");
        one(p);
        DistanceNode d;
        d.color = color;
        d.input0 = 0;
        d.input1 = 1;
        d.metricByte = 7;
        d.metricFunction = graphFunction("fn_copy_slots16");
        one(d);
        FlatColorNode f;
        f.color = color;
        f.fillColor = fn("fn_nan");
        one(f);

        // r[0] and r[1] follow the order of the addResource calls below, not the order of the
        // nodes: the keys must be added first and the curve second.
        blobs.push_back(withResources([&](const std::vector<size_t>& r) {
            BlobWriter w = baseWriter();
            GradientMapNode g;
            g.color = color;
            g.input = 0;
            g.kind = 2;
            g.keyCount = 2;
            g.gradientArg = 0.5f;
            g.keysOffset = static_cast<uint32_t>(r[0]);
            // Sized as keyCount times 20 bytes, so raising keyCount needs a larger resource.
            w.addResource(std::vector<uint8_t>(2 * 20, 0x3F));
            w.addNode(buildNode(g));
            CurveNode c;
            c.color = color;
            c.input = 0;
            c.curveData = static_cast<uint32_t>(r[1]);
            w.addResource(curveData({{{0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}}, {}, {}, {}, {}}));
            w.addNode(buildNode(c));
            return w;
        }));
        // Four resources in this order: code points, font, shape list, JPEG streams. The first
        // three are named by offset through r[0] to r[2], the last by its index.
        blobs.push_back(withResources([&](const std::vector<size_t>& r) {
            BlobWriter w = baseWriter();
            TextNode t;
            t.color = color;
            t.alignment = 3;
            t.alignFunction = graphFunction("fn_copy_slots16");
            t.string = static_cast<uint32_t>(r[0]);
            t.font = static_cast<uint32_t>(r[1]);
            t.textColor = color ? Param::packed(0xFFFFFFFF) : Param::constant({1.0f});
            t.size = Param::constant({0.125f});
            w.addResource(codePointData({72, 105}));
            w.addResource(fontData(0x1234, {0, 1, 0, 0}));
            w.addNode(buildNode(t));
            TextNode s;
            s.color = color;
            // With the two FromSlot flags set, string and font hold graph input slots instead of
            // resource offsets, so this text node needs nothing from r.
            s.stringFromSlot = true;
            s.string = 22;
            s.fontFromSlot = true;
            s.font = 24;
            s.backgroundInput = 0;
            w.addNode(buildNode(s));
            VectorShapeNode v;
            v.color = color;
            v.commands = static_cast<uint32_t>(r[2]);
            ShapeList list;
            list.setColor(255, 0, 0).strip({{0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0.75f}, {0.75f, 0.75f}}).end();
            w.addResource(list.bytes);
            w.addNode(buildNode(v));
            BitmapNode b;
            b.color = color;
            b.fromInput = true;
            b.source = 20;
            w.addNode(buildNode(b));
            BitmapNode j;
            j.color = color;
            j.embeddedFormat = 4;
            j.variant = 2;
            // An embedded bitmap names its resource by index, not by offset: 3 is the fourth
            // resource added to this writer. Adding another one before it means raising this
            // number.
            j.source = 3;
            // The colour stream stops inside its frame header, which declares 17 bytes while only
            // 8 follow the marker; the alpha stream is nothing but an end marker. This seed
            // exercises early ends, and whole streams come from jpegStreams.
            const std::vector<uint8_t> stream{0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0, 16, 0, 16, 3}, alpha{0xFF, 0xD9};
            w.addResource(jpegResource(stream, &alpha));
            w.addNode(buildNode(j));
            return w;
        }));
        blobs.push_back(withResources([&](const std::vector<size_t>& r) {
            BlobWriter w = baseWriter();
            const auto at = [&](int i) { return static_cast<uint32_t>(r[i]); };
            // The tree's records point only to resources added later: 0 to 1 and 2, 1 to 2 and 3,
            // 2 to 3, and 3 to 4. Such forward offsets are what the second pass is for. Record 1
            // is named twice by the root, so nodes are shared, but there is no cycle.
            w.addResource(splatSubdivide(2, graphFunction("fn_vec0"), 1, 3, {at(1), at(2), 0, at(1)}));
            w.addResource(splatRepeat(at(2), at(3), 3, graphFunction("fn_vec1")));
            w.addResource(splatBranch(at(3), 0, graphFunction("fn_zero")));
            w.addResource(splatSubdivide(1, at(4), 2, 0, {0, 0, 0, 0}, true, 0x50));
            w.addResource(std::vector<uint8_t>(64, 0x3E));
            SplatTreeNode t;
            t.color = color;
            t.treeRoot = at(0);
            t.functionImages = std::vector<uint32_t>{2};
            t.patternImages = {0, 1};
            t.levelWeightBase = Param::constant({0.5f});
            t.treeBounds = Param::constant({0.7f, 0.2f, 0.1f, 0.9f});
            t.wrapBounds = fn("fn_vec2");
            w.addNode(buildNode(t));
            // This node and the three after it take no colour flag, so they are the same in both
            // rounds; only the splat tree changes.
            ColorToGreyNode cg;
            cg.input = 1;
            cg.weights = Param::constant({0.2f, 0.7f, 0.1f, 0.0f});
            w.addNode(buildNode(cg));
            ChannelShuffleNode cs;
            cs.input0 = 0;
            cs.input1 = 1;
            cs.selectors = {7, 2, 1, 4};
            w.addNode(buildNode(cs));
            HslNode h;
            h.input = 1;
            h.hue = fn("fn_vec3");
            w.addNode(buildNode(h));
            NormalMapNode nm;
            nm.input = 0;
            nm.flipCode = 3;
            nm.flipFunction = graphFunction("fn_vec0");
            nm.alphaCode = 2;
            nm.alphaFunction = graphFunction("fn_zero");
            w.addNode(buildNode(nm));
            return w;
        }));
    }

    return blobs;
}

// ---- JPEG streams -------------------------------------------------------------------

struct JpegSeed {
    // Filled by position in jpegStreams, so the order of the fields matters. restartRows counts
    // rows of MCUs and restartMcus counts single MCUs; a non-zero row count takes precedence in
    // libjpeg, and zero in both means no restart markers.
    uint32_t width, height, components;
    int quality;
    bool halved;
    uint32_t restartRows, restartMcus;
    bool progressive, arithmetic, optimise;
};

// libjpeg's encoding of a small generated picture.
std::vector<uint8_t> encodeSeed(const JpegSeed& s) {
    std::vector<uint8_t> picture(size_t{s.width} * s.height * s.components);
    // A slow wave plus small noise, so blocks hold both low and high frequencies. The sum stays
    // between 28 and 250 (128 - 100 + 0 and 128 + 100 + 22), so the cast to a byte never
    // overflows.
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = static_cast<uint8_t>(128 + 100 * std::sin(static_cast<double>(i % 977) * 0.05) + (i * 7919 % 23));
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    // The standard handler prints a message and exits the process on a fatal error, which is why
    // no call below is checked. It must be set before jpeg_create_compress, which can already
    // report through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    // Null and zero make jpeg_mem_dest allocate and grow the buffer itself. Ownership passes to
    // this function, which frees it at the end.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = s.width;
    cinfo.image_height = s.height;
    cinfo.input_components = static_cast<int>(s.components);
    cinfo.in_color_space = s.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // Derives its settings from in_color_space, so that comes first, and resets quality, sampling
    // and coding options, so those come after.
    jpeg_set_defaults(&cinfo);
    // Below quality 25 the table entries may exceed 255, which makes libjpeg write 16-bit tables
    // and an SOF1 frame. At quality 10 the scale is 5000 / 10 = 500 per cent, so the largest
    // standard luminance entry, 121, becomes 605.
    jpeg_set_quality(&cinfo, s.quality, s.quality >= 25 ? TRUE : FALSE);
    if (s.components == 3) {
        // The two chroma components keep factor 1, so 2 here halves them in both directions. The 1
        // is needed as well, since the defaults for colour already halve them.
        const int f = s.halved ? 2 : 1;
        cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = f;
    }
    cinfo.restart_in_rows = static_cast<int>(s.restartRows);
    cinfo.restart_interval = s.restartMcus;
    // Needs a libjpeg built with arithmetic coding; without it jpeg_start_compress ends the
    // program through the error handler.
    cinfo.arith_code = s.arithmetic ? TRUE : FALSE;
    cinfo.optimize_coding = s.optimise ? TRUE : FALSE;
    if (s.progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = picture.data() + size_t{cinfo.next_scanline} * s.width * s.components;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // buffer and size are final only after jpeg_finish_compress, so the copy is taken here, before
    // the buffer is freed.
    std::vector<uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

// Baseline streams of every arrangement the decoder takes, with and without
// restart markers, with optimised tables and a 16-bit table frame (SOF1);
// progressive and arithmetic streams, which it refuses.
std::vector<std::vector<uint8_t>> jpegStreams() {
    // jpegResourceSeeds picks rows 0 (colour) and 2 (grey) by index, and the row number also sets
    // the node byte in both JPEG seed makers, so new rows belong at the end.
    const JpegSeed seeds[] = {
        {32, 32, 3, 75, true, 0, 0, false, false, false},   {24, 40, 3, 90, false, 1, 0, false, false, false},
        {40, 24, 1, 80, false, 0, 3, false, false, true},   {64, 48, 3, 60, true, 2, 0, false, false, true},
        {17, 9, 3, 95, true, 0, 1, false, false, false},    {48, 16, 1, 10, false, 1, 0, false, false, false},
        {32, 32, 3, 80, true, 0, 0, true, false, false},    {32, 32, 1, 80, false, 0, 0, true, false, false},
        {32, 32, 3, 80, false, 0, 0, false, true, false},   {8, 8, 1, 100, false, 0, 0, false, false, false},
        {80, 80, 3, 85, true, 1, 0, false, false, false},
    };
    std::vector<std::vector<uint8_t>> streams;
    for (const JpegSeed& s : seeds) streams.push_back(encodeSeed(s));
    return streams;
}

// Two bytes picking the node and the split into colour and alpha streams,
// then the streams.
std::vector<Blob> jpegResourceSeeds() {
    const auto streams = jpegStreams();
    std::vector<Blob> seeds;
    for (size_t i = 0; i < streams.size(); ++i) {
        // i * 7 varies the node's sides: i = 1 gives 7, a node of 512 by 16. The largest value,
        // 70, stays below 0x80, so none of these has an alpha stream and the split byte 0 has no
        // effect.
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(i * 7), 0};
        bytes.insert(bytes.end(), streams[i].begin(), streams[i].end());
        seeds.emplace_back(bytes.data(), bytes.size());
    }
    // A colour stream followed by a grey alpha stream.
    const std::vector<uint8_t>& colour = streams[0];
    const std::vector<uint8_t>& grey = streams[2];
    const size_t total = colour.size() + grey.size();
    // The target cuts at bytes * split / 255, rounded down, so split is rounded up here to keep
    // the colour stream whole. With 600 and 400 bytes, split is 153 and the cut is at 600; with
    // 700 and 300, split is 179 and the cut is at 701.
    std::vector<uint8_t> pair = {0x80 | 1, static_cast<uint8_t>((colour.size() * 255 + total - 1) / total)};
    pair.insert(pair.end(), colour.begin(), colour.end());
    pair.insert(pair.end(), grey.begin(), grey.end());
    seeds.emplace_back(pair.data(), pair.size());
    return seeds;
}

// One byte picking the node, then the stream.
std::vector<Blob> jpegHostSeeds() {
    const auto streams = jpegStreams();
    std::vector<Blob> seeds;
    for (size_t i = 0; i < streams.size(); ++i) {
        // i * 11 sets the grey bit 0x40 from i = 6 on, where the value is 66. For i = 1 it is 11:
        // width index 3 and height index 1, a node of 128 by 32.
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(i * 11)};
        bytes.insert(bytes.end(), streams[i].begin(), streams[i].end());
        seeds.emplace_back(bytes.data(), bytes.size());
    }
    return seeds;
}

// Font seeds: a face byte, then the file. The writer's fonts in every cmap
// format, both loca formats, kern and both GPOS pair forms, composites and a
// collection; and the DejaVu Sans the text tests use.
std::vector<Blob> fontSeeds() {
    using namespace quorvelin::fontwriter;
    std::vector<Blob> seeds;
    auto add = [&](uint8_t face, const std::vector<uint8_t>& font) {
        std::vector<uint8_t> bytes{face};
        bytes.insert(bytes.end(), font.begin(), font.end());
        seeds.emplace_back(bytes.data(), bytes.size());
    };
    for (uint16_t format : {0, 4, 6, 12, 13}) {
        FontSpec spec = sampleFontSpec();
        spec.cmapFormats = {format};
        // Only format 13 is odd, so it alone gets loca format 1 and the others get 0.
        spec.locaFormat = format & 1;
        add(0, buildFont(spec).bytes);
    }
    for (int form = 0; form < 2; ++form) {
        FontSpec spec = sampleFontSpec();
        // The pairs are copied before kern is cleared; the font then has them in GPOS alone, as
        // single pairs when form is 0 and as class pairs when it is 1.
        spec.gposPairs = spec.kern;
        spec.kern.clear();
        spec.gposClassPairs = form == 1;
        spec.cmapFormats = {4, 12};
        spec.longMetrics = 3;
        add(0, buildFont(spec).bytes);
    }
    FontSpec second = sampleFontSpec();
    second.cmapFormats = {6};
    // Face byte 1 goes with the collection's second font, whose only cmap is format 6.
    add(1, buildCollection({sampleFontSpec(), second}));
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A missing font
    // file gives an empty vector and no seed, so the number of seeds depends on the machine.
    const std::vector<uint8_t> dejavu((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!dejavu.empty()) add(0, dejavu);
    return seeds;
}

// Cache-transfer map seeds for the graph of fuzz_cache_map.cpp: node pairs,
// value pairs of each input type, invalidations, conditional blocks and
// patches, sound and forged.
std::vector<Blob> cacheMapSeeds() {
    struct Map {
        std::vector<uint32_t> nodePairs, valuePairs, invalidated, conditional, patches;
    };
    // In a patch the first word has the slot in its low 16 bits and, from bit 16, the number of
    // words that follow: 30 | 2u << 16 has two, then 34 | 1u << 16 has one. A conditional block
    // adds a second count from bit 20, so the first one here has 2 + 2 words. The block with 0xFFF
    // claims 4095 more words where none are left.
    const Map maps[] = {
        {},
        {{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}, {}, {}, {}, {}},
        {{1, 1, 3, 3}, {16, 16, 20, 20, 24, 24, 26, 26, 28, 28, 30, 30, 32, 32, 34, 34}, {0}, {}, {}},
        {{2, 2, 4, 4}, {28, 28}, {}, {16 | 2u << 16 | 2u << 20, 0x3F000000u, 7, 1, 3, 20 | 1u << 16 | 0xFFFu << 20, 9},
         {26 | 1u << 16, 0x3F800000u}},
        {{4, 4}, {30, 30}, {2}, {}, {30 | 2u << 16, 0x12345678u, 0, 34 | 1u << 16, 5}},
        {{}, {28, 26}, {}, {}, {28 | 2u << 16, 0x41414141u, 0x4141}},
        {{3, 1, 1, 3}, {32, 32, 16, 20}, {5, 4}, {32 | 1u << 16 | 1u << 20, 0x41, 3}, {}},
    };
    std::vector<Blob> seeds;
    for (const Map& m : maps) {
        std::vector<uint32_t> w = {0x434D4150, 0x10000, 1, 0};
        // The header's units differ: pairs for the first two counts, entries for the invalidated
        // list, bytes for the last two. The fourth map gives 2, 1, 0, 28 and 8. An empty map is
        // the nine header words alone, 36 bytes.
        w.push_back(static_cast<uint32_t>(m.nodePairs.size() / 2));
        w.push_back(static_cast<uint32_t>(m.valuePairs.size() / 2));
        w.push_back(static_cast<uint32_t>(m.invalidated.size()));
        w.push_back(static_cast<uint32_t>(4 * m.conditional.size()));
        w.push_back(static_cast<uint32_t>(4 * m.patches.size()));
        // The parts must follow in the order of their counts in the header, since nothing else
        // marks where one ends.
        for (const auto* part : {&m.nodePairs, &m.valuePairs, &m.invalidated, &m.conditional, &m.patches})
            w.insert(w.end(), part->begin(), part->end());
        seeds.emplace_back(reinterpret_cast<const uint8_t*>(w.data()), 4 * w.size());
    }
    return seeds;
}

// Host pictures for fuzz_host_image: every code of the format table but JPEG,
// at sizes that use host memory in place, pad, convert and reduce while
// reading, through each delivery, into each node format.
std::vector<Blob> hostImageSeeds() {
    using namespace quorvelin::fuzzing;
    const uint8_t codes[] = {0x00, 0x01, 0x04, 0x05, 0x08, 0x09, 0x0C, 0x0D, 0x10, 0x11, 0x14, 0x15,
                             0x18, 0x19, 0x1C, 0x40, 0x44, 0x48, 0x4C, 0x50, 0x54, 0x58, 0x5C, 0x03};
    // offset is shifted left by two into the delivery byte, so it must stay below 64. The last
    // size is extreme on purpose: 2^31 by 2^31 is 2^62 pixels, and at four bytes each the product
    // no longer fits 64 bits.
    const struct {
        uint32_t width, height;
        uint8_t offset;
    } sizes[] = {{16, 16, 0}, {20, 12, 3}, {64, 32, 16}, {40000, 4, 0}, {16, 40000, 1}, {1u << 31, 1u << 31, 0}};
    const uint8_t outputs[] = {0x00, 0x1C, 0x40, 0x4C, 0x01, 0x50};
    std::vector<uint8_t> pixels(96);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37 + 11);
    std::vector<Blob> seeds;
    // Counts across both loops and drives all the choices below. With six sizes, n % 6 is the
    // size's index, so each size keeps one output format; adding a size or an output changes these
    // pairings.
    uint32_t n = 0;
    for (uint8_t code : codes)
        for (const auto& size : sizes) {
            // Zeroed so that reserved has a fixed value too: the header is copied byte for byte
            // into the seed.
            HostImageHeader h{};
            const uint8_t colour = (n & 1) ? 0x40 : 0;
            // For n = 7 this is 0x40 | 0 | 3 | 4 = 0x47: colour, format selector 0, log2 width 7
            // and log2 height 5. The width bits and the delivery below both use n % 4, so they
            // change together.
            h.node = static_cast<uint8_t>(colour | ((n / 2) % 3) << 4 | (n % 4) | ((n / 4) % 4) << 2);
            h.format = code;
            h.order = n % 5 == 0 ? 0x1B : 0;
            h.delivery = static_cast<uint8_t>((n % 4) | size.offset << 2);
            h.width = size.width;
            h.height = size.height;
            h.output = outputs[n % 6];
            h.pattern = static_cast<uint8_t>(n);
            const std::vector<uint8_t> input = hostImageInput(h, pixels);
            seeds.emplace_back(input.data(), input.size());
            ++n;
        }
    return seeds;
}

}  // namespace

// One seed maker per fuzz target, by the target's name.
int main(int argc, char** argv) {
    struct SeedMaker {
        const char* target;
        std::vector<Blob> (*make)();
    };
    // A new target needs a row here. Only the chosen maker runs, so the others' costs and failures
    // do not touch it.
    static const SeedMaker makers[] = {
        {"blob", blobSeeds},
        {"jpeg_resource", jpegResourceSeeds},
        {"jpeg_host", jpegHostSeeds},
        {"font", fontSeeds},
        {"cache_map", cacheMapSeeds},
        {"host_image", hostImageSeeds},
    };
    if (argc == 3) {
        for (const SeedMaker& m : makers)
            if (std::strcmp(m.target, argv[1]) == 0) return writeSeeds(m.make(), argv[2]);
    }
    // Reached with a wrong number of arguments and with an unknown target alike. Status 2 tells
    // this apart from 1, a failed write.
    std::fprintf(stderr, "usage: %s <target> <directory>\n", argv[0]);
    return 2;
}
