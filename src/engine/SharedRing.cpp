/*
 * Moves length-prefixed records through a circular byte area using two running byte counts, one
 * advanced by the writer and one by the reader. A write checks the room left, copies header and
 * data in, then publishes its new count; a read checks that count, copies the record out, then
 * publishes its own, which frees the space. Each side computes from its private position and loads
 * only the other side's counter.
 */
#include "engine/SharedRing.h"

#include <cstring>

namespace {

constexpr uint64_t kRecordHeaderBytes = 8;

// Rounds up to a multiple of 8: 0 stays 0, 1 becomes 8, 13 becomes 16.
uint64_t paddedSize(uint64_t size) { return (size + 7) & ~uint64_t{7}; }

uint64_t recordBytes(uint64_t size) { return kRecordHeaderBytes + paddedSize(size); }

// The mask turns the running position into an offset, which works only for a power-of-two
// capacity. With capacity 262144, offset 262136 and size 20, 8 bytes go at the end and 12 at the
// start. The caller has already checked the room.
void copyIn(SharedRing* ring, uint64_t position, const void* data, uint64_t size) {
    if (size == 0) return;
    const uint64_t offset = position & (ring->capacity - 1);
    const uint64_t first = size < ring->capacity - offset ? size : ring->capacity - offset;
    memcpy(ring->bytes + offset, data, first);
    memcpy(ring->bytes, static_cast<const uint8_t*>(data) + first, size - first);
}

void copyOut(const SharedRing* ring, uint64_t position, void* data, uint64_t size) {
    if (size == 0) return;
    const uint64_t offset = position & (ring->capacity - 1);
    const uint64_t first = size < ring->capacity - offset ? size : ring->capacity - offset;
    memcpy(data, ring->bytes + offset, first);
    memcpy(static_cast<uint8_t*>(data) + first, ring->bytes, size - first);
}

// The writer's view of the room left: the reader's counter is the other
// side's word and is checked before it is believed.
bool freeBytes(const SharedRing* ring, uint64_t* room) {
    const uint64_t consumed = ring->control->consumed.load(std::memory_order_acquire);
    // Both tests come before the subtraction below, which is unsigned and would turn a bad counter
    // into a huge room.
    if (consumed > ring->position || ring->position - consumed > ring->capacity) return false;
    *room = ring->capacity - (ring->position - consumed);
    return true;
}

}  // namespace

void SharedRing_attach(SharedRing* ring, SharedRingControl* control, uint8_t* bytes, uint64_t capacity) {
    ring->control = control;
    ring->bytes = bytes;
    ring->capacity = capacity;
    ring->position = 0;
    ring->broken = capacity < 2 * recordBytes(SHARED_RING_MAX_RECORD) || (capacity & (capacity - 1)) != 0;
}

bool SharedRing_hasRoomFor(const SharedRing* ring, int32_t size) {
    uint64_t room = 0;
    return !ring->broken && size >= 0 && size <= SHARED_RING_MAX_RECORD && freeBytes(ring, &room) &&
           recordBytes(static_cast<uint64_t>(size)) <= room;
}

bool SharedRing_write(SharedRing* ring, uint32_t kind, const void* data, int32_t size) {
    if (!SharedRing_hasRoomFor(ring, size) || (size > 0 && data == nullptr)) {
        // Counts every refusal, including a negative size or null data, not just a full ring.
        ring->control->dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const uint32_t header[2] = {kind, static_cast<uint32_t>(size)};
    copyIn(ring, ring->position, header, kRecordHeaderBytes);
    copyIn(ring, ring->position + kRecordHeaderBytes, data, static_cast<uint64_t>(size));
    ring->position += recordBytes(static_cast<uint64_t>(size));
    // Release order, paired with the acquire load in SharedRing_read: a reader that sees the new
    // count also sees the record's bytes.
    ring->control->written.store(ring->position, std::memory_order_release);
    return true;
}

int32_t SharedRing_read(SharedRing* ring, uint32_t* kind, void* data, int32_t capacity) {
    if (ring->broken) return -1;
    const uint64_t written = ring->control->written.load(std::memory_order_acquire);
    if (written == ring->position) return -1;
    const uint64_t available = written - ring->position;
    // If written is behind position, the subtraction above has wrapped, so available means nothing
    // until this test passes.
    if (written < ring->position || available > ring->capacity || available < kRecordHeaderBytes) {
        ring->broken = true;
        return -1;
    }
    uint32_t header[2] = {};
    copyOut(ring, ring->position, header, kRecordHeaderBytes);
    const uint64_t size = header[1];
    // Tested on the local copy of the header, so the size cannot change between the check and the
    // copy. A record larger than the caller's capacity also breaks the ring.
    if (size > SHARED_RING_MAX_RECORD || size > static_cast<uint64_t>(capacity < 0 ? 0 : capacity) ||
        recordBytes(size) > available) {
        ring->broken = true;
        return -1;
    }
    copyOut(ring, ring->position + kRecordHeaderBytes, data, size);
    ring->position += recordBytes(size);
    // Stored only after the copy, since the writer may overwrite these bytes once it sees the new
    // count.
    ring->control->consumed.store(ring->position, std::memory_order_release);
    *kind = header[0];
    return static_cast<int32_t>(size);
}

bool SharedRing_isBroken(const SharedRing* ring) { return ring->broken; }

bool SharedRing_hasRecords(const SharedRing* ring) {
    return ring->control->written.load(std::memory_order_acquire) !=
           ring->control->consumed.load(std::memory_order_acquire);
}

uint64_t SharedRing_droppedCount(const SharedRing* ring) {
    return ring->control->dropped.load(std::memory_order_relaxed);
}
