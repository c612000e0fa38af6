// Capacity: the largest number K of instances of the reference orchestra
// that play for a whole window (T seconds, period 256) without a single
// failure, for the server with one render thread, the server with its
// default render threads, and K processes of Csound's own command playing
// the same render in real time as clients of one JACK server.
//
// Each probe starts its system afresh, so that nothing left by a failed
// probe (a backlog, a fallen-behind engine) weighs on the next. K grows by
// doubling until a probe fails, then the gap between the last success and
// the first failure is halved until it closes. A failure counts only when
// it repeats in kConfirmingProbes probes at the same K: the processors of a
// shared virtual machine stall now and then for longer than a period, at
// any load (one window in a few fails at K = 1), and a single stall would
// otherwise decide the figure, while a K the system cannot carry fails
// every window. All three systems are judged alike.
//
// A probe fails on the server when "/status" counts a device overrun or an
// instance period missed at its deadline across the window; on JACK when
// the JACK server reports an xrun (a cycle that started late, or a client
// that had not finished the previous cycle) or a Csound client reports one
// (its JACK callback found no rendered buffer, or JACK told it of an xrun).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "Measures.h"

namespace {

constexpr int32_t kPeriod = 256;
constexpr int32_t kLargestProbe = 512;
// Probes at one K that must all fail for the K to fail.
constexpr int32_t kConfirmingProbes = 3;
// Time the systems get, once every instance plays, before the window opens.
constexpr double kSettleSeconds = 1.0;

// The bytes of a file from `offset` on (a log still being written).
std::string readFrom(const std::string& path, std::streamoff offset) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(offset);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::streamoff sizeOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    return file ? static_cast<std::streamoff>(file.tellg()) : 0;
}

int32_t countLinesWith(const std::string& text, const std::string& word) {
    int32_t count = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(word) != std::string::npos) ++count;
    }
    return count;
}

// Per-probe load of the server: the "/status" figures of each second of the
// window (average and peak of the period's computing time, percent of the
// period), the mean of the averages and the largest peak.
struct LoadSamples {
    double sum = 0.0;
    double peak = 0.0;
    int32_t count = 0;

    void add(double average, double largest) {
        sum += average;
        peak = std::max(peak, largest);
        ++count;
    }
    double average() const { return count > 0 ? sum / count : 0.0; }
};

CapacityProbe serverProbe(const Config& config, int32_t threads, int32_t instances) {
    CapacityProbe probe;
    probe.instances = instances;
    TamberloServer server;
    FramedConnection client;
    ServerOptions options;
    options.period = kPeriod;
    options.threads = threads;
    if (!server.start(config.server, options) || !connectClient(client, server.port())) return probe;
    for (int32_t k = 0; k < instances; ++k) {
        if (!createInstance(client, "ref" + std::to_string(k), kReferenceOrchestra, referenceScore(3600))) {
            return probe;
        }
    }
    for (int32_t k = 0; k < instances; ++k) client.send(encodeFrame("/ref" + std::to_string(k) + "/perform"));
    sleepSeconds(kSettleSeconds);
    ServerStatus before;
    if (!queryStatus(client, &before)) return probe;
    const double start = nowSeconds();
    const CpuSnapshot cpuBefore = cpuSnapshot(server.pid());
    LoadSamples load;
    ServerStatus after = before;
    // One "/status" a second: its load figures cover the last second.
    for (double next = start + 1.0; next <= start + config.capacitySeconds + 1e-6; next += 1.0) {
        sleepSeconds(next - nowSeconds());
        if (!queryStatus(client, &after)) return probe;
        load.add(after.averageLoad, after.peakLoad);
    }
    const double wall = nowSeconds() - start;
    probe.cpuPercent = 100.0 * cpuSecondsBetween(cpuBefore, cpuSnapshot(server.pid())) / wall;
    probe.averageLoad = load.average();
    probe.peakLoad = load.peak;
    probe.overruns = after.xruns - before.xruns;
    probe.missed = after.periodsMissed - before.periodsMissed;
    probe.measured = after.performing == instances;
    probe.passed = probe.measured && probe.overruns == 0 && probe.missed == 0;
    server.shutdown(client);
    return probe;
}

