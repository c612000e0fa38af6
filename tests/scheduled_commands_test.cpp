// What a client's waiting bundles cost: the queue charges each client what
// its kept copies hold in the server's memory, measured here against the
// allocator itself, so that many tiny messages cannot hold several times
// the share their wire size suggests.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <vector>

#include "net/TCP_Client.h"
#include "routing/ScheduledCommands.h"

// A sanitizer's allocator replaces the C library's: it counts for itself.
// (GCC ships no header that declares its counter.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALLOCATED_BYTES_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ALLOCATED_BYTES_FROM_SANITIZER 1
#endif
#endif
#ifdef ALLOCATED_BYTES_FROM_SANITIZER
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// Bytes handed out by the allocator right now.
int64_t allocatedBytes() {
#ifdef ALLOCATED_BYTES_FROM_SANITIZER
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}

// The smallest message there is: "/a", no arguments (8 bytes on the wire).
ScheduledMessages tinyMessages(int32_t count) {
    ScheduledMessages messages;
    for (int32_t k = 0; k < count; ++k) messages.push_back({'/', 'a', 0, 0, ',', 0, 0, 0});
    return messages;
}

void addTinyBundles(ScheduledCommands* scheduled, TCP_Client* client, int32_t count, int64_t* charged) {
    for (int32_t bundle = 0; bundle < count; ++bundle) {
        std::vector<ScheduledPart> parts;
        parts.push_back(ScheduledPart{1000 + bundle, tinyMessages(500)});
        *charged += ScheduledCommands_charge(parts.back().messages);
        ASSERT_EQ(ScheduledCommands_add(scheduled, client, &parts), SCHEDULED_ADDED);
    }
}

// Measured per bundle, between two fillings: what is made once (the
// client's own entry) is not a bundle's cost.
TEST(ScheduledCommands, ChargesWhatTheKeptCopiesHoldInMemory) {
    TCP_Client* client = TCP_Client_init(nullptr);
    ASSERT_NE(client, nullptr);
    ScheduledCommands scheduled;
    int64_t charged = 0;
    addTinyBundles(&scheduled, client, 8, &charged);
    const int64_t chargedBefore = charged;
    const int64_t before = allocatedBytes();
    addTinyBundles(&scheduled, client, 64, &charged);
    const int64_t held = allocatedBytes() - before;
    const int64_t chargedForThem = charged - chargedBefore;
    const int64_t wireBytes = 64 * 500 * (8 + 4);
    EXPECT_GE(chargedForThem, held) << "the queue holds more than it charges";
    EXPECT_GT(chargedForThem, 3 * wireBytes) << "tiny messages cost several times their wire size";
    // The share is counted in those terms: a client that filled it with tiny
    // messages is refused long before its wire bytes reach the limit.
    int32_t accepted = 0;
    for (;; ++accepted) {
        std::vector<ScheduledPart> parts;
        parts.push_back(ScheduledPart{5000 + accepted, tinyMessages(4000)});
        if (ScheduledCommands_add(&scheduled, client, &parts) != SCHEDULED_ADDED) break;
    }
    EXPECT_LT(static_cast<int64_t>(accepted) * 4000 * 12, SCHEDULED_COMMANDS_MAX_BYTES / 3);
    while (!ScheduledCommands_isEmpty(&scheduled)) ScheduledCommands_takeEarliest(&scheduled);
    TCP_Client_destroy(client);
}

}  // namespace
