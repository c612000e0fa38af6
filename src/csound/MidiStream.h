// Cutting a byte stream of MIDI into whole messages for the engine: running
// status, system common and real-time messages, system exclusive, and bytes
// that can never form a message (dropped rather than left to block the
// queue).
#pragma once

#include <cstdint>

struct CircularBuffer;

// The complete message at the front of the queue: its length, 0 when it is
// not complete yet, or minus the number of bytes that can never form a
// message and are to be dropped.
int32_t MidiStream_frontMessage(const CircularBuffer* queue, uint8_t runningStatus);

// The running status in force once a message starting with `status` is
// passed on.
uint8_t MidiStream_runningStatusAfter(uint8_t status, uint8_t runningStatus);

// Moves as many whole messages as fit into `buffer` (at most `size` bytes)
// and returns their length; a message longer than `size` could never be
// handed over and is dropped. Only the first `dueBytes` bytes of the queue
// may be handed over: a message that reaches past them waits, whole, and so
// does everything behind it.
int32_t MidiStream_read(CircularBuffer* queue, uint8_t* runningStatus, unsigned char* buffer, int32_t size,
                        int32_t dueBytes);
