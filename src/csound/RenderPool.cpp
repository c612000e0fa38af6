#include "csound/RenderPool.h"
#include "support/RealtimeLog.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>

namespace {

constexpr auto ACQUIRE = std::memory_order_acquire;
constexpr auto RELEASE = std::memory_order_release;
constexpr auto RELAXED = std::memory_order_relaxed;
constexpr auto ACQ_REL = std::memory_order_acq_rel;

// How long RenderPool_destroy waits for threads to leave before it leaves
// the ones inside a render that does not return.
constexpr int64_t STOP_WAIT_NS = 1'000'000'000;

// The phase of the inline render in the low bits of RenderPool::inlineWord;
// the number of the render in the bits above.
constexpr uint64_t INLINE_IDLE = 0;
constexpr uint64_t INLINE_RENDERING = 1;
constexpr uint64_t INLINE_TAKEN = 2;
constexpr uint64_t INLINE_PHASE_BITS = 3;
constexpr int INLINE_NUMBER_SHIFT = 2;

// The spare thread's word: none, parked (waiting to be handed a period),
// handed one.
constexpr uint32_t SPARE_NONE = 0;
constexpr uint32_t SPARE_PARKED = 1;
constexpr uint32_t SPARE_HANDED = 2;

// The futex bits a pool thread waits with: whether its processor is the
// dispatching thread's own (see takePlace). Unplaced threads all
// wait as WAKE_ELSEWHERE.
constexpr uint32_t WAKE_ELSEWHERE = 1;
constexpr uint32_t WAKE_BESIDE_CALLER = 2;

}  // namespace

struct RenderPool {
    std::atomic<RenderJob*> slots[RENDER_POOL_MAX_JOBS];
    std::atomic<int32_t> slotCount;
    // Futex words: the workers wait for the next period on `generation`, the
    // performance thread for the last render of a hand-out on `completions`
    // (or a render's budget, or the deadline), the keeper for requests on
    // `keeperRequests`.
    std::atomic<uint32_t> generation;
    std::atomic<uint32_t> completions;
    std::atomic<uint32_t> keeperRequests;
    std::atomic<int32_t> stopping;
    std::atomic<int32_t> alive;     // worker threads running
    std::atomic<int32_t> heldLate;  // workers inside an abandoned render
    std::atomic<int32_t> standins;  // workers started beyond the first ones
    // The hand-out being collected in the high half, how many of its jobs
    // are not settled yet in the low half. Only the worker that settles the
    // last one wakes the performance thread, and only when it sleeps
    // (`collectorAsleep`): a wake-up costs tens of microseconds of a halted
    // core, more than the whole hand-off otherwise.
    std::atomic<uint64_t> unsettled;
    std::atomic<int32_t> collectorAsleep;
    uint32_t round;  // the performance thread's count of hand-outs
    int32_t target;
    RenderPoolRenderer renderer;
    void* userData;
    pthread_t keeper;
    bool keeperStarted;
    // The watch over inline renders: the renderer arms `watchTimer` (a
    // timerfd) at the limit of its first render of a period and disarms it
    // when done, and the watch thread sleeps on it, so a period costs two
    // system calls and no wake-up. (When the timer rings while a later
    // render runs, the watch sets it anew for that render's own limit.) The render in progress and its phase are in `inlineWord`,
    // the renderer's processor clock and its reading at the render's start
    // beside it (the watch never touches the job: once rendered, its owner
    // may be destroyed at any moment); `inlineRenders` counts threads
    // inside an inline render, which keep the pool alive.
    int watchTimer;
    pthread_t watcher;
    bool watcherStarted;
    // Whether the dispatching thread may render: cleared for good when the
    // watch had to take a period over itself (no thread could be started),
    // after which the pool's threads render everything, as without a watch.
    std::atomic<bool> watching;
    RenderPoolTakeover takeover;
    void* takeoverUserData;
    // A thread parked for the next takeover, so that a takeover never waits
    // for a thread to be created (or fails for want of one): `spareWord` is
    // its futex word, `spareThreads` counts such threads still running.
    std::atomic<uint32_t> spareWord;
    std::atomic<int32_t> spareThreads;
    std::atomic<uint64_t> inlineWord;
    std::atomic<clockid_t> inlineClock;
    std::atomic<int64_t> inlineStartedCpuNs;
    std::atomic<int64_t> inlineBudgetNs;
    std::atomic<int64_t> inlineDeadlineNs;
    std::atomic<int32_t> inlineRenders;
    // Raised by the watch each time its timer has rung, before it looks at
    // the render: a renderer that finds it raised sets the timer again.
    std::atomic<bool> watchRang;
    // The kernel's id of the thread rendering inline (for the watch, which
    // lets a thread that lost its period off the processor it was kept to).
    std::atomic<int32_t> inlineThreadId;
    // Placing the threads: when the pool's threads and the dispatching
    // thread cover every processor the process may use, the dispatching
    // thread is kept to `placedCpus[0]` and each pool thread to the least
    // taken of the others (`placedThreads` counts the threads kept to each,
    // not those held by a late render), and to `placedCpus[0]` only when
    // every other one has as many. Left to itself, the kernel of a virtual
    // machine may put a woken render thread on the processor of the thread
    // that woke it, which goes on rendering there, and the two then share
    // one processor while the other idles. `placedCpuCount` 0: nothing is
    // placed. `allowedCpus` is what the process could use at the start.
    int32_t placedCpus[RENDER_POOL_MAX_THREADS + 1];
    std::atomic<int32_t> placedThreads[RENDER_POOL_MAX_THREADS + 1];
    int32_t placedCpuCount;
    cpu_set_t allowedCpus;
};

