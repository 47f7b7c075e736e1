// The fixture of the cases that run against both NetBoxes from the same code: a service::Server
// on a test runner, its NetBox client pointed at the NetBox under test, and the helpers the
// cases share. Each file of cases is built twice, once per server: TARVEX_NETBOX_MAKER names the
// one (testsupport::kStandIn or testsupport::kRealNetBox).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/tarvex/server.hpp"
#include "support/documents.hpp"
#include "support/memory_logger.hpp"
#include "support/netbox_under_test.hpp"
#include "support/run_coro.hpp"

namespace testsupport {

class NetBoxCase : public ::testing::TestWithParam<NetBoxMaker> {
 protected:
  void SetUp() override {
    std::string skip;
    nb_ = GetParam().make(&skip);
    if (!nb_) GTEST_SKIP() << skip;
    log_ = std::make_shared<MemoryLogger>();
    service::Args args;
    args.NbUri = nb_->BaseUrl();
    args.NbToken = nb_->Token();
    server_ = std::make_shared<service::Server>(args, log_);
    UseClient();
  }
  void TearDown() override {
    server_.reset();
    nb_.reset();
  }

  // A new client for the server's current arguments (the token, say), counted in its metrics.
  void UseClient() {
    server_->setClient(*service::NewDcimClient(
        server_->args, runner_.executor(),
        [s = server_.get()](const netbox::RequestRecord& r) { s->counts().NetBoxRequest(r); }));
  }

  void Bulk() {
    server_->args.Lookup = "bulk";
    server_->applyArgs();
  }
  void Cache() {
    server_->args.Recheck = "1h";
    server_->applyArgs();
    server_->setChangeCache(service::ChangeCacheFor(nullptr, server_->args));
  }

  // The case's names: N("web1") is the VM the case calls web1, Hv() its hypervisor.
  std::string N(std::string_view text) const { return nb_->Name(text); }
  std::string Hv() const { return N("hv1"); }
  // "hypervisor '<hv>' (FQDN: '<hv>.example.org')", as log lines name it.
  std::string HvText(const std::string& hv) const {
    return "hypervisor '" + hv + "' (FQDN: '" + hv + ".example.org')";
  }
  std::string HvText() const { return HvText(Hv()); }

  // A document of VMs (name and title) of the hypervisor (default Hv()).
  std::shared_ptr<tarvex::VmList> Document(
      const std::vector<std::pair<std::string, std::string>>& vms,
      std::optional<std::string> hv = std::nullopt) const {
    return testsupport::MakeDocument(vms, hv.value_or(Hv()));
  }
  // A document of these VMs, each titled "t-<name>".
  std::shared_ptr<tarvex::VmList> Names(const std::vector<std::string>& names) const {
    std::vector<std::pair<std::string, std::string>> vms;
    for (const auto& n : names) vms.emplace_back(n, "t-" + n);
    return Document(vms);
  }

  std::optional<errors::Error> Run(std::shared_ptr<tarvex::VmList> list) {
    return runner_.Run(server_->updateVms(list), std::chrono::seconds(240));
  }

  // The requests tarvex sent, by kind: searches (name__ic), other GETs, PATCHes (targets).
  using Seen = SeenRequests;
  Seen Requests() const { return SortRequests(nb_->Log()); }

  std::string Field(std::uint64_t id, const char* key) const { return nb_->Field(id, key); }
  // The path of the VM list, which list PATCHes go to.
  std::string ListPath() const {
    const std::string one = nb_->VmPath(1);
    return one.substr(0, one.size() - 2);
  }
  void Clear() {
    nb_->ClearLog();
    log_->Clear();
  }

  CoroRunner runner_;
  std::unique_ptr<NetBoxUnderTest> nb_;
  std::shared_ptr<MemoryLogger> log_;
  std::shared_ptr<service::Server> server_;
};

}  // namespace testsupport

// Runs the suite's cases against the server this build of the file is for.
#define TARVEX_NETBOX_CASES(suite)                                                \
  INSTANTIATE_TEST_SUITE_P(NetBox, suite, ::testing::Values(TARVEX_NETBOX_MAKER), \
                           [](const auto& info) { return testsupport::MakerName(info.param); })
