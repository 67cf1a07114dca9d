// Round trip of every node type: records written by the builders from named
// fields, loaded (so they also pass load validation), decoded, and compared
// field by field with what the record says. Every ParamSource code of every
// coded parameter is combined with every other of the same record; constant
// words are distinct sentinels and each function-coded parameter calls its
// own fixture, so a word read from the wrong place shows.
#include <cmath>
#include <functional>
#include <sstream>
#include <string>

#include "test_node_params_compare.h"
#include "test_node_support.h"

namespace quorvelin::testing {
namespace {

using namespace blobwriter;

// Input nodes take the numbers 0 to 7, so a test can name any of them as an input and the node
// under test gets number 8.
constexpr uint32_t kInputs = 8;
constexpr uint32_t kNode = kInputs;  // the node under test follows the inputs

// Maps an index to a graph function by label. The index must stay within 0 to 7, as nothing here
// checks it; Case::p keeps it there with a modulo.
uint32_t fixture(int k) {
    static const char* const labels[8] = {"fn_vec0", "fn_vec1", "fn_vec2", "fn_vec3",
                                          "fn_vec4", "fn_vec5", "fn_vec6", "fn_vec7"};
    return graphFunction(labels[k]);
}

// 2^e the way the record's exponent forms define it, for |e| <= 30.
float powerOfTwo(int e) { return e >= 0 ? static_cast<float>(1u << e) : 1.0f / static_cast<float>(1u << -e); }

// One node under test together with what its decode must give. A test body fills the builder
// struct and e side by side, drawing values from the helpers below, so record and expectation come
// from the same source. Fixups hold references into e, so a Case must stay where it is until they
// have run.
struct Case {
    BlobWriter w = writerWithInputs(kInputs);
    BlobOffsets prev;  // where the first build put things
    // The expected result. It starts from zeroParams, so a field that a test body leaves alone is
    // expected to keep that starting value.
    NodeParams e = zeroParams();
    // Shared by s(), s16() and the packed bytes. Each draw advances it, so two parameters of one
    // record do not get the same constant by accident.
    int sentinel = 0;
    int functions = 0;
    // Expected values that depend on where the blob was loaded. roundTrip runs them after the load
    // and before the comparison.
    std::vector<std::function<void(const LoadedBlob&)>> fixups;

    // Gives 1.0, 1.5, 2.0 and so on. Steps of a half are exact in a float, so the value survives
    // the trip through its bit pattern unchanged.
    float s() { return 1.0f + 0.5f * static_cast<float>(sentinel++); }
    uint16_t s16() { return static_cast<uint16_t>(0x1000 + 0x111 * sentinel++); }
    // Offset of the i-th resource as the first build placed it. During that first build prev is
    // still empty and the result is 0, which is only a placeholder of the same width.
    uint32_t res(size_t i) const { return i < prev.resources.size() ? static_cast<uint32_t>(prev.resources[i]) : 0; }
    // Offset of the tested node's record, with the same placeholder 0 during the first build.
    uint64_t recordAt() const { return kNode < prev.nodeRecords.size() ? prev.nodeRecords[kNode] : 0; }

    // Expected pointer = the loaded blob's start + offset.
    template <class T>
    void at(T& field, uint64_t offset) {
        // The field is captured by reference and written later, because the blob's start address
        // is known only once it is loaded.
        fixups.push_back([&field, offset](const LoadedBlob& b) { field = reinterpret_cast<T>(b.blobStart() + offset); });
    }

    // A parameter of `count` components with the given code; its expected
    // value goes to out.
    Param p(uint8_t code, unsigned count, const float* defaults, float* out, bool packed = false) {
        // Code 1 stores the value in the record itself, one word per component in component order.
        if (code == 1) {
            Param q{1, {}, 0};
            for (unsigned i = 0; i < count; ++i) {
                out[i] = s();
                q.words.push_back(floatBits(out[i]));
            }
            return q;
        }
        // Code 2 stores a function to call. Each use within a Case takes the next fixture, so
        // swapped parameters give different values; a ninth use would start again at fixture 0.
        if (code == 2) {
            const int k = functions++ % 8;
            for (unsigned i = 0; i < count; ++i) out[i] = fixtureLane(k, static_cast<int>(i));
            return Param::fromFunction(fixture(k));
        }
        // Packed code 3 puts four components in one word and writes four floats to out whatever
        // count says, so callers pass packed only for four-component parameters.
        if (code == 3 && packed) {
            uint8_t b[4];
            for (int i = 0; i < 4; ++i) {
                // The cast wraps at 256: sentinels 0 to 7 give 29, 66, 103, 140, 177, 214, 251 and
                // 32. As 37 is odd, 256 draws in a row pass before a byte repeats.
                b[i] = static_cast<uint8_t>(29 + 37 * sentinel++);
                out[i] = static_cast<float>(b[i]) * (1.0f / 255.0f);
            }
            return Param::packed(packRgba(b[0], b[1], b[2], b[3]));
        }
        // Code 0 and unpacked code 3 both expect the defaults. They differ in the code written to
        // the record, so both ways of asking for a default are covered.
        for (unsigned i = 0; i < count; ++i) out[i] = defaults[i];
        return code == 3 ? Param::code3() : Param{};
    }
    // The default is passed by the address of this by-value argument, which is enough because p
    // only reads it during the call.
    Param scalar(uint8_t code, float defaultValue, float* out) { return p(code, 1, &defaultValue, out); }
    // A grey node's colour: one component broadcast.
    Param grey(uint8_t code, float defaultValue, float* out) {
        // Lane 0 is settled first, whichever code supplied it, and then copied to the other three.
        // out must therefore have room for four floats.
        Param q = scalar(code, defaultValue, out);
        out[1] = out[2] = out[3] = out[0];
        return q;
    }
    // A colour parameter: four components on colour types (code 3 packed),
    // one broadcast on grey types.
    Param colour(bool color, uint8_t code, const float* defaults, float* out) {
        return color ? p(code, 4, defaults, out, true) : grey(code, defaults[0], out);
    }
    // Goes through a local array because p writes consecutive floats, while the expected factors
    // are two separate fields.
    Param factors(uint8_t code) {
        float f[2];
        Param q = p(code, 2, nodeParamDefaults.one, f);
        e.factorX = f[0];
        e.factorY = f[1];
        return q;
    }

