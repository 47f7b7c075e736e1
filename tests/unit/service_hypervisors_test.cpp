// The hypervisors heard from (--hv-metrics): what is kept of each, how the set stays bounded,
// and the gauges the service makes of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "cmd/tarvex/server.hpp"
#include "cmd/tarvex/service_metrics.hpp"
#include "fleet/hypervisor_liveness.hpp"
#include "metrics/exposition.hpp"
#include "support/memory_logger.hpp"
#include "support/promtool.hpp"

namespace {

using fleet::HypervisorLiveness;
using namespace std::chrono_literals;

// Exercises the per-hypervisor store of last reports, first on its own, then through the gauges
// and the server built on it. Tests of the store alone pass explicit times counted from t0, so
// seven days of silence need no waiting. The gauge tests report near the real clock instead,
// because rendering takes no time argument. A read also forgets what has expired, so checks on one
// store have to run in ascending time.
const HypervisorLiveness::Clock::time_point t0 =
    HypervisorLiveness::Clock::time_point(std::chrono::seconds(1766102400));

// The names held, in order.
std::vector<std::string> Names(HypervisorLiveness& l, HypervisorLiveness::Clock::time_point now) {
  // Sorted so that callers compare sets of names without depending on the order of Read.
  std::vector<std::string> out;
  for (const auto& r : l.Read(now)) out.push_back(r.hypervisor);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HypervisorLiveness, KeepsTheLastReportOfEachHypervisor) {
  HypervisorLiveness l;
  EXPECT_TRUE(l.Record("hv1", 3, t0));
  EXPECT_TRUE(l.Record("hv2", 5, t0 + 1s));
  EXPECT_TRUE(l.Record("hv1", 0, t0 + 2s));  // a report with no VM is a report
  auto got = l.Read(t0 + 3s);
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.hypervisor < b.hypervisor; });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].hypervisor, "hv1");
  EXPECT_EQ(got[0].at, t0 + 2s);
  EXPECT_EQ(got[0].vms, 0u);
  EXPECT_EQ(got[1].hypervisor, "hv2");
  EXPECT_EQ(got[1].at, t0 + 1s);
  EXPECT_EQ(got[1].vms, 5u);

  // Names that cannot be a hypervisor's are not kept: nothing, or longer than any DNS name.
  EXPECT_FALSE(l.Record("", 1, t0));
  EXPECT_FALSE(l.Record(std::string(HypervisorLiveness::kMaxNameBytes + 1, 'h'), 1, t0));
  EXPECT_TRUE(l.Record(std::string(HypervisorLiveness::kMaxNameBytes, 'h'), 1, t0));
  // hv1, hv2 and the name of exactly kMaxNameBytes; the two refused names left no entry behind.
  EXPECT_EQ(l.Size(), 3u);
}

TEST(HypervisorLiveness, ForgetsWhatItHasNotHeardFromForSevenDays) {
  HypervisorLiveness l;
  l.Record("old", 1, t0);
  l.Record("newer", 1, t0 + 24h);
  // "old" is one second short of 7 days here and is kept; at exactly 7 days it goes, while "newer"
  // is 6 days old.
  EXPECT_EQ(Names(l, t0 + 7 * 24h - 1s), (std::vector<std::string>{"newer", "old"}));
  EXPECT_EQ(Names(l, t0 + 7 * 24h), (std::vector<std::string>{"newer"})) << "7 days to the second";
  EXPECT_EQ(l.Size(), 1u);

  // A report heard again starts its 7 days anew.
  l.Record("newer", 2, t0 + 7 * 24h);
  // Counted from its first report, "newer" would have expired an hour ago; counted from its
  // second, it is 25 hours old.
  EXPECT_EQ(Names(l, t0 + 8 * 24h + 1h), (std::vector<std::string>{"newer"}));

  // Without a scrape, reports forget too, a few at a time: never a long pause on one report.
  HypervisorLiveness quiet;
  constexpr std::size_t kSilent = 200;
  for (std::size_t i = 0; i < kSilent; ++i) quiet.Record("hv" + std::to_string(i), 1, t0);
  // This one report finds 200 expired entries and has to drop some but not all of them. The 20
  // that follow must finish the rest, so a report has to drop about ten on average.
  quiet.Record("late", 1, t0 + 8 * 24h);
  EXPECT_LT(quiet.Size(), kSilent + 1);
  EXPECT_GT(quiet.Size(), 1u);
  for (int i = 0; i < 20; ++i) quiet.Record("late", 1, t0 + 8 * 24h);
  EXPECT_EQ(quiet.Size(), 1u);

  // A clock set back leaves a newer entry in front of an older one; a scrape still forgets the
  // older one.
  HypervisorLiveness stepped;
  stepped.Record("first", 1, t0 + 1h);
  stepped.Record("second", 1, t0);  // the clock went back an hour
  // "second" is 7 days and 1 second old, "first" an hour younger. A read that stopped at the first
  // fresh entry would leave "second" behind.
  EXPECT_EQ(Names(stepped, t0 + 7 * 24h + 1s), (std::vector<std::string>{"first"}));
}

