// Reconciling one VM against a real HTTP server that speaks NetBox's API.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <sstream>

#include "cmd/tarvex/server.hpp"
#include "support/documents.hpp"
#include "support/memory_logger.hpp"
#include "support/netbox_standin.hpp"
#include "support/run_coro.hpp"

namespace {

using logging::Level;
using netbox_standin::Fault;
using testsupport::MemoryLogger;

class UpdateVm : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<MemoryLogger>();
    service::Args args;
    args.NbUri = nb_.BaseUrl();
    args.NbToken = std::string(netbox_standin::kDefaultToken);
    server_ = std::make_shared<service::Server>(args, log_);
    // Comes last, since it puts the client into server_.
    UseClient({});
  }

  void UseClient(netbox::ClientSettings settings) {
    settings.baseUrl = nb_.BaseUrl();
    settings.baseUrl.pop_back();
    if (settings.token.empty()) settings.token = std::string(netbox_standin::kDefaultToken);
    server_->setClient(*netbox::Client::New(runner_.executor(), settings));
  }

  // Returns the id under which Field later finds the VM. The fields must be the text of a JSON
  // object, or the parse throws.
  std::uint64_t Seed(const std::string& name, const std::string& fields = "{}",
                     std::optional<std::string> display = std::nullopt) {
    netbox_standin::Vm vm;
    vm.name = name;
    vm.display = std::move(display);
    vm.customFields = boost::json::parse(fields).as_object();
    return nb_.AddVm(vm);
  }

  // Blocks until the reconciling is done. The result's modified and err are independent: a failed
  // PATCH can set both.
  nbsync::UpdateVmResult Update(const tarvex::VM& vm) {
    return runner_.Run(server_->updateVm(hv_, vm));
  }

  static tarvex::VM Vm(std::string name, std::optional<std::string> title = "Web server") {
    return testsupport::MakeVm(std::move(name), std::move(title));
  }

  // Gives "null" for a missing key as well as for a null value. The id must exist, and a value
  // that is neither null nor text throws.
  std::string Field(std::uint64_t id, const char* key) {
    auto vm = nb_.GetVm(id);
    const auto* v = vm->customFields.if_contains(key);
    if (!v || v->is_null()) return "null";
    return std::string(v->as_string());
  }

  // Copies the entries, so the result stays valid after ClearLog.
  std::vector<netbox_standin::LoggedRequest> Requests(const std::string& method) {
    std::vector<netbox_standin::LoggedRequest> out;
    for (auto& r : nb_.Log()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  // Declared first and so destroyed last: the server's client runs on its executor.
  testsupport::CoroRunner runner_;
  netbox_standin::Server nb_;
  std::shared_ptr<MemoryLogger> log_;
  std::shared_ptr<service::Server> server_;
  tarvex::Hypervisor hv_ = [] {
    tarvex::Hypervisor hv;
    hv.Name = "hv1";
    hv.FQDN = "hv1.example.org";
    hv.Type = tarvex::HvTypeLibvirt;
    return hv;
  }();
};

// Neither a longer name (web10) nor another letter case (WEB1) may pass for web1, or the wrong VM
// would be written.
TEST_F(UpdateVm, ExactMatchByNameThenDisplayName) {
  Seed("web10");
  Seed("WEB1");
  auto r = Update(Vm("web1"));
  // A VM that NetBox doesn't know is no error to the caller; only the warning tells of it.
  EXPECT_FALSE(r.modified);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(Requests("PATCH").empty());
  EXPECT_TRUE(log_->Has(Level::Warning,
                        "cmd.tarvex.Server.updateVM: Did not find VM 'web1' on hypervisor 'hv1' "
                        "(FQDN: 'hv1.example.org') in NetBox."));

  // The name differs now, and only the display name equals web1, so the second way of matching has
  // to find it.
  auto id = Seed("web1.example.org", "{}", "web1");
  log_->Clear();
  r = Update(Vm("web1"));
  EXPECT_TRUE(r.modified);
  EXPECT_EQ(Field(id, "hv_node"), "hv1");
  EXPECT_TRUE(log_->Has(Level::Debug, "Found VM 'web1' by Display Name"));
}

// In the table, modified is true as soon as a PATCH is tried, even if NetBox refuses it. err is
// set when an exchange breaks off or a page can't be decoded, while an HTTP error status only
// reaches the log. A page with entries but no match warns; an empty one does not.
TEST_F(UpdateVm, RefusalsByNetBox) {
  auto id = Seed("web01");
  struct Case {
    const char* name;
    Fault fault;
    bool modified;
    bool err;
    std::size_t errLines;
    std::size_t warnLines;
  } cases[] = {
      {"search 403", Fault::Reply(403, R"({"detail":"Invalid v1 token"})").OnlyFor("GET"), false,
       false, 1, 0},
      {"search 500", Fault::Reply(500, "oops", "text/plain").OnlyFor("GET"), false, false, 1, 0},
      {"empty page", Fault::Reply(200, R"({"count":0,"next":null,"results":[]})").OnlyFor("GET"),
       false, false, 0, 0},
      {"not JSON on 200", Fault::Reply(200, "<html/>", "text/html").OnlyFor("GET"), false, false, 0,
       0},
      {"only a null entry",
       Fault::Reply(200, R"({"count":1,"next":null,"results":[null]})").OnlyFor("GET"), false,
       false, 0, 1},
      {"undecodable page", Fault::Reply(200, R"({"results":[{"id":"x"}]})").OnlyFor("GET"), false,
       true, 0, 0},
      {"search dropped", Fault::Drop().OnlyFor("GET"), false, true, 0, 0},
      {"patch 400",
       Fault::Reply(400, R"({"__all__":["Invalid value for custom field 'vm_title'."]})")
           .OnlyFor("PATCH"),
       true, false, 1, 0},
      {"patch dropped", Fault::Drop().OnlyFor("PATCH"), true, true, 1, 0},
  };
  for (const auto& c : cases) {
    // The faults have no limit of times, so the last case's would otherwise still answer this one.
    nb_.ClearFaults();
    nb_.AddFault(c.fault);
    log_->Clear();
    auto r = Update(Vm("web01"));
    EXPECT_EQ(r.modified, c.modified) << c.name;
    EXPECT_EQ(r.err.has_value(), c.err) << c.name << (r.err ? r.err->message() : "");
    EXPECT_EQ(log_->CountLevel(Level::Err), c.errLines) << c.name << "\n" << log_->Dump();
    EXPECT_EQ(log_->CountLevel(Level::Warning), c.warnLines) << c.name << "\n" << log_->Dump();
  }
  nb_.ClearFaults();
  // No PATCH got through in any case. That is also what lets all the cases share one VM: once its
  // fields were in line, the later cases would have no PATCH to send.
  EXPECT_EQ(Field(id, "hv_node"), "null");

  // A refused search is no error to the caller, but its reason reaches the log.
  nb_.AddFault(Fault::Reply(503, R"({"detail":"busy"})").OnlyFor("GET"));
  log_->Clear();
  Update(Vm("web01"));
  EXPECT_TRUE(log_->Has(Level::Err,
                        "cmd.tarvex.Server.updateVM: Received HTTP error (503 Service Unavailable) "
                        "searching for VM 'web01' for hypervisor 'hv1' (FQDN: 'hv1.example.org'):\n"
                        R"({"detail":"busy"})"))
      << log_->Dump();
  nb_.ClearFaults();

  // The 400 reply's body reaches the log.
  nb_.AddFault(Fault::Reply(400, R"({"custom_fields":{"x":"bad"}})").OnlyFor("PATCH"));
  log_->Clear();
  Update(Vm("web01"));
  EXPECT_TRUE(
      log_->Has(Level::Err,
                "cmd.tarvex.Server.updateVM: Received HTTP error (400 Bad Request) updating "
                "VM 'web01' for hypervisor 'hv1' (FQDN: 'hv1.example.org'):\n"
                R"({"custom_fields":{"x":"bad"}})"))
      << log_->Dump();
}

TEST_F(UpdateVm, TokenNeverLeavesTheNetBoxOrigin) {
  // Enough VMs for the search to run over more than one page. No name equals "vm", so the client
  // has to turn to the link to the next page, which now names the foreign origin.
  for (int i = 1; i <= 60; ++i) Seed("vm" + std::to_string(i));
  nb_.SetAdvertisedOrigin("http://netbox.elsewhere.example:8080");
  auto r = Update(Vm("vm"));
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->message().find("not on the configured NetBox origin"), std::string::npos)
      << r.err->message();
  // Only the first page was fetched from here, and the error shows that the next link was refused
  // rather than followed.
  EXPECT_EQ(nb_.Requests(), 1u);

  // The object's own URL is checked the same way before the PATCH.
  nb_.ClearLog();
  // Just one of the sixty names contains vm7, so the search needs no second page and the run gets
  // as far as the object's own URL.
  r = Update(Vm("vm7"));
  // The update counts as tried although no PATCH left the client.
  EXPECT_TRUE(r.modified);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(Requests("PATCH").empty());
  EXPECT_TRUE(log_->Has(Level::Err, "Received error updating VM 'vm7'"));
}

