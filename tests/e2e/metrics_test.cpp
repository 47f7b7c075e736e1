// The metrics of the real binary, read the way operators read them: promtool checks the text,
// and a real Prometheus server scrapes a running tarvex and answers queries about it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "agent.hpp"
#include "process.hpp"
#include "service_fixture.hpp"
#include "support/free_port.hpp"
#include "support/promtool.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double Sample(const std::string& text, const std::string& series) {
  // The newline in front and the space behind pin the match to a whole series at the start of a
  // line, so neither a HELP line nor a longer name that begins alike is taken. The match sits on
  // the newline, hence the 2 added to the length of the series.
  const auto at = text.find("\n" + series + " ");
  // Absence must differ from a counter at 0, and no value expected here is negative.
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

// The name goes into the JSON unescaped, so it must hold no quote or backslash. The two VMs are
// the ones the tests add to NetBox, which is why one accepted report means two patches.
std::string Document(const std::string& hvName) {
  return R"({"version":"1","hv":{"name":")" + hvName +
         R"(","fqdn":"hv01.example.org","version":7,"type":"libvirt"},"vms":{"web01":{"name":)"
         R"("web01","uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","id":11},"web02":{"name":)"
         R"("web02","uuid":"6ba7b811-9dad-11d1-80b4-00c04fd430c8","id":12}}})";
}

// A real Prometheus server on a loopback port with its own configuration and data directory,
// scraping tarvex's metrics every second; `more` is added to its configuration.
struct Prometheus {
  int port = 0;
  std::unique_ptr<e2e::Background> proc;

