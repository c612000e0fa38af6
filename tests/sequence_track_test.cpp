// Tracks: playing order, event IDs, and where the play cursor stands after
// additions, removals, clears and sorts.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <random>
#include <vector>

#include "sequencer/Iterator.h"
#include "sequencer/SequenceEvent.h"
#include "sequencer/SequenceEventTrack.h"
#include "support/ArgumentList.h"

namespace {

// Stands for "no event under the cursor" where a label is expected, so no test may use it as a
// label.
constexpr float AT_END = -1000.0f;

// Every event carries a label in p4 so the tests can tell them apart.
SequenceEvent* makeEvent(float start, float label) {
    ArgumentList arguments;
    arguments.add(start).add(1.0f).add(label);
    return SequenceEvent_initWithAllParams(arguments.view(), 0, nullptr);
}

float labelOf(const SequenceEvent* event) {
    // Slot 3 holds p4, because p1 is slot 0.
    return SequenceEvent_pfields(event)[3];
}

// Each test gets an empty track. Tests step the track's own iterator by hand in place of playback,
// and they leave added events to the track: none is destroyed directly.
class TrackFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(track = SequenceEventTrack_init(), nullptr); }
    void TearDown() override { SequenceEventTrack_destroy(track); }

    // Returns the ID, which can only be read after the add because the track assigns it: 0 for the
    // first event, 1 for the next.
    int32_t add(float start, float label) {
        SequenceEvent* event = makeEvent(start, label);
        EXPECT_EQ(SequenceEventTrack_addEvent(track, event), 0);
        return SequenceEvent_uniqueID(event);
    }
    // Adds one event per start time, labelled by its start.
    void addAll(std::initializer_list<float> starts) {
        for (float start : starts) add(start, start);
    }

    // Walks the forward links only, so it shows the playing order; expectConsistentLinks covers
    // the other direction.
    std::vector<float> labels() const {
        std::vector<float> result;
        for (SequenceEvent* e = SequenceEventTrack_firstEvent(track); e != nullptr; e = SequenceEvent_nextEvent(e)) {
            result.push_back(labelOf(e));
        }
        return result;
    }
    std::vector<int32_t> ids() const {
        std::vector<int32_t> result;
        for (SequenceEvent* e = SequenceEventTrack_firstEvent(track); e != nullptr; e = SequenceEvent_nextEvent(e)) {
            result.push_back(SequenceEvent_uniqueID(e));
        }
        return result;
    }
    // The backward links must mirror the forward ones.
    void expectConsistentLinks() const {
        // Starting from null also requires that the first event has nothing before it.
        SequenceEvent* previous = nullptr;
        for (SequenceEvent* e = SequenceEventTrack_firstEvent(track); e != nullptr; e = SequenceEvent_nextEvent(e)) {
            EXPECT_EQ(SequenceEvent_previousEvent(e), previous);
            previous = e;
        }
        // The iterator keeps its own pointer to the first event. If it lagged behind the list, a
        // rewind would start from an event that is no longer first, or no longer there. On an
        // empty track both must be null.
        EXPECT_EQ(cursor()->begin, SequenceEventTrack_firstEvent(track));
    }

    Iterator* cursor() const { return SequenceEventTrack_eventIterator(track); }
    float cursorLabel() const {
        // The end is tested first, since there is no event to read a label from there.
        return Iterator_isEnd(cursor()) ? AT_END : labelOf(static_cast<SequenceEvent*>(Iterator_object(cursor())));
    }
    void play(int events) {
        for (int step = 0; step < events; ++step) Iterator_next(cursor());
    }
    // Changes the start as update_event does, leaving the track to the test.
    static void moveStartOnly(SequenceEvent* event, float start) {
        // The label is sent again because an update must bring as many p-fields as the event has.
        // Until the track is sorted or told of the move, the event may stand out of time order.
        ArgumentList update;
        update.add(start).add(1.0f).add(labelOf(event));
        ASSERT_EQ(SequenceEvent_updateWithAllParams(event, update.view(), 0), SEQUENCE_EVENT_OK);
    }
    void moveStart(int32_t id, float start) {
        SequenceEvent* event = SequenceEventTrack_eventByIdent(track, id);
        ASSERT_NE(event, nullptr);
        ArgumentList update;
        update.add(start).add(1.0f).add(labelOf(event));
        ASSERT_EQ(SequenceEvent_updateWithAllParams(event, update.view(), 0), SEQUENCE_EVENT_OK);
        // The update knows nothing of the track, so the list has to be put in order afterwards.
        // This sorts the whole track, while SequenceEventTrack_eventMoved places a single event.
        SequenceEventTrack_sort(track);
    }

    SequenceEventTrack* track = nullptr;
};

