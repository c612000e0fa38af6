// A test client that speaks our TCP framing but encodes and decodes OSC with
// liblo, an independent implementation, so end-to-end tests also prove that
// the server interoperates with a real peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct OscValue {
    char tag = 'i';
    int32_t i = 0;
    float f = 0.0f;
    std::string s;
    std::vector<uint8_t> b;
    int64_t h = 0;
    double d = 0.0;
    uint64_t t = 0;  // a time tag

    bool operator==(const OscValue& other) const = default;
};

OscValue I(int32_t value);
OscValue F(float value);
OscValue S(std::string value);
OscValue B(std::vector<uint8_t> value);

struct OscReceived {
    std::string path;
    std::string types;  // without the leading comma
    std::vector<OscValue> arguments;
};

std::string describe(const OscReceived& message);

// One packet (without its size word) decoded by liblo; the path
// "<undecodable>" when liblo refuses it.
OscReceived decodePacket(const uint8_t* packet, size_t size);

// One size-prefixed frame, encoded by liblo.
std::vector<uint8_t> encodeFrame(const std::string& path, const std::vector<OscValue>& arguments = {});

// One size-prefixed frame holding a bundle of these messages with this time
// tag, encoded by liblo.
struct OscOutgoing {
    std::string path;
    std::vector<OscValue> arguments;
};
std::vector<uint8_t> encodeBundleFrame(uint64_t timeTag, const std::vector<OscOutgoing>& messages);

class OscTestClient {
public:
    OscTestClient() = default;
    ~OscTestClient();
    OscTestClient(const OscTestClient&) = delete;
    OscTestClient& operator=(const OscTestClient&) = delete;

    // Connects to 127.0.0.1:port, retrying until the timeout.
    bool connect(int port, double timeoutSeconds = 5.0);
    void close();
    bool isConnected() const { return socket_ >= 0; }
    int socket() const { return socket_; }

    // Encodes with liblo and sends one size-prefixed frame.
    bool send(const std::string& path, const std::vector<OscValue>& arguments = {});
    bool sendRaw(const void* bytes, size_t count);

    // The next message not yet taken, waiting up to the timeout.
    std::optional<OscReceived> next(double timeoutSeconds = 2.0);
    // The first message not yet taken whose path equals `path`; messages with
    // other paths stay available for later calls.
    std::optional<OscReceived> waitFor(const std::string& path, double timeoutSeconds = 2.0);
    // Every message that arrives within the time given.
    std::vector<OscReceived> collect(double seconds);
    // Messages with this path among everything received so far and within the
    // time given, all taken.
    std::vector<OscReceived> takeAll(const std::string& path, double seconds = 0.0);
    // Whether the server closed the connection (reads until EOF or timeout).
    bool waitForClose(double timeoutSeconds = 2.0);

private:
    bool readMore(double timeoutSeconds);
    void decodeFrames();

    int socket_ = -1;
    bool peerClosed_ = false;
    std::vector<uint8_t> incoming_;
    std::vector<OscReceived> pending_;
};
