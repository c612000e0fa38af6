// Typed access to decoded arguments: numbers convert by their tag, texts and
// numbers never stand in for each other, and a missing argument is reported
// without a read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>
#include <limits>
#include <string>
#include <string_view>

#include "osc/OSC_Message.h"
#include "support/OscPacket.h"

using namespace std::string_view_literals;

namespace {

// The comma operator drops the result of the call and stores true, so the constant exists only to
// make the call run while the globals are initialised, ahead of the tests.
const bool kReportsVisible = (keepSanitizerReportsVisible(), true);

// These values are put into an output variable before a read. A reader that reports a failure but
// still writes is caught because the value changed, and no row below expects one of them from a
// successful read.
constexpr int32_t kUntouched = 12345;
constexpr float kUntouchedFloat = 123.25f;
const char* const kUntouchedText = "untouched";

struct Expected {
    int result;
    int32_t asInt;  // when result is OK
};
struct ExpectedFloat {
    int result;
    float asFloat;
};
struct ExpectedText {
    int result;
    const char* asText;
};

// One argument index with the outcome expected from the int, float and text readers. The value
// beside a result counts only when that result is OK, so the tables fill in 0 or nullptr
// elsewhere.
struct ArgumentCase {
    int32_t index;
    const char* what;
    Expected intRead;
    ExpectedFloat floatRead;
    ExpectedText textRead;
};

constexpr int OK = OSC_ARGUMENT_OK;
constexpr int MISMATCH = OSC_ARGUMENT_TYPE_MISMATCH;
constexpr int MISSING = OSC_ARGUMENT_MISSING;
constexpr int32_t INT_MAX32 = std::numeric_limits<int32_t>::max();
constexpr int32_t INT_MIN32 = std::numeric_limits<int32_t>::min();

// Runs all three readers on the same index, each with its own output variable preset to an
// untouched value. After OK the output must hold the expected value, and after any other result it
// must still hold the preset.
void checkCase(const OSC_Arguments& view, const ArgumentCase& c) {
    SCOPED_TRACE(c.what);
    int32_t asInt = kUntouched;
    EXPECT_EQ(OSC_Arguments_int(&view, c.index, &asInt), c.intRead.result);
    EXPECT_EQ(asInt, c.intRead.result == OK ? c.intRead.asInt : kUntouched);

    float asFloat = kUntouchedFloat;
    EXPECT_EQ(OSC_Arguments_float(&view, c.index, &asFloat), c.floatRead.result);
    const float expectedFloat = c.floatRead.result == OK ? c.floatRead.asFloat : kUntouchedFloat;
    // NaN never equals itself, so EXPECT_EQ would fail even for the right answer; the NaN row
    // needs a test of its own.
    if (std::isnan(expectedFloat)) {
        EXPECT_TRUE(std::isnan(asFloat));
    } else {
        EXPECT_EQ(asFloat, expectedFloat);
    }

    const char* asText = kUntouchedText;
    EXPECT_EQ(OSC_Arguments_string(&view, c.index, &asText), c.textRead.result);
    // Compares characters, not addresses, since a decoded text does not lie where the literal in
    // the table does.
    EXPECT_STREQ(asText, c.textRead.result == OK ? c.textRead.asText : kUntouchedText);
}

TEST(OscArguments, ConvertByTagAndRefuseMismatches) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Numbers and texts come in separate lists, and the tags decide which list supplies the next
    // argument. The first four tags, iiff, use up 7, -7, 2.9 and -2.9, then s takes "xy", b takes
    // "blob", and the following f goes on with NaN.
    OscMessagePtr built = buildMessage("/typed", {7, -7, 2.9, -2.9, nan, 3e9, -3e9, 16777217, INT_MIN32, 0.5},
                                       {"xy", "blob", ""}, "iiffsbfffiifs");
    HeapPacket received(packetOf(built.get()));
    OscMessagePtr message(OSC_Message_init());
    ASSERT_EQ(OSC_Message_parseMessageFromBuffer(message.get(), received.data(), received.size()), 0);
    const OSC_Arguments view = OSC_Message_argumentView(message.get());
    // This must stop the test on failure, because the next line reads 13 tags through a bare
    // pointer. The view's tags start at the first argument, without the comma that
    // OSC_Message_types shows.
    ASSERT_EQ(view.count, 13);
    EXPECT_EQ(std::string_view(view.tags, 13), "iiffsbfffiifs"sv);

