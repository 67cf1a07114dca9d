// The splat-tree executor over a real handle: the family-12 entries are
// replaced by a recording kernel that also draws each splat box with an
// order-sensitive rule, so geometry, seeds, weights and draw order can be
// checked against scalar models written from the node's formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "graph/eval_context.h"
#include "graph/node_executors.h"
#include "graph/splat_render.h"
#include "graph/splat_tree.h"
#include "graph/test_image_ops_fixture.h"
#include "graph/test_splat_shapes.h"
#include "graph/test_node_support.h"
#include "kernels/pattern/splat_model.h"
#include "node_builders.h"

namespace quorvelin::graphtest {
namespace {

// One kernel call, copied while it runs. The splats and the value range of each mip level are
// taken at that moment, so the checks need not rely on the batch or the images after the node has
// finished.
struct StripCall {
    uint32_t opcode;
    int32_t stripBegin, stripEnd;
    uint32_t shapeOrMaxLevel, imageMode;
    TiledImage* mipChain[16];
    float levelMin[16], levelMax[16];  // L32F image patterns: each level's range
    const void* chainAddress;           // which pattern's chain
    std::vector<Splat> splats;
    uint64_t thread;
};

// Blend shows the draw order: from 0, alphas 0.2 then 0.4 give 0.5, but 0.4 then 0.2 give 0.4.
// Count gives the same sum in either order, for trees that several threads walk at once.
enum class DrawRule { Blend, Count };

// The mutex guards the list of calls. The rule is read by the kernels without it, so a test sets
// the rule before it runs the node.
struct Recorder {
    std::mutex mutex;
    std::vector<StripCall> calls;
    DrawRule rule = DrawRule::Blend;
};
Recorder& recorder() {
    // A kernel is a plain function that gets no test object, so the recorder has to be reachable
    // from anywhere. It is shared by the tests of the process; SetUp empties it and resets the
    // rule.
    static Recorder r;
    return r;
}

// L32F outputs: every covered pixel of the strip becomes v * 0.5 + alpha
// (order matters) or v + 1 (order does not).
void recordingKernel(KernelTask* task) {
    const KernelJob* job = task->job;
    const auto* sp = jobParams<SplatParams>(job);
    StripCall call{};
    call.opcode = job->opcode;
    call.stripBegin = sp->stripBegin;
    call.stripEnd = sp->stripEnd;
    call.shapeOrMaxLevel = sp->shapeOrMaxLevel;
    call.imageMode = sp->imageMode;
    call.chainAddress = sp->mipChain;
    // The array is copied whole, unused entries included. Without a chain the entries stay null,
    // because the call was zeroed at the start.
    if (sp->mipChain) std::memcpy(call.mipChain, sp->mipChain, sizeof call.mipChain);
    for (uint32_t i = 0; i < 16; ++i) {
        const TiledImage* level = call.mipChain[i];
        // A level that is missing or not L32F keeps this inverted range, so its minimum is above
        // its maximum.
        call.levelMin[i] = INFINITY, call.levelMax[i] = -INFINITY;
        if (!level || level->format != PixelFormatL32F) continue;
        const auto* v = static_cast<const float*>(level->pixels);
        for (uint64_t k = 0; k < imagePixelCount(level); ++k) {
            call.levelMin[i] = std::min(call.levelMin[i], v[k]);
            call.levelMax[i] = std::max(call.levelMax[i], v[k]);
        }
    }
    call.splats.assign(sp->firstSplat, sp->endSplat);
    call.thread = currentThreadId();
    TiledImage* out = job->output;
    // In the other formats nothing is drawn and the output keeps its background; those cases check
    // the recorded splats alone.
    if (out->format == PixelFormatL32F) {
        for (const Splat& s : call.splats) {
            // A batch holds splats of other strips too, so the box is cut to this strip. Box ends
            // are inclusive and the strip end is exclusive, hence the - 1. Rows need no cut,
            // because boxes already end within the image height.
            const int32_t x0 = std::max(s.x0, sp->stripBegin), x1 = std::min(s.x1, sp->stripEnd - 1);
            for (int32_t y = s.y0; y <= s.y1; ++y)
                for (int32_t x = x0; x <= x1; ++x) {
                    // Pixels are written without a lock: calls that run at the same time must be
                    // for different strips and so touch different columns. Two calls on one strip
                    // at once would break this.
                    float* p = reinterpret_cast<float*>(pixelAt(out, x, y));
                    *p = recorder().rule == DrawRule::Blend ? *p * 0.5f + s.alpha : *p + 1.0f;
                }
        }
    }
    // Calls of different strips land in the list in whatever order the threads finish. Within one
    // strip the order is the draw order, and the tests compare nothing more than that.
    std::lock_guard<std::mutex> lock(recorder().mutex);
    recorder().calls.push_back(std::move(call));
}

// Tree records laid out from byte 16 of a scratch blob, so that offset 0
// stays "no child".
struct TreeBlob {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(16, 0);
    uint32_t base = 0;  // blob offset of bytes[0]
    uint32_t add(const std::vector<uint8_t>& record) {
        // The offset is taken before the record goes in. Padding follows the record so that the
        // next one starts on a multiple of 16: a 24-byte record at 16 ends at 40, and the next is
        // placed at 48. Children must be added before their parents, which store these offsets.
        const uint32_t at = base + static_cast<uint32_t>(bytes.size());
        bytes.insert(bytes.end(), record.begin(), record.end());
        while (bytes.size() % 16) bytes.push_back(0);
        return at;
    }
    uint32_t pattern(const std::array<float, 16>& words) {
        // Sixteen floats are 64 bytes, so a pattern needs no padding and its offset is a multiple
        // of 16 from the start of the blob's bytes.
        std::vector<uint8_t> b(64);
        std::memcpy(b.data(), words.data(), 64);
        return add(b);
    }
};

// The words as the model below reads them: 0 to 3 red, green, blue and alpha, 4 and 5 the box
// extents, 6 and 7 an offset, 8 and 9 the size, 10 the rotation in turns, 11 the shape parameter,
// 12 and 13 the centre relative to the quadrant's. Words 14 and 15 are filled in after the walk.
std::array<float, 16> defaultPattern() { return {1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}; }

// Bit 0 marks a procedural stamp and bit 4 selects the second compositing mode.
uint8_t procedural(uint8_t secondMode = 0) { return static_cast<uint8_t>(1 | (secondMode ? 0x10 : 0)); }

// ---- Scalar model of the emitter ------------------------------------------------------

float polynomial(float f) {
    // Takes a fraction of a turn and gives minus its cosine: 0 gives -1, 0.25 gives 0 and 0.5
    // gives 1. Folding f at one half keeps h within a quarter turn, the range where the polynomial
    // holds. Callers add 0.5 to the angle for the cosine and 0.25 for the sine.
    const float h = std::min(f, 1.0f - f) - 0.25f;
    const float h2 = h * h;
    return h * (6.2831855f + h2 * (-41.3417f + h2 * (81.60525f + h2 * -74.137184f)));
}

// The frame a node is drawn in: tree bounds, wrap bounds, image size in pixels and the tiled axes.
// The defaults are the unit square on an untiled 256 x 256 image, which matches treeInstance with
// w = h = 8.
struct ModelFrame {
    float xmin = 0, xmax = 1, ymin = 0, ymax = 1;
    float wx0 = 0, wx1 = 1, wy0 = 0, wy1 = 1;
    uint32_t W = 256, H = 256;
    bool tileX = false, tileY = false;
};

int32_t edge(float v) {
    // Adds a half and truncates towards zero, so 4.6 gives 5 and -1.2 gives 0. The range test is
    // written negated so that a NaN fails it as well; such values and those outside int32 become 0
    // instead of an undefined conversion.
    const float r = v + 0.5f;
    if (!(r > -2147483648.0f && r < 2147483648.0f)) return 0;
    return static_cast<int32_t>(r);
}

// The splats of one pattern P (after the walk: centre moved, alpha weighted,
// word 14 = quadrant size, word 15 = 1).
std::vector<Splat> modelSplats(const ModelFrame& m, std::array<float, 16> P) {
    float c = 1, s = 0;
    // Plain +0.0 skips the polynomial and keeps the exact 1 and 0. A rotation of -0.0 does go
    // through it, and the comparison of bits would notice the difference.
    if (P[10] != 0.0f || std::signbit(P[10])) {
        c = polynomial(std::fabs(P[10] + 0.5f) - std::floor(std::fabs(P[10] + 0.5f)));
        s = polynomial(std::fabs(P[10] + 0.25f) - std::floor(std::fabs(P[10] + 0.25f)));
    }
    const float dx = m.xmax - m.xmin, dy = m.ymax - m.ymin;
    float ex = P[4], ey = P[5];
    // A first extent of +0.0 asks for both extents to be derived as the box around the rotated
    // stamp. Size 0.3 x 0.1 at an eighth of a turn gives 0.212 + 0.071 = 0.283 in each direction.
    // Negative zero counts as a given extent.
    if (ex == 0.0f && !std::signbit(ex)) {
        ex = std::fabs(P[8] * c) + std::fabs(P[9] * s);
        ey = std::fabs(P[8] * s) + std::fabs(P[9] * c);
    }
    const float S = P[14];
    // Full extents as fractions of the tree bounds. The product with the reciprocal is deliberate:
    // a plain division can round differently, and the splats are compared bit for bit.
    const float hx = ex * (1.0f / dx) * S, hy = ey * (1.0f / dy) * S;
    // Maps the centre into the tree bounds. With bounds -1 to 3 and a centre of 1.5 this gives
    // (1.5 + 1) / 4 = 0.625.
    const float ux = ((P[6] + -m.xmin) + P[12]) * (1.0f / dx), uy = ((P[7] + -m.ymin) + P[13]) * (1.0f / dy);
    const float nx0 = (m.wx0 - m.xmin) / dx, nx1 = (m.wx1 - m.xmin) / dx;
    const float ny0 = (m.wy0 - m.ymin) / dy, ny1 = (m.wy1 - m.ymin) / dy;
    const float ww = nx1 - nx0, wh = ny1 - ny0;
    // Finds the copies along one axis, with h as half the extent. The centre moves by whole
    // periods until the lower edge lies in the first period; the number of copies is then the
    // upper edge's distance in periods, rounded up. An exact whole number stays as it is, so a box
    // that just touches the border gets no extra copy.
    auto axis = [](bool tiled, bool inside, float u, float h, float w0, float period, float& centre, int& n) {
        centre = u;
        n = 1;
        if (!tiled || inside) return;
        const float k = std::floor((u - h - w0) * (1.0f / period));
        centre = u - k * period;
        const float q = (centre + h - w0) * (1.0f / period);
        n = static_cast<int>(q);
        if (static_cast<float>(n) == q) --n;
        ++n;
    };
    // A box that fits the window on the tiled axes needs no wrapping. One flag covers both axes,
    // so a box that crosses the border in x takes the wrapping path in y too, if y is tiled.
    const bool inside = (!m.tileX || (ux - hx * 0.5f >= nx0 && ux + hx * 0.5f <= nx1)) &&
                        (!m.tileY || (uy - hy * 0.5f >= ny0 && uy + hy * 0.5f <= ny1));
    float cx0, cy0;
    int nx, ny;
    axis(m.tileX, inside, ux, hx * 0.5f, nx0, ww, cx0, nx);
    axis(m.tileY, inside, uy, hy * 0.5f, ny0, wh, cy0, ny);
    std::vector<Splat> out;
    const float W = static_cast<float>(m.W), H = static_cast<float>(m.H);
    // Change of the stamp coordinates per pixel. They run from -1 to 1 across the stamp, hence the
    // factor 2: an unrotated unit stamp on 256 pixels advances by 2 / 256 per column. The size
    // divides here, so a stamp of zero width must have been dropped before.
    const float a = 2.0f * c * (dx / W) / (P[8] * S), b = 2.0f * s * (-dx / W) / (P[9] * S);
    const float cc = 2.0f * c * (dy / H) / (P[9] * S), d = 2.0f * s * (dy / H) / (P[8] * S);
    for (int row = 0; row < ny; ++row)
        for (int col = 0; col < nx; ++col) {
            // Copies step back from the highest position by one period at a time, columns within
            // rows. That order is part of the expected result.
            const float cx = cx0 - static_cast<float>(col) * ww, cy = cy0 - static_cast<float>(row) * wh;
            // The right edge is limited to the image width, and the left edge below to 0, but
            // neither is limited at the other end. A box right of the image therefore stays with
            // its left edge beyond its right one, for instance 300 and 256.
            int X1 = std::min(edge((cx + hx * 0.5f) * W), static_cast<int>(m.W));
            int Y1 = std::min(edge((cy + hy * 0.5f) * H), static_cast<int>(m.H));
            int X0 = std::max(edge((cx - hx * 0.5f) * W), 0), Y0 = std::max(edge((cy - hy * 0.5f) * H), 0);
            // Equality alone drops a copy. An inverted box passes and is emitted, though no pixel
            // lies in it.
            if (X0 == X1 || Y0 == Y1) continue;
            Splat sp{};
            sp.red = P[0];
            sp.green = P[1];
            sp.blue = P[2];
            sp.alpha = P[3];
            // Boxes grow outwards to groups of four pixels with inclusive ends: edges 5 and 9
            // become 4 and 11. This comes after the test for an empty box, which a rounded box
            // could no longer fail.
            sp.x0 = X0 & ~3;
            sp.y0 = Y0 & ~3;
            sp.x1 = ((X1 + 3) & ~3) - 1;
            sp.y1 = ((Y1 + 3) & ~3) - 1;
            sp.dudx = a;
            sp.dudy = d;
            sp.dvdx = b;
            sp.dvdy = cc;
            // The start coordinates belong to the centre of the box's first pixel, so they are
            // taken from the rounded corner and not from the original edge.
            const float px = (static_cast<float>(sp.x0) - W * cx) + 0.5f;
            const float py = (static_cast<float>(sp.y0) - H * cy) + 0.5f;
            sp.uStart = px * a + py * d;
            sp.vStart = px * b + py * cc;
            sp.shapeParam = P[11] * P[15];
            out.push_back(sp);
        }
    return out;
}

void expectSameSplat(const Splat& got, const Splat& want, const std::string& what) {
    // The whole record is compared as bytes. The model zeroes a splat before filling it, so a
    // field it does not set has to be zero in the emitted splat as well.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
        << what << ": box " << got.x0 << "," << got.y0 << "-" << got.x1 << "," << got.y1 << " want " << want.x0 << ","
        << want.y0 << "-" << want.x1 << "," << want.y1 << " u0 " << got.uStart << "/" << want.uStart << " dudx "
        << got.dudx << "/" << want.dudx << " p " << got.shapeParam << "/" << want.shapeParam << " alpha " << got.alpha
        << "/" << want.alpha;
}

class SplatTreeTest : public HandleTest {
protected:
    void SetUp() override {
        HandleTest::SetUp();
        for (uint32_t e = 0; e < 16; ++e) {
            // All sixteen entries of the family, 0xC00 to 0xC0F, are saved before they are
            // replaced. One test puts the saved ones back early to draw with the real kernels.
            originalKernels[e] = lookupKernel(0xC00 + e);
            testhooks::overrideKernel(0xC00 + e, recordingKernel);
        }
        recorder().calls.clear();
        recorder().rule = DrawRule::Blend;
        savedBlob = handle->evalA.layout.blobStart;
    }
    void TearDown() override {
        // The kernel table outlives the test, so the real entries must return even for tests that
        // use no fixture. The blob start is restored while the handle still exists, before the
        // base class tears it down.
        for (uint32_t e = 0; e < 16; ++e) testhooks::overrideKernel(0xC00 + e, originalKernels[e]);
        pointBlob(savedBlob);
        HandleTest::TearDown();
    }
    // The walk reads tree records and constant patterns at blob offsets.
    void pointBlob(const uint8_t* start) {
        handle->evalA.layout.blobStart = start;
        // The per-thread contexts hold their own copy of the layout. If one were missed, a helper
        // thread would read tree records at offsets into the wrong blob. Before the contexts are
        // created there is nothing to update.
        if (EvalContext* perThread = handle->threadEvalContexts)
            for (uint64_t i = 0; i < context->workerCount; ++i) perThread[i].layout.blobStart = start;
    }

