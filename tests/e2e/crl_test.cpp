// Client certificate revocation end to end: the real binary with CRLs made by the openssl tool,
// clients written by no one here (openssl s_client) and by the test agent, a CRL rolled out by a
// reload of the running process, and CRL files that stop the start-up.
#include "tls/crl.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "agent.hpp"
#include "process.hpp"
#include "service_fixture.hpp"
#include "support/free_port.hpp"
#include "support/openssl_ca.hpp"
#include "support/pki.hpp"
#include "support/promtool.hpp"

using namespace std::chrono_literals;

namespace {

std::string Document(const std::string& hvName) {
  return R"({"version":"1","hv":{"name":")" + hvName + R"(","fqdn":")" + hvName +
         R"(.example.org","version":7,"type":"libvirt"},"vms":{"web01":{"name":"web01","uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","id":11}}})";
}

// The value of one series in a scrape; -1 when it is not there.
double Sample(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

double NextUpdateOf(const std::string& crlFile) {
  auto crls = tarvex::ParseCrlPem(testpki::RunOrDie("cat '" + crlFile + "'"), crlFile);
  return crls && !crls->empty() ? static_cast<double>(*tarvex::NextUpdate(crls->front().get()))
                                : -2;
}

class Revocation : public e2e::ServiceFixture {
 protected:
  void UseCrls(const testpki::CrlPki& pki, const std::vector<std::string>& crls) {
    std::string list;
    for (const auto& c : crls) list += "  - \"" + c + "\"\n";
    cfg_ = dir_.Write("tls.yaml",
                      "Authentication Enforcement Policy: RequireAnyClientCert\n"
                      "Client CA Certificates:\n  - \"" +
                          pki.clientCaBundle + "\"\nClient CRLs:\n" + list +
                          "tlscommon:\n  Certificates:\n    - Certificate: \"" +
                          pki.server.certPath + "\"\n      Key: \"" + pki.server.keyPath + "\"\n");
    caFile_ = pki.root.certPath();
  }

  // One connection by openssl s_client that sends a document for `hv` and waits for the
  // service to close; its whole output.
  std::string SClient(const testpki::CliLeaf& leaf, const std::string& hv,
                      const std::string& sessionArgs = "") {
    const std::string frame = dir_.Write("frame-" + hv + ".bin", e2e::Frame(Document(hv)));
    std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port_) +
                      " -servername server.test -verify_return_error -CAfile '" + caFile_ +
                      "' -cert '" + leaf.certPath + "' -key '" + leaf.keyPath + "' " +
                      (leaf.issuerPath.empty() ? "" : "-cert_chain '" + leaf.issuerPath + "' ") +
                      "-ign_eof " + sessionArgs + " < '" + frame + "' 2>&1";
    return e2e::Run({{"/bin/sh", "-c", cmd}, {}, {}, 30}).out;
  }

  e2e::AgentResult AgentAs(const testpki::CliLeaf& leaf, const std::string& hv) {
    e2e::AgentOptions o;
    o.port = port_;
    o.certFile = leaf.chainPath;
    o.keyFile = leaf.keyPath;
    o.caFile = caFile_;
    o.writes = {e2e::Frame(Document(hv))};
    return e2e::RunAgent(o);
  }
};

// openssl s_client with a revoked certificate sees the "certificate revoked" alert and the
// service logs the refusal with the certificate's subject and serial; good clients go on.
TEST_F(Revocation, RefusesARevokedClientOfAnyMakeAndLogsWhichOne) {
  testpki::CrlPki pki(dir_);
  UseCrls(pki, {pki.rootCrl, pki.intermediateCrl, pki.revokedIntermediateCrl});
  StartService();

  const std::string out = SClient(pki.revoked, "hv-revoked");
  EXPECT_NE(out.find("alert certificate revoked"), std::string::npos) << out;
  const std::string serial = tarvex::SerialText(pki.revoked.cert.get());
  ASSERT_TRUE(proc_->WaitForOutput(
      "': its client certificate is revoked (subject 'CN=hv-revoked', serial " + serial + ").",
      10s))
      << proc_->Out();

  const std::string orphan = SClient(pki.underRevoked, "hv-orphan");
  EXPECT_NE(orphan.find("alert certificate revoked"), std::string::npos) << orphan;
  ASSERT_TRUE(proc_->WaitForOutput(
      "': a CA certificate of its chain is revoked (subject 'CN=CRL Revoked Intermediate', "
      "serial " +
          tarvex::SerialText(pki.revokedIntermediate.cert().get()) + ").",
      10s))
      << proc_->Out();

  auto good = AgentAs(pki.good, "hv-good");
  ASSERT_TRUE(good.handshake) << good.error;
  EXPECT_EQ(good.ack, 0x00) << good.error;
  const std::string goodOut = SClient(pki.ofRoot, "hv-root");
  EXPECT_EQ(goodOut.find("alert"), std::string::npos) << goodOut;

  auto o = StopWith(SIGTERM);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  // A refused handshake is logged once, in the revocation's own words.
  EXPECT_EQ(o.out.find("client's chain is revoked"), std::string::npos) << o.out;
}

