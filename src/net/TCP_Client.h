// One slot of the client table: a connection's socket and peer address, the
// framing state of what it sends us, its subscriptions, how many instance
// client lists hold it, and the bounded backlog of what we send it.
//
// Sending is safe from any thread and never blocks: a frame is appended
// whole to the backlog (or dropped whole when it does not fit) and as much
// of the backlog as the socket takes is sent at once; the network thread
// sends the rest when the socket becomes writable. `sendMutex` guards the
// socket, the connection number and the backlog, so a send never reaches a
// descriptor that has been closed or reused for someone else.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "support/Mutex.h"
#include "support/RealtimeLog.h"
#include "support/ThreadSafety.h"

struct MessageBuffer;
struct ClientNotifications;
struct TCP_Clients;
struct OSC_Message;

// The most bytes queued for one client; a frame that finds no room is
// dropped whole. It is also the largest frame that can be sent at all.
constexpr int32_t TCP_CLIENT_BACKLOG_CAPACITY = 262144;

struct TCP_Client {
    MessageBuffer* messageBuffer;
    std::atomic<int> socket;  // 0 when the slot is free
    std::atomic<int32_t> refCount;
    TCP_Clients* owner;
    ClientNotifications* notifications;
    sockaddr_in address;

    Mutex sendMutex;
    // Changes whenever a connection starts or ends in this slot, so a
    // membership or a send meant for one connection never reaches the next.
    // Like `socket`, changed only with sendMutex held and atomic so that it
    // can be compared without it.
    std::atomic<uint32_t> connection;
    uint8_t* backlog TS_PT_GUARDED_BY(sendMutex);  // TCP_CLIENT_BACKLOG_CAPACITY bytes, made with the slot
    int32_t backlogStart TS_GUARDED_BY(sendMutex);
    int32_t backlogEnd TS_GUARDED_BY(sendMutex);
    std::atomic<int32_t> pendingBytes;  // backlogEnd - backlogStart, readable without the mutex
    // A client that stops reading fails every send, every period: one line
    // a second says so.
    RealtimeLogLimit sendFailureReports;
};

TCP_Client* TCP_Client_init(TCP_Clients* owner);
void TCP_Client_destroy(TCP_Client* client);
// Clears the subscriptions and the reference count, then ends the
// connection through the table (TCP_Clients_close).
void TCP_Client_reset(TCP_Client* client);

int TCP_Client_socket(const TCP_Client* client);
void TCP_Client_setSocket(TCP_Client* client, int socket);
void TCP_Client_setAddress(TCP_Client* client, const sockaddr_in* address);
// Dotted text of the peer's address, valid until this thread's next call.
const char* TCP_Client_ipv4Address(const TCP_Client* client);
uint32_t TCP_Client_connection(const TCP_Client* client);
// Closes the socket and drops the backlog; -1 when there was no socket,
// otherwise the result of close(). Only the socket side: the table's
// TCP_Clients_close also resets the framing, subscriptions and memberships.
int TCP_Client_close(TCP_Client* client);
ClientNotifications* TCP_Client_notifications(const TCP_Client* client);
MessageBuffer* TCP_Client_messageBuffer(const TCP_Client* client);
TCP_Clients* TCP_Client_owner(const TCP_Client* client);

void TCP_Client_retain(TCP_Client* client);
// When the count reaches 0, TCP_Client_reset: the connection is closed.
void TCP_Client_release(TCP_Client* client);
int32_t TCP_Client_refCount(const TCP_Client* client);

// Sends one message: serialized straight into the backlog, so nothing is
// allocated (fit for the performance thread). 0 when sent or queued whole,
// -1 when dropped (reported, see TCP_Client_reportSendFailure), -2 when the
// slot has no connection.
int TCP_Client_sendOSCMessage(TCP_Client* client, const OSC_Message* message);
// Sends one frame already in its stream form (size word and packet), only
// if `connection` is still this slot's connection. Same results as above,
// with errno set on -1 (ENOBUFS: backlog full, EMSGSIZE: frame larger than
// the backlog, or the socket's error); prints nothing.
int TCP_Client_sendFrameToConnection(TCP_Client* client, uint32_t connection, const uint8_t* frame,
                                     int32_t length);
// Network thread: sends what the backlog holds, as far as the socket takes
// it. 0, or -1 when the socket failed (the backlog is dropped then; reported).
int TCP_Client_flush(TCP_Client* client);
// While the calling thread holds its sends, what it sends is only queued
// (up to TCP_CLIENT_HELD_BYTES per client; beyond that it goes out as
// usual), so that the replies to everything one read brought in leave in
// one system call per client. Releasing sends what was held, as far as each
// socket takes it (the network thread sends the rest when the socket becomes
// writable). A handler about to run long releases first, so that nothing
// already answered waits for it. Other threads' sends are not affected and
// take held frames along, in order.
constexpr int32_t TCP_CLIENT_HELD_BYTES = 65536;
void TCP_Client_holdSends(bool hold);
int32_t TCP_Client_pendingBytes(const TCP_Client* client);
// Logs that a send to this client failed with `error` (an errno value),
// through the real-time log and at most once a second per client: safe on
// the performance thread.
void TCP_Client_reportSendFailure(TCP_Client* client, int error);
