// How long something waited, in nanoseconds: a record any thread can add to
// without locks or allocation (the performance loop timing its wait for the
// read side of the lock), read for percentiles and the longest wait.
//
// Buckets are spaced logarithmically, eight to each power of two, so a
// percentile is the top of the bucket it falls in: at most 12.5% above the
// true value, and never above the longest wait recorded.
#pragma once

#include <atomic>
#include <cstdint>

// Exact buckets for 0 to 7 ns, then eight per power of two up to INT64_MAX.
constexpr int32_t WAIT_HISTOGRAM_BUCKETS = 488;

struct WaitHistogram {
    std::atomic<uint64_t> counts[WAIT_HISTOGRAM_BUCKETS];
    std::atomic<int64_t> longest;
};

// Null when memory cannot be had. A zeroed WaitHistogram of one's own (a
// member, a static) works as well.
WaitHistogram* WaitHistogram_init();
void WaitHistogram_destroy(WaitHistogram* histogram);
// Forgets everything; waits recorded meanwhile may or may not survive.
void WaitHistogram_reset(WaitHistogram* histogram);

// A negative duration counts as 0.
void WaitHistogram_record(WaitHistogram* histogram, int64_t nanoseconds);
uint64_t WaitHistogram_count(const WaitHistogram* histogram);
// The wait that `fraction` (0 to 1: 0.5, 0.99) of the recorded waits do
// not exceed, as the top of its bucket; 0 when nothing was recorded.
int64_t WaitHistogram_percentile(const WaitHistogram* histogram, double fraction);
int64_t WaitHistogram_max(const WaitHistogram* histogram);
