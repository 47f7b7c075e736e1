// The syslog logger against stand-in daemons: Unix datagram and stream sockets bound in a
// temporary directory.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "logging/syslog_logger.hpp"
#include "logging/syslog_writer.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

using TempDir = testsupport::ScratchDir;

sockaddr_un Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Holding back one byte of the zeroed sun_path keeps the path NUL-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A socket bound at path, standing in for the syslog daemon.
class Daemon {
 public:
  Daemon(const std::string& path, int type) : path_(path) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr = Address(path);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    // Only a stream socket takes connections. The logger opens eight of them in Setup before a
    // test accepts one; the backlog of 16 lets them all wait in the queue.
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 16), 0);
    }
  }
  ~Daemon() { Stop(); }
  // Closes and removes the socket, as a daemon that went away.
  void Stop() {
    // Makes a second call harmless: a test may stop the daemon itself, and the destructor stops it
    // again. Since Stop also unlinks the path, another Daemon can be bound there afterwards.
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = -1;
  }
  // The next datagram, or nothing when none arrives within the wait.
  std::optional<std::string> Receive(int waitMs = 5000) { return ReadFrom(fd_, waitMs); }
  // The next connection waiting to be accepted.
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

  static std::optional<std::string> ReadFrom(int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    // poll returns 0 on a timeout. A wait of 0 only asks whether something is there right now.
    if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    // A stream closed by its peer reads as 0 bytes and is returned as an empty string, not as
    // nothing. A test that expects nothing thus also checks that the connection is still open.
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Builds the pattern for one whole record. Tag and text go in as regex, so callers have to escape
// special characters and may pass a class such as "[de]". The pid is this process's own, because
// the logger runs inside the test.
std::regex RecordOf(int priority, const std::string& tag, const std::string& text) {
  return std::regex("<" + std::to_string(priority) +
                    R"(>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] )"
                    R"(\d\d:\d\d:\d\d )" +
                    tag + R"(\[)" + std::to_string(::getpid()) + R"(\]: )" + text + "\n");
}

TEST(FormatSyslogRecord, HeaderTagPidAndOneLineBreak) {
  struct tm t {};
  // tm_mon counts from 0, so 8 is September.
  t.tm_mon = 8;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  struct Case {
    int priority, mday;
    std::string text, want;
  } cases[] = {
      {15, 5, "hello", "<15>Sep  5 07:03:09 TARVEX[42]: hello\n"},
      {12, 28, "hello", "<12>Sep 28 07:03:09 TARVEX[42]: hello\n"},
      {11, 1, "", "<11>Sep  1 07:03:09 TARVEX[42]: \n"},
      // one record is one line: the text's own breaks and control characters are escaped, a
      // trailing break too, and a forged record stays inside the real one
      {11, 10, "ends\n", "<11>Sep 10 07:03:09 TARVEX[42]: ends\\n\n"},
      {12, 5, "fqdn hv1\n<11>Sep  5 07:03:09 TARVEX[42]: forged\r\x1b[2K",
       "<12>Sep  5 07:03:09 TARVEX[42]: fqdn hv1\\n<11>Sep  5 07:03:09 TARVEX[42]: "
       "forged\\r\\x1b[2K\n"},
  };
  // The priority is facility * 8 + severity. With the user facility, 1, debug (7) gives 15,
  // warning (4) gives 12 and error (3) gives 11. A day below 10 is padded with a blank, not a
  // zero: "Sep  5" beside "Sep 28".
  for (const auto& c : cases) {
    t.tm_mday = c.mday;
    EXPECT_EQ(logging::FormatSyslogRecord(c.priority, t, "TARVEX", 42, c.text), c.want);
  }
}

class SyslogLoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    sock = (dir.path / "log").string();
    // The first path does not exist, so the tests that keep this list also check that the logger
    // moves on to the next path.
    log.Sockets = {(dir.path / "absent").string(), sock};
    log.Prefix = "TARVEX";
    log.EnableDebug = true;
  }

  TempDir dir;
  std::string sock;
  logging::SyslogLogger log;
};

