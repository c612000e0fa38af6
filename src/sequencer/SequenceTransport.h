// The transport of a network sequencer: tempo, play position, loop points and
// playing state. Every musical time is a double, and the frames played are
// counted in 64 bits, so a run of days stays exact to the frame.
//
// playing, isLooping and tempo are written by the network thread without the
// lock and read by the audio thread at its next period. The position and the
// loop points change only under the write side of the instances' lock (or on
// the audio thread under its read side).
#pragma once

#include <atomic>
#include <cstdint>

constexpr double SEQUENCE_TRANSPORT_MIN_TEMPO = 30.0;
constexpr double SEQUENCE_TRANSPORT_MAX_TEMPO = 240.0;

// A time in beats kept as where it stood when the rate last changed (or it
// was set) plus the frames played since at that rate: one division gives it,
// so rounding never adds up, however many periods go by.
struct SequenceTransportCount {
    double beatsAtAnchor;
    int64_t framesSinceAnchor;
    double framesPerBeat;  // of the frames since the anchor; 0 before any
};

struct SequenceTransport {
    SequenceTransportCount position;  // wraps at the loop end
    SequenceTransportCount elapsed;   // never wraps, jumps or rewinds
    double previousElapsedBeats;      // elapsed beats before the most recent period
    int64_t elapsedFrames;            // frames played in all
    double loopStart;                 // also where stop rewinds to
    double loopEnd;
    std::atomic<int32_t> isLooping;
    std::atomic<double> tempo;  // beats per minute, 30 to 240
    std::atomic<int32_t> playing;
};

// Position 0, loop 0 to 4 off, tempo 60, not playing. Null when memory cannot
// be had.
SequenceTransport* SequenceTransport_init();
void SequenceTransport_reset(SequenceTransport* transport);
void SequenceTransport_destroy(SequenceTransport* transport);

void SequenceTransport_setStart(SequenceTransport* transport, double beat);
double SequenceTransport_start(const SequenceTransport* transport);
void SequenceTransport_setEnd(SequenceTransport* transport, double beat);
double SequenceTransport_end(const SequenceTransport* transport);
void SequenceTransport_setIsLooping(SequenceTransport* transport, int32_t looping);
int32_t SequenceTransport_isLooping(const SequenceTransport* transport);
void SequenceTransport_setCurrentBeat(SequenceTransport* transport, double beat);
double SequenceTransport_currentBeat(const SequenceTransport* transport);
// Where the position will be after `frames` more at `framesPerBeat` (above 0).
double SequenceTransport_positionAfter(const SequenceTransport* transport, int64_t frames, double framesPerBeat);
// Moves the position on by `frames` at `framesPerBeat` (above 0), to where
// SequenceTransport_positionAfter says.
void SequenceTransport_advance(SequenceTransport* transport, int64_t frames, double framesPerBeat);
double SequenceTransport_elapsedBeats(const SequenceTransport* transport);
double SequenceTransport_previousElapsedBeats(const SequenceTransport* transport);
int64_t SequenceTransport_elapsedFrames(const SequenceTransport* transport);
// Sets the elapsed beats (tests start a run at a given count with it).
void SequenceTransport_setElapsedBeats(SequenceTransport* transport, double beats);
void SequenceTransport_setPlaying(SequenceTransport* transport, int32_t playing);
int32_t SequenceTransport_isPlaying(const SequenceTransport* transport);
// Clamped to 30 ... 240; NaN leaves the tempo as it was.
void SequenceTransport_setTempo(SequenceTransport* transport, double beatsPerMinute);
double SequenceTransport_tempo(const SequenceTransport* transport);

// Counts `frames` more played at `framesPerBeat` (above 0): the elapsed beats
// grow by them, and the value before becomes previousElapsedBeats. Only the
// audio thread calls it.
void SequenceTransport_addElapsedFrames(SequenceTransport* transport, int64_t frames, double framesPerBeat);
