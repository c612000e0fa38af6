#include "csound/EngineHost.h"

#include <csound.h>
#include <csound_standard_types.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "csound/CircularBuffer.h"
#include "csound/CsoundInstance.h"
#include "csound/EngineFiles.h"
#include "csound/EngineOptions.h"
#include "csound/MidiReleases.h"
#include "csound/MidiStream.h"
#include "csound/PeriodAdapter.h"
#include "engine/EngineChannel.h"
#include "engine/EngineProcess.h"
#include "engine/SharedRing.h"
#include "support/ChildProcess.h"

namespace {

constexpr int32_t kTextSize = 1024;
// How often an idle engine looks whether the server is still there.
constexpr int64_t kParentLookNs = 1'000'000'000;

struct Settings {
    int64_t memoryBytes;
    int32_t periodFrames;
    int64_t spinNs;
    pid_t parent;
};

// Everything the engine process keeps: one engine, compiled at most once
// (a new compile is a new process).
struct Host {
    EngineChannel* channel;
    CSOUND* csound;
    PeriodAdapter* adapter;
    int32_t periodFrames;
    int64_t spinNs;
    pid_t parent;
    int32_t outputChannels;
    bool compiled;
    // MIDI from the server, handed to the engine as the server's own engines
    // are handed theirs (EngineCallbacks).
    CircularBuffer* midiQueue;
    MidiReleases* midiReleases;
    uint8_t midiRunningStatus;
    uint8_t command[SHARED_RING_MAX_RECORD + 1];  // room for a text's zero
};

Host* theHost = nullptr;  // for Csound's message callback

[[noreturn]] void endHost(int status) { _exit(status); }

bool parseSettings(int argc, char** argv, Settings* settings) {
    if (argc != 6) return false;
    int64_t memory = 0, period = 0, spin = 0, parent = 0;
    if (!ChildProcess_parseNumber(argv[2], 1 << 20, INT64_MAX, &memory) ||
        !ChildProcess_parseNumber(argv[3], 1, 1 << 16, &period) ||
        !ChildProcess_parseNumber(argv[4], 0, 1'000'000, &spin) ||
        !ChildProcess_parseNumber(argv[5], 1, INT32_MAX, &parent)) {
        return false;
    }
    *settings = {memory, static_cast<int32_t>(period), spin * 1000, static_cast<pid_t>(parent)};
    return true;
}

void setLimit(int resource, rlim_t soft, rlim_t hard) {
    if (!ChildProcess_setLimit(resource, soft, hard)) endHost(ENGINE_EXIT_SETUP);
}

void applyLimits(const Settings* settings) {
    // A compile thread (niceness 10) starts engines, and its niceness is
    // inherited: the engine performs its periods at the audio's own, where
    // it may still say so (root, or a nice limit that allows it).
    setpriority(PRIO_PROCESS, 0, 0);
    // First, so that the limits below hold even for an engine run as root.
    ChildProcess_dropPrivileges();
    setLimit(RLIMIT_CORE, 0, 0);
    // No real-time priority of its own: an orchestra spinning under --sched
    // must not take a core from the audio.
    setLimit(RLIMIT_RTPRIO, 0, 0);
    if (!CHILD_PROCESS_SANITIZED) {
        const auto memory = static_cast<rlim_t>(settings->memoryBytes);
        setLimit(RLIMIT_AS, memory, memory);
    }
}

// The engine outlives the thread that started it (a compile's), so it
// cannot be tied to it by the kernel (PR_SET_PDEATHSIG follows that thread):
// it looks for the server itself, at start and whenever it has waited a
// while for a request.
void endIfOrphaned(pid_t parent) {
    if (getppid() != parent) endHost(ENGINE_EXIT_ORPHANED);
}

void outOfMemory() { endHost(ENGINE_EXIT_OUT_OF_MEMORY); }

// --- Csound's side --------------------------------------------------------------

void reportText(CSOUND*, int attributes, const char* format, va_list arguments) {
    if (theHost == nullptr || format == nullptr) return;
    char text[kTextSize];
    const int length = vsnprintf(text, sizeof text, format, arguments);
    if (length <= 0) return;
    const bool error = (attributes & CSOUNDMSG_TYPE_MASK) == CSOUNDMSG_ERROR;
    EngineChannel_sendReport(theHost->channel, error ? ENGINE_REPORT_ERROR_TEXT : ENGINE_REPORT_TEXT, text,
                             std::min<int32_t>(length, kTextSize - 1));
}

int midiInOpen(CSOUND*, void** userData, const char*) {
    if (userData != nullptr) *userData = nullptr;
    return 0;
}

int midiRead(CSOUND* csound, void*, unsigned char* buffer, int size) {
    if (theHost == nullptr || buffer == nullptr || size <= 0) return 0;
    const int64_t periodEnd = csoundGetCurrentTimeSamples(csound) + std::max<int64_t>(csoundGetKsmps(csound), 1);
    const int32_t due = MidiReleases_dueBytes(theHost->midiReleases, CircularBuffer_count(theHost->midiQueue), periodEnd);
    return MidiStream_read(theHost->midiQueue, &theHost->midiRunningStatus, buffer, size, due);
}

int midiOutOpen(CSOUND*, void** userData, const char*) {
    if (userData != nullptr) *userData = nullptr;
    return 0;
}

int midiWrite(CSOUND*, void*, const unsigned char*, int size) { return size; }

// An outvalue goes to the server as it would go to the clients: numbers
// of k and i variables, and texts.
void outValue(CSOUND*, const char* channelName, void* value, const void* channelType) {
    if (theHost == nullptr || channelName == nullptr || value == nullptr) return;
    const size_t nameLength = strnlen(channelName, 255);
    uint8_t record[kTextSize + 256 + 1];
    if (channelType == &CS_VAR_TYPE_S) {
        const char* text = static_cast<const char*>(value);
        const size_t textLength = strnlen(text, kTextSize);
        memcpy(record, channelName, nameLength);
        record[nameLength] = '\0';
        memcpy(record + nameLength + 1, text, textLength);
        EngineChannel_sendReport(theHost->channel, ENGINE_REPORT_OUTVALUE_TEXT, record,
                                 static_cast<int32_t>(nameLength + 1 + textLength));
        return;
    }
    if (channelType != &CS_VAR_TYPE_K && channelType != &CS_VAR_TYPE_I) return;
    const double number = *static_cast<const MYFLT*>(value);
    memcpy(record, &number, sizeof number);
    memcpy(record + sizeof number, channelName, nameLength);
    EngineChannel_sendReport(theHost->channel, ENGINE_REPORT_OUTVALUE_NUMBER, record,
                             static_cast<int32_t>(sizeof number + nameLength));
}

void registerHostSettings(CSOUND* csound, int32_t periodFrames) {
    csoundSetMessageCallback(csound, reportText);
    csoundSetMessageLevel(csound, 0);
    csoundSetIsGraphable(csound, 1);
    csoundSetHostImplementedAudioIO(csound, 1, periodFrames);
    csoundSetOutputChannelCallback(csound, outValue);
    csoundSetHostImplementedMIDIIO(csound, 1);
    csoundSetExternalMidiInOpenCallback(csound, midiInOpen);
    csoundSetExternalMidiReadCallback(csound, midiRead);
    csoundSetExternalMidiOutOpenCallback(csound, midiOutOpen);
    csoundSetExternalMidiWriteCallback(csound, midiWrite);
    csoundSetOption(csound, "-+rtmidi=null");
    csoundSetOption(csound, "-M0");
}

// The packed argument vector of a compile request; false when it is not one.
bool unpackArguments(const uint8_t* payload, int32_t size, int32_t* argc, const char** argv) {
    if (size < 4) return false;
    int32_t count = 0;
    memcpy(&count, payload, sizeof count);
    if (count < 1 || count > ENGINE_MAX_ARGUMENTS) return false;
    int32_t offset = 4;
    for (int32_t i = 0; i < count; ++i) {
        const void* end = offset < size ? memchr(payload + offset, '\0', static_cast<size_t>(size - offset)) : nullptr;
        if (end == nullptr) return false;
        argv[i] = reinterpret_cast<const char*>(payload + offset);
        offset = static_cast<int32_t>(static_cast<const uint8_t*>(end) - payload) + 1;
    }
    argv[count] = nullptr;
    *argc = count;
    return true;
}

int compileWatched(CSOUND* csound, int argc, const char** argv) {
    if (!EngineFiles_guard(csound)) return CSOUND_ERROR;
    EngineFilesWatch watch;
    EngineFiles_watch(csound, &watch);
    const int result = csoundCompileArgs(csound, argc, argv);
    if (!EngineFiles_endWatch(&watch)) return result;
    csoundMessageS(csound, CSOUNDMSG_ERROR, "Option %.120s refused: %s\n", watch.refusal.option, watch.refusal.reason);
    return CSOUND_ERROR;
}

int compile(Host* host, const EngineRequest& request, EngineReply* reply) {
    const char* argv[ENGINE_MAX_ARGUMENTS + 1] = {};
    int32_t argc = 0;
    if (host->compiled || host->csound == nullptr ||
        !unpackArguments(EngineChannel_requestPayload(host->channel), request.payloadSize, &argc, argv)) {
        return CSOUND_ERROR;
    }
    host->compiled = true;  // tried: a second compile needs a new process
    registerHostSettings(host->csound, host->periodFrames);
    int result = compileWatched(host->csound, argc, argv);
    if (result != 0) return result;
    // Options can also come from a .csd's own block: what Csound made of them
    // is checked once they are parsed, as the server does for its engines.
    CSOUND_PARAMS parsed{};
    csoundGetParams(host->csound, &parsed);
    if (parsed.realtime_mode != 0) {
        csoundMessageS(host->csound, CSOUNDMSG_ERROR, "Option --realtime refused: %s\n", ENGINE_OPTIONS_REALTIME_REASON);
        return CSOUND_ERROR;
    }
    const auto ksmps = static_cast<int32_t>(std::min<uint32_t>(csoundGetKsmps(host->csound), INT32_MAX));
    csoundSetHostImplementedAudioIO(host->csound, 1, PeriodAdapter_engineBufferFrames(host->periodFrames, ksmps));
    result = csoundStart(host->csound);
    if (result != 0) return result;
    const int64_t outputChannels = csoundGetNchnls(host->csound);
    const int64_t outputSamples = csoundGetOutputBufferSize(host->csound);
    const int64_t blockFrames = outputChannels > 0 ? outputSamples / outputChannels : 0;
    const int64_t inputChannels = blockFrames > 0 ? csoundGetInputBufferSize(host->csound) / blockFrames : 0;
    if (blockFrames < 1 || blockFrames > INT32_MAX || outputChannels > INT32_MAX || inputChannels > INT32_MAX) {
        return CSOUND_ERROR;
    }
    host->adapter = PeriodAdapter_init(host->periodFrames, static_cast<int32_t>(blockFrames),
                                       static_cast<int32_t>(inputChannels), static_cast<int32_t>(outputChannels));
    if (host->adapter == nullptr) return CSOUND_MEMORY;
    host->outputChannels = static_cast<int32_t>(outputChannels);
    const double sampleRate = csoundGetSr(host->csound);
    CSOUND_PARAMS parameters{};
    csoundGetParams(host->csound, &parameters);
    reply->values[ENGINE_FACT_KSMPS] = ksmps;
    reply->values[ENGINE_FACT_OUTPUT_CHANNELS] = outputChannels;
    memcpy(&reply->values[ENGINE_FACT_SAMPLE_RATE_BITS], &sampleRate, sizeof sampleRate);
    reply->values[ENGINE_FACT_BUFFER_FRAMES] = blockFrames;
    reply->values[ENGINE_FACT_SAMPLE_ACCURATE] = parameters.sample_accurate != 0 ? 1 : 0;
    return 0;
}

// The period's output as the mix takes it: the first two channels, a mono
// engine's one on both.
void copyHeard(const Host* host, float* to, int32_t frames) {
    const float* from = PeriodAdapter_output(host->adapter);
    const int32_t channels = host->outputChannels;
    for (int32_t frame = 0; frame < frames; ++frame) {
        const float left = from[static_cast<int64_t>(frame) * channels];
        to[2 * frame] = left;
        to[2 * frame + 1] = channels > 1 ? from[static_cast<int64_t>(frame) * channels + 1] : left;
    }
}

int perform(Host* host, const EngineRequest& request, EngineReply* reply) {
    if (host->adapter == nullptr || request.frames != host->periodFrames) return CSOUND_ERROR;
    const int result =
        PeriodAdapter_perform(host->adapter, host->csound, EngineChannel_engineInput(host->channel), request.frames);
    copyHeard(host, EngineChannel_engineOutput(host->channel), request.frames);
    reply->values[ENGINE_FACT_CURRENT_SAMPLE] = csoundGetCurrentTimeSamples(host->csound);
    reply->values[ENGINE_FACT_FRAMES_AHEAD] = PeriodAdapter_framesAhead(host->adapter);
    return result;
}

void scoreEvent(Host* host, int32_t size) {
    if (host->adapter == nullptr || size < 8) return;
    int32_t count = 0;
    memcpy(&count, host->command + 4, sizeof count);
    if (count < 0 || count > ENGINE_MAX_PFIELDS || 8 + static_cast<int64_t>(count) * 8 > size) return;
    MYFLT pfields[ENGINE_MAX_PFIELDS];
    memcpy(pfields, host->command + 8, static_cast<size_t>(count) * sizeof(MYFLT));
    csoundScoreEvent(host->csound, static_cast<char>(host->command[0]), pfields, count);
}

// The command's bytes as a text with its zero (the record holds none).
const char* commandText(Host* host, int32_t from, int32_t size) {
    host->command[std::min<int32_t>(size, SHARED_RING_MAX_RECORD)] = '\0';
    return reinterpret_cast<const char*>(host->command + from);
}

void inputMessage(Host* host, int32_t size) {
    if (host->adapter != nullptr) csoundInputMessage(host->csound, commandText(host, 0, size));
}

void rewind(Host* host) {
    if (host->adapter == nullptr) return;
    csoundRewindScore(host->csound);
    PeriodAdapter_reset(host->adapter);
    // The engine counts its samples from 0 again.
    MidiReleases_releaseAll(host->midiReleases);
}

void midiByte(Host* host, int32_t size) {
    if (host->adapter == nullptr || size < 16) return;
    int64_t sample = 0;
    memcpy(&sample, host->command + 8, sizeof sample);
    if (CircularBuffer_append(host->midiQueue, host->command[0]) != 0) return;
    MidiReleases_noteAppended(host->midiReleases, CircularBuffer_count(host->midiQueue), sample);
}

void controlValue(Host* host, int32_t size) {
    if (host->adapter == nullptr || size < 9) return;
    double value = 0;
    memcpy(&value, host->command, sizeof value);
    MYFLT* channel = nullptr;
    if (csoundGetChannelPtr(host->csound, &channel, commandText(host, 8, size),
                            CSOUND_CONTROL_CHANNEL | CSOUND_INPUT_CHANNEL) == 0 &&
        channel != nullptr) {
        *channel = value;
    }
}

void carryOutCommands(Host* host) {
    uint32_t kind = 0;
    int32_t size = 0;
    while ((size = EngineChannel_takeCommand(host->channel, &kind, host->command, SHARED_RING_MAX_RECORD)) >= 0) {
        switch (kind) {
        case ENGINE_COMMAND_SCORE_EVENT:
            scoreEvent(host, size);
            break;
        case ENGINE_COMMAND_INPUT_MESSAGE:
            inputMessage(host, size);
            break;
        case ENGINE_COMMAND_REWIND:
            rewind(host);
            break;
        case ENGINE_COMMAND_CONTROL_VALUE:
            controlValue(host, size);
            break;
        case ENGINE_COMMAND_MIDI_BYTE:
            midiByte(host, size);
            break;
        default:
            break;
        }
    }
}

[[noreturn]] void serve(Host* host) {
    for (;;) {
        EngineRequest request{};
        const int64_t lookAgain = EngineChannel_monotonicNs() + kParentLookNs;
        if (!EngineChannel_awaitRequest(host->channel, host->spinNs, lookAgain, &request)) {
            endIfOrphaned(host->parent);
            continue;
        }
        carryOutCommands(host);
        EngineReply reply{};
        switch (request.kind) {
        case ENGINE_REQUEST_QUIT:
            endHost(ENGINE_EXIT_QUIT);
        case ENGINE_REQUEST_COMPILE:
            reply.result = compile(host, request, &reply);
            break;
        case ENGINE_REQUEST_PERFORM:
            reply.result = perform(host, request, &reply);
            break;
        case ENGINE_REQUEST_TABLE_LENGTH:
            reply.result = host->adapter != nullptr
                               ? csoundTableLength(host->csound, static_cast<int>(std::clamp<int64_t>(
                                                                     request.values[0], INT32_MIN, INT32_MAX)))
                               : -1;
            break;
        default:
            reply.result = CSOUND_ERROR;
            break;
        }
        EngineChannel_answer(host->channel, &reply, nullptr);
    }
}

}  // namespace

