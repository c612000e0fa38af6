// The step sequencer every Csound instance carries: tracks of events and a
// transport. Once per audio period the performance loop calls
// NetworkSequencer_perform, which hands the period's due events to the engine
// as "i" events, starting at once or (in the exact timing mode) each on its
// own sample, then advances the position by the period's length in beats.
//
// Threads: the track list, the events, the cursors, the position and the loop
// points change on the network thread under the write side of the instances'
// lock (add/remove tracks and events, clear, sort, setCurrentBeat, stop,
// setLoopPoints); perform and beatTrigger run on the audio thread under the
// read side. play, pause, setLoopEnabled, setTempo, the solo count, the sync
// and timing modes and a track's instrument, mute and solo are single words
// that may be written without the lock; the audio thread sees them at its next
// period. The engine timing is the audio thread's alone.
#pragma once

#include <csound.h>

#include <atomic>
#include <cstdint>

struct SequenceEventTrack;
struct SequenceTransport;

// How events are timed within a period (NetworkSequencer_setTimingMode).
// PERIOD: every due event starts at the beginning of the period in which the
// position reached it (p2 = 0). EXACT: each event starts at its own place in
// the period (p2 = its offset), and the loop carries its overshoot over.
constexpr int32_t NETWORK_SEQUENCER_TIMING_PERIOD = 0;
constexpr int32_t NETWORK_SEQUENCER_TIMING_EXACT = 1;

// What the exact timing needs to know of the engine for the coming period.
// The engine may render in blocks that do not fit the period: it then holds
// frames beyond the device's position. The default describes an engine that
// renders exactly the period and starts events on any sample.
struct NetworkSequencerEngineTiming {
    // Frames of the coming period the engine has rendered already.
    int32_t framesAhead = 0;
    // Frames beyond the coming period it will hold once it has performed it.
    int32_t framesAheadAfter = 0;
    // Its samples per control period, and 1 when it runs with
    // --sample-accurate: together they decide where Csound starts an event.
    int32_t ksmps = 1;
    int32_t sampleAccurate = 0;
};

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
    std::atomic<int32_t> timingMode;  // NETWORK_SEQUENCER_TIMING_EXACT or anything else for PERIOD
    NetworkSequencerEngineTiming engineTiming;  // set by the audio thread before each period
    NetworkSequencer_ScoreEventFunction scoreEvent;
    void* scoreEventContext;
    // Audio thread: what the current period may still hand over
    // (WorkLimits_eventsPerPeriod at its start), and whether a due event had
    // to wait for the next period.
    int32_t handOverBudget;
    bool heldOver;
    // Periods in which due events waited for a later period.
    std::atomic<int64_t> periodsHeldOver;
    // Events of all tracks together; the tracks keep it (network thread).
    int64_t eventCount;
};

// No tracks, solo count 0, sync mode 0, timing mode 0, a new transport,
// events going to csoundScoreEvent. Null when memory cannot be had.
NetworkSequencer* NetworkSequencer_init();
// Removes every track; solo count, sync mode, timing mode and track idents
// back to 0. The transport keeps its state.
void NetworkSequencer_reset(NetworkSequencer* sequencer);
void NetworkSequencer_destroy(NetworkSequencer* sequencer);

// Replaces where played events go; a null function restores csoundScoreEvent.
void NetworkSequencer_setScoreEventFunction(NetworkSequencer* sequencer, NetworkSequencer_ScoreEventFunction function,
                                            void* context);

// Appends a new track with the next ident. Null when memory cannot be had.
SequenceEventTrack* NetworkSequencer_addTrack(NetworkSequencer* sequencer);
// Destroys the track with that ident; returns how many were destroyed (0 or
// 1). The solo count drops by what the track's solos added to it, so
// removing a soloed track does not leave the other tracks silent.
int32_t NetworkSequencer_removeTrackByIdent(NetworkSequencer* sequencer, int32_t ident);
// The track with that ident, or null.
SequenceEventTrack* NetworkSequencer_trackAtIndex(const NetworkSequencer* sequencer, int32_t ident);
int32_t NetworkSequencer_removeAllTracks(NetworkSequencer* sequencer);
SequenceEventTrack* NetworkSequencer_firstTrack(const NetworkSequencer* sequencer);
void NetworkSequencer_incIndexCounter(NetworkSequencer* sequencer);
SequenceTransport* NetworkSequencer_transport(const NetworkSequencer* sequencer);

