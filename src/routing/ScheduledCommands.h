// Bundles stamped for a later time: their messages wait here, ordered by the
// device frame their time tag falls on (and, for one frame, by arrival),
// until the router carries them out in the period before that frame's.
// Network thread only.
//
// Each client may have at most SCHEDULED_COMMANDS_MAX_BUNDLES bundles or
// SCHEDULED_COMMANDS_MAX_BYTES bytes of the server's memory waiting (what
// the kept copies cost in memory, not their size on the wire: a small
// message costs several times its bytes); a bundle beyond either is refused
// whole. A removed instance takes the messages addressed to it along;
// a client whose connection ended has all of its bundles dropped.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

struct TCP_Client;

constexpr int32_t SCHEDULED_COMMANDS_MAX_BUNDLES = 4096;
constexpr int64_t SCHEDULED_COMMANDS_MAX_BYTES = 8 << 20;

// The messages of a bundle that are due at one frame, each as it arrived.
using ScheduledMessages = std::vector<std::vector<uint8_t>>;

// One part of a bundle: a bundle whose nested bundles are due at other
// times than its own has one part per time.
struct ScheduledPart {
    int64_t frame;
    ScheduledMessages messages;
};

struct ScheduledBundle {
    int64_t frame;
    TCP_Client* client;
    uint32_t connection;  // the sender's; a later connection in its slot gets nothing
    int64_t bytes;        // what it holds in memory
    ScheduledMessages messages;
};

struct ScheduledClient {
    uint32_t connection;
    int32_t count;
    int64_t bytes;
};

struct ScheduledCommands {
    std::map<std::pair<int64_t, uint64_t>, ScheduledBundle> bundles;  // by frame, then arrival
    std::unordered_map<const TCP_Client*, ScheduledClient> clients;
    uint64_t arrivals = 0;
};

enum ScheduledAddResult : int {
    SCHEDULED_ADDED = 0,
    SCHEDULED_QUEUE_FULL = 1,  // the client's share is used up (or memory failed)
};

// Keeps every part of one bundle, each for its frame, taking the messages;
// all of them or (queue full) none. Each part counts as a bundle.
ScheduledAddResult ScheduledCommands_add(ScheduledCommands* scheduled, TCP_Client* client,
                                         std::vector<ScheduledPart>* parts);
// What a part costs its client's share: the memory its copies hold.
int64_t ScheduledCommands_charge(const ScheduledMessages& messages);
bool ScheduledCommands_isEmpty(const ScheduledCommands* scheduled);
// The frame of the earliest bundle; only when not empty.
int64_t ScheduledCommands_earliestFrame(const ScheduledCommands* scheduled);
ScheduledBundle ScheduledCommands_takeEarliest(ScheduledCommands* scheduled);
// Drops every message addressed to the instance of this name ("/name/...");
// a bundle left with none goes. Returns the messages dropped.
int32_t ScheduledCommands_dropInstance(ScheduledCommands* scheduled, const char* name);
// Drops the bundles of every client for which `isLive(client, connection)`
// is false. Returns the bundles dropped.
int32_t ScheduledCommands_dropGone(ScheduledCommands* scheduled, bool (*isLive)(const TCP_Client*, uint32_t));
// Bundles waiting for this client's current connection.
int32_t ScheduledCommands_count(const ScheduledCommands* scheduled, const TCP_Client* client);
