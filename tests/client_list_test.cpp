// Instance client lists on real loopback connections: messages to every
// attached client, time notifications with their interval, beat
// synchronisation, and appending while another thread walks the list.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "net/ClientNotifications.h"
#include "net/TCP_Client.h"
#include "net/TCP_Client_List.h"
#include "net/TCP_Clients.h"
#include "support/OscPacket.h"
#include "support/RawSocketClient.h"

namespace {

class ClientListTest : public ::testing::Test {
protected:
    void SetUp() override {
        table = TCP_Clients_init();
        list = TCP_Client_List_init();
        ASSERT_NE(table, nullptr);
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override {
        TCP_Client_List_destroy(list);
        TCP_Clients_destroy(table);
    }

    // Connects `count` peers; slot k belongs to peers[k].
    void connectPeers(int count, bool smallBuffers = false) {
        for (int k = 0; k < count; ++k) {
            auto pair = openLoopbackPair(smallBuffers);
            ASSERT_TRUE(pair);
            ASSERT_EQ(TCP_Clients_addClientOnSocketWithAddress(table, pair->serverSide, nullptr), 1);
            peers.push_back(std::make_unique<RawSocketClient>(pair->clientSide));
        }
    }

    TCP_Client* slot(int index) { return TCP_Clients_client(table, index); }

    void registerTime(int index, float interval) {
        ClientNotifications* notifications = TCP_Client_notifications(slot(index));
        ClientNotifications_registerNotification(notifications, NOTIFICATION_TIME);
        ClientNotifications_setTimeNotificationInterval(notifications, interval);
        ClientNotifications_restartTimeNotifications(notifications);
    }

    TCP_Clients* table = nullptr;
    TCP_Client_List* list = nullptr;
    std::vector<std::unique_ptr<RawSocketClient>> peers;
};

std::vector<float> elapsedBeatsOf(const std::vector<OscReceived>& messages, const char* path) {
    std::vector<float> values;
    for (const auto& message : messages) {
        EXPECT_EQ(message.path, path);
        EXPECT_EQ(message.types, "ff");
        if (message.arguments.size() == 2) values.push_back(message.arguments[1].f);
    }
    return values;
}

TEST_F(ClientListTest, AttachingRetainsAndExistsOnlyForThatClient) {
    connectPeers(2);
    EXPECT_FALSE(TCP_Client_List_clientExists(list, slot(0)));
    ASSERT_EQ(TCP_Client_List_add(list, slot(0)), 0);
    EXPECT_TRUE(TCP_Client_List_clientExists(list, slot(0)));
    EXPECT_FALSE(TCP_Client_List_clientExists(list, slot(1)));
    EXPECT_EQ(TCP_Client_refCount(slot(0)), 1);
    TCP_Client_List_add(list, slot(1));
    EXPECT_EQ(TCP_Client_List_removeAll(list), 2);
    EXPECT_FALSE(TCP_Client_List_clientExists(list, slot(0)));
}

TEST_F(ClientListTest, TimeNotificationsFollowEachClientsInterval) {
    connectPeers(3);
    registerTime(0, 1.0f);  // every beat of elapsed time
    registerTime(1, 0.0f);  // whenever the elapsed beats have grown
    for (int k = 0; k < 3; ++k) TCP_Client_List_add(list, slot(k));  // slot 2 never registers

    const float elapsed[] = {0.5f, 1.2f, 1.2f, 1.9f, 2.3f};
    for (float beats : elapsed) TCP_Client_List_sendTimeNotifications(list, beats - 0.25f, beats);

    const auto everyBeat = peers[0]->collect(0.3);
    EXPECT_EQ(elapsedBeatsOf(everyBeat, "/notification/time"), (std::vector<float>{1.2f, 2.3f}));
    ASSERT_FALSE(everyBeat.empty());
    EXPECT_EQ(everyBeat[0].arguments[0].f, 1.2f - 0.25f);  // the current beat comes first
    EXPECT_EQ(elapsedBeatsOf(peers[1]->collect(0.1), "/notification/time"),
              (std::vector<float>{0.5f, 1.2f, 1.9f, 2.3f}));
    EXPECT_TRUE(peers[2]->collect(0.1).empty());
}

// One client attached to two instances that have played for different
// lengths of time: each instance notifies it by its own elapsed beats, and
// registering again starts both over.
TEST_F(ClientListTest, EachInstanceKeepsItsOwnLastTimeNotification) {
    connectPeers(1);
    TCP_Client_List* slower = TCP_Client_List_init();
    ASSERT_NE(slower, nullptr);
    registerTime(0, 1.0f);
    TCP_Client_List_add(list, slot(0));
    TCP_Client_List_add(slower, slot(0));
    for (float beats : {1.5f, 3.0f}) {
        TCP_Client_List_sendTimeNotifications(list, 0.0f, beats * 10.0f);
        TCP_Client_List_sendTimeNotifications(slower, 0.0f, beats);
    }
    EXPECT_EQ(elapsedBeatsOf(peers[0]->collect(0.3), "/notification/time"),
              (std::vector<float>{15.0f, 1.5f, 30.0f, 3.0f}));

    registerTime(0, 1.0f);
    TCP_Client_List_sendTimeNotifications(list, 0.0f, 30.5f);
    TCP_Client_List_sendTimeNotifications(slower, 0.0f, 3.5f);
    EXPECT_EQ(elapsedBeatsOf(peers[0]->collect(0.3), "/notification/time"), (std::vector<float>{30.5f, 3.5f}));
    TCP_Client_List_destroy(slower);
}

TEST_F(ClientListTest, BeatSyncReachesEveryAttachedClient) {
    connectPeers(3);
    registerTime(1, 0.0f);
    TCP_Client_List_add(list, slot(0));
    TCP_Client_List_add(list, slot(1));
    TCP_Client_List_sendBeatNotifications(list, 3.0f, 7.0f);
    for (int k = 0; k < 2; ++k) {
        auto received = peers[k]->nextMessage();
        ASSERT_TRUE(received) << "client " << k;
        EXPECT_EQ(received->path, "/sequencer/beatsync");
        EXPECT_EQ(received->arguments, (std::vector<OscValue>{F(3.0f), F(7.0f)}));
    }
    EXPECT_FALSE(peers[2]->nextFrame(0.1));  // not attached
}

TEST_F(ClientListTest, MessageGoesToEveryClientPastOneThatFails) {
    connectPeers(3, true);
    for (int k = 0; k < 3; ++k) TCP_Client_List_add(list, slot(k));
    // The middle client stops reading until its backlog cannot take this
    // message any more.
    auto message = buildMessage("/csound", {}, {std::string(700, 'c')}, "s");
    int filled = 0;
    while (TCP_Client_sendOSCMessage(slot(1), message.get()) == 0) ASSERT_LT(++filled, 100000);

    EXPECT_EQ(TCP_Client_List_sendMessage(list, message.get()), -1);
    for (int k : {0, 2}) {
        auto received = peers[k]->nextMessage();
        ASSERT_TRUE(received) << "client " << k;
        EXPECT_EQ(received->path, "/csound");
        EXPECT_EQ(received->arguments[0].s.size(), 700u);
    }
    EXPECT_GT(TCP_Client_socket(slot(1)), 0);  // a failed send does not detach or close
    EXPECT_TRUE(TCP_Client_List_clientExists(list, slot(1)));
}

TEST_F(ClientListTest, ClientsWithoutAConnectionAreSkipped) {
    connectPeers(2);
    TCP_Client_List_add(list, slot(0));
    TCP_Client_List_add(list, slot(1));
    TCP_Client_List_add(list, slot(5));  // a free slot
    auto message = buildMessage("/x", {1}, {}, "i");
    EXPECT_EQ(TCP_Client_List_sendMessage(list, message.get()), 0);
    EXPECT_TRUE(peers[0]->nextMessage());
    EXPECT_TRUE(peers[1]->nextMessage());
}

// The network thread appends while the performance thread walks the list
// and sends: every walk sees a well-formed list, and the clients get only
// whole frames.
TEST_F(ClientListTest, AppendingIsSafeWhileAnotherThreadSends) {
    connectPeers(8);
    std::atomic<bool> done{false};
    std::thread performance([&] {
        float beat = 0.0f;
        while (!done) {
            TCP_Client_List_sendBeatNotifications(list, beat, beat);
            beat += 1.0f;
        }
    });
    for (int k = 0; k < 8; ++k) {
        ASSERT_EQ(TCP_Client_List_add(list, slot(k)), 0);
        std::this_thread::yield();
    }
    done = true;
    performance.join();
    for (int k = 0; k < 8; ++k) {
        // No network thread runs here: flush what the backlog still holds
        // (the socket may have taken part of a frame) until all is read.
        std::vector<OscReceived> received;
        do {
            TCP_Client_flush(slot(k));
            received = peers[k]->collect(0.02);
            for (const auto& message : received) ASSERT_EQ(message.path, "/sequencer/beatsync");
        } while (!received.empty() || TCP_Client_pendingBytes(slot(k)) > 0);
        EXPECT_EQ(peers[k]->partialBytes(), 0u);
    }
}

}  // namespace
