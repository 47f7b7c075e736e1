// The tarvex service end to end: the real binary with real TLS agents on loopback, the NetBox
// stand-in, signals, exit statuses and the service-manager notifications.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "agent.hpp"
#include "process.hpp"
#include "service_fixture.hpp"
#include "support/netbox_standin.hpp"
#include "support/pki.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUuid1 = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kUuid2 = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

// web01 has a title and web02 has none, which lets a test see that a missing title is left out of
// the patch. The FQDN, not the name, decides the dump directory.
std::string Document(const std::string& hvName, const std::string& fqdn = "hv01.example.org") {
  return R"({"version":"1","hv":{"name":")" + hvName + R"(","fqdn":")" + fqdn +
         R"(","version":7,"type":"libvirt"},"vms":{"web01":{"name":"web01","title":"Web","uuid":")" +
         kUuid1 + R"(","id":11},"web02":{"name":"web02","uuid":")" + kUuid2 + R"(","id":12}}})";
}

class Service : public e2e::ServiceFixture {};

TEST_F(Service, AppliesADocumentAndStopsCleanly) {
  // Starts with another hypervisor in `hv_node`, so the patch has to replace a value here and set
  // a new one on web02.
  auto id1 = nb_.AddVm(
      {.name = "web01", .customFields = boost::json::parse(R"({"hv_node":"old"})").as_object()});
  auto id2 = nb_.AddVm({.name = "web02"});
  StartService();
  auto r = Agent({e2e::Frame(Document("hv01"))});
  ASSERT_TRUE(r.handshake) << r.error;
  ASSERT_EQ(r.ack, 0x00) << r.error;
  EXPECT_EQ(r.serverCommonName, "server.test");
  // The agent has its answer already, but the patches and the dump are complete only when this is
  // logged.
  ASSERT_TRUE(proc_->WaitForOutput("cmd.tarvex.Server.handler: Finished handling connection", 15s))
      << proc_->Out();

  std::map<std::uint64_t, std::string> patches;
  for (const auto& req : nb_.Log()) {
    // The first 37 characters of the target are path; the VM's id follows, and stoull stops at the
    // first character that is no digit. Keying by id makes the order of the patches irrelevant.
    if (req.method == "PATCH") patches[std::stoull(req.target.substr(37))] = req.body;
  }
  // Compared as text, which fixes the order of the members too. The document's number 11 becomes
  // the string "11".
  EXPECT_EQ(patches[id1],
            std::string(R"({"custom_fields":{"hv_node":"hv01","vm_title":"Web","vm_uuid":")") +
                kUuid1 + R"(","vm_id":"11"}})");
  // No `vm_title` member at all, rather than an empty or null one.
  EXPECT_EQ(patches[id2], std::string(R"({"custom_fields":{"hv_node":"hv01","vm_uuid":")") +
                              kUuid2 + R"(","vm_id":"12"}})");
  std::size_t dumps = 0;
  for (const auto& e : fs::directory_iterator(dir_.path() / "dumps" / "hv01.example.org")) {
    dumps += e.is_regular_file();
  }
  EXPECT_EQ(dumps, 1u);

  auto o = StopWith(SIGTERM);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  // Each search begins where the last text was found, so the messages must appear in this order.
  std::size_t at = 0;
  for (const std::string line : {
           "[DEBUG] cmd.tarvex.Server.Start: Recived signal terminated (15): terminated\n",
           "[DEBUG] cmd.tarvex.Server.stop: Stopping server.\n",
           "[DEBUG] cmd.tarvex.Server.stop: Finished stopping server.\n",
           "[DEBUG] cmd.tarvex.Server.Start: Server stopped.\n",
           "[DEBUG] Exiting at ",
       }) {
    auto pos = o.out.find(line, at);
    ASSERT_NE(pos, std::string::npos) << line << "\n---\n" << o.out;
    at = pos;
  }
  // Only its presence is tested; it is kept out of the ordered list above.
  EXPECT_NE(Pos(o.out, "[DEBUG] cmd.tarvex.Server.Start: Closing listener; server is stopping.\n"),
            std::string::npos);
  // The log must not reveal the NetBox token, not even at debug level.
  EXPECT_EQ(o.out.find(netbox_standin::kDefaultToken), std::string::npos);
}

