// The six measurements of the performance driver. Each adds its figures of
// one run to `Results` under fixed names; the driver takes the median of the
// runs and prints them beside their references.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct Config {
    std::string server;          // the tamberlo binary (an optimised build)
    std::string csound = "csound";
    std::string scsynth = "scsynth";
    std::string jackd = "jackd";
    std::string jackLsp = "jack_lsp";
    std::string jackCpuLoad = "jack_cpu_load";
    std::string outputDirectory;  // data files for the plots
    double audioSeconds = 10.0;   // T of the DSP comparison
    std::vector<int32_t> instanceCounts{1, 4, 16};
    int32_t requests = 20000;     // per request/reply series
    int32_t writeRequests = 4000; // per add_event series
    int32_t pipelineDepth = 64;
    double fanOutSeconds = 10.0;
    int32_t latencyEvents = 100;
    int32_t onsetEvents = 40;
    int32_t timingMode = 0;       // 1: ask the sequencer for sample-accurate timing
    double capacitySeconds = 20.0;  // each capacity probe's window
    int32_t serverThreads = 0;      // "-threads" of the servers outside the capacity part; 0: the default
};

// Where the request/reply peers run: the suffix of their series' names and
// the words for the table and the log.
struct PlacementName {
    const char* suffix;
    const char* where;        // appended to a figure's name in the table
    const char* description;  // the log's heading
};
inline constexpr PlacementName kPlacements[] = {
    {"", "", "echo and server placed by the kernel"},
    {".client_cpu", ", peers on the client's CPU", "echo and server on the client's CPU"},
    {".other_cpu", ", peers on another CPU", "echo and server on another CPU"},
};

// name -> one value per run
using Results = std::map<std::string, std::vector<double>>;

// One capacity probe: K instances played for the window, and what the
// system under test did meanwhile.
struct CapacityProbe {
    int32_t instances = 0;
    bool measured = false;  // everything started and played to the window's end
    bool passed = false;    // measured, no overrun, nothing missed
    // CPU time of every process of the system over the window's wall time,
    // percent of one processor.
    double cpuPercent = 0.0;
    // The system's own load figure over the window, percent of the period:
    // the server's "/status" load, JACK's DSP load.
    double averageLoad = 0.0;
    double peakLoad = 0.0;
    int32_t overruns = 0;  // server: device overruns; JACK: the JACK server's xrun reports
    int32_t missed = 0;    // server: instance periods missed; JACK: the Csound clients' xrun reports
};

// Extra data of the last run, written out for the plots.
struct Series {
    std::map<std::string, std::vector<double>> latencyMicroseconds;  // per request/reply series
    std::map<int32_t, std::vector<double>> onsetErrors;              // per period size, frames
    std::vector<double> eventLatencies;                              // frames
    std::map<std::string, std::vector<CapacityProbe>> capacityProbes;  // per system, in probing order
};

// The reference orchestra of the DSP comparison and its score for `seconds`.
extern const char* const kReferenceOrchestra;
std::string referenceScore(double seconds);
// A light orchestra: a sine voice (i1 start dur amp freq) and a constant
// voice whose first sample is its amplitude (i2 start dur amp).
extern const char* const kLightOrchestra;
extern const char* const kHoldScore;

// The left channel of a 16-bit PCM WAV file; empty when it cannot be read.
std::vector<int16_t> readLeftChannel(const std::string& path);
// Frames where sound starts after at least `gap` frames of exact silence.
std::vector<int64_t> onsets(const std::vector<int16_t>& signal, int64_t gap);

void measureDspOverhead(const Config& config, Results& results);
void measureJackDevice(const Config& config, Results& results);
void measureRequestReply(const Config& config, Results& results, Series& series);
void measureFanOut(const Config& config, Results& results);
void measureEventLatency(const Config& config, Results& results, Series& series);
void measureOnsetError(const Config& config, int32_t period, Results& results, Series& series);
// Events in bundles stamped ahead by the server's clock against the same
// events sent unstamped, and MIDI notes in stamped bundles, at one period
// size.
void measureTimedBundles(const Config& config, int32_t period, Results& results);
void measureMemory(const Config& config, Results& results);
void measureCapacity(const Config& config, Results& results, Series& series);

void addResult(Results& results, const std::string& name, double value);

struct ServerOptions;
// CPU seconds of the server performing K instances of the reference
// orchestra for T seconds of audio on the options' device (its period is
// the DSP part's), and the device's overruns meanwhile; -1 on failure.
double serverPerforming(const Config& config, int32_t instances, double* overruns, ServerOptions options);
// Event-to-sound latencies in frames, one per event, read from the
// server's record; empty on failure.
std::vector<double> eventLatencies(const Config& config, const ServerOptions& options);
