// The splat-tree executor: tree measure and walk, patterns, splat geometry,
// image patterns with their mip chains, and the strip renderer's kernel job.
#include "graph/splat_tree.h"

#include <emmintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/context.h"
#include "core/pixel_format.h"
#include "core/pixel_pool.h"
#include "graph/executor_support.h"
#include "graph/handle.h"
#include "graph/image_ops.h"
#include "graph/node_executors.h"
#include "graph/splat_render.h"
#include "graph/transform_nodes.h"
#include "kernels/kernel_registry.h"

namespace quorvelin {

// Multiplier and increment for deriving child seeds. subdivisionStep picks the row by the child's
// depth modulo 16, so changing a row or the order changes the random values of existing trees.
const uint32_t splatSeedSteps[16][2] = {
    {1675393560u, 52571u}, {1075433238u, 52627u}, {1683268614u, 52673u}, {2131995753u, 52711u},
    {1554115554u, 52747u}, {1965537969u, 52807u}, {1791398085u, 52859u}, {1557985959u, 52249u},
    {1967773755u, 52289u}, {1631296680u, 52321u}, {2051013963u, 52379u}, {1447497129u, 52453u},
    {1781943330u, 52511u}, {1517746329u, 52543u}, {2083801278u, 52189u}, {1655692410u, 51929u},
};

static_assert(sizeof(Splat) == 64, "a splat is sixteen words");
static_assert(offsetof(Splat, x0) == 16 && offsetof(Splat, dudx) == 32 && offsetof(Splat, uStart) == 44 &&
                  offsetof(Splat, dvdx) == 48 && offsetof(Splat, shapeParam) == 56 && offsetof(Splat, vStart) == 60,
              "Splat layout");

namespace {

// The largest float below 2^31, so a clamped value still converts to a 32-bit integer.
constexpr float kSplatClamp = 2147483520.0f;

// Copying the bytes avoids assumptions about the alignment of the node data.
uint32_t word32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint32_t floatBitsOf(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}
// Compares bits, so -0.0 does not count as zero. The stamp test and the automatic extents depend
// on this distinction.
bool isPositiveZero(float f) { return floatBitsOf(f) == 0; }
bool isFiniteBits(float f) { return (floatBitsOf(f) & 0x7F800000u) != 0x7F800000u; }
uint32_t nodeKind(const uint8_t* node) { return node[0] >> 5; }

// The processor's minimum and maximum: the second operand when either is NaN.
float minps(float a, float b) { return a < b ? a : b; }
float maxps(float a, float b) { return a > b ? a : b; }
// The operand order matters: a NaN loses the first comparison and comes out as -kSplatClamp.
float clampWord(float x) { return minps(maxps(x, -kSplatClamp), kSplatClamp); }

// trunc toward zero to 64 bits; NaN and out-of-range give the low word 0.
uint32_t truncLow32(float x) { return static_cast<uint32_t>(truncToInt64(x)); }

// Offset 0 stands for "no node" and gives null, so callers test the offset before they walk on.
const uint8_t* blobNode(const SplatRenderState* state, uint32_t offset) {
    return offset ? state->evalA->layout.blobStart + offset : nullptr;
}

// The fractional part of |x|.
float fractionOfMagnitude(float x) {
    const float a = std::fabs(x);
    return a - std::floor(a);
}
// Approximates -cos(2 pi f) for f from 0 to 1 with an odd polynomial in h, the distance to the
// nearer end less a quarter. f = 0 gives about -1, f = 0.25 gives 0 and f = 0.5 gives about 1.
float rotationPolynomial(float f) {
    const float h = minps(f, 1.0f - f) - 0.25f;
    const float h2 = h * h;
    return h * (6.2831855f + h2 * (-41.3417f + h2 * (81.60525f + h2 * -74.137184f)));
}

}  // namespace

// The angle is in whole turns. Offsets of a half and a quarter turn make the one polynomial yield
// cosine and sine, and as it is even, the fraction of the magnitude will do. For 0.25 turns the
// fractions are 0.75 and 0.5, giving 0 and about 1. Positive zero returns exact values instead of
// approximations, and non-finite angles mean no rotation.
void splatRotation(float turns, float* c, float* s) {
    if (isPositiveZero(turns) || !isFiniteBits(turns)) {
        *c = 1.0f;
        *s = 0.0f;
        return;
    }
    *c = rotationPolynomial(fractionOfMagnitude(turns + 0.5f));
    *s = rotationPolynomial(fractionOfMagnitude(turns + 0.25f));
}

// Chooses the root weight so that the weights of depth + 1 levels, each `factor` times the one
// above, add up to 1. Base 0.5 with depth 2 gives about 0.571, 0.286 and 0.143. Base 1 needs its
// own case because the formula would divide zero by zero; base 0 or NaN leaves each level at
// weight 1.
void splatLevelWeights(float base, uint32_t depth, float* rootWeight, float* factor) {
    if (base == 0.0f || base != base) {
        *rootWeight = 1.0f;
        *factor = 1.0f;
    } else if (base == 1.0f) {
        *rootWeight = 1.0f / static_cast<float>(depth + 1);
        *factor = 1.0f;
    } else {
        *rootWeight = (1.0f - base) / (1.0f - std::pow(base, static_cast<float>(depth + 1)));
        *factor = base;
    }
}

// ---- Measure ----------------------------------------------------------------------

uint32_t measureSplatTree(QuorvelinHandle* handle, const uint8_t* node, SplatRenderState* state) {
    const uint8_t b2 = node[2], b3 = node[3];
    uint32_t firstChild = 4, childCount = 2;
    const uint32_t kind = nodeKind(node);
    if (kind == SplatTreeNodeKindSubdivide) {
        const uint32_t stamp = b2 & 3;
        const uint32_t secondMode = (b2 >> 4) & 1;
        // Keeps the walk on a single thread for such colour trees, so their splats enter the
        // buffers in walk order. startSplatTreeScheduler must have set the limit before, or it
        // would overwrite this zero.
        if (state->helperDepthLimit && state->isColor && secondMode && stamp) state->helperDepthLimit = 0;
        // The bit number is the `code` that subdivisionStep computes: b3 = 3 with the second mode
        // gives slot 7.
        if (stamp == 1) {
            state->proceduralMask |= uint64_t{1} << ((b3 * 2u + secondMode) & 63);
        } else if (stamp == 2) {
            const uint32_t m = b2 >> 4;
            // The pattern is chosen by a function during the walk, so the mode is noted for all
            // patterns and the count is raised to the full list.
            if (b2 & 4) {
                state->functionModeMask |= 1u << m;
                state->patternCount = state->params->patternImageCount;
            } else {
                state->patterns[b3].modeMask |= 1u << m;
                if (state->patternCount < b3 + 1u) state->patternCount = b3 + 1u;
            }
        }
        firstChild = 8;
        childCount = (b2 & 8) ? 1 : 4;
    } else if (kind == SplatTreeNodeKindSelect) {
        firstChild = 8;
        childCount = b3;
    } else if (kind >= SplatTreeNodeKindRepeat && (node[0] & 0x10)) {
        state->countWalkSteps = 1;
    }
    // Kinds 4 to 7 are walked as repeat nodes, so they are measured as such.
    uint32_t depth = 0, last = 0;
    for (uint32_t i = 0; i < childCount; ++i) {
        const uint32_t child = word32(node + firstChild + 4 * i);
        // Neighbouring words that name the same child are measured once. Without this, a tree that
        // reuses a child at each level would multiply the work with its depth.
        if (child == 0 || child == last) continue;
        last = child;
        const uint32_t d = measureSplatTree(handle, blobNode(state, child), state) + (kind == 0 ? 1u : 0u);
        if (d > depth) depth = d;
    }
    return depth;
}

// ---- Walk -------------------------------------------------------------------------

void evalSubdivisionPattern(EvalContext* eval, const uint8_t* node, SplatPattern* pattern) {
    const uint32_t source = (node[0] >> 2) & 3;
    if (source == 0) {
        static const SplatPattern kDefault = {{1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}};
        *pattern = kDefault;
    } else if (source == 1) {
        std::memcpy(pattern, eval->layout.blobStart + word32(node + 4), sizeof *pattern);
    } else {
        callCompiledFunction(eval, word32(node + 4));
        std::memcpy(pattern, &eval->env.result, sizeof *pattern);
    }
}

namespace {

constexpr uint64_t kWalkStepChunk = 4096;

bool walkStopped(const SplatRenderState* state) { return __atomic_load_n(&state->walkStopped, __ATOMIC_RELAXED); }

// One step of a walk whose length the load check could not know; false once
// the steps of every walking thread together reach the budget of a node.
bool takeWalkStep(SplatRenderState* state, int32_t thread) {
    if (walkStopped(state)) return false;
    uint64_t& local = state->stepCounters[thread].steps;
    if (++local < kWalkStepChunk) return true;
    local = 0;
    if (__atomic_add_fetch(&state->walkSteps, kWalkStepChunk, __ATOMIC_RELAXED) < kSplatTreeWalkBudget) return true;
    __atomic_store_n(&state->walkStopped, 1, __ATOMIC_RELAXED);
    return false;
}

// Compiled functions read the frame from the value area, so this has to run before a node calls
// one. Walking a child overwrites both the area and the seed.
void writeFrame(const SplatWalkFrame* f) {
    ValueArea* area = valueAreaOf(f->eval);
    area->positionX = f->x;
    area->positionY = f->y;
    area->repeatIndex = f->repeatIndex;
    area->walkSize = f->size;
    area->level = f->level;
    area->depth = f->depth;
    f->eval->env.seed = f->seed;
}

// Stamps this node's pattern if it can be seen, then walks the four quadrants, giving some to
// helper threads when they are free.
void subdivisionStep(const uint8_t* node, SplatRenderState* state, const SplatWalkFrame* f) {
    const uint8_t b2 = node[2], b3 = node[3];
    SplatPattern p;
    evalSubdivisionPattern(f->eval, node, &p);
    // Words 12 and 13 move the node's centre and with it the children. Words 6 and 7 are added to
    // the stamp's centre alone.
    p.f[12] += f->x;
    p.f[13] += f->y;

    SplatBuffer* buffer = nullptr;
    uint32_t code = 0;
    const uint32_t thread = static_cast<uint32_t>(f->thread);
    if ((b2 & 3) == 1) {
        if (b3 != 15 && p.f[11] < 0.0f) p.f[11] = 0.0f;
        code = b3 * 2u + ((b2 >> 4) & 1);
        buffer = &state->procedural[code][thread];
    } else if ((b2 & 3) == 2) {
        uint32_t k = b3;
        if (b2 & 4) {
            // Word 14 serves here as the pattern index and is overwritten with the size before
            // emitSplats, so it must be read first. An index past the end takes the last pattern.
            k = p.u[14];
            if (k > state->patternCount - 1) k = state->patternCount - 1;
        }
        const uint32_t m = b2 >> 4;
        // The top bit marks an image pattern, the index starts at bit 4 and the mode fills the low
        // four bits: pattern 2 in mode 5 is 0x80000025. flushSplatBuffers and renderSplatStrip
        // rely on the same layout.
        code = 0x80000000u | k << 4 | m;
        buffer = &state->patterns[k].buffers[m][thread];
    }

    // A missing buffer is no error: patterns without a usable image have none and are skipped,
    // while the children are still walked. A zero size or alpha draws nothing either.
    bool stamp = buffer && buffer->storage && !isPositiveZero(p.f[8]) && !isPositiveZero(p.f[9]) &&
                 !isPositiveZero(p.f[3]);
    for (uint32_t w = 6; stamp && w <= 13; ++w) stamp = isFiniteBits(p.f[w]);
    if (stamp) {
        // Only the stamp's centre is tested, with the lower edges inclusive and the upper ones
        // exclusive, so a centre on an edge shared by two periods counts once.
        const float cx = p.f[6] + p.f[12], cy = p.f[7] + p.f[13];
        const float* box = state->cullBox;
        stamp = box[0] <= cx && cx < box[2] && box[1] <= cy && cy < box[3];
    }
    if (stamp) {
        // The level weight scales the alpha word and leaves the colour words as they are. Words 14
        // and 15 become the size scale and the shape parameter's scale for emitSplats.
        p.f[3] *= f->weight;
        p.f[14] = f->size;
        p.f[15] = 1.0f;
        emitSplats(state, &p, buffer, code);
    }

    const bool oneChild = (b2 & 8) != 0;
    if (oneChild && word32(node + 8) == 0) return;
    SplatWalkFrame c = *f;
    const float quarter = f->size / 4.0f, half = f->size / 2.0f;
    // Starts at the first quadrant's centre; the steps at the loop's end visit the others. A node
    // of size 1 at (0.5, 0.5) gives (0.25, 0.25), (0.75, 0.25), (0.25, 0.75) and (0.75, 0.75).
    c.x = p.f[12] - quarter;
    c.y = p.f[13] - quarter;
    c.size = half;
    c.level = f->level + 1.0f;
    c.depth = f->depth + 1;
    c.weight = f->weight * state->levelFactor;
    uint32_t s = f->eval->env.seed;
    const uint32_t* step = splatSeedSteps[(f->depth + 1) & 15];
    uint64_t reserved = 0;
    SplatTreeScheduler* scheduler = state->scheduler;
    for (uint32_t i = 0; i < 4; ++i) {
        // The seed advances for absent children too, so a quadrant's random values do not depend
        // on which siblings exist. `s` is a local copy because walking a child changes the
        // environment's seed.
        s = s * step[0] + step[1];
        c.seed = s;
        const uint32_t child = word32(node + 8 + (oneChild ? 0 : 4 * i));
        if (child) {
            // Asks for helpers only when none are in hand. Depth is tested first, and the
            // free-walker flag is a hint that saves taking the lock in vain.
            if (!reserved && static_cast<uint32_t>(f->depth) < state->helperDepthLimit && i < 3 &&
                splatFreeWalkers(scheduler)) {
                uint32_t v = 0;
                if (oneChild)
                    v = 3 - i;
                else
                    for (uint32_t j = i + 1; j < 4; ++j) v += word32(node + 8 + 4 * j) != 0;
                // v counts the children after this one, so the grant is always used up and at
                // least one child is left for this thread. With four children and three helpers,
                // they take children 0 to 2 and this thread walks the last. An unused grant would
                // leave its walk bit set, and the final flush would not happen.
                if (v > 0) reserved = reserveHelperThreads(scheduler, v);
            }
            if (reserved) {
                const uint32_t t = 63u - static_cast<uint32_t>(__builtin_clzll(reserved));
                reserved &= ~(uint64_t{1} << t);
                spawnSplatSubtree(scheduler->walkRecords, blobNode(state, child), state, &c, t);
            } else {
                // The walk changes the seed of the frame it is given, so it gets a copy and `c`
                // stays intact for the next quadrant.
                SplatWalkFrame here = c;
                evaluateSplatTreeNode(blobNode(state, child), state, &here);
            }
        }
        if (i == 0) {
            c.x += half;
        } else if (i == 1) {
            c.x -= half;
            c.y += half;
        } else {
            c.x += half;
        }
    }
}

}  // namespace

// Branch and select nodes continue in the loop with the chosen child, so long chains of them use
// no stack; subdivide and repeat nodes recurse. The caller's frame is modified along the way.
void evaluateSplatTreeNode(const uint8_t* node, SplatRenderState* state, SplatWalkFrame* frame) {
    EvalContext* eval = frame->eval;
    for (;;) {
        if (state->countWalkSteps && !takeWalkStep(state, frame->thread)) return;
        writeFrame(frame);
        const uint32_t kind = nodeKind(node);
        const uint8_t b3 = node[3];
        if (kind == SplatTreeNodeKindBranch) {
            callCompiledFunction(eval, word32(node + 12));
            // A non-zero result takes the word at 8, zero the word at 4.
            const uint32_t next = word32(node + (eval->env.result.u[0] != 0 ? 8 : 4));
            if (!next) return;
            // Carries on the random sequence from where the function left it; writeFrame would
            // otherwise restore the old seed in the next round.
            frame->seed = eval->env.seed;
            node = blobNode(state, next);
        } else if (kind == SplatTreeNodeKindSelect) {
            if (b3 == 0) return;
            callCompiledFunction(eval, word32(node + 4));
            // Rounds to the nearest option: 2.6 selects option 3. A result of -3 wraps to a large
            // unsigned number and ends up at the last option, while NaN gives option 0.
            uint32_t i = truncLow32(eval->env.result.f[0] + 0.5f);
            if (i > b3 - 1u) i = b3 - 1u;
            const uint32_t next = word32(node + 8 + 4 * i);
            if (!next) return;
            frame->seed = eval->env.seed;
            node = blobNode(state, next);
        } else if (kind == SplatTreeNodeKindSubdivide) {
            subdivisionStep(node, state, frame);
            return;
        } else {
            SplatWalkFrame copy = *frame;
            uint32_t count = b3;
            if (node[0] & 0x10) {
                callCompiledFunction(eval, word32(node + 12));
                float r = eval->env.result.f[0];
                // Negative, NaN and infinite counts mean no repeats. Otherwise the count is
                // rounded, so 2.5 gives 3.
                if (!(r >= 0.0f) || !isFiniteBits(r)) r = 0.0f;
                count = truncLow32(r + 0.5f);
            }
            // Read before the first subtree is walked, as that walk leaves its own seed in the
            // environment. The repeats thus get the same seeds whatever the first subtree does.
            uint32_t s = eval->env.seed;
            const uint32_t first = word32(node + 4), repeated = word32(node + 8);
            if (first) {
                SplatWalkFrame once = copy;
                evaluateSplatTreeNode(blobNode(state, first), state, &once);
            }
            if (!repeated) return;
            copy.repeatIndex = 0.0f;
            // The repeats share position and size and differ in seed and repeatIndex. The stop
            // flag is tested here as well, because a huge count would otherwise keep looping over
            // walks that return at once.
            for (uint32_t k = 0; k < count && !walkStopped(state); ++k) {
                s = s * 1501704889u + 14533u;
                copy.seed = s;
                SplatWalkFrame walk = copy;
                evaluateSplatTreeNode(blobNode(state, repeated), state, &walk);
                copy.repeatIndex += 1.0f;
            }
            return;
        }
    }
}

// ---- Geometry ---------------------------------------------------------------------

void setupSplatTreeFrame(SplatRenderState* state) {
    const NodeParams* p = state->params;
    const float W = static_cast<float>(state->width), H = static_cast<float>(state->height);
    const float xmin = p->treeBounds[0], xmax = p->treeBounds[1], ymin = p->treeBounds[2], ymax = p->treeBounds[3];
    const float dx = xmax - xmin, dy = ymax - ymin;
    state->limits[0] = state->limits[1] = 0x7FFFFFFF;
    state->reciprocalExtents[0] = state->reciprocalExtents[2] = 1.0f / dx;
    state->reciprocalExtents[1] = state->reciprocalExtents[3] = 1.0f / dy;
    state->pixelSteps[0] = dx / W;
    // The negative sign belongs to the rotation: emitSplats multiplies this step by the sine for
    // the change of v along x.
    state->pixelSteps[1] = -dx / W;
    state->pixelSteps[2] = state->pixelSteps[3] = dy / H;
    state->negatedMinimum[0] = -xmin;
    state->negatedMinimum[1] = -ymin;
    const float* wb = p->wrapBounds;  // x0, x1, y0, y1
    // The parameters hold both x bounds and then both y bounds, while the box is stored as minimum
    // corner and then maximum corner, the order the cull test indexes.
    state->wrapBox[0] = wb[0];
    state->wrapBox[1] = wb[2];
    state->wrapBox[2] = wb[1];
    state->wrapBox[3] = wb[3];
    state->wrapNormal[0] = (wb[0] - xmin) / dx;
    state->wrapNormal[1] = (wb[2] - ymin) / dy;
    state->wrapNormal[2] = (wb[1] - xmin) / dx;
    state->wrapNormal[3] = (wb[3] - ymin) / dy;
    state->wrapReciprocal[0] = 1.0f / (state->wrapNormal[2] - state->wrapNormal[0]);
    state->wrapReciprocal[1] = 1.0f / (state->wrapNormal[3] - state->wrapNormal[1]);
    // With the option set, stamps centred outside the wrap box are dropped; without it the box is
    // wide enough to take ordinary centres.
    if (state->splatOption) {
        std::memcpy(state->cullBox, state->wrapBox, sizeof state->cullBox);
    } else {
        state->cullBox[0] = state->cullBox[1] = -FLT_MAX;
        state->cullBox[2] = state->cullBox[3] = FLT_MAX;
    }
}

namespace {

// The copies of one axis: the first centre and the count (0: none).
struct AxisCopies {
    float centre;
    int32_t count;
};

// Finds the copies of a splat that touch the wrap range on one axis. The centre is moved so that
// the left edge falls in the first period, and emitSplats then steps back one period per copy.
// With start 0, period 1, centre 0.05 and half extent 0.1, the centre moves to 1.05 and the count
// is 2, giving 1.05 and 0.05.
AxisCopies axisCopies(bool tiled, bool inside, float centre, float halfExtent, float wrapStart, float period,
                      float reciprocalPeriod) {
    if (!tiled || inside) return {centre, 1};
    const float k = std::floor((centre - halfExtent - wrapStart) * reciprocalPeriod);
    const float moved = centre - k * period;
    const float q = (moved + halfExtent - wrapStart) * reciprocalPeriod;
    int32_t n = truncToInt32(q);
    // A right edge exactly on a period boundary does not reach into the next period, so it needs
    // no further copy.
    if (static_cast<float>(n) == q) --n;
    return {moved, n + 1};
}

// trunc(x + 0.5) with a failed conversion giving 0.
int32_t pixelEdge(float x) {
    const int32_t v = truncToInt32(x + 0.5f);
    return v == INT32_MIN ? 0 : v;
}

// The buffer bounds are 16 bits wide, so larger coordinates stick at the limits and do not wrap
// round.
int16_t saturate16(int32_t v) {
    return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

}  // namespace

// Turns one pattern into splat records, one for each tiled copy that covers pixels, and appends
// them to the buffer of the walking thread. The pattern is clamped in place. A full buffer goes to
// the ring from in here, so the call may draw strips or wait.
void emitSplats(SplatRenderState* state, SplatPattern* pattern, SplatBuffer* buffer, uint32_t code) {
    float* w = pattern->f;
    float cs, sn;
    splatRotation(w[10], &cs, &sn);
    for (uint32_t i : {4u, 5u, 6u, 7u, 12u, 13u, 14u, 15u}) w[i] = clampWord(w[i]);
    float ex = w[4], ey = w[5];
    // Word 4 alone decides: at positive zero both extents become the bounding box of the rotated
    // rectangle. A unit square turned by an eighth of a turn gets about 1.414 each way.
    if (isPositiveZero(pattern->f[4])) {
        ex = std::fabs(w[8] * cs) + std::fabs(w[9] * sn);
        ey = std::fabs(w[8] * sn) + std::fabs(w[9] * cs);
    }
    const float S = w[14];
    const float* rx = state->reciprocalExtents;
    const float hx = ex * rx[0] * S, hy = ey * rx[1] * S;
    // Centres are scaled to 0..1 across the output, the same units as wrapNormal, so they can be
    // compared with it directly.
    const float ux = ((w[6] + state->negatedMinimum[0]) + w[12]) * rx[2];
    const float uy = ((w[7] + state->negatedMinimum[1]) + w[13]) * rx[3];
    const float sizeU = w[8] * S, sizeV = w[9] * S;
    const float shapeParam = w[11] * w[15];

    const float* wn = state->wrapNormal;
    const float halfX = hx * 0.5f, halfY = hy * 0.5f;
    // Both tiled axes must be inside for the shortcut. If just one crosses the edge, axisCopies
    // works out the other as well.
    const bool inside = (!state->tileX || (ux - halfX >= wn[0] && ux + halfX <= wn[2])) &&
                        (!state->tileY || (uy - halfY >= wn[1] && uy + halfY <= wn[3]));
    const float periodX = wn[2] - wn[0], periodY = wn[3] - wn[1];
    const AxisCopies ax = axisCopies(state->tileX, inside, ux, halfX, wn[0], periodX, state->wrapReciprocal[0]);
    const AxisCopies ay = axisCopies(state->tileY, inside, uy, halfY, wn[1], periodY, state->wrapReciprocal[1]);
    if (ax.count <= 0 || ay.count <= 0) return;

    const float W = static_cast<float>(state->width), H = static_cast<float>(state->height);
    const float* st = state->pixelSteps;
    const float two = 2.0f;
    // u and v run from -1 to 1 across the unrotated size, hence the factor 2. With 256 pixels per
    // tree unit, size 0.25 and no rotation, u grows by 0.03125 per pixel and reaches 1 at 32
    // pixels from the centre.
    const float a = two * cs * st[0] / sizeU, b = two * sn * st[1] / sizeV;
    const float c = two * cs * st[2] / sizeV, d = two * sn * st[3] / sizeU;

    float cy = ay.centre;
    for (int32_t row = 0; row < ay.count; ++row, cy -= periodY) {
        float cx = ax.centre;
        for (int32_t col = 0; col < ax.count; ++col, cx -= periodX) {
            int32_t X1 = pixelEdge((cx + halfX) * W), Y1 = pixelEdge((cy + halfY) * H);
            int32_t X0 = pixelEdge((cx - halfX) * W), Y0 = pixelEdge((cy - halfY) * H);
            if (X0 < 0) X0 = 0;
            if (Y0 < 0) Y0 = 0;
            if (X1 > state->width) X1 = state->width;
            if (Y1 > state->height) Y1 = state->height;
            // Drops boxes of no width or height after clamping. A copy wholly left of the image
            // passes with x0 = 0 and a negative x1; handOverSplatBuffer empties the buffer if it
            // holds nothing else.
            if (X1 == X0 || Y1 == Y0) continue;
            if (!buffer->storage) return;
            Splat sp;
            sp.red = w[0];
            sp.green = w[1];
            sp.blue = w[2];
            sp.alpha = w[3];
            // The box grows outwards to multiples of four pixels, with inclusive ends: edges 5 and
            // 18 become 4 and 19.
            sp.x0 = X0 & ~3;
            sp.y0 = Y0 & ~3;
            sp.x1 = ((X1 + 3) & ~3) - 1;
            sp.y1 = ((Y1 + 3) & ~3) - 1;
            sp.dudx = a;
            sp.dudy = d;
            sp.reserved = 0.0f;
            sp.dvdx = b;
            sp.dvdy = c;
            // Measured from the splat's centre to the centre of the box's first pixel. It has to
            // use the rounded x0 and y0, or the pattern would shift against its box.
            const float px = (static_cast<float>(sp.x0) - W * cx) + 0.5f;
            const float py = (static_cast<float>(sp.y0) - H * cy) + 0.5f;
            sp.uStart = px * a + py * d;
            sp.vStart = px * b + py * c;
            sp.shapeParam = shapeParam;
            std::memcpy(buffer->write, &sp, sizeof sp);
            buffer->write += sizeof sp;
            // The bounds must include this splat before the buffer is handed over, because
            // pushSplatBatch derives the batch's strips from them.
            if (sp.x1 > buffer->maxX1) buffer->maxX1 = saturate16(sp.x1);
            if (sp.x0 < buffer->minX0) buffer->minX0 = saturate16(sp.x0);
            // Checked after each write, so the next splat finds room: the hand-over leaves either
            // an empty buffer or one without storage, which the test above catches.
            if (buffer->write >= buffer->end) handOverSplatBuffer(state, buffer, code);
        }
    }
}

// ---- Image patterns ---------------------------------------------------------------

namespace {

// On failure the buffer stays without storage but has valid empty bounds, so the stamp test passes
// over it.
bool newSplatBuffer(QuorvelinHandle* handle, SplatBuffer* buffer) {
    *buffer = SplatBuffer{};
    buffer->maxX1 = -32768;
    buffer->minX0 = 32767;
    TiledImage* image = newWorkImage(handle, kSplatStorageLog2Width, kSplatStorageLog2Height, PixelFormatL8);
    if (!image) return false;
    buffer->storage = image;
    buffer->start = buffer->write = static_cast<uint8_t*>(image->pixels);
    buffer->end = buffer->start + kSplatFreshBufferBytes;
    return true;
}

bool newThreadBuffers(SplatRenderState* state, SplatBuffer* group) {
    bool ok = true;
    // The call stands before `&& ok`, so each thread's buffer is set up even after an earlier one
    // failed.
    for (uint32_t t = 0; t < state->threadCount; ++t) ok = newSplatBuffer(state->handle, &group[t]) && ok;
    return ok;
}

// Images change places between buffers and ring entries during the walk, so an image released here
// may have started in the ring. Ownership goes with the pointer, and the ring releases whatever
// its entries hold at the end.
void releaseThreadBuffers(SplatRenderState* state, SplatBuffer* group) {
    for (uint32_t t = 0; t < kSplatThreadSlots; ++t) {
        releaseImage(&state->handle->pixelPool, group[t].storage);
        group[t] = SplatBuffer{};
    }
}

uint32_t log2Max4(uint32_t v) { return v < 4 ? 4 : v; }

}  // namespace

// Fills chain[1] onwards from chain[0] and returns the index of the last level, not the number of
// images. A 64 by 8 base gives 6. If a level cannot be had, it and the ones below stay null and
// `complete` becomes false.
uint32_t buildMipChain(QuorvelinContext* context, QuorvelinHandle* handle, TiledImage** chain, bool* complete) {
    (void)context;
    bool ok = true;
    TiledImage* base = chain[0];
    uint32_t count = base->log2Width > base->log2Height ? base->log2Width : base->log2Height;
    if (count > kSplatMipLevels - 1) count = kSplatMipLevels - 1;
    uint32_t logicalW = base->log2Width, logicalH = base->log2Height;
    for (uint32_t i = 1; i <= count; ++i) {
        TiledImage* previous = chain[i - 1];
        logicalW = logicalW ? logicalW - 1 : 0;
        logicalH = logicalH ? logicalH - 1 : 0;
        // Stored levels are at least 16 pixels on a side. The logical size keeps halving beyond
        // that, so a small level is held in enlarged form.
        const uint32_t storedW = log2Max4(logicalW), storedH = log2Max4(logicalH);
        // Without the level above, a level would hold no pixels worth sampling.
        TiledImage* level = previous ? newWorkImage(handle, storedW, storedH, base->format) : nullptr;
        chain[i] = level;
        if (!level) {
            ok = false;
            continue;
        }
        if (storedW == logicalW && storedH == logicalH) {
            ok = resizeImagePow2(handle, level, previous, 7) && ok;
            continue;
        }
        // The reduced level, enlarged to fill the stored size.
        TiledImage* temporary = newWorkImage(handle, storedW, storedH, base->format);
        if (!temporary) {
            ok = false;
            continue;
        }
        ResampleMatrix m{};
        // The scale maps pixels of the target to pixels of the previous level, whose stored size
        // is used. From 16 stored columns to 4 logical ones it is 4, which fills the first 4
        // columns; the second job's 1/4 then spreads those over all 16.
        m.m00 = std::ldexp(1.0f, static_cast<int>(previous->log2Width) - static_cast<int>(logicalW));
        m.m11 = std::ldexp(1.0f, static_cast<int>(previous->log2Height) - static_cast<int>(logicalH));
        KernelJob* job = newAffineResampleJob(handle, temporary, previous, m);
        if (job) job->edgeFlags = 7;
        ok = queueImageJob(handle, job) && ok;
        m.m00 = std::ldexp(1.0f, static_cast<int>(logicalW) - static_cast<int>(storedW));
        m.m11 = std::ldexp(1.0f, static_cast<int>(logicalH) - static_cast<int>(storedH));
        job = newAffineResampleJob(handle, level, temporary, m);
        if (job) job->edgeFlags = 7;
        ok = queueImageJob(handle, job) && ok;
        releaseImage(&handle->pixelPool, temporary);
    }
    // The wait comes first in the expression so that it also happens after a failure. The chain is
    // read directly by the strip renderer and must be complete by then.
    ok = finishKernelWork(handle) && ok;
    *complete = ok;
    return count;
}

// Needs the masks from measureSplatTree and the thread count from startSplatTreeScheduler. A
// pattern without an image, without modes or of the other colour kind is passed over and gets no
// buffers; false means that something needed could not be allocated or finished.
bool prepareSplatTreePatterns(SplatRenderState* state) {
    QuorvelinHandle* handle = state->handle;
    const NodeParams* p = state->params;
    const uint8_t format = state->output->format;
    bool ok = true;
    for (uint32_t k = 0; k < state->patternCount; ++k) {
        SplatImagePattern* pattern = &state->patterns[k];
        pattern->modeMask |= state->functionModeMask;
        TiledImage* image = handle->nodeStates[p->patternImageNodes[k]].result;
        if (!image || pattern->modeMask == 0) continue;
        if ((isColorFormat(image->format) ? 1u : 0u) != state->isColor) continue;
        pattern->mipChain[0] = convertImage(handle, image, format, image->log2Width, image->log2Height);
        if (!pattern->mipChain[0]) {
            ok = false;
            continue;
        }
        // Modes 0 to 3 have filter 0, the one for which renderSplatStrip passes on the level
        // count. The others get a maximum level of 0, so the converted base image is enough.
        if (pattern->modeMask & 0xF) {
            bool complete = true;
            pattern->levelCount = buildMipChain(state->context, handle, pattern->mipChain, &complete);
            ok = complete && ok;
        }
        for (uint32_t m = 0; m < kSplatImageModeGroups; ++m)
            if (pattern->modeMask & (1u << m)) ok = newThreadBuffers(state, pattern->buffers[m]) && ok;
    }
    ok = finishKernelWork(handle) && ok;
    for (uint32_t slot = 0; slot < kSplatProceduralSlots; ++slot)
        if (state->proceduralMask & (uint64_t{1} << slot)) ok = newThreadBuffers(state, state->procedural[slot]) && ok;
    return ok;
}

// Works from the masks, so it does nothing when the scheduler never started and the zeroed state
// was not filled in. The mip images are released separately by the executor.
void releaseSplatTreePatterns(SplatRenderState* state) {
    for (uint32_t slot = 0; slot < kSplatProceduralSlots; ++slot)
        if (state->proceduralMask & (uint64_t{1} << slot)) releaseThreadBuffers(state, state->procedural[slot]);
    for (uint32_t k = 0; k < state->patternCount; ++k)
        for (uint32_t m = 0; m < kSplatImageModeGroups; ++m)
            if (state->patterns[k].modeMask & (1u << m)) releaseThreadBuffers(state, state->patterns[k].buffers[m]);
}

// Hands over what is left in the partly filled buffers of all threads, so it may run only when no
// walk is active. The codes must be the ones subdivisionStep used, since they tell the renderer
// how to draw the batch.
void flushSplatBuffers(SplatRenderState* state) {
    for (uint32_t slot = 0; slot < kSplatProceduralSlots; ++slot) {
        if (!(state->proceduralMask & (uint64_t{1} << slot))) continue;
        for (uint32_t t = 0; t < state->threadCount; ++t) handOverSplatBuffer(state, &state->procedural[slot][t], slot);
    }
    for (uint32_t k = 0; k < state->patternCount; ++k) {
        SplatImagePattern* pattern = &state->patterns[k];
        for (uint32_t m = 0; m < kSplatImageModeGroups; ++m) {
            if (!(pattern->modeMask & (1u << m))) continue;
            for (uint32_t t = 0; t < state->threadCount; ++t)
                handOverSplatBuffer(state, &pattern->buffers[m][t], 0x80000000u | k << 4 | m);
        }
    }
}

// Builds a job on the stack and runs it on the calling thread, so several threads can be in here
// at once, each with its own strip of the shared output.
void renderSplatStrip(SplatRenderState* state, const Splat* first, const Splat* end, int32_t stripBegin,
                      int32_t stripEnd, uint32_t code) {
    KernelJob job;
    std::memset(static_cast<void*>(&job), 0, sizeof job);
    TiledImage* output = state->output;
    SplatParams* sp = jobParams<SplatParams>(&job);
    sp->firstSplat = first;
    sp->endSplat = end;
    sp->stripBegin = stripBegin;
    sp->stripEnd = stripEnd;
    uint32_t opcode;
    // For a procedural shape, bit 0 selects the opcode group and the rest is the shape: code 7
    // gives 0xC04 with shape 3.
    if (!(code & 0x80000000u)) {
        opcode = 0xC00 + 4 * (code & 1);
        sp->shapeOrMaxLevel = code >> 1;
    } else {
        // Undoes the packing from subdivisionStep: the low two bits are the image mode, the next
        // two the filter, and the pattern index follows.
        const uint32_t filter = (code >> 2) & 3;
        const SplatImagePattern& pattern = state->patterns[(code >> 4) & 0x7FFFFFFu];
        opcode = filter == 2 ? 0xC08 : 0xC0C;
        sp->imageMode = (code & 3) ^ 2;
        sp->shapeOrMaxLevel = filter == 0 ? pattern.levelCount : 0;
        sp->mipChain = pattern.mipChain;
    }
    opcode += KernelVariantIndex(output->format);
    job.opcode = opcode;
    job.entry = lookupKernel(opcode);
    job.output = output;
    job.input1 = job.input2 = job.input3 = nullImagePointer();
    runKernelJobHere(&job);
}

// ---- Executor ---------------------------------------------------------------------

TiledImage* executeSplatTreeNode(QuorvelinContext* context, QuorvelinHandle* handle, NodeInstance* instance) {
    const NodeParams* p = instance->params;
    PixelPool* pool = &handle->pixelPool;
    TiledImage* output = newNodeImage(context, instance);
    if (!output) return nullptr;

    if (p->backgroundFromInput) {
        TiledImage* input = nodeInputImage(instance, 0);
        // A matching format is resized into the node's own image. In the other case the converted
        // input replaces that image, which is released first, and the splats go straight onto the
        // replacement.
        if (input && input->format == output->format) {
            if (!allocImagePixels(pool, output) || !resizeImagePow2(handle, output, input, 7)) {
                releaseImage(pool, output);
                return nullptr;
            }
        } else {
            TiledImage* converted = getNodeInput(handle, instance, 0);
            releaseImage(pool, output);
            output = converted;
            if (!output) return nullptr;
        }
        // The splats are drawn over the background's pixels.
        if (!finishKernelWork(handle) || !output->pixels) {
            releaseImage(pool, output);
            return nullptr;
        }
    } else {
        if (!output->pixels && !allocImagePixels(pool, output)) {
            releaseImage(pool, output);
            return nullptr;
        }
        fillWithColor(output, p->background, 0);
    }
    if (!p->treeRoot) return output;

    SplatTreeState tree;
    // The cleanup at the end relies on this: zeroed masks, counts and pointers mean there is
    // nothing to release. The state lives on this stack frame, so runSplatTree must wait for the
    // workers before it returns.
    std::memset(static_cast<void*>(&tree), 0, sizeof tree);
    tree.output = output;
    tree.params = p;
    SplatRenderState* state = &tree.render;
    state->context = context;
    state->handle = handle;
    state->output = output;
    state->isColor = p->nodeType & 1;
    state->tileX = p->tiling & 1;
    state->tileY = (p->tiling >> 1) & 1;
    state->splatOption = p->splatOption;
    state->evalA = &handle->evalA;
    state->params = p;
    state->width = 1 << output->log2Width;
    state->height = 1 << output->log2Height;

    // Pattern records beyond the two in the state come from one block. From
    // here on, whatever the walk needs and cannot have fails the node: a
    // background without its splats is not the node's result.
    state->patterns = tree.patternRoom;
    if (p->patternImageCount > 2) {
        tree.allocated = contextAlloc(context, sizeof(SplatImagePattern) * p->patternImageCount, 16);
        if (!tree.allocated) {
            releaseImage(pool, output);
            return nullptr;
        }
        std::memset(tree.allocated, 0, sizeof(SplatImagePattern) * p->patternImageCount);
        state->patterns = static_cast<SplatImagePattern*>(tree.allocated);
    }

    if (p->functionImageCount) {
        if (!finishKernelWork(handle) ||
            !bindFunctionImages(handle, p->functionImageCount, p->functionImageNodes, &tree.functionImages)) {
            if (tree.allocated) contextFree(context, tree.allocated);
            releaseImage(pool, output);
            return nullptr;
        }
    }

    // The order matters: starting sets the thread count and helper limit, measuring may zero that
    // limit and fills the masks, and the preparation makes buffers from both.
    SplatWalkRecord* root = startSplatTreeScheduler(state);
    bool ok = root != nullptr;
    if (root) {
        const uint32_t depth = measureSplatTree(handle, p->treeRoot, state);
        float weight, factor;
        splatLevelWeights(p->levelWeightBase, depth, &weight, &factor);
        state->levelFactor = factor;
        SplatWalkFrame& f = root->frame;
        // The root covers the unit square: centre (0.5, 0.5), size 1.
        f.x = f.y = 0.5f;
        f.repeatIndex = 0.0f;
        f.size = 1.0f;
        f.level = 0.0f;
        f.depth = 0;
        f.seed = p->seed;
        f.weight = weight * p->intensity;
        ok = prepareSplatTreePatterns(state);
        setupSplatTreeFrame(state);
        // A walk cut short by the step budget does not clear `ok`; the splats emitted up to then
        // stay in the result.
        if (ok) runSplatTree(state->scheduler, p->treeRoot, depth, state);
    }

    releaseSplatTreePatterns(state);
    unbindFunctionImages(handle, &tree.functionImages);
    // The mip levels must go before the block below is freed, as the pattern records that point to
    // them may lie in it.
    for (uint32_t k = 0; k < state->patternCount; ++k)
        for (TiledImage* level : state->patterns[k].mipChain) releaseImage(pool, level);
    if (tree.allocated) contextFree(context, tree.allocated);
    return resultOrDrop(pool, ok, output);
}

}  // namespace quorvelin