TEST_F(TrackFixture, NewTrackDefaults) {
    EXPECT_EQ(SequenceEventTrack_instrument(track), 10);
    EXPECT_EQ(SequenceEventTrack_mute(track), 0);
    EXPECT_EQ(SequenceEventTrack_solo(track), 0);
    EXPECT_EQ(SequenceEventTrack_indexCounter(track), 0);
    EXPECT_EQ(SequenceEventTrack_firstEvent(track), nullptr);
    EXPECT_TRUE(Iterator_isEnd(cursor()));
}

TEST_F(TrackFixture, EventsStandInTimeOrderAfterEarlierOnesWithTheSameStart) {
    add(2, 20);
    add(1, 10);
    add(1, 11);
    add(3, 30);
    EXPECT_EQ(labels(), (std::vector<float>{10, 11, 20, 30}));
    // IDs follow the order of adding: label 20 got 0, 10 got 1, 11 got 2 and 30 got 3. Read in
    // playing order, that gives 1, 2, 0, 3.
    EXPECT_EQ(ids(), (std::vector<int32_t>{1, 2, 0, 3}));
    expectConsistentLinks();
    EXPECT_EQ(SequenceEventTrack_eventByIdent(track, 2), SequenceEvent_nextEvent(SequenceEventTrack_firstEvent(track)));
    EXPECT_EQ(SequenceEventTrack_eventByIdent(track, 7), nullptr);
}

TEST_F(TrackFixture, AddedEventTakesTheTrackInstrumentAsP1) {
    SequenceEventTrack_setInstrument(track, 42);
    add(0, 1);
    // makeEvent leaves p1 at 0, so the 42 can only have been written when the event was added.
    EXPECT_EQ(SequenceEvent_pfields(SequenceEventTrack_firstEvent(track))[0], 42.0f);
}

TEST_F(TrackFixture, IDsKeepCountingAfterAClear) {
    addAll({1, 2, 3});
    EXPECT_EQ(SequenceEventTrack_removeAllEvents(track), 3);
    EXPECT_EQ(SequenceEventTrack_firstEvent(track), nullptr);
    EXPECT_TRUE(Iterator_isEnd(cursor()));
    // The cleared events had IDs 0, 1 and 2. The next one is 3, so an ID remembered from before
    // the clear can't name a new event.
    EXPECT_EQ(add(0, 0), 3);
    EXPECT_EQ(cursorLabel(), 0) << "the first event of an empty track is the cursor's";
    EXPECT_EQ(SequenceEventTrack_removeAllEvents(track), 1);
    EXPECT_EQ(SequenceEventTrack_removeAllEvents(track), 0);
}

TEST_F(TrackFixture, ResetClearsEventsFlagsAndCounter) {
    addAll({1, 2});
    SequenceEventTrack_setMute(track, 1);
    SequenceEventTrack_setSolo(track, 1);
    SequenceEventTrack_setInstrument(track, 5);
    SequenceEventTrack_reset(track);
    EXPECT_EQ(SequenceEventTrack_firstEvent(track), nullptr);
    EXPECT_EQ(SequenceEventTrack_mute(track), 0);
    EXPECT_EQ(SequenceEventTrack_solo(track), 0);
    // Unlike a clear, a reset starts the IDs again at 0.
    EXPECT_EQ(add(0, 0), 0);
}

