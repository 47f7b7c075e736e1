// What NetBox does with the requests that create VMs, and with those that find where they go
// (devices and clusters by name, whether the token may add VMs), against the stand-in and the
// real NetBox 3.1.11 alike: the stand-in is held to what the real one answers.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "netbox/netbox_case.hpp"
#include "netbox/url.hpp"

namespace {

namespace json = boost::json;
using testsupport::NetBoxCase;

class NetBoxCreation : public NetBoxCase {
 protected:
  void SetUp() override {
    NetBoxCase::SetUp();
    // 3.1 matches name= byte for byte.
    if (nb_ && nb_->StandIn()) nb_->StandIn()->SetExactNameFolding(false);
  }

  struct Answer {
    unsigned status = 0;
    json::value body;
  };
  // One request through the case's client; the body parsed (null when there is none).
  Answer Call(const std::string& method, const std::string& target, const json::value& body = {}) {
    auto client = server_->client();
    const std::string text = body.is_null() ? std::string{} : json::serialize(body);
    auto r = runner_.Run([&]() -> boost::asio::awaitable<errors::Result<netbox::Response>> {
      if (method == "POST") co_return co_await client->Post(target, text);
      if (method == "OPTIONS") co_return co_await client->Options(target);
      co_return co_await client->Get(target);
    }());
    EXPECT_TRUE(r) << method << " " << target << ": " << r.error().message();
    if (!r) return {};
    return {r->status, r->body.empty() ? json::value() : json::parse(r->body)};
  }
  Answer Create(const json::value& body) {
    return Call("POST", "virtualization/virtual-machines/", body);
  }
  json::object Vm(const std::string& name, unsigned cluster = 0) {
    return {{"name", name}, {"cluster", nb_->ClusterId(cluster)}};
  }
};

// One VM with its custom fields, a status, and the device it runs on (3.1 drops `device`): 201
// with the object, found by its exact name afterwards.
TEST_P(NetBoxCreation, OneVmIsMadeInItsCluster) {
  const std::string name = N("web1");
  const auto device = nb_->AddDevice(N("hv1"), 0);
  json::object body = Vm(name);
  body["device"] = device;
  body["status"] = "offline";
  body["custom_fields"] = {{"hv_node", "hv1"}, {"vm_title", "Web"}};
  const Answer made = Create(body);
  ASSERT_EQ(made.status, 201u) << json::serialize(made.body);
  const json::object& o = made.body.as_object();
  EXPECT_EQ(o.at("name").as_string(), name);
  EXPECT_EQ(o.at("cluster").at("name").as_string(), nb_->ClusterName(0));
  EXPECT_EQ(o.at("cluster").at("id").to_number<std::uint64_t>(), nb_->ClusterId(0));
  EXPECT_EQ(o.at("status").at("value").as_string(), "offline");
  EXPECT_EQ(o.at("custom_fields").at("hv_node").as_string(), "hv1");
  EXPECT_TRUE(o.at("custom_fields").at("vm_id").is_null());
  EXPECT_TRUE(o.contains("config_context"));
  EXPECT_TRUE(!o.contains("device") || o.at("device").is_null());

  const auto held = nb_->VmsNamed(name);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].id, o.at("id").to_number<std::uint64_t>());
  EXPECT_EQ(held[0].cluster, nb_->ClusterName(0));
}

