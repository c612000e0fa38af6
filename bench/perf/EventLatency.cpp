// Event-to-sound latency and the sequencer's onset error, both read from the
// server's own recording of what it wrote to the (clock) device.
//
// Latency: the recording's frame f was written at c + f / rate, c being the
// moment the first period was written. The client learns c by asking
// "/status" for the number of periods processed all the time around each
// event: a reply that says n periods left the server after period n - 1 was
// written. An event sent at t whose first non-zero sample is frame f took
// f - (t - c) * rate frames to be heard (for a sound card, add the device's
// buffer of two periods).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Harness.h"
#include "Measures.h"

namespace {

constexpr int32_t kRate = 44100;

}  // namespace

// Walks the chunks of a RIFF file and keeps the first 16-bit sample of each frame of its "data"
// chunk. A file that can't be read, or doesn't start with "RIFF", gives an empty vector, which the
// callers then notice as a wrong number of onsets.
std::vector<int16_t> readLeftChannel(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<int16_t> left;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return left;
    size_t offset = 12;
    int32_t channels = 2;
    while (offset + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + offset + 4, 4);
        const char* id = bytes.data() + offset;
        if (std::memcmp(id, "fmt ", 4) == 0 && offset + 12 <= bytes.size()) {
            uint16_t count = 0;
            // The channel count follows the 8-byte chunk header and the 2-byte format tag, hence
            // offset + 10.
            std::memcpy(&count, bytes.data() + offset + 10, 2);
            channels = count;
        }
        if (std::memcmp(id, "data", 4) == 0) {
            // The chunk's stated size is capped at the end of the file, so a header that claims
            // more than was written can't lead the loop past the buffer.
            const size_t end = std::min(bytes.size(), offset + 8 + static_cast<size_t>(size));
            // Steps over whole frames, 4 bytes each in stereo; an incomplete frame at the end is
            // dropped.
            for (size_t at = offset + 8; at + 2 * static_cast<size_t>(channels) <= end;
                 at += 2 * static_cast<size_t>(channels)) {
                int16_t sample = 0;
                std::memcpy(&sample, bytes.data() + at, 2);
                left.push_back(sample);
            }
            return left;
        }
        // RIFF pads chunks to an even length: a chunk of 5 bytes takes 8 + 5 + 1 = 14.
        offset += 8 + size + (size & 1);
    }
    return left;
}

// Frames at which sound begins after at least `gap` zero samples. Shorter runs of zeros belong to
// the sound around them: with a gap of 3, the signal 0 5 0 6 0 0 0 7 has onsets at 1 and 7.
std::vector<int64_t> onsets(const std::vector<int16_t>& signal, int64_t gap) {
    std::vector<int64_t> found;
    // Starting with a full gap lets a sound at the very first frames count as an onset.
    int64_t silent = gap;
    for (size_t i = 0; i < signal.size(); ++i) {
        if (signal[i] == 0) {
            ++silent;
            continue;
        }
        if (silent >= gap) found.push_back(static_cast<int64_t>(i));
        silent = 0;
    }
    return found;
}

namespace {

struct StatusPoll {
    double sentAt;
    double receivedAt;
    int32_t periods;
};

struct Recording {
    TamberloServer server;
    FramedConnection client;
    std::string path;
};

// Takes the options by value, so that naming the recording leaves the caller's copy alone. The
// path is set as soon as the server runs, before the steps that can still fail.
bool startRecording(const Config& config, ServerOptions options, Recording& recording) {
    options.record = "recording.wav";
    if (!recording.server.start(config.server, options)) return false;
    recording.path = recording.server.directory() + "/recording.wav";
    return connectClient(recording.client, recording.server.port()) &&
           createInstance(recording.client, "piano", kLightOrchestra, kHoldScore);
}

// The server is shut down before the file is read, since reading a recording still being written
// could miss its end.
std::vector<int16_t> finishRecording(Recording& recording) {
    recording.server.shutdown(recording.client);
    return readLeftChannel(recording.path);
}

// The moment the first period was written, from the polls near `moment`: the
// earliest that agrees with every reply (writes can be late, never early).
double firstWriteNear(const std::vector<StatusPoll>& polls, double moment, double periodSeconds) {
    // Stays at 1e300 if no poll lies near the moment.
    double best = 1e300;
    for (const auto& poll : polls) {
        if (std::fabs(poll.sentAt - moment) > 4 * periodSeconds + 0.02) continue;
        // A reply of n periods bounds the first write from above: with periods of 256 frames, 101
        // periods reported at 10.600 s put it no later than 10.600 - 100 * 0.005805 = 10.0195 s.
        // The smallest bound is the tightest.
        best = std::min(best, poll.receivedAt - (poll.periods - 1) * periodSeconds);
    }
    return best;
}

}  // namespace