TEST_F(Service, TransferEdgeCases) {
  const std::string forged = "TARVEX 2026/12/31 00:00:00.000000 [WARNING] forged";
  nb_.AddVm({.name = "web01"});
  StartService();
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    bool acked;
    std::string logged;
  } cases[] = {
      {"length 0",
       {e2e::Frame("")},
       true,
       "[ERROR] cmd.tarvex.Server.handler: Failed to parse data from 'tcp://127.0.0.1:"},
      {"invalid JSON", {e2e::Frame("{not json")}, true, "Failed to parse data from"},
      {"null document", {e2e::Frame("null")}, true, "(hv01)'; ignoring it."},
      {"split length",
       {std::string("\0\0", 2), std::string("\0\4null", 6)},
       false,
       "[DEBUG] main: Allocator expected: 4, received: 2\n"},
      {"announced too much",
       {std::string("\xff\xff\xff\xff", 4)},
       false,
       "announced length 4294967295 exceeds the limit of 268435456 bytes"},
      {"name in another case",
       {e2e::Frame(Document("HV01"))},
       true,
       "(hv01)' is not verified for hypervisor name 'HV01'; rejecting."},
      {"name from a DNS name",
       {e2e::Frame(Document("hv01.test", "hv01.test"))},
       true,
       "Finished updating 2 VMs for hypervisor 'hv01.test' (FQDN: 'hv01.test') with 0 errors."},
      // outside text cannot end a record and start a forged one: the line break is escaped
      {"a forged record in the FQDN",
       {e2e::Frame(Document("hv01.test", "dns.example.org\\n" + forged))},
       true,
       "(FQDN: 'dns.example.org\\n" + forged + "')\n"},
      {"FQDN of another hypervisor",
       {e2e::Frame(Document("hv01", "hv02.example.org"))},
       true,
       "[ERROR] cmd.tarvex.Server.updateVMs: Received error creating dump dir '" +
           dir_.Path("dumps") +
           "/hv02.example.org': the certificate of hypervisor \"hv01\" "
           "does not speak for FQDN \"hv02.example.org\"\n"},
  };
  for (const auto& c : cases) {
    auto r = Agent(c.writes, 200ms);
    EXPECT_TRUE(r.handshake) << c.name << ": " << r.error;
    EXPECT_EQ(r.ack.has_value(), c.acked) << c.name << ": " << r.error;
    if (r.ack) {
      EXPECT_EQ(*r.ack, 0x00) << c.name;
    }
    EXPECT_TRUE(proc_->WaitForOutput(c.logged, 10s)) << c.name << "\n" << proc_->Out();
  }
  EXPECT_EQ(proc_->Out().find("\n" + forged), std::string::npos) << proc_->Out();
  EXPECT_NE(
      proc_->Out().find("[ERROR] main: Received error receiving allocator: the amount of data "
                        "written/received did not match expected size\n"),
      std::string::npos);
  // A wrong hypervisor name or another hypervisor's FQDN touches nothing: only the DNS-name
  // document was archived and made requests.
  EXPECT_FALSE(fs::exists(dir_.path() / "dumps" / "hv01.example.org"));
  EXPECT_FALSE(fs::exists(dir_.path() / "dumps" / "hv02.example.org"));
  EXPECT_TRUE(fs::exists(dir_.path() / "dumps" / "hv01.test"));
  EXPECT_EQ(nb_.Requests(), 3u);  // its two searches and the PATCH of web01

  // A client of another CA never gets in.
  e2e::AgentOptions o;
  o.port = port_;
  o.certFile = dir_.Write("intruder.pem", pki_.clientOfOther.Pem());
  o.keyFile = dir_.Write("intruder.key", pki_.clientOfOther.key().Pkcs8Pem());
  o.writes = {e2e::Frame(Document("intruder"))};
  auto r = RunAgent(o);
  EXPECT_FALSE(r.ack);
  EXPECT_TRUE(proc_->WaitForOutput(
      "[ERROR] cmd.tarvex.Server.handler: Received error performing TLS handshake for connection",
      10s))
      << proc_->Out();
  EXPECT_EQ(StopWith(SIGINT).status, 0);
}

