// Clamps, NaN rules and cursor rules of the decoders, and parameters that
// compiled functions compute from the value area, the seed or a graph input.
#include <cmath>
#include <functional>
#include <limits>

#include "test_node_params_compare.h"
#include "test_node_support.h"

namespace quorvelin::testing {
namespace {

using namespace blobwriter;

// Builds small blobs with the writer, loads them through LoadedBlob, decodes a node and compares
// the resulting NodeParams with exact values. The table test puts its node behind four flat-colour
// inputs, hence index 4, and starts from a fresh blob for each case. The dynamic tests keep one
// blob across several decodes, because the value area and the seed carry state from one decode to
// the next. There the order of the calls is part of what is tested. The last tests call the
// readers and single decoders directly and follow the cursor they move.
constexpr uint32_t kNode = 4;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A parameter bound to this function follows the value area from slot 16 on, so a test can choose
// the parameter's value after loading by writing those slots. A scalar parameter takes component
// 0.
uint32_t copySlot16() { return graphFunction("fn_copy_slots16"); }

// One row of the table. The node is built by a callable run inside the loop, and check receives
// the decoded parameters. A row that leaves out the last two initialisers keeps both maxima at 15,
// the largest value a nibble of the size byte can hold.
struct EdgeCase {
    const char* what;
    std::function<NodeSpec()> node;
    float slot16;  // what fn_copy_slots16 returns in component 0
    std::function<void(const NodeParams&)> check;
    uint8_t maxLog2Width = 15;
    uint8_t maxLog2Height = 15;
};

// Metric byte 7 makes the metric come from the function, so slot 16 decides it. The expected
// values in the table fit rounding to nearest, keeping the low 32 bits as unsigned and taking the
// remainder by 3: 5.2 gives 5, then 2; -1 gives 4294967295, then 0; -2 gives 4294967294, then 2.
// NaN and values too large for 64 bits give 0.
DistanceNode metricNode() {
    DistanceNode d;
    d.metricByte = 7;
    d.metricFunction = copySlot16();
    return d;
}
// Mip byte 30 takes the level from the function, while the default node's byte 31 means no level
// at all. Function results are rounded and limited to what a byte holds, so 2.49 gives 2 and 300
// gives 255.
AffineTransformNode mipNode() {
    AffineTransformNode a;
    a.mipByte = 30;
    a.mipFunction = copySlot16();
    return a;
}
// Alignment 3 is the code for a function result, not an alignment itself. The result is rounded,
// so 1.4 gives 1 and 1.6 gives 2; negative values and NaN end at 0.
TextNode alignNode() {
    TextNode t;
    t.alignment = 3;
    t.alignFunction = copySlot16();
    return t;
}
NodeSpec sizeFunctionNode(uint32_t function) {
    BlurNode b;
    b.sizeFunction = function;
    return buildNode(b);
}

TEST(NodeDecodeEdgeCases, Table) {
    // In the size byte the high nibble is the log2 width and the low nibble the log2 height. The
    // function result (-3.7, 20.0) is clamped to (0, 15), which packs to 0x0F, and maxima of 5 and
    // 3 turn a larger record size into 0x53.
    const EdgeCase cases[] = {
        {"size function (-3.7, 20.0) gives 0x0F", [] { return sizeFunctionNode(graphFunction("fn_size_out_of_range")); },
         0, [](const NodeParams& p) { EXPECT_EQ(p.sizeByte, 0x0F); }},
        {"and 0x0E under a maximum of 14", [] { return sizeFunctionNode(graphFunction("fn_size_out_of_range")); }, 0,
         [](const NodeParams& p) { EXPECT_EQ(p.sizeByte, 0x0E); }, 14, 14},
        {"a NaN size component gives 0", [] { return sizeFunctionNode(graphFunction("fn_nan")); }, 0,
         [](const NodeParams& p) { EXPECT_EQ(p.sizeByte, 0x00); }},
        {"the handle maximum lowers a record's size", [] { return buildNode(BlurNode{}); }, 0,
         [](const NodeParams& p) { EXPECT_EQ(p.sizeByte, 0x53); }, 5, 3},
        {"scalar code 3 takes the default and no word",
         [] {
             HslNode h;
             // Code 3 stores no word in the record, so the next word belongs to saturation. If the
             // decoder consumed a word for hue, saturation and lightness would both be read from
             // the wrong place.
             h.hue = Param::code3();
             h.saturation = Param::constant({0.125f});
             h.lightness = Param::fromFunction(copySlot16());
             return buildNode(h);
         },
         0.75f,
         [](const NodeParams& p) {
             EXPECT_EQ(p.hue, 0.5f);
             EXPECT_EQ(p.saturation, 0.125f);
             EXPECT_EQ(p.lightness, 0.75f);
         }},
        {"splat ranges (0.7, 0.2, 0.1, 0.9) become (0, 1, 0.1, 0.9)",
         [] {
             SplatTreeNode t;
             // The four values are two (low, high) pairs. The first is reversed, 0.7 above 0.2,
             // and is replaced by the full range (0, 1); the second is in order and stays as it
             // is.
             t.treeBounds = Param::constant({0.7f, 0.2f, 0.1f, 0.9f});
             // An empty range, with both ends at 0.3, also becomes (0, 1), and so does the pair
             // holding NaN and 2.0.
             t.wrapBounds = Param::constant({0.3f, 0.3f, kNaN, 2.0f});
             return buildNode(t);
         },
         0,
         [](const NodeParams& p) {
             const float tree[4] = {0.0f, 1.0f, 0.1f, 0.9f}, wrap[4] = {0.0f, 1.0f, 0.0f, 1.0f};
             for (int i = 0; i < 4; ++i) {
                 EXPECT_EQ(p.treeBounds[i], tree[i]) << i;
                 EXPECT_EQ(p.wrapBounds[i], wrap[i]) << i;
             }
         }},
        {"metric 5.2 gives 2", [] { return buildNode(metricNode()); }, 5.2f,
         [](const NodeParams& p) { EXPECT_EQ(p.metric, 2u); }},
        {"metric -1 gives 0", [] { return buildNode(metricNode()); }, -1.0f,
         [](const NodeParams& p) { EXPECT_EQ(p.metric, 0u); }},
        {"metric -2 gives 2", [] { return buildNode(metricNode()); }, -2.0f,
         [](const NodeParams& p) { EXPECT_EQ(p.metric, 2u); }},
        {"metric 0.4 gives 0", [] { return buildNode(metricNode()); }, 0.4f,
         [](const NodeParams& p) { EXPECT_EQ(p.metric, 0u); }},
        {"metric 0.6 gives 1", [] { return buildNode(metricNode()); }, 0.6f,
         [](const NodeParams& p) { EXPECT_EQ(p.metric, 1u); }},
        {"metric NaN gives 0", [] { return buildNode(metricNode()); }, kNaN,
         [](const NodeParams& p) { EXPECT_EQ(p.metric, 0u); }},
        {"metric beyond 64 bits gives 0", [] { return buildNode(metricNode()); }, 1e30f,
         [](const NodeParams& p) { EXPECT_EQ(p.metric, 0u); }},
        {"metric 2^32 keeps its low word, 0", [] { return buildNode(metricNode()); }, 4294967296.0f,
         [](const NodeParams& p) { EXPECT_EQ(p.metric, 0u); }},
        {"mip function 300 gives 255", [] { return buildNode(mipNode()); }, 300.0f,
         [](const NodeParams& p) {
             EXPECT_EQ(p.mipLevel, 255);
             EXPECT_EQ(p.hasMipLevel, 1);
         }},
        {"mip function NaN gives 0", [] { return buildNode(mipNode()); }, kNaN,
         [](const NodeParams& p) { EXPECT_EQ(p.mipLevel, 0); }},
        {"mip function 2.49 gives 2", [] { return buildNode(mipNode()); }, 2.49f,
         [](const NodeParams& p) { EXPECT_EQ(p.mipLevel, 2); }},
        {"mip byte 31 has no level", [] { return buildNode(AffineTransformNode{}); }, 0,
         [](const NodeParams& p) {
             EXPECT_EQ(p.hasMipLevel, 0);
             EXPECT_EQ(p.mipLevel, 0);
         }},
        {"matrix form 5 with exponents -2 and 3",
         [] {
             AffineTransformNode a;
             // Form 5 builds a diagonal matrix from two exponents and negates the first entry:
             // -(2^-2) is -0.25 and 2^3 is 8. Form 4, used in the next case, leaves both entries
             // positive.
             a.matrixForm = 5;
             a.exponent6 = -2;
             a.exponent7 = 3;
             return buildNode(a);
         },
         0,
         [](const NodeParams& p) {
             EXPECT_EQ(p.matrix[0], -0.25f);
             EXPECT_EQ(p.matrix[1], 0.0f);
             EXPECT_EQ(p.matrix[2], 0.0f);
             EXPECT_EQ(p.matrix[3], 8.0f);
         }},
        {"exponents beyond 30 stay powers of two",
         [] {
             AffineTransformNode a;
             a.matrixForm = 4;
             // A shifted 32-bit integer could not produce these powers. 2^-128 lies below the
             // smallest normal float, so the expected value also requires that subnormal results
             // are kept and not flushed to zero.
             a.exponent6 = 127;
             a.exponent7 = -128;
             a.offsetForm = 4;
             // 2^200 is beyond the float range and becomes infinity, while 2^-200 is below the
             // smallest subnormal and becomes 0.
             a.offsetExponentX = 200;
             a.offsetExponentY = -200;
             return buildNode(a);
         },
         0,
         [](const NodeParams& p) {
             EXPECT_EQ(p.matrix[0], std::ldexp(1.0f, 127));
             EXPECT_EQ(p.matrix[3], std::ldexp(1.0f, -128));
             EXPECT_TRUE(std::isinf(p.offset[0]));
             EXPECT_EQ(p.offset[1], 0.0f);
         }},
        {"grey flat colour from a function fills all four",
         [] {
             FlatColorNode f;
             f.fillColor = Param::fromFunction(copySlot16());
             return buildNode(f);
         },
         0.375f,
         [](const NodeParams& p) {
             // Alpha is included: component 0 of the function result is spread over the four
             // channels, rather than slots 17 to 19 being copied into the other three.
             for (float c : p.color) EXPECT_EQ(c, 0.375f);
         }},
        {"normal map flip and alpha call their own functions in order",
         [] {
             NormalMapNode m;
             // Flip code 3 and alpha code 2 each select a function. One function yields zero and
             // the other a nonzero value, so calling them in the wrong order would swap the two
             // results; the next case exchanges them to prove the other direction.
             m.flipCode = 3;
             m.flipFunction = graphFunction("fn_zero");
             m.alphaCode = 2;
             m.alphaFunction = graphFunction("fn_vec0");
             return buildNode(m);
         },
         0,
         [](const NodeParams& p) {
             EXPECT_EQ(p.flipY, 0u);
             // A flip that evaluates to 0 still counts as given, which keeps it distinct from a
             // flip that was not specified.
             EXPECT_EQ(p.flipYGiven, 1u);
             EXPECT_EQ(p.alphaOption, 1u);
         }},
        {"and the other way round",
         [] {
             NormalMapNode m;
             m.flipCode = 3;
             m.flipFunction = graphFunction("fn_vec0");
             m.alphaCode = 2;
             m.alphaFunction = graphFunction("fn_zero");
             return buildNode(m);
         },
         0,
         [](const NodeParams& p) {
             EXPECT_EQ(p.flipY, 1u);
             EXPECT_EQ(p.alphaOption, 0u);
         }},
        {"text alignment 1.6 gives 2", [] { return buildNode(alignNode()); }, 1.6f,
         [](const NodeParams& p) { EXPECT_EQ(textAlignment(p.text.textFlags), 2u); }},
        {"text alignment 1.4 gives 1", [] { return buildNode(alignNode()); }, 1.4f,
         [](const NodeParams& p) { EXPECT_EQ(textAlignment(p.text.textFlags), 1u); }},
        {"text alignment NaN gives 0", [] { return buildNode(alignNode()); }, kNaN,
         [](const NodeParams& p) { EXPECT_EQ(textAlignment(p.text.textFlags), 0u); }},
        {"text alignment -5 gives 0", [] { return buildNode(alignNode()); }, -5.0f,
         [](const NodeParams& p) { EXPECT_EQ(textAlignment(p.text.textFlags), 0u); }},
        {"a null string input gives no code points",
         [] {
             TextNode t;
             t.stringFromSlot = true;
             // Slot 40 is where the loop below declares a string input without giving it a value,
             // so the decoder meets a null pointer there.
             t.string = 40;
             return buildNode(t);
         },
         0,
         [](const NodeParams& p) {
             EXPECT_EQ(p.text.codePoints, nullptr);
             EXPECT_EQ(p.text.codePointCount, 0u);
         }},
        {"a null image input leaves the image null",
         [] {
             BitmapNode b;
             b.fromInput = true;
             // Slot 44 is the image input declared in the loop, also without a value. The default
             // colour must still be decoded when the image is null.
             b.source = 44;
             b.defaultColor = {0.25f, 0.5f, 0.75f, 1.0f};
             return buildNode(b);
         },
         0,
         [](const NodeParams& p) {
             EXPECT_EQ(p.inputImage, nullptr);
             EXPECT_EQ(p.defaultColor[2], 0.75f);
         }},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.what);
        BlobWriter w = writerWithInputs(kNode);
        // Both inputs are declared for each case, so the blob has the same inputs whichever node
        // is tested; the two null input cases refer to them by slot.
        w.addInput(InputSpec{1, ValueTypeString, 40, true, {}});
        w.addInput(InputSpec{2, ValueTypeImage, 44, true, {}});
        NodeSpec spec = c.node();
        w.addNode(spec);
        LoadedBlob b;
        // A failed load ends the whole test here, since the later lines need the context and value
        // area that load creates.
        ASSERT_EQ(b.load(w.build()), 0);
        // This has to follow load, which fills the value area with the blob's initial values.
        // Slots are 32-bit words, so the float is copied as bits, which also carries NaN through
        // unchanged.
        std::memcpy(&b.slots()[16], &c.slot16, 4);
        // The maxima are read while the size is decoded, so they must be in the context before
        // decode runs.
        b.ctx()->maxLog2Width = c.maxLog2Width;
        b.ctx()->maxLog2Height = c.maxLog2Height;
        c.check(b.decode(kNode));
    }
}

// The header writes the node's own size into the value area, for the
// functions called after it; a size function still sees the previous node's.
TEST(NodeDecodeDynamic, ValueAreaSizeBetweenNodes) {
    // The flat-colour input is node 0, which makes the two blur nodes 1 and 2.
    BlobWriter w = writerWithInputs(1);
    BlurNode first;  // size byte 0x22 and a width function
    first.log2Width = 2;
    first.log2Height = 2;
    first.input = 0;
    first.intensity = Param::fromFunction(graphFunction("fn_copy_size"));
    w.addNode(buildNode(first));
    BlurNode second;  // takes its size from the value area as it stands
    second.input = 0;
    second.sizeFunction = graphFunction("fn_size_from_value_area");
    // Decoy values: with a size function present the record's own size is not used, otherwise the
    // size byte below would be 0x99.
    second.log2Width = 9;
    second.log2Height = 9;
    second.intensity = Param::fromFunction(graphFunction("fn_copy_size"));
    w.addNode(buildNode(second));
    LoadedBlob b;
    ASSERT_EQ(b.load(w.build()), 0);
    // Before any decode the value area describes a 1 by 1 image, with log2 sizes of 0.
    EXPECT_EQ(b.area()->width, 1.0f);
    EXPECT_EQ(b.area()->log2Width, 0.0f);

    const NodeParams p1 = b.decode(1);
    EXPECT_EQ(p1.sizeByte, 0x22);
    EXPECT_EQ(p1.intensity, 4.0f);  // the nibble's size, not the 16-pixel image
    // The size stays in the value area after the decode, and the second node depends on that.
    EXPECT_EQ(b.area()->width, 4.0f);
    EXPECT_EQ(b.area()->height, 4.0f);
    EXPECT_EQ(b.area()->log2Width, 2.0f);
    EXPECT_EQ(b.area()->log2Height, 2.0f);

    // Must come after node 1. Its size function reads the 2 and 2 left there and gives 0x22; with
    // the starting values it would see a 1 by 1 size instead.
    const NodeParams p2 = b.decode(2);
    EXPECT_EQ(p2.sizeByte, 0x22);
    EXPECT_EQ(p2.intensity, 4.0f);
}

// Values of graph inputs reach parameters through functions, decoded again
// with whatever the value area holds at that moment; the seed function's seed
// is what the decoder keeps.
TEST(NodeDecodeDynamic, InputsAndSeed) {
    BlobWriter w = writerWithInputs(1);
    w.addInput(InputSpec{1, ValueTypeFloat4, 16, false, {1}});
    LevelsNode l;
    l.color = true;
    l.input = 0;
    l.inLow = Param::fromFunction(graphFunction("fn_copy_slots16"));
    l.inHigh = Param::constant({0.9f, 0.8f, 0.7f, 0.6f});
    w.addNode(buildNode(l));
    PixelFunctionNode f;
    f.function = graphFunction("fn_vec0");
    f.seedFunction = graphFunction("fn_seed_step");
    w.addNode(buildNode(f));
    // Slots 16 to 19 are the storage of the float4 input, so these are its values until something
    // overwrites them.
    w.initialFloat(16, 0.1f).initialFloat(17, 0.2f).initialFloat(18, 0.3f).initialFloat(19, 0.4f);
    LoadedBlob b;
    ASSERT_EQ(b.load(w.build()), 0);
    NodeParams p = b.decode(1);
    EXPECT_EQ(p.inLow[0], 0.1f);
    EXPECT_EQ(p.inLow[3], 0.4f);
    EXPECT_EQ(p.inHigh[1], 0.8f);
    const float later[4] = {-1.0f, 2.0f, 3.0f, 4.0f};
    // The input is changed in place without reloading. The second decode has to call the function
    // again to see it, and the value -1 arrives unclamped.
    std::memcpy(&b.slots()[16], later, sizeof later);
    p = b.decode(1);
    EXPECT_EQ(p.inLow[0], -1.0f);
    EXPECT_EQ(p.inLow[3], 4.0f);

    // decodeNode clears the seed first, so the result is the same each time.
    b.ctx()->env.seed = 99;
    // The seed function computes seed * 1664525 + 1013904223, so a seed of 0 leaves just the
    // addend. The 99 set above has no influence, and the repeated call shows that the first result
    // is not stepped further.
    EXPECT_EQ(b.decode(2).seed, 1013904223u);
    EXPECT_EQ(b.decode(2).seed, 1013904223u);
    // The decoder alone starts from whatever seed the caller left.
    NodeParams q = zeroParams();
    // Calling the type's decoder directly skips the clearing in decodeNode, so the step starts at
    // 1 and the result includes the multiplier.
    b.ctx()->env.seed = 1;
    decodePixelFunctionNode(b.ctx(), b.record(2), &q);
    EXPECT_EQ(q.seed, 1u * 1664525u + 1013904223u);
}

// The readers alone, on a cursor into a record.
TEST(NodeDecodeDynamic, ReadersAdvanceTheCursor) {
    BlobWriter w = writerWithInputs(0);
    w.initialFloat(16, 6.5f);
    LoadedBlob b;
    ASSERT_EQ(b.load(w.build()), 0);
    // One word for the constant scalar, one for the function scalar and two for the constant
    // vector. The packed and default reads in between take none, which is why the vector still
    // starts at the third word.
    const uint32_t words[] = {floatBits(1.5f), graphFunction("fn_copy_slots16"), floatBits(2.0f), floatBits(3.0f)};
    const uint8_t* cur = reinterpret_cast<const uint8_t*>(words);
    EXPECT_EQ(readParam(b.ctx(), &cur, ParamSourceConstant, 9.0f), 1.5f);
    EXPECT_EQ(readParam(b.ctx(), &cur, ParamSourceFunction, 9.0f), 6.5f);
    EXPECT_EQ(readParam(b.ctx(), &cur, ParamSourcePacked, 9.0f), 9.0f);
    EXPECT_EQ(readParam(b.ctx(), &cur, ParamSourceDefault, 9.0f), 9.0f);
    float v[2];
    const float defaults[2] = {7.0f, 8.0f};
    readParamVector(b.ctx(), &cur, ParamSourceConstant, 2, defaults, v);
    EXPECT_EQ(v[0], 2.0f);
    EXPECT_EQ(v[1], 3.0f);
    EXPECT_EQ(cur, reinterpret_cast<const uint8_t*>(words + 4));
    // A default vector is copied from the defaults and leaves the cursor where it was, here at the
    // end of the words.
    readParamVector(b.ctx(), &cur, ParamSourceDefault, 2, defaults, v);
    EXPECT_EQ(v[1], 8.0f);
    EXPECT_EQ(cur, reinterpret_cast<const uint8_t*>(words + 4));

    // The header: a size function, then the four values.
    const uint32_t head[] = {graphFunction("fn_size_out_of_range"), 0x00020001u, 0x00040003u};
    NodeParams p = zeroParams();
    // Set before the call because the header decoder reads this flag to know that the four values
    // follow.
    p.headFlags = kHeadFlagFourValues;
    cur = reinterpret_cast<const uint8_t*>(head);
    decodeNodeHeader(b.ctx(), &cur, true, &p);
    EXPECT_EQ(cur, reinterpret_cast<const uint8_t*>(head + 3));
    EXPECT_EQ(p.sizeByte, 0x0F);
    EXPECT_EQ(p.fourValues[0], 1u);
    EXPECT_EQ(p.fourValues[3], 4u);
    // The clamped size is written out in pixels: 2^0 is 1 and 2^15 is 32768.
    EXPECT_EQ(b.area()->width, 1.0f);
    EXPECT_EQ(b.area()->height, 32768.0f);
}

// The splat tree's lists and input word found from the flags alone agree
// with the full decode.
TEST(NodeDecodeDynamic, SplatTreeListsFromFlags) {
    // The three bits of v switch the optional parts of the record on and off, covering their eight
    // combinations. Each part shifts what comes after it, so the lists start at different offsets.
    for (int v = 0; v < 8; ++v) {
        BlobWriter w = writerWithInputs(4);
        SplatTreeNode t;
        if (v & 1) t.sizeFunction = graphFunction("fn_zero");
        if (v & 2) t.fourValues = std::array<uint16_t, 4>{1, 2, 3, 4};
        if (v & 4) t.functionImages = std::vector<uint32_t>{3, 1};
        t.patternImages = {2};
        t.backgroundInput = 0;
        // The function counts its calls in nodeWords[0], which reveals whether a decode evaluated
        // it.
        t.levelWeightBase = Param::fromFunction(graphFunction("fn_count_calls"));
        w.addNode(buildNode(t));
        LoadedBlob b;
        ASSERT_EQ(b.load(w.build()), 0);
        const NodeParams full = b.decode(4);
        NodeParams lists = zeroParams();
        // Takes no context, so it has to find the lists without evaluating functions. It runs
        // before the counter is checked; a second call would have left 2 there.
        decodeSplatTreeLists(b.record(4), &lists);
        EXPECT_EQ(b.ctx()->env.nodeWords[0], 1u);  // the full decode called its function once
        EXPECT_EQ(lists.functionImageCount, full.functionImageCount);
        // Compares addresses: both decodes must point at the same place inside the same record.
        EXPECT_EQ(lists.functionImageNodes, full.functionImageNodes);
        EXPECT_EQ(lists.patternImageCount, 1);
        EXPECT_EQ(lists.patternImageNodes, full.patternImageNodes);
        EXPECT_EQ(lists.patternImageNodes[0], 2u);
        EXPECT_EQ(lists.backgroundFromInput, 1u);
        EXPECT_EQ(lists.inputNode0, 0u);
    }
}

}  // namespace
}  // namespace quorvelin::testing
