// NetBox's own VM fields (status, vcpus, memory) as NetBox reads them back and refuses them, on
// one VM and in a PATCH of the list, against the stand-in and the real NetBox.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "netbox/netbox_case.hpp"

namespace {

namespace json = boost::json;
using testsupport::NetBoxCase;

class NetBoxVmFields : public NetBoxCase {
 protected:
  json::object Own(std::uint64_t id) {
    auto vm = nb_->GetVm(id);
    return vm ? vm->own : json::object{};
  }
};

TEST_P(NetBoxVmFields, ReadBackAsNetBoxHoldsThem) {
  const auto plain = nb_->AddVm({.name = N("plain")});
  const auto set = nb_->AddVm(
      {.name = N("set"), .own = {{"status", "planned"}, {"vcpus", 2}, {"memory", 4096}}});
  EXPECT_EQ(json::value(Own(plain)),
            json::parse(R"({"status":{"value":"active","label":"Active"},"vcpus":null,
                            "memory":null})"));
  const json::object own = Own(set);
  EXPECT_EQ(json::value(own.at("status")), json::parse(R"({"value":"planned","label":"Planned"})"));
  // vCPUs read back as a JSON number with a fraction, never a text.
  ASSERT_TRUE(own.at("vcpus").is_double()) << json::serialize(own);
  EXPECT_EQ(own.at("vcpus").get_double(), 2.0);
  EXPECT_EQ(own.at("memory"), json::value(4096));

  // What each accepted write reads back as.
  const struct {
    const char* body;
    const char* field;
    const char* reads;
  } accepted[] = {
      {R"({"status":"offline"})", "status", "offline"},
      {R"({"vcpus":0.02})", "vcpus", "2E-2"},
      {R"({"vcpus":"2.5"})", "vcpus", "2.5E0"},
      {R"({"vcpus":9999.99})", "vcpus", "9.99999E3"},
      {R"({"vcpus":"1e2"})", "vcpus", "1E2"},
      {R"({"vcpus":null})", "vcpus", "null"},
      {R"({"memory":2.0})", "memory", "2"},
      {R"({"memory":"16"})", "memory", "16"},
      {R"({"memory":2147483647})", "memory", "2147483647"},
      {R"({"memory":null})", "memory", "null"},
  };
  for (const auto& a : accepted) {
    const auto r = nb_->Patch(set, a.body);
    EXPECT_EQ(r.status, 200u) << a.body << ": " << r.body;
    EXPECT_EQ(nb_->Own(set, a.field), a.reads) << a.body;
  }
}

TEST_P(NetBoxVmFields, RefusalsNameTheFieldAndChangeNothing) {
  // 3.1's choices: the real NetBox the tests bring up is 3.1.11.
  if (auto* standIn = nb_->StandIn()) standIn->SetStatusChoices(netbox_standin::kStatusChoices31);
  const auto id =
      nb_->AddVm({.name = N("vm"), .own = {{"status", "planned"}, {"vcpus", 2}, {"memory", 4096}}});
  const auto before = nb_->GetVm(id);
  const struct {
    const char* body;
    const char* reply;
  } refused[] = {
      {R"({"status":"bogus"})", R"({"status":["bogus is not a valid choice."]})"},
      {R"({"status":"Active"})", R"({"status":["Active is not a valid choice."]})"},
      {R"({"status":"paused"})", R"({"status":["paused is not a valid choice."]})"},
      {R"({"status":{"value":"active"}})",
       R"({"status":["Value must be passed directly (e.g. \"foo\": 123); do not use a dictionary or list."]})"},
      {R"({"status":null})", R"({"status":["This field may not be blank."]})"},
      {R"({"status":5})", R"({"status":["5 is not a valid choice."]})"},
      {R"({"status":"true"})", R"({"status":["True is not a valid choice."]})"},
      {R"({"status":""})", R"({"status":["This field may not be blank."]})"},
      {R"({"vcpus":0})", R"({"vcpus":["Ensure this value is greater than or equal to 0.01."]})"},
      {R"({"vcpus":0.01})", R"({"vcpus":["Ensure this value is greater than or equal to 0.01."]})"},
      {R"({"vcpus":-2})", R"({"vcpus":["Ensure this value is greater than or equal to 0.01."]})"},
      {R"({"vcpus":10000})",
       R"({"vcpus":["Ensure that there are no more than 4 digits before the decimal point."]})"},
      {R"({"vcpus":1234567})",
       R"({"vcpus":["Ensure that there are no more than 6 digits in total."]})"},
      {R"({"vcpus":2.555})",
       R"({"vcpus":["Ensure that there are no more than 2 decimal places."]})"},
      {R"({"vcpus":"two"})", R"({"vcpus":["A valid number is required."]})"},
      {R"({"vcpus":true})", R"({"vcpus":["A valid number is required."]})"},
      {R"({"memory":2147483648})",
       R"({"memory":["Ensure this value is less than or equal to 2147483647."]})"},
      {R"({"memory":-1})", R"({"memory":["Ensure this value is greater than or equal to 0."]})"},
      {R"({"memory":2.5})", R"({"memory":["A valid integer is required."]})"},
      {R"({"memory":"4G"})", R"({"memory":["A valid integer is required."]})"},
      // NetBox's own fields are checked before the custom fields, which a refusal of one leaves
      // unchecked.
      {R"({"vcpus":0,"custom_fields":{"bogus":"x"}})",
       R"({"vcpus":["Ensure this value is greater than or equal to 0.01."]})"},
      // Every refused field in one reply, and the good ones of the body not applied.
      {R"({"status":"bogus","vcpus":0,"memory":8})",
       R"({"status":["bogus is not a valid choice."],
           "vcpus":["Ensure this value is greater than or equal to 0.01."]})"},
  };
  for (const auto& c : refused) {
    const auto r = nb_->Patch(id, c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(json::parse(r.body), json::parse(c.reply)) << c.body << ": " << r.body;
  }
  const auto after = nb_->GetVm(id);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->own, before->own);
}