// A document from a newer or sloppier agent: members of its own holding objects at every level
// and a byte that is not UTF-8 in a VM's title. It is acknowledged, archived with U+FFFD where
// the byte was, and every VM is reconciled.
TEST_F(Service, OddButValidDocumentsAreReconciled) {
  auto id1 = nb_.AddVm({.name = "web01"});
  auto id2 = nb_.AddVm({.name = "web02"});
  StartService();
  std::string doc = Document("hv01");
  // The counts 13, 14 and 6 are the lengths of the texts searched for, so each replacement swaps
  // exactly that text; change one and the other must follow. A lone 0xFF can never occur in UTF-8.
  doc.replace(doc.find("\"title\":\"Web\""), 13, "\"title\":\"Web\xFF\",\"extra\":{\"x\":[{}]}");
  doc.replace(doc.find("{\"version\":\"1\""), 14, "{\"meta\":{\"site\":\"x\"},\"version\":\"1\"");
  doc.replace(doc.find("\"hv\":{"), 6, "\"hv\":{\"labels\":{},");
  auto r = Agent({e2e::Frame(doc)});
  ASSERT_EQ(r.ack, 0x00) << r.error;
  ASSERT_TRUE(proc_->WaitForOutput("cmd.tarvex.Server.handler: Finished handling connection", 15s))
      << proc_->Out();

  // Parsed this time, as single fields matter here and not the exact text of the body.
  std::map<std::uint64_t, boost::json::object> patches;
  for (const auto& req : nb_.Log()) {
    if (req.method == "PATCH") {
      patches[std::stoull(req.target.substr(37))] =
          boost::json::parse(req.body).as_object()["custom_fields"].as_object();
    }
  }
  ASSERT_EQ(patches.size(), 2u) << proc_->Out();
  // EF BF BD is U+FFFD in UTF-8, so NetBox gets the same replacement as the archive.
  EXPECT_EQ(patches[id1]["vm_title"], "Web\xEF\xBF\xBD");
  EXPECT_EQ(patches[id2]["vm_id"], "12");
  std::string dumped;
  for (const auto& e : fs::directory_iterator(dir_.path() / "dumps" / "hv01.example.org")) {
    std::ifstream in(e.path());
    dumped.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(dumped.find("\"title\":\"Web\xEF\xBF\xBD\""), std::string::npos) << dumped;
  // The archive holds the members the service knows, so the agent's additions do not turn up in
  // it.
  EXPECT_EQ(dumped.find("extra"), std::string::npos) << dumped;
  EXPECT_EQ(StopWith(SIGTERM).status, 0);
}

// A regular file where the dump directory should be does not stop the start; each document then
// fails at its dump, before any VM is touched.
TEST_F(Service, DumpDirectoryThatIsAFileFailsEachDocument) {
  nb_.AddVm({.name = "web01"});
  // Has to happen before the start, while the name is still free.
  dir_.Write("dumps", "not a directory");
  StartService();
  auto r = Agent({e2e::Frame(Document("hv01"))});
  ASSERT_EQ(r.ack, 0x00) << r.error;
  const std::string root = dir_.Path("dumps") + "/";
  ASSERT_TRUE(proc_->WaitForOutput(
      "[ERROR] cmd.tarvex.Server.updateVMs: Received error creating root dump dir '" + root + "': ",
      15s))
      << proc_->Out();
  ASSERT_TRUE(proc_->WaitForOutput(
      "[ERROR] cmd.tarvex.Server.handler: Received error when updating VMs from 'tcp://127.0.0.1:",
      10s))
      << proc_->Out();
  // The loop names the target of any patch; the count after it is stricter and rules out lookups
  // as well, since the dump comes before all contact with NetBox.
  for (const auto& req : nb_.Log()) EXPECT_NE(req.method, "PATCH") << req.target;
  EXPECT_EQ(nb_.Log().size(), 0u);
  EXPECT_EQ(StopWith(SIGTERM).status, 0);
}

// The fleet options on the real binary: a hypervisor that reports the same VMs again, after a
// reload too, costs NetBox nothing; its first report looked its VMs up by exact name.
TEST_F(Service, FleetOptionsSpareNetBoxForUnchangedReports) {
  nb_.AddVm({.name = "web01"});
  nb_.AddVm({.name = "web02"});
  StartService({"--lookup=bulk", "--recheck=1h", "--nb-conns=4"});
  auto handled = [&](std::size_t n) {
    for (int i = 0; i < 300; ++i) {
      const std::string out = proc_->Out();
      std::size_t count = 0;
      for (auto at = out.find("Finished handling connection"); at != std::string::npos;
           at = out.find("Finished handling connection", at + 1)) {
        ++count;
      }
      if (count >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  ASSERT_EQ(Agent({e2e::Frame(Document("hv01"))}).ack, 0x00);
  ASSERT_TRUE(handled(1)) << proc_->Out();
  std::size_t gets = 0, patches = 0;
  for (const auto& req : nb_.Log()) {
    if (req.method == "GET") {
      ++gets;
      EXPECT_NE(req.target.find("&name=web01&name=web02"), std::string::npos) << req.target;
    }
    patches += req.method == "PATCH";
  }
  EXPECT_EQ(gets, 1u);
  EXPECT_EQ(patches, 2u);

  nb_.ClearLog();
  proc_->Signal(SIGHUP);
  ASSERT_TRUE(proc_->WaitForOutput("cmd.tarvex.Server.reload: Finished reloading server.", 10s))
      << proc_->Out();
  WaitAccepting("127.0.0.1", port_);
  ASSERT_EQ(Agent({e2e::Frame(Document("hv01"))}).ack, 0x00);
  ASSERT_TRUE(handled(2)) << proc_->Out();
  EXPECT_EQ(nb_.Log().size(), 0u) << "the cache survived the reload";
  EXPECT_NE(proc_->Out().find("[DEBUG] cmd.tarvex.Server.updateVM: Skipping VM 'web01'"),
            std::string::npos);
  EXPECT_NE(proc_->Out().find(R"(\n  Lookup: "bulk",\n)"), std::string::npos);
  EXPECT_EQ(StopWith(SIGTERM).status, 0);
}

TEST_F(Service, SlowBodyTimesOutWithoutAcknowledgement) {
  StartService();
  e2e::AgentOptions o;
  o.port = port_;
  o.certFile = clientCert_;
  o.keyFile = clientKey_;
  o.writes = {std::string("\0\0\0\x64", 4) + "{\"version\":"};  // 100 announced, 11 sent
  // Longer than the upper bound tested below, so it is the server that ends the exchange and not
  // the agent's patience.
  o.ackWait = 30s;
  auto start = std::chrono::steady_clock::now();
  auto r = RunAgent(o);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ack);
  // The window leaves room on both sides for a slow machine, while still catching a server that
  // gives up at once or never.
  EXPECT_GE(took, 18s);
  EXPECT_LT(took, 28s);
  EXPECT_TRUE(proc_->WaitForOutput("(hv01)': read tcp ", 5s)) << proc_->Out();
  EXPECT_NE(proc_->Out().find("i/o timeout"), std::string::npos);
  EXPECT_EQ(StopWith(SIGTERM).status, 0);
}

TEST_F(Service, NoClientCertificateUnderALenientPolicy) {
  // The configuration is read at the start, so the new policy must be written first.
  WriteConfig("NoClientCert");
  StartService();
  e2e::AgentOptions o;
  o.port = port_;
  o.writes = {e2e::Frame(Document("hv01"))};
  auto r = RunAgent(o);
  // The policy lets the TLS handshake succeed without a certificate. The refusal comes afterwards,
  // in the handler, and the document is not acknowledged.
  EXPECT_TRUE(r.handshake) << r.error;
  EXPECT_FALSE(r.ack);
  EXPECT_TRUE(proc_->WaitForOutput(
      "[WARNING] cmd.tarvex.Server.handler: Connection tcp://127.0.0.1:", 10s));
  EXPECT_NE(proc_->Out().find(" provided no client certificate.\n"), std::string::npos);
  EXPECT_EQ(StopWith(SIGTERM).status, 0);
}

TEST_F(Service, ReloadPicksUpANewCertificateAndABrokenOneEndsTheService) {
  StartService();
  EXPECT_EQ(Agent({e2e::Frame(Document("hv01"))}).serverCommonName, "server.test");

  // Signed by the same intermediate as before, so agents trust it without any change on their
  // side.
  auto renewed = testpki::Issue(testpki::CertProfile::ServerLeaf("renewed.test", {"renewed.test"}),
                                &pki_.intermediate);
  WriteServerCert(renewed);
  proc_->Signal(SIGHUP);
  ASSERT_TRUE(proc_->WaitForOutput("cmd.tarvex.Server.reload: Finished reloading server.", 10s))
      << proc_->Out();
  WaitAccepting("127.0.0.1", port_);
  auto r = Agent({e2e::Frame(Document("hv01"))});
  // The name the agent sees shows that the new file is in use, not merely that a reload was
  // logged.
  EXPECT_EQ(r.serverCommonName, "renewed.test") << r.error;
  EXPECT_EQ(r.ack, 0x00);

  const std::string out = proc_->Out();
  // The search starts at the signal because the first start has already logged the same preparing
  // and starting messages.
  std::size_t at = out.find("Recived signal hangup (1): hangup");
  ASSERT_NE(at, std::string::npos) << out;
  for (const std::string line : {
           "cmd.tarvex.Server.Start: Received reload signal...",
           "cmd.tarvex.Server.reload: Reloading server.",
           "cmd.tarvex.Server.stop: Stopping server.",
           "cmd.tarvex.Server.stop: Finished stopping server.",
           "cmd.tarvex.Server.prep: Preparing server.",
           "cmd.tarvex.Server.prep: Finished preparing server.",
           "cmd.tarvex.Server.Start: Starting server.",
           "cmd.tarvex.Server.reload: Finished reloading server.",
       }) {
    auto pos = out.find(line, at);
    ASSERT_NE(pos, std::string::npos) << line << "\n---\n" << out;
    at = pos;
  }

  // Now break the configuration: the next reload fails and the service ends with status 2.
  dir_.Write("tls.json", "{ not json");
  proc_->Signal(SIGHUP);
  // Waits without sending a further signal: the failed reload alone must end the process.
  auto o = proc_->Wait(20s);
  ASSERT_TRUE(o) << proc_->Out();
  EXPECT_EQ(o->status, 2);
  // One failure reported at each level it passes, from prep through reload and Start to main. The
  // order is not tested here.
  for (const std::string line : {
           "[ERROR] cmd.tarvex.Server.prep: Received error creating server: ",
           "[ERROR] cmd.tarvex.Server.reload: Received error preparing server: ",
           "[ERROR] cmd.tarvex.Server.Start: Received error while reloading server: ",
           "[ERROR] main: Received error starting server: ",
       }) {
    EXPECT_NE(o->out.find(line), std::string::npos) << line << "\n---\n" << o->out;
  }
  EXPECT_FALSE(o->err.empty());
}

// systemctl stop right after a few quick reloads: the reloads may merge, the stop must not be
// lost, whether it arrives while a reload runs or while the next one is pending.
TEST_F(Service, StopAfterABurstOfReloadsEndsTheService) {
  StartService();
  proc_->Signal(SIGHUP);
  for (int i = 0; i < 1000; ++i) proc_->Signal(SIGHUP);
  std::this_thread::sleep_for(20ms);
  proc_->Signal(SIGTERM);
  auto o = proc_->Wait(30s);
  ASSERT_TRUE(o) << "still running 30 s after SIGTERM\n" << proc_->Out();
  EXPECT_EQ(o->status, 0) << o->err;
  EXPECT_NE(o->out.find("cmd.tarvex.Server.Start: Recived signal terminated (15): terminated"),
            std::string::npos)
      << o->out;
  EXPECT_NE(o->out.find("cmd.tarvex.Server.Start: Server stopped."), std::string::npos);
}

// Out of descriptors, every acceptor fails at once again after each pause: the Warning comes at
// most once a second for the listener, with the count, and the rest at Debug.
TEST_F(Service, FailedAcceptsAtTheDescriptorLimitArePaced) {
#if defined(__SANITIZE_ADDRESS__)
  // Out of descriptors, UBSan's check of a vtable cannot open the pipe it probes memory with,
  // and reports every virtual call as one on an invalid object.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  StartService();
  const int pid = e2e::FindProcess(proc_->pid(), "tarvex");
  ASSERT_GT(pid, 0);
  const int open = e2e::CountFds(pid);
  ASSERT_GT(open, 0);
  const rlimit few{static_cast<rlim_t>(open + 4), static_cast<rlim_t>(open + 4)};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);

  // Plain TCP connections: a few take the last descriptors (their handshakes wait), the others
  // wait in the backlog, so every accept fails with EMFILE.
  std::vector<int> clients;
  for (int i = 0; i < 32; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    clients.push_back(fd);
  }
  const std::string line =
      "cmd.tarvex.Server.Start: Received error accepting connection while closed: ";
  ASSERT_TRUE(proc_->WaitForOutput("[WARNING] " + line, 10s)) << proc_->Out();
  const auto since = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const std::string out = proc_->Out();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  const std::size_t warnings = count("[WARNING] " + line);
  // The first line, then one a second at most (plus one for the edges of the span).
  EXPECT_LE(warnings, static_cast<std::size_t>(seconds) + 2) << out;
  EXPECT_GE(warnings, 2u) << out;
  EXPECT_NE(out.find("(accepts failed since the last such line: "), std::string::npos) << out;
  EXPECT_GT(count("[DEBUG] " + line), warnings) << out;

  for (int fd : clients) close(fd);
  const rlimit plenty{4096, 4096};
  prlimit(pid, RLIMIT_NOFILE, &plenty, nullptr);
  StopWith(SIGTERM);  // status 2: the failed accepts are the run's errors
}

// The memory of documents in flight is bounded (1 GiB by default): a decoded document held by a
// slow NetBox leaves too little room for a 256 MiB announcement, which waits as long as its
// acknowledgement could still be sent (10 seconds) and is closed unacknowledged; a small document
// that came after it waits its turn (first come, first served) and is acknowledged once the large
// one has gone, within its own 10 seconds.
TEST_F(Service, DocumentsInFlightWaitForRoomInTurn) {
  nb_.SetLatency(40s);  // the first document's VM lookup holds its decoded record meanwhile
  StartService();
  const std::string big =
      R"({"version":"1","hv":{"name":"hv01","fqdn":"hv01.example.org",)"
      R"("version":7,"type":"libvirt"},"vms":{"web01":{"name":"web01","desc":")" +
      std::string(200u << 20, 'x') + R"("}}})";
  auto held = Agent({e2e::Frame(big)});
  ASSERT_EQ(held.ack, 0x00) << held.error;

  e2e::AgentOptions o;
  o.port = port_;
  o.certFile = clientCert_;
  o.keyFile = clientKey_;
  o.caFile = caFile_;
  o.ackWait = 40s;
  e2e::AgentOptions large = o, small = o;
  large.writes = {std::string("\x10\x00\x00\x00", 4)};  // 256 MiB announced, nothing sent
  small.writes = {e2e::Frame(Document("hv01"))};
  e2e::AgentResult largeResult, smallResult;
  std::chrono::steady_clock::duration smallTook{};
  std::thread first([&] { largeResult = e2e::RunAgent(large); });
  // Early enough that its 10 seconds for the acknowledgement outlast the large one's wait.
  std::this_thread::sleep_for(4s);
  std::thread second([&] {
    const auto start = std::chrono::steady_clock::now();
    smallResult = e2e::RunAgent(small);
    smallTook = std::chrono::steady_clock::now() - start;
  });
  first.join();
  second.join();

  EXPECT_TRUE(largeResult.handshake) << largeResult.error;
  EXPECT_FALSE(largeResult.ack) << "acknowledged without room";
  EXPECT_EQ(smallResult.ack, 0x00) << smallResult.error;
  EXPECT_GT(smallTook, 3s) << "the small document passed the large one";
  const std::string out = proc_->Out();
  const std::string warning =
      "[WARNING] cmd.tarvex.Server.handler: Closing connection 'tcp://127.0.0.1:";
  const auto at = out.find(warning);
  ASSERT_NE(at, std::string::npos) << out.substr(0, 20000);
  EXPECT_EQ(out.find(warning, at + 1), std::string::npos) << "more than one";
  EXPECT_NE(
      out.find(" (hv01)' without acknowledgement: its document of 268435456 bytes found no "
               "room in the memory for documents in flight (1073741824 bytes) in time for its "
               "acknowledgement.",
               at),
      std::string::npos)
      << out.substr(at, 400);
  StopWith(SIGTERM);
}

