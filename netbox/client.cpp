#include "netbox/client.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <vector>

#include "strfmt/strfmt.hpp"
#include "tarvex/types.hpp"

namespace netbox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Each connection's stream runs on its own strand: the stream's timer closes the socket on a
// time-out, and that must never run at once with the request's own use of the stream.
using Strand = asio::strand<asio::io_context::executor_type>;
using TcpStream = beast::basic_stream<tcp, Strand>;
using TlsStream = beast::ssl_stream<TcpStream>;

struct Connection {
  Connection(asio::io_context::executor_type ex, bool https, asio::ssl::context& ssl,
             std::shared_ptr<std::atomic<std::size_t>> open)
      : strand(asio::make_strand(ex)), open_(std::move(open)) {
    if (https) {
      tls = std::make_unique<TlsStream>(strand, ssl);
    } else {
      plain = std::make_unique<TcpStream>(strand);
    }
  }
  ~Connection() {
    if (connected) open_->fetch_sub(1);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Counted among the open connections from its connect to its end.
  void Connected() {
    connected = true;
    open_->fetch_add(1);
  }

  Strand strand;
  std::unique_ptr<TcpStream> plain;
  std::unique_ptr<TlsStream> tls;
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idleSince{};  // when it last went back to the idle list

  TcpStream& Lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> open_;
  bool connected = false;
};

// What one try on one connection came to.
struct Attempt {
  enum Outcome { Answered, Unusable, Stale, Failed } outcome = Failed;
  Response response;
  std::string why;  // for Stale and Failed
};

// An idle keep-alive connection is reusable only while nothing is waiting to be read on it:
// readable means NetBox closed it (or sent something unasked), so it is dropped instead.
bool StillUsable(Connection& c) {
  auto& sock = c.Lowest().socket();
  if (!sock.is_open()) return false;
  pollfd p{sock.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

template <class Stream>
asio::awaitable<error_code> WriteRead(Stream& stream, beast::flat_buffer& buffer,
                                      http::request<http::string_body>& req,
                                      http::response_parser<http::string_body>& parser) {
  auto [wec, written] = co_await http::async_write(stream, req, nothrow);
  if (wec) co_return wec;
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, nothrow);
  co_return rec;
}

// The I/O context a request's caller runs on, when its executor tells; else `fallback`.
asio::io_context::executor_type ContextOf(const asio::any_io_executor& ex,
                                          const asio::io_context::executor_type& fallback) {
  if (const auto* plain = ex.target<asio::io_context::executor_type>()) return *plain;
  if (const auto* strand = ex.target<Strand>()) return strand->get_inner_executor();
  return fallback;
}

// Errors that say a reused connection had been closed by NetBox before our request reached it.
bool IsStaleConnection(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

}  // namespace

bool ResendsAfterStaleReuse(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "PATCH";
}

struct Client::Impl {
  Impl(asio::io_context::executor_type ex, std::size_t cap, std::size_t maxBody,
       std::chrono::milliseconds maxIdleFor)
      : executor(ex),
        ssl(asio::ssl::context::tls_client),
        slots(ex, cap),
        maxBodyBytes(maxBody),
        maxIdle(maxIdleFor) {}

  asio::io_context::executor_type executor;
  asio::ssl::context ssl;
  // One token per connection that may be open; a request holds one from start to end.
  asio::experimental::concurrent_channel<void(error_code)> slots;
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t maxBodyBytes;
  std::chrono::milliseconds maxIdle;
  std::atomic<std::size_t> opened{0};
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
  std::atomic<std::size_t> waiting{0};

  // Whether it is still usable is checked on the connection's strand, by Exchange. One on the
  // caller's context is preferred: its exchange then needs no other thread.
  std::unique_ptr<Connection> TakeIdle(const asio::io_context::executor_type& home) {
    std::lock_guard lock(mu);
    if (idle.empty()) return nullptr;
    auto it = std::find_if(idle.rbegin(), idle.rend(),
                           [&](const auto& c) { return c->strand.get_inner_executor() == home; });
    auto pos = it == idle.rend() ? std::prev(idle.end()) : std::prev(it.base());
    auto c = std::move(*pos);
    idle.erase(pos);
    return c;
  }
  void PutIdle(std::unique_ptr<Connection> c) {
    c->idleSince = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    idle.push_back(std::move(c));
  }

  asio::awaitable<Attempt> Exchange(std::unique_ptr<Connection> conn, bool reused, const Url& url,
                                    http::request<http::string_body>& req,
                                    std::chrono::steady_clock::time_point deadline);
};

std::string Response::StatusText() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

std::string Client::AuthorizationFor(const std::string& token) {
  return (token.starts_with("nbt_") ? "Bearer " : "Token ") + token;
}

errors::Result<std::shared_ptr<Client>> Client::New(asio::io_context::executor_type executor,
                                                    ClientSettings settings) {
  auto base = ParseUrl(settings.baseUrl);
  if (!base) return std::unexpected(base.error());
  if (base->target.find('?') != std::string::npos) {
    return errors::Fail(strfmt::Sprintf("NetBox URL %q must not carry a query", settings.baseUrl));
  }
  if (settings.maxConnections == 0) settings.maxConnections = 1;
  std::shared_ptr<Client> client(new Client(std::move(settings), std::move(*base)));
  client->impl_ = std::make_unique<Impl>(executor, client->settings_.maxConnections,
                                         client->settings_.maxBodyBytes, client->settings_.maxIdle);
  for (std::size_t i = 0; i < client->settings_.maxConnections; ++i) {
    client->impl_->slots.try_send(error_code{});
  }
  error_code ec;
  auto& ssl = client->impl_->ssl;
  ssl.set_verify_mode(asio::ssl::verify_peer, ec);
  if (!ec) ssl.set_default_verify_paths(ec);
  if (!ec && !client->settings_.caFile.empty()) ssl.load_verify_file(client->settings_.caFile, ec);
  if (ec) return errors::Fail("setting up TLS for NetBox: " + ec.message());
  SSL_CTX_set_min_proto_version(ssl.native_handle(), TLS1_2_VERSION);
  return client;
}

Client::Client(ClientSettings settings, Url base)
    : settings_(std::move(settings)), base_(std::move(base)) {
  basePath_ = base_.target;
  while (!basePath_.empty() && basePath_.back() == '/') basePath_.pop_back();
}

Client::~Client() = default;

std::size_t Client::ConnectionsOpened() const {
  return impl_->opened.load();
}

std::size_t Client::ConnectionsOpen() const {
  return impl_->open->load(std::memory_order_relaxed);
}

std::size_t Client::RequestsWaiting() const {
  return impl_->waiting.load(std::memory_order_relaxed);
}

errors::Result<Url> Client::Resolve(const std::string& target) const {
  if (!HasScheme(target)) {
    Url u = base_;
    u.target = basePath_ + (target.starts_with('/') ? target : "/" + target);
    return u;
  }
  auto u = ParseUrl(target);
  if (!u) return u;
  // NetBox behind a misconfigured proxy may hand out links to another host or scheme; the
  // token must never follow them.
  if (!u->SameOrigin(base_)) {
    return errors::Fail(
        strfmt::Sprintf("refusing to request %q: it is not on the configured NetBox origin %v",
                        target, base_.Origin()));
  }
  return u;
}

asio::awaitable<errors::Result<Response>> Client::Get(std::string target) {
  return Observed(Method::Get, std::move(target), {});
}

asio::awaitable<errors::Result<Response>> Client::Patch(std::string target, std::string body) {
  return Observed(Method::Patch, std::move(target), std::move(body));
}

asio::awaitable<errors::Result<Response>> Client::Post(std::string target, std::string body) {
  return Observed(Method::Post, std::move(target), std::move(body));
}

asio::awaitable<errors::Result<Response>> Client::Options(std::string target) {
  return Observed(Method::Options, std::move(target), {});
}

asio::awaitable<errors::Result<Response>> Client::Observed(Method method, std::string target,
                                                           std::string body) {
  if (!settings_.observer) co_return co_await Request(method, std::move(target), std::move(body));
  auto self = shared_from_this();
  const auto start = std::chrono::steady_clock::now();
  auto result = co_await Request(method, std::move(target), std::move(body));
  RequestRecord record;
  record.patch = method == Method::Patch;
  record.post = method == Method::Post;
  record.took = std::chrono::steady_clock::now() - start;
  if (result) {
    record.status = result->status;
  } else {
    record.timedOut = result.error().message().ends_with(": request timed out");
  }
  settings_.observer(record);
  co_return result;
}

asio::awaitable<errors::Result<Response>> Client::Request(Method method, std::string target,
                                                          std::string body) {
  auto self = shared_from_this();  // the pool outlives every request in flight
  static constexpr std::pair<http::verb, const char*> kMethods[] = {
      {http::verb::get, "Get"},
      {http::verb::patch, "Patch"},
      {http::verb::post, "Post"},
      {http::verb::options, "Options"}};
  const http::verb verb = kMethods[static_cast<int>(method)].first;
  const char* name = kMethods[static_cast<int>(method)].second;
  const bool withBody = method == Method::Patch || method == Method::Post;
  auto url = Resolve(target);
  if (!url) co_return std::unexpected(url.error());
  const std::string shown = url->scheme + "://" + url->HostHeader() + url->target;
  auto fail = [&](const std::string& why) {
    return errors::Fail(strfmt::Sprintf("%v %q: %v", name, shown, why));
  };

  impl_->waiting.fetch_add(1, std::memory_order_relaxed);
  auto [slotErr] = co_await impl_->slots.async_receive(nothrow);
  impl_->waiting.fetch_sub(1, std::memory_order_relaxed);
  if (slotErr) co_return fail("no connection slot: " + slotErr.message());
  struct SlotGuard {
    Impl& impl;
    ~SlotGuard() {
      // Once its io_context has stopped, a request ends only by being destroyed with it. The
      // context's shutdown has by then destroyed the requests waiting for a slot while the
      // channel still counts them as waiting: handing the slot on would touch a destroyed one.
      if (impl.executor.context().stopped()) return;
      impl.slots.try_send(error_code{});
    }
  } guard{*impl_};
  // The time limit starts once a connection is ours: waiting behind other requests for a free
  // connection is not NetBox hanging.
  const auto deadline = std::chrono::steady_clock::now() + settings_.requestTimeout;

  http::request<http::string_body> req{verb, url->target, 11};
  req.set(http::field::host, url->HostHeader());
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json");
  req.set(http::field::user_agent, settings_.userAgent);
  req.set(http::field::authorization, AuthorizationFor(settings_.token));
  req.keep_alive(true);
  if (withBody) req.body() = std::move(body);
  req.prepare_payload();

  // A new connection lives on the caller's context: the thread that made the request does its
  // TLS and parsing, and the reply needs no hand-over between threads.
  const auto home = ContextOf(co_await asio::this_coro::executor, impl_->executor);
  for (bool resent = false;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return fail("request timed out");
    std::unique_ptr<Connection> conn = resent ? nullptr : impl_->TakeIdle(home);
    const bool reused = conn != nullptr;
    if (!conn) {
      conn = std::make_unique<Connection>(home, url->scheme == "https", impl_->ssl, impl_->open);
    }
    // Everything that touches the connection runs on its strand, where the stream's timer
    // closes the socket on a time-out: the two must never run at once on two threads.
    const Strand strand = conn->strand;
    Attempt done = co_await asio::co_spawn(
        strand, impl_->Exchange(std::move(conn), reused, *url, req, deadline), asio::use_awaitable);
    switch (done.outcome) {
      case Attempt::Answered:
        co_return std::move(done.response);
      case Attempt::Unusable:
        continue;  // another idle connection, or a fresh one
      case Attempt::Stale:
        // NetBox closed the kept-alive connection as the request went out on it, and no reply
        // began: the request goes out once more, on a fresh connection, when repeating it is
        // harmless.
        if (!resent && ResendsAfterStaleReuse(std::string_view(http::to_string(verb)))) {
          resent = true;
          continue;
        }
        co_return fail(done.why);
      case Attempt::Failed:
        co_return fail(done.why);
    }
  }
}

// Runs on the connection's strand and owns the connection: it is closed there, or handed back
// to the idle list from there.
asio::awaitable<Attempt> Client::Impl::Exchange(std::unique_ptr<Connection> conn, bool reused,
                                                const Url& url,
                                                http::request<http::string_body>& req,
                                                std::chrono::steady_clock::time_point deadline) {
  Attempt done;
  auto failed = [&](std::string why) {
    done.outcome = Attempt::Failed;
    done.why = std::move(why);
    return std::move(done);
  };
  // One idle long may be in the middle of being closed by NetBox, too late for StillUsable to
  // see it.
  if (reused &&
      (std::chrono::steady_clock::now() - conn->idleSince > maxIdle || !StillUsable(*conn))) {
    done.outcome = Attempt::Unusable;
    co_return done;
  }
  // The streams' timers get the deadline itself: a rounded remaining time could fire before
  // it, and the cancelled operation would not read as a time-out.
  if (!reused) {
    tcp::resolver resolver(conn->strand);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(url.host, std::to_string(url.port), nothrow);
    if (rec) co_return failed("resolving " + url.host + ": " + rec.message());
    conn->Lowest().expires_at(deadline);
    auto [cec, ep] = co_await conn->Lowest().async_connect(endpoints, nothrow);
    if (cec) {
      co_return failed(cec == beast::error::timeout ? "request timed out"
                                                    : "connecting: " + cec.message());
    }
    opened.fetch_add(1);
    conn->Connected();
    if (conn->tls) {
      // SNI and host name verification; an IP literal is checked against the IP SANs.
      if (!tarvex::ParseIP(url.host)) {
        SSL_set_tlsext_host_name(conn->tls->native_handle(), url.host.c_str());
      }
      conn->tls->set_verify_callback(asio::ssl::host_name_verification(url.host));
      auto [hec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, nothrow);
      if (hec) {
        co_return failed(hec == beast::error::timeout ? "request timed out"
                                                      : "TLS handshake: " + hec.message());
      }
    }
  }

  conn->Lowest().expires_at(deadline);
  http::response_parser<http::string_body> parser;
  parser.body_limit(maxBodyBytes);
  error_code ec = conn->tls ? co_await WriteRead(*conn->tls, conn->buffer, req, parser)
                            : co_await WriteRead(*conn->plain, conn->buffer, req, parser);
  if (ec) {
    if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline) {
      co_return failed("request timed out");
    }
    // Once a byte of the reply has come, NetBox has acted on the request.
    if (reused && !parser.got_some() && IsStaleConnection(ec)) {
      done.outcome = Attempt::Stale;
      done.why = ec.message();
      co_return done;
    }
    co_return failed(ec.message());
  }
  conn->Lowest().expires_never();
  auto& res = parser.get();
  done.outcome = Attempt::Answered;
  done.response.status = res.result_int();
  done.response.reason = std::string(res.reason());
  done.response.contentType = std::string(res[http::field::content_type]);
  done.response.body = std::move(res.body());
  if (res.keep_alive() && req.keep_alive()) PutIdle(std::move(conn));
  co_return done;
}

}  // namespace netbox
