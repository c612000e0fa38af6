// The reader-writer lock between the performance loop (reader, once per
// audio period) and the network thread (writer, for commands that change
// what the loop works on).
//
// Readers go first: a reader is held back only while a writer holds the
// lock, and a reader that waited is let in before any other writer, even
// one that was already waiting or one that comes back at once for its next
// command. The performance loop never waits for more than the one write
// hold in progress. Writers cannot starve on it: it lets go every period.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "support/ThreadSafety.h"

struct TS_CAPABILITY("reader-writer lock") RWLock {
    pthread_mutex_t mutex;
    pthread_cond_t writeCondition;  // on CLOCK_MONOTONIC, for timed write locks
    pthread_cond_t readCondition;
    // Changed only with `mutex` held; atomic so that the reporting
    // functions can take a snapshot without it.
    std::atomic<int32_t> writers;
    std::atomic<int32_t> readers;
    std::atomic<int32_t> waiting;         // writers blocked in RWLock_writeLock
    std::atomic<int32_t> waitingReaders;  // readers held back, until each is in
};

// Null when memory or a pthread object cannot be obtained.
RWLock* RWLock_init();
void RWLock_destroy(RWLock* lock);
void RWLock_readLock(RWLock* lock) TS_ACQUIRE_SHARED(lock);
// The read side for a thread that must not wait (the JACK process
// callback): 0 once held, -1 when a writer holds the lock or the lock's own
// mutex is busy at this instant (nothing is held then). Its release
// (RWLock_readUnlock) takes that mutex, which every side holds only for a
// few instructions, never while it waits.
int RWLock_tryReadLock(RWLock* lock) TS_TRY_ACQUIRE_SHARED(0, lock);
void RWLock_readUnlock(RWLock* lock) TS_RELEASE_SHARED(lock);
void RWLock_writeLock(RWLock* lock) TS_ACQUIRE(lock);
// The write lock for a caller that must not wait forever: 0 once held, -1
// when `timeoutMicroseconds` passed first (nothing is held then). A timeout
// of 0 or less only tries.
int RWLock_writeLockWithin(RWLock* lock, int64_t timeoutMicroseconds) TS_TRY_ACQUIRE(0, lock);
void RWLock_writeUnlock(RWLock* lock) TS_RELEASE(lock);

// The read or write side held for a scope, as the analysis understands it:
// a guard class of one's own that locks in its constructor cannot be
// checked (and is reported) unless it is annotated the same way.
class TS_SCOPED_CAPABILITY RWLockReadHold {
public:
    explicit RWLockReadHold(RWLock* lock) TS_ACQUIRE_SHARED(lock) : lock_(lock) { RWLock_readLock(lock_); }
    ~RWLockReadHold() TS_RELEASE() { RWLock_readUnlock(lock_); }
    RWLockReadHold(const RWLockReadHold&) = delete;
    RWLockReadHold& operator=(const RWLockReadHold&) = delete;

private:
    RWLock* lock_;
};

class TS_SCOPED_CAPABILITY RWLockWriteHold {
public:
    explicit RWLockWriteHold(RWLock* lock) TS_ACQUIRE(lock) : lock_(lock) { RWLock_writeLock(lock_); }
    ~RWLockWriteHold() TS_RELEASE() { RWLock_writeUnlock(lock_); }
    RWLockWriteHold(const RWLockWriteHold&) = delete;
    RWLockWriteHold& operator=(const RWLockWriteHold&) = delete;

private:
    RWLock* lock_;
};

// Snapshots for diagnostics and tests; nothing may depend on them.
int32_t RWLock_writers(const RWLock* lock);
int32_t RWLock_readers(const RWLock* lock);
int32_t RWLock_waiting(const RWLock* lock);
int32_t RWLock_waitingReaders(const RWLock* lock);
