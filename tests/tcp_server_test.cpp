// The TCP server on real loopback sockets with test methods registered:
// greeting and refusal, framing of what clients send, broken and oversized
// frames, stopping, slow clients, clean reuse of slots, and a liblo client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/ClientNotifications.h"
#include "net/DynamicBuffer.h"
#include "net/TCP_Client.h"
#include "net/TCP_Client_List.h"
#include "net/TCP_Clients.h"
#include "net/TCP_Server.h"
#include "osc/OSC_Message.h"
#include "support/OscPacket.h"
#include "support/Process.h"
#include "support/RawSocketClient.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Polls every millisecond for state that the network thread changes without signalling the test.
// The condition is tried before the deadline is looked at, so it runs at least once even with a
// timeout of zero.
bool eventually(const std::function<bool()>& condition, double seconds = 10.0) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The size prefix goes highest byte first: 40 becomes 00 00 00 28.
Bytes header(uint32_t size) {
    return {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
            static_cast<uint8_t>(size)};
}

// Puts a correct size in front of any body, so a test can send content that is not a proper OSC
// message while the framing stays in step. An empty body gives four zero bytes.
Bytes rawFrame(const Bytes& body) {
    Bytes bytes = header(static_cast<uint32_t>(body.size()));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Joins frames into one buffer so that a single send carries them together.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

const std::vector<OscValue> GREETING{I(1), I(1), I(25), S("You are connected to a Tamberlo\n")};
const std::vector<OscValue> REFUSAL{I(0), I(1), I(25), S("Sorry, no more clients are allowed on Tamberlo\n")};

// Path, types and arguments are copied out of the message, so records can be read after the
// handler has returned. The client pointer is kept only to compare with a slot.
struct Dispatched {
    TCP_Client* client;
    std::string path;
    std::string types;
    std::vector<std::string> arguments;
};

// Turns arguments into text so that tests can compare plain string lists: the integer 42 gives
// "42" and the float 2.5 gives "2.5". Tags other than i, f and s give "?".
std::vector<std::string> renderArguments(const OSC_Message* message) {
    std::vector<std::string> rendered;
    const OSC_Arguments view = OSC_Message_argumentView(message);
    for (int32_t k = 0; k < view.count; ++k) {
        char text[64];
        int32_t number = 0;
        float real = 0;
        const char* string = nullptr;
        switch (view.tags[k]) {
            case 'i': OSC_Arguments_int(&view, k, &number); rendered.push_back(std::to_string(number)); break;
            case 'f':
                OSC_Arguments_float(&view, k, &real);
                std::snprintf(text, sizeof text, "%g", static_cast<double>(real));
                rendered.emplace_back(text);
                break;
            case 's': OSC_Arguments_string(&view, k, &string); rendered.emplace_back(string); break;
            default: rendered.emplace_back("?"); break;
        }
    }
    return rendered;
}

// The methods registered in these tests stand in for the router: they
// record what they receive, and a few addresses act like commands.
class ServerTest : public ::testing::Test {
protected:
    // Methods and bind address are set before the start, so no message can arrive without a
    // handler. Null path and types make both methods receive every message. Port 0 lets the kernel
    // choose, and the real port is asked for afterwards.
    void SetUp() override {
        clients = TCP_Clients_init();
        server = TCP_Server_init(clients);
        list = TCP_Client_List_init();
        ASSERT_TRUE(clients && server && list);
        TCP_Server_addMethod(server, nullptr, nullptr, recordAndAct, this);
        TCP_Server_addMethod(server, nullptr, nullptr, recordSecond, this);
        ASSERT_EQ(TCP_Server_setBindAddress(server, "127.0.0.1"), 0);
        ASSERT_EQ(TCP_Server_start(server, 0), 0);
        port = TCP_Server_boundPort(server);
        ASSERT_GT(port, 0);
    }

    // The join comes before anything is destroyed, because handlers on the network thread use the
    // list and this fixture. A test that has already stopped and joined the server goes through
    // both calls again.
    void TearDown() override {
        TCP_Server_stop(server);
        TCP_Server_join(server);
        TCP_Server_destroy(server);
        TCP_Client_List_destroy(list);
        TCP_Clients_destroy(clients);
    }

    // Acts first and records afterwards, so once waitForDispatched returns, the effect of the
    // message is in place: a client that sent "/attach" is already on the list.
    static int recordAndAct(TCP_Client* client, OSC_Message* message, void* userData) {
        auto* test = static_cast<ServerTest*>(userData);
        const std::string path = OSC_Message_path(message);
        if (path == "/attach" && !TCP_Client_List_clientExists(test->list, client)) {
            TCP_Client_List_add(test->list, client);
        } else if (path == "/register") {
            ClientNotifications_registerNotification(TCP_Client_notifications(client), NOTIFICATION_TIME);
        } else if (path == "/echo") {
            OSC_Message* reply = OSC_Message_init();
            OSC_Message_setPath(reply, "/echoed");
            OSC_Arguments view = OSC_Message_argumentView(message);
            int32_t number = 0;
            OSC_Arguments_int(&view, 0, &number);
            OSC_Message_addIntArgument(reply, number);
            TCP_Client_sendOSCMessage(client, reply);
            OSC_Message_destroy(reply);
        } else if (path == "/stop") {
            // Called from inside a handler, so the loop is still running here and the "/stop"
            // message itself is recorded below.
            TCP_Server_stop(test->server);
        } else if (path == "/block") {
            // Waits before the records' mutex is taken, so the test can go on reading records
            // while a command is held.
            test->blockUntilReleased();
        }
        std::lock_guard guard(test->mutex);
        test->dispatched.push_back({client, path, OSC_Message_types(message), renderArguments(message)});
        test->order.push_back("first " + path);
        test->changed.notify_all();
        return 0;
    }

    static int recordSecond(TCP_Client*, OSC_Message* message, void* userData) {
        auto* test = static_cast<ServerTest*>(userData);
        std::lock_guard guard(test->mutex);
        test->order.push_back("second " + std::string(OSC_Message_path(message)));
        test->changed.notify_all();
        return 0;
    }

    // A "/block" handler stands for a slow command: it waits for a release
    // from the test (or 10 s).
    void blockUntilReleased() {
        // blocked counts entries and never goes down, so waiting for 2 means that a second command
        // has begun, not that two are held at once. Releases are counted too, so one given before
        // the wait starts is not lost; a wait that times out uses none up.
        std::unique_lock lock(blockMutex);
        ++blocked;
        blockChanged.notify_all();
        blockChanged.wait_for(lock, std::chrono::seconds(10), [&] { return releases > 0; });
        if (releases > 0) --releases;
    }
    bool waitUntilBlocked(int count) {
        std::unique_lock lock(blockMutex);
        return blockChanged.wait_for(lock, std::chrono::seconds(10), [&] { return blocked >= count; });
    }
    void releaseOne() {
        std::lock_guard guard(blockMutex);
        ++releases;
        blockChanged.notify_all();
    }

    // Waits until both methods have seen `count` messages.
    bool waitForDispatched(size_t count, double seconds = 10.0) {
        std::unique_lock lock(mutex);
        // Each message adds one entry to dispatched and two to order, so 3 messages need 3 and 6.
        // Checking dispatched alone could return before the second method had run.
        return changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                [&] { return dispatched.size() >= count && order.size() >= 2 * count; });
    }

    // Returns a copy made under the lock, so callers can index it while the server goes on
    // recording.
    std::vector<Dispatched> dispatchedSoFar() {
        std::lock_guard guard(mutex);
        return dispatched;
    }

    std::vector<std::string> pathsSoFar() {
        std::vector<std::string> paths;
        for (const auto& message : dispatchedSoFar()) paths.push_back(message.path);
        return paths;
    }

    // Reads the greeting off the connection, so the next message a test sees is traffic of its
    // own. Waiting for it also means the client has its slot before the next one connects, which
    // lets tests rely on slots following the order of connection. Null on failure, so callers
    // assert the result before using it.
    std::unique_ptr<RawSocketClient> connectGreeted(int receiveBuffer = 0) {
        auto client = std::make_unique<RawSocketClient>();
        if (!client->connect(port, receiveBuffer)) return nullptr;
        auto greeting = client->nextMessage();
        EXPECT_TRUE(greeting);
        if (!greeting) return nullptr;
        EXPECT_EQ(greeting->path, "/connection");
        EXPECT_EQ(greeting->arguments, GREETING);
        return client;
    }

    TCP_Client* slot(int index) { return TCP_Clients_client(clients, index); }

    TCP_Clients* clients = nullptr;
    TCP_Server* server = nullptr;
    TCP_Client_List* list = nullptr;
    int port = 0;

    // Guards dispatched and order, which the network thread writes and the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Dispatched> dispatched;
    std::vector<std::string> order;

    // Separate from the mutex above, so a held command does not lock the test out of the records.
    std::mutex blockMutex;
    std::condition_variable blockChanged;
    int blocked = 0;
    int releases = 0;
};

