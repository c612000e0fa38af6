// The ALSA device driven through the real ALSA library against the test
// sound card, which answers to the default name "hw:0,0". The card cannot
// link its streams, so every open here also takes the unlinked start.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "audio/AudioIO.h"
#include "support/ServerProcess.h"
#include "support/TestSoundCard.h"
#include "support/WavFile.h"

namespace {

// Opens the device on a simulated card, runs read and write cycles, and checks return codes,
// printed lines, stream states and the WAV files left behind. A test first installs a
// configuration describing its card, with a sine, a fault, another rate or a refused open where it
// needs one, and then opens the device, since the open is what meets that card. Most cycles go
// through runPeriod, which reads, converts both ways and writes one period. The parameterised
// fixtures repeat one scenario for several faults or streams, and stdout is captured around the
// calls whose messages matter.
constexpr int32_t CHANNELS = 2;
constexpr int32_t RATE = 44100;
// Long enough that a busy machine running the tests in parallel does not
// under-run the card by accident.
constexpr int32_t PERIOD = 1024;
constexpr int32_t BUFFER = 2 * PERIOD;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class TestCardDevice : public testing::Test {
protected:
    void SetUp() override { audio = AudioIO_init(); }
    void TearDown() override { AudioIO_destroy(audio); }

    // Each test writes its own configuration file: ALSA reads it afresh.
    void install(const std::vector<TestSoundCardPcm>& pcms) {
        // An empty path means the file could not be written; the test must not go on to open
        // whatever card was configured before.
        std::string config = TestSoundCard_writeConfig(dir.file("alsa.conf"), pcms);
        ASSERT_FALSE(config.empty());
        TestSoundCard_use(config);
    }

    // One cycle of the performance loop, playing silence.
    bool runPeriod() {
        // One period of floats, exactly what the conversion consumes. The read comes first because
        // it waits for the capture stream and so paces the loop.
        std::vector<float> silence(size_t(PERIOD * CHANNELS), 0.0f);
        int read = AudioIO_read(audio);
        AudioIO_convertToFloat(audio);
        AudioIO_convertFromFloatBuffer(audio, silence.data());
        int written = AudioIO_write(audio, AudioIO_outputBuffer(audio), PERIOD);
        // A read reports the frames it got while a write reports 0 for success, so the two results
        // are compared with different values. The write is tried even after a failed read.
        return read == PERIOD && written == 0;
    }

    TemporaryDirectory dir;
    AudioIO* audio = nullptr;
};

TEST_F(TestCardDevice, DefaultNameOpensBothStreamsUnlinkedAndCloses) {
    install({TestSoundCardPcm{}});
    EXPECT_STREQ(AudioIO_deviceName(audio), "hw:0,0");

    testing::internal::CaptureStdout();
    int opened = AudioIO_open(audio, CHANNELS, RATE, BUFFER);
    // The capture ends before the first assertion, because a fatal failure in between would return
    // from the test with stdout still redirected.
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(opened, 0) << out;
    EXPECT_NE(out.find("Streams link error: Function not implemented\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Audio Device I/O Enabled\n"), std::string::npos) << out;
    EXPECT_FALSE(audio->linked);
    EXPECT_TRUE(AudioIO_isOpen(audio));
    // Without a link, starting one stream does not start the other, so both states are checked,
    // and before any transfer could have started them.
    EXPECT_EQ(snd_pcm_state(audio->capture), SND_PCM_STATE_RUNNING);
    EXPECT_EQ(snd_pcm_state(audio->playback), SND_PCM_STATE_RUNNING);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(runPeriod());

    testing::internal::CaptureStdout();
    EXPECT_EQ(AudioIO_close(audio), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AudioIO_close\nDAC closed\n");
    EXPECT_FALSE(AudioIO_isOpen(audio));
    // Closing must clear the handles and buffers as well as the open state, so that nothing can be
    // used through a stale pointer.
    EXPECT_EQ(audio->playback, nullptr);
    EXPECT_EQ(audio->capture, nullptr);
    EXPECT_EQ(AudioIO_convertedBuffer(audio), nullptr);
    EXPECT_EQ(AudioIO_outputBuffer(audio), nullptr);

    // The loop opens the device again at its next stretch of performing.
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, BUFFER), 0);
    EXPECT_TRUE(runPeriod());
}

