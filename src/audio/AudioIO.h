// The server's audio device: one full-duplex device moving one period of
// interleaved 16-bit frames in each direction per cycle of the performance
// loop, and the conversions between those frames and 32-bit floats.
//
// The device is an ALSA PCM ("hw:0,0" unless AudioIO_setDeviceName says
// otherwise), opened as a playback and a capture stream, or the name "clock"
// for a device that needs no sound hardware (ClockDevice). The performance
// loop drives both the same way. When a record path is set, every frame
// written to the device is also recorded into a WAV file (WavRecorder).
//
// A device can fail in two ways. An under-run, over-run or suspend is
// recovered in place: the transfer still returns its period and the
// recovery is counted (AudioIO_xrunsRecovered). Any other failure (the
// device was unplugged, or a recovery did not take) makes the device lost:
// the transfer returns AUDIOIO_DEVICE_LOST after one line on standard
// output, and every later read and write returns AUDIOIO_DEVICE_LOST at
// once, touching nothing, until AudioIO_close. A lost device closes like
// any other and can then be opened again; DeviceRecovery decides when.
//
// The name "jack" (or "jack:CLIENT") makes the server a JACK client
// (JackDevice). That device is not read and written by the loop: JACK calls
// the period's work (AudioIO_setPeriodWork) on its own thread, and the loop
// only watches it (AudioIO_isCalledBack, AudioIO_checkCalledBack). JACK
// chooses the rate (AudioIO_sampleRate after the open); its xruns count as
// recoveries and its shutdown as a loss.
//
// Only the performance loop's thread uses a record, except
// AudioIO_xrunsRecovered, which any thread may read, and the period work,
// which JACK's thread runs.
#pragma once

#include <atomic>
#include <cstdint>

typedef struct _snd_pcm snd_pcm_t;
struct ClockDevice;
struct JackDevice;
struct WavRecorder;

// One period's work for a device that calls it: the mix for `frames`
// interleaved frames of `input`, `frames` interleaved frames the device may
// clip in place. Runs on the device's thread and must not block.
using AudioIOPeriodWork = float* (*)(void* user, const float* input, int32_t frames);

constexpr int32_t AUDIOIO_NAME_SIZE = 1024;
constexpr int32_t AUDIOIO_FAILURE_SIZE = 256;
constexpr const char* AUDIOIO_DEFAULT_DEVICE = "hw:0,0";
// The device name that selects the clock device instead of ALSA.
constexpr const char* AUDIOIO_CLOCK_DEVICE = "clock";

// Results of AudioIO_read and AudioIO_write besides frames and 0.
constexpr int AUDIOIO_NOT_OPEN = -1;     // or no frames given to write
constexpr int AUDIOIO_DEVICE_LOST = -2;  // close the device; it may be opened again

struct AudioIO {
    snd_pcm_t* playback;
    snd_pcm_t* capture;
    int blocking;
    int32_t frameBytes;
    int waitBeforeRead;
    int32_t sampleRate;
    int32_t bufferFrames;  // two periods
    int isOpen;
    int lost;                // open, but failed beyond recovery
    int32_t channels;
    int16_t* inputBuffer;    // bufferFrames x frameBytes bytes
    int16_t* outputBuffer;   // bufferFrames x frameBytes bytes
    float* convertedBuffer;  // channels x bufferFrames floats
    int16_t* silence;        // one period, for priming playback

    char deviceName[AUDIOIO_NAME_SIZE];
    int linked;              // the two ALSA streams start and stop together
    ClockDevice* clock;      // set while the clock device is open
    JackDevice* jack;        // made at the first JACK open, kept until destroy
    std::atomic<const JackDevice*> jackForReaders;  // the same, for AudioIO_xrunsRecovered
    int jackConnect;         // connect the JACK ports to the system's
    int calledBack;          // open on a device that calls the period's work
    AudioIOPeriodWork periodWork;
    void* periodWorkUser;
    WavRecorder* recorder;   // null when not recording
    std::atomic<int32_t> xrunsRecovered;
    // Why the last open failed or the device was lost, in ALSA's words where
    // it gave any; empty when neither happened since the last open.
    char failure[AUDIOIO_FAILURE_SIZE];
};

