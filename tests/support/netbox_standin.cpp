/*
 * Runs an HTTP or HTTPS server on loopback as coroutines on its own threads. Listen binds the
 * socket and starts Accept, which gives each connection a strand and a Session; Session does the
 * TLS handshake, if one is wanted, and hands the stream to Serve. Serve reads one request at a
 * time, has Decide turn it into a Plan under mu, then carries the plan out with the lock released.
 * The public Server methods reach the same knobs, store, log and counters under that mutex from
 * the test's threads. Stop joins the threads before it destroys the coroutines they ran.
 */
#include "support/netbox_standin.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "support/logged_request.hpp"
#include "support/netbox_standin_api.hpp"
#include "support/netbox_standin_query.hpp"

namespace netbox_standin {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code with its results instead of throwing, so a
// broken connection is an ordinary branch below.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A client that keeps an idle connection longer than this loses it, as behind a real proxy.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// Bounds a whole reply, not each write: Serve sets the deadline once and then sends the header and
// all chunks under it.
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// Without a bound, a client that connects and then stays silent would keep its Session waiting in
// the handshake.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr std::size_t kHeaderLimit = 64 * 1024;

// Compares without regard to ASCII case, so a fault for "patch" matches "PATCH". The four-iterator
// std::equal is false for unequal lengths, and the casts keep toupper's argument from being
// negative.
bool SameMethod(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) ==
           std::toupper(static_cast<unsigned char>(y));
  });
}

// Plain TCP carries no server name. This overload lets the Serve template make the same call for
// both kinds of stream.
std::string ServerName(beast::tcp_stream&) {
  return {};
}
// The name the client asked for in the TLS handshake (SNI). OpenSSL returns null when the client
// sent none, which becomes an empty string.
std::string ServerName(beast::ssl_stream<beast::tcp_stream>& stream) {
  const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

// Counts a request by the kind RequestCounts tells apart.
void Count(RequestCounts& counts, std::string_view method, std::string_view target,
           const Store& store) {
  // Without a '?' this is npos, and substr(0, npos) below then yields the whole target as the
  // path.
  const std::size_t q = target.find('?');
  if (method == "PATCH") {
    ++counts.patches;
  } else if (method == "POST") {
    // A POST or PATCH counts by its method alone, whatever its path and whether or not it
    // succeeded.
    ++counts.posts;
  } else if (method != "GET" || target.substr(0, q) != kVmListPath) {
    // The path must equal the VM list exactly, so a GET of one VM, of clusters or of devices lands
    // here.
    ++counts.other;
  } else {
    const QueryParams params =
        q == std::string_view::npos ? QueryParams{} : ParseQuery(target.substr(q + 1));
    // The same reader serves Api::Search, so a search is counted by the filters that really
    // applied: a parameter ignored there is ignored here.
    const SearchFilter filter = ReadSearchFilter(params, store);
    // Adds 1 or 0, beside the search kind counted next; a search can raise both.
    counts.withoutConfigContext += ExcludesConfigContext(params);
    // Each search raises one counter, and the first filter kind present wins: name__ic=web
    // together with name=db counts as searchesContains.
    ++(!filter.contains.empty()       ? counts.searchesContains
       : !filter.exact.empty()        ? counts.searchesExact
       : !filter.customFields.empty() ? counts.searchesCustomField
                                      : counts.searchesOther);
  }
}

// The length of the request line: from the parser when it has read the line, otherwise the
// bytes before the first CRLF (all of them when there is none).
std::size_t RequestLineLength(const http::request_parser<http::string_body>& parser,
                              const beast::flat_buffer& buffer) {
  const auto& head = parser.get();
  // The target stays empty until the parser has accepted the request line.
  if (!head.target().empty()) {
    // "GET /api/ HTTP/1.1" gives 3 + 1 + 5 + 1 + 8 = 18. "HTTP/1.0" is as long as "HTTP/1.1", so
    // the version need not be looked up.
    return head.method_string().size() + 1 + head.target().size() + 1 +
           std::string_view("HTTP/1.1").size();
  }
  const std::string_view raw(static_cast<const char*>(buffer.data().data()), buffer.size());
  // find returns npos when there is no CRLF yet, and min turns that into the number of bytes held.
  return std::min(raw.find("\r\n"), raw.size());
}

// set replaces a field of the same name, so of two equal names in reply.headers the later wins.
// Callers add the length or chunk framing afterwards.
template <class Message>
void SetHeaders(Message& m, const ApiReply& reply) {
  if (!reply.contentType.empty()) m.set(http::field::content_type, reply.contentType);
  for (const auto& h : reply.headers) m.set(h.name, h.value);
}

}  // namespace

