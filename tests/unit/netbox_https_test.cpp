// NetBox over HTTPS: the client trusts the system store plus the configured CA file, checks the
// host name (SNI and DNS names for host names, IP addresses for IP literals), keeps its TLS
// connections alive, and refuses a certificate that does not pass before any request is sent.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <boost/json/value_to.hpp>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cmd/tarvex/server.hpp"
#include "support/memory_logger.hpp"
#include "support/netbox_standin.hpp"
#include "support/pki.hpp"
#include "support/run_coro.hpp"

namespace {

using namespace std::chrono_literals;
using testpki::Cert;
using testpki::CertProfile;

// A NetBox server certificate for these names. The PKI helper writes DNS names only; IP
// addresses are added here and the certificate is signed again by its issuer.
Cert ServerCert(const Cert& issuer, const std::vector<std::string>& dns,
                const std::vector<std::string>& ips, std::chrono::seconds notBefore = -1h,
                std::chrono::seconds notAfter = 24h) {
  CertProfile profile = CertProfile::ServerLeaf("netbox");
  profile.notBefore = notBefore;
  profile.notAfter = notAfter;
  Cert cert = testpki::Issue(profile, &issuer);
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  const bool ok = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1 &&
                  X509_sign(cert.get(), issuer.key().get(), EVP_sha256()) > 0;
  X509_EXTENSION_free(ext);
  if (!ok) std::abort();  // a broken test setup, not a finding
  return cert;
}

struct Pki {
  Cert ca = testpki::Issue(CertProfile::Root("NetBox Test CA"));
  Cert intermediate = testpki::Issue(CertProfile::Intermediate("NetBox Test Sub CA"), &ca);
  Cert unknownCa = testpki::Issue(CertProfile::Root("Unknown CA"));
  Cert good = ServerCert(ca, {"localhost"}, {"127.0.0.1"});
  Cert viaIntermediate = ServerCert(intermediate, {"localhost"}, {"127.0.0.1"});
  Cert otherHost = ServerCert(ca, {"netbox.example.org"}, {"127.0.0.2"});
  Cert expired = ServerCert(ca, {"localhost"}, {"127.0.0.1"}, -48h, -1h);
  Cert notYetValid = ServerCert(ca, {"localhost"}, {"127.0.0.1"}, 1h, 48h);
  Cert ofUnknownCa = ServerCert(unknownCa, {"localhost"}, {"127.0.0.1"});
  testpki::TempDir dir;
  std::string caFile = dir.Write("ca.pem", ca.Pem());
};

const Pki& TestPki() {
  static const Pki pki;
  return pki;
}

class NetboxHttps : public ::testing::Test {
 protected:
  // A stand-in serving HTTPS with this certificate (and the chain up to, not including, the
  // root), with one VM that needs a patch.
  void Serve(const Cert& leaf, const Cert* chain = nullptr) {
    netbox_standin::Options options;
    options.tls = netbox_standin::Options::Tls{
        .certChainPem = leaf.Pem() + (chain ? chain->Pem() : ""),
        .keyPem = leaf.key().Pkcs8Pem(),
    };
    nb_ = std::make_unique<netbox_standin::Server>(std::move(options));
    vmId_ = nb_->AddVm({.name = "web01", .customFields = {{"hv_node", "old"}}});
  }

  // A server whose NetBox client reaches the stand-in under this host name.
  std::shared_ptr<netbox::Client> Connect(const std::string& host, std::string caFile) {
    netbox::ClientSettings settings;
    settings.baseUrl = "https://" + host + ":" + std::to_string(nb_->Port()) + "/api";
    settings.token = std::string(netbox_standin::kDefaultToken);
    settings.caFile = std::move(caFile);
    settings.requestTimeout = 10s;
    auto client = netbox::Client::New(runner_.executor(), settings);
    EXPECT_TRUE(client.has_value()) << client.error().message();
    server_ = std::make_shared<service::Server>(service::Args{}, log_);
    server_->setClient(*client);
    return *client;
  }

