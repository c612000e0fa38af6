#include "audio/AudioIO.h"

#include "audio/ClockDevice.h"
#include "audio/JackDevice.h"
#include "support/RealtimeLog.h"
#include "audio/WavRecorder.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unistd.h>

namespace {

constexpr snd_pcm_format_t SAMPLE_FORMAT = SND_PCM_FORMAT_S16_LE;
constexpr int32_t SAMPLE_BYTES = 2;
constexpr float FROM_SAMPLE = 32767.0f;
constexpr double TO_SAMPLE = 32767.0;
// The streams never start by themselves: they are started explicitly.
constexpr snd_pcm_uframes_t START_THRESHOLD_NEVER = 2147483647;
constexpr int CAPTURE_WAIT_MILLISECONDS = 1000;
constexpr int RESUME_TRIES = 10;
// A device that fails again right after every recovery is not recovering.
constexpr int RECOVERIES_PER_TRANSFER = 8;
constexpr int32_t MAX_CHANNELS = 64;
constexpr int32_t MAX_BUFFER_FRAMES = 1 << 22;
constexpr int32_t MAX_SAMPLE_RATE = 1000000;
constexpr int32_t RECORDING_RING_PERIODS = 8;
// ALSA may resample for a device that lacks the rate asked for.
constexpr int RESAMPLE = 1;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};
struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t* params) const { snd_pcm_sw_params_free(params); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;
using SwParams = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;

int32_t periodFrames(const AudioIO* audio) { return audio->bufferFrames / 2; }

int32_t periodSamples(const AudioIO* audio) { return periodFrames(audio) * audio->channels; }

bool isClockName(std::string_view name) { return name == AUDIOIO_CLOCK_DEVICE; }

// Clips a sample to [-1, 1]; NaN becomes 0.
float clipped(float value) {
    if (std::isnan(value)) return 0.0f;
    return std::clamp(value, -1.0f, 1.0f);
}

// Keeps the reason of a failed open or a loss for AudioIO_failure; the
// console line of the failing step is printed besides.
__attribute__((format(printf, 2, 3))) void noteFailure(AudioIO* audio, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(audio->failure, sizeof audio->failure, format, arguments);
    va_end(arguments);
}

// ---- ALSA stream set-up ----

int ALSA_setupStream(AudioIO* audio, snd_pcm_t* handle, snd_pcm_hw_params_t* params, const char* label) {
    const int32_t channels = audio->channels;
    const int32_t rate = audio->sampleRate;
    int err = snd_pcm_hw_params_any(handle, params);
    if (err < 0) {
        RealtimeLog_print("ALSA_setupDevice (%s): Broken configuration for %s PCM: no configurations available\n", label,
                    snd_strerror(err));
        noteFailure(audio, "no configuration available: %s", snd_strerror(err));
        return err;
    }
    err = snd_pcm_hw_params_set_rate_resample(handle, params, unsigned(RESAMPLE));
    if (err < 0) {
        RealtimeLog_print("ALSA_setupDevice (%s): Resample setup failed (val %i) : %s\n", label, RESAMPLE, snd_strerror(err));
        noteFailure(audio, "resampling refused: %s", snd_strerror(err));
        return err;
    }
    err = snd_pcm_hw_params_set_access(handle, params, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err < 0) {
        RealtimeLog_print("ALSA_setupDevice (%s): Access type not available for %s\n", label, snd_strerror(err));
        noteFailure(audio, "interleaved access refused: %s", snd_strerror(err));
        return err;
    }
    err = snd_pcm_hw_params_set_format(handle, params, SAMPLE_FORMAT);
    if (err < 0) {
        RealtimeLog_print("ALSA_setupDevice (%s): Sample format not available: %s\n", label, snd_strerror(err));
        noteFailure(audio, "16-bit samples refused: %s", snd_strerror(err));
        return err;
    }
    err = snd_pcm_hw_params_set_channels(handle, params, unsigned(channels));
    if (err < 0) {
        RealtimeLog_print("ALSA_setupDevice (%s): Channels count (%i) not available: %s\n", label, channels,
                    snd_strerror(err));
        noteFailure(audio, "%d channels refused: %s", channels, snd_strerror(err));
        return err;
    }
    unsigned int granted = unsigned(rate);
    err = snd_pcm_hw_params_set_rate_near(handle, params, &granted, nullptr);
    if (err < 0) {
        RealtimeLog_print("ALSA_setupDevice (%s): Rate %iHz not available %s\n", label, rate, snd_strerror(err));
        noteFailure(audio, "%d Hz refused: %s", rate, snd_strerror(err));
        return err;
    }
    if (granted != unsigned(rate)) {
        RealtimeLog_print("ALSA_setupDevice (%s): Rate doesn't match (requested %iHz, get %iHz)\n", label, rate,
                    int(granted));
        noteFailure(audio, "%d Hz refused (the device offers %u Hz)", rate, granted);
        return -EINVAL;
    }
    return 0;
}

// The sizes granted are not read back: the module works with the requested
// buffer and period.
int ALSA_setupBuffers(AudioIO* audio, snd_pcm_t* handle, snd_pcm_hw_params_t* params, const char* label) {
    const int32_t bufferFrames = audio->bufferFrames;
    snd_pcm_uframes_t size = snd_pcm_uframes_t(bufferFrames);
    int err = snd_pcm_hw_params_set_buffer_size_near(handle, params, &size);
    if (err < 0) {
        RealtimeLog_print("ALSA_setupDevice (%s): Unable to set buffer size %li: %s\n", label, long(bufferFrames),
                    snd_strerror(err));
        noteFailure(audio, "a buffer of %d frames refused: %s", bufferFrames, snd_strerror(err));
        return err;
    }
    snd_pcm_uframes_t period = snd_pcm_uframes_t(bufferFrames / 2);
    err = snd_pcm_hw_params_set_period_size_near(handle, params, &period, nullptr);
    if (err < 0) {
        RealtimeLog_print("ALSA_setupDevice (%s): Unable to set period size %li: %s\n", label, long(bufferFrames / 2),
                    snd_strerror(err));
        noteFailure(audio, "a period of %d frames refused: %s", bufferFrames / 2, snd_strerror(err));
        return err;
    }
    return 0;
}

int setTransferAlign(snd_pcm_t* handle, snd_pcm_sw_params_t* params) {
    // Obsolete in current ALSA (it accepts and ignores the value); still set
    // for the older libraries that honour it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return snd_pcm_sw_params_set_xfer_align(handle, params, 1);
#pragma GCC diagnostic pop
}

int ALSA_setupSoftware(AudioIO* audio, snd_pcm_t* handle, snd_pcm_hw_params_t* hwParams, const char* label) {
    int err = snd_pcm_hw_params(handle, hwParams);
    if (err < 0) {
        RealtimeLog_print("ALSA_setupSoftware (%s): Unable to set hw params: %s\n", label, snd_strerror(err));
        noteFailure(audio, "hardware settings refused: %s", snd_strerror(err));
        return err;
    }
    snd_pcm_sw_params_t* rawSwParams = nullptr;
    if (snd_pcm_sw_params_malloc(&rawSwParams) < 0) {
        RealtimeLog_print("ALSA_setupSoftware (%s): out of memory\n", label);
        noteFailure(audio, "out of memory");
        return -ENOMEM;
    }
    SwParams swParams(rawSwParams);
    err = snd_pcm_sw_params_current(handle, rawSwParams);
    if (err < 0) {
        RealtimeLog_print("ALSA_setupSoftware (%s): Unable to determine current swparams: %s\n", label, snd_strerror(err));
    } else if ((err = snd_pcm_sw_params_set_start_threshold(handle, rawSwParams, START_THRESHOLD_NEVER)) < 0) {
        RealtimeLog_print("ALSA_setupSoftware (%s): Unable to set start threshold mode: %s\n", label, snd_strerror(err));
    } else {
        snd_pcm_uframes_t period = 0;
        snd_pcm_hw_params_get_period_size(hwParams, &period, nullptr);
        if ((err = snd_pcm_sw_params_set_avail_min(handle, rawSwParams, period)) < 0) {
            RealtimeLog_print("ALSA_setupSoftware (%s): Unable to set avail min: %s\n", label, snd_strerror(err));
        } else if ((err = setTransferAlign(handle, rawSwParams)) < 0) {
            RealtimeLog_print("ALSA_setupSoftware (%s): Unable to set transfer align: %s\n", label, snd_strerror(err));
        } else if ((err = snd_pcm_sw_params(handle, rawSwParams)) < 0) {
            RealtimeLog_print("ALSA_setupSoftware (%s): Unable to set sw params: %s\n", label, snd_strerror(err));
        }
    }
    if (err < 0) noteFailure(audio, "software settings refused: %s", snd_strerror(err));
    return err < 0 ? err : 0;
}

// Opens and configures one stream. The handle is filled as soon as the
// stream is open, so that a failed open can close it.
int ALSA_setupDevice(AudioIO* audio, snd_pcm_t** handle, snd_pcm_stream_t stream, const char* label) {
    snd_pcm_hw_params_t* rawParams = nullptr;
    if (snd_pcm_hw_params_malloc(&rawParams) < 0) {
        RealtimeLog_print("ALSA_setupDevice (%s): out of memory\n", label);
        noteFailure(audio, "out of memory");
        return -ENOMEM;
    }
    HwParams params(rawParams);
    int err = snd_pcm_open(handle, audio->deviceName, stream, audio->blocking ? 0 : SND_PCM_NONBLOCK);
    if (err < 0) {
        *handle = nullptr;
        RealtimeLog_print("ALSA_setupDevice (%s): open error: %s\n", label, snd_strerror(err));
        noteFailure(audio, "%s", snd_strerror(err));
        return err;
    }
    err = ALSA_setupStream(audio, *handle, rawParams, label);
    if (err < 0) return err;
    err = ALSA_setupBuffers(audio, *handle, rawParams, label);
    if (err < 0) return err;
    return ALSA_setupSoftware(audio, *handle, rawParams, label);
}

// ---- running the pair ----

// Prepares or resumes a stream after an under-run, over-run or suspend; it
// does not start it.
int xrun_recovery(snd_pcm_t* handle, int err) {
    if (err == -EPIPE) {
        RealtimeLog_print("%s\n", "under-run");
        err = snd_pcm_prepare(handle);
        if (err < 0) RealtimeLog_print("Can't recovery from underrun, prepare failed: %s\n", snd_strerror(err));
        RealtimeLog_print("%s\n", "recovered");
        return 0;
    }
    if (err == -ESTRPIPE) {
        for (int tries = 1; (err = snd_pcm_resume(handle)) == -EAGAIN && tries < RESUME_TRIES; ++tries) sleep(1);
        if (err < 0) {
            err = snd_pcm_prepare(handle);
            if (err < 0) RealtimeLog_print("Can't recovery from suspend, prepare failed: %s\n", snd_strerror(err));
        }
        return 0;
    }
    return err;
}

// Writes frames to a stream that cannot under-run (prepared, not started).
int writeWithoutRecovery(snd_pcm_t* handle, const int16_t* frames, int32_t count, int32_t channels) {
    while (count > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(handle, frames, snd_pcm_uframes_t(count));
        if (n == -EAGAIN) continue;
        if (n < 0) return int(n);
        frames += n * channels;
        count -= int32_t(n);
    }
    return 0;
}

// Fills the whole device buffer (two periods) with silence, so playback
// runs one to two periods behind capture.
int primePlayback(AudioIO* audio) {
    for (int period = 0; period < 2; ++period) {
        int err = writeWithoutRecovery(audio->playback, audio->silence, periodFrames(audio), audio->channels);
        if (err < 0) return err;
    }
    return 0;
}

// Capture first; playback with it when linked, else on its own right after.
int startStreams(AudioIO* audio) {
    int err = snd_pcm_start(audio->capture);
    if (err >= 0 && snd_pcm_state(audio->playback) == SND_PCM_STATE_PREPARED) err = snd_pcm_start(audio->playback);
    if (err < 0) {
        RealtimeLog_print("Got error: %s\n", snd_strerror(err));
        return err;
    }
    return 0;
}

int prepareIfStopped(snd_pcm_t* handle) {
    if (snd_pcm_state(handle) == SND_PCM_STATE_PREPARED) return 0;
    snd_pcm_drop(handle);
    int err = snd_pcm_prepare(handle);
    if (err < 0) RealtimeLog_print("Prepare error: %s\n", snd_strerror(err));
    return err;
}

// After a recovery has left a stream prepared, the pair starts again as at
// open: the other stream is stopped too, playback is primed with two periods
// of silence and both start from the same moment, which restores the
// latency and keeps capture pacing the loop.
int restartStreams(AudioIO* audio) {
    if (snd_pcm_state(audio->capture) == SND_PCM_STATE_RUNNING &&
        snd_pcm_state(audio->playback) == SND_PCM_STATE_RUNNING) {
        return 0;
    }
    int err = prepareIfStopped(audio->capture);
    if (err >= 0) err = prepareIfStopped(audio->playback);
    if (err < 0) return err;
    err = primePlayback(audio);
    if (err < 0) {
        RealtimeLog_print("%s\n", "write error");
        return err;
    }
    return startStreams(audio);
}

int recover(AudioIO* audio, snd_pcm_t* handle, int err) {
    err = xrun_recovery(handle, err);
    if (err >= 0) err = restartStreams(audio);
    if (err >= 0) audio->xrunsRecovered.fetch_add(1, std::memory_order_relaxed);
    return err;
}

// Under-runs, over-runs and suspends are mended in place; any other error
// (the device is gone) and a stream that keeps failing right after every
// recovery are not, and make the device lost.
bool isRecoverable(int err) { return err == -EPIPE || err == -ESTRPIPE; }

int recoverTransfer(AudioIO* audio, snd_pcm_t* handle, int err, int* recoveries, const char* line) {
    if (!isRecoverable(err) || ++*recoveries > RECOVERIES_PER_TRANSFER) return err;
    RealtimeLog_print("%s\n", line);
    return recover(audio, handle, err);
}

// The frames read, or the error no recovery could mend.
snd_pcm_sframes_t ALSA_readBuffer(AudioIO* audio, int16_t* position, snd_pcm_uframes_t wanted) {
    snd_pcm_sframes_t total = 0;
    int recoveries = 0;
    while (wanted > 0) {
        snd_pcm_sframes_t n = snd_pcm_readi(audio->capture, position, wanted);
        if (n == 0) break;
        if (n < 0) {
            int err = recoverTransfer(audio, audio->capture, int(n), &recoveries, "blocking read recovery...");
            if (err < 0) return err;
            continue;
        }
        position += n * audio->channels;
        wanted -= snd_pcm_uframes_t(n);
        total += n;
    }
    return total;
}

// 0, or the error no recovery could mend; `written` counts the frames the
// device accepted either way.
int ALSA_writeBuffer(AudioIO* audio, const int16_t* frames, int32_t count, int32_t* written) {
    int recoveries = 0;
    *written = 0;
    while (count > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(audio->playback, frames, snd_pcm_uframes_t(count));
        if (n == -EAGAIN) continue;
        if (n < 0) {
            int err = recoverTransfer(audio, audio->playback, int(n), &recoveries, "write recovery...");
            if (err < 0) return err;
            continue;
        }
        frames += n * audio->channels;
        count -= int32_t(n);
        *written += int32_t(n);
    }
    return 0;
}

// Said once: from here on the device answers nothing until it is closed.
int markLost(AudioIO* audio, int err) {
    audio->lost = 1;
    if (isRecoverable(err)) {
        noteFailure(audio, "still failing after %d recoveries: %s", RECOVERIES_PER_TRANSFER, snd_strerror(err));
    } else {
        noteFailure(audio, "%s", snd_strerror(err));
    }
    RealtimeLog_print("Audio device %s lost: %s\n", audio->deviceName, audio->failure);
    return AUDIOIO_DEVICE_LOST;
}

void closeStream(snd_pcm_t** handle) {
    if (*handle == nullptr) return;
    // A running stream cannot release its hardware set-up: stop it first.
    snd_pcm_drop(*handle);
    snd_pcm_hw_free(*handle);
    snd_pcm_close(*handle);
    *handle = nullptr;
}

void closeDevice(AudioIO* audio) {
    closeStream(&audio->playback);
    closeStream(&audio->capture);
    audio->linked = 0;
    if (audio->jack != nullptr) JackDevice_close(audio->jack);
    audio->calledBack = 0;
    if (audio->clock != nullptr) {
        ClockDevice_close(audio->clock);
        ClockDevice_destroy(audio->clock);
        audio->clock = nullptr;
    }
}

void releaseBuffers(AudioIO* audio) {
    delete[] audio->inputBuffer;
    delete[] audio->outputBuffer;
    delete[] audio->convertedBuffer;
    delete[] audio->silence;
    audio->inputBuffer = nullptr;
    audio->outputBuffer = nullptr;
    audio->convertedBuffer = nullptr;
    audio->silence = nullptr;
}

int allocateBuffers(AudioIO* audio) {
    size_t samples = size_t(audio->bufferFrames) * size_t(audio->channels);
    audio->inputBuffer = new (std::nothrow) int16_t[samples]();
    audio->outputBuffer = new (std::nothrow) int16_t[samples]();
    audio->convertedBuffer = new (std::nothrow) float[samples]();
    audio->silence = new (std::nothrow) int16_t[size_t(periodSamples(audio))]();
    if (audio->inputBuffer != nullptr && audio->outputBuffer != nullptr && audio->convertedBuffer != nullptr &&
        audio->silence != nullptr) {
        return 0;
    }
    RealtimeLog_print("%s\n", "AudioIO: out of memory");
    noteFailure(audio, "out of memory");
    releaseBuffers(audio);
    return -ENOMEM;
}

void startRecording(AudioIO* audio) {
    if (audio->recorder == nullptr) return;
    int32_t ringFrames = std::max(audio->sampleRate * WAV_RECORDER_RING_SECONDS,
                                  audio->bufferFrames * RECORDING_RING_PERIODS);
    // A recording that cannot start has said why; the device runs without it.
    WavRecorder_start(audio->recorder, audio->sampleRate, audio->channels, ringFrames);
}

void stopRecording(AudioIO* audio) {
    if (audio->recorder != nullptr) WavRecorder_stop(audio->recorder);
}

// Undoes whatever a failed open obtained, so the next open starts clean.
void releaseEverything(AudioIO* audio) {
    closeDevice(audio);
    stopRecording(audio);
    releaseBuffers(audio);
}

// Both streams are set up before the record file is touched, so an open
// the device refuses leaves the file alone; the file is ready before the
// streams start, so creating it does not eat into the primed buffer.
int openAlsa(AudioIO* audio) {
    int err = ALSA_setupDevice(audio, &audio->playback, SND_PCM_STREAM_PLAYBACK, "Playback");
    if (err < 0) return err;
    err = ALSA_setupDevice(audio, &audio->capture, SND_PCM_STREAM_CAPTURE, "Capture");
    if (err < 0) return err;
    startRecording(audio);
    err = snd_pcm_prepare(audio->playback);
    if (err < 0) {
        RealtimeLog_print("Prepare error: %s\n", snd_strerror(err));
        noteFailure(audio, "prepare failed: %s", snd_strerror(err));
        return -1;
    }
    // Plugin devices cannot be linked: their streams are then started one
    // after the other, from the same clock.
    err = snd_pcm_link(audio->capture, audio->playback);
    audio->linked = err >= 0;
    if (err < 0) RealtimeLog_print("Streams link error: %s\n", snd_strerror(err));
    if (snd_pcm_format_set_silence(SAMPLE_FORMAT, audio->silence, unsigned(periodSamples(audio))) < 0) {
        RealtimeLog_print("%s", "silence error\n");
        noteFailure(audio, "no silence for 16-bit samples");
        return -1;
    }
    err = primePlayback(audio);
    if (err < 0) {
        RealtimeLog_print("%s\n", "write error");
        noteFailure(audio, "priming failed: %s", snd_strerror(err));
        return -1;
    }
    err = startStreams(audio);
    if (err < 0) {
        noteFailure(audio, "start failed: %s", snd_strerror(err));
        return -1;
    }
    return 0;
}

// The clock starts at once, so the file is ready before it.
int openClock(AudioIO* audio) {
    audio->clock = ClockDevice_init();
    if (audio->clock == nullptr) {
        noteFailure(audio, "out of memory");
        return -1;
    }
    std::fill_n(audio->silence, periodSamples(audio), int16_t(0));
    startRecording(audio);
    if (ClockDevice_open(audio->clock, audio->sampleRate, periodFrames(audio), audio->bufferFrames) < 0) {
        noteFailure(audio, "the clock device refused the settings");
        return -1;
    }
    return 0;
}

// JACK's thread, once per server period: the loop's work, then what it
// made is clipped, played and recorded as the loop does for the others.
void jackStep(void* user, const float* input, float* output, int32_t frames) {
    auto* audio = static_cast<AudioIO*>(user);
    float* mix = audio->periodWork(audio->periodWorkUser, input, frames);
    const int32_t samples = frames * audio->channels;
    for (int32_t i = 0; i < samples; ++i) {
        const float value = clipped(mix[i]);
        mix[i] = value;
        output[i] = value;
        audio->outputBuffer[i] = int16_t(double(value) * TO_SAMPLE);
    }
    if (audio->recorder != nullptr) WavRecorder_append(audio->recorder, audio->outputBuffer, frames);
}

// JACK decides the rate. The record must start before the client is
// activated (the callback appends to it from then on), so JACK's rate is
// asked first; should JACK restart at another rate between that question
// and the open, the open fails and is tried again.
int openJack(AudioIO* audio) {
    if (audio->periodWork == nullptr) {
        noteFailure(audio, "no period work was set for JACK");
        return -1;
    }
    if (audio->jack == nullptr) {
        audio->jack = JackDevice_init();
        if (audio->jack == nullptr) {
            noteFailure(audio, "out of memory");
            return -1;
        }
        audio->jackForReaders.store(audio->jack, std::memory_order_release);
    }
    char clientName[AUDIOIO_NAME_SIZE];
    JackDevice_clientName(audio->deviceName, clientName, sizeof clientName);
    int32_t jackRate = 0;
    int32_t jackPeriod = 0;
    if (JackDevice_probe(clientName, &jackRate, &jackPeriod) == 0 && jackRate != audio->sampleRate) {
        RealtimeLog_print("JACK runs at %d Hz, not %d Hz: JACK's rate is used\n", jackRate, audio->sampleRate);
        audio->sampleRate = jackRate;
    }
    startRecording(audio);
    if (JackDevice_open(audio->jack, clientName, periodFrames(audio), audio->jackConnect, jackStep, audio,
                        audio->failure, sizeof audio->failure) != 0) {
        RealtimeLog_print("JACK device %s: %s\n", clientName, audio->failure);
        return -1;
    }
    if (JackDevice_sampleRate(audio->jack) != audio->sampleRate) {
        // JACK restarted at another rate between the probe and the open.
        noteFailure(audio, "JACK's sample rate changed while the device opened");
        RealtimeLog_print("JACK device %s: %s\n", clientName, audio->failure);
        return -1;
    }
    audio->calledBack = 1;
    return 0;
}

bool validSettings(int32_t channels, int32_t sampleRate, int32_t bufferFrames) {
    return channels >= 1 && channels <= MAX_CHANNELS && sampleRate > 0 && sampleRate <= MAX_SAMPLE_RATE &&
           bufferFrames >= 2 && bufferFrames <= MAX_BUFFER_FRAMES;
}

}  // namespace