TEST_F(UpdateVm, V2TokensGoAsBearer) {
  const std::string v2 = "nbt_abcdefghijkl.0123456789abcdef0123456789abcdef01234567";
  nb_.SetTokens({netbox_standin::Token{v2}});
  netbox::ClientSettings s;
  s.token = v2;
  UseClient(s);
  auto id = Seed("web01");
  auto r = Update(Vm("web01"));
  EXPECT_TRUE(r.modified);
  EXPECT_EQ(Field(id, "hv_node"), "hv1");
  EXPECT_EQ(Requests("GET").at(0).header("Authorization"), "Bearer " + v2);
}

TEST_F(UpdateVm, HangingNetBoxIsAnOrdinaryFailure) {
  netbox::ClientSettings s;
  s.requestTimeout = std::chrono::milliseconds(300);
  UseClient(s);
  Seed("web01");
  // Only one request hangs, so a retry after the time-out would succeed and leave err empty. The
  // test therefore also holds that a timed-out search is not repeated.
  nb_.AddFault(Fault::Hang().OnlyFor("GET").Times(1));
  auto start = std::chrono::steady_clock::now();
  auto r = Update(Vm("web01"));
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err->message().find("timed out"), std::string::npos) << r.err->message();
  // Far above the 300 ms limit, to allow for slow machines, yet it still catches a wait without
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The next request goes through normally.
  r = Update(Vm("web01"));
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.modified);
}

