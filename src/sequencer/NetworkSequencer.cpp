#include "sequencer/NetworkSequencer.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "sequencer/Iterator.h"
#include "sequencer/SequenceEvent.h"
#include "sequencer/SequenceEventTrack.h"
#include "sequencer/SequenceTransport.h"
#include "support/WorkLimits.h"
#include "support/output.h"

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr double SECONDS_PER_MINUTE = 60.0;
constexpr char INSTRUMENT_EVENT = 'i';

int callCsoundScoreEvent(void* /*context*/, CSOUND* engine, char type, const MYFLT* pfields, long numPFields) {
    if (engine == nullptr || numPFields > SEQUENCE_EVENT_MAX_PFIELDS) return -1;
    return csoundScoreEvent(engine, type, pfields, numPFields);
}

SequenceEventTrack* lastTrack(const NetworkSequencer* sequencer) {
    SequenceEventTrack* last = sequencer->firstTrack;
    while (last != nullptr && last->nextTrack != nullptr) last = last->nextTrack;
    return last;
}

void unlinkTrack(NetworkSequencer* sequencer, SequenceEventTrack* track) {
    if (track->previousTrack == nullptr) {
        sequencer->firstTrack = track->nextTrack;
    } else {
        track->previousTrack->nextTrack = track->nextTrack;
    }
    if (track->nextTrack != nullptr) track->nextTrack->previousTrack = track->previousTrack;
}

// Puts the cursor on the first event starting at or after `beat`, found in
// the track's index: a loop's wrap costs the audio thread O(log n) however
// many events lie before the loop start.
void moveCursorTo(SequenceEventTrack* track, double beat) {
    Iterator_setObject(SequenceEventTrack_eventIterator(track), SequenceEventTrack_firstEventFrom(track, beat));
}

// Every periods' hand-overs held over, all sequencers together.
std::atomic<int64_t> periodsHeldOverInAll{0};

// One more event of this period may be handed over (or, on a silent track,
// used up): false once the period's share is spent, and the sequencer then
// holds its position so that the rest come next period, in order.
bool spendBudget(NetworkSequencer* sequencer) {
    if (sequencer->handOverBudget > 0) {
        --sequencer->handOverBudget;
        return true;
    }
    sequencer->heldOver = true;
    return false;
}

// With a solo in force only soloed tracks sound, muted or not.
bool trackSounds(const NetworkSequencer* sequencer, const SequenceEventTrack* track) {
    if (NetworkSequencer_soloCount(sequencer) > 0) return SequenceEventTrack_solo(track) != 0;
    return SequenceEventTrack_mute(track) == 0;
}

void playEvent(NetworkSequencer* sequencer, CSOUND* engine, const SequenceEventTrack* track, SequenceEvent* event,
               double secondsPerBeat, MYFLT delaySeconds = 0.0) {
    const float instrument = static_cast<float>(SequenceEventTrack_instrument(track));
    const MYFLT* scoreFields = SequenceEvent_prepareScoreFields(event, instrument, secondsPerBeat);
    SequenceEvent_setScoreDelay(event, delaySeconds);
    sequencer->scoreEvent(sequencer->scoreEventContext, engine, INSTRUMENT_EVENT, scoreFields,
                          SequenceEvent_numPFields(event));
}

// Plays the track's events from its cursor up to `beat`. Events of a silent
// track are used up all the same: unmuting does not bring them back.
void playDueEvents(NetworkSequencer* sequencer, CSOUND* engine, SequenceEventTrack* track, double beat,
                   double secondsPerBeat) {
    Iterator* cursor = SequenceEventTrack_eventIterator(track);
    while (!Iterator_isEnd(cursor)) {
        auto* event = static_cast<SequenceEvent*>(Iterator_object(cursor));
        if (SequenceEvent_startTime(event) > beat) return;
        if (!spendBudget(sequencer)) return;
        if (trackSounds(sequencer, track)) playEvent(sequencer, engine, track, event, secondsPerBeat);
        Iterator_next(cursor);
    }
}

double framesPerBeatAt(double secondsPerBeat, int32_t sampleRate) {
    return static_cast<double>(sampleRate) * secondsPerBeat;
}

