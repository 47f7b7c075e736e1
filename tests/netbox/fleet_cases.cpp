// The bulk lookup by exact name, the search's bounds, list PATCHes and the change cache, against
// the stand-in and the real NetBox.
#include <boost/json/parse.hpp>
#include <map>
#include <set>

#include "netbox/netbox_case.hpp"

namespace {

using logging::Level;
using testsupport::NetBoxCase;

class NetBoxFleet : public NetBoxCase {};

// The bulk lookup matches exactly, in NetBox's order, whether or not NetBox folds case: names
// with characters a query must encode, non-ASCII ones, one NetBox holds only in another letter
// case, one held in three clusters (the lowest id wins). It reports the VMs it did not find.
TEST_P(NetBoxFleet, BulkLookupFindsExactNames) {
  // The stand-in also plays a NetBox whose exact filter folds case; a real one is as it is.
  std::vector<std::optional<bool>> foldings = {std::nullopt};
  if (nb_->StandIn()) foldings = {true, false};
  for (const auto folding : foldings) {
    SCOPED_TRACE(!folding   ? "as NetBox is"
                 : *folding ? "NetBox folds case"
                            : "NetBox matches case");
    if (folding) nb_->StandIn()->SetExactNameFolding(*folding);
    const std::string web1 = N("web1"), odd = N("a&b#c=d e+f%25"),
                      nonAscii = N("\xC3\xBCn\xC3\xAF"), db = N("db"), upper = N("OnlyUpper");
    std::map<std::string, std::uint64_t> ids;
    for (const auto& n : {N("WEB1"), web1, N("web10"), N("web100"), odd, nonAscii,
                          N("\xC3\x9Cn\xC3\xAF"), db, upper}) {
      ids[n] = nb_->AddVm({.name = n});
    }
    // The name in two more clusters: the matches outnumber the names, and still fit the one
    // page a lookup asks for.
    const auto dbLater = nb_->AddVm({.name = db, .cluster = 1});
    const auto dbLast = nb_->AddVm({.name = db, .cluster = 2});
    Bulk();
    Clear();
    const std::string lower = N("onlyupper");
    auto err = Run(Names({web1, N("web10"), odd, nonAscii, db, lower, N("missing")}));
    EXPECT_FALSE(err) << err->message();

    for (const auto& n : {web1, N("web10"), odd, nonAscii, db}) {
      EXPECT_EQ(Field(ids[n], "vm_title"), "t-" + n) << n;
    }
    for (const auto& n : {N("WEB1"), N("web100"), N("\xC3\x9Cn\xC3\xAF"), upper}) {
      EXPECT_EQ(Field(ids[n], "vm_title"), "<null>") << n;
    }
    EXPECT_EQ(Field(dbLater, "vm_title"), "<null>");
    EXPECT_EQ(Field(dbLast, "vm_title"), "<null>");
    for (const auto& n : {lower, N("missing")}) {
      EXPECT_TRUE(log_->Has(Level::Warning, "cmd.tarvex.Server.updateVM: Did not find VM '" + n +
                                                "' on " + HvText() + " in NetBox."))
          << n << "\n"
          << log_->Dump();
    }
    EXPECT_TRUE(
        log_->Has(Level::Debug, "cmd.tarvex.Server.updateVM: Found VM '" + web1 + "' by Name"));
    auto seen = Requests();
    EXPECT_TRUE(seen.searches.empty());
    EXPECT_EQ(seen.exact.size(), 1u) << "one page, however many entries share a name";
    EXPECT_EQ(seen.patches.size(), 5u);
    nb_->RemoveVms();
  }
}

// A document too large for one request line is split; each line stays within gunicorn's limit,
// which refuses longer ones (the stand-in as NetBox's server does).
TEST_P(NetBoxFleet, BulkLookupSplitsLongDocuments) {
  std::vector<testsupport::NetBoxUnderTest::VmSpec> vms;
  std::vector<std::string> names;
  for (int i = 0; i < 250; ++i) {
    names.push_back(N("hypervisor-guest-with-a-long-name-that-fills-lines-" + std::to_string(i)));
    vms.push_back({.name = names.back()});
  }
  nb_->AddVms(vms);
  Bulk();
  EXPECT_FALSE(Run(Names(names)));
  auto seen = Requests();
  EXPECT_GE(seen.exact.size(), 4u);
  EXPECT_LE(seen.exact.size(), 6u) << "each batch fits one page";
  for (const auto& t : seen.exact) EXPECT_LT(t.size() + 13, 4000u);
  EXPECT_EQ(seen.patches.size(), 250u);
  for (const auto& r : nb_->Log()) EXPECT_EQ(r.status, 200u) << r.method << " " << r.target;
}

// NetBox reads a filter value of nothing but blanks as no filter (or as one that matches
// nothing); no VM can have such a name. Whatever the mode, those names cost no request and are
// not found.
TEST_P(NetBoxFleet, BlankNamesCostNoRequest) {
  std::vector<testsupport::NetBoxUnderTest::VmSpec> vms;
  for (int i = 0; i < 120; ++i) vms.push_back({.name = N("vm" + std::to_string(i))});
  nb_->AddVms(vms);
  const std::string webName = N("web");
  const auto web = nb_->AddVm({.name = webName});
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "search");
    if (bulk) Bulk();
    Clear();
    EXPECT_FALSE(Run(Names({"", "  ", "\xC2\xA0", webName})));
    const auto seen = Requests();
    EXPECT_EQ(seen.searches.size() + seen.exact.size(), 1u) << "only web is looked up";
    for (const auto& t : seen.searches) {
      EXPECT_NE(t.find("name__ic=" + webName), std::string::npos) << t;
    }
    for (const char* name : {"", "  ", "\xC2\xA0"}) {
      EXPECT_TRUE(log_->Has(Level::Warning, "cmd.tarvex.Server.updateVM: Did not find VM '" +
                                                std::string(name) + "' on " + HvText()))
          << testing::PrintToString(name);
    }
    EXPECT_EQ(Field(web, "vm_title"), "t-" + webName);
  }
}

