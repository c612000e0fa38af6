#include "csound/CsoundInstances.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <climits>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "audio/AudioIO.h"
#include "audio/DeviceRecovery.h"
#include "csound/MixList.h"
#include "net/TCP_Client_List.h"
#include "osc/OSC_Message.h"
#include "sequencer/NetworkSequencer.h"
#include "sequencer/SequenceTransport.h"
#include "support/RWLock.h"
#include "support/RealtimeLog.h"
#include "support/WaitHistogram.h"

namespace {

constexpr uint8_t CONTROL_START = 0;
constexpr uint8_t CONTROL_END = 1;

bool createControlPipe(CsoundInstances* registry) {
    // Non-blocking: a wake-up that finds the pipe full is one already queued,
    // and the network thread writes it while holding the write lock.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        RealtimeLog_printError("pipe failed controlPipe");
        return false;
    }
    registry->controlPipeReadFD = ends[0];
    registry->controlPipeWriteFD = ends[1];
    return true;
}

// The links of the list are guarded by the registry's lock, which an
// instance record cannot name: where the lock is held, they are followed
// and changed through these, so that the analysis checks it.
CsoundInstance* nextInList(const CsoundInstances* registry, const CsoundInstance* instance)
    TS_REQUIRES_SHARED(registry->lock) {
    (void)registry;
    return CsoundInstance_next(instance);
}

void setNextInList(CsoundInstances* registry, CsoundInstance* instance, CsoundInstance* next)
    TS_REQUIRES(registry->lock) {
    (void)registry;
    CsoundInstance_setNext(instance, next);
}

// Once the performance loop has ended (or before it ever ran) no other
// thread reads the list; the lock may not even exist when the registry was
// not made whole. The list is taken without it.
CsoundInstance* takeList(CsoundInstances* registry) TS_NO_THREAD_SAFETY_ANALYSIS {
    CsoundInstance* first = registry->firstInstance;
    registry->firstInstance = nullptr;
    return first;
}

void writeControlByte(const CsoundInstances* registry, uint8_t byte) {
    if (registry->controlPipeWriteFD < 0) return;
    ssize_t written = write(registry->controlPipeWriteFD, &byte, 1);
    (void)written;  // a full pipe already holds a wake-up for the loop
}

// Notifications report the position before the sequencer advances it.
void runSequencer(CsoundInstance* instance, int32_t sampleRate, int32_t frames)
    TS_REQUIRES_SHARED(instance->lock) {
    NetworkSequencer* sequencer = CsoundInstance_getNetworkSequencer(instance);
    SequenceTransport* transport = NetworkSequencer_transport(sequencer);
    if (!SequenceTransport_isPlaying(transport)) return;
    const double currentBeat = SequenceTransport_currentBeat(transport);
    const double elapsedBeats = SequenceTransport_elapsedBeats(transport);
    TCP_Client_List* clients = CsoundInstance_clientList(instance);
    TCP_Client_List_sendTimeNotifications(clients, currentBeat, elapsedBeats);
    if (NetworkSequencer_syncMode(sequencer) == 1 && NetworkSequencer_beatTrigger(sequencer)) {
        TCP_Client_List_sendBeatNotifications(clients, currentBeat, elapsedBeats);
    }
    if (NetworkSequencer_timingMode(sequencer) == NETWORK_SEQUENCER_TIMING_EXACT) {
        const NetworkSequencerEngineTiming timing = CsoundInstance_engineTiming(instance, frames);
        NetworkSequencer_setEngineTiming(sequencer, &timing);
    }
    NetworkSequencer_perform(sequencer, CsoundInstance_csound(instance), sampleRate, frames);
}

// Performs, unheard and with silent input, periods the instance missed, so
// that it is back in the device's time: a few per render, to keep each
// render bounded. Returns 0, or the engine's end result.
int32_t catchUp(CsoundInstance* instance, int32_t sampleRate, int32_t frames) TS_REQUIRES_SHARED(instance->lock) {
    const int32_t behind = instance->periodsBehind.load(std::memory_order_acquire);
    const int32_t now = std::min(behind, CSOUND_INSTANCES_CATCH_UP_PER_PERIOD);
    for (int32_t k = 0; k < now; ++k) {
        runSequencer(instance, sampleRate, frames);
        const int32_t result = CsoundInstance_performPeriod(instance, nullptr, frames);
        if (result != 0) return result;
        instance->periodsBehind.fetch_sub(1, std::memory_order_acq_rel);
    }
    return 0;
}

// The result of a render that found the instance no longer runnable (a
// compile or a stop came between the hand-out and the render).
constexpr int32_t RENDER_SKIPPED = INT32_MIN;

// A render thread's work on one instance, under the read side of the
// instance's own lock: the sequencer, then the engine's period. The end of
// a performance is reported from here too, while the lock keeps the
// instance's client list in place.
int32_t renderInstance(void* owner, void* userData) {
    auto* instance = static_cast<CsoundInstance*>(owner);
    const auto* registry = static_cast<const CsoundInstances*>(userData);
    const int32_t frames = registry->periodSize.load(std::memory_order_relaxed);
    const int64_t beforeLock = RenderPool_monotonicNs();
    RWLock_readLock(CsoundInstance_getRWLock(instance));
    WaitHistogram_record(registry->instanceWaits, RenderPool_monotonicNs() - beforeLock);
    int32_t result = RENDER_SKIPPED;
    if (CsoundInstance_isRunnable(instance) && instance->compiling.load(std::memory_order_acquire) == 0) {
        const int32_t sampleRate = registry->sampleRate.load(std::memory_order_relaxed);
        result = catchUp(instance, sampleRate, frames);
        if (result == 0) {
            runSequencer(instance, sampleRate, frames);
            result = CsoundInstance_performPeriod(instance, CsoundInstance_periodInput(instance), frames);
            const int64_t periodFrame = registry->settings.periodFrame.load(std::memory_order_acquire);
            instance->renderedThrough.store(periodFrame + frames, std::memory_order_release);
        }
        // What an engine's process printed goes to its clients from the
        // network thread.
        if (CsoundInstance_hasEngineReports(instance)) CsoundInstances_wakeNetwork(registry);
        if (result != 0 && CsoundInstance_engineHasGone(instance)) {
            // Its process ended: not the end of a performance. The network
            // thread tells its clients (reportEndedEngines).
            CsoundInstance_setIsPerforming(instance, 0);
            CsoundInstances_wakeNetwork(registry);
        } else if (result != 0) {
            CsoundInstance_donePerforming(instance, result);
        }
    } else if (instance->fadePending.load(std::memory_order_acquire) != 0 &&
               instance->compiling.load(std::memory_order_acquire) == 0) {
        // Stopped, paused or being removed while heard: one more period,
        // ramped to silence (the sequencer stays where it was). A stop that
        // came between the hand-out and this render found the instance
        // still runnable at the hand-out: the fade counts as handed out
        // now, or the next period would fade the engine's sound in again.
        instance->fadeDispatched.store(1, std::memory_order_release);
        result = CsoundInstance_performFadeOut(instance, CsoundInstance_periodInput(instance), frames);
    }
    RWLock_readUnlock(CsoundInstance_getRWLock(instance));
    return result;
}

