// Worker threads with lock-free task queues and a context-wide barrier.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace quorvelin {

constexpr uint32_t kMaxWorkerSlots = 32;
constexpr uint32_t kWorkerSemaphoreMax = 64;

struct TaskNode {
    TaskNode* volatile link;
};

struct WorkerSlot;
struct WorkerTask;
using WorkerTaskFunction = void (*)(WorkerTask* task);

constexpr uint32_t kWorkerTaskArgumentBytes = 128;

// One work item; the argument area is filled by the poster.
struct alignas(16) WorkerTask {
    TaskNode node;
    WorkerTaskFunction function;
    alignas(16) uint8_t arguments[kWorkerTaskArgumentBytes];
    WorkerSlot* owner;
    uint64_t flags;
};
static_assert(sizeof(WorkerTask) == 160, "WorkerTask is 160 bytes");
static_assert(offsetof(WorkerTask, node) == 0, "the queue link comes first");

// Any thread may run the item, not only its slot's: the barrier takes such
// items from a slot whose thread has not started them.
constexpr uint64_t WorkerTaskStealable = 1;

// Multi-producer single-consumer intrusive queue with a stub node.
struct TaskQueue {
    TaskNode* volatile tail;
    TaskNode* head;
    TaskNode stub;
    volatile uint32_t count;
};

void queueInit(TaskQueue* q);
void queuePush(TaskQueue* q, TaskNode* node);
TaskNode* queuePop(TaskQueue* q);
// The node the next pop returns, if it returns one.
TaskNode* queueFront(TaskQueue* q);

// Allocation adapters through which task nodes come and go.
struct AllocatorPair {
    void* (*alloc)(void* owner, uint64_t size, uint64_t alignment);
    void (*release)(void* owner, void* p);
    void* owner;
};

struct WorkerPool;

struct WorkerSlot {
    TaskQueue finished;
    TaskQueue incoming;
    Thread thread;
    Semaphore semaphore;
    volatile uint32_t running;
    volatile uint32_t pending;
    Semaphore* slot0Semaphore;
    uint32_t index;
    // Claimed by a thread that pops the finished queue, so that the queue keeps
    // one consumer at a time even when work items post work themselves.
    volatile uint32_t finishedClaim;
    // Claimed around each pop of the incoming queue: the slot's thread pops
    // it, and the barrier may take an item that thread has not started.
    volatile uint32_t incomingClaim;
    WorkerPool* pool;
};

struct WorkerPool {
    uint32_t slotCount;
    // Work items posted and not yet finished, over every slot: the barrier.
    volatile uint32_t outstanding;
    // Set once every slot is in place: only then do threads look at other
    // slots' queues.
    volatile uint32_t allStarted;
    AllocatorPair adapters;
    WorkerSlot slots[kMaxWorkerSlots + 1];
};

// False when a semaphore or thread could not be created; what was started is
// stopped again.
bool startWorkers(WorkerPool* pool, uint32_t count, const AllocatorPair& adapters);
// Ends every thread, then closes the semaphores and frees recycled nodes.
void stopWorkers(WorkerPool* pool);
void stopWorker(WorkerSlot* slot);

WorkerTask* popFinishedTask(WorkerSlot* slot);
// A node for slot s: recycled or newly allocated; null when allocation fails.
WorkerTask* takeTaskNode(WorkerPool* pool, uint32_t s);
// Raises the counts, queues the node and wakes the slot.
void submitTaskNode(WorkerPool* pool, uint32_t s, WorkerTask* task);
// Posts function with a copy of argument bytes to slot s. When no node can be
// had the item runs on the calling thread instead.
void postWorkerTask(WorkerPool* pool, uint32_t s, WorkerTaskFunction function, const void* arguments,
                    uint32_t argumentBytes);
// postWorkerTask for an item that does the same on any thread and needs no
// other item of its slot to run before it.
void postStealableWorkerTask(WorkerPool* pool, uint32_t s, WorkerTaskFunction function, const void* arguments,
                             uint32_t argumentBytes);

void runWorkerQueue(WorkerSlot* slot);
// The barrier: runs slot 0's queue here, and the stealable items other slots
// have not started, and returns when every posted item ran.
void waitWorkersIdle(WorkerPool* pool);

}  // namespace quorvelin
