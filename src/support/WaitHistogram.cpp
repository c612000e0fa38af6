/*
 * Turns each wait into a bucket index and counts it there, so recording takes one atomic add and
 * an update of the maximum. Queries walk the counts from the shortest wait upwards and turn a
 * bucket back into a duration. The counts and the maximum are separate atomics, so a query that
 * overlaps a recording may see one without the other.
 */
#include "support/WaitHistogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

namespace {

constexpr auto RELAXED = std::memory_order_relaxed;
constexpr int SUB_BUCKET_BITS = 3;
constexpr int64_t SUB_BUCKETS = int64_t{1} << SUB_BUCKET_BITS;

// From 8 up, the highest set bit picks the group and the next three bits the place in it: 100 has
// power 6, 100 >> 3 is 12, sub is 4, so bucket 4 * 8 + 4 = 36. bucketTop must stay the inverse: 36
// gives 96 + 7 = 103.
int32_t bucketOf(int64_t nanoseconds) {
    const auto value = static_cast<uint64_t>(nanoseconds < 0 ? 0 : nanoseconds);
    if (value < static_cast<uint64_t>(SUB_BUCKETS)) return static_cast<int32_t>(value);
    const int power = 63 - std::countl_zero(value);
    const auto step = static_cast<uint64_t>(SUB_BUCKETS - 1);
    const int64_t sub = static_cast<int64_t>((value >> (power - SUB_BUCKET_BITS)) & step);
    return static_cast<int32_t>((power - SUB_BUCKET_BITS + 1) * SUB_BUCKETS + sub);
}

// The largest duration that falls in `bucket`.
int64_t bucketTop(int32_t bucket) {
    if (bucket < SUB_BUCKETS) return bucket;
    const int shift = static_cast<int>(bucket / SUB_BUCKETS) - 1;
    const uint64_t first = static_cast<uint64_t>(SUB_BUCKETS + bucket % SUB_BUCKETS) << shift;
    const uint64_t top = first + ((uint64_t{1} << shift) - 1);
    return top > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(top);
}

}  // namespace

static_assert(WAIT_HISTOGRAM_BUCKETS == (63 - SUB_BUCKET_BITS + 1) * SUB_BUCKETS, "every int64_t has a bucket");

WaitHistogram* WaitHistogram_init() { return new (std::nothrow) WaitHistogram{}; }

void WaitHistogram_destroy(WaitHistogram* histogram) { delete histogram; }

void WaitHistogram_reset(WaitHistogram* histogram) {
    for (auto& count : histogram->counts) count.store(0, RELAXED);
    histogram->longest.store(0, RELAXED);
}

void WaitHistogram_record(WaitHistogram* histogram, int64_t nanoseconds) {
    if (nanoseconds < 0) nanoseconds = 0;
    histogram->counts[bucketOf(nanoseconds)].fetch_add(1, RELAXED);
    int64_t longest = histogram->longest.load(RELAXED);
    // A failed exchange reloads `longest`, so the loop ends once another thread has stored a wait
    // at least as long.
    while (nanoseconds > longest && !histogram->longest.compare_exchange_weak(longest, nanoseconds, RELAXED)) {
    }
}

uint64_t WaitHistogram_count(const WaitHistogram* histogram) {
    uint64_t total = 0;
    for (const auto& count : histogram->counts) total += count.load(RELAXED);
    return total;
}

int64_t WaitHistogram_percentile(const WaitHistogram* histogram, double fraction) {
    const uint64_t total = WaitHistogram_count(histogram);
    if (total == 0) return 0;
    const double clamped = std::fmin(std::fmax(fraction, 0.0), 1.0);
    // Rounded up and at least 1: half of 5 waits is rank 3, and fraction 0 gives the first
    // occupied bucket.
    const auto rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(clamped * static_cast<double>(total))));
    const int64_t longest = WaitHistogram_max(histogram);
    uint64_t seen = 0;
    for (int32_t bucket = 0; bucket < WAIT_HISTOGRAM_BUCKETS; ++bucket) {
        seen += histogram->counts[bucket].load(RELAXED);
        // A single wait of 100 ns has bucket top 103; the cap returns 100.
        if (seen >= rank) return std::min(bucketTop(bucket), longest);
    }
    return longest;  // waits recorded while counting
}

int64_t WaitHistogram_max(const WaitHistogram* histogram) { return histogram->longest.load(RELAXED); }