    // The record head: sizes 2^9 x 2^6, the format selector, a size function
    // (fn_zero: size byte 0x00) and the four values by the variant's bits.
    void head(NodeHead& h, uint8_t type, bool color, uint32_t v, bool fourAllowed = true, uint8_t w = 9,
              uint8_t hgt = 6) {
        // v selects the variant: its low two bits are the format selector, bit 2 adds the size
        // function and bit 3 the four values. With v = 13 the format is 1 and both extras are
        // present.
        h.color = color;
        h.log2Width = w;
        h.log2Height = hgt;
        h.format = static_cast<uint8_t>(v % 4);
        // A colour node has the type number one above its grey form. Callers whose type has no
        // such pair pass color as false, so that the number stays as given.
        e.nodeType = static_cast<uint8_t>(type + (color ? 1 : 0));
        e.formatSelector = static_cast<uint8_t>(v % 4);
        e.sizeByte = static_cast<uint8_t>(w << 4 | hgt);
        if (v & 4) {
            // The function's result replaces the sizes in the record, so the expected size byte
            // becomes 0x00 even though h still carries w and hgt.
            h.sizeFunction = graphFunction("fn_zero");
            e.sizeByte = 0x00;
        }
        if ((v & 8) && fourAllowed) {
            // Elements of a braced list are evaluated left to right, so the three sentinels land
            // in a fixed order. The last value is the largest a 16-bit field holds and would show
            // a sign extension.
            h.fourValues = std::array<uint16_t, 4>{s16(), s16(), s16(), 0xFFFF};
            for (int i = 0; i < 4; ++i) e.fourValues[i] = (*h.fourValues)[i];
            e.headFlags = kHeadFlagFourValues;
        }
    }
    // Bytes of the header block the head above wrote.
    static uint64_t headerBytes(uint32_t v, bool fourAllowed = true) {
        // Four bytes for the size function and eight for the four 16-bit values, so v = 12 gives
        // 12. Tests use this to work out where lists after the header block begin, and must pass
        // the same fourAllowed as they gave to head.
        return ((v & 4) ? 4 : 0) + ((v & 8) && fourAllowed ? 8 : 0);
    }
};

template <class Make>
void roundTrip(const std::string& label, Make make) {
    // Resource and record offsets are known only after a build, yet some records have to contain
    // them. The node is therefore built twice: once with placeholder offsets to learn the layout,
    // then again with the real ones. This works only if make adds the same nodes and resources
    // with the same sizes both times.
    BlobOffsets first;
    {
        Case c;
        make(c);
        c.w.build(&first);
    }
    // A fresh Case restarts the sentinel and function counters, so the second pass draws the same
    // values as the first.
    Case c;
    c.prev = first;
    make(c);
    LoadedBlob loaded;
    // A failed load leaves only this function, so the remaining combinations still run. Decoding
    // must not go on without a loaded blob.
    ASSERT_EQ(loaded.load(c.w.build()), 0) << label;
    // Must come after the load, which fixes the addresses, and before the comparison, which reads
    // the fields set here.
    for (auto& f : c.fixups) f(loaded);
    const NodeParams got = loaded.decode(kNode);
    EXPECT_EQ(differingFields(got, c.e), "") << label;
}

// Calls f with every combination of codes (one per entry of `sizes`, each
// running over 0 .. sizes[i] - 1) and a running combination number.
template <class F>
void forEachCombination(std::vector<int> sizes, F f) {
    // Works like an odometer whose first wheel turns fastest. Sizes {2, 3} give (0,0), (1,0),
    // (0,1), (1,1), (0,2), (1,2) with n from 0 to 5. Because of this order the low bits of n
    // repeat the first codes, which matters where a test derives further fields from n. Sizes must
    // be at least 1; an empty list calls f once.
    std::vector<int> codes(sizes.size(), 0);
    for (uint32_t n = 0;; ++n) {
        f(codes, n);
        // Advances the first wheel. A wheel that reaches its size goes back to 0 and carries into
        // the next one.
        size_t i = 0;
        while (i < codes.size() && ++codes[i] == sizes[i]) codes[i++] = 0;
        // The carry ran past the last wheel, so every combination has been visited.
        if (i == codes.size()) return;
    }
}

// Puts the running number and all codes in the failure message, which is enough to find the one
// combination that failed.
std::string name(const char* type, const std::vector<int>& codes, uint32_t n) {
    std::ostringstream s;
    s << type << " #" << n << " codes";
    for (int c : codes) s << ' ' << c;
    return s.str();
}

TEST(NodeRoundTrip, GradientMap) {
    forEachCombination({2, 4, 2, 2, 4}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("gradient map", k, n), [&](Case& c) {
            const bool color = k[0], floatBake = k[2], wrap = k[3];
            const uint8_t kind = static_cast<uint8_t>(k[1]);
            GradientMapNode g;
            // Adding n varies the format selector as well, while k[4] from 0 to 3 still steps bits
            // 2 and 3 through all four header variants for each choice of the other codes.
            c.head(g, 0, color, static_cast<uint32_t>(k[4] * 4 + n));
            g.input = 3;
            g.kind = kind;
            g.floatBake = floatBake;
            g.wrap = wrap;
            g.keyCount = 3;
            const uint64_t channels = color ? 4 : 1;
            // Size of one key. Kind 2 uses one float plus the channels whether or not floatBake is
            // set: 20 bytes in colour, 8 in grey. Float keys of kind 1 have one more float, 24 in
            // colour. The short form takes 8 bytes for colour kind 1 and 4 for grey kind 0.
            uint64_t keyBytes = kind == 2 ? 4 * (1 + channels)
                                : floatBake ? 4 * (1 + channels + (kind == 1))
                                            : 2 + (color ? 4 : 2) + (kind == 1 ? 2 : 0);
            // Room for exactly the three keys that keyCount announces, so a key size that load
            // validation takes to be larger would run past the resource.
            c.w.addResource(std::vector<uint8_t>(3 * keyBytes, 0xA5));
            g.keysOffset = c.res(0);
            // Only kind 2 has this argument. For other kinds nothing is set and the expected field
            // keeps its starting value.
            if (kind == 2) {
                g.gradientArg = c.s();
                c.e.gradientArg = g.gradientArg;
            }
            c.e.inputNode0 = 3;
            c.e.gradientKind = kind;
            c.e.floatBake = floatBake;
            c.e.wrap = wrap;
            c.e.keyCount = 3;
            c.at(c.e.keys[0], c.res(0));
            c.w.addNode(buildNode(g));
        });
    });
}