namespace {

// Wakes at most `threads` of the threads waiting on `word`.
void futexWake(std::atomic<uint32_t>* word, int32_t threads = INT_MAX) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, threads, nullptr, nullptr, 0);
}

// One job of hand-out `round` is settled: rendered, or given up by the
// performance thread. True when it was the last one. A render of an older
// hand-out (finishing after its period was collected without it) changes
// nothing: the round in the same word tells.
bool settleOne(RenderPool* pool, uint32_t round) {
    uint64_t word = pool->unsettled.load(ACQUIRE);
    for (;;) {
        if (static_cast<uint32_t>(word >> 32) != round || static_cast<uint32_t>(word) == 0) return false;
        if (pool->unsettled.compare_exchange_weak(word, word - 1, ACQ_REL)) return static_cast<uint32_t>(word) == 1;
    }
}

// The counter moves before the flag is read, and the performance thread
// raises the flag before the kernel compares the counter: either we see it
// asleep and wake it, or its wait sees the new count and returns at once.
void wakeCollector(RenderPool* pool) {
    pool->completions.fetch_add(1, std::memory_order_seq_cst);
    if (pool->collectorAsleep.load(std::memory_order_seq_cst) != 0) futexWake(&pool->completions, 1);
}

// Wakes at most `threads` of the pool threads waiting for a hand-out with
// `bits`; returns how many woke.
int32_t wakeWorkers(RenderPool* pool, int32_t threads, uint32_t bits) {
    const long woken = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&pool->generation), FUTEX_WAKE_BITSET_PRIVATE,
                               threads, nullptr, nullptr, bits);
    return woken > 0 ? static_cast<int32_t>(woken) : 0;
}

// A pool thread's wait for the next hand-out (spurious returns are the
// caller's to handle).
void waitForHandOut(RenderPool* pool, uint32_t seen, uint32_t bits) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&pool->generation), FUTEX_WAIT_BITSET_PRIVATE, seen, nullptr,
            nullptr, bits);
}

