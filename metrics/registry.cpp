/*
 * Checks metrics and stores them in the registry. The adders for a single metric call their family
 * counterparts with one empty set of label values, and the family adders meet in AddFamily, which
 * has Admit check the names and claim them, then builds the children and appends an entry.
 * Callback gauges have no children to build, so they call Admit themselves and store the reader.
 * The mutex covers the claimed names and the entries together, and a metric that fails a check
 * changes neither.
 */
#include "metrics/registry.hpp"

#include <algorithm>

#include "strfmt/strfmt.hpp"
#include "strfmt/utf8.hpp"

namespace metrics {

namespace {

// A plain range test ignores the locale and simply rejects bytes from 0x80 up, which may be
// negative as char and are undefined input for std::islower.
bool IsLower(char c) {
  return c >= 'a' && c <= 'z';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Metric and label names in snake case: lower-case letters, digits and '_', not starting with
// a digit. Prometheus allows more (upper case; ':' in metric names), but upper case draws lint
// warnings and ':' is kept for recording rules.
bool IsSnakeName(std::string_view s) {
  // The empty test comes first because front() on an empty view is undefined.
  if (s.empty() || IsDigit(s.front())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsLower(c) || IsDigit(c) || c == '_'; });
}

// An empty list passes; whether a metric may go without labels is for Admit to decide. A single
// leading underscore is accepted, a double one is not.
errors::Status CheckLabelNames(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    if (!IsSnakeName(n) || n.starts_with("__")) {
      return errors::Fail(strfmt::Sprintf("label name %q is not valid", n));
    }
    // A histogram's buckets carry "le", a summary's quantiles "quantile".
    if (n == "le" || n == "quantile") {
      return errors::Fail(strfmt::Sprintf("label name %q is reserved", n));
    }
    // Only the names before i are searched, so reaching the end of that prefix means no duplicate.
    // With {"a", "b", "a"}, i = 2 searches the first two, finds "a" at 0 and fails.
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), n) !=
        names.begin() + static_cast<std::ptrdiff_t>(i)) {
      return errors::Fail(strfmt::Sprintf("label name %q is given twice", n));
    }
  }
  return {};
}

// With no label names each set must be empty, and a second empty set would be a repeat, so an
// unlabelled metric always passes with exactly one child.
errors::Status CheckLabelValues(const std::vector<std::string>& names,
                                const std::vector<std::vector<std::string>>& values) {
  if (values.empty()) return errors::Fail("a family needs at least one set of label values");
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& v = values[i];
    if (v.size() != names.size()) {
      // Sets are numbered from 1 in the messages, so values[0] is reported as #1.
      return errors::Fail(strfmt::Sprintf("label values #%v give %v values for %v label names",
                                          i + 1, v.size(), names.size()));
    }
    for (const auto& value : v) {
      if (!strfmt::IsUtf8(value)) {
        return errors::Fail(strfmt::Sprintf("label value %q is not valid UTF-8", value));
      }
    }
    if (std::find(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), v) !=
        values.begin() + static_cast<std::ptrdiff_t>(i)) {
      return errors::Fail(strfmt::Sprintf("label values #%v repeat earlier ones", i + 1));
    }
  }
  return {};
}

// A metric without labels is a family of one child with no label values.
LabelSet NoLabels() {
  // The outer list holds one empty set, not zero sets: CheckLabelValues refuses zero, and the
  // single-metric adders take the child at index 0.
  return LabelSet{.names = {}, .values = {{}}};
}

}  // namespace

Registry::Registry() = default;
Registry::~Registry() = default;

// A null values pointer means the children are known only at scrape time, so their values cannot
// be checked here. Names are claimed as the very last step, so a refused metric can be added again
// under the same name once corrected.
errors::Status Registry::Admit(const std::string& name, const std::string& help, Kind kind,
                               const std::vector<std::string>& labelNames,
                               const std::vector<std::vector<std::string>>* values) {
  auto fail = [&](const std::string& why) {
    return errors::Fail(strfmt::Sprintf("metric %q: %v", name, why));
  };
  if (!IsSnakeName(name)) return fail("not a valid metric name");
  if (name.starts_with("__")) return fail("names starting with \"__\" are reserved");
  if (kind == Kind::Counter && !name.ends_with("_total")) {
    return fail("a counter's name must end with \"_total\"");
  }
  if (kind != Kind::Counter && name.ends_with("_total")) {
    return fail("only a counter's name may end with \"_total\"");
  }
  // Refused for every kind, histograms included, so no other metric can hold a name that a
  // histogram derives from its own.
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    if (name.ends_with(suffix)) {
      return fail(strfmt::Sprintf("the suffix %q is kept for a histogram's samples", suffix));
    }
  }
  if (help.empty()) return fail("help text is empty");
  if (!strfmt::IsUtf8(help)) return fail("help text is not valid UTF-8");
  if (auto st = CheckLabelNames(labelNames); !st) return fail(st.error().message());
  if (values == nullptr && labelNames.empty()) return fail("a family needs at least one label");
  if (values != nullptr) {
    if (auto st = CheckLabelValues(labelNames, *values); !st) return fail(st.error().message());
  }

  // A histogram named "latency" claims "latency", "latency_bucket", "latency_sum" and
  // "latency_count"; other kinds claim just their own name.
  std::vector<std::string> samples{name};
  if (kind == Kind::Histogram) {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) samples.push_back(name + suffix);
  }
  // All the names are looked up before any is inserted, so a clash never leaves some of them
  // claimed.
  for (const auto& s : samples) {
    if (samples_.contains(s)) return fail(strfmt::Sprintf("the name %q is taken already", s));
  }
  samples_.insert(samples.begin(), samples.end());
  return {};
}