// A connection that waits for room past its 10 seconds for the acknowledgement could never get
// it: it must then be closed unread, not read and applied while its agent sees a failure.
TEST_F(Service, AWaitForRoomEndsWhileTheAcknowledgementCanStillBeSent) {
  StartService({"--inflight", "871MiB"});
  e2e::AgentOptions o;
  o.port = port_;
  o.certFile = clientCert_;
  o.keyFile = clientKey_;
  o.caFile = caFile_;
  // 256 MiB announced and nothing sent: it holds nearly all of the bound until it hangs up.
  e2e::AgentOptions holder = o, late = o;
  holder.writes = {std::string("\x10\x00\x00\x00", 4)};
  holder.ackWait = 13s;
  std::string doc = Document("hv01");
  doc.replace(doc.find("\"title\":\"Web\""), 13, "\"title\":\"" + std::string(200000, 'x') + "\"");
  late.writes = {e2e::Frame(doc)};
  late.ackWait = 30s;
  e2e::AgentResult holderResult, lateResult;
  std::thread first([&] { holderResult = e2e::RunAgent(holder); });
  ASSERT_TRUE(proc_->WaitForOutput("cmd.tarvex.Server.handler: Received connection", 10s));
  std::this_thread::sleep_for(500ms);
  std::thread second([&] { lateResult = e2e::RunAgent(late); });
  first.join();
  second.join();
  ASSERT_TRUE(lateResult.handshake) << lateResult.error;
  EXPECT_FALSE(lateResult.ack) << "acknowledged, although the room came after 12 s";
  std::this_thread::sleep_for(1s);
  const bool archived = fs::exists(dir_.path() / "dumps" / "hv01.example.org");
  EXPECT_FALSE(archived) << "applied without an acknowledgement\n" << proc_->Out().substr(0, 20000);
  EXPECT_NE(proc_->Out().find("found no room in the memory for documents in flight"),
            std::string::npos);
  StopWith(SIGTERM);
}

