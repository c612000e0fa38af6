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
// event starting at or before it; p1 becomes the track's instrument until the
// event plays. Returns 0 (-1 only for a null event, which is not taken).
int32_t SequenceEventTrack_addEvent(SequenceEventTrack* track, SequenceEvent* event);
// Restores time order after start times changed; equal start times keep
// their order, and the cursor keeps its event.
void SequenceEventTrack_sort(SequenceEventTrack* track);
void SequenceEventTrack_updateIterator(SequenceEventTrack* track);
// Destroys the first event with that ID, if any. Returns 0.
int32_t SequenceEventTrack_removeEventByID(SequenceEventTrack* track, int32_t uniqueID);
// Destroys every event; IDs keep counting on. Returns how many were destroyed.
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
