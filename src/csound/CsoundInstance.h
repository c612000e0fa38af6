// One named Csound engine hosted by the server, with everything that belongs
// to it: its setup and command line, its clients, its sequencer, its MIDI
// byte queue, its period adapter and the flags that tell the performance
// loop whether to run it. The host callbacks that Csound calls turn what the
// engine reports into OSC messages to the instance's clients.
//
// Threads and locking:
// - The network thread creates, configures and destroys an instance, and
//   carries out its commands with the write side of the instance's own lock
//   held: rewind, score events, MIDI appends, the first look-up of a control
//   channel, the sequencer's commands. A compile (CsoundInstance_initialize)
//   runs either so, or on a thread of its own while the instance's commands
//   wait and no render may start (the flags, `compiling`).
// - A render calls CsoundInstance_performPeriod and runs the sequencer under
//   the read side; the mix reads the output accessors after the render has
//   finished, before its job is released (RenderPool.h), without the lock.
// - Flags, settings and cached control-channel values are single words,
//   written without the lock.
// What the lock guards is annotated (TS_GUARDED_BY) and checked by Clang's
// thread safety analysis; CsoundInstance.cpp says where it cannot follow.
// - Csound calls the callbacks from whichever thread is inside the engine:
//   the performance thread, the network thread during a compile or a score
//   event, or Csound's own worker threads (-j). The gathered message line
//   and the message they reuse are guarded by the instance's send mutex;
//   the MIDI queue is read only by the engine's performing thread.
#pragma once

#include <csound.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "csound/LiveTables.h"
#include "csound/EngineProtocol.h"
#include "csound/RemoteEngine.h"
#include "csound/RenderPool.h"
#include "sequencer/NetworkSequencer.h"
#include "support/Mutex.h"
#include "support/RWLock.h"
#include "support/ThreadSafety.h"

struct EngineOptionsRefusal;

struct Csound_Setup;
struct CommandLineArgs;
struct Performance;
struct TCP_Client_List;
struct NetworkSequencer;
struct CircularBuffer;
struct MidiReleases;
struct OSC_Blob;
struct OSC_Message;
struct PeriodAdapter;

