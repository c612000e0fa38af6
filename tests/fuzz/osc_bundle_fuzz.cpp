// The bundle decoder on any packet: every read stays inside the packet (a
// heap block of exactly its size), a refused packet yields no message, and an
// accepted one yields exactly the messages its layout counted, each inside
// the packet and starting like a message.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FuzzInput.h"
#include "osc/OSC_Bundle.h"

namespace {

struct Seen {
    const uint8_t* begin;
    const uint8_t* end;
    int32_t count;
    uint64_t outerTag;
};

// Every message lies inside the packet and is never due before the outer
// bundle.
void visit(const uint8_t* message, int32_t size, uint64_t timeTag, void* userData) {
    auto* seen = static_cast<Seen*>(userData);
    if (message < seen->begin || size <= 0 || size % 4 != 0 || message + size > seen->end) std::abort();
    if (message[0] != '/' || timeTag < seen->outerTag) std::abort();
    ++seen->count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzInput_silenceStandardOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 22)) return -1;
    auto packet = std::make_unique<uint8_t[]>(size > 0 ? size : 1);
    if (size > 0) std::memcpy(packet.get(), data, size);
    const auto length = static_cast<int32_t>(size);
    OSC_BundleLayout layout{};
    const int checked = OSC_Bundle_check(packet.get(), length, &layout);
    Seen seen{packet.get(), packet.get() + size, 0, layout.timeTag};
    const int walked = OSC_Bundle_forEachMessage(packet.get(), length, visit, &seen);
    if (checked != walked) std::abort();
    if (checked != 0) {
        if (seen.count != 0) std::abort();
        return 0;
    }
    if (!OSC_Bundle_isBundle(packet.get(), length) || seen.count != layout.messageCount) std::abort();
    if (layout.depth < 1 || layout.depth > OSC_BUNDLE_DEPTH_LIMIT) std::abort();
    // The packet is only read: checking it again gives the same answer.
    if (std::memcmp(packet.get(), data, size) != 0) std::abort();
    return 0;
}