// Latency in frames of each event, in sending order, or nothing if the server didn't start or the
// onsets don't match the events. Polls and events share one connection and one loop, so each event
// is sent between two status replies.
std::vector<double> eventLatencies(const Config& config, const ServerOptions& options) {
    const int32_t period = options.period;
    const double periodSeconds = static_cast<double>(period) / kRate;
    Recording recording;
    if (!startRecording(config, options, recording)) {
        std::printf("  event latency (%s): the server did not start; its log:\n", options.device.c_str());
        std::ifstream log(recording.server.directory() + "/server.log");
        std::printf("%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
        return {};
    }
    FramedConnection& client = recording.client;
    client.send(encodeFrame("/piano/perform"));
    sleepSeconds(0.5);

    // The fixed seed repeats the same offsets in every run; they spread the events over the
    // positions within a period.
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> phase(0.0, periodSeconds);
    std::vector<StatusPoll> polls;
    std::vector<double> sentAt;
    // Instrument 2 puts out a constant level, so its first sample is already non-zero. The sine of
    // instrument 1 starts at zero and would blur the onset.
    const auto event = encodeFrame("/piano/event", {oscString("i"), oscFloat(2), oscFloat(0), oscFloat(0.03f),
                                                     oscFloat(0.5f)});
    double nextEvent = nowSeconds() + 0.1;
    const double spacing = 0.12;
    // Polling goes on after the last event, which gives it replies on both sides and time to reach
    // the recording.
    while (static_cast<int32_t>(sentAt.size()) < config.latencyEvents || nowSeconds() < nextEvent + 0.05) {
        ServerStatus status;
        const double before = nowSeconds();
        if (!queryStatus(client, &status)) break;
        polls.push_back({before, nowSeconds(), status.periods});
        if (static_cast<int32_t>(sentAt.size()) < config.latencyEvents && nowSeconds() >= nextEvent) {
            sentAt.push_back(nowSeconds());
            client.send(event);
            // Counted from the actual sending, so a late event doesn't shorten the silence before
            // the next one.
            nextEvent = sentAt.back() + spacing + phase(random);
        }
    }
    ServerStatus last;
    queryStatus(client, &last);
    const std::vector<int16_t> left = finishRecording(recording);
    const std::vector<int64_t> heard = onsets(left, kRate / 50);
    // Events and onsets are paired by index; one lost or merged onset would shift all later pairs,
    // so the whole run is dropped.
    if (heard.size() != sentAt.size()) {
        std::printf("  event latency (%s): %zu events sent, %zu heard (instance periods missed %d, xruns %d)\n",
                    options.device.c_str(), sentAt.size(), heard.size(), last.periodsMissed, last.xruns);
        return {};
    }
    std::vector<double> latencies;
    for (size_t k = 0; k < sentAt.size(); ++k) {
        const double firstWrite = firstWriteNear(polls, sentAt[k], periodSeconds);
        // An event sent 1 s after the first write falls at frame 44100; heard at frame 44500, it
        // took 400 frames.
        latencies.push_back(static_cast<double>(heard[k]) - (sentAt[k] - firstWrite) * kRate);
    }
    std::printf("  event latency (%s, period %d): median %.0f, p99 %.0f, min %.0f, max %.0f frames\n",
                options.device.c_str(), period, median(latencies), percentile(latencies, 0.99),
                percentile(latencies, 0.0), percentile(latencies, 1.0));
    std::fflush(stdout);
    return latencies;
}

void measureEventLatency(const Config& config, Results& results, Series& series) {
    const std::vector<double> latencies = eventLatencies(config, {256, ""});
    if (latencies.empty()) return;
    addResult(results, "latency.median", median(latencies));
    addResult(results, "latency.p99", percentile(latencies, 0.99));
    addResult(results, "latency.max", percentile(latencies, 1.0));
    addResult(results, "latency.min", percentile(latencies, 0.0));
    series.eventLatencies = latencies;
}

// Plays evenly spaced notes from the sequencer and compares their recorded onsets with an ideal
// grid. No clock of this process enters the result, only distances within the recording.
void measureOnsetError(const Config& config, int32_t period, Results& results, Series& series) {
    Recording recording;
    if (!startRecording(config, {period, ""}, recording)) {
        std::puts("  onset error: the server did not start");
        return;
    }
    FramedConnection& client = recording.client;
    constexpr float tempo = 120.0f;
    // At tempo 120 this is 0.185 s or 8158.5 frames, about 31.87 periods of 256.
    constexpr float spacing = 0.37f;  // beats: onsets fall anywhere within a period
    client.send(encodeFrame("/piano/sequencer/add_track", {oscString("t")}));
    DecodedMessage reply;
    client.waitForPath("/sequencer/add_track", &reply);
    client.send(encodeFrame("/piano/sequencer/set_track_instrument", {oscInt(0), oscInt(2)}));
    for (int32_t i = 0; i < config.onsetEvents; ++i) {
        client.send(encodeFrame("/piano/sequencer/add_event", {oscString("o"), oscInt(0),
                                                               oscFloat(spacing * static_cast<float>(i)),
                                                               oscFloat(0.05f), oscFloat(0.5f)}));
        // Waiting for each reply keeps at most one event request outstanding.
        client.waitForPath("/sequencer/add_event", &reply);
    }
    client.send(encodeFrame("/piano/sequencer/set_tempo", {oscFloat(tempo)}));
    // Mode 0 sends nothing and leaves the server's own default in place.
    if (config.timingMode != 0) {
        client.send(encodeFrame("/piano/sequencer/set_timing_mode", {oscInt(config.timingMode)}));
    }
    sleepSeconds(0.3);
    client.send(encodeFrame("/piano/sequencer/play"));
    // The length of the whole sequence plus a second: 100 events take 100 * 0.37 * 0.5 = 18.5 s,
    // so the wait is 19.5 s.
    sleepSeconds(config.onsetEvents * spacing * 60.0 / tempo + 1.0);
    const std::vector<int16_t> left = finishRecording(recording);
    const std::vector<int64_t> heard = onsets(left, kRate / 50);
    if (static_cast<int32_t>(heard.size()) != config.onsetEvents) {
        std::printf("  onset error (period %d): %d events, %zu heard\n", period, config.onsetEvents, heard.size());
        return;
    }
    // Beat 0 sounds where the transport started: the origin of the ideal
    // onsets.
    std::vector<double> errors;
    std::vector<double> magnitudes;
    const double framesPerBeat = 60.0 / tempo * kRate;
    for (int32_t i = 0; i < config.onsetEvents; ++i) {
        // The beat is computed in float exactly as it was sent, so its rounding doesn't count as
        // error. The first error is 0 by construction, and a delay common to all notes cancels
        // out.
        const double ideal = static_cast<double>(heard[0]) + static_cast<double>(spacing * static_cast<float>(i)) * framesPerBeat;
        errors.push_back(static_cast<double>(heard[static_cast<size_t>(i)]) - ideal);
        magnitudes.push_back(std::fabs(errors.back()));
    }
    const std::string prefix = "onset." + std::to_string(period);
    std::printf("  onset error (period %d, mode %d): median %.0f, max |error| %.0f frames\n", period,
                config.timingMode, median(errors), percentile(magnitudes, 1.0));
    std::fflush(stdout);
    addResult(results, prefix + ".median", median(errors));
    addResult(results, prefix + ".max_abs", percentile(magnitudes, 1.0));
    addResult(results, prefix + ".mean_abs", [&] {
        double sum = 0;
        for (double m : magnitudes) sum += m;
        return sum / static_cast<double>(magnitudes.size());
    }());
    // Kept per period; a repeated run replaces the series, while the results above accumulate.
    series.onsetErrors[period] = errors;
}