// Members are destroyed from the last to the first: the io_context, whose coroutines may use ssl,
// goes before ssl, and the state under mu outlives both.
struct Server::Impl {
  // o has been moved from by the time api is built, so api reads options, which works because
  // options is declared before it.
  explicit Impl(Options o)
      : options(std::move(o)),
        api(ApiSettings{.tokens = options.tokens,
                        .pageSize = options.pageSize,
                        .maxPageSize = options.maxPageSize,
                        .advertisedOrigin = {},
                        .https = options.tls.has_value()}) {}

  void Listen();
  void Stop();
  asio::awaitable<void> Accept(tcp::acceptor acceptor);
  asio::awaitable<void> Session(tcp::socket socket, std::uint64_t connection);
  // The requests of one connection, over plain TCP or TLS.
  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream, std::uint64_t connection);

  // What one request gets, decided under the lock so that knobs change atomically.
  struct Plan {
    // Empty when the request is served as usual, which includes one that met a Delay fault.
    std::optional<Fault::Kind> fault;
    // Filled for a usual answer and for the Reply and Truncate faults; Drop, Reset and Hang leave
    // it as constructed.
    ApiReply reply;
    // The general latency plus that of a Delay fault, waited out by Serve after the store has
    // already changed.
    std::chrono::milliseconds latency{0};
    bool closeAfterReply = false;
    std::size_t chunkBytes = 0;
  };
  Plan Decide(LoggedRequest entry);
  std::optional<Fault> TakeFault(const std::string& method, const std::string& target);
  void Finished();
  std::size_t MaxRequestLine() const;

  // Never changes after construction, so the server threads read it without the lock.
  const Options options;
  std::string localHost;  // "host:port", for requests without a Host header
  // Written by Listen before the first thread starts and not changed later, so it needs no lock;
  // the same holds for localHost.
  std::uint16_t port = 0;

  // Everything below is shared by the server threads and the test, under mu.
  mutable std::mutex mu;
  // Notified by Decide after requests has grown; WaitForRequests sleeps on it.
  mutable std::condition_variable changed;
  // Api does no locking itself, so each use of it, its store or its settings needs mu.
  Api api;
  std::chrono::milliseconds latency{0};
  bool closeAfterReply = false;
  // 0 stands for kIdleTimeout.
  std::chrono::milliseconds keepAlive{0};
  std::size_t chunkBytes = 0;
  std::size_t maxRequestLine = kMaxRequestLine;
  // Kept in the order added, which is the order TakeFault tries them; a fault that is used up is
  // erased.
  std::vector<Fault> faults;
  std::mt19937_64 chance{20261214};  // fixed seed: a run with random faults can be repeated
  // Decide copies it under mu and calls the copy after unlocking.
  std::function<void(const LoggedRequest&)> onRequest;
  std::vector<LoggedRequest> log;
  // connections also numbers the connections, starting at 1. inFlight grows in Decide and shrinks
  // in Finished, so the two calls must stay paired.
  std::size_t connections = 0, requests = 0, inFlight = 0, peakInFlight = 0;
  RequestCounts counts;

  std::optional<asio::ssl::context> ssl;  // set when serving HTTPS
  // Null before Listen and again after Stop, which tells from it whether there is anything left to
  // stop.
  std::unique_ptr<asio::io_context> ioc;
  std::vector<std::thread> threads;
};

