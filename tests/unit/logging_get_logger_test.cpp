// GetLogger's choice of sink and the logger it hands back, with every path the facility
// touches pointed into a temporary directory.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/consts.hpp"
#include "logging/file_logger.hpp"
#include "logging/get_logger.hpp"
#include "logging/std_logger.hpp"
#include "logging/syslog_logger.hpp"
#include "logging/systemd_logger.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using logging::GetLogger;

using TempDir = testsupport::ScratchDir;

// A file that cannot be opened gives the empty text rather than an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A datagram socket bound at path (a journal or syslog daemon stand-in); closing it leaves
// the socket file behind with nobody listening.
class Listener {
 public:
  // A datagram socket needs no listen or accept, so senders can reach it as soon as bind has
  // returned. The path must not exist yet and has to fit into sun_path; a longer one would be cut,
  // with the zeroed last byte ending it.
  explicit Listener(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  }
  ~Listener() { Close(); }
  // A socket file nobody listens on.
  static void MakeStale(const fs::path& path) { Listener(path.string()); }
  // The reset to -1 makes a second call harmless, such as the destructor's after an explicit
  // Close; otherwise it could close a descriptor that has since been given the same number.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Takes one whole datagram, or gives nullopt when none came in time. Tests use the latter to
  // show that nothing was sent. A wait of 0 looks only at what is already queued, which is enough
  // after a local send has returned.
  std::optional<std::string> Receive(int waitMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
    std::string buf(65536, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_;
};

// Redirects standard output into memory until Finish.
class CaptureStdout {
 public:
  // The descriptor itself is redirected, so output is caught whether it goes through stdio or
  // straight to the descriptor. The flush comes first because text still buffered from earlier
  // would otherwise end up in the capture.
  CaptureStdout() {
    std::fflush(stdout);
    file_ = ::memfd_create("stdout", MFD_CLOEXEC);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(file_, STDOUT_FILENO);
  }
  ~CaptureStdout() { Finish(); }
  std::string Finish() {
    // saved_ also marks whether the capture is still running: a later call, such as the
    // destructor's, skips the restoring and returns the text already collected. The flush has to
    // come before the switch back, or buffered text would go to the real output and be missing
    // from the result.
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
      char buf[4096];
      off_t off = 0;
      // The writes through standard output moved the file position they share with file_ to the
      // end, so a plain read would find nothing. pread takes its own offset, starting at 0.
      for (ssize_t n; (n = ::pread(file_, buf, sizeof buf, off)) > 0; off += n) out_.append(buf, n);
      ::close(file_);
    }
    return out_;
  }

 private:
  int file_, saved_;
  std::string out_;
};

// An environment in which nothing exists: no journal, no /dev/log, no file candidates.
class GetLoggerTest : public testing::Test {
 protected:
  // Only names are set here; a test switches a sink on by creating its socket. The default log
  // file and its directory are missing but can be created, so a call that leaves the paths out
  // gets a file logger when neither socket is there.
  GetLoggerTest() {
    env.journalSocket = (dir.path / "journal.socket").string();
    env.devLog = (dir.path / "devlog").string();
    env.syslogSockets = {env.devLog};
    env.shmDir = (dir.path / "shm/").string();
    env.defLogPaths = {(dir.path / "default" / "program.log").string()};
  }

  TempDir dir;
  logging::Environment env;
};

// Null when the logger is of another type, which is how tests check the choice of sink. The
// pointer owns nothing and is valid only while the shared pointer lives.
template <class T>
T* As(const std::shared_ptr<logging::Logger>& l) {
  return dynamic_cast<T*>(l.get());
}

// The header that flags 39 produce after the prefix: date, time with six decimals and a closing
// space, so a pattern for the message can follow directly.
const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )";

