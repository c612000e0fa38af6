/*
 * Holds timed bundles in one ordered map until their frame comes and accounts for the memory each
 * client has waiting. Adding prices the parts, checks the client's share and then moves the
 * messages into the map; taking or dropping a bundle goes through uncount, which gives the price
 * back. The map and the client records therefore have to change together. A sender is known by
 * pointer plus connection number, because a later connection can have the same pointer.
 */
#include "routing/ScheduledCommands.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "net/TCP_Client.h"

namespace {

// Reads the bundle, so it has to run before the map entry is erased, or on a bundle already moved
// out. A record with another connection number belongs to a different connection, whose totals
// must stay as they are.
void uncount(ScheduledCommands* scheduled, const ScheduledBundle& bundle) {
    auto found = scheduled->clients.find(bundle.client);
    if (found == scheduled->clients.end() || found->second.connection != bundle.connection) return;
    found->second.count -= 1;
    found->second.bytes -= bundle.bytes;
    if (found->second.count <= 0) scheduled->clients.erase(found);
}

// Whether the message's address starts with "/name/" (or is "/name").
bool addressedTo(const std::vector<uint8_t>& message, std::string_view name) {
    // The address ends at the first zero byte; strnlen keeps the scan inside a message that has
    // none.
    const auto* path = reinterpret_cast<const char*>(message.data());
    const size_t length = strnlen(path, message.size());
    const std::string_view address(path, length);
    if (address.size() < name.size() + 1 || address[0] != '/' || address.substr(1, name.size()) != name) return false;
    // The name must fill the whole path word: for "syn", "/syn" and "/syn/play" match, while
    // "/synth/play" has a 't' at index 4 and does not.
    return address.size() == name.size() + 1 || address[name.size() + 1] == '/';
}

}  // namespace

namespace {

// A heap block as the C library's allocator hands it out: the request and
// a word of bookkeeping, rounded up to 16 bytes, 32 at least.
int64_t heapBlock(size_t bytes) { return std::max<int64_t>(32, static_cast<int64_t>((bytes + 8 + 15) / 16 * 16)); }

// A node of the ordered map: the stored pair after the tree's own links
// (a colour and three pointers), and an allowance for what the allocator
// keeps around the blocks it hands out (measured: 48 bytes a bundle).
const int64_t MAP_NODE_BYTES =
    heapBlock(sizeof(std::pair<const std::pair<int64_t, uint64_t>, ScheduledBundle>) + 32) + 64;

}  // namespace

int64_t ScheduledCommands_charge(const ScheduledMessages& messages) {
    // Capacity is priced rather than size, since that is what was allocated. heapBlock counts a
    // 24-byte request as 32 and a 25-byte one as 48.
    int64_t bytes = MAP_NODE_BYTES + heapBlock(messages.capacity() * sizeof(std::vector<uint8_t>));
    for (const std::vector<uint8_t>& message : messages) bytes += heapBlock(message.capacity());
    return bytes;
}

ScheduledAddResult ScheduledCommands_add(ScheduledCommands* scheduled, TCP_Client* client,
                                         std::vector<ScheduledPart>* parts) {
    const uint32_t connection = TCP_Client_connection(client);
    std::vector<int64_t> charges;
    int64_t total = 0;
    try {
        for (const ScheduledPart& part : *parts) {
            charges.push_back(ScheduledCommands_charge(part.messages));
            total += charges.back();
        }
        ScheduledClient& counts = scheduled->clients[client];
        // Starts the totals afresh for a new connection, so what an earlier one left waiting does
        // not use up its share.
        if (counts.connection != connection || counts.count == 0) counts = ScheduledClient{connection, 0, 0};
        const auto partCount = static_cast<int64_t>(parts->size());
        // Tested for all parts together before the first is stored: with 4095 bundles waiting, one
        // part still fits and two are refused.
        if (counts.count + partCount > SCHEDULED_COMMANDS_MAX_BUNDLES || counts.bytes + total > SCHEDULED_COMMANDS_MAX_BYTES) {
            if (counts.count == 0) scheduled->clients.erase(client);
            return SCHEDULED_QUEUE_FULL;
        }
        for (size_t index = 0; index < parts->size(); ++index) {
            ScheduledPart& part = (*parts)[index];
            // The arrival number makes the key unique and breaks ties: frames 480, 960, 480 leave
            // as first, third, second. Moving the messages keeps their buffers, so the price stays
            // right.
            scheduled->bundles.emplace(std::make_pair(part.frame, scheduled->arrivals++),
                                       ScheduledBundle{part.frame, client, connection, charges[index],
                                                       std::move(part.messages)});
            counts.count += 1;
            counts.bytes += charges[index];
        }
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
    // The map must not be empty here; begin() would have nothing to move from.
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
        // A bundle that keeps some messages also keeps its full price until it leaves the map.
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
    // Looks at the client records first, so the bundles are not walked when every recorded
    // connection is live.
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