TEST_F(ServerTest, GreetsEightClientsRefusesTheNinthAndAcceptsAgainAfterOneLeaves) {
    std::vector<std::unique_ptr<RawSocketClient>> connected;
    for (int k = 0; k < 8; ++k) {
        connected.push_back(connectGreeted());
        ASSERT_TRUE(connected.back()) << "client " << k;
    }
    RawSocketClient ninth;
    ASSERT_TRUE(ninth.connect(port));
    auto refusal = ninth.nextMessage();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->path, "/connection");
    EXPECT_EQ(refusal->arguments, REFUSAL);
    // The refused connection gets its message first and is then closed by the server.
    EXPECT_TRUE(ninth.waitForClose());

    connected[3]->close();
    // The server notices the close in its own time; connecting before the slot is free would bring
    // another refusal.
    ASSERT_TRUE(eventually([&] { return TCP_Clients_numActive(clients) == 7; }));
    auto replacement = connectGreeted();
    ASSERT_TRUE(replacement);
    replacement->sendBytes(RawSocketClient::frameOf("/hello"));
    ASSERT_TRUE(waitForDispatched(1));
    EXPECT_EQ(dispatchedSoFar()[0].client, slot(3));  // the lowest free slot
}

TEST_F(ServerTest, MessageSplitDownToSingleBytesIsDispatchedOnce) {
    auto client = connectGreeted();
    ASSERT_TRUE(client);
    // The body is 8 bytes of path, 4 of tags, 4 of integer and 8 of string; with the 4-byte size
    // that makes 28 separate sends.
    const Bytes frame = RawSocketClient::frameOf("/split", {I(42), S("bytes")});
    for (uint8_t byte : frame) {
        ASSERT_TRUE(client->sendBytes(&byte, 1));
        // Give the server a chance to read each byte on its own.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Serves as a marker: a second dispatch of the split message would be recorded before this one
    // and show up in the count.
    client->sendBytes(RawSocketClient::frameOf("/after"));
    ASSERT_TRUE(waitForDispatched(2));
    const auto messages = dispatchedSoFar();
    EXPECT_EQ(messages[0].path, "/split");
    EXPECT_EQ(messages[0].types, ",is");
    EXPECT_EQ(messages[0].arguments, (std::vector<std::string>{"42", "bytes"}));
    EXPECT_EQ(messages[1].path, "/after");
    EXPECT_EQ(messages.size(), 2u);
}

TEST_F(ServerTest, SeveralFramesInOneReadAreDispatchedInOrderToEveryMethod) {
    auto client = connectGreeted();
    ASSERT_TRUE(client);
    client->sendBytes(concat({RawSocketClient::frameOf("/one", {I(1)}), RawSocketClient::frameOf("/two", {F(2.5f)}),
                              RawSocketClient::frameOf("/three", {S("3")})}));
    ASSERT_TRUE(waitForDispatched(3));
    EXPECT_EQ(pathsSoFar(), (std::vector<std::string>{"/one", "/two", "/three"}));
    EXPECT_EQ(dispatchedSoFar()[1].arguments, std::vector<std::string>{"2.5"});
    // order is read directly here, not through a copying helper, so the lock is needed. The
    // expected list shows that both methods see a message before the next one is handled.
    std::lock_guard guard(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"first /one", "second /one", "first /two", "second /two", "first /three",
                                               "second /three"}));
}

