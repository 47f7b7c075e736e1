#include "netbox/client.hpp"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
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

struct Connection {
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;

  beast::tcp_stream& Lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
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
asio::awaitable<error_code> Exchange(Stream& stream, beast::flat_buffer& buffer,
                                     http::request<http::string_body>& req,
                                     http::response_parser<http::string_body>& parser) {
  auto [wec, written] = co_await http::async_write(stream, req, nothrow);
  if (wec) co_return wec;
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, nothrow);
  co_return rec;
}

// Errors that say a reused connection had been closed by NetBox before our request reached it.
bool IsStaleConnection(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

// Whether the io_context behind the executor has stopped; false for other kinds of executor.
bool ContextStopped(const asio::any_io_executor& ex) {
  if (const auto* e = ex.target<asio::io_context::executor_type>()) return e->context().stopped();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->get_inner_executor().context().stopped();
  }
  return false;
}

}  // namespace

struct Client::Impl {
  Impl(asio::any_io_executor ex, std::size_t cap)
      : executor(ex), ssl(asio::ssl::context::tls_client), slots(ex, cap) {}

  asio::any_io_executor executor;
  asio::ssl::context ssl;
  // One token per connection that may be open; a request holds one from start to end.
  asio::experimental::concurrent_channel<void(error_code)> slots;
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;

  std::unique_ptr<Connection> TakeIdle() {
    std::lock_guard lock(mu);
    while (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      if (StillUsable(*c)) return c;
    }
    return nullptr;
  }
  void PutIdle(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(c));
  }
};

std::string Response::StatusText() const {
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

std::string Client::AuthorizationFor(const std::string& token) {
  return (token.starts_with("nbt_") ? "Bearer " : "Token ") + token;
}

errors::Result<std::shared_ptr<Client>> Client::New(asio::any_io_executor executor,
                                                    ClientSettings settings) {
  auto base = ParseUrl(settings.baseUrl);
  if (!base) return std::unexpected(base.error());
  if (base->target.find('?') != std::string::npos) {
    return errors::Fail(strfmt::Sprintf("NetBox URL %q must not carry a query", settings.baseUrl));
  }
  if (settings.maxConnections == 0) settings.maxConnections = 1;
  std::shared_ptr<Client> client(new Client(std::move(settings), std::move(*base)));
  client->impl_ = std::make_unique<Impl>(executor, client->settings_.maxConnections);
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
  return Request(false, std::move(target), {});
}

asio::awaitable<errors::Result<Response>> Client::Patch(std::string target, std::string body) {
  return Request(true, std::move(target), std::move(body));
}

asio::awaitable<errors::Result<Response>> Client::Request(bool patch, std::string target,
                                                          std::string body) {
  auto self = shared_from_this();  // the pool outlives every request in flight
  const char* method = patch ? "Patch" : "Get";
  auto url = Resolve(target);
  if (!url) co_return std::unexpected(url.error());
  const std::string shown = url->scheme + "://" + url->HostHeader() + url->target;
  auto fail = [&](const std::string& why) {
    return errors::Fail(strfmt::Sprintf("%v %q: %v", method, shown, why));
  };

  auto [slotErr] = co_await impl_->slots.async_receive(nothrow);
  if (slotErr) co_return fail("no connection slot: " + slotErr.message());
  struct SlotGuard {
    Impl& impl;
    ~SlotGuard() {
      // Once its io_context has stopped, a request ends only by being destroyed with it. The
      // context's shutdown has by then destroyed the requests waiting for a slot while the
      // channel still counts them as waiting: handing the slot on would touch a destroyed one.
      if (ContextStopped(impl.executor)) return;
      impl.slots.try_send(error_code{});
    }
  } guard{*impl_};
  // The time limit starts once a connection is ours: waiting behind other requests for a free
  // connection is not NetBox hanging.
  const auto deadline = std::chrono::steady_clock::now() + settings_.requestTimeout;

  http::request<http::string_body> req{patch ? http::verb::patch : http::verb::get, url->target,
                                       11};
  req.set(http::field::host, url->HostHeader());
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json");
  req.set(http::field::user_agent, settings_.userAgent);
  req.set(http::field::authorization, AuthorizationFor(settings_.token));
  req.keep_alive(true);
  if (patch) req.body() = std::move(body);
  req.prepare_payload();

  for (int attempt = 0; attempt < 2; ++attempt) {
    // The streams' timers get the deadline itself: a rounded remaining time could fire before
    // it, and the cancelled operation would not read as a time-out.
    if (std::chrono::steady_clock::now() >= deadline) co_return fail("request timed out");

    std::unique_ptr<Connection> conn = impl_->TakeIdle();
    const bool reused = conn != nullptr;
    if (!conn) {
      conn = std::make_unique<Connection>();
      // Each connection has its own strand: the stream's timer and its I/O must never run at
      // once on two threads of the pool.
      auto strand = asio::make_strand(impl_->executor);
      if (url->scheme == "https") {
        conn->tls = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(strand, impl_->ssl);
      } else {
        conn->plain = std::make_unique<beast::tcp_stream>(strand);
      }
      tcp::resolver resolver(impl_->executor);
      auto [rec, endpoints] =
          co_await resolver.async_resolve(url->host, std::to_string(url->port), nothrow);
      if (rec) co_return fail("resolving " + url->host + ": " + rec.message());
      conn->Lowest().expires_at(deadline);
      auto [cec, ep] = co_await conn->Lowest().async_connect(endpoints, nothrow);
      if (cec) {
        co_return fail(cec == beast::error::timeout ? "request timed out"
                                                    : "connecting: " + cec.message());
      }
      opened_.fetch_add(1);
      if (conn->tls) {
        // SNI and host name verification; an IP literal is checked against the IP SANs.
        if (!tarvex::ParseIP(url->host)) {
          SSL_set_tlsext_host_name(conn->tls->native_handle(), url->host.c_str());
        }
        conn->tls->set_verify_callback(asio::ssl::host_name_verification(url->host));
        auto [hec] = co_await conn->tls->async_handshake(asio::ssl::stream_base::client, nothrow);
        if (hec) {
          co_return fail(hec == beast::error::timeout ? "request timed out"
                                                      : "TLS handshake: " + hec.message());
        }
      }
    }

    conn->Lowest().expires_at(deadline);
    http::response_parser<http::string_body> parser;
    parser.body_limit(settings_.maxBodyBytes);
    error_code ec = conn->tls ? co_await Exchange(*conn->tls, conn->buffer, req, parser)
                              : co_await Exchange(*conn->plain, conn->buffer, req, parser);
    if (ec) {
      // A GET on a kept-alive connection that NetBox had already closed goes out once more on
      // a fresh connection; nothing reached NetBox the first time.
      if (reused && !patch && IsStaleConnection(ec)) continue;
      if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline) {
        co_return fail("request timed out");
      }
      co_return fail(ec.message());
    }
    conn->Lowest().expires_never();
    auto& res = parser.get();
    Response out;
    out.status = res.result_int();
    out.reason = std::string(res.reason());
    out.contentType = std::string(res[http::field::content_type]);
    out.body = std::move(res.body());
    if (res.keep_alive() && req.keep_alive()) impl_->PutIdle(std::move(conn));
    co_return out;
  }
  co_return fail("connection closed by NetBox");
}

}  // namespace netbox
