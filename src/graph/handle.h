// A loaded graph: the handle record with its node and output states, its
// command list and the accessors the executors read it through.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/blob.h"
#include "core/context.h"
#include "core/image.h"
#include "core/pixel_pool.h"
#include "core/record_pool.h"
#include "graph/eval_context.h"
#include "platform/platform.h"
#include "quorvelin.h"
#include "text/font_cache.h"

namespace quorvelin {

// ---- Node and output states -----------------------------------------------------
constexpr uint16_t NodeStateInputCountMask = 0x1FFF;
constexpr uint16_t NodeStateComputing = 0x2000;
constexpr uint16_t NodeStateHostHeld = 0x4000;
// Marks a node a graph walk has reached; set and cleared within one walk, and
// no two such walks ever run at once.
constexpr uint16_t NodeStateWalkMark = 0x8000;

struct NodeState {
    TiledImage* result;  // HostHeldResult* while NodeStateHostHeld is set
    uint32_t values[4];
    uint32_t* successors;
    const uint32_t* inputs;
    uint16_t successorCount;
    uint16_t inputCountAndFlags;
    int32_t effectiveInputsIndex;
    uint64_t cost;
    uint16_t sizeClass;
    uint16_t evictionMark;
    // 1 when the node's last computation failed in any part: it has no result
    // (no image, no value) and what reads it fails too.
    uint8_t failed;
};
static_assert(sizeof(NodeState) == 64, "NodeState is 64 bytes");

inline uint32_t nodeInputCount(const NodeState& s) { return s.inputCountAndFlags & NodeStateInputCountMask; }

struct OutputState {
    TextureDesc texture;
    uint32_t values[4];
    uint8_t status;  // OutputStatus
};
static_assert(sizeof(OutputState) == 40, "OutputState is 40 bytes");

// ---- Commands ---------------------------------------------------------------------
enum CommandKind : uint32_t {
    CommandKindPushOutputs = 0,
    CommandKindSetInput = 1,
    CommandKindFlush = 2,
    CommandKindStop = 3,
    CommandKindSwitchParams = 4,
    CommandKindSyncLabel = 5,
};

constexpr uint32_t kCommandPayloadBytes = 248;
constexpr uint32_t kBuiltInCommandCount = 32;

struct Command {
    uint32_t kind;
    alignas(8) uint8_t payload[kCommandPayloadBytes];
    Command* next;
    Command** backLink;
};
static_assert(sizeof(Command) == 272, "Command is 272 bytes");

struct CommandList {
    QuorvelinContext* context;
    Command* head;  // stored atomically: the render loop reads it unlocked
    Command* tail;
    Command builtIn[kBuiltInCommandCount];
    uint64_t cursor;  // the oldest built-in record in use
    uint64_t inUse;
};

enum RunFlag : uint32_t {
    RunFlagStarted = 0x1,
    RunFlagAsync = 0x2,
    RunFlagPaused = 0x4,
    RunFlagKeepAlive = 0x8,
    RunFlagIdleWaiting = 0x10,
    RunFlagEvicting = 0x20,
};

enum WaiterKind : uint32_t {
    WaiterKindNone = 0,
    WaiterKindSwitch = 1,
    WaiterKindTimedSwitch = 2,
    WaiterKindStop = 3,
};

struct RenderJob;
struct SplatTreeScheduler;

}  // namespace quorvelin

struct QuorvelinHandle {
    void* userData;
    QuorvelinContext* context;
    void* block;
    quorvelin::PixelPool pixelPool;
    quorvelin::EvalContext evalA;  // values in effect
    quorvelin::EvalContext evalB;  // values after the queued input batches
    quorvelin::EvalContext* threadEvalContexts;
    quorvelin::NodeState* nodeStates;
    uint64_t nodeCount;
    uint64_t dynamicNodeCount;
    quorvelin::OutputState* outputStates;
    uint64_t outputCount;
    quorvelin::RecursiveMutex outputMutex;
    void** inputUserPointers;
    quorvelin::RenderJob* jobList;
    quorvelin::FontCache fontCache;
    uint32_t runFlags;
    quorvelin::CommandList commands;
    quorvelin::RecursiveMutex handleMutex;
    quorvelin::Thread renderThread;
    quorvelin::Semaphore callerSemaphore;
    uint32_t waiterKind;
    quorvelin::Semaphore wakeSemaphore;
    uint64_t syncLabel;
    quorvelin::MemoryBudget memoryBudget;
    RenderParams creationParams;
    float switchTimeBudget;
    uint64_t switchStart;
    RenderParams pendingParams;
    uint8_t switchWaiter;
    uint8_t paramsChanged;
    RenderParams activeParams;
    uint64_t* evictionList;
    quorvelin::SplatTreeScheduler* splatScheduler;
    QuorvelinHandle* nextHandle;
    QuorvelinHandle** backLink;
    // Scratch of M node indices for the graph walks of the render jobs.
    uint32_t* walkQueue;
    // Bookkeeping of the block and the code mapping.
    uint32_t* successorArray;
    uint64_t codeBytes;
    uint64_t blockBytes;
};

namespace quorvelin {

inline uint8_t* valueAreaA(QuorvelinHandle* handle) { return static_cast<uint8_t*>(handle->evalA.env.valueArea); }
inline uint8_t* valueAreaB(QuorvelinHandle* handle) { return static_cast<uint8_t*>(handle->evalB.env.valueArea); }
inline const GraphLayout& handleLayout(const QuorvelinHandle* handle) { return handle->evalA.layout; }
inline const InputEntry& handleInput(const QuorvelinHandle* handle, uint64_t index) {
    return *handle->evalA.layout.inputTable[index];
}

}  // namespace quorvelin
