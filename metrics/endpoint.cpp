#include "metrics/endpoint.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "metrics/address.hpp"
#include "metrics/exposition.hpp"
#include "strfmt/strfmt.hpp"

namespace metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
// After an error reply, what the client still sends is read and dropped for this long (and up
// to this much), so that closing does not reset the connection before the reply is read.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 64 * 1024;

// Sockets and the acceptor run on strands of their own. The strands are typed rather than kept
// behind the polymorphic executor, whose copies share one wrapper with a reference count that a
// connection's timer and a stop on another thread would drop at once.
using Strand = asio::strand<asio::io_context::executor_type>;
using Stream = beast::basic_stream<tcp, Strand>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Acceptor = asio::basic_socket_acceptor<tcp, Strand>;
using Timer = asio::steady_timer::rebind_executor<Strand>::other;

Strand NewStrand(const asio::io_context::executor_type& ex) {
  return asio::make_strand(ex);
}

using Response = http::response<http::string_body>;

Response Reply(http::status status, unsigned version, std::string_view type, std::string body) {
  Response res(status, version);
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  return res;
}

}  // namespace

namespace detail {

struct Session {
  Session(Socket socket, std::uint64_t n) : stream(std::move(socket)), seq(n) {}
  Stream stream;
  const std::uint64_t seq;  // the order of admission
  // Under the state's lock: whether it waits for a complete request, and whether it gave way.
  bool waiting = true;
  bool evicted = false;
};

struct EndpointState {
  EndpointState(asio::io_context::executor_type ex, std::string addr,
                std::shared_ptr<const Registry> reg, std::function<bool()> r, EndpointOptions o)
      : executor(std::move(ex)),
        address(std::move(addr)),
        registry(std::move(reg)),
        ready(std::move(r)),
        options(o) {}

  const asio::io_context::executor_type executor;
  const std::string address;
  const std::shared_ptr<const Registry> registry;
  const std::function<bool()> ready;
  const EndpointOptions options;

  mutable std::mutex mu;
  bool started = false;
  bool stopped = false;
  std::uint16_t port = 0;
  std::shared_ptr<Acceptor> acceptor;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  std::uint64_t admitted = 0;

  // A session for the accepted socket, or none when the endpoint is stopped or full of
  // connections being answered (the socket is then closed as it goes). When full, the oldest
  // waiting connection gives way: it leaves the count at once and is closed on its strand.
  std::shared_ptr<Session> Admit(Socket socket) {
    std::shared_ptr<Session> victim;
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu);
      if (stopped) return nullptr;
      if (sessions.size() >= options.maxConnections) {
        for (const auto& o : sessions) {
          if (o->waiting && (!victim || o->seq < victim->seq)) victim = o;
        }
        if (!victim) return nullptr;
        victim->evicted = true;
        sessions.erase(victim);
        if (options.evictions) options.evictions->Inc();
      }
      s = std::make_shared<Session>(std::move(socket), ++admitted);
      sessions.insert(s);
    }
    if (victim) {
      const Strand strand = victim->stream.get_executor();
      asio::post(strand, [victim = std::move(victim)] { victim->stream.close(); });
    }
    return s;
  }
  // Whether the session may go on, marking it as waiting for a request or being answered;
  // false once it gave way.
  bool Mark(Session& s, bool waiting) {
    std::lock_guard lock(mu);
    s.waiting = waiting;
    return !s.evicted;
  }
  void Release(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
  }

  Response Route(const http::request<http::empty_body>& req) const;
};

}  // namespace detail

using detail::EndpointState;
using detail::Session;

namespace {

asio::awaitable<void> Linger(Stream& stream) {
  error_code ignored;
  stream.socket().shutdown(asio::socket_base::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::array<char, 4096> sink;
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), nothrow);
    if (ec) break;
    drained += n;
  }
}

// The requests of one connection, one after the other, until it closes, fails, times out or
// asks to close.
asio::awaitable<void> Serve(std::shared_ptr<EndpointState> st, std::shared_ptr<Session> s) {
  Stream& stream = s->stream;
  const auto& opt = st->options;
  // Room for one request's header and the start of the next one's.
  beast::flat_buffer buffer(2 * opt.maxHeaderBytes);
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.maxHeaderBytes));
    stream.expires_after(opt.readTimeout);
    if (!st->Mark(*s, true)) break;
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, nothrow);
    if (!st->Mark(*s, false)) break;  // gave way meanwhile: a complete request comes too late

    Response res;
    bool close = true;
    bool linger = true;
    if (!ec && !parser.is_done()) {
      res = Reply(http::status::payload_too_large, parser.get().version(), kTextType,
                  "request bodies are not accepted\n");
    } else if (!ec) {
      res = st->Route(parser.get());
      close = !parser.get().keep_alive();
      linger = false;
    } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      res = Reply(http::status::request_header_fields_too_large, 11, kTextType,
                  "request header too large\n");
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      res = Reply(http::status::bad_request, 11, kTextType, "malformed request\n");
    } else {
      break;  // closed by the client, timed out, reset or stopped: nobody to answer
    }
    res.keep_alive(!close);
    res.prepare_payload();
    // The answer to HEAD says how long the body would be, without it.
    if (!ec && parser.get().method() == http::verb::head) res.body().clear();
    stream.expires_after(opt.writeTimeout);
    auto [wec, written] = co_await http::async_write(stream, res, nothrow);
    if (wec) break;
    if (close) {
      if (linger) {
        st->Mark(*s, true);  // answered and on its way out: it may give way
        co_await Linger(stream);
      } else {
        error_code ignored;
        stream.socket().shutdown(asio::socket_base::shutdown_send, ignored);
      }
      break;
    }
  }
  stream.close();
  st->Release(s);
}