TEST_F(GetLoggerTest, ReachableJournalWinsOverEverythingElse) {
  Listener journal(env.journalSocket);
  Listener devlog(env.devLog);  // a syslog socket too: still the journal
  auto got = GetLogger(true, "TARVEX", 39, std::nullopt, env);
  ASSERT_FALSE(got.err) << got.err->message();
  auto* l = As<logging::SystemDLogger>(got.logger);
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->EnableDebug);
  EXPECT_EQ(l->GetPrefix(), "TARVEX");
  // With debug on, GetLogger itself logs an announcement through the new sink. That is the first
  // datagram and has to be taken off the queue before the warning sent below can be read.
  auto entry = journal.Receive();
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("PRIORITY=7\n"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("MESSAGE=logger initialized of type *logging.SystemDLogger with prefix "
                        "TARVEX\n"),
            std::string::npos)
      << *entry;
  EXPECT_NE(entry->find("SYSLOG_IDENTIFIER=TARVEX\n"), std::string::npos);
  EXPECT_FALSE(devlog.Receive(0));
  // the sink writes to the journal it was chosen for
  got.logger->Warning("w");
  EXPECT_NE(journal.Receive()->find("MESSAGE=w\n"), std::string::npos);
}

// The socket file is there but connecting to it fails, so the journal is passed over. With no
// syslog socket and an empty path list, only standard output is left.
TEST_F(GetLoggerTest, JournalSocketNobodyListensOnIsNotReachable) {
  Listener::MakeStale(env.journalSocket);
  auto got = GetLogger(false, "TARVEX", 39, std::vector<std::string>{}, env);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.logger->TypeName(), "*logging.StdLogger");
}

// Unlike the journal, nobody has to listen here: what the path leads to decides. Links are
// followed, so a link to a socket counts, while a dangling or looping link is treated like a
// missing path.
TEST_F(GetLoggerTest, DevLogOfAnyKindButARegularFileSelectsSyslog) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& devlog, const fs::path& dir)> make;
    bool syslog;
  } cases[] = {
      {"socket", [](auto& p, auto&) { Listener::MakeStale(p); }, true},
      {"link to socket",
       [](auto& p, auto& d) {
         Listener::MakeStale(d / "real.sock");
         fs::create_symlink(d / "real.sock", p);
       },
       true},
      {"directory", [](auto& p, auto&) { fs::create_directory(p); }, true},
      {"regular file", [](auto& p, auto&) { std::ofstream(p) << "x"; }, false},
      {"dangling link", [](auto& p, auto& d) { fs::create_symlink(d / "nothing", p); }, false},
      {"link loop", [](auto& p, auto&) { fs::create_symlink(p, p); }, false},
      {"missing", [](auto&, auto&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case creates the same devlog name, so each needs a directory of its own.
    TempDir d;
    logging::Environment e = env;
    e.devLog = (d.path / "devlog").string();
    c.make(e.devLog, d.path);
    // the syslog logger connects to a daemon of its own, so that Setup succeeds
    std::string daemonPath = (d.path / "daemon").string();
    Listener daemon(daemonPath);
    e.syslogSockets = {daemonPath};
    auto got = GetLogger(false, "TARVEX", 39, std::vector<std::string>{}, e);
    ASSERT_FALSE(got.err) << got.err->message();
    ASSERT_NE(got.logger, nullptr);
    // When syslog is not chosen, the empty path list leaves nothing but standard output, so the
    // type name alone shows the decision.
    if (c.syslog) {
      EXPECT_EQ(got.logger->TypeName(), "*logging.SyslogLogger");
    } else {
      EXPECT_EQ(got.logger->TypeName(), "*logging.StdLogger");
    }
  }
}

TEST_F(GetLoggerTest, SyslogLoggerAnnouncesItselfWithTheBareTag) {
  Listener daemon(env.devLog);
  auto got = GetLogger(true, "TARVEX", 39, std::nullopt, env);
  ASSERT_FALSE(got.err) << got.err->message();
  auto* l = As<logging::SyslogLogger>(got.logger);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->Sockets, env.syslogSockets);
  auto rec = daemon.Receive();
  ASSERT_TRUE(rec);
  // 15 is facility 1 times 8 plus severity 7, debug. A day below ten is padded with a space, hence
  // the blank in [ 1-3]. The tag carries no trailing space, so the text ends in TARVEX and the
  // newline, unlike in the file logger.
  EXPECT_TRUE(std::regex_match(*rec, std::regex(R"(<15>[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d )"
                                                R"(TARVEX\[\d+\]: logger initialized of type )"
                                                R"(\*logging\.SyslogLogger with prefix TARVEX\n)")))
      << *rec;
}

