// Admission rules of the reader-writer lock, with real threads. Every wait
// for another thread's state goes through a bounded poll of the lock's own
// counters, so a broken lock fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "support/RWLock.h"

namespace {

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The timed write lock with no time to wait: it only tries.
int tryWriteLock(RWLock* lock) { return RWLock_writeLockWithin(lock, 0); }

class RWLockTest : public ::testing::Test {
protected:
    void SetUp() override { lock = RWLock_init(); ASSERT_NE(lock, nullptr); }
    void TearDown() override { RWLock_destroy(lock); }
    RWLock* lock = nullptr;
};

TEST_F(RWLockTest, NewLockIsFree) {
    EXPECT_EQ(RWLock_writers(lock), 0);
    EXPECT_EQ(RWLock_readers(lock), 0);
    EXPECT_EQ(RWLock_waiting(lock), 0);
    RWLock_writeLock(lock);
    EXPECT_EQ(RWLock_writers(lock), 1);
    EXPECT_EQ(RWLock_waiting(lock), 0);
    RWLock_writeUnlock(lock);
    RWLock_readLock(lock);
    RWLock_readLock(lock);  // two read holds at once, on one thread here
    EXPECT_EQ(RWLock_readers(lock), 2);
    RWLock_readUnlock(lock);
    RWLock_readUnlock(lock);
    EXPECT_EQ(RWLock_readers(lock), 0);
}

// The read side for a thread that must not wait: refused at once while a
// writer holds the lock (from another thread, as the network thread would),
// shared with other readers, and a held try keeps writers out like any read.
TEST_F(RWLockTest, TryReadLockIsRefusedOnlyWhileAWriterHolds) {
    std::atomic<int> stage{0};
    std::thread writer([&] {
        RWLock_writeLock(lock);
        stage = 1;
        while (stage.load() != 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
        RWLock_writeUnlock(lock);
        stage = 3;
    });
    ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
    EXPECT_EQ(RWLock_tryReadLock(lock), -1);
    EXPECT_EQ(RWLock_readers(lock), 0);
    stage = 2;
    writer.join();

    RWLock_readLock(lock);
    ASSERT_EQ(RWLock_tryReadLock(lock), 0);
    EXPECT_EQ(RWLock_readers(lock), 2);
    RWLock_readUnlock(lock);
    EXPECT_EQ(tryWriteLock(lock), -1);
    RWLock_readUnlock(lock);
    ASSERT_EQ(tryWriteLock(lock), 0);
    RWLock_writeUnlock(lock);
}

// Readers go first: a reader arriving while a writer waits for the readers
// inside goes straight in, and the writer is admitted by the last reader's
// release.
TEST_F(RWLockTest, AWaitingWriterDoesNotHoldBackANewReader) {
    std::atomic<bool> writerIn{false};
    RWLock_readLock(lock);
    std::thread writer([&] {
        RWLock_writeLock(lock);
        writerIn = true;
        EXPECT_EQ(RWLock_readers(lock), 0);
        RWLock_writeUnlock(lock);
    });
    ASSERT_TRUE(eventually([&] { return RWLock_waiting(lock) == 1; }));

    std::atomic<bool> lateReaderIn{false}, leave{false};
    std::thread lateReader([&] {
        RWLock_readLock(lock);
        lateReaderIn = true;
        while (!leave) std::this_thread::yield();
        RWLock_readUnlock(lock);
    });
    EXPECT_TRUE(eventually([&] { return lateReaderIn.load(); }));
    EXPECT_EQ(RWLock_readers(lock), 2);

    RWLock_readUnlock(lock);  // one reader left: the writer must still wait
    EXPECT_EQ(RWLock_writers(lock), 0);
    EXPECT_EQ(RWLock_waiting(lock), 1);
    EXPECT_FALSE(writerIn.load());

    leave = true;
    lateReader.join();
    writer.join();
    EXPECT_TRUE(writerIn.load());
    EXPECT_EQ(RWLock_waiting(lock), 0);
    EXPECT_EQ(RWLock_writers(lock), 0);
    EXPECT_EQ(RWLock_readers(lock), 0);
}

// Every reader that waited behind a writer is let in by its release at once:
// the two readers below hold the lock together before either lets go.
TEST_F(RWLockTest, WriterReleaseAdmitsAllWaitingReadersTogether) {
    RWLock_writeLock(lock);
    std::atomic<int> inside{0};
    std::atomic<bool> bothSeen{false};
    auto reader = [&] {
        RWLock_readLock(lock);
        ++inside;
        while (!bothSeen) std::this_thread::yield();
        RWLock_readUnlock(lock);
    };
    std::thread first(reader), second(reader);
    ASSERT_TRUE(eventually([&] { return RWLock_waitingReaders(lock) == 2; }));
    EXPECT_EQ(inside.load(), 0);

    RWLock_writeUnlock(lock);
    const bool together = eventually([&] { return RWLock_readers(lock) == 2 && inside == 2; });
    bothSeen = true;
    first.join();
    second.join();
    EXPECT_TRUE(together);
    EXPECT_EQ(RWLock_readers(lock), 0);
}

// The performance thread's case: a command holds the write side, a second
// one waits for it, and the reader arrives. The reader goes in before the
// second writer, and before the first one, which asks again at once for
// its next command: neither may slip in while the reader is being woken.
TEST_F(RWLockTest, AReaderThatWaitedGoesInBeforeEveryWriter) {
    std::atomic<int> order{0}, readerTurn{0}, secondTurn{0}, againTurn{0};
    RWLock_writeLock(lock);
    std::thread secondWriter([&] {
        RWLock_writeLock(lock);
        secondTurn = ++order;
        RWLock_writeUnlock(lock);
    });
    ASSERT_TRUE(eventually([&] { return RWLock_waiting(lock) == 1; }));
    std::thread reader([&] {
        RWLock_readLock(lock);
        readerTurn = ++order;
        RWLock_readUnlock(lock);
    });
    ASSERT_TRUE(eventually([&] { return RWLock_waitingReaders(lock) == 1; }));

    RWLock_writeUnlock(lock);
    RWLock_writeLock(lock);  // the next command, at once
    againTurn = ++order;
    RWLock_writeUnlock(lock);
    reader.join();
    secondWriter.join();
    EXPECT_EQ(readerTurn.load(), 1);
    EXPECT_NE(secondTurn.load(), 0);
    EXPECT_NE(againTurn.load(), 0);
    EXPECT_EQ(RWLock_waiting(lock), 0);
    EXPECT_EQ(RWLock_waitingReaders(lock), 0);
}

// The timed write lock gives up while a reader holds, holding nothing then,
// and gets the lock once the reader has gone: at once when free, or when
// the reader leaves while it waits.
TEST_F(RWLockTest, TimedWriteLockGivesUpWhileAReaderHoldsAndGetsItAfter) {
    RWLock_readLock(lock);
    std::atomic<int> timedOut{1};
    std::thread impatient([&] { timedOut = RWLock_writeLockWithin(lock, 20000); });
    impatient.join();
    EXPECT_EQ(timedOut.load(), -1);
    EXPECT_EQ(tryWriteLock(lock), -1);
    EXPECT_EQ(RWLock_writers(lock), 0);
    EXPECT_EQ(RWLock_waiting(lock), 0);

    std::atomic<int> patient{1};
    std::thread waiter([&] {
        patient = RWLock_writeLockWithin(lock, 60 * 1000000LL);
        if (patient == 0) RWLock_writeUnlock(lock);
    });
    ASSERT_TRUE(eventually([&] { return RWLock_waiting(lock) == 1; }));
    RWLock_readUnlock(lock);
    waiter.join();
    EXPECT_EQ(patient.load(), 0);

    ASSERT_EQ(tryWriteLock(lock), 0);
    EXPECT_EQ(RWLock_writers(lock), 1);
    RWLock_writeUnlock(lock);
}

// A writer that gave up does not take with it the turn of a writer still
// waiting.
TEST_F(RWLockTest, AWriterThatGaveUpLeavesTheTurnToTheOthers) {
    RWLock_writeLock(lock);
    std::atomic<bool> secondIn{false};
    std::thread second([&] {
        RWLock_writeLock(lock);
        secondIn = true;
        RWLock_writeUnlock(lock);
    });
    ASSERT_TRUE(eventually([&] { return RWLock_waiting(lock) == 1; }));
    std::atomic<int> gaveUp{1};
    std::thread impatient([&] { gaveUp = RWLock_writeLockWithin(lock, 20000); });
    impatient.join();
    EXPECT_EQ(gaveUp.load(), -1);
    EXPECT_EQ(RWLock_waiting(lock), 1);
    RWLock_writeUnlock(lock);
    EXPECT_TRUE(eventually([&] { return secondIn.load(); }));
    second.join();
}

// Many periods of reading against many commands writing: counters stay
// consistent and no hold overlaps a write hold.
TEST_F(RWLockTest, ReaderAndWriterThreadsNeverOverlap) {
    std::atomic<int> readersInside{0}, writersInside{0};
    std::atomic<bool> overlap{false};
    int shared = 0;  // written by the writer only under the write hold
    std::thread performance([&] {
        for (int period = 0; period < 2000; ++period) {
            RWLock_readLock(lock);
            ++readersInside;
            if (writersInside != 0) overlap = true;
            [[maybe_unused]] volatile int seen = shared;
            --readersInside;
            RWLock_readUnlock(lock);
        }
    });
    std::thread network([&] {
        for (int command = 0; command < 2000; ++command) {
            RWLock_writeLock(lock);
            ++writersInside;
            if (readersInside != 0 || writersInside != 1) overlap = true;
            ++shared;
            --writersInside;
            RWLock_writeUnlock(lock);
        }
    });
    performance.join();
    network.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(shared, 2000);
    EXPECT_EQ(RWLock_waiting(lock), 0);
}

}  // namespace

namespace {

// Not needed with one writing thread, but a second writer must not be
// stranded when no reader comes to wake it.
TEST(RWLock, WriterReleaseHandsTheLockToAnotherWriterWhenNoReaderWaits) {
    RWLock* lock = RWLock_init();
    RWLock_writeLock(lock);
    std::atomic<bool> secondIn{false};
    std::thread second([&] {
        RWLock_writeLock(lock);
        secondIn = true;
        RWLock_writeUnlock(lock);
    });
    ASSERT_TRUE(eventually([&] { return RWLock_waiting(lock) == 1; }));
    RWLock_writeUnlock(lock);
    EXPECT_TRUE(eventually([&] { return secondIn.load(); }));
    second.join();
    RWLock_destroy(lock);
}

}  // namespace
