// One client's instance cannot silence, stall or take down the others: a
// heavy period, an engine that never returns, a long compile. The real
// binary runs with the clock device and records what it writes; a steady
// instance plays throughout and must be heard without a gap.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>

#include "support/FaultingOrchestras.h"
#include "support/InstanceSetup.h"
#include "support/OscTestClient.h"
#include "support/ServerProcess.h"
#include "support/WavAnalysis.h"

namespace {

constexpr int kPeriod = 512;

// A table that takes the engine hundreds of milliseconds to fill; the thread
// sanitizer makes every write many times slower, so it gets a smaller one.
// Likewise for the orchestra whose compile takes a while.
#if defined(__SANITIZE_THREAD__)
constexpr const char* kHeavyTable = "f 1 0 2097152 10 1";
constexpr int kBigOrchestraInstruments = 1000;
#else
constexpr const char* kHeavyTable = "f 1 0 16777216 10 1";
constexpr int kBigOrchestraInstruments = 6000;
#endif
// Loop turns in each control cycle of an instrument too heavy for its
// period (tens of milliseconds), fewer where the sanitizers slow it down.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kHeavyLoopTurns = 200000;
#else
constexpr int kHeavyLoopTurns = 2000000;
#endif

// The sine's instrument 1, and instrument 2, which loops forever inside one
// control cycle once started.
const std::string kTroubleOrchestra = std::string(kSineOrchestra) + R"(
instr 2
  kcount = 0
loop:
  kcount += 1
  kgoto loop
endin
)";

#if defined(__SANITIZE_THREAD__)
constexpr bool kSlowedBySanitizer = true;
#else
constexpr bool kSlowedBySanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class IsolationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start({"-period", std::to_string(kPeriod), "-debug", "0", "-record", "recording.wav",
                                  "-threads", threads, "-isolation", isolation},
                                 directory.path()));
        ASSERT_TRUE(steady.connect(server.port()));
        ASSERT_TRUE(expectGreeting(steady));
        ASSERT_TRUE(other.connect(server.port()));
        ASSERT_TRUE(expectGreeting(other));
        steady.send("/new", {S("steady")});
        ASSERT_TRUE(compileInstance(steady, "steady", kSineOrchestra, kHoldScore)) << server.output();
        steady.send("/steady/perform");
        steady.send("/steady/event", {S("i"), F(1), F(0), F(3600), F(0.3f), F(440)});
        other.send("/new", {S("trouble")});
        ASSERT_TRUE(compileInstance(other, "trouble", kTroubleOrchestra, kHoldScore));
        other.send("/trouble/perform");
    }

    // The steady tone, from its first sound to the end of the recording,
    // has no period without it.
    void expectSteadyToneWithoutGaps() {
        // Under the thread sanitizer on a busy machine the steady instance's
        // own render may outlast its budget now and then: those periods are
        // silence by design and counted, and only gaps beyond them are the
        // other's doing. Elsewhere no gap is excused.
        steady.send("/steady/periods_missed");
        auto missed = steady.waitFor("/periods_missed", 10.0);
        ASSERT_TRUE(missed);
        const ServerStatus figures = queryStatus(steady, 10.0);
        ASSERT_TRUE(figures.answered);
        const int32_t excused = kSlowedBySanitizer ? missed->arguments[0].i + figures.xruns : 0;
        steady.send("/shutdown");
        ASSERT_EQ(server.waitForExit(10.0), 0) << server.output();
        const std::vector<float> left = readWav(directory.file("recording.wav")).channel(0);
        const int64_t start = firstFrameAbove(left, 0.1f);
        ASSERT_GE(start, 0);
        int32_t silentPeriods = 0;
        for (size_t at = static_cast<size_t>(start) + kPeriod; at + kPeriod <= left.size(); at += kPeriod) {
            if (rms(left, at, kPeriod) < 0.1) ++silentPeriods;
        }
        EXPECT_LE(silentPeriods, excused) << "the steady instance missed " << missed->arguments[0].i
                                          << " periods and the device " << figures.xruns;
    }

    TemporaryDirectory directory;
    ServerProcess server;
    OscTestClient steady;
    OscTestClient other;
    std::string threads = "0";  // one per processor
    std::string isolation = "thread";
};

// With one render thread every instance is rendered on the thread that
// reads the device, so a render that runs out there has another thread
// take the period over; with more, some are rendered on the pool's threads.
class IsolationByThreads : public IsolationTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        threads = GetParam();
        IsolationTest::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Threads, IsolationByThreads, ::testing::Values("1", "0"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "1" ? "one" : "perProcessor";
                         });

