// What stops being reported: ghost VMs that NetBox still places on a hypervisor (--orphans), and
// shut-off copies of a VM on a second hypervisor (--run-owner), against the stand-in and the real
// NetBox, whose cf_ filters match case-insensitive substrings.
#include "netbox/netbox_case.hpp"

namespace {

using logging::Level;
using testsupport::NetBoxCase;

class NetBoxInventory : public NetBoxCase {
 protected:
  void Orphans(const char* mode, unsigned grace) {
    server_->args.Orphans = mode;
    server_->args.OrphanGrace = std::to_string(grace);
    server_->applyArgs();
  }
  std::uint64_t Placed(const std::string& name, const std::string& hv,
                       boost::json::object more = {}) {
    more["hv_node"] = hv;
    return nb_->AddVm({.name = name, .customFields = std::move(more)});
  }
  std::size_t OrphanQueries() const {
    std::size_t n = 0;
    for (const auto& r : nb_->Log()) n += r.target.find("cf_hv_node=") != std::string::npos;
    return n;
  }
  std::size_t Warned(const std::string& vm) const {
    return log_->Count(Level::Warning, "cmd.tarvex.Server.updateVMs: VM '" + vm + "' (");
  }
  // Entries whose hv_node only looks like the hypervisor's to NetBox's filter, or not at all.
  std::vector<std::uint64_t> Decoys() {
    std::string upper = Hv();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {Placed(N("d1"), upper), Placed(N("d2"), Hv() + "0"), Placed(N("d3"), "x" + Hv()),
            nb_->AddVm({.name = N("d4")})};
  }
};

TEST_P(NetBoxInventory, GhostsAreReportedAfterTheirGraceAndLookalikesNever) {
  const std::string a = N("a"), b = N("b"), ghostName = N("ghost");
  Placed(a, Hv());
  Placed(b, Hv());
  const auto ghost = Placed(ghostName, Hv());
  Decoys();
  Orphans("report", 2);

  EXPECT_FALSE(Run(Names({a, b})));
  EXPECT_EQ(OrphanQueries(), 1u);
  EXPECT_NE(nb_->Log().back().target.find("cf_hv_node=" + Hv() + "&"), std::string::npos)
      << "after the document's own requests";
  EXPECT_EQ(Warned(ghostName), 0u) << "missing from one report only";

  EXPECT_FALSE(Run(Names({a, b})));
  EXPECT_EQ(Warned(ghostName), 1u);
  EXPECT_TRUE(log_->Has(Level::Warning, "cmd.tarvex.Server.updateVMs: VM '" + ghostName + "' (" +
                                            nb_->VmUrl(ghost) + ") is placed on " + HvText() +
                                            " in NetBox, but missing from its last 2 reports."))
      << log_->Dump();
  for (const char* decoy : {"d1", "d2", "d3", "d4"}) EXPECT_EQ(Warned(N(decoy)), 0u) << decoy;
  EXPECT_EQ(Field(ghost, "hv_node"), Hv()) << "report only";

  // Listed again, it starts over.
  EXPECT_FALSE(Run(Names({a, b, ghostName})));
  EXPECT_FALSE(Run(Names({a, b})));
  EXPECT_EQ(Warned(ghostName), 1u);
  EXPECT_FALSE(Run(Names({a, b})));
  EXPECT_EQ(Warned(ghostName), 2u);
}

TEST_P(NetBoxInventory, ClearEmptiesWhereOnlyThisHypervisorIsNamed) {
  const std::string a = N("a");
  Placed(a, Hv());
  const auto ghost = Placed(N("ghost"), Hv(), {{"vm_id", "7"}, {"vm_title", "old"}});
  const auto movedMeanwhile = Placed(N("moving"), Hv(), {{"vm_id", "8"}});
  const auto decoys = Decoys();
  Orphans("clear", 1);
  // Between the check and the clear, another hypervisor reports "moving".
  const std::string hv2 = N("hv2");
  nb_->OnRequest([&](const netbox_standin::LoggedRequest& r) {
    if (r.target.find("cf_hv_node=") != std::string::npos) {
      nb_->SetFields(movedMeanwhile, {{"hv_node", hv2}});
    }
  });
  EXPECT_FALSE(Run(Names({a})));
  nb_->OnRequest({});
  EXPECT_EQ(Field(ghost, "hv_node"), "<null>");
  EXPECT_EQ(Field(ghost, "vm_id"), "<null>");
  EXPECT_EQ(Field(ghost, "vm_title"), "old") << "its title stays as history";
  EXPECT_TRUE(log_->Has(Level::Info,
                        "cmd.tarvex.Server.updateVMs: Cleared hv_node and vm_id of orphan VM '" +
                            N("ghost") + "' (" + nb_->VmUrl(ghost) + ")"))
      << log_->Dump();
  EXPECT_EQ(Field(movedMeanwhile, "hv_node"), hv2);
  EXPECT_TRUE(log_->Has(Level::Debug, "Not clearing orphan VM '" + N("moving") + "' (" +
                                          nb_->VmUrl(movedMeanwhile) + ") of " + HvText() +
                                          ": NetBox no longer places it on this hypervisor."));
  std::string upper = Hv();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Field(decoys[0], "hv_node"), upper);
  EXPECT_EQ(Field(decoys[1], "hv_node"), Hv() + "0");
  EXPECT_EQ(Field(decoys[2], "hv_node"), "x" + Hv());
  std::size_t patches = 0;
  for (const auto& r : nb_->Log()) {
    if (r.method != "PATCH" || r.target != nb_->VmPath(ghost)) continue;
    EXPECT_EQ(r.body, R"({"custom_fields":{"hv_node":null,"vm_id":null}})");
    EXPECT_EQ(r.status, 200u);
    ++patches;
  }
  EXPECT_EQ(patches, 1u);

