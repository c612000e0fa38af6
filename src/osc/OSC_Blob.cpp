/*
 * Allocates, releases and measures blobs, each a heap struct owning a separate byte array; every
 * function but OSC_Blob_init accepts a null blob.
 */
#include "osc/OSC_Blob.h"
#include "support/RealtimeLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

OSC_Blob* OSC_Blob_init(int32_t size, const void* source) {
    if (size <= 0) return nullptr;
    OSC_Blob* blob = new (std::nothrow) OSC_Blob{size, nullptr};
    if (blob != nullptr) blob->bytes = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1));
    if (blob == nullptr || blob->bytes == nullptr) {
        RealtimeLog_print("%s\n", "out of memory");
        delete blob;
        return nullptr;
    }
    if (source != nullptr) std::memcpy(blob->bytes, source, static_cast<size_t>(size));
    return blob;
}

void OSC_Blob_destroy(OSC_Blob* blob) {
    if (blob == nullptr) return;
    std::free(blob->bytes);
    delete blob;
}

// The division rounds up: 5 data bytes take (5 + 3) / 4 * 4 = 8, plus the count word makes 12. A
// null blob gives 4.
int64_t OSC_Blob_size(const OSC_Blob* blob) {
    const int64_t dataSize = blob == nullptr ? 0 : blob->size;
    return 4 + (dataSize + 3) / 4 * 4;
}

int32_t OSC_Blob_dataSize(const OSC_Blob* blob) {
    return blob == nullptr ? 0 : blob->size;
}

uint8_t* OSC_Blob_dataPtr(const OSC_Blob* blob) {
    return blob == nullptr ? nullptr : blob->bytes;
}