// A CRL written into the configured file reaches the running process at the next SIGHUP; the
// revoked client cannot slip through by resuming a session it got before.
TEST_F(Revocation, AReloadRollsOutANewCrlAndOldSessionsDoNotResume) {
  testpki::OpensslCa ca(dir_, "Rollout CA");
  testpki::CliLeaf server = ca.IssueLeaf("server", true);
  testpki::CliLeaf client = ca.IssueLeaf("hv-rollout");
  const std::string crl = ca.GenCrl("crl.pem");
  cfg_ = dir_.Write("tls.toml", "ClientCaCertificates = [\"" + ca.certPath() +
                                    "\"]\nClientCrls = [\"" + crl +
                                    "\"]\n[[Certificates]]\nCertificate = \"" + server.certPath +
                                    "\"\nKey = \"" + server.keyPath + "\"\n");
  caFile_ = ca.certPath();
  StartService();
  const int pid = proc_->pid();

  const std::string session = dir_.Path("session.pem");
  const std::string first = SClient(client, "hv-rollout", "-sess_out '" + session + "'");
  ASSERT_NE(first.find("New, TLSv1.3"), std::string::npos) << first;
  // The session resumes for real while the settings it came from are in use.
  const std::string resumed = SClient(client, "hv-rollout", "-sess_in '" + session + "'");
  EXPECT_NE(resumed.find("Reused, TLSv1.3"), std::string::npos) << resumed;

  ca.Revoke(client.certPath);
  ca.GenCrl("crl.pem");
  proc_->Signal(SIGHUP);
  ASSERT_TRUE(proc_->WaitForOutput("cmd.tarvex.Server.reload: Finished reloading server.", 15s))
      << proc_->Out();
  WaitAccepting("127.0.0.1", port_);

  const std::string after = SClient(client, "hv-rollout", "-sess_in '" + session + "'");
  EXPECT_EQ(after.find("Reused"), std::string::npos) << after;
  EXPECT_NE(after.find("alert certificate revoked"), std::string::npos) << after;
  EXPECT_TRUE(proc_->WaitForOutput(
      "(subject 'CN=hv-rollout', serial " + tarvex::SerialText(client.cert.get()) + ").", 10s))
      << proc_->Out();
  EXPECT_EQ(proc_->pid(), pid);
  auto o = StopWith(SIGTERM);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
}

// A CRL whose next update has passed: a warning when it is loaded, and its CA's clients are
// refused with a line that says so; the clients of CAs with a current CRL still pass.
TEST_F(Revocation, AnExpiredCrlRefusesItsCaAndSaysSo) {
  testpki::CrlPki pki(dir_);
  UseCrls(pki, {pki.rootCrl, pki.expiredIntermediateCrl, pki.revokedIntermediateCrl});
  StartService();
  EXPECT_TRUE(proc_->WaitForOutput(
      "[WARNING] cmd.tarvex.Server.prep: The CRL of 'CN=CRL Test Intermediate' in '" +
          pki.expiredIntermediateCrl +
          "' has expired (next update 2020-01-02 00:00:00 +0000 UTC); its clients are refused "
          "until a current one is loaded.",
      1s))
      << proc_->Out();

  for (int i = 0; i < 3; ++i) {
    auto r = AgentAs(pki.good, "hv-good");
    EXPECT_FALSE(r.ack) << r.error;
  }
  auto root = AgentAs(pki.ofRoot, "hv-root");
  EXPECT_EQ(root.ack, 0x00) << root.error;

  auto o = StopWith(SIGTERM);
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  const std::string line =
      "[ERROR] cmd.tarvex.Server.handler: The CRL of 'CN=CRL Test Intermediate' has expired (next "
      "update 2020-01-02 00:00:00 +0000 UTC); refusing its clients. Connections refused for it "
      "since the last such line: 1, the latest 'tcp://127.0.0.1:";
  const auto at = o.out.find(line);
  ASSERT_NE(at, std::string::npos) << o.out;
  // Within the minute the other two refusals are written at Debug only.
  EXPECT_EQ(o.out.find("has expired (next update", at + line.size()), std::string::npos) << o.out;
  std::size_t debug = 0;
  for (auto p = o.out.find("Refused connection 'tcp://"); p != std::string::npos;
       p = o.out.find("Refused connection 'tcp://", p + 1)) {
    ++debug;
  }
  EXPECT_EQ(debug, 2u) << o.out;
}

