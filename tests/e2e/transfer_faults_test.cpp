// Broken, stalled and hostile transfers against the real tarvex binary. Whatever a client does,
// the service must not acknowledge a document it did not receive whole, must log each failed
// connection exactly once, must keep serving good agents and must give back every descriptor.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent.hpp"
#include "process.hpp"
#include "service_fixture.hpp"
#include "support/pki.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARVEX_E2E_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARVEX_E2E_SANITIZED 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef TARVEX_E2E_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The largest announcement the service takes (kMaxDocumentBytes in cmd/tarvex/server.hpp).
constexpr std::uint32_t kCap = 256u << 20;
// The service's read deadline is 20 s from the accept; this leaves room for a busy machine.
constexpr auto kServiceCloses = 25s;

// One VM: its reconciliation runs one request after another on one pooled NetBox connection,
// so the service holds the same descriptors after every good document.
const std::string kDocument =
    R"({"version":"1","hv":{"name":"hv01","fqdn":"hv01.example.org","version":7,)"
    R"("type":"libvirt"},"vms":{"web01":{"name":"web01","title":"Web",)"
    R"("uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","id":11}}})";

constexpr const char* kHandshakeFailed = "Received error performing TLS handshake for connection";
constexpr const char* kLengthFailed = "Failed to receive data allocator for";
constexpr const char* kBodyFailed = "Failed to receive data for";
// The one failure line without the client's address: a short first read of the length.
constexpr const char* kShortLength = "[ERROR] main: Received error receiving allocator: ";
constexpr const char* kFinished = "cmd.tarvex.Server.handler: Finished handling connection";

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<std::string> ErrorAndWarningLines(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < log.size()) {
    auto end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.find("[ERROR] ") != std::string::npos ||
        line.find("[WARNING] ") != std::string::npos) {
      lines.push_back(std::move(line));
    }
    at = end + 1;
  }
  return lines;
}

std::string Length(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// The client's first flight, made without a peer.
std::string ClientHello(SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  std::string hello(BIO_ctrl_pending(out), '\0');
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(ssl);
  return hello;
}

// The client address a log line names ("127.0.0.1:40312"), or nothing.
std::string SourceOf(const std::string& line) {
  auto at = line.find("tcp://");
  if (at == std::string::npos) return {};
  at += 6;
  auto end = line.find_first_not_of("0123456789.:", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A TLS 1.3 client whose records pass through memory buffers, so the test sees and counts every
// byte bound for the service: it can stop after exactly `budget` of them and then either cut
// the connection or hold it open.
class WireClient {
 public:
  struct End {
    bool closed = false;  // the service closed the connection
    std::string raw;      // every byte it sent
    std::string data;     // the application data among them
  };

  WireClient(SSL_CTX* ctx, int fd, std::size_t budget = SIZE_MAX)
      : fd_(fd), budget_(budget), ssl_(SSL_new(ctx)) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);  // an empty buffer means "wait", not EOF
    BIO_set_mem_eof_return(out, -1);
    SSL_set_bio(ssl_, in, out);
    SSL_set_connect_state(ssl_);
    SSL_set_app_data(ssl_, this);
  }
  ~WireClient() {
    SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  const std::string& Sent() const { return sent_; }
  bool Exhausted() const { return sent_.size() >= budget_; }

  // Each step is false when the budget ran out or the session broke.
  bool Handshake() {
    if (!Flush()) return false;
    const auto until = Clock::now() + 10s;
    for (;;) {
      ERR_clear_error();
      int rc = SSL_do_handshake(ssl_);
      if (!Flush()) return false;
      if (rc == 1) return true;
      if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ || !Fill(until)) return false;
    }
  }

  // One TLS record.
  bool Write(std::string_view data) {
    if (data.empty()) return true;
    ERR_clear_error();
    if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) != int(data.size())) {
      return false;
    }
    return Flush();
  }

  bool SendRaw(std::string_view bytes) { return SendAll(bytes.data(), bytes.size()); }
  void EndSending() { shutdown(fd_, SHUT_WR); }

  // Until the session ticket, the service's last handshake message, is in: from then on the
  // service reads only what the client sends.
  bool AwaitTicket() {
    const auto until = Clock::now() + 10s;
    while (!ticket_) {
      char byte;
      ERR_clear_error();
      int rc = SSL_read(ssl_, &byte, 1);
      if (rc > 0) return false;
      if (ticket_) break;
      if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ || !Fill(until)) return false;
    }
    return true;
  }

  bool CloseNotify() {
    SSL_shutdown(ssl_);
    return Flush();
  }

  void Cut(bool shutdownFirst) {
    if (shutdownFirst) shutdown(fd_, SHUT_WR);
    close(fd_);
    fd_ = -1;
  }

  // Reads until the service closes the connection, or until `until`.
  End AwaitEnd(Clock::time_point until) {
    while (Fill(until)) {
    }
    End end{closed_, received_, {}};
    for (;;) {
      char buf[256];
      ERR_clear_error();
      int rc = SSL_read(ssl_, buf, sizeof buf);
      if (rc <= 0) break;
      end.data.append(buf, static_cast<std::size_t>(rc));
    }
    ERR_clear_error();
    return end;
  }

  static void Prepare(SSL_CTX* ctx) {
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION*) {
      static_cast<WireClient*>(SSL_get_app_data(ssl))->ticket_ = true;
      return 0;
    });
  }

 private:
  bool SendAll(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  // Moves what the TLS layer wrote onto the socket, up to the budget.
  bool Flush() {
    char buf[16384];
    for (int n; !Exhausted() && (n = BIO_read(SSL_get_wbio(ssl_), buf, sizeof buf)) > 0;) {
      std::size_t allow =
          std::min<std::size_t>(static_cast<std::size_t>(n), budget_ - sent_.size());
      if (!SendAll(buf, allow)) return false;
      sent_.append(buf, allow);
    }
    return !Exhausted();
  }

  // One read from the socket into the TLS layer; false at the end of the stream or the time.
  bool Fill(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[16384];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    BIO_write(SSL_get_rbio(ssl_), buf, static_cast<int>(n));
    return true;
  }

  int fd_;
  std::size_t budget_;
  SSL* ssl_;
  std::string sent_, received_;
  bool closed_ = false;
  bool ticket_ = false;
};

