// The sequencer commands over the network: their confirmations to every
// attached client, their errors to the sender, and the transport's effect on
// the instance and on notifications.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "support/InstanceSetup.h"
#include "support/OscTestClient.h"
#include "support/ServerProcess.h"

namespace {

// Runs each test against a freshly started server process that two OSC clients reach over the
// network. SetUp attaches both clients to one instance named piano and compiles an orchestra into
// it, and TearDown ends the server with a signal. The owner client sends the commands. The watcher
// sends none after SetUp, so whatever reaches it went out to attached clients and not just to the
// sender. The tests compare replies as text, or read positions and tempo from their arguments.
class SequencerCommandsTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, but TearDown still runs and checks the exit of
        // the server.
        ASSERT_TRUE(server.start({"-period", "256", "-debug", "0", "-msgs", "0"}, directory.path())) << server.output();
        for (auto* c : {&owner, &watcher}) {
            ASSERT_TRUE(c->connect(server.port()));
            ASSERT_TRUE(expectGreeting(*c));
            c->send("/new", {S("piano")});
        }
        ASSERT_TRUE(compileInstance(owner, "piano", kSineOrchestra, kHoldScore));
    }

    void TearDown() override {
        server.signal(SIGTERM);
        // An exit code of 0 within 10 seconds is part of what every test here checks.
        EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
    }

    // The same confirmation, as both attached clients receive it.
    OscReceived confirmation(const std::string& path) {
        // Both clients are waited for before either result is judged. The checks are EXPECT
        // because ASSERT cannot be used in a function that returns a value; the early return keeps
        // a missing message from being dereferenced.
        auto first = owner.waitFor(path);
        auto second = watcher.waitFor(path);
        EXPECT_TRUE(first && second) << path;
        if (!first || !second) return {};
        EXPECT_EQ(describe(*first), describe(*second));
        return *first;
    }

    void send(const std::string& command, const std::vector<OscValue>& arguments = {}) {
        owner.send("/piano/sequencer/" + command, arguments);
    }

    float tempo() {
        send("tempo");
        auto reply = owner.waitFor("/sequencer/tempo");
        // -1 lies outside the range of 30 to 240 that the server keeps the tempo in, so a missing
        // reply fails whichever comparison the caller makes.
        return reply ? reply->arguments[0].f : -1.0f;
    }

    // Members are destroyed in reverse order, so the clients go first, then the server, and last
    // the directory the server was started in.
    TemporaryDirectory directory;
    ServerProcess server;
    OscTestClient owner;
    OscTestClient watcher;
};