// Replies to a pipelined burst are held while the read is handled and
// leave together afterwards: every one, in order.
TEST_F(ServerTest, RepliesToOneReadLeaveTogetherInOrder) {
    auto client = connectGreeted();
    ASSERT_TRUE(client);
    constexpr int32_t burst = 500;
    std::vector<uint8_t> requests;
    for (int32_t k = 0; k < burst; ++k) {
        const auto frame = RawSocketClient::frameOf("/echo", {I(k)});
        requests.insert(requests.end(), frame.begin(), frame.end());
    }
    // All 500 requests are written before any reply is read.
    client->sendBytes(requests);
    for (int32_t k = 0; k < burst; ++k) {
        auto reply = client->nextMessage();
        ASSERT_TRUE(reply) << "reply " << k << " never arrived";
        ASSERT_EQ(reply->path, "/echoed");
        ASSERT_EQ(reply->arguments, std::vector<OscValue>{I(k)});
    }
    // The count of queued bytes is updated after the send that emptied the
    // queue: the last reply can arrive here first.
    EXPECT_TRUE(eventually([&] { return TCP_Client_pendingBytes(slot(0)) == 0; }));
}

// A client's reply never waits for another client's slow command, even
// when both requests are taken in the same pass of the loop.
TEST_F(ServerTest, ReplyLeavesBeforeAnotherClientsSlowCommandEnds) {
    auto quick = connectGreeted();
    auto slow = connectGreeted();
    auto first = connectGreeted();
    ASSERT_TRUE(quick && slow && first);
    // Occupies the network thread, so the two requests that follow must wait in their sockets.
    first->sendBytes(RawSocketClient::frameOf("/block", {}));
    ASSERT_TRUE(waitUntilBlocked(1));
    // Both arrive while the loop is busy: the next pass takes them together,
    // the quick one first (lower slot).
    quick->sendBytes(RawSocketClient::frameOf("/echo", {I(7)}));
    slow->sendBytes(RawSocketClient::frameOf("/block", {}));
    // Gives both requests time to arrive before the loop is let go.
    usleep(200000);
    releaseOne();
    // The second entry is the slow client's command, so from here the loop is held again and the
    // quick client's reply must already have been sent.
    ASSERT_TRUE(waitUntilBlocked(2));
    // The 3 seconds are shorter than the 10 a held command waits, so a reply that leaves only
    // after the slow command is caught as missing.
    auto reply = quick->nextMessage(3.0);
    // Released before the assertion, so a failure does not leave the teardown waiting for the held
    // command to time out.
    releaseOne();
    ASSERT_TRUE(reply) << "the reply waited for the other client's command";
    EXPECT_EQ(reply->path, "/echoed");
}

