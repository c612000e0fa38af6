#include "csound/CsoundInstance.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "csound/CircularBuffer.h"
#include "csound/CommandLineArgs.h"
#include "csound/CsoundLibrary.h"
#include "csound/Csound_Setup.h"
#include "csound/EngineCallbacks.h"
#include "csound/EngineFiles.h"
#include "csound/EngineOptions.h"
#include "csound/MidiReleases.h"
#include "csound/OrchestraHeader.h"
#include "csound/PeriodAdapter.h"
#include "csound/Performance.h"
#include "csound/RemoteEngine.h"
#include "net/TCP_Client_List.h"
#include "osc/OSC_Blob.h"
#include "osc/OSC_Message.h"
#include "sequencer/NetworkSequencer.h"
#include "support/WrittenFiles.h"
#include "support/RWLock.h"
#include "support/RealtimeLog.h"

namespace {

// The longest argument vector handed to the engine; CommandLineArgs holds
// fewer.
constexpr int32_t MAX_ENGINE_ARGUMENTS = 64;
// Room kept in the callbacks' message so that ordinary texts never make it
// grow on the performance thread.
constexpr int32_t RESERVED_TEXT_CHARACTERS = 4096;
constexpr int32_t SCORE_EVENT_STACK_PFIELDS = 64;

const InstanceSettings defaultSettings;

void discardLibraryMessage(CSOUND*, int, const char*, va_list) {}

// --- What the analysis is told -------------------------------------------
// What `lock` guards is also used where the lock is not held by the thread
// at hand, or where the analysis cannot see that it is. Each rule that makes
// this safe is stated once here, and called where it applies.

// Before the instance is handed to anyone, and once nothing can reach it
// any more, its creator or destroyer has it to itself.
void ownedAlone(const CsoundInstance* instance) TS_ASSERT_CAPABILITY(instance->lock) { (void)instance; }

// A compile has the engine to itself: its caller holds the write side, or
// it runs on a compile thread while the instance's commands wait for it and
// no render starts (`compiling`, the flags cleared under the write side).
void compileOwnsEngine(const CsoundInstance* instance) TS_ASSERT_CAPABILITY(instance->lock) { (void)instance; }

const InstanceSettings& settingsOf(const CsoundInstance* instance) {
    const InstanceSettings* settings = instance->settings.load(std::memory_order_acquire);
    return settings != nullptr ? *settings : defaultSettings;
}

int32_t debugMode(const CsoundInstance* instance) {
    return settingsOf(instance).debugMode.load(std::memory_order_relaxed);
}

// Grows the message's buffers once, off the performance thread, so that
// later messages of up to these sizes are built without allocating.
void reserveMessage(OSC_Message* message, int32_t pathCharacters, int32_t textCharacters) {
    const int32_t longest = std::max(pathCharacters, textCharacters);
    char* text = static_cast<char*>(malloc(static_cast<size_t>(longest) + 1));
    if (text == nullptr) return;
    memset(text, 'x', static_cast<size_t>(longest));
    OSC_Message_reset(message);
    text[pathCharacters] = '\0';
    OSC_Message_setPath(message, text);
    text[pathCharacters] = 'x';
    text[textCharacters] = '\0';
    OSC_Message_addIntArgument(message, 0);
    OSC_Message_addIntArgument(message, 0);
    OSC_Message_addStringArgument(message, text);
    OSC_Message_reset(message);
    free(text);
}

void reserveForAudioChannel(OSC_Message* message, const OSC_Blob* blob) {
    OSC_Message_reset(message);
    OSC_Message_addIntArgument(message, 0);
    OSC_Message_addIntArgument(message, 0);
    OSC_Message_addBlobArgument(message, blob);
    OSC_Message_reset(message);
}

// The performance thread's own reports. They go through a bounded queue
// that another thread writes out, never to stdout directly.
template <typename... Values>
void reportFromPerformanceThread(const char* format, Values... values) {
    RealtimeLog_print(format, values...);
}

// --- Compiling ----------------------------------------------------------------

int refuseOption(CsoundInstance* instance, const char* argument, const char* reason) {
    char text[CSOUND_INSTANCE_MESSAGE_TEXT_SIZE];
    // The argument is shortened so that the line end always fits.
    snprintf(text, sizeof text, "Option %.120s refused: %s\n", argument, reason);
    RealtimeLog_print("Instance %s : %s", instance->name, text);
    EngineCallbacks_forwardText(instance, text);
    // The reply to the failed initialize carries it too.
    EngineCallbacks_keepCompileError(instance, text);
    return CSOUND_ERROR;
}

// The options clients added and the .csd's own option block are refused
// before any engine reads them. The file is checked again as the engine
// reads it (compileWatched); this first look names a refusal before Csound
// has said anything.
int refuseClientOptions(CsoundInstance* instance) {
    EngineOptionsRefusal refusal{};
    if (!CsoundInstance_findRefusedOption(instance, &refusal)) return 0;
    return refuseOption(instance, refusal.option, refusal.reason);
}

// The compile itself, with the engine's own reading of options files and of
// the .csd watched (EngineFiles).
int compileWatched(CsoundInstance* instance, int32_t argc, const char** argv) TS_REQUIRES(instance->lock) {
    CSOUND* csound = instance->csound;
    if (!EngineFiles_guard(csound)) {
        RealtimeLog_print("Instance %s : this libcsound64 is not the one the server was built for; nothing is compiled\n",
               instance->name);
        return CSOUND_ERROR;
    }
    EngineFilesWatch watch;
    EngineFiles_watch(csound, &watch);
    const int result = csoundCompileArgs(csound, argc, argv);
    if (EngineFiles_endWatch(&watch)) return refuseOption(instance, watch.refusal.option, watch.refusal.reason);
    return result;
}

// Options can also come from a .csd file's own option block; what the
// engine made of them is checked once the arguments are parsed.
int refuseParsedOptions(CsoundInstance* instance) TS_REQUIRES_SHARED(instance->lock) {
    CSOUND_PARAMS parameters{};
    csoundGetParams(instance->csound, &parameters);
    if (parameters.realtime_mode != 0) {
        return refuseOption(instance, "--realtime", ENGINE_OPTIONS_REALTIME_REASON);
    }
    return 0;
}

// Everything a reset of the engine drops, registered before each compile.
void registerHostSettings(CsoundInstance* instance) TS_REQUIRES(instance->lock) {
    CSOUND* csound = instance->csound;
    csoundSetHostData(csound, instance);
    csoundSetMessageCallback(csound, csoundMessageHandler);
    csoundSetMessageLevel(csound, 0);
    csoundSetIsGraphable(csound, 1);
    csoundSetHostImplementedAudioIO(csound, 1, instance->periodSize);
    EngineCallbacks_registerMidiAndChannels(csound);
}

void resetEngine(CsoundInstance* instance) TS_REQUIRES(instance->lock) {
    csoundReset(instance->csound);
    csoundSetHostData(instance->csound, instance);
    csoundSetMessageCallback(instance->csound, csoundMessageHandler);
    instance->engineUsed = 0;
}

// Back to an engine that cannot perform: nothing of the last compile stays.
void releaseCompiledState(CsoundInstance* instance) TS_REQUIRES(instance->lock) {
    instance->compiled.store(0);
    if (instance->engineUsed != 0) resetEngine(instance);
    if (instance->remote != nullptr) {
        NetworkSequencer_setScoreEventFunction(instance->sequencer, nullptr, nullptr);
        RemoteEngine_destroy(instance->remote, CSOUND_INSTANCE_ENGINE_END_WAIT_NS);
        instance->remote = nullptr;
    }
    PeriodAdapter_destroy(instance->adapter);
    instance->adapter = nullptr;
    OSC_Blob_destroy(instance->channelBlob);
    instance->channelBlob = nullptr;
    instance->channelCount = 0;
    instance->midiRunningStatus = 0;
    CircularBuffer_reset(instance->midiQueue);
    MidiReleases_reset(instance->midiReleases);
    LiveTables_clear(&instance->liveTables);
}

int prepareCompiledState(CsoundInstance* instance) TS_REQUIRES(instance->lock) {
    CSOUND* csound = instance->csound;
    const int64_t outputChannels = csoundGetNchnls(csound);
    const int64_t outputSamples = csoundGetOutputBufferSize(csound);
    const int64_t blockFrames = outputChannels > 0 ? outputSamples / outputChannels : 0;
    const int64_t inputChannels = blockFrames > 0 ? csoundGetInputBufferSize(csound) / blockFrames : 0;
    const int64_t blobBytes = static_cast<int64_t>(csoundGetKsmps(csound)) * 4;
    if (blockFrames < 1 || blockFrames > INT32_MAX || outputChannels > INT32_MAX || inputChannels > INT32_MAX ||
        blobBytes > INT32_MAX) {
        RealtimeLog_print("Instance %s : engine buffers out of range\n", instance->name);
        return CSOUND_ERROR;
    }
    instance->adapter = PeriodAdapter_init(instance->periodSize, static_cast<int32_t>(blockFrames),
                                           static_cast<int32_t>(inputChannels), static_cast<int32_t>(outputChannels));
    instance->channelBlob = OSC_Blob_init(static_cast<int32_t>(blobBytes), nullptr);
    if (instance->adapter == nullptr || instance->channelBlob == nullptr) {
        RealtimeLog_print("%s\n", "out of memory");
        return CSOUND_MEMORY;
    }
    MutexHold guard(instance->sendMutex);
    reserveForAudioChannel(instance->callbackMessage, instance->channelBlob);
    return 0;
}

// Csound's worker threads (-j) are created by csoundStart and take the
// creating thread's floating-point mode with them; this thread gets its own
// mode back afterwards.
int startWithFlushToZero(CSOUND* csound) {
#if defined(__x86_64__) || defined(__i386__)
    const unsigned int saved = _mm_getcsr();
    CsoundInstance_enableFlushToZero();
    const int result = csoundStart(csound);
    _mm_setcsr(saved);
    return result;
#else
    return csoundStart(csound);
#endif
}

int compileEngine(CsoundInstance* instance, int32_t argc, const char** argv) TS_REQUIRES(instance->lock) {
    registerHostSettings(instance);
    int result = refuseClientOptions(instance);
    if (result != 0) return result;
    instance->engineUsed = 1;
    result = compileWatched(instance, argc, argv);
    if (result == 0) result = refuseParsedOptions(instance);
    if (result == 0) {
        // Only now is ksmps known: ask for a buffer of one period when ksmps
        // divides it, of one ksmps otherwise (the period adapter does the rest).
        const auto ksmps = static_cast<int32_t>(std::min<uint32_t>(csoundGetKsmps(instance->csound), INT32_MAX));
        csoundSetHostImplementedAudioIO(instance->csound, 1,
                                        PeriodAdapter_engineBufferFrames(instance->periodSize, ksmps));
        result = startWithFlushToZero(instance->csound);
    }
    if (result == 0) result = prepareCompiledState(instance);
    return result;
}

// --- An engine in a process of its own ---------------------------------------------

void takeRemoteText(void* owner, const char* reported, bool error) {
    auto* instance = static_cast<CsoundInstance*>(owner);
    // No longer than a text of the instance's own engine (the engine's
    // process may report anything).
    char text[CSOUND_INSTANCE_MESSAGE_TEXT_SIZE];
    snprintf(text, sizeof text, "%s", reported);
    if (error) EngineCallbacks_keepCompileError(instance, text);
    EngineCallbacks_forwardText(instance, text);
}

void sendRemoteNumber(void* owner, const char* channel, double value) {
    EngineCallbacks_sendOutNumber(static_cast<CsoundInstance*>(owner), channel, static_cast<float>(value));
}

void sendRemoteText(void* owner, const char* channel, const char* text) {
    EngineCallbacks_sendOutText(static_cast<CsoundInstance*>(owner), channel, text);
}

constexpr RemoteEngineSink kRemoteSink{takeRemoteText, sendRemoteNumber, sendRemoteText};

// The sequencer's events go to the engine's process, before its next period.
int sendSequencedEvent(void* context, CSOUND*, char type, const MYFLT* pfields, long count) {
    auto* remote = static_cast<RemoteEngine*>(context);
    return RemoteEngine_scoreEvent(remote, type, pfields, static_cast<int32_t>(count)) ? 0 : CSOUND_ERROR;
}

void noteRemoteCompileFailure(CsoundInstance* instance, int result) TS_REQUIRES(instance->lock) {
    char text[CSOUND_INSTANCE_MESSAGE_TEXT_SIZE];
    if (result == REMOTE_ENGINE_ENDED) {
        const EngineExit exit = RemoteEngine_exit(instance->remote);
        if (exit.ending == EngineEnding::SIGNALLED) {
            snprintf(text, sizeof text, "the engine crashed while compiling (signal %d)\n", exit.signalNumber);
        } else {
            snprintf(text, sizeof text, "the engine ended while compiling (status %d)\n", exit.exitStatus);
        }
    } else if (result == REMOTE_ENGINE_TIMED_OUT) {
        snprintf(text, sizeof text, "the compile did not end in time\n");
    } else {
        return;
    }
    EngineCallbacks_keepCompileError(instance, text);
    EngineCallbacks_forwardText(instance, text);
}

// The same compile in a new process of its own; the instance's own engine
// stays uncompiled. The engine's process checks the .csd's options as it
// reads them, as the instance's own engine does.
int compileRemote(CsoundInstance* instance, int32_t argc, const char** argv) TS_REQUIRES(instance->lock) {
    int result = refuseClientOptions(instance);
    if (result != 0) return result;
    const InstanceSettings& settings = settingsOf(instance);
    const RemoteEngineSettings remote{instance->periodSize, settings.engineMemoryBytes.load(), 0};
    instance->remote = RemoteEngine_start(&remote);
    if (instance->remote == nullptr) {
        RealtimeLog_print("Instance %s : no process could be started for its engine\n", instance->name);
        EngineCallbacks_keepCompileError(instance, "no process could be started for the engine\n");
        return CSOUND_ERROR;
    }
    result = RemoteEngine_compile(instance->remote, argc, argv, settings.compileTimeoutNs.load(), takeRemoteText,
                                  instance);
    RemoteEngine_drainReports(instance->remote, &kRemoteSink, instance);
    if (result != 0) {
        noteRemoteCompileFailure(instance, result);
        return result < 0 && result > REMOTE_ENGINE_ENDED ? result : CSOUND_ERROR;
    }
    NetworkSequencer_setScoreEventFunction(instance->sequencer, sendSequencedEvent, instance->remote);
    return 0;
}

bool usesItsOwnProcess(const CsoundInstance* instance) {
    return settingsOf(instance).isolation.load(std::memory_order_relaxed) == INSTANCE_ISOLATION_PROCESS;
}

// A period of an engine in its own process: handed over, then awaited until
// its end can no longer be heard in time and beyond, for as long as an
// engine in the server's process would be given before it counts as not
// responding. An engine that has crashed is seen within a few milliseconds;
// one that is still performing then is killed (it is stuck).
int performRemote(CsoundInstance* instance, const float* input, int32_t frames) TS_REQUIRES_SHARED(instance->lock) {
    RemoteEngine* remote = instance->remote;
    if (!RemoteEngine_post(remote, input, frames)) {
        // A query between periods is still unanswered: the engine is stuck.
        RemoteEngine_kill(remote);
        instance->engineGone.store(1, std::memory_order_release);
        return CSOUND_ERROR;
    }
    const int64_t started = RenderPool_monotonicNs();
    const int64_t periodNs = static_cast<int64_t>(frames) * 1'000'000'000 /
                             std::max<int64_t>(settingsOf(instance).sampleRate.load(std::memory_order_relaxed), 8000);
    int64_t deadline = started + periodNs;
    for (;;) {
        int result = 0;
        if (RemoteEngine_await(remote, deadline, &result) == RemotePeriod::ANSWERED) return result;
        if (RemoteEngine_hasEnded(remote)) break;
        const int64_t now = RenderPool_monotonicNs();
        if (now - started >= CSOUND_INSTANCE_NOT_RESPONDING_NS) {
            RemoteEngine_kill(remote);
            break;
        }
        deadline = now + CSOUND_INSTANCE_ENGINE_LOOK_NS;
    }
    instance->engineGone.store(1, std::memory_order_release);
    return CSOUND_ERROR;
}

char* copyText(const char* text) {
    const size_t length = strlen(text);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy != nullptr) memcpy(copy, text, length + 1);
    return copy;
}

