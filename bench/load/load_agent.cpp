// tarvex-load: load for a server that speaks tarvex's transfer protocol (mutually authenticated
// TLS 1.3, a 4-byte big-endian length, a JSON document, one acknowledgement byte 0x00).
//
// Modes:
//   rate (default)  `--concurrency` agents in a loop for `--duration` seconds, each connection
//                   carrying one document of about 1 KB (3 VMs); prints documents acknowledged
//                   per second, errors and latency percentiles.
//   --hold N        opens N connections that stop mid-upload (handshake done, length sent,
//                   body pending), reads the server's RSS from /proc/<pid>/status before and
//                   while they are held, times one more ordinary agent, then sends the pending
//                   bodies.
//   --flood N       N agents at once, each sending one document of `--size` MiB (the first VM's
//                   description makes up the size); samples the server's RSS meanwhile and
//                   prints its peak and how each transfer ended (acknowledged, closed unread).
//   --make-pki DIR  writes certificates, the server's TLS configuration and the stand-in's seed.
//
// Every run is bounded: each connection by `--timeout`, the rate loop by `--duration`, the
// hold by N and the server's own read deadline. Loopback addresses only.
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "bench/load/bench_pki.hpp"
#include "bench/load/document.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kUsage =
    "usage: tarvex-load --port PORT --cert FILE --key FILE --ca FILE [options]\n"
    "       tarvex-load --make-pki DIR\n"
    "\n"
    "  --host ADDR         loopback address of the server (default 127.0.0.1)\n"
    "  --port PORT         the server's port\n"
    "  --cert FILE         client certificate chain (PEM)\n"
    "  --key FILE          its private key (PEM)\n"
    "  --ca FILE           CA that the server's certificate must chain to (PEM)\n"
    "  --name NAME         hypervisor name in the document (default hv01)\n"
    "  --vms N             VMs in the document, 0 or more (default 3); with --make-pki,\n"
    "                      in seed.json\n"
    "  --pause MS          rate mode: each agent waits this long between its documents,\n"
    "                      as a fleet reporting on a schedule does (default 0)\n"
    "  --concurrency N     agents at once (default 64); in hold mode: handshakes at once\n"
    "  --duration SECONDS  length of the rate run (default 10)\n"
    "  --warmup SECONDS    transfers before the measured part, not counted (default 1)\n"
    "  --threads N         client threads (default 1)\n"
    "  --timeout SECONDS   bound on one connection (default 10)\n"
    "  --nodelay on|off    TCP_NODELAY on the client's connections (default on); off writes\n"
    "                      the document as most clients do, behind Nagle's algorithm\n"
    "  --label TEXT        names the server in the output (default server)\n"
    "  --hold N            hold N connections mid-upload instead of the rate run\n"
    "  --pid PID           hold and flood modes: the server process whose memory is read\n"
    "  --flood N           N agents at once, each with one large document, instead of the\n"
    "                      rate run\n"
    "  --size MIB          flood mode: the size of each document (default 250)\n"
    "  --make-pki DIR      write ca.pem, client-ca.pem, server.pem/.key, hv01.pem/.key,\n"
    "                      tls.json, seed.json, client-crl.pem and tls-crl.json into DIR,\n"
    "                      then exit\n";

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string cert, key, ca;
  std::string name = "hv01";
  unsigned vms = 3;
  unsigned pauseMs = 0;
  unsigned concurrency = 64;
  double duration = 10;
  double warmup = 1;
  unsigned threads = 1;
  double timeout = 10;
  bool nodelay = true;
  std::string label = "server";
  unsigned hold = 0;
  long pid = 0;
  unsigned flood = 0;
  unsigned sizeMib = 250;
  std::string makePki;
};

