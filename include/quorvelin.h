/* quorvelin.h: the C interface of Quorvelin, a procedural texture rendering
   engine for x86-64 processors with SSE2.

   The model
   ---------
   A host creates a context (quorvelinContextInit), which owns a pool of
   worker threads and the host's callbacks. It loads a compiled graph blob into
   a handle (quorvelinHandleInit). Calls that change what a handle renders only
   queue commands: input values (quorvelinHandlePushSetInput), requests for
   outputs (quorvelinHandlePushOutputs), parameter switches, stops, labels. A
   render loop, run by quorvelinHandleStart on the calling thread or on a
   render thread of the handle, applies the queued commands between node
   computations and computes the requested outputs. Image outputs become
   textures the host fetches (quorvelinHandleGetOutputs) and gives back
   (quorvelinContextTextureRelease); numeric outputs are read as values.

   The smallest host: quorvelinContextInit; quorvelinHandleInit with the blob;
   quorvelinHandlePushOutputs(handle, 0, NULL, 0, NULL) for every output;
   quorvelinHandleStart(handle, 0), which returns when they are rendered;
   quorvelinHandleGetOutputs for each texture, quorvelinContextTextureRelease
   when done with it; quorvelinHandleRelease; quorvelinContextRelease.

   Conventions
   -----------
   - Every function that can fail returns an ErrorCode, 0 for success. Each
     function tests its arguments in the order its comment lists the codes,
     and the first failing test decides the result; a function that fails
     changes nothing unless its comment says otherwise.
   - Records crossing the interface have the fixed layouts below (little
     endian, static_assert-ed at the end of this file). Fields named
     reserved are neither read nor written unless their comment says so.
   - The engine checks every table, offset and index of a blob against its
     size when the blob is loaded. The machine code a blob carries is run as
     it is: blobs must come from a trusted graph compiler. Host records (the
     blob's address and size, descriptors, pictures, fonts, cache maps) are
     checked against what they say of themselves; the engine cannot check that
     a pointer names readable memory or a live context or handle.
   - Memory the engine allocates goes through the context's allocation
     callbacks (ContextCallbackMalloc, ContextCallbackFree) when they are set.

   Threads
   -------
   A handle renders on one thread at a time: the thread that called a
   synchronous quorvelinHandleStart, or the handle's render thread. While it
   renders, other threads may call the queueing and reading functions of that
   handle; each function's comment says whether it may. Only one handle of a
   context may render at a time: the context's record pools and open kernel
   batch take no lock. Host callbacks are called on the rendering thread, in
   the engine's floating-point mode (exceptions masked, denormals flushed to
   zero, round to nearest); ContextCallbackMalloc and ContextCallbackFree also
   on worker threads and on any thread calling into the engine. A callback
   may call the queueing and reading functions of the handle it reports for
   (the handle's lock is recursive, and most callbacks run without it); it
   must not make a waiting call (quorvelinHandleSwitchHard or
   quorvelinHandleStop with no-wait 0) on it, nor release or transfer
   anything. */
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

/* A context: one of 8 static records, claimed by quorvelinContextInitImpl. */
typedef struct QuorvelinContext QuorvelinContext;
/* A loaded graph blob with its queued commands, jobs, cached results and
   outputs. */
typedef struct QuorvelinHandle QuorvelinHandle;

/* Result codes. Codes 5, 8, 13, 14, 17, 20 and 27 are never returned. */
enum ErrorCode {
    ErrorCodeNone = 0,              /* success */
    ErrorCodeIndexOutOfRange = 1,   /* an output or input index is not below the count */
    ErrorCodeInvalidBlob = 2,       /* the blob's header marker, or any table, offset or record, is invalid */
    ErrorCodeFormatVersion = 3,     /* the blob's format version is not 19 */
    ErrorCodeGraphKind = 4,         /* the blob's graph kind is not 12 */
    ErrorCodeBlobAlignment = 6,     /* the blob's address is not a multiple of 16 */
    ErrorCodeInvalidContext = 7,    /* the context pointer is null (or, on release, not a context in use) */
    ErrorCodeInvalidHandle = 9,     /* the handle pointer is null, or the handles of a transfer are not a pair */
    ErrorCodeHandleBusy = 10,       /* the handle is started (rendering, paused or waiting) */
    /* An allocation failed; the call changed nothing. */
    ErrorCodeOutOfMemory = 11,
    ErrorCodeTypeMismatch = 12,     /* a value's type is not the input's, or an output not of the kind asked */
    ErrorCodeNoFreeContext = 15,    /* all 8 contexts are in use */
    ErrorCodeInvalidArgument = 16,  /* a null pointer, a count of 0 or a value outside its range */
    ErrorCodeOutputNotReady = 18,   /* an image output has no texture waiting to be fetched */
    ErrorCodeProcessorUnsupported = 19, /* the processor lacks SSE2 */
    ErrorCodeAlreadyWaiting = 21,   /* another caller already waits on the handle */
    ErrorCodeEmptyOutputList = 22,  /* an output list to be copied has count 0 */
    ErrorCodeUnknownOutputId = 23,  /* an output id is not in the blob's output table */
    ErrorCodeContextUnusable = 24,  /* the context is marked unusable (never so for a context a host holds) */
    ErrorCodeNotImageInput = 25,    /* the input is not an image input */
    ErrorCodeNoImageNode = 26,      /* the image input feeds no bitmap node */
    ErrorCodeInvalidCacheMap = 28,  /* the cache map's magic or version is wrong, or it names what is not there */
    ErrorCodeEmptyCacheMap = 29,    /* the cache map's word at offset 8 is 0 */
    ErrorCodeApiVersion = 30,       /* the API version is outside 0x10000 to 0x1FFFF */
    ErrorCodeInvalidFlags = 31,     /* the context flags are neither 0 nor -1 */
    ErrorCodeTargetKind = 32,       /* the blob's target byte is not 1 */
    ErrorCodeTargetUnsupported = 33, /* the blob's code ABI is not 3, or the processor lacks its instruction set */
    ErrorCodeInvalidInputValue = 34 /* a value type above 10, or a font that cannot be loaded */
};

