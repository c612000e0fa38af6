// The shared memory between the server and an engine process: records go
// through whole and in order, a side that writes nonsense into the shared
// words breaks only its own ring, and a request posted in one process is
// answered from another before the deadline or reported as late.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/EngineChannel.h"
#include "engine/SharedRing.h"

namespace {

// Both handles are attached to the same control block and the same bytes, so what goes in through
// `writer` comes out through `reader`, and a test can overwrite a shared word directly between two
// calls. The attaching happens in the constructor's body, after every member has been initialised.
struct RingFixture {
    explicit RingFixture(uint64_t capacity) : bytes(capacity) {
        SharedRing_attach(&writer, &control, bytes.data(), capacity);
        SharedRing_attach(&reader, &control, bytes.data(), capacity);
    }
    SharedRingControl control{};
    std::vector<uint8_t> bytes;
    SharedRing writer{};
    SharedRing reader{};
};

constexpr uint64_t kSmallRing = 256 * 1024;

TEST(SharedRing, RecordsArriveWholeAndInOrderAcrossTheWrap) {
    RingFixture ring(kSmallRing);
    std::vector<uint8_t> received(SHARED_RING_MAX_RECORD);
    // Sizes that are not multiples of 8 and do not divide the ring, many
    // times round it.
    for (int32_t round = 0; round < 2000; ++round) {
        // Sizes run from 0 to 3000: round 0 gives 0, round 1 gives 1917, round 2 gives 833. The
        // empty record of round 0 must read back as size 0, which is distinct from the -1 of a
        // ring with nothing in it.
        const int32_t size = (round * 7919) % 3001;
        std::vector<uint8_t> sent(static_cast<size_t>(size));
        // The pattern shifts with the round, so bytes left over from an earlier record would not
        // pass for this one.
        for (int32_t i = 0; i < size; ++i) sent[static_cast<size_t>(i)] = static_cast<uint8_t>(round + i);
        ASSERT_TRUE(SharedRing_write(&ring.writer, static_cast<uint32_t>(round), sent.data(), size));
        uint32_t kind = 0;
        ASSERT_EQ(SharedRing_read(&ring.reader, &kind, received.data(), SHARED_RING_MAX_RECORD), size);
        EXPECT_EQ(kind, static_cast<uint32_t>(round));
        ASSERT_TRUE(std::equal(sent.begin(), sent.end(), received.begin()));
    }
    uint32_t kind = 0;
    EXPECT_EQ(SharedRing_read(&ring.reader, &kind, received.data(), SHARED_RING_MAX_RECORD), -1);
}

TEST(SharedRing, AFullRingDropsAndCountsWhatDoesNotFit) {
    RingFixture ring(kSmallRing);
    std::vector<uint8_t> record(SHARED_RING_MAX_RECORD);
    int32_t written = 0;
    while (SharedRing_write(&ring.writer, 1, record.data(), SHARED_RING_MAX_RECORD)) ++written;
    // Each record takes 65536 + 8 bytes, so three take 196632 of 262144. The 65512 left are 32 too
    // few for a fourth.
    EXPECT_EQ(written, 3);  // 256 KiB holds three records of 64 KiB with their headers
    EXPECT_FALSE(SharedRing_write(&ring.writer, 1, record.data(), SHARED_RING_MAX_RECORD + 1));
    // The two drops are the write that ended the loop and the one a byte over the record limit.
    // They are counted on the writer's side and seen here through the reader's handle.
    EXPECT_EQ(SharedRing_droppedCount(&ring.reader), 2u);
    uint32_t kind = 0;
    ASSERT_EQ(SharedRing_read(&ring.reader, &kind, record.data(), SHARED_RING_MAX_RECORD), SHARED_RING_MAX_RECORD);
    EXPECT_TRUE(SharedRing_write(&ring.writer, 1, record.data(), SHARED_RING_MAX_RECORD));
}

// What a hostile writer can put in the shared words, and what a hostile
// reader can: each breaks the other side's ring, which then yields nothing,
// and nothing is read or written outside the ring's bytes.
TEST(SharedRing, NonsenseInTheSharedWordsBreaksTheRingInsteadOfReadingOutsideIt) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing; they may
        // still use kSmallRing since it is a compile-time constant.
        void (*spoil)(RingFixture&);
        bool readerBroken;
        bool writerRefuses;
    };
    const Case cases[] = {
        {"written beyond the ring's size", [](RingFixture& r) { r.control.written = kSmallRing * 3; }, true, false},
        {"written behind what was read", [](RingFixture& r) { r.control.written = 0; }, true, false},
        {"a record's size beyond the limit",
         [](RingFixture& r) {
             // A header is the kind followed by the size. It goes at offset 24, just behind the
             // first record, where the reader looks next.
             const uint32_t header[2] = {1, 0xffffff00u};
             memcpy(r.bytes.data() + 24, header, sizeof header);
             // Publishes the forged header and 16 bytes after it, so the reader has something to
             // take and must judge the size itself.
             r.control.written = 24 + 8 + 16;
         },
         true, false},
        {"a record's size beyond what was written",
         [](RingFixture& r) {
             // 4000 is within the record limit, so only a comparison with the 16 bytes published
             // after the header can reject it.
             const uint32_t header[2] = {1, 4000};
             memcpy(r.bytes.data() + 24, header, sizeof header);
             r.control.written = 24 + 8 + 16;
         },
         true, false},
        {"consumed beyond what was written", [](RingFixture& r) { r.control.consumed = kSmallRing * 5; }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RingFixture ring(kSmallRing);
        const uint8_t first[10] = {};  // a record of 24 bytes with its header
        // One good round trip first moves both sides to 24 (10 bytes and an 8-byte header, rounded
        // up to a multiple of 8). Without it, setting `written` to 0 would not put it behind the
        // reader.
        ASSERT_TRUE(SharedRing_write(&ring.writer, 1, first, sizeof first));
        std::vector<uint8_t> received(SHARED_RING_MAX_RECORD);
        uint32_t kind = 0;
        ASSERT_EQ(SharedRing_read(&ring.reader, &kind, received.data(), SHARED_RING_MAX_RECORD), 10);
        c.spoil(ring);
        const int32_t got = SharedRing_read(&ring.reader, &kind, received.data(), SHARED_RING_MAX_RECORD);
        // An empty ring gives -1 too, so the next check is what tells a broken ring from an empty
        // one.
        EXPECT_EQ(got, -1);
        EXPECT_EQ(SharedRing_isBroken(&ring.reader), c.readerBroken);
        // The writer must still accept a record where `written` was spoiled, so it cannot rely on
        // that shared word for its own position.
        EXPECT_EQ(SharedRing_write(&ring.writer, 1, first, sizeof first), !c.writerRefuses);
    }
}