AudioIO* AudioIO_init() {
    auto* audio = new (std::nothrow) AudioIO{};
    if (audio == nullptr) {
        RealtimeLog_print("%s\n", "AudioIO: out of memory");
        return nullptr;
    }
    std::snprintf(audio->deviceName, sizeof audio->deviceName, "%s", AUDIOIO_DEFAULT_DEVICE);
    audio->jackConnect = 1;
    return audio;
}

void AudioIO_destroy(AudioIO* audio) {
    if (audio == nullptr) return;
    if (audio->isOpen) AudioIO_close(audio);
    releaseEverything(audio);
    WavRecorder_destroy(audio->recorder);
    JackDevice_destroy(audio->jack);
    delete audio;
}

int AudioIO_setDeviceName(AudioIO* audio, const char* name) {
    if (audio->isOpen || name == nullptr || name[0] == '\0' || std::strlen(name) >= sizeof audio->deviceName) {
        return -1;
    }
    std::snprintf(audio->deviceName, sizeof audio->deviceName, "%s", name);
    return 0;
}

int AudioIO_setRecordPath(AudioIO* audio, const char* path) {
    if (audio->isOpen) return -1;
    WavRecorder_destroy(audio->recorder);
    audio->recorder = nullptr;
    if (path == nullptr || path[0] == '\0') return 0;
    audio->recorder = WavRecorder_init(path);
    return audio->recorder != nullptr ? 0 : -1;
}