TEST_F(TrackFixture, EventAddedBehindTheCursorWaitsForTheNextPass) {
    addAll({1, 2, 5});
    // Two steps pass events 1 and 2 and leave the cursor on 5. What is inserted before that event
    // has been missed; what comes after it is still reached.
    play(2);
    ASSERT_EQ(cursorLabel(), 5);
    add(4, 4);
    EXPECT_EQ(labels(), (std::vector<float>{1, 2, 4, 5}));
    EXPECT_EQ(cursorLabel(), 5) << "4 is not played in this pass";
    add(6, 6);
    EXPECT_EQ(cursorLabel(), 5);
    play(1);
    EXPECT_EQ(cursorLabel(), 6) << "6 is still ahead";
    expectConsistentLinks();
}

TEST_F(TrackFixture, CursorThatRanOutPicksUpOnlyAnEventAppendedAtTheEnd) {
    addAll({1, 2, 5});
    play(3);
    ASSERT_TRUE(Iterator_isEnd(cursor()));
    add(3, 3);
    EXPECT_TRUE(Iterator_isEnd(cursor())) << "lands before 5: not in this pass";
    // An equal start goes behind those already there, so this event lands after the first 5 and
    // becomes the last. The cursor at the end takes it up for that reason, whatever its start.
    add(5, 55);
    EXPECT_EQ(cursorLabel(), 55) << "lands last: played although its start has passed";
    expectConsistentLinks();
}

TEST_F(TrackFixture, CursorOnTheFirstEventFollowsANewFirstEvent) {
    addAll({2, 3});
    ASSERT_EQ(cursorLabel(), 2);
    // A cursor still on the first event counts as a pass that has not begun, so the new first
    // event takes it over. After one step the pass has begun, and the event at 0.5 goes in front
    // without moving the cursor.
    add(1, 1);
    EXPECT_EQ(cursorLabel(), 1);
    play(1);
    add(0.5f, 0.5f);
    EXPECT_EQ(cursorLabel(), 2) << "a started pass keeps its event";
    expectConsistentLinks();
}

TEST_F(TrackFixture, RemovingEvents) {
    int32_t first = add(1, 1);
    int32_t second = add(2, 2);
    int32_t third = add(3, 3);
    play(1);
    ASSERT_EQ(cursorLabel(), 2);
    // The cursor stands on the event being removed, so it has to move on before that event is
    // gone.
    EXPECT_EQ(SequenceEventTrack_removeEventByID(track, second), 0);
    EXPECT_EQ(cursorLabel(), 3) << "the cursor moves on to the following event";
    // An unknown ID also returns 0, so the return value doesn't tell whether an event was removed.
    EXPECT_EQ(SequenceEventTrack_removeEventByID(track, 99), 0);
    EXPECT_EQ(labels(), (std::vector<float>{1, 3}));
    EXPECT_EQ(SequenceEventTrack_removeEventByID(track, first), 0);
    EXPECT_EQ(cursorLabel(), 3);
    expectConsistentLinks();
    // The cursor's event has no successor here, so the cursor goes to the end.
    EXPECT_EQ(SequenceEventTrack_removeEventByID(track, third), 0);
    EXPECT_EQ(SequenceEventTrack_firstEvent(track), nullptr);
    EXPECT_TRUE(Iterator_isEnd(cursor()));
    EXPECT_EQ(add(4, 4), 3);
    EXPECT_EQ(cursorLabel(), 4);
}

TEST_F(TrackFixture, RemovingTheFirstEventUnderTheCursorKeepsTheCursorOnTheNewFirst) {
    int32_t first = add(1, 1);
    add(2, 2);
    // The iterator's begin and its current object both point at the removed event, so both must
    // move to the new first.
    SequenceEventTrack_removeEventByID(track, first);
    EXPECT_EQ(cursorLabel(), 2);
    EXPECT_TRUE(Iterator_isBegin(cursor()));
}

