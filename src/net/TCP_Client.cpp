/*
 * Queues outgoing frames in a per-client byte array and pushes them to a non-blocking socket. Each
 * send takes sendMutex, checks the socket, has reserveLocked find contiguous room, writes the
 * frame there and calls commitLocked, which either holds the bytes back or flushes them. The
 * queued bytes lie between backlogStart and backlogEnd, and pendingBytes mirrors their number for
 * readers without the mutex. Starting or ending a connection changes the connection number and
 * empties the backlog under the same mutex, so queued bytes never carry over to the next peer.
 */
#include "net/TCP_Client.h"
#include "support/RealtimeLog.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "net/ClientNotifications.h"
#include "net/MessageBuffer.h"
#include "net/TCP_Clients.h"
#include "osc/OSC_Message.h"

namespace {

// A send to a closed peer returns EPIPE instead of raising SIGPIPE, and a full socket returns
// EAGAIN whatever mode the descriptor is in.
constexpr int SEND_FLAGS = MSG_NOSIGNAL | MSG_DONTWAIT;

// The clients this thread has held frames for, each once. A client that
// does not fit (more than the table's slots) is simply not held for.
constexpr int32_t HELD_CLIENTS_CAPACITY = 16;
struct HeldSends {
    bool holding = false;
    int32_t count = 0;
    TCP_Client* clients[HELD_CLIENTS_CAPACITY] = {};