// A short name is part of many longer names. The search reads ten pages of them, then asks for
// the name itself once: found or not, as reading every page would have decided, in 11 requests.
TEST_P(NetBoxFleet, ShortNameIsDecidedWithinTheBound) {
  const std::string webName = N("web");
  // Names that contain it and come before it in NetBox's order: more than 10 pages of 50.
  std::vector<testsupport::NetBoxUnderTest::VmSpec> vms;
  for (int i = 0; i < 520; ++i) vms.push_back({.name = "a" + webName + std::to_string(i)});
  nb_->AddVms(vms);
  const auto expect11 = [&](const char* what) {
    const auto seen = Requests();
    EXPECT_EQ(seen.searches.size(), 10u) << what;
    ASSERT_EQ(seen.exact.size(), 1u) << what;
    EXPECT_NE(seen.exact[0].find("name=" + webName), std::string::npos) << what;
  };

  EXPECT_FALSE(Run(Names({webName})));
  expect11("absent");
  EXPECT_TRUE(log_->Has(Level::Warning, "cmd.tarvex.Server.updateVM: Did not find VM '" + webName +
                                            "' on " + HvText()));

  const auto web = nb_->AddVm({.name = webName});
  nb_->AddVm({.name = webName, .cluster = 1});  // later in NetBox's order
  Clear();
  EXPECT_FALSE(Run(Names({webName})));
  expect11("present");
  EXPECT_EQ(Field(web, "vm_title"), "t-" + webName);
  EXPECT_EQ(Requests().patches, std::vector<std::string>{nb_->VmPath(web)});
}

