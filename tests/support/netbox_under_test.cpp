#include "support/netbox_under_test.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "netbox/url.hpp"
#include "support/logged_request.hpp"
#include "support/netbox_standin_store.hpp"

namespace testsupport {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using netbox_standin::LoggedRequest;

namespace {

// Makes an awaited operation hand back its error code as the first element of a tuple instead of
// throwing, so the coroutines below test it and return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// NetBox's worker timeout is 120 s; nothing a case asks for may take longer.
constexpr auto kRequestTimeout = std::chrono::seconds(120);
constexpr const char* kVmList = "virtualization/virtual-machines/";
// Matches text without an exclamation mark, the empty text included. RefuseUpdates relies on "!"
// failing it.
constexpr const char* kGuardRegex = "^[^!]*$";

// Lower-case letters and digits, random, so that names of two runs or two programs never meet.
std::string NewPrefix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string p = "tv";
  // Six draws from 36 characters give about 2.2 billion prefixes. The array has a 37th element,
  // the terminating zero, which the remainder of 36 cannot reach.
  for (int i = 0; i < 6; ++i) p.push_back(kChars[rd() % 36]);
  return p;
}

// What a case reads of a VM object.
NetBoxUnderTest::Held ReadHeld(const json::value& vm) {
  // at() throws on a missing key, so the object must be a full one; NetBox's brief form lacks
  // fields read here.
  NetBoxUnderTest::Held held{std::string(vm.at("name").as_string()),
                             vm.at("custom_fields").as_object()};
  for (const char* key : {"status", "vcpus", "memory"}) held.own[key] = vm.at(key);
  held.id = vm.at("id").to_number<std::uint64_t>();
  // A VM without a cluster has null here, and held.cluster then keeps its default.
  if (const json::value& cluster = vm.at("cluster"); cluster.is_object()) {
    held.cluster = cluster.at("name").as_string();
  }
  return held;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One connection to NetBox, plain or TLS, opened on demand.
class Upstream {
 public:
  // The tls pointer, not the URL's scheme, decides between plain and TLS. It is borrowed: the
  // context has to outlive this object.
  Upstream(asio::any_io_executor ex, const netbox::Url& url, asio::ssl::context* tls)
      : ex_(std::move(ex)), url_(url), tls_(tls) {}

  bool Open() const { return plain_ || secure_; }
  // The TCP socket of an open connection.
  tcp::socket& Socket() {
    // Call it only while Open() is true; with neither stream set there is nothing to dereference.
    return plain_ ? plain_->socket() : beast::get_lowest_layer(*secure_).socket();
  }
  void Close() {
    // Closes at the TCP level without a TLS goodbye, so it does not wait for the peer. It does
    // nothing harmful when no stream is open, which lets Connect start with it.
    beast::error_code ignored;
    if (plain_) plain_->socket().close(ignored);
    if (secure_) beast::get_lowest_layer(*secure_).socket().close(ignored);
    plain_.reset();
    secure_.reset();
  }

  asio::awaitable<bool> Connect() {
    Close();
    tcp::resolver resolver(ex_);
    auto [ec, endpoints] =
        co_await resolver.async_resolve(url_.host, std::to_string(url_.port), kTuple);
    if (ec) co_return false;
    beast::tcp_stream stream(ex_);
    // The 30 seconds start after the name is resolved, so they do not bound the lookup.
    stream.expires_after(std::chrono::seconds(30));
    auto [cec, ep] = co_await stream.async_connect(endpoints, kTuple);
    if (cec) co_return false;
    if (!tls_) {
      plain_ = std::make_unique<beast::tcp_stream>(std::move(stream));
      co_return true;
    }
    secure_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(stream), *tls_);
    // The server name goes out in the client's first handshake message, so it has to be set before
    // the handshake. A server with several names picks its certificate by it.
    SSL_set_tlsext_host_name(secure_->native_handle(), url_.host.c_str());
    // Ties the certificate to the host. Without this, a certificate issued for another host by a
    // trusted authority would pass too.
    secure_->set_verify_callback(asio::ssl::host_name_verification(url_.host));
    auto [hec] = co_await secure_->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) {
      // secure_ is already set at this point, so without Close() a failed handshake would leave
      // Open() returning true.
      Close();
      co_return false;
    }
    co_return true;
  }

  // The reply, or nothing when the connection failed before one came.
  asio::awaitable<std::optional<Response>> Send(Request& req) {
    if (plain_) co_return co_await Exchange(*plain_, req);
    if (secure_) co_return co_await Exchange(*secure_, req);
    co_return std::nullopt;
  }

