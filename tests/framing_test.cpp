// Stream framing: DynamicBuffer growth and limits, and MessageBuffer
// reassembling size-prefixed frames however the stream is cut into reads.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/DynamicBuffer.h"
#include "net/MessageBuffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The size goes out big-endian: the casts keep the low eight bits of each shift, so 300 (0x012C)
// becomes 00 00 01 2C. Taking an unsigned value also lets a test write a header that reads back as
// a negative size.
Bytes header(uint32_t size) {
    return {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size)};
}

Bytes frame(const Bytes& body) {
    Bytes bytes = header(static_cast<uint32_t>(body.size()));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Seven shares no factor with 256, so the values repeat only after 256 bytes: seed 1 gives 1, 8,
// 15 and so on. A byte lost, doubled or moved by a few places therefore breaks the comparison,
// which a constant fill would hide.
Bytes patterned(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<uint8_t>(seed + k * 7);
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A complete frame lands in exactly one of the two tallies. When the stream turns invalid, both
// still hold what came before that point.
struct Deframed {
    std::vector<Bytes> messages;  // complete frames that would be decoded
    int skipped = 0;              // complete frames consumed but not kept
    bool invalid = false;
};

// Feeds the stream in reads of `chunk` bytes the way the network thread
// does: after every step a complete frame is taken and the buffer reset.
Deframed deframe(MessageBuffer* buffer, const Bytes& stream, size_t chunk) {
    Deframed result;
    for (size_t offset = 0; offset < stream.size(); offset += chunk) {
        const uint8_t* cursor = stream.data() + offset;
        auto remaining = static_cast<int32_t>(std::min(chunk, stream.size() - offset));
        // One read may hold several frames, and a call stops at the end of the first, so the
        // leftover bytes are offered again until none remain.
        while (remaining > 0) {
            const int32_t before = remaining;
            remaining = MessageBuffer_processUntilNextMessage(buffer, &cursor, remaining);
            // The cursor must move by exactly what the call used up: the length of this read,
            // which is shorter than the chunk at the end of the stream, minus what remains.
            EXPECT_EQ(cursor, stream.data() + offset + (std::min(chunk, stream.size() - offset) - remaining));
            if (MessageBuffer_isInvalid(buffer)) {
                // Returning here without a reset leaves the bad size in the buffer, where the
                // caller can still read it.
                result.invalid = true;
                EXPECT_EQ(remaining, 0);
                return result;
            }
            if (MessageBuffer_hasCompleteMessage(buffer)) {
                if (MessageBuffer_isSkipping(buffer)) {
                    ++result.skipped;
                } else {
                    // The body is copied out before the reset, because the buffer reuses the same
                    // storage for the next frame.
                    const uint8_t* data = MessageBuffer_messageData(buffer);
                    result.messages.emplace_back(data, data + MessageBuffer_messageSize(buffer));
                }
                // Until the reset the buffer takes no more bytes and goes on reporting the same
                // frame, so without it this loop would never end while bytes remain.
                MessageBuffer_reset(buffer);
            } else {
                // With no frame finished, the only reason to stop is that the read ran dry, so all
                // of it must have been taken.
                EXPECT_LT(remaining, before) << "a step consumed nothing";
                EXPECT_EQ(remaining, 0);
            }
        }
    }
    return result;
}

// The parameter is the read size. Each test gets a new buffer, so no half-read frame carries over
// from one size to another.
class MessageBufferTest : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override { buffer = MessageBuffer_init(); ASSERT_NE(buffer, nullptr); }
    void TearDown() override { MessageBuffer_destroy(buffer); }
    MessageBuffer* buffer = nullptr;
};

TEST_P(MessageBufferTest, FramesAreReassembledWhateverTheReadSizes) {
    const Bytes first = patterned(8, 1);
    const Bytes second = patterned(13, 50);
    const Bytes third = patterned(300, 90);  // makes the body grow past 128
    // The stream is 12 + 17 + 4 + 304 = 337 bytes. Reads of 1023 or more take it in one go, while
    // reads of 4 fit the first header exactly but cut the third, which starts at byte 29.
    const Deframed result = deframe(buffer, concat({frame(first), frame(second), frame({}), frame(third)}), GetParam());
    EXPECT_FALSE(result.invalid);
    EXPECT_EQ(result.skipped, 0);
    // The empty frame completes too (with size 0) and is handed on.
    ASSERT_EQ(result.messages.size(), 4u);
    EXPECT_EQ(result.messages[0], first);
    EXPECT_EQ(result.messages[1], second);
    EXPECT_TRUE(result.messages[2].empty());
    EXPECT_EQ(result.messages[3], third);
}

TEST_P(MessageBufferTest, OversizedFrameIsSkippedWholeAndTheNextOneKept) {
    const Bytes after = patterned(20, 3);
    Bytes stream = header(DYNAMIC_BUFFER_MAX_SIZE + 1);
    // The filler also guards the skip length: a header read from 0xAB bytes has its top bit set
    // and so is negative, which would show up as an invalid stream.
    stream.resize(stream.size() + DYNAMIC_BUFFER_MAX_SIZE + 1, 0xAB);
    stream = concat({stream, frame(after)});
    // Small reads of 2 MiB would only make the test slow: the header split is
    // covered above, so reads here are a few kilobytes at least.
    const Deframed result = deframe(buffer, stream, GetParam() < 4096 ? GetParam() + 4090 : GetParam());
    EXPECT_FALSE(result.invalid);
    EXPECT_EQ(result.skipped, 1);
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0], after);
}

