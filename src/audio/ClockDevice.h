// A device that needs no sound hardware: it delivers one period per period
// of real time, measured on the monotonic clock, captures silence and
// discards what is played. Each period is due at an absolute moment counted
// from the start, so time spent between reads never accumulates as drift.
//
// Like a card whose buffer overflows, a reader that falls more than a whole
// buffer behind does not get the missed periods in a burst: the schedule
// starts again from the present and the overrun is counted.
#pragma once

#include <cstdint>
#include <ctime>

struct ClockDevice {
    int32_t sampleRate;
    int32_t periodFrames;
    int32_t bufferFrames;
    timespec start;
    int64_t periodsDelivered;  // since start
    int64_t lastDueNs;         // CLOCK_MONOTONIC moment the last delivered period was due
    int64_t overruns;
    int isOpen;
};

ClockDevice* ClockDevice_init();
void ClockDevice_destroy(ClockDevice* device);

// Starts the clock: the first period is due one period from now. -1 when
// a setting is not positive or the buffer is smaller than a period.
int ClockDevice_open(ClockDevice* device, int32_t sampleRate, int32_t periodFrames, int32_t bufferFrames);
void ClockDevice_close(ClockDevice* device);

// Sleeps until the next period is due (at once when it already is).
// Returns the number of frames of that period, or -1 when not open.
int32_t ClockDevice_waitForPeriod(ClockDevice* device);

int64_t ClockDevice_overruns(const ClockDevice* device);
// The moment (CLOCK_MONOTONIC nanoseconds) the period last delivered was due:
// when it started, whenever the reader woke.
int64_t ClockDevice_lastDueNs(const ClockDevice* device);
int64_t ClockDevice_periodsDelivered(const ClockDevice* device);