// What NetBox refuses in a VM to be made, with its words, and what it takes that one might think
// it refuses (another letter case; a name whose blanks it strips).
TEST_P(NetBoxCreation, RefusalsOfOneVm) {
  const std::string taken = N("db1");
  ASSERT_EQ(Create(Vm(taken)).status, 201u);
  const std::string n64(64 - N("").size(), 'x');
  struct Case {
    const char* what;
    json::object body;
    std::string refusal;  // empty: made
    std::string madeAs{};
  } cases[] = {
      {"no name", {{"cluster", nb_->ClusterId(0)}}, R"({"name":["This field is required."]})"},
      {"blank name", Vm("  "), R"({"name":["This field may not be blank."]})"},
      {"65 characters", Vm(N(n64 + "y")),
       R"({"name":["Ensure this field has no more than 64 characters."]})"},
      {"64 characters in blanks", Vm(" " + N(n64) + " "), "", N(n64)},
      {"no cluster", {{"name", N("x")}}, R"({"cluster":["This field is required."]})"},
      {"null cluster",
       {{"name", N("x")}, {"cluster", nullptr}},
       R"({"cluster":["This field may not be null."]})"},
      {"unknown cluster",
       {{"name", N("x")}, {"cluster", 987654321}},
       R"({"cluster":["Related object not found using the provided numeric ID: 987654321"]})"},
      {"taken in the cluster", Vm(taken),
       R"({"name":["A virtual machine with this name already exists in the assigned cluster."]})"},
      {"taken in another letter case", Vm(N("DB1")), "", N("DB1")},
      {"taken in another cluster", Vm(taken, 1), "", taken},
      {"a status NetBox lacks",
       [&] {
         auto b = Vm(N("y"));
         b["status"] = "bogus";
         return b;
       }(),
       R"({"status":["bogus is not a valid choice."]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = Create(c.body);
    if (!c.refusal.empty()) {
      EXPECT_EQ(a.status, 400u);
      EXPECT_EQ(a.body, json::parse(c.refusal));
      continue;
    }
    ASSERT_EQ(a.status, 201u) << json::serialize(a.body);
    EXPECT_EQ(a.body.at("name").as_string(), c.madeAs);
  }
  EXPECT_EQ(nb_->VmsNamed(taken).size(), 2u);
}

// A list is made whole or not at all; its refusal lists every item's errors in order ({} for
// the good ones). 3.1 checks each item only against the VMs saved before: one new name twice in
// a list makes two VMs.
TEST_P(NetBoxCreation, AListIsAllOrNothing) {
  const std::string taken = N("db1"), fresh = N("web1"), twice = N("web2");
  ASSERT_EQ(Create(Vm(taken)).status, 201u);
  const Answer refused =
      Create(json::array{Vm(fresh), Vm(taken), json::object{{"cluster", nb_->ClusterId(0)}}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, json::parse(R"([{},)"
                                      R"({"name":["A virtual machine with this name already )"
                                      R"(exists in the assigned cluster."]},)"
                                      R"({"name":["This field is required."]}])"));
  EXPECT_TRUE(nb_->VmsNamed(fresh).empty());

  const Answer made = Create(json::array{Vm(fresh), Vm(twice), Vm(twice)});
  ASSERT_EQ(made.status, 201u) << json::serialize(made.body);
  ASSERT_EQ(made.body.as_array().size(), 3u);
  EXPECT_EQ(made.body.as_array()[0].at("name").as_string(), fresh);  // in request order
  EXPECT_EQ(nb_->VmsNamed(twice).size(), 2u);
  EXPECT_EQ(Create(json::array{}).status, 201u);
}

// A hypervisor's device by exact name (case-sensitive on 3.1), without its config context, its
// cluster nested or null; a cluster by name.
TEST_P(NetBoxCreation, DevicesAndClustersByName) {
  const std::string hv1 = N("hv1"), hv2 = N("hv2");
  nb_->AddDevice(hv1, 0);
  nb_->AddDevice(hv2, std::nullopt);
  const auto device = [&](const std::string& name) {
    return Call("GET", "dcim/devices/?exclude=config_context&name=" + netbox::QueryEscape(name));
  };
  const Answer one = device(hv1);
  ASSERT_EQ(one.status, 200u);
  ASSERT_EQ(one.body.at("results").as_array().size(), 1u) << json::serialize(one.body);
  const json::object& d = one.body.at("results").as_array()[0].as_object();
  EXPECT_EQ(d.at("name").as_string(), hv1);
  EXPECT_FALSE(d.contains("config_context"));
  const json::object& cluster = d.at("cluster").as_object();
  EXPECT_EQ(cluster.at("id").to_number<std::uint64_t>(), nb_->ClusterId(0));
  EXPECT_EQ(cluster.at("name").as_string(), nb_->ClusterName(0));
  EXPECT_EQ(cluster.at("display").as_string(), nb_->ClusterName(0));
  EXPECT_TRUE(cluster.at("url").as_string().ends_with("/api/virtualization/clusters/" +
                                                      std::to_string(nb_->ClusterId(0)) + "/"));

  const Answer none = device(hv2);
  ASSERT_EQ(none.body.at("results").as_array().size(), 1u);
  EXPECT_TRUE(none.body.at("results").as_array()[0].at("cluster").is_null());

  std::string upper = hv1;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(device(upper).body.at("results").as_array().empty());
  EXPECT_TRUE(device(N("hv3")).body.at("results").as_array().empty());

  const Answer c = Call("GET", "virtualization/clusters/?name=" + nb_->ClusterName(0));
  ASSERT_EQ(c.body.at("results").as_array().size(), 1u);
  EXPECT_EQ(c.body.at("results").as_array()[0].at("id").to_number<std::uint64_t>(),
            nb_->ClusterId(0));
  EXPECT_TRUE(Call("GET", "virtualization/clusters/?name=" + N("none"))
                  .body.at("results")
                  .as_array()
                  .empty());
}

