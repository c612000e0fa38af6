// The sequencer's exact timing, observed through the seam that carries played
// events to the engine: the delay (p2) each event is handed over with, the
// span of the engine's time each period covers, the loop's carry-over, jumps,
// tempo changes and Csound's way of starting sample-accurate events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "sequencer/NetworkSequencer.h"
#include "sequencer/SequenceEvent.h"
#include "sequencer/SequenceEventTrack.h"
#include "sequencer/SequenceTransport.h"
#include "support/ArgumentList.h"

namespace {

// 48000 Hz at 120 beats per minute: 24000 frames a beat, so 3000 frames are
// 1/8 beat and 5000 frames an inexact 0.208333... beat.
constexpr int32_t SAMPLE_RATE = 48000;
constexpr double FRAMES_PER_BEAT = 24000.0;

struct Handed {
    int period;
    double instrument;
    double delay;  // p2, seconds
    double length; // p3, seconds
    double label;  // p4
};

struct Recorder {
    std::vector<Handed> handed;
    int period = 0;
};

int record(void* context, CSOUND*, char, const MYFLT* pfields, long numPFields) {
    auto* recorder = static_cast<Recorder*>(context);
    EXPECT_EQ(numPFields, 4);
    recorder->handed.push_back({recorder->period, pfields[0], pfields[1], pfields[2], pfields[3]});
    return 0;
}

class ExactTimingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(sequencer = NetworkSequencer_init(), nullptr);
        NetworkSequencer_setScoreEventFunction(sequencer, record, &recorder);
        NetworkSequencer_setTempo(sequencer, 120.0f);
        NetworkSequencer_setTimingMode(sequencer, NETWORK_SEQUENCER_TIMING_EXACT);
        track = NetworkSequencer_addTrack(sequencer);
        SequenceEventTrack_setInstrument(track, 3);
    }
    void TearDown() override { NetworkSequencer_destroy(sequencer); }

    SequenceTransport* transport() const { return NetworkSequencer_transport(sequencer); }
    double position() const { return SequenceTransport_currentBeat(transport()); }

    // The label goes into p4; the duration is half a beat.
    void addEvent(SequenceEventTrack* into, float start, float label) {
        ArgumentList arguments;
        arguments.add("tag").add(SequenceEventTrack_ident(into)).add(start).add(0.5f).add(label);
        SequenceEvent* event = SequenceEvent_initWithAllParams(arguments.view(), 2, nullptr);
        ASSERT_NE(event, nullptr);
        SequenceEventTrack_addEvent(into, event);
    }
    void addEvents(const std::vector<float>& starts) {
        for (float start : starts) addEvent(track, start, start);
    }

    void period(int32_t frames = 3000, NetworkSequencerEngineTiming timing = {}) {
        NetworkSequencer_setEngineTiming(sequencer, &timing);
        if (SequenceTransport_isPlaying(transport())) {
            NetworkSequencer_perform(sequencer, engine, SAMPLE_RATE, frames);
        }
        recorder.period += 1;
    }
    // label -> p2 of what the next period hands over.
    std::map<double, double> delaysOfNextPeriod(int32_t frames = 3000) {
        const size_t before = recorder.handed.size();
        period(frames);
        std::map<double, double> delays;
        for (size_t k = before; k < recorder.handed.size(); ++k) {
            delays[recorder.handed[k].label] = recorder.handed[k].delay;
        }
        return delays;
    }

    NetworkSequencer* sequencer = nullptr;
    SequenceEventTrack* track = nullptr;
    Recorder recorder;
    int engineStandIn = 0;
    CSOUND* engine = reinterpret_cast<CSOUND*>(&engineStandIn);
};

using Delays = std::map<double, double>;

// Same labels, and delays equal but for rounding.
testing::AssertionResult sameDelays(const Delays& actual, const Delays& expected) {
    bool same = actual.size() == expected.size();
    for (auto a = actual.begin(), e = expected.begin(); same && a != actual.end(); ++a, ++e) {
        same = a->first == e->first && std::fabs(a->second - e->second) < 1e-12;
    }
    if (same) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure() << "handed over (label: delay):";
    for (const auto& [label, delay] : actual) failure << " " << label << ": " << delay;
    failure << "; expected:";
    for (const auto& [label, delay] : expected) failure << " " << label << ": " << delay;
    return failure;
}

