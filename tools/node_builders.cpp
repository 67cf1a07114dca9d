/*
 * Turns descriptions of graph nodes into the byte records of the blob format, and builds the data
 * that such records refer to by offset. Each builder starts a Rec, packs the flag bits, then
 * appends words, so the order of calls in a builder is the layout of its record. Optional words
 * are announced by flag bits, and the two must be derived from the same fields or the words after
 * them shift. Rec also collects the node indices it writes, which become the inputs of the
 * finished NodeSpec. Descriptions that fail a check end the process instead of giving a record.
 * The functions after the builders return plain bytes and share only the little-endian append.
 */
#include "node_builders.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvelin::blobwriter {

namespace {

// Copies the bit pattern, so negative zero and NaN payloads survive. 1.0f gives 0x3F800000.
uint32_t floatBits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// Writes the lowest byte first by shifting, so the result does not depend on the host's byte
// order: 0x01020304 becomes 04 03 02 01.
void append32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Never returns, so callers use it as a plain guard and need no error path after it.
[[noreturn]] void misuse(const char* what) {
    std::fprintf(stderr, "node builder: %s\n", what);
    std::abort();
}

// One record under construction: flag bits anywhere in bytes 2 to 7, words
// appended in order, and the nodes it names.
class Rec {
public:
    Rec(uint8_t type, const NodeHead& h) {
        // Each log2 size has four bits in byte 1 and the format has two bits, which sets these
        // limits.
        if (h.log2Width > 15 || h.log2Height > 15 || h.format > 3) misuse("head field out of range");
        // Colour types are the odd partner of an even grey type, so callers pass the even number
        // and the colour flag adds one. The default size of 8 by 8 gives 0x88 in byte 1.
        bytes_ = {static_cast<uint8_t>(type + (h.color ? 1 : 0)), static_cast<uint8_t>(h.log2Width << 4 | h.log2Height),
                  static_cast<uint8_t>(h.inlineNode ? 0x40 : 0), 0};
    }
    // Bytes 4 to 7 as a flag word.
    void flagWord() { append32(bytes_, 0); }
    // ORs a field into a byte that must already exist: bytes 0 to 3 come from the constructor, 4
    // to 7 need flagWord() first. Bits can be added but not cleared here. Call it before the first
    // word(), because later bytes belong to appended words.
    void bits(size_t byte, unsigned at, unsigned width, uint32_t v) {
        if (byte >= bytes_.size()) misuse("flag byte not yet present");
        const uint32_t mask = (1u << width) - 1;
        if (v > mask) misuse("field too wide");
        bytes_[byte] = static_cast<uint8_t>(bytes_[byte] | v << at);
    }
    // Replaces the whole byte, unlike bits(), so any flags packed into the same byte beforehand
    // are lost.
    void set(size_t byte, uint8_t v) {
        if (byte >= bytes_.size()) misuse("byte not yet present");
        bytes_[byte] = v;
    }
    void set16(size_t byte, uint16_t v) {
        set(byte, static_cast<uint8_t>(v));
        set(byte + 1, static_cast<uint8_t>(v >> 8));
    }
    // Appends at the current end. The position of a word is decided only by what was appended
    // before it.
    void word(uint32_t v) { append32(bytes_, v); }
    void f32(float f) { word(floatBits(f)); }
    void node(uint32_t index) {
        word(index);
        name(index);
    }
    // Records an input without writing a word. The search is linear and keeps the first
    // occurrence, so naming 5, 2, 5 gives the inputs 5, 2 while node() still writes three words.
    void name(uint32_t index) {
        if (std::find(inputs_.begin(), inputs_.end(), index) == inputs_.end()) inputs_.push_back(index);
    }
    // The format, size-function and four-values bits at the type's places.
    void head(const NodeHead& h, size_t fmtByte, unsigned fmtBit, size_t sizeByte, unsigned sizeBit, size_t fourByte,
              unsigned fourBit) {
        // The places differ by node type, so each builder passes its own. The last two bits tell
        // whether header() appends its words, so both calls must see the same optional fields.
        bits(fmtByte, fmtBit, 2, h.format);
        bits(sizeByte, sizeBit, 1, h.sizeFunction ? 1 : 0);
        bits(fourByte, fourBit, 1, h.fourValues ? 1 : 0);
    }
    // The header block.
    void header(const NodeHead& h) {
        // The size function comes before the four values, and nothing is written when both are
        // absent. Values 1, 2, 3, 4 become the words 0x00020001 and 0x00040003.
        if (h.sizeFunction) word(*h.sizeFunction);
        if (h.fourValues) {
            const auto& v = *h.fourValues;
            word(uint32_t{v[0]} | uint32_t{v[1]} << 16);
            word(uint32_t{v[2]} | uint32_t{v[3]} << 16);
        }
    }
    // The words of a parameter of `count` components.
    void param(const Param& p, unsigned count) {
        // Writes only the payload; the builder must have stored the same code in the flag bits,
        // since that is what tells how many words follow.
        switch (p.code) {
            case 0:
                break;
            case 1:
                // The count is not stored in the record, so a wrong number of constants would
                // shift the words after it.
                if (p.words.size() != count) misuse("constant parameter with the wrong component count");
                for (uint32_t w : p.words) word(w);
                break;
            case 2:
                word(p.function);
                break;
            case 3:
                // Writes one word for a packed colour and none for Param::code3(), whose list is
                // empty. The count is not checked here.
                for (uint32_t w : p.words) word(w);
                break;
            default:
                misuse("parameter code above 3");
        }
    }
    NodeSpec spec() const { return NodeSpec{bytes_, inputs_, false}; }

private:
    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> inputs_;
};

// Background code 3 is an input word instead of colour words.
uint32_t backgroundCode(const std::optional<uint32_t>& input, const Param& p) {
    // A given input wins and the parameter is then ignored. Without one, code 3 is refused because
    // the record would announce a node index that the builder does not write.
    if (input) return 3;
    if (p.code == 3) misuse("background code 3 is an input");
    return p.code;
}

}  // namespace

