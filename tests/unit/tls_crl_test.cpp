// Client certificate revocation: CRLs made with the openssl tool, named in every encoding of the
// TLS configuration file, and real handshakes on loopback against the settings built from it.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "support/openssl_ca.hpp"
#include "support/pki.hpp"
#include "support/tls_loopback.hpp"
#include "tls/config.hpp"
#include "tls/crl.hpp"
#include "tls/errs.hpp"
#include "tls/settings.hpp"

namespace {

using testpki::CliLeaf;
using testpki::TempDir;
using testtls::ClientOptions;
using testtls::Handshake;
using testtls::HandshakeResult;

std::string Quoted(const std::vector<std::string>& items, const char* sep = ",") {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : sep) + ("\"" + item + "\"");
  return out;
}

// The same settings written in one of the four encodings.
std::string Config(const std::string& encoding, const std::string& cert, const std::string& key,
                   const std::string& policy, const std::vector<std::string>& clientCas,
                   const std::vector<std::string>& crls) {
  if (encoding == "json") {
    return R"({"cn":"server.test","certs":[{"cert":")" + cert + R"(","key":")" + key +
           R"("}],"auth_policy":")" + policy + R"(","client_ca_certs":[)" + Quoted(clientCas) +
           R"(],"client_crls":[)" + Quoted(crls) + "]}";
  }
  if (encoding == "yaml") {
    std::string y = "Authentication Enforcement Policy: " + policy + "\nClient CA Certificates:\n";
    for (const auto& c : clientCas) y += "  - \"" + c + "\"\n";
    y += "Client CRLs:\n";
    for (const auto& c : crls) y += "  - \"" + c + "\"\n";
    return y +
           "tlscommon:\n  Server Common Name: server.test\n  Certificates:\n    - Certificate: \"" +
           cert + "\"\n      Key: \"" + key + "\"\n";
  }
  if (encoding == "toml") {
    return "ServerCN = \"server.test\"\nAuthPolicy = \"" + policy + "\"\nClientCaCertificates = [" +
           Quoted(clientCas) + "]\nClientCrls = [" + Quoted(crls) +
           "]\n[[Certificates]]\nCertificate = \"" + cert + "\"\nKey = \"" + key + "\"\n";
  }
  std::string x = R"(<serverTls cn="server.test" authPolicy=")" + policy +
                  R"("><certs><cert path=")" + cert + R"(" key=")" + key +
                  R"("/></certs><clientCaCerts>)";
  for (const auto& c : clientCas) x += "<clientCaCert>" + c + "</clientCaCert>";
  x += "</clientCaCerts><clientCrls>";
  for (const auto& c : crls) x += "<clientCrl>" + c + "</clientCrl>";
  return x + "</clientCrls></serverTls>";
}

class TlsCrl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    pki_ = new testpki::CrlPki(*dir_);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  static errors::Result<std::shared_ptr<tarvex::TlsServer>> Load(
      const std::vector<std::string>& crls, const std::string& encoding = "json",
      const std::string& policy = "RequireAnyClientCert") {
    static int n = 0;
    const std::string path =
        dir_->Write("tls-" + std::to_string(++n) + "." + encoding,
                    Config(encoding, pki_->server.certPath, pki_->server.keyPath, policy,
                           {pki_->clientCaBundle}, crls));
    return tarvex::NewServer(path);
  }

  static std::shared_ptr<tarvex::ServerTlsSettings> Build(
      const std::vector<std::string>& crls, const std::string& encoding = "json",
      const std::string& policy = "RequireAnyClientCert") {
    auto server = Load(crls, encoding, policy);
    EXPECT_TRUE(server) << server.error().message();
    if (!server) return nullptr;
    auto settings = (*server)->ToTlsConfig();
    EXPECT_TRUE(settings) << settings.error().message();
    return settings ? *settings : nullptr;
  }

  // The client as an agent sends it: its certificate, then its issuer unless that is the root.
  static ClientOptions As(const CliLeaf& leaf, const testpki::OpensslCa& issuer) {
    ClientOptions o;
    o.cert = leaf.cert;
    if (!issuer.isRoot()) o.chain = {issuer.cert()};
    return o;
  }

  static std::vector<std::string> AllCrls() {
    return {pki_->rootCrl, pki_->intermediateCrl, pki_->revokedIntermediateCrl};
  }

  static TempDir* dir_;
  static testpki::CrlPki* pki_;
};