// An instance whose render from an earlier period is still running misses
// this one; one that has been running for too long is reported once.
// One more period the instance was not rendered for; beyond the limit the
// debt is forgiven and the instance plays on late.
void fallBehind(const CsoundInstances* registry, CsoundInstance* instance) {
    const auto limit = static_cast<int32_t>(CSOUND_INSTANCES_MAX_CATCH_UP_SECONDS * registry->sampleRate.load() /
                                            std::max(registry->periodSize.load(), 1));
    if (instance->periodsBehind.fetch_add(1, std::memory_order_acq_rel) + 1 > limit) {
        instance->periodsBehind.store(0, std::memory_order_release);
    }
}

// One instance period left out of the mix. The instance's own count is kept
// by the caller where the instance may still be touched.
void countMissedPeriod(CsoundInstances* registry) {
    registry->status.periodsMissed.fetch_add(1, std::memory_order_relaxed);
    if (registry->status.missesToReport.exchange(1, std::memory_order_acq_rel) == 0) {
        CsoundInstances_wakeNetwork(registry);
    }
}

void noteStillRendering(CsoundInstances* registry, CsoundInstance* instance, int64_t now) {
    RenderJob* job = CsoundInstance_renderJob(instance);
    instance->periodsMissed.fetch_add(1, std::memory_order_relaxed);
    countMissedPeriod(registry);
    fallBehind(registry, instance);
    if (!RenderPool_isAbandoned(job)) return;
    if (now - job->startedNs.load(std::memory_order_relaxed) < CSOUND_INSTANCE_NOT_RESPONDING_NS) return;
    int32_t responding = INSTANCE_RESPONDING;
    if (instance->stuck.compare_exchange_strong(responding, INSTANCE_STUCK, std::memory_order_acq_rel)) {
        RenderPool_demote(job);
        CsoundInstances_wakeNetwork(registry);
    }
}

// A fade waiting to be handed out: once only, however its render ends.
bool fadeToHandOut(const CsoundInstance* instance) {
    return instance->fadePending.load(std::memory_order_acquire) != 0 &&
           instance->fadeDispatched.load(std::memory_order_acquire) == 0;
}

bool isDispatchable(const CsoundInstance* instance) {
    return (CsoundInstance_isRunnable(instance) || fadeToHandOut(instance)) &&
           instance->compiling.load(std::memory_order_acquire) == 0;
}

// After the mix, while the job is still done or unstarted (no command can
// run on the instance): a fade that was handed out is over, whether it was
// rendered or not. (One given up late stays until the next command.)
void finishFade(CsoundInstance* instance) {
    if (instance->fadeDispatched.load(std::memory_order_acquire) != 0) CsoundInstance_forgetFade(instance);
}

// The lock waits of the stretch that just ended, in microseconds.
void reportLockWaits(CsoundInstances* registry) {
    const WaitHistogram* registryWaits = registry->registryWaits;
    const WaitHistogram* instanceWaits = registry->instanceWaits;
    RealtimeLog_print(
        "Lock waits over %llu periods: performance thread p50 %.1f p99 %.1f max %.1f us; renders p50 %.1f p99 "
        "%.1f max %.1f us\n",
        static_cast<unsigned long long>(WaitHistogram_count(registryWaits)),
        WaitHistogram_percentile(registryWaits, 0.5) / 1e3, WaitHistogram_percentile(registryWaits, 0.99) / 1e3,
        WaitHistogram_max(registryWaits) / 1e3, WaitHistogram_percentile(instanceWaits, 0.5) / 1e3,
        WaitHistogram_percentile(instanceWaits, 0.99) / 1e3, WaitHistogram_max(instanceWaits) / 1e3);
    WaitHistogram_reset(registry->registryWaits);
    WaitHistogram_reset(registry->instanceWaits);
}

// Claims every runnable instance whose job is idle and gives it its own
// copy of the input. Returns the number claimed; the number of instances in
// the registry goes to *instanceCount.
int32_t claimPeriod(CsoundInstances* registry, const float* input, int32_t frames, int64_t now,
                    int32_t* instanceCount) TS_REQUIRES_SHARED(registry->lock) {
    int32_t count = 0;
    int32_t instances = 0;
    int32_t performing = 0;
    for (CsoundInstance* instance = registry->firstInstance; instance != nullptr;
         instance = nextInList(registry, instance)) {
        ++instances;
        if (!isDispatchable(instance)) continue;
        const bool runnable = CsoundInstance_isRunnable(instance);
        if (runnable) ++performing;
        if (count == RENDER_POOL_MAX_JOBS) {
            // More instances than a period hands out: this one is left out
            // of the period, counted as any instance left out is (its fade,
            // if it fades, waits for a period it is handed out in).
            instance->periodsMissed.fetch_add(1, std::memory_order_relaxed);
            countMissedPeriod(registry);
            fallBehind(registry, instance);
            continue;
        }
        if (!runnable) instance->fadeDispatched.store(1, std::memory_order_release);
        RenderJob* job = CsoundInstance_renderJob(instance);
        if (!RenderPool_claimForDispatch(job)) {
            noteStillRendering(registry, instance, now);
            continue;
        }
        std::memcpy(CsoundInstance_periodInput(instance), input, static_cast<size_t>(frames) * 2 * sizeof(float));
        registry->periodInstances[count] = instance;
        registry->periodJobs[count] = job;
        ++count;
    }
    registry->status.performing.store(performing, std::memory_order_relaxed);
    *instanceCount = instances;
    return count;
}

// Hands the period to the render pool. Returns the number handed out; the
// number of instances in the registry goes to *instanceCount. With
// `mayWait` false (JACK's thread) the registry's lock is only tried: -1
// when the network thread holds it, with nothing handed out. With
// `callerRenders` the caller renders a share itself (RenderPool_renderInline).
int32_t dispatchPeriod(CsoundInstances* registry, const float* input, int32_t frames, int32_t* instanceCount,
                       bool mayWait, bool callerRenders) {
    const int64_t beforeLock = RenderPool_monotonicNs();
    int32_t count = 0;
    if (mayWait) {
        RWLockReadHold hold(registry->lock);
        const int64_t now = RenderPool_monotonicNs();
        WaitHistogram_record(registry->registryWaits, now - beforeLock);
        count = claimPeriod(registry, input, frames, now, instanceCount);
    } else {
        if (RWLock_tryReadLock(registry->lock) != 0) {
            *instanceCount = 0;
            return -1;
        }
        count = claimPeriod(registry, input, frames, beforeLock, instanceCount);
        RWLock_readUnlock(registry->lock);
    }
    RenderPool_dispatch(registry->pool, registry->periodJobs, count, callerRenders);
    return count;
}

