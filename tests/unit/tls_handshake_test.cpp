// Real TLS 1.3 handshakes on loopback between the server settings and a plain OpenSSL client:
// every client-certificate policy, the client-certificate cases that matter, the choice of the
// server certificate, resumption and the key log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "support/pki.hpp"
#include "support/scoped_env.hpp"
#include "support/tls_loopback.hpp"
#include "tls/config.hpp"
#include "tls/errs.hpp"
#include "tls/internal.hpp"
#include "tls/settings.hpp"

namespace {

using tarvex::ServerTlsSettings;
using testenv::ScopedEnv;
using testpki::Cert;
using testpki::CertProfile;
using testpki::Issue;
using testpki::TempDir;
using testtls::ClientOptions;
using testtls::Handshake;
using testtls::HandshakeResult;

// X509_cmp compares certificate contents, not pointers, so one parsed from the wire equals the one
// issued in memory.
bool SameCert(const tarvex::X509Ptr& a, const Cert& b) {
  return X509_cmp(a.get(), b.get()) == 0;
}

// A failed check may come with no recorded error; the fallback text avoids reading an empty
// optional while a failure message is being built.
std::string ErrorText(const HandshakeResult& r) {
  return r.handshakeError ? r.handshakeError->message() : "<none>";
}

// The PKI is made once for the whole suite and shared, so tests may issue from it but must not
// change it. The directory and the two files in it belong to the fixture object, which gtest
// creates anew for each test, so file names can repeat between tests.
class TlsHandshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testpki::StandardPki(); }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    // Leaf, its chain and the root in the pair file: the root pool is never the system's.
    pair_ = dir_.Write("server.pem",
                       pki_->serverLeaf.PemWithKey() + pki_->intermediate.Pem() + pki_->root.Pem());
    rootBundle_ = dir_.Write("client-root.pem", pki_->root.Pem());
  }

  // Settings from a JSON file with these pairs, policy and client CA bundles.
  std::shared_ptr<ServerTlsSettings> Build(std::optional<std::string> policy,
                                           std::vector<std::string> clientCas,
                                           std::vector<std::string> pairs = {}) {
    // An empty list stands for the fixture's own pair, so a configuration with no pair at all
    // cannot be made through this helper.
    if (pairs.empty()) pairs = {pair_};
    // The document is put together by plain concatenation, so paths and policy go in unescaped and
    // must hold no quotes or backslashes. The comma is written before each element but the first,
    // which keeps an empty list valid as [].
    std::string json = R"({"cn":"server.test","certs":[)";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      json += std::string(i ? "," : "") + R"({"cert":")" + pairs[i] + "\"}";
    }
    json += R"(],"client_ca_certs":[)";
    for (std::size_t i = 0; i < clientCas.size(); ++i) {
      json += std::string(i ? "," : "") + "\"" + clientCas[i] + "\"";
    }
    json += "]";
    // With nullopt the key is left out altogether, which is how a test reaches the default policy.
    if (policy) json += R"(,"auth_policy":")" + *policy + "\"";
    json += "}";
    auto server = tarvex::NewServer(dir_.Write("tls.json", json));
    EXPECT_TRUE(server) << server.error().message();
    // Fatal gtest assertions can't be used in a function that returns a value, so a failure is
    // recorded with EXPECT and null goes back to the caller. The early return also keeps the
    // dereference below from running on an error.
    if (!server) return nullptr;
    auto settings = (*server)->ToTlsConfig();
    EXPECT_TRUE(settings) << settings.error().message();
    return settings ? *settings : nullptr;
  }

  // The chain is what the client presents after its leaf, in the order given. Left empty, the
  // client sends the leaf alone and the server has to find any intermediate elsewhere.
  static ClientOptions WithCert(const Cert& leaf, std::vector<Cert> chain = {}) {
    ClientOptions o;
    o.cert = leaf;
    o.chain = std::move(chain);
    return o;
  }

  // Owned by the suite hooks: set before the first test runs and deleted after the last.
  static testpki::StandardPki* pki_;
  TempDir dir_;
  std::string pair_, rootBundle_;
};