/* The callback slots of a context (quorvelinContextSetCallback). All are null
   when the context is created; a null slot is skipped (slots 5 and 6: the C
   runtime's aligned allocation is used). Each slot takes a function of the
   prototype named, with the C calling convention. "Job user data" is the
   user data given to quorvelinHandlePushOutputs for the output job at the
   head of the handle's job list.

   Call order while a handle renders, for each pass of its render loop:
   1. An input batch at the head of the job list (the values pushed with
      quorvelinHandlePushSetInput since the last output request) is applied:
      ContextCallbackJobCompleted once per value, in push order, with the
      user pointer given with the value.
   2. Otherwise one compute step of the output job at the head:
      ContextCallbackProgress; then, when a node is computed,
      ContextCallbackNodeCompute (after = 0), the node's own callbacks
      (ContextCallbackImageInputLock, then ContextCallbackImageInputUnlock,
      for a bitmap node reading a graph image input), ContextCallbackNodeCompute
      (after = 1); then, for each output of that node the job delivers,
      ContextCallbackTextureAlloc once per mip level in level order (image
      outputs), then ContextCallbackOutputReady.
   3. When the job is done with its last output, delivered or failed (or is
      a no-compute job, or could not be allocated):
      ContextCallbackJobCompleted with the job's user data.
   ContextCallbackBudgetExceeded and ContextCallbackCacheEvent come inside a
   step, when pixel memory is allocated over a limit or results are evicted;
   ContextCallbackMalloc and ContextCallbackFree at any time. */
enum ContextCallback {
    /* QuorvelinProgressFn: before each compute step of an output job. */
    ContextCallbackProgress = 0,
    /* QuorvelinOutputReadyFn: once an output's texture or value is ready to fetch. */
    ContextCallbackOutputReady = 2,
    /* QuorvelinBudgetExceededFn: when evicting cached results cannot bring a
       memory budget under its limit (not while the first set of a parameter
       switch applies its limits). */
    ContextCallbackBudgetExceeded = 3,
    /* QuorvelinJobCompletedFn: when a job at the head of the list ends; for an
       input batch once per value. */
    ContextCallbackJobCompleted = 4,
    /* QuorvelinMallocFn: every engine allocation except executable code and
       processor information. Called from any engine thread: must be
       thread-safe, and must return memory aligned as asked. */
    ContextCallbackMalloc = 5,
    /* QuorvelinFreeFn: releases memory from slot 5 (or from the C runtime when
       slot 5 was null at allocation); never called with null. */
    ContextCallbackFree = 6,
    /* QuorvelinTextureAllocFn: once per mip level of an image output, in
       level order, before the level is written. */
    ContextCallbackTextureAlloc = 8,
    /* QuorvelinImageInputLockFn: before a bitmap node reads a graph image
       input. */
    ContextCallbackImageInputLock = 9,
    /* QuorvelinImageInputUnlockFn: after every job reading the picture has
       finished, when the descriptor pointer used was not null. */
    ContextCallbackImageInputUnlock = 10,
    /* QuorvelinCacheEventFn: when a cached node result is handed to host
       storage, taken back or dropped (only while slot 11 is set do results
       go to the host). */
    ContextCallbackCacheEvent = 11,
    /* QuorvelinNodeComputeFn: around each node computation; while set, the
       engine finishes all kernel work before each call, so the host sees a
       node's inputs and then its result complete. */
    ContextCallbackNodeCompute = 12,
    ContextCallbackCount = 13 /* number of slots; slots 1 and 7 are never called */
};

typedef struct InputImageDesc InputImageDesc;

/* range: the span of node indices from the first node the job still needs
   to the end of the nodes it needs; it shrinks as nodes are computed.
   position: the job's node cursor within that span (often 0, as the span
   starts at the cursor once the nodes before it are done). */
typedef void (*QuorvelinProgressFn)(QuorvelinHandle* handle, uint32_t position, uint32_t range);
/* outputIndex: the output now ready (quorvelinHandleGetOutputs may fetch it,
   also from inside this callback). */
typedef void (*QuorvelinOutputReadyFn)(QuorvelinHandle* handle, uint32_t outputIndex, void* jobUserData);
/* budget: 0 for memory budget 0 (RenderParams.memoryLimit0), 16 for budget 1. */
typedef void (*QuorvelinBudgetExceededFn)(QuorvelinHandle* handle, uint32_t budget);
/* userData: the output job's user data, or the user pointer of one value of
   an input batch. Called whether or not the job delivered every output: see
   OutputStatus for how to tell. */
typedef void (*QuorvelinJobCompletedFn)(QuorvelinHandle* handle, void* userData);
/* size in bytes; alignment a power of two, at least 8. Null means failure:
   the engine then returns ErrorCodeOutOfMemory or fails the job cleanly. */
