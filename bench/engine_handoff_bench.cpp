// What a period costs when each engine runs in a process of its own,
// against the same engines performed in the server's process.
//
// K engines play the reference orchestra. A pacing thread wakes at absolute
// times one period apart, as a device would let the performance thread go,
// and has every engine perform one period:
//   in-process  the K engines, one after another, on the pacing thread (the
//               work alone: no hand-off at all)
//   parallel    K engine processes: every request posted, then every reply
//               awaited; an engine sleeps on its request word between periods
//   spin N      the same, each engine spinning N microseconds on its word
//               after a reply before it sleeps
//   chained     K engine processes, each posted only after the one before
//               it has replied (what a render thread per engine would do)
// Printed per mode and K: the wall time from the first post to the last
// reply (median and 99th percentile), the processor time of this process
// and every engine process per period, that time against in-process, and
// the periods whose last reply came after the period's end.
//
//   engine_handoff_bench [--seconds S per run, default 3] [--frames F, default 256]
//                        [--engines K,K,..., default 1,4,8]
#include <csound.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ReferenceOrchestra.h"
#include "csound/CsoundInstance.h"
#include "csound/EngineHost.h"
#include "csound/PeriodAdapter.h"
#include "engine/EngineChannel.h"
#include "engine/EngineProcess.h"

