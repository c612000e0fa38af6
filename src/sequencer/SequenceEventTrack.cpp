#include "sequencer/SequenceEventTrack.h"

#include <iterator>
#include <map>
#include <new>
#include <utility>

#include "sequencer/Iterator.h"
#include "sequencer/SequenceEvent.h"
#include "support/output.h"

// The track's events by (start, order) and by ID. std::map frees each node
// as it goes, so a cleared track gives its memory back.
struct SequenceEventIndex {
    using StartKey = std::pair<double, uint64_t>;
    std::map<StartKey, SequenceEvent*> byStart;
    std::map<int32_t, SequenceEvent*> byID;
    uint64_t nextOrder = 0;
};

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

void* stepToNextEvent(void* event) {
    return SequenceEvent_nextEvent(static_cast<SequenceEvent*>(event));
}

SequenceEvent* cursorEvent(const SequenceEventTrack* track) {
    return static_cast<SequenceEvent*>(Iterator_object(track->eventIterator));
}

SequenceEventIndex::StartKey keyOf(const SequenceEvent* event) { return {event->startTime, event->order}; }

void insertBefore(SequenceEventTrack* track, SequenceEvent* event, SequenceEvent* successor) {
    event->previousEvent = successor->previousEvent;
    event->nextEvent = successor;
    if (successor->previousEvent == nullptr) {
        track->firstEvent = event;
    } else {
        successor->previousEvent->nextEvent = event;
    }
    successor->previousEvent = event;
}

void appendAfter(SequenceEvent* event, SequenceEvent* last) {
    event->previousEvent = last;
    event->nextEvent = nullptr;
    last->nextEvent = event;
}

void unlink(SequenceEventTrack* track, SequenceEvent* event) {
    if (event->previousEvent == nullptr) {
        track->firstEvent = event->nextEvent;
    } else {
        event->previousEvent->nextEvent = event->nextEvent;
    }
    if (event->nextEvent != nullptr) event->nextEvent->previousEvent = event->previousEvent;
    event->previousEvent = nullptr;
    event->nextEvent = nullptr;
}

// Enters the event in the start index after every event with the same start
// and links it into the list at the same place. False when memory cannot be
// had (nothing changed then).
bool placeByStart(SequenceEventTrack* track, SequenceEvent* event) {
    SequenceEventIndex& index = *track->index;
    event->order = index.nextOrder++;
    const auto [placed, inserted] = index.byStart.try_emplace(keyOf(event), event);
    if (!inserted) return false;
    const auto following = std::next(placed);
    if (following != index.byStart.end()) {
        insertBefore(track, event, following->second);
    } else if (placed != index.byStart.begin()) {
        appendAfter(event, std::prev(placed)->second);
    } else {
        event->previousEvent = nullptr;
        event->nextEvent = nullptr;
        track->firstEvent = event;
    }
    return true;
}

// Takes `steps` events from *list (fewer when it runs out) and returns the
// first of them, leaving *list on the rest. The taken run ends in null.
SequenceEvent* splitRun(SequenceEvent** list, size_t steps) {
    SequenceEvent* run = *list;
    SequenceEvent* last = nullptr;
    for (size_t taken = 0; taken < steps && *list != nullptr; ++taken) {
        last = *list;
        *list = (*list)->nextEvent;
    }
    if (last != nullptr) last->nextEvent = nullptr;
    return run;
}

// Merges two sorted runs behind *tail. The left run wins ties, so events with
// equal start times keep their order.
void mergeRuns(SequenceEvent* left, SequenceEvent* right, SequenceEvent** tail) {
    while (left != nullptr || right != nullptr) {
        SequenceEvent** taken = &left;
        if (left == nullptr || (right != nullptr && left->startTime > right->startTime)) taken = &right;
        (*tail)->nextEvent = *taken;
        *tail = *taken;
        *taken = (*taken)->nextEvent;
    }
    (*tail)->nextEvent = nullptr;
}

void relinkBackwards(SequenceEventTrack* track) {
    SequenceEvent* previous = nullptr;
    for (SequenceEvent* event = track->firstEvent; event != nullptr; event = event->nextEvent) {
        event->previousEvent = previous;
        previous = event;
    }
}

// A stable bottom-up merge sort over the forward links: the same order as
// exchanging neighbours until none is out of order, in n log n steps even
// when a client has built a long track in reverse.
void sortByStartTime(SequenceEventTrack* track) {
    const size_t count = static_cast<size_t>(track->eventCount);
    for (size_t width = 1; width < count; width *= 2) {
        SequenceEvent head{};
        SequenceEvent* tail = &head;
        SequenceEvent* rest = track->firstEvent;
        while (rest != nullptr) {
            SequenceEvent* left = splitRun(&rest, width);
            SequenceEvent* right = splitRun(&rest, width);
            mergeRuns(left, right, &tail);
        }
        track->firstEvent = head.nextEvent;
    }
    relinkBackwards(track);
}

