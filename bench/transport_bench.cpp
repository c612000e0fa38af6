// What sending costs the performance thread: one message to eight attached
// clients on loopback, time notifications to eight subscribers, and the
// framing of a read full of small messages.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/ClientNotifications.h"
#include "net/MessageBuffer.h"
#include "net/TCP_Client.h"
#include "net/TCP_Client_List.h"
#include "net/TCP_Clients.h"
#include "osc/OSC_Message.h"

namespace {

// Eight loopback connections in a table and on one list, with a thread that
// reads (and discards) everything the peers receive.
class AttachedClients {
public:
    // Builds both ends of each connection on the calling thread. The drain thread starts last,
    // once the table, the list and the peer vector are filled, so it can use them without a lock.
    AttachedClients() {
        table_ = TCP_Clients_init();
        list_ = TCP_Client_List_init();
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port is still zero here, so the kernel picks a free one. getsockname then writes it
        // back into the address that the connects below use.
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener, 8);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        for (int k = 0; k < 8; ++k) {
            const int peer = socket(AF_INET, SOCK_STREAM, 0);
            // A blocking connect can return before accept is called, because the kernel completes
            // the handshake into the listen queue. One thread can therefore play both sides.
            connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address);
            const int accepted = accept(listener, nullptr, nullptr);
            // Non-blocking mode keeps a full socket buffer from stalling the sending thread that
            // is being timed.
            fcntl(accepted, F_SETFL, fcntl(accepted, F_GETFL, 0) | O_NONBLOCK);
            TCP_Clients_addClientOnSocketWithAddress(table_, accepted, &address);
            TCP_Client_List_add(list_, TCP_Clients_client(table_, k));
            peers_.push_back(peer);
        }
        close(listener);
        drain_ = std::thread([this] { drainPeers(); });
    }

    // The drain thread uses the table's clients and the peer sockets, so it is joined before
    // either goes away.
    ~AttachedClients() {
        stop_ = true;
        drain_.join();
        TCP_Client_List_destroy(list_);
        TCP_Clients_destroy(table_);
        for (int peer : peers_) close(peer);
    }

    TCP_Client_List* list() { return list_; }
    TCP_Client* client(int index) { return TCP_Clients_client(table_, index); }

private:
    void drainPeers() {
        std::vector<pollfd> readable;
        for (int peer : peers_) readable.push_back({peer, POLLIN, 0});
        char buffer[65536];
        while (!stop_) {
            // The 10 ms timeout bounds how long the destructor's join waits when no data arrives,
            // since stop_ is looked at once per round.
            if (poll(readable.data(), readable.size(), 10) <= 0) continue;
            for (auto& entry : readable) {
                if (entry.revents & POLLIN) [[maybe_unused]] ssize_t count = read(entry.fd, buffer, sizeof buffer);
            }
            // Without a network thread, the benchmark flushes what queued.
            for (int k = 0; k < 8; ++k) TCP_Client_flush(client(k));
        }
    }

    TCP_Clients* table_;
    TCP_Client_List* list_;
    std::vector<int> peers_;
    std::thread drain_;
    // Initialised before the constructor body runs, so the thread started there finds it already
    // false.
    std::atomic<bool> stop_{false};
};

void BM_ListSendMessageToEightClients(benchmark::State& state) {
    // Connecting happens before the timed loop, so only the sends are measured.
    AttachedClients clients;
    OSC_Message* message = OSC_Message_init();
    OSC_Message_setPath(message, "/csound");
    OSC_Message_addStringArgument(message, "instr 1:  ampl = 0.50000  freq = 440.00000 (a typical line)\n");
    int64_t failures = 0;
    // Adds one for each call that returns nonzero, whatever the value.
    for (auto _ : state) failures += TCP_Client_List_sendMessage(clients.list(), message) != 0;
    state.counters["failed"] = static_cast<double>(failures);
    OSC_Message_destroy(message);
}
BENCHMARK(BM_ListSendMessageToEightClients);

void BM_TimeNotificationsToEightSubscribers(benchmark::State& state) {
    AttachedClients clients;
    for (int k = 0; k < 8; ++k) {
        ClientNotifications* notifications = TCP_Client_notifications(clients.client(k));
        ClientNotifications_registerNotification(notifications, NOTIFICATION_TIME);
        ClientNotifications_setTimeNotificationInterval(notifications, 0.0f);
    }
    float beats = 0.0f;
    for (auto _ : state) {
        // The time moves on with each call, so successive notifications do not carry the same
        // beat.
        beats += 0.01f;
        TCP_Client_List_sendTimeNotifications(clients.list(), beats, beats);
    }
}
BENCHMARK(BM_TimeNotificationsToEightSubscribers);

void BM_FrameOneReadOfSmallMessages(benchmark::State& state) {
    // One read holding 51 frames of 20 bytes.
    std::vector<uint8_t> read(1020);
    // Sets the last byte of each four-byte size, most significant byte first: 4 + 16 = 20 bytes a
    // frame, and 1020 / 20 = 51 frames, the last at offset 1000.
    for (size_t offset = 0; offset + 4 <= read.size(); offset += 20) read[offset + 3] = 16;
    MessageBuffer* buffer = MessageBuffer_init();
    int64_t frames = 0;
    for (auto _ : state) {
        const uint8_t* cursor = read.data();
        int32_t remaining = static_cast<int32_t>(read.size());
        while (remaining > 0) {
            // Takes the cursor by address and returns the bytes still left, so one pass may end at
            // a frame boundary with more frames to come.
            remaining = MessageBuffer_processUntilNextMessage(buffer, &cursor, remaining);
            if (MessageBuffer_hasCompleteMessage(buffer)) {
                ++frames;
                // Empties the buffer for the next frame; without it the finished message would
                // still be there on the next pass.
                MessageBuffer_reset(buffer);
            }
        }
    }
    // Counts frames rather than reads, so the reported rate is in messages per second.
    state.SetItemsProcessed(frames);
    MessageBuffer_destroy(buffer);
}
BENCHMARK(BM_FrameOneReadOfSmallMessages);

}  // namespace
