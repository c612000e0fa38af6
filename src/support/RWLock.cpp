#include "support/RWLock.h"

#include <cstdio>
#include <new>

namespace {

constexpr auto RELAXED = std::memory_order_relaxed;

void add(std::atomic<int32_t>& counter, int32_t amount) { counter.store(counter.load(RELAXED) + amount, RELAXED); }

}  // namespace

RWLock* RWLock_init() {
    auto* lock = new (std::nothrow) RWLock{};
    if (lock == nullptr) {
        puts("RWLock: out of memory");
        return nullptr;
    }
    if (pthread_mutex_init(&lock->mutex, nullptr) != 0) {
        puts("RWLock: cannot create its mutex");
        delete lock;
        return nullptr;
    }
    if (pthread_cond_init(&lock->writeCondition, nullptr) != 0) {
        puts("RWLock: cannot create its write condition");
        pthread_mutex_destroy(&lock->mutex);
        delete lock;
        return nullptr;
    }
    if (pthread_cond_init(&lock->readCondition, nullptr) != 0) {
        puts("RWLock: cannot create its read condition");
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

void RWLock_readLock(RWLock* lock) {
    pthread_mutex_lock(&lock->mutex);
    if (lock->writers.load(RELAXED) != 0 || lock->waiting.load(RELAXED) != 0) {
        add(lock->waitingReaders, 1);
        // Once it has waited, a reader goes in as soon as no writer holds
        // the lock, so the writer that made it wait cannot starve it again.
        do {
            pthread_cond_wait(&lock->readCondition, &lock->mutex);
        } while (lock->writers.load(RELAXED) != 0);
        add(lock->waitingReaders, -1);
    }
    add(lock->readers, 1);
    pthread_mutex_unlock(&lock->mutex);
}

void RWLock_readUnlock(RWLock* lock) {
    pthread_mutex_lock(&lock->mutex);
    add(lock->readers, -1);
    pthread_cond_signal(&lock->writeCondition);
    pthread_mutex_unlock(&lock->mutex);
}

void RWLock_writeLock(RWLock* lock) {
    pthread_mutex_lock(&lock->mutex);
    add(lock->waiting, 1);
    while (lock->readers.load(RELAXED) != 0 || lock->writers.load(RELAXED) != 0) {
        pthread_cond_wait(&lock->writeCondition, &lock->mutex);
    }
    add(lock->waiting, -1);
    add(lock->writers, 1);
    pthread_mutex_unlock(&lock->mutex);
}

int RWLock_writeLockWithin(RWLock* lock, int64_t timeoutMicroseconds) {
    (void)timeoutMicroseconds;  // interim: only the immediate form
    pthread_mutex_lock(&lock->mutex);
    const bool free = lock->readers.load(RELAXED) == 0 && lock->writers.load(RELAXED) == 0;
    if (free) add(lock->writers, 1);
    pthread_mutex_unlock(&lock->mutex);
    return free ? 0 : -1;
}

void RWLock_writeUnlock(RWLock* lock) {
    pthread_mutex_lock(&lock->mutex);
    add(lock->writers, -1);
    pthread_cond_broadcast(&lock->readCondition);
    // Waiting readers go first, and the last of them wakes a writer. With
    // none waiting, hand the lock to a second writer, should there ever be
    // one: it would otherwise wait until some reader came and went.
    if (lock->waitingReaders.load(RELAXED) == 0) pthread_cond_signal(&lock->writeCondition);
    pthread_mutex_unlock(&lock->mutex);
}

int32_t RWLock_writers(const RWLock* lock) { return lock->writers.load(RELAXED); }
int32_t RWLock_readers(const RWLock* lock) { return lock->readers.load(RELAXED); }
int32_t RWLock_waiting(const RWLock* lock) { return lock->waiting.load(RELAXED); }
int32_t RWLock_waitingReaders(const RWLock* lock) { return lock->waitingReaders.load(RELAXED); }
