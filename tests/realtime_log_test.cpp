// The log that never waits: its ring of slots on its own (order, a full
// ring, many producers against one consumer), then the process's logger
// with standard output redirected into a real file or a pipe that nobody
// reads, and the limit on repeated reports. No assertion runs while
// standard output is redirected: a failure printed into a full pipe would
// hang the test instead of failing it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/RealtimeLog.h"

namespace {

bool pushLine(RealtimeLogRing* ring, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool pushLine(RealtimeLogRing* ring, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const bool pushed = RealtimeLogRing_push(ring, format, arguments);
    va_end(arguments);
    return pushed;
}

std::string popLine(RealtimeLogRing* ring) {
    char line[REALTIME_LOG_LINE_SIZE];
    const int32_t length = RealtimeLogRing_pop(ring, line);
    return length < 0 ? std::string("<empty>") : std::string(line, static_cast<size_t>(length));
}

std::unique_ptr<RealtimeLogRing> emptyRing() { return std::make_unique<RealtimeLogRing>(); }

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// What many producers wrote, "<producer> <number>" each, checked line by
// line: every producer's numbers rise, and every line is whole.
struct ProducerLines {
    int64_t lines = 0;
    int64_t reportedDrops = 0;
    std::vector<std::string> faults;

    void take(const std::string& line) {
        int producer = -1;
        int number = -1;
        uint64_t dropped = 0;
        char rest = 0;
        if (std::sscanf(line.c_str(), "%" SCNu64 " log lines dropped%c", &dropped, &rest) == 1) {
            reportedDrops += static_cast<int64_t>(dropped);
        } else if (std::sscanf(line.c_str(), "producer %d line %d%c", &producer, &number, &rest) == 2) {
            ++lines;
            if (last.count(producer) != 0 && last[producer] >= number) faults.push_back("out of order: " + line);
            last[producer] = number;
        } else {
            faults.push_back("not a whole line: " + line);
        }
    }

    std::map<int, int> last;
};

TEST(RealtimeLogRing, KeepsOrderDropsWhenFullAndCountsTheDrops) {
    auto ring = emptyRing();
    for (int i = 0; i < REALTIME_LOG_SLOTS; ++i) ASSERT_TRUE(pushLine(ring.get(), "line %d", i));
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(pushLine(ring.get(), "lost %d", i));
    EXPECT_EQ(RealtimeLogRing_takeDropped(ring.get()), 10u);
    EXPECT_EQ(RealtimeLogRing_takeDropped(ring.get()), 0u);

    // Each slot freed is taken again on the next lap, still in order.
    for (int i = 0; i < REALTIME_LOG_SLOTS / 2; ++i) EXPECT_EQ(popLine(ring.get()), "line " + std::to_string(i));
    for (int i = 0; i < REALTIME_LOG_SLOTS / 2; ++i) EXPECT_TRUE(pushLine(ring.get(), "again %d", i));
    EXPECT_FALSE(pushLine(ring.get(), "one too many"));
    for (int i = REALTIME_LOG_SLOTS / 2; i < REALTIME_LOG_SLOTS; ++i) {
        EXPECT_EQ(popLine(ring.get()), "line " + std::to_string(i));
    }
    for (int i = 0; i < REALTIME_LOG_SLOTS / 2; ++i) EXPECT_EQ(popLine(ring.get()), "again " + std::to_string(i));
    EXPECT_EQ(popLine(ring.get()), "<empty>");
}

TEST(RealtimeLogRing, CutsALineToItsSlot) {
    auto ring = emptyRing();
    const std::string longText(3 * REALTIME_LOG_LINE_SIZE, 'x');
    ASSERT_TRUE(pushLine(ring.get(), "%s", longText.c_str()));
    EXPECT_EQ(popLine(ring.get()), std::string(REALTIME_LOG_LINE_SIZE - 1, 'x'));
}

// Eight producers against one consumer that takes lines as they come:
// each producer's lines arrive in its order, whole, and every line is
// either taken or counted as dropped.
TEST(RealtimeLogRing, ManyProducersOneConsumer) {
    constexpr int PRODUCERS = 8;
    constexpr int LINES = 20000;
    auto ring = emptyRing();
    std::atomic<int> producing{PRODUCERS};
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < LINES; ++i) pushLine(ring.get(), "producer %d line %d", p, i);
            --producing;
        });
    }
    ProducerLines seen;
    char line[REALTIME_LOG_LINE_SIZE];
    for (;;) {
        const bool finished = producing.load() == 0;
        int32_t length = RealtimeLogRing_pop(ring.get(), line);
        if (length < 0 && finished) break;
        if (length < 0) std::this_thread::yield();
        if (length >= 0) seen.take(std::string(line, static_cast<size_t>(length)));
    }
    for (auto& producer : producers) producer.join();
    EXPECT_EQ(seen.faults, std::vector<std::string>{});
    EXPECT_EQ(seen.lines + static_cast<int64_t>(RealtimeLogRing_takeDropped(ring.get())),
              int64_t{PRODUCERS} * LINES);
}

