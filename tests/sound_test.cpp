// What clients play reaches the recording: score events as numbers and as
// text, MIDI notes, the sequencer, control channels and output values. The
// real binary runs with the clock device and records what it writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <string>

#include "support/InstanceSetup.h"
#include "support/OscTestClient.h"
#include "support/Process.h"
#include "support/ServerProcess.h"
#include "support/WavAnalysis.h"

namespace {

constexpr int kRate = 44100;
constexpr int kPeriod = 512;

// Under the thread sanitizer the engine's first use of a code path (a first
// note, a first text event) takes tens to hundreds of milliseconds; the
// instance misses those periods (as a heavy instance would) and catches up,
// so what the recording holds says nothing there: the commands still run.
#if defined(__SANITIZE_THREAD__)
constexpr bool kTimingIsMeaningful = false;
#else
constexpr bool kTimingIsMeaningful = true;
#endif

// Instrument 2 marks score time 0 with a short high click, so a test can find
// where the instance's own time starts in the recording.
const char* const kOrchestra = R"(
sr = 44100
ksmps = 32
nchnls = 2
0dbfs = 1
massign 0, 3

instr 1
  asig oscili p4, p5
  outs asig, asig
endin

instr 2
  asig oscili 0.5, 3000
  outs asig, asig
endin

instr 3
  ifreq cpsmidi
  asig oscili 0.5, ifreq
  outs asig, asig
endin

instr 4
  kamp chnget "amp"
  asig oscili kamp, 330
  outs asig, asig
endin

instr 5
  outvalue "level", 0.25
  outvalue "label", "hello"
  turnoff
endin
)";

const char* const kScore = "i2 0 0.02\nf0 3600\n";

class SoundTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start({"-period", std::to_string(kPeriod), "-debug", "0", "-msgs", "0", "-record",
                                  "recording.wav"},
                                 directory.path()))
            << server.output();
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(expectGreeting(client));
        client.send("/new", {S("piano")});
        ASSERT_TRUE(compileInstance(client, "piano", kOrchestra, kScore));
        client.send("/piano/perform");
        usleep(200000);
    }

    // The instance's score time now, in frames.
    int64_t instanceFrames() {
        client.send("/piano/current_time");
        auto reply = client.waitFor("/current_time");
        return reply ? static_cast<int64_t>(std::llround(reply->arguments[0].f * kRate)) : -1;
    }

    WavData stopAndRead() {
        client.send("/shutdown");
        EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
        WavData wav = readWav(directory.file("recording.wav"));
        EXPECT_TRUE(wav.valid);
        EXPECT_EQ(wav.sampleRate, kRate);
        EXPECT_EQ(wav.channels, 2);
        return wav;
    }

    TemporaryDirectory directory;
    ServerProcess server;
    OscTestClient client;
};

struct Tone {
    int64_t sentAt;  // instance frames when the command went out
    double frequency;
    int64_t slack = 0;  // frames the sender may need before it sends
};

// Checks that each tone starts within the period after it was sent (plus
// one period for a command arriving while a period was in flight), at its
// frequency and level.
void expectTones(const WavData& wav, const std::vector<Tone>& tones, double amplitude) {
    if (!kTimingIsMeaningful) return;
    const std::vector<float> left = wav.channel(0);
    const int64_t origin = firstFrameAbove(left, 0.1f);
    ASSERT_GE(origin, 0) << "the marker at score time 0 is missing";
    int64_t searchFrom = origin + kRate / 10;
    for (const auto& tone : tones) {
        const int64_t onset = firstFrameAbove(left, 0.05f, static_cast<size_t>(searchFrom));
        ASSERT_GE(onset, 0) << tone.frequency << " Hz never sounded";
        const int64_t expected = origin + tone.sentAt;
        EXPECT_GE(onset, expected - kPeriod) << tone.frequency;
        EXPECT_LE(onset, expected + 3 * kPeriod + tone.slack) << tone.frequency;
        const size_t window = kRate / 10;
        EXPECT_NEAR(estimateFrequency(left, static_cast<size_t>(onset) + 200, window, kRate), tone.frequency,
                    tone.frequency * 0.01);
        EXPECT_NEAR(rms(left, static_cast<size_t>(onset) + 200, window), amplitude / std::sqrt(2.0), 0.03);
        searchFrom = onset + kRate / 4;
    }
}

