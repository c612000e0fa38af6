// OSC 1.0 bundles as they arrive in a frame: "#bundle\0", a 64-bit time tag
// (seconds since 1900 in the high 32 bits, the binary fraction of a second in
// the low 32; 1 means "at once"), then elements, each a 32-bit big-endian size
// and that many bytes holding a message or, nested, another bundle.
//
// The whole bundle is checked before anything in it is used: every size is a
// positive multiple of four that stays inside its enclosing bundle, every
// element starts like a message ('/') or a bundle, nesting is bounded and so
// is the number of messages. A bundle that breaks any rule is refused whole,
// so no part of it is ever carried out. The bytes are only read, never turned.
//
// A nested bundle's messages are due at its own time tag, or at its
// enclosing bundle's when its own is earlier ("immediately" included):
// OSC 1.0 has a nested time tag never earlier than its enclosing one, and a
// sender that breaks that rule gets nothing played early.
#pragma once

#include <cstdint>

constexpr uint64_t OSC_TIME_TAG_IMMEDIATELY = 1;
constexpr int32_t OSC_BUNDLE_HEADER_SIZE = 16;  // "#bundle\0" and the time tag
constexpr int32_t OSC_BUNDLE_DEPTH_LIMIT = 8;    // bundles within bundles, the outer one counted
constexpr int32_t OSC_BUNDLE_MESSAGE_LIMIT = 4096;

// Whether the packet starts as a bundle does (it may still be malformed).
bool OSC_Bundle_isBundle(const uint8_t* packet, int32_t size);

// One message of a checked bundle: its bytes inside the packet, and the
// time tag it is due at (its bundle's, as above).
using OSC_BundleVisitor = void (*)(const uint8_t* message, int32_t size, uint64_t timeTag, void* userData);

struct OSC_BundleLayout {
    uint64_t timeTag;      // the outer bundle's
    int32_t messageCount;  // in all, nested ones included
    int32_t depth;         // 1 for a bundle without nested bundles
};

// Checks the packet. 0 with the layout filled, or -1 after one printed line
// saying what is wrong.
int OSC_Bundle_check(const uint8_t* packet, int32_t size, OSC_BundleLayout* layout);
// Calls `visit` for every message of a bundle OSC_Bundle_check accepted, in
// the order they stand; -1 (nothing visited) when the packet is not accepted.
int OSC_Bundle_forEachMessage(const uint8_t* packet, int32_t size, OSC_BundleVisitor visit, void* userData);

// Time tags and the system's real-time clock (seconds since 1970, as
// CLOCK_REALTIME counts them).
uint64_t OSC_TimeTag_fromUnixNanoseconds(int64_t nanoseconds);
int64_t OSC_TimeTag_toUnixNanoseconds(uint64_t timeTag);
