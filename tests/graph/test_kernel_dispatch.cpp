/*
 * Checks how the dispatcher classifies kernel jobs, fuses them into batches, cuts a batch into
 * parts and spreads the parts over worker threads. The fixture replaces kernel table entries with
 * test kernels that append each call to a shared log. A typical test submits jobs, flushes the
 * open batch, waits until the workers are idle and then compares the log with the expected
 * rectangles, tiles, threads or order. Fields of a job have to be read before the jobs are
 * reclaimed; afterwards its pointer serves only as a key into the log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/image.h"
#include "core/pixel_pool.h"
#include "graph/kernel_dispatch.h"
#include "kernels/kernel_registry.h"

namespace quorvelin {
namespace {

// Every kernel call the tests' kernels see.
struct Call {
    // Compared by address and never followed, because several tests reclaim the job before looking
    // up its calls. Clear the log before a recycled job record could bring the same address back.
    const KernelJob* job;
    uint32_t phase;
    uint32_t tileX, tileY;
    // In tile units, with exclusive ends. For a tile call this is the rectangle of the whole part,
    // while tileX and tileY name the tile.
    uint32_t x0, y0, x1, y1;
    uint64_t thread;
    const void* outputTile;
    const void* inputTile1;
    const void* inputTile2;
    const void* inputTile3;
};
std::mutex callsMutex;
std::vector<Call> calls;

// The test kernels call this before doing any work, so the log shows the order in which calls
// began. The companion test depends on that order.
void recordCall(KernelTask* t) {
    std::lock_guard<std::mutex> lock(callsMutex);
    calls.push_back(Call{t->job, t->phase, t->tileX, t->tileY, t->x0, t->y0, t->x1, t->y1, currentThreadId(),
                         t->outputTile, t->inputTile1, t->inputTile2, t->inputTile3});
}

void recordingKernel(KernelTask* t) { recordCall(t); }

// Point operations on Rgba8 words; the parameter area's first word is the addend.
void addKernel(KernelTask* t) {
    recordCall(t);
    if (t->phase != KernelTaskPhaseRunTile) return;
    // Copied as bytes because params is a byte array, so the read does not depend on its
    // alignment.
    uint32_t addend;
    std::memcpy(&addend, t->job->params, 4);
    const auto* in = static_cast<const uint32_t*>(t->inputTile1);
    auto* out = static_cast<uint32_t*>(t->outputTile);
    // A tile is 16 x 16 pixels, hence 256 words. The sum is taken on the packed word and wraps
    // modulo 2^32; the chain test computes its expected values the same way.
    for (int i = 0; i < 256; ++i) out[i] = in[i] + addend;
}
// Doubling does not commute with adding, so a chain that runs its links in the wrong order gives
// another result: (11 + 5) * 2 is 32, but 11 * 2 + 5 is 27.
void doubleKernel(KernelTask* t) {
    recordCall(t);
    if (t->phase != KernelTaskPhaseRunTile) return;
    const auto* in = static_cast<const uint32_t*>(t->inputTile1);
    auto* out = static_cast<uint32_t*>(t->outputTile);
    for (int i = 0; i < 256; ++i) out[i] = in[i] * 2;
}

// Tiled and fusable (curve lookup group), tiled only (blend), untiled row
// bands (JPEG band), untiled column bands (column blur), by shape (emboss).
constexpr uint32_t kFusableA = 0x1C00;
constexpr uint32_t kFusableB = 0x1C01;
constexpr uint32_t kTiledOnly = 0x0B00;
constexpr uint32_t kRowBands = 0x1700;
constexpr uint32_t kColumnBands = 0x0100;
constexpr uint32_t kByShape = 0x0200;

// The kernel overrides name no context, so they would outlast the fixture and reach later tests if
// TearDown did not put the old entries back.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The forced core count has to be in place when the context is created. The eight workers
        // it gives are what the eight-band and thread-capping cases are built on.
        testhooks::overrideCoreCount(8);
        ASSERT_EQ(createContext(&context, 0x10000), 0);
        testhooks::overrideCoreCount(0);
        ASSERT_EQ(context->workerCount, 8u);
        // Pool and budget refer to each other, so the pool receives the budget's address before
        // the next line initialises the budget.
        ASSERT_TRUE(initPixelPool(&pool, nullptr, context, &budget));
        initMemoryBudget(&budget, nullptr, &pool, nullptr);
        // Must come before the overrides below, or the test kernels would be saved as the entries
        // to restore.
        for (uint32_t op : {kFusableA, kFusableB, kTiledOnly, kRowBands, kColumnBands, kByShape})
            saved.emplace_back(op, lookupKernel(op));
        testhooks::overrideKernel(kFusableA, addKernel);
        testhooks::overrideKernel(kFusableB, doubleKernel);
        testhooks::overrideKernel(kTiledOnly, recordingKernel);
        testhooks::overrideKernel(kRowBands, recordingKernel);
        testhooks::overrideKernel(kColumnBands, recordingKernel);
        testhooks::overrideKernel(kByShape, recordingKernel);
        calls.clear();
        mainThread = currentThreadId();
    }
    void TearDown() override {
        // Comes first because running parts write to pool memory and jobs in flight still hold
        // image references, so neither may be left when the pool is destroyed.
        finish();
        for (auto& [op, entry] : saved) testhooks::overrideKernel(op, entry);
        destroyPixelPool(&pool);
        releaseContext(context);
    }
    // The order matters: the flush posts what is still open, the wait lets the posted parts end,
    // and only then may the job records be taken back. The flush result is ignored, so a test that
    // cares about it has to flush by itself.
    void finish() {
        flushKernelBatch(target());
        waitWorkersIdle(&context->workers);
        reclaimKernelJobs(context, &pool);
    }
    DispatchTarget target(uint32_t threads = 8) { return DispatchTarget{context, &pool, threads}; }
    TiledImage* image(uint32_t w, uint32_t h, uint8_t format = PixelFormatRgba8) {
        return newTiledImage(context, w, h, format);
    }
    // The job takes its own references, so the test still releases the images it made. A job that
    // is never submitted stays with the test and needs freeKernelJob.
    KernelJob* job(uint32_t opcode, TiledImage* out, TiledImage* in1 = nullptr, TiledImage* in2 = nullptr,
                   TiledImage* in3 = nullptr) {
        KernelJob* j = newKernelJob(context, opcode, out, in1, in2, in3);
        EXPECT_NE(j, nullptr);
        return j;
    }
    // Keeps the order of the log. It takes no lock, so call it only when no worker can still
    // append.
    std::vector<Call> callsOf(const KernelJob* j, uint32_t phase) {
        std::vector<Call> out;
        for (const Call& c : calls)
            if (c.job == j && c.phase == phase) out.push_back(c);
        return out;
    }

    QuorvelinContext* context = nullptr;
    PixelPool pool{};
    MemoryBudget budget{};
    uint64_t mainThread = 0;
    // A test that overrides an opcode not listed in SetUp has to add the old entry here first.
    std::vector<std::pair<uint32_t, KernelEntry>> saved;
};

TEST_F(DispatchTest, ClassificationFollowsTheFamilyTable) {
    struct Case {
        uint32_t opcode;
        uint32_t log2Width, log2Height;
        uint8_t mode;
    };
    // Sizes are log2 of pixels, so 4 means one tile. Opcode 0x0200 goes by shape: 128 x 64 gives
    // column bands, and the square 64 x 64 gives row bands. Opcodes that share a high byte can
    // still differ: 0x0F23 is fusable, 0x0F24 is not.
    const Case cases[] = {
        {0x0104, 6, 6, SplitModeColumnBands},
        {0x0200, 7, 6, SplitModeColumnBands},
        {0x0200, 6, 6, SplitModeRowBands},
        {0x0600, 8, 4, SplitModeColumnBands},
        {0x0608, 8, 4, SplitModeTiled},
        {0x0702, 4, 4, SplitModeTiled | SplitModeFusable},
        {0x0B05, 4, 4, SplitModeTiled},
        {0x0F00, 4, 4, SplitModeTiled},
        {0x0F20, 4, 4, SplitModeTiled | SplitModeFusable},
        {0x0F23, 4, 4, SplitModeTiled | SplitModeFusable},
        {0x0F24, 4, 4, SplitModeTiled},
        {0x0F27, 4, 4, SplitModeTiled},
        {0x0F28, 4, 5, SplitModeRowBands},
        {0x1700, 9, 4, SplitModeRowBands},
        {0x1D07, 4, 4, SplitModeTiled | SplitModeFusable},
        {0x1500, 5, 4, SplitModeColumnBands},
        {0x0300, 5, 4, SplitModeColumnBands},
        {0x3F00, 4, 5, SplitModeRowBands},
    };
    for (const Case& c : cases) {
        TiledImage* out = image(c.log2Width, c.log2Height);
        KernelJob* j = job(c.opcode, out);
        // Called directly, without a submission, so the image needs no pixels and the job is freed
        // here instead of being reclaimed.
        classifyKernelJob(j);
        EXPECT_EQ(j->splitMode, c.mode) << std::hex << c.opcode;
        freeKernelJob(context, &pool, j);
        releaseImage(&pool, out);
    }
}

TEST_F(DispatchTest, NewJobIsZeroedAndHoldsReferences) {
    TiledImage* out = image(4, 4);
    TiledImage* in = image(4, 4);
    KernelJob* j = job(kFusableA, out, in);
    EXPECT_EQ(j->entry, &addKernel);
    // An absent input points at the shared nullImage, not at nullptr. That image is not reference
    // counted, which is why its count is still 0 at the end of the test.
    EXPECT_EQ(j->input2, &nullImage);
    EXPECT_EQ(j->input3, &nullImage);
    // One reference belongs to the test, the other to the job.
    EXPECT_EQ(out->refCount, 2u);
    EXPECT_EQ(in->refCount, 2u);
    // The mode stays 0 until the job is classified. The test of runKernelJobHere relies on this to
    // get a single undivided call.
    EXPECT_EQ(j->splitMode, 0);
    for (uint8_t b : j->params) ASSERT_EQ(b, 0);
    // Dirties the record, so that leftover bytes would show if the next job reuses it without
    // clearing.
    std::memset(j->params, 0xff, sizeof(j->params));
    freeKernelJob(context, &pool, j);
    EXPECT_EQ(out->refCount, 1u);
    KernelJob* again = job(kFusableA, out);
    for (uint8_t b : again->params) ASSERT_EQ(b, 0) << "pool records are zeroed before use";
    freeKernelJob(context, &pool, again);
    releaseImage(&pool, out);
    releaseImage(&pool, in);
    EXPECT_EQ(nullImage.refCount, 0u);
}

// The cut: parts, their rectangles, and which went to the calling thread.
struct Geometry {
    uint32_t opcode;
    uint32_t log2Width, log2Height;
    uint32_t threads;
    // Each entry is x0, y0, x1, y1 in tiles with exclusive ends, in part order. Bands of untiled
    // jobs are compared after sorting by x0 and then y0, so they must be listed in that order.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> rects;
    std::vector<bool> onCaller;  // by part, in posting order; empty: not checked
};

TEST_F(DispatchTest, FlushCutsTheLastOutputIntoBands) {
    // Log2 sizes 8 and 6 mean 256 x 64 pixels, or 16 x 4 tiles. With three threads a tiled job
    // gets four parts of four columns, while an untiled column job gets three bands: 64 * p / 3
    // rounded down puts the starts at 0, 21 and 42. The 128 x 16 image has one tile row, so row
    // bands leave a single part.
    const Geometry cases[] = {
        // One tile: one work item on slot 0 whatever the thread count.
        {kTiledOnly, 4, 4, 8, {{0, 0, 1, 1}}, {true}},
        // T = 3 on 16 x 4 tiles: four parts along x, slots 0, 1, 2, 0.
        {kTiledOnly, 8, 6, 3, {{0, 0, 4, 4}, {4, 0, 8, 4}, {8, 0, 12, 4}, {12, 0, 16, 4}}, {true, false, false, true}},
        // Taller than wide: cut along y.
        {kTiledOnly, 5, 7, 2, {{0, 0, 2, 4}, {0, 4, 2, 8}}, {true, false}},
        // Capped by the tile count.
        {kTiledOnly, 5, 4, 8, {{0, 0, 1, 1}, {1, 0, 2, 1}}, {}},
        // Row bands of 64 x 1024 over 8 threads: 8 bands of 8 tile rows.
        {kRowBands, 6, 10, 8, {{0, 0, 4, 8}, {0, 8, 4, 16}, {0, 16, 4, 24}, {0, 24, 4, 32},
                               {0, 32, 4, 40}, {0, 40, 4, 48}, {0, 48, 4, 56}, {0, 56, 4, 64}}, {}},
        // Column bands of 1024 x 64: 8 bands of 8 tile columns.
        {kColumnBands, 10, 6, 8, {{0, 0, 8, 4}, {8, 0, 16, 4}, {16, 0, 24, 4}, {24, 0, 32, 4},
                                  {32, 0, 40, 4}, {40, 0, 48, 4}, {48, 0, 56, 4}, {56, 0, 64, 4}}, {}},
        // Untiled bands that may start at any tile column: one per thread,
        // as even as the column count allows.
        {kColumnBands, 10, 6, 3, {{0, 0, 21, 4}, {21, 0, 42, 4}, {42, 0, 64, 4}}, {}},
        // An untiled job splits along its mode even against the shape.
        {kRowBands, 7, 4, 4, {{0, 0, 8, 1}}, {true}},
        // More threads than workers: capped at the worker count.
        {kRowBands, 4, 10, 32, {{0, 0, 1, 8}, {0, 8, 1, 16}, {0, 16, 1, 24}, {0, 24, 1, 32},
                                {0, 32, 1, 40}, {0, 40, 1, 48}, {0, 48, 1, 56}, {0, 56, 1, 64}}, {}},
    };
    for (const Geometry& g : cases) {
        calls.clear();
        TiledImage* out = image(g.log2Width, g.log2Height);
        KernelJob* j = job(g.opcode, out);
        // A tiled job waits in the open batch until the flush posts it. An untiled job is posted
        // by the submission itself, and the flush that follows finds an empty batch, which has to
        // count as success.
        ASSERT_TRUE(submitKernelJob(target(g.threads), j));
        ASSERT_TRUE(flushKernelBatch(target(g.threads)));
        waitWorkersIdle(&context->workers);
        EXPECT_EQ(j->workItems, g.rects.size());
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> rects;
        std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, uint64_t> threadOf;
        // The mode was set during submission, so it can be read here.
        const bool tiled = (j->splitMode & SplitModeTiled) != 0;
        if (tiled) {
            // Tiles of a part may run on any thread (rows are shared out), so
            // coverage is checked tile by tile, each under its part's rectangle.
            std::set<std::pair<uint32_t, uint32_t>> seen;
            for (const Call& c : callsOf(j, KernelTaskPhaseRunTile)) {
                EXPECT_TRUE(seen.insert({c.tileX, c.tileY}).second) << "tile run twice";
                // Looks up the part that contains the tile and requires the call to carry that
                // part's rectangle. Tile (9, 2) of the 16 x 4 case lies in {8, 0, 12, 4}.
                for (size_t p = 0; p < g.rects.size(); ++p) {
                    auto [x0, y0, x1, y1] = g.rects[p];
                    if (c.tileX >= x0 && c.tileX < x1 && c.tileY >= y0 && c.tileY < y1) {
                        EXPECT_EQ(std::make_tuple(c.x0, c.y0, c.x1, c.y1), g.rects[p]);
                    }
                }
            }
            // The parts as posted: rectangles in order, slot 0 for part p when
            // p is a multiple of the thread count.
            ASSERT_EQ(context->batchPartCount, g.rects.size());
            for (size_t p = 0; p < g.rects.size(); ++p) {
                const BatchPart& part = context->batchParts[p];
                EXPECT_EQ(std::make_tuple(part.x0, part.y0, part.x1, part.y1), g.rects[p]) << "part " << p;
                if (!g.onCaller.empty()) {
                    EXPECT_EQ(p % g.threads == 0, static_cast<bool>(g.onCaller[p]));
                }
            }
            // For 16 x 4 tiles this is 1 << (4 + 2) = 64. Together with the duplicate check above
            // it shows that each tile ran exactly once.
            EXPECT_EQ(seen.size(), size_t{1} << (tileColumnsLog2(out) + tileRowsLog2(out)));
        } else {
            for (const Call& c : callsOf(j, KernelTaskPhaseRunRange)) rects.emplace_back(c.x0, c.y0, c.x1, c.y1);
            // Bands enter the log in whatever order the threads reach them.
            std::sort(rects.begin(), rects.end(), [](auto& a, auto& b) {
                return std::make_tuple(std::get<0>(a), std::get<1>(a)) < std::make_tuple(std::get<0>(b), std::get<1>(b));
            });
            EXPECT_EQ(rects, g.rects);
            if (!g.onCaller.empty()) {
                // Looking at the first call is enough because the one untiled case that fills
                // onCaller has a single band. With several bands the first logged call could come
                // from another thread.
                EXPECT_EQ(callsOf(j, KernelTaskPhaseRunRange)[0].thread, mainThread);
            }
        }
        // The set-up ran once, on this thread, before the job was posted.
        const auto init = callsOf(j, KernelTaskPhaseInit);
        ASSERT_EQ(init.size(), 1u);
        EXPECT_EQ(init[0].thread, mainThread);
        // Drops the job's reference on the output, which brings the count back to the test's own.
        // The job must not be read after this.
        reclaimKernelJobs(context, &pool);
        EXPECT_EQ(context->inFlightHead, nullptr);
        EXPECT_EQ(out->refCount, 1u);
        releaseImage(&pool, out);
    }
}

// Tile (0, 0) holds whichever thread runs it until every tile outside its row
// has run. With T = 3 on 16 x 4 tiles the caller owns parts 0 and 3, so the
// batch finishes only because the other threads take whatever the holder
// would have run next (without that, the holder is always the caller and
// waits out its deadline).
std::atomic<uint32_t> tilesRun{0};
std::atomic<bool> heldTooLong{false};
void holdingKernel(KernelTask* t) {
    // The log's lock is released when this returns, so the other threads can go on recording while
    // this one holds.
    recordCall(t);
    if (t->phase != KernelTaskPhaseRunTile) return;
    if (t->tileX == 0 && t->tileY == 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The held row is four tiles wide and its remaining tiles wait for the holder, so at most
        // 64 - 4 = 60 tiles can finish meanwhile. Waiting for more would run into the deadline.
        while (tilesRun.load() < 64 - 4)
            if (std::chrono::steady_clock::now() > deadline) {
                // Gives up instead of hanging the test run; the flag then makes the test fail.
                heldTooLong = true;
                break;
            } else {
                std::this_thread::yield();
            }
    }
    // Counted after the hold, so tile (0, 0) is not among the 60 it waits for.
    tilesRun.fetch_add(1);
}

TEST_F(DispatchTest, RowsOfAHeldPartAreTakenByTheOtherThreads) {
    testhooks::overrideKernel(kTiledOnly, holdingKernel);
    // These are globals that the workers read once parts are posted, so they are reset before the
    // submission.
    tilesRun = 0;
    heldTooLong = false;
    TiledImage* out = image(8, 6);
    KernelJob* j = job(kTiledOnly, out);
    ASSERT_TRUE(submitKernelJob(target(3), j));
    ASSERT_TRUE(flushKernelBatch(target(3)));
    waitWorkersIdle(&context->workers);
    EXPECT_FALSE(heldTooLong);
    EXPECT_EQ(tilesRun.load(), 64u);
    // Completion is counted in parts, four here, even when rows of one part ran on different
    // threads.
    EXPECT_EQ(j->workItemsDone, 4u);
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const Call& c : callsOf(j, KernelTaskPhaseRunTile)) EXPECT_TRUE(seen.insert({c.tileX, c.tileY}).second);
    EXPECT_EQ(seen.size(), 64u);
    reclaimKernelJobs(context, &pool);
    releaseImage(&pool, out);
}

// Layout moves take any rectangle of whole tiles, so their bands are shared
// out one tile row of a part at a time; every tile is covered once, and each
// call stays inside its part's columns.
TEST_F(DispatchTest, LayoutMoveBandsAreSharedOutByTileRow) {
    constexpr uint32_t kExportRgba8 = 0x0606;
    // SetUp does not save this opcode, so its entry is added for TearDown to restore.
    saved.emplace_back(kExportRgba8, lookupKernel(kExportRgba8));
    testhooks::overrideKernel(kExportRgba8, recordingKernel);
    const struct {
        uint32_t log2Width, log2Height;
        uint32_t partColumns;  // tile columns per part
    } cases[] = {{6, 10, 4}, {10, 6, 8}};
    // 64 x 1024 pixels is 4 x 64 tiles: eight parts of eight rows, so 64 calls of one row. 1024 x
    // 64 pixels is 64 x 4 tiles: eight parts of eight columns and four rows, so 32 calls.
    for (const auto& c : cases) {
        calls.clear();
        TiledImage* out = image(c.log2Width, c.log2Height);
        KernelJob* j = job(kExportRgba8, out);
        ASSERT_TRUE(submitKernelJob(target(8), j));
        waitWorkersIdle(&context->workers);
        EXPECT_EQ(j->workItems, 8u);
        std::set<std::pair<uint32_t, uint32_t>> seen;
        for (const Call& call : callsOf(j, KernelTaskPhaseRunRange)) {
            EXPECT_EQ(call.y1, call.y0 + 1);
            EXPECT_EQ(call.x1 - call.x0, c.partColumns);
            // Parts begin at multiples of the part width, so any other start would mean a call
            // that straddles two parts.
            EXPECT_EQ(call.x0 % c.partColumns, 0u);
            for (uint32_t x = call.x0; x < call.x1; ++x) EXPECT_TRUE(seen.insert({x, call.y0}).second);
        }
        EXPECT_EQ(seen.size(), size_t{1} << (tileColumnsLog2(out) + tileRowsLog2(out)));
        reclaimKernelJobs(context, &pool);
        releaseImage(&pool, out);
    }
}

// A companion runs its own tiles under each few tiles of the job's row, on the
// thread that then runs those tiles of the job: both read the source while it
// is cached. Every tile of both runs once; a companion that cannot run by
// rectangles under the job is queued before it, and a companion whose input is
// missing fails the pair without a call to either.
TEST_F(DispatchTest, CompanionTilesRunUnderTheJobsRowsOnItsThread) {
    constexpr uint32_t kExportRgba8 = 0x0606;
    saved.emplace_back(kExportRgba8, lookupKernel(kExportRgba8));
    testhooks::overrideKernel(kExportRgba8, recordingKernel);
    // In the shared cases the companion is at least as large as the job in both directions. The 5,
    // 6 companion is narrower than its job, and the row-band kernel does not run by rectangles, so
    // these two are queued ahead.
    const struct {
        uint32_t jobW, jobH, companionOpcode, companionW, companionH;
        bool shared;  // runs in the job's pass
    } cases[] = {
        {6, 7, kExportRgba8, 7, 8, true}, {8, 5, kTiledOnly, 9, 5, true}, {4, 4, kExportRgba8, 5, 5, true},
        {7, 6, kTiledOnly, 7, 6, true},   {6, 6, kTiledOnly, 5, 6, false}, {6, 6, kRowBands, 7, 7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.jobW << "x" << c.jobH << " under " << c.companionW << "x" << c.companionH);
        calls.clear();
        TiledImage* out = image(c.jobW, c.jobH);
        TiledImage* companionOut = image(c.companionW, c.companionH);
        KernelJob* j = job(kTiledOnly, out);
        KernelJob* k = job(c.companionOpcode, companionOut);
        ASSERT_TRUE(submitKernelJobWithCompanion(target(8), j, k));
        finish();
        EXPECT_EQ(context->inFlightHead, nullptr);
        EXPECT_NE(companionOut->pixels, nullptr);

        // The log2 ratio of the two sizes. A 128 x 256 companion of a 64 x 128 job gives sx = sy =
        // 1, two companion tiles per job tile each way. For the narrower companion sx wraps
        // around, but it is used only when the pass is shared.
        const uint32_t sx = c.companionW - c.jobW, sy = c.companionH - c.jobH;
        std::map<uint64_t, std::set<std::pair<uint32_t, uint32_t>>> coveredBy;  // thread -> companion tiles
        std::set<std::pair<uint32_t, uint32_t>> companionTiles, jobTiles;
        // firstJobCall starts past the last index, so std::min picks up the first real one.
        size_t lastCompanionCall = 0, firstJobCall = calls.size();
        for (size_t i = 0; i < calls.size(); ++i) {
            const Call& call = calls[i];
            if (call.job == k && (call.phase == KernelTaskPhaseRunRange || call.phase == KernelTaskPhaseRunTile)) {
                lastCompanionCall = i;
                const bool range = call.phase == KernelTaskPhaseRunRange;
                // The rectangle of a tile call belongs to its part, so the tile itself is turned
                // into a 1 x 1 range.
                const uint32_t x0 = range ? call.x0 : call.tileX, x1 = range ? call.x1 : call.tileX + 1;
                const uint32_t y0 = range ? call.y0 : call.tileY, y1 = range ? call.y1 : call.tileY + 1;
                for (uint32_t y = y0; y < y1; ++y)
                    for (uint32_t x = x0; x < x1; ++x) {
                        EXPECT_TRUE(companionTiles.insert({x, y}).second) << x << "," << y;
                        coveredBy[call.thread].insert({x, y});
                    }
            } else if (call.job == j && call.phase == KernelTaskPhaseRunTile) {
                firstJobCall = std::min(firstJobCall, i);
                EXPECT_TRUE(jobTiles.insert({call.tileX, call.tileY}).second);
                if (!c.shared) continue;
                // The log is walked in order, so coveredBy holds only earlier calls: a hit proves
                // both the same thread and the companion going first. With sx = sy = 1, job tile
                // (1, 3) needs companion tiles 2 to 3 in x and 6 to 7 in y.
                for (uint32_t y = call.tileY << sy; y < (call.tileY + 1) << sy; ++y)
                    for (uint32_t x = call.tileX << sx; x < (call.tileX + 1) << sx; ++x)
                        EXPECT_TRUE(coveredBy[call.thread].count({x, y})) << "companion tile " << x << "," << y;
            }
        }
        EXPECT_EQ(companionTiles.size(), size_t{1} << (tileColumnsLog2(companionOut) + tileRowsLog2(companionOut)));
        EXPECT_EQ(jobTiles.size(), size_t{1} << (tileColumnsLog2(out) + tileRowsLog2(out)));
        if (!c.shared) {
            EXPECT_LT(lastCompanionCall, firstJobCall);
        }
        releaseImage(&pool, out);
        releaseImage(&pool, companionOut);
    }

    calls.clear();
    TiledImage* out = image(6, 6);
    TiledImage* companionOut = image(7, 7);
    // Never given pixels, so the dispatcher has to treat it as an input that was not computed.
    TiledImage* missing = image(7, 7);
    KernelJob* j = job(kTiledOnly, out);
    KernelJob* k = job(kExportRgba8, companionOut, missing);
    EXPECT_FALSE(submitKernelJobWithCompanion(target(8), j, k));
    finish();
    EXPECT_TRUE(callsOf(j, KernelTaskPhaseRunTile).empty());
    EXPECT_TRUE(callsOf(k, KernelTaskPhaseRunRange).empty());
    EXPECT_EQ(context->inFlightHead, nullptr);
    // The companion's reference on its input is dropped even though the pair failed.
    EXPECT_EQ(missing->refCount, 1u);
    for (TiledImage* img : {out, companionOut, missing}) releaseImage(&pool, img);
}

// Rgba8 fixture whose word i is its index plus a seed.
TiledImage* patterned(QuorvelinContext* context, PixelPool* pool, uint32_t w, uint32_t h, uint32_t seed) {
    TiledImage* img = newTiledImage(context, w, h, PixelFormatRgba8);
    EXPECT_TRUE(allocImagePixels(pool, img));
    auto* px = static_cast<uint32_t*>(img->pixels);
    // With seed 11 the words run 11, 18, 25, so neighbouring pixels differ and a misplaced one
    // shows up in a comparison.
    for (uint64_t i = 0; i < imagePixelCount(img); ++i) px[i] = static_cast<uint32_t>(i * 7 + seed);
    return img;
}

TEST_F(DispatchTest, ChainRunsThroughScratchTilesAndOnlyTheLastOutputGetsPixels) {
    TiledImage* source = patterned(context, &pool, 7, 6, 11);
    TiledImage* a = image(7, 6);
    TiledImage* b = image(7, 6);
    TiledImage* c = image(7, 6);
    KernelJob* j1 = job(kFusableA, a, source);
    const uint32_t addend1 = 5, addend3 = 1000;
    std::memcpy(j1->params, &addend1, 4);
    KernelJob* j2 = job(kFusableB, b, a);
    KernelJob* j3 = job(kFusableA, c, b);
    std::memcpy(j3->params, &addend3, 4);
    // Each job reads the output of the one before it, which lets all three share a batch.
    // Parameters have to be written by now, since the flush hands the jobs to other threads.
    for (KernelJob* j : {j1, j2, j3}) ASSERT_TRUE(submitKernelJob(target(3), j));
    EXPECT_EQ(context->openBatch.count, 3u);
    EXPECT_EQ(context->openBatch.lastOutput, c);
    ASSERT_TRUE(flushKernelBatch(target(3)));
    waitWorkersIdle(&context->workers);

    EXPECT_EQ(a->pixels, nullptr);
    EXPECT_EQ(b->pixels, nullptr);
    ASSERT_NE(c->pixels, nullptr);
    const auto* in = static_cast<const uint32_t*>(source->pixels);
    const auto* out = static_cast<const uint32_t*>(c->pixels);
    // For word 0 this is (11 + 5) * 2 + 1000 = 1032.
    for (uint64_t i = 0; i < imagePixelCount(c); ++i) ASSERT_EQ(out[i], (in[i] + addend1) * 2 + addend3) << i;

    // Each link ran each tile exactly once; the intermediate links wrote only
    // scratch tiles, the last one the output.
    const uint64_t tiles = uint64_t{1} << (tileColumnsLog2(c) + tileRowsLog2(c));
    // Byte pointers, because the range check below adds a size in bytes.
    const auto* outBegin = static_cast<const uint8_t*>(c->pixels);
    for (KernelJob* j : {j1, j2, j3}) {
        std::set<std::pair<uint32_t, uint32_t>> seen;
        for (const Call& call : callsOf(j, KernelTaskPhaseRunTile)) {
            EXPECT_TRUE(seen.insert({call.tileX, call.tileY}).second);
            const auto* o = static_cast<const uint8_t*>(call.outputTile);
            const bool inOutput = o >= outBegin && o < outBegin + imageByteSize(c);
            EXPECT_EQ(inOutput, j == j3);
            // Later links must get a tile pointer although their input image has no pixels of its
            // own.
            if (j != j1) {
                EXPECT_NE(call.inputTile1, nullptr);
            }
        }
        EXPECT_EQ(seen.size(), tiles);
    }
    // 8 x 4 tiles on three threads make four parts, and the count for the batch is read from its
    // first job.
    EXPECT_EQ(j1->workItems, 4u);
    reclaimKernelJobs(context, &pool);
    EXPECT_EQ(source->refCount, 1u);
    EXPECT_EQ(a->refCount, 1u);
    for (TiledImage* img : {source, a, b, c}) releaseImage(&pool, img);
}

TEST_F(DispatchTest, BatchBoundaries) {
    TiledImage* source = patterned(context, &pool, 4, 4, 0);
    // Seventeen fusable jobs in a row: the first sixteen flush together.
    std::vector<TiledImage*> images{source};
    std::vector<KernelJob*> jobs;
    // images[0] is the source, so job i reads images[i] and writes images[i + 1].
    for (int i = 0; i < 17; ++i) {
        images.push_back(image(4, 4));
        jobs.push_back(job(kFusableA, images.back(), images[images.size() - 2]));
        ASSERT_TRUE(submitKernelJob(target(), jobs.back()));
        // The sixteenth job fills the batch, and its submission flushes without a call from the
        // test.
        if (i == 15) {
            EXPECT_EQ(context->openBatch.count, 0u);
        }
    }
    EXPECT_EQ(context->openBatch.count, 1u);
    EXPECT_EQ(context->openBatch.first, jobs[16]);
    ASSERT_NE(context->inFlightHead, nullptr);
    EXPECT_EQ(context->inFlightHead->workItems, 1u);
    // images[16] is the output of the sixteenth job, the last link, and images[15] is an
    // intermediate. No wait comes before this check, so the pixels must be allocated by the time
    // the flush returns.
    EXPECT_NE(images[16]->pixels, nullptr);
    EXPECT_EQ(images[15]->pixels, nullptr);
    finish();
    for (TiledImage* img : images) releaseImage(&pool, img);

    // A fusable job not reading the last output, and a tiled job that is not
    // fusable, each start a batch; an untiled job runs alone.
    TiledImage* x = image(4, 4);
    TiledImage* y = image(4, 4);
    TiledImage* z = image(4, 4);
    TiledImage* u = image(4, 4);
    TiledImage* src2 = patterned(context, &pool, 4, 4, 3);
    ASSERT_TRUE(submitKernelJob(target(), job(kFusableA, x, src2)));
    // y is computed from src2 and not from x, so this submission flushes the batch that holds x
    // and opens another.
    ASSERT_TRUE(submitKernelJob(target(), job(kFusableA, y, src2)));
    EXPECT_EQ(context->openBatch.count, 1u);
    EXPECT_EQ(context->openBatch.lastOutput, y);
    // z does read the last output, but a job that is not fusable cannot join, so the count is 1
    // again and not 2.
    ASSERT_TRUE(submitKernelJob(target(), job(kTiledOnly, z, y)));
    EXPECT_EQ(context->openBatch.count, 1u);
    EXPECT_EQ(context->openBatch.lastOutput, z);
    ASSERT_TRUE(submitKernelJob(target(), job(kRowBands, u, z)));
    EXPECT_EQ(context->openBatch.count, 0u);
    finish();
    for (TiledImage* img : {x, y, z, u, src2}) {
        // x, y, z and u were each the last output of a batch, so none of them was left in scratch
        // tiles.
        EXPECT_NE(img->pixels, nullptr);
        releaseImage(&pool, img);
    }
}

TEST_F(DispatchTest, TilePointersOfAbsentOrOtherSizedInputsAreNull) {
    TiledImage* out = image(6, 5, PixelFormatL16);
    TiledImage* same = patterned(context, &pool, 6, 5, 0);
    TiledImage* narrower = patterned(context, &pool, 5, 5, 0);
    TiledImage* params = newParameterImage(&pool);
    KernelJob* j = job(kTiledOnly, out, same, narrower, params);
    ASSERT_TRUE(submitKernelJob(target(), j));
    finish();
    const auto tilesCalls = callsOf(j, KernelTaskPhaseRunTile);
    ASSERT_EQ(tilesCalls.size(), 8u);
    for (const Call& c : tilesCalls) {
        // The offset counts pixels, so one value serves both images: times 2 bytes for L16, times
        // 4 for Rgba8.
        const uint64_t pixel = tilePixelOffset(c.tileX, c.tileY, 6);
        EXPECT_EQ(c.outputTile, static_cast<uint8_t*>(out->pixels) + pixel * 2);
        EXPECT_EQ(c.inputTile1, static_cast<uint8_t*>(same->pixels) + pixel * 4);
        EXPECT_EQ(c.inputTile2, nullptr);
        EXPECT_EQ(c.inputTile3, nullptr);
    }
    for (TiledImage* img : {out, same, narrower, params}) releaseImage(&pool, img);
}

TEST_F(DispatchTest, BatchThatCannotGetPixelsRunsNothing) {
    TiledImage* huge = image(14, 14, PixelFormatRgba32F);
    huge->log2Width = 15;  // beyond the pool's largest class
    KernelJob* j = job(kRowBands, huge);
    // An untiled job needs its pixels at submission, so the failure shows here. The tiled job
    // further down is accepted and fails only at the flush.
    EXPECT_FALSE(submitKernelJob(target(), j));
    EXPECT_TRUE(callsOf(j, KernelTaskPhaseRunRange).empty());
    EXPECT_EQ(huge->pixels, nullptr);
    // An input that was never computed fails its batch as well.
    TiledImage* out = image(4, 4);
    TiledImage* missing = image(4, 4);
    KernelJob* k = job(kTiledOnly, out, missing);
    ASSERT_TRUE(submitKernelJob(target(), k));
    EXPECT_FALSE(flushKernelBatch(target()));
    EXPECT_TRUE(callsOf(k, KernelTaskPhaseRunTile).empty());
    reclaimKernelJobs(context, &pool);
    EXPECT_EQ(context->inFlightHead, nullptr);
    EXPECT_EQ(huge->refCount, 1u);
    // Put back so that the release sees the size the image was created with.
    huge->log2Width = 14;
    for (TiledImage* img : {huge, out, missing}) releaseImage(&pool, img);
}

TEST_F(DispatchTest, RunHereMakesOneCallOrEveryTile) {
    TiledImage* out = image(5, 6);
    // runKernelJobHere allocates nothing, so the output needs pixels beforehand; the bare image
    // below shows the refusal.
    ASSERT_TRUE(allocImagePixels(&pool, out));
    // Without a submission the split mode is still 0, so the job runs as one call over all 2 x 4
    // tiles, whatever its opcode would be classified as.
    KernelJob* untiled = job(kTiledOnly, out);
    ASSERT_TRUE(runKernelJobHere(untiled));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].phase, KernelTaskPhaseInitAndRun);
    EXPECT_EQ(std::make_tuple(calls[0].x0, calls[0].y0, calls[0].x1, calls[0].y1), std::make_tuple(0u, 0u, 2u, 4u));
    calls.clear();
    KernelJob* tiled = job(kTiledOnly, out);
    tiled->splitMode = SplitModeTiled;
    ASSERT_TRUE(runKernelJobHere(tiled));
    // One set-up call and 2 x 4 = 8 tile calls.
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(calls[0].phase, KernelTaskPhaseInit);
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].phase, KernelTaskPhaseRunTile);
        // Tiles run row by row: call 4 is tile (1, 1), since 3 % 2 = 1 and 3 / 2 = 1.
        EXPECT_EQ(calls[i].tileX, (i - 1) % 2);
        EXPECT_EQ(calls[i].tileY, (i - 1) / 2);
    }
    TiledImage* bare = image(4, 4);
    KernelJob* noPixels = job(kTiledOnly, bare);
    calls.clear();
    EXPECT_FALSE(runKernelJobHere(noPixels));
    EXPECT_TRUE(calls.empty());
    // These jobs were never handed to a batch, so the test frees them itself.
    for (KernelJob* j : {untiled, tiled, noPixels}) freeKernelJob(context, &pool, j);
    releaseImage(&pool, out);
    releaseImage(&pool, bare);
}

TEST_F(DispatchTest, DiscardedBatchDropsItsReferences) {
    TiledImage* src = patterned(context, &pool, 4, 4, 0);
    TiledImage* out = image(4, 4);
    ASSERT_TRUE(submitKernelJob(target(), job(kFusableA, out, src)));
    EXPECT_EQ(src->refCount, 2u);
    // The open batch owns the submitted job, so discarding it also gives back the job's image
    // references.
    discardKernelBatch(context, &pool);
    EXPECT_EQ(context->openBatch.count, 0u);
    EXPECT_EQ(src->refCount, 1u);
    EXPECT_EQ(out->refCount, 1u);
    EXPECT_EQ(out->pixels, nullptr);
    releaseImage(&pool, src);
    releaseImage(&pool, out);
}

}  // namespace
}  // namespace quorvelin
