// The sequencer and its transport, observed through the seam that carries
// played events to the engine: which events go out in which period, with
// which p-fields, under loop, jump, solo, mute, pause and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "sequencer/Iterator.h"
#include "sequencer/NetworkSequencer.h"
#include "sequencer/SequenceEvent.h"
#include "sequencer/SequenceEventTrack.h"
#include "sequencer/SequenceTransport.h"
#include "support/ArgumentList.h"
#include "support/WorkLimits.h"

namespace {

// 48000 Hz, 3000 frames at 120 beats per minute: exactly 1/8 beat a period,
// so positions stay exact in binary and each period is easy to name.
constexpr int32_t SAMPLE_RATE = 48000;
constexpr int32_t FRAMES = 3000;
// 3000 / 48000 is 0.0625 seconds, and 120 beats per minute is two beats a second, hence 0.125. The
// value holds only at the fixture's tempo, so tests that set another tempo work out their own
// advance.
constexpr float BEATS_PER_PERIOD = 0.125f;

// One event as it reached the seam. The fields are p1 onward: fields[0] is the instrument,
// fields[1] the delay in seconds, fields[2] the duration in seconds and fields[3] the label given
// by addEvent.
struct Played {
    int period;
    CSOUND* engine;
    char type;
    std::vector<double> fields;
};

// The sequencer knows nothing of period numbers. The test keeps `period` up to date, and record()
// stamps it on each event that goes out.
struct Recorder {
    std::vector<Played> played;
    int period = 0;
};

// The p-fields are copied into a vector, because the pointer is only relied on during the call.
// The context is the Recorder that SetUp registered with this function.
int record(void* context, CSOUND* engine, char type, const MYFLT* pfields, long numPFields) {
    auto* recorder = static_cast<Recorder*>(context);
    recorder->played.push_back({recorder->period, engine, type, std::vector<double>(pfields, pfields + numPFields)});
    return 0;
}

// Each test gets a sequencer whose events go to `recorder` instead of an engine. Tests add tracks
// and events, change the transport, then step with period() and compare the labels sent. Tests
// that loop over cases call TearDown and SetUp themselves to start again, and must clear the
// recorder too, since SetUp does not.
class SequencerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(sequencer = NetworkSequencer_init(), nullptr);
        NetworkSequencer_setScoreEventFunction(sequencer, record, &recorder);
        // The default tempo is 60. At 120 a beat lasts half a second, so a duration sent in beats
        // by mistake would show up as a wrong p3.
        NetworkSequencer_setTempo(sequencer, 120.0f);
    }
    void TearDown() override { NetworkSequencer_destroy(sequencer); }

    SequenceTransport* transport() const { return NetworkSequencer_transport(sequencer); }

    SequenceEventTrack* addTrack(int32_t instrument) {
        SequenceEventTrack* track = NetworkSequencer_addTrack(sequencer);
        EXPECT_NE(track, nullptr);
        SequenceEventTrack_setInstrument(track, instrument);
        return track;
    }
    // The label goes into p4 so each played event can be told apart.
    void addEvent(SequenceEventTrack* track, float start, float label, float duration = 1.0f) {
        // The values follow the order of a client's message: a tag, the track's ident, then start,
        // duration and label. The last three belong to the event, and the label comes out as
        // fields[3].
        ArgumentList arguments;
        arguments.add("tag").add(SequenceEventTrack_ident(track)).add(start).add(duration).add(label);
        SequenceEvent* event = SequenceEvent_initWithAllParams(arguments.view(), 2, nullptr);
        ASSERT_NE(event, nullptr);
        SequenceEventTrack_addEvent(track, event);
    }

    // One audio period as the performance loop runs it: the sequencer
    // performs only while its transport plays.
    void period() {
        if (SequenceTransport_isPlaying(transport())) {
            NetworkSequencer_perform(sequencer, engine, SAMPLE_RATE, FRAMES);
        }
        // The number goes up after performing, so events carry the index of the period they went
        // out in. It also goes up while paused, when nothing is performed.
        recorder.period += 1;
    }
    void periods(int count) {
        for (int step = 0; step < count; ++step) period();
    }
    // Labels played in the given period, in the order they went out.
    std::vector<double> labelsIn(int periodIndex) const {
        std::vector<double> labels;
        for (const Played& played : recorder.played) {
            // A played event with fewer than four fields makes at() throw, so a short event fails
            // the test instead of being read past its end.
            if (played.period == periodIndex) labels.push_back(played.fields.at(3));
        }
        return labels;
    }
    std::vector<double> labelsInNextPeriod() {
        // period() raises the counter, so the index has to be taken first.
        int index = recorder.period;
        period();
        return labelsIn(index);
    }
    float position() const { return SequenceTransport_currentBeat(transport()); }

    NetworkSequencer* sequencer = nullptr;
    Recorder recorder;
    int engineStandIn = 0;
    // Only the address matters: record() stores the pointer and a test compares it. Nothing may
    // read a CSOUND through it, so the recording function must be in place whenever events are due
    // with this engine.
    CSOUND* engine = reinterpret_cast<CSOUND*>(&engineStandIn);
};

using Labels = std::vector<double>;

TEST_F(SequencerFixture, NewSequencerDefaults) {
    // The fixture has already changed the tempo of its own sequencer, so the defaults are read
    // from a new one.
    NetworkSequencer* fresh = NetworkSequencer_init();
    ASSERT_NE(fresh, nullptr);
    SequenceTransport* t = NetworkSequencer_transport(fresh);
    EXPECT_EQ(NetworkSequencer_tempo(fresh), 60.0f);
    EXPECT_EQ(SequenceTransport_currentBeat(t), 0.0f);
    EXPECT_EQ(SequenceTransport_elapsedBeats(t), 0.0f);
    EXPECT_EQ(SequenceTransport_start(t), 0.0f);
    EXPECT_EQ(SequenceTransport_end(t), 4.0f);
    EXPECT_EQ(SequenceTransport_isLooping(t), 0);
    EXPECT_EQ(SequenceTransport_isPlaying(t), 0);
    EXPECT_EQ(NetworkSequencer_syncMode(fresh), 0);
    EXPECT_EQ(NetworkSequencer_soloCount(fresh), 0);
    EXPECT_EQ(NetworkSequencer_firstTrack(fresh), nullptr);
    NetworkSequencer_destroy(fresh);
}

