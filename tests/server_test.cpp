// The running server end to end: the real binary with the clock device on a
// loopback port, driven by test clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "support/InstanceSetup.h"
#include "support/OscTestClient.h"
#include "support/ServerProcess.h"

namespace {

class ServerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start({"-period", "256", "-debug", "0"}, directory.path())) << server.output();
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(expectGreeting(client));
    }

    void TearDown() override {
        if (server.isRunning()) {
            server.signal(SIGTERM);
            EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
        }
    }

    std::unique_ptr<OscTestClient> connectAnother() {
        auto another = std::make_unique<OscTestClient>();
        EXPECT_TRUE(another->connect(server.port()));
        EXPECT_TRUE(expectGreeting(*another));
        return another;
    }

    // A query answered only after everything sent before it was handled.
    void sync(OscTestClient& c, const std::string& instance = "piano") {
        c.send("/" + instance + "/setup/is_initialized");
        ASSERT_TRUE(c.waitFor("/setup/is_initialized", 5.0));
    }

    TemporaryDirectory directory;
    ServerProcess server;
    OscTestClient client;
};

TEST_F(ServerTest, StartsIdleAndOpensTheDeviceForTheFirstInstance) {
    EXPECT_TRUE(server.waitForOutput("Server running 2 channels at 44100 Hz\nPeriod Size 256 samples\n"));
    usleep(200000);
    EXPECT_EQ(server.countInOutput("Opening DAC"), 0u);

    client.send("/new", {S("piano")});
    EXPECT_TRUE(server.waitForOutput("Opening DAC at sampleRate 44100 Hz\n"));
    EXPECT_TRUE(server.waitForOutput("Successfully created instance: ("));

    // A second instance wakes nothing; removing both closes the device.
    client.send("/new", {S("drums")});
    auto keeper = connectAnother();
    keeper->send("/new", {S("drums")});
    sync(*keeper, "drums");
    EXPECT_EQ(server.countInOutput("Opening DAC"), 1u);
    client.send("/piano/shutdown");
    keeper->send("/drums/shutdown");
    EXPECT_TRUE(server.waitForOutput("shutting down audio"));
    EXPECT_TRUE(server.waitForOutput("DAC closed"));

    auto again = connectAnother();
    again->send("/new", {S("violin")});
    EXPECT_TRUE(server.waitForOutput("Opening DAC at sampleRate 44100 Hz\n", 5.0,
                                     server.output().find("DAC closed")));
}

TEST_F(ServerTest, NewValidatesNamesAndAttachesOtherClients) {
    client.send("/new");
    client.send("/new", {S(std::string(33, 'n'))});
    ErrorReply tooLong = nextError(client);
    EXPECT_EQ(tooLong.code, 0);
    EXPECT_EQ(tooLong.text, "name of instance is too long (32 char max)\n");

    const std::string longest(32, 'l');
    client.send("/new", {S(longest)});
    client.send("/" + longest + "/ksmps");
    EXPECT_TRUE(client.waitFor("/ksmps"));

    client.send("/new", {I(5)});
    EXPECT_EQ(nextError(client).code, 0);

    // A second client attaches; attaching twice changes nothing, and the
    // instance then survives the first client's departure from it.
    client.send("/new", {S("piano")});
    auto second = connectAnother();
    second->send("/new", {S("piano")});
    second->send("/new", {S("piano")});
    sync(*second);
    EXPECT_TRUE(client.collect(0.2).empty());
}

TEST_F(ServerTest, AddressErrorsAreAnsweredWithTheirTexts) {
    client.send("/new", {S("piano")});
    struct Case {
        std::string address;
        int code;
        std::string text;
    };
    const Case cases[] = {
        {"/nobody/ksmps", 3, "invalid instance name\n"},
        {"/", 3, "you must specify an instance name\n"},
        {"", 3, "you must specify an instance name\n"},
        {"/set_sample_rate", 0, "set_sample_rate: Invalid number of arguments\n"},
        {"/piano/table_size", 0, "time: Invalid number of arguments\n"},
        {"/piano/register/time", 0, "time: Invalid number of arguments\n"},
        {"/" + std::string(200, 'x') + "/ksmps", 3, "invalid instance name\n"},
    };
    for (const auto& c : cases) {
        client.send(c.address);
        ErrorReply error = nextError(client);
        EXPECT_EQ(error.code, c.code) << c.address;
        EXPECT_EQ(error.text, c.text) << c.address;
    }
    EXPECT_TRUE(server.waitForOutput("No instance with name : nobody\n"));
    // Words that are no command do nothing.
    client.send("/piano");
    client.send("/piano/whatever");
    client.send("/piano/register/times", {F(1.0f)});
    sync(client);
    EXPECT_TRUE(client.collect(0.2).empty());
}

