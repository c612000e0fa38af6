// The client table and its slots on real loopback connections: slot
// allocation, subscriptions, reference counts, the end of a connection, and
// the bounded outgoing backlog.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "net/ClientNotifications.h"
#include "net/DynamicBuffer.h"
#include "net/MessageBuffer.h"
#include "net/TCP_Client.h"
#include "net/TCP_Client_List.h"
#include "net/TCP_Clients.h"
#include "support/OscPacket.h"
#include "support/RawSocketClient.h"

namespace {

// Gives each test its own empty table, with no network thread behind it: a test that needs queued
// bytes to move has to flush them itself. TearDown also runs after a failed ASSERT in the test
// body.
class ClientTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        table = TCP_Clients_init();
        ASSERT_NE(table, nullptr);
    }
    void TearDown() override { TCP_Clients_destroy(table); }

    // Connects a new peer into the table; returns the peer's end.
    std::unique_ptr<RawSocketClient> connectPeer(bool smallBuffers = false) {
        // Once the table has accepted serverSide, the descriptor belongs to the table and the
        // returned peer holds clientSide. When the table refuses, both ends are still owned here
        // and must be closed, or they would leak.
        auto pair = openLoopbackPair(smallBuffers);
        if (!pair) return nullptr;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (TCP_Clients_addClientOnSocketWithAddress(table, pair->serverSide, &address) != 1) {
            close(pair->serverSide);
            close(pair->clientSide);
            return nullptr;
        }
        return std::make_unique<RawSocketClient>(pair->clientSide);
    }

    // The pointer names a slot, not a connection. It stays usable after the connection ends and
    // then refers to whichever connection takes the slot next, which the tests on reuse depend on.
    TCP_Client* slot(int index) { return TCP_Clients_client(table, index); }

    TCP_Clients* table = nullptr;
};

// The number is the first argument, so a receiver can check order through arguments[0].i. Padding
// adds a second, string argument to make the frame larger; without padding the message has one
// argument only.
OscMessagePtr numbered(const char* path, int32_t number, size_t padding = 0) {
    OscMessagePtr message(OSC_Message_init());
    OSC_Message_setPath(message.get(), path);
    OSC_Message_addIntArgument(message.get(), number);
    if (padding > 0) OSC_Message_addStringArgument(message.get(), std::string(padding, 'x').c_str());
    return message;
}

TEST_F(ClientTableTest, ConnectionsTakeTheLowestFreeSlot) {
    EXPECT_EQ(TCP_Clients_maxClients(), 8);
    EXPECT_EQ(TCP_Clients_numAvailableSockets(table), 8);
    auto first = connectPeer();
    auto second = connectPeer();
    auto third = connectPeer();
    EXPECT_EQ(TCP_Clients_numAvailableSockets(table), 5);
    // The middle one of three connections is closed, so that the next connection can tell the
    // lowest free slot (1) from the next unused one (3).
    const int secondSocket = TCP_Client_socket(slot(1));
    EXPECT_GT(secondSocket, 0);
    EXPECT_STREQ(TCP_Client_ipv4Address(slot(1)), "127.0.0.1");

    TCP_Clients_close(table, slot(1));
    EXPECT_EQ(TCP_Clients_numAvailableSockets(table), 6);
    // A socket of 0 marks a free slot; the tests use this value to tell a closed connection from a
    // live one.
    EXPECT_EQ(TCP_Client_socket(slot(1)), 0);
    EXPECT_TRUE(second->waitForClose());
    TCP_Clients_close(table, slot(1));  // a free slot: nothing changes
    EXPECT_EQ(TCP_Clients_numActive(table), 2);

    auto fourth = connectPeer();
    EXPECT_GT(TCP_Client_socket(slot(1)), 0);
    EXPECT_EQ(TCP_Clients_numAvailableSockets(table), 5);
    EXPECT_EQ(TCP_Client_socket(slot(3)), 0);

    // An index out of range is clamped to the nearest end instead of giving null: 12 becomes 7 and
    // -3 becomes 0.
    EXPECT_EQ(TCP_Clients_client(table, 12), slot(7));
    EXPECT_EQ(TCP_Clients_client(table, -3), slot(0));
}

