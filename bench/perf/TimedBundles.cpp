// Events played in time from the client: each in a bundle stamped by the
// server's clock ("/clock") and sent one period and 12 ms before its frame,
// against the same events sent unstamped at their moment, and MIDI notes in
// stamped bundles (a note-on on the frame, its note-off 10 ms later). The
// series are read from the server's recording: a stamped event should start
// on its frame, a stamped MIDI note in the control period that holds it (on
// the frame itself at ksmps 1); an unstamped event starts at a period
// boundary after it arrives, so its spread shows what the stamp removes.
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Harness.h"
#include "Measures.h"
#include "osc/OSC_Bundle.h"
#include "osc/OSC_Message.h"

namespace {

constexpr int32_t kRate = 44100;
constexpr int32_t kEvents = 200;
constexpr int64_t kStepFrames = 3307;       // 75 ms; no period size divides it
constexpr double kAheadOfPeriodSeconds = 0.012;

// Notes start on any sample: ksmps 1. MIDI channel 1 plays instrument 1.
const char* const kSampleOrchestra = R"(
sr = 44100
ksmps = 1
nchnls = 2
0dbfs = 1

instr 1
  asig init 0.5
  outs asig, asig
endin

instr 2
  asig = p4
  outs asig, asig
endin
)";

struct ClockReading {
    int64_t unixNs = 0;
    int64_t frame = 0;
    double rate = 0.0;
};

bool readClock(FramedConnection& client, ClockReading* reading) {
    client.send(encodeFrame("/clock"));
    std::vector<uint8_t> packet;
    while (client.nextPacket(&packet, 10.0)) {
        if (packetPath(packet.data(), static_cast<int32_t>(packet.size())) != "/clock") continue;
        OSC_Message* message = OSC_Message_init();
        bool read = OSC_Message_parseMessageFromBuffer(message, packet.data(), static_cast<int32_t>(packet.size())) == 0;
        const OSC_Arguments arguments = OSC_Message_argumentView(message);
        uint64_t tag = 0;
        read = read && OSC_Arguments_timeTag(&arguments, 0, &tag) == OSC_ARGUMENT_OK &&
               OSC_Arguments_int64(&arguments, 1, &reading->frame) == OSC_ARGUMENT_OK &&
               OSC_Arguments_double(&arguments, 2, &reading->rate) == OSC_ARGUMENT_OK;
        OSC_Message_destroy(message);
        reading->unixNs = OSC_TimeTag_toUnixNanoseconds(tag);
        return read && reading->rate > 0.0;
    }
    return false;
}

// The events are played in three runs of kEvents, one for each series.
enum BundleSeries : int32_t { STAMPED = 0, UNSTAMPED = 1, STAMPED_MIDI = 2 };

BundleSeries seriesOf(int32_t event) {
    return static_cast<BundleSeries>(event / kEvents);
}

int64_t unixNsOfFrame(const ClockReading& clock, int64_t frame) {
    return clock.unixNs + std::llround(static_cast<double>(frame - clock.frame) / clock.rate * 1e9);
}

double realtimeSeconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void sleepUntilRealtime(double moment) {
    const double wait = moment - realtimeSeconds();
    if (wait > 0.0) sleepSeconds(wait);
}

// A bundle frame: the bundle's size word, then "#bundle", the tag and the
// message's stream form (whose size word is the element's).
std::vector<uint8_t> bundleFrame(uint64_t tag, const std::vector<uint8_t>& messageFrame) {
    constexpr size_t kHeader = 4 + 16;  // the frame's size word, "#bundle\0" and the tag
    std::vector<uint8_t> frame(kHeader + messageFrame.size());
    const auto size = static_cast<uint32_t>(frame.size() - 4);
    for (int k = 0; k < 4; ++k) frame[static_cast<size_t>(k)] = static_cast<uint8_t>(size >> (24 - 8 * k));
    std::memcpy(frame.data() + 4, "#bundle", 8);
    for (int k = 0; k < 8; ++k) frame[12 + static_cast<size_t>(k)] = static_cast<uint8_t>(tag >> (56 - 8 * k));
    std::memcpy(frame.data() + kHeader, messageFrame.data(), messageFrame.size());
    return frame;
}

void report(const char* what, int32_t period, const std::vector<double>& errors, Results& results,
            const std::string& name) {
    std::vector<double> magnitudes;
    for (double error : errors) magnitudes.push_back(std::fabs(error));
    const double spread = percentile(errors, 1.0) - percentile(errors, 0.0);
    std::printf("  %s (period %d, %d events): onset - frame median %.0f, p95 |error| %.0f, max |error| %.0f, "
                "spread %.0f frames\n",
                what, period, static_cast<int32_t>(errors.size()), median(errors), percentile(magnitudes, 0.95),
                percentile(magnitudes, 1.0), spread);
    addResult(results, name + ".median", median(errors));
    addResult(results, name + ".max_abs", percentile(magnitudes, 1.0));
    addResult(results, name + ".spread", spread);
}

}  // namespace

