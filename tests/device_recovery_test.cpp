// The device recovery policy driven as the performance loop drives it, with
// the test card through the real ALSA library. Time for the retries is a
// stepped clock, so the backoff is checked exactly and nothing sleeps; the
// card itself runs in real time.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "audio/AudioIO.h"
#include "audio/DeviceRecovery.h"
#include "support/ServerProcess.h"
#include "support/TestSoundCard.h"
#include "support/WavFile.h"

namespace {

constexpr int32_t CHANNELS = 2;
constexpr int32_t RATE = 44100;
constexpr int32_t PERIOD = 1024;
constexpr int32_t BUFFER = 2 * PERIOD;
// Far more periods than any fault here needs to show.
constexpr int MAX_PERIODS = 40;

struct Report {
    int32_t event;
    std::string text;
    bool operator==(const Report&) const = default;
};

void PrintTo(const Report& report, std::ostream* out) { *out << report.event << " \"" << report.text << "\""; }

void collectReport(void* user, int32_t event, const char* text) {
    static_cast<std::vector<Report>*>(user)->push_back({event, text});
}

struct SteppedClock {
    int64_t now = 1000000000;
};

int64_t readClock(void* user) { return static_cast<SteppedClock*>(user)->now; }

const Report BUSY{DEVICE_RECOVERY_OPEN_FAILED, "audio device hw:0,0 could not be opened: Device or resource busy\n"};
const Report LOST{DEVICE_RECOVERY_LOST, "audio device hw:0,0 was lost: No such device\n"};
const Report BACK{DEVICE_RECOVERY_BACK, "audio device hw:0,0 is open again\n"};

// Frames no two periods of which are alike.
std::vector<int16_t> distinctPeriod(int seed) {
    std::vector<int16_t> samples(size_t(PERIOD * CHANNELS));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t((seed * 7919 + int(i) * 13) % 60000 - 30000);
    return samples;
}

bool startsWith(const std::vector<int16_t>& all, const std::vector<int16_t>& prefix) {
    return prefix.size() <= all.size() && std::equal(prefix.begin(), prefix.end(), all.begin());
}

class DeviceRecoveryTest : public testing::Test {
protected:
    void SetUp() override { audio = AudioIO_init(); }
    void TearDown() override {
        DeviceRecovery_destroy(recovery);
        AudioIO_destroy(audio);
    }

    void start(const std::vector<TestSoundCardPcm>& pcms, const char* deviceName = "hw:0,0") {
        std::string config = TestSoundCard_writeConfig(dir.file("alsa.conf"), pcms);
        ASSERT_FALSE(config.empty());
        TestSoundCard_use(config);
        ASSERT_EQ(AudioIO_setDeviceName(audio, deviceName), 0);
        recovery = DeviceRecovery_init(audio, CHANNELS, RATE, BUFFER, collectReport, &reports);
        ASSERT_NE(recovery, nullptr);
        DeviceRecovery_setClock(recovery, readClock, &clock);
    }

    void advanceMilliseconds(int64_t milliseconds) { clock.now += milliseconds * 1000000; }

    // The calls that open and close the device print; what they print is
    // gathered in `output`. No assertion runs while standard output is
    // captured, so a failure's message is always seen.
    int openDevice() {
        testing::internal::CaptureStdout();
        int opened = DeviceRecovery_open(recovery);
        output += testing::internal::GetCapturedStdout();
        return opened;
    }

    void closeDevice() {
        testing::internal::CaptureStdout();
        DeviceRecovery_close(recovery);
        output += testing::internal::GetCapturedStdout();
    }

    // One cycle of the performance loop as DeviceRecovery.h lays it out;
    // false when the device was lost.
    bool performPeriod(const std::vector<int16_t>& frames) {
        int read = AudioIO_read(audio);
        if (!DeviceRecovery_checkTransfer(recovery, read)) return false;
        if (read != PERIOD) return false;
        int written = AudioIO_write(audio, frames.data(), PERIOD);
        return DeviceRecovery_checkTransfer(recovery, written) != 0;
    }

