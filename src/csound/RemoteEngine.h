// An instance's engine in a process of its own, as the instance sees it:
// started and compiled, handed each period's input and asked for its
// output, sent score events and channel values, asked what it said and how
// it ended. Underneath, an engine process (EngineProcess) and the memory
// it shares with the server (EngineChannel); the engine's own side is
// EngineHost.
//
// One engine process serves one compile: a new compile starts a new
// process (RemoteEngine_start), so nothing an orchestra did to its process
// outlives it, and a crashed engine is replaced the same way.
//
// Threads: the compile runs on the thread that compiles the instance; the
// periods are posted and awaited by the thread that renders it; commands
// come from the thread that carries out the instance's commands. The
// instance's lock keeps them apart, as it does for an engine in the
// server's process. Reports are drained by one thread at a time: the
// compiling thread during a compile, the network thread otherwise.
#pragma once

#include <cstdint>

#include "engine/EngineProcess.h"

struct RemoteEngineSettings {
    int32_t periodFrames;
    int64_t memoryBytes;
    int32_t spinMicroseconds;
};

// What the server knows of the engine without asking it: set by the
// compile, the sample count and frames ahead kept by each period.
struct EngineFacts {
    double sampleRate;
    int32_t ksmps;
    int32_t outputChannels;  // the orchestra's own (the output carries two)
    int32_t bufferFrames;
    int32_t sampleAccurate;
    int64_t currentSample;
    int32_t framesAhead;
};

// A piece of Csound's text, as the engine reported it.
using RemoteEngineText = void (*)(void* owner, const char* text, bool error);

// Where an engine's reports go: its text, and its outvalues (a number, or a
// text). Any may be null.
struct RemoteEngineSink {
    RemoteEngineText text;
    void (*outNumber)(void* owner, const char* channel, double value);
    void (*outText)(void* owner, const char* channel, const char* text);
};

// Results of a compile besides Csound's own.
constexpr int REMOTE_ENGINE_ENDED = -100;      // the process ended (it crashed)
constexpr int REMOTE_ENGINE_TIMED_OUT = -101;  // no answer in time
constexpr int REMOTE_ENGINE_UNUSABLE = -102;   // the arguments could not be sent

enum class RemotePeriod { ANSWERED, LATE, NOT_POSTED };

struct RemoteEngine;

// Starts an engine process; null when it cannot be.
RemoteEngine* RemoteEngine_start(const RemoteEngineSettings* settings);
// Ends the process (SIGKILL; waits up to `timeoutNs` to reap it) and frees
// everything.
void RemoteEngine_destroy(RemoteEngine* engine, int64_t timeoutNs);

// Compiles and starts the orchestra; 0, Csound's result or REMOTE_ENGINE_*.
// What the engine says meanwhile goes to `text`.
int RemoteEngine_compile(RemoteEngine* engine, int32_t argc, const char* const* argv, int64_t timeoutNs,
                         RemoteEngineText text, void* owner);

// Hands the engine one period of input (`frames` interleaved stereo
// frames; null for silence); false while an earlier period is still out.
bool RemoteEngine_post(RemoteEngine* engine, const float* input, int32_t frames);
// Waits for the period posted last until `deadlineNs` (CLOCK_MONOTONIC).
// ANSWERED: `*result` is the engine's (0, or its end) and the output is
// ready. LATE: still performing; it may be awaited again.
RemotePeriod RemoteEngine_await(RemoteEngine* engine, int64_t deadlineNs, int* result);
// The period answered last: periodFrames interleaved stereo frames, the
// server's own copy.
const float* RemoteEngine_output(const RemoteEngine* engine);

// Ramps the output of the period answered last to silence over
// `rampFrames` (a stop that must not click).
void RemoteEngine_fadeOut(RemoteEngine* engine, int32_t rampFrames);
// Ends the process now, from any thread (a stuck engine); its end is then
// seen as any other.
void RemoteEngine_kill(RemoteEngine* engine);
// How long the request posted last has waited for its answer (0 when none
// waits); any thread.
int64_t RemoteEngine_waitingForNs(const RemoteEngine* engine);

// Commands, carried out before the engine's next period, in order; false
// when the queue to the engine is full (the command is not sent).
bool RemoteEngine_scoreEvent(RemoteEngine* engine, char type, const double* pfields, int32_t count);
bool RemoteEngine_inputMessage(RemoteEngine* engine, const char* text);
bool RemoteEngine_rewind(RemoteEngine* engine);
bool RemoteEngine_controlValue(RemoteEngine* engine, const char* name, double value);
// A MIDI byte the engine may read from its sample `engineSample` on.
bool RemoteEngine_midiByte(RemoteEngine* engine, uint8_t byte, int64_t engineSample);

// The length of a table, asked between periods; -1 when there is none,
// REMOTE_ENGINE_TIMED_OUT when no answer comes within `timeoutNs`.
int32_t RemoteEngine_tableLength(RemoteEngine* engine, int32_t table, int64_t timeoutNs);

// Hands what the engine reported since the last drain to `sink`. True
// while more may be waiting (a drain takes a bounded number).
bool RemoteEngine_drainReports(RemoteEngine* engine, const RemoteEngineSink* sink, void* owner);
// Whether reports wait to be drained (any thread).
bool RemoteEngine_hasReports(const RemoteEngine* engine);
const EngineFacts* RemoteEngine_facts(const RemoteEngine* engine);
// Whether the process has ended, and how (one thread at a time).
EngineExit RemoteEngine_exit(RemoteEngine* engine);
// Whether the process has ended, for the thread that renders: it asks the
// kernel without reaping, so the thread that does reap is not raced.
bool RemoteEngine_hasEnded(const RemoteEngine* engine);
