// The metrics of the real binary, read the way operators read them: promtool checks the text,
// and a real Prometheus server scrapes a running tarvex and answers queries about it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent.hpp"
#include "process.hpp"
#include "service_fixture.hpp"
#include "support/free_port.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A plain HTTP/1.1 GET on loopback: the status and the body.
std::pair<int, std::string> HttpGet(int port, const std::string& target) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {0, ""};
  }
  const std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  if (reply.size() < 12) return {0, reply};
  const auto body = reply.find("\r\n\r\n");
  return {std::stoi(reply.substr(9, 3)), body == std::string::npos ? "" : reply.substr(body + 4)};
}

double Sample(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

std::string Document(const std::string& hvName) {
  return R"({"version":"1","hv":{"name":")" + hvName +
         R"(","fqdn":"hv01.example.org","version":7,"type":"libvirt"},"vms":{"web01":{"name":)"
         R"("web01","uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","id":11},"web02":{"name":)"
         R"("web02","uuid":"6ba7b811-9dad-11d1-80b4-00c04fd430c8","id":12}}})";
}

class Metrics : public e2e::ServiceFixture {};

TEST_F(Metrics, CountWhatHappenedForPromtoolAndPrometheus) {
  nb_.AddVm({.name = "web01"});
  nb_.AddVm({.name = "web02"});
  const int metricsPort = testsupport::FreePort();
  StartService({"--metrics=tcp://127.0.0.1:" + std::to_string(metricsPort), "--nb-check"});
  ASSERT_TRUE(proc_->WaitForOutput("[INFO] cmd.tarvex.Server.checkNetBox: NetBox at '", 10s))
      << proc_->Out();
  EXPECT_EQ(HttpGet(metricsPort, "/healthz").first, 200);

  ASSERT_EQ(Agent({e2e::Frame(Document("hv01"))}).ack, 0x00);
  ASSERT_EQ(Agent({e2e::Frame(Document("someone-else"))}).ack, 0x00);
  ASSERT_EQ(Agent({e2e::Frame("{not json")}).ack, 0x00);
  ASSERT_TRUE(proc_->WaitForOutput("Finished handling connection", 15s)) << proc_->Out();
  ASSERT_TRUE(proc_->WaitForOutput("Failed to parse data from", 15s)) << proc_->Out();
  ASSERT_TRUE(proc_->WaitForOutput("is not verified for hypervisor name", 15s)) << proc_->Out();

  const auto [status, text] = HttpGet(metricsPort, "/metrics");
  ASSERT_EQ(status, 200) << text;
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
  EXPECT_EQ(HttpGet(metricsPort, "/other").first, 404);

  if (!fs::exists("/usr/bin/promtool") || !fs::exists("/usr/bin/prometheus")) {
    EXPECT_EQ(StopWith(SIGTERM).status, 0);
    GTEST_SKIP() << "Debian's prometheus package is not installed";
  }
  const std::string scrape = dir_.Write("scrape.prom", text);
  auto lint =
      e2e::Run({{"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + scrape}, {}, {}, 30});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  EXPECT_EQ(lint.out + lint.err, "");

  // A real Prometheus server with its own configuration and data directory on a loopback port.
  const int promPort = testsupport::FreePort();
  const std::string config =
      dir_.Write("prometheus.yml",
                 "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: tarvex\n"
                 "    static_configs:\n      - targets: ['127.0.0.1:" +
                     std::to_string(metricsPort) + "']\n");
  fs::create_directories(dir_.path() / "prometheus-data");
  e2e::Background prom({{"/usr/bin/prometheus", "--config.file=" + config,
                         "--storage.tsdb.path=" + (dir_.path() / "prometheus-data").string(),
                         "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                        {},
                        dir_.path().string(),
                        120});
  std::string answer;
  bool seen = false;
  for (int i = 0; i < 120 && !seen; ++i) {
    std::this_thread::sleep_for(250ms);
    answer = HttpGet(promPort, "/api/v1/query?query=tarvex_documents_acknowledged_total").second;
    seen = answer.find("\"3\"]") != std::string::npos;
  }
  EXPECT_TRUE(seen) << answer << "\n" << prom.Err();
  const auto refused =
      HttpGet(promPort, "/api/v1/query?query=sum(tarvex_documents_refused_total)").second;
  EXPECT_NE(refused.find("\"3\"]"), std::string::npos) << refused;
  prom.Signal(SIGTERM);
  EXPECT_TRUE(prom.Wait(30s).has_value());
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

}  // namespace