// The expiry gauges: every server certificate, client CA and CRL with the UNIX time it falls
// due, in a scrape promtool accepts; a reload with a new CRL moves its gauge.
TEST_F(Revocation, ExpiryGaugesShowWhatFallsDueAndFollowAReload) {
  testpki::CrlPki pki(dir_);
  UseCrls(pki, {pki.rootCrl, pki.intermediateCrl, pki.revokedIntermediateCrl});
  const int metricsPort = testsupport::FreePort();
  StartService({"--metrics=tcp://127.0.0.1:" + std::to_string(metricsPort)});

  auto certSeries = [](const char* metric, const testpki::Cert& c) {
    return std::string(metric) + "{subject=\"" + tarvex::NameText(X509_get_subject_name(c.get())) +
           "\",serial=\"" + tarvex::SerialText(c.get()) + "\"}";
  };
  auto crlSeries = [](const std::string& issuer, const std::string& file) {
    return "tarvex_tls_client_crl_next_update_timestamp_seconds{issuer=\"" + issuer + "\",file=\"" +
           file + "\"}";
  };
  std::string text = e2e::HttpGet(metricsPort, "/metrics").second;
  EXPECT_EQ(Sample(text, certSeries("tarvex_tls_server_certificate_expiry_timestamp_seconds",
                                    pki.server.cert)),
            static_cast<double>(*tarvex::NotAfter(pki.server.cert.get())))
      << text;
  for (const auto* ca : {&pki.root, &pki.intermediate, &pki.revokedIntermediate}) {
    EXPECT_EQ(Sample(text, certSeries("tarvex_tls_client_ca_expiry_timestamp_seconds", ca->cert())),
              static_cast<double>(*tarvex::NotAfter(ca->cert().get())))
        << text;
  }
  const std::string intSeries = crlSeries("CN=CRL Test Intermediate", pki.intermediateCrl);
  EXPECT_EQ(Sample(text, crlSeries("CN=CRL Test Root", pki.rootCrl)), NextUpdateOf(pki.rootCrl))
      << text;
  EXPECT_EQ(Sample(text, intSeries), NextUpdateOf(pki.intermediateCrl)) << text;
  if (const auto lint = testsupport::PromtoolCheckMetrics(text)) {
    EXPECT_EQ(lint->status, 0) << lint->output;
  }

  // The intermediate's CRL replaced by the expired one: after the reload its gauge says 2020.
  testpki::RunOrDie("cp '" + pki.expiredIntermediateCrl + "' '" + pki.intermediateCrl + "'");
  proc_->Signal(SIGHUP);
  ASSERT_TRUE(proc_->WaitForOutput("cmd.tarvex.Server.reload: Finished reloading server.", 15s))
      << proc_->Out();
  text = e2e::HttpGet(metricsPort, "/metrics").second;
  EXPECT_EQ(Sample(text, intSeries), 1577923200) << text;
  EXPECT_EQ(StopWith(SIGTERM).status, 0);
}

// A CRL file broken before a reload fails that reload as any bad TLS file does: the service
// stops with status 2 and the error names the file.
TEST_F(Revocation, ABrokenCrlFailsTheReload) {
  testpki::CrlPki pki(dir_);
  UseCrls(pki, {pki.rootCrl, pki.intermediateCrl, pki.revokedIntermediateCrl});
  StartService();
  dir_.Write("CRL Test Intermediate/crl.pem",
             "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n");
  proc_->Signal(SIGHUP);
  auto o = proc_->Wait(20s);
  ASSERT_TRUE(o) << proc_->Out();
  EXPECT_EQ(o->status, 2) << o->out << o->err;
  EXPECT_NE(o->out.find("cmd.tarvex.Server.reload: Received error preparing server: crl: '" +
                        pki.intermediateCrl + "': CRL 1 does not parse"),
            std::string::npos)
      << o->out;
  EXPECT_NE(o->err.find("crl: '" + pki.intermediateCrl + "'"), std::string::npos) << o->err;
}

// CRL files that cannot be used stop the start-up with an error that names the file.
TEST_F(Revocation, UnusableCrlFilesStopTheStartUp) {
  testpki::CrlPki pki(dir_);
  testpki::OpensslCa stranger(dir_, "Stranger CA");
  const std::string garbage = dir_.Write("garbage.pem", "not a CRL at all\n");
  struct Case {
    std::string file, words;
  };
  for (const Case& c :
       {Case{garbage, "no CRL in the file"},
        Case{stranger.GenCrl("crl.pem"), "issued by 'CN=Stranger CA', matches no configured CA"}}) {
    SCOPED_TRACE(c.file);
    UseCrls(pki, {pki.rootCrl, c.file});
    StartService({}, "console", {}, false);
    auto o = proc_->Wait(20s);
    ASSERT_TRUE(o) << proc_->Out();
    EXPECT_EQ(o->status, 2) << o->out << o->err;
    EXPECT_NE(o->err.find("crl: '" + c.file + "': "), std::string::npos) << o->err;
    EXPECT_NE(o->err.find(c.words), std::string::npos) << o->err;
    EXPECT_NE(o->out.find("cmd.tarvex.Server.prep: Received error creating server: crl: '" +
                          c.file + "'"),
              std::string::npos)
        << o->out;
  }
}

}  // namespace