 private:
  template <class Stream>
  static asio::awaitable<std::optional<Response>> Exchange(Stream& s, Request& req) {
    // One deadline covers writing the request and reading the whole reply; when it passes, the
    // pending operation fails and the caller gets no reply.
    beast::get_lowest_layer(s).expires_after(kRequestTimeout);
    auto [we, wn] = co_await http::async_write(s, req, kTuple);
    if (we) co_return std::nullopt;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 256 MiB, above Beast's default for responses (8 MiB), which a long VM list can exceed. A
    // larger body makes the read fail and counts as no reply.
    parser.body_limit(256 << 20);
    auto [re, rn] = co_await http::async_read(s, buffer, parser, kTuple);
    if (re) co_return std::nullopt;
    // Lifts the deadline once the reply is in, so that it does not run on while a kept connection
    // lies idle.
    beast::get_lowest_layer(s).expires_never();
    co_return parser.release();
  }

  asio::any_io_executor ex_;
  netbox::Url url_;
  asio::ssl::context* tls_;
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure_;
};

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "aa" with "a" to "ab" becomes "aba", goes on at 2 and ends as "abab". The
// searched text must not be empty, since that is found at each position and the loop would not
// end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The proxy between tarvex and a real NetBox: each connection of tarvex has one connection to
// NetBox of its own, requests go through unchanged but for the Host header, replies come back
// with NetBox's origin replaced by the proxy's in their bodies, and both are logged. When NetBox
// closes a connection (an idle one, say), tarvex's closes too, and a request NetBox leaves
// unanswered is left so: tarvex meets NetBox's connections as they are.
class RecordingProxy {
 public:
  // The initializers depend on the order of the fields: upstreamOrigin_ reads upstream_, and
  // acceptor_ needs io_. Port 0 lets the system choose a free port, which is read back for
  // origin_.
  RecordingProxy(netbox::Url upstream, asio::ssl::context* tls)
      : upstream_(std::move(upstream)),
        upstreamOrigin_(upstream_.scheme + "://" + upstream_.HostHeader()),
        tls_(tls),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    origin_ = "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    // Queued before the threads start, because run() returns at once when there is no work; the
    // waiting accept keeps it going. origin_ is set by then too, so the sessions can read it
    // without a lock.
    asio::co_spawn(io_, Accept(), asio::detached);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~RecordingProxy() {
    // Sessions are abandoned wherever they are suspended, not finished. The threads are joined
    // before any field goes, since running sessions use the log, the lock and the hook.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  const std::string& Origin() const { return origin_; }
  std::vector<LoggedRequest> Log() const {
    // Returns a copy made under the lock, as sessions on four threads append to the log.
    std::lock_guard lock(mu_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
  }
  // A session copies the hook before calling it, so one already past that point may still run the
  // old hook after this returns. What a hook refers to has to live long enough for that.
  void OnRequest(std::function<void(const LoggedRequest&)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  asio::awaitable<void> Accept() {
    for (std::uint64_t n = 1;; ++n) {
      // Gives each connection a strand of its own: sessions run side by side on the four threads,
      // but the steps of one session do not overlap. An accept error ends accepting for good.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), kTuple);
      if (ec) co_return;
      auto ex = socket.get_executor();
      asio::co_spawn(ex, Session(std::move(socket), n), asio::detached);
    }
  }

  asio::awaitable<void> Session(tcp::socket socket, std::uint64_t connection) {
    beast::tcp_stream down(std::move(socket));
    // Uses the session's strand as well, so both sockets can be awaited together without a lock.
    Upstream up(down.get_executor(), upstream_, tls_);
    beast::flat_buffer buffer;
    for (;;) {
      // Between requests, whichever side closes (or sends) first decides.
      if (buffer.size() == 0 && up.Open()) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer idle(down.get_executor(), kRequestTimeout);
        // The waits only report that a socket is readable, which includes a close by the peer, and
        // consume nothing. Errors arrive as values, so the first wait to complete wins whatever
        // its outcome: index 0 is tarvex, 1 NetBox, 2 the timer. The wait is skipped when the
        // buffer already holds bytes of the next request, because the socket might then stay
        // silent.
        const auto first = co_await (down.socket().async_wait(tcp::socket::wait_read, kTuple) ||
                                     up.Socket().async_wait(tcp::socket::wait_read, kTuple) ||
                                     idle.async_wait(kTuple));
        if (first.index() != 0) {
          beast::error_code ignored;
          down.socket().shutdown(tcp::socket::shutdown_both, ignored);
          co_return;
        }
      }
      http::request_parser<http::string_body> parser;
      // Raises Beast's limits to 1 MiB of header, which holds the target with its filters, and 64
      // MiB of body for bulk writes. A request beyond either fails to parse, and the session ends
      // without a reply or a log entry.
      parser.header_limit(1 << 20);
      parser.body_limit(64 << 20);
      down.expires_after(kRequestTimeout);
      auto [ec, n] = co_await http::async_read(down, buffer, parser, kTuple);
      if (ec) co_return;
      down.expires_never();
      Request req = parser.release();
      // Taken before the Host header and keep-alive are changed below, so the log shows the
      // request as tarvex sent it. Its own wish to keep the connection is saved for the reply.
      LoggedRequest entry = netbox_standin::LogEntryOf(connection, req, {});
      const bool keepAlive = req.keep_alive();
      req.set(http::field::host, upstream_.HostHeader());
      req.keep_alive(true);
      // A kept connection NetBox closed just as this request came is opened again once: tarvex
      // had sent it before it could see the close, which the proxy's own connection delays.
      std::optional<Response> res;
      for (int attempt = 0; attempt < 2 && !res; ++attempt) {
        // On a kept connection attempt 0 sends at once; if that fails the connection is closed and
        // attempt 1 connects afresh. A new connection gets one try, because the break below ends
        // the loop. So a request is sent at most twice, and the second time only after a kept
        // connection failed.
        const bool reused = up.Open() && attempt == 0;
        if (!reused && !co_await up.Connect()) break;
        res = co_await up.Send(req);
        if (!res) up.Close();
        if (!reused) break;
      }
      // Ends the session before anything is logged, so the log and the hook see answered requests
      // only. Returning closes tarvex's connection.
      if (!res) co_return;
      entry.status = res->result_int();
      // NetBox builds links, such as that of the next page, from the Host header it got. Unless
      // they are rewritten, tarvex would follow them past the proxy. The closing slash keeps a
      // host "nb" from matching the start of "nb2".
      res->body() = ReplaceAll(std::move(res->body()), upstreamOrigin_ + "/", origin_ + "/");
      // The two origins can differ in length, so Content-Length has to be computed again after the
      // replacement.
      res->prepare_payload();
      const bool upstreamKept = res->keep_alive();
      if (!upstreamKept) up.Close();
      std::function<void(const LoggedRequest&)> hook;
      {
        std::lock_guard lock(mu_);
        // Logged before the reply goes out, so a case that has seen the result of a request in
        // tarvex also finds it in the log.
        log_.push_back(entry);
        hook = hook_;
      }
      // Runs outside the lock, so a hook may call Log, ClearLog or OnRequest without deadlock. The
      // reply waits until it returns, which lets a hook change NetBox before tarvex reads the
      // answer.
      if (hook) hook(entry);
      // The connection stays only if both tarvex and NetBox want to keep theirs; otherwise the
      // reply announces the close and the session ends after writing it.
      res->keep_alive(keepAlive && upstreamKept);
      down.expires_after(kRequestTimeout);
      auto [wec, wn] = co_await http::async_write(down, *res, kTuple);
      if (wec || !(keepAlive && upstreamKept)) {
        beast::error_code ignored;
        down.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  netbox::Url upstream_;
  std::string upstreamOrigin_;
  asio::ssl::context* tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string origin_;
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::vector<LoggedRequest> log_;
  std::function<void(const LoggedRequest&)> hook_;
};

// Runs the server inside the test's process. The case's own reads and writes call it directly
// instead of going through BaseUrl.
class StandInNetBox final : public NetBoxUnderTest {
 public:
  StandInNetBox() : NetBoxUnderTest(NewPrefix()) {}
  std::string Kind() const override { return "stand-in"; }
  std::string BaseUrl() const override { return nb_.BaseUrl(); }
  std::string Token() const override { return std::string(netbox_standin::kDefaultToken); }

  std::vector<std::uint64_t> AddVms(std::vector<VmSpec> vms) override {
    std::vector<std::uint64_t> ids;
    for (auto& vm : vms) {
      const std::uint64_t cluster = ClusterId(vm.cluster);
      const std::uint64_t id = nb_.AddVm({.name = std::move(vm.name),
                                          .customFields = std::move(vm.customFields),
                                          .cluster = cluster});
      ids.push_back(id);
      // NetBox's own fields go through the API, so that the stand-in judges them as NetBox does.
      if (!vm.own.empty()) {
        // The VM is already stored when its own fields are judged, so a refusal throws with this
        // VM and the earlier ones of the list in place.
        const Reply r = Patch(id, json::serialize(vm.own));
        if (r.status != 200) {
          throw std::runtime_error("stand-in: refused " + json::serialize(vm.own) + ": " + r.body);
        }
      }
    }
    return ids;
  }
  std::optional<Held> GetVm(std::uint64_t id) override {
    const auto [status, body] = nb_.Direct("GET", netbox_standin::VmPath(id));
    if (status == 404) return std::nullopt;
    return ReadHeld(json::parse(body));
  }
  // Id 0 addresses the VM list instead of one VM; the body is then a bulk update that names its
  // VMs itself.
  Reply Patch(std::uint64_t id, const std::string& body) override {
    auto [status, reply] = nb_.Direct(
        "PATCH", id ? netbox_standin::VmPath(id) : std::string(netbox_standin::kVmListPath), body);
    return {status, std::move(reply)};
  }
  std::vector<Held> VmsNamed(const std::string& name) override {
    std::vector<Held> out;
    for (const auto& vm : nb_.Vms()) {
      if (vm.name == name) out.push_back(*GetVm(vm.id));
    }
    return out;
  }
  std::uint64_t ClusterId(unsigned index) override {
    std::lock_guard lock(mu_);
    // The lock is held until the new id is stored, so two threads asking for the same index get
    // one cluster.
    auto [it, made] = clusters_.try_emplace(index, 0);
    if (made) it->second = nb_.AddCluster(ClusterName(index));
    return it->second;
  }
  std::string ReadOnlyToken() override {
    const std::string token(40, 'e');
    nb_.SetTokens({netbox_standin::Token{Token()}, netbox_standin::Token{token, false}});
    return token;
  }
  std::uint64_t AddDevice(const std::string& name, std::optional<unsigned> cluster) override {
    std::optional<std::uint64_t> id;
    if (cluster) id = ClusterId(*cluster);
    return nb_.AddDevice({.id = 0, .name = name, .cluster = id});
  }
  // Merges the given fields into the VM as stored, keeping its others, and puts it back under its
  // own id. An unknown id is ignored, whereas the real NetBox's version throws.
  void SetFields(std::uint64_t id, json::object fields) override {
    auto vm = nb_.GetVm(id);
    if (!vm) return;
    for (auto& [k, v] : fields) vm->customFields[k] = v;
    nb_.AddVm(std::move(*vm));
  }
  bool RemoveVm(std::uint64_t id) override { return nb_.RemoveVm(id); }
  // Removes every VM the server lists, including those tarvex made, not just the ones added by the
  // case.
  void RemoveVms() override {
    for (const auto& vm : nb_.Vms()) nb_.RemoveVm(vm.id);
  }
  bool MayChangeCustomFields() const override { return true; }
  void AddCustomField(const std::string& field) override { nb_.AddCustomField(field); }
  void SetCustomFieldRegex(const std::string& field, const std::string& regex) override {
    nb_.SetCustomFieldRegex(field, regex);
  }
  void RemoveCustomField(const std::string& field) override { nb_.RemoveCustomField(field); }
  void RestoreCustomField(const std::string& field) override { nb_.AddCustomField(field); }
  std::vector<LoggedRequest> Log() const override { return nb_.Log(); }
  void ClearLog() override { nb_.ClearLog(); }
  void OnRequest(std::function<void(const LoggedRequest&)> hook) override {
    nb_.OnRequest(std::move(hook));
  }
  netbox_standin::Server* StandIn() override { return &nb_; }

 private:
  netbox_standin::Server nb_;
  std::mutex mu_;
  std::map<unsigned, std::uint64_t> clusters_;
};

// Reads NB_URL= and NB_TOKEN= lines of a netbox.env file.
std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". Nothing is trimmed or
    // unquoted, lines without the sign are skipped, a repeated key keeps its last value, and a
    // file that cannot be opened gives an empty map.
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// An unset variable and an empty one look the same to the caller.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Works on two io_contexts: the case's requests run on io_ with one thread, those of tarvex on the
// proxy's. A call can therefore block its own thread, even inside a hook, while the answer arrives
// on another.
class Real final : public NetBoxUnderTest {
 public:
  Real(const std::string& url, std::string token, bool scratch)
      : NetBoxUnderTest(NewPrefix()),
        token_(std::move(token)),
        scratch_(scratch),
        work_(asio::make_work_guard(io_)) {
    // Accepts the address with or without the API path and closing slash: a path "/api" becomes
    // "/api/", none becomes "/api/", and "/netbox" becomes "/netbox/api/".
    std::string base = url;
    if (!base.ends_with('/')) base += "/";
    if (!base.ends_with("/api/")) base += "api/";
    auto parsed = netbox::ParseUrl(base);
    if (!parsed) throw std::runtime_error("NB_URL: " + parsed.error().message());
    upstream_ = *parsed;
    apiPath_ = upstream_.target;
    if (upstream_.scheme == "https") {
      tls_.emplace(asio::ssl::context::tls_client);
      tls_->set_default_verify_paths();
      tls_->set_verify_mode(asio::ssl::verify_peer);
    }
    // The work guard keeps run() from returning while no request is under way.
    thread_ = std::thread([this] { io_.run(); });
    // Hands the proxy a pointer into tls_, so tls_ is filled in first and the proxy has to go
    // before it.
    proxy_ = std::make_unique<RecordingProxy>(upstream_, tls_ ? &*tls_ : nullptr);
  }
  ~Real() override {
    try {
      // Needs both the proxy and io_ running, so it comes before they are taken down. Exceptions
      // stop here because a destructor must not let them out.
      Cleanup();
    } catch (const std::exception&) {
      // What is left carries the case's prefix; nothing else of NetBox was touched.
    }
    proxy_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::string Kind() const override { return "real NetBox"; }
  // Points tarvex at the proxy, in plain HTTP even when NetBox itself is reached over TLS.
  std::string BaseUrl() const override { return proxy_->Origin() + apiPath_; }
  std::string Token() const override { return token_; }

  std::vector<std::uint64_t> AddVms(std::vector<VmSpec> vms) override {
    std::vector<std::uint64_t> ids;
    // Lists of a few hundred stay well inside NetBox's worker timeout.
    for (std::size_t from = 0; from < vms.size(); from += 250) {
      json::array body;
      for (std::size_t i = from; i < std::min(vms.size(), from + 250); ++i) {
        // Starts from the VM's own fields, so name, cluster and custom_fields win if those hold
        // the same keys.
        json::object vm = vms[i].own;
        vm["name"] = vms[i].name;
        vm["cluster"] = ClusterId(vms[i].cluster);
        vm["custom_fields"] = vms[i].customFields;
        body.push_back(std::move(vm));
      }
      const json::value made = Expect(201, "POST", kVmList, json::serialize(body));
      for (const auto& vm : made.as_array()) {
        ids.push_back(vm.at("id").to_number<std::uint64_t>());
        std::lock_guard lock(mu_);
        vms_.insert(ids.back());
      }
    }
    return ids;
  }
  std::optional<Held> GetVm(std::uint64_t id) override {
    const auto [status, body] = Call("GET", VmTarget(id));
    if (status == 404) return std::nullopt;
    if (status != 200) Fail("GET", VmTarget(id), status, body);
    return ReadHeld(json::parse(body));
  }
  std::vector<Held> VmsNamed(const std::string& name) override {
    std::vector<Held> out;
    const json::value found =
        Expect(200, "GET",
               std::string(kVmList) +
                   "?exclude=config_context&limit=1000&name=" + netbox::QueryEscape(name));
    for (const auto& vm : found.at("results").as_array()) {
      // name= strips the value, and from 3.4 it folds letter case: the case's own match is exact.
      if (vm.at("name").as_string() == name) out.push_back(ReadHeld(vm));
    }
    return out;
  }
  std::string ReadOnlyToken() override {
    std::uint64_t user = 0;
    const json::value tokens = Expect(200, "GET", "users/tokens/?limit=1000");
    for (const auto& t : tokens.at("results").as_array()) {
      // The API wants the user's id for a new token, so the case's own token is looked up by its
      // key to find whose it is. Id 0 stands for not found.
      if (t.at("key").as_string() == token_)
        user = t.at("user").at("id").to_number<std::uint64_t>();
    }
    if (user == 0) throw std::runtime_error("real NetBox: the token's user is not listed");
    const json::value made =
        Expect(201, "POST", "users/tokens/",
               json::serialize(json::object{
                   {"user", user}, {"write_enabled", false}, {"description", Name("read-only")}}));
    std::lock_guard lock(mu_);
    tokens_.push_back(made.at("id").to_number<std::uint64_t>());
    return std::string(made.at("key").as_string());
  }
  std::uint64_t AddDevice(const std::string& name, std::optional<unsigned> cluster) override {
    std::optional<std::uint64_t> clusterId;
    // Comes before the lock below: ClusterId takes the same mutex, which is not recursive, and
    // would deadlock under it.
    if (cluster) clusterId = ClusterId(*cluster);
    std::lock_guard lock(clusterMu_);
    if (!deviceType_) {
      // A device needs a site, a type (of a manufacturer) and a role; the case's own, once.
      const auto make = [&](const std::string& target, json::object body) {
        return Expect(201, "POST", target, json::serialize(body))
            .at("id")
            .to_number<std::uint64_t>();
      };
      const std::string n = Name("dev");
      site_ = make("dcim/sites/", {{"name", n}, {"slug", n}});
      manufacturer_ = make("dcim/manufacturers/", {{"name", n}, {"slug", n}});
      role_ = make("dcim/device-roles/", {{"name", n}, {"slug", n}});
      // Made last, as it needs the manufacturer's id. Once set, it tells this method and Cleanup
      // that all four objects exist.
      deviceType_ =
          make("dcim/device-types/", {{"model", n}, {"slug", n}, {"manufacturer", *manufacturer_}});
    }
    json::object body{
        {"name", name}, {"device_type", *deviceType_}, {"device_role", *role_}, {"site", *site_}};
    if (clusterId) body["cluster"] = *clusterId;
    const auto id = Expect(201, "POST", "dcim/devices/", json::serialize(body))
                        .at("id")
                        .to_number<std::uint64_t>();
    devices_.push_back(id);
    return id;
  }
  // Returns whatever status came, unlike Expect, so that a case can check a refusal. Id 0 again
  // means the list.
  Reply Patch(std::uint64_t id, const std::string& body) override {
    auto [status, reply] = Call("PATCH", id ? VmTarget(id) : std::string(kVmList), body);
    return {status, std::move(reply)};
  }
  void SetFields(std::uint64_t id, json::object fields) override {
    Expect(200, "PATCH", VmTarget(id),
           json::serialize(json::object{{"custom_fields", std::move(fields)}}));
  }
  bool RemoveVm(std::uint64_t id) override {
    const auto [status, body] = Call("DELETE", VmTarget(id));
    std::lock_guard lock(mu_);
    // Forgotten whatever the status, so a VM that was already gone is not deleted a second time by
    // RemoveVms.
    vms_.erase(id);
    return status == 204;
  }
  void RemoveVms() override {
    std::vector<std::uint64_t> ids;
    {
      // The ids are moved out under the lock and deleted after it is released, so no request runs
      // with mu_ held. These are the VMs added through AddVms; those tarvex made are left to
      // Cleanup.
      std::lock_guard lock(mu_);
      ids.assign(vms_.begin(), vms_.end());
      vms_.clear();
    }
    for (std::size_t from = 0; from < ids.size(); from += 250) {
      json::array body;
      for (std::size_t i = from; i < std::min(ids.size(), from + 250); ++i) {
        body.push_back(json::object{{"id", ids[i]}});
      }
      Expect(204, "DELETE", kVmList, json::serialize(body));
    }
  }

  // Custom fields belong to the whole NetBox, not to one case, so changing them needs the scratch
  // flag. The methods below do not check it: the caller asks first.
  bool MayChangeCustomFields() const override { return scratch_; }
  void AddCustomField(const std::string& field) override {
    const json::value made =
        Expect(201, "POST", "extras/custom-fields/",
               json::serialize(
                   json::object{{"name", field},
                                {"type", "text"},
                                {"content_types", json::array{"virtualization.virtualmachine"}}}));
    std::lock_guard lock(mu_);
    // Remembered by name, so that Cleanup deletes the field and RemoveCustomField can tell it from
    // one that was there before.
    fields_[field] = made.at("id").to_number<std::uint64_t>();
  }
  void SetCustomFieldRegex(const std::string& field, const std::string& regex) override {
    Expect(200, "PATCH", "extras/custom-fields/" + std::to_string(FieldId(field)) + "/",
           json::serialize(json::object{{"validation_regex", regex}}));
  }
  void RemoveCustomField(const std::string& field) override {
    Expect(204, "DELETE", "extras/custom-fields/" + std::to_string(FieldId(field)) + "/");
    std::lock_guard lock(mu_);
    // Nothing erased means the field was not made by this case, so it is noted for Cleanup to
    // create again.
    if (fields_.erase(field) == 0) removed_.insert(field);
  }
  void RestoreCustomField(const std::string& field) override {
    AddCustomField(field);
    std::lock_guard lock(mu_);
    // AddCustomField has just listed the field as the case's own; left there, Cleanup would delete
    // what was restored. The field comes back as a plain text field of VMs, without other settings
    // it may have had.
    fields_.erase(field);
    removed_.erase(field);
  }

  // Asks for one entry only, because count covers all matches whatever the page size.
  std::optional<std::size_t> ChangesOf(std::uint64_t id) override {
    return Expect(200, "GET",
                  "extras/object-changes/?changed_object_type=virtualization.virtualmachine"
                  "&changed_object_id=" +
                      std::to_string(id) + "&limit=1")
        .at("count")
        .to_number<std::size_t>();
  }

  std::vector<LoggedRequest> Log() const override { return proxy_->Log(); }
  void ClearLog() override { proxy_->ClearLog(); }
  void OnRequest(std::function<void(const LoggedRequest&)> hook) override {
    proxy_->OnRequest(std::move(hook));
  }

 private:
  static std::string VmTarget(std::uint64_t id) { return kVmList + std::to_string(id) + "/"; }

  [[noreturn]] static void Fail(const std::string& method, const std::string& target,
                                unsigned status, const std::string& body) {
    throw std::runtime_error("real NetBox: " + method + " " + target + " gave " +
                             std::to_string(status) + ": " + body.substr(0, 500));
  }

  json::value Expect(unsigned want, const std::string& method, const std::string& target,
                     const std::string& body = {}) {
    const auto [status, reply] = Call(method, target, body);
    if (status != want) Fail(method, target, status, reply);
    // A successful delete answers 204 with no body, which is not valid JSON, so an empty reply
    // becomes null.
    return reply.empty() ? json::value(nullptr) : json::parse(reply);
  }

  // A request of the case's own, straight to NetBox (not through the proxy, not logged).
  std::pair<unsigned, std::string> Call(const std::string& method, const std::string& target,
                                        const std::string& body = {}) {
    auto future = asio::co_spawn(
        io_,
        [this, method, target, body]() -> asio::awaitable<std::optional<Response>> {
          Upstream up(co_await asio::this_coro::executor, upstream_, tls_ ? &*tls_ : nullptr);
          if (!co_await up.Connect()) co_return std::nullopt;
          Request req{http::string_to_verb(method), apiPath_ + target, 11};
          req.set(http::field::host, upstream_.HostHeader());
          req.set(http::field::authorization, "Token " + token_);
          req.set(http::field::accept, "application/json");
          req.set(http::field::content_type, "application/json");
          // Each call opens a connection of its own and gives it up after one reply. It is not
          // tried again when it fails.
          req.keep_alive(false);
          req.body() = body;
          req.prepare_payload();
          auto res = co_await up.Send(req);
          up.Close();
          co_return res;
        },
        asio::use_future);
    // Waits 130 seconds from the start, connecting included. It blocks the calling thread, so it
    // must not be called on io_'s own thread, which has to produce the answer.
    if (future.wait_for(kRequestTimeout + std::chrono::seconds(10)) != std::future_status::ready) {
      throw std::runtime_error("real NetBox: no answer to " + method + " " + target);
    }
    const auto res = future.get();
    if (!res) throw std::runtime_error("real NetBox: no answer to " + method + " " + target);
    return {res->result_int(), res->body()};
  }

 public:
  std::uint64_t ClusterId(unsigned index) override {
    std::lock_guard lock(clusterMu_);
    // The lock stays held through the requests below, so an index is made once. The cluster type
    // is made with the first cluster and shared by the rest; an id is stored only after NetBox has
    // confirmed it.
    if (auto it = clusters_.find(index); it != clusters_.end()) return it->second;
    if (!clusterType_) {
      clusterType_ =
          Expect(201, "POST", "virtualization/cluster-types/",
                 json::serialize(json::object{{"name", Name("type")}, {"slug", Name("type")}}))
              .at("id")
              .to_number<std::uint64_t>();
    }
    const auto id =
        Expect(201, "POST", "virtualization/clusters/",
               json::serialize(json::object{{"name", ClusterName(index)}, {"type", *clusterType_}}))
            .at("id")
            .to_number<std::uint64_t>();
    clusters_[index] = id;
    return id;
  }

 private:
  // Asks NetBox by name each time, since the field may be one that was there before the case and
  // so is not in fields_.
  std::uint64_t FieldId(const std::string& field) {
    const json::value found =
        Expect(200, "GET", "extras/custom-fields/?name=" + netbox::QueryEscape(field));
    const auto& results = found.at("results").as_array();
    for (const auto& r : results) {
      if (r.at("name").as_string() == field) return r.at("id").to_number<std::uint64_t>();
    }
    throw std::runtime_error("real NetBox: no custom field " + field);
  }

  void Cleanup() {
    // Takes the hook out first, so that later requests of tarvex do not call into a case that is
    // ending.
    proxy_->OnRequest({});
    // NetBox refuses to delete an object that others still refer to. So VMs and devices go before
    // the clusters, the device type before its manufacturer, and the clusters before their type.
    RemoveVms();
    // What tarvex made in the case's clusters goes with them.
    for (const auto& [index, id] : clusters_) {
      const json::value left =
          Expect(200, "GET",
                 std::string(kVmList) + "?brief=1&limit=1000&cluster_id=" + std::to_string(id));
      json::array ids;
      for (const auto& vm : left.at("results").as_array())
        ids.push_back(json::object{{"id", vm.at("id")}});
      if (!ids.empty()) Call("DELETE", kVmList, json::serialize(ids));
    }
    // Call ignores the status here and below, so one refused delete does not keep the rest from
    // being tried; only a missing answer throws.
    for (const auto id : devices_) Call("DELETE", "dcim/devices/" + std::to_string(id) + "/");
    for (const auto id : tokens_) Call("DELETE", "users/tokens/" + std::to_string(id) + "/");
    if (deviceType_) {
      Call("DELETE", "dcim/device-types/" + std::to_string(*deviceType_) + "/");
      Call("DELETE", "dcim/device-roles/" + std::to_string(*role_) + "/");
      Call("DELETE", "dcim/manufacturers/" + std::to_string(*manufacturer_) + "/");
      Call("DELETE", "dcim/sites/" + std::to_string(*site_) + "/");
    }
    for (const auto& [index, id] : clusters_) {
      Call("DELETE", "virtualization/clusters/" + std::to_string(id) + "/");
    }
    if (clusterType_) {
      Call("DELETE", "virtualization/cluster-types/" + std::to_string(*clusterType_) + "/");
    }
    for (const auto& [name, id] : fields_) {
      Call("DELETE", "extras/custom-fields/" + std::to_string(id) + "/");
    }
    // Loops over a copy, because RestoreCustomField erases the name from removed_ as it goes.
    for (const auto& name : std::set<std::string>(removed_)) RestoreCustomField(name);
  }

  std::string token_;
  bool scratch_;
  netbox::Url upstream_;
  std::string apiPath_;  // "/api/", or below NB_URL's own path
  std::optional<asio::ssl::context> tls_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<RecordingProxy> proxy_;
  std::mutex mu_;
  std::set<std::uint64_t> vms_;
  std::map<std::string, std::uint64_t> fields_;  // made by this case
  std::set<std::string> removed_;                // tarvex's own, removed by this case
  // Guards the clusters and the devices with what they need. It is held during requests, so it is
  // kept apart from mu_, which is taken just for short updates.
  std::mutex clusterMu_;
  std::map<unsigned, std::uint64_t> clusters_;
  std::optional<std::uint64_t> clusterType_;
  std::vector<std::uint64_t> devices_;
  std::vector<std::uint64_t> tokens_;
  std::optional<std::uint64_t> site_, manufacturer_, role_, deviceType_;
};

}  // namespace

std::string NetBoxUnderTest::Origin() const {
  // Cuts at the first slash after the host. For scheme http and host "nb:8000" the separator is at
  // 4, the search starts at 7, and the slash at 14 ends the origin.
  const std::string base = BaseUrl();
  return base.substr(0, base.find('/', base.find("://") + 3));
}

std::string NetBoxUnderTest::VmUrl(std::uint64_t id) const {
  return BaseUrl() + kVmList + std::to_string(id) + "/";
}

std::string NetBoxUnderTest::VmPath(std::uint64_t id) const {
  // Keeps a path in front of "/api/", if NetBox has one, since only the origin is cut off.
  return VmUrl(id).substr(Origin().size());
}

std::string NetBoxUnderTest::Field(std::uint64_t id, std::string_view field) {
  const auto vm = GetVm(id);
  if (!vm) return "<gone>";
  const json::value* v = vm->customFields.if_contains(field);
  // A field the VM does not list and one that is null read the same. Text comes back without
  // quotes, other values as JSON.
  if (!v || v->is_null()) return "<null>";
  return v->is_string() ? std::string(v->as_string()) : json::serialize(*v);
}

std::string NetBoxUnderTest::Own(std::uint64_t id, std::string_view field) {
  const auto vm = GetVm(id);
  if (!vm) return "<gone>";
  const json::value* v = vm->own.if_contains(field);
  // A read shows status as an object with value and label; the value is what a write names. Unlike
  // in Field, null here comes back as "null" and differs from "<absent>".
  if (v && field == "status" && v->is_object()) v = v->as_object().if_contains("value");
  if (!v) return "<absent>";
  return v->is_string() ? std::string(v->as_string()) : json::serialize(*v);
}

void NetBoxUnderTest::RefuseUpdates(std::uint64_t id, bool refuse) {
  const std::string guard = prefix_ + "_guard";
  if (!guard_) {
    AddCustomField(guard);
    guard_ = true;
  }
  // Lifts the check first, as NetBox would otherwise refuse to store "!" itself. With the regex
  // back, a later update of this VM fails on the stored "!", while VMs whose guard is null, this
  // one after refuse = false included, can still be updated.
  SetCustomFieldRegex(guard, "");
  SetFields(id, {{guard, refuse ? json::value("!") : json::value(nullptr)}});
  SetCustomFieldRegex(guard, kGuardRegex);
}

std::unique_ptr<NetBoxUnderTest> NewStandIn() {
  return std::make_unique<StandInNetBox>();
}

std::unique_ptr<NetBoxUnderTest> NewRealNetBox(std::string* skip) {
  std::string url = Env("NB_URL"), token = Env("NB_TOKEN");
  bool scratch = Env("TARVEX_NETBOX_SCRATCH") == "1";
  if (url.empty() || token.empty()) {
    if (const std::string file = Env("TARVEX_NETBOX_ENV"); !file.empty()) {
      // Used when either variable is missing, and then address, token and scratch flag all come
      // from the file, so that values for two installations are not mixed. A key the file lacks
      // reads as empty.
      auto env = ReadEnvFile(file);
      url = env["NB_URL"];
      token = env["NB_TOKEN"];
      scratch = env["TARVEX_NETBOX_SCRATCH"] == "1";
    }
  }
  if (url.empty() || token.empty()) {
    const std::string why =
        "no real NetBox: NB_URL and NB_TOKEN are unset and none was brought up (no "
        "../shared/netbox beside the source folder)";
    if (Env("CI") == "true")
      throw std::runtime_error(why + "; in CI the real NetBox must be tested");
    *skip = why;
    return nullptr;
  }
  return std::make_unique<Real>(url, token, scratch);
}

}  // namespace testsupport
