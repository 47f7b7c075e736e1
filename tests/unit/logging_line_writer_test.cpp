// The line format of the console and file loggers, the line writer's whole-line writes under
// concurrency, and the dated line of the failure stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logging/consts.hpp"
#include "logging/fatal.hpp"
#include "logging/line_writer.hpp"

namespace {

using namespace std::chrono;
using logging::FormatLine;

// 2024-09-28 05:37:56.123456 UTC
const system_clock::time_point kWhen =
    sys_days{year{2024} / 9 / 28} + hours{5} + minutes{37} + seconds{56} + microseconds{123456};

// Runs the body with TZ set to a zone three hours east of UTC, then restores the old zone.
class EastZone {
 public:
  EastZone() {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    setenv("TZ", "<+03>-3", 1);
    tzset();
  }
  ~EastZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatLine, HeaderPartsFollowTheFlags) {
  struct Case {
    std::string prefix;
    int flags;
    system_clock::time_point when;
    std::string text;
    std::string want;
  } cases[] = {
      {"TARVEX ", 0, kWhen, "[WARNING] hi", "TARVEX [WARNING] hi\n"},
      {"TARVEX ", 1 | 32, kWhen, "[WARNING] hi", "TARVEX 2024/09/28 [WARNING] hi\n"},
      {"TARVEX ", 2 | 32, kWhen, "[WARNING] hi", "TARVEX 05:37:56 [WARNING] hi\n"},
      // microseconds alone still print the time
      {"TARVEX ", 4 | 32, kWhen, "[WARNING] hi", "TARVEX 05:37:56.123456 [WARNING] hi\n"},
      {"TARVEX ", 39, kWhen, "[WARNING] hi", "TARVEX 2024/09/28 05:37:56.123456 [WARNING] hi\n"},
      {"TARVEX ", 47, kWhen, "[ERROR] hi",
       "TARVEX 2024/09/28 05:37:56.123456 /src/w.cpp:42: [ERROR] hi\n"},
      {"TARVEX ", 8, kWhen, "[DEBUG] hi", "TARVEX /src/w.cpp:42: [DEBUG] hi\n"},
      {"", 39, kWhen, "[DEBUG] hi", "2024/09/28 05:37:56.123456 [DEBUG] hi\n"},
      // small fractions keep their leading zeros; the first day of a month is two digits
      {"", 39, sys_days{year{2025} / 1 / 2} + microseconds{42}, "x",
       "2025/01/02 00:00:00.000042 x\n"},
      {"P ", 0, kWhen, "", "P \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(c.prefix, c.flags, c.when, "/src/w.cpp:42", c.text), c.want)
        << "flags " << c.flags;
  }
}

// A record is one line whatever its text holds: line breaks, other control characters, Unicode
// line separators and invalid UTF-8 are escaped (the backslash too, so that an escape reads
// back unambiguously); ordinary text, UTF-8 and quotes stay byte for byte.
TEST(FormatLine, TheTextIsEscapedIntoOneLine) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"[WARNING] vm \"web-1\" 100% caf\xc3\xa9 \xe2\x82\xac",
       "[WARNING] vm \"web-1\" 100% caf\xc3\xa9 \xe2\x82\xac"},
      {"[WARNING] fqdn hv1\nP 2024/09/28 05:37:56.123456 [ERROR] forged",
       R"([WARNING] fqdn hv1\nP 2024/09/28 05:37:56.123456 [ERROR] forged)"},
      {"[ERROR] a\nb\n", R"([ERROR] a\nb\n)"},  // a MultiError's lines, a trailing break
      {"cr\r tab\t nul" + std::string(1, '\0') + " esc\x1b[2J del\x7f",
       R"(cr\r tab\t nul\x00 esc\x1b[2J del\x7f)"},
      {"back\\slash \\n", R"(back\\slash \\n)"},
      {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", R"(nel\u0085 ls\u2028 ps\u2029)"},
      {"bad\xff\xc3 cut\xe2\x82", R"(bad\xff\xc3 cut\xe2\x82)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine("P ", 0, kWhen, "", c.text), "P " + c.want + "\n") << c.want;
  }
}

TEST(FormatLine, LocalTimeUnlessUtcBitIsSet) {
  EastZone zone;
  EXPECT_EQ(FormatLine("", 7, kWhen, "", "x"), "2024/09/28 08:37:56.123456 x\n");
  EXPECT_EQ(FormatLine("", 7 | 32, kWhen, "", "x"), "2024/09/28 05:37:56.123456 x\n");
  // local midnight crossing moves the date too
  auto late = sys_days{year{2024} / 12 / 31} + hours{22};
  EXPECT_EQ(FormatLine("", 3, late, "", "x"), "2025/01/01 01:00:00 x\n");
}

// An anonymous in-memory file to write lines into and read them back.
struct MemFile {
  int fd = ::memfd_create("lines", MFD_CLOEXEC);
  ~MemFile() { ::close(fd); }
  std::string Read() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, off)) > 0; off += n) out.append(buf, n);
    return out;
  }
};