TEST_F(SequencerCommandsTest, TrackAndEventEditsAreConfirmedToEveryClient) {
    send("add_track", {S("a")});
    EXPECT_EQ(describe(confirmation("/sequencer/add_track")), "/sequencer/add_track ,si \"a\" 0");
    send("add_track", {S("b")});
    EXPECT_EQ(describe(confirmation("/sequencer/add_track")), "/sequencer/add_track ,si \"b\" 1");

    send("add_event", {S("e1"), I(0), F(1.0f), F(0.5f), F(0.3f), F(440)});
    // The reply puts the new event ID between the tag and the track: tag "e1", ID 0, track 0,
    // start beat 1, length 0.5, then the p-fields 0.3 and 440.
    EXPECT_EQ(describe(confirmation("/sequencer/add_event")),
              "/sequencer/add_event ,siiffff \"e1\" 0 0 1 0.5 0.3 440");
    send("add_event", {S("e2"), I(0), F(2.0f), F(1.0f)});
    EXPECT_EQ(describe(confirmation("/sequencer/add_event")), "/sequencer/add_event ,siiff \"e2\" 1 0 2 1");
    // Only tracks 0 and 1 exist. The failure travels on the normal confirmation path to both
    // clients, with -1 in the place of the ID and a text instead of the event's fields.
    send("add_event", {S("lost"), I(7), F(0.0f), F(1.0f)});
    EXPECT_EQ(describe(confirmation("/sequencer/add_event")),
              "/sequencer/add_event ,sis \"lost\" -1 \"Error could not find track\"");

    send("update_event", {S("u"), I(0), I(0), F(3.0f), F(0.25f), F(0.1f), F(220)});
    EXPECT_EQ(describe(confirmation("/sequencer/update_event")),
              "/sequencer/update_event ,siiffff \"u\" 0 0 3 0.25 0.1 220");
    // A different number of p-fields changes nothing; the reply shows the
    // event as it stands.
    send("update_event", {S("m"), I(0), I(0), F(9.0f), F(9.0f)});
    // The event holds two p-fields and the request brings none, so the start of 3 and length of
    // 0.25 from update "u" come back under the new tag "m", not the 9 and 9 just sent.
    EXPECT_EQ(describe(confirmation("/sequencer/update_event")),
              "/sequencer/update_event ,siiffff \"m\" 0 0 3 0.25 0.1 220");
    EXPECT_TRUE(server.waitForOutput("SequenceEvent_updateWithAllParams: pfield size mismatch"));
    send("update_event", {S("x"), I(0), I(42), F(1.0f), F(1.0f)});
    EXPECT_EQ(describe(confirmation("/sequencer/update_event")),
              "/sequencer/update_event ,sis \"x\" -1 \"Error updating event\"");
    send("update_event", {S("y"), I(9), I(0), F(1.0f), F(1.0f)});
    EXPECT_EQ(describe(confirmation("/sequencer/update_event")),
              "/sequencer/update_event ,sis \"y\" -1 \"Error could not find track\"");

    // update_event answers the event ID before the track, remove_event the
    // track before the event ID.
    send("add_event", {S("t1"), I(1), F(0.5f), F(1.0f)});
    // Event IDs are counted per track: track 0 has already given out 0 and 1, yet the first event
    // on track 1 gets 0.
    EXPECT_EQ(describe(confirmation("/sequencer/add_event")), "/sequencer/add_event ,siiff \"t1\" 0 1 0.5 1");
    send("update_event", {S("v"), I(1), I(0), F(0.75f), F(1.0f)});
    EXPECT_EQ(describe(confirmation("/sequencer/update_event")), "/sequencer/update_event ,siiff \"v\" 0 1 0.75 1");
    send("remove_event", {S("w"), I(1), I(0)});
    EXPECT_EQ(describe(confirmation("/sequencer/remove_event")), "/sequencer/remove_event ,sii \"w\" 1 0");

    send("remove_event", {S("r"), I(0), I(1)});
    EXPECT_EQ(describe(confirmation("/sequencer/remove_event")), "/sequencer/remove_event ,sii \"r\" 0 1");
    send("remove_event", {S("r"), I(5), I(1)});
    // An unknown track brings no error text here: the reply repeats the requested track 5 and
    // carries -1 instead of the event ID 1.
    EXPECT_EQ(describe(confirmation("/sequencer/remove_event")), "/sequencer/remove_event ,sii \"r\" 5 -1");

    send("clear_track", {I(0)});
    EXPECT_EQ(describe(confirmation("/sequencer/clear_track")), "/sequencer/clear_track ,i 0");
    // Clearing a track that does not exist is confirmed just like a real one, so this reply does
    // not prove that the track exists.
    send("clear_track", {I(12)});
    EXPECT_EQ(describe(confirmation("/sequencer/clear_track")), "/sequencer/clear_track ,i 12");
    // IDs keep counting after a clear.
    send("add_event", {S("e3"), I(0), F(0.0f), F(1.0f)});
    // Argument 1 is the event ID. Track 0 gave out 0 and 1 before it was emptied, so the next one
    // is 2.
    EXPECT_EQ(confirmation("/sequencer/add_event").arguments[1].i, 2);
}

