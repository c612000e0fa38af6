#include "net/TCP_Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "net/MessageBuffer.h"
#include "net/TCP_Client.h"
#include "net/TCP_Clients.h"
#include "osc/OSC_Bundle.h"
#include "osc/OSC_Message.h"
#include "support/RealtimeLog.h"

namespace {

constexpr int LISTEN_BACKLOG = 5;
// One read takes what a pipelining client has sent in one go, rather than a
// kilobyte of it per pass of the select loop.
constexpr int32_t READ_BUFFER_SIZE = 16384;
constexpr int32_t CONTROL_READ_SIZE = 64;

struct ConnectionMessages {
    OSC_Message* greeting;
    OSC_Message* refusal;
};

OSC_Message* buildConnectionMessage(int32_t accepted, const char* text) {
    OSC_Message* message = OSC_Message_init();
    if (message == nullptr) return nullptr;
    if (OSC_Message_setPath(message, "/connection") != 0 || OSC_Message_addIntArgument(message, accepted) != 0 ||
        OSC_Message_addIntArgument(message, 1) != 0 || OSC_Message_addIntArgument(message, 25) != 0 ||
        OSC_Message_addStringArgument(message, text) != 0) {
        OSC_Message_destroy(message);
        return nullptr;
    }
    return message;
}

void releaseConnectionMessages(ConnectionMessages* messages) {
    if (messages->greeting != nullptr) OSC_Message_destroy(messages->greeting);
    if (messages->refusal != nullptr) OSC_Message_destroy(messages->refusal);
}

int setNonBlocking(int descriptor) {
    const int flags = fcntl(descriptor, F_GETFL, 0);
    if (flags < 0) return -1;
    return fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
}

void closeDescriptor(int* descriptor) {
    if (*descriptor >= 0) close(*descriptor);
    *descriptor = -1;
}

void* networkThreadEntry(void* server) {
    TCP_Server_run(static_cast<TCP_Server*>(server));
    return nullptr;
}

int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// The slot's watch, started afresh when a new connection holds the slot.
TCP_ServerWatch* watchOf(TCP_Server* server, int32_t index) {
    TCP_ServerWatch* watch = &server->watches[index];
    const uint32_t connection = TCP_Client_connection(TCP_Clients_client(server->clients, index));
    if (watch->connection != connection) {
        *watch = TCP_ServerWatch{};
        watch->connection = connection;
        watch->connectedAt = monotonicMicros();
        watch->authenticated = server->secretLength == 0;
    }
    return watch;
}

TCP_ServerWatch* watchOfClient(TCP_Server* server, const TCP_Client* client) {
    for (int32_t index = 0; index < TCP_Clients_maxClients(); ++index) {
        if (TCP_Clients_client(server->clients, index) == client) return watchOf(server, index);
    }
    return nullptr;
}

void sendToClient(TCP_Client* client, const char* path, int32_t code, const char* text) {
    OSC_Message* message = OSC_Message_init();
    if (message == nullptr) return;
    if (OSC_Message_setPath(message, path) == 0 && OSC_Message_addIntArgument(message, code) == 0 &&
        (text == nullptr || OSC_Message_addStringArgument(message, text) == 0)) {
        TCP_Client_sendOSCMessage(client, message);
    }
    OSC_Message_destroy(message);
}

// The client is told why, read no further and closed after the fixed delay.
void refuse(TCP_Client* client, TCP_ServerWatch* watch, const char* text) {
    RealtimeLog_print("client %s (socket %d): %s: closing its connection\n", TCP_Client_ipv4Address(client),
                      TCP_Client_socket(client), text);
    sendToClient(client, "/server/error", TCP_SERVER_AUTH_ERROR_CODE, text);
    watch->closeAt = monotonicMicros() + TCP_SERVER_REFUSAL_DELAY_MICROS;
}

// "/auth s <secret>" is answered here, whoever sends it; until it has been
// answered with success, nothing else a client sends reaches the methods.
// True when the message was taken care of here.
bool gateOnAuthentication(TCP_Server* server, TCP_Client* client, const OSC_Message* message) {
    const bool isAuth = std::strcmp(OSC_Message_path(message), "/auth") == 0;
    TCP_ServerWatch* watch = watchOfClient(server, client);
    if (watch == nullptr) return isAuth;
    if (!isAuth) {
        // Without a secret every connection is in, whatever its watch says
        // (a slot that never held a connection has a watch never started).
        if (watch->authenticated || server->secretLength == 0) return false;
        refuse(client, watch, "authentication required: the first message must be /auth with the secret");
        return true;
    }
    const OSC_Arguments arguments = OSC_Message_argumentView(message);
    const char* given = nullptr;
    if (arguments.count != 1 || OSC_Arguments_string(&arguments, 0, &given) != OSC_ARGUMENT_OK) {
        // Without a secret no connection is refused, as for any message.
        if (watch->authenticated || server->secretLength == 0) {
            sendToClient(client, "/server/error", TCP_SERVER_AUTH_ERROR_CODE, "/auth takes one string: the secret");
        } else {
            refuse(client, watch, "/auth takes one string: the secret");
        }
        return true;
    }
    if (server->secretLength == 0 ||
        TCP_Server_secretMatches(server, given, static_cast<int32_t>(std::strlen(given)))) {
        watch->authenticated = true;
        sendToClient(client, "/auth", 1, nullptr);
    } else {
        // Even from a connection that authenticated before: a wrong guess
        // costs the connection.
        refuse(client, watch, "authentication failed");
    }
    return true;
}

bool isClosing(TCP_Server* server, const TCP_Client* client) {
    const TCP_ServerWatch* watch = watchOfClient(server, client);
    return watch != nullptr && watch->closeAt != 0;
}

// Whether a deadline has passed; otherwise brings `next` forward to it.
bool isDue(int64_t deadline, int64_t now, int64_t* next) {
    if (deadline <= now) return true;
    if (*next < 0 || deadline < *next) *next = deadline;
    return false;
}

// Closes the connections whose time is up; returns the earliest deadline
// still ahead (monotonic microseconds), or -1 for none.
int64_t expireConnections(TCP_Server* server) {
    const int64_t now = monotonicMicros();
    int64_t next = -1;
    for (int32_t index = 0; index < TCP_Clients_maxClients(); ++index) {
        TCP_Client* client = TCP_Clients_client(server->clients, index);
        if (TCP_Client_socket(client) <= 0) continue;
        TCP_ServerWatch* watch = watchOf(server, index);
        const char* reason = nullptr;
        if (watch->closeAt != 0) {
            if (isDue(watch->closeAt, now, &next)) reason = "refused";
        } else if (!watch->authenticated && isDue(watch->connectedAt + server->authTimeoutMicros, now, &next)) {
            reason = "did not authenticate in time";
            sendToClient(client, "/server/error", TCP_SERVER_AUTH_ERROR_CODE, "authentication timed out");
        } else if (watch->frameStartedAt != 0 &&
                   isDue(watch->frameStartedAt + server->frameTimeoutMicros, now, &next)) {
            reason = "left a frame half-sent too long";
        }
        if (reason == nullptr) continue;
        RealtimeLog_print("client %s (socket %d) %s: closing its connection\n", TCP_Client_ipv4Address(client),
                          TCP_Client_socket(client), reason);
        TCP_Clients_close(server->clients, client);
    }
    return next;
}

// A frame's clock runs while its sender is being read; a client held back by
// the read gate is not late for bytes it is not allowed to send.
void noteFrameProgress(TCP_Server* server, int32_t index, bool beingRead) {
    TCP_Client* client = TCP_Clients_client(server->clients, index);
    if (TCP_Client_socket(client) <= 0) return;
    TCP_ServerWatch* watch = watchOf(server, index);
    if (!MessageBuffer_isMidFrame(TCP_Client_messageBuffer(client))) {
        watch->frameStartedAt = 0;
    } else if (watch->frameStartedAt == 0 || !beingRead) {
        watch->frameStartedAt = monotonicMicros();
    }
}

bool isTransientError(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Whether the peer of a client that is not being read from has gone: its
// hang-up shows even while what it sent before is still unread, so a client
// that queues work and leaves does not keep its slot.
bool peerHasGone(int socket) {
    pollfd probe{socket, POLLRDHUP, 0};
    return poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The sets for one pass; returns the highest descriptor in them.
int prepareSets(TCP_Server* server) {
    FD_ZERO(&server->readSet);
    FD_ZERO(&server->writeSet);
    FD_SET(server->masterSocket, &server->readSet);
    FD_SET(server->controlPipeReadFD, &server->readSet);
    int highest = server->controlPipeReadFD > server->masterSocket ? server->controlPipeReadFD : server->masterSocket;
    for (int32_t index = 0; index < TCP_Clients_maxClients(); ++index) {
        TCP_Client* client = TCP_Clients_client(server->clients, index);
        const int socket = TCP_Client_socket(client);
        if (socket <= 0) continue;
        const bool closing = watchOf(server, index)->closeAt != 0;
        const bool open = server->readGate == nullptr || server->readGate(client, server->readGateUserData);
        if (!open) noteFrameProgress(server, index, false);
        if (open && !closing) {
            FD_SET(socket, &server->readSet);
        } else if (peerHasGone(socket)) {
            RealtimeLog_print("client %s (socket %d) hung up while its commands waited: closing its connection\n",
                              TCP_Client_ipv4Address(client), socket);
            TCP_Clients_close(server->clients, client);
            continue;
        }
        if (TCP_Client_pendingBytes(client) > 0) FD_SET(socket, &server->writeSet);
        if (socket > highest) highest = socket;
    }
    return highest;
}

// Reads what is in the control pipe; true when it holds the stop byte. Other
// bytes only wake the loop (senders that queued bytes for a client).
bool readControlPipe(TCP_Server* server) {
    unsigned char bytes[CONTROL_READ_SIZE];
    const ssize_t count = read(server->controlPipeReadFD, bytes, sizeof bytes);
    if (count < 0) {
        if (!isTransientError(errno)) RealtimeLog_print("%s\n", "TCP_Server: Error with controlPipeReadFD");
        return false;
    }
    return std::memchr(bytes, TCP_SERVER_STOP_BYTE, static_cast<size_t>(count)) != nullptr;
}

void acceptConnection(TCP_Server* server, const ConnectionMessages* messages) {
    socklen_t length = sizeof server->address;
    int socket = accept(server->masterSocket, reinterpret_cast<sockaddr*>(&server->address), &length);
    if (socket < 0) {
        // The peer may have gone between select and accept, or descriptors
        // may have run out for a moment: neither ends the service.
        RealtimeLog_printError("accept");
        return;
    }
    if (socket == 0) {
        // Descriptor 0 marks a free slot; only with standard input closed
        // can a connection get it. Move it out of the way.
        const int moved = fcntl(socket, F_DUPFD_CLOEXEC, 1);
        close(socket);
        if (moved < 0) {
            RealtimeLog_printError("accept");
            return;
        }
        socket = moved;
    }
    if (socket >= FD_SETSIZE || setNonBlocking(socket) != 0) {
        RealtimeLog_print("TCP_Server: cannot serve socket %d, closing it\n", socket);
        close(socket);
        return;
    }
    // What we send goes out as soon as it is written: letting the kernel hold
    // small frames back for coalescing would only delay replies and
    // notifications (the replies to one read are gathered by us instead).
    const int noDelay = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    if (TCP_Clients_numAvailableSockets(server->clients) <= 0) {
        RealtimeLog_print("%s\n", "A request for more connections than allowed");
        TCP_Server_sendOSCMessageToSocket(socket, messages->refusal);
        close(socket);
        return;
    }
    RealtimeLog_print("New socket is fd %d\n", socket);
    RealtimeLog_print("connection accepted from %s\n", inet_ntoa(server->address.sin_addr));
    if (TCP_Server_sendOSCMessageToSocket(socket, messages->greeting) != 0) {
        // A greeting cut short would leave the peer's stream out of step.
        close(socket);
        return;
    }
    if (TCP_Clients_addClientOnSocketWithAddress(server->clients, socket, &server->address) == 0) {
        RealtimeLog_print("Error adding client : max connected...");
        close(socket);
    }
}

void readFromClient(TCP_Server* server, TCP_Client* client) {
    uint8_t buffer[READ_BUFFER_SIZE];
    const ssize_t count = read(TCP_Client_socket(client), buffer, READ_BUFFER_SIZE - 1);
    if (count > 0) {
        TCP_Server_processInputBufferForClient(server, client, buffer, static_cast<int32_t>(count));
    } else if (count == 0) {
        RealtimeLog_print("client %s (socket %d) closed the connection\n", TCP_Client_ipv4Address(client),
                          TCP_Client_socket(client));
        TCP_Clients_close(server->clients, client);
    } else if (!isTransientError(errno)) {
        RealtimeLog_print("client %s (socket %d): the connection failed (%s): closing it\n",
                          TCP_Client_ipv4Address(client), TCP_Client_socket(client), std::strerror(errno));
        TCP_Clients_close(server->clients, client);
    }
}

// Serves the clients that select marked; the table may change underneath
// (a handler can end any connection), so each socket is read afresh. The
// replies to one read are held and sent together when it has been handled:
// a client that pipelines its requests gets its answers in one send, not
// one each, and no client's replies wait for another client's requests.
void serveClients(TCP_Server* server) {
    for (int32_t index = 0; index < TCP_Clients_maxClients(); ++index) {
        TCP_Client* client = TCP_Clients_client(server->clients, index);
        const int socket = TCP_Client_socket(client);
        if (socket > 0 && FD_ISSET(socket, &server->writeSet)) TCP_Client_flush(client);
    }
    for (int32_t index = 0; index < TCP_Clients_maxClients(); ++index) {
        TCP_Client* client = TCP_Clients_client(server->clients, index);
        const int socket = TCP_Client_socket(client);
        if (socket <= 0 || !FD_ISSET(socket, &server->readSet)) continue;
        TCP_Client_holdSends(true);
        readFromClient(server, client);
        TCP_Client_holdSends(false);
        noteFrameProgress(server, index, true);
    }
}

// Keeps the frame as it arrived; decoding turns its byte order in place.
bool keepFrameCopy(TCP_Server* server, const uint8_t* bytes, int32_t size) {
    if (size > server->frameCopyCapacity) {
        auto* grown = static_cast<uint8_t*>(std::realloc(server->frameCopy, static_cast<size_t>(size)));
        if (grown == nullptr) {
            server->frameCopySize = 0;
            return false;
        }
        server->frameCopy = grown;
        server->frameCopyCapacity = size;
    }
    std::memcpy(server->frameCopy, bytes, static_cast<size_t>(size));
    server->frameCopySize = size;
    return true;
}

// Until a client has authenticated (where a secret is set), nothing it
// sends but a message is looked at: a bundle, or bytes that decode to no
// message, are refused as any message before "/auth" is, before anything in
// them is kept or scheduled. True when refused.
bool refusedBeforeAuthentication(TCP_Server* server, TCP_Client* client) {
    TCP_ServerWatch* watch = watchOfClient(server, client);
    if (watch == nullptr || server->secretLength == 0 || watch->authenticated) return false;
    if (watch->closeAt == 0) {
        refuse(client, watch, "authentication required: the first message must be /auth with the secret");
    }
    return true;
}

void dispatchBytes(TCP_Server* server, TCP_Client* client, uint8_t* bytes, int32_t size) {
    if (OSC_Bundle_isBundle(bytes, size)) {
        if (refusedBeforeAuthentication(server, client)) return;
        if (server->bundleHook != nullptr) {
            server->bundleHook(client, bytes, size, server->bundleHookUserData);
        } else {
            TCP_Server_dispatchBundleNow(server, client, bytes, size);
        }
        return;
    }
    if (!keepFrameCopy(server, bytes, size)) RealtimeLog_print("%s\n", "TCP_Server: out of memory");
    OSC_Message_reset(server->incomingMessage);
    if (OSC_Message_parseMessageFromBuffer(server->incomingMessage, bytes, size) != 0) {
        refusedBeforeAuthentication(server, client);
        return;
    }
    if (gateOnAuthentication(server, client, server->incomingMessage)) {
        server->frameCopySize = 0;
        return;
    }
    for (const OSC_Method* method = server->methods; method != nullptr; method = OSC_Method_next(method)) {
        OSC_Method_invoke(method, client, server->incomingMessage);
    }
    server->frameCopySize = 0;
}

void dispatch(TCP_Server* server, TCP_Client* client, MessageBuffer* buffer) {
    const int32_t size = MessageBuffer_messageSize(buffer);
    if (MessageBuffer_isSkipping(buffer) || size == 0) return;
    dispatchBytes(server, client, MessageBuffer_messageData(buffer), size);
}

// The pass hook's wish and the nearest connection deadline, whichever
// comes first.
timeval* passTimeout(TCP_Server* server, timeval* storage) {
    int64_t micros = server->passHook == nullptr ? -1 : server->passHook(server->passHookUserData);
    const int64_t deadline = expireConnections(server);
    if (deadline >= 0) {
        const int64_t untilDeadline = std::max<int64_t>(0, deadline - monotonicMicros()) + 1000;
        if (micros < 0 || untilDeadline < micros) micros = untilDeadline;
    }
    if (micros < 0) return nullptr;
    storage->tv_sec = static_cast<time_t>(micros / 1'000'000);
    storage->tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    return storage;
}

}  // namespace

TCP_Server* TCP_Server_init(TCP_Clients* clients) {
    auto* server = new (std::nothrow) TCP_Server{};
    if (server == nullptr) {
        RealtimeLog_print("%s\n", "TCP_Server: out of memory");
        return nullptr;
    }
    server->masterSocket = -1;
    server->controlPipeReadFD = -1;
    server->controlPipeWriteFD.store(-1);
    server->clients = clients;
    server->bindAddress.s_addr = htonl(INADDR_ANY);
    server->authTimeoutMicros = int64_t{TCP_SERVER_DEFAULT_AUTH_TIMEOUT_SECONDS} * 1'000'000;
    server->frameTimeoutMicros = int64_t{TCP_SERVER_DEFAULT_FRAME_TIMEOUT_SECONDS} * 1'000'000;
    server->incomingMessage = OSC_Message_init();
    server->watches = new (std::nothrow) TCP_ServerWatch[static_cast<size_t>(TCP_Clients_maxClients())]();
    if (server->incomingMessage == nullptr || server->watches == nullptr) {
        OSC_Message_destroy(server->incomingMessage);
        delete[] server->watches;
        RealtimeLog_print("%s\n", "TCP_Server: out of memory");
        delete server;
        return nullptr;
    }
    return server;
}

void TCP_Server_destroy(TCP_Server* server) {
    if (server == nullptr) return;
    const int writeEnd = server->controlPipeWriteFD.exchange(-1);
    if (server->clients != nullptr) TCP_Clients_setWakeDescriptor(server->clients, -1);
    if (writeEnd >= 0) close(writeEnd);
    closeDescriptor(&server->controlPipeReadFD);
    closeDescriptor(&server->masterSocket);
    OSC_Method_destroyList(server->methods);
    OSC_Message_destroy(server->incomingMessage);
    std::free(server->frameCopy);
    delete[] server->watches;
    explicit_bzero(server->secret, sizeof server->secret);
    delete server;
}

int TCP_Server_setSecret(TCP_Server* server, const char* secret, int32_t length) {
    if (secret == nullptr || length <= 0 || length >= TCP_SERVER_SECRET_CAPACITY) return -1;
    std::memcpy(server->secret, secret, static_cast<size_t>(length));
    server->secret[length] = '\0';
    server->secretLength = length;
    return 0;
}

bool TCP_Server_requiresAuthentication(const TCP_Server* server) { return server->secretLength > 0; }

void TCP_Server_setTimeouts(TCP_Server* server, int32_t authSeconds, int32_t frameSeconds) {
    server->authTimeoutMicros = int64_t{authSeconds} * 1'000'000;
    server->frameTimeoutMicros = int64_t{frameSeconds} * 1'000'000;
}

bool TCP_Server_secretMatches(const TCP_Server* server, const char* given, int32_t givenLength) {
    // Every byte of the secret is compared, whatever was given and wherever
    // it differs: the time depends on the secret's length alone.
    const auto* secret = reinterpret_cast<const volatile unsigned char*>(server->secret);
    unsigned int difference = static_cast<unsigned int>(givenLength ^ server->secretLength);
    for (int32_t i = 0; i < server->secretLength; ++i) {
        const unsigned char offered = i < givenLength ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned int>(secret[i] ^ offered);
    }
    return server->secretLength > 0 && difference == 0;
}

OSC_Method* TCP_Server_addMethod(TCP_Server* server, const void* match1, const void* match2, OSC_MethodHandler handler,
                                 void* userData) {
    OSC_Method* method = OSC_Method_init(match1, match2, handler, userData);
    if (method == nullptr) return nullptr;
    OSC_Method** link = &server->methods;
    while (*link != nullptr) link = &(*link)->next;
    *link = method;
    return method;
}

int TCP_Server_setBindAddress(TCP_Server* server, const char* ipv4Address) {
    in_addr parsed{};
    if (ipv4Address == nullptr || inet_pton(AF_INET, ipv4Address, &parsed) != 1) return -1;
    server->bindAddress = parsed;
    return 0;
}

int TCP_Server_start(TCP_Server* server, int port) {
    if (server->threadStarted || server->masterSocket >= 0) return -1;
    server->masterSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server->masterSocket < 0) {
        RealtimeLog_printError("Create masterSocket");
        return -1;
    }
    const int reuse = 1;
    if (setsockopt(server->masterSocket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        RealtimeLog_printError("setsockopt");
        closeDescriptor(&server->masterSocket);
        return -1;
    }
    std::memset(&server->address, 0, sizeof server->address);
    server->address.sin_family = AF_INET;
    server->address.sin_addr = server->bindAddress;
    server->address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(server->masterSocket, reinterpret_cast<sockaddr*>(&server->address), sizeof server->address) != 0) {
        RealtimeLog_printError("bind");
        closeDescriptor(&server->masterSocket);
        return -1;
    }
    if (listen(server->masterSocket, LISTEN_BACKLOG) != 0) {
        RealtimeLog_printError("listen");
        closeDescriptor(&server->masterSocket);
        return -1;
    }
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    getsockname(server->masterSocket, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    server->boundPort.store(ntohs(bound.sin_port));

    // The pipe exists before the thread does, so that a stop can never come
    // before it. Both ends are non-blocking: a sender must never wait on it.
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        RealtimeLog_printError("pipe failed controlPipe");
        closeDescriptor(&server->masterSocket);
        return -1;
    }
    server->controlPipeReadFD = pipeEnds[0];
    server->controlPipeWriteFD.store(pipeEnds[1]);
    if (server->masterSocket >= FD_SETSIZE || server->controlPipeReadFD >= FD_SETSIZE) {
        RealtimeLog_print("%s\n", "TCP_Server: descriptors too high for select");
        closeDescriptor(&server->masterSocket);
        return -1;
    }
    TCP_Clients_setWakeDescriptor(server->clients, pipeEnds[1]);

    server->isRunning.store(1);
    const int created = pthread_create(&server->thread, nullptr, networkThreadEntry, server);
    if (created != 0) {
        RealtimeLog_print("Failed to create thread: pthread_create() returned %s\n", strerror(created));
    } else {
        server->threadStarted = 1;
    }
    RealtimeLog_print("Accepting connections on port %d...\n", server->boundPort.load());
    return 0;
}

int TCP_Server_run(TCP_Server* server) {
    ConnectionMessages messages{
        buildConnectionMessage(1, server->secretLength > 0
                                      ? "You are connected to a Tamberlo; authentication required: send /auth s "
                                        "with the secret\n"
                                      : "You are connected to a Tamberlo\n"),
        buildConnectionMessage(0, "Sorry, no more clients are allowed on Tamberlo\n"),
    };
    bool stopping = messages.greeting == nullptr || messages.refusal == nullptr;
    if (stopping) RealtimeLog_print("%s\n", "TCP_Server: out of memory");
    timeval timeoutStorage{};
    timeval* timeout = passTimeout(server, &timeoutStorage);
    while (!stopping) {
        const int highest = prepareSets(server);
        if (select(highest + 1, &server->readSet, &server->writeSet, nullptr, timeout) < 0) {
            if (errno == EINTR) continue;
            RealtimeLog_printError("select()");
            releaseConnectionMessages(&messages);
            return -1;
        }
        if (FD_ISSET(server->controlPipeReadFD, &server->readSet)) stopping = readControlPipe(server);
        stopping = stopping || server->stopRequested.load() != 0;
        if (FD_ISSET(server->masterSocket, &server->readSet)) acceptConnection(server, &messages);
        serveClients(server);
        timeout = passTimeout(server, &timeoutStorage);
    }
    closeDescriptor(&server->masterSocket);
    releaseConnectionMessages(&messages);
    server->isRunning.store(0);
    return 0;
}

int TCP_Server_stop(TCP_Server* server) {
    RealtimeLog_print("%s\n", "stopping TCP server");
    server->stopRequested.store(1);
    const int writeEnd = server->controlPipeWriteFD.load();
    const unsigned char stop = TCP_SERVER_STOP_BYTE;
    // A full pipe has woken the loop already; it sees the flag then.
    if (writeEnd < 0 || (write(writeEnd, &stop, 1) != 1 && errno != EAGAIN)) {
        RealtimeLog_print("TCP_Server: could not signal the network thread\n");
    }
    return 0;
}

int TCP_Server_join(TCP_Server* server) {
    if (!server->threadStarted) return 0;
    server->threadStarted = 0;
    return pthread_join(server->thread, nullptr) == 0 ? 0 : -1;
}

int TCP_Server_boundPort(const TCP_Server* server) { return server->boundPort.load(); }

void TCP_Server_setPassHook(TCP_Server* server, TCP_ServerPassHook hook, void* userData) {
    server->passHookUserData = userData;
    server->passHook = hook;
}

void TCP_Server_setReadGate(TCP_Server* server, TCP_ServerReadGate gate, void* userData) {
    server->readGateUserData = userData;
    server->readGate = gate;
}

void TCP_Server_setBundleHook(TCP_Server* server, TCP_ServerBundleHook hook, void* userData) {
    server->bundleHookUserData = userData;
    server->bundleHook = hook;
}

namespace {

struct BundleDispatch {
    TCP_Server* server;
    TCP_Client* client;
};

// The caller asked for every message now, whatever its time tag.
void dispatchBundleMessage(const uint8_t* message, int32_t size, uint64_t, void* userData) {
    const auto* dispatch = static_cast<const BundleDispatch*>(userData);
    TCP_Server_dispatchFrame(dispatch->server, dispatch->client, message, size);
}

}  // namespace

void TCP_Server_dispatchBundleNow(TCP_Server* server, TCP_Client* client, const uint8_t* bundle, int32_t size) {
    BundleDispatch dispatch{server, client};
    OSC_Bundle_forEachMessage(bundle, size, dispatchBundleMessage, &dispatch);
}

void TCP_Server_currentFrame(const TCP_Server* server, const uint8_t** bytes, int32_t* size) {
    *bytes = server->frameCopy;
    *size = server->frameCopySize;
}

void TCP_Server_dispatchFrame(TCP_Server* server, TCP_Client* client, const uint8_t* bytes, int32_t size) {
    if (size <= 0) return;
    // Decoding works in place, and the kept copy is reused: decode a copy.
    auto* scratch = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
    if (scratch == nullptr) {
        RealtimeLog_print("%s\n", "TCP_Server: out of memory");
        return;
    }
    std::memcpy(scratch, bytes, static_cast<size_t>(size));
    dispatchBytes(server, client, scratch, size);
    std::free(scratch);
}
int TCP_Server_isRunning(const TCP_Server* server) { return server->isRunning.load(); }
pthread_t TCP_Server_thread(const TCP_Server* server) { return server->thread; }

void TCP_Server_processInputBufferForClient(TCP_Server* server, TCP_Client* client, const uint8_t* bytes,
                                            int32_t count) {
    MessageBuffer* buffer = TCP_Client_messageBuffer(client);
    const uint32_t connection = TCP_Client_connection(client);
    const uint8_t* cursor = bytes;
    int32_t remaining = count;
    while (remaining > 0) {
        remaining = MessageBuffer_processUntilNextMessage(buffer, &cursor, remaining);
        if (MessageBuffer_isInvalid(buffer)) {
            // A negative size leaves no way to find the next frame.
            RealtimeLog_print("Invalid message size %d: closing socket %d\n", MessageBuffer_messageSize(buffer),
                   TCP_Client_socket(client));
            TCP_Clients_close(server->clients, client);
            return;
        }
        if (!MessageBuffer_hasCompleteMessage(buffer)) continue;
        dispatch(server, client, buffer);
        MessageBuffer_reset(buffer);
        // A handler may have ended this very connection: the rest of what
        // it sent must not be read as the start of the next one's stream.
        if (TCP_Client_connection(client) != connection) return;
        // A refused connection is read no further.
        if (isClosing(server, client)) return;
    }
}

int TCP_Server_sendOSCMessageToSocket(int socket, const OSC_Message* message) {
    if (socket <= 0) return -2;
    uint8_t* frame = nullptr;
    const int32_t length = OSC_Message_serializeToNetworkString(message, &frame);
    if (length <= 0 || frame == nullptr) {
        std::free(frame);
        return 0;
    }
    const ssize_t sent = send(socket, frame, static_cast<size_t>(length), MSG_NOSIGNAL);
    std::free(frame);
    if (sent != length) {
        RealtimeLog_print("TCP_Server(2): Error sending to socket %d...\n", socket);
        return -1;
    }
    return 0;
}
