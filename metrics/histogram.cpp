#include "metrics/metric.hpp"
#include "strfmt/strfmt.hpp"

namespace metrics {

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.reserve(bounds_.size() + 1);
  // The total is the sum of the buckets as read here, so +Inf and _count always agree even
  // while observations go on.
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

errors::Status Histogram::CheckBounds(const std::vector<double>& bounds) {
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i])) {
      return errors::Fail(strfmt::Sprintf("bucket bound %v is not finite", bounds[i]));
    }
    if (i > 0 && !(bounds[i - 1] < bounds[i])) {
      return errors::Fail(
          strfmt::Sprintf("bucket bounds must increase: %v follows %v", bounds[i], bounds[i - 1]));
    }
  }
  return {};
}

}  // namespace metrics
