// What operators see: the service's metrics and the NetBox check, against the NetBox stand-in.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdio>

#include "cmd/tarvex/server.hpp"
#include "cmd/tarvex/service_metrics.hpp"
#include "support/memory_logger.hpp"
#include "support/netbox_standin.hpp"
#include "support/promtool.hpp"
#include "support/run_coro.hpp"

namespace {

using logging::Level;
using netbox_standin::Fault;

// The value of one sample line ("name{labels} value") of a rendered registry; -1 when absent.
double Sample(const std::string& text, const std::string& series) {
  // The line break before the name and the blank after it make this an exact match of a whole
  // series: HELP and TYPE lines, where the name follows a blank, don't count, nor does a longer
  // name with the same beginning. The very first line of the text has no line break before it and
  // is not found.
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // The 2 stands for the line break and the blank around the series; stod then reads up to the end
  // of the line.
  return std::stod(text.substr(at + series.size() + 2));
}

// One event of each kind is recorded by hand, so every counter sampled must read exactly 1.
TEST(ServiceMetrics, RenderPassesPromtool) {
  auto m = service::ServiceMetrics::New();
  ASSERT_TRUE(m) << m.error().message();
  (*m)->Refused(service::Refusal::NameNotVerified);
  (*m)->Received(1234);
  (*m)->Vm(service::VmOutcome::Patched);
  netbox::RequestRecord r;
  r.status = 404;
  r.took = std::chrono::milliseconds(3);
  (*m)->NetBoxRequest(r);
  // The same record is reused for a request that got no reply: status 0 with timedOut set must
  // land under status="timeout", not under a class such as 4xx.
  r.status = 0;
  r.timedOut = true;
  r.patch = true;
  (*m)->NetBoxRequest(r);
  const std::string text = (*m)->registry()->Render();
  EXPECT_EQ(Sample(text, "tarvex_documents_refused_total{reason=\"name_not_verified\"}"), 1);
  EXPECT_EQ(Sample(text, "tarvex_documents_received_total"), 1);
  EXPECT_EQ(Sample(text, "tarvex_vms_total{outcome=\"patched\"}"), 1);
  EXPECT_EQ(Sample(text, "tarvex_netbox_requests_total{method=\"GET\",status=\"4xx\"}"), 1);
  EXPECT_EQ(Sample(text, "tarvex_netbox_requests_total{method=\"PATCH\",status=\"timeout\"}"), 1);
  // No NetBox check has run, so its gauge must be missing altogether; a 0 would tell operators
  // that NetBox is down.
  EXPECT_EQ(Sample(text, "tarvex_netbox_check_reachable"), -1);
  EXPECT_NE(text.find("tarvex_build_info{version=\""), std::string::npos);

  // An empty result means there is no promtool to run. The samples above have been checked by
  // then, so the skip gives up only the lint.
  const auto lint = testsupport::PromtoolCheckMetrics(text);
  if (!lint) GTEST_SKIP() << "promtool is not installed";
  EXPECT_EQ(lint->status, 0) << lint->output;
  // Remarks count as well as the exit status: promtool has to find nothing to say.
  EXPECT_EQ(lint->output, "");
}

// The creations' series exist only with creating on: without it, the VM outcomes and the
// request methods are the ones a service without creating always had.
TEST(ServiceMetrics, CreationSeriesOnlyWithCreating) {
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create ? "--create" : "no --create");
    auto m = service::ServiceMetrics::New(create);
    ASSERT_TRUE(m) << m.error().message();
    (*m)->Vm(service::VmOutcome::Created);
    (*m)->Vm(service::VmOutcome::CreateFailed);
    netbox::RequestRecord r;
    r.status = 201;
    r.post = true;
    (*m)->NetBoxRequest(r);
    const std::string text = (*m)->registry()->Render();
    // Without creating, -1 is Sample's answer for a missing series: the events recorded above must
    // leave no trace, not even a zero.
    const double want = create ? 1 : -1;
    EXPECT_EQ(Sample(text, "tarvex_vms_total{outcome=\"created\"}"), want);
    EXPECT_EQ(Sample(text, "tarvex_vms_total{outcome=\"create_failed\"}"), want);
    EXPECT_EQ(Sample(text, "tarvex_netbox_requests_total{method=\"POST\",status=\"2xx\"}"), want);
    // This searches the whole text, help lines included, so without creating the word may not
    // appear in a description either.
    EXPECT_EQ(text.find("create") == std::string::npos, !create);
    EXPECT_EQ(text.find("POST") == std::string::npos, !create);
    // The series kept in both: the last outcome and method of before.
    EXPECT_EQ(Sample(text, "tarvex_vms_total{outcome=\"owned_elsewhere\"}"), 0);
    // A 0 here, not -1: the series is rendered before its first event.
    EXPECT_EQ(Sample(text, "tarvex_netbox_requests_total{method=\"PATCH\",status=\"timeout\"}"), 0);