TEST_F(GetLoggerTest, SyslogSetupFailureReturnsTheLoggerAndTheError) {
  Listener devlog(env.devLog);
  // The devlog socket makes GetLogger choose syslog, but the address the logger sends to does not
  // exist, so its setup fails. A caller cannot take a returned logger as success and has to look
  // at err as well.
  env.syslogSockets = {(dir.path / "no-daemon").string()};
  auto got = GetLogger(true, "TARVEX", 39, std::nullopt, env);
  ASSERT_NE(got.logger, nullptr);
  ASSERT_TRUE(got.err);
  std::string want = "Unix syslog delivery error";
  // One line from above and seven from the loop, for i from 1 to 7, make eight failures joined by
  // newlines.
  for (int i = 1; i < 8; ++i) want += "\nUnix syslog delivery error";
  EXPECT_EQ(got.err->message(), want);
}

// Each first path fails for a different reason, and none of these may come back as an error. The
// second path's directory does not exist either, but it can be created.
TEST_F(GetLoggerTest, UnusableCandidatesAreSkippedForTheNextOne) {
  struct Case {
    std::string name;
    std::function<std::string(const fs::path& dir)> first;
  } cases[] = {
      {"parent is a regular file",
       [](auto& d) {
         std::ofstream(d / "file") << "x";
         return (d / "file" / "program.log").string();
       }},
      {"candidate is a directory",
       [](auto& d) {
         fs::create_directories(d / "dir.log");
         return (d / "dir.log").string();
       }},
      {"unknown user's home", [](auto&) { return std::string("~no-such-user-x9/program.log"); }},
      {"parent through a dangling link",
       [](auto& d) {
         // The name is taken by a link whose target is missing, so it neither leads to a directory
         // nor is free for a new one.
         fs::create_symlink(d / "gone", d / "dangling");
         return (d / "dangling" / "program.log").string();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    fs::path second = d.path / "second" / "program.log";
    auto got = GetLogger(false, "TARVEX", 39,
                         std::vector<std::string>{c.first(d.path), second.string()}, env);
    ASSERT_FALSE(got.err) << got.err->message();
    auto* l = As<logging::FileLogger>(got.logger);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->Path, second.string());
    EXPECT_TRUE(fs::exists(second));
  }
}

// The default candidates when the caller names none: here the first cannot be created, so the
// second, under the home directory, is made with its directories and a private file.
TEST_F(GetLoggerTest, HomeCandidateIsExpandedAndCreated) {
  // The expected home comes from the user database, not from the HOME variable.
  std::string home = getpwuid(getuid())->pw_dir;
  // This directory lies in the real home, so the process id keeps test runs at the same time
  // apart.
  std::string unique = "logging-test-" + std::to_string(getpid());
  // A regular file where a directory is needed blocks the first candidate even for root, which
  // missing permissions would not.
  std::ofstream(dir.path / "blocked") << "x";
  env.defLogPaths = {(dir.path / "blocked" / "tarvex" / "program.log").string(),
                     "~/" + unique + "/log/tarvex/program.log"};
  // A failed ASSERT returns from the test at once; removing the directory in a destructor covers
  // that way out too.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{fs::path(home) / unique};

  auto got = GetLogger(true, "TARVEX", 39, std::nullopt, env);
  ASSERT_FALSE(got.err) << got.err->message();
  auto* l = As<logging::FileLogger>(got.logger);
  ASSERT_NE(l, nullptr);
  std::string want = home + "/" + unique + "/log/tarvex/program.log";
  EXPECT_EQ(l->Path, want);
  struct stat sb {};
  ASSERT_EQ(::stat(want.c_str(), &sb), 0);
  // The mask keeps the permission and special bits and drops the file type, which st_mode also
  // holds.
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  ASSERT_TRUE(got.logger->Shutdown());
  // The file logger's prefix includes its separating space, so the announcement, which quotes the
  // prefix, ends in "TARVEX " and the newline.
  EXPECT_TRUE(std::regex_match(
      ReadFile(want),
      std::regex("TARVEX " + kStamp +
                 R"(\[DEBUG\] logger initialized of type \*logging\.FileLogger with prefix )"
                 R"(TARVEX \n)")))
      << ReadFile(want);
}

TEST_F(GetLoggerTest, ExistingWritableCandidateIsUsedAsItIs) {
  fs::path existing = dir.path / "existing.log";
  std::ofstream(existing) << "kept\n";
  ::chmod(existing.c_str(), 0644);
  // The mode was set to 0644 because a new file gets 0600: a file that was replaced would show it
  // in its mode as well as in the lost first line. Debug is off, so no announcement comes between
  // "kept" and the warning.
  auto got = GetLogger(false, "TARVEX", 39, std::vector<std::string>{existing.string()}, env);
  ASSERT_FALSE(got.err);
  got.logger->Warning("more");
  auto* l = As<logging::FileLogger>(got.logger);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->LogFlags, 39);
  EXPECT_TRUE(ReadFile(existing).starts_with("kept\nTARVEX "));
  struct stat sb {};
  ASSERT_EQ(::stat(existing.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0644u);
}

TEST_F(GetLoggerTest, EmptyPathListMeansNoCandidatesWhileLeftOutMeansTheDefaults) {
  fs::path def(env.defLogPaths[0]);
  auto none = GetLogger(false, "TARVEX", 39, std::vector<std::string>{}, env);
  ASSERT_FALSE(none.err);
  EXPECT_EQ(none.logger->TypeName(), "*logging.StdLogger");
  // This has to be checked before the second call, which creates the directory. It shows that an
  // empty list does not even try the defaults.
  EXPECT_FALSE(fs::exists(def.parent_path()));

  auto defaults = GetLogger(false, "TARVEX", 39, std::nullopt, env);
  ASSERT_FALSE(defaults.err);
  EXPECT_EQ(defaults.logger->TypeName(), "*logging.FileLogger");
  EXPECT_TRUE(fs::exists(def));
}

TEST_F(GetLoggerTest, NothingUsableWritesToStdout) {
  // 47 is 39 plus 8, and the output differs by the source path and line number. These point into
  // the logging code that writes the line, not to the caller.
  struct Case {
    int flags;
    std::string header;
  } cases[] = {
      {39, "TARVEX " + kStamp},
      {47, "TARVEX " + kStamp + R"(/[^ ]+/logging/line_writer\.cpp:\d+: )"},
  };
  std::ofstream(dir.path / "blocked") << "x";
  env.defLogPaths = {(dir.path / "blocked" / "program.log").string()};
  for (const auto& c : cases) {
    // The capture has to start before GetLogger, which writes the announcement during the call,
    // and ends before the checks so that their own output is not caught.
    CaptureStdout out;
    auto got = GetLogger(true, "TARVEX", c.flags, std::nullopt, env);
    got.logger->Warning("disk full");
    std::string text = out.Finish();
    ASSERT_FALSE(got.err);
    ASSERT_EQ(got.logger->TypeName(), "*logging.StdLogger");
    auto* l = As<logging::StdLogger>(got.logger);
    EXPECT_EQ(l->LogFlags, c.flags);
    EXPECT_TRUE(l->EnableStdOut);
    EXPECT_FALSE(l->EnableStdErr);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(c.header +
                         R"(\[DEBUG\] logger initialized of type \*logging\.StdLogger with )"
                         R"(prefix TARVEX \n)" +
                         c.header + R"(\[WARNING\] disk full\n)")))
        << text;
  }
}