    // Answers whether this thread may leave the client's bytes queued, and records the client on
    // the way, so that TCP_Client_holdSends(false) knows whom to flush. With the table full, a
    // further client is refused and its frames go out at once.
    bool canHoldFor(TCP_Client* client) {
        if (!holding) return false;
        for (int32_t k = 0; k < count; ++k) {
            if (clients[k] == client) return true;
        }
        if (count == HELD_CLIENTS_CAPACITY) return false;
        clients[count++] = client;
        return true;
    }
};
// One table per thread, so it needs no lock and a hold does not affect sends made elsewhere.
thread_local HeldSends heldSends;

void dropBacklogLocked(TCP_Client* client) TS_REQUIRES(client->sendMutex) {
    client->backlogStart = 0;
    client->backlogEnd = 0;
    client->pendingBytes.store(0);
}

// Sends from the backlog until it is empty or the socket would block.
// -1 (errno kept) when the socket failed: the backlog is dropped then, as
// nothing more can reach this peer in step.
int flushLocked(TCP_Client* client, int socket) TS_REQUIRES(client->sendMutex) {
    while (client->backlogEnd > client->backlogStart) {
        const ssize_t sent = ::send(socket, client->backlog + client->backlogStart,
                                    static_cast<size_t>(client->backlogEnd - client->backlogStart), SEND_FLAGS);
        if (sent > 0) {
            // The socket may take part of a frame; the rest stays queued and the loop goes on from
            // the first unsent byte.
            client->backlogStart += static_cast<int32_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        // The socket takes nothing more for now: the unsent bytes stay in the backlog for a later
        // flush.
        if (sent == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
        const int error = errno;
        dropBacklogLocked(client);
        errno = error;
        return -1;
    }
    // Rewinding an empty backlog makes the full capacity contiguous again and spares reserveLocked
    // a move.
    if (client->backlogStart == client->backlogEnd) {
        client->backlogStart = 0;
        client->backlogEnd = 0;
    }
    client->pendingBytes.store(client->backlogEnd - client->backlogStart);
    return 0;
}

// Room for `length` contiguous bytes at the end of the backlog, or null
// (errno set) when the frame cannot be queued whole. A backlog too full for
// the frame first sends what the socket takes now: it may hold frames that
// were only held back, not refused by the peer.
uint8_t* reserveLocked(TCP_Client* client, int socket, int64_t length) TS_REQUIRES(client->sendMutex) {
    if (length <= 0 || length > TCP_CLIENT_BACKLOG_CAPACITY) {
        errno = EMSGSIZE;
        return nullptr;
    }
    // Compares against the total free space, including the part already sent at the front. The
    // flush may free only some of it, hence the second check below.
    if (TCP_CLIENT_BACKLOG_CAPACITY - (client->backlogEnd - client->backlogStart) < length &&
        flushLocked(client, socket) != 0) {
        return nullptr;
    }
    const int32_t pending = client->backlogEnd - client->backlogStart;
    if (TCP_CLIENT_BACKLOG_CAPACITY - pending < length) {
        errno = ENOBUFS;
        return nullptr;
    }
    // Enough room in total but not at the end, so the pending bytes move to the front. With start
    // 100000, end 250000 and a frame of 50000, 112144 bytes are free but only 12144 of them at the
    // end; after the move the end is 150000. The ranges can overlap, which rules out memcpy.
    if (TCP_CLIENT_BACKLOG_CAPACITY - client->backlogEnd < length) {
        std::memmove(client->backlog, client->backlog + client->backlogStart, static_cast<size_t>(pending));
        client->backlogStart = 0;
        client->backlogEnd = pending;
    }
    // The end is not advanced yet: if the caller fails to write the frame, the queue is unchanged.
    return client->backlog + client->backlogEnd;
}

// Takes the frame just written at the end of the backlog into the queue and
// sends what the socket takes now; wakes the network thread when bytes are
// left for it to send.
int commitLocked(TCP_Client* client, int socket, int32_t length) TS_REQUIRES(client->sendMutex) {
    const bool wasEmpty = client->backlogEnd == client->backlogStart;
    client->backlogEnd += length;
    const int32_t pending = client->backlogEnd - client->backlogStart;
    // The size is tested first, so a client already past the limit is not entered in the table by
    // this frame.
    if (pending <= TCP_CLIENT_HELD_BYTES && heldSends.canHoldFor(client)) {
        client->pendingBytes.store(pending);
        return 0;
    }
    if (flushLocked(client, socket) != 0) return -1;
    // A backlog that already held bytes before this frame causes no wake here.
    if (wasEmpty && client->backlogEnd > client->backlogStart) TCP_Clients_wakeNetworkThread(client->owner);
    return 0;
}

}  // namespace

TCP_Client* TCP_Client_init(TCP_Clients* owner) {
    // The braces zero the fields: the slot starts free, and TCP_Client_destroy can run on a
    // half-built client because its pointers are null.
    auto* client = new (std::nothrow) TCP_Client{};
    if (client == nullptr) {
        RealtimeLog_print("%s\n", "TCP_Client: out of memory");
        return nullptr;
    }
    client->owner = owner;
    client->messageBuffer = MessageBuffer_init();
    client->notifications = ClientNotifications_init();
    client->backlog = new (std::nothrow) uint8_t[TCP_CLIENT_BACKLOG_CAPACITY];
    if (client->messageBuffer == nullptr || client->notifications == nullptr || client->backlog == nullptr) {
        if (client->backlog == nullptr) RealtimeLog_print("%s\n", "TCP_Client: out of memory");
        TCP_Client_destroy(client);
        return nullptr;
    }
    return client;
}

void TCP_Client_destroy(TCP_Client* client) {
    if (client == nullptr) return;
    MessageBuffer_destroy(client->messageBuffer);
    ClientNotifications_destroy(client->notifications);
    delete[] client->backlog;
    delete client;
}

void TCP_Client_reset(TCP_Client* client) {
    ClientNotifications_reset(client->notifications);
    client->refCount.store(0);
    // With an owner, the table does the closing. Without one, the framing is reset here, provided
    // that TCP_Client_close did not return -1.
    if (client->owner != nullptr) {
        TCP_Clients_close(client->owner, client);
    } else if (TCP_Client_close(client) != -1) {
        MessageBuffer_reset(client->messageBuffer);
    }
}

int TCP_Client_socket(const TCP_Client* client) { return client->socket.load(); }

void TCP_Client_setSocket(TCP_Client* client, int socket) {
    MutexHold hold(client->sendMutex);
    client->socket.store(socket);
    // The new number makes memberships and sends recorded for the slot's previous connection
    // stale.
    client->connection.fetch_add(1);
    dropBacklogLocked(client);
}

void TCP_Client_setAddress(TCP_Client* client, const sockaddr_in* address) {
    if (address != nullptr) client->address = *address;
}

const char* TCP_Client_ipv4Address(const TCP_Client* client) {
    thread_local char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &client->address.sin_addr, text, sizeof text) == nullptr) text[0] = '\0';
    return text;
}

uint32_t TCP_Client_connection(const TCP_Client* client) { return client->connection.load(); }

