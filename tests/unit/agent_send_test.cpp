// The agent's transfer against a scripted TLS 1.3 service on loopback: what arrives (the length
// and the document together, SNI), and one clear error for every way delivery can fail.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "agent/send.hpp"
#include "support/free_port.hpp"
#include "support/pki.hpp"
#include "tarvex/consts.hpp"

namespace {

using namespace std::chrono_literals;

enum class Behaviour {
  Ack,              // reads the document, answers 0x00
  WrongByte,        // answers 0x01
  CloseWithoutAck,  // reads the document and closes
  Silent,           // reads the document and waits for the agent to give up
  PlainClose,       // accepts TCP and closes without TLS
  Tls12Only,        // offers TLS 1.2 at most
};

struct Received {
  bool handshake = false;
  int firstRead = 0;  // what the first read returned when asked for far more than 4 bytes
  std::string frame;  // every byte received
  std::string sni;
  // Whether the agent's end of the connection has TCP_NODELAY (-1: not found).
  int agentNoDelay = -1;
};

// The agent runs in this process: the TCP_NODELAY setting of its end of the connection `fd`.
int PeerNoDelay(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  for (int other = 0; other < 1024; ++other) {
    sockaddr_in local{};
    len = sizeof local;
    if (other == fd || getsockname(other, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || local.sin_port != peer.sin_port) {
      continue;
    }
    int on = 0;
    len = sizeof on;
    if (getsockopt(other, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0) return on != 0;
  }
  return -1;
}

// One connection served on its own thread with blocking sockets and bounded waits.
class ScriptedService {
 public:
  ScriptedService(Behaviour b, const testpki::StandardPki& pki, const testpki::Cert& clientCa)
      : behaviour_(b) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);

    ctx_ = SSL_CTX_new(TLS_server_method());
    if (b == Behaviour::Tls12Only) {
      SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    } else {
      SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    }
    SSL_CTX_use_certificate(ctx_, pki.serverLeaf.get());
    SSL_CTX_add1_chain_cert(ctx_, pki.intermediate.get());
    SSL_CTX_use_PrivateKey(ctx_, pki.serverLeaf.key().get());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), clientCa.get());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedService() {
    // An agent that failed before connecting leaves the server waiting: wake it up.
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
    close(listener_);
  }

  int port() const { return port_; }
  const Received& Join() {
    thread_.join();
    return got_;
  }

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10'000) != 1) return;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (behaviour_ == Behaviour::PlainClose) {
      close(fd);
      return;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      got_.handshake = true;
      if (const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) got_.sni = n;
      std::string buf(1 << 20, '\0');
      std::size_t want = tarvex::AllocSize;
      while (got_.frame.size() < want) {
        int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        if (got_.frame.empty()) got_.firstRead = n;
        got_.frame.append(buf.data(), static_cast<std::size_t>(n));
        if (got_.frame.size() >= tarvex::AllocSize) {
          want = tarvex::AllocSize +
                 tarvex::GetLength(reinterpret_cast<const unsigned char*>(got_.frame.data()));
        }
      }
      got_.agentNoDelay = PeerNoDelay(fd);  // while the agent waits for the acknowledgement
      const unsigned char ack = behaviour_ == Behaviour::WrongByte ? 0x01 : 0x00;
      switch (behaviour_) {
        case Behaviour::Ack:
        case Behaviour::WrongByte:
          SSL_write(ssl, &ack, 1);
          SSL_shutdown(ssl);
          break;
        case Behaviour::Silent: {
          char c;
          SSL_read(ssl, &c, 1);  // returns once the agent gave up and closed
          break;
        }
        default:
          break;
      }
    } else {
      // The alert went out with the failed handshake; draining what the agent still sends
      // until it closes keeps the close from resetting the connection before the alert is read.
      shutdown(fd, SHUT_WR);
      char c[4096];
      while (recv(fd, c, sizeof c, 0) > 0) {
      }
    }
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
  }

  Behaviour behaviour_;
  int listener_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  Received got_;
};

