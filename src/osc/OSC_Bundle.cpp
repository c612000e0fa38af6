/*
 * Checks OSC bundles, walks their messages and converts time tags to and from Unix nanoseconds.
 * walkBundle does both the checking and the visiting, recursing into nested bundles with one Walk
 * record. OSC_Bundle_forEachMessage walks twice, first through OSC_Bundle_check without a visitor,
 * so that no message is visited when a later part of the packet proves malformed.
 */
#include "osc/OSC_Bundle.h"

#include <algorithm>
#include <cstring>

#include "support/RealtimeLog.h"

namespace {

constexpr char BUNDLE_MARK[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
// Seconds from 1900 (the time tag's era) to 1970 (the system clock's).
constexpr int64_t NTP_UNIX_OFFSET_SECONDS = 2208988800LL;
constexpr int64_t NANOSECONDS_PER_SECOND = 1'000'000'000;

// Most significant byte first. Each byte is widened before its shift, since 0x80 or more would
// otherwise be shifted into the sign of an int.
uint32_t readWord(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

uint64_t readDoubleWord(const uint8_t* bytes) {
    return static_cast<uint64_t>(readWord(bytes)) << 32 | readWord(bytes + 4);
}

// Shared by all levels of nesting, so `messages` counts the whole packet against the limit, not
// one bundle.
struct Walk {
    OSC_BundleVisitor visit;  // null while only checking
    void* userData;
    int32_t messages;
    int32_t deepest;
    const char* fault;
};

// One bundle of `size` bytes at `bundle`, its size already known to lie
// inside the packet, inside a bundle due at `enclosingTag` (0 for the
// outermost). Reads nothing outside [bundle, bundle + size).
bool walkBundle(const uint8_t* bundle, int32_t size, int32_t depth, uint64_t enclosingTag, Walk* walk) {
    if (depth > OSC_BUNDLE_DEPTH_LIMIT) {
        walk->fault = "nested too deeply";
        return false;
    }
    if (size < OSC_BUNDLE_HEADER_SIZE || std::memcmp(bundle, BUNDLE_MARK, sizeof BUNDLE_MARK) != 0) {
        walk->fault = "no bundle header";
        return false;
    }
    if (depth > walk->deepest) walk->deepest = depth;
    // Tags order as numbers, "immediately" (1) before every moment.
    const uint64_t dueTag = std::max(readDoubleWord(bundle + sizeof BUNDLE_MARK), enclosingTag);
    int32_t offset = OSC_BUNDLE_HEADER_SIZE;
    while (offset < size) {
        if (size - offset < 4) {
            walk->fault = "element size cut off";
            return false;
        }
        const uint32_t length = readWord(bundle + offset);
        offset += 4;
        // Compared unsigned, so a huge length cannot pass and turn negative in the cast below.
        // With size 32 and offset 20, a length of 12 just fits and 16 does not. Refusing 0 also
        // keeps element[0] readable.
        if (length == 0 || length % 4 != 0 || length > static_cast<uint32_t>(size - offset)) {
            walk->fault = "element size out of bounds";
            return false;
        }
        const uint8_t* element = bundle + offset;
        const auto elementSize = static_cast<int32_t>(length);
        if (element[0] == '/') {
            if (++walk->messages > OSC_BUNDLE_MESSAGE_LIMIT) {
                walk->fault = "too many messages";
                return false;
            }
            if (walk->visit != nullptr) walk->visit(element, elementSize, dueTag, walk->userData);
        } else if (element[0] == '#') {
            // An inner bundle is never due before its outer one: tag 50 inside 100 becomes 100,
            // while 200 stays 200.
            if (!walkBundle(element, elementSize, depth + 1, dueTag, walk)) return false;
        } else {
            walk->fault = "element is neither a message nor a bundle";
            return false;
        }
        offset += elementSize;
    }
    return true;
}

}  // namespace

// Looks at the mark alone; the contents may still fail OSC_Bundle_check.
bool OSC_Bundle_isBundle(const uint8_t* packet, int32_t size) {
    return packet != nullptr && size >= static_cast<int32_t>(sizeof BUNDLE_MARK) &&
           std::memcmp(packet, BUNDLE_MARK, sizeof BUNDLE_MARK) == 0;
}

int OSC_Bundle_check(const uint8_t* packet, int32_t size, OSC_BundleLayout* layout) {
    Walk walk{nullptr, nullptr, 0, 0, "empty packet"};
    if (packet == nullptr || size <= 0 || size % 4 != 0) {
        if (packet != nullptr && size > 0) walk.fault = "size not a multiple of 4";
        RealtimeLog_print("OSC_Bundle: malformed bundle dropped (%s)\n", walk.fault);
        return -1;
    }
    if (!walkBundle(packet, size, 1, 0, &walk)) {
        RealtimeLog_print("OSC_Bundle: malformed bundle dropped (%s)\n", walk.fault);
        return -1;
    }
    // Filled only on success; `timeTag` is the outermost bundle's own, and `depth` is 1 without
    // nesting.
    if (layout != nullptr) {
        layout->timeTag = readDoubleWord(packet + sizeof BUNDLE_MARK);
        layout->messageCount = walk.messages;
        layout->depth = walk.deepest;
    }
    return 0;
}

int OSC_Bundle_forEachMessage(const uint8_t* packet, int32_t size, OSC_BundleVisitor visit, void* userData) {
    if (OSC_Bundle_check(packet, size, nullptr) != 0) return -1;
    // The same bytes have just passed, so the result is not looked at. The visitor must not change
    // the packet, whose sizes are read again here.
    Walk walk{visit, userData, 0, 0, nullptr};
    walkBundle(packet, size, 1, 0, &walk);
    return 0;
}

uint64_t OSC_TimeTag_fromUnixNanoseconds(int64_t nanoseconds) {
    const int64_t seconds = nanoseconds / NANOSECONDS_PER_SECOND;
    const int64_t rest = nanoseconds % NANOSECONDS_PER_SECOND;
    // A rest of at most 999999999 is below 2^30, so the shift fits in 64 bits. The division rounds
    // down: 1 nanosecond gives 4, from about 4.29.
    const auto fraction = (static_cast<uint64_t>(rest) << 32) / NANOSECONDS_PER_SECOND;
    return static_cast<uint64_t>(seconds + NTP_UNIX_OFFSET_SECONDS) << 32 | fraction;
}

// A fraction of 4 comes back as 1 nanosecond: 4 * 10^9 plus 2^31 is about 6.15 * 10^9, and
// dividing by 2^32 leaves 1. Without the added half it would be 0.
int64_t OSC_TimeTag_toUnixNanoseconds(uint64_t timeTag) {
    const auto seconds = static_cast<int64_t>(timeTag >> 32) - NTP_UNIX_OFFSET_SECONDS;
    const uint64_t fraction = timeTag & 0xFFFFFFFFu;
    // Rounded to the nearest nanosecond, so that a tag made from a time gives it back.
    const auto nanoseconds = static_cast<int64_t>((fraction * NANOSECONDS_PER_SECOND + (1ull << 31)) >> 32);
    return seconds * NANOSECONDS_PER_SECOND + nanoseconds;
}