TEST_F(SequencerFixture, TempoIsClampedToThirtyAndTwoHundredForty) {
    const float infinity = std::numeric_limits<float>::infinity();
    // The order of the rows matters. The NaN row expects 240 only because the infinity row just
    // before it left that tempo in force.
    const std::vector<std::pair<float, float>> cases = {
        {20.0f, 30.0f}, {300.0f, 240.0f}, {30.0f, 30.0f}, {240.0f, 240.0f}, {97.5f, 97.5f},
        {-infinity, 30.0f}, {infinity, 240.0f}, {std::nanf(""), 240.0f} /* NaN keeps the previous */};
    for (auto [given, stored] : cases) {
        SCOPED_TRACE(given);
        NetworkSequencer_setTempo(sequencer, given);
        EXPECT_EQ(NetworkSequencer_tempo(sequencer), stored);
    }
}

TEST_F(SequencerFixture, LoopPointsAreStartAndLength) {
    NetworkSequencer_setCurrentBeat(sequencer, 1.0f);
    // The second number is a length, so the end is 2 + 4 = 6. Position 1 lies before the new start
    // and is not pulled into the loop.
    EXPECT_EQ(NetworkSequencer_setLoopPoints(sequencer, 2.0f, 4.0f), 0);
    EXPECT_EQ(SequenceTransport_start(transport()), 2.0f);
    EXPECT_EQ(SequenceTransport_end(transport()), 6.0f);
    EXPECT_EQ(position(), 1.0f) << "the position stays";

    // A loop of no length would replay its start every period, and a NaN or
    // infinite point would leave the sequencer silent: each is refused.
    const float nan = std::nanf("");
    const float infinity = std::numeric_limits<float>::infinity();
    const std::vector<std::pair<float, float>> refused = {
        {2.0f, 0.0f}, {2.0f, -1.0f}, {2.0f, -0.0f}, {nan, 1.0f}, {1.0f, nan},
        {infinity, 1.0f}, {1.0f, infinity}, {-infinity, 1.0f}};
    for (auto [start, length] : refused) {
        SCOPED_TRACE(testing::Message() << start << " " << length);
        // A refusal must leave both ends as they were. Storing a valid start before rejecting its
        // length would move the start to 1 in the row {1, NaN}.
        EXPECT_EQ(NetworkSequencer_setLoopPoints(sequencer, start, length), -1);
        EXPECT_EQ(SequenceTransport_start(transport()), 2.0f);
        EXPECT_EQ(SequenceTransport_end(transport()), 6.0f);
    }
    // A NaN position is ignored in the same way, and the sequencer stays at beat 1.
    NetworkSequencer_setCurrentBeat(sequencer, nan);
    EXPECT_EQ(position(), 1.0f);
}

TEST_F(SequencerFixture, PlayedEventCarriesInstrumentZeroDelayAndSeconds) {
    SequenceEventTrack* track = addTrack(7);
    addEvent(track, 0.0f, 60.0f, 1.0f);
    NetworkSequencer_play(sequencer);
    period();
    ASSERT_EQ(recorder.played.size(), 1u);
    const Played& played = recorder.played[0];
    EXPECT_EQ(played.engine, engine);
    EXPECT_EQ(played.type, 'i');
    // One beat at 120 beats per minute is 0.5 seconds. The delay is 0 because the event starts
    // exactly where the period does.
    EXPECT_EQ(played.fields, (std::vector<double>{7.0, 0.0, 0.5, 60.0}));
    // The change to seconds is made on what is sent. If it were written back, the stored duration
    // would shrink each time a loop replayed the event.
    SequenceEvent* event = SequenceEventTrack_firstEvent(track);
    EXPECT_EQ(SequenceEvent_duration(event), 1.0f) << "the event keeps its beats";
    EXPECT_EQ(position(), BEATS_PER_PERIOD);
    EXPECT_EQ(SequenceTransport_elapsedBeats(transport()), BEATS_PER_PERIOD);
}

TEST_F(SequencerFixture, AdvanceFollowsTempoRateAndFrames) {
    // The advance is frames / rate * tempo / 60. For the third row that is 0.0625 seconds at four
    // beats a second, or 0.25 beat. With a rate of 0 there is nothing to divide by, so the
    // position must stay a finite 0.
    struct AdvanceCase {
        float tempo;
        int32_t rate;
        int32_t frames;
        float beats;
    };
    const std::vector<AdvanceCase> cases = {
        {120.0f, 44100, 512, 512.0f / (44100.0f * 0.5f)},  // about 0.02322
        {60.0f, 100, 2, 0.02f},
        {240.0f, 48000, 3000, 0.25f},
        {60.0f, 0, 512, 0.0f},  // no rate: the position holds
    };
    for (const AdvanceCase& testCase : cases) {
        SCOPED_TRACE(testCase.tempo);
        NetworkSequencer_setCurrentBeat(sequencer, 0.0f);
        NetworkSequencer_setTempo(sequencer, testCase.tempo);
        // This calls perform directly, with no play before it: performing advances the position
        // whatever the playing flag says. Checking the flag is the caller's task, as period()
        // does.
        NetworkSequencer_perform(sequencer, engine, testCase.rate, testCase.frames);
        EXPECT_FLOAT_EQ(position(), testCase.beats);
    }
}

