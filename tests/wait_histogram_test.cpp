// The record of waits: percentiles within a bucket's width of the truth and
// never above the longest wait, exact counts and maximum under concurrent
// recording, and the edges (nothing recorded, negative and huge durations).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "support/WaitHistogram.h"

namespace {

struct HistogramDeleter {
    void operator()(WaitHistogram* histogram) const { WaitHistogram_destroy(histogram); }
};
using HistogramPointer = std::unique_ptr<WaitHistogram, HistogramDeleter>;

HistogramPointer newHistogram() {
    HistogramPointer histogram(WaitHistogram_init());
    EXPECT_NE(histogram, nullptr);
    return histogram;
}

TEST(WaitHistogram, NothingRecordedReadsAsZero) {
    auto histogram = newHistogram();
    EXPECT_EQ(WaitHistogram_count(histogram.get()), 0u);
    EXPECT_EQ(WaitHistogram_percentile(histogram.get(), 0.5), 0);
    EXPECT_EQ(WaitHistogram_max(histogram.get()), 0);
}

// 1 to 1000 microseconds, once each: every percentile lies between the true
// value and one eighth above it, and the longest wait is exact.
TEST(WaitHistogram, PercentilesAreTheTopOfTheirBucket) {
    auto histogram = newHistogram();
    for (int64_t micro = 1000; micro >= 1; --micro) WaitHistogram_record(histogram.get(), micro * 1000);
    EXPECT_EQ(WaitHistogram_count(histogram.get()), 1000u);
    EXPECT_EQ(WaitHistogram_max(histogram.get()), 1000000);
    for (const double fraction : {0.001, 0.25, 0.5, 0.9, 0.99, 0.999, 1.0}) {
        const auto truth = static_cast<int64_t>(fraction * 1000) * 1000;
        const int64_t reported = WaitHistogram_percentile(histogram.get(), fraction);
        EXPECT_GE(reported, truth) << fraction;
        EXPECT_LE(reported, truth + truth / 8) << fraction;
    }
    EXPECT_EQ(WaitHistogram_percentile(histogram.get(), 1.0), 1000000);

    WaitHistogram_reset(histogram.get());
    EXPECT_EQ(WaitHistogram_count(histogram.get()), 0u);
    EXPECT_EQ(WaitHistogram_max(histogram.get()), 0);
}

TEST(WaitHistogram, SmallHugeAndNegativeDurations) {
    auto histogram = newHistogram();
    for (int64_t nanoseconds = 0; nanoseconds < 8; ++nanoseconds) WaitHistogram_record(histogram.get(), nanoseconds);
    EXPECT_EQ(WaitHistogram_percentile(histogram.get(), 0.5), 3);  // below 8 ns every value has its own bucket
    WaitHistogram_record(histogram.get(), -5);
    EXPECT_EQ(WaitHistogram_percentile(histogram.get(), 0.1), 0);
    WaitHistogram_record(histogram.get(), INT64_MAX);
    EXPECT_EQ(WaitHistogram_max(histogram.get()), INT64_MAX);
    EXPECT_EQ(WaitHistogram_percentile(histogram.get(), 1.0), INT64_MAX);
    EXPECT_EQ(WaitHistogram_count(histogram.get()), 10u);
}

TEST(WaitHistogram, ThreadsRecordingAtOnceLoseNothing) {
    auto histogram = newHistogram();
    constexpr int THREADS = 4;
    constexpr int64_t WAITS = 50000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int64_t i = 0; i < WAITS; ++i) WaitHistogram_record(histogram.get(), i * THREADS + t);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(WaitHistogram_count(histogram.get()), static_cast<uint64_t>(THREADS * WAITS));
    EXPECT_EQ(WaitHistogram_max(histogram.get()), THREADS * WAITS - 1);
}

}  // namespace
