// Handle functions of the public interface: argument checks in their fixed
// order, then the work, or the hand-over to the stage that does it.
#include <cstring>

#include "core/blob.h"
#include "core/context.h"
#include "core/murmur_hash.h"
#include "graph/handle.h"
#include "quorvelin.h"
#include "render/cache_transfer.h"
#include "render/commands.h"
#include "render/handle_lifetime.h"
#include "render/render_jobs.h"
#include "render/render_loop.h"

using namespace quorvelin;

namespace {

// ---- Stages that later parts of the engine fill in ---------------------------------
// Loads a pushed font into the handle's font cache, keeping a copy of its
// bytes: 0, ErrorCodeInvalidInputValue when the font cannot be loaded, or
// ErrorCodeOutOfMemory when memory for it cannot be had.
int registerFontValue(QuorvelinHandle* handle, const FontValue& font, uint32_t key) {
    if (!font.bytes) return ErrorCodeInvalidInputValue;
    // A null result from findOrLoadFont covers both kinds of failure, so this flag is what
    // separates lack of memory from a bad font.
    bool outOfMemory = false;
    if (findOrLoadFont(&handle->fontCache, handle->context, font.bytes, font.byteLength, 1, key, font.faceIndex,
                       &outOfMemory))
        return ErrorCodeNone;
    return outOfMemory ? ErrorCodeOutOfMemory : ErrorCodeInvalidInputValue;
}

// ---- Helpers ---------------------------------------------------------------------------
// The user data of the output job at the head of the list; null for an empty
// list or an input batch there.
void* headJobUserData(QuorvelinHandle* handle) {
    // Input batches and output jobs share one list, so the kind is tested before userData is read.
    // The caller holds handleMutex, which keeps the head in place meanwhile.
    const RenderJob* head = handle->jobList;
    return head && !isInputBatch(head) ? head->userData : nullptr;
}

const OutputEntry* outputEntries(const QuorvelinHandle* handle) { return handleLayout(handle).outputs; }

const OutputEntry* findOutputById(const QuorvelinHandle* handle, uint32_t id) {
    const OutputEntry* first = outputEntries(handle);
    // The end pointer is one past the last entry. Callers test for null and get the output's index
    // by subtracting outputEntries from the result.
    return findOutputEntry(first, first + handle->outputCount, id);
}

bool contextUnusable(const QuorvelinHandle* handle) { return handle->context->unusable != 0; }

// A render thread asleep on the wake semaphore is woken; then a caller that
// asked to wait sleeps until the render loop has applied its command.
int wakeAndMaybeWait(QuorvelinHandle* handle, uint32_t noWait, uint32_t waiterKind) {
    // Entered with handleMutex held, and every path gives it up, so callers must not unlock after
    // this call. Without an asynchronous run the function returns at once, even if the caller
    // asked to wait.
    if (!(handle->runFlags & RunFlagAsync)) {
        mutexUnlock(&handle->handleMutex);
        return ErrorCodeNone;
    }
    // The semaphore is released only when the flags say the thread is asleep, so that a busy
    // thread does not gather surplus wake-ups that would cut a later sleep short.
    if (handle->runFlags & (RunFlagPaused | RunFlagIdleWaiting)) semaphoreRelease(&handle->wakeSemaphore);
    if (noWait) {
        mutexUnlock(&handle->handleMutex);
        return ErrorCodeNone;
    }
    // A handle has room for one waiting caller. A second one is refused, but the command it
    // appended before coming here stays in the queue.
    if (handle->waiterKind != WaiterKindNone) {
        mutexUnlock(&handle->handleMutex);
        return ErrorCodeAlreadyWaiting;
    }
    // Stored atomically: a host may watch the word without the mutex.
    __atomic_store_n(&handle->waiterKind, waiterKind, __ATOMIC_RELEASE);
    // The waiter kind has to be in place before the mutex is given up, or the render loop could
    // finish the command without knowing that someone sleeps on callerSemaphore. No unlock
    // follows, because the mutex is handed to this call.
    signalAndWait(&handle->handleMutex, &handle->callerSemaphore);
    return ErrorCodeNone;
}

}  // namespace