// Standard output redirected to another descriptor until restored.
class StandardOutputRedirect {
public:
    explicit StandardOutputRedirect(int target) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(target, STDOUT_FILENO);
    }
    ~StandardOutputRedirect() { restore(); }
    StandardOutputRedirect(const StandardOutputRedirect&) = delete;
    StandardOutputRedirect& operator=(const StandardOutputRedirect&) = delete;

    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }

private:
    int saved_ = -1;
};

std::string contentsOf(FILE* file) {
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
        const ssize_t count = pread(fileno(file), buffer, sizeof buffer, offset);
        if (count <= 0) return text;
        text.append(buffer, static_cast<size_t>(count));
        offset += count;
    }
}

TEST(RealtimeLog, WithoutALoggerALineGoesOutAtOnce) {
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::string written;
    {
        StandardOutputRedirect redirect(fileno(file));
        RealtimeLog_print("first %d", 1);
        RealtimeLog_print("second\n");
        RealtimeLog_print("%s", std::string(2 * REALTIME_LOG_LINE_SIZE, 'y').c_str());
        written = contentsOf(file);
    }
    std::fclose(file);
    EXPECT_EQ(written, "first 1\nsecond\n" + std::string(REALTIME_LOG_LINE_SIZE - 1, 'y') + "\n");
}

// Eight threads print through the running logger into a file; stopping it
// writes out everything still queued.
TEST(RealtimeLog, ManyProducersThroughTheLogger) {
    constexpr int PRODUCERS = 8;
    constexpr int LINES = 5000;
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const uint64_t droppedBefore = RealtimeLog_droppedLines();
    {
        StandardOutputRedirect redirect(fileno(file));
        RealtimeLog_start();
        std::vector<std::thread> producers;
        for (int p = 0; p < PRODUCERS; ++p) {
            producers.emplace_back([p] {
                for (int i = 0; i < LINES; ++i) RealtimeLog_print("producer %d line %d", p, i);
            });
        }
        for (auto& producer : producers) producer.join();
        RealtimeLog_stop();
    }
    ProducerLines seen;
    for (const auto& line : linesOf(contentsOf(file))) seen.take(line);
    std::fclose(file);
    const auto dropped = static_cast<int64_t>(RealtimeLog_droppedLines() - droppedBefore);
    EXPECT_EQ(seen.faults, std::vector<std::string>{});
    EXPECT_EQ(seen.reportedDrops, dropped);
    EXPECT_EQ(seen.lines + dropped, int64_t{PRODUCERS} * LINES);
}

// A pipe filled to the brim that nobody reads yet: the logger's first
// write blocks in it.
struct FullPipe {
    int readEnd = -1;
    int writeEnd = -1;