// Mixes what finished in time, in the order the instances were handed out,
// so the mix does not depend on which thread finished first. A late
// instance is not touched again here: its render thread owns it now.
int32_t mixPeriod(CsoundInstances* registry, int32_t count) {
    bool wakeNeeded = false;
    MixList_clear(registry->mixList);
    for (int32_t i = 0; i < count; ++i) {
        const RenderOutcome outcome = registry->periodOutcomes[i];
        if (outcome != RENDER_OUTCOME_DONE) {
            // Never rendered: a period to catch up, counted on the instance
            // before its clients may be told. (A late render does perform
            // its period, and its job has counted the miss; it is not the
            // performance thread's to touch.)
            if (outcome == RENDER_OUTCOME_UNSTARTED) {
                registry->periodInstances[i]->periodsMissed.fetch_add(1, std::memory_order_relaxed);
                fallBehind(registry, registry->periodInstances[i]);
            }
            countMissedPeriod(registry);
            continue;
        }
        if (registry->periodJobs[i]->result == 0) MixList_addInstance(registry->mixList, registry->periodInstances[i]);
    }
    const int32_t mixed = MixList_mix(registry->mixList);
    for (int32_t i = 0; i < count; ++i) {
        if (registry->periodOutcomes[i] == RENDER_OUTCOME_LATE) continue;
        // Commands that waited for the instance can have it once it is
        // released, until the next period is handed out: the network thread
        // is told at once. (Read before the release: after it, a removed
        // instance may be destroyed.)
        if (registry->periodInstances[i]->wakeWhenIdle.load(std::memory_order_acquire) != 0) wakeNeeded = true;
        finishFade(registry->periodInstances[i]);
        RenderPool_release(registry->periodJobs[i]);
    }
    if (wakeNeeded) CsoundInstances_wakeNetwork(registry);
    return mixed;
}

// Grows the device report's message once, so that building a report on the
// performance thread allocates nothing.
bool reserveDeviceMessage(OSC_Message* message) {
    std::string longest;
    try {
        longest.assign(static_cast<size_t>(DEVICE_RECOVERY_TEXT_SIZE), 'x');
    } catch (const std::bad_alloc&) {
        return false;
    }
    OSC_Message_reset(message);
    const bool grown = OSC_Message_setPath(message, "/server/error") == 0 && OSC_Message_addIntArgument(message, 0) == 0 &&
                       OSC_Message_addStringArgument(message, longest.c_str()) == 0;
    OSC_Message_reset(message);
    return grown;
}

// The rate every engine compiled from now on runs at, and the device opens
// at. An open device at another rate is reopened by the performance loop.
void useSampleRate(CsoundInstances* registry, int32_t rate) {
    registry->sampleRate = rate;
    registry->settings.sampleRate = rate;
}

int32_t processorsAvailable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Gathers the work time of each period and publishes its average and peak
// once per second of audio.
class LoadWindow {
public:
    LoadWindow(int32_t sampleRate, int32_t periodSize)
        : periodSeconds_(static_cast<double>(periodSize) / std::max(sampleRate, 1)),
          windowPeriods_(std::max<int32_t>(1, (sampleRate + periodSize - 1) / std::max(periodSize, 1))) {}

    void add(double workSeconds, CsoundInstancesStatus* status) {
        const double load = 100.0 * workSeconds / periodSeconds_;
        sum_ += load;
        peak_ = std::max(peak_, load);
        ++periods_;
        // Until the first second is complete, what has been measured so far
        // is the best figure there is (rather than 0 from an idle time).
        if (periods_ < windowPeriods_ && published_) return;
        status->averageLoad.store(static_cast<float>(sum_ / periods_), std::memory_order_relaxed);
        status->peakLoad.store(static_cast<float>(peak_), std::memory_order_relaxed);
        if (periods_ < windowPeriods_) return;
        published_ = true;
        sum_ = 0.0;
        peak_ = 0.0;
        periods_ = 0;
    }

private:
    double periodSeconds_;
    int32_t windowPeriods_;
    int32_t periods_ = 0;
    double sum_ = 0.0;
    double peak_ = 0.0;
    bool published_ = false;
};

// When the period just read started, on the system's real-time clock: the
// device's own account where it gives one, otherwise now (the clock's loop
// then takes out the lateness of this wake-up).
int64_t periodStartRealtimeNs(const AudioIO* audio) {
    const int64_t deviceNs = AudioIO_periodStartMonotonicNs(audio);
    const int64_t realtimeNs = SharedClock_realtimeNs();
    if (deviceNs < 0) return realtimeNs;
    return deviceNs + (realtimeNs - RenderPool_monotonicNs());
}

// Whether a stretch of performing has anything to perform: the instance
// that woke the loop may have been removed again meanwhile.
bool hasInstances(CsoundInstances* registry) {
    RWLock_readLock(registry->lock);
    const bool any = registry->firstInstance != nullptr;
    RWLock_readUnlock(registry->lock);
    return any;
}

// Takes every pending shutdown signal; true when one had arrived.
bool takeShutdownSignal(CsoundInstances* registry) {
    if (registry->signalFD < 0) return false;
    signalfd_siginfo information{};
    bool arrived = false;
    while (read(registry->signalFD, &information, sizeof information) == static_cast<ssize_t>(sizeof information)) {
        arrived = true;
    }
    if (arrived) registry->shutdownRequested.store(SHUTDOWN_BY_SIGNAL);
    return arrived;
}

}  // namespace

// A calling device's period state, kept by its thread from call to call.
struct CalledBackPeriods {
    LoadWindow load{1, 1};
    int32_t loadRate = 0;
    int32_t loadFrames = 0;
    // Set by the performance thread when the frame count is settled for a
    // new stretch of playing; until then the callback leaves the clock and
    // the frame count alone.
    std::atomic<bool> clockRestart{false};
    std::atomic<bool> clocked{false};
    int32_t clockXruns = 0;
};

// The reading loop's state from period to period. It belongs to the thread
// that performs; a thread that takes the performance over (its render ran
// out) goes on with it from the middle of a period.
struct PerformState {
    int32_t channels = 2;
    int32_t sampleRate = 1;
    int32_t periodSize = 1;
    int64_t periodNs = 0;
    int64_t renderBudgetNs = 0;
    LoadWindow load{1, 1};
    bool clockStarted = false;
    int32_t clockXruns = 0;
    // The period in progress.
    double workStart = 0.0;
    int64_t deadlineNs = 0;
    int32_t handedOut = 0;
    int32_t instanceCount = 0;
};

