// NetBox's own VM fields: what a report calls for and what of it NetBox lacks, as tables.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "domxml/resources.hpp"
#include "sync/vm_fields.hpp"

namespace {

namespace json = boost::json;
using nbsync::VmFieldSet;

constexpr VmFieldSet kAll{.status = true, .vcpus = true, .memory = true};

tarvex::Hypervisor Hv(tarvex::hvType type = tarvex::HvTypeLibvirt) {
  tarvex::Hypervisor hv;
  hv.Name = "hv1";
  hv.FQDN = "hv1.example.org";
  hv.Type = std::move(type);
  return hv;
}

tarvex::VM Vm(std::optional<std::string> domSpec, bool running = true) {
  tarvex::VM vm;
  vm.Name = "web01";
  if (running) vm.RuntimeId = 7;
  vm.DomSpec = std::move(domSpec);
  return vm;
}

const std::string kDomain =
    "<domain type='kvm'><memory unit='KiB'>8388608</memory>"
    "<currentMemory unit='KiB'>4194304</currentMemory><vcpu current='2'>4</vcpu></domain>";

TEST(VmFields, ParseTheList) {
  EXPECT_EQ(nbsync::ParseVmFieldSet(""), VmFieldSet{});
  EXPECT_EQ(nbsync::ParseVmFieldSet("status,vcpus,memory"), kAll);
  EXPECT_EQ(nbsync::ParseVmFieldSet("memory,memory"), (VmFieldSet{.memory = true}));
  EXPECT_FALSE(nbsync::ParseVmFieldSet("disk").Any());
}

TEST(VmFields, WhatAReportCallsFor) {
  using W = nbsync::WantedVmFields;
  const std::string big(domxml::kMaxDomainXmlBytes + 1, ' ');
  const struct {
    const char* name;
    VmFieldSet set;
    tarvex::Hypervisor hv;
    tarvex::VM vm;
    W want;
  } cases[] = {
      {"running: active, current vCPUs, current memory", kAll, Hv(), Vm(kDomain),
       W{.status = "active", .vcpus = 2, .memoryMiB = 4096, .problems = {}}},
      {"shut off: offline", kAll, Hv(), Vm(kDomain, false),
       W{.status = "offline", .vcpus = 2, .memoryMiB = 4096, .problems = {}}},
      {"only what the set names", {.memory = true}, Hv(), Vm(kDomain), W{.memoryMiB = 4096}},
      {"another hypervisor type sets nothing", kAll, Hv(tarvex::HvTypeHV), Vm(kDomain), W{}},
      {"without the vCPUs and memory, the dom_spec is not read",
       {.status = true},
       Hv(),
       Vm("not xml"),
       W{.status = "active"}},
      {"no dom_spec: nothing to say", kAll, Hv(), Vm(std::nullopt), W{.status = "active"}},
      {"not XML: both left alone with one problem", kAll, Hv(), Vm("<domain>"),
       W{.status = "active",
         .problems = {{"vcpus and memory", "not XML: Start-end tags mismatch at byte 7"}}}},
      {"not XML, only vcpus kept",
       {.vcpus = true},
       Hv(),
       Vm("{}"),
       W{.problems = {{"vcpus", "not XML: text outside the root element"}}}},
      {"another root", kAll, Hv(), Vm("<network/>"),
       W{.status = "active",
         .problems = {{"vcpus and memory", R"(the root element is "network", not "domain")"}}}},
      {"one bad field leaves the other", kAll, Hv(),
       Vm("<domain><vcpu>many</vcpu><memory unit='GiB'>2</memory></domain>"),
       W{.status = "active",
         .memoryMiB = 2048,
         .problems = {{"vcpus", R"(<vcpu> "many" is not a positive integer)"}}}},
      {"a bad field not in the set says nothing",
       {.memory = true},
       Hv(),
       Vm("<domain><vcpu>many</vcpu><memory unit='parsecs'>2</memory></domain>"),
       W{.problems = {{"memory", R"(<memory> unit "parsecs" is not one of libvirt's units)"}}}},
      {"beyond NetBox's range", kAll, Hv(), Vm("<domain><vcpu>10000</vcpu></domain>"),
       W{.status = "active",
         .problems = {{"vcpus", "<vcpu> 10000 is beyond NetBox's 9999 vCPUs"}}}},
      {"missing elements: nothing", kAll, Hv(), Vm("<domain/>"), W{.status = "active"}},
      {"a dom_spec beyond the bound is not read", kAll, Hv(), Vm(big),
       W{.status = "active",
         .problems = {{"vcpus and memory",
                       "not read: 1048577 bytes, beyond the 1048576 bytes read of a domain XML"}}}},
  };
  for (const auto& c : cases) {
    const W got = nbsync::WantVmFields(c.set, c.hv, c.vm);
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.vcpus, c.want.vcpus) << c.name;
    EXPECT_EQ(got.memoryMiB, c.want.memoryMiB) << c.name;
    ASSERT_EQ(got.problems.size(), c.want.problems.size()) << c.name;
    for (std::size_t i = 0; i < got.problems.size(); ++i) {
      EXPECT_EQ(got.problems[i].fields, c.want.problems[i].fields) << c.name;
      EXPECT_EQ(got.problems[i].what, c.want.problems[i].what) << c.name;
    }
  }
}