namespace {

constexpr int32_t kSampleRate = 44100;

struct Options {
    double seconds = 3.0;
    int32_t frames = 256;
    std::vector<int32_t> engines{1, 4, 8};
};

struct Figures {
    double wallMedianUs = 0;
    double wallP99Us = 0;
    double cpuUs = 0;
    int32_t late = 0;
    int32_t periods = 0;
};

int64_t nowNs() { return EngineChannel_monotonicNs(); }

void sleepUntil(int64_t ns) {
    timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

int64_t cpuNs(clockid_t clock) {
    timespec used{};
    if (clock_gettime(clock, &used) != 0) return 0;
    return static_cast<int64_t>(used.tv_sec) * 1'000'000'000 + used.tv_nsec;
}

std::vector<std::string> compileArguments(const std::string& folder) {
    return {"csound", "-d", "-n", "-m0", folder + "/reference.orc", folder + "/reference.sco"};
}

// --- In this process ---------------------------------------------------------

struct LocalEngine {
    CSOUND* csound = nullptr;
    PeriodAdapter* adapter = nullptr;
};

bool compileLocal(LocalEngine* engine, const std::string& folder, int32_t frames) {
    engine->csound = csoundCreate(nullptr);
    if (engine->csound == nullptr) return false;
    csoundSetHostImplementedAudioIO(engine->csound, 1, frames);
    csoundSetMessageLevel(engine->csound, 0);
    const std::vector<std::string> arguments = compileArguments(folder);
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    if (csoundCompileArgs(engine->csound, static_cast<int>(argv.size()), argv.data()) != 0) return false;
    const auto ksmps = static_cast<int32_t>(csoundGetKsmps(engine->csound));
    csoundSetHostImplementedAudioIO(engine->csound, 1, PeriodAdapter_engineBufferFrames(frames, ksmps));
    if (csoundStart(engine->csound) != 0) return false;
    const auto channels = static_cast<int32_t>(csoundGetNchnls(engine->csound));
    const auto block = static_cast<int32_t>(csoundGetOutputBufferSize(engine->csound) / channels);
    engine->adapter = PeriodAdapter_init(frames, block, 0, channels);
    return engine->adapter != nullptr;
}

// --- In processes ---------------------------------------------------------------

struct RemoteEngine {
    EngineChannel* channel = nullptr;
    EngineProcess* process = nullptr;
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
};

bool startRemote(RemoteEngine* engine, const std::string& folder, int32_t frames, int32_t spinUs) {
    engine->channel = EngineChannel_create(frames);
    if (engine->channel == nullptr) return false;
    const EngineProcessSettings settings{int64_t{1} << 30, frames, spinUs};
    engine->process = EngineProcess_start(engine->channel, &settings);
    if (engine->process == nullptr) return false;
    if (clock_getcpuclockid(EngineProcess_pid(engine->process), &engine->clock) != 0) return false;
    const std::vector<std::string> arguments = compileArguments(folder);
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    std::vector<uint8_t> payload(ENGINE_CHANNEL_PAYLOAD_BYTES);
    const int32_t size = EngineProtocol_packArguments(static_cast<int32_t>(argv.size()), argv.data(), payload.data(),
                                                  ENGINE_CHANNEL_PAYLOAD_BYTES);
    const EngineRequest request{ENGINE_REQUEST_COMPILE, 0, size, 0, {}};
    if (!EngineChannel_post(engine->channel, &request, payload.data())) return false;
    EngineReply reply{};
    return EngineChannel_awaitReply(engine->channel, nowNs() + 20'000'000'000, &reply, nullptr, 0) ==
               EngineWait::ANSWERED &&
           reply.result == 0;
}

void stopRemote(RemoteEngine* engine) {
    if (engine->process != nullptr) EngineProcess_destroy(engine->process, 2'000'000'000);
    EngineChannel_destroy(engine->channel);
}

void postPeriod(RemoteEngine* engine, int32_t frames) {
    const EngineRequest request{ENGINE_REQUEST_PERFORM, frames, 0, 0, {}};
    EngineChannel_post(engine->channel, &request, nullptr);
}

void awaitPeriod(RemoteEngine* engine, int64_t deadlineNs) {
    EngineReply reply{};
    if (EngineChannel_awaitReply(engine->channel, deadlineNs, &reply, nullptr, 0) != EngineWait::ANSWERED) {
        // Late: waited for in full, so that the next period starts clean.
        EngineChannel_awaitReply(engine->channel, nowNs() + 1'000'000'000, &reply, nullptr, 0);
    }
}

// --- The runs ---------------------------------------------------------------------

enum class Mode { IN_PROCESS, PARALLEL, CHAINED };

struct Run {
    const char* name;
    Mode mode;
    int32_t spinUs;
};

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * static_cast<double>(values.size())))];
}

Figures runOnce(const Run& run, int32_t count, const Options& options, const std::string& folder) {
    Figures figures;
    std::vector<LocalEngine> locals(run.mode == Mode::IN_PROCESS ? static_cast<size_t>(count) : 0);
    std::vector<RemoteEngine> remotes(run.mode == Mode::IN_PROCESS ? 0 : static_cast<size_t>(count));
    for (LocalEngine& engine : locals) {
        if (!compileLocal(&engine, folder, options.frames)) return figures;
    }
    for (RemoteEngine& engine : remotes) {
        if (!startRemote(&engine, folder, options.frames, run.spinUs)) return figures;
    }
    const int64_t periodNs = static_cast<int64_t>(options.frames) * 1'000'000'000 / kSampleRate;
    const auto periods = static_cast<int32_t>(options.seconds * kSampleRate / options.frames);
    std::vector<double> walls;
    walls.reserve(static_cast<size_t>(periods));
    auto totalCpu = [&] {
        int64_t total = cpuNs(CLOCK_PROCESS_CPUTIME_ID);
        for (const RemoteEngine& engine : remotes) total += cpuNs(engine.clock);
        return total;
    };
    const int64_t cpuBefore = totalCpu();
    int64_t next = nowNs() + periodNs;
    for (int32_t period = 0; period < periods; ++period) {
        sleepUntil(next);
        const int64_t start = nowNs();
        const int64_t deadline = next + periodNs;
        if (run.mode == Mode::IN_PROCESS) {
            for (LocalEngine& engine : locals) PeriodAdapter_perform(engine.adapter, engine.csound, nullptr, options.frames);
        } else if (run.mode == Mode::PARALLEL) {
            for (RemoteEngine& engine : remotes) postPeriod(&engine, options.frames);
            for (RemoteEngine& engine : remotes) awaitPeriod(&engine, deadline);
        } else {
            for (RemoteEngine& engine : remotes) {
                postPeriod(&engine, options.frames);
                awaitPeriod(&engine, deadline);
            }
        }
        const int64_t end = nowNs();
        walls.push_back(static_cast<double>(end - start) / 1000.0);
        if (end > deadline) ++figures.late;
        next += periodNs;
        if (nowNs() > next) next = nowNs();  // a late period does not make the next ones run back to back
    }
    const int64_t cpuUsed = totalCpu() - cpuBefore;
    figures.periods = periods;
    figures.wallMedianUs = percentile(walls, 0.5);
    figures.wallP99Us = percentile(walls, 0.99);
    figures.cpuUs = static_cast<double>(cpuUsed) / 1000.0 / periods;
    for (LocalEngine& engine : locals) {
        PeriodAdapter_destroy(engine.adapter);
        csoundDestroy(engine.csound);
    }
    for (RemoteEngine& engine : remotes) stopRemote(&engine);
    return figures;
}

std::vector<int32_t> parseList(const char* text) {
    std::vector<int32_t> values;
    for (const char* at = text; *at != '\0';) {
        char* end = nullptr;
        const long value = strtol(at, &end, 10);
        if (end == at || value < 1 || value > 64) break;
        values.push_back(static_cast<int32_t>(value));
        at = *end == ',' ? end + 1 : end;
    }
    return values;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--seconds") == 0) options.seconds = std::clamp(atof(argv[i + 1]), 0.5, 600.0);
        if (strcmp(argv[i], "--frames") == 0) options.frames = std::clamp(atoi(argv[i + 1]), 16, 8192);
        if (strcmp(argv[i], "--engines") == 0) options.engines = parseList(argv[i + 1]);
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    CsoundInstance_prepareLibrary();
    CsoundInstance_enableFlushToZero();
    EngineProcess_setExecutable(TAMBERLO_BINARY);
    char folder[] = "/tmp/tamberlo-handoff-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    std::ofstream(std::string(folder) + "/reference.orc") << kReferenceOrchestraText;
    std::ofstream(std::string(folder) + "/reference.sco") << "i1 0 3600\n";

    const Run runs[] = {{"in-process", Mode::IN_PROCESS, 0},
                        {"parallel", Mode::PARALLEL, 0},
                        {"spin 100", Mode::PARALLEL, 100},
                        {"spin 1000", Mode::PARALLEL, 1000},
                        {"chained", Mode::CHAINED, 0}};
    printf("period %d frames (%.0f us), %.1f s per run\n", options.frames, options.frames * 1e6 / kSampleRate,
           options.seconds);
    printf("%-8s %-12s %12s %12s %12s %10s %8s\n", "engines", "mode", "wall med us", "wall p99 us", "cpu us/period",
           "cpu ratio", "late");
    for (int32_t count : options.engines) {
        double reference = 0;
        for (const Run& run : runs) {
            const Figures figures = runOnce(run, count, options, folder);
            if (run.mode == Mode::IN_PROCESS) reference = figures.cpuUs;
            printf("%-8d %-12s %12.0f %12.0f %12.0f %10.2f %5d/%d\n", count, run.name, figures.wallMedianUs,
                   figures.wallP99Us, figures.cpuUs, reference > 0 ? figures.cpuUs / reference : 0.0, figures.late,
                   figures.periods);
            fflush(stdout);
        }
    }
    std::remove((std::string(folder) + "/reference.orc").c_str());
    std::remove((std::string(folder) + "/reference.sco").c_str());
    rmdir(folder);
    return 0;
}
