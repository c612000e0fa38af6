// The clock device: periods paced by the monotonic clock, silence captured,
// playback discarded, and no sound hardware or ALSA configuration needed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "audio/AudioIO.h"
#include "audio/ClockDevice.h"

namespace {

constexpr int32_t CHANNELS = 2;
constexpr int32_t RATE = 44100;
constexpr int32_t PERIOD = 441;  // 10 ms

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Clock : public testing::Test {
protected:
    void SetUp() override {
        // Any ALSA call would find no device at all here.
        setenv("ALSA_CONFIG_PATH", "/nonexistent/alsa.conf", 1);
        audio = AudioIO_init();
        ASSERT_EQ(AudioIO_setDeviceName(audio, "clock"), 0);
    }
    void TearDown() override { AudioIO_destroy(audio); }

    AudioIO* audio = nullptr;
};

TEST_F(Clock, PacesPeriodsWithoutDrift) {
    constexpr int periods = 250;
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, 2 * PERIOD), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Audio Device I/O Enabled\n");

    std::vector<float> sound(size_t(PERIOD * CHANNELS), 0.5f);
    for (int i = 0; i < periods; ++i) {
        ASSERT_EQ(AudioIO_read(audio), PERIOD);
        AudioIO_convertToFloat(audio);
        // Work that takes half a period: sleeping a period after it would
        // drift by half a period each time.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        AudioIO_convertFromFloatBuffer(audio, sound.data());
        ASSERT_EQ(AudioIO_write(audio, AudioIO_outputBuffer(audio), PERIOD), 0);
    }
    double elapsed = secondsSince(start);
    double nominal = double(periods) * PERIOD / RATE;
    EXPECT_GE(elapsed, nominal - 0.001);
    EXPECT_LT(elapsed, 1.2 * nominal);

    const float* captured = AudioIO_convertedBuffer(audio);
    for (int i = 0; i < PERIOD * CHANNELS; ++i) ASSERT_EQ(captured[i], 0.0f);

    testing::internal::CaptureStdout();
    AudioIO_close(audio);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AudioIO_close\nDAC closed\n");
}

TEST_F(Clock, FallingBehindByMoreThanTheBufferStartsAFreshSchedule) {
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, 2 * PERIOD), 0);
    ASSERT_EQ(AudioIO_read(audio), PERIOD);
    EXPECT_EQ(AudioIO_xrunsRecovered(audio), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(AudioIO_read(audio), PERIOD);
    EXPECT_EQ(AudioIO_xrunsRecovered(audio), 1);
    // The missed periods are not delivered in a burst: the new schedule
    // counts from the period just read.
    EXPECT_EQ(ClockDevice_periodsDelivered(audio->clock), 1);
}

TEST_F(Clock, OpenRefusesSettingsThatMakeNoPeriod) {
    // "-period 0" or a negative rate on the command line end here.
    const int32_t settings[][3] = {{CHANNELS, RATE, 0}, {CHANNELS, RATE, 1}, {CHANNELS, 0, 2 * PERIOD}, {0, RATE, 2 * PERIOD}};
    for (const auto& setting : settings) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(AudioIO_open(audio, setting[0], setting[1], setting[2]), -22);
        EXPECT_NE(testing::internal::GetCapturedStdout().find("AudioIO_open: invalid settings"), std::string::npos);
        EXPECT_FALSE(AudioIO_isOpen(audio));
    }
}

TEST(ClockDevice, RefusesSettingsItCannotPace) {
    ClockDevice* device = ClockDevice_init();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(ClockDevice_waitForPeriod(device), -1);
    EXPECT_EQ(ClockDevice_open(device, 0, PERIOD, 2 * PERIOD), -1);
    EXPECT_EQ(ClockDevice_open(device, RATE, 0, 2 * PERIOD), -1);
    EXPECT_EQ(ClockDevice_open(device, RATE, PERIOD, PERIOD - 1), -1);
    ClockDevice_destroy(device);
}

}  // namespace
