#include "render/render_loop.h"

#include <cstring>

#include "core/context.h"
#include "render/commands.h"
#include "render/render_jobs.h"

namespace quorvelin {

namespace {

// Seconds since the pending timed switch was called, in float32 as its
// budget is compared.
float timedSwitchElapsed(const QuorvelinHandle* handle) {
    const uint64_t now = performanceCounter();
    return static_cast<float>(now - handle->switchStart) / static_cast<float>(performanceFrequency());
}

bool timedSwitchPending(const QuorvelinHandle* handle) { return handle->switchTimeBudget > 0.0f; }

// Sleeps on the wake semaphore with the handle mutex released in the same
// step, and takes the mutex again. While a timed switch is pending the sleep
// ends with its budget, since nothing else would wake the thread to apply the
// second set; false when it ended that way.
bool waitForWake(QuorvelinHandle* handle, uint32_t flag) {
    handle->runFlags |= flag;
    bool woken = true;
    if (timedSwitchPending(handle)) {
        const double left = static_cast<double>(handle->switchTimeBudget) - timedSwitchElapsed(handle);
        // Rounded up, so that the budget has passed when the sleep ends.
        const uint64_t nanoseconds = left > 0.0 ? static_cast<uint64_t>(left * 1e9) + 1 : 0;
        woken = signalAndWaitFor(&handle->handleMutex, &handle->wakeSemaphore, nanoseconds);
    } else {
        signalAndWait(&handle->handleMutex, &handle->wakeSemaphore);
    }
    mutexLock(&handle->handleMutex);
    handle->runFlags &= ~flag;
    // A wake posted after the time ran out is for a command that is queued
    // now and that the pass drains; left standing it would end the next sleep.
    if (!woken) semaphoreTryWait(&handle->wakeSemaphore);
    return woken;
}

// The second set of a timed switch, once its time budget has passed or the
// loop is ending.
void applyTimedSwitch(QuorvelinHandle* handle) {
    if (!timedSwitchPending(handle)) return;
    if (handle->runFlags != 0 && timedSwitchElapsed(handle) < handle->switchTimeBudget) return;
    handle->activeParams = handle->pendingParams;
    applyMemoryBudgets(&handle->memoryBudget, &handle->activeParams);
    handle->paramsChanged = 1;
    handle->runFlags &= ~RunFlagPaused;
    handle->switchTimeBudget = 0.0f;
    if (handle->switchWaiter) releaseWaiter(handle, WaiterKindTimedSwitch);
    handle->switchWaiter = 0;
}

bool switchQueued(const QuorvelinHandle* handle) {
    for (const Command* c = handle->commands.head; c; c = c->next)
        if (c->kind == CommandKindSwitchParams) return true;
    return false;
}

// A pass that would find nothing to drain, no timed switch and no new
// parameters only reads what this thread itself wrote, and the head of the
// command list, which hosts store atomically: it runs without the mutex. A
// command queued meanwhile is drained by the next pass, as it would be had it
// come a moment later.
bool passNeedsNoLock(const QuorvelinHandle* handle, uint32_t run) {
    return (run & RunFlagStarted) && handle->jobList && !atomicLoadPointer(&handle->commands.head) &&
           !timedSwitchPending(handle) && !handle->paramsChanged;
}

}  // namespace

int renderLoop(QuorvelinHandle* handle) {
    const uint32_t savedFloatMode = enterEngineFloatMode();
    mutexLock(&handle->handleMutex);
    handle->paramsChanged = 1;
    mutexUnlock(&handle->handleMutex);
    // Only the first no-compute batch of a run resets value area B.
    bool noComputeBatchSeen = false;

    uint32_t run = 0;
    for (;;) {
        RenderJob* job = handle->jobList;
        if (!passNeedsNoLock(handle, run)) {
            mutexLock(&handle->handleMutex);
            // A no-compute job at the head completes before any later command.
            if (!handle->jobList || !(handle->jobList->flags & RenderJobFlagNoCompute)) drainCommands(handle);
            if (!handle->jobList) {
                if (handle->runFlags & RunFlagKeepAlive) {
                    if (!waitForWake(handle, RunFlagIdleWaiting)) {
                        // Only the budget of a timed switch ended the sleep: the
                        // second set is applied and the thread waits on.
                        applyTimedSwitch(handle);
                        mutexUnlock(&handle->handleMutex);
                        continue;
                    }
                    const bool switched = switchQueued(handle);
                    drainCommands(handle);
                    // A wake can be surplus (a push that came while the thread was
                    // between its wake and the mutex posts again), so only a stop
                    // or a switch ends an idle thread; anything else sleeps again.
                    if (!handle->jobList && !switched && (handle->runFlags & RunFlagKeepAlive)) {
                        mutexUnlock(&handle->handleMutex);
                        continue;
                    }
                }
                if (!handle->jobList) handle->runFlags = 0;
            }
            applyTimedSwitch(handle);
            if ((handle->runFlags & RunFlagStarted) && handle->paramsChanged) {
                if (paramsPause(handle->activeParams)) {
                    handle->runFlags |= RunFlagPaused;
                    if (handle->runFlags & RunFlagAsync) {
                        waitForWake(handle, 0);
                        handle->runFlags &= ~RunFlagPaused;
                        // What woke the thread is still queued, or the budget of
                        // a timed switch has passed: the pass starts over, so
                        // nothing is computed before either is applied.
                        mutexUnlock(&handle->handleMutex);
                        continue;
                    }
                    handle->runFlags &= ~RunFlagStarted;
                } else {
                    handle->paramsChanged = 0;
                }
            }
            run = handle->runFlags;
            job = handle->jobList;
            mutexUnlock(&handle->handleMutex);
            if (!(run & RunFlagStarted)) break;
        }

        bool finished = false;
        if (isInputBatch(job)) {
            InputBatch* batch = asInputBatch(job);
            if (!(job->flags & RenderJobFlagNoCompute)) {
                applyInputBatch(batch);
            } else if (!noComputeBatchSeen) {
                noComputeBatchSeen = true;
                std::memcpy(valueAreaB(handle), valueAreaA(handle), valueAreaBytes(handleLayout(handle)));
            }
            for (uint64_t e = 0; e < batch->entryCount; ++e) reportJobCompleted(handle, batch->entries[e].userPointer);
            finished = true;
        } else if (job->flags & RenderJobFlagNoCompute) {
            reportJobCompleted(handle, job->userData);
            finished = true;
        } else {
            auto progress = contextCallback<QuorvelinProgressFn>(handle->context, ContextCallbackProgress);
            if (progress) {
                uint32_t position, range;
                jobProgress(job, &position, &range);
                progress(handle, position, range);
            }
            uint32_t done = 0;
            computeStep(job, &done);
            if (done) {
                reportJobCompleted(handle, job->userData);
                finished = true;
            }
        }
        if (finished) {
            mutexLock(&handle->handleMutex);
            unlinkJob(job);
            mutexUnlock(&handle->handleMutex);
            freeRenderJob(handle, job);
        }
    }
    writeFloatControl(savedFloatMode);
    return ErrorCodeNone;
}

uint32_t renderThreadMain(void* handle) {
    setThreadName();
    renderLoop(static_cast<QuorvelinHandle*>(handle));
    return 0;
}

bool startRenderThread(QuorvelinHandle* handle) {
    threadDetach(&handle->renderThread);
    return threadCreate(&handle->renderThread, renderThreadMain, handle);
}

}  // namespace quorvelin