extern "C" {

int quorvelinHandleInit(QuorvelinHandle** out, QuorvelinContext* context, const void* blob, uint64_t blobSize,
                        const RenderParams* params) {
    if (!out) return ErrorCodeInvalidHandle;
    if (!context) return ErrorCodeInvalidContext;
    if (!blob) return ErrorCodeInvalidArgument;
    // The blob must start on a 16-byte boundary: an address ending in 0x10 passes, one ending in
    // 0x18 leaves 8 and is refused.
    if (reinterpret_cast<uintptr_t>(blob) & 15) return ErrorCodeBlobAlignment;
    return createHandle(context, out, blob, blobSize, params);
}

int quorvelinHandleRelease(QuorvelinHandle* handle) {
    if (!handle) return ErrorCodeInvalidHandle;
    mutexLock(&handle->handleMutex);
    // The mutex is part of the handle, so it is unlocked again before releaseHandle takes the
    // handle apart. The flag is a snapshot: the host must not start the handle while releasing it.
    const bool started = handle->runFlags & RunFlagStarted;
    mutexUnlock(&handle->handleMutex);
    if (started) return ErrorCodeHandleBusy;
    releaseHandle(handle);
    return ErrorCodeNone;
}

int quorvelinHandlePushOutputs(QuorvelinHandle* handle, uint32_t flags, const uint32_t* list, uint32_t count,
                               void* userData) {
    if (!handle) return ErrorCodeInvalidHandle;
    const bool byId = flags & PushOutputsFlagById;
    // Plain indices are checked before anything is allocated. Ids cannot be checked this way and
    // are looked up one by one further down.
    if (list && !byId) {
        for (uint32_t i = 0; i < count; ++i)
            if (list[i] >= handle->outputCount) return ErrorCodeIndexOutOfRange;
    }
    void* block = nullptr;
    // True only with the by-reference flag set and the by-id flag clear, since ids have to be
    // translated into a new array anyway. A list taken by reference is passed on as the caller's
    // own pointer and must stay valid while the job uses it.
    const bool byReference = (flags & (PushOutputsFlagByReference | PushOutputsFlagById)) == PushOutputsFlagByReference;
    if (list && !byReference) {
        // An empty copied list is an error, whereas a null list skips this block and stands for
        // all outputs.
        if (count == 0) return ErrorCodeEmptyOutputList;
        // The block is sized by jobBlockSize rather than by the list alone, and the indices go at
        // its start. Allocation and id lookup both finish before handleMutex is taken, which keeps
        // the locked part short.
        block = contextAlloc(handle->context, jobBlockSize(handle, count), 8);
        if (!block) return ErrorCodeOutOfMemory;
        auto* indices = static_cast<uint32_t*>(block);
        if (byId) {
            for (uint32_t i = 0; i < count; ++i) {
                const OutputEntry* entry = findOutputById(handle, list[i]);
                if (!entry) {
                    // No command owns the block yet, so it has to be freed here before leaving.
                    contextFree(handle->context, block);
                    return ErrorCodeUnknownOutputId;
                }
                // The distance from the first entry is the output index: an id found in the fourth
                // entry becomes 3. From here on, ids and indices are treated alike.
                indices[i] = static_cast<uint32_t>(entry - outputEntries(handle));
            }
        } else {
            std::memcpy(indices, list, uint64_t{count} * sizeof(uint32_t));
        }
    }
    // With a null list the count argument is ignored and the handle's own output count is used.
    const uint64_t listed = list ? count : handle->outputCount;
    mutexLock(&handle->handleMutex);
    const int r = appendPushOutputsCommand(handle, flags, byReference ? list : nullptr, listed, userData, block);
    // Only the idle flag leads to a wake-up here. A thread that is merely paused is not woken by
    // new outputs, unlike in wakeAndMaybeWait.
    if (r == 0 && (handle->runFlags & RunFlagIdleWaiting)) semaphoreRelease(&handle->wakeSemaphore);
    mutexUnlock(&handle->handleMutex);
    return r;
}

int quorvelinHandleFlush(QuorvelinHandle* handle) {
    if (!handle) return ErrorCodeInvalidHandle;
    mutexLock(&handle->handleMutex);
    // The command is only appended under the mutex; this function does not itself release a
    // semaphore or wait for the flush to be applied.
    const int r = appendFlushCommand(handle);
    mutexUnlock(&handle->handleMutex);
    return r;
}

int quorvelinHandleStart(QuorvelinHandle* handle, uint32_t flags) {
    if (!handle) return ErrorCodeInvalidHandle;
    if (contextUnusable(handle)) return ErrorCodeContextUnusable;
    mutexLock(&handle->handleMutex);
    const bool wasStarted = handle->runFlags & RunFlagStarted;
    // The flags are assigned, not merged, so pause or idle bits left from an earlier run are
    // dropped.
    if (!wasStarted) handle->runFlags = RunFlagStarted | ((flags & StartFlagAsync) ? RunFlagAsync : 0u);
    // This also applies to a handle that is already running asynchronously: the call switches
    // keep-alive on and still returns ErrorCodeHandleBusy. For a synchronous run the flag is
    // ignored.
    if ((flags & StartFlagKeepAlive) && (handle->runFlags & RunFlagAsync)) handle->runFlags |= RunFlagKeepAlive;
    const bool async = handle->runFlags & RunFlagAsync;
    if (wasStarted || !async) {
        mutexUnlock(&handle->handleMutex);
        if (wasStarted) return ErrorCodeHandleBusy;
        // A synchronous start renders on the calling thread and returns the loop's own result. The
        // mutex is unlocked first, so other threads can still queue commands meanwhile.
        return renderLoop(handle);
    }
    // The thread record changes only under the mutex: the previous thread may
    // already have ended, and another start may be right behind this one.
    const bool created = startRenderThread(handle);
    // Without a thread the handle must not look started, or later starts, releases and cache
    // transfers would all be answered with ErrorCodeHandleBusy.
    if (!created) handle->runFlags = 0;
    mutexUnlock(&handle->handleMutex);
    return created ? ErrorCodeNone : ErrorCodeOutOfMemory;
}

int quorvelinHandleGetState(QuorvelinHandle* handle, void** jobUserData, uint32_t* state) {
    if (!handle) return ErrorCodeInvalidHandle;
    mutexLock(&handle->handleMutex);
    // Both results are optional and are read under one lock, so they describe the same moment.
    // Null user data does not prove that the list is empty, as an input batch at the head gives
    // null too; StateFlagNoJob tells the two apart.
    if (jobUserData) *jobUserData = headJobUserData(handle);
    if (state) {
        const uint32_t run = handle->runFlags;
        // Run flags are translated bit by bit into the public state flags, so their values need
        // not match. The idle-waiting bit is not reported.
        uint32_t s = 0;
        if (run & RunFlagStarted) s |= StateFlagStarted;
        if (run & RunFlagAsync) s |= StateFlagAsync;
        if (run & RunFlagKeepAlive) s |= StateFlagKeepAlive;
        if (!handle->jobList) s |= StateFlagNoJob;
        if (run & RunFlagPaused) s |= StateFlagPaused;
        // Commands still queued are reported apart from the job list, so the no-job and
        // commands-pending flags can both be set.
        if (handle->commands.head) s |= StateFlagCommandsPending;
        *state = s;
    }
    mutexUnlock(&handle->handleMutex);
    return ErrorCodeNone;
}

int quorvelinHandleSwitchHard(QuorvelinHandle* handle, uint32_t noWait, const RenderParams* first,
                              const RenderParams* second, uint32_t timeBudgetMicroseconds) {
    if (!handle) return ErrorCodeInvalidHandle;
    if (contextUnusable(handle)) return ErrorCodeContextUnusable;
    mutexLock(&handle->handleMutex);
    // A null parameter set means the one the handle was created with.
    const RenderParams* firstSet = first ? first : &handle->creationParams;
    const RenderParams* secondSet = nullptr;
    uint64_t callTime = 0;
    // A zero budget makes this a plain switch: the second set is ignored and the call time stays
    // 0. Otherwise the clock is read after the mutex is obtained, so time spent waiting for the
    // lock is not counted against the budget.
    if (timeBudgetMicroseconds) {
        secondSet = second ? second : &handle->creationParams;
        callTime = performanceCounter();
    }
    const int r = appendSwitchCommand(handle, noWait, firstSet, secondSet, timeBudgetMicroseconds, callTime);
    // On failure there is no command to wait for, so this path unlocks by itself instead of going
    // through wakeAndMaybeWait.
    if (r) {
        mutexUnlock(&handle->handleMutex);
        return r;
    }
    return wakeAndMaybeWait(handle, noWait, timeBudgetMicroseconds ? WaiterKindTimedSwitch : WaiterKindSwitch);
}

int quorvelinHandleStop(QuorvelinHandle* handle, uint32_t noWait) {
    if (!handle) return ErrorCodeInvalidHandle;
    mutexLock(&handle->handleMutex);
    // A handle that is not started gets no stop command, so none is left over for a later start to
    // run into.
    if (handle->runFlags & RunFlagStarted) {
        const int r = appendStopCommand(handle, noWait);
        if (r) {
            mutexUnlock(&handle->handleMutex);
            return r;
        }
    }
    return wakeAndMaybeWait(handle, noWait, WaiterKindStop);
}

int quorvelinHandleGetOutputs(QuorvelinHandle* handle, uint32_t flags, uint32_t indexOrId, uint32_t count,
                              void* out) {
    if (!handle) return ErrorCodeInvalidHandle;
    uint64_t index = indexOrId;
    uint64_t n;
    // A lookup by id yields exactly one output, and count is ignored.
    if (flags & GetOutputsFlagById) {
        const OutputEntry* entry = findOutputById(handle, indexOrId);
        if (!entry) return ErrorCodeUnknownOutputId;
        index = static_cast<uint64_t>(entry - outputEntries(handle));
        n = 1;
    } else {
        n = (flags & GetOutputsFlagValue) ? 1 : count;
        // The sum is taken in 64 bits: index 0xFFFFFFFF with count 2 gives 0x100000001 and is
        // refused, where 32 bits would wrap to 1. This test comes before the one for zero, so an
        // index beyond the end with count 0 reports the range error.
        if (index + n > handle->outputCount) return ErrorCodeIndexOutOfRange;
        if (n == 0) return ErrorCodeInvalidArgument;
    }
    if (!out) return ErrorCodeInvalidArgument;

    const OutputEntry* entries = outputEntries(handle);
    int r = ErrorCodeNone;
    // Output states have their own mutex, so fetching results does not hold up threads that queue
    // commands under handleMutex.
    mutexLock(&handle->outputMutex);
    if (flags & GetOutputsFlagValue) {
        // Zero components means the type cannot be read as a plain value. This branch does not
        // look at the status and leaves it unchanged.
        const uint32_t components = valueTypeComponentCount(entries[index].valueType);
        if (components == 0)
            r = ErrorCodeTypeMismatch;
        else
            std::memcpy(out, handle->outputStates[index].values, components * sizeof(uint32_t));
    } else {
        auto* textures = static_cast<TextureDesc*>(out);
        // The loop stops at the first output that fails, and those before it are already
        // delivered. With count 3 and the second output not ready, textures[0] is filled and
        // marked fetched although the call returns ErrorCodeOutputNotReady.
        for (uint64_t k = 0; k < n; ++k) {
            OutputState& state = handle->outputStates[index + k];
            if (entries[index + k].valueType != ValueTypeImage) {
                r = ErrorCodeTypeMismatch;
                break;
            }
            if (state.status != OutputStatusReady) {
                r = ErrorCodeOutputNotReady;
                break;
            }
            textures[k] = state.texture;
            // The status changes only after the descriptor is copied. A repeated fetch is then
            // refused until the output becomes ready again. The store is atomic because
            // quorvelinHandleGetOutputDesc reads the status without outputMutex.
            __atomic_store_n(&state.status, static_cast<uint8_t>(OutputStatusFetched), __ATOMIC_RELEASE);
        }
    }
    mutexUnlock(&handle->outputMutex);
    return r;
}

int quorvelinHandlePushSetInput(QuorvelinHandle* handle, uint32_t flags, uint32_t inputIndex, int32_t valueType,
                                const void* value, void* userPointer) {
    if (!handle) return ErrorCodeInvalidHandle;
    if (inputIndex >= handleLayout(handle).inputCount) return ErrorCodeIndexOutOfRange;
    const bool noValue = flags & PushSetInputFlagNoValue;
    // A null value is accepted in two cases: the no-value flag is set, or the input is an image,
    // for which null is itself a value.
    if (!value && !noValue && valueType != ValueTypeImage) return ErrorCodeInvalidArgument;
    const InputEntry& input = handleInput(handle, inputIndex);
    if ((value || valueType == ValueTypeImage) && static_cast<uint32_t>(valueType) != inputValueType(input))
        return ErrorCodeTypeMismatch;
    // False only when the flag is set and the pointer is null. A non-null value is still carried
    // with the flag set, and a null image without it is carried as a zero pointer.
    const bool carries = !(noValue && !value);
    if (carries && (valueType < 0 || valueType > ValueTypeInt4)) return ErrorCodeInvalidInputValue;

    uint32_t words[4] = {0, 0, 0, 0};
    uint64_t components = 0;
    mutexLock(&handle->handleMutex);
    if (carries) {
        components = valueTypeSlotCount(static_cast<uint32_t>(valueType));
        if (valueType == ValueTypeImage || valueType == ValueTypeString) {
            // The pointer itself is stored, not what it points to; in a 64-bit build it fills
            // words[0] and words[1]. No image or string contents are copied here.
            std::memcpy(words, &value, sizeof value);
        } else if (valueType == ValueTypeFont) {
            FontValue font;
            // Copying into a local works whatever the alignment of the caller's memory.
            std::memcpy(&font, value, sizeof font);
            // The hash of the font bytes is the cache key, so pushing the same bytes again gives
            // the same key. Null bytes get 0 and are then rejected by registerFontValue, so that 0
            // never reaches a command.
            const uint32_t hash = font.bytes ? murmurHash3(font.bytes, font.byteLength) : 0;
            // The font is loaded before the command is appended, because the command carries just
            // the hash and the face index. A failed load therefore queues nothing.
            const int loaded = registerFontValue(handle, font, hash);
            if (loaded != ErrorCodeNone) {
                mutexUnlock(&handle->handleMutex);
                return loaded;
            }
            words[0] = hash;
            words[1] = font.faceIndex;
        } else {
            // Four components copy 16 bytes, which is the whole of words; shorter values leave the
            // remaining words zero.
            std::memcpy(words, value, components * sizeof(uint32_t));
        }
    }
    // A components value of 0 goes with a push that carries no value.
    const int r = appendSetInputCommand(handle, flags, inputIndex, words, components, userPointer);
    mutexUnlock(&handle->handleMutex);
    return r;
}

int quorvelinHandleGetDesc(QuorvelinHandle* handle, HandleDesc* out) {
    if (!handle) return ErrorCodeInvalidHandle;
    if (!out) return ErrorCodeInvalidArgument;
    // These numbers come from the graph layout and not from run state, so no mutex is taken.
    const GraphLayout& layout = handleLayout(handle);
    out->outputCount = static_cast<uint32_t>(layout.outputCount);
    out->inputCount = static_cast<uint32_t>(layout.inputCount);
    out->graphKind = layout.graphKind;
    out->formatVersion = layout.formatVersion;
    return ErrorCodeNone;
}

int quorvelinHandleGetOutputDesc(QuorvelinHandle* handle, uint32_t index, OutputDesc* out) {
    if (!handle) return ErrorCodeInvalidHandle;
    if (index >= handle->outputCount) return ErrorCodeIndexOutOfRange;
    if (!out) return ErrorCodeInvalidArgument;
    const GraphLayout& layout = handleLayout(handle);
    const OutputEntry& entry = layout.outputs[index];
    const bool image = entry.valueType == ValueTypeImage;
    out->id = entry.id;
    out->width = 0;
    out->height = 0;
    if (image && !(entry.flags & kOutputFlagSizeNotFixed)) {
        // One byte holds both sizes as powers of two, width in the upper four bits. For 0xA9 the
        // width is 1 << 10 = 1024 and the height 1 << 9 = 512. Images without a fixed size keep
        // the zeros set above.
        const uint8_t size = nodeRecord(layout, entry.node)[1];
        out->width = 1u << (size >> 4);
        out->height = 1u << (size & 15);
    }
    out->format = image ? outputHostFormat(entry) : 0xFF;
    out->mipCount = image ? outputMipCount(entry) : 0;
    // A snapshot taken without outputMutex; quorvelinHandleGetOutputs checks the status again
    // under the lock before it hands out a texture.
    out->status = __atomic_load_n(&handle->outputStates[index].status, __ATOMIC_RELAXED);
    // The field is written only for contexts of version 0x10008 or later. A context from
    // quorvelinContextInit asks for 0x10000, so its callers must not rely on valueType being set.
    if (handle->context->apiVersion >= 0x10008) out->valueType = entry.valueType;
    return ErrorCodeNone;
}

int quorvelinHandleGetInputDesc(QuorvelinHandle* handle, uint32_t index, InputDesc* out) {
    if (!handle) return ErrorCodeInvalidHandle;
    if (index >= handleLayout(handle).inputCount) return ErrorCodeIndexOutOfRange;
    if (!out) return ErrorCodeInvalidArgument;
    const InputEntry& input = handleInput(handle, index);
    out->id = input.id;
    out->valueType = inputValueType(input);
    // Gives the location of the current value, not a copy. The offset is four per slot, so
    // firstSlot 6 lies 24 past the start of the area.
    out->value = valueAreaA(handle) + 4ull * input.firstSlot;
    return ErrorCodeNone;
}

int quorvelinHandleGetInputImageDesc(QuorvelinHandle* handle, uint32_t index, InputImageDesc* out) {
    if (!handle) return ErrorCodeInvalidHandle;
    if (index >= handleLayout(handle).inputCount) return ErrorCodeIndexOutOfRange;
    if (!out) return ErrorCodeInvalidArgument;
    const InputEntry& input = handleInput(handle, index);
    if (inputValueType(input) != ValueTypeImage) return ErrorCodeNotImageInput;
    // An input that affects every node lists no nodes, so it has no bitmap node.
    if (inputNodeCount(input) == 0 || inputAffectsEveryNode(input)) return ErrorCodeNoImageNode;
    // The first listed node alone decides the description. Reading entry 0 is valid because the
    // check above has turned away inputs without nodes.
    const uint8_t* record = nodeRecord(handleLayout(handle), inputNodeList(input)[0]);
    // Clearing first leaves width and height at 0 when the size bit below is set and record[1] is
    // not used.
    std::memset(out, 0, sizeof *out);
    constexpr uint8_t kSizeFunctionBit = 0x04;
    if (!(record[2] & kSizeFunctionBit)) {
        out->width = 1u << (record[1] >> 4);
        out->height = 1u << (record[1] & 15);
    }
    out->mipCount = 1;
    static const uint8_t colour[4] = {HostPixelFormatRgba8, HostPixelFormatRgba16, HostPixelFormatRgba16F,
                                      HostPixelFormatRgba32F};
    static const uint8_t grey[4] = {HostPixelFormatL8, HostPixelFormatL16, HostPixelFormatL16F, HostPixelFormatL32F};
    // The top two bits give 0 to 3, so neither table can be overrun. With record[3] = 0x80 the
    // selector is 2, giving Rgba16F if bit 0 of record[0] is set and L16F if not.
    const uint32_t selector = record[3] >> 6;
    out->format = (record[0] & 1) ? colour[selector] : grey[selector];
    return ErrorCodeNone;
}

int quorvelinHandleSyncSetLabel(QuorvelinHandle* handle, uint64_t label) {
    if (!handle) return ErrorCodeInvalidHandle;
    mutexLock(&handle->handleMutex);
    // The label is queued as a command rather than stored here, so it takes its place among the
    // commands already waiting.
    const int r = appendSyncLabelCommand(handle, label);
    mutexUnlock(&handle->handleMutex);
    return r;
}

// Reads the label with an atomic load and no lock, so a host can poll it without holding up the
// command queue. The load is relaxed: seeing a new label does not by itself order reads of other
// memory.
int quorvelinHandleSyncGetLabel(QuorvelinHandle* handle, uint64_t* out) {
    if (!handle) return ErrorCodeInvalidHandle;
    if (!out) return ErrorCodeInvalidArgument;
    *out = __atomic_load_n(&handle->syncLabel, __ATOMIC_RELAXED);
    return ErrorCodeNone;
}

QuorvelinContext* quorvelinHandleGetParentContext(QuorvelinHandle* handle) {
    return handle ? handle->context : nullptr;
}

int quorvelinHandleTransferCache(QuorvelinHandle* destination, QuorvelinHandle* source, const CacheTransferMap* map) {
    if (!destination || !source || destination == source) return ErrorCodeInvalidHandle;
    if (!map) return ErrorCodeInvalidArgument;
    // The two mutexes are taken one after the other and never held together, so two transfers in
    // opposite directions cannot block each other here. Both handles must stay stopped until the
    // transfer is done.
    mutexLock(&destination->handleMutex);
    const bool destinationStarted = destination->runFlags & RunFlagStarted;
    mutexUnlock(&destination->handleMutex);
    mutexLock(&source->handleMutex);
    const bool sourceStarted = source->runFlags & RunFlagStarted;
    mutexUnlock(&source->handleMutex);
    if (destinationStarted || sourceStarted) return ErrorCodeHandleBusy;
    return transferCache(destination, source, map);
}

int quorvelinHandleSetUserData(QuorvelinHandle* handle, void* userData) {
    if (!handle) return ErrorCodeInvalidHandle;
    // This pointer belongs to the handle and is separate from the per-job user data that
    // quorvelinHandleGetState returns.
    handle->userData = userData;
    return ErrorCodeNone;
}

int quorvelinHandleGetUserData(QuorvelinHandle* handle, void** out) {
    if (!handle) return ErrorCodeInvalidHandle;
    if (!out) return ErrorCodeInvalidArgument;
    *out = handle->userData;
    return ErrorCodeNone;
}

int quorvelinHandleSetMaxNodeSize(QuorvelinHandle* handle, uint32_t log2Width, uint32_t log2Height) {
    if (!handle) return ErrorCodeInvalidHandle;
    // The limits are powers of two, so 11 stands for 2048. The check is made before the values are
    // narrowed to 8 bits.
    if (log2Width > kMaxNodeLog2Size || log2Height > kMaxNodeLog2Size) return ErrorCodeInvalidArgument;
    // Both evaluation states get the same limits and must be changed together, or node sizes could
    // differ depending on which one is used.
    handle->evalA.maxLog2Width = static_cast<uint8_t>(log2Width);
    handle->evalA.maxLog2Height = static_cast<uint8_t>(log2Height);
    handle->evalB.maxLog2Width = static_cast<uint8_t>(log2Width);
    handle->evalB.maxLog2Height = static_cast<uint8_t>(log2Height);
    return ErrorCodeNone;
}

}  // extern "C"