TEST_F(TestCardDevice, ServerPeriodAsksForABufferOfTwoPeriods) {
    install({TestSoundCardPcm{}});
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, 4000), 0);
    for (snd_pcm_t* stream : {audio->playback, audio->capture}) {
        snd_pcm_uframes_t buffer = 0;
        snd_pcm_uframes_t period = 0;
        // ALSA reports both sizes in frames, not bytes or samples. The requested 4000 frames are
        // the whole buffer, and the period is half of it.
        ASSERT_EQ(snd_pcm_get_params(stream, &buffer, &period), 0);
        EXPECT_EQ(buffer, 4000u);
        EXPECT_EQ(period, 2000u);
    }
    EXPECT_EQ(AudioIO_read(audio), 2000);
}

TEST_F(TestCardDevice, PeriodsArriveInRealTime) {
    install({TestSoundCardPcm{}});
    constexpr int periods = 50;
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, BUFFER), 0);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < periods; ++i) ASSERT_TRUE(runPeriod()) << "period " << i;
    double elapsed = secondsSince(start);
    // 50 periods of 1024 frames at 44100 Hz last about 1.16 s, so the accepted range is roughly
    // 0.93 s to 1.74 s.
    double nominal = double(periods) * PERIOD / RATE;
    // Loose: the capture stream sets the pace, not the speed of the loop.
    EXPECT_GT(elapsed, 0.8 * nominal);
    EXPECT_LT(elapsed, 1.5 * nominal);
}

TEST_F(TestCardDevice, CapturedSineArrivesAsFloats) {
    TestSoundCardPcm card;
    card.sineHz = 1000.0;
    card.amplitude = 0.5;
    install({card});
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, BUFFER), 0);
    // Capture starts at frame 0 of the sine and every period continues it.
    for (int periodIndex = 0; periodIndex < 3; ++periodIndex) {
        ASSERT_TRUE(runPeriod());
        const float* converted = AudioIO_convertedBuffer(audio);
        for (int i = 0; i < PERIOD; ++i) {
            // The frame number runs on across periods: frame 5 of the third period is 2 * 1024 + 5
            // = 2053. A lost or repeated frame would shift the phase and fail the exact
            // comparison.
            double frame = double(periodIndex * PERIOD + i);
            // Frame 1, for example, gives 0.5 * 32767 * sin(0.1425), about 2326.4, which rounds to
            // sample 2326 and is expected back as 2326 / 32767.
            long sample = std::lround(0.5 * 32767.0 * std::sin(2.0 * M_PI * 1000.0 * frame / RATE));
            float expected = float(sample) / 32767.0f;
            ASSERT_EQ(converted[2 * i], expected)
                << "period " << periodIndex << " frame " << i << ", recoveries " << AudioIO_xrunsRecovered(audio);
            ASSERT_EQ(converted[2 * i + 1], expected) << "period " << periodIndex << " frame " << i;
        }
    }
}

