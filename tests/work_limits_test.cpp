// What a client can make the server hold, end to end: the files the server
// writes are its own (no link is followed, no two instances share one, the
// total is bounded), names that could never be addressed are refused, and
// each bound on instances, tracks, events, table sizes and the events handed
// to an engine in one period answers "/server/error" 8.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/InstanceSetup.h"
#include "support/OscTestClient.h"
#include "support/ServerFixture.h"
#include "support/ServerProcess.h"

namespace {

constexpr int LIMIT_REACHED = 8;

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Names of the files the server left in its working directory.
std::vector<std::string> writtenFiles(const TemporaryDirectory& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
        const std::string name = entry.path().filename().string();
        // The confined server's scratch folder is its own, not a client's file.
        if (name == ".tamberlo-tmp") continue;
        if (name.front() == '_' || name.front() == '.') names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class WorkLimitsTest : public ServerFixture {
protected:
    void startServer(std::vector<std::string> flags = {}) {
        std::vector<std::string> arguments = {"-period", "256", "-debug", "0", "-device", "clock", "-msgs", "0"};
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        ServerFixture::startServer(arguments);
    }

    int32_t instanceCount() {
        client.send("/instances");
        auto reply = client.waitFor("/instances", 5.0);
        return reply ? reply->arguments[0].i : -1;
    }

    // No error arrived for what was sent before.
    void expectNoError() {
        client.send("/status");
        for (auto message = client.next(5.0); message; message = client.next(5.0)) {
            ASSERT_NE(message->path, "/server/error") << describe(*message);
            if (message->path == "/status") return;
        }
        FAIL() << "no /status reply";
    }

    TemporaryDirectory elsewhere;
};

TEST_F(WorkLimitsTest, AWrittenFileReplacesAPlantedLinkAndNeverWritesThroughIt) {
    startServer();
    const std::string target = elsewhere.file("precious.txt");
    std::ofstream(target) << "keep me";
    std::filesystem::create_symlink(target, directory.file("_piano_sym.orc"));
    client.send("/new", {S("piano")});
    client.send("/piano/setup/orchestra_string", {S("sym"), S("instr 1\nendin\n")});
    expectNoError();
    EXPECT_EQ(readFile(target), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(directory.file("_piano_sym.orc")));
    EXPECT_EQ(readFile(directory.file("_piano_sym.orc")), "instr 1\nendin\n");
    EXPECT_EQ(writtenFiles(directory), std::vector<std::string>{"_piano_sym.orc"}) << "no temporary file is left";
}

TEST_F(WorkLimitsTest, PairsThatOnceSharedAFileNameGetAFileEach) {
    startServer();
    client.send("/new", {S("a")});
    client.send("/a/setup/orchestra_string", {S("b_c"), S("; of a\n")});
    client.send("/new", {S("a_b")});
    client.send("/a_b/setup/orchestra_string", {S("c"), S("; of a_b\n")});
    client.send("/new", {S("p%")});
    client.send("/p%/setup/score_string", {S("5F"), S("f0 1\n")});
    expectNoError();
    EXPECT_EQ(readFile(directory.file("_a_b%5Fc.orc")), "; of a\n");
    EXPECT_EQ(readFile(directory.file("_a%5Fb_c.orc")), "; of a_b\n");
    EXPECT_EQ(readFile(directory.file("_p%25_5F.sco")), "f0 1\n");
    // Removing one instance leaves the other's file.
    client.send("/a/shutdown");
    ASSERT_TRUE(server.waitForOutput("Destroying instance : "));
    EXPECT_EQ(instanceCount(), 2);
    EXPECT_FALSE(std::filesystem::exists(directory.file("_a_b%5Fc.orc")));
    EXPECT_EQ(readFile(directory.file("_a%5Fb_c.orc")), "; of a_b\n");
}

TEST_F(WorkLimitsTest, NamesNoCommandCouldAddressAreRefused) {
    startServer();
    const char* const refused[] = {"",     "new",   "status", "instances", "set_sample_rate", "shutdown",
                                   "clock", "sync", "auth",   "a/b",       "/x",              "x/"};
    for (const char* name : refused) {
        client.send("/new", {S(name)});
        const ErrorReply error = nextError(client, 5.0);
        EXPECT_EQ(error.code, 1) << '"' << name << '"';
        EXPECT_EQ(error.text, "name of instance cannot be used (empty, a server command or containing \"/\")\n");
    }
    EXPECT_EQ(instanceCount(), 0);
    // Names that only resemble them are instances like any other.
    for (const char* name : {"newer", "Status", "sync2", "a_b", "a.b"}) client.send("/new", {S(name)});
    expectNoError();
    EXPECT_EQ(instanceCount(), 5);
}

TEST_F(WorkLimitsTest, TheFilesKeptForClientsAreBoundedAndAllGoAtShutdown) {
    startServer({"-disk-limit", "1"});
    const std::string text(600 * 1024, ';');
    client.send("/new", {S("one")});
    client.send("/one/setup/orchestra_string", {S("main"), S(text)});
    expectNoError();
    client.send("/new", {S("two")});
    client.send("/two/setup/orchestra_string", {S("main"), S(text)});
    const ErrorReply full = nextError(client, 5.0);
    EXPECT_EQ(full.code, LIMIT_REACHED);
    EXPECT_EQ(full.text, "disk limit reached: the server keeps no more files for clients\n");
    EXPECT_FALSE(std::filesystem::exists(directory.file("_two_main.orc")));
    // Rewriting its own file counts only once, and room freed is room again.
    client.send("/one/setup/orchestra_string", {S("main"), S(text)});
    expectNoError();
    client.send("/one/shutdown");
    ASSERT_TRUE(server.waitForOutput("Destroying instance : "));
    client.send("/two/setup/orchestra_string", {S("main"), S(text)});
    client.send("/two/setup/score_string", {S("main"), S("f0 1\n")});
    expectNoError();
    EXPECT_EQ(writtenFiles(directory), (std::vector<std::string>{"_two_main.orc", "_two_main.sco"}));
    client.send("/shutdown");
    EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
    EXPECT_TRUE(writtenFiles(directory).empty());
}

TEST_F(WorkLimitsTest, EachCountedBoundIsRefusedWithCodeEight) {
    startServer({"-instance-limit", "2", "-track-limit", "2", "-event-limit", "3"});
    client.send("/new", {S("one")});
    client.send("/new", {S("two")});
    client.send("/new", {S("three")});
    ErrorReply error = nextError(client, 5.0);
    EXPECT_EQ(error.code, LIMIT_REACHED);
    EXPECT_EQ(error.text, "instance limit reached (2 at most)\n");
    client.send("/new", {S("two")});  // attaching to an existing one is no new instance
    expectNoError();
    EXPECT_EQ(instanceCount(), 2);

    for (const char* tag : {"t0", "t1", "t2"}) client.send("/one/sequencer/add_track", {S(tag)});
    error = nextError(client, 5.0);
    EXPECT_EQ(error.code, LIMIT_REACHED);
    EXPECT_EQ(error.text, "add_track: track limit reached (2 per instance)\n");
    auto refusedTrack = client.waitFor("/sequencer/add_track", 5.0);
    while (refusedTrack && refusedTrack->arguments[0].s != "t2") refusedTrack = client.waitFor("/sequencer/add_track");
    ASSERT_TRUE(refusedTrack);
    EXPECT_EQ(refusedTrack->arguments[1].i, -1);

    // Three events over both tracks, then the fourth is refused.
    for (int k = 0; k < 4; ++k) {
        client.send("/one/sequencer/add_event", {S("e" + std::to_string(k)), I(k % 2), F(0), F(1)});
    }
    error = nextError(client, 5.0);
    EXPECT_EQ(error.code, LIMIT_REACHED);
    EXPECT_EQ(error.text, "add_event: event limit reached (3 per instance)\n");
    // Another instance has its own count.
    client.send("/two/sequencer/add_track", {S("u")});
    client.send("/two/sequencer/add_event", {S("ue"), I(0), F(0), F(1)});
    expectNoError();
    // A cleared track makes room.
    client.send("/one/sequencer/clear_track", {I(0)});
    client.send("/one/sequencer/add_event", {S("again"), I(0), F(0), F(1)});
    expectNoError();
}

TEST_F(WorkLimitsTest, TableSizesAboveTheLimitAreRefusedBeforeCsoundSeesThem) {
    startServer({"-table-limit", "1048576"});
    client.send("/new", {S("piano")});
    struct Case {
        const char* statement;
        int code;  // -1: accepted
    };
    const Case cases[] = {
        {"f 1 0 268435456 10 1", LIMIT_REACHED},
        {"f1 0 268435456 10 1", LIMIT_REACHED},
        {"f\t1\n0\n2.7e8 10 1", LIMIT_REACHED},
        {"f 1 0 -268435456 7 0 10 1", LIMIT_REACHED},
        {"f 1 0 0x10000000 10 1", LIMIT_REACHED},
        {"i 1 0 1\nf 2 0 1048577 10 1", LIMIT_REACHED},
        {"f 1 0 [2^28] 10 1", LIMIT_REACHED},
        {"f 1 0 nan 10 1", LIMIT_REACHED},
        // The engine's line reader lets a string at p2 run past an escaped
        // quote to the next quote: the size is the field after that.
        {"f 1 \"\\\" 0 5 \" 268435456 10 1", LIMIT_REACHED},
        {"f 1\"\\\" 0 5 \" 268435456 10 1", LIMIT_REACHED},
        {"f1 \"\\\" 0 5 \" 268435456 10 1", LIMIT_REACHED},
        {"f 1 0 1048576 10 1", -1},
        {"f 1 0 -1000 7 0 1000 1", -1},
        {"f 1 0 0 1 \"drums f 2 0 999999999.wav\" 0 0 0", -1},
        {"f0 3600", -1},
        {"i 1 0 268435456", -1},
    };
    for (const Case& testCase : cases) {
        client.send("/piano/event_string", {S(testCase.statement)});
        const ErrorReply error = nextError(client, 5.0);
        if (testCase.code < 0) {
            // Not refused: it reaches the engine check (the instance has
            // none yet).
            EXPECT_EQ(error.code, 3) << testCase.statement << ": " << error.text;
        } else {
            EXPECT_EQ(error.code, testCase.code) << testCase.statement;
            EXPECT_NE(error.text.find("event_string: table size"), std::string::npos) << error.text;
        }
    }
    client.send("/piano/event", {S("f"), F(1), F(0), F(268435456.0f), F(10), F(1)});
    const ErrorReply numbers = nextError(client, 5.0);
    EXPECT_EQ(numbers.code, LIMIT_REACHED);
    EXPECT_EQ(numbers.text, "event: table size above the limit (1048576 points)\n");
}

// The tables of one message together, and an instance's live tables
// together, are bounded: a table made again under its number replaces the
// old one, a negative number frees it, and a new compile starts over.
TEST_F(WorkLimitsTest, LiveTablesAreBoundedPerMessageAndPerInstance) {
    startServer({"-table-limit", "1048576", "-instance-table-limit", "2097152"});
    client.send("/new", {S("piano")});
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, kHoldScore));
    const char* const messageText = "event_string: tables of one message above the limit (1048576 points)\n";
    const char* const instanceText = "event_string: the instance's live tables above the limit (2097152 points)\n";
    struct Step {
        const char* statements;
        const char* refusal;  // null: accepted
    };
    const Step steps[] = {
        {"f1 0 1048576 10 1\nf2 0 1048576 10 1", messageText},
        {"f1 0 1048576 10 1", nullptr},
        {"f 2 0 1048576 10 1", nullptr},
        {"f3 0 16 10 1", instanceText},
        {"f1 0 16 10 1", nullptr},  // replaces table 1
        {"f3 0 1048000 10 1", nullptr},
        {"f -2 0", nullptr},  // frees table 2
        {"f4 0 1048576 10 1", nullptr},
        {"f5 0 1024 10 1", instanceText},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.statements);
        client.send("/piano/event_string", {S(step.statements)});
        if (step.refusal == nullptr) {
            expectNoError();
        } else {
            const ErrorReply error = nextError(client, 5.0);
            EXPECT_EQ(error.code, LIMIT_REACHED);
            EXPECT_EQ(error.text, step.refusal);
        }
    }
    // Numbers count the same way.
    client.send("/piano/event", {S("f"), F(6), F(0), F(1048576.0f), F(10), F(1)});
    const ErrorReply numbers = nextError(client, 5.0);
    EXPECT_EQ(numbers.code, LIMIT_REACHED);
    EXPECT_EQ(numbers.text, "event: the instance's live tables above the limit (2097152 points)\n");
    // A new compile frees every table: the count starts over.
    ASSERT_TRUE(compileInstance(client, "piano", kSineOrchestra, kHoldScore));
    client.send("/piano/event_string", {S("f5 0 1048576 10 1")});
    expectNoError();
}