// Waits while `word` holds `expected`, at most `timeoutNs` (negative: no
// limit). Spurious returns are the caller's to handle.
void futexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutNs) {
    timespec timeout{};
    timespec* limit = nullptr;
    if (timeoutNs >= 0) {
        timeout.tv_sec = static_cast<time_t>(timeoutNs / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(timeoutNs % 1'000'000'000);
        limit = &timeout;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
}

RenderJob* claimJob(RenderPool* pool) {
    const int32_t count = pool->slotCount.load(ACQUIRE);
    for (int32_t i = 0; i < count; ++i) {
        if (pool->slots[i].load(RELAXED) == nullptr) continue;
        if (RenderJob* job = pool->slots[i].exchange(nullptr, ACQ_REL)) return job;
    }
    return nullptr;
}

int64_t clockNs(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return -1;
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The kernel's id of the calling thread, asked once per thread (a system
// call, on every render otherwise).
pid_t ownThreadId() {
    thread_local const pid_t id = gettid();
    return id;
}

clockid_t ownProcessorClock() {
    thread_local clockid_t clock = [] {
        clockid_t id = CLOCK_THREAD_CPUTIME_ID;
        if (pthread_getcpuclockid(pthread_self(), &id) != 0) id = CLOCK_MONOTONIC;
        return id;
    }();
    return clock;
}

// Processor time a running render has used so far (wall time when the
// thread's clock cannot be read).
int64_t processorTimeUsed(const RenderJob* job) {
    const int64_t now = clockNs(job->threadClock.load(RELAXED));
    return now < 0 ? 0 : now - job->startedCpuNs.load(RELAXED);
}

// Renders a claimed job, on a pool thread or (`inlineRender`) on the thread
// that dispatched it. Returns true when the job was abandoned while it
// rendered (the thread was held by a late render).
bool runJob(RenderPool* pool, RenderJob* job, bool inlineRender = false, int64_t startedCpuNs = -1) {
    // The start is stored before the state says RENDERING, so that whoever
    // sees RENDERING measures the budget from this render's start.
    job->startedNs.store(RenderPool_monotonicNs(), RELAXED);
    job->threadId.store(static_cast<int32_t>(ownThreadId()), RELAXED);
    job->threadClock.store(ownProcessorClock(), RELAXED);
    job->startedCpuNs.store(startedCpuNs >= 0 ? startedCpuNs : clockNs(ownProcessorClock()), RELAXED);
    job->renderedInline.store(inlineRender, RELAXED);
    int32_t expected = RENDER_JOB_QUEUED;
    if (!job->state.compare_exchange_strong(expected, RENDER_JOB_RENDERING, ACQ_REL)) {
        // Withdrawn at the deadline between our claim and our start.
        job->state.store(RENDER_JOB_IDLE, RELEASE);
        return false;
    }
    const uint32_t round = job->round;
    job->result = pool->renderer(job->owner, pool->userData);
    expected = RENDER_JOB_RENDERING;
    if (job->state.compare_exchange_strong(expected, RENDER_JOB_DONE, ACQ_REL)) {
        if (settleOne(pool, round)) wakeCollector(pool);
        return false;
    }
    // Abandoned. A demotion under way uses this thread's id: it ends before
    // the job is let go, so this thread is still there for it, and whatever
    // comes next here (leaving, or not) sees the class it put us in.
    for (;;) {
        expected = RENDER_JOB_ABANDONED;
        if (job->state.compare_exchange_weak(expected, RENDER_JOB_IDLE, ACQ_REL)) break;
        if (expected != RENDER_JOB_ABANDONED && expected != RENDER_JOB_DEMOTING) {
            job->state.store(RENDER_JOB_IDLE, RELEASE);
            break;
        }
        if (expected == RENDER_JOB_DEMOTING) sched_yield();
    }
    // A late inline render held no thread of the pool's (see giveUp).
    if (!inlineRender) pool->heldLate.fetch_sub(1, ACQ_REL);
    return true;
}

// Keeps the calling thread to processor `cpu`. Placing is a preference:
// where the kernel refuses (a narrower set given to the process since),
// the thread runs where the kernel puts it.
void keepToProcessor(int32_t cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// Where a pool thread renders: an index into placedCpus, or -1 when the
// pool places nothing.
struct Placement {
    int32_t index = -1;
    uint32_t wakeBits = WAKE_ELSEWHERE;
};

// Keeps the calling pool thread to the least taken processor (see
// RenderPool::placedThreads). The count is raised only if it did not move
// since it was read, so two threads placing at once never both take the
// same place.
Placement takePlace(RenderPool* pool) {
    Placement place;
    if (pool->placedCpuCount == 0) return place;
    for (;;) {
        int32_t fewest = INT32_MAX;
        for (int32_t step = 1; step <= pool->placedCpuCount; ++step) {
            const int32_t index = step % pool->placedCpuCount;  // placedCpus[0] last
            const int32_t threads = pool->placedThreads[index].load(RELAXED);
            if (threads < fewest) {
                fewest = threads;
                place.index = index;
            }
        }
        if (pool->placedThreads[place.index].compare_exchange_strong(fewest, fewest + 1, RELAXED)) break;
    }
    keepToProcessor(pool->placedCpus[place.index]);
    place.wakeBits = place.index == 0 ? WAKE_BESIDE_CALLER : WAKE_ELSEWHERE;
    return place;
}

// Lets a thread held by a late render use the processors the process may
// use now (an operator may have narrowed them since the start), except the
// dispatching thread's while any other is left: an engine that computes on
// and on must not share the processor the periods are kept on, and a thread
// still running there moves away at once. Its place, if it had one, is
// freed for a stand-in by the caller. A thread that comes back to the pool
// takes a place again (see workerEntry).
void letOffProcessor(const RenderPool* pool, int32_t threadId) {
    if (pool->placedCpuCount == 0 || threadId <= 0) return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(getpid(), sizeof allowed, &allowed) != 0) allowed = pool->allowedCpus;
    if (CPU_COUNT(&allowed) > 1) CPU_CLR(pool->placedCpus[0], &allowed);
    sched_setaffinity(static_cast<pid_t>(threadId), sizeof allowed, &allowed);
}

// Which processors to place the threads on: the first of those the process
// may use, one per render thread and one for the dispatching thread, when
// these are all of them. With fewer threads than processors nothing is
// placed, so that the server does not hold its threads to a few processors
// while others stand free (or on the same ones as another server).
void choosePlacement(RenderPool* pool) {
    pool->placedCpuCount = 0;
    CPU_ZERO(&pool->allowedCpus);
    if (pool->target < 2 || sched_getaffinity(0, sizeof pool->allowedCpus, &pool->allowedCpus) != 0) return;
    const int32_t processors = CPU_COUNT(&pool->allowedCpus);
    if (processors < 2 || pool->target + 1 < processors) return;
    for (int32_t cpu = 0; cpu < CPU_SETSIZE && pool->placedCpuCount < processors; ++cpu) {
        if (CPU_ISSET(cpu, &pool->allowedCpus)) pool->placedCpus[pool->placedCpuCount++] = cpu;
    }
}

bool needsStandin(const RenderPool* pool) {
    return pool->alive.load(ACQUIRE) - pool->heldLate.load(ACQUIRE) < pool->target &&
           pool->standins.load(ACQUIRE) < RENDER_POOL_MAX_STANDINS;
}

void requestStandin(RenderPool* pool) {
    pool->keeperRequests.fetch_add(1, RELEASE);
    futexWake(&pool->keeperRequests);
}

// A thread that comes back from a late render leaves when it was put to the
// idle class meanwhile, or when the pool has its full width without it, so
// stand-ins do not pile up. The count of threads is lowered here, in one
// step with the decision, so that two threads never both leave a pool that
// can spare only one.
bool leaveAfterLateRender(RenderPool* pool) {
    const bool demoted = sched_getscheduler(0) == SCHED_IDLE;
    int32_t alive = pool->alive.load(ACQUIRE);
    for (;;) {
        const bool spare = alive - 1 - pool->heldLate.load(ACQUIRE) >= pool->target;
        if (!demoted && !spare) return false;
        if (pool->alive.compare_exchange_weak(alive, alive - 1, ACQ_REL)) break;
    }
    if (pool->standins.load(ACQUIRE) > 0) pool->standins.fetch_sub(1, ACQ_REL);
    // The pool may now be short of a thread (a demoted one left): ask.
    if (needsStandin(pool)) requestStandin(pool);
    return true;
}



void* workerEntry(void* argument) {
    auto* pool = static_cast<RenderPool*>(argument);
    pthread_setname_np(pthread_self(), "tamberlo-render");
    Placement place = takePlace(pool);
    while (pool->stopping.load(ACQUIRE) == 0) {
        const uint32_t seen = pool->generation.load(ACQUIRE);
        if (RenderJob* job = claimJob(pool)) {
            job->placeIndex = place.index;
            if (runJob(pool, job)) {
                if (leaveAfterLateRender(pool)) return nullptr;
                place = takePlace(pool);
            }
            continue;
        }
        if (pool->stopping.load(ACQUIRE) != 0) break;
        waitForHandOut(pool, seen, place.wakeBits);
    }
    if (place.index >= 0) pool->placedThreads[place.index].fetch_sub(1, RELAXED);
    pool->alive.fetch_sub(1, ACQ_REL);
    return nullptr;
}

bool startWorker(RenderPool* pool) {
    pool->alive.fetch_add(1, ACQ_REL);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, workerEntry, pool) != 0) {
        pool->alive.fetch_sub(1, ACQ_REL);
        RealtimeLog_print("%s\n", "RenderPool: cannot start a render thread");
        return false;
    }
    pthread_detach(thread);
    return true;
}


void* keeperEntry(void* argument) {
    auto* pool = static_cast<RenderPool*>(argument);
    pthread_setname_np(pthread_self(), "tamberlo-keeper");
    while (pool->stopping.load(ACQUIRE) == 0) {
        const uint32_t seen = pool->keeperRequests.load(ACQUIRE);
        while (pool->stopping.load(ACQUIRE) == 0 && needsStandin(pool)) {
            if (!startWorker(pool)) break;
            pool->standins.fetch_add(1, ACQ_REL);
        }
        futexWait(&pool->keeperRequests, seen, -1);
    }
    return nullptr;
}


// Sets the watch's timer to ring at `atNs` (CLOCK_MONOTONIC), or disarms
// it (0). A new setting drops an expiry not yet read.
void setWatchTimer(const RenderPool* pool, int64_t atNs) {
    itimerspec setting{};
    setting.it_value.tv_sec = static_cast<time_t>(atNs / 1'000'000'000);
    setting.it_value.tv_nsec = static_cast<long>(atNs % 1'000'000'000);
    timerfd_settime(pool->watchTimer, TFD_TIMER_ABSTIME, &setting, nullptr);
}

// When the render in progress runs out: its processor-time budget, which
// cannot run out sooner than the same time on the wall, or the deadline.
int64_t inlineLimitNs(const RenderPool* pool, int64_t now) {
    const int64_t used = clockNs(pool->inlineClock.load(RELAXED)) - pool->inlineStartedCpuNs.load(RELAXED);
    const int64_t left = pool->inlineBudgetNs.load(RELAXED) - std::max<int64_t>(used, 0);
    return std::min(now + left, pool->inlineDeadlineNs.load(RELAXED));
}

void* spareEntry(void* argument) {
    auto* pool = static_cast<RenderPool*>(argument);
    pthread_setname_np(pthread_self(), "tamberlo-spare");
    while (pool->spareWord.load(ACQUIRE) == SPARE_PARKED && pool->stopping.load(ACQUIRE) == 0) {
        futexWait(&pool->spareWord, SPARE_PARKED, -1);
    }
    if (pool->spareWord.load(ACQUIRE) == SPARE_HANDED) {
        pool->spareWord.store(SPARE_NONE, RELEASE);
        pool->takeover(pool->takeoverUserData);
    }
    // The last touch of the pool.
    pool->spareThreads.fetch_sub(1, ACQ_REL);
    return nullptr;
}

// Watch thread (and at the start): parks a new spare when there is none.
// False when no thread could be started.
bool parkSpare(RenderPool* pool) {
    if (pool->spareWord.load(ACQUIRE) != SPARE_NONE) return true;
    pool->spareWord.store(SPARE_PARKED, RELEASE);
    pool->spareThreads.fetch_add(1, ACQ_REL);
    pthread_attr_t attributes;
    pthread_t thread;
    bool started = pthread_attr_init(&attributes) == 0;
    if (started) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        started = pthread_create(&thread, &attributes, spareEntry, pool) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        pool->spareThreads.fetch_sub(1, ACQ_REL);
        pool->spareWord.store(SPARE_NONE, RELEASE);
    }
    return started;
}

// Takes the period from the render numbered in `word`, if it still runs:
// the renderer's own step past the render then fails.
bool takeRender(RenderPool* pool, uint64_t word) {
    uint64_t expected = word;
    return pool->inlineWord.compare_exchange_strong(expected, (word & ~INLINE_PHASE_BITS) | INLINE_TAKEN, ACQ_REL);
}

// A render that has run out: the parked spare gets the period, and another
// is parked for next time. Without a spare (no thread could be started) the
// watch thread takes the period itself and watches no more: from then on
// the pool's threads render every instance, so a render still cannot hold
// the device up. False when the render finished meanwhile.
bool handOverPeriod(RenderPool* pool, uint64_t word) {
    if (!parkSpare(pool)) {
        if (!takeRender(pool, word)) return false;
        letOffProcessor(pool, pool->inlineThreadId.load(RELAXED));
        pool->watching.store(false, RELEASE);
        RealtimeLog_print("%s\n", "RenderPool: no thread could be started to take a period over; the watch takes it, and "
                  "the render threads render every instance from now on");
        pool->takeover(pool->takeoverUserData);
        return true;
    }
    if (!takeRender(pool, word)) return false;
    letOffProcessor(pool, pool->inlineThreadId.load(RELAXED));
    pool->spareWord.store(SPARE_HANDED, RELEASE);
    futexWake(&pool->spareWord);
    // The spare clears the word as it wakes; then the next one is parked
    // (or at the next takeover, if no thread can be had now).
    while (pool->spareWord.load(ACQUIRE) == SPARE_HANDED && pool->stopping.load(ACQUIRE) == 0) usleep(100);
    parkSpare(pool);
    return true;
}

// The watch thread's look at the inline render after its timer rang. A
// render that has run out is taken from its thread and handed over (see
// handOverPeriod). One that has not is given a new time. The timer is only
// set for the render last seen in the word: the renderer sets it itself for
// every render it starts later.
void watchInlineRender(RenderPool* pool) {
    for (;;) {
        const uint64_t word = pool->inlineWord.load(ACQUIRE);
        if ((word & INLINE_PHASE_BITS) != INLINE_RENDERING) return;
        const int64_t now = RenderPool_monotonicNs();
        const int64_t limit = inlineLimitNs(pool, now);
        if (limit > now) {
            setWatchTimer(pool, limit);
            if (pool->inlineWord.load(ACQUIRE) == word) return;
            continue;
        }
        if (handOverPeriod(pool, word)) return;
    }
}

void* watcherEntry(void* argument) {
    auto* pool = static_cast<RenderPool*>(argument);
    pthread_setname_np(pthread_self(), "tamberlo-watch");
    while (pool->stopping.load(ACQUIRE) == 0) {
        uint64_t expirations = 0;
        const ssize_t got = read(pool->watchTimer, &expirations, sizeof expirations);
        if (pool->stopping.load(ACQUIRE) != 0) break;
        pool->watchRang.store(true, std::memory_order_seq_cst);
        if (got < 0 && errno != EINTR && errno != EAGAIN) {
            RealtimeLog_print("%s\n", "RenderPool: the watch's timer failed; the render threads render every instance from now on");
            pool->watching.store(false, RELEASE);
            break;
        }
        watchInlineRender(pool);
    }
    return nullptr;
}

constexpr uint8_t OUTCOME_PENDING = 0xFF;

// One pass over the jobs still pending: settles those that finished and
// those whose render has outlived its budget. Returns how many are still
// pending and, through *nextExpiryNs, the earliest moment a running one runs
// out of budget.
int32_t settleExpired(RenderPool* pool, RenderJob* const* jobs, int32_t count, int64_t now, int64_t budgetNs,
                      RenderOutcome* outcomes, int64_t* nextExpiryNs);

// A job no thread finished by the deadline.
RenderOutcome giveUp(RenderPool* pool, RenderJob* job) {
    // Counted before the job is abandoned, so that its thread, when it comes
    // back, never finds the count lower than its own share.
    pool->heldLate.fetch_add(1, ACQ_REL);
    // Counted before the job is let go too: once it is abandoned, its thread
    // may finish and its owner be destroyed at any moment.
    job->periodsLate.fetch_add(1, RELAXED);
    int32_t state = job->state.load(ACQUIRE);
    // A pool thread still rendering is let off its processor before the job
    // is abandoned: once abandoned, a render that ends at once lets its
    // thread take a place again, which a let-off landing after it would undo.
    // (The thread and the inline mark were stored before RENDERING was.)
    const bool letOffFirst = state == RENDER_JOB_RENDERING && !job->renderedInline.load(RELAXED);
    if (letOffFirst) letOffProcessor(pool, job->threadId.load(RELAXED));
    for (;;) {
        if (state == RENDER_JOB_DONE) {
            pool->heldLate.fetch_sub(1, ACQ_REL);
            job->periodsLate.fetch_sub(1, RELAXED);
            // It finished meanwhile: its thread keeps its place.
            if (letOffFirst && job->placeIndex >= 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(pool->placedCpus[job->placeIndex], &one);
                sched_setaffinity(static_cast<pid_t>(job->threadId.load(RELAXED)), sizeof one, &one);
            }
            return RENDER_OUTCOME_DONE;
        }
        // Not started yet: withdrawn, so that nothing takes its thread id,
        // still the last render's, for a render in progress.
        const int32_t left = state == RENDER_JOB_QUEUED ? RENDER_JOB_WITHDRAWN : RENDER_JOB_ABANDONED;
        if (job->state.compare_exchange_weak(state, left, ACQ_REL)) break;
    }
    // Claimed but not yet started: its thread sets it idle without
    // rendering, and owns it until then. And a render on the dispatching
    // thread holds none of the pool's threads: the pool needs no stand-in.
    // (Read after the exchange above, which follows the render's start.)
    if (state == RENDER_JOB_QUEUED || job->renderedInline.load(RELAXED)) {
        pool->heldLate.fetch_sub(1, ACQ_REL);  // its thread is not held: it lets go without rendering
        return RENDER_OUTCOME_LATE;
    }
    // Started between the look above and the exchange: let off now.
    if (!letOffFirst) letOffProcessor(pool, job->threadId.load(RELAXED));
    if (job->placeIndex >= 0) pool->placedThreads[job->placeIndex].fetch_sub(1, RELAXED);
    if (needsStandin(pool)) requestStandin(pool);
    return RENDER_OUTCOME_LATE;
}

int32_t settleExpired(RenderPool* pool, RenderJob* const* jobs, int32_t count, int64_t now, int64_t budgetNs,
                      RenderOutcome* outcomes, int64_t* nextExpiryNs) {
    int32_t pending = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (outcomes[i] != OUTCOME_PENDING) continue;
        const int32_t state = jobs[i]->state.load(ACQUIRE);
        if (state == RENDER_JOB_DONE) {
            outcomes[i] = RENDER_OUTCOME_DONE;
            continue;
        }
        if (state == RENDER_JOB_RENDERING) {
            const int64_t remaining = budgetNs - processorTimeUsed(jobs[i]);
            if (remaining <= 0) {
                outcomes[i] = giveUp(pool, jobs[i]);
                // Its thread will not settle it: the others' last one must
                // still wake us.
                if (outcomes[i] == RENDER_OUTCOME_LATE) settleOne(pool, pool->round);
                continue;
            }
            // Processor time cannot pass faster than the clock on the wall.
            if (now + remaining < *nextExpiryNs) *nextExpiryNs = now + remaining;
        } else if (now + budgetNs < *nextExpiryNs) {
            // Not started yet: its budget cannot run out before a whole
            // budget from now, and nothing wakes us when it starts.
            *nextExpiryNs = now + budgetNs;
        }
        ++pending;
    }
    return pending;
}

}  // namespace

int64_t RenderPool_monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

RenderPool* RenderPool_init(int32_t threads, RenderPoolRenderer renderer, void* userData) {
    auto* pool = new (std::nothrow) RenderPool{};
    if (pool == nullptr) {
        RealtimeLog_print("%s\n", "RenderPool: out of memory");
        return nullptr;
    }
    pool->target = std::clamp(threads, 1, RENDER_POOL_MAX_THREADS);
    pool->watchTimer = -1;
    pool->renderer = renderer;
    pool->userData = userData;
    choosePlacement(pool);
    for (int32_t i = 0; i < pool->target; ++i) {
        if (!startWorker(pool)) {
            RenderPool_destroy(pool);
            return nullptr;
        }
    }
    if (pthread_create(&pool->keeper, nullptr, keeperEntry, pool) != 0) {
        RealtimeLog_print("%s\n", "RenderPool: cannot start its keeper thread");
        RenderPool_destroy(pool);
        return nullptr;
    }
    pool->keeperStarted = true;
    return pool;
}

bool RenderPool_destroy(RenderPool* pool) { return RenderPool_destroyBy(pool, RenderPool_monotonicNs() + STOP_WAIT_NS); }

bool RenderPool_destroyBy(RenderPool* pool, int64_t giveUpAt) {
    if (pool == nullptr) return true;
    pool->stopping.store(1, RELEASE);
    pool->generation.fetch_add(1, RELEASE);
    futexWake(&pool->generation);
    if (pool->keeperStarted) {
        requestStandin(pool);
        pthread_join(pool->keeper, nullptr);
        pool->keeperStarted = false;
    }
    if (pool->watcherStarted) {
        setWatchTimer(pool, 1);  // long past: rings at once
        pthread_join(pool->watcher, nullptr);
        pool->watcherStarted = false;
    }
    futexWake(&pool->spareWord);
    // Threads inside a late render are not waited for: they may never return.
    while ((pool->alive.load(ACQUIRE) > pool->heldLate.load(ACQUIRE) || pool->spareThreads.load(ACQUIRE) != 0) &&
           RenderPool_monotonicNs() < giveUpAt) {
        usleep(1000);
    }
    // A thread still inside a render that has not returned keeps using the
    // pool: it stays, and the caller may try again later.
    if (pool->alive.load(ACQUIRE) != 0 || pool->inlineRenders.load(ACQUIRE) != 0 ||
        pool->spareThreads.load(ACQUIRE) != 0) {
        return false;
    }
    if (pool->watchTimer >= 0) close(pool->watchTimer);
    delete pool;
    return true;
}

void RenderPool_dispatch(RenderPool* pool, RenderJob* const* jobs, int32_t count, bool callerRenders) {
    if (count > RENDER_POOL_MAX_JOBS) count = RENDER_POOL_MAX_JOBS;
    const uint32_t round = ++pool->round;
    pool->unsettled.store(static_cast<uint64_t>(round) << 32 | static_cast<uint32_t>(count), RELEASE);
    for (int32_t i = 0; i < count; ++i) {
        jobs[i]->round = round;
        pool->slots[i].store(jobs[i], RELEASE);
    }
    pool->slotCount.store(count, RELEASE);
    pool->generation.fetch_add(1, RELEASE);
    // One thread per job at most: a woken thread takes job after job until
    // none is left, so more would only wake to find nothing (each costing a
    // halted core's wake-up), and threads beyond the jobs stay asleep. A
    // caller that renders too is one of the pool's width.
    // A caller that renders keeps its processor for itself: only the
    // threads placed elsewhere are woken. (One that is not asleep yet takes
    // jobs on its way, and the caller renders whatever is left.) Threads
    // placed beside the caller render only for a caller that does not.
    const bool callerTakesShare = callerRenders && pool->watching.load(ACQUIRE);
    int32_t wake = std::min(count, pool->target);
    if (callerTakesShare) --wake;
    if (wake <= 0) return;
    wakeWorkers(pool, wake, callerTakesShare ? WAKE_ELSEWHERE : WAKE_ELSEWHERE | WAKE_BESIDE_CALLER);
}

void RenderPool_placeCaller(const RenderPool* pool) {
    if (pool->placedCpuCount > 0) keepToProcessor(pool->placedCpus[0]);
}

void RenderPool_unplaceCaller(const RenderPool* pool) {
    if (pool->placedCpuCount == 0) return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(getpid(), sizeof allowed, &allowed) != 0) allowed = pool->allowedCpus;
    pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
}

