#include "sequencer/SequenceTransport.h"

#include <cmath>
#include <new>

#include "support/output.h"

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr float DEFAULT_LOOP_END = 4.0f;
constexpr float DEFAULT_TEMPO = 60.0f;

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
    transport->currentBeat = 0.0f;
    transport->exactBeat = 0.0;
    transport->elapsedBeats = 0.0f;
    transport->previousElapsedBeats = 0.0f;
    transport->loopStart = 0.0f;
    transport->loopEnd = DEFAULT_LOOP_END;
    transport->isLooping.store(0, relaxed);
    transport->tempo.store(DEFAULT_TEMPO, relaxed);
    transport->playing.store(0, relaxed);
}

void SequenceTransport_destroy(SequenceTransport* transport) {
    delete transport;
}

void SequenceTransport_setStart(SequenceTransport* transport, float beat) {
    transport->loopStart = beat;
}

float SequenceTransport_start(const SequenceTransport* transport) {
    return transport->loopStart;
}

void SequenceTransport_setEnd(SequenceTransport* transport, float beat) {
    transport->loopEnd = beat;
}

float SequenceTransport_end(const SequenceTransport* transport) {
    return transport->loopEnd;
}

void SequenceTransport_setIsLooping(SequenceTransport* transport, int32_t looping) {
    transport->isLooping.store(looping, relaxed);
}

int32_t SequenceTransport_isLooping(const SequenceTransport* transport) {
    return transport->isLooping.load(relaxed);
}

void SequenceTransport_setCurrentBeat(SequenceTransport* transport, float beat) {
    transport->currentBeat = beat;
    transport->exactBeat = beat;
}

float SequenceTransport_currentBeat(const SequenceTransport* transport) {
    return transport->currentBeat;
}

void SequenceTransport_setExactBeat(SequenceTransport* transport, double beat) {
    transport->exactBeat = beat;
    transport->currentBeat = static_cast<float>(beat);
}

double SequenceTransport_exactBeat(const SequenceTransport* transport) {
    return transport->exactBeat;
}

float SequenceTransport_elapsedBeats(const SequenceTransport* transport) {
    return transport->elapsedBeats;
}

float SequenceTransport_previousElapsedBeats(const SequenceTransport* transport) {
    return transport->previousElapsedBeats;
}

void SequenceTransport_setPlaying(SequenceTransport* transport, int32_t playing) {
    transport->playing.store(playing, relaxed);
}

int32_t SequenceTransport_isPlaying(const SequenceTransport* transport) {
    return transport->playing.load(relaxed);
}

void SequenceTransport_setTempo(SequenceTransport* transport, float beatsPerMinute) {
    // A NaN would slip past both bounds and silence the sequencer for good.
    if (std::isnan(beatsPerMinute)) return;
    if (beatsPerMinute < SEQUENCE_TRANSPORT_MIN_TEMPO) beatsPerMinute = SEQUENCE_TRANSPORT_MIN_TEMPO;
    if (beatsPerMinute > SEQUENCE_TRANSPORT_MAX_TEMPO) beatsPerMinute = SEQUENCE_TRANSPORT_MAX_TEMPO;
    transport->tempo.store(beatsPerMinute, relaxed);
}

float SequenceTransport_tempo(const SequenceTransport* transport) {
    return transport->tempo.load(relaxed);
}

void SequenceTransport_addElapsedBeats(SequenceTransport* transport, float beats) {
    transport->previousElapsedBeats = transport->elapsedBeats;
    transport->elapsedBeats = transport->elapsedBeats + beats;
}