TEST(HypervisorLiveness, FullDropsTheOneHeardFromLongestAgo) {
  HypervisorLiveness l(3);
  l.Record("a", 1, t0);
  l.Record("b", 1, t0 + 1s);
  l.Record("c", 1, t0 + 2s);
  l.Record("a", 1, t0 + 3s);  // heard again: b is now the oldest
  l.Record("d", 1, t0 + 4s);
  EXPECT_EQ(Names(l, t0 + 5s), (std::vector<std::string>{"a", "c", "d"}));
  l.Record("b", 1, t0 + 6s);  // back with its next report
  // Room for "b" came from "c", last heard from at +2s, against +3s for "a" and +4s for "d".
  EXPECT_EQ(Names(l, t0 + 7s), (std::vector<std::string>{"a", "b", "d"}));
}

TEST(HypervisorLiveness, ReportsAndScrapesAtOnceStayWithinTheBound) {
  constexpr std::size_t kCapacity = 100;
  HypervisorLiveness l(kCapacity, 1h);
  std::atomic<bool> stop{false};
  std::vector<std::thread> reporters;
  for (int t = 0; t < 4; ++t) {
    reporters.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        // 7 and 500 share no factor, so each thread goes through all 500 names every 500 rounds.
        // Five times as many names as places keeps eviction busy while the scraper reads.
        l.Record("hv" + std::to_string((i * 7 + t) % 500), static_cast<std::size_t>(i),
                 t0 + std::chrono::seconds(i));
      }
    });
  }
  std::thread scraper([&] {
    while (!stop.load()) {
      const auto got = l.Read(t0 + 1h);
      // A failed ASSERT returns from this lambda only; the main thread still joins everything.
      ASSERT_LE(got.size(), kCapacity);
      std::set<std::string> names;
      for (const auto& r : got) names.insert(r.hypervisor);
      ASSERT_EQ(names.size(), got.size()) << "a hypervisor twice";
    }
  });
  for (auto& t : reporters) t.join();
  // Set only after the reporters are joined, so scraping can overlap all their reports, and before
  // joining the scraper, whose loop ends on it.
  stop = true;
  scraper.join();
  EXPECT_EQ(l.Size(), kCapacity);
}

// ---- The service's gauges --------------------------------------------------------------------

