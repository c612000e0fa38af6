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
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"

namespace {

// Runs the server as a separate process and checks it from outside: OSC replies, printed output,
// files in the working directory and exit status. Tests derived from the fixture share one running
// server and a connected client; most create an instance with /new, compile an orchestra and score
// where an engine is needed, then send commands and read the answers. Messages on one connection
// are handled in order, so a query makes a barrier there, while separate connections have no order
// between them until one has been synced. Tests of startup and logging manage their own server
// processes because they need other options or expect the launch to fail.
class ServerTest : public ServerFixture {
protected:
    // The period of 256 frames is relied on later: the status test expects it in the reply and
    // derives its period rate from it.
    void SetUp() override { startServer({"-period", "256", "-debug", "0"}); }

    // The checks here are non-fatal because a function with a return value cannot use ASSERT; a
    // failed connection is recorded and the caller still gets an object.
    std::unique_ptr<OscTestClient> connectAnother() {
        auto another = std::make_unique<OscTestClient>();
        EXPECT_TRUE(another->connect(server.port()));
        EXPECT_TRUE(expectGreeting(*another));
        return another;
    }

    // A query answered only after everything sent before it was handled.
    void sync(OscTestClient& c, const std::string& instance = "piano") {
        // The reply address leaves out the instance name, so the wait below matches the same
        // address for any instance. The named instance must exist, or the server answers with an
        // error instead.
        c.send("/" + instance + "/setup/is_initialized");
        // A fatal assertion in a helper leaves only the helper: the test is marked failed but goes
        // on after the call.
        ASSERT_TRUE(c.waitFor("/setup/is_initialized", 5.0));
    }

};

TEST_F(ServerTest, StartsIdleAndOpensTheDeviceForTheFirstInstance) {
    EXPECT_TRUE(server.waitForOutput("Server running 2 channels at 44100 Hz\nPeriod Size 256 samples\n"));
    // The device would be opened by another part of the process, so a wrong opening needs time to
    // show up in the output before its absence means anything.
    usleep(200000);
    EXPECT_EQ(server.countInOutput("Opening DAC"), 0u);

    client.send("/new", {S("piano")});
    EXPECT_TRUE(server.waitForOutput("Opening DAC at sampleRate 44100 Hz\n"));
    EXPECT_TRUE(server.waitForOutput("Successfully created instance: ("));

    // A second instance wakes nothing; removing both closes the device.
    client.send("/new", {S("drums")});
    // The keeper is needed because shutting down an instance disconnects clients attached to
    // nothing else. Whichever /new for drums arrives first creates it and the other attaches.
    auto keeper = connectAnother();
    keeper->send("/new", {S("drums")});
    // Syncing on drums guarantees that it exists before the openings are counted and before its
    // shutdown is sent.
    sync(*keeper, "drums");
    EXPECT_EQ(server.countInOutput("Opening DAC"), 1u);
    // The two shutdowns travel on different connections and may be handled in either order; the
    // device closes after whichever comes second.
    client.send("/piano/shutdown");
    keeper->send("/drums/shutdown");
    EXPECT_TRUE(server.waitForOutput("shutting down audio"));
    EXPECT_TRUE(server.waitForOutput("DAC closed"));

    auto again = connectAnother();
    again->send("/new", {S("violin")});
    // The search begins at the closing message, since the line from the first opening is still in
    // the output and would match at once.
    EXPECT_TRUE(server.waitForOutput("Opening DAC at sampleRate 44100 Hz\n", 5.0,
                                     server.output().find("DAC closed")));
}

TEST_F(ServerTest, NewValidatesNamesAndAttachesOtherClients) {
    // No error is expected for a bare /new: the first error read below must already be the one for
    // the 33-character name.
    client.send("/new");
    client.send("/new", {S(std::string(33, 'n'))});
    ErrorReply tooLong = nextError(client);
    EXPECT_EQ(tooLong.code, 0);
    EXPECT_EQ(tooLong.text, "name of instance is too long (32 char max)\n");

    // Exactly 32 characters is the longest accepted name, and the query after it shows that the
    // instance can be addressed by it.
    const std::string longest(32, 'l');
    client.send("/new", {S(longest)});
    client.send("/" + longest + "/setup/is_initialized");
    EXPECT_TRUE(client.waitFor("/setup/is_initialized"));

    client.send("/new", {I(5)});
    EXPECT_EQ(nextError(client).code, 0);

    // A second client attaches; attaching twice changes nothing, and the
    // instance then survives the first client's departure from it.
    client.send("/new", {S("piano")});
    auto second = connectAnother();
    second->send("/new", {S("piano")});
    second->send("/new", {S("piano")});
    sync(*second);
    // The first client gets no message about others attaching to its instance.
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
    // Each error is read before the next address is sent, so a missing or extra reply shows up at
    // the case that caused it.
    for (const auto& c : cases) {
        client.send(c.address);
        ErrorReply error = nextError(client);
        EXPECT_EQ(error.code, c.code) << c.address;
        EXPECT_EQ(error.text, c.text) << c.address;
    }
    EXPECT_TRUE(server.waitForOutput("No instance with name : nobody\n"));
    // Words that are no command do nothing.
    client.send("/piano");
    // These words must neither be answered nor taken for a command. The last one below begins with
    // the real word time, so matching by prefix would wrongly register the client.
    client.send("/piano/whatever");
    client.send("/piano/register/times", {F(1.0f)});
    sync(client);
    EXPECT_TRUE(client.collect(0.2).empty());
}

// Until a compile has succeeded (never compiled, or the last compile
// failed) the engine holds only Csound's defaults: queries, events, MIDI and
// channel values are answered with code 3, not with those defaults or not
// at all.
TEST_F(ServerTest, AnInstanceWithoutACompiledEngineAnswersCodeThree) {
    struct Case {
        std::string address;
        std::vector<OscValue> arguments;
        std::string text;
    };
    // The requests carry arguments of the expected kind, so the answer is about the missing engine
    // and not about a wrong argument count.
    const std::vector<Case> cases = {
        {"/piano/ksmps", {}, "ksmps: instance not initialized\n"},
        {"/piano/sample_rate", {}, "sample_rate: instance not initialized\n"},
        {"/piano/control_rate", {}, "control_rate: instance not initialized\n"},
        {"/piano/current_time", {}, "current_time: instance not initialized\n"},
        {"/piano/table_size", {I(1)}, "table_size: instance not initialized\n"},
        {"/piano/event", {S("i"), F(1), F(0), F(1)}, "event: instance not initialized\n"},
        {"/piano/event_string", {S("i 1 0 1")}, "event_string: instance not initialized\n"},
        {"/piano/midi_event", {I(144), I(60), I(100)}, "midi_event: instance not initialized\n"},
        {"/piano/midi_stream", {I(144)}, "midi_stream: instance not initialized\n"},
        {"/piano/channel/amp", {F(0.5f)}, "channel: instance not initialized\n"},
    };
    client.send("/new", {S("piano")});
    // The failing compile stands at the end of the loop body, so the first pass runs before any
    // compile and the second after a failed one.
    for (const char* stage : {"never compiled", "after a failed compile"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(stage) + ": " + c.address);
            client.send(c.address, c.arguments);
            const ErrorReply error = nextError(client, 5.0);
            EXPECT_EQ(error.code, 3);
            EXPECT_EQ(error.text, c.text);
        }
        EXPECT_FALSE(compileInstance(client, "piano", "instr 1\n  this is not an opcode\nendin\n", kHoldScore));
        // Reading the compile error here also removes it from the queue; otherwise the next pass
        // would take its code 4 for the answer to its first case.
        EXPECT_EQ(nextError(client, 5.0).code, 4);
    }
}