template <class T>
std::optional<T> Number(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Parses the command line; the text of the first problem otherwise.
std::variant<Options, std::string> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "-h" || flag == "--help") return std::string();
    if (i + 1 >= argc) return std::string(flag) + ": unknown option or missing value";
    const std::string_view v = argv[++i];
    auto bad = [&] { return std::string(flag) + ": bad value '" + std::string(v) + "'"; };
    auto positive = [&](auto& out, auto parsed) {
      if (!parsed || *parsed <= 0) return false;
      out = *parsed;
      return true;
    };
    if (flag == "--host") {
      o.host = v;
    } else if (flag == "--port") {
      if (!positive(o.port, Number<unsigned short>(v))) return bad();
    } else if (flag == "--cert") {
      o.cert = v;
    } else if (flag == "--key") {
      o.key = v;
    } else if (flag == "--ca") {
      o.ca = v;
    } else if (flag == "--name") {
      o.name = v;
    } else if (flag == "--vms") {
      // None is allowed: the document is then the hypervisor alone (about 130 bytes).
      auto n = Number<unsigned>(v);
      if (!n || *n > 100000) return bad();
      o.vms = *n;
    } else if (flag == "--pause") {
      auto ms = Number<unsigned>(v);
      if (!ms || *ms > 600000) return bad();
      o.pauseMs = *ms;
    } else if (flag == "--concurrency") {
      if (!positive(o.concurrency, Number<unsigned>(v))) return bad();
    } else if (flag == "--duration") {
      if (!positive(o.duration, Number<double>(v)) || o.duration > 7200) return bad();
    } else if (flag == "--warmup") {
      auto w = Number<double>(v);
      if (!w || *w < 0 || *w > 60) return bad();
      o.warmup = *w;
    } else if (flag == "--threads") {
      if (!positive(o.threads, Number<unsigned>(v)) || o.threads > 64) return bad();
    } else if (flag == "--timeout") {
      if (!positive(o.timeout, Number<double>(v)) || o.timeout > 120) return bad();
    } else if (flag == "--nodelay") {
      if (v != "on" && v != "off") return bad();
      o.nodelay = v == "on";
    } else if (flag == "--label") {
      o.label = v;
    } else if (flag == "--hold") {
      if (!positive(o.hold, Number<unsigned>(v)) || o.hold > 100000) return bad();
    } else if (flag == "--flood") {
      if (!positive(o.flood, Number<unsigned>(v)) || o.flood > 1000) return bad();
    } else if (flag == "--size") {
      if (!positive(o.sizeMib, Number<unsigned>(v)) || o.sizeMib > 4095) return bad();
    } else if (flag == "--pid") {
      if (!positive(o.pid, Number<long>(v))) return bad();
    } else if (flag == "--make-pki") {
      o.makePki = v;
    } else {
      return std::string(flag) + ": unknown option";
    }
  }
  if (!o.makePki.empty()) return o;
  if (o.port == 0 || o.cert.empty() || o.key.empty() || o.ca.empty()) {
    return std::string("--port, --cert, --key and --ca are required");
  }
  return o;
}

// Traffic stays on this machine.
bool IsLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::string SecondsText(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", s);
  return buf;
}

std::string Ms(Clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

// One connection: the TLS stream and the watchdog that ends it when its time is up. Shared
// with the watchdog's handler so that neither outlives the other.
struct Conn {
  Conn(asio::any_io_executor ex, ssl::context& ctx) : stream(ex, ctx), watchdog(ex) {}
  ssl::stream<tcp::socket> stream;
  asio::steady_timer watchdog;
  bool expired = false;

  void Arm(Clock::time_point by, const std::shared_ptr<Conn>& self) {
    watchdog.expires_at(by);
    watchdog.async_wait([self](error_code ec) {
      if (ec) return;
      self->expired = true;
      error_code ignored;
      self->stream.lowest_layer().close(ignored);
    });
  }
  void Disarm() { watchdog.cancel(); }
  void Close() {
    Disarm();
    error_code ignored;
    stream.lowest_layer().close(ignored);
  }
};

// Why a transfer failed: a stage ("connect", "handshake", ...) and the error text.
struct Failure {
  std::string stage;
  std::string text;
};

std::string ErrorText(const Conn& c, const error_code& ec) {
  if (c.expired) return "timed out";
  std::string text = ec.message();
  // OpenSSL's reason is more telling than the category's generic text.
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    text = buf;
  }
  return text;
}