void EngineHost_main(int argc, char** argv) {
    ChildProcess_closeInheritedDescriptors(ENGINE_PROCESS_CHANNEL_DESCRIPTOR);
    Settings settings{};
    if (!parseSettings(argc, argv, &settings)) endHost(ENGINE_EXIT_USAGE);
    applyLimits(&settings);
    endIfOrphaned(settings.parent);
    std::set_new_handler(outOfMemory);
    // Each thread's malloc arena reserves 64 MiB of address space up front;
    // with Csound's worker threads (-j) that reservation, not the orchestra,
    // would reach the limit.
    mallopt(M_ARENA_MAX, 1);
    CsoundInstance_prepareLibrary();
    CsoundInstance_enableFlushToZero();
    static Host host{};
    host.periodFrames = settings.periodFrames;
    host.spinNs = settings.spinNs;
    host.parent = settings.parent;
    host.channel = EngineChannel_attach(ENGINE_PROCESS_CHANNEL_DESCRIPTOR, settings.periodFrames);
    if (host.channel == nullptr) endHost(ENGINE_EXIT_SETUP);
    // Before any orchestra: no signal to the server or any other process,
    // no reach into their memory or descriptors (a kernel before Landlock
    // ABI 6 offers no such wall; the server's own confinement still holds).
    ChildProcess_wallOffFromOthers();
    theHost = &host;
    host.midiQueue = CircularBuffer_init();
    host.midiReleases = MidiReleases_init();
    if (host.midiQueue == nullptr || host.midiReleases == nullptr) endHost(ENGINE_EXIT_SETUP);
    host.csound = csoundCreate(nullptr);
    if (host.csound == nullptr) endHost(ENGINE_EXIT_SETUP);
    csoundSetMessageCallback(host.csound, reportText);
    serve(&host);
}
