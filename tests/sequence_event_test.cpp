// Events built from and updated with received OSC arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sequencer/SequenceEvent.h"
#include "support/ArgumentList.h"

namespace {

// Copies the p-fields into a vector, so that one comparison covers both their number and their
// values. The copy doesn't follow later changes to the event.
std::vector<float> pfieldsOf(const SequenceEvent* event) {
    const float* pfields = SequenceEvent_pfields(event);
    return std::vector<float>(pfields, pfields + SequenceEvent_numPFields(event));
}

// Destroys the event when the scope ends. A failed ASSERT returns from the test body at once and
// would skip a destroy call at its end. A null event is skipped, which the refusal cases rely on.
struct EventGuard {
    SequenceEvent* event;
    ~EventGuard() {
        if (event != nullptr) SequenceEvent_destroy(event);
    }
};

// `index` is where the start time stands in the arguments; the duration follows it, then p4
// onwards. With index 2, the list tag, 0, 1.5, 2.0 gives start 1.5 and duration 2.0. The expected
// p-fields begin with two zeros, since p1 and p2 are not taken from the arguments, and p3 repeats
// the duration.
struct LayoutCase {
    const char* name;
    ArgumentList arguments;
    int32_t index;
    float start;
    float duration;
    std::vector<float> pfields;
};

TEST(SequenceEvent, BuildsPFieldsFromTheArgumentsAfterIndex) {
    std::vector<LayoutCase> cases = {
        {"add_event without p4", ArgumentList().add("tag").add(0).add(1.5f).add(2.0f), 2, 1.5f, 2.0f,
         {0.0f, 0.0f, 2.0f}},
        {"p4 to p8",
         ArgumentList().add("tag").add(3).add(4.0f).add(0.25f).add(60.0f).add(0.5f).add(-1.0f).add(7.0f).add(8.5f), 2,
         4.0f, 0.25f, {0.0f, 0.0f, 0.25f, 60.0f, 0.5f, -1.0f, 7.0f, 8.5f}},
        {"integers converted", ArgumentList().add("tag").add(0).add(3).add(1).add(60), 2, 3.0f, 1.0f,
         {0.0f, 0.0f, 1.0f, 60.0f}},
        {"update layout", ArgumentList().add("tag").add(0).add(9).add(0.5f).add(0.75f).add(72.0f), 3, 0.5f, 0.75f,
         {0.0f, 0.0f, 0.75f, 72.0f}},
        {"p4 may be anything numeric",
         ArgumentList().add(0.0f).add(1.0f).add(std::numeric_limits<float>::infinity()), 0, 0.0f, 1.0f,
         {0.0f, 0.0f, 1.0f, std::numeric_limits<float>::infinity()}},
    };
    for (LayoutCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        int result = 99;
        EventGuard guard{SequenceEvent_initWithAllParams(testCase.arguments.view(), testCase.index, &result)};
        ASSERT_NE(guard.event, nullptr);
        EXPECT_EQ(result, SEQUENCE_EVENT_OK);
        // A built event has no ID of its own yet; -1 stands until one is set, as a track does when
        // the event is added.
        EXPECT_EQ(SequenceEvent_uniqueID(guard.event), -1);
        EXPECT_EQ(SequenceEvent_startTime(guard.event), testCase.start);
        EXPECT_EQ(SequenceEvent_duration(guard.event), testCase.duration);
        // Exact comparison works because these values are all representable as floats, and
        // infinity equals itself.
        EXPECT_EQ(pfieldsOf(guard.event), testCase.pfields);
        EXPECT_EQ(SequenceEvent_nextEvent(guard.event), nullptr);
        EXPECT_EQ(SequenceEvent_previousEvent(guard.event), nullptr);
    }
}

// `index` means the same as in LayoutCase. `expected` is the result code that must come with the
// null event.
struct RefusalCase {
    const char* name;
    ArgumentList arguments;
    int32_t index;
    int expected;
};

// Start and duration are times: a `d` keeps its full precision there, while
// the other p-fields are values Csound gets as floats.
TEST(SequenceEvent, TimesGivenAsDoublesKeepTheirPrecision) {
    ArgumentList arguments;
    // Neither third is exactly a float, so a start or duration that passed through a float on its
    // way would fail the equality below.
    arguments.addDouble(1.0 / 3.0).addDouble(2.0 / 3.0).addDouble(0.1);
    // The result pointer is optional: a caller that doesn't need the code passes null.
    SequenceEvent* event = SequenceEvent_initWithAllParams(arguments.view(), 0, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(SequenceEvent_startTime(event), 1.0 / 3.0);
    EXPECT_EQ(SequenceEvent_duration(event), 2.0 / 3.0);
    // Slot 0 is p1, so slot 3 is p4, the third argument, narrowed to a float.
    EXPECT_EQ(SequenceEvent_pfields(event)[3], 0.1f);
    SequenceEvent_destroy(event);
}

TEST(SequenceEvent, RefusesArgumentsThatAreMissingOrNotNumbers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A list that ends too early and an index outside it on either side both count as missing.
    // Text is not parsed, so "1" is refused as a start. One bad p-field at the end refuses the
    // whole event, even though its start and duration are good.
    std::vector<RefusalCase> cases = {
        {"no duration", ArgumentList().add("tag").add(0).add(1.0f), 2, SEQUENCE_EVENT_MISSING_ARGUMENT},
        {"index past the end", ArgumentList().add("tag").add(0), 5, SEQUENCE_EVENT_MISSING_ARGUMENT},
        {"negative index", ArgumentList().add(1.0f).add(1.0f).add(1.0f), -1, SEQUENCE_EVENT_MISSING_ARGUMENT},
        {"text as start", ArgumentList().add("tag").add(0).add("1").add(1.0f), 2, SEQUENCE_EVENT_NOT_A_NUMBER},
        {"text as duration", ArgumentList().add("tag").add(0).add(1.0f).add("x"), 2, SEQUENCE_EVENT_NOT_A_NUMBER},
        {"text as last p-field", ArgumentList().add("tag").add(0).add(1.0f).add(1.0f).add(60.0f).add("x"), 2,
         SEQUENCE_EVENT_NOT_A_NUMBER},
        {"NaN start", ArgumentList().add("tag").add(0).add(nan).add(1.0f), 2, SEQUENCE_EVENT_NOT_A_NUMBER},
        {"NaN duration", ArgumentList().add("tag").add(0).add(1.0f).add(nan), 2, SEQUENCE_EVENT_NOT_A_NUMBER},
    };
    for (RefusalCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        int result = 99;
        EventGuard guard{SequenceEvent_initWithAllParams(testCase.arguments.view(), testCase.index, &result)};
        EXPECT_EQ(guard.event, nullptr);
        EXPECT_EQ(result, testCase.expected);
    }
    EXPECT_EQ(SequenceEvent_initWithAllParams(nullptr, 0, nullptr), nullptr);
}

// Gives each test a fresh event with four p-fields: instrument 3, 0, duration 2 and p4 60. An
// update therefore fits only if it brings exactly one value after its duration.
class EventUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        // This list dies with SetUp while the event lives on, so the event has to hold its own
        // copy of the numbers.
        ArgumentList made;
        made.add("tag").add(0).add(1.0f).add(2.0f).add(60.0f);
        event = SequenceEvent_initWithAllParams(made.view(), 2, nullptr);
        ASSERT_NE(event, nullptr);
        // The ID and instrument differ from what a built event starts with, -1 and 0, so an update
        // that reset either would show.
        SequenceEvent_setUniqueID(event, 4);
        SequenceEvent_setInstrument(event, 3.0f);
    }
    void TearDown() override { SequenceEvent_destroy(event); }