TEST_F(TrackFixture, NegativeStartGoesInTimeOrderLikeAnyOther) {
    addAll({0, 1, 2});
    add(-1, -1);
    EXPECT_EQ(labels(), (std::vector<float>{-1, 0, 1, 2}));
    EXPECT_EQ(cursorLabel(), -1) << "a cursor on the first event goes to the new first";
    add(-0.5f, -0.5f);
    EXPECT_EQ(labels(), (std::vector<float>{-1, -0.5f, 0, 1, 2}));
    SequenceEventTrack_sort(track);
    EXPECT_EQ(labels(), (std::vector<float>{-1, -0.5f, 0, 1, 2}));
    expectConsistentLinks();
}

// Edits find their place through the track's index: a long track built in
// any order, then edited (moves, removals) at random, stays in the order a
// stable sort gives, with every ID found and the links consistent.
TEST_F(TrackFixture, IndexedEditsKeepTimeOrderOverManyRandomEdits) {
    // The fixed seed repeats the same edits on each run, so a failure can be reproduced.
    std::mt19937 random(11);
    // Divided by 4 below, these are 73 starts from -2 to 16 in quarter beats, which floats hold
    // exactly. With 2000 events that makes about 27 per start, so ties are common.
    std::uniform_int_distribution<int> beat(-8, 64);
    std::vector<int32_t> present;
    for (int k = 0; k < 2000; ++k) present.push_back(add(static_cast<float>(beat(random)) / 4.0f, static_cast<float>(k)));
    for (int k = 0; k < 3000; ++k) {
        const size_t pick = std::uniform_int_distribution<size_t>(0, present.size() - 1)(random);
        // One edit in three removes: 1000 of the 3000, which leaves 1000 events. The list of IDs
        // therefore never runs empty, which the subtraction in the pick above depends on.
        if (k % 3 == 0) {
            EXPECT_EQ(SequenceEventTrack_removeEventByID(track, present[pick]), 0);
            present.erase(present.begin() + static_cast<std::ptrdiff_t>(pick));
        } else {
            SequenceEvent* event = SequenceEventTrack_eventByIdent(track, present[pick]);
            ASSERT_NE(event, nullptr);
            // The old start must be read before the update overwrites it, because eventMoved is
            // given it as well.
            const double before = SequenceEvent_startTime(event);
            moveStartOnly(event, static_cast<float>(beat(random)) / 4.0f);
            SequenceEventTrack_eventMoved(track, event, before);
        }
    }
    EXPECT_EQ(SequenceEventTrack_eventCount(track), static_cast<int32_t>(present.size()));
    // Lies below the earliest possible start, -2, so the first event always passes.
    double previous = -1e9;
    int32_t count = 0;
    for (SequenceEvent* e = SequenceEventTrack_firstEvent(track); e != nullptr; e = SequenceEvent_nextEvent(e)) {
        EXPECT_LE(previous, SequenceEvent_startTime(e));
        previous = SequenceEvent_startTime(e);
        ++count;
    }
    EXPECT_EQ(count, static_cast<int32_t>(present.size()));
    for (int32_t id : present) EXPECT_NE(SequenceEventTrack_eventByIdent(track, id), nullptr);
    expectConsistentLinks();
    // The first event at or after a beat, as the audio thread looks it up.
    for (double at : {-3.0, 0.0, 5.25, 100.0}) {
        SequenceEvent* found = SequenceEventTrack_firstEventFrom(track, at);
        // A plain walk gives the answer to compare with. The beats include one before all events,
        // where both give the first event, and one after the latest possible start, 16, where both
        // give null.
        SequenceEvent* walked = SequenceEventTrack_firstEvent(track);
        while (walked != nullptr && SequenceEvent_startTime(walked) < at) walked = SequenceEvent_nextEvent(walked);
        EXPECT_EQ(found, walked) << at;
    }
}