// The number of Csound clients whose output ports the JACK server lists.
int32_t jackClientsPlaying(const Config& config, const JackServer& jack, const std::string& directory) {
    const std::string listing = directory + "/ports.txt";
    std::remove(listing.c_str());
    ChildProcess lister = startProcess({config.jackLsp}, directory, listing, jack.environment);
    if (!waitForExit(lister, 10.0)) stopProcess(lister);
    return countLinesWith(readFrom(listing, 0), ":output1");
}

// The mean and largest of the "jack DSP load" lines (one a second).
void jackDspLoad(const std::string& text, double* average, double* peak) {
    std::istringstream lines(text);
    std::string line;
    double sum = 0.0;
    int32_t count = 0;
    const std::string prefix = "jack DSP load ";
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        const double value = std::atof(line.c_str() + prefix.size());
        sum += value;
        *peak = std::max(*peak, value);
        ++count;
    }
    *average = count > 0 ? sum / count : 0.0;
}

CapacityProbe jackProbe(const Config& config, const std::string& directory, int32_t instances) {
    CapacityProbe probe;
    probe.instances = instances;
    for (const char* log : {"/jackd.log", "/csound.log", "/dsp-load.log"}) std::remove((directory + log).c_str());
    JackServer jack = startJackServer(config.jackd, directory, kPeriod);
    if (jack.process.pid <= 0) return probe;
    // JACK's own DSP load, printed once a second (line-buffered so that the
    // window's lines can be told from the others).
    ChildProcess loadMeter =
        startProcess({"stdbuf", "-oL", config.jackCpuLoad}, directory, directory + "/dsp-load.log", jack.environment);
    writeTextFile(directory + "/ref.orc", kReferenceOrchestra);
    writeTextFile(directory + "/ref3600.sco", referenceScore(3600));
    // -m4: warnings only, among them Csound's xrun reports. CS_OMIT_LIBS is
    // emptied as for the DSP figure's real-time renders.
    const std::vector<std::string> argv{config.csound, "-+rtaudio=jack", "-odac", "-b", std::to_string(kPeriod),
                                        "-B",          std::to_string(2 * kPeriod), "-d", "-m4", "ref.orc",
                                        "ref3600.sco"};
    Environment environment = jack.environment;
    environment.emplace_back("CS_OMIT_LIBS", "");
    std::vector<ChildProcess> renders;
    for (int32_t k = 0; k < instances; ++k) {
        renders.push_back(startProcess(argv, directory, directory + "/csound.log", environment));
    }
    // Every client connected and playing: start-up and compiles are outside
    // the window, as the server's compiles are.
    const double connectDeadline = nowSeconds() + 30.0 + 0.5 * instances;
    bool playing = false;
    while (!playing && nowSeconds() < connectDeadline) {
        playing = jackClientsPlaying(config, jack, directory) >= instances;
        if (!playing) sleepSeconds(0.5);
    }
    sleepSeconds(kSettleSeconds);
    const std::streamoff jackFrom = sizeOf(directory + "/jackd.log");
    const std::streamoff csoundFrom = sizeOf(directory + "/csound.log");
    const std::streamoff loadFrom = sizeOf(directory + "/dsp-load.log");
    auto cpuOfAll = [&] {
        double total = cpuSeconds(jack.process.pid);
        for (const ChildProcess& render : renders) total += std::max(0.0, cpuSeconds(render.pid));
        return total;
    };
    const double start = nowSeconds();
    const double cpuBefore = cpuOfAll();
    sleepSeconds(config.capacitySeconds);
    const double cpuAfter = cpuOfAll();
    const double wall = nowSeconds() - start;
    const std::string jackLog = readFrom(directory + "/jackd.log", jackFrom);
    const std::string csoundLog = readFrom(directory + "/csound.log", csoundFrom);
    const std::string loadLog = readFrom(directory + "/dsp-load.log", loadFrom);
    int32_t stillPlaying = 0;
    for (const ChildProcess& render : renders) stillPlaying += isAlive(render) ? 1 : 0;
    for (ChildProcess& render : renders) stopProcess(render);
    stopProcess(loadMeter);
    stopProcess(jack.process);
    probe.cpuPercent = 100.0 * (cpuAfter - cpuBefore) / wall;
    jackDspLoad(loadLog, &probe.averageLoad, &probe.peakLoad);
    probe.overruns = countLinesWith(jackLog, "XRun");
    probe.missed = countLinesWith(csoundLog, "xrun");
    probe.measured = playing && stillPlaying == instances;
    probe.passed = probe.measured && probe.overruns == 0 && probe.missed == 0;
    return probe;
}

