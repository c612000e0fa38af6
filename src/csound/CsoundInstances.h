// The registry of instances and the driver of all sound: the performance
// loop that, period by period, reads the capture input, has every running
// instance rendered by the render pool, mixes the ones that finished by the
// period's deadline and writes the result to the device.
//
// Threads: the network thread adds and removes instances under the write
// side of the registry lock, which guards the list; the performance thread
// reads the list under the read side only while it hands out a period. The
// network thread, the list's only writer, reads it without the lock
// (CsoundInstances_firstForNetworkThread). An instance's own engine is
// guarded by the instance's lock (CsoundInstance.h).
// A removed instance is retired: it is destroyed, off the network thread,
// once no render holds it and no compile runs on it
// (CsoundInstances_reclaimRetired, from the network thread).
#pragma once

#include <atomic>
#include <cstdint>

#include "csound/CsoundInstance.h"
#include "audio/SharedClock.h"
#include "csound/RenderPool.h"
#include "support/RWLock.h"
#include "support/ThreadSafety.h"

struct AudioIO;
struct DeviceRecovery;
struct WaitHistogram;
struct MixList;
struct OSC_Message;
struct TCP_Client;
struct CalledBackPeriods;
struct PerformState;

// Every instance a period hands out is mixed: the list holds as many as
// one period can render.
constexpr int32_t CSOUND_INSTANCES_MAX_MIXED = RENDER_POOL_MAX_JOBS;

enum CsoundInstancesShutdown : int32_t {
    SHUTDOWN_NONE = 0,
    SHUTDOWN_BY_COMMAND = 1,
    SHUTDOWN_BY_SIGNAL = 2,
};

// Figures of the running loop, written by the performance thread and read
// by anyone.
struct CsoundInstancesStatus {
    std::atomic<int32_t> performing{0};
    std::atomic<int32_t> periodsProcessed{0};
    // Percent of a period's duration spent between the capture read and the
    // device write, over the last second.
    std::atomic<float> averageLoad{0.0f};
    std::atomic<float> peakLoad{0.0f};
    // Instance periods written without an instance because its render had
    // not finished by the deadline (or had not been able to start).
    std::atomic<int32_t> periodsMissed{0};
    // Removed instances whose engine never returned: they cannot be
    // destroyed safely and stay in memory until the server ends.
    std::atomic<int32_t> unreclaimed{0};
    // Set by the performance thread when an instance missed a period, until
    // the network thread has told its clients (the wake-up is sent only when
    // the flag goes up, so a heavy instance costs one wake-up per report,
    // not one per period).
    std::atomic<int32_t> missesToReport{0};
    // Periods a calling device (JACK) played silent because the network
    // thread held the registry's lock when the period began.
    std::atomic<int32_t> periodsSilencedByLock{0};
    // Bundles carried out after the period their time tag falls in had
    // begun: they arrived too late, or were due while the server was held up.
    std::atomic<int32_t> bundlesLate{0};
    // Engines whose process ended by itself (a crash, all its memory) or
    // was ended because it no longer answered.
    std::atomic<int32_t> enginesCrashed{0};
};

// Wakes the network thread (it then calls CsoundInstances_reclaimRetired
// and replays commands that waited); set by the server, callable from any
// thread, never blocks.
using CsoundInstancesWake = void (*)(void* userData);