TEST(NodeRoundTrip, Blend) {
    forEachCombination({4, 4, 2, 2, 16}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("blend", k, n), [&](Case& c) {
            const bool color = k[2], mask = k[3];
            const uint32_t v = static_cast<uint32_t>(k[4]);
            BlendNode b;
            c.head(b, 2, color, v);
            b.background = 3;
            b.foreground = 5;
            if (mask) b.mask = 6;
            // 5 and 12 share no factor, so twelve consecutive n reach all twelve modes: 0, 5, 10,
            // 3, 8, 1 and so on.
            b.mode = static_cast<uint8_t>((n * 5) % 12);
            b.keepForegroundAlpha = n & 1;
            b.alphaMode = static_cast<uint8_t>((n >> 1) & 3);
            b.opacity = c.scalar(static_cast<uint8_t>(k[0]), 1.0f, &c.e.opacity);
            b.clipKind = static_cast<uint8_t>(k[1]);
            uint32_t clipBits = 0;
            // The clip kind decides what the record holds: 1 the four edges themselves, 2 an
            // offset into the blob, 3 the number of an input slot. Kind 0 leaves clipBits at 0.
            if (k[1] == 1) {
                for (int i = 0; i < 4; ++i) c.e.clipRect[i] = b.clipRect[i] = c.s16();
                clipBits = kBlendFlagClipRect;
            } else if (k[1] == 2) {
                b.clipWord = 24;
                // Offset 24 only has to become the matching address; this test does not read what
                // lies there.
                c.at(c.e.clipPointer, 24);
                clipBits = kBlendFlagClipPointer;
            } else if (k[1] == 3) {
                b.clipWord = 40;
                // The slot's words are kept out of the params: no pointer is
                // made of what the host may have set there.
                c.w.initialWord(40, 0x55667788u).initialWord(41, 0x11223344u);
                // The slot number is reported instead of an address, although the flag is the same
                // as for kind 2. A user of the params has to look at clipSlot to tell the two
                // apart.
                c.e.clipSlot = 40;
                clipBits = kBlendFlagClipPointer;
            }
            c.e.blendMode = b.mode;
            // The keep-alpha flag is bit 0 and the alpha mode takes bits 5 and 6, so mode 3 adds
            // 0x60.
            c.e.blendFlags = (b.keepForegroundAlpha ? 1u : 0u) | (mask ? kBlendFlagMask : 0u) |
                             uint32_t{b.alphaMode} << 5 | clipBits;
            c.e.inputNode0 = 3;
            c.e.inputNode1 = 5;
            // 0 is also a valid node number, so a missing mask can be told only by kBlendFlagMask.
            c.e.inputNode2 = mask ? 6 : 0;
            c.w.addNode(buildNode(b));
        });
    });
}

TEST(NodeRoundTrip, AffineTransform) {
    // One value for each meaning of the byte: below 30 it is the level itself, 30 takes the level
    // from a function, and 31 says that no level is given.
    const uint8_t mips[] = {7, 30, 31};
    forEachCombination({8, 8, 8, 3, 2}, [&](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("affine", k, n), [&](Case& c) {
            const int f = k[0], g = k[1], border = k[2];
            const bool color = k[4];
            AffineTransformNode a;
            c.head(a, 4, color, n % 16);
            a.input = 4;
            a.tiling = static_cast<uint8_t>(n & 3);
            a.bilinear = n & 1;
            a.mipByte = mips[k[3]];
            c.e.inputNode0 = 4;
            c.e.tiling = a.tiling;
            c.e.bilinear = a.bilinear;
            c.e.hasMipLevel = a.mipByte != 31;
            if (a.mipByte == 30) {
                a.mipFunction = fixture(0);  // 101.0 + 0.5, truncated
                c.e.mipLevel = 101;
            } else if (a.mipByte < 30) {
                c.e.mipLevel = a.mipByte;
            }
            a.matrixForm = static_cast<uint8_t>(f);
            // Forms 0 to 2 are the ordinary parameter codes for all four elements. Form 3 stores
            // the two diagonal elements, and forms 4 to 7 store them as signed powers of two. From
            // form 3 on, the other two elements keep their starting value.
            if (f < 3) {
                a.matrix = c.p(static_cast<uint8_t>(f), 4, nodeParamDefaults.identity, c.e.matrix);
            } else if (f == 3) {
                a.m00 = c.s();
                a.m11 = c.s();
                c.e.matrix[0] = a.m00;
                c.e.matrix[3] = a.m11;
            } else {
                // Forms 4 to 7 give exponents -6, -2, 2, 6 here and 5, 0, -5, -10 below, so both
                // directions occur. Bit 0 of the form negates the first element and bit 1 the
                // second: form 5 expects -0.25 and 1, form 7 expects -64 and -1/1024.
                a.exponent6 = static_cast<int8_t>(4 * f - 22);
                a.exponent7 = static_cast<int8_t>(25 - 5 * f);
                c.e.matrix[0] = powerOfTwo(a.exponent6) * ((f & 1) ? -1.0f : 1.0f);
                c.e.matrix[3] = powerOfTwo(a.exponent7) * ((f & 2) ? -1.0f : 1.0f);
            }
            a.offsetForm = static_cast<uint8_t>(g);
            // Laid out like the matrix forms, except that form 3 takes neither branch: no value is
            // written and the expected offset stays as it started.
            if (g < 3) {
                a.offset = c.p(static_cast<uint8_t>(g), 2, nodeParamDefaults.zero, c.e.offset);
            } else if (g >= 4) {
                // Form 6 gives exponents 4 and -3 and negates only the second, so the expected
                // offset is 16 and -0.125.
                a.offsetExponentX = static_cast<int16_t>(3 * g - 14);
                a.offsetExponentY = static_cast<int16_t>(9 - 2 * g);
                c.e.offset[0] = powerOfTwo(a.offsetExponentX) * ((g & 1) ? -1.0f : 1.0f);
                c.e.offset[1] = powerOfTwo(a.offsetExponentY) * ((g & 2) ? -1.0f : 1.0f);
            }
            a.borderForm = static_cast<uint8_t>(border);
            // Forms 0 to 3 are parameter codes, with 3 packed for colour nodes. Form 4 stands for
            // all ones, form 5 sets only the last component to 1, and forms 6 and 7 leave the
            // colour as it started.
            if (border <= 3) {
                a.border = c.colour(color, static_cast<uint8_t>(border), nodeParamDefaults.zero, c.e.borderColor);
            } else if (border == 4) {
                for (float& x : c.e.borderColor) x = 1.0f;
            } else if (border == 5) {
                c.e.borderColor[3] = 1.0f;
            }
            c.w.addNode(buildNode(a));
        });
    });
}