// Every way a document can end gives its room back: after each of them, at the least bound,
// a 256 MiB announcement (nearly all of it) is let in at once and read, not kept waiting.
TEST_F(Service, EveryEndOfADocumentGivesItsRoomBack) {
  nb_.AddVm({.name = "web01"});
  StartService({"--inflight", "871MiB"});
  // Each costs more than the room a 256 MiB announcement leaves at this bound (about 600 KiB).
  const std::string pad(200000, 'x');
  std::string named = Document("hv01"), intruder = Document("intruder");
  named.replace(named.find("\"title\":\"Web\""), 13, "\"title\":\"" + pad + "\"");
  intruder.replace(intruder.find("\"title\":\"Web\""), 13, "\"title\":\"" + pad + "\"");
  const std::string frame = e2e::Frame(named);
  struct Case {
    const char* what;
    std::vector<std::string> writes;
  } cases[] = {
      {"body cut short", {frame.substr(0, frame.size() / 2)}},
      {"not JSON", {e2e::Frame("{" + pad)}},
      {"null", {e2e::Frame("null" + std::string(pad.size(), ' '))}},
      {"another hypervisor", {e2e::Frame(intruder)}},
      {"applied", {frame}},
  };
  std::size_t probes = 0;
  for (const auto& c : cases) {
    Agent(c.writes);
    std::this_thread::sleep_for(300ms);  // the handler ends after the connection
    e2e::AgentOptions o;
    o.port = port_;
    o.certFile = clientCert_;
    o.keyFile = clientKey_;
    o.caFile = caFile_;
    o.writes = {std::string("\x10\x00\x00\x00", 4), "x"};
    o.ackWait = 1s;  // then it hangs up: read at once, that is a short body
    e2e::RunAgent(o);
    ++probes;
    const std::string line = "cmd.tarvex.Server.handler: Failed to receive data for ";
    std::size_t seen = 0;
    for (int i = 0; i < 50; ++i) {
      const std::string out = proc_->Out();
      seen = 0;
      for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++seen;
      if (seen >= probes + 1) break;  // the cut body's own line counts too
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(seen, probes + 1) << "kept waiting after: " << c.what;
  }
  EXPECT_EQ(proc_->Out().find("found no room"), std::string::npos) << proc_->Out().substr(0, 20000);
  StopWith(SIGTERM);
}

// A valid document whose decoding needs more than its share (VMs without domain XML take about 4
// times the document) while another connection holds nearly all of the bound: it has its
// acknowledgement, so it waits for the room it needs and is applied, not dropped.
TEST_F(Service, AnAcknowledgedDocumentIsNotDroppedForRoomOthersHold) {
  StartService({"--inflight", "871MiB"});
  std::string doc = R"({"version":"1","hv":{"name":"hv01","fqdn":"hv01.example.org","version":7,)"
                    R"("type":"libvirt"},"vms":{)";
  for (int i = 0; i < 1500; ++i) {
    doc += (i ? "," : "") + std::string("\"vm") + std::to_string(i) + R"(":{"name":"vm)" +
           std::to_string(i) + R"(","uuid":")" + kUuid1 + R"(","id":)" + std::to_string(i) + "}";
  }
  doc += "}}";
  e2e::AgentOptions o;
  o.port = port_;
  o.certFile = clientCert_;
  o.keyFile = clientKey_;
  o.caFile = caFile_;
  e2e::AgentOptions holder = o;
  holder.writes = {std::string("\x10\x00\x00\x00", 4)};
  holder.ackWait = 5s;  // then it hangs up, and its room is free
  std::thread first([&] { e2e::RunAgent(holder); });
  ASSERT_TRUE(proc_->WaitForOutput("cmd.tarvex.Server.handler: Received connection", 10s));
  std::this_thread::sleep_for(500ms);
  auto r = Agent({e2e::Frame(doc)});  // about 120 KB: its share fits in the room left
  first.join();
  ASSERT_EQ(r.ack, 0x00) << r.error;
  ASSERT_TRUE(proc_->WaitForOutput("cmd.tarvex.Server.updateVMs: Updating 1500 VMs", 10s))
      << proc_->Out().substr(0, 20000);
  StopWith(SIGTERM);
}

