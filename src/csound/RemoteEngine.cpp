/*
 * Runs an engine in a separate process through the memory shared with it. Compile, perform and
 * table length are requests: post sends one and stamps postedAtNs, and awaitAnswer or
 * settleEarlier takes its reply and clears the stamp. Score events, messages, channel values, MIDI
 * bytes and rewinds go out as command records with no reply awaited, and the engine's text and
 * outvalues come back as reports taken by RemoteEngine_drainReports. A compile must succeed before
 * the facts mean anything; after that each period is a post followed by an await, which refreshes
 * the output copy and the facts.
 */
#include "csound/RemoteEngine.h"

#include <csound.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "csound/EngineProtocol.h"
#include "engine/EngineChannel.h"
#include "engine/SharedRing.h"

namespace {

// How long a compile waits between looks at the process and its reports.
constexpr int64_t kCompileSliceNs = 20'000'000;
// Reports taken in one drain at most: an engine that writes as fast as they
// are read must not keep the reader there.
constexpr int32_t kReportsPerDrain = 4096;

}  // namespace

// Owns everything it points to; releaseParts frees it all. The one command buffer serves both
// score events and channel values, so two commands must not be built at once.
struct RemoteEngine {
    EngineChannel* channel;
    EngineProcess* process;
    // Fixed at start: the output buffer is sized by it, and a post with another frame count is
    // refused.
    int32_t periodFrames;
    EngineFacts facts;
    float* output;          // periodFrames stereo frames, the server's copy
    uint8_t* command;       // one command being written
    uint8_t* report;        // one report being read, with room for a zero
    // When the request out now was posted (monotonic ns), 0 when none is:
    // read by other threads to find a stuck engine.
    std::atomic<int64_t> postedAtNs;
};

namespace {

// Also clears up a start that failed halfway, when some pointers are still null. The process goes
// before the channel, whose memory it shares.
void releaseParts(RemoteEngine* engine, int64_t timeoutNs) {
    if (engine->process != nullptr) EngineProcess_destroy(engine->process, timeoutNs);
    EngineChannel_destroy(engine->channel);
    delete[] engine->output;
    delete[] engine->command;
    delete[] engine->report;
    delete engine;
}

// Stores what a successful compile replied, each value brought into range while still 64 bits
// wide: 2^32 + 10 becomes INT32_MAX, where a plain cast would give 10.
void takeCompileFacts(RemoteEngine* engine, const EngineReply& reply) {
    EngineFacts& facts = engine->facts;
    double sampleRate = 0;
    // The rate travels as the bit pattern of a double in an integer slot, so its bytes are copied
    // rather than its value converted. A NaN fails both comparisons below and ends up as 44100.
    memcpy(&sampleRate, &reply.values[ENGINE_FACT_SAMPLE_RATE_BITS], sizeof sampleRate);
    // The engine's word, checked: only plausible values are kept.
    facts.sampleRate = sampleRate > 0 && sampleRate < 1e7 ? sampleRate : 44100.0;
    facts.ksmps = static_cast<int32_t>(std::clamp<int64_t>(reply.values[ENGINE_FACT_KSMPS], 1, INT32_MAX));
    facts.outputChannels =
        static_cast<int32_t>(std::clamp<int64_t>(reply.values[ENGINE_FACT_OUTPUT_CHANNELS], 1, INT32_MAX));
    // Later the ceiling for framesAhead in takePeriodFacts.
    facts.bufferFrames = static_cast<int32_t>(std::clamp<int64_t>(reply.values[ENGINE_FACT_BUFFER_FRAMES], 1, INT32_MAX));
    facts.sampleAccurate = reply.values[ENGINE_FACT_SAMPLE_ACCURATE] != 0 ? 1 : 0;
    facts.currentSample = 0;
    facts.framesAhead = 0;
}

void takePeriodFacts(RemoteEngine* engine, const EngineReply& reply) {
    // Far beyond any performance (2^48 samples are 200 years at 44.1 kHz),
    // and far from overflowing what is added to it.
    constexpr int64_t kLargestSample = int64_t{1} << 48;
    engine->facts.currentSample = std::clamp<int64_t>(reply.values[ENGINE_FACT_CURRENT_SAMPLE], 0, kLargestSample);
    engine->facts.framesAhead =
        static_cast<int32_t>(std::clamp<int64_t>(reply.values[ENGINE_FACT_FRAMES_AHEAD], 0, engine->facts.bufferFrames));
}

// A request answered after its caller stopped waiting (a late period, a
// query) is taken now; true when nothing is out any more.
bool settleEarlier(RemoteEngine* engine) {
    // The reply is dropped, so a period that was given up as late updates neither the facts nor
    // the output copy.
    EngineReply reply{};
    if (EngineChannel_awaitReply(engine->channel, 0, &reply, nullptr, 0) != EngineWait::ANSWERED) return false;
    engine->postedAtNs.store(0, std::memory_order_relaxed);
    return true;
}

// The stamp is set only once the channel has taken the request, so a refused post leaves it as it
// was. Relaxed order is enough: the stamp is a bare time and publishes no other data.
bool post(RemoteEngine* engine, const EngineRequest* request, const void* payload) {
    if (!EngineChannel_post(engine->channel, request, payload)) return false;
    engine->postedAtNs.store(EngineChannel_monotonicNs(), std::memory_order_relaxed);
    return true;
}

// On false the request is still out and its stamp stands, so the same request can be awaited
// again.
bool awaitAnswer(RemoteEngine* engine, int64_t deadlineNs, EngineReply* reply) {
    if (EngineChannel_awaitReply(engine->channel, deadlineNs, reply, nullptr, 0) != EngineWait::ANSWERED) return false;
    engine->postedAtNs.store(0, std::memory_order_relaxed);
    return true;
}

bool sendCommand(RemoteEngine* engine, EngineCommandKind kind, const void* data, int32_t size) {
    return EngineChannel_sendCommand(engine->channel, kind, data, size);
}

}  // namespace

