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

// Writes sample patterns through the device or straight into the recorder, then reads the WAV file
// back and compares it with what was handed over. The Recording tests set the path before the
// open, write chunks, and close or destroy the device before reading the file. The WavRecorder
// tests drive the recorder alone, to reach what a device run seldom shows: a full ring, a file
// read while it grows, and parts that fill up. Appended frames pass through a ring that a writer
// drains into the file, so an append can take fewer frames than offered.
constexpr int32_t CHANNELS = 2;
constexpr int32_t RATE = 44100;
constexpr int32_t PERIOD = 441;

// Frames no two of which are alike, so any lost, repeated or reordered
// frame shows.
std::vector<int16_t> distinctFrames(int32_t frames, int32_t seed) {
    std::vector<int16_t> samples(size_t(frames * CHANNELS));
    for (int32_t i = 0; i < frames; ++i) {
        // The left channel counts up and wraps after 65536 frames, so one call can return that
        // many before a value repeats. Seed 1 starts at 7919 - 32768 = -24849, and the next seed
        // starts 7919 steps further on.
        samples[size_t(2 * i)] = int16_t((seed * 7919 + i) % 65536 - 32768);
        // The minus applies before the remainder, which keeps the sign, so the values lie between
        // -32767 and 0 and fit in 16 bits. Seed 1 starts at -6425 and falls by 3 per frame.
        samples[size_t(2 * i + 1)] = int16_t(-(seed * 104729 + 3 * i) % 32768);
    }
    return samples;
}

class Recording : public testing::Test {
protected:
    void SetUp() override {
        audio = AudioIO_init();
        ASSERT_EQ(AudioIO_setDeviceName(audio, "clock"), 0);
        // The path has to be set before the open, as an open device refuses the change.
        ASSERT_EQ(AudioIO_setRecordPath(audio, path.c_str()), 0);
    }
    void TearDown() override { AudioIO_destroy(audio); }

    // Writes chunks of the given sizes; returns every sample written.
    std::vector<int16_t> writeChunks(const std::vector<int32_t>& sizes, int32_t seed) {
        std::vector<int16_t> all;
        for (int32_t frames : sizes) {
            // A new seed per chunk gives neighbouring chunks different content, so swapped or
            // repeated chunks show in the comparison.
            std::vector<int16_t> chunk = distinctFrames(frames, seed++);
            // A non-fatal check, because GoogleTest's ASSERT macros need a function that returns
            // void.
            EXPECT_EQ(AudioIO_write(audio, chunk.data(), frames), 0);
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
        return all;
    }

    TemporaryDirectory dir;
    // Must stay declared after dir: members are initialised in the order of declaration, and this
    // one uses the directory.
    std::string path = dir.file("out.wav");
    AudioIO* audio = nullptr;
};

TEST_F(Recording, EveryWrittenFrameIsInTheFile) {
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, 2 * PERIOD), 0);
    ASSERT_EQ(AudioIO_read(audio), PERIOD);
    // Longer and shorter than a period, as the loop writes after a mix.
    std::vector<int16_t> written = writeChunks({PERIOD, 100, 3 * PERIOD, 1, PERIOD}, 1);
    AudioIO_close(audio);

    // Read after the close, when the recording is complete. The five chunks add up to 441 + 100 +
    // 1323 + 1 + 441 = 2306 frames, all expected in the order written.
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
    // Seeds 20 and 21 differ from the first stretch's 10 and 11, so recording the old frames again
    // could not pass for appending new ones.
    std::vector<int16_t> second = writeChunks({PERIOD, 7}, 20);
    AudioIO_close(audio);
    WavFile afterSecond = readWavFile(path);
    ASSERT_TRUE(afterSecond.valid()) << afterSecond.error;
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(afterSecond.samples, first);
}

// A WAV header states one sample rate for the whole file, so frames at 48000 Hz cannot follow
// those at 44100 Hz. The earlier frames are given up, and the printed line says so.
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
    // Cleared so that TearDown does not destroy the same device a second time.
    audio = nullptr;
    WavFile wav = readWavFile(path);
    ASSERT_TRUE(wav.valid()) << wav.error;
    EXPECT_EQ(wav.samples, written);
}

