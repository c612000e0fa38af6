// One line of a network sequencer: events kept in playing order, a play
// cursor designating the next event to play, and the instrument, mute and
// solo settings its events play with.
//
// The event list and the cursor belong to the network thread under the write
// side of the instances' lock and to the audio thread under its read side.
// instrument, mute and solo are written without the lock and read by the
// audio thread once per event it plays.
#pragma once

#include <atomic>
#include <cstdint>

struct SequenceEvent;
struct SequenceEventIndex;
struct Iterator;

constexpr int32_t SEQUENCE_EVENT_TRACK_DEFAULT_INSTRUMENT = 10;

struct SequenceEventTrack {
    int32_t ident;
    SequenceEvent* firstEvent;  // null when the track is empty
    SequenceEventTrack* previousTrack;
    SequenceEventTrack* nextTrack;
    std::atomic<int32_t> instrument;  // p1 of every event played from here
    int32_t eventIndexCounter;        // the ID the next added event receives
    Iterator* eventIterator;          // the play cursor
    std::atomic<int32_t> mute;
    std::atomic<int32_t> solo;
    // How much this track's solo ons, less its offs, have added to the
    // sequencer's solo count: taken back when the track is removed. Network
    // thread only.
    int32_t soloCounted;
    // The events again, ordered by start and by ID, so that an edit finds
    // its place in O(log n) however long the track is. The list above is
    // what the audio thread walks; both change together under the write
    // side. Events counted for the per-instance limit.
    SequenceEventIndex* index;
    int32_t eventCount;
    // The owning sequencer's count of its tracks' events, kept with this
    // track's own; null for a track of its own.
    int64_t* sequencerEventCount;
};

// Instrument 10, no events, not muted or soloed, IDs from 0. Null when memory
// cannot be had. Ident and links are the sequencer's to set.
SequenceEventTrack* SequenceEventTrack_init();
// Removes all events, clears mute and solo, and counts IDs from 0 again.
void SequenceEventTrack_reset(SequenceEventTrack* track);
void SequenceEventTrack_destroy(SequenceEventTrack* track);

void SequenceEventTrack_setIdent(SequenceEventTrack* track, int32_t ident);
int32_t SequenceEventTrack_ident(const SequenceEventTrack* track);

// Takes ownership of `event`, gives it the next ID and places it after every
// event starting at or before it (a negative start included: the track is
// always in time order); p1 becomes the track's instrument until the event
// plays. O(log n). Returns 0, or -1 for a null event or when memory cannot
// be had (the event is then not taken).
int32_t SequenceEventTrack_addEvent(SequenceEventTrack* track, SequenceEvent* event);
// Restores time order after start times changed; equal start times keep
// their order, and the cursor keeps its event. O(n log n): after one event's
// start changed, SequenceEventTrack_eventMoved does the same in O(log n).
void SequenceEventTrack_sort(SequenceEventTrack* track);
// The event's start was `previousStart` and may have changed since (the
// event is in this track): when it did, the event goes after the events that
// start at its new start, and the cursor keeps its event. O(log n).
void SequenceEventTrack_eventMoved(SequenceEventTrack* track, SequenceEvent* event, double previousStart);
// The first event starting at or after `beat`, or null. O(log n), allocates
// nothing: the audio thread may call it under the read side.
SequenceEvent* SequenceEventTrack_firstEventFrom(const SequenceEventTrack* track, double beat);
int32_t SequenceEventTrack_eventCount(const SequenceEventTrack* track);
void SequenceEventTrack_updateIterator(SequenceEventTrack* track);
// Destroys the event with that ID, if any. O(log n). Returns 0.
int32_t SequenceEventTrack_removeEventByID(SequenceEventTrack* track, int32_t uniqueID);
// Destroys every event and gives back the index's memory; IDs keep counting
// on. Returns how many were destroyed.
int32_t SequenceEventTrack_removeAllEvents(SequenceEventTrack* track);
SequenceEvent* SequenceEventTrack_eventByIdent(const SequenceEventTrack* track, int32_t uniqueID);
SequenceEvent* SequenceEventTrack_firstEvent(const SequenceEventTrack* track);
void SequenceEventTrack_incIndexCounter(SequenceEventTrack* track);
int32_t SequenceEventTrack_indexCounter(const SequenceEventTrack* track);
Iterator* SequenceEventTrack_eventIterator(const SequenceEventTrack* track);

void SequenceEventTrack_setInstrument(SequenceEventTrack* track, int32_t instrument);
int32_t SequenceEventTrack_instrument(const SequenceEventTrack* track);
void SequenceEventTrack_setSolo(SequenceEventTrack* track, int32_t solo);
int32_t SequenceEventTrack_solo(const SequenceEventTrack* track);
void SequenceEventTrack_setMute(SequenceEventTrack* track, int32_t mute);
int32_t SequenceEventTrack_mute(const SequenceEventTrack* track);