// A table of 2^24 points takes the engine hundreds of milliseconds to fill
// inside one period: that instance misses periods, the others do not.
TEST_P(IsolationByThreads, AHeavyPeriodCostsOnlyItsOwnInstance) {
    usleep(300000);
    other.send("/trouble/event_string", {S(kHeavyTable)});
    usleep(2000000);
    // (Device over-runs are not counted here: on a machine loaded by other
    // work they come from elsewhere. tools/attacks measures them.)
    // Its clients are told, and can ask, how many periods it missed; the
    // total in /status counts them.
    auto told = other.waitFor("/notification/periods_missed", 10.0);
    ASSERT_TRUE(told);
    EXPECT_GT(told->arguments[0].i, 0);
    other.send("/trouble/periods_missed");
    auto asked = other.waitFor("/periods_missed", 10.0);
    ASSERT_TRUE(asked);
    EXPECT_GE(asked->arguments[0].i, told->arguments[0].i);
    const ServerStatus figures = queryStatus(steady, 10.0);
    EXPECT_GE(figures.periodsMissed, asked->arguments[0].i);
    // The heavy instance is back and takes commands again.
    other.send("/trouble/ksmps");
    auto ksmps = other.waitFor("/ksmps", 10.0);
    ASSERT_TRUE(ksmps);
    EXPECT_EQ(ksmps->arguments[0].i, 32);
    expectSteadyToneWithoutGaps();
}

// Stopping an instance too heavy for its period stops it: it is handed out
// no more (its fade too is handed out once), so it misses no more periods
// and no longer counts as performing.
TEST_P(IsolationByThreads, AStoppedHeavyInstanceIsHandedOutNoMore) {
    const std::string heavy = std::string(kSineOrchestra) + "instr 3\n  kcount = 0\nloop:\n  kcount += 1\n  if kcount < " +
                              std::to_string(kHeavyLoopTurns) + " kgoto loop\nendin\n";
    other.send("/new", {S("heavy")});
    // Late enough in the score that the compile's trial does not run it.
    ASSERT_TRUE(compileInstance(other, "heavy", heavy, "i3 0.3 3600\n"));
    other.send("/heavy/perform");
    usleep(800000);
    other.send("/heavy/stop");
    usleep(1000000);
    const auto missed = [&] {
        other.send("/heavy/periods_missed");
        auto reply = other.waitFor("/periods_missed", 30.0);
        return reply ? reply->arguments[0].i : -1;
    };
    const int32_t afterStop = missed();
    EXPECT_GT(afterStop, 0);
    usleep(500000);
    EXPECT_EQ(missed(), afterStop);
    steady.send("/status");
    auto status = steady.waitFor("/status", 10.0);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->arguments[1].i, 2);  // steady and trouble
}

// An engine that never returns from its period is cut loose: the others play
// on, its clients are told, commands to it are answered, it can be removed,
// and the server still ends promptly.
TEST_P(IsolationByThreads, AnEngineThatNeverReturnsIsCutLoose) {
    usleep(300000);
    other.send("/trouble/event", {S("i"), F(2), F(0), F(1)});
    auto told = other.waitFor("/server/error", 15.0);
    ASSERT_TRUE(told);
    ASSERT_EQ(told->types, "is");
    EXPECT_EQ(told->arguments[0].i, 6);
    EXPECT_EQ(told->arguments[1].s, "instance not responding\n");
    other.send("/trouble/ksmps");
    auto refused = other.waitFor("/server/error", 10.0);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->arguments[0].i, 6);

    // Others still create, compile and query instances meanwhile.
    steady.send("/new", {S("fresh")});
    ASSERT_TRUE(compileInstance(steady, "fresh", kSineOrchestra, kHoldScore));

    other.send("/trouble/shutdown");
    usleep(200000);
    const ServerStatus figures = queryStatus(steady, 10.0);
    EXPECT_EQ(figures.unreclaimed, 1);
    expectSteadyToneWithoutGaps();
    // With one render thread the engine was stuck on the thread that reads
    // the device, and the periods went on on another.
    if (threads == "1") {
        EXPECT_NE(server.output().find("another thread goes on with the periods"), std::string::npos)
            << server.output();
    }
}

TEST_P(IsolationByThreads, SigtermEndsTheServerWhileAnEngineNeverReturns) {
    other.send("/trouble/event", {S("i"), F(2), F(0), F(1)});
    ASSERT_TRUE(other.waitFor("/server/error", 15.0));
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(10.0), 0) << server.output();
    EXPECT_NE(server.output().find("never returned"), std::string::npos);
}