TEST_F(SoundTest, EventsTextMidiAndOscsendAllSound) {
    std::vector<Tone> tones;
    tones.push_back({instanceFrames(), 440.0});
    client.send("/piano/event", {S("i"), F(1), F(0), F(0.2f), F(0.5f), F(440)});
    usleep(500000);

    tones.push_back({instanceFrames(), 660.0});
    client.send("/piano/event_string", {S("i 1 0 0.2 0.5 660")});
    usleep(500000);

    // Integers where floats are meant are converted by their tag.
    tones.push_back({instanceFrames(), 550.0});
    client.send("/piano/event", {S("i"), I(1), I(0), F(0.2f), F(0.5f), I(550)});
    usleep(500000);

    tones.push_back({instanceFrames(), 523.25});
    client.send("/piano/midi_event", {I(144), I(72), I(100)});
    usleep(200000);
    client.send("/piano/midi_event", {I(128), I(72), I(0)});
    usleep(300000);

    // oscsend is a process of its own: its start-up comes before its send.
    tones.push_back({instanceFrames(), 880.0, kRate / 2});
    ProcessResult sent = runProcess("/usr/bin/oscsend", {"osc.tcp://127.0.0.1:" + std::to_string(server.port()),
                                                         "/piano/event", "sfffff", "i", "1", "0", "0.2", "0.5", "880"});
    EXPECT_EQ(sent.exitStatus, 0) << sent.output;
    usleep(500000);

    expectTones(stopAndRead(), tones, 0.5);
}

TEST_F(SoundTest, ControlChannelChangesTheLevel) {
    client.send("/piano/channel/amp", {F(0.2f)});
    client.send("/piano/event", {S("i"), F(4), F(0), F(-1)});
    usleep(500000);
    const int64_t louder = instanceFrames();
    client.send("/piano/channel/amp", {F(0.6f)});
    usleep(500000);
    const int64_t end = instanceFrames();

    const std::vector<float> left = stopAndRead().channel(0);
    const int64_t origin = firstFrameAbove(left, 0.1f);
    ASSERT_GE(origin, 0);
    const size_t window = kRate / 10;
    EXPECT_NEAR(rms(left, static_cast<size_t>(origin + louder - 3 * static_cast<int64_t>(window)), window),
                0.2 / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(rms(left, static_cast<size_t>(origin + end - 2 * static_cast<int64_t>(window)), window),
                0.6 / std::sqrt(2.0), 0.02);
}

TEST_F(SoundTest, OutputValuesReachTheClients) {
    client.send("/piano/event", {S("i"), F(5), F(0), F(0.1f)});
    auto level = client.waitFor("/channel/level", 3.0);
    ASSERT_TRUE(level);
    EXPECT_EQ(level->types, "f");
    EXPECT_FLOAT_EQ(level->arguments[0].f, 0.25f);
    auto label = client.waitFor("/channel/label", 3.0);
    ASSERT_TRUE(label);
    EXPECT_EQ(label->types, "is");
    EXPECT_EQ(label->arguments[0].i, 3);
    EXPECT_EQ(label->arguments[1].s, "hello");
}

TEST_F(SoundTest, SequencedPatternKeepsTimeWithinOnePeriod) {
    // Four tracks at 120 bpm, one note every half beat between the three that
    // sound, looped over two beats.
    const struct {
        double frequency;
        std::vector<float> beats;
    } tracks[] = {{440, {0.0f, 1.0f}}, {550, {0.5f}}, {660, {1.5f}}, {880, {0.25f}}};
    for (int t = 0; t < 4; ++t) {
        client.send("/piano/sequencer/add_track", {S("t")});
        ASSERT_TRUE(client.waitFor("/sequencer/add_track"));
        client.send("/piano/sequencer/set_track_instrument", {I(t), I(1)});
        for (float beat : tracks[t].beats) {
            client.send("/piano/sequencer/add_event",
                        {S("e"), I(t), F(beat), F(0.25f), F(0.5f), F(static_cast<float>(tracks[t].frequency))});
            ASSERT_TRUE(client.waitFor("/sequencer/add_event"));
        }
    }
    // The fourth track is muted: its note is used up, never heard.
    client.send("/piano/sequencer/mute", {I(3), I(1)});
    client.send("/piano/sequencer/set_tempo", {F(120.0f)});
    client.send("/piano/sequencer/set_loop_points", {F(0.0f), F(2.0f)});
    client.send("/piano/sequencer/set_loop_enabled", {I(1)});
    client.send("/piano/sequencer/play");
    usleep(3200000);
    client.send("/piano/sequencer/stop");
    usleep(100000);

    const std::vector<float> left = stopAndRead().channel(0);
    const int64_t marker = firstFrameAbove(left, 0.1f);
    ASSERT_GE(marker, 0);
    std::vector<int64_t> found = onsets(left, 0.05f, kRate / 20);
    found.erase(found.begin());  // the marker
    ASSERT_GE(found.size(), 8u);
    if (!kTimingIsMeaningful) return;
    // Notes every half beat (11025 frames); a loop wrap gives up at most the
    // rest of one period, so each onset is checked against its predecessor.
    const std::vector<double> expectedFrequencies = {440, 550, 440, 660};
    for (size_t k = 0; k < found.size(); ++k) {
        EXPECT_NEAR(estimateFrequency(left, static_cast<size_t>(found[k]) + 200, 2000, kRate),
                    expectedFrequencies[k % 4], 8.0)
            << "note " << k;
        if (k == 0) continue;
        EXPECT_NEAR(static_cast<double>(found[k] - found[k - 1]), 11025.0, kPeriod) << "note " << k;
    }
}

}  // namespace