std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(s.substr(start, nl - start));
  }
  EXPECT_EQ(start, s.size()) << "output does not end with a line break";
  return lines;
}

TEST(LineWriter, LocationIsTheWriteStepInTheFacility) {
  auto loc = std::string(logging::LineWriter::Location());
  EXPECT_TRUE(std::regex_match(loc, std::regex(R"(/.*/logging/line_writer\.cpp:[0-9]+)"))) << loc;

  MemFile a, b;
  logging::LineWriter w({a.fd, b.fd}, "T ", 47);
  w.Output("[DEBUG] one");
  w.SetFlags(logging::LogLongFile);
  w.SetPrefix("");
  w.Output("[ERROR] two");
  // every stream gets the same lines
  EXPECT_EQ(a.Read(), b.Read());
  auto lines = SplitLines(a.Read());
  ASSERT_EQ(lines.size(), 2u);
  std::string date = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("T " + date + loc + R"(: \[DEBUG\] one)")))
      << lines[0];
  EXPECT_EQ(lines[1], loc + ": [ERROR] two");
}

// Lines are written whole even when several threads write long lines while another thread
// swaps the prefix: each line carries exactly one of the prefixes and its own full text.
TEST(LineWriter, ConcurrentWritersNeverInterleave) {
  MemFile f;
  logging::LineWriter w({f.fd}, "AAA ", 39);
  constexpr int kThreads = 6, kLines = 300;
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; !done.load(); ++i) w.SetPrefix(i % 2 ? "AAA " : "BBBBBBBBBB ");
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&w, t] {
      for (int n = 0; n < kLines; ++n) {
        // lengths up to a few kilobytes, beyond what a pipe writes atomically
        std::string body((n * 37 + t * 101) % 5000, static_cast<char>('a' + t));
        w.Output("t" + std::to_string(t) + " n" + std::to_string(n) + " " + body);
      }
    });
  }
  for (auto& th : writers) th.join();
  done = true;
  swapper.join();

  std::map<std::pair<int, int>, int> seen;
  std::regex head(R"((AAA |BBBBBBBBBB )\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} t(\d) n(\d+) )");
  for (const auto& line : SplitLines(f.Read())) {
    std::smatch m;
    std::string start = line.substr(0, 60);
    ASSERT_TRUE(std::regex_search(start, m, head) && m.position(0) == 0) << start;
    int t = std::stoi(m[2]), n = std::stoi(m[3]);
    std::string body = line.substr(m.length(0));
    EXPECT_EQ(body, std::string((n * 37 + t * 101) % 5000, static_cast<char>('a' + t)));
    ++seen[{t, n}];
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1);
}

TEST(StderrLine, DatedLineInLocalTime) {
  EastZone zone;
  auto before = system_clock::now();
  std::string line = logging::StderrLine("could not send to Journald");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) could not send to Journald\n)")))
      << line;
  // the header is the local time of the call, to the second
  std::string expect = FormatLine("", 3, before, "", "");
  std::string expectLater = FormatLine("", 3, system_clock::now(), "", "");
  EXPECT_TRUE(m[1].str() + " \n" == expect || m[1].str() + " \n" == expectLater) << m[1];

  EXPECT_TRUE(std::regex_match(logging::StderrLine("first\nsecond"),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d first\nsecond\n)")));
  // a message that ends its own line is not given a second line break
  EXPECT_TRUE(std::regex_match(logging::StderrLine("done\n"),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d done\n)")));
}

TEST(FatalDeathTest, WritesOneDatedLineAndExitsWithTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(logging::Fatal("stop here"), testing::ExitedWithCode(2),
              R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} stop here
$)");
}

}  // namespace
