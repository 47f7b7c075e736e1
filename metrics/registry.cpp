#include "metrics/registry.hpp"

#include <algorithm>

#include "strfmt/strfmt.hpp"
#include "strfmt/utf8.hpp"

namespace metrics {

namespace {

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
  if (s.empty() || IsDigit(s.front())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsLower(c) || IsDigit(c) || c == '_'; });
}

bool IsUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t len = strfmt::Utf8Sequence(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

errors::Status CheckLabels(const LabelSet& labels) {
  for (std::size_t i = 0; i < labels.names.size(); ++i) {
    const std::string& n = labels.names[i];
    if (!IsSnakeName(n) || n.starts_with("__")) {
      return errors::Fail(strfmt::Sprintf("label name %q is not valid", n));
    }
    // A histogram's buckets carry "le", a summary's quantiles "quantile".
    if (n == "le" || n == "quantile") {
      return errors::Fail(strfmt::Sprintf("label name %q is reserved", n));
    }
    if (std::find(labels.names.begin(), labels.names.begin() + static_cast<std::ptrdiff_t>(i), n) !=
        labels.names.begin() + static_cast<std::ptrdiff_t>(i)) {
      return errors::Fail(strfmt::Sprintf("label name %q is given twice", n));
    }
  }
  if (labels.values.empty()) return errors::Fail("a family needs at least one set of label values");
  for (std::size_t i = 0; i < labels.values.size(); ++i) {
    const auto& v = labels.values[i];
    if (v.size() != labels.names.size()) {
      return errors::Fail(strfmt::Sprintf("label values #%v give %v values for %v label names",
                                          i + 1, v.size(), labels.names.size()));
    }
    for (const auto& value : v) {
      if (!IsUtf8(value)) {
        return errors::Fail(strfmt::Sprintf("label value %q is not valid UTF-8", value));
      }
    }
    if (std::find(labels.values.begin(), labels.values.begin() + static_cast<std::ptrdiff_t>(i),
                  v) != labels.values.begin() + static_cast<std::ptrdiff_t>(i)) {
      return errors::Fail(strfmt::Sprintf("label values #%v repeat earlier ones", i + 1));
    }
  }
  return {};
}

// A metric without labels is a family of one child with no label values.
LabelSet NoLabels() {
  return LabelSet{.names = {}, .values = {{}}};
}

}  // namespace

Registry::Registry() = default;
Registry::~Registry() = default;

errors::Status Registry::Admit(const std::string& name, const std::string& help, Kind kind,
                               const LabelSet& labels) {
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
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    if (name.ends_with(suffix)) {
      return fail(strfmt::Sprintf("the suffix %q is kept for a histogram's samples", suffix));
    }
  }
  if (help.empty()) return fail("help text is empty");
  if (!IsUtf8(help)) return fail("help text is not valid UTF-8");
  if (auto st = CheckLabels(labels); !st) return fail(st.error().message());

  std::vector<std::string> samples{name};
  if (kind == Kind::Histogram) {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) samples.push_back(name + suffix);
  }
  for (const auto& s : samples) {
    if (samples_.contains(s)) return fail(strfmt::Sprintf("the name %q is taken already", s));
  }
  samples_.insert(samples.begin(), samples.end());
  return {};
}

template <class T, class... Args>
errors::Result<Family<T>*> Registry::AddFamily(std::string name, std::string help, Kind kind,
                                               LabelSet labels, const Args&... args) {
  std::lock_guard lock(mu_);
  if (auto st = Admit(name, help, kind, labels); !st) return std::unexpected(st.error());
  std::unique_ptr<Family<T>> family(new Family<T>(std::move(labels), args...));
  Family<T>* raw = family.get();
  entries_.push_back(Entry{std::move(name), std::move(help), kind, std::move(family)});
  return raw;
}

errors::Result<Counter*> Registry::AddCounter(std::string name, std::string help) {
  auto f = AddCounterFamily(std::move(name), std::move(help), NoLabels());
  if (!f) return std::unexpected(f.error());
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
  if (auto st = Histogram::CheckBounds(bounds); !st) {
    return errors::Fail(strfmt::Sprintf("metric %q: %v", name, st.error().message()));
  }
  return AddFamily<Histogram>(std::move(name), std::move(help), Kind::Histogram, std::move(labels),
                              bounds);
}

errors::Status Registry::AddCallbackGauge(std::string name, std::string help, GaugeReader read) {
  std::lock_guard lock(mu_);
  if (!read) return errors::Fail(strfmt::Sprintf("metric %q: no function to read it", name));
  if (auto st = Admit(name, help, Kind::Gauge, NoLabels()); !st) return st;
  entries_.push_back(Entry{std::move(name), std::move(help), Kind::Gauge, std::move(read)});
  return {};
}

errors::Status Registry::AddCallbackGaugeFamily(std::string name, std::string help,
                                                std::vector<std::string> labelNames,
                                                LabeledGaugeReader read) {
  std::lock_guard lock(mu_);
  if (!read) return errors::Fail(strfmt::Sprintf("metric %q: no function to read it", name));
  if (labelNames.empty()) {
    return errors::Fail(strfmt::Sprintf("metric %q: a family needs label names", name));
  }
  // The names are checked with one set of placeholder values; the real ones come per scrape.
  LabelSet check{labelNames, {std::vector<std::string>(labelNames.size())}};
  if (auto st = Admit(name, help, Kind::Gauge, check); !st) return st;
  entries_.push_back(Entry{std::move(name), std::move(help), Kind::Gauge,
                           LabeledCallback{std::move(labelNames), std::move(read)}});
  return {};
}

}  // namespace metrics
