// The server as a JACK client, end to end: the real binary joins a JACK
// server of the test's own (the dummy driver, no sound hardware), and what
// it plays is heard by another JACK client; JACK's xruns are counted, and
// the server outlives its JACK server and comes back with the next one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "audio/JackDevice.h"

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
    void SetUp() override {
        const std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(jack.start(test, kJackRate, kJackPeriod)) << "jackd did not start";
    }

    // Every test ends the server in order, so that a sanitizer's report
    // from any of its threads (JACK's among them) fails the test.
    void TearDown() override {
        if (server.pid() <= 0) return;
        listener.close();
        if (server.isRunning()) client.send("/shutdown");
        EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
    }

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

    // The output latency "/clock" reports, in frames (-1: no answer).
    int32_t clockLatency() {
        client.send("/clock");
        auto reply = client.waitFor("/clock", 5.0);
        if (!reply || reply->arguments.size() != 5) return -1;
        return reply->arguments[4].i;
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
    // "/clock" tells JACK's own account of how late the ports are heard.
    const long latency = listener.playbackLatency("tamberlo:out_1");
    EXPECT_GT(latency, 0);
    EXPECT_EQ(clockLatency(), latency);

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
    // Heard by nothing but the listener, which adds no latency.
    EXPECT_EQ(clockLatency(), listener.playbackLatency("voices:out_2"));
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

    ASSERT_TRUE(jack.restart(kJackRate, kJackPeriod));
    ErrorReply back = nextError(client, 10.0);
    EXPECT_EQ(back.code, 7);
    EXPECT_EQ(back.text, "audio device jack is open again\n");
    listenToServer();
    EXPECT_TRUE(toneIsHeard(0.5f)) << "no sound after JACK came back";
    EXPECT_TRUE(server.isRunning());
}

}  // namespace

namespace {

TEST(JackDeviceName, SelectsJackAndTheClientName) {
    struct Case {
        const char* device;
        bool isJack;
        const char* client;
    };
    const Case cases[] = {
        {"jack", true, "tamberlo"},      {"jack:voices", true, "voices"}, {"jack:", true, "tamberlo"},
        {"jackd", false, nullptr},       {"hw:0,0", false, nullptr},      {"clock", false, nullptr},
        {"plughw:jack", false, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JackDevice_isJackName(c.device), c.isJack) << c.device;
        if (!c.isJack) continue;
        char name[64];
        JackDevice_clientName(c.device, name, sizeof name);
        EXPECT_STREQ(name, c.client) << c.device;
    }
}

// The module on its own, in this process. What it plays is heard through a
// listener only in the tests above, where the server is another process:
// two JACK clients of one process exchange samples through JACK's shared
// memory, ordered by JACK's own futexes, which the thread sanitizer cannot
// see. Here the steps the work is called in are counted instead.
struct Steps {
    std::atomic<int32_t> calls{0};
    std::atomic<int32_t> largest{0};
};

void writeQuarter(void* user, const float*, float* output, int32_t frames) {
    auto* steps = static_cast<Steps*>(user);
    steps->calls.fetch_add(1);
    if (frames > steps->largest.load()) steps->largest.store(frames);
    for (int32_t i = 0; i < 2 * frames; ++i) output[i] = 0.25f;
}

// Waits until the work has been called `more` times after `from`.
bool callsGrowBy(const Steps& steps, int32_t from, int32_t more) {
    for (int wait = 0; wait < 500; ++wait) {
        if (steps.calls.load() >= from + more) return true;
        usleep(10000);
    }
    return false;
}

class JackDeviceModuleTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(jack.start(testing::UnitTest::GetInstance()->current_test_info()->name(), kJackRate, kJackPeriod));
        setenv("JACK_DEFAULT_SERVER", jack.name().c_str(), 1);
        device = JackDevice_init();
        ASSERT_NE(device, nullptr);
    }
    void TearDown() override {
        JackDevice_destroy(device);
        unsetenv("JACK_DEFAULT_SERVER");
    }

    JackServer jack;
    JackDevice* device = nullptr;
    Steps steps;
    char failure[256] = {};
};