// Runs on the constructing thread and throws std::system_error at the first step that fails. The
// socket already listens when the threads start, so a client can connect as soon as the
// constructor returns.
void Server::Impl::Listen() {
  boost::system::error_code ec;
  // make_address parses numeric addresses and looks up no names, so "localhost" is translated
  // first.
  const std::string host = options.host == "localhost" ? "127.0.0.1" : options.host;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "not a loopback address: " + options.host);
  }
  // Looks at ec as the last step left it, so it has to follow each step directly: the next call
  // overwrites ec.
  const auto check = [&](const char* what) {
    if (ec) throw std::system_error(ec, what);
  };
  // Done before any thread starts, because Session tests ssl without a lock.
  if (options.tls) {
    ssl.emplace(asio::ssl::context::tls_server);
    ssl->use_certificate_chain(asio::buffer(options.tls->certChainPem), ec);
    check("TLS certificate");
    ssl->use_private_key(asio::buffer(options.tls->keyPem), asio::ssl::context::pem, ec);
    check("TLS private key");
  }
  // Zero threads would leave nobody to run the coroutines, so 0 counts as 1, here and in the loop
  // below.
  ioc = std::make_unique<asio::io_context>(static_cast<int>(std::max(1u, options.threads)));
  tcp::acceptor acceptor(*ioc);
  const tcp::endpoint endpoint(address, options.port);
  acceptor.open(endpoint.protocol(), ec);
  check("open");
  // Has to come before bind to have an effect; it lets a restarted server take a port whose old
  // connections are still in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  check("reuse address");
  acceptor.bind(endpoint, ec);
  check("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  check("listen");
  // With options.port 0 the kernel chose the port, so it is read back from the bound socket.
  port = acceptor.local_endpoint().port();
  // An IPv6 address needs brackets before the port: "::1" and 8080 give "[::1]:8080".
  localHost = (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);

  // Spawned before the threads start, since run() returns at once when the context has no work.
  // The empty handler drops an exception that ends the coroutine, which then never reaches run().
  asio::co_spawn(*ioc, Accept(std::move(acceptor)), [](std::exception_ptr) {});
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) {
    threads.emplace_back([this] { ioc->run(); });
  }
}

// Can be called again: the second call finds no context and returns. The order is stop, join,
// destroy, so no thread is inside a coroutine when it is destroyed. mu must be free here, because
// destroying a suspended Serve may run Done, which locks it.
void Server::Impl::Stop() {
  if (!ioc) return;
  ioc->stop();
  for (auto& t : threads) t.join();
  threads.clear();
  // Destroying the context destroys the suspended coroutines and with them their sockets.
  ioc.reset();
}

asio::awaitable<void> Server::Impl::Accept(tcp::acceptor acceptor) {
  for (;;) {
    // Each connection runs on its own strand, so its timer and its I/O never race.
    asio::any_io_executor strand = asio::make_strand(*ioc);
    // The new socket takes the strand as its executor, so what is awaited on it resumes there.
    auto [ec, socket] = co_await acceptor.async_accept(strand, kUseTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, say: wait a little rather than spin.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(20));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    std::uint64_t connection;
    {
      std::lock_guard lock(mu);
      // Counted before the TLS handshake, so a client that then refuses the certificate still
      // counts.
      connection = ++connections;
    }
    // Session runs on its own from here and the loop goes straight back to accepting; an exception
    // ends that one connection.
    asio::co_spawn(strand, Session(std::move(socket), connection), [](std::exception_ptr) {});
  }
}