TEST_F(Service, NotifiesTheServiceManager) {
  const std::string sockPath = dir_.Path("notify.sock");
  // A datagram socket keeps each notification as a message of its own, so one recv returns one
  // state.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed structure and the length less one keep the path terminated; a longer path would be
  // cut short.
  std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A notification that fails to come turns into "(nothing)" after 10 seconds and does not hang
  // the test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto next = [&] {
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("(nothing)");
  };

  // The socket is bound already, so the first READY cannot be lost. Its path goes through the
  // command's own environment, as an inherited NOTIFY_SOCKET is filtered out.
  StartService({}, "systemd", {{"NOTIFY_SOCKET", sockPath}});
  EXPECT_EQ(next(), "READY=1");
  proc_->Signal(SIGHUP);
  EXPECT_EQ(next(), "RELOADING=1");
  EXPECT_EQ(next(), "READY=1");
  auto o = StopWith(SIGTERM);
  // Sent before the process ended, but it waits in the socket until it is read here.
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(o.status, 0) << o.out;
  close(fd);
}

TEST_F(Service, ListenAddressInUse) {
  int blocker = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  StartService({}, "console", {}, false);
  ASSERT_TRUE(proc_->WaitForOutput(
      "[ERROR] cmd.tarvex.Server.Start: Received error spawning listener: listen tcp 127.0.0.1:" +
          std::to_string(port_) + ": bind: ",
      15s))
      << proc_->Out();
  // The listener fails within moments of the start, while the worker threads may still be in
  // the making; a signal sent then was lost, under the thread sanitizer only. The process waits
  // once all of them run (one per CPU it may use, 2 to 8, besides the main thread).
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int threads = std::clamp(CPU_COUNT(&allowed), 2, 8) + 1;
  const std::string tasks = "/proc/" + std::to_string(proc_->pid()) + "/task";
  auto running = [&] {
    std::error_code ec;
    const auto it = std::filesystem::directory_iterator(tasks, ec);
    return ec ? 0 : static_cast<int>(std::distance(it, std::filesystem::directory_iterator{}));
  };
  // A sanitizer's own thread may come on top: the count must also have settled.
  int seen = 0;
  for (int i = 0, still = 0; i < 500 && (seen < threads || still < 5); ++i) {
    std::this_thread::sleep_for(20ms);
    const int now = running();
    still = now == seen ? still + 1 : 0;
    seen = now;
  }
  ASSERT_GE(seen, threads);
  auto o = StopWith(SIGTERM);
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.out.find("[ERROR] main: Received error starting server: listen tcp 127.0.0.1:"),
            std::string::npos)
      << o.out;
  close(blocker);
}

