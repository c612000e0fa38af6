/*
 * Moves bytes over loopback TCP sockets and cuts the received stream into length-prefixed frames.
 * readMore appends to incoming_, nextFrame copies bodies out of it and advances consumed_, and
 * nextMessage and collect decode those bodies through decodePacket. The client reads only inside a
 * call that waits, so between calls unread data piles up in the kernel and can stall the sender.
 * openLoopbackPair works apart from the class and returns two connected descriptors that its
 * caller has to close or hand over.
 */
#include "support/RawSocketClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void setBuffers(int socket, int size) {
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

}  // namespace

std::optional<LoopbackPair> openLoopbackPair(bool smallBuffers) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return std::nullopt;
    // Port 0 lets the kernel choose a free port; getsockname then writes that port into the same
    // address, to which the client side connects.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    LoopbackPair pair;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        pair.clientSide = ::socket(AF_INET, SOCK_STREAM, 0);
        // The receive buffer has to be set before connecting, because TCP settles its window
        // scaling during the handshake.
        if (smallBuffers) setBuffers(pair.clientSide, 4096);
        // One thread can do both sides: the kernel completes the handshake through the listen
        // queue, so connect returns before accept is called.
        if (::connect(pair.clientSide, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            pair.serverSide = accept(listener, nullptr, nullptr);
        }
    }
    ::close(listener);
    // serverSide is still -1 if any step above failed, so this one check covers them all.
    if (pair.serverSide < 0) {
        if (pair.clientSide >= 0) ::close(pair.clientSide);
        return std::nullopt;
    }
    if (smallBuffers) setBuffers(pair.serverSide, 4096);
    // The present flags are read first so that they survive the change. The client side stays
    // blocking.
    fcntl(pair.serverSide, F_SETFL, fcntl(pair.serverSide, F_GETFL, 0) | O_NONBLOCK);
    return pair;
}

OscReceived decodeWithLiblo(const std::vector<uint8_t>& body) { return decodePacket(body.data(), body.size()); }

RawSocketClient::~RawSocketClient() { close(); }

// Makes a single attempt, so the server must already be listening.
bool RawSocketClient::connect(int port, int receiveBuffer) {
    close();
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket_ < 0) return false;
    if (receiveBuffer > 0) setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address = loopback(port);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    const int one = 1;
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    peerClosed_ = false;
    incoming_.clear();
    consumed_ = 0;
    return true;
}

void RawSocketClient::close() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

bool RawSocketClient::sendBytes(const std::vector<uint8_t>& bytes) { return sendBytes(bytes.data(), bytes.size()); }

// On a blocking socket this waits while the buffers are full, as they become when the peer does
// not read. After false, a first part of the bytes may have gone out.
bool RawSocketClient::sendBytes(const void* bytes, size_t count) {
    const auto* cursor = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        const ssize_t sent = ::send(socket_, cursor, count, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        cursor += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

std::vector<uint8_t> RawSocketClient::frameOf(const std::string& path, const std::vector<OscValue>& arguments) {
    return encodeFrame(path, arguments);
}

bool RawSocketClient::readMore(double timeoutSeconds) {
    if (socket_ < 0 || peerClosed_) return false;
    pollfd readable{socket_, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(timeoutSeconds * 1000)) <= 0) return false;
    uint8_t buffer[65536];
    const ssize_t count = ::recv(socket_, buffer, sizeof buffer, 0);
    if (count <= 0) {
        peerClosed_ = true;
        return false;
    }
    incoming_.insert(incoming_.end(), buffer, buffer + count);
    return true;
}

// An incomplete frame stays in incoming_ untouched, and the next call starts again at its header.
// A whole frame already received is returned even with a timeout of 0.
std::optional<std::vector<uint8_t>> RawSocketClient::nextFrame(double timeoutSeconds) {
    const double deadline = now() + timeoutSeconds;
    for (;;) {
        const size_t available = incoming_.size() - consumed_;
        if (available >= 4) {
            uint32_t size = 0;
            std::memcpy(&size, incoming_.data() + consumed_, 4);
            size = ntohl(size);
            // With a size of 8 and 10 bytes available only 6 belong to the body, so the loop reads
            // on; at 12 the frame is complete.
            if (available - 4 >= size) {
                const auto start = incoming_.begin() + static_cast<std::ptrdiff_t>(consumed_ + 4);
                std::vector<uint8_t> body(start, start + size);
                consumed_ += 4 + size;
                // Drop what has been taken only now and then: erasing after
                // every frame would copy the rest of a long burst each time.
                if (consumed_ > 65536 && consumed_ * 2 > incoming_.size()) {
                    // With 70000 of 100000 bytes consumed, the remaining 30000 move to the front,
                    // fewer than are dropped. consumed_ is an index into incoming_ and must be
                    // reset together with the erase.
                    incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(consumed_));
                    consumed_ = 0;
                }
                return body;
            }
        }
        const double remaining = deadline - now();
        if (remaining <= 0) return std::nullopt;
        if (!readMore(remaining) && peerClosed_) return std::nullopt;
    }
}

std::optional<OscReceived> RawSocketClient::nextMessage(double timeoutSeconds) {
    auto body = nextFrame(timeoutSeconds);
    if (!body) return std::nullopt;
    return decodeWithLiblo(*body);
}

std::vector<OscReceived> RawSocketClient::collect(double seconds) {
    std::vector<OscReceived> all;
    const double deadline = now() + seconds;
    for (;;) {
        const double remaining = deadline - now();
        // Once the time is up, a timeout of 0 still drains the whole frames left in incoming_
        // without reading the socket again.
        auto message = nextMessage(remaining > 0 ? remaining : 0);
        if (!message) break;
        all.push_back(*message);
    }
    return all;
}

bool RawSocketClient::waitForClose(double timeoutSeconds) {
    const double deadline = now() + timeoutSeconds;
    while (!peerClosed_) {
        const double remaining = deadline - now();
        if (remaining <= 0) return false;
        // The end of the stream shows only after the bytes before it have been read, so they are
        // moved into incoming_ on the way.
        readMore(remaining);
    }
    return true;
}