// The start index again from the list's order, after a sort. Keys of equal
// starts follow the list, so later insertions still land after them.
void rebuildStartIndex(SequenceEventTrack* track) {
    SequenceEventIndex& index = *track->index;
    index.byStart.clear();
    index.nextOrder = 0;
    for (SequenceEvent* event = track->firstEvent; event != nullptr; event = event->nextEvent) {
        event->order = index.nextOrder++;
        index.byStart.emplace_hint(index.byStart.end(), keyOf(event), event);
    }
}

void countEvents(SequenceEventTrack* track, int32_t change) {
    track->eventCount += change;
    if (track->sequencerEventCount != nullptr) *track->sequencerEventCount += change;
}

// Keeps a cursor that had not started this pass on whatever is first now.
struct CursorAtBegin {
    explicit CursorAtBegin(const SequenceEventTrack* track)
        : atBegin(track->eventIterator != nullptr && Iterator_isBegin(track->eventIterator)) {}
    bool atBegin;
};

}  // namespace

SequenceEventTrack* SequenceEventTrack_init() {
    auto* track = new (std::nothrow) SequenceEventTrack{};
    if (track == nullptr) {
        output(1, "out of memory\n");
        return nullptr;
    }
    track->index = new (std::nothrow) SequenceEventIndex{};
    track->eventIterator = track->index != nullptr ? Iterator_init() : nullptr;
    if (track->eventIterator == nullptr) {
        delete track->index;
        delete track;
        return nullptr;
    }
    Iterator_setNext(track->eventIterator, stepToNextEvent);
    track->instrument.store(SEQUENCE_EVENT_TRACK_DEFAULT_INSTRUMENT, relaxed);
    SequenceEventTrack_reset(track);
    return track;
}

void SequenceEventTrack_reset(SequenceEventTrack* track) {
    SequenceEventTrack_removeAllEvents(track);
    track->mute.store(0, relaxed);
    track->solo.store(0, relaxed);
    track->soloCounted = 0;
    track->eventIndexCounter = 0;
}

void SequenceEventTrack_destroy(SequenceEventTrack* track) {
    if (track == nullptr) return;
    SequenceEventTrack_removeAllEvents(track);
    Iterator_destroy(track->eventIterator);
    delete track->index;
    delete track;
}

void SequenceEventTrack_setIdent(SequenceEventTrack* track, int32_t ident) {
    track->ident = ident;
}

int32_t SequenceEventTrack_ident(const SequenceEventTrack* track) {
    return track->ident;
}

int32_t SequenceEventTrack_addEvent(SequenceEventTrack* track, SequenceEvent* event) {
    if (event == nullptr) return -1;
    const int32_t id = track->eventIndexCounter;
    try {
        // After 2^32 additions an ID comes round again: the newer event then
        // answers to it.
        track->index->byID.insert_or_assign(id, event);
    } catch (...) {
        return -1;
    }
    SequenceEvent_setUniqueID(event, id);
    bool placed = false;
    try {
        placed = placeByStart(track, event);
    } catch (...) {
    }
    if (!placed) {
        track->index->byID.erase(id);
        SequenceEvent_setUniqueID(event, -1);
        return -1;
    }
    SequenceEventTrack_incIndexCounter(track);
    countEvents(track, 1);
    SequenceEvent_setInstrument(event, static_cast<float>(SequenceEventTrack_instrument(track)));
    // A cursor that had run out picks the new last event up, even when its
    // start has already passed.
    if (event->nextEvent == nullptr && track->eventIterator != nullptr && Iterator_isEnd(track->eventIterator) &&
        !Iterator_isBegin(track->eventIterator)) {
        Iterator_setObject(track->eventIterator, event);
    }
    SequenceEventTrack_updateIterator(track);
    return 0;
}

void SequenceEventTrack_sort(SequenceEventTrack* track) {
    sortByStartTime(track);
    try {
        rebuildStartIndex(track);
    } catch (...) {
        // Not reached: emplace_hint of as many keys as were there before.
    }
    SequenceEventTrack_updateIterator(track);
}

void SequenceEventTrack_eventMoved(SequenceEventTrack* track, SequenceEvent* event, double previousStart) {
    if (event->startTime == previousStart) return;
    SequenceEventIndex& index = *track->index;
    const CursorAtBegin cursor(track);
    index.byStart.erase({previousStart, event->order});
    unlink(track, event);
    bool placed = false;
    try {
        placed = placeByStart(track, event);
    } catch (...) {
    }
    if (!placed) {
        // No memory for the index node: the whole track is sorted again
        // from the list, which needs none beyond what it had.
        SequenceEvent* last = track->firstEvent;
        while (last != nullptr && last->nextEvent != nullptr) last = last->nextEvent;
        if (last == nullptr) {
            track->firstEvent = event;
        } else {
            appendAfter(event, last);
        }
        SequenceEventTrack_sort(track);
        return;
    }
    if (track->eventIterator != nullptr) {
        Iterator_setBegin(track->eventIterator, track->firstEvent);
        if (cursor.atBegin) Iterator_begin(track->eventIterator);
    }
}