TEST_F(TestCardDevice, WrittenPeriodIsPlayedAndRecordedBitExact) {
    TestSoundCardPcm card;
    card.recordPath = dir.file("played.wav");
    install({card});
    std::string recording = dir.file("recorded.wav");
    ASSERT_EQ(AudioIO_setRecordPath(audio, recording.c_str()), 0);
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, BUFFER), 0);

    // Left runs from -16000 to 15713 and right from 3 down to -29664, so everything fits in 16
    // bits. No value is 0, which keeps the ramp distinct from the silence around it.
    std::vector<int16_t> ramp(size_t(PERIOD * CHANNELS));
    for (int i = 0; i < PERIOD; ++i) {
        ramp[size_t(2 * i)] = int16_t(i * 31 - 16000);
        ramp[size_t(2 * i + 1)] = int16_t(-i * 29 + 3);
    }
    ASSERT_EQ(AudioIO_read(audio), PERIOD);
    // The samples are handed over directly, bypassing the float conversion, so that the comparison
    // can be exact.
    ASSERT_EQ(AudioIO_write(audio, ramp.data(), PERIOD), 0);
    // The device has to be closed before the files are read, since the ramp must have been played
    // to its end and both recordings finished.
    AudioIO_close(audio);

    // The card played the two primed periods of silence, then the ramp.
    WavFile played = readWavFile(card.recordPath);
    ASSERT_TRUE(played.valid()) << played.error;
    EXPECT_EQ(played.channels, CHANNELS);
    EXPECT_EQ(played.sampleRate, RATE);
    ASSERT_GE(played.frames(), size_t(3 * PERIOD));
    // Compares from the end of the file, because the amount of silence in front may exceed the two
    // primed periods; the loop below requires all of it to be 0.
    std::vector<int16_t> tail(played.samples.end() - long(ramp.size()), played.samples.end());
    EXPECT_EQ(tail, ramp);
    for (size_t i = 0; i + ramp.size() < played.samples.size(); ++i) ASSERT_EQ(played.samples[i], 0) << i;

    // The server's own recording holds what it wrote, not the priming.
    WavFile recorded = readWavFile(recording);
    ASSERT_TRUE(recorded.valid()) << recorded.error;
    EXPECT_EQ(recorded.sampleRate, RATE);
    // Equality of the whole vector also fixes the length: one period, with no silence before or
    // after it.
    EXPECT_EQ(recorded.samples, ramp);
}

// One injected fault: what goes wrong, on which stream, and the texts that must each end a printed
// line while the device recovers. The first two are also used to build the test's name.
struct FaultCase {
    const char* fault;
    const char* stream;
    std::vector<std::string> expectedLines;
};

// GoogleTest finds this overload by the argument's type and uses it to describe the parameter;
// without it a failure would show the struct as raw bytes.
void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.fault << " of " << fault.stream; }

// Adds the parameter interface to the existing fixture, which already derives from testing::Test,
// so TestWithParam would bring in a second base of that type.
class TestCardFault : public TestCardDevice, public testing::WithParamInterface<FaultCase> {};

TEST_P(TestCardFault, DeviceRecoversAndKeepsProducingPeriods) {
    const FaultCase& fault = GetParam();
    TestSoundCardPcm card;
    card.name = "faulty";
    card.fault = fault.fault;
    card.faultStream = fault.stream;
    card.faultAfterPeriods = 5;
    install({card});
    ASSERT_EQ(AudioIO_setDeviceName(audio, "faulty"), 0);
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, BUFFER), 0);

    constexpr int periods = 30;
    // Stays -1 until the recovery counter first rises, then keeps the index of that cycle. The
    // fault is set for after 5 periods, and the recovery must show by cycle 10.
    int recoveredAt = -1;
    testing::internal::CaptureStdout();
    for (int i = 0; i < periods; ++i) {
        // A recovery has to stay invisible to the loop: even the cycle that meets the fault must
        // read a full period and write successfully. The message is evaluated on failure alone,
        // and taking the output there also ends the capture.
        ASSERT_TRUE(runPeriod()) << "period " << i << "\n" << testing::internal::GetCapturedStdout();
        if (recoveredAt < 0 && AudioIO_xrunsRecovered(audio) > 0) recoveredAt = i;
    }
    std::string out = testing::internal::GetCapturedStdout();

    ASSERT_GE(recoveredAt, 0) << out;
    EXPECT_LE(recoveredAt, 10) << out;
    for (const auto& line : fault.expectedLines) EXPECT_NE(out.find(line + "\n"), std::string::npos) << line;
    EXPECT_EQ(out.find("can't recover"), std::string::npos) << out;
    // The pair runs again: both streams are running and periods kept coming.
    EXPECT_EQ(snd_pcm_state(audio->capture), SND_PCM_STATE_RUNNING);
    EXPECT_EQ(snd_pcm_state(audio->playback), SND_PCM_STATE_RUNNING);
}

