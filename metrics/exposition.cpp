/*
 * Renders a whole registry as Prometheus text. Render walks the entries under the registry's lock
 * and picks a helper by the metric's type; the helper appends sample lines to a string kept for
 * that entry, and the HELP and TYPE lines are written only once that string proves not empty.
 * Stored families are read child by child, while callback families are filtered, sorted and freed
 * of duplicates first. Callbacks run while the lock is held, so a slow one delays whatever else
 * needs it.
 */
#include "metrics/exposition.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>

#include "metrics/registry.hpp"
#include "strfmt/utf8.hpp"

namespace metrics {

namespace {

// `{a="x",b="y"` with the label pairs of one child, plus `extra` (a bucket's le) when given;
// nothing at all when there are no labels.
void AppendLabels(std::string& out, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
  if (names.empty() && extraName.empty()) return;
  out += '{';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
    out += "=\"";
    out += EscapeLabelValue(values[i]);
    out += '"';
  }
  if (!extraName.empty()) {
    if (!names.empty()) out += ',';
    out += extraName;
    out += "=\"";
    // Not escaped: the only extra label passed in is le, whose value is a formatted number or
    // "+Inf".
    out += extraValue;
    out += '"';
  }
  out += '}';
}

void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, const std::string& value) {
  out += name;
  AppendLabels(out, names, values);
  out += ' ';
  out += value;
  out += '\n';
}

std::string IntText(std::integral auto v) {
  return std::to_string(v);
}

// The caller's format decides how a value is written, so integers keep all their digits instead of
// passing through a double.
template <class T, class Format>
void AppendFamily(std::string& out, const std::string& name, const Family<T>& f, Format format) {
  for (std::size_t i = 0; i < f.Size(); ++i) {
    AppendSample(out, name, f.LabelNames(), f.LabelValues(i), format(f.At(i).Value()));
  }
}

void AppendHistograms(std::string& out, const std::string& name, const Family<Histogram>& f) {
  const std::string bucket = name + "_bucket";
  for (std::size_t i = 0; i < f.Size(); ++i) {
    // One snapshot serves all lines of a child, which keeps its +Inf bucket and _count equal.
    // Bounds {0.1, 1} with 2, 3 and 1 observations per bucket give cumulative 2, 5, 6: le="0.1",
    // le="1", le="+Inf", and a _count of 6.
    const Histogram::Snapshot s = f.At(i).Read();
    const auto& names = f.LabelNames();
    const auto& values = f.LabelValues(i);
    for (std::size_t b = 0; b < s.cumulative.size(); ++b) {
      const std::string le = b < s.bounds.size() ? FormatValue(s.bounds[b]) : "+Inf";
      out += bucket;
      AppendLabels(out, names, values, "le", le);
      out += ' ';
      out += IntText(s.cumulative[b]);
      out += '\n';
    }
    AppendSample(out, name + "_sum", names, values, FormatValue(s.sum));
    AppendSample(out, name + "_count", names, values, IntText(s.cumulative.back()));
  }
}

// The children a callback family has now, in the order of their label values. What Prometheus
// would refuse is left out: values that do not fit the label names or are not UTF-8, and every
// sample after the first with the same values (a scrape with a series twice fails whole).
void AppendCallbackFamily(std::string& out, const std::string& name,
                          const std::vector<std::string>& names, const GaugeFamilyReader& read) {
  const std::vector<GaugeSample> samples = read();
  // Sorted by reference: a family may have a hundred thousand children.
  std::vector<const GaugeSample*> order;
  order.reserve(samples.size());
  for (const GaugeSample& s : samples) {
    if (s.labelValues.size() == names.size() &&
        std::all_of(s.labelValues.begin(), s.labelValues.end(),
                    [](const std::string& v) { return strfmt::IsUtf8(v); })) {
      // The pointers lead into samples, which is const and outlives order.
      order.push_back(&s);
    }
  }
  // Stability matters: among samples with equal label values the one read first stays first, and
  // that is the one kept below. Values a=1, b=2, a=3 sort to a=1, a=3, b=2, and a=3 is dropped.
  std::stable_sort(order.begin(), order.end(), [](const GaugeSample* a, const GaugeSample* b) {
    return a->labelValues < b->labelValues;
  });
  const GaugeSample* last = nullptr;
  for (const GaugeSample* s : order) {
    if (last != nullptr && last->labelValues == s->labelValues) continue;
    AppendSample(out, name, names, s->labelValues, FormatValue(s->value));
    last = s;
  }
}

}  // namespace

std::string FormatValue(double v) {
  // to_chars would spell these "nan" and "inf", so they are handled before it.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308, so
  // to_chars cannot run out of room and its error code is not checked.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Help text is not quoted, so a double quote stays as it is; a raw newline would end the HELP line
// early.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Registry::Render() const {
  std::string out;
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    std::string samples;
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, GaugeReader>) {
            if (auto v = m()) AppendSample(samples, e.name, {}, {}, FormatValue(*v));
          } else if constexpr (std::is_same_v<M, CallbackFamily>) {
            AppendCallbackFamily(samples, e.name, m.labelNames, m.read);
          } else if constexpr (std::is_same_v<M, std::unique_ptr<Family<Histogram>>>) {
            AppendHistograms(samples, e.name, *m);
          } else if constexpr (std::is_same_v<M, std::unique_ptr<Family<DoubleGauge>>>) {
            AppendFamily(samples, e.name, *m, [](double v) { return FormatValue(v); });
          } else {
            // Whatever is left must hold an integer: IntText accepts nothing else, so a new
            // floating-point metric fails to compile until it has a branch above.
            AppendFamily(samples, e.name, *m, [](auto v) { return IntText(v); });
          }
        },
        e.metric);
    // A callback (or callback family) with nothing to say leaves its metric out whole.
    if (samples.empty()) continue;
    out += "# HELP " + e.name + ' ' + EscapeHelp(e.help) + '\n';
    out += "# TYPE " + e.name + ' ';
    // Any kind other than Counter and Gauge is announced as a histogram, so a new kind needs its
    // own case here.
    out += e.kind == Kind::Counter ? "counter" : e.kind == Kind::Gauge ? "gauge" : "histogram";
    out += '\n';
    out += samples;
  }
  return out;
}

}  // namespace metrics
