// Recording what is written to the device into a WAV file, on the clock
// device; the test card's own recording is covered with the ALSA device.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "audio/AudioIO.h"
#include "audio/WavRecorder.h"
#include "support/ServerProcess.h"
#include "support/WavFile.h"

namespace {

constexpr int32_t CHANNELS = 2;
constexpr int32_t RATE = 44100;
constexpr int32_t PERIOD = 441;

// Frames no two of which are alike, so any lost, repeated or reordered
// frame shows.
std::vector<int16_t> distinctFrames(int32_t frames, int32_t seed) {
    std::vector<int16_t> samples(size_t(frames * CHANNELS));
    for (int32_t i = 0; i < frames; ++i) {
        samples[size_t(2 * i)] = int16_t((seed * 7919 + i) % 65536 - 32768);
        samples[size_t(2 * i + 1)] = int16_t(-(seed * 104729 + 3 * i) % 32768);
    }
    return samples;
}

class Recording : public testing::Test {
protected:
    void SetUp() override {
        audio = AudioIO_init();
        ASSERT_EQ(AudioIO_setDeviceName(audio, "clock"), 0);
        ASSERT_EQ(AudioIO_setRecordPath(audio, path.c_str()), 0);
    }
    void TearDown() override { AudioIO_destroy(audio); }

    // Writes chunks of the given sizes; returns every sample written.
    std::vector<int16_t> writeChunks(const std::vector<int32_t>& sizes, int32_t seed) {
        std::vector<int16_t> all;
        for (int32_t frames : sizes) {
            std::vector<int16_t> chunk = distinctFrames(frames, seed++);
            EXPECT_EQ(AudioIO_write(audio, chunk.data(), frames), 0);
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
        return all;
    }

    TemporaryDirectory dir;
    std::string path = dir.file("out.wav");
    AudioIO* audio = nullptr;
};

TEST_F(Recording, EveryWrittenFrameIsInTheFile) {
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, 2 * PERIOD), 0);
    ASSERT_EQ(AudioIO_read(audio), PERIOD);
    // Longer and shorter than a period, as the loop writes after a mix.
    std::vector<int16_t> written = writeChunks({PERIOD, 100, 3 * PERIOD, 1, PERIOD}, 1);
    AudioIO_close(audio);

    WavFile wav = readWavFile(path);
    ASSERT_TRUE(wav.valid()) << wav.error;
    EXPECT_EQ(wav.channels, CHANNELS);
    EXPECT_EQ(wav.sampleRate, RATE);
    EXPECT_EQ(wav.samples, written);
}

TEST_F(Recording, EachOpenOfOneRunAppendsToTheSameFile) {
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, 2 * PERIOD), 0);
    std::vector<int16_t> first = writeChunks({PERIOD, PERIOD}, 10);
    AudioIO_close(audio);
    WavFile afterFirst = readWavFile(path);
    ASSERT_TRUE(afterFirst.valid()) << afterFirst.error;
    EXPECT_EQ(afterFirst.samples, first);

    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, 2 * PERIOD), 0);
    std::vector<int16_t> second = writeChunks({PERIOD, 7}, 20);
    AudioIO_close(audio);
    WavFile afterSecond = readWavFile(path);
    ASSERT_TRUE(afterSecond.valid()) << afterSecond.error;
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(afterSecond.samples, first);
}

TEST_F(Recording, ANewRateStartsTheFileOver) {
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, 2 * PERIOD), 0);
    writeChunks({PERIOD}, 1);
    AudioIO_close(audio);

    testing::internal::CaptureStdout();
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, 48000, 2 * PERIOD), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Recording " + path + " starts over at 48000 Hz, 2 channels\n"), std::string::npos) << out;
    std::vector<int16_t> second = writeChunks({PERIOD}, 2);
    AudioIO_close(audio);
    WavFile wav = readWavFile(path);
    ASSERT_TRUE(wav.valid()) << wav.error;
    EXPECT_EQ(wav.sampleRate, 48000);
    EXPECT_EQ(wav.samples, second);
}

TEST_F(Recording, DestroyingAnOpenDeviceLeavesAValidFile) {
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, 2 * PERIOD), 0);
    std::vector<int16_t> written = writeChunks({PERIOD, PERIOD, PERIOD}, 5);
    AudioIO_destroy(audio);
    audio = nullptr;
    WavFile wav = readWavFile(path);
    ASSERT_TRUE(wav.valid()) << wav.error;
    EXPECT_EQ(wav.samples, written);
}