TEST_F(Recording, AFileThatCannotBeCreatedLeavesTheDeviceRunning) {
    // The directory in this path does not exist, so creating the file fails. Setting the path
    // still succeeds, as the file is first needed at the open.
    std::string unwritable = dir.file("missing/out.wav");
    ASSERT_EQ(AudioIO_setRecordPath(audio, unwritable.c_str()), 0);
    testing::internal::CaptureStdout();
    int opened = AudioIO_open(audio, CHANNELS, RATE, 2 * PERIOD);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(out, "Recording disabled: cannot create " + unwritable +
                       ": No such file or directory\nAudio Device I/O Enabled\n");
    EXPECT_EQ(AudioIO_read(audio), PERIOD);
    // The helper checks that each write returns 0, so playing goes on although nothing is
    // recorded.
    writeChunks({PERIOD}, 1);
}

TEST_F(Recording, SettingsAreRefusedWhileOpen) {
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, 2 * PERIOD), 0);
    EXPECT_EQ(AudioIO_setRecordPath(audio, dir.file("other.wav").c_str()), -1);
    EXPECT_EQ(AudioIO_setDeviceName(audio, "hw:1,0"), -1);
    // A refused setting must leave the old value in place, not just report the error.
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
    // Counts the frames accepted so far, not those tried. When the ring takes 20 of 50, the next
    // round starts at the 21st, so nothing is skipped or sent twice.
    int32_t offered = 0;
    while (offered < 20000) {
        int32_t frames = std::min(50, 20000 - offered);
        // Offsets are in frames while the pointer moves in samples, hence the factor CHANNELS.
        int32_t accepted = WavRecorder_append(recorder, all.data() + offered * CHANNELS, frames);
        ASSERT_GE(accepted, 0);
        ASSERT_LE(accepted, frames);
        offered += accepted;
        // A short append means the ring was full; yielding lets the writer's thread run and make
        // room before the next try.
        if (accepted < frames) std::this_thread::yield();
    }
    uint64_t dropped = WavRecorder_framesDropped(recorder);
    testing::internal::CaptureStdout();
    WavRecorder_stop(recorder);
    std::string out = testing::internal::GetCapturedStdout();
    // Checked after the stop, which must first write out whatever was still in the ring.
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
    // The ring holds two seconds, so the second and the 441 extra frames fit even if the writer
    // has not drained anything yet. That is why both appends can be required to take everything.
    ASSERT_EQ(WavRecorder_start(recorder, RATE, CHANNELS, 2 * RATE), 0);
    std::vector<int16_t> second = distinctFrames(RATE, 9);
    ASSERT_EQ(WavRecorder_append(recorder, second.data(), RATE), RATE);
    ASSERT_EQ(WavRecorder_append(recorder, second.data(), PERIOD), PERIOD);
    // A reader (or a crash) while recording finds a file whose header covers
    // at least the first second.
    WavFile wav;
    // The writer works at its own pace, so the file is polled until it is valid and long enough.
    // The deadline turns a header that is never updated into a failed check instead of an endless
    // loop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        wav = readWavFile(path, true);
    } while ((!wav.valid() || wav.frames() < size_t(RATE)) && std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(wav.valid()) << wav.error;
    EXPECT_GE(wav.frames(), size_t(RATE));
    // Destroyed without a stop, while the recording is still running.
    WavRecorder_destroy(recorder);
}

