// CPU time of the server performing K instances of the reference orchestra
// for T seconds of audio with the clock device, against Csound's own command
// rendering the same orchestra K times for T seconds without a device.
//
// Two further references tell apart what the server adds and what running
// in real time costs: Csound's command playing the same K renders in real
// time through JACK's dummy driver at the server's period, and the server's
// own performance code (the instances, their period adapters and the mix)
// run in this process period after period without waiting for a clock.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "csound/CsoundInstance.h"
#include "csound/Csound_Setup.h"
#include "csound/MixList.h"

#include "Harness.h"
#include "Measures.h"
#include "ReferenceOrchestra.h"

const char* const kReferenceOrchestra = kReferenceOrchestraText;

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

constexpr int32_t kPeriod = 256;

// CPU seconds of K concurrent renders of the reference orchestra for
// `seconds` by Csound's command with `deviceArguments`: each render's CPU
// time is read while it is a zombie.
double csoundRenders(const Config& config, const std::string& directory, int32_t instances, double seconds,
                     const std::vector<std::string>& deviceArguments, const Environment& environment) {
    writeTextFile(directory + "/ref.orc", kReferenceOrchestra);
    const std::string score = "ref" + std::to_string(static_cast<int64_t>(seconds * 1000)) + ".sco";
    writeTextFile(directory + "/" + score, referenceScore(seconds));
    std::vector<std::string> argv{config.csound};
    argv.insert(argv.end(), deviceArguments.begin(), deviceArguments.end());
    argv.insert(argv.end(), {"-d", "-m0", "ref.orc", score});
    // This process's own engines (unpacedPerforming) leave Csound's driver
    // modules out through CS_OMIT_LIBS, which its children would inherit;
    // the real-time renders need the JACK driver.
    Environment renderEnvironment = environment;
    renderEnvironment.emplace_back("CS_OMIT_LIBS", "");
    std::vector<ChildProcess> children;
    for (int32_t k = 0; k < instances; ++k) {
        children.push_back(startProcess(argv, directory, "", renderEnvironment));
    }
    double total = 0.0;
    bool failed = false;
    for (ChildProcess& child : children) {
        int status = -1;
        // Past twice its length and a minute, a render is not coming back.
        const double cpu = waitForCpuSeconds(child, &status, 2 * seconds + 60.0);
        failed = failed || status != 0 || cpu < 0;
        total += cpu;
    }
    return failed ? -1.0 : total;
}

// `csound -n`: the K renders one after the other, each less the cost of
// starting Csound and compiling (a render of no length). What remains is
// what the server measures, where compiling is outside the measured stretch.
double csoundWithoutDevice(const Config& config, const std::string& directory, int32_t instances) {
    double total = 0.0;
    for (int32_t k = 0; k < instances; ++k) {
        const double full = csoundRenders(config, directory, 1, config.audioSeconds, {"-n"}, {});
        const double empty = csoundRenders(config, directory, 1, 0.0, {"-n"}, {});
        if (full < 0 || empty < 0) return -1.0;
        total += full - empty;
    }
    return total;
}

// CPU seconds of K renders played in real time: Csound's and the JACK
// server's, each less what a render of no length costs.
struct RealTimeCost {
    double csound = -1.0;
    double jack = -1.0;
};