TEST_F(ClientTableTest, TableRefusesANinthConnection) {
    std::vector<std::unique_ptr<RawSocketClient>> peers;
    for (int k = 0; k < 8; ++k) peers.push_back(connectPeer());
    EXPECT_EQ(TCP_Clients_numAvailableSockets(table), 0);
    auto pair = openLoopbackPair();
    ASSERT_TRUE(pair);
    // A refusal returns 0 and leaves the descriptor with the caller, so the test closes both ends
    // itself.
    EXPECT_EQ(TCP_Clients_addClientOnSocketWithAddress(table, pair->serverSide, nullptr), 0);
    close(pair->serverSide);
    close(pair->clientSide);
}

TEST(ClientNotifications, RegisteringAndUnregisteringAreIdempotent) {
    ClientNotifications* notifications = ClientNotifications_init();
    EXPECT_FALSE(ClientNotifications_isNotificationRegistered(notifications, NOTIFICATION_TIME));
    // Unregistering something that was never registered must be harmless, as a client may ask for
    // it at any time.
    ClientNotifications_unregisterNotification(notifications, NOTIFICATION_TIME);
    EXPECT_FALSE(ClientNotifications_isNotificationRegistered(notifications, NOTIFICATION_TIME));
    ClientNotifications_registerNotification(notifications, NOTIFICATION_TIME);
    ClientNotifications_registerNotification(notifications, NOTIFICATION_TIME);
    EXPECT_TRUE(ClientNotifications_isNotificationRegistered(notifications, NOTIFICATION_TIME));
    ClientNotifications_unregisterNotification(notifications, NOTIFICATION_TIME);
    ClientNotifications_unregisterNotification(notifications, NOTIFICATION_TIME);
    EXPECT_FALSE(ClientNotifications_isNotificationRegistered(notifications, NOTIFICATION_TIME));

    ClientNotifications_registerNotification(notifications, NOTIFICATION_TIME);
    ClientNotifications_setTimeNotificationInterval(notifications, 1.5f);
    // The registration number tells one subscription from a later one. Only a change matters, so
    // the test compares it for inequality and assumes no particular value. The interval, in
    // contrast, survives the reset.
    const uint32_t registration = ClientNotifications_timeRegistration(notifications);
    ClientNotifications_reset(notifications);
    EXPECT_FALSE(ClientNotifications_isNotificationRegistered(notifications, NOTIFICATION_TIME));
    EXPECT_NE(ClientNotifications_timeRegistration(notifications), registration) << "time notifications start over";
    EXPECT_EQ(ClientNotifications_timeNotificationInterval(notifications), 1.5f);
    ClientNotifications_destroy(notifications);
}

TEST_F(ClientTableTest, MessageReachesTheConnectedPeerOnly) {
    auto message = buildMessage("/reply", {7, 2.5}, {"text"}, "ifs");
    // -2 means that the slot has no such connection. It is distinct from -1, which the tests below
    // get when a live connection cannot take the frame.
    EXPECT_EQ(TCP_Client_sendOSCMessage(slot(0), message.get()), -2);

    auto peer = connectPeer();
    ASSERT_EQ(TCP_Client_sendOSCMessage(slot(0), message.get()), 0);
    auto received = peer->nextMessage();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->path, "/reply");
    // 2.5 has an exact float form, so comparing for equality is sound here.
    EXPECT_EQ(received->arguments, (std::vector<OscValue>{I(7), F(2.5f), S("text")}));

    // Taken before the close, because the slot gets a new connection number when it is reused. The
    // frame sent with the old number is refused with -2 although slot 0 is connected again by
    // then.
    const uint32_t connection = TCP_Client_connection(slot(0));
    TCP_Clients_close(table, slot(0));
    EXPECT_EQ(TCP_Client_sendOSCMessage(slot(0), message.get()), -2);
    auto next = connectPeer();
    const auto frame = streamForm(message.get());
    // A frame meant for the connection that ended never reaches the next one.
    EXPECT_EQ(TCP_Client_sendFrameToConnection(slot(0), connection, frame.data(), static_cast<int32_t>(frame.size())), -2);
    EXPECT_EQ(TCP_Client_sendFrameToConnection(slot(0), TCP_Client_connection(slot(0)), frame.data(),
                                               static_cast<int32_t>(frame.size())),
              0);
    received = next->nextMessage();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->path, "/reply");
    EXPECT_EQ(next->partialBytes(), 0u);
}