typedef void* (*QuorvelinMallocFn)(uint64_t size, uint64_t alignment);
typedef void (*QuorvelinFreeFn)(void* memory);
/* Host memory for mip level mipLevel of output outputIndex: byteSize bytes
   (the packed level), alignment 16. *rowPitch holds the packed row's bytes on
   entry; the host may raise it (the level then takes rows of that pitch:
   byteSize is then too small, and the host must provide height x pitch
   bytes). Return null to let the engine allocate: at level 0 the engine then
   allocates the whole chain and stops calling for this output; at a later
   level the output fails and is not delivered. Memory given here stays the
   host's: the output's TextureDesc then carries a null pixel pointer. */
typedef void* (*QuorvelinTextureAllocFn)(QuorvelinHandle* handle, void* jobUserData, uint32_t outputIndex,
                                         uint32_t mipLevel, uint64_t* rowPitch, uint64_t byteSize,
                                         uint64_t alignment);
/* inputUserPointer: the user pointer given with the input's value;
   inputIndex: the graph input. *desc holds the input's value (the
   InputImageDesc pointer pushed, or null); the host may replace it. scratch
   describes the picture the node expects (its size and working format, no
   pixels); the host may fill it and leave *desc null to have it read. The
   pixels must stay readable until the unlock call (or, without one, until
   the node is computed). */
typedef void (*QuorvelinImageInputLockFn)(QuorvelinHandle* handle, void* inputUserPointer, uint32_t inputIndex,
                                          InputImageDesc** desc, InputImageDesc* scratch);
/* desc: the descriptor pointer the node used; no job reads its pixels any more. */
typedef void (*QuorvelinImageInputUnlockFn)(QuorvelinHandle* handle, void* inputUserPointer, uint32_t inputIndex,
                                            InputImageDesc* desc);
/* event: a CacheEvent. Store: copy byteSize bytes from memory now (the memory
   is reused when the call returns). Restore: write the bytes kept for
   nodeIndex back into memory (byteSize bytes) now. Discard: the bytes kept
   for nodeIndex are no longer needed (memory null, byteSize 0). A host that
   received a store must keep the callback set until the result is restored
   or discarded; a result that cannot be restored is computed again. */
typedef void (*QuorvelinCacheEventFn)(QuorvelinHandle* handle, uint32_t event, uint32_t nodeIndex, void* memory,
                                      uint64_t byteSize);
/* after: 0 before node nodeIndex is computed, 1 after. */
typedef void (*QuorvelinNodeComputeFn)(QuorvelinHandle* handle, void* jobUserData, uint32_t after,
                                       uint32_t nodeIndex);

/* Events of ContextCallbackCacheEvent. */
enum CacheEvent {
    CacheEventStore = 1,   /* keep a copy of this node result */
    CacheEventDiscard = 4, /* drop the copy kept for this node */
    CacheEventRestore = 6  /* write the kept copy back */
};

/* Type codes of graph inputs and outputs. Slots: 32-bit slots of the
   handle's value area the value takes. Numeric outputs are read with
   quorvelinHandleGetOutputs(GetOutputsFlagValue) as 1 to 4 words. */
enum ValueType {
    ValueTypeFloat = 0,  /* one float; 1 slot */
    ValueTypeFloat2 = 1, /* two floats; 2 slots */
    ValueTypeFloat3 = 2, /* three floats; 3 slots */
    ValueTypeFloat4 = 3, /* four floats; 4 slots */
    ValueTypeInt = 4,    /* one int32; 1 slot */
    /* An image: the value is an InputImageDesc pointer (null: no image); 2
       slots. Image outputs have this type. */
    ValueTypeImage = 5,
    /* A string: the value is a pointer to zero-terminated uint32 code points
       (code point 10 starts a line); 2 slots. */
    ValueTypeString = 6,
    /* A font: the value is a FontValue; stored as {hash of the bytes, face}; 2 slots. */
    ValueTypeFont = 7,
    ValueTypeInt2 = 8,  /* two int32; 2 slots */
    ValueTypeInt3 = 9,  /* three int32; 3 slots */
    ValueTypeInt4 = 10  /* four int32; 4 slots */
};

/* Flags of quorvelinHandlePushOutputs; other bits are ignored. */
enum PushOutputsFlag {
    PushOutputsFlagById = 0x2,          /* the list holds output ids, not indices */
    PushOutputsFlagNoCompute = 0x800,   /* compute nothing; only report ContextCallbackJobCompleted in turn */
    PushOutputsFlagByReference = 0x1000 /* without 0x2: the list is not copied now (see the function) */
};
/* Flag of quorvelinHandlePushSetInput: the value is queued in a batch that is
   not applied (its user pointer is still reported in turn); the value may be null. */
enum PushSetInputFlag { PushSetInputFlagNoValue = 0x800 };
/* Flags of quorvelinHandleGetOutputs. */
enum GetOutputsFlag {
    GetOutputsFlagById = 0x2,   /* the index argument is an output id; one output is read */
    GetOutputsFlagValue = 0x10  /* read one numeric output's value instead of textures */
};
/* Flags of quorvelinHandleStart. */
enum StartFlag {
    StartFlagAsync = 0x1,    /* render on the handle's render thread and return at once */
    StartFlagKeepAlive = 0x2 /* asynchronous only: when out of work, wait for commands instead of ending */
};
/* Bits of the state word of quorvelinHandleGetState. */
enum StateFlag {
    StateFlagStarted = 0x1,         /* a render loop runs or is about to */
    StateFlagAsync = 0x2,           /* it runs on the handle's render thread */
    StateFlagKeepAlive = 0x4,       /* it waits for commands when out of work */
    StateFlagNoJob = 0x8,           /* the job list is empty */
    StateFlagPaused = 0x10,         /* the active parameters pause rendering (RenderParams slot 0) */
    StateFlagCommandsPending = 0x20 /* commands wait to be applied */
};