// A loop much shorter than the period would otherwise be walked over and over
// within one deadline; passes beyond this many are skipped.
constexpr int32_t MAX_LOOP_PASSES_PER_PERIOD = 16;

bool loopIsOn(const SequenceTransport* transport) {
    return SequenceTransport_isLooping(transport) != 0 &&
           SequenceTransport_end(transport) > SequenceTransport_start(transport);
}

// Plays the track's events from its cursor that start before `end`: the rest
// of a loop pass, which the position would otherwise wrap over.
void playEventsBefore(NetworkSequencer* sequencer, CSOUND* engine, SequenceEventTrack* track, double end,
                      double secondsPerBeat) {
    Iterator* cursor = SequenceEventTrack_eventIterator(track);
    while (!Iterator_isEnd(cursor)) {
        auto* event = static_cast<SequenceEvent*>(Iterator_object(cursor));
        if (!(SequenceEvent_startTime(event) < end)) return;
        if (!spendBudget(sequencer)) return;
        if (trackSounds(sequencer, track)) playEvent(sequencer, engine, track, event, secondsPerBeat);
        Iterator_next(cursor);
    }
}

// Moves the position on by `frames`. When the loop end is reached, the events
// left before it play now (a little early, never skipped), and the position
// continues from the loop start by what was left of the period, so the loop
// keeps its length over any number of passes. An event exactly at the loop
// end coincides with the loop start and does not play.
void advancePosition(NetworkSequencer* sequencer, CSOUND* engine, int64_t frames, double framesPerBeat,
                     double secondsPerBeat) {
    SequenceTransport* transport = sequencer->transport;
    SequenceTransport_addElapsedFrames(transport, frames, framesPerBeat);
    const double beat = SequenceTransport_currentBeat(transport);
    double newBeat = SequenceTransport_positionAfter(transport, frames, framesPerBeat);
    const double loopStart = SequenceTransport_start(transport);
    const double loopEnd = SequenceTransport_end(transport);
    if (!loopIsOn(transport) || (beat < loopEnd && newBeat < loopEnd)) {
        SequenceTransport_advance(transport, frames, framesPerBeat);
        return;
    }
    if (beat >= loopEnd) {
        // Moved past the loop's end: what starts right there has played; the
        // loop starts over at once.
        NetworkSequencer_setCurrentBeat(sequencer, loopStart);
        newBeat = loopStart + (newBeat - beat);
    }
    for (int32_t passes = 1; newBeat >= loopEnd; ++passes) {
        for (SequenceEventTrack* track = sequencer->firstTrack; track != nullptr; track = track->nextTrack) {
            playEventsBefore(sequencer, engine, track, loopEnd, secondsPerBeat);
        }
        // The rest of the pass waits at the cursors: the position stays
        // before the loop end until they have all been handed over.
        if (sequencer->heldOver) return;
        newBeat -= loopEnd - loopStart;
        NetworkSequencer_setCurrentBeat(sequencer, loopStart);
        if (passes >= MAX_LOOP_PASSES_PER_PERIOD) {
            newBeat = loopStart + std::fmod(newBeat - loopStart, loopEnd - loopStart);
        }
    }
    SequenceTransport_setCurrentBeat(transport, newBeat);
}

// --- Period timing ---------------------------------------------------------

void performPeriodTimed(NetworkSequencer* sequencer, CSOUND* engine, int32_t sampleRate, int32_t frames) {
    const double secondsPerBeat = SECONDS_PER_MINUTE / SequenceTransport_tempo(sequencer->transport);
    const double beat = SequenceTransport_currentBeat(sequencer->transport);
    for (SequenceEventTrack* track = sequencer->firstTrack; track != nullptr; track = track->nextTrack) {
        playDueEvents(sequencer, engine, track, beat, secondsPerBeat);
    }
    const double framesPerBeat = framesPerBeatAt(secondsPerBeat, sampleRate);
    if (!(framesPerBeat > 0.0) || frames <= 0 || sequencer->heldOver) {
        // Without a rate (or a period) the position holds, and so do the
        // elapsed beats; also while due events wait for the next period.
        SequenceTransport_addElapsedFrames(sequencer->transport, 0, framesPerBeat);
        return;
    }
    advancePosition(sequencer, engine, frames, framesPerBeat, secondsPerBeat);
}

