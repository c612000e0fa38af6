/*
 * Speaks OSC over a loopback TCP stream in which a 4-byte big-endian length precedes each packet,
 * and leaves packing and unpacking to liblo. Outgoing values go through encodeFrame and then
 * sendRaw. Incoming bytes go from readMore into incoming_, are cut into whole packets by
 * decodeFrames and wait, decoded, in pending_ until next, waitFor, collect or takeAll takes them.
 * There is no reading thread: the class empties its socket only while one of its waiting calls
 * runs, on the caller's thread. connect must succeed before anything can be sent or received.
 */
#include "support/OscTestClient.h"

#include <arpa/inet.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The monotonic clock does not jump when the system's date is set, so a deadline made by adding
// seconds to this value stays valid. Only differences between two values mean anything.
double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Copies strings and blobs out of the message, so the result may outlive it. Type character k
// belongs to argv[k].
OscReceived fromLiblo(const char* path, lo_message message) {
    OscReceived received;
    received.path = path;
    const char* types = lo_message_get_types(message);
    received.types = types != nullptr ? types : "";
    lo_arg** argv = lo_message_get_argv(message);
    for (size_t k = 0; k < received.types.size(); ++k) {
        OscValue value;
        value.tag = received.types[k];
        switch (value.tag) {
            // liblo's argument pointers are only 4-byte aligned: read the
            // bytes, not through its 8-byte-aligned union.
            case 'i': memcpy(&value.i, argv[k], sizeof value.i); break;
            case 'f': memcpy(&value.f, argv[k], sizeof value.f); break;
            case 'h': memcpy(&value.h, argv[k], sizeof value.h); break;
            case 'd': memcpy(&value.d, argv[k], sizeof value.d); break;
            case 't': {
                lo_timetag tag;
                memcpy(&tag, argv[k], sizeof tag);
                // The seconds fill the upper 32 bits and the fraction the lower: sec 1 with frac
                // 0x80000000 gives 0x0000000180000000, one and a half seconds. The cast must come
                // before the shift, or the 32-bit value would lose its bits.
                value.t = static_cast<uint64_t>(tag.sec) << 32 | tag.frac;
                break;
            }
            case 's': value.s = reinterpret_cast<const char*>(argv[k]); break;
            case 'b': {
                // A blob argument begins with its own length, so its bytes and size are asked from
                // liblo instead of being read at argv[k].
                auto* blob = reinterpret_cast<lo_blob>(argv[k]);
                auto* data = static_cast<const uint8_t*>(lo_blob_dataptr(blob));
                value.b.assign(data, data + lo_blob_datasize(blob));
                break;
            }
            // Tags without a case, such as T or N, still yield a value with its tag set, which
            // keeps arguments as long as types.
            default: break;
        }
        received.arguments.push_back(value);
    }
    return received;
}

}  // namespace

// These makers set the tag along with its field, because the encoders choose the field by tag
// alone. The other fields keep their defaults, and the defaulted operator== needs that since it
// compares all of them: I(5) equals a decoded int32 argument of 5.
OscValue I(int32_t value) { OscValue v; v.tag = 'i'; v.i = value; return v; }
OscValue F(float value) { OscValue v; v.tag = 'f'; v.f = value; return v; }
OscValue S(std::string value) { OscValue v; v.tag = 's'; v.s = std::move(value); return v; }
OscValue B(std::vector<uint8_t> value) { OscValue v; v.tag = 'b'; v.b = std::move(value); return v; }

// A message to /a with the int 3 and the string x becomes: /a ,is 3 "x". Tags without a case show
// as a question mark.
std::string describe(const OscReceived& message) {
    std::string text = message.path + " ," + message.types;
    for (const auto& value : message.arguments) {
        char piece[64];
        switch (value.tag) {
            case 'i': std::snprintf(piece, sizeof piece, " %d", value.i); text += piece; break;
            case 'f': std::snprintf(piece, sizeof piece, " %g", static_cast<double>(value.f)); text += piece; break;
            // Appended directly, since a string may be longer than the 64 bytes of piece and would
            // be cut there.
            case 's': text += " \"" + value.s + "\""; break;
            case 'b': std::snprintf(piece, sizeof piece, " <blob %zu>", value.b.size()); text += piece; break;
            default: text += " ?"; break;
        }
    }
    return text;
}

// A packet that cannot be decoded still gives a result, so in pending_ it keeps its place among
// the other messages.
OscReceived decodePacket(const uint8_t* packet, size_t size) {
    int result = 0;
    lo_message message = size == 0 ? nullptr : lo_message_deserialise(const_cast<uint8_t*>(packet), size, &result);
    if (message == nullptr) {
        OscReceived broken;
        broken.path = "<undecodable>";
        return broken;
    }
    // An OSC message starts with its address as a null-terminated string, so the start of the
    // packet serves as the path. This holds only once liblo has accepted the packet.
    OscReceived received = fromLiblo(reinterpret_cast<const char*>(packet), message);
    lo_message_free(message);
    return received;
}

