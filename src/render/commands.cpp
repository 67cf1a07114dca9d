#include "render/commands.h"

#include <cstring>

#include "core/context.h"
#include "render/render_jobs.h"

namespace quorvelin {

namespace {

uint64_t ringIndex(const CommandList* list, const Command* command) {
    return static_cast<uint64_t>(command - list->builtIn);
}

bool isBuiltIn(const CommandList* list, const Command* command) {
    return command >= list->builtIn && command < list->builtIn + kBuiltInCommandCount;
}

// With nothing queued, the values after the queued batches are the values in
// effect; value area B may still lack those of batches applied since no job
// was queued behind them.
void computeEffectiveInputsNow(QuorvelinHandle* handle, EffectiveInputs* table) {
    std::memcpy(valueAreaB(handle), valueAreaA(handle), valueAreaBytes(handleLayout(handle)));
    computeEffectiveInputs(handle, table);
}

// The table of a new batch: that of the last queued job, or computed when
// nothing is queued.
void inheritEffectiveInputs(QuorvelinHandle* handle, EffectiveInputs* table, RenderJob* last) {
    if (last)
        std::memcpy(table, jobEffectiveInputs(last), kEffectiveInputsBytes * handle->dynamicNodeCount);
    else
        computeEffectiveInputsNow(handle, table);
}

InputBatch* appendNewBatch(QuorvelinHandle* handle, uint32_t flags, RenderJob* last) {
    InputBatch* batch = newInputBatch(handle);
    if (!batch) return nullptr;
    inheritEffectiveInputs(handle, batch->effectiveInputs, last);
    if (flags & PushSetInputFlagNoValue) batch->flags |= RenderJobFlagNoCompute;
    appendJob(handle, asRenderJob(batch));
    return batch;
}

}  // namespace

void reportJobCompleted(QuorvelinHandle* handle, void* userData) {
    auto completed = contextCallback<QuorvelinJobCompletedFn>(handle->context, ContextCallbackJobCompleted);
    if (completed) completed(handle, userData);
}

Command* pushCommand(CommandList* list) {
    Command* command;
    if (list->inUse < kBuiltInCommandCount) {
        command = &list->builtIn[(list->cursor + list->inUse) % kBuiltInCommandCount];
        ++list->inUse;
    } else {
        command = static_cast<Command*>(contextAlloc(list->context, sizeof(Command), 8));
        if (!command) return nullptr;
    }
    command->next = nullptr;
    if (list->tail) {
        list->tail->next = command;
        command->backLink = &list->tail->next;
    } else {
        // The render loop looks at the head without the mutex to learn
        // whether a pass has anything to drain.
        command->backLink = &list->head;
        atomicStorePointer(&list->head, command);
    }
    list->tail = command;
    return command;
}

void popCommand(CommandList* list) {
    Command* command = list->head;
    if (!command) return;
    atomicStorePointer(&list->head, command->next);
    if (list->head)
        list->head->backLink = &list->head;
    else
        list->tail = nullptr;
    // Built-in records are taken and returned in ring order, so the oldest one
    // in the list is the one at the cursor.
    if (isBuiltIn(list, command)) {
        if (list->inUse && ringIndex(list, command) == list->cursor) {
            --list->inUse;
            list->cursor = (list->cursor + 1) % kBuiltInCommandCount;
        }
    } else {
        contextFree(list->context, command);
    }
}

void drainCommands(QuorvelinHandle* handle) {
    CommandList* list = &handle->commands;
    while (Command* command = list->head) {
        // A command that must wait for memory keeps its place, and so do the
        // commands behind it.
        if (!executeCommand(handle, command)) return;
        popCommand(list);
    }
}

void discardCommands(QuorvelinHandle* handle) {
    CommandList* list = &handle->commands;
    while (Command* command = list->head) {
        if (command->kind == CommandKindPushOutputs)
            contextFree(handle->context, commandPayload<PushOutputsPayload>(command)->block);
        popCommand(list);
    }
}

void releaseWaiter(QuorvelinHandle* handle, uint32_t kind) {
    if (handle->waiterKind != kind) return;
    __atomic_store_n(&handle->waiterKind, static_cast<uint32_t>(WaiterKindNone), __ATOMIC_RELEASE);
    semaphoreRelease(&handle->callerSemaphore);
}

bool executeCommand(QuorvelinHandle* handle, Command* command) {
    switch (command->kind) {
        case CommandKindPushOutputs:
            queueOutputJob(handle, commandPayload<PushOutputsPayload>(command));
            break;
        case CommandKindSetInput:
            return queueInputValue(handle, commandPayload<SetInputPayload>(command));
        case CommandKindFlush:
            flushRenderJobs(handle);
            break;
        case CommandKindStop:
            handle->runFlags = 0;
            if (commandPayload<StopPayload>(command)->noWait == 0) releaseWaiter(handle, WaiterKindStop);
            break;
        case CommandKindSwitchParams:
            switchRenderParams(handle, commandPayload<SwitchParamsPayload>(command));
            break;
        case CommandKindSyncLabel:
            __atomic_store_n(&handle->syncLabel, commandPayload<SyncLabelPayload>(command)->label, __ATOMIC_RELAXED);
            break;
        default:
            break;
    }
    return true;
}

void queueOutputJob(QuorvelinHandle* handle, const PushOutputsPayload* payload) {
    RenderJob* job = newOutputJob(handle, (payload->flags & PushOutputsFlagNoCompute) ? RenderJobFlagNoCompute : 0,
                                  payload->block, payload->list, payload->count);
    if (!job) {
        failOutputJob(handle, payload);
        return;
    }
    job->userData = payload->userData;

    // The table must match the values that will be current when the job runs.
    RenderJob* lastOutput = nullptr;
    RenderJob* firstTrailingBatch = nullptr;
    for (RenderJob* j = handle->jobList; j; j = j->next) {
        if (isInputBatch(j)) {
            if (!firstTrailingBatch) firstTrailingBatch = j;
        } else {
            lastOutput = j;
            firstTrailingBatch = nullptr;
        }
    }
    const uint64_t tableBytes = kEffectiveInputsBytes * handle->dynamicNodeCount;
    if (firstTrailingBatch) {
        for (RenderJob* j = firstTrailingBatch; j; j = j->next) writeBatchValues(asInputBatch(j), valueAreaB(handle));
        computeEffectiveInputs(job);
    } else if (lastOutput) {
        std::memcpy(job->effectiveInputs, lastOutput->effectiveInputs, tableBytes);
    } else {
        computeEffectiveInputsNow(handle, job->effectiveInputs);
    }
    appendJob(handle, job);
    sortJobOutputs(job);
}

void failOutputJob(QuorvelinHandle* handle, const PushOutputsPayload* payload) {
    // The job's outputs are those the command names: its list, or every one.
    // A job that computes nothing has no outputs of its own to fail.
    const bool computes = !(payload->flags & PushOutputsFlagNoCompute);
    for (uint64_t k = 0; computes && k < payload->count; ++k) {
        const uint64_t output = payload->list ? payload->list[k] : k;
        if (output < handle->outputCount) clearOutputStatus(handle, static_cast<uint32_t>(output));
    }
    reportJobCompleted(handle, payload->userData);
}

bool queueInputValue(QuorvelinHandle* handle, const SetInputPayload* payload) {
    RenderJob* last = lastJob(handle);
    const uint32_t noCompute = (payload->flags & PushSetInputFlagNoValue) ? RenderJobFlagNoCompute : 0;
    InputBatch* batch = nullptr;
    if (last && isInputBatch(last) && (last->flags & RenderJobFlagNoCompute) == noCompute) batch = asInputBatch(last);
    if (batch && addBatchEntry(batch, payload->inputIndex, payload->componentCount, payload->values,
                               payload->userPointer))
        return true;
    // A new batch (the last one is full, or none can take the entry).
    batch = appendNewBatch(handle, payload->flags, last);
    if (batch) {
        addBatchEntry(batch, payload->inputIndex, payload->componentCount, payload->values, payload->userPointer);
        return true;
    }
    // Without memory for a batch the value is never dropped: with jobs queued
    // it waits until they are done, and with none it takes effect at once.
    if (handle->jobList) return false;
    applyInputValueNow(handle, payload);
    return true;
}

void applyInputValueNow(QuorvelinHandle* handle, const SetInputPayload* payload) {
    // A batch record of its own, its node set in the eviction list (free
    // outside an eviction) and no table: the static inputs of dynamic nodes
    // stand in for their effective ones, which invalidates what those would
    // and perhaps more.
    InputBatch batch;
    std::memset(static_cast<void*>(&batch), 0, sizeof batch);
    batch.flags = RenderJobFlagInputBatch |
                  ((payload->flags & PushSetInputFlagNoValue) ? RenderJobFlagNoCompute : 0u);
    batch.handle = handle;
    nodeSetInit(&batch.invalidatedNodes, reinterpret_cast<uint32_t*>(handle->evictionList), handle->nodeCount);
    addBatchEntry(&batch, payload->inputIndex, payload->componentCount, payload->values, payload->userPointer);
    // As the render loop would apply the batch at the head of an empty list.
    if (!(batch.flags & RenderJobFlagNoCompute)) {
        applyInputBatch(&batch);
        writeBatchValues(&batch, valueAreaB(handle));
    }
    reportJobCompleted(handle, payload->userPointer);
}

void flushRenderJobs(QuorvelinHandle* handle) {
    if (freeQueuedJobs(handle))
        std::memcpy(valueAreaB(handle), valueAreaA(handle), valueAreaBytes(handleLayout(handle)));
}

void switchRenderParams(QuorvelinHandle* handle, const SwitchParamsPayload* payload) {
    QuorvelinContext* context = handle->context;
    handle->activeParams = payload->first;
    // The first set's limits are applied without budget reports.
    void* exceeded = context->callbacks[ContextCallbackBudgetExceeded];
    context->callbacks[ContextCallbackBudgetExceeded] = nullptr;
    applyMemoryBudgets(&handle->memoryBudget, &payload->first);
    context->callbacks[ContextCallbackBudgetExceeded] = exceeded;
    handle->paramsChanged = 1;
    handle->runFlags &= ~RunFlagPaused;
    if (payload->timeBudget != 0) {
        // A caller still waiting on the timed switch this one supersedes is
        // released now: its second set will never be applied.
        if (handle->switchTimeBudget != 0.0f && handle->switchWaiter) releaseWaiter(handle, WaiterKindTimedSwitch);
        handle->switchTimeBudget = static_cast<float>(payload->timeBudget) * 0.000001f;
        handle->switchStart = payload->callTime;
        handle->pendingParams = payload->second;
        handle->switchWaiter = payload->noWait == 0 ? 1 : 0;
    } else if (payload->noWait == 0) {
        releaseWaiter(handle, WaiterKindSwitch);
    }
}

// ---- Appending -----------------------------------------------------------------------------

int appendPushOutputsCommand(QuorvelinHandle* handle, uint32_t flags, const uint32_t* list, uint64_t count,
                             void* userData, void* block) {
    Command* command = pushCommand(&handle->commands);
    if (!command) {
        contextFree(handle->context, block);
        return ErrorCodeOutOfMemory;
    }
    command->kind = CommandKindPushOutputs;
    auto* p = commandPayload<PushOutputsPayload>(command);
    p->flags = flags;
    p->list = list;
    p->count = count;
    p->userData = userData;
    p->block = block;
    return ErrorCodeNone;
}

int appendSetInputCommand(QuorvelinHandle* handle, uint32_t flags, uint32_t inputIndex, const uint32_t* values,
                          uint64_t componentCount, void* userPointer) {
    Command* command = pushCommand(&handle->commands);
    if (!command) return ErrorCodeOutOfMemory;
    command->kind = CommandKindSetInput;
    auto* p = commandPayload<SetInputPayload>(command);
    p->flags = flags;
    p->inputIndex = inputIndex;
    std::memcpy(p->values, values, sizeof p->values);
    p->componentCount = componentCount;
    p->userPointer = userPointer;
    return ErrorCodeNone;
}

int appendFlushCommand(QuorvelinHandle* handle) {
    Command* command = pushCommand(&handle->commands);
    if (!command) return ErrorCodeOutOfMemory;
    command->kind = CommandKindFlush;
    return ErrorCodeNone;
}

int appendStopCommand(QuorvelinHandle* handle, uint32_t noWait) {
    Command* command = pushCommand(&handle->commands);
    if (!command) return ErrorCodeOutOfMemory;
    command->kind = CommandKindStop;
    commandPayload<StopPayload>(command)->noWait = noWait;
    return ErrorCodeNone;
}

int appendSwitchCommand(QuorvelinHandle* handle, uint32_t noWait, const RenderParams* first,
                        const RenderParams* second, uint32_t timeBudget, uint64_t callTime) {
    Command* command = pushCommand(&handle->commands);
    if (!command) return ErrorCodeOutOfMemory;
    command->kind = CommandKindSwitchParams;
    auto* p = commandPayload<SwitchParamsPayload>(command);
    p->noWait = noWait;
    p->first = *first;
    if (second)
        p->second = *second;
    else
        std::memset(&p->second, 0, sizeof p->second);
    p->timeBudget = timeBudget;
    p->callTime = callTime;
    return ErrorCodeNone;
}

int appendSyncLabelCommand(QuorvelinHandle* handle, uint64_t label) {
    Command* command = pushCommand(&handle->commands);
    if (!command) return ErrorCodeOutOfMemory;
    command->kind = CommandKindSyncLabel;
    commandPayload<SyncLabelPayload>(command)->label = label;
    return ErrorCodeNone;
}

}  // namespace quorvelin