namespace {

void takeOverPerformance(void* userData);

// How much of a period the renders may take, on the wall clock, before the
// callback mixes without them: the callback must return within the period,
// and the mix, the clipping and the copies to JACK's ports need the rest.
constexpr double CALLED_BACK_DEADLINE_SHARE = 0.85;

// The shared clock at the start of a period on JACK's thread, as the
// reading loop keeps it: started over on a new stretch of playing and after
// an xrun, filtered otherwise.
void tickCalledBackClock(CsoundInstances* registry, CalledBackPeriods* state, int32_t rate, int32_t frames) {
    if (state->clockRestart.exchange(false, std::memory_order_acq_rel)) {
        state->clocked.store(true, std::memory_order_relaxed);
        state->clockXruns = -1;
    }
    if (!state->clocked.load(std::memory_order_relaxed)) return;
    const int64_t periodStartNs = SharedClock_realtimeNs();
    const int64_t frame = registry->framesPerformed.load(std::memory_order_relaxed);
    const int32_t xruns = AudioIO_xrunsRecovered(registry->audio);
    if (xruns != state->clockXruns) {
        state->clockXruns = xruns;
        SharedClock_start(&registry->clock, frame, periodStartNs, rate, frames);
    } else {
        SharedClock_update(&registry->clock, frame, periodStartNs);
    }
    registry->settings.periodFrame.store(frame, std::memory_order_release);
}

// One server period on JACK's thread, the counterpart of one turn of the
// reading loop in CsoundInstances_processAudio. Work starts the moment JACK
// hands the captured frames over and ends before the callback returns, so
// an event that reached the engine plays in that very JACK period: no
// period is added to the latency. Nothing here waits for a lock: the
// registry's lock is only tried, and a period that finds it held is silent
// and counted. The renders are waited for only until the deadline.
float* calledBackPeriod(void* user, const float* input, int32_t frames) {
    auto* registry = static_cast<CsoundInstances*>(user);
    // Set on every call: JACK may run the callback on a new thread after a
    // restart, and the check costs a register read.
    CsoundInstance_enableFlushToZero();
    CalledBackPeriods* state = registry->calledBack;
    const int32_t rate = std::max(registry->sampleRate.load(std::memory_order_relaxed), 1);
    if (state->loadRate != rate || state->loadFrames != frames) {
        state->load = LoadWindow(rate, frames);
        state->loadRate = rate;
        state->loadFrames = frames;
    }
    const double workStart = monotonicSeconds();
    const auto periodNs = static_cast<int64_t>(1e9 * frames / rate);
    const auto budgetNs = static_cast<int64_t>(CSOUND_INSTANCES_RENDER_BUDGET * static_cast<double>(periodNs));
    const int64_t deadlineNs =
        RenderPool_monotonicNs() + static_cast<int64_t>(CALLED_BACK_DEADLINE_SHARE * static_cast<double>(periodNs));
    tickCalledBackClock(registry, state, rate, frames);
    int32_t instanceCount = 0;
    const int32_t mixed =
        CsoundInstances_tryRenderPeriod(registry, input, frames, budgetNs, deadlineNs, &instanceCount);
    if (mixed < 0) registry->status.periodsSilencedByLock.fetch_add(1, std::memory_order_relaxed);
    state->load.add(monotonicSeconds() - workStart, &registry->status);
    registry->status.periodsProcessed.fetch_add(1, std::memory_order_relaxed);
    if (state->clocked.load(std::memory_order_relaxed)) {
        registry->framesPerformed.fetch_add(frames, std::memory_order_relaxed);
        // Scheduled commands due in the next period are carried out between
        // this period's mix and the next.
        if (registry->wakeEachPeriod.load(std::memory_order_relaxed) != 0) CsoundInstances_wakeNetwork(registry);
    }
    return mixed > 0 ? MixList_output(registry->mixList) : registry->silentBuffer;
}

// How often the loop looks at a calling device while it plays: a loss, the
// last instance leaving or a shutdown is acted on within this time.
constexpr int CALLED_BACK_CHECK_MILLISECONDS = 50;

// Sleeps until the next check, or until a shutdown signal arrives.
void waitForCheck(const CsoundInstances* registry) {
    pollfd watched{registry->signalFD, POLLIN, 0};
    if (registry->signalFD < 0) {
        poll(nullptr, 0, CALLED_BACK_CHECK_MILLISECONDS);
        return;
    }
    poll(&watched, 1, CALLED_BACK_CHECK_MILLISECONDS);
}

// The performance thread's part while a calling device (JACK) plays: JACK
// runs the periods; this only watches for the device's loss, the last
// instance leaving and a shutdown, as the reading loop does after each
// period. Returns 0 for a shutdown, 1 otherwise.
int watchCalledBack(CsoundInstances* registry) {
    AudioIO* audio = registry->audio;
    DeviceRecovery* recovery = registry->recovery;
    for (;;) {
        waitForCheck(registry);
        if (DeviceRecovery_checkTransfer(recovery, AudioIO_checkCalledBack(audio)) == 0) return 1;
        const bool shutdown = takeShutdownSignal(registry) || CsoundInstances_needsShutdown(registry);
        if (shutdown || !hasInstances(registry)) {
            reportLockWaits(registry);
            RealtimeLog_print("shutting down audio (%d periods silent while the registry was busy)\n",
                              registry->status.periodsSilencedByLock.load(std::memory_order_relaxed));
            DeviceRecovery_close(recovery);
            return shutdown ? 0 : 1;
        }
    }
}

// Tells every attached client what became of the device. Runs on the
// performance thread, inside DeviceRecovery's calls: the message was made
// large enough beforehand, the registry's read side keeps the instances in
// place, and a client list is safe to send through from any thread.
void reportDevice(void* userData, int32_t, const char* text) {
    auto* registry = static_cast<CsoundInstances*>(userData);
    RealtimeLog_print("%s", text);
    OSC_Message* message = registry->deviceMessage;
    OSC_Message_reset(message);
    OSC_Message_setPath(message, "/server/error");
    OSC_Message_addIntArgument(message, CSOUND_INSTANCES_DEVICE_ERROR_CODE);
    OSC_Message_addStringArgument(message, text);
    RWLock_readLock(registry->lock);
    for (CsoundInstance* instance = registry->firstInstance; instance != nullptr;
         instance = nextInList(registry, instance)) {
        CsoundInstance_sendMessageToClients(instance, message);
    }
    RWLock_readUnlock(registry->lock);
}

// Waits for a control byte, a shutdown signal, or the device's next retry.
// False when a stretch of playing was taken over by another thread: the
// caller then touches nothing more.
bool waitForControlByte(CsoundInstances* registry, int32_t channels, int32_t periodSize, bool* running) {
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(registry->controlPipeReadFD, &readSet);
    int highest = registry->controlPipeReadFD;
    if (registry->signalFD >= 0) {
        FD_SET(registry->signalFD, &readSet);
        highest = std::max(highest, registry->signalFD);
    }
    const int waitMilliseconds = DeviceRecovery_waitMilliseconds(registry->recovery);
    timeval timeout{waitMilliseconds / 1000, (waitMilliseconds % 1000) * 1000};
    const int ready = select(highest + 1, &readSet, nullptr, nullptr, waitMilliseconds < 0 ? nullptr : &timeout);
    if (ready < 0) {
        if (errno == EINTR) return true;
        RealtimeLog_printError("select()");
        *running = false;
        return true;
    }
    if (registry->signalFD >= 0 && FD_ISSET(registry->signalFD, &readSet) && takeShutdownSignal(registry)) {
        *running = false;
        return true;
    }
    bool start = ready == 0;  // a retry of the device is due
    if (FD_ISSET(registry->controlPipeReadFD, &readSet)) {
        // Every byte queued so far counts once: many instances that came and
        // went while a stretch was performing start at most one more stretch.
        uint8_t bytes[256];
        const ssize_t count = read(registry->controlPipeReadFD, bytes, sizeof bytes);
        if (count < 0 && errno != EAGAIN && errno != EINTR) {
            RealtimeLog_print("CsoundInstances: Error reading from controlPipeReadFD: %d\n", registry->controlPipeReadFD);
        }
        if (count == 0) RealtimeLog_print("CsoundInstances: Broken pipe? controlPipeReadFD=%d\n", registry->controlPipeReadFD);
        if (count > 0 && std::find(bytes, bytes + count, CONTROL_END) != bytes + count) {
            *running = false;
            return true;
        }
        start = start || (count > 0 && std::find(bytes, bytes + count, CONTROL_START) != bytes + count);
    }
    if (CsoundInstances_needsShutdown(registry)) {
        *running = false;
        return true;
    }
    if (!start) return true;
    if (!hasInstances(registry)) {
        DeviceRecovery_close(registry->recovery);
        return true;
    }
    const int32_t rate = registry->sampleRate.load();
    DeviceRecovery_setSampleRate(registry->recovery, rate);
    if (DeviceRecovery_open(registry->recovery) == 0) return true;  // tried again later
    const int32_t deviceRate = AudioIO_sampleRate(registry->audio);
    if (AudioIO_isCalledBack(registry->audio) && deviceRate != rate) {
        // JACK came back at another rate: engines compiled from now on run
        // at JACK's; those already running keep theirs.
        useSampleRate(registry, deviceRate);
    }
    registry->settings.devicePlaying = 1;
    const int result = CsoundInstances_processAudio(registry, channels, rate, periodSize);
    if (result == CSOUND_INSTANCES_PERFORMANCE_TAKEN) return false;
    registry->settings.devicePlaying = 0;
    *running = result != 0;
    return true;
}

}  // namespace

