// The handle's command list: what host calls queue for the render loop, and
// how the loop applies each command between node computations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graph/handle.h"
#include "quorvelin.h"

namespace quorvelin {

// ---- Payloads, one per command kind ------------------------------------------------
struct PushOutputsPayload {
    uint32_t flags;
    const uint32_t* list;  // the host's list in by-reference mode, else null
    uint64_t count;
    void* userData;
    void* block;  // the job block prepared by the call; null by reference and for every output
};

struct SetInputPayload {
    uint32_t flags;
    uint32_t inputIndex;
    uint32_t values[4];
    uint64_t componentCount;  // 0: the entry carries no value
    void* userPointer;
};

struct StopPayload {
    uint32_t noWait;
};

struct SwitchParamsPayload {
    uint32_t noWait;
    RenderParams first;
    RenderParams second;
    uint32_t timeBudget;  // microseconds; 0: no second set
    uint64_t callTime;    // performance counter at the call
};

struct SyncLabelPayload {
    uint64_t label;
};

static_assert(sizeof(PushOutputsPayload) <= kCommandPayloadBytes && sizeof(SetInputPayload) <= kCommandPayloadBytes &&
                  sizeof(SwitchParamsPayload) <= kCommandPayloadBytes,
              "every payload fits the command record");

template <typename T>
inline T* commandPayload(Command* command) {
    static_assert(sizeof(T) <= kCommandPayloadBytes, "payload fits");
    return reinterpret_cast<T*>(command->payload);
}

// ---- The list ----------------------------------------------------------------------
// A free record linked at the tail, from the ring of built-in records while one
// is free, else allocated; null when the allocation fails (nothing is linked).
// The caller holds the handle mutex and fills the record.
Command* pushCommand(CommandList* list);
// Unlinks the head and gives its record back (ring order) or frees it.
void popCommand(CommandList* list);

// Applies and unlinks the queued commands in order, up to one that must wait
// for memory (it stays at the head). Handle mutex held.
void drainCommands(QuorvelinHandle* handle);
// False when the command could not be applied for want of memory and must be
// tried again later.
bool executeCommand(QuorvelinHandle* handle, Command* command);

// Drops every queued command without applying it; job blocks prepared by
// push-outputs calls are freed with their commands.
void discardCommands(QuorvelinHandle* handle);

// ---- Appliers ------------------------------------------------------------------------
// A job that cannot be allocated fails visibly (failOutputJob).
void queueOutputJob(QuorvelinHandle* handle, const PushOutputsPayload* payload);
// The outputs the command names are not ready, and its job is reported
// completed.
void failOutputJob(QuorvelinHandle* handle, const PushOutputsPayload* payload);
// Adds the value to the last batch or a new one. When no batch can be
// allocated: false (try again later) while jobs are queued, else the value is
// applied at once through applyInputValueNow.
bool queueInputValue(QuorvelinHandle* handle, const SetInputPayload* payload);
// Applies a set-input with an empty job list as its batch would be applied at
// the head of the list, without allocating; reports the entry completed.
void applyInputValueNow(QuorvelinHandle* handle, const SetInputPayload* payload);
// The job-completed callback, when it is set.
void reportJobCompleted(QuorvelinHandle* handle, void* userData);
void flushRenderJobs(QuorvelinHandle* handle);
void switchRenderParams(QuorvelinHandle* handle, const SwitchParamsPayload* payload);

// Releases a caller waiting for `kind` (handle mutex held).
void releaseWaiter(QuorvelinHandle* handle, uint32_t kind);

// ---- Appending, for the host interface (handle mutex held) ---------------------------
// Each returns 0 or ErrorCodeOutOfMemory (nothing queued; a prepared job block
// is then freed).
int appendPushOutputsCommand(QuorvelinHandle* handle, uint32_t flags, const uint32_t* list, uint64_t count,
                             void* userData, void* block);
int appendSetInputCommand(QuorvelinHandle* handle, uint32_t flags, uint32_t inputIndex, const uint32_t* values,
                          uint64_t componentCount, void* userPointer);
int appendFlushCommand(QuorvelinHandle* handle);
int appendStopCommand(QuorvelinHandle* handle, uint32_t noWait);
int appendSwitchCommand(QuorvelinHandle* handle, uint32_t noWait, const RenderParams* first,
                        const RenderParams* second, uint32_t timeBudget, uint64_t callTime);
int appendSyncLabelCommand(QuorvelinHandle* handle, uint64_t label);

}  // namespace quorvelin