testpki::StandardPki* TlsHandshake::pki_ = nullptr;

// Tells apart who refused. NoCert and NoValidCert are the two exact errors of the verification
// hook; TlsLayer is a failed handshake that carries neither of them.
enum class Outcome { Accepted, NoCert, NoValidCert, TlsLayer };

const char* Name(Outcome o) {
  switch (o) {
    case Outcome::Accepted:
      return "accepted";
    case Outcome::NoCert:
      return "refused with ErrNoCert";
    case Outcome::NoValidCert:
      return "refused with ErrNoValidCert";
    case Outcome::TlsLayer:
      return "refused by the TLS layer";
  }
  // Reached only with a value outside the enumerators. Leaving out a default case lets the
  // compiler warn when a new enumerator has no text here.
  return "?";
}

// Checks one handshake against the expected outcome, on both ends.
void Expect(const HandshakeResult& r, Outcome want, const std::string& what) {
  // Failures below are reported at lines of this function, so the trace is what tells the reader
  // which row of a calling table was being checked.
  SCOPED_TRACE(what + ": want " + Name(want));
  switch (want) {
    case Outcome::Accepted:
      EXPECT_TRUE(r.serverOk) << r.serverError << " / " << ErrorText(r);
      EXPECT_TRUE(r.clientOk) << r.clientError;
      EXPECT_EQ(r.version, TLS1_3_VERSION);
      return;
    case Outcome::NoCert:
    case Outcome::NoValidCert:
      EXPECT_FALSE(r.serverOk);
      EXPECT_FALSE(r.clientOk) << "a refused client never gets the acknowledgement";
      // Must be fatal, as the next check dereferences the optional. It leaves only this function;
      // the calling test carries on with its next row.
      ASSERT_TRUE(r.handshakeError) << r.serverError;
      EXPECT_EQ(*r.handshakeError,
                want == Outcome::NoCert ? tarvex::ErrNoCert : tarvex::ErrNoValidCert);
      return;
    case Outcome::TlsLayer:
      EXPECT_FALSE(r.serverOk);
      EXPECT_FALSE(r.clientOk);
      // The TLS layer may refuse without leaving an error here, so a missing one is accepted. One
      // that is present must not be the hook's, or the refusal came from the wrong place.
      if (r.handshakeError) {
        EXPECT_NE(*r.handshakeError, tarvex::ErrNoCert);
        EXPECT_NE(*r.handshakeError, tarvex::ErrNoValidCert);
      }
      return;
  }
}

TEST_F(TlsHandshake, EveryPolicyWithAndWithoutAClientCertificate) {
  const auto& p = *pki_;
  // Each row gives the outcome for no certificate, one from the configured CA and one from an
  // unrelated CA. With RequestClientCert a missing certificate passes the TLS layer and the hook
  // refuses it, while RequireAnyClientCert stops it earlier. The two verifying policies move the
  // unrelated certificate from the hook to the TLS layer. The nullopt row repeats the outcomes of
  // RequireAnyClientCert, which pins the default.
  struct Row {
    std::optional<std::string> policy;
    Outcome none, good, unrelated;
  } rows[] = {
      {"NoClientCert", Outcome::Accepted, Outcome::Accepted, Outcome::Accepted},
      {"RequestClientCert", Outcome::NoCert, Outcome::Accepted, Outcome::NoValidCert},
      {"RequireAnyClientCert", Outcome::TlsLayer, Outcome::Accepted, Outcome::NoValidCert},
      {std::nullopt, Outcome::TlsLayer, Outcome::Accepted, Outcome::NoValidCert},
      {"VerifyClientCertIfGiven", Outcome::NoCert, Outcome::Accepted, Outcome::TlsLayer},
      {"RequireAndVerifyClientCert", Outcome::TlsLayer, Outcome::Accepted, Outcome::TlsLayer},
  };
  for (const auto& row : rows) {
    const std::string policy = row.policy.value_or("<default>");
    auto settings = Build(row.policy, {rootBundle_});
    ASSERT_TRUE(settings) << policy;

    // Default options carry no client certificate, so this is the connection that answers a
    // certificate request with nothing.
    auto none = Handshake(settings->native(), {});
    Expect(none, row.none, policy + ", no certificate");
    if (row.none == Outcome::Accepted) {
      EXPECT_TRUE(none.peerCerts.empty());
    }

    auto good = Handshake(settings->native(), WithCert(p.clientLeaf, {p.intermediate}));
    Expect(good, row.good, policy + ", certificate of the client CA");
    // An empty optional compares unequal to any string, so the default row takes the else branch
    // and must deliver the peer chain.
    if (row.policy == "NoClientCert") {
      EXPECT_TRUE(good.peerCerts.empty()) << "not requested, not sent";
    } else {
      // Fatal because both elements are indexed next. The leaf has to come first, followed by the
      // intermediate the client sent.
      ASSERT_EQ(good.peerCerts.size(), 2u) << policy;
      EXPECT_TRUE(SameCert(good.peerCerts[0], p.clientLeaf));
      EXPECT_TRUE(SameCert(good.peerCerts[1], p.intermediate));
    }

    // Sent without its root, so the server gets nothing but a leaf whose issuer it does not know.
    auto unrelated = Handshake(settings->native(), WithCert(p.clientOfOther));
    Expect(unrelated, row.unrelated, policy + ", certificate of an unrelated CA");
  }
}