// The number of values must match the component count of the parameter it is used for; param()
// checks this when the record is built.
Param Param::constant(std::initializer_list<float> values) {
    Param p{1, {}, 0};
    for (float v : values) p.words.push_back(floatBits(v));
    return p;
}
Param Param::constantWords(std::vector<uint32_t> words) { return Param{1, std::move(words), 0}; }
Param Param::fromFunction(uint32_t codeOffset) { return Param{2, {}, codeOffset}; }
Param Param::packed(uint32_t rgba) { return Param{3, {rgba}, 0}; }

// The extra float for kind 2 goes between the key count and the keys offset, so it moves the
// offset from byte 12 to byte 16.
NodeSpec buildNode(const GradientMapNode& n) {
    Rec r(0, n);
    r.head(n, 2, 2, 2, 4, 3, 7);
    r.bits(3, 5, 2, n.kind);
    r.bits(3, 4, 1, n.floatBake);
    r.bits(3, 3, 1, n.wrap);
    r.node(n.input);
    r.word(n.keyCount);
    if (n.kind == 2) r.f32(n.gradientArg);
    r.word(n.keysOffset);
    r.header(n);
    return r.spec();
}

// The mask is appended after the header block, not beside the other two nodes, and its flag bit is
// what announces it.
NodeSpec buildNode(const BlendNode& n) {
    Rec r(2, n);
    r.flagWord();
    r.head(n, 2, 2, 2, 4, 2, 0);
    r.bits(4, 4, 4, n.mode);
    r.bits(3, 5, 1, n.keepForegroundAlpha);
    r.bits(3, 4, 1, n.mask ? 1 : 0);
    r.bits(3, 2, 2, n.alphaMode);
    r.bits(3, 6, 2, n.opacity.code);
    r.bits(3, 0, 2, n.clipKind);
    r.node(n.background);
    r.node(n.foreground);
    r.header(n);
    if (n.mask) r.node(*n.mask);
    r.param(n.opacity, 1);
    // A rectangle takes two words of 16-bit halves, while kinds 2 and 3 take one word. Kind 0
    // takes none.
    if (n.clipKind == 1) {
        r.word(uint32_t{n.clipRect[0]} | uint32_t{n.clipRect[1]} << 16);
        r.word(uint32_t{n.clipRect[2]} | uint32_t{n.clipRect[3]} << 16);
    } else if (n.clipKind >= 2) {
        r.word(n.clipWord);
    }
    return r.spec();
}

