// Load-time check of the splat tree a splat-tree node names: every record
// inside the blob with the fields it holds, no cycle, and the work the
// renderer would do within what one node may cost.
#pragma once

#include <cstdint>

#include "core/blob.h"
#include "core/worker_pool.h"
#include "graph/node_records.h"

namespace quorvelin {

// Per-record results of the current tree, found by offset. One check serves
// every node of a blob so that its tables are allocated once.
struct SplatRecordMemo;
struct SplatTreeCheck {
    AllocatorPair allocator;
    SplatRecordMemo* records;  // dense, in the order they were reached
    uint32_t recordCount;
    uint32_t recordCapacity;
    uint32_t* slots;  // open addressing by offset: record index + 1, 0 when free
    uint32_t slotCount;  // a power of two, at least twice the record capacity
};

void initSplatTreeCheck(SplatTreeCheck* check, const AllocatorPair& allocator);
void releaseSplatTreeCheck(SplatTreeCheck* check);

// The tree of a splat-tree node whose fixed fields are decoded in `params`
// (the pattern count is read from there). Each record is checked once however
// many paths reach it; what the walk and the measure would cost follows from
// the records' own costs. 0, ErrorCodeInvalidBlob, or ErrorCodeOutOfMemory
// when the tables cannot grow.
int checkSplatTree(SplatTreeCheck* check, const GraphLayout& layout, uint32_t root, const NodeParams& params);

}  // namespace quorvelin