RemoteEngine* RemoteEngine_start(const RemoteEngineSettings* settings) {
    // The empty braces null every pointer, which lets releaseParts run whichever allocation below
    // fails.
    auto* engine = new (std::nothrow) RemoteEngine{};
    if (engine == nullptr) return nullptr;
    engine->periodFrames = settings->periodFrames;
    // Zeroed, so the output reads as silence until a first period is answered.
    engine->output = new (std::nothrow) float[static_cast<size_t>(settings->periodFrames) * ENGINE_CHANNEL_CHANNELS]();
    engine->command = new (std::nothrow) uint8_t[SHARED_RING_MAX_RECORD];
    engine->report = new (std::nothrow) uint8_t[SHARED_RING_MAX_RECORD + 1];
    engine->channel = EngineChannel_create(settings->periodFrames);
    if (engine->output == nullptr || engine->command == nullptr || engine->report == nullptr ||
        engine->channel == nullptr) {
        releaseParts(engine, 0);
        return nullptr;
    }
    const EngineProcessSettings process{settings->memoryBytes, settings->periodFrames, settings->spinMicroseconds};
    engine->process = EngineProcess_start(engine->channel, &process);
    if (engine->process == nullptr) {
        releaseParts(engine, 0);
        return nullptr;
    }
    return engine;
}

void RemoteEngine_destroy(RemoteEngine* engine, int64_t timeoutNs) {
    if (engine != nullptr) releaseParts(engine, timeoutNs);
}

// Waits in short slices rather than once until the deadline, so that text is handed on while the
// compile runs and a process that dies is noticed early.
int RemoteEngine_compile(RemoteEngine* engine, int32_t argc, const char* const* argv, int64_t timeoutNs,
                         RemoteEngineText text, void* owner) {
    auto* payload = new (std::nothrow) uint8_t[ENGINE_CHANNEL_PAYLOAD_BYTES];
    if (payload == nullptr) return CSOUND_MEMORY;
    const int32_t size = EngineProtocol_packArguments(argc, argv, payload, ENGINE_CHANNEL_PAYLOAD_BYTES);
    const EngineRequest request{ENGINE_REQUEST_COMPILE, 0, size, 0, {}};
    // A size of 0 or less means the arguments were not packed, and nothing is posted.
    const bool posted = size > 0 && post(engine, &request, payload);
    delete[] payload;
    if (!posted) return REMOTE_ENGINE_UNUSABLE;
    const int64_t deadline = EngineChannel_monotonicNs() + timeoutNs;
    for (;;) {
        EngineReply reply{};
        // With a timeout of 50 ms the waits end at about 20, 40 and 50 ms.
        const int64_t slice = std::min(deadline, EngineChannel_monotonicNs() + kCompileSliceNs);
        const bool answered = awaitAnswer(engine, slice, &reply);
        // Only text has a receiver here: outvalues reported during a compile are taken and
        // dropped.
        const RemoteEngineSink sink{text, nullptr, nullptr};
        // Drained before the answer is acted on, so that what the engine said before replying,
        // such as its error messages, reaches the caller first.
        RemoteEngine_drainReports(engine, &sink, owner);
        if (answered) {
            if (reply.result == 0) takeCompileFacts(engine, reply);
            return reply.result;
        }
        // Looked at only when no answer came, so a reply that was taken counts even if the process
        // ended right after it.
        if (EngineProcess_exit(engine->process).ending != EngineEnding::RUNNING) {
            EngineChannel_giveUp(engine->channel);
            return REMOTE_ENGINE_ENDED;
        }
        if (EngineChannel_monotonicNs() >= deadline) {
            EngineChannel_giveUp(engine->channel);
            return REMOTE_ENGINE_TIMED_OUT;
        }
    }
}

