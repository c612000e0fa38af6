// Bundles end to end, against the real binary with the clock device: events
// of bundles stamped ahead by the server's own clock start on their frames in
// the recording, MIDI notes in the control period of their frames; a bundle that comes too late is carried out at once and
// counted; a malformed one is dropped while the server goes on serving; a
// client's queue of scheduled bundles is bounded; a removed instance takes its
// scheduled commands along; and "/sync" answers only once everything sent
// before it, a compile included, has been carried out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "osc/OSC_Bundle.h"
#include "support/InstanceSetup.h"
#include "support/TestSoundCard.h"
#include "support/OscTestClient.h"
#include "support/ServerProcess.h"
#include "support/WavAnalysis.h"

namespace {

constexpr int kRate = 44100;

struct ServerClock {
    bool answered = false;
    int64_t unixNs = 0;
    int64_t frame = 0;
    double rate = 0.0;
    int32_t period = 0;
};

ServerClock readClock(OscTestClient& client) {
    ServerClock clock;
    client.send("/clock");
    auto reply = client.waitFor("/clock", 5.0);
    if (!reply || reply->types != "thdii") return clock;
    clock.answered = true;
    clock.unixNs = OSC_TimeTag_toUnixNanoseconds(reply->arguments[0].t);
    clock.frame = reply->arguments[1].h;
    clock.rate = reply->arguments[2].d;
    clock.period = reply->arguments[3].i;
    return clock;
}

uint64_t timeTagOfFrame(const ServerClock& clock, int64_t frame) {
    const double seconds = static_cast<double>(frame - clock.frame) / clock.rate;
    return OSC_TimeTag_fromUnixNanoseconds(clock.unixNs + std::llround(seconds * 1e9));
}

uint64_t timeTagFromNow(double seconds) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return OSC_TimeTag_fromUnixNanoseconds(static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec +
                                           std::llround(seconds * 1e9));
}

bool sendBundle(OscTestClient& client, uint64_t timeTag, const std::vector<OscOutgoing>& messages) {
    const std::vector<uint8_t> frame = encodeBundleFrame(timeTag, messages);
    return client.sendRaw(frame.data(), frame.size());
}

int32_t bundlesLate(OscTestClient& client) {
    client.send("/status");
    auto reply = client.waitFor("/status", 5.0);
    return reply && reply->arguments.size() >= 11 ? reply->arguments[10].i : -1;
}

struct ServedInstance {
    TemporaryDirectory directory;
    ServerProcess server;
    OscTestClient client;

    bool start(int period, int ksmps, bool sampleAccurate, bool record, const char* orchestra = kLevelOrchestra) {
        std::vector<std::string> arguments = {"-period", std::to_string(period), "-debug", "0", "-msgs", "0"};
        if (record) arguments.insert(arguments.end(), {"-record", "recording.wav"});
        if (!server.start(arguments, directory.path()) || !client.connect(server.port()) || !expectGreeting(client)) {
            return false;
        }
        client.send("/new", {S("piano")});
        if (sampleAccurate) client.send("/piano/setup/add_argument", {S("--sample-accurate")});
        if (!compileInstance(client, "piano", withKsmps(orchestra, ksmps), kHoldScore)) return false;
        client.send("/piano/perform");
        return true;
    }

    // Waits for everything sent to be carried out and for `playMicros` of
    // playing, checks that no bundle came late, ends the server and gives
    // the left channel of its recording (empty when there is none).
    std::vector<float> recordingAfter(useconds_t playMicros) {
        client.send("/sync", {I(1)});
        EXPECT_TRUE(client.waitFor("/synced", 5.0));
        usleep(playMicros);
        EXPECT_EQ(bundlesLate(client), 0);
        client.send("/shutdown");
        EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
        const WavData wav = readWav(directory.file("recording.wav"));
        EXPECT_TRUE(wav.valid);
        return wav.valid ? wav.channel(0) : std::vector<float>();
    }
};

struct TimingRun {
    int period;
    int ksmps;
    bool sampleAccurate;
};