struct CsoundInstances {
    // The list, linked through CsoundInstance::next (guarded alike).
    CsoundInstance* firstInstance TS_GUARDED_BY(lock);
    MixList* mixList;
    AudioIO* audio;
    std::atomic<int32_t> periodSize;
    RWLock* lock;
    std::atomic<int32_t> shutdownRequested;
    float* silentBuffer;
    int controlPipeWriteFD;
    int controlPipeReadFD;
    // Delivers SIGINT and SIGTERM (a signalfd), or -1.
    int signalFD;
    InstanceSettings settings;
    // The rate the device runs at (or opens at next, while it is closed),
    // and the rate asked for, which takes effect at the next open.
    std::atomic<int32_t> sampleRate;
    std::atomic<int32_t> requestedSampleRate;
    CsoundInstancesStatus status;
    RenderPool* pool;
    int32_t renderThreads;
    // This period's work, preallocated: the instances handed out, their
    // jobs, and what became of each.
    CsoundInstance** periodInstances;
    RenderJob** periodJobs;
    RenderOutcome* periodOutcomes;
    // Removed instances waiting to be destroyed (network thread only).
    CsoundInstance** retired;
    int32_t retiredCount;
    int32_t retiredCapacity;
    std::atomic<int32_t> backgroundDestroys;
    CsoundInstancesWake wake;
    void* wakeUserData;
    // Opens the device, retries it and brings it back (performance thread).
    DeviceRecovery* recovery;
    OSC_Message* deviceMessage;  // the report to the clients, made once
    // What the periods on a calling device's thread (JACK) keep between
    // calls; touched by that thread only.
    CalledBackPeriods* calledBack;
    // The reading loop's period state, kept by whichever thread performs:
    // when a render on the performing thread overruns, another thread takes
    // the period over from there (see RenderPool_renderInline).
    PerformState* perform;
    bool rendersInline;
    // Set (and woken, a futex word) when the performance has ended, on
    // whatever thread it ended.
    std::atomic<uint32_t> performDone;
    // How long the performance thread waited for the registry's read side,
    // and the renders for their instance's; printed when the device closes.
    WaitHistogram* registryWaits;
    WaitHistogram* instanceWaits;
    // The sample clock against the system clock (performance thread writes,
    // anyone reads), the frames performed since the device first opened
    // (performance thread), and a request of the network thread to be woken
    // after every period while scheduled commands are close to their time.
    SharedClock clock;
    // Written by whichever thread runs the periods (the performance thread,
    // or JACK's while it plays), one after the other.
    std::atomic<int64_t> framesPerformed;
    int32_t framesRate;  // the rate framesPerformed counts at; a new rate starts the count (and the recording) over
    std::atomic<int32_t> wakeEachPeriod;
    std::atomic<int32_t> outputLatencyFrames;
};

// The "/server/error" code of the device reports (the router's table of
// codes names it too).
constexpr int32_t CSOUND_INSTANCES_DEVICE_ERROR_CODE = 7;

// The share of a period one instance's render may compute (its own
// processor time) before the period is written without it: the rest is kept
// for mixing and for the device's margin. Whatever is still pending two
// periods after the capture was read (a render blocked rather than
// computing, a machine too busy to run the renders at all) is given up too.
constexpr double CSOUND_INSTANCES_RENDER_BUDGET = 0.75;
constexpr int64_t CSOUND_INSTANCES_DEADLINE_PERIODS = 2;
// An instance that fell behind catches up this many periods in each of its
// renders; more than two seconds behind, it gives the time up and plays on
// late instead (an engine too heavy to catch up would never be heard again).
constexpr int32_t CSOUND_INSTANCES_CATCH_UP_PER_PERIOD = 4;
constexpr double CSOUND_INSTANCES_MAX_CATCH_UP_SECONDS = 2.0;

// The control pipe exists from here on, so an instance can be added (and
// wake the loop) before the loop runs. Returns null when a part cannot be
// made.
// `renderThreads` 0 or less: one per processor the process may run on.
CsoundInstances* CsoundInstances_init(int32_t periodSize, int32_t debugMode, int32_t messagesEnabled,
                                      int32_t renderThreads = 0);
// Returns false when something could not be reclaimed (an engine that never
// returned, a compile still running): the caller should then end the
// process without running the library's destructors.
bool CsoundInstances_destroy(CsoundInstances* registry);
void CsoundInstances_setWake(CsoundInstances* registry, CsoundInstancesWake wake, void* userData);

void CsoundInstances_addInstance(CsoundInstances* registry, CsoundInstance* instance);
// The first instance of the list, followed by CsoundInstance_next: for the
// network thread, which reads the list without the lock because it is the
// only thread that changes it. Not checked by the analysis, which cannot
// tell the threads apart; any other thread holds the lock and reads
// `firstInstance` itself.
CsoundInstance* CsoundInstances_firstForNetworkThread(const CsoundInstances* registry);
int32_t CsoundInstances_count(const CsoundInstances* registry);
CsoundInstance* CsoundInstances_instanceWithName(const CsoundInstances* registry, const char* name);
// Unlinks the instance and deletes its written files at once; the instance
// is destroyed later (network thread).
int CsoundInstances_removeInstance(CsoundInstances* registry, CsoundInstance* instance);
void CsoundInstances_shutdownInstance(CsoundInstances* registry, CsoundInstance* instance);
// Network thread: destroys the retired instances nothing holds any more
// (on a background thread each) and counts those that cannot be.
void CsoundInstances_reclaimRetired(CsoundInstances* registry);
// After the performance loop has ended: destroys every instance that can
// be, giving renders and compiles still running until `giveUpAtNs`
// (RenderPool_monotonicNs; by default a second from now); false when some
// could not be.
bool CsoundInstances_removeInstances(CsoundInstances* registry, int64_t giveUpAtNs = 0);
// How long a shutdown waits, all together, for renders, compiles and
// threads to come back before it leaves what has not to the process's end:
// with the device's close and the log's last lines it stays within the 2 s
// a shutdown promises, whatever the engines do.
constexpr int64_t CSOUND_INSTANCES_RELEASE_WAIT_NS = 1'000'000'000;
// The render callback's wake-up after an instance that has commands
// waiting, and the stuck report.
// Where the engines compiled from now on run, and each engine process's
// address space (InstanceSettings).
void CsoundInstances_setEngineIsolation(CsoundInstances* registry, int32_t isolation, int64_t memoryBytes);
void CsoundInstances_wakeNetwork(const CsoundInstances* registry);
// Detaches a client whose connection ended from every instance's list.
void CsoundInstances_detachClient(CsoundInstances* registry, TCP_Client* client);