// Connects and completes the handshake; the connection's watchdog is armed until `by`.
asio::awaitable<std::optional<Failure>> Open(const std::shared_ptr<Conn>& c,
                                             const tcp::endpoint& ep, Clock::time_point by,
                                             bool nodelay) {
  c->Arm(by, c);
  auto [cec] = co_await c->stream.lowest_layer().async_connect(ep, nothrow);
  if (cec) co_return Failure{"connect", ErrorText(*c, cec)};
  // With TCP_NODELAY the document goes out right behind the handshake's last flight, as
  // tarvex-agent's does; without it the kernel holds it until the server acknowledges that
  // flight, as it does for most clients.
  if (nodelay) {
    error_code ignored;
    c->stream.lowest_layer().set_option(tcp::no_delay(true), ignored);
  }
  auto [hec] = co_await c->stream.async_handshake(ssl::stream_base::client, nothrow);
  if (hec) co_return Failure{"handshake", ErrorText(*c, hec)};
  co_return std::nullopt;
}

// Writes `bytes`, then waits for the acknowledgement byte and for the server to close.
asio::awaitable<std::optional<Failure>> Finish(const std::shared_ptr<Conn>& c,
                                               std::string_view bytes, Clock::time_point* ackedAt) {
  auto [wec, wrote] = co_await asio::async_write(c->stream, asio::buffer(bytes), nothrow);
  (void)wrote;
  if (wec) co_return Failure{"write", ErrorText(*c, wec)};
  unsigned char ack = 0xFF;
  auto [rec, got] = co_await asio::async_read(c->stream, asio::buffer(&ack, 1), nothrow);
  if (rec || got != 1) co_return Failure{"acknowledgement", ErrorText(*c, rec)};
  if (ackedAt) *ackedAt = Clock::now();
  if (ack != 0x00) co_return Failure{"acknowledgement", "byte " + std::to_string(ack)};
  // The server closes after the byte; reading to its end lets it close first, so the closed
  // connections wait out their time on the server's side and no client port stays blocked.
  char sink[256];
  for (int i = 0; i < 16; ++i) {
    auto [eec, n] = co_await c->stream.async_read_some(asio::buffer(sink), nothrow);
    (void)n;
    if (eec) break;
  }
  c->Close();
  co_return std::nullopt;
}

// What one agent saw: acknowledged transfers with their latencies, failures by stage.
struct Tally {
  std::uint64_t acked = 0;
  // Acknowledged during the warm-up: not in the rate, but part of the server's work while a
  // caller measures its CPU over the whole run.
  std::uint64_t warmupAcked = 0;
  std::vector<std::uint32_t> latencyUs;
  std::map<std::string, std::uint64_t> failures;
  std::map<std::string, std::string> firstText;

  void Fail(const Failure& f) {
    ++failures[f.stage];
    firstText.emplace(f.stage, f.text);
  }
  void Merge(const Tally& o) {
    acked += o.acked;
    warmupAcked += o.warmupAcked;
    latencyUs.insert(latencyUs.end(), o.latencyUs.begin(), o.latencyUs.end());
    for (const auto& [k, v] : o.failures) failures[k] += v;
    for (const auto& [k, v] : o.firstText) firstText.emplace(k, v);
  }
  std::uint64_t Errors() const {
    std::uint64_t n = 0;
    for (const auto& [k, v] : failures) n += v;
    return n;
  }
};

struct Shared {
  Options opts;
  ssl::context* ctx = nullptr;
  tcp::endpoint ep;
  std::string frame;
};