// Matrix, offset and border each have a three-bit form whose low values double as the parameter
// code and whose higher values select other encodings. The bytes at 6 and 7 are written whatever
// the matrix form is.
NodeSpec buildNode(const AffineTransformNode& n) {
    Rec r(4, n);
    r.flagWord();
    r.head(n, 2, 3, 3, 0, 2, 0);
    r.bits(2, 1, 2, n.tiling);
    r.bits(3, 1, 1, n.bilinear);
    r.bits(4, 0, 5, n.mipByte);
    if (n.matrixForm > 7 || n.offsetForm > 7 || n.borderForm > 7) misuse("affine form above 7");
    r.bits(3, 2, 3, n.matrixForm);
    r.bits(4, 5, 3, n.offsetForm);
    r.bits(3, 5, 3, n.borderForm);
    r.set(6, static_cast<uint8_t>(n.exponent6));
    r.set(7, static_cast<uint8_t>(n.exponent7));
    // The record holds only the form, not the parameter's own code. If they differed, param()
    // would write a payload other than the one the form announces.
    if (n.matrixForm < 3 && n.matrix.code != n.matrixForm) misuse("matrix form and parameter code differ");
    if (n.offsetForm < 3 && n.offset.code != n.offsetForm) misuse("offset form and parameter code differ");
    // Border accepts form 3 as a parameter code, which allows a packed colour; for matrix and
    // offset, form 3 has a meaning of its own.
    if (n.borderForm <= 3 && n.border.code != n.borderForm) misuse("border form and parameter code differ");
    r.node(n.input);
    r.header(n);
    // Value 30 is the one that adds a word, placed before the matrix words.
    if (n.mipByte == 30) r.word(n.mipFunction);
    // Forms 4 to 7 append nothing here, since their exponents are already in bytes 6 and 7.
    if (n.matrixForm < 3) {
        r.param(n.matrix, 4);
    } else if (n.matrixForm == 3) {
        r.f32(n.m00);
        r.f32(n.m11);
    }
    // Form 3 writes no word. For forms 4 to 7 the exponents pass through uint16_t so that a
    // negative X does not sign-extend into Y's half: X = -1, Y = 2 gives 0x0002FFFF.
    if (n.offsetForm < 3)
        r.param(n.offset, 2);
    else if (n.offsetForm >= 4)
        r.word(uint32_t{static_cast<uint16_t>(n.offsetExponentX)} |
               uint32_t{static_cast<uint16_t>(n.offsetExponentY)} << 16);
    if (n.borderForm <= 3) r.param(n.border, n.color ? 4 : 1);
    return r.spec();
}

NodeSpec buildNode(const ColorToGreyNode& n) {
    // Adding one for colour would give type 7, which is the channel shuffle.
    if (n.color) misuse("colour to grey has only a grey type");
    Rec r(6, n);
    r.head(n, 2, 2, 2, 4, 2, 1);
    r.bits(2, 0, 1, n.flatten);
    r.bits(3, 6, 2, n.weights.code);
    r.bits(3, 4, 2, n.flattenGrey.code);
    r.node(n.input);
    r.header(n);
    r.param(n.weights, 4);
    r.param(n.flattenGrey, 1);
    return r.spec();
}

NodeSpec buildNode(const ChannelShuffleNode& n) {
    NodeHead h = n;
    // Only the copy loses the flag; left set, the constructor would add one and produce type 8, a
    // splat tree.
    h.color = false;  // type 7 is the colour type itself
    Rec r(7, h);
    r.flagWord();
    r.head(n, 2, 2, 2, 4, 2, 1);
    // The selectors fill the whole of bytes 4 to 7, so no flags can be placed there.
    for (int i = 0; i < 4; ++i) r.set(4 + i, n.selectors[i]);
    r.node(n.input0);
    r.node(n.input1);
    r.header(n);
    return r.spec();
}

