#include "audio/SharedClock.h"

#include <sched.h>

#include <cmath>
#include <ctime>

namespace {

constexpr double NANOSECONDS_PER_SECOND = 1e9;
constexpr double TWO_PI = 6.283185307179586;
// The loop's bandwidth: wide at first so that it settles within a second or
// two, then narrow, so that wake-up jitter barely reaches the clock while the
// drift of a device against the system clock (parts per million, changing
// over minutes) is still followed.
constexpr double SETTLING_BANDWIDTH_HZ = 1.0;
constexpr double STEADY_BANDWIDTH_HZ = 0.1;
constexpr double SETTLING_SECONDS = 4.0;
// A wake-up further off than this many periods is not jitter: the device
// stalled or the system clock was set. The loop starts over from it.
constexpr double RESTART_PERIODS = 4.0;
// A wake-up is never early, only late, and now and then very late (another
// thread had the processor). So an early error is taken whole, a late one
// at a quarter of its weight and at most LATE_ERROR_LIMIT_SECONDS: the loop
// settles near the earliest wake-ups, where the periods really start, and a
// single very late one moves it by almost nothing.
constexpr double LATE_ERROR_WEIGHT = 0.25;
constexpr double LATE_ERROR_LIMIT_SECONDS = 250e-6;

double secondsSince(const SharedClock* clock, int64_t unixNs) {
    return static_cast<double>(unixNs - clock->originNs) / NANOSECONDS_PER_SECOND;
}

// A sequence lock without fences: the count goes odd, every word is stored
// with release (so none is seen before the odd count), the count goes even.
// A reader that loaded any new word with acquire then sees the count moved.
void publish(SharedClock* clock, int64_t frame) {
    const uint32_t sequence = clock->sequence.load(std::memory_order_relaxed);
    clock->sequence.store(sequence + 1, std::memory_order_relaxed);
    const double rate =
        clock->periodSeconds > 0.0 ? clock->periodFrames.load(std::memory_order_relaxed) / clock->periodSeconds : 0.0;
    clock->frame.store(frame, std::memory_order_release);
    clock->unixNs.store(clock->originNs + std::llround(clock->current * NANOSECONDS_PER_SECOND),
                        std::memory_order_release);
    clock->sampleRate.store(rate, std::memory_order_release);
    clock->sequence.store(sequence + 2, std::memory_order_release);
}

void restartLoop(SharedClock* clock, int64_t unixNs) {
    clock->originNs = unixNs;
    clock->current = 0.0;
    clock->predicted = clock->periodSeconds;
    clock->updates = 0;
}

}  // namespace

void SharedClock_start(SharedClock* clock, int64_t frame, int64_t unixNs, int32_t sampleRate, int32_t periodFrames) {
    clock->nominalPeriodSeconds = sampleRate > 0 ? static_cast<double>(periodFrames) / sampleRate : 0.0;
    clock->periodSeconds = clock->nominalPeriodSeconds;
    restartLoop(clock, unixNs);
    clock->nominalRate.store(sampleRate, std::memory_order_relaxed);
    clock->periodFrames.store(periodFrames, std::memory_order_relaxed);
    publish(clock, frame);
    clock->running.store(1, std::memory_order_release);
}

void SharedClock_update(SharedClock* clock, int64_t frame, int64_t unixNs) {
    if (clock->nominalPeriodSeconds <= 0.0) return;
    const double now = secondsSince(clock, unixNs);
    const double measured = now - clock->predicted;
    if (std::fabs(measured) > RESTART_PERIODS * clock->nominalPeriodSeconds) {
        // Keeps the rate it has learnt: only the phase starts over.
        restartLoop(clock, unixNs);
        publish(clock, frame);
        return;
    }
    const double error =
        measured <= 0.0 ? measured : LATE_ERROR_WEIGHT * std::min(measured, LATE_ERROR_LIMIT_SECONDS);
    const double elapsed = static_cast<double>(clock->updates) * clock->nominalPeriodSeconds;
    const double bandwidth = elapsed < SETTLING_SECONDS ? SETTLING_BANDWIDTH_HZ : STEADY_BANDWIDTH_HZ;
    const double omega = TWO_PI * bandwidth * clock->nominalPeriodSeconds;
    clock->current = clock->predicted;
    clock->predicted += std::sqrt(2.0) * omega * error + clock->periodSeconds;
    clock->periodSeconds += omega * omega * error;
    clock->updates += 1;
    // Far from the origin a double loses the nanoseconds: move it up.
    if (clock->current > 3600.0) {
        const auto shift = static_cast<int64_t>(clock->current) * 1'000'000'000;
        clock->originNs += shift;
        clock->current -= static_cast<double>(shift) / NANOSECONDS_PER_SECOND;
        clock->predicted -= static_cast<double>(shift) / NANOSECONDS_PER_SECOND;
    }
    publish(clock, frame);
}

void SharedClock_stop(SharedClock* clock) { clock->running.store(0, std::memory_order_release); }

SharedClockReading SharedClock_read(const SharedClock* clock) {
    SharedClockReading reading{};
    for (;;) {
        const uint32_t before = clock->sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0) {
            sched_yield();  // an update is being published: a few stores, unless its thread was preempted
            continue;
        }
        reading.frame = clock->frame.load(std::memory_order_acquire);
        reading.unixNs = clock->unixNs.load(std::memory_order_acquire);
        reading.sampleRate = clock->sampleRate.load(std::memory_order_acquire);
        reading.nominalRate = clock->nominalRate.load(std::memory_order_acquire);
        reading.periodFrames = clock->periodFrames.load(std::memory_order_acquire);
        if (clock->sequence.load(std::memory_order_relaxed) == before) break;
    }
    reading.running = clock->running.load(std::memory_order_acquire) != 0;
    if (!(reading.sampleRate > 0.0)) reading.sampleRate = reading.nominalRate;
    return reading;
}

int64_t SharedClockReading_frameAt(const SharedClockReading* reading, int64_t unixNs) {
    if (!(reading->sampleRate > 0.0)) return reading->frame;
    const double seconds = static_cast<double>(unixNs - reading->unixNs) / NANOSECONDS_PER_SECOND;
    return reading->frame + std::llround(seconds * reading->sampleRate);
}

int64_t SharedClockReading_unixNsAt(const SharedClockReading* reading, int64_t frame) {
    if (!(reading->sampleRate > 0.0)) return reading->unixNs;
    const double seconds = static_cast<double>(frame - reading->frame) / reading->sampleRate;
    return reading->unixNs + std::llround(seconds * NANOSECONDS_PER_SECOND);
}

int64_t SharedClock_realtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}
