// Reads the recorder's 16-bit stereo WAV files and measures what sounds in
// them: where a tone starts, its frequency and its level.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct WavData {
    bool valid = false;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    std::vector<int16_t> samples;  // interleaved

    size_t frames() const { return channels > 0 ? samples.size() / static_cast<size_t>(channels) : 0; }
    // One channel as floats in -1..1.
    std::vector<float> channel(int32_t index) const;
};

WavData readWav(const std::string& path);

// The first frame at or after `from` whose magnitude exceeds `threshold`, or
// -1 when none does.
int64_t firstFrameAbove(const std::vector<float>& signal, float threshold, size_t from = 0);
// Frequency estimated from rising zero crossings in [from, from + count).
double estimateFrequency(const std::vector<float>& signal, size_t from, size_t count, int32_t sampleRate);
double rms(const std::vector<float>& signal, size_t from, size_t count);
// Frames at which the signal starts sounding after at least `gapFrames` of
// near silence (each a note onset).
std::vector<int64_t> onsets(const std::vector<float>& signal, float threshold, size_t gapFrames);