CsoundInstances* CsoundInstances_init(int32_t periodSize, int32_t debugMode, int32_t messagesEnabled,
                                      int32_t renderThreads) {
    auto* registry = new (std::nothrow) CsoundInstances{};
    if (registry == nullptr) {
        RealtimeLog_print("%s\n", "CsoundInstances: out of memory");
        return nullptr;
    }
    registry->controlPipeReadFD = -1;
    registry->controlPipeWriteFD = -1;
    registry->signalFD = -1;
    registry->periodSize = periodSize;
    registry->sampleRate = 44100;
    registry->requestedSampleRate = 44100;
    registry->settings.debugMode = debugMode;
    registry->settings.messagesEnabled = messagesEnabled;
    registry->renderThreads = renderThreads > 0 ? renderThreads : processorsAvailable();
    registry->audio = AudioIO_init();
    registry->calledBack = new (std::nothrow) CalledBackPeriods{};
    registry->perform = new (std::nothrow) PerformState{};
    if (registry->audio != nullptr) AudioIO_setPeriodWork(registry->audio, calledBackPeriod, registry);
    registry->mixList = MixList_init(CSOUND_INSTANCES_MAX_MIXED, periodSize * 8);
    registry->lock = RWLock_init();
    registry->periodInstances = new (std::nothrow) CsoundInstance*[RENDER_POOL_MAX_JOBS]();
    registry->periodJobs = new (std::nothrow) RenderJob*[RENDER_POOL_MAX_JOBS]();
    registry->periodOutcomes = new (std::nothrow) RenderOutcome[RENDER_POOL_MAX_JOBS]();
    if (registry->audio == nullptr || registry->calledBack == nullptr || registry->perform == nullptr ||
        registry->mixList == nullptr || registry->lock == nullptr ||
        registry->periodInstances == nullptr || registry->periodJobs == nullptr ||
        registry->periodOutcomes == nullptr || !createControlPipe(registry)) {
        CsoundInstances_destroy(registry);
        return nullptr;
    }
    registry->registryWaits = WaitHistogram_init();
    registry->instanceWaits = WaitHistogram_init();
    if (registry->registryWaits == nullptr || registry->instanceWaits == nullptr) {
        CsoundInstances_destroy(registry);
        return nullptr;
    }
    registry->deviceMessage = OSC_Message_init();
    if (registry->deviceMessage == nullptr || !reserveDeviceMessage(registry->deviceMessage)) {
        CsoundInstances_destroy(registry);
        return nullptr;
    }
    registry->pool = RenderPool_init(registry->renderThreads, renderInstance, registry);
    if (registry->pool == nullptr) {
        CsoundInstances_destroy(registry);
        return nullptr;
    }
    // Without its watch the pool renders every instance on its own threads.
    registry->rendersInline = RenderPool_watchInlineRenders(registry->pool, takeOverPerformance, registry);
    return registry;
}

bool CsoundInstances_destroy(CsoundInstances* registry) {
    if (registry == nullptr) return true;
    // The pool first: no render may start on an instance being destroyed.
    // A render still running keeps it; it is asked again once the instances
    // have had their moment to come back.
    // One deadline for every wait: each of them used to take its own.
    const int64_t giveUpAt = RenderPool_monotonicNs() + CSOUND_INSTANCES_RELEASE_WAIT_NS;
    bool poolGone = RenderPool_destroyBy(registry->pool, giveUpAt);
    bool clean = CsoundInstances_removeInstances(registry, giveUpAt);
    if (!poolGone) poolGone = RenderPool_destroyBy(registry->pool, giveUpAt);
    registry->pool = nullptr;
    if (!clean || !poolGone) {
        // What could not be reclaimed may still be in use by a thread that
        // never returned: the registry stays too.
        return false;
    }
    if (registry->audio != nullptr) AudioIO_destroy(registry->audio);
    delete registry->calledBack;
    delete registry->perform;
    if (registry->mixList != nullptr) MixList_destroy(registry->mixList);
    if (registry->lock != nullptr) RWLock_destroy(registry->lock);
    if (registry->controlPipeReadFD >= 0) close(registry->controlPipeReadFD);
    if (registry->controlPipeWriteFD >= 0) close(registry->controlPipeWriteFD);
    delete[] registry->silentBuffer;
    delete[] registry->periodInstances;
    delete[] registry->periodJobs;
    delete[] registry->periodOutcomes;
    delete[] registry->retired;
    if (registry->deviceMessage != nullptr) OSC_Message_destroy(registry->deviceMessage);
    WaitHistogram_destroy(registry->registryWaits);
    WaitHistogram_destroy(registry->instanceWaits);
    delete registry;
    return true;
}

void CsoundInstances_setWake(CsoundInstances* registry, CsoundInstancesWake wake, void* userData) {
    registry->wakeUserData = userData;
    registry->wake = wake;
}

void CsoundInstances_setEngineIsolation(CsoundInstances* registry, int32_t isolation, int64_t memoryBytes) {
    registry->settings.isolation.store(isolation, std::memory_order_relaxed);
    registry->settings.engineMemoryBytes.store(memoryBytes, std::memory_order_relaxed);
}

void CsoundInstances_wakeNetwork(const CsoundInstances* registry) {
    if (registry->wake != nullptr) registry->wake(registry->wakeUserData);
}


void CsoundInstances_addInstance(CsoundInstances* registry, CsoundInstance* instance) {
    CsoundInstance* last = CsoundInstances_firstForNetworkThread(registry);
    while (last != nullptr && CsoundInstance_next(last) != nullptr) last = CsoundInstance_next(last);
    CsoundInstance_setNext(instance, nullptr);  // not in the list yet
    CsoundInstance_setSettings(instance, &registry->settings);

    // The first instance after an idle time opens the device: at the rate
    // last asked for.
    if (last == nullptr) useSampleRate(registry, registry->requestedSampleRate.load());
    RWLock_writeLock(registry->lock);
    if (last == nullptr) {
        registry->firstInstance = instance;
        CsoundInstances_play(registry);
    } else {
        setNextInList(registry, last, instance);
    }
    RWLock_writeUnlock(registry->lock);
}

