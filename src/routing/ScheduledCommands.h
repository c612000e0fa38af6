// Bundles stamped for a later time: their messages wait here, ordered by the
// device frame their time tag falls on (and, for one frame, by arrival),
// until the router carries them out in the period before that frame's.
// Network thread only.
//
// Each client may have at most SCHEDULED_COMMANDS_MAX_BUNDLES bundles or
// SCHEDULED_COMMANDS_MAX_BYTES bytes waiting; a bundle beyond either is
// refused whole. A removed instance takes the messages addressed to it along;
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

struct ScheduledBundle {
    int64_t frame;
    TCP_Client* client;
    uint32_t connection;  // the sender's; a later connection in its slot gets nothing
    int64_t bytes;
    std::vector<std::vector<uint8_t>> messages;  // each as it arrived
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
    SCHEDULED_MALFORMED = 2,   // not a bundle OSC_Bundle_check accepts
};

// Keeps a copy of every message of the bundle for `frame`.
ScheduledAddResult ScheduledCommands_add(ScheduledCommands* scheduled, TCP_Client* client, int64_t frame,
                                         const uint8_t* bundle, int32_t size);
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