// Inputs are named in the order function images, pattern images, background. The two image lists
// are counted in different places: pattern images in bytes 6 and 7, function images in a word
// after the header block.
NodeSpec buildNode(const SplatTreeNode& n) {
    Rec r(8, n);
    r.flagWord();
    r.head(n, 2, 3, 4, 2, 4, 7);
    r.bits(3, 0, 2, n.tiling);
    r.bits(3, 4, 2, backgroundCode(n.backgroundInput, n.background));
    r.bits(3, 6, 2, n.levelWeightBase.code);
    r.bits(3, 2, 2, n.intensity.code);
    r.bits(4, 0, 1, n.splatOption);
    r.bits(4, 1, 1, n.functionImages ? 1 : 0);
    r.bits(4, 5, 2, n.treeBounds.code);
    r.bits(4, 3, 2, n.wrapBounds.code);
    // The count has 16 bits, so the list must not exceed 65535 images.
    r.set16(6, static_cast<uint16_t>(n.patternImages.size()));
    r.word(n.treeRoot);
    r.header(n);
    // A present but empty list still sets its flag and writes a zero count, which differs from an
    // absent list.
    if (n.functionImages) {
        r.word(static_cast<uint32_t>(n.functionImages->size()));
        for (uint32_t i : *n.functionImages) r.node(i);
    }
    for (uint32_t i : n.patternImages) r.node(i);
    if (n.backgroundInput)
        r.node(*n.backgroundInput);
    else
        r.param(n.background, n.color ? 4 : 1);
    r.param(n.levelWeightBase, 1);
    r.param(n.intensity, 1);
    r.param(n.treeBounds, 4);
    r.param(n.wrapBounds, 4);
    return r.spec();
}

NodeSpec buildNode(const VectorShapeNode& n) {
    Rec r(10, n);
    r.head(n, 2, 3, 3, 3, 3, 7);
    r.bits(3, 5, 2, backgroundCode(n.backgroundInput, n.background));
    r.bits(3, 4, 1, n.commandsFromSlot);
    // This is an offset or a slot, not a node, so it is written with word() and stays out of the
    // inputs.
    r.word(n.commands);
    r.header(n);
    if (n.backgroundInput)
        r.node(*n.backgroundInput);
    else
        r.param(n.background, n.color ? 4 : 1);
    return r.spec();
}

// Names no node, so the resulting input list is empty.
NodeSpec buildNode(const FlatColorNode& n) {
    Rec r(12, n);
    r.head(n, 2, 3, 3, 7, 2, 2);
    r.bits(2, 0, 2, n.fillColor.code);
    r.header(n);
    r.param(n.fillColor, n.color ? 4 : 1);
    return r.spec();
}

NodeSpec buildNode(const WarpNode& n) {
    Rec r(14, n);
    r.head(n, 2, 2, 2, 4, 3, 7);
    r.bits(2, 0, 2, n.tiling);
    r.bits(3, 4, 2, n.factors.code);
    r.bits(3, 6, 1, n.skipped ? 1 : 0);
    r.bits(3, 0, 2, n.intensity.code);
    r.node(n.input0);
    r.node(n.input1);
    r.header(n);
    r.param(n.factors, 2);
    // These two words sit between the factors and the intensity, and byte 3 bit 6 announces them.
    if (n.skipped) {
        r.word((*n.skipped)[0]);
        r.word((*n.skipped)[1]);
    }
    r.param(n.intensity, 1);
    return r.spec();
}

NodeSpec buildNode(const EmbossNode& n) {
    Rec r(16, n);
    r.flagWord();
    r.head(n, 2, 2, 2, 4, 3, 7);
    r.bits(2, 0, 2, n.tiling);
    r.bits(3, 4, 2, n.factors.code);
    r.bits(3, 6, 1, n.skipped ? 1 : 0);
    // Four two-bit parameter codes fill byte 4 completely, from intensity in the top bits to
    // shadow in the lowest.
    r.bits(4, 6, 2, n.intensity.code);
    r.bits(4, 4, 2, n.angle.code);
    r.bits(4, 2, 2, n.highlight.code);
    r.bits(4, 0, 2, n.shadow.code);
    r.node(n.input0);
    r.node(n.input1);
    r.header(n);
    r.param(n.factors, 2);
    if (n.skipped) {
        r.word((*n.skipped)[0]);
        r.word((*n.skipped)[1]);
    }
    r.param(n.intensity, 1);
    r.param(n.angle, 1);
    r.param(n.highlight, n.color ? 4 : 1);
    r.param(n.shadow, n.color ? 4 : 1);
    return r.spec();
}

