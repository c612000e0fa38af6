// The server as a client of a JACK server (or of PipeWire through its JACK
// library): two output ports and two input ports, and a process callback
// that JACK calls once per JACK period on its own realtime thread.
//
// Unlike an ALSA device, which the performance loop reads and writes, this
// device calls the period's work itself: JackDevice_open installs `process`,
// which receives the captured frames and fills the played ones, interleaved
// stereo floats, within the callback. Doing the work there adds no period of
// latency (a hand-over to another thread would either wait inside the
// callback or play the result one period late), and the performance work
// is bounded already: the render pool's deadline keeps every period's work
// inside the period whatever an instance does.
//
// JACK chooses the period and the rate: JackDevice_sampleRate and
// JackDevice_bufferFrames say what it chose. A period of JACK's that is a
// whole number of the server's periods is worked through in that many
// steps; one that is not (JACK's buffer size was changed to such a size)
// makes the device lost, as does JACK shutting down or dropping the client.
// A lost device calls `process` no more, says why in JackDevice_lossReason,
// and waits to be closed; it can then be opened again.
//
// Threads: open and close on the performance thread; `process` on JACK's
// thread; the loss and xrun notes on JACK's notification thread, through
// atomics. Nothing on JACK's thread allocates or takes a lock.
#pragma once

#include <atomic>
#include <cstdint>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

// Fills `output` with `frames` interleaved stereo frames from `input`'s.
using JackDeviceProcess = void (*)(void* user, const float* input, float* output, int32_t frames);

constexpr const char* JACK_DEVICE_NAME = "jack";
constexpr const char* JACK_DEVICE_DEFAULT_CLIENT = "tamberlo";
constexpr int32_t JACK_DEVICE_CHANNELS = 2;
// JACK's largest period; the buffers are made this large at open, so a
// change of JACK's buffer size never needs memory on JACK's thread.
constexpr int32_t JACK_DEVICE_MAX_FRAMES = 8192;
constexpr int32_t JACK_DEVICE_TEXT_SIZE = 256;

struct JackDevice {
    jack_client_t* client;
    jack_port_t* outputs[JACK_DEVICE_CHANNELS];
    jack_port_t* inputs[JACK_DEVICE_CHANNELS];
    JackDeviceProcess process;
    void* processUser;
    int32_t stepFrames;  // the server's period: JACK's is a multiple of it
    float* input;        // JACK_DEVICE_MAX_FRAMES interleaved frames
    float* output;
    std::atomic<int32_t> sampleRate;
    std::atomic<int32_t> bufferFrames;
    std::atomic<int32_t> lost;
    std::atomic<int32_t> xruns;  // since JackDevice_init
    // Frames between a frame written to our output ports and its reaching
    // the speakers, as JACK's graph reports it (0 while nothing is
    // connected downstream); kept up to date by JACK's latency callback.
    std::atomic<int32_t> playbackLatency;
    char lossReason[JACK_DEVICE_TEXT_SIZE];  // written once, before `lost` is set
};

// Whether a -device value names JACK: "jack" or "jack:CLIENT".
bool JackDevice_isJackName(const char* deviceName);
// The client name a -device value asks for (JACK_DEVICE_DEFAULT_CLIENT for
// plain "jack"), into `name` of `size` bytes.
void JackDevice_clientName(const char* deviceName, char* name, int32_t size);

// Asks the JACK server (never starting one) for its rate and period, with a
// short-lived client: 0, or -1 when no JACK server answers.
int JackDevice_probe(const char* clientName, int32_t* sampleRate, int32_t* bufferFrames);

JackDevice* JackDevice_init();
void JackDevice_destroy(JackDevice* device);

// Joins the JACK server as `clientName`, activates, and connects the ports
// to the system's playback and capture ports unless `connect` is 0. `process`
// is called in steps of `stepFrames`. 0, or -1 with why in `failure`.
int JackDevice_open(JackDevice* device, const char* clientName, int32_t stepFrames, int connect,
                    JackDeviceProcess process, void* user, char* failure, int32_t failureSize);
void JackDevice_close(JackDevice* device);

int JackDevice_isLost(const JackDevice* device);
const char* JackDevice_lossReason(const JackDevice* device);
int32_t JackDevice_sampleRate(const JackDevice* device);
int32_t JackDevice_bufferFrames(const JackDevice* device);
// The xruns JACK reported since JackDevice_init.
int32_t JackDevice_xruns(const JackDevice* device);
// Any thread: the playback latency of the output ports, in frames.
int32_t JackDevice_playbackLatency(const JackDevice* device);