// The records of a TLS byte stream: where each begins and how long it is with its header.
std::vector<std::pair<std::size_t, std::size_t>> Records(const std::string& stream) {
  std::vector<std::pair<std::size_t, std::size_t>> records;
  for (std::size_t at = 0; at + 5 <= stream.size();) {
    std::size_t len = 5 + (static_cast<unsigned char>(stream[at + 3]) << 8 |
                           static_cast<unsigned char>(stream[at + 4]));
    records.emplace_back(at, len);
    at += len;
  }
  return records;
}

class TransferFaults : public e2e::ServiceFixture {
 protected:
  // A connection the case breaks, and what its one log line must hold.
  struct Broken {
    std::string source;
    std::string what;
    std::vector<std::string> needles;
    bool shortLength = false;  // logged by the line that names no client
  };

  void SetUp() override {
    ServiceFixture::SetUp();
    if (IsSkipped()) return;
    // An Ed25519 key signs in a fixed number of bytes, so every session of this client puts
    // the same number of bytes on the wire.
    auto profile = testpki::CertProfile::ClientLeaf("hv01", {"hv01.test"});
    profile.keyType = testpki::KeyType::Ed25519;
    leaf_ = testpki::Issue(profile, &pki_.intermediate);
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    ASSERT_EQ(SSL_CTX_use_certificate(ctx_, leaf_.get()), 1);
    ASSERT_EQ(SSL_CTX_add1_chain_cert(ctx_, pki_.intermediate.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx_, leaf_.key().get()), 1);
    WireClient::Prepare(ctx_);

    nb_.AddVm({.name = "web01"});
    ASSERT_NO_FATAL_FAILURE(StartService());
    pid_ = e2e::FindProcess(proc_->pid(), "tarvex");
    ASSERT_GT(pid_, 0) << "no tarvex process below " << proc_->pid();
    // The fixture's readiness probe connected and left at once: its line comes before the case.
    ASSERT_TRUE(WaitFor([&] { return Occurrences(proc_->Out(), kHandshakeFailed) == 1; }, 10s))
        << proc_->Out();
    // The first document opens the NetBox connection the service keeps from then on.
    ASSERT_NO_FATAL_FAILURE(GoodAgent());
    baseline_ = e2e::CountFds(pid_);
    ASSERT_GT(baseline_, 0);
    mark_ = proc_->Out().size();
  }