// One agent of the rate run: transfers until `end`; those that start before `countFrom` are
// the warm-up and are not counted.
asio::awaitable<void> Agent(const Shared& s, Clock::time_point countFrom, Clock::time_point end,
                            Tally& tally) {
  auto ex = co_await asio::this_coro::executor;
  const auto timeout =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.opts.timeout));
  // Bounded in count as well as in time.
  for (std::uint64_t n = 0; n < 10'000'000 && Clock::now() < end; ++n) {
    const auto start = Clock::now();
    const bool counted = start >= countFrom;
    auto c = std::make_shared<Conn>(ex, *s.ctx);
    auto failed = co_await Open(c, s.ep, start + timeout, s.opts.nodelay);
    Clock::time_point ackedAt{};
    if (!failed) failed = co_await Finish(c, s.frame, &ackedAt);
    c->Close();
    if (!counted) {
      if (!failed) ++tally.warmupAcked;
      continue;
    }
    if (failed) {
      tally.Fail(*failed);
      // A refused connection comes back at once; a short pause keeps a failing run from
      // spinning.
      asio::steady_timer pause(ex, std::chrono::milliseconds(10));
      co_await pause.async_wait(nothrow);
      continue;
    }
    ++tally.acked;
    tally.latencyUs.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(ackedAt - start).count()));
    if (s.opts.pauseMs > 0) {
      asio::steady_timer pause(ex, std::chrono::milliseconds(s.opts.pauseMs));
      co_await pause.async_wait(nothrow);
    }
  }
}

void Spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::atomic<int>* crashed) {
  asio::co_spawn(ex, std::move(task), [crashed](std::exception_ptr e) {
    if (e) crashed->fetch_add(1);
  });
}

void RunThreads(asio::io_context& io, unsigned threads) {
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}

double Percentile(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i] / 1000.0;
}

void PrintFailures(const std::string& label, const Tally& t) {
  for (const auto& [stage, n] : t.failures) {
    std::cout << label << ":   " << stage << " failures: " << n
              << " (first: " << t.firstText.at(stage) << ")\n";
  }
}

int RunRate(const Shared& s) {
  asio::io_context io(static_cast<int>(s.opts.threads));
  const unsigned n = s.opts.concurrency;
  std::vector<Tally> tallies(n);
  std::atomic<int> crashed{0};
  const auto start = Clock::now();
  const auto countFrom = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(s.opts.warmup));
  const auto end = countFrom + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(s.opts.duration));
  for (unsigned i = 0; i < n; ++i) {
    Spawn(asio::make_strand(io), Agent(s, countFrom, end, tallies[i]), &crashed);
  }
  RunThreads(io, s.opts.threads);
  // The measured span ends when the last counted transfer does.
  const double seconds = std::chrono::duration<double>(Clock::now() - countFrom).count();

  Tally all;
  for (const auto& t : tallies) all.Merge(t);
  const double rate = all.acked / seconds;
  auto& lat = all.latencyUs;
  const double p50 = Percentile(lat, 0.50), p90 = Percentile(lat, 0.90),
               p99 = Percentile(lat, 0.99), max = Percentile(lat, 1.0);
  const std::string& l = s.opts.label;
  std::cout << l << ": " << n << " agents, " << SecondsText(seconds) << " s measured after "
            << SecondsText(s.opts.warmup) << " s warm-up, " << s.opts.threads
            << " client thread(s), TCP_NODELAY " << (s.opts.nodelay ? "on" : "off") << ", "
            << s.frame.size() - 4 << "-byte document\n";
  char line[256];
  std::snprintf(line, sizeof line,
                "%s: %.1f documents/s (%llu acknowledged, %llu errors); latency to the "
                "acknowledgement ms: p50 %.2f, p90 %.2f, p99 %.2f, max %.2f\n",
                l.c_str(), rate, static_cast<unsigned long long>(all.acked),
                static_cast<unsigned long long>(all.Errors()), p50, p90, p99, max);
  std::cout << line;
  PrintFailures(l, all);
  if (crashed.load() > 0) std::cout << l << ": " << crashed.load() << " agents ended early\n";
  std::snprintf(line, sizeof line,
                "RESULT label=%s rate=%.1f acked=%llu errors=%llu p50_ms=%.2f p99_ms=%.2f "
                "all_acked=%llu\n",
                l.c_str(), rate, static_cast<unsigned long long>(all.acked),
                static_cast<unsigned long long>(all.Errors()), p50, p99,
                static_cast<unsigned long long>(all.acked + all.warmupAcked));
  std::cout << line << std::flush;
  return all.acked > 0 ? 0 : 1;
}