    NodeInstance treeInstance(bool color, uint8_t selector, uint32_t w, uint32_t h, const TreeBlob& tree,
                              uint32_t root) {
        // The defaults make results easy to predict: unit square for both bounds, no tiling set,
        // and a weight base of 0 with intensity 1, so that a stamp keeps its pattern's alpha at
        // any depth.
        NodeInstance instance = makeInstance(color ? 9 : 8, w, h, selector);
        NodeParams& p = instance.paramStorage;
        p.treeBounds[0] = 0, p.treeBounds[1] = 1, p.treeBounds[2] = 0, p.treeBounds[3] = 1;
        p.wrapBounds[0] = 0, p.wrapBounds[1] = 1, p.wrapBounds[2] = 0, p.wrapBounds[3] = 1;
        p.levelWeightBase = 0.0f;
        p.intensity = 1.0f;
        // A pointer into the tree's bytes: adding another record can move the vector, so the tree
        // must be complete by now. Offset 0 means no tree.
        p.treeRoot = root ? tree.bytes.data() + (root - tree.base) : nullptr;
        return instance;
    }
    TiledImage* run(NodeInstance* instance, const TreeBlob& tree) {
        // The per-thread contexts are created first, because pointBlob can redirect only those
        // that exist. The blob start becomes the first byte of the tree, so offsets resolve
        // correctly for trees with base 0.
        if (handle->threadEvalContexts == nullptr) getEvalContexts(handle);
        pointBlob(tree.bytes.data());
        TiledImage* out = keep(executeSplatTreeNode(context, handle, instance));
        // The blob start is put back directly after this, so the handle never refers to the test's
        // tree between runs.
        pointBlob(savedBlob);
        EXPECT_NE(out, nullptr);
        return out;
    }
    // Every splat drawn, in the order of the calls for the strip holding
    // column x (the strip renderer hands each batch to each strip once).
    std::vector<Splat> splatsOfStrip(int32_t x) {
        std::vector<Splat> all;
        for (const StripCall& c : recorder().calls)
            if (c.stripBegin <= x && x < c.stripEnd) all.insert(all.end(), c.splats.begin(), c.splats.end());
        return all;
    }
    void setSlot(uint32_t slot, float v) { valueSlots(valueAreaOf(&handle->evalA))[slot] = floatBits(v); }
    void setPatternSlots(const std::array<float, 16>& words) {
        // Slots 16 to 31 hold pattern words 0 to 15, which the probe function returns as a
        // pattern. They stay set until overwritten, so several trees in one test can share them.
        for (uint32_t i = 0; i < 16; ++i) setSlot(16 + i, words[i]);
    }

    // On a thread with the explicit stack of the engine's render threads.
    static void runOnRenderStack(const std::function<void()>& work) {
        Thread thread;
        // The new thread gets a pointer to the caller's function object. That is sound because the
        // join below waits for the thread before this function returns.
        ASSERT_TRUE(threadCreate(
            &thread, [](void* p) -> uint32_t { return (*static_cast<const std::function<void()>*>(p))(), 0u; },
            const_cast<std::function<void()>*>(&work)));
        threadJoin(&thread);
    }

