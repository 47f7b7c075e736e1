// tarvex-agent end to end: the real agent binary against the real tarvex on loopback, with the
// NetBox stand-in behind it. Acknowledged documents are applied; every failure ends the agent
// with one dated line on standard error and a non-zero status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <regex>
#include <thread>

#include "process.hpp"
#include "support/free_port.hpp"
#include "support/netbox_standin.hpp"
#include "support/pki.hpp"
#include "tarvex/vmlist_json.hpp"

namespace {

using namespace std::chrono_literals;

// Both the document and the expected PATCH bodies are built from this constant, so they stay in
// step when it changes.
constexpr const char* kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kTestUuid = "6695eb01-f6a4-8304-79aa-97f2502e193f";  // test:///default

// The one VM has the number 11 as its id, which the tests expect in NetBox as the text "11". `hv`
// is pasted in unescaped, so it must hold no quote, backslash or control character.
std::string Document(const std::string& hv) {
  return R"({"version":"1","hv":{"name":")" + hv +
         R"(","fqdn":"hv01.example.org","version":7,"type":"libvirt"},"vms":{"web01":{"name":"web01","title":"Web","uuid":")" +
         kUuid + R"(","id":11}}})";
}

// regex_match has to cover the whole text, and [^\n]+ stops at the first line break. Empty output,
// a second line or a missing final newline therefore all give false, which is how a line break
// leaking out of a quoted message is caught.
bool OneDatedLine(const std::string& err) {
  static const std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]+\n$)");
  return std::regex_match(err, line);
}

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the dry-run test of this fixture
    // is skipped along with the ones that start the service.
    if (!e2e::CanIsolate()) GTEST_SKIP() << "needs root and unshare for a private mount namespace";
    // The service presents its leaf together with the intermediate, because the agent is given the
    // root alone in ca.pem and needs the link between the two to build the chain.
    dir_.Write("server.pem", testpki::PemOf({&pki_.serverLeaf, &pki_.intermediate}));
    dir_.Write("server.key", pki_.serverLeaf.key().Pkcs8Pem());
    dir_.Write("client-ca.pem", testpki::PemOf({&pki_.root, &pki_.intermediate}));
    cfg_ = dir_.Write("tls.json", R"({"certs":[{"cert":")" + dir_.Path("server.pem") +
                                      R"(","key":")" + dir_.Path("server.key") +
                                      R"("}],"client_ca_certs":[")" + dir_.Path("client-ca.pem") +
                                      R"("],"auth_policy":"RequireAndVerifyClientCert"})");
    ca_ = dir_.Write("ca.pem", pki_.root.Pem());
    cert_ = dir_.Write("hv01.pem", testpki::PemOf({&pki_.clientLeaf, &pki_.intermediate}));
    key_ = dir_.Write("hv01.key", pki_.clientLeaf.key().Pkcs8Pem());
    // The number is only chosen here. The service binds it in StartService, and AgentArgv names it
    // whether or not a service runs.
    port_ = testsupport::FreePort();
  }

  // Returns once tarvex accepts connections: first its start line must appear in the output, then
  // a TCP connect must succeed. It has to stay a void function, since ASSERT_TRUE and FAIL return
  // from it without a value.
  void StartService() {
    std::vector<std::string> argv = {"/bin/sh",
                                     TARVEX_ISOLATE,
                                     "console",
                                     TARVEX_BIN,
                                     "-d",
                                     "-c",
                                     cfg_,
                                     "-n",
                                     nb_.BaseUrl(),
                                     "-u",
                                     "tcp://127.0.0.1:" + std::to_string(port_)};
    service_ = std::make_unique<e2e::Background>(e2e::Command{
        argv, {{"QD_NBTOKEN", std::string(netbox_standin::kDefaultToken)}}, std::nullopt, 60});
    ASSERT_TRUE(service_->WaitForOutput("cmd.tarvex.Server.Start: Starting server.", 15s))
        << service_->Out() << service_->Err();
    // The start line announces the start, not a listening socket, so the port is probed as well:
    // up to 250 tries with 20 ms between them, about 5 seconds in all.
    for (int i = 0; i < 250; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A successful probe is a real connection that closes without sending anything, so the
      // service may log it like any other.
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (ok) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "tarvex never accepted connections";
  }

  // `extra` comes after the defaults, so an option given again there follows the default one. The
  // "service down" case relies on this: its second -u has to win over the fixture's port.
  std::vector<std::string> AgentArgv(std::vector<std::string> extra) const {
    std::vector<std::string> argv = {TARVEX_AGENT_BIN, "-u",
                                     "tcp://127.0.0.1:" + std::to_string(port_), "--timeout=10s"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  std::vector<std::string> Tls() const {
    return {"--cert", cert_, "--key", key_, "--ca", ca_, "--server-name", "server.test"};
  }

  // Runs the agent to its end. It is started directly, without the TARVEX_ISOLATE wrapper the
  // service gets, so its standard error can be compared as it stands.
  e2e::Outcome Agent(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
    return e2e::Run({AgentArgv(std::move(extra)), std::move(env), dir_.path().string(), 30});
  }

  // The body of the first PATCH of the VM with this id, waiting for it up to 10 seconds.
  std::string WaitForPatch(std::uint64_t id) {
    // The path is compared whole, closing slash included, so waiting for VM 1 is not satisfied by
    // a PATCH of VM 11.
    const std::string target = "/api/virtualization/virtual-machines/" + std::to_string(id) + "/";
    // The agent exits on the acknowledgement, and the PATCH may come later, hence the polling: 500
    // rounds of 20 ms make the 10 seconds. The first match in the log wins, so a test that reuses
    // a VM's id has to clear the log before.
    for (int i = 0; i < 500; ++i) {
      for (const auto& r : nb_.Log()) {
        if (r.method == "PATCH" && r.target == target) return r.body;
      }
      std::this_thread::sleep_for(20ms);
    }
    // No JSON body equals this text, so a comparison with an expected body fails and shows the
    // reason in its message.
    return "(no PATCH)";
  }

  testpki::StandardPki pki_;
  testpki::TempDir dir_;
  netbox_standin::Server nb_;
  // cfg_ is the service's TLS configuration; the other three are the PEM files the agent is given.
  // All are paths inside dir_.
  std::string cfg_, ca_, cert_, key_;
  int port_ = 0;
  // Null until StartService has run, so only tests that call it may look at the service's output.
  std::unique_ptr<e2e::Background> service_;
};

TEST_F(AgentE2E, AcknowledgedDocumentsAreApplied) {
  StartService();
  const std::string doc = dir_.Write("doc.json", Document("hv01"));
  const std::string agentCfg =
      dir_.Write("agent.yaml",
                 "tlscommon:\n  Server Common Name: server.test\n  Certificates:\n"
                 "    - Certificate: " +
                     cert_ + "\n      Key: " + key_ + "\n  CA Certificates:\n    - " + ca_ + "\n");
  // Each seeded value differs from what the agent will report, so a correct PATCH has to name all
  // four fields.
  const auto wrong =
      boost::json::parse(R"({"hv_node":"old","vm_title":"stale","vm_uuid":"x","vm_id":"999"})")
          .as_object();
  struct Case {
    const char* name;
    std::vector<std::string> argv;  // after the service URI
    // The second case leaves argv empty: TARVEX_CFG stands in for the options of Tls() and
    // TARVEX_AGENT_FILE for -f.
    std::map<std::string, std::string> env;
    std::string vm;
    // Compared byte for byte, so the order of the keys counts too. A domain without a title, as in
    // the libvirt case, is expected as null rather than left out.
    std::string patch;
  } cases[] = {
      {"inventory file",
       [&] {
         auto a = Tls();
         a.insert(a.end(), {"-f", doc});
         return a;
       }(),
       {},
       "web01",
       std::string(R"({"custom_fields":{"hv_node":"hv01","vm_title":"Web","vm_uuid":")") + kUuid +
           R"(","vm_id":"11"}})"},
      {"TLS from a configuration file, settings from the environment",
       {},
       {{"TARVEX_CFG", agentCfg}, {"TARVEX_AGENT_FILE", doc}},
       "web01",
       std::string(R"({"custom_fields":{"hv_node":"hv01","vm_title":"Web","vm_uuid":")") + kUuid +
           R"(","vm_id":"11"}})"},
      {"libvirt test driver",
       [&] {
         auto a = Tls();
         a.insert(a.end(), {"-l", "test:///default", "--name", "hv01", "--fqdn", "hv01.test"});
         return a;
       }(),
       {},
       "test",
       std::string(R"({"custom_fields":{"hv_node":"hv01","vm_title":null,"vm_uuid":")") +
           kTestUuid + R"(","vm_id":"1"}})"},
  };
  // The cases share one running service. Two of them use the name web01, so each adds its VM and
  // removes it at the end, leaving one VM of that name at a time.
  for (const auto& c : cases) {
    nb_.ClearLog();
    const auto id = nb_.AddVm({.name = c.vm, .customFields = wrong});
    auto o = Agent(c.argv, c.env);
    EXPECT_EQ(o.status, 0) << c.name << "\n" << o.err;
    EXPECT_EQ(o.err, "") << c.name;
    EXPECT_EQ(WaitForPatch(id), c.patch) << c.name;
    // Comes after WaitForPatch because the update needs the VM to exist, and it may still be under
    // way when the agent exits.
    nb_.RemoveVm(id);
  }

  // Standard input as the source; with -d the agent says what it sent.
  nb_.ClearLog();
  // The loop removed its VMs, so this part needs a web01 of its own.
  const auto id = nb_.AddVm({.name = "web01", .customFields = wrong});
  std::string cmd = "exec";
  // Each argument is put in single quotes for the shell, which works as long as none contains a
  // single quote. With exec the agent replaces the shell, so the status is the agent's own.
  for (const auto& a : AgentArgv(Tls())) cmd += " '" + a + "'";
  auto o = e2e::Run({{"/bin/sh", "-c", cmd + " -d -f - < '" + doc + "'"}, {}, std::nullopt, 30});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find(" bytes (hypervisor 'hv01', 1 VMs) to tcp://127.0.0.1:"), std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find(" Acknowledged.\n"), std::string::npos) << o.err;
  // The body was checked in the cases above; here it is enough that a PATCH arrived at all.
  EXPECT_NE(WaitForPatch(id), "(no PATCH)");
}