bool RemoteEngine_post(RemoteEngine* engine, const float* input, int32_t frames) {
    // Checked before the shared memory is touched: the copy below must fit the period the channel
    // was created for.
    if (frames != engine->periodFrames) return false;
    float* shared = EngineChannel_input(engine->channel);
    const size_t samples = static_cast<size_t>(frames) * ENGINE_CHANNEL_CHANNELS;
    if (input != nullptr) {
        memcpy(shared, input, samples * sizeof(float));
    } else {
        std::fill_n(shared, samples, 0.0f);
    }
    const EngineRequest request{ENGINE_REQUEST_PERFORM, frames, 0, 0, {}};
    return settleEarlier(engine) && post(engine, &request, nullptr);
}

// On LATE neither the result, the output copy nor the facts change. An engine's non-zero result
// still counts as ANSWERED, so callers must look at both.
RemotePeriod RemoteEngine_await(RemoteEngine* engine, int64_t deadlineNs, int* result) {
    EngineReply reply{};
    if (!awaitAnswer(engine, deadlineNs, &reply)) return RemotePeriod::LATE;
    EngineChannel_copyOutput(engine->channel, engine->output, engine->periodFrames);
    takePeriodFacts(engine, reply);
    *result = reply.result;
    return RemotePeriod::ANSWERED;
}

// The same buffer each time: the next answered period overwrites it and RemoteEngine_fadeOut
// changes it in place.
const float* RemoteEngine_output(const RemoteEngine* engine) { return engine->output; }

void RemoteEngine_fadeOut(RemoteEngine* engine, int32_t rampFrames) {
    const int32_t frames = engine->periodFrames;
    // At least 1, which avoids a division by zero: a ramp of 0 silences the whole period. A ramp
    // longer than the period is cut to it, so silence is reached by the last frame.
    const int32_t ramp = std::clamp(rampFrames, 1, frames);
    for (int32_t frame = 0; frame < frames; ++frame) {
        // A ramp of 4 gives gains of 0.75, 0.5, 0.25 and 0, then 0 for the rest.
        const float gain = frame < ramp ? 1.0f - static_cast<float>(frame + 1) / static_cast<float>(ramp) : 0.0f;
        engine->output[2 * frame] *= gain;
        engine->output[2 * frame + 1] *= gain;
    }
}

void RemoteEngine_kill(RemoteEngine* engine) { EngineProcess_kill(engine->process); }

int64_t RemoteEngine_waitingForNs(const RemoteEngine* engine) {
    // Read once, so that an answer clearing the stamp meanwhile cannot turn the difference into
    // the time since the clock's zero.
    const int64_t posted = engine->postedAtNs.load(std::memory_order_relaxed);
    return posted == 0 ? 0 : EngineChannel_monotonicNs() - posted;
}

// Record layout: the type in byte 0, the count in bytes 4 to 7, the p-fields as doubles from byte
// 8. Three p-fields make 8 + 3 * 8 = 32 bytes.
bool RemoteEngine_scoreEvent(RemoteEngine* engine, char type, const double* pfields, int32_t count) {
    if (count < 0 || count > ENGINE_MAX_PFIELDS || (count > 0 && pfields == nullptr)) return false;
    uint8_t* record = engine->command;
    // The buffer is reused, so the header is cleared to keep an earlier command's bytes out of the
    // gap between type and count.
    memset(record, 0, 8);
    record[0] = static_cast<uint8_t>(type);
    memcpy(record + 4, &count, sizeof count);
    if (count > 0) memcpy(record + 8, pfields, static_cast<size_t>(count) * sizeof(double));
    return sendCommand(engine, ENGINE_COMMAND_SCORE_EVENT, record, 8 + count * static_cast<int32_t>(sizeof(double)));
}

bool RemoteEngine_inputMessage(RemoteEngine* engine, const char* text) {
    const size_t length = strlen(text);
    if (length > SHARED_RING_MAX_RECORD) return false;
    // Sent without its ending zero; the record's size gives the length.
    return sendCommand(engine, ENGINE_COMMAND_INPUT_MESSAGE, text, static_cast<int32_t>(length));
}

// Returns without waiting for the engine, so the facts are reset here. When the command cannot be
// sent they stay as they were.
bool RemoteEngine_rewind(RemoteEngine* engine) {
    if (!sendCommand(engine, ENGINE_COMMAND_REWIND, nullptr, 0)) return false;
    // The engine counts from 0 again from its next period on, and holds
    // nothing produced before (as an engine in the server's process would).
    engine->facts.currentSample = 0;
    engine->facts.framesAhead = 0;
    return true;
}

