// How long the performance loop waits for the read side of the registry's
// lock while the network thread runs write-locked commands back to back,
// each holding the lock about 10 us (a client pipelining commands). The
// lock as it stands is measured against the one it replaced, kept below as
// the reference: that one let a writer that came straight back take the
// lock again before the woken reader got to it, so the reader waited for
// the whole stream of commands.
//
// Each run: 2000 write holds on one thread; on the other a reader that
// takes the read side, holds it 2 us (its period's work) and sleeps 100 us,
// over and over until the writes are done. Every read wait goes into a
// WaitHistogram; the counters give its p50, p99 and maximum in us, and the
// time is that of the 2000 writes (readers going first costs them little).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "support/RWLock.h"
#include "support/WaitHistogram.h"

namespace {

constexpr int WRITE_HOLDS = 2000;
constexpr auto WRITE_HOLD = std::chrono::microseconds(10);
constexpr auto READ_HOLD = std::chrono::microseconds(2);
constexpr auto READER_PAUSE = std::chrono::microseconds(100);

// The previous algorithm, as the reference: a reader that waited goes in
// once no writer holds the lock, but a writer never checks for it.
struct PreviousLock {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t writeCondition = PTHREAD_COND_INITIALIZER;
    pthread_cond_t readCondition = PTHREAD_COND_INITIALIZER;
    int32_t writers = 0;
    int32_t readers = 0;
    int32_t waiting = 0;
    int32_t waitingReaders = 0;

    ~PreviousLock() {
        pthread_cond_destroy(&readCondition);
        pthread_cond_destroy(&writeCondition);
        pthread_mutex_destroy(&mutex);
    }

    void readLock() {
        pthread_mutex_lock(&mutex);
        if (writers != 0 || waiting != 0) {
            ++waitingReaders;
            do {
                pthread_cond_wait(&readCondition, &mutex);
            } while (writers != 0);
            --waitingReaders;
        }
        ++readers;
        pthread_mutex_unlock(&mutex);
    }

    void readUnlock() {
        pthread_mutex_lock(&mutex);
        --readers;
        pthread_cond_signal(&writeCondition);
        pthread_mutex_unlock(&mutex);
    }

    void writeLock() {
        pthread_mutex_lock(&mutex);
        ++waiting;
        while (readers != 0 || writers != 0) pthread_cond_wait(&writeCondition, &mutex);
        --waiting;
        ++writers;
        pthread_mutex_unlock(&mutex);
    }

    void writeUnlock() {
        pthread_mutex_lock(&mutex);
        --writers;
        pthread_cond_broadcast(&readCondition);
        if (waitingReaders == 0) pthread_cond_signal(&writeCondition);
        pthread_mutex_unlock(&mutex);
    }
};

struct CurrentLock {
    RWLock* lock = RWLock_init();
    ~CurrentLock() { RWLock_destroy(lock); }
    void readLock() { RWLock_readLock(lock); }
    void readUnlock() { RWLock_readUnlock(lock); }
    void writeLock() { RWLock_writeLock(lock); }
    void writeUnlock() { RWLock_writeUnlock(lock); }
};

void spinFor(std::chrono::nanoseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
    }
}

int64_t nanosecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

template <typename Lock>
void BM_ReaderWaitWhileCommandsArePipelined(benchmark::State& state) {
    WaitHistogram* waits = WaitHistogram_init();
    for (auto _ : state) {
        Lock lock;
        std::atomic<bool> writing{true};
        std::thread network([&] {
            for (int command = 0; command < WRITE_HOLDS; ++command) {
                lock.writeLock();
                spinFor(WRITE_HOLD);
                lock.writeUnlock();
            }
            writing = false;
        });
        while (writing) {
            const auto asked = std::chrono::steady_clock::now();
            lock.readLock();
            WaitHistogram_record(waits, nanosecondsSince(asked));
            spinFor(READ_HOLD);
            lock.readUnlock();
            std::this_thread::sleep_for(READER_PAUSE);
        }
        network.join();
    }
    state.counters["reads"] = static_cast<double>(WaitHistogram_count(waits));
    state.counters["p50_us"] = static_cast<double>(WaitHistogram_percentile(waits, 0.5)) / 1000.0;
    state.counters["p99_us"] = static_cast<double>(WaitHistogram_percentile(waits, 0.99)) / 1000.0;
    state.counters["max_us"] = static_cast<double>(WaitHistogram_max(waits)) / 1000.0;
    WaitHistogram_destroy(waits);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_ReaderWaitWhileCommandsArePipelined, PreviousLock)
    ->Name("ReaderWait/previous_lock")
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_ReaderWaitWhileCommandsArePipelined, CurrentLock)
    ->Name("ReaderWait/reader_first")
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
