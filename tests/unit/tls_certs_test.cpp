// Certificate material: PEM blocks, the rules for loading certificate pairs, the root and client
// CA pools of the TLS settings, and the key log file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/pki.hpp"
#include "support/scoped_env.hpp"
#include "tarvex/types.hpp"
#include "tls/config.hpp"
#include "tls/errs.hpp"
#include "tls/pem.hpp"
#include "tls/settings.hpp"

namespace {

using tarvex::TlsCertPair;
using tarvex::TlsServer;
using testenv::ScopedEnv;
using testpki::Cert;
using testpki::CertProfile;
using testpki::Issue;
using testpki::Key;
using testpki::KeyType;
using testpki::TempDir;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Changes the type of every PEM block typed `from`, leaving the bodies alone.
std::string Retype(const std::string& pem, const std::string& from, const std::string& to) {
  return Replace(Replace(pem, "BEGIN " + from + "-----", "BEGIN " + to + "-----"),
                 "END " + from + "-----", "END " + to + "-----");
}

bool SameCert(const tarvex::X509Ptr& a, const Cert& b) {
  return X509_cmp(a.get(), b.get()) == 0;
}

TEST(TlsPem, BlocksAreFoundAndMalformedOnesSkipped) {
  const std::string good = "-----BEGIN A-----\nYWJj\n-----END A-----\n";
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::pair<std::string, std::string>> want;  // type, bytes
  } cases[] = {
      {"text around and between",
       "junk\n" + good + "more junk\n" + Replace(good, "A", "b c") + "x",
       {{"A", "abc"}, {"b c", "abc"}}},
      {"at the very start, no final line feed",
       "-----BEGIN A-----\nYWJj\n-----END A-----",
       {{"A", "abc"}}},
      {"carriage returns and blanks",
       "-----BEGIN A-----\r\nYW Jj\r\n-----END A-----  \r\n",
       {{"A", "abc"}}},
      {"headers are read past",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: x\n\nYWJj\n-----END A-----\n",
       {{"A", "abc"}}},
      {"empty body", "-----BEGIN E-----\n-----END E-----\n", {{"E", ""}}},
      {"no END line, a later block still counts",
       "-----BEGIN X-----\nYWJj\n" + good,
       {{"A", "abc"}}},
      {"END of another type", "-----BEGIN X-----\nYWJj\n-----END Y-----\n" + good, {{"A", "abc"}}},
      {"body not Base64", "-----BEGIN X-----\n!!!!\n-----END X-----\n" + good, {{"A", "abc"}}},
      {"text after END on its line", "-----BEGIN X-----\nYWJj\n-----END X----- tail\n", {}},
      {"BEGIN not at a line start", "x-----BEGIN A-----\nYWJj\n-----END A-----\n", {}},
      {"type line not closed", "-----BEGIN A----\nYWJj\n-----END A-----\n", {}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    auto blocks = tarvex::DecodePem(c.data);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& b : blocks) got.emplace_back(b.type, b.bytes);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

class TlsCerts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testpki::StandardPki();
    rsa_ = new Cert(Issue(
        [] {
          auto s = CertProfile::ServerLeaf("rsa.test", {"rsa.test"});
          s.keyType = KeyType::Rsa2048;
          return s;
        }(),
        &pki_->intermediate));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete pki_;
  }

  // Loads one or more pairs written from (certificate file, key file or none) contents.
  errors::Result<tarvex::LoadedCerts> Load(
      const std::vector<std::pair<std::string, std::optional<std::string>>>& files) {
    TlsServer s;
    s.Certs.emplace();
    for (std::size_t i = 0; i < files.size(); ++i) {
      TlsCertPair pair{dir_.Write("p" + std::to_string(i) + ".crt", files[i].first), std::nullopt};
      if (files[i].second)
        pair.Key = dir_.Write("p" + std::to_string(i) + ".key", *files[i].second);
      s.Certs->push_back(pair);
    }
    return s.getCerts();
  }

