// Inputs at the edges of what the engine and the registry can take: each is
// refused with an answer, and the server goes on serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/InstanceSetup.h"
#include "support/OscTestClient.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"

namespace {

class ClientLimitsTest : public ServerFixture {
protected:
    bool answersStatus(OscTestClient& c) {
        c.send("/status");
        return c.waitFor("/status", 5.0).has_value();
    }

};

std::vector<OscValue> manyFloats(std::vector<OscValue> head, size_t count) {
    for (size_t k = 0; k < count; ++k) head.push_back(F(0.5f));
    return head;
}

// Csound copies a score event's p-fields into a fixed array of 1998.
TEST_F(ClientLimitsTest, ScoreEventsWithMorePFieldsThanCsoundTakesAreRefused) {
    startServer({"-period", "256", "-debug", "0", "-msgs", "0"});
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, kHoldScore));
    client.send("/piano/perform");

    client.send("/piano/event", manyFloats({S("i")}, 2100));
    ErrorReply refused = nextError(client);
    EXPECT_EQ(refused.code, 0);
    EXPECT_EQ(refused.text, "Line Event: Invalid number of arguments\n");

    client.send("/piano/sequencer/add_track", {S("t")});
    ASSERT_TRUE(client.waitFor("/sequencer/add_track"));
    client.send("/piano/sequencer/add_event", manyFloats({S("e"), I(0)}, 2100));
    auto reply = client.waitFor("/sequencer/add_event");
    ASSERT_TRUE(reply);
    EXPECT_EQ(describe(*reply), "/sequencer/add_event ,sis \"e\" -1 \"Error adding event to track\"");

    // The largest event that fits still plays.
    client.send("/piano/event", manyFloats({S("i"), F(1), F(0), F(0.1f)}, 1995));
    client.send("/piano/sequencer/play");
    EXPECT_TRUE(answersStatus(client));
}

// Csound reports a longer score line with a text that is not terminated.
TEST_F(ClientLimitsTest, OverlongScoreLinesAreRefused) {
    startServer({"-period", "256", "-debug", "0"});
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, kHoldScore));
    client.send("/piano/perform");
    client.send("/piano/event_string", {S(std::string(33000, 'x'))});
    ErrorReply refused = nextError(client);
    EXPECT_EQ(refused.code, 0);
    EXPECT_EQ(refused.text, "Line Event String: line too long\n");
    // Many ordinary lines in one text are fine.
    std::string lines;
    for (int k = 0; k < 2000; ++k) lines += "i 1 0 0.001 0 440\n";
    client.send("/piano/event_string", {S(lines)});
    EXPECT_TRUE(answersStatus(client));
}

// Instances that come and go faster than the loop wakes up leave at most
// one wake-up each time it looks, never a queue that blocks the network
// thread.
TEST_F(ClientLimitsTest, InstancesComingAndGoingQuicklyWakeTheLoopOnce) {
    startServer({"-period", "4410", "-debug", "0"});
    for (int cycle = 0; cycle < 100; ++cycle) {
        OscTestClient passing;
        ASSERT_TRUE(passing.connect(server.port(), 20.0)) << "cycle " << cycle << ", server "
                                                         << (server.isRunning() ? "running" : "gone") << "\n"
                                                         << server.output();
        passing.send("/new", {S("brief")});
        passing.send("/brief/shutdown");
        ASSERT_TRUE(passing.waitForClose(20.0)) << "cycle " << cycle;
    }
    EXPECT_TRUE(answersStatus(client));
    // Once they are gone the loop stays idle; one wake-up per byte would
    // go on reopening the device every period (0.1 s) for each one left.
    usleep(300000);
    const size_t opened = server.countInOutput("Opening DAC");
    usleep(1500000);
    EXPECT_LE(server.countInOutput("Opening DAC"), opened + 1);
}

// An initialize whose command line no longer fits is a failed compile, not
// a silent compile of the previous line.
TEST_F(ClientLimitsTest, InitializeThatCannotBuildItsCommandLineFails) {
    startServer({"-period", "256", "-debug", "0"});
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, kHoldScore));
    for (int k = 0; k < 30; ++k) client.send("/piano/setup/add_argument", {S("-d")});
    client.send("/piano/setup/midi_file", {S("m"), S("song.mid")});
    client.send("/piano/setup/initialize");
    // Arguments past the limit are refused as they come; then the compile.
    ErrorReply failed = nextError(client, 10.0);
    while (failed.code == 0) {
        EXPECT_EQ(failed.text, "add_argument: too many arguments (31 at most)\n");
        failed = nextError(client, 10.0);
    }
    EXPECT_EQ(failed.code, 4);
    client.send("/piano/setup/is_initialized");
    auto initialized = client.waitFor("/setup/is_initialized");
    ASSERT_TRUE(initialized);
    EXPECT_EQ(initialized->arguments[0].i, 0);
}

}  // namespace