// The sinks come in reverse order of preference because each one leaves something behind: the log
// file exists when syslog is tried, and the syslog socket file is still there when the journal is.
// Each step therefore also shows that the preferred sink wins.
TEST_F(GetLoggerTest, DebugDisabledAnnouncesNothingOnAnySink) {
  {
    CaptureStdout out;
    auto got = GetLogger(false, "TARVEX", 39, std::vector<std::string>{}, env);
    got.logger->Debug("hidden");
    EXPECT_EQ(out.Finish(), "");
    EXPECT_EQ(got.logger->TypeName(), "*logging.StdLogger");
  }
  {
    auto got = GetLogger(false, "TARVEX", 39, std::nullopt, env);
    EXPECT_EQ(got.logger->TypeName(), "*logging.FileLogger");
    got.logger->Debug("hidden");
    // Choosing the file creates it, but with debug off nothing is written to it.
    EXPECT_EQ(ReadFile(env.defLogPaths[0]), "");
  }
  {
    Listener daemon(env.devLog);
    auto got = GetLogger(false, "TARVEX", 39, std::nullopt, env);
    EXPECT_EQ(got.logger->TypeName(), "*logging.SyslogLogger");
    got.logger->Debug("hidden");
    EXPECT_FALSE(daemon.Receive(50));
  }
  Listener journal(env.journalSocket);
  auto got = GetLogger(false, "TARVEX", 39, std::nullopt, env);
  EXPECT_EQ(got.logger->TypeName(), "*logging.SystemDLogger");
  got.logger->Debug("hidden");
  EXPECT_FALSE(journal.Receive(50));
}

