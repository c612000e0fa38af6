// The server on "-device jack" beside the same server on the clock device,
// in the same run: event-to-sound latency at a period of 256 frames (both
// read from the server's own record, as in EventLatency.cpp) and the CPU
// time of K instances of the reference orchestra (as in DspOverhead.cpp).
//
// JACK runs on its dummy driver, whose clock paces its clients as the clock
// device paces the server, so the difference is what joining JACK costs:
// the process callback, the port copies and JACK's wake-ups of the client,
// and a tighter deadline for the renders (the callback must return within
// its period, where the clock device's loop has a buffer of two).
// The JACK server's own CPU time is given beside, not added: it is spent
// whether or not this server is one of its clients.
#include <cstdio>
#include <string>
#include <vector>

#include "Harness.h"
#include "Measures.h"

namespace {

constexpr int32_t kPeriod = 256;

void addLatencies(Results& results, const std::string& prefix, const std::vector<double>& latencies) {
    if (latencies.empty()) return;
    addResult(results, prefix + ".median", median(latencies));
    addResult(results, prefix + ".p99", percentile(latencies, 0.99));
}

}  // namespace

void measureJackDevice(const Config& config, Results& results) {
    const std::string directory = makeTemporaryDirectory();
    // A name of its own: the DSP part's JACK server may be running for
    // another measurement on the same machine. At realtime priority, as on
    // a desktop: at normal priority on a busy machine the dummy driver wakes
    // late and skips cycles, and the record then no longer follows the
    // clock on the wall that the latency is measured against. (Where
    // realtime priority is refused, jackd goes on without it.)
    JackServer jack = startJackServer(config.jackd, directory, kPeriod, "tamberlo-perf-device", true);
    if (jack.process.pid <= 0 || !isAlive(jack.process)) {
        std::printf("  jack: jackd did not start (its log: %s/jackd.log)\n", directory.c_str());
        return;
    }
    ServerOptions clockDevice;
    clockDevice.period = kPeriod;
    ServerOptions jackDevice = clockDevice;
    jackDevice.device = "jack";
    jackDevice.environment = jack.environment;

    addLatencies(results, "jack.latency.clock", eventLatencies(config, clockDevice));
    addLatencies(results, "jack.latency.jack", eventLatencies(config, jackDevice));

    const double periodsPerRun = config.audioSeconds * 44100.0 / kPeriod;
    for (int32_t instances : config.instanceCounts) {
        const std::string k = std::to_string(instances);
        double clockOverruns = 0;
        double jackOverruns = 0;
        const double clock = serverPerforming(config, instances, &clockOverruns, clockDevice);
        const double jackdBefore = cpuSeconds(jack.process.pid);
        const double joined = serverPerforming(config, instances, &jackOverruns, jackDevice);
        const double jackd = cpuSeconds(jack.process.pid) - jackdBefore;
        std::printf("  jack K=%d: server on JACK %.3f s (%.1f us a period), on the clock device %.3f s (%.1f us),"
                    " jackd meanwhile %.3f s, xruns %.0f / %.0f\n",
                    instances, joined, 1e6 * joined / periodsPerRun, clock, 1e6 * clock / periodsPerRun, jackd,
                    jackOverruns, clockOverruns);
        std::fflush(stdout);
        if (clock <= 0 || joined <= 0) continue;
        addResult(results, "jack.dsp.jack." + k, 1e6 * joined / periodsPerRun);
        addResult(results, "jack.dsp.clock." + k, 1e6 * clock / periodsPerRun);
        addResult(results, "jack.dsp.jackd." + k, jackd);
        addResult(results, "jack.dsp.xruns." + k, jackOverruns);
    }
    stopProcess(jack.process);
    removeDirectory(directory);
}