const char* AudioIO_deviceName(const AudioIO* audio) { return audio->deviceName; }

void AudioIO_setJackConnect(AudioIO* audio, int connect) { audio->jackConnect = connect != 0; }

void AudioIO_setPeriodWork(AudioIO* audio, AudioIOPeriodWork work, void* user) {
    audio->periodWork = work;
    audio->periodWorkUser = user;
}

int AudioIO_open(AudioIO* audio, int32_t channels, int32_t sampleRate, int32_t bufferFrames) {
    if (audio->isOpen) {
        RealtimeLog_print("%s\n", "AudioIO_open: the device is already open");
        return -1;
    }
    audio->failure[0] = '\0';
    audio->lost = 0;
    if (!validSettings(channels, sampleRate, bufferFrames)) {
        RealtimeLog_print("AudioIO_open: invalid settings (%d channels, %d Hz, buffer of %d frames)\n", channels,
                    sampleRate, bufferFrames);
        noteFailure(audio, "invalid settings (%d channels, %d Hz, buffer of %d frames)", channels, sampleRate,
                    bufferFrames);
        return -EINVAL;
    }
    bool clock = isClockName(audio->deviceName);
    bool jack = JackDevice_isJackName(audio->deviceName);
    audio->bufferFrames = bufferFrames;
    audio->channels = channels;
    audio->sampleRate = sampleRate;
    audio->blocking = 1;
    audio->waitBeforeRead = 1;
    audio->frameBytes = channels * (clock || jack ? SAMPLE_BYTES : snd_pcm_format_width(SAMPLE_FORMAT) / 8);
    int result = allocateBuffers(audio);
    if (result == 0) result = clock ? openClock(audio) : jack ? openJack(audio) : openAlsa(audio);
    if (result < 0) {
        releaseEverything(audio);
        return result;
    }
    RealtimeLog_print("%s\n", "Audio Device I/O Enabled");
    audio->isOpen = 1;
    return 0;
}