void CsoundInstances_play(CsoundInstances* registry);
int CsoundInstances_perform(CsoundInstances* registry, int32_t channels, int32_t sampleRate, int32_t periodSize);
// Another thread carries the performance on: the caller touches nothing
// more and ends.
constexpr int CSOUND_INSTANCES_PERFORMANCE_TAKEN = -1;
// Performs on the open device until it closes: 0 for a shutdown, 1
// otherwise, or CSOUND_INSTANCES_PERFORMANCE_TAKEN.
int CsoundInstances_processAudio(CsoundInstances* registry, int32_t channels, int32_t sampleRate, int32_t periodSize);
// One period's work between the capture read and the device write
// (performance thread): every runnable instance is rendered on the pool
// from its own copy of `input`, and what finished in time (within `budgetNs`
// of its own processor time, by `deadlineNs` on CLOCK_MONOTONIC) is mixed in
// the registry's order, so the mix is the same whatever the thread count.
// Returns the number of instances mixed (the mix is MixList_output of the
// registry's list); the number listed goes to *instanceCount.
int32_t CsoundInstances_renderPeriod(CsoundInstances* registry, const float* input, int32_t frames,
                                     int64_t budgetNs, int64_t deadlineNs, int32_t* instanceCount);

// The same from a thread that must not wait (JACK's process callback): the
// registry's lock is only tried; -1 when the network thread held it, with
// nothing rendered (the caller plays silence for the period).
int32_t CsoundInstances_tryRenderPeriod(CsoundInstances* registry, const float* input, int32_t frames,
                                        int64_t budgetNs, int64_t deadlineNs, int32_t* instanceCount);

// Asks the loop to end after its current period; an idle loop is woken.
void CsoundInstances_shutdown(CsoundInstances* registry);
// Shutdown signals arrive on this descriptor (a non-blocking signalfd); the
// loop watches it while idle and tests it once per period.
void CsoundInstances_setSignalDescriptor(CsoundInstances* registry, int descriptor);
int CsoundInstances_needsShutdown(const CsoundInstances* registry);

int32_t CsoundInstances_periodSize(const CsoundInstances* registry);
void CsoundInstances_setPeriodSize(CsoundInstances* registry, int32_t frames);
RWLock* CsoundInstances_getRWLock(const CsoundInstances* registry) TS_RETURN_CAPABILITY(registry->lock);
// The rate in use: the open device's, or the one it opens at next.
int32_t CsoundInstances_sampleRate(const CsoundInstances* registry);
// The rate for the device's next open (network thread). While no instance
// exists the device is closed and the rate is in use at once; otherwise it
// takes effect when the device opens again after the server went idle.
void CsoundInstances_setSampleRate(CsoundInstances* registry, int32_t rate);
AudioIO* CsoundInstances_audio(const CsoundInstances* registry);
const CsoundInstancesStatus* CsoundInstances_status(const CsoundInstances* registry);
const SharedClock* CsoundInstances_clock(const CsoundInstances* registry);
// The device frame the period being performed starts at (-1 before the
// first), and the device's output latency in frames.
int64_t CsoundInstances_periodFrame(const CsoundInstances* registry);
int32_t CsoundInstances_outputLatencyFrames(const CsoundInstances* registry);
// While set, the network thread is woken after every period's mix.
void CsoundInstances_setWakeEachPeriod(CsoundInstances* registry, bool wake);
