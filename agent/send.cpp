#include "agent/send.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "strfmt/strfmt.hpp"
#include "tarvex/consts.hpp"
#include "tls/config.hpp"
#include "tls/crl.hpp"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The reason of the oldest queued TLS error (the one that started the failure), queue cleared.
std::string TlsReason() {
  unsigned long code = ERR_peek_error();
  std::string text;
  if (code) {
    const char* reason = ERR_reason_error_string(code);
    text = reason ? reason : strfmt::Sprintf("TLS error %d", ERR_GET_REASON(code));
  }
  ERR_clear_error();
  return text;
}

// True when the oldest queued error is an alert the peer sent about our certificate.
bool CertificateAlert() {
  unsigned long code = ERR_peek_error();
  if (!code || ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
  int alert = ERR_GET_REASON(code) - SSL_AD_REASON_OFFSET;
  switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
    case SSL_AD_HANDSHAKE_FAILURE:
      return true;
    default:
      return false;
  }
}

// Waits until `fd` is ready for `events` or the deadline passes: 1 ready, 0 timed out.
int WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up: a wait truncated to whole milliseconds would give up to 1 ms before the
    // deadline and report a timeout that had not yet passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return 1;  // the next operation reports the error
  }
}

enum class Step { Done, TimedOut, Failed, Closed };

// Runs a non-blocking TLS operation until it completes, fails or the deadline passes.
template <class Op>
Step Drive(SSL* ssl, int fd, Clock::time_point deadline, Op op, int& sysErr) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = op();
    if (rc > 0) return Step::Done;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return Step::TimedOut;
      }
      continue;
    }
    if (err == SSL_ERROR_ZERO_RETURN) return Step::Closed;
    if (err == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return Step::Closed;
    }
    sysErr = errno;
    // An end of stream without a close alert is a close all the same.
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && sysErr == 0) return Step::Closed;
    return Step::Failed;
  }
}

// Connects to the first address of `a` that accepts within the deadline.
errors::Result<int> Connect(const ServiceAddress& a, Clock::time_point deadline,
                            std::string& label) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = a.network == "tcp4" ? AF_INET : a.network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(a.host.c_str(), std::to_string(a.port).c_str(), &hints, &res);
  if (rc != 0) {
    return errors::Fail(strfmt::Sprintf("cannot resolve '%s': %s", a.host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, freeaddrinfo);
  std::string lastError = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char host[INET6_ADDRSTRLEN] = "";
    const void* addr =
        ai->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
            : &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    inet_ntop(ai->ai_family, addr, host, sizeof host);
    label = ai->ai_family == AF_INET6 ? strfmt::Sprintf("[%s]:%d", host, a.port)
                                      : strfmt::Sprintf("%s:%d", host, a.port);
    Fd s{::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) {
      lastError = errors::FromErrno(errno, "socket").message();
      continue;
    }
    // One document out, one byte back: Nagle's algorithm would only hold the document until
    // the service acknowledged the handshake's last flight, which it may do late.
    int on = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    int err = 0;
    if (::connect(s.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (!WaitFd(s.fd, POLLOUT, deadline)) {
          return errors::Fail("connect tcp " + label + ": timed out");
        }
        socklen_t len = sizeof err;
        getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      int fd = s.fd;
      s.fd = -1;
      return fd;
    }
    lastError = "connect tcp " + label + ": " + errors::FromErrno(err).message();
  }
  return errors::Fail(lastError);
}

// The service's chain is checked against the CRLs as the service checks its clients': the
// certificate and every CA of the chain, each CA needing a current CRL from the CA bundle's CAs.
errors::Status AddCrls(SSL_CTX* ctx, const ClientTls& tls) {
  auto cas = tarvex::parseCaPems(tls.caFiles);
  if (!cas) return std::unexpected(cas.error());
  tarvex::CertPool pool = cas->roots;
  pool.insert(pool.end(), cas->intermediates.begin(), cas->intermediates.end());
  auto crls = tarvex::LoadCrls({tls.crlFile}, pool);
  if (!crls) return std::unexpected(crls.error());
  return tarvex::AddCrlsToStore(SSL_CTX_get_cert_store(ctx), tarvex::CrlsOf(*crls));
}

}  // namespace

