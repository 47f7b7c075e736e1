// A service::Server on a test runner, its NetBox client pointed at a NetBox stand-in, and the
// helpers the fleet tests share: documents by VM name, the requests by kind, a field's value.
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
#include "support/netbox_standin.hpp"
#include "support/run_coro.hpp"

namespace testsupport {

class FleetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<MemoryLogger>();
    service::Args args;
    args.NbUri = nb_.BaseUrl();
    args.NbToken = std::string(netbox_standin::kDefaultToken);
    server_ = std::make_shared<service::Server>(args, log_);
    // The client is built on the executor of the same runner that drives updateVms in Run.
    server_->setClient(*service::NewDcimClient(server_->args, runner_.executor()));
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

  static std::shared_ptr<tarvex::VmList> Document(
      const std::vector<std::pair<std::string, std::string>>& vms, std::string hv = "hv1") {
    return MakeDocument(vms, std::move(hv));
  }
  static std::shared_ptr<tarvex::VmList> Names(const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> vms;
    for (const auto& n : names) vms.emplace_back(n, "t-" + n);
    return Document(vms);
  }

  std::optional<errors::Error> Run(std::shared_ptr<tarvex::VmList> list) {
    return runner_.Run(server_->updateVms(list));
  }

  // The requests the stand-in got, by kind.
  using Seen = SeenRequests;
  Seen Requests() const { return SortRequests(nb_.Log()); }

  // The VM must exist, and at throws if the key is missing. Any value that is not a text, a number
  // included, comes back as "<null>".
  std::string Field(std::uint64_t id, const char* key) const {
    const auto vm = nb_.GetVm(id);
    const auto& v = vm->customFields.at(key);
    return v.is_string() ? std::string(v.as_string()) : "<null>";
  }

  CoroRunner runner_;
  netbox_standin::Server nb_;
  std::shared_ptr<MemoryLogger> log_;
  std::shared_ptr<service::Server> server_;
};

}  // namespace testsupport