// One system's search for the largest K whose probe passes: doubling from
// 1 until a probe fails, then halving the gap between the last pass and
// the first failure. A step is one probe, so that the systems' searches can
// take turns: the machine's slower stretches then fall on all of them
// alike rather than on whichever was being searched at the time.
struct CapacitySearch {
    std::string label;
    std::function<CapacityProbe(int32_t)> probeAt;
    std::vector<CapacityProbe>* probes = nullptr;
    int32_t passed = 0;
    int32_t failed = 0;      // 0: no failure yet (still doubling)
    int32_t current = 1;     // the K of the next probe
    int32_t failures = 0;    // failed probes at `current` so far
    bool done = false;

    void step() {
        const CapacityProbe probe = probeAt(current);
        std::printf("  cap %s K=%d: %s, CPU %.0f %%, load %.1f %% (peak %.1f %%), overruns %d, missed %d\n",
                    label.c_str(), current, probe.passed ? "plays" : (probe.measured ? "fails" : "not measured"),
                    probe.cpuPercent, probe.averageLoad, probe.peakLoad, probe.overruns, probe.missed);
        std::fflush(stdout);
        probes->push_back(probe);
        if (probe.passed) {
            passed = current;
        } else if (probe.measured && ++failures < kConfirmingProbes) {
            return;  // the same K again
        } else {
            failed = current;
        }
        failures = 0;
        if (failed == 0) {
            current *= 2;
            done = current > kLargestProbe;
            return;
        }
        current = passed + (failed - passed) / 2;
        done = failed - passed <= 1;
    }
};

}  // namespace

void measureCapacity(const Config& config, Results& results, Series& series) {
    const std::string directory = makeTemporaryDirectory();
    // JACK's dummy driver reports any late start of a cycle as an xrun,
    // however small: the JACK server alone over the window shows whether
    // the machine lets it keep time at all.
    const CapacityProbe idle = jackProbe(config, directory, 0);
    std::printf("  cap csound + jackd, the JACK server alone: %d xrun reports\n", idle.overruns);
    addResult(results, "cap.jack_alone_xruns", idle.overruns);
    auto serverSearch = [&](const char* name, const char* label, int32_t threads) {
        std::vector<CapacityProbe>& probes = series.capacityProbes[name];
        probes.clear();
        return CapacitySearch{label, [&config, threads](int32_t k) { return serverProbe(config, threads, k); },
                              &probes};
    };
    std::vector<CapacityProbe>& jackProbes = series.capacityProbes["jack"];
    jackProbes.clear();
    CapacitySearch searches[] = {
        serverSearch("threads1", "-threads 1", 1),
        serverSearch("default", "default threads", 0),
        CapacitySearch{"csound + jackd", [&](int32_t k) { return jackProbe(config, directory, k); }, &jackProbes},
    };
    // The systems take turns, a probe each.
    for (bool searching = true; searching;) {
        searching = false;
        for (CapacitySearch& search : searches) {
            if (search.done) continue;
            search.step();
            searching = true;
        }
    }
    addResult(results, "cap.threads1", searches[0].passed);
    addResult(results, "cap.default", searches[1].passed);
    addResult(results, "cap.jack", searches[2].passed);
    removeDirectory(directory);
}