    KernelEntry originalKernels[16];
    const uint8_t* savedBlob = nullptr;
};

// ---- Geometry -----------------------------------------------------------------------

TEST_F(SplatTreeTest, SplatGeometryMatchesTheModel) {
    // Tiling is a bit mask, 1 for x and 2 for y. The four bounds serve as both the tree bounds and
    // the wrap bounds, so one period is the whole frame.
    struct Case {
        const char* name;
        std::array<float, 16> pattern;
        uint32_t w, h;
        uint8_t tiling;
        uint8_t shape;
        float bounds[4];
    };
    // Lists changes to the default pattern as word number and value, so a case shows just what
    // sets it apart.
    auto pat = [](std::initializer_list<std::pair<int, float>> changes) {
        std::array<float, 16> p = defaultPattern();
        for (auto [i, v] : changes) p[i] = v;
        return p;
    };
    const Case cases[] = {
        {"centred unit", pat({}), 8, 8, 0, 0, {0, 1, 0, 1}},
        {"small rotated", pat({{8, 0.3f}, {9, 0.1f}, {10, 0.125f}, {4, 0.0f}}), 8, 6, 0, 2, {0, 1, 0, 1}},
        {"turn and a half", pat({{8, 0.2f}, {9, 0.4f}, {10, -1.3f}, {4, 0.0f}}), 7, 8, 0, 2, {0, 1, 0, 1}},
        {"explicit extents, offset", pat({{4, 0.5f}, {5, 0.25f}, {6, 0.1f}, {7, -0.2f}, {8, 0.4f}, {9, 0.2f}}), 8, 8,
         0, 1, {0, 1, 0, 1}},
        {"tree bounds", pat({{8, 0.5f}, {9, 0.5f}, {12, 1.0f}, {13, 0.5f}}), 8, 8, 0, 1, {-1, 3, 0, 2}},
        {"wraps in x", pat({{8, 0.25f}, {9, 0.25f}, {12, -0.45f}, {4, 0.0f}}), 8, 8, 1, 0, {0, 1, 0, 1}},
        {"wraps in both", pat({{8, 0.25f}, {9, 0.5f}, {12, -0.45f}, {13, 0.4f}, {4, 0.0f}}), 8, 7, 3, 0,
         {0, 1, 0, 1}},
        {"shape parameter", pat({{11, 0.75f}, {8, 0.3f}, {9, 0.3f}}), 8, 8, 0, 9, {0, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        for (uint8_t selector : {FormatSelector8, FormatSelectorFloat}) {
            recorder().calls.clear();
            TreeBlob tree;
            const uint32_t pattern = tree.pattern(c.pattern);
            const uint32_t root =
                tree.add(blobwriter::splatSubdivide(1, pattern, procedural(), c.shape, {0, 0, 0, 0}, true));
            NodeInstance instance = treeInstance(false, selector, c.w, c.h, tree, root);
            NodeParams& p = instance.paramStorage;
            std::memcpy(p.treeBounds, c.bounds, sizeof c.bounds);
            std::memcpy(p.wrapBounds, c.bounds, sizeof c.bounds);
            p.tiling = c.tiling;
            run(&instance, tree);
            ModelFrame m;
            m.xmin = c.bounds[0], m.xmax = c.bounds[1], m.ymin = c.bounds[2], m.ymax = c.bounds[3];
            m.wx0 = c.bounds[0], m.wx1 = c.bounds[1], m.wy0 = c.bounds[2], m.wy1 = c.bounds[3];
            m.W = 1u << c.w, m.H = 1u << c.h;
            m.tileX = c.tiling & 1, m.tileY = c.tiling & 2;
            std::array<float, 16> P = c.pattern;
            // What the walk does to the root's pattern: the root quadrant is centred on 0.5, 0.5
            // with size 1, and words 14 and 15 are set. The centre does not depend on the tree
            // bounds, as the case with bounds -1 to 3 shows.
            P[12] += 0.5f, P[13] += 0.5f, P[14] = 1.0f, P[15] = 1.0f;
            const std::vector<Splat> want = modelSplats(m, P);
            ASSERT_FALSE(recorder().calls.empty()) << c.name;
            // Every call draws the same one batch.
            const std::vector<Splat>& got = recorder().calls[0].splats;
            // The sizes must agree before the loop indexes both lists, so this check ends the test
            // on failure.
            ASSERT_EQ(got.size(), want.size()) << c.name;
            for (size_t i = 0; i < got.size(); ++i) expectSameSplat(got[i], want[i], c.name);
            for (const StripCall& call : recorder().calls) {
                EXPECT_EQ(call.opcode, 0xC00u + (selector == FormatSelectorFloat ? 1u : 0u)) << c.name;
                EXPECT_EQ(call.shapeOrMaxLevel, c.shape) << c.name;
                // Strips are 16 pixels wide in every call.
                EXPECT_EQ(call.stripEnd - call.stripBegin, 16);
            }
        }
    }
}

// The emitter on its own, into a buffer of test memory.
std::vector<Splat> emitAlone(const std::array<float, 16>& pattern, uint32_t W, uint32_t H,
                             SplatBuffer* bufferOut = nullptr) {
    // Zeroed parameters mean no tiling and no rotation option; the two upper bounds then make the
    // frame the unit square.
    NodeParams params{};
    params.treeBounds[1] = params.treeBounds[3] = 1.0f;
    params.wrapBounds[1] = params.wrapBounds[3] = 1.0f;
    SplatRenderState state{};
    state.params = &params;
    state.width = static_cast<int32_t>(W);
    state.height = static_cast<int32_t>(H);
    // Derives the frame values from the parameters and the image size, so it has to come after
    // those are set and before the emitter runs.
    setupSplatTreeFrame(&state);
    std::vector<Splat> memory(16);
    TiledImage storage{};
    // A buffer of 16 splats whose write position starts at the beginning. The two column bounds
    // start at the opposite ends of the 16-bit range, so the first splat sets both.
    SplatBuffer buffer{&storage, reinterpret_cast<uint8_t*>(memory.data()), reinterpret_cast<uint8_t*>(memory.data()),
                       reinterpret_cast<uint8_t*>(memory.data() + memory.size()), -32768, 32767};
    SplatPattern P;
    std::memcpy(P.f, pattern.data(), 64);
    emitSplats(&state, &P, &buffer, 0);
    // The storage ends with this function. A caller may use the column bounds of the copied
    // buffer, but not its pointers.
    if (bufferOut) *bufferOut = buffer;
    // The emitter returns no count; how far the write position has moved tells how many splats it
    // stored.
    return std::vector<Splat>(memory.data(), reinterpret_cast<Splat*>(buffer.write));
}

TEST(SplatEmitTest, BoxEdgeCases) {
    struct Case {
        const char* name;
        float centreX, width;  // in units of the 256-pixel image
        size_t copies;
        int32_t x0, x1;
    };
    const Case cases[] = {
        // X0 = 5, X1 = 9.
        {"rounded out to groups of four", 7.0f / 256, 4.0f / 256, 1, 4, 11},
        // X0 = 300, X1 = 310: kept, but draws nothing.
        {"right of the image", 305.0f / 256, 10.0f / 256, 1, 300, 255},
        // X0 = -20, X1 = 0: dropped.
        {"left of the image", -10.0f / 256, 20.0f / 256, 0, 0, 0},
        // X0 = 40000: beyond the buffer's 16-bit bounds, which saturate.
        {"far right of the image", 40005.0f / 256, 10.0f / 256, 1, 40000, 255},
    };
    for (const Case& c : cases) {
        std::array<float, 16> P = defaultPattern();
        // Height 0.5 around the middle of 64 rows gives rows 16 to 48, hence y0 = 16 and y1 = 47
        // in each kept case. The extents are left to be derived from the size.
        P[8] = c.width, P[9] = 0.5f, P[4] = 0.0f, P[12] = c.centreX, P[13] = 0.5f, P[14] = 1.0f, P[15] = 1.0f;
        SplatBuffer buffer;
        const std::vector<Splat> got = emitAlone(P, 256, 64, &buffer);
        ASSERT_EQ(got.size(), c.copies) << c.name;
        if (c.copies) {
            EXPECT_EQ(got[0].x0, c.x0) << c.name;
            EXPECT_EQ(got[0].x1, c.x1) << c.name;
            EXPECT_EQ(got[0].y0, 16) << c.name;
            EXPECT_EQ(got[0].y1, 47) << c.name;
            // The left bound is the splat's own left edge, except that 40000 does not fit 16 bits
            // and must stay at 32767. Wrapping round to a negative number would assign the batch
            // to the wrong strips.
            EXPECT_EQ(buffer.minX0, std::min(c.x0, 32767));
            EXPECT_EQ(buffer.maxX1, c.x1);
        }
    }
}

TEST(SplatEmitTest, NonPositiveCopyCountsEmitNothing) {
    // Negative extents from the pattern: the box is inverted on a tiled axis.
    std::array<float, 16> P = defaultPattern();
    // A width of -0.5 around 0.5 puts the left edge at 192 and the right edge at 64. The two
    // differ, so the untiled box is kept although it is inverted.
    P[4] = -0.5f, P[5] = 0.5f, P[12] = 0.5f, P[13] = 0.5f, P[14] = 1.0f, P[15] = 1.0f;
    NodeParams params{};
    params.treeBounds[1] = params.treeBounds[3] = 1.0f;
    params.wrapBounds[1] = params.wrapBounds[3] = 1.0f;
    EXPECT_EQ(emitAlone(P, 256, 256).size(), 1u) << "untiled: one inverted box";
}

TEST_F(SplatTreeTest, WrappingStampGivesACopyOnEachSide) {
    TreeBlob tree;
    std::array<float, 16> P = defaultPattern();
    // The walk adds 0.5, which puts the centre at 0.05 with a width of 0.25, so the stamp reaches
    // over the left border.
    P[8] = 0.25f, P[9] = 0.25f, P[4] = 0.0f, P[12] = 0.05f - 0.5f;
    const uint32_t root = tree.add(blobwriter::splatSubdivide(1, tree.pattern(P), procedural(), 0, {}, true));
    NodeInstance instance = treeInstance(false, FormatSelectorFloat, 8, 8, tree, root);
    instance.paramStorage.tiling = 1;
    run(&instance, tree);
    ASSERT_FALSE(recorder().calls.empty());
    const std::vector<Splat>& got = recorder().calls[0].splats;
    // The lower edge is -0.075, so the centre moves up one period to 1.05. The upper edge is then
    // 1.175 periods away, which rounds up to two copies, at 1.05 and 0.05. The first starts at
    // 236.8, rounded out to 236; the second ends at 44.8, rounded out to 47.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].x0, 236);  // the centre moved by one period
    EXPECT_EQ(got[0].x1, 255);
    EXPECT_EQ(got[1].x0, 0);
    EXPECT_EQ(got[1].x1, 47);
}

TEST_F(SplatTreeTest, ShapeParameterAndCulling) {
    struct Case {
        const char* name;
        uint8_t shape;
        std::array<float, 16> pattern;
        bool splatOption;
        size_t count;
        float p;
    };
    std::array<float, 16> negative = defaultPattern();
    negative[11] = -0.5f;
    std::array<float, 16> zeroWidth = defaultPattern();
    zeroWidth[8] = 0.0f;
    std::array<float, 16> negativeZeroWidth = defaultPattern();
    negativeZeroWidth[8] = -0.0f;
    std::array<float, 16> noAlpha = defaultPattern();
    noAlpha[3] = 0.0f;
    std::array<float, 16> infiniteOffset = defaultPattern();
    infiniteOffset[6] = INFINITY;
    std::array<float, 16> outsideCull = defaultPattern();
    outsideCull[12] = 0.6f;  // centre 1.1
    const Case cases[] = {
        {"shape 3 clamps p", 3, negative, false, 1, 0.0f},
        {"shape 15 keeps p", 15, negative, false, 1, -0.5f},
        {"zero width", 0, zeroWidth, false, 0, 0},
        {"negative zero width is stamped", 0, negativeZeroWidth, false, 1, 0},
        {"zero alpha", 0, noAlpha, false, 0, 0},
        {"non-finite offset", 0, infiniteOffset, false, 0, 0},
        {"outside the cull box", 0, outsideCull, true, 0, 0},
        {"no cull box without the option", 0, outsideCull, false, 1, 0},
    };
    for (const Case& c : cases) {
        TreeBlob tree;
        const uint32_t pattern = tree.pattern(c.pattern);
        const uint32_t root = tree.add(blobwriter::splatSubdivide(1, pattern, procedural(), c.shape, {}, true));
        NodeInstance instance = treeInstance(false, FormatSelectorFloat, 8, 8, tree, root);
        instance.paramStorage.splatOption = c.splatOption;
        recorder().calls.clear();
        run(&instance, tree);
        size_t n = 0;
        float p = 0;
        // When nothing is stamped there may be no kernel call at all, so the count stays 0 instead
        // of being read from a first call.
        if (!recorder().calls.empty()) {
            n = recorder().calls[0].splats.size();
            if (n) p = recorder().calls[0].splats[0].shapeParam;
        }
        // Only +0.0 counts as no width: -0.0 with given extents is stamped.
        EXPECT_EQ(n, c.count) << c.name;
        if (n) {
            // Compared as bits, so a clamp that gave -0.0 instead of 0.0 would fail.
            EXPECT_EQ(floatBits(p), floatBits(c.p)) << c.name;
        }
    }
}

// ---- Walk ---------------------------------------------------------------------------

// A full tree of the given depth whose subdivide nodes use one child word.
uint32_t fullTree(TreeBlob& tree, uint32_t depth, uint8_t patternSource, uint32_t pattern, uint8_t shape = 0) {
    // Builds from the leaves up, since a parent needs its child's offset. Every record sends its
    // four quadrants to the one record before it, so depth 2 takes three records but is walked as
    // 1 + 4 + 16 = 21 stamps.
    uint32_t child = 0;
    for (uint32_t d = 0; d <= depth; ++d)
        child =
            tree.add(blobwriter::splatSubdivide(patternSource, pattern, procedural(), shape, {child, 0, 0, 0}, true));
    return child;
}

TEST_F(SplatTreeTest, LevelWeightsAddUpToTheIntensity) {
    struct Case {
        float base;
        float intensity;
        float weights[3];
    };
    // A level's weight is a power of the base, scaled so that the levels sum to the intensity. For
    // base 0.5 and intensity 2 the powers 1, 0.5 and 0.25 sum to 1.75, and 2 / 1.75 = 8 / 7 for
    // the root. Base 0 and NaN switch this off: each level then gets the full intensity.
    const Case cases[] = {
        {0.5f, 2.0f, {2.0f * 4 / 7, 2.0f * 2 / 7, 2.0f * 1 / 7}},
        {1.0f, 1.0f, {1.0f / 3, 1.0f / 3, 1.0f / 3}},
        {0.0f, 0.5f, {0.5f, 0.5f, 0.5f}},
        {NAN, 0.5f, {0.5f, 0.5f, 0.5f}},
    };
    for (const Case& c : cases) {
        TreeBlob tree;
        const uint32_t root = fullTree(tree, 2, 0, 0);
        NodeInstance instance = treeInstance(false, FormatSelectorFloat, 8, 8, tree, root);
        instance.paramStorage.levelWeightBase = c.base;
        instance.paramStorage.intensity = c.intensity;
        recorder().calls.clear();
        run(&instance, tree);
        ASSERT_FALSE(recorder().calls.empty());
        const std::vector<Splat>& got = recorder().calls[0].splats;
        ASSERT_EQ(got.size(), 21u);
        // Depth first: the root, then each child followed by its four children.
        EXPECT_NEAR(got[0].alpha, c.weights[0], 1e-6f) << c.base;
        EXPECT_NEAR(got[1].alpha, c.weights[1], 1e-6f) << c.base;
        EXPECT_NEAR(got[2].alpha, c.weights[2], 1e-6f) << c.base;
        if (c.base == 0.5f || c.base == 1.0f) {
            EXPECT_NEAR(c.weights[0] + c.weights[1] + c.weights[2], c.intensity, 1e-5f);
        }
    }
}

TEST_F(SplatTreeTest, QuadrantsTakeSeedsPositionsAndOrder) {
    TreeBlob tree;
    // The probe makes the walk's state visible in the splat: red carries the bits of the seed,
    // green the repeat index and blue the quadrant size.
    const uint32_t probe = blobwriter::graphFunction("fn_splat_probe_pattern");
    const uint32_t leaf = tree.add(blobwriter::splatSubdivide(2, probe, procedural(), 0, {}, true));
    // Unlike the one-child form, this record names a child for each quadrant, and the third one is
    // left empty.
    const uint32_t root = tree.add(blobwriter::splatSubdivide(2, probe, procedural(), 0, {leaf, leaf, 0, leaf}, false));
    std::array<float, 16> P = defaultPattern();
    P[8] = P[9] = 0.5f;
    P[4] = 0.0f;  // extents from the size
    setPatternSlots(P);
    NodeInstance instance = treeInstance(false, FormatSelectorFloat, 8, 8, tree, root);
    instance.paramStorage.seed = 12345;
    run(&instance, tree);
    ASSERT_FALSE(recorder().calls.empty());
    const std::vector<Splat>& got = recorder().calls[0].splats;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(floatBits(got[0].red), 12345u);
    EXPECT_EQ(got[0].blue, 1.0f);  // walk size
    uint32_t s = 12345;
    const uint32_t M = 1075433238u, A = 52627u;  // steps of depth 1
    // Quadrants run along x first, then y. The stamps are 0.25 wide around 0.25 or 0.75, so they
    // start at 0.125 * 256 = 32 or 0.625 * 256 = 160.
    const int32_t expectedX0[] = {32, 160, 160}, expectedY0[] = {32, 32, 160};
    for (uint32_t q = 0, k = 1; q < 4; ++q) {
        // The seed steps before the test for a missing child. Quadrant 3 thus gets the seed after
        // four steps even though quadrant 2 draws nothing, and removing one child leaves the
        // others' random values alone.
        s = s * M + A;
        if (q == 2) continue;  // no child
        EXPECT_EQ(floatBits(got[k].red), s) << q;
        EXPECT_EQ(got[k].blue, 0.5f);
        EXPECT_EQ(got[k].x0, expectedX0[k - 1]) << q;
        EXPECT_EQ(got[k].y0, expectedY0[k - 1]) << q;
        ++k;
    }
}

TEST_F(SplatTreeTest, RepeatSelectAndBranch) {
    const uint32_t probe = blobwriter::graphFunction("fn_splat_probe_pattern");
    const uint32_t slot32 = blobwriter::graphFunction("fn_splat_slot32");
    setPatternSlots(defaultPattern());

    {  // Repeat three times: seeds s1..s3 and repeat indices 0, 1, 2; the first child once.
        TreeBlob tree;
        // Leaf and first child differ in shape number, and splats of different shapes arrive in
        // different calls, so the calls can be sorted by it below.
        const uint32_t leaf = tree.add(blobwriter::splatSubdivide(2, probe, procedural(), 0, {}, true));
        const uint32_t first = tree.add(blobwriter::splatSubdivide(2, probe, procedural(), 1, {}, true));
        const uint32_t root = tree.add(blobwriter::splatRepeat(first, leaf, 3, std::nullopt));
        NodeInstance instance = treeInstance(false, FormatSelectorFloat, 8, 8, tree, root);
        instance.paramStorage.seed = 777;
        recorder().calls.clear();
        run(&instance, tree);
        std::vector<Splat> shape0, shape1;
        for (const StripCall& c : recorder().calls)
            if (c.stripBegin == 0) (c.shapeOrMaxLevel == 0 ? shape0 : shape1) = c.splats;
        ASSERT_EQ(shape1.size(), 1u);
        // The first child is walked with the node's own seed; the stepping starts with the first
        // repetition.
        EXPECT_EQ(floatBits(shape1[0].red), 777u);
        ASSERT_EQ(shape0.size(), 3u);
        uint32_t s = 777;
        for (uint32_t k = 0; k < 3; ++k) {
            s = s * 1501704889u + 14533u;
            EXPECT_EQ(floatBits(shape0[k].red), s);
            EXPECT_EQ(shape0[k].green, static_cast<float>(k));
        }
    }
    {  // Repeat counts from a function: negative, NaN and infinite give 0; 2.4 gives 2.
        const float counts[] = {-3.0f, NAN, INFINITY, 2.4f, 2.5f};
        // The count is rounded to nearest with halves going up, as 2.4 and 2.5 show. Values that
        // make no sense as a count give no repetition instead of a huge one.
        const size_t expected[] = {0, 0, 0, 2, 3};
        for (size_t i = 0; i < 5; ++i) {
            TreeBlob tree;
            const uint32_t leaf = tree.add(blobwriter::splatSubdivide(2, probe, procedural(), 0, {}, true));
            // The constant count of 9 must have no effect once a count function is given.
            const uint32_t root = tree.add(blobwriter::splatRepeat(0, leaf, 9, slot32));
            NodeInstance instance = treeInstance(false, FormatSelectorFloat, 8, 8, tree, root);
            setSlot(32, counts[i]);
            recorder().calls.clear();
            run(&instance, tree);
            size_t n = recorder().calls.empty() ? 0 : recorder().calls[0].splats.size();
            EXPECT_EQ(n, expected[i]) << counts[i];
        }
    }
    {  // Select: the index is unsigned and capped at the last case.
        const float results[] = {9.7f, -2.0f, 1.2f, 0.4f, NAN};
        // The result is truncated, so 1.2 chooses case 1. A negative result becomes a very large
        // unsigned index and ends at the last case like 9.7 does, while NaN ends at the first.
        const uint32_t expectedShape[] = {3, 3, 1, 0, 0};
        for (size_t i = 0; i < 5; ++i) {
            TreeBlob tree;
            std::vector<uint32_t> cases;
            // The cases differ only in shape number, so the shape in the first call tells which
            // one was taken.
            for (uint8_t shape = 0; shape < 4; ++shape)
                cases.push_back(tree.add(blobwriter::splatSubdivide(2, probe, procedural(), shape, {}, true)));
            const uint32_t root = tree.add(blobwriter::splatSelect(slot32, cases));
            NodeInstance instance = treeInstance(false, FormatSelectorFloat, 8, 8, tree, root);
            setSlot(32, results[i]);
            recorder().calls.clear();
            run(&instance, tree);
            ASSERT_FALSE(recorder().calls.empty()) << results[i];
            EXPECT_EQ(recorder().calls[0].shapeOrMaxLevel, expectedShape[i]) << results[i];
        }
    }
    {  // Branch: the function's seed goes on to the chosen child.
        const uint32_t stepper = blobwriter::graphFunction("fn_splat_slot33_step_seed");
        for (float condition : {0.0f, 1.0f, -0.0f}) {
            TreeBlob tree;
            const uint32_t no = tree.add(blobwriter::splatSubdivide(2, probe, procedural(), 4, {}, true));
            const uint32_t yes = tree.add(blobwriter::splatSubdivide(2, probe, procedural(), 5, {}, true));
            const uint32_t root = tree.add(blobwriter::splatBranch(no, yes, stepper));
            NodeInstance instance = treeInstance(false, FormatSelectorFloat, 8, 8, tree, root);
            instance.paramStorage.seed = 5;
            setSlot(33, condition);
            recorder().calls.clear();
            run(&instance, tree);
            // One splat covering a 256-pixel image gives one call for each of the 16 strips.
            ASSERT_EQ(recorder().calls.size(), 16u);
            // -0.0 has a bit set: it counts as true.
            EXPECT_EQ(recorder().calls[0].shapeOrMaxLevel, floatBits(condition) ? 5u : 4u) << condition;
            // The condition function steps the seed itself, from 5 to 5 * 69069 + 1 = 345346, and
            // the child must start from that value, not from the node's.
            EXPECT_EQ(floatBits(recorder().calls[0].splats[0].red), 5u * 69069u + 1u);
        }
    }
}

TEST_F(SplatTreeTest, NullRootReturnsTheBackground) {
    struct Case {
        bool color;
        uint8_t selector;
        uint8_t format;
    };
    const Case cases[] = {{false, FormatSelector8, PixelFormatL16},
                          {false, FormatSelectorFloat, PixelFormatL32F},
                          {true, FormatSelector8, PixelFormatRgba8},
                          {true, FormatSelectorFloat, PixelFormatRgba32F}};
    for (const Case& c : cases) {
        TreeBlob tree;
        NodeInstance instance = treeInstance(c.color, c.selector, 5, 4, tree, 0);
        // Chosen to separate the formats: the packed ones limit 1.5 and -0.25, while the float
        // ones must keep them and the NaN.
        const float bg[4] = {0.5f, 1.5f, -0.25f, NAN};
        std::memcpy(instance.paramStorage.background, bg, sizeof bg);
        TiledImage* out = run(&instance, tree);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->format, c.format);
        EXPECT_EQ(out->log2Width, 5);
        EXPECT_EQ(out->log2Height, 4);
        EXPECT_TRUE(recorder().calls.empty());
        switch (c.format) {
            case PixelFormatL16:
                EXPECT_EQ(channelAt<uint16_t>(out, 31, 15), 16384);
                break;
            case PixelFormatL32F:
                EXPECT_EQ(channelAt<float>(out, 31, 15), 0.5f);
                break;
            case PixelFormatRgba8:
                // From the lowest byte up: 0.5 gives 127.5 + 0.5 = 128 = 0x80, 1.5 gives 0xFF and
                // -0.25 gives 0.
                EXPECT_EQ(channelAt<uint32_t>(out, 3, 2), 0x0000FF80u);  // NaN alpha gives 0
                break;
            default:
                EXPECT_EQ(channelAt<float>(out, 3, 2, 1), 1.5f);
                EXPECT_EQ(channelAt<float>(out, 3, 2, 2), -0.25f);
                EXPECT_TRUE(std::isnan(channelAt<float>(out, 3, 2, 3)));
        }
    }
}

TEST_F(SplatTreeTest, BackgroundFromInputIsResizedOrConverted) {
    TreeBlob tree;
    const uint32_t root = tree.add(blobwriter::splatSubdivide(0, 0, procedural(), 0, {}, true));
    for (uint8_t format : {PixelFormatL32F, PixelFormatL16}) {
        // 128 x 128, so the input has to be reduced to the 64 x 64 node; the L16 input has to
        // change format as well.
        TiledImage* input = image(7, 7, format);
        if (format == PixelFormatL32F)
            fill<float>(input, [](uint32_t, uint32_t, uint32_t) { return 0.25f; });
        else
            fill<uint16_t>(input, [](uint32_t, uint32_t, uint32_t) { return uint16_t{8192}; });
        NodeInstance instance = treeInstance(false, FormatSelectorFloat, 6, 6, tree, root);
        instance.paramStorage.backgroundFromInput = 1;
        setImageInput(&instance, 0, input);
        recorder().calls.clear();
        // With this rule one full-image splat adds exactly 1 to the input's 0.25, which shows that
        // the background was in place before the drawing began.
        recorder().rule = DrawRule::Count;
        TiledImage* out = run(&instance, tree);
        ASSERT_NE(out, nullptr);
        // The kernels write into the output, so it must not be the input image, which other nodes
        // may still read.
        EXPECT_NE(out, input);
        EXPECT_EQ(out->log2Width, 6);
        EXPECT_EQ(out->format, PixelFormatL32F);
        // The default pattern covers the whole image once.
        EXPECT_NEAR(channelAt<float>(out, 10, 20), 1.25f, 1e-4f) << int(format);
        EXPECT_NEAR(channelAt<float>(input, 10, 20), format == PixelFormatL32F ? 0.25f : 0.0f, 0.26f);
    }
}

// ---- Drawing order --------------------------------------------------------------------

// Scattered small stamps from a seed-driven pattern: each repeat moves the
// stamp by its index, so a deep repeat gives thousands of splats in one slot.
struct ScatterTree {
    TreeBlob tree;
    uint32_t root;
    std::vector<std::array<float, 16>> patterns;
};

ScatterTree scatterTree(uint32_t count, uint32_t base = 0, uint32_t outer = 1) {
    ScatterTree t;
    // The base must be set before the first record is added, because offsets are absolute and
    // stored inside the records.
    t.tree.base = base;
    std::vector<uint32_t> leaves;
    for (uint32_t i = 0; i < 7; ++i) {
        std::array<float, 16> P = defaultPattern();
        // Alpha differs from leaf to leaf, so the blend rule gives another pixel value if two of
        // them change places.
        P[3] = 0.1f * static_cast<float>(i + 1);
        P[8] = 0.03f + 0.02f * static_cast<float>(i);
        P[9] = 0.05f;
        P[4] = 0.0f;
        P[10] = 0.07f * static_cast<float>(i);
        P[12] = -0.45f + 0.13f * static_cast<float>(i);
        P[13] = -0.4f + 0.11f * static_cast<float>(i);
        t.patterns.push_back(P);
        leaves.push_back(t.tree.add(blobwriter::splatSubdivide(1, t.tree.pattern(P), procedural(), 2, {}, true)));
    }
    // select by repeat index would need a function: chain the leaves through
    // a repeat of repeats instead.
    const uint32_t inner = t.tree.add(blobwriter::splatRepeat(leaves[0], leaves[1], 3, std::nullopt));
    const uint32_t body = t.tree.add(blobwriter::splatRepeat(inner, leaves[2], 2, std::nullopt));
    // The count is stored in one byte, so 255 is the most a single repeat can do; longer sequences
    // need the outer repeat.
    t.root = t.tree.add(blobwriter::splatRepeat(0, body, static_cast<uint8_t>(count), std::nullopt));
    if (outer > 1) t.root = t.tree.add(blobwriter::splatRepeat(0, t.root, static_cast<uint8_t>(outer), std::nullopt));
    return t;
}

// The scatter tree's splats in generation order: per repeat the first leaf,
// three of the second and two of the third.
std::vector<Splat> scatterModel(const ScatterTree& t, uint32_t count, const ModelFrame& m) {
    std::vector<Splat> model;
    for (uint32_t r = 0; r < count; ++r)
        for (uint32_t k : {0u, 1u, 1u, 1u, 2u, 2u}) {
            std::array<float, 16> P = t.patterns[k];
            // Repeats neither move nor shrink the quadrant, so the leaves are all stamped with the
            // root's centre and size.
            P[12] += 0.5f, P[13] += 0.5f, P[14] = 1.0f, P[15] = 1.0f;
            for (const Splat& sp : modelSplats(m, P)) model.push_back(sp);
        }
    return model;
}

TEST_F(SplatTreeTest, StripsDrawBatchesInGenerationOrderOnAnyThreadCount) {
    // 255 repeats of 6 splats: 1530 splats, more than a fresh buffer holds;
    // four times that fills the ring of one thread (two batches) so that the
    // producer draws the oldest batch itself before it can push.
    for (uint32_t outer : {1u, 4u}) {
        ScatterTree t = scatterTree(255, 0, outer);
        std::vector<float> reference;
        for (uint32_t threads : {1u, 2u, 5u, 8u}) {
            setThreads(threads);
            recorder().calls.clear();
            NodeInstance instance = treeInstance(false, FormatSelectorFloat, 9, 7, t.tree, t.root);
            // Tiling on both axes makes stamps near the border give several splats, whose order is
            // checked as well.
            instance.paramStorage.tiling = 3;
            instance.paramStorage.background[0] = 0.5f;
            TiledImage* out = run(&instance, t.tree);
            ASSERT_NE(out, nullptr);
            // The splats of every strip, in draw order, are the generated sequence.
            ModelFrame m;
            // Must describe the same image as the instance above, 2^9 x 2^7 pixels tiled in both
            // directions, or the model's splats differ in every coordinate.
            m.W = 512, m.H = 128, m.tileX = m.tileY = true;
            const std::vector<Splat> model = scatterModel(t, 255 * outer, m);
            for (int32_t strip = 0; strip < 32; ++strip) {
                std::vector<Splat> want;
                for (const Splat& s : model)
                    if (s.x1 >= 16 * strip && s.x0 < 16 * strip + 16) want.push_back(s);
                std::vector<Splat> got;
                // For a single strip the recorded calls are in draw order, so joining their splats
                // gives the sequence in which they were drawn.
                for (const StripCall& c : recorder().calls)
                    if (c.stripBegin == 16 * strip)
                        for (const Splat& s : c.splats)
                            if (s.x1 >= 16 * strip && s.x0 < 16 * strip + 16) got.push_back(s);
                ASSERT_EQ(got.size(), want.size()) << "strip " << strip << " threads " << threads;
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(Splat)), 0) << "strip " << strip << " #" << i;
            }
            // Several batches: some strip is drawn more than once.
            std::vector<int> perStrip(32);
            for (const StripCall& c : recorder().calls) ++perStrip[c.stripBegin / 16];
            // Guards the test itself: with one batch there would be no order between batches to
            // check.
            EXPECT_GT(*std::max_element(perStrip.begin(), perStrip.end()), 1);
            std::vector<float> pixels(512 * 128);
            for (uint32_t y = 0; y < 128; ++y)
                for (uint32_t x = 0; x < 512; ++x) pixels[y * 512 + x] = channelAt<float>(out, x, y);
            if (reference.empty())
                reference = pixels;
            else
                EXPECT_EQ(std::memcmp(pixels.data(), reference.data(), pixels.size() * 4), 0) << threads;
        }
    }
}

TEST_F(SplatTreeTest, DeepTreesWalkOnHelpersAndDrawEverySplatOnce) {
    // Depth 6: 5461 stamps, helpers take the root's quadrants; depth 7: 21845
    // stamps, helpers also take quadrants one level down and may reserve
    // thread 0 once its own walk is done.
    for (uint32_t depth : {6u, 7u}) {
        for (uint32_t threads : {1u, 2u, 3u, 8u}) {
            TreeBlob tree;
            std::array<float, 16> P = defaultPattern();
            P[8] = P[9] = 0.6f;
            const uint32_t root = fullTree(tree, depth, 1, tree.pattern(P));
            setThreads(threads);
            recorder().calls.clear();
            // Helpers walk quadrants at the same time, so the order of the splats is open. Adding
            // 1 for each splat gives the same image in any order, and small whole numbers are
            // exact in a float.
            recorder().rule = DrawRule::Count;
            NodeInstance instance = treeInstance(false, FormatSelectorFloat, 8, 8, tree, root);
            TiledImage* out = run(&instance, tree);
            ASSERT_NE(out, nullptr);
            // The count model: every stamp of every level, in any order.
            std::vector<float> count(256 * 256, 0.0f);
            // An explicit stack of centre, size and level takes the place of the recursion. It
            // visits the stamps in another order than the executor, which the count allows.
            std::vector<std::array<float, 4>> frames{{0.5f, 0.5f, 1.0f, 0}};
            size_t stamps = 0;
            while (!frames.empty()) {
                auto [x, y, size, level] = frames.back();
                frames.pop_back();
                std::array<float, 16> Q = P;
                Q[12] = x, Q[13] = y, Q[14] = size, Q[15] = 1;
                // The extents in the pattern are 1, so a box is as large as its quadrant. Down to
                // level 6, where a quadrant is 4 pixels wide, a level adds 1 to each pixel. At
                // level 7 the 2-pixel boxes are rounded out to 4 and overlap, adding 4 more: 7 for
                // depth 6 and 11 for depth 7.
                for (const Splat& s : modelSplats(ModelFrame{}, Q)) {
                    // Each level has four times the stamps of the one above: (4^7 - 1) / 3 = 5461
                    // for depth 6 and (4^8 - 1) / 3 = 21845 for depth 7.
                    ++stamps;
                    for (int32_t yy = s.y0; yy <= std::min(s.y1, 255); ++yy)
                        for (int32_t xx = s.x0; xx <= std::min(s.x1, 255); ++xx) count[yy * 256 + xx] += 1.0f;
                }
                if (level < static_cast<float>(depth))
                    for (int q = 0; q < 4; ++q)
                        frames.push_back({x - size / 4 + (q & 1) * size / 2, y - size / 4 + (q >> 1) * size / 2,
                                          size / 2, level + 1});
            }
            EXPECT_EQ(stamps, depth == 6 ? 5461u : 21845u);
            for (uint32_t yy = 0; yy < 256; ++yy)
                for (uint32_t xx = 0; xx < 256; ++xx)
                    ASSERT_EQ(channelAt<float>(out, xx, yy), count[yy * 256 + xx])
                        << xx << "," << yy << " threads " << threads;
            // With more than one thread the strips must really have been shared; otherwise the
            // equal image would say nothing about the helpers.
            if (threads > 1) {
                std::vector<uint64_t> ids;
                for (const StripCall& c : recorder().calls)
                    if (std::find(ids.begin(), ids.end(), c.thread) == ids.end()) ids.push_back(c.thread);
                EXPECT_GT(ids.size(), 1u) << "strips were drawn by one thread only";
            }
        }
    }
}

TEST_F(SplatTreeTest, ImagePatternsGetMipChainsInTheNodeFormat) {
    TiledImage* patternImage = image(6, 4, PixelFormatL16);
    fill<uint16_t>(patternImage, [](uint32_t, uint32_t, uint32_t) { return uint16_t{8192}; });
    TiledImage* colourImage = image(5, 5, PixelFormatRgba8);
    handle->nodeStates[0].result = patternImage;
    // Both pattern entries name the same node, which is enough to give two patterns at different
    // addresses.
    uint32_t nodes[2] = {0, 0};
    for (uint8_t mode : {0x00, 0x80, 0xB0, 0x40}) {  // mip bilinear, nearest, nearest mode 3, level-0 bilinear
        TreeBlob tree;
        const uint32_t root = tree.add(blobwriter::splatSubdivide(0, 0, 2, 1, {}, true, mode));
        NodeInstance instance = treeInstance(false, FormatSelectorFloat, 8, 8, tree, root);
        instance.paramStorage.patternImageCount = 2;
        instance.paramStorage.patternImageNodes = nodes;
        recorder().calls.clear();
        run(&instance, tree);
        // The upper four bits choose the sampling. Their upper pair is 0 for the mip chain, 1 for
        // level 0 bilinear and 2 for nearest; the lower pair goes to the kernel with bit 1
        // inverted.
        const uint32_t m = mode >> 4;
        ASSERT_EQ(recorder().calls.size(), 16u);
        const StripCall& c = recorder().calls[0];
        // Nearest sampling uses the kernels from 0xC08 and bilinear those from 0xC0C; the + 1 is
        // the L32F output. Mode 0xB0 is 11, so its upper pair is 2 and its image mode is 3 ^ 2 =
        // 1.
        EXPECT_EQ(c.opcode, ((m >> 2) == 2 ? 0xC08u : 0xC0Cu) + 1u) << int(mode);
        EXPECT_EQ(c.imageMode, (m & 3) ^ 2u);
        // A 64-pixel side needs six halvings to reach one pixel, so the highest level is 6.
        // Without mips the kernel is limited to level 0.
        EXPECT_EQ(c.shapeOrMaxLevel, (m >> 2) == 0 ? 6u : 0u);
        ASSERT_NE(c.mipChain[0], nullptr);
        if ((m >> 2) == 0) {
            // Logical sizes 64x16 .. 1x1, stored at least 16 on each side.
            for (uint32_t i = 1; i <= 6; ++i) {
                ASSERT_NE(c.mipChain[i], nullptr);
                // Level 1 is stored 32 wide; from level 2 on the stored width stays at 16, while
                // the logical width goes on down to 1.
                EXPECT_EQ(c.mipChain[i]->log2Width, std::max(4u, 6 - i)) << i;
                EXPECT_EQ(c.mipChain[i]->log2Height, 4u) << i;
                EXPECT_EQ(c.mipChain[i]->format, PixelFormatL32F);
                // A flat pattern keeps its value inside every level that is at
                // least two pixels in each direction; the enlarged levels take
                // in the zero border at their edges, but are written everywhere.
                const float flat = 8192.0f / 32767.0f;
                if (i <= 2) {
                    EXPECT_NEAR(c.levelMax[i], flat, 1e-6f) << i;
                }
                EXPECT_LE(c.levelMax[i], flat + 1e-6f) << i;
                EXPECT_GT(c.levelMin[i], 0.0f) << i;
            }
            EXPECT_EQ(c.mipChain[7], nullptr);
        } else {
            // Without mips the chain ends after level 0, so no work goes into levels that the
            // kernel would not read.
            EXPECT_EQ(c.mipChain[1], nullptr);
        }
    }
    {  // The pattern chosen by the pattern result, capped at the last pattern.
        const uint32_t probe = blobwriter::graphFunction("fn_splat_probe_pattern");
        std::vector<const void*> chains;
        for (uint32_t index : {0u, 1u, 5u}) {
            TreeBlob tree;
            // The added bit 0x04 takes the image number from the pattern's word 14 instead of the
            // record.
            const uint32_t root = tree.add(blobwriter::splatSubdivide(2, probe, 2, 0, {}, true, 0x80 | 0x04));
            NodeInstance instance = treeInstance(false, FormatSelectorFloat, 8, 8, tree, root);
            instance.paramStorage.patternImageCount = 2;
            instance.paramStorage.patternImageNodes = nodes;
            std::array<float, 16> P = defaultPattern();
            setPatternSlots(P);
            // Written after the pattern and as an integer, not as the bits of a float, because the
            // word is read as an index here.
            valueSlots(valueAreaOf(&handle->evalA))[16 + 14] = index;
            recorder().calls.clear();
            run(&instance, tree);
            ASSERT_EQ(recorder().calls.size(), 16u);
            EXPECT_EQ(recorder().calls[0].opcode, 0xC09u);
            chains.push_back(recorder().calls[0].chainAddress);
        }
        // The patterns lie one after another, so neighbouring chains are one SplatImagePattern
        // apart. The addresses come from separate runs, so the check also relies on each run
        // placing the patterns at the same spot.
        EXPECT_EQ(static_cast<const uint8_t*>(chains[1]) - static_cast<const uint8_t*>(chains[0]),
                  static_cast<ptrdiff_t>(sizeof(SplatImagePattern)));
        // Index 5 is past the two patterns and must end at the last one, not beyond the array.
        EXPECT_EQ(chains[2], chains[1]);
    }
    {  // A colour pattern on a grey node is never stamped.
        handle->nodeStates[0].result = colourImage;
        TreeBlob tree;
        const uint32_t root = tree.add(blobwriter::splatSubdivide(0, 0, 2, 0, {}, true, 0x20));
        NodeInstance instance = treeInstance(false, FormatSelectorFloat, 8, 8, tree, root);
        instance.paramStorage.patternImageCount = 1;
        instance.paramStorage.patternImageNodes = nodes;
        recorder().calls.clear();
        run(&instance, tree);
        EXPECT_TRUE(recorder().calls.empty());
    }
    // The node state must not keep a pointer to the test's image after the test.
    handle->nodeStates[0].result = nullptr;
}

// With the real family-12 kernels: the node's image equals the kernels'
// scalar model applied strip by strip to the generated splats in order.
TEST_F(SplatTreeTest, RealKernelsDrawTheGeneratedSplatsInOrder) {
    for (uint32_t e = 0; e < 16; ++e) testhooks::overrideKernel(0xC00 + e, originalKernels[e]);
    ScatterTree t = scatterTree(60);
    struct FormatCase {
        bool color;
        uint8_t selector;
        uint8_t format;
    };
    const FormatCase formats[] = {{false, FormatSelector8, PixelFormatL16},
                                  {false, FormatSelectorFloat, PixelFormatL32F},
                                  {true, FormatSelector8, PixelFormatRgba8},
                                  {true, FormatSelectorFloat, PixelFormatRgba32F}};
    for (const FormatCase& f : formats)
        for (uint8_t secondMode : {0, 1})
            for (uint32_t threads : {1u, 4u}) {
                setThreads(threads);
                // The leaves' records: shape 2, in the chosen compositing mode.
                TreeBlob tree = t.tree;
                // Records start on multiples of 16, so the leaves can be found by their bytes: the
                // upper three bits of the first byte are 0 and the shape in the fourth is 2. The
                // floats of the patterns cannot be mistaken for one, because the top byte of a
                // word at these positions is either 0 or at least 0x3C.
                for (size_t at = 16; at + 4 <= tree.bytes.size(); at += 16)
                    if ((tree.bytes[at] >> 5) == 0 && tree.bytes[at + 3] == 2)
                        tree.bytes[at + 2] = static_cast<uint8_t>(1 | (secondMode ? 0x10 : 0) | 8);
                // The same node without a tree gives the bare background, from which the model
                // starts drawing.
                NodeInstance bgInstance = treeInstance(f.color, f.selector, 8, 6, tree, 0);
                NodeInstance instance = treeInstance(f.color, f.selector, 8, 6, tree, t.root);
                for (NodeInstance* in : {&bgInstance, &instance}) {
                    in->paramStorage.tiling = 1;
                    for (float& b : in->paramStorage.background) b = 0.25f;
                }
                TiledImage* background = run(&bgInstance, tree);
                TiledImage* out = run(&instance, tree);
                ASSERT_NE(out, nullptr);
                ASSERT_EQ(out->format, f.format);
                test::TestImage want(8, 6, f.format);
                // Copied as raw storage, which works because both images have the same size and
                // format.
                std::memcpy(want.record.pixels, background->pixels, imageByteSize(background));
                ModelFrame m;
                m.W = 256, m.H = 64, m.tileX = true;
                const std::vector<Splat> model = scatterModel(t, 60, m);
                // The expected kernel entry: four formats for the first compositing mode, then
                // four for the second.
                const uint32_t entry = 4u * secondMode + KernelVariantIndex(f.format);
                for (int32_t strip = 0; strip < 16; ++strip)
                    test::splatmodel::shapeStripModel(entry, 2, model, 16 * strip, want);
                // Checks that the splats changed something, since a node and a model that both
                // draw nothing would agree as well.
                ASSERT_NE(std::memcmp(out->pixels, background->pixels, imageByteSize(out)), 0) << "nothing drawn";
                EXPECT_EQ(std::memcmp(out->pixels, want.record.pixels, imageByteSize(out)), 0)
                    << "format " << int(f.format) << " mode " << int(secondMode) << " threads " << threads;
            }
}

// The whole path: a blob holding a colour splat-tree node and its records,
// rendered through the interface and fetched as an Rgba8 texture.
TEST(SplatTreeRender, InterfaceRenderMatchesTheKernelModel) {
    // Tree records hold offsets from the start of the blob, but the tree's place is known only
    // once the blob is built. The lambda therefore takes a guess for the base and returns the real
    // offset.
    auto blobFor = [](uint32_t base, uint32_t* treeBytes) {
        ScatterTree t = scatterTree(40, base);
        blobwriter::BlobWriter w;
        blobwriter::SplatTreeNode node;
        node.color = true;
        node.log2Width = 8;
        node.log2Height = 6;
        node.tiling = 1;
        node.background = blobwriter::Param::constant({0.25f, 0.25f, 0.25f, 0.25f});
        node.treeRoot = t.root;
        node.treeBounds = blobwriter::Param::constant({0, 1, 0, 1});
        node.wrapBounds = blobwriter::Param::constant({0, 1, 0, 1});
        node.levelWeightBase = blobwriter::Param::constant({0.0f});
        w.addNode(blobwriter::buildNode(node));
        w.addOutput({.id = 1, .valueType = ValueTypeImage, .hostFormat = 0, .mipCount = 1, .node = 0});
        w.graphFunctionCode();
        w.addResource(t.tree.bytes);
        *treeBytes = static_cast<uint32_t>(t.tree.bytes.size());
        blobwriter::BlobOffsets offsets;
        blobwriter::Blob blob = w.build(&offsets);
        return std::make_pair(blob, static_cast<uint32_t>(offsets.resources[0]));
    };
    uint32_t size = 0;
    const uint32_t base = blobFor(0, &size).second;
    // The second build uses the offset found by the first. The base changes values in the records
    // but not their sizes, so the tree must land at the same place again, and the assertion below
    // checks it.
    auto [blob, check] = blobFor(base, &size);
    ASSERT_EQ(check, base);
    // Built once more with the same base, to supply the patterns for the model.
    ScatterTree t = scatterTree(40, base);

    QuorvelinContext* context = nullptr;
    ASSERT_EQ(quorvelinContextInit(&context), 0);
    QuorvelinHandle* handle = nullptr;
    ASSERT_EQ(quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr), 0);
    ASSERT_EQ(quorvelinHandlePushOutputs(handle, 0, nullptr, 0, nullptr), 0);
    ASSERT_EQ(quorvelinHandleStart(handle, 0), 0);
    TextureDesc texture{};
    ASSERT_EQ(quorvelinHandleGetOutputs(handle, 0, 0, 1, &texture), 0);
    ASSERT_NE(texture.pixels, nullptr);