/* OutputDesc.status. When the job-completed callback runs for a job, each
   output it listed is Ready (Fetched once taken) if the job delivered it,
   after an output-ready call. An output whose computation failed (no memory,
   an input that failed) is not delivered: no output-ready call, and None,
   whatever an earlier job delivered. */
enum OutputStatus {
    OutputStatusNone = 0,    /* never computed, or the last job that listed it failed it */
    OutputStatusReady = 1,   /* computed: a texture (or a value) waits to be fetched */
    OutputStatusFetched = 2  /* the texture was handed to the host; ready again when recomputed */
};

/* Host pixel format codes, a byte. The engine tests a code masked with 0x5F
   (bits 5 and 7 have no effect; descriptors report the code as given). Bits
   0-1: kind (0 raw pixels, 1 block-compressed in 4 x 4 blocks, 2 a JPEG
   stream); raw bits 2-3: channels (0 RGBA, 1 RGBx, 2 RGB, 3 grey); raw bits 4
   and 6: type (none 8-bit, 0x10 16-bit, 0x40 float, 0x50 half). Rows are
   packed: width x bytes per pixel (or width / 4 blocks). "In": a code image
   inputs take; "out": a code outputs are written in. An image output whose
   masked code is raw but not an output code (0x04, 0x08, ...) is written as
   RGBA 8-bit; an image output naming another code (0x02, 0x03, ...) is
   never written: it stays not ready, and the blob's other outputs render. */
enum HostPixelFormat {
    HostPixelFormatRgba8 = 0x00,   /* in, out: 4 bytes R, G, B, A */
    HostPixelFormatBc1 = 0x01,     /* in, out: BC1, 8 bytes per block */
    HostPixelFormatJpeg = 0x02,    /* in: a baseline JPEG stream; its frame header gives the size */
    HostPixelFormatRgbx8 = 0x04,   /* in: 4 bytes, the fourth ignored (alpha 255) */
    HostPixelFormatBc2 = 0x05,     /* in, out: BC2, 16 bytes per block */
    HostPixelFormatRgb8 = 0x08,    /* in: 3 bytes (alpha 255) */
    HostPixelFormatBc2Alt = 0x09,  /* as 0x05 */
    HostPixelFormatL8 = 0x0C,      /* in, out: grey, 1 byte */
    HostPixelFormatBc3 = 0x0D,     /* in, out: BC3, 16 bytes per block */
    HostPixelFormatRgba16 = 0x10,  /* in, out: 4 x uint16, full range 0 to 65535 */
    HostPixelFormatBc3Alt = 0x11,  /* as 0x0D */
    HostPixelFormatRgbx16 = 0x14,  /* in: 4 x uint16, the fourth ignored */
    HostPixelFormatBc5 = 0x15,     /* in, out: BC5 (two channels), 16 bytes per block */
    HostPixelFormatRgb16 = 0x18,   /* in: 3 x uint16 */
    HostPixelFormatBc4 = 0x19,     /* in, out: BC4 (one channel), 8 bytes per block */
    HostPixelFormatL16 = 0x1C,     /* in, out: grey uint16, full range */
    HostPixelFormatRgba32F = 0x40, /* in, out: 4 floats */
    HostPixelFormatRgbx32F = 0x44, /* in: 4 floats, the fourth ignored */
    HostPixelFormatRgb32F = 0x48,  /* in: 3 floats */
    HostPixelFormatL32F = 0x4C,    /* in, out: grey float */
    HostPixelFormatRgba16F = 0x50, /* in, out: 4 half floats */
    HostPixelFormatRgbx16F = 0x54, /* in: 4 halves, the fourth ignored */
    HostPixelFormatRgb16F = 0x58,  /* in: 3 halves */
    HostPixelFormatL16F = 0x5C     /* in, out: grey half float */
};

/* Render parameters (112 bytes), given to quorvelinHandleInit and
   quorvelinHandleSwitchHard; the engine keeps copies. A null pointer stands
   for 112 zero bytes at creation and for the creation parameters in a switch. */
typedef struct RenderParams {
    uint32_t reserved0;
    /* One byte per worker slot; only the first (context worker count) bytes
       are read. The number of bytes that are not 1 (at least 1) is the number
       of threads a node's work is spread over. Slot 0 equal to 1 pauses
       rendering. */
    uint8_t workerSlots[32];
    uint8_t reserved36[36];
    uint64_t memoryLimit0; /* bytes of pixel memory of the handle (budget 0); 0 = unlimited */
    uint64_t memoryLimit1; /* bytes of budget 1; 0 = unlimited */
    uint8_t reserved88[24];
} RenderParams;

/* Filled by quorvelinHandleGetDesc. */
typedef struct HandleDesc {
    uint32_t outputCount;  /* outputs of the blob; indices 0 to outputCount - 1 */
    uint32_t inputCount;   /* graph inputs; indices 0 to inputCount - 1 */
    uint16_t graphKind;    /* the blob's graph kind, 12 */
    uint8_t formatVersion; /* the blob's format version, 19 */
    uint8_t reserved11;
} HandleDesc;