  static testpki::StandardPki* pki_;
  static Cert* rsa_;
  TempDir dir_;
};

testpki::StandardPki* TlsCerts::pki_ = nullptr;
Cert* TlsCerts::rsa_ = nullptr;

TEST_F(TlsCerts, EveryKeyEncodingAndBlockTypeCase) {
  const Cert& ec = pki_->serverLeaf;
  const Cert ed = Issue(
      [] {
        auto s = CertProfile::ServerLeaf("ed.test");
        s.keyType = KeyType::Ed25519;
        return s;
      }(),
      &pki_->intermediate);
  std::string noFinalLf = ec.Pem();
  noFinalLf.pop_back();
  struct Case {
    const char* name;
    std::string cert;
    std::optional<std::string> key;
    const Cert* want;
  } cases[] = {
      {"PKCS #8 EC key after the certificate", ec.PemWithKey(), std::nullopt, &ec},
      {"PKCS #8 EC key file", ec.Pem(), ec.key().Pkcs8Pem(), &ec},
      {"SEC 1 key file", ec.Pem(), ec.key().Sec1Pem(), &ec},
      {"PKCS #1 key file", rsa_->Pem(), rsa_->key().Pkcs1Pem(), rsa_},
      {"PKCS #8 RSA key", rsa_->Pem() + rsa_->key().Pkcs8Pem(), std::nullopt, rsa_},
      {"PKCS #8 Ed25519 key", ed.PemWithKey(), std::nullopt, &ed},
      {"key first, certificate after", ec.key().Sec1Pem() + ec.Pem(), std::nullopt, &ec},
      {"no final line feed before the key file", noFinalLf, ec.key().Pkcs8Pem(), &ec},
      {"lower-case types", Retype(ec.Pem(), "CERTIFICATE", "certificate"),
       Retype(ec.key().Sec1Pem(), "EC PRIVATE KEY", "ec private key"), &ec},
      {"mixed-case types", Retype(rsa_->Pem(), "CERTIFICATE", "Certificate"),
       Retype(rsa_->key().Pkcs1Pem(), "RSA PRIVATE KEY", "Rsa Private Key"), rsa_},
      {"other blocks are ignored",
       "-----BEGIN PARAMETERS-----\nYWJj\n-----END PARAMETERS-----\n" + ec.PemWithKey(),
       std::nullopt, &ec},
  };
  for (const auto& c : cases) {
    auto loaded = Load({{c.cert, c.key}});
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    ASSERT_EQ(loaded->entries.size(), 1u) << c.name;
    const auto& entry = loaded->entries[0];
    EXPECT_TRUE(SameCert(entry.leaf, *c.want)) << c.name;
    EXPECT_EQ(EVP_PKEY_eq(entry.key.get(), c.want->key().get()), 1) << c.name;
  }

  // A present but empty key path means the key is in the certificate file.
  TlsServer s;
  s.Certs = std::vector<TlsCertPair>{{dir_.Write("both.pem", ec.PemWithKey()), ""}};
  auto loaded = s.getCerts();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->entries.size(), 1u);
}

TEST_F(TlsCerts, ChainLeafAndLastKeyOfAPair) {
  const Cert& leaf = pki_->serverLeaf;
  const Cert other = Issue(CertProfile::ServerLeaf("other.test"), &pki_->intermediate);
  // Chain in file order with its CA certificates; the last leaf and the last key count.
  auto loaded = Load({{other.Pem() + pki_->intermediate.Pem() + other.key().Pkcs8Pem() +
                           leaf.Pem() + pki_->root.Pem(),
                       leaf.key().Pkcs8Pem()}});
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->entries.size(), 1u);
  const auto& entry = loaded->entries[0];
  ASSERT_EQ(entry.chain.size(), 4u);
  EXPECT_TRUE(SameCert(entry.chain[0], other));
  EXPECT_TRUE(SameCert(entry.chain[1], pki_->intermediate));
  EXPECT_TRUE(SameCert(entry.chain[2], leaf));
  EXPECT_TRUE(SameCert(entry.chain[3], pki_->root));
  EXPECT_TRUE(SameCert(entry.leaf, leaf));
  EXPECT_EQ(EVP_PKEY_eq(entry.key.get(), leaf.key().get()), 1);
  ASSERT_EQ(loaded->roots.size(), 1u);
  EXPECT_TRUE(SameCert(loaded->roots[0], pki_->root));
  ASSERT_EQ(loaded->intermediates.size(), 1u);
  EXPECT_TRUE(SameCert(loaded->intermediates[0], pki_->intermediate));
}