void cutChannelName(const char* name, char (&cut)[CSOUND_INSTANCE_CHANNEL_NAME_SIZE]) {
    snprintf(cut, sizeof cut, "%s", name != nullptr ? name : "");
}

MYFLT* cachedControlChannel(const CsoundInstance* instance, const char* name) TS_REQUIRES_SHARED(instance->lock) {
    for (int32_t i = 0; i < instance->channelCount; ++i) {
        if (strcmp(instance->channels[i].name, name) == 0) return instance->channels[i].value;
    }
    return nullptr;
}

void storeControlValue(MYFLT* channel, float value) {
    std::atomic_ref<MYFLT>(*channel).store(static_cast<MYFLT>(value), std::memory_order_relaxed);
}

void unlinkWrittenFile(int32_t written, const char* filename) {
    if (written != 0 && filename != nullptr && filename[0] != '\0') WrittenFiles_remove(filename);
}

// Releases whatever exists of a whole or partly built instance.
void releaseParts(CsoundInstance* instance) {
    ownedAlone(instance);
    OSC_Blob_destroy(instance->channelBlob);
    PeriodAdapter_destroy(instance->adapter);
    RemoteEngine_destroy(instance->remote, CSOUND_INSTANCE_ENGINE_END_WAIT_NS);
    if (instance->csound != nullptr) csoundDestroy(instance->csound);
    if (instance->setup != nullptr) Csound_Setup_destroy(instance->setup);
    if (instance->commandLineArgs != nullptr) CommandLineArgs_destroy(instance->commandLineArgs);
    if (instance->performance != nullptr) Performance_destroy(instance->performance);
    if (instance->sequencer != nullptr) NetworkSequencer_destroy(instance->sequencer);
    if (instance->clients != nullptr) TCP_Client_List_destroy(instance->clients);
    CircularBuffer_destroy(instance->midiQueue);
    MidiReleases_destroy(instance->midiReleases);
    if (instance->callbackMessage != nullptr) OSC_Message_destroy(instance->callbackMessage);
    RWLock_destroy(instance->lock);
    delete[] instance->periodInput;
    free(instance->name);
    delete instance;
}

}  // namespace

