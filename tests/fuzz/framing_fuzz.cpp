// The stream framing on any byte stream cut into reads of any size. The
// first bytes of the input choose the read sizes, the rest is the stream.
// What MessageBuffer reassembles must be exactly what a plain reading of the
// whole stream finds: the same frames, in order, with the same bytes; a frame
// too large to hold is skipped whole and the frames after it still arrive; a
// negative size ends the stream. The same stream then goes through the
// server's own entry point (TCP_Server_processInputBufferForClient), which
// decodes and dispatches each frame to a test method.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "net/DynamicBuffer.h"
#include "net/MessageBuffer.h"
#include "net/TCP_Client.h"
#include "net/TCP_Clients.h"
#include "net/TCP_Server.h"
#include "osc/OSC_Bundle.h"
#include "osc/OSC_Message.h"

namespace {

struct Frame {
    bool skipped;
    std::string body;  // empty when skipped
    bool operator==(const Frame& other) const = default;
};

struct Expected {
    std::vector<Frame> frames;
    bool invalid = false;  // a negative size was met
};

// The whole stream at once, by the book.
Expected splitWhole(const std::string& stream) {
    Expected expected;
    size_t at = 0;
    while (stream.size() - at >= 4) {
        const auto* header = reinterpret_cast<const uint8_t*>(stream.data() + at);
        const int32_t size = static_cast<int32_t>((static_cast<uint32_t>(header[0]) << 24) |
                                                  (static_cast<uint32_t>(header[1]) << 16) |
                                                  (static_cast<uint32_t>(header[2]) << 8) | header[3]);
        if (size < 0) {
            expected.invalid = true;
            return expected;
        }
        at += 4;
        if (stream.size() - at < static_cast<size_t>(size)) return expected;
        const bool skipped = size > DYNAMIC_BUFFER_MAX_SIZE;
        expected.frames.push_back({skipped, skipped ? std::string() : stream.substr(at, static_cast<size_t>(size))});
        at += static_cast<size_t>(size);
    }
    return expected;
}

std::vector<int32_t> readSizes(FuzzInput& input) {
    std::vector<int32_t> sizes;
    const int count = 1 + input.byte() % 8;
    for (int k = 0; k < count; ++k) sizes.push_back(1 + input.byte() % 64);
    return sizes;
}

// Reads of the chosen sizes, in turn, until the stream is used up.
template <typename Feed>
void feedInReads(const std::string& stream, const std::vector<int32_t>& sizes, Feed feed) {
    size_t at = 0;
    for (size_t k = 0; at < stream.size(); ++k) {
        const size_t take = std::min(stream.size() - at, static_cast<size_t>(sizes[k % sizes.size()]));
        if (!feed(reinterpret_cast<const uint8_t*>(stream.data() + at), static_cast<int32_t>(take))) return;
        at += take;
    }
}

Expected reassemble(const std::string& stream, const std::vector<int32_t>& sizes) {
    Expected got;
    MessageBuffer* buffer = MessageBuffer_init();
    feedInReads(stream, sizes, [&](const uint8_t* bytes, int32_t count) {
        const uint8_t* cursor = bytes;
        int32_t remaining = count;
        while (remaining > 0) {
            const int32_t before = remaining;
            remaining = MessageBuffer_processUntilNextMessage(buffer, &cursor, remaining);
            if (cursor != bytes + (count - remaining)) std::abort();  // the cursor tells what was taken
            if (MessageBuffer_isInvalid(buffer)) {
                got.invalid = true;
                return false;
            }
            if (MessageBuffer_hasCompleteMessage(buffer)) {
                const bool skipped = MessageBuffer_isSkipping(buffer) != 0;
                const int32_t size = MessageBuffer_messageSize(buffer);
                got.frames.push_back(
                    {skipped, skipped ? std::string()
                                      : std::string(reinterpret_cast<const char*>(MessageBuffer_messageData(buffer)),
                                                    static_cast<size_t>(size))});
                MessageBuffer_reset(buffer);
            } else if (remaining == before) {
                std::abort();  // no progress on bytes that are there
            }
        }
        return true;
    });
    MessageBuffer_destroy(buffer);
    return got;
}

// A message the methods see: it decodes, and is not "/auth", which the
// server answers itself.
bool reachesMethods(OSC_Message* message, uint8_t* bytes, int32_t size) {
    OSC_Message_reset(message);
    return OSC_Message_parseMessageFromBuffer(message, bytes, size) == 0 &&
           std::strcmp(OSC_Message_path(message), "/auth") != 0;
}

void countDecodableMessage(const uint8_t* bytes, int32_t size, uint64_t, void* userData) {
    std::vector<uint8_t> copy(bytes, bytes + size);
    OSC_Message* message = OSC_Message_init();
    if (reachesMethods(message, copy.data(), size)) ++*static_cast<int*>(userData);
    OSC_Message_destroy(message);
}

int countDecodableInBundle(const uint8_t* bundle, int32_t size) {
    int count = 0;
    OSC_Bundle_forEachMessage(bundle, size, countDecodableMessage, &count);
    return count;
}

struct Dispatched {
    int messages = 0;
};

int countMessage(TCP_Client*, OSC_Message* message, void* userData) {
    auto* dispatched = static_cast<Dispatched*>(userData);
    ++dispatched->messages;
    // Handlers read the decoded message; make the sanitizers look at it.
    const OSC_Arguments view = OSC_Message_argumentView(message);
    for (int32_t index = 0; index < view.count; ++index) {
        const char* text = nullptr;
        if (OSC_Arguments_string(&view, index, &text) == OSC_ARGUMENT_OK) (void)std::strlen(text);
    }
    return 0;
}

struct Server {
    TCP_Clients* clients = TCP_Clients_init();
    TCP_Server* server = TCP_Server_init(clients);
    Dispatched dispatched;
    Server() { TCP_Server_addMethod(server, nullptr, nullptr, countMessage, &dispatched); }
};

Server& server() {
    static Server instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzInput_silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const std::vector<int32_t> sizes = readSizes(input);
    const std::string stream(reinterpret_cast<const char*>(data) + (size - input.remaining()), input.remaining());

    const Expected expected = splitWhole(stream);
    const Expected got = reassemble(stream, sizes);
    if (got.invalid != expected.invalid || !(got.frames == expected.frames)) std::abort();

    // Through the server's entry point, on a slot of the table that has no
    // connection (nothing is sent back). A fresh framing state each time.
    Server& s = server();
    TCP_Client* client = TCP_Clients_client(s.clients, 0);
    MessageBuffer_reset(TCP_Client_messageBuffer(client));
    s.dispatched.messages = 0;
    feedInReads(stream, sizes, [&](const uint8_t* bytes, int32_t count) {
        // The server reads into a buffer of its own; a copy of exactly the
        // read's size lets AddressSanitizer see any read past it.
        std::vector<uint8_t> read(bytes, bytes + count);
        TCP_Server_processInputBufferForClient(s.server, client, read.data(), count);
        return !MessageBuffer_isInvalid(TCP_Client_messageBuffer(client));
    });
    int decodable = 0;
    OSC_Message* message = OSC_Message_init();
    for (const Frame& frame : expected.frames) {
        if (frame.skipped || frame.body.empty()) continue;
        std::vector<uint8_t> body(frame.body.begin(), frame.body.end());
        const auto size = static_cast<int32_t>(body.size());
        // A bundle's messages are dispatched one by one, when the whole
        // bundle is sound; nothing of a malformed one is.
        if (OSC_Bundle_isBundle(body.data(), size)) {
            decodable += countDecodableInBundle(body.data(), size);
        } else if (reachesMethods(message, body.data(), size)) {
            ++decodable;
        }
    }
    OSC_Message_destroy(message);
    if (s.dispatched.messages != decodable) std::abort();
    return 0;
}