TEST_F(TlsHandshake, ClientCertificateCases) {
  const auto& p = *pki_;
  // Holds the client's issuer as well as the root. Under RequireAnyClientCert a client may then
  // send its leaf alone, as the hook completes the chain from the bundle.
  const std::string withIntermediate =
      dir_.Write("client-ca-chain.pem", p.root.Pem() + p.intermediate.Pem());
  // Holds no root. The rows with it expect a refusal although the client's direct issuer is
  // listed, so an intermediate in a bundle does not count as a trust anchor.
  const std::string onlyIntermediate = dir_.Write("client-inter.pem", p.intermediate.Pem());
  // Valid from 48 hours ago until one hour ago: a proper range that is already over, so expiry is
  // the one thing that sets this leaf apart from an ordinary one.
  auto expiredProfile = CertProfile::ClientLeaf("hv01");
  expiredProfile.notBefore = -std::chrono::hours(48);
  expiredProfile.notAfter = -std::chrono::hours(1);
  const Cert expired = Issue(expiredProfile, &p.intermediate);
  // The issuer and the name match the good client's; only the key usage differs.
  // RequireAnyClientCert lets it in, RequireAndVerifyClientCert does not.
  const Cert serverOnly = Issue(CertProfile::ServerLeaf("hv01"), &p.intermediate);
  // A certificate without extended key usage is not limited to any purpose, which is why the
  // strict policy accepts this one and refuses the server-only leaf.
  auto noEkuProfile = CertProfile::ClientLeaf("hv01");
  noEkuProfile.extKeyUsages.clear();
  const Cert noEku = Issue(noEkuProfile, &p.intermediate);

  // Some rows pin what must not help a client. A valid leaf later in the chain does not make up
  // for an expired first one, and a root the client brings along does not become trusted. A chain
  // made only of CAs counts as no certificate, hence NoCert and not NoValidCert.
  struct Case {
    const char* name;
    std::string policy;
    std::vector<std::string> bundles;
    ClientOptions client;
    Outcome want;
  } cases[] = {
      {"intermediate presented, root in the bundle",
       "RequireAnyClientCert",
       {rootBundle_},
       WithCert(p.clientLeaf, {p.intermediate}),
       Outcome::Accepted},
      {"intermediate only in the bundle",
       "RequireAnyClientCert",
       {withIntermediate},
       WithCert(p.clientLeaf),
       Outcome::Accepted},
      // The TLS layer's own check knows only the presented intermediates.
      {"intermediate only in the bundle, verifying policy",
       "RequireAndVerifyClientCert",
       {withIntermediate},
       WithCert(p.clientLeaf),
       Outcome::TlsLayer},
      {"intermediate presented, verifying policy",
       "RequireAndVerifyClientCert",
       {withIntermediate},
       WithCert(p.clientLeaf, {p.intermediate}),
       Outcome::Accepted},
      {"presented self-signed root is ignored",
       "RequireAnyClientCert",
       {rootBundle_},
       WithCert(p.clientOfOther, {p.otherRoot}),
       Outcome::NoValidCert},
      {"CA-only chain",
       "RequireAnyClientCert",
       {rootBundle_},
       WithCert(p.intermediate, {p.root}),
       Outcome::NoCert},
      // The check before the hook accepts this chain; the hook, which relies on that check
      // when it would verify the same chain again, still refuses a CA in the leaf's place.
      {"CA-only chain, verifying policy",
       "RequireAndVerifyClientCert",
       {withIntermediate},
       WithCert(p.intermediate, {p.root}),
       Outcome::NoCert},
      {"first of two leaves expired",
       "RequireAnyClientCert",
       {withIntermediate},
       WithCert(expired, {p.clientLeaf, p.intermediate}),
       Outcome::NoValidCert},
      {"server-auth-only leaf, default policy",
       "RequireAnyClientCert",
       {rootBundle_},
       WithCert(serverOnly, {p.intermediate}),
       Outcome::Accepted},
      {"server-auth-only leaf, strict policy",
       "RequireAndVerifyClientCert",
       {rootBundle_},
       WithCert(serverOnly, {p.intermediate}),
       Outcome::TlsLayer},
      {"no extended key usage, strict policy",
       "RequireAndVerifyClientCert",
       {rootBundle_},
       WithCert(noEku, {p.intermediate}),
       Outcome::Accepted},
      {"bundles with only intermediates",
       "RequireAnyClientCert",
       {onlyIntermediate},
       WithCert(p.clientLeaf, {p.intermediate}),
       Outcome::NoValidCert},
      {"bundles with only intermediates, verifying policy",
       "VerifyClientCertIfGiven",
       {onlyIntermediate},
       WithCert(p.clientLeaf, {p.intermediate}),
       Outcome::TlsLayer},
  };
  // Policy and bundles are fixed when the settings are built, so each case gets its own settings,
  // which also keeps sessions from carrying over between cases.
  for (const auto& c : cases) {
    auto settings = Build(c.policy, c.bundles);
    ASSERT_TRUE(settings) << c.name;
    Expect(Handshake(settings->native(), c.client), c.want, c.name);
  }
}