// --- Process-wide -------------------------------------------------------------

void CsoundInstance_prepareLibrary() {
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        CsoundLibrary_prepare();
        csoundSetDefaultMessageCallback(discardLibraryMessage);
    });
}

void CsoundInstance_enableFlushToZero() {
#if defined(__x86_64__) || defined(__i386__)
    constexpr unsigned int flushToZero = 0x8000;
    constexpr unsigned int denormalsAreZero = 0x0040;
    const unsigned int state = _mm_getcsr();
    if ((state & (flushToZero | denormalsAreZero)) != (flushToZero | denormalsAreZero)) {
        _mm_setcsr(state | flushToZero | denormalsAreZero);
    }
#elif defined(__aarch64__)
    uint64_t control = 0;
    __asm__ volatile("mrs %0, fpcr" : "=r"(control));
    if ((control & (1ULL << 24)) == 0) __asm__ volatile("msr fpcr, %0" : : "r"(control | (1ULL << 24)));
#endif
}

// --- Life cycle ---------------------------------------------------------------

CsoundInstance* CsoundInstance_init(const char* name, int32_t periodSize) {
    CsoundInstance_prepareLibrary();
    if (periodSize < 1) {
        RealtimeLog_print("CsoundInstance: invalid period size %d\n", periodSize);
        return nullptr;
    }
    auto* instance = new (std::nothrow) CsoundInstance();
    if (instance == nullptr) {
        RealtimeLog_print("%s\n", "out of memory");
        return nullptr;
    }
    ownedAlone(instance);
    instance->csound = csoundCreate(instance);
    instance->periodSize = periodSize;
    instance->lock = RWLock_init();
    instance->periodInput = new (std::nothrow) float[static_cast<size_t>(periodSize) * 2]();
    instance->render.owner = instance;
    instance->paused.store(1);
    instance->clients = TCP_Client_List_init();
    instance->setup = Csound_Setup_init();
    instance->commandLineArgs = CommandLineArgs_init();
    instance->performance = Performance_init();
    instance->sequencer = NetworkSequencer_init();
    instance->midiQueue = CircularBuffer_init();
    instance->midiReleases = MidiReleases_init();
    instance->callbackMessage = OSC_Message_init();
    const bool complete = instance->csound != nullptr && instance->clients != nullptr && instance->setup != nullptr &&
                          instance->commandLineArgs != nullptr && instance->performance != nullptr &&
                          instance->sequencer != nullptr && instance->midiQueue != nullptr &&
                          instance->midiReleases != nullptr &&
                          instance->callbackMessage != nullptr && instance->lock != nullptr &&
                          instance->periodInput != nullptr;
    if (!complete || CsoundInstance_setName(instance, name != nullptr ? name : "") != 0) {
        RealtimeLog_print("%s\n", "out of memory");
        releaseParts(instance);
        return nullptr;
    }
    reserveMessage(instance->callbackMessage, CSOUND_INSTANCE_OUTVALUE_ADDRESS_SIZE, RESERVED_TEXT_CHARACTERS);
    // The engine's text reaches the clients from the start, not only from
    // the first compile on.
    csoundSetMessageCallback(instance->csound, csoundMessageHandler);
    return instance;
}