    bool make() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return false;
        readEnd = ends[0];
        writeEnd = ends[1];
        fcntl(writeEnd, F_SETPIPE_SZ, 4096);
        fcntl(writeEnd, F_SETFL, O_NONBLOCK);
        while (write(writeEnd, "f\n", 2) == 2) {
        }
        return fcntl(writeEnd, F_SETFL, 0) == 0;
    }
    ~FullPipe() {
        if (readEnd >= 0) close(readEnd);
        if (writeEnd >= 0) close(writeEnd);
    }
};

// The performance thread's case: standard output stops taking lines. The
// printing threads go on (lines are dropped, not waited for); once the
// pipe is read again everything still queued comes out, and the drops are
// reported in numbers that add up.
TEST(RealtimeLog, AStalledOutputDropsLinesAndReportsThem) {
    constexpr int LINES = 8 * REALTIME_LOG_SLOTS;
    FullPipe pipe;
    ASSERT_TRUE(pipe.make());
    const uint64_t droppedBefore = RealtimeLog_droppedLines();
    uint64_t droppedWhileStalled = 0;
    std::string output;
    {
        StandardOutputRedirect redirect(pipe.writeEnd);
        RealtimeLog_start();
        for (int i = 0; i < LINES; ++i) RealtimeLog_print("producer 0 line %d", i);
        droppedWhileStalled = RealtimeLog_droppedLines() - droppedBefore;
        std::thread reader([&] {
            char buffer[4096];
            for (ssize_t count; (count = read(pipe.readEnd, buffer, sizeof buffer)) > 0;) {
                output.append(buffer, static_cast<size_t>(count));
            }
        });
        RealtimeLog_stop();
        redirect.restore();
        close(pipe.writeEnd);
        pipe.writeEnd = -1;
        reader.join();
    }
    ProducerLines seen;
    for (const auto& line : linesOf(output)) {
        if (line != "f") seen.take(line);
    }
    // At most one batch left the ring before the logger blocked, and the
    // ring holds REALTIME_LOG_SLOTS: most of the lines had no room.
    EXPECT_GT(droppedWhileStalled, 0u);
    EXPECT_EQ(seen.faults, std::vector<std::string>{});
    EXPECT_EQ(static_cast<uint64_t>(seen.reportedDrops), RealtimeLog_droppedLines() - droppedBefore);
    EXPECT_EQ(seen.lines + seen.reportedDrops, LINES);
}

struct LimitStep {
    double atSeconds;
    int64_t expected;  // -1: held back; otherwise the count it reports
};

TEST(RealtimeLogLimit, OneLinePerIntervalCountingTheRest) {
    RealtimeLogLimit limit;
    const LimitStep steps[] = {{0.0, 0}, {0.5, -1}, {0.99, -1}, {1.0, 2}, {1.5, -1}, {3.0, 1}, {4.5, 0}};
    for (const auto& step : steps) {
        EXPECT_EQ(RealtimeLogLimit_take(&limit, static_cast<int64_t>(step.atSeconds * 1e9)), step.expected)
            << "at " << step.atSeconds << " s";
    }
}

TEST(RealtimeLogLimit, OneOfManyThreadsAskingAtOnceGetsTheTurn) {
    RealtimeLogLimit limit;
    std::atomic<int> turns{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                if (RealtimeLogLimit_take(&limit, 42) >= 0) ++turns;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(turns.load(), 1);
    EXPECT_EQ(RealtimeLogLimit_take(&limit, 42 + limit.intervalNanoseconds), 7999);
}

TEST(RealtimeLogLimit, TheLineThatGoesOutCountsTheOnesHeldBack) {
    RealtimeLogLimit limit;
    limit.intervalNanoseconds = 3600LL * 1000000000;
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::string written;
    {
        StandardOutputRedirect redirect(fileno(file));
        for (int i = 0; i < 5; ++i) RealtimeLog_printLimited(&limit, "fault %d\n", i);
        limit.nextLineAt.store(INT64_MIN);  // the hour has passed
        RealtimeLog_printLimited(&limit, "fault %d\n", 5);
        written = contentsOf(file);
    }
    std::fclose(file);
    EXPECT_EQ(written, "fault 0\nfault 5 (4 similar lines held back)\n");
}

}  // namespace