INSTANTIATE_TEST_SUITE_P(
    InjectedFaults, TestCardFault,
    testing::Values(FaultCase{"xrun", "playback", {"write recovery...", "under-run", "recovered"}},
                    FaultCase{"xrun", "capture", {"blocking read recovery...", "under-run", "recovered"}},
                    FaultCase{"suspend", "playback", {"write recovery..."}},
                    FaultCase{"suspend", "capture", {"blocking read recovery..."}}),
    [](const testing::TestParamInfo<FaultCase>& info) {
        // Test names may hold only letters, digits and underscores here and must be unique; this
        // gives names such as xrun_playback.
        return std::string(info.param.fault) + "_" + info.param.stream;
    });

TEST_F(TestCardDevice, RateTheCardDoesNotOfferIsRefusedAndNothingIsHeld) {
    TestSoundCardPcm card;
    card.rate = 48000;
    install({card});
    testing::internal::CaptureStdout();
    int opened = AudioIO_open(audio, CHANNELS, RATE, BUFFER);
    std::string out = testing::internal::GetCapturedStdout();
    // The refusal is passed on as a negative errno value; -22 is -EINVAL on Linux.
    EXPECT_EQ(opened, -22);
    EXPECT_NE(out.find("ALSA_setupDevice (Playback): Rate doesn't match (requested 44100Hz, get 48000Hz)\n"),
              std::string::npos)
        << out;
    EXPECT_STREQ(AudioIO_failure(audio), "44100 Hz refused (the device offers 48000 Hz)");
    EXPECT_FALSE(AudioIO_isOpen(audio));
    EXPECT_EQ(audio->playback, nullptr);
    EXPECT_EQ(audio->capture, nullptr);
    EXPECT_EQ(AudioIO_convertedBuffer(audio), nullptr);

    // Nothing of the failed open is left in the way of the next one.
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, 48000, BUFFER), 0);
    // A full cycle at 48000 Hz shows that the failed attempt left neither a stream nor a setting
    // that blocks the retry.
    EXPECT_TRUE(runPeriod());
}

TEST_F(TestCardDevice, UnknownDeviceNameIsRefusedWithTheOpenError) {
    install({TestSoundCardPcm{}});
    // Setting a name does not look the card up, so an unknown one is accepted here and refused by
    // the open.
    ASSERT_EQ(AudioIO_setDeviceName(audio, "no_such_card"), 0);
    testing::internal::CaptureStdout();
    int opened = AudioIO_open(audio, CHANNELS, RATE, BUFFER);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(opened, 0);
    // Searching backwards from position 0 can match at the start alone, so this requires the
    // output to begin with the text. The reason that follows comes from ALSA and is left open.
    EXPECT_EQ(out.rfind("ALSA_setupDevice (Playback): open error: ", 0), 0u) << out;
    EXPECT_FALSE(AudioIO_isOpen(audio));
    EXPECT_EQ(AudioIO_read(audio), AUDIOIO_NOT_OPEN);
    // No samples are passed, so the write has to check that the device is open before it uses the
    // buffer.
    EXPECT_EQ(AudioIO_write(audio, nullptr, PERIOD), AUDIOIO_NOT_OPEN);
}

