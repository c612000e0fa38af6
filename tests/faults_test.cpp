// Faults around a running server: a sound card that under-runs or suspends
// while an instance plays, clients that vanish in the middle of bursts of
// notifications, a client that never reads while the sequencer sends to it,
// and orchestras that fail at init time and at performance time. In every
// case the server keeps serving queries and keeps counting periods.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/InstanceSetup.h"
#include "support/OscTestClient.h"
#include "support/RawSocketClient.h"
#include "support/ServerProcess.h"
#include "support/TestSoundCard.h"
#include "support/WavAnalysis.h"

namespace {

// Waits until the server has counted `more` periods beyond `from`.
bool periodsAdvance(OscTestClient& client, int32_t from, int32_t more, double timeoutSeconds = 20.0) {
    for (double waited = 0; waited < timeoutSeconds; waited += 0.05) {
        if (queryStatus(client).periods >= from + more) return true;
        usleep(50000);
    }
    return false;
}

void stopServer(ServerProcess& server) {
    if (!server.isRunning()) return;
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(15.0), 0) << server.output();
}

// --- The sound card faults ---------------------------------------------

struct DeviceFault {
    const char* fault;
    const char* stream;
};

void PrintTo(const DeviceFault& fault, std::ostream* out) { *out << fault.fault << " of " << fault.stream; }

class DeviceFaultTest : public testing::TestWithParam<DeviceFault> {};

// The real server on the test card described by `card`, with a performing
// sine instance named "piano" and `client` attached to it.
void startOnTestCard(const TemporaryDirectory& directory, const TestSoundCardPcm& card, ServerProcess& server,
                     OscTestClient& client) {
    const std::string config = TestSoundCard_writeConfig(directory.file("alsa.conf"), {card});
    ASSERT_FALSE(config.empty());
    ASSERT_TRUE(server.start({"-device", "hw:0,0", "-period", "1024", "-debug", "0", "-msgs", "0"}, directory.path(),
                             {TestSoundCard_environment(config)}))
        << server.output();
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(expectGreeting(client));
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, kHoldScore));
    client.send("/piano/perform");
}

// A note plays through the fault: the card records the tone at its pitch
// in the last second, after the server recovered the device.
TEST_P(DeviceFaultTest, PlayingGoesOnAfterRecovery) {
    TemporaryDirectory directory;
    TestSoundCardPcm card;
    card.recordPath = directory.file("played.wav");
    card.fault = GetParam().fault;
    card.faultStream = GetParam().stream;
    card.faultAfterPeriods = 20;
    ServerProcess server;
    OscTestClient client;
    ASSERT_NO_FATAL_FAILURE(startOnTestCard(directory, card, server, client));
    client.send("/piano/event", {S("i"), F(1), F(0), F(3600), F(0.5f), F(440)});

    // The fault comes after 20 periods; then two and a half seconds more.
    ServerStatus status;
    for (int attempt = 0; attempt < 200 && status.xruns < 1; ++attempt) {
        usleep(50000);
        status = queryStatus(client);
    }
    ASSERT_GE(status.xruns, 1) << server.output();
    ASSERT_TRUE(periodsAdvance(client, status.periods, 110)) << server.output();
    const ServerStatus after = queryStatus(client);
    EXPECT_EQ(server.output().find("can't recover"), std::string::npos) << server.output();
    stopServer(server);

    WavData played = readWav(card.recordPath);
    ASSERT_TRUE(played.valid);
    // What the recovery cost: frames the card never played.
    std::printf("%s of %s: %d periods written, %zu frames played by the card, %d recoveries\n", GetParam().fault,
                GetParam().stream, after.periods, played.frames(), after.xruns);
    // A loaded machine may add under-runs of its own, each a short gap: the
    // tone must sound through the last second, clean in at least one of its
    // fifths.
    ASSERT_GT(played.frames(), 2u * 44100u);
    const std::vector<float> left = played.channel(0);
    const size_t lastSecond = left.size() - 44100;
    EXPECT_GT(rms(left, lastSecond, 44100), 0.15);
    int cleanWindows = 0;
    for (size_t from = lastSecond; from + 8820 <= left.size(); from += 8820) {
        if (std::fabs(estimateFrequency(left, from, 8820, played.sampleRate) - 440.0) < 5.0) ++cleanWindows;
    }
    EXPECT_GE(cleanWindows, 1);
}