TEST(SharedRing, OneWriterAndOneReaderOnTwoThreadsAgreeOnEveryRecord) {
    RingFixture ring(kSmallRing);
    constexpr int32_t kRecords = 200000;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // `n` advances only after a successful write, so a record refused by a full ring is tried
        // again and none is skipped. Checking `stop` lets the thread finish when the reader has
        // given up early; otherwise the join could wait forever on a full ring.
        for (int32_t n = 0; n < kRecords && !stop;) {
            // At least 8 bytes, so the 4-byte number always leaves filler behind it for the reader
            // to check. Record 260, for example, has 18 bytes, the last of them 4.
            const int32_t size = 8 + n % 50;
            std::vector<uint8_t> record(static_cast<size_t>(size), static_cast<uint8_t>(n));
            memcpy(record.data(), &n, sizeof n);
            if (SharedRing_write(&ring.writer, 7, record.data(), size)) ++n;
        }
    });
    std::vector<uint8_t> received(SHARED_RING_MAX_RECORD);
    int32_t expected = 0;
    bool inOrder = true;
    while (expected < kRecords && inOrder) {
        uint32_t kind = 0;
        const int32_t size = SharedRing_read(&ring.reader, &kind, received.data(), SHARED_RING_MAX_RECORD);
        if (size < 0) continue;
        int32_t number = -1;
        memcpy(&number, received.data(), sizeof number);
        inOrder = size == 8 + expected % 50 && number == expected && kind == 7 &&
                  received[static_cast<size_t>(size - 1)] == static_cast<uint8_t>(expected);
        // Counts the mismatching record as well, which is why the failure message names `expected
        // - 1`.
        ++expected;
    }
    stop = true;
    writer.join();
    EXPECT_TRUE(inOrder) << "record " << expected - 1;
}

// An engine in a process of its own (here a forked child): it takes each
// request, carries out the commands queued before it, and answers with a
// period of output computed from the input.
[[noreturn]] void echoEngine(int descriptor, int32_t frames) {
    EngineChannel* channel = EngineChannel_attach(descriptor, frames);
    // `_exit` skips the exit handlers and buffered output that the child inherited from the test
    // process.
    if (channel == nullptr) _exit(3);
    std::vector<uint8_t> command(SHARED_RING_MAX_RECORD);
    for (;;) {
        EngineRequest request{};
        EngineChannel_awaitRequest(channel, 0, 0, &request);
        // Commands are drained only after a request has arrived. The other side queues them before
        // posting, so the count covers the ones belonging to this request.
        int64_t commandsSeen = 0;
        uint32_t kind = 0;
        while (EngineChannel_takeCommand(channel, &kind, command.data(), SHARED_RING_MAX_RECORD) >= 0) ++commandsSeen;
        if (request.kind == 0) _exit(0);
        if (request.kind == 2) usleep(200000);  // a late period
        const float* input = EngineChannel_engineInput(channel);
        float* output = EngineChannel_engineOutput(channel);
        for (int32_t i = 0; i < request.frames * ENGINE_CHANNEL_CHANNELS; ++i) output[i] = input[i] * 2.0f;
        EngineReply reply{};
        reply.result = request.kind;
        reply.values[0] = commandsSeen;
        const char text[] = "done";
        // The size includes the terminating zero, 5 bytes in all, so the receiver can compare the
        // text as a string.
        reply.payloadSize = sizeof text;
        EngineChannel_answer(channel, &reply, text);
    }
}