TEST_F(ClientTableTest, ConnectionClosesWhenTheLastListLetsGo) {
    auto peer = connectPeer();
    TCP_Client* client = slot(0);
    TCP_Client_List* first = TCP_Client_List_init();
    TCP_Client_List* second = TCP_Client_List_init();
    TCP_Client_List_add(first, client);
    TCP_Client_List_add(second, client);
    ClientNotifications_registerNotification(TCP_Client_notifications(client), NOTIFICATION_TIME);
    // Each list that holds the client counts as one reference. Destroying the first list lowers
    // the count from 2 to 1 and leaves the socket open; destroying the second brings it to 0,
    // which closes the socket, clears the subscription and frees the slot.
    EXPECT_EQ(TCP_Client_refCount(client), 2);

    TCP_Client_List_destroy(first);
    EXPECT_EQ(TCP_Client_refCount(client), 1);
    EXPECT_GT(TCP_Client_socket(client), 0);

    TCP_Client_List_destroy(second);
    EXPECT_EQ(TCP_Client_refCount(client), 0);
    EXPECT_EQ(TCP_Client_socket(client), 0);
    EXPECT_FALSE(ClientNotifications_isNotificationRegistered(TCP_Client_notifications(client), NOTIFICATION_TIME));
    EXPECT_EQ(TCP_Clients_numActive(table), 0);
    EXPECT_TRUE(peer->waitForClose());

    // Releasing a client whose slot is already free only resets it.
    TCP_Client_retain(client);
    // The retain above raised the count to 1 on a slot with no socket. The release brings it back
    // to 0 and has to clear this subscription without counting the slot as closed a second time.
    ClientNotifications_registerNotification(TCP_Client_notifications(client), NOTIFICATION_TIME);
    TCP_Client_release(client);
    EXPECT_FALSE(ClientNotifications_isNotificationRegistered(TCP_Client_notifications(client), NOTIFICATION_TIME));
    EXPECT_EQ(TCP_Clients_numActive(table), 0);
}

// Shared between a test and its disconnect callback: the test fills in lists, and the callback
// appends to calls and removed. The test initialises it by position, so the order of the fields
// matters.
struct DisconnectRecord {
    std::vector<TCP_Client*> calls;
    std::vector<TCP_Client_List*> lists;
    std::vector<int> removed;
};

// Stands in for the owner of the lists when a connection ends. The socket already reads 0 at this
// point, so nothing can be sent to the client any more, while its memberships still exist and can
// be removed. Each removal reports how many nodes it took out, which is 1 per list here.
void detachFromTestLists(TCP_Client* client, void* userData) {
    auto* record = static_cast<DisconnectRecord*>(userData);
    record->calls.push_back(client);
    EXPECT_EQ(TCP_Client_socket(client), 0);
    for (auto* list : record->lists) record->removed.push_back(TCP_Client_List_remove(list, client));
}