class AgentSend : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    cert_ = dir_.Write("hv01.pem", testpki::PemOf({&pki_.clientLeaf, &pki_.intermediate}));
    key_ = dir_.Write("hv01.key", pki_.clientLeaf.key().Pkcs8Pem());
    ca_ = dir_.Write("ca.pem", pki_.root.Pem());
  }

  agent::SendOptions Options(int port) const {
    return {{"tcp", "127.0.0.1", static_cast<std::uint16_t>(port)}, "server.test", 5s, {}};
  }
  agent::ClientTls Tls() const { return {cert_, key_, {ca_}, "server.test", ""}; }

  // The agent's way: the TLS context first, then the delivery.
  static errors::Status Deliver(const agent::SendOptions& o, const agent::ClientTls& tls,
                                std::string_view doc) {
    auto ctx = agent::NewTlsContext(tls);
    if (!ctx) return std::unexpected(ctx.error());
    return agent::Send(o, *ctx, doc);
  }

  testpki::StandardPki pki_;
  testpki::TempDir dir_;
  std::string cert_, key_, ca_;
};

TEST_F(AgentSend, DeliversTheLengthAndTheDocumentTogether) {
  // Large enough for several TLS records: the first record must hold the length and the
  // beginning of the document, as the service reads the length with one read.
  for (std::size_t size : {std::size_t{0}, std::size_t{40}, std::size_t{100'000}}) {
    ScriptedService svc(Behaviour::Ack, pki_, pki_.root);
    const std::string doc(size, 'x');
    auto st = Deliver(Options(svc.port()), Tls(), doc);
    EXPECT_TRUE(st) << size << ": " << st.error().message();
    const Received& got = svc.Join();
    std::string frame(4, '\0');
    tarvex::PutLength(static_cast<std::uint32_t>(size),
                      reinterpret_cast<unsigned char*>(frame.data()));
    frame += doc;
    EXPECT_EQ(got.frame, frame) << size;
    EXPECT_EQ(got.firstRead, static_cast<int>(std::min<std::size_t>(frame.size(), 16384))) << size;
    EXPECT_EQ(got.sni, "server.test");
    // The document goes out right behind the handshake, not once the service acknowledged the
    // handshake's last flight (Nagle's algorithm), which a service without tickets may delay.
    EXPECT_EQ(got.agentNoDelay, 1) << size;
  }
}

TEST_F(AgentSend, KeyInTheCertificateFileAndTheServiceNamedByIpAddress) {
  auto leaf = testpki::Issue(testpki::CertProfile::ServerLeaf("server.test", {"server.test"}),
                             &pki_.intermediate);
  ScriptedService svc(Behaviour::Ack, pki_, pki_.root);
  auto tls = Tls();
  tls.cert = dir_.Write("both.pem", pki_.clientLeaf.PemWithKey() + pki_.intermediate.Pem());
  tls.key.clear();
  EXPECT_TRUE(Deliver(Options(svc.port()), tls, "{}"));
  svc.Join();

  // The standard server leaf names no IP address, so naming the service by its address fails.
  ScriptedService svc2(Behaviour::Ack, pki_, pki_.root);
  auto o = Options(svc2.port());
  o.serverName.clear();  // the host of the address, 127.0.0.1
  auto st = Deliver(o, Tls(), "{}");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("(127.0.0.1): the service's certificate is not trusted: "
                                      "IP address mismatch"),
            std::string::npos)
      << st.error().message();
  svc2.Join();
}

TEST_F(AgentSend, FailuresGiveOneClearLine) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::function<void(agent::SendOptions&, agent::ClientTls&)> tweak;
    std::string want;  // the message contains it; PORT stands for the port
  } cases[] = {
      {"wrong acknowledgement byte", Behaviour::WrongByte, nullptr,
       "unexpected acknowledgement 0x01 from 127.0.0.1:PORT"},
      {"closed without acknowledgement", Behaviour::CloseWithoutAck, nullptr,
       "no acknowledgement from 127.0.0.1:PORT: the service closed the connection"},
      {"no acknowledgement in time", Behaviour::Silent,
       [](agent::SendOptions& o, agent::ClientTls&) { o.timeout = 700ms; },
       "no acknowledgement from 127.0.0.1:PORT within 700ms"},
      {"the run's deadline comes first", Behaviour::Silent,
       [](agent::SendOptions& o, agent::ClientTls&) {
         o.timeout = 3s;  // the run's limit, most of it spent before sending
         o.deadline = std::chrono::steady_clock::now() + 700ms;
       },
       "no acknowledgement from 127.0.0.1:PORT within 3s"},
      {"client certificate refused", Behaviour::Ack, nullptr,  // the service trusts another CA
       "no acknowledgement from 127.0.0.1:PORT: the service refused the client certificate "
       "(tlsv1 alert unknown ca)"},
      {"service certificate from an untrusted CA", Behaviour::Ack,
       [&](agent::SendOptions&, agent::ClientTls& t) {
         t.caFiles = {dir_.Write("o.pem", pki_.otherRoot.Pem())};
       },
       "TLS handshake with 127.0.0.1:PORT (server.test): the service's certificate is not "
       "trusted: unable to get local issuer certificate"},
      {"service certificate for another name", Behaviour::Ack,
       [](agent::SendOptions& o, agent::ClientTls&) { o.serverName = "tarvex.example.org"; },
       "TLS handshake with 127.0.0.1:PORT (tarvex.example.org): the service's certificate is "
       "not trusted: hostname mismatch"},
      {"no TLS at all", Behaviour::PlainClose, nullptr,
       "TLS handshake with 127.0.0.1:PORT (server.test): "},
      {"TLS 1.2 only", Behaviour::Tls12Only, nullptr,
       "TLS handshake with 127.0.0.1:PORT (server.test): tlsv1 alert protocol version"},
  };
  for (const auto& c : cases) {
    const bool refuse = std::string(c.name) == "client certificate refused";
    ScriptedService svc(c.behaviour, pki_, refuse ? pki_.otherRoot : pki_.root);
    auto o = Options(svc.port());
    auto tls = Tls();
    if (c.tweak) c.tweak(o, tls);
    const auto start = std::chrono::steady_clock::now();
    auto st = Deliver(o, tls, R"({"hv":{"name":"hv01"}})");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st) << c.name;
    std::string want = c.want;
    if (auto at = want.find("PORT"); at != std::string::npos) {
      want.replace(at, 4, std::to_string(svc.port()));
    }
    EXPECT_NE(st.error().message().find(want), std::string::npos)
        << c.name << "\n  got:  " << st.error().message() << "\n  want: " << want;
    EXPECT_EQ(st.error().message().find('\n'), std::string::npos) << c.name;
    EXPECT_LT(took, 4s) << c.name;
    if (c.behaviour == Behaviour::Silent) {
      EXPECT_GE(took, 700ms);
    }
  }
}

