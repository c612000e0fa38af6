// The render pool with real threads and futexes: every job handed out is
// rendered once per period, no engine is touched by two threads at once,
// an instance that overruns its budget is left behind without holding up
// the others, and the pool can be destroyed. Deadlines are generous and
// only outcomes are checked, never durations.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <thread>
#include <vector>

#include "csound/RenderPool.h"

namespace {

constexpr int64_t GENEROUS_NS = 30'000'000'000;

// Stands in for an instance: its renderer counts renders and notices a
// second thread entering while one is inside.
struct FakeEngine {
    RenderJob job;
    std::atomic<int32_t> inUse{0};
    std::atomic<int32_t> renders{0};
    // While set, a render burns processor time until it is cleared.
    std::atomic<bool> spinUntilCleared{false};
    std::atomic<bool> spinning{false};
    std::atomic<pid_t> renderedBy{0};
    std::atomic<int32_t> renderedOn{-1};
    // Processor time each render takes (nothing when 0).
    int64_t workNs = 0;
    // While set, a render goes on until its job is abandoned, then returns
    // at once.
    std::atomic<bool> returnOnceAbandoned{false};
    // The processors the rendering thread may use, as the render saw them.
    std::atomic<int32_t> processorsWhileRendering{-1};
};

int64_t threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int32_t processorsOf(pid_t thread) {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(thread, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

// Keeps every thread of this process to `set`, as `taskset -a -p` does to a
// running process.
void keepEveryThreadTo(const cpu_set_t& set) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return;
    while (const dirent* entry = readdir(tasks)) {
        const auto thread = static_cast<pid_t>(std::atoi(entry->d_name));
        if (thread > 0) sched_setaffinity(thread, sizeof set, &set);
    }
    closedir(tasks);
}

// Gives every thread of this process back the processors it had, however
// the test ends.
class ProcessorsRestored {
public:
    ProcessorsRestored() { sched_getaffinity(0, sizeof before_, &before_); }
    ~ProcessorsRestored() { keepEveryThreadTo(before_); }
    ProcessorsRestored(const ProcessorsRestored&) = delete;
    ProcessorsRestored& operator=(const ProcessorsRestored&) = delete;
    const cpu_set_t& before() const { return before_; }

private:
    cpu_set_t before_{};
};

std::atomic<int32_t> overlaps{0};

int32_t renderFake(void* owner, void*) {
    auto* engine = static_cast<FakeEngine*>(owner);
    if (engine->inUse.exchange(1, std::memory_order_acq_rel) != 0) overlaps.fetch_add(1);
    engine->renders.fetch_add(1, std::memory_order_relaxed);
    engine->renderedBy.store(gettid(), std::memory_order_relaxed);
    engine->renderedOn.store(sched_getcpu(), std::memory_order_relaxed);
    engine->processorsWhileRendering.store(processorsOf(0), std::memory_order_relaxed);
    if (engine->returnOnceAbandoned.load(std::memory_order_acquire)) {
        while (engine->job.state.load(std::memory_order_acquire) != RENDER_JOB_ABANDONED) {
        }
    }
    if (engine->workNs > 0) {
        const int64_t until = threadCpuNs() + engine->workNs;
        while (threadCpuNs() < until) {
        }
    }
    if (engine->spinUntilCleared.load(std::memory_order_acquire)) {
        engine->spinning.store(true, std::memory_order_release);
        while (engine->spinUntilCleared.load(std::memory_order_acquire)) {
        }
    }
    engine->inUse.store(0, std::memory_order_release);
    return 7;
}

class RenderPoolTest : public ::testing::TestWithParam<int32_t> {
protected:
    static constexpr int32_t ENGINES = 8;

    void SetUp() override {
        overlaps.store(0);
        for (FakeEngine& engine : engines) engine.job.owner = &engine;
        pool = RenderPool_init(GetParam(), renderFake, nullptr);
        ASSERT_NE(pool, nullptr);
    }

    void TearDown() override {
        if (pool != nullptr) {
            EXPECT_TRUE(RenderPool_destroy(pool));
        }
        EXPECT_EQ(overlaps.load(), 0);
    }

    // One period over engines [0, count): claims, hands out, collects.
    void runPeriod(int32_t count, int64_t budgetNs) {
        for (int32_t i = 0; i < count; ++i) {
            jobs[i] = &engines[i].job;
            ASSERT_TRUE(RenderPool_claimForDispatch(jobs[i])) << "engine " << i;
        }
        RenderPool_dispatch(pool, jobs, count);
        RenderPool_collect(pool, jobs, count, budgetNs, RenderPool_monotonicNs() + GENEROUS_NS, outcomes);
    }

    // One period the dispatching thread renders a share of (the pool must
    // watch inline renders).
    void runInlinePeriod(int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            jobs[i] = &engines[i].job;
            ASSERT_TRUE(RenderPool_claimForDispatch(jobs[i])) << "engine " << i;
        }
        RenderPool_dispatch(pool, jobs, count, true);
        ASSERT_TRUE(RenderPool_renderInline(pool, GENEROUS_NS, RenderPool_monotonicNs() + GENEROUS_NS));
        RenderPool_collect(pool, jobs, count, GENEROUS_NS, RenderPool_monotonicNs() + GENEROUS_NS, outcomes);
    }

    void releaseDone(int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            if (outcomes[i] != RENDER_OUTCOME_LATE) RenderPool_release(jobs[i]);
        }
    }

