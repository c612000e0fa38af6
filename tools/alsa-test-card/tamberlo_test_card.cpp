// A sound card for the tests, as an ALSA external I/O plugin ("ioplug").
//
// It offers S16_LE stereo, interleaved, for playback and capture, and moves
// its hardware position with the monotonic clock, so a stream runs in real
// time exactly like a card would. What is played is recorded into a WAV file;
// capture delivers silence or a sine. It can inject an under-run, a suspend or
// its own disappearance after a number of periods, refuse its first opens,
// and offer a single rate only.
//
// Configuration (every field optional):
//   pcm.NAME {
//     type tamberlo_test
//     rate 48000                 # the only rate offered (default: any)
//     sine 440                   # capture a sine of this frequency in Hz
//     amplitude 0.5              # of that sine, 0 to 1
//     record "/path/played.wav"  # playback is written here (truncated at open)
//     fault xrun                 # or suspend, or disappear
//     fault_stream playback      # or capture, or both: the streams that fault
//     fault_after_periods 8      # counted from the first start after open
//     fault_opens 1              # only the first opens fault (default: every open)
//     refuse_opens 3             # the first opens fail with -EBUSY
//   }
//
// A card that disappears behaves like an unplugged USB device: from then on
// every operation on the stream fails with -ENODEV, its state reads
// DISCONNECTED and poll wakes at once with POLLERR. Only closing works.
//
// Opens are counted per PCM name, in this process, for the configuration
// named by ALSA_CONFIG_PATH at the open: a test that installs a fresh
// configuration file starts counting from zero. "refuse_opens 3" refuses the
// first three opens of the PCM, whichever stream, so a program that opens
// playback and then capture fails three times and then opens both.
// "fault_opens 1" counts the opens each stream was granted: only the first
// of each carries the fault, as a device that comes back healthy.
//
// The poll descriptor is a timerfd, armed one-shot at the absolute moment
// avail_min frames are ready; ALSA cannot link ioplug streams, so
// snd_pcm_link on this card fails with -ENOSYS.

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

constexpr unsigned int MIN_RATE = 8000;
constexpr unsigned int MAX_RATE = 192000;
constexpr unsigned int CHANNELS = 2;
constexpr unsigned int FRAME_BYTES = CHANNELS * 2;
constexpr int64_t NANOSECONDS = 1000000000;
constexpr long WAV_HEADER_BYTES = 44;

enum class Fault { NONE, XRUN, SUSPEND, DISAPPEAR };
enum class FaultStreams { PLAYBACK, CAPTURE, BOTH };

struct TestCard {
    snd_pcm_ioplug_t io;
    int timerFd = -1;
    unsigned int onlyRate = 0;
    double sineHz = 0.0;
    double amplitude = 0.5;
    FILE* wav = nullptr;
    uint64_t wavDataBytes = 0;
    Fault fault = Fault::NONE;
    FaultStreams faultStreams = FaultStreams::PLAYBACK;
    uint64_t faultAfterPeriods = 0;
    uint64_t faultOpens = 0;  // 0: every open
    uint64_t refuseOpens = 0;
    bool faultInjected = false;
    bool gone = false;  // disappeared: nothing but close works any more
    snd_pcm_uframes_t boundary = 0;
    snd_pcm_uframes_t availMin = 1;
    // The clock drives the position only while running; otherwise it stays
    // at frozenPosition.
    bool running = false;
    timespec startTime{};
    uint64_t startPosition = 0;
    uint64_t frozenPosition = 0;
    uint64_t framesBeforeThisRun = 0;
};

TestCard* cardOf(snd_pcm_ioplug_t* io) { return static_cast<TestCard*>(io->private_data); }

int64_t nanosecondsOf(const timespec& time) { return time.tv_sec * NANOSECONDS + time.tv_nsec; }

int64_t now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return nanosecondsOf(time);
}