TEST_P(NetBoxVmFields, ListPatchSetsThemAllOrNothing) {
  const auto a = nb_->AddVm({.name = N("a")});
  const auto b = nb_->AddVm({.name = N("b")});
  const std::string ids[] = {std::to_string(a), std::to_string(b)};
  auto r = nb_->Patch(0, R"([{"id":)" + ids[0] + R"(,"status":"offline","vcpus":4},{"id":)" +
                             ids[1] + R"(,"memory":-1}])");
  EXPECT_EQ(r.status, 400u);
  // The reply names the field, not the item.
  EXPECT_EQ(json::parse(r.body),
            json::parse(R"({"memory":["Ensure this value is greater than or equal to 0."]})"));
  EXPECT_EQ(nb_->Own(a, "status"), "active");
  EXPECT_EQ(nb_->Own(a, "vcpus"), "null");

  r = nb_->Patch(0, R"([{"id":)" + ids[0] + R"(,"status":"offline","vcpus":4},{"id":)" + ids[1] +
                        R"(,"memory":512,"custom_fields":{"hv_node":"h"}}])");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(nb_->Own(a, "status"), "offline");
  EXPECT_EQ(nb_->Own(a, "vcpus"), "4E0");
  EXPECT_EQ(nb_->Own(b, "memory"), "512");
  EXPECT_EQ(nb_->Own(b, "status"), "active");
  EXPECT_EQ(Field(b, "hv_node"), "h");
}

TARVEX_NETBOX_CASES(NetBoxVmFields);

// tarvex keeping them (--vm-fields) from libvirt reports, end to end through the service.
class NetBoxVmFieldSync : public NetBoxCase {
 protected:
  void Keep(const char* list) {
    server_->args.VmFields = list;
    server_->applyArgs();
  }
  // A libvirt domain of this many vCPUs (current) and MiB (current memory).
  static std::string Domain(unsigned vcpus, unsigned mib) {
    return "<domain type='kvm'><memory unit='KiB'>16777216</memory><currentMemory unit='MiB'>" +
           std::to_string(mib) + "</currentMemory><vcpu current='" + std::to_string(vcpus) +
           "'>8</vcpu></domain>";
  }
  // A report of these VMs: name, running or not, dom_spec.
  struct Reported {
    std::string name;
    bool running = true;
    std::optional<std::string> domSpec{};
  };
  std::shared_ptr<tarvex::VmList> Report(const std::vector<Reported>& vms,
                                         std::optional<std::string> hv = std::nullopt) const {
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& v : vms) named.emplace_back(v.name, "t-" + v.name);
    auto list = Document(named, std::move(hv));
    for (const auto& v : vms) {
      auto& vm = *list->VMs.at(v.name);
      if (!v.running) vm.RuntimeId.reset();
      vm.DomSpec = v.domSpec;
    }
    return list;
  }
  // The custom fields a report of `name` on hypervisor `hv` (running with runtime id `id`) sets.
  std::string CustomFields(const std::string& name, const std::string& hv,
                           std::optional<int> id) const {
    std::string out = R"("custom_fields":{"hv_node":")" + hv + R"(","vm_title":"t-)" + name +
                      R"(","vm_uuid":"00000000-0000-0000-0000-000000000000")";
    if (id) out += R"(,"vm_id":")" + std::to_string(*id) + R"(")";
    return out + "}";
  }
  std::vector<netbox_standin::LoggedRequest> Patches() const {
    std::vector<netbox_standin::LoggedRequest> out;
    for (const auto& r : nb_->Log()) {
      if (r.method == "PATCH") out.push_back(r);
    }
    return out;
  }
  double Updated(const char* field) const {
    const std::string series =
        std::string("tarvex_vm_fields_updated_total{field=\"") + field + "\"}";
    const std::string text = server_->counts().registry()->Render();
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + series.size() + 2));
  }
};

