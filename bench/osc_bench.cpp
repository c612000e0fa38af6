// Cost of the OSC message work done per message: building and serializing a
// typical reply or event, and decoding a received one in place.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "osc/OSC_Message.h"

namespace {

void buildScoreEvent(OSC_Message* message) {
    OSC_Message_reset(message);
    OSC_Message_setPath(message, "/piano/event");
    OSC_Message_addStringArgument(message, "i");
    OSC_Message_addFloatArgument(message, 1.0f);
    OSC_Message_addFloatArgument(message, 0.0f);
    OSC_Message_addFloatArgument(message, 2.0f);
    OSC_Message_addIntArgument(message, 60);
    OSC_Message_addStringArgument(message, "a text argument");
}

// What the audio thread does: reuse one message and one buffer.
void BM_BuildAndSerializeInto(benchmark::State& state) {
    OSC_Message* message = OSC_Message_init();
    uint8_t frame[256];
    for (auto _ : state) {
        buildScoreEvent(message);
        benchmark::DoNotOptimize(OSC_Message_serializeInto(message, frame, sizeof frame));
        benchmark::ClobberMemory();
    }
    OSC_Message_destroy(message);
}
BENCHMARK(BM_BuildAndSerializeInto);

// What the network thread does for replies: an allocated frame per send.
void BM_BuildAndSerializeToNetworkString(benchmark::State& state) {
    OSC_Message* message = OSC_Message_init();
    for (auto _ : state) {
        buildScoreEvent(message);
        uint8_t* frame = nullptr;
        benchmark::DoNotOptimize(OSC_Message_serializeToNetworkString(message, &frame));
        std::free(frame);
    }
    OSC_Message_destroy(message);
}
BENCHMARK(BM_BuildAndSerializeToNetworkString);

// Decoding turns words in place, so every round starts from a fresh copy of
// the packet, as a receive buffer would.
void BM_DecodeAndSplitPath(benchmark::State& state) {
    OSC_Message* built = OSC_Message_init();
    buildScoreEvent(built);
    std::vector<uint8_t> frame(static_cast<size_t>(OSC_Message_size(built)) + 4);
    OSC_Message_serializeInto(built, frame.data(), static_cast<int32_t>(frame.size()));
    OSC_Message_destroy(built);
    const std::vector<uint8_t> packet(frame.begin() + 4, frame.end());
    std::vector<uint8_t> received(packet.size());
    OSC_Message* message = OSC_Message_init();
    for (auto _ : state) {
        std::memcpy(received.data(), packet.data(), packet.size());
        OSC_Message_reset(message);
        benchmark::DoNotOptimize(
            OSC_Message_parseMessageFromBuffer(message, received.data(), static_cast<int32_t>(received.size())));
        benchmark::DoNotOptimize(OSC_Message_parsePath(message));
    }
    OSC_Message_destroy(message);
}
BENCHMARK(BM_DecodeAndSplitPath);

}  // namespace