// Frames elapsed since the stream started, from the clock alone.
uint64_t elapsedFrames(const TestCard* card) {
    int64_t nanoseconds = now() - nanosecondsOf(card->startTime);
    if (nanoseconds < 0) return 0;
    uint64_t seconds = uint64_t(nanoseconds / NANOSECONDS);
    uint64_t rest = uint64_t(nanoseconds % NANOSECONDS);
    return seconds * card->io.rate + rest * card->io.rate / NANOSECONDS;
}

uint64_t hardwarePosition(const TestCard* card) {
    return card->running ? card->startPosition + elapsedFrames(card) : card->frozenPosition;
}

bool isPlayback(const TestCard* card) { return card->io.stream == SND_PCM_STREAM_PLAYBACK; }

// Frames the application may transfer now, as ALSA counts them.
int64_t availableFrames(const TestCard* card, uint64_t hardware) {
    int64_t appl = int64_t(card->io.appl_ptr);
    if (isPlayback(card)) return int64_t(hardware) + int64_t(card->io.buffer_size) - appl;
    return int64_t(hardware) - appl;
}

void setTimer(TestCard* card, int64_t at) {
    itimerspec schedule{};
    // A zero value would disarm the timer: the earliest moment is 1 ns.
    if (at <= 0) at = 1;
    schedule.it_value.tv_sec = at / NANOSECONDS;
    schedule.it_value.tv_nsec = at % NANOSECONDS;
    timerfd_settime(card->timerFd, TFD_TIMER_ABSTIME, &schedule, nullptr);
}

void disarmTimer(TestCard* card) {
    itimerspec schedule{};
    timerfd_settime(card->timerFd, 0, &schedule, nullptr);
}

bool inErrorState(const TestCard* card) {
    return card->gone || card->io.state == SND_PCM_STATE_XRUN || card->io.state == SND_PCM_STATE_SUSPENDED;
}

// Arms the timer for the moment avail_min frames are ready: at once when
// they already are (or an error waits to be reported), never while the
// position cannot move.
void armTimer(TestCard* card) {
    if (inErrorState(card)) return setTimer(card, 1);
    int64_t missing = int64_t(card->availMin) - availableFrames(card, hardwarePosition(card));
    if (missing <= 0) return setTimer(card, 1);
    if (!card->running || card->io.rate == 0) return disarmTimer(card);
    uint64_t frames = hardwarePosition(card) - card->startPosition + uint64_t(missing);
    int64_t offset = int64_t(frames / card->io.rate) * NANOSECONDS +
                     int64_t((frames % card->io.rate) * NANOSECONDS + card->io.rate - 1) / card->io.rate;
    setTimer(card, nanosecondsOf(card->startTime) + offset);
}

void putLittleEndian(unsigned char* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = (unsigned char)(value >> (8 * i));
}

void writeWavHeader(TestCard* card) {
    unsigned char header[WAV_HEADER_BYTES] = {};
    uint32_t rate = card->io.rate;
    std::memcpy(header, "RIFF", 4);
    putLittleEndian(header + 4, uint32_t(36 + card->wavDataBytes), 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    putLittleEndian(header + 16, 16, 4);
    putLittleEndian(header + 20, 1, 2);
    putLittleEndian(header + 22, CHANNELS, 2);
    putLittleEndian(header + 24, rate, 4);
    putLittleEndian(header + 28, rate * FRAME_BYTES, 4);
    putLittleEndian(header + 32, FRAME_BYTES, 2);
    putLittleEndian(header + 34, 16, 2);
    std::memcpy(header + 36, "data", 4);
    putLittleEndian(header + 40, uint32_t(card->wavDataBytes), 4);
    std::fseek(card->wav, 0, SEEK_SET);
    std::fwrite(header, 1, sizeof header, card->wav);
    std::fseek(card->wav, 0, SEEK_END);
}

const int16_t* sampleAt(const snd_pcm_channel_area_t& area, snd_pcm_uframes_t frame) {
    auto* bytes = static_cast<const unsigned char*>(area.addr);
    return reinterpret_cast<const int16_t*>(bytes + (area.first + frame * area.step) / 8);
}

int16_t* sampleAt(const snd_pcm_channel_area_t& area, snd_pcm_uframes_t frame, int) {
    auto* bytes = static_cast<unsigned char*>(area.addr);
    return reinterpret_cast<int16_t*>(bytes + (area.first + frame * area.step) / 8);
}

void recordPlayed(TestCard* card, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                  snd_pcm_uframes_t size) {
    if (card->wav == nullptr) return;
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        unsigned char frame[FRAME_BYTES];
        for (unsigned int channel = 0; channel < CHANNELS; ++channel) {
            putLittleEndian(frame + 2 * channel, uint16_t(*sampleAt(areas[channel], offset + i)), 2);
        }
        std::fwrite(frame, 1, sizeof frame, card->wav);
    }
    card->wavDataBytes += size * FRAME_BYTES;
}

