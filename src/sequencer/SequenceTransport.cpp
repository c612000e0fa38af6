/*
 * Keeps a sequencer's musical time as two independent counts, one for the play position and one
 * for the beats elapsed, both moved on by the same anchor arithmetic. Advancing the position
 * leaves the elapsed count alone and the reverse, so a played period has to be reported to both.
 * Nothing here compares the position with the loop points or looks at the playing flag: the caller
 * wraps, stops and rewinds by setting the current beat.
 */
#include "sequencer/SequenceTransport.h"

#include <cmath>
#include <new>

#include "support/output.h"

namespace {

// Each atomic stands alone: seeing a new playing value promises nothing about having seen a tempo
// or loop flag stored before it.
constexpr auto relaxed = std::memory_order_relaxed;
constexpr double DEFAULT_LOOP_END = 4.0;
constexpr double DEFAULT_TEMPO = 60.0;

double countBeats(const SequenceTransportCount& count) {
    // After a reset framesPerBeat is 0, and dividing here would give 0/0, a NaN. A beat just set
    // also comes back exactly as given.
    if (count.framesSinceAnchor == 0) return count.beatsAtAnchor;
    return count.beatsAtAnchor + static_cast<double>(count.framesSinceAnchor) / count.framesPerBeat;
}

// The rate is kept, so further frames at that rate count on from the new anchor.
void setCount(SequenceTransportCount* count, double beats) {
    *count = SequenceTransportCount{beats, 0, count->framesPerBeat};
}

// The count `frames` later at `framesPerBeat`; a new rate starts a new anchor
// where the count stands.
SequenceTransportCount countAfter(const SequenceTransportCount& count, int64_t frames, double framesPerBeat) {
    // From beat 0, 24000 frames at 48000 per beat stand at 0.5; 12000 more at 24000 make the
    // anchor 0.5 with 12000 frames, which reads as 1.0. The rate of 0 left by a reset differs from
    // any valid rate, so the first period takes this path too.
    if (count.framesPerBeat != framesPerBeat) return SequenceTransportCount{countBeats(count), frames, framesPerBeat};
    return SequenceTransportCount{count.beatsAtAnchor, count.framesSinceAnchor + frames, framesPerBeat};
}

}  // namespace

SequenceTransport* SequenceTransport_init() {
    auto* transport = new (std::nothrow) SequenceTransport{};
    if (transport == nullptr) {
        output(1, "out of memory\n");
        return nullptr;
    }
    SequenceTransport_reset(transport);
    return transport;
}

void SequenceTransport_reset(SequenceTransport* transport) {
    transport->position = SequenceTransportCount{0.0, 0, 0.0};
    transport->elapsed = SequenceTransportCount{0.0, 0, 0.0};
    transport->previousElapsedBeats = 0.0;
    transport->elapsedFrames = 0;
    transport->loopStart = 0.0;
    transport->loopEnd = DEFAULT_LOOP_END;
    transport->isLooping.store(0, relaxed);
    transport->tempo.store(DEFAULT_TEMPO, relaxed);
    transport->playing.store(0, relaxed);
}

void SequenceTransport_destroy(SequenceTransport* transport) {
    delete transport;
}

void SequenceTransport_setStart(SequenceTransport* transport, double beat) {
    transport->loopStart = beat;
}

double SequenceTransport_start(const SequenceTransport* transport) {
    return transport->loopStart;
}

void SequenceTransport_setEnd(SequenceTransport* transport, double beat) {
    transport->loopEnd = beat;
}

double SequenceTransport_end(const SequenceTransport* transport) {
    return transport->loopEnd;
}

void SequenceTransport_setIsLooping(SequenceTransport* transport, int32_t looping) {
    transport->isLooping.store(looping, relaxed);
}

int32_t SequenceTransport_isLooping(const SequenceTransport* transport) {
    return transport->isLooping.load(relaxed);
}

// A jump or loop wrap made here leaves the elapsed beats and frames untouched.
void SequenceTransport_setCurrentBeat(SequenceTransport* transport, double beat) {
    setCount(&transport->position, beat);
}

double SequenceTransport_currentBeat(const SequenceTransport* transport) {
    return countBeats(transport->position);
}

double SequenceTransport_positionAfter(const SequenceTransport* transport, int64_t frames, double framesPerBeat) {
    return countBeats(countAfter(transport->position, frames, framesPerBeat));
}

void SequenceTransport_advance(SequenceTransport* transport, int64_t frames, double framesPerBeat) {
    transport->position = countAfter(transport->position, frames, framesPerBeat);
}

double SequenceTransport_elapsedBeats(const SequenceTransport* transport) {
    return countBeats(transport->elapsed);
}

double SequenceTransport_previousElapsedBeats(const SequenceTransport* transport) {
    return transport->previousElapsedBeats;
}

int64_t SequenceTransport_elapsedFrames(const SequenceTransport* transport) {
    return transport->elapsedFrames;
}

// previousElapsedBeats and elapsedFrames keep their values until the next period is added.
void SequenceTransport_setElapsedBeats(SequenceTransport* transport, double beats) {
    setCount(&transport->elapsed, beats);
}

void SequenceTransport_setPlaying(SequenceTransport* transport, int32_t playing) {
    transport->playing.store(playing, relaxed);
}

int32_t SequenceTransport_isPlaying(const SequenceTransport* transport) {
    return transport->playing.load(relaxed);
}

void SequenceTransport_setTempo(SequenceTransport* transport, double beatsPerMinute) {
    // A NaN would slip past both bounds and silence the sequencer for good.
    if (std::isnan(beatsPerMinute)) return;
    // Clamping comes before the single store, so the audio thread never reads an out-of-range
    // tempo: 500 is stored as 240.
    if (beatsPerMinute < SEQUENCE_TRANSPORT_MIN_TEMPO) beatsPerMinute = SEQUENCE_TRANSPORT_MIN_TEMPO;
    if (beatsPerMinute > SEQUENCE_TRANSPORT_MAX_TEMPO) beatsPerMinute = SEQUENCE_TRANSPORT_MAX_TEMPO;
    transport->tempo.store(beatsPerMinute, relaxed);
}

double SequenceTransport_tempo(const SequenceTransport* transport) {
    return transport->tempo.load(relaxed);
}

void SequenceTransport_addElapsedFrames(SequenceTransport* transport, int64_t frames, double framesPerBeat) {
    // Must be read before the count moves, or the period would seem to have no length. With 2.0
    // beats elapsed, 12000 frames at 24000 per beat leave 2.0 here and 2.5 in elapsed.
    transport->previousElapsedBeats = countBeats(transport->elapsed);
    transport->elapsed = countAfter(transport->elapsed, frames, framesPerBeat);
    transport->elapsedFrames += frames;
}