bool RenderPool_watchInlineRenders(RenderPool* pool, RenderPoolTakeover takeover, void* userData) {
    if (pool->watcherStarted) return true;
    pool->watchTimer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (pool->watchTimer < 0) {
        RealtimeLog_printError("RenderPool: timerfd_create");
        return false;
    }
    pool->takeover = takeover;
    pool->takeoverUserData = userData;
    if (!parkSpare(pool) || pthread_create(&pool->watcher, nullptr, watcherEntry, pool) != 0) {
        RealtimeLog_print("%s\n", "RenderPool: cannot start its watch threads");
        close(pool->watchTimer);
        pool->watchTimer = -1;
        return false;
    }
    pool->watcherStarted = true;
    pool->watching.store(true, RELEASE);
    return true;
}

bool RenderPool_renderInline(RenderPool* pool, int64_t budgetNs, int64_t deadlineNs) {
    if (!pool->watching.load(ACQUIRE)) return true;
    pool->inlineThreadId.store(static_cast<int32_t>(ownThreadId()), RELAXED);
    pool->inlineBudgetNs.store(budgetNs, RELAXED);
    pool->inlineDeadlineNs.store(deadlineNs, RELAXED);
    bool armed = false;
    // Past the deadline nothing more is started here: what is left counts
    // as never started, rather than each render being taken over at once.
    while (RenderPool_monotonicNs() < deadlineNs) {
        RenderJob* job = claimJob(pool);
        if (job == nullptr) break;
        // Only this thread numbers the renders; the watch only marks one taken.
        const uint64_t number = (pool->inlineWord.load(RELAXED) >> INLINE_NUMBER_SHIFT) + 1;
        const uint64_t rendering = number << INLINE_NUMBER_SHIFT | INLINE_RENDERING;
        pool->inlineRenders.fetch_add(1, ACQ_REL);
        const int64_t startedCpuNs = clockNs(ownProcessorClock());
        pool->inlineClock.store(ownProcessorClock(), RELAXED);
        pool->inlineStartedCpuNs.store(startedCpuNs, RELAXED);
        pool->inlineWord.store(rendering, std::memory_order_seq_cst);
        // Set for the first render, and again once the timer has rung: a
        // watch that rang while the render before was finishing found nothing
        // to watch and set nothing. A timer that has not rung yet rings in
        // time for this render too (it was set for an earlier start, so no
        // later than this render's limit), and the watch then looks at this
        // one. (The watch raises its flag before it reads the word, this
        // thread writes the word before it reads the flag: one of the two
        // sees the other.)
        if (pool->watchRang.exchange(false, std::memory_order_seq_cst) || !armed) {
            setWatchTimer(pool, std::min(RenderPool_monotonicNs() + budgetNs, deadlineNs));
            armed = true;
        }
        runJob(pool, job, true, startedCpuNs);
        uint64_t expected = rendering;
        const bool kept = pool->inlineWord.compare_exchange_strong(expected, number << INLINE_NUMBER_SHIFT | INLINE_IDLE,
                                                                   ACQ_REL);
        // The last touch of the pool by a thread that lost the period.
        pool->inlineRenders.fetch_sub(1, ACQ_REL);
        if (!kept) return false;
    }
    if (armed) setWatchTimer(pool, 0);
    return true;
}