TempDir* TlsCrl::dir_ = nullptr;
testpki::CrlPki* TlsCrl::pki_ = nullptr;

std::string Why(const HandshakeResult& r) {
  return (r.handshakeError ? r.handshakeError->message() : "<no handshake error>") + " / " +
         r.serverError + " / " + r.clientError;
}

// Every encoding names the CRLs, under a different policy each: the verifying policies check
// the chain at the TLS layer, the others in the hook alone. Revoked leaves and every leaf of a
// revoked intermediate are refused with the "certificate revoked" alert; good clients pass.
TEST_F(TlsCrl, RefusesRevokedClientsInEveryEncodingAndPolicy) {
  // One file may hold several CRLs: the JSON row names all three in one.
  const std::string combined = dir_->Write(
      "all-crls.pem", testpki::RunOrDie("cat '" + pki_->rootCrl + "' '" + pki_->intermediateCrl +
                                        "' '" + pki_->revokedIntermediateCrl + "'"));
  struct Row {
    std::string encoding, policy;
    std::vector<std::string> crls;
  };
  const std::vector<Row> rows = {
      {"json", "RequireAnyClientCert", {combined}},
      {"yaml", "RequireAndVerifyClientCert", AllCrls()},
      {"toml", "VerifyClientCertIfGiven", AllCrls()},
      {"xml", "RequestClientCert", AllCrls()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.encoding + " " + row.policy);
    auto server = Load(row.crls, row.encoding, row.policy);
    ASSERT_TRUE(server) << server.error().message();
    EXPECT_EQ((*server)->clientCrls.size(), 3u);
    auto settings = (*server)->ToTlsConfig();
    ASSERT_TRUE(settings) << settings.error().message();
    SSL_CTX* ctx = (*settings)->native();

    for (const auto* ok : {&pki_->good, &pki_->ofRoot}) {
      auto r = Handshake(ctx, As(*ok, ok == &pki_->good ? pki_->intermediate : pki_->root));
      EXPECT_TRUE(r.serverOk && r.clientOk) << Why(r);
    }

    auto revoked = Handshake(ctx, As(pki_->revoked, pki_->intermediate));
    EXPECT_FALSE(revoked.serverOk);
    EXPECT_FALSE(revoked.clientOk);
    EXPECT_NE(revoked.clientError.find("alert certificate revoked"), std::string::npos)
        << revoked.clientError;
    ASSERT_TRUE(revoked.handshakeError) << Why(revoked);
    EXPECT_EQ(*revoked.handshakeError, tarvex::ErrCertRevoked);

    auto orphan = Handshake(ctx, As(pki_->underRevoked, pki_->revokedIntermediate));
    EXPECT_FALSE(orphan.serverOk);
    EXPECT_NE(orphan.clientError.find("alert certificate revoked"), std::string::npos)
        << orphan.clientError;
    ASSERT_TRUE(orphan.handshakeError) << Why(orphan);
    EXPECT_EQ(*orphan.handshakeError, tarvex::ErrCertRevoked);
  }
}

// The refusal says which certificate was revoked: the leaf itself, or the intermediate above it.
TEST_F(TlsCrl, TheRefusalNamesTheRevokedCertificate) {
  auto settings = Build(AllCrls());
  ASSERT_TRUE(settings);
  struct Case {
    const CliLeaf* leaf;
    const testpki::OpensslCa* issuer;
    X509* revoked;
    int depth;
    std::string subject;
  };
  for (const Case& c : {
           Case{&pki_->revoked, &pki_->intermediate, pki_->revoked.cert.get(), 0, "CN=hv-revoked"},
           Case{&pki_->underRevoked, &pki_->revokedIntermediate,
                pki_->revokedIntermediate.cert().get(), 1, "CN=CRL Revoked Intermediate"},
       }) {
    SCOPED_TRACE(c.subject);
    auto r = Handshake(settings->native(), As(*c.leaf, *c.issuer));
    ASSERT_TRUE(r.revocation) << Why(r);
    EXPECT_EQ(r.revocation->kind, tarvex::RevocationRefusal::Kind::Revoked);
    EXPECT_EQ(r.revocation->depth, c.depth);
    EXPECT_EQ(r.revocation->subject, c.subject);
    EXPECT_EQ(r.revocation->serial, tarvex::SerialText(c.revoked));
    EXPECT_FALSE(r.revocation->serial.empty());
  }
}

