// A growable byte buffer: capacity doubles on demand, up to a hard maximum,
// and never shrinks, so storage is reused from one use to the next.
#pragma once

#include <cstdint>

constexpr int32_t DYNAMIC_BUFFER_MAX_SIZE = 2097152;

struct DynamicBuffer {
    uint8_t* data;
    int32_t capacity;
    int32_t size;
};

// Null when the capacity is above the maximum or memory cannot be obtained.
DynamicBuffer* DynamicBuffer_init(int32_t capacity);
void DynamicBuffer_destroy(DynamicBuffer* buffer);
// 0, or -1 when newCapacity is above the maximum or memory cannot be
// obtained (the buffer is unchanged then).
int DynamicBuffer_resizeBuffer(DynamicBuffer* buffer, int32_t newCapacity);
void DynamicBuffer_reset(DynamicBuffer* buffer);
void DynamicBuffer_clear(DynamicBuffer* buffer);
// 0, or -1 when the bytes cannot be held (nothing is appended then).
int DynamicBuffer_appendBuffer(DynamicBuffer* buffer, const uint8_t* bytes, int32_t count);
uint8_t* DynamicBuffer_dataBuffer(const DynamicBuffer* buffer);
int32_t DynamicBuffer_bufferSize(const DynamicBuffer* buffer);
int32_t DynamicBuffer_maxSize(const DynamicBuffer* buffer);
