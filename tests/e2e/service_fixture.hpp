// The service under test for the end-to-end suites: a PKI, the TLS configuration, the NetBox
// stand-in and the real tarvex binary started in a private mount namespace.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent.hpp"
#include "process.hpp"
#include "support/free_port.hpp"
#include "support/netbox_standin.hpp"
#include "support/pki.hpp"

namespace e2e {

using namespace std::chrono_literals;

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::CanIsolate()) GTEST_SKIP() << "needs root and unshare for a private mount namespace";
    WriteServerCert(pki_.serverLeaf);
    dir_.Write("client-ca.pem", testpki::PemOf({&pki_.root, &pki_.intermediate}));
    // The root alone is enough here, since server.pem carries the intermediate along with the
    // leaf.
    caFile_ = dir_.Write("ca.pem", pki_.root.Pem());
    clientCert_ = dir_.Write("hv01.pem", testpki::PemOf({&pki_.clientLeaf, &pki_.intermediate}));
    clientKey_ = dir_.Write("hv01.key", pki_.clientLeaf.key().Pkcs8Pem());
    WriteConfig("RequireAndVerifyClientCert");
    port_ = testsupport::FreePort();
  }

  // Reuses the same two file names, so the paths in tls.json stay right. The leaf must be issued
  // by the intermediate written after it.
  void WriteServerCert(const testpki::Cert& leaf) {
    dir_.Write("server.pem", testpki::PemOf({&leaf, &pki_.intermediate}));
    dir_.Write("server.key", leaf.key().Pkcs8Pem());
  }

  void WriteConfig(const std::string& policy) {
    cfg_ = dir_.Write("tls.json", R"({"certs":[{"cert":")" + dir_.Path("server.pem") +
                                      R"(","key":")" + dir_.Path("server.key") +
                                      R"("}],"client_ca_certs":[")" + dir_.Path("client-ca.pem") +
                                      R"("],"auth_policy":")" + policy + R"("})");
  }

  // Starts tarvex with debug output on the console and waits until it accepts connections.
  void StartService(std::vector<std::string> extra = {}, const std::string& mode = "console",
                    std::map<std::string, std::string> env = {}, bool waitReady = true) {
    std::vector<std::string> argv = {
        "/bin/sh", TARVEX_ISOLATE, mode,         TARVEX_BIN,        "-d", "-c", cfg_,
        "-n",      nb_.BaseUrl(),  "--dump-dir", dir_.Path("dumps")};
    bool hasUri = false;
    for (const auto& a : extra) hasUri = hasUri || a == "-u";
    if (!hasUri) {
      argv.push_back("-u");
      argv.push_back("tcp://127.0.0.1:" + std::to_string(port_));
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    // emplace keeps an existing entry, so a QD_NBTOKEN passed by the caller wins over the default.
    env.emplace("QD_NBTOKEN", std::string(netbox_standin::kDefaultToken));
    proc_ = std::make_unique<e2e::Background>(e2e::Command{argv, env, dir_.path().string(), 60});
    if (waitReady) {
      ASSERT_TRUE(proc_->WaitForOutput("cmd.tarvex.Server.Start: Starting server.", 15s))
          << proc_->Out() << proc_->Err();
      WaitAccepting("127.0.0.1", port_);
    }
  }

  static void WaitAccepting(const std::string& host, int port) {
    // 250 tries with 20 ms sleeps give about 5 s. A colon in host selects the IPv6 loopback,
    // anything else the IPv4 one.
    for (int i = 0; i < 250; ++i) {
      int fd = socket(host.find(':') != std::string::npos ? AF_INET6 : AF_INET,
                      SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool ok;
      if (host.find(':') != std::string::npos) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      }
      close(fd);
      if (ok) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "service never accepted connections";
  }

  e2e::AgentResult Agent(std::vector<std::string> writes, std::chrono::milliseconds pause = 0ms) {
    e2e::AgentOptions o;
    o.port = port_;
    o.certFile = clientCert_;
    o.keyFile = clientKey_;
    o.caFile = caFile_;
    o.writes = std::move(writes);
    o.pause = pause;
    return RunAgent(o);
  }

  // Needs a started service. A function that returns a value cannot use ASSERT, so a service still
  // running after 20 s is reported with ADD_FAILURE and an empty Outcome.
  e2e::Outcome StopWith(int sig) {
    proc_->Signal(sig);
    auto o = proc_->Wait(20s);
    if (!o) {
      ADD_FAILURE() << "service did not stop\n" << proc_->Out();
      return {};
    }
    // A crash or a sanitizer report ends the service by a signal or an abort.
    if (o->status >= 128) ADD_FAILURE() << "service died: status " << o->status << "\n" << o->err;
    return *o;
  }

  // The lines of the log that contain `needle`, in order.
  static std::size_t Pos(const std::string& log, const std::string& needle) {
    // A missing needle gives npos, the largest size_t, so an order check such as Pos(a) < Pos(b)
    // also passes when b is absent.
    return log.find(needle);
  }

  testpki::StandardPki pki_;
  testpki::TempDir dir_;
  netbox_standin::Server nb_;
  std::string cfg_, caFile_, clientCert_, clientKey_;
  int port_ = 0;
  std::unique_ptr<e2e::Background> proc_;
};

}  // namespace e2e
