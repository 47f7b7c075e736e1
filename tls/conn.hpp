// One server-side TLS connection driven directly on OpenSSL over a non-blocking socket, with
// Asio only waiting for readiness. This keeps a held connection small (no extra record
// buffers besides OpenSSL's, which it releases when idle), gives read and write deadlines as
// absolute points in time, and lets a close send its close alert without waiting for the
// peer's.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "errors/error.hpp"
#include "tls/settings.hpp"

namespace tarvex {

class TlsConn {
 public:
  using Clock = std::chrono::steady_clock;

  // The socket's executor must be a strand of its own: the deadline timer runs on it too.
  TlsConn(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerTlsSettings> settings);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // False when the TLS state could not be made (the error says why).
  const std::optional<errors::Error>& InitError() const { return initError_; }

  // The peer's address as "ip:port" ("[ip]:port" for IPv6), and its host part.
  const std::string& RemoteAddr() const { return remote_; }
  const std::string& RemoteHost() const { return remoteHost_; }

  // Every later read must be done by `readBy`, every write by `writeBy`.
  void SetDeadline(Clock::time_point t) { readBy_ = writeBy_ = t; }
  void SetReadDeadline(Clock::time_point t) { readBy_ = t; }
  void SetWriteDeadline(Clock::time_point t) { writeBy_ = t; }

  boost::asio::awaitable<errors::Status> Handshake();
  // One read of at most n bytes; at least one byte, or an error ("EOF" when the peer closed).
  boost::asio::awaitable<errors::Result<std::size_t>> Read(char* buf, std::size_t n);
  boost::asio::awaitable<errors::Result<std::size_t>> Write(const char* buf, std::size_t n);
  // Sends the close alert if it can go out at once, then closes the socket. A second call
  // fails with ErrAlreadyClosed.
  errors::Status Close();

  SSL* ssl() const { return ssl_; }

  static const errors::Error ErrAlreadyClosed;

 private:
  struct Shared;
  boost::asio::awaitable<std::optional<errors::Error>> WaitReady(bool forRead);
  void AcknowledgeReceived();
  errors::Error SslFailure(int sslError, bool reading);
  errors::Error Timeout(bool reading) const;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const ServerTlsSettings> settings_;
  SSL* ssl_ = nullptr;
  std::optional<errors::Error> initError_;
  std::string remote_, remoteHost_, local_;
  Clock::time_point readBy_ = Clock::time_point::max();
  Clock::time_point writeBy_ = Clock::time_point::max();
  bool handshakeDone_ = false;
  bool closed_ = false;
};

}  // namespace tarvex
