// One VM's search and PATCH, the dry run and the NetBox check, against the stand-in and the real
// NetBox.
#include <thread>

#include "netbox/netbox_case.hpp"

namespace {

using logging::Level;
using testsupport::NetBoxCase;

// These cases drive updateVm for one VM at a time, under a hypervisor named literally "hv1". VM
// names still go through N(), while the expected hypervisor texts are spelled out instead of built
// with Hv() and HvText().
class NetBoxOperations : public NetBoxCase {
 protected:
  // Blocks until the coroutine has its result, so a case can read NetBox's fields and both logs
  // right after it.
  nbsync::UpdateVmResult Update(const tarvex::VM& vm) {
    return runner_.Run(server_->updateVm(hv_, vm));
  }
  // A title of nullopt makes a VM without one, which turns a vm_title NetBox still holds into a
  // removal.
  static tarvex::VM Vm(std::string name, std::optional<std::string> title = "Web server") {
    return testsupport::MakeVm(std::move(name), std::move(title));
  }
  // Keeps the order of the log, so index 0 is the first request of that method since the last
  // ClearLog(). The entries are copies and outlive a later clear.
  std::vector<netbox_standin::LoggedRequest> Sent(const std::string& method) const {
    std::vector<netbox_standin::LoggedRequest> out;
    for (auto& r : nb_->Log()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  // The newline before and the space after the name make the match a whole series, so one name
  // cannot match inside a longer one. The value starts after both, hence size() + 2. A series that
  // is not rendered gives -1, which keeps it apart from one that stands at 0.
  double Sample(const std::string& series) const {
    const std::string text = server_->counts().registry()->Render();
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + series.size() + 2));
  }
  // Checks through the client the server holds now: a case that changes the token must call
  // UseClient() first, or the old one is still sent.
  void Check() { runner_.Run(server_->checkNetBox(server_->client())); }