TEST_F(SequencerFixture, LoopWrapPlaysTheRestOfThePassAndCarriesTheOvershootOver) {
    SequenceEventTrack* track = addTrack(1);
    addEvent(track, 0.0f, 0.0f);
    addEvent(track, 0.1f, 0.1f);
    addEvent(track, 3.995f, 3.995f);
    // Putting an event on the end itself checks that the end is exclusive. If it were played as
    // well, beat 4 and beat 0 would sound together at each wrap.
    addEvent(track, 4.0f, 4.0f);  // the loop end is the loop start: never played while looping
    NetworkSequencer_setLoopEnabled(sequencer, 1);
    NetworkSequencer_setCurrentBeat(sequencer, 3.99f);
    NetworkSequencer_play(sequencer);
    // The period runs from 3.99 to 4.115 and so crosses the end. The event at 3.995 has to go out
    // before the wrap, as no later period of this pass will reach it. The remaining 0.115 becomes
    // the new position.
    EXPECT_EQ(labelsInNextPeriod(), Labels{3.995f});
    EXPECT_NEAR(position(), 3.99 + BEATS_PER_PERIOD - 4.0, 1e-6);
    // The position is now 0.115, so the events at 0 and 0.1 are both behind it and go out
    // together.
    EXPECT_EQ(labelsInNextPeriod(), (Labels{0.0, 0.1f}));
}

// Events close to the loop end, at tempos and periods that no pass divides:
// in both timings each plays once per pass, and sounds within one period of
// its place on the beat grid (the exact timing: within a frame), however many
// passes have gone by.
TEST_F(SequencerFixture, EveryEventOfTheLoopPlaysOncePerPassAndKeepsToTheGrid) {
    struct GridCase {
        int32_t timingMode;
        float tempo;
        int32_t rate;
        int32_t frames;
        float loopStart;
        float loopLength;
    };
    const std::vector<GridCase> cases = {
        {0, 120.0f, 44100, 2000, 0.0f, 4.0f}, {1, 120.0f, 44100, 2000, 0.0f, 4.0f},
        {0, 97.0f, 48000, 256, 1.0f, 2.5f},   {1, 97.0f, 48000, 256, 1.0f, 2.5f},
        {0, 240.0f, 44100, 8192, 0.0f, 0.6f} /* a loop shorter than a period */,
    };
    // The starts are out of order on purpose, so the track has to sort them. Each case keeps only
    // those inside its loop: the loop from 1.0 to 3.5 keeps 1.0, 2.2 and 3.49.
    const std::vector<float> starts = {0.0f, 0.5f, 3.995f, 3.999f, 1.0f, 2.2f, 3.49f, 0.7f};
    constexpr int PASSES = 10;
    for (const GridCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.timingMode << ", " << c.tempo << " bpm, " << c.frames);
        // A fresh sequencer and an empty recorder keep the tracks and plays of one case out of the
        // next.
        TearDown();
        recorder = Recorder{};
        SetUp();
        SequenceEventTrack* track = addTrack(1);
        std::vector<float> inLoop;
        for (float start : starts) {
            if (start < c.loopStart || start >= c.loopStart + c.loopLength) continue;
            addEvent(track, start, start);
            inLoop.push_back(start);
        }
        NetworkSequencer_setTimingMode(sequencer, c.timingMode);
        NetworkSequencer_setTempo(sequencer, c.tempo);
        ASSERT_EQ(NetworkSequencer_setLoopPoints(sequencer, c.loopStart, c.loopLength), 0);
        NetworkSequencer_setLoopEnabled(sequencer, 1);
        NetworkSequencer_setCurrentBeat(sequencer, c.loopStart);
        NetworkSequencer_play(sequencer);
        // In the first case a beat is 22050 frames and a pass 88200, so ten passes take 441
        // periods of 2000 frames. In the last case a pass is 6615 frames, shorter than the 8192 of
        // one period, so a period can wrap more than once.
        const double framesPerBeat = c.rate * 60.0 / c.tempo;
        const double framesPerPass = c.loopLength * framesPerBeat;
        const int periodCount = static_cast<int>(PASSES * framesPerPass / c.frames);
        for (int index = 0; index < periodCount; ++index) {
            // The loop calls perform itself, not period(), so it has to set the period number that
            // record() stores.
            recorder.period = index;
            NetworkSequencer_perform(sequencer, engine, c.rate, c.frames);
        }
        std::map<double, int> plays;
        for (const Played& played : recorder.played) {
            const double label = played.fields.at(3);
            // The onset in frames is the start of the period plus the p2 delay, which is in
            // seconds and so is multiplied by the rate.
            const double onset = static_cast<double>(played.period) * c.frames + played.fields.at(1) * c.rate;
            // plays[label] starts at 0 and counts earlier soundings, so it serves as the pass
            // number. In the first case the third sounding of 0.5 belongs at 2 * 88200 + 0.5 *
            // 22050 = 187425. A skipped pass would put every later sounding a whole pass off.
            const double grid = plays[label] * framesPerPass + (label - c.loopStart) * framesPerBeat;
            const double tolerance = c.timingMode == 1 ? 1.0 : c.frames;
            EXPECT_LE(std::fabs(onset - grid), tolerance) << label << " in pass " << plays[label];
            plays[label] += 1;
        }
        const int wholePasses = static_cast<int>(periodCount * static_cast<double>(c.frames) / framesPerPass);
        for (float start : inLoop) {
            SCOPED_TRACE(start);
            EXPECT_GE(plays[start], wholePasses);
            // The run may stop inside a pass, so an event early in the loop can have sounded once
            // more than the number of whole passes.
            EXPECT_LE(plays[start], wholePasses + 1);
        }
    }
}

TEST_F(SequencerFixture, JumpPastTheLoopEndPlaysOnlyTheJumpPositionThenWraps) {
    SequenceEventTrack* track = addTrack(1);
    // The loop is the default one, from 0 to 4. After the jump to 6.0 the event at 5.0 lies behind
    // the position. The one at 6.1 is within the next 0.125 beat but must stay silent, because the
    // position is already past the end.
    for (float start : {0.0f, 5.0f, 6.0f, 6.1f}) addEvent(track, start, start);
    NetworkSequencer_setLoopEnabled(sequencer, 1);
    NetworkSequencer_play(sequencer);
    NetworkSequencer_setCurrentBeat(sequencer, 6.0f);
    EXPECT_EQ(labelsInNextPeriod(), Labels{6.0});
    EXPECT_EQ(position(), BEATS_PER_PERIOD) << "the period went on from the loop start";
    EXPECT_EQ(labelsInNextPeriod(), Labels{0.0});
}