void fillCaptured(TestCard* card, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                  snd_pcm_uframes_t size) {
    // The sine's phase follows the stream position, so a test can predict
    // every captured frame.
    uint64_t position = card->io.appl_ptr;
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
        int16_t value = 0;
        if (card->sineHz > 0.0) {
            double phase = 2.0 * M_PI * card->sineHz * double(position + i) / double(card->io.rate);
            value = int16_t(std::lround(card->amplitude * 32767.0 * std::sin(phase)));
        }
        for (unsigned int channel = 0; channel < CHANNELS; ++channel) {
            *sampleAt(areas[channel], offset + i, 0) = value;
        }
    }
}

void stopClock(TestCard* card) {
    if (!card->running) return;
    card->frozenPosition = hardwarePosition(card);
    card->framesBeforeThisRun += card->frozenPosition - card->startPosition;
    card->running = false;
}

void startClock(TestCard* card, uint64_t position) {
    clock_gettime(CLOCK_MONOTONIC, &card->startTime);
    card->startPosition = position;
    card->running = true;
}

bool faultsThisStream(const TestCard* card) {
    if (card->faultStreams == FaultStreams::BOTH) return true;
    return isPlayback(card) == (card->faultStreams == FaultStreams::PLAYBACK);
}

bool faultIsDue(const TestCard* card, uint64_t hardware) {
    if (card->fault == Fault::NONE || card->faultInjected || !faultsThisStream(card)) return false;
    uint64_t moved = card->framesBeforeThisRun + (hardware - card->startPosition);
    return moved >= card->faultAfterPeriods * card->io.period_size;
}

// A real xrun: the clock has passed what the application supplied (playback)
// or left room for (capture).
bool clockOverranApplication(const TestCard* card, uint64_t hardware) {
    uint64_t appl = card->io.appl_ptr;
    if (isPlayback(card)) return hardware > appl;
    return hardware > appl + card->io.buffer_size;
}

// The device is unplugged: the position stops, poll keeps waking with an
// error and the state says why. ALSA turns a negative pointer into an xrun,
// so the loss, like a suspend, is announced through the state.
snd_pcm_sframes_t disappear(TestCard* card) {
    card->gone = true;
    stopClock(card);
    setTimer(card, 1);
    snd_pcm_ioplug_set_state(&card->io, SND_PCM_STATE_DISCONNECTED);
    return snd_pcm_sframes_t(card->frozenPosition % card->boundary);
}

// ---- callbacks ----

int cardStart(snd_pcm_ioplug_t* io) {
    TestCard* card = cardOf(io);
    if (card->gone) return -ENODEV;
    startClock(card, io->hw_ptr);
    armTimer(card);
    return 0;
}

int cardStop(snd_pcm_ioplug_t* io) {
    TestCard* card = cardOf(io);
    if (card->gone) return -ENODEV;
    stopClock(card);
    disarmTimer(card);
    return 0;
}