namespace {

// The caller must free the blobs added to the second parameter, and only after the message has
// been serialised.
lo_message buildLibloMessage(const std::vector<OscValue>& arguments, std::vector<lo_blob>& blobs) {
    lo_message message = lo_message_new();
    for (const auto& value : arguments) {
        switch (value.tag) {
            case 'i': lo_message_add_int32(message, value.i); break;
            case 'f': lo_message_add_float(message, value.f); break;
            case 's': lo_message_add_string(message, value.s.c_str()); break;
            case 'h': lo_message_add_int64(message, value.h); break;
            case 'd': lo_message_add_double(message, value.d); break;
            case 'b':
                blobs.push_back(lo_blob_new(static_cast<int32_t>(value.b.size()), value.b.data()));
                lo_message_add_blob(message, blobs.back());
                break;
            default: break;
        }
    }
    return message;
}

}  // namespace

std::vector<uint8_t> encodeBundleFrame(uint64_t timeTag, const std::vector<OscOutgoing>& messages) {
    // Splits the tag into its 32-bit halves: the value 1 becomes sec 0 and frac 1, which OSC
    // defines as "immediately".
    lo_timetag tag{static_cast<uint32_t>(timeTag >> 32), static_cast<uint32_t>(timeTag & 0xFFFFFFFFu)};
    lo_bundle bundle = lo_bundle_new(tag);
    std::vector<lo_blob> blobs;
    for (const OscOutgoing& outgoing : messages) {
        lo_bundle_add_message(bundle, outgoing.path.c_str(), buildLibloMessage(outgoing.arguments, blobs));
    }
    size_t size = 0;
    // Given no destination, liblo allocates the buffer itself and reports its length in size, so
    // the buffer must be released with free.
    void* packet = lo_bundle_serialise(bundle, nullptr, &size);
    std::vector<uint8_t> frame(4 + size);
    // The length counts the packet but not itself: a 20-byte packet gives the bytes 00 00 00 14
    // and a frame of 24 bytes.
    const uint32_t header = htonl(static_cast<uint32_t>(size));
    std::memcpy(frame.data(), &header, 4);
    std::memcpy(frame.data() + 4, packet, size);
    std::free(packet);
    // The recursive form also frees the messages inside the bundle; the blobs were made separately
    // and need their own loop.
    lo_bundle_free_recursive(bundle);
    for (lo_blob blob : blobs) lo_blob_free(blob);
    return frame;
}

// For /a with the int 1 the packet has 12 bytes: 4 for the padded path, 4 for the padded type
// string and 4 for the number. The frame is then 16 bytes long.
std::vector<uint8_t> encodeFrame(const std::string& path, const std::vector<OscValue>& arguments) {
    lo_message message = lo_message_new();
    std::vector<lo_blob> blobs;
    for (const auto& value : arguments) {
        switch (value.tag) {
            case 'i': lo_message_add_int32(message, value.i); break;
            case 'f': lo_message_add_float(message, value.f); break;
            case 's': lo_message_add_string(message, value.s.c_str()); break;
            case 'b':
                blobs.push_back(lo_blob_new(static_cast<int32_t>(value.b.size()), value.b.data()));
                lo_message_add_blob(message, blobs.back());
                break;
            default: break;
        }
    }
    size_t size = 0;
    void* packet = lo_message_serialise(message, path.c_str(), nullptr, &size);
    std::vector<uint8_t> frame(4 + size);
    const uint32_t header = htonl(static_cast<uint32_t>(size));
    std::memcpy(frame.data(), &header, 4);
    std::memcpy(frame.data() + 4, packet, size);
    std::free(packet);
    lo_message_free(message);
    for (lo_blob blob : blobs) lo_blob_free(blob);
    return frame;
}

OscTestClient::~OscTestClient() { close(); }

// Tries about every 20 ms, so a server that is still starting can be waited for. A timeout of 0
// makes no attempt at all.
bool OscTestClient::connect(int port, double timeoutSeconds) {
    close();
    const double deadline = now() + timeoutSeconds;
    while (now() < deadline) {
        // Each attempt needs a new socket, because POSIX leaves the state of a socket unspecified
        // after a failed connect.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            int one = 1;
            // Sends small frames at once instead of letting Nagle's algorithm hold them back until
            // earlier data is acknowledged.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            socket_ = fd;
            // Nothing may remain from an earlier connection: half a frame left in incoming_ would
            // shift the framing of the new stream.
            peerClosed_ = false;
            incoming_.clear();
            pending_.clear();
            return true;
        }
        ::close(fd);
        usleep(20000);
    }
    return false;
}

