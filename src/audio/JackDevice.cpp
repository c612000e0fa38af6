/*
 * Runs the server's audio inside JACK's process callback, passing interleaved blocks of a fixed
 * step size to a function given at open. Opening creates the client, registers ports, installs
 * callbacks, activates and optionally connects, and undoes all of it if a required step fails.
 * Afterwards JACK's threads drive the device: captured frames are interleaved, processed step by
 * step and spread over the output ports. A shutdown, a changed rate or an unsuitable period marks
 * the device lost, which silences it until the owner opens it again. The fields shared between
 * threads are atomics, and the loss text is published through one of them.
 */
#include "audio/JackDevice.h"
#include "support/RealtimeLog.h"

#include <jack/jack.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr const char* OUTPUT_NAMES[JACK_DEVICE_CHANNELS] = {"out_1", "out_2"};
constexpr const char* INPUT_NAMES[JACK_DEVICE_CHANNELS] = {"in_1", "in_2"};

// libjack writes its own complaints to standard error on every failed
// connection; while JACK is down the device is retried every two seconds,
// and the server's own line already says what failed.
void quiet(const char*) {}

void silenceLibraryMessages() {
    // The initialiser of a static local runs once even when several threads arrive together. The
    // two handlers apply to the whole process, not to one client.
    static const bool silenced = [] {
        jack_set_error_function(quiet);
        jack_set_info_function(quiet);
        return true;
    }();
    (void)silenced;
}

// Said once; JACK's threads call it, so only the first reason is kept and
// published after it is written.
void markLost(JackDevice* device, const char* reason) {
    // The flag goes from 0 to -1 to 1. The thread that wins the exchange owns the text while the
    // flag is -1; later callers find it nonzero and leave, so two reasons never mix. The release
    // store makes the finished text visible to a reader that sees 1.
    int32_t expected = 0;
    if (!device->lost.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) return;
    std::snprintf(device->lossReason, sizeof device->lossReason, "%s", reason);
    device->lost.store(1, std::memory_order_release);
}

// With a step of 64, a period of 256 frames fits and one of 100 does not. The upper bound matters
// as much as the multiple: the interleaved buffers hold JACK_DEVICE_MAX_FRAMES frames and are not
// resized.
bool fitsSteps(const JackDevice* device, jack_nframes_t frames) {
    return frames > 0 && frames <= jack_nframes_t(JACK_DEVICE_MAX_FRAMES) &&
           frames % jack_nframes_t(device->stepFrames) == 0;
}

// JACK does not clear output buffers itself, so returning without writing them could play stale
// samples.
void silencePorts(JackDevice* device, jack_nframes_t frames) {
    for (jack_port_t* port : device->outputs) {
        auto* out = static_cast<float*>(jack_port_get_buffer(port, frames));
        if (out != nullptr) std::fill_n(out, frames, 0.0f);
    }
}