// Fail closed: with CRLs configured, a CA of the chain without one refuses its clients, and so
// does a CRL whose next update has passed. Clients of CAs with a valid CRL still pass.
TEST_F(TlsCrl, ACaWithoutAValidCrlRefusesItsClients) {
  {
    SCOPED_TRACE("the root has no CRL");
    auto settings = Build({pki_->intermediateCrl});
    ASSERT_TRUE(settings);
    for (const auto& [leaf, issuer] :
         {std::pair{&pki_->good, &pki_->intermediate}, std::pair{&pki_->ofRoot, &pki_->root}}) {
      auto r = Handshake(settings->native(), As(*leaf, *issuer));
      EXPECT_FALSE(r.serverOk);
      ASSERT_TRUE(r.handshakeError) << Why(r);
      EXPECT_EQ(*r.handshakeError, tarvex::ErrNoCrl);
      ASSERT_TRUE(r.revocation);
      EXPECT_EQ(r.revocation->kind, tarvex::RevocationRefusal::Kind::NoCrl);
      EXPECT_EQ(r.revocation->issuer, "CN=CRL Test Root");
    }
  }
  {
    SCOPED_TRACE("the intermediate's CRL has expired");
    auto settings =
        Build({pki_->rootCrl, pki_->expiredIntermediateCrl, pki_->revokedIntermediateCrl}, "yaml",
              "RequireAndVerifyClientCert");
    ASSERT_TRUE(settings);
    auto r = Handshake(settings->native(), As(pki_->good, pki_->intermediate));
    EXPECT_FALSE(r.serverOk);
    ASSERT_TRUE(r.handshakeError) << Why(r);
    EXPECT_EQ(*r.handshakeError, tarvex::ErrCrlExpired);
    ASSERT_TRUE(r.revocation);
    EXPECT_EQ(r.revocation->kind, tarvex::RevocationRefusal::Kind::CrlExpired);
    EXPECT_EQ(r.revocation->issuer, "CN=CRL Test Intermediate");
    ASSERT_TRUE(r.revocation->nextUpdate);
    EXPECT_EQ(*r.revocation->nextUpdate, std::time_t{1577923200});  // 2020-01-02 00:00:00 UTC

    auto root = Handshake(settings->native(), As(pki_->ofRoot, pki_->root));
    EXPECT_TRUE(root.serverOk) << Why(root);
  }
  {
    SCOPED_TRACE("the intermediate's CRL is not valid yet");
    const std::string early = dir_->Write(
        "early-crl.pem", testpki::CrlPem(pki_->intermediate.cert(), {}, std::chrono::hours(48),
                                         std::chrono::hours(1)));
    auto settings = Build({pki_->rootCrl, early, pki_->revokedIntermediateCrl});
    ASSERT_TRUE(settings);
    auto r = Handshake(settings->native(), As(pki_->good, pki_->intermediate));
    EXPECT_FALSE(r.serverOk);
    ASSERT_TRUE(r.revocation) << Why(r);
    EXPECT_EQ(r.revocation->kind, tarvex::RevocationRefusal::Kind::CrlUnusable);
    EXPECT_EQ(r.revocation->reason, "CRL is not yet valid");
  }
}

// The hook on its own, as the record offers it, applies the same CRLs.
TEST_F(TlsCrl, TheHookChecksRevocationToo) {
  auto server = Load(AllCrls());
  ASSERT_TRUE(server) << server.error().message();
  auto der = [](const testpki::Cert& c) { return c.Der(); };
  EXPECT_TRUE((*server)->authClientFunc({der(pki_->good.cert), der(pki_->intermediate.cert())}));
  EXPECT_EQ((*server)->authClientFunc({der(pki_->revoked.cert)}).error(), tarvex::ErrCertRevoked);
  EXPECT_EQ((*server)->authClientFunc({der(pki_->underRevoked.cert)}).error(),
            tarvex::ErrCertRevoked);
}