    // Float to int drops the fraction, gives 0 for NaN and clamps at the ends of the range, so 3e9
    // reads as 2147483647; a plain cast would be undefined there. 16777217 is 2^24 + 1, which a
    // float cannot hold, so it reads as 16777216.
    const ArgumentCase cases[] = {
        {0, "int 7", {OK, 7}, {OK, 7.0f}, {MISMATCH, nullptr}},
        {1, "int -7", {OK, -7}, {OK, -7.0f}, {MISMATCH, nullptr}},
        {2, "float 2.9 truncates down", {OK, 2}, {OK, 2.9f}, {MISMATCH, nullptr}},
        {3, "float -2.9 truncates toward zero", {OK, -2}, {OK, -2.9f}, {MISMATCH, nullptr}},
        {4, "text", {MISMATCH, 0}, {MISMATCH, 0}, {OK, "xy"}},
        {5, "blob", {MISMATCH, 0}, {MISMATCH, 0}, {MISMATCH, nullptr}},
        {6, "float NaN", {OK, 0}, {OK, std::numeric_limits<float>::quiet_NaN()}, {MISMATCH, nullptr}},
        {7, "float above the int range", {OK, INT_MAX32}, {OK, 3e9f}, {MISMATCH, nullptr}},
        {8, "float below the int range", {OK, INT_MIN32}, {OK, -3e9f}, {MISMATCH, nullptr}},
        {9, "int beyond float precision", {OK, 16777217}, {OK, 16777216.0f}, {MISMATCH, nullptr}},
        {10, "smallest int", {OK, INT_MIN32}, {OK, -2147483648.0f}, {MISMATCH, nullptr}},
        {11, "float below one", {OK, 0}, {OK, 0.5f}, {MISMATCH, nullptr}},
        {12, "empty text", {MISMATCH, 0}, {MISMATCH, 0}, {OK, ""}},
        {13, "one past the last", {MISSING, 0}, {MISSING, 0}, {MISSING, nullptr}},
        {1000, "far past the last", {MISSING, 0}, {MISSING, 0}, {MISSING, nullptr}},
        {-1, "negative index", {MISSING, 0}, {MISSING, 0}, {MISSING, nullptr}},
    };
    for (const ArgumentCase& c : cases) checkCase(view, c);
}

// A packet "/a" with one argument of `tag` encoded as `data`, then an `i`
// 0x01020304: the last argument reads right only when the first took exactly
// its own bytes.
std::vector<uint8_t> packetWith(char tag, const std::vector<uint8_t>& data) {
    // The address and the tag string each fill four bytes with their zero padding. `data` is
    // appended as given, so it must already be a multiple of four bytes long.
    std::vector<uint8_t> packet = {'/', 'a', 0, 0, ',', static_cast<uint8_t>(tag), 'i', 0};
    for (uint8_t byte : data) packet.push_back(byte);
    for (uint8_t byte : {1, 2, 3, 4}) packet.push_back(byte);
    return packet;
}

// Emits the highest byte first, so bigEndian('x', 4) gives 0, 0, 0, 0x78. `bytes` may be at most
// 8, as a larger shift of a 64-bit value is undefined.
std::vector<uint8_t> bigEndian(uint64_t value, int bytes) {
    std::vector<uint8_t> data;
    for (int k = bytes - 1; k >= 0; --k) data.push_back(static_cast<uint8_t>(value >> (8 * k)));
    return data;
}