TEST_F(SequencerCommandsTest, TooFewOrWronglyTypedArgumentsAnswerTheSenderOnly) {
    // The expected texts include their final newline, and set_sync_mode reports itself as "sync".
    // Loop lengths of 0 and -1 are both refused, the latter sent as an integer.
    const struct {
        std::string command;
        std::vector<OscValue> arguments;
        std::string text;
    } cases[] = {
        {"set_sync_mode", {}, "sync: Invalid number of arguments\n"},
        {"set_loop_enabled", {}, "set_loop_enabled: Invalid number of arguments\n"},
        {"solo", {I(0)}, "solo: Invalid number of arguments\n"},
        {"mute", {I(0)}, "mute: Invalid number of arguments\n"},
        {"set_tempo", {}, "set_tempo: Invalid number of arguments\n"},
        {"goto_beat", {}, "goto_beat: Invalid number of arguments\n"},
        {"channel", {S("x")}, "channel: Invalid number of arguments\n"},
        {"remove_track", {}, "remove_track: Invalid number of arguments\n"},
        {"set_loop_points", {F(1)}, "set_loop_points: Invalid number of arguments\n"},
        {"set_loop_points", {F(2), F(0)}, "set_loop_points: Loop length must be above 0\n"},
        {"set_loop_points", {F(2), I(-1)}, "set_loop_points: Loop length must be above 0\n"},
        {"set_track_instrument", {I(0)}, "set_track_instrument: Invalid number of arguments\n"},
        {"remove_event", {S("t"), I(0)}, "remove_event: Invalid number of arguments\n"},
        {"add_event", {S("t"), I(0), F(0)}, "add_event: Invalid number of arguments\n"},
        {"update_event", {S("t"), I(0), I(0)}, "update_event: Invalid number of arguments\n"},
        {"add_event", {I(3), I(0), F(0), F(1)}, "add_event: Invalid argument type\n"},
        {"set_tempo", {S("fast")}, "set_tempo: Invalid argument type\n"},
    };
    for (const auto& c : cases) {
        // Each error is read before the next command goes out, which ties every reply to its own
        // case.
        send(c.command, c.arguments);
        ErrorReply error = nextError(owner);
        EXPECT_EQ(error.code, 0) << c.command;
        EXPECT_EQ(error.text, c.text) << c.command;
    }
    // add_track and clear_track without arguments say nothing at all.
    send("add_track");
    send("clear_track");
    // The tempo query serves as an end marker: with commands handled in the order sent, anything
    // the two silent commands had to say would arrive before its reply.
    send("tempo");
    ASSERT_TRUE(owner.waitFor("/sequencer/tempo"));
    EXPECT_TRUE(owner.collect(0.1).empty());
    EXPECT_TRUE(watcher.collect(0.2).empty());
}

// The timing mode is set without a reply; what it does is heard in the
// recording (sequencer_timing_sound_test).
TEST_F(SequencerCommandsTest, SetTimingModeTakesOneIntegerAndAnswersOnlyErrors) {
    const struct {
        std::vector<OscValue> arguments;
        std::string text;
    } refused[] = {
        {{}, "set_timing_mode: Invalid number of arguments\n"},
        {{S("exact")}, "set_timing_mode: Invalid argument type\n"},
    };
    for (const auto& c : refused) {
        send("set_timing_mode", c.arguments);
        ErrorReply error = nextError(owner);
        EXPECT_EQ(error.code, 0);
        EXPECT_EQ(error.text, c.text);
    }
    send("set_timing_mode", {I(1)});
    // A surplus argument is no error; only a missing or wrongly typed one is refused.
    send("set_timing_mode", {I(0), I(7)});
    send("tempo");
    ASSERT_TRUE(owner.waitFor("/sequencer/tempo"));
    EXPECT_TRUE(owner.collect(0.1).empty());
    EXPECT_TRUE(watcher.collect(0.2).empty());
}

TEST_F(SequencerCommandsTest, TempoIsClampedAndIntegersAreAccepted) {
    // A new sequencer starts at 60 beats per minute, before any set_tempo.
    EXPECT_FLOAT_EQ(tempo(), 60.0f);
    send("set_tempo", {F(300.0f)});
    EXPECT_FLOAT_EQ(tempo(), 240.0f);
    send("set_tempo", {F(10.0f)});
    EXPECT_FLOAT_EQ(tempo(), 30.0f);
    send("set_tempo", {I(90)});
    EXPECT_FLOAT_EQ(tempo(), 90.0f);
}