// What an instance needs to know of the server's settings; the registry
// hands every instance the same record.
struct InstanceSettings {
    std::atomic<int32_t> debugMode{0};
    std::atomic<int32_t> messagesEnabled{1};
    // The device's rate, handed to every engine it compiles ("-r"); 0 for
    // none (the orchestra's own).
    std::atomic<int32_t> sampleRate{0};
    // 1 while the device plays periods (set by the performance loop): only
    // then is there a sound to fade out.
    std::atomic<int32_t> devicePlaying{0};
    // The device frame the period being performed (or last performed) starts
    // at, counted since the device first opened; -1 before. Set by the
    // performance loop before it hands the period out.
    std::atomic<int64_t> periodFrame{-1};
    // Where the engines compiled from now on run (INSTANCE_ISOLATION_*),
    // with what memory, and how long their compile may take there.
    std::atomic<int32_t> isolation{0};
    std::atomic<int64_t> engineMemoryBytes{int64_t{1} << 30};
    std::atomic<int64_t> compileTimeoutNs{120'000'000'000};
};

// InstanceSettings::isolation: each engine in the server's own process, or
// in a process of its own (RemoteEngine).
constexpr int32_t INSTANCE_ISOLATION_THREAD = 0;
constexpr int32_t INSTANCE_ISOLATION_PROCESS = 1;

constexpr int32_t CSOUND_INSTANCE_MESSAGE_LINE_LENGTH = 80;
constexpr int32_t CSOUND_INSTANCE_MESSAGE_TEXT_SIZE = 256;
constexpr int32_t CSOUND_INSTANCE_CHANNEL_ADDRESS_SIZE = 64;
constexpr int32_t CSOUND_INSTANCE_OUTVALUE_ADDRESS_SIZE = 512;
constexpr int32_t CSOUND_INSTANCE_CHANNEL_NAME_SIZE = 64;  // including the terminating zero
constexpr int32_t CSOUND_INSTANCE_CHANNEL_CACHE_SIZE = 64;
constexpr int32_t CSOUND_INSTANCE_COMPILE_ERRORS_SIZE = 4096;

// Values of CsoundInstance::stuck, which tracks the report to the clients
// (whether the instance responds is CsoundInstance_isNotResponding).
constexpr int32_t INSTANCE_RESPONDING = 0;
constexpr int32_t INSTANCE_STUCK = 1;           // found by the performance thread
constexpr int32_t INSTANCE_STUCK_REPORTED = 2;  // its clients have been told

// A render that has not returned for this long makes its instance count as
// not responding.
constexpr int64_t CSOUND_INSTANCE_NOT_RESPONDING_NS = 2'000'000'000;
// An engine's process: how long its end is waited for before it is left to
// be reaped later, and how often a late period looks whether it ended.
constexpr int64_t CSOUND_INSTANCE_ENGINE_END_WAIT_NS = 200'000'000;
constexpr int64_t CSOUND_INSTANCE_ENGINE_LOOK_NS = 5'000'000;
// An engine's process whose period is this late is looked at until it
// answers or is ended.
constexpr int64_t CSOUND_INSTANCE_ENGINE_LATE_NS = 100'000'000;
// A query of an engine's process between its periods: it answers at once,
// and an engine that has not within this is stuck.
constexpr int64_t CSOUND_INSTANCE_QUERY_WAIT_NS = 250'000'000;
// CsoundInstance::compiling while a compile thread works on the engine.
constexpr int32_t CSOUND_INSTANCE_COMPILE_RUNNING = 2;

// CsoundInstance_setControlChannel: the channel has not been looked up since
// the last compile; look it up with CsoundInstance_lookUpControlChannel.
constexpr int CONTROL_CHANNEL_LOOKUP_NEEDED = 1;

struct ControlChannelEntry {
    char name[CSOUND_INSTANCE_CHANNEL_NAME_SIZE];
    MYFLT* value;
};

// Commands wait this long at most for a fade to be mixed (a device that
// stopped playing meanwhile would never mix it).
constexpr int64_t CSOUND_INSTANCE_FADE_WAIT_NS = 250'000'000;

struct CsoundInstance {
    // The engine: entered only with `lock` held (the read side to perform,
    // the write side for commands) or by the compile that owns it. The
    // pointer never changes; guarding it stands for the engine behind it.
    CSOUND* csound TS_GUARDED_BY(lock);
    // The registry's list, guarded by the registry's lock, which this record
    // cannot name: the registry follows it through helpers that require the
    // lock (CsoundInstances.cpp), or on the network thread without it.
    CsoundInstance* next;
    std::atomic<int32_t> performing;
    // Set when the engine's performance ended (end of score, `e`, an error),
    // cleared when its score is rewound or it is compiled again.
    std::atomic<int32_t> scoreEnded;
    // A stop, pause or removal while the instance was heard: it is rendered
    // once more and that period ramped to silence, so it leaves the mix
    // without a click. `fadePending` is set by the command (write side held)
    // and cleared by the performance thread once the faded period has been
    // mixed or could not be (or, once stale, by the next command);
    // `fadeDispatched` makes sure the fade is handed out once only;
    // `fadeRendered` marks the render that faded.
    std::atomic<int32_t> fadePending;
    std::atomic<int32_t> fadeDispatched;
    std::atomic<int32_t> fadeRendered;
    int64_t fadeStartedNs;  // network thread
    // A removal that started the fade and waits for it: carried out after
    // the fade even when the client that asked has gone (network thread).
    int32_t removalWaiting;
    // Set by a client: the instance is removed when its last attached client
    // leaves, which sets `leftUnattached` (network thread only).
    int32_t removeWhenUnattached;
    int32_t leftUnattached;
    int32_t periodSize;
    char* name;
    // The setup and command line: changed by commands and read by the
    // compile, which the instance's commands wait for; no render reads them.
    Csound_Setup* setup;
    CommandLineArgs* commandLineArgs;
    Performance* performance;
    // The instance's own lock: a render holds the read side for the
    // instance's period, a command that changes the engine or the sequencer
    // the write side. No other instance's work ever waits on it.
    RWLock* lock;
    TCP_Client_List* clients;
    NetworkSequencer* sequencer TS_GUARDED_BY(lock);
    std::atomic<int32_t> paused;
    std::atomic<int32_t> initialized;
    char messageLine[CSOUND_INSTANCE_MESSAGE_LINE_LENGTH + 4] TS_GUARDED_BY(sendMutex);
    int32_t messageLineLength TS_GUARDED_BY(sendMutex);
    // Appended to by commands, consumed by the engine inside a render; the
    // releases say from which engine sample on its bytes may go.
    CircularBuffer* midiQueue TS_GUARDED_BY(lock);
    MidiReleases* midiReleases TS_GUARDED_BY(lock);
    // The tables clients made live in this compile of the engine.
    LiveTables liveTables TS_GUARDED_BY(lock);
    uint8_t midiRunningStatus TS_GUARDED_BY(lock);  // status of the last channel message handed to the engine
    std::atomic<const InstanceSettings*> settings;
    // Made by the compile, filled by the engine's channel reports.
    OSC_Blob* channelBlob TS_GUARDED_BY(lock);
    // Engine state: `engineUsed` once a compile has touched the engine (it
    // needs a reset before the next one); `compiled` only while the last
    // compile succeeded, which is the one state in which it may perform.
    int32_t engineUsed TS_GUARDED_BY(lock);
    std::atomic<int32_t> compiled;
    PeriodAdapter* adapter TS_GUARDED_BY(lock);
    // The engine's process, while the instance's engine runs in one (made
    // by each compile, ended by the next or by the instance's end); the
    // instance's own engine (`csound`) then stays uncompiled.
    RemoteEngine* remote TS_GUARDED_BY(lock);
    // Set by a render that found the engine's process ended; cleared by a
    // compile.
    std::atomic<int32_t> engineGone;
    // Filled under the write side; read without the lock only by the thread
    // that issues the commands (CsoundInstance_setControlChannel).
    ControlChannelEntry channels[CSOUND_INSTANCE_CHANNEL_CACHE_SIZE] TS_GUARDED_BY(lock);
    int32_t channelCount TS_GUARDED_BY(lock);
    // Guards `messageLine`, `callbackMessage` and the callbacks' sends.
    Mutex sendMutex;
    OSC_Message* callbackMessage TS_PT_GUARDED_BY(sendMutex);
    // Rendering: the job the render threads take, this period's input
    // (copied in by the performance thread while the job is idle), and what
    // the performance loop counts of the instance.
    RenderJob render;
    float* periodInput;  // periodSize stereo frames
    std::atomic<int32_t> nonFinitePeriods;
    int64_t nonFiniteReportedNs;  // performance thread only
    // Periods the device has moved on while the instance was not rendered
    // (its render was late, or no thread took it): the renders that follow
    // perform them too, without being heard, so that the instance keeps the
    // device's time.
    std::atomic<int32_t> periodsBehind;
    // The device frame just after the last period this instance performed
    // (set by its render): where its engine's next block starts, which is
    // what places a scheduled score event within the period.
    std::atomic<int64_t> renderedThrough;
    // Periods the instance was not heard in because its render was not
    // finished (or not started) in time, besides those its job counts
    // itself (render.periodsLate); and what its clients were last told of
    // them (network thread only).
    std::atomic<int32_t> periodsMissed;
    int32_t periodsMissedReported;
    int64_t periodsMissedReportedNs;
    // 1 while a compile runs on a background thread; 1 once a render has not
    // returned for so long that the instance counts as not responding.
    std::atomic<int32_t> compiling;
    std::atomic<int32_t> stuck;
    // Set by the network thread while commands wait for the instance (or the
    // instance waits to be destroyed): a render that ends wakes it.
    std::atomic<int32_t> wakeWhenIdle;
    // Whether the next compile would be refused for an option: one a client
// added, or one of the orchestra's own option block (a .csd's), as the file
// reads now. Fills `refusal` when so.
bool CsoundInstance_findRefusedOption(CsoundInstance* instance, EngineOptionsRefusal* refusal);
// Csound's error lines since the last compile began, so that a failed
    // compile can say why.
    char compileErrors[CSOUND_INSTANCE_COMPILE_ERRORS_SIZE] TS_GUARDED_BY(sendMutex);
    int32_t compileErrorsLength TS_GUARDED_BY(sendMutex);
};

// Once per process, before the first engine exists (CsoundInstance_init
// calls it too): CsoundLibrary_prepare (no rc file, no real-time driver
// modules, no signal handlers or atexit hook), and Csound's default message
// output silenced.
void CsoundInstance_prepareLibrary();
// The process runs no programs (it is confined): an orchestra calling system
// or system_i is told so when it compiles. Once, before any instance exists.
void CsoundInstance_setProgramsRefused(bool refused);
// Denormals flushed to zero on the calling thread; the performance loop
// calls it once (CsoundInstance_performPeriod keeps it set as well).
void CsoundInstance_enableFlushToZero();

// Life cycle. `init` returns null (with one line printed) when memory or an
// engine cannot be obtained or the period size is below 1.
CsoundInstance* CsoundInstance_init(const char* name, int32_t periodSize);
void CsoundInstance_destroy(CsoundInstance* instance);
// Deletes the orchestra and score files the server wrote for the instance
// (CsoundInstance_destroy does it too); for an instance that cannot be
// destroyed because its engine never returned.
void CsoundInstance_deleteWrittenFiles(CsoundInstance* instance);
// Compiles the engine from the setup; 0, or a non-zero result (Csound's, or
// -1 for a refused option, CSOUND_MEMORY when memory fails). Clears
// `performing` and `initialized` first and sets `initialized` on success;
// a failed compile leaves the engine reset and the instance not performable.
// The performance loop must not be performing this instance meanwhile: the
// caller either holds the write side of the lock, or has cleared the flags
// under it (which waits out a period performing the instance) before it
// compiles without the lock.
int CsoundInstance_initialize(CsoundInstance* instance);
// The argument vector the next compile hands to Csound, generated from the
// setup and the settings (the device's rate among them). 0, or -1 when it
// does not fit.
int CsoundInstance_buildCommandLine(CsoundInstance* instance);
// Whether the next compile would be refused for an option: one a client
// added, or one of the orchestra's own option block (a .csd's), as the file
// reads now. Fills `refusal` when so.
bool CsoundInstance_findRefusedOption(CsoundInstance* instance, EngineOptionsRefusal* refusal);
// Csound's error lines since the last compile began (cut to the buffer),
// copied into `text`; a reason of the server's own can be added to them.
void CsoundInstance_compileErrors(CsoundInstance* instance, char* text, int32_t size);
void CsoundInstance_noteCompileError(CsoundInstance* instance, const char* text);
void CsoundInstance_clearCompileErrors(CsoundInstance* instance);
// The end of a performance: prints, clears `performing`, notifies clients.
void CsoundInstance_donePerforming(CsoundInstance* instance, int result);

// One period: `input` holds `frames` interleaved stereo frames (null for
// silence); `frames` must be the instance's period size. 0, or non-zero
// (the engine's end-of-score or error result, -1 when the engine is not
// compiled or the size is wrong) to be passed to donePerforming.
int CsoundInstance_performPeriod(CsoundInstance* instance, const float* input, int32_t frames)
    TS_REQUIRES_SHARED(instance->lock);
// The period just performed: outputFrames frames of outputChannels
// interleaved floats. Null / 0 while the engine is not compiled. For the
// mix, which holds the finished render's job instead of the lock: output,
// outputChannels and outputFrames are not checked by the analysis.
const float* CsoundInstance_output(const CsoundInstance* instance);
// A period whose output held a NaN or an infinity and was not heard:
// counted, and reported at most once a second (performance thread).
void CsoundInstance_noteNonFinitePeriod(CsoundInstance* instance);
int32_t CsoundInstance_nonFinitePeriods(const CsoundInstance* instance);
// Whether a render of the instance, given up on at its deadline, has been
// running for CSOUND_INSTANCE_NOT_RESPONDING_NS or more (any thread).
bool CsoundInstance_isNotResponding(const CsoundInstance* instance);
// Where the performance thread puts the period's input for the render.
float* CsoundInstance_periodInput(const CsoundInstance* instance);
RenderJob* CsoundInstance_renderJob(CsoundInstance* instance);
// Periods of the device the instance was left out of at its deadline.
int32_t CsoundInstance_periodsMissed(const CsoundInstance* instance);
int32_t CsoundInstance_outputChannels(const CsoundInstance* instance);
int32_t CsoundInstance_outputFrames(const CsoundInstance* instance);
// Frames the engine has already produced beyond the period just performed
// (always less than one ksmps; 0 when ksmps divides the period). A score
// event handed to the engine between two periods starts in the engine's
// next block, so it is heard that many frames into the next period at the
// earliest.
int32_t CsoundInstance_framesAhead(const CsoundInstance* instance) TS_REQUIRES_SHARED(instance->lock);
// What is known of the compiled engine (wherever it runs): its rate, ksmps,
// buffers, its sample count and the frames it holds beyond the last period.
EngineFacts CsoundInstance_facts(const CsoundInstance* instance) TS_REQUIRES_SHARED(instance->lock);
// What an engine's process reported (its text, its outvalues) to the
// instance's clients; for the network thread, outside a compile (which
// drains them itself). True while more may wait.
bool CsoundInstance_drainEngineReports(CsoundInstance* instance);
// Ends the engine's process now, if the instance has one and no compile
// replaces it (the instance is going); any thread.
void CsoundInstance_endEngineProcess(CsoundInstance* instance);
// Whether an engine's process has reports waiting (any thread).
bool CsoundInstance_hasEngineReports(const CsoundInstance* instance);
// Whether the engine's process has ended (crashed, or killed when stuck)
// since its compile; its performance is then over until the next compile.
bool CsoundInstance_engineHasGone(const CsoundInstance* instance);
// What the sequencer's exact timing needs to know of the engine before a
// period of `frames` frames is performed.
NetworkSequencerEngineTiming CsoundInstance_engineTiming(const CsoundInstance* instance, int32_t frames)
    TS_REQUIRES_SHARED(instance->lock);

// The p2 that starts a score event handed to the engine now `p2` seconds
// after device frame `frame`: the engine's next block starts where its last
// render left off (or, for an instance not rendered lately, at the next
// period), ahead by the frames it holds already. Placed as the sequencer's
// exact timing places its events (sample-accurate with ksmps 1 or
// --sample-accurate, on a control period otherwise). A start already behind
// gives 0 and *late true. The caller holds the write side.
double CsoundInstance_startDelayAtFrame(CsoundInstance* instance, int64_t frame, double p2, bool* late)
    TS_REQUIRES(instance->lock);

// The engine's own sample count (csoundGetCurrentTimeSamples) at which it
// performs device frame `frame`, found as CsoundInstance_startDelayAtFrame
// finds where its next block starts; below the current count for a frame
// already performed. The caller holds the write side.
int64_t CsoundInstance_engineSampleAtFrame(CsoundInstance* instance, int64_t frame) TS_REQUIRES(instance->lock);

// Control channels. A value for a channel already looked up since the last
// compile is stored atomically, without any lock, and 0 is returned. For
// any other name CONTROL_CHANNEL_LOOKUP_NEEDED is returned and nothing
// changes: the caller then takes the write side of the lock and calls
// CsoundInstance_lookUpControlChannel, which looks the channel up, keeps the
// pointer for later calls, and stores the value. That returns 0, or
// Csound's non-zero result when no control channel of that name can be had
// (or -1 before a compile). Names are cut to 63 characters.
// Without the lock, setControlChannel is for the thread that issues the
// instance's commands (the only one that fills the channel cache).
int CsoundInstance_setControlChannel(CsoundInstance* instance, const char* name, float value);
int CsoundInstance_lookUpControlChannel(CsoundInstance* instance, const char* name, float value)
    TS_REQUIRES(instance->lock);

// The most p-fields Csound takes in one score event (EngineProtocol.h).
constexpr int32_t CSOUND_MAX_PFIELDS = ENGINE_MAX_PFIELDS;

// Engine calls for command handlers, each refused with -1 while the engine
// is not compiled (and a score event with more than CSOUND_MAX_PFIELDS
// p-fields); the caller holds the write side of the lock.
int CsoundInstance_scoreEvent(CsoundInstance* instance, char type, const float* values, int32_t count)
    TS_REQUIRES(instance->lock);
int CsoundInstance_inputMessage(CsoundInstance* instance, const char* text) TS_REQUIRES(instance->lock);
// The length of table `table`, or -1 when there is none (or the engine's
// process does not answer at once).
int32_t CsoundInstance_tableLength(CsoundInstance* instance, int32_t table) TS_REQUIRES(instance->lock);
// Rewinds the score (the caller holds the write side of the lock).
void CsoundInstance_rewind(CsoundInstance* instance) TS_REQUIRES(instance->lock);
// A command takes the instance out of the mix (the caller holds the write
// side, network thread): when it is heard now, its next period is rendered
// and faded out before it goes silent.
void CsoundInstance_fadeOutIfHeard(CsoundInstance* instance) TS_REQUIRES(instance->lock);
// While a fade started by a command has not been mixed (and for at most
// CSOUND_INSTANCE_FADE_WAIT_NS), later commands wait for it (network thread).
bool CsoundInstance_isFadingOut(const CsoundInstance* instance);
// Forgets a fade that is over or can no longer happen (the caller holds the
// write side, or owns the instance's finished render job).
void CsoundInstance_forgetFade(CsoundInstance* instance);
// Performs one period and ramps it to silence (the caller holds the read
// side, on the render thread); 0 or the engine's result.
int CsoundInstance_performFadeOut(CsoundInstance* instance, const float* input, int32_t frames)
    TS_REQUIRES_SHARED(instance->lock);
// True once the performance has ended and until a rewind or a new compile.
bool CsoundInstance_scoreHasEnded(const CsoundInstance* instance);
// One MIDI byte onto the queue (caller holds the write side): 0, or -1 when
// the queue is full and the byte is dropped. The engine reads it in its next
// control period.
int CsoundInstance_appendMidiByte(CsoundInstance* instance, uint8_t byte) TS_REQUIRES(instance->lock);
// The same for a byte the engine is handed from its control period that
// holds engine sample `engineSample` on (CsoundInstance_engineSampleAtFrame),
// at once when that is past. The queue stays in order: the bytes behind it
// wait for it, and a message goes to the engine whole once all its bytes
// are due.
int CsoundInstance_appendMidiByteAt(CsoundInstance* instance, uint8_t byte, int64_t engineSample)
    TS_REQUIRES(instance->lock);

// Flags and accessors.
void CsoundInstance_setIsInitialized(CsoundInstance* instance, int32_t value);
int32_t CsoundInstance_isInitialized(const CsoundInstance* instance);
void CsoundInstance_setIsPerforming(CsoundInstance* instance, int32_t value);
int32_t CsoundInstance_isPerforming(const CsoundInstance* instance);
void CsoundInstance_setPaused(CsoundInstance* instance, int32_t value);
int32_t CsoundInstance_isPaused(const CsoundInstance* instance);
// Whether the performance loop runs it this period.
int32_t CsoundInstance_isRunnable(const CsoundInstance* instance);
int CsoundInstance_setName(CsoundInstance* instance, const char* name);
const char* CsoundInstance_name(const CsoundInstance* instance);
void CsoundInstance_setSettings(CsoundInstance* instance, const InstanceSettings* settings);
const InstanceSettings* CsoundInstance_settings(const CsoundInstance* instance);
CSOUND* CsoundInstance_csound(const CsoundInstance* instance) TS_REQUIRES_SHARED(instance->lock);
CsoundInstance* CsoundInstance_next(const CsoundInstance* instance);
void CsoundInstance_setNext(CsoundInstance* instance, CsoundInstance* next);
int32_t CsoundInstance_periodSize(const CsoundInstance* instance);
Csound_Setup* CsoundInstance_getCsoundSetup(const CsoundInstance* instance);
CommandLineArgs* CsoundInstance_commandLineArgs(const CsoundInstance* instance);
Performance* CsoundInstance_performance(const CsoundInstance* instance);
RWLock* CsoundInstance_getRWLock(const CsoundInstance* instance) TS_RETURN_CAPABILITY(instance->lock);
NetworkSequencer* CsoundInstance_getNetworkSequencer(const CsoundInstance* instance)
    TS_REQUIRES_SHARED(instance->lock);
CircularBuffer* CsoundInstance_midiBuffer(const CsoundInstance* instance) TS_REQUIRES_SHARED(instance->lock);
TCP_Client_List* CsoundInstance_clientList(const CsoundInstance* instance);
// To every attached client; the result of TCP_Client_List_sendMessage.
int CsoundInstance_sendMessageToClients(CsoundInstance* instance, const OSC_Message* message);