// Call with mu held: it changes faults and chance. An empty method or target matches anything, and
// a target matches as a substring of path and query together.
std::optional<Fault> Server::Impl::TakeFault(const std::string& method, const std::string& target) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->method.empty() && !SameMethod(it->method, method)) continue;
    if (!it->target.empty() && target.find(it->target) == std::string::npos) continue;
    // The draw lies in [0, 1), so share 0.25 applies when it is below 0.25 and share 0 never does.
    // With share 1 or more nothing is drawn, which leaves the random sequence where it was.
    if (it->share < 1.0 && std::uniform_real_distribution<double>(0.0, 1.0)(chance) >= it->share) {
      continue;
    }
    // Copied first, since the erase below would leave it dangling.
    Fault f = *it;
    // No times means no end. With times 2 the first match leaves 1 and the second reaches 0 and
    // erases the fault.
    if (it->times && --*it->times == 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

// Takes one request from log entry to plan in a single locked step, so a knob changed meanwhile
// applies to it wholly or not at all. The callback runs after unlocking, so it may call Server
// methods, and the reply waits until it returns.
Server::Impl::Plan Server::Impl::Decide(LoggedRequest entry) {
  Plan plan;
  std::function<void(const LoggedRequest&)> callback;
  {
    std::lock_guard lock(mu);
    std::optional<Fault> fault = TakeFault(entry.method, entry.target);
    plan.latency = latency;
    if (fault && fault->kind == Fault::Kind::Delay) {
      // A latency of 50 ms and a fault's 200 ms make 250 ms.
      plan.latency += fault->delay;
      fault.reset();  // otherwise served as usual
    }
    if (fault) plan.fault = fault->kind;
    // A truncated reply is still a real one: the API handles the request, so a write takes effect
    // though the client gets half the answer. Drop, Reset and Hang leave the store untouched.
    if (!fault || fault->kind == Fault::Kind::Truncate) {
      plan.reply = api.Handle(ApiRequest{.method = entry.method,
                                         .target = entry.target,
                                         .headers = entry.headers,
                                         .body = entry.body},
                              localHost);
    } else if (fault->kind == Fault::Kind::Reply) {
      // Keeps the status at three digits: 42 becomes 100 and 1200 becomes 999.
      plan.reply = ApiReply{.status = std::clamp(fault->status, 100u, 999u),
                            .contentType = fault->contentType,
                            .headers = {},
                            .body = fault->body};
    }
    const bool replies = !fault || fault->kind == Fault::Kind::Reply;
    // The log shows 0 for a request that gets no complete reply, a truncated one included.
    entry.status = replies ? plan.reply.status : 0;
    plan.closeAfterReply = closeAfterReply;
    plan.chunkBytes = chunkBytes;
    callback = onRequest;
    // Counted under the same lock that appends to the log, so a test woken by WaitForRequests
    // finds the entry in Log().
    ++requests;
    Count(counts, entry.method, entry.target, api.store());
    counts.bulkPatchedObjects += plan.reply.bulkPatched;
    counts.createdObjects += plan.reply.created;
    // inFlight is raised before it is compared: a third request beside two in progress makes the
    // peak at least 3.
    peakInFlight = std::max(peakInFlight, ++inFlight);
    if (options.keepLog) log.push_back(entry);
  }
  // Sent after unlocking, so a woken waiter does not run straight into a held mutex.
  changed.notify_all();
  if (callback) callback(entry);
  return plan;
}

// Called by the destructor of Done in Serve, so it runs however the request ends.
void Server::Impl::Finished() {
  std::lock_guard lock(mu);
  --inFlight;
}

// Takes mu itself and so must not be called with it held, as std::mutex is not recursive.
std::size_t Server::Impl::MaxRequestLine() const {
  std::lock_guard lock(mu);
  return maxRequestLine;
}

// The stream lives in this coroutine's frame and Serve gets a reference, so Serve is awaited, not
// spawned. When it returns, the stream is destroyed and its socket closes.
asio::awaitable<void> Server::Impl::Session(tcp::socket socket, std::uint64_t connection) {
  if (!ssl) {
    beast::tcp_stream stream(std::move(socket));
    co_await Serve(stream, connection);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *ssl);
  // The timer belongs to the TCP layer under the TLS stream; one deadline covers the whole
  // handshake.
  beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
  // A client that refuses the certificate ends here, before it can send a request.
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUseTuple);
  if (ec) co_return;
  co_await Serve(stream, connection);
}

