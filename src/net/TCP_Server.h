// The listening side and the network thread: accepts up to the table's
// size of clients, greets or refuses each, reads and frames what they send,
// decodes every message into one reused OSC message and hands it to the
// registered methods in order. It also sends what senders on other threads
// queued for clients whose sockets were full. A byte 1 written into the
// control pipe (TCP_Server_stop) ends the loop after the current pass.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/select.h>

#include <atomic>
#include <cstdint>

#include "net/OSC_Method.h"

struct TCP_Clients;
struct TCP_Client;
struct OSC_Message;

constexpr unsigned char TCP_SERVER_STOP_BYTE = 1;
// The "/server/error" code of everything about authentication.
constexpr int32_t TCP_SERVER_AUTH_ERROR_CODE = 9;
constexpr int32_t TCP_SERVER_SECRET_CAPACITY = 1024;
// A connection that sent a wrong secret, or anything but "/auth" first, is
// read no further and closed this long after: the same for every guess, so
// that guessing is slow and says nothing through timing.
constexpr int64_t TCP_SERVER_REFUSAL_DELAY_MICROS = 1'000'000;
constexpr int32_t TCP_SERVER_DEFAULT_AUTH_TIMEOUT_SECONDS = 5;
constexpr int32_t TCP_SERVER_DEFAULT_FRAME_TIMEOUT_SECONDS = 10;

// What the network thread keeps about the connection in each slot, to
// close the ones that hold a slot for nothing. Network thread only.
struct TCP_ServerWatch {
    uint32_t connection;     // the slot's connection these belong to
    int64_t connectedAt;     // monotonic microseconds
    int64_t frameStartedAt;  // 0: no frame half-received
    int64_t closeAt;         // 0: none; otherwise read no more, close then
    bool authenticated;
};

// Called on the network thread after every pass of its loop (after each
// wake-up, read or time-out). Returns the microseconds after which it wants
// to be called again even if nothing happens, or -1 for no limit.
using TCP_ServerPassHook = int64_t (*)(void* userData);
// Whether the loop may read more from this client now: a client whose
// commands are still waiting is not read from until they have been carried
// out, so what it pours in waits in its own socket, not in the server.
using TCP_ServerReadGate = bool (*)(const TCP_Client* client, void* userData);

// Receives every bundle a client sends (the packet as it arrived, not yet
// checked), instead of the methods: the router decides when its messages are
// carried out. Without a hook, a bundle's messages are carried out at once.
using TCP_ServerBundleHook = void (*)(TCP_Client* client, const uint8_t* bundle, int32_t size, void* userData);

struct TCP_Server {
    int masterSocket;
    std::atomic<int> isRunning;
    TCP_Clients* clients;
    OSC_Method* methods;
    OSC_Message* incomingMessage;
    sockaddr_in address;
    fd_set readSet;
    pthread_t thread;
    std::atomic<int> controlPipeWriteFD;
    int controlPipeReadFD;
    fd_set writeSet;           // clients with bytes waiting in their backlog
    in_addr bindAddress;       // INADDR_ANY unless set
    std::atomic<int> boundPort;
    int threadStarted;
    // The frame being dispatched as it arrived, before decoding turned its
    // byte order: a handler may keep it to carry it out later.
    uint8_t* frameCopy;
    int32_t frameCopyCapacity;
    int32_t frameCopySize;
    TCP_ServerPassHook passHook;
    void* passHookUserData;
    TCP_ServerReadGate readGate;
    void* readGateUserData;
    TCP_ServerBundleHook bundleHook;
    void* bundleHookUserData;
    // Set by TCP_Server_stop besides its byte, which a pipe full of wake-ups
    // could refuse.
    std::atomic<int> stopRequested;
    // One per slot of the table.
    TCP_ServerWatch* watches;
    // The secret "/auth" must carry; no authentication while empty.
    char secret[TCP_SERVER_SECRET_CAPACITY];
    int32_t secretLength;
    int64_t authTimeoutMicros;
    int64_t frameTimeoutMicros;
};

// Null when out of memory.
TCP_Server* TCP_Server_init(TCP_Clients* clients);
// Closes the control pipe and releases the server; the thread must have
// ended (TCP_Server_stop, TCP_Server_join).
void TCP_Server_destroy(TCP_Server* server);
OSC_Method* TCP_Server_addMethod(TCP_Server* server, const void* match1, const void* match2, OSC_MethodHandler handler,
                                 void* userData);
// The IPv4 address to listen on, as dotted text; before TCP_Server_start.
// 0, or -1 when the text is not an IPv4 address.
int TCP_Server_setBindAddress(TCP_Server* server, const char* ipv4Address);
// Listens (port 0: any free port, see TCP_Server_boundPort) and starts the
// network thread. 0, or -1 when the port cannot be opened.
int TCP_Server_start(TCP_Server* server, int port);
// The network thread's body: 0 after a stop, -1 after a failed select.
int TCP_Server_run(TCP_Server* server);
int TCP_Server_stop(TCP_Server* server);
// Waits for the network thread to end, if it was started.
int TCP_Server_join(TCP_Server* server);
int TCP_Server_boundPort(const TCP_Server* server);
// Before TCP_Server_start: every connection must then send "/auth s
// <secret>" before anything else it sends is carried out. -1 when the
// secret is empty or longer than TCP_SERVER_SECRET_CAPACITY - 1 bytes.
int TCP_Server_setSecret(TCP_Server* server, const char* secret, int32_t length);
bool TCP_Server_requiresAuthentication(const TCP_Server* server);
// Before TCP_Server_start: a connection that has not authenticated (when
// required) within `authSeconds`, or that leaves a frame half-sent for
// `frameSeconds`, is closed.
void TCP_Server_setTimeouts(TCP_Server* server, int32_t authSeconds, int32_t frameSeconds);
// Whether `given` is the secret; takes the same time whatever `given` is.
bool TCP_Server_secretMatches(const TCP_Server* server, const char* given, int32_t givenLength);
// Before TCP_Server_start.
void TCP_Server_setPassHook(TCP_Server* server, TCP_ServerPassHook hook, void* userData);
void TCP_Server_setReadGate(TCP_Server* server, TCP_ServerReadGate gate, void* userData);
void TCP_Server_setBundleHook(TCP_Server* server, TCP_ServerBundleHook hook, void* userData);
// Carries out a bundle's messages at once, in order, each as if `client` had
// sent it alone (TCP_Server_currentFrame gives the message). A malformed
// bundle is dropped whole with one printed line. Network thread.
void TCP_Server_dispatchBundleNow(TCP_Server* server, TCP_Client* client, const uint8_t* bundle, int32_t size);
// The frame of the message now being dispatched, as it arrived (no size
// word); valid until the handler returns.
void TCP_Server_currentFrame(const TCP_Server* server, const uint8_t** bytes, int32_t* size);
// Hands a frame to the registered methods as if `client` had just sent it
// (network thread, outside any dispatch).
void TCP_Server_dispatchFrame(TCP_Server* server, TCP_Client* client, const uint8_t* bytes, int32_t size);
int TCP_Server_isRunning(const TCP_Server* server);
pthread_t TCP_Server_thread(const TCP_Server* server);
void TCP_Server_processInputBufferForClient(TCP_Server* server, TCP_Client* client, const uint8_t* bytes,
                                            int32_t count);
// One message to a socket that is not in the client table: 0 when sent (or
// nothing to send), -1 when it could not be sent whole, -2 for socket <= 0.
int TCP_Server_sendOSCMessageToSocket(int socket, const OSC_Message* message);