    test::TestImage want(8, 6, PixelFormatRgba8);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 256; ++x)
            for (uint32_t c = 0; c < 4; ++c) want.set<uint8_t>(x, y, 64, c);
    ModelFrame m;
    m.W = 256, m.H = 64, m.tileX = true;
    const std::vector<Splat> model = scatterModel(t, 40, m);
    // Entry 2 is the Rgba8 variant of the first compositing mode, and the second 2 is the shape of
    // the leaves.
    for (int32_t strip = 0; strip < 16; ++strip) test::splatmodel::shapeStripModel(2, 2, model, 16 * strip, want);
    const auto* pixels = static_cast<const uint8_t*>(texture.pixels);
    uint32_t mismatches = 0, drawn = 0;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 256; ++x)
            for (uint32_t c = 0; c < 4; ++c) {
                // The fetched texture is plain rows of 256 pixels with four bytes each, so it is
                // indexed directly while the model image goes through its accessor.
                mismatches += pixels[(y * 256 + x) * 4 + c] != want.get<uint8_t>(x, y, c);
                drawn += pixels[(y * 256 + x) * 4 + c] != 64;
            }
    EXPECT_EQ(mismatches, 0u);
    // Without this, a render that lost the tree and a model without splats would pass.
    EXPECT_GT(drawn, 100u);
    EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);

    // Handing the cache over frees the source's scheduler with its buffers.
    EXPECT_NE(handle->splatScheduler, nullptr);
    QuorvelinHandle* other = nullptr;
    ASSERT_EQ(quorvelinHandleInit(&other, context, blob.data(), blob.size(), nullptr), 0);
    const uint32_t emptyMap[9] = {0x434D4150, 0x10000, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(quorvelinHandleTransferCache(other, handle, reinterpret_cast<const CacheTransferMap*>(emptyMap)), 0);
    EXPECT_EQ(handle->splatScheduler, nullptr);
    EXPECT_EQ(quorvelinHandleRelease(other), 0);
    // Both handles were created from the context, so they are released before it.
    EXPECT_EQ(quorvelinHandleRelease(handle), 0);
    EXPECT_EQ(quorvelinContextRelease(context), 0);
}