// The K renders at once, each a JACK client played in real time at the
// server's period (Csound's only real-time output that needs no sound
// card). The JACK server wakes them every period as the clock device wakes
// the server's performance thread, so its CPU time counts with theirs.
RealTimeCost csoundInRealTime(const Config& config, const std::string& directory, int32_t instances) {
    RealTimeCost cost;
    JackServer jack = startJackServer(config.jackd, directory, kPeriod);
    if (jack.process.pid <= 0) return cost;
    const std::vector<std::string> device{"-+rtaudio=jack", "-odac", "-b", std::to_string(kPeriod), "-B",
                                          std::to_string(2 * kPeriod)};
    auto jackCpuAround = [&](double seconds, double* renders) {
        const double before = cpuSeconds(jack.process.pid);
        *renders = csoundRenders(config, directory, instances, seconds, device, jack.environment);
        return cpuSeconds(jack.process.pid) - before;
    };
    double full = -1.0;
    double empty = -1.0;
    const double jackFull = jackCpuAround(config.audioSeconds, &full);
    const double jackEmpty = jackCpuAround(0.0, &empty);
    stopProcess(jack.process);
    if (full < 0 || empty < 0) return cost;
    cost.csound = full - empty;
    cost.jack = jackFull - jackEmpty;
    return cost;
}

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The server's performance code for T seconds of audio, period after period
// with no clock to wait for: K instances performed, each period's outputs
// mixed, as the performance thread does between two device calls.
double unpacedPerforming(const Config& config, const std::string& directory, int32_t instances) {
    writeTextFile(directory + "/ref.orc", kReferenceOrchestra);
    writeTextFile(directory + "/ref3600.sco", referenceScore(3600));
    std::vector<CsoundInstance*> performing;
    bool compiled = true;
    for (int32_t k = 0; k < instances && compiled; ++k) {
        CsoundInstance* instance = CsoundInstance_init(("ref" + std::to_string(k)).c_str(), kPeriod);
        if (instance == nullptr) break;
        performing.push_back(instance);
        Csound_Setup* setup = CsoundInstance_getCsoundSetup(instance);
        Csound_Setup_setOrchestraFilename(setup, "main", (directory + "/ref.orc").c_str());
        Csound_Setup_setScoreFilename(setup, "main", (directory + "/ref3600.sco").c_str());
        Csound_Setup_setMessageLevel(setup, 0);
        Csound_Setup_setDisplaysEnabled(setup, 0);
        compiled = CsoundInstance_initialize(instance) == 0;
    }
    MixList* mix = MixList_init(instances, kPeriod * 8);
    double cpu = -1.0;
    if (compiled && mix != nullptr && static_cast<int32_t>(performing.size()) == instances) {
        CsoundInstance_enableFlushToZero();
        const std::vector<float> input(2 * kPeriod, 0.0f);
        const auto periods = static_cast<int32_t>(config.audioSeconds * 44100 / kPeriod + 0.5);
        const double start = threadCpuSeconds();
        for (int32_t p = 0; p < periods; ++p) {
            MixList_clear(mix);
            for (CsoundInstance* instance : performing) {
                if (CsoundInstance_performPeriod(instance, input.data(), kPeriod) == 0) MixList_addInstance(mix, instance);
            }
            MixList_mix(mix);
        }
        cpu = threadCpuSeconds() - start;
    }
    MixList_destroy(mix);
    for (CsoundInstance* instance : performing) CsoundInstance_destroy(instance);
    return cpu;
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

}  // namespace

double serverPerforming(const Config& config, int32_t instances, double* overruns, ServerOptions options) {
    constexpr int32_t period = kPeriod;
    options.period = period;
    options.threads = config.serverThreads;
    TamberloServer server;
    FramedConnection client;
    if (!server.start(config.server, options) || !connectClient(client, server.port())) return -1.0;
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
    const CpuSnapshot cpuBefore = cpuSnapshot(server.pid());
    ServerStatus after;
    if (!waitForPeriods(client, before.periods, periods, periodSeconds, &after)) return -1.0;
    const CpuSnapshot cpuAfter = cpuSnapshot(server.pid());
    *overruns = after.xruns - before.xruns;
    server.shutdown(client);
    // Scaled to exactly T seconds of audio: polling may overshoot by a period.
    return cpuSecondsBetween(cpuBefore, cpuAfter) * periods / (after.periods - before.periods);
}

void measureDspOverhead(const Config& config, Results& results) {
    const std::string directory = makeTemporaryDirectory();
    for (int32_t instances : config.instanceCounts) {
        const std::string k = std::to_string(instances);
        double overruns = 0;
        const double server = serverPerforming(config, instances, &overruns, ServerOptions{});
        const double csound = csoundWithoutDevice(config, directory, instances);
        const RealTimeCost realTime = csoundInRealTime(config, directory, instances);
        const double unpaced = unpacedPerforming(config, directory, instances);
        std::printf("  dsp K=%d: server %.3f s, csound -n %.3f s, in real time csound %.3f s + jackd %.3f s,"
                    " unpaced %.3f s, overruns %.0f\n",
                    instances, server, csound, realTime.csound, realTime.jack, unpaced, overruns);
        std::fflush(stdout);
        if (server < 0 || csound <= 0) continue;
        addResult(results, "dsp.server." + k, server);
        addResult(results, "dsp.csound." + k, csound);
        addResult(results, "dsp.ratio." + k, server / csound);
        addResult(results, "dsp.overruns." + k, overruns);
        if (realTime.csound > 0 && realTime.jack >= 0) {
            addResult(results, "dsp.csound_realtime." + k, realTime.csound + realTime.jack);
        }
        if (unpaced > 0) addResult(results, "dsp.unpaced." + k, unpaced);
    }
    removeDirectory(directory);
}