TEST_F(AgentE2E, FailuresEndWithOneLineAndAStatus) {
  StartService();
  const std::string doc = dir_.Write("doc.json", Document("hv01"));
  const std::string otherCa = dir_.Write("other-ca.pem", pki_.otherRoot.Pem());
  // This file holds certificate and key together, which is why its case passes --cert without
  // --key.
  const std::string intruder = dir_.Write("intruder.pem", pki_.clientOfOther.PemWithKey());
  // Nothing is started on this port, so a connect to it is refused.
  const int downPort = testsupport::FreePort();
  const std::string junk = dir_.Write("junk.pem", "junk");
  // A well-formed key that belongs to another certificate, so that the mismatch is what fails and
  // not the parsing.
  const std::string otherKey = dir_.Write("other.key", pki_.clientOfRoot.key().Pkcs8Pem());
  // libvirt's messages quote domain names, which may hold line breaks: this one it refuses for
  // its slashes, with a message that would start a dated line of its own
  const std::string forgedDomain =
      dir_.Write("node.xml",
                 "<node><domain type='test'><name>web&#10;2026/01/05 10:00:00 forged&#13;</name>"
                 "<memory>8192</memory><os><type>hvm</type></os></domain></node>");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    // 1 when the delivery fails at the service or on the way to it, 2 when the settings or the
    // inventory are at fault before any connection is made.
    int status;
    std::string want;  // in the line
    // True for the wrong CA too, since the agent can only judge the certificate after connecting.
    // Only false is checked below; true merely leaves the check out.
    bool sent;         // whether a connection reached the service
  } cases[] = {
      {"refused certificate",
       {"--cert", intruder, "--ca", ca_, "--server-name", "server.test", "-f", doc},
       1,
       "the service refused the client certificate",
       true},
      {"wrong CA",
       {"--cert", cert_, "--key", key_, "--ca", otherCa, "--server-name", "server.test", "-f", doc},
       1,
       "the service's certificate is not trusted: unable to get local issuer certificate",
       true},
      {"service down",
       {"-u", "tcp://127.0.0.1:" + std::to_string(downPort), "--cert", cert_, "--key", key_, "--ca",
        ca_, "-f", doc},
       1,
       "connect tcp 127.0.0.1:" + std::to_string(downPort) + ": Connection refused",
       false},
      {"malformed inventory",
       {"--cert", cert_, "--key", key_, "--ca", ca_, "-f",
        dir_.Write("bad.json", R"({"hv":{"name":"hv01","version":"7"}})")},
       2,
       "bad.json: ",
       false},
      {"null document",
       {"--cert", cert_, "--key", key_, "--ca", ca_, "-f", dir_.Write("null.json", "null")},
       2,
       "null.json: the document is null",
       false},
      {"no hypervisor name",
       {"--cert", cert_, "--key", key_, "--ca", ca_, "-f", dir_.Write("anon.json", "{}")},
       2,
       "the document names no hypervisor",
       false},
      {"no client certificate", {"-f", doc}, 2, "no client certificate", false},
      // a TLS file that is wrong is a setting to mend, found before connecting
      {"certificate that does not parse",
       {"--cert", junk, "--key", key_, "--ca", ca_, "-f", doc},
       2,
       "client certificate '" + junk + "': ",
       false},
      {"key of another certificate",
       {"--cert", cert_, "--key", otherKey, "--ca", ca_, "-f", doc},
       2,
       "does not match the certificate",
       false},
      {"CA bundle that does not parse",
       {"--cert", cert_, "--key", key_, "--ca", junk, "-f", doc},
       2,
       "CA bundle '" + junk + "': ",
       false},
      {"CRL file without a CRL",
       {"--cert", cert_, "--key", key_, "--ca", ca_, "--crl", junk, "-f", doc},
       2,
       "no CRL in the file",
       false},
      {"libvirt unreachable",
       {"--cert", cert_, "--key", key_, "-l", "nosuchdriver:///system"},
       2,
       "libvirt: cannot connect to 'nosuchdriver:///system': ",
       false},
      {"libvirt's message with a domain's line break",
       {"--cert", cert_, "--key", key_, "-l", "test://" + forgedDomain},
       2,
       R"(name web\n2026/01/05 10:00:00 forged\r cannot contain '/')",
       false},
      {"unknown option", {"--bogus"}, 2, "unknown flag `bogus'", false},
  };
  for (const auto& c : cases) {
    // The service's output keeps growing over the cases and the start-up probes, so only what
    // follows this offset belongs to the current case.
    const std::size_t before = service_->Out().size();
    auto o = Agent(c.argv);
    EXPECT_EQ(o.status, c.status) << c.name << "\n" << o.err;
    // A parse error is printed by the parser first, then as the dated line.
    const std::string line =
        c.name == std::string("unknown option") ? o.err.substr(o.err.find('\n') + 1) : o.err;
    EXPECT_TRUE(OneDatedLine(line)) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find(c.want), std::string::npos) << c.name << ": " << o.err;
    EXPECT_EQ(o.out, "") << c.name;
    if (!c.sent) {
      // Absence cannot be polled for, so the service gets a moment to log a connection before its
      // output is searched.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(service_->Out().find("New connection", before), std::string::npos)
          << c.name << " reached the service";
    }
  }
  // The malformed document is refused with the decoder's own words.
  auto o = Agent({"--cert", cert_, "-f", dir_.Path("bad.json")});
  // Decodes the same text as bad.json, whose version is a string where a number belongs. Taking
  // the expected words from the decoder keeps this check valid when its messages are reworded.
  auto decoded = tarvex::DecodeVmList(R"({"hv":{"name":"hv01","version":"7"}})");
  // error() may only be asked for once the decoding is known to have failed.
  ASSERT_FALSE(decoded);
  EXPECT_NE(o.err.find(decoded.error().message()), std::string::npos) << o.err;
  // The log is not cleared in this test, so this covers all the cases above as well as the
  // service's start.
  EXPECT_TRUE(nb_.Log().empty());
}

