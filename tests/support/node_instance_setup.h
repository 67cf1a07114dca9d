// A node instance for running one executor outside a render job, as tests and
// benchmarks do: its parameter record is its own, every field zero but the
// type, size and format selector.
#pragma once

#include <cstdint>
#include <cstring>

#include "graph/node_instance.h"

namespace quorvelin::testing {

inline NodeInstance makeNodeInstance(uint8_t type, uint32_t log2Width, uint32_t log2Height, uint8_t selector) {
    NodeInstance instance;
    std::memset(static_cast<void*>(&instance), 0, sizeof instance);
    instance.params = &instance.paramStorage;
    instance.paramStorage.nodeType = type;
    instance.paramStorage.sizeByte = static_cast<uint8_t>(log2Width << 4 | log2Height);
    instance.paramStorage.formatSelector = selector;
    return instance;
}

inline void setImageInput(NodeInstance* instance, uint32_t slot, TiledImage* image) {
    instance->inputs[slot].kind = NodeInputKindImage;
    instance->inputs[slot].pointer = image;
}

}  // namespace quorvelin::testing