// A first report sets all three in the custom fields' PATCH; a second sends nothing; a resize is
// a change of the report, also for the change cache.
TEST_P(NetBoxVmFieldSync, AFirstReportSetsThemAndASecondSendsNothing) {
  Keep("status,vcpus,memory");
  Cache();
  const std::string name = N("web");
  const auto id = nb_->AddVm({.name = name, .own = {{"status", "offline"}}});
  EXPECT_FALSE(Run(Report({{name, true, Domain(2, 4096)}})));
  auto patches = Patches();
  ASSERT_EQ(patches.size(), 1u) << log_->Dump();
  EXPECT_EQ(patches[0].body,
            R"({"status":"active","vcpus":2,"memory":4096,)" + CustomFields(name, Hv(), 1) + "}");
  EXPECT_EQ(patches[0].status, 200u);
  EXPECT_EQ(nb_->Own(id, "status"), "active");
  EXPECT_EQ(nb_->Own(id, "vcpus"), "2E0");
  EXPECT_EQ(nb_->Own(id, "memory"), "4096");
  EXPECT_EQ(Updated("status"), 1);
  EXPECT_EQ(Updated("vcpus"), 1);
  EXPECT_EQ(Updated("memory"), 1);

  Clear();
  EXPECT_FALSE(Run(Report({{name, true, Domain(2, 4096)}})));
  EXPECT_TRUE(nb_->Log().empty()) << "the cache holds the same values";
  EXPECT_TRUE(log_->Has(logging::Level::Debug, "Skipping VM '" + name + "'"));

  // Resized: looked up again, and only vCPUs differ.
  Clear();
  EXPECT_FALSE(Run(Report({{name, true, Domain(4, 4096)}})));
  patches = Patches();
  ASSERT_EQ(patches.size(), 1u) << log_->Dump();
  EXPECT_EQ(patches[0].body, R"({"vcpus":4})");
  EXPECT_EQ(nb_->Own(id, "vcpus"), "4E0");
}

// Shut off on its own host: offline. Planned: the operator's, kept. A shut-off copy on a second
// hypervisor, with or without --run-owner: none of the three.
TEST_P(NetBoxVmFieldSync, StatusMovesOnlyBetweenActiveAndOffline) {
  Keep("status,vcpus,memory");
  const std::string own = N("own"), planned = N("planned"), copy = N("copy"), hv2 = N("hv2");
  const auto ownId = nb_->AddVm(
      {.name = own, .customFields = {{"hv_node", Hv()}}, .own = {{"vcpus", 2}, {"memory", 1024}}});
  const auto plannedId =
      nb_->AddVm({.name = planned,
                  .customFields = {{"hv_node", Hv()}},
                  .own = {{"status", "planned"}, {"vcpus", 2}, {"memory", 1024}}});
  const auto copyId = nb_->AddVm({.name = copy, .customFields = {{"hv_node", hv2}}});
  EXPECT_FALSE(Run(Report({{own, false, Domain(2, 1024)},
                           {planned, false, Domain(2, 1024)},
                           {copy, false, Domain(2, 1024)}})));
  EXPECT_EQ(nb_->Own(ownId, "status"), "offline");
  EXPECT_EQ(nb_->Own(plannedId, "status"), "planned");
  EXPECT_EQ(nb_->Own(copyId, "status"), "active");
  EXPECT_EQ(nb_->Own(copyId, "vcpus"), "null");
  for (const auto& p : Patches()) {
    if (p.target == nb_->VmPath(ownId)) {
      EXPECT_EQ(p.body, R"({"status":"offline","custom_fields":{"vm_title":"t-)" + own +
                            R"(","vm_uuid":"00000000-0000-0000-0000-000000000000"}})");
    }
    // Without --run-owner the copy takes hv_node as it always did, but nothing of NetBox's own.
    if (p.target == nb_->VmPath(copyId)) {
      EXPECT_EQ(p.body, "{" + CustomFields(copy, Hv(), std::nullopt) + "}");
    }
  }

  // With --run-owner the copy is left alone altogether.
  nb_->SetFields(copyId, {{"hv_node", hv2}});
  server_->args.RunningOwner = true;
  server_->applyArgs();
  Clear();
  EXPECT_FALSE(Run(Report({{copy, false, Domain(2, 1024)}})));
  EXPECT_TRUE(Patches().empty());
  EXPECT_EQ(nb_->Own(copyId, "status"), "active");
}