snd_pcm_sframes_t cardPointer(snd_pcm_ioplug_t* io) {
    TestCard* card = cardOf(io);
    if (card->gone) return disappear(card);
    if (!card->running) return snd_pcm_sframes_t(card->frozenPosition % card->boundary);
    uint64_t hardware = hardwarePosition(card);
    if (faultIsDue(card, hardware)) {
        card->faultInjected = true;
        if (card->fault == Fault::DISAPPEAR) return disappear(card);
        stopClock(card);
        setTimer(card, 1);
        if (card->fault == Fault::SUSPEND) {
            // ALSA turns any negative pointer into an xrun; a suspend has to
            // be announced through the state.
            snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
            return snd_pcm_sframes_t(card->frozenPosition % card->boundary);
        }
        return -EPIPE;
    }
    if (clockOverranApplication(card, hardware)) {
        stopClock(card);
        setTimer(card, 1);
        return -EPIPE;
    }
    return snd_pcm_sframes_t(hardware % card->boundary);
}

snd_pcm_sframes_t cardTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                               snd_pcm_uframes_t size) {
    TestCard* card = cardOf(io);
    if (card->gone) return -ENODEV;
    if (io->state == SND_PCM_STATE_SUSPENDED) return -ESTRPIPE;
    if (isPlayback(card)) recordPlayed(card, areas, offset, size);
    else fillCaptured(card, areas, offset, size);
    return snd_pcm_sframes_t(size);
}

int cardPrepare(snd_pcm_ioplug_t* io) {
    TestCard* card = cardOf(io);
    if (card->gone) return -ENODEV;
    card->running = false;
    card->frozenPosition = 0;
    disarmTimer(card);
    return 0;
}

int cardResume(snd_pcm_ioplug_t* io) {
    TestCard* card = cardOf(io);
    if (card->gone) return -ENODEV;
    if (io->state != SND_PCM_STATE_SUSPENDED) return 0;
    // ALSA leaves the state alone on resume: the card itself runs again, from
    // where it stopped.
    startClock(card, card->frozenPosition);
    snd_pcm_ioplug_set_state(io, SND_PCM_STATE_RUNNING);
    armTimer(card);
    return 0;
}

int cardSwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
    TestCard* card = cardOf(io);
    if (card->gone) return -ENODEV;
    snd_pcm_uframes_t value = 0;
    if (snd_pcm_sw_params_get_boundary(params, &value) == 0 && value > 0) card->boundary = value;
    if (snd_pcm_sw_params_get_avail_min(params, &value) == 0 && value > 0) card->availMin = value;
    return 0;
}

int cardHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
    TestCard* card = cardOf(io);
    if (card->gone) return -ENODEV;
    if (card->boundary == 0) card->boundary = io->buffer_size;
    return 0;
}

int cardPollDescriptorsCount(snd_pcm_ioplug_t*) { return 1; }

int cardPollDescriptors(snd_pcm_ioplug_t* io, pollfd* descriptors, unsigned int space) {
    TestCard* card = cardOf(io);
    if (space < 1) return -EINVAL;
    armTimer(card);
    descriptors[0].fd = card->timerFd;
    descriptors[0].events = POLLIN;
    descriptors[0].revents = 0;
    return 1;
}

int cardPollRevents(snd_pcm_ioplug_t* io, pollfd* descriptors, unsigned int count, unsigned short* revents) {
    TestCard* card = cardOf(io);
    *revents = 0;
    if (count < 1 || (descriptors[0].revents & POLLIN) == 0) return 0;
    uint64_t expirations = 0;
    while (read(card->timerFd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    if (inErrorState(card)) {
        *revents = POLLERR;
    } else if (availableFrames(card, hardwarePosition(card)) >= int64_t(card->availMin)) {
        *revents = isPlayback(card) ? POLLOUT : POLLIN;
    }
    armTimer(card);
    return 0;
}

void releaseCard(TestCard* card) {
    if (card->wav != nullptr) {
        writeWavHeader(card);
        std::fclose(card->wav);
    }
    if (card->timerFd >= 0) close(card->timerFd);
    delete card;
}

// Counts one more open under `key`: the PCM's name, or the PCM's name and a
// stream, qualified by the configuration file so each test starts from zero.
uint64_t countOpen(const char* name, const char* stream) {
    static std::mutex lock;
    static std::map<std::string, uint64_t> opens;
    const char* configuration = std::getenv("ALSA_CONFIG_PATH");
    std::string key = std::string(configuration != nullptr ? configuration : "") + "\n" +
                      (name != nullptr ? name : "") + "\n" + stream;
    std::lock_guard<std::mutex> guard(lock);
    return ++opens[key];
}

// A busy device refuses whichever stream is opened; the opens granted are
// counted per stream, so fault_opens means the same for both.
int countOpens(TestCard* card, const char* name, snd_pcm_stream_t stream) {
    if (countOpen(name, "") <= card->refuseOpens) return -EBUSY;
    uint64_t granted = countOpen(name, stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture");
    if (card->faultOpens != 0 && granted > card->faultOpens) card->fault = Fault::NONE;
    return 0;
}

int cardClose(snd_pcm_ioplug_t* io) {
    releaseCard(cardOf(io));
    return 0;
}

const snd_pcm_ioplug_callback_t CARD_CALLBACKS = {
    .start = cardStart,
    .stop = cardStop,
    .pointer = cardPointer,
    .transfer = cardTransfer,
    .close = cardClose,
    .hw_params = cardHwParams,
    .hw_free = nullptr,
    .sw_params = cardSwParams,
    .prepare = cardPrepare,
    .drain = nullptr,
    .pause = nullptr,
    .resume = cardResume,
    .poll_descriptors_count = cardPollDescriptorsCount,
    .poll_descriptors = cardPollDescriptors,
    .poll_revents = cardPollRevents,
    .dump = nullptr,
    .delay = nullptr,
    .query_chmaps = nullptr,
    .get_chmap = nullptr,
    .set_chmap = nullptr,
};

// ---- configuration ----

int readNumber(snd_config_t* node, const char* id, double* value) {
    if (snd_config_get_ireal(node, value) < 0) {
        SNDERR("%s must be a number", id);
        return -EINVAL;
    }
    return 0;
}

int readText(snd_config_t* node, const char* id, const char** value) {
    if (snd_config_get_string(node, value) < 0) {
        SNDERR("%s must be a string", id);
        return -EINVAL;
    }
    return 0;
}

int applyField(TestCard* card, snd_config_t* node, const char* id, const char** recordPath) {
    double number = 0.0;
    const char* text = nullptr;
    if (std::strcmp(id, "rate") == 0) {
        if (readNumber(node, id, &number) < 0 || number < MIN_RATE || number > MAX_RATE) return -EINVAL;
        card->onlyRate = (unsigned int)number;
    } else if (std::strcmp(id, "sine") == 0) {
        if (readNumber(node, id, &number) < 0 || number < 0.0) return -EINVAL;
        card->sineHz = number;
    } else if (std::strcmp(id, "amplitude") == 0) {
        if (readNumber(node, id, &number) < 0 || number < 0.0 || number > 1.0) return -EINVAL;
        card->amplitude = number;
    } else if (std::strcmp(id, "fault_after_periods") == 0) {
        if (readNumber(node, id, &number) < 0 || number < 0.0) return -EINVAL;
        card->faultAfterPeriods = uint64_t(number);
    } else if (std::strcmp(id, "fault_opens") == 0) {
        if (readNumber(node, id, &number) < 0 || number < 0.0) return -EINVAL;
        card->faultOpens = uint64_t(number);
    } else if (std::strcmp(id, "refuse_opens") == 0) {
        if (readNumber(node, id, &number) < 0 || number < 0.0) return -EINVAL;
        card->refuseOpens = uint64_t(number);
    } else if (std::strcmp(id, "record") == 0) {
        if (readText(node, id, recordPath) < 0) return -EINVAL;
    } else if (std::strcmp(id, "fault") == 0) {
        if (readText(node, id, &text) < 0) return -EINVAL;
        if (std::strcmp(text, "xrun") == 0) {
            card->fault = Fault::XRUN;
        } else if (std::strcmp(text, "suspend") == 0) {
            card->fault = Fault::SUSPEND;
        } else if (std::strcmp(text, "disappear") == 0) {
            card->fault = Fault::DISAPPEAR;
        } else if (std::strcmp(text, "none") != 0) {
            SNDERR("unknown fault %s", text);
            return -EINVAL;
        }
    } else if (std::strcmp(id, "fault_stream") == 0) {
        if (readText(node, id, &text) < 0) return -EINVAL;
        if (std::strcmp(text, "playback") == 0) {
            card->faultStreams = FaultStreams::PLAYBACK;
        } else if (std::strcmp(text, "capture") == 0) {
            card->faultStreams = FaultStreams::CAPTURE;
        } else if (std::strcmp(text, "both") == 0) {
            card->faultStreams = FaultStreams::BOTH;
        } else {
            SNDERR("unknown fault_stream %s", text);
            return -EINVAL;
        }
    } else {
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    return 0;
}

int parseConfiguration(TestCard* card, snd_config_t* conf, const char** recordPath) {
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* node = snd_config_iterator_entry(i);
        const char* id = nullptr;
        if (snd_config_get_id(node, &id) < 0) continue;
        if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0) continue;
        int err = applyField(card, node, id, recordPath);
        if (err < 0) return err;
    }
    return 0;
}

int setConstraints(TestCard* card) {
    static const unsigned int accessList[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formatList[] = {SND_PCM_FORMAT_S16_LE};
    snd_pcm_ioplug_t* io = &card->io;
    unsigned int lowRate = card->onlyRate != 0 ? card->onlyRate : MIN_RATE;
    unsigned int highRate = card->onlyRate != 0 ? card->onlyRate : MAX_RATE;
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, accessList);
    if (err >= 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formatList);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, CHANNELS, CHANNELS);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, lowRate, highRate);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 16 * FRAME_BYTES, 1 << 20);
    if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
    return err;
}