TEST_F(TlsCerts, PairsWithoutLeafOrKeyYieldNoEntry) {
  const Cert& leaf = pki_->serverLeaf;
  const std::string encrypted = leaf.key().EncryptedPkcs8Pem("secret");
  struct Case {
    const char* name;
    std::string cert;
    std::optional<std::string> key;
  } unusable[] = {
      {"certificate without key", leaf.Pem(), std::nullopt},
      {"key without certificate", leaf.key().Pkcs8Pem(), std::nullopt},
      {"only a CA certificate with its key", pki_->root.PemWithKey(), std::nullopt},
      {"encrypted PKCS #8 key is ignored", leaf.Pem(), encrypted},
      {"no PEM at all", "this is not PEM\n\x01\x02\x03", std::nullopt},
      {"empty files", "", ""},
  };
  for (const auto& c : unusable) {
    auto alone = Load({{c.cert, c.key}});
    ASSERT_FALSE(alone) << c.name;
    EXPECT_EQ(alone.error(), tarvex::ErrNoCert) << c.name;
    EXPECT_EQ(alone.error().message(),
              "no leaf certificate(s) and/or matching private key(s) found/provided");

    auto withGood = Load({{c.cert, c.key}, {leaf.PemWithKey(), std::nullopt}});
    ASSERT_TRUE(withGood) << c.name << ": " << withGood.error().message();
    EXPECT_EQ(withGood->entries.size(), 1u) << c.name;
  }
  TlsServer none;
  none.Certs.emplace();
  EXPECT_EQ(none.getCerts().error(), tarvex::ErrNoCert) << "an empty list";
}

TEST_F(TlsCerts, BlocksThatDoNotParseStopTheLoading) {
  const Cert& leaf = pki_->serverLeaf;
  std::string der = leaf.Der();
  auto pem = [](const std::string& type, const std::string& bytes) {
    // Base64 by way of OpenSSL's encoder, to keep the test free of its own encoder.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return "-----BEGIN " + type + "-----\n" + out + "\n-----END " + type + "-----\n";
  };
  struct Case {
    const char* name;
    std::string content;
    const char* fragment;
  } cases[] = {
      {"truncated certificate", pem("CERTIFICATE", der.substr(0, der.size() / 2)),
       "x509: malformed certificate"},
      {"bytes after the certificate", pem("CERTIFICATE", der + "xx"), "x509: trailing data"},
      {"garbage as certificate", pem("CERTIFICATE", "garbage"), "x509: malformed certificate"},
      {"garbage as PKCS #8", leaf.Pem() + pem("PRIVATE KEY", "garbage"),
       "tls: failed to parse private key (PKCS #8)"},
      {"RSA key as SEC 1",
       leaf.Pem() + Retype(rsa_->key().Pkcs1Pem(), "RSA PRIVATE KEY", "EC PRIVATE KEY"),
       "tls: failed to parse EC private key (SEC 1)"},
      {"EC key as PKCS #1",
       leaf.Pem() + Retype(leaf.key().Sec1Pem(), "EC PRIVATE KEY", "RSA PRIVATE KEY"),
       "tls: failed to parse RSA private key (PKCS #1)"},
      {"legacy-encrypted PKCS #1 body",
       leaf.Pem() + "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: "
                    "AES-128-CBC,00\n\nYWJjZGVm\n-----END RSA PRIVATE KEY-----\n",
       "tls: failed to parse RSA private key (PKCS #1)"},
  };
  for (const auto& c : cases) {
    // A bad block fails the whole loading, even with a good pair before it.
    auto loaded = Load({{leaf.PemWithKey(), std::nullopt}, {c.content, std::nullopt}});
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_NE(loaded.error().message().find(c.fragment), std::string::npos)
        << c.name << ": " << loaded.error().message();
  }
}