  tarvex::Hypervisor hv_ = [] {
    tarvex::Hypervisor hv;
    hv.Name = "hv1";
    hv.FQDN = "hv1.example.org";
    hv.Type = tarvex::HvTypeLibvirt;
    return hv;
  }();
};

// Two of the four fields differ: hv_node is "old" and vm_title is unset. The vm_id "42" already
// equals the reported number and the vm_uuid differs only in letter case, so neither may appear in
// the PATCH.
TEST_P(NetBoxOperations, PatchesOnlyTheFieldsThatDiffer) {
  const std::string name = N("web01");
  const auto id = nb_->AddVm({.name = name,
                              .customFields = {{"hv_node", "old"},
                                               {"vm_uuid", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"},
                                               {"vm_id", "42"}}});
  auto r = Update(Vm(name));
  EXPECT_TRUE(r.modified);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Field(id, "hv_node"), "hv1");
  EXPECT_EQ(Field(id, "vm_title"), "Web server");
  EXPECT_EQ(Field(id, "vm_uuid"), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");  // case is ignored
  auto patches = Sent("PATCH");
  ASSERT_EQ(patches.size(), 1u);
  // Compared as whole text, which also fixes the order of the keys and proves that the matching
  // fields are left out, not sent again with their old values.
  EXPECT_EQ(patches[0].body, R"({"custom_fields":{"hv_node":"hv1","vm_title":"Web server"}})");
  EXPECT_EQ(patches[0].target, nb_->VmPath(id));
  EXPECT_EQ(patches[0].status, 200u);
  for (const char* h : {"Content-Type", "Accept"})
    EXPECT_EQ(patches[0].header(h), "application/json");
  EXPECT_EQ(patches[0].header("User-Agent"), "tarvex");
  EXPECT_EQ(patches[0].header("Authorization"), "Token " + nb_->Token());

  const std::string dump = log_->Dump();
  // Each text is searched for on its own, so their order in the log is not checked. The closing
  // newline makes sure nothing follows the expected words.
  for (const std::string& line : {
           "DEBUG cmd.tarvex.Server.updateVM: Updating VM '" + name +
               "' for hypervisor 'hv1' (FQDN: 'hv1.example.org')\n",
           "DEBUG cmd.tarvex.Server.updateVM: Found VM '" + name + "' by Name\n",
           "DEBUG cmd.tarvex.Server.updateVM: VM '" + name +
               "' on 'hv1', field 'hv_node' needs update. Current: \"old\", new \"hv1\"\n",
           "DEBUG cmd.tarvex.Server.updateVM: VM '" + name +
               "' on 'hv1', field 'vm_title' needs update. Current: <nil>, new \"Web server\"\n",
           "DEBUG cmd.tarvex.Server.updateVM: VM '" + name +
               "' on 'hv1' patch:\nmain.NbPatch{CustomFields:map[string]*string{\"hv_node\":"
               "\"hv1\", \"vm_title\":\"Web server\"}}\n",
           "DEBUG cmd.tarvex.Server.updateVM: Finished updating VM '" + name +
               "' for hypervisor 'hv1' (FQDN: 'hv1.example.org'). Modified: true\n",
       }) {
    EXPECT_NE(dump.find(line), std::string::npos) << line << "---\n" << dump;
  }

  // A second report finds everything in line: one search, no patch.
  log_->Clear();
  // Without this the PATCH and GET of the first report would be counted again below.
  nb_->ClearLog();
  r = Update(Vm(name));
  EXPECT_FALSE(r.modified);
  EXPECT_TRUE(Sent("PATCH").empty());
  EXPECT_EQ(Sent("GET").size(), 1u);
  EXPECT_TRUE(log_->Has(Level::Debug, "(FQDN: 'hv1.example.org'). Modified: false"));
}

// The reported VM has the runtime id 42 and no title. NetBox holds vm_id as text, so the log shows
// the current value quoted and the new one as a bare number: "7" becomes 42.
TEST_P(NetBoxOperations, RuntimeIdIsLoggedAsNumberAndRemovalsAsSuch) {
  const std::string db = N("db");
  const auto id = nb_->AddVm({.name = db, .customFields = {{"vm_title", "stale"}, {"vm_id", "7"}}});
  auto r = Update(Vm(db, std::nullopt));
  EXPECT_TRUE(r.modified);
  EXPECT_EQ(Field(id, "vm_title"), "<null>");
  EXPECT_EQ(Field(id, "vm_id"), "42");
  EXPECT_TRUE(log_->Has(Level::Debug, "VM '" + db +
                                          "' on 'hv1', field 'vm_title' needs removal. Current: "
                                          "\"stale\""));
  EXPECT_TRUE(log_->Has(Level::Debug, "VM '" + db +
                                          "' on 'hv1', field 'vm_id' needs update. Current: "
                                          "\"7\", new 42"));
}

// The search matches the name exactly, not one NetBox holds in another letter case or within a
// longer name.
TEST_P(NetBoxOperations, ExactMatchByName) {
  // Both entries pass the name__ic filter for "web1", one as a longer name and one by ignoring
  // case, so only the comparison of the returned names can rule them out.
  nb_->AddVm({.name = N("web10")});
  nb_->AddVm({.name = N("WEB1")});
  auto r = Update(Vm(N("web1")));
  EXPECT_FALSE(r.modified);
  // A VM that NetBox does not know is a warning in the log, not an error of the update.
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(Sent("PATCH").empty());
  EXPECT_TRUE(log_->Has(Level::Warning, "cmd.tarvex.Server.updateVM: Did not find VM '" +
                                            N("web1") +
                                            "' on hypervisor 'hv1' (FQDN: 'hv1.example.org') in "
                                            "NetBox."));
  // The two lookalikes are still there: the exact entry must be picked from among them.
  const auto id = nb_->AddVm({.name = N("web1")});
  r = Update(Vm(N("web1")));
  EXPECT_TRUE(r.modified);
  EXPECT_EQ(Field(id, "hv_node"), "hv1");
}

// Pages are followed by NetBox's own next links, unchanged.
TEST_P(NetBoxOperations, FollowsNextLinksUnchanged) {
  // At 50 entries a page, 60 VMs make two pages, of 50 and 10.
  std::vector<testsupport::NetBoxUnderTest::VmSpec> vms;
  for (int i = 1; i <= 60; ++i) vms.push_back({.name = N("web" + std::to_string(i))});
  nb_->AddVms(vms);
  const std::string web = N("web");
  auto r = Update(Vm(web));  // every page matches the filter, none exactly
  EXPECT_FALSE(r.modified);
  auto gets = Sent("GET");
  // With no exact match the search reads on until a page has no next link, here the second.
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].target, "/api/virtualization/virtual-machines/?name__ic=" + web);
  // The first request names no limit. The limit, the offset and their order come from NetBox's
  // link, so a client that built its own second query would be noticed here.
  EXPECT_EQ(gets[1].target,
            "/api/virtualization/virtual-machines/?limit=50&name__ic=" + web + "&offset=50");
  EXPECT_TRUE(log_->Has(Level::Warning, "Did not find VM '" + web + "'"));

