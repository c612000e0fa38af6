/*
 * Builds OSC messages and turns them into bytes for tests. buildMessage makes a message,
 * streamForm serializes it with its size word, and packetOf drops that word, giving the form that
 * HeapPacket copies and bundleOf nests. The other two helpers serve test output: hex prints bytes
 * and keepSanitizerReportsVisible redirects reports.
 */
#include "support/OscPacket.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

// Present only when a sanitizer runtime is linked in.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

std::vector<uint8_t> streamForm(const OSC_Message* message) {
    uint8_t* serialized = nullptr;
    const int32_t length = OSC_Message_serializeToNetworkString(message, &serialized);
    std::vector<uint8_t> bytes(serialized, serialized + length);
    // The serializer's buffer belongs to the caller, so it is released once its bytes are copied.
    std::free(serialized);
    return bytes;
}

std::vector<uint8_t> packetOf(const OSC_Message* message) {
    std::vector<uint8_t> bytes = streamForm(message);
    bytes.erase(bytes.begin(), bytes.begin() + 4);
    return bytes;
}

// `length` may be shorter than the source, to make a truncated packet, but must not exceed it. A
// length of 0 skips the copy, as an empty vector's data() may be null.
HeapPacket::HeapPacket(const std::vector<uint8_t>& source, size_t length)
    : bytes(new uint8_t[length]), length(length) {
    if (length > 0) std::memcpy(bytes.get(), source.data(), length);
}

// i and f share one index, s and b another: tags "isf" with numbers {1, 0.5} and texts {"a"} give
// 1, "a", 0.5. Too few values make at() throw; a tag outside these four adds nothing.
OscMessagePtr buildMessage(const char* path, const std::vector<double>& numbers,
                           const std::vector<std::string>& texts, const char* tags) {
    OscMessagePtr message(OSC_Message_init());
    OSC_Message_setPath(message.get(), path);
    size_t number = 0, text = 0;
    for (const char* tag = tags; *tag != '\0'; tag++) {
        switch (*tag) {
            case 'i': OSC_Message_addIntArgument(message.get(), static_cast<int32_t>(numbers.at(number++))); break;
            case 'f': OSC_Message_addFloatArgument(message.get(), static_cast<float>(numbers.at(number++))); break;
            case 's': OSC_Message_addStringArgument(message.get(), texts.at(text++).c_str()); break;
            case 'b': {
                const std::string& bytes = texts.at(text++);
                OSC_Blob* blob = OSC_Blob_init(static_cast<int32_t>(bytes.size()), bytes.data());
                OSC_Message_addBlobArgument(message.get(), blob);
                OSC_Blob_destroy(blob);
                break;
            }
        }
    }
    return message;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char word[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        std::snprintf(word, sizeof word, "%02X", bytes[i]);
        if (i > 0) text += ' ';
        text += word;
    }
    return text;
}

// Call it before stderr is captured, since dup copies whatever descriptor 2 refers to at that
// moment. The static makes later calls do nothing, even after a failure.
void keepSanitizerReportsVisible() {
    static const bool done = [] {
        if (__sanitizer_set_report_fd == nullptr) return false;
        const int original = dup(STDERR_FILENO);
        if (original < 0) return false;
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(original)));
        return true;
    }();
    (void)done;
}

std::vector<uint8_t> bundleOf(uint64_t timeTag, const std::vector<std::vector<uint8_t>>& elements) {
    std::vector<uint8_t> bundle = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
    // Shifting from the top byte down writes big-endian on any host: an element of 12 bytes gets
    // the size word 00 00 00 0C. Without elements the bundle is 16 bytes.
    for (int shift = 56; shift >= 0; shift -= 8) bundle.push_back(static_cast<uint8_t>(timeTag >> shift));
    for (const std::vector<uint8_t>& element : elements) {
        const auto size = static_cast<uint32_t>(element.size());
        for (int shift = 24; shift >= 0; shift -= 8) bundle.push_back(static_cast<uint8_t>(size >> shift));
        bundle.insert(bundle.end(), element.begin(), element.end());
    }
    return bundle;
}