    const auto lint = testsupport::PromtoolCheckMetrics(text);
    if (!lint) GTEST_SKIP() << "promtool is not installed";
    EXPECT_EQ(lint->status, 0) << lint->output;
    EXPECT_EQ(lint->output, "");
  }
}

class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<testsupport::MemoryLogger>();
    service::Args args;
    args.NbUri = nb_.BaseUrl();
    args.NbToken = std::string(netbox_standin::kDefaultToken);
    server_ = std::make_shared<service::Server>(args, log_);
    // The callback keeps a plain pointer because its client is handed to the same server: a
    // shared_ptr here would let the two keep each other alive.
    server_->setClient(*service::NewDcimClient(
        server_->args, runner_.executor(),
        [s = server_.get()](const netbox::RequestRecord& r) { s->counts().NetBoxRequest(r); }));
  }

  std::string Metrics() const { return server_->counts().registry()->Render(); }
  void Check() { runner_.Run(server_->checkNetBox(server_->client())); }

  // Members are destroyed in reverse order, so the runner, whose executor the client uses,
  // outlives the server.
  testsupport::CoroRunner runner_;
  netbox_standin::Server nb_;
  std::shared_ptr<testsupport::MemoryLogger> log_;
  std::shared_ptr<service::Server> server_;
};

// The NetBox check tells apart what is wrong, with one line each, and records it as gauges: here
// what only the stand-in can be (empty, or down); the token and the fields in
// tests/netbox/operations_cases.cpp.
TEST_F(Operations, NetBoxCheck) {
  const std::string where = "NetBox at '" + nb_.BaseUrl() + "'";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Level level;
    std::string line;
    // The gauges expected after the check: 1 for yes, 0 for no, and -1 when the check could not
    // find out and the gauge must be absent.
    int reachable, token, fields;
  } cases[] = {
      {"no VM", [] {}, Level::Warning,
       where + " answers and accepts the token, but lists no virtual machine", 1, 1, -1},
      {"all well", [&] { nb_.AddVm({.name = "a"}); }, Level::Info,
       where + " answers, accepts the token and has the custom fields", 1, 1, 1},
      {"down", [&] { nb_.Stop(); }, Level::Warning, where + " cannot be reached: ", 0, -1, -1},
  };
  // The cases share one server and build on each other, so their order matters: the VM added for
  // the second is still there when the third stops NetBox. The token gauge then has to go from 1
  // to missing, so a check must also withdraw what an earlier one found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Cleared just before the check, so that the count of one below covers this check's line
    // alone.
    log_->Clear();
    Check();
    EXPECT_TRUE(log_->Has(c.level, "cmd.tarvex.Server.checkNetBox: " + c.line)) << log_->Dump();
    EXPECT_EQ(log_->Lines().size(), 1u) << log_->Dump();
    const std::string m = Metrics();
    EXPECT_EQ(Sample(m, "tarvex_netbox_check_reachable"), c.reachable);
    EXPECT_EQ(Sample(m, "tarvex_netbox_check_token_accepted"), c.token);
    EXPECT_EQ(Sample(m, "tarvex_netbox_check_custom_field{field=\"vm_id\"}"), c.fields);
  }
}

}  // namespace
