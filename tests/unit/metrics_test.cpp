/*
 * Tests a metrics registry and what is built around it: the text it renders, the definitions it
 * refuses, its behaviour under threads, figures about the running process, listen-address parsing
 * and an HTTP endpoint. Most tests follow one path: register metrics, update them through the
 * returned pointers, render, and compare the text exactly, so registration order and number
 * formatting are part of what is pinned down. Many cases sit in local tables whose loops name the
 * failing entry. The endpoint tests share a fixture that owns the registry, the readiness flag and
 * the runner, and they talk to the server over real loopback sockets. Their timing checks poll or
 * use deadlines, because the server does its work on other threads.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "metrics/address.hpp"
#include "metrics/endpoint.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process.hpp"
#include "metrics/registry.hpp"
#include "support/run_coro.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using metrics::LabelSet;
using metrics::Registry;

// Unwraps the pointer an Add method returns and records a test failure if the registration was
// refused. It uses EXPECT because gtest's ASSERT macros need a function returning void. After a
// refusal the caller gets nullptr.
template <class T>
T* Must(errors::Result<T*> r) {
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or(nullptr);
}

// ---- Rendering --------------------------------------------------------------------------------

TEST(MetricsRender, EveryKindInTheTextFormat) {
  // Metrics are registered in the order the expected text lists them. A definition inserted here
  // needs its lines at the same position in that text.
  Registry reg;
  auto* docs = Must(reg.AddCounter("tarvex_documents_total", "Documents received."));
  docs->Inc();
  docs->Inc(2);
  auto* refused =
      Must(reg.AddCounterFamily("tarvex_documents_refused_total", "Documents refused, by reason.",
                                LabelSet{{"reason"}, {{"too_large"}, {"bad_json"}}}));
  // Only bad_json is touched. The too_large child must still be rendered with 0, since declared
  // children exist from registration on.
  refused->With({"bad_json"})->Inc(4);
  auto* open = Must(reg.AddGauge("tarvex_connections_open", "Agent connections open."));
  open->Inc(5);
  // 5 - 7 = -2: an integer gauge may go below zero.
  open->Dec(7);
  Must(reg.AddDoubleGauge("tarvex_load_ratio", "Share of the pool at work."))->Set(0.75);
  auto* durations = Must(reg.AddHistogram("tarvex_request_duration_seconds",
                                          "NetBox request durations.", {0.1, 0.5, 2.5}));
  // Bounds are inclusive and buckets cumulative: 0.0625 is within 0.1 (1), 0.125 and 0.5 are
  // within 0.5 (3), nothing is added up to 2.5 (3), and 4.0 counts only under +Inf (4). All four
  // values are exact binary fractions, so the sum is exactly 4.6875.
  for (double v : {0.0625, 0.125, 0.5, 4.0}) durations->Observe(v);
  auto* sizes =
      Must(reg.AddHistogramFamily("tarvex_document_size_bytes", "Document sizes.", {1024, 1048576},
                                  LabelSet{{"source"}, {{"libvirt"}, {"file"}}}));
  // 2048 is above 1024 and below 1048576, so the first bucket stays 0 and the other two show 1. In
  // a histogram family the declared label comes before le.
  sizes->With({"file"})->Observe(2048);
  ASSERT_TRUE(reg.AddCallbackGauge("tarvex_vms_known", "VMs known.", [] { return 12.0; }));

  EXPECT_EQ(reg.Render(),
            "# HELP tarvex_documents_total Documents received.\n"
            "# TYPE tarvex_documents_total counter\n"
            "tarvex_documents_total 3\n"
            "# HELP tarvex_documents_refused_total Documents refused, by reason.\n"
            "# TYPE tarvex_documents_refused_total counter\n"
            "tarvex_documents_refused_total{reason=\"too_large\"} 0\n"
            "tarvex_documents_refused_total{reason=\"bad_json\"} 4\n"
            "# HELP tarvex_connections_open Agent connections open.\n"
            "# TYPE tarvex_connections_open gauge\n"
            "tarvex_connections_open -2\n"
            "# HELP tarvex_load_ratio Share of the pool at work.\n"
            "# TYPE tarvex_load_ratio gauge\n"
            "tarvex_load_ratio 0.75\n"
            "# HELP tarvex_request_duration_seconds NetBox request durations.\n"
            "# TYPE tarvex_request_duration_seconds histogram\n"
            "tarvex_request_duration_seconds_bucket{le=\"0.1\"} 1\n"
            "tarvex_request_duration_seconds_bucket{le=\"0.5\"} 3\n"
            "tarvex_request_duration_seconds_bucket{le=\"2.5\"} 3\n"
            "tarvex_request_duration_seconds_bucket{le=\"+Inf\"} 4\n"
            "tarvex_request_duration_seconds_sum 4.6875\n"
            "tarvex_request_duration_seconds_count 4\n"
            "# HELP tarvex_document_size_bytes Document sizes.\n"
            "# TYPE tarvex_document_size_bytes histogram\n"
            "tarvex_document_size_bytes_bucket{source=\"libvirt\",le=\"1024\"} 0\n"
            "tarvex_document_size_bytes_bucket{source=\"libvirt\",le=\"1048576\"} 0\n"
            "tarvex_document_size_bytes_bucket{source=\"libvirt\",le=\"+Inf\"} 0\n"
            "tarvex_document_size_bytes_sum{source=\"libvirt\"} 0\n"
            "tarvex_document_size_bytes_count{source=\"libvirt\"} 0\n"
            "tarvex_document_size_bytes_bucket{source=\"file\",le=\"1024\"} 0\n"
            "tarvex_document_size_bytes_bucket{source=\"file\",le=\"1048576\"} 1\n"
            "tarvex_document_size_bytes_bucket{source=\"file\",le=\"+Inf\"} 1\n"
            "tarvex_document_size_bytes_sum{source=\"file\"} 2048\n"
            "tarvex_document_size_bytes_count{source=\"file\"} 1\n"
            "# HELP tarvex_vms_known VMs known.\n"
            "# TYPE tarvex_vms_known gauge\n"
            "tarvex_vms_known 12\n");
}

// Checks escaping in both places where free text reaches the output. A newline left as it is would
// split a sample or help line in two, so it must become a backslash and an n. Valid UTF-8 beyond
// ASCII passes through unchanged.
TEST(MetricsRender, EscapesLabelValuesAndHelp) {
  Registry reg;
  // In help texts only backslash and newline are escaped; in label values the quote too.
  Must(reg.AddCounterFamily("tarvex_escapes_total", "A \"quoted\" \\ help\nin two lines.",
                            LabelSet{{"path", "plain"}, {{"C:\\dir \"x\"\nnext", "ünïcödé"}}}))
      ->At(0)
      .Inc();
  EXPECT_EQ(reg.Render(),
            "# HELP tarvex_escapes_total A \"quoted\" \\\\ help\\nin two lines.\n"
            "# TYPE tarvex_escapes_total counter\n"
            "tarvex_escapes_total{path=\"C:\\\\dir \\\"x\\\"\\nnext\",plain=\"ünïcödé\"} 1\n");
}

// A formatted value must parse back to the identical double, not just a close one. That is why
// sums such as 0.1 + 0.2 and the extreme finite values are in the table.
TEST(MetricsRender, ValuesReadBackAsTheSameDouble) {
  struct Case {
    double v;
    const char* want;  // nullptr: only the round trip is checked
  } cases[] = {
      {0, "0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e-9, "1e-09"},
      {1e21, "1e+21"},
      {123456789, "123456789"},
      {0.1 + 0.2, nullptr},
      {std::numeric_limits<double>::max(), nullptr},
      {std::numeric_limits<double>::denorm_min(), nullptr},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    const std::string text = metrics::FormatValue(c.v);
    if (c.want) {
      EXPECT_EQ(text, c.want);
    }
    // Infinities and NaN are left to the text comparison above; NaN would fail here in any case,
    // as it does not equal itself.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.v) << text;
    }
  }
}

// A callback may return nullopt to say that it has no value now. Then the HELP and TYPE lines go
// as well, so the whole text is empty. The next render asks again and shows the value.
TEST(MetricsRender, CallbackWithoutValueIsLeftOut) {
  Registry reg;
  bool has = false;
  ASSERT_TRUE(
      reg.AddCallbackGauge("tarvex_maybe", "Sometimes known.", [&]() -> std::optional<double> {
        if (has) return 1.5;
        return std::nullopt;
      }));
  EXPECT_EQ(reg.Render(), "");
  has = true;
  EXPECT_EQ(reg.Render(),
            "# HELP tarvex_maybe Sometimes known.\n# TYPE tarvex_maybe gauge\ntarvex_maybe 1.5\n");
}

TEST(MetricsRender, CallbackFamilyShowsTheChildrenOfTheMoment) {
  Registry reg;
  // The callback captures this vector by reference, so assigning to it changes what the next
  // Render() sees without registering anything again.
  std::vector<metrics::GaugeSample> now;
  ASSERT_TRUE(reg.AddCallbackGaugeFamily("tarvex_seen_seconds", "Last seen, by host.",
                                         {"host", "site"}, [&] { return now; }));
  // A plain gauge registered behind the family shows that leaving the family out, wholly or in
  // part, does not disturb what follows it.
  ASSERT_TRUE(reg.AddGauge("tarvex_after", "Rendered after it."));
  const std::string after =
      "# HELP tarvex_after Rendered after it.\n"
      "# TYPE tarvex_after gauge\n"
      "tarvex_after 0\n";
  EXPECT_EQ(reg.Render(), after) << "no children: the family is left out whole";

  // The rows are deliberately unsorted. The output is ordered by label values, so host a comes
  // first, then the host that begins with a and a quote, then b. The three malformed rows are
  // dropped singly, without costing the valid rows their place.
  now = {
      {{"b", "x"}, 2.5},    {{"a\"q\\\n", "x"}, 1},  // escaped like any label value
      {{"only one"}, 7},                             // too few values
      {{"c", "x", "y"}, 7},                          // too many
      {{"\xff", "x"}, 7},                            // not UTF-8
      {{"b", "x"}, 9},                               // the same series again: the first one stays
      {{"a", "y"}, 1e21},
  };
  EXPECT_EQ(reg.Render(),
            "# HELP tarvex_seen_seconds Last seen, by host.\n"
            "# TYPE tarvex_seen_seconds gauge\n"
            "tarvex_seen_seconds{host=\"a\",site=\"y\"} 1e+21\n"
            "tarvex_seen_seconds{host=\"a\\\"q\\\\\\n\",site=\"x\"} 1\n"
            "tarvex_seen_seconds{host=\"b\",site=\"x\"} 2.5\n" +
                after);

  now = {{{"c", "z"}, -1}};
  EXPECT_EQ(reg.Render(),
            "# HELP tarvex_seen_seconds Last seen, by host.\n"
            "# TYPE tarvex_seen_seconds gauge\n"
            "tarvex_seen_seconds{host=\"c\",site=\"z\"} -1\n" +
                after)
      << "children that went are gone";
  now = {{{"only one"}, 7}};
  EXPECT_EQ(reg.Render(), after) << "nothing valid left: the family is left out whole";
}

// A family whose children come at scrape time: labels escaped, children that do not fit left
// out, the first of two with the same values written, nothing at all when there is no child.
TEST(MetricsRegistry, CallbackFamiliesTakeTheirChildrenAtEachScrape) {
  Registry reg;
  // Starts empty, so the first Render() below has to give an empty text although a family is
  // registered.
  std::vector<metrics::GaugeSample> children;
  ASSERT_TRUE(reg.AddCallbackGaugeFamily("tarvex_due_timestamp_seconds", "Due.",
                                         {"subject", "file"}, [&] { return children; }));
  // le is the label histogram buckets use for their bounds, so a family may not declare it. The
  // second attempt fails for another reason: its name is already registered, and different labels
  // do not make it a new metric.
  EXPECT_FALSE(reg.AddCallbackGaugeFamily("tarvex_other_seconds", "Other.", {"le"},
                                          [&] { return children; }));
  EXPECT_FALSE(reg.AddCallbackGaugeFamily("tarvex_due_timestamp_seconds", "Again.", {"a"},
                                          [&] { return children; }));
  EXPECT_EQ(reg.Render(), "");
  // Of these five rows two survive: the second lacks a value, the third is not UTF-8, and the
  // fourth repeats the labels of the first, whose 1.5e9 is kept. The survivors also show the
  // number format: 1.5e9 is written as 1.5e+09, shorter than its ten digits, while 1767225600 is
  // shorter in plain digits.
  children = {{{"CN=a \"b\"", "/x"}, 1.5e9},
              {{"CN=only one value"}, 1},
              {{"bad \xff", "/y"}, 2},
              {{"CN=a \"b\"", "/x"}, 7},
              {{"CN=c", "/z"}, 1767225600}};
  EXPECT_EQ(reg.Render(),
            "# HELP tarvex_due_timestamp_seconds Due.\n"
            "# TYPE tarvex_due_timestamp_seconds gauge\n"
            "tarvex_due_timestamp_seconds{subject=\"CN=a \\\"b\\\"\",file=\"/x\"} 1.5e+09\n"
            "tarvex_due_timestamp_seconds{subject=\"CN=c\",file=\"/z\"} 1767225600\n");
}

// ---- Definitions ------------------------------------------------------------------------------

// Keeps the cases below short: any Add's result as a Status.
template <class T>
errors::Status AsStatus(const errors::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Runs refused definitions against one registry and checks three things: each fails, its message
// contains the expected word, and the registry is unchanged afterwards. Most cases use the name
// tarvex_x on purpose, so one that left the name behind would make the last line of the test fail.
TEST(MetricsRegistry, RefusesBadDefinitions) {
  Registry reg;
  // These two succeed and stay registered for the whole table, giving the later cases names to
  // collide with.
  ASSERT_TRUE(reg.AddHistogram("tarvex_taken_seconds", "Taken.", {1}));
  ASSERT_TRUE(reg.AddGauge("tarvex_used", "Used."));
  const LabelSet one{{"reason"}, {{"a"}}};
  // Each definition is wrapped in a function so that it runs inside the loop, after the snapshot
  // of the registry has been taken, and not while the table is being built.
  struct Case {
    const char* what;
    std::function<errors::Status()> add;
    // A fragment of the error message. It ties the refusal to the intended rule, so a case cannot
    // pass because some other rule happened to reject it.
    const char* says;
  } cases[] = {
      {"name starting with a digit", [&] { return AsStatus(reg.AddGauge("1tarvex", "H.")); },
       "name"},
      {"dash in name", [&] { return AsStatus(reg.AddGauge("tarvex-x", "H.")); }, "name"},
      {"upper case", [&] { return AsStatus(reg.AddGauge("tarvex_X", "H.")); }, "name"},
      {"colon", [&] { return AsStatus(reg.AddGauge("tarvex:x", "H.")); }, "name"},
      {"reserved prefix", [&] { return AsStatus(reg.AddGauge("__x", "H.")); }, "reserved"},
      {"counter without _total", [&] { return AsStatus(reg.AddCounter("tarvex_x", "H.")); },
       "_total"},
      {"gauge with _total", [&] { return AsStatus(reg.AddGauge("tarvex_x_total", "H.")); },
       "_total"},
      {"histogram suffix", [&] { return AsStatus(reg.AddGauge("tarvex_x_count", "H.")); },
       "suffix"},
      {"empty help", [&] { return AsStatus(reg.AddGauge("tarvex_x", "")); }, "help"},
      {"taken name", [&] { return AsStatus(reg.AddDoubleGauge("tarvex_used", "H.")); }, "taken"},
      {"histogram over a taken name",
       [&] { return AsStatus(reg.AddHistogram("tarvex_used", "H.", {1})); }, "taken"},
      {"bad label name",
       [&] {
         return AsStatus(reg.AddGaugeFamily("tarvex_x", "H.", LabelSet{{"Reason"}, {{"a"}}}));
       },
       "label name"},
      {"reserved label name",
       [&] {
         return AsStatus(reg.AddGaugeFamily("tarvex_x", "H.", LabelSet{{"le"}, {{"a"}}}));
       },
       "reserved"},
      {"label name twice",
       [&] {
         // The row has two values for two names, so its length is right and only the repeated name
         // can be the reason for the refusal.
         return AsStatus(reg.AddGaugeFamily("tarvex_x", "H.", LabelSet{{"a", "a"}, {{"1", "2"}}}));
       },
       "twice"},
      {"too few values",
       [&] {
         return AsStatus(reg.AddGaugeFamily("tarvex_x", "H.", LabelSet{{"a", "b"}, {{"1"}}}));
       },
       "values"},
      {"values twice",
       [&] {
         // Two children with identical label values would be two samples of one series, so the
         // label set is refused as a whole.
         return AsStatus(reg.AddGaugeFamily("tarvex_x", "H.", LabelSet{{"a"}, {{"1"}, {"1"}}}));
       },
       "repeat"},
      {"no children",
       [&] {
         return AsStatus(reg.AddGaugeFamily("tarvex_x", "H.", LabelSet{{"a"}, {}}));
       },
       "at least one"},
      {"label value not UTF-8",
       [&] {
         return AsStatus(reg.AddGaugeFamily("tarvex_x", "H.", LabelSet{{"a"}, {{"\xff"}}}));
       },
       "UTF-8"},
      {"bounds not increasing",
       [&] {
         // Equal neighbours are refused too: bounds must increase strictly, and {1, 1} does not.
         return AsStatus(reg.AddHistogram("tarvex_x_seconds", "H.", {1, 1}));
       },
       "increase"},
      {"infinite bound",
       [&] {
         // The +Inf bucket is rendered without being declared, as the render tests show, so a
         // declared bound has to be finite.
         return AsStatus(reg.AddHistogram("tarvex_x_seconds", "H.",
                                          {1, std::numeric_limits<double>::infinity()}));
       },
       "finite"},
      {"callback without function", [&] { return reg.AddCallbackGauge("tarvex_x", "H.", nullptr); },
       "function"},
      {"callback family without function",
       [&] { return reg.AddCallbackGaugeFamily("tarvex_x", "H.", {"a"}, nullptr); }, "function"},
      {"callback family without labels",
       [&] {
         return reg.AddCallbackGaugeFamily("tarvex_x", "H.", {},
                                           [] { return std::vector<metrics::GaugeSample>{}; });
       },
       "at least one label"},
      {"callback family with a reserved label",
       [&] {
         return reg.AddCallbackGaugeFamily("tarvex_x", "H.", {"a", "le"},
                                           [] { return std::vector<metrics::GaugeSample>{}; });
       },
       "reserved"},
      {"callback family over a taken name",
       [&] {
         return reg.AddCallbackGaugeFamily("tarvex_taken_seconds_count", "H.", {"a"},
                                           [] { return std::vector<metrics::GaugeSample>{}; });
       },
       "suffix"},
      {"callback family over a histogram's sample",
       [&] {
         return reg.AddCallbackGaugeFamily("tarvex_used", "H.", {"a"},
                                           [] { return std::vector<metrics::GaugeSample>{}; });
       },
       "taken"},
  };
  // Taken after the two valid registrations and before the first refusal, so that any trace a
  // refused definition leaves shows up as a difference.
  const std::string before = reg.Render();
  for (const auto& c : cases) {
    auto st = c.add();
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().message().find(c.says), std::string::npos)
        << c.what << ": " << st.error().message();
  }
  // Nothing refused was added, and a refused name stays free.
  EXPECT_EQ(reg.Render(), before);
  EXPECT_TRUE(reg.AddGauge("tarvex_x", "Now it is fine."));
}

// A family's children are fixed when it is declared. With() looks one up by its label values and
// returns nullptr for anything undeclared instead of creating it; At() follows the order of
// declaration.
TEST(MetricsRegistry, FamilyChildrenAreTheDeclaredOnes) {
  Registry reg;
  auto* f = Must(reg.AddCounterFamily("tarvex_outcomes_total", "Outcomes.",
                                      LabelSet{{"kind", "code"}, {{"a", "1"}, {"b", "2"}}}));
  ASSERT_EQ(f->Size(), 2u);
  // Compares addresses, not values: both ways of access must lead to the same counter, or updates
  // made through one would be missing from the other.
  EXPECT_EQ(f->With({"b", "2"}), &f->At(1));
  EXPECT_EQ(f->With({"a", "1"}), &f->At(0));
  // Both values occur in the declaration, but not together. Children are whole rows, not every
  // combination of the values.
  EXPECT_EQ(f->With({"a", "2"}), nullptr);
  // A list of the wrong length, shorter here and longer on the next line, also gives nullptr.
  EXPECT_EQ(f->With({"a"}), nullptr);
  EXPECT_EQ(f->With({"a", "1", "x"}), nullptr);
}

// Pins down the edges of the buckets: a value equal to a bound belongs to that bound's bucket, and
// the smallest step above it in the table, 1.0000001, moves on to the next. NaN compares with no
// bound as smaller or equal and is counted in +Inf alone, so the total still includes it.
TEST(MetricsHistogram, CountsEachObservationInTheFirstBucketThatHoldsIt) {
  struct Case {
    double v;
    std::vector<std::uint64_t> cumulative;  // le 1, le 2, +Inf
  } cases[] = {
      {-5, {1, 1, 1}},
      {1, {1, 1, 1}},
      {1.0000001, {0, 1, 1}},
      {2, {0, 1, 1}},
      {3, {0, 0, 1}},
      {std::numeric_limits<double>::infinity(), {0, 0, 1}},
      {std::numeric_limits<double>::quiet_NaN(), {0, 0, 1}},
  };
  for (const auto& c : cases) {
    // A new histogram for each value, so the counts show that one observation and nothing from
    // earlier cases.
    metrics::Histogram h({1, 2});
    h.Observe(c.v);
    EXPECT_EQ(h.Read().cumulative, c.cumulative) << c.v;
  }
}

// ---- Concurrency ------------------------------------------------------------------------------

TEST(MetricsConcurrency, UpdatesFromManyThreadsAddUp) {
  // Four threads update the same metrics without any lock in the test. Exact totals at the end
  // show that no update was lost, for plain counters, a family child, both gauge types and a
  // histogram.
  Registry reg;
  auto* counter = Must(reg.AddCounter("tarvex_events_total", "Events."));
  auto* child =
      Must(reg.AddCounterFamily("tarvex_kinds_total", "Kinds.", LabelSet{{"kind"}, {{"a"}, {"b"}}}))
          ->With({"b"});
  auto* gauge = Must(reg.AddGauge("tarvex_busy", "Busy."));
  auto* real = Must(reg.AddDoubleGauge("tarvex_weight", "Weight."));
  auto* hist = Must(reg.AddHistogram("tarvex_wait_seconds", "Waits.", {0.5}));
  // 4 * 50000 = 200000 rounds in all, called n below.
  constexpr int kThreads = 4, kEach = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter->Inc();
        child->Inc(2);
        gauge->Inc(3);
        gauge->Dec(1);
        real->Inc(0.5);
        // Even threads observe 0.25 and odd ones 1.0, so half of the observations fall under the
        // 0.5 bound and half above it. The amounts are exact binary fractions, so the order in
        // which the threads add them cannot change the sums.
        hist->Observe(t % 2 == 0 ? 0.25 : 1.0);
      }
    });
  }
  // All threads are joined before any value is read, which is what makes exact comparison
  // possible.
  for (auto& t : threads) t.join();
  const std::uint64_t n = kThreads * kEach;
  EXPECT_EQ(counter->Value(), n);
  EXPECT_EQ(child->Value(), 2 * n);
  EXPECT_EQ(gauge->Value(), static_cast<std::int64_t>(2 * n));
  EXPECT_EQ(real->Value(), 0.5 * n);
  const auto s = hist->Read();
  // With n = 200000 the buckets read 100000 and 200000, and the sum is 100000 * 0.25 + 100000 *
  // 1.0 = 125000.
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{n / 2, n}));
  EXPECT_EQ(s.sum, n / 2 * 0.25 + n / 2 * 1.0);
}

// Reads a histogram while three threads keep writing to it. A read may miss observations still
// under way, but each snapshot must be consistent in itself and no older than the one before.
TEST(MetricsConcurrency, ScrapesDuringObservationsStayConsistent) {
  metrics::Histogram h({0.1, 1, 10});
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        // Cycles through 0 to 19, so every bucket keeps filling: 0 goes under 0.1, 1 under 1, 2 to
        // 10 under 10, and 11 to 19 into +Inf. The thread number shifts the start of the cycle.
        h.Observe(static_cast<double>((i + static_cast<std::uint64_t>(t)) % 20));
      }
    });
  }
  std::uint64_t lastTotal = 0;
  for (int scrape = 0; scrape < 2000; ++scrape) {
    const auto s = h.Read();
    // Three declared bounds plus +Inf.
    ASSERT_EQ(s.cumulative.size(), 4u);
    // Cumulative counts cannot fall from one bucket to the next. A snapshot that mixed counts from
    // different moments could break this.
    for (std::size_t i = 1; i < s.cumulative.size(); ++i) {
      ASSERT_LE(s.cumulative[i - 1], s.cumulative[i]) << "bucket " << i;
    }
    ASSERT_GE(s.cumulative.back(), lastTotal);  // a total never goes back
    lastTotal = s.cumulative.back();
  }
  stop = true;
  for (auto& t : writers) t.join();
}

// ---- Process figures --------------------------------------------------------------------------

TEST(MetricsProcess, StatStartTimeAfterAnyCommandName) {
  // Fields 3..21 are "S 1 2 ... 19" here, then the start time 4242 and more.
  std::string tail = " S";
  // Each filler equals its own field number, so a parser that is one field off would return 21 or
  // 23 instead of 4242.
  for (int f = 4; f <= 21; ++f) tail += " " + std::to_string(f);
  tail += " 4242 23 24\n";
  // The command name may itself contain spaces and parentheses, so fields can be counted only from
  // the last closing parenthesis. Stopping at the first one would put part of "(a b) c)" among the
  // fields.
  for (const char* comm : {"(tarvex)", "(a b) c)", "(()"}) {
    auto ticks = metrics::ParseStatStartTicks("77 " + std::string(comm) + tail);
    ASSERT_TRUE(ticks) << comm << ": " << ticks.error().message();
    EXPECT_EQ(*ticks, 4242u) << comm;
  }
  // Empty text, a name without parentheses, and a line that ends before the start time must each
  // give an error and not a made-up number.
  for (const char* bad : {"", "77 tarvex S 1 2", "77 (tarvex) S 1 2 3"}) {
    EXPECT_FALSE(metrics::ParseStatStartTicks(bad)) << bad;
  }
}

// Compares figures before and after the test changes the process itself, since absolute values
// depend on the machine and on how the tests are run.
TEST(MetricsProcess, FiguresFollowTheProcess) {
  auto fds = metrics::OpenFds();
  ASSERT_TRUE(fds) << fds.error().message();
  // One more descriptor must raise the count by exactly one, and closing it must bring the earlier
  // count back. Nothing else in this process may open or close descriptors meanwhile.
  const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(*metrics::OpenFds(), *fds + 1);
  ::close(extra);
  EXPECT_EQ(*metrics::OpenFds(), *fds);

  auto rss = metrics::ResidentMemoryBytes();
  ASSERT_TRUE(rss) << rss.error().message();
  // 64 MiB. The check asks for growth of only half of that, which leaves room for other pages of
  // the process to be released or swapped out meanwhile.
  constexpr std::size_t kTouched = 64u << 20;
  std::vector<char> block(kTouched, 1);  // written, so resident
  EXPECT_GE(*metrics::ResidentMemoryBytes(), *rss + kTouched / 2);
  // Reading the block after the measurement keeps it in use until then.
  EXPECT_EQ(block[kTouched - 1], 1);

  auto start = metrics::StartTimeSeconds();
  ASSERT_TRUE(start) << start.error().message();
  const double now = static_cast<double>(std::time(nullptr));
  // std::time() cuts off the fraction of a second, so a process started just now may appear up to
  // a second ahead of it.
  EXPECT_LE(*start, now + 1);
  EXPECT_GT(*start, now - 3600);  // no test program runs for an hour
}

// Looks for the TYPE line directly followed by a sample without labels, and so checks the type,
// the presence of a value and the order at once. The values vary and are not compared. Registering
// a second time must fail, because the names are taken.
TEST(MetricsProcess, RegisteredAsGauges) {
  Registry reg;
  ASSERT_TRUE(metrics::RegisterProcessMetrics(reg));
  const std::string text = reg.Render();
  for (const char* name :
       {"process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " gauge\n" + name + " "), std::string::npos)
        << name << " in\n"
        << text;
  }
  EXPECT_FALSE(metrics::RegisterProcessMetrics(reg)) << "twice is once too many";
}

// ---- promtool ---------------------------------------------------------------------------------

TEST(MetricsPromtool, RenderedTextPassesCheckWithoutLintWarnings) {
  // Feeds the rendered text to promtool, an independent reader of the format. The registry is
  // filled with awkward input on purpose: quotes, backslashes and newlines in labels, a NaN
  // observation, a negative gauge and very large numbers. Where the tool is not installed, the
  // test is skipped.
  constexpr const char* kPromtool = "/usr/bin/promtool";
  if (::access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed";
  Registry reg;
  Must(reg.AddCounter("tarvex_documents_total", "Documents received."))->Inc(3);
  Must(reg.AddCounterFamily("tarvex_documents_refused_total", "Documents refused, by \"reason\".",
                            LabelSet{{"reason"}, {{"too_large"}, {"odd \\ \"value\"\nhere"}}}))
      ->At(1)
      .Inc();
  Must(reg.AddGauge("tarvex_connections_open", "Agent connections open."))->Set(-1);
  Must(reg.AddDoubleGauge("tarvex_pool_busy_ratio", "Share of the pool at work."))->Set(0.1);
  auto* h = Must(reg.AddHistogram("tarvex_request_duration_seconds", "Request durations.",
                                  {0.005, 0.1, 1, 10}));
  h->Observe(0.3);
  h->Observe(std::numeric_limits<double>::quiet_NaN());
  auto* f =
      Must(reg.AddHistogramFamily("tarvex_document_size_bytes", "Document sizes.", {1024, 1e6, 1e9},
                                  LabelSet{{"source"}, {{"libvirt"}, {"file"}}}));
  f->At(0).Observe(5e6);
  ASSERT_TRUE(reg.AddCallbackGauge("tarvex_vms_known", "VMs known.", [] { return 1e21; }));
  ASSERT_TRUE(reg.AddCallbackGaugeFamily("tarvex_hypervisor_last_report_timestamp_seconds",
                                         "Last report, by hypervisor.", {"hypervisor"}, [] {
                                           return std::vector<metrics::GaugeSample>{
                                               {{"hv02.example.org"}, 1766102400.25},
                                               {{"odd \\ \"name\"\nhere"}, 1766102100},
                                               {{"hv01.example.org"}, 1766102399}};
                                         }));
  ASSERT_TRUE(metrics::RegisterProcessMetrics(reg));
  const std::string text = reg.Render();

  testsupport::ScratchDir dir;
  const std::string out = (dir.path / "promtool.out").string();
  // popen() in write mode connects only the command's input, so both output streams go to a file
  // that is read afterwards.
  const std::string command = std::string(kPromtool) + " check metrics >" + out + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), pipe), text.size());
  // pclose() closes the tool's input, which marks the end of the text, and then waits for the tool
  // to exit. The output file is complete only after this, so it must not be read earlier.
  const int status = ::pclose(pipe);
  std::ifstream said(out);
  const std::string output{std::istreambuf_iterator<char>(said), {}};
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The exit status alone is not enough: the output must be empty too, so any remark the tool
  // prints fails the test.
  EXPECT_EQ(output, "") << "for\n" << text;
}

// ---- Addresses --------------------------------------------------------------------------------

TEST(MetricsAddress, ParsesHostAndPort) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    // Compared only for accepted addresses. Port 0 is valid and asks the kernel to choose; 65535
    // is the largest value, and 65536 must be refused rather than wrap round to 0.
    std::uint16_t port;
  } cases[] = {
      {"tcp://127.0.0.1:9100", "127.0.0.1", 9100},
      {"tcp://localhost:0", "localhost", 0},
      {"tcp://:9100", "", 9100},
      {"tcp://[::1]:65535", "::1", 65535},
      {"tcp://[fe80::1%eth0]:80", "fe80::1%eth0", 80},
      {"tcp://127.0.0.1", nullptr, 0},
      {"tcp://127.0.0.1:", nullptr, 0},
      {"tcp://127.0.0.1:65536", nullptr, 0},
      {"tcp://127.0.0.1:+80", nullptr, 0},
      {"tcp://127.0.0.1:80x", nullptr, 0},
      {"tcp://::1:80", nullptr, 0},
      {"tcp://[::1]80", nullptr, 0},
      {"tcp://[::1:80", nullptr, 0},
      {"tcp://[]:80", nullptr, 0},
      {"tcp://127.0.0.1:80/metrics", nullptr, 0},
      {"tcp://user@127.0.0.1:80", nullptr, 0},
      {"http://127.0.0.1:80", nullptr, 0},
      {"127.0.0.1:80", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto a = metrics::ParseListenAddress(c.text);
    // A null host marks an address that must be refused. An empty host is different: it is
    // accepted, and stands for listening on every address.
    if (!c.host) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    ASSERT_TRUE(a) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

// ---- The endpoint over loopback HTTP ----------------------------------------------------------

using Response = http::response<http::string_body>;

// A plain blocking client with deadlines of its own, so a misbehaving server fails the test
// instead of hanging it.
class RawClient {
 public:
  // Connects to the loopback address of the chosen family. A failed connect is not a test failure
  // here; it is kept for Connected(), because one test waits for the moment when connecting no
  // longer works.
  explicit RawClient(std::uint16_t port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = -1;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
  }
  ~RawClient() { ::close(fd_); }
  // The object owns its socket. A copy would close the same descriptor a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }

  // Sends everything or returns false. send() may take only part of the bytes, so the loop drops
  // what went out and goes on with the rest.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return. Otherwise SIGPIPE
      // would end the whole test program.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response; nullopt when the connection ended (or the time ran out) before it was whole.
  // `head`: the answer to a HEAD request, which has no body.
  std::optional<Response> Read(bool head = false, std::chrono::milliseconds limit = 5s) {
    http::response_parser<http::string_body> parser;
    // Lets one put() go on from the header into the body when the bytes are already there.
    parser.eager(true);
    // The reply to HEAD may announce a length without sending a body. Without this the parser
    // would wait for bytes that do not come, until the deadline.
    parser.skip(head);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
        // Only the bytes the parser used are dropped. An incomplete piece stays for the next
        // round, and bytes beyond this response stay for the next Read().
        pending_.erase(0, used);
        if (!ec && parser.is_done()) return parser.release();
        // need_more is not a failure: it means that the bytes so far stop in the middle of an
        // element. Any other error ends the read.
        if (ec && ec != http::error::need_more) return std::nullopt;
        // As long as the parser makes progress, what is left in the buffer is tried again before
        // waiting on the socket, where nothing more may arrive.
        if (!ec && used > 0) continue;
      }
      if (!Receive(deadline)) return std::nullopt;
    }
  }

  // Sends the request and reads its response.
  std::optional<Response> Exchange(std::string_view request) {
    if (!Send(request)) return std::nullopt;
    // The method is taken from the request text, so a caller need not say that the answer has no
    // body.
    return Read(request.starts_with("HEAD "));
  }

  // Whether the server closed the connection within the limit, sending nothing first.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Receive(deadline)) {
      if (!pending_.empty()) return false;
    }
    // Receive() also returns false when time runs out. Only closed_ tells the two apart, so a
    // connection that is merely silent gives false here.
    return closed_;
  }

 private:
  // Waits for bytes until the deadline; false when the connection ended or time ran out.
  bool Receive(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // The deadline is checked first because poll() takes a negative timeout as no limit at all.
    // The wait is only for the time left, so repeated calls share one deadline.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;  // end of stream or reset
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  // Bytes received but not yet parsed, kept across calls because one recv() may end in the middle
  // of a response or reach past it.
  std::string pending_;
};

// Builds a complete GET request. Each line in extra must bring its own CRLF, since only the empty
// line that ends the headers is added after it.
std::string Get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: metrics\r\n" + std::string(extra) +
         "\r\n";
}

// Gives each endpoint test its own registry with one known counter, a readiness flag and a runner
// for the server's work. gtest creates a new fixture object for every test, so no state carries
// over.
class MetricsEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    scrapes_ = Must(registry_->AddCounter("tarvex_scrapes_total", "Scrapes seen."));
    // A start value other than zero, so a test can recognise this counter in a reply by its
    // number.
    scrapes_->Inc(7);
  }

  // Starts an endpoint on a port the kernel picks.
  std::unique_ptr<metrics::Endpoint> Start(metrics::EndpointOptions options = {},
                                           std::string address = "tcp://127.0.0.1:0") {
    // The readiness callback reads the fixture's flag at each call, so a test can change the
    // answer while the endpoint runs. Tests get the port actually bound from Port().
    auto e = std::make_unique<metrics::Endpoint>(
        runner_.executor(), std::move(address), registry_, [this] { return ready_.load(); },
        options);
    auto st = e->Start();
    EXPECT_TRUE(st) << st.error().message();
    return e;
  }

  // Waits until `done` holds, for at most two seconds.
  template <class F>
  static bool Eventually(F done) {
    for (auto until = std::chrono::steady_clock::now() + 2s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (done()) return true;
    }
    // One last look after the time is up, in case the condition became true during the final
    // sleep.
    return done();
  }

  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  metrics::Counter* scrapes_ = nullptr;
  // Atomic because the test writes it while the endpoint may read it from a runner thread.
  std::atomic<bool> ready_{true};
  // Last, so its threads are gone before what they may still touch.
  testsupport::CoroRunner runner_{2};
};

// Covers routing by path and method. The query is ignored when matching, but the path must match
// exactly, so a trailing slash or extra letter gives 404. The path is judged before the method:
// DELETE on an unknown path gives 404, and a wrong method on a known path gives 405.
TEST_F(MetricsEndpoint, AnswersEachRouteAndMethod) {
  auto endpoint = Start();
  struct Case {
    const char* method;
    const char* target;
    bool ready;
    http::status status;
    std::string body;  // empty: the registry's text
  } cases[] = {
      {"GET", "/metrics", true, http::status::ok, ""},
      {"GET", "/metrics?name[]=x", true, http::status::ok, ""},
      {"GET", "/healthz", true, http::status::ok, "ready\n"},
      {"GET", "/healthz", false, http::status::service_unavailable, "not ready\n"},
      {"GET", "/", true, http::status::not_found, "not found\n"},
      {"GET", "/metrics/", true, http::status::not_found, "not found\n"},
      {"GET", "/metricsx", true, http::status::not_found, "not found\n"},
      {"DELETE", "/nothing", true, http::status::not_found, "not found\n"},
      {"POST", "/metrics", true, http::status::method_not_allowed, "method not allowed\n"},
      {"HEAD", "/healthz", true, http::status::method_not_allowed, ""},
      {"PUT", "/healthz", true, http::status::method_not_allowed, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Set before the request is sent, so the answer to /healthz has to reflect this case's value.
    ready_ = c.ready;
    RawClient client(endpoint->Port());
    ASSERT_TRUE(client.Connected());
    auto res = client.Exchange(std::string(c.method) + " " + c.target +
                               " HTTP/1.1\r\nHost: metrics\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), c.status);
    // An empty body stands for the registry's text only together with status 200. The HEAD case
    // also has an empty body, but with 405, and its body is not compared at all.
    if (c.status == http::status::ok && c.body.empty()) {
      EXPECT_EQ((*res)[http::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_EQ(res->body(), registry_->Render());
      EXPECT_NE(res->body().find("tarvex_scrapes_total 7\n"), std::string::npos);
    } else if (std::string_view(c.method) != "HEAD") {
      EXPECT_EQ((*res)[http::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(res->body(), c.body);
    }
    // A 405 reply has to name the methods the resource does support, which here is GET alone.
    if (c.status == http::status::method_not_allowed) {
      EXPECT_EQ((*res)[http::field::allow], "GET");
    }
  }
}

TEST_F(MetricsEndpoint, KeepsTheConnectionAliveAcrossRequests) {
  auto endpoint = Start();
  RawClient client(endpoint->Port());
  for (int i = 0; i < 3; ++i) {
    // The counter starts at 7 and rises before each request, so request i must show 8 + i. A reply
    // repeated from an earlier request would show the wrong number.
    scrapes_->Inc();
    auto res = client.Exchange(Get("/metrics"));
    ASSERT_TRUE(res) << "request " << i;
    EXPECT_TRUE(res->keep_alive());
    EXPECT_NE(res->body().find("tarvex_scrapes_total " + std::to_string(8 + i) + "\n"),
              std::string::npos);
  }
  // Three requests and still one connection: the server kept it open and did not count requests as
  // connections.
  EXPECT_EQ(endpoint->Connections(), 1u);
  // Asked to close, it answers and closes.
  auto last = client.Exchange(Get("/healthz", "Connection: close\r\n"));
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->keep_alive());
  EXPECT_TRUE(client.ClosedWithin(2s));
}

// Each refused request must still get a proper reply that ends keep-alive, and then the connection
// must close. Request bodies are refused whether they were sent, merely announced or chunked. The
// first case is accepted: its request comes to 7949 bytes, under the limit of 8192, while 9000
// padding bytes go over it.
TEST_F(MetricsEndpoint, RefusesOversizedHeadersBodiesAndGarbage) {
  auto endpoint = Start();
  struct Case {
    const char* what;
    std::string request;
    http::status status;
  } cases[] = {
      // The limit is 8 KiB for the request line and headers together.
      {"header just below the limit", Get("/healthz", "X-Pad: " + std::string(7900, 'a') + "\r\n"),
       http::status::ok},
      {"header above the limit", Get("/healthz", "X-Pad: " + std::string(9000, 'a') + "\r\n"),
       http::status::request_header_fields_too_large},
      // Sent whole before the reply is read: what the endpoint leaves unread must not reset
      // the connection under its reply.
      {"header far above the limit",
       Get("/healthz", "X-Pad: " + std::string(200 * 1024, 'a') + "\r\n"),
       http::status::request_header_fields_too_large},
      {"many small headers",
       Get("/healthz",
           [] {
             // About 10 KiB in 500 short lines, so it is the total that breaks the limit and not
             // any single header.
             std::string h;
             for (int i = 0; i < 500; ++i) h += "X-" + std::to_string(i) + ": abcdefghijkl\r\n";
             return h;
           }()),
       http::status::request_header_fields_too_large},
      {"a body", Get("/healthz", "Content-Length: 5\r\n") + "hello",
       http::status::payload_too_large},
      {"a body announced only", Get("/healthz", "Content-Length: 5\r\n"),
       http::status::payload_too_large},
      {"a chunked body",
       Get("/healthz", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
       http::status::payload_too_large},
      {"not HTTP", "HELLO THERE\r\n\r\n", http::status::bad_request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(endpoint->Port());
    auto res = client.Exchange(c.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), c.status);
    // Checked only for refusals, since the accepted request leaves its connection open for more.
    if (c.status != http::status::ok) {
      EXPECT_FALSE(res->keep_alive());
      EXPECT_TRUE(client.ClosedWithin(3s));
    }
  }
}

// The timeout applies whenever the endpoint is waiting for a complete request: before the first
// byte, in the middle of the request line or headers, and between two requests on one connection.
// In each case the connection closes without a reply, as ClosedWithin() fails if any bytes arrive.
TEST_F(MetricsEndpoint, CutsOffClientsThatDoNotFinishARequestInTime) {
  metrics::EndpointOptions options;
  options.readTimeout = 300ms;
  auto endpoint = Start(options);
  struct Case {
    const char* what;
    std::string first;    // sent and answered before the silence, when not empty
    std::string silence;  // sent just before it
  } cases[] = {
      {"silent from the start", "", ""},
      {"half a request line", "", "GET /metr"},
      {"headers without their end", "", "GET /metrics HTTP/1.1\r\nHost: x\r\n"},
      {"idle after a request", Get("/healthz"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(endpoint->Port());
    if (!c.first.empty()) {
      ASSERT_TRUE(client.Exchange(c.first));
    }
    if (!c.silence.empty()) {
      ASSERT_TRUE(client.Send(c.silence));
    }
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.ClosedWithin(3s));
    // A lower limit, so that closing at once does not pass as a timeout. It is below the
    // configured 300ms because the server may have begun its wait slightly before begin was taken.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
  }
  // Closed connections must also leave the endpoint's count. That can happen shortly after the
  // client sees the end, so the test polls for it.
  EXPECT_TRUE(Eventually([&] { return endpoint->Connections() == 0; }));
}

// At the limit, the oldest connection still waiting for a complete request makes room for a new
// one, so idle clients cannot lock a scrape out; one being answered keeps its place.
TEST_F(MetricsEndpoint, AtTheLimitTheOldestWaitingConnectionGivesWay) {
  metrics::EndpointOptions options;
  options.maxConnections = 2;
  options.evictions = Must(registry_->AddCounter("tarvex_evicted_total", "Evictions."));
  auto endpoint = Start(options);
  RawClient silent(endpoint->Port());  // sends nothing
  // Waiting for the count fixes the order of arrival. Without it the second client could be
  // accepted first, and the test could not say which connection is the oldest.
  ASSERT_TRUE(Eventually([&] { return endpoint->Connections() == 1; }));
  RawClient partial(endpoint->Port());  // half a request
  ASSERT_TRUE(partial.Send("GET /metr"));
  ASSERT_TRUE(Eventually([&] { return endpoint->Connections() == 2; }));

  RawClient scrape(endpoint->Port());
  auto res = scrape.Exchange(Get("/healthz"));
  ASSERT_TRUE(res) << "a newcomer gets in";
  EXPECT_EQ(res->result(), http::status::ok);
  EXPECT_TRUE(silent.ClosedWithin(2s)) << "the oldest gave way";
  // The test reads the counter through the pointer it put in the options, which is the same object
  // the endpoint increments.
  EXPECT_EQ(options.evictions->Value(), 1u);
  // The other one is still served. Once answered, both wait for a request again (kept alive),
  // and either may give way: the endpoint learns that an answer is out only after the client has
  // it.
  res = partial.Exchange("ics HTTP/1.1\r\nHost: metrics\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::ok);
  RawClient next(endpoint->Port());
  ASSERT_TRUE(next.Exchange(Get("/healthz")));
  // Whichever connection survived makes its check wait the full second and return false, while the
  // other returns true, so the two results have to differ.
  EXPECT_NE(partial.ClosedWithin(1s), scrape.ClosedWithin(1s)) << "exactly one gave way";
  EXPECT_EQ(options.evictions->Value(), 2u);
  // The newcomer and the one survivor: the limit still holds after two evictions.
  EXPECT_EQ(endpoint->Connections(), 2u);
}

TEST_F(MetricsEndpoint, ConnectionsBeingAnsweredKeepTheirPlaces) {
  // A scrape that takes as long as the test wants: its connection has sent a complete request.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Counts the callback calls that have started. Once it reaches 1, the endpoint has read the
  // whole request and is busy with the answer, which the test needs to know before the second
  // client connects.
  std::atomic<int> rendering{0};
  ASSERT_TRUE(
      registry_->AddCallbackGauge("tarvex_slow", "Slow to read.", [&]() -> std::optional<double> {
        ++rendering;
        std::unique_lock lock(mu);
        // The predicate covers a wake-up without cause and the case where release is set before
        // the wait begins.
        cv.wait(lock, [&] { return release; });
        return 1;
      }));
  metrics::EndpointOptions options;
  // With a single place, which is taken by the busy connection, there is nothing that could give
  // way to the newcomer.
  options.maxConnections = 1;
  options.evictions = Must(registry_->AddCounter("tarvex_evicted_total", "Evictions."));
  auto endpoint = Start(options);
  RawClient busy(endpoint->Port());
  ASSERT_TRUE(busy.Send(Get("/metrics")));
  ASSERT_TRUE(Eventually([&] { return rendering.load() == 1; }));

  RawClient late(endpoint->Port());
  EXPECT_TRUE(late.ClosedWithin(2s)) << "no place to give: the newcomer is closed";
  {
    // The flag changes under the mutex, so the callback cannot check it, miss the notification and
    // then sleep on.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::ok);
  // Turning a newcomer away does not count as an eviction; only a connection that gives up its
  // place does.
  EXPECT_EQ(options.evictions->Value(), 0u);
}

TEST_F(MetricsEndpoint, StopClosesTheListenerAndEveryConnection) {
  auto endpoint = Start();
  // Read before Stop(), since the port is needed afterwards to show that nobody listens there any
  // more.
  const auto port = endpoint->Port();
  RawClient client(port);
  // A full exchange makes sure the endpoint has accepted the connection and is serving it when
  // Stop() is called.
  ASSERT_TRUE(client.Exchange(Get("/healthz")));
  endpoint->Stop();
  EXPECT_TRUE(client.ClosedWithin(2s));
  // Each attempt makes a new client and drops it at once. The test polls because the listener may
  // close a little after Stop() returns.
  EXPECT_TRUE(Eventually([&] { return !RawClient(port).Connected(); }));
  EXPECT_FALSE(endpoint->Start()) << "a stopped endpoint stays stopped";
}

// The constructor accepts any address text, and problems come out of Start() as an error that
// names the cause. A host name that is not an IP address is refused rather than looked up, so
// metrics.invalid fails with its own message.
TEST_F(MetricsEndpoint, StartSaysWhyItCannotListen) {
  auto first = Start();
  // A port certainly in use, because the first endpoint is listening on it for the whole test.
  const std::string taken = "tcp://127.0.0.1:" + std::to_string(first->Port());
  struct Case {
    std::string address;
    const char* says;
  } cases[] = {
      {taken, "bind"},
      {"tcp://metrics.invalid:9100", "IP address"},
      {"tcp://127.0.0.1", "port"},
      {"udp://127.0.0.1:9100", "tcp://"},
      {"tcp://192.0.2.1:0", "bind"},  // an address this host does not have
  };
  for (const auto& c : cases) {
    metrics::Endpoint e(runner_.executor(), c.address, registry_, nullptr);
    auto st = e.Start();
    ASSERT_FALSE(st) << c.address;
    EXPECT_NE(st.error().message().find(c.says), std::string::npos) << st.error().message();
  }
  EXPECT_FALSE(first->Start()) << "started twice";
}

TEST_F(MetricsEndpoint, ListensOnIpv6AndOnEveryAddress) {
  // The second address has an empty host and is tried over IPv4 loopback, which an endpoint
  // listening everywhere must accept.
  for (const char* address : {"tcp://[::1]:0", "tcp://:0"}) {
    SCOPED_TRACE(address);
    metrics::Endpoint e(runner_.executor(), address, registry_, nullptr);
    auto st = e.Start();
    // A machine may have no IPv6 loopback, so only that address may fail to start. For the other
    // one a failure is a test failure.
    if (!st && std::string_view(address) == "tcp://[::1]:0") {
      std::cout << "no IPv6 loopback here: " << st.error().message() << "\n";
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    const bool v6 = std::string_view(address) == "tcp://[::1]:0";
    RawClient client(e.Port(), v6);
    ASSERT_TRUE(client.Connected());
    auto res = client.Exchange(Get("/healthz"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), http::status::ok) << "an empty ready callback means ready";
  }
}

}  // namespace
