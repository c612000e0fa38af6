// Typed access to decoded arguments: numbers convert by their tag, texts and
// numbers never stand in for each other, and a missing argument is reported
// without a read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "osc/OSC_Message.h"
#include "support/OscPacket.h"

using namespace std::string_view_literals;

namespace {

const bool kReportsVisible = (keepSanitizerReportsVisible(), true);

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

void checkCase(const OSC_Arguments& view, const ArgumentCase& c) {
    SCOPED_TRACE(c.what);
    int32_t asInt = kUntouched;
    EXPECT_EQ(OSC_Arguments_int(&view, c.index, &asInt), c.intRead.result);
    EXPECT_EQ(asInt, c.intRead.result == OK ? c.intRead.asInt : kUntouched);

    float asFloat = kUntouchedFloat;
    EXPECT_EQ(OSC_Arguments_float(&view, c.index, &asFloat), c.floatRead.result);
    const float expectedFloat = c.floatRead.result == OK ? c.floatRead.asFloat : kUntouchedFloat;
    if (std::isnan(expectedFloat)) {
        EXPECT_TRUE(std::isnan(asFloat));
    } else {
        EXPECT_EQ(asFloat, expectedFloat);
    }

    const char* asText = kUntouchedText;
    EXPECT_EQ(OSC_Arguments_string(&view, c.index, &asText), c.textRead.result);
    EXPECT_STREQ(asText, c.textRead.result == OK ? c.textRead.asText : kUntouchedText);
}

TEST(OscArguments, ConvertByTagAndRefuseMismatches) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    OscMessagePtr built = buildMessage("/typed", {7, -7, 2.9, -2.9, nan, 3e9, -3e9, 16777217, INT_MIN32, 0.5},
                                       {"xy", "blob", ""}, "iiffsbfffiifs");
    HeapPacket received(packetOf(built.get()));
    OscMessagePtr message(OSC_Message_init());
    ASSERT_EQ(OSC_Message_parseMessageFromBuffer(message.get(), received.data(), received.size()), 0);
    const OSC_Arguments view = OSC_Message_argumentView(message.get());
    ASSERT_EQ(view.count, 13);
    EXPECT_EQ(std::string_view(view.tags, 13), "iiffsbfffiifs"sv);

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

TEST(OscArguments, UnsupportedTagsAndEmptyViewsReadNothing) {
    // 'd' takes no bytes and is the last argument: its entry points at the
    // end of the packet, so any read of it would be past the end.
    HeapPacket received(std::vector<uint8_t>{'/', 'a', 0, 0, ',', 'i', 'd', 0, 0, 0, 0, 9});
    OscMessagePtr message(OSC_Message_init());
    testing::internal::CaptureStderr();
    ASSERT_EQ(OSC_Message_parseMessageFromBuffer(message.get(), received.data(), received.size()), 0);
    testing::internal::GetCapturedStderr();
    const OSC_Arguments view = OSC_Message_argumentView(message.get());
    checkCase(view, {0, "int 9", {OK, 9}, {OK, 9.0f}, {MISMATCH, nullptr}});
    checkCase(view, {1, "unsupported", {MISMATCH, 0}, {MISMATCH, 0}, {MISMATCH, nullptr}});

    OscMessagePtr fresh(OSC_Message_init());
    const OSC_Arguments empty = OSC_Message_argumentView(fresh.get());
    EXPECT_EQ(empty.count, 0);
    checkCase(empty, {0, "nothing decoded", {MISSING, 0}, {MISSING, 0}, {MISSING, nullptr}});
    int32_t value = 0;
    EXPECT_EQ(OSC_Arguments_int(nullptr, 0, &value), MISSING);

    // After a refused packet the view is empty again.
    HeapPacket refused(std::vector<uint8_t>{'/', 'a', 0, 0, ',', 'i', 0, 0});
    testing::internal::CaptureStdout();
    EXPECT_EQ(OSC_Message_parseMessageFromBuffer(message.get(), refused.data(), refused.size()), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(OSC_Message_argumentView(message.get()).count, 0);
}

}  // namespace