// The refusal must give its reason in the error text: the full wording for a wrong key usage, and
// at least the common prefix for an unknown issuer.
TEST_F(TlsHandshake, TheVerifyingPoliciesExplainTheirRefusal) {
  const Cert serverOnly = Issue(CertProfile::ServerLeaf("hv01"), &pki_->intermediate);
  auto settings = Build("RequireAndVerifyClientCert", {rootBundle_});
  ASSERT_TRUE(settings);
  auto usage = Handshake(settings->native(), WithCert(serverOnly, {pki_->intermediate}));
  ASSERT_TRUE(usage.handshakeError);
  EXPECT_EQ(usage.handshakeError->message(),
            "tls: failed to verify client certificate: x509: certificate specifies an "
            "incompatible key usage");
  auto unknown = Handshake(settings->native(), WithCert(pki_->clientOfOther));
  ASSERT_TRUE(unknown.handshakeError);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the message is left open.
  EXPECT_EQ(
      unknown.handshakeError->message().rfind("tls: failed to verify client certificate: ", 0), 0u)
      << unknown.handshakeError->message();
}

// No client CA bundle: the hook verifies against the client CA pool the settings name, which is
// then a copy of the root pool; it never lets an unverified client in.
TEST_F(TlsHandshake, WithoutClientCaBundleTheRootPoolDecides) {
  // The empty list is written as an empty array. The pair file contains the root, which therefore
  // ends up deciding about clients too.
  auto settings = Build("RequireAnyClientCert", {});
  ASSERT_TRUE(settings);
  Expect(Handshake(settings->native(), WithCert(pki_->clientLeaf, {pki_->intermediate})),
         Outcome::Accepted, "client of the pair file's root");
  // The client sends its own root along, which must not widen the pool.
  Expect(Handshake(settings->native(), WithCert(pki_->clientOfOther, {pki_->otherRoot})),
         Outcome::NoValidCert, "client of an unrelated CA");

  // The same when the root pool is the system's trust store.
  const std::string leafOnly =
      dir_.Write("leaf-only.pem", pki_->serverLeaf.PemWithKey() + pki_->intermediate.Pem());
  // Set before Build and in scope for both handshakes, so OpenSSL's default trust file is the
  // temporary one whichever step reads it. It holds only the other root, so the two clients swap
  // outcomes compared with the first half.
  ScopedEnv system("SSL_CERT_FILE", dir_.Write("system.pem", pki_->otherRoot.Pem()));
  auto fromSystem = Build("RequireAnyClientCert", {}, {leafOnly});
  ASSERT_TRUE(fromSystem);
  Expect(Handshake(fromSystem->native(), WithCert(pki_->clientOfOther)), Outcome::Accepted,
         "client of a CA in the system store");
  Expect(Handshake(fromSystem->native(), WithCert(pki_->clientLeaf, {pki_->intermediate})),
         Outcome::NoValidCert, "client of a CA outside the system store");
}