TEST_F(SequencerFixture, SoloAndMuteDecideWhichTracksSound) {
    struct Flags {
        int32_t mute;
        int32_t solo;
    };
    const std::vector<Flags> tracks = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    struct SoloCase {
        int32_t soloCount;
        Labels sounding;
    };
    // Track k plays label k. With a solo in force only soloed tracks sound,
    // muted or not; even when no track is soloed.
    const std::vector<SoloCase> cases = {{0, {0, 2}}, {1, {2, 3}}, {2, {2, 3}}};
    for (size_t index = 0; index < tracks.size(); ++index) {
        SequenceEventTrack* track = addTrack(1);
        SequenceEventTrack_setMute(track, tracks[index].mute);
        SequenceEventTrack_setSolo(track, tracks[index].solo);
        // Each case below uses up one period, so every track needs an event in each of the three
        // periods.
        for (int pass = 0; pass < 3; ++pass) addEvent(track, BEATS_PER_PERIOD * pass, static_cast<float>(index));
    }
    NetworkSequencer_play(sequencer);
    for (const SoloCase& testCase : cases) {
        SCOPED_TRACE(testCase.soloCount);
        // The count is set by hand while the track flags stay the same. At 0 the solo flags are
        // ignored and only mute decides, which leaves tracks 0 and 2. Counts 1 and 2 give the same
        // result, so what matters is whether the count is above zero.
        NetworkSequencer_setSoloCount(sequencer, testCase.soloCount);
        EXPECT_EQ(labelsInNextPeriod(), testCase.sounding);
    }
}

TEST_F(SequencerFixture, SoloCountNeverDropsBelowZero) {
    NetworkSequencer_decSoloCount(sequencer);
    EXPECT_EQ(NetworkSequencer_soloCount(sequencer), 0);
    SequenceEventTrack* soloed = addTrack(1);
    // Turning solo off on a track that was never soloed must not lower the count.
    NetworkSequencer_setTrackSolo(sequencer, soloed, 0);
    EXPECT_EQ(NetworkSequencer_soloCount(sequencer), 0);
}