AudioIO* AudioIO_init();
void AudioIO_destroy(AudioIO* audio);

// Both take effect at the next AudioIO_open; -1 while the device is open,
// for a name too long, or when memory fails. An empty record path (or null)
// turns recording off.
int AudioIO_setDeviceName(AudioIO* audio, const char* name);
int AudioIO_setRecordPath(AudioIO* audio, const char* path);
// Whether the JACK device connects its ports to the system's playback and
// capture ports at open (1, the default) or leaves them unconnected (0).
void AudioIO_setJackConnect(AudioIO* audio, int connect);
// The work a calling device (JACK) runs each period; set before the open.
void AudioIO_setPeriodWork(AudioIO* audio, AudioIOPeriodWork work, void* user);
const char* AudioIO_deviceName(const AudioIO* audio);

// Opens and starts the device: 0, or a negative value after the message of
// the failing step (its reason is then in AudioIO_failure); a failed open
// leaves nothing held. The record file is started only once both streams
// are set up, so an open that fails touches no file.
int AudioIO_open(AudioIO* audio, int32_t channels, int32_t sampleRate, int32_t bufferFrames);
// Closes an open device, lost or not: 0.
int AudioIO_close(AudioIO* audio);
int AudioIO_isOpen(const AudioIO* audio);
// Open, and lost: it only waits to be closed.
int AudioIO_isLost(const AudioIO* audio);
// Open on a device that calls the period's work itself (JACK): the loop
// must not read or write it, only check it now and then.
int AudioIO_isCalledBack(const AudioIO* audio);
// For a calling device: 0 while it works, AUDIOIO_DEVICE_LOST once it was
// lost (after one line on standard output), AUDIOIO_NOT_OPEN when closed.
int AudioIO_checkCalledBack(AudioIO* audio);
// The rate the open device runs at (JACK's own for the JACK device).
int32_t AudioIO_sampleRate(const AudioIO* audio);
// Why the last open failed or the device was lost, without a line end, for
// people ("Device or resource busy", "No such device"); empty otherwise.
const char* AudioIO_failure(const AudioIO* audio);

// One period (bufferFrames / 2 frames) from the capture stream into
// inputBuffer: the frames read (also after a recovered under-run, over-run
// or suspend), AUDIOIO_DEVICE_LOST or AUDIOIO_NOT_OPEN. The clock device is
// never lost.
int AudioIO_read(AudioIO* audio);
void AudioIO_convertToFloat(AudioIO* audio);
// One period of `source` into outputBuffer; out-of-range samples are
// clipped to [-1, 1] and NaN set to 0 in `source` itself.
void AudioIO_convertFromFloatBuffer(AudioIO* audio, float* source);
// Writes `frameCount` interleaved frames: 0, AUDIOIO_DEVICE_LOST or
// AUDIOIO_NOT_OPEN. The record receives the frames the device accepted, so
// it holds what was played, across every open of the server's run.
int AudioIO_write(AudioIO* audio, const int16_t* frames, int32_t frameCount);

float* AudioIO_convertedBuffer(const AudioIO* audio);
int16_t* AudioIO_outputBuffer(const AudioIO* audio);

// Under-runs, over-runs and suspends the device has recovered from since
// AudioIO_init.
int32_t AudioIO_xrunsRecovered(const AudioIO* audio);
// How long after a frame is written it is heard, in frames: the playback
// buffer, which the loop keeps full (two periods); 0 for the clock device,
// which plays nothing, and while the device is closed.
int32_t AudioIO_outputLatencyFrames(const AudioIO* audio);
// Any thread: with the JACK device, its output ports' playback latency as
// JACK's graph reports it now (0 while nothing downstream is connected);
// -1 for the other devices.
int32_t AudioIO_jackPlaybackLatency(const AudioIO* audio);
// When the period just read started by the device's own account, in
// CLOCK_MONOTONIC nanoseconds, or -1 when the device gives none (then the
// moment the read returned is the best there is).
int64_t AudioIO_periodStartMonotonicNs(const AudioIO* audio);