TEST(NodeRoundTrip, ColorToGreyAndChannelShuffle) {
    forEachCombination({4, 4, 2, 16}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("colour to grey", k, n), [&](Case& c) {
            ColorToGreyNode g;
            c.head(g, 6, false, static_cast<uint32_t>(k[3]));
            g.input = 2;
            g.flatten = k[2];
            // The weights are always four components, though the node is grey, and code 3 is not
            // packed here, so it expects the default weights.
            g.weights = c.p(static_cast<uint8_t>(k[0]), 4, nodeParamDefaults.greyWeights, c.e.weights);
            g.flattenGrey = c.scalar(static_cast<uint8_t>(k[1]), 1.0f, &c.e.flattenGrey);
            c.e.inputNode0 = 2;
            c.e.flatten = k[2];
            c.w.addNode(buildNode(g));
        });
    });
    forEachCombination({16, 3}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("channel shuffle", k, n), [&](Case& c) {
            // Selectors run from 0 to 7. The rows cover the low half in order, the high half
            // reversed, and a mix of both, so a swapped or narrowed field shows.
            const std::array<uint8_t, 4> selectors[] = {{0, 1, 2, 3}, {7, 6, 5, 4}, {3, 0, 7, 2}};
            ChannelShuffleNode s;
            // Type 7 has no colour form here; with color set, head would expect type 8, which
            // belongs to the splat tree.
            c.head(s, 7, false, static_cast<uint32_t>(k[0]));
            s.input0 = 1;
            s.input1 = 7;
            s.selectors = selectors[k[1]];
            c.e.inputNode0 = 1;
            c.e.inputNode1 = 7;
            for (int i = 0; i < 4; ++i) c.e.channelSelectors[i] = selectors[k[1]][i];
            c.w.addNode(buildNode(s));
        });
    });
}

TEST(NodeRoundTrip, SplatTree) {
    forEachCombination({4, 4, 4, 4, 4, 2}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("splat tree", k, n), [&](Case& c) {
            const bool color = k[5];
            // n % 16 equals k[0] + 4 * k[1], so the header variant follows the first two codes
            // instead of having a wheel of its own. The same bits also drive tiling, the option
            // and the function list below.
            const uint32_t v = n % 16;
            SplatTreeNode t;
            c.head(t, 8, color, v);
            t.tiling = static_cast<uint8_t>(n & 3);
            t.splatOption = (n >> 2) & 1;
            const bool functionList = (n >> 3) & 1;
            // No image, one image and two, to cover the empty list as well as a list longer than
            // one.
            const std::vector<uint32_t> patterns[] = {{}, {7}, {7, 2}};
            t.patternImages = patterns[(n >> 4) % 3];
            if (functionList) t.functionImages = std::vector<uint32_t>{1, 2};
            c.e.tiling = t.tiling;
            c.e.splatOption = t.splatOption;
            c.e.patternImageCount = static_cast<uint16_t>(t.patternImages.size());
            // Both lists start after 12 fixed bytes and the header block. The function list comes
            // first, as a count word and two node numbers, 12 bytes in all. With v = 12 the lists
            // start at record + 24, the function nodes at + 28 and the pattern nodes at + 36.
            const uint64_t lists = c.recordAt() + 12 + Case::headerBytes(v);
            if (functionList) {
                c.e.functionImageCount = 2;
                c.at(c.e.functionImageNodes, lists + 4);
            }
            // Expected even when there are no pattern images: the address is then just where the
            // list would begin, and patternImageCount says that it is empty.
            c.at(c.e.patternImageNodes, lists + (functionList ? 12 : 0));
            // For this parameter code 3 means that the background comes from an input node, so the
            // helper below only ever sees codes 0 to 2.
            if (k[0] == 3) {
                t.backgroundInput = 6;
                c.e.backgroundFromInput = 1;
                c.e.inputNode0 = 6;
            } else {
                t.background = c.colour(color, static_cast<uint8_t>(k[0]), nodeParamDefaults.zero, c.e.background);
            }
            t.levelWeightBase = c.scalar(static_cast<uint8_t>(k[1]), 1.0f, &c.e.levelWeightBase);
            t.intensity = c.scalar(static_cast<uint8_t>(k[2]), 1.0f, &c.e.intensity);
            t.treeBounds = c.p(static_cast<uint8_t>(k[3]), 4, nodeParamDefaults.unitRanges, c.e.treeBounds);
            t.wrapBounds = c.p(static_cast<uint8_t>(k[4]), 4, nodeParamDefaults.unitRanges, c.e.wrapBounds);
            c.w.addNode(buildNode(t));
        });
    });
}

TEST(NodeRoundTrip, VectorShapeAndFlatColor) {
    forEachCombination({4, 2, 2, 16}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("vector shape", k, n), [&](Case& c) {
            const bool color = k[2];
            VectorShapeNode s;
            c.head(s, 10, color, static_cast<uint32_t>(k[3]));
            if (k[0] == 3) {
                s.backgroundInput = 5;
                c.e.backgroundFromInput = 1;
                c.e.inputNode0 = 5;
            } else {
                s.background = c.colour(color, static_cast<uint8_t>(k[0]), nodeParamDefaults.zero, c.e.background);
            }
            // The commands are either in an input slot, reported by number, or in the blob,
            // reported by address. Only the field that applies is expected to change.
            if (k[1]) {
                s.commandsFromSlot = true;
                s.commands = 50;
                c.e.shapeInputSlot = 50;
            } else {
                ShapeList list;
                // A single triangle closed by the end command, a complete list that can pass load
                // validation.
                list.setColor(1, 2, 3).strip({{0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0.75f}}).end();
                c.w.addResource(list.bytes);
                s.commands = c.res(0);
                c.at(c.e.shapeCommands, c.res(0));
            }
            (void)n;
            c.w.addNode(buildNode(s));
        });
    });
    forEachCombination({4, 2, 16}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("flat colour", k, n), [&](Case& c) {
            const bool color = k[1];
            FlatColorNode f;
            c.head(f, 12, color, static_cast<uint32_t>(k[2]));
            // Without a stored value a colour node is opaque black, while a grey one is 0 in all
            // four lanes.
            f.fillColor = c.colour(color, static_cast<uint8_t>(k[0]),
                               color ? nodeParamDefaults.opaqueBlack : nodeParamDefaults.zero, c.e.color);
            (void)n;
            c.w.addNode(buildNode(f));
        });
    });
}

