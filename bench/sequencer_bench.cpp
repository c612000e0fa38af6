// Cost of one audio period of the network sequencer as tracks grow, with
// nothing due, with one event due on every track, and with a loop wrap that
// finds the loop start on every track; and proof that a period allocates
// nothing. Then the cost of a client's flood of edits on one long track, and
// of a period with ten thousand events due at once. Events go to a counting stand-in for the engine, so the figures
// are the sequencer's own (Csound's event queue is not measured).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "AllocationCounter.h"
#include "osc/OSC_Message.h"
#include "sequencer/NetworkSequencer.h"
#include "sequencer/SequenceEvent.h"
#include "sequencer/SequenceEventTrack.h"
#include "sequencer/SequenceTransport.h"

namespace {

constexpr int32_t EVENTS_PER_TRACK = 1000;
// 48000 Hz, 3000 frames, 120 beats per minute: 1/8 beat a period, exactly.
constexpr int32_t SAMPLE_RATE = 48000;
constexpr int32_t FRAMES = 3000;
constexpr float STEP = 0.125f;

int countPlayed(void* context, CSOUND*, char, const MYFLT* pfields, long numPFields) {
    benchmark::DoNotOptimize(pfields[numPFields - 1]);
    *static_cast<int64_t*>(context) += 1;
    return 0;
}

// An event as a received add_event would make it: start, duration, p4, p5.
SequenceEvent* makeEvent(float start) {
    float words[4] = {start, 0.5f, 60.0f, 0.8f};
    uint8_t* values[4];
    for (int index = 0; index < 4; ++index) values[index] = reinterpret_cast<uint8_t*>(&words[index]);
    OSC_Arguments arguments{4, values, "ffff"};
    return SequenceEvent_initWithAllParams(&arguments, 0, nullptr);
}

// Tracks of events at first, first + spacing, ...; added from the last one
// down so that each goes in front in one step.
struct Rig {
    NetworkSequencer* sequencer = NetworkSequencer_init();
    int64_t played = 0;

    Rig(int64_t tracks, float first, float spacing) {
        NetworkSequencer_setScoreEventFunction(sequencer, countPlayed, &played);
        NetworkSequencer_setTempo(sequencer, 120.0f);
        for (int64_t t = 0; t < tracks; ++t) {
            SequenceEventTrack* track = NetworkSequencer_addTrack(sequencer);
            for (int32_t e = EVENTS_PER_TRACK - 1; e >= 0; --e) {
                SequenceEventTrack_addEvent(track, makeEvent(first + spacing * static_cast<float>(e)));
            }
        }
        NetworkSequencer_play(sequencer);
    }
    ~Rig() { NetworkSequencer_destroy(sequencer); }

