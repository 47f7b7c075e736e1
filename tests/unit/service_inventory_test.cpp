// The bounds of the orphan check (--orphans) against the NetBox stand-in's faults, and the
// tracker's own. The cases a real NetBox shows too are in tests/netbox/inventory_cases.cpp.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "support/fleet_fixture.hpp"

namespace {

using logging::Level;
using netbox_standin::Fault;
using namespace std::chrono_literals;

class Inventory : public testsupport::FleetFixture {
 protected:
  void Orphans(const char* mode, unsigned grace) {
    server_->args.Orphans = mode;
    server_->args.OrphanGrace = std::to_string(grace);
    server_->applyArgs();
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

TEST_F(Inventory, GraceCountsReportsWhenTheChecksAreSpaced) {
  Placed("a", "hv1");
  const auto x = Placed("x", "hv1");
  Orphans("clear", 2);
  server_->args.Recheck = "1500ms";
  server_->applyArgs();
  server_->setChangeCache(service::ChangeCacheFor(nullptr, server_->args));
  const auto due = [] { std::this_thread::sleep_for(1600ms); };
  EXPECT_FALSE(Run(Names({"a"})));  // checked: x is missing from one report
  EXPECT_FALSE(Run(Names({"a", "x"})));
  due();
  EXPECT_FALSE(Run(Names({"a"})));  // checked: missing from its last report only
  EXPECT_EQ(Warned("x"), 0u);
  EXPECT_EQ(Field(x, "hv_node"), "hv1");
  EXPECT_FALSE(Run(Names({"a"})));
  EXPECT_EQ(Warned("x"), 0u) << "no check was due";
  due();
  EXPECT_FALSE(Run(Names({"a"})));
  EXPECT_TRUE(log_->Has(Level::Warning, "cmd.tarvex.Server.updateVMs: VM 'x' (" + nb_.VmUrl(x) +
                                            ") is placed on hypervisor 'hv1' (FQDN: "
                                            "'hv1.example.org') in NetBox, but missing from its "
                                            "last 3 reports."));
  EXPECT_EQ(Field(x, "hv_node"), "<null>");
}

TEST_F(Inventory, AnOlderReportNeverClearsWhatANewerOneListed) {
  Placed("a", "hv1");
  const auto x = Placed("x", "hv1", {{"vm_id", "7"}});
  Orphans("clear", 1);
  auto& order = server_->updateOrder();
  const auto older = order.Acknowledged();
  const auto newer = order.Acknowledged();
  // The older report is the slower one: the newer, which lists x, ends first.
  EXPECT_FALSE(runner_.Run(server_->updateVms(Names({"a", "x"}), newer)));
  EXPECT_EQ(Field(x, "vm_id"), "2");
  EXPECT_FALSE(runner_.Run(server_->updateVms(Names({"a"}), older)));
  EXPECT_EQ(Field(x, "hv_node"), "hv1");
  EXPECT_EQ(Field(x, "vm_id"), "2");
  EXPECT_TRUE(log_->Has(Level::Debug, "cmd.tarvex.Server.updateVMs: Not clearing orphan VM 'x' (" +
                                          nb_.VmUrl(x) +
                                          ") of hypervisor 'hv1' (FQDN: 'hv1.example.org'): a "
                                          "newer report names it."));
}

TEST_F(Inventory, AVmFoundByItsDisplayNameIsOneVmToEveryStep) {
  Placed("b", "hv1");
  const auto x = nb_.AddVm({.name = "x-real", .display = "x"});
  Cache();
  // Reported by hv1 before the orphan check is on: NetBox holds its values, the cache says so.
  EXPECT_FALSE(Run(Document({{"b", "t-b"}, {"x", "t-x"}})));
  EXPECT_EQ(Field(x, "hv_node"), "hv1");
  Orphans("clear", 1);
  EXPECT_FALSE(Run(Names({"b"})));
  EXPECT_EQ(Field(x, "hv_node"), "<null>");
  // Reported again with the same values: NetBox no longer holds them.
  EXPECT_FALSE(Run(Document({{"b", "t-b"}, {"x", "t-x"}})));
  EXPECT_EQ(Field(x, "hv_node"), "hv1");
}

TEST_F(Inventory, AClearAndAnotherHypervisorsReportOfTheSameVmAreOrdered) {
  Placed("b", "hv1");
  const auto x =
      nb_.AddVm({.name = "x-real", .display = "x", .customFields = {{"hv_node", "hv1"}}});
  Orphans("clear", 1);
  // hv1's clear reads x again, slowly; meanwhile hv2 reports x.
  const std::string object = nb_.VmUrl(x).substr(nb_.Origin().size());
  nb_.AddFault(Fault::Delay(300ms).OnlyFor("GET").OnlyForTarget(object).Times(1));
  auto hv1 = boost::asio::co_spawn(runner_.executor(), server_->updateVms(Names({"b"})),
                                   boost::asio::use_future);
  const auto reread = [&] {
    for (const auto& r : nb_.Log()) {
      if (r.method == "GET" && r.target == object) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !reread(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(reread());
  EXPECT_FALSE(Run(Document({{"x", "t-x"}}, "hv2")));
  ASSERT_EQ(hv1.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(hv1.get());
  EXPECT_EQ(Field(x, "hv_node"), "hv2") << "the report acknowledged last wins";
}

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

// Between checks a report still counts: by name or display name, one that lists a candidate
// ends its candidacy, one that does not adds to its count.
TEST(OrphanTracker, CountsTheReportsBetweenChecks) {
  fleet::OrphanTracker tracker(3);
  std::vector<netbox::NbVM> placed(2);
  placed[0].Id = 1;
  placed[0].Name = "x-real";
  placed[0].Display = "x";
  placed[1].Id = 2;
  placed[1].Name = "y";
  EXPECT_TRUE(tracker.Observe("hv1", placed, {}).orphans.empty());
  tracker.Unchecked("hv1", {"x"});
  tracker.Unchecked("hv9", {});  // never checked: nothing to count
  EXPECT_EQ(tracker.Candidates(), 1u);
  const auto verdict = tracker.Observe("hv1", placed, {});
  ASSERT_EQ(verdict.orphans.size(), 1u);
  EXPECT_EQ(verdict.orphans[0].vm.Id, 2u);
  EXPECT_EQ(verdict.orphans[0].reports, 3u);
  EXPECT_EQ(tracker.Candidates(), 2u) << "x counts from one again";
  EXPECT_EQ(tracker.Hypervisors(), 1u);
}

}  // namespace