  Prometheus(const testpki::TempDir& dir, int metricsPort, const std::string& more = "") {
    port = testsupport::FreePort();
    // `more` lands after the last list item, so it has to start at column zero with a top-level
    // key of its own, as `rule_files:` does below.
    const std::string config =
        dir.Write("prometheus.yml",
                  "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n"
                  "  - job_name: tarvex\n"
                  "    static_configs:\n      - targets: ['127.0.0.1:" +
                      std::to_string(metricsPort) + "']\n" + more);
    fs::create_directories(dir.path() / "prometheus-data");
    // Starting does not wait for the server to listen. The first question has to go through
    // AskUntil, which takes refused connections as unaccepted answers and tries again.
    proc = std::make_unique<e2e::Background>(
        e2e::Command{{"/usr/bin/prometheus", "--config.file=" + config,
                      "--storage.tsdb.path=" + (dir.path() / "prometheus-data").string(),
                      "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                     {},
                     dir.path().string(),
                     120});
  }

  // The answer to `path` once `done` accepts it, or the last one after 30 seconds.
  std::string AskUntil(const std::string& path,
                       const std::function<bool(const std::string&)>& done) {
    std::string answer;
    // 120 pauses of 250 ms make the 30 seconds; time spent in the requests comes on top. The last
    // answer is returned even when `done` refused it, so callers check it again and can print it.
    for (int i = 0; i < 120; ++i) {
      std::this_thread::sleep_for(250ms);
      answer = e2e::HttpGet(port, path).second;
      if (done(answer)) break;
    }
    return answer;
  }

  // Asks for an orderly end and fails the test if there is none. A test that leaves early never
  // gets here, and then the destructor of `proc` kills the server.
  void Stop() {
    proc->Signal(SIGTERM);
    EXPECT_TRUE(proc->Wait(30s).has_value());
  }
};

class Metrics : public e2e::ServiceFixture {};

TEST_F(Metrics, CountWhatHappenedForPromtoolAndPrometheus) {
  nb_.AddVm({.name = "web01"});
  nb_.AddVm({.name = "web02"});
  const int metricsPort = testsupport::FreePort();
  StartService({"--metrics=tcp://127.0.0.1:" + std::to_string(metricsPort), "--nb-check"});
  ASSERT_TRUE(proc_->WaitForOutput("[INFO] cmd.tarvex.Server.checkNetBox: NetBox at '", 10s))
      << proc_->Out();
  EXPECT_EQ(e2e::HttpGet(metricsPort, "/healthz").first, 200);

  ASSERT_EQ(Agent({e2e::Frame(Document("hv01"))}).ack, 0x00);
  ASSERT_EQ(Agent({e2e::Frame(Document("someone-else"))}).ack, 0x00);
  ASSERT_EQ(Agent({e2e::Frame("{not json")}).ack, 0x00);
  ASSERT_TRUE(proc_->WaitForOutput("Finished handling connection", 15s)) << proc_->Out();
  ASSERT_TRUE(proc_->WaitForOutput("Failed to parse data from", 15s)) << proc_->Out();
  ASSERT_TRUE(proc_->WaitForOutput("is not verified for hypervisor name", 15s)) << proc_->Out();

  // Connections that never send a request fill the endpoint; a probe still gets in, as the
  // oldest of them gives way.
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(metricsPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(idle.back(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  EXPECT_EQ(e2e::HttpGet(metricsPort, "/healthz").first, 200);

  const auto [status, text] = e2e::HttpGet(metricsPort, "/metrics");
  for (int fd : idle) close(fd);
  ASSERT_EQ(status, 200) << text;
  EXPECT_GE(Sample(text, "tarvex_metrics_connections_evicted_total"), 1);
  // The fixture's readiness probe connects too, and leaves before any handshake.
  EXPECT_EQ(Sample(text, "tarvex_connections_accepted_total"), 4);
  EXPECT_EQ(Sample(text, "tarvex_documents_refused_total{reason=\"handshake\"}"), 1);
  EXPECT_EQ(Sample(text, "tarvex_documents_acknowledged_total"), 3);
  EXPECT_EQ(Sample(text, "tarvex_documents_refused_total{reason=\"name_not_verified\"}"), 1);
  EXPECT_EQ(Sample(text, "tarvex_documents_refused_total{reason=\"undecodable\"}"), 1);
  EXPECT_EQ(Sample(text, "tarvex_vms_total{outcome=\"patched\"}"), 2);
  EXPECT_EQ(Sample(text, "tarvex_netbox_requests_total{method=\"PATCH\",status=\"2xx\"}"), 2);
  EXPECT_EQ(Sample(text, "tarvex_netbox_check_reachable"), 1);
  EXPECT_EQ(Sample(text, "tarvex_dump_files_written_total"), 1);
  EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 0);
  EXPECT_EQ(text.find("hypervisor=\""), std::string::npos) << "only --hv-metrics names hypervisors";
  EXPECT_EQ(e2e::HttpGet(metricsPort, "/other").first, 404);

  if (!fs::exists("/usr/bin/promtool") || !fs::exists("/usr/bin/prometheus")) {
    EXPECT_EQ(StopWith(SIGTERM).status, 0);
    GTEST_SKIP() << "Debian's prometheus package is not installed";
  }
  const auto lint = testsupport::PromtoolCheckMetrics(text);
  ASSERT_TRUE(lint);
  EXPECT_EQ(lint->status, 0) << lint->output;
  EXPECT_EQ(lint->output, "");

  Prometheus prom(dir_, metricsPort);
  const std::string answer =
      prom.AskUntil("/api/v1/query?query=tarvex_documents_acknowledged_total",
                    [](const std::string& a) { return a.find("\"3\"]") != std::string::npos; });
  EXPECT_NE(answer.find("\"3\"]"), std::string::npos) << answer << "\n" << prom.proc->Err();
  const auto refused =
      e2e::HttpGet(prom.port, "/api/v1/query?query=sum(tarvex_documents_refused_total)").second;
  EXPECT_NE(refused.find("\"3\"]"), std::string::npos) << refused;
  prom.Stop();
  EXPECT_EQ(StopWith(SIGTERM).status, 0);
}

// With --hv-metrics, each hypervisor whose report the certificate speaks for is a gauge of its
// own: the time of its last report and its VMs. A real Prometheus scrapes them, and the alert for
// silent hypervisors, loaded from the shipped rules, evaluates them without firing.
TEST_F(Metrics, HypervisorGaugesForPrometheusAndTheSilenceAlert) {
  nb_.AddVm({.name = "web01"});
  nb_.AddVm({.name = "web02"});
  const int metricsPort = testsupport::FreePort();
  StartService({"--metrics=tcp://127.0.0.1:" + std::to_string(metricsPort), "--hv-metrics"});
  // Unix time with its fraction, the same scale as the gauge, so that the gauge can be bracketed
  // by readings taken before and after the reports.
  const auto unixNow = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const double before = unixNow();
  ASSERT_EQ(Agent({e2e::Frame(Document("hv01"))}).ack, 0x00);
  ASSERT_TRUE(proc_->WaitForOutput("Finished handling connection", 15s)) << proc_->Out();
  // The certificate's DNS name speaks for this one; a null member lists no VM.
  ASSERT_EQ(Agent({e2e::Frame(R"({"version":"1","hv":{"name":"hv01.test","fqdn":"hv01.test",)"
                              R"("version":7,"type":"libvirt"},"vms":{"web01":{"name":"web01",)"
                              R"("uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","id":11},)"
                              R"("ghost":null}})")})
                .ack,
            0x00);
  // The null member makes the update end in an error, yet the report still counts for the gauges
  // below. A text of its own is awaited because WaitForOutput searches the log from its beginning
  // and would find the first report's closing line again.
  ASSERT_TRUE(proc_->WaitForOutput("Received error when updating VMs from", 15s)) << proc_->Out();
  ASSERT_EQ(Agent({e2e::Frame(Document("someone-else"))}).ack, 0x00);
  ASSERT_TRUE(proc_->WaitForOutput("is not verified for hypervisor name", 15s)) << proc_->Out();
  const double after = unixNow();

  const auto [status, text] = e2e::HttpGet(metricsPort, "/metrics");
  ASSERT_EQ(status, 200) << text;
  const double at =
      Sample(text, "tarvex_hypervisor_last_report_timestamp_seconds{hypervisor=\"hv01\"}");
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  // This hypervisor reported second, so its time cannot be earlier. A missing series would read as
  // -1 and fail.
  EXPECT_GE(
      Sample(text, "tarvex_hypervisor_last_report_timestamp_seconds{hypervisor=\"hv01.test\"}"),
      at);
  EXPECT_EQ(Sample(text, "tarvex_hypervisor_vms{hypervisor=\"hv01\"}"), 2);
  // web01 counts and the null `ghost` does not, so two members give 1.
  EXPECT_EQ(Sample(text, "tarvex_hypervisor_vms{hypervisor=\"hv01.test\"}"), 1);
  // A name the certificate does not cover must not create a series, not even one with the value 0.
  EXPECT_EQ(text.find("someone-else"), std::string::npos) << text;

  if (!fs::exists("/usr/bin/promtool") || !fs::exists("/usr/bin/prometheus")) {
    EXPECT_EQ(StopWith(SIGTERM).status, 0);
    GTEST_SKIP() << "Debian's prometheus package is not installed";
  }
  const auto lint = testsupport::PromtoolCheckMetrics(text);
  ASSERT_TRUE(lint);
  EXPECT_EQ(lint->status, 0) << lint->output;
  EXPECT_EQ(lint->output, "");

  Prometheus prom(
      dir_, metricsPort,
      "rule_files:\n  - " + std::string(TARVEX_SOURCE_DIR) + "/packaging/tarvex-alerts.yml\n");
  // What the alert reads: the newest report of each hypervisor over all instances and 7 days.
  const std::string newest =
      "/api/v1/query?query=max%20by%20(hypervisor)%20(last_over_time("
      "tarvex_hypervisor_last_report_timestamp_seconds%5B7d%5D))";
  // The gauges of both hypervisors come with one scrape, so once hv01.test is there, hv01 is as
  // well.
  const std::string answer = prom.AskUntil(
      newest, [](const std::string& a) { return a.find("\"hv01.test\"") != std::string::npos; });
  std::map<std::string, double> seen;
  auto parsed = boost::json::parse(answer);
  // Each result pairs its labels with a two-element array, the time and the value as text; element
  // 1 is the value.
  for (const auto& r : parsed.at("data").at("result").as_array()) {
    seen[std::string(r.at("metric").at("hypervisor").as_string())] =
        std::stod(std::string(r.at("value").as_array().at(1).as_string()));
  }
  EXPECT_EQ(seen.size(), 2u) << answer;
  // Compared without tolerance: Prometheus read the same text as Sample did. Should hv01 be
  // missing, the map yields 0 and the comparison fails.
  EXPECT_EQ(seen["hv01"], at) << answer;
  const auto vms = e2e::HttpGet(prom.port, "/api/v1/query?query=tarvex_hypervisor_vms").second;
  EXPECT_NE(vms.find("\"hypervisor\":\"hv01\""), std::string::npos) << vms;

  // The rule has run on these series, and found nobody silent.
  const std::string rules = prom.AskUntil("/api/v1/rules?type=alert", [](const std::string& a) {
    return a.find("\"name\":\"TarvexHypervisorSilent\"") != std::string::npos &&
           a.find("\"health\":\"unknown\"") == std::string::npos;
  });
  // Without this flag, an answer with no groups would skip the loops and pass without checking
  // anything.
  bool found = false;
  auto rulesJson = boost::json::parse(rules);
  for (const auto& g : rulesJson.at("data").at("groups").as_array()) {
    for (const auto& r : g.at("rules").as_array()) {
      if (r.at("name").as_string() != "TarvexHypervisorSilent") continue;
      found = true;
      // Two separate statements: `ok` means the expression evaluated without an error, `inactive`
      // that it matched no hypervisor.
      EXPECT_EQ(r.at("health").as_string(), "ok") << rules;
      EXPECT_EQ(r.at("state").as_string(), "inactive") << rules;
    }
  }
  EXPECT_TRUE(found) << rules << "\n" << prom.proc->Err();
  prom.Stop();
  EXPECT_EQ(StopWith(SIGTERM).status, 0);
}

// The NetBox check says NetBox is out of reach at start, and that all is well after the reload
// that follows NetBox's return; the listener never waits for it.
TEST_F(Metrics, NetBoxCheckAtStartAndOnReload) {
  const auto port = nb_.Port();
  nb_.Stop();
  StartService({"--nb-check"});
  ASSERT_TRUE(
      proc_->WaitForOutput("[WARNING] cmd.tarvex.Server.checkNetBox: NetBox at 'http://"
                           "127.0.0.1:" +
                               std::to_string(port) + "/api/' cannot be reached: ",
                           15s))
      << proc_->Out();
  netbox_standin::Options o;
  o.port = port;
  netbox_standin::Server back(o);
  back.AddVm({.name = "web01"});
  // The first check ended in a warning, so the INFO text awaited next can only come from the check
  // after this reload.
  proc_->Signal(SIGHUP);
  ASSERT_TRUE(
      proc_->WaitForOutput("[INFO] cmd.tarvex.Server.checkNetBox: NetBox at 'http://"
                           "127.0.0.1:" +
                               std::to_string(port) +
                               "/api/' answers, accepts the token and has the custom "
                               "fields hv_node, vm_title, vm_uuid and vm_id on virtual "
                               "machines.",
                           15s))
      << proc_->Out();
  EXPECT_EQ(StopWith(SIGTERM).status, 0);
}

// The metrics address is taken: start-up ends with status 2 and the error, and the server, its
// NetBox client made and never used, goes without touching I/O objects gone before it.
TEST_F(Metrics, AddressInUseEndsStartUp) {
  const int taken = testsupport::FreePort();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(taken));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  const std::string where = "tcp://127.0.0.1:" + std::to_string(taken);
  StartService({"--metrics", where}, "console", {}, false);
  auto o = proc_->Wait(30s);
  close(fd);
  ASSERT_TRUE(o.has_value()) << proc_->Out();
  EXPECT_EQ(o->status, 2) << o->out << o->err;
  EXPECT_NE(o->out.find("[ERROR] cmd.tarvex.Server.Start: Received error opening the metrics "
                        "listener '" +
                        where + "': "),
            std::string::npos)
      << o->out;
  EXPECT_EQ(o->err.find("AddressSanitizer"), std::string::npos) << o->err;
}

}  // namespace
