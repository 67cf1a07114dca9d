// Example host: creates a context, reports the engine version and worker
// count, and releases it.
#include <cstdio>

#include "core/context.h"
#include "quorvelin.h"

int main() {
    VersionInfo version{};
    quorvelinGetCurrentVersionImpl(&version, 0x10009);
    std::printf("quorvelin %u.%u.%u (build %u, %s), blob format %u, graph kind %u, API 0x%X\n", version.major,
                version.minor, version.patch, version.buildNumber, version.buildDate, version.formatVersion,
                version.graphKind, version.apiVersion);
    QuorvelinContext* context = nullptr;
    const int rc = quorvelinContextInit(&context);
    if (rc != ErrorCodeNone) {
        std::fprintf(stderr, "context creation failed with code %d\n", rc);
        return 1;
    }
    // The worker count lives in the engine's own context record.
    std::printf("instruction set %s, %llu worker slots\n", version.instructionSet,
                static_cast<unsigned long long>(context->workerCount));
    quorvelinContextRelease(context);
    return 0;
}