// --patch=bulk: the PATCHes of a document go to the VM list, up to 50 VMs to a request, and each
// VM ends as it would with its own PATCH.
TEST_P(NetBoxFleet, BulkWritesSendTheVmsOfADocumentTogether) {
  std::vector<std::string> names;
  std::vector<testsupport::NetBoxUnderTest::VmSpec> vms;
  for (int i = 0; i < 120; ++i) {
    names.push_back(N("guest" + std::to_string(i)));
    vms.push_back({.name = names.back()});
  }
  // One VM already right: it is not part of any list.
  vms[7].customFields = {{"hv_node", Hv()},
                         {"vm_title", "t-" + names[7]},
                         {"vm_uuid", "00000000-0000-0000-0000-000000000000"},
                         {"vm_id", "8"}};
  const auto made = nb_->AddVms(vms);
  std::map<std::string, std::uint64_t> ids;
  for (std::size_t i = 0; i < names.size(); ++i) ids[names[i]] = made[i];
  Bulk();
  server_->args.Patch = "bulk";
  server_->applyArgs();
  EXPECT_FALSE(Run(Names(names)));
  std::size_t lists = 0, items = 0;
  for (const auto& r : nb_->Log()) {
    if (r.method != "PATCH") continue;
    EXPECT_EQ(r.target, ListPath());
    EXPECT_EQ(r.status, 200u);
    const auto body = boost::json::parse(r.body);
    ASSERT_TRUE(body.is_array()) << r.body;
    EXPECT_LE(body.as_array().size(), 50u);
    for (const auto& item : body.as_array()) {
      EXPECT_TRUE(item.as_object().contains("id"));
      EXPECT_EQ(item.as_object().at("custom_fields").as_object().size(), 4u);
    }
    ++lists;
    items += body.as_array().size();
  }
  EXPECT_EQ(items, 119u);
  EXPECT_GE(lists, 3u);
  EXPECT_LE(lists, 4u);
  for (const auto& n : names) EXPECT_EQ(Field(ids[n], "vm_title"), "t-" + n) << n;
  EXPECT_EQ(log_->Count(Level::Debug, "for " + HvText() + ". Modified: true"), 119u);
  EXPECT_EQ(server_->patchQueue().Waiting(), 0u);
  const std::string metrics = server_->counts().registry()->Render();
  EXPECT_NE(metrics.find("tarvex_vms_total{outcome=\"patched\"} 119\n"), std::string::npos);
  EXPECT_NE(metrics.find("tarvex_vms_total{outcome=\"unchanged\"} 1\n"), std::string::npos);
}

// NetBox refuses a list whole when one VM of it is refused: each VM is then sent alone, the
// refused one is logged with NetBox's reason and the others land.
TEST_P(NetBoxFleet, BulkWritesFallBackAndReportWhatNetBoxLeftOut) {
  if (!nb_->MayChangeCustomFields()) GTEST_SKIP() << "needs a custom field of its own";
  const auto a = nb_->AddVm({.name = N("a")});
  const auto b = nb_->AddVm({.name = N("b")});
  const auto bad = nb_->AddVm({.name = N("bad")});
  nb_->RefuseUpdates(bad, true);
  // One lookup for all three, so that their PATCHes meet in one list (unless NetBox takes longer
  // to answer than a list waits for its members).
  Bulk();
  server_->args.Patch = "bulk";
  server_->applyArgs();
  EXPECT_FALSE(Run(Names({N("a"), N("b"), N("bad")})));
  const std::string badId = "\"id\":" + std::to_string(bad);
  std::size_t lists = 0, refusedLists = 0, badAlone = 0;
  std::set<std::string> alone;
  for (const auto& r : nb_->Log()) {
    if (r.method != "PATCH") continue;
    if (r.target == ListPath()) {
      // A list with the refused VM is refused whole, one without it lands.
      const bool hasBad = r.body.find(badId) != std::string::npos;
      EXPECT_EQ(r.status, hasBad ? 400u : 200u) << r.body;
      refusedLists += hasBad;
      ++lists;
      continue;
    }
    alone.insert(r.target);
    if (r.target == nb_->VmPath(bad)) {
      EXPECT_EQ(r.status, 400u);
      ++badAlone;
    }
  }
  EXPECT_EQ(refusedLists, 1u);
  EXPECT_EQ(badAlone, 1u) << "then each VM of it alone";
  EXPECT_EQ(alone.size(), Requests().patches.size() - lists) << "no VM is sent alone twice";
  EXPECT_EQ(Field(a, "vm_title"), "t-" + N("a"));
  EXPECT_EQ(Field(b, "vm_title"), "t-" + N("b"));
  EXPECT_EQ(Field(bad, "vm_title"), "<null>");
  EXPECT_TRUE(log_->Has(
      Level::Err,
      "cmd.tarvex.Server.updateVM: Received HTTP error (400 Bad Request) updating "
      "VM '" +
          N("bad") + "' for " + HvText() + ":\n{\"__all__\":[\"Invalid value for custom field '" +
          nb_->Prefix() + "_guard': Value must match regex '^[^!]*$'\"]}"))
      << log_->Dump();
  EXPECT_EQ(log_->Count(Level::Err, "Received HTTP error"), 1u);
}

