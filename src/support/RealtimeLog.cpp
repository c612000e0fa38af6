#include "support/RealtimeLog.h"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "support/Mutex.h"
#include "support/ThreadSafety.h"

namespace {

static_assert((REALTIME_LOG_SLOTS & (REALTIME_LOG_SLOTS - 1)) == 0, "slot positions wrap with a mask");

constexpr auto RELAXED = std::memory_order_relaxed;
constexpr auto ACQUIRE = std::memory_order_acquire;
constexpr auto RELEASE = std::memory_order_release;
constexpr uint64_t SLOT_MASK = REALTIME_LOG_SLOTS - 1;
constexpr uint64_t SLOTS = REALTIME_LOG_SLOTS;

// Lines come in bursts: once woken, the logger lets the rest of a burst
// arrive for this long before its pass, so that a producer wakes it at most
// once per pause (a futex wake, which never blocks). An idle logger sleeps
// until a line comes: a thread that woke every few milliseconds for nothing
// would cost a virtual machine's halted core a wake-up each time.
constexpr long LOGGER_PAUSE_NANOSECONDS = 10000000;
// The longest sleep, against a wake-up lost in a way not foreseen here.
constexpr long LOGGER_SLEEP_NANOSECONDS = 1000000000;
// Lines are gathered and written with one system call per batch.
constexpr size_t BATCH_BYTES = 16384;
// Standard output may be a pipe nobody reads (a stalled log collector,
// `tamberlo | sleep 600`): nothing waits on it for long. The logger waits
// as long as it runs (lines meanwhile fill the slots, then are dropped and
// counted), but once asked to stop only this long; a line printed directly
// (no logger) waits this long at most, then is dropped.
constexpr int64_t STOP_FLUSH_NANOSECONDS = 250000000;
constexpr int64_t DIRECT_WAIT_NANOSECONDS = 100000000;
constexpr int POLL_MILLISECONDS = 50;
// A pipe takes a write of up to PIPE_BUF bytes whole once it has room for
// one, so a write of that size after poll() said writable never blocks.
constexpr size_t WRITE_CHUNK = PIPE_BUF;

uint64_t freeState(uint64_t position) { return 2 * (position / SLOTS); }

int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// When a wait for standard output has to end: `giveUpAt` (monotonic
// nanoseconds) or the answer of `stillWaiting`, whichever says so first.
struct OutputPatience {
    int64_t giveUpAt;
    bool (*stillWaiting)();
};

// Waits until standard output takes bytes: false when patience ran out.
bool awaitWritable(const OutputPatience& patience) {
    for (;;) {
        pollfd writable{STDOUT_FILENO, POLLOUT, 0};
        const int ready = poll(&writable, 1, POLL_MILLISECONDS);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
        if (monotonicNanoseconds() >= patience.giveUpAt) return false;
        if (patience.stillWaiting != nullptr && !patience.stillWaiting()) return false;
    }
}

size_t linesIn(const char* bytes, size_t count) {
    size_t lines = 0;
    for (size_t k = 0; k < count; ++k) lines += bytes[k] == '\n' ? 1 : 0;
    return lines;
}

// Writes everything, in pieces a pipe takes whole, as long as patience
// lasts: the lines that did not go out are returned (a standard output
// that fails loses them too).
size_t writeToStandardOutput(const char* bytes, size_t count, const OutputPatience& patience) {
    while (count > 0) {
        if (!awaitWritable(patience)) return linesIn(bytes, count);
        const ssize_t written = ::write(STDOUT_FILENO, bytes, std::min(count, WRITE_CHUNK));
        if (written > 0) {
            bytes += written;
            count -= static_cast<size_t>(written);
        } else if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        } else {
            return linesIn(bytes, count);
        }
    }
    return 0;
}

OutputPatience directPatience() { return OutputPatience{monotonicNanoseconds() + DIRECT_WAIT_NANOSECONDS, nullptr}; }

// Length of the line in `text` once it ends with exactly the line end it
// needs: one is added when missing, in the last byte if the text was cut.
size_t terminateLine(char* text, size_t length, size_t capacity) {
    if (length > 0 && text[length - 1] == '\n') return length;
    if (length + 1 >= capacity) length = capacity - 2;
    text[length] = '\n';
    text[length + 1] = '\0';
    return length + 1;
}

// vsnprintf's length clamped to what the buffer holds; 0 for a format it
// refuses.
size_t formattedLength(int result, size_t capacity) {
    if (result < 0) return 0;
    return static_cast<size_t>(result) < capacity ? static_cast<size_t>(result) : capacity - 1;
}

void printDirectly(const char* format, va_list arguments) {
    // Cut where a slot would cut it, with room for the line end after.
    char text[REALTIME_LOG_LINE_SIZE + 1];
    size_t length = formattedLength(vsnprintf(text, REALTIME_LOG_LINE_SIZE, format, arguments), REALTIME_LOG_LINE_SIZE);
    if (length == 0) text[0] = '\0';
    length = terminateLine(text, length, sizeof text);
    writeToStandardOutput(text, length, directPatience());
}