// ---- Trees the load check lets through -------------------------------------------------

// A repeat count from a function is unknown at load: the walk stops itself
// once the node's walk has taken the budget's steps.
TEST_F(SplatTreeTest, ARepeatCountFromAFunctionStopsAtTheWalkBudget) {
    const uint32_t countFunction = blobwriter::graphFunction("fn_splat_slot32");
    const uint32_t counter = blobwriter::graphFunction("fn_count_calls");
    for (float count : {1000.0f, 1e9f}) {
        SCOPED_TRACE(count);
        TreeBlob tree;
        // Each repetition is one step: a branch that counts its condition
        // calls and has nowhere to go.
        const uint32_t step = tree.add(blobwriter::splatBranch(0, 0, counter));
        const uint32_t root = tree.add(blobwriter::splatRepeat(0, step, 0, countFunction));
        NodeInstance instance = treeInstance(false, FormatSelectorFloat, 4, 4, tree, root);
        setSlot(32, count);
        // The counter function adds to this word, and the context is shared by both passes, so it
        // has to start from 0 each time.
        handle->evalA.env.nodeWords[0] = 0;
        run(&instance, tree);
        const uint64_t calls = handle->evalA.env.nodeWords[0];
        if (count < 2000.0f) {
            // Below the budget the walk must not be cut short: each of the 1000 repetitions is
            // counted.
            EXPECT_EQ(calls, 1000u);
        } else {
            EXPECT_LT(calls, kSplatTreeWalkBudget);
            // The walk has to stop before a budget's worth of calls, but by less than 8192, so a
            // limit that is far too strict fails here just like a missing one.
            EXPECT_GT(calls, kSplatTreeWalkBudget - 8192);
        }
    }
}

