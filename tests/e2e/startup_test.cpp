// The tarvex binary from its command line to the end of start-up: exit statuses, what it prints
// on standard output and standard error, and its log lines on the console.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "process.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the built binary once per command line and compares its exit status, standard output and
// standard error with expected texts. Startup prepares a directory and a TLS file, Tarvex puts the
// arguments behind the isolation script, and Valid supplies options that pass validation, so a
// test adds just what it looks at. The runs stop at help, a version, parsing, validation, the dump
// directory or server preparation. The token is a recognisable text, searched for in the output to
// show that it is masked.
constexpr const char* kToken = "0123456789abcdef-secret-token";

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::CanIsolate()) GTEST_SKIP() << "needs root and unshare for a private mount namespace";
    // The process id keeps test processes running side by side apart; within one process the tests
    // run in turn, and TearDown removes the directory before the next.
    dir_ = fs::temp_directory_path() / ("tarvex_e2e_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    cfg_ = (dir_ / "tls.json").string();
    std::ofstream(cfg_) << "{}";
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when dir_ was not set.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs tarvex with its logger forced to the console (or to /var/log in "file" mode).
  e2e::Outcome Tarvex(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                      const std::string& mode = "console") {
    std::vector<std::string> argv = {"/bin/sh", TARVEX_ISOLATE, mode, TARVEX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::Run({argv, env, dir_.string(), 30});
  }

  // The options that pass validation.
  std::vector<std::string> Valid() const { return {"-c", cfg_, "-t", kToken}; }

  fs::path dir_;
  std::string cfg_;
};

// Ten characters of date, a space, eight of time and a space: 20 in all, the offset at which
// HasDatedLine expects the message.
const std::regex kDated(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Holds if the text begins with the date and the first occurrence of message is right behind it.
// What follows is not checked, so callers append a newline to message to pin its end.
bool HasDatedLine(const std::string& text, const std::string& message) {
  std::smatch m;
  return std::regex_search(text, m, kDated) && text.find(message) == 20;
}

TEST_F(Startup, HelpWinsOverOtherOptions) {
  // Help has to win even where parsing would fail: --bogus is unknown, -c lacks its argument, and
  // ParseErrorsEndWithStatusTwo shows that yes is refused for TARVEX_DEBUG. -dh is two short flags
  // in one argument.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-v", "--help", "--bogus"}, {"-h", "-c"}, {"-dh"}}) {
    auto o = Tarvex(args, {{"TARVEX_DEBUG", "yes"}});
    EXPECT_EQ(o.status, 0) << args[0];
    EXPECT_TRUE(o.out.starts_with("Usage:\n  tarvex [OPTIONS]\n\nApplication Options:\n")) << o.out;
    EXPECT_NE(o.out.find("[$QD_NBTOKEN]"), std::string::npos);
    EXPECT_NE(o.out.find("(default: tcp://:44333) [$TARVEX_URI]"), std::string::npos);
    EXPECT_TRUE(o.out.ends_with("Help Options:\n  -h, --help         Show this help message\n"))
        << o.out;
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(Startup, ShortVersionWinsAndIsPrintedAlone) {
  auto o = Tarvex({"-v", "-V"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  ASSERT_FALSE(o.out.empty());
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;

  auto detail = Tarvex({"-V"});
  EXPECT_EQ(detail.status, 0);
  EXPECT_TRUE(detail.out.starts_with(o.out + "\n====\nSource Control: ")) << detail.out;

  // With debug output the two start-up lines come first, on the console, token masked; each is
  // one record, so its own line breaks show as \n.
  auto dbg = Tarvex({"-v", "-V", "-d", "-t", kToken});
  EXPECT_EQ(dbg.status, 0);
  EXPECT_TRUE(dbg.out.ends_with("\n" + o.out)) << dbg.out;
  auto version =
      dbg.out.find("[DEBUG] Version:\\n" + o.out.substr(0, o.out.size() - 1) + "\\n\\n====");
  auto invoked = dbg.out.find("[DEBUG] Invoked with args:\\nmain.Args{\\n");
  EXPECT_NE(version, std::string::npos) << dbg.out;
  EXPECT_NE(invoked, std::string::npos) << dbg.out;
  EXPECT_LT(version, invoked);
  EXPECT_EQ(dbg.out.find(kToken), std::string::npos);
  EXPECT_NE(dbg.out.find("NbToken: \"********\""), std::string::npos) << dbg.out;
}

TEST_F(Startup, ConsoleLinesCarryPrefixHeaderAndLevel) {
  // Valid options: start-up hands over to the server, whose preparation then refuses the empty
  // TLS configuration file.
  auto o = Tarvex(Valid(), {{"TARVEX_DEBUG", ""}});
  EXPECT_EQ(o.status, 2) << o.out << o.err;
  // Debug lines have date, time with microseconds (UTC) and the source location.
  std::regex line(R"(TARVEX \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} /\S+:\d+: \[DEBUG\] )"
                  R"(cmd\.tarvex\.Server\.prep: Preparing server\.\n)");
  EXPECT_TRUE(std::regex_search(o.out, line)) << o.out;
  EXPECT_NE(o.out.find("logger initialized of type *logging.StdLogger with prefix TARVEX \n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("[ERROR] main: Received error creating server: "), std::string::npos);
  EXPECT_EQ(o.out.find(kToken), std::string::npos);
  EXPECT_EQ(o.err.find(kToken), std::string::npos);

  // Without debug output only the errors are written, with the plain header.
  auto quiet = Tarvex(Valid());
  EXPECT_EQ(quiet.status, 2);
  EXPECT_EQ(quiet.out.find("[DEBUG]"), std::string::npos) << quiet.out;
  // The anchor ties this to the start of the output, and the level follows the time directly, with
  // no source location between them.
  std::regex plain(R"(^TARVEX \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[ERROR\] )");
  EXPECT_TRUE(std::regex_search(quiet.out, plain)) << quiet.out;
}

TEST_F(Startup, ParseErrorsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{"--bogus"}, {}, "unknown flag `bogus'"},
      {{"-c"}, {}, "expected argument for flag `-c, --tlscfg'"},
      {{"--debug=1"}, {}, "bool flag `-d, --debug' cannot have an argument"},
      {{},
       {{"TARVEX_DEBUG", "yes"}},
       "invalid argument for flag `-d, --debug' (expected bool): parsing \"yes\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto o = Tarvex(c.args, c.env);
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_EQ(o.out, "");
    // The parser's own line, then the failure stop's dated line with the same text.
    ASSERT_TRUE(o.err.starts_with(c.message + "\n")) << o.err;
    // Skips the message and its newline. The --bogus message has 20 characters, so its dated line
    // starts at offset 21 and repeats the message 20 further on, at 41.
    std::string dated = o.err.substr(c.message.size() + 1);
    EXPECT_TRUE(HasDatedLine(dated, c.message + "\n")) << dated;
  }
}

TEST_F(Startup, ValidationFailures) {
  fs::create_directories(dir_ / "cfgdir");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string lines;
  } cases[] = {
      {{"-c", cfg_},
       {},
       "Key: 'Args.NbToken' Error:Field validation for 'NbToken' failed on the "
       "'required' tag"},
      {{"-c", (dir_ / "cfgdir").string(), "-t", kToken},
       {},
       "Key: 'Args.CommonArgs.TlsConfig' Error:Field validation for 'TlsConfig' failed on the "
       "'file' tag"},
      {{"-t", kToken},
       {},
       "Key: 'Args.CommonArgs.TlsConfig' Error:Field validation for 'TlsConfig' failed on the "
       "'required' tag"},
      {{"-c", cfg_, "-t", kToken, "-n", "netbox.example.com", "-u", "127.0.0.1:44333"},
       {},
       "Key: 'Args.ListenAddr' Error:Field validation for 'ListenAddr' failed on the 'uri' tag\n"
       "Key: 'Args.NbUri' Error:Field validation for 'NbUri' failed on the 'uri' tag"},
      {{"-c", cfg_},
       {{"TARVEX_URI", ":44333"}},
       "Key: 'Args.ListenAddr' Error:Field validation for 'ListenAddr' failed on the 'uri' tag\n"
       "Key: 'Args.NbToken' Error:Field validation for 'NbToken' failed on the 'required' tag"},
      // The fleet options follow the same rules, from the command line or the environment.
      {{"-c", cfg_, "-t", kToken, "--lookup=fast", "--nb-conns", "0"},
       {{"TARVEX_RECHECK", "soon"}},
       "Key: 'Args.Lookup' Error:Field validation for 'Lookup' failed on the 'oneof' tag\n"
       "Key: 'Args.Recheck' Error:Field validation for 'Recheck' failed on the 'duration' tag\n"
       "Key: 'Args.NbConns' Error:Field validation for 'NbConns' failed on the 'min' tag"},
  };
  for (const auto& c : cases) {
    auto o = Tarvex(c.args, c.env);
    EXPECT_EQ(o.status, 2) << c.lines;
    // One record on the console, its rules' lines joined by \n; standard error keeps the lines.
    std::string record = c.lines;
    for (auto at = record.find('\n'); at != std::string::npos; at = record.find('\n', at + 2)) {
      record.replace(at, 1, "\\n");
    }
    EXPECT_NE(o.out.find("[ERROR] main: Received error when validating args: " + record + "\n"),
              std::string::npos)
        << o.out;
    EXPECT_TRUE(HasDatedLine(o.err, c.lines + "\n")) << o.err;
    EXPECT_EQ(o.err.size(), 20 + c.lines.size() + 1) << o.err;
  }
}

TEST_F(Startup, AcceptedOptionForms) {
  std::vector<std::vector<std::string>> argsList = {
      {"-u", "localhost:44333"},
      {"--uri="},
      {"--netbox-uri", "https://netbox.example.com"},
      {"--dump-dir", (dir_ / "does/not/exist/yet").string()},
      {"--dump-dir=~/dumps"},
      {"--dump-dir", "./a/../b"},
      {"--dump-dir", "/"},
      {"extra", "args", "--", "--bogus"},
  };
  // Each passes start-up and reaches the server, whose preparation refuses the empty TLS file.
  const std::string reached = "[ERROR] main: Received error creating server: ";
  for (auto args : argsList) {
    auto all = Valid();
    all.insert(all.end(), args.begin(), args.end());
    auto o = Tarvex(all, {{"TARVEX_NBURI", ""}});
    EXPECT_NE(o.out.find(reached), std::string::npos) << args[0] << "\n" << o.out << o.err;
  }
  auto env = Tarvex({}, {{"TARVEX_CFG", cfg_}, {"QD_NBTOKEN", kToken}});
  EXPECT_NE(env.out.find(reached), std::string::npos) << env.out << env.err;
}

TEST_F(Startup, DumpDirThatCannotBeCanonized) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // given is the path as it was passed, which the log line quotes; standard error carries only
    // the error.
    std::string given, error;
  } cases[] = {
      {{"--dump-dir="}, {}, "", "empty path"},
      {{}, {{"TARVEX_DUMPDIR", ""}}, "", "empty path"},
      {{"--dump-dir", "~no-such-user-tarvex/d"},
       {},
       "~no-such-user-tarvex/d",
       "user: unknown user no-such-user-tarvex"},
  };
  for (const auto& c : cases) {
    auto args = Valid();
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = Tarvex(args, c.env);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.out.find("[ERROR] main: Received error canonizing dump dir '" + c.given +
                         "': " + c.error + "\n"),
              std::string::npos)
        << o.out;
    EXPECT_TRUE(HasDatedLine(o.err, c.error + "\n")) << o.err;
  }
}

TEST_F(Startup, FileLoggerWhenVarLogIsWritable) {
  // The run has its own /var/log in a private mount namespace, so the test reads the log from a
  // copy at this path, passed in TARVEX_E2E_LOGCOPY.
  std::string copy = (dir_ / "program.log").string();
  auto o = Tarvex(Valid(), {{"TARVEX_DEBUG", "1"}, {"TARVEX_E2E_LOGCOPY", copy}}, "file");
  EXPECT_EQ(o.status, 2) << o.out << o.err;
  EXPECT_EQ(o.out, "");
  std::ifstream in(copy);
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("logger initialized of type *logging.FileLogger with prefix TARVEX \n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[DEBUG] cmd.tarvex.Server.prep: Preparing server.\n"), std::string::npos)
      << log;
  // An absent copy would leave log empty and satisfy this check; the two searches above fail in
  // that case.
  EXPECT_EQ(log.find(kToken), std::string::npos);
  std::ifstream modeFile(copy + ".mode");
  std::string mode;
  modeFile >> mode;
  EXPECT_EQ(mode, "600");
}

}  // namespace