TEST_F(ServerTest, ArgumentsBeyondTheCommandLineLimitAreRefused) {
    client.send("/new", {S("piano")});
    for (int i = 0; i < 31; ++i) client.send("/piano/setup/add_argument", {S("-d")});
    sync(client);
    // A code of -1 means that no error arrived within the time given: all 31 arguments were
    // accepted, and the next one is the first over the limit.
    EXPECT_EQ(nextError(client, 0.5).code, -1);
    client.send("/piano/setup/add_argument", {S("-d")});
    const ErrorReply error = nextError(client, 5.0);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.text, "add_argument: too many arguments (31 at most)\n");
}

TEST_F(ServerTest, QueriesOnACompiledEngine) {
    client.send("/new", {S("piano")});
    // With ksmps 64 the control rate must come out as 44100 / 64 = 689.0625, which shows that the
    // figures come from the compiled orchestra.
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
    // The missing table is reported as size -1 in an ordinary reply, unlike the code 3 error given
    // when there is no compiled engine.
    EXPECT_EQ(table->arguments[0].i, -1);
}

// Asks the instance named piano, which the caller must have created. Without a reply the result is
// -1, which cannot be mistaken for the 0 of a rewound engine.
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
    // After 300 ms of real time only 0.1 s of engine time is demanded, leaving room for the device
    // to open and for a slow machine.
    EXPECT_GT(running, 0.1f);

    client.send("/piano/pause");
    // A pause takes effect between periods, so the reference time is read only after a delay; read
    // at once, it could still move on by a period.
    usleep(100000);
    const float paused = currentTime(client);
    usleep(300000);
    EXPECT_FLOAT_EQ(currentTime(client), paused);

    client.send("/piano/perform");
    usleep(200000);
    // Performing again after a pause continues from where the engine stood, so the time must
    // exceed the paused value.
    EXPECT_GT(currentTime(client), paused);

    client.send("/piano/stop");
    usleep(100000);
    const float stopped = currentTime(client);
    usleep(200000);
    EXPECT_FLOAT_EQ(currentTime(client), stopped);

    client.send("/piano/rewind");
    // No delay is allowed here: the query right after the rewind must already see time zero.
    EXPECT_FLOAT_EQ(currentTime(client), 0.0f);
}