void measureTimedBundles(const Config& config, int32_t period, Results& results) {
    TamberloServer server;
    FramedConnection client;
    if (!server.start(config.server, {period, "recording.wav"}) || !connectClient(client, server.port()) ||
        !createInstance(client, "piano", kSampleOrchestra, kHoldScore)) {
        std::puts("  timed bundles: the server did not start");
        return;
    }
    client.send(encodeFrame("/piano/perform"));
    sleepSeconds(0.5);
    ClockReading clock;
    if (!readClock(client, &clock)) {
        std::puts("  timed bundles: no /clock reply");
        return;
    }
    const double ahead = static_cast<double>(period) / kRate + kAheadOfPeriodSeconds;
    const int64_t first = clock.frame + kRate / 2;
    std::vector<int64_t> due;
    const auto event = encodeFrame("/piano/event", {oscString("i"), oscFloat(2), oscFloat(0), oscFloat(0.01f),
                                                     oscFloat(0.5f)});
    const auto noteOn = encodeFrame("/piano/midi_event", {oscInt(0x90), oscInt(60), oscInt(100)});
    const auto noteOff = encodeFrame("/piano/midi_event", {oscInt(0x80), oscInt(60), oscInt(0)});
    constexpr int64_t kNoteNs = 10'000'000;
    // Each event is placed by a fresh reading of the clock: when the device
    // loses time (an overrun on a busy machine), the frame a moment falls on
    // moves, and the server maps a time tag with what it knows then.
    for (int32_t k = 0; k < 3 * kEvents; ++k) {
        const int64_t planned = unixNsOfFrame(clock, first + k * kStepFrames);
        const BundleSeries series = seriesOf(k);
        const bool stampedEvent = series != UNSTAMPED;
        sleepUntilRealtime(static_cast<double>(planned) * 1e-9 - (stampedEvent ? ahead + 0.005 : 0.005));
        if (!readClock(client, &clock)) break;
        const int64_t frame = first + k * kStepFrames;
        const int64_t momentNs = unixNsOfFrame(clock, frame);
        if (stampedEvent) {
            sleepUntilRealtime(static_cast<double>(momentNs) * 1e-9 - ahead);
            if (series == STAMPED) {
                client.send(bundleFrame(OSC_TimeTag_fromUnixNanoseconds(momentNs), event));
            } else {
                client.send(bundleFrame(OSC_TimeTag_fromUnixNanoseconds(momentNs), noteOn));
                client.send(bundleFrame(OSC_TimeTag_fromUnixNanoseconds(momentNs + kNoteNs), noteOff));
            }
            due.push_back(frame);
        } else {
            sleepUntilRealtime(static_cast<double>(momentNs) * 1e-9);
            client.send(event);
            // Where the moment it was sent falls, by the same reading.
            const double sentNs = realtimeSeconds() * 1e9;
            due.push_back(clock.frame + std::llround((sentNs - static_cast<double>(clock.unixNs)) * 1e-9 * clock.rate));
        }
    }
    ServerStatus status;
    if (queryStatus(client, &status) && status.xruns > 0) {
        std::printf("  timed bundles (period %d): the device lost time %d times (a busy machine)\n", period,
                    status.xruns);
    }
    if (status.bundlesLate > 0) {
        std::printf("  timed bundles (period %d): %d bundles arrived after their frame's period was handed out\n",
                    period, status.bundlesLate);
    }
    sleepSeconds(0.5);
    server.shutdown(client);
    const std::vector<int16_t> left = readLeftChannel(server.directory() + "/recording.wav");
    const std::vector<int64_t> heard = onsets(left, kRate / 50);
    // Each event's onset: the first heard from a third of a step before its
    // frame to two thirds after (an unstamped event starts up to a period
    // late; one the device's overrun displaced further is left out and
    // counted).
    std::vector<double> errors[3];
    size_t next = 0;
    int32_t missing = 0;
    for (size_t k = 0; k < due.size(); ++k) {
        while (next < heard.size() && heard[next] < due[k] - kStepFrames / 3) ++next;
        if (next == heard.size() || heard[next] > due[k] + 2 * kStepFrames / 3) {
            ++missing;
            continue;
        }
        errors[seriesOf(static_cast<int32_t>(k))].push_back(static_cast<double>(heard[next] - due[k]));
        ++next;
    }
    if (missing > 0) std::printf("  timed bundles (period %d): %d of %zu events not found near their frames\n", period,
                                 missing, due.size());
    if (errors[STAMPED].empty() || errors[UNSTAMPED].empty() || errors[STAMPED_MIDI].empty()) return;
    const std::string prefix = "bundles." + std::to_string(period);
    report("stamped bundles", period, errors[STAMPED], results, prefix + ".stamped");
    report("unstamped events", period, errors[UNSTAMPED], results, prefix + ".unstamped");
    report("stamped MIDI notes", period, errors[STAMPED_MIDI], results, prefix + ".midi");
    std::fflush(stdout);
}