int AudioIO_close(AudioIO* audio) {
    if (!audio->isOpen) return 0;
    RealtimeLog_print("%s\n", "AudioIO_close");
    closeDevice(audio);
    RealtimeLog_print("%s\n", "DAC closed");
    audio->isOpen = 0;
    audio->lost = 0;
    stopRecording(audio);
    releaseBuffers(audio);
    return 0;
}

int AudioIO_isOpen(const AudioIO* audio) { return audio->isOpen; }

int AudioIO_isLost(const AudioIO* audio) { return audio->isOpen && audio->lost; }

int AudioIO_isCalledBack(const AudioIO* audio) { return audio->isOpen && audio->calledBack; }

int AudioIO_checkCalledBack(AudioIO* audio) {
    if (!audio->isOpen || !audio->calledBack) return AUDIOIO_NOT_OPEN;
    if (audio->lost) return AUDIOIO_DEVICE_LOST;
    if (!JackDevice_isLost(audio->jack)) return 0;
    audio->lost = 1;
    noteFailure(audio, "%s", JackDevice_lossReason(audio->jack));
    RealtimeLog_print("Audio device %s lost: %s\n", audio->deviceName, audio->failure);
    return AUDIOIO_DEVICE_LOST;
}

int32_t AudioIO_sampleRate(const AudioIO* audio) { return audio->sampleRate; }