// With --crl (or its variable) the agent checks tarvex's chain: delivered while nothing in it is
// revoked, refused with one line once the service's certificate is.
TEST_F(AgentE2E, ACrlFileChecksTheServiceChain) {
  StartService();
  const std::string doc = dir_.Write("doc.json", Document("hv01"));
  // Unlike ca_, this bundle also holds the intermediate, the issuer of one of the two CRLs.
  const std::string bundle =
      dir_.Write("bundle.pem", testpki::PemOf({&pki_.root, &pki_.intermediate}));
  // One file with two CRLs, one for each issuer in the chain: the root's speaks for the
  // intermediate, the intermediate's for the service's certificate. Both start out empty.
  const std::string crl =
      dir_.Write("ca.crl", testpki::CrlPem(pki_.root, {}) + testpki::CrlPem(pki_.intermediate, {}));
  std::vector<std::string> argv = {"--cert", cert_,           "--key",       key_, "--ca",
                                   bundle,   "--server-name", "server.test", "-f", doc};
  // The first run names the file through the variable and the second through --crl, so both ways
  // are covered.
  auto ok = Agent(argv, {{"TARVEX_AGENT_CRL", crl}});
  EXPECT_EQ(ok.status, 0) << ok.err;

  // The same path is rewritten, now with the serial of the service's certificate in the
  // intermediate's CRL. That is the only change to the files between the two runs.
  dir_.Write("ca.crl",
             testpki::CrlPem(pki_.root, {}) +
                 testpki::CrlPem(pki_.intermediate, {testpki::SerialOf(pki_.serverLeaf)}));
  argv.insert(argv.end(), {"--crl", crl});
  auto refused = Agent(argv);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_TRUE(OneDatedLine(refused.err)) << refused.err;
  EXPECT_NE(refused.err.find("the service's certificate is not trusted: certificate revoked"),
            std::string::npos)
      << refused.err;
}