// OPTIONS of the VM list names the POST action only for a token that may write.
TEST_P(NetBoxCreation, OptionsTellWhetherTheTokenMayCreate) {
  const Answer full = Call("OPTIONS", "virtualization/virtual-machines/");
  ASSERT_EQ(full.status, 200u);
  EXPECT_TRUE(full.body.at("actions").as_object().contains("POST"));

  server_->args.NbToken = nb_->ReadOnlyToken();
  UseClient();
  const Answer readOnly = Call("OPTIONS", "virtualization/virtual-machines/");
  ASSERT_EQ(readOnly.status, 200u);
  EXPECT_FALSE(readOnly.body.as_object().contains("actions")) << json::serialize(readOnly.body);
  const Answer refused = Create(Vm(N("web1")));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body,
            json::parse(R"({"detail":"You do not have permission to perform this action."})"));
}

TARVEX_NETBOX_CASES(NetBoxCreation);

// tarvex with --create, on either NetBox.
class NetBoxCreate : public NetBoxCreation {
 protected:
  void Create(std::string cluster = {}) {
    server_->args.Create = true;
    server_->args.Cluster = std::move(cluster);
    server_->applyArgs();
    // As a preparation does: --cluster is looked up afresh, the devices found are forgotten.
    server_->syncer().Prepared(runner_.executor());
  }
  std::vector<netbox_standin::LoggedRequest> Sent(const std::string& method) const {
    std::vector<netbox_standin::LoggedRequest> out;
    for (auto& r : nb_->Log()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }
  static constexpr auto kWarn = logging::Level::Warning;
};

// A VM NetBox lacks is made in the cluster of its hypervisor's device, named as its host, with
// the custom fields and a status; at the next report it is found, and nothing is sent.
TEST_P(NetBoxCreate, AMissingVmIsMadeInItsDevicesClusterAndFoundNextTime) {
  const auto device = nb_->AddDevice(Hv(), 0);
  Create();
  const std::string web = N("web1");
  auto doc = Names({web});
  ASSERT_FALSE(Run(doc));
  const auto posts = Sent("POST");
  ASSERT_EQ(posts.size(), 1u) << log_->Dump();
  EXPECT_EQ(json::parse(posts[0].body),
            json::parse(R"({"name":")" + web + R"(","cluster":)" +
                        std::to_string(nb_->ClusterId(0)) + R"(,"device":)" +
                        std::to_string(device) + R"(,"status":"active","custom_fields":{)" +
                        R"("hv_node":")" + Hv() + R"(","vm_title":"t-)" + web +
                        R"(","vm_uuid":"00000000-0000-0000-0000-000000000000","vm_id":"1"}})"));
  EXPECT_EQ(posts[0].status, 201u);
  const auto held = nb_->VmsNamed(web);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].cluster, nb_->ClusterName(0));
  EXPECT_EQ(held[0].customFields.at("hv_node").as_string(), Hv());
  EXPECT_EQ(held[0].own.at("status").at("value").as_string(), "active");
  EXPECT_TRUE(log_->Has(logging::Level::Info, "Created VM '" + web + "' for " + HvText()));
  EXPECT_FALSE(log_->Has(kWarn, "Did not find VM"));

  Clear();
  ASSERT_FALSE(Run(doc));
  EXPECT_TRUE(Sent("POST").empty());
  EXPECT_TRUE(Sent("PATCH").empty());
  EXPECT_EQ(nb_->VmsNamed(web).size(), 1u);
}