const char* AudioIO_failure(const AudioIO* audio) { return audio->failure; }

int AudioIO_read(AudioIO* audio) {
    if (!audio->isOpen) return AUDIOIO_NOT_OPEN;
    if (audio->lost) return AUDIOIO_DEVICE_LOST;
    int32_t frames = periodFrames(audio);
    if (audio->clock != nullptr) {
        int64_t overruns = ClockDevice_overruns(audio->clock);
        frames = ClockDevice_waitForPeriod(audio->clock);
        if (frames < 0) return markLost(audio, -ENODEV);
        if (ClockDevice_overruns(audio->clock) != overruns) audio->xrunsRecovered.fetch_add(1, std::memory_order_relaxed);
        std::fill_n(audio->inputBuffer, periodSamples(audio), int16_t(0));
        return frames;
    }
    int32_t remaining = frames;
    int16_t* position = audio->inputBuffer;
    while (remaining > 0) {
        if (audio->waitBeforeRead) {
            // A gone device wakes the wait at once with its error; an xrun is
            // left to the read, which recovers it.
            int err = snd_pcm_wait(audio->capture, CAPTURE_WAIT_MILLISECONDS);
            if (err < 0 && !isRecoverable(err)) return markLost(audio, err);
        }
        snd_pcm_sframes_t n = ALSA_readBuffer(audio, position, snd_pcm_uframes_t(remaining));
        if (n < 0) return markLost(audio, int(n));
        if (n == 0) break;
        position += n * audio->channels;
        remaining -= int32_t(n);
    }
    return frames - remaining;
}

