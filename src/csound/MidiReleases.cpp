#include "csound/MidiReleases.h"
#include "support/RealtimeLog.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace {

const MidiReleaseMark& markAt(const MidiReleases* releases, int32_t index) {
    return releases->marks[(releases->first + index) % MIDI_RELEASES_CAPACITY];
}

// Where the stretch of mark `index` ends: the next mark's first byte, or
// the end of the stream.
uint64_t stretchEnd(const MidiReleases* releases, int32_t index) {
    return index + 1 < releases->count ? markAt(releases, index + 1).firstByte : releases->appended;
}

// Drops the marks whose bytes have all left the queue; `readSoFar` is the
// stream's place of the queue's front.
void dropRead(MidiReleases* releases, uint64_t readSoFar) {
    while (releases->count > 0 && stretchEnd(releases, 0) <= readSoFar) {
        releases->first = (releases->first + 1) % MIDI_RELEASES_CAPACITY;
        releases->count -= 1;
    }
}

}  // namespace

MidiReleases* MidiReleases_init() {
    auto* releases = new (std::nothrow) MidiReleases{};
    auto* marks = new (std::nothrow) MidiReleaseMark[MIDI_RELEASES_CAPACITY]{};
    if (releases == nullptr || marks == nullptr) {
        RealtimeLog_print("%s\n", "out of memory");
        delete releases;
        delete[] marks;
        return nullptr;
    }
    releases->marks = marks;
    return releases;
}

void MidiReleases_destroy(MidiReleases* releases) {
    if (releases == nullptr) return;
    delete[] releases->marks;
    delete releases;
}

void MidiReleases_reset(MidiReleases* releases) {
    releases->first = 0;
    releases->count = 0;
    releases->appended = 0;
}

void MidiReleases_releaseAll(MidiReleases* releases) {
    releases->first = 0;
    releases->count = 0;
}

void MidiReleases_noteAppended(MidiReleases* releases, int32_t held, int64_t sample) {
    // The new byte is in `held` but not yet in `appended`: the marks kept
    // each hold one of the older bytes.
    dropRead(releases, releases->appended + 1 - static_cast<uint64_t>(held));
    releases->appended += 1;
    const int64_t current = releases->count > 0 ? markAt(releases, releases->count - 1).sample : MIDI_RELEASE_AT_ONCE;
    // Each kept mark holds a byte of the queue, the new one included, so
    // the ring cannot be full here; were it, the byte would go with the
    // stretch before it.
    if (sample == current || releases->count >= MIDI_RELEASES_CAPACITY) return;
    releases->marks[(releases->first + releases->count) % MIDI_RELEASES_CAPACITY] =
        MidiReleaseMark{releases->appended - 1, sample};
    releases->count += 1;
}

int32_t MidiReleases_dueBytes(MidiReleases* releases, int32_t held, int64_t before) {
    const uint64_t readSoFar = releases->appended - static_cast<uint64_t>(held);
    dropRead(releases, readSoFar);
    for (int32_t index = 0; index < releases->count; ++index) {
        const MidiReleaseMark& mark = markAt(releases, index);
        if (mark.sample >= before) {
            return static_cast<int32_t>(std::min<uint64_t>(mark.firstByte > readSoFar ? mark.firstByte - readSoFar : 0,
                                                           static_cast<uint64_t>(held)));
        }
    }
    return held;
}