template <class Stream>
asio::awaitable<void> Server::Impl::Serve(Stream& stream, std::uint64_t connection) {
  beast::tcp_stream& lowest = beast::get_lowest_layer(stream);
  // Outlives the single request, because a read may already have taken in the start of the next
  // one.
  beast::flat_buffer buffer;
  // Closes at the TCP level, so a TLS client gets no close_notify and sees the connection cut.
  const auto close = [&] {
    beast::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.socket().close(ignored);
  };
  // A reply for a request the stand-in could not read; the connection closes after it.
  const auto refuse = [&](http::status status, std::string text = {}) -> asio::awaitable<void> {
    // This lambda is a coroutine that reaches its captures through the lambda object in Serve's
    // frame, so it has to be awaited there.
    http::response<http::string_body> res{status, 11};
    res.keep_alive(false);
    if (!text.empty()) {
      res.set(http::field::content_type, "text/plain");
      res.body() = std::move(text);
    }
    res.prepare_payload();
    lowest.expires_after(kWriteTimeout);
    // The result is dropped: the connection ends after this either way.
    co_await http::async_write(stream, res, kUseTuple);
    // Read what the client still sends, briefly, so that closing does not reset the connection
    // before the client has read the reply.
    beast::error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Set once for the whole loop, so a client that keeps sending is read for two seconds at most.
    lowest.expires_after(std::chrono::seconds(2));
    std::array<char, 4096> sink;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kUseTuple);
      if (ec) break;
    }
  };

  for (bool first = true;; first = false) {
    // A parser takes one message, so each request gets a new one, and its limits are set again.
    http::request_parser<http::string_body> parser;
    parser.body_limit(options.maxBodyBytes);
    parser.header_limit(kHeaderLimit);
    std::chrono::milliseconds idle{0};
    // The keep-alive knob applies between requests, so the first one on a connection gets
    // kIdleTimeout.
    if (!first) {
      std::lock_guard lock(mu);
      idle = keepAlive;
    }
    // The deadline is not renewed before the body is read, so header and body together must arrive
    // within it.
    lowest.expires_after(idle.count() > 0 ? idle : std::chrono::milliseconds(kIdleTimeout));
    beast::error_code readError;
    std::size_t ignoredBytes = 0;
    std::tie(readError, ignoredBytes) =
        co_await http::async_read_header(stream, buffer, parser, kUseTuple);
    // An over-long request line is refused before anything else, even when the header did not
    // fit or did not parse.
    const bool sent = readError != http::error::end_of_stream &&
                      readError != http::error::partial_message &&
                      (!readError || readError.category() ==
                                         http::make_error_code(http::error::bad_target).category());
    // The limit is read again for each request. A line of exactly maxLine bytes passes: with 4094,
    // the first refused length is 4095.
    if (const std::size_t maxLine = MaxRequestLine(); sent && maxLine > 0) {
      if (const std::size_t length = RequestLineLength(parser, buffer); length > maxLine) {
        co_await refuse(http::status::bad_request, "Bad Request\nRequest Line is too large (" +
                                                       std::to_string(length) + " > " +
                                                       std::to_string(maxLine) + ")");
        co_return;
      }
    }
    if (!readError && !parser.is_done()) {
      // curl and others wait for this before they send a larger body.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, 11};
        // A failure here is left to the next read, which then fails too.
        co_await http::async_write(stream, proceed, kUseTuple);
      }
      std::tie(readError, ignoredBytes) =
          co_await http::async_read(stream, buffer, parser, kUseTuple);
    }
    if (readError == http::error::body_limit) {
      co_await refuse(http::status::payload_too_large);
      co_return;
    }
    // The client closed between requests or in the middle of one, so there is nobody to answer.
    if (readError == http::error::end_of_stream || readError == http::error::partial_message) {
      co_return;
    }
    if (readError) {
      // Only the category counts, not bad_target itself: a malformed request gets 400, while a
      // timeout or socket error just ends the connection.
      if (readError.category() == http::make_error_code(http::error::bad_target).category()) {
        co_await refuse(http::status::bad_request);
      }
      co_return;
    }
    // The idle deadline ends with the read; the reply sets its own further down.
    lowest.expires_never();
    // Refers into parser, so it lasts until the end of this pass of the loop.
    const http::request<http::string_body>& req = parser.get();

    LoggedRequest entry = LogEntryOf(connection, req, ServerName(stream));
    const Plan plan = Decide(std::move(entry));
    // Balances the ++inFlight in Decide on each way out: a co_return, the next pass of the loop,
    // or destruction of the coroutine by Stop. A request thus counts as in progress through its
    // latency and its reply.
    struct Done {
      Impl* impl;
      ~Done() { impl->Finished(); }
    } done{this};

    if (plan.latency.count() > 0) {
      // A timer suspends just this coroutine, so the thread goes on serving other connections.
      asio::steady_timer timer(stream.get_executor(), plan.latency);
      auto [ec] = co_await timer.async_wait(kUseTuple);
      if (ec) co_return;
    }
    if (plan.fault == Fault::Kind::Drop) {
      close();
      co_return;
    }
    if (plan.fault == Fault::Kind::Reset) {
      beast::error_code ignored;
      // Lingering for zero seconds makes close send a reset instead of an orderly end, which the
      // client sees as an error.
      lowest.socket().set_option(asio::socket_base::linger(true, 0), ignored);
      lowest.socket().close(ignored);
      co_return;
    }
    if (plan.fault == Fault::Kind::Hang) {
      // Readable means the client sent more or gave up; either way the wait is over.
      co_await lowest.socket().async_wait(tcp::socket::wait_read, kUseTuple);
      close();
      co_return;
    }

    // A truncated reply has to close, since the client would otherwise go on waiting for the
    // missing bytes.
    const bool keepAlive =
        req.keep_alive() && !plan.closeAfterReply && plan.fault != Fault::Kind::Truncate;
    const ApiReply& reply = plan.reply;
    lowest.expires_after(kWriteTimeout);
    // Here the header is sent apart from the body. HTTP/1.0 knows no chunks, so such a client gets
    // a Content-Length even with the knob set.
    if (plan.fault == Fault::Kind::Truncate || (plan.chunkBytes > 0 && req.version() >= 11)) {
      http::response<http::empty_body> head{static_cast<http::status>(reply.status), req.version()};
      SetHeaders(head, reply);
      head.keep_alive(keepAlive);
      const bool chunked = plan.fault != Fault::Kind::Truncate;
      if (chunked) {
        head.chunked(true);
      } else {
        // Announces the full length although half is sent: a body of 101 bytes is declared as 101,
        // 50 go out, and the close exposes the gap.
        head.content_length(reply.body.size());
      }
      http::response_serializer<http::empty_body> serializer{head};
      if (auto [ec, n] = co_await http::async_write_header(stream, serializer, kUseTuple); ec) {
        co_return;
      }
      const std::string_view body = reply.body;
      if (!chunked) {
        co_await asio::async_write(stream, asio::buffer(body.substr(0, body.size() / 2)),
                                   kUseTuple);
        close();
        co_return;
      }
      // substr shortens the last piece: 10 bytes in chunks of 4 go out as 4, 4 and 2. An empty
      // body skips the loop and sends the closing chunk alone.
      for (std::size_t i = 0; i < body.size(); i += plan.chunkBytes) {
        const auto piece = body.substr(i, plan.chunkBytes);
        auto [ec, n] = co_await asio::async_write(
            stream, http::make_chunk(asio::const_buffer(piece.data(), piece.size())), kUseTuple);
        if (ec) co_return;
      }
      // The empty chunk ends the body; without it the client would wait for more.
      if (auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), kUseTuple);
          ec) {
        co_return;
      }
    } else {
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      SetHeaders(res, reply);
      res.keep_alive(keepAlive);
      res.body() = reply.body;
      // Measures the body to set Content-Length, so it has to follow the assignment.
      res.prepare_payload();
      if (auto [ec, n] = co_await http::async_write(stream, res, kUseTuple); ec) co_return;
    }
    if (!keepAlive) {
      beast::error_code ignored;
      lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

// When Listen throws, ~Server does not run. Listen starts its threads after its last check, so a
// failed check leaves none to join.
Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->Listen();
}

