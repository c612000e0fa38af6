// Engines created, compiled, performed for a few periods and destroyed one
// after another in one process, as a long-running server sees them come and
// go. Prints the resident memory and the thread-specific keys in use after
// the warm-up and every 1000 cycles up to the end; both must stay flat
// (the figure to watch: RSS growth after the warm-up below 5 MiB).
//
//   tamberlo_engine_cycles [cycles, default 10000] [warm-up cycles, default 500]
//
// The engines' own output is sent to /dev/null; the figures go to the
// original standard output. Exits with 1 if an engine could not be created,
// compiled or performed.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "csound/CsoundInstance.h"
#include "csound/Csound_Setup.h"

namespace {

constexpr int32_t PERIOD = 256;
constexpr int PERIODS_PER_ENGINE = 4;
constexpr int REPORT_EVERY = 1000;
constexpr double MIB = 1024.0 * 1024.0;

// Opcodes from plugin libraries as well as built-in ones, so that every
// cycle exercises what a client's orchestra would.
constexpr const char* ORCHESTRA = R"(sr = 44100
ksmps = 32
nchnls = 2
0dbfs = 1
instr 1
  asine oscili 0.5, 441
  anoise fractalnoise 0.1, 1
  MixerSetLevel 1, 2, 1
  MixerSend asine + anoise, 1, 2, 0
endin
instr 2
  abuss MixerReceive 2, 0
  outs abuss, abuss
  MixerClear
endin
)";
constexpr const char* SCORE = "i1 0 10\ni2 0 10\n";

double residentMiB() {
    FILE* statm = fopen("/proc/self/statm", "r");
    long size = 0;
    long resident = 0;
    if (statm != nullptr) {
        if (fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = 0;
        fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / MIB;
}

// Keys in use: the per-process limit less the keys that can still be
// created (each one taken is given back at once).
int threadKeysInUse() {
    std::vector<pthread_key_t> keys;
    keys.reserve(PTHREAD_KEYS_MAX);
    pthread_key_t key;
    while (keys.size() < PTHREAD_KEYS_MAX && pthread_key_create(&key, nullptr) == 0) keys.push_back(key);
    for (pthread_key_t taken : keys) pthread_key_delete(taken);
    return PTHREAD_KEYS_MAX - static_cast<int>(keys.size());
}

bool writeFile(const std::string& path, const char* text) {
    FILE* stream = fopen(path.c_str(), "w");
    if (stream == nullptr) return false;
    const bool written = fputs(text, stream) >= 0;
    return fclose(stream) == 0 && written;
}

bool runEngine(const std::string& orchestraPath, const std::string& scorePath) {
    CsoundInstance* instance = CsoundInstance_init("cycle", PERIOD);
    if (instance == nullptr) return false;
    Csound_Setup* setup = CsoundInstance_getCsoundSetup(instance);
    Csound_Setup_setOrchestraFilename(setup, "main", orchestraPath.c_str());
    Csound_Setup_setScoreFilename(setup, "main", scorePath.c_str());
    bool performed = CsoundInstance_initialize(instance) == 0;
    const std::vector<float> input(PERIOD * 2, 0.0f);
    for (int period = 0; performed && period < PERIODS_PER_ENGINE; ++period) {
        performed = CsoundInstance_performPeriod(instance, input.data(), PERIOD) == 0;
    }
    CsoundInstance_destroy(instance);
    return performed;
}

int positiveArgument(int argc, char** argv, int index, int fallback) {
    if (argc <= index) return fallback;
    const long value = strtol(argv[index], nullptr, 10);
    return value > 0 && value <= INT_MAX ? static_cast<int>(value) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = positiveArgument(argc, argv, 1, 10000);
    const int warmUp = std::min(positiveArgument(argc, argv, 2, 500), cycles);

    CsoundInstance_prepareLibrary();
    char pattern[] = "/tmp/tamberlo-engine-cycles-XXXXXX";
    const char* directory = mkdtemp(pattern);
    if (directory == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string orchestraPath = std::string(directory) + "/cycle.orc";
    const std::string scorePath = std::string(directory) + "/cycle.sco";
    if (!writeFile(orchestraPath, ORCHESTRA) || !writeFile(scorePath, SCORE)) {
        perror("orchestra");
        return 1;
    }

    // The figures keep the original standard output; what the engines and
    // the instances print goes nowhere.
    fflush(stdout);
    FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    const int devNull = open("/dev/null", O_WRONLY);
    if (report == nullptr || devNull < 0) return 1;
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
    setvbuf(report, nullptr, _IOLBF, 0);

    fprintf(report, "start: RSS %.2f MiB, thread keys in use %d of %d\n", residentMiB(), threadKeysInUse(),
            PTHREAD_KEYS_MAX);
    int failures = 0;
    double rssAfterWarmUp = 0.0;
    const auto started = std::chrono::steady_clock::now();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        if (!runEngine(orchestraPath, scorePath)) ++failures;
        const bool warmedUp = cycle == warmUp;
        if (warmedUp) rssAfterWarmUp = residentMiB();
        if (warmedUp || cycle % REPORT_EVERY == 0 || cycle == cycles) {
            fprintf(report, "cycle %5d: RSS %.2f MiB, thread keys in use %d, failed engines %d%s\n", cycle,
                    residentMiB(), threadKeysInUse(), failures, warmedUp ? " (end of warm-up)" : "");
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double rssAtEnd = residentMiB();
    fprintf(report,
            "%d cycles in %.1f s (%.2f ms each); RSS after warm-up %.2f MiB, at the end %.2f MiB, "
            "growth %.2f MiB (target: below 5 MiB); thread keys in use at the end %d of %d; failed engines %d\n",
            cycles, seconds, seconds * 1000.0 / cycles, rssAfterWarmUp, rssAtEnd, rssAtEnd - rssAfterWarmUp,
            threadKeysInUse(), PTHREAD_KEYS_MAX, failures);

    unlink(orchestraPath.c_str());
    unlink(scorePath.c_str());
    rmdir(directory);
    fclose(report);
    return failures == 0 ? 0 : 1;
}
