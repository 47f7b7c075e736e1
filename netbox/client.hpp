// An HTTP/1.1 client for NetBox's REST API: a base URL, the same four headers on every
// request, keep-alive connections shared from a bounded pool, one time limit per request, and
// the token only ever sent to the configured NetBox origin.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "netbox/url.hpp"

namespace netbox {

// How one request ended, for whoever counts them (the service's metrics).
struct RequestRecord {
  bool patch = false;
  bool post = false;
  unsigned status = 0;  // NetBox's status; 0 when no reply came
  bool timedOut = false;
  std::chrono::steady_clock::duration took{};
};

struct ClientSettings {
  std::string baseUrl;  // e.g. https://netbox.example.com/api (no trailing "/")
  std::string token;
  // Connections open at once; further requests wait for a free one. Small NetBox deployments
  // fail at around ten parallel requests, so the cap stays modest.
  std::size_t maxConnections = 16;
  // Bound on one whole request (connect, TLS, write, read): a hanging NetBox costs a task at
  // most this long and shows up as an ordinary request failure.
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
  std::string userAgent = "tarvex";
  // Extra CA certificates (PEM file) trusted besides the system store; empty for none.
  std::string caFile;
  // Largest reply body accepted.
  std::size_t maxBodyBytes = 64 * 1024 * 1024;
  // A kept-alive connection idle longer than this is closed instead of reused: below the
  // keep-alive of NetBox's usual server (gunicorn, 2 s), which may close it just as a request
  // goes out on it.
  std::chrono::milliseconds maxIdle{std::chrono::seconds(1)};
  // Told of every request once it has ended, on the thread that ran it; empty: nobody.
  std::function<void(const RequestRecord&)> observer;
};

struct Response {
  unsigned status = 0;
  std::string reason;
  std::string contentType;
  std::string body;

  bool Ok() const { return status >= 200 && status <= 299; }
  // "400 Bad Request"
  std::string StatusText() const;
};

// Whether a request of this method (upper case), sent on a kept-alive connection that turned
// out closed before any reply came, is sent once more on a fresh connection. NetBox may have
// received it, so only methods whose repetition changes nothing are; tarvex's PATCHes set
// absolute custom field values, so they are. A POST never is.
bool ResendsAfterStaleReuse(std::string_view method);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static errors::Result<std::shared_ptr<Client>> New(
      boost::asio::io_context::executor_type executor, ClientSettings settings);
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A target without a scheme is relative to the base URL; one with a scheme (a page's next
  // link, an object's url) is used as it is, but only when it names the base URL's origin.
  boost::asio::awaitable<errors::Result<Response>> Get(std::string target);
  boost::asio::awaitable<errors::Result<Response>> Patch(std::string target, std::string body);
  // A POST is not idempotent: it is never sent twice, not even after a kept-alive connection
  // turned out closed (NetBox may have acted on it before the close).
  boost::asio::awaitable<errors::Result<Response>> Post(std::string target, std::string body);
  boost::asio::awaitable<errors::Result<Response>> Options(std::string target);

  const ClientSettings& Settings() const { return settings_; }
  // The "Authorization" header value: "Bearer" for v2 tokens (nbt_...), else "Token".
  static std::string AuthorizationFor(const std::string& token);
  // TCP connections opened so far, for benchmarks and tests of connection reuse.
  std::size_t ConnectionsOpened() const;
  // TCP connections open now (in use or idle), and requests waiting for a free one.
  std::size_t ConnectionsOpen() const;
  std::size_t RequestsWaiting() const;

  // Where a target goes, or why it may not be requested.
  errors::Result<Url> Resolve(const std::string& target) const;

 private:
  struct Impl;
  enum class Method { Get, Patch, Post, Options };
  Client(ClientSettings settings, Url base);
  boost::asio::awaitable<errors::Result<Response>> Request(Method method, std::string target,
                                                           std::string body);
  // Request, told to the observer.
  boost::asio::awaitable<errors::Result<Response>> Observed(Method method, std::string target,
                                                            std::string body);

  ClientSettings settings_;
  Url base_;
  std::string basePath_;  // the base URL's path without a trailing "/"
  std::unique_ptr<Impl> impl_;
};

}  // namespace netbox