// Seconds from the position to `beat` at 120 beats per minute.
double secondsTo(float beat, double from) {
    return (static_cast<double>(beat) - from) * 0.5;
}

TEST_F(ExactTimingTest, EachEventGoesWithItsOffsetInThePeriodAndTheEndBelongsToTheNext) {
    addEvents({0.0f, 0.05f, 0.1249f, 0.125f, 0.2f});
    NetworkSequencer_play(sequencer);
    EXPECT_TRUE(sameDelays(delaysOfNextPeriod(), Delays{{0.0, 0.0}, {0.05f, secondsTo(0.05f, 0.0)}, {0.1249f, secondsTo(0.1249f, 0.0)}}));
    EXPECT_EQ(position(), 0.125);
    EXPECT_TRUE(sameDelays(delaysOfNextPeriod(), Delays{{0.125f, 0.0}, {0.2f, secondsTo(0.2f, 0.125)}}));
    EXPECT_EQ(SequenceTransport_elapsedBeats(transport()), 0.25f);

    const Handed& first = recorder.handed.front();
    EXPECT_EQ(first.instrument, 3.0);
    EXPECT_EQ(first.length, 0.25) << "half a beat at 120 beats per minute";
    EXPECT_EQ(SequenceEvent_pfields(SequenceEventTrack_firstEvent(track))[1], 0.0f)
        << "the delay lives in the hand-over only";

    // Back in period timing the same events go without delay.
    NetworkSequencer_setTimingMode(sequencer, NETWORK_SEQUENCER_TIMING_PERIOD);
    NetworkSequencer_setCurrentBeat(sequencer, 0.0f);
    EXPECT_TRUE(sameDelays(delaysOfNextPeriod(), Delays{{0.0, 0.0}}));
    EXPECT_TRUE(sameDelays(delaysOfNextPeriod(), Delays{{0.05f, 0.0}, {0.1249f, 0.0}, {0.125f, 0.0}}));
}

// An engine that renders in blocks of 448 frames through a period adapter:
// it runs whole blocks until it holds a period, keeping the rest for the
// next. Each period covers exactly what the engine renders in it, so every
// event is handed over once and starts on its own frame of the output.
TEST_F(ExactTimingTest, EngineLeadShiftsEachSpanAndTheSpansFollowOneAnother) {
    constexpr int32_t PERIOD = 3000;
    constexpr int32_t BLOCK = 448;
    constexpr int PERIODS = 40;
    std::vector<float> starts;
    for (int step = 0; step < 5 * 64; ++step) starts.push_back(static_cast<float>(step) / 64.0f);
    addEvents(starts);
    NetworkSequencer_play(sequencer);

    int64_t held = 0;          // frames the engine holds beyond the period
    int64_t engineTime = 0;    // frames the engine has rendered
    std::vector<double> startFrames;
    for (int index = 0; index < PERIODS; ++index) {
        NetworkSequencerEngineTiming timing;
        timing.framesAhead = static_cast<int32_t>(held);
        int64_t after = held;
        while (after < PERIOD) after += BLOCK;
        timing.framesAheadAfter = static_cast<int32_t>(after - PERIOD);
        const int64_t rendered = after - held;
        const size_t before = recorder.handed.size();
        period(PERIOD, timing);
        for (size_t k = before; k < recorder.handed.size(); ++k) {
            const double delay = recorder.handed[k].delay * SAMPLE_RATE;
            EXPECT_GE(delay, 0.0);
            EXPECT_LT(delay, static_cast<double>(rendered)) << "it starts within what the engine renders now";
            startFrames.push_back(static_cast<double>(engineTime) + delay);
        }
        engineTime += rendered;
        held = after - PERIOD;
        EXPECT_NEAR(position() * FRAMES_PER_BEAT, static_cast<double>(engineTime), 1e-6);
    }
    ASSERT_EQ(startFrames.size(), starts.size());
    for (size_t k = 0; k < startFrames.size(); ++k) {
        EXPECT_NEAR(startFrames[k], static_cast<double>(starts[k]) * FRAMES_PER_BEAT, 1e-6) << k;
    }
}