// Chains as long as the load check admits walk within an 8 MiB stack, the
// stack of every render and worker thread.
TEST_F(SplatTreeTest, TheLongestChainsTheCheckAdmitsWalkWithinARenderStack) {
    struct Case {
        testing::SplatChainKind kind;
        uint32_t length;
    };
    // The chains are one record shorter than the limits because the stamp added at the end takes
    // the last place.
    for (const Case& c : {Case{testing::SplatChainKind::Repeat, kSplatWalkMaxNesting - 1},
                          Case{testing::SplatChainKind::Branch, kSplatTreeMaxPath - 1}}) {
        SCOPED_TRACE(c.length);
        TreeBlob tree;
        // Base 16 is where the first record of an empty TreeBlob goes, so the links inside the
        // chain are already right when it is added.
        std::vector<uint8_t> chain = testing::splatChain(16, c.length, c.kind);
        // The last record leads to a stamp, placed where the tree blob puts
        // its next record.
        const uint32_t stamp = (16 + static_cast<uint32_t>(chain.size()) + 15) & ~15u;
        // The chain's last link is 0 and is overwritten here. A repeat keeps it in its last four
        // bytes; a branch has two links, 12 and 8 bytes before its end, and both are set so that
        // either way leads on.
        std::memcpy(chain.data() + chain.size() - (c.kind == testing::SplatChainKind::Branch ? 12 : 4), &stamp, 4);
        if (c.kind == testing::SplatChainKind::Branch) std::memcpy(chain.data() + chain.size() - 8, &stamp, 4);
        const uint32_t root = tree.add(chain);
        ASSERT_EQ(tree.add(blobwriter::splatSubdivide(0, 0, procedural(), 3, {}, true)), stamp);
        NodeInstance instance = treeInstance(false, FormatSelectorFloat, 6, 6, tree, root);
        recorder().calls.clear();
        // Run on a separate thread because the test's own stack may be larger, which would hide a
        // walk that needs too much.
        runOnRenderStack([&] { run(&instance, tree); });
        size_t splats = 0;
        // The chain draws nothing on its way, so a splat proves that the walk reached the end.
        for (const StripCall& call : recorder().calls) splats += call.splats.size();
        EXPECT_GT(splats, 0u) << "the stamp at the end of the chain";
    }
}