TEST_F(TlsHandshake, OnlyTls13IsSpoken) {
  // A policy that asks for no certificate leaves the protocol version as the only reason for the
  // failure below.
  auto settings = Build("NoClientCert", {});
  ASSERT_TRUE(settings);
  ClientOptions tls12;
  // Caps the client one version below the server's, so the two have none in common.
  tls12.maxVersion = TLS1_2_VERSION;
  auto r = Handshake(settings->native(), tls12);
  EXPECT_FALSE(r.serverOk);
  EXPECT_FALSE(r.clientOk);
}

TEST_F(TlsHandshake, PeerCertificateNames) {
  // The DNS names are deliberately not in alphabetical order: the check below expects them as
  // issued, neither sorted nor merged with the common name.
  const Cert named = Issue(CertProfile::ClientLeaf("hv07", {"b.test", "a.test", "hv07.test"}),
                           &pki_->intermediate);
  auto settings = Build(std::nullopt, {rootBundle_});
  ASSERT_TRUE(settings);
  auto r = Handshake(settings->native(), WithCert(named, {pki_->intermediate}));
  ASSERT_TRUE(r.serverOk) << r.serverError;
  ASSERT_FALSE(r.peerCerts.empty());
  // Borrowed from the result, so it is valid only as long as r is.
  X509* leaf = r.peerCerts[0].get();
  EXPECT_EQ(tarvex::SubjectCommonName(leaf), "hv07");
  EXPECT_EQ(tarvex::DnsNames(leaf), (std::vector<std::string>{"b.test", "a.test", "hv07.test"}));
  EXPECT_EQ(tarvex::SubjectCommonName(pki_->intermediate.get()), "Test Intermediate CA");
  EXPECT_TRUE(tarvex::DnsNames(pki_->intermediate.get()).empty());
}