TEST_F(TlsCerts, FileErrorsStopTheLoading) {
  TlsServer s;
  s.Certs = std::vector<TlsCertPair>{{dir_.Path("missing.pem"), std::nullopt}};
  auto missing = s.getCerts();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + dir_.Path("missing.pem") + ": No such file or directory");

  s.Certs = std::vector<TlsCertPair>{
      {dir_.Write("c.pem", pki_->serverLeaf.Pem()), dir_.Path("missing.key")}};
  auto missingKey = s.getCerts();
  ASSERT_FALSE(missingKey);
  EXPECT_TRUE(errors::IsNotExist(missingKey.error()));

  // A key that does not belong to the certificate is not checked here.
  s.Certs = std::vector<TlsCertPair>{
      {dir_.Path("c.pem"), dir_.Write("wrong.key", pki_->clientLeaf.key().Pkcs8Pem())}};
  EXPECT_TRUE(s.getCerts());
}

TEST_F(TlsCerts, NegativeSerialNumbersAreAccepted) {
  auto profile = CertProfile::ServerLeaf("negative.test");
  profile.serial = -12345;
  const Cert negative = Issue(profile, &pki_->intermediate);
  auto loaded = Load({{negative.PemWithKey(), std::nullopt}});
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->entries.size(), 1u);
}

