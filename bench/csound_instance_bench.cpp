// Cost of one period of a hosted instance (period 2000 frames) for several
// ksmps: directly when ksmps divides the period (1, 10), through the period
// adapter's FIFOs otherwise (32, 64, 441); with an output value reported
// every k-cycle, the callback path as well. Each run also counts the
// allocations made while periods are performed, which must stay at 0.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "csound/CsoundInstance.h"
#include "csound/Csound_Setup.h"

namespace {

// Times single periods of one instance playing a generated orchestra, whose ksmps comes from the
// benchmark argument. The orchestra and score are written to a temporary directory, the instance
// compiles them and performs one untimed period, and then the timed loop starts. The allocation
// count is read just before and just after that loop, so set-up and compile stay out of it.
constexpr int PERIOD = 2000;

std::string writeFile(const std::string& directory, const std::string& name, const std::string& text) {
    const std::string path = directory + "/" + name;
    FILE* stream = fopen(path.c_str(), "w");
    if (stream != nullptr) {
        fputs(text.c_str(), stream);
        fclose(stream);
    }
    return path;
}

// The left output is a sine and the right passes the first input through, so input and output are
// both exercised. With reporting on, kcount grows by 1 each k-cycle, so each reported value
// differs from the last.
std::string orchestra(int64_t ksmps, bool reportEveryCycle) {
    std::string text = "sr = 44100\nksmps = " + std::to_string(ksmps) +
                       "\nnchnls = 2\n0dbfs = 1\ninstr 1\n  asine oscili 0.5, 441\n  ain1, ain2 ins\n"
                       "  outs asine, ain1\n";
    if (reportEveryCycle) text += "  kcount init 0\n  kcount += 1\n  outvalue \"cycle\", kcount\n";
    return text + "endin\n";
}

void performPeriods(benchmark::State& state, bool reportEveryCycle) {
    char pattern[] = "/tmp/tamberlo-bench-XXXXXX";
    const char* directory = mkdtemp(pattern);
    if (directory == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string orchestraPath = writeFile(directory, "bench.orc", orchestra(state.range(0), reportEveryCycle));
    // At 44100 Hz this note lasts 2,205,000 periods of 2000 frames, so it keeps sounding through a
    // run shorter than that.
    const std::string scorePath = writeFile(directory, "bench.sco", "i1 0 100000\n");
    CsoundInstance* instance = CsoundInstance_init("bench", PERIOD);
    Csound_Setup* setup = CsoundInstance_getCsoundSetup(instance);
    Csound_Setup_setOrchestraFilename(setup, "main", orchestraPath.c_str());
    Csound_Setup_setScoreFilename(setup, "main", scorePath.c_str());
    if (CsoundInstance_initialize(instance) != 0) {
        // No early return here: the instance and the files still have to be released below.
        state.SkipWithError("compile failed");
    } else {
        std::vector<float> input(PERIOD * 2, 0.0f);
        CsoundInstance_enableFlushToZero();
        // Starting the note has one-time costs, which must fall before the count is read.
        CsoundInstance_performPeriod(instance, input.data(), PERIOD);  // first k-cycles, once
        const uint64_t before = allocationCount.load();
        for (auto _ : state) {
            benchmark::DoNotOptimize(CsoundInstance_performPeriod(instance, input.data(), PERIOD));
            benchmark::DoNotOptimize(CsoundInstance_output(instance));
        }
        // A total for the whole run, not per period, so even a single allocation shows.
        state.counters["allocations"] = static_cast<double>(allocationCount.load() - before);
        // Divided by elapsed time: 441,000 would be ten times real time.
        state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * PERIOD,
                                                        benchmark::Counter::kIsRate);
    }
    CsoundInstance_destroy(instance);
    unlink(orchestraPath.c_str());
    unlink(scorePath.c_str());
    rmdir(directory);
}

void BM_PerformPeriod(benchmark::State& state) {
    performPeriods(state, false);
}
BENCHMARK(BM_PerformPeriod)->Arg(1)->Arg(10)->Arg(32)->Arg(64)->Arg(441);

void BM_PerformPeriodReportingEveryCycle(benchmark::State& state) {
    performPeriods(state, true);
}
// With ksmps 1 a period makes 2000 reports; with 32 it makes 62.5 on average.
BENCHMARK(BM_PerformPeriodReportingEveryCycle)->Arg(1)->Arg(32);

}  // namespace