    // A pool thread takes only what it was woken for once it sleeps; one
    // that has just started or finished may still take a job on its way.
    void letPoolThreadsSleep() {
        runPeriod(1, GENEROUS_NS);
        releaseDone(1);
        usleep(100'000);
    }

    static void waitUntilIdle(const RenderJob& job) {
        while (job.state.load() != RENDER_JOB_IDLE) std::this_thread::yield();
    }

    // The pool places its threads when they and the dispatching thread
    // cover every processor the process may use.
    bool placesTwoThreads() const {
        const int32_t processors = processorsOf(0);
        return GetParam() == 2 && processors >= 2 && processors <= 3;
    }

    RenderPool* pool = nullptr;
    FakeEngine engines[ENGINES];
    RenderJob* jobs[ENGINES] = {};
    RenderOutcome outcomes[ENGINES] = {};
};

// Periods with fewer, as many and more jobs than threads, so that threads
// stay asleep, each take one, or take several in a row.
TEST_P(RenderPoolTest, EveryJobHandedOutIsRenderedOncePerPeriod) {
    constexpr int32_t PERIODS = 600;
    for (int32_t period = 0; period < PERIODS; ++period) {
        const int32_t count = period % ENGINES + 1;
        int32_t before[ENGINES];
        for (int32_t i = 0; i < ENGINES; ++i) before[i] = engines[i].renders.load();
        runPeriod(count, GENEROUS_NS);
        for (int32_t i = 0; i < ENGINES; ++i) {
            if (i < count) {
                ASSERT_EQ(outcomes[i], RENDER_OUTCOME_DONE) << "period " << period << " engine " << i;
                EXPECT_EQ(jobs[i]->result, 7);
            }
            ASSERT_EQ(engines[i].renders.load(), before[i] + (i < count ? 1 : 0))
                << "period " << period << " engine " << i;
        }
        releaseDone(count);
    }
}

// An engine that keeps computing past its budget is abandoned to its thread
// (with one thread, a stand-in renders the rest); it cannot be handed out
// until it returns, and then plays again.
TEST_P(RenderPoolTest, OverrunningJobIsAbandonedAndTheOthersFinish) {
    constexpr int32_t COUNT = 5;
    constexpr int64_t BUDGET_NS = 50'000'000;
    runPeriod(COUNT, GENEROUS_NS);
    releaseDone(COUNT);

    engines[0].spinUntilCleared.store(true);
    runPeriod(COUNT, BUDGET_NS);
    EXPECT_EQ(outcomes[0], RENDER_OUTCOME_LATE);
    for (int32_t i = 1; i < COUNT; ++i) EXPECT_EQ(outcomes[i], RENDER_OUTCOME_DONE) << "engine " << i;
    EXPECT_TRUE(engines[0].spinning.load());
    EXPECT_EQ(engines[0].job.state.load(), RENDER_JOB_ABANDONED);
    EXPECT_FALSE(RenderPool_claimForDispatch(&engines[0].job));
    releaseDone(COUNT);

    // The others go on while the abandoned one still renders.
    for (int32_t period = 0; period < 20; ++period) {
        for (int32_t i = 1; i < COUNT; ++i) {
            jobs[i - 1] = &engines[i].job;
            ASSERT_TRUE(RenderPool_claimForDispatch(jobs[i - 1]));
        }
        RenderPool_dispatch(pool, jobs, COUNT - 1);
        RenderPool_collect(pool, jobs, COUNT - 1, GENEROUS_NS, RenderPool_monotonicNs() + GENEROUS_NS, outcomes);
        for (int32_t i = 0; i < COUNT - 1; ++i) EXPECT_EQ(outcomes[i], RENDER_OUTCOME_DONE);
        releaseDone(COUNT - 1);
    }

    engines[0].spinUntilCleared.store(false);
    waitUntilIdle(engines[0].job);
    runPeriod(COUNT, GENEROUS_NS);
    for (int32_t i = 0; i < COUNT; ++i) EXPECT_EQ(outcomes[i], RENDER_OUTCOME_DONE) << "engine " << i;
    releaseDone(COUNT);
}

// Destroying while a render never returns leaves the pool in place; once
// the render returns, the pool goes.
TEST_P(RenderPoolTest, DestroyWaitsOnlyForRendersThatReturn) {
    engines[0].spinUntilCleared.store(true);
    runPeriod(1, 20'000'000);
    ASSERT_EQ(outcomes[0], RENDER_OUTCOME_LATE);
    EXPECT_FALSE(RenderPool_destroy(pool));
    engines[0].spinUntilCleared.store(false);
    waitUntilIdle(engines[0].job);
    // Destroy waits a second for the returning thread to leave; a loaded
    // machine may take longer to let it go, and the caller may try again.
    bool destroyed = false;
    for (int attempt = 0; attempt < 30 && !destroyed; ++attempt) destroyed = RenderPool_destroy(pool);
    EXPECT_TRUE(destroyed);
    pool = nullptr;
}

std::atomic<int32_t> takeovers{0};

void countTakeover(void*) { takeovers.fetch_add(1); }

// With its watch the pool lets the dispatching thread render: with one
// thread every job of a period is rendered there, and no takeover happens.
TEST_P(RenderPoolTest, TheDispatchingThreadRendersItsShare) {
    takeovers.store(0);
    ASSERT_TRUE(RenderPool_watchInlineRenders(pool, countTakeover, nullptr));
    letPoolThreadsSleep();
    constexpr int32_t COUNT = 5;
    for (int32_t period = 0; period < 50; ++period) {
        ASSERT_NO_FATAL_FAILURE(runInlinePeriod(COUNT));
        int32_t here = 0;
        for (int32_t i = 0; i < COUNT; ++i) {
            ASSERT_EQ(outcomes[i], RENDER_OUTCOME_DONE);
            if (engines[i].renderedBy.load() == gettid()) ++here;
        }
        if (GetParam() == 1) {
            EXPECT_EQ(here, COUNT) << "period " << period;
        }
        releaseDone(COUNT);
    }
    EXPECT_EQ(takeovers.load(), 0);
}

// A render on the dispatching thread that runs out of budget is taken from
// it: the watch asks for a takeover, the taker renders what is left and
// collects the period without the late one, and the first thread, once its
// render returns, learns it has lost the period. (With one thread the
// dispatching thread is sure to render the first job; the watch is the
// same whatever the width.)
TEST_P(RenderPoolTest, AnInlineRenderThatRunsOutIsTakenOver) {
    if (GetParam() != 1) GTEST_SKIP() << "the first job may go to a pool thread";
    takeovers.store(0);
    ASSERT_TRUE(RenderPool_watchInlineRenders(pool, countTakeover, nullptr));
    constexpr int32_t COUNT = 3;
    constexpr int64_t BUDGET_NS = 30'000'000;
    letPoolThreadsSleep();
    engines[0].spinUntilCleared.store(true);
    for (int32_t i = 0; i < COUNT; ++i) {
        jobs[i] = &engines[i].job;
        ASSERT_TRUE(RenderPool_claimForDispatch(jobs[i]));
    }
    // With one thread nothing is woken: the first job is the caller's.
    RenderPool_dispatch(pool, jobs, COUNT, true);
    std::atomic<int> firstKept{-1};
    std::atomic<pid_t> firstThread{0};
    std::thread first([&] {
        firstThread.store(gettid());
        firstKept.store(RenderPool_renderInline(pool, BUDGET_NS, RenderPool_monotonicNs() + GENEROUS_NS) ? 1 : 0);
    });
    while (takeovers.load() == 0 && firstKept.load() == -1) std::this_thread::yield();
    if (takeovers.load() == 0) {
        engines[0].spinUntilCleared.store(false);
        first.join();
        FAIL() << "no takeover; the spinning render ran on "
               << (engines[0].renderedBy.load() == firstThread.load() ? "the dispatching thread" : "a pool thread");
    }
    // This thread is the taker now.
    EXPECT_TRUE(RenderPool_renderInline(pool, GENEROUS_NS, RenderPool_monotonicNs() + GENEROUS_NS));
    RenderPool_collect(pool, jobs, COUNT, BUDGET_NS, RenderPool_monotonicNs() + GENEROUS_NS, outcomes);
    EXPECT_EQ(outcomes[0], RENDER_OUTCOME_LATE);
    for (int32_t i = 1; i < COUNT; ++i) EXPECT_EQ(outcomes[i], RENDER_OUTCOME_DONE) << "engine " << i;
    releaseDone(COUNT);
    engines[0].spinUntilCleared.store(false);
    first.join();
    EXPECT_EQ(firstKept.load(), 0);
    EXPECT_EQ(takeovers.load(), 1);
    EXPECT_NE(engines[1].renderedBy.load(), engines[0].renderedBy.load());
    waitUntilIdle(engines[0].job);
}

// Renders not started by the deadline are left unstarted, not each started
// and taken over at once.
TEST_P(RenderPoolTest, NoInlineRenderStartsPastTheDeadline) {
    takeovers.store(0);
    ASSERT_TRUE(RenderPool_watchInlineRenders(pool, countTakeover, nullptr));
    letPoolThreadsSleep();
    constexpr int32_t COUNT = 3;
    for (int32_t i = 0; i < COUNT; ++i) {
        jobs[i] = &engines[i].job;
        ASSERT_TRUE(RenderPool_claimForDispatch(jobs[i]));
    }
    RenderPool_dispatch(pool, jobs, COUNT, true);
    const int64_t past = RenderPool_monotonicNs() - 1'000'000;
    EXPECT_TRUE(RenderPool_renderInline(pool, GENEROUS_NS, past));
    RenderPool_collect(pool, jobs, COUNT, GENEROUS_NS, past, outcomes);
    if (GetParam() == 1) {
        for (int32_t i = 0; i < COUNT; ++i) EXPECT_EQ(outcomes[i], RENDER_OUTCOME_UNSTARTED) << "engine " << i;
    }
    releaseDone(COUNT);
    for (int32_t i = 0; i < COUNT; ++i) waitUntilIdle(engines[i].job);
    EXPECT_EQ(takeovers.load(), 0);
}

// A pool thread held by a late render may use every processor but the
// dispatching thread's, so that an engine computing on holds neither a
// render thread's processor nor the one the periods are kept on.
TEST_P(RenderPoolTest, ALateRenderLetsItsThreadOffItsProcessor) {
    if (!placesTwoThreads()) GTEST_SKIP() << "needs two render threads placed on two or three processors";
    engines[0].spinUntilCleared.store(true);
    runPeriod(1, 20'000'000);
    ASSERT_EQ(outcomes[0], RENDER_OUTCOME_LATE);
    // Every processor but the dispatching thread's.
    EXPECT_EQ(processorsOf(engines[0].renderedBy.load()), processorsOf(0) - 1);
    engines[0].spinUntilCleared.store(false);
    waitUntilIdle(engines[0].job);
}

// An operator who narrows the running server to fewer processors (taskset
// on each of its threads) is obeyed: a thread let off its processor by a
// late render may use what the process may use now, not what it might at
// its start.
TEST_P(RenderPoolTest, ALateRenderLetsItsThreadUseOnlyTheProcessorsLeftToTheProcess) {
    if (!placesTwoThreads()) GTEST_SKIP() << "needs two render threads placed on two or three processors";
    const ProcessorsRestored restored;
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &restored.before())) {
            CPU_SET(cpu, &narrowed);
            break;
        }
    }
    keepEveryThreadTo(narrowed);
    engines[0].spinUntilCleared.store(true);
    runPeriod(1, 20'000'000);
    const int32_t lateThreadProcessors = processorsOf(engines[0].renderedBy.load());
    engines[0].spinUntilCleared.store(false);
    waitUntilIdle(engines[0].job);
    ASSERT_EQ(outcomes[0], RENDER_OUTCOME_LATE);
    EXPECT_EQ(lateThreadProcessors, 1);
}