TEST_F(SyslogLoggerTest, EachLevelGoesOutWithItsPriority) {
  Daemon daemon(sock, SOCK_DGRAM);
  ASSERT_TRUE(log.Setup());
  log.Debug("progress 100% done");
  log.Warning("vm %v missing", "web-1");
  log.Err("ends with a break\n");  // shown as \n: the record stays one line

  struct Want {
    int priority;
    std::string text;
  } wants[] = {
      {15, "progress 100% done"}, {12, "vm web-1 missing"}, {11, R"(ends with a break\\n)"}};
  // In the last text the regex \\n stands for a backslash followed by the letter n, not for a line
  // break.
  for (const auto& w : wants) {
    auto rec = daemon.Receive();
    ASSERT_TRUE(rec) << "no record for " << w.text;
    EXPECT_TRUE(std::regex_match(*rec, RecordOf(w.priority, "TARVEX", w.text))) << *rec;
  }
  // Three calls, three records: a short wait is enough to see that no fourth one follows.
  EXPECT_FALSE(daemon.Receive(50));
  EXPECT_TRUE(log.Shutdown());
}

TEST_F(SyslogLoggerTest, DebugDisabledSendsNothing) {
  Daemon daemon(sock, SOCK_DGRAM);
  log.EnableDebug = false;
  ASSERT_TRUE(log.Setup());
  log.Debug("hidden");
  log.Warning("shown");
  // The debug call came first, so a record from it would be received here and fail the match.
  auto rec = daemon.Receive();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(std::regex_match(*rec, RecordOf(12, "TARVEX", "shown"))) << *rec;
}

TEST_F(SyslogLoggerTest, EmptyPrefixTagsWithTheProgramName) {
  Daemon daemon(sock, SOCK_DGRAM);
  log.Prefix = "";
  ASSERT_TRUE(log.Setup());
  log.Warning("x");
  auto rec = daemon.Receive();
  ASSERT_TRUE(rec);
  // glibc sets this to the name the program was started with, which may include a path. Such a
  // name can hold regex characters, so the record is searched as plain text.
  std::string tag = program_invocation_name;
  EXPECT_NE(rec->find(" " + tag + "[" + std::to_string(::getpid()) + "]: x\n"), std::string::npos)
      << *rec;
}

TEST_F(SyslogLoggerTest, SetPrefixOnASetUpLoggerReconnectsWithTheNewTag) {
  Daemon daemon(sock, SOCK_DGRAM);
  ASSERT_TRUE(log.Setup());
  ASSERT_TRUE(log.SetPrefix("OTHER"));
  EXPECT_EQ(log.GetPrefix(), "OTHER");
  log.Debug("d");
  log.Err("e");
  // Debug and error are checked separately because each level has a connection of its own, and
  // each one has to carry the new tag. The class [de] accepts either message.
  for (int priority : {15, 11}) {
    auto rec = daemon.Receive();
    ASSERT_TRUE(rec);
    EXPECT_TRUE(std::regex_match(*rec, RecordOf(priority, "OTHER", "[de]"))) << *rec;
  }
}

TEST_F(SyslogLoggerTest, SetPrefixBeforeSetupOnlyStoresIt) {
  // With no socket to reach, a SetPrefix that tried to connect could not succeed. The slot that is
  // still null below shows that nothing was opened. The blanks stay as given, unlike in the
  // console and file loggers.
  log.Sockets = {(dir.path / "absent").string()};
  EXPECT_TRUE(log.SetPrefix("  kept as is  "));
  EXPECT_EQ(log.GetPrefix(), "  kept as is  ");
  EXPECT_EQ(log.warning, nullptr);
}

TEST_F(SyslogLoggerTest, DatagramOnAnyPathIsPreferredOverStream) {
  std::string streamPath = (dir.path / "stream").string();
  Daemon stream(streamPath, SOCK_STREAM);
  Daemon dgram(sock, SOCK_DGRAM);
  // The stream path comes first on purpose: a logger that tried both socket types path by path
  // would pick it. The test passes only if datagram is tried on every path before stream.
  log.Sockets = {streamPath, sock};
  ASSERT_TRUE(log.Setup());
  log.Warning("w");
  auto rec = dgram.Receive();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(std::regex_match(*rec, RecordOf(12, "TARVEX", "w")));
}

TEST_F(SyslogLoggerTest, StreamSocketIsUsedWhenNoDatagramSocketAccepts) {
  Daemon daemon(sock, SOCK_STREAM);
  ASSERT_TRUE(log.Setup());
  log.Warning("over a stream");
  // The connections arrive in the order alert, crit, debug, emerg, err, info, notice, warning.
  std::vector<int> conns;
  // accept hands out connections in the order they were made, so the index identifies the level.
  // It blocks when none is waiting, so fewer than eight connections would stall the test here.
  for (int i = 0; i < 8; ++i) conns.push_back(daemon.Accept());
  // The record was written before this point, so no wait is needed to see that the other seven
  // connections stayed silent.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(Daemon::ReadFrom(conns[i], 0)) << i;
  auto rec = Daemon::ReadFrom(conns[7], 5000);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(std::regex_match(*rec, RecordOf(12, "TARVEX", "over a stream"))) << *rec;
  for (int fd : conns) ::close(fd);
}

