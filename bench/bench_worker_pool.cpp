// One flush-and-barrier round of T empty work items on the engine's worker
// pool, beside the same round on a plain std::thread pool (mutex, condition
// variables, shared queue). Compare the two times: the ratio engine / plain is
// the figure that matters.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/worker_pool.h"

namespace {

using namespace quorvelin;

// Both benchmarks post T items that do nothing and then block until all have run, so what gets
// timed is queueing, waking and waiting. The engine side deals the items out to worker slots in
// turn, while PlainPool puts them in one locked queue that its threads and the waiting caller
// drain together. PlainPool is sized from the slot count of a short-lived context, so the baseline
// has as many threads as the engine has slots.
void emptyTask(WorkerTask*) {}

void BM_EngineRound(benchmark::State& state) {
    QuorvelinContext* context = nullptr;
    if (quorvelinContextInit(&context) != ErrorCodeNone) {
        state.SkipWithError("no context");
        return;
    }
    const uint32_t t = static_cast<uint32_t>(state.range(0));
    const uint32_t w = context->workers.slotCount;
    for (auto _ : state) {
        // Slots are filled in turn: with 8 slots, item 9 goes to slot 1.
        for (uint32_t i = 0; i < t; ++i) postWorkerTask(&context->workers, i % w, emptyTask, nullptr, 0);
        waitWorkersIdle(&context->workers);
    }
    quorvelinContextRelease(context);
}

// The baseline: T - 1 threads plus the caller take items from one locked queue.
class PlainPool {
public:
    explicit PlainPool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { loop(); });
    }
    ~PlainPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the lock, so a thread about to sleep cannot miss it. Items still queued
            // are dropped, so wait() has to come first.
            stop_ = true;
        }
        work_.notify_all();
        for (auto& t : workers_) t.join();
    }
    void post(std::function<void()> f) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(f));
            ++outstanding_;
        }
        work_.notify_one();
    }
    // The caller runs queued items itself and sleeps only while other threads finish the last
    // ones; with no threads it runs them all.
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (outstanding_ > 0) {
            if (!queue_.empty()) {
                auto f = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                f();
                lock.lock();
                if (--outstanding_ == 0) break;
                continue;
            }
            done_.wait(lock);
        }
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            auto f = std::move(queue_.front());
            queue_.pop_front();
            // The lock is dropped while the item runs, so other threads can take items meanwhile.
            lock.unlock();
            f();
            lock.lock();
            if (--outstanding_ == 0) done_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> workers_;
    // Items posted but not finished, running ones included; an empty queue alone does not end the
    // round.
    unsigned outstanding_ = 0;
    bool stop_ = false;
};

void BM_PlainThreadPoolRound(benchmark::State& state) {
    QuorvelinContext* context = nullptr;
    if (quorvelinContextInit(&context) != ErrorCodeNone) {
        state.SkipWithError("no context");
        return;
    }
    const unsigned w = context->workers.slotCount;
    // Released before the plain pool starts, so the engine's workers do not compete with it.
    quorvelinContextRelease(context);
    PlainPool pool(w > 1 ? w - 1 : 0);
    const int t = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < t; ++i) pool.post([] {});
        pool.wait();
    }
}

}  // namespace

// Wall time is used because the calling thread's CPU time leaves out the other threads.
BENCHMARK(BM_EngineRound)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->UseRealTime();
BENCHMARK(BM_PlainThreadPoolRound)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->UseRealTime();
BENCHMARK_MAIN();