  // The match on the second page ends the search there.
  nb_->ClearLog();
  r = Update(Vm(N("web60")));
  EXPECT_TRUE(r.modified);
  EXPECT_EQ(Sent("GET").size(), 1u);  // "web60" narrows the search to one page
}

TEST_P(NetBoxOperations, QueryValueIsEncoded) {
  // Each pair is the text and its form-encoded shape: a space becomes "+", so a real "+" has to
  // become %2B, and "%" becomes %25. Non-ASCII characters are encoded byte by byte in UTF-8: two
  // bytes for the first, three for the second.
  const std::pair<std::string, std::string> cases[] = {
      {"a&b #c+d", "a%26b+%23c%2Bd"},
      {"50%_off", "50%25_off"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf%C3%A9+%E2%82%AC"},
  };
  for (const auto& [text, escaped] : cases) {
    const std::string name = N(text);
    const auto id = nb_->AddVm({.name = name});
    // The VMs of earlier rounds stay, but their requests must go, as gets[0] has to be this
    // round's search.
    nb_->ClearLog();
    auto r = Update(Vm(name));
    EXPECT_TRUE(r.modified) << text;
    EXPECT_EQ(Field(id, "hv_node"), "hv1") << text;
    auto gets = Sent("GET");
    ASSERT_FALSE(gets.empty());
    // The prefix and its hyphen are expected as they stand, so only the text after them is under
    // test.
    EXPECT_EQ(gets[0].target,
              "/api/virtualization/virtual-machines/?name__ic=" + nb_->Prefix() + "-" + escaped);
    EXPECT_EQ(gets[0].status, 200u);
  }
}

// A dry run looks up and decides as usual, sends no PATCH, and says what it would have changed.
TEST_P(NetBoxOperations, DryRunSendsNoPatch) {
  const std::string web01 = N("web01");
  const auto id = nb_->AddVm({.name = web01, .customFields = {{"hv_node", "old"}}});
  nb_->AddVm({.name = N("web02")});
  server_->args.DryRun = true;
  server_->applyArgs();
  // Of the two VMs reported, web01 is in NetBox and web03 is not. web02 is the reverse, in NetBox
  // but not reported, and plays no part in the counts below.
  auto list = std::make_shared<tarvex::VmList>();
  list->HV = hv_;
  tarvex::VM vm;
  vm.Name = web01;
  vm.Title = "Web";
  vm.RuntimeId = 7;
  list->VMs[web01] = vm;
  // The map holds a copy of web01 by now, so the same variable can be renamed for the second
  // entry.
  vm.Name = N("web03");
  list->VMs[vm.Name] = vm;
  EXPECT_FALSE(runner_.Run(server_->updateVms(list)));
  for (const auto& r : nb_->Log()) EXPECT_NE(r.method, "PATCH") << r.target;
  // One line names all four fields with old and new value, and <nil> stands for a field that
  // NetBox holds no value for.
  EXPECT_TRUE(log_->Has(
      Level::Info, "cmd.tarvex.Server.updateVM: Dry run: would update VM '" + web01 +
                       "' for hypervisor 'hv1' (FQDN: 'hv1.example.org') at " + nb_->VmUrl(id) +
                       ": hv_node \"old\" -> \"hv1\", vm_title <nil> -> \"Web\", vm_uuid "
                       "<nil> -> \"00000000-0000-0000-0000-000000000000\", vm_id <nil> -> "
                       "\"7\""))
      << log_->Dump();
  EXPECT_EQ(Sample("tarvex_vms_total{outcome=\"dry_run\"}"), 1);
  EXPECT_EQ(Sample("tarvex_vms_total{outcome=\"not_found\"}"), 1);
  // Expecting 0, not -1, also demands that the series is rendered although nothing was patched.
  EXPECT_EQ(Sample("tarvex_vms_total{outcome=\"patched\"}"), 0);
  // One search for each reported VM, whether it is found or not.
  EXPECT_EQ(Sample("tarvex_netbox_requests_total{method=\"GET\",status=\"2xx\"}"), 2);
  EXPECT_EQ(Sample("tarvex_netbox_requests_total{method=\"PATCH\",status=\"2xx\"}"), 0);
  EXPECT_EQ(Field(id, "hv_node"), "old");
}

// The NetBox check tells apart what is wrong, with one line each, and records it as gauges.
TEST_P(NetBoxOperations, NetBoxCheck) {
  nb_->AddVm({.name = N("a")});
  const std::string where = "NetBox at '" + nb_->BaseUrl() + "'";
  struct Case {
    const char* name;
    // Run just before the check. The cases build on each other's state, so their order matters.
    std::function<bool()> arrange;  // false: the case cannot be shown on this NetBox
    Level level;
    std::string line;
    // The values expected from Sample(). With the token refused, fields is -1, as for a series
    // that is not rendered: the check could not learn which fields exist.
    int reachable, token, fields;
  } cases[] = {
      {"all well", [] { return true; }, Level::Info,
       where + " answers, accepts the token and has the custom fields", 1, 1, 1},
      {"token refused",
       [&] {
         server_->args.NbToken = std::string(40, 'f');
         // The client is made from the arguments, so a changed token needs a new client.
         UseClient();
         return true;
       },
       Level::Warning, where + " refused the token (403 Forbidden)", 1, 0, -1},
      {"a field missing",
       [&] {
         // Undoes the case before. It comes ahead of the early return so that the good token is
         // back even where the fields may not be changed.
         server_->args.NbToken = nb_->Token();
         UseClient();
         if (!nb_->MayChangeCustomFields()) return false;
         nb_->RemoveCustomField("vm_id");
         return true;
       },
       Level::Warning, where + " lacks the custom fields vm_id on virtual machines", 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.arrange()) continue;
    log_->Clear();
    Check();
    EXPECT_TRUE(log_->Has(c.level, "cmd.tarvex.Server.checkNetBox: " + c.line)) << log_->Dump();
    // The log was cleared before the check, so this counts the lines of this one check alone.
    EXPECT_EQ(log_->Lines().size(), 1u) << log_->Dump();
    EXPECT_EQ(Sample("tarvex_netbox_check_reachable"), c.reachable);
    EXPECT_EQ(Sample("tarvex_netbox_check_token_accepted"), c.token);
    EXPECT_EQ(Sample("tarvex_netbox_check_custom_field{field=\"vm_id\"}"), c.fields);
  }
  // Puts back what the last case removed, under the same condition. The loop uses EXPECT, which
  // does not leave the function, so a failed expectation still gets here.
  if (nb_->MayChangeCustomFields()) nb_->RestoreCustomField("vm_id");
}

// NetBox (gunicorn, 2 s keep-alive) closes a connection left idle: tarvex sees that and sends
// its next request on a new one.
TEST_P(NetBoxOperations, AConnectionNetBoxClosedIsNotReused) {
  if (auto* standIn = nb_->StandIn()) standIn->SetKeepAlive(std::chrono::seconds(2));
  const std::string name = N("web01");
  nb_->AddVm({.name = name});
  EXPECT_TRUE(Update(Vm(name)).modified);
  // One second longer than the keep-alive, so the connection is closed before the next request.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(Update(Vm(name)).modified);
  const auto log = nb_->Log();
  // ASSERT, because the lines below index the log. The second report finds nothing to change and
  // adds a GET but no PATCH.
  ASSERT_EQ(log.size(), 3u);  // GET and PATCH, GET
  // GET and PATCH share a connection, which shows that connections are normally reused. Without
  // this the next check would also pass for a client that opens a new one each time.
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_NE(log[1].connection, log[2].connection) << "the idle connection was closed by NetBox";
  EXPECT_EQ(log[2].status, 200u);
}

TARVEX_NETBOX_CASES(NetBoxOperations);

}  // namespace