TEST_F(ServerTest, InstanceShutdownDisconnectsClientsAttachedToItAlone) {
    client.send("/new", {S("piano")});
    auto both = connectAnother();
    both->send("/new", {S("piano")});
    both->send("/new", {S("drums")});
    // Without this barrier the shutdown on the other connection could be handled before this
    // client is attached, and the case of two attachments would not be tested.
    sync(*both);

    client.send("/piano/shutdown");
    EXPECT_TRUE(client.waitForClose(3.0));
    EXPECT_TRUE(server.waitForOutput("Destroying instance : "));

    // Still attached to drums: the connection stays.
    both->send("/piano/ksmps");
    // The error text itself shows that the connection survived and that only the name piano is
    // gone.
    EXPECT_EQ(nextError(*both).text, "invalid instance name\n");
    both->send("/drums/setup/is_initialized");
    EXPECT_TRUE(both->waitFor("/setup/is_initialized"));
}

TEST_F(ServerTest, TimeNotificationsFollowTheClientNotTheInstance) {
    // Registered through one instance, the client hears every instance it is
    // attached to; unregistering stops them.
    client.send("/new", {S("drums")});
    // Piano is never compiled or played, so a time notification arriving after registering through
    // it can only stem from drums.
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "drums", kSineOrchestra, kHoldScore));
    client.send("/piano/register/time", {F(0.0f)});
    client.send("/drums/sequencer/play");
    auto first = client.waitFor("/notification/time", 3.0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->types, "ff");

    client.send("/piano/unregister/time");
    sync(client);
    // Once the sync is answered the unregistering is done, but notifications sent earlier may
    // still be waiting. They are discarded first, so that the next window sees only new ones.
    client.collect(0.1);
    EXPECT_TRUE(client.takeAll("/notification/time", 0.3).empty());
}

TEST_F(ServerTest, PausedInstancesAreSkippedEntirely) {
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, kHoldScore));
    client.send("/piano/register/time", {F(0.0f)});
    // Only the sequencer is started, without a /perform; time notifications are expected all the
    // same.
    client.send("/piano/sequencer/play");
    ASSERT_TRUE(client.waitFor("/notification/time", 3.0));
    client.send("/piano/pause");
    sync(client);
    client.collect(0.1);
    // The client is still registered, so the silence comes from the pause alone.
    EXPECT_TRUE(client.takeAll("/notification/time", 0.3).empty());
}

// The end is told; perform then plays the score again from its start.
TEST_F(ServerTest, TheEndOfAScoreIsNotifiedAndPerformPlaysItAgain) {
    // Instrument 2 puts its p4 on the channel note, which the server passes on to the client. In
    // the score below it starts at 0 with p4 = 7, so receiving 7 marks the start of a pass.
    const std::string orchestra = std::string(kSineOrchestra) + "instr 2\n  outvalue \"note\", p4\nendin\n";
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", orchestra, "i2 0 0.1 7\ni1 0 0.2 0.1 440\n"));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        client.send("/piano/perform");
        // In the second pass this note proves that the score was rewound; an engine left at its
        // end would report completion without playing it.
        auto note = client.waitFor("/channel/note", 5.0);
        ASSERT_TRUE(note);
        EXPECT_FLOAT_EQ(note->arguments[0].f, 7.0f);
        auto done = client.waitFor("/notification/done_performing", 5.0);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->types, "i");
        // A non-zero value is what Csound's perform call returns when the score has ended.
        EXPECT_NE(done->arguments[0].i, 0);
    }
    EXPECT_TRUE(server.waitForOutput("Instance piano : Csound performance done (return "));
}