// With --crl the service's chain is checked as the service checks its clients': its certificate
// and its intermediate, each CA with a current CRL of its own, from the CAs of the CA bundle.
TEST_F(AgentSend, TheServiceChainIsCheckedAgainstTheCrls) {
  const std::string bundle =
      dir_.Write("bundle.pem", testpki::PemOf({&pki_.root, &pki_.intermediate}));
  const std::string rootCrl = testpki::CrlPem(pki_.root, {});
  const std::string intCrl = testpki::CrlPem(pki_.intermediate, {});
  struct Case {
    const char* name;
    std::string crls;
    std::string want;  // empty: delivered
  } cases[] = {
      {"current CRLs, nothing revoked", rootCrl + intCrl, ""},
      {"the service certificate revoked",
       rootCrl + testpki::CrlPem(pki_.intermediate, {testpki::SerialOf(pki_.serverLeaf)}),
       "the service's certificate is not trusted: certificate revoked"},
      {"its intermediate revoked",
       testpki::CrlPem(pki_.root, {testpki::SerialOf(pki_.intermediate)}) + intCrl,
       "the service's certificate is not trusted: certificate revoked"},
      {"no CRL of the root", intCrl,
       "the service's certificate is not trusted: unable to get certificate CRL"},
      {"the intermediate's CRL expired",
       rootCrl + testpki::CrlPem(pki_.intermediate, {}, -std::chrono::hours(1)),
       "the service's certificate is not trusted: CRL has expired"},
  };
  for (const auto& c : cases) {
    ScriptedService svc(Behaviour::Ack, pki_, pki_.root);
    auto tls = Tls();
    tls.caFiles = {bundle};
    tls.crlFile = dir_.Write("crl.pem", c.crls);
    auto st = Deliver(Options(svc.port()), tls, R"({"hv":{"name":"hv01"}})");
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      svc.Join();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.want), std::string::npos)
        << c.name << "\n  got:  " << st.error().message() << "\n  want: " << c.want;
  }
}