CsoundInstance* CsoundInstances_firstForNetworkThread(const CsoundInstances* registry) TS_NO_THREAD_SAFETY_ANALYSIS {
    return registry->firstInstance;
}

int32_t CsoundInstances_count(const CsoundInstances* registry) {
    int32_t count = 0;
    for (CsoundInstance* instance = CsoundInstances_firstForNetworkThread(registry); instance != nullptr;
         instance = CsoundInstance_next(instance)) {
        ++count;
    }
    return count;
}

CsoundInstance* CsoundInstances_instanceWithName(const CsoundInstances* registry, const char* name) {
    for (CsoundInstance* instance = CsoundInstances_firstForNetworkThread(registry); instance != nullptr;
         instance = CsoundInstance_next(instance)) {
        if (std::strcmp(CsoundInstance_name(instance), name) == 0) return instance;
    }
    return nullptr;
}

namespace {

bool retire(CsoundInstances* registry, CsoundInstance* instance) {
    if (registry->retiredCount == registry->retiredCapacity) {
        const int32_t capacity = std::max(16, registry->retiredCapacity * 2);
        auto* grown = new (std::nothrow) CsoundInstance*[static_cast<size_t>(capacity)];
        if (grown == nullptr) return false;
        std::copy(registry->retired, registry->retired + registry->retiredCount, grown);
        delete[] registry->retired;
        registry->retired = grown;
        registry->retiredCapacity = capacity;
    }
    registry->retired[registry->retiredCount++] = instance;
    return true;
}

// Nothing can reach the instance any more once it is off the list, its job
// is idle (no render holds it, none can be handed out) and no compile runs.
bool isReleased(CsoundInstance* instance) {
    return CsoundInstance_renderJob(instance)->state.load(std::memory_order_acquire) == RENDER_JOB_IDLE &&
           instance->compiling.load(std::memory_order_acquire) != CSOUND_INSTANCE_COMPILE_RUNNING;
}

struct DestroyTask {
    CsoundInstances* registry;
    CsoundInstance* instance;
};

void* destroyEntry(void* argument) {
    auto* task = static_cast<DestroyTask*>(argument);
    CsoundInstance_destroy(task->instance);
    task->registry->backgroundDestroys.fetch_sub(1, std::memory_order_acq_rel);
    delete task;
    return nullptr;
}

// Csound takes milliseconds to tear an engine down: that happens on a
// thread of its own, so neither a lock nor the network thread waits for it.
void destroyInBackground(CsoundInstances* registry, CsoundInstance* instance) {
    // The client memberships are released here, on the network thread, which
    // owns the client table that a release may touch.
    TCP_Client_List_removeAll(CsoundInstance_clientList(instance));
    auto* task = new (std::nothrow) DestroyTask{registry, instance};
    registry->backgroundDestroys.fetch_add(1, std::memory_order_acq_rel);
    pthread_t thread;
    if (task == nullptr || pthread_create(&thread, nullptr, destroyEntry, task) != 0) {
        delete task;
        registry->backgroundDestroys.fetch_sub(1, std::memory_order_acq_rel);
        CsoundInstance_destroy(instance);
        return;
    }
    pthread_detach(thread);
}

}  // namespace

int CsoundInstances_removeInstance(CsoundInstances* registry, CsoundInstance* instance) {
    CsoundInstance* previous = nullptr;
    for (CsoundInstance* current = CsoundInstances_firstForNetworkThread(registry); current != nullptr;
         previous = current, current = CsoundInstance_next(current)) {
        if (current != instance) continue;
        RWLock_writeLock(registry->lock);
        if (previous == nullptr) {
            registry->firstInstance = nextInList(registry, current);
        } else {
            setNextInList(registry, previous, nextInList(registry, current));
        }
        RWLock_writeUnlock(registry->lock);
        CsoundInstance_deleteWrittenFiles(current);
        current->wakeWhenIdle.store(1, std::memory_order_release);
        if (!retire(registry, current)) {
            RealtimeLog_print("%s\n", "CsoundInstances: out of memory, the instance stays in memory");
            return 0;
        }
        CsoundInstances_reclaimRetired(registry);
        return 0;
    }
    return -1;
}

void CsoundInstances_shutdownInstance(CsoundInstances* registry, CsoundInstance* instance) {
    CsoundInstances_removeInstance(registry, instance);
}

void CsoundInstances_reclaimRetired(CsoundInstances* registry) {
    int32_t kept = 0;
    int32_t unreclaimed = 0;
    for (int32_t i = 0; i < registry->retiredCount; ++i) {
        CsoundInstance* instance = registry->retired[i];
        if (isReleased(instance)) {
            destroyInBackground(registry, instance);
            continue;
        }
        if (CsoundInstance_isNotResponding(instance)) ++unreclaimed;
        registry->retired[kept++] = instance;
    }
    registry->retiredCount = kept;
    registry->status.unreclaimed.store(unreclaimed, std::memory_order_relaxed);
}

bool CsoundInstances_removeInstances(CsoundInstances* registry, int64_t giveUpAt) {
    CsoundInstance* instance = takeList(registry);
    while (instance != nullptr) {
        CsoundInstance* next = CsoundInstance_next(instance);
        CsoundInstance_deleteWrittenFiles(instance);
        if (!retire(registry, instance)) CsoundInstance_destroy(instance);
        instance = next;
    }
    // A render or a compile still running gets a moment to end.
    if (giveUpAt == 0) giveUpAt = RenderPool_monotonicNs() + CSOUND_INSTANCES_RELEASE_WAIT_NS;
    for (;;) {
        int32_t kept = 0;
        for (int32_t i = 0; i < registry->retiredCount; ++i) {
            CsoundInstance* retiredInstance = registry->retired[i];
            if (isReleased(retiredInstance)) {
                CsoundInstance_destroy(retiredInstance);
            } else {
                registry->retired[kept++] = retiredInstance;
            }
        }
        registry->retiredCount = kept;
        const bool destroysDone = registry->backgroundDestroys.load(std::memory_order_acquire) == 0;
        int32_t stuck = 0;
        for (int32_t i = 0; i < kept; ++i) stuck += CsoundInstance_isNotResponding(registry->retired[i]) ? 1 : 0;
        // What is stuck will not come back: no use waiting for it.
        if ((kept == stuck && destroysDone) || RenderPool_monotonicNs() >= giveUpAt) break;
        usleep(2000);
    }
    return registry->retiredCount == 0 && registry->backgroundDestroys.load(std::memory_order_acquire) == 0;
}

// The list of instances changes only on this (the network) thread, and a
// client list unlinks its nodes under the lock its senders hold: no lock of
// the registry's or an instance's is needed, so a stuck instance cannot
// keep a client attached either.
void CsoundInstances_detachClient(CsoundInstances* registry, TCP_Client* client) {
    for (CsoundInstance* instance = CsoundInstances_firstForNetworkThread(registry); instance != nullptr;
         instance = CsoundInstance_next(instance)) {
        TCP_Client_List* clients = CsoundInstance_clientList(instance);
        if (TCP_Client_List_remove(clients, client) > 0 && TCP_Client_List_count(clients) == 0) {
            instance->leftUnattached = instance->removeWhenUnattached;
        }
    }
}

