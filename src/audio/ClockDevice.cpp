/*
 * Paces a reader by sleeping to computed deadlines instead of waiting on hardware. Opening fixes a
 * start moment; each wait derives its deadline from that start and the count of delivered periods,
 * sleeps until then and advances the count. A wait that finds itself too late resets the start and
 * the count together, since neither means anything without the other.
 */
#include "audio/ClockDevice.h"
#include "support/RealtimeLog.h"

#include <cerrno>
#include <cstdio>
#include <new>

namespace {

constexpr int64_t NANOSECONDS_PER_SECOND = 1000000000;

int64_t toNanoseconds(const timespec& time) { return int64_t(time.tv_sec) * NANOSECONDS_PER_SECOND + time.tv_nsec; }

timespec toTimespec(int64_t nanoseconds) {
    timespec time{};
    time.tv_sec = time_t(nanoseconds / NANOSECONDS_PER_SECOND);
    time.tv_nsec = long(nanoseconds % NANOSECONDS_PER_SECOND);
    return time;
}

int64_t now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return toNanoseconds(time);
}

// Exact for any run length: whole seconds and the remainder are scaled apart.
int64_t framesToNanoseconds(int64_t frames, int32_t sampleRate) {
    // At 44100 Hz, 44101 frames give 1000000000 + 1 * 1000000000 / 44100 = 1000022675 ns.
    // Multiplying the whole frame count first would overflow 64 bits after about 53 hours at 48000
    // Hz.
    return frames / sampleRate * NANOSECONDS_PER_SECOND + frames % sampleRate * NANOSECONDS_PER_SECOND / sampleRate;
}

int64_t dueTime(const ClockDevice* device, int64_t period) {
    return toNanoseconds(device->start) + framesToNanoseconds(period * device->periodFrames, device->sampleRate);
}

void sleepUntil(int64_t moment) {
    timespec deadline = toTimespec(moment);
    // The deadline is absolute, so a sleep cut short by a signal resumes towards the same moment.
    // clock_nanosleep returns its error instead of setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace

ClockDevice* ClockDevice_init() {
    auto* device = new (std::nothrow) ClockDevice{};
    if (device == nullptr) RealtimeLog_print("%s\n", "ClockDevice: out of memory");
    return device;
}

void ClockDevice_destroy(ClockDevice* device) { delete device; }

int ClockDevice_open(ClockDevice* device, int32_t sampleRate, int32_t periodFrames, int32_t bufferFrames) {
    if (sampleRate <= 0 || periodFrames <= 0 || bufferFrames < periodFrames) return -1;
    device->sampleRate = sampleRate;
    device->periodFrames = periodFrames;
    device->bufferFrames = bufferFrames;
    clock_gettime(CLOCK_MONOTONIC, &device->start);
    device->periodsDelivered = 0;
    device->isOpen = 1;
    return 0;
}

void ClockDevice_close(ClockDevice* device) { device->isOpen = 0; }

int32_t ClockDevice_waitForPeriod(ClockDevice* device) {
    if (!device->isOpen) return -1;
    int64_t due = dueTime(device, device->periodsDelivered + 1);
    int64_t lateness = now() - due;
    // With 480-frame periods and a 960-frame buffer at 48000 Hz, a reader up to 20 ms late catches
    // up without sleeping; beyond that the schedule restarts.
    if (lateness > framesToNanoseconds(device->bufferFrames, device->sampleRate)) {
        // The missed periods are gone, as they would be from a full buffer:
        // the period due now is the first of a new schedule.
        device->start = toTimespec(now() - framesToNanoseconds(device->periodFrames, device->sampleRate));
        device->periodsDelivered = 0;
        device->overruns += 1;
        // The start now lies one period back, so period 1 is due at about this moment and the
        // sleep below ends at once.
        due = dueTime(device, 1);
    }
    sleepUntil(due);
    device->periodsDelivered += 1;
    device->lastDueNs = due;
    return device->periodFrames;
}

int64_t ClockDevice_overruns(const ClockDevice* device) { return device->overruns; }

int64_t ClockDevice_periodsDelivered(const ClockDevice* device) { return device->periodsDelivered; }

int64_t ClockDevice_lastDueNs(const ClockDevice* device) { return device->lastDueNs; }