TEST_F(TrackFixture, AMovedEventGoesAfterThoseAtItsNewStartAndKeepsTheCursor) {
    addAll({1, 2, 3});
    const int32_t moved = add(0.5f, 9);
    // The event at 0.5 became first and took the cursor, so one step brings the cursor to label 1.
    play(1);
    ASSERT_EQ(cursorLabel(), 1);
    SequenceEvent* event = SequenceEventTrack_eventByIdent(track, moved);
    moveStartOnly(event, 2.0f);
    // The last argument is the start the event had before the update. The event goes behind the
    // one already at 2, and the cursor stays on its event although that one is now first.
    SequenceEventTrack_eventMoved(track, event, 0.5);
    EXPECT_EQ(labels(), (std::vector<float>{1, 2, 9, 3}));
    EXPECT_EQ(cursorLabel(), 1);
    expectConsistentLinks();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TRACK_TEST_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The query has a line of its own because a compiler without __has_feature could not parse it,
// even behind a defined() test in the same condition.
#define TRACK_TEST_SANITIZER 1
#endif
#endif

#ifdef TRACK_TEST_SANITIZER
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// What the process holds: under a sanitizer the bytes its allocator has
// handed out and not had back (its quarantine keeps the pages); otherwise
// the resident memory, once freed memory has been given back to the system
// as the server does after a large clear.
long heldKiB() {
#ifdef TRACK_TEST_SANITIZER
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    malloc_trim(0);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // A match at position 0 means the line begins with "VmRSS:", six characters long.
        // std::stol skips the blanks after it and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
#endif
}

// A cleared track keeps nothing of its events, nor of its index: the
// process is about as large as before the track was filled. The margin is
// wide: the events take over 50 MB, a quarter of that may stay.
TEST_F(TrackFixture, ClearingALargeTrackGivesItsMemoryBack) {
    const long before = heldKiB();
    ArgumentList arguments;
    arguments.add(0.0f).add(1.0f);
    // These 16 values become p4 to p19 and give each event some weight.
    for (int k = 0; k < 16; ++k) arguments.add(static_cast<float>(k));
    constexpr int EVENTS = 200000;
    for (int k = 0; k < EVENTS; ++k) {
        SequenceEvent* event = SequenceEvent_initWithAllParams(arguments.view(), 0, nullptr);
        ASSERT_NE(event, nullptr);
        // Set directly in the event, and before the add, since the track places an event by its
        // start. The starts run from 0 to 976 over and over, about 205 events to each, so after
        // the first round new events go in among earlier ones instead of at the end.
        event->startTime = static_cast<double>(k % 977);
        ASSERT_EQ(SequenceEventTrack_addEvent(track, event), 0);
    }
    const long filled = heldKiB();
    // Makes the check below meaningful: if the memory could not be read, both readings would be -1
    // and their difference of 0 would fail here.
    ASSERT_GT(filled - before, 50 * 1024) << "the events should take over 50 MB";
    EXPECT_EQ(SequenceEventTrack_removeAllEvents(track), EVENTS);
    const long cleared = heldKiB();
    EXPECT_LT(cleared - before, (filled - before) / 4) << before << " " << filled << " " << cleared;
}

TEST_F(TrackFixture, SortKeepsTheCursorOnItsEvent) {
    addAll({1, 2, 3, 4});
    play(1);
    // The event under the cursor moves past later ones: they are skipped.
    moveStart(1, 3.5f);
    // ID 1 is label 2. It moves from 2 to 3.5, between 3 and 4, and takes the cursor along, so
    // label 3 now lies behind the cursor and the next step goes to 4.
    EXPECT_EQ(labels(), (std::vector<float>{1, 3, 2, 4}));
    EXPECT_EQ(cursorLabel(), 2);
    play(1);
    ASSERT_EQ(cursorLabel(), 4);
    // ...and past played ones the other way: they come round again.
    moveStart(3, 0.5f);
    // ID 3 is label 4, under the cursor. At 0.5 it becomes the first event, so the step after it
    // reaches label 1, which this pass has already played.
    EXPECT_EQ(labels(), (std::vector<float>{4, 1, 3, 2}));
    EXPECT_EQ(cursorLabel(), 4);
    play(1);
    EXPECT_EQ(cursorLabel(), 1);
    expectConsistentLinks();
}

TEST_F(TrackFixture, SortIsStableAndMatchesAStableSortOfAnyOrder) {
    std::mt19937 random(7);
    // Halved below, this gives 16 different starts from -1.5 to 6. The 400 events share them,
    // about 25 to each, so a sort that reordered ties would be caught.
    std::uniform_int_distribution<int> startOf(-3, 12);
    // Mirrors one event of the track. The position in `entries` equals the event's ID, because a
    // fresh track counts from 0 and both are filled in the same order.
    struct Entry {
        float start;
        float label;
    };
    std::vector<Entry> entries;
    for (int label = 0; label < 400; ++label) {
        entries.push_back({static_cast<float>(startOf(random)) * 0.5f, static_cast<float>(label)});
        add(0, static_cast<float>(label));  // all at 0 first, in label order
    }
    for (int32_t id = 0; id < 400; ++id) {
        SequenceEvent* event = SequenceEventTrack_eventByIdent(track, id);
        ArgumentList update;
        update.add(entries[id].start).add(1.0f).add(entries[id].label);
        ASSERT_EQ(SequenceEvent_updateWithAllParams(event, update.view(), 0), SEQUENCE_EVENT_OK);
    }
    // Runs once, after all starts have changed, so it meets a list in no particular order.
    SequenceEventTrack_sort(track);
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
    std::vector<float> expected;
    for (const Entry& entry : entries) expected.push_back(entry.label);
    EXPECT_EQ(labels(), expected);
    expectConsistentLinks();
}

TEST(Iterator, StepsToTheEndMarkerAndStaysThere) {
    Iterator* iterator = Iterator_init();
    ASSERT_NE(iterator, nullptr);
    EXPECT_TRUE(Iterator_isEnd(iterator));
    // Without elements the begin and the current object are both null, so a new iterator is at its
    // begin and at its end together.
    EXPECT_TRUE(Iterator_isBegin(iterator));
    int elements[3] = {};
    // The step function reads the element it is given and returns null after the one holding 2,
    // which ends the walk. The values must be in place before the first step.
    Iterator_setNext(iterator, [](void* element) -> void* {
        int* value = static_cast<int*>(element);
        return *value == 2 ? nullptr : value + 1;
    });
    elements[1] = 1;
    elements[2] = 2;
    Iterator_setBegin(iterator, &elements[0]);
    EXPECT_TRUE(Iterator_isEnd(iterator)) << "setBegin alone does not move the cursor";
    Iterator_begin(iterator);
    EXPECT_TRUE(Iterator_isBegin(iterator));
    Iterator_next(iterator);
    Iterator_next(iterator);
    EXPECT_EQ(Iterator_object(iterator), &elements[2]);
    Iterator_next(iterator);
    EXPECT_TRUE(Iterator_isEnd(iterator));
    // A step from the end must not call the step function, which would read through a null
    // pointer.
    Iterator_next(iterator);
    EXPECT_TRUE(Iterator_isEnd(iterator));
    // Puts the cursor back on an element that has a successor, so reaching the end next can only
    // be due to the missing step function.
    Iterator_setObject(iterator, &elements[1]);
    Iterator_setNext(iterator, nullptr);
    Iterator_next(iterator);
    EXPECT_TRUE(Iterator_isEnd(iterator)) << "without a step function a walk still ends";
    Iterator_destroy(iterator);
}

}  // namespace