// A TCP listener on loopback that accepts every connection and never says a word, as a daemon
// that hangs does.
class SilentListener {
 public:
  // The port is left at 0, so the kernel picks a free one at bind, and getsockname reads back
  // which. The socket already listens before the thread starts, so a client can connect as soon as
  // the constructor returns.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        // The 50 ms limit on poll lets the loop look at stop_ again even when nobody connects, so
        // the destructor waits only briefly.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
          // Accepted sockets are kept open on purpose. Closing one would show the peer an end of
          // stream, and it would fail at once instead of waiting.
          if (int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) held_.push_back(c);
        }
      }
    });
  }
  // The thread has to be joined before anything is closed, because it uses fd_ and held_ without a
  // lock.
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // the accept thread's own until it is joined
  std::thread thread_;
};

// Whatever the agent waits for, its whole run ends by --timeout (and a short grace): one line
// names what it was waiting for, and the status is 1, a delivery that may succeed next time.
TEST(AgentDeadline, WhateverItWaitsForTheRunEndsByTheTimeout) {
  // Set up without the fixture: no tarvex runs here, so no private mount namespace is needed.
  testpki::StandardPki pki;
  testpki::TempDir dir;
  const std::string cert = dir.Write("hv01.pem", pki.clientLeaf.Pem());
  const std::string key = dir.Write("hv01.key", pki.clientLeaf.key().Pkcs8Pem());
  const std::string ca = dir.Write("ca.pem", pki.root.Pem());
  const std::string doc = dir.Write("doc.json", Document("hv01"));
  const std::string fifo = dir.Path("fifo");
  // Opening a FIFO for reading blocks until someone opens it for writing, which nobody does here.
  // That makes it a file that hangs its reader.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Two listeners with ports of their own, so the port in a message tells which of the two waits
  // it was about.
  SilentListener libvirtd, service;
  const std::string libvirtUri = "qemu+tcp://127.0.0.1:" + libvirtd.Port() + "/system";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    // Names the step that hung. The first two cases give no certificate and still expect the
    // inventory's timeout, so the inventory has to be read before the TLS settings are examined.
    std::string want;  // in the line
  } cases[] = {
      {"libvirt accepts and stays silent",
       {"-l", libvirtUri},
       "libvirt: reading the inventory from '" + libvirtUri + "': timed out after 2s"},
      {"the inventory is a FIFO without a writer", {"-f", fifo}, "reading " + fifo + ": timed out"},
      {"the certificate is a FIFO without a writer",
       {"-f", doc, "--cert", fifo, "--key", key},
       "reading the TLS files: timed out after 2s"},
      {"the service accepts and stays silent",
       {"-f", doc, "--cert", cert, "--key", key, "-u", "tcp://127.0.0.1:" + service.Port()},
       "TLS handshake with 127.0.0.1:" + service.Port() + " (server.test): timed out after 2s"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {TARVEX_AGENT_BIN, "--timeout",  "2s", "--ca", ca,
                                     "--server-name",  "server.test"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    // A steady clock, so that setting the machine's time during the run cannot distort the
    // measurement.
    const auto start = std::chrono::steady_clock::now();
    auto o = e2e::Run({argv, {}, std::nullopt, 30});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.status, 1) << c.name << "\n" << o.err;
    EXPECT_TRUE(OneDatedLine(o.err)) << c.name << ": " << o.err;
    EXPECT_NE(o.err.find(c.want), std::string::npos) << c.name << ": " << o.err;
    // The lower bound shows that the agent really waited for its deadline and did not fail early
    // for some other reason.
    EXPECT_GE(took, 2s) << c.name;
    EXPECT_LT(took, 5s) << c.name;  // the deadline, the watch's grace and a busy machine
  }
}