// Every TLS file is loaded and checked before connecting: a file that does not parse, a key of
// another certificate or a CRL of no CA of the bundle is a setting to mend, named in the error.
TEST_F(AgentSend, BrokenTlsFilesFailBeforeConnecting) {
  const std::string junk = dir_.Write("junk.pem", "junk");
  const std::string bundle =
      dir_.Write("bundle.pem", testpki::PemOf({&pki_.root, &pki_.intermediate}));
  const std::string crls = testpki::CrlPem(pki_.root, {}) + testpki::CrlPem(pki_.intermediate, {});
  struct Case {
    const char* name;
    std::function<void(agent::ClientTls&)> tweak;
    std::string want;  // the message contains it
  } cases[] = {
      {"certificate that does not parse", [&](agent::ClientTls& t) { t.cert = junk; },
       "client certificate '" + junk + "': "},
      {"certificate file holding only a key", [&](agent::ClientTls& t) { t.cert = key_; },
       "client certificate '" + key_ + "': "},
      {"key that does not parse", [&](agent::ClientTls& t) { t.key = junk; },
       "client key '" + junk + "': "},
      {"key of another certificate",
       [&](agent::ClientTls& t) {
         t.key = dir_.Write("other.key", pki_.clientOfRoot.key().Pkcs8Pem());
       },
       "does not match the certificate"},
      {"CA bundle that does not parse", [&](agent::ClientTls& t) { t.caFiles = {junk}; },
       "CA bundle '" + junk + "': "},
      {"CRL file without a CRL",
       [&](agent::ClientTls& t) {
         t.caFiles = {bundle};
         t.crlFile = junk;
       },
       "no CRL in the file"},
      {"CRL of an unknown CA",
       [&](agent::ClientTls& t) {
         t.caFiles = {bundle};
         t.crlFile = dir_.Write("crl.pem", crls + testpki::CrlPem(pki_.otherRoot, {}));
       },
       "matches no configured CA by issuer and signature"},
  };
  for (const auto& c : cases) {
    auto tls = Tls();
    c.tweak(tls);
    auto ctx = agent::NewTlsContext(tls);
    ASSERT_FALSE(ctx) << c.name;
    EXPECT_NE(ctx.error().message().find(c.want), std::string::npos)
        << c.name << "\n  got:  " << ctx.error().message() << "\n  want: " << c.want;
    EXPECT_EQ(ctx.error().message().find('\n'), std::string::npos) << c.name;
  }
  EXPECT_TRUE(agent::NewTlsContext(Tls()));
}

TEST_F(AgentSend, ServiceDown) {
  const int port = testsupport::FreePort();  // nothing listens there now
  ASSERT_GT(port, 0);
  auto st = Deliver(Options(port), Tls(), "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "connect tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");

  auto o = Options(port);
  o.address.host = "no-such-host.invalid";
  st = Deliver(o, Tls(), "{}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("cannot resolve 'no-such-host.invalid': "))
      << st.error().message();
}

}  // namespace