// Takes the same parameters as the directional blur plus a second node, but the flag bits of byte
// 3 are placed differently, so the two layouts cannot be swapped.
NodeSpec buildNode(const ControlBlurNode& n) {
    Rec r(18, n);
    r.head(n, 3, 5, 3, 0, 2, 2);
    r.bits(2, 0, 2, n.factors.code);
    r.bits(2, 3, 2, n.tiling);
    r.bits(3, 3, 2, n.intensity.code);
    r.bits(3, 1, 2, n.angle.code);
    r.node(n.input0);
    r.node(n.input1);
    r.header(n);
    r.param(n.factors, 2);
    r.param(n.intensity, 1);
    r.param(n.angle, 1);
    return r.spec();
}

NodeSpec buildNode(const BlurNode& n) {
    Rec r(20, n);
    r.head(n, 3, 0, 3, 2, 2, 2);
    r.bits(2, 0, 2, n.factors.code);
    r.bits(2, 3, 2, n.tiling);
    r.bits(3, 3, 2, n.intensity.code);
    r.node(n.input);
    r.header(n);
    r.param(n.factors, 2);
    r.param(n.intensity, 1);
    return r.spec();
}

NodeSpec buildNode(const DirectionalBlurNode& n) {
    Rec r(22, n);
    r.head(n, 3, 6, 3, 0, 2, 2);
    r.bits(2, 0, 2, n.factors.code);
    r.bits(2, 3, 2, n.tiling);
    r.bits(3, 4, 2, n.intensity.code);
    r.bits(3, 2, 2, n.angle.code);
    r.node(n.input);
    r.header(n);
    r.param(n.factors, 2);
    r.param(n.intensity, 1);
    r.param(n.angle, 1);
    return r.spec();
}

NodeSpec buildNode(const DirectionalWarpNode& n) {
    // The record has one bit for the intensity, 0 for a constant and 1 for a function, so the
    // default and code 3 cannot be expressed.
    if (n.intensity.code != 1 && n.intensity.code != 2) misuse("directional warp intensity is a constant or a function");
    Rec r(24, n);
    r.head(n, 2, 2, 2, 4, 3, 7);
    r.bits(2, 0, 2, n.tiling);
    r.bits(3, 4, 2, n.factors.code);
    r.bits(3, 6, 1, n.skipped ? 1 : 0);
    r.bits(3, 2, 1, n.intensity.code == 2);
    r.bits(3, 0, 2, n.angle.code);
    r.node(n.input0);
    r.node(n.input1);
    r.header(n);
    r.param(n.factors, 2);
    if (n.skipped) {
        r.word((*n.skipped)[0]);
        r.word((*n.skipped)[1]);
    }
    r.param(n.intensity, 1);
    r.param(n.angle, 1);
    return r.spec();
}

NodeSpec buildNode(const SharpenNode& n) {
    Rec r(26, n);
    r.head(n, 2, 2, 2, 4, 3, 7);
    r.bits(2, 0, 2, n.tiling);
    r.bits(3, 5, 2, n.factors.code);
    r.bits(3, 1, 2, n.intensity.code);
    r.node(n.input);
    r.header(n);
    r.param(n.factors, 2);
    r.param(n.intensity, 1);
    return r.spec();
}

NodeSpec buildNode(const HslNode& n) {
    NodeHead h = n;
    // With the flag kept, the type would become 30, the grey levels record.
    h.color = false;  // type 29 is the colour type itself
    Rec r(29, h);
    r.head(n, 2, 2, 2, 4, 3, 7);
    r.bits(3, 5, 2, n.hue.code);
    r.bits(3, 3, 2, n.saturation.code);
    r.bits(3, 1, 2, n.lightness.code);
    r.node(n.input);
    r.header(n);
    r.param(n.hue, 1);
    r.param(n.saturation, 1);
    r.param(n.lightness, 1);
    return r.spec();
}