// The value fills the first 8 bytes and the name follows without its zero: a name of 4 characters
// makes a record of 12 bytes.
bool RemoteEngine_controlValue(RemoteEngine* engine, const char* name, double value) {
    const size_t length = strlen(name);
    if (length == 0 || length > 255) return false;
    memcpy(engine->command, &value, sizeof value);
    memcpy(engine->command + 8, name, length);
    return sendCommand(engine, ENGINE_COMMAND_CONTROL_VALUE, engine->command, 8 + static_cast<int32_t>(length));
}

// Also returns -1 when an earlier request is still out or the post is refused. After a timeout the
// question stays out until settleEarlier takes its answer.
int32_t RemoteEngine_tableLength(RemoteEngine* engine, int32_t table, int64_t timeoutNs) {
    const EngineRequest request{ENGINE_REQUEST_TABLE_LENGTH, 0, 0, 0, {table, 0, 0, 0}};
    if (!settleEarlier(engine) || !post(engine, &request, nullptr)) return -1;
    EngineReply reply{};
    if (!awaitAnswer(engine, EngineChannel_monotonicNs() + timeoutNs, &reply)) return REMOTE_ENGINE_TIMED_OUT;
    // Raised to at least -1, so that no result from the engine can be mistaken for
    // REMOTE_ENGINE_TIMED_OUT.
    return std::max(reply.result, -1);
}

bool RemoteEngine_midiByte(RemoteEngine* engine, uint8_t byte, int64_t engineSample) {
    // The byte comes first, then seven zeros, then the sample number in bytes 8 to 15.
    uint8_t record[16] = {byte};
    memcpy(record + 8, &engineSample, sizeof engineSample);
    return sendCommand(engine, ENGINE_COMMAND_MIDI_BYTE, record, sizeof record);
}

namespace {

// One report, checked and handed on. The record holds a zero after its
// bytes (drainReports), so a text ends within it whatever the engine wrote.
void handOn(uint32_t kind, char* record, int32_t size, const RemoteEngineSink* sink, void* owner) {
    switch (kind) {
    case ENGINE_REPORT_TEXT:
    case ENGINE_REPORT_ERROR_TEXT:
        if (sink->text != nullptr) sink->text(owner, record, kind == ENGINE_REPORT_ERROR_TEXT);
        break;
    case ENGINE_REPORT_OUTVALUE_NUMBER:
        // More than 8 bytes, so at least one byte of name follows the value. That name ends at the
        // zero added after the record.
        if (sink->outNumber != nullptr && size > static_cast<int32_t>(sizeof(double))) {
            double value = 0;
            memcpy(&value, record, sizeof value);
            sink->outNumber(owner, record + sizeof value, value);
        }
        break;
    case ENGINE_REPORT_OUTVALUE_TEXT: {
        // Name and text are split by a zero that must lie inside the record. With "out", a zero
        // and "hi" the size is 6, the name length 3, and the text starts at byte 4. If the zero is
        // the last byte, the text is empty.
        const size_t nameLength = strnlen(record, static_cast<size_t>(size));
        if (sink->outText != nullptr && nameLength > 0 && static_cast<int32_t>(nameLength) < size) {
            sink->outText(owner, record, record + nameLength + 1);
        }
        break;
    }
    default:
        break;
    }
}

}  // namespace

// A null sink empties the queue without handing anything on. The strings given to a sink lie in
// the one report buffer and are overwritten by the next report, so a receiver that keeps them must
// copy them.
bool RemoteEngine_drainReports(RemoteEngine* engine, const RemoteEngineSink* sink, void* owner) {
    uint32_t kind = 0;
    int32_t size = 0;
    char* record = reinterpret_cast<char*>(engine->report);
    for (int32_t taken = 0; taken < kReportsPerDrain; ++taken) {
        size = EngineChannel_takeReport(engine->channel, &kind, record, SHARED_RING_MAX_RECORD);
        if (size < 0) return false;
        // The buffer is one byte longer than the largest record, so this fits even after a full
        // one.
        record[size] = '\0';
        if (sink != nullptr) handOn(kind, record, size, sink, owner);
    }
    return true;
}

bool RemoteEngine_hasReports(const RemoteEngine* engine) { return EngineChannel_hasReports(engine->channel); }

// Points at the live facts, which later periods and rewinds change, and which go away with the
// engine.
const EngineFacts* RemoteEngine_facts(const RemoteEngine* engine) { return &engine->facts; }

EngineExit RemoteEngine_exit(RemoteEngine* engine) { return EngineProcess_exit(engine->process); }

bool RemoteEngine_hasEnded(const RemoteEngine* engine) { return EngineProcess_hasEnded(engine->process); }
