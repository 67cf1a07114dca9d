// The render loop of a handle, on the thread that started it or on the
// handle's render thread.
#pragma once

#include <cstdint>

#include "graph/handle.h"

namespace quorvelin {

// Runs passes until the job list is empty (and the handle is not kept alive,
// or a kept-alive one was woken by a switch and has no job), a stop is
// applied, or a synchronous loop meets pausing parameters. Sets the
// engine floating-point mode for the loop and restores the caller's. Returns 0.
int renderLoop(QuorvelinHandle* handle);

// The render thread's entry: names the thread, then runs the loop.
uint32_t renderThreadMain(void* handle);

// Lets the previous render thread run on without waiting for it and starts a
// new one; false when the thread cannot be created. The caller holds the
// handle mutex, which guards the thread record; the new thread's loop begins
// once the caller lets the mutex go.
bool startRenderThread(QuorvelinHandle* handle);

// Whether the parameters pause rendering: slot 0's byte is 1.
inline bool paramsPause(const RenderParams& params) { return params.workerSlots[0] == 1; }

}  // namespace quorvelin
