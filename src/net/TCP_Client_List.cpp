/*
 * Keeps a linked list of memberships and sends one serialized frame to the connections behind
 * them. Each node remembers the connection number its client slot had when it was added; when the
 * slot's number changes, the node is stale and is passed over by sends until it is removed.
 * Senders and removals hold frameMutex, which also protects the shared message and frame buffers.
 * An add links its finished node at the tail with a release store, matched by the acquire loads of
 * the walkers.
 */
#include "net/TCP_Client_List.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "net/ClientNotifications.h"
#include "net/TCP_Client.h"
#include "osc/OSC_Message.h"
#include "support/RealtimeLog.h"

namespace {

constexpr auto ACQUIRE = std::memory_order_acquire;
constexpr auto RELEASE = std::memory_order_release;

// A slot is reused, so the client pointer alone proves nothing. A node that recorded connection 7
// is stale once the close makes it 8, and stays so when the next peer makes it 9.
bool isCurrent(const TCP_Client_ListNode* node) {
    return TCP_Client_socket(node->client) > 0 && TCP_Client_connection(node->client) == node->connection;
}

// Frees a detached node, releasing the client only for a membership of its
// current connection: a stale node must never end a later connection.
void releaseNode(TCP_Client_ListNode* node) {
    if (TCP_Client_connection(node->client) == node->connection) TCP_Client_release(node->client);
    delete node;
}

// Builds `address` with the two floats into the list's notification message
// and serializes it into the list's frame. The frame's length, or -1.
int32_t buildNotificationLocked(TCP_Client_List* list, const char* address, double currentBeat,
                                double elapsedBeats)
    TS_REQUIRES(list->frameMutex) {
    OSC_Message* message = list->notificationMessage;
    OSC_Message_reset(message);
    OSC_Message_setPath(message, address);
    // The wire carries float32: the sums are kept in double, only what goes
    // out is rounded.
    OSC_Message_addFloatArgument(message, static_cast<float>(currentBeat));
    OSC_Message_addFloatArgument(message, static_cast<float>(elapsedBeats));
    return OSC_Message_serializeInto(message, list->frame, TCP_CLIENT_BACKLOG_CAPACITY);
}

}  // namespace

TCP_Client_List* TCP_Client_List_init() {
    auto* list = new (std::nothrow) TCP_Client_List{};
    if (list == nullptr) {
        RealtimeLog_print("%s\n", "TCP_Client_List: out of memory");
        return nullptr;
    }
    list->notificationMessage = OSC_Message_init();
    list->frame = new (std::nothrow) uint8_t[TCP_CLIENT_BACKLOG_CAPACITY];
    if (list->notificationMessage == nullptr || list->frame == nullptr) {
        RealtimeLog_print("%s\n", "TCP_Client_List: out of memory");
        // Copes with a half-built list: a null message is skipped and delete[] accepts null.
        TCP_Client_List_destroy(list);
        return nullptr;
    }
    return list;
}

void TCP_Client_List_destroy(TCP_Client_List* list) {
    if (list == nullptr) return;
    TCP_Client_List_removeAll(list);
    if (list->notificationMessage != nullptr) OSC_Message_destroy(list->notificationMessage);
    delete[] list->frame;
    delete list;
}

int TCP_Client_List_clientExists(const TCP_Client_List* list, const TCP_Client* client) {
    for (auto* node = list->head.load(ACQUIRE); node != nullptr; node = node->next.load(ACQUIRE)) {
        if (node->client == client && node->connection == TCP_Client_connection(client)) return 1;
    }
    return 0;
}

int TCP_Client_List_count(const TCP_Client_List* list) {
    int count = 0;
    for (auto* node = list->head.load(ACQUIRE); node != nullptr; node = node->next.load(ACQUIRE)) {
        if (node->connection == TCP_Client_connection(node->client)) ++count;
    }
    return count;
}

// Does not look for an existing membership: adding a client twice makes two nodes with a reference
// each, and TCP_Client_List_remove takes both out.
int TCP_Client_List_add(TCP_Client_List* list, TCP_Client* client) {
    auto* node = new (std::nothrow) TCP_Client_ListNode{
        // The last notification starts at 0.0 beats, so the first one is due as soon as the
        // elapsed beats exceed the interval.
        client, TCP_Client_connection(client), nullptr, 0.0,
        ClientNotifications_timeRegistration(TCP_Client_notifications(client))};
    if (node == nullptr) {
        RealtimeLog_print("%s\n", "TCP_Client_List: out of memory");
        return -1;
    }
    // The reference is taken before the node becomes visible, so a linked node has its count
    // behind it.
    TCP_Client_retain(client);
    std::atomic<TCP_Client_ListNode*>* link = &list->head;
    // Walks the links rather than the nodes: link ends at the null pointer to fill, be it the head
    // of an empty list or the last node's next.
    for (auto* last = link->load(ACQUIRE); last != nullptr; last = link->load(ACQUIRE)) link = &last->next;
    link->store(node, RELEASE);  // the node is complete before any walker can see it
    return 0;
}