    // The values here are those SetUp leaves and must be changed together with it. Slot 0 is the
    // instrument set there.
    void expectUnchanged() {
        EXPECT_EQ(SequenceEvent_startTime(event), 1.0f);
        EXPECT_EQ(SequenceEvent_duration(event), 2.0f);
        EXPECT_EQ(pfieldsOf(event), (std::vector<float>{3.0f, 0.0f, 2.0f, 60.0f}));
    }

    SequenceEvent* event = nullptr;
};

TEST_F(EventUpdate, SameLayoutOverwritesStartDurationAndPFieldsOnly) {
    ArgumentList update;
    // In the update layout the start stands at index 3, after tag, track and event ID. The p4 of
    // 62 is an integer and must arrive as a float.
    update.add("tag").add(0).add(4).add(5.0f).add(0.5f).add(62);
    EXPECT_EQ(SequenceEvent_updateWithAllParams(event, update.view(), 3), SEQUENCE_EVENT_OK);
    EXPECT_EQ(SequenceEvent_startTime(event), 5.0f);
    EXPECT_EQ(SequenceEvent_duration(event), 0.5f);
    EXPECT_EQ(pfieldsOf(event), (std::vector<float>{3.0f, 0.0f, 0.5f, 62.0f}));
    EXPECT_EQ(SequenceEvent_uniqueID(event), 4);
}