    // Performs until the device is lost; the periods that went through.
    int performUntilLost() {
        std::vector<int16_t> silence(size_t(PERIOD * CHANNELS), 0);
        int periods = 0;
        testing::internal::CaptureStdout();
        while (periods < MAX_PERIODS && performPeriod(silence)) ++periods;
        output += testing::internal::GetCapturedStdout();
        return periods;
    }

    TemporaryDirectory dir;
    AudioIO* audio = nullptr;
    DeviceRecovery* recovery = nullptr;
    SteppedClock clock;
    std::vector<Report> reports;
    std::string output;
};

TEST_F(DeviceRecoveryTest, BusyDeviceIsRetriedOnTheBackoffAndReportedOnce) {
    TestSoundCardPcm card;
    card.refuseOpens = 7;
    start({card});
    EXPECT_EQ(openDevice(), 0);
    const std::vector<int> waits = {100, 200, 400, 800, 1600, 2000, 2000};
    for (size_t failures = 1; failures <= waits.size(); ++failures) {
        ASSERT_EQ(DeviceRecovery_attempts(recovery), int64_t(failures));
        const int wait = DeviceRecovery_waitMilliseconds(recovery);
        ASSERT_EQ(wait, waits[failures - 1]) << "after failure " << failures;
        // Woken early (another instance asked): nothing is tried yet.
        advanceMilliseconds(wait - 1);
        EXPECT_EQ(DeviceRecovery_waitMilliseconds(recovery), 1);
        for (int request = 0; request < 3; ++request) EXPECT_EQ(openDevice(), 0);
        EXPECT_EQ(DeviceRecovery_attempts(recovery), int64_t(failures));
        advanceMilliseconds(1);
        EXPECT_EQ(DeviceRecovery_waitMilliseconds(recovery), 0);
        EXPECT_EQ(openDevice(), failures == waits.size() ? 1 : 0);
    }

    EXPECT_EQ(DeviceRecovery_attempts(recovery), 8);
    EXPECT_TRUE(DeviceRecovery_isOpen(recovery));
    EXPECT_EQ(DeviceRecovery_waitMilliseconds(recovery), -1);
    EXPECT_EQ(reports, (std::vector<Report>{BUSY, BACK}));
    // The server's output has one line per attempt, none in between.
    size_t lines = 0;
    for (size_t at = output.find("open error"); at != std::string::npos; at = output.find("open error", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 7u) << output;
    std::vector<int16_t> silence(size_t(PERIOD * CHANNELS), 0);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(performPeriod(silence));
}

struct OpenFailure {
    const char* name;
    int rate;         // the card's
    int refuseOpens;  // the card's
    const char* deviceName;
    const char* text;
};

void PrintTo(const OpenFailure& failure, std::ostream* out) { *out << failure.name; }

class OpenFailureText : public DeviceRecoveryTest, public testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailureText, ReportCarriesTheReason) {
    TestSoundCardPcm card;
    card.rate = GetParam().rate;
    card.refuseOpens = GetParam().refuseOpens;
    start({card}, GetParam().deviceName);
    EXPECT_EQ(openDevice(), 0);
    EXPECT_EQ(reports, (std::vector<Report>{{DEVICE_RECOVERY_OPEN_FAILED, GetParam().text}}));
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, OpenFailureText,
    testing::Values(
        OpenFailure{"busy", 0, 1, "hw:0,0",
                    "audio device hw:0,0 could not be opened: Device or resource busy\n"},
        OpenFailure{"rate", 48000, 0, "hw:0,0",
                    "audio device hw:0,0 could not be opened: 44100 Hz refused (the device offers 48000 Hz)\n"},
        OpenFailure{"absent", 0, 0, "usb_card",
                    "audio device usb_card could not be opened: No such file or directory\n"}),
    [](const testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.name); });

