// The libvirt source against libvirt's built-in test driver: test:///default and node files
// with domains that have metadata, are inactive, or vanish during the walk.
#include <gtest/gtest.h>
#include <libvirt/libvirt.h>

#include "agent/inventory.hpp"
#include "support/pki.hpp"
#include "tarvex/vmlist_json.hpp"

namespace {

constexpr const char* kNode = R"(<node>
  <domain type='test'>
    <name>web</name>
    <uuid>11111111-2222-3333-4444-555555555555</uuid>
    <title>Web &amp; cache</title>
    <description>front end
second line</description>
    <memory>65536</memory>
    <os><type>hvm</type></os>
  </domain>
  <domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>
    <name>db</name>
    <uuid>aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee</uuid>
    <memory>65536</memory>
    <os><type>hvm</type></os>
    <test:runstate>5</test:runstate>
  </domain>
  <domain type='test'>
    <name>cache</name>
    <uuid>99999999-8888-7777-6666-555555555555</uuid>
    <memory>65536</memory>
    <os><type>hvm</type></os>
  </domain>
</node>
)";

TEST(AgentLibvirt, TheTestDriversDefaultHypervisor) {
  auto list = agent::FromLibvirt("test:///default");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->HV.Type, "libvirt");
  EXPECT_EQ(list->HV.Version, 2u);  // the test driver reports version 0.0.2
  EXPECT_TRUE(list->HV.Name.empty());
  ASSERT_EQ(list->VMs.size(), 1u);
  const auto& vm = list->VMs.at("test");
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->Name, "test");
  EXPECT_EQ(vm->UUID.String(), "6695eb01-f6a4-8304-79aa-97f2502e193f");
  EXPECT_EQ(vm->RuntimeId, 1u);
  EXPECT_FALSE(vm->Title);
  EXPECT_FALSE(vm->Desc);
  ASSERT_TRUE(vm->DomSpec);
  EXPECT_TRUE(vm->DomSpec->starts_with("<domain type='test' id='1'>")) << *vm->DomSpec;
  EXPECT_NE(vm->DomSpec->find("<uuid>6695eb01-f6a4-8304-79aa-97f2502e193f</uuid>"),
            std::string::npos);
  // No VMs is written as {}, never as null: the hypervisor really has none.
  EXPECT_FALSE(list->VMsNull);
}

TEST(AgentLibvirt, MetadataRuntimeIdsAndVanishingDomains) {
  testpki::TempDir dir;
  const std::string uri = "test://" + dir.Write("node.xml", kNode);

  auto list = agent::FromLibvirt(uri);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->VMs.size(), 3u);
  const auto& web = *list->VMs.at("web");
  EXPECT_EQ(web.Title, "Web & cache");
  EXPECT_EQ(web.Desc, "front end\nsecond line");
  EXPECT_TRUE(web.RuntimeId);
  const auto& db = *list->VMs.at("db");
  EXPECT_EQ(db.UUID.String(), "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  EXPECT_FALSE(db.RuntimeId) << "an inactive domain has no runtime id";
  EXPECT_FALSE(db.Title);
  EXPECT_FALSE(db.Desc);
  // The document survives the JSON form: the service reads what the agent wrote.
  auto round = tarvex::DecodeVmList(tarvex::EncodeVmList(*list));
  ASSERT_TRUE(round && *round);
  EXPECT_EQ((*round)->VMs.at("web")->DomSpec, web.DomSpec);
  EXPECT_EQ(tarvex::EncodeVmList(**round), tarvex::EncodeVmList(*list));

  // During the walk: "web" is destroyed and undefined (gone), "cache" is destroyed (inactive).
  // Each open of a node file is its own hypervisor, so the walk runs on the connection that
  // makes the changes.
  virConnectPtr conn = virConnectOpen(uri.c_str());
  ASSERT_NE(conn, nullptr);
  agent::LibvirtHooks hooks{[&] {
    virDomainPtr w = virDomainLookupByName(conn, "web");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(virDomainDestroy(w), 0);
    EXPECT_EQ(virDomainUndefine(w), 0);
    virDomainFree(w);
    virDomainPtr c = virDomainLookupByName(conn, "cache");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(virDomainDestroy(c), 0);
    virDomainFree(c);
  }};
  auto walked = agent::WalkDomains(conn, uri, hooks);
  virConnectClose(conn);
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(walked->VMs.count("web"), 0u);
  ASSERT_EQ(walked->VMs.count("cache"), 1u);
  EXPECT_FALSE(walked->VMs.at("cache")->RuntimeId);
  EXPECT_EQ(walked->VMs.count("db"), 1u);
}

TEST(AgentLibvirt, ConnectionFailuresAreErrors) {
  for (const std::string uri : {"test:///no/such/node.xml", "nosuchdriver:///system"}) {
    auto list = agent::FromLibvirt(uri);
    ASSERT_FALSE(list) << uri;
    EXPECT_TRUE(list.error().message().starts_with("libvirt: cannot connect to '" + uri + "': "))
        << list.error().message();
  }
}

}  // namespace