// The settings' pools, name and modes, without a handshake.
class TlsSettingsBuild : public TlsCerts {
 protected:
  std::shared_ptr<TlsServer> Server(std::string pairFile, std::vector<std::string> caCerts = {},
                                    std::vector<std::string> clientCaCerts = {}) {
    std::string json = R"({"certs":[{"cert":")" + pairFile + R"("}],"ca_certs":[)";
    for (std::size_t i = 0; i < caCerts.size(); ++i) json += (i ? ",\"" : "\"") + caCerts[i] + "\"";
    json += R"(],"client_ca_certs":[)";
    for (std::size_t i = 0; i < clientCaCerts.size(); ++i) {
      json += (i ? ",\"" : "\"") + clientCaCerts[i] + "\"";
    }
    json += "]}";
    auto s = tarvex::NewServer(dir_.Write("tls.json", json));
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
};

TEST_F(TlsSettingsBuild, RootPoolFromPairFilesAndCaBundles) {
  const std::string pair = dir_.Write(
      "pair.pem", pki_->serverLeaf.PemWithKey() + pki_->intermediate.Pem() + pki_->root.Pem());
  const Cert otherInter = Issue(CertProfile::Intermediate("Other Intermediate"), &pki_->otherRoot);
  const std::string bundle =
      dir_.Write("bundle.pem", otherInter.Pem() + pki_->otherRoot.Pem() + pki_->clientLeaf.Pem());
  auto server = Server(pair, {bundle});
  ASSERT_TRUE(server);
  // The system store must not be consulted: make it unusable.
  ScopedEnv file("SSL_CERT_FILE", dir_.Path("no-such-bundle"));
  ScopedEnv dir("SSL_CERT_DIR", dir_.Path("no-such-dir"));
  auto settings = server->ToTlsConfig();
  ASSERT_TRUE(settings) << settings.error().message();

  ASSERT_EQ(server->rootsSingle.size(), 2u);
  EXPECT_TRUE(SameCert(server->rootsSingle[0], pki_->root));
  EXPECT_TRUE(SameCert(server->rootsSingle[1], pki_->otherRoot));
  ASSERT_EQ(server->intermediatesSingle.size(), 2u);
  EXPECT_TRUE(SameCert(server->intermediatesSingle[0], pki_->intermediate));
  EXPECT_TRUE(SameCert(server->intermediatesSingle[1], otherInter));
  EXPECT_EQ(server->roots, server->rootsSingle);
  EXPECT_EQ(server->intermediates, server->intermediatesSingle);
  EXPECT_EQ((*settings)->RootCAs(), server->rootsSingle);
  // No client CA bundle: the client CA pool is a copy of the root pool.
  EXPECT_EQ((*settings)->ClientCAs(), server->rootsSingle);

  SSL_CTX* ctx = (*settings)->native();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ((*settings)->CertificateCount(), 1u);
  STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(ctx);
  ASSERT_EQ(sk_X509_NAME_num(names), 2);
  EXPECT_EQ(X509_NAME_cmp(sk_X509_NAME_value(names, 0), X509_get_subject_name(pki_->root.get())),
            0);
}

TEST_F(TlsSettingsBuild, SystemTrustStoreOnlyWithoutAnySelfSignedCa) {
  const std::string pair = dir_.Write("pair.pem", pki_->serverLeaf.PemWithKey());
  const std::string system = dir_.Write("system.pem", pki_->otherRoot.Pem());
  const std::string clientCa = dir_.Write("client-ca.pem", pki_->root.Pem());
  {
    ScopedEnv file("SSL_CERT_FILE", system);
    auto server = Server(pair);
    auto settings = server->ToTlsConfig();
    ASSERT_TRUE(settings) << settings.error().message();
    ASSERT_EQ((*settings)->RootCAs().size(), 1u);
    EXPECT_TRUE(SameCert((*settings)->RootCAs()[0], pki_->otherRoot));
    EXPECT_EQ((*settings)->ClientCAs(), (*settings)->RootCAs());

    // Client CA bundles name the client CA pool; the root pool stays the system's.
    auto withClientCa = Server(pair, {}, {clientCa});
    auto settings2 = withClientCa->ToTlsConfig();
    ASSERT_TRUE(settings2) << settings2.error().message();
    ASSERT_EQ((*settings2)->ClientCAs().size(), 1u);
    EXPECT_TRUE(SameCert((*settings2)->ClientCAs()[0], pki_->root));
    EXPECT_TRUE(SameCert((*settings2)->RootCAs()[0], pki_->otherRoot));
  }
  {
    // The system store from a directory when there is no bundle file.
    ScopedEnv file("SSL_CERT_FILE", dir_.Path("no-such-bundle"));
    ScopedEnv dir("SSL_CERT_DIR", dir_.path().string() + "/nothing:" + dir_.path().string());
    auto settings = Server(pair)->ToTlsConfig();
    ASSERT_TRUE(settings) << settings.error().message();
    EXPECT_FALSE((*settings)->RootCAs().empty());
  }
  {
    ScopedEnv file("SSL_CERT_FILE", dir_.Path("no-such-bundle"));
    ScopedEnv dir("SSL_CERT_DIR", dir_.Path("no-such-dir"));
    auto settings = Server(pair)->ToTlsConfig();
    ASSERT_FALSE(settings);
    EXPECT_NE(settings.error().message().find("failed to load the system trust store"),
              std::string::npos)
        << settings.error().message();
  }
}

TEST_F(TlsSettingsBuild, ServerNameAndClientAuthenticationMode) {
  const std::string pair = dir_.Write("pair.pem", pki_->serverLeaf.PemWithKey() + pki_->root.Pem());
  auto server = Server(pair);
  ASSERT_TRUE(server);

  server->ServerCertName.reset();
  auto fromHost = server->ToTlsConfig();
  ASSERT_TRUE(fromHost) << fromHost.error().message();
  EXPECT_EQ((*fromHost)->ServerName(), tarvex::GetFqdn().value());

  server->ServerCertName = "";
  auto empty = server->ToTlsConfig();
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->ServerName(), "");