struct Logger {
    RealtimeLogRing ring;
    // Producers check `running` after counting themselves in, and the
    // stopper waits for the count to fall to 0 after clearing it: a line is
    // either in the ring before the final drain or printed directly.
    std::atomic<bool> running;
    std::atomic<int32_t> producersInside;
    std::atomic<bool> stopRequested;
    std::atomic<int64_t> stopDeadline;  // monotonic nanoseconds, once a stop is asked for
    std::atomic<uint64_t> droppedTotal;
    // Set while the logger sleeps on `wakeCount`, which producers and the
    // stopper raise to wake it.
    std::atomic<bool> asleep;
    std::atomic<uint32_t> wakeCount;
    Mutex startStop;  // serialises RealtimeLog_start and RealtimeLog_stop
    pthread_t thread TS_GUARDED_BY(startStop);
    // The logger thread's own.
    char batch[BATCH_BYTES];
    size_t batchLength;
};

Logger logger;

// While the logger runs it waits for standard output as long as it takes;
// once a stop is asked for, until the stop's deadline.
bool loggerKeepsWaiting() {
    return !logger.stopRequested.load(ACQUIRE) || monotonicNanoseconds() < logger.stopDeadline.load(RELAXED);
}

size_t writeFromLogger(const char* bytes, size_t count) {
    return writeToStandardOutput(bytes, count, OutputPatience{INT64_MAX, loggerKeepsWaiting});
}

void flushBatch() {
    const size_t lost = writeFromLogger(logger.batch, logger.batchLength);
    logger.droppedTotal.fetch_add(lost, RELAXED);
    logger.batchLength = 0;
}

// Every finished line in order, then the number dropped meanwhile. A slot
// still being written ends the pass; its line goes out with the next one.
void writeQueuedLines() {
    char line[REALTIME_LOG_LINE_SIZE + 1];
    for (int32_t length = RealtimeLogRing_pop(&logger.ring, line); length >= 0;
         length = RealtimeLogRing_pop(&logger.ring, line)) {
        const size_t complete = terminateLine(line, static_cast<size_t>(length), sizeof line);
        if (logger.batchLength + complete > BATCH_BYTES) flushBatch();
        std::memcpy(logger.batch + logger.batchLength, line, complete);
        logger.batchLength += complete;
    }
    flushBatch();
    const uint64_t dropped = RealtimeLogRing_takeDropped(&logger.ring);
    if (dropped == 0) return;
    char report[64];
    const int length = snprintf(report, sizeof report, "%" PRIu64 " log lines dropped\n", dropped);
    writeFromLogger(report, formattedLength(length, sizeof report));
}

void wakeLogger() {
    logger.wakeCount.fetch_add(1, std::memory_order_seq_cst);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&logger.wakeCount), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Sleeps until a producer or the stopper wakes the logger. Whoever queues a
// line after `asleep` is set sees it set, or the logger sees the line and
// does not sleep: both sides store, then load the other's flag, all in one
// total order (seq_cst: the slot's state is published that way too).
void sleepUntilWoken() {
    const uint32_t seen = logger.wakeCount.load(std::memory_order_seq_cst);
    logger.asleep.store(true, std::memory_order_seq_cst);
    if (!RealtimeLogRing_hasLine(&logger.ring) && !logger.stopRequested.load(ACQUIRE)) {
        const timespec longest{LOGGER_SLEEP_NANOSECONDS / 1000000000, LOGGER_SLEEP_NANOSECONDS % 1000000000};
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&logger.wakeCount), FUTEX_WAIT_PRIVATE, seen, &longest,
                nullptr, 0);
    }
    logger.asleep.store(false, RELAXED);
}

