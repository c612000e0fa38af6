/*
 * Follows a byte stream through the states of one frame: collect the size word, translate it, then
 * count and store the body until it is complete. MessageBuffer_processUntilNextMessage drives this
 * and stops at the end of a frame, so the caller calls it in a loop, looks at the complete,
 * skipping and invalid flags after each call, and calls MessageBuffer_reset before feeding the
 * next frame. The flags and the bodyReceived count carry the state from one piece of input to the
 * next.
 */
#include "net/MessageBuffer.h"
#include "support/RealtimeLog.h"

#include <cstdio>
#include <new>

#include "net/DynamicBuffer.h"

namespace {

constexpr int32_t HEADER_SIZE = 4;
constexpr int32_t HEADER_CAPACITY = 8;
// A starting size; the body grows as bytes are appended and keeps what it has grown to.
constexpr int32_t BODY_CAPACITY = 128;

int32_t consume(const uint8_t** cursor, int32_t count) {
    *cursor += count;
    return count;
}

}  // namespace

MessageBuffer* MessageBuffer_init() {
    auto* buffer = new (std::nothrow) MessageBuffer{};
    if (buffer == nullptr) {
        RealtimeLog_print("%s\n", "MessageBuffer: out of memory");
        return nullptr;
    }
    buffer->body = DynamicBuffer_init(BODY_CAPACITY);
    buffer->header = DynamicBuffer_init(HEADER_CAPACITY);
    // Both allocations are tried before the check; MessageBuffer_destroy copes with either one
    // being null.
    if (buffer->body == nullptr || buffer->header == nullptr) {
        MessageBuffer_destroy(buffer);
        return nullptr;
    }
    MessageBuffer_reset(buffer);
    return buffer;
}

void MessageBuffer_destroy(MessageBuffer* buffer) {
    if (buffer == nullptr) return;
    DynamicBuffer_destroy(buffer->body);
    DynamicBuffer_destroy(buffer->header);
    delete buffer;
}

void MessageBuffer_reset(MessageBuffer* buffer) {
    DynamicBuffer_reset(buffer->header);
    DynamicBuffer_reset(buffer->body);
    buffer->messageComplete = 0;
    buffer->headerComplete = 0;
    buffer->messageSize = 0;
    buffer->bodyReceived = 0;
    buffer->skipping = 0;
    buffer->invalid = 0;
}

int32_t MessageBuffer_headerSize() { return HEADER_SIZE; }

int32_t MessageBuffer_processUntilNextMessage(MessageBuffer* buffer, const uint8_t** cursor, int32_t remaining) {
    if (remaining <= 0) return 0;
    // The cursor stays where it is, so the bytes of the following frame are still there after the
    // reset.
    if (buffer->messageComplete && !buffer->invalid) return remaining;  // the caller has not reset yet
    if (!buffer->headerComplete) remaining = MessageBuffer_processHeader(buffer, cursor, remaining);
    if (buffer->invalid) {
        // Nothing after a broken header can be trusted; swallow it all so
        // that no caller can spin on bytes that are never consumed.
        *cursor += remaining;
        return 0;
    }
    // Also runs when the header took the last byte and remaining is 0: a frame of size 0 is then
    // complete at once instead of waiting for more input.
    if (buffer->headerComplete) remaining = MessageBuffer_processDataSegment(buffer, cursor, remaining);
    return remaining;
}

int32_t MessageBuffer_processHeader(MessageBuffer* buffer, const uint8_t** cursor, int32_t remaining) {
    // The size word may itself arrive in pieces. With 2 of its bytes held and 10 arriving, 2 are
    // taken, the header is translated and 8 are returned.
    const int32_t needed = HEADER_SIZE - DynamicBuffer_bufferSize(buffer->header);
    const int32_t taken = remaining < needed ? remaining : needed;
    // The header's storage holds 8 bytes and at most 4 are ever put there.
    DynamicBuffer_appendBuffer(buffer->header, *cursor, taken);
    consume(cursor, taken);
    if (taken == needed) MessageBuffer_translateHeader(buffer);
    return remaining - taken;
}

int32_t MessageBuffer_processDataSegment(MessageBuffer* buffer, const uint8_t** cursor, int32_t remaining) {
    // Taking no more than the frame still lacks leaves the next frame's header unread. With a size
    // of 10, 6 received and 20 arriving, 4 are taken and 16 returned.
    const int32_t needed = buffer->messageSize - buffer->bodyReceived;
    const int32_t taken = remaining < needed ? remaining : needed;
    if (!buffer->skipping && DynamicBuffer_appendBuffer(buffer->body, *cursor, taken) != 0) {
        // Memory ran out (the buffer has said so): drop this frame whole so
        // that the stream stays in step.
        buffer->skipping = 1;
    }
    // Counted for skipped frames too: this count, not the body's size, tells where the frame ends.
    buffer->bodyReceived += consume(cursor, taken);
    if (buffer->bodyReceived == buffer->messageSize) buffer->messageComplete = 1;
    return remaining - taken;
}

void MessageBuffer_translateHeader(MessageBuffer* buffer) {
    const uint8_t* bytes = DynamicBuffer_dataBuffer(buffer->header);
    // Bytes 00 00 01 2C give 300. Each byte is widened to unsigned before the shift, so a top byte
    // of 0x80 or more does not shift into the sign bit of an int.
    const uint32_t word = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                          (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
    buffer->messageSize = static_cast<int32_t>(word);
    buffer->headerComplete = 1;
    // A size word with its top bit set comes out negative here.
    if (buffer->messageSize < 0) {
        buffer->invalid = 1;
    } else if (buffer->messageSize > DYNAMIC_BUFFER_MAX_SIZE) {
        RealtimeLog_print("Skipping a message of %d bytes: larger than %d\n", buffer->messageSize, DYNAMIC_BUFFER_MAX_SIZE);
        buffer->skipping = 1;
    }
}

int MessageBuffer_hasCompleteMessage(const MessageBuffer* buffer) { return buffer->messageComplete; }
int32_t MessageBuffer_messageSize(const MessageBuffer* buffer) { return buffer->messageSize; }
uint8_t* MessageBuffer_messageData(const MessageBuffer* buffer) { return DynamicBuffer_dataBuffer(buffer->body); }
int MessageBuffer_isSkipping(const MessageBuffer* buffer) { return buffer->skipping; }
int MessageBuffer_isInvalid(const MessageBuffer* buffer) { return buffer->invalid; }

bool MessageBuffer_isMidFrame(const MessageBuffer* buffer) {
    // Must come first: after a complete frame the header still holds its 4 bytes until the reset,
    // and would look like a frame under way.
    if (buffer->messageComplete) return false;
    return buffer->headerComplete != 0 || DynamicBuffer_bufferSize(buffer->header) > 0;
}
