// Conversions between the device's 16-bit samples and floats, on the clock
// device (no sound hardware needed: the buffers are those of any open device).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/AudioIO.h"

namespace {

// Puts known values into one side of an open device, runs a conversion and compares the other side
// sample by sample. The fixture selects the clock device before each test, and the test then opens
// it with a period sized to its data, because a conversion takes no count and works on one period
// of interleaved samples. Samples go from inputBuffer to the converted buffer, floats from the
// caller's array to the output buffer, with 32767 as the scale both ways.
constexpr int32_t CHANNELS = 2;
constexpr int32_t RATE = 44100;

class Conversion : public testing::Test {
protected:
    void SetUp() override {
        audio = AudioIO_init();
        ASSERT_EQ(AudioIO_setDeviceName(audio, "clock"), 0);
    }
    void TearDown() override { AudioIO_destroy(audio); }

    // The device's buffer is twice the period, so a period of 3 frames opens a 6-frame buffer and
    // a conversion covers 3 * 2 = 6 samples.
    void open(int32_t periodFrames) { ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, 2 * periodFrames), 0); }

    AudioIO* audio = nullptr;
};

TEST_F(Conversion, SamplesToFloats) {
    const std::vector<int16_t> samples = {32767, -32768, 0, 1, -1, 16384};
    const std::vector<float> expected = {1.0f, -32768.0f / 32767.0f, 0.0f, 1.0f / 32767.0f, -1.0f / 32767.0f,
                                         16384.0f / 32767.0f};
    // The number of samples must be a multiple of CHANNELS, or the division would leave the last
    // one outside the period and unconverted.
    open(int32_t(samples.size()) / CHANNELS);
    std::copy(samples.begin(), samples.end(), audio->inputBuffer);
    AudioIO_convertToFloat(audio);
    const float* converted = AudioIO_convertedBuffer(audio);
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(converted[i], expected[i]) << samples[i];
    // With 32767 as the divisor the lowest sample falls just below -1, and it is not clipped in
    // this direction.
    EXPECT_NEAR(converted[1], -1.0000305f, 1e-7f);
}

TEST_F(Conversion, FloatsToSamplesTruncateAndClipInTheSource) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float infinity = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        int16_t sample;
        float sourceAfter;
    };
    const std::vector<Case> cases = {
        {0.5f, 16383, 0.5f},            // 16383.5 truncated, not rounded
        {-0.5f, -16383, -0.5f},
        {1.5f, 32767, 1.0f},            // clipped, in the source buffer too
        {-1.5f, -32767, -1.0f},
        {1.0f, 32767, 1.0f},
        {-1.0f, -32767, -1.0f},
        {0.99999f, 32766, 0.99999f},
        {nan, 0, 0.0f},                 // not a number is silence
        {infinity, 32767, 1.0f},
        {-infinity, -32767, -1.0f},
    };
    open(int32_t(cases.size()) / CHANNELS);
    std::vector<float> source;
    for (const auto& c : cases) source.push_back(c.value);
    AudioIO_convertFromFloatBuffer(audio, source.data());
    const int16_t* output = AudioIO_outputBuffer(audio);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(output[i], cases[i].sample) << "case " << i;
        EXPECT_EQ(source[i], cases[i].sourceAfter) << "case " << i;
    }
}

TEST_F(Conversion, ExactlyOnePeriodIsConverted) {
    // The server's default period: a buffer of 4000 frames, 2000 per period.
    constexpr int32_t period = 2000;
    open(period);
    // Two periods of source for a conversion that takes one: running on would leave 8191 (0.25 *
    // 32767 = 8191.75, truncated) in the second half instead of 0.
    std::vector<float> source(size_t(2 * period * CHANNELS), 0.25f);
    AudioIO_convertFromFloatBuffer(audio, source.data());
    const int16_t* output = AudioIO_outputBuffer(audio);
    for (int32_t i = 0; i < 2 * period * CHANNELS; ++i) {
        ASSERT_EQ(output[i], i < period * CHANNELS ? 8191 : 0) << i;
    }

    std::fill_n(audio->inputBuffer, 2 * period * CHANNELS, int16_t(32767));
    AudioIO_convertToFloat(audio);
    const float* converted = AudioIO_convertedBuffer(audio);
    for (int32_t i = 0; i < 2 * period * CHANNELS; ++i) {
        ASSERT_EQ(converted[i], i < period * CHANNELS ? 1.0f : 0.0f) << i;
    }
}

}  // namespace