  void TearDown() override {
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  // A connection the case will break, named in the log by its client port. The kernel hands
  // out a freed port again soon, so each comes from a port of its own below the kernel's range.
  // Ports a run before this one left in TIME_WAIT may be taken again (SO_REUSEADDR): the
  // service listens on a new port each run, so the connection is a new one all the same.
  int Open(std::string what, std::vector<std::string> needles, bool shortLength = false) {
    for (int tries = 0; tries <= kLastClientPort - kFirstClientPort; ++tries) {
      const int port = nextPort_;
      nextPort_ = nextPort_ == kLastClientPort ? kFirstClientPort : nextPort_ + 1;
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in from = Loopback(port);
      if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(fd);  // taken by someone else
        continue;
      }
      sockaddr_in to = Loopback(port_);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ADD_FAILURE() << "connect: " << strerror(errno);
        close(fd);
        return -1;
      }
      broken_.push_back(
          {"127.0.0.1:" + std::to_string(port), std::move(what), std::move(needles), shortLength});
      return fd;
    }
    ADD_FAILURE() << "no free client port";
    return -1;
  }

  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // A good agent is acknowledged, and the service finishes with its document.
  void GoodAgent(Clock::duration* took = nullptr) {
    const std::size_t before = Occurrences(proc_->Out(), kFinished);
    const auto start = Clock::now();
    auto r = Agent({e2e::Frame(kDocument)});
    if (took != nullptr) *took = Clock::now() - start;
    ASSERT_EQ(r.ack, 0x00) << r.error;
    ASSERT_TRUE(WaitFor([&] { return Occurrences(proc_->Out(), kFinished) > before; }, 15s))
        << proc_->Out();
  }

  // The end of every case: each broken connection logged exactly once, no descriptor left,
  // a good agent still served, and a clean stop.
  void CheckCaseAndStop() {
    std::string log;
    std::vector<std::string> lines;
    int fds = -1;
    bool settled = WaitFor(
        [&] {
          log = proc_->Out().substr(mark_);
          lines = ErrorAndWarningLines(log);
          fds = e2e::CountFds(pid_);
          return lines.size() >= broken_.size() && fds == baseline_;
        },
        30s);
    EXPECT_TRUE(settled) << lines.size() << " error lines for " << broken_.size()
                         << " broken connections; " << fds << " descriptors, " << baseline_
                         << " before";

    std::map<std::string, std::vector<std::string>> bySource;
    std::size_t shortLengthLines = 0, shortLengthWanted = 0;
    std::vector<std::string> wrong;
    for (const auto& line : lines) {
      if (auto source = SourceOf(line); !source.empty()) {
        bySource[source].push_back(line);
      } else if (line.find(kShortLength) != std::string::npos) {
        ++shortLengthLines;
      } else {
        wrong.push_back("a line of no connection: " + line);
      }
    }
    for (const auto& b : broken_) {
      auto it = bySource.find(b.source);
      const std::size_t n = it == bySource.end() ? 0 : it->second.size();
      if (b.shortLength) {
        ++shortLengthWanted;
        if (n != 0) wrong.push_back(b.what + ": unexpected " + it->second.front());
        continue;
      }
      if (n != 1) {
        wrong.push_back(b.what + ": logged " + std::to_string(n) + " times" +
                        (n > 0 ? ": " + it->second.front() : ""));
      } else {
        for (const auto& needle : b.needles) {
          if (it->second.front().find(needle) == std::string::npos) {
            wrong.push_back(b.what + ": no '" + needle + "' in " + it->second.front());
          }
        }
      }
      if (it != bySource.end()) bySource.erase(it);
    }
    for (const auto& [source, rest] : bySource) {
      wrong.push_back("a line of no broken connection: " + rest.front());
    }
    EXPECT_EQ(shortLengthLines, shortLengthWanted);
    std::string shown;
    for (std::size_t i = 0; i < wrong.size() && i < 10; ++i) shown += "\n  " + wrong[i];
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " problems, the first:" << shown;

    ASSERT_NO_FATAL_FAILURE(GoodAgent());
    EXPECT_TRUE(WaitFor([&] { return e2e::CountFds(pid_) == baseline_; }, 5s))
        << e2e::CountFds(pid_) << " descriptors, " << baseline_ << " before";
    EXPECT_EQ(StopWith(SIGTERM).status, 0);
  }

  testpki::Cert leaf_;
  SSL_CTX* ctx_ = nullptr;
  int pid_ = -1;
  int baseline_ = -1;
  std::size_t mark_ = 0;
  std::vector<Broken> broken_;
  static constexpr int kFirstClientPort = 20000;
  static constexpr int kLastClientPort = 32767;
  // Tests running side by side start at different places in the range.
  static inline int nextPort_ =
      kFirstClientPort + static_cast<int>(getpid()) % (kLastClientPort - kFirstClientPort + 1);
};

