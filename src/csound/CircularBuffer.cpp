/*
 * Keeps queued bytes in a ring where append moves writePosition while read and discard move
 * readPosition. The two positions are equal both when the ring is empty and when it is full, so
 * count alone tells these cases apart.
 */
#include "csound/CircularBuffer.h"
#include "support/RealtimeLog.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace {

// Wraps past the end of the storage: from 1020, 10 steps give 1030 % 1024 = 6. Steps must not be
// negative, since % would then give a negative index.
int32_t advance(int32_t position, int32_t steps) {
    return (position + steps) % CIRCULAR_BUFFER_CAPACITY;
}

}  // namespace

CircularBuffer* CircularBuffer_init() {
    auto* buffer = new (std::nothrow) CircularBuffer{};
    uint8_t* data = new (std::nothrow) uint8_t[CIRCULAR_BUFFER_CAPACITY]{};
    // Either allocation may have failed alone; deleting a null pointer does nothing, so both can
    // be released unconditionally.
    if (buffer == nullptr || data == nullptr) {
        RealtimeLog_print("%s\n", "out of memory");
        delete buffer;
        delete[] data;
        return nullptr;
    }
    buffer->data = data;
    return buffer;
}

void CircularBuffer_destroy(CircularBuffer* buffer) {
    if (buffer == nullptr) return;
    delete[] buffer->data;
    delete buffer;
}

void CircularBuffer_reset(CircularBuffer* buffer) {
    buffer->readPosition = 0;
    buffer->writePosition = 0;
    buffer->count = 0;
}

int CircularBuffer_append(CircularBuffer* buffer, uint8_t byte) {
    if (buffer->count >= CIRCULAR_BUFFER_CAPACITY) return -1;
    buffer->data[buffer->writePosition] = byte;
    buffer->writePosition = advance(buffer->writePosition, 1);
    buffer->count += 1;
    return 0;
}

int CircularBuffer_read(CircularBuffer* buffer, uint8_t* byte) {
    if (buffer->count <= 0) return 0;
    *byte = buffer->data[buffer->readPosition];
    buffer->readPosition = advance(buffer->readPosition, 1);
    buffer->count -= 1;
    return 1;
}

int CircularBuffer_peek(const CircularBuffer* buffer, int32_t offset, uint8_t* byte) {
    if (offset < 0 || offset >= buffer->count) return 0;
    *byte = buffer->data[advance(buffer->readPosition, offset)];
    return 1;
}

int32_t CircularBuffer_discard(CircularBuffer* buffer, int32_t amount) {
    // With 5 bytes queued, an amount of 9 drops 5 and an amount of -1 drops none, so count cannot
    // go negative.
    const int32_t dropped = std::clamp(amount, 0, buffer->count);
    buffer->readPosition = advance(buffer->readPosition, dropped);
    buffer->count -= dropped;
    return dropped;
}

int32_t CircularBuffer_count(const CircularBuffer* buffer) {
    return buffer->count;
}