// A dom_spec that gives no vCPUs or memory leaves them alone with one Warning, and the rest of
// the VM (custom fields, status) is updated as usual.
TEST_P(NetBoxVmFieldSync, ABadDomSpecStillGetsItsCustomFields) {
  Keep("status,vcpus,memory");
  const std::string bad = N("bad"), half = N("half");
  const auto badId = nb_->AddVm({.name = bad, .own = {{"status", "offline"}}});
  const auto halfId = nb_->AddVm({.name = half});
  EXPECT_FALSE(Run(
      Report({{bad, true, std::string("<domain><vcpu>2</vcpu>")},
              {half, true, "<domain><vcpu>many</vcpu><memory unit='GiB'>2</memory></domain>"}})));
  EXPECT_EQ(Field(badId, "hv_node"), Hv());
  EXPECT_EQ(nb_->Own(badId, "status"), "active");
  EXPECT_EQ(nb_->Own(badId, "vcpus"), "null");
  EXPECT_EQ(log_->Count(logging::Level::Warning,
                        "Leaving vcpus and memory of VM '" + bad + "' on " + HvText() +
                            " as NetBox holds it: its dom_spec: not XML: "),
            1u)
      << log_->Dump();
  EXPECT_EQ(Field(halfId, "hv_node"), Hv());
  EXPECT_EQ(nb_->Own(halfId, "vcpus"), "null");
  EXPECT_EQ(nb_->Own(halfId, "memory"), "2048");
  EXPECT_TRUE(log_->Has(
      logging::Level::Warning,
      "cmd.tarvex.Server.updateVM: Leaving vcpus of VM '" + half + "' on " + HvText() +
          R"( as NetBox holds it: its dom_spec: <vcpu> "many" is not a positive integer)"))
      << log_->Dump();
}

// A value NetBox refuses fails that VM alone with the usual line; in a refused list the others
// are sent on their own and land.
TEST_P(NetBoxVmFieldSync, ARefusalIsTheUsualFailureOfThatVm) {
  Keep("vcpus");
  server_->args.Patch = "bulk";
  server_->applyArgs();
  const std::string refused = N("refused"), fine = N("fine");
  const auto refusedId = nb_->AddVm({.name = refused});
  const auto fineId = nb_->AddVm({.name = fine});
  nb_->RefuseUpdates(refusedId, true);
  EXPECT_FALSE(Run(Report({{refused, true, Domain(3, 512)}, {fine, true, Domain(3, 512)}})));
  EXPECT_EQ(nb_->Own(fineId, "vcpus"), "3E0");
  EXPECT_EQ(Field(fineId, "hv_node"), Hv());
  EXPECT_EQ(nb_->Own(refusedId, "vcpus"), "null");
  EXPECT_TRUE(
      log_->Has(logging::Level::Err,
                "cmd.tarvex.Server.updateVM: Received HTTP error (400 Bad Request) updating VM '" +
                    refused + "'"))
      << log_->Dump();
  EXPECT_EQ(Updated("vcpus"), 1);
}

