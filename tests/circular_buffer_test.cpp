// The MIDI byte queue of an instance: capacity, order across the wrap, and
// the look-ahead the MIDI reader uses to hand over whole messages.
#include "csound/CircularBuffer.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a queue whose creation failed is
// never passed to CircularBuffer_destroy.
struct QueueDeleter {
    void operator()(CircularBuffer* buffer) const { CircularBuffer_destroy(buffer); }
};
using Queue = std::unique_ptr<CircularBuffer, QueueDeleter>;

Queue makeQueue() {
    return Queue(CircularBuffer_init());
}

}  // namespace

TEST(CircularBuffer, EmptyQueueReadsNothing) {
    Queue queue = makeQueue();
    ASSERT_NE(queue, nullptr);
    // A non-zero starting value shows that the failed read leaves the output byte alone; with 0 a
    // stray write of zero would go unnoticed.
    uint8_t byte = 0xAA;
    EXPECT_EQ(CircularBuffer_read(queue.get(), &byte), 0);
    EXPECT_EQ(byte, 0xAA);
    EXPECT_EQ(CircularBuffer_peek(queue.get(), 0, &byte), 0);
    EXPECT_EQ(CircularBuffer_count(queue.get()), 0);
}

TEST(CircularBuffer, FullQueueDropsBytesUntilOneIsRead) {
    Queue queue = makeQueue();
    for (int32_t i = 0; i < CIRCULAR_BUFFER_CAPACITY; ++i) {
        ASSERT_EQ(CircularBuffer_append(queue.get(), static_cast<uint8_t>(i)), 0);
    }
    EXPECT_EQ(CircularBuffer_append(queue.get(), 0xFF), -1);
    EXPECT_EQ(CircularBuffer_count(queue.get()), CIRCULAR_BUFFER_CAPACITY);

    uint8_t byte = 0;
    // One read frees exactly one place, so 0x7E is accepted and 0x7F is refused again. The refused
    // 0xFF must not surface in the drain below either.
    ASSERT_EQ(CircularBuffer_read(queue.get(), &byte), 1);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(CircularBuffer_append(queue.get(), 0x7E), 0);
    EXPECT_EQ(CircularBuffer_append(queue.get(), 0x7F), -1);

    // Everything comes out in the order it went in, the last byte having
    // been stored at index 0 after the wrap.
    for (int32_t i = 1; i < CIRCULAR_BUFFER_CAPACITY; ++i) {
        ASSERT_EQ(CircularBuffer_read(queue.get(), &byte), 1);
        ASSERT_EQ(byte, static_cast<uint8_t>(i));
    }
    ASSERT_EQ(CircularBuffer_read(queue.get(), &byte), 1);
    EXPECT_EQ(byte, 0x7E);
    EXPECT_EQ(CircularBuffer_read(queue.get(), &byte), 0);
}

TEST(CircularBuffer, KeepsOrderAcrossManyWraps) {
    Queue queue = makeQueue();
    uint8_t next = 0;
    uint8_t expected = 0;
    for (int round = 0; round < 10; ++round) {
        // Both counters wrap from 255 to 0 in step. As 700 is 2 * 256 + 188, the second round
        // starts at byte value 188, so a byte left over from an earlier round would not match.
        for (int i = 0; i < 700; ++i) ASSERT_EQ(CircularBuffer_append(queue.get(), next++), 0);
        uint8_t byte = 0;
        for (int i = 0; i < 700; ++i) {
            ASSERT_EQ(CircularBuffer_read(queue.get(), &byte), 1);
            ASSERT_EQ(byte, expected++);
        }
    }
}

TEST(CircularBuffer, PeekLooksAheadAndDiscardDropsFromTheFront) {
    Queue queue = makeQueue();
    // Put the read position near the end so the look-ahead crosses the wrap.
    for (int i = 0; i < CIRCULAR_BUFFER_CAPACITY - 1; ++i) CircularBuffer_append(queue.get(), 0);
    // The queue is now empty with its read position on the last index: 0x90 lands there, and 0x3C
    // and 0x64 follow at indexes 0 and 1.
    EXPECT_EQ(CircularBuffer_discard(queue.get(), CIRCULAR_BUFFER_CAPACITY - 1), CIRCULAR_BUFFER_CAPACITY - 1);
    for (uint8_t byte : {0x90, 0x3C, 0x64}) CircularBuffer_append(queue.get(), byte);

    uint8_t byte = 0;
    ASSERT_EQ(CircularBuffer_peek(queue.get(), 2, &byte), 1);
    EXPECT_EQ(byte, 0x64);
    // Offsets count from the front, so with three bytes queued 2 is the last valid one. Peeking
    // consumes nothing, and the count stays 3.
    EXPECT_EQ(CircularBuffer_peek(queue.get(), 3, &byte), 0);
    EXPECT_EQ(CircularBuffer_peek(queue.get(), -1, &byte), 0);
    EXPECT_EQ(CircularBuffer_count(queue.get()), 3);

    EXPECT_EQ(CircularBuffer_discard(queue.get(), 1), 1);
    ASSERT_EQ(CircularBuffer_read(queue.get(), &byte), 1);
    EXPECT_EQ(byte, 0x3C);
    // Asking for more than is queued drops what is there and returns that number, here 1.
    EXPECT_EQ(CircularBuffer_discard(queue.get(), 10), 1);
    EXPECT_EQ(CircularBuffer_count(queue.get()), 0);
}
