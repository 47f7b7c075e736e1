/*
 * Runs one TLS handshake over loopback, with the server on a thread of its own and the client on
 * the calling thread, and gathers both views in one HandshakeResult. Handshake opens the listener,
 * starts Serve on it, connects, reads the one-byte ack and closes; Serve waits for that close
 * before it ends. The two threads write different fields of the result, so there is no lock, and
 * the join comes before the result is returned. Listener and client setup failures abort through
 * Die, while TLS failures become text in the result.
 */
#include "support/tls_loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tls/settings.hpp"

namespace testtls {

namespace {

constexpr int kTimeoutSeconds = 10;

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

void SetTimeouts(int fd) {
  timeval tv{kTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Takes the oldest error of this thread's OpenSSL queue and drops the rest, so that a later call
// cannot report a stale one. The queue can be empty after a failure too, for example when a socket
// timeout ended the read.
std::string TakeSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

void Serve(int listener, SSL_CTX* ctx, HandshakeResult& out) {
  pollfd p{listener, POLLIN, 0};
  // The listener has no timeout of its own. Without this poll, accept could block forever when no
  // client comes, and the join in Handshake with it.
  if (poll(&p, 1, kTimeoutSeconds * 1000) != 1) {
    out.serverError = "no connection to accept";
    return;
  }
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) {
    out.serverError = "accept failed";
    return;
  }
  SetTimeouts(fd);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) == 1) {
    out.serverOk = true;
    out.peerCerts = tarvex::PeerCertificates(ssl.get());
    out.resumed = SSL_session_reused(ssl.get()) == 1;
    const char ack = 0;
    SSL_write(ssl.get(), &ack, 1);
    // Wait for the client's close so that nothing unread is reset away under it.
    char buf[64];
    while (SSL_read(ssl.get(), buf, sizeof buf) > 0) {
    }
    SSL_shutdown(ssl.get());
  } else {
    out.serverError = TakeSslError();
    out.handshakeError = tarvex::HandshakeError(ssl.get());
    out.revocation = tarvex::HandshakeRevocation(ssl.get());
  }
  ERR_clear_error();
  ssl.reset();
  close(fd);
}

std::unique_ptr<SSL_CTX, CtxFree> ClientContext(const ClientOptions& opt) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) Die("SSL_CTX_new");
  if (opt.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx.get(), opt.maxVersion);
  // Without this mode OpenSSL may complete the chain from its certificate store when no chain is
  // given; with it the client sends just opt.cert and opt.chain.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_NO_AUTO_CHAIN);
  // No client session cache: freeing this context would mark its cached sessions unusable.
  if (opt.cert) {
    if (SSL_CTX_use_certificate(ctx.get(), opt.cert->get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), opt.cert->key().get()) != 1) {
      Die("client certificate");
    }
    for (const auto& c : opt.chain) {
      if (SSL_CTX_add1_chain_cert(ctx.get(), c.get()) != 1) Die("client chain");
    }
  }
  if (!opt.sigalgs.empty() && SSL_CTX_set1_sigalgs_list(ctx.get(), opt.sigalgs.c_str()) != 1) {
    Die("client sigalgs");
  }
  return ctx;
}

}  // namespace

HandshakeResult Handshake(SSL_CTX* serverCtx, const ClientOptions& opt) {
  std::signal(SIGPIPE, SIG_IGN);  // a peer that gave up must not end the test program
  HandshakeResult out;

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) Die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below writes it back into addr, which
  // connect then uses.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("listen");
  }
  std::thread server([&] { Serve(listener, serverCtx, out); });

  auto ctx = ClientContext(opt);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  SetTimeouts(fd);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  if (!opt.serverName.empty()) SSL_set_tlsext_host_name(ssl.get(), opt.serverName.c_str());
  if (opt.session) SSL_set_session(ssl.get(), opt.session.get());

  if (SSL_connect(ssl.get()) != 1) {
    out.clientError = TakeSslError();
  } else {
    out.version = SSL_version(ssl.get());
    // With TLS 1.3 the client finishes first; a refusal of its certificate arrives here.
    char ack = 1;
    // ack starts as 1, so only a zero byte that really arrived counts as success.
    if (SSL_read(ssl.get(), &ack, 1) == 1 && ack == 0) {
      out.clientOk = true;
    } else {
      out.clientError = TakeSslError();
    }
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      out.serverChain.push_back(tarvex::ShareX509(sk_X509_value(chain, i)));
    }
    if (out.clientOk) {
      // Reading on lets the client take in the session tickets sent after the handshake.
      out.session = std::shared_ptr<SSL_SESSION>(SSL_get1_session(ssl.get()), SSL_SESSION_free);
    }
    SSL_shutdown(ssl.get());
  }
  ERR_clear_error();
  ssl.reset();
  close(fd);
  // Serve may still be using the listener and writing to out, so the join precedes both the close
  // and the return.
  server.join();
  close(listener);
  return out;
}

}  // namespace testtls