INSTANTIATE_TEST_SUITE_P(InjectedFaults, DeviceFaultTest,
                         testing::Values(DeviceFault{"xrun", "playback"}, DeviceFault{"xrun", "capture"},
                                         DeviceFault{"suspend", "playback"}, DeviceFault{"suspend", "capture"}),
                         [](const testing::TestParamInfo<DeviceFault>& info) {
                             return std::string(info.param.fault) + "_" + info.param.stream;
                         });

// A device that refuses to open, or disappears while playing, is reported
// to the attached client with code 7, tried again with a backoff (never
// spinning), and plays again once it opens.
struct DeviceTrouble {
    const char* name;
    int refuseOpens;
    const char* fault;
    const char* firstReport;
};

class DeviceTroubleTest : public testing::TestWithParam<DeviceTrouble> {};

TEST_P(DeviceTroubleTest, IsReportedRetriedAndOvercome) {
    TemporaryDirectory directory;
    TestSoundCardPcm card;
    card.refuseOpens = GetParam().refuseOpens;
    card.fault = GetParam().fault;
    card.faultStream = "both";
    card.faultAfterPeriods = 20;
    card.faultOpens = 1;
    ServerProcess server;
    OscTestClient client;
    ASSERT_NO_FATAL_FAILURE(startOnTestCard(directory, card, server, client));

    auto report = client.waitFor("/server/error", 10.0);
    ASSERT_TRUE(report) << server.output();
    ASSERT_EQ(report->types, "is");
    EXPECT_EQ(report->arguments[0].i, 7);
    EXPECT_EQ(report->arguments[1].s.rfind(GetParam().firstReport, 0), 0u) << report->arguments[1].s;
    auto back = client.waitFor("/server/error", 10.0);
    ASSERT_TRUE(back) << server.output();
    EXPECT_EQ(back->arguments[1].s, "audio device hw:0,0 is open again\n");
    const ServerStatus status = queryStatus(client);
    EXPECT_TRUE(periodsAdvance(client, status.periods, 40)) << server.output();
    // One line per attempt, never one per period.
    EXPECT_LE(server.countInOutput("could not be opened"), 4u) << server.output();
    stopServer(server);
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceTroubleTest,
                         testing::Values(DeviceTrouble{"refused", 3, "", "audio device hw:0,0 could not be opened: "},
                                         DeviceTrouble{"unplugged", 0, "disappear", "audio device hw:0,0 was lost: "}),
                         [](const testing::TestParamInfo<DeviceTrouble>& info) { return std::string(info.param.name); });

// --- Clients and orchestras ---------------------------------------------

// Reports a control value every k-cycle and holds; the sequencer plays
// instrument 1.
const char* const kBusyOrchestra = R"(
sr = 44100
ksmps = 32
nchnls = 2
0dbfs = 1

instr 1
  asig oscili 0.1, 440
  outs asig, asig
endin

instr 2
  kphase phasor 10
  outvalue "phase", kphase
endin
)";

const char* const kBusyScore = "i2 0 3600\nf0 3600\n";

class RunningServerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start({"-period", "64", "-debug", "0"}, directory.path())) << server.output();
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(expectGreeting(client));
    }

    void TearDown() override { stopServer(server); }

    // A busy instance: outvalue every k-cycle, a looping four-beat pattern
    // at the fastest tempo with beat synchronisation on.
    void startBusyInstance() {
        client.send("/new", {S("piano")});
        ASSERT_TRUE(compileInstance(client, "piano", kBusyOrchestra, kBusyScore));
        client.send("/piano/perform");
        client.send("/piano/sequencer/add_track", {S("t")});
        for (int beat = 0; beat < 4; ++beat) {
            client.send("/piano/sequencer/add_event", {S("e"), I(0), F(static_cast<float>(beat)), F(0.25f)});
        }
        client.send("/piano/sequencer/set_loop_points", {F(0), F(4)});
        client.send("/piano/sequencer/set_loop_enabled", {I(1)});
        client.send("/piano/sequencer/set_sync_mode", {I(1)});
        client.send("/piano/sequencer/set_tempo", {F(240)});
        client.send("/piano/sequencer/play");
        ASSERT_TRUE(client.waitFor("/channel/phase", 5.0));
        // Commands that waited for a busy period are all carried out (their
        // replies gone) before anyone else attaches.
        client.send("/piano/sequencer/tempo");
        ASSERT_TRUE(client.waitFor("/sequencer/tempo", 10.0));
    }

    TemporaryDirectory directory;
    ServerProcess server;
    OscTestClient client;
};

