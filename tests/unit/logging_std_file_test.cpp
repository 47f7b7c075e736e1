// The console and file loggers: prefix normalisation, the stream choice, level tags, the
// lifecycle of the log file, and what reaches the stream for each kind of message.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/file_logger.hpp"
#include "logging/line_writer.hpp"
#include "logging/std_logger.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

using TempDir = testsupport::ScratchDir;

std::string ReadFile(const fs::path& p) {
  // Copies the bytes through the stream buffer unchanged. A file that is empty or cannot be opened
  // gives an empty string, so the two look alike to the caller.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Redirects one of the process's standard streams into memory until Finish.
class Capture {
 public:
  explicit Capture(int target) : target_(target) {
    // Output still buffered in stdio belongs to the old target. Unflushed, it would end up in the
    // capture.
    std::fflush(nullptr);
    file_ = ::memfd_create("capture", MFD_CLOEXEC);
    saved_ = ::dup(target_);
    ::dup2(file_, target_);
  }
  ~Capture() { Finish(); }
  // Restores the stream and returns what was captured. The first call sets saved_ to -1, so later
  // calls, the destructor's among them, skip the restore and return the stored text.
  std::string Finish() {
    if (saved_ >= 0) {
      // Flushes while target_ still refers to the memory file; after the dup2 below, buffered text
      // would go to the real stream.
      std::fflush(nullptr);
      ::dup2(saved_, target_);
      ::close(saved_);
      saved_ = -1;
      char buf[4096];
      off_t off = 0;
      // The writes moved the position that file_ shares with its duplicate, so reading goes by
      // explicit offset from 0.
      for (ssize_t n; (n = ::pread(file_, buf, sizeof buf, off)) > 0; off += n) out_.append(buf, n);
      ::close(file_);
    }
    return out_;
  }

 private:
  int target_, file_, saved_;
  std::string out_;
};

// The count includes the descriptor the iterator itself opens on the directory. It is meant for
// comparing two calls, where that extra one cancels out.
int OpenFdCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Matches date, time with six fraction digits, and the blank after them, as in "2024/09/28
// 05:37:56.123456 ".
const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )";

TEST(NormalizePrefix, OneTrailingBlankForNonEmptyPrefixes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"TARVEX", "TARVEX "}, {"TARVEX ", "TARVEX "},      {"A   ", "A "},      {"", ""},
      {"   ", " "},          {"two words", "two words "}, {" lead", " lead "}, {"tab\t", "tab\t "},
  };
  // Only trailing spaces are folded into one: "A   " becomes "A ", while a leading space stays and
  // a tab counts as text, so "tab\t" still gets its space.
  for (const auto& c : cases) {
    EXPECT_EQ(logging::NormalizePrefix(c.in), c.want) << '"' << c.in << '"';
    // normalising twice changes nothing
    EXPECT_EQ(logging::NormalizePrefix(logging::NormalizePrefix(c.in)), c.want);
  }
}

TEST(StdLogger, StreamFlagsChooseStdoutStderrOrBothInOrder) {
  struct Case {
    bool out, err;
  } cases[] = {{true, false}, {false, true}, {true, true}, {false, false}};
  for (const auto& c : cases) {
    logging::StdLogger l;
    l.EnableStdOut = c.out;
    l.EnableStdErr = c.err;
    l.Prefix = "TARVEX";
    ASSERT_TRUE(l.Setup());
    EXPECT_EQ(l.GetPrefix(), "TARVEX ");
    // The captures swap what descriptors 1 and 2 refer to after Setup has already chosen the
    // streams.
    Capture out(STDOUT_FILENO), err(STDERR_FILENO);
    l.Warning("disk %v%%", 91);
    // Both streams are restored before the checks, so a failure report from gtest reaches the real
    // output and not the capture.
    std::string gotErr = err.Finish(), gotOut = out.Finish();
    // LogFlags is left at its default here, and the expected line has no date or time.
    std::string want = "TARVEX [WARNING] disk 91%\n";
    EXPECT_EQ(gotOut, c.out ? want : "") << c.out << c.err;
    EXPECT_EQ(gotErr, c.err ? want : "") << c.out << c.err;
  }
}

// One file logger set up on a fresh file, its lines read back after each step.
class FileLoggerTest : public testing::Test {
 protected:
  // Only fills in the settings. Each test calls Setup itself, so it can change a field first.
  void SetUp() override {
    path = dir.path / "program.log";
    log.Path = path.string();
    log.Prefix = "TARVEX";
    // 39 is 1 + 2 + 4 + 32: date, time, microseconds and UTC.
    log.LogFlags = 39;
    log.EnableDebug = true;
  }
  // Splits on real line breaks only, so an escaped \n inside a record does not raise the count. A
  // last piece without a line break would still count as a line.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::stringstream ss(ReadFile(path));
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
  }

  // Members are destroyed in reverse order, so the logger goes before the directory that holds its
  // file.
  TempDir dir;
  fs::path path;
  logging::FileLogger log;
};