void CsoundInstance_destroy(CsoundInstance* instance) {
    if (instance == nullptr) return;
    RealtimeLog_print("Destroying instance : %08x : %s\n", static_cast<unsigned int>(reinterpret_cast<uintptr_t>(instance)),
           instance->name);
    CsoundInstance_deleteWrittenFiles(instance);
    releaseParts(instance);
}

void CsoundInstance_deleteWrittenFiles(CsoundInstance* instance) {
    unlinkWrittenFile(Csound_Setup_orchestraWritten(instance->setup), Csound_Setup_orchestraFilename(instance->setup));
    unlinkWrittenFile(Csound_Setup_scoreWritten(instance->setup), Csound_Setup_scoreFilename(instance->setup));
    // Once deleted, a later destroy must not delete a file of the same name
    // that someone else has written since.
    Csound_Setup_setOrchestraWritten(instance->setup, 0);
    Csound_Setup_setScoreWritten(instance->setup, 0);
}

namespace {

// Every engine runs at the device's rate; an orchestra that asked for
// another would otherwise play out of tune without a word.
void tellReplacedSampleRate(CsoundInstance* instance) TS_REQUIRES(instance->lock) {
    const int32_t rate = settingsOf(instance).sampleRate.load(std::memory_order_relaxed);
    const char* orchestra = Csound_Setup_orchestraFilename(instance->setup);
    if (rate <= 0 || orchestra == nullptr || orchestra[0] == '\0') return;
    const double declared = OrchestraHeader_fileSampleRate(orchestra);
    if (declared <= 0.0 || declared == static_cast<double>(rate)) return;
    csoundMessage(instance->csound, "The orchestra's sr = %g is replaced by the server's sample rate, %d Hz\n", declared,
                  rate);
}

// Set once at start, before any instance exists.
std::atomic<bool> programsRefused{false};

// A confined server runs no programs; an orchestra that asks for one would
// otherwise only see system_i return 32512 (the shell's "could not run").
void tellProgramsRefused(CsoundInstance* instance) TS_REQUIRES(instance->lock) {
    if (!programsRefused.load(std::memory_order_relaxed)) return;
    const char* orchestra = Csound_Setup_orchestraFilename(instance->setup);
    if (orchestra == nullptr || orchestra[0] == '\0' || !OrchestraHeader_fileRunsPrograms(orchestra)) return;
    csoundMessage(instance->csound,
                  "This server runs no programs: system and system_i fail here (the shell cannot be started, "
                  "status 32512)\n");
}

}  // namespace