void CsoundInstances_play(CsoundInstances* registry) { writeControlByte(registry, CONTROL_START); }

namespace {

// A period's result that is not the end of the loop.
constexpr int PERIOD_GOES_ON = 2;

// Reads the device's period, keeps the clock and hands the period out,
// this thread taking a share. PERIOD_GOES_ON, or the loop's result.
int beginPeriod(CsoundInstances* registry, PerformState* state) {
    AudioIO* audio = registry->audio;
    if (DeviceRecovery_checkTransfer(registry->recovery, AudioIO_read(audio)) == 0) {
        SharedClock_stop(&registry->clock);
        return 1;
    }
    state->workStart = monotonicSeconds();
    const int64_t periodStartNs = periodStartRealtimeNs(audio);
    // A recovered xrun loses time, and the reads that follow it come in
    // a burst: the clock starts over rather than filter them as jitter.
    const int32_t xruns = AudioIO_xrunsRecovered(audio);
    if (xruns != state->clockXruns) {
        state->clockXruns = xruns;
        state->clockStarted = false;
    }
    const int64_t frame = registry->framesPerformed.load(std::memory_order_relaxed);
    if (state->clockStarted) {
        SharedClock_update(&registry->clock, frame, periodStartNs);
    } else {
        SharedClock_start(&registry->clock, frame, periodStartNs, state->sampleRate, state->periodSize);
        state->clockStarted = true;
    }
    registry->settings.periodFrame.store(frame, std::memory_order_release);
    state->deadlineNs = RenderPool_monotonicNs() + CSOUND_INSTANCES_DEADLINE_PERIODS * state->periodNs;
    AudioIO_convertToFloat(audio);
    state->handedOut = dispatchPeriod(registry, AudioIO_convertedBuffer(audio), state->periodSize,
                                      &state->instanceCount, true, registry->rendersInline);
    return PERIOD_GOES_ON;
}

// Renders this thread's share of the period, waits for the rest, mixes and
// writes. PERIOD_GOES_ON, the loop's result, or
// CSOUND_INSTANCES_PERFORMANCE_TAKEN when a render here ran out and another
// thread finished the period (and goes on from it).
int finishPeriod(CsoundInstances* registry, PerformState* state) {
    if (registry->rendersInline &&
        !RenderPool_renderInline(registry->pool, state->renderBudgetNs, state->deadlineNs)) {
        return CSOUND_INSTANCES_PERFORMANCE_TAKEN;
    }
    AudioIO* audio = registry->audio;
    DeviceRecovery* recovery = registry->recovery;
    RenderPool_collect(registry->pool, registry->periodJobs, state->handedOut, state->renderBudgetNs,
                       state->deadlineNs, registry->periodOutcomes);
    const int32_t mixed = mixPeriod(registry, state->handedOut);

    // Every period writes exactly one period: the mix, or silence when
    // nothing was mixed.
    AudioIO_convertFromFloatBuffer(audio, mixed > 0 ? MixList_output(registry->mixList) : registry->silentBuffer);
    state->load.add(monotonicSeconds() - state->workStart, &registry->status);
    const int written = AudioIO_write(audio, AudioIO_outputBuffer(audio), state->periodSize);
    registry->status.periodsProcessed.fetch_add(1, std::memory_order_relaxed);
    registry->framesPerformed.fetch_add(state->periodSize, std::memory_order_relaxed);
    // Scheduled commands due in the next period are carried out between
    // this period's mix and the next hand-out.
    if (registry->wakeEachPeriod.load(std::memory_order_relaxed) != 0) CsoundInstances_wakeNetwork(registry);
    if (DeviceRecovery_checkTransfer(recovery, written) == 0) {
        SharedClock_stop(&registry->clock);
        return 1;
    }

    const bool shutdown = takeShutdownSignal(registry) || CsoundInstances_needsShutdown(registry);
    if (!shutdown && state->instanceCount > 0 && registry->sampleRate.load() != state->sampleRate) {
        // The server went idle and busy again within this period, with
        // a new rate: the device reopens at it.
        DeviceRecovery_close(recovery);
        SharedClock_stop(&registry->clock);
        CsoundInstances_play(registry);
        return 1;
    }
    if (shutdown || state->instanceCount == 0) {
        SharedClock_stop(&registry->clock);
        reportLockWaits(registry);
        RealtimeLog_print("shutting down audio\n");
        DeviceRecovery_close(recovery);
        return shutdown ? 0 : 1;
    }
    return PERIOD_GOES_ON;
}

// Period after period, from the start of one or (`midPeriod`) from the
// middle of one another thread began.
int performPeriods(CsoundInstances* registry, bool midPeriod) {
    PerformState* state = registry->perform;
    // Kept to its processor only while it performs periods: the threads it
    // starts between stretches (the device's, the recorder's) would inherit
    // that processor.
    RenderPool_placeCaller(registry->pool);
    int result = midPeriod ? finishPeriod(registry, state) : PERIOD_GOES_ON;
    while (result == PERIOD_GOES_ON) {
        result = beginPeriod(registry, state);
        if (result == PERIOD_GOES_ON) result = finishPeriod(registry, state);
    }
    // A thread that lost the period was let off by the watch, and ends.
    if (result != CSOUND_INSTANCES_PERFORMANCE_TAKEN) RenderPool_unplaceCaller(registry->pool);
    return result;
}

// The performance: stretches of playing and the waits between them, until
// a shutdown. False when a stretch was taken over by another thread.
bool performStretches(CsoundInstances* registry, bool midPeriod) {
    const PerformState* state = registry->perform;
    bool running = registry->controlPipeReadFD >= 0;
    if (midPeriod) {
        const int result = performPeriods(registry, true);
        if (result == CSOUND_INSTANCES_PERFORMANCE_TAKEN) return false;
        registry->settings.devicePlaying = 0;
        running = result != 0;
    }
    while (running) {
        if (!waitForControlByte(registry, state->channels, state->periodSize, &running)) return false;
    }
    return true;
}

void markPerformanceDone(CsoundInstances* registry) {
    registry->performDone.store(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&registry->performDone), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

void* performFromStart(void* argument) {
    auto* registry = static_cast<CsoundInstances*>(argument);
    pthread_setname_np(pthread_self(), "tamberlo-play");
    if (performStretches(registry, false)) markPerformanceDone(registry);
    return nullptr;
}


bool startPerformingThread(CsoundInstances* registry, void* (*entry)(void*)) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, entry, registry) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

// On the render pool's spare thread, when a render on the performing thread
// ran out: this thread finishes the period and goes on performing.
void takeOverPerformance(void* userData) {
    auto* registry = static_cast<CsoundInstances*>(userData);
    pthread_setname_np(pthread_self(), "tamberlo-play");
    CsoundInstance_enableFlushToZero();
    RealtimeLog_print("A render ran out of time on the performing thread: another thread goes on with the periods\n");
    if (performStretches(registry, true)) markPerformanceDone(registry);
}

// Runs the performance on a thread of its own, so that another can take it
// over, and waits for its end on whichever thread it ends.
void performOnThread(CsoundInstances* registry) {
    registry->performDone.store(0, std::memory_order_relaxed);
    if (!startPerformingThread(registry, performFromStart)) {
        RealtimeLog_print("%s\n", "CsoundInstances: cannot start the performing thread; performing on this one, unwatched");
        registry->rendersInline = false;
        performStretches(registry, false);
        return;
    }
    while (registry->performDone.load(std::memory_order_acquire) == 0) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&registry->performDone), FUTEX_WAIT_PRIVATE, 0, nullptr,
                nullptr, 0);
    }
}

}  // namespace