TEST_F(JackDeviceModuleTest, WorksJackPeriodsInStepsOfTheServerPeriod) {
    int32_t rate = 0;
    int32_t period = 0;
    ASSERT_EQ(JackDevice_probe("prober", &rate, &period), 0);
    EXPECT_EQ(rate, kJackRate);
    EXPECT_EQ(period, kJackPeriod);

    ASSERT_EQ(JackDevice_open(device, "steps", kJackPeriod / 2, 0, writeQuarter, &steps, failure, sizeof failure), 0)
        << failure;
    EXPECT_EQ(JackDevice_sampleRate(device), kJackRate);
    EXPECT_EQ(JackDevice_bufferFrames(device), kJackPeriod);
    EXPECT_TRUE(callsGrowBy(steps, 0, 20));
    EXPECT_EQ(steps.largest.load(), kJackPeriod / 2);
    EXPECT_FALSE(JackDevice_isLost(device));
    JackDevice_close(device);
    const int32_t calls = steps.calls.load();
    usleep(50000);
    EXPECT_EQ(steps.calls.load(), calls) << "the work ran after the close";
}

// JACK's buffer size changed while playing: a multiple of the server's
// period is worked in steps, anything else makes the device lost.
TEST_F(JackDeviceModuleTest, FollowsABufferSizeChangeToAMultipleAndIsLostAtAnyOther) {
    ASSERT_EQ(JackDevice_open(device, "steps", kJackPeriod, 0, writeQuarter, &steps, failure, sizeof failure), 0)
        << failure;
    JackListener other;  // another client of the JACK server, to change its buffer size
    ASSERT_TRUE(other.open(jack.name()));
    ASSERT_TRUE(other.setBufferSize(2 * kJackPeriod));
    EXPECT_EQ(JackDevice_bufferFrames(device), 2 * kJackPeriod);
    EXPECT_TRUE(callsGrowBy(steps, steps.calls.load(), 20));
    EXPECT_EQ(steps.largest.load(), kJackPeriod);
    EXPECT_FALSE(JackDevice_isLost(device));

    ASSERT_TRUE(other.setBufferSize(kJackPeriod / 2));
    for (int wait = 0; wait < 500 && !JackDevice_isLost(device); ++wait) usleep(10000);
    ASSERT_TRUE(JackDevice_isLost(device));
    EXPECT_NE(std::string(JackDevice_lossReason(device)).find("became 128 frames"), std::string::npos)
        << JackDevice_lossReason(device);
    const int32_t calls = steps.calls.load();
    usleep(100000);
    EXPECT_EQ(steps.calls.load(), calls) << "a lost device still calls the work";
}

TEST_F(JackDeviceModuleTest, RefusesAServerPeriodJacksIsNoMultipleOfAndIsLostWhenJackEnds) {
    EXPECT_EQ(JackDevice_open(device, "steps", 3 * kJackPeriod / 2, 1, writeQuarter, &steps, failure, sizeof failure),
              -1);
    EXPECT_NE(std::string(failure).find("not a multiple"), std::string::npos) << failure;

    ASSERT_EQ(JackDevice_open(device, "steps", kJackPeriod, 1, writeQuarter, &steps, failure, sizeof failure), 0)
        << failure;
    jack.stop();
    for (int wait = 0; wait < 500 && !JackDevice_isLost(device); ++wait) usleep(10000);
    ASSERT_TRUE(JackDevice_isLost(device));
    EXPECT_NE(std::string(JackDevice_lossReason(device)).find("JACK shut down"), std::string::npos)
        << JackDevice_lossReason(device);
    JackDevice_close(device);

    EXPECT_EQ(JackDevice_open(device, "steps", kJackPeriod, 1, writeQuarter, &steps, failure, sizeof failure), -1);
    EXPECT_STREQ(failure, "no JACK server is running");
    ASSERT_TRUE(jack.restart(kJackRate, kJackPeriod));
    EXPECT_EQ(JackDevice_open(device, "steps", kJackPeriod, 1, writeQuarter, &steps, failure, sizeof failure), 0)
        << failure;
    EXPECT_FALSE(JackDevice_isLost(device));
}

}  // namespace