TEST_F(DeviceRecoveryTest, ClosingAtIdleForgetsTheRetryAndTheNextRequestStartsAfresh) {
    TestSoundCardPcm card;
    card.refuseOpens = 2;
    start({card});
    EXPECT_EQ(openDevice(), 0);
    closeDevice();
    EXPECT_EQ(DeviceRecovery_waitMilliseconds(recovery), -1);

    // The clients waiting now were not told: they are, and the backoff
    // starts over.
    advanceMilliseconds(10000);
    EXPECT_EQ(openDevice(), 0);
    EXPECT_EQ(DeviceRecovery_attempts(recovery), 2);
    EXPECT_EQ(DeviceRecovery_waitMilliseconds(recovery), 100);
    closeDevice();
    EXPECT_EQ(openDevice(), 1);
    // The request that opened at once has nothing to be told.
    EXPECT_EQ(reports, (std::vector<Report>{BUSY, BUSY}));
}

class LostDevice : public DeviceRecoveryTest, public testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        DeviceRecoveryTest::SetUp();
        card.fault = "disappear";
        card.faultStream = GetParam();
        card.faultAfterPeriods = 5;
        card.faultOpens = 1;
        card.recordPath = dir.file("played.wav");
    }

    TestSoundCardPcm card;
};

// Unplugged while playing, and plugged in again by the time of the first
// retry: the loss is reported once, the loop is sent back to wait with the
// first delay, and the reopened device plays.
TEST_P(LostDevice, IsClosedReportedOnceAndReopenedWhenDue) {
    start({card});
    ASSERT_EQ(openDevice(), 1);
    EXPECT_TRUE(reports.empty());

    output.clear();
    ASSERT_LT(performUntilLost(), MAX_PERIODS) << output;
    EXPECT_EQ(reports, (std::vector<Report>{LOST}));
    EXPECT_EQ(output, "Audio device hw:0,0 lost: No such device\nAudioIO_close\nDAC closed\n");
    EXPECT_FALSE(DeviceRecovery_isOpen(recovery));
    EXPECT_EQ(DeviceRecovery_waitMilliseconds(recovery), 100);

    // Results of a device that is gone do not send the loop round again.
    EXPECT_EQ(DeviceRecovery_checkTransfer(recovery, AudioIO_read(audio)), 0);
    EXPECT_EQ(DeviceRecovery_waitMilliseconds(recovery), 100);
    advanceMilliseconds(99);
    EXPECT_EQ(openDevice(), 0);
    EXPECT_EQ(DeviceRecovery_attempts(recovery), 1);
    advanceMilliseconds(1);
    ASSERT_EQ(openDevice(), 1);
    EXPECT_EQ(DeviceRecovery_attempts(recovery), 2);
    EXPECT_EQ(reports, (std::vector<Report>{LOST, BACK}));

    // The card plays what the reopened device is given, after its priming.
    std::vector<int16_t> played;
    for (int i = 0; i < 8; ++i) {
        std::vector<int16_t> frames = distinctPeriod(i);
        ASSERT_TRUE(performPeriod(frames)) << "period " << i << " after reopening";
        played.insert(played.end(), frames.begin(), frames.end());
    }
    closeDevice();
    WavFile wav = readWavFile(card.recordPath);
    ASSERT_TRUE(wav.valid()) << wav.error;
    ASSERT_GE(wav.samples.size(), played.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), wav.samples.end() - long(played.size())));
}

