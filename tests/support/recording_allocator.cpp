/*
 * Serves the engine's allocations through a context's malloc and free callbacks and records every
 * live block, so that tests can ask about leaks, sizes and alignment. One process-wide State
 * behind one mutex backs the static methods, so contexts that install the allocator share their
 * counts and injected failures. Installing resets the counters before the callbacks are
 * registered; after that allocate enters blocks in the record and release takes them out.
 */
#include "support/recording_allocator.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace quorvelin::testing {

namespace {

struct State {
    std::mutex mutex;
    // Live blocks by address, with the size that was asked for; bytes is the sum of these sizes.
    std::unordered_map<void*, uint64_t> blocks;
    std::vector<uint64_t> alignments;
    std::vector<uint64_t> sizes;
    uint64_t allocations = 0;
    uint64_t frees = 0;
    uint64_t failed = 0;
    uint64_t bytes = 0;
    uint64_t foreign = 0;
    bool misaligned = false;
    // Successes left before an injected failure: from 2, two calls count down to 0 and the third
    // fails. Below 0 nothing is injected.
    int64_t failAfter = -1;
    bool once = false;  // the failure at failAfter 0 turns failure off
};

State& state() {
    static State s;
    return s;
}

}  // namespace

bool RecordingAllocator::install(QuorvelinContext* context) {
    reset();
    return quorvelinContextSetCallback(context, ContextCallbackMalloc, reinterpret_cast<void*>(&allocate)) == 0 &&
           quorvelinContextSetCallback(context, ContextCallbackFree, reinterpret_cast<void*>(&release)) == 0;
}

void RecordingAllocator::reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.alignments.clear();
    s.sizes.clear();
    // bytes is kept along with blocks: were it zeroed, releasing an older block would wrap the
    // unsigned total.
    s.allocations = s.frees = s.failed = s.foreign = 0;
    s.misaligned = false;
    s.failAfter = -1;
    s.once = false;
    // Blocks still outstanding stay known so that their release is not foreign.
}

void* RecordingAllocator::allocate(uint64_t size, uint64_t alignment) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.failAfter == 0) {
        ++s.failed;
        // Without once the count stays at 0, so later calls fail too.
        if (s.once) s.failAfter = -1;
        return nullptr;
    }
    if (s.failAfter > 0) --s.failAfter;
    void* p = nullptr;
    // posix_memalign takes no alignment below a pointer's size. A request for 4 is served at the
    // raised value but still flagged below, where the original value is tested.
    const uint64_t a = alignment < sizeof(void*) ? sizeof(void*) : alignment;
    // A request for 0 bytes gets one, so that it has an address of its own; it is recorded with
    // size 0.
    if (posix_memalign(&p, static_cast<size_t>(a), static_cast<size_t>(size ? size : 1)) != 0) return nullptr;
    if (alignment < 8 || (alignment & (alignment - 1)) || (reinterpret_cast<uintptr_t>(p) & (alignment - 1)))
        s.misaligned = true;
    s.blocks[p] = size;
    s.bytes += size;
    s.alignments.push_back(alignment);
    s.sizes.push_back(size);
    ++s.allocations;
    return p;
}

void RecordingAllocator::release(void* p) {
    if (!p) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.blocks.find(p);
    // An unknown pointer is counted and not passed to free, so a double release shows up in a test
    // and does not corrupt the heap.
    if (it == s.blocks.end()) {
        ++s.foreign;
        return;
    }
    s.bytes -= it->second;
    s.blocks.erase(it);
    ++s.frees;
    std::free(p);
}

uint64_t RecordingAllocator::allocationCount() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().allocations;
}
uint64_t RecordingAllocator::freeCount() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().frees;
}
uint64_t RecordingAllocator::outstandingBlocks() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().blocks.size();
}
uint64_t RecordingAllocator::outstandingBytes() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().bytes;
}
uint64_t RecordingAllocator::failedCount() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().failed;
}
std::vector<uint64_t> RecordingAllocator::alignments() {
    // The returned copy is made while the lock is held, so allocations on other threads cannot
    // disturb it.
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().alignments;
}
std::vector<uint64_t> RecordingAllocator::sizes() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().sizes;
}
bool RecordingAllocator::alignmentsHonoured() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return !state().misaligned;
}
uint64_t RecordingAllocator::foreignFrees() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().foreign;
}
void RecordingAllocator::failAfter(int64_t successes) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().failAfter = successes;
    state().once = false;
}
void RecordingAllocator::failOnce(int64_t successes) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().failAfter = successes;
    state().once = true;
}

}  // namespace quorvelin::testing
