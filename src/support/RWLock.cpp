#include "support/RWLock.h"
#include "support/RealtimeLog.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <new>

namespace {

constexpr auto RELAXED = std::memory_order_relaxed;
constexpr int64_t NANOSECONDS_PER_SECOND = 1000000000;

void add(std::atomic<int32_t>& counter, int32_t amount) { counter.store(counter.load(RELAXED) + amount, RELAXED); }

// With `mutex` held. A reader that was held back counts as waiting until it
// is in, so no writer slips in between its wake-up and its entry.
bool writerMayEnter(const RWLock* lock) {
    return lock->writers.load(RELAXED) == 0 && lock->readers.load(RELAXED) == 0 &&
           lock->waitingReaders.load(RELAXED) == 0;
}

bool initWriteCondition(pthread_cond_t* condition) {
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0) return false;
    const bool made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                      pthread_cond_init(condition, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    return made;
}

timespec deadlineAfter(int64_t microseconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t nanoseconds = now.tv_nsec + microseconds % 1000000 * 1000;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(microseconds / 1000000 + nanoseconds / NANOSECONDS_PER_SECOND);
    deadline.tv_nsec = static_cast<long>(nanoseconds % NANOSECONDS_PER_SECOND);
    return deadline;
}

// With `mutex` held: waits for the writer's turn, forever when `deadline`
// is null. False when the deadline passed first.
bool awaitWriterTurn(RWLock* lock, const timespec* deadline) {
    while (!writerMayEnter(lock)) {
        if (deadline == nullptr) {
            pthread_cond_wait(&lock->writeCondition, &lock->mutex);
        } else if (pthread_cond_timedwait(&lock->writeCondition, &lock->mutex, deadline) == ETIMEDOUT) {
            return writerMayEnter(lock);
        }
    }
    return true;
}

int writeLock(RWLock* lock, const timespec* deadline) {
    pthread_mutex_lock(&lock->mutex);
    add(lock->waiting, 1);
    const bool entered = awaitWriterTurn(lock, deadline);
    add(lock->waiting, -1);
    if (entered) add(lock->writers, 1);
    pthread_mutex_unlock(&lock->mutex);
    return entered ? 0 : -1;
}

}  // namespace

// The lock's own functions change its state through the pthread objects
// inside, which the analysis does not know as the lock itself.

RWLock* RWLock_init() {
    auto* lock = new (std::nothrow) RWLock{};
    if (lock == nullptr) {
        RealtimeLog_print("%s\n", "RWLock: out of memory");
        return nullptr;
    }
    if (pthread_mutex_init(&lock->mutex, nullptr) != 0) {
        RealtimeLog_print("%s\n", "RWLock: cannot create its mutex");
        delete lock;
        return nullptr;
    }
    if (!initWriteCondition(&lock->writeCondition)) {
        RealtimeLog_print("%s\n", "RWLock: cannot create its write condition");
        pthread_mutex_destroy(&lock->mutex);
        delete lock;
        return nullptr;
    }
    if (pthread_cond_init(&lock->readCondition, nullptr) != 0) {
        RealtimeLog_print("%s\n", "RWLock: cannot create its read condition");
        pthread_cond_destroy(&lock->writeCondition);
        pthread_mutex_destroy(&lock->mutex);
        delete lock;
        return nullptr;
    }
    return lock;
}

void RWLock_destroy(RWLock* lock) {
    if (lock == nullptr) return;
    pthread_mutex_destroy(&lock->mutex);
    pthread_cond_destroy(&lock->readCondition);
    pthread_cond_destroy(&lock->writeCondition);
    delete lock;
}

void RWLock_readLock(RWLock* lock) TS_NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_lock(&lock->mutex);
    if (lock->writers.load(RELAXED) != 0) {
        add(lock->waitingReaders, 1);
        do {
            pthread_cond_wait(&lock->readCondition, &lock->mutex);
        } while (lock->writers.load(RELAXED) != 0);
        add(lock->waitingReaders, -1);
    }
    add(lock->readers, 1);
    pthread_mutex_unlock(&lock->mutex);
}

int RWLock_tryReadLock(RWLock* lock) TS_NO_THREAD_SAFETY_ANALYSIS {
    if (pthread_mutex_trylock(&lock->mutex) != 0) return -1;
    const bool free = lock->writers.load(RELAXED) == 0;
    if (free) add(lock->readers, 1);
    pthread_mutex_unlock(&lock->mutex);
    return free ? 0 : -1;
}

void RWLock_readUnlock(RWLock* lock) TS_NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_lock(&lock->mutex);
    add(lock->readers, -1);
    // Every release that leaves no reader inside offers the turn to a
    // writer: one woken while held-back readers were still getting in
    // waits again, and the last of them wakes it once more.
    if (lock->readers.load(RELAXED) == 0) pthread_cond_signal(&lock->writeCondition);
    pthread_mutex_unlock(&lock->mutex);
}

void RWLock_writeLock(RWLock* lock) TS_NO_THREAD_SAFETY_ANALYSIS { writeLock(lock, nullptr); }

int RWLock_writeLockWithin(RWLock* lock, int64_t timeoutMicroseconds) TS_NO_THREAD_SAFETY_ANALYSIS {
    const timespec deadline = deadlineAfter(timeoutMicroseconds > 0 ? timeoutMicroseconds : 0);
    return writeLock(lock, &deadline);
}

void RWLock_writeUnlock(RWLock* lock) TS_NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_lock(&lock->mutex);
    add(lock->writers, -1);
    // Held-back readers go first, and the last of them to leave wakes a
    // writer. With none, the turn goes to a waiting writer, should there be
    // one: it would otherwise wait until some reader came and went.
    if (lock->waitingReaders.load(RELAXED) != 0) {
        pthread_cond_broadcast(&lock->readCondition);
    } else {
        pthread_cond_signal(&lock->writeCondition);
    }
    pthread_mutex_unlock(&lock->mutex);
}

int32_t RWLock_writers(const RWLock* lock) { return lock->writers.load(RELAXED); }
int32_t RWLock_readers(const RWLock* lock) { return lock->readers.load(RELAXED); }
int32_t RWLock_waiting(const RWLock* lock) { return lock->waiting.load(RELAXED); }
int32_t RWLock_waitingReaders(const RWLock* lock) { return lock->waitingReaders.load(RELAXED); }
