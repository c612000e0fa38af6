// The server as a JACK client, end to end: the real binary joins a JACK
// server of the test's own (the dummy driver, no sound hardware), and what
// it plays is heard by another JACK client; JACK's xruns are counted, and
// the server outlives its JACK server and comes back with the next one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/InstanceSetup.h"
#include "support/JackServer.h"
#include "support/OscTestClient.h"
#include "support/ServerProcess.h"
#include "support/WavAnalysis.h"

namespace {

constexpr int kJackRate = 44100;
constexpr int kJackPeriod = 256;
constexpr int kSampleRateField = 7;
constexpr int kPeriodField = 8;

class JackDeviceTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(jack.start(kJackRate, kJackPeriod)) << "jackd did not start"; }

    // The server on the test's JACK server; `extra` follows the device flags.
    void startServer(const std::vector<std::string>& extra) {
        std::vector<std::string> arguments = {"-device", "jack", "-debug", "0", "-msgs", "0"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server.start(arguments, directory.path(), {{"JACK_DEFAULT_SERVER", jack.name()}}))
            << server.output();
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(expectGreeting(client));
    }

    // An instance that performs, attached to the test's client.
    void startInstance() {
        client.send("/new", {S("tone")});
        ASSERT_TRUE(compileInstance(client, "tone", kSineOrchestra, kHoldScore));
        client.send("/tone/perform");
        ASSERT_TRUE(server.waitForOutput("Audio Device I/O Enabled")) << server.output();
    }

    void listenToServer() {
        ASSERT_TRUE(listener.open(jack.name()));
        ASSERT_TRUE(listener.connectFrom("tamberlo:out_1", 1));
        ASSERT_TRUE(listener.connectFrom("tamberlo:out_2", 2));
    }

    // Plays a tone of `amplitude` and waits until the listener hears it.
    bool toneIsHeard(float amplitude = 0.5f) {
        listener.resetPeak();
        client.send("/tone/event", {S("i"), F(1), F(0), F(0.5f), F(amplitude), F(440)});
        return listener.waitForPeakAbove(amplitude * 0.8f, 10.0);
    }

    JackServer jack;
    TemporaryDirectory directory;
    ServerProcess server;
    OscTestClient client;
    JackListener listener;
};

// JACK's rate and period are the server's, whatever the flags said; the
// ports are connected to the system's unless told otherwise; an event's
// sound reaches the ports and the record.
TEST_F(JackDeviceTest, EventSoundReachesTheJackPortsAndTheRecord) {
    startServer({"-sr", "48000", "-period", "512", "-record", "recording.wav"});
    EXPECT_TRUE(server.waitForOutput("JACK's are used")) << server.output();
    client.send("/status");
    auto status = client.waitFor("/status", 5.0);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->arguments[kSampleRateField].i, kJackRate);
    EXPECT_EQ(status->arguments[kPeriodField].i, kJackPeriod);

    startInstance();
    listenToServer();
    EXPECT_TRUE(listener.areConnected("tamberlo:out_1", "system:playback_1"));
    EXPECT_TRUE(listener.areConnected("tamberlo:in_2", "system:capture_2"));
    // Silence until something plays: the engine's own output, not noise.
    usleep(200000);
    EXPECT_LT(listener.peak(), 0.01f);
    EXPECT_TRUE(toneIsHeard(0.5f)) << "peak " << listener.peak();

    client.send("/shutdown");
    EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
    const WavData wav = readWav(directory.file("recording.wav"));
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.sampleRate, kJackRate);
    EXPECT_EQ(wav.channels, 2);
    const std::vector<float> left = wav.channel(0);
    EXPECT_GE(firstFrameAbove(left, 0.3f), 0) << "the tone is missing from the record";
}

TEST_F(JackDeviceTest, NoConnectLeavesThePortsAloneAndNamesTheClient) {
    startServer({"-device", "jack:voices", "-jack-noconnect", "1"});
    startInstance();
    ASSERT_TRUE(listener.open(jack.name()));
    EXPECT_FALSE(listener.areConnected("voices:out_1", "system:playback_1"));
    EXPECT_FALSE(listener.areConnected("voices:in_1", "system:capture_1"));
    ASSERT_TRUE(listener.connectFrom("voices:out_2", 2));
    EXPECT_TRUE(toneIsHeard(0.5f)) << "peak " << listener.peak();
}

// The JACK server's clock standing still makes it report an xrun to its
// clients, which the server counts as a recovery.
TEST_F(JackDeviceTest, XrunsAreCounted) {
    startServer({});
    startInstance();
    const ServerStatus before = queryStatus(client);
    ASSERT_TRUE(before.answered);
    for (int stop = 0; stop < 3; ++stop) {
        jack.pause();
        usleep(300000);
        jack.resume();
        usleep(300000);
    }
    ServerStatus after;
    for (int attempt = 0; attempt < 20; ++attempt) {
        after = queryStatus(client);
        if (after.xruns > before.xruns) break;
        usleep(100000);
    }
    EXPECT_GT(after.xruns, before.xruns) << server.output();
    listenToServer();
    EXPECT_TRUE(toneIsHeard(0.5f)) << "the server stopped playing after the xruns";
}

// JACK going away is a lost device for the clients; the server tries again
// until a JACK server is back, says so, and plays into it.
TEST_F(JackDeviceTest, SurvivesTheJackServerStoppingAndStartingAgain) {
    startServer({});
    startInstance();
    listenToServer();
    ASSERT_TRUE(toneIsHeard(0.5f));
    listener.close();

    jack.stop();
    ErrorReply lost = nextError(client, 10.0);
    EXPECT_EQ(lost.code, 7);
    EXPECT_NE(lost.text.find("audio device jack was lost"), std::string::npos) << lost.text;

    ASSERT_TRUE(jack.start(kJackRate, kJackPeriod));
    ErrorReply back = nextError(client, 10.0);
    EXPECT_EQ(back.code, 7);
    EXPECT_EQ(back.text, "audio device jack is open again\n");
    listenToServer();
    EXPECT_TRUE(toneIsHeard(0.5f)) << "no sound after JACK came back";
    EXPECT_TRUE(server.isRunning());
}

}  // namespace