// Without a device (or one without a cluster), --cluster names where the VMs go; a name NetBox
// lacks is logged, and nothing is made. Without either, one Warning per report says what to do.
TEST_P(NetBoxCreate, TheClusterSettingIsTheFallback) {
  nb_->AddDevice(Hv(), std::nullopt);
  const std::string web = N("web1"), db = N("db1");
  Create(N("none"));
  ASSERT_FALSE(Run(Names({web, db})));
  EXPECT_TRUE(Sent("POST").empty());
  EXPECT_EQ(log_->Count(kWarn, "NetBox has no cluster named \"" + N("none") + "\""), 1u)
      << log_->Dump();
  EXPECT_EQ(log_->Count(kWarn, "Not creating the VMs NetBox lacks of " + HvText()), 1u);

  Clear();
  Create();
  ASSERT_FALSE(Run(Names({web, db})));
  EXPECT_TRUE(Sent("POST").empty());
  EXPECT_EQ(log_->Count(kWarn, "Not creating the VMs NetBox lacks of " + HvText() +
                                   ": NetBox has no single device of that name or FQDN with a "
                                   "cluster, and no cluster is set. Give the hypervisor's device "
                                   "a cluster in NetBox, or set --cluster."),
            1u)
      << log_->Dump();

  Clear();
  nb_->ClusterId(1);  // made on first use
  Create(nb_->ClusterName(1));
  ASSERT_FALSE(Run(Names({web})));
  ASSERT_EQ(Sent("POST").size(), 1u) << log_->Dump();
  EXPECT_EQ(json::parse(Sent("POST")[0].body).as_object().at("cluster").to_number<std::uint64_t>(),
            nb_->ClusterId(1));
  EXPECT_FALSE(json::parse(Sent("POST")[0].body).as_object().contains("device"));
  ASSERT_EQ(nb_->VmsNamed(web).size(), 1u);
  EXPECT_EQ(nb_->VmsNamed(web)[0].cluster, nb_->ClusterName(1));
}

// Names NetBox would refuse or strip to nothing are never sent.
TEST_P(NetBoxCreate, NamesNetBoxCannotHoldAreNotSent) {
  nb_->AddDevice(Hv(), 0);
  Create();
  const std::string n65 = N(std::string(65 - N("").size(), 'x'));
  ASSERT_EQ(n65.size(), 65u);
  // NetBox would store these stripped: no report would ever find them under their name.
  const std::string padded[] = {" " + N("lead"), N("trail") + "\t", N("nbsp") + "\u00a0"};
  ASSERT_FALSE(Run(Names({n65, "  ", padded[0], padded[1], padded[2]})));
  EXPECT_TRUE(Sent("POST").empty());
  for (const auto& name : padded) {
    EXPECT_TRUE(log_->Has(kWarn, "Not creating VM '" + name + "' of " + HvText() +
                                     " that NetBox lacks: its name has blanks at its start or "
                                     "end, which NetBox would strip."))
        << log_->Dump();
  }
  EXPECT_TRUE(log_->Has(kWarn, "Not creating VM '" + n65 + "' of " + HvText() +
                                   " that NetBox lacks: its name is longer than NetBox's 64 "
                                   "characters."))
      << log_->Dump();
}

// Two hypervisors report one new VM at once (a migration's shut-off copy): one VM is made, and
// the other report updates it.
TEST_P(NetBoxCreate, TwoReportsOfOneNewVmMakeOneVm) {
  const std::string hv2 = N("hv2"), web = N("web1");
  nb_->AddDevice(Hv(), 0);
  nb_->AddDevice(hv2, 0);
  Create();
  auto a = Names({web});
  auto b = testsupport::MakeDocument({{web, "t-" + web}}, hv2);
  using namespace boost::asio::experimental::awaitable_operators;
  const auto both = runner_.Run(
      [&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
        auto [ea, eb] = co_await (server_->updateVms(a) && server_->updateVms(b));
        co_return std::pair{ea.has_value(), eb.has_value()};
      }(),
      std::chrono::seconds(120));
  EXPECT_FALSE(both.first);
  EXPECT_FALSE(both.second);
  EXPECT_EQ(Sent("POST").size(), 1u) << log_->Dump();
  ASSERT_EQ(nb_->VmsNamed(web).size(), 1u);
  // The later report's values stand.
  EXPECT_EQ(nb_->VmsNamed(web)[0].customFields.at("hv_node").as_string(), hv2);
}