netbox::NbVM Found(const char* object) {
  auto vm = netbox::DecodeVm(object);
  if (!vm) throw std::runtime_error(vm.error().message());
  return *vm;
}

TEST(VmFields, WhatNetBoxLacks) {
  const nbsync::WantedVmFields running{.status = "active", .vcpus = 2, .memoryMiB = 4096};
  const nbsync::WantedVmFields shutOff{.status = "offline", .vcpus = 2, .memoryMiB = 4096};
  const struct {
    const char* name;
    const nbsync::WantedVmFields& wanted;
    bool running;
    const char* found;
    std::vector<std::string> changes;  // "key current -> new"
  } cases[] = {
      {"all held: nothing",
       running,
       true,
       R"({"id":1,"url":"u","status":{"value":"active","label":"Active"},"vcpus":2.0,
           "memory":4096})",
       {}},
      {"a first report sets all three",
       shutOff,
       false,
       R"({"id":1,"url":"u","status":{"value":"active","label":"Active"},"vcpus":null,
           "memory":null,"custom_fields":{"hv_node":"hv1"}})",
       {R"(status "active" -> "offline")", "vcpus <nil> -> 2", "memory <nil> -> 4096"}},
      {"running again: back to active",
       running,
       true,
       R"({"id":1,"url":"u","status":{"value":"offline","label":"Offline"},"vcpus":2,
           "memory":4096.0})",
       {R"(status "offline" -> "active")"}},
      {"the operator's statuses stay",
       running,
       true,
       R"({"id":1,"url":"u","status":{"value":"planned","label":"Planned"},"vcpus":2.0,
           "memory":4096})",
       {}},
      {"nor does a shut-off report touch them",
       shutOff,
       false,
       R"({"id":1,"url":"u","status":{"value":"paused","label":"Paused"},"vcpus":2.0,
           "memory":4096})",
       {}},
      {"a shut-off copy changes nothing where another hypervisor runs it",
       shutOff,
       false,
       R"({"id":1,"url":"u","status":{"value":"active","label":"Active"},"vcpus":8.0,
           "memory":null,"custom_fields":{"hv_node":"hv2"}})",
       {}},
      {"a running copy takes it",
       running,
       true,
       R"({"id":1,"url":"u","status":{"value":"offline","label":"Offline"},"vcpus":8.0,
           "memory":4096,"custom_fields":{"hv_node":"hv2"}})",
       {R"(status "offline" -> "active")", "vcpus 8.0 -> 2"}},
      {"hv_node in another letter case is this hypervisor",
       shutOff,
       false,
       R"({"id":1,"url":"u","status":{"value":"active","label":"Active"},"vcpus":2.0,
           "memory":4096,"custom_fields":{"hv_node":"HV1"}})",
       {R"(status "active" -> "offline")"}},
      {"no status or one of another shape: left alone",
       running,
       true,
       R"({"id":1,"url":"u","status":7,"vcpus":2.0,"memory":4096})",
       {}},
      {"a fraction of a vCPU, a text, a negative memory are overwritten",
       running,
       true,
       R"({"id":1,"url":"u","status":{"value":"active"},"vcpus":1.5,"memory":-4096})",
       {"vcpus 1.5 -> 2", "memory -4096 -> 4096"}},
      {"values of another type are overwritten",
       running,
       true,
       R"({"id":1,"url":"u","status":{"value":"active"},"vcpus":"2","memory":{"v":1}})",
       {R"(vcpus "2" -> 2)", R"(memory {"v":1} -> 4096)"}},
      {"an object without the keys gets them",
       running,
       true,
       R"({"id":1,"url":"u"})",
       {"vcpus <nil> -> 2", "memory <nil> -> 4096"}},
  };
  for (const auto& c : cases) {
    const auto changes =
        nbsync::DiffVmFields(c.wanted, Found(c.found), Hv(), Vm(std::nullopt, c.running));
    std::vector<std::string> got;
    for (const auto& ch : changes) got.push_back(ch.key + " " + ch.current + " -> " + ch.Shown());
    EXPECT_EQ(got, c.changes) << c.name;
  }
}

