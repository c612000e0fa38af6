// The reader-writer lock between the performance loop (reader, once per
// audio period) and the network thread (writer, for commands that change
// what the loop works on). A waiting writer holds back new readers, so a
// command never waits more than one period.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct RWLock {
    pthread_mutex_t mutex;
    pthread_cond_t writeCondition;
    pthread_cond_t readCondition;
    // Changed only with `mutex` held; atomic so that the reporting
    // functions can take a snapshot without it.
    std::atomic<int32_t> writers;
    std::atomic<int32_t> readers;
    std::atomic<int32_t> waiting;         // writers blocked in RWLock_writeLock
    std::atomic<int32_t> waitingReaders;  // readers blocked in RWLock_readLock
};

// Null when memory or a pthread object cannot be obtained.
RWLock* RWLock_init();
void RWLock_destroy(RWLock* lock);
void RWLock_readLock(RWLock* lock);
void RWLock_readUnlock(RWLock* lock);
void RWLock_writeLock(RWLock* lock);
void RWLock_writeUnlock(RWLock* lock);
// The write side if it can be had within the time-out (0: only if free now):
// 0 when acquired, -1 otherwise (nothing held then).
int RWLock_writeLockWithin(RWLock* lock, int64_t timeoutMicroseconds);

// Snapshots for diagnostics and tests; nothing may depend on them.
int32_t RWLock_writers(const RWLock* lock);
int32_t RWLock_readers(const RWLock* lock);
int32_t RWLock_waiting(const RWLock* lock);
int32_t RWLock_waitingReaders(const RWLock* lock);