void CsoundInstance_setProgramsRefused(bool refused) { programsRefused.store(refused, std::memory_order_relaxed); }

bool CsoundInstance_findRefusedOption(CsoundInstance* instance, EngineOptionsRefusal* refusal) {
    CommandLineArgs* arguments = instance->commandLineArgs;
    // Between "csound" and what the setup generates.
    const int32_t added = CommandLineArgs_argc(arguments) - CommandLineArgs_generatedCount(arguments) - 1;
    if (EngineOptions_checkArguments(added, CommandLineArgs_argv(arguments) + 1, refusal) != 0) return true;
    return EngineOptions_checkCsdFile(Csound_Setup_orchestraFilename(instance->setup), refusal) != 0;
}

int CsoundInstance_buildCommandLine(CsoundInstance* instance) {
    Csound_Setup_setSampleRate(instance->setup, settingsOf(instance).sampleRate.load(std::memory_order_relaxed));
    return Csound_Setup_initializeCommandLine(instance->setup, instance->commandLineArgs, instance->performance);
}

int CsoundInstance_initialize(CsoundInstance* instance) {
    compileOwnsEngine(instance);
    instance->performing.store(0);
    instance->initialized.store(0);
    instance->scoreEnded.store(0);
    CsoundInstance_forgetFade(instance);
    EngineCallbacks_forgetCompileErrors(instance);
    releaseCompiledState(instance);

    if (CsoundInstance_buildCommandLine(instance) != 0) return CSOUND_ERROR;
    if (debugMode(instance) > 0) CommandLineArgs_debug(instance->commandLineArgs);
    const int32_t argc = std::clamp<int32_t>(CommandLineArgs_argc(instance->commandLineArgs), 0, MAX_ENGINE_ARGUMENTS);
    auto* const* arguments = CommandLineArgs_argv(instance->commandLineArgs);
    const char* argv[MAX_ENGINE_ARGUMENTS + 1] = {};
    for (int32_t i = 0; i < argc; ++i) argv[i] = arguments[i];

    instance->engineGone.store(0, std::memory_order_release);
    const int result = usesItsOwnProcess(instance) ? compileRemote(instance, argc, argv)
                                                   : compileEngine(instance, argc, argv);
    if (result != 0) {
        releaseCompiledState(instance);
        return result;
    }
    instance->compiled.store(1);
    instance->initialized.store(1);
    tellReplacedSampleRate(instance);
    tellProgramsRefused(instance);
    return 0;
}

void CsoundInstance_noteCompileError(CsoundInstance* instance, const char* text) {
    if (text != nullptr) EngineCallbacks_keepCompileError(instance, text);
}

void CsoundInstance_clearCompileErrors(CsoundInstance* instance) { EngineCallbacks_forgetCompileErrors(instance); }

void CsoundInstance_compileErrors(CsoundInstance* instance, char* text, int32_t size) {
    if (size <= 0) return;
    MutexHold guard(instance->sendMutex);
    snprintf(text, static_cast<size_t>(size), "%s", instance->compileErrors);
}

void CsoundInstance_donePerforming(CsoundInstance* instance, int result) {
    RealtimeLog_print("Instance %s : Csound performance done (return %d)", instance->name, result);
    instance->performing.store(0);
    instance->scoreEnded.store(1);
    MutexHold guard(instance->sendMutex);
    OSC_Message* message = instance->callbackMessage;
    OSC_Message_reset(message);
    OSC_Message_setPath(message, "/notification/done_performing");
    OSC_Message_addIntArgument(message, result);
    TCP_Client_List_sendMessage(instance->clients, message);
}

// --- Performing -----------------------------------------------------------------

int CsoundInstance_performPeriod(CsoundInstance* instance, const float* input, int32_t frames) {
    if (instance->compiled.load() == 0) return CSOUND_ERROR;
    if (instance->remote != nullptr) return performRemote(instance, input, frames);
    if (instance->adapter == nullptr) return CSOUND_ERROR;
    CsoundInstance_enableFlushToZero();
    return PeriodAdapter_perform(instance->adapter, instance->csound, input, frames);
}

void CsoundInstance_fadeOutIfHeard(CsoundInstance* instance) {
    if (CsoundInstance_isRunnable(instance) == 0 || settingsOf(instance).devicePlaying.load() == 0) return;
    instance->fadeStartedNs = RenderPool_monotonicNs();
    instance->fadePending.store(1, std::memory_order_release);
}

bool CsoundInstance_isFadingOut(const CsoundInstance* instance) {
    return instance->fadePending.load(std::memory_order_acquire) != 0 &&
           RenderPool_monotonicNs() - instance->fadeStartedNs < CSOUND_INSTANCE_FADE_WAIT_NS;
}

