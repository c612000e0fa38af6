/*
 * Keeps a fixed set of client objects, made once and reused from connection to connection. Adding
 * a connection fills the first slot whose socket is not positive and raises numActive; closing one
 * lowers it, wipes the slot's per-connection state and then tells the disconnect callback if
 * references remained. The wake descriptor is separate from the slots: it is atomic, so a sending
 * thread can nudge the network thread through it.
 */
#include "net/TCP_Clients.h"
#include "support/RealtimeLog.h"

#include <unistd.h>

#include <cstdio>
#include <new>

#include "net/ClientNotifications.h"
#include "net/MessageBuffer.h"
#include "net/TCP_Client.h"

TCP_Clients* TCP_Clients_init() {
    auto* table = new (std::nothrow) TCP_Clients{};
    if (table == nullptr) {
        RealtimeLog_print("%s\n", "TCP_Clients: out of memory");
        return nullptr;
    }
    // Zero-initialization would leave 0 here, which is a valid descriptor; the wake function skips
    // only negative ones.
    table->wakeDescriptor.store(-1);
    for (auto& slot : table->slots) {
        slot = TCP_Client_init(table);
        if (slot == nullptr) {
            // Slots not yet filled are still null from the value-initialization, and destroy skips
            // them.
            TCP_Clients_destroy(table);
            return nullptr;
        }
    }
    TCP_Clients_reset(table);
    return table;
}

void TCP_Clients_destroy(TCP_Clients* table) {
    if (table == nullptr) return;
    for (auto* client : table->slots) {
        if (client == nullptr) continue;
        // Closes the client directly, not through TCP_Clients_close, so no disconnect callback
        // runs during teardown.
        TCP_Client_close(client);
        TCP_Client_destroy(client);
    }
    delete table;
}

void TCP_Clients_reset(TCP_Clients* table) {
    for (auto* client : table->slots) TCP_Client_reset(client);
    table->numActive.store(0);
}

int32_t TCP_Clients_maxClients() { return TCP_CLIENTS_MAX; }

int TCP_Clients_addClientOnSocketWithAddress(TCP_Clients* table, int socket, const sockaddr_in* address) {
    // On a 0 return the socket has not been taken over; the caller still has to close it.
    if (socket <= 0) return 0;
    for (auto* client : table->slots) {
        if (TCP_Client_socket(client) > 0) continue;
        MessageBuffer_reset(TCP_Client_messageBuffer(client));
        TCP_Client_setAddress(client, address);
        TCP_Client_setSocket(client, socket);
        table->numActive.fetch_add(1);
        return 1;
    }
    return 0;
}

int32_t TCP_Clients_numAvailableSockets(const TCP_Clients* table) {
    return TCP_CLIENTS_MAX - table->numActive.load();
}

int32_t TCP_Clients_numActive(const TCP_Clients* table) { return table->numActive.load(); }

TCP_Client* TCP_Clients_client(const TCP_Clients* table, int32_t index) {
    // With 8 slots, index 12 gives slot 7 and -3 gives slot 0.
    if (index < 0) index = 0;
    if (index > TCP_CLIENTS_MAX - 1) index = TCP_CLIENTS_MAX - 1;
    return table->slots[index];
}

void TCP_Clients_close(TCP_Clients* table, TCP_Client* client) {
    // A repeated close stops here, so numActive drops once per connection.
    if (TCP_Client_socket(client) <= 0) return;
    // close() failing still frees the slot (the socket is forgotten either
    // way), so it is counted as closed.
    TCP_Client_close(client);
    table->numActive.fetch_sub(1);
    // Whoever takes this slot next must start clean: no partial frame, no
    // subscriptions, no memberships of the connection that just ended.
    MessageBuffer_reset(TCP_Client_messageBuffer(client));
    ClientNotifications_reset(TCP_Client_notifications(client));
    // Taking the count and zeroing it in one step means a client held by three lists yields 3 here
    // and one callback, not three.
    const int32_t memberships = client->refCount.exchange(0);
    if (memberships > 0 && table->disconnectCallback != nullptr) {
        table->disconnectCallback(client, table->disconnectUserData);
    }
}

void TCP_Clients_setDisconnectCallback(TCP_Clients* table, TCP_ClientsDisconnectCallback callback, void* userData) {
    table->disconnectCallback = callback;
    table->disconnectUserData = userData;
}

void TCP_Clients_setWakeDescriptor(TCP_Clients* table, int descriptor) { table->wakeDescriptor.store(descriptor); }

void TCP_Clients_wakeNetworkThread(TCP_Clients* table) {
    if (table == nullptr) return;
    // Loaded once, so the test and the write use the same value even if another thread stores -1
    // in between.
    const int descriptor = table->wakeDescriptor.load();
    if (descriptor < 0) return;
    // The pipe is non-blocking: when it is full the network thread is
    // already due to wake, so a failed write loses nothing.
    const unsigned char wake = TCP_CLIENTS_WAKE_BYTE;
    [[maybe_unused]] ssize_t written = write(descriptor, &wake, 1);
}