// --- Exact timing ------------------------------------------------------------

// Csound takes the sample of a sample-accurate start by truncating its time
// in samples: a quarter sample keeps rounding errors from falling short.
constexpr double SAMPLE_MARGIN = 0.25;

// One period of the exact timing: the engine's time at its start is the
// sequencer's position, and each hand-over is delayed by its distance from
// there.
struct ExactPeriod {
    double framesPerBeat;
    double sampleRate;
    double secondsPerBeat;  // for p3
    int32_t ksmps;
    int32_t sampleAccurate;
    double beatsBefore = 0.0;  // beats of the period that lie before the current stretch
};

// The p2 that makes Csound start an event `offset` frames after its current
// time, which is always at the start of a control period. Csound starts a
// real-time event in the control period nearest to its time; with
// --sample-accurate it then moves the start within that control period by the
// time's remainder in samples, so an event in the later half of a control
// period would start one control period late. It is given one control period
// less, which Csound rounds back to the right one.
MYFLT delayFor(const ExactPeriod& period, double offset) {
    if (!(offset > 0.0)) offset = 0.0;
    if (period.sampleAccurate == 0 || period.ksmps <= 1) return offset / period.sampleRate;
    const double ksmps = period.ksmps;
    const double sample = std::floor(offset + 0.5);
    const double inControlPeriod = std::fmod(sample, ksmps);
    const double earlier = inControlPeriod + SAMPLE_MARGIN >= 0.5 * ksmps ? ksmps : 0.0;
    return (sample + SAMPLE_MARGIN - earlier) / period.sampleRate;
}

// Hands over the track's events from its cursor that start before `end`
// (or at it, when `includeEnd`), each delayed by its distance from `from`;
// one whose start is already behind `from` goes at `from`. Events of a silent
// track are used up all the same.
void handOverEvents(NetworkSequencer* sequencer, CSOUND* engine, SequenceEventTrack* track, const ExactPeriod& period,
                    double from, double end, bool includeEnd) {
    Iterator* cursor = SequenceEventTrack_eventIterator(track);
    while (!Iterator_isEnd(cursor)) {
        auto* event = static_cast<SequenceEvent*>(Iterator_object(cursor));
        const double start = SequenceEvent_startTime(event);
        if (start > end || (start == end && !includeEnd)) return;
        if (!spendBudget(sequencer)) return;
        if (trackSounds(sequencer, track)) {
            const double beats = period.beatsBefore + std::max(0.0, start - from);
            playEvent(sequencer, engine, track, event, period.secondsPerBeat,
                      delayFor(period, beats * period.framesPerBeat));
        }
        Iterator_next(cursor);
    }
}

void handOverStretch(NetworkSequencer* sequencer, CSOUND* engine, const ExactPeriod& period, double from, double end,
                     bool includeEnd) {
    for (SequenceEventTrack* track = sequencer->firstTrack; track != nullptr; track = track->nextTrack) {
        handOverEvents(sequencer, engine, track, period, from, end, includeEnd);
    }
}

int64_t engineSpanFrames(const NetworkSequencerEngineTiming& timing, int32_t frames) {
    const int64_t span = static_cast<int64_t>(frames) - timing.framesAhead + timing.framesAheadAfter;
    return span > 0 ? span : 0;
}

// Plays `beats` from the position on and returns the position after them.
double playLooping(NetworkSequencer* sequencer, CSOUND* engine, ExactPeriod& period, double beat, double beats) {
    const SequenceTransport* transport = sequencer->transport;
    const double loopStart = SequenceTransport_start(transport);
    const double loopEnd = SequenceTransport_end(transport);
    if (beat >= loopEnd) {
        // Moved past the loop's end: what starts right here plays, then the
        // loop starts over at once.
        handOverStretch(sequencer, engine, period, beat, beat, true);
        if (sequencer->heldOver) return beat;
        NetworkSequencer_setCurrentBeat(sequencer, loopStart);
        beat = loopStart;
    }
    for (int32_t passes = 1; beat + beats >= loopEnd; ++passes) {
        handOverStretch(sequencer, engine, period, beat, loopEnd, false);
        if (sequencer->heldOver) return beat;
        beats -= loopEnd - beat;
        period.beatsBefore += loopEnd - beat;
        NetworkSequencer_setCurrentBeat(sequencer, loopStart);
        beat = loopStart;
        if (passes >= MAX_LOOP_PASSES_PER_PERIOD) {
            const double kept = std::fmod(beats, loopEnd - loopStart);
            period.beatsBefore += beats - kept;
            beats = kept;
        }
    }
    handOverStretch(sequencer, engine, period, beat, beat + beats, false);
    return sequencer->heldOver ? beat : beat + beats;
}

