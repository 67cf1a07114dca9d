// A host allocator for tests: records every block, its alignment and size, and
// can be told to fail from a given allocation on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/record_pool.h"
#include "quorvelin.h"

namespace quorvelin::testing {

class RecordingAllocator {
public:
    // Installs the allocator in slots 5 and 6 of the context; false when the
    // context refused the change. Resets the counts.
    static bool install(QuorvelinContext* context);
    static void reset();

    static uint64_t allocationCount();  // successful allocations
    static uint64_t freeCount();
    static uint64_t outstandingBlocks();
    static uint64_t outstandingBytes();
    static uint64_t failedCount();
    static std::vector<uint64_t> alignments();  // of the successful allocations, in order
    static std::vector<uint64_t> sizes();       // likewise
    // True when every outstanding and every past block met its alignment.
    static bool alignmentsHonoured();
    // Frees of pointers this allocator never handed out (or freed twice).
    static uint64_t foreignFrees();

    // The allocation after `successes` more successful ones fails, and so does
    // every one after it; -1 turns failure off.
    static void failAfter(int64_t successes);
    // Only the allocation after `successes` more successful ones fails; those
    // after it succeed again. -1 turns failure off.
    static void failOnce(int64_t successes);

    static void* allocate(uint64_t size, uint64_t alignment);
    static void release(void* p);
};

// Injected failure for the scope of a block.
struct ScopedFailure {
    explicit ScopedFailure(int64_t successes) { RecordingAllocator::failAfter(successes); }
    ~ScopedFailure() { RecordingAllocator::failAfter(-1); }
};

// For the scope of a block, every record and pixel block the engine takes
// comes straight from the host allocator, so that an injected failure can
// reach each of them. Set it before the contexts it is meant for render.
struct FreshAllocations {
    FreshAllocations() { testhooks::overrideFreshAllocations(true); }
    ~FreshAllocations() { testhooks::overrideFreshAllocations(false); }
};

}  // namespace quorvelin::testing
