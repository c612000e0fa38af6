// A loopback connection for transport tests that works at the byte level:
// it can send any bytes (broken headers, frames cut anywhere), stop reading
// for as long as a test wants, and cuts what it receives into frames that
// it decodes with liblo. Also makes connected socket pairs on loopback for
// tests of the client table without a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/OscTestClient.h"

// Both ends of one TCP connection on 127.0.0.1: `serverSide` is
// non-blocking, as the server makes the sockets it accepts.
struct LoopbackPair {
    int serverSide = -1;
    int clientSide = -1;
};

// Pair with small kernel buffers when `smallBuffers` is set, so a test can
// fill a peer that does not read with little data.
std::optional<LoopbackPair> openLoopbackPair(bool smallBuffers = false);

class RawSocketClient {
public:
    RawSocketClient() = default;
    // Takes over an already connected socket.
    explicit RawSocketClient(int socket) : socket_(socket) {}
    ~RawSocketClient();
    RawSocketClient(const RawSocketClient&) = delete;
    RawSocketClient& operator=(const RawSocketClient&) = delete;

    // Connects to 127.0.0.1:port; with `receiveBuffer` above 0 the socket's
    // receive buffer is set to that many bytes before connecting.
    bool connect(int port, int receiveBuffer = 0);
    void close();
    int socket() const { return socket_; }

    bool sendBytes(const std::vector<uint8_t>& bytes);
    bool sendBytes(const void* bytes, size_t count);
    // One frame of liblo's encoding of `path` with `arguments`.
    static std::vector<uint8_t> frameOf(const std::string& path, const std::vector<OscValue>& arguments = {});

    // The next frame's body, waiting up to the timeout.
    std::optional<std::vector<uint8_t>> nextFrame(double timeoutSeconds = 5.0);
    // The next frame decoded; a body liblo cannot decode gives the path
    // "<undecodable>".
    std::optional<OscReceived> nextMessage(double timeoutSeconds = 5.0);
    // Every frame that arrives within the time given, decoded.
    std::vector<OscReceived> collect(double seconds);
    // Whether the peer closed the connection within the timeout (bytes that
    // arrive before are kept for nextFrame).
    bool waitForClose(double timeoutSeconds = 5.0);
    bool peerClosed() const { return peerClosed_; }
    // Bytes received that do not yet make a whole frame.
    size_t partialBytes() const { return incoming_.size() - consumed_; }

private:
    bool readMore(double timeoutSeconds);

    int socket_ = -1;
    bool peerClosed_ = false;
    std::vector<uint8_t> incoming_;
    size_t consumed_ = 0;  // bytes of incoming_ already handed out as frames
};

OscReceived decodeWithLiblo(const std::vector<uint8_t>& body);
