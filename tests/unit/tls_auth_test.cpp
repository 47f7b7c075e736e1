// The client-certificate hook on its own: which presented chains it accepts against which client
// CA bundles, and with which error it refuses the others.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/pki.hpp"
#include "tls/config.hpp"
#include "tls/errs.hpp"

namespace {

using tarvex::ExtKeyUsage;
using tarvex::TlsServer;
using testpki::Cert;
using testpki::CertProfile;
using testpki::Issue;

// NoCert means that no leaf was presented at all, which includes a list made up of CA certificates
// only. NoValidCert means that a leaf was there but did not verify.
enum class Want { Accepted, NoCert, NoValidCert };

const char* Name(Want w) {
  switch (w) {
    case Want::Accepted:
      return "accepted";
    case Want::NoCert:
      return "ErrNoCert";
    case Want::NoValidCert:
      return "ErrNoValidCert";
  }
  return "?";
}

tarvex::CertPool Pool(const std::vector<const Cert*>& certs) {
  tarvex::CertPool pool;
  for (const Cert* c : certs) pool.push_back(tarvex::ShareX509(c->get()));
  return pool;
}

// A record as NewServer leaves it for the given client CA bundle contents.
TlsServer WithBundles(const std::vector<const Cert*>& roots,
                      const std::vector<const Cert*>& intermediates) {
  TlsServer s;
  s.clientRoots = Pool(roots);
  s.clientIntermediates = Pool(intermediates);
  // The fields are filled by position, and the intermediates come before the roots here, the
  // reverse of this function's parameters. A leaf needs just one of the four usages listed.
  s.clientAuthOpts = {
      "",
      s.clientIntermediates,
      s.clientRoots,
      {ExtKeyUsage::ClientAuth, ExtKeyUsage::ServerAuth, ExtKeyUsage::MicrosoftServerGatedCrypto,
       ExtKeyUsage::NetscapeServerGatedCrypto},
      {}};
  return s;
}

// The hook is handed raw DER strings, so each case runs through certificate parsing as well as
// verification. The order is kept, because it decides which leaf is judged.
std::vector<std::string> Der(const std::vector<const Cert*>& certs) {
  std::vector<std::string> out;
  for (const Cert* c : certs) out.push_back(c->Der());
  return out;
}

// A Status is true on success, so error() is read only after that check. An error other than the
// two known ones is recorded as a test failure on the spot, and the value returned after it is a
// mere filler.
Want Outcome(const errors::Status& st) {
  if (st) return Want::Accepted;
  if (st.error() == tarvex::ErrNoCert) return Want::NoCert;
  if (st.error() == tarvex::ErrNoValidCert) return Want::NoValidCert;
  ADD_FAILURE() << "unexpected error: " << st.error().message();
  return Want::Accepted;
}

// Replaces whatever usages the leaf profile came with. An empty list gives a certificate without
// any extended key usage.
CertProfile Client(std::string cn, std::vector<std::string> ekus,
                   std::vector<std::string> dns = {}) {
  CertProfile s = CertProfile::ClientLeaf(std::move(cn), std::move(dns));
  s.extKeyUsages = std::move(ekus);
  return s;
}

class TlsAuth : public ::testing::Test {
 protected:
  // One PKI serves the whole suite and is only read by the tests. Certificates a test needs beyond
  // it are issued locally, with the shared ones as issuers.
  static void SetUpTestSuite() { pki_ = new testpki::StandardPki(); }
  static void TearDownTestSuite() { delete pki_; }
  static testpki::StandardPki* pki_;
};

testpki::StandardPki* TlsAuth::pki_ = nullptr;

TEST_F(TlsAuth, PresentedChainsAgainstClientCaBundles) {
  const auto& p = *pki_;
  auto expired = Client("hv01", {"clientAuth"});
  // The offsets are relative: this window ran from 48 to 24 hours ago, and the next one opens in
  // 24 hours. A full day of distance from the present keeps clock differences from mattering.
  expired.notBefore = -std::chrono::hours(48);
  expired.notAfter = -std::chrono::hours(24);
  auto future = Client("hv01", {"clientAuth"});
  future.notBefore = std::chrono::hours(24);
  future.notAfter = std::chrono::hours(48);
  // These variants hang off the same intermediate as the accepted clientLeaf, so a refusal can
  // only come from the one property that was changed.
  const Cert expiredLeaf = Issue(expired, &p.intermediate);
  const Cert futureLeaf = Issue(future, &p.intermediate);
  const Cert serverOnly = Issue(Client("hv01", {"serverAuth"}), &p.intermediate);
  const Cert noEku = Issue(Client("hv01", {}), &p.intermediate);
  const Cert codeSigning = Issue(Client("hv01", {"codeSigning"}), &p.intermediate);
  const Cert msSgc = Issue(Client("hv01", {"msSGC"}), &p.intermediate);
  const Cert nsSgc = Issue(Client("hv01", {"nsSGC"}), &p.intermediate);
  const Cert anyEku = Issue(Client("hv01", {"anyExtendedKeyUsage"}), &p.intermediate);
  const Cert anyName =
      Issue(Client("not-a-hypervisor", {"clientAuth"}, {"whatever.example"}), &p.intermediate);
  // The signature is genuine, but clientLeaf is not a CA and so may not issue anything.
  const Cert leafOfLeaf = Issue(Client("hv01", {"clientAuth"}), &p.clientLeaf);
  // Same issuer name as the intermediate, different key: the signature does not verify.
  const Cert impostorCa = Issue(CertProfile::Intermediate("Test Intermediate CA"), &p.otherRoot);
  const Cert forged = Issue(Client("hv01", {"clientAuth"}), &impostorCa);

  // The first two lists are the server's own bundles, the third is what the peer sends. The first
  // leaf presented decides: clientLeaf followed by expiredLeaf is accepted, the reverse order is
  // refused. Presented CA certificates can help to build a path but never add trust, so a foreign
  // leaf that brings its own root is still refused.
  struct Case {
    const char* name;
    std::vector<const Cert*> roots, intermediates, presented;
    Want want;
  } cases[] = {
      {"intermediate presented, root in the bundle",
       {&p.root},
       {},
       {&p.clientLeaf, &p.intermediate},
       Want::Accepted},
      {"leaf only, intermediate in the bundle",
       {&p.root},
       {&p.intermediate},
       {&p.clientLeaf},
       Want::Accepted},
      {"leaf only, intermediate nowhere", {&p.root}, {}, {&p.clientLeaf}, Want::NoValidCert},
      {"leaf issued directly by the root", {&p.root}, {}, {&p.clientOfRoot}, Want::Accepted},
      {"presented self-signed root is ignored",
       {&p.root},
       {},
       {&p.clientOfOther, &p.otherRoot},
       Want::NoValidCert},
      {"only CA certificates",
       {&p.root},
       {&p.intermediate},
       {&p.intermediate, &p.root},
       Want::NoCert},
      {"a root as leaf", {&p.root}, {}, {&p.root}, Want::NoCert},
      {"nothing presented", {&p.root}, {&p.intermediate}, {}, Want::NoCert},
      {"first of two leaves expired",
       {&p.root},
       {&p.intermediate},
       {&expiredLeaf, &p.clientLeaf},
       Want::NoValidCert},
      {"second of two leaves expired",
       {&p.root},
       {&p.intermediate},
       {&p.clientLeaf, &expiredLeaf},
       Want::Accepted},
      {"not yet valid", {&p.root}, {&p.intermediate}, {&futureLeaf}, Want::NoValidCert},
      {"server authentication only", {&p.root}, {&p.intermediate}, {&serverOnly}, Want::Accepted},
      {"no extended key usage", {&p.root}, {&p.intermediate}, {&noEku}, Want::Accepted},
      {"any extended key usage", {&p.root}, {&p.intermediate}, {&anyEku}, Want::Accepted},
      {"Microsoft server gated crypto", {&p.root}, {&p.intermediate}, {&msSgc}, Want::Accepted},
      {"Netscape server gated crypto", {&p.root}, {&p.intermediate}, {&nsSgc}, Want::Accepted},
      {"code signing only", {&p.root}, {&p.intermediate}, {&codeSigning}, Want::NoValidCert},
      {"names play no part", {&p.root}, {&p.intermediate}, {&anyName}, Want::Accepted},
      {"bundles with only intermediates",
       {},
       {&p.intermediate},
       {&p.clientLeaf, &p.intermediate},
       Want::NoValidCert},
      {"unrelated CA", {&p.root}, {&p.intermediate}, {&p.clientOfOther}, Want::NoValidCert},
      {"issued by a leaf",
       {&p.root},
       {&p.intermediate},
       {&leafOfLeaf, &p.clientLeaf},
       Want::NoValidCert},
      {"issuer name matches, signature does not",
       {&p.root},
       {&p.intermediate},
       {&forged},
       Want::NoValidCert},
  };
  for (const auto& c : cases) {
    // A new record for each case keeps one case's pools from leaking into the next.
    TlsServer s = WithBundles(c.roots, c.intermediates);
    EXPECT_EQ(Outcome(s.authClientFunc(Der(c.presented))), c.want)
        << c.name << ": want " << Name(c.want);
  }
}

// Both lists are reduced to the first occurrence of each certificate and then compared in order.
// So inter, root, interAgain shrinks to inter, root and equals it, while root, inter does not.
// Certificates are matched by content, not by object address.
TEST_F(TlsAuth, SameDistinctCertificatesCountsEachOnceInFirstPlace) {
  const auto& p = *pki_;
  const tarvex::X509Ptr inter = tarvex::ShareX509(p.intermediate.get());
  const tarvex::X509Ptr root = tarvex::ShareX509(p.root.get());
  // The same certificate decoded again: another object with equal contents.
  const tarvex::X509Ptr interAgain = tarvex::ParseCertificate(p.intermediate.Der()).value();
  struct Case {
    const char* name;
    tarvex::CertPool a, b;
    bool same;
  } cases[] = {
      {"both empty", {}, {}, true},
      {"one empty", {inter}, {}, false},
      {"duplicates count once", {inter, inter}, {inter}, true},
      {"equal contents, another object", {inter}, {interAgain}, true},
      {"order matters", {inter, root}, {root, inter}, false},
      {"first place counts", {inter, root, interAgain}, {inter, root}, true},
      {"different certificates", {inter}, {root}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvex::SameDistinctCertificates(c.a, c.b), c.same) << c.name;
  }
}

TEST_F(TlsAuth, ConstraintsOfTheCaCertificates) {
  // An absent path length sets no limit, and empty lists add no usage or name constraint, so each
  // CA below carries only the restriction its test case is about.
  auto ca = [](std::string cn, std::optional<int> pathLen, std::vector<std::string> ekus,
               std::vector<std::string> permitted = {}, std::vector<std::string> excluded = {}) {
    CertProfile s = CertProfile::Intermediate(std::move(cn), pathLen);
    s.extKeyUsages = std::move(ekus);
    s.permittedDns = std::move(permitted);
    s.excludedDns = std::move(excluded);
    return s;
  };
  // Issued without an issuer, so it acts as a root although its profile is that of an
  // intermediate. Path length 0 allows no further CA below it, and the chain of leaf, underLen0
  // and rootLen0 has one, hence the refusal. With rootLen1 the same shape has one where one is
  // allowed.
  const Cert rootLen0 = Issue(ca("Root pathlen 0", 0, {}));
  const Cert underLen0 = Issue(ca("Under pathlen 0", std::nullopt, {}), &rootLen0);
  const Cert rootLen1 = Issue(ca("Root pathlen 1", 1, {}));
  const Cert underLen1 = Issue(ca("Under pathlen 1", std::nullopt, {}), &rootLen1);
  const Cert root = Issue(ca("Constraining Root", std::nullopt, {}));
  // Usages must hold along the whole chain. A leaf with clientAuth alone shares nothing with this
  // CA, but one with serverAuth and clientAuth shares serverAuth, which the hook accepts as well.
  const Cert serverCa = Issue(ca("Server-only CA", std::nullopt, {"serverAuth"}), &root);
  const Cert anyCa = Issue(ca("Any-usage CA", std::nullopt, {"anyExtendedKeyUsage"}), &root);
  // A name needs to be inside the permitted tree and outside the excluded one. hv.allowed.test
  // passes, hv.other.test is in neither tree, and x.bad.allowed.test is in both, where the
  // exclusion wins.
  const Cert namedCa =
      Issue(ca("Named CA", std::nullopt, {}, {"allowed.test"}, {"bad.allowed.test"}), &root);

  // The leaf is kept as a profile and issued inside the loop, since it must be signed by the
  // issuer of its own case.
  struct Case {
    const char* name;
    const Cert* root;
    const Cert* issuer;
    CertProfile leaf;
    Want want;
  } cases[] = {
      {"path length 0 refuses an intermediate", &rootLen0, &underLen0, Client("hv", {"clientAuth"}),
       Want::NoValidCert},
      {"path length 1 allows one", &rootLen1, &underLen1, Client("hv", {"clientAuth"}),
       Want::Accepted},
      {"no usage common to the chain", &root, &serverCa, Client("hv", {"clientAuth"}),
       Want::NoValidCert},
      {"a usage common to the chain", &root, &serverCa, Client("hv", {"serverAuth", "clientAuth"}),
       Want::Accepted},
      {"any usage on the CA", &root, &anyCa, Client("hv", {"clientAuth"}), Want::Accepted},
      {"permitted name", &root, &namedCa, Client("hv", {"clientAuth"}, {"hv.allowed.test"}),
       Want::Accepted},
      {"name outside the permitted tree", &root, &namedCa,
       Client("hv", {"clientAuth"}, {"hv.other.test"}), Want::NoValidCert},
      {"excluded name", &root, &namedCa, Client("hv", {"clientAuth"}, {"x.bad.allowed.test"}),
       Want::NoValidCert},
  };
  for (const auto& c : cases) {
    const Cert leaf = Issue(c.leaf, c.issuer);
    // The bundle holds only the root, so the issuing CA reaches the hook through the presented
    // chain, and its constraints have to be honoured there.
    TlsServer s = WithBundles({c.root}, {});
    EXPECT_EQ(Outcome(s.authClientFunc(Der({&leaf, c.issuer}))), c.want)
        << c.name << ": want " << Name(c.want);
  }
}

TEST_F(TlsAuth, PresentedGarbageIsTheParsersError) {
  // This leaf alone would be accepted with the bundles used below, so each refusal stems from the
  // damage done to the data. Everything presented must parse: a good leaf in front does not excuse
  // garbage behind it.
  const std::string good = pki_->clientLeaf.Der();
  struct Case {
    const char* name;
    std::vector<std::string> presented;
  } cases[] = {
      {"garbage leaf", {"garbage"}},
      {"truncated leaf", {good.substr(0, good.size() - 10)}},
      {"empty leaf", {""}},
      {"garbage after a good leaf", {good, "\x30\x03\x02\x01\x01"}},
      {"bytes after the certificate", {good + "x"}},
  };
  TlsServer s = WithBundles({&pki_->root}, {&pki_->intermediate});
  for (const auto& c : cases) {
    auto st = s.authClientFunc(c.presented);
    // Has to stop the test on success, because error() may only be read from a failed Status.
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error(), tarvex::ErrNoCert) << c.name;
    EXPECT_NE(st.error(), tarvex::ErrNoValidCert) << c.name;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the message has this prefix.
    EXPECT_EQ(st.error().message().rfind("x509: ", 0), 0u)
        << c.name << ": " << st.error().message();
  }
}

