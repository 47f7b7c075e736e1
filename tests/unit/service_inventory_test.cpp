// The bounds of the orphan check (--orphans) against the NetBox stand-in's faults, and the
// tracker's own. The cases a real NetBox shows too are in tests/netbox/inventory_cases.cpp.
#include <gtest/gtest.h>

#include "support/fleet_fixture.hpp"

namespace {

using logging::Level;
using netbox_standin::Fault;

constexpr const char* kOrphanQuery =
    "/api/virtualization/virtual-machines/?cf_hv_node=hv1&limit=1000";

class Inventory : public testsupport::FleetFixture {
 protected:
  void Orphans(const char* mode, unsigned grace) {
    server_->args.Orphans = mode;
    server_->args.OrphanGrace = std::to_string(grace);
  }
  std::uint64_t Placed(const std::string& name, const std::string& hv,
                       boost::json::object more = {}) {
    more["hv_node"] = hv;
    return nb_.AddVm({.name = name, .customFields = std::move(more)});
  }
  std::size_t OrphanQueries() const {
    std::size_t n = 0;
    for (const auto& r : nb_.Log()) n += r.target.find("cf_hv_node=") != std::string::npos;
    return n;
  }
  std::size_t Warned(const std::string& vm) const {
    return log_->Count(Level::Warning, "cmd.tarvex.Server.updateVMs: VM '" + vm + "' (");
  }
  // Entries whose hv_node only looks like hv1 to NetBox's filter, or not at all.
  std::vector<std::uint64_t> Decoys() {
    return {Placed("d1", "HV1"), Placed("d2", "hv10"), Placed("d3", "xhv1"),
            nb_.AddVm({.name = "d4"})};
  }
};

// A filter that matches far more than one hypervisor's VMs (a short name under NetBox's loose
// logic, or a NetBox that ignores the filter) is read for ten pages, then the check gives up.
TEST_F(Inventory, TheCheckReadsABoundedNumberOfPages) {
  Orphans("report", 1);
  const std::string next =
      nb_.BaseUrl() + "virtualization/virtual-machines/?cf_hv_node=hv1&limit=1000&offset=9";
  nb_.AddFault(
      Fault::Reply(200, R"({"count":99999,"next":")" + next + R"(","results":[]})").OnlyFor("GET"));
  EXPECT_FALSE(Run(Names({})));
  EXPECT_EQ(OrphanQueries(), 10u);
  EXPECT_TRUE(log_->Has(Level::Warning,
                        "cmd.tarvex.Server.updateVMs: Skipping the orphan check of hypervisor "
                        "'hv1' (FQDN: 'hv1.example.org'): NetBox's filter cf_hv_node=hv1 matches "
                        "more than 10000 VMs."));
}

// The candidates are kept per hypervisor within bounds: past them, the hypervisor checked
// longest ago is forgotten, and its candidates only start counting again.
TEST(OrphanTracker, StaysWithinItsBounds) {
  fleet::OrphanTracker tracker(2, /*maxHypervisors=*/2, /*maxCandidates=*/5);
  const auto placed = [](int n) {
    std::vector<netbox::NbVM> out(n);
    for (int i = 0; i < n; ++i) {
      out[i].Id = i + 1;
      out[i].Name = "vm" + std::to_string(i);
    }
    return out;
  };
  const std::unordered_set<std::string> none;
  EXPECT_TRUE(tracker.Observe("a", placed(3), none).orphans.empty());
  EXPECT_EQ(tracker.Observe("a", placed(3), none).orphans.size(), 3u) << "second check";
  tracker.Observe("b", placed(1), none);
  tracker.Observe("c", placed(1), none);
  EXPECT_EQ(tracker.Hypervisors(), 2u);
  EXPECT_TRUE(tracker.Observe("a", placed(3), none).orphans.empty()) << "a was forgotten";
  tracker.Observe("d", placed(4), none);
  EXPECT_LE(tracker.Candidates(), 5u);
  EXPECT_EQ(tracker.Hypervisors(), 1u) << "only d's candidates fit";
}

}  // namespace