void performExactlyTimed(NetworkSequencer* sequencer, CSOUND* engine, int32_t sampleRate, int32_t frames) {
    SequenceTransport* transport = sequencer->transport;
    const double tempo = SequenceTransport_tempo(transport);
    if (sampleRate <= 0) {
        // Nothing to place events in.
        performPeriodTimed(sequencer, engine, sampleRate, frames);
        return;
    }
    const NetworkSequencerEngineTiming& timing = sequencer->engineTiming;
    ExactPeriod period{static_cast<double>(sampleRate) * SECONDS_PER_MINUTE / tempo, static_cast<double>(sampleRate),
                       SECONDS_PER_MINUTE / tempo, timing.ksmps, timing.sampleAccurate};
    const int64_t span = engineSpanFrames(timing, frames);
    const double beat = SequenceTransport_currentBeat(transport);
    const double end = SequenceTransport_positionAfter(transport, span, period.framesPerBeat);
    const bool wraps = loopIsOn(transport) && (beat >= SequenceTransport_end(transport) ||
                                               end >= SequenceTransport_end(transport));
    if (wraps) {
        SequenceTransport_setCurrentBeat(transport, playLooping(sequencer, engine, period, beat, end - beat));
    } else {
        handOverStretch(sequencer, engine, period, beat, end, false);
        if (!sequencer->heldOver) SequenceTransport_advance(transport, span, period.framesPerBeat);
    }
    SequenceTransport_addElapsedFrames(transport, sequencer->heldOver ? 0 : span, period.framesPerBeat);
}

int32_t nextIdent(int32_t ident) {
    return static_cast<int32_t>(static_cast<uint32_t>(ident) + 1u);
}

}  // namespace

NetworkSequencer* NetworkSequencer_init() {
    auto* sequencer = new (std::nothrow) NetworkSequencer{};
    if (sequencer == nullptr) {
        output(1, "out of memory\n");
        return nullptr;
    }
    sequencer->transport = SequenceTransport_init();
    if (sequencer->transport == nullptr) {
        delete sequencer;
        return nullptr;
    }
    sequencer->scoreEvent = callCsoundScoreEvent;
    return sequencer;
}

void NetworkSequencer_reset(NetworkSequencer* sequencer) {
    NetworkSequencer_removeAllTracks(sequencer);
    sequencer->soloCount.store(0, relaxed);
    sequencer->syncMode.store(0, relaxed);
    sequencer->timingMode.store(NETWORK_SEQUENCER_TIMING_PERIOD, relaxed);
    sequencer->trackIndexCounter = 0;
}

void NetworkSequencer_destroy(NetworkSequencer* sequencer) {
    if (sequencer == nullptr) return;
    NetworkSequencer_removeAllTracks(sequencer);
    SequenceTransport_destroy(sequencer->transport);
    delete sequencer;
}

void NetworkSequencer_setScoreEventFunction(NetworkSequencer* sequencer, NetworkSequencer_ScoreEventFunction function,
                                            void* context) {
    sequencer->scoreEvent = function == nullptr ? callCsoundScoreEvent : function;
    sequencer->scoreEventContext = function == nullptr ? nullptr : context;
}

SequenceEventTrack* NetworkSequencer_addTrack(NetworkSequencer* sequencer) {
    SequenceEventTrack* track = SequenceEventTrack_init();
    if (track == nullptr) return nullptr;
    SequenceEventTrack* last = lastTrack(sequencer);
    track->previousTrack = last;
    track->nextTrack = nullptr;
    if (last == nullptr) {
        sequencer->firstTrack = track;
    } else {
        last->nextTrack = track;
    }
    track->sequencerEventCount = &sequencer->eventCount;
    SequenceEventTrack_setIdent(track, sequencer->trackIndexCounter);
    NetworkSequencer_incIndexCounter(sequencer);
    return track;
}

