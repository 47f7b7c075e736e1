// The metric kinds. Updating one is a single relaxed atomic operation (two for a histogram):
// no lock, no lookup, so they belong on hot paths. A labelled family hands out a reference to
// each child once, at set-up; the caller keeps it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "errors/error.hpp"

namespace metrics {

// A count that only goes up.
class Counter {
 public:
  Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A value that goes up and down: a whole number (Gauge) or a real one (DoubleGauge).
template <class T>
class BasicGauge {
  static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>);

 public:
  BasicGauge() = default;
  BasicGauge(const BasicGauge&) = delete;
  BasicGauge& operator=(const BasicGauge&) = delete;

  void Set(T v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void Inc(T n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void Dec(T n = 1) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
  T Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> value_{0};
};

using Gauge = BasicGauge<std::int64_t>;
using DoubleGauge = BasicGauge<double>;

// Observations (durations in seconds, sizes in bytes) counted in buckets fixed at creation.
class Histogram {
 public:
  // What a scrape shows: the count of observations at or below each bound, then the count of
  // all of them (the +Inf bucket, which is also the total), and their sum.
  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // bounds.size() + 1 entries
    double sum = 0;
  };

  // The upper bounds of the buckets, strictly increasing and finite (CheckBounds); the +Inf
  // bucket is always there and is not listed.
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // An observation equal to a bound counts in that bound's bucket; NaN and anything above the
  // last bound count only in +Inf.
  void Observe(double v) noexcept {
    std::size_t i = bounds_.size();
    if (!std::isnan(v)) {
      i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) -
                                   bounds_.begin());
    }
    counts_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
  }

  const std::vector<double>& Bounds() const noexcept { return bounds_; }
  Snapshot Read() const;

  // Whether the bounds suit a histogram: strictly increasing and finite.
  static errors::Status CheckBounds(const std::vector<double>& bounds);

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
};

}  // namespace metrics