TEST_F(ServerTest, QueriesOnUncompiledAndCompiledEngines) {
    client.send("/new", {S("piano")});
    client.send("/piano/ksmps");
    auto uncompiled = client.waitFor("/ksmps");
    ASSERT_TRUE(uncompiled);
    EXPECT_EQ(uncompiled->types, "i");

    ASSERT_TRUE(compileInstance(client, "piano", withKsmps(kSineOrchestra, 64), kHoldScore));
    client.send("/piano/ksmps");
    client.send("/piano/sample_rate");
    client.send("/piano/control_rate");
    client.send("/piano/current_time");
    auto ksmps = client.waitFor("/ksmps");
    auto rate = client.waitFor("/sample_rate");
    auto controlRate = client.waitFor("/control_rate");
    auto time = client.waitFor("/current_time");
    ASSERT_TRUE(ksmps && rate && controlRate && time);
    EXPECT_EQ(ksmps->arguments[0].i, 64);
    EXPECT_FLOAT_EQ(rate->arguments[0].f, 44100.0f);
    EXPECT_FLOAT_EQ(controlRate->arguments[0].f, 44100.0f / 64.0f);
    EXPECT_EQ(time->types, "f");

    client.send("/piano/table_size", {I(99)});
    auto table = client.waitFor("/table_size");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->arguments[0].i, -1);
}

float currentTime(OscTestClient& client) {
    client.send("/piano/current_time");
    auto reply = client.waitFor("/current_time");
    return reply ? reply->arguments[0].f : -1.0f;
}

TEST_F(ServerTest, PerformPauseStopAndRewindTakeEffect) {
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, kHoldScore));
    EXPECT_FLOAT_EQ(currentTime(client), 0.0f);

    client.send("/piano/perform");
    usleep(300000);
    const float running = currentTime(client);
    EXPECT_GT(running, 0.1f);

    client.send("/piano/pause");
    usleep(100000);
    const float paused = currentTime(client);
    usleep(300000);
    EXPECT_FLOAT_EQ(currentTime(client), paused);

    client.send("/piano/perform");
    usleep(200000);
    EXPECT_GT(currentTime(client), paused);

    client.send("/piano/stop");
    usleep(100000);
    const float stopped = currentTime(client);
    usleep(200000);
    EXPECT_FLOAT_EQ(currentTime(client), stopped);

    client.send("/piano/rewind");
    EXPECT_FLOAT_EQ(currentTime(client), 0.0f);
}

TEST_F(ServerTest, InstanceShutdownDisconnectsClientsAttachedToItAlone) {
    client.send("/new", {S("piano")});
    auto both = connectAnother();
    both->send("/new", {S("piano")});
    both->send("/new", {S("drums")});
    sync(*both);

    client.send("/piano/shutdown");
    EXPECT_TRUE(client.waitForClose(3.0));
    EXPECT_TRUE(server.waitForOutput("Destroying instance : "));

    // Still attached to drums: the connection stays.
    both->send("/piano/ksmps");
    EXPECT_EQ(nextError(*both).text, "invalid instance name\n");
    both->send("/drums/ksmps");
    EXPECT_TRUE(both->waitFor("/ksmps"));
}

TEST_F(ServerTest, TimeNotificationsFollowTheClientNotTheInstance) {
    // Registered through one instance, the client hears every instance it is
    // attached to; unregistering stops them.
    client.send("/new", {S("drums")});
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "drums", kSineOrchestra, kHoldScore));
    client.send("/piano/register/time", {F(0.0f)});
    client.send("/drums/sequencer/play");
    auto first = client.waitFor("/notification/time", 3.0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->types, "ff");

    client.send("/piano/unregister/time");
    sync(client);
    client.collect(0.1);
    EXPECT_TRUE(client.takeAll("/notification/time", 0.3).empty());
}

TEST_F(ServerTest, PausedInstancesAreSkippedEntirely) {
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, kHoldScore));
    client.send("/piano/register/time", {F(0.0f)});
    client.send("/piano/sequencer/play");
    ASSERT_TRUE(client.waitFor("/notification/time", 3.0));
    client.send("/piano/pause");
    sync(client);
    client.collect(0.1);
    EXPECT_TRUE(client.takeAll("/notification/time", 0.3).empty());
}

TEST_F(ServerTest, TheEndOfAScoreIsNotified) {
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, "i1 0 0.2 0.1 440\n"));
    client.send("/piano/perform");
    auto done = client.waitFor("/notification/done_performing", 5.0);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->types, "i");
    EXPECT_NE(done->arguments[0].i, 0);
    EXPECT_TRUE(server.waitForOutput("Instance piano : Csound performance done (return "));
}

TEST_F(ServerTest, OnlySixteenInstancesAreMixed) {
    for (int k = 0; k < 17; ++k) {
        const std::string name = "i" + std::to_string(k);
        client.send("/new", {S(name)});
        ASSERT_TRUE(compileInstance(client, name, kSineOrchestra, kHoldScore)) << name;
        client.send("/" + name + "/perform");
    }
    EXPECT_TRUE(server.waitForOutput("MixList: exceeded maximum size", 5.0));
}