// The dry run lists them with their current and new values; without the option nothing of them
// is read, sent or logged.
TEST_P(NetBoxVmFieldSync, DryRunAndWithout) {
  const std::string name = N("vm");
  const auto id = nb_->AddVm({.name = name, .own = {{"status", "offline"}, {"vcpus", 1.5}}});
  EXPECT_FALSE(Run(Report({{name, true, Domain(2, 4096)}})));
  auto patches = Patches();
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].body, "{" + CustomFields(name, Hv(), 1) + "}");
  EXPECT_EQ(nb_->Own(id, "status"), "offline");
  EXPECT_EQ(server_->counts().registry()->Render().find("tarvex_vm_fields"), std::string::npos);

  Keep("status,vcpus,memory");
  server_->args.DryRun = true;
  server_->applyArgs();
  Clear();
  EXPECT_FALSE(Run(Report({{name, true, Domain(2, 4096)}})));
  EXPECT_TRUE(Patches().empty());
  EXPECT_TRUE(
      log_->Has(logging::Level::Info,
                "cmd.tarvex.Server.updateVM: Dry run: would update VM '" + name + "' for " +
                    HvText() + " at " + nb_->VmUrl(id) +
                    R"(: status "offline" -> "active", vcpus 1.5 -> 2, memory <nil> -> 4096)"))
      << log_->Dump();
}

// Clearing an orphan also takes an active one offline, in the same PATCH; another status stays.
TEST_P(NetBoxVmFieldSync, AClearedOrphanGoesOffline) {
  Keep("status");
  server_->args.Orphans = "clear";
  server_->args.OrphanGrace = "1";
  server_->applyArgs();
  const std::string ghost = N("ghost"), staged = N("staged"), live = N("live");
  const auto ghostId = nb_->AddVm({.name = ghost, .customFields = {{"hv_node", Hv()}}});
  const auto stagedId = nb_->AddVm(
      {.name = staged, .customFields = {{"hv_node", Hv()}}, .own = {{"status", "staged"}}});
  nb_->AddVm({.name = live, .customFields = {{"hv_node", Hv()}}});
  EXPECT_FALSE(Run(Report({{live}})));
  EXPECT_EQ(nb_->Own(ghostId, "status"), "offline");
  EXPECT_EQ(Field(ghostId, "hv_node"), "<null>");
  EXPECT_EQ(nb_->Own(stagedId, "status"), "staged");
  EXPECT_EQ(Field(stagedId, "hv_node"), "<null>");
  for (const auto& p : Patches()) {
    if (p.target == nb_->VmPath(ghostId)) {
      EXPECT_EQ(p.body, R"({"status":"offline","custom_fields":{"hv_node":null,"vm_id":null}})");
    }
    if (p.target == nb_->VmPath(stagedId)) {
      EXPECT_EQ(p.body, R"({"custom_fields":{"hv_node":null,"vm_id":null}})");
    }
  }
  EXPECT_TRUE(log_->Has(logging::Level::Info,
                        "cmd.tarvex.Server.updateVMs: Cleared hv_node and vm_id of orphan VM '" +
                            ghost + "' (" + nb_->VmUrl(ghostId) + ") of " + HvText() +
                            ", and set its status offline."))
      << log_->Dump();
  EXPECT_EQ(Updated("status"), 1);
}

// A hypervisor of another type reports no running state: clearing its orphan leaves status.
TEST_P(NetBoxVmFieldSync, AnOrphanOfAnotherTypeKeepsItsStatus) {
  Keep("status");
  server_->args.Orphans = "clear";
  server_->args.OrphanGrace = "1";
  server_->applyArgs();
  const std::string ghost = N("ghost"), live = N("live");
  const auto ghostId = nb_->AddVm({.name = ghost, .customFields = {{"hv_node", Hv()}}});
  nb_->AddVm({.name = live, .customFields = {{"hv_node", Hv()}}});
  auto report = Report({{live}});
  report->HV.Type = tarvex::HvTypeHV;
  EXPECT_FALSE(Run(report));
  EXPECT_EQ(Field(ghostId, "hv_node"), "<null>");
  EXPECT_EQ(nb_->Own(ghostId, "status"), "active");
  for (const auto& p : Patches()) {
    if (p.target == nb_->VmPath(ghostId)) {
      EXPECT_EQ(p.body, R"({"custom_fields":{"hv_node":null,"vm_id":null}})");
    }
  }
  EXPECT_EQ(Updated("status"), 0);
}

TARVEX_NETBOX_CASES(NetBoxVmFieldSync);

}  // namespace
