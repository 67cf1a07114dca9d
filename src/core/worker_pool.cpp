/*
 * Runs posted work items on one thread per slot, except slot 0, whose queue is run by the thread
 * that waits in waitWorkersIdle. A post takes a node from the slot's finished queue or the
 * allocator, queues it as incoming and raises the slot's semaphore. Whoever runs the item puts the
 * node back on its owner's finished queue and then lowers the counts that the barrier watches.
 * startWorkers must succeed before anything is posted, and the pool should be idle before
 * stopWorkers.
 */
#include "core/worker_pool.h"

#include <cstring>

namespace quorvelin {

// The stub keeps the list from ever being without a node, so a push needs no case for an empty
// queue.
void queueInit(TaskQueue* q) {
    q->stub.link = nullptr;
    q->head = &q->stub;
    q->tail = &q->stub;
    q->count = 0;
}

void queuePush(TaskQueue* q, TaskNode* node) {
    __atomic_store_n(&node->link, nullptr, __ATOMIC_RELAXED);
    // The exchange orders concurrent pushes. Until the next store links the node in, the chain is
    // broken behind `previous`, and a pop that reaches the gap reports nothing. That release store
    // also publishes the node's contents to the popping thread.
    TaskNode* previous = __atomic_exchange_n(&q->tail, node, __ATOMIC_ACQ_REL);
    __atomic_store_n(&previous->link, node, __ATOMIC_RELEASE);
    atomicAdd32(&q->count, 1);
}

TaskNode* queuePop(TaskQueue* q) {
    TaskNode* h = q->head;
    TaskNode* n = __atomic_load_n(&h->link, __ATOMIC_ACQUIRE);
    if (h == &q->stub) {
        if (!n) return nullptr;
        q->head = n;
        h = n;
        n = __atomic_load_n(&n->link, __ATOMIC_ACQUIRE);
    }
    // A node leaves only when it has a successor to become the new head.
    if (n) {
        q->head = n;
        atomicAdd32(&q->count, -1);
        return h;
    }
    if (h != __atomic_load_n(&q->tail, __ATOMIC_ACQUIRE)) return nullptr;  // a push is under way
    // The last node gets the stub as its successor. With A alone, the count goes from 1 to 2 for
    // the stub, back to 1, and to 0 as A leaves.
    queuePush(q, &q->stub);
    atomicAdd32(&q->count, -1);
    n = __atomic_load_n(&h->link, __ATOMIC_ACQUIRE);
    // Another push came in ahead of the stub but is not linked yet; h stays at the head for a
    // later pop.
    if (!n) return nullptr;
    q->head = n;
    atomicAdd32(&q->count, -1);
    return h;
}

// Reads head without changing it, so the caller must hold the same claim as for a pop.
TaskNode* queueFront(TaskQueue* q) {
    TaskNode* h = q->head;
    return h == &q->stub ? __atomic_load_n(&h->link, __ATOMIC_ACQUIRE) : h;
}

namespace {
// Spins between looks at the other slots' queues.
constexpr int kStealInterval = 64;

void claimIncoming(WorkerSlot* slot) {
    while (atomicExchange32(&slot->incomingClaim, 1) != 0) __builtin_ia32_pause();
}

// A task popped from `slot`'s queue, run on this thread.
void runTask(WorkerSlot* slot, WorkerTask* task) {
    // Items that the function posts are counted before this one is taken off, so outstanding
    // cannot touch zero between them.
    task->function(task);
    WorkerSlot* owner = task->owner;
    // After this push a poster may reuse the node, so the task must not be touched again. The
    // owner's queue gets the node, while pending belongs to the slot it was posted to.
    queuePush(&owner->finished, &task->node);
    atomicAdd32(&slot->pending, -1);
    atomicAdd32(&slot->pool->outstanding, -1);
}

// Runs one stealable item that another slot's thread has not started: a
// thread that is asleep, waking or preempted no longer holds the barrier.
bool stealTask(WorkerPool* pool) {
    // Slots are still being cleared and set up until allStarted is set.
    if (!atomicLoad32(&pool->allStarted)) return false;
    for (uint32_t s = 1; s < pool->slotCount; ++s) {
        WorkerSlot* slot = &pool->slots[s];
        if (atomicLoad32(&slot->incoming.count) == 0 || atomicExchange32(&slot->incomingClaim, 1) != 0) continue;
        // Only the front item is looked at: one that is not stealable also holds back those behind
        // it, which keeps the slot's order.
        const auto* front = reinterpret_cast<const WorkerTask*>(queueFront(&slot->incoming));
        TaskNode* node = front && (front->flags & WorkerTaskStealable) ? queuePop(&slot->incoming) : nullptr;
        // Released before the item runs, so the slot's own thread can go on popping meanwhile.
        atomicStore32(&slot->incomingClaim, 0);
        if (node) {
            runTask(slot, reinterpret_cast<WorkerTask*>(node));
            return true;
        }
    }
    return false;
}

constexpr int kBarrierSpins = 4000;
constexpr int kWorkerSpins = 2000;

uint32_t workerThreadMain(void* argument) {
    auto* slot = static_cast<WorkerSlot*>(argument);
    setThreadName();
    enterEngineFloatMode();
    while (atomicLoad32(&slot->running) == 1) {
        runWorkerQueue(slot);
        // Batches come in quick succession (a chain of levels, one node's
        // jobs): watch for the next one a moment before sleeping, so that
        // neither side pays a wake-up for it, and meanwhile take the items a
        // slower thread has not started.
        bool woken = false;
        for (int spin = 0; spin < kWorkerSpins && !woken; ++spin) {
            // Stealing is tried at spins 63, 127 and so on, 31 times in 2000. A theft counts as
            // waking, so the thread looks at its own queue again before it sleeps.
            woken = semaphoreTryWait(&slot->semaphore) ||
                    (spin % kStealInterval == kStealInterval - 1 && stealTask(slot->pool));
            if (!woken) __builtin_ia32_pause();
        }
        if (!woken) semaphoreWait(&slot->semaphore);
    }
    return 0;
}

// Pops without finishedClaim, so no other thread may be using the queue by now.
void freeFinishedNodes(WorkerPool* pool, WorkerSlot* slot) {
    while (TaskNode* node = queuePop(&slot->finished)) pool->adapters.release(pool->adapters.owner, node);
}
}  // namespace

bool startWorkers(WorkerPool* pool, uint32_t count, const AllocatorPair& adapters) {
    if (count < 1) count = 1;
    if (count > kMaxWorkerSlots) count = kMaxWorkerSlots;
    pool->slotCount = 0;
    pool->outstanding = 0;
    pool->allStarted = 0;
    pool->adapters = adapters;
    for (uint32_t i = 0; i < count; ++i) {
        WorkerSlot* slot = &pool->slots[i];
        std::memset(static_cast<void*>(slot), 0, sizeof(*slot));
        slot->slot0Semaphore = i == 0 ? nullptr : &pool->slots[0].semaphore;
        slot->running = 1;
        slot->index = i;
        slot->pool = pool;
        queueInit(&slot->incoming);
        queueInit(&slot->finished);
        if (!semaphoreCreate(&slot->semaphore, 0, kWorkerSemaphoreMax)) {
            stopWorkers(pool);
            return false;
        }
        // Counted before its thread is created, so that a failure there still has stopWorkers
        // destroy this slot's semaphore. If thread 3 fails, slots 0 to 3 are cleaned up.
        pool->slotCount = i + 1;
        if (i >= 1 && !threadCreate(&slot->thread, workerThreadMain, slot)) {
            stopWorkers(pool);
            return false;
        }
    }
    atomicStore32(&pool->allStarted, 1);
    return true;
}

void stopWorker(WorkerSlot* slot) {
    // Cleared before the semaphore is raised, so the woken thread sees it and ends. It does not
    // look at its queue again, so the slot should be idle first.
    atomicStore32(&slot->running, 0);
    semaphoreRelease(&slot->semaphore);
    threadJoin(&slot->thread);
    semaphoreDestroy(&slot->semaphore);
    freeFinishedNodes(slot->pool, slot);
}

void stopWorkers(WorkerPool* pool) {
    const uint32_t n = pool->slotCount;
    atomicStore32(&pool->allStarted, 0);
    // Every thread ends before any semaphore closes: workers release slot 0's.
    for (uint32_t i = 0; i < n; ++i) {
        atomicStore32(&pool->slots[i].running, 0);
        if (pool->slots[i].semaphore.live) semaphoreRelease(&pool->slots[i].semaphore);
    }
    for (uint32_t i = 0; i < n; ++i) threadJoin(&pool->slots[i].thread);
    for (uint32_t i = 0; i < n; ++i) {
        semaphoreDestroy(&pool->slots[i].semaphore);
        freeFinishedNodes(pool, &pool->slots[i]);
    }
    pool->slotCount = 0;
}

WorkerTask* popFinishedTask(WorkerSlot* slot) {
    // A busy claim looks like an empty queue: the caller allocates a node instead of waiting.
    if (atomicExchange32(&slot->finishedClaim, 1) != 0) return nullptr;
    TaskNode* node = queuePop(&slot->finished);
    atomicStore32(&slot->finishedClaim, 0);
    return reinterpret_cast<WorkerTask*>(node);
}

WorkerTask* takeTaskNode(WorkerPool* pool, uint32_t s) {
    WorkerSlot* slot = &pool->slots[s];
    WorkerTask* task = popFinishedTask(slot);
    if (!task) {
        task = static_cast<WorkerTask*>(pool->adapters.alloc(pool->adapters.owner, sizeof(WorkerTask), 16));
        if (!task) return nullptr;
        // Only new nodes are cleared; a recycled one keeps its owner and its old arguments.
        std::memset(static_cast<void*>(task), 0, sizeof(*task));
        task->owner = slot;
    }
    // Posters that fill the node themselves post it to its own slot only.
    task->flags = 0;
    return task;
}

void submitTaskNode(WorkerPool* pool, uint32_t s, WorkerTask* task) {
    WorkerSlot* slot = &pool->slots[s];
    // Counted before the push: otherwise a quick thread could finish the item first and the
    // barrier could miss it.
    atomicAdd32(&pool->outstanding, 1);
    atomicAdd32(&slot->pending, 1);
    queuePush(&slot->incoming, &task->node);
    semaphoreRelease(&slot->semaphore);
}

namespace {
void postTask(WorkerPool* pool, uint32_t s, WorkerTaskFunction function, const void* arguments, uint32_t argumentBytes,
              uint64_t flags) {
    // Arguments beyond 128 bytes are cut off.
    if (argumentBytes > kWorkerTaskArgumentBytes) argumentBytes = kWorkerTaskArgumentBytes;
    WorkerTask* task = takeTaskNode(pool, s);
    if (!task) {
        // This item has no owner and enters no queue or count; it is done when the post returns,
        // ahead of items already waiting in the slot.
        WorkerTask local{};
        std::memcpy(local.arguments, arguments, argumentBytes);
        local.function = function;
        function(&local);
        return;
    }
    task->function = function;
    task->flags = flags;
    if (argumentBytes) std::memcpy(task->arguments, arguments, argumentBytes);
    submitTaskNode(pool, s, task);
}
}  // namespace

void postWorkerTask(WorkerPool* pool, uint32_t s, WorkerTaskFunction function, const void* arguments,
                    uint32_t argumentBytes) {
    postTask(pool, s, function, arguments, argumentBytes, 0);
}

void postStealableWorkerTask(WorkerPool* pool, uint32_t s, WorkerTaskFunction function, const void* arguments,
                             uint32_t argumentBytes) {
    postTask(pool, s, function, arguments, argumentBytes, WorkerTaskStealable);
}

void runWorkerQueue(WorkerSlot* slot) {
    for (;;) {
        claimIncoming(slot);
        TaskNode* node = queuePop(&slot->incoming);
        atomicStore32(&slot->incomingClaim, 0);
        // A push still being linked also ends the loop; its poster raises the semaphore
        // afterwards, which brings the slot back.
        if (!node) break;
        runTask(slot, reinterpret_cast<WorkerTask*>(node));
    }
    // Lets a sleeping barrier check the count again. A worker that stole an item passes here too,
    // so the last item's end is noticed whoever ran it.
    if (slot->slot0Semaphore) semaphoreRelease(slot->slot0Semaphore);
}

void waitWorkersIdle(WorkerPool* pool) {
    if (pool->slotCount == 0) return;
    WorkerSlot* slot0 = &pool->slots[0];
    for (;;) {
        runWorkerQueue(slot0);
        // Work items are short: watch the count for a moment before sleeping,
        // which would cost a wake-up for every round.
        bool stole = false;
        for (int spin = 0; spin < kBarrierSpins && !stole; ++spin) {
            if (atomicLoad32(&pool->outstanding) == 0) return;
            if (atomicLoad32(&slot0->incoming.count) != 0) break;
            if (spin % kStealInterval == kStealInterval - 1) stole = stealTask(pool);
            __builtin_ia32_pause();
        }
        if (atomicLoad32(&pool->outstanding) == 0) return;
        if (stole || atomicLoad32(&slot0->incoming.count) != 0 || stealTask(pool)) continue;
        // Woken by a worker that drained its queue or by a post to slot 0. A release that came
        // before this wait is kept by the semaphore, so it is not lost.
        semaphoreWait(&slot0->semaphore);
    }
}

}  // namespace quorvelin
