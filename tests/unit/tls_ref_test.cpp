// The example configuration files under _ref/ load, all four to the same settings, and make
// working server settings once their placeholder paths name generated files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/pki.hpp"
#include "support/tls_loopback.hpp"
#include "tls/config.hpp"
#include "tls/settings.hpp"

namespace {

using testpki::Cert;
using testpki::CertProfile;
using testpki::Issue;

// Binary mode keeps line endings as they are. A file that can't be opened gives an empty string,
// which the test notices when it looks for the placeholder.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since it would match at every position.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(TlsRefExamples, EveryEncodingLoadsToTheSameWorkingSettings) {
  testpki::StandardPki pki;
  auto rsaProfile = CertProfile::ServerLeaf("tarvex.example.com", {"tarvex.example.com"});
  rsaProfile.keyType = testpki::KeyType::Rsa2048;
  const Cert rsa = Issue(rsaProfile, &pki.intermediate);

  testpki::TempDir dir;
  // The names and their split must match what the examples refer to: one pair with a separate key
  // file, the other with certificate, key and chain together. The keys use two different PEM
  // forms, SEC1 and PKCS#1.
  dir.Write("server.crt", pki.serverLeaf.Pem() + pki.intermediate.Pem());
  dir.Write("server.key", pki.serverLeaf.key().Sec1Pem());
  dir.Write("server-rsa.pem", rsa.Pem() + rsa.key().Pkcs1Pem() + pki.intermediate.Pem());
  dir.Write("ca-chain.pem", pki.root.Pem());
  dir.Write("client-ca.pem", pki.root.Pem() + pki.intermediate.Pem());
  // Both client CAs' CRLs in one file; the intermediate's revokes the other client.
  dir.Write("client-ca.crl",
            testpki::CrlPem(pki.root, {}) +
                testpki::CrlPem(pki.intermediate, {testpki::SerialOf(pki.serverLeaf)}));
  // Both prefixes end in a slash, so only the directory changes and the file names in the examples
  // stay.
  const std::string placeholder = "/etc/tarvex/tls/";
  const std::string real = dir.path().string() + "/";

  std::vector<std::shared_ptr<tarvex::TlsServer>> loaded;
  for (const std::string name : {"tls.json", "tls.yaml", "tls.toml", "tls.xml"}) {
    const std::string example = ReadFile(std::string(TARVEX_SOURCE_DIR) + "/_ref/" + name);
    // Without a placeholder the replacement would do nothing and the example would point at the
    // machine's own files.
    ASSERT_NE(example.find(placeholder), std::string::npos) << name;
    auto server = tarvex::NewServer(dir.Write("copy/" + name, Replace(example, placeholder, real)));
    ASSERT_TRUE(server) << name << ": " << server.error().message();
    loaded.push_back(*server);

    auto settings = (*server)->ToTlsConfig();
    ASSERT_TRUE(settings) << name << ": " << settings.error().message();
    EXPECT_EQ((*settings)->CertificateCount(), 2u) << name;
    EXPECT_EQ((*settings)->ServerName(), "tarvex.example.com") << name;
    testtls::ClientOptions client;
    // The leaf is sent without its chain, so the server has to take the intermediate from the
    // client CA file.
    client.cert = pki.clientLeaf;
    auto r = testtls::Handshake((*settings)->native(), client);
    EXPECT_TRUE(r.serverOk && r.clientOk) << name << ": " << r.serverError << r.clientError;
    client.cert = pki.serverLeaf;  // revoked by the example's CRL file
    auto revoked = testtls::Handshake((*settings)->native(), client);
    EXPECT_FALSE(revoked.serverOk) << name;
  }
  // Comparing each entry with the first is enough to make all four equal. The servers were kept in
  // the list for this, as the comparison needs them side by side.
  for (std::size_t i = 1; i < loaded.size(); ++i) {
    EXPECT_EQ(loaded[i]->ServerCertName, loaded[0]->ServerCertName) << i;
    EXPECT_EQ(loaded[i]->Certs, loaded[0]->Certs) << i;
    EXPECT_EQ(loaded[i]->CACerts, loaded[0]->CACerts) << i;
    EXPECT_EQ(loaded[i]->AuthEnforce, loaded[0]->AuthEnforce) << i;
    EXPECT_EQ(loaded[i]->ClientCaCerts, loaded[0]->ClientCaCerts) << i;
    EXPECT_EQ(loaded[i]->ClientCrls, loaded[0]->ClientCrls) << i;
    EXPECT_EQ(loaded[i]->SessionTickets, std::optional<bool>(false)) << i;
    EXPECT_EQ(loaded[i]->clientCrls.size(), 2u) << i;
  }
}

}  // namespace