TEST(EngineChannel, ARequestIsAnsweredFromAnotherProcessAndALateOneIsToldApart) {
    constexpr int32_t kFrames = 256;
    EngineChannel* channel = EngineChannel_create(kFrames);
    ASSERT_NE(channel, nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never returns from `echoEngine`, so the rest of the test runs in the parent alone.
    if (child == 0) echoEngine(EngineChannel_descriptor(channel), kFrames);

    for (int32_t period = 0; period < 100; ++period) {
        float* input = EngineChannel_input(channel);
        for (int32_t i = 0; i < kFrames * ENGINE_CHANNEL_CHANNELS; ++i) input[i] = static_cast<float>(period + i);
        const int32_t commands = period % 3;
        for (int32_t k = 0; k < commands; ++k) ASSERT_TRUE(EngineChannel_sendCommand(channel, 9, &k, sizeof k));
        EngineRequest request{1, kFrames, 0, 0, {}};
        ASSERT_TRUE(EngineChannel_post(channel, &request, nullptr));
        // Refused even if the child has answered by now, because that reply has not been collected
        // yet.
        EXPECT_FALSE(EngineChannel_post(channel, &request, nullptr)) << "one request at a time";
        EngineReply reply{};
        char text[16] = {};
        // The deadline is a point on the monotonic clock, not a duration.
        ASSERT_EQ(EngineChannel_awaitReply(channel, EngineChannel_monotonicNs() + 5'000'000'000, &reply, text,
                                           sizeof text),
                  EngineWait::ANSWERED);
        EXPECT_EQ(reply.result, 1);
        EXPECT_EQ(reply.values[0], commands);
        EXPECT_STREQ(text, "done");
        std::vector<float> output(kFrames * ENGINE_CHANNEL_CHANNELS);
        EngineChannel_copyOutput(channel, output.data(), kFrames);
        // Period 3 puts 8 into sample 5 and expects 16 back.
        EXPECT_EQ(output[5], 2.0f * static_cast<float>(period + 5));
    }

    // Kind 2 makes the child sleep 200 ms, well past the 20 ms deadline below.
    EngineRequest late{2, kFrames, 0, 0, {}};
    ASSERT_TRUE(EngineChannel_post(channel, &late, nullptr));
    EngineReply reply{};
    EXPECT_EQ(EngineChannel_awaitReply(channel, EngineChannel_monotonicNs() + 20'000'000, &reply, nullptr, 0),
              EngineWait::TIMED_OUT);
    EXPECT_FALSE(EngineChannel_isAnswered(channel));
    // Running out of time does not withdraw the request: a second wait, without another post,
    // collects the same answer.
    EXPECT_EQ(EngineChannel_awaitReply(channel, EngineChannel_monotonicNs() + 5'000'000'000, &reply, nullptr, 0),
              EngineWait::ANSWERED);
    EXPECT_EQ(reply.payloadSize, -1) << "a payload with no room for it is not copied";

    // The child exits on kind 0 without answering, so its exit status is awaited instead of a
    // reply.
    EngineRequest stop{0, 0, 0, 0, {}};
    ASSERT_TRUE(EngineChannel_post(channel, &stop, nullptr));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EngineChannel_destroy(channel);
}

// The engine side holds the mapping's descriptor: it cannot shrink the
// mapping under the server, nor is a descriptor of another size attached.
TEST(EngineChannel, TheMappingCannotBeShrunkByTheEngineAndOnlyItsOwnSizeAttaches) {
    EngineChannel* channel = EngineChannel_create(256);
    ASSERT_NE(channel, nullptr);
    // If the shrink succeeded, touching the mapping beyond the new end would raise SIGBUS in the
    // server.
    EXPECT_NE(ftruncate(EngineChannel_descriptor(channel), 4096), 0);
    // A duplicate refers to the same memory but can be closed without taking away the channel's
    // own descriptor.
    const int copy = dup(EngineChannel_descriptor(channel));
    EXPECT_EQ(EngineChannel_attach(copy, 8192), nullptr);
    close(copy);
    EngineChannel_destroy(channel);
}

}  // namespace