TEST(ServiceMetrics, HypervisorGaugesFollowTheReportsAndPassPromtool) {
  auto m = service::ServiceMetrics::New();
  ASSERT_TRUE(m) << m.error().message();
  auto hvs = std::make_shared<HypervisorLiveness>();
  ASSERT_TRUE((*m)->AddHypervisorGauges(hvs));
  const std::string before = (*m)->registry()->Render();
  EXPECT_EQ(before.find("tarvex_hypervisor_"), std::string::npos) << "none heard from yet";

  const auto now = HypervisorLiveness::Clock::now();
  // Recorded out of name order, since the output is expected sorted by label. The 250ms checks
  // that fractions of a second survive, and the quotes and backslash in the third name check label
  // escaping.
  hvs->Record("hv02.example.org", 12, now - 30s);
  hvs->Record("hv01.example.org", 0, now - 10min + 250ms);
  hvs->Record("hv\"odd\"\\name", 1, now);
  const std::string text = (*m)->registry()->Render();
  // Uses the exposition's own number formatter, so the expected text matches digit for digit.
  const auto seconds = [](HypervisorLiveness::Clock::time_point t) {
    return metrics::FormatValue(std::chrono::duration<double>(t.time_since_epoch()).count());
  };
  // Searched for as one block, which also fixes the order of the two families and of their
  // samples: a quote sorts before '0', so the odd name comes first.
  const std::string want =
      "# HELP tarvex_hypervisor_last_report_timestamp_seconds UNIX time of the last verified "
      "report of each hypervisor heard from in the last 7 days.\n"
      "# TYPE tarvex_hypervisor_last_report_timestamp_seconds gauge\n"
      "tarvex_hypervisor_last_report_timestamp_seconds{hypervisor=\"hv\\\"odd\\\"\\\\name\"} " +
      seconds(now) +
      "\n"
      "tarvex_hypervisor_last_report_timestamp_seconds{hypervisor=\"hv01.example.org\"} " +
      seconds(now - 10min + 250ms) +
      "\n"
      "tarvex_hypervisor_last_report_timestamp_seconds{hypervisor=\"hv02.example.org\"} " +
      seconds(now - 30s) +
      "\n"
      "# HELP tarvex_hypervisor_vms VMs in the last verified report of each hypervisor.\n"
      "# TYPE tarvex_hypervisor_vms gauge\n"
      "tarvex_hypervisor_vms{hypervisor=\"hv\\\"odd\\\"\\\\name\"} 1\n"
      "tarvex_hypervisor_vms{hypervisor=\"hv01.example.org\"} 0\n"
      "tarvex_hypervisor_vms{hypervisor=\"hv02.example.org\"} 12\n";
  EXPECT_NE(text.find(want), std::string::npos) << text;

  const auto lint = testsupport::PromtoolCheckMetrics(text);
  // Skips only the lint; the text comparison above has already counted.
  if (!lint) GTEST_SKIP() << "promtool is not installed";
  EXPECT_EQ(lint->status, 0) << lint->output;
  EXPECT_EQ(lint->output, "");
}

// The gauges exist only with both options; otherwise the server's metrics are the same families
// as ever.
TEST(ServiceMetrics, HypervisorGaugesOnlyWithTheirOptionAndAnEndpoint) {
  struct Case {
    bool perHv;
    const char* metrics;
    bool kept;
  } cases[] = {
      {false, "", false},
      {true, "", false},  // nothing is served, so nothing is kept
      {false, "tcp://127.0.0.1:9464", false},
      {true, "tcp://127.0.0.1:9464", true},
  };
  // Collects just the "# TYPE" lines, so servers are compared by metric families and not by values
  // that may differ.
  auto types = [](const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = text.find("# TYPE "); at != std::string::npos;
         at = text.find("# TYPE ", at + 1)) {
      out.push_back(text.substr(at, text.find('\n', at) - at));
    }
    return out;
  };
  std::vector<std::string> plain;
  for (const auto& c : cases) {
    service::Args args;
    args.MetricsPerHv = c.perHv;
    args.Metrics = c.metrics;
    auto server =
        std::make_shared<service::Server>(args, std::make_shared<testsupport::MemoryLogger>());
    ASSERT_EQ(server->hypervisors() != nullptr, c.kept) << c.perHv << " " << c.metrics;
    // Needed before rendering: gauges without a sample do not appear in the text at all.
    if (server->hypervisors()) server->hypervisors()->Record("hv1", 4);
    const std::string text = server->counts().registry()->Render();
    // The first case becomes the baseline, so the table has to start with one that keeps no
    // hypervisors.
    if (plain.empty()) plain = types(text);
    if (!c.kept) {
      EXPECT_EQ(types(text), plain) << c.perHv << " " << c.metrics;
      continue;
    }
    // Appending expects the two gauges after all other families, in this order.
    auto with = plain;
    with.push_back("# TYPE tarvex_hypervisor_last_report_timestamp_seconds gauge");
    with.push_back("# TYPE tarvex_hypervisor_vms gauge");
    EXPECT_EQ(types(text), with);
    EXPECT_NE(text.find("\ntarvex_hypervisor_vms{hypervisor=\"hv1\"} 4\n"), std::string::npos);
  }
}

}  // namespace