int CsoundInstances_perform(CsoundInstances* registry, int32_t channels, int32_t sampleRate, int32_t periodSize) {
    RealtimeLog_print("Server running %d channels at %d Hz\nPeriod Size %d samples\n", channels, sampleRate, periodSize);
    registry->requestedSampleRate = sampleRate;
    useSampleRate(registry, sampleRate);
    const size_t silentSamples = 2u * static_cast<size_t>(channels) * static_cast<size_t>(periodSize > 0 ? periodSize : 0);
    registry->silentBuffer = new (std::nothrow) float[silentSamples > 0 ? silentSamples : 1]();
    if (registry->silentBuffer == nullptr) {
        RealtimeLog_print("%s\n", "CsoundInstances: out of memory");
        return 0;
    }
    registry->recovery = DeviceRecovery_init(registry->audio, channels, sampleRate, 2 * periodSize, reportDevice, registry);
    if (registry->recovery == nullptr) {
        RealtimeLog_print("%s\n", "CsoundInstances: out of memory");
        return 0;
    }
    registry->perform->channels = channels;
    registry->perform->periodSize = periodSize;
    performOnThread(registry);
    DeviceRecovery_destroy(registry->recovery);
    registry->recovery = nullptr;
    delete[] registry->silentBuffer;
    registry->silentBuffer = nullptr;
    return 0;
}

int32_t CsoundInstances_renderPeriod(CsoundInstances* registry, const float* input, int32_t frames,
                                     int64_t budgetNs, int64_t deadlineNs, int32_t* instanceCount) {
    const int32_t handedOut = dispatchPeriod(registry, input, frames, instanceCount, true, false);
    RenderPool_collect(registry->pool, registry->periodJobs, handedOut, budgetNs, deadlineNs,
                       registry->periodOutcomes);
    return mixPeriod(registry, handedOut);
}

int32_t CsoundInstances_tryRenderPeriod(CsoundInstances* registry, const float* input, int32_t frames,
                                        int64_t budgetNs, int64_t deadlineNs, int32_t* instanceCount) {
    const int32_t handedOut = dispatchPeriod(registry, input, frames, instanceCount, false, false);
    if (handedOut < 0) return -1;
    RenderPool_collect(registry->pool, registry->periodJobs, handedOut, budgetNs, deadlineNs,
                       registry->periodOutcomes);
    return mixPeriod(registry, handedOut);
}

// Performs period after period on the open device until the last instance
// is gone (the device is closed), the device fails (DeviceRecovery closes it
// and schedules its return) or the server shuts down. Returns 0 for a
// shutdown, 1 otherwise, or CSOUND_INSTANCES_PERFORMANCE_TAKEN.
int CsoundInstances_processAudio(CsoundInstances* registry, int32_t channels, int32_t sampleRate, int32_t periodSize) {
    RealtimeLog_print("Opening DAC at sampleRate %d Hz\n", sampleRate);
    AudioIO* audio = registry->audio;
    CsoundInstance_enableFlushToZero();
    PerformState* state = registry->perform;
    state->channels = channels;
    state->sampleRate = sampleRate;
    state->periodSize = periodSize;
    state->load = LoadWindow(sampleRate, periodSize);
    state->periodNs = static_cast<int64_t>(1e9 * periodSize / std::max(sampleRate, 1));
    state->renderBudgetNs = static_cast<int64_t>(CSOUND_INSTANCES_RENDER_BUDGET * static_cast<double>(state->periodNs));
    registry->outputLatencyFrames.store(AudioIO_outputLatencyFrames(audio), std::memory_order_relaxed);
    // Frames count on across the opens of one rate, as the recording does.
    if (registry->framesRate != sampleRate) {
        registry->framesPerformed.store(0, std::memory_order_relaxed);
        registry->framesRate = sampleRate;
    }
    if (AudioIO_isCalledBack(audio)) {
        // JACK's thread runs the periods, and the shared clock with them,
        // once the frame count above is settled.
        registry->calledBack->clockRestart.store(true, std::memory_order_release);
        const int result = watchCalledBack(registry);
        registry->calledBack->clocked.store(false, std::memory_order_relaxed);
        SharedClock_stop(&registry->clock);
        return result;
    }
    state->clockStarted = false;
    state->clockXruns = AudioIO_xrunsRecovered(audio);
    return performPeriods(registry, false);
}

void CsoundInstances_shutdown(CsoundInstances* registry) {
    registry->shutdownRequested.store(SHUTDOWN_BY_COMMAND);
    writeControlByte(registry, CONTROL_END);
}

void CsoundInstances_setSignalDescriptor(CsoundInstances* registry, int descriptor) {
    registry->signalFD = descriptor;
}

int CsoundInstances_needsShutdown(const CsoundInstances* registry) { return registry->shutdownRequested.load(); }

int32_t CsoundInstances_periodSize(const CsoundInstances* registry) { return registry->periodSize; }
void CsoundInstances_setPeriodSize(CsoundInstances* registry, int32_t frames) { registry->periodSize = frames; }
RWLock* CsoundInstances_getRWLock(const CsoundInstances* registry) { return registry->lock; }
int32_t CsoundInstances_sampleRate(const CsoundInstances* registry) { return registry->sampleRate; }
void CsoundInstances_setSampleRate(CsoundInstances* registry, int32_t rate) {
    registry->requestedSampleRate = rate;
    // A device that is not playing (closed, or failing to open at a rate it
    // refuses) takes the new rate at its next open.
    if (CsoundInstances_firstForNetworkThread(registry) == nullptr || registry->settings.devicePlaying.load() == 0) {
        useSampleRate(registry, rate);
    }
}
AudioIO* CsoundInstances_audio(const CsoundInstances* registry) { return registry->audio; }
const CsoundInstancesStatus* CsoundInstances_status(const CsoundInstances* registry) { return &registry->status; }

const SharedClock* CsoundInstances_clock(const CsoundInstances* registry) { return &registry->clock; }
int64_t CsoundInstances_periodFrame(const CsoundInstances* registry) {
    return registry->settings.periodFrame.load(std::memory_order_acquire);
}
int32_t CsoundInstances_outputLatencyFrames(const CsoundInstances* registry) {
    // JACK's graph may change its latency at any time (a connection made
    // or a latency changed downstream): asked anew.
    const int32_t jack = AudioIO_jackPlaybackLatency(registry->audio);
    if (jack >= 0) return jack;
    return registry->outputLatencyFrames.load(std::memory_order_relaxed);
}
void CsoundInstances_setWakeEachPeriod(CsoundInstances* registry, bool wake) {
    registry->wakeEachPeriod.store(wake ? 1 : 0, std::memory_order_relaxed);
}