// What one connection leaves in its slot must not reach the next one: its
// partial frame, its subscriptions and its memberships all end with it.
TEST_F(ClientTableTest, ConnectionEndLeavesTheSlotClean) {
    auto peer = connectPeer();
    TCP_Client* client = slot(0);
    TCP_Client_List* first = TCP_Client_List_init();
    TCP_Client_List* second = TCP_Client_List_init();
    DisconnectRecord record{{}, {first, second}, {}};
    TCP_Clients_setDisconnectCallback(table, detachFromTestLists, &record);
    TCP_Client_List_add(first, client);
    TCP_Client_List_add(second, client);
    ClientNotifications* notifications = TCP_Client_notifications(client);
    ClientNotifications_registerNotification(notifications, NOTIFICATION_TIME);
    const uint32_t registration = ClientNotifications_timeRegistration(notifications);
    // The size field announces 40 bytes but only two of them follow. The slot is thus left in the
    // middle of a frame, with a complete header and a body that has begun, and both must be gone
    // after the close.
    const uint8_t partial[] = {0, 0, 0, 40, '/', 'a'};
    // The call takes the address of the pointer so that it can move it forward, which the array
    // itself would not allow.
    const uint8_t* cursor = partial;
    MessageBuffer_processUntilNextMessage(TCP_Client_messageBuffer(client), &cursor, sizeof partial);

    TCP_Clients_close(table, client);
    // The callback runs once per ended connection, not once per membership: two lists held the
    // client, yet there is one call.
    ASSERT_EQ(record.calls.size(), 1u);
    EXPECT_EQ(record.calls[0], client);
    EXPECT_EQ(record.removed, (std::vector<int>{1, 1}));
    EXPECT_EQ(TCP_Client_refCount(client), 0);
    EXPECT_FALSE(ClientNotifications_isNotificationRegistered(notifications, NOTIFICATION_TIME));
    EXPECT_NE(ClientNotifications_timeRegistration(notifications), registration);
    const MessageBuffer* buffer = TCP_Client_messageBuffer(client);
    EXPECT_FALSE(buffer->headerComplete);
    EXPECT_EQ(DynamicBuffer_bufferSize(buffer->header), 0);
    EXPECT_EQ(DynamicBuffer_bufferSize(buffer->body), 0);

    // Slot 0 is the lowest free one, so this connection lands in it and client now refers to the
    // new peer. Whatever the old connection had left behind would show up here.
    auto next = connectPeer();
    ASSERT_GT(TCP_Client_socket(client), 0);
    EXPECT_FALSE(TCP_Client_List_clientExists(first, client));
    TCP_Client_List_sendBeatNotifications(first, 1.0f, 1.0f);
    TCP_Client_List_sendTimeNotifications(second, 1.0f, 10.0f);
    auto message = numbered("/instance", 1);
    // Sending to a list with no clients left is a success, not an error. The single silent wait
    // below covers all three sends, since none of them may reach the new peer.
    EXPECT_EQ(TCP_Client_List_sendMessage(second, message.get()), 0);
    EXPECT_FALSE(next->nextFrame(0.2));

    // A second end of connection with no memberships does not call again.
    TCP_Clients_close(table, client);
    EXPECT_EQ(record.calls.size(), 1u);
    TCP_Client_List_destroy(first);
    TCP_Client_List_destroy(second);
}

// Without the registry's callback a list keeps a stale node; releasing it
// later must never close the connection that has taken the slot since.
TEST_F(ClientTableTest, StaleMembershipNeverEndsTheNextConnection) {
    auto peer = connectPeer();
    TCP_Client* client = slot(0);
    TCP_Client_List* list = TCP_Client_List_init();
    TCP_Client_List_add(list, client);
    // No disconnect callback is set in this test, so the close leaves the node in the list. The
    // node still points at the slot but belongs to a connection that has ended.
    TCP_Clients_close(table, client);
    auto next = connectPeer();
    ASSERT_GT(TCP_Client_socket(client), 0);

    EXPECT_FALSE(TCP_Client_List_clientExists(list, client));
    TCP_Client_List_sendBeatNotifications(list, 1.0f, 1.0f);
    TCP_Client_List_add(list, client);  // the new connection attaches itself
    // The count is 1 and not 2, because the reference of the stale node ended with its connection.
    EXPECT_EQ(TCP_Client_refCount(client), 1);
    TCP_Client_List_sendBeatNotifications(list, 2.0f, 2.0f);
    auto received = next->nextMessage();
    ASSERT_TRUE(received);
    // The first message to arrive carries beat 2, which shows that beat 1 was skipped for the
    // stale node. The silence after it shows that two nodes for the same slot do not send the beat
    // twice.
    EXPECT_EQ(received->arguments, (std::vector<OscValue>{F(2.0f), F(2.0f)}));
    EXPECT_FALSE(next->nextFrame(0.1));

    // Both nodes point at this client, so both are removed and counted. Only the live one gives
    // back a reference, which takes the count from 1 to 0 and closes the socket.
    EXPECT_EQ(TCP_Client_List_remove(list, client), 2);
    EXPECT_EQ(TCP_Client_socket(client), 0);  // only the live membership closed it
    TCP_Client_List_destroy(list);
}