TEST_F(TransferFaults, DisconnectAfterEveryByteOfASession) {
  const std::string frame = e2e::Frame(kDocument);
  auto session = [&](WireClient& c) {
    return c.Handshake() && c.Write(frame.substr(0, 4)) && c.Write(frame.substr(4));
  };
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = Loopback(port_);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << strerror(errno);
  WireClient whole(ctx_, fd);
  ASSERT_TRUE(session(whole));
  ASSERT_EQ(whole.AwaitEnd(Clock::now() + 10s).data, std::string(1, '\0'));

  // The session ends with the length's record and the body's, each 22 bytes more than its text.
  const std::string& wire = whole.Sent();
  const auto records = Records(wire);
  ASSERT_GE(records.size(), 4u);
  ASSERT_EQ(records.back().first + records.back().second, wire.size());
  ASSERT_EQ(records.back().second, frame.size() - 4 + 22);
  ASSERT_EQ(records[records.size() - 2].second, 4u + 22);
  const std::size_t handshake = records[records.size() - 2].first;

  // Under a sanitizer, the handshake's bytes are sampled: every seventh and those around each
  // record boundary. The frame's records are covered byte by byte.
  std::vector<bool> boundary(wire.size() + 1);
  for (const auto& [at, len] : records) boundary[at] = boundary[at + len] = true;
  std::size_t covered = 0, notCut = 0;
  for (std::size_t n = 0; n < wire.size(); ++n) {
    if (kSanitized && n < handshake && n % 7 != 0 && !boundary[n] && !boundary[n + 1] &&
        !(n > 0 && boundary[n - 1])) {
      continue;
    }
    ++covered;
    std::vector<std::string> needles;
    if (n < handshake) needles.push_back(kHandshakeFailed);
    WireClient c(ctx_, Open("cut after " + std::to_string(n) + " bytes", needles), n);
    session(c);
    if (!c.Exhausted()) ++notCut;
    c.Cut(n % 2 == 1);
  }
  EXPECT_EQ(notCut, 0u) << "sessions that ended before their cut";
  std::cout << "cut " << covered << " sessions of " << wire.size() << " bytes (handshake "
            << handshake << ", " << records.size() << " records)\n";
  CheckCaseAndStop();
}

TEST_F(TransferFaults, EndAfterEveryByteOfTheFrame) {
  const std::string frame = e2e::Frame(kDocument);
  // Records as the agent writes them (the length, then the body) or all in one; then the end of
  // the stream, after the close alert or without it.
  const struct {
    const char* name;
    bool oneRecord;
    bool closeNotify;
  } variants[] = {
      {"agent's records, close alert", false, true},
      {"agent's records, no close alert", false, false},
      {"one record, no close alert", true, false},
  };
  for (const auto& v : variants) {
    for (std::size_t k = 0; k < frame.size(); ++k) {
      const std::string what = std::string(v.name) + ": " + std::to_string(k) + " bytes";
      std::vector<std::string> needles = {k == 0 ? kLengthFailed : kBodyFailed,
                                          v.closeNotify ? "': EOF" : "': unexpected EOF"};
      WireClient c(ctx_, Open(what, needles, k > 0 && k < 4));
      ASSERT_TRUE(c.Handshake() && c.AwaitTicket()) << what;
      const std::string sent = frame.substr(0, k);
      bool wrote = v.oneRecord || k <= 4 ? c.Write(sent)
                                         : c.Write(sent.substr(0, 4)) && c.Write(sent.substr(4));
      ASSERT_TRUE(wrote) << what;
      if (v.closeNotify) {
        ASSERT_TRUE(c.CloseNotify()) << what;
      }
      c.EndSending();
      auto end = c.AwaitEnd(Clock::now() + kServiceCloses);
      EXPECT_TRUE(end.closed) << what;
      EXPECT_EQ(end.data, "") << what;
    }
  }
  CheckCaseAndStop();
}

