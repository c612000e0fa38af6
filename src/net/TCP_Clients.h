// The fixed table of client slots. A connection takes the lowest free slot;
// a slot is free when its socket is 0. Only the network thread adds and
// closes connections.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

struct TCP_Client;

constexpr int32_t TCP_CLIENTS_MAX = 8;

// Called on the network thread when a connection that instance client lists
// still hold has ended: the connection is closed, its framing, subscriptions
// and reference count are reset, and the slot is not taken again before the
// call returns. The callee removes the client from every list that holds it
// (TCP_Client_List_remove); those memberships already count as released.
using TCP_ClientsDisconnectCallback = void (*)(TCP_Client* client, void* userData);

struct TCP_Clients {
    TCP_Client* slots[TCP_CLIENTS_MAX];
    std::atomic<int32_t> numActive;
    TCP_ClientsDisconnectCallback disconnectCallback;
    void* disconnectUserData;
    // Write end of the network thread's control pipe, -1 while no network
    // thread runs: senders on other threads wake it to flush a backlog.
    std::atomic<int> wakeDescriptor;
};

constexpr unsigned char TCP_CLIENTS_WAKE_BYTE = 2;

TCP_Clients* TCP_Clients_init();
// Also closes the connections still open.
void TCP_Clients_destroy(TCP_Clients* table);
void TCP_Clients_reset(TCP_Clients* table);
int32_t TCP_Clients_maxClients();
// 1 when the connection took a slot, 0 when every slot is taken.
int TCP_Clients_addClientOnSocketWithAddress(TCP_Clients* table, int socket, const sockaddr_in* address);
int32_t TCP_Clients_numAvailableSockets(const TCP_Clients* table);
int32_t TCP_Clients_numActive(const TCP_Clients* table);
// The index is clamped into the table.
TCP_Client* TCP_Clients_client(const TCP_Clients* table, int32_t index);
// Ends the client's connection, if it has one: closes the socket, drops its
// backlog, resets its framing state, its subscriptions and its reference
// count, and calls the disconnect callback when lists still held it.
void TCP_Clients_close(TCP_Clients* table, TCP_Client* client);
void TCP_Clients_setDisconnectCallback(TCP_Clients* table, TCP_ClientsDisconnectCallback callback, void* userData);
void TCP_Clients_setWakeDescriptor(TCP_Clients* table, int descriptor);
void TCP_Clients_wakeNetworkThread(TCP_Clients* table);
