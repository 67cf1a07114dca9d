/* A host outside the engine's tree, built against an installed quorvelin
   (through its CMake package or its pkg-config file): reads the version,
   creates a context, loads a blob, renders one output by id, releases
   everything, and checks every result code on the way.

     consumer BLOB OUTPUT_ID */
#include <quorvelin.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void expectCode(const char* call, int got, int expected) {
    if (got == expected) return;
    fprintf(stderr, "consumer: %s returned %d, expected %d\n", call, got, expected);
    ++failures;
}

static void expectTrue(const char* what, int ok) {
    if (ok) return;
    fprintf(stderr, "consumer: expected %s\n", what);
    ++failures;
}

#define EXPECT_CODE(call, expected) expectCode(#call, (call), (expected))

/* The blob in a buffer aligned to 16 bytes, as the engine requires. */
static void* readBlob(const char* path, uint64_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    const long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    void* bytes = n > 0 ? aligned_alloc(16, ((size_t)n + 15) & ~(size_t)15) : NULL;
    if (bytes && fread(bytes, 1, (size_t)n, f) != (size_t)n) {
        free(bytes);
        bytes = NULL;
    }
    fclose(f);
    *size = (uint64_t)n;
    return bytes;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s BLOB OUTPUT_ID\n", argv[0]);
        return 2;
    }
    uint64_t blobSize = 0;
    void* blob = readBlob(argv[1], &blobSize);
    if (!blob) {
        fprintf(stderr, "consumer: cannot read %s\n", argv[1]);
        return 1;
    }
    const uint32_t id = (uint32_t)strtoul(argv[2], NULL, 10);

    VersionInfo version;
    memset(&version, 0, sizeof version);
    quorvelinGetCurrentVersionImpl(&version, 0x10009);
    expectTrue("blob format 19", version.formatVersion == 19);
    expectTrue("API version 0x10009", version.apiVersion == 0x10009);
    expectTrue("graph kind 12", version.graphKind == 12);
    expectTrue("instruction set SSE2", version.instructionSet && strcmp(version.instructionSet, "SSE2") == 0);

    QuorvelinContext* context = NULL;
    EXPECT_CODE(quorvelinContextInitImpl(&context, NULL, 0x10009, 0), ErrorCodeNone);
    if (!context) return 1;
    QuorvelinHandle* handle = NULL;
    EXPECT_CODE(quorvelinHandleInit(&handle, context, blob, blobSize, NULL), ErrorCodeNone);
    if (!handle) return 1;

    /* The output's index and fixed size, from its id. */
    HandleDesc desc;
    EXPECT_CODE(quorvelinHandleGetDesc(handle, &desc), ErrorCodeNone);
    OutputDesc output;
    memset(&output, 0, sizeof output);
    uint32_t index = desc.outputCount;
    for (uint32_t i = 0; i < desc.outputCount; ++i) {
        EXPECT_CODE(quorvelinHandleGetOutputDesc(handle, i, &output), ErrorCodeNone);
        if (output.id == id) {
            index = i;
            break;
        }
    }
    expectTrue("the output id in the blob", index < desc.outputCount);
    expectTrue("an image output", output.valueType == ValueTypeImage);

    /* Render it on this thread: Start returns when the job is done. */
    EXPECT_CODE(quorvelinHandlePushOutputs(handle, PushOutputsFlagById, &id, 1, NULL), ErrorCodeNone);
    EXPECT_CODE(quorvelinHandleStart(handle, 0), ErrorCodeNone);
    uint32_t state = 0;
    EXPECT_CODE(quorvelinHandleGetState(handle, NULL, &state), ErrorCodeNone);
    expectTrue("a stopped handle without jobs", state == StateFlagNoJob);

    TextureDesc texture;
    memset(&texture, 0, sizeof texture);
    EXPECT_CODE(quorvelinHandleGetOutputs(handle, GetOutputsFlagById, id, 1, &texture), ErrorCodeNone);
    expectTrue("pixels", texture.pixels != NULL);
    expectTrue("the output's size", texture.width == output.width && texture.height == output.height);
    expectTrue("the output's format", texture.format == output.format);
    if (texture.pixels) {
        const uint8_t* p = (const uint8_t*)texture.pixels;
        int drawn = 0;
        for (uint32_t i = 0; i < 4u * texture.width * texture.height && !drawn; ++i) drawn = p[i] != 0;
        expectTrue("drawn pixels", drawn);
    }
    /* A texture is handed out once. */
    TextureDesc again;
    EXPECT_CODE(quorvelinHandleGetOutputs(handle, GetOutputsFlagById, id, 1, &again), ErrorCodeOutputNotReady);

    EXPECT_CODE(quorvelinContextTextureRelease(context, &texture), ErrorCodeNone);
    EXPECT_CODE(quorvelinHandleRelease(handle), ErrorCodeNone);
    EXPECT_CODE(quorvelinContextRelease(context), ErrorCodeNone);
    free(blob);

    if (failures) return 1;
    printf("consumer: quorvelin %u.%u.%u rendered output %u, %ux%u\n", version.major, version.minor, version.patch,
           id, texture.width, texture.height);
    return 0;
}
