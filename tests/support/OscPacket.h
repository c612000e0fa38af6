// Helpers for tests that build, serialize and decode OSC messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "osc/OSC_Message.h"

// The stream form of a built message (size word first), through the
// allocating serializer.
std::vector<uint8_t> streamForm(const OSC_Message* message);

// The packet alone: the stream form without its size word.
std::vector<uint8_t> packetOf(const OSC_Message* message);

// A packet copied into a heap block of exactly its size, so that
// AddressSanitizer reports any read past its end.
struct HeapPacket {
    explicit HeapPacket(const std::vector<uint8_t>& bytes, size_t length);
    explicit HeapPacket(const std::vector<uint8_t>& bytes) : HeapPacket(bytes, bytes.size()) {}
    uint8_t* data() { return bytes.get(); }
    int32_t size() const { return static_cast<int32_t>(length); }
    std::vector<uint8_t> contents() const { return {bytes.get(), bytes.get() + length}; }

    std::unique_ptr<uint8_t[]> bytes;
    size_t length;
};

struct OscMessageDeleter {
    void operator()(OSC_Message* message) const { OSC_Message_destroy(message); }
};
using OscMessagePtr = std::unique_ptr<OSC_Message, OscMessageDeleter>;

// Builds a message from "ifsb"-style tags: i and f take the next number, s
// and b the next text (a blob of its characters).
OscMessagePtr buildMessage(const char* path, const std::vector<double>& numbers,
                           const std::vector<std::string>& texts, const char* tags);

std::string hex(const std::vector<uint8_t>& bytes);

// Sends sanitizer reports to a copy of the original standard error, so that a
// report raised while a test captures stderr is still seen. Does nothing in a
// build without sanitizers.
void keepSanitizerReportsVisible();

// A bundle packet: "#bundle\0", the time tag, then each element with its
// size word. Elements are packets (a message's or another bundle's).
std::vector<uint8_t> bundleOf(uint64_t timeTag, const std::vector<std::vector<uint8_t>>& elements);
