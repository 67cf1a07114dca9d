// Context and version functions of the public interface.
#include <cstring>

#include "core/context.h"
#include "quorvelin.h"

using namespace quorvelin;

namespace {
constexpr uint32_t kEngineMajor = 1;
constexpr uint32_t kEnginePatch = 0;
constexpr uint32_t kBuildNumber = 1;
constexpr uint32_t kBlobFormatVersion = 19;
constexpr uint32_t kImplementedApiVersion = 0x10009;
constexpr uint32_t kGraphKind = 12;
// These arrays have static storage, so the pointers handed out in VersionInfo stay valid after the
// call and callers must not free them.
const char kInstructionSet[] = "SSE2";
const char kEmptyText[] = "";
const char kBuildDate[] = __DATE__;
}  // namespace

extern "C" {

// Asks for version 0x10000, whose upper half is 1, so it passes the check in
// quorvelinContextInitImpl. The flags value -1 is accepted there just as 0 is.
int quorvelinContextInit(QuorvelinContext** out) { return quorvelinContextInitImpl(out, nullptr, 0x10000, -1); }

int quorvelinContextInitImpl(QuorvelinContext** out, void*, uint32_t apiVersion, int32_t flags) {
    if (!out) return ErrorCodeInvalidArgument;
    // Only the upper 16 bits are compared: 0x10009 and 0x1FFFF both give 1 and pass, while 0x20000
    // gives 2 and is refused.
    if ((apiVersion >> 16) != 1) return ErrorCodeApiVersion;
    if (flags != 0 && flags != -1) return ErrorCodeInvalidFlags;
    return createContext(out, apiVersion);
}

int quorvelinContextRelease(QuorvelinContext* context) {
    if (!context) return ErrorCodeInvalidContext;
    const int index = contextIndex(context);
    // A record that is not in use has nothing to stop or free.
    if (index < 0 || atomicLoad32(&contextBusyFlags[index]) == 0) return ErrorCodeInvalidContext;
    releaseContext(context);
    return ErrorCodeNone;
}

int quorvelinContextSetCallback(QuorvelinContext* context, int32_t index, void* callback) {
    if (!context) return ErrorCodeInvalidContext;
    if (index < 0 || index >= ContextCallbackCount) return ErrorCodeInvalidArgument;
    // Memory must go back through the pair that allocated it.
    if ((index == ContextCallbackMalloc || index == ContextCallbackFree) &&
        context->callbacks[index] != callback &&
        __atomic_load_n(&context->liveAllocations, __ATOMIC_RELAXED) != 0)
        return ErrorCodeInvalidArgument;
    // Setting the same pointer again is accepted even with live allocations, and so is a change to
    // a callback other than the malloc and free pair.
    context->callbacks[index] = callback;
    return ErrorCodeNone;
}

int quorvelinContextMemoryFree(QuorvelinContext* context, void* memory) {
    if (!context) return ErrorCodeInvalidContext;
    contextFree(context, memory);
    return ErrorCodeNone;
}

int quorvelinContextTextureRelease(QuorvelinContext* context, TextureDesc* texture) {
    if (!context) return ErrorCodeInvalidContext;
    if (!texture || !texture->pixels) return ErrorCodeInvalidArgument;
    // Only the pixel memory is given back. The descriptor stays with the caller and still holds
    // the old pointer.
    contextFree(context, texture->pixels);
    return ErrorCodeNone;
}

int quorvelinContextRestoreStates(QuorvelinContext* context) {
    if (!context) return ErrorCodeInvalidContext;
    return context->unusable ? ErrorCodeContextUnusable : ErrorCodeNone;
}

void* quorvelinContextGetOpaqueGraphicsDevice(void) { return nullptr; }

void quorvelinGetCurrentVersion(VersionInfo* info) {
    if (!info) return;
    info->formatVersion = 0;
    info->instructionSet = kInstructionSet;
    const uint64_t major = kEngineMajor;
    std::memcpy(&info->major, &major, sizeof major);
    info->patch = kEnginePatch;
    info->empty = kEmptyText;
    info->buildDate = kBuildDate;
    info->buildNumber = kBuildNumber;
}

void quorvelinGetCurrentVersionImpl(VersionInfo* info, uint32_t apiVersion) {
    if (!info) return;
    // This must run first because it sets formatVersion to 0, which the next block replaces.
    // Version 0x10000 gets just these basic fields, 0x10005 adds the format and API versions, and
    // 0x10008 also gets graphKind. Fields above the requested version are left untouched.
    quorvelinGetCurrentVersion(info);
    if (apiVersion >= 0x10001) {
        info->formatVersion = kBlobFormatVersion;
        info->reserved52 = 0;
        info->apiVersion = kImplementedApiVersion;
    }
    if (apiVersion >= 0x10008) info->graphKind = kGraphKind;
}

}  // extern "C"