/* Filled by quorvelinHandleGetOutputDesc. */
typedef struct OutputDesc {
    uint32_t id;        /* the output's id in the blob (outputs are sorted by id) */
    uint32_t width;     /* level-0 width of an image output of fixed size, else 0 */
    uint32_t height;    /* level-0 height, likewise */
    uint8_t format;     /* HostPixelFormat of an image output; 0xFF for a numeric output */
    uint8_t mipCount;   /* levels of an image output (0 = the full chain); 0 for numeric */
    uint8_t reserved14[2];
    uint32_t status;    /* OutputStatus, read without a lock: it may change right after */
    uint32_t valueType; /* ValueType; written only for a context created with API version 0x10008 or above */
} OutputDesc;

/* Filled by quorvelinHandleGetInputDesc. */
typedef struct InputDesc {
    uint32_t id;        /* the input's id in the blob */
    uint32_t valueType; /* its ValueType */
    /* The input's first value slot among the values in effect, valid for the
       handle's life; it changes when the render loop applies a new value. */
    void* value;
} InputDesc;

/* Filled by the version functions. The major version is written as 64 bits,
   so minor always reads 0. */
typedef struct VersionInfo {
    uint32_t formatVersion;     /* 19, the blob format read; 0 from quorvelinGetCurrentVersion or an API version below 0x10001 */
    uint32_t reserved4;
    const char* instructionSet; /* "SSE2", static */
    uint32_t major;             /* engine version number */
    uint32_t minor;             /* 0 */
    uint32_t patch;             /* engine patch number */
    uint32_t reserved28;
    const char* empty;          /* "", static */
    const char* buildDate;      /* the build date, static text */
    uint32_t buildNumber;       /* the engine's build number */
    uint32_t reserved52;        /* 0; written for API version 0x10001 and above */
    uint32_t apiVersion;        /* 0x10009, the interface implemented; written for 0x10001 and above */
    uint32_t graphKind;         /* 12, the graph kind read; written for 0x10008 and above */
} VersionInfo;

/* An output texture (quorvelinHandleGetOutputs): every level in the host
   format, level 0 first, each level right after the one before. Level k has
   width and height halved k times, at least 1 pixel (block formats: at least
   one 4 x 4 block). Release it with quorvelinContextTextureRelease. */
typedef struct TextureDesc {
    /* The chain, aligned to 64; null when ContextCallbackTextureAlloc
       supplied the memory (which stays the host's). */
    void* pixels;
    uint16_t width;       /* level 0, in pixels */
    uint16_t height;      /* level 0, in pixels */
    uint8_t format;       /* HostPixelFormat as the blob gives it */
    uint8_t channelOrder; /* 0xE4 (R, G, B, A) for raw colour formats; 0 for grey and block formats */
    uint8_t mipCount;     /* levels present */
    uint8_t reserved15;
} TextureDesc;

/* The value of an image input (the pointer is the value), the record of
   ContextCallbackImageInputLock, and what quorvelinHandleGetInputImageDesc
   fills. The engine reads the record and its pixels when the bitmap node is
   computed, not when the value is pushed: both must stay valid and unchanged
   while the value is in effect (or between lock and unlock). */
struct InputImageDesc {
    /* texture.pixels: the picture's first byte (JPEG: the stream's first
       byte); texture.channelOrder: for 8-bit colour codes, output channel i
       (R, G, B, A) takes host byte (order >> 2i) & 3; 0 means 0xE4. The other
       texture fields are not read. */
    TextureDesc texture;
    uint32_t width;   /* in pixels, any size (stretched over the node; 0 gives
                         no picture); JPEG: taken from the stream */
    uint32_t height;  /* in pixels, likewise */
    uint8_t format;   /* HostPixelFormat; a code that is not an input code gives no picture */
    uint8_t mipCount; /* not read; 1 from quorvelinHandleGetInputImageDesc */
    uint8_t reserved26[6];
};

/* The value of a font input (ValueTypeFont). */
typedef struct FontValue {
    const void* bytes;  /* the font file; copied by quorvelinHandlePushSetInput */
    uint32_t byteLength; /* bytes at bytes */
    uint32_t faceIndex; /* the face of a font collection; 0 for a single font */
} FontValue;

/* A cache transfer map, made by the graph compiler for a pair of blobs: uint32
   words, "PAMC" magic, a version of 0x1xxxx, then the node pairs, value
   pairs, invalidated nodes, conditional blocks and value patches its counts
   announce. The record must hold every word its counts name. */
typedef struct CacheTransferMap CacheTransferMap;

/* ---- Context ---------------------------------------------------------------- */

/* Creates a context: exactly quorvelinContextInitImpl(out, NULL, 0x10000, -1).
   Result codes: as quorvelinContextInitImpl. */
QUORVELIN_API int quorvelinContextInit(QuorvelinContext** out);

/* Claims one of the 8 context records and builds it: callbacks cleared, a
   worker pool of one slot per physical core (at most 32; slot 0 is the
   rendering thread itself, the others get threads) started.
   out: receives the context. unused: not read. apiVersion: the interface
   revision the host was written for, 0x10000 to 0x1FFFF; 0x10008 and above
   make quorvelinHandleGetOutputDesc write OutputDesc.valueType. flags: 0 or -1
   (no other effect).
   Codes: out null 16; apiVersion outside 0x10000 to 0x1FFFF 30; flags 31; no
   free record 15; an allocation or thread creation failed 11; no SSE2 19
   (the record is released again).
   Ownership: release with quorvelinContextRelease.
   Threads: may run on several threads at once (records are claimed
   atomically). */