TEST_F(Service, ListensOnIPv6AndCanonizesTheListenUri) {
  StartService({"-u", "tcp6://[::1]:" + std::to_string(port_)}, "console", {}, false);
  ASSERT_TRUE(proc_->WaitForOutput("cmd.tarvex.Server.Start: Starting server.", 15s));
  // Asks on the IPv6 address, as nothing was told to listen on 127.0.0.1.
  WaitAccepting("::1", port_);
  e2e::AgentOptions o;
  o.host = "::1";
  o.port = port_;
  o.certFile = clientCert_;
  o.keyFile = clientKey_;
  o.writes = {e2e::Frame(Document("hv01"))};
  auto r = RunAgent(o);
  EXPECT_EQ(r.ack, 0x00) << r.error;
  // The peer's address stands in brackets, which keeps its colons apart from the port.
  EXPECT_TRUE(proc_->WaitForOutput("New connection 'tcp://[::1]:", 10s)) << proc_->Out();
  EXPECT_EQ(StopWith(SIGTERM).status, 0);

  // A listen URI without a port gains the default one; both forms are logged.
  StartService({"-u", "tcp://[::1]"}, "console", {}, false);
  EXPECT_TRUE(
      proc_->WaitForOutput("cmd.tarvex.Server.prep: Canonized URI to 'tcp://[::1]:44333'.", 15s))
      << proc_->Out();
  EXPECT_NE(proc_->Out().find("cmd.tarvex.Server.prep: Canonizing URI 'tcp://[::1]'."),
            std::string::npos);
  // Signals are the service's own only once the first run has begun.
  EXPECT_TRUE(proc_->WaitForOutput("cmd.tarvex.Server.Start: Starting server.", 15s));
  // Only the logged URI matters in this second run, so its exit status is not tested.
  StopWith(SIGTERM);
}