// A VM deleted after its lookup, before the list reached NetBox: NetBox leaves it out of its
// answer, and it is logged as not updated and not remembered by the change cache.
TEST_P(NetBoxFleet, BulkWritesReportVmsDeletedMeanwhile) {
  server_->args.Patch = "bulk";
  server_->applyArgs();
  Bulk();
  Cache();
  const auto c = nb_->AddVm({.name = N("c")});
  const auto gone = nb_->AddVm({.name = N("gone")});
  nb_->OnRequest([&](const netbox_standin::LoggedRequest& r) {
    if (r.method == "GET") nb_->RemoveVm(gone);
  });
  Clear();
  EXPECT_FALSE(Run(Names({N("c"), N("gone")})));
  nb_->OnRequest({});
  EXPECT_EQ(Requests().patches.size(), 1u);
  EXPECT_EQ(Field(c, "vm_title"), "t-" + N("c"));
  EXPECT_EQ(Field(gone, "vm_title"), "<gone>");
  EXPECT_TRUE(log_->Has(Level::Err, "cmd.tarvex.Server.updateVM: NetBox did not update VM '" +
                                        N("gone") + "' for " + HvText() +
                                        ": its reply to the bulk update lacks " + nb_->VmUrl(gone)))
      << log_->Dump();
  nb_->ClearLog();
  EXPECT_FALSE(Run(Names({N("c"), N("gone")})));
  EXPECT_EQ(Requests().exact.size(), 1u) << "gone is looked up again, c is not";
}

// A dry run looks up as usual and sends no list.
TEST_P(NetBoxFleet, BulkWritesInADryRun) {
  const auto a = nb_->AddVm({.name = N("a")});
  nb_->AddVm({.name = N("b")});
  server_->args.Patch = "bulk";
  server_->args.DryRun = true;
  server_->applyArgs();
  EXPECT_FALSE(Run(Names({N("a"), N("b")})));
  EXPECT_TRUE(Requests().patches.empty());
  EXPECT_EQ(Requests().searches.size(), 2u);
  EXPECT_EQ(log_->Count(Level::Info, "cmd.tarvex.Server.updateVM: Dry run: would update VM"), 2u);
  EXPECT_EQ(Field(a, "vm_title"), "<null>");
}

// A VM found correct is not looked up again while its values stay; a changed value, a refused
// PATCH or a VM gone from NetBox send it down the normal path again.
TEST_P(NetBoxFleet, ChangeCacheSkipsUnchangedVms) {
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk" : "search");
    nb_->RemoveVms();
    if (bulk) Bulk();
    Cache();
    const std::string a = N("a"), b = N("b"), gone = N("gone");
    nb_->AddVm({.name = a});
    const auto bId = nb_->AddVm({.name = b});
    EXPECT_FALSE(Run(Names({a, b, gone})));
    Clear();
    EXPECT_FALSE(Run(Names({a, b, gone})));
    auto seen = Requests();
    EXPECT_EQ(seen.patches.size(), 0u);
    EXPECT_EQ(seen.searches.size() + seen.exact.size(), 1u) << "only the VM not found";
    EXPECT_TRUE(log_->Has(Level::Debug, "cmd.tarvex.Server.updateVM: Skipping VM '" + a +
                                            "' for hypervisor '" + Hv() + "'"));

    // A new title for b: b is looked up and patched, a still skips.
    nb_->ClearLog();
    EXPECT_FALSE(Run(Document({{a, "t-" + a}, {b, "new"}})));
    EXPECT_EQ(Requests().patches.size(), 1u);
    EXPECT_EQ(Field(bId, "vm_title"), "new");

    // A refused PATCH forgets the VM: the next report looks it up again.
    if (!nb_->MayChangeCustomFields()) continue;  // needs a custom field of its own
    nb_->ClearLog();
    nb_->RefuseUpdates(bId, true);
    EXPECT_FALSE(Run(Document({{a, "t-" + a}, {b, "newer"}})));
    EXPECT_EQ(Field(bId, "vm_title"), "new");
    nb_->RefuseUpdates(bId, false);
    nb_->ClearLog();
    EXPECT_FALSE(Run(Document({{a, "t-" + a}, {b, "newer"}})));
    EXPECT_EQ(Requests().patches.size(), 1u);
    EXPECT_EQ(Field(bId, "vm_title"), "newer");
  }
}

TARVEX_NETBOX_CASES(NetBoxFleet);

}  // namespace
