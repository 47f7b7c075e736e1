// The built tarvex and tarvex-agent (libvirt's test driver) against the real NetBox: a first
// report patches the VM, a second sends no PATCH, and NetBox holds what tarvex wrote. tarvex
// reaches NetBox through the recording proxy of the NetBox under test, which shows what it sent;
// NetBox's own change log shows what it did.
#include <gtest/gtest.h>

#include <thread>

#include "process.hpp"
#include "support/free_port.hpp"
#include "support/netbox_under_test.hpp"
#include "support/pki.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUuid = "0badcafe-1111-2222-3333-444455556666";

TEST(AgentRealNetBox, FirstReportPatchesSecondChangesNothing) {
  if (!e2e::CanIsolate()) GTEST_SKIP() << "needs root and unshare for a private mount namespace";
  std::string skip;
  auto nb = testsupport::NewRealNetBox(&skip);
  if (!nb) GTEST_SKIP() << skip;
  testpki::StandardPki pki;
  testpki::TempDir dir;
  dir.Write("server.pem", testpki::PemOf({&pki.serverLeaf, &pki.intermediate}));
  dir.Write("server.key", pki.serverLeaf.key().Pkcs8Pem());
  dir.Write("client-ca.pem", testpki::PemOf({&pki.root, &pki.intermediate}));
  const std::string cfg =
      dir.Write("tls.json", R"({"certs":[{"cert":")" + dir.Path("server.pem") + R"(","key":")" +
                                dir.Path("server.key") + R"("}],"client_ca_certs":[")" +
                                dir.Path("client-ca.pem") +
                                R"("],"auth_policy":"RequireAndVerifyClientCert"})");
  const std::string ca = dir.Write("ca.pem", pki.root.Pem());
  const std::string cert =
      dir.Write("hv01.pem", testpki::PemOf({&pki.clientLeaf, &pki.intermediate}));
  const std::string key = dir.Write("hv01.key", pki.clientLeaf.key().Pkcs8Pem());
  // A domain of this case's own name: the VM of test:///default is called "test", a name other
  // VMs of a shared NetBox may carry.
  const std::string guest = nb->Name("guest");
  const std::string node =
      dir.Write("node.xml",
                "<node><domain type='test'><name>" + guest + "</name><uuid>" + std::string(kUuid) +
                    "</uuid><title>Guest</title><memory>65536</memory><os><type>hvm</type></os>"
                    "</domain></node>");
  const auto id = nb->AddVm({.name = guest, .customFields = {{"hv_node", "old"}}});
  const auto changesBefore = nb->ChangesOf(id);

  const int port = testsupport::FreePort();
  e2e::Background service(
      e2e::Command{{"/bin/sh", TARVEX_ISOLATE, "console", TARVEX_BIN, "-d", "-c", cfg, "-n",
                    nb->BaseUrl(), "-u", "tcp://127.0.0.1:" + std::to_string(port)},
                   {{"QD_NBTOKEN", nb->Token()}},
                   std::nullopt,
                   120});
  ASSERT_TRUE(service.WaitForOutput("cmd.tarvex.Server.Start: Starting server.", 15s))
      << service.Out() << service.Err();
  const auto report = [&] {
    return e2e::Run(
        {{TARVEX_AGENT_BIN, "-u", "tcp://127.0.0.1:" + std::to_string(port), "--timeout=10s",
          "--cert", cert, "--key", key, "--ca", ca, "--server-name", "server.test", "-l",
          "test://" + node, "--name", "hv01", "--fqdn", "hv01.test"},
         {},
         dir.path().string(),
         30});
  };
  // Waits (at most 30 s) until tarvex says it has finished with the guest this many times.
  const auto finished = [&](std::size_t times) {
    const std::string line = "Finished updating VM '" + guest + "'";
    for (int i = 0; i < 300; ++i) {
      const std::string out = service.Out() + service.Err();
      std::size_t n = 0;
      for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
      if (n >= times) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  const auto patches = [&] {
    std::size_t n = 0;
    for (const auto& r : nb->Log()) n += r.method == "PATCH" && r.target == nb->VmPath(id);
    return n;
  };

  auto o = report();
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(finished(1)) << service.Out() << service.Err();
  EXPECT_EQ(patches(), 1u);
  EXPECT_EQ(nb->Field(id, "hv_node"), "hv01");
  EXPECT_EQ(nb->Field(id, "vm_title"), "Guest");
  EXPECT_EQ(nb->Field(id, "vm_uuid"), kUuid);
  EXPECT_EQ(nb->Field(id, "vm_id"), "1");
  const auto changesAfterFirst = nb->ChangesOf(id);
  if (changesBefore) {
    EXPECT_EQ(*changesAfterFirst, *changesBefore + 1);
  }

  o = report();
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(finished(2)) << service.Out() << service.Err();
  EXPECT_EQ(patches(), 1u) << "the second report sends no PATCH";
  EXPECT_NE((service.Out() + service.Err()).find("Modified: false"), std::string::npos);
  if (changesBefore) {
    EXPECT_EQ(nb->ChangesOf(id), changesAfterFirst) << "and NetBox changed nothing";
  }
  EXPECT_EQ(nb->Field(id, "vm_title"), "Guest");
}

}  // namespace