// Time-outs close their connections from the stream's timer while other requests run on the
// same pool; under the thread sanitizer this is where a close racing the request would show.
TEST_F(UpdateVm, ManyTimeOutsAtOnceLeaveThePoolWhole) {
  netbox::ClientSettings s;
  s.requestTimeout = std::chrono::milliseconds(200);
  // Sixteen VMs share four connections, so most requests have to wait for one to come free.
  s.maxConnections = 4;
  UseClient(s);
  auto list = std::make_shared<tarvex::VmList>();
  list->HV = hv_;
  for (int i = 0; i < 16; ++i) {
    Seed("t" + std::to_string(i));
    list->VMs["t" + std::to_string(i)] = Vm("t" + std::to_string(i));
  }
  // The first searches hang on fresh connections, later ones on kept-alive ones.
  nb_.AddFault(Fault::Hang().OnlyFor("GET").Times(8));
  // Eight hanging searches on four connections take at least two rounds of 200 ms. The other eight
  // VMs must still succeed, however long they waited for their turn.
  auto err = runner_.Run(server_->updateVms(list));
  ASSERT_TRUE(err);
  std::size_t timedOut = 0;
  std::istringstream lines(err->message());
  // The joined error holds one line for each failed VM, so counting lines counts failures.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.find("request timed out"), std::string::npos) << line;
    ++timedOut;
  }
  EXPECT_EQ(timedOut, 8u);
  // The 16 VMs less the 8 whose search timed out.
  EXPECT_EQ(Requests("PATCH").size(), 8u);
  EXPECT_LE(nb_.PeakConcurrency(), 4u);
  // Nothing of the failed requests is left behind: the same VMs go through now.
  nb_.ClearLog();
  EXPECT_FALSE(runner_.Run(server_->updateVms(list)));
  // The eight VMs patched in the first run are in line by now and need no PATCH; only the eight
  // that failed are left.
  EXPECT_EQ(Requests("PATCH").size(), 8u);
}

TEST_F(UpdateVm, KeepsConnectionsAliveAndBoundsThem) {
  for (int i = 0; i < 20; ++i) Seed("seq" + std::to_string(i));
  // Each round makes a search and a PATCH, so both kinds of request have to hand their connection
  // back for the next.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Update(Vm("seq" + std::to_string(i))).modified);
  EXPECT_EQ(nb_.Connections(), 1u);  // one after the other: the same connection throughout

  // Many at once: never more connections than the pool allows.
  netbox::ClientSettings s;
  s.maxConnections = 4;
  UseClient(s);
  // Without a delay the requests might hardly overlap, and the limit of four would never be put to
  // the test.
  nb_.SetLatency(std::chrono::milliseconds(20));
  // Drops the 20 PATCH requests of the first part from the log, so that the 40 below are those of
  // this run.
  nb_.ClearLog();
  for (int i = 0; i < 40; ++i) Seed("par" + std::to_string(i));
  auto list = std::make_shared<tarvex::VmList>();
  list->HV = hv_;
  for (int i = 0; i < 40; ++i) list->VMs["par" + std::to_string(i)] = Vm("par" + std::to_string(i));
  auto err = runner_.Run(server_->updateVms(list));
  EXPECT_FALSE(err) << (err ? err->message() : "");
  EXPECT_LE(nb_.PeakConcurrency(), 4u);
  // Connections counts from the start of the test: one from the first client, and at most four
  // from the new pool.
  EXPECT_LE(nb_.Connections(), 1u + 4u);
  EXPECT_EQ(Requests("PATCH").size(), 40u);
}

TEST_F(UpdateVm, StaleKeptAliveConnectionIsReplacedForSearches) {
  Seed("web01");
  Seed("web02");
  // Opens the connection and leaves it in the pool, so that the next search meets a kept-alive
  // one.
  Update(Vm("web01"));
  // NetBox drops the kept-alive connection as the next search arrives on it.
  nb_.AddFault(Fault::Drop().OnlyFor("GET").Times(1));
  // The fault is used up by the first try, so the repeat on a fresh connection goes through. With
  // a drop that never ends, as in RefusalsByNetBox, the search does fail.
  auto r = Update(Vm("web02"));
  EXPECT_FALSE(r.err) << r.err->message();
  EXPECT_TRUE(r.modified);
}

}  // namespace