  nbsync::UpdateVmResult UpdateWeb01() {
    tarvex::VM vm;
    vm.Name = "web01";
    vm.RuntimeId = 7;
    return runner_.Run(server_->updateVm(hv_, vm), 30s);
  }

  testsupport::CoroRunner runner_;
  std::unique_ptr<netbox_standin::Server> nb_;
  std::uint64_t vmId_ = 0;
  std::shared_ptr<testsupport::MemoryLogger> log_ = std::make_shared<testsupport::MemoryLogger>();
  std::shared_ptr<service::Server> server_;
  tarvex::Hypervisor hv_ = [] {
    tarvex::Hypervisor hv;
    hv.Name = "hv1";
    hv.FQDN = "hv1.example.org";
    hv.Type = tarvex::HvTypeLibvirt;
    return hv;
  }();
};

TEST_F(NetboxHttps, ReconcilesOverVerifiedTlsOnOneKeptAliveConnection) {
  const Pki& pki = TestPki();
  struct Case {
    const char* name;
    const Cert& leaf;
    const Cert* chain;
    std::string host;
    std::string wantSni;  // IP literals are never sent as a server name
  } cases[] = {
      {"IP address", pki.good, nullptr, "127.0.0.1", ""},
      {"host name", pki.good, nullptr, "localhost", "localhost"},
      {"leaf under an intermediate", pki.viaIntermediate, &pki.intermediate, "localhost",
       "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.leaf, c.chain);
    auto client = Connect(c.host, pki.caFile);

    // A search and a PATCH to the object's absolute https URL, which is on the base origin.
    const auto r = UpdateWeb01();
    EXPECT_TRUE(r.modified);
    EXPECT_FALSE(r.err) << r.err->message();
    const auto vm = nb_->GetVm(vmId_);
    ASSERT_TRUE(vm);
    EXPECT_EQ(boost::json::value_to<std::string>(vm->customFields.at("hv_node")), "hv1");

    for (int i = 0; i < 3; ++i) {
      auto reply = runner_.Run(client->Get("virtualization/virtual-machines/?name__ic=web"), 30s);
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->status, 200u);
    }
    const auto log = nb_->Log();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1].method, "PATCH");
    for (const auto& entry : log) {
      EXPECT_EQ(entry.connection, 1u);
      EXPECT_EQ(entry.serverName, c.wantSni);
    }
    EXPECT_EQ(nb_->Connections(), 1u);
    EXPECT_EQ(client->ConnectionsOpened(), 1u);
  }
}

TEST_F(NetboxHttps, RefusesCertificatesThatDoNotPassBeforeSendingAnything) {
  const Pki& pki = TestPki();
  struct Case {
    const char* name;
    const Cert& leaf;
    std::string host;
    std::string caFile;
  } cases[] = {
      {"issued by an unknown CA", pki.ofUnknownCa, "127.0.0.1", pki.caFile},
      {"CA not configured: the system store alone", pki.good, "localhost", ""},
      {"another host name", pki.otherHost, "localhost", pki.caFile},
      {"another IP address", pki.otherHost, "127.0.0.1", pki.caFile},
      {"expired", pki.expired, "localhost", pki.caFile},
      {"not yet valid", pki.notYetValid, "127.0.0.1", pki.caFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.leaf);
    auto client = Connect(c.host, c.caFile);
    log_->Clear();

    const auto r = UpdateWeb01();
    EXPECT_FALSE(r.modified);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err->message().find("TLS handshake"), std::string::npos) << r.err->message();
    EXPECT_NE(r.err->message().find("certificate verify failed"), std::string::npos)
        << r.err->message();
    // The stand-in saw the connection but never a request: the token did not leave.
    EXPECT_GE(nb_->Connections(), 1u);
    EXPECT_EQ(nb_->Requests(), 0u);
    EXPECT_EQ(boost::json::value_to<std::string>(nb_->GetVm(vmId_)->customFields.at("hv_node")),
              "old");
    // A refused certificate leaves no connection behind to be reused.
    auto again = runner_.Run(client->Get("status/"), 30s);
    EXPECT_FALSE(again);
    EXPECT_EQ(nb_->Requests(), 0u);
  }
}

}  // namespace
