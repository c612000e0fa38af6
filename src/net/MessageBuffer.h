// Reassembles size-prefixed frames (4-byte big-endian size, then that many
// bytes) from a byte stream that arrives in pieces of any length.
#pragma once

#include <cstdint>

struct DynamicBuffer;

struct MessageBuffer {
    int32_t messageSize;
    int headerComplete;
    DynamicBuffer* body;
    DynamicBuffer* header;
    int messageComplete;
    // Body bytes of the current frame consumed so far, kept or skipped.
    int32_t bodyReceived;
    // The current frame is consumed but not kept: it is too large to hold,
    // or memory for it could not be obtained. It is never dispatched.
    int skipping;
    // The header announced a negative size: the stream cannot be followed
    // any further and every later byte is discarded.
    int invalid;
};

MessageBuffer* MessageBuffer_init();
void MessageBuffer_destroy(MessageBuffer* buffer);
// Back to reading a header; the storage is kept. Also clears `invalid`.
void MessageBuffer_reset(MessageBuffer* buffer);
int32_t MessageBuffer_headerSize();

// Each consumes bytes at *cursor (advancing it) and returns how many of
// `remaining` are left. Never consumes past the end of the current frame.
int32_t MessageBuffer_processUntilNextMessage(MessageBuffer* buffer, const uint8_t** cursor, int32_t remaining);
int32_t MessageBuffer_processHeader(MessageBuffer* buffer, const uint8_t** cursor, int32_t remaining);
int32_t MessageBuffer_processDataSegment(MessageBuffer* buffer, const uint8_t** cursor, int32_t remaining);
void MessageBuffer_translateHeader(MessageBuffer* buffer);

int MessageBuffer_hasCompleteMessage(const MessageBuffer* buffer);
int32_t MessageBuffer_messageSize(const MessageBuffer* buffer);
uint8_t* MessageBuffer_messageData(const MessageBuffer* buffer);
// A complete frame whose bytes were discarded: do not decode it.
int MessageBuffer_isSkipping(const MessageBuffer* buffer);
// The stream announced a negative size; the connection should be closed.
int MessageBuffer_isInvalid(const MessageBuffer* buffer);
// Part of a frame (some of its size word or body) has arrived, not all of it.
bool MessageBuffer_isMidFrame(const MessageBuffer* buffer);