errors::Result<TlsContext> NewTlsContext(const ClientTls& tls) {
  TlsContext ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return errors::Fail("TLS: " + TlsReason());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (tls.caFiles.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return errors::Fail("TLS: system trust store: " + TlsReason());
    }
  }
  for (const auto& ca : tls.caFiles) {
    if (SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1) {
      return errors::Fail("CA bundle '" + ca + "': " + TlsReason());
    }
  }
  if (!tls.crlFile.empty()) {
    if (auto st = AddCrls(ctx.get(), tls); !st) return std::unexpected(st.error());
  }
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), tls.cert.c_str()) != 1) {
    return errors::Fail("client certificate '" + tls.cert + "': " + TlsReason());
  }
  const std::string& keyFile = tls.key.empty() ? tls.cert : tls.key;
  ERR_clear_error();
  const bool keyLoaded =
      SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
  // OpenSSL refuses a key of another certificate while loading it; that is worth its own words.
  const bool mismatch = keyLoaded ? SSL_CTX_check_private_key(ctx.get()) != 1
                                  : ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH;
  if (mismatch) {
    ERR_clear_error();
    return errors::Fail("client key '" + keyFile + "' does not match the certificate '" + tls.cert +
                        "'");
  }
  if (!keyLoaded) return errors::Fail("client key '" + keyFile + "': " + TlsReason());
  return ctx;
}

errors::Status Send(const SendOptions& o, const TlsContext& ctx, std::string_view document) {
  if (document.size() > UINT32_MAX) return errors::Fail("the document is too large to send");
  const Clock::time_point deadline = o.deadline.value_or(Clock::now() + o.timeout);
  const std::string limit = TimeoutText(o.timeout);

  std::string label;
  auto fd = Connect(o.address, deadline, label);
  if (!fd) return std::unexpected(fd.error());
  Fd sock{*fd};

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return errors::Fail("TLS: " + TlsReason());
  SSL_set_fd(ssl.get(), sock.fd);
  const std::string name = o.serverName.empty() ? o.address.host : o.serverName;
  unsigned char ipBuf[16];
  const bool isIp =
      inet_pton(AF_INET, name.c_str(), ipBuf) == 1 || inet_pton(AF_INET6, name.c_str(), ipBuf) == 1;
  if (isIp) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  } else {
    // SNI and host-name verification name the same host.
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_set1_host(ssl.get(), name.c_str());
  }

  int sysErr = 0;
  Step step = Drive(
      ssl.get(), sock.fd, deadline, [&] { return SSL_connect(ssl.get()); }, sysErr);
  if (step != Step::Done) {
    std::string head = "TLS handshake with " + label + " (" + name + ")";
    if (step == Step::TimedOut) return errors::Fail(head + ": timed out after " + limit);
    long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return errors::Fail(head + ": the service's certificate is not trusted: " +
                          X509_verify_cert_error_string(verify));
    }
    if (step == Step::Closed) return errors::Fail(head + ": the service closed the connection");
    std::string reason = TlsReason();
    if (reason.empty()) reason = errors::FromErrno(sysErr).message();
    return errors::Fail(head + ": " + reason);
  }

  // The length and the document in one write: the service reads the 4 length bytes with one
  // read, so they must not be split from each other.
  std::string frame(tarvex::AllocSize, '\0');
  tarvex::PutLength(static_cast<std::uint32_t>(document.size()),
                    reinterpret_cast<unsigned char*>(frame.data()));
  frame.append(document);
  std::size_t written = 0;
  step = Drive(
      ssl.get(), sock.fd, deadline,
      [&] { return SSL_write_ex(ssl.get(), frame.data(), frame.size(), &written); }, sysErr);
  std::string writeError;
  if (step == Step::TimedOut) {
    return errors::Fail("sending to " + label + ": timed out after " + limit);
  }
  if (step != Step::Done) {
    // The service may have refused the certificate and closed: its alert explains better.
    writeError = TlsReason();
    if (writeError.empty()) writeError = errors::FromErrno(sysErr).message();
  }

  unsigned char ack = 0xFF;
  std::size_t got = 0;
  step = Drive(
      ssl.get(), sock.fd, deadline, [&] { return SSL_read_ex(ssl.get(), &ack, 1, &got); }, sysErr);
  if (step == Step::Done && got == 1) {
    SSL_shutdown(ssl.get());  // close alert, not waited for: the service closes anyway
    if (ack != 0x00) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", ack);
      return errors::Fail(std::string("unexpected acknowledgement ") + hex + " from " + label);
    }
    return {};
  }
  const std::string head = "no acknowledgement from " + label;
  if (step == Step::Failed && CertificateAlert()) {
    return errors::Fail(head + ": the service refused the client certificate (" + TlsReason() +
                        ")");
  }
  if (!writeError.empty()) return errors::Fail("sending to " + label + ": " + writeError);
  if (step == Step::TimedOut) return errors::Fail(head + " within " + limit);
  if (step == Step::Closed) return errors::Fail(head + ": the service closed the connection");
  std::string reason = TlsReason();
  if (reason.empty()) reason = errors::FromErrno(sysErr).message();
  return errors::Fail(head + ": " + reason);
}

}  // namespace agent
