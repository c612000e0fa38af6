// Builds the typed argument view a decoded message gives its command handler
// (host-order 4-byte words for numbers, the text for strings), so tests can
// feed received arguments without a socket or a parser.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "osc/OSC_Message.h"

class ArgumentList {
public:
    ArgumentList& add(float value) { return addWord('f', &value); }
    ArgumentList& add(double value) { return add(static_cast<float>(value)); }
    ArgumentList& add(int32_t value) { return addWord('i', &value); }
    // A `d` argument, as a decoded message holds it (8 bytes in host order).
    ArgumentList& addDouble(double value) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
        storage_.emplace_back(bytes, bytes + sizeof value);
        tags_ += 'd';
        return *this;
    }
    ArgumentList& add(const char* text) {
        storage_.emplace_back(text, text + std::strlen(text) + 1);
        tags_ += 's';
        return *this;
    }

    // Valid until the list changes or goes away.
    const OSC_Arguments* view() {
        pointers_.clear();
        for (auto& bytes : storage_) pointers_.push_back(bytes.data());
        pointers_.push_back(nullptr);
        view_ = OSC_Arguments{static_cast<int32_t>(storage_.size()), pointers_.data(), tags_.c_str()};
        return &view_;
    }

private:
    ArgumentList& addWord(char tag, const void* word) {
        const auto* bytes = static_cast<const uint8_t*>(word);
        storage_.emplace_back(bytes, bytes + 4);
        tags_ += tag;
        return *this;
    }

    std::vector<std::vector<uint8_t>> storage_;
    std::vector<uint8_t*> pointers_;
    std::string tags_;
    OSC_Arguments view_{};
};
