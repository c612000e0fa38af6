// Commands held back because they cannot be carried out now: their
// instance's render is in progress, it is compiling, or an earlier command
// of the same client or for the same instance is waiting. The network
// thread never waits for an instance; it keeps the command as it arrived
// and carries it out later (the router decides and replays). So every
// client's commands take effect in the order it sent them, and every
// instance's in the order they arrived, while other clients and instances
// are served meanwhile.
//
// Network thread only. Counts per client and per instance keep the checks
// of every incoming command constant in time, however much waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

struct CsoundInstance;
struct TCP_Client;

// Per client, at most this many commands or bytes wait; beyond that a
// command is refused with ERROR_INSTANCE_BUSY.
constexpr int32_t WAITING_COMMANDS_MAX_COUNT = 4096;
constexpr int64_t WAITING_COMMANDS_MAX_BYTES = 8 << 20;

struct WaitingCommand {
    TCP_Client* client;
    uint32_t connection;       // the sender's; a later connection in its slot gets nothing
    CsoundInstance* instance;  // the instance it is addressed to, or null
    bool compiles;             // an initialize: it also waits for a free compile thread
    std::vector<uint8_t> frame;
    int64_t scheduledFrame;    // of a scheduled bundle's message, the frame it was due at; -1 otherwise
};

struct WaitingClient {
    uint32_t connection;
    int32_t count;
    int64_t bytes;
};

struct WaitingCommands {
    std::deque<WaitingCommand> commands;
    std::unordered_map<const TCP_Client*, WaitingClient> clients;
    std::unordered_map<const CsoundInstance*, int32_t> instances;
};

// Whether a command of this client, or for this instance (null: none),
// must wait behind one already waiting.
bool WaitingCommands_blocks(const WaitingCommands* waiting, const TCP_Client* client,
                            const CsoundInstance* instance);
bool WaitingCommands_hasInstance(const WaitingCommands* waiting, const CsoundInstance* instance);
// Keeps a copy of the frame at the end. False when the client has too much
// waiting already (or memory fails).
bool WaitingCommands_hold(WaitingCommands* waiting, TCP_Client* client, CsoundInstance* instance, bool compiles,
                          const uint8_t* frame, int32_t size, int64_t scheduledFrame = -1);
// Takes the command at `index` out of the line.
WaitingCommand WaitingCommands_take(WaitingCommands* waiting, size_t index);
// Names the instance a waiting command turned out to be for.
void WaitingCommands_setInstance(WaitingCommands* waiting, size_t index, CsoundInstance* instance);
// The instance is gone: commands that waited for it wait for nothing now
// (carried out in turn, they find no such instance).
void WaitingCommands_forgetInstance(WaitingCommands* waiting, const CsoundInstance* instance);
bool WaitingCommands_isEmpty(const WaitingCommands* waiting);
