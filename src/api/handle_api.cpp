// Handle functions of the public interface.
#include "core/context.h"
#include "quorvelin.h"

extern "C" {

int quorvelinHandleInit(QuorvelinHandle** out, QuorvelinContext* context, const void* blob, uint64_t,
                        const RenderParams*) {
    if (!out) return ErrorCodeInvalidHandle;
    if (!context) return ErrorCodeInvalidContext;
    if (!blob) return ErrorCodeInvalidArgument;
    if (reinterpret_cast<uintptr_t>(blob) & 15) return ErrorCodeBlobAlignment;
    return ErrorCodeInvalidBlob;
}

int quorvelinHandleRelease(QuorvelinHandle* handle) { return handle ? ErrorCodeNone : ErrorCodeInvalidHandle; }
int quorvelinHandlePushOutputs(QuorvelinHandle* handle, uint32_t, const uint32_t*, uint32_t, void*) {
    return handle ? ErrorCodeNone : ErrorCodeInvalidHandle;
}
int quorvelinHandleFlush(QuorvelinHandle* handle) { return handle ? ErrorCodeNone : ErrorCodeInvalidHandle; }
int quorvelinHandleStart(QuorvelinHandle* handle, uint32_t) { return handle ? ErrorCodeNone : ErrorCodeInvalidHandle; }
int quorvelinHandleGetState(QuorvelinHandle* handle, void**, uint32_t*) {
    return handle ? ErrorCodeNone : ErrorCodeInvalidHandle;
}
int quorvelinHandleSwitchHard(QuorvelinHandle* handle, uint32_t, const RenderParams*, const RenderParams*, uint32_t) {
    return handle ? ErrorCodeNone : ErrorCodeInvalidHandle;
}
int quorvelinHandleStop(QuorvelinHandle* handle, uint32_t) { return handle ? ErrorCodeNone : ErrorCodeInvalidHandle; }
int quorvelinHandleGetOutputs(QuorvelinHandle* handle, uint32_t, uint32_t, uint32_t, void*) {
    return handle ? ErrorCodeNone : ErrorCodeInvalidHandle;
}
int quorvelinHandlePushSetInput(QuorvelinHandle* handle, uint32_t, uint32_t, int32_t, const void*, void*) {
    return handle ? ErrorCodeNone : ErrorCodeInvalidHandle;
}
int quorvelinHandleGetDesc(QuorvelinHandle* handle, HandleDesc*) { return handle ? ErrorCodeNone : ErrorCodeInvalidHandle; }
int quorvelinHandleGetOutputDesc(QuorvelinHandle* handle, uint32_t, OutputDesc*) {
    return handle ? ErrorCodeNone : ErrorCodeInvalidHandle;
}
int quorvelinHandleGetInputDesc(QuorvelinHandle* handle, uint32_t, InputDesc*) {
    return handle ? ErrorCodeNone : ErrorCodeInvalidHandle;
}
int quorvelinHandleGetInputImageDesc(QuorvelinHandle* handle, uint32_t, InputImageDesc*) {
    return handle ? ErrorCodeNone : ErrorCodeInvalidHandle;
}
int quorvelinHandleSyncSetLabel(QuorvelinHandle* handle, uint64_t) { return handle ? ErrorCodeNone : ErrorCodeInvalidHandle; }
int quorvelinHandleSyncGetLabel(QuorvelinHandle* handle, uint64_t*) { return handle ? ErrorCodeNone : ErrorCodeInvalidHandle; }
QuorvelinContext* quorvelinHandleGetParentContext(QuorvelinHandle*) { return nullptr; }
int quorvelinHandleTransferCache(QuorvelinHandle* destination, QuorvelinHandle* source, const CacheTransferMap*) {
    return destination && source && destination != source ? ErrorCodeNone : ErrorCodeInvalidHandle;
}
int quorvelinHandleSetUserData(QuorvelinHandle* handle, void*) { return handle ? ErrorCodeNone : ErrorCodeInvalidHandle; }
int quorvelinHandleGetUserData(QuorvelinHandle* handle, void**) { return handle ? ErrorCodeNone : ErrorCodeInvalidHandle; }
int quorvelinHandleSetMaxNodeSize(QuorvelinHandle* handle, uint32_t, uint32_t) {
    return handle ? ErrorCodeNone : ErrorCodeInvalidHandle;
}

}  // extern "C"
