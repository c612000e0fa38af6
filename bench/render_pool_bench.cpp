// What handing a period's renders to the render pool costs, against calling
// the renders on the pacing thread itself.
//
// A pacing thread wakes at absolute times one period apart, as a device
// would let the performance thread go, hands out one job per instance
// (RenderPool_claimForDispatch, RenderPool_dispatch) and waits for them
// (RenderPool_collect); a second pool watches inline renders, so the
// pacing thread renders its share itself (RenderPool_dispatch with the caller
// rendering, RenderPool_renderInline), as the server's performance thread
// does; the reference run calls the same renders one after another on the
// pacing thread. A render spins for a fixed time (0: nothing
// to do) and does nothing else, so what is left is the hand-off.
//
// Printed per period, for each period size, instance count and render work:
//   wall    median and 99th percentile, from the dispatch to the return of
//           the collect, less the render work on the critical path (the
//           longest chain one thread must run: ceil(instances / threads) renders;
//           all of them inline)
//   cpu     processor time of the whole process (every thread) per period,
//           less the render work of every instance
//
//   render_pool_bench [--seconds S per run, default 2] [--threads N, default:
//                     one per processor] [--frames F: that period only] [--quick]
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "csound/RenderPool.h"

namespace {

constexpr int32_t SAMPLE_RATE = 44100;
constexpr int32_t MAX_INSTANCES = 4;

struct BenchInstance {
    RenderJob job;
    int64_t workNs = 0;
};

int64_t nowNs() { return RenderPool_monotonicNs(); }

// Busy for `ns` of wall time: the stand-in for an engine's period.
void spinFor(int64_t ns) {
    if (ns <= 0) return;
    const int64_t until = nowNs() + ns;
    while (nowNs() < until) {
    }
}

int32_t renderBenchInstance(void* owner, void*) {
    spinFor(static_cast<BenchInstance*>(owner)->workNs);
    return 0;
}

// Every thread's processor time (the scheduler's own account, not sampled).
int64_t processCpuNs() {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<int64_t>(used.tv_sec) * 1'000'000'000 + used.tv_nsec;
}

void sleepUntil(int64_t ns) {
    timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

struct Figures {
    double wallMedianUs = 0;
    double wallP99Us = 0;
    double cpuUs = 0;
    int32_t missed = 0;  // periods in which a render was not DONE
};

double percentileUs(std::vector<int64_t>& values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
    return static_cast<double>(values[index]) / 1e3;
}

struct Run {
    int32_t frames;
    int32_t instances;
    int64_t workNs;
    int32_t threads;
    double seconds;
};

// One run, paced at the period's interval. With `pool` null the renders run
// inline on the pacing thread; with `callerRenders` the pacing thread takes
// its share through the pool's watched inline renders.
Figures measure(const Run& run, RenderPool* pool, bool callerRenders = false) {
    const int64_t periodNs = static_cast<int64_t>(1e9 * run.frames / SAMPLE_RATE);
    const auto periods = std::max<int32_t>(20, static_cast<int32_t>(run.seconds * 1e9 / static_cast<double>(periodNs)));
    const int32_t warmUp = std::max<int32_t>(5, periods / 20);
    BenchInstance instances[MAX_INSTANCES];
    RenderJob* jobs[MAX_INSTANCES];
    RenderOutcome outcomes[MAX_INSTANCES];
    for (int32_t i = 0; i < run.instances; ++i) {
        instances[i].workNs = run.workNs;
        instances[i].job.owner = &instances[i];
        jobs[i] = &instances[i].job;
    }
    const int32_t chain = pool == nullptr ? run.instances : (run.instances + run.threads - 1) / run.threads;
    std::vector<int64_t> walls;
    walls.reserve(static_cast<size_t>(periods));
    Figures figures;
    int64_t cpuStart = 0;
    int64_t next = nowNs() + periodNs;
    for (int32_t period = 0; period < warmUp + periods; ++period) {
        sleepUntil(next);
        next += periodNs;
        if (period == warmUp) cpuStart = processCpuNs();
        const int64_t start = nowNs();
        if (pool == nullptr) {
            for (int32_t i = 0; i < run.instances; ++i) renderBenchInstance(&instances[i], nullptr);
        } else {
            for (int32_t i = 0; i < run.instances; ++i) RenderPool_claimForDispatch(jobs[i]);
            RenderPool_dispatch(pool, jobs, run.instances, callerRenders);
            if (callerRenders) RenderPool_renderInline(pool, 4 * periodNs, start + 8 * periodNs);
            RenderPool_collect(pool, jobs, run.instances, 4 * periodNs, start + 8 * periodNs, outcomes);
        }
        const int64_t wall = nowNs() - start;
        if (pool != nullptr) {
            bool missed = false;
            for (int32_t i = 0; i < run.instances; ++i) {
                if (outcomes[i] == RENDER_OUTCOME_LATE) {
                    missed = true;
                    continue;  // its thread hands it back
                }
                missed = missed || outcomes[i] != RENDER_OUTCOME_DONE;
                RenderPool_release(jobs[i]);
            }
            if (missed && period >= warmUp) ++figures.missed;
        }
        if (period >= warmUp) walls.push_back(wall - chain * run.workNs);
    }
    const int64_t cpu = processCpuNs() - cpuStart;
    // Late renders (none expected) must be back before the jobs go away.
    for (int32_t i = 0; i < run.instances; ++i) {
        while (instances[i].job.state.load() != RENDER_JOB_IDLE) sleepUntil(nowNs() + 1'000'000);
    }
    figures.wallMedianUs = percentileUs(walls, 0.5);
    figures.wallP99Us = percentileUs(walls, 0.99);
    figures.cpuUs = static_cast<double>(cpu) / periods / 1e3 - static_cast<double>(run.instances * run.workNs) / 1e3;
    return figures;
}

int32_t processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2.0;
    int32_t threads = processors();
    int32_t onlyFrames = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
            onlyFrames = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--quick") == 0) {
            seconds = 0.5;
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--threads N] [--frames F] [--quick]\n", argv[0]);
            return 2;
        }
    }
    RenderPool* pool = RenderPool_init(threads, renderBenchInstance, nullptr);
    RenderPool* watched = RenderPool_init(threads, renderBenchInstance, nullptr);
    // No render here runs out (a budget of four periods): nothing to take over.
    if (pool == nullptr || watched == nullptr || !RenderPool_watchInlineRenders(watched, [](void*) {}, nullptr)) {
        std::fprintf(stderr, "cannot start the render pools\n");
        return 1;
    }
    std::printf("Handing out a period: %d render threads, %d processors, %.1f s per run, per period in us\n",
                threads, processors(), seconds);
    std::printf("%6s %6s %5s %5s | %9s %9s %9s | %9s %9s %9s | %9s %9s %9s | %6s\n", "frames", "period", "inst",
                "work", "pool p50", "pool p99", "pool cpu", "self p50", "self p99", "self cpu", "inl p50", "inl p99",
                "inl cpu", "missed");
    int32_t totalMissed = 0;
    for (const int32_t frames : {64, 256, 2000}) {
        if (onlyFrames != 0 && frames != onlyFrames) continue;
        for (const int64_t workNs : {int64_t{0}, int64_t{20'000}}) {
            for (const int32_t count : {1, 2, 4}) {
                const Run run{frames, count, workNs, threads, seconds};
                const Figures handedOut = measure(run, pool);
                const Figures self = measure(run, watched, true);
                const Figures inline_ = measure(run, nullptr);
                totalMissed += handedOut.missed + self.missed;
                std::printf("%6d %6.2f %5d %5lld | %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f | %9.1f %9.1f %9.1f | %6d\n",
                            frames, 1e3 * frames / SAMPLE_RATE, count, static_cast<long long>(workNs / 1000),
                            handedOut.wallMedianUs, handedOut.wallP99Us, handedOut.cpuUs, self.wallMedianUs,
                            self.wallP99Us, self.cpuUs, inline_.wallMedianUs, inline_.wallP99Us, inline_.cpuUs,
                            handedOut.missed + self.missed);
                std::fflush(stdout);
            }
        }
    }
    std::printf("wall: dispatch to collect less the render work on the critical path; cpu: all threads, less "
                "the render work; pool: every render handed to the pool; self: the pacing thread renders its "
                "share, watched; inl: all on the pacing thread, unwatched; period in ms, work in us per "
                "render\n");
    // A missed period (a render not back within eight periods) is the
    // machine's load as often as the pool's: reported, not failed.
    if (totalMissed > 0) std::printf("%d periods missed a render\n", totalMissed);
    const bool destroyed = RenderPool_destroy(watched);
    return RenderPool_destroy(pool) && destroyed ? 0 : 1;
}
