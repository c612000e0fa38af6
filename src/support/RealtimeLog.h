// The server's log, for every line it prints from any thread: none of them
// may wait on standard output (the performance thread, the engines'
// callbacks, the network thread least of all). A line is formatted
// into one of a fixed number of slots made once with the process, and a
// logger thread writes the slots to standard output in the order they were
// taken. Printing never blocks, allocates or touches stdio: when every slot
// is taken the line is dropped and counted, and once the logger has caught
// up it says how many were lost ("N log lines dropped"). A standard output
// nobody reads (a stalled log collector) costs lines, never service: the
// logger waits for it while it runs, but RealtimeLog_stop gives it a quarter
// of a second, and a line printed directly at most a tenth.
//
// While no logger runs (before RealtimeLog_start, after RealtimeLog_stop,
// and in programs that never start one: tests, tools, benchmarks) a line is
// written at once by the thread that prints it, as printf would do, so that
// nothing waits in the slots for a logger that will never come. The server
// starts the logger before any of its threads and stops it last.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

// A power of two: slot positions wrap with a mask.
constexpr int32_t REALTIME_LOG_SLOTS = 512;
// The longest line, its line end included; a longer one is cut.
constexpr int32_t REALTIME_LOG_LINE_SIZE = 256;

// One line, printf-style. A line end is added when the text lacks one; a
// text that holds several lines travels (and is cut) as one.
void RealtimeLog_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void RealtimeLog_vprint(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));
// "what: the text of errno", as perror says it, through the same slots.
void RealtimeLog_printError(const char* what);

// Starts the logger thread: 0, or -1 when it cannot be created (lines then
// keep going out directly). Does nothing while the logger runs.
int RealtimeLog_start();
// Writes out everything queued, then ends the logger thread; lines printed
// from then on go out directly. Does nothing while no logger runs.
void RealtimeLog_stop();
// Lines dropped since the process started, for diagnostics and tests.
uint64_t RealtimeLog_droppedLines();

// At most one line per interval for one kind of report: a fault that can
// recur every period (an instance, a client, a full mix list) holds one of
// these and prints through RealtimeLog_printLimited. Nothing is allocated;
// any thread may use the same limit. The line that goes out tells how many
// were held back since the previous one.
struct RealtimeLogLimit {
    int64_t intervalNanoseconds = 1000000000;
    std::atomic<int64_t> nextLineAt{INT64_MIN};  // CLOCK_MONOTONIC nanoseconds
    std::atomic<int64_t> heldBack{0};
};

// Whether a line may go out at `nowNanoseconds`: -1 when one went out
// within the interval (this one is counted as held back), otherwise the
// number held back since the last line that went out. Exactly one of many
// threads asking at once gets the turn.
int64_t RealtimeLogLimit_take(RealtimeLogLimit* limit, int64_t nowNanoseconds);
// RealtimeLog_print when the limit gives the turn now, with
// " (N similar lines held back)" added when some were.
void RealtimeLog_printLimited(RealtimeLogLimit* limit, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The ring of slots itself, exposed so that tests can drive one of their
// own: any number of threads push, one thread pops. A zeroed ring is empty.
struct RealtimeLogSlot {
    // 2 x lap while free for that lap's producer, 2 x lap + 1 once its line
    // is written; the consumer frees it for the next lap.
    std::atomic<uint64_t> state;
    char text[REALTIME_LOG_LINE_SIZE];
};

struct RealtimeLogRing {
    RealtimeLogSlot slots[REALTIME_LOG_SLOTS];
    alignas(64) std::atomic<uint64_t> tail;  // next position a producer claims
    alignas(64) std::atomic<uint64_t> head;  // next position the consumer reads
    std::atomic<uint64_t> dropped;           // since the consumer last took the count
};

// Formats one line into the next free slot: true, or false when every slot
// is taken (the line is counted as dropped).
bool RealtimeLogRing_push(RealtimeLogRing* ring, const char* format, va_list arguments)
    __attribute__((format(printf, 2, 0)));
// Whether a finished line (or a count of dropped ones) waits: what the
// consumer checks before it sleeps.
bool RealtimeLogRing_hasLine(const RealtimeLogRing* ring);
// Copies the oldest line into `line` (REALTIME_LOG_LINE_SIZE bytes) and
// frees its slot: the line's length, or -1 when the oldest slot holds no
// finished line yet. One consumer thread only.
int32_t RealtimeLogRing_pop(RealtimeLogRing* ring, char* line);
// The number dropped since the last call, and starts counting again.
uint64_t RealtimeLogRing_takeDropped(RealtimeLogRing* ring);