// Removing a track takes back what its solos added to the count, however
// they were given: the tracks left sound as if it had never been soloed.
TEST_F(SequencerFixture, RemovingASoloedTrackTakesBackItsSolos) {
    // A count left too high would keep solo in force with no soloed track, and the remaining track
    // would fall silent. In the row {1, 1, 0} two ons and one off still have to end at 0. With the
    // other track soloed, only the removed track's share goes and 1 remains.
    const struct {
        std::vector<int32_t> removedTrackSolos;  // on/off in order, on the track to be removed
        bool otherSoloed;
        int32_t countAfter;
        Labels sounding;
    } cases[] = {
        {{1}, false, 0, {1.0}},
        {{1, 1}, false, 0, {1.0}},           // soloed twice: both ons go
        {{1, 1, 0}, false, 0, {1.0}},
        {{1, 0}, false, 0, {1.0}},
        {{1}, true, 1, {1.0}},               // the other solo stays in force
        {{1, 1}, true, 1, {1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.removedTrackSolos.size() << " solo changes, other soloed " << c.otherSoloed);
        TearDown();
        recorder = Recorder{};
        SetUp();
        SequenceEventTrack* removed = addTrack(1);
        SequenceEventTrack* other = addTrack(1);
        addEvent(removed, 0.0f, 0.0f);
        addEvent(other, 0.0f, 1.0f);
        if (c.otherSoloed) NetworkSequencer_setTrackSolo(sequencer, other, 1);
        for (int32_t solo : c.removedTrackSolos) NetworkSequencer_setTrackSolo(sequencer, removed, solo);
        // The removal is given no solo count, so the sequencer must know by itself how much this
        // track added.
        EXPECT_EQ(NetworkSequencer_removeTrackByIdent(sequencer, SequenceEventTrack_ident(removed)), 1);
        EXPECT_EQ(NetworkSequencer_soloCount(sequencer), c.countAfter);
        NetworkSequencer_play(sequencer);
        EXPECT_EQ(labelsInNextPeriod(), c.sounding);
    }
}

TEST_F(SequencerFixture, EventsPassedWhileMutedAreUsedUp) {
    SequenceEventTrack* track = addTrack(1);
    for (int step = 0; step < 4; ++step) addEvent(track, BEATS_PER_PERIOD * step, static_cast<float>(step));
    SequenceEventTrack_setMute(track, 1);
    NetworkSequencer_play(sequencer);
    periods(2);
    SequenceEventTrack_setMute(track, 0);
    // The two muted periods moved the cursor past events 0 and 1 without sending them. Unmuting
    // does not bring them back, so event 2 is the first to be heard.
    EXPECT_EQ(labelsInNextPeriod(), Labels{2.0});
    EXPECT_EQ(recorder.played.size(), 1u);
}

TEST_F(SequencerFixture, PauseKeepsThePositionAndStopRewindsToTheLoopStart) {
    SequenceEventTrack* track = addTrack(1);
    for (int step = 0; step < 16; ++step) addEvent(track, BEATS_PER_PERIOD * step, static_cast<float>(step));
    NetworkSequencer_setLoopPoints(sequencer, 0.5f, 8.0f);  // loop off: only the stop point matters
    NetworkSequencer_play(sequencer);
    periods(3);
    NetworkSequencer_pause(sequencer);
    periods(5);
    // Three periods were performed, which gives 0.375. The five paused ones only raised the
    // recorder's period number.
    EXPECT_EQ(position(), 3 * BEATS_PER_PERIOD);
    NetworkSequencer_play(sequencer);
    EXPECT_EQ(labelsInNextPeriod(), Labels{3.0});

    NetworkSequencer_stop(sequencer);
    EXPECT_EQ(SequenceTransport_isPlaying(transport()), 0);
    // Stop returns to the start of the loop, here 0.5 and not 0, even though looping is off.
    EXPECT_EQ(position(), 0.5f);
    periods(2);
    NetworkSequencer_play(sequencer);
    EXPECT_EQ(labelsInNextPeriod(), Labels{4.0}) << "beat 0.5 is event 4";
    // Five periods were performed in all: three, one after the pause and one after the stop.
    // Neither the stop nor the idle periods change that sum.
    EXPECT_EQ(SequenceTransport_elapsedBeats(transport()), 5 * BEATS_PER_PERIOD) << "elapsed never rewinds";
}

TEST_F(SequencerFixture, JumpSkipsEarlierEventsAndPlaysTheOneAtTheJumpPosition) {
    SequenceEventTrack* first = addTrack(1);
    SequenceEventTrack* second = addTrack(2);
    for (float start : {0.0f, 1.0f, 2.0f}) addEvent(first, start, start);
    for (float start : {0.5f, 2.0f, 2.5f}) addEvent(second, start, start + 10.0f);
    NetworkSequencer_setCurrentBeat(sequencer, 2.0f);
    // The jump moves each track's cursor at once, before anything is performed. It rests on the
    // first event at or after beat 2, so an event exactly at the target still plays.
    auto* cursorEvent = static_cast<SequenceEvent*>(Iterator_object(SequenceEventTrack_eventIterator(first)));
    EXPECT_EQ(SequenceEvent_startTime(cursorEvent), 2.0f);
    NetworkSequencer_play(sequencer);
    // Events due in the same period go out track by track, in the order the tracks were added.
    EXPECT_EQ(labelsInNextPeriod(), (Labels{2.0, 12.0}));
    NetworkSequencer_setCurrentBeat(sequencer, 9.0f);
    // No event starts at or after 9, so the cursor is at its end. Performing from there must send
    // nothing.
    EXPECT_TRUE(Iterator_isEnd(SequenceEventTrack_eventIterator(first)));
    EXPECT_EQ(labelsInNextPeriod(), Labels{});
}

TEST_F(SequencerFixture, BeatTriggerFiresOnceForEachWholeBeatElapsed) {
    NetworkSequencer_setTempo(sequencer, 60.0f);  // 100 Hz, 2 frames: 0.02 beats a period
    struct TriggerCase {
        float elapsedBefore;
        int32_t expected;
    };
    // The trigger fires when the advance passes a whole number: 0.99 + 0.02 = 1.01 passes beat 1,
    // while 1.01 + 0.02 does not reach 2. Starting from 0 counts as no beat.
    const std::vector<TriggerCase> cases = {{0.99f, 1}, {1.01f, 0}, {0.0f, 0}, {1.99f, 1}, {2.5f, 0}};
    for (const TriggerCase& testCase : cases) {
        SCOPED_TRACE(testCase.elapsedBefore);
        SequenceTransport_setElapsedBeats(transport(), testCase.elapsedBefore);
        NetworkSequencer_perform(sequencer, engine, 100, 2);
        EXPECT_EQ(SequenceTransport_previousElapsedBeats(transport()), testCase.elapsedBefore);
        EXPECT_EQ(NetworkSequencer_beatTrigger(sequencer), testCase.expected);
    }
    // Elapsed beats keep counting across a loop wrap, and so does the trigger.
    NetworkSequencer_setLoopEnabled(sequencer, 1);
    // With a loop of half a beat the position never reaches a whole beat, so the trigger can only
    // come from the elapsed beats: 6.99 + 0.02 passes 7.
    NetworkSequencer_setLoopPoints(sequencer, 0.0f, 0.5f);
    SequenceTransport_setElapsedBeats(transport(), 6.99f);
    NetworkSequencer_setCurrentBeat(sequencer, 0.49f);
    NetworkSequencer_perform(sequencer, engine, 100, 2);
    EXPECT_NEAR(position(), 0.01, 1e-6) << "the loop carried the overshoot over";
    EXPECT_EQ(NetworkSequencer_beatTrigger(sequencer), 1);
}

// A day of periods, driven through the sequencer's own arithmetic (no engine,
// no clock), at a tempo whose beat is no whole number of frames: the frames
// are counted exactly, and the elapsed beats and the position stay where
// those frames put them, to a hundredth of a frame, in both timings, looping
// or not.
TEST_F(SequencerFixture, ADayOfPeriodsStaysExactToTheFrame) {
    constexpr int32_t RATE = 44100;
    constexpr int32_t PERIOD = 1024;
    // The division gives 3720937 and the extra period rounds it up to cover the whole day. The
    // total is 3810240512 frames, more than a 32-bit integer can hold, which is why the counts are
    // 64-bit.
    constexpr int64_t DAY_OF_PERIODS = 24LL * 3600 * RATE / PERIOD + 1;
    constexpr double TEMPO = 137.0;
    const double framesPerBeat = RATE * 60.0 / TEMPO;
    const struct {
        int32_t timingMode;
        int32_t looping;
    } cases[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.timingMode << ", looping " << c.looping);
        // This sequencer has no tracks, so no event goes out and the engine pointer is merely
        // passed along.
        NetworkSequencer* day = NetworkSequencer_init();
        ASSERT_NE(day, nullptr);
        NetworkSequencer_setTempo(day, TEMPO);
        NetworkSequencer_setTimingMode(day, c.timingMode);
        NetworkSequencer_setLoopEnabled(day, c.looping);  // the default loop, beats 0 to 4
        NetworkSequencer_play(day);
        for (int64_t index = 0; index < DAY_OF_PERIODS; ++index) NetworkSequencer_perform(day, engine, RATE, PERIOD);
        const SequenceTransport* played = NetworkSequencer_transport(day);
        const int64_t frames = DAY_OF_PERIODS * PERIOD;
        EXPECT_EQ(SequenceTransport_elapsedFrames(played), frames);
        const double beats = static_cast<double>(frames) / framesPerBeat;
        // This is about 5.2e-7 beat. After a day the elapsed beats are near 197280, where
        // neighbouring float values lie 1/64 beat apart, so elapsed beats kept in a float could
        // not pass.
        const double aHundredthOfAFrame = 0.01 / framesPerBeat;
        EXPECT_NEAR(SequenceTransport_elapsedBeats(played), beats, aHundredthOfAFrame);
        // The default loop starts at 0 and is 4 beats long, so the looping position is the
        // remainder of the elapsed beats after division by 4.
        const double position = c.looping != 0 ? std::fmod(beats, 4.0) : beats;
        EXPECT_NEAR(SequenceTransport_currentBeat(played), position, aHundredthOfAFrame);
        NetworkSequencer_destroy(day);
    }
}