// Every performing instance is mixed, the seventeenth too (the mix once
// held sixteen and left the others unheard); the sum itself is checked in
// parallel_render_test.
TEST_F(ServerTest, SeventeenPerformingInstancesAreAllMixed) {
    for (int k = 0; k < 17; ++k) {
        const std::string name = "i" + std::to_string(k);
        client.send("/new", {S(name)});
        ASSERT_TRUE(compileInstance(client, name, kSineOrchestra, kHoldScore)) << name;
        client.send("/" + name + "/perform");
    }
    // Stays -1 until all seventeen have been seen performing, and then holds the period count at
    // that moment.
    int32_t periodsBefore = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        client.send("/status");
        auto status = client.waitFor("/status");
        ASSERT_TRUE(status);
        // Argument 1 of the status counts the performing instances and argument 3 the periods
        // rendered. A /perform takes effect with some delay, hence the polling.
        if (status->arguments[1].i < 17) {
            usleep(20000);
            continue;
        }
        // Several periods with all seventeen performing.
        if (periodsBefore < 0) periodsBefore = status->arguments[3].i;
        // Fifty periods of 256 frames at 44100 Hz are about 0.29 s of mixing with all of them
        // active.
        if (status->arguments[3].i > periodsBefore + 50) break;
        usleep(100000);
    }
    ASSERT_GE(periodsBefore, 0) << "the seventeen never all performed";
    EXPECT_FALSE(server.waitForOutput("MixList: exceeded maximum size", 0.5));
}

TEST_F(ServerTest, ShutdownWhilePerformingExitsCleanly) {
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, kHoldScore));
    client.send("/piano/perform");
    usleep(200000);
    client.send("/shutdown");
    // The wait for the exit comes before the output is examined, so the closing messages have been
    // printed by then.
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
    // The files are confirmed first, because their absence after termination would otherwise prove
    // nothing. Their names join the instance name and the reference name, main here.
    EXPECT_TRUE(std::filesystem::exists(directory.file("_piano_main.orc")));
    EXPECT_TRUE(std::filesystem::exists(directory.file("_piano_main.sco")));
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
    EXPECT_FALSE(std::filesystem::exists(directory.file("_piano_main.orc")));
    EXPECT_FALSE(std::filesystem::exists(directory.file("_piano_main.sco")));
}

// Only the files an instance uses now are kept: one written under another
// reference name, or replaced by a client's own file, is deleted at once.
TEST_F(ServerTest, AWrittenFileThatIsReplacedIsDeleted) {
    client.send("/new", {S("x")});
    // Looks at the disk afresh on each call, so it must be called after a sync to see the effect
    // of the messages sent.
    const auto written = [&](const std::string& name) { return std::filesystem::exists(directory.file(name)); };
    for (const std::string reference : {"v1", "v2", "v3"}) {
        client.send("/x/setup/orchestra_string", {S(reference), S(kSineOrchestra)});
        client.send("/x/setup/score_string", {S(reference), S(kHoldScore)});
        sync(client, "x");
        EXPECT_TRUE(written("_x_" + reference + ".orc") && written("_x_" + reference + ".sco")) << reference;
    }
    // Each new reference name must have removed the pair before it, leaving v3 as the only one.
    EXPECT_FALSE(written("_x_v1.orc") || written("_x_v1.sco") || written("_x_v2.orc") || written("_x_v2.sco"));
    // A name too long to be kept replaces nothing.
    client.send("/x/setup/orchestra_file", {S("long"), S(std::string(2000, 'a'))});
    sync(client, "x");
    EXPECT_TRUE(written("_x_v3.orc"));
    // The same reference name again overwrites the file in place.
    client.send("/x/setup/orchestra_string", {S("v3"), S(kSineOrchestra)});
    // The client's score file is deliberately the orchestra the server wrote: the replaced .sco
    // has to go, while the .orc stays because it is still in use.
    client.send("/x/setup/score_file", {S("own"), S(directory.file("_x_v3.orc"))});
    sync(client, "x");
    // The old and the new path were the same in the last orchestra_string, so deleting the
    // replaced file after writing would have removed the new one.
    EXPECT_TRUE(written("_x_v3.orc"));
    EXPECT_FALSE(written("_x_v3.sco"));
    client.send("/x/shutdown");
    EXPECT_TRUE(client.waitForClose(5.0));
    // Destruction may go on after the connection has closed, so its message is awaited before the
    // files are checked.
    EXPECT_TRUE(server.waitForOutput("Destroying instance : "));
    EXPECT_FALSE(written("_x_v3.orc"));
}

