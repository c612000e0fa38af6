// One note of a network sequencer: a Csound "i" event at a start time in
// beats, with a duration in beats and any further p-fields. The event keeps
// its p-fields ready for Csound, so playing it fills in p1 and p3 and hands
// the array over unchanged.
#pragma once

#include <csound.h>

#include <cstdint>

#include "osc/OSC_Message.h"

struct SequenceEvent {
    int32_t uniqueID;  // -1 while the event belongs to no track
    double startTime;  // beats
    double duration;   // beats
    // p1 instrument, p2 start delay (always 0), p3 duration (beats as
    // received; seconds once played), p4... as received.
    float* pfields;
    SequenceEvent* previousEvent;
    SequenceEvent* nextEvent;
    int32_t numPFields;
    // The p-fields widened to Csound's sample type when the event plays, with
    // the start delay of that hand-over as p2. Made with the event so that
    // playing allocates nothing.
    MYFLT* scoreFields;
    // Its place among events of its track with the same start: the track's
    // index orders events by (startTime, order).
    uint64_t order;
};

// What the two constructors from received arguments report.
enum SequenceEventResult : int {
    SEQUENCE_EVENT_OK = 0,
    // Fewer arguments than a start time and a duration after `index`.
    SEQUENCE_EVENT_MISSING_ARGUMENT = OSC_ARGUMENT_MISSING,
    // An argument from `index` on is neither an `i` nor an `f`, or the start
    // time or duration is NaN (it would stop its track's cursor for good).
    SEQUENCE_EVENT_NOT_A_NUMBER = OSC_ARGUMENT_TYPE_MISMATCH,
    // Update only: the message gives a different number of p-fields.
    SEQUENCE_EVENT_PFIELD_MISMATCH = -3,
    SEQUENCE_EVENT_OUT_OF_MEMORY = -4,
    SEQUENCE_EVENT_TOO_MANY_PFIELDS = -5,
};

// The most p-fields an event may have: Csound copies a score event's
// p-fields into a fixed array of this many without checking.
constexpr int32_t SEQUENCE_EVENT_MAX_PFIELDS = 1998;

// Builds an event from the arguments of a received message: argument `index`
// is the start time, `index`+1 the duration (also p3), every later argument
// p4, p5, ... up to the last, so the event has count - index + 1 p-fields.
// Start time and duration are read with OSC_Arguments_double, the other
// p-fields with OSC_Arguments_float (an `i` is converted). p1 is 0
// until a track takes the event, p2 is 0.
// Returns the new event, owned by the caller until it is added to a track, or
// null with *result (when given) saying why: SEQUENCE_EVENT_MISSING_ARGUMENT,
// SEQUENCE_EVENT_NOT_A_NUMBER (the handler answers a type mismatch) or
// SEQUENCE_EVENT_OUT_OF_MEMORY ("out of memory" printed). Nothing is left
// allocated on failure.
SequenceEvent* SequenceEvent_initWithAllParams(const OSC_Arguments* arguments, int32_t index, int* result);

// Overwrites start time, duration and p3 onwards from a message laid out as
// for SequenceEvent_initWithAllParams. Returns SEQUENCE_EVENT_OK, or leaves
// the event entirely unchanged and returns:
// - SEQUENCE_EVENT_PFIELD_MISMATCH when the message would give another number
//   of p-fields, after printing "SequenceEvent_updateWithAllParams: pfield
//   size mismatch"; the handler still answers as if the update was made;
// - SEQUENCE_EVENT_NOT_A_NUMBER when one of those arguments is not a number
//   (or the start time or duration is NaN).
// uniqueID, p1, p2 and the links are never touched. Call it under the write
// lock when the event is in a track, then sort the track.
int SequenceEvent_updateWithAllParams(SequenceEvent* event, const OSC_Arguments* arguments, int32_t index);

void SequenceEvent_reset(SequenceEvent* event);
void SequenceEvent_destroy(SequenceEvent* event);

void SequenceEvent_setUniqueID(SequenceEvent* event, int32_t uniqueID);
int32_t SequenceEvent_uniqueID(const SequenceEvent* event);
double SequenceEvent_startTime(const SequenceEvent* event);
double SequenceEvent_duration(const SequenceEvent* event);
void SequenceEvent_setInstrument(SequenceEvent* event, float instrument);
float* SequenceEvent_pfields(SequenceEvent* event);
const float* SequenceEvent_pfields(const SequenceEvent* event);
int32_t SequenceEvent_numPFields(const SequenceEvent* event);
SequenceEvent* SequenceEvent_nextEvent(const SequenceEvent* event);
SequenceEvent* SequenceEvent_previousEvent(const SequenceEvent* event);

// Makes the event ready to play: p1 = instrument, p3 = duration in seconds,
// and every p-field copied into scoreFields. Returns scoreFields, which holds
// numPFields values. Allocates nothing.
const MYFLT* SequenceEvent_prepareScoreFields(SequenceEvent* event, float instrument, double secondsPerBeat);
// Sets p2 of the prepared scoreFields only (the event's own p2 stays 0): the
// start delay, in seconds, that Csound is to give this one hand-over. Call
// it after SequenceEvent_prepareScoreFields.
void SequenceEvent_setScoreDelay(SequenceEvent* event, MYFLT seconds);