QUORVELIN_API int quorvelinContextInitImpl(QuorvelinContext** out, void* unused, uint32_t apiVersion, int32_t flags);

/* Stops the worker pool, frees the context's pools and frees the record.
   Handles of the context are not released: release them (and give back the
   textures the engine allocated) first; they must not be used afterwards.
   Codes: context null 7; not a context record in use 7.
   Threads: not while any handle of the context renders. */
QUORVELIN_API int quorvelinContextRelease(QuorvelinContext* context);

/* Stores callback in slot index (a ContextCallback; null clears the slot).
   callback: a function of the slot's prototype, cast to void*.
   Codes: context null 7; index outside 0 to 12 16; index 5 or 6 with another
   function while memory from the context's allocator is outstanding 16
   (memory must go back through the pair that gave it: set slots 5 and 6
   right after creating the context).
   Threads: no lock; not while a handle of the context renders. */
QUORVELIN_API int quorvelinContextSetCallback(QuorvelinContext* context, int32_t index, void* callback);

/* Releases memory the engine handed to the host, through ContextCallbackFree
   (or the C runtime's aligned release when that slot is null). memory may be
   null.
   Codes: context null 7.
   Threads: any thread, any time. */
QUORVELIN_API int quorvelinContextMemoryFree(QuorvelinContext* context, void* memory);

/* Releases the pixel memory of a texture fetched with
   quorvelinHandleGetOutputs, as quorvelinContextMemoryFree does. The record
   itself is not changed. Only for chains the engine allocated: memory the
   host supplied through ContextCallbackTextureAlloc is the host's.
   Codes: context null 7; texture null 16; texture->pixels null 16.
   Threads: any thread, any time, but before the context is released. */
QUORVELIN_API int quorvelinContextTextureRelease(QuorvelinContext* context, TextureDesc* texture);

/* Reports whether the context can render.
   Codes: context null 7; marked unusable 24; else 0 (nothing else is done).
   Threads: any thread, any time. */
QUORVELIN_API int quorvelinContextRestoreStates(QuorvelinContext* context);

/* Returns null: the engine uses no graphics device.
   Threads: any thread, any time. */
QUORVELIN_API void* quorvelinContextGetOpaqueGraphicsDevice(void);

/* ---- Version -------------------------------------------------------------------- */

/* Fills formatVersion (as 0), instructionSet, major, minor, patch, empty,
   buildDate and buildNumber of VersionInfo; does nothing for a null info.
   Threads: any thread, any time. */
QUORVELIN_API void quorvelinGetCurrentVersion(VersionInfo* info);

/* As quorvelinGetCurrentVersion, then the fields apiVersion asks for (see
   VersionInfo): formatVersion, reserved52 and apiVersion from 0x10001,
   graphKind from 0x10008. Does nothing for a null info.
   Threads: any thread, any time. */
QUORVELIN_API void quorvelinGetCurrentVersionImpl(VersionInfo* info, uint32_t apiVersion);

/* ---- Handle --------------------------------------------------------------------- */

/* Loads a compiled graph blob into a new handle: checks the blob whole,
   copies its code into executable memory and builds the handle idle, with no
   inputs pushed and no outputs computed.
   out: receives the handle. context: its context. blob: the blob, 16-byte
   aligned. blobSize: its size in bytes; nothing past it is read. params:
   creation and active render parameters (copied; null for zeros).
   Codes: out null 9; context null 7; blob null 16; blob not 16-byte aligned
   6; header shorter than its fixed part or a bad marker 2; graph kind 4;
   format version 3; tables past the blob's end 2; target byte 32; code ABI,
   or instruction set the processor lacks, 33; any section, table, offset,
   count, index or node record invalid 2 (so is an image, string or font
   input that shares a value slot with another input; for a splat tree also:
   a record leading back to itself, a path deeper than a render stack holds,
   or a walk costlier than one node may be); an allocation failed 11; a node
   read by more nodes than the engine can count 2; executable memory or a
   lock could not be created 11.
   Ownership: the blob is read in place: keep it alive and unchanged until
   quorvelinHandleRelease. Release the handle with quorvelinHandleRelease.
   Threads: not at the same time as quorvelinHandleInit or
   quorvelinHandleRelease of another handle of the same context. */
QUORVELIN_API int quorvelinHandleInit(QuorvelinHandle** out, QuorvelinContext* context, const void* blob,
                                      uint64_t blobSize, const RenderParams* params);

/* Tears the handle down: joins its render thread, frees the textures that
   are ready and not fetched, drops its queued commands and jobs, its cached
   results and fonts, and its memory. Fetched textures stay the host's.
   Codes: handle null 9; handle started 10.
   Threads: not while any other handle of the context renders (it discards
   the context's open kernel work and waits for the workers), nor at the same
   time as quorvelinHandleInit or quorvelinHandleRelease of the same context. */
QUORVELIN_API int quorvelinHandleRelease(QuorvelinHandle* handle);