void RenderPool_collect(RenderPool* pool, RenderJob* const* jobs, int32_t count, int64_t budgetNs,
                        int64_t deadlineNs, RenderOutcome* outcomes) {
    if (count > RENDER_POOL_MAX_JOBS) count = RENDER_POOL_MAX_JOBS;
    for (int32_t i = 0; i < count; ++i) outcomes[i] = static_cast<RenderOutcome>(OUTCOME_PENDING);
    for (;;) {
        const uint32_t seen = pool->completions.load(ACQUIRE);
        const int64_t now = RenderPool_monotonicNs();
        int64_t wakeAt = deadlineNs;
        if (settleExpired(pool, jobs, count, now, budgetNs, outcomes, &wakeAt) == 0 || now >= deadlineNs) break;
        // No spinning first: a render is rarely shorter than a core's
        // wake-up, and a spin would take the core the renders need.
        pool->collectorAsleep.store(1, std::memory_order_seq_cst);
        futexWait(&pool->completions, seen, wakeAt - now);
        pool->collectorAsleep.store(0, RELAXED);
    }
    for (int32_t i = 0; i < count; ++i) {
        if (outcomes[i] != OUTCOME_PENDING) continue;
        if (pool->slots[i].exchange(nullptr, ACQ_REL) != nullptr) {
            outcomes[i] = RENDER_OUTCOME_UNSTARTED;  // never claimed
            continue;
        }
        outcomes[i] = giveUp(pool, jobs[i]);
    }
    pool->slotCount.store(0, RELEASE);
}

void RenderPool_release(RenderJob* job) { job->state.store(RENDER_JOB_IDLE, RELEASE); }

bool RenderPool_claimForDispatch(RenderJob* job) {
    int32_t idle = RENDER_JOB_IDLE;
    return job->state.compare_exchange_strong(idle, RENDER_JOB_QUEUED, ACQ_REL);
}

void RenderPool_demote(RenderJob* job) {
    // Holding DEMOTING keeps the render's thread from letting the job go,
    // and so from ending, while its id is used.
    int32_t abandoned = RENDER_JOB_ABANDONED;
    if (!job->state.compare_exchange_strong(abandoned, RENDER_JOB_DEMOTING, ACQ_REL)) return;
    const auto thread = static_cast<pid_t>(job->threadId.load(RELAXED));
    sched_param parameters{};
    if (thread > 0) sched_setscheduler(thread, SCHED_IDLE, &parameters);
    job->state.store(RENDER_JOB_ABANDONED, RELEASE);
}

bool RenderPool_isAbandoned(const RenderJob* job) {
    const int32_t state = job->state.load(ACQUIRE);
    return state == RENDER_JOB_ABANDONED || state == RENDER_JOB_DEMOTING;
}


