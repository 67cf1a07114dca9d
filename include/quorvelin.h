/* Quorvelin procedural texture engine: public C interface. */
#ifndef QUORVELIN_H
#define QUORVELIN_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QUORVELIN_API __attribute__((visibility("default")))
#else
#define QUORVELIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuorvelinContext QuorvelinContext;
typedef struct QuorvelinHandle QuorvelinHandle;

/* Result codes. 0 is success. */
enum ErrorCode {
    ErrorCodeNone = 0,
    ErrorCodeIndexOutOfRange = 1,
    ErrorCodeInvalidBlob = 2,
    ErrorCodeFormatVersion = 3,
    ErrorCodeGraphKind = 4,
    ErrorCodeBlobAlignment = 6,
    ErrorCodeInvalidContext = 7,
    ErrorCodeInvalidHandle = 9,
    ErrorCodeHandleBusy = 10,
    /* An allocation failed; the call changed nothing. */
    ErrorCodeOutOfMemory = 11,
    ErrorCodeTypeMismatch = 12,
    ErrorCodeNoFreeContext = 15,
    ErrorCodeInvalidArgument = 16,
    ErrorCodeOutputNotReady = 18,
    ErrorCodeProcessorUnsupported = 19,
    ErrorCodeAlreadyWaiting = 21,
    ErrorCodeEmptyOutputList = 22,
    ErrorCodeUnknownOutputId = 23,
    ErrorCodeContextUnusable = 24,
    ErrorCodeNotImageInput = 25,
    ErrorCodeNoImageNode = 26,
    ErrorCodeInvalidCacheMap = 28,
    ErrorCodeEmptyCacheMap = 29,
    ErrorCodeApiVersion = 30,
    ErrorCodeInvalidFlags = 31,
    ErrorCodeTargetKind = 32,
    ErrorCodeTargetUnsupported = 33,
    ErrorCodeInvalidInputValue = 34
};

/* Callback slots of a context. */
enum ContextCallback {
    ContextCallbackProgress = 0,
    ContextCallbackOutputReady = 2,
    ContextCallbackBudgetExceeded = 3,
    ContextCallbackJobCompleted = 4,
    ContextCallbackMalloc = 5,
    ContextCallbackFree = 6,
    ContextCallbackTextureAlloc = 8,
    ContextCallbackImageInputLock = 9,
    ContextCallbackImageInputUnlock = 10,
    ContextCallbackCacheEvent = 11,
    ContextCallbackNodeCompute = 12,
    ContextCallbackCount = 13
};

typedef struct InputImageDesc InputImageDesc;

typedef void (*QuorvelinProgressFn)(QuorvelinHandle* handle, uint32_t position, uint32_t range);
typedef void (*QuorvelinOutputReadyFn)(QuorvelinHandle* handle, uint32_t outputIndex, void* jobUserData);
typedef void (*QuorvelinBudgetExceededFn)(QuorvelinHandle* handle, uint32_t budget);
typedef void (*QuorvelinJobCompletedFn)(QuorvelinHandle* handle, void* userData);
typedef void* (*QuorvelinMallocFn)(uint64_t size, uint64_t alignment);
typedef void (*QuorvelinFreeFn)(void* memory);
typedef void* (*QuorvelinTextureAllocFn)(QuorvelinHandle* handle, void* jobUserData, uint32_t outputIndex,
                                         uint32_t mipLevel, uint64_t* rowPitch, uint64_t byteSize,
                                         uint64_t alignment);
typedef void (*QuorvelinImageInputLockFn)(QuorvelinHandle* handle, void* inputUserPointer, uint32_t inputIndex,
                                          InputImageDesc** desc, InputImageDesc* scratch);
typedef void (*QuorvelinImageInputUnlockFn)(QuorvelinHandle* handle, void* inputUserPointer, uint32_t inputIndex,
                                            InputImageDesc* desc);
typedef void (*QuorvelinCacheEventFn)(QuorvelinHandle* handle, uint32_t event, uint32_t nodeIndex, void* memory,
                                      uint64_t byteSize);