asio::awaitable<void> AcceptLoop(std::shared_ptr<EndpointState> st,
                                 std::shared_ptr<Acceptor> acceptor) {
  Timer pause(acceptor->get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(NewStrand(st->executor), nothrow);
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or the like: wait a little instead of spinning on the error.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(nothrow);
      continue;
    }
    if (auto session = st->Admit(std::move(socket))) {
      asio::co_spawn(session->stream.get_executor(), Serve(st, session), asio::detached);
    }
  }
}

}  // namespace

Response EndpointState::Route(const http::request<http::empty_body>& req) const {
  const unsigned v = req.version();
  std::string_view path = req.target();
  path = path.substr(0, path.find('?'));
  if (path != "/metrics" && path != "/healthz") {
    return Reply(http::status::not_found, v, kTextType, "not found\n");
  }
  if (req.method() != http::verb::get) {
    Response res = Reply(http::status::method_not_allowed, v, kTextType, "method not allowed\n");
    res.set(http::field::allow, "GET");
    return res;
  }
  if (path == "/metrics") {
    return Reply(http::status::ok, v, kExpositionContentType, registry->Render());
  }
  if (!ready || ready()) return Reply(http::status::ok, v, kTextType, "ready\n");
  return Reply(http::status::service_unavailable, v, kTextType, "not ready\n");
}

Endpoint::Endpoint(asio::io_context::executor_type executor, std::string address,
                   std::shared_ptr<const Registry> registry, std::function<bool()> ready,
                   EndpointOptions options)
    : state_(std::make_shared<EndpointState>(std::move(executor), std::move(address),
                                             std::move(registry), std::move(ready), options)) {}

Endpoint::~Endpoint() {
  Stop();
}

errors::Status Endpoint::Start() {
  EndpointState& st = *state_;
  std::lock_guard lock(st.mu);
  if (st.started || st.stopped) {
    return errors::Fail("the metrics endpoint was started or stopped already");
  }
  auto addr = ParseListenAddress(st.address);
  if (!addr) return std::unexpected(addr.error());
  auto fail = [&](const std::string& why, error_code ec = {}) {
    return errors::Fail(strfmt::Sprintf("metrics listen %v: %v", st.address, why), ec);
  };

  tcp::endpoint endpoint;
  const bool all = addr->host.empty();
  if (all) {
    endpoint = tcp::endpoint(tcp::v6(), addr->port);
  } else {
    error_code ec;
    const auto ip =
        asio::ip::make_address(addr->host == "localhost" ? "127.0.0.1" : addr->host, ec);
    if (ec) return fail("the host must be an IP address or localhost");
    endpoint = tcp::endpoint(ip, addr->port);
  }

  auto acceptor = std::make_shared<Acceptor>(NewStrand(st.executor));
  error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (ec && all) {
    // No IPv6 on this host: every IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), addr->port);
    acceptor->open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket: " + ec.message(), ec);
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (all && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
  acceptor->bind(endpoint, ec);
  if (ec) return fail("bind: " + ec.message(), ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message(), ec);

  st.port = acceptor->local_endpoint().port();
  st.acceptor = acceptor;
  st.started = true;
  asio::co_spawn(acceptor->get_executor(), AcceptLoop(state_, acceptor), asio::detached);
  return {};
}

void Endpoint::Stop() {
  std::shared_ptr<Acceptor> acceptor;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
    acceptor = std::move(state_->acceptor);
    sessions.assign(state_->sessions.begin(), state_->sessions.end());
  }
  // Every reference taken here moves to the strand it belongs to, so that a connection (or the
  // listener) is never destroyed on this thread while a handler of its own is running.
  if (acceptor) {
    const Strand strand = acceptor->get_executor();
    asio::post(strand, [acceptor = std::move(acceptor)] {
      error_code ignored;
      acceptor->close(ignored);
    });
  }
  for (auto& s : sessions) {
    const Strand strand = s->stream.get_executor();
    asio::post(strand, [s = std::move(s)] { s->stream.close(); });
  }
}

std::uint16_t Endpoint::Port() const {
  std::lock_guard lock(state_->mu);
  return state_->port;
}

std::size_t Endpoint::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->sessions.size();
}

}  // namespace metrics