TEST_F(TestCardDevice, BusyDeviceIsRefusedWithoutTouchingTheRecordFile) {
    TestSoundCardPcm card;
    // Refuses one open and lets the following one through, so the same configuration serves both
    // halves of the test.
    card.refuseOpens = 1;
    install({card});
    std::string recording = dir.file("recorded.wav");
    ASSERT_EQ(AudioIO_setRecordPath(audio, recording.c_str()), 0);
    testing::internal::CaptureStdout();
    int opened = AudioIO_open(audio, CHANNELS, RATE, BUFFER);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(opened, -EBUSY);
    // The whole output is compared, so a line about the capture stream or about the recording
    // would fail here too.
    EXPECT_EQ(out, "ALSA_setupDevice (Playback): open error: Device or resource busy\n");
    EXPECT_STREQ(AudioIO_failure(audio), "Device or resource busy");
    EXPECT_FALSE(readWavFile(recording).valid());

    // The next open is not refused, and starts the recording.
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, BUFFER), 0);
    // A successful open must clear the reason kept from the failed one.
    EXPECT_STREQ(AudioIO_failure(audio), "");
    EXPECT_TRUE(runPeriod());
    AudioIO_close(audio);
    WavFile recorded = readWavFile(recording);
    ASSERT_TRUE(recorded.valid()) << recorded.error;
    // One cycle was run, so the file holds exactly one period, with nothing from the refused open.
    EXPECT_EQ(recorded.frames(), size_t(PERIOD));
}

// The parameter names the stream that vanishes: capture, playback or both.
class TestCardLoss : public TestCardDevice, public testing::WithParamInterface<const char*> {};

// An unplugged device: the transfer that meets it says so once, every
// later one answers at once without a word, and closing and opening again
// (the card is back for the second open) works as for any device.
TEST_P(TestCardLoss, VanishedDeviceIsLostOnceThenQuietUntilReopened) {
    TestSoundCardPcm card;
    card.fault = "disappear";
    card.faultStream = GetParam();
    card.faultAfterPeriods = 5;
    // Limits the fault to the first open; the second one, at the end of the test, must find a
    // working card.
    card.faultOpens = 1;
    install({card});
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, BUFFER), 0);

    // Already 16-bit, because this test calls read and write itself: runPeriod would reduce their
    // codes to a bool and write even after a lost read.
    std::vector<int16_t> silence(size_t(PERIOD * CHANNELS), 0);
    int periods = 0;
    int result = 0;
    testing::internal::CaptureStdout();
    for (; periods < 40; ++periods) {
        result = AudioIO_read(audio);
        // After a good read the result is replaced by the write's, so 0 means that both transfers
        // worked. Any other value ends the loop before the counter moves, which leaves the number
        // of complete cycles in periods.
        if (result == PERIOD) result = AudioIO_write(audio, silence.data(), PERIOD);
        if (result != 0) break;
    }
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, AUDIOIO_DEVICE_LOST) << "after " << periods << " periods\n" << out;
    // The card vanishes after five periods of its own clock; the priming
    // puts playback two periods ahead of the loop.
    EXPECT_GE(periods, 2);
    EXPECT_LE(periods, 8);
    EXPECT_EQ(out, "Audio device hw:0,0 lost: No such device\n");
    EXPECT_TRUE(AudioIO_isLost(audio));
    EXPECT_STREQ(AudioIO_failure(audio), "No such device");

    // Wrong answers are counted and checked once, so that a failure does not print up to 2000
    // messages into the captured output.
    int otherResults = 0;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 1000; ++i) {
        if (AudioIO_read(audio) != AUDIOIO_DEVICE_LOST) ++otherResults;
        if (AudioIO_write(audio, silence.data(), PERIOD) != AUDIOIO_DEVICE_LOST) ++otherResults;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(otherResults, 0);

    testing::internal::CaptureStdout();
    // Closing a lost device succeeds and prints the same lines as closing a working one; it is
    // also what resets the lost state.
    EXPECT_EQ(AudioIO_close(audio), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AudioIO_close\nDAC closed\n");
    EXPECT_FALSE(AudioIO_isLost(audio));
    ASSERT_EQ(AudioIO_open(audio, CHANNELS, RATE, BUFFER), 0);
    // Eight cycles go past the five periods after which the first open lost its card.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(runPeriod()) << "period " << i << " after reopening";
}

INSTANTIATE_TEST_SUITE_P(Streams, TestCardLoss, testing::Values("capture", "playback", "both"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
