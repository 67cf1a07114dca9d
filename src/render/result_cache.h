// Eviction of cached node results when a memory budget is exceeded: results no
// queued job needs first, then those of the latest queued jobs, then those the
// current job needs only for its later outputs, each group cheapest to
// recompute first; last, the largest results are handed to the host.
#pragma once

#include <cstdint>

#include "core/pixel_pool.h"

struct QuorvelinHandle;

namespace quorvelin {

struct RenderJob;

// Marks of NodeState::evictionMark.
constexpr uint16_t kEvictionMarkRecompute = 0x8000;  // read by the current output's recomputation
constexpr uint16_t kEvictionOrderMask = 0x7FFF;
constexpr uint16_t kEvictionOrderNone = 0x7FFF;  // no queued job needs the result

// The budget's evictor (its EvictResultsFunction): with no queued job and a
// target under 4096 bytes every cached result goes at once, otherwise
// evictCachedResults ranks them.
void evictForBudget(MemoryBudget* budget, uint32_t index, uint64_t target);
// Makes evictForBudget the handle's evictor.
void installResultCache(QuorvelinHandle* handle);

// Brings usage[index] to target or below as far as the cached results allow.
void evictCachedResults(QuorvelinHandle* handle, uint32_t index, uint64_t target);

// Sets the recompute mark on the node and, through the inputs it would read,
// on everything its recomputation needs that has no result.
void markForRecompute(RenderJob* job, uint64_t node);
// The same for a node whose result was lost while a recomputation round is
// under way (a host-held result that could not be restored): the walk goes
// through inputs already marked, since their results may be gone too.
void markLostForRecompute(RenderJob* job, uint64_t node);

}  // namespace quorvelin