TEST_F(TlsHandshake, ServerCertificateChoiceAndChain) {
  // An Ed25519 key cannot produce an ECDSA signature. That lets the last row rule out the first
  // pair by signature algorithm alone.
  auto edProfile = CertProfile::ServerLeaf("a.test", {"a.test"});
  edProfile.keyType = testpki::KeyType::Ed25519;
  const Cert a = Issue(edProfile, &pki_->intermediate);
  // Issued by the root directly, while the first comes from the intermediate. The second
  // certificate on the wire thus differs between the pairs and shows whether a chain was sent with
  // the wrong leaf.
  const Cert b = Issue(CertProfile::ServerLeaf("b.test", {"b.test", "*.wild.test"}), &pki_->root);
  const std::string pairA = dir_.Write("a.pem", a.PemWithKey() + pki_->intermediate.Pem());
  // Intermediate before the leaf in the file: the leaf still goes first on the wire.
  const std::string pairB = dir_.Write("b.pem", pki_->root.Pem() + b.PemWithKey());
  auto settings = Build("NoClientCert", {}, {pairA, pairB});
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->CertificateCount(), 2u);

  // The first pair is the fallback when no name is sent or none matches. A match moves the choice
  // to the second, as x.wild.test does through *.wild.test. Without a name, a client limited to
  // ECDSA+SHA256 still gets the second, since the first cannot sign for it.
  struct Case {
    const char* name;
    std::string sni, sigalgs;
    const Cert* want;
  } cases[] = {
      {"no server name", "", "", &a},
      {"name of the second", "b.test", "", &b},
      {"wildcard of the second", "x.wild.test", "", &b},
      {"name of neither: the first", "c.test", "", &a},
      {"name of the first", "a.test", "", &a},
      {"only the second can sign", "", "ECDSA+SHA256", &b},
  };
  for (const auto& c : cases) {
    ClientOptions o;
    o.serverName = c.sni;
    o.sigalgs = c.sigalgs;
    auto r = Handshake(settings->native(), o);
    ASSERT_TRUE(r.clientOk) << c.name << ": " << r.clientError << " / " << r.serverError;
    ASSERT_FALSE(r.serverChain.empty()) << c.name;
    EXPECT_TRUE(SameCert(r.serverChain[0], *c.want)) << c.name;
    ASSERT_EQ(r.serverChain.size(), 2u) << c.name;
    // The pointer tells which pair was wanted, and with it the issuer expected after the leaf. For
    // the second pair that is the root, sent because it is in the pair file.
    EXPECT_TRUE(SameCert(r.serverChain[1], c.want == &a ? pki_->intermediate : pki_->root))
        << c.name;
  }
}

TEST_F(TlsHandshake, APairWhoseKeyDoesNotMatchFailsItsHandshakes) {
  // The certificate of one leaf with the private key of another: both parse, but they do not
  // belong together.
  const std::string mismatched =
      dir_.Write("mismatch.pem", pki_->serverLeaf.Pem() + pki_->clientLeaf.key().Pkcs8Pem());
  auto settings = Build("NoClientCert", {}, {mismatched});
  ASSERT_TRUE(settings) << "the key is not checked when loading";
  auto r = Handshake(settings->native(), {});
  EXPECT_FALSE(r.serverOk);
  EXPECT_FALSE(r.clientOk);
  ASSERT_TRUE(r.handshakeError);
  // The number is the pair's position in the configured list, here the first and only one.
  EXPECT_EQ(r.handshakeError->message().rfind("tls: cannot use certificate pair 0", 0), 0u)
      << r.handshakeError->message();
}

TEST_F(TlsHandshake, AResumedSessionKeepsItsClientCertificate) {
  auto settings = Build("RequireAnyClientCert", {rootBundle_});
  ASSERT_TRUE(settings);
  auto first = Handshake(settings->native(), WithCert(pki_->clientLeaf, {pki_->intermediate}));
  ASSERT_TRUE(first.clientOk) << first.clientError << " / " << first.serverError;
  ASSERT_TRUE(first.session);
  EXPECT_FALSE(first.resumed);

  // Resuming sends no certificate; the session still carries the one accepted before.
  ClientOptions resume;
  // No certificate is set on these options, so a peer certificate seen afterwards can only come
  // from the session.
  resume.session = first.session;
  auto second = Handshake(settings->native(), resume);
  ASSERT_TRUE(second.serverOk) << second.serverError << " / " << ErrorText(second);
  EXPECT_TRUE(second.resumed);
  ASSERT_FALSE(second.peerCerts.empty());
  EXPECT_TRUE(SameCert(second.peerCerts[0], pki_->clientLeaf));

  // New settings (a reload) do not resume the old session: a full handshake, which needs a
  // certificate again.
  auto reloaded = Build("RequireAnyClientCert", {rootBundle_});
  auto third = Handshake(reloaded->native(), resume);
  EXPECT_FALSE(third.resumed);
  EXPECT_FALSE(third.serverOk);
}