// Loop from `start` to start + length beats; position and cursors stay.
// Returns 0, or -1 and changes nothing when the loop would have no length
// (length 0 or less) or a start or end that is not a finite number.
int32_t NetworkSequencer_setLoopPoints(NetworkSequencer* sequencer, double start, double length);
// Moves the position to `beat` and every cursor to its track's first event
// starting at or after it. Whether the transport plays does not change. A NaN
// beat changes nothing.
void NetworkSequencer_setCurrentBeat(NetworkSequencer* sequencer, double beat);
void NetworkSequencer_play(NetworkSequencer* sequencer);
// Stops the advance; the position stays.
void NetworkSequencer_pause(NetworkSequencer* sequencer);
// Stops the advance and moves the position to the loop start.
void NetworkSequencer_stop(NetworkSequencer* sequencer);
void NetworkSequencer_setLoopEnabled(NetworkSequencer* sequencer, int32_t enabled);
// Clamped to 30 ... 240 beats per minute.
void NetworkSequencer_setTempo(NetworkSequencer* sequencer, double beatsPerMinute);
double NetworkSequencer_tempo(const NetworkSequencer* sequencer);
// Solo on (1) or off (0) for the track: sets its flag and raises or lowers the
// sequencer's solo count, remembering what the track added to it.
void NetworkSequencer_setTrackSolo(NetworkSequencer* sequencer, SequenceEventTrack* track, int32_t solo);
void NetworkSequencer_incSoloCount(NetworkSequencer* sequencer);
// Never below 0.
void NetworkSequencer_decSoloCount(NetworkSequencer* sequencer);
void NetworkSequencer_setSoloCount(NetworkSequencer* sequencer, int32_t count);
int32_t NetworkSequencer_soloCount(const NetworkSequencer* sequencer);
void NetworkSequencer_setSyncMode(NetworkSequencer* sequencer, int32_t mode);
int32_t NetworkSequencer_syncMode(const NetworkSequencer* sequencer);
// NETWORK_SEQUENCER_TIMING_EXACT (1) times every event to its own sample;
// any other value keeps the period timing. A single word, written without
// the lock; it takes effect at the next period.
void NetworkSequencer_setTimingMode(NetworkSequencer* sequencer, int32_t mode);
int32_t NetworkSequencer_timingMode(const NetworkSequencer* sequencer);
// The engine's state for the coming period, as the exact timing needs it.
// Audio thread only: the performance loop sets it before every
// NetworkSequencer_perform; it stays in force until set again.
void NetworkSequencer_setEngineTiming(NetworkSequencer* sequencer, const NetworkSequencerEngineTiming* timing);
// The p2 that starts an event `offsetFrames` after the engine's current time
// on an engine with this timing, as the exact timing hands its events over
// (a start on the right sample with ksmps 1 or --sample-accurate).
MYFLT NetworkSequencer_startDelay(const NetworkSequencerEngineTiming* timing, double sampleRate, double offsetFrames);

// Plays one period of `frames` sample frames at `sampleRate` Hz. The caller
// performs only while SequenceTransport_isPlaying. Allocates nothing.
//
// Period timing: every event whose start the position has reached goes to
// the engine at once (track by track, each in list order), then the position
// advances. When the loop is on and the advance reaches the loop end, the
// events left before the loop end go to the engine at once too, and the
// position continues from the loop start by what was left of the period, so
// every event of the loop plays once per pass and the loop keeps its length
// (each event sounds within one period of its place on the beat grid).
//
// Exact timing: the position follows the engine's own time, which is
// framesAhead into the period. Every event that starts within the frames the
// engine renders now (frames - framesAhead + framesAheadAfter from the
// position on) goes to the engine with p2 = its distance from the position
// in seconds, adjusted so that Csound starts it on the nearest sample (with
// --sample-accurate) or control period; an event whose start is already
// behind the position goes with no delay. An event at the very end of the
// span belongs to the next period. The position advances by that span; the
// loop wraps when the span reaches the loop end, and what is left of the span
// continues from the loop start in the same period, so the loop keeps time
// over any number of passes. In both timings a position at or past the loop
// end (after a jump) plays what starts exactly there, then the loop starts
// over; a loop without length (see NetworkSequencer_setLoopPoints) counts as
// no loop.
void NetworkSequencer_perform(NetworkSequencer* sequencer, CSOUND* engine, int32_t sampleRate, int32_t frames);
// At most WorkLimits_eventsPerPeriod() events are handed over (or, on a
// silent track, used up) in one period. When more are due, the rest wait at
// their cursors and the position holds for that period, so they come in the
// next one, in order, none dropped; such a period is counted.
int64_t NetworkSequencer_periodsHeldOver(const NetworkSequencer* sequencer);
// The same for every sequencer of the process (the server's "/status").
int64_t NetworkSequencer_periodsHeldOverInAll();
// For the per-instance limits: O(tracks) and O(1).
int32_t NetworkSequencer_trackCount(const NetworkSequencer* sequencer);
int64_t NetworkSequencer_eventCount(const NetworkSequencer* sequencer);

// 1 when the most recent period crossed a whole beat of elapsed time, else 0.
int32_t NetworkSequencer_beatTrigger(const NetworkSequencer* sequencer);