void* runLogger(void*) {
    for (;;) {
        // Read before the pass: a stop asked for during it gets one more,
        // which takes every line its producers had queued.
        const bool stopping = logger.stopRequested.load(ACQUIRE);
        writeQueuedLines();
        if (stopping) return nullptr;
        sleepUntilWoken();
        if (logger.stopRequested.load(ACQUIRE)) continue;
        const timespec pause{0, LOGGER_PAUSE_NANOSECONDS};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

bool RealtimeLogRing_push(RealtimeLogRing* ring, const char* format, va_list arguments) {
    uint64_t position = ring->tail.load(RELAXED);
    RealtimeLogSlot* slot = nullptr;
    for (;;) {
        slot = &ring->slots[position & SLOT_MASK];
        const uint64_t state = slot->state.load(ACQUIRE);
        const uint64_t free = freeState(position);
        if (state == free) {
            if (ring->tail.compare_exchange_weak(position, position + 1, RELAXED)) break;
        } else if (static_cast<int64_t>(state - free) < 0) {
            // The slot still holds the line of the previous lap: full.
            ring->dropped.fetch_add(1, RELAXED);
            return false;
        } else {
            position = ring->tail.load(RELAXED);  // another producer took it
        }
    }
    const int result = vsnprintf(slot->text, sizeof slot->text, format, arguments);
    if (result < 0) slot->text[0] = '\0';
    slot->state.store(freeState(position) + 1, std::memory_order_seq_cst);
    return true;
}

int32_t RealtimeLogRing_pop(RealtimeLogRing* ring, char* line) {
    const uint64_t position = ring->head.load(RELAXED);
    RealtimeLogSlot& slot = ring->slots[position & SLOT_MASK];
    const uint64_t written = freeState(position) + 1;
    if (slot.state.load(ACQUIRE) != written) return -1;
    const size_t length = strnlen(slot.text, sizeof slot.text - 1);
    std::memcpy(line, slot.text, length);
    line[length] = '\0';
    slot.state.store(written + 1, RELEASE);
    ring->head.store(position + 1, RELAXED);
    return static_cast<int32_t>(length);
}

bool RealtimeLogRing_hasLine(const RealtimeLogRing* ring) {
    const uint64_t position = ring->head.load(RELAXED);
    return ring->slots[position & SLOT_MASK].state.load(std::memory_order_seq_cst) == freeState(position) + 1 ||
           ring->dropped.load(RELAXED) != 0;
}

uint64_t RealtimeLogRing_takeDropped(RealtimeLogRing* ring) { return ring->dropped.exchange(0, RELAXED); }

void RealtimeLog_vprint(const char* format, va_list arguments) {
    const int savedErrno = errno;  // callers report errno and may still need it
    logger.producersInside.fetch_add(1);
    if (logger.running.load()) {
        if (!RealtimeLogRing_push(&logger.ring, format, arguments)) logger.droppedTotal.fetch_add(1, RELAXED);
        if (logger.asleep.load(std::memory_order_seq_cst)) wakeLogger();
        logger.producersInside.fetch_sub(1);
    } else {
        logger.producersInside.fetch_sub(1);
        printDirectly(format, arguments);
    }
    errno = savedErrno;
}

void RealtimeLog_printError(const char* what) {
    const int error = errno;
    char reason[128];
    // The GNU strerror_r returns its text, which may not be `reason`.
    const char* text = strerror_r(error, reason, sizeof reason);
    RealtimeLog_print("%s: %s\n", what, text);
    errno = error;
}

void RealtimeLog_print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    RealtimeLog_vprint(format, arguments);
    va_end(arguments);
}

int RealtimeLog_start() {
    MutexHold hold(logger.startStop);
    if (logger.running.load()) return 0;
    logger.stopRequested.store(false);
    if (pthread_create(&logger.thread, nullptr, runLogger, nullptr) != 0) return -1;
    logger.running.store(true);
    return 0;
}

void RealtimeLog_stop() {
    MutexHold hold(logger.startStop);
    if (!logger.running.load()) return;
    logger.running.store(false);
    while (logger.producersInside.load() != 0) std::this_thread::yield();
    logger.stopDeadline.store(monotonicNanoseconds() + STOP_FLUSH_NANOSECONDS, RELAXED);
    logger.stopRequested.store(true, RELEASE);
    wakeLogger();
    pthread_join(logger.thread, nullptr);
}

uint64_t RealtimeLog_droppedLines() { return logger.droppedTotal.load(RELAXED); }

int64_t RealtimeLogLimit_take(RealtimeLogLimit* limit, int64_t nowNanoseconds) {
    int64_t next = limit->nextLineAt.load(RELAXED);
    if (nowNanoseconds < next ||
        !limit->nextLineAt.compare_exchange_strong(next, nowNanoseconds + limit->intervalNanoseconds, RELAXED)) {
        limit->heldBack.fetch_add(1, RELAXED);
        return -1;
    }
    return limit->heldBack.exchange(0, RELAXED);
}

void RealtimeLog_printLimited(RealtimeLogLimit* limit, const char* format, ...) {
    const int64_t heldBack = RealtimeLogLimit_take(limit, monotonicNanoseconds());
    if (heldBack < 0) return;
    const int savedErrno = errno;
    char text[REALTIME_LOG_LINE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    size_t length = formattedLength(vsnprintf(text, sizeof text, format, arguments), sizeof text);
    va_end(arguments);
    if (length == 0) text[0] = '\0';
    // The count goes before the line end, so that it stays on the line.
    if (length > 0 && text[length - 1] == '\n') text[--length] = '\0';
    errno = savedErrno;
    if (heldBack == 0) {
        RealtimeLog_print("%s", text);
    } else {
        RealtimeLog_print("%s (%" PRId64 " similar lines held back)", text, heldBack);
    }
}
