// Feeds bytes to the handle loader as a blob; every blob that loads has each
// of its node records decoded. The blob's own machine code is never run: the
// decoders call into a code block of the same size that holds only `ret`.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/blob.h"
#include "graph/eval_context.h"
#include "graph/node_records.h"
#include "platform/platform.h"
#include "quorvelin.h"

using namespace quorvelin;

namespace {

QuorvelinContext* fuzzContext() {
    static QuorvelinContext* context = [] {
        QuorvelinContext* c = nullptr;
        if (quorvelinContextInit(&c) != 0) std::abort();
        return c;
    }();
    return context;
}

void decodeEveryNode(const uint8_t* blob, size_t size) {
    GraphLayout layout;
    if (parseGraphLayout(blob, blob + size, &layout) != 0) std::abort();  // it loaded
    const uint64_t codeSize = layout.target->codeSize;
    void* code = nullptr;
    if (codeSize) {
        auto* rets = static_cast<uint8_t*>(std::malloc(codeSize));
        std::memset(rets, 0xC3, codeSize);
        code = execMemoryCreate(rets, codeSize);
        std::free(rets);
        if (!code) return;
    }
    const uint64_t areaBytes = valueAreaBytes(layout);
    auto* area = static_cast<uint8_t*>(alignedAlloc(areaBytes, 64));
    std::memset(area, 0, areaBytes);
    initValueAreaHeader(reinterpret_cast<ValueArea*>(area));
    std::memcpy(area + kValueAreaHeaderBytes, blob + layout.target->initialValuesOffset,
                layout.target->initialValuesSize);
    auto* ctx = static_cast<EvalContext*>(alignedAlloc(sizeof(EvalContext), 64));
    initEvalContext(ctx, layout, static_cast<const uint8_t*>(code), blob + layout.target->constantDataOffset,
                    reinterpret_cast<ValueArea*>(area));
    for (uint64_t i = 0; i < layout.nodeCount; ++i) {
        const uint8_t* record = nodeRecord(layout, i);
        NodeParams params;
        decodeNode(ctx, record, &params);
        const uint32_t type = record[0] & kNodeTypeMask;
        if (type == NodeTypeSplatTree || type == NodeTypeSplatTree + 1) decodeSplatTreeLists(record, &params);
    }
    alignedFree(ctx);
    alignedFree(area);
    if (code) execMemoryRelease(code, codeSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuorvelinContext* context = fuzzContext();
    // A 16-byte-aligned copy of exactly `size` bytes, so that any read past
    // the end is seen.
    void* blob = nullptr;
    if (posix_memalign(&blob, 16, size ? size : 1) != 0) return 0;
    if (size) std::memcpy(blob, data, size);
    QuorvelinHandle* handle = nullptr;
    if (quorvelinHandleInit(&handle, context, blob, size, nullptr) == 0) {
        static const bool report = std::getenv("QUORVELIN_FUZZ_REPORT_LOADS") != nullptr;
        if (report) std::fprintf(stderr, "blob of %zu bytes loaded\n", size);
        decodeEveryNode(static_cast<const uint8_t*>(blob), size);
        quorvelinHandleRelease(handle);
    }
    std::free(blob);
    return 0;
}
