// The shared clock fed with period starts as a performance thread would see
// them: late wake-ups must barely move it, a device slower than the system
// clock must be followed without the error growing, a stall restarts it, and
// a reader on another thread never sees half of an update.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>

#include "audio/SharedClock.h"

namespace {

constexpr int32_t kRate = 44100;
constexpr int64_t kStartNs = 1'700'000'000'000'000'000;

struct Simulation {
    int32_t period;
    double drift;  // the device's rate against the system clock, minus one
    SharedClock clock;
    int64_t frame = 0;

    // When the period starting at `frame` really starts.
    int64_t trueNs(int64_t atFrame) const {
        return kStartNs + std::llround(static_cast<double>(atFrame) / (kRate * (1.0 + drift)) * 1e9);
    }
};

// The clock's error against the true period starts (ns), over every period
// after the first `settleSeconds`, with wake-ups late by up to `jitterNs`
// (and now and then by ten times that).
std::pair<double, double> errorRange(Simulation& simulation, double seconds, double settleSeconds, int64_t jitterNs) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int64_t> late(0, jitterNs);
    SharedClock_start(&simulation.clock, 0, simulation.trueNs(0) + late(random), kRate, simulation.period);
    double low = 1e18;
    double high = -1e18;
    const auto periods = static_cast<int64_t>(seconds * kRate / simulation.period);
    for (int64_t k = 1; k < periods; ++k) {
        simulation.frame = k * simulation.period;
        const int64_t lateness = k % 97 == 0 ? 10 * late(random) : late(random);
        SharedClock_update(&simulation.clock, simulation.frame, simulation.trueNs(simulation.frame) + lateness);
        if (static_cast<double>(simulation.frame) / kRate < settleSeconds) continue;
        const SharedClockReading reading = SharedClock_read(&simulation.clock);
        // Where the clock puts a frame one second ahead, against the truth.
        const int64_t ahead = simulation.frame + kRate;
        const double error =
            static_cast<double>(SharedClockReading_unixNsAt(&reading, ahead) - simulation.trueNs(ahead));
        low = std::min(low, error);
        high = std::max(high, error);
    }
    return {low, high};
}

TEST(SharedClock, LateWakeUpsBarelyMoveItAndDriftIsFollowed) {
    for (const int32_t period : {256, 2000}) {
        for (const double drift : {0.0, 100e-6}) {
            SCOPED_TRACE("period " + std::to_string(period) + ", drift " + std::to_string(drift));
            Simulation simulation{period, drift, {}};
            // An hour of wake-ups up to 0.2 ms late (2 ms now and then).
            const auto [low, high] = errorRange(simulation, 3600.0, 30.0, 200'000);
            // The clock stays between the true starts and the ordinary
            // lateness, the very late wake-ups leave no mark, it moves by
            // well under the jitter, and the drift does not make it grow.
            EXPECT_GT(low, -50'000.0);
            EXPECT_LT(high, 200'000.0);
            EXPECT_LT(high - low, 120'000.0);
            const SharedClockReading reading = SharedClock_read(&simulation.clock);
            EXPECT_NEAR(reading.sampleRate, kRate * (1.0 + drift), 0.2);
        }
    }
}

TEST(SharedClock, AStallStartsItAfresh) {
    Simulation simulation{512, 0.0, {}};
    SharedClock_start(&simulation.clock, 0, simulation.trueNs(0), kRate, 512);
    for (int64_t k = 1; k < 1000; ++k) SharedClock_update(&simulation.clock, k * 512, simulation.trueNs(k * 512));
    // The device stops for a second; its frames go on from where they were.
    const int64_t resumedNs = simulation.trueNs(1000 * 512) + 1'000'000'000;
    SharedClock_update(&simulation.clock, 1000 * 512, resumedNs);
    const SharedClockReading reading = SharedClock_read(&simulation.clock);
    EXPECT_EQ(reading.frame, 1000 * 512);
    EXPECT_EQ(reading.unixNs, resumedNs);
    EXPECT_EQ(SharedClockReading_frameAt(&reading, resumedNs + 1'000'000'000), 1000 * 512 + kRate);
    SharedClock_stop(&simulation.clock);
    EXPECT_FALSE(SharedClock_read(&simulation.clock).running);
}

TEST(SharedClock, ReadersNeverSeeHalfAnUpdate) {
    Simulation simulation{64, 0.0, {}};
    SharedClock_start(&simulation.clock, 0, simulation.trueNs(0), kRate, 64);
    std::atomic<bool> done{false};
    std::atomic<int64_t> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const SharedClockReading reading = SharedClock_read(&simulation.clock);
            // Exact inputs: each published frame comes with its own time.
            if (std::llabs(reading.unixNs - simulation.trueNs(reading.frame)) > 1000) torn.fetch_add(1);
        }
    });
    for (int64_t k = 1; k < 200'000; ++k) SharedClock_update(&simulation.clock, k * 64, simulation.trueNs(k * 64));
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