TEST(NodeRoundTrip, WarpAndEmboss) {
    forEachCombination({4, 4, 2, 2, 16}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("warp", k, n), [&](Case& c) {
            WarpNode w;
            c.head(w, 14, k[3], static_cast<uint32_t>(k[4]));
            w.input0 = 2;
            w.input1 = 4;
            w.tiling = static_cast<uint8_t>(n & 3);
            w.factors = c.factors(static_cast<uint8_t>(k[0]));
            // These two words have no expected field. The decoder has to step over them; if it did
            // not, a parameter would pick up one of these patterns in place of its own word.
            if (k[2]) w.skipped = std::array<uint32_t, 2>{0xDEADBEEF, 0xFEEDFACE};
            w.intensity = c.scalar(static_cast<uint8_t>(k[1]), 1.0f, &c.e.intensity);
            c.e.inputNode0 = 2;
            c.e.inputNode1 = 4;
            c.e.tiling = w.tiling;
            c.w.addNode(buildNode(w));
        });
    });
    forEachCombination({4, 4, 4, 4, 4, 2, 2}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("emboss", k, n), [&](Case& c) {
            const bool color = k[6];
            EmbossNode m;
            c.head(m, 16, color, n % 16);
            m.input0 = 3;
            m.input1 = 1;
            m.tiling = static_cast<uint8_t>(n & 3);
            m.factors = c.factors(static_cast<uint8_t>(k[0]));
            if (k[5]) m.skipped = std::array<uint32_t, 2>{1, 2};
            // The defaults differ between node types: 5 here, 1 for warp, and 10 for some of the
            // blurs.
            m.intensity = c.scalar(static_cast<uint8_t>(k[1]), 5.0f, &c.e.intensity);
            m.angle = c.scalar(static_cast<uint8_t>(k[2]), 0.0f, &c.e.angle);
            if (color) {
                m.highlight = c.p(static_cast<uint8_t>(k[3]), 4, nodeParamDefaults.highlight, c.e.highlightColor, true);
                // The highlight's fourth component is expected to be 0 whatever the record holds,
                // so this must come after the helper has filled it in. The shadow keeps all four
                // components.
                c.e.highlightColor[3] = 0.0f;
                m.shadow = c.p(static_cast<uint8_t>(k[4]), 4, nodeParamDefaults.zero, c.e.shadowColor, true);
            } else {
                // Grey nodes store one component for each colour, and unlike the colour case above
                // the fourth lane keeps the broadcast value.
                m.highlight = c.grey(static_cast<uint8_t>(k[3]), 1.0f, c.e.highlightColor);
                m.shadow = c.grey(static_cast<uint8_t>(k[4]), 0.0f, c.e.shadowColor);
            }
            c.e.inputNode0 = 3;
            c.e.inputNode1 = 1;
            c.e.tiling = m.tiling;
            c.w.addNode(buildNode(m));
        });
    });
}

TEST(NodeRoundTrip, Blurs) {
    forEachCombination({4, 4, 4, 2, 16}, [](const std::vector<int>& k, uint32_t n) {
        // Each combination is shared by up to four node types that have the same leading
        // parameters, so one loop covers them all.
        const auto codes = [&](int i) { return static_cast<uint8_t>(k[i]); };
        const bool color = k[3];
        const uint32_t v = static_cast<uint32_t>(k[4]);
        roundTrip(name("control blur", k, n), [&](Case& c) {
            ControlBlurNode b;
            c.head(b, 18, color, v);
            b.input0 = 6;
            b.input1 = 2;
            b.tiling = static_cast<uint8_t>(n & 3);
            b.factors = c.factors(codes(0));
            b.intensity = c.scalar(codes(1), 1.0f, &c.e.intensity);
            b.angle = c.scalar(codes(2), 0.0f, &c.e.angle);
            c.e.inputNode0 = 6;
            c.e.inputNode1 = 2;
            c.e.tiling = b.tiling;
            c.w.addNode(buildNode(b));
        });
        roundTrip(name("directional blur", k, n), [&](Case& c) {
            DirectionalBlurNode b;
            c.head(b, 22, color, v);
            b.input = 7;
            b.tiling = static_cast<uint8_t>(n & 3);
            b.factors = c.factors(codes(0));
            b.intensity = c.scalar(codes(1), 10.0f, &c.e.intensity);
            b.angle = c.scalar(codes(2), 0.0f, &c.e.angle);
            c.e.inputNode0 = 7;
            c.e.tiling = b.tiling;
            c.w.addNode(buildNode(b));
        });
        // Blur and sharpen have no angle, so the other three values of k[2] would only repeat the
        // same records. The return leaves this combination, not the loop.
        if (k[2] != 0) return;
        roundTrip(name("blur", k, n), [&](Case& c) {
            BlurNode b;
            c.head(b, 20, color, v);
            b.input = 5;
            b.tiling = static_cast<uint8_t>(n & 3);
            b.factors = c.factors(codes(0));
            b.intensity = c.scalar(codes(1), 10.0f, &c.e.intensity);
            c.e.inputNode0 = 5;
            c.e.tiling = b.tiling;
            c.w.addNode(buildNode(b));
        });
        roundTrip(name("sharpen", k, n), [&](Case& c) {
            SharpenNode b;
            c.head(b, 26, color, v);
            b.input = 4;
            b.tiling = static_cast<uint8_t>(n & 3);
            b.factors = c.factors(codes(0));
            b.intensity = c.scalar(codes(1), 1.0f, &c.e.intensity);
            c.e.inputNode0 = 4;
            c.e.tiling = b.tiling;
            c.w.addNode(buildNode(b));
        });
    });
}

TEST(NodeRoundTrip, DirectionalWarp) {
    forEachCombination({4, 2, 4, 2, 2, 16}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("directional warp", k, n), [&](Case& c) {
            DirectionalWarpNode d;
            c.head(d, 24, k[4], static_cast<uint32_t>(k[5]));
            d.input0 = 1;
            d.input1 = 3;
            d.tiling = static_cast<uint8_t>(n & 3);
            d.factors = c.factors(static_cast<uint8_t>(k[0]));
            if (k[3]) d.skipped = std::array<uint32_t, 2>{7, 7};
            // Intensity is tested with codes 1 and 2 only, a constant or a function, so the
            // default of 0 passed here is never used.
            d.intensity = c.scalar(static_cast<uint8_t>(k[1] + 1), 0.0f, &c.e.intensity);
            d.angle = c.scalar(static_cast<uint8_t>(k[2]), 0.0f, &c.e.angle);
            c.e.inputNode0 = 1;
            c.e.inputNode1 = 3;
            c.e.tiling = d.tiling;
            c.w.addNode(buildNode(d));
        });
    });
}

TEST(NodeRoundTrip, HslAndLevels) {
    forEachCombination({4, 4, 4, 16}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("hsl", k, n), [&](Case& c) {
            HslNode h;
            // 29 is passed whole and color stays false, as head would otherwise add one to it.
            c.head(h, 29, false, static_cast<uint32_t>(k[3]));
            h.input = 2;
            h.hue = c.scalar(static_cast<uint8_t>(k[0]), 0.5f, &c.e.hue);
            h.saturation = c.scalar(static_cast<uint8_t>(k[1]), 0.5f, &c.e.saturation);
            h.lightness = c.scalar(static_cast<uint8_t>(k[2]), 0.5f, &c.e.lightness);
            c.e.inputNode0 = 2;
            c.e.nodeType = 29;
            (void)n;
            c.w.addNode(buildNode(h));
        });
    });
    forEachCombination({2, 2, 4, 4, 4, 2}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("levels", k, n), [&](Case& c) {
            const bool color = k[5];
            LevelsNode l;
            c.head(l, 30, color, n % 16);
            l.input = 6;
            const unsigned count = color ? 4 : 1;
            // Levels parameters have four components in colour and one in grey. Code 3 is not
            // packed here, so it expects the defaults in both cases.
            auto vec = [&](int code, const float* defaults, float* out) {
                Param q = c.p(static_cast<uint8_t>(code), count, defaults, out);
                if (!color) out[1] = out[2] = out[3] = out[0];
                return q;
            };
            // The two input bounds are tested with codes 1 and 2 only; the other three parameters
            // run through all four codes.
            l.inLow = vec(k[0] + 1, nodeParamDefaults.zero, c.e.inLow);
            l.inHigh = vec(k[1] + 1, nodeParamDefaults.zero, c.e.inHigh);
            l.midtone = vec(k[2], nodeParamDefaults.half, c.e.midtone);
            l.outLow = vec(k[3], nodeParamDefaults.zero, c.e.outLow);
            l.outHigh = vec(k[4], nodeParamDefaults.one, c.e.outHigh);
            l.option = n & 1;
            c.e.levelsOption = n & 1;
            c.e.inputNode0 = 6;
            c.w.addNode(buildNode(l));
        });
    });
}

TEST(NodeRoundTrip, Bitmap) {
    forEachCombination({5, 2, 16}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("bitmap", k, n), [&](Case& c) {
            const bool color = k[1];
            const uint32_t v = static_cast<uint32_t>(k[2]);
            BitmapNode b;
            // The size is 2^4 by 2^4, 16 x 16 pixels, which keeps the raw texture resource below
            // small.
            c.head(b, 32, color, v, true, 4, 4);
            b.variant = static_cast<uint8_t>(n & 3);
            c.e.embeddedVariant = b.variant;
            switch (k[0]) {
                case 0:  // a graph image input
                    b.fromInput = true;
                    b.source = 60;
                    // Declares the image input on the same slot 60 that the node refers to, and
                    // lists the node under test as its user.
                    c.w.addInput(InputSpec{1, 5, 60, false, {kNode}});
                    for (int i = 0; i < 4; ++i) c.e.defaultColor[i] = b.defaultColor[i] = c.s();
                    c.e.fromInput = 1;
                    c.e.inputSlot = 60;
                    break;
                case 1:  // a raw texture resource of the node's size
                case 2: {
                    b.embeddedFormat = k[0] == 1 ? 0 : 9;
                    // 256 pixels at 16 bytes each, 4096 bytes, shared by both raw formats tried
                    // here.
                    c.w.addResource(std::vector<uint8_t>(16 * 16 * 16, 0x3C));
                    // The source is the number of the resource, not its offset; the decoder is
                    // expected to turn it into an address.
                    b.source = 0;
                    const uint64_t at = c.res(0);
                    c.at(c.e.resource, at);
                    c.fixups.push_back([&c, at](const LoadedBlob& l) {
                        // The expected size runs from the resource to the end of the blob, not to
                        // the end of the resource, so it can be worked out only from the loaded
                        // blob.
                        c.e.resourceBytes = static_cast<uint64_t>(l.layout().blobEnd - l.blobStart()) - at;
                    });
                    break;
                }
                case 3: {  // a JPEG resource, second stream for variant 2
                    b.embeddedFormat = 4;
                    const std::vector<uint8_t> stream(40, 0xFF), alpha(12, 0xEE);
                    // Takes number 0 so that the JPEG becomes resource 1. A source number that was
                    // ignored or read as 0 would then give the wrong address.
                    c.w.addResource(std::vector<uint8_t>(8, 0));
                    // The second stream is added only for variant 2. Here n is 3 + 5 * k[1] + 10 *
                    // k[2], so k[1] = 1 with k[2] = 1 gives 18 and variant 2.
                    c.w.addResource(jpegResource(stream, b.variant == 2 ? &alpha : nullptr));
                    b.source = 1;
                    const uint64_t at = c.res(1);
                    c.at(c.e.resource, at);
                    c.fixups.push_back([&c, at](const LoadedBlob& l) {
                        c.e.resourceBytes = static_cast<uint64_t>(l.layout().blobEnd - l.blobStart()) - at;
                    });
                    break;
                }
                default:  // no resource
                    // All ones marks a bitmap without a resource, so the expected address and size
                    // keep their starting values.
                    b.source = 0xFFFFFFFFu;
                    b.embeddedFormat = 4;
                    break;
            }
            c.e.embeddedFormat = b.embeddedFormat;
            c.w.addNode(buildNode(b));
        });
    });
}

TEST(NodeRoundTrip, Text) {
    forEachCombination({4, 4, 4, 4, 4, 2}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("text", k, n), [&](Case& c) {
            const bool color = k[5];
            TextNode t;
            c.head(t, 34, color, n % 16);
            TextParams& e = c.e.text;
            t.tiling = static_cast<uint8_t>(n & 3);
            c.e.tiling = t.tiling;
            // Equal to k[0], so the function-driven alignment 3 always goes together with a
            // background taken from an input.
            t.alignment = static_cast<uint8_t>(n % 4);
            uint32_t alignment = t.alignment;
            if (t.alignment == 3) {
                t.alignFunction = fixture(1);  // 1101 + 0.5 clamped to 2
                alignment = 2;
            }
            t.fontFace = 0x1234;
            // Counts the resources added so far, because the font's number depends on whether the
            // string took number 0.
            size_t resources = 0;
            // The string source and the font source below use different digits of n, so all nine
            // pairs of them occur.
            switch ((n / 4) % 3) {
                case 1:
                    c.w.addResource(codePointData({65, 66, 67}));
                    ++resources;
                    t.string = c.res(0);
                    e.codePointCount = 3;
                    // The code points start after the count word, which goes to codePointCount
                    // instead.
                    c.at(e.codePoints, uint64_t{c.res(0)} + 4);
                    break;
                case 2:
                    t.stringFromSlot = true;
                    t.string = 70;
                    c.w.addInput(InputSpec{1, 6, 70, true, {}});
                    break;
                default:
                    break;
            }
            switch ((n / 12) % 3) {
                case 1:
                    c.w.addResource(fontData(0xFEEDBEEF, {1, 2, 3}));
                    t.font = c.res(resources);
                    e.fontKey = 0xFEEDBEEF;
                    e.fontFace = 0x1234;
                    // The font bytes start 8 bytes into the resource; the key and the bytes are
                    // reported separately.
                    c.at(e.fontBytes, uint64_t{t.font} + 8);
                    break;
                case 2:
                    t.fontFromSlot = true;
                    t.font = 80;
                    c.w.addInput(InputSpec{2, 7, 80, true, {}});
                    // The slot's two words give the key and the face. The face 7 from the slot
                    // must win over 0x1234 in the record.
                    c.w.initialWord(80, 0xCAFE).initialWord(81, 7);
                    e.fontKey = 0xCAFE;
                    e.fontFace = 7;
                    break;
                default:
                    // Without a font the face from the record is still reported.
                    e.fontFace = 0x1234;
                    break;
            }
            if (k[0] == 3) {
                t.backgroundInput = 4;
                c.e.inputNode0 = 4;
            } else if (color) {
                t.background = c.p(static_cast<uint8_t>(k[0]), 4, nodeParamDefaults.opaqueBlack, e.background);
            } else {
                t.background = c.grey(static_cast<uint8_t>(k[0]), 0.0f, e.background);
                // grey copied the value to all four lanes, so the alpha must be set to 1
                // afterwards. The text colour below follows the same rule.
                e.background[3] = 1.0f;
            }
            if (color) {
                t.textColor = c.p(static_cast<uint8_t>(k[1]), 4, nodeParamDefaults.one, e.textColor, true);
            } else {
                t.textColor = c.grey(static_cast<uint8_t>(k[1]), 1.0f, e.textColor);
                e.textColor[3] = 1.0f;
            }
            t.matrix = c.p(static_cast<uint8_t>(k[2]), 4, nodeParamDefaults.identity, e.matrix);
            t.position = c.p(static_cast<uint8_t>(k[3]), 2, nodeParamDefaults.zero, e.position);
            t.size = c.scalar(static_cast<uint8_t>(k[4]), 0.25f, &e.size);
            // The alignment sits from bit 2 upwards, after clamping: a centre value of 1 adds 4
            // and the clamped 2 adds 8.
            e.textFlags = (k[0] == 3 ? kTextFlagBackgroundFromInput : 0u) | alignment << 2;
            c.w.addNode(buildNode(t));
        });
    });
}

TEST(NodeRoundTrip, NormalMapAndImageGradientMap) {
    forEachCombination({4, 4, 4, 4}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("normal map", k, n), [&](Case& c) {
            NormalMapNode m;
            c.head(m, 37, false, n % 16);
            c.e.nodeType = 37;
            m.input = 5;
            m.tiling = static_cast<uint8_t>(n & 3);
            m.factors = c.factors(static_cast<uint8_t>(k[0]));
            m.intensity = c.scalar(static_cast<uint8_t>(k[1]), 1.0f, &c.e.intensity);
            // Code 0 leaves the flip unset, 1 gives it as off, 2 asks the function and 3 gives it
            // as on. The function is set for every code, but only code 2 may depend on it.
            m.flipCode = static_cast<uint8_t>(k[2]);
            m.flipFunction = fixture(3);  // non-zero result word: 1
            m.alphaCode = static_cast<uint8_t>(k[3]);
            m.alphaFunction = graphFunction("fn_zero");  // zero result word: 0
            c.e.flipYGiven = k[2] != 0;
            c.e.flipY = k[2] >= 2;
            // Codes 0, 1 and 3 are reported as they are. Code 2 asks the function, whose zero
            // result gives 0, so a decoder that returned the code itself would be caught.
            c.e.alphaOption = k[3] == 2 ? 0 : static_cast<uint32_t>(k[3]);
            c.e.inputNode0 = 5;
            c.e.tiling = m.tiling;
            c.w.addNode(buildNode(m));
        });
    });
    forEachCombination({4, 2, 2, 2, 16}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("image gradient map", k, n), [&](Case& c) {
            ImageGradientMapNode g;
            c.head(g, 38, k[3], static_cast<uint32_t>(k[4]));
            g.input0 = 2;
            // Node 0 as a real input: its number looks the same as an input that was never set.
            g.input1 = 0;
            g.wrap = k[1];
            g.axis = k[2];
            g.position = c.scalar(static_cast<uint8_t>(k[0]), 0.0f, &c.e.position);
            c.e.inputNode0 = 2;
            c.e.inputNode1 = 0;
            // The flag is reported as its bit value 64, not as 1, while the axis is a plain 0 or
            // 1.
            c.e.wrap = k[1] ? 64 : 0;
            c.e.axis = k[2];
            (void)n;
            c.w.addNode(buildNode(g));
        });
    });
}

