#include "sequencer/SequenceEventTrack.h"

#include <new>

#include "sequencer/Iterator.h"
#include "sequencer/SequenceEvent.h"
#include "support/output.h"

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

void* stepToNextEvent(void* event) {
    return SequenceEvent_nextEvent(static_cast<SequenceEvent*>(event));
}

SequenceEvent* cursorEvent(const SequenceEventTrack* track) {
    return static_cast<SequenceEvent*>(Iterator_object(track->eventIterator));
}

SequenceEvent* lastEvent(const SequenceEventTrack* track) {
    SequenceEvent* last = track->firstEvent;
    while (last != nullptr && last->nextEvent != nullptr) last = last->nextEvent;
    return last;
}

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

// The first event the new one goes before: the first whose start is above
// the new start while the event before it starts at or below it (0 standing
// in before the first event). Null when the new event goes last, which is
// also where a negative start lands in a track that starts at 0 or later.
SequenceEvent* insertionPoint(const SequenceEventTrack* track, double start) {
    double previousStart = 0.0;
    for (SequenceEvent* event = track->firstEvent; event != nullptr; event = event->nextEvent) {
        if (start >= previousStart && start < event->startTime) return event;
        previousStart = event->startTime;
    }
    return nullptr;
}

void unlink(SequenceEventTrack* track, SequenceEvent* event) {
    if (event->previousEvent == nullptr) {
        track->firstEvent = event->nextEvent;
    } else {
        event->previousEvent->nextEvent = event->nextEvent;
    }
    if (event->nextEvent != nullptr) event->nextEvent->previousEvent = event->previousEvent;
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

size_t eventCount(const SequenceEventTrack* track) {
    size_t count = 0;
    for (SequenceEvent* event = track->firstEvent; event != nullptr; event = event->nextEvent) ++count;
    return count;
}

// A stable bottom-up merge sort over the forward links: the same order as
// exchanging neighbours until none is out of order, in n log n steps even
// when a client has built a long track in reverse.
void sortByStartTime(SequenceEventTrack* track) {
    size_t count = eventCount(track);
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

}  // namespace

SequenceEventTrack* SequenceEventTrack_init() {
    auto* track = new (std::nothrow) SequenceEventTrack{};
    if (track == nullptr) {
        output(1, "out of memory\n");
        return nullptr;
    }
    track->eventIterator = Iterator_init();
    if (track->eventIterator == nullptr) {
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
    SequenceEvent_setUniqueID(event, track->eventIndexCounter);
    SequenceEventTrack_incIndexCounter(track);
    SequenceEvent_setInstrument(event, static_cast<float>(SequenceEventTrack_instrument(track)));
    if (track->firstEvent == nullptr) {
        event->previousEvent = nullptr;
        event->nextEvent = nullptr;
        track->firstEvent = event;
    } else if (SequenceEvent* successor = insertionPoint(track, event->startTime); successor != nullptr) {
        insertBefore(track, event, successor);
    } else {
        appendAfter(event, lastEvent(track));
        // A cursor that had run out picks the new last event up, even when its
        // start has already passed.
        if (track->eventIterator != nullptr && Iterator_isEnd(track->eventIterator)) {
            Iterator_setObject(track->eventIterator, event);
        }
    }
    SequenceEventTrack_updateIterator(track);
    return 0;
}

void SequenceEventTrack_sort(SequenceEventTrack* track) {
    sortByStartTime(track);
    SequenceEventTrack_updateIterator(track);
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
    unlink(track, event);
    if (track->eventIterator != nullptr && cursorEvent(track) == event) {
        Iterator_setObject(track->eventIterator, event->nextEvent);
    }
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
    if (track->eventIterator != nullptr) {
        Iterator_setBegin(track->eventIterator, nullptr);
        Iterator_begin(track->eventIterator);
    }
    return destroyed;
}

SequenceEvent* SequenceEventTrack_eventByIdent(const SequenceEventTrack* track, int32_t uniqueID) {
    for (SequenceEvent* event = track->firstEvent; event != nullptr; event = event->nextEvent) {
        if (SequenceEvent_uniqueID(event) == uniqueID) return event;
    }
    return nullptr;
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
