#include "tls/conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "strfmt/strfmt.hpp"

namespace tarvex {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const errors::Error TlsConn::ErrAlreadyClosed{"use of closed network connection"};

// What the deadline timer's handler needs; shared so the handler never outlives it.
struct TlsConn::Shared {
  explicit Shared(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::uint64_t generation = 0;
};

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.is_v6() && addr.to_v6().is_v4_mapped()
                         ? asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string()
                         : addr.to_string();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

TlsConn::TlsConn(tcp::socket socket, std::shared_ptr<const ServerTlsSettings> settings)
    : shared_(std::make_shared<Shared>(std::move(socket))), settings_(std::move(settings)) {
  error_code ec;
  auto remote = shared_->socket.remote_endpoint(ec);
  if (!ec) {
    remote_ = EndpointText(remote);
    remoteHost_ = remote_.substr(0, remote_.rfind(':'));
    if (remoteHost_.starts_with('[')) remoteHost_ = remoteHost_.substr(1, remoteHost_.size() - 2);
  }
  auto local = shared_->socket.local_endpoint(ec);
  if (!ec) local_ = EndpointText(local);
  shared_->socket.non_blocking(true, ec);
  if (ec) {
    initError_ = errors::Error("setting the socket non-blocking: " + ec.message());
    return;
  }
  ssl_ = SSL_new(settings_->native());
  if (ssl_ == nullptr) {
    initError_ = OpenSslError("creating the TLS state");
    return;
  }
  // Idle connections give their record buffers back; thousands of slow agents stay cheap.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_ENABLE_PARTIAL_WRITE);
  // Read what the socket has, not one record header and then its body: the client's second
  // flight (certificate, its proof, finished) and the document came in about ten reads a
  // connection, and come in three or four.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_fd(ssl_, shared_->socket.native_handle());
  SSL_set_accept_state(ssl_);
}

TlsConn::~TlsConn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  error_code ec;
  shared_->timer.cancel();
  shared_->socket.close(ec);
}

errors::Error TlsConn::Timeout(bool reading) const {
  return errors::Error(
      strfmt::Sprintf("%v tcp %v->%v: i/o timeout", reading ? "read" : "write", local_, remote_),
      std::make_error_code(std::errc::timed_out));
}

asio::awaitable<std::optional<errors::Error>> TlsConn::WaitReady(bool forRead) {
  const auto deadline = forRead ? readBy_ : writeBy_;
  if (Clock::now() >= deadline) co_return Timeout(forRead);
  if (forRead && handshakeDone_) AcknowledgeReceived();
  // The timer cancels the wait when the deadline passes; a stale expiry of an earlier wait is
  // told apart by its generation.
  const auto generation = ++shared_->generation;
  shared_->timer.expires_at(deadline);
  shared_->timer.async_wait([shared = shared_, generation](error_code ec) {
    if (!ec && shared->generation == generation) {
      error_code ignored;
      shared->socket.cancel(ignored);
    }
  });
  auto [ec] = co_await shared_->socket.async_wait(
      forRead ? tcp::socket::wait_read : tcp::socket::wait_write,
      asio::as_tuple(asio::use_awaitable));
  ++shared_->generation;
  shared_->timer.cancel();
  if (!ec) co_return std::nullopt;
  if (Clock::now() >= deadline) co_return Timeout(forRead);
  co_return errors::Error(strfmt::Sprintf("%v tcp %v->%v: %v", forRead ? "read" : "write", local_,
                                          remote_, ec.message()));
}

// Once we have sent something (the handshake's flight), the kernel delays its ACK of what
// arrives next, counting on an answer to carry it. After the handshake there is none until the
// acknowledgement byte, and a client that leaves Nagle's algorithm on holds its document until
// its last flight is acknowledged: 40 ms a connection without session tickets, whose message
// carried the ACK. So whenever we wait for the peer, what it sent is acknowledged at once.
// TCP_QUICKACK is not sticky (the kernel goes back to delaying), hence before every wait.
void TlsConn::AcknowledgeReceived() {
  int on = 1;
  // Best effort: should it fail, the peer only waits longer.
  ::setsockopt(shared_->socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

errors::Error TlsConn::SslFailure(int sslError, bool reading) {
  if (sslError == SSL_ERROR_ZERO_RETURN) return errors::Error("EOF");
  unsigned long code = ERR_peek_last_error();
  if (sslError == SSL_ERROR_SYSCALL && code == 0) {
    int err = errno;
    ERR_clear_error();
    if (err == 0) return errors::Error(handshakeDone_ ? "EOF" : "EOF during TLS handshake");
    return errors::Error(strfmt::Sprintf("%v tcp %v->%v: %v", reading ? "read" : "write", local_,
                                         remote_, std::generic_category().message(err)));
  }
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason ? reason : "TLS failure";
  ERR_clear_error();
  // OpenSSL's own wording for an unexpected end of the stream.
  if (text == "unexpected eof while reading") return errors::Error("unexpected EOF");
  return errors::Error("tls: " + text);
}

asio::awaitable<errors::Status> TlsConn::Handshake() {
  if (initError_) co_return std::unexpected(*initError_);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) {
      handshakeDone_ = true;
      co_return errors::Status{};
    }
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto err = co_await WaitReady(e == SSL_ERROR_WANT_READ)) co_return std::unexpected(*err);
      continue;
    }
    // The client-certificate check knows better than the TLS library why it refused.
    if (auto why = tarvex::HandshakeError(ssl_)) {
      ERR_clear_error();
      co_return std::unexpected(*why);
    }
    co_return std::unexpected(SslFailure(e, true));
  }
}

asio::awaitable<errors::Result<std::size_t>> TlsConn::Read(char* buf, std::size_t n) {
  // A passed deadline fails every later read, even when data is waiting.
  if (Clock::now() >= readBy_) co_return std::unexpected(Timeout(true));
  for (;;) {
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) co_return got;
    int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto err = co_await WaitReady(e == SSL_ERROR_WANT_READ)) co_return std::unexpected(*err);
      continue;
    }
    co_return std::unexpected(SslFailure(e, true));
  }
}

asio::awaitable<errors::Result<std::size_t>> TlsConn::Write(const char* buf, std::size_t n) {
  if (Clock::now() >= writeBy_) co_return std::unexpected(Timeout(false));
  std::size_t done = 0;
  while (done < n) {
    ERR_clear_error();
    errno = 0;
    std::size_t wrote = 0;
    if (SSL_write_ex(ssl_, buf + done, n - done, &wrote) == 1) {
      done += wrote;
      continue;
    }
    int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (auto err = co_await WaitReady(e == SSL_ERROR_WANT_READ)) co_return std::unexpected(*err);
      continue;
    }
    co_return std::unexpected(SslFailure(e, false));
  }
  co_return done;
}

errors::Status TlsConn::Close() {
  if (closed_) return std::unexpected(ErrAlreadyClosed);
  closed_ = true;
  if (handshakeDone_ && ssl_ != nullptr) {
    // One try: the alert goes out if the socket takes it now; the peer's answer is not awaited.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  error_code ec;
  shared_->timer.cancel();
  shared_->socket.shutdown(tcp::socket::shutdown_both, ec);
  ec.clear();
  shared_->socket.close(ec);
  if (ec) return errors::Fail("close: " + ec.message(), ec);
  return {};
}

}  // namespace tarvex
