// The device's rate is the rate of every engine: an orchestra that asks for
// another is told and still plays in tune, and "/set_sample_rate" takes
// effect when the device next opens, with "/status" reporting the rate in
// use. The real binary with the clock device, recording what it plays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/InstanceSetup.h"
#include "support/OscTestClient.h"
#include "support/ServerProcess.h"
#include "support/WavAnalysis.h"

namespace {

// The header goes in front of the other settings, so it can hold an "sr" line or be empty. The
// tone is a 441 Hz sine at half of full scale, the pitch the recording is later measured against.
std::string sineOrchestra(const std::string& header) {
    return header + "ksmps = 32\nnchnls = 2\n0dbfs = 1\ninstr 1\n  asig oscili 0.5, 441\n  outs asig, asig\nendin\n";
}

// Reads the rate from the eighth argument of the reply. With no reply or a shorter one it gives
// -1, which equals no rate expected here, so the comparison fails instead of reading past the end.
int32_t statusRate(OscTestClient& client) {
    client.send("/status");
    auto reply = client.waitFor("/status");
    return reply && reply->arguments.size() > 7 ? reply->arguments[7].i : -1;
}

// The request carries the instance's name but the reply's path does not, so ask for one instance
// at a time.
float engineRate(OscTestClient& client, const std::string& instance) {
    client.send("/" + instance + "/sample_rate");
    auto reply = client.waitFor("/sample_rate");
    return reply ? reply->arguments[0].f : -1.0f;
}

// Looks through what arrives within half a second, so a false result means the notice did not come
// in that time. The caller passes the rate with its " Hz" so that the whole figure has to match.
bool toldReplaced(OscTestClient& client, const std::string& rate) {
    for (const auto& message : client.collect(0.5)) {
        if (message.path == "/csound" && message.arguments[0].s.find("replaced by the server's sample rate, " + rate) !=
                                             std::string::npos) {
            return true;
        }
    }
    return false;
}

struct RateCase {
    int serverRate;
    std::string header;  // the orchestra's own rate line, if any
    bool told;
};

class EngineRate : public testing::TestWithParam<RateCase> {};

TEST_P(EngineRate, EveryEnginePlaysInTuneAtTheDevicesRate) {
    const RateCase& c = GetParam();
    TemporaryDirectory directory;
    ServerProcess server;
    ASSERT_TRUE(server.start({"-sr", std::to_string(c.serverRate), "-period", "512", "-debug", "0", "-record",
                              "recording.wav"},
                             directory.path()));
    OscTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(expectGreeting(client));
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", sineOrchestra(c.header), "i1 0 1\nf0 3600\n"));
    EXPECT_EQ(toldReplaced(client, std::to_string(c.serverRate) + " Hz"), c.told);
    EXPECT_FLOAT_EQ(engineRate(client, "piano"), static_cast<float>(c.serverRate));
    client.send("/piano/perform");
    // 0.7 s of playing leaves room for the quarter second measured below, plus the silence before
    // the onset.
    usleep(700000);
    client.send("/shutdown");
    // The recording is read only once the server has exited, when nothing writes to it any more.
    ASSERT_EQ(server.waitForExit(10.0), 0);
    const WavData wav = readWav(directory.file("recording.wav"));
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.sampleRate, c.serverRate);
    const std::vector<float> left = wav.channel(0);
    const int64_t onset = firstFrameAbove(left, 0.1f);
    // A negative onset must stop the test here, since it is cast to an unsigned index below.
    ASSERT_GE(onset, 0);
    // Measures a quarter second, 11025 frames at 44100 Hz, from 100 frames past the onset. The
    // tolerance is about 2.2 Hz: an engine left at 48000 Hz on a 44100 Hz device would sound at
    // 441 * 44100 / 48000, about 405 Hz, and fail.
    EXPECT_NEAR(estimateFrequency(left, static_cast<size_t>(onset) + 100, static_cast<size_t>(c.serverRate) / 4,
                                  c.serverRate),
                441.0, 441.0 * 0.005);
}

// The notice is expected only where the orchestra's own rate differs from the server's: a missing
// or equal "sr" line brings none.
INSTANTIATE_TEST_SUITE_P(Rates, EngineRate,
                         testing::Values(RateCase{44100, "sr = 48000\n", true}, RateCase{48000, "", false},
                                         RateCase{48000, "sr = 48000\n", false}, RateCase{22050, "sr = 44100\n", true}));

TEST(SetSampleRate, TakesEffectAtTheNextOpenAndStatusReportsTheRateInUse) {
    TemporaryDirectory directory;
    ServerProcess server;
    ASSERT_TRUE(server.start({"-period", "256", "-debug", "0"}, directory.path()));
    OscTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(expectGreeting(client));

    // Idle: the device is closed, the rate is in use at once.
    client.send("/set_sample_rate", {I(48000)});
    EXPECT_EQ(statusRate(client), 48000);
    client.send("/new", {S("a")});
    ASSERT_TRUE(compileInstance(client, "a", sineOrchestra(""), "f0 3600\n"));
    EXPECT_FLOAT_EQ(engineRate(client, "a"), 48000.0f);

    // Playing: the open device keeps its rate until the server is idle again.
    client.send("/set_sample_rate", {I(32000)});
    // Status gives the rate in use, not the one just asked for, and an engine created now must
    // match it too.
    EXPECT_EQ(statusRate(client), 48000);
    client.send("/new", {S("b")});
    ASSERT_TRUE(compileInstance(client, "b", sineOrchestra(""), "f0 3600\n"));
    EXPECT_FLOAT_EQ(engineRate(client, "b"), 48000.0f);
    client.send("/a/shutdown");
    client.send("/b/shutdown");
    // With both its instances gone the server closes this connection, so the rest of the test
    // needs a new client.
    ASSERT_TRUE(client.waitForClose(5.0));

    OscTestClient next;
    ASSERT_TRUE(next.connect(server.port()));
    ASSERT_TRUE(expectGreeting(next));
    next.send("/new", {S("c")});
    ASSERT_TRUE(compileInstance(next, "c", sineOrchestra(""), "f0 3600\n"));
    EXPECT_EQ(statusRate(next), 32000);
    EXPECT_FLOAT_EQ(engineRate(next, "c"), 32000.0f);
    EXPECT_TRUE(server.waitForOutput("Opening DAC at sampleRate 32000 Hz"));

    // 7999 and 192001 lie just outside the two limits; zero and a negative rate must get the same
    // answer.
    for (int rate : {0, 7999, 192001, -44100}) {
        next.send("/set_sample_rate", {I(rate)});
        const ErrorReply error = nextError(next, 5.0);
        EXPECT_EQ(error.code, 0) << rate;
        EXPECT_EQ(error.text, "set_sample_rate: rate out of range (8000 to 192000)\n");
    }
    // A refused request leaves the earlier rate in place.
    EXPECT_EQ(statusRate(next), 32000);
}

}  // namespace
