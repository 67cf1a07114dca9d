// Load-time validation of node records: what a record names must exist and
// lie inside the blob, the code, the value area or its enumerations.
#include <functional>

#include "core/context.h"
#include "graph/test_splat_shapes.h"
#include "test_node_support.h"

namespace quorvelin::testing {
namespace {

using namespace blobwriter;

// Nodes 0 and 1 are the inputs, so the node under test gets index 2. The self-reference case and
// the offset-table patch in the cut test both rely on that position.
constexpr uint32_t kInputs = 2;

// The loader gets a temporary copy, so the caller's blob stays intact and can be loaded or cut
// again. The LoadedBlob dies on return; only the error code leaves.
int loadResult(const Blob& blob) {
    LoadedBlob b;
    return b.load(Blob(blob));
}

// This is the first offset past the code: codeSize() - 1 is the last one a record may name. The
// narrowing matches the 32-bit offsets in the records.
uint32_t codeSize() { return static_cast<uint32_t>(graphFunctionSize()); }

// One kind of fault with its near-identical valid form. The pair differs in as little as possible,
// so when the twin loads and the bad form does not, the refusal can only come from the named
// fault.
struct BadRecord {
    // Names the fault in the failure trace; the loop below marks the twin.
    const char* what;
    // Adds the node under test (after kInputs inputs) and whatever it needs;
    // `bad` selects the faulty form, false the sound twin.
    std::function<void(BlobWriter&, const std::vector<size_t>& resources, bool bad)> add;
};

// Replaces only the list of inputs and leaves the record bytes as built. That lets a case make the
// two disagree: the record names a node which the list does not hold.
NodeSpec withInputs(NodeSpec spec, std::vector<uint32_t> inputs) {
    spec.inputs = std::move(inputs);
    return spec;
}

// A splat-tree node over the tree held by resource 0.
void addSplatTree(BlobWriter& w, const std::vector<size_t>& res, const std::vector<uint8_t>& tree) {
    // The tree has to be the first resource added, because res[0] is used as its offset. Trees
    // that point into themselves were built on the same offset, so another resource in front would
    // shift their links.
    w.addResource(tree);
    SplatTreeNode t;
    t.treeRoot = static_cast<uint32_t>(res[0]);
    w.addNode(buildNode(t));
}

TEST(NodeValidation, FaultyRecordsAreRefusedAndTheirTwinsLoad) {
    // Where a limit exists, a case usually takes the last accepted value for the twin and the next
    // one for the fault, so a check that is off by one fails on one side or the other.
    const BadRecord cases[] = {
        {"function offset past the code",
         [](BlobWriter& w, auto&, bool bad) {
             BlurNode b;
             // The offset one below the code size loads and the code size itself is refused, which
             // pins the comparison to strictly less than.
             b.intensity = Param::fromFunction(bad ? codeSize() : codeSize() - 1);
             w.addNode(buildNode(b));
         }},
        {"size function past the code",
         [](BlobWriter& w, auto&, bool bad) {
             HslNode h;
             // Close to 2^32 on purpose: adding 16 or more in 32 bits wraps to a small number, so
             // a check written as offset plus length would let it through. Offset 0 is a valid
             // function, not a mark for none.
             h.sizeFunction = bad ? 0xFFFFFFF0u : 0u;
             w.addNode(buildNode(h));
         }},
        {"a node index that is not one of the node's inputs",
         [](BlobWriter& w, auto&, bool bad) {
             BlendNode b;
             b.background = 0;
             b.foreground = 1;
             // The bad list holds node 0 only, while the foreground names node 1. The twin lists
             // the inputs in reverse, which shows that membership counts and order does not.
             w.addNode(withInputs(buildNode(b), bad ? std::vector<uint32_t>{0} : std::vector<uint32_t>{1, 0}));
         }},
        {"an inline reference to the node itself",
         [](BlobWriter& w, auto&, bool bad) {
             WarpNode n;
             n.inlineNode = true;
             n.input0 = 0;
             // kInputs is 2, the node's own index. The input list is {0, 1} in both forms, so the
             // reference to itself fails for not being listed, although the index does exist in
             // the blob.
             n.input1 = bad ? kInputs : 1;
             w.addNode(withInputs(buildNode(n), {0, 1}));
         }},
        {"a function-image list naming a node that is not an input",
         [](BlobWriter& w, auto&, bool bad) {
             PixelFunctionNode p;
             p.images = std::vector<uint32_t>{0, 1};
             // The images are {0, 1} in both forms; dropping node 1 from the inputs leaves the
             // second entry of the image list without a matching input.
             w.addNode(withInputs(buildNode(p), bad ? std::vector<uint32_t>{0} : std::vector<uint32_t>{0, 1}));
         }},
        {"a pattern list running past the blob",
         [](BlobWriter& w, auto&, bool bad) {
             SplatTreeNode t;
             t.patternImages = {0, 1};
             NodeSpec s = buildNode(t);
             // The count byte is patched after the record was built with two images, so the record
             // claims 253 entries more than it holds and the list runs on past the end.
             if (bad) s.record[6] = 0xFF;  // 255 pattern images
             w.addNode(s);
         }},
        {"blend mode 12",
         [](BlobWriter& w, auto&, bool bad) {
             BlendNode b;
             // 11 is the highest mode the loader accepts.
             b.mode = bad ? 12 : 11;
             w.addNode(buildNode(b));
         }},
        {"channel selector 8",
         [](BlobWriter& w, auto&, bool bad) {
             ChannelShuffleNode s;
             // Only the third selector varies, so a check of the first one alone would not catch
             // it. The cast is needed because the conditional yields an int, which may not narrow
             // inside braces.
             s.selectors = {0, 1, static_cast<uint8_t>(bad ? 8 : 7), 3};
             w.addNode(buildNode(s));
         }},
        {"value components 5",
         [](BlobWriter& w, auto&, bool bad) {
             PixelFunctionNode p;
             // Four components are the most a value can have; five is the first count refused.
             p.valueComponents = bad ? 5 : 4;
             w.addNode(buildNode(p));
         }},
        {"clip pointer past the blob",
         [](BlobWriter& w, auto&, bool bad) {
             BlendNode b;
             b.clipKind = 2;
             // With clip kind 2 the word is an offset into the blob. The bad one is huge yet still
             // positive as a signed 32-bit number, so it must be compared with the blob's size and
             // not just tested for its sign.
             b.clipWord = bad ? 0x7FFFFFF0u : 8u;
             w.addNode(buildNode(b));
         }},
        {"clip slots past the value area",
         [](BlobWriter& w, auto&, bool bad) {
             BlendNode b;
             b.clipKind = 3;
             // With clip kind 3 the word is a slot. The starts 318 and 319 are neighbours: the
             // first is the last from which the clip's slots still fit in the value area.
             b.clipWord = bad ? 256 + 63 : 256 + 62;
             w.addNode(buildNode(b));
         }},
        {"image input slot of another type",
         [](BlobWriter& w, auto&, bool bad) {
             // The slot number agrees in both forms and only the declared type differs, so finding
             // an input at slot 40 is not enough: its type has to be checked as well.
             w.addInput(InputSpec{1, static_cast<uint8_t>(bad ? ValueTypeFloat2 : ValueTypeImage), 40, true, {}});
             BitmapNode b;
             b.fromInput = true;
             b.source = 40;
             w.addNode(buildNode(b));
         }},
        {"image input slot with no input",
         [](BlobWriter& w, auto&, bool bad) {
             w.addInput(InputSpec{1, ValueTypeImage, 40, true, {}});
             BitmapNode b;
             b.fromInput = true;
             // The image value starts at word 40 and reaches at least word 41, which the next case
             // sets. Word 42 lies inside the value area but belongs to no declared input.
             b.source = bad ? 42 : 40;
             w.addNode(buildNode(b));
         }},
        {"image input whose initial value is not null",
         [](BlobWriter& w, auto&, bool bad) {
             w.addInput(InputSpec{1, ValueTypeImage, 40, true, {}});
             // Word 41 is the second word of the image value at 40. Setting that one rather than
             // the first means a check of word 40 alone would take the value for null.
             w.initialWord(41, bad ? 0x7F : 0);
             BitmapNode b;
             b.fromInput = true;
             b.source = 40;
             w.addNode(buildNode(b));
         }},
        {"image input among the engine's words",
         [](BlobWriter& w, auto&, bool bad) {
             // Declaration and node use the same slot, so they agree with each other and only the
             // position is at fault. Slot 16 is free for inputs while 14 still belongs to the
             // engine.
             w.addInput(InputSpec{1, ValueTypeImage, static_cast<uint16_t>(bad ? 14 : 16), true, {}});
             BitmapNode b;
             b.fromInput = true;
             b.source = bad ? 14 : 16;
             w.addNode(buildNode(b));
         }},
        {"string input of another type",
         [](BlobWriter& w, auto&, bool bad) {
             // The text node reads slot 40 as a string in both forms; the bad blob declares an
             // image there.
             w.addInput(InputSpec{1, static_cast<uint8_t>(bad ? ValueTypeImage : ValueTypeString), 40, true, {}});
             TextNode t;
             t.stringFromSlot = true;
             t.string = 40;
             w.addNode(buildNode(t));
         }},
        {"font input of another type",
         [](BlobWriter& w, auto&, bool bad) {
             // Same pattern as the string case, for the font: the slot exists, but it is declared
             // as an Int2.
             w.addInput(InputSpec{1, static_cast<uint8_t>(bad ? ValueTypeInt2 : ValueTypeFont), 40, true, {}});
             TextNode t;
             t.fontFromSlot = true;
             t.font = 40;
             w.addNode(buildNode(t));
         }},
        {"resource index past the table",
         [](BlobWriter& w, auto&, bool bad) {
             // 512 bytes hold exactly 16 x 16 pixels of two bytes, so the twin passes the size
             // check and the index is the only thing that differs.
             w.addResource(std::vector<uint8_t>(16 * 16 * 2, 0));
             BitmapNode b;
             b.log2Width = b.log2Height = 4;
             // For an embedded bitmap the source is an index into the resource table, not a blob
             // offset. With one resource in the table, 0 is the only valid index.
             b.source = bad ? 0x1000 : 0;
             w.addNode(buildNode(b));
         }},
        {"raw texture larger than its resource",
         [](BlobWriter& w, auto&, bool bad) {
             w.addResource(std::vector<uint8_t>(16 * 16 * 2, 0));
             BitmapNode b;
             b.log2Width = 4;
             // A height of 2^5 asks for 16 x 32 x 2 = 1024 bytes from a resource of 512; at 2^4
             // the pixels fill it exactly.
             b.log2Height = bad ? 5 : 4;
             b.source = 0;
             w.addNode(buildNode(b));
         }},
        {"JPEG streams longer than their resource",
         [](BlobWriter& w, auto&, bool bad) {
             std::vector<uint8_t> r = jpegResource(std::vector<uint8_t>(20, 0xFF), nullptr);
             // Byte 0 is the low byte of the stream length. Raising it from 20 to 21 makes the
             // stream end one byte past the resource. The twin's 20 bytes of 0xFF are no real
             // JPEG, so loading checks lengths and decodes nothing.
             if (bad) r[0] = 21;
             w.addResource(r);
             BitmapNode b;
             b.embeddedFormat = 4;
             b.source = 0;
             w.addNode(buildNode(b));
         }},
        {"gradient keys past the blob",
         [](BlobWriter& w, auto& res, bool bad) {
             // A colour key takes 20 bytes, so three need 60. With 59 the last key ends one byte
             // beyond the resource, which is also the end of the blob.
             w.addResource(std::vector<uint8_t>(bad ? 3 * 20 - 1 : 3 * 20, 0));
             GradientMapNode g;
             g.color = true;
             g.floatBake = true;
             g.keyCount = 3;
             g.keysOffset = static_cast<uint32_t>(res[0]);
             w.addNode(buildNode(g));
         }},
        {"curve keys past the blob",
         [](BlobWriter& w, auto& res, bool bad) {
             std::vector<uint8_t> data = curveData({{{0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}}});
             // The data is shortened after it was built, so it still announces two keys while the
             // last byte of the second is gone.
             if (bad) data.pop_back();
             w.addResource(data);
             CurveNode c;
             c.curveData = static_cast<uint32_t>(res[0]);
             w.addNode(buildNode(c));
         }},
        {"code points past the blob",
         [](BlobWriter& w, auto& res, bool bad) {
             std::vector<uint8_t> data = codePointData({65, 66});
             // Byte 0 is the low byte of the count. It goes from 2 to 3 while two code points are
             // stored, so the third would be read from beyond the blob.
             if (bad) data[0] = 3;
             w.addResource(data);
             TextNode t;
             t.string = static_cast<uint32_t>(res[0]);
             w.addNode(buildNode(t));
         }},
        {"font record past the blob",
         [](BlobWriter& w, auto& res, bool bad) {
             // A font record takes at least 8 bytes; 7 leave it one short at the end of the blob.
             w.addResource(std::vector<uint8_t>(bad ? 7 : 8, 0));
             TextNode t;
             t.font = static_cast<uint32_t>(res[0]);
             w.addNode(buildNode(t));
         }},
        {"shape opcode 6",
         [](BlobWriter& w, auto& res, bool bad) {
             ShapeList l;
             l.setColor(1, 1, 1);
             // The unknown opcode sits between a valid colour command and the end, so the check
             // has to step through the list to find it. The four bytes are the opcode as a
             // little-endian word.
             if (bad) l.bytes.insert(l.bytes.end(), {6, 0, 0, 0});
             l.end();
             w.addResource(l.bytes);
             VectorShapeNode s;
             s.commands = static_cast<uint32_t>(res[0]);
             w.addNode(buildNode(s));
         }},
        {"shape list without its end",
         [](BlobWriter& w, auto& res, bool bad) {
             ShapeList l;
             l.strip({{0, 0}, {1, 0}, {0, 1}});
             // Without the end command the walk leaves the strip and reaches the end of the blob
             // while still expecting another command.
             if (!bad) l.end();
             w.addResource(l.bytes);
             VectorShapeNode s;
             s.commands = static_cast<uint32_t>(res[0]);
             w.addNode(buildNode(s));
         }},
        {"shape strip count past the blob",
         [](BlobWriter& w, auto& res, bool bad) {
             ShapeList l;
             l.strip({{0, 0}, {1, 0}, {0, 1}}).end();
             // Byte 4 is the low byte of the strip's vertex count, just after the opcode word. It
             // goes from 3 to 200; the end command is still there, but the claimed vertices reach
             // past it and past the blob.
             if (bad) l.bytes[4] = 200;
             w.addResource(l.bytes);
             VectorShapeNode s;
             s.commands = static_cast<uint32_t>(res[0]);
             w.addNode(buildNode(s));
         }},
        {"splat tree that leads back to itself",
         [](BlobWriter& w, auto& res, bool bad) {
             // Resource 0: a repeat node walking resource 1, which leads to 0 or ends.
             w.addResource(splatRepeat(static_cast<uint32_t>(res[1]), 0, 2, std::nullopt));
             // A link of 0 ends the walk. The bad link closes the loop from resource 0 to 1 and
             // back, which would never finish unless the loader tracked where it has been or how
             // far it has gone.
             w.addResource(splatBranch(bad ? static_cast<uint32_t>(res[0]) : 0, 0, 0));
             SplatTreeNode t;
             t.treeRoot = static_cast<uint32_t>(res[0]);
             w.addNode(buildNode(t));
         }},
        // The walk recurses through repeats and subdivisions, the measure
        // through every record: chains beyond what a render stack holds.
        {"a repeat chain nested deeper than the walk's stack holds",
         [](BlobWriter& w, auto& res, bool bad) {
             addSplatTree(w, res, splatChain(static_cast<uint32_t>(res[0]), bad ? 4097 : 4096, SplatChainKind::Repeat));
         }},
        {"a branch chain longer than the measure's stack holds",
         [](BlobWriter& w, auto& res, bool bad) {
             addSplatTree(w, res,
                          splatChain(static_cast<uint32_t>(res[0]), bad ? 16385 : 16384, SplatChainKind::Branch));
         }},
        // Runaway work: each one-child subdivision walks the next record four
        // times, so 13 levels are 22 million steps; 12 are 5.6 million.
        {"a subdivision chain whose walk takes too many steps",
         [](BlobWriter& w, auto& res, bool bad) {
             // The steps are 1 + 4 + 16 and so on: (4^13 - 1) / 3 = 22,369,621 against (4^12 - 1)
             // / 3 = 5,592,405. Together with the next case, which loads at 16.6 million, this
             // brackets the budget from both sides.
             addSplatTree(w, res,
                          splatChain(static_cast<uint32_t>(res[0]), bad ? 13 : 12, SplatChainKind::OneChildSubdivide));
         }},
        {"repeat counts that multiply past the walk's budget",
         [](BlobWriter& w, auto& res, bool bad) {
             // Three repeats of 255 nested around a leaf of one step (16.6
             // million steps) or of two (33 million).
             const uint32_t base = static_cast<uint32_t>(res[0]);
             // The records are laid end to end: repeats of 12 bytes at base, base + 12 and base +
             // 24, the leaf at base + 36 and, 16 bytes on, a closing branch at base + 52.
             std::vector<uint8_t> r = splatRepeat(0, base + 12, 255, std::nullopt);
             for (uint32_t next : {base + 24, base + 36}) {
                 const std::vector<uint8_t> inner = splatRepeat(0, next, 255, std::nullopt);
                 r.insert(r.end(), inner.begin(), inner.end());
             }
             // In the bad form the leaf leads on to the closing branch, so the innermost walk
             // takes two steps and 255^3 = 16,581,375 doubles. In the twin that last record is
             // present but never reached.
             const std::vector<uint8_t> leaf = splatBranch(bad ? base + 52 : 0, 0, 0);
             r.insert(r.end(), leaf.begin(), leaf.end());
             const std::vector<uint8_t> end = splatBranch(0, 0, 0);
             r.insert(r.end(), end.begin(), end.end());
             addSplatTree(w, res, r);
         }},
        {"selections whose measure visits too many records",
         [](BlobWriter& w, auto& res, bool bad) {
             // Two selects per level, each choosing either of the next two:
             // the walk takes one path, the measure every one (2^levels).
             const uint32_t base = static_cast<uint32_t>(res[0]);
             // The measure visits 2^k records at level k, so 26 levels cost 67,108,863 visits and
             // 27 cost 134,217,727, although the blob holds only 52 or 54 records.
             const uint32_t levels = bad ? 27 : 26;
             std::vector<uint8_t> r;
             for (uint32_t level = 0; level < levels; ++level)
                 for (uint32_t j = 0; j < 2; ++j) {
                     // A level is two records of 16 bytes, so the next one starts 32 bytes further
                     // on. The last level's records have no cases, which ends the walk.
                     const uint32_t next = base + 32 * (level + 1);
                     const std::vector<uint8_t> rec =
                         level + 1 < levels ? splatSelect(0, {next, next + 16}) : splatSelect(0, {});
                     r.insert(r.end(), rec.begin(), rec.end());
                     // Pads each record to 16 bytes with zeros. The offsets next and next + 16
                     // assume that fixed size, and the last level's records, having no cases, are
                     // shorter.
                     r.resize(r.size() + 16 - rec.size());
                 }
             addSplatTree(w, res, r);
         }},
        {"splat shape 16",
         [](BlobWriter& w, auto& res, bool bad) {
             // 15 is the highest shape accepted.
             w.addResource(splatSubdivide(0, 0, 1, bad ? 16 : 15, {0, 0, 0, 0}));
             SplatTreeNode t;
             t.treeRoot = static_cast<uint32_t>(res[0]);
             w.addNode(buildNode(t));
         }},
        {"splat image mode 12",
         [](BlobWriter& w, auto& res, bool bad) {
             // The image mode sits in the high four bits of the last argument, so 0xC0 is mode 12
             // and 0xB0 is mode 11. The pattern list is filled in both forms, so pattern index 0
             // is not what fails.
             w.addResource(splatSubdivide(0, 0, 2, 0, {0, 0, 0, 0}, true, bad ? 0xC0 : 0xB0));
             SplatTreeNode t;
             t.patternImages = {1};
             t.treeRoot = static_cast<uint32_t>(res[0]);
             w.addNode(buildNode(t));
         }},
        {"splat pattern index past the pattern list",
         [](BlobWriter& w, auto& res, bool bad) {
             // The index counts entries of the pattern list, not nodes. The list's one entry
             // happens to name node 1, but the only valid index is 0.
             w.addResource(splatSubdivide(0, 0, 2, bad ? 1 : 0, {0, 0, 0, 0}, true));
             SplatTreeNode t;
             t.patternImages = {1};
             t.treeRoot = static_cast<uint32_t>(res[0]);
             w.addNode(buildNode(t));
         }},
        {"splat pattern chosen by the pattern result with no patterns",
         [](BlobWriter& w, auto& res, bool bad) {
             w.addResource(splatSubdivide(0, 0, 2, 0, {0, 0, 0, 0}, true, 0x04));
             SplatTreeNode t;
             // The record is the same in both forms and picks its pattern at run time from a
             // function's result. An empty list leaves nothing to pick, whatever the result is.
             if (!bad) t.patternImages = {1};
             t.treeRoot = static_cast<uint32_t>(res[0]);
             w.addNode(buildNode(t));
         }},
        {"splat pattern function past the code",
         [](BlobWriter& w, auto& res, bool bad) {
             // The first argument, 2, makes the second a function offset, so the code size is the
             // first value out of range.
             w.addResource(splatSubdivide(2, bad ? codeSize() : 0, 0, 0, {0, 0, 0, 0}));
             SplatTreeNode t;
             t.treeRoot = static_cast<uint32_t>(res[0]);
             w.addNode(buildNode(t));
         }},
        {"splat constant pattern past the blob",
         [](BlobWriter& w, auto& res, bool bad) {
             w.addResource(splatSubdivide(1, static_cast<uint32_t>(res[1]), 0, 0, {0, 0, 0, 0}));
             // A constant pattern takes 64 bytes. It is the last resource, so one byte less puts
             // its end past the blob.
             w.addResource(std::vector<uint8_t>(bad ? 63 : 64, 0));
             SplatTreeNode t;
             t.treeRoot = static_cast<uint32_t>(res[0]);
             w.addNode(buildNode(t));
         }},
        {"splat select case past the blob",
         [](BlobWriter& w, auto& res, bool bad) {
             std::vector<uint8_t> r = splatSelect(0, {0, 0});
             // Byte 3 holds the number of cases. It goes from 2 to 3 without a third case being
             // stored, and the record is the last thing in the blob.
             if (bad) r[3] = 3;
             w.addResource(r);
             SplatTreeNode t;
             t.treeRoot = static_cast<uint32_t>(res[0]);
             w.addNode(buildNode(t));
         }},
    };
    for (const BadRecord& c : cases) {
        for (bool bad : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (bad ? "" : " (sound twin)"));
            // Records name their data by blob offset, which is known only once the blob is laid
            // out. The sizes a case adds must therefore not depend on the offset values passed in,
            // or those values would no longer fit.
            const Blob blob = buildWithResourceOffsets([&](const std::vector<size_t>& res) {
                BlobWriter w = writerWithInputs(kInputs);
                c.add(w, res, bad);
                return w;
            });
            // The exact code is compared, so a bad record that fails for some other reason does
            // not pass.
            EXPECT_EQ(loadResult(blob), bad ? ErrorCodeInvalidBlob : ErrorCodeNone);
        }
    }
}

// Costs are counted per node and per distinct record: a tree shared by many
// nodes, or with many paths through few records, loads as long as each
// node's walk and measure fit their budgets.
TEST(NodeValidation, SplatTreesWithinTheBudgetsLoadWhateverTheirShape) {
    struct Case {
        const char* what;
        uint32_t levels;
        uint32_t nodes;
    };
    // Twelve levels: subdivision depth 11, 5.6 million steps for one node;
    // ten levels (350,000 steps) for each of eight nodes.
    for (const Case& c : {Case{"depth 11", 12, 1}, Case{"one tree, eight nodes", 10, 8}}) {
        SCOPED_TRACE(c.what);
        const Blob blob = buildWithResourceOffsets([&](const std::vector<size_t>& res) {
            BlobWriter w = writerWithInputs(kInputs);
            // The tree is stored once. The nodes below all take res[0] as their root, so its
            // records are shared while the walk is counted anew for each node.
            w.addResource(splatQuadLevels(static_cast<uint32_t>(res[0]), c.levels));
            for (uint32_t n = 0; n < c.nodes; ++n) {
                SplatTreeNode t;
                t.treeRoot = static_cast<uint32_t>(res[0]);
                w.addNode(buildNode(t));
            }
            return w;
        });
        EXPECT_EQ(loadResult(blob), ErrorCodeNone);
    }
}

// A record of each type at the very end of the blob, cut at every length:
// every cut is refused, and nothing reads past the end.
TEST(NodeValidation, RecordsCutShortAreRefused) {
    // Many optional fields are switched on, so that the records are long and the cuts also fall
    // inside the optional parts and not just in the fixed head.
    std::vector<NodeSpec> specs;
    {
        BlendNode b;
        b.sizeFunction = 0;
        b.fourValues = std::array<uint16_t, 4>{1, 2, 3, 4};
        b.mask = 1;
        b.opacity = Param::constant({0.5f});
        b.clipKind = 1;
        specs.push_back(buildNode(b));
        AffineTransformNode a;
        a.color = true;
        a.mipByte = 30;
        a.matrixForm = 1;
        a.matrix = Param::constant({1, 2, 3, 4});
        a.offsetForm = 4;
        a.borderForm = 3;
        a.border = Param::packed(0x01020304);
        specs.push_back(buildNode(a));
        SplatTreeNode t;
        t.functionImages = std::vector<uint32_t>{0};
        t.patternImages = {1};
        t.background = Param::constant({1});
        t.levelWeightBase = Param::fromFunction(0);
        t.intensity = Param::constant({1});
        t.treeBounds = Param::constant({0, 1, 0, 1});
        t.wrapBounds = Param::fromFunction(0);
        specs.push_back(buildNode(t));
        EmbossNode m;
        m.color = true;
        m.factors = Param::constant({1, 2});
        m.skipped = std::array<uint32_t, 2>{0, 0};
        m.intensity = Param::constant({1});
        m.angle = Param::fromFunction(0);
        m.highlight = Param::packed(1);
        m.shadow = Param::constant({1, 2, 3, 4});
        specs.push_back(buildNode(m));
        TextNode x;
        x.color = true;
        x.alignment = 3;
        x.background = Param::constant({1, 2, 3, 4});
        x.textColor = Param::packed(5);
        x.matrix = Param::constant({1, 0, 0, 1});
        x.position = Param::constant({0, 0});
        x.size = Param::constant({1});
        specs.push_back(buildNode(x));
        LevelsNode l;
        l.color = true;
        l.inLow = Param::constant({0, 0, 0, 0});
        l.inHigh = Param::fromFunction(0);
        l.midtone = Param::constant({1, 1, 1, 1});
        l.outLow = Param::constant({1, 1, 1, 1});
        l.outHigh = Param::constant({1, 1, 1, 1});
        specs.push_back(buildNode(l));
        PixelFunctionNode p;
        p.images = std::vector<uint32_t>{0, 1};
        p.seedFunction = 0;
        specs.push_back(buildNode(p));
        DistanceNode d;
        d.input1 = 1;
        d.factors = Param::constant({1, 1});
        d.maxDistance = Param::constant({1});
        d.metricByte = 7;
        specs.push_back(buildNode(d));
        NormalMapNode nm;
        nm.flipCode = 3;
        nm.alphaCode = 2;
        specs.push_back(buildNode(nm));
        BitmapNode bm;
        bm.fromInput = true;
        bm.source = 40;
        bm.fourValues = std::array<uint16_t, 4>{0, 0, 0, 0};
        specs.push_back(buildNode(bm));
    }
    for (const NodeSpec& spec : specs) {
        SCOPED_TRACE(static_cast<int>(spec.record[0]));
        BlobOffsets offsets;
        BlobWriter w = writerWithInputs(kInputs);
        // The bitmap spec reads its image from slot 40, so the uncut blob needs this input to
        // load. It is added for the other specs too, which do not refer to it.
        w.addInput(InputSpec{1, ValueTypeImage, 40, true, {}});
        w.addNode(spec);
        w.addResource(spec.record);  // the same record again, last in the blob
        Blob blob = w.build(&offsets);
        const size_t copy = offsets.resources[0];
        // The node's entry in the offset table is redirected to the copy at the end. The table
        // follows the four-byte node count and has four bytes per node, so the entry after the two
        // inputs is at nodeCount + 12.
        blob.put32(offsets.nodeCount + 4 + 4 * kInputs, static_cast<uint32_t>(copy));
        // The whole blob has to load first; otherwise the refusals below could come from the
        // redirection and not from the cut.
        EXPECT_EQ(loadResult(blob), ErrorCodeNone);
        // The cuts run from four bytes of the record kept to all but its last byte. The failure
        // message gives the number of bytes kept.
        for (size_t cut = copy + 4; cut < blob.size(); ++cut) {
            EXPECT_EQ(loadResult(blob.truncated(cut)), ErrorCodeInvalidBlob) << cut - copy;
        }
    }
}

// The handle loader runs the same validation.
TEST(NodeValidation, HandleInitRefusesABadRecord) {
    QuorvelinContext* context = nullptr;
    // ASSERT stops the test here, since everything after it needs a context.
    ASSERT_EQ(quorvelinContextInit(&context), 0);
    for (bool bad : {false, true}) {
        BlobWriter w = writerWithInputs(kInputs);
        BlendNode b;
        b.mode = bad ? 15 : 3;
        w.addNode(buildNode(b));
        const Blob blob = w.build();
        QuorvelinHandle* handle = nullptr;
        const int r = quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr);
        EXPECT_EQ(r, bad ? ErrorCodeInvalidBlob : ErrorCodeNone);
        // A refused init gives no handle to release. A successful one is released inside the loop,
        // before the context it was made from.
        if (r == 0) {
            EXPECT_EQ(quorvelinHandleRelease(handle), 0);
        }
    }
    EXPECT_EQ(quorvelinContextRelease(context), 0);
}

}  // namespace
}  // namespace quorvelin::testing