void AudioIO_convertToFloat(AudioIO* audio) {
    if (!audio->isOpen) return;
    int32_t samples = periodSamples(audio);
    for (int32_t i = 0; i < samples; ++i) audio->convertedBuffer[i] = float(audio->inputBuffer[i]) / FROM_SAMPLE;
}

void AudioIO_convertFromFloatBuffer(AudioIO* audio, float* source) {
    if (!audio->isOpen || source == nullptr) return;
    int32_t samples = periodSamples(audio);
    for (int32_t i = 0; i < samples; ++i) {
        float value = source[i];
        if (std::isnan(value)) value = 0.0f;
        else if (value > 1.0f) value = 1.0f;
        else if (value < -1.0f) value = -1.0f;
        source[i] = value;
        audio->outputBuffer[i] = int16_t(double(value) * TO_SAMPLE);
    }
}

int AudioIO_write(AudioIO* audio, const int16_t* frames, int32_t frameCount) {
    if (!audio->isOpen || frames == nullptr) return AUDIOIO_NOT_OPEN;
    if (audio->lost) return AUDIOIO_DEVICE_LOST;
    if (frameCount <= 0) return 0;
    int32_t written = frameCount;
    int err = audio->clock != nullptr ? 0 : ALSA_writeBuffer(audio, frames, frameCount, &written);
    if (audio->recorder != nullptr) WavRecorder_append(audio->recorder, frames, written);
    return err < 0 ? markLost(audio, err) : 0;
}