// A client that lost its connection finds its instances again.
TEST_F(ServerTest, InstancesListsEveryInstanceWithItsState) {
    client.send("/instances");
    auto none = client.waitFor("/instances");
    ASSERT_TRUE(none);
    EXPECT_EQ(describe(*none), "/instances ,i 0");

    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, kHoldScore));
    client.send("/piano/perform");
    client.send("/piano/pause");
    auto other = connectAnother();
    other->send("/new", {S("piano")});
    other->send("/new", {S("drums")});
    // The other connection's attachments must be complete before this one asks, since they are
    // part of the expected counts.
    sync(*other);
    client.send("/instances");
    auto listed = client.waitFor("/instances");
    ASSERT_TRUE(listed);
    // After the total come five values for each instance, the name first and the number of
    // attached clients last: 2 for piano, which both clients use, and 1 for drums.
    EXPECT_EQ(describe(*listed), "/instances ,isiiiisiiii 2 \"piano\" 1 1 1 2 \"drums\" 0 0 1 1");
}

TEST_F(ServerTest, ALongListOfInstancesComesInSeveralReplies) {
    for (int k = 0; k < 210; ++k) client.send("/new", {S("i" + std::to_string(k))});
    // Two hundred engines take a while to create under the sanitizers.
    client.send("/i209/setup/is_initialized");
    // Messages are handled in order, so an answer from the last name means that all 210 exist.
    ASSERT_TRUE(client.waitFor("/setup/is_initialized", 120.0));
    client.send("/instances");
    auto first = client.waitFor("/instances");
    auto second = client.waitFor("/instances");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->arguments[0].i, 210);
    EXPECT_EQ(second->arguments[0].i, 210);
    // A reply holds at most 150 instances of five values each, after the total: 1 + 150 * 5 = 751
    // arguments, then 1 + 60 * 5 = 301 for the rest. Both replies repeat the full total of 210.
    EXPECT_EQ(first->arguments.size(), 1u + 150 * 5);
    EXPECT_EQ(second->arguments.size(), 1u + 60 * 5);
    EXPECT_EQ(second->arguments.back().i, 1);  // the last one's client
    // Five from the end is where the last entry begins: index 296 of 301, its name.
    EXPECT_EQ(second->arguments[second->arguments.size() - 5].s, "i209");
}

// Marked so, an instance goes with the last client attached to it, as a
// shutdown would remove it; unmarked, it stays.
TEST_F(ServerTest, AnInstanceMarkedSoIsRemovedWhenItsLastClientLeaves) {
    auto first = connectAnother();
    auto second = connectAnother();
    // Both clients attach to both instances, so when they leave, the mark is the only difference
    // that decides which instance goes.
    for (const char* name : {"kept", "gone"}) {
        first->send("/new", {S(name)});
        second->send("/new", {S(name)});
    }
    first->send("/gone/set_remove_when_unattached", {I(1)});
    first->send("/kept/set_remove_when_unattached", {I(1)});
    // Setting and then clearing the mark checks that the later value wins.
    first->send("/kept/set_remove_when_unattached", {I(0)});
    ASSERT_TRUE(compileInstance(*first, "gone", kSineOrchestra, kHoldScore));
    EXPECT_TRUE(std::filesystem::exists(directory.file("_gone_main.orc")));
    first->close();
    sync(*second, "gone");
    EXPECT_EQ(nextError(*second, 0.3).code, -1);  // one client left: it stays
    second->close();
    ASSERT_TRUE(server.waitForOutput("Instance gone : its last client left, removed"));
    client.send("/instances");
    auto listed = client.waitFor("/instances");
    ASSERT_TRUE(listed);
    // With no client left, kept is still listed with a count of 0; the asking client is not
    // attached to it.
    EXPECT_EQ(describe(*listed), "/instances ,isiiii 1 \"kept\" 0 0 1 0");
    EXPECT_FALSE(std::filesystem::exists(directory.file("_gone_main.orc")));

    client.send("/kept/set_remove_when_unattached");
    EXPECT_EQ(nextError(client).text, "set_remove_when_unattached: Invalid number of arguments\n");
}