TEST_F(Recording, AFileThatCannotBeCreatedLeavesTheDeviceRunning) {
    std::string unwritable = dir.file("missing/out.wav");
    ASSERT_EQ(AudioIO_setRecordPath(audio, unwritable.c_str()), 0);
    testing::internal::CaptureStdout();
    int opened = AudioIO_open(audio, CHANNELS, RATE, 2 * PERIOD);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(out, "Recording disabled: cannot create " + unwritable +
                       ": No such file or directory\nAudio Device I/O Enabled\n");
    EXPECT_EQ(AudioIO_read(audio), PERIOD);
    writeChunks({PERIOD}, 1);
}

TEST_F(Recording, SettingsAreRefusedWhileOpen) {
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, 2 * PERIOD), 0);
    EXPECT_EQ(AudioIO_setRecordPath(audio, dir.file("other.wav").c_str()), -1);
    EXPECT_EQ(AudioIO_setDeviceName(audio, "hw:1,0"), -1);
    EXPECT_STREQ(AudioIO_deviceName(audio), "clock");
}

TEST(WavRecorder, RingWrapsWhileTheWriterDrainsIt) {
    TemporaryDirectory dir;
    std::string path = dir.file("ring.wav");
    WavRecorder* recorder = WavRecorder_init(path.c_str());
    ASSERT_NE(recorder, nullptr);
    // A ring of 64 frames fed in chunks of 50: it wraps on most appends, and
    // a full ring refuses frames instead of waiting.
    ASSERT_EQ(WavRecorder_start(recorder, RATE, CHANNELS, 64), 0);
    std::vector<int16_t> all = distinctFrames(20000, 3);
    int32_t offered = 0;
    while (offered < 20000) {
        int32_t frames = std::min(50, 20000 - offered);
        int32_t accepted = WavRecorder_append(recorder, all.data() + offered * CHANNELS, frames);
        ASSERT_GE(accepted, 0);
        ASSERT_LE(accepted, frames);
        offered += accepted;
        if (accepted < frames) std::this_thread::yield();
    }
    uint64_t dropped = WavRecorder_framesDropped(recorder);
    testing::internal::CaptureStdout();
    WavRecorder_stop(recorder);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(WavRecorder_framesRecorded(recorder), 20000u);
    WavRecorder_destroy(recorder);
    // Refused frames were offered again here, so the file is complete; the
    // count of refusals is reported at the stop.
    EXPECT_EQ(dropped > 0, out.find("dropped") != std::string::npos) << out;
    WavFile wav = readWavFile(path);
    ASSERT_TRUE(wav.valid()) << wav.error;
    EXPECT_EQ(wav.samples, all);
}

TEST(WavRecorder, HeaderIsKeptValidWhileRecording) {
    TemporaryDirectory dir;
    std::string path = dir.file("live.wav");
    WavRecorder* recorder = WavRecorder_init(path.c_str());
    ASSERT_NE(recorder, nullptr);
    ASSERT_EQ(WavRecorder_start(recorder, RATE, CHANNELS, 2 * RATE), 0);
    std::vector<int16_t> second = distinctFrames(RATE, 9);
    ASSERT_EQ(WavRecorder_append(recorder, second.data(), RATE), RATE);
    ASSERT_EQ(WavRecorder_append(recorder, second.data(), PERIOD), PERIOD);
    // A reader (or a crash) while recording finds a file whose header covers
    // at least the first second.
    WavFile wav;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        wav = readWavFile(path, true);
    } while ((!wav.valid() || wav.frames() < size_t(RATE)) && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(wav.valid()) << wav.error;
    EXPECT_GE(wav.frames(), size_t(RATE));
    WavRecorder_destroy(recorder);
}

TEST(WavRecorder, PathsThatCannotBeUsedMakeNoRecorder) {
    EXPECT_EQ(WavRecorder_init(nullptr), nullptr);
    EXPECT_EQ(WavRecorder_init(""), nullptr);
    std::string tooLong(size_t(WAV_RECORDER_PATH_SIZE), 'a');
    EXPECT_EQ(WavRecorder_init(tooLong.c_str()), nullptr);
}

}  // namespace
