// When the bytes waiting on an instance's MIDI queue may be handed to the
// engine. A byte queued by a stamped bundle is held until the engine's
// control period that holds the bundle's frame; every other byte may go at
// once. Each stretch of bytes queued with one release is marked by where it
// starts in the stream (bytes counted since the queue was last emptied by a
// reset) and the engine sample it is due at. Bytes before the first mark,
// and all bytes while there is no mark, are due at once, so a queue that
// never sees a stamped byte keeps no marks.
//
// The queue's own discipline applies: the network thread notes appends with
// the write side of the instance's lock held, the engine's performing thread
// reads with the read side; nothing is allocated after MidiReleases_init.
#pragma once

#include <cstdint>

#include "csound/CircularBuffer.h"

// The release of a byte that may be handed over at once.
constexpr int64_t MIDI_RELEASE_AT_ONCE = INT64_MIN;
// Marks whose bytes have all been read are dropped before a new one is
// made, so each mark holds at least one byte of the queue.
constexpr int32_t MIDI_RELEASES_CAPACITY = CIRCULAR_BUFFER_CAPACITY;

struct MidiReleaseMark {
    uint64_t firstByte;  // its first byte's place in the stream
    int64_t sample;      // the engine sample it is due at, or MIDI_RELEASE_AT_ONCE
};

struct MidiReleases {
    MidiReleaseMark* marks;  // a ring of MIDI_RELEASES_CAPACITY
    int32_t first;
    int32_t count;
    uint64_t appended;  // bytes stored on the queue since the last reset
};

// Null when memory cannot be obtained.
MidiReleases* MidiReleases_init();
void MidiReleases_destroy(MidiReleases* releases);
// With the queue emptied.
void MidiReleases_reset(MidiReleases* releases);
// Every waiting byte becomes due at once (the engine's sample count went
// back to 0, as on a rewind).
void MidiReleases_releaseAll(MidiReleases* releases);

// A byte just stored on the queue, which now holds `held` bytes, to be
// handed over from engine sample `sample` on (or MIDI_RELEASE_AT_ONCE).
void MidiReleases_noteAppended(MidiReleases* releases, int32_t held, int64_t sample);
// How many of the `held` bytes at the front of the queue are due before
// engine sample `before`: all up to the first byte due later.
int32_t MidiReleases_dueBytes(MidiReleases* releases, int32_t held, int64_t before);