TEST_F(ServerTest, BrokenEmptyAndOversizedFramesAreDroppedAndTheNextHandled) {
    auto client = connectGreeted();
    ASSERT_TRUE(client);
    // Path "/bad" is padded correctly, but the type tags that follow do not begin with a comma.
    const Bytes noComma = {'/', 'b', 'a', 'd', 0, 0, 0, 0, 'x', 'y', 'z', 0};
    // Eight characters with no terminating zero, so the path never ends inside the frame.
    const Bytes unterminated = {'/', 'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    // The tags promise two integers, 8 bytes, but only 4 follow.
    const Bytes tagsPastTheEnd = {'/', 'a', 0, 0, ',', 'i', 'i', 0, 0, 0, 0, 1};
    // One byte over the limit, and the whole body really follows. The next frame is found only if
    // exactly that many bytes are skipped.
    Bytes oversized = header(DYNAMIC_BUFFER_MAX_SIZE + 1);
    oversized.resize(oversized.size() + DYNAMIC_BUFFER_MAX_SIZE + 1, 0x2C);
    ASSERT_TRUE(client->sendBytes(concat({rawFrame(noComma), RawSocketClient::frameOf("/first"), rawFrame(unterminated),
                                          rawFrame({}), rawFrame(tagsPastTheEnd), RawSocketClient::frameOf("/second"),
                                          oversized, RawSocketClient::frameOf("/third", {I(3)})})));
    // The long timeout allows for the oversized body, which has to pass through the socket first.
    ASSERT_TRUE(waitForDispatched(3, 60.0));
    EXPECT_EQ(pathsSoFar(), (std::vector<std::string>{"/first", "/second", "/third"}));
    EXPECT_EQ(dispatchedSoFar()[2].arguments, std::vector<std::string>{"3"});
    // The connection is still in step.
    client->sendBytes(RawSocketClient::frameOf("/fourth"));
    ASSERT_TRUE(waitForDispatched(4));
    EXPECT_EQ(TCP_Clients_numActive(clients), 1);
}

TEST_F(ServerTest, NegativeSizeClosesOnlyThatConnection) {
    auto broken = connectGreeted();
    auto healthy = connectGreeted();
    ASSERT_TRUE(broken && healthy);
    // Read as a signed number this size is -16. There is no length to skip, so the frame behind it
    // cannot be located and "/lost" must not be dispatched.
    broken->sendBytes(concat({header(0xFFFFFFF0u), RawSocketClient::frameOf("/lost")}));
    EXPECT_TRUE(broken->waitForClose());
    healthy->sendBytes(RawSocketClient::frameOf("/alive"));
    ASSERT_TRUE(waitForDispatched(1));
    // Only the healthy client's message is on record, so nothing after the bad size was handled.
    EXPECT_EQ(pathsSoFar(), std::vector<std::string>{"/alive"});
    EXPECT_TRUE(eventually([&] { return TCP_Clients_numActive(clients) == 1; }));
}

TEST_F(ServerTest, OnlyTheStopByteEndsTheLoopAndThenThePortIsClosed) {
    auto client = connectGreeted();
    ASSERT_TRUE(client);
    TCP_Clients_wakeNetworkThread(clients);  // another control byte
    client->sendBytes(RawSocketClient::frameOf("/still"));
    ASSERT_TRUE(waitForDispatched(1));
    EXPECT_EQ(TCP_Server_isRunning(server), 1);

    client->sendBytes(RawSocketClient::frameOf("/stop"));
    ASSERT_TRUE(waitForDispatched(2));
    // Joining first makes the next check certain: the loop has ended by then, not merely been
    // asked to end.
    EXPECT_EQ(TCP_Server_join(server), 0);
    EXPECT_EQ(TCP_Server_isRunning(server), 0);
    RawSocketClient late;
    EXPECT_FALSE(late.connect(port));
}

// The performance thread's view: messages go out to a list with one client
// that has stopped reading. Sending never blocks, the others get everything,
// and the slow one, once it reads again, gets whole frames only.
TEST_F(ServerTest, SlowClientNeitherBlocksTheSenderNorReceivesBrokenFrames) {
    // The small receive buffer makes the server's side back up soon after this client stops
    // reading.
    auto slow = connectGreeted(4096);
    auto fastA = connectGreeted();
    auto fastB = connectGreeted();
    ASSERT_TRUE(slow && fastA && fastB);
    for (auto* client : {slow.get(), fastA.get(), fastB.get()}) client->sendBytes(RawSocketClient::frameOf("/attach"));
    ASSERT_TRUE(waitForDispatched(3));

    // Starts at -1 so that the first number expected, one above the last, is 0.
    std::atomic<int32_t> fastReceived[2] = {-1, -1};
    std::atomic<bool> fastBroken{false};
    // Accepts only consecutive numbers, so one lost, repeated or damaged message sets fastBroken.
    // A timeout ends the reader without setting it, but then the last number received falls short
    // of the final check.
    auto readFast = [&](RawSocketClient* client, std::atomic<int32_t>* last) {
        for (;;) {
            auto message = client->nextMessage(20.0);
            if (!message || message->path == "/end") return;
            if (message->path != "/seq" || message->arguments.empty() || message->arguments[0].i != *last + 1) {
                fastBroken = true;
                return;
            }
            *last = message->arguments[0].i;
        }
    };
    std::thread readerA(readFast, fastA.get(), &fastReceived[0]);
    std::thread readerB(readFast, fastB.get(), &fastReceived[1]);

    OscMessagePtr message(OSC_Message_init());
    int failures = 0;
    int32_t sent = 0;
    // Sends at least 2000 messages and goes on until 100 sends have failed, with 400000 as the
    // upper bound should the slow client never fall behind.
    for (; sent < 400000 && (failures < 100 || sent < 2000); ++sent) {
        OSC_Message_reset(message.get());
        OSC_Message_setPath(message.get(), "/seq");
        OSC_Message_addIntArgument(message.get(), sent);
        OSC_Message_addStringArgument(message.get(), std::string(200, 'p').c_str());
        // A nonzero result is counted as a message some client did not get. The fast readers check
        // separately that it was not one of them.
        if (TCP_Client_List_sendMessage(list, message.get()) != 0) ++failures;
        if (sent % 256 == 255) {
            // Let the fast readers keep up, so only the slow client falls behind.
            ASSERT_TRUE(eventually([&] { return fastReceived[0] == sent && fastReceived[1] == sent; }));
        }
        if (fastBroken) break;
    }
    EXPECT_GT(failures, 0) << "the slow client never fell behind";

    // The slow client reads again; the end marker is retried until it fits.
    std::vector<OscReceived> slowMessages;
    // Only this thread touches slowMessages until it is joined, so the vector needs no lock.
    std::thread readerSlow([&] {
        for (;;) {
            auto received = slow->nextMessage(20.0);
            if (!received) return;
            slowMessages.push_back(*received);
            if (received->path == "/end") return;
        }
    });
    OSC_Message_reset(message.get());
    OSC_Message_setPath(message.get(), "/end");
    // A retry can send "/end" to the fast clients more than once; their readers leave at the first
    // and never see the rest.
    ASSERT_TRUE(eventually([&] { return TCP_Client_List_sendMessage(list, message.get()) == 0; }, 30.0));
    readerA.join();
    readerB.join();
    readerSlow.join();

    EXPECT_FALSE(fastBroken);
    // The loop raises sent after each message, so the last number sent is one less.
    EXPECT_EQ(fastReceived[0].load(), sent - 1);
    EXPECT_EQ(fastReceived[1].load(), sent - 1);
    ASSERT_FALSE(slowMessages.empty());
    EXPECT_EQ(slowMessages.back().path, "/end");
    int32_t previous = -1;
    for (size_t k = 0; k + 1 < slowMessages.size(); ++k) {
        ASSERT_EQ(slowMessages[k].path, "/seq") << "message " << k;
        ASSERT_EQ(slowMessages[k].arguments.size(), 2u);
        // Numbers must rise but may have gaps, where messages were dropped: 5 then 9 passes, 9
        // then 9 fails.
        EXPECT_GT(slowMessages[k].arguments[0].i, previous);
        EXPECT_EQ(slowMessages[k].arguments[1].s.size(), 200u);
        previous = slowMessages[k].arguments[0].i;
    }
    EXPECT_LT(slowMessages.size(), static_cast<size_t>(sent));  // some were dropped, whole
    // No bytes of an unfinished frame are left over, so the stream ended on a frame boundary.
    EXPECT_EQ(slow->partialBytes(), 0u);
}

// Both threads send to one client: replies from the network thread and a
// stream from another thread arrive as whole frames, each stream in order.
TEST_F(ServerTest, FramesFromTwoSendingThreadsNeverInterleave) {
    auto client = connectGreeted();
    ASSERT_TRUE(client);
    std::atomic<bool> done{false};
    std::atomic<int32_t> requestsSent{0};
    std::thread performance([&] {
        OscMessagePtr message(OSC_Message_init());
        for (int32_t number = 0; !done; ++number) {
            OSC_Message_reset(message.get());
            OSC_Message_setPath(message.get(), "/perf");
            OSC_Message_addIntArgument(message.get(), number);
            // The length follows from the number, so the reader can work it out again and notice
            // mixed frames: message 100 carries 3 letters.
            OSC_Message_addStringArgument(message.get(), std::string(number % 97, 'q').c_str());
            TCP_Client_sendOSCMessage(slot(0), message.get());
            // Paced so that the backlog never fills (this test is about
            // interleaving, and a dropped reply would leave it waiting), and
            // a few dozen frames to each request, so that a slow reader (a
            // sanitizer on a busy machine) is not buried under them.
            if (number % 16 == 15) std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Each request allows 40 more frames. With none sent the stream pauses after number
            // 41, and the first request lets it go on to number 81. Testing done here as well
            // keeps the thread from waiting forever at the end.
            while (!done && (TCP_Client_pendingBytes(slot(0)) > 65536 || number > 40 * (requestsSent + 1))) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    int32_t lastPerf = -1, lastEcho = -1;
    bool wellFormed = true;
    for (int32_t request = 0; request < 300 && wellFormed; ++request) {
        client->sendBytes(RawSocketClient::frameOf("/echo", {I(request)}));
        ++requestsSent;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        // Reads until this request is answered, checking the stream's frames that come in between,
        // so no more than one request is outstanding.
        while (lastEcho < request) {
            auto message = client->nextMessage(20.0);
            if (!message || Clock::now() > deadline) {
                ADD_FAILURE() << "no reply to request " << request << "; dispatched " << dispatchedSoFar().size()
                              << ", running " << TCP_Server_isRunning(server) << ", pending "
                              << TCP_Client_pendingBytes(slot(0));
                wellFormed = false;
                break;
            }
            // Stream numbers need only rise, since a frame may be dropped, while replies must be
            // exactly consecutive.
            if (message->path == "/perf" && message->arguments.size() == 2 && message->arguments[0].i > lastPerf &&
                message->arguments[1].s.size() == static_cast<size_t>(message->arguments[0].i % 97)) {
                lastPerf = message->arguments[0].i;
            } else if (message->path == "/echoed" && message->arguments.size() == 1 &&
                       message->arguments[0].i == lastEcho + 1) {
                lastEcho = message->arguments[0].i;
            } else {
                ADD_FAILURE() << "unexpected " << describe(*message);
                wellFormed = false;
            }
        }
    }
    done = true;
    performance.join();
    EXPECT_TRUE(wellFormed);
    EXPECT_EQ(lastEcho, 299);
}

// A connection ends while another thread keeps sending to the list it was
// on: nothing meant for it reaches the connection that takes its slot.
TEST_F(ServerTest, SendsForAnEndedConnectionNeverReachTheNextOne) {
    auto first = connectGreeted();
    ASSERT_TRUE(first);
    first->sendBytes(RawSocketClient::frameOf("/attach"));
    ASSERT_TRUE(waitForDispatched(1));
    std::atomic<bool> done{false};
    std::atomic<int> sends{0};
    std::thread performance([&] {
        OscMessagePtr message(OSC_Message_init());
        OSC_Message_setPath(message.get(), "/instance/output");
        while (!done) {
            TCP_Client_List_sendMessage(list, message.get());
            ++sends;
        }
    });
    // Makes sure the stream is well under way before the connection ends, so that the close
    // happens in the middle of sending.
    ASSERT_TRUE(eventually([&] { return sends > 100; }));
    first->close();
    // No disconnect callback is set in this test, so the test itself never takes the ended client
    // off the list and the sender keeps using it.
    ASSERT_TRUE(eventually([&] { return TCP_Clients_numActive(clients) == 0; }));
    auto second = connectGreeted();
    ASSERT_TRUE(second);
    const int before = sends;
    // Another hundred sends after the second client has taken the slot give a stray message every
    // chance to reach it.
    ASSERT_TRUE(eventually([&] { return sends > before + 100; }));
    done = true;
    performance.join();
    // The greeting was read by connectGreeted, so anything collected now was meant for the first
    // connection.
    EXPECT_TRUE(second->collect(0.2).empty());
}

// calls is atomic because the test polls it while the server is running.
struct Detacher {
    TCP_Client_List* list;
    std::atomic<int> calls{0};
};

// Removes the client before counting, so a test that sees the count change knows the list no
// longer holds it.
void detach(TCP_Client* client, void* userData) {
    auto* detacher = static_cast<Detacher*>(userData);
    TCP_Client_List_remove(detacher->list, client);
    ++detacher->calls;
}

TEST_F(ServerTest, ReconnectionIntoAFreedSlotStartsClean) {
    Detacher detacher{list};
    TCP_Clients_setDisconnectCallback(clients, detach, &detacher);
    auto first = connectGreeted();
    ASSERT_TRUE(first);
    first->sendBytes(concat({RawSocketClient::frameOf("/attach"), RawSocketClient::frameOf("/register")}));
    ASSERT_TRUE(waitForDispatched(2));
    ASSERT_TRUE(TCP_Client_List_clientExists(list, slot(0)));
    // A frame cut short: the server reads it before it sees the close.
    first->sendBytes(concat({header(40), Bytes{'/', 'p', 'a', 'r', 't'}}));
    first->close();
    ASSERT_TRUE(eventually([&] { return detacher.calls == 1; }));

    auto second = connectGreeted();
    ASSERT_TRUE(second);
    second->sendBytes(RawSocketClient::frameOf("/fresh", {I(5)}));
    // Two messages came from the first client, so "/fresh" is the third, at index 2; the cut frame
    // adds none.
    ASSERT_TRUE(waitForDispatched(3));
    const auto messages = dispatchedSoFar();
    EXPECT_EQ(messages[2].path, "/fresh");
    EXPECT_EQ(messages[2].client, slot(0));
    EXPECT_EQ(messages[2].arguments, std::vector<std::string>{"5"});
    EXPECT_FALSE(TCP_Client_List_clientExists(list, slot(0)));
    EXPECT_EQ(TCP_Client_refCount(slot(0)), 0);
    // The first client registered for time in this same slot, and the registration must not pass
    // to its successor.
    EXPECT_FALSE(ClientNotifications_isNotificationRegistered(TCP_Client_notifications(slot(0)), NOTIFICATION_TIME));
    // With the list empty neither notification has anyone to go to, so the new client must stay
    // silent.
    TCP_Client_List_sendTimeNotifications(list, 1.0f, 100.0f);
    TCP_Client_List_sendBeatNotifications(list, 1.0f, 100.0f);
    EXPECT_TRUE(second->collect(0.2).empty());
}

TEST_F(ServerTest, LibloOscsendReachesTheMethod) {
    // Sends through liblo's own command line tool, so the framing is tested against another OSC
    // implementation and not just the test client. The tags "if" make 3 an integer and 2.5 a
    // float.
    const ProcessResult result =
        runProcess("/usr/bin/oscsend", {"osc.tcp://127.0.0.1:" + std::to_string(port), "/some/address", "if", "3", "2.5"});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    ASSERT_TRUE(waitForDispatched(1));
    const auto message = dispatchedSoFar()[0];
    EXPECT_EQ(message.path, "/some/address");
    EXPECT_EQ(message.types, ",if");
    EXPECT_EQ(message.arguments, (std::vector<std::string>{"3", "2.5"}));
}

}  // namespace

namespace {

TEST(ServerStart, RefusesABadBindAddressAndAPortInUse) {
    TCP_Clients* clients = TCP_Clients_init();
    TCP_Server* first = TCP_Server_init(clients);
    TCP_Server* second = TCP_Server_init(clients);
    // A host name is refused, while the same address in numeric form is accepted on the next line.
    EXPECT_EQ(TCP_Server_setBindAddress(first, "localhost"), -1);
    EXPECT_EQ(TCP_Server_setBindAddress(first, "127.0.0.1"), 0);
    ASSERT_EQ(TCP_Server_start(first, 0), 0);
    EXPECT_EQ(TCP_Server_setBindAddress(second, "127.0.0.1"), 0);
    // Both servers use the same address, so the port held by the first cannot be bound again and
    // the start must report -1.
    EXPECT_EQ(TCP_Server_start(second, TCP_Server_boundPort(first)), -1);
    // Only the first server ever ran, so only it is stopped and joined. The client table goes last
    // because both servers were created with it.
    TCP_Server_stop(first);
    TCP_Server_join(first);
    TCP_Server_destroy(first);
    TCP_Server_destroy(second);
    TCP_Clients_destroy(clients);
}

}  // namespace
