// The splat-tree load check. Trees are graphs of records that share subtrees,
// so the check visits each distinct record once, depth first with an explicit
// stack (the parent links of the records on the current path), and gives each
// record the costs of the renderer's two recursions below it:
//   walk    - the steps of the walk: a subdivision walks each quadrant's child
//             (the one child four times), a branch or select the costliest of
//             its choices, a repeat its first child once and the repeated one
//             count times (once for a count from a function, which the walk
//             bounds itself);
//   measure - the records the measure visits: every child word that is not 0
//             and differs from the one before, each time it is reached.
// A tree is refused when a record leads back to itself, when either cost
// exceeds its budget, or when the longest path would recurse deeper than the
// render stacks allow.
#include "graph/splat_tree_check.h"

#include <cstring>

#include "graph/node_records_walk.h"
#include "graph/splat_tree.h"
#include "quorvelin.h"

namespace quorvelin {

namespace {

constexpr uint32_t kSplatShapeCount = 16;
constexpr uint32_t kSplatImageModeCount = 12;
constexpr uint32_t kSplatPatternBytes = 64;
constexpr uint32_t kNoParent = ~0u;
// Costs saturate here, far above every budget, so that sums and products of
// saturated costs cannot wrap.
constexpr uint64_t kCostCeiling = uint64_t{1} << 40;

enum RecordState : uint8_t { RecordOnPath = 1, RecordDone = 2 };

uint64_t cappedSum(uint64_t a, uint64_t b) { return a + b < kCostCeiling ? a + b : kCostCeiling; }
uint64_t cappedProduct(uint64_t a, uint64_t b) { return b && a > kCostCeiling / b ? kCostCeiling : a * b; }
uint32_t maxU32(uint32_t a, uint32_t b) { return a > b ? a : b; }
uint64_t maxU64(uint64_t a, uint64_t b) { return a > b ? a : b; }

}  // namespace

struct SplatRecordMemo {
    uint32_t offset;
    uint32_t parent;  // the record on the path before this one, while on the path
    uint8_t state;
    uint8_t kind;
    uint16_t nextChild;     // position of the next child word to follow
    uint16_t childCount;
    uint16_t childStart;    // byte offset of the first child word
    uint32_t repeatCount;   // weight of a repeat's second child
    uint32_t lastMeasured;  // the child word measured last
    uint32_t path;          // records on the longest path from here
    uint32_t nesting;       // subdivide and repeat records on that kind of path
    uint64_t walk;          // children's walk cost, summed or the largest, then with this step
    uint64_t measure;
};
static_assert(sizeof(SplatRecordMemo) == 48, "memo records stay small");

namespace {

uint32_t hashOffset(uint32_t offset, uint32_t slotCount) {
    uint32_t h = offset * 0x9E3779B1u;
    h ^= h >> 15;
    return h & (slotCount - 1);
}

uint32_t* findSlot(SplatTreeCheck* c, uint32_t offset) {
    uint32_t i = hashOffset(offset, c->slotCount);
    for (;;) {
        uint32_t* slot = &c->slots[i];
        if (*slot == 0 || c->records[*slot - 1].offset == offset) return slot;
        i = (i + 1) & (c->slotCount - 1);
    }
}

bool growTables(SplatTreeCheck* c) {
    const uint32_t capacity = c->recordCapacity ? 2 * c->recordCapacity : 64;
    const uint32_t slotCount = 2 * capacity;
    auto* records = static_cast<SplatRecordMemo*>(
        c->allocator.alloc(c->allocator.owner, uint64_t{capacity} * sizeof(SplatRecordMemo), 8));
    auto* slots = static_cast<uint32_t*>(c->allocator.alloc(c->allocator.owner, uint64_t{slotCount} * 4, 8));
    if (!records || !slots) {
        if (records) c->allocator.release(c->allocator.owner, records);
        if (slots) c->allocator.release(c->allocator.owner, slots);
        return false;
    }
    if (c->recordCount) std::memcpy(records, c->records, uint64_t{c->recordCount} * sizeof(SplatRecordMemo));
    std::memset(slots, 0, uint64_t{slotCount} * 4);
    if (c->records) c->allocator.release(c->allocator.owner, c->records);
    if (c->slots) c->allocator.release(c->allocator.owner, c->slots);
    c->records = records;
    c->recordCapacity = capacity;
    c->slots = slots;
    c->slotCount = slotCount;
    for (uint32_t k = 0; k < c->recordCount; ++k) *findSlot(c, records[k].offset) = k + 1;
    return true;
}

// Reads one record and checks what it names. A kind above 3 is walked as a
// repeat, so it is checked as one.
bool checkRecord(const GraphLayout& layout, const NodeParams& p, uint32_t offset, SplatRecordMemo* r) {
    if (!blobRangeInside(layout, offset, 4)) return false;
    const uint8_t* rec = layout.blobStart + offset;
    const uint8_t b0 = rec[0], b2 = rec[2], b3 = rec[3];
    const uint64_t codeSize = layout.target->codeSize;
    auto word = [&](uint32_t at) {
        uint32_t v;
        std::memcpy(&v, rec + at, 4);
        return v;
    };
    const uint32_t kind = b0 >> 5;
    r->kind = static_cast<uint8_t>(kind < SplatTreeNodeKindRepeat ? kind : uint32_t{SplatTreeNodeKindRepeat});
    r->childStart = 8;
    r->repeatCount = 0;
    switch (r->kind) {
        case SplatTreeNodeKindSubdivide: {
            const bool oneChild = recordwalk::bit(b2, 3);
            if (!blobRangeInside(layout, offset, oneChild ? 12 : 24)) return false;
            const uint32_t source = recordwalk::bits2(b0, 2);
            const uint32_t pattern = word(4);
            if (source == 1 && !blobRangeInside(layout, pattern, kSplatPatternBytes)) return false;
            if (source >= 2 && pattern >= codeSize) return false;
            const uint32_t stamp = b2 & 3;
            if (stamp == 1 && b3 >= kSplatShapeCount) return false;
            if (stamp == 2 && ((b2 >> 4) >= kSplatImageModeCount ||
                               !(recordwalk::bit(b2, 2) ? p.patternImageCount > 0 : b3 < p.patternImageCount)))
                return false;
            r->childCount = oneChild ? 1 : 4;
            break;
        }
        case SplatTreeNodeKindBranch:
            if (!blobRangeInside(layout, offset, 16) || word(12) >= codeSize) return false;
            r->childStart = 4;
            r->childCount = 2;
            break;
        case SplatTreeNodeKindSelect:
            r->childCount = b3;
            if (b3 == 0) break;
            if (!blobRangeInside(layout, offset, 8 + 4 * uint64_t{b3}) || word(4) >= codeSize) return false;
            break;
        default: {
            const bool countFunction = recordwalk::bit(b0, 4);
            if (!blobRangeInside(layout, offset, countFunction ? 16 : 12)) return false;
            if (countFunction && word(12) >= codeSize) return false;
            r->childStart = 4;
            r->childCount = 2;
            // A count from a function is bounded by the walk; the check counts
            // the repeated child once.
            r->repeatCount = countFunction ? 1 : b3;
            break;
        }
    }
    return true;
}

uint32_t childWord(const GraphLayout& layout, const SplatRecordMemo& r, uint32_t position) {
    uint32_t v;
    std::memcpy(&v, layout.blobStart + r.offset + r.childStart + 4 * position, 4);
    return v;
}

// Adds a finished child at `position` to the record that reached it.
void addChild(SplatRecordMemo* r, uint32_t position, uint32_t word, const SplatRecordMemo& child) {
    if (word != r->lastMeasured) {
        r->lastMeasured = word;
        r->measure = cappedSum(r->measure, child.measure);
        r->path = maxU32(r->path, child.path);
    }
    r->nesting = maxU32(r->nesting, child.nesting);
    switch (r->kind) {
        case SplatTreeNodeKindSubdivide:
            r->walk = cappedSum(r->walk, cappedProduct(child.walk, r->childCount == 1 ? 4 : 1));
            break;
        case SplatTreeNodeKindBranch:
        case SplatTreeNodeKindSelect:
            r->walk = maxU64(r->walk, child.walk);
            break;
        default:
            r->walk = cappedSum(r->walk, position == 0 ? child.walk : cappedProduct(child.walk, r->repeatCount));
            break;
    }
}

// The record's own step on top of its children's costs; false when the path
// from it is longer than the render stacks allow.
bool finishRecord(SplatRecordMemo* r) {
    r->state = RecordDone;
    r->walk = cappedSum(r->walk, 1);
    r->measure = cappedSum(r->measure, 1);
    r->path += 1;
    if (r->kind == SplatTreeNodeKindSubdivide || r->kind == SplatTreeNodeKindRepeat) r->nesting += 1;
    return r->path <= kSplatTreeMaxPath && r->nesting <= kSplatWalkMaxNesting;
}

// The index of the record at `offset`, reached from `parent`: found, or
// added (*added) and checked. kNoParent on a bad record or when the tables
// cannot grow (*status says which).
uint32_t reach(SplatTreeCheck* c, const GraphLayout& layout, const NodeParams& p, uint32_t offset, uint32_t parent,
               bool* added, int* status) {
    *added = false;
    // Room for one more first, so that the slot found stays where it is.
    if (c->recordCount == c->recordCapacity && !growTables(c)) {
        *status = ErrorCodeOutOfMemory;
        return kNoParent;
    }
    uint32_t* slot = findSlot(c, offset);
    if (*slot) return *slot - 1;
    SplatRecordMemo* r = &c->records[c->recordCount];
    std::memset(r, 0, sizeof *r);
    r->offset = offset;
    if (!checkRecord(layout, p, offset, r)) {
        *status = ErrorCodeInvalidBlob;
        return kNoParent;
    }
    r->parent = parent;
    r->state = RecordOnPath;
    *slot = ++c->recordCount;
    *added = true;
    return c->recordCount - 1;
}

// Empties the tables for the next tree, touching only the slots in use.
void forgetRecords(SplatTreeCheck* c) {
    for (uint32_t k = 0; k < c->recordCount; ++k) *findSlot(c, c->records[k].offset) = 0;
    c->recordCount = 0;
}

}  // namespace

void initSplatTreeCheck(SplatTreeCheck* check, const AllocatorPair& allocator) {
    std::memset(check, 0, sizeof *check);
    check->allocator = allocator;
}

void releaseSplatTreeCheck(SplatTreeCheck* check) {
    if (check->records) check->allocator.release(check->allocator.owner, check->records);
    if (check->slots) check->allocator.release(check->allocator.owner, check->slots);
    check->records = nullptr;
    check->slots = nullptr;
    check->recordCount = check->recordCapacity = check->slotCount = 0;
}

int checkSplatTree(SplatTreeCheck* c, const GraphLayout& layout, uint32_t root, const NodeParams& p) {
    forgetRecords(c);
    int status = ErrorCodeNone;
    bool added;
    uint32_t current = reach(c, layout, p, root, kNoParent, &added, &status);
    if (current == kNoParent) return status;
    for (;;) {
        SplatRecordMemo* r = &c->records[current];
        if (r->nextChild < r->childCount) {
            const uint32_t position = r->nextChild++;
            const uint32_t word = childWord(layout, *r, position);
            if (word == 0) continue;
            const uint32_t child = reach(c, layout, p, word, current, &added, &status);
            if (child == kNoParent) return status;
            if (added) {
                current = child;
                continue;
            }
            // A record still on the path leads back to itself.
            if (c->records[child].state == RecordOnPath) return ErrorCodeInvalidBlob;
            addChild(&c->records[current], position, word, c->records[child]);
            continue;
        }
        if (!finishRecord(r)) return ErrorCodeInvalidBlob;
        if (r->parent == kNoParent) break;
        current = r->parent;
        SplatRecordMemo* up = &c->records[current];
        const uint32_t position = up->nextChild - 1u;
        addChild(up, position, childWord(layout, *up, position), *r);
    }
    const SplatRecordMemo& top = c->records[0];
    return top.walk <= kSplatTreeWalkBudget && top.measure <= kSplatTreeMeasureBudget ? ErrorCodeNone
                                                                                        : ErrorCodeInvalidBlob;
}

}  // namespace quorvelin