// Copies the bit pattern, where a cast would convert the number: 90.75 becomes 0x4056B00000000000,
// not 90.
uint64_t bitsOf(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Every optional tag of OSC 1.0 takes its own size and converts by the one
// rule: d, h, c, T and F are numbers, S is a text, the rest are neither.
TEST(OscArguments, OptionalTagsTakeTheirSizeAndConvertByOneRule) {
    const float infinity = std::numeric_limits<float>::infinity();
    // An int64 outside the int range is a mismatch for the int reader, while a double out of range
    // is clamped. As floats, 2^40 is exact and -1e300 becomes minus infinity.
    const struct {
        char tag;
        std::vector<uint8_t> data;
        ArgumentCase reads;
    } cases[] = {
        {'d', bigEndian(bitsOf(90.75), 8), {0, "double", {OK, 90}, {OK, 90.75f}, {MISMATCH, nullptr}}},
        {'d', bigEndian(bitsOf(-1e300), 8), {0, "double beyond floats", {OK, INT_MIN32}, {OK, -infinity}, {MISMATCH, nullptr}}},
        {'h', bigEndian(static_cast<uint64_t>(-5), 8), {0, "int64 in range", {OK, -5}, {OK, -5.0f}, {MISMATCH, nullptr}}},
        {'h', bigEndian(1ULL << 40, 8), {0, "int64 out of range", {MISMATCH, 0}, {OK, 1099511627776.0f}, {MISMATCH, nullptr}}},
        {'t', bigEndian(0x0000000100000000ULL, 8), {0, "time tag", {MISMATCH, 0}, {MISMATCH, 0}, {MISMATCH, nullptr}}},
        {'c', bigEndian('x', 4), {0, "character", {OK, 'x'}, {OK, 120.0f}, {MISMATCH, nullptr}}},
        {'S', {'s', 'y', 'm', 0}, {0, "symbol", {MISMATCH, 0}, {MISMATCH, 0}, {OK, "sym"}}},
        {'T', {}, {0, "true", {OK, 1}, {OK, 1.0f}, {MISMATCH, nullptr}}},
        {'F', {}, {0, "false", {OK, 0}, {OK, 0.0f}, {MISMATCH, nullptr}}},
        {'N', {}, {0, "nil", {MISMATCH, 0}, {MISMATCH, 0}, {MISMATCH, nullptr}}},
        {'I', {}, {0, "infinitum", {MISMATCH, 0}, {MISMATCH, 0}, {MISMATCH, nullptr}}},
        {'r', bigEndian(0xFF000080, 4), {0, "colour", {MISMATCH, 0}, {MISMATCH, 0}, {MISMATCH, nullptr}}},
        {'m', bigEndian(0x00903C64, 4), {0, "MIDI message", {MISMATCH, 0}, {MISMATCH, 0}, {MISMATCH, nullptr}}},
    };
    // One message serves all cases, so each parse must also replace the arguments of the one
    // before. The view is therefore taken again after every parse.
    OscMessagePtr message(OSC_Message_init());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reads.what);
        HeapPacket received(packetWith(c.tag, c.data));
        ASSERT_EQ(OSC_Message_parseMessageFromBuffer(message.get(), received.data(), received.size()), 0);
        const OSC_Arguments view = OSC_Message_argumentView(message.get());
        ASSERT_EQ(view.count, 2);
        checkCase(view, c.reads);
        // Had the double 90.75 taken only four bytes, this read would find its zero lower half
        // instead of 16909060, which a float holds exactly.
        checkCase(view, {1, "the int after it", {OK, 0x01020304}, {OK, 16909060.0f}, {MISMATCH, nullptr}});
    }
}