  // Cleared, it names no hypervisor: the next report finds nothing to do.
  Clear();
  EXPECT_FALSE(Run(Names({a})));
  EXPECT_EQ(Requests().patches.size(), 0u);
}

// An agent that suddenly reports nothing (a wrong libvirt URI, an empty inventory file) must not
// wipe its hypervisor: more than half of its VMs at once (and more than 5) are none cleared.
TEST_P(NetBoxInventory, AReportThisEmptyClearsNothing) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(Placed(N("vm" + std::to_string(i)), Hv()));
  Orphans("clear", 1);
  EXPECT_FALSE(Run(Names({})));
  EXPECT_TRUE(Requests().patches.empty());
  EXPECT_TRUE(log_->Has(Level::Warning, "cmd.tarvex.Server.updateVMs: Hypervisor '" + Hv() +
                                            "' (FQDN: '" + Hv() +
                                            ".example.org') no longer reports 12 of the 12 VMs "
                                            "NetBox places on it"));
  for (auto id : ids) EXPECT_EQ(Field(id, "hv_node"), Hv());

  // Half is not more than half: six gone of twelve are cleared.
  log_->Clear();
  std::vector<std::string> kept;
  for (int i = 0; i < 6; ++i) kept.push_back(N("vm" + std::to_string(i)));
  EXPECT_FALSE(Run(Names(kept)));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(Field(ids[i], "hv_node"), i < 6 ? Hv() : "<null>") << i;
  }
}

TEST_P(NetBoxInventory, DryRunClearsNothingAndTheCacheBoundsTheChecks) {
  const auto ghost = Placed(N("ghost"), Hv());
  Orphans("clear", 1);
  server_->args.DryRun = true;
  server_->applyArgs();
  EXPECT_FALSE(Run(Names({})));
  EXPECT_TRUE(Requests().patches.empty());
  EXPECT_TRUE(log_->Has(Level::Info,
                        "cmd.tarvex.Server.updateVMs: Dry run: would clear hv_node and vm_id of "
                        "orphan VM '" +
                            N("ghost") + "' (" + nb_->VmUrl(ghost) + ") of hypervisor '" + Hv() +
                            "'"));
  EXPECT_EQ(Field(ghost, "hv_node"), Hv());

  // With --recheck a hypervisor is checked at most once per recheck duration.
  nb_->ClearLog();
  Cache();
  EXPECT_FALSE(Run(Document({}, N("hv9"))));
  EXPECT_FALSE(Run(Document({}, N("hv9"))));
  EXPECT_EQ(OrphanQueries(), 1u);
}

// A libvirt VM defined on two hypervisors: the one that reports it shut off leaves NetBox alone
// while another owns it, and the one that runs it always takes it.
TEST_P(NetBoxInventory, AShutOffCopyNeverTakesTheVmFromItsOwner) {
  const std::string name = N("x"), hv2 = N("hv2");
  const auto x = Placed(name, hv2, {{"vm_id", "42"}, {"vm_title", "t-" + name}});
  server_->args.RunningOwner = true;
  server_->applyArgs();
  auto shutOff = Names({name});
  shutOff->VMs[name]->RuntimeId.reset();
  EXPECT_FALSE(Run(shutOff));
  EXPECT_TRUE(Requests().patches.empty());
  EXPECT_TRUE(log_->Has(Level::Debug,
                        "cmd.tarvex.Server.updateVM: Leaving VM '" + name + "' alone: " + HvText() +
                            " reports it shut off, and NetBox places it on \"" + hv2 + "\"."))
      << log_->Dump();
  EXPECT_EQ(Field(x, "hv_node"), hv2);
  EXPECT_EQ(Field(x, "vm_id"), "42");

  // Running on hv1: it moved, and follows at once.
  EXPECT_FALSE(Run(Names({name})));
  EXPECT_EQ(Field(x, "hv_node"), Hv());
  EXPECT_EQ(Field(x, "vm_id"), "1");
  // Shut off where NetBox already places it: kept up to date (its vm_id goes).
  EXPECT_FALSE(Run(shutOff));
  EXPECT_EQ(Field(x, "vm_id"), "<null>");
  // Placed nowhere: a shut-off copy fills it.
  const auto y = nb_->AddVm({.name = N("y")});
  auto shutOffY = Names({N("y")});
  shutOffY->VMs[N("y")]->RuntimeId.reset();
  EXPECT_FALSE(Run(shutOffY));
  EXPECT_EQ(Field(y, "hv_node"), Hv());

  // Without the option, and for other hypervisor types, the report always wins.
  nb_->SetFields(x, {{"hv_node", hv2}});
  server_->args.RunningOwner = false;
  server_->applyArgs();
  EXPECT_FALSE(Run(shutOff));
  EXPECT_EQ(Field(x, "hv_node"), Hv());
  server_->args.RunningOwner = true;
  server_->applyArgs();
  nb_->SetFields(x, {{"hv_node", hv2}});
  auto hvType = Names({name});
  hvType->HV.Type = tarvex::HvTypeHV;
  EXPECT_FALSE(Run(hvType));
  EXPECT_EQ(Field(x, "hv_node"), Hv());
}

TARVEX_NETBOX_CASES(NetBoxInventory);

}  // namespace