    void run(benchmark::State& state) {
        uint64_t allocationsBefore = allocationCount.load();
        for (auto _ : state) NetworkSequencer_perform(sequencer, nullptr, SAMPLE_RATE, FRAMES);
        uint64_t allocations = allocationCount.load() - allocationsBefore;
        state.counters["allocations"] = static_cast<double>(allocations);
        state.counters["events_per_period"] =
            static_cast<double>(played) / static_cast<double>(state.iterations());
        state.counters["tracks"] = static_cast<double>(state.range(0));
    }
};

// Every event lies far beyond any position the run reaches.
void BM_PerformNothingDue(benchmark::State& state) {
    Rig rig(state.range(0), 1.0e9f, 1.0f);
    rig.run(state);
}

// Events 1/8 beat apart, one period apart: each period plays one event per
// track. The loop covers all of them, so one period in a thousand wraps.
void BM_PerformOneDuePerTrack(benchmark::State& state) {
    Rig rig(state.range(0), 0.0f, STEP);
    NetworkSequencer_setLoopPoints(rig.sequencer, 0.0f, STEP * (EVENTS_PER_TRACK - 1));
    NetworkSequencer_setLoopEnabled(rig.sequencer, 1);
    rig.run(state);
}

// The same with exact timing, as an engine that runs ahead of the device in
// blocks of 32 frames with --sample-accurate sees it: every event is handed
// over with its own delay, and the loop carries its overshoot over.
void BM_PerformExactOneDuePerTrack(benchmark::State& state) {
    Rig rig(state.range(0), 0.0f, STEP);
    NetworkSequencer_setLoopPoints(rig.sequencer, 0.0f, STEP * (EVENTS_PER_TRACK - 1));
    NetworkSequencer_setLoopEnabled(rig.sequencer, 1);
    NetworkSequencer_setTimingMode(rig.sequencer, NETWORK_SEQUENCER_TIMING_EXACT);
    NetworkSequencerEngineTiming timing;
    timing.framesAhead = 8;
    timing.framesAheadAfter = 8;
    timing.ksmps = 32;
    timing.sampleAccurate = 1;
    NetworkSequencer_setEngineTiming(rig.sequencer, &timing);
    rig.run(state);
}

// A loop one period long at the event with index range(1): every period plays
// that event on each track and wraps, looking the loop start up in each
// track's index (it walked range(1) events of each track before the index).
void BM_PerformLoopWrap(benchmark::State& state) {
    Rig rig(state.range(0), 0.0f, STEP);
    float loopStart = STEP * static_cast<float>(state.range(1));
    NetworkSequencer_setLoopPoints(rig.sequencer, loopStart, STEP);
    NetworkSequencer_setLoopEnabled(rig.sequencer, 1);
    NetworkSequencer_setCurrentBeat(rig.sequencer, loopStart);
    rig.run(state);
    state.counters["events_walked_per_track"] = static_cast<double>(state.range(1));
}

// Shows the counter sees allocations: one per iteration here.
void BM_CountingAllocatorSelfCheck(benchmark::State& state) {
    uint64_t allocationsBefore = allocationCount.load();
    for (auto _ : state) {
        int* value = new int(1);
        benchmark::DoNotOptimize(value);
        delete value;
    }
    state.counters["allocations_per_iteration"] =
        static_cast<double>(allocationCount.load() - allocationsBefore) / static_cast<double>(state.iterations());
}

// A client flooding one track with add_event: `state.range(0)` events, each
// found its place through the track's index. Starts are spread at random
// over 4096 beats (range(1) = 0) or all at one beat (range(1) = 1), the case
// that walked the whole track for every addition before the index. Then
// every event is moved once (update_event) and removed by ID.
void BM_TrackFlood(benchmark::State& state) {
    const int64_t count = state.range(0);
    const bool oneBeat = state.range(1) != 0;
    uint64_t seed = 12345;
    auto nextStart = [&seed, oneBeat]() {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return oneBeat ? 1.0f : static_cast<float>((seed >> 33) % 16384) / 4.0f;
    };
    double addSeconds = 0.0;
    double moveSeconds = 0.0;
    double removeSeconds = 0.0;
    for (auto _ : state) {
        SequenceEventTrack* track = SequenceEventTrack_init();
        std::vector<SequenceEvent*> made;
        made.reserve(static_cast<size_t>(count));
        for (int64_t k = 0; k < count; ++k) made.push_back(makeEvent(nextStart()));
        auto started = std::chrono::steady_clock::now();
        for (SequenceEvent* event : made) SequenceEventTrack_addEvent(track, event);
        auto added = std::chrono::steady_clock::now();
        for (SequenceEvent* event : made) {
            const double before = SequenceEvent_startTime(event);
            event->startTime = nextStart();
            SequenceEventTrack_eventMoved(track, event, before);
        }
        auto moved = std::chrono::steady_clock::now();
        for (int64_t k = 0; k < count; ++k) SequenceEventTrack_removeEventByID(track, static_cast<int32_t>(k));
        auto removed = std::chrono::steady_clock::now();
        addSeconds += std::chrono::duration<double>(added - started).count();
        moveSeconds += std::chrono::duration<double>(moved - added).count();
        removeSeconds += std::chrono::duration<double>(removed - moved).count();
        SequenceEventTrack_destroy(track);
    }
    const double runs = static_cast<double>(state.iterations());
    const double total = static_cast<double>(count) * runs;
    state.counters["adds_per_s"] = total / addSeconds;
    state.counters["moves_per_s"] = total / moveSeconds;
    state.counters["removes_per_s"] = total / removeSeconds;
}

// Ten thousand events due at one beat with the default per-period share:
// the cost of one period that hands over its share and holds the rest.
void BM_PerformTenThousandAtOneBeat(benchmark::State& state) {
    Rig rig(0, 0.0f, 0.0f);
    SequenceEventTrack* track = NetworkSequencer_addTrack(rig.sequencer);
    for (int k = 0; k < 10000; ++k) SequenceEventTrack_addEvent(track, makeEvent(0.0f));
    uint64_t allocationsBefore = allocationCount.load();
    for (auto _ : state) {
        NetworkSequencer_perform(rig.sequencer, nullptr, SAMPLE_RATE, FRAMES);
        if (SequenceTransport_currentBeat(NetworkSequencer_transport(rig.sequencer)) > 0.0) {
            state.PauseTiming();
            NetworkSequencer_setCurrentBeat(rig.sequencer, 0.0);
            state.ResumeTiming();
        }
    }
    state.counters["allocations"] = static_cast<double>(allocationCount.load() - allocationsBefore);
    state.counters["events_per_period"] = static_cast<double>(rig.played) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_PerformNothingDue)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_PerformOneDuePerTrack)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_PerformExactOneDuePerTrack)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_PerformLoopWrap)->ArgsProduct({{1, 100, 1000}, {0, 500, 999}});
BENCHMARK(BM_CountingAllocatorSelfCheck);
BENCHMARK(BM_TrackFlood)->ArgsProduct({{1000000}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerformTenThousandAtOneBeat);
