// What stops being reported: ghost VMs that NetBox still places on a hypervisor (--orphans), and
// shut-off copies of a VM on a second hypervisor (--run-owner), against the NetBox stand-in and
// its cf_ filters as NetBox has them (case-insensitive substrings).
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

constexpr const char* kOrphanQuery =
    "/api/virtualization/virtual-machines/?exclude=config_context&cf_hv_node=hv1&limit=1000";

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

TEST_F(Inventory, GhostsAreReportedAfterTheirGraceAndLookalikesNever) {
  Placed("a", "hv1");
  Placed("b", "hv1");
  const auto ghost = Placed("ghost", "hv1");
  Decoys();
  Orphans("report", 2);

  EXPECT_FALSE(Run(Names({"a", "b"})));
  EXPECT_EQ(OrphanQueries(), 1u);
  EXPECT_EQ(nb_.Log().back().target, kOrphanQuery) << "after the document's own requests";
  EXPECT_EQ(Warned("ghost"), 0u) << "missing from one report only";

  EXPECT_FALSE(Run(Names({"a", "b"})));
  EXPECT_EQ(Warned("ghost"), 1u);
  EXPECT_TRUE(
      log_->Has(Level::Warning, "cmd.tarvex.Server.updateVMs: VM 'ghost' (" + nb_.VmUrl(ghost) +
                                    ") is placed on hypervisor 'hv1' (FQDN: 'hv1.example.org') in "
                                    "NetBox, but missing from its last 2 reports."));
  for (const char* decoy : {"d1", "d2", "d3", "d4"}) EXPECT_EQ(Warned(decoy), 0u) << decoy;
  EXPECT_EQ(Field(ghost, "hv_node"), "hv1") << "report only";

  // Listed again, it starts over.
  EXPECT_FALSE(Run(Names({"a", "b", "ghost"})));
  EXPECT_FALSE(Run(Names({"a", "b"})));
  EXPECT_EQ(Warned("ghost"), 1u);
  EXPECT_FALSE(Run(Names({"a", "b"})));
  EXPECT_EQ(Warned("ghost"), 2u);
}

// With --recheck spacing the checks, --grace still counts reports: a report that lists a
// candidate ends its candidacy though no check is due, and one that omits it counts against it.
TEST_F(Inventory, GraceCountsReportsWhenTheChecksAreSpaced) {
  Placed("a", "hv1");
  const auto x = Placed("x", "hv1");
  Orphans("clear", 2);
  server_->args.Recheck = "1500ms";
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

TEST_F(Inventory, ClearEmptiesWhereOnlyThisHypervisorIsNamed) {
  Placed("a", "hv1");
  const auto ghost = Placed("ghost", "hv1", {{"vm_id", "7"}, {"vm_title", "old"}});
  const auto movedMeanwhile = Placed("moving", "hv1", {{"vm_id", "8"}});
  const auto decoys = Decoys();
  Orphans("clear", 1);
  // Between the check and the clear, another hypervisor reports "moving".
  nb_.OnRequest([&](const netbox_standin::LoggedRequest& r) {
    if (r.target == kOrphanQuery) {
      nb_.AddVm({.id = movedMeanwhile, .name = "moving", .customFields = {{"hv_node", "hv2"}}});
    }
  });
  EXPECT_FALSE(Run(Names({"a"})));
  nb_.OnRequest({});
  EXPECT_EQ(Field(ghost, "hv_node"), "<null>");
  EXPECT_EQ(Field(ghost, "vm_id"), "<null>");
  EXPECT_EQ(Field(ghost, "vm_title"), "old") << "its title stays as history";
  EXPECT_TRUE(log_->Has(Level::Info,
                        "cmd.tarvex.Server.updateVMs: Cleared hv_node and vm_id of "
                        "orphan VM 'ghost' (" +
                            nb_.VmUrl(ghost) + ")"));
  EXPECT_EQ(Field(movedMeanwhile, "hv_node"), "hv2");
  EXPECT_TRUE(log_->Has(Level::Debug,
                        "Not clearing orphan VM 'moving' (" + nb_.VmUrl(movedMeanwhile) +
                            ") of hypervisor 'hv1' (FQDN: 'hv1.example.org'): NetBox no longer "
                            "places it on this hypervisor."));
  EXPECT_EQ(Field(decoys[0], "hv_node"), "HV1");
  EXPECT_EQ(Field(decoys[1], "hv_node"), "hv10");
  EXPECT_EQ(Field(decoys[2], "hv_node"), "xhv1");
  std::size_t patches = 0;
  for (const auto& r : nb_.Log()) {
    if (r.method != "PATCH" || r.target != nb_.VmUrl(ghost).substr(nb_.Origin().size())) continue;
    EXPECT_EQ(r.body, R"({"custom_fields":{"hv_node":null,"vm_id":null}})");
    ++patches;
  }
  EXPECT_EQ(patches, 1u);

  // Cleared, it names no hypervisor: the next report finds nothing to do.
  nb_.ClearLog();
  log_->Clear();
  EXPECT_FALSE(Run(Names({"a"})));
  EXPECT_EQ(Requests().patches.size(), 0u);
}

// A clear takes its place among the updates of its VM: an older report's clear never lands
// after a newer report listed the VM again, even once that report's update of it has ended.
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

// A VM that NetBox holds as x-real and shows as x, reported as x, is one VM to every step: the
// clear of it is ordered with the updates of x and forgets what the change cache holds for x.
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

// An agent that suddenly reports nothing (a wrong libvirt URI, an empty inventory file) must not
// wipe its hypervisor: more than half of its VMs at once (and more than 5) are none cleared.
TEST_F(Inventory, AReportThisEmptyClearsNothing) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(Placed("vm" + std::to_string(i), "hv1"));
  Orphans("clear", 1);
  EXPECT_FALSE(Run(Names({})));
  EXPECT_TRUE(Requests().patches.empty());
  EXPECT_TRUE(log_->Has(Level::Warning,
                        "cmd.tarvex.Server.updateVMs: Hypervisor 'hv1' (FQDN: 'hv1.example.org') "
                        "no longer reports 12 of the 12 VMs NetBox places on it"));
  for (auto id : ids) EXPECT_EQ(Field(id, "hv_node"), "hv1");

  // Half is not more than half: six gone of twelve are cleared.
  log_->Clear();
  EXPECT_FALSE(Run(Names({"vm0", "vm1", "vm2", "vm3", "vm4", "vm5"})));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(Field(ids[i], "hv_node"), i < 6 ? "hv1" : "<null>") << i;
  }
}

TEST_F(Inventory, DryRunClearsNothingAndTheCacheBoundsTheChecks) {
  const auto ghost = Placed("ghost", "hv1");
  Orphans("clear", 1);
  server_->args.DryRun = true;
  EXPECT_FALSE(Run(Names({})));
  EXPECT_TRUE(Requests().patches.empty());
  EXPECT_TRUE(log_->Has(Level::Info,
                        "cmd.tarvex.Server.updateVMs: Dry run: would clear hv_node and vm_id of "
                        "orphan VM 'ghost' (" +
                            nb_.VmUrl(ghost) + ") of hypervisor 'hv1'"));
  EXPECT_EQ(Field(ghost, "hv_node"), "hv1");

  // With --recheck a hypervisor is checked at most once per recheck duration.
  nb_.ClearLog();
  Cache();
  EXPECT_FALSE(Run(Document({}, "hv9")));
  EXPECT_FALSE(Run(Document({}, "hv9")));
  EXPECT_EQ(OrphanQueries(), 1u);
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

// A libvirt VM defined on two hypervisors: the one that reports it shut off leaves NetBox alone
// while another owns it, and the one that runs it always takes it.
TEST_F(Inventory, AShutOffCopyNeverTakesTheVmFromItsOwner) {
  const auto x = Placed("x", "hv2", {{"vm_id", "42"}, {"vm_title", "t-x"}});
  server_->args.RunningOwner = true;
  auto shutOff = Names({"x"});
  shutOff->VMs["x"]->RuntimeId.reset();
  EXPECT_FALSE(Run(shutOff));
  EXPECT_TRUE(Requests().patches.empty());
  EXPECT_TRUE(log_->Has(Level::Debug,
                        "cmd.tarvex.Server.updateVM: Leaving VM 'x' alone: hypervisor 'hv1' "
                        "(FQDN: 'hv1.example.org') reports it shut off, and NetBox places it on "
                        "\"hv2\"."));
  EXPECT_EQ(Field(x, "hv_node"), "hv2");
  EXPECT_EQ(Field(x, "vm_id"), "42");

  // Running on hv1: it moved, and follows at once.
  EXPECT_FALSE(Run(Names({"x"})));
  EXPECT_EQ(Field(x, "hv_node"), "hv1");
  EXPECT_EQ(Field(x, "vm_id"), "1");
  // Shut off where NetBox already places it: kept up to date (its vm_id goes).
  EXPECT_FALSE(Run(shutOff));
  EXPECT_EQ(Field(x, "vm_id"), "<null>");
  // Placed nowhere: a shut-off copy fills it.
  const auto y = nb_.AddVm({.name = "y"});
  auto shutOffY = Names({"y"});
  shutOffY->VMs["y"]->RuntimeId.reset();
  EXPECT_FALSE(Run(shutOffY));
  EXPECT_EQ(Field(y, "hv_node"), "hv1");

  // Without the option, and for other hypervisor types, the report always wins.
  Placed("x", "hv2");
  server_->args.RunningOwner = false;
  EXPECT_FALSE(Run(shutOff));
  EXPECT_EQ(Field(x, "hv_node"), "hv1");
  server_->args.RunningOwner = true;
  Placed("x", "hv2");
  auto hvType = Names({"x"});
  hvType->HV.Type = tarvex::HvTypeHV;
  EXPECT_FALSE(Run(hvType));
  EXPECT_EQ(Field(x, "hv_node"), "hv1");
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