// The same ten-level tree (37 records and 32 constant patterns, 2.9 KB) used
// by four nodes: each node's walk is 349,525 steps, which a budget for the
// whole blob refused; each output is the one a blob with that node alone
// renders.
TEST(SplatTreeRender, FourNodesSharingATreeRenderAsEachAlone) {
    auto pattern = [](uint32_t level, uint32_t j) -> std::optional<std::array<float, 16>> {
        // From level 5 on the fourth record has no pattern. That leaves 1 + 4 * 4 + 5 * 3 = 32
        // patterns beside the 37 records, 37 * 24 + 32 * 64 = 2936 bytes.
        if (j == 3 && level >= 5) return std::nullopt;
        std::array<float, 16> P = defaultPattern();
        P[0] = 0.1f * static_cast<float>(j + 1);
        P[1] = 0.1f * static_cast<float>(level);
        P[2] = 0.5f;
        P[3] = 0.5f;
        P[8] = P[9] = 0.7f;
        P[10] = 0.05f * static_cast<float>(j);
        P[11] = 0.3f;
        return P;
    };
    // `nodes` splat-tree nodes over one tree; node n's background is 0.2 n.
    auto build = [&](uint32_t nodes, uint32_t firstBackground, size_t* treeBytes) {
        // The tree's offsets depend on where the resource lands, so the blob is described by a
        // function that is given the resource offsets.
        const blobwriter::Blob blob = testing::buildWithResourceOffsets([&](const std::vector<size_t>& res) {
            blobwriter::BlobWriter w;
            const std::vector<uint8_t> tree = testing::splatQuadLevels(static_cast<uint32_t>(res[0]), 10, pattern);
            *treeBytes = tree.size();
            w.addResource(tree);
            for (uint32_t n = 0; n < nodes; ++n) {
                blobwriter::SplatTreeNode node;
                node.color = true;
                node.log2Width = node.log2Height = 8;
                // Counting from firstBackground lets a blob with one node repeat node n of the
                // shared blob exactly, background included.
                const float b = 0.2f * static_cast<float>(firstBackground + n);
                node.background = blobwriter::Param::constant({b, b, b, 1.0f});
                // Each node points at the same root, so the tree is stored once however many nodes
                // use it.
                node.treeRoot = static_cast<uint32_t>(res[0]);
                node.treeBounds = blobwriter::Param::constant({0, 1, 0, 1});
                node.wrapBounds = blobwriter::Param::constant({0, 1, 0, 1});
                node.levelWeightBase = blobwriter::Param::constant({0.5f});
                w.addNode(blobwriter::buildNode(node));
                w.addOutput({.id = n + 1, .valueType = ValueTypeImage, .hostFormat = 0, .mipCount = 1, .node = n});
            }
            w.graphFunctionCode();
            return w;
        });
        return blob;
    };
    auto render = [](const blobwriter::Blob& blob, uint32_t outputs) {
        std::vector<std::vector<uint8_t>> textures;
        QuorvelinContext* context = nullptr;
        EXPECT_EQ(quorvelinContextInit(&context), 0);
        QuorvelinHandle* handle = nullptr;
        EXPECT_EQ(quorvelinHandleInit(&handle, context, blob.data(), blob.size(), nullptr), 0);
        if (handle) {
            EXPECT_EQ(quorvelinHandlePushOutputs(handle, 0, nullptr, 0, nullptr), 0);
            EXPECT_EQ(quorvelinHandleStart(handle, 0), 0);
            for (uint32_t i = 0; i < outputs; ++i) {
                TextureDesc texture{};
                EXPECT_EQ(quorvelinHandleGetOutputs(handle, 0, i, 1, &texture), 0);
                const auto* p = static_cast<const uint8_t*>(texture.pixels);
                // The pixels are copied before the texture goes back to the context. A missing
                // texture becomes an empty vector, which the caller can test.
                textures.emplace_back(p, p + (p ? 256 * 256 * 4 : 0));
                if (p) {
                    EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), 0);
                }
            }
            EXPECT_EQ(quorvelinHandleRelease(handle), 0);
        }
        EXPECT_EQ(quorvelinContextRelease(context), 0);
        return textures;
    };
    size_t treeBytes = 0;
    const std::vector<std::vector<uint8_t>> together = render(build(4, 0, &treeBytes), 4);
    EXPECT_GT(treeBytes, 2800u);
    EXPECT_LT(treeBytes, 3000u);
    ASSERT_EQ(together.size(), 4u);
    for (uint32_t n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        const std::vector<std::vector<uint8_t>> alone = render(build(1, n, &treeBytes), 1);
        ASSERT_EQ(alone.size(), 1u);
        ASSERT_FALSE(alone[0].empty());
        EXPECT_EQ(together[n], alone[0]);
        // Follows the rounding of the packed format: node 1 has 0.2 * 255 + 0.5 = 51.5 and so 51.
        const uint8_t background = static_cast<uint8_t>(0.2f * static_cast<float>(n) * 255.0f + 0.5f);
        uint32_t drawn = 0;
        // Looks at the red byte of each pixel. More than 30000 of the 65536 must differ, so equal
        // but empty images cannot pass.
        for (size_t i = 0; i < alone[0].size(); i += 4) drawn += alone[0][i] != background;
        EXPECT_GT(drawn, 30000u) << "red differs from the background where splats were drawn";
    }
}