// The memory figures of a process, in KiB; absent when it cannot be read.
struct Memory {
  long rss = -1, hwm = -1, threads = -1;
};

Memory ReadMemory(long pid) {
  Memory m;
  if (pid <= 0) return m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto value = [&](std::string_view key, long& out) {
      if (!line.starts_with(key)) return;
      std::istringstream rest(line.substr(key.size()));
      rest >> out;
    };
    value("VmRSS:", m.rss);
    value("VmHWM:", m.hwm);
    value("Threads:", m.threads);
  }
  return m;
}

// Whether the server still holds the connection: no end of stream has arrived from it.
bool PeerStillOpen(Conn& c) {
  if (!c.stream.lowest_layer().is_open()) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(c.stream.lowest_layer().native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) !=
      0) {
    return false;
  }
  return info.tcpi_state == TCP_ESTABLISHED;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(nothrow);
}

struct HoldResult {
  unsigned opened = 0;
  Tally openFailures;
  double openSeconds = 0;
  Memory before, held, after;
  std::optional<Failure> extraFailure;
  Clock::duration extraLatency{};
  unsigned openAtMeasure = 0;  // still held by the server when its memory was read
  unsigned stillOpen = 0;      // after the extra agent
  Tally release;
};

asio::awaitable<void> Hold(const Shared& s, HoldResult& r) {
  auto ex = co_await asio::this_coro::executor;
  const Options& o = s.opts;
  const auto timeout =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));

  // A few ordinary transfers first, so the baseline includes what any working server holds.
  for (int i = 0; i < 32; ++i) {
    auto c = std::make_shared<Conn>(ex, *s.ctx);
    auto failed = co_await Open(c, s.ep, Clock::now() + timeout, o.nodelay);
    if (!failed) failed = co_await Finish(c, s.frame, nullptr);
    c->Close();
  }
  co_await Sleep(std::chrono::milliseconds(500));
  r.before = ReadMemory(o.pid);

  // Open them with at most `concurrency` handshakes under way.
  std::vector<std::shared_ptr<Conn>> held(o.hold);
  const std::string_view prefix = std::string_view(s.frame).substr(0, 4);
  const std::string_view body = std::string_view(s.frame).substr(4);
  std::size_t next = 0;
  const auto openStart = Clock::now();
  {
    auto opener = [&]() -> asio::awaitable<void> {
      while (next < held.size()) {
        const std::size_t i = next++;
        auto c = std::make_shared<Conn>(ex, *s.ctx);
        auto failed = co_await Open(c, s.ep, Clock::now() + timeout, o.nodelay);
        if (!failed) {
          auto [wec, n] = co_await asio::async_write(c->stream, asio::buffer(prefix), nothrow);
          (void)n;
          if (wec) failed = Failure{"write", ErrorText(*c, wec)};
        }
        c->Disarm();
        if (failed) {
          r.openFailures.Fail(*failed);
          c->Close();
          continue;
        }
        held[i] = std::move(c);
        ++r.opened;
      }
    };
    std::size_t done = 0;
    const unsigned openers = std::min<unsigned>(o.concurrency, o.hold);
    asio::steady_timer allDone(ex, Clock::time_point::max());
    for (unsigned k = 0; k < openers; ++k) {
      asio::co_spawn(ex, opener(), [&](std::exception_ptr) {
        if (++done == openers) allDone.cancel();
      });
    }
    co_await allDone.async_wait(nothrow);
  }
  r.openSeconds = std::chrono::duration<double>(Clock::now() - openStart).count();
  co_await Sleep(std::chrono::milliseconds(300));
  r.held = ReadMemory(o.pid);
  for (auto& c : held) r.openAtMeasure += c && PeerStillOpen(*c);

  // One more agent while they are held.
  {
    auto c = std::make_shared<Conn>(ex, *s.ctx);
    const auto start = Clock::now();
    auto failed = co_await Open(c, s.ep, start + timeout, s.opts.nodelay);
    Clock::time_point ackedAt{};
    if (!failed) failed = co_await Finish(c, s.frame, &ackedAt);
    c->Close();
    r.extraFailure = failed;
    r.extraLatency = ackedAt - start;
  }
  for (auto& c : held) r.stillOpen += c && PeerStillOpen(*c);

  // Release: the pending bodies, each answered by an acknowledgement if still in time.
  {
    std::size_t at = 0;
    auto releaser = [&]() -> asio::awaitable<void> {
      while (at < held.size()) {
        auto c = std::move(held[at++]);
        if (!c) continue;
        c->Arm(Clock::now() + timeout, c);
        auto failed = co_await Finish(c, body, nullptr);
        c->Close();
        if (failed) {
          r.release.Fail(*failed);
        } else {
          ++r.release.acked;
        }
      }
    };
    std::size_t done = 0;
    const unsigned releasers = std::min<unsigned>(o.concurrency, o.hold);
    asio::steady_timer allDone(ex, Clock::time_point::max());
    for (unsigned k = 0; k < releasers; ++k) {
      asio::co_spawn(ex, releaser(), [&](std::exception_ptr) {
        if (++done == releasers) allDone.cancel();
      });
    }
    co_await allDone.async_wait(nothrow);
  }
  co_await Sleep(std::chrono::milliseconds(300));
  r.after = ReadMemory(o.pid);
}

