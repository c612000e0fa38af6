// Bundles on the wire: what a well-formed bundle yields, in order and
// nested, and every way a bundle can lie about its layout, each refused whole
// without a read outside the packet (each sits in a heap block of exactly its
// size, so AddressSanitizer sees a read one byte past it).
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "osc/OSC_Bundle.h"
#include "support/OscPacket.h"

namespace {

const bool kReportsVisible = (keepSanitizerReportsVisible(), true);

std::vector<uint8_t> message(const char* path, double value) {
    return packetOf(buildMessage(path, {value}, {}, "i").get());
}

std::vector<std::string> visitedPaths(std::vector<uint8_t> bytes, int* result) {
    HeapPacket packet(bytes);
    std::vector<std::string> paths;
    *result = OSC_Bundle_forEachMessage(
        packet.data(), packet.size(),
        [](const uint8_t* element, int32_t, uint64_t, void* userData) {
            static_cast<std::vector<std::string>*>(userData)->emplace_back(reinterpret_cast<const char*>(element));
        },
        &paths);
    return paths;
}

// Overwrites the big-endian word at `at`; the whole word must lie inside.
void setWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    ASSERT_LE(at + 4, bytes.size());
    const uint8_t word[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                             static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    std::copy(std::begin(word), std::end(word), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST(OscBundle, YieldsMessagesInOrderWithNestedBundlesInPlace) {
    const auto inner = bundleOf(7, {message("/b", 2), message("/c", 3)});
    const auto outer = bundleOf(0x0102030405060708ull, {message("/a", 1), inner, message("/d", 4)});
    OSC_BundleLayout layout{};
    HeapPacket packet(outer);
    ASSERT_EQ(OSC_Bundle_check(packet.data(), packet.size(), &layout), 0);
    EXPECT_EQ(layout.timeTag, 0x0102030405060708ull);
    EXPECT_EQ(layout.messageCount, 4);
    EXPECT_EQ(layout.depth, 2);
    int result = -2;
    EXPECT_EQ(visitedPaths(outer, &result), (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
    EXPECT_EQ(result, 0);
    // An empty bundle is well formed and carries nothing out.
    EXPECT_TRUE(visitedPaths(bundleOf(1, {}), &result).empty());
    EXPECT_EQ(result, 0);
}

// Each message is due at its own bundle's tag, never before the tag of a
// bundle around it.
TEST(OscBundle, NestedBundlesAreDueAtTheirOwnTagNeverEarlierThanTheirParents) {
    constexpr uint64_t kNow = OSC_TIME_TAG_IMMEDIATELY;
    constexpr uint64_t kNoon = 100ULL << 32;
    constexpr uint64_t kEvening = 200ULL << 32;
    const struct {
        const char* name;
        uint64_t outer;
        uint64_t inner;
        uint64_t innerDue;
    } cases[] = {
        {"later inside a stamped bundle", kNoon, kEvening, kEvening},
        {"earlier inside a stamped bundle", kNoon, 7, kNoon},
        {"immediately inside a stamped bundle", kNoon, kNow, kNoon},
        {"stamped inside an immediate bundle", kNow, kEvening, kEvening},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        HeapPacket packet(bundleOf(item.outer, {message("/a", 1), bundleOf(item.inner, {message("/b", 2)}),
                                                message("/c", 3)}));
        std::vector<uint64_t> due;
        ASSERT_EQ(OSC_Bundle_forEachMessage(
                      packet.data(), packet.size(),
                      [](const uint8_t*, int32_t, uint64_t timeTag, void* list) {
                          static_cast<std::vector<uint64_t>*>(list)->push_back(timeTag);
                      },
                      &due),
                  0);
        EXPECT_EQ(due, (std::vector<uint64_t>{item.outer, item.innerDue, item.outer}));
    }
}

TEST(OscBundle, RefusesEveryMalformedLayoutWhole) {
    const auto good = bundleOf(1, {message("/a", 1), message("/b", 2)});
    std::vector<std::pair<const char*, std::vector<uint8_t>>> cases;
    cases.emplace_back("header cut", std::vector<uint8_t>(good.begin(), good.begin() + 12));
    cases.emplace_back("last element cut", std::vector<uint8_t>(good.begin(), good.end() - 4));
    auto oversized = good;
    setWord(oversized, 16, 0x7FFFFFFC);  // the first element claims far more than there is
    cases.emplace_back("element past the end", oversized);
    auto huge = good;
    setWord(huge, 16, 0xFFFFFFF0);  // negative as a signed size
    cases.emplace_back("negative element size", huge);
    auto zero = good;
    setWord(zero, 16, 0);
    cases.emplace_back("empty element", zero);
    auto unaligned = good;
    setWord(unaligned, 16, static_cast<uint32_t>(message("/a", 1).size() - 2));
    cases.emplace_back("unaligned element", unaligned);
    auto stray = good;
    stray[20] = 'x';  // neither '/' nor '#'
    cases.emplace_back("stray element", stray);
    auto trailing = good;
    trailing.insert(trailing.end(), {0, 0, 0});
    cases.emplace_back("trailing bytes", trailing);
    auto nested = bundleOf(1, {message("/deep", 1)});
    for (int depth = 1; depth < OSC_BUNDLE_DEPTH_LIMIT; ++depth) nested = bundleOf(1, {nested});
    int result = -2;
    ASSERT_EQ(visitedPaths(nested, &result).size(), 1u);  // exactly at the limit
    cases.emplace_back("nested too deeply", bundleOf(1, {nested}));
    auto innerCut = bundleOf(1, {bundleOf(1, {message("/x", 1)})});
    setWord(innerCut, 16 + 4 + 16, 0x100);  // the inner element runs past the inner bundle
    cases.emplace_back("inner element past its bundle", innerCut);
    std::vector<std::vector<uint8_t>> many(OSC_BUNDLE_MESSAGE_LIMIT + 1, message("/m", 1));
    cases.emplace_back("too many messages", bundleOf(1, many));

    for (auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        int visitResult = 0;
        EXPECT_TRUE(visitedPaths(bytes, &visitResult).empty());
        EXPECT_EQ(visitResult, -1);
    }
}

TEST(OscBundle, TimeTagsFollowTheSystemClock) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t nanoseconds = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    const uint64_t tag = OSC_TimeTag_fromUnixNanoseconds(nanoseconds);
    EXPECT_EQ(tag >> 32, static_cast<uint64_t>(now.tv_sec) + 2208988800ull);
    EXPECT_EQ(OSC_TimeTag_toUnixNanoseconds(tag), nanoseconds);
    EXPECT_EQ(OSC_TimeTag_fromUnixNanoseconds(1'500'000'000), (2208988801ull << 32) | 0x80000000u);
}

}  // namespace
