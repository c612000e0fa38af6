// std::mutex as Clang's thread safety analysis sees a lock, and its scoped
// hold. libstdc++'s own mutex carries no annotations, so data guarded by
// one could not be checked. Lockable as std::mutex is (lock, unlock,
// try_lock), so std::lock_guard and std::unique_lock still work with it,
// unchecked.
#pragma once

#include <mutex>

#include "support/ThreadSafety.h"

class TS_CAPABILITY("mutex") Mutex {
public:
    void lock() TS_ACQUIRE() { mutex_.lock(); }
    void unlock() TS_RELEASE() { mutex_.unlock(); }
    bool try_lock() TS_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex from its construction to the end of its scope.
class TS_SCOPED_CAPABILITY MutexHold {
public:
    explicit MutexHold(Mutex& mutex) TS_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexHold() TS_RELEASE() { mutex_.unlock(); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    Mutex& mutex_;
};