SequenceEvent* SequenceEventTrack_firstEventFrom(const SequenceEventTrack* track, double beat) {
    const auto& byStart = track->index->byStart;
    const auto found = byStart.lower_bound({beat, 0});
    return found == byStart.end() ? nullptr : found->second;
}

int32_t SequenceEventTrack_eventCount(const SequenceEventTrack* track) {
    return track->eventCount;
}

void SequenceEventTrack_updateIterator(SequenceEventTrack* track) {
    Iterator* cursor = track->eventIterator;
    if (cursor == nullptr) {
        output(1, "WARNING: SequenceEventTrack_updateIterator THE TRACK ITERATOR HAS DISAPPEARED!\n");
        return;
    }
    // A cursor on the old first event has not started this pass: it stays on
    // whatever is first now. Anywhere else it keeps its event.
    bool atBegin = Iterator_isBegin(cursor);
    Iterator_setBegin(cursor, track->firstEvent);
    if (atBegin) Iterator_begin(cursor);
}

int32_t SequenceEventTrack_removeEventByID(SequenceEventTrack* track, int32_t uniqueID) {
    SequenceEvent* event = SequenceEventTrack_eventByIdent(track, uniqueID);
    if (event == nullptr) return 0;
    SequenceEvent* following = event->nextEvent;
    track->index->byStart.erase(keyOf(event));
    track->index->byID.erase(uniqueID);
    unlink(track, event);
    if (track->eventIterator != nullptr && cursorEvent(track) == event) {
        Iterator_setObject(track->eventIterator, following);
    }
    countEvents(track, -1);
    SequenceEvent_destroy(event);
    SequenceEventTrack_updateIterator(track);
    return 0;
}

int32_t SequenceEventTrack_removeAllEvents(SequenceEventTrack* track) {
    int32_t destroyed = 0;
    SequenceEvent* event = track->firstEvent;
    while (event != nullptr) {
        SequenceEvent* following = event->nextEvent;
        SequenceEvent_destroy(event);
        ++destroyed;
        event = following;
    }
    track->firstEvent = nullptr;
    countEvents(track, -track->eventCount);
    if (track->index != nullptr) {
        // Swapped with empty maps rather than cleared: nothing of their
        // size is kept.
        std::map<SequenceEventIndex::StartKey, SequenceEvent*>().swap(track->index->byStart);
        std::map<int32_t, SequenceEvent*>().swap(track->index->byID);
        track->index->nextOrder = 0;
    }
    if (track->eventIterator != nullptr) {
        Iterator_setBegin(track->eventIterator, nullptr);
        Iterator_begin(track->eventIterator);
    }
    return destroyed;
}

SequenceEvent* SequenceEventTrack_eventByIdent(const SequenceEventTrack* track, int32_t uniqueID) {
    const auto found = track->index->byID.find(uniqueID);
    return found == track->index->byID.end() ? nullptr : found->second;
}

SequenceEvent* SequenceEventTrack_firstEvent(const SequenceEventTrack* track) {
    return track->firstEvent;
}

void SequenceEventTrack_incIndexCounter(SequenceEventTrack* track) {
    // Wraps rather than overflowing after 2^31 additions.
    track->eventIndexCounter = static_cast<int32_t>(static_cast<uint32_t>(track->eventIndexCounter) + 1u);
}

int32_t SequenceEventTrack_indexCounter(const SequenceEventTrack* track) {
    return track->eventIndexCounter;
}

Iterator* SequenceEventTrack_eventIterator(const SequenceEventTrack* track) {
    return track->eventIterator;
}

void SequenceEventTrack_setInstrument(SequenceEventTrack* track, int32_t instrument) {
    track->instrument.store(instrument, relaxed);
}

int32_t SequenceEventTrack_instrument(const SequenceEventTrack* track) {
    return track->instrument.load(relaxed);
}

void SequenceEventTrack_setSolo(SequenceEventTrack* track, int32_t solo) {
    track->solo.store(solo, relaxed);
}

int32_t SequenceEventTrack_solo(const SequenceEventTrack* track) {
    return track->solo.load(relaxed);
}

void SequenceEventTrack_setMute(SequenceEventTrack* track, int32_t mute) {
    track->mute.store(mute, relaxed);
}

int32_t SequenceEventTrack_mute(const SequenceEventTrack* track) {
    return track->mute.load(relaxed);
}
