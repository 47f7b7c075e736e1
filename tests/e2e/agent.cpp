/*
 * Plays the client side of one TLS 1.3 exchange for the tests: it connects, shakes hands, sends
 * the given chunks with optional pauses and waits for a single acknowledgement byte. The result's
 * flags show how far the exchange got, and its error text keeps the first failure. Frame prepares
 * a document for sending by putting its length in front.
 */
#include "agent.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <thread>

namespace e2e {

namespace {

// Takes the oldest queued error and empties the queue, so that a later failure does not report a
// stale one. An empty queue, as after a timeout, gives the default text.
std::string SslErrorText() {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown TLS error";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Splits the time into seconds and microseconds: 1500 ms become 1 s and 500000 us. Zero means no
// timeout to the socket.
void SetTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000),
             static_cast<suseconds_t>(t.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// The prefix is four bytes, highest first: 300 bytes of document give 00 00 01 2C.
std::string Frame(const std::string& document) {
  std::string out(4, '\0');
  auto n = static_cast<std::uint32_t>(document.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + document;
}

AgentResult RunAgent(const AgentOptions& o) {
  // A service that closes first must show as a write error here, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  AgentResult r;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(o.host.c_str(), std::to_string(o.port).c_str(), &hints, &res) != 0 || !res) {
    r.error = "cannot resolve " + o.host;
    return r;
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0) {
    r.error = std::string("connect: ") + strerror(errno);
    close(fd);
    return r;
  }
  r.connected = true;
  SetTimeout(fd, std::chrono::milliseconds(25000));

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  if (!o.caFile.empty()) {
    SSL_CTX_load_verify_locations(ctx.get(), o.caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  if (!o.certFile.empty()) {
    SSL_CTX_use_certificate_chain_file(ctx.get(), o.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx.get(), o.keyFile.c_str(), SSL_FILETYPE_PEM);
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) {
    r.error = "handshake: " + SslErrorText();
    close(fd);
    return r;
  }
  // In TLS 1.3 the client finishes before the server has judged its certificate, so a refusal may
  // show only in a later write or read.
  r.handshake = true;
  if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
    char cn[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    r.serverCommonName = cn;
  }
  for (std::size_t i = 0; i < o.writes.size(); ++i) {
    if (i > 0 && o.pause.count() > 0) std::this_thread::sleep_for(o.pause);
    // An empty chunk sends nothing but still takes its pause.
    if (!o.writes[i].empty() &&
        SSL_write(ssl.get(), o.writes[i].data(), static_cast<int>(o.writes[i].size())) <= 0) {
      r.error = "write: " + SslErrorText();
      break;
    }
  }
  // A failed write does not skip the read, since the service may have answered before closing; the
  // write error is then kept.
  SetTimeout(fd, o.ackWait);
  unsigned char byte = 0xFF;
  int n = SSL_read(ssl.get(), &byte, 1);
  if (n == 1) {
    r.ack = byte;
  } else if (r.error.empty()) {
    r.error = "no acknowledgement: " + SslErrorText();
  }
  SSL_shutdown(ssl.get());
  // SSL_set_fd does not take over the descriptor, so it is closed here.
  close(fd);
  return r;
}

}  // namespace e2e