TEST(OscArguments, SixtyFourBitTimeTagAndBlobReaders) {
    OscMessagePtr built(OSC_Message_init());
    OSC_Message_setPath(built.get(), "/wide");
    // Needs more than 32 bits, and the final 3 would be lost on a detour through a float, though a
    // double keeps it.
    OSC_Message_addInt64Argument(built.get(), -(1LL << 40) - 3);
    OSC_Message_addDoubleArgument(built.get(), 0.1);
    OSC_Message_addTimeTagArgument(built.get(), 0xDEADBEEF00000001ULL);
    OSC_Message_addIntArgument(built.get(), 7);
    OSC_Message_addFloatArgument(built.get(), 2.5f);
    const uint8_t blobBytes[] = {0x90, 60, 100};
    // The blob's pointer is not const, hence the cast; the array itself is, so nothing may write
    // through it.
    OSC_Blob blob{3, const_cast<uint8_t*>(blobBytes)};
    OSC_Message_addBlobArgument(built.get(), &blob);
    OSC_Message_addStringArgument(built.get(), "t");
    EXPECT_STREQ(OSC_Message_types(built.get()), ",hdtifbs");
    HeapPacket received(packetOf(built.get()));
    OscMessagePtr message(OSC_Message_init());
    ASSERT_EQ(OSC_Message_parseMessageFromBuffer(message.get(), received.data(), received.size()), 0);
    const OSC_Arguments view = OSC_Message_argumentView(message.get());

    const struct {
        int32_t index;
        int int64Result;
        int64_t asInt64;
        int doubleResult;
        double asDouble;
        int timeTagResult;
    } cases[] = {
        {0, OK, -(1LL << 40) - 3, OK, -1099511627779.0, MISMATCH},
        {1, OK, 0, OK, 0.1, MISMATCH},
        {2, MISMATCH, 0, MISMATCH, 0, OK},
        {3, OK, 7, OK, 7.0, MISMATCH},
        {4, OK, 2, OK, 2.5, MISMATCH},
        {5, MISMATCH, 0, MISMATCH, 0, MISMATCH},
        {6, MISMATCH, 0, MISMATCH, 0, MISMATCH},
        {7, MISSING, 0, MISSING, 0, MISSING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // 99 and, for the time tag, 0 are the untouched values here; no successful read in the
        // table yields them.
        int64_t asInt64 = 99;
        EXPECT_EQ(OSC_Arguments_int64(&view, c.index, &asInt64), c.int64Result);
        EXPECT_EQ(asInt64, c.int64Result == OK ? c.asInt64 : 99);
        double asDouble = 99;
        EXPECT_EQ(OSC_Arguments_double(&view, c.index, &asDouble), c.doubleResult);
        EXPECT_EQ(asDouble, c.doubleResult == OK ? c.asDouble : 99.0);
        uint64_t timeTag = 0;
        EXPECT_EQ(OSC_Arguments_timeTag(&view, c.index, &timeTag), c.timeTagResult);
        EXPECT_EQ(timeTag, c.timeTagResult == OK ? 0xDEADBEEF00000001ULL : 0u);
    }
    const uint8_t* bytes = nullptr;
    int32_t size = 0;
    ASSERT_EQ(OSC_Arguments_blob(&view, 5, &bytes, &size), OK);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), std::vector<uint8_t>(blobBytes, blobBytes + 3));
    // A text is not handed out as a blob, although both are runs of bytes.
    EXPECT_EQ(OSC_Arguments_blob(&view, 6, &bytes, &size), MISMATCH);
}

TEST(OscArguments, EmptyViewsReadNothing) {
    OscMessagePtr fresh(OSC_Message_init());
    const OSC_Arguments empty = OSC_Message_argumentView(fresh.get());
    EXPECT_EQ(empty.count, 0);
    checkCase(empty, {0, "nothing decoded", {MISSING, 0}, {MISSING, 0}, {MISSING, nullptr}});
    int32_t value = 0;
    // A null view is reported as a missing argument, like an index past the end.
    EXPECT_EQ(OSC_Arguments_int(nullptr, 0, &value), MISSING);

    // After a refused packet the view is empty again.
    OscMessagePtr message(OSC_Message_init());
    // Parsed first so that the message holds two arguments; a count left over from it would show
    // after the refusal.
    HeapPacket good(packetWith('T', {}));
    ASSERT_EQ(OSC_Message_parseMessageFromBuffer(message.get(), good.data(), good.size()), 0);
    // The tag announces a four-byte int, but the packet ends right after the tags.
    HeapPacket refused(std::vector<uint8_t>{'/', 'a', 0, 0, ',', 'i', 0, 0});
    // Keeps whatever the parser prints on refusal out of the test output; the matching call below
    // ends the capture and drops the text.
    testing::internal::CaptureStdout();
    EXPECT_EQ(OSC_Message_parseMessageFromBuffer(message.get(), refused.data(), refused.size()), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(OSC_Message_argumentView(message.get()).count, 0);
}

}  // namespace