namespace {

// The largest step between two neighbouring samples: a 441 Hz sine of
// amplitude 0.5 never steps more than 0.032; a sound cut off mid-cycle
// steps up to its amplitude.
float largestStep(const std::vector<float>& signal) {
    float largest = 0.0f;
    for (size_t n = 1; n < signal.size(); ++n) largest = std::max(largest, std::fabs(signal[n] - signal[n - 1]));
    return largest;
}

struct Leaving {
    const char* name;
    // Takes the playing instance "tone" out of the mix through `client`.
    void (*leave)(OscTestClient& client);
};

void PrintTo(const Leaving& leaving, std::ostream* out) { *out << leaving.name; }

class LeavingTheMix : public testing::TestWithParam<Leaving> {};

// An instance that stops, pauses or is removed in the middle of a note
// fades out over a few milliseconds instead of stopping dead.
TEST_P(LeavingTheMix, EndsWithoutAClick) {
    TemporaryDirectory directory;
    ServerProcess server;
    ASSERT_TRUE(server.start({"-period", "256", "-debug", "0", "-msgs", "0", "-record", "recording.wav"},
                             directory.path()));
    OscTestClient observer;
    ASSERT_TRUE(observer.connect(server.port()));
    ASSERT_TRUE(expectGreeting(observer));
    {
        OscTestClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(expectGreeting(client));
        client.send("/new", {S("tone")});
        ASSERT_TRUE(compileInstance(client, "tone", kSineOrchestra, "i1 0 3600 0.5 441\n"));
        client.send("/tone/set_remove_when_unattached", {I(1)});
        client.send("/tone/perform");
        usleep(400000);
        GetParam().leave(client);
        usleep(400000);
    }
    usleep(200000);
    // A period the machine could not compute in time (a sanitizer on a busy
    // machine) is silence by design, and cuts the tone wherever it falls.
    const ServerStatus status = queryStatus(observer);
    const bool everyPeriodInTime = status.answered && status.xruns == 0 && status.periodsMissed == 0;
    observer.send("/shutdown");
    ASSERT_EQ(server.waitForExit(10.0), 0);
    const std::vector<float> left = readWav(directory.file("recording.wav")).channel(0);
    const int64_t onset = firstFrameAbove(left, 0.1f);
    ASSERT_GE(onset, 0);
    if (everyPeriodInTime) {
        EXPECT_LT(largestStep(left), 0.05f);
    } else {
        std::cout << "periods late on this machine (" << status.xruns << " overruns, " << status.periodsMissed
                  << " missed): the tone's smoothness is not judged\n";
    }
    // The recording ends when the device closes after the last instance is
    // gone: its last samples are the end of the fade, silent.
    ASSERT_GT(left.size(), 32u);
    EXPECT_LT(rms(left, left.size() - 32, 32), 0.001) << "it went on sounding";
}

// A removal waits for its fade; a client that leaves right after asking
// still has its instance removed.
TEST(Removal, IsCarriedOutWhenTheClientLeavesAtOnce) {
    TemporaryDirectory directory;
    ServerProcess server;
    ASSERT_TRUE(server.start({"-period", "512", "-debug", "0", "-msgs", "0"}, directory.path()));
    OscTestClient observer;
    ASSERT_TRUE(observer.connect(server.port()));
    ASSERT_TRUE(expectGreeting(observer));
    for (int round = 0; round < 5; ++round) {
        OscTestClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(expectGreeting(client));
        client.send("/new", {S("tone")});
        ASSERT_TRUE(compileInstance(client, "tone", kSineOrchestra, "i1 0 3600 0.5 441\n"));
        client.send("/tone/perform");
        usleep(100000);
        client.send("/tone/shutdown");
        client.close();
        EXPECT_EQ(awaitInstanceCount(observer, 0, 5.0), 0) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, LeavingTheMix,
    testing::Values(Leaving{"stop", [](OscTestClient& c) { c.send("/tone/stop"); }},
                    Leaving{"pause", [](OscTestClient& c) { c.send("/tone/pause"); }},
                    Leaving{"removal", [](OscTestClient& c) { c.send("/tone/shutdown"); }},
                    Leaving{"lastClientLeaving", [](OscTestClient& c) { c.close(); }}),
    [](const testing::TestParamInfo<Leaving>& info) { return std::string(info.param.name); });

}  // namespace