int openRecording(TestCard* card, const char* recordPath, snd_pcm_stream_t stream) {
    if (recordPath == nullptr || stream != SND_PCM_STREAM_PLAYBACK) return 0;
    card->wav = std::fopen(recordPath, "wb");
    if (card->wav == nullptr) {
        SNDERR("cannot create %s: %s", recordPath, std::strerror(errno));
        return -errno;
    }
    writeWavHeader(card);
    return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(tamberlo_test) {
    (void)root;
    auto* card = new (std::nothrow) TestCard{};
    if (card == nullptr) return -ENOMEM;
    const char* recordPath = nullptr;
    int err = parseConfiguration(card, conf, &recordPath);
    if (err >= 0) err = countOpens(card, name, stream);
    if (err >= 0) err = openRecording(card, recordPath, stream);
    if (err >= 0) {
        card->timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (card->timerFd < 0) err = -errno;
    }
    if (err < 0) {
        releaseCard(card);
        return err;
    }
    card->io.version = SND_PCM_IOPLUG_VERSION;
    card->io.name = "Tamberlo test sound card";
    card->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    card->io.poll_fd = card->timerFd;
    card->io.poll_events = POLLIN;
    card->io.mmap_rw = 0;
    card->io.callback = &CARD_CALLBACKS;
    card->io.private_data = card;
    err = snd_pcm_ioplug_create(&card->io, name, stream, mode);
    if (err < 0) {
        releaseCard(card);
        return err;
    }
    err = setConstraints(card);
    if (err < 0) {
        snd_pcm_ioplug_delete(&card->io);
        return err;
    }
    *pcmp = card->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(tamberlo_test)

}  // extern "C"
