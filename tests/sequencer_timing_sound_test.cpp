// Where sequenced notes land in what the server plays. The real binary runs
// with the clock device and records what it writes; a looped four-track
// pattern at 120 beats per minute is compared with its beat grid, counted
// from the first note, over eight passes of the loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/InstanceSetup.h"
#include "support/OscTestClient.h"
#include "support/ServerProcess.h"
#include "support/WavAnalysis.h"

namespace {

constexpr int kRate = 44100;
constexpr double kFramesPerBeat = kRate * 0.5;  // 120 beats per minute
constexpr int kPasses = 8;

// One note on each track within a loop of one beat, at places that no period
// size divides; each track has a level of its own.
struct Note {
    float beat;
    float level;
};
const Note kPattern[] = {{0.0f, 0.2f}, {0.3125f, 0.3f}, {0.5625f, 0.4f}, {0.8125f, 0.5f}};
constexpr int kNotesPerPass = 4;

struct TimingRun {
    int period;
    int timingMode;
    int ksmps;
    bool sampleAccurate;
};

std::string describe(const TimingRun& run) {
    return "period " + std::to_string(run.period) + ", mode " + std::to_string(run.timingMode) + ", ksmps " +
           std::to_string(run.ksmps) + (run.sampleAccurate ? ", --sample-accurate" : "");
}

struct Onsets {
    bool recorded = false;
    // Frames from the ideal place on the beat grid, counted from the first
    // note, for every note of the eight passes.
    std::vector<double> errors;
    // The same, counted from the first note of each note's own pass.
    std::vector<double> errorsWithinPass;
};

// Plays the pattern with the given settings and measures where its notes
// start in the recording.
Onsets playPattern(const TimingRun& run) {
    Onsets result;
    TemporaryDirectory directory;
    ServerProcess server;
    OscTestClient client;
    EXPECT_TRUE(server.start({"-period", std::to_string(run.period), "-debug", "0", "-msgs", "0", "-record",
                              "recording.wav"},
                             directory.path()))
        << server.output();
    if (!client.connect(server.port()) || !expectGreeting(client)) return result;
    client.send("/new", {S("piano")});
    if (run.sampleAccurate) client.send("/piano/setup/add_argument", {S("--sample-accurate")});
    if (!compileInstance(client, "piano", withKsmps(kLevelOrchestra, run.ksmps), kHoldScore)) {
        ADD_FAILURE() << "the instance did not compile: " << server.output();
        return result;
    }
    client.send("/piano/perform");
    for (int track = 0; track < kNotesPerPass; ++track) {
        client.send("/piano/sequencer/add_track", {S("t")});
        EXPECT_TRUE(client.waitFor("/sequencer/add_track"));
        client.send("/piano/sequencer/set_track_instrument", {I(track), I(1)});
        client.send("/piano/sequencer/add_event",
                    {S("e"), I(track), F(kPattern[track].beat), F(0.1f), F(kPattern[track].level)});
        EXPECT_TRUE(client.waitFor("/sequencer/add_event"));
    }
    client.send("/piano/sequencer/set_timing_mode", {I(run.timingMode)});
    client.send("/piano/sequencer/set_tempo", {F(120.0f)});
    client.send("/piano/sequencer/set_loop_points", {F(0.0f), F(1.0f)});
    client.send("/piano/sequencer/set_loop_enabled", {I(1)});
    client.send("/piano/sequencer/play");
    // Eight passes take 4 s.
    usleep(static_cast<useconds_t>((0.5 * kPasses + 0.6) * 1e6));
    client.send("/piano/sequencer/stop");
    usleep(100000);
    client.send("/shutdown");
    EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();

    const WavData wav = readWav(directory.file("recording.wav"));
    EXPECT_TRUE(wav.valid);
    const std::vector<float> left = wav.channel(0);
    const std::vector<int64_t> found = onsets(left, 0.05f, 1000);
    EXPECT_GE(found.size(), static_cast<size_t>(kPasses * kNotesPerPass)) << describe(run);
    if (found.size() < static_cast<size_t>(kPasses * kNotesPerPass)) return result;
    result.recorded = true;
    for (size_t k = 0; k < static_cast<size_t>(kPasses * kNotesPerPass); ++k) {
        const Note& note = kPattern[k % kNotesPerPass];
        const double pass = static_cast<double>(k / kNotesPerPass);
        EXPECT_NEAR(left[static_cast<size_t>(found[k]) + 100], note.level, 0.01) << "note " << k << " is out of order";
        const double ideal = static_cast<double>(found[0]) + (pass + note.beat) * kFramesPerBeat;
        const double passStart = static_cast<double>(found[k - k % kNotesPerPass]);
        result.errors.push_back(static_cast<double>(found[k]) - ideal);
        result.errorsWithinPass.push_back(static_cast<double>(found[k]) - (passStart + note.beat * kFramesPerBeat));
    }
    return result;
}

double largest(const std::vector<double>& errors) {
    double worst = 0.0;
    for (double error : errors) worst = std::max(worst, std::fabs(error));
    return worst;
}

double mean(const std::vector<double>& errors) {
    double sum = 0.0;
    for (double error : errors) sum += std::fabs(error);
    return errors.empty() ? 0.0 : sum / static_cast<double>(errors.size());
}

// With ksmps 1 every sample starts a control period; with --sample-accurate
// a note starts on its sample within a control period too. Without it Csound
// starts a note at the control period nearest to its time. 2000 frames are no
// multiple of 32, so the engine runs ahead of the device there. The period
// timing starts each note at the start of a period, within one period of its
// place; its loop keeps time like the exact timing's, so that holds for
// every pass.
TEST(SequencerTimingSound, EveryNoteStaysOnTheBeatGridOverEightPasses) {
    const struct {
        TimingRun run;
        double tolerance;
    } cases[] = {
        {{2000, 1, 1, true}, 1.0},
        {{2000, 1, 32, true}, 1.0},
        {{2000, 1, 32, false}, 16.0},
        {{2000, 0, 1, true}, 2000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.run));
        const Onsets measured = playPattern(c.run);
        ASSERT_TRUE(measured.recorded);
        for (size_t k = 0; k < measured.errors.size(); ++k) {
            EXPECT_LE(std::fabs(measured.errors[k]), c.tolerance) << "note " << k;
        }
    }
}

// The figures of the period timing against the exact timing, run by hand
// with --gtest_also_run_disabled_tests --gtest_filter='*OnsetErrorFigures'.
TEST(SequencerTimingSound, DISABLED_OnsetErrorFigures) {
    std::printf("%-46s %26s %26s\n", "", "from the grid: max / mean", "within a pass: max / mean");
    std::vector<TimingRun> runs;
    for (int period : {256, 2000}) {
        for (int mode : {0, 1}) runs.push_back({period, mode, 1, true});
    }
    for (int period : {256, 2000}) {
        for (bool sampleAccurate : {true, false}) runs.push_back({period, 1, 32, sampleAccurate});
    }
    for (const TimingRun& run : runs) {
        const Onsets measured = playPattern(run);
        ASSERT_TRUE(measured.recorded);
        std::printf("%-46s %9.1f / %7.1f frames %9.1f / %7.1f frames\n", describe(run).c_str(),
                    largest(measured.errors), mean(measured.errors), largest(measured.errorsWithinPass),
                    mean(measured.errorsWithinPass));
    }
}

}  // namespace