// Thousands of events at one beat go to the engine a share per period: the
// audio keeps its deadlines (no instance period missed) while they wait, and
// every one of them plays.
TEST_F(WorkLimitsTest, ManyEventsAtOneBeatArePlayedOverSeveralPeriodsWithoutStallingTheAudio) {
    constexpr int SHARE = 32;
    startServer({"-period-event-limit", std::to_string(SHARE), "-period", "1024"});
    client.send("/new", {S("piano")});
    const std::string orchestra =
        "sr = 44100\nksmps = 64\nnchnls = 2\n0dbfs = 1\ngiCount init 0\n"
        "instr 1\n giCount = giCount + 1\n outvalue \"count\", giCount\n turnoff\nendin\n";
    ASSERT_TRUE(compileInstance(client, "piano", orchestra, kHoldScore));
    constexpr int EVENTS = 4000;
    client.send("/piano/sequencer/add_track", {S("t")});
    ASSERT_TRUE(client.waitFor("/sequencer/add_track", 5.0));
    client.send("/piano/sequencer/set_track_instrument", {I(0), I(1)});
    for (int k = 0; k < EVENTS; ++k) client.send("/piano/sequencer/add_event", {S("e"), I(0), F(0), F(0.01f)});
    expectNoError();
    client.send("/piano/perform");
    // The engine's first periods after its compile are not the events' doing.
    const int32_t performing = queryStatus(client).periods;
    ServerStatus before = queryStatus(client);
    for (int wait = 0; wait < 200 && before.periods < performing + 10; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        before = queryStatus(client);
    }
    client.send("/piano/sequencer/play");
    float counted = 0.0f;
    for (auto value = client.waitFor("/channel/count", 60.0); value; value = client.waitFor("/channel/count", 10.0)) {
        counted = value->arguments[0].f;
        if (counted >= EVENTS) break;
    }
    EXPECT_EQ(counted, static_cast<float>(EVENTS));
    const ServerStatus status = queryStatus(client);
    ASSERT_TRUE(status.answered);
    EXPECT_GE(status.periodsHeldOver - before.periodsHeldOver, EVENTS / SHARE - 1) << "the events waited in shares";
    // Handed over at once, they kept the engine from its deadlines for
    // dozens of periods; in shares it meets them, give or take a period
    // that a loaded machine makes late on its own.
    EXPECT_LE(status.periodsMissed - before.periodsMissed, 2);
}

}  // namespace
