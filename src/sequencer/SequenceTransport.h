// The transport of a network sequencer: tempo, play position, loop points and
// playing state. Beat values are 32-bit floats.
//
// playing, isLooping and tempo are written by the network thread without the
// lock and read by the audio thread at its next period. The position and the
// loop points change only under the write side of the instances' lock (or on
// the audio thread under its read side).
#pragma once

#include <atomic>
#include <cstdint>

constexpr float SEQUENCE_TRANSPORT_MIN_TEMPO = 30.0f;
constexpr float SEQUENCE_TRANSPORT_MAX_TEMPO = 240.0f;

struct SequenceTransport {
    float currentBeat;           // wraps at the loop end
    // The same position at full precision: the exact timing mode advances it
    // by fractions of a beat every period, which a float would round away
    // into drift. Every write of the position writes both.
    double exactBeat;
    float elapsedBeats;          // never wraps, jumps or rewinds
    float previousElapsedBeats;  // elapsedBeats before the most recent period
    float loopStart;             // also where stop rewinds to
    float loopEnd;
    std::atomic<int32_t> isLooping;
    std::atomic<float> tempo;  // beats per minute, 30 to 240
    std::atomic<int32_t> playing;
};

// Position 0, loop 0 to 4 off, tempo 60, not playing. Null when memory cannot
// be had.
SequenceTransport* SequenceTransport_init();
void SequenceTransport_reset(SequenceTransport* transport);
void SequenceTransport_destroy(SequenceTransport* transport);

void SequenceTransport_setStart(SequenceTransport* transport, float beat);
float SequenceTransport_start(const SequenceTransport* transport);
void SequenceTransport_setEnd(SequenceTransport* transport, float beat);
float SequenceTransport_end(const SequenceTransport* transport);
void SequenceTransport_setIsLooping(SequenceTransport* transport, int32_t looping);
int32_t SequenceTransport_isLooping(const SequenceTransport* transport);
void SequenceTransport_setCurrentBeat(SequenceTransport* transport, float beat);
float SequenceTransport_currentBeat(const SequenceTransport* transport);
// The position at full precision; the setter also sets currentBeat to it
// rounded to a float.
void SequenceTransport_setExactBeat(SequenceTransport* transport, double beat);
double SequenceTransport_exactBeat(const SequenceTransport* transport);
float SequenceTransport_elapsedBeats(const SequenceTransport* transport);
float SequenceTransport_previousElapsedBeats(const SequenceTransport* transport);
void SequenceTransport_setPlaying(SequenceTransport* transport, int32_t playing);
int32_t SequenceTransport_isPlaying(const SequenceTransport* transport);
// Clamped to 30 ... 240; NaN leaves the tempo as it was.
void SequenceTransport_setTempo(SequenceTransport* transport, float beatsPerMinute);
float SequenceTransport_tempo(const SequenceTransport* transport);

// Counts `beats` more played: elapsedBeats grows by them, and the value before
// becomes previousElapsedBeats. Only the audio thread calls it.
void SequenceTransport_addElapsedBeats(SequenceTransport* transport, float beats);