TEST_F(ClientTableTest, StaleMembershipReleasedByDestroyLeavesTheNewConnectionOpen) {
    auto peer = connectPeer();
    TCP_Client* client = slot(0);
    TCP_Client_List* list = TCP_Client_List_init();
    TCP_Client_List_add(list, client);
    TCP_Clients_close(table, client);
    auto next = connectPeer();
    // The new connection never joined the list, so its count is 0 from the start. Were the stale
    // node to release it all the same, the connection would be closed through a membership it
    // never had.
    TCP_Client_List_destroy(list);
    EXPECT_GT(TCP_Client_socket(client), 0);
    EXPECT_EQ(TCP_Client_refCount(client), 0);
    EXPECT_EQ(TCP_Clients_numActive(table), 1);
}

// A peer that does not read: frames queue whole in the bounded backlog,
// those that do not fit are dropped whole, and once the peer reads again it
// gets every queued frame intact and in order.
TEST_F(ClientTableTest, BacklogQueuesWholeFramesAndDropsWholeFramesWhenFull) {
    // Small socket buffers fill early, so frames soon start to queue in the backlog. The limit of
    // 100000 attempts ends the loop even if sending never fails.
    auto peer = connectPeer(true);
    TCP_Client* client = slot(0);
    int32_t accepted = 0;
    int lastResult = 0;
    for (int32_t number = 0; number < 100000; ++number) {
        auto message = numbered("/n", number, 500);
        lastResult = TCP_Client_sendOSCMessage(client, message.get());
        // The refused frame is not sent again, so the accepted frames carry the numbers 0 to
        // accepted - 1 without a gap, and the reading loop below can expect exactly that run.
        if (lastResult != 0) break;
        ++accepted;
    }
    ASSERT_EQ(lastResult, -1) << "the backlog never filled";
    // A frame takes 520 bytes: 4 for the size, 4 for the path, 4 for the types, 4 for the number
    // and 504 for the padded string. A refusal is therefore due only when fewer than 520 bytes are
    // free, and 600 leaves some margin.
    EXPECT_GT(TCP_Client_pendingBytes(client), TCP_CLIENT_BACKLOG_CAPACITY - 600);
    EXPECT_LE(TCP_Client_pendingBytes(client), TCP_CLIENT_BACKLOG_CAPACITY);

    // Too large for any backlog: refused outright.
    std::vector<uint8_t> huge(TCP_CLIENT_BACKLOG_CAPACITY + 1, 0);
    // One byte more than the whole capacity could not fit even into an empty backlog, so waiting
    // would not help. EMSGSIZE tells this case from a backlog that is full for now.
    EXPECT_EQ(TCP_Client_sendFrameToConnection(client, TCP_Client_connection(client), huge.data(),
                                               static_cast<int32_t>(huge.size())),
              -1);
    EXPECT_EQ(errno, EMSGSIZE);

    int32_t expected = 0;
    // Flushing and reading take turns: the socket holds only part of the backlog, and each read
    // makes room for the next flush. Without the flush the queued frames would never leave, and
    // nextMessage would time out.
    while (expected < accepted) {
        TCP_Client_flush(client);  // the network thread's part
        auto received = peer->nextMessage(5.0);
        ASSERT_TRUE(received) << "frame " << expected << " never arrived";
        ASSERT_EQ(received->path, "/n");
        ASSERT_EQ(received->arguments.size(), 2u);
        ASSERT_EQ(received->arguments[0].i, expected);
        ++expected;
    }
    EXPECT_EQ(TCP_Client_pendingBytes(client), 0);
    auto after = numbered("/after", 1);
    EXPECT_EQ(TCP_Client_sendOSCMessage(client, after.get()), 0);
    auto received = peer->nextMessage();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->path, "/after");
}

// Holds this thread's sends for a scope, as the network thread does while
// it handles one read; released however the scope ends.
class HeldSends {
public:
    HeldSends() { TCP_Client_holdSends(true); }
    ~HeldSends() { release(); }
    HeldSends(const HeldSends&) = delete;
    HeldSends& operator=(const HeldSends&) = delete;
    // Can run twice for one object, once by hand and once from the destructor, so ending a hold
    // that is no longer active has to do nothing.
    void release() { TCP_Client_holdSends(false); }
};

