// Reads typed values off the front of a fuzzer's input; once the bytes run
// out every read gives zeros, so a harness never needs to check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return offset_ >= size_; }
    size_t remaining() const { return size_ - offset_; }

    uint8_t byte() {
        if (empty()) return 0;
        return data_[offset_++];
    }
    uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    uint32_t u32() {
        uint32_t value = 0;
        for (int k = 0; k < 4; ++k) value |= static_cast<uint32_t>(byte()) << (8 * k);
        return value;
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    // Mostly small, exact numbers (beats, idents), sometimes any bit pattern
    // (NaN, infinities, denormals, huge values).
    float real() {
        const uint8_t kind = byte();
        if (kind < 200) return static_cast<float>(static_cast<int8_t>(byte())) / 4.0f;
        const uint32_t bits = u32();
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    // Up to `limit` bytes, as they come (may hold zeros).
    std::string bytes(size_t limit) {
        size_t count = byte();
        if (count > limit) count = limit;
        if (count > remaining()) count = remaining();
        std::string text(reinterpret_cast<const char*>(data_ + offset_), count);
        offset_ += count;
        return text;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

// Our modules print their diagnostics on standard output; a fuzzer running
// millions of inputs should not. Sanitizer and libFuzzer reports go to
// standard error and stay. TAMBERLO_FUZZ_VERBOSE=1 keeps the output.
inline void FuzzInput_silenceStandardOutput() {
    const char* verbose = std::getenv("TAMBERLO_FUZZ_VERBOSE");
    if (verbose != nullptr && verbose[0] == '1') return;
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("freopen");
}