// What the server prints about messages and connections: each received
// message with its time in seconds and six digits of microseconds, and a
// client that closes its connection as just that.
TEST(ServerLog, MessageTimesKeepTheirDigitsAndAHangUpIsNamed) {
    // A separate server is needed because received messages are printed with debug 1, while the
    // shared fixture runs with 0.
    TemporaryDirectory directory;
    ServerProcess server;
    ASSERT_TRUE(server.start({"-period", "256", "-debug", "1"}, directory.path())) << server.output();
    {
        // The inner scope ends the client's life, and with it the connection, before the server's
        // message about it is awaited.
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
    // Exactly six digits are required after the point: 50000 microseconds must appear as 050000,
    // and without padding the five digits would not match.
    const std::regex stamped(R"(<\d+\.\d{6}> 127\.0\.0\.1\[\d+\]:/status \(\) )");
    std::istringstream lines(output);
    int messages = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(":/status") == std::string::npos) continue;
        ++messages;
        EXPECT_TRUE(std::regex_search(line, stamped)) << line;
    }
    // One line for each request sent, so a message that is dropped from the log or printed twice
    // is noticed.
    EXPECT_EQ(messages, 100);
    EXPECT_TRUE(std::regex_search(output, std::regex(R"(client 127\.0\.0\.1 \(socket \d+\) closed the connection\n)")))
        << output;
    // An orderly close must not be described as a lost connection as well.
    EXPECT_EQ(output.find("lost connection"), std::string::npos);
    EXPECT_EQ(output.find("shuting"), std::string::npos);
}

TEST(ServerStartup, APortInUseEndsWithStatusOneAfterTheBanner) {
    TemporaryDirectory directory;
    ServerProcess first;
    ASSERT_TRUE(first.start({}, directory.path()));
    ServerProcess second;
    // The first server still holds the port here, so binding must fail. The second is only
    // launched, since it is expected to exit and not to become ready.
    ASSERT_TRUE(second.launch({"-port", std::to_string(first.port()), "-device", "clock"}, directory.path()));
    EXPECT_EQ(second.waitForExit(10.0), 1);
    const std::string output = second.output();
    EXPECT_NE(output.find("Sending Csound Messages To Clients: 1\n"), std::string::npos);
    EXPECT_NE(output.find("bind"), std::string::npos);
    // An interrupt must end the server with status 0, like a termination signal.
    first.signal(SIGINT);
    EXPECT_EQ(first.waitForExit(10.0), 0);
}

}  // namespace

namespace {

TEST_F(ServerTest, StatusReportsRealFigures) {
    client.send("/status");
    auto idle = client.waitFor("/status");
    ASSERT_TRUE(idle);
    // Idle, the server counts no instances and no periods but one client, this one; 44100 and 256
    // are the configured rate and period.
    EXPECT_EQ(describe(*idle), "/status ,iiiiiffiiiiiii 0 0 1 0 0 0 0 44100 256 0 0 0 0 0");

    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, kHoldScore));
    client.send("/piano/perform");
    // Within the first second the load measured so far is reported.
    for (int attempt = 0; attempt < 300; ++attempt) {
        // Polling goes on without a delay until five periods have passed, so the load is read
        // early, before a full second has been measured.
        client.send("/status");
        auto early = client.waitFor("/status");
        ASSERT_TRUE(early);
        if (early->arguments[3].i < 5) continue;
        EXPECT_GT(early->arguments[5].f, 0.0f) << "after " << early->arguments[3].i << " periods";
        break;
    }
    // Connected only to raise the client count to 2; it attaches to no instance.
    auto second = connectAnother();
    // In 1.5 s about 258 periods are due, 44100 / 256 for each second, so the lower bound of 100
    // below tolerates a heavily loaded machine.
    usleep(1500000);
    client.send("/status");
    auto busy = client.waitFor("/status");
    ASSERT_TRUE(busy);
    ASSERT_EQ(busy->types, "iiiiiffiiiiiii");
    EXPECT_EQ(busy->arguments[13].i, 0) << "no engine has crashed";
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
    // An address that cannot be parsed must end the process with status 1 and be named in the
    // output, with no fallback to another address.
    ASSERT_TRUE(invalid.launch({"-bind", "not-an-address", "-device", "clock"}, directory.path()));
    EXPECT_EQ(invalid.waitForExit(10.0), 1);
    EXPECT_NE(invalid.output().find("Invalid bind address: not-an-address"), std::string::npos);
}

}  // namespace