TEST_F(SequencerFixture, TrackIdentsCountUpAndAreNeverReused) {
    for (int32_t expected = 0; expected < 3; ++expected) {
        EXPECT_EQ(SequenceEventTrack_ident(addTrack(1)), expected);
    }
    EXPECT_EQ(NetworkSequencer_removeTrackByIdent(sequencer, 1), 1);
    EXPECT_EQ(NetworkSequencer_removeTrackByIdent(sequencer, 1), 0);
    // The lookup goes by ident, not by place in the list: 1 finds nothing once that track is gone,
    // while 2 still finds its track although it is now second.
    EXPECT_EQ(NetworkSequencer_trackAtIndex(sequencer, 1), nullptr);
    EXPECT_EQ(SequenceEventTrack_ident(NetworkSequencer_trackAtIndex(sequencer, 2)), 2);
    EXPECT_EQ(SequenceEventTrack_ident(addTrack(1)), 3);
    std::vector<int32_t> order;
    for (SequenceEventTrack* t = NetworkSequencer_firstTrack(sequencer); t != nullptr; t = t->nextTrack) {
        order.push_back(SequenceEventTrack_ident(t));
        // Only the head of the list may have no previous track, so this checks that the removal
        // joined the back links as well as the forward ones.
        EXPECT_EQ(t->previousTrack == nullptr, t == NetworkSequencer_firstTrack(sequencer));
    }
    EXPECT_EQ(order, (std::vector<int32_t>{0, 2, 3}));
    EXPECT_EQ(NetworkSequencer_removeTrackByIdent(sequencer, 0), 1);
    // Removing the head must also clear the back link of the track that takes its place.
    EXPECT_EQ(NetworkSequencer_firstTrack(sequencer)->previousTrack, nullptr);
}

TEST_F(SequencerFixture, ResetRemovesTracksAndCountersButLeavesTheTransport) {
    addTrack(1);
    addTrack(1);
    NetworkSequencer_incSoloCount(sequencer);
    NetworkSequencer_setSyncMode(sequencer, 1);
    NetworkSequencer_setCurrentBeat(sequencer, 3.0f);
    NetworkSequencer_play(sequencer);
    NetworkSequencer_reset(sequencer);
    EXPECT_EQ(NetworkSequencer_firstTrack(sequencer), nullptr);
    EXPECT_EQ(NetworkSequencer_soloCount(sequencer), 0);
    EXPECT_EQ(NetworkSequencer_syncMode(sequencer), 0);
    // Reset starts the idents again at 0, unlike removing a single track, after which the numbers
    // go on counting up.
    EXPECT_EQ(SequenceEventTrack_ident(addTrack(1)), 0);
    EXPECT_EQ(position(), 3.0f);
    EXPECT_EQ(SequenceTransport_isPlaying(transport()), 1);
    EXPECT_EQ(NetworkSequencer_removeAllTracks(sequencer), 1);
}

TEST_F(SequencerFixture, DefaultSeamIgnoresAMissingEngine) {
    // A null function puts the sequencer's default seam back in place of the recorder. The due
    // event then meets a null engine and is dropped, yet the position moves on as usual.
    NetworkSequencer_setScoreEventFunction(sequencer, nullptr, nullptr);
    addEvent(addTrack(1), 0.0f, 1.0f);
    NetworkSequencer_perform(sequencer, nullptr, SAMPLE_RATE, FRAMES);
    EXPECT_TRUE(recorder.played.empty());
    EXPECT_EQ(position(), BEATS_PER_PERIOD);
}

