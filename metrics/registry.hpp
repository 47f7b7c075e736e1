// The registry: every metric the program exposes, by name, with its help text, in the order it
// was added. Metrics are added at set-up (which takes a lock and checks names); updating one
// afterwards goes straight to its atomics. Render (exposition.cpp) writes the whole registry in
// the Prometheus text format.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/error.hpp"
#include "metrics/metric.hpp"

namespace metrics {

// The labels of a family: their names, and every combination of values it will ever have, one
// per child, each in the order of the names. A child exists from the start (at zero).
struct LabelSet {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> values;
};

// Metrics of one name told apart by label values, all declared when the family is added.
template <class T>
class Family {
 public:
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const std::vector<std::string>& LabelNames() const noexcept { return labels_.names; }
  std::size_t Size() const noexcept { return children_.size(); }
  // The children in the order their values were declared.
  T& At(std::size_t i) { return children_.at(i); }
  const T& At(std::size_t i) const { return children_.at(i); }
  const std::vector<std::string>& LabelValues(std::size_t i) const { return labels_.values.at(i); }

  // The child with exactly these label values; nullptr when they were not declared. Meant for
  // set-up: keep the reference rather than looking it up per update.
  T* With(std::initializer_list<std::string_view> values) {
    for (std::size_t i = 0; i < children_.size(); ++i) {
      const auto& have = labels_.values[i];
      if (std::equal(have.begin(), have.end(), values.begin(), values.end())) {
        return &children_[i];
      }
    }
    return nullptr;
  }

 private:
  friend class Registry;
  template <class... Args>
  Family(LabelSet labels, const Args&... args) : labels_(std::move(labels)) {
    for (std::size_t i = 0; i < labels_.values.size(); ++i) children_.emplace_back(args...);
  }

  LabelSet labels_;
  std::deque<T> children_;  // a deque never moves what it holds
};

// Reads a gauge's value at scrape time; nullopt leaves the metric out of that scrape.
using GaugeReader = std::function<std::optional<double>()>;

// One child of a gauge family whose children are known only at scrape time: its label values,
// in the order of the family's label names, and its value.
struct LabeledValue {
  std::vector<std::string> labels;
  double value = 0;
};
using LabeledGaugeReader = std::function<std::vector<LabeledValue>()>;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each Add checks the name (snake case: lower-case letters, digits and '_', not starting
  // with a digit or "__"; a counter's ends with "_total", no other kind's does, and none ends
  // with "_bucket", "_sum" or "_count"), that the help text is not empty, that no sample name
  // is taken already (a histogram also takes <name>_bucket, _sum and _count), the label names
  // (snake case, not "le" or "quantile") and values (UTF-8, one per name, no combination twice)
  // and a histogram's bounds. The metric lives as long as the registry.
  errors::Result<Counter*> AddCounter(std::string name, std::string help);
  errors::Result<Family<Counter>*> AddCounterFamily(std::string name, std::string help,
                                                    LabelSet labels);
  errors::Result<Gauge*> AddGauge(std::string name, std::string help);
  errors::Result<Family<Gauge>*> AddGaugeFamily(std::string name, std::string help,
                                                LabelSet labels);
  errors::Result<DoubleGauge*> AddDoubleGauge(std::string name, std::string help);
  errors::Result<Family<DoubleGauge>*> AddDoubleGaugeFamily(std::string name, std::string help,
                                                            LabelSet labels);
  errors::Result<Histogram*> AddHistogram(std::string name, std::string help,
                                          std::vector<double> bounds);
  errors::Result<Family<Histogram>*> AddHistogramFamily(std::string name, std::string help,
                                                        std::vector<double> bounds,
                                                        LabelSet labels);
  // A gauge whose value `read` supplies at each scrape. `read` runs on the scraping thread with
  // the registry locked: it must be quick, thread-safe and must not add metrics.
  errors::Status AddCallbackGauge(std::string name, std::string help, GaugeReader read);
  // A gauge family whose children `read` supplies at each scrape, under the same rules. A child
  // whose values do not fit the label names or are not UTF-8 is left out, and of children with
  // the same values only the first is written.
  errors::Status AddCallbackGaugeFamily(std::string name, std::string help,
                                        std::vector<std::string> labelNames,
                                        LabeledGaugeReader read);

  // The whole registry in the Prometheus text exposition format 0.0.4.
  std::string Render() const;

 private:
  enum class Kind { Counter, Gauge, Histogram };
  struct LabeledCallback {
    std::vector<std::string> names;
    LabeledGaugeReader read;
  };
  struct Entry {
    std::string name;
    std::string help;
    Kind kind;
    std::variant<std::unique_ptr<Family<Counter>>, std::unique_ptr<Family<Gauge>>,
                 std::unique_ptr<Family<DoubleGauge>>, std::unique_ptr<Family<Histogram>>,
                 GaugeReader, LabeledCallback>
        metric;
  };

  // Checks the entry and takes its sample names; the caller holds mu_.
  errors::Status Admit(const std::string& name, const std::string& help, Kind kind,
                       const LabelSet& labels);
  template <class T, class... Args>
  errors::Result<Family<T>*> AddFamily(std::string name, std::string help, Kind kind,
                                       LabelSet labels, const Args&... args);

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::set<std::string, std::less<>> samples_;  // every sample name in use
};

}  // namespace metrics