// A session from before a reload never resumes on the settings the reload built: the client
// that offers it goes through a full handshake and the CRLs of now.
TEST_F(TlsCrl, ASessionFromBeforeARevocationDoesNotResume) {
  TempDir local;
  testpki::OpensslCa ca(local, "Resumption CA");
  CliLeaf leaf = ca.IssueLeaf("hv-resume");
  const std::string crl = ca.GenCrl("crl.pem");
  const std::string bundle = local.Write("bundle.pem", testpki::PemOf({&ca.cert()}));
  auto build = [&] {
    auto server = tarvex::NewServer(
        local.Write("tls.json", Config("json", pki_->server.certPath, pki_->server.keyPath,
                                       "RequireAnyClientCert", {bundle}, {crl})));
    EXPECT_TRUE(server) << server.error().message();
    auto settings = (*server)->ToTlsConfig();
    EXPECT_TRUE(settings) << settings.error().message();
    return *settings;
  };
  auto before = build();
  ClientOptions client;
  client.cert = leaf.cert;
  auto first = Handshake(before->native(), client);
  ASSERT_TRUE(first.serverOk && first.clientOk) << Why(first);
  ASSERT_TRUE(first.session);

  // The same settings resume it: the test does resume for real.
  client.session = first.session;
  auto again = Handshake(before->native(), client);
  ASSERT_TRUE(again.serverOk) << Why(again);
  EXPECT_TRUE(again.resumed);

  ca.Revoke(leaf.certPath);
  ca.GenCrl("crl.pem");
  auto after = build();
  auto resumed = Handshake(after->native(), client);
  EXPECT_FALSE(resumed.resumed);
  EXPECT_FALSE(resumed.serverOk);
  ASSERT_TRUE(resumed.handshakeError) << Why(resumed);
  EXPECT_EQ(*resumed.handshakeError, tarvex::ErrCertRevoked);
}

// A CRL is taken as signed without checking its signature again only while the CA met in the
// chain has the key that signed it at loading. A second CA of the same name with another key
// (a rollover the bundle does not know) gets the full check, and its clients are refused.
TEST_F(TlsCrl, ACrlVouchesOnlyForTheKeyThatSignedIt) {
  using testpki::CertProfile;
  TempDir local;
  const auto root = testpki::Issue(CertProfile::Root("Rollover Root"));
  const auto oldCa = testpki::Issue(CertProfile::Intermediate("Rollover CA"), &root);
  const auto newCa = testpki::Issue(CertProfile::Intermediate("Rollover CA"), &root);
  const auto ofOld = testpki::Issue(CertProfile::ClientLeaf("hv-old"), &oldCa);
  const auto ofNew = testpki::Issue(CertProfile::ClientLeaf("hv-new"), &newCa);
  const std::string bundle = local.Write("bundle.pem", testpki::PemOf({&root, &oldCa}));
  const std::string crls =
      local.Write("crls.pem", testpki::CrlPem(root, {}) + testpki::CrlPem(oldCa, {}));
  auto server = tarvex::NewServer(
      local.Write("tls.json", Config("json", pki_->server.certPath, pki_->server.keyPath,
                                     "RequireAnyClientCert", {bundle}, {crls})));
  ASSERT_TRUE(server) << server.error().message();
  auto settings = (*server)->ToTlsConfig();
  ASSERT_TRUE(settings) << settings.error().message();

  ClientOptions good;
  good.cert = ofOld;
  good.chain = {oldCa};
  auto ok = Handshake((*settings)->native(), good);
  EXPECT_TRUE(ok.serverOk) << Why(ok);

  ClientOptions other;
  other.cert = ofNew;
  other.chain = {newCa};
  auto refused = Handshake((*settings)->native(), other);
  EXPECT_FALSE(refused.serverOk);
  ASSERT_TRUE(refused.revocation) << Why(refused);
  EXPECT_EQ(refused.revocation->kind, tarvex::RevocationRefusal::Kind::CrlUnusable);
  EXPECT_EQ(refused.revocation->reason, "CRL signature failure");
}

