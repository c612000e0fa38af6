// A fixed ring of bytes: the MIDI bytes that clients send to an instance,
// waiting for the engine to read them. It takes no lock: the network thread
// appends under the write side of the instance's lock and the engine reads
// under the read side, so the two never meet.
#pragma once

#include <cstdint>

constexpr int32_t CIRCULAR_BUFFER_CAPACITY = 1024;

struct CircularBuffer {
    uint8_t* data;
    int32_t readPosition;
    int32_t writePosition;
    int32_t count;
};

// An empty queue with its storage, or null when memory cannot be obtained.
CircularBuffer* CircularBuffer_init();
void CircularBuffer_destroy(CircularBuffer* buffer);
void CircularBuffer_reset(CircularBuffer* buffer);

// 0 when stored; -1 when the queue is full and the byte is dropped.
int CircularBuffer_append(CircularBuffer* buffer, uint8_t byte);
// 1 with the oldest byte taken out of the queue, 0 when it is empty.
int CircularBuffer_read(CircularBuffer* buffer, uint8_t* byte);
// 1 with the byte `offset` places behind the oldest one, left in the queue;
// 0 when the queue holds no byte there.
int CircularBuffer_peek(const CircularBuffer* buffer, int32_t offset, uint8_t* byte);
// Drops up to `amount` bytes from the front; returns how many were dropped.
int32_t CircularBuffer_discard(CircularBuffer* buffer, int32_t amount);
int32_t CircularBuffer_count(const CircularBuffer* buffer);