// Each bundle holds two notes: one on the bundle's frame, one 0.03 s after
// it (its p2 counts from the bundle's frame), each with a level of its own.
TEST(ScheduledBundles, EventsStartOnTheFramesOfTheirTimeTags) {
    constexpr int kBundles = 10;
    constexpr int64_t kStep = 4409;  // no period size divides it
    constexpr int64_t kSecondNoteFrames = 1323;
    for (const TimingRun run : {TimingRun{2000, 1, false}, TimingRun{256, 32, true}}) {
        SCOPED_TRACE("period " + std::to_string(run.period) + ", ksmps " + std::to_string(run.ksmps));
        ServedInstance served;
        ASSERT_TRUE(served.start(run.period, run.ksmps, run.sampleAccurate, true)) << served.server.output();
        usleep(300'000);
        const ServerClock clock = readClock(served.client);
        ASSERT_TRUE(clock.answered);
        EXPECT_EQ(clock.period, run.period);
        EXPECT_NEAR(clock.rate, kRate, 5.0);
        const int64_t first = clock.frame + kRate / 2;
        std::vector<int64_t> expected;
        for (int k = 0; k < kBundles; ++k) {
            const int64_t frame = first + k * kStep;
            const float level = 0.1f + 0.05f * static_cast<float>(k % 4);
            ASSERT_TRUE(sendBundle(served.client, timeTagOfFrame(clock, frame),
                                   {{"/piano/event", {S("i"), F(1), F(0), F(0.01f), F(level)}},
                                    {"/piano/event", {S("i"), F(1), F(0.03f), F(0.01f), F(0.7f)}}}));
            expected.push_back(frame);
            expected.push_back(frame + kSecondNoteFrames);
        }
        const std::vector<float> left = served.recordingAfter(
            static_cast<useconds_t>((0.5 + kBundles * static_cast<double>(kStep) / kRate + 0.3) * 1e6));
        ASSERT_FALSE(left.empty());
        const std::vector<int64_t> found = onsets(left, 0.05f, 500);
        ASSERT_EQ(found.size(), expected.size());
        for (size_t k = 0; k < found.size(); ++k) {
            EXPECT_LE(std::llabs(found[k] - expected[k]), 1) << "note " << k << " at " << found[k] << ", due at "
                                                             << expected[k];
            const float level = k % 2 == 1 ? 0.7f : 0.1f + 0.05f * static_cast<float>((k / 2) % 4);
            EXPECT_NEAR(left[static_cast<size_t>(found[k]) + 100], level, 0.01) << "note " << k;
        }
    }
}

// A MIDI note on channel 1 holds the level its velocity gives (velocity /
// 127) until its note-off.
const char* const kMidiLevelOrchestra = R"(
sr = 44100
ksmps = 1
nchnls = 2
0dbfs = 1

instr 1
  klevel = veloc(0, 1)
  alevel upsamp klevel
  outs alevel, alevel
endin
)";

// The first frame from `from` on at which the signal is at `level`, or -1.
int64_t firstFrameAt(const std::vector<float>& signal, float level, int64_t from) {
    for (auto k = static_cast<size_t>(std::max<int64_t>(from, 0)); k < signal.size(); ++k) {
        if (std::fabs(signal[k] - level) < 0.003f) return static_cast<int64_t>(k);
    }
    return -1;
}

