/*
 * Keeps client commands that must wait, in arrival order, together with running counts per client
 * and per instance. Holding a command copies its frame and raises both counts; taking one out
 * lowers them again. The blocking test reads only these counts, so it never walks the list, and
 * each change to the list has to be matched in them.
 */
#include "routing/WaitingCommands.h"

#include <new>

#include "net/TCP_Client.h"

namespace {

// An entry exists only while its count is above zero, since WaitingCommands_hasInstance tests
// presence alone. Going from 1 by -1 erases it; a decrease without an entry does nothing.
void countInstance(WaitingCommands* waiting, const CsoundInstance* instance, int32_t change) {
    if (instance == nullptr) return;
    auto found = waiting->instances.find(instance);
    if (found == waiting->instances.end()) {
        if (change > 0) waiting->instances.emplace(instance, change);
        return;
    }
    found->second += change;
    if (found->second <= 0) waiting->instances.erase(found);
}

void countClient(WaitingCommands* waiting, const WaitingCommand& command, int32_t change) {
    auto found = waiting->clients.find(command.client);
    // The entry may belong to another connection under the same pointer; its counts are then left
    // alone.
    if (found == waiting->clients.end() || found->second.connection != command.connection) return;
    found->second.count += change;
    found->second.bytes += change * static_cast<int64_t>(command.frame.size());
    if (found->second.count <= 0) waiting->clients.erase(found);
}

}  // namespace

bool WaitingCommands_blocks(const WaitingCommands* waiting, const TCP_Client* client,
                            const CsoundInstance* instance) {
    const auto found = waiting->clients.find(client);
    // One held command blocks its client's later ones, whichever instance they address.
    if (found != waiting->clients.end() && found->second.connection == TCP_Client_connection(client)) return true;
    return instance != nullptr && WaitingCommands_hasInstance(waiting, instance);
}

bool WaitingCommands_hasInstance(const WaitingCommands* waiting, const CsoundInstance* instance) {
    return waiting->instances.find(instance) != waiting->instances.end();
}

bool WaitingCommands_hold(WaitingCommands* waiting, TCP_Client* client, CsoundInstance* instance, bool compiles,
                          const uint8_t* frame, int32_t size, int64_t scheduledFrame) {
    if (frame == nullptr || size <= 0) return false;
    const uint32_t connection = TCP_Client_connection(client);
    try {
        WaitingClient& counts = waiting->clients[client];
        // Counts left from another connection under this pointer must not use up the new one's
        // limits.
        if (counts.connection != connection) counts = WaitingClient{connection, 0, 0};
        if (counts.count >= WAITING_COMMANDS_MAX_COUNT || counts.bytes + size > WAITING_COMMANDS_MAX_BYTES) {
            // The lookup above may have just created this entry; left at zero, it would make
            // WaitingCommands_blocks report a client with nothing held.
            if (counts.count == 0) waiting->clients.erase(client);
            return false;
        }
        waiting->commands.push_back(
            WaitingCommand{client, connection, instance, compiles, std::vector<uint8_t>(frame, frame + size),
                           scheduledFrame});
        counts.count += 1;
        counts.bytes += size;
        countInstance(waiting, instance, 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

WaitingCommand WaitingCommands_take(WaitingCommands* waiting, size_t index) {
    WaitingCommand command = std::move(waiting->commands[index]);
    waiting->commands.erase(waiting->commands.begin() + static_cast<std::ptrdiff_t>(index));
    // Counted from the moved-out command, which now owns the frame whose size is subtracted. The
    // index must be below the number of held commands.
    countClient(waiting, command, -1);
    countInstance(waiting, command.instance, -1);
    return command;
}

void WaitingCommands_setInstance(WaitingCommands* waiting, size_t index, CsoundInstance* instance) {
    WaitingCommand& command = waiting->commands[index];
    countInstance(waiting, command.instance, -1);
    command.instance = instance;
    countInstance(waiting, instance, 1);
}

void WaitingCommands_forgetInstance(WaitingCommands* waiting, const CsoundInstance* instance) {
    for (WaitingCommand& command : waiting->commands) {
        // The commands stay held and still block their client; with a null instance, a later take
        // skips the instance count erased below.
        if (command.instance == instance) command.instance = nullptr;
    }
    waiting->instances.erase(instance);
}

bool WaitingCommands_isEmpty(const WaitingCommands* waiting) { return waiting->commands.empty(); }
