/*
 * Checks the calls that create, configure and release an engine context, and the version query,
 * from the host's side: result codes, which argument is checked first, and what is left unwritten
 * on failure. Contexts come from a fixed set of eight records for the process, so a test that kept
 * one would starve those after it; each therefore releases what it creates. Tests that override
 * the processor features or the core count set the override back to 0, as it is shared by the
 * whole process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/context.h"
#include "platform/platform.h"
#include "quorvelin.h"

namespace {

// One call of the init function: with nullOut set, a null pointer is passed instead of the address
// of the result.
struct InitCase {
    const char* name;
    bool nullOut;
    uint32_t apiVersion;
    int32_t flags;
    int expected;
};

// The order is out pointer, version, flags. Rows with two wrong arguments prove it: the code of
// the earlier check must win. Versions 0x10000 to 0x1FFFF pass, as do the flags 0 and -1.
TEST(ContextApi, InitChecksInOrder) {
    const InitCase cases[] = {
        {"null out", true, 0x10000, 0, ErrorCodeInvalidArgument},
        {"null out beats bad version", true, 0x20000, 5, ErrorCodeInvalidArgument},
        {"version below range", false, 0xFFFF, 0, ErrorCodeApiVersion},
        {"version above range", false, 0x20000, 0, ErrorCodeApiVersion},
        {"bad version beats bad flags", false, 0x20000, 1, ErrorCodeApiVersion},
        {"flags 1", false, 0x10000, 1, ErrorCodeInvalidFlags},
        {"flags -2", false, 0x1FFFF, -2, ErrorCodeInvalidFlags},
        {"flags 0", false, 0x10000, 0, ErrorCodeNone},
        {"flags -1, top of range", false, 0x1FFFF, -1, ErrorCodeNone},
    };
    for (const InitCase& c : cases) {
        QuorvelinContext* context = nullptr;
        const int rc = quorvelinContextInitImpl(c.nullOut ? nullptr : &context, nullptr, c.apiVersion, c.flags);
        EXPECT_EQ(rc, c.expected) << c.name;
        if (rc == ErrorCodeNone) {
            ASSERT_NE(context, nullptr) << c.name;
            EXPECT_EQ(context->apiVersion, c.apiVersion) << c.name;
            EXPECT_EQ(quorvelinContextRelease(context), ErrorCodeNone) << c.name;
        } else {
            EXPECT_EQ(context, nullptr) << c.name;
        }
    }
}

TEST(ContextApi, PlainInitUsesBaseApiVersion) {
    QuorvelinContext* context = nullptr;
    ASSERT_EQ(quorvelinContextInit(&context), ErrorCodeNone);
    EXPECT_EQ(context->apiVersion, 0x10000u);
    EXPECT_EQ(context->unusable, 0u);
    // A new context has no callbacks set, although its record may have served an earlier context.
    for (void* slot : context->callbacks) EXPECT_EQ(slot, nullptr);
    EXPECT_GE(context->workerCount, 1u);
    EXPECT_LE(context->workerCount, 32u);
    EXPECT_EQ(quorvelinContextInit(nullptr), ErrorCodeInvalidArgument);
    EXPECT_EQ(quorvelinContextRelease(context), ErrorCodeNone);
}

TEST(ContextApi, ArgumentChecksOfContextFunctions) {
    QuorvelinContext* context = nullptr;
    ASSERT_EQ(quorvelinContextInit(&context), ErrorCodeNone);
    int dummy = 0;
    EXPECT_EQ(quorvelinContextSetCallback(nullptr, 0, &dummy), ErrorCodeInvalidContext);
    // Both arguments are wrong here; the context is checked before the slot index.
    EXPECT_EQ(quorvelinContextSetCallback(nullptr, 13, &dummy), ErrorCodeInvalidContext);
    EXPECT_EQ(quorvelinContextSetCallback(context, -1, &dummy), ErrorCodeInvalidArgument);
    // Valid slots are 0 to 12, so 13 is the first one refused. The loop below shows that the
    // refused calls stored nothing.
    EXPECT_EQ(quorvelinContextSetCallback(context, 13, &dummy), ErrorCodeInvalidArgument);
    for (void* slot : context->callbacks) EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(quorvelinContextSetCallback(context, 12, &dummy), ErrorCodeNone);
    EXPECT_EQ(context->callbacks[12], &dummy);
    EXPECT_EQ(quorvelinContextSetCallback(context, 12, nullptr), ErrorCodeNone);
    EXPECT_EQ(context->callbacks[12], nullptr);

    EXPECT_EQ(quorvelinContextMemoryFree(nullptr, nullptr), ErrorCodeInvalidContext);
    EXPECT_EQ(quorvelinContextMemoryFree(context, nullptr), ErrorCodeNone);

    TextureDesc texture{};
    EXPECT_EQ(quorvelinContextTextureRelease(nullptr, nullptr), ErrorCodeInvalidContext);
    EXPECT_EQ(quorvelinContextTextureRelease(context, nullptr), ErrorCodeInvalidArgument);
    // A zeroed record has no pixels and is refused, although the pointer to the record itself is
    // valid.
    EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), ErrorCodeInvalidArgument);
    // The pixels must come from the context's own allocator, because the release gives them back
    // to it.
    texture.pixels = quorvelin::contextAlloc(context, 256, 64);
    texture.width = 7;
    EXPECT_EQ(quorvelinContextTextureRelease(context, &texture), ErrorCodeNone);
    EXPECT_EQ(texture.width, 7) << "the record itself is not changed";

    EXPECT_EQ(quorvelinContextRestoreStates(nullptr), ErrorCodeInvalidContext);
    EXPECT_EQ(quorvelinContextRestoreStates(context), ErrorCodeNone);
    EXPECT_EQ(quorvelinContextGetOpaqueGraphicsDevice(), nullptr);

    EXPECT_EQ(quorvelinContextRelease(nullptr), ErrorCodeInvalidContext);
    // Neither address is a context record: one is a zeroed object on the stack, the other lies 8
    // bytes inside a real record. Both must be refused while the real context stays usable for the
    // release below.
    QuorvelinContext fake{};
    EXPECT_EQ(quorvelinContextRelease(&fake), ErrorCodeInvalidContext);
    auto* misaligned = reinterpret_cast<QuorvelinContext*>(reinterpret_cast<char*>(context) + 8);
    EXPECT_EQ(quorvelinContextRelease(misaligned), ErrorCodeInvalidContext);
    EXPECT_EQ(quorvelinContextRelease(context), ErrorCodeNone);
    // A second release of the same record touches nothing.
    EXPECT_EQ(quorvelinContextRelease(context), ErrorCodeInvalidContext);
}

// Twenty-four threads wait for one signal and then create contexts at the same moment. Exactly 8
// must succeed and 16 must get the code for a full set, whatever the interleaving.
TEST(ContextApi, EightContextsUnderConcurrentCreation) {
    constexpr int kThreads = 24;
    std::vector<QuorvelinContext*> contexts(kThreads, nullptr);
    std::vector<int> codes(kThreads, -1);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // Each thread writes only its own elements, and they are read after the joins, so the
            // vectors need no lock.
            codes[i] = quorvelinContextInit(&contexts[i]);
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    int ok = 0, full = 0;
    std::vector<QuorvelinContext*> held;
    for (int i = 0; i < kThreads; ++i) {
        if (codes[i] == ErrorCodeNone) {
            ++ok;
            held.push_back(contexts[i]);
        } else {
            EXPECT_EQ(codes[i], ErrorCodeNoFreeContext);
            EXPECT_EQ(contexts[i], nullptr);
            ++full;
        }
    }
    EXPECT_EQ(ok, 8);
    EXPECT_EQ(full, kThreads - 8);
    std::sort(held.begin(), held.end());
    // Sorting puts equal pointers side by side; unique then returns the end only if no record was
    // handed out twice.
    EXPECT_EQ(std::unique(held.begin(), held.end()), held.end()) << "no record is shared";

    QuorvelinContext* ninth = nullptr;
    EXPECT_EQ(quorvelinContextInit(&ninth), ErrorCodeNoFreeContext);
    QuorvelinContext* freed = held[3];
    ASSERT_EQ(quorvelinContextRelease(freed), ErrorCodeNone);
    EXPECT_EQ(quorvelinContextInit(&ninth), ErrorCodeNone);
    EXPECT_EQ(ninth, freed) << "the next creation takes the freed record";
    // Puts the new owner in place of the released one, so that the last loop releases each of the
    // eight exactly once.
    held[3] = ninth;
    for (QuorvelinContext* c : held) EXPECT_EQ(quorvelinContextRelease(c), ErrorCodeNone);
}

TEST(ContextApi, ProcessorWithoutSse2IsRefused) {
    // Only the probed bit is set, so the features count as known and SSE2 as absent.
    quorvelin::testhooks::overrideProcessorFeatures(quorvelin::ProcessorFeatureProbed);
    // A made-up value that is neither null nor a context, so that even writing null to it would be
    // noticed.
    QuorvelinContext* context = reinterpret_cast<QuorvelinContext*>(0x1);
    EXPECT_EQ(quorvelinContextInit(&context), ErrorCodeProcessorUnsupported);
    EXPECT_EQ(context, reinterpret_cast<QuorvelinContext*>(0x1)) << "out pointer untouched";
    quorvelin::testhooks::overrideProcessorFeatures(0);
    // The record was freed again: all eight can still be had.
    QuorvelinContext* all[8];
    for (auto& c : all) ASSERT_EQ(quorvelinContextInit(&c), ErrorCodeNone);
    for (auto* c : all) EXPECT_EQ(quorvelinContextRelease(c), ErrorCodeNone);
}

// One worker for each core up to 32: 3 cores give 3 workers, 64 give 32. The pool's slot count
// must agree with the context's count.
TEST(ContextApi, WorkerCountFollowsCoreCount) {
    const struct {
        uint64_t cores;
        uint64_t workers;
    } cases[] = {{1, 1}, {3, 3}, {32, 32}, {64, 32}};
    for (const auto& c : cases) {
        quorvelin::testhooks::overrideCoreCount(c.cores);
        QuorvelinContext* context = nullptr;
        ASSERT_EQ(quorvelinContextInit(&context), ErrorCodeNone);
        EXPECT_EQ(context->workerCount, c.workers) << c.cores << " cores";
        EXPECT_EQ(context->workers.slotCount, c.workers);
        EXPECT_EQ(quorvelinContextRelease(context), ErrorCodeNone);
    }
    quorvelin::testhooks::overrideCoreCount(0);
}

// For a requested version, the format version reported and which of the trailing fields are
// written.
struct VersionCase {
    uint32_t apiVersion;
    uint32_t formatVersion;
    bool apiFields;
    bool graphKind;
};

// The record is filled with 0xAB first, so a byte that still reads 0xAB was not written. Bytes 52
// to 59 are written from 0x10001 on and bytes 60 to 63 from 0x10008 on, which protects a host
// built with a shorter record. Bytes 4 to 7 and 28 to 31 stay untouched for every version.
TEST(VersionApi, FieldsDependOnApiVersion) {
    const VersionCase cases[] = {
        {0, 0, false, false},
        {0x10000, 0, false, false},
        {0x10001, 19, true, false},
        {0x10007, 19, true, false},
        {0x10008, 19, true, true},
        {0x10009, 19, true, true},
    };
    for (const VersionCase& c : cases) {
        VersionInfo info;
        std::memset(&info, 0xAB, sizeof info);
        quorvelinGetCurrentVersionImpl(&info, c.apiVersion);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
        EXPECT_EQ(info.formatVersion, c.formatVersion) << std::hex << c.apiVersion;
        EXPECT_STREQ(info.instructionSet, "SSE2");
        EXPECT_EQ(info.minor, 0u);
        EXPECT_STREQ(info.empty, "");
        EXPECT_NE(info.buildDate, nullptr);
        for (int i = 4; i < 8; ++i) EXPECT_EQ(bytes[i], 0xAB) << "byte " << i;
        for (int i = 28; i < 32; ++i) EXPECT_EQ(bytes[i], 0xAB) << "byte " << i;
        if (c.apiFields) {
            EXPECT_EQ(info.reserved52, 0u);
            // The engine reports its own version here, not the requested one: asking with 0x10001
            // also gives 0x10009.
            EXPECT_EQ(info.apiVersion, 0x10009u);
        } else {
            for (int i = 52; i < 60; ++i) EXPECT_EQ(bytes[i], 0xAB) << "byte " << i;
        }
        if (c.graphKind)
            EXPECT_EQ(info.graphKind, 12u);
        else
            for (int i = 60; i < 64; ++i) EXPECT_EQ(bytes[i], 0xAB) << "byte " << i;
    }
    VersionInfo plain;
    std::memset(&plain, 0xAB, sizeof plain);
    // The plain call behaves like a request for a version below 0x10001: format version 0, and
    // nothing written from byte 52 on.
    quorvelinGetCurrentVersion(&plain);
    EXPECT_EQ(plain.formatVersion, 0u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&plain)[52], 0xAB);
    // A null record must simply be ignored; the test passes if neither call crashes.
    quorvelinGetCurrentVersion(nullptr);
    quorvelinGetCurrentVersionImpl(nullptr, 0x10009);
}

}  // namespace