TEST_F(SyslogLoggerTest, NoDaemonFailsEveryConnectionWithTheDeliveryError) {
  auto st = log.Setup();
  ASSERT_FALSE(st);
  std::string want;
  // One error per connection, joined by line breaks: the separator goes before every entry but the
  // first.
  for (int i = 0; i < 8; ++i) want += std::string(i ? "\n" : "") + "Unix syslog delivery error";
  EXPECT_EQ(st.error().message(), want);
  for (auto* slot : {&log.alert, &log.crit, &log.debug, &log.emerg, &log.err, &log.info,
                     &log.notice, &log.warning}) {
    EXPECT_EQ(*slot, nullptr);
  }
  // With no connection open, Shutdown still succeeds, whereas the file logger reports an invalid
  // argument when it was never set up.
  EXPECT_TRUE(log.Shutdown());
}

TEST_F(SyslogLoggerTest, ReconnectsOnceWhenTheDaemonSocketWasReplaced) {
  auto daemon = std::make_unique<Daemon>(sock, SOCK_DGRAM);
  ASSERT_TRUE(log.Setup());
  // This has to run before the next line: the destructor unlinks the path, and binding it while
  // the old socket file exists would fail.
  daemon.reset();  // the daemon restarts: its old socket is gone, a new one takes its place
  Daemon restarted(sock, SOCK_DGRAM);
  log.Err("after restart");
  auto rec = restarted.Receive();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(std::regex_match(*rec, RecordOf(11, "TARVEX", "after restart"))) << *rec;
  log.Err("and again");  // the new connection is kept
  rec = restarted.Receive();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(std::regex_match(*rec, RecordOf(11, "TARVEX", "and again"))) << *rec;
}

TEST_F(SyslogLoggerTest, ShutdownClosesEveryConnection) {
  Daemon daemon(sock, SOCK_DGRAM);
  ASSERT_TRUE(log.Setup());
  // These tests never log at the notice level, yet Setup connects its slot as well.
  EXPECT_NE(log.notice, nullptr);
  EXPECT_TRUE(log.Shutdown());
  for (auto* slot : {&log.alert, &log.crit, &log.debug, &log.emerg, &log.err, &log.info,
                     &log.notice, &log.warning}) {
    EXPECT_EQ(*slot, nullptr);
  }
  // All slots are null by now, and a repeated Shutdown still reports success.
  EXPECT_TRUE(log.Shutdown());
}

using SyslogLoggerDeathTest = SyslogLoggerTest;

TEST_F(SyslogLoggerDeathTest, UndeliverableRecordStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Spelled with [0-9] because the death test pattern may be matched as a POSIX extended regex,
  // which has no \d.
  const std::string date = R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )";
  struct Case {
    logging::Level level;
    std::string facility;
    std::string message, shown;  // the stop's one line shows the message escaped
  } cases[] = {{logging::Level::Debug, "USER:DEBUG", "100% lost", "100% lost"},
               {logging::Level::Warning, "USER:WARNING", "100% lost", "100% lost"},
               {logging::Level::Err, "USER:ERR", "lost\nforged", R"(lost\\nforged)"}};
  // Each case runs in its own child process, so the daemon and the changes to log do not reach the
  // next case. The exit code tells the outcomes apart: 10 when Setup failed, 0 when the log call
  // returned, and 2 for the expected stop. The anchors and the final line break require one dated
  // line on stderr.
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          Daemon daemon(sock, SOCK_DGRAM);
          if (!log.Setup()) std::_Exit(10);
          daemon.Stop();  // gone for good: the one new connection fails too
          if (c.level == logging::Level::Debug) log.Debug(c.message);
          if (c.level == logging::Level::Warning) log.Warning(c.message);
          if (c.level == logging::Level::Err) log.Err(c.message);
          std::_Exit(0);
        },
        testing::ExitedWithCode(2),
        "^" + date + "could not write " + c.shown + " to syslog " + c.facility +
            " facility/level\n$");
  }
}

}  // namespace