// Senders walk the list holding the frame mutex: nodes are unlinked and
// freed under it too, so a sender on another thread (a render, a compile)
// never follows a freed node.
int TCP_Client_List_remove(TCP_Client_List* list, TCP_Client* client) {
    MutexHold hold(list->frameMutex);
    int removed = 0;
    std::atomic<TCP_Client_ListNode*>* link = &list->head;
    while (auto* node = link->load(ACQUIRE)) {
        if (node->client != client) {
            link = &node->next;
            continue;
        }
        // link stays put, as it now leads to the following node, which is examined next. Stale
        // nodes of this client are removed and counted too.
        link->store(node->next.load(ACQUIRE), RELEASE);
        releaseNode(node);
        ++removed;
    }
    return removed;
}

int TCP_Client_List_removeAll(TCP_Client_List* list) {
    MutexHold hold(list->frameMutex);
    int removed = 0;
    // The whole chain is detached first, so a walker starting from now on finds an empty list
    // while the nodes are freed.
    auto* node = list->head.exchange(nullptr);
    while (node != nullptr) {
        auto* next = node->next.load(ACQUIRE);
        releaseNode(node);
        node = next;
        ++removed;
    }
    return removed;
}

int TCP_Client_List_sendMessage(TCP_Client_List* list, const OSC_Message* message) {
    MutexHold hold(list->frameMutex);
    // Serialized once; each client gets the same bytes.
    const int32_t length = OSC_Message_serializeInto(message, list->frame, TCP_CLIENT_BACKLOG_CAPACITY);
    if (length < 0) {
        RealtimeLog_printLimited(&list->oversizeReports, "TCP_Client_List: message of %d bytes too large to send",
                                 OSC_Message_size(message));
        return -1;
    }
    int result = 0;
    for (auto* node = list->head.load(ACQUIRE); node != nullptr; node = node->next.load(ACQUIRE)) {
        errno = 0;
        if (!isCurrent(node)) continue;
        // A result of -2 means that the connection ended after the check above, which is not a
        // failure. After -1 the loop still goes on to the remaining clients.
        if (TCP_Client_sendFrameToConnection(node->client, node->connection, list->frame, length) != -1) continue;
        TCP_Client_reportSendFailure(node->client, errno);
        result = -1;
    }
    return result;
}

void TCP_Client_List_sendTimeNotifications(TCP_Client_List* list, double currentBeat, double elapsedBeats) {
    MutexHold hold(list->frameMutex);
    int32_t length = 0;  // built once, for the first client that is due
    for (auto* node = list->head.load(ACQUIRE); node != nullptr; node = node->next.load(ACQUIRE)) {
        if (!isCurrent(node)) continue;
        ClientNotifications* notifications = TCP_Client_notifications(node->client);
        if (!ClientNotifications_isNotificationRegistered(notifications, NOTIFICATION_TIME)) continue;
        const uint32_t registration = ClientNotifications_timeRegistration(notifications);
        // The client has registered again since this node last looked. If the node last notified
        // at beat 40, the reset to 0 makes the client due at 40.1 with an interval of 0.5, instead
        // of at some point after 40.5.
        if (node->timeRegistration != registration) {
            node->timeRegistration = registration;
            node->lastTimeNotification = 0.0;
        }
        const double sinceLast = elapsedBeats - node->lastTimeNotification;
        // Strictly greater: with an interval of 1 and a last notification at 4, elapsed 5 is not
        // due and 5.01 is. The negated form also passes over a NaN.
        if (!(sinceLast > ClientNotifications_timeNotificationInterval(notifications))) continue;
        // 0 means not built yet. A failed build leaves -1, so it is not tried again for the other
        // clients in this call.
        if (length == 0) length = buildNotificationLocked(list, "/notification/time", currentBeat, elapsedBeats);
        if (length < 0) {
            TCP_Client_reportSendFailure(node->client, EMSGSIZE);
        } else if (TCP_Client_sendFrameToConnection(node->client, node->connection, list->frame, length) == -1) {
            TCP_Client_reportSendFailure(node->client, errno);
        }
        // Set even when the send failed, so that a client that is not reading is tried again after
        // a full interval and not on each call. It takes the actual time, so missed intervals are
        // not made up in a burst.
        node->lastTimeNotification = elapsedBeats;
    }
}

// Looks at neither flags nor interval: each current member is notified on each call, and no
// per-node state changes.
void TCP_Client_List_sendBeatNotifications(TCP_Client_List* list, double currentBeat, double elapsedBeats) {
    MutexHold hold(list->frameMutex);
    int32_t length = 0;
    for (auto* node = list->head.load(ACQUIRE); node != nullptr; node = node->next.load(ACQUIRE)) {
        if (!isCurrent(node)) continue;
        if (length == 0) length = buildNotificationLocked(list, "/sequencer/beatsync", currentBeat, elapsedBeats);
        if (length < 0) {
            TCP_Client_reportSendFailure(node->client, EMSGSIZE);
        } else if (TCP_Client_sendFrameToConnection(node->client, node->connection, list->frame, length) == -1) {
            TCP_Client_reportSendFailure(node->client, errno);
        }
    }
}