typedef void (*QuorvelinNodeComputeFn)(QuorvelinHandle* handle, void* jobUserData, uint32_t after,
                                       uint32_t nodeIndex);

enum CacheEvent { CacheEventStore = 1, CacheEventDiscard = 4, CacheEventRestore = 6 };

/* Type codes of graph inputs and outputs. */
enum ValueType {
    ValueTypeFloat = 0,
    ValueTypeFloat2 = 1,
    ValueTypeFloat3 = 2,
    ValueTypeFloat4 = 3,
    ValueTypeInt = 4,
    ValueTypeImage = 5,
    ValueTypeString = 6,
    ValueTypeFont = 7,
    ValueTypeInt2 = 8,
    ValueTypeInt3 = 9,
    ValueTypeInt4 = 10
};

enum PushOutputsFlag {
    PushOutputsFlagById = 0x2,
    PushOutputsFlagNoCompute = 0x800,
    PushOutputsFlagByReference = 0x1000
};
enum PushSetInputFlag { PushSetInputFlagNoValue = 0x800 };
enum GetOutputsFlag { GetOutputsFlagById = 0x2, GetOutputsFlagValue = 0x10 };
enum StartFlag { StartFlagAsync = 0x1, StartFlagKeepAlive = 0x2 };
enum StateFlag {
    StateFlagStarted = 0x1,
    StateFlagAsync = 0x2,
    StateFlagKeepAlive = 0x4,
    StateFlagNoJob = 0x8,
    StateFlagPaused = 0x10,
    StateFlagCommandsPending = 0x20
};

enum OutputStatus { OutputStatusNone = 0, OutputStatusReady = 1, OutputStatusFetched = 2 };

/* Host pixel format codes; the engine masks them with 0x5F. */
enum HostPixelFormat {
    HostPixelFormatRgba8 = 0x00,
    HostPixelFormatBc1 = 0x01,
    HostPixelFormatJpeg = 0x02,
    HostPixelFormatRgbx8 = 0x04,
    HostPixelFormatBc2 = 0x05,
    HostPixelFormatRgb8 = 0x08,
    HostPixelFormatBc2Alt = 0x09,
    HostPixelFormatL8 = 0x0C,
    HostPixelFormatBc3 = 0x0D,
    HostPixelFormatRgba16 = 0x10,
    HostPixelFormatBc3Alt = 0x11,
    HostPixelFormatRgbx16 = 0x14,
    HostPixelFormatBc5 = 0x15,
    HostPixelFormatRgb16 = 0x18,
    HostPixelFormatBc4 = 0x19,
    HostPixelFormatL16 = 0x1C,
    HostPixelFormatRgba32F = 0x40,
    HostPixelFormatRgbx32F = 0x44,
    HostPixelFormatRgb32F = 0x48,
    HostPixelFormatL32F = 0x4C,
    HostPixelFormatRgba16F = 0x50,
    HostPixelFormatRgbx16F = 0x54,
    HostPixelFormatRgb16F = 0x58,
    HostPixelFormatL16F = 0x5C
};

/* Render parameters (112 bytes). */
typedef struct RenderParams {
    uint32_t reserved0;
    uint8_t workerSlots[32]; /* a byte of 1 excludes the slot; slot 0 equal to 1 pauses */
    uint8_t reserved36[36];
    uint64_t memoryLimit0; /* bytes of pixel memory, 0 = unlimited */
    uint64_t memoryLimit1;
    uint8_t reserved88[24];
} RenderParams;

typedef struct HandleDesc {
    uint32_t outputCount;
    uint32_t inputCount;
    uint16_t graphKind;
    uint8_t formatVersion;
    uint8_t reserved11;
} HandleDesc;

typedef struct OutputDesc {
    uint32_t id;
    uint32_t width;
    uint32_t height;
    uint8_t format;
    uint8_t mipCount;
    uint8_t reserved14[2];
    uint32_t status;
    uint32_t valueType; /* written for API version 0x10008 and above */
} OutputDesc;