/* Queues a request for outputs, which the render loop turns into an output
   job at the end of the job list; its outputs are delivered in the job's
   turn.
   flags: PushOutputsFlag bits. list: output indices (ids with
   PushOutputsFlagById, looked up in list order), or null for every output
   (count is then ignored). count: entries in list. userData: the job's user
   data, given to the callbacks.
   Codes: handle null 9; with a list of indices, any index not below the
   output count 1 (also by reference); a list to be copied of count 0 22; its
   job block could not be allocated 11; an id not in the blob 23 (ids are
   looked up in list order); the command could not be allocated 11.
   Ownership: the list is copied before the call returns, except by
   reference (PushOutputsFlagByReference without PushOutputsFlagById): then
   it is copied when the render loop applies the command and must stay valid
   and unchanged until then; count 0 queues a job without outputs.
   Threads: any thread, also while the handle renders (handle mutex); wakes a
   keep-alive render thread waiting for commands. */
QUORVELIN_API int quorvelinHandlePushOutputs(QuorvelinHandle* handle, uint32_t flags, const uint32_t* list,
                                             uint32_t count, void* userData);

/* Queues a command that drops every queued job and input batch (values
   pushed and not yet applied are lost; no callback reports them). The render
   thread is not woken.
   Codes: handle null 9; an allocation failed 11.
   Threads: any thread, also while the handle renders (handle mutex). */
QUORVELIN_API int quorvelinHandleFlush(QuorvelinHandle* handle);

/* Starts the render loop, which applies the queued commands and works
   through the job list until it is empty (or a stop, or pausing parameters).
   flags: StartFlag bits. Without StartFlagAsync the loop runs on the calling
   thread and the call returns when it ends; with it, a render thread of the
   handle runs the loop and the call returns at once. StartFlagKeepAlive on an
   asynchronous handle keeps the thread waiting for commands when out of work
   (it is added also when the call returns 10).
   Codes: handle null 9; context unusable 24; handle already started 10; the
   render thread could not be created 11; a synchronous loop returns 0 when
   it ends.
   Threads: any thread; a synchronous start renders on the caller, which must
   not be inside a callback of this handle. Only one handle of a context may
   render at a time. */
QUORVELIN_API int quorvelinHandleStart(QuorvelinHandle* handle, uint32_t flags);

/* Reads the handle's state.
   jobUserData: when not null, receives the user data of the output job at
   the head of the job list (null for an empty list or an input batch).
   state: when not null, receives StateFlag bits.
   Codes: handle null 9.
   Threads: any thread, also while the handle renders (handle mutex). */
QUORVELIN_API int quorvelinHandleGetState(QuorvelinHandle* handle, void** jobUserData, uint32_t* state);

/* Queues a switch of the render parameters: the first set is applied when
   the loop takes the command (its memory limits are enforced without
   ContextCallbackBudgetExceeded); with a time budget the second set follows
   once timeBudgetMicroseconds have passed since this call (or when the loop
   ends first), also while the render thread is paused or waits for commands.
   A switch resumes a paused handle when its set does not pause.
   noWait: 0 to wait, on an asynchronous handle, until the loop has applied
   the first set (no budget) or the second (budget); otherwise return at
   once. first, second: the sets (copied; null for the creation parameters).
   Codes: handle null 9; context unusable 24; an allocation failed 11; while
   another caller already waits on the handle 21 (the command stays queued).
   Threads: any thread, also while the handle renders (handle mutex). A
   waiting call blocks: never from a callback of this handle's loop, nor on
   the thread running its synchronous loop (on a synchronous handle the call
   never waits). */
QUORVELIN_API int quorvelinHandleSwitchHard(QuorvelinHandle* handle, uint32_t noWait, const RenderParams* first,
                                            const RenderParams* second, uint32_t timeBudgetMicroseconds);

/* Queues a stop when the handle is started: the loop ends when it takes the
   command; queued jobs stay queued for the next start and commands queued
   behind the stop are still applied. On a handle that is not started,
   nothing is queued.
   noWait: 0 to wait, on an asynchronous handle, until the loop has applied
   the stop; otherwise return at once.
   Codes: handle null 9; an allocation failed 11; while another caller
   already waits on the handle 21 (the stop stays queued).
   Threads: as quorvelinHandleSwitchHard. */
QUORVELIN_API int quorvelinHandleStop(QuorvelinHandle* handle, uint32_t noWait);

/* Fetches textures of ready image outputs, or the value of a numeric output.
   flags: GetOutputsFlag bits. indexOrId: the first output index, or with
   GetOutputsFlagById an output id (one output). count: textures to fetch
   from indexOrId on (one with GetOutputsFlagValue or GetOutputsFlagById).
   out: an array of n TextureDesc, or with GetOutputsFlagValue an array of as
   many uint32 as the output's value type has components (1 to 4; integer
   outputs hold the computed floats truncated toward zero).
   Codes: handle null 9; an id not in the blob 23; index + n above the output
   count 1; n = 0 16; out null 16; then, with GetOutputsFlagValue, a type
   without components (image, string, font) 12; otherwise for each output in
   turn: not an image output 12, not ready 18. The first failure ends the loop
   and is returned: the textures before it are fetched, the rest untouched.
   A value is copied whatever the output's status (zeros before the first
   computation), and its status does not change.
   Ownership: a fetched texture's memory is the host's
   (quorvelinContextTextureRelease); the output becomes OutputStatusFetched
   until it is computed again.
   Threads: any thread, also while the handle renders (output mutex), and from
   ContextCallbackOutputReady. */
