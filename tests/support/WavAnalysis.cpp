/*
 * Loads a WAV file by walking its chunks and measures the signal in it. readWav gives interleaved
 * samples, WavData::channel turns one channel into floats, and the measuring functions work on
 * such a vector, with positions and lengths counted in frames.
 */
#include "support/WavAnalysis.h"

#include <cmath>
#include <cstring>
#include <fstream>

namespace {

uint32_t readLittle32(const uint8_t* bytes) {
    // Each byte is widened before the shift, as a byte of 0x80 or more shifted by 24 would
    // overflow an int. Bytes 44 AC 00 00 give 44100.
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

uint16_t readLittle16(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace

std::vector<float> WavData::channel(int32_t index) const {
    std::vector<float> out;
    if (channels <= 0) return out;
    out.reserve(frames());
    for (size_t frame = 0; frame < frames(); ++frame) {
        // In stereo, frame 3 of channel 1 is sample 7. A sample of 16384 becomes 0.5 and -32768
        // becomes -1. The index must be below the channel count.
        out.push_back(static_cast<float>(samples[frame * static_cast<size_t>(channels) + static_cast<size_t>(index)]) /
                      32768.0f);
    }
    return out;
}

WavData readWav(const std::string& path) {
    WavData wav;
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return wav;
    }
    size_t at = 12;
    bool haveFormat = false;
    while (at + 8 <= bytes.size()) {
        const uint32_t size = readLittle32(bytes.data() + at + 4);
        const uint8_t* body = bytes.data() + at + 8;
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
            wav.channels = readLittle16(body + 2);
            wav.sampleRate = static_cast<int32_t>(readLittle32(body + 4));
            // Only format tag 1 with 16 bits counts; otherwise the result stays invalid though
            // rate and channels are filled in.
            haveFormat = readLittle16(body) == 1 && readLittle16(body + 14) == 16;
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            // A data chunk cut short by the end of the file is read as far as it goes but leaves
            // the result invalid. The format chunk must have come first.
            const size_t available = std::min<size_t>(size, bytes.size() - at - 8);
            wav.samples.resize(available / 2);
            std::memcpy(wav.samples.data(), body, wav.samples.size() * 2);
            wav.valid = haveFormat && available == size;
            return wav;
        }
        at += 8 + size + (size & 1);
    }
    return wav;
}

int64_t firstFrameAbove(const std::vector<float>& signal, float threshold, size_t from) {
    for (size_t k = from; k < signal.size(); ++k) {
        if (std::fabs(signal[k]) > threshold) return static_cast<int64_t>(k);
    }
    return -1;
}

double estimateFrequency(const std::vector<float>& signal, size_t from, size_t count, int32_t sampleRate) {
    const size_t end = std::min(signal.size(), from + count);
    int64_t first = -1;
    int64_t last = -1;
    int crossings = 0;
    for (size_t k = from + 1; k < end; ++k) {
        if (signal[k - 1] < 0.0f && signal[k] >= 0.0f) {
            if (first < 0) first = static_cast<int64_t>(k);
            last = static_cast<int64_t>(k);
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    // The n crossings span n - 1 periods: crossings at frames 100, 200 and 300 at 48000 Hz give 2
    // * 48000 / 200 = 480 Hz.
    return static_cast<double>(crossings - 1) * sampleRate / static_cast<double>(last - first);
}

double rms(const std::vector<float>& signal, size_t from, size_t count) {
    const size_t end = std::min(signal.size(), from + count);
    // An empty range counts as silence and avoids dividing by zero.
    if (end <= from) return 0.0;
    double sum = 0.0;
    for (size_t k = from; k < end; ++k) sum += static_cast<double>(signal[k]) * signal[k];
    return std::sqrt(sum / static_cast<double>(end - from));
}

std::vector<int64_t> onsets(const std::vector<float>& signal, float threshold, size_t gapFrames) {
    std::vector<int64_t> found;
    // Starting at the full gap makes a sound at frame 0 an onset. With a gap of 3, loud frames 0
    // and 3 give one onset, as only two quiet frames lie between; loud frames 0 and 4 give two.
    size_t quiet = gapFrames;
    for (size_t k = 0; k < signal.size(); ++k) {
        if (std::fabs(signal[k]) > threshold) {
            if (quiet >= gapFrames) found.push_back(static_cast<int64_t>(k));
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return found;
}