// Turns a std::system_error into a value; any other exception passes through.
errors::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  try {
    return std::make_unique<Server>(std::move(options));
  } catch (const std::system_error& e) {
    return errors::Fail(e.what(), e.code());
  }
}

// Must come before impl_ is destroyed, because destroying a std::thread that is still joinable
// ends the process.
Server::~Server() {
  Stop();
}

void Server::Stop() {
  impl_->Stop();
}

std::uint16_t Server::Port() const {
  return impl_->port;
}
// The address really listened on; SetAdvertisedOrigin changes the links in replies, not this.
std::string Server::Origin() const {
  return (impl_->ssl ? "https://" : "http://") + impl_->localHost;
}
std::string Server::BaseUrl() const {
  return Origin() + "/api/";
}
std::string Server::VmUrl(std::uint64_t id) const {
  return Origin() + VmPath(id);
}

std::uint64_t Server::AddVm(Vm vm) {
  std::lock_guard lock(impl_->mu);
  return impl_->api.store().Add(std::move(vm));
}

void Server::SetStatusChoices(std::vector<StatusChoice> choices) {
  std::lock_guard lock(impl_->mu);
  impl_->api.store().SetStatusChoices(std::move(choices));
}

// Runs the API on the calling thread, with no socket involved. With no token set, no Authorization
// header is sent, and the API answers 403 as it would any client.
std::pair<unsigned, std::string> Server::Direct(std::string method, std::string target,
                                                std::string body) {
  std::lock_guard lock(impl_->mu);
  std::vector<Header> headers = {{"Content-Type", "application/json"}};
  if (!impl_->api.settings().tokens.empty()) {
    headers.push_back({"Authorization", "Token " + impl_->api.settings().tokens.front().value});
  }
  ApiReply reply = impl_->api.Handle(ApiRequest{.method = std::move(method),
                                                .target = std::move(target),
                                                .headers = std::move(headers),
                                                .body = std::move(body)},
                                     impl_->localHost);
  return {reply.status, std::move(reply.body)};
}