// Several hundred periods over four tracks with the loop on and settings
// changed between periods, as clients would. A pass of the loop 0..4 takes
// 32 periods: positions 0, 1/8, ... 3 7/8, then the wrap. An event sounds in
// the first period whose starting position has reached it, or in the last
// period of the pass when the wrap comes first; an event at the loop end (it
// is the loop start) never sounds.
TEST_F(SequencerFixture, ScriptedRunPlaysExactlyTheDueEventsOfEachPeriod) {
    struct Note {
        int track;
        float start;
        float label;
    };
    const std::vector<Note> notes = {
        {0, 0.0f, 100}, {0, 1.0f, 101}, {0, 2.0f, 102}, {0, 3.0f, 103},
        {1, 0.5f, 200}, {1, 1.5f, 201}, {1, 2.5f, 202}, {1, 3.5f, 203}, {1, 4.0f, 204}, {1, 4.05f, 205},
        {2, 0.3f, 300}, {2, 2.0f, 301}, {2, 2.0f, 302}, {2, 3.9f, 303},
        {3, -1.0f, 400}, {3, 1.0f, 401},
    };
    const int32_t instruments[4] = {1, 2, 3, 4};
    SequenceEventTrack* tracks[4];
    for (int index = 0; index < 4; ++index) tracks[index] = addTrack(instruments[index]);
    // Tracks 0 and 1 are filled backwards: they keep time order themselves.
    // Tracks 2 and 3 go forwards, for the order of 301 and 302, which start
    // together, and for the negative start of 400 (an event that starts below
    // 0 goes last when it is added after others).
    for (auto note = notes.rbegin(); note != notes.rend(); ++note) {
        // The 0.5 is a duration in beats, which comes out as a p3 of 0.25 seconds at this tempo.
        if (note->track < 2) addEvent(tracks[note->track], note->start, note->label, 0.5f);
    }
    for (const Note& note : notes) {
        if (note.track >= 2) addEvent(tracks[note.track], note.start, note.label, 0.5f);
    }
    NetworkSequencer_setLoopEnabled(sequencer, 1);
    NetworkSequencer_play(sequencer);

    constexpr int PERIODS = 400;
    constexpr int PASS = 32;
    // The settings the script should have in force in a given period. They are worked out from the
    // period number alone, so the expected list does not depend on the sequencer's own state.
    struct State {
        bool muteTrack1 = false;
        bool soloTrack2 = false;
        int32_t track0Instrument = 1;
    };
    auto stateAt = [](int periodIndex) {
        State state;
        // The ranges leave out their upper end. A change made just before period 230 is performed
        // already counts in period 230, so the numbers must match those in the loop below.
        state.muteTrack1 = periodIndex >= 100 && periodIndex < 230;
        state.soloTrack2 = periodIndex >= 160 && periodIndex < 230;
        state.track0Instrument = periodIndex >= 280 ? 9 : 1;
        return state;
    };
    for (int periodIndex = 0; periodIndex < PERIODS; ++periodIndex) {
        if (periodIndex == 100) SequenceEventTrack_setMute(tracks[1], 1);
        if (periodIndex == 160) {
            // Setting the flag on the track does not touch the sequencer's count, so the two are
            // changed together here and again at 230. NetworkSequencer_setTrackSolo does both in
            // one call.
            SequenceEventTrack_setSolo(tracks[2], 1);
            NetworkSequencer_incSoloCount(sequencer);
        }
        if (periodIndex == 230) {
            SequenceEventTrack_setSolo(tracks[2], 0);
            NetworkSequencer_decSoloCount(sequencer);
            SequenceEventTrack_setMute(tracks[1], 0);
        }
        if (periodIndex == 280) SequenceEventTrack_setInstrument(tracks[0], 9);
        period();
    }

    using Sent = std::tuple<int, double, double>;  // period, p1, label
    std::vector<Sent> expected;
    for (int periodIndex = 0; periodIndex < PERIODS; ++periodIndex) {
        State state = stateAt(periodIndex);
        int step = periodIndex % PASS;
        for (int track = 0; track < 4; ++track) {
            // While track 2 is soloed, mute plays no part. Otherwise only track 1 can be silent,
            // as it is the only one the script mutes.
            bool sounds = state.soloTrack2 ? track == 2 : !(track == 1 && state.muteTrack1);
            if (!sounds) continue;
            for (const Note& note : notes) {
                if (note.track != track) continue;
                // Rounding up finds the first period that starts at or after the event: 0.3 /
                // 0.125 = 2.4 gives step 3. For 3.9 the result is 32, which is past the pass, so
                // it is capped at 31, the last period before the wrap.
                const int dueStep = std::min(static_cast<int>(std::ceil(note.start / BEATS_PER_PERIOD)), PASS - 1);
                // The event at -1 plays once, in the first period, because the loop returns to 0
                // and does not go back below it. Events at 4.0 and 4.05 lie outside the loop and
                // are left out.
                bool due = note.start < 0.0f ? periodIndex == 0 : note.start < 4.0f && dueStep == step;
                if (!due) continue;
                double instrument = track == 0 ? state.track0Instrument : instruments[track];
                expected.emplace_back(periodIndex, instrument, note.label);
            }
        }
    }
    std::vector<Sent> sent;
    for (const Played& played : recorder.played) {
        sent.emplace_back(played.period, played.fields.at(0), played.fields.at(3));
        ASSERT_EQ(played.fields.size(), 4u);
        EXPECT_EQ(played.fields[1], 0.0);
        EXPECT_EQ(played.fields[2], 0.25) << "half a beat at 120 beats per minute";
    }
    // The comparison includes order. The expected list goes by period, then track, then the order
    // of the table, so the sequencer has to send in the same order, with 301 before 302.
    EXPECT_EQ(sent, expected);
    EXPECT_GT(expected.size(), 100u) << "the script must exercise something";
    EXPECT_EQ(SequenceTransport_elapsedBeats(transport()), PERIODS * BEATS_PER_PERIOD);
}

// The settings clients write without the lock, written while the audio
// thread performs. Run under ThreadSanitizer this shows they are safe to
// share; under the other builds it shows nothing breaks.
TEST_F(SequencerFixture, SettingsWrittenWithoutTheLockWhilePerforming) {
    SequenceEventTrack* tracks[3];
    for (SequenceEventTrack*& track : tracks) {
        track = addTrack(1);
        for (int step = 0; step < 32; ++step) addEvent(track, BEATS_PER_PERIOD * step, static_cast<float>(step));
    }
    NetworkSequencer_setLoopEnabled(sequencer, 1);
    NetworkSequencer_play(sequencer);
    std::atomic<bool> done{false};
    // The lambda uses the sequencer and the tracks by reference, so this thread must be joined
    // before the test returns. It only plays and never pauses or stops, so the main thread's loop
    // keeps performing.
    std::thread network([&] {
        for (int32_t round = 0; !done.load(); ++round) {
            // The tempo runs from 30 to 229, which is inside the accepted range, so each value is
            // stored as given.
            NetworkSequencer_setTempo(sequencer, 30.0f + static_cast<float>(round % 200));
            NetworkSequencer_setLoopEnabled(sequencer, round % 3 != 0);
            NetworkSequencer_setSyncMode(sequencer, round % 2);
            if (round % 2 == 0) {
                NetworkSequencer_incSoloCount(sequencer);
            } else {
                NetworkSequencer_decSoloCount(sequencer);
            }
            SequenceEventTrack* track = tracks[round % 3];
            SequenceEventTrack_setMute(track, round % 5 == 0);
            SequenceEventTrack_setSolo(track, round % 7 == 0);
            SequenceEventTrack_setInstrument(track, round % 50);
            NetworkSequencer_play(sequencer);
        }
    });
    for (int step = 0; step < 3000; ++step) {
        // The main thread takes the part of the audio thread. Only this thread calls record(), so
        // the recorder needs no lock.
        if (SequenceTransport_isPlaying(transport())) {
            NetworkSequencer_perform(sequencer, engine, SAMPLE_RATE, FRAMES);
            NetworkSequencer_syncMode(sequencer);
            NetworkSequencer_beatTrigger(sequencer);
        }
    }
    done.store(true);
    // After the join no other thread is left, and the results can be read. Which events sounded
    // depends on timing, so only the instrument is checked: it is 1 at first and then round % 50,
    // hence 0 to 49.
    network.join();
    for (const Played& played : recorder.played) {
        EXPECT_GE(played.fields[0], 0.0);
        EXPECT_LT(played.fields[0], 50.0);
    }
}

}  // namespace