// A long compile runs beside the network thread: another client's request
// is answered before the compile is, and the compiling client's own later
// commands wait for it, in order.
TEST_F(IsolationTest, ACompileMakesNoOtherClientWait) {
    std::string orchestra = "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\n";
    for (int k = 1; k <= kBigOrchestraInstruments; ++k) {
        orchestra += "instr " + std::to_string(k) + "\n  asig oscili p4, p5 + " + std::to_string(k) +
                     "\n  outs asig, asig\nendin\n";
    }
    other.send("/new", {S("big")});
    other.send("/big/setup/orchestra_string", {S("main"), S(orchestra)});
    other.send("/big/setup/score_string", {S("main"), S(kHoldScore)});
    other.send("/big/setup/initialize");
    other.send("/big/setup/is_initialized");
    steady.send("/status");
    ASSERT_TRUE(steady.waitFor("/status", 10.0));
    // The compile had not been answered when the status was.
    EXPECT_TRUE(other.takeAll("/setup/is_initialized").empty());
    auto compiled = other.waitFor("/setup/is_initialized", 300.0);
    ASSERT_TRUE(compiled);
    EXPECT_EQ(compiled->arguments[0].i, 1);
}

// A client that queues commands behind a compile and leaves gives its slot
// back at once (within a second here), although the server is not reading
// from it meanwhile.
TEST_F(IsolationTest, AClientThatLeavesBehindWaitingCommandsFreesItsSlot) {
    std::string orchestra = std::string(kSineOrchestra);
    for (int k = 2; k <= kBigOrchestraInstruments; ++k) {
        orchestra += "instr " + std::to_string(k) + "\n  asig oscili p4, p5\n  outs asig, asig\nendin\n";
    }
    {
        OscTestClient leaving;
        ASSERT_TRUE(leaving.connect(server.port()));
        ASSERT_TRUE(expectGreeting(leaving));
        leaving.send("/new", {S("queued")});
        leaving.send("/queued/setup/orchestra_string", {S("main"), S(orchestra)});
        leaving.send("/queued/setup/score_string", {S("main"), S(kHoldScore)});
        leaving.send("/queued/setup/initialize");
        for (int k = 0; k < 500; ++k) leaving.send("/queued/event", {S("i"), F(1), F(0), F(0), F(0), F(440)});
        usleep(100000);
    }
    int32_t clients = -1;
    for (int attempt = 0; attempt < 200 && clients != 2; ++attempt) {
        steady.send("/status");
        auto reply = steady.waitFor("/status", 10.0);
        ASSERT_TRUE(reply);
        clients = reply->arguments[2].i;
        usleep(50000);
    }
    EXPECT_EQ(clients, 2);
}

// A removal asked for while the instance compiles waits for the compile;
// the client who asked may leave meanwhile and the instance still goes.
TEST_F(IsolationTest, ARemovalWaitingForACompileOutlivesTheClientWhoAskedForIt) {
    std::string orchestra = std::string(kSineOrchestra);
    for (int k = 2; k <= 2500; ++k) {  // a compile of seconds
        orchestra += "instr " + std::to_string(k) + "\n  asig oscili p4, p5\n  outs asig, asig\nendin\n";
    }
    other.send("/new", {S("doomed")});
    other.send("/doomed/setup/orchestra_string", {S("main"), S(orchestra)});
    other.send("/doomed/setup/score_string", {S("main"), S(kHoldScore)});
    other.send("/doomed/setup/initialize");
    usleep(300000);  // the orchestra read and its compile started
    {
        OscTestClient remover;
        ASSERT_TRUE(remover.connect(server.port()));
        ASSERT_TRUE(expectGreeting(remover));
        remover.send("/doomed/shutdown");
        usleep(300000);  // read and held, behind the compile
    }
    EXPECT_EQ(awaitInstanceCount(steady, 2, 60.0), 2) << "only steady and trouble should be left";
}

// Instances created, played and removed again and again while the loop
// renders them, and a client that leaves while its compile still prints:
// nothing is freed under a render, a compile or a send (the sanitizer
// builds catch it when it is).
TEST_F(IsolationTest, InstancesComeAndGoWhilePlaying) {
    for (int round = 0; round < 12; ++round) {
        const std::string name = "brief" + std::to_string(round);
        other.send("/new", {S(name)});
        other.send("/" + name + "/setup/orchestra_string", {S("main"), S(kSineOrchestra)});
        other.send("/" + name + "/setup/score_string", {S("main"), S(kHoldScore)});
        other.send("/" + name + "/setup/initialize");
        other.send("/" + name + "/perform");
        other.send("/" + name + "/event", {S("i"), F(1), F(0), F(10), F(0.1f), F(660)});
        usleep(20000);
        other.send("/" + name + "/shutdown");
    }
    const std::string chatty = std::string(kSineOrchestra) + "\nindex = 0\nwhile index < 2000 do\n  prints \"line %d\\n\", index\n  index += 1\nod\n";
    OscTestClient leaving;
    ASSERT_TRUE(leaving.connect(server.port()));
    ASSERT_TRUE(expectGreeting(leaving));
    leaving.send("/new", {S("chatty")});
    leaving.send("/chatty/setup/orchestra_string", {S("main"), S(chatty)});
    leaving.send("/chatty/setup/score_string", {S("main"), S(kHoldScore)});
    leaving.send("/chatty/setup/initialize");
    ASSERT_TRUE(leaving.waitFor("/csound", 20.0));
    leaving.close();
    other.send("/status");
    ASSERT_TRUE(other.waitFor("/status", 20.0));
    expectSteadyToneWithoutGaps();
}

