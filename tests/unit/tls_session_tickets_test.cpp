// The setting that issues no session tickets, in every encoding of the TLS configuration file:
// with it no session resumes, without it (or set to true) sessions resume as they always did.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/pki.hpp"
#include "support/tls_loopback.hpp"
#include "tls/config.hpp"
#include "tls/settings.hpp"

namespace {

using testpki::TempDir;

// Unlike a suite-wide PKI, this one is a plain member, so each test issues its own certificates
// and writes its own files.
class TlsSessionTickets : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = dir_.Write("server.pem",
                       pki_.serverLeaf.PemWithKey() + pki_.intermediate.Pem() + pki_.root.Pem());
    bundle_ = dir_.Write("client-ca.pem", pki_.root.Pem());
  }

  // The configuration in `encoding` with `setting` as its tickets line (empty: none).
  std::string Write(const std::string& encoding, const std::string& setting) {
    std::string text;
    if (encoding == "json") {
      // The comma comes with the setting, because a trailing comma without one would not be valid
      // JSON.
      text = R"({"cn":"server.test","certs":[{"cert":")" + pair_ + R"("}],"client_ca_certs":[")" +
             bundle_ + "\"]" + (setting.empty() ? "" : "," + setting) + "}";
    } else if (encoding == "yaml") {
      text = "Client CA Certificates:\n  - " + bundle_ + "\n" + setting +
             (setting.empty() ? "" : "\n") +
             "tlscommon:\n  Server Common Name: server.test\n  Certificates:\n    - Certificate: " +
             pair_ + "\n";
    } else if (encoding == "toml") {
      // The setting has to precede the [[Certificates]] header: in TOML, a key after it would
      // belong to that table and not to the top level.
      text = "ServerCN = \"server.test\"\nClientCaCertificates = [\"" + bundle_ + "\"]\n" +
             setting + (setting.empty() ? "" : "\n") + "[[Certificates]]\nCertificate = \"" +
             pair_ + "\"\n";
    } else {
      // Any other encoding name ends up here. The setting is an attribute of the root element, and
      // when empty it leaves just a space before the bracket.
      text = "<serverTls cn=\"server.test\" " + setting + "><certs><cert path=\"" + pair_ +
             "\"/></certs><clientCaCerts><clientCaCert>" + bundle_ +
             "</clientCaCert></clientCaCerts></serverTls>";
    }
    return dir_.Write("tls." + encoding, text);
  }

  // Whether a second connection with the first one's session resumes it.
  bool Resumes(const std::string& path) {
    auto server = tarvex::NewServer(path);
    EXPECT_TRUE(server) << server.error().message();
    if (!server) return false;
    auto settings = (*server)->ToTlsConfig();
    EXPECT_TRUE(settings) << settings.error().message();
    testtls::ClientOptions client;
    client.cert = pki_.clientLeaf;
    // The bundle holds only the root, so the client has to bring the intermediate.
    client.chain = {pki_.intermediate};
    auto first = testtls::Handshake((*settings)->native(), client);
    EXPECT_TRUE(first.serverOk && first.clientOk) << first.serverError << first.clientError;
    // Getting no session to offer counts as not resuming, and is not a failure in itself.
    if (!first.session) return false;
    client.session = first.session;
    // The certificate is still set, so this connection succeeds by a full handshake if the session
    // is not taken. Success alone therefore proves nothing, and the resumed flag decides.
    auto second = testtls::Handshake((*settings)->native(), client);
    EXPECT_TRUE(second.serverOk && second.clientOk) << second.serverError << second.clientError;
    return second.resumed;
  }

  testpki::StandardPki pki_;
  TempDir dir_;
  std::string pair_, bundle_;
};

TEST_F(TlsSessionTickets, OffInEveryEncodingMeansNoSessionResumes) {
  struct Row {
    std::string encoding, off, on;
  };
  for (const Row& r : {
           Row{"json", R"("session_tickets":false)", R"("session_tickets":true)"},
           Row{"yaml", "Session Tickets: false", "Session Tickets: true"},
           Row{"toml", "SessionTickets = false", "SessionTickets = true"},
           Row{"xml", R"(sessionTickets="false")", R"(sessionTickets="true")"},
       }) {
    SCOPED_TRACE(r.encoding);
    auto server = tarvex::NewServer(Write(r.encoding, r.off));
    ASSERT_TRUE(server) << server.error().message();
    // Checks the loaded value apart from its effect: an optional holding false differs from an
    // empty one, which is what a missing setting would leave.
    EXPECT_EQ((*server)->SessionTickets, false);
    EXPECT_FALSE(Resumes(Write(r.encoding, r.off)));
    EXPECT_TRUE(Resumes(Write(r.encoding, r.on)));
    EXPECT_TRUE(Resumes(Write(r.encoding, "")));  // absent: as always
  }
}

// Each value looks like a boolean but is not accepted as one: quoted text in JSON and TOML, and
// the word no in YAML and XML.
TEST_F(TlsSessionTickets, AnythingButABooleanIsRefused) {
  for (const auto& [encoding, setting] : std::vector<std::pair<std::string, std::string>>{
           {"json", R"("session_tickets":"no")"},
           {"yaml", "Session Tickets: no"},
           {"toml", "SessionTickets = \"false\""},
           {"xml", R"(sessionTickets="no")"},
       }) {
    SCOPED_TRACE(encoding);
    auto server = tarvex::NewServer(Write(encoding, setting));
    // Fatal because the error can be read only if loading failed.
    ASSERT_FALSE(server);
    // The encoding's name followed by a colon must appear in the message, so the reader can tell
    // which format's parsing refused the file.
    EXPECT_NE(server.error().message().find(encoding + ": "), std::string::npos)
        << server.error().message();
  }
}

}  // namespace