// A stop while VM tasks wait on a slow NetBox for their list of PATCHes, after a reload that
// swapped the client under them, with a second document in flight: the tasks are cut, and the
// service ends at once and cleanly (no sanitizer report, no crash).
TEST_F(Service, StopWhileVmTasksWaitOnASlowNetBox) {
  nb_.AddVm({.name = "web01"});
  nb_.AddVm({.name = "web02"});
  auto slow = netbox_standin::Fault::Delay(3s);
  slow.method = "PATCH";
  nb_.AddFault(slow);
  StartService({"--patch=bulk", "--nb-check", "--recheck=1h", "--orphans=clear"});
  auto r = Agent({e2e::Frame(Document("hv01"))});
  ASSERT_EQ(r.ack, 0x00) << r.error;
  ASSERT_TRUE(proc_->WaitForOutput("cmd.tarvex.Server.updateVM: VM 'web02' on 'hv01' patch:", 15s))
      << proc_->Out();
  proc_->Signal(SIGHUP);
  ASSERT_TRUE(proc_->WaitForOutput("cmd.tarvex.Server.reload: Finished reloading server.", 15s))
      << proc_->Out();
  r = Agent({e2e::Frame(Document("hv01"))});
  ASSERT_EQ(r.ack, 0x00) << r.error;
  bool listSent = false;
  for (int i = 0; i < 500 && !listSent; ++i) {
    for (const auto& req : nb_.Log()) listSent = listSent || req.method == "PATCH";
    if (!listSent) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(listSent) << proc_->Out();
  const auto before = std::chrono::steady_clock::now();
  auto o = StopWith(SIGTERM);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

}  // namespace