int RunHold(const Shared& s) {
  const Options& o = s.opts;
  asio::io_context io(1);
  HoldResult r;
  std::atomic<int> crashed{0};
  Spawn(io.get_executor(), Hold(s, r), &crashed);
  io.run();
  const std::string& l = o.label;
  if (crashed.load() > 0) {
    std::cout << l << ": the hold ended early\n";
    return 1;
  }
  auto mem = [](const Memory& m) {
    return "VmRSS " + std::to_string(m.rss) + " KiB, VmHWM " + std::to_string(m.hwm) +
           " KiB, threads " + std::to_string(m.threads);
  };
  std::cout << l << ": pid " << o.pid << " before the hold: " << mem(r.before) << "\n";
  std::cout << l << ": opened " << r.opened << " of " << o.hold << " connections mid-upload in "
            << SecondsText(r.openSeconds) << " s (" << o.concurrency << " handshakes at once)\n";
  PrintFailures(l, r.openFailures);
  std::cout << l << ": while holding " << r.openAtMeasure << ": " << mem(r.held) << "\n";
  if (r.openAtMeasure < r.opened) {
    std::cout << l << ": " << r.opened - r.openAtMeasure
              << " had already reached the server's read deadline: opening took too long on this "
                 "machine\n";
  }
  // Divided by the connections the server still held when its memory was read: the oldest
  // end at its read deadline if opening them all took too long.
  const double perConn = r.openAtMeasure > 0 && r.held.rss >= 0 && r.before.rss >= 0
                             ? static_cast<double>(r.held.rss - r.before.rss) / r.openAtMeasure
                             : -1;
  char line[320];
  std::snprintf(line, sizeof line, "%s: RSS per held connection: %.1f KiB\n", l.c_str(), perConn);
  std::cout << line;
  if (r.extraFailure) {
    std::cout << l << ": the extra agent failed: " << r.extraFailure->stage << ": "
              << r.extraFailure->text << "\n";
  } else {
    std::cout << l << ": the extra agent was acknowledged after " << Ms(r.extraLatency) << " ms\n";
  }
  std::cout << l << ": still held by the server afterwards: " << r.stillOpen << " of " << r.opened
            << "\n";
  std::cout << l << ": released: " << r.release.acked << " bodies acknowledged, "
            << r.release.Errors() << " failed\n";
  PrintFailures(l, r.release);
  std::cout << l << ": after the release: " << mem(r.after) << "\n";
  std::snprintf(line, sizeof line,
                "RESULT label=%s held=%u opened=%u rss_before_kib=%ld rss_held_kib=%ld hwm_kib=%ld "
                "per_conn_kib=%.1f extra_ack_ms=%s still_open=%u\n",
                l.c_str(), r.openAtMeasure, r.opened, r.before.rss, r.held.rss,
                std::max(r.held.hwm, r.after.hwm), perConn,
                r.extraFailure ? "failed" : Ms(r.extraLatency).c_str(), r.stillOpen);
  std::cout << line << std::flush;
  return r.opened > 0 && !r.extraFailure ? 0 : 1;
}