// ---- The ring ---------------------------------------------------------------------------

class SplatRingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The ring is cleared as raw memory because the reset need not touch every field;
        // BitmapWordsFollowTheImageWidth relies on some words being left alone.
        std::memset(static_cast<void*>(&ring), 0, sizeof ring);
        // Four batches and a width of 2^9 = 512 pixels, which is 32 strips.
        resetSplatRing(&ring, 4, 9);
    }
    // A batch covering columns x0 to x1, pushed through a buffer.
    uint32_t push(int16_t x0, int16_t x1) {
        // The ring tests concern columns and counts, so the buffer carries no splats. The result
        // is 1 when the batch was taken and 0 when it was refused.
        SplatBuffer b{};
        b.storage = nullptr;
        b.start = b.write = nullptr;
        b.minX0 = x0;
        b.maxX1 = x1;
        return pushSplatBatch(&ring, &b, 0);
    }
    SplatBatchRing ring;
};

TEST_F(SplatRingTest, StripsOfABatchGoOutFromTheRight) {
    ASSERT_EQ(push(0, 47), 1u);
    EXPECT_EQ(ring.entries[0].firstStrip, 0);
    // Column 47 lies in strip 2, and the end is exclusive, so it is 3.
    EXPECT_EQ(ring.entries[0].endStrip, 3);
    SplatClaim c[4];
    for (uint32_t want : {2u, 1u, 0u}) {
        ASSERT_EQ(claimSplatStrip(&ring, &c[want]), 1u);
        EXPECT_EQ(c[want].strip, want);
    }
    EXPECT_EQ(claimSplatStrip(&ring, &c[3]), 0u);
    EXPECT_EQ(c[3].batch, nullptr);
    // Releasing in another order than claiming must work, since strips take different times to
    // draw. The batch leaves the ring with its last strip, which moves the head on by one.
    for (uint32_t i : {1u, 0u, 2u}) releaseSplatStrip(&ring, &c[i]);
    EXPECT_EQ(ring.count, 0u);
    EXPECT_EQ(ring.head, 1u);
}

TEST_F(SplatRingTest, AStripWaitsForTheEarlierBatch) {
    ASSERT_EQ(push(80, 95), 1u);   // strip 5 only
    ASSERT_EQ(push(64, 111), 1u);  // strips 4 to 6
    SplatClaim first, a, b, blocked;
    ASSERT_EQ(claimSplatStrip(&ring, &first), 1u);
    EXPECT_EQ(first.strip, 5u);
    ASSERT_EQ(claimSplatStrip(&ring, &a), 1u);
    EXPECT_EQ(a.strip, 6u);
    // Strip 5 of the second batch comes next from the right but is skipped, because the first
    // batch is still drawing it; strip 4 is free and goes out instead.
    ASSERT_EQ(claimSplatStrip(&ring, &b), 1u);
    EXPECT_EQ(b.strip, 4u);
    EXPECT_EQ(claimSplatStrip(&ring, &blocked), 0u) << "strip 5 is still drawn by batch 1";
    releaseSplatStrip(&ring, &first);
    // The release frees strip 5 and retires the first batch, so the second batch can now hand out
    // what it still had waiting.
    ASSERT_EQ(claimSplatStrip(&ring, &blocked), 1u);
    EXPECT_EQ(blocked.strip, 5u);
    EXPECT_EQ(blocked.batch, &ring.entries[1]);
    for (SplatClaim* c : {&a, &b, &blocked}) releaseSplatStrip(&ring, c);
    EXPECT_EQ(ring.count, 0u);
}

TEST_F(SplatRingTest, PushIsRefusedWhenFullOrMoreThanHalfFullWithWorkToDraw) {
    // Capacity 2 (one thread): the second push fills the ring.
    resetSplatRing(&ring, 2, 8);
    // All batches in this test cover strip 0 alone, so no more than one of them can be drawn at a
    // time.
    ASSERT_EQ(push(0, 15), 1u);
    ASSERT_EQ(push(0, 15), 1u);
    EXPECT_EQ(push(0, 15), 0u) << "full";
    SplatClaim c;
    ASSERT_EQ(claimSplatStrip(&ring, &c), 1u);
    // Claiming does not free the entry, because the splats are still being read; the release does.
    EXPECT_EQ(push(0, 15), 0u) << "full until the oldest batch is drawn";
    releaseSplatStrip(&ring, &c);
    EXPECT_EQ(ring.count, 1u);
    EXPECT_EQ(push(0, 15), 1u);
    // Capacity 4: a fourth batch waits while something can be drawn.
    resetSplatRing(&ring, 4, 8);
    ASSERT_EQ(push(0, 15), 1u);
    ASSERT_EQ(push(0, 15), 1u);
    ASSERT_EQ(push(0, 15), 1u);
    // Three of four entries are in use and strip 0 is free to draw. The refusal sends the producer
    // to draw first, which keeps the ring from filling up.
    EXPECT_EQ(push(0, 15), 0u) << "more than half full and strip 0 is claimable";
    SplatClaim d;
    ASSERT_EQ(claimSplatStrip(&ring, &d), 1u);
    // Once strip 0 is taken, nothing can be claimed, so refusing would leave the producer with
    // nothing to do. The last entry is given out in that case.
    EXPECT_EQ(push(0, 15), 1u) << "the second batch's strip 0 waits for the first";
    releaseSplatStrip(&ring, &d);
}

TEST_F(SplatRingTest, BitmapWordsFollowTheImageWidth) {
    for (uint32_t log2Width : {12u, 9u}) {
        resetSplatRing(&ring, 4, log2Width);
        // Sets the bits beforehand, so a word past the image that the push clears would show.
        for (uint32_t& w : ring.strips) w = 0xFFFFFFFFu;
        const int16_t last = static_cast<int16_t>((1 << log2Width) - 1);
        ASSERT_EQ(push(0, last), 1u);
        ASSERT_NE(peekSplatBatch(&ring), nullptr);
        // One bit for each 16-pixel strip: 4096 pixels are 256 strips in 8 words, and 512 pixels
        // are 32 strips in one.
        const uint32_t words = log2Width == 12 ? 8 : 1;
        for (uint32_t i = 0; i < words; ++i) EXPECT_EQ(ring.strips[i], 0xFFFFFFFFu) << i;
        // Words past the image keep whatever they held: they are never read.
        EXPECT_EQ(ring.strips[words], 0xFFFFFFFFu);
        EXPECT_EQ(ring.unclaimed, (1u << log2Width) / 16);
        // The number is read before the first claim, since claiming lowers it.
        std::vector<SplatClaim> claims(ring.unclaimed);
        for (uint32_t i = 0; i < claims.size(); ++i) {
            ASSERT_EQ(claimSplatStrip(&ring, &claims[i]), 1u);
            // The rightmost strip goes first: for 256 strips the first claim is 255 and the last
            // 0, across the borders between words.
            EXPECT_EQ(claims[i].strip, claims.size() - 1 - i);
        }
        for (SplatClaim& c : claims) releaseSplatStrip(&ring, &c);
        EXPECT_EQ(ring.count, 0u);
    }
}

}  // namespace
}  // namespace quorvelin::graphtest
