// The OSC decoder on any packet: every read stays inside the packet (the
// packet is copied into a heap block of exactly its size, so AddressSanitizer
// sees a read one byte past it), a decoded message reads back through the
// typed view without a fault, and encoding what was decoded and decoding that
// again gives the same message.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "osc/OSC_Message.h"
#include "osc/PathComponents.h"

namespace {

struct Decoded {
    std::string path;
    std::string tags;
    std::vector<std::string> values;  // each argument as read back, by its tag
};

OSC_Message* decoder() {
    static OSC_Message* message = OSC_Message_init();
    return message;
}

Decoded readBack(const OSC_Message* message) {
    Decoded decoded{OSC_Message_path(message), {}, {}};
    const OSC_Arguments view = OSC_Message_argumentView(message);
    if (view.count > 0 && view.tags != nullptr) decoded.tags.assign(view.tags, static_cast<size_t>(view.count));
    for (int32_t index = 0; index < view.count; ++index) {
        int32_t integer = 0;
        float real = 0.0f;
        const char* text = nullptr;
        std::string value;
        if (OSC_Arguments_int(&view, index, &integer) == OSC_ARGUMENT_OK) value += std::to_string(integer);
        value += '|';
        if (OSC_Arguments_float(&view, index, &real) == OSC_ARGUMENT_OK) {
            uint32_t bits;
            std::memcpy(&bits, &real, sizeof bits);
            value += std::to_string(bits);
        }
        value += '|';
        if (OSC_Arguments_string(&view, index, &text) == OSC_ARGUMENT_OK) value += text;
        int64_t wide = 0;
        double precise = 0.0;
        uint64_t timeTag = 0;
        value += '|';
        if (OSC_Arguments_int64(&view, index, &wide) == OSC_ARGUMENT_OK) value += std::to_string(wide);
        value += '|';
        if (OSC_Arguments_double(&view, index, &precise) == OSC_ARGUMENT_OK) {
            uint64_t bits;
            std::memcpy(&bits, &precise, sizeof bits);
            value += std::to_string(bits);
        }
        value += '|';
        if (OSC_Arguments_timeTag(&view, index, &timeTag) == OSC_ARGUMENT_OK) value += std::to_string(timeTag);
        if (view.tags[index] == 'b') {
            int32_t count;
            std::memcpy(&count, view.values[index], sizeof count);
            value += "b" + std::string(reinterpret_cast<const char*>(view.values[index]) + 4, static_cast<size_t>(count));
        }
        decoded.values.push_back(value);
    }
    // Both reads past the last argument are refused, never performed.
    int32_t beyond = 0;
    if (OSC_Arguments_int(&view, view.count, &beyond) != OSC_ARGUMENT_MISSING) std::abort();
    if (OSC_Arguments_int(&view, -1, &beyond) != OSC_ARGUMENT_MISSING) std::abort();
    return decoded;
}

void walkComponents(OSC_Message* message) {
    const int32_t count = OSC_Message_parsePath(message);
    PathComponents* components = OSC_Message_pathComponents(message);
    PathComponents_resetComponentIterator(components);
    int32_t visited = 0;
    while (PathComponents_nextComponent(components)) {
        ++visited;
        char small[4];
        char name[64];
        PathComponents_currentComponent(components, small, sizeof small);
        PathComponents_currentComponent(components, name, sizeof name);
        if (std::strlen(small) >= sizeof small || std::strlen(name) >= sizeof name) std::abort();
        PathComponents_isEqualToCurrentComponent(components, "sequencer");
    }
    if (visited != count) std::abort();
}

// Builds a message with the decoded arguments (the tags we can build only).
OSC_Message* reencode(const OSC_Message* decoded) {
    OSC_Message* message = OSC_Message_init();
    if (message == nullptr) return nullptr;
    OSC_Message_setPath(message, OSC_Message_path(decoded));
    const OSC_Arguments view = OSC_Message_argumentView(decoded);
    for (int32_t index = 0; index < view.count; ++index) {
        const uint8_t* bytes = view.values[index];
        switch (view.tags[index]) {
            case 'i': {
                int32_t value;
                std::memcpy(&value, bytes, sizeof value);
                OSC_Message_addIntArgument(message, value);
                break;
            }
            case 'f': {
                float value;
                std::memcpy(&value, bytes, sizeof value);
                OSC_Message_addFloatArgument(message, value);
                break;
            }
            case 's': OSC_Message_addStringArgument(message, reinterpret_cast<const char*>(bytes)); break;
            case 'h': {
                int64_t value;
                std::memcpy(&value, bytes, sizeof value);
                OSC_Message_addInt64Argument(message, value);
                break;
            }
            case 'd': {
                double value;
                std::memcpy(&value, bytes, sizeof value);
                OSC_Message_addDoubleArgument(message, value);
                break;
            }
            case 't': {
                uint64_t value;
                std::memcpy(&value, bytes, sizeof value);
                OSC_Message_addTimeTagArgument(message, value);
                break;
            }
            case 'b': {
                int32_t count;
                std::memcpy(&count, bytes, sizeof count);
                OSC_Blob blob{count, const_cast<uint8_t*>(bytes + 4)};
                OSC_Message_addBlobArgument(message, &blob);
                break;
            }
            default: break;
        }
    }
    return message;
}

bool onlySupportedTags(const Decoded& decoded) {
    return decoded.tags.find_first_not_of("ifsbhdt") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzInput_silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22)) return -1;
    OSC_Message* message = decoder();
    auto packet = std::make_unique<uint8_t[]>(size > 0 ? size : 1);
    if (size > 0) std::memcpy(packet.get(), data, size);
    if (OSC_Message_parseMessageFromBuffer(message, size > 0 ? packet.get() : nullptr, static_cast<int32_t>(size)) != 0) {
        // A refused packet leaves an empty message.
        if (OSC_Message_numArguments(message) != 0 || OSC_Message_argumentView(message).count != 0) std::abort();
        return 0;
    }
    OSC_Message_displayArguments(message);
    const Decoded first = readBack(message);
    walkComponents(message);

    // Decoded again from our own encoding: the same message. An address over
    // the limit is decoded as empty, and tags over the limit are kept as
    // they stood in the packet, so both round trips must agree.
    if (!onlySupportedTags(first) || first.tags.size() + 2 > static_cast<size_t>(OSC_MESSAGE_TYPES_LIMIT)) return 0;
    OSC_Message* built = reencode(message);
    if (built == nullptr) return 0;
    uint8_t* frame = nullptr;
    const int32_t length = OSC_Message_serializeToNetworkString(built, &frame);
    OSC_Message_destroy(built);
    if (frame == nullptr) return 0;
    std::vector<uint8_t> again(frame + 4, frame + length);
    std::free(frame);
    OSC_Message* second = OSC_Message_init();
    if (OSC_Message_parseMessageFromBuffer(second, again.data(), static_cast<int32_t>(again.size())) != 0) std::abort();
    const Decoded round = readBack(second);
    OSC_Message_destroy(second);
    if (round.path != first.path || round.tags != first.tags || round.values != first.values) std::abort();
    return 0;
}
