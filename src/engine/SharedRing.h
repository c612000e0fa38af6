// A ring of records between two processes, in memory both have mapped: one
// writes, the other reads, neither waits nor locks. The server and an engine
// process exchange commands and reports this way (EngineChannel).
//
// The two sides do not trust each other alike: the server treats everything
// an engine process wrote as hostile (an orchestra may have taken over that
// process). So a ring is two parts. The control words (`SharedRingControl`)
// and the bytes live in the shared mapping; the sizes live in each side's
// own `SharedRing`, set when the side attaches, and are never read back
// from the mapping. A reader copies each record out before it looks at it,
// and checks every word the other side wrote: a ring whose words make no
// sense is broken for good (SharedRing_isBroken), and the reader gets
// nothing more from it.
//
// Records are a kind, a size and that many bytes, 8-byte aligned; a record
// may wrap around the end of the bytes. The counters only grow (64 bits:
// they never wrap in practice).
#pragma once

#include <atomic>
#include <cstdint>

struct SharedRingControl {
    std::atomic<uint64_t> written;  // bytes the writer has published
    std::atomic<uint64_t> consumed; // bytes the reader is done with
    std::atomic<uint64_t> dropped;  // records the writer could not fit
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the counters are shared between processes");

// The largest record a ring takes (its bytes, without the record's header).
constexpr int32_t SHARED_RING_MAX_RECORD = 64 * 1024;

struct SharedRing {
    SharedRingControl* control;
    uint8_t* bytes;
    uint64_t capacity;  // a power of two, this side's own copy
    // This side's own counter (`written` for the writer, `consumed` for the
    // reader): the one in the mapping is only published, never read back.
    uint64_t position;
    bool broken;
};

// `capacity`: a power of two of at least 2 * (SHARED_RING_MAX_RECORD + 8).
// The control words are zeroed by whoever creates the mapping.
void SharedRing_attach(SharedRing* ring, SharedRingControl* control, uint8_t* bytes, uint64_t capacity);

// Writer: appends one record; false (and counted as dropped) when it does
// not fit now, or is larger than SHARED_RING_MAX_RECORD.
bool SharedRing_write(SharedRing* ring, uint32_t kind, const void* data, int32_t size);
// Writer: whether a record of `size` bytes would fit now.
bool SharedRing_hasRoomFor(const SharedRing* ring, int32_t size);

// Reader: copies the next record into `data` (room for `capacity` bytes,
// at least SHARED_RING_MAX_RECORD) and returns its size; -1 when there is
// none, or when the ring is broken (the other side wrote nonsense).
int32_t SharedRing_read(SharedRing* ring, uint32_t* kind, void* data, int32_t capacity);
bool SharedRing_isBroken(const SharedRing* ring);
// Whether a record seems to wait, from the shared words alone (a hint for
// any thread: SharedRing_read checks them).
bool SharedRing_hasRecords(const SharedRing* ring);
// Records the writer dropped so far (as the writer says; for reports only).
uint64_t SharedRing_droppedCount(const SharedRing* ring);