TEST_F(AgentE2E, DryRunVersionAndHelpNeedNoService) {
  auto o = Agent({"--dry-run", "-l", "test:///default", "--name", "hv01", "--fqdn", "hv01.test"});
  ASSERT_EQ(o.status, 0) << o.err;
  auto doc = tarvex::DecodeVmList(o.out);
  // Two things are checked: that the text decoded, and that it was not the JSON literal null,
  // which decodes to no record. The lines below dereference both.
  ASSERT_TRUE(doc && *doc) << o.out;
  EXPECT_EQ((*doc)->HV.Name, "hv01");
  EXPECT_EQ((*doc)->HV.FQDN, "hv01.test");
  EXPECT_EQ((*doc)->HV.Type, "libvirt");
  EXPECT_FALSE((*doc)->Version.empty());
  // Has to be fatal, since at() on the next line would throw if the domain were missing.
  ASSERT_EQ((*doc)->VMs.count("test"), 1u);
  EXPECT_EQ((*doc)->VMs.at("test")->RuntimeId, 1u);
  EXPECT_EQ(o.out.back(), '\n');

  // Without --name the host's own name is reported, lower-cased.
  o = Agent({"--dry-run", "-l", "test:///default"});
  ASSERT_EQ(o.status, 0) << o.err;
  char host[256] = "";
  gethostname(host, sizeof host);
  std::string lower = host;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  doc = tarvex::DecodeVmList(o.out);
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ((*doc)->HV.Name, lower);
  // The value depends on how the machine is set up, so the test asks only that there is one.
  EXPECT_FALSE((*doc)->HV.FQDN.empty());

  o = Agent({"-v"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(std::regex_match(o.out, std::regex(R"(\S+\n)"))) << o.out;
  // Help wins over the unknown flag, which by itself ends with status 2 in the failure cases
  // above.
  o = Agent({"--help", "--bogus"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.starts_with("Usage:\n  tarvex-agent [OPTIONS]\n")) << o.out;
}

}  // namespace