NodeSpec buildNode(const LevelsNode& n) {
    // Each end of the range has a single bit. A default Param has code 0, so a caller must set
    // both ends or the build aborts here.
    if ((n.inLow.code != 1 && n.inLow.code != 2) || (n.inHigh.code != 1 && n.inHigh.code != 2))
        misuse("levels input range is a constant or a function");
    Rec r(30, n);
    r.head(n, 2, 2, 2, 4, 2, 1);
    r.bits(2, 0, 1, n.inLow.code == 2);
    r.bits(3, 7, 1, n.inHigh.code == 2);
    r.bits(3, 5, 2, n.midtone.code);
    r.bits(3, 3, 2, n.outLow.code);
    r.bits(3, 1, 2, n.outHigh.code);
    r.bits(3, 0, 1, n.option);
    r.node(n.input);
    r.header(n);
    // The five parameters share one component count, so a colour record needs four constants
    // wherever a constant is used.
    const unsigned count = n.color ? 4 : 1;
    r.param(n.inLow, count);
    r.param(n.inHigh, count);
    r.param(n.midtone, count);
    r.param(n.outLow, count);
    r.param(n.outHigh, count);
    return r.spec();
}

NodeSpec buildNode(const BitmapNode& n) {
    Rec r(32, n);
    r.head(n, 3, 6, 2, 2, 2, 4);
    r.bits(3, 0, 6, n.embeddedFormat);
    r.bits(2, 0, 2, n.variant);
    r.bits(2, 3, 1, n.fromInput);
    r.word(n.source);
    // The default colour goes before the header block and has four floats whether or not the node
    // is a colour one.
    if (n.fromInput)
        for (float v : n.defaultColor) r.f32(v);
    r.header(n);
    return r.spec();
}

// The parameter codes are split over two bytes: size is in byte 4, the others in byte 3. The
// payloads follow in a fixed order with size last, regardless of which byte holds the code.
NodeSpec buildNode(const TextNode& n) {
    Rec r(34, n);
    r.flagWord();
    r.head(n, 2, 3, 2, 0, 2, 1);
    r.bits(4, 0, 2, n.tiling);
    r.bits(4, 2, 1, n.fontFromSlot);
    r.bits(4, 3, 1, n.stringFromSlot);
    r.bits(4, 4, 2, n.alignment);
    r.bits(4, 6, 2, n.size.code);
    r.set16(6, n.fontFace);
    r.bits(3, 6, 2, backgroundCode(n.backgroundInput, n.background));
    r.bits(3, 4, 2, n.textColor.code);
    r.bits(3, 2, 2, n.matrix.code);
    r.bits(3, 0, 2, n.position.code);
    r.word(n.string);
    r.word(n.font);
    r.header(n);
    if (n.backgroundInput)
        r.node(*n.backgroundInput);
    else
        r.param(n.background, n.color ? 4 : 1);
    r.param(n.textColor, n.color ? 4 : 1);
    r.param(n.matrix, 4);
    r.param(n.position, 2);
    r.param(n.size, 1);
    // The function word follows the parameters and exists only for alignment 3.
    if (n.alignment == 3) r.word(n.alignFunction);
    return r.spec();
}

NodeSpec buildNode(const NormalMapNode& n) {
    NodeHead h = n;
    // With the flag kept, the type would become 38, the image gradient map.
    h.color = false;  // type 37 is the colour type itself
    Rec r(37, h);
    r.flagWord();
    r.head(n, 2, 2, 2, 4, 3, 6);
    r.bits(2, 0, 2, n.tiling);
    r.bits(3, 4, 2, n.factors.code);
    r.bits(3, 2, 2, n.intensity.code);
    r.bits(3, 0, 2, n.flipCode);
    r.bits(4, 0, 2, n.alphaCode);
    r.node(n.input);
    r.header(n);
    r.param(n.factors, 2);
    r.param(n.intensity, 1);
    // The two codes select a function by different values, 3 for flip and 2 for alpha. When both
    // do, the flip word comes first.
    if (n.flipCode == 3) r.word(n.flipFunction);
    if (n.alphaCode == 2) r.word(n.alphaFunction);
    return r.spec();
}