TEST_F(TransferFaults, StallAtEachStage) {
  const std::string frame = e2e::Frame(kDocument);
  const std::size_t helloHalf = ClientHello(ctx_).size() / 2;
  ASSERT_GT(helloHalf, 10u);
  struct Stall {
    const char* name;
    std::size_t budget;
    std::function<bool(WireClient&)> script;
    std::vector<std::string> needles;
    bool shortLength = false;
  };
  const Stall stalls[] = {
      {"nothing sent", 0, [](WireClient& c) { return c.Handshake(); }, {kHandshakeFailed}},
      {"half a ClientHello",
       helloHalf,
       [](WireClient& c) { return c.Handshake(); },
       {kHandshakeFailed}},
      {"after the handshake",
       SIZE_MAX,
       [](WireClient& c) { return c.Handshake(); },
       {kLengthFailed}},
      // A short first read of the length fails at once.
      {"2 of the 4 length bytes",
       SIZE_MAX,
       [](WireClient& c) { return c.Handshake() && c.Write(std::string(2, '\0')); },
       {},
       true},
      // The cap itself is allowed: the service waits for the body.
      {"the cap announced, part of the body",
       SIZE_MAX,
       [&](WireClient& c) {
         return c.Handshake() && c.Write(Length(kCap)) && c.Write(frame.substr(4, 11));
       },
       {kBodyFailed}},
  };
  struct Result {
    bool closed = false;
    std::string data;
    Clock::duration took{};
  };
  std::vector<Result> results(std::size(stalls));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(stalls); ++i) {
    const auto start = Clock::now();
    auto needles = stalls[i].needles;
    if (!stalls[i].shortLength) needles.push_back("i/o timeout");
    int fd = Open(stalls[i].name, needles, stalls[i].shortLength);
    if (fd < 0) continue;
    threads.emplace_back([&, i, fd, start] {
      WireClient c(ctx_, fd, stalls[i].budget);
      stalls[i].script(c);
      auto end = c.AwaitEnd(start + kServiceCloses);
      results[i] = {end.closed, end.data, Clock::now() - start};
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(stalls); ++i) {
    EXPECT_TRUE(results[i].closed)
        << stalls[i].name << ": still open after "
        << std::chrono::duration<double>(results[i].took).count() << " s";
    EXPECT_EQ(results[i].data, "") << stalls[i].name;
  }
  CheckCaseAndStop();
}

TEST_F(TransferFaults, OversizedAnnouncementsAndBytesThatAreNotTls) {
  for (std::uint32_t announced : {kCap + 1, 0xffffffffu}) {
    const std::string what = "announced " + std::to_string(announced);
    WireClient c(ctx_, Open(what, {"announced length " + std::to_string(announced) +
                                   " exceeds the limit of " + std::to_string(kCap) + " bytes"}));
    ASSERT_TRUE(c.Handshake() && c.Write(Length(announced) + "{\"version\":\"1\"}")) << what;
    auto end = c.AwaitEnd(Clock::now() + kServiceCloses);
    EXPECT_TRUE(end.closed) << what;
    EXPECT_EQ(end.data, "") << what;
  }

  std::mt19937 random(20240611);
  std::string noise(64, '\0');
  for (auto& b : noise) b = static_cast<char>(random());
  const struct {
    const char* name;
    std::string bytes;
  } strangers[] = {
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"random bytes", noise},
      {"a document without TLS", e2e::Frame(kDocument)},
  };
  for (const auto& s : strangers) {
    WireClient c(ctx_, Open(s.name, {kHandshakeFailed}));
    ASSERT_TRUE(c.SendRaw(s.bytes)) << s.name;
    c.EndSending();
    auto end = c.AwaitEnd(Clock::now() + kServiceCloses);
    EXPECT_TRUE(end.closed) << s.name;
    // At most a TLS alert comes back, never the acknowledgement.
    EXPECT_TRUE(end.raw.empty() || end.raw[0] == 0x15) << s.name << ": " << end.raw.size();
  }
  CheckCaseAndStop();
}

TEST_F(TransferFaults, AgentServedWhileAThousandSlowClientsAreHeld) {
  constexpr int kSlow = 1000;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_GE(files.rlim_cur, rlim_t{kSlow + 100}) << "too few descriptors allowed";

  std::string hello = ClientHello(ctx_);
  hello.resize(hello.size() / 2);

  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const bool idle = i % 2 == 0;
    int fd = Open(idle ? "idle" : "half a ClientHello", {kHandshakeFailed});
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
    if (!idle) {
      ASSERT_EQ(send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), ssize_t(hello.size()));
    }
  }
  // All of them held by the service before the agent comes.
  EXPECT_TRUE(WaitFor([&] { return e2e::CountFds(pid_) >= baseline_ + kSlow; }, 15s))
      << e2e::CountFds(pid_) << " descriptors, " << baseline_ << " before";

  Clock::duration took{};
  ASSERT_NO_FATAL_FAILURE(GoodAgent(&took));
  EXPECT_LT(took, 1s);
  std::cout << "acknowledged after " << std::chrono::duration<double>(took).count() << " s with "
            << kSlow << " slow clients held\n";

  for (int fd : slow) close(fd);
  CheckCaseAndStop();
}

}  // namespace