typedef struct InputDesc {
    uint32_t id;
    uint32_t valueType;
    void* value; /* first value slot of the values in effect */
} InputDesc;

typedef struct VersionInfo {
    uint32_t formatVersion;
    uint32_t reserved4;
    const char* instructionSet;
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
    uint32_t reserved28;
    const char* empty;
    const char* buildDate;
    uint32_t buildNumber;
    uint32_t reserved52;
    uint32_t apiVersion;
    uint32_t graphKind;
} VersionInfo;

/* An output texture, level 0 first. */
typedef struct TextureDesc {
    void* pixels;
    uint16_t width;
    uint16_t height;
    uint8_t format;
    uint8_t channelOrder;
    uint8_t mipCount;
    uint8_t reserved15;
} TextureDesc;

/* The value of an image input. */
struct InputImageDesc {
    TextureDesc texture;
    uint32_t width;
    uint32_t height;
    uint8_t format;
    uint8_t mipCount;
    uint8_t reserved26[6];
};

/* A font input value. */
typedef struct FontValue {
    const void* bytes;
    uint32_t byteLength;
    uint32_t faceIndex;
} FontValue;

typedef struct CacheTransferMap CacheTransferMap;

/* Context. */
QUORVELIN_API int quorvelinContextInit(QuorvelinContext** out);
QUORVELIN_API int quorvelinContextInitImpl(QuorvelinContext** out, void* unused, uint32_t apiVersion, int32_t flags);
QUORVELIN_API int quorvelinContextRelease(QuorvelinContext* context);
QUORVELIN_API int quorvelinContextSetCallback(QuorvelinContext* context, int32_t index, void* callback);
QUORVELIN_API int quorvelinContextMemoryFree(QuorvelinContext* context, void* memory);
QUORVELIN_API int quorvelinContextTextureRelease(QuorvelinContext* context, TextureDesc* texture);
QUORVELIN_API int quorvelinContextRestoreStates(QuorvelinContext* context);
QUORVELIN_API void* quorvelinContextGetOpaqueGraphicsDevice(void);

/* Version. */
QUORVELIN_API void quorvelinGetCurrentVersion(VersionInfo* info);
QUORVELIN_API void quorvelinGetCurrentVersionImpl(VersionInfo* info, uint32_t apiVersion);

/* Handle. */
QUORVELIN_API int quorvelinHandleInit(QuorvelinHandle** out, QuorvelinContext* context, const void* blob,
                                      uint64_t blobSize, const RenderParams* params);
QUORVELIN_API int quorvelinHandleRelease(QuorvelinHandle* handle);
QUORVELIN_API int quorvelinHandlePushOutputs(QuorvelinHandle* handle, uint32_t flags, const uint32_t* list,
                                             uint32_t count, void* userData);
QUORVELIN_API int quorvelinHandleFlush(QuorvelinHandle* handle);
QUORVELIN_API int quorvelinHandleStart(QuorvelinHandle* handle, uint32_t flags);
QUORVELIN_API int quorvelinHandleGetState(QuorvelinHandle* handle, void** jobUserData, uint32_t* state);
QUORVELIN_API int quorvelinHandleSwitchHard(QuorvelinHandle* handle, uint32_t noWait, const RenderParams* first,
                                            const RenderParams* second, uint32_t timeBudgetMicroseconds);
QUORVELIN_API int quorvelinHandleStop(QuorvelinHandle* handle, uint32_t noWait);
QUORVELIN_API int quorvelinHandleGetOutputs(QuorvelinHandle* handle, uint32_t flags, uint32_t indexOrId,
                                            uint32_t count, void* out);
QUORVELIN_API int quorvelinHandlePushSetInput(QuorvelinHandle* handle, uint32_t flags, uint32_t inputIndex,
                                              int32_t valueType, const void* value, void* userPointer);