// A thread that comes back from a late render at once and stays in the pool
// keeps to a processor again, however its return and the let-off meet.
TEST_P(RenderPoolTest, AThreadBackFromALateRenderKeepsToAProcessorAgain) {
    if (!placesTwoThreads()) GTEST_SKIP() << "needs two render threads placed on two or three processors";
    for (int32_t round = 0; round < 1000; ++round) {
        engines[0].returnOnceAbandoned.store(true);
        runPeriod(1, 200'000);
        ASSERT_EQ(outcomes[0], RENDER_OUTCOME_LATE) << "round " << round;
        const pid_t lateThread = engines[0].renderedBy.load();
        engines[0].returnOnceAbandoned.store(false);
        waitUntilIdle(engines[0].job);
        runPeriod(ENGINES, GENEROUS_NS);
        for (int32_t i = 0; i < ENGINES; ++i) {
            ASSERT_EQ(outcomes[i], RENDER_OUTCOME_DONE);
            ASSERT_EQ(engines[i].processorsWhileRendering.load(), 1)
                << "round " << round << ": thread " << engines[i].renderedBy.load()
                << " renders unplaced (the late render was on thread " << lateThread << ")";
        }
        releaseDone(ENGINES);
    }
}

// With two render threads on two processors or more, the dispatching
// thread keeps to one processor and the pool thread it wakes renders on
// another. A hand-out that comes as soon as the last period is collected
// (the pool thread placed away from the dispatching thread still on its way
// back to sleep) wakes no thread beside the dispatching thread either: the
// one on its way back takes the jobs.
TEST_P(RenderPoolTest, AQuickHandOutWakesNoThreadBesideTheDispatchingThread) {
    if (!placesTwoThreads()) GTEST_SKIP() << "needs two render threads placed on two or three processors";
    const ProcessorsRestored restored;
    ASSERT_TRUE(RenderPool_watchInlineRenders(pool, countTakeover, nullptr));
    letPoolThreadsSleep();
    RenderPool_placeCaller(pool);
    const int32_t callerCpu = sched_getcpu();
    EXPECT_EQ(processorsOf(0), 1);
    int32_t besideCaller = 0;
    int32_t elsewhere = 0;
    for (int32_t period = 0; period < 3000; ++period) {
        ASSERT_NO_FATAL_FAILURE(runInlinePeriod(ENGINES));
        for (int32_t i = 0; i < ENGINES; ++i) {
            ASSERT_EQ(outcomes[i], RENDER_OUTCOME_DONE);
            if (engines[i].renderedBy.load() == gettid()) {
                EXPECT_EQ(engines[i].renderedOn.load(), callerCpu);
            } else if (engines[i].renderedOn.load() == callerCpu) {
                ++besideCaller;
            } else {
                ++elsewhere;
            }
        }
        releaseDone(ENGINES);
    }
    EXPECT_EQ(besideCaller, 0);
    EXPECT_GT(elsewhere, 0);
}

// Every thread of this process still in the idle scheduling class.
int32_t threadsInTheIdleClass() {
    int32_t idle = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (const dirent* entry = readdir(tasks)) {
        const auto thread = static_cast<pid_t>(std::atoi(entry->d_name));
        if (thread > 0 && sched_getscheduler(thread) == SCHED_IDLE) ++idle;
    }
    closedir(tasks);
    return idle;
}

// A late render returns just as its thread is put to the idle class: the
// demotion either lands before the thread lets its job go (and the thread
// then leaves the pool) or finds the job back and does nothing. No thread
// is ever left rendering for the pool in the idle class, nor is another
// thread demoted in its place.
TEST_P(RenderPoolTest, ADemotionRacingTheRendersReturnLeavesNoThreadInTheIdleClass) {
    constexpr int32_t ROUNDS = 150;
    FakeEngine& late = engines[0];
    late.returnOnceAbandoned.store(true);
    for (int32_t round = 0; round < ROUNDS; ++round) {
        std::atomic<bool> demoted{false};
        std::thread demoter([&] {
            while (!RenderPool_isAbandoned(&late.job) && late.job.state.load() != RENDER_JOB_IDLE) {
            }
            RenderPool_demote(&late.job);
            demoted.store(true);
        });
        runPeriod(1, 1'000'000);
        demoter.join();
        ASSERT_TRUE(demoted.load());
        waitUntilIdle(late.job);
        if (outcomes[0] != RENDER_OUTCOME_LATE) RenderPool_release(&late.job);
        // A demoted thread has left the pool.
        for (int32_t settle = 0; settle < 200 && threadsInTheIdleClass() != 0; ++settle) usleep(5'000);
        ASSERT_EQ(threadsInTheIdleClass(), 0) << "round " << round;
        // The others still render, on threads in the normal class.
        for (int32_t i = 1; i < ENGINES; ++i) {
            jobs[i - 1] = &engines[i].job;
            ASSERT_TRUE(RenderPool_claimForDispatch(jobs[i - 1]));
        }
        RenderPool_dispatch(pool, jobs, ENGINES - 1);
        RenderPool_collect(pool, jobs, ENGINES - 1, GENEROUS_NS, RenderPool_monotonicNs() + GENEROUS_NS, outcomes);
        for (int32_t i = 0; i < ENGINES - 1; ++i) ASSERT_EQ(outcomes[i], RENDER_OUTCOME_DONE) << "round " << round;
        releaseDone(ENGINES - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, RenderPoolTest, ::testing::Values(1, 2, 4),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return std::to_string(info.param) + "Threads";
                         });

}  // namespace

// Many short inline renders, then one that never ends, with a budget the
// short ones add up to many times: the watch's timer rings among them (also
// between two of them), and the one that never ends is taken over in every
// period all the same. A takeover goes on as the server's does: the taker
// renders what is left (on a slow machine a short render may be the one
// taken over).
namespace {

struct GapEngine {
    RenderJob job;
    bool endless = false;
};
RenderPool* gapPool = nullptr;
std::atomic<bool> gapSpin{false};
std::atomic<bool> gapSpinning{false};
std::atomic<int32_t> gapTakeovers{0};
std::atomic<int32_t> gapTakeoversAtSpin{0};
std::atomic<int32_t> gapTakersInside{0};

constexpr int64_t GAP_BUDGET_NS = 200'000;

int32_t renderGapEngine(void* owner, void*) {
    if (static_cast<const GapEngine*>(owner)->endless) {
        gapTakeoversAtSpin.store(gapTakeovers.load());
        gapSpinning.store(true);
        while (gapSpin.load()) {
        }
        return 0;
    }
    const int64_t until = RenderPool_monotonicNs() + 5'000;
    while (RenderPool_monotonicNs() < until) {
    }
    return 0;
}

void takeOverGap(void*) {
    gapTakersInside.fetch_add(1);
    gapTakeovers.fetch_add(1);
    RenderPool_renderInline(gapPool, GAP_BUDGET_NS, RenderPool_monotonicNs() + GENEROUS_NS);
    gapTakersInside.fetch_sub(1);
}

TEST(RenderPoolWatch, ARenderAfterManyShortOnesIsWatchedToo) {
    gapPool = RenderPool_init(1, renderGapEngine, nullptr);
    ASSERT_NE(gapPool, nullptr);
    ASSERT_TRUE(RenderPool_watchInlineRenders(gapPool, takeOverGap, nullptr));
    usleep(100'000);
    constexpr int32_t SHORT = 200;
    constexpr int32_t COUNT = SHORT + 1;
    static GapEngine engines[COUNT];
    RenderJob* jobs[COUNT];
    for (int32_t i = 0; i < COUNT; ++i) {
        engines[i].job.owner = &engines[i];
        engines[i].endless = i == SHORT;
        jobs[i] = &engines[i].job;
    }
    constexpr int32_t TRIALS = 30;
    int32_t unwatched = 0;
    for (int32_t trial = 0; trial < TRIALS; ++trial) {
        for (RenderJob* job : jobs) ASSERT_TRUE(RenderPool_claimForDispatch(job));
        gapSpin.store(true);
        gapSpinning.store(false);
        RenderPool_dispatch(gapPool, jobs, COUNT, true);
        std::thread performer(
            [&] { RenderPool_renderInline(gapPool, GAP_BUDGET_NS, RenderPool_monotonicNs() + GENEROUS_NS); });
        const int64_t giveUpAt = RenderPool_monotonicNs() + 5'000'000'000;
        while (!gapSpinning.load() && RenderPool_monotonicNs() < giveUpAt) usleep(100);
        while (gapSpinning.load() && gapTakeovers.load() == gapTakeoversAtSpin.load() &&
               RenderPool_monotonicNs() < giveUpAt) {
            usleep(1000);
        }
        if (!gapSpinning.load() || gapTakeovers.load() == gapTakeoversAtSpin.load()) ++unwatched;
        gapSpin.store(false);
        performer.join();
        RenderOutcome outcomes[COUNT];
        RenderPool_collect(gapPool, jobs, COUNT, GENEROUS_NS, RenderPool_monotonicNs() + GENEROUS_NS, outcomes);
        for (RenderJob* job : jobs) {
            while (job->state.load() != RENDER_JOB_DONE && job->state.load() != RENDER_JOB_IDLE) usleep(100);
            RenderPool_release(job);
        }
        while (gapTakersInside.load() != 0) usleep(100);
    }
    EXPECT_EQ(unwatched, 0) << "periods whose endless render was never taken over, of " << TRIALS;
    bool destroyed = false;
    for (int attempt = 0; attempt < 30 && !destroyed; ++attempt) destroyed = RenderPool_destroy(gapPool);
    EXPECT_TRUE(destroyed);
}

}  // namespace
