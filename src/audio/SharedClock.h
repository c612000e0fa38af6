// The relation between the server's sample clock (frames performed since the
// device first opened, the recording's frame index) and the system's
// real-time clock, so that a client can stamp a bundle for a given frame.
//
// The performance thread reports, once per period, the frame at which the
// period starts and the moment it woke for it. A late wake-up must not move
// the clock, so the moments go through a second-order delay-locked loop: it
// predicts when the next period starts, corrects its prediction by a small
// share of the error, and so follows the device's rate against the system
// clock (its drift) while a single late wake-up moves it by a fraction of
// its lateness. A wake-up off by more than a few periods (a stall, a device
// restarted) starts the loop afresh from there.
//
// The performance thread is the only writer and never waits: it publishes
// through a sequence lock made of atomics (no allocation, no mutex). Readers
// on any thread retry while a period's update is being published.
#pragma once

#include <atomic>
#include <cstdint>

struct SharedClockReading {
    int64_t frame;           // the start of the period being performed
    int64_t unixNs;          // the moment that frame was performed, filtered
    double sampleRate;       // frames per second of the system clock, measured
    int32_t nominalRate;     // the rate the device was opened at
    int32_t periodFrames;
    bool running;            // false before the device first opened, and while it is closed
};

struct SharedClock {
    std::atomic<uint32_t> sequence{0};
    std::atomic<int64_t> frame{0};
    std::atomic<int64_t> unixNs{0};
    std::atomic<double> sampleRate{0.0};
    std::atomic<int32_t> nominalRate{0};
    std::atomic<int32_t> periodFrames{0};
    std::atomic<int32_t> running{0};

    // The loop's state: the performance thread's alone. Times are seconds
    // since `originNs`, which keeps them small enough for a double's precision.
    int64_t originNs = 0;
    double predicted = 0.0;       // when the next period starts
    double current = 0.0;         // when the period being performed started
    double periodSeconds = 0.0;   // the filtered length of a period
    double nominalPeriodSeconds = 0.0;
    int64_t updates = 0;
};

// Performance thread. `start` at every open of the device (with the frame
// the first period starts at), `update` once per period after that, `stop`
// when the device closes.
void SharedClock_start(SharedClock* clock, int64_t frame, int64_t unixNs, int32_t sampleRate, int32_t periodFrames);
void SharedClock_update(SharedClock* clock, int64_t frame, int64_t unixNs);
void SharedClock_stop(SharedClock* clock);

// Any thread: a consistent copy of what was last published.
SharedClockReading SharedClock_read(const SharedClock* clock);
// The frame a moment of the system clock falls on (rounded to the nearest),
// by the reading's relation.
int64_t SharedClockReading_frameAt(const SharedClockReading* reading, int64_t unixNs);
// The moment a frame falls on.
int64_t SharedClockReading_unixNsAt(const SharedClockReading* reading, int64_t frame);

// CLOCK_REALTIME now, in nanoseconds since 1970.
int64_t SharedClock_realtimeNs();