int32_t NetworkSequencer_removeTrackByIdent(NetworkSequencer* sequencer, int32_t ident) {
    int32_t removed = 0;
    SequenceEventTrack* track = sequencer->firstTrack;
    while (track != nullptr) {
        SequenceEventTrack* following = track->nextTrack;
        if (SequenceEventTrack_ident(track) == ident) {
            for (int32_t solo = 0; solo < track->soloCounted; ++solo) NetworkSequencer_decSoloCount(sequencer);
            unlinkTrack(sequencer, track);
            SequenceEventTrack_destroy(track);
            ++removed;
        }
        track = following;
    }
    return removed;
}

SequenceEventTrack* NetworkSequencer_trackAtIndex(const NetworkSequencer* sequencer, int32_t ident) {
    for (SequenceEventTrack* track = sequencer->firstTrack; track != nullptr; track = track->nextTrack) {
        if (SequenceEventTrack_ident(track) == ident) return track;
    }
    return nullptr;
}

int32_t NetworkSequencer_removeAllTracks(NetworkSequencer* sequencer) {
    int32_t removed = 0;
    SequenceEventTrack* track = sequencer->firstTrack;
    while (track != nullptr) {
        SequenceEventTrack* following = track->nextTrack;
        SequenceEventTrack_destroy(track);
        ++removed;
        track = following;
    }
    sequencer->firstTrack = nullptr;
    return removed;
}

SequenceEventTrack* NetworkSequencer_firstTrack(const NetworkSequencer* sequencer) {
    return sequencer->firstTrack;
}

void NetworkSequencer_incIndexCounter(NetworkSequencer* sequencer) {
    sequencer->trackIndexCounter = nextIdent(sequencer->trackIndexCounter);
}

SequenceTransport* NetworkSequencer_transport(const NetworkSequencer* sequencer) {
    return sequencer->transport;
}

int32_t NetworkSequencer_setLoopPoints(NetworkSequencer* sequencer, double start, double length) {
    // A loop of no length would replay its start every period, a NaN or
    // infinite end would never be passed, and a NaN start would become the
    // position at the next stop.
    const double end = start + length;
    if (!(length > 0.0) || !std::isfinite(start) || !std::isfinite(end)) return -1;
    SequenceTransport_setStart(sequencer->transport, start);
    SequenceTransport_setEnd(sequencer->transport, end);
    return 0;
}

void NetworkSequencer_setCurrentBeat(NetworkSequencer* sequencer, double beat) {
    // No event is ever due at a NaN position, nor does it advance.
    if (std::isnan(beat)) return;
    for (SequenceEventTrack* track = sequencer->firstTrack; track != nullptr; track = track->nextTrack) {
        moveCursorTo(track, beat);
    }
    SequenceTransport_setCurrentBeat(sequencer->transport, beat);
}

void NetworkSequencer_play(NetworkSequencer* sequencer) {
    SequenceTransport_setPlaying(sequencer->transport, 1);
}

void NetworkSequencer_pause(NetworkSequencer* sequencer) {
    SequenceTransport_setPlaying(sequencer->transport, 0);
}

void NetworkSequencer_stop(NetworkSequencer* sequencer) {
    SequenceTransport_setPlaying(sequencer->transport, 0);
    NetworkSequencer_setCurrentBeat(sequencer, SequenceTransport_start(sequencer->transport));
}

void NetworkSequencer_setLoopEnabled(NetworkSequencer* sequencer, int32_t enabled) {
    SequenceTransport_setIsLooping(sequencer->transport, enabled);
}

void NetworkSequencer_setTempo(NetworkSequencer* sequencer, double beatsPerMinute) {
    SequenceTransport_setTempo(sequencer->transport, beatsPerMinute);
}

double NetworkSequencer_tempo(const NetworkSequencer* sequencer) {
    return SequenceTransport_tempo(sequencer->transport);
}

void NetworkSequencer_setTrackSolo(NetworkSequencer* sequencer, SequenceEventTrack* track, int32_t solo) {
    SequenceEventTrack_setSolo(track, solo);
    if (solo != 0) {
        track->soloCounted += 1;
        NetworkSequencer_incSoloCount(sequencer);
    } else {
        // Each off lowers the count, as it always has; the track gives back
        // only what it added.
        if (track->soloCounted > 0) track->soloCounted -= 1;
        NetworkSequencer_decSoloCount(sequencer);
    }
}

void NetworkSequencer_incSoloCount(NetworkSequencer* sequencer) {
    sequencer->soloCount.fetch_add(1, relaxed);
}

void NetworkSequencer_decSoloCount(NetworkSequencer* sequencer) {
    int32_t count = sequencer->soloCount.load(relaxed);
    while (count > 0 && !sequencer->soloCount.compare_exchange_weak(count, count - 1, relaxed)) {
    }
}

void NetworkSequencer_setSoloCount(NetworkSequencer* sequencer, int32_t count) {
    sequencer->soloCount.store(count, relaxed);
}

int32_t NetworkSequencer_soloCount(const NetworkSequencer* sequencer) {
    return sequencer->soloCount.load(relaxed);
}

void NetworkSequencer_setSyncMode(NetworkSequencer* sequencer, int32_t mode) {
    sequencer->syncMode.store(mode, relaxed);
}

int32_t NetworkSequencer_syncMode(const NetworkSequencer* sequencer) {
    return sequencer->syncMode.load(relaxed);
}

void NetworkSequencer_setTimingMode(NetworkSequencer* sequencer, int32_t mode) {
    sequencer->timingMode.store(mode, relaxed);
}

MYFLT NetworkSequencer_startDelay(const NetworkSequencerEngineTiming* timing, double sampleRate, double offsetFrames) {
    if (!(sampleRate > 0.0)) return 0.0;
    const ExactPeriod period{0.0, sampleRate, 0.0, timing->ksmps, timing->sampleAccurate};
    return delayFor(period, offsetFrames);
}

int32_t NetworkSequencer_timingMode(const NetworkSequencer* sequencer) {
    return sequencer->timingMode.load(relaxed);
}

void NetworkSequencer_setEngineTiming(NetworkSequencer* sequencer, const NetworkSequencerEngineTiming* timing) {
    sequencer->engineTiming = *timing;
}

void NetworkSequencer_perform(NetworkSequencer* sequencer, CSOUND* engine, int32_t sampleRate, int32_t frames) {
    sequencer->handOverBudget = WorkLimits_eventsPerPeriod();
    sequencer->heldOver = false;
    if (NetworkSequencer_timingMode(sequencer) == NETWORK_SEQUENCER_TIMING_EXACT) {
        performExactlyTimed(sequencer, engine, sampleRate, frames);
    } else {
        performPeriodTimed(sequencer, engine, sampleRate, frames);
    }
    if (sequencer->heldOver) {
        sequencer->periodsHeldOver.fetch_add(1, relaxed);
        periodsHeldOverInAll.fetch_add(1, relaxed);
    }
}

int64_t NetworkSequencer_periodsHeldOver(const NetworkSequencer* sequencer) {
    return sequencer->periodsHeldOver.load(relaxed);
}

int64_t NetworkSequencer_periodsHeldOverInAll() { return periodsHeldOverInAll.load(relaxed); }

int32_t NetworkSequencer_trackCount(const NetworkSequencer* sequencer) {
    int32_t count = 0;
    for (const SequenceEventTrack* track = sequencer->firstTrack; track != nullptr; track = track->nextTrack) ++count;
    return count;
}

int64_t NetworkSequencer_eventCount(const NetworkSequencer* sequencer) { return sequencer->eventCount; }

int32_t NetworkSequencer_beatTrigger(const NetworkSequencer* sequencer) {
    const SequenceTransport* transport = sequencer->transport;
    // Compared as doubles: elapsed beats may outgrow any integer type.
    const double wholeBeats = std::trunc(SequenceTransport_elapsedBeats(transport));
    const double previousWholeBeats = std::trunc(SequenceTransport_previousElapsedBeats(transport));
    return wholeBeats > previousWholeBeats ? 1 : 0;
}