// A document of about `mib` MiB: the benchmark's first VM, its description padded.
std::string FloodDocument(const std::string& hvName, unsigned mib) {
  const auto vm = benchload::Vms(1).front();
  std::string doc = R"({"version":"1","hv":{"name":")" + hvName + R"(","fqdn":")" + hvName +
                    R"(.bench.example.org","version":9002000,"type":"libvirt"},"vms":{")" +
                    vm.name + R"(":{"name":")" + vm.name + R"(","title":")" + vm.title +
                    R"(","uuid":")" + vm.uuid + R"(","id":)" + std::to_string(vm.id) +
                    R"(,"desc":")";
  const std::string tail = R"("}}})";
  const std::size_t want = std::size_t(mib) << 20;
  doc.append(want > doc.size() + tail.size() ? want - doc.size() - tail.size() : 0, 'x');
  return doc + tail;
}

// One agent of the flood: one transfer, counted.
asio::awaitable<void> FloodAgent(const Shared& s, const std::string& frame, Clock::time_point start,
                                 Clock::duration timeout, Tally& tally,
                                 std::vector<double>& ackedAfter, unsigned& left) {
  auto c = std::make_shared<Conn>(co_await asio::this_coro::executor, *s.ctx);
  auto failed = co_await Open(c, s.ep, Clock::now() + timeout, s.opts.nodelay);
  if (!failed) failed = co_await Finish(c, frame, nullptr);
  c->Close();
  if (failed) {
    tally.Fail(*failed);
  } else {
    ++tally.acked;
    ackedAfter.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  --left;
}

// The server's RSS every 20 ms until the last agent is done, and for a second after it.
asio::awaitable<void> SampleRss(long pid, const unsigned& left, long& peak) {
  for (int after = 0; after < 50;) {
    peak = std::max(peak, ReadMemory(pid).rss);
    co_await Sleep(std::chrono::milliseconds(20));
    if (left == 0) ++after;
  }
}

// Flood mode: every agent at once, each with one large document.
int RunFlood(const Shared& s) {
  const Options& o = s.opts;
  asio::io_context io(1);
  const std::string frame = benchload::Frame(FloodDocument(o.name, o.sizeMib));
  const auto timeout =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.timeout));
  const Memory before = ReadMemory(o.pid);
  long peakRss = before.rss;
  Tally tally;
  std::vector<double> ackedAfter;
  unsigned left = o.flood;
  std::atomic<int> crashed{0};
  const auto start = Clock::now();
  for (unsigned i = 0; i < o.flood; ++i) {
    Spawn(io.get_executor(), FloodAgent(s, frame, start, timeout, tally, ackedAfter, left),
          &crashed);
  }
  Spawn(io.get_executor(), SampleRss(o.pid, left, peakRss), &crashed);
  io.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Memory after = ReadMemory(o.pid);
  const std::string& l = o.label;
  std::cout << l << ": " << o.flood << " agents at once, " << frame.size() - 4
            << "-byte documents; server RSS before " << before.rss << " KiB\n";
  std::cout << l << ": " << tally.acked << " acknowledged, " << tally.Errors() << " not, in "
            << SecondsText(seconds) << " s\n";
  PrintFailures(l, tally);
  std::string times;
  for (double t : ackedAfter) times += (times.empty() ? "" : ",") + SecondsText(t);
  std::cout << l << ": acknowledged after (s): " << (times.empty() ? "none" : times) << "\n";
  std::cout << l << ": server peak RSS sampled " << peakRss << " KiB, VmHWM " << after.hwm
            << " KiB, RSS after " << after.rss << " KiB\n";
  char line[256];
  std::snprintf(line, sizeof line,
                "RESULT label=%s agents=%u acked=%llu refused=%llu rss_before_kib=%ld "
                "peak_rss_kib=%ld hwm_kib=%ld seconds=%.2f\n",
                l.c_str(), o.flood, static_cast<unsigned long long>(tally.acked),
                static_cast<unsigned long long>(tally.Errors()), before.rss, peakRss, after.hwm,
                seconds);
  std::cout << line << std::flush;
  return crashed.load() == 0 ? 0 : 1;
}