TEST_F(ServerTest, ShutdownWhilePerformingExitsCleanly) {
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, kHoldScore));
    client.send("/piano/perform");
    usleep(200000);
    client.send("/shutdown");
    EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
    const std::string output = server.output();
    EXPECT_NE(output.find("shutting down audio"), std::string::npos);
    EXPECT_NE(output.find("stopping TCP server"), std::string::npos);
}

TEST_F(ServerTest, ShutdownWhileIdleExitsCleanly) {
    client.send("/shutdown");
    EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
}

TEST_F(ServerTest, TerminationDeletesWrittenFilesLikeShutdown) {
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, kHoldScore));
    EXPECT_TRUE(std::filesystem::exists(directory.file("_piano_main.orc")));
    EXPECT_TRUE(std::filesystem::exists(directory.file("_piano_main.sco")));
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
    EXPECT_FALSE(std::filesystem::exists(directory.file("_piano_main.orc")));
    EXPECT_FALSE(std::filesystem::exists(directory.file("_piano_main.sco")));
}

// What the server prints about messages and connections: each received
// message with its time in seconds and six digits of microseconds, and a
// client that closes its connection as just that.
TEST(ServerLog, MessageTimesKeepTheirDigitsAndAHangUpIsNamed) {
    TemporaryDirectory directory;
    ServerProcess server;
    ASSERT_TRUE(server.start({"-period", "256", "-debug", "1"}, directory.path())) << server.output();
    {
        OscTestClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(expectGreeting(client));
        // Enough lines that some fall in the first tenth of a second, whose
        // microseconds begin with a zero.
        for (int k = 0; k < 100; ++k) {
            client.send("/status");
            ASSERT_TRUE(client.waitFor("/status"));
        }
    }
    EXPECT_TRUE(server.waitForOutput("closed the connection\n"));
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
    const std::string output = server.output();
    const std::regex stamped(R"(<\d+\.\d{6}> 127\.0\.0\.1\[\d+\]:/status \(\) )");
    std::istringstream lines(output);
    int messages = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(":/status") == std::string::npos) continue;
        ++messages;
        EXPECT_TRUE(std::regex_search(line, stamped)) << line;
    }
    EXPECT_EQ(messages, 100);
    EXPECT_TRUE(std::regex_search(output, std::regex(R"(client 127\.0\.0\.1 \(socket \d+\) closed the connection\n)")))
        << output;
    EXPECT_EQ(output.find("lost connection"), std::string::npos);
    EXPECT_EQ(output.find("shuting"), std::string::npos);
}

TEST(ServerStartup, APortInUseEndsWithStatusOneAfterTheBanner) {
    TemporaryDirectory directory;
    ServerProcess first;
    ASSERT_TRUE(first.start({}, directory.path()));
    ServerProcess second;
    ASSERT_TRUE(second.launch({"-port", std::to_string(first.port()), "-device", "clock"}, directory.path()));
    EXPECT_EQ(second.waitForExit(10.0), 1);
    const std::string output = second.output();
    EXPECT_NE(output.find("Sending Csound Messages To Clients: 1\n"), std::string::npos);
    EXPECT_NE(output.find("bind"), std::string::npos);
    first.signal(SIGINT);
    EXPECT_EQ(first.waitForExit(10.0), 0);
}

}  // namespace

namespace {

TEST_F(ServerTest, StatusReportsRealFigures) {
    client.send("/status");
    auto idle = client.waitFor("/status");
    ASSERT_TRUE(idle);
    EXPECT_EQ(describe(*idle), "/status ,iiiiiffiiiii 0 0 1 0 0 0 0 44100 256 0 0 0");

    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, kHoldScore));
    client.send("/piano/perform");
    auto second = connectAnother();
    usleep(1500000);
    client.send("/status");
    auto busy = client.waitFor("/status");
    ASSERT_TRUE(busy);
    ASSERT_EQ(busy->types, "iiiiiffiiiii");
    EXPECT_EQ(busy->arguments[0].i, 1);
    EXPECT_EQ(busy->arguments[1].i, 1);
    EXPECT_EQ(busy->arguments[2].i, 2);
    // About 172 periods a second at 256 frames.
    EXPECT_GT(busy->arguments[3].i, 100);
    EXPECT_GT(busy->arguments[5].f, 0.0f);
    EXPECT_GE(busy->arguments[6].f, busy->arguments[5].f);
}

TEST(ServerStartup, BindAddressKeepsTheServerOnIt) {
    TemporaryDirectory directory;
    ServerProcess server;
    ASSERT_TRUE(server.start({"-bind", "127.0.0.1"}, directory.path()));
    OscTestClient client;
    ASSERT_TRUE(client.connect(server.port()));
    EXPECT_TRUE(expectGreeting(client));
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(10.0), 0);

    ServerProcess invalid;
    ASSERT_TRUE(invalid.launch({"-bind", "not-an-address", "-device", "clock"}, directory.path()));
    EXPECT_EQ(invalid.waitForExit(10.0), 1);
    EXPECT_NE(invalid.output().find("Invalid bind address: not-an-address"), std::string::npos);
}

}  // namespace