  using tarvex::ClientAuthType;
  struct Case {
    std::optional<std::string> policy;
    ClientAuthType mode;
    int verify;
  } cases[] = {
      {"NoClientCert", ClientAuthType::NoClientCert, SSL_VERIFY_NONE},
      {"RequestClientCert", ClientAuthType::RequestClientCert,
       SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
      {"RequireAnyClientCert", ClientAuthType::RequireAnyClientCert,
       SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
      {"VerifyClientCertIfGiven", ClientAuthType::VerifyClientCertIfGiven,
       SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
      {"RequireAndVerifyClientCert", ClientAuthType::RequireAndVerifyClientCert,
       SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
      {std::nullopt, ClientAuthType::RequireAnyClientCert,
       SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
  };
  for (const auto& c : cases) {
    server->AuthEnforce = c.policy;
    auto settings = server->ToTlsConfig();
    ASSERT_TRUE(settings) << c.policy.value_or("<absent>");
    EXPECT_EQ((*settings)->ClientAuth(), c.mode);
    EXPECT_EQ(SSL_CTX_get_verify_mode((*settings)->native()), c.verify);
  }
  server->AuthEnforce = "RequireAnyCert";
  auto unknown = server->ToTlsConfig();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "tls: unknown client authentication policy \"RequireAnyCert\"");

  server->Certs->clear();
  EXPECT_EQ(server->ToTlsConfig().error(), tarvex::ErrNoCert);
}

// Paths of the descriptors this process holds open on `path`.
int OpenDescriptorsOn(const std::string& path) {
  int count = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkEc;
    auto target = std::filesystem::read_symlink(e.path(), linkEc);
    if (!linkEc && target == path) ++count;
  }
  return count;
}

TEST_F(TlsSettingsBuild, KeyLogFile) {
  const std::string pair = dir_.Write("pair.pem", pki_->serverLeaf.PemWithKey() + pki_->root.Pem());
  auto server = Server(pair);
  ASSERT_TRUE(server);
  const std::string log = dir_.Write("keys.log", "old content that must go\n");
  ::chmod(log.c_str(), 0644);

  {
    ScopedEnv unset("SSLKEYLOGFILE", std::nullopt);
    auto settings = server->ToTlsConfig();
    ASSERT_TRUE(settings);
    EXPECT_TRUE(server->keylogBuf.expired());
    EXPECT_EQ(OpenDescriptorsOn(log), 0);
  }
  {
    ScopedEnv empty("SSLKEYLOGFILE", "");
    auto settings = server->ToTlsConfig();
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().message(), "empty path");
  }
  {
    ScopedEnv missingDir("SSLKEYLOGFILE", dir_.Path("no/such/dir/keys.log"));
    auto settings = server->ToTlsConfig();
    ASSERT_FALSE(settings);
    EXPECT_TRUE(errors::IsNotExist(settings.error())) << settings.error().message();
  }

  const std::string fresh = dir_.Path("fresh.log");
  ScopedEnv set("SSLKEYLOGFILE", log);
  auto first = server->ToTlsConfig();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(std::filesystem::file_size(log), 0u) << "truncated";
  EXPECT_EQ(OpenDescriptorsOn(log), 1);

  // Building again from the same record closes the earlier file, though its settings live on.
  auto second = server->ToTlsConfig();
  ASSERT_TRUE(second);
  EXPECT_EQ(OpenDescriptorsOn(log), 1);
  second->reset();
  EXPECT_EQ(OpenDescriptorsOn(log), 0) << "closed with its settings";
  first->reset();

  {
    ScopedEnv created("SSLKEYLOGFILE", fresh);
    auto settings = server->ToTlsConfig();
    ASSERT_TRUE(settings);
    struct stat sb {};
    ASSERT_EQ(::stat(fresh.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(OpenDescriptorsOn(fresh), 0);
}

}  // namespace