template <class T, class... Args>
errors::Result<Family<T>*> Registry::AddFamily(std::string name, std::string help, Kind kind,
                                               LabelSet labels, const Args&... args) {
  // Locked here and not in the public adders, which call one another: std::mutex is not recursive.
  std::lock_guard lock(mu_);
  if (auto st = Admit(name, help, kind, labels.names, &labels.values); !st) {
    return std::unexpected(st.error());
  }
  // The constructor is private and Registry is a friend, so std::make_unique could not call it.
  // The labels are moved only now, after Admit has read them.
  std::unique_ptr<Family<T>> family(new Family<T>(std::move(labels), args...));
  // The family lives on the heap, so this pointer stays valid when entries_ grows and moves its
  // entries.
  Family<T>* raw = family.get();
  entries_.push_back(Entry{std::move(name), std::move(help), kind, std::move(family)});
  return raw;
}

errors::Result<Counter*> Registry::AddCounter(std::string name, std::string help) {
  auto f = AddCounterFamily(std::move(name), std::move(help), NoLabels());
  if (!f) return std::unexpected(f.error());
  // NoLabels gives exactly one child, so index 0 exists.
  return &(*f)->At(0);
}

errors::Result<Family<Counter>*> Registry::AddCounterFamily(std::string name, std::string help,
                                                            LabelSet labels) {
  return AddFamily<Counter>(std::move(name), std::move(help), Kind::Counter, std::move(labels));
}

errors::Result<Gauge*> Registry::AddGauge(std::string name, std::string help) {
  auto f = AddGaugeFamily(std::move(name), std::move(help), NoLabels());
  if (!f) return std::unexpected(f.error());
  return &(*f)->At(0);
}

errors::Result<Family<Gauge>*> Registry::AddGaugeFamily(std::string name, std::string help,
                                                        LabelSet labels) {
  return AddFamily<Gauge>(std::move(name), std::move(help), Kind::Gauge, std::move(labels));
}

errors::Result<DoubleGauge*> Registry::AddDoubleGauge(std::string name, std::string help) {
  auto f = AddDoubleGaugeFamily(std::move(name), std::move(help), NoLabels());
  if (!f) return std::unexpected(f.error());
  return &(*f)->At(0);
}

errors::Result<Family<DoubleGauge>*> Registry::AddDoubleGaugeFamily(std::string name,
                                                                    std::string help,
                                                                    LabelSet labels) {
  // Shares Kind::Gauge with the integer-named adder's families; the variant in the entry still
  // tells the two types apart.
  return AddFamily<DoubleGauge>(std::move(name), std::move(help), Kind::Gauge, std::move(labels));
}

errors::Result<Histogram*> Registry::AddHistogram(std::string name, std::string help,
                                                  std::vector<double> bounds) {
  auto f = AddHistogramFamily(std::move(name), std::move(help), std::move(bounds), NoLabels());
  if (!f) return std::unexpected(f.error());
  return &(*f)->At(0);
}

errors::Result<Family<Histogram>*> Registry::AddHistogramFamily(std::string name, std::string help,
                                                                std::vector<double> bounds,
                                                                LabelSet labels) {
  // Needs no registry state, so it runs before the lock is taken. Bad bounds are therefore
  // reported ahead of a bad name.
  if (auto st = Histogram::CheckBounds(bounds); !st) {
    return errors::Fail(strfmt::Sprintf("metric %q: %v", name, st.error().message()));
  }
  // The bounds go by const reference because every child is constructed from the same ones.
  return AddFamily<Histogram>(std::move(name), std::move(help), Kind::Histogram, std::move(labels),
                              bounds);
}

errors::Status Registry::AddCallbackGauge(std::string name, std::string help, GaugeReader read) {
  std::lock_guard lock(mu_);
  // Calling an empty std::function throws, so it is refused here, before Admit could claim the
  // name.
  if (!read) return errors::Fail(strfmt::Sprintf("metric %q: no function to read it", name));
  const LabelSet none = NoLabels();
  if (auto st = Admit(name, help, Kind::Gauge, none.names, &none.values); !st) return st;
  entries_.push_back(Entry{std::move(name), std::move(help), Kind::Gauge, std::move(read)});
  return {};
}

errors::Status Registry::AddCallbackGaugeFamily(std::string name, std::string help,
                                                std::vector<std::string> labelNames,
                                                GaugeFamilyReader read) {
  std::lock_guard lock(mu_);
  if (!read) return errors::Fail(strfmt::Sprintf("metric %q: no function to read it", name));
  // The null pointer skips the value checks and makes Admit insist on at least one label name.
  if (auto st = Admit(name, help, Kind::Gauge, labelNames, nullptr); !st) return st;
  entries_.push_back(Entry{std::move(name), std::move(help), Kind::Gauge,
                           CallbackFamily{std::move(labelNames), std::move(read)}});
  return {};
}

}  // namespace metrics
