#include "routing/ScheduledCommands.h"

#include <cstring>
#include <new>
#include <string_view>

#include "net/TCP_Client.h"
#include "osc/OSC_Bundle.h"

namespace {

void uncount(ScheduledCommands* scheduled, const ScheduledBundle& bundle) {
    auto found = scheduled->clients.find(bundle.client);
    if (found == scheduled->clients.end() || found->second.connection != bundle.connection) return;
    found->second.count -= 1;
    found->second.bytes -= bundle.bytes;
    if (found->second.count <= 0) scheduled->clients.erase(found);
}

struct Collected {
    std::vector<std::vector<uint8_t>>* messages;
    bool failed;
};

void collect(const uint8_t* message, int32_t size, void* userData) {
    auto* collected = static_cast<Collected*>(userData);
    if (collected->failed) return;
    try {
        collected->messages->emplace_back(message, message + size);
    } catch (const std::bad_alloc&) {
        collected->failed = true;
    }
}

// Whether the message's address starts with "/name/" (or is "/name").
bool addressedTo(const std::vector<uint8_t>& message, std::string_view name) {
    const auto* path = reinterpret_cast<const char*>(message.data());
    const size_t length = strnlen(path, message.size());
    const std::string_view address(path, length);
    if (address.size() < name.size() + 1 || address[0] != '/' || address.substr(1, name.size()) != name) return false;
    return address.size() == name.size() + 1 || address[name.size() + 1] == '/';
}

}  // namespace

ScheduledAddResult ScheduledCommands_add(ScheduledCommands* scheduled, TCP_Client* client, int64_t frame,
                                         const uint8_t* bundle, int32_t size) {
    const uint32_t connection = TCP_Client_connection(client);
    try {
        ScheduledClient& counts = scheduled->clients[client];
        if (counts.connection != connection || counts.count == 0) counts = ScheduledClient{connection, 0, 0};
        if (counts.count >= SCHEDULED_COMMANDS_MAX_BUNDLES || counts.bytes + size > SCHEDULED_COMMANDS_MAX_BYTES) {
            if (counts.count == 0) scheduled->clients.erase(client);
            return SCHEDULED_QUEUE_FULL;
        }
        ScheduledBundle entry{frame, client, connection, size, {}};
        Collected collected{&entry.messages, false};
        if (OSC_Bundle_forEachMessage(bundle, size, collect, &collected) != 0) {
            if (counts.count == 0) scheduled->clients.erase(client);
            return SCHEDULED_MALFORMED;
        }
        if (collected.failed) {
            if (counts.count == 0) scheduled->clients.erase(client);
            return SCHEDULED_QUEUE_FULL;
        }
        scheduled->bundles.emplace(std::make_pair(frame, scheduled->arrivals++), std::move(entry));
        counts.count += 1;
        counts.bytes += size;
    } catch (const std::bad_alloc&) {
        return SCHEDULED_QUEUE_FULL;
    }
    return SCHEDULED_ADDED;
}

bool ScheduledCommands_isEmpty(const ScheduledCommands* scheduled) { return scheduled->bundles.empty(); }

int64_t ScheduledCommands_earliestFrame(const ScheduledCommands* scheduled) {
    return scheduled->bundles.begin()->first.first;
}

ScheduledBundle ScheduledCommands_takeEarliest(ScheduledCommands* scheduled) {
    auto first = scheduled->bundles.begin();
    ScheduledBundle bundle = std::move(first->second);
    scheduled->bundles.erase(first);
    uncount(scheduled, bundle);
    return bundle;
}

int32_t ScheduledCommands_dropInstance(ScheduledCommands* scheduled, const char* name) {
    const std::string_view instance(name);
    int32_t dropped = 0;
    for (auto entry = scheduled->bundles.begin(); entry != scheduled->bundles.end();) {
        auto& messages = entry->second.messages;
        const size_t before = messages.size();
        std::erase_if(messages, [instance](const std::vector<uint8_t>& message) { return addressedTo(message, instance); });
        dropped += static_cast<int32_t>(before - messages.size());
        if (messages.empty()) {
            uncount(scheduled, entry->second);
            entry = scheduled->bundles.erase(entry);
        } else {
            ++entry;
        }
    }
    return dropped;
}

int32_t ScheduledCommands_dropGone(ScheduledCommands* scheduled, bool (*isLive)(const TCP_Client*, uint32_t)) {
    bool anyGone = false;
    for (const auto& [client, counts] : scheduled->clients) anyGone = anyGone || !isLive(client, counts.connection);
    if (!anyGone) return 0;
    int32_t dropped = 0;
    for (auto entry = scheduled->bundles.begin(); entry != scheduled->bundles.end();) {
        if (isLive(entry->second.client, entry->second.connection)) {
            ++entry;
            continue;
        }
        uncount(scheduled, entry->second);
        entry = scheduled->bundles.erase(entry);
        ++dropped;
    }
    return dropped;
}

int32_t ScheduledCommands_count(const ScheduledCommands* scheduled, const TCP_Client* client) {
    const auto found = scheduled->clients.find(client);
    if (found == scheduled->clients.end() || found->second.connection != TCP_Client_connection(client)) return 0;
    return found->second.count;
}