TEST_F(RunningServerTest, ClientsVanishingInTheMiddleOfNotificationBursts) {
    startBusyInstance();
    OscTestClient watcher;
    ASSERT_TRUE(watcher.connect(server.port()));
    ASSERT_TRUE(expectGreeting(watcher));
    watcher.send("/new", {S("piano")});
    watcher.send("/piano/register/time", {F(0)});
    auto first = watcher.waitFor("/notification/time", 5.0);
    ASSERT_TRUE(first);
    const int32_t periodsBefore = queryStatus(client).periods;

    // Seven clients at a time subscribe to everything and vanish mid-burst,
    // half of them with a reset instead of an orderly close.
    for (int round = 0; round < 6; ++round) {
        std::vector<std::unique_ptr<RawSocketClient>> crowd;
        for (int k = 0; k < 6; ++k) {
            auto member = std::make_unique<RawSocketClient>();
            ASSERT_TRUE(member->connect(server.port(), 4096));
            member->sendBytes(RawSocketClient::frameOf("/new", {S("piano")}));
            member->sendBytes(RawSocketClient::frameOf("/piano/register/time", {F(0)}));
            member->sendBytes(RawSocketClient::frameOf("/piano/event", {S("i"), F(1), F(0), F(0.1f)}));
            crowd.push_back(std::move(member));
        }
        usleep(150000);
        for (size_t k = 0; k < crowd.size(); ++k) {
            if (k % 2 == 0) {
                linger reset{1, 0};
                setsockopt(crowd[k]->socket(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            } else {
                crowd[k]->nextMessage(0.01);  // read a little of the burst first
            }
            crowd[k]->close();
        }
        // The ones that stay see whole replies.
        client.send("/piano/sequencer/tempo");
        auto tempo = client.waitFor("/sequencer/tempo", 5.0);
        ASSERT_TRUE(tempo) << server.output();
        EXPECT_EQ(tempo->arguments[0].f, 240.0f);
    }

    // Time went on: more periods, and the watcher's beats still advance.
    ASSERT_TRUE(periodsAdvance(client, periodsBefore, 100)) << server.output();
    watcher.takeAll("/notification/time");
    auto later = watcher.waitFor("/notification/time", 5.0);
    ASSERT_TRUE(later);
    EXPECT_GT(later->arguments[1].f, first->arguments[1].f);  // elapsed beats
}

TEST_F(RunningServerTest, ASlowClientThatNeverReadsHoldsUpNobody) {
    startBusyInstance();
    RawSocketClient slow;
    ASSERT_TRUE(slow.connect(server.port(), 4096));
    slow.sendBytes(RawSocketClient::frameOf("/new", {S("piano")}));
    slow.sendBytes(RawSocketClient::frameOf("/piano/register/time", {F(0)}));
    const int32_t periodsBefore = queryStatus(client).periods;

    // For four seconds it reads nothing while every period sends to it;
    // the others are answered all along.
    for (int k = 0; k < 40; ++k) {
        client.send("/piano/sequencer/tempo");
        ASSERT_TRUE(client.waitFor("/sequencer/tempo", 5.0)) << k;
        usleep(100000);
    }
    ASSERT_TRUE(periodsAdvance(client, periodsBefore, 2000)) << server.output();

    // When it reads again it finds whole frames only: the greeting, then
    // notifications and values, some of them dropped but none cut.
    auto frames = slow.collect(1.0);
    ASSERT_GT(frames.size(), 100u);
    EXPECT_EQ(frames.front().path, "/connection");
    for (const auto& frame : frames) {
        EXPECT_TRUE(frame.path == "/connection" || frame.path == "/notification/time" ||
                    frame.path == "/sequencer/beatsync" || frame.path == "/channel/phase" || frame.path == "/csound" ||
                    frame.path == "/notification/periods_missed")
            << describe(frame);
    }
}

// Instrument 1 fails at init time (a table that does not exist), instrument
// 2 at performance time (its table disappears after ten k-cycles), and
// instrument 3 is healthy.
const char* const kFailingOrchestra = R"(
sr = 44100
ksmps = 32
nchnls = 2
0dbfs = 1

instr 1
  asig oscili 0.1, 440, 99
  outs asig, asig
endin

instr 2
  kcycles init 0
  kcycles += 1
  ktable = kcycles > 10 ? 99 : 1
  asig tablekt a(0.25), ktable, 1, 0, 1
  outs asig, asig
endin

instr 3
  asig oscili 0.1, 880
  outs asig, asig
endin
)";

TEST_F(RunningServerTest, OrchestrasFailingAtInitAndPerformanceTime) {
    client.send("/new", {S("faulty")});
    ASSERT_TRUE(compileInstance(client, "faulty", kFailingOrchestra, "f1 0 1024 10 1\nf0 3600\n"));
    client.send("/faulty/perform");
    client.send("/new", {S("healthy")});
    ASSERT_TRUE(compileInstance(client, "healthy", kSineOrchestra, kHoldScore));
    client.send("/healthy/perform");
    const int32_t periodsBefore = queryStatus(client).periods;

    for (int round = 0; round < 5; ++round) {
        client.send("/faulty/event", {S("i"), F(1), F(0), F(1)});
        client.send("/faulty/event", {S("i"), F(2), F(0), F(1)});
        client.send("/faulty/event_string", {S("i3 0 0.5\ni 2 0.1 1\ni1 0.2 1")});
        usleep(100000);
    }
    ASSERT_TRUE(periodsAdvance(client, periodsBefore, 300)) << server.output();

    // Csound said what went wrong, and both engines still run.
    std::string said;
    for (const auto& line : client.takeAll("/csound", 0.5)) {
        if (!line.arguments.empty()) said += line.arguments[0].s;
    }
    EXPECT_NE(said.find("INIT ERROR"), std::string::npos) << said;
    EXPECT_NE(said.find("PERF ERROR"), std::string::npos) << said;
    for (const char* instance : {"faulty", "healthy"}) {
        client.send(std::string("/") + instance + "/current_time");
        auto before = client.waitFor("/current_time", 5.0);
        usleep(300000);
        client.send(std::string("/") + instance + "/current_time");
        auto after = client.waitFor("/current_time", 5.0);
        ASSERT_TRUE(before && after) << instance;
        EXPECT_GT(after->arguments[0].f, before->arguments[0].f) << instance;
    }

    // A score that ends is reported and the server goes on.
    client.send("/faulty/event", {S("e"), F(0), F(0), F(0)});
    EXPECT_TRUE(client.waitFor("/notification/done_performing", 5.0)) << server.output();
    ASSERT_TRUE(periodsAdvance(client, queryStatus(client).periods, 50));
}

}  // namespace