// Every engine in a process of its own.
class ProcessIsolation : public IsolationTest {
protected:
    void SetUp() override {
        isolation = "process";
        IsolationTest::SetUp();
    }
};

// An orchestra that makes its engine fault while it plays takes down its
// own engine only: its clients are told why, the others play on without a
// gap, and the instance plays again once it is compiled again.
TEST_F(ProcessIsolation, AnOrchestraThatCrashesTakesDownOnlyItsOwnEngine) {
    // Under a sanitizer Csound's memory lies elsewhere and a stray write may
    // land in mapped memory; scripts/test runs this in an unsanitized build.
    if (kSanitized) GTEST_SKIP() << "where a stray write lands depends on the build";
    const std::string header = "sr = 44100\nksmps = 32\nnchnls = 2\n0dbfs = 1\n";
    int32_t crashes = 0;
    for (const FaultingOrchestra& fault : kFaultingOrchestras) {
        SCOPED_TRACE(fault.name);
        const std::string name = "crash" + std::to_string(crashes);
        other.send("/new", {S(name)});
        ASSERT_TRUE(compileInstance(other, name, header + fault.orchestra, fault.score));
        other.send("/" + name + "/perform");
        const ErrorReply error = nextError(other, 10.0);
        EXPECT_EQ(error.code, 11);
        EXPECT_EQ(error.text.rfind("instance crashed (", 0), 0u) << error.text;
        ++crashes;

        ASSERT_TRUE(compileInstance(other, name, kSineOrchestra, kHoldScore));
        other.send("/" + name + "/perform");
        other.send("/" + name + "/event", {S("i"), F(1), F(0), F(3600), F(0.1f), F(660)});
        usleep(200000);
        other.send("/" + name + "/current_time");
        auto time = other.waitFor("/current_time", 5.0);
        ASSERT_TRUE(time);
        EXPECT_GT(time->arguments[0].f, 0.1f) << "it plays again";
        other.send("/" + name + "/shutdown");
    }
    const ServerStatus status = queryStatus(steady, 10.0);
    EXPECT_EQ(status.enginesCrashed, crashes);
    expectSteadyToneWithoutGaps();
}

// The processes a process has started and not yet reaped, over all its
// threads (a child stays with the process when the thread that started it
// ends).
int32_t childProcessesOf(pid_t process) {
    int32_t count = 0;
    DIR* tasks = opendir(("/proc/" + std::to_string(process) + "/task").c_str());
    if (tasks == nullptr) return -1;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream children("/proc/" + std::to_string(process) + "/task/" + task->d_name + "/children");
        for (std::string child; children >> child;) ++count;
    }
    closedir(tasks);
    return count;
}

// Engines that never come back from a period are ended, each told to its
// clients, and once their instances are removed no process of theirs is
// left, running or unreaped.
TEST_F(ProcessIsolation, StuckEnginesAreEndedAndLeaveNothingBehind) {
    constexpr int kStuck = 4;
    for (int k = 0; k < kStuck; ++k) {
        const std::string name = "stuck" + std::to_string(k);
        other.send("/new", {S(name)});
        ASSERT_TRUE(compileInstance(other, name, kTroubleOrchestra, kHoldScore));
        other.send("/" + name + "/perform");
        other.send("/" + name + "/event", {S("i"), F(2), F(0), F(3600)});
    }
    for (int k = 0; k < kStuck; ++k) {
        const ErrorReply error = nextError(other, 15.0);
        EXPECT_EQ(error.code, 11);
        EXPECT_EQ(error.text, "instance crashed (not responding: its engine was ended)\n");
    }
    for (int k = 0; k < kStuck; ++k) other.send("/stuck" + std::to_string(k) + "/shutdown");
    // steady and trouble (never stuck here) remain, and their two engines.
    EXPECT_EQ(awaitInstanceCount(steady, 2, 10.0), 2);
    int32_t children = -1;
    for (int attempt = 0; attempt < 100 && children != 2; ++attempt) {
        children = childProcessesOf(server.pid());
        if (children != 2) usleep(50000);
    }
    EXPECT_EQ(children, 2);
    expectSteadyToneWithoutGaps();
}

}  // namespace