TEST(VmFields, OrphanGoesOfflineOnlyFromActive) {
  const auto active = Found(R"({"id":1,"url":"u","status":{"value":"active"}})");
  const auto staged = Found(R"({"id":1,"url":"u","status":{"value":"staged"}})");
  const auto change = nbsync::OrphanStatus(kAll, Hv(), active);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->key, "status");
  EXPECT_EQ(change->Shown(), R"("offline")");
  EXPECT_FALSE(nbsync::OrphanStatus(kAll, Hv(), staged));
  EXPECT_FALSE(nbsync::OrphanStatus({.vcpus = true, .memory = true}, Hv(), active));
  EXPECT_FALSE(nbsync::OrphanStatus(kAll, Hv(tarvex::HvTypeHV), active));
}

TEST(VmFields, WantedTextTellsWantedValuesApart) {
  EXPECT_EQ(nbsync::WantedText({}, {.status = "active", .vcpus = 2}), "");
  const auto text = [](nbsync::WantedVmFields w) { return nbsync::WantedText(kAll, w); };
  const std::string texts[] = {
      text({}),
      text({.status = "active"}),
      text({.status = "offline"}),
      text({.vcpus = 2}),
      text({.memoryMiB = 2}),
      text({.vcpus = 2, .memoryMiB = 24}),
      text({.vcpus = 22, .memoryMiB = 4}),
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    for (std::size_t j = i + 1; j < std::size(texts); ++j) EXPECT_NE(texts[i], texts[j]);
  }
  // Problems are not values: a report that cannot give vCPUs calls for what one without does.
  EXPECT_EQ(text({.problems = {{"vcpus", "x"}}}), text({}));
}

TEST(VmFields, MembersOfABody) {
  const auto members = nbsync::WantedMembers({.status = "offline", .vcpus = 4, .memoryMiB = 512});
  json::object body;
  for (const auto& [k, v] : members) body[k] = v;
  EXPECT_EQ(json::value(body), json::parse(R"({"status":"offline","vcpus":4,"memory":512})"));
  EXPECT_TRUE(nbsync::WantedMembers({}).empty());
}

// The PATCH body: own fields first, custom_fields only when one changes, and without own fields
// the body it always was.
TEST(VmFields, PatchBody) {
  netbox::NbPatch p;
  p.CustomFields = {{"hv_node", "h"}, {"vm_id", std::nullopt}};
  EXPECT_EQ(p.Json(), R"({"custom_fields":{"hv_node":"h","vm_id":null}})");
  EXPECT_EQ(p.ItemJson(3), R"({"id":3,"custom_fields":{"hv_node":"h","vm_id":null}})");
  p.Fields = {{"status", "offline"}, {"vcpus", 4}};
  EXPECT_EQ(p.Json(),
            R"({"status":"offline","vcpus":4,"custom_fields":{"hv_node":"h","vm_id":null}})");
  p.CustomFields.clear();
  EXPECT_FALSE(p.Empty());
  EXPECT_EQ(p.Json(), R"({"status":"offline","vcpus":4})");
  EXPECT_EQ(p.ItemJson(3), R"({"id":3,"status":"offline","vcpus":4})");
  EXPECT_EQ(strfmt::Sprintf("%#v", p),
            R"(main.NbPatch{Fields:map[string]interface {}{"status":"offline", "vcpus":4}, )"
            R"(CustomFields:map[string]*string{}})");
  p.Fields.clear();
  EXPECT_TRUE(p.Empty());
}

}  // namespace