TEST_P(MessageBufferTest, NegativeSizeMakesTheStreamInvalidAndSwallowsTheRest) {
    // 0xFFFFFFF0 read as a signed 32-bit number is -16. The sound frame after it must not come
    // out, even when the whole stream arrives in one read.
    const Bytes stream = concat({frame(patterned(6, 9)), header(0xFFFFFFF0u), frame(patterned(6, 9))});
    const Deframed result = deframe(buffer, stream, GetParam());
    EXPECT_TRUE(result.invalid);
    EXPECT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(MessageBuffer_messageSize(buffer), -16);
    MessageBuffer_reset(buffer);
    EXPECT_FALSE(MessageBuffer_isInvalid(buffer));
}

// Sizes 1 to 3 split every header, 5 and 7 drift across frame boundaries, and 1 << 22 (4 MiB)
// delivers even the oversized stream in a single read.
INSTANTIATE_TEST_SUITE_P(ReadSizes, MessageBufferTest, ::testing::Values(1, 2, 3, 4, 5, 7, 1023, 1 << 22));

TEST(MessageBuffer, TwoFramesInOneReadLeaveTheSecondForTheNextCall) {
    MessageBuffer* buffer = MessageBuffer_init();
    const Bytes stream = concat({frame(patterned(8, 1)), frame(patterned(4, 2))});
    const uint8_t* cursor = stream.data();
    // The stream is 12 + 8 = 20 bytes, and the call stops after the first 12 although more are at
    // hand.
    int32_t remaining = MessageBuffer_processUntilNextMessage(buffer, &cursor, static_cast<int32_t>(stream.size()));
    EXPECT_EQ(remaining, 8);  // the whole second frame
    EXPECT_EQ(cursor, stream.data() + 12);
    EXPECT_TRUE(MessageBuffer_hasCompleteMessage(buffer));
    EXPECT_EQ(MessageBuffer_messageSize(buffer), 8);
    // Until the reset nothing more is taken.
    EXPECT_EQ(MessageBuffer_processUntilNextMessage(buffer, &cursor, remaining), remaining);
    MessageBuffer_reset(buffer);
    EXPECT_EQ(MessageBuffer_processUntilNextMessage(buffer, &cursor, remaining), 0);
    EXPECT_EQ(MessageBuffer_messageSize(buffer), 4);
    EXPECT_EQ(Bytes(MessageBuffer_messageData(buffer), MessageBuffer_messageData(buffer) + 4), patterned(4, 2));
    MessageBuffer_destroy(buffer);
}

TEST(MessageBuffer, HeaderSplitAcrossReadsIsKeptUntilComplete) {
    MessageBuffer* buffer = MessageBuffer_init();
    const Bytes stream = frame(patterned(5, 4));
    const uint8_t* cursor = stream.data();
    EXPECT_EQ(MessageBuffer_processUntilNextMessage(buffer, &cursor, 3), 0);
    EXPECT_FALSE(buffer->headerComplete);
    // These two bytes are the last of the header and the first of the body, so the size is known
    // while four body bytes are still due.
    EXPECT_EQ(MessageBuffer_processUntilNextMessage(buffer, &cursor, 2), 0);
    EXPECT_TRUE(buffer->headerComplete);
    EXPECT_EQ(MessageBuffer_messageSize(buffer), 5);
    EXPECT_FALSE(MessageBuffer_hasCompleteMessage(buffer));
    EXPECT_EQ(MessageBuffer_processUntilNextMessage(buffer, &cursor, 4), 0);
    EXPECT_TRUE(MessageBuffer_hasCompleteMessage(buffer));
    EXPECT_EQ(MessageBuffer_headerSize(), 4);
    MessageBuffer_destroy(buffer);
}

