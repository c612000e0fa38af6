// MIDI bytes held until their engine sample: the reader hands a message over
// whole once all its bytes are due, keeps the queue's order (bytes behind a
// held one wait for it), and a release of everything (a rewind) lets all go.
#include "csound/MidiReleases.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "csound/CircularBuffer.h"
#include "csound/MidiStream.h"

namespace {

struct HeldQueue {
    std::unique_ptr<CircularBuffer, void (*)(CircularBuffer*)> bytes{CircularBuffer_init(), CircularBuffer_destroy};
    std::unique_ptr<MidiReleases, void (*)(MidiReleases*)> releases{MidiReleases_init(), MidiReleases_destroy};
    uint8_t runningStatus = 0;

    void append(const std::vector<uint8_t>& message, int64_t sample) {
        for (uint8_t byte : message) {
            ASSERT_EQ(CircularBuffer_append(bytes.get(), byte), 0);
            MidiReleases_noteAppended(releases.get(), CircularBuffer_count(bytes.get()), sample);
        }
    }

    // What the engine is handed in a control period that ends before `before`.
    std::vector<uint8_t> read(int64_t before) {
        unsigned char buffer[64];
        const int32_t due = MidiReleases_dueBytes(releases.get(), CircularBuffer_count(bytes.get()), before);
        const int32_t count = MidiStream_read(bytes.get(), &runningStatus, buffer, sizeof buffer, due);
        return {buffer, buffer + count};
    }
};

constexpr int64_t kNow = MIDI_RELEASE_AT_ONCE;
const std::vector<uint8_t> kNoteOn = {0x90, 0x3C, 0x64};
const std::vector<uint8_t> kNoteOff = {0x80, 0x3C, 0x00};

}  // namespace

TEST(MidiReleases, MessagesGoWholeInOrderOnceDue) {
    struct Append {
        std::vector<uint8_t> bytes;
        int64_t sample;
    };
    struct Read {
        int64_t before;
        std::vector<uint8_t> handedOver;
    };
    struct Case {
        const char* name;
        std::vector<Append> appends;
        std::vector<Read> reads;
    };
    const std::vector<Case> cases = {
        {"bytes queued at once", {{kNoteOn, kNow}, {kNoteOff, kNow}}, {{0, {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}}}},
        {"a held note waits for its period",
         {{kNoteOn, 100}},
         {{64, {}}, {100, {}}, {101, kNoteOn}}},
        {"two held notes, each in its own period",
         {{kNoteOn, 40}, {kNoteOff, 90}},
         {{41, kNoteOn}, {90, {}}, {91, kNoteOff}}},
        {"a message whose last byte is held waits whole",
         {{{0x90, 0x3C}, kNow}, {{0x64}, 100}},
         {{50, {}}, {101, kNoteOn}}},
        {"bytes queued at once behind a held one wait for it",
         {{kNoteOn, 100}, {kNoteOff, kNow}},
         {{50, {}}, {101, {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}}}},
        {"a release already past goes at once",
         {{kNoteOn, -500}, {kNoteOff, 20}},
         {{0, kNoteOn}, {21, kNoteOff}}},
        {"running status across releases",
         {{kNoteOn, 10}, {{0x3E, 0x64}, 30}},
         {{11, kNoteOn}, {31, {0x3E, 0x64}}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        HeldQueue queue;
        for (const Append& append : test.appends) queue.append(append.bytes, append.sample);
        for (const Read& read : test.reads) EXPECT_EQ(queue.read(read.before), read.handedOver) << read.before;
        EXPECT_EQ(CircularBuffer_count(queue.bytes.get()), 0);
    }
}

TEST(MidiReleases, ReleasingAllLetsEverythingGo) {
    HeldQueue queue;
    queue.append(kNoteOn, 1'000'000);
    queue.append(kNoteOff, kNow);
    EXPECT_EQ(queue.read(0), std::vector<uint8_t>{});
    MidiReleases_releaseAll(queue.releases.get());
    EXPECT_EQ(queue.read(0), (std::vector<uint8_t>{0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}));
    // A later held byte is held again.
    queue.append(kNoteOn, 10);
    EXPECT_EQ(queue.read(0), std::vector<uint8_t>{});
    EXPECT_EQ(queue.read(11), kNoteOn);
}

// A full queue whose every byte has a release of its own, twice round the
// ring: each byte goes in its own period, none early, none lost.
TEST(MidiReleases, EveryByteOfAFullQueueKeepsItsOwnRelease) {
    HeldQueue queue;
    int64_t next = 0;
    int64_t handedOver = 0;
    for (int round = 0; round < 2; ++round) {
        for (int32_t k = 0; k < CIRCULAR_BUFFER_CAPACITY; ++k) queue.append({0xF8}, next + k);
        for (int32_t k = 0; k < CIRCULAR_BUFFER_CAPACITY; ++k) {
            ASSERT_EQ(queue.read(next + k + 1).size(), 1u) << "byte " << k;
            ++handedOver;
        }
        next += CIRCULAR_BUFFER_CAPACITY;
    }
    EXPECT_EQ(handedOver, 2 * CIRCULAR_BUFFER_CAPACITY);
}