// MIDI bytes of a stamped bundle reach the engine in the control period that
// holds the bundle's frame: two note-ons in one period, each in a bundle of
// its own, then one bundle with both note-offs. The engine reads MIDI once
// per control period, so each change of level starts on the first frame of
// the control period that holds its frame (on the frame itself with ksmps
// 1), not at the start of the device's period.
TEST(ScheduledBundles, MidiNotesStartInTheControlPeriodsOfTheirTimeTags) {
    constexpr int kPeriod = 256;
    struct Change {
        int64_t offset;  // from the first period's start
        std::vector<OscOutgoing> messages;
        float level;     // the sum of the notes held from then on
    };
    const std::vector<Change> changes = {
        {37, {{"/piano/midi_event", {I(0x90), I(60), I(40)}}}, 40.0f / 127},
        {201, {{"/piano/midi_event", {I(0x90), I(64), I(60)}}}, 100.0f / 127},
        {3 * kPeriod + 122,
         {{"/piano/midi_event", {I(0x80), I(60), I(0)}}, {"/piano/midi_stream", {I(0x80), I(64), I(0)}}},
         0.0f},
    };
    for (const int ksmps : {1, 16}) {
        SCOPED_TRACE("ksmps " + std::to_string(ksmps));
        ServedInstance served;
        ASSERT_TRUE(served.start(kPeriod, ksmps, false, true, kMidiLevelOrchestra)) << served.server.output();
        usleep(300'000);
        const ServerClock clock = readClock(served.client);
        ASSERT_TRUE(clock.answered);
        const int64_t first = (clock.frame + kRate / 2) / kPeriod * kPeriod;
        for (const Change& change : changes) {
            ASSERT_TRUE(sendBundle(served.client, timeTagOfFrame(clock, first + change.offset), change.messages));
        }
        const std::vector<float> left = served.recordingAfter(900'000);
        ASSERT_FALSE(left.empty());
        for (const Change& change : changes) {
            const int64_t due = first + change.offset;
            const int64_t found = firstFrameAt(left, change.level, due - kPeriod);
            EXPECT_GE(found, due - (ksmps - 1)) << "level " << change.level << " due at " << due;
            EXPECT_LE(found, due) << "level " << change.level << " due at " << due;
        }
    }
}

// A bundle stamped in the past plays at once and is counted; one that lies
// about its layout is dropped with a line, and the next request is served.
TEST(ScheduledBundles, LateBundlesAreCountedAndMalformedOnesDropped) {
    ServedInstance served;
    ASSERT_TRUE(served.start(256, 1, false, false)) << served.server.output();
    EXPECT_EQ(bundlesLate(served.client), 0);
    ASSERT_TRUE(sendBundle(served.client, timeTagFromNow(-1.0), {{"/piano/ksmps", {}}}));
    EXPECT_TRUE(served.client.waitFor("/ksmps", 5.0));
    EXPECT_EQ(bundlesLate(served.client), 1);
    // "At once" is never late.
    ASSERT_TRUE(sendBundle(served.client, OSC_TIME_TAG_IMMEDIATELY, {{"/piano/ksmps", {}}}));
    EXPECT_TRUE(served.client.waitFor("/ksmps", 5.0));

    std::vector<uint8_t> malformed = encodeBundleFrame(OSC_TIME_TAG_IMMEDIATELY, {{"/piano/ksmps", {}}});
    malformed[4 + 16 + 3] = 0xF0;  // the element claims more bytes than the bundle has
    ASSERT_TRUE(served.client.sendRaw(malformed.data(), malformed.size()));
    EXPECT_EQ(bundlesLate(served.client), 1);
    EXPECT_FALSE(served.client.waitFor("/ksmps", 0.5));
    EXPECT_NE(served.server.output().find("malformed bundle dropped"), std::string::npos) << served.server.output();
}

// Bundles far ahead wait without holding up "/sync"; beyond the client's
// share one is refused with code 10; a removed instance takes its scheduled
// messages along, so nothing is carried out (or answered) at their time.
TEST(ScheduledBundles, QueueIsBoundedAndGoesWithItsInstance) {
    ServedInstance served;
    ASSERT_TRUE(served.start(256, 1, false, false)) << served.server.output();
    const uint64_t later = timeTagFromNow(60.0);
    std::vector<uint8_t> burst;
    const std::vector<uint8_t> one = encodeBundleFrame(later, {{"/piano/ksmps", {}}});
    for (int k = 0; k < 4096; ++k) burst.insert(burst.end(), one.begin(), one.end());
    ASSERT_TRUE(served.client.sendRaw(burst.data(), burst.size()));
    served.client.send("/sync", {I(5)});
    EXPECT_TRUE(served.client.waitFor("/synced", 10.0));
    ASSERT_TRUE(served.client.sendRaw(one.data(), one.size()));
    const ErrorReply full = nextError(served.client, 5.0);
    EXPECT_EQ(full.code, 10);
    EXPECT_EQ(full.text, "scheduled commands: queue full\n");

    // A second client, not attached to the instance (a client attached to
    // nothing else is let go with its last instance), schedules for it.
    OscTestClient second;
    ASSERT_TRUE(second.connect(served.server.port()) && expectGreeting(second));
    ASSERT_TRUE(sendBundle(second, timeTagFromNow(0.8), {{"/piano/ksmps", {}}, {"/status", {}}}));
    second.send("/sync", {I(1)});
    ASSERT_TRUE(second.waitFor("/synced", 5.0));
    served.client.send("/piano/shutdown");
    // The bundle's other message still comes; the instance's does not, nor
    // an error for an instance that is gone.
    EXPECT_TRUE(second.waitFor("/status", 5.0));
    for (const OscReceived& message : second.collect(0.5)) ADD_FAILURE() << "unexpected " << describe(message);
}

// "/sync" waits for a compile: the answer of a failed one comes first.
TEST(ScheduledBundles, SyncAnswersAfterEverythingSentBefore) {
    TemporaryDirectory directory;
    ServerProcess server;
    OscTestClient client;
    ASSERT_TRUE(server.start({"-debug", "0", "-msgs", "0"}, directory.path())) << server.output();
    ASSERT_TRUE(client.connect(server.port()) && expectGreeting(client));
    client.send("/new", {S("broken")});
    client.send("/broken/setup/orchestra_string", {S("main"), S("instr 1\n  nosuchopcode\nendin\n")});
    client.send("/broken/setup/score_string", {S("main"), S(kHoldScore)});
    client.send("/broken/setup/initialize");
    client.send("/sync", {I(42)});
    auto first = client.next(20.0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, "/server/error") << describe(*first);
    auto synced = client.waitFor("/synced", 10.0);
    ASSERT_TRUE(synced);
    ASSERT_EQ(synced->types, "i");
    EXPECT_EQ(synced->arguments[0].i, 42);
}

// The clock against the system clock over a long run, by hand (not in CI):
//   TAMBERLO_CLOCK_SECONDS=600 scheduled_bundles_test --gtest_also_run_disabled_tests
//       --gtest_filter='*ClockFigures*'   (one command line)
// Two servers run side by side: one on the clock device (its own schedule
// feeds the clock) and one on the ALSA test card, a card paced in real time
// whose periods the server can only time by when its read returns, so the
// clock's loop has real wake-up jitter to filter. Every quarter second each
// is asked "/clock". The reply's moment for its period's start must lie
// between one period before the request was sent and the reply's arrival:
// how far outside that window it lies is the clock's error against the
// system clock, as far as a round trip can tell. Printed: its largest value
// over the whole run and in the last minute, and the measured rate.
TEST(ScheduledBundles, DISABLED_ClockFiguresAgainstTheSystemClock) {
    const char* configured = std::getenv("TAMBERLO_CLOCK_SECONDS");
    const double seconds = configured != nullptr ? std::max(60.0, std::atof(configured)) : 600.0;
    TemporaryDirectory directory;
    TestSoundCardPcm card;
    const std::string config = TestSoundCard_writeConfig(directory.file("alsa.conf"), {card});
    struct Run {
        const char* name;
        std::vector<std::string> device;
        ServerProcess server;
        OscTestClient client;
        std::vector<std::pair<double, double>> errors;  // (seconds since start, error in ms)
        ServerClock first;
        ServerClock last;
    };
    Run runs[2] = {{"clock device", {"-device", "clock"}, {}, {}, {}, {}, {}},
                   {"ALSA test card", {"-device", "hw:0,0"}, {}, {}, {}, {}, {}}};
    for (Run& run : runs) {
        std::vector<std::string> arguments = {"-period", "256", "-debug", "0", "-msgs", "0"};
        arguments.insert(arguments.end(), run.device.begin(), run.device.end());
        ASSERT_TRUE(run.server.start(arguments, directory.path(), {TestSoundCard_environment(config)}))
            << run.server.output();
        ASSERT_TRUE(run.client.connect(run.server.port()) && expectGreeting(run.client));
        run.client.send("/new", {S("hold")});
        ASSERT_TRUE(compileInstance(run.client, "hold", withKsmps(kLevelOrchestra, 32), kHoldScore));
        run.client.send("/hold/perform");
    }
    usleep(500'000);
    const auto now = [] {
        timespec time{};
        clock_gettime(CLOCK_REALTIME, &time);
        return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    const int64_t startNs = now();
    while (now() - startNs < static_cast<int64_t>(seconds * 1e9)) {
        for (Run& run : runs) {
            const int64_t sent = now();
            const ServerClock clock = readClock(run.client);
            const int64_t arrived = now();
            ASSERT_TRUE(clock.answered);
            if (run.errors.empty()) run.first = clock;
            run.last = clock;
            const auto periodNs = static_cast<int64_t>(1e9 * clock.period / clock.rate);
            const int64_t outside = std::max<int64_t>({0, clock.unixNs - arrived, sent - periodNs - clock.unixNs});
            run.errors.emplace_back(static_cast<double>(arrived - startNs) * 1e-9, static_cast<double>(outside) * 1e-6);
        }
        usleep(250'000);
    }
    for (Run& run : runs) {
        const auto largest = [&](double from) {
            double worst = 0.0;
            for (const auto& [at, error] : run.errors) {
                if (at >= from) worst = std::max(worst, error);
            }
            return worst;
        };
        // The frames the device performed against the time that passed: a
        // device that lost time (an overrun on a busy machine) has fewer.
        const double lostMs = static_cast<double>(run.last.unixNs - run.first.unixNs) * 1e-6 -
                              static_cast<double>(run.last.frame - run.first.frame) / kRate * 1e3;
        std::vector<double> sorted;
        for (const auto& [at, error] : run.errors) sorted.push_back(error);
        std::sort(sorted.begin(), sorted.end());
        const auto beyondPeriod = std::count_if(sorted.begin(), sorted.end(), [](double ms) { return ms > 5.805; });
        std::printf("%-15s %.0f s, period 256 (5.80 ms), %zu readings: clock error p50 %.3f, p99 %.3f, max %.3f ms "
                    "(%.3f ms in the last minute), %zd readings beyond a period; measured rate %.4f Hz; time the "
                    "device lost %.1f ms\n",
                    run.name, seconds, sorted.size(), sorted[sorted.size() / 2], sorted[sorted.size() * 99 / 100],
                    largest(0.0), largest(seconds - 60.0), static_cast<ssize_t>(beyondPeriod), run.last.rate, lostMs);
        run.client.send("/shutdown");
        EXPECT_EQ(run.server.waitForExit(10.0), 0);
    }
}

}  // namespace