void interleaveInput(JackDevice* device, jack_nframes_t frames) {
    for (int32_t channel = 0; channel < JACK_DEVICE_CHANNELS; ++channel) {
        const auto* in = static_cast<const float*>(jack_port_get_buffer(device->inputs[channel], frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            // Frame i of a channel lands at i * JACK_DEVICE_CHANNELS + channel: with two channels,
            // frame 3 of channel 1 goes to index 7. A port without a buffer is read as silence, so
            // samples of an earlier period do not stay behind.
            device->input[i * JACK_DEVICE_CHANNELS + jack_nframes_t(channel)] = in != nullptr ? in[i] : 0.0f;
        }
    }
}

void deinterleaveOutput(JackDevice* device, jack_nframes_t frames) {
    for (int32_t channel = 0; channel < JACK_DEVICE_CHANNELS; ++channel) {
        auto* out = static_cast<float*>(jack_port_get_buffer(device->outputs[channel], frames));
        if (out == nullptr) continue;
        for (jack_nframes_t i = 0; i < frames; ++i) out[i] = device->output[i * JACK_DEVICE_CHANNELS + jack_nframes_t(channel)];
    }
}

// JACK's realtime thread: a JACK period is the server's periods one after
// the other, each produced from its own captured frames, all within this
// call.
int onProcess(jack_nframes_t frames, void* arg) {
    auto* device = static_cast<JackDevice*>(arg);
    // Any nonzero flag silences the device, including the -1 set while the reason is still being
    // written. The size check keeps the copies below within the buffers even if a period of an
    // unsuitable length arrives.
    if (device->lost.load(std::memory_order_acquire) != 0 || !fitsSteps(device, frames)) {
        silencePorts(device, frames);
        return 0;
    }
    interleaveInput(device, frames);
    const auto step = jack_nframes_t(device->stepFrames);
    for (jack_nframes_t start = 0; start < frames; start += step) {
        // The offset counts samples, not frames. With two channels, 256 frames in steps of 64 make
        // four calls, at offsets 0, 128, 256 and 384.
        const size_t offset = size_t(start) * JACK_DEVICE_CHANNELS;
        device->process(device->processUser, device->input + offset, device->output + offset, int32_t(step));
    }
    deinterleaveOutput(device, frames);
    return 0;
}

int onBufferSize(jack_nframes_t frames, void* arg) {
    auto* device = static_cast<JackDevice*>(arg);
    // The new size is stored even when it does not fit, so a reader sees what JACK now uses. A
    // size that fits needs nothing more, because the buffers are already allocated for the largest
    // period.
    device->bufferFrames.store(int32_t(frames), std::memory_order_relaxed);
    if (!fitsSteps(device, frames)) {
        char reason[JACK_DEVICE_TEXT_SIZE];
        std::snprintf(reason, sizeof reason, "JACK's period became %u frames, not a multiple of the server's %d",
                      unsigned(frames), device->stepFrames);
        markLost(device, reason);
    }
    return 0;
}

// Engines compiled for one rate cannot follow another: the device is
// opened again, at JACK's new rate.
int onSampleRate(jack_nframes_t rate, void* arg) {
    auto* device = static_cast<JackDevice*>(arg);
    const int32_t before = device->sampleRate.exchange(int32_t(rate), std::memory_order_relaxed);
    // Zero means that no rate was known yet, and a repeated equal rate changes nothing; neither
    // counts as a loss.
    if (before != 0 && before != int32_t(rate)) markLost(device, "JACK's sample rate changed");
    return 0;
}

int onXrun(void* arg) {
    // Opening the device does not reset this count, so it adds up over reopenings.
    static_cast<JackDevice*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// The latest of the output ports' playback latencies. Called on JACK's
// thread when the graph's latencies change, and once after connecting.
void notePlaybackLatency(JackDevice* device) {
    jack_nframes_t latest = 0;
    for (jack_port_t* port : device->outputs) {
        if (port == nullptr) continue;
        jack_latency_range_t range{};
        jack_port_get_latency_range(port, JackPlaybackLatency, &range);
        latest = std::max(latest, range.max);
    }
    // Frame counts are unsigned in JACK, so the value is capped before the cast to keep it from
    // turning negative.
    device->playbackLatency.store(int32_t(std::min<jack_nframes_t>(latest, INT32_MAX)), std::memory_order_relaxed);
}

void onLatency(jack_latency_callback_mode_t mode, void* arg) {
    // The callback is made for capture latencies too; those are not kept.
    if (mode == JackPlaybackLatency) notePlaybackLatency(static_cast<JackDevice*>(arg));
}

void onShutdown(jack_status_t, const char* reason, void* arg) {
    char text[JACK_DEVICE_TEXT_SIZE];
    // The text is built in a local buffer and markLost() copies it, so nothing refers to JACK's
    // string after this callback returns.
    std::snprintf(text, sizeof text, "JACK shut down (%s)", reason != nullptr && reason[0] != '\0' ? reason : "no reason given");
    markLost(static_cast<JackDevice*>(arg), text);
}

jack_client_t* openClient(const char* clientName, jack_status_t* status) {
    silenceLibraryMessages();
    // JackNoStartServer makes the open fail when no server runs, instead of launching one. The
    // messages are silenced beforehand because this very call can produce them.
    return jack_client_open(clientName, JackNoStartServer, status);
}

// Why jack_client_open failed, in words.
const char* describeOpenFailure(jack_status_t status) {
    // The status is a set of bits and several may be set at once; the first match in this order
    // gives the text.
    if ((status & JackServerFailed) != 0) return "no JACK server is running";
    if ((status & JackNameNotUnique) != 0) return "the JACK client name is taken";
    if ((status & JackVersionError) != 0) return "the JACK server speaks another protocol version";
    if ((status & JackShmFailure) != 0) return "JACK's shared memory could not be had";
    return "the JACK server refused the client";
}

bool registerPorts(JackDevice* device) {
    for (int32_t channel = 0; channel < JACK_DEVICE_CHANNELS; ++channel) {
        device->outputs[channel] = jack_port_register(device->client, OUTPUT_NAMES[channel], JACK_DEFAULT_AUDIO_TYPE,
                                                      JackPortIsOutput, 0);
        device->inputs[channel] = jack_port_register(device->client, INPUT_NAMES[channel], JACK_DEFAULT_AUDIO_TYPE,
                                                     JackPortIsInput, 0);
        // A failure partway leaves some ports registered. The caller then closes the client, which
        // removes them along with it.
        if (device->outputs[channel] == nullptr || device->inputs[channel] == nullptr) return false;
    }
    return true;
}

bool setCallbacks(JackDevice* device) {
    // JACK wants callbacks installed before the client is activated. This one returns nothing, so
    // it stands outside the chain, which stops at the first call that fails.
    jack_on_info_shutdown(device->client, onShutdown, device);
    return jack_set_process_callback(device->client, onProcess, device) == 0 &&
           jack_set_buffer_size_callback(device->client, onBufferSize, device) == 0 &&
           jack_set_sample_rate_callback(device->client, onSampleRate, device) == 0 &&
           jack_set_xrun_callback(device->client, onXrun, device) == 0 &&
           jack_set_latency_callback(device->client, onLatency, device) == 0;
}

// Ours to theirs for playback, theirs to ours for capture, as far as the
// system has ports; a system without them (the dummy driver has them, a
// bare PipeWire graph may not) leaves the ports for the user to connect.
void connectToSystem(JackDevice* device) {
    // A physical playback port counts as an input, since it takes in the samples we put out;
    // capture below is the reverse. The list ends with a null pointer and may itself be null, so
    // each loop stops at whichever ends first, our channels or the system's ports.
    const char** playback = jack_get_ports(device->client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsPhysical | JackPortIsInput);
    for (int32_t channel = 0; playback != nullptr && channel < JACK_DEVICE_CHANNELS && playback[channel] != nullptr;
         ++channel) {
        // A failed connection is only logged: the device stays open and the remaining channels are
        // still tried.
        if (jack_connect(device->client, jack_port_name(device->outputs[channel]), playback[channel]) != 0) {
            RealtimeLog_print("JACK: could not connect %s to %s\n", jack_port_name(device->outputs[channel]),
                        playback[channel]);
        }
    }
    jack_free(playback);
    const char** capture = jack_get_ports(device->client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                          JackPortIsPhysical | JackPortIsOutput);
    for (int32_t channel = 0; capture != nullptr && channel < JACK_DEVICE_CHANNELS && capture[channel] != nullptr;
         ++channel) {
        if (jack_connect(device->client, capture[channel], jack_port_name(device->inputs[channel])) != 0) {
            RealtimeLog_print("JACK: could not connect %s to %s\n", capture[channel], jack_port_name(device->inputs[channel]));
        }
    }
    jack_free(capture);
}

}  // namespace

bool JackDevice_isJackName(const char* deviceName) {
    const size_t length = std::strlen(JACK_DEVICE_NAME);
    // The character after the prefix must end the name or be a colon, so a longer word that merely
    // begins with the prefix does not match.
    return deviceName != nullptr && std::strncmp(deviceName, JACK_DEVICE_NAME, length) == 0 &&
           (deviceName[length] == '\0' || deviceName[length] == ':');
}

void JackDevice_clientName(const char* deviceName, char* name, int32_t size) {
    // Everything after the first colon is the client name, further colons included. Without a
    // colon, or with nothing after it, the default is used. A name too long for the buffer is cut;
    // deviceName must not be null.
    const char* colon = std::strchr(deviceName, ':');
    const char* chosen = colon != nullptr && colon[1] != '\0' ? colon + 1 : JACK_DEVICE_DEFAULT_CLIENT;
    std::snprintf(name, size_t(size), "%s", chosen);
}

// Opens a short-lived client just to read the settings, without ports or activation. On -1 both
// results are left untouched.
int JackDevice_probe(const char* clientName, int32_t* sampleRate, int32_t* bufferFrames) {
    jack_status_t status{};
    jack_client_t* client = openClient(clientName, &status);
    if (client == nullptr) return -1;
    *sampleRate = int32_t(jack_get_sample_rate(client));
    *bufferFrames = int32_t(jack_get_buffer_size(client));
    jack_client_close(client);
    return 0;
}

JackDevice* JackDevice_init() {
    auto* device = new (std::nothrow) JackDevice{};
    if (device == nullptr) return nullptr;
    // Allocated once at the largest size, so the realtime callback never has to allocate and a
    // change of period needs no new memory.
    device->input = new (std::nothrow) float[size_t(JACK_DEVICE_MAX_FRAMES) * JACK_DEVICE_CHANNELS]();
    device->output = new (std::nothrow) float[size_t(JACK_DEVICE_MAX_FRAMES) * JACK_DEVICE_CHANNELS]();
    if (device->input == nullptr || device->output == nullptr) {
        // Works on a half-built device: the client is still null, so the close does nothing, and
        // deleting a null buffer is harmless.
        JackDevice_destroy(device);
        return nullptr;
    }
    return device;
}

void JackDevice_destroy(JackDevice* device) {
    if (device == nullptr) return;
    // Must come before the buffers are freed, because the process callback reads and writes them
    // until the client is deactivated.
    JackDevice_close(device);
    delete[] device->input;
    delete[] device->output;
    delete device;
}

int JackDevice_open(JackDevice* device, const char* clientName, int32_t stepFrames, int connect,
                    JackDeviceProcess process, void* user, char* failure, int32_t failureSize) {
    // Ends an earlier session first, so no callback is running while the fields below are reset.
    // They must all be set before activation, when JACK's thread may start to use them.
    JackDevice_close(device);
    device->lost.store(0, std::memory_order_relaxed);
    device->lossReason[0] = '\0';
    device->sampleRate.store(0, std::memory_order_relaxed);
    // At least 1, because fitsSteps() divides by it.
    device->stepFrames = std::max(stepFrames, 1);
    device->process = process;
    device->processUser = user;
    jack_status_t status{};
    device->client = openClient(clientName, &status);
    if (device->client == nullptr) {
        std::snprintf(failure, size_t(failureSize), "%s", describeOpenFailure(status));
        return -1;
    }
    device->sampleRate.store(int32_t(jack_get_sample_rate(device->client)), std::memory_order_relaxed);
    device->bufferFrames.store(int32_t(jack_get_buffer_size(device->client)), std::memory_order_relaxed);
    const char* refusal = nullptr;
    // Each step is tried only if the one before it succeeded, and activation comes last, so
    // processing cannot begin with ports or callbacks missing.
    if (!fitsSteps(device, jack_get_buffer_size(device->client))) refusal = "JACK's period is not a multiple of the server's";
    else if (!registerPorts(device)) refusal = "JACK refused the ports";
    else if (!setCallbacks(device)) refusal = "JACK refused the callbacks";
    else if (jack_activate(device->client) != 0) refusal = "JACK refused to activate the client";
    if (refusal != nullptr) {
        // Written before the close, because the period is asked of the client, which the close
        // destroys.
        std::snprintf(failure, size_t(failureSize), "%s (JACK's period %u frames, the server's %d)", refusal,
                      unsigned(jack_get_buffer_size(device->client)), device->stepFrames);
        JackDevice_close(device);
        return -1;
    }
    // JACK connects only the ports of an active client, so this has to follow activation.
    if (connect) connectToSystem(device);
    notePlaybackLatency(device);
    return 0;
}

void JackDevice_close(JackDevice* device) {
    // Makes a second close harmless. The lost flag and its reason are not touched, so they can
    // still be read after closing, until the next open.
    if (device->client == nullptr) return;
    // Deactivating first makes sure the process callback has returned and
    // will not run again, whatever state the server is in.
    jack_deactivate(device->client);
    jack_client_close(device->client);
    device->client = nullptr;
    // Closing the client invalidated these port handles.
    std::fill(std::begin(device->outputs), std::end(device->outputs), nullptr);
    std::fill(std::begin(device->inputs), std::end(device->inputs), nullptr);
}

// Compares with 1, not with nonzero: at -1 the reason is still being written. Once this returns
// true, the acquire load makes lossReason complete for the caller, so check here before reading
// it.
int JackDevice_isLost(const JackDevice* device) { return device->lost.load(std::memory_order_acquire) == 1; }
const char* JackDevice_lossReason(const JackDevice* device) { return device->lossReason; }
int32_t JackDevice_sampleRate(const JackDevice* device) { return device->sampleRate.load(std::memory_order_relaxed); }
int32_t JackDevice_bufferFrames(const JackDevice* device) {
    return device->bufferFrames.load(std::memory_order_relaxed);
}
int32_t JackDevice_xruns(const JackDevice* device) { return device->xruns.load(std::memory_order_relaxed); }
int32_t JackDevice_playbackLatency(const JackDevice* device) {
    return device->playbackLatency.load(std::memory_order_relaxed);
}
