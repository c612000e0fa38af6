// The step sequencer every Csound instance carries: tracks of events and a
// transport. Once per audio period the performance loop calls
// NetworkSequencer_perform, which hands every event the play position has
// reached to the engine as an "i" event starting at once, then advances the
// position by the period's length in beats.
//
// Threads: the track list, the events, the cursors, the position and the loop
// points change on the network thread under the write side of the instances'
// lock (add/remove tracks and events, clear, sort, setCurrentBeat, stop,
// setLoopPoints); perform and beatTrigger run on the audio thread under the
// read side. play, pause, setLoopEnabled, setTempo, the solo count, the sync
// mode and a track's instrument, mute and solo are single words that may be
// written without the lock; the audio thread sees them at its next period.
#pragma once

#include <csound.h>

#include <atomic>
#include <cstdint>

struct SequenceEventTrack;
struct SequenceTransport;

// Where played events go: by default a call of csoundScoreEvent(engine, type,
// pfields, numPFields), whose result it returns. Tests put an observer here.
// Called on the audio thread; it must not allocate or block.
using NetworkSequencer_ScoreEventFunction = int (*)(void* context, CSOUND* engine, char type, const MYFLT* pfields,
                                                    long numPFields);

struct NetworkSequencer {
    SequenceEventTrack* firstTrack;  // tracks in the order they were added
    int32_t trackIndexCounter;       // the ident the next track receives
    SequenceTransport* transport;
    std::atomic<int32_t> soloCount;  // above 0: only soloed tracks sound
    std::atomic<int32_t> syncMode;   // 1: the loop sends beat notifications
    NetworkSequencer_ScoreEventFunction scoreEvent;
    void* scoreEventContext;
};

// No tracks, solo count 0, sync mode 0, a new transport, events going to
// csoundScoreEvent. Null when memory cannot be had.
NetworkSequencer* NetworkSequencer_init();
// Removes every track; solo count, sync mode and track idents back to 0. The
// transport keeps its state.
void NetworkSequencer_reset(NetworkSequencer* sequencer);
void NetworkSequencer_destroy(NetworkSequencer* sequencer);

// Replaces where played events go; a null function restores csoundScoreEvent.
void NetworkSequencer_setScoreEventFunction(NetworkSequencer* sequencer, NetworkSequencer_ScoreEventFunction function,
                                            void* context);

// Appends a new track with the next ident. Null when memory cannot be had.
SequenceEventTrack* NetworkSequencer_addTrack(NetworkSequencer* sequencer);
// Destroys the track with that ident; returns how many were destroyed (0 or
// 1). The solo count stays as it is, also for a soloed track.
int32_t NetworkSequencer_removeTrackByIdent(NetworkSequencer* sequencer, int32_t ident);
// The track with that ident, or null.
SequenceEventTrack* NetworkSequencer_trackAtIndex(const NetworkSequencer* sequencer, int32_t ident);
int32_t NetworkSequencer_removeAllTracks(NetworkSequencer* sequencer);
SequenceEventTrack* NetworkSequencer_firstTrack(const NetworkSequencer* sequencer);
void NetworkSequencer_incIndexCounter(NetworkSequencer* sequencer);
SequenceTransport* NetworkSequencer_transport(const NetworkSequencer* sequencer);

// Loop from `start` to start + length beats; position and cursors stay. A NaN
// start or length changes nothing.
void NetworkSequencer_setLoopPoints(NetworkSequencer* sequencer, float start, float length);
// Moves the position to `beat` and every cursor to its track's first event
// starting at or after it. Whether the transport plays does not change. A NaN
// beat changes nothing.
void NetworkSequencer_setCurrentBeat(NetworkSequencer* sequencer, float beat);
void NetworkSequencer_play(NetworkSequencer* sequencer);
// Stops the advance; the position stays.
void NetworkSequencer_pause(NetworkSequencer* sequencer);
// Stops the advance and moves the position to the loop start.
void NetworkSequencer_stop(NetworkSequencer* sequencer);
void NetworkSequencer_setLoopEnabled(NetworkSequencer* sequencer, int32_t enabled);
// Clamped to 30 ... 240 beats per minute.
void NetworkSequencer_setTempo(NetworkSequencer* sequencer, float beatsPerMinute);
float NetworkSequencer_tempo(const NetworkSequencer* sequencer);
void NetworkSequencer_incSoloCount(NetworkSequencer* sequencer);
// Never below 0.
void NetworkSequencer_decSoloCount(NetworkSequencer* sequencer);
void NetworkSequencer_setSoloCount(NetworkSequencer* sequencer, int32_t count);
int32_t NetworkSequencer_soloCount(const NetworkSequencer* sequencer);
void NetworkSequencer_setSyncMode(NetworkSequencer* sequencer, int32_t mode);
int32_t NetworkSequencer_syncMode(const NetworkSequencer* sequencer);

// Plays one period of `frames` sample frames at `sampleRate` Hz: every event
// whose start the position has reached goes to the engine (track by track,
// each in list order), then the position advances, wrapping to the loop start
// without carry-over when the loop is on and it passes the loop end. The
// caller performs only while SequenceTransport_isPlaying. Allocates nothing.
void NetworkSequencer_perform(NetworkSequencer* sequencer, CSOUND* engine, int32_t sampleRate, int32_t frames);
// 1 when the most recent period crossed a whole beat of elapsed time, else 0.
int32_t NetworkSequencer_beatTrigger(const NetworkSequencer* sequencer);