float* AudioIO_convertedBuffer(const AudioIO* audio) { return audio->convertedBuffer; }

int16_t* AudioIO_outputBuffer(const AudioIO* audio) { return audio->outputBuffer; }

int32_t AudioIO_xrunsRecovered(const AudioIO* audio) {
    // The JACK device lives from its first open to AudioIO_destroy, so its
    // count is there for any thread to read once it exists.
    const JackDevice* jack = audio->jackForReaders.load(std::memory_order_acquire);
    return audio->xrunsRecovered.load(std::memory_order_relaxed) + (jack != nullptr ? JackDevice_xruns(jack) : 0);
}

int32_t AudioIO_outputLatencyFrames(const AudioIO* audio) {
    const int32_t jack = AudioIO_jackPlaybackLatency(audio);
    if (jack >= 0) return jack;
    if (!audio->isOpen || audio->clock != nullptr) return 0;
    return audio->bufferFrames;
}

int32_t AudioIO_jackPlaybackLatency(const AudioIO* audio) {
    const JackDevice* jack = audio->jackForReaders.load(std::memory_order_acquire);
    return jack != nullptr ? JackDevice_playbackLatency(jack) : -1;
}

int64_t AudioIO_periodStartMonotonicNs(const AudioIO* audio) {
    if (!audio->isOpen || audio->clock == nullptr) return -1;
    return ClockDevice_lastDueNs(audio->clock);
}