NodeSpec buildNode(const ImageGradientMapNode& n) {
    Rec r(38, n);
    r.head(n, 2, 2, 2, 4, 3, 7);
    r.bits(3, 6, 1, n.wrap);
    r.bits(3, 3, 1, n.axis);
    r.bits(3, 4, 2, n.position.code);
    r.node(n.input0);
    r.node(n.input1);
    r.header(n);
    r.param(n.position, 1);
    return r.spec();
}

NodeSpec buildNode(const PixelFunctionNode& n) {
    // Packs its size and format bits by hand, because this layout has no bit to announce the four
    // values. Refusing them keeps header() from writing words that no flag covers.
    if (n.fourValues) misuse("a pixel function record never holds the four values");
    Rec r(40, n);
    r.bits(2, 2, 2, n.format);
    r.bits(2, 4, 1, n.sizeFunction ? 1 : 0);
    r.bits(2, 0, 1, n.images ? 1 : 0);
    r.bits(2, 1, 1, n.seedFunction ? 1 : 0);
    r.bits(3, 5, 3, n.valueComponents);
    // Here the header block precedes the function word, while most other builders write their
    // fixed words first.
    r.header(n);
    r.word(n.function);
    if (n.images) {
        r.word(static_cast<uint32_t>(n.images->size()));
        for (uint32_t i : *n.images) r.node(i);
    }
    if (n.seedFunction) r.word(*n.seedFunction);
    return r.spec();
}

NodeSpec buildNode(const DistanceNode& n) {
    Rec r(42, n);
    r.flagWord();
    r.head(n, 2, 2, 2, 4, 3, 7);
    r.bits(2, 0, 2, n.tiling);
    r.bits(3, 2, 1, n.input1 ? 1 : 0);
    r.bits(3, 3, 1, n.falloff);
    r.bits(3, 4, 2, n.factors.code);
    r.bits(3, 0, 2, n.maxDistance.code);
    // The whole byte is taken from the caller, including the bits above the low three.
    r.set(4, n.metricByte);
    r.node(n.input0);
    if (n.input1) r.node(*n.input1);
    r.header(n);
    r.param(n.factors, 2);
    r.param(n.maxDistance, 1);
    // Only the low three bits decide: 0x0F also adds the word, while 0x08 does not.
    if ((n.metricByte & 7) == 7) r.word(n.metricFunction);
    return r.spec();
}

NodeSpec buildNode(const CurveNode& n) {
    Rec r(44, n);
    r.head(n, 2, 2, 2, 4, 3, 7);
    r.bits(3, 6, 1, n.wrap);
    r.bits(3, 5, 1, n.noInput);
    // The input word is written even with noInput set, so the curve data offset stays at byte 12.
    r.node(n.input);
    r.word(n.unusedWord);
    r.word(n.curveData);
    r.header(n);
    return r.spec();
}

uint32_t packRgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    // Red ends up in the lowest byte, so once appended the bytes read R, G, B, A: 1, 2, 3, 4 gives
    // 0x04030201.
    return uint32_t{r} | uint32_t{g} << 8 | uint32_t{b} << 16 | uint32_t{a} << 24;
}

// There is no count of curves, and a curve's start is found by walking the ones before it. One
// curve with a single key takes 4 + 24 = 28 bytes.
std::vector<uint8_t> curveData(const std::vector<std::vector<std::array<float, 6>>>& curves) {
    std::vector<uint8_t> out;
    for (const auto& keys : curves) {
        append32(out, static_cast<uint32_t>(keys.size()));
        for (const auto& key : keys)
            for (float v : key) append32(out, floatBits(v));
    }
    return out;
}

// An empty string still gives a count, so the result is four zero bytes.
std::vector<uint8_t> codePointData(const std::vector<uint32_t>& codePoints) {
    std::vector<uint8_t> out;
    append32(out, static_cast<uint32_t>(codePoints.size()));
    for (uint32_t c : codePoints) append32(out, c);
    return out;
}

