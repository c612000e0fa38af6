// What a compile trial costs before an instance compiles in the server: a
// child process started, the setup compiled, 100 control cycles performed
// and the engine destroyed; for a small orchestra, and for a large
// legitimate one (33,000 small instruments, about 1.7 MB), each next to
// the same compile in process. The trials report the child's peak resident
// memory as well.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "csound/CompileTrial.h"
#include "csound/CsoundInstance.h"
#include "csound/Csound_Setup.h"

namespace {

// Compares a compile trial, run through a request and a result object, with a plain compile on one
// hosted instance, feeding both the same generated orchestra text. A Files object writes that text
// and a short score into a temporary directory and deletes them when the measuring function
// returns, so the paths stay valid through each iteration. The score starts instrument 1 alone, so
// the large orchestra adds compile work rather than more sounding notes.
constexpr int32_t PERIOD = 256;
constexpr int LARGE_INSTRUMENTS = 33000;

// The path comes back even when the file could not be opened; nothing is reported here.
std::string writeFile(const std::string& directory, const std::string& name, const std::string& text) {
    const std::string path = directory + "/" + name;
    FILE* stream = fopen(path.c_str(), "w");
    if (stream != nullptr) {
        fputs(text.c_str(), stream);
        fclose(stream);
    }
    return path;
}

std::string smallOrchestra() {
    return "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\n"
           "instr 1\n  asig oscili 0.1, 440\n  outs asig, asig\nendin\n";
}

// The number serves as instrument name and as frequency, so no instrument replaces another: 440
// gives "instr 440" with an oscillator at 440 Hz. A five-digit number makes 53 bytes of text.
std::string largeOrchestra() {
    std::string text = "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\n";
    for (int number = 1; number <= LARGE_INSTRUMENTS; ++number) {
        const std::string name = std::to_string(number);
        text += "instr " + name + "\n a1 oscili 0.1, " + name + "\n outs a1, a1\nendin\n";
    }
    return text;
}

struct Files {
    std::string directory;
    std::string orchestra;
    std::string score;

    explicit Files(const std::string& orchestraText) {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array; the result
        // points into it and is copied into a string before the array goes away.
        char pattern[] = "/tmp/tamberlo-bench-XXXXXX";
        const char* made = mkdtemp(pattern);
        directory = made != nullptr ? made : "/tmp";
        orchestra = writeFile(directory, "bench.orc", orchestraText);
        score = writeFile(directory, "bench.sco", "i1 0 10\n");
    }
    ~Files() {
        // Files go before the directory, because rmdir removes only an empty one.
        unlink(orchestra.c_str());
        unlink(score.c_str());
        rmdir(directory.c_str());
    }
};

void runTrials(benchmark::State& state, const std::string& orchestraText) {
    CompileTrial_setExecutable(TAMBERLO_BINARY);
    Files files(orchestraText);
    auto request = std::make_unique<CompileTrialRequest>();
    CompileTrialRequest_init(request.get());
    // The -b value equals PERIOD and -B is twice that, but both are literals and do not follow a
    // change of PERIOD.
    const char* argv[] = {"csound", "-d", "-n", "-m0", "-B 512", "-b 256", files.orchestra.c_str(), files.score.c_str()};
    CompileTrialRequest_setArguments(request.get(), 8, argv);
    request->periodFrames = PERIOD;
    auto result = std::make_unique<CompileTrialResult>();
    for (auto _ : state) {
        if (CompileTrial_run(request.get(), nullptr, result.get()) != 0) {
            state.SkipWithError(result->reason);
            // SkipWithError does not leave the loop by itself.
            break;
        }
    }
    // One result object serves all iterations, so these counters describe the last trial, not an
    // average.
    state.counters["peak_resident_MiB"] = static_cast<double>(result->peakResidentBytes) / (1024.0 * 1024.0);
    state.counters["cycles"] = result->cyclesPerformed;
}

void compileInProcess(benchmark::State& state, const std::string& orchestraText) {
    Files files(orchestraText);
    CsoundInstance* instance = CsoundInstance_init("bench", PERIOD);
    Csound_Setup* setup = CsoundInstance_getCsoundSetup(instance);
    Csound_Setup_setDisplaysEnabled(setup, 0);
    Csound_Setup_setOrchestraFilename(setup, "main", files.orchestra.c_str());
    Csound_Setup_setScoreFilename(setup, "main", files.score.c_str());
    // Only initialize is timed: the same instance is initialized again on each iteration, while
    // its creation and destruction stay outside the loop.
    for (auto _ : state) {
        if (CsoundInstance_initialize(instance) != 0) {
            state.SkipWithError("compile failed");
            break;
        }
    }
    CsoundInstance_destroy(instance);
}

void BM_TrialSmallOrchestra(benchmark::State& state) {
    runTrials(state, smallOrchestra());
}
// Wall time is used because a child's work does not show in this process's own processor time.
BENCHMARK(BM_TrialSmallOrchestra)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompileInProcessSmallOrchestra(benchmark::State& state) {
    compileInProcess(state, smallOrchestra());
}
BENCHMARK(BM_CompileInProcessSmallOrchestra)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrialLargeOrchestra(benchmark::State& state) {
    runTrials(state, largeOrchestra());
}
BENCHMARK(BM_TrialLargeOrchestra)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_CompileInProcessLargeOrchestra(benchmark::State& state) {
    compileInProcess(state, largeOrchestra());
}
BENCHMARK(BM_CompileInProcessLargeOrchestra)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