// The server's recording goes on in the same file across the reopen and
// holds what the device took: every period written before the loss, a
// period the vanished device refused not at all.
TEST_P(LostDevice, RecordingHoldsWhatWasPlayedAcrossTheReopen) {
    std::string recording = dir.file("recorded.wav");
    ASSERT_EQ(AudioIO_setRecordPath(audio, recording.c_str()), 0);
    start({card});
    ASSERT_EQ(openDevice(), 1);
    std::vector<int16_t> taken;
    std::vector<int16_t> offered;
    testing::internal::CaptureStdout();
    for (int seed = 0; seed < MAX_PERIODS; ++seed) {
        std::vector<int16_t> frames = distinctPeriod(seed);
        if (!DeviceRecovery_checkTransfer(recovery, AudioIO_read(audio))) break;
        offered.insert(offered.end(), frames.begin(), frames.end());
        int written = AudioIO_write(audio, frames.data(), PERIOD);
        if (written == 0) taken.insert(taken.end(), frames.begin(), frames.end());
        if (!DeviceRecovery_checkTransfer(recovery, written)) break;
    }
    output += testing::internal::GetCapturedStdout();
    ASSERT_FALSE(DeviceRecovery_isOpen(recovery));
    const bool underRan = AudioIO_xrunsRecovered(audio) != 0;
    WavFile firstOpen = readWavFile(card.recordPath);
    ASSERT_TRUE(firstOpen.valid()) << firstOpen.error;

    advanceMilliseconds(100);
    ASSERT_EQ(openDevice(), 1);
    std::vector<int16_t> after;
    for (int seed = 100; seed < 103; ++seed) {
        std::vector<int16_t> frames = distinctPeriod(seed);
        ASSERT_TRUE(performPeriod(frames));
        after.insert(after.end(), frames.begin(), frames.end());
    }
    closeDevice();

    WavFile recorded = readWavFile(recording);
    ASSERT_TRUE(recorded.valid()) << recorded.error;
    EXPECT_EQ(recorded.sampleRate, RATE);
    ASSERT_GE(recorded.samples.size(), taken.size() + after.size());
    std::vector<int16_t> beforeLoss(recorded.samples.begin(), recorded.samples.end() - long(after.size()));
    std::vector<int16_t> afterReopen(recorded.samples.end() - long(after.size()), recorded.samples.end());
    EXPECT_EQ(afterReopen, after);
    EXPECT_TRUE(startsWith(beforeLoss, taken));
    EXPECT_TRUE(startsWith(offered, beforeLoss));
    // Without an under-run the card played the two periods of priming and
    // then exactly what was recorded.
    if (!underRan) {
        std::vector<int16_t> playedAfterPriming(firstOpen.samples.begin() + 2 * PERIOD * CHANNELS,
                                                firstOpen.samples.end());
        EXPECT_EQ(beforeLoss, playedAfterPriming);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, LostDevice, testing::Values("capture", "playback", "both"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A device that vanishes again each time soon after it opens is reopened no
// faster than the backoff allows; one that worked for two seconds before
// failing starts again from the shortest delay.
TEST_F(DeviceRecoveryTest, DeviceFailingRightAfterEachOpenKeepsBackingOff) {
    TestSoundCardPcm card;
    card.fault = "disappear";
    card.faultStream = "capture";
    card.faultAfterPeriods = 3;
    start({card});
    ASSERT_EQ(openDevice(), 1);
    for (int wait : {100, 200, 400}) {
        ASSERT_LT(performUntilLost(), MAX_PERIODS) << output;
        ASSERT_EQ(DeviceRecovery_waitMilliseconds(recovery), wait);
        advanceMilliseconds(wait);
        ASSERT_EQ(openDevice(), 1) << output;
    }
    advanceMilliseconds(2000);
    ASSERT_LT(performUntilLost(), MAX_PERIODS) << output;
    EXPECT_EQ(DeviceRecovery_waitMilliseconds(recovery), 100);
    EXPECT_EQ(reports, (std::vector<Report>{LOST, BACK, LOST, BACK, LOST, BACK, LOST}));
}

TEST_F(DeviceRecoveryTest, ClockDeviceOpensAtOnceAndNeverFails) {
    start({}, AUDIOIO_CLOCK_DEVICE);
    ASSERT_EQ(openDevice(), 1);
    std::vector<int16_t> silence(size_t(PERIOD * CHANNELS), 0);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(performPeriod(silence));
    EXPECT_EQ(DeviceRecovery_attempts(recovery), 1);
    EXPECT_EQ(DeviceRecovery_waitMilliseconds(recovery), -1);

    // Closed behind the module's back: the loop is sent to wait, with a
    // retry due at once, and nothing is reported.
    testing::internal::CaptureStdout();
    AudioIO_close(audio);
    output += testing::internal::GetCapturedStdout();
    EXPECT_FALSE(performPeriod(silence));
    EXPECT_EQ(DeviceRecovery_waitMilliseconds(recovery), 0);
    EXPECT_EQ(openDevice(), 1);
    EXPECT_EQ(DeviceRecovery_attempts(recovery), 2);

    closeDevice();
    EXPECT_FALSE(DeviceRecovery_isOpen(recovery));
    EXPECT_TRUE(reports.empty());
}

}  // namespace