// A dry run logs what it would create, with the body, and sends nothing.
TEST_P(NetBoxCreate, DryRunSendsNoPost) {
  nb_->AddDevice(Hv(), 0);
  server_->args.DryRun = true;
  Create();
  const std::string web = N("web1");
  ASSERT_FALSE(Run(Names({web})));
  EXPECT_TRUE(Sent("POST").empty());
  EXPECT_TRUE(
      log_->Has(logging::Level::Info, "Dry run: would create VM '" + web + "' for " + HvText() +
                                          ": {\"name\":\"" + web +
                                          "\",\"cluster\":" + std::to_string(nb_->ClusterId(0))))
      << log_->Dump();
  EXPECT_TRUE(nb_->VmsNamed(web).empty());
}

// Only a lookup that completed counts: a failed one creates nothing. The stand-in fails it.
TEST_P(NetBoxCreate, AFailedLookupCreatesNothing) {
  auto* standIn = nb_->StandIn();
  if (!standIn) GTEST_SKIP() << "the real NetBox cannot be made to fail a search";
  nb_->AddDevice(Hv(), 0);
  Create();
  standIn->AddFault(netbox_standin::Fault::Reply(500, R"({"error":"x"})").OnlyFor("GET"));
  (void)Run(Names({N("web1")}));
  EXPECT_TRUE(Sent("POST").empty());
  standIn->ClearFaults();
  standIn->AddFault(netbox_standin::Fault::Drop().OnlyFor("GET"));
  (void)Run(Names({N("web1")}));
  EXPECT_TRUE(Sent("POST").empty());
}

// A search answered with a page that is no JSON (a proxy's page) was not read, so it did not
// complete: the VM, held in another cluster, is not made a second time. Single and bulk lookups.
TEST_P(NetBoxCreate, AnUnreadableSearchCreatesNothing) {
  auto* standIn = nb_->StandIn();
  if (!standIn) GTEST_SKIP() << "the real NetBox cannot be made to answer with HTML";
  nb_->AddDevice(Hv(), 0);
  const std::string web = N("web1");
  nb_->AddVm({.name = web, .cluster = 1});
  for (const char* lookup : {"single", "bulk"}) {
    SCOPED_TRACE(lookup);
    Clear();
    server_->args.Lookup = lookup;
    Create();
    standIn->ClearFaults();
    standIn->AddFault(netbox_standin::Fault::Reply(200, "<html>maintenance</html>", "text/html")
                          .OnlyFor("GET")
                          .OnlyForTarget("virtualization/virtual-machines/"));
    (void)Run(Names({web}));
    EXPECT_TRUE(Sent("POST").empty()) << log_->Dump();
    EXPECT_EQ(nb_->VmsNamed(web).size(), 1u);
  }
  standIn->ClearFaults();
}

// At most 1,000 creations per report; the rest at the next one, with a Warning. On the stand-in
// (a real NetBox takes minutes for this many).
TEST_P(NetBoxCreate, OneReportCreatesAtMostAThousand) {
  if (!nb_->StandIn()) GTEST_SKIP() << "1,001 VMs take the real NetBox too long";
  nb_->AddDevice(Hv(), 0);
  Create();
  std::vector<std::string> names;
  for (int i = 0; i < 1001; ++i) names.push_back(N("vm" + std::to_string(i)));
  auto doc = Names(names);
  ASSERT_FALSE(Run(doc));
  EXPECT_EQ(nb_->StandIn()->Counts().createdObjects, 1000u);
  EXPECT_EQ(log_->Count(kWarn, "Created at most 1000 VMs NetBox lacks for " + HvText() +
                                   ", the most one report may; the other 1 wait for its next "
                                   "report."),
            1u)
      << log_->Dump().substr(0, 2000);
  ASSERT_FALSE(Run(doc));
  EXPECT_EQ(nb_->StandIn()->Counts().createdObjects, 1001u);
}