void CsoundInstance_forgetFade(CsoundInstance* instance) {
    instance->fadeRendered.store(0, std::memory_order_release);
    instance->fadeDispatched.store(0, std::memory_order_release);
    instance->fadePending.store(0, std::memory_order_release);
}

int CsoundInstance_performFadeOut(CsoundInstance* instance, const float* input, int32_t frames) {
    const int result = CsoundInstance_performPeriod(instance, input, frames);
    if (result != 0) return result;
    // A few milliseconds: long enough not to click, short enough to be heard
    // as the stop it is.
    constexpr double kFadeSeconds = 0.005;
    const int32_t rate = settingsOf(instance).sampleRate.load(std::memory_order_relaxed);
    const auto rampFrames = static_cast<int32_t>(kFadeSeconds * (rate > 0 ? rate : 44100));
    if (instance->remote != nullptr) {
        RemoteEngine_fadeOut(instance->remote, rampFrames);
    } else {
        PeriodAdapter_fadeOut(instance->adapter, rampFrames);
    }
    instance->fadeRendered.store(1, std::memory_order_release);
    return 0;
}

void CsoundInstance_noteNonFinitePeriod(CsoundInstance* instance) {
    const int32_t count = instance->nonFinitePeriods.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t now = RenderPool_monotonicNs();
    if (instance->nonFiniteReportedNs != 0 && now - instance->nonFiniteReportedNs < 1'000'000'000) return;
    instance->nonFiniteReportedNs = now;
    reportFromPerformanceThread("Instance %s : output not finite, silenced (%d periods so far)\n", instance->name,
                                count);
}

int32_t CsoundInstance_nonFinitePeriods(const CsoundInstance* instance) {
    return instance->nonFinitePeriods.load(std::memory_order_relaxed);
}

bool CsoundInstance_isNotResponding(const CsoundInstance* instance) {
    const RenderJob& job = instance->render;
    return RenderPool_isAbandoned(&job) &&
           RenderPool_monotonicNs() - job.startedNs.load(std::memory_order_relaxed) >= CSOUND_INSTANCE_NOT_RESPONDING_NS;
}

float* CsoundInstance_periodInput(const CsoundInstance* instance) { return instance->periodInput; }

RenderJob* CsoundInstance_renderJob(CsoundInstance* instance) { return &instance->render; }

int32_t CsoundInstance_periodsMissed(const CsoundInstance* instance) {
    return instance->periodsMissed.load(std::memory_order_relaxed) +
           instance->render.periodsLate.load(std::memory_order_relaxed);
}

// The mix reads the output between the render's end and the release of its
// job: the job's state, which the analysis cannot see, keeps commands and
// compiles away meanwhile (as the lock does for the render itself).
const float* CsoundInstance_output(const CsoundInstance* instance) TS_NO_THREAD_SAFETY_ANALYSIS {
    if (instance->compiled.load() == 0) return nullptr;
    return instance->remote != nullptr ? RemoteEngine_output(instance->remote) : PeriodAdapter_output(instance->adapter);
}

int32_t CsoundInstance_outputChannels(const CsoundInstance* instance) TS_NO_THREAD_SAFETY_ANALYSIS {
    if (instance->compiled.load() == 0) return 0;
    return instance->remote != nullptr ? 2 : PeriodAdapter_outputChannels(instance->adapter);
}

int32_t CsoundInstance_outputFrames(const CsoundInstance* instance) TS_NO_THREAD_SAFETY_ANALYSIS {
    if (instance->compiled.load() == 0) return 0;
    return instance->remote != nullptr ? instance->periodSize : PeriodAdapter_periodFrames(instance->adapter);
}

int32_t CsoundInstance_framesAhead(const CsoundInstance* instance) {
    if (instance->compiled.load() == 0) return 0;
    if (instance->remote != nullptr) return RemoteEngine_facts(instance->remote)->framesAhead;
    return PeriodAdapter_framesAhead(instance->adapter);
}

// --- Engine input from commands ---------------------------------------------------

// Reads the channel cache without the lock: only the thread that issues the
// instance's commands fills it, and that is the thread calling here.
int CsoundInstance_setControlChannel(CsoundInstance* instance, const char* name, float value)
    TS_NO_THREAD_SAFETY_ANALYSIS {
    char cut[CSOUND_INSTANCE_CHANNEL_NAME_SIZE];
    cutChannelName(name, cut);
    MYFLT* channel = cachedControlChannel(instance, cut);
    if (channel == nullptr) return CONTROL_CHANNEL_LOOKUP_NEEDED;
    storeControlValue(channel, value);
    return 0;
}

int CsoundInstance_lookUpControlChannel(CsoundInstance* instance, const char* name, float value) {
    if (instance->compiled.load() == 0) return CSOUND_ERROR;
    char cut[CSOUND_INSTANCE_CHANNEL_NAME_SIZE];
    cutChannelName(name, cut);
    if (instance->remote != nullptr) return RemoteEngine_controlValue(instance->remote, cut, value) ? 0 : CSOUND_ERROR;
    MYFLT* channel = cachedControlChannel(instance, cut);
    if (channel == nullptr) {
        const int result =
            csoundGetChannelPtr(instance->csound, &channel, cut, CSOUND_CONTROL_CHANNEL | CSOUND_INPUT_CHANNEL);
        if (result != 0) return result;
        if (channel == nullptr) return CSOUND_ERROR;
        if (instance->channelCount < CSOUND_INSTANCE_CHANNEL_CACHE_SIZE) {
            ControlChannelEntry& entry = instance->channels[instance->channelCount++];
            memcpy(entry.name, cut, sizeof cut);
            entry.value = channel;
        }
    }
    storeControlValue(channel, value);
    return 0;
}

int CsoundInstance_scoreEvent(CsoundInstance* instance, char type, const float* values, int32_t count) {
    if (instance->compiled.load() == 0 || count < 0 || count > CSOUND_MAX_PFIELDS || (count > 0 && values == nullptr)) {
        return CSOUND_ERROR;
    }
    MYFLT onStack[SCORE_EVENT_STACK_PFIELDS];
    std::unique_ptr<MYFLT[]> onHeap;
    MYFLT* pfields = onStack;
    if (count > SCORE_EVENT_STACK_PFIELDS) {
        onHeap.reset(new (std::nothrow) MYFLT[static_cast<size_t>(count)]);
        if (onHeap == nullptr) {
            RealtimeLog_print("%s\n", "out of memory");
            return CSOUND_MEMORY;
        }
        pfields = onHeap.get();
    }
    for (int32_t i = 0; i < count; ++i) pfields[i] = static_cast<MYFLT>(values[i]);
    if (instance->remote != nullptr) {
        return RemoteEngine_scoreEvent(instance->remote, type, pfields, count) ? 0 : CSOUND_ERROR;
    }
    return csoundScoreEvent(instance->csound, type, pfields, count);
}

int CsoundInstance_inputMessage(CsoundInstance* instance, const char* text) {
    if (instance->compiled.load() == 0 || text == nullptr) return CSOUND_ERROR;
    if (instance->remote != nullptr) return RemoteEngine_inputMessage(instance->remote, text) ? 0 : CSOUND_ERROR;
    csoundInputMessage(instance->csound, text);
    return 0;
}

int32_t CsoundInstance_tableLength(CsoundInstance* instance, int32_t table) {
    if (instance->compiled.load() == 0) return -1;
    if (instance->remote != nullptr) {
        const int32_t length = RemoteEngine_tableLength(instance->remote, table, CSOUND_INSTANCE_QUERY_WAIT_NS);
        if (length != REMOTE_ENGINE_TIMED_OUT) return length;
        // An engine that does not answer between its periods is stuck.
        instance->engineGone.store(1, std::memory_order_release);
        RemoteEngine_kill(instance->remote);
        return -1;
    }
    return csoundTableLength(instance->csound, table);
}

void CsoundInstance_rewind(CsoundInstance* instance) {
    if (instance->compiled.load() == 0) return;
    instance->scoreEnded.store(0);
    if (instance->remote != nullptr) {
        RemoteEngine_rewind(instance->remote);
    } else {
        csoundRewindScore(instance->csound);
        // Nothing produced before the rewind is heard after it.
        PeriodAdapter_reset(instance->adapter);
    }
    // The engine counts its samples from 0 again: MIDI held for a sample of
    // the old count would wait far too long.
    MidiReleases_releaseAll(instance->midiReleases);
}

bool CsoundInstance_scoreHasEnded(const CsoundInstance* instance) { return instance->scoreEnded.load() != 0; }

bool CsoundInstance_drainEngineReports(CsoundInstance* instance) TS_NO_THREAD_SAFETY_ANALYSIS {
    if (instance->compiling.load(std::memory_order_acquire) != 0) return false;
    RemoteEngine* remote = instance->remote;
    return remote != nullptr && RemoteEngine_drainReports(remote, &kRemoteSink, instance);
}

void CsoundInstance_endEngineProcess(CsoundInstance* instance) TS_NO_THREAD_SAFETY_ANALYSIS {
    if (instance->compiling.load(std::memory_order_acquire) != 0) return;
    if (instance->remote != nullptr) RemoteEngine_kill(instance->remote);
}

bool CsoundInstance_hasEngineReports(const CsoundInstance* instance) TS_NO_THREAD_SAFETY_ANALYSIS {
    return instance->remote != nullptr && RemoteEngine_hasReports(instance->remote);
}

bool CsoundInstance_engineHasGone(const CsoundInstance* instance) {
    return instance->engineGone.load(std::memory_order_acquire) != 0;
}

int CsoundInstance_appendMidiByte(CsoundInstance* instance, uint8_t byte) {
    return CsoundInstance_appendMidiByteAt(instance, byte, MIDI_RELEASE_AT_ONCE);
}

int CsoundInstance_appendMidiByteAt(CsoundInstance* instance, uint8_t byte, int64_t engineSample) {
    if (instance->remote != nullptr) return RemoteEngine_midiByte(instance->remote, byte, engineSample) ? 0 : -1;
    if (CircularBuffer_append(instance->midiQueue, byte) != 0) return -1;
    MidiReleases_noteAppended(instance->midiReleases, CircularBuffer_count(instance->midiQueue), engineSample);
    return 0;
}

// --- Flags and accessors -----------------------------------------------------------

void CsoundInstance_setIsInitialized(CsoundInstance* instance, int32_t value) {
    instance->initialized.store(value);
}

int32_t CsoundInstance_isInitialized(const CsoundInstance* instance) {
    return instance->initialized.load();
}

void CsoundInstance_setIsPerforming(CsoundInstance* instance, int32_t value) {
    instance->performing.store(value);
}

int32_t CsoundInstance_isPerforming(const CsoundInstance* instance) {
    return instance->performing.load();
}

void CsoundInstance_setPaused(CsoundInstance* instance, int32_t value) {
    instance->paused.store(value);
}

int32_t CsoundInstance_isPaused(const CsoundInstance* instance) {
    return instance->paused.load();
}

int32_t CsoundInstance_isRunnable(const CsoundInstance* instance) {
    return instance->initialized.load() != 0 && instance->performing.load() != 0 && instance->paused.load() == 0 &&
                   instance->compiled.load() != 0
               ? 1
               : 0;
}

int CsoundInstance_setName(CsoundInstance* instance, const char* name) {
    char* copy = copyText(name);
    if (copy == nullptr) {
        RealtimeLog_print("%s\n", "out of memory");
        return -1;
    }
    free(instance->name);
    instance->name = copy;
    return 0;
}

const char* CsoundInstance_name(const CsoundInstance* instance) {
    return instance->name;
}

void CsoundInstance_setSettings(CsoundInstance* instance, const InstanceSettings* settings) {
    instance->settings.store(settings, std::memory_order_release);
}

const InstanceSettings* CsoundInstance_settings(const CsoundInstance* instance) {
    return &settingsOf(instance);
}

CSOUND* CsoundInstance_csound(const CsoundInstance* instance) {
    return instance->csound;
}

CsoundInstance* CsoundInstance_next(const CsoundInstance* instance) {
    return instance->next;
}

void CsoundInstance_setNext(CsoundInstance* instance, CsoundInstance* next) {
    instance->next = next;
}

int32_t CsoundInstance_periodSize(const CsoundInstance* instance) {
    return instance->periodSize;
}

Csound_Setup* CsoundInstance_getCsoundSetup(const CsoundInstance* instance) {
    return instance->setup;
}

Performance* CsoundInstance_performance(const CsoundInstance* instance) { return instance->performance; }

CommandLineArgs* CsoundInstance_commandLineArgs(const CsoundInstance* instance) {
    return instance->commandLineArgs;
}

RWLock* CsoundInstance_getRWLock(const CsoundInstance* instance) {
    return instance->lock;
}

NetworkSequencer* CsoundInstance_getNetworkSequencer(const CsoundInstance* instance) {
    return instance->sequencer;
}

CircularBuffer* CsoundInstance_midiBuffer(const CsoundInstance* instance) {
    return instance->midiQueue;
}

TCP_Client_List* CsoundInstance_clientList(const CsoundInstance* instance) {
    return instance->clients;
}

int CsoundInstance_sendMessageToClients(CsoundInstance* instance, const OSC_Message* message) {
    return TCP_Client_List_sendMessage(instance->clients, message);
}

// The period adapter runs whole engine buffers until it holds a period, so
// what it will hold beyond this period follows from what it holds now and
// the engine's buffer size.
EngineFacts CsoundInstance_facts(const CsoundInstance* instance) {
    if (instance->remote != nullptr) return *RemoteEngine_facts(instance->remote);
    CSOUND* csound = CsoundInstance_csound(instance);
    EngineFacts facts{};
    facts.sampleRate = csoundGetSr(csound);
    facts.ksmps = static_cast<int32_t>(std::min<uint32_t>(csoundGetKsmps(csound), INT32_MAX));
    const int64_t channels = csoundGetNchnls(csound);
    facts.outputChannels = static_cast<int32_t>(std::min<int64_t>(channels, INT32_MAX));
    facts.bufferFrames =
        static_cast<int32_t>(std::min<int64_t>(channels > 0 ? csoundGetOutputBufferSize(csound) / channels : 0, INT32_MAX));
    CSOUND_PARAMS parameters{};
    csoundGetParams(csound, &parameters);
    facts.sampleAccurate = parameters.sample_accurate != 0 ? 1 : 0;
    facts.currentSample = csoundGetCurrentTimeSamples(csound);
    facts.framesAhead = CsoundInstance_framesAhead(instance);
    return facts;
}

NetworkSequencerEngineTiming CsoundInstance_engineTiming(const CsoundInstance* instance, int32_t frames) {
    const EngineFacts facts = CsoundInstance_facts(instance);
    NetworkSequencerEngineTiming timing;
    timing.framesAhead = CsoundInstance_framesAhead(instance);
    const int64_t bufferFrames = facts.bufferFrames;
    int64_t held = timing.framesAhead;
    if (bufferFrames > 0 && held < frames) held += (frames - held + bufferFrames - 1) / bufferFrames * bufferFrames;
    timing.framesAheadAfter = static_cast<int32_t>(std::max<int64_t>(held - frames, 0));
    timing.ksmps = facts.ksmps;
    timing.sampleAccurate = facts.sampleAccurate;
    return timing;
}

namespace {

// The device frame the engine's next block will be performed at: its next
// block starts where its last render left off (or, for an instance not
// rendered lately, at the next period), ahead by the frames it holds
// already.
int64_t nextBlockFrame(CsoundInstance* instance) TS_REQUIRES(instance->lock) {
    const InstanceSettings* settings = CsoundInstance_settings(instance);
    const int64_t periodFrame = settings != nullptr ? settings->periodFrame.load(std::memory_order_acquire) : -1;
    const int64_t nextPeriod = periodFrame < 0 ? 0 : periodFrame + instance->periodSize;
    const int64_t rendered = instance->renderedThrough.load(std::memory_order_acquire);
    // Rendered in the period being performed, or handed it and not rendered
    // yet, or still catching up on missed ones: the engine goes on from where
    // it left off. Otherwise it was not performing and starts with the next
    // period.
    const bool continuing = rendered > 0 && (rendered >= periodFrame ||
                                             instance->periodsBehind.load(std::memory_order_acquire) > 0);
    return (continuing ? rendered : nextPeriod) + CsoundInstance_framesAhead(instance);
}

}  // namespace

double CsoundInstance_startDelayAtFrame(CsoundInstance* instance, int64_t frame, double p2, bool* late) {
    *late = false;
    const int64_t engineFrame = nextBlockFrame(instance);
    const double sampleRate = CsoundInstance_facts(instance).sampleRate;
    const double offset = static_cast<double>(frame - engineFrame) + std::max(p2, 0.0) * sampleRate;
    if (offset < 0.0) {
        *late = true;
        return 0.0;
    }
    const NetworkSequencerEngineTiming timing = CsoundInstance_engineTiming(instance, instance->periodSize);
    return NetworkSequencer_startDelay(&timing, sampleRate, offset);
}

int64_t CsoundInstance_engineSampleAtFrame(CsoundInstance* instance, int64_t frame) {
    return CsoundInstance_facts(instance).currentSample + (frame - nextBlockFrame(instance));
}