// 5000 frames do not divide the loop of one beat: the period that reaches the
// loop end goes on from the loop start, so after any number of passes the
// notes still fall on multiples of the loop's length.
TEST_F(ExactTimingTest, LoopWrapCarriesTheOvershootOverAndDoesNotDrift) {
    constexpr int32_t PERIOD = 5000;
    addEvents({0.0f, 0.5f, 0.99f, 1.0f});
    NetworkSequencer_setLoopPoints(sequencer, 0.0f, 1.0f);
    NetworkSequencer_setLoopEnabled(sequencer, 1);
    NetworkSequencer_play(sequencer);
    constexpr int PERIODS = 24 * 20;  // 100 passes
    std::vector<double> startFrames;
    std::vector<double> labels;
    for (int index = 0; index < PERIODS; ++index) {
        const size_t before = recorder.handed.size();
        period(PERIOD);
        for (size_t k = before; k < recorder.handed.size(); ++k) {
            startFrames.push_back(static_cast<double>(index) * PERIOD + recorder.handed[k].delay * SAMPLE_RATE);
            labels.push_back(recorder.handed[k].label);
        }
        // At a whole number of beats the sum may fall a hair short of the
        // loop end: compare around the loop.
        const double expected = std::fmod(static_cast<double>(index + 1) * PERIOD / FRAMES_PER_BEAT, 1.0);
        const double apart = std::fabs(position() - expected);
        EXPECT_LT(std::min(apart, 1.0 - apart), 1e-9) << index;
    }
    // The event at the loop end would coincide with the next pass's start:
    // it belongs to no pass. After 100 passes the time is a whole number of
    // beats, and the sum of the spans may land a hair past it: then the next
    // pass's first note goes too, at the very end of the last period.
    ASSERT_GE(startFrames.size(), 300u);
    ASSERT_LE(startFrames.size(), 301u);
    const float pattern[3] = {0.0f, 0.5f, 0.99f};
    for (size_t k = 0; k < startFrames.size(); ++k) {
        const double pass = static_cast<double>(k / 3);
        EXPECT_EQ(labels[k], pattern[k % 3]) << k;
        EXPECT_NEAR(startFrames[k], (pass + pattern[k % 3]) * FRAMES_PER_BEAT, 1e-6) << k;
    }
}

TEST_F(ExactTimingTest, JumpsStartTheSpanAtTheNewPosition) {
    addEvents({0.0f, 0.05f, 2.25f, 2.3f, 2.35f, 6.0f, 6.05f});
    NetworkSequencer_play(sequencer);
    NetworkSequencer_setCurrentBeat(sequencer, 2.3f);
    EXPECT_TRUE(sameDelays(delaysOfNextPeriod(), Delays{{2.3f, 0.0}, {2.35f, secondsTo(2.35f, 2.3f)}}));

    // Past the loop's end: what starts right at the jump position plays, and
    // the same period goes on from the loop start.
    NetworkSequencer_setLoopEnabled(sequencer, 1);
    NetworkSequencer_setCurrentBeat(sequencer, 6.0f);
    EXPECT_TRUE(sameDelays(delaysOfNextPeriod(), Delays{{6.0, 0.0}, {0.0, 0.0}, {0.05f, secondsTo(0.05f, 0.0)}}));
    EXPECT_EQ(position(), 0.125);

    // Stop rewinds to the loop start; playing again starts the span there.
    NetworkSequencer_stop(sequencer);
    period();
    EXPECT_EQ(position(), 0.0);
    NetworkSequencer_play(sequencer);
    EXPECT_TRUE(sameDelays(delaysOfNextPeriod(), Delays{{0.0, 0.0}, {0.05f, secondsTo(0.05f, 0.0)}}));
}

TEST_F(ExactTimingTest, TempoChangeTakesEffectForTheWholeNextPeriod) {
    addEvents({0.1f, 0.15f, 0.2f});
    NetworkSequencer_play(sequencer);
    EXPECT_TRUE(sameDelays(delaysOfNextPeriod(), Delays{{0.1f, secondsTo(0.1f, 0.0)}}));
    NetworkSequencer_setTempo(sequencer, 60.0f);
    // 3000 frames are 1/16 beat at 60 beats per minute, a beat one second.
    const Delays delays = delaysOfNextPeriod();
    EXPECT_TRUE(sameDelays(delays, Delays{{0.15f, static_cast<double>(0.15f) - 0.125}}));
    EXPECT_EQ(position(), 0.125 + 0.0625);
    EXPECT_EQ(recorder.handed.back().length, 0.5) << "half a beat at 60 beats per minute";
}