// May be called repeatedly, since the -1 prevents a second close of a number the system may have
// reused. Messages in pending_ stay and can still be taken.
void OscTestClient::close() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
}

bool OscTestClient::send(const std::string& path, const std::vector<OscValue>& arguments) {
    const std::vector<uint8_t> frame = encodeFrame(path, arguments);
    return sendRaw(frame.data(), frame.size());
}

// The kernel may take only part of the bytes: if it takes 6 of 10, the cursor moves by 6 and 4
// remain. After a false result some bytes may already have gone out.
bool OscTestClient::sendRaw(const void* bytes, size_t count) {
    const auto* cursor = static_cast<const uint8_t*>(bytes);
    while (count > 0) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and by default end the test process.
        ssize_t sent = ::send(socket_, cursor, count, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        cursor += sent;
        count -= static_cast<size_t>(sent);
    }
    return true;
}

// Does at most one recv. False can mean a timeout or the end of the connection, so callers also
// look at peerClosed_.
bool OscTestClient::readMore(double timeoutSeconds) {
    if (socket_ < 0 || peerClosed_) return false;
    pollfd readable{socket_, POLLIN, 0};
    int ready = poll(&readable, 1, static_cast<int>(timeoutSeconds * 1000));
    if (ready <= 0) return false;
    uint8_t buffer[65536];
    ssize_t count = ::recv(socket_, buffer, sizeof buffer, 0);
    if (count <= 0) {
        peerClosed_ = true;
        return false;
    }
    incoming_.insert(incoming_.end(), buffer, buffer + count);
    decodeFrames();
    return true;
}

// The position `at` is the first byte not yet decoded. If 30 bytes hold one frame of 4 + 16 and
// the start of another such frame, it stops at 20 and 10 bytes wait for the next read.
void OscTestClient::decodeFrames() {
    size_t at = 0;
    while (incoming_.size() - at >= 4) {
        uint32_t size = 0;
        std::memcpy(&size, incoming_.data() + at, 4);
        size = ntohl(size);
        if (incoming_.size() - at - 4 < static_cast<size_t>(size)) break;
        pending_.push_back(decodePacket(incoming_.data() + at + 4, size));
        at += 4 + size;
    }
    // One erase per read, not per frame: a burst of notifications stays cheap.
    incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(at));
}

// Looks at pending_ before the clock, so a timeout of 0 still returns a message that is already
// decoded, but does not read the socket.
std::optional<OscReceived> OscTestClient::next(double timeoutSeconds) {
    const double deadline = now() + timeoutSeconds;
    while (pending_.empty()) {
        double remaining = deadline - now();
        if (remaining <= 0) return std::nullopt;
        if (!readMore(remaining) && peerClosed_) return std::nullopt;
    }
    OscReceived first = pending_.front();
    pending_.erase(pending_.begin());
    return first;
}

std::optional<OscReceived> OscTestClient::waitFor(const std::string& path, double timeoutSeconds) {
    const double deadline = now() + timeoutSeconds;
    for (;;) {
        // The scan comes before the deadline check, so a message brought by the last read is still
        // found.
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->path == path) {
                OscReceived found = *it;
                pending_.erase(it);
                return found;
            }
        }
        double remaining = deadline - now();
        if (remaining <= 0) return std::nullopt;
        if (!readMore(remaining) && peerClosed_) return std::nullopt;
    }
}

// Waits the whole time even if messages are already there, and stops early only when the
// connection ends. With 0 seconds it just empties pending_.
std::vector<OscReceived> OscTestClient::collect(double seconds) {
    const double deadline = now() + seconds;
    for (double remaining = seconds; remaining > 0; remaining = deadline - now()) {
        if (!readMore(remaining) && peerClosed_) break;
    }
    std::vector<OscReceived> all;
    all.swap(pending_);
    return all;
}

std::vector<OscReceived> OscTestClient::takeAll(const std::string& path, double seconds) {
    const double deadline = now() + seconds;
    for (double remaining = seconds; remaining > 0; remaining = deadline - now()) {
        if (!readMore(remaining) && peerClosed_) break;
    }
    std::vector<OscReceived> matching;
    std::vector<OscReceived> others;
    // One pass splits the queue, and both parts keep their order of arrival.
    for (auto& message : pending_) (message.path == path ? matching : others).push_back(message);
    pending_.swap(others);
    return matching;
}

bool OscTestClient::waitForClose(double timeoutSeconds) {
    const double deadline = now() + timeoutSeconds;
    while (!peerClosed_) {
        double remaining = deadline - now();
        if (remaining <= 0) return false;
        // Messages that arrive while waiting go to pending_ and can be taken afterwards.
        readMore(remaining);
    }
    return true;
}
