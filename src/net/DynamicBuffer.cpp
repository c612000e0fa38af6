/*
 * Manages one heap block whose used length and capacity are tracked separately. An append works
 * out the total it needs, lets grownCapacity choose a capacity and hands that to
 * DynamicBuffer_resizeBuffer, where the block is reallocated. A failed growth leaves block,
 * capacity and size as they were. DynamicBuffer_reset only sets the size back to 0, so the storage
 * serves the next use.
 */
#include "net/DynamicBuffer.h"
#include "support/RealtimeLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

DynamicBuffer* DynamicBuffer_init(int32_t capacity) {
    auto* buffer = new (std::nothrow) DynamicBuffer{nullptr, 0, 0};
    if (buffer == nullptr) {
        RealtimeLog_print("%s\n", "DynamicBuffer: out of memory");
        return nullptr;
    }
    if (DynamicBuffer_resizeBuffer(buffer, capacity) != 0) {
        DynamicBuffer_destroy(buffer);
        return nullptr;
    }
    DynamicBuffer_reset(buffer);
    return buffer;
}

void DynamicBuffer_destroy(DynamicBuffer* buffer) {
    if (buffer == nullptr) return;
    std::free(buffer->data);
    delete buffer;
}

int DynamicBuffer_resizeBuffer(DynamicBuffer* buffer, int32_t newCapacity) {
    if (newCapacity > DYNAMIC_BUFFER_MAX_SIZE) {
        errno = EMSGSIZE;
        RealtimeLog_printError("DynamicBuffer_resizeBuffer attempted to exceed maximum size\n");
        return -1;
    }
    if (newCapacity <= buffer->capacity) return 0;
    // The result goes into its own pointer because realloc leaves the old block valid when it
    // fails. On success the block may have moved, so a pointer taken earlier from
    // DynamicBuffer_dataBuffer must be fetched again.
    auto* grown = static_cast<uint8_t*>(std::realloc(buffer->data, static_cast<size_t>(newCapacity)));
    if (grown == nullptr) {
        RealtimeLog_print("%s\n", "DynamicBuffer: out of memory");
        return -1;
    }
    buffer->data = grown;
    buffer->capacity = newCapacity;
    return 0;
}

void DynamicBuffer_reset(DynamicBuffer* buffer) { buffer->size = 0; }

// Zeroes the whole capacity, not just the used part, and leaves the size alone.
void DynamicBuffer_clear(DynamicBuffer* buffer) {
    if (buffer->data != nullptr) std::memset(buffer->data, 0, static_cast<size_t>(buffer->capacity));
}

namespace {

// Doubling from the current capacity until `needed` fits; the last step is
// clamped to the maximum so that a buffer whose capacity is not a power of
// two can still use all of it. Returns 0 when `needed` cannot be held.
int64_t grownCapacity(int32_t capacity, int64_t needed) {
    if (needed > DYNAMIC_BUFFER_MAX_SIZE) return 0;
    // Starts at 1 for an empty buffer, since doubling 0 would never end. From 128 with 300 needed
    // this goes 256, 512.
    int64_t grown = capacity > 0 ? capacity : 1;
    while (grown < needed) grown *= 2;
    return grown > DYNAMIC_BUFFER_MAX_SIZE ? DYNAMIC_BUFFER_MAX_SIZE : grown;
}

}  // namespace

int DynamicBuffer_appendBuffer(DynamicBuffer* buffer, const uint8_t* bytes, int32_t count) {
    if (count < 0 || (count > 0 && bytes == nullptr)) return -1;
    if (count == 0) return 0;
    // Summed in 64 bits so that a large count cannot overflow before it is compared with the
    // maximum.
    const int64_t needed = static_cast<int64_t>(buffer->size) + count;
    if (needed > buffer->capacity) {
        const int64_t capacity = grownCapacity(buffer->capacity, needed);
        // A refused growth reports itself the same way as an explicit resize.
        const int32_t request = capacity > 0 ? static_cast<int32_t>(capacity) : DYNAMIC_BUFFER_MAX_SIZE + 1;
        if (DynamicBuffer_resizeBuffer(buffer, request) != 0) return -1;
    }
    std::memcpy(buffer->data + buffer->size, bytes, static_cast<size_t>(count));
    buffer->size += count;
    return 0;
}

uint8_t* DynamicBuffer_dataBuffer(const DynamicBuffer* buffer) { return buffer->data; }
int32_t DynamicBuffer_bufferSize(const DynamicBuffer* buffer) { return buffer->size; }
int32_t DynamicBuffer_maxSize(const DynamicBuffer* buffer) { return buffer->capacity; }