int TCP_Client_close(TCP_Client* client) {
    MutexHold hold(client->sendMutex);
    const int socket = client->socket.load();
    // A second close finds 0 here and stops, so the descriptor is not closed twice.
    if (socket <= 0) return -1;
    // What was held for this peer (the reply to the request that ends the
    // connection, say) gets the chance it would have had unheld.
    flushLocked(client, socket);
    // Cleared before close() and under the mutex: the system may hand out the same descriptor
    // number right after, and a sender must not find it here.
    client->socket.store(0);
    client->connection.fetch_add(1);
    dropBacklogLocked(client);
    return ::close(socket);
}

ClientNotifications* TCP_Client_notifications(const TCP_Client* client) { return client->notifications; }
MessageBuffer* TCP_Client_messageBuffer(const TCP_Client* client) { return client->messageBuffer; }
TCP_Clients* TCP_Client_owner(const TCP_Client* client) { return client->owner; }

void TCP_Client_retain(TCP_Client* client) { client->refCount.fetch_add(1); }

void TCP_Client_release(TCP_Client* client) {
    // fetch_sub returns the count before the subtraction, hence the extra -1. A release at 0 ends
    // in the reset as well.
    if (client->refCount.fetch_sub(1) - 1 <= 0) TCP_Client_reset(client);
}

int32_t TCP_Client_refCount(const TCP_Client* client) { return client->refCount.load(); }

int TCP_Client_sendOSCMessage(TCP_Client* client, const OSC_Message* message) {
    int error = 0;
    {
        MutexHold hold(client->sendMutex);
        const int socket = client->socket.load();
        if (socket <= 0) return -2;
        // The packet plus its 4-byte size word. The serializer must write exactly this many bytes,
        // otherwise the frame is not committed.
        const int64_t length = static_cast<int64_t>(OSC_Message_size(message)) + 4;
        uint8_t* place = reserveLocked(client, socket, length);
        if (place == nullptr) {
            error = errno;
        } else if (OSC_Message_serializeInto(message, place, static_cast<int32_t>(length)) != length) {
            error = EMSGSIZE;
        } else if (commitLocked(client, socket, static_cast<int32_t>(length)) != 0) {
            error = errno;
        } else {
            return 0;
        }
    }
    // Reported after the inner block has released the mutex. The error was copied because later
    // calls may change errno, which is set again for the caller.
    TCP_Client_reportSendFailure(client, error);
    errno = error;
    return -1;
}

int TCP_Client_sendFrameToConnection(TCP_Client* client, uint32_t connection, const uint8_t* frame,
                                     int32_t length) {
    MutexHold hold(client->sendMutex);
    const int socket = client->socket.load();
    // Compared under the mutex, so the connection cannot change between this check and the send.
    if (socket <= 0 || client->connection.load() != connection) return -2;
    uint8_t* place = reserveLocked(client, socket, length);
    if (place == nullptr) return -1;
    std::memcpy(place, frame, static_cast<size_t>(length));
    return commitLocked(client, socket, length);
}

int TCP_Client_flush(TCP_Client* client) {
    int error = 0;
    {
        MutexHold hold(client->sendMutex);
        const int socket = client->socket.load();
        // A slot without a connection has nothing to send and counts as success.
        if (socket <= 0 || flushLocked(client, socket) == 0) return 0;
        error = errno;
    }
    TCP_Client_reportSendFailure(client, error);
    return -1;
}

int32_t TCP_Client_pendingBytes(const TCP_Client* client) { return client->pendingBytes.load(); }

void TCP_Client_reportSendFailure(TCP_Client* client, int error) {
    // Returns a constant string without formatting one, or null for an unknown error number.
    const char* reason = strerrordesc_np(error);
    RealtimeLog_printLimited(&client->sendFailureReports, "TCP_Client: cannot send to socket %d: %s",
                             TCP_Client_socket(client), reason != nullptr ? reason : "unknown error");
}

void TCP_Client_holdSends(bool hold) {
    heldSends.holding = hold;
    if (hold) return;
    // Holds do not nest: one release flushes every client recorded since the table was last
    // emptied. A client with nothing pending is passed over, as another thread's send may have
    // taken its frames along.
    for (int32_t k = 0; k < heldSends.count; ++k) {
        if (TCP_Client_pendingBytes(heldSends.clients[k]) > 0) TCP_Client_flush(heldSends.clients[k]);
    }
    heldSends.count = 0;
}
