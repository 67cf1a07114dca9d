#include "render/render_loop.h"

#include <cstring>

#include "core/context.h"
#include "render/commands.h"
#include "render/render_jobs.h"

namespace quorvelin {

namespace {

// Sleeps on the wake semaphore with the handle mutex released in the same
// step, and takes the mutex again when woken.
void waitForWake(QuorvelinHandle* handle, uint32_t flag) {
    handle->runFlags |= flag;
    signalAndWait(&handle->handleMutex, &handle->wakeSemaphore);
    mutexLock(&handle->handleMutex);
    handle->runFlags &= ~flag;
}

// The second set of a timed switch, once its time budget has passed or the
// loop is ending.
void applyTimedSwitch(QuorvelinHandle* handle) {
    if (!(handle->switchTimeBudget > 0.0f)) return;
    const uint64_t now = performanceCounter();
    const float elapsed =
        static_cast<float>(now - handle->switchStart) / static_cast<float>(performanceFrequency());
    if (handle->runFlags != 0 && elapsed < handle->switchTimeBudget) return;
    handle->activeParams = handle->pendingParams;
    applyMemoryBudgets(&handle->memoryBudget, &handle->activeParams);
    handle->paramsChanged = 1;
    handle->runFlags &= ~RunFlagPaused;
    handle->switchTimeBudget = 0.0f;
    if (handle->switchWaiter) releaseWaiter(handle, WaiterKindTimedSwitch);
    handle->switchWaiter = 0;
}

void reportJobCompleted(QuorvelinHandle* handle, void* userData) {
    auto completed = contextCallback<QuorvelinJobCompletedFn>(handle->context, ContextCallbackJobCompleted);
    if (completed) completed(handle, userData);
}

}  // namespace

int renderLoop(QuorvelinHandle* handle) {
    const uint32_t savedFloatMode = enterEngineFloatMode();
    mutexLock(&handle->handleMutex);
    handle->paramsChanged = 1;
    mutexUnlock(&handle->handleMutex);
    // Only the first no-compute batch of a run resets value area B.
    bool noComputeBatchSeen = false;

    for (;;) {
        mutexLock(&handle->handleMutex);
        // A no-compute job at the head completes before any later command.
        if (!handle->jobList || !(handle->jobList->flags & RenderJobFlagNoCompute)) drainCommands(handle);
        if (!handle->jobList) {
            if (handle->runFlags & RunFlagKeepAlive) {
                waitForWake(handle, RunFlagIdleWaiting);
                drainCommands(handle);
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
                    // What woke the thread is still queued: the pass starts
                    // over, so nothing is computed before it is applied.
                    mutexUnlock(&handle->handleMutex);
                    continue;
                }
                handle->runFlags &= ~RunFlagStarted;
            } else {
                handle->paramsChanged = 0;
            }
        }
        const uint32_t run = handle->runFlags;
        RenderJob* job = handle->jobList;
        mutexUnlock(&handle->handleMutex);
        if (!(run & RunFlagStarted)) break;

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