QUORVELIN_API int quorvelinHandleGetDesc(QuorvelinHandle* handle, HandleDesc* out);
QUORVELIN_API int quorvelinHandleGetOutputDesc(QuorvelinHandle* handle, uint32_t index, OutputDesc* out);
QUORVELIN_API int quorvelinHandleGetInputDesc(QuorvelinHandle* handle, uint32_t index, InputDesc* out);
QUORVELIN_API int quorvelinHandleGetInputImageDesc(QuorvelinHandle* handle, uint32_t index, InputImageDesc* out);
QUORVELIN_API int quorvelinHandleSyncSetLabel(QuorvelinHandle* handle, uint64_t label);
QUORVELIN_API int quorvelinHandleSyncGetLabel(QuorvelinHandle* handle, uint64_t* out);
QUORVELIN_API QuorvelinContext* quorvelinHandleGetParentContext(QuorvelinHandle* handle);
QUORVELIN_API int quorvelinHandleTransferCache(QuorvelinHandle* destination, QuorvelinHandle* source,
                                               const CacheTransferMap* map);
QUORVELIN_API int quorvelinHandleSetUserData(QuorvelinHandle* handle, void* userData);
QUORVELIN_API int quorvelinHandleGetUserData(QuorvelinHandle* handle, void** out);
QUORVELIN_API int quorvelinHandleSetMaxNodeSize(QuorvelinHandle* handle, uint32_t log2Width, uint32_t log2Height);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(RenderParams) == 112, "RenderParams layout");
static_assert(offsetof(RenderParams, workerSlots) == 4, "RenderParams layout");
static_assert(offsetof(RenderParams, memoryLimit0) == 72, "RenderParams layout");
static_assert(offsetof(RenderParams, memoryLimit1) == 80, "RenderParams layout");
static_assert(sizeof(HandleDesc) == 12 && offsetof(HandleDesc, graphKind) == 8 &&
                  offsetof(HandleDesc, formatVersion) == 10,
              "HandleDesc layout");
static_assert(sizeof(OutputDesc) == 24 && offsetof(OutputDesc, format) == 12 && offsetof(OutputDesc, mipCount) == 13 &&
                  offsetof(OutputDesc, status) == 16 && offsetof(OutputDesc, valueType) == 20,
              "OutputDesc layout");
static_assert(sizeof(InputDesc) == 16 && offsetof(InputDesc, value) == 8, "InputDesc layout");
static_assert(sizeof(VersionInfo) == 64 && offsetof(VersionInfo, instructionSet) == 8 &&
                  offsetof(VersionInfo, major) == 16 && offsetof(VersionInfo, patch) == 24 &&
                  offsetof(VersionInfo, empty) == 32 && offsetof(VersionInfo, buildDate) == 40 &&
                  offsetof(VersionInfo, buildNumber) == 48 && offsetof(VersionInfo, reserved52) == 52 &&
                  offsetof(VersionInfo, apiVersion) == 56 && offsetof(VersionInfo, graphKind) == 60,
              "VersionInfo layout");
static_assert(sizeof(TextureDesc) == 16 && offsetof(TextureDesc, width) == 8 && offsetof(TextureDesc, height) == 10 &&
                  offsetof(TextureDesc, format) == 12 && offsetof(TextureDesc, channelOrder) == 13 &&
                  offsetof(TextureDesc, mipCount) == 14,
              "TextureDesc layout");
static_assert(sizeof(InputImageDesc) == 32 && offsetof(InputImageDesc, width) == 16 &&
                  offsetof(InputImageDesc, height) == 20 && offsetof(InputImageDesc, format) == 24 &&
                  offsetof(InputImageDesc, mipCount) == 25,
              "InputImageDesc layout");
static_assert(sizeof(FontValue) == 16, "FontValue layout");
#else
_Static_assert(sizeof(RenderParams) == 112, "RenderParams layout");
_Static_assert(sizeof(OutputDesc) == 24, "OutputDesc layout");
_Static_assert(sizeof(VersionInfo) == 64, "VersionInfo layout");
_Static_assert(sizeof(TextureDesc) == 16, "TextureDesc layout");
_Static_assert(sizeof(InputImageDesc) == 32, "InputImageDesc layout");
#endif

#endif /* QUORVELIN_H */