// Copied under the lock, since the pointer into the store may not outlast it.
std::optional<Vm> Server::GetVm(std::uint64_t id) const {
  std::lock_guard lock(impl_->mu);
  const Vm* vm = impl_->api.store().Find(id);
  return vm ? std::optional<Vm>(*vm) : std::nullopt;
}

std::vector<Vm> Server::Vms() const {
  std::lock_guard lock(impl_->mu);
  return impl_->api.store().All();
}

bool Server::RemoveVm(std::uint64_t id) {
  std::lock_guard lock(impl_->mu);
  return impl_->api.store().Remove(id);
}

std::uint64_t Server::AddCluster(std::string name) {
  std::lock_guard lock(impl_->mu);
  return impl_->api.store().AddCluster({.id = 0, .name = std::move(name)});
}

std::uint64_t Server::AddDevice(Device device) {
  std::lock_guard lock(impl_->mu);
  return impl_->api.store().AddDevice(std::move(device));
}

// Replaces the whole list; with an empty one, requests that need a token get 403.
void Server::SetTokens(std::vector<Token> tokens) {
  std::lock_guard lock(impl_->mu);
  impl_->api.settings().tokens = std::move(tokens);
}

// A value above maxPageSize raises the maximum too, because Api::Search takes the larger of the
// two.
void Server::SetPageSize(std::size_t pageSize) {
  std::lock_guard lock(impl_->mu);
  impl_->api.settings().pageSize = pageSize;
}

void Server::SetLatency(std::chrono::milliseconds latency) {
  std::lock_guard lock(impl_->mu);
  impl_->latency = latency;
}

void Server::SetAdvertisedOrigin(std::string origin) {
  std::lock_guard lock(impl_->mu);
  impl_->api.settings().advertisedOrigin = std::move(origin);
}

void Server::SetCloseAfterReply(bool close) {
  std::lock_guard lock(impl_->mu);
  impl_->closeAfterReply = close;
}

// Read when a connection starts to wait for its next request; a wait already begun keeps its old
// deadline.
void Server::SetKeepAlive(std::chrono::milliseconds idle) {
  std::lock_guard lock(impl_->mu);
  impl_->keepAlive = idle;
}

void Server::SetChunked(std::size_t chunkBytes) {
  std::lock_guard lock(impl_->mu);
  impl_->chunkBytes = chunkBytes;
}

void Server::SetExactNameFolding(bool fold) {
  std::lock_guard lock(impl_->mu);
  impl_->api.store().SetExactNameFolding(fold);
}

void Server::SetCustomFieldFilterLogic(std::string_view field, FilterLogic logic) {
  std::lock_guard lock(impl_->mu);
  impl_->api.store().SetCustomFieldFilterLogic(field, logic);
}

void Server::AddCustomField(std::string field) {
  std::lock_guard lock(impl_->mu);
  impl_->api.store().AddCustomField(std::move(field));
}

void Server::RemoveCustomField(std::string_view field) {
  std::lock_guard lock(impl_->mu);
  impl_->api.store().RemoveCustomField(field);
}

void Server::SetCustomFieldRegex(std::string_view field, std::string regex) {
  std::lock_guard lock(impl_->mu);
  impl_->api.store().SetCustomFieldRegex(field, std::move(regex));
}

void Server::SetMaxRequestLine(std::size_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->maxRequestLine = bytes;
}

void Server::AddFault(Fault fault) {
  // A fault with no uses left must not get into the list, because TakeFault decrements times
  // before it compares with 0.
  if (fault.times == 0u) return;
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void Server::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

// An empty function turns the calls off. A server thread may have copied the old callback just
// before, so it can still run once this has returned.
void Server::OnRequest(std::function<void(const LoggedRequest&)> callback) {
  std::lock_guard lock(impl_->mu);
  impl_->onRequest = std::move(callback);
}

std::vector<LoggedRequest> Server::Log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// The counters stay, so Requests() can exceed the size of Log().
void Server::ClearLog() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

std::size_t Server::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::size_t Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t Server::PeakConcurrency() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peakInFlight;
}

RequestCounts Server::Counts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

// n counts from the server's start: after 3 requests, waiting for 2 more means passing 5. The wait
// releases mu, so requests go on. True means the requests were decided, not that their replies
// went out.
bool Server::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests >= n; });
}

}  // namespace netbox_standin
