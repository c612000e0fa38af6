// A counted block of bytes, sent as an OSC blob argument.
#pragma once

#include <cstdint>

struct OSC_Blob {
    int32_t size;    // data bytes
    uint8_t* bytes;  // `size` bytes, owned
};

// Zero-filled bytes, then `size` bytes copied from `source` when one is given.
// Null for a size of 0 or less, or when memory cannot be obtained.
OSC_Blob* OSC_Blob_init(int32_t size, const void* source);
void OSC_Blob_destroy(OSC_Blob* blob);
// Bytes on the wire: the count word, the data and the padding to a multiple
// of 4. 64-bit so that the largest counts cannot overflow.
int64_t OSC_Blob_size(const OSC_Blob* blob);
int32_t OSC_Blob_dataSize(const OSC_Blob* blob);
// Writable: callers may fill the data in place before adding the blob.
uint8_t* OSC_Blob_dataPtr(const OSC_Blob* blob);