// Held frames leave when the hold is released (to every client they were
// held for), when another thread's send takes them along, when they
// outgrow the hold, or when the connection ends; always whole and in order.
TEST_F(ClientTableTest, HeldSendsLeaveInOrderWhenReleased) {
    auto peer = connectPeer();
    auto second = connectPeer();
    TCP_Client* client = slot(0);
    int32_t sent = 0;
    int32_t next = 0;
    // next carries over between calls, so the order is checked across the whole test and not just
    // within one call. An ASSERT in here leaves only the lambda, not the test.
    auto expectReceivedUpTo = [&](int32_t count) {
        for (; next < count; ++next) {
            auto received = peer->nextMessage(5.0);
            ASSERT_TRUE(received) << "frame " << next << " never arrived";
            ASSERT_EQ(received->arguments[0].i, next);
        }
    };
    {
        HeldSends hold;
        for (; sent < 3; ++sent) ASSERT_EQ(TCP_Client_sendOSCMessage(client, numbered("/n", sent).get()), 0);
        ASSERT_EQ(TCP_Client_sendOSCMessage(slot(1), numbered("/second", 0).get()), 0);
        // Held bytes count as pending, just like bytes that a full socket could not take.
        EXPECT_GT(TCP_Client_pendingBytes(client), 0);
        EXPECT_FALSE(peer->nextMessage(0.1)) << "a held frame went out";
        EXPECT_FALSE(second->nextMessage(0.1)) << "a held frame went out";
        // This thread holds nothing, so its send goes out at once and has to take the three held
        // frames along ahead of its own. Frames 0 to 3 thus arrive although the hold is still on.
        // The join must come before sent is raised, because the lambda reads it by reference.
        std::thread other([&] { TCP_Client_sendOSCMessage(client, numbered("/n", sent).get()); });
        other.join();
        ++sent;
        expectReceivedUpTo(sent);

        // Beyond the hold's limit frames go out at once.
        while (TCP_Client_pendingBytes(client) <= TCP_CLIENT_HELD_BYTES - 600) {
            ASSERT_EQ(TCP_Client_sendOSCMessage(client, numbered("/n", sent++, 500).get()), 0);
        }
        ASSERT_EQ(TCP_Client_sendOSCMessage(client, numbered("/n", sent++, 500).get()), 0);
        ASSERT_EQ(TCP_Client_sendOSCMessage(client, numbered("/n", sent++, 500).get()), 0);
        EXPECT_LT(TCP_Client_pendingBytes(client), TCP_CLIENT_HELD_BYTES);
        // Only frames up to the last but one are certain to have left: if the first of the two
        // sends emptied the hold, the second is held again.
        expectReceivedUpTo(sent - 1);

        ASSERT_EQ(TCP_Client_sendOSCMessage(client, numbered("/n", sent++).get()), 0);
        // One release serves every client with held frames, so the message queued for the second
        // peer near the start of this scope leaves now as well.
        hold.release();
        expectReceivedUpTo(sent);
        auto secondReceived = second->nextMessage(5.0);
        ASSERT_TRUE(secondReceived);
        EXPECT_EQ(secondReceived->path, "/second");
    }
    {
        // The reply to a request that ends the connection still leaves.
        HeldSends hold;
        ASSERT_EQ(TCP_Client_sendOSCMessage(client, numbered("/n", sent++).get()), 0);
        // The held frame has to be written before the socket closes. The peer reads it first and
        // only then sees the end of the connection.
        TCP_Client_close(client);
        expectReceivedUpTo(sent);
        EXPECT_TRUE(peer->waitForClose());
    }
}

// A peer that has gone away: sending fails and never raises SIGPIPE.
TEST_F(ClientTableTest, SendingToAVanishedPeerFailsQuietly) {
    auto peer = connectPeer();
    peer->close();
    auto message = numbered("/n", 1, 3000);
    int failures = 0;
    for (int attempt = 0; attempt < 200 && failures == 0; ++attempt) {
        // The first sends may still succeed, because the kernel accepts data until it learns that
        // the peer has gone. The loop therefore retries for up to 200 rounds, 1 ms apart, and
        // stops at the first -1. A SIGPIPE would by default kill the whole test process.
        if (TCP_Client_sendOSCMessage(slot(0), message.get()) == -1) ++failures;
        usleep(1000);
    }
    EXPECT_EQ(failures, 1);
    EXPECT_GT(TCP_Client_socket(slot(0)), 0);  // the read side closes it, not the sender
}

}  // namespace