TEST_F(TlsAuth, WithoutClientCaBundlesTheRecordAcceptsNobody) {
  TlsServer s;  // no bundle: no pools, as NewServer leaves it
  // Gives the options a usage to look for, so that the refusal below comes from the missing roots.
  // With nothing presented the answer is still NoCert: the absence of a leaf is reported ahead of
  // the absence of trust.
  s.clientAuthOpts.KeyUsages = {ExtKeyUsage::ClientAuth};
  EXPECT_EQ(Outcome(s.authClientFunc(Der({&pki_->clientLeaf, &pki_->intermediate}))),
            Want::NoValidCert);
  EXPECT_EQ(Outcome(s.authClientFunc({})), Want::NoCert);
}

TEST_F(TlsAuth, SharedPoolsStayUnchangedUnderConcurrentCalls) {
  // Its intermediate pool exists but is empty, while absent, further down, has no pool at all. In
  // both, the path to the root can be completed only by the presented intermediate, which each
  // call must add to a pool of its own. Adding it to the shared one would be a data race and would
  // leave it there for later callers.
  const TlsServer s = WithBundles({&pki_->root}, {});
  const TlsServer none = WithBundles({&pki_->root}, {});
  TlsServer absent = none;
  absent.clientAuthOpts.Intermediates.reset();
  const auto presented = Der({&pki_->clientLeaf, &pki_->intermediate});
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // Counts a round only if both records accept, so 4 threads of 25 rounds must reach exactly
        // 100.
        if (s.authClientFunc(presented) && absent.authClientFunc(presented)) ++accepted;
      }
    });
  }
  // The threads capture these locals by reference, so they have to be joined before the counter
  // and pools are checked and before the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 100);
  EXPECT_TRUE(s.clientAuthOpts.Intermediates->empty());
  EXPECT_FALSE(absent.clientAuthOpts.Intermediates.has_value());
  // Without the presented intermediate the shared pool knows no path.
  EXPECT_EQ(Outcome(s.authClientFunc(Der({&pki_->clientLeaf}))), Want::NoValidCert);
}

}  // namespace
