// Reads the 16-bit PCM WAV files written by the server's recorder and by the
// test sound card, checking that the header agrees with the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct WavFile {
    std::string error;  // empty when the file is a valid 16-bit PCM WAV
    int channels = 0;
    int sampleRate = 0;
    std::vector<int16_t> samples;  // interleaved

    bool valid() const { return error.empty(); }
    size_t frames() const { return channels > 0 ? samples.size() / size_t(channels) : 0; }
};

// A file still being recorded may hold more data than its header covers
// so far; `growing` accepts that and reads what the header covers.
WavFile readWavFile(const std::string& path, bool growing = false);