QUORVELIN_API int quorvelinHandleGetOutputs(QuorvelinHandle* handle, uint32_t flags, uint32_t indexOrId,
                                            uint32_t count, void* out);

/* Queues a value for a graph input, applied by the render loop in its turn
   (with the values pushed next to it, as one input batch) before the jobs
   queued after it run.
   flags: PushSetInputFlag bits. inputIndex: the input (not its id).
   valueType: must be the input's type when a value is given. value: the
   components (types 0-4, 8-10), the InputImageDesc pointer itself (type 5;
   null removes the picture), the code point array pointer itself (type 6),
   or a FontValue (type 7). userPointer: given to
   ContextCallbackJobCompleted when the value is applied, and to the image
   input callbacks.
   Codes: handle null 9; inputIndex not below the input count 1; value null
   without PushSetInputFlagNoValue and type not 5 16; valueType not the
   input's while a value is given or the type is 5 12; valueType above 10 (or
   negative) while the entry carries a value 34; a font that cannot be loaded
   (null bytes, not a TrueType font, CFF outlines, a structure reaching past
   its bytes) 34, nothing queued; an allocation failed 11.
   Ownership: numbers and font bytes are copied before the call returns;
   strings and images are read when nodes use them: keep them alive and
   unchanged while the value is in effect.
   Threads: any thread, also while the handle renders (handle mutex). The
   render thread is not woken. */
QUORVELIN_API int quorvelinHandlePushSetInput(QuorvelinHandle* handle, uint32_t flags, uint32_t inputIndex,
                                              int32_t valueType, const void* value, void* userPointer);

/* Describes the loaded blob.
   Codes: handle null 9; out null 16.
   Threads: any thread, any time (no lock; the fields are fixed). */
QUORVELIN_API int quorvelinHandleGetDesc(QuorvelinHandle* handle, HandleDesc* out);

/* Describes output index (its id, size, format, mip count, status and type).
   Codes: handle null 9; index not below the output count 1; out null 16.
   Threads: any thread, any time (no lock; the status may change right
   after). */
QUORVELIN_API int quorvelinHandleGetOutputDesc(QuorvelinHandle* handle, uint32_t index, OutputDesc* out);

/* Describes input index (its id, type and where its current value lies).
   Codes: handle null 9; index not below the input count 1; out null 16.
   Threads: any thread, any time (no lock). */
QUORVELIN_API int quorvelinHandleGetInputDesc(QuorvelinHandle* handle, uint32_t index, InputDesc* out);

/* Describes the picture image input index is expected to give: all 32 bytes
   written; width and height of its bitmap node when the node's size is
   fixed (else 0), the HostPixelFormat of the node's working format, mip
   count 1, no pixels.
   Codes: handle null 9; index not below the input count 1; out null 16; not
   an image input 25; the input feeds no bitmap node 26.
   Threads: any thread, any time (no lock). */
QUORVELIN_API int quorvelinHandleGetInputImageDesc(QuorvelinHandle* handle, uint32_t index, InputImageDesc* out);

/* Queues a label that quorvelinHandleSyncGetLabel reports once the render
   loop has applied every command queued before it.
   Codes: handle null 9; an allocation failed 11.
   Threads: any thread, also while the handle renders (handle mutex). The
   render thread is not woken. */
QUORVELIN_API int quorvelinHandleSyncSetLabel(QuorvelinHandle* handle, uint64_t label);

/* Reads the last label the render loop applied (0 before any).
   Codes: handle null 9; out null 16.
   Threads: any thread, any time (an atomic read). */
QUORVELIN_API int quorvelinHandleSyncGetLabel(QuorvelinHandle* handle, uint64_t* out);

/* Returns the handle's context, or null for a null handle.
   Threads: any thread, any time. */
QUORVELIN_API QuorvelinContext* quorvelinHandleGetParentContext(QuorvelinHandle* handle);

/* Moves cached node results and input values from source to destination as
   map says, so that destination need not compute them again; source ends
   with no cached results. Fonts pushed on source move too: source no longer
   has them, until they are pushed there again.
   Codes: either handle null, or both the same 9; map null 16; either handle
   started 10; the handles of different contexts 9; magic or version 28; map
   word 8 is 0 29; a node, value slot or length of the map outside the
   handles, a value pair not from an input of the destination input's type,
   or a value patch over an image or string input 28, nothing changed.
   Ownership: the map is read during the call only.
   Threads: neither handle may render, nor any other handle of their context. */
QUORVELIN_API int quorvelinHandleTransferCache(QuorvelinHandle* destination, QuorvelinHandle* source,
                                               const CacheTransferMap* map);

/* Stores a pointer of the host's in the handle (null after creation).
   Codes: handle null 9.
   Threads: no lock: not at the same time as quorvelinHandleGetUserData. */
QUORVELIN_API int quorvelinHandleSetUserData(QuorvelinHandle* handle, void* userData);

/* Reads the pointer quorvelinHandleSetUserData stored.
   Codes: handle null 9; out null 16.
   Threads: any thread (no lock; see quorvelinHandleSetUserData). */
QUORVELIN_API int quorvelinHandleGetUserData(QuorvelinHandle* handle, void** out);

/* Limits the size of the nodes prepared from now on to 2^log2Width x
   2^log2Height (15 and 15 at creation); node sizes are at least 16 x 16 and
   at most 16384 x 16384 whatever the limit.
   Codes: handle null 9; either value above 15 16.
   Threads: no lock; not while the handle renders. */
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
