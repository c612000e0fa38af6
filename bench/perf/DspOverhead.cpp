// CPU time of the server performing K instances of the reference orchestra
// for T seconds of audio with the clock device, against Csound's own command
// rendering the same orchestra K times for T seconds without a device.
#include <cstdio>
#include <string>

#include "Harness.h"
#include "Measures.h"

const char* const kReferenceOrchestra = R"(
sr = 44100
ksmps = 32
nchnls = 2
0dbfs = 1

instr 1
  klfo lfo 1500, 0.3
  klfo2 lfo 900, 0.17
  a1 vco2 0.1, 110
  a2 vco2 0.1, 110.7, 2, 0.3
  a3 vco2 0.1, 164.8
  a4 vco2 0.1, 220.3
  a5 vco2 0.1, 219.6, 2, 0.4
  a6 vco2 0.1, 329.9
  aleft moogladder a1 + a2 + a3, 2000 + klfo, 0.6
  aright moogladder a4 + a5 + a6, 1800 + klfo2, 0.5
  aL, aR freeverb aleft, aright, 0.8, 0.5
  outs aL * 0.5, aR * 0.5
endin
)";

const char* const kLightOrchestra = R"(
sr = 44100
ksmps = 32
nchnls = 2
0dbfs = 1

instr 1
  asig oscili p4, p5
  outs asig, asig
endin

instr 2
  asig = p4
  outs asig, asig
endin
)";

const char* const kHoldScore = "f0 3600\n";

std::string referenceScore(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "i1 0 %.3f\n", seconds);
    return text;
}

void addResult(Results& results, const std::string& name, double value) { results[name].push_back(value); }

namespace {

// CPU seconds of one `csound -n` render of the reference orchestra.
double csoundRender(const Config& config, const std::string& directory, double seconds) {
    writeTextFile(directory + "/ref.orc", kReferenceOrchestra);
    writeTextFile(directory + "/ref.sco", referenceScore(seconds));
    ChildProcess child =
        startProcess({config.csound, "-n", "-d", "-m0", "ref.orc", "ref.sco"}, directory, "");
    int status = -1;
    const double cpu = waitForCpuSeconds(child, &status);
    return status == 0 ? cpu : -1.0;
}

// The same K renders one after the other, less K times the cost of starting
// Csound and compiling (a render of no length): what remains is the work of
// performing, as in the server, where compiling is outside the measurement.
double csoundPerforming(const Config& config, const std::string& directory, int32_t instances) {
    double total = 0.0;
    for (int32_t k = 0; k < instances; ++k) {
        const double full = csoundRender(config, directory, config.audioSeconds);
        const double empty = csoundRender(config, directory, 0.0);
        if (full < 0 || empty < 0) return -1.0;
        total += full - empty;
    }
    return total;
}

// Waits until the server has processed `periods` more periods than `from`.
bool waitForPeriods(FramedConnection& connection, int32_t from, int32_t periods, double periodSeconds,
                    ServerStatus* status) {
    sleepSeconds(periods * periodSeconds - 0.05);
    const double deadline = nowSeconds() + periods * periodSeconds + 10.0;
    while (nowSeconds() < deadline) {
        if (!queryStatus(connection, status)) return false;
        if (status->periods - from >= periods) return true;
        sleepSeconds(periodSeconds / 8);
    }
    return false;
}

double serverPerforming(const Config& config, int32_t instances, double* overruns) {
    constexpr int32_t period = 256;
    TamberloServer server;
    FramedConnection client;
    if (!server.start(config.server, {period, ""}) || !connectClient(client, server.port())) return -1.0;
    for (int32_t k = 0; k < instances; ++k) {
        const std::string name = "ref" + std::to_string(k);
        if (!createInstance(client, name, kReferenceOrchestra, referenceScore(3600))) return -1.0;
    }
    for (int32_t k = 0; k < instances; ++k) client.send(encodeFrame("/ref" + std::to_string(k) + "/perform"));
    sleepSeconds(0.5);
    const double periodSeconds = period / 44100.0;
    const auto periods = static_cast<int32_t>(config.audioSeconds / periodSeconds + 0.5);
    ServerStatus before;
    if (!queryStatus(client, &before)) return -1.0;
    const double cpuBefore = cpuSeconds(server.pid());
    ServerStatus after;
    if (!waitForPeriods(client, before.periods, periods, periodSeconds, &after)) return -1.0;
    const double cpuAfter = cpuSeconds(server.pid());
    *overruns = after.xruns - before.xruns;
    server.shutdown(client);
    // Scaled to exactly T seconds of audio: polling may overshoot by a period.
    return (cpuAfter - cpuBefore) * periods / (after.periods - before.periods);
}

}  // namespace

void measureDspOverhead(const Config& config, Results& results) {
    const std::string directory = makeTemporaryDirectory();
    for (int32_t instances : config.instanceCounts) {
        const std::string k = std::to_string(instances);
        double overruns = 0;
        const double server = serverPerforming(config, instances, &overruns);
        const double csound = csoundPerforming(config, directory, instances);
        std::printf("  dsp K=%d: server %.3f s, csound %.3f s, overruns %.0f\n", instances, server, csound, overruns);
        std::fflush(stdout);
        if (server < 0 || csound <= 0) continue;
        addResult(results, "dsp.server." + k, server);
        addResult(results, "dsp.csound." + k, csound);
        addResult(results, "dsp.ratio." + k, server / csound);
        addResult(results, "dsp.overruns." + k, overruns);
    }
    removeDirectory(directory);
}