TEST_F(EventUpdate, OtherPFieldCountIsRefusedWithTheMismatchLine) {
    // The event has four p-fields. With -1 the update stops after the duration and amounts to
    // three; with 1 it adds two values and amounts to five. Both directions must be refused.
    for (int extra : {-1, 1}) {
        SCOPED_TRACE(extra);
        ArgumentList update;
        update.add("tag").add(0).add(4).add(5.0f).add(0.5f);
        if (extra > 0) update.add(62.0f).add(63.0f);
        testing::internal::CaptureStdout();
        EXPECT_EQ(SequenceEvent_updateWithAllParams(event, update.view(), 3), SEQUENCE_EVENT_PFIELD_MISMATCH);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "SequenceEvent_updateWithAllParams: pfield size mismatch\n");
        expectUnchanged();
    }
}

TEST_F(EventUpdate, ANonNumberLeavesTheEventWhole) {
    ArgumentList update;
    // The new start and duration are valid and come before the text, so the event stays whole only
    // if every argument is checked before the first write. The count matches, so no mismatch line
    // is printed either.
    update.add("tag").add(0).add(4).add(5.0f).add(0.5f).add("loud");
    testing::internal::CaptureStdout();
    EXPECT_EQ(SequenceEvent_updateWithAllParams(event, update.view(), 3), SEQUENCE_EVENT_NOT_A_NUMBER);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    expectUnchanged();
}

TEST_F(EventUpdate, PlayingWritesSecondsIntoP3AndAnUpdateWritesBeatsAgain) {
    // The first number becomes p1; the second scales beats to seconds, so p3 is 2 beats * 0.5 = 1
    // second. The remaining fields are passed on unscaled.
    const MYFLT* fields = SequenceEvent_prepareScoreFields(event, 12.0f, 0.5f);
    EXPECT_EQ(fields[0], 12.0);
    EXPECT_EQ(fields[1], 0.0);
    EXPECT_EQ(fields[2], 1.0);
    EXPECT_EQ(fields[3], 60.0);
    // The call writes into the event's own p-fields. The duration is held apart from them, so the
    // length in beats is not lost by playing.
    EXPECT_EQ(SequenceEvent_pfields(event)[2], 1.0f) << "p3 holds seconds";
    EXPECT_EQ(SequenceEvent_duration(event), 2.0f) << "the duration keeps beats";

    ArgumentList update;
    update.add("tag").add(0).add(4).add(1.0f).add(3.0f).add(60.0f);
    ASSERT_EQ(SequenceEvent_updateWithAllParams(event, update.view(), 3), SEQUENCE_EVENT_OK);
    EXPECT_EQ(SequenceEvent_pfields(event)[2], 3.0f);
    EXPECT_EQ(SequenceEvent_pfields(event)[0], 12.0f) << "p1 is left as it was";
}

TEST(SequenceEvent, ScoreFieldsAreTheFloatsWidenedExactly) {
    ArgumentList made;
    made.add(0.0f).add(0.1f).add(0.3f).add(-1e30f);
    EventGuard guard{SequenceEvent_initWithAllParams(made.view(), 0, nullptr)};
    ASSERT_NE(guard.event, nullptr);
    const MYFLT* fields = SequenceEvent_prepareScoreFields(guard.event, 10.0f, 1.0f);
    // The expected value is 0.1f widened, which is not the double 0.1. The factor of 1 leaves the
    // duration as it is, so p3 can be compared exactly too.
    EXPECT_EQ(fields[2], static_cast<double>(0.1f));
    EXPECT_EQ(fields[3], static_cast<double>(0.3f));
    EXPECT_EQ(fields[4], static_cast<double>(-1e30f));
}

}  // namespace
