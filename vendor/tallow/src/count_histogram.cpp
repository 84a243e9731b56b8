#include "tallow/perf.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace tallow::perf {

// Values below 128 have a bucket each; above, every power of two is split into 64 equal buckets.
std::uint64_t CountHistogram::bucket_of(std::uint64_t value) {
    if (value < 128) return value;
    const unsigned k = 63u - static_cast<unsigned>(std::countl_zero(value));
    return (value >> (k - 6)) + 64u * (k - 6);
}

std::uint64_t CountHistogram::bucket_top(std::uint64_t bucket) {
    if (bucket < 64) return bucket;
    // The last bucket ends at the largest value; past it the shift below would reach 64 bits.
    if (bucket >= kBuckets - 1) return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t shift = (bucket - 64) >> 6;
    return (((bucket & 63) + 65) << shift) - 1;
}

// A full bucket and a full sum stay full: wrapping would drop 2^32 values of a bucket from every
// percentile, and make a sum smaller than the values in it.
void CountHistogram::add(std::uint64_t value) {
    auto& slot = buckets_[bucket_of(value)];
    if (slot != std::numeric_limits<std::uint32_t>::max()) ++slot;
    ++count_;
    sum_ = value > std::numeric_limits<std::uint64_t>::max() - sum_
               ? std::numeric_limits<std::uint64_t>::max()
               : sum_ + value;
    if (value > max_) max_ = value;
}

std::uint64_t CountHistogram::percentile(double fraction) const {
    if (count_ == 0) return 0;
    // A double outside 0 to 2^64 (negative, not a number, or a fraction far above 1) has no unsigned
    // 64-bit value: negative and NaN fractions rank as 0, larger products as the largest rank.
    if (!(fraction > 0.0)) fraction = 0.0;
    const double product = std::ceil(fraction * static_cast<double>(count_));
    std::uint64_t rank = product >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                           : static_cast<std::uint64_t>(product);
    if (rank < 1) rank = 1;
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
        seen += buckets_[b];
        if (seen >= rank) return std::min(bucket_top(b), max_);
    }
    return max_;
}

} // namespace tallow::perf
