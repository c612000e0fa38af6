// The clients attached to one instance: what the instance has to say (the
// engine's output, time notifications, beat synchronisation) goes to each.
//
// Threads: the list is walked by whichever thread sends (the performance
// thread, or the network thread while a command drives the engine); nodes
// are appended on the network thread. Appending publishes a finished node
// with one atomic store, so TCP_Client_List_add is safe while another thread
// walks the list, without any lock. Removing nodes frees them: senders walk
// the list under the frame mutex, and TCP_Client_List_remove and
// TCP_Client_List_removeAll take it too, so they are safe while another
// thread sends (only TCP_Client_List_clientExists, a walk without the mutex,
// must stay on the thread that removes).
//
// Sending allocates nothing: messages are serialized into storage made with
// the list.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/Mutex.h"
#include "support/RealtimeLog.h"
#include "support/ThreadSafety.h"

struct TCP_Client;
struct OSC_Message;

struct TCP_Client_ListNode {
    TCP_Client* client;
    // The client's connection when it was attached: once that connection
    // has ended the node is stale and nothing reaches the slot through it.
    uint32_t connection;
    std::atomic<TCP_Client_ListNode*> next;
    // The elapsed beats of this instance at its last time notification to
    // this client, and the client's time registration it belongs to (see
    // ClientNotifications). Per instance: instances play at their own pace.
    // Only senders touch them, under the list's frame mutex.
    double lastTimeNotification;
    uint32_t timeRegistration;
};

struct TCP_Client_List {
    std::atomic<TCP_Client_ListNode*> head;
    // Guards `frame` and `notificationMessage`, should two threads send
    // through the same list at once.
    Mutex frameMutex;
    OSC_Message* notificationMessage TS_PT_GUARDED_BY(frameMutex);
    uint8_t* frame TS_PT_GUARDED_BY(frameMutex);  // one serialized frame, TCP_CLIENT_BACKLOG_CAPACITY bytes
    // An engine can make an oversized message every k-cycle.
    RealtimeLogLimit oversizeReports;
};

TCP_Client_List* TCP_Client_List_init();
void TCP_Client_List_destroy(TCP_Client_List* list);
// 1 when the client is attached through its current connection, else 0.
int TCP_Client_List_clientExists(const TCP_Client_List* list, const TCP_Client* client);
// The clients attached through their current connection (same thread rule
// as TCP_Client_List_clientExists).
int TCP_Client_List_count(const TCP_Client_List* list);
// Appends the client (its current connection) and retains it; no duplicate
// test (use TCP_Client_List_clientExists first). 0, or -1 when out of memory.
int TCP_Client_List_add(TCP_Client_List* list, TCP_Client* client);
// Detaches every node of this client; a node of its current connection is
// released (TCP_Client_release), a stale one only freed. Returns the number
// of nodes removed.
int TCP_Client_List_remove(TCP_Client_List* list, TCP_Client* client);
// Detaches every node as above. Returns the number of nodes removed.
int TCP_Client_List_removeAll(TCP_Client_List* list);
// Sends to every attached client; -1 when any send failed (each failure
// reported through TCP_Client_reportSendFailure), else 0. A failed client does not keep later ones from receiving.
int TCP_Client_List_sendMessage(TCP_Client_List* list, const OSC_Message* message);
// "/notification/time" to each client registered for it whose interval has
// passed.
void TCP_Client_List_sendTimeNotifications(TCP_Client_List* list, double currentBeat, double elapsedBeats);
// "/sequencer/beatsync" to every attached client.
void TCP_Client_List_sendBeatNotifications(TCP_Client_List* list, double currentBeat, double elapsedBeats);
