#include "csound/MidiStream.h"

#include <algorithm>

#include "csound/CircularBuffer.h"

namespace {

int32_t channelMessageDataBytes(uint8_t status) {
    const uint8_t kind = status & 0xF0;
    return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

int32_t systemMessageLength(uint8_t status) {
    switch (status) {
        case 0xF1:
        case 0xF3:
            return 2;
        case 0xF2:
            return 3;
        default:
            return 1;
    }
}

// `length` bytes from the front, the bytes from `first` on being data
// bytes: the length when all are there, 0 when some are still to come, or
// minus the count of bytes to drop when a status byte cuts the message short.
int32_t messageWithDataBytes(const CircularBuffer* queue, int32_t first, int32_t length) {
    for (int32_t offset = first; offset < length; ++offset) {
        uint8_t byte = 0;
        if (CircularBuffer_peek(queue, offset, &byte) == 0) return 0;
        if ((byte & 0x80) != 0) return -offset;
    }
    return length;
}

int32_t systemExclusiveMessage(const CircularBuffer* queue) {
    for (int32_t offset = 1;; ++offset) {
        uint8_t byte = 0;
        if (CircularBuffer_peek(queue, offset, &byte) == 0) {
            // A message that fills the whole queue can never be completed.
            const int32_t held = CircularBuffer_count(queue);
            return held >= CIRCULAR_BUFFER_CAPACITY ? -held : 0;
        }
        if (byte == 0xF7) return offset + 1;
        if ((byte & 0x80) != 0) return -offset;
    }
}

}  // namespace

int32_t MidiStream_frontMessage(const CircularBuffer* queue, uint8_t runningStatus) {
    uint8_t first = 0;
    if (CircularBuffer_peek(queue, 0, &first) == 0) return 0;
    if (first < 0x80) {
        if (runningStatus == 0) return -1;
        return messageWithDataBytes(queue, 0, channelMessageDataBytes(runningStatus));
    }
    if (first < 0xF0) return messageWithDataBytes(queue, 1, 1 + channelMessageDataBytes(first));
    if (first == 0xF0) return systemExclusiveMessage(queue);
    return messageWithDataBytes(queue, 1, systemMessageLength(first));
}

uint8_t MidiStream_runningStatusAfter(uint8_t status, uint8_t runningStatus) {
    if (status < 0x80) return runningStatus;
    if (status < 0xF0) return status;
    if (status < 0xF8) return 0;
    return runningStatus;
}

int32_t MidiStream_read(CircularBuffer* queue, uint8_t* runningStatus, unsigned char* buffer, int32_t size,
                        int32_t dueBytes) {
    int32_t written = 0;
    for (;;) {
        const int32_t length = MidiStream_frontMessage(queue, *runningStatus);
        if (length == 0) break;
        if (length < 0 || length > size) {
            // Bytes that can never form a message, or a message that could
            // never be handed over whole: never handed over, due or not.
            const int32_t dropped = CircularBuffer_discard(queue, length < 0 ? -length : length);
            dueBytes = std::max(dueBytes - dropped, 0);
            continue;
        }
        // A message goes whole once its last byte is due.
        if (written + length > size || length > dueBytes) break;
        uint8_t status = 0;
        CircularBuffer_peek(queue, 0, &status);
        *runningStatus = MidiStream_runningStatusAfter(status, *runningStatus);
        for (int32_t i = 0; i < length; ++i) {
            uint8_t byte = 0;
            CircularBuffer_read(queue, &byte);
            buffer[written++] = byte;
        }
        dueBytes -= length;
    }
    return written;
}