// With --patch=bulk, creations go in list POSTs; a list NetBox refuses goes VM by VM, so each
// refusal gets its own line and the others are made.
TEST_P(NetBoxCreate, ListsFallBackToOneVmAtATime) {
  if (!nb_->MayChangeCustomFields()) GTEST_SKIP() << "needs a validation regex on vm_title";
  nb_->AddDevice(Hv(), 0);
  server_->args.Patch = "bulk";
  Create();
  nb_->SetCustomFieldRegex("vm_title", "^[^!]*$");
  const std::string good1 = N("web1"), good2 = N("web2"), bad = N("web3");
  const auto run = Run(Document({{good1, "ok"}, {good2, "ok"}, {bad, "not!"}}));
  nb_->SetCustomFieldRegex("vm_title", "");
  EXPECT_FALSE(run);
  EXPECT_EQ(nb_->VmsNamed(good1).size(), 1u);
  EXPECT_EQ(nb_->VmsNamed(good2).size(), 1u);
  EXPECT_TRUE(nb_->VmsNamed(bad).empty());
  bool listed = false;
  for (const auto& p : Sent("POST")) listed = listed || p.body.starts_with("[");
  EXPECT_TRUE(listed);
  EXPECT_EQ(log_->Count(logging::Level::Err, "Received HTTP error (400 Bad Request) creating VM '" +
                                                 bad + "' for " + HvText()),
            1u)
      << log_->Dump();
  EXPECT_EQ(log_->Count(logging::Level::Err, "creating VM"), 1u);
}

// With --patch=bulk, a report's creations go out together: every VM that may be created holds
// its place in the POST lists from before the tasks start, as PATCHes do in theirs; those found
// let go of it, and do not hold the list back.
TEST_P(NetBoxCreate, AReportsCreationsGoInOneList) {
  nb_->AddDevice(Hv(), 0);
  server_->args.Patch = "bulk";
  Create();
  for (const bool bulkLookup : {false, true}) {
    SCOPED_TRACE(bulkLookup ? "bulk lookup" : "search");
    if (bulkLookup) Bulk();
    const std::string round = bulkLookup ? "b" : "s";
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
      names.push_back(N(round + "old" + std::to_string(i)));
      nb_->AddVm({.name = names.back()});
    }
    for (int i = 0; i < 20; ++i) names.push_back(N(round + "new" + std::to_string(i)));
    Clear();
    ASSERT_FALSE(Run(Names(names))) << log_->Dump();
    const auto posts = Sent("POST");
    ASSERT_EQ(posts.size(), 1u) << log_->Dump();
    EXPECT_EQ(json::parse(posts[0].body).as_array().size(), 20u);
    EXPECT_FALSE(Sent("PATCH").empty());
    for (const auto& n : names) EXPECT_EQ(nb_->VmsNamed(n).size(), 1u) << n;
  }
}

// With --create, the NetBox check also says whether the token may add VMs and whether the
// cluster of --cluster exists.
TEST_P(NetBoxCreate, TheCheckSaysWhetherVmsMayBeCreated) {
  nb_->AddVm({.name = N("a")});
  const std::string where = "cmd.tarvex.Server.checkNetBox: NetBox at '" + nb_->BaseUrl() + "' ";
  Create(nb_->ClusterName(0));
  runner_.Run(server_->checkNetBox(server_->client()));
  EXPECT_TRUE(log_->Has(logging::Level::Info, where + "lets the token add virtual machines."))
      << log_->Dump();
  EXPECT_TRUE(log_->Has(logging::Level::Info,
                        where + "has the cluster \"" + nb_->ClusterName(0) + "\" of --cluster."));

  Clear();
  server_->args.NbToken = nb_->ReadOnlyToken();
  UseClient();
  Create(N("none"));
  runner_.Run(server_->checkNetBox(server_->client()));
  EXPECT_TRUE(log_->Has(kWarn, where + "does not let the token add virtual machines: every "
                                       "creation will fail until it may."))
      << log_->Dump();
  EXPECT_TRUE(log_->Has(kWarn, where + "has no cluster named \"" + N("none") + "\" (--cluster)"));
}

TARVEX_NETBOX_CASES(NetBoxCreate);

}  // namespace
