// A server whose standard output nobody reads, as behind a log collector
// that has stalled: an engine traces a control value every k-cycle (the
// debug trace of outvalue, printed by the performance thread) and the pipe
// fills within a second. The audio path must not notice: the engine's
// values keep coming, periods go on and the device never runs late. Once
// the pipe is read again the server says how many log lines it dropped,
// answers queries and still shuts down in order. The network thread's own
// lines (every message received with -debug 1, every malformed one) take
// the same way: a flood of them costs lines, never service.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <iterator>
#include <string>
#include <vector>

#include "support/InstanceSetup.h"
#include "support/OscTestClient.h"
#include "support/ServerProcess.h"

namespace {

const char* const kTracingOrchestra = R"(
sr = 44100
ksmps = 32
nchnls = 2
0dbfs = 1

instr 1
  kphase phasor 10
  outvalue "phase", kphase
  asig oscili 0.1, 440
  outs asig, asig
endin
)";

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A server whose standard output is read only until it listens.
class StalledOutput : public testing::Test {
protected:
    void SetUp() override {
        server.leaveOutputUnread();
        // Periods of 1024 frames: the clock device counts an xrun only when
        // the loop is more than 46 ms late, which a busy test machine does
        // not cause.
        ASSERT_TRUE(server.start({"-device", "clock", "-period", "1024", "-debug", "1"}, directory.path()))
            << server.output();
    }

    void connect(OscTestClient& client) {
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(expectGreeting(client));
    }

    TemporaryDirectory directory;
    ServerProcess server;
};

TEST_F(StalledOutput, TheAudioPathKeepsGoingWhenNobodyReadsStandardOutput) {
    OscTestClient client;
    connect(client);
    client.send("/new", {S("tracer")});
    ASSERT_TRUE(compileInstance(client, "tracer", kTracingOrchestra, "i1 0 3600\nf0 3600\n"));
    const ServerStatus before = queryStatus(client);
    ASSERT_TRUE(before.answered);
    client.send("/tracer/perform");

    // 5000 k-cycles are 3.6 seconds of audio and 200 kB of trace, three
    // times what the pipe holds. Each value is sent by the performance
    // thread itself, so each one that arrives shows that it still runs.
    constexpr size_t VALUES = 5000;
    size_t values = 0;
    for (const double deadline = monotonicSeconds() + 30.0; values < VALUES && monotonicSeconds() < deadline;) {
        values += client.takeAll("/channel/phase", 0.1).size();
    }
    EXPECT_GE(values, VALUES);

    server.startReadingOutput();
    EXPECT_TRUE(server.waitForOutput("log lines dropped", 10.0));
    const ServerStatus after = queryStatus(client);
    ASSERT_TRUE(after.answered);
    EXPECT_GE(after.periods, before.periods + static_cast<int32_t>(VALUES * 32 / 1024));
    EXPECT_EQ(after.xruns, 0);
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(15.0), 0);
}

// A client floods the server with malformed frames, each of which the
// network thread reports with a line, while nobody reads standard output:
// the lines are dropped and counted, every other client is still served
// (new ones greeted), and SIGTERM still ends the server promptly.
TEST_F(StalledOutput, MalformedFramesNeitherStopServiceNorShutdown) {
    OscTestClient flooder;
    connect(flooder);
    OscTestClient observer;
    connect(observer);

    // "/x" with type tags that lack their comma: refused with one line each.
    const uint8_t malformed[] = {0, 0, 0, 8, '/', 'x', 0, 0, 'i', 'i', 0, 0};
    std::vector<uint8_t> burst;
    for (int k = 0; k < 1000; ++k) burst.insert(burst.end(), std::begin(malformed), std::end(malformed));
    int answered = 0;
    int asked = 0;
    // Three seconds of flood: far more lines than the pipe and the slots hold.
    for (const double end = monotonicSeconds() + 3.0; monotonicSeconds() < end;) {
        ASSERT_TRUE(flooder.sendRaw(burst.data(), burst.size()));
        ++asked;
        if (queryStatus(observer, 2.0).answered) ++answered;
    }
    EXPECT_EQ(answered, asked);
    OscTestClient newcomer;
    connect(newcomer);

    const double signalled = monotonicSeconds();
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(10.0), 0);
    // The promise is 2 s (measured by tools/attacks); a test machine gets room.
    EXPECT_LT(monotonicSeconds() - signalled, 5.0);
}

}  // namespace