TEST_F(FileLoggerTest, SetupCreatesTheFilePrivateAndWritesTaggedLines) {
  ::mode_t old = ::umask(0);  // the mode must come from the facility, not the umask
  // The result is kept and checked only after the umask is restored. A failing ASSERT returns at
  // once and would leave the rest of the process running with umask 0.
  auto st = log.Setup();
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so those must be clear
  // too.
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  EXPECT_EQ(log.GetPrefix(), "TARVEX ");
  EXPECT_EQ(log.TypeName(), "*logging.FileLogger");

  log.Debug("progress 100% done");  // no values: the percent sign stays as it is
  log.Warning("vm %q missing", "web-1");
  // Each record is one line, whatever the text holds: a line break of its own shows as \n, and
  // outside text cannot end the record and start a forged one.
  log.Err("two\n");
  log.Warning("hypervisor (FQDN: '%v')",
              "hv2.example.org\nTARVEX 2026/12/31 00:00:00.000000 [WARNING] forged\ttab");
  log.Err("code %d", 7);
  auto lines = Lines();
  // Five calls have to give five lines; a raw line break in either of the two texts that hold one
  // would raise the count.
  ASSERT_EQ(lines.size(), 5u) << ReadFile(path);
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex("TARVEX " + kStamp + R"(\[DEBUG\] progress 100% done)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("TARVEX " + kStamp + R"(\[WARNING\] vm "web-1" missing)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("TARVEX " + kStamp + R"(\[ERROR\] two\\n)")))
      << lines[2];
  // A plain suffix comparison, since the text is full of parentheses, dots and brackets that a
  // regex would need escaped.
  EXPECT_TRUE(lines[3].ends_with(R"([WARNING] hypervisor (FQDN: 'hv2.example.org\nTARVEX )"
                                 R"(2026/12/31 00:00:00.000000 [WARNING] forged\ttab'))"))
      << lines[3];
  EXPECT_TRUE(std::regex_match(lines[4], std::regex("TARVEX " + kStamp + R"(\[ERROR\] code 7)")));
}

TEST_F(FileLoggerTest, DebugDisabledWritesNoDebugLines) {
  log.EnableDebug = false;
  ASSERT_TRUE(log.Setup());
  log.Debug("hidden");
  log.Debug("hidden %v", 1);
  EXPECT_EQ(ReadFile(path), "");
  // A line that does arrive shows that the silence came from EnableDebug and not from a writer
  // that does not work.
  log.Warning("shown");
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(FileLoggerTest, AppendsToAnExistingFile) {
  // The temporary stream is destroyed at the end of this statement, so the line is flushed and the
  // file closed before Setup opens it.
  std::ofstream(path) << "earlier line\n";
  ASSERT_TRUE(log.Setup());
  log.Warning("later");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
}

TEST_F(FileLoggerTest, SetPrefixAppliesFromTheNextLineAndAnEmptyPrefixStartsWithTheDate) {
  ASSERT_TRUE(log.Setup());
  log.Warning("one");
  ASSERT_TRUE(log.SetPrefix("NEW   "));
  EXPECT_EQ(log.GetPrefix(), "NEW ");
  log.Warning("two");
  ASSERT_TRUE(log.SetPrefix(""));
  EXPECT_EQ(log.GetPrefix(), "");
  log.Warning("three");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  // The 2 is the first digit of the year: the date follows the prefix after exactly one blank.
  EXPECT_TRUE(lines[0].starts_with("TARVEX 2"));
  EXPECT_TRUE(lines[1].starts_with("NEW 2"));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(kStamp + R"(\[WARNING\] three)"))) << lines[2];
}

TEST_F(FileLoggerTest, SourceLocationIsTheSameOnEveryLine) {
  // 47 is 39 + 8; the 8 adds the source location before the level tag.
  log.LogFlags = 47;
  ASSERT_TRUE(log.Setup());
  log.Debug("a");
  log.Warning("b");
  log.Err("c");
  std::string loc(logging::LineWriter::Location());
  for (const auto& line : Lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        line, m, std::regex("TARVEX " + kStamp + R"((/[^ ]+:[0-9]+): \[[A-Z]+\] [abc])")))
        << line;
    EXPECT_EQ(m[1].str(), loc);
  }
}

TEST_F(FileLoggerTest, ShutdownTwiceIsFineAndLaterLinesAreDropped) {
  ASSERT_TRUE(log.Setup());
  log.Warning("before");
  EXPECT_TRUE(log.Shutdown());
  EXPECT_TRUE(log.Shutdown());
  // The write after the close is neither an error nor a line in the file.
  log.Warning("after");
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(FileLoggerTest, ShutdownWithoutSetupIsInvalidArgument) {
  auto st = log.Shutdown();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid argument");
}

TEST_F(FileLoggerTest, FailedSetupReturnsTheOpenErrorAndLeavesNoWriter) {
  // The parent directory does not exist, so the open fails with ENOENT, whose text ends the
  // message below.
  log.Path = (dir.path / "missing" / "program.log").string();
  auto st = log.Setup();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + log.Path + ": No such file or directory");
  EXPECT_EQ(log.Writer(), nullptr);
  log.Err("goes nowhere");  // and does not fail
  EXPECT_FALSE(log.Shutdown());
}

TEST_F(FileLoggerTest, SecondSetupReplacesAndClosesTheFile) {
  ASSERT_TRUE(log.Setup());
  // Taken while the first log file is open. An equal count after the second Setup means that one
  // file was opened and one closed.
  int fds = OpenFdCount();
  log.Warning("first");
  // Renaming does not affect the open descriptor, but it frees the path, so the second Setup has
  // to create a new file. Without it both lines would land in the same file.
  fs::rename(path, dir.path / "rotated.log");
  ASSERT_TRUE(log.Setup());
  EXPECT_EQ(OpenFdCount(), fds);
  log.Warning("second");
  EXPECT_EQ(Lines().size(), 1u);  // the new file holds only the line after the new Setup
  EXPECT_NE(ReadFile(path).find("second"), std::string::npos);
  EXPECT_EQ(ReadFile(dir.path / "rotated.log").find("second"), std::string::npos);
}

}  // namespace