TEST(MessageBuffer, LargestFrameIsHeldAndStorageKeptAfterReset) {
    MessageBuffer* buffer = MessageBuffer_init();
    const Bytes body = patterned(DYNAMIC_BUFFER_MAX_SIZE, 5);
    const Deframed result = deframe(buffer, frame(body), 65536);
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0], body);
    EXPECT_EQ(DynamicBuffer_maxSize(buffer->body), DYNAMIC_BUFFER_MAX_SIZE);
    // The reset inside the deframe helper set the size to zero, yet the capacity stays at the
    // maximum for the next frame.
    EXPECT_EQ(DynamicBuffer_bufferSize(buffer->body), 0);
    MessageBuffer_destroy(buffer);
}

TEST(DynamicBuffer, GrowsByDoublingUpToTheMaximumAndNoFurther) {
    EXPECT_EQ(DynamicBuffer_init(DYNAMIC_BUFFER_MAX_SIZE + 1), nullptr);
    DynamicBuffer* buffer = DynamicBuffer_init(128);
    ASSERT_NE(buffer, nullptr);
    const Bytes chunk = patterned(100, 1);
    ASSERT_EQ(DynamicBuffer_appendBuffer(buffer, chunk.data(), 100), 0);
    EXPECT_EQ(DynamicBuffer_maxSize(buffer), 128);
    // 200 bytes do not fit in 128, so one doubling to 256 is enough.
    ASSERT_EQ(DynamicBuffer_appendBuffer(buffer, chunk.data(), 100), 0);
    EXPECT_EQ(DynamicBuffer_maxSize(buffer), 256);
    EXPECT_EQ(DynamicBuffer_bufferSize(buffer), 200);
    EXPECT_EQ(Bytes(DynamicBuffer_dataBuffer(buffer) + 100, DynamicBuffer_dataBuffer(buffer) + 200), chunk);

    // Together with the 200 bytes already held, this fills the buffer to the last byte. The single
    // byte appended next must fail and leave the size unchanged.
    const Bytes rest(DYNAMIC_BUFFER_MAX_SIZE - 200, 7);
    ASSERT_EQ(DynamicBuffer_appendBuffer(buffer, rest.data(), static_cast<int32_t>(rest.size())), 0);
    EXPECT_EQ(DynamicBuffer_maxSize(buffer), DYNAMIC_BUFFER_MAX_SIZE);
    EXPECT_EQ(DynamicBuffer_appendBuffer(buffer, chunk.data(), 1), -1);
    EXPECT_EQ(DynamicBuffer_bufferSize(buffer), DYNAMIC_BUFFER_MAX_SIZE);
    EXPECT_EQ(DynamicBuffer_resizeBuffer(buffer, DYNAMIC_BUFFER_MAX_SIZE + 1), -1);
    EXPECT_EQ(DynamicBuffer_resizeBuffer(buffer, 16), 0);  // never shrinks
    EXPECT_EQ(DynamicBuffer_maxSize(buffer), DYNAMIC_BUFFER_MAX_SIZE);
    DynamicBuffer_destroy(buffer);
}

TEST(DynamicBuffer, OddCapacityStillReachesTheMaximum) {
    // Doubling 3 gives 6, 12, 24 and so on, never a power of two, so it steps over a 2 MiB maximum
    // (1572864, then 3145728). The last growth has to stop at the maximum itself.
    DynamicBuffer* buffer = DynamicBuffer_init(3);
    const Bytes all(DYNAMIC_BUFFER_MAX_SIZE, 1);
    EXPECT_EQ(DynamicBuffer_appendBuffer(buffer, all.data(), DYNAMIC_BUFFER_MAX_SIZE), 0);
    EXPECT_EQ(DynamicBuffer_maxSize(buffer), DYNAMIC_BUFFER_MAX_SIZE);
    DynamicBuffer_destroy(buffer);
}

TEST(DynamicBuffer, ClearZeroesTheWholeCapacityAndResetKeepsIt) {
    DynamicBuffer* buffer = DynamicBuffer_init(128);
    const Bytes bytes(128, 0xEE);
    // Filling all 128 bytes first means the later check also covers storage beyond the ten bytes
    // then in use.
    DynamicBuffer_appendBuffer(buffer, bytes.data(), 128);
    DynamicBuffer_reset(buffer);
    DynamicBuffer_appendBuffer(buffer, bytes.data(), 10);
    DynamicBuffer_clear(buffer);
    // Clearing wipes the contents but not the count; it takes the reset below to bring the size to
    // zero.
    EXPECT_EQ(DynamicBuffer_bufferSize(buffer), 10);
    EXPECT_EQ(Bytes(DynamicBuffer_dataBuffer(buffer), DynamicBuffer_dataBuffer(buffer) + 128), Bytes(128, 0));
    DynamicBuffer_reset(buffer);
    EXPECT_EQ(DynamicBuffer_bufferSize(buffer), 0);
    EXPECT_EQ(DynamicBuffer_maxSize(buffer), 128);
    DynamicBuffer_destroy(buffer);
}

}  // namespace