TEST_F(ExactTimingTest, SilentTracksUseTheirEventsUpAndSoloedOnesSound) {
    SequenceEventTrack* second = NetworkSequencer_addTrack(sequencer);
    addEvent(track, 0.05f, 1.0f);
    addEvent(second, 0.06f, 2.0f);
    addEvent(track, 0.15f, 3.0f);
    addEvent(second, 0.16f, 4.0f);
    NetworkSequencer_play(sequencer);
    SequenceEventTrack_setMute(track, 1);
    EXPECT_TRUE(sameDelays(delaysOfNextPeriod(), Delays{{2.0, secondsTo(0.06f, 0.0)}}));
    SequenceEventTrack_setMute(track, 0);
    SequenceEventTrack_setSolo(track, 1);
    NetworkSequencer_incSoloCount(sequencer);
    EXPECT_TRUE(sameDelays(delaysOfNextPeriod(), Delays{{3.0, secondsTo(0.15f, 0.125)}}));
    period();
    EXPECT_EQ(recorder.handed.size(), 2u) << "the muted event stays used up";
}

// Csound starts a real-time event in the control period nearest to its time
// and, with --sample-accurate, moves it within that control period by the
// time's remainder: an event in the later half of a control period is handed
// over one control period earlier, a quarter sample is added against
// truncation. Without --sample-accurate Csound rounds to control periods
// itself, and with ksmps 1 every sample starts a control period.
TEST_F(ExactTimingTest, SampleAccurateDelaysAllowForCsoundsRounding) {
    const std::vector<int> offsets = {0, 8, 15, 16, 31, 40, 2999};
    for (int offset : offsets) addEvent(track, static_cast<float>(offset) / 24000.0f, static_cast<float>(offset));
    struct Case {
        int32_t ksmps;
        int32_t sampleAccurate;
        std::vector<double> delayFrames;
    };
    const Case cases[] = {
        {32, 1, {0.25, 8.25, 15.25, 16.25 - 32, 31.25 - 32, 40.25, 2999.25 - 32}},
        {33, 1, {0.25, 8.25, 15.25, 16.25, 31.25 - 33, 40.25, 2999.25 - 33}},
        {32, 0, {0, 8, 15, 16, 31, 40, 2999}},
        {1, 1, {0, 8, 15, 16, 31, 40, 2999}},
    };
    NetworkSequencer_play(sequencer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ksmps * 10 + c.sampleAccurate);
        NetworkSequencer_setCurrentBeat(sequencer, 0.0f);
        NetworkSequencerEngineTiming timing;
        timing.ksmps = c.ksmps;
        timing.sampleAccurate = c.sampleAccurate;
        const size_t before = recorder.handed.size();
        period(3000, timing);
        ASSERT_EQ(recorder.handed.size() - before, offsets.size());
        for (size_t k = 0; k < offsets.size(); ++k) {
            EXPECT_NEAR(recorder.handed[before + k].delay * SAMPLE_RATE, c.delayFrames[k], 1e-3) << offsets[k];
        }
    }
}

// A loop far shorter than the period: passes beyond a bound are skipped, so
// one period's work stays bounded; the position still lands where the time
// puts it.
TEST_F(ExactTimingTest, LoopMuchShorterThanThePeriodIsBounded) {
    addEvents({0.0f});
    NetworkSequencer_setLoopPoints(sequencer, 0.0f, 0.001f);
    NetworkSequencer_setLoopEnabled(sequencer, 1);
    NetworkSequencer_play(sequencer);
    period();
    // Sixteen whole passes, then the pass the period ends in.
    ASSERT_EQ(recorder.handed.size(), 17u);
    const double loopSeconds = static_cast<double>(0.001f) * 0.5;
    for (size_t k = 1; k < 16; ++k) {
        EXPECT_NEAR(recorder.handed[k].delay - recorder.handed[k - 1].delay, loopSeconds, 1e-9);
    }
    EXPECT_NEAR(position(), std::fmod(0.125, static_cast<double>(0.001f)), 1e-9);
    EXPECT_NEAR(recorder.handed.back().delay, (0.125 - position()) * 0.5, 1e-9);
}

}  // namespace
