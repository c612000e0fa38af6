#include "routing/WaitingCommands.h"

#include <new>

#include "net/TCP_Client.h"

bool WaitingCommands_blocks(const WaitingCommands* waiting, const TCP_Client* client,
                            const CsoundInstance* instance) {
    for (const WaitingCommand& command : waiting->commands) {
        if (command.client == client && command.connection == TCP_Client_connection(client)) return true;
        if (instance != nullptr && command.instance == instance) return true;
    }
    return false;
}

bool WaitingCommands_hasInstance(const WaitingCommands* waiting, const CsoundInstance* instance) {
    for (const WaitingCommand& command : waiting->commands) {
        if (command.instance == instance) return true;
    }
    return false;
}

bool WaitingCommands_hold(WaitingCommands* waiting, TCP_Client* client, CsoundInstance* instance,
                          const uint8_t* frame, int32_t size) {
    if (frame == nullptr || size <= 0) return false;
    const uint32_t connection = TCP_Client_connection(client);
    int32_t count = 0;
    int64_t bytes = 0;
    for (const WaitingCommand& command : waiting->commands) {
        if (command.client != client || command.connection != connection) continue;
        ++count;
        bytes += static_cast<int64_t>(command.frame.size());
    }
    if (count >= WAITING_COMMANDS_MAX_COUNT || bytes + size > WAITING_COMMANDS_MAX_BYTES) return false;
    try {
        waiting->commands.push_back(WaitingCommand{client, connection, instance, std::vector<uint8_t>(frame, frame + size)});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void WaitingCommands_forgetInstance(WaitingCommands* waiting, const CsoundInstance* instance) {
    for (WaitingCommand& command : waiting->commands) {
        if (command.instance == instance) command.instance = nullptr;
    }
}

bool WaitingCommands_isEmpty(const WaitingCommands* waiting) { return waiting->commands.empty(); }
