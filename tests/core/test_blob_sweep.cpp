// Malformed blobs: every truncation and thousands of seeded mutations of a
// valid blob either load and release cleanly or fail with a code. Run under
// the sanitizer build, a read outside the blob or a leak fails the test.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "quorvelin.h"
#include "render/test_handle_fixture.h"

namespace quorvelin {
namespace {

using blobwriter::Blob;
using blobwriter::BlobOffsets;
using testing::RecordingAllocator;

// Puts one blob through a whole life: load, read, push, release. The tests feed it damaged blobs
// and afterwards check that the allocator has no block outstanding.
class BlobSweep : public testing::ContextTest {
protected:
    // Loads the blob and, when it loads, reads everything a host can read.
    int exercise(const Blob& blob) {
        // A failed load must leave the handle null, so that a host has nothing to release.
        QuorvelinHandle* h = nullptr;
        const int r = quorvelinHandleInit(&h, context, blob.data(), blob.size(), nullptr);
        if (r != 0) {
            EXPECT_EQ(h, nullptr);
            return r;
        }
        HandleDesc hd;
        EXPECT_EQ(quorvelinHandleGetDesc(h, &hd), 0);
        for (uint32_t i = 0; i < hd.outputCount; ++i) {
            OutputDesc od;
            EXPECT_EQ(quorvelinHandleGetOutputDesc(h, i, &od), 0);
            uint32_t words[4];
            // The results are ignored on purpose. Whether an output is numeric depends on the
            // damaged bytes, so an error code is as good an answer as a value; what counts is that
            // the call reads nothing out of bounds.
            quorvelinHandleGetOutputs(h, GetOutputsFlagValue, i, 1, words);
            quorvelinHandleGetOutputs(h, GetOutputsFlagById, od.id, 1, words);
        }
        for (uint32_t i = 0; i < hd.inputCount; ++i) {
            InputDesc in;
            EXPECT_EQ(quorvelinHandleGetInputDesc(h, i, &in), 0);
            // The volatile read keeps the compiler from dropping the access, so the sanitizer gets
            // to see whether the value pointer is good.
            volatile uint32_t first = *static_cast<const uint32_t*>(in.value);
            (void)first;
            InputImageDesc iid;
            quorvelinHandleGetInputImageDesc(h, i, &iid);
        }
        // Queues the first output, or passes an empty list if there are no outputs. Nothing is
        // started, so the release below also has to clean up after a job that never ran.
        const uint32_t all[] = {0};
        quorvelinHandlePushOutputs(h, 0, hd.outputCount ? all : nullptr, hd.outputCount ? 1 : 0, nullptr);
        EXPECT_EQ(quorvelinHandleRelease(h), 0);
        return 0;
    }
};

// The complete set of answers a load may give to a damaged blob. Any other code fails the sweep,
// even if nothing was read out of bounds.
const std::set<int> kLoadCodes = {0,
                                  ErrorCodeInvalidBlob,
                                  ErrorCodeFormatVersion,
                                  ErrorCodeGraphKind,
                                  ErrorCodeTargetKind,
                                  ErrorCodeTargetUnsupported};

Blob sweepBlob(BlobOffsets* o) {
    testing::SampleGraph g;
    g.writer.addResource({1, 2, 3, 4, 5});
    return g.build(o);
}

TEST_F(BlobSweep, EveryTruncation) {
    BlobOffsets o;
    const Blob blob = sweepBlob(&o);
    // Runs from the empty blob up to and including the full length.
    for (size_t n = 0; n <= blob.size(); ++n) {
        const int r = exercise(blob.truncated(n));
        EXPECT_TRUE(kLoadCodes.count(r)) << "length " << n << " code " << r;
        // A cut before the resource data removes part of a table and must be refused. From there
        // on a shorter blob may load or fail, so only the code is checked.
        if (n < o.resourceData) {
            EXPECT_NE(r, 0) << "length " << n;
        }
    }
    EXPECT_EQ(exercise(blob), 0);
    EXPECT_EQ(RecordingAllocator::outstandingBlocks(), 0u);
}

TEST_F(BlobSweep, SeededMutations) {
    BlobOffsets o;
    const Blob blob = sweepBlob(&o);
    // Most mutations land in the tables, where every byte matters.
    const size_t tables = o.nodeRecords.back() + 4;
    // The seed is fixed, so a failing iteration number can be reproduced. The standard defines the
    // numbers this generator yields, and using % instead of a distribution class keeps the choices
    // the same across libraries.
    std::mt19937 rng(20240611);
    // Values at the edges of field widths, such as 0x1FFF and 0x2000 around 13 bits, together with
    // offsets at and just before the end of the blob.
    const uint32_t interesting[] = {0, 1, 2, 3, 4, 0xFF, 0xFFF, 0x1FFF, 0x2000, 0xFFFF, 0x10000, 0x7FFFFFFF,
                                    0x80000000u, 0xFFFFFFFFu, static_cast<uint32_t>(blob.size()),
                                    static_cast<uint32_t>(blob.size() - 4)};
    int loaded = 0;
    for (int iteration = 0; iteration < 4000; ++iteration) {
        Blob m = blob;
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // Three edits in four stay within the tables; the rest may hit any byte of the blob.
            const size_t limit = (rng() % 4) ? tables : m.size();
            const size_t at = rng() % limit;
            switch (rng() % 3) {
                case 0:
                    m.data()[at] = static_cast<uint8_t>(rng());
                    break;
                case 1:
                    m.data()[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                    break;
                default:
                    // The position is rounded down to a multiple of 4, so 13 writes bytes 12 to
                    // 15. Within the last three bytes the edit is skipped, so an iteration may
                    // change less than its number of edits suggests.
                    if (at + 4 <= m.size())
                        m.put32(at & ~size_t{3}, interesting[rng() % (sizeof interesting / sizeof interesting[0])]);
                    break;
            }
        }
        const int r = exercise(m);
        EXPECT_TRUE(kLoadCodes.count(r)) << "iteration " << iteration << " code " << r;
        loaded += r == 0;
    }
    // The sweep must reach loading blobs as well as failing ones.
    EXPECT_GT(loaded, 100);
    EXPECT_LT(loaded, 3900);
    EXPECT_EQ(RecordingAllocator::outstandingBlocks(), 0u);
}

}  // namespace
}  // namespace quorvelin