// A full file goes on in a numbered next one. The test lets a part fill
// after 1000 frames instead of 4 GiB; everything else is the recorder's own
// path: the files are plain WAVs which, one after another, hold every frame
// once, and a later start appends to the part it left off in.
TEST(WavRecorder, AFullFileGoesOnInANumberedNextFile) {
    TemporaryDirectory dir;
    const std::string path = dir.file("long.wav");
    WavRecorder* recorder = WavRecorder_init(path.c_str());
    ASSERT_NE(recorder, nullptr);
    // The RIFF size word has 32 bits and counts the header bytes after it along with the samples,
    // so the samples must stay 36 bytes under its largest value.
    EXPECT_EQ(recorder->partLimitBytes, 0xFFFFFFFFull - 36) << "a real recording fills 4 GiB";
    // 4003 bytes at 4 bytes per frame hold 1000 frames and 3 bytes over. A part must end on a
    // whole frame, so those 3 bytes stay unused.
    WavRecorder_setPartLimit(recorder, 1000 * CHANNELS * 2 + 3);  // not a whole frame more
    std::vector<int16_t> all;
    testing::internal::CaptureStdout();
    // The first start fills two parts and leaves 500 frames in the third. The second adds 500
    // there and puts its last 200 into a fourth, which gives the sizes listed below.
    for (const auto& [frames, seed] : {std::pair{2500, 1}, std::pair{700, 2}}) {
        ASSERT_EQ(WavRecorder_start(recorder, RATE, CHANNELS, 4096), 0);
        const std::vector<int16_t> samples = distinctFrames(frames, seed);
        // Chunks of 300 do not line up with parts of 1000: the fourth covers frames 900 to 1199
        // and has to be split between two files. The ring of 4096 holds a whole stretch, so no
        // append is refused.
        for (int32_t offset = 0; offset < frames; offset += 300) {
            const int32_t chunk = std::min(300, frames - offset);
            ASSERT_EQ(WavRecorder_append(recorder, samples.data() + offset * CHANNELS, chunk), chunk);
        }
        WavRecorder_stop(recorder);
        all.insert(all.end(), samples.begin(), samples.end());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The count runs on over both starts: 2500 + 700 frames.
    EXPECT_EQ(WavRecorder_framesRecorded(recorder), 3200u);
    WavRecorder_destroy(recorder);
    EXPECT_NE(out.find("Recording " + path + " is full (a WAV file holds at most 4 GiB): it goes on in " +
                       dir.file("long-2.wav")),
              std::string::npos)
        << out;

    const struct {
        std::string name;
        size_t frames;
    } parts[] = {{"long.wav", 1000}, {"long-2.wav", 1000}, {"long-3.wav", 1000}, {"long-4.wav", 200}};
    std::vector<int16_t> joined;
    for (const auto& part : parts) {
        SCOPED_TRACE(part.name);
        WavFile wav = readWavFile(dir.file(part.name));
        ASSERT_TRUE(wav.valid()) << wav.error;
        EXPECT_EQ(wav.frames(), part.frames);
        joined.insert(joined.end(), wav.samples.begin(), wav.samples.end());
    }
    EXPECT_EQ(joined, all);
    // The fourth part is not full, so no fifth may have been started.
    EXPECT_FALSE(readWavFile(dir.file("long-5.wav")).valid());
}

TEST(WavRecorder, TheNumberGoesBeforeTheExtension) {
    const struct {
        const char* path;
        int32_t part;
        const char* expected;
    } cases[] = {
        {"out.wav", 1, "out.wav"},        {"out.wav", 2, "out-2.wav"},     {"out.wav", 12, "out-12.wav"},
        {"take", 2, "take-2"},            {"a.b/take", 3, "a.b/take-3"},   {"dir/.hidden", 2, "dir/.hidden-2"},
        {"mix.final.wav", 2, "mix.final-2.wav"},
    };
    // Part 1 keeps the plain path. Later numbers go before the last dot of the file name, unless
    // that dot belongs to a directory or begins the name; then they go at the end. No recorder is
    // started, so the paths serve as text alone.
    for (const auto& c : cases) {
        WavRecorder* recorder = WavRecorder_init(c.path);
        ASSERT_NE(recorder, nullptr);
        // The extra 16 bytes leave room for the dash and the number after a path of the greatest
        // length.
        char text[WAV_RECORDER_PATH_SIZE + 16];
        WavRecorder_partPath(recorder, c.part, text, sizeof text);
        EXPECT_STREQ(text, c.expected) << c.path << " part " << c.part;
        WavRecorder_destroy(recorder);
    }
}

TEST(WavRecorder, PathsThatCannotBeUsedMakeNoRecorder) {
    EXPECT_EQ(WavRecorder_init(nullptr), nullptr);
    EXPECT_EQ(WavRecorder_init(""), nullptr);
    // As many characters as the size constant leave no room for the terminating zero, so this is
    // the shortest path that is too long.
    std::string tooLong(size_t(WAV_RECORDER_PATH_SIZE), 'a');
    EXPECT_EQ(WavRecorder_init(tooLong.c_str()), nullptr);
}

}  // namespace