// The revocation check runs before the chain's signatures are checked. A forged certificate
// (the name and a revoked serial of a real CA's certificate, another CA's signature) must not
// be reported as revoked: that would put a stranger's subject into the log as a revoked host.
// It is refused as any unverifiable chain is.
TEST_F(TlsCrl, AForgedCertificateIsNotReportedAsRevoked) {
  TempDir local;
  testpki::OpensslCa impostor(local, "CRL Test Intermediate");
  (void)impostor.IssueLeaf("hv-forged-first");  // serial 1000, as the real CA's first
  // Serial 1001, revoked by the real CA; no key identifier ties it to the impostor.
  CliLeaf forged = impostor.IssueLeaf("hv-forged", false, true);
  ASSERT_EQ(tarvex::SerialText(forged.cert.get()), tarvex::SerialText(pki_->revoked.cert.get()));
  auto settings = Build(AllCrls());
  ASSERT_TRUE(settings);
  ClientOptions client;
  client.cert = forged.cert;  // the real intermediate comes from the client CA bundle
  auto r = Handshake(settings->native(), client);
  EXPECT_FALSE(r.serverOk);
  EXPECT_FALSE(r.revocation) << r.revocation->subject;
  ASSERT_TRUE(r.handshakeError) << Why(r);
  EXPECT_EQ(*r.handshakeError, tarvex::ErrNoValidCert);
}

// Loading: every failure names the file.
TEST_F(TlsCrl, BrokenOrForeignCrlsFailTheLoadNamingTheFile) {
  TempDir local;
  testpki::OpensslCa stranger(local, "Stranger CA");
  // The same name as a configured CA, another key: the name alone does not make the issuer.
  testpki::OpensslCa impostor(local, "CRL Test Intermediate");
  const std::string garbage = local.Write("garbage.pem", "this is no CRL\n");
  std::string broken = testpki::RunOrDie("cat '" + pki_->intermediateCrl + "'");
  broken[broken.find("\n") + 10] ^= 0x01;  // a flipped Base64 letter in the DER
  const std::string mangled = local.Write("mangled.pem", broken);
  const std::string certsOnly = local.Write("cert.pem", pki_->root.cert().Pem());
  struct Case {
    std::string path, wants;
  };
  for (const Case& c : {
           Case{garbage, "no CRL in the file"},
           Case{certsOnly, "no CRL in the file"},
           Case{mangled, ""},
           Case{stranger.GenCrl("crl.pem"), "issued by 'CN=Stranger CA', matches no configured CA"},
           Case{impostor.GenCrl("crl.pem"),
                "issued by 'CN=CRL Test Intermediate', matches no configured CA"},
       }) {
    SCOPED_TRACE(c.path);
    auto server = Load({pki_->rootCrl, c.path});
    ASSERT_FALSE(server);
    const std::string& message = server.error().message();
    EXPECT_EQ(message.rfind("crl: '" + c.path + "'", 0), 0u) << message;
    EXPECT_NE(message.find(c.wants), std::string::npos) << message;
  }
}

// Paths are validated like the client CA bundles', with the validator's lines.
TEST_F(TlsCrl, PathsAreValidatedLikeClientCaBundles) {
  auto server = Load({pki_->rootCrl, dir_->path().string(), dir_->Path("missing.pem")});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(),
            "Key: 'TlsServer.ClientCrls[1]' Error:Field validation for 'ClientCrls[1]' failed on "
            "the 'file' tag\n"
            "Key: 'TlsServer.ClientCrls[2]' Error:Field validation for 'ClientCrls[2]' failed on "
            "the 'file' tag");
}

// A CRL needs a configured client CA to come from.
TEST_F(TlsCrl, CrlsWithoutClientCaBundlesFailTheLoad) {
  auto server = tarvex::NewServer(
      dir_->Write("no-ca.json", R"({"certs":[{"cert":")" + pki_->server.certPath + R"(","key":")" +
                                    pki_->server.keyPath + R"("}],"client_crls":[")" +
                                    pki_->rootCrl + R"("]})"));
  ASSERT_FALSE(server);
  EXPECT_NE(server.error().message().find("matches no configured CA"), std::string::npos)
      << server.error().message();
}

// Without CRLs nothing is checked: the revoked client is let in as it always was.
TEST_F(TlsCrl, WithoutCrlsNothingIsChecked) {
  auto settings = Build({});
  ASSERT_TRUE(settings);
  auto r = Handshake(settings->native(), As(pki_->revoked, pki_->intermediate));
  EXPECT_TRUE(r.serverOk && r.clientOk) << Why(r);
}

}  // namespace