TEST_F(SequencerCommandsTest, TransportDrivesTheInstanceAndTheNotifications) {
    // At 240 bpm and 256 frames a period, a beat takes about 43 periods.
    send("set_tempo", {F(240.0f)});
    send("set_sync_mode", {I(1)});
    owner.send("/piano/register/time", {F(0.5f)});
    send("play");

    auto beat = watcher.waitFor("/sequencer/beatsync", 3.0);
    ASSERT_TRUE(beat) << "beat synchronisation reaches clients that did not register";
    EXPECT_EQ(beat->types, "ff");
    EXPECT_GE(beat->arguments[1].f, 1.0f);
    // One period is about 1/43 of a beat, or 0.023, so the first report after beat 1 stays below
    // 1.1 even if it comes a few periods late.
    EXPECT_LT(beat->arguments[1].f, 1.1f);

    auto times = owner.takeAll("/notification/time", 1.0);
    ASSERT_GE(times.size(), 3u);
    // Notifications go out at period boundaries, so two neighbours lie slightly more than the
    // registered 0.5 beats apart.
    for (size_t k = 1; k < times.size(); ++k) {
        EXPECT_GT(times[k].arguments[1].f - times[k - 1].arguments[1].f, 0.5f);
    }
    // Time notifications, unlike beat synchronisation, go only to a client that registered for
    // them.
    EXPECT_TRUE(watcher.takeAll("/notification/time").empty());

    // Pause halts the instance too; play resumes where it stopped.
    send("pause");
    // The wait lets the pause take effect, and the collect takes in notifications sent before it,
    // which would otherwise spoil the check for silence below.
    usleep(150000);
    owner.collect(0.05);
    owner.send("/piano/current_time");
    const float pausedAt = owner.waitFor("/current_time")->arguments[0].f;
    usleep(300000);
    owner.send("/piano/current_time");
    EXPECT_FLOAT_EQ(owner.waitFor("/current_time")->arguments[0].f, pausedAt);
    EXPECT_TRUE(owner.takeAll("/notification/time", 0.2).empty());

    // Stop halts only the sequencer: the instance goes on performing.
    send("play");
    send("stop");
    usleep(150000);
    owner.send("/piano/current_time");
    const float stoppedAt = owner.waitFor("/current_time")->arguments[0].f;
    usleep(300000);
    owner.send("/piano/current_time");
    EXPECT_GT(owner.waitFor("/current_time")->arguments[0].f, stoppedAt);
    owner.collect(0.05);
    EXPECT_TRUE(owner.takeAll("/notification/time", 0.3).empty());

    // After a jump, notifications report the new position.
    send("goto_beat", {F(3.0f)});
    send("play");
    auto afterJump = owner.waitFor("/notification/time", 2.0);
    ASSERT_TRUE(afterJump);
    // Argument 0 is the position, which follows the jump; argument 1 counts elapsed beats.
    EXPECT_GE(afterJump->arguments[0].f, 3.0f);
}

TEST_F(SequencerCommandsTest, LoopPointsBringThePositionBack) {
    send("set_tempo", {F(240.0f)});
    // The second value is a length, not an end: the loop runs from beat 1.0 to 1.0 + 0.5 = 1.5.
    send("set_loop_points", {F(1.0f), F(0.5f)});
    send("set_loop_enabled", {I(1)});
    // Starting at the loop's first beat keeps every reported position at 1.0 or above; from beat 0
    // the lower check would fail.
    send("goto_beat", {F(1.0f)});
    // An interval of 0 asks for a notification in every period, roughly 170 in the second
    // collected below, so more than 20 leaves ample room.
    owner.send("/piano/register/time", {F(0.0f)});
    send("play");
    auto times = owner.takeAll("/notification/time", 1.0);
    ASSERT_GT(times.size(), 20u);
    float highest = 0.0f;
    for (const auto& t : times) {
        EXPECT_GE(t.arguments[0].f, 1.0f);
        highest = std::max(highest, t.arguments[0].f);
    }
    EXPECT_LE(highest, 1.5f);
    EXPECT_GT(times.back().arguments[1].f, 1.0f);  // elapsed beats keep growing
}

}  // namespace
