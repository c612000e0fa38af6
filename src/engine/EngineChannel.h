// What the server and one engine process share: a mapping of memory made
// by the server (a sealed memfd, which the engine process receives as a
// descriptor) that holds
// - the period hand-off: one request at a time from the server (perform a
//   period, compile, answer a query...), one reply from the engine, each
//   announced by a sequence word that the other side sleeps on with a futex;
// - the period's input, which the server writes before it posts, and its
//   output, which the engine writes before it replies;
// - a ring of commands (score events, MIDI bytes, channel values...) that
//   the engine carries out, in order, before each request it takes;
// - a ring of reports (Csound's text, outvalues, channel values...) that the
//   server drains on its network thread.
//
// The engine process runs clients' orchestras, so the server believes
// nothing it finds in the mapping: sizes are its own, every record and
// reply is copied out and checked before use, and the mapping's size is
// sealed so that the engine cannot shrink it under the server (which would
// make the server fault on its next access). Nothing here allocates or takes
// a lock after creation; a wait is a futex wait with the caller's deadline.
//
// Threads: one thread of the server posts and collects at a time (the
// instance's lock decides which); one thread of the engine takes and
// answers. The command ring has one writer (the server, under the same
// rule), the report ring one reader (the network thread).
#pragma once

#include <cstdint>

constexpr int32_t ENGINE_CHANNEL_CHANNELS = 2;  // what the mix takes of an engine
constexpr int32_t ENGINE_CHANNEL_PAYLOAD_BYTES = 64 * 1024;

// A request's words: `kind` says what is asked (EngineHost.h), the rest is
// the kind's to use.
struct EngineRequest {
    int32_t kind;
    int32_t frames;
    int32_t payloadSize;
    int32_t flags;
    int64_t values[4];
};

struct EngineReply {
    int32_t result;
    int32_t payloadSize;
    int64_t values[6];
};

enum class EngineWait { ANSWERED, TIMED_OUT };

struct EngineChannel;

// --- The server's side --------------------------------------------------------

// A new mapping for periods of up to `periodFrames` frames; null when the
// memory cannot be had.
EngineChannel* EngineChannel_create(int32_t periodFrames);
// The descriptor the engine process attaches with (close-on-exec: the
// spawn hands it over explicitly).
int EngineChannel_descriptor(const EngineChannel* channel);
void EngineChannel_destroy(EngineChannel* channel);

// The period's input, `periodFrames` interleaved stereo frames: written
// before a request that performs.
float* EngineChannel_input(EngineChannel* channel);
// Posts a request with its payload (at most ENGINE_CHANNEL_PAYLOAD_BYTES)
// and wakes the engine if it sleeps. False for a payload too large, or
// while an earlier request has not been answered or given up.
bool EngineChannel_post(EngineChannel* channel, const EngineRequest* request, const void* payload);
// Waits until the request posted last is answered, or until `deadlineNs`
// (CLOCK_MONOTONIC). On an answer the reply and up to `capacity` bytes of
// its payload are copied out (a reply claiming more is cut to nothing and
// its size set to -1).
EngineWait EngineChannel_awaitReply(EngineChannel* channel, int64_t deadlineNs, EngineReply* reply, void* payload,
                                    int32_t capacity);
// Whether the request posted last is answered; does not wait or copy.
bool EngineChannel_isAnswered(const EngineChannel* channel);
// Forgets a request that will never be answered (its engine is gone), so
// that the next can be posted.
void EngineChannel_giveUp(EngineChannel* channel);
// Copies the output of the period just answered: `frames` interleaved
// stereo frames (at most periodFrames), copied so that the engine cannot
// change them while the mix reads them.
void EngineChannel_copyOutput(const EngineChannel* channel, float* output, int32_t frames);
// A command for the engine to carry out before its next request; false
// (nothing sent) when the ring is full or the record too large.
bool EngineChannel_sendCommand(EngineChannel* channel, uint32_t kind, const void* data, int32_t size);
bool EngineChannel_hasRoomForCommand(const EngineChannel* channel, int32_t size);
// The next report: its size, or -1 when there is none or the ring is
// broken (EngineChannel_reportsBroken). `data` holds SHARED_RING_MAX_RECORD.
int32_t EngineChannel_takeReport(EngineChannel* channel, uint32_t* kind, void* data, int32_t capacity);
bool EngineChannel_reportsBroken(const EngineChannel* channel);
// Whether a report waits (a hint for waking the reader; any thread).
bool EngineChannel_hasReports(const EngineChannel* channel);
uint64_t EngineChannel_reportsDropped(const EngineChannel* channel);

// --- The engine's side --------------------------------------------------------

// Maps what the server made; null when the descriptor does not hold a
// mapping for `periodFrames`.
EngineChannel* EngineChannel_attach(int descriptor, int32_t periodFrames);
// Waits for the next request (spinning `spinNs` first, then asleep) until
// `deadlineNs` (0: none) and copies it with its payload (read with
// EngineChannel_requestPayload); false when the deadline came first.
bool EngineChannel_awaitRequest(EngineChannel* channel, int64_t spinNs, int64_t deadlineNs, EngineRequest* request);
const uint8_t* EngineChannel_requestPayload(const EngineChannel* channel);
const float* EngineChannel_engineInput(const EngineChannel* channel);
float* EngineChannel_engineOutput(EngineChannel* channel);
// Answers the request taken last, and wakes the server if it sleeps.
void EngineChannel_answer(EngineChannel* channel, const EngineReply* reply, const void* payload);
int32_t EngineChannel_takeCommand(EngineChannel* channel, uint32_t* kind, void* data, int32_t capacity);
bool EngineChannel_sendReport(EngineChannel* channel, uint32_t kind, const void* data, int32_t size);

int32_t EngineChannel_periodFrames(const EngineChannel* channel);
int64_t EngineChannel_monotonicNs();