// Tickets name sessions the server keeps: every connection leaves the session its ticket names
// in a cache of bounded size.
TEST_F(TlsHandshake, TicketsNameSessionsInABoundedServerCache) {
  auto settings = Build("RequireAnyClientCert", {rootBundle_});
  ASSERT_TRUE(settings);
  SSL_CTX* ctx = settings->native();
  EXPECT_EQ(SSL_CTX_sess_get_cache_size(ctx), tarvex::detail::kSessionCacheSize);
  HandshakeResult first;
  // None of these clients offers a session, so each connection is a full handshake and adds one
  // entry: three connections, three sessions. The first is kept for resuming later.
  for (int i = 0; i < 3; ++i) {
    auto r = Handshake(ctx, WithCert(pki_->clientLeaf, {pki_->intermediate}));
    ASSERT_TRUE(r.clientOk) << r.clientError << " / " << r.serverError;
    ASSERT_TRUE(r.session);
    if (i == 0) first = r;
  }
  EXPECT_EQ(SSL_CTX_sess_number(ctx), 3);

  ClientOptions resume;
  // The oldest of the three is offered, which shows that the later connections did not push it out
  // of the cache.
  resume.session = first.session;
  auto again = Handshake(ctx, resume);
  ASSERT_TRUE(again.serverOk) << again.serverError;
  EXPECT_TRUE(again.resumed);
  ASSERT_FALSE(again.peerCerts.empty());
  EXPECT_TRUE(SameCert(again.peerCerts[0], pki_->clientLeaf));
  // The resumed connection got a ticket of its own, for a copy of the session.
  EXPECT_EQ(SSL_CTX_sess_number(ctx), 4);
}

TEST_F(TlsHandshake, SettingsAreSharedBetweenConcurrentHandshakes) {
  auto settings = Build("RequireAndVerifyClientCert", {rootBundle_});
  ASSERT_TRUE(settings);
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<HandshakeResult> results(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those objects go away.
    threads.emplace_back([&, i] {
      results[i] = i % 2 == 0 ? Handshake(settings->native(),
                                          WithCert(pki_->clientLeaf, {pki_->intermediate}))
                              : Handshake(settings->native(), WithCert(pki_->clientOfOther));
    });
  }
  // The results are read only after this, when no thread writes to them any more. Handshakes 0, 2
  // and 4 must succeed and 1, 3 and 5 fail, so neither kind may affect the other.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    Expect(results[i], i % 2 == 0 ? Outcome::Accepted : Outcome::TlsLayer,
           "handshake " + std::to_string(i));
  }
}

TEST_F(TlsHandshake, KeyLogLinesAfterAHandshake) {
  const std::string log = dir_.Path("keys.log");
  // In place before the settings are built and until the test ends, so the variable is seen at
  // whichever of the two steps reads it.
  ScopedEnv keylog("SSLKEYLOGFILE", log);
  auto settings = Build(std::nullopt, {rootBundle_});
  ASSERT_TRUE(settings);
  auto r = Handshake(settings->native(), WithCert(pki_->clientLeaf, {pki_->intermediate}));
  ASSERT_TRUE(r.serverOk) << r.serverError;

  // Read while the settings are still alive, so the lines must have reached the file by the end of
  // the handshake and not just at teardown.
  std::ifstream in(log);
  std::string line;
  std::set<std::string> labels;
  // A label, the 32-byte client random as 64 hex digits, then a secret of 32 to 64 bytes. The
  // secret's length follows the cipher suite's hash: 64 digits for SHA-256, 96 for SHA-384.
  const std::regex nss("^([A-Z_0-9]+) [0-9a-f]{64} [0-9a-f]{64,128}$");
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, nss)) << line;
    labels.insert(m[1]);
  }
  // A set hides repeated labels, so the line count after it is needed too: five labels in five
  // lines means each was written once.
  EXPECT_EQ(labels, (std::set<std::string>{
                        "CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                        "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET"}));
  EXPECT_EQ(lines, 5) << "one handshake, five whole lines";
}

}  // namespace