// Descriptors for every held connection: the soft limit goes up to the hard one.
void RaiseFileLimit(unsigned want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want + 64) {
    std::cerr << "tarvex-load: only " << lim.rlim_cur << " file descriptors for " << want
              << " connections\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = ParseArgs(argc, argv);
  if (auto* why = std::get_if<std::string>(&parsed)) {
    if (why->empty()) {
      std::cout << kUsage;
      return 0;
    }
    std::cerr << "tarvex-load: " << *why << "\n" << kUsage;
    return 2;
  }
  Shared s;
  s.opts = std::get<Options>(parsed);
  if (!s.opts.makePki.empty()) {
    auto st = benchload::WritePki(s.opts.makePki, s.opts.name, s.opts.vms);
    if (!st.empty()) {
      std::cerr << "tarvex-load: " << st << "\n";
      return 2;
    }
    return 0;
  }

  error_code ec;
  auto addr = asio::ip::make_address(s.opts.host, ec);
  if (ec || !IsLoopback(addr)) {
    std::cerr << "tarvex-load: --host must be a loopback address\n";
    return 2;
  }
  s.ep = tcp::endpoint(addr, s.opts.port);
  s.frame = benchload::Frame(benchload::Document(s.opts.name, s.opts.vms));

  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
  ctx.set_verify_mode(ssl::verify_peer, ec);
  if (!ec) ctx.load_verify_file(s.opts.ca, ec);
  if (!ec) ctx.use_certificate_chain_file(s.opts.cert, ec);
  if (!ec) ctx.use_private_key_file(s.opts.key, ssl::context::pem, ec);
  if (ec) {
    std::cerr << "tarvex-load: TLS client settings: " << ec.message() << "\n";
    return 2;
  }
  // Every connection is a full handshake, as an agent reporting on its schedule makes.
  SSL_CTX_set_session_cache_mode(ctx.native_handle(), SSL_SESS_CACHE_OFF);
  s.ctx = &ctx;

  std::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit(s.opts.hold > 0 ? s.opts.hold + 2 : s.opts.concurrency * 2);
  if (s.opts.flood > 0) return RunFlood(s);
  return s.opts.hold > 0 ? RunHold(s) : RunRate(s);
}