TEST(NodeRoundTrip, PixelFunction) {
    forEachCombination({5, 2, 2, 2, 8}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("pixel function", k, n), [&](Case& c) {
            const uint32_t v = static_cast<uint32_t>(k[4]);
            PixelFunctionNode p;
            // This type has no four values, so head and headerBytes below must both be told so, or
            // the list address would be off by eight bytes.
            c.head(p, 40, k[3], v, false);
            p.valueComponents = static_cast<uint8_t>(k[0]);
            p.function = fixture(2);
            c.e.valueComponents = p.valueComponents;
            c.e.function = p.function;
            // Skips the 4-byte head, the header block and the function word. With a size function
            // (v = 4) that is record + 12, so after the count word the nodes are at record + 16.
            const uint64_t list = c.recordAt() + 4 + Case::headerBytes(v, false) + 4;
            if (k[1]) {
                // Node 4 appears twice on purpose of the count: the list is positional, and three
                // entries are expected, not two.
                p.images = std::vector<uint32_t>{1, 4, 4};
                c.e.functionImageCount = 3;
                c.at(c.e.functionImageNodes, list + 4);
            }
            if (k[2]) {
                p.seedFunction = graphFunction("fn_seed_step");
                c.e.seed = 1013904223u;
            }
            (void)n;
            c.w.addNode(buildNode(p));
        });
    });
}

TEST(NodeRoundTrip, Distance) {
    forEachCombination({4, 4, 2, 2, 8, 2}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("distance", k, n), [&](Case& c) {
            DistanceNode d;
            c.head(d, 42, k[5], n % 16);
            d.input0 = 7;
            if (k[2]) d.input1 = 2;
            d.falloff = k[3];
            d.tiling = static_cast<uint8_t>(n & 3);
            d.factors = c.factors(static_cast<uint8_t>(k[0]));
            d.maxDistance = c.scalar(static_cast<uint8_t>(k[1]), 10.0f, &c.e.maxDistance);
            // Only the low three bits select the metric. The upper five are filled from n and must
            // not change the result.
            d.metricByte = static_cast<uint8_t>(k[4] | (n & 0xF8));
            uint32_t metric = static_cast<uint32_t>(k[4] & 3);
            // Code 7 asks a function. Taken as a plain number it would give 7 & 3 = 3 and end as
            // 2, so the expected 1 shows that the function was really called.
            if (k[4] == 7) {
                d.metricFunction = graphFunction("fn_copy_slots16");
                c.w.initialFloat(16, 1.4f);  // 1.9 truncates to 1
                metric = 1;
            }
            // Values above 1 all count as 2: code 3 gives 2, while code 5 gives 5 & 3 = 1.
            c.e.metric = metric <= 1 ? metric : 2;
            c.e.inputNode0 = 7;
            c.e.inputNode1 = k[2] ? 2 : 0;
            // Both flags are reported as bit values, 4 and 8. The first is also what separates a
            // missing second input from node 0.
            c.e.hasSecondInput = k[2] ? 4 : 0;
            c.e.falloffOn = k[3] ? 8 : 0;
            c.e.tiling = d.tiling;
            c.w.addNode(buildNode(d));
        });
    });
}

TEST(NodeRoundTrip, Curve) {
    forEachCombination({2, 2, 2, 16}, [](const std::vector<int>& k, uint32_t n) {
        roundTrip(name("curve", k, n), [&](Case& c) {
            const bool color = k[0];
            CurveNode cv;
            c.head(cv, 44, color, static_cast<uint32_t>(k[3]));
            cv.input = 3;
            cv.wrap = k[1];
            cv.noInput = k[2];
            // No field is expected for this word, so a decoder that mistook it for an offset would
            // stand out.
            cv.unusedWord = 0xFFFFFFFFu;
            std::vector<std::vector<std::array<float, 6>>> curves;
            // A colour node has five curves and a grey one only the first. The empty second curve
            // checks that the walk still steps over its count word.
            const size_t counts[] = {2, 0, 1, 3, 1};
            for (size_t i = 0; i < (color ? 5u : 1u); ++i)
                curves.emplace_back(counts[i], std::array<float, 6>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f});
            c.w.addResource(curveData(curves));
            cv.curveData = c.res(0);
            uint64_t at = c.res(0);
            c.e.curveCount = color ? 5 : 1;
            for (size_t i = 0; i < curves.size(); ++i) {
                c.e.keyCounts[i] = static_cast<uint32_t>(counts[i]);
                c.at(c.e.keys[i], at + 4);
                // A curve takes a count word and 24 bytes per key, six floats. For colour the keys
                // therefore start at 4, 56, 60, 88 and 164 bytes into the resource.
                at += 4 + 24 * counts[i];
            }
            // The input number is reported even when noInput is set, so users have to check the
            // flag before following it.
            c.e.inputNode0 = 3;
            c.e.wrap = k[1];
            c.e.noInput = k[2];
            (void)n;
            c.w.addNode(buildNode(cv));
        });
    });
}

// Types without a decoder decode nothing.
TEST(NodeRoundTrip, TypesWithoutDecoder) {
    for (uint8_t type : {28, 36, 46, 100, 127}) {
        EXPECT_EQ(nodeDecoderFor(type), nullptr);
        // Only four bytes long, so a refusal must not read further into the record.
        uint8_t record[4] = {type, 0x88, 0, 0};
        NodeParams p = zeroParams();
        // The null argument also requires the refusal to come before anything is read through it.
        EXPECT_FALSE(decodeNode(nullptr, record, &p));
    }
    // The other direction: below kNodeTypeCount, 28 and 36 are the only numbers that may lack a
    // decoder, so a new type without one fails here.
    for (uint32_t type = 0; type < kNodeTypeCount; ++type)
        if (type != 28 && type != 36) {
            EXPECT_NE(nodeDecoderFor(type), nullptr) << type;
        }
}

}  // namespace
}  // namespace quorvelin::testing