// At most WorkLimits_eventsPerPeriod() events go out in one period: the rest
// wait at their cursors, in order, with the position held, and none is lost,
// neither in a plain period nor across a loop's wrap, in both timings.
class HandOverLimitFixture : public SequencerFixture {
protected:
    void SetUp() override {
        SequencerFixture::SetUp();
        // The limits are shared by the whole test program, so they are saved before the change.
        // Only eventsPerPeriod differs, and the other limits keep their values.
        saved = WorkLimits_current();
        WorkLimits limits = saved;
        limits.eventsPerPeriod = 4;
        WorkLimits_set(limits);
    }
    void TearDown() override {
        // The saved limits go back even when a test has failed, because gtest runs TearDown either
        // way. Otherwise later tests would run with a limit of 4.
        WorkLimits_set(saved);
        SequencerFixture::TearDown();
    }
    WorkLimits saved{};
};

TEST_F(HandOverLimitFixture, EventsBeyondThePeriodsShareWaitForTheNextPeriodsInOrder) {
    for (int32_t mode : {NETWORK_SEQUENCER_TIMING_PERIOD, NETWORK_SEQUENCER_TIMING_EXACT}) {
        SCOPED_TRACE(mode);
        // Both timings use the same sequencer, so the second round must first remove what the
        // first left behind and return to beat 0.
        NetworkSequencer_removeAllTracks(sequencer);
        NetworkSequencer_setTimingMode(sequencer, mode);
        NetworkSequencer_setCurrentBeat(sequencer, 0.0);
        // The count of held periods carries on from one round to the next, so only the difference
        // is compared.
        const int64_t heldBefore = NetworkSequencer_periodsHeldOver(sequencer);
        SequenceEventTrack* first = addTrack(1);
        SequenceEventTrack* second = addTrack(2);
        // Nine events are due at once against a limit of four, which takes three periods: 4, 4 and
        // 1. The second period takes the last two from the first track and two from the second, so
        // the limit is shared by all tracks.
        for (int label = 0; label < 6; ++label) addEvent(first, 0.0f, static_cast<float>(label));
        for (int label = 6; label < 9; ++label) addEvent(second, 0.0f, static_cast<float>(label));
        EXPECT_EQ(NetworkSequencer_eventCount(sequencer), 9) << "the count the event limit reads";
        NetworkSequencer_play(sequencer);
        EXPECT_EQ(labelsInNextPeriod(), (Labels{0, 1, 2, 3}));
        EXPECT_EQ(position(), 0.0f) << "the position waits for the held events";
        EXPECT_EQ(labelsInNextPeriod(), (Labels{4, 5, 6, 7}));
        EXPECT_EQ(labelsInNextPeriod(), (Labels{8}));
        EXPECT_EQ(position(), BEATS_PER_PERIOD) << "then it moves on";
        // The first two periods left events waiting and count as held. The third sent the last
        // event and moved on.
        EXPECT_EQ(NetworkSequencer_periodsHeldOver(sequencer) - heldBefore, 2);
        NetworkSequencer_stop(sequencer);
        SequenceEventTrack_removeEventByID(first, 0);
        SequenceEventTrack_removeAllEvents(second);
        // The count follows each kind of removal: 9 - 1 - 3 = 5, then removing the track takes the
        // 5 it still held.
        EXPECT_EQ(NetworkSequencer_eventCount(sequencer), 5);
        NetworkSequencer_removeTrackByIdent(sequencer, SequenceEventTrack_ident(first));
        EXPECT_EQ(NetworkSequencer_eventCount(sequencer), 0);
    }
}

TEST_F(HandOverLimitFixture, EventsLeftBeforeTheLoopEndAreNotLostAtTheWrap) {
    SequenceEventTrack* track = addTrack(1);
    // From 0.9 the first period would end at 1.025, past the wrap. Ten events at four a period
    // need three periods, and the position may not cross 1.0 until the last of them has gone out.
    for (int label = 0; label < 10; ++label) addEvent(track, 0.95f, static_cast<float>(label));
    // This event is added last but starts first, so it sorts to the front. The jump to 0.9 skips
    // it, and it is heard only after the wrap.
    addEvent(track, 0.0f, 100.0f);
    NetworkSequencer_setLoopPoints(sequencer, 0.0, 1.0);
    NetworkSequencer_setLoopEnabled(sequencer, 1);
    NetworkSequencer_setCurrentBeat(sequencer, 0.9);
    NetworkSequencer_play(sequencer);
    Labels heard;
    // Six periods are enough for the held events and the wrap, but too few for the next pass to
    // reach 0.95, so nothing is heard twice.
    for (int step = 0; step < 6; ++step) {
        for (double label : labelsInNextPeriod()) heard.push_back(label);
    }
    EXPECT_EQ(heard, (Labels{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100}));
}
