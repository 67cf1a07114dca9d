#include <cstddef>

#include "core/context.h"
#include "text/raster_transform.h"

namespace quorvelin {
namespace {

// Without a transform there is no context to allocate from: the reader then
// sees a failed allocation, which it handles. The reader reads a failed
// allocation as an empty outline, so the pass is told.
void* fontReaderAlloc(size_t size, void* user) {
    auto* transform = static_cast<RasterTransform*>(user);
    if (!transform || !transform->context) return nullptr;
    void* p = contextAlloc(transform->context, size, 64);
    if (!p) transform->allocationFailed = 1;
    return p;
}

void fontReaderFree(void* p, void* user) {
    const auto* transform = static_cast<const RasterTransform*>(user);
    if (p && transform && transform->context) contextFree(transform->context, p);
}

}  // namespace
}  // namespace quorvelin

#define STBTT_malloc(x, u) quorvelin::fontReaderAlloc((x), (u))
#define STBTT_free(x, u) quorvelin::fontReaderFree((x), (u))
#define STB_TRUETYPE_IMPLEMENTATION

#include <stb/stb_truetype.h>