// The sentinel asks for the built-in prefix, while the empty text is a choice of its own and
// removes it. The standard output logger ends a prefix that is not empty in exactly one space, so
// "A" with three spaces becomes "A" with one; the journal logger keeps the text as given.
TEST_F(GetLoggerTest, PrefixSentinelKeepsTheDefaultAndEmptyClearsIt) {
  struct Case {
    std::string prefix;
    bool journal;
    std::string want;
  } cases[] = {
      {std::string(logging::prefixSentinel), false, std::string(logging::defPrefix) + " "},
      {std::string(logging::prefixSentinel), true, std::string(logging::defPrefix)},
      {"", false, ""},
      {"", true, ""},
      {"A   ", false, "A "},
      {"A   ", true, "A   "},
  };
  EXPECT_EQ(logging::defPrefix, "APP LOG");
  for (const auto& c : cases) {
    SCOPED_TRACE("journal=" + std::to_string(c.journal) + " prefix=\"" + c.prefix + "\"");
    TempDir d;
    logging::Environment e = env;
    e.journalSocket = (d.path / "journal.socket").string();
    // Declared outside the condition so that the socket stays open until the end of the round;
    // closed before GetLogger, it would not count as reachable.
    std::optional<Listener> journal;
    if (c.journal) journal.emplace(e.journalSocket);
    auto got = GetLogger(false, c.prefix, 39, std::vector<std::string>{}, e);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(got.logger->GetPrefix(), c.want);
  }
}

// No separating space is added to an empty prefix, so the date is the very first text. The
// announcement then ends in "prefix ", with nothing between that space and the newline.
TEST_F(GetLoggerTest, EmptyPrefixLinesStartWithTheDate) {
  fs::path file = dir.path / "p.log";
  auto got = GetLogger(true, "", 39, std::vector<std::string>{file.string()}, env);
  ASSERT_FALSE(got.err);
  ASSERT_TRUE(got.logger->Shutdown());
  EXPECT_TRUE(std::regex_match(
      ReadFile(file),
      std::regex(kStamp + R"(\[DEBUG\] logger initialized of type \*logging\.FileLogger with )"
                          R"(prefix \n)")))
      << ReadFile(file);
}

TEST(TestOpen, CreatesMissingFilesEmptyAndReportsTheFailingStep) {
  TempDir d;
  fs::path file = d.path / "new.log";
  auto ok = logging::testOpen(file.string());
  EXPECT_TRUE(ok.success);
  EXPECT_FALSE(ok.err);
  // file_size throws for a missing file, so this also shows that testOpen created it and left it
  // in place.
  EXPECT_EQ(fs::file_size(file), 0u);

  // A directory exists but cannot be opened for writing. The error names the step, the path and
  // the system's reason.
  auto bad = logging::testOpen(d.path.string());
  EXPECT_FALSE(bad.success);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err->message(), "open " + d.path.string() + ": Is a directory");
}

}  // namespace