// The word after the key is the length of the font in bytes. No padding is added after the font.
std::vector<uint8_t> fontData(uint32_t key, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out;
    append32(out, key);
    append32(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Both lengths come before either stream, so the main stream starts at byte 4 without alpha and at
// byte 8 with it. A pointer to an empty vector still adds a zero length.
std::vector<uint8_t> jpegResource(const std::vector<uint8_t>& stream, const std::vector<uint8_t>* alpha) {
    std::vector<uint8_t> out;
    append32(out, static_cast<uint32_t>(stream.size()));
    if (alpha) append32(out, static_cast<uint32_t>(alpha->size()));
    out.insert(out.end(), stream.begin(), stream.end());
    if (alpha) out.insert(out.end(), alpha->begin(), alpha->end());
    return out;
}

// Like the other commands, this appends a multiple of four bytes, with the command number first.
// Returning the list lets calls be chained.
ShapeList& ShapeList::setColor(uint8_t c0, uint8_t c1, uint8_t c2) {
    bytes.insert(bytes.end(), {3, c0, c1, c2});
    return *this;
}
// The point count fills its own word. Three points take 4 + 4 + 3 * 8 = 32 bytes.
ShapeList& ShapeList::strip(const std::vector<std::array<float, 2>>& points) {
    bytes.insert(bytes.end(), {1, 0, 0, 0});
    append32(bytes, static_cast<uint32_t>(points.size()));
    for (const auto& p : points) {
        append32(bytes, floatBits(p[0]));
        append32(bytes, floatBits(p[1]));
    }
    return *this;
}
// The other methods do not add this terminator, so a caller that wants one must call it last.
ShapeList& ShapeList::end() {
    bytes.insert(bytes.end(), {0, 0, 0, 0});
    return *this;
}

// The top three bits of byte 0 give the record kind in the splat builders, and here they stay 0.
// The mask 0xF4 keeps byte2High out of the stamp bits and the one-child bit: stamp 2 with one
// child and 0xFF gives 0xFE.
std::vector<uint8_t> splatSubdivide(uint8_t patternSource, uint32_t pattern, uint8_t stamp, uint8_t shapeOrPattern,
                                    std::array<uint32_t, 4> children, bool oneChild, uint8_t byte2High) {
    std::vector<uint8_t> out{static_cast<uint8_t>((patternSource & 3) << 2),
                             0,
                             static_cast<uint8_t>((stamp & 3) | (oneChild ? 8 : 0) | (byte2High & 0xF4)),
                             shapeOrPattern};
    append32(out, pattern);
    // With one child only children[0] is written and the rest are ignored, so the record takes 12
    // bytes instead of 24.
    for (int i = 0; i < (oneChild ? 1 : 4); ++i) append32(out, children[i]);
    return out;
}

// The child for a false condition comes first, and the condition's code offset comes last.
std::vector<uint8_t> splatBranch(uint32_t whenFalse, uint32_t whenTrue, uint32_t condition) {
    std::vector<uint8_t> out{1 << 5, 0, 0, 0};
    append32(out, whenFalse);
    append32(out, whenTrue);
    append32(out, condition);
    return out;
}

std::vector<uint8_t> splatSelect(uint32_t function, const std::vector<uint32_t>& cases) {
    // The count has one byte, so at most 255 cases can be given. The record takes 8 bytes plus
    // four per case.
    std::vector<uint8_t> out{2 << 5, 0, 0, static_cast<uint8_t>(cases.size())};
    append32(out, function);
    for (uint32_t c : cases) append32(out, c);
    return out;
}

std::vector<uint8_t> splatRepeat(uint32_t first, uint32_t repeated, uint8_t count, std::optional<uint32_t> countFunction) {
    // Byte 0 is 0x60, or 0x70 when a count function follows as the last word. The fixed count is
    // stored in byte 3 in both cases.
    std::vector<uint8_t> out{static_cast<uint8_t>(3 << 5 | (countFunction ? 0x10 : 0)), 0, 0, count};
    append32(out, first);
    append32(out, repeated);
    if (countFunction) append32(out, *countFunction);
    return out;
}

}  // namespace quorvelin::blobwriter
