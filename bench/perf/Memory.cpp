// Resident memory of the idle server and what each instance adds, compiled
// and performing, against the peak resident memory of one `csound -n`
// render of the same orchestra.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "Harness.h"
#include "Measures.h"

namespace {

constexpr int32_t kInstances = 8;

// Renders one second of the reference score and takes the peak from the rusage that wait4 fills
// for this child alone, which Linux gives in KiB. Returns -1 if the child did not start, was ended
// by a signal or exited non-zero.
int64_t csoundPeakKiB(const Config& config) {
    const std::string directory = makeTemporaryDirectory();
    writeTextFile(directory + "/ref.orc", kReferenceOrchestra);
    writeTextFile(directory + "/ref.sco", referenceScore(1.0));
    ChildProcess child = startProcess({config.csound, "-n", "-d", "-m0", "ref.orc", "ref.sco"}, directory, "");
    int status = 0;
    rusage usage{};
    const bool ended = child.pid > 0 && wait4(child.pid, &status, 0, &usage) == child.pid;
    // Only after the wait, since the child runs in this directory and reads both files from it.
    removeDirectory(directory);
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

}  // namespace

void measureMemory(const Config& config, Results& results) {
    TamberloServer server;
    FramedConnection client;
    if (!server.start(config.server, {256, ""}) || !connectClient(client, server.port())) {
        std::puts("  memory: the server did not start");
        return;
    }
    sleepSeconds(0.5);
    // The baseline for both per-instance figures, so it must be read before the first instance is
    // created.
    const int64_t idle = residentKiB(server.pid());
    for (int32_t k = 0; k < kInstances; ++k) {
        // An hour of score, so no instance reaches its end before the last reading.
        if (!createInstance(client, "ref" + std::to_string(k), kReferenceOrchestra, referenceScore(3600))) return;
    }
    sleepSeconds(0.5);
    const int64_t compiled = residentKiB(server.pid());
    for (int32_t k = 0; k < kInstances; ++k) client.send(encodeFrame("/ref" + std::to_string(k) + "/perform"));
    sleepSeconds(1.5);
    const int64_t performing = residentKiB(server.pid());
    server.shutdown(client);
    const int64_t csound = csoundPeakKiB(config);
    std::printf("  memory: idle %lld KiB, %d compiled %lld KiB, performing %lld KiB; csound -n peak %lld KiB\n",
                static_cast<long long>(idle), kInstances, static_cast<long long>(compiled),
                static_cast<long long>(performing), static_cast<long long>(csound));
    std::fflush(stdout);
    // One failed reading drops all four figures, so a run adds either the whole set or nothing.
    if (idle < 0 || compiled < 0 || performing < 0 || csound <= 0) return;
    addResult(results, "mem.idle", static_cast<double>(idle));
    // With idle at 20000 KiB and compiled at 36000, this gives 16000 / 8 = 2000 KiB an instance.
    addResult(results, "mem.per_compiled", static_cast<double>(compiled - idle) / kInstances);
    // Also counted from idle, so it includes the compiled share.
    addResult(results, "mem.per_performing", static_cast<double>(performing - idle) / kInstances);
    addResult(results, "mem.csound", static_cast<double>(csound));
}
