/*
 * Runs the command-line parser on small argument lists and checks which variables it fills, the
 * exact error texts and the layout of the help. MakeParser ties a table of options to the fields
 * of an Opts, and ParseArgs wraps one parse: it replaces the fake environment, builds a fresh
 * parser and returns the outcome with the filled fields. FakeEnv answers from a global map, so the
 * real environment plays no part. The map keeps its contents after a run, so a test that calls
 * Parse directly has to set it first.
 */
#include <gtest/gtest.h>

#include <map>

#include "cli/parser.hpp"

namespace {

// The option shapes the programs use: flags, texts with and without short forms, an optional
// text, defaults and environment variables.
struct Opts {
  bool version = false, detail = false, debug = false;
  std::string cfg, uri, token;
  // Optional so that a test can tell an option that was never set from one set to the empty text.
  std::optional<std::string> dump;
};

std::map<std::string, std::string> gEnv;
// A missing name gives nullopt and a present one its value, even an empty one. The parser depends
// on the difference: P_URI absent leaves the default, P_URI set to "" gives an empty uri.
std::optional<std::string> FakeEnv(const std::string& name) {
  auto it = gEnv.find(name);
  if (it == gEnv.end()) return std::nullopt;
  return it->second;
}

// The parser writes through pointers to o's fields, so o must stay in place for as long as the
// parser is used. The target's type separates a flag (bool) from an option that takes a value; a
// short name of 0 or an empty variable name means there is none.
cli::Parser MakeParser(Opts& o) {
  return cli::Parser(
      "prog", {
                  {'v', "version", "Print the version and exit.", "", std::nullopt, &o.version},
                  {'V', "detail", "Print detail.", "", std::nullopt, &o.detail},
                  {'d', "debug", "Debug output.", "P_DEBUG", std::nullopt, &o.debug},
                  {'c', "tlscfg", "TLS configuration.", "P_CFG", std::nullopt, &o.cfg},
                  {0, "dump-dir", "Dump directory.", "P_DUMP", std::nullopt, &o.dump},
                  {'u', "uri", "Listen URI.", "P_URI", std::string("tcp://:44333"), &o.uri},
                  {'t', "token", "Token.", "P_TOKEN", std::nullopt, &o.token},
              });
}

struct ParseRun {
  errors::Result<cli::Outcome> result;
  Opts opts;
};

ParseRun ParseArgs(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  gEnv = std::move(env);
  // run has to exist before the parser is built, since the options point into run.opts. Parsed is
  // only a starting value until Parse returns the real one.
  ParseRun run{cli::Outcome::Parsed, {}};
  cli::Parser p = MakeParser(run.opts);
  run.result = p.Parse(args, FakeEnv);
  return run;
}

TEST(CliParser, ValueForms) {
  // Five spellings of one setting. In -dcfile the d is a flag, so reading goes on to c, which
  // takes the remaining "file" as its value.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-cfile"}, {"-c", "file"}, {"--tlscfg=file"}, {"--tlscfg", "file"}, {"-dcfile"}}) {
    auto run = ParseArgs(args);
    ASSERT_TRUE(run.result) << args[0];
    EXPECT_EQ(run.opts.cfg, "file") << args[0];
  }
  // --bogus and -x would be unknown flags, but after the double dash they are plain arguments, as
  // is "extra" between the options.
  auto run = ParseArgs({"-vdV", "extra", "--dump-dir=", "--", "--bogus", "-x"});
  ASSERT_TRUE(run.result);
  EXPECT_TRUE(run.opts.version && run.opts.debug && run.opts.detail);
  ASSERT_TRUE(run.opts.dump.has_value());
  EXPECT_EQ(*run.opts.dump, "");
  // Only the first equals sign ends the name, so the rest, a=b, is the value.
  EXPECT_EQ(ParseArgs({"--tlscfg=a=b"}).opts.cfg, "a=b");
  EXPECT_EQ(ParseArgs({"-c", "-"}).opts.cfg, "-");  // a lone dash is a value, not an option
}

TEST(CliParser, ErrorMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--bogus"}, "unknown flag `bogus'"},
      {{"--bogus=1"}, "unknown flag `bogus'"},
      {{"-x"}, "unknown flag `x'"},
      {{"-vx"}, "unknown flag `x'"},
      {{"-c"}, "expected argument for flag `-c, --tlscfg'"},
      {{"--dump-dir"}, "expected argument for flag `--dump-dir'"},
      {{"-c", "-d"}, "expected argument for flag `-c, --tlscfg', but got option `-d'"},
      {{"--uri", "--debug"}, "expected argument for flag `-u, --uri', but got option `--debug'"},
      {{"-c", "--"}, "expected argument for flag `-c, --tlscfg', but got double dash `--'"},
      {{"--debug=true"}, "bool flag `-d, --debug' cannot have an argument"},
  };
  // Messages are compared whole. An unknown flag is named without its value (--bogus=1 gives
  // bogus) and, within a group, by its own letter (-vx gives x).
  for (const auto& c : cases) {
    auto run = ParseArgs(c.args);
    ASSERT_FALSE(run.result) << c.args[0];
    EXPECT_EQ(run.result.error().message(), c.want);
  }
  // "---x" does not look like an option, so it is taken as the value.
  EXPECT_EQ(ParseArgs({"-c", "---x"}).opts.cfg, "---x");
}

// Arguments are read from left to right and help ends the run at once, so only an error in front
// of it is reported. The environment is not judged by then: P_DEBUG=yes is an error in a normal
// run but not here.
TEST(CliParser, HelpWinsWhenReachedBeforeAnError) {
  EXPECT_EQ(*ParseArgs({"--help", "--bogus"}).result, cli::Outcome::HelpRequested);
  EXPECT_EQ(*ParseArgs({"-v", "-h"}).result, cli::Outcome::HelpRequested);
  EXPECT_EQ(*ParseArgs({"-vh"}).result, cli::Outcome::HelpRequested);
  EXPECT_EQ(*ParseArgs({"--help"}, {{"P_DEBUG", "yes"}}).result, cli::Outcome::HelpRequested);
  EXPECT_FALSE(ParseArgs({"--bogus", "--help"}).result);
  EXPECT_EQ(ParseArgs({"-ch"}).opts.cfg, "h");  // the h is the value of -c here
}

TEST(CliParser, EnvironmentAndDefaults) {
  auto run = ParseArgs({}, {{"P_CFG", "envfile"}, {"P_DUMP", ""}});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.opts.cfg, "envfile");
  EXPECT_EQ(run.opts.uri, "tcp://:44333");
  ASSERT_TRUE(run.opts.dump.has_value());  // set to the empty text, not absent
  EXPECT_EQ(*run.opts.dump, "");

  // The new run replaces the whole map, so P_DUMP from the run above is gone and dump stays
  // absent.
  run = ParseArgs({});
  EXPECT_FALSE(run.opts.dump.has_value());
  EXPECT_EQ(run.opts.token, "");

  run = ParseArgs({"-c", "cli"}, {{"P_CFG", "envfile"}, {"P_URI", ""}});
  EXPECT_EQ(run.opts.cfg, "cli");  // the command line wins
  EXPECT_EQ(run.opts.uri, "");     // an empty environment value counts as set
}

TEST(CliParser, EnvironmentBooleans) {
  for (std::string yes : {"", "1", "t", "T", "TRUE", "true", "True"}) {
    auto run = ParseArgs({}, {{"P_DEBUG", yes}});
    ASSERT_TRUE(run.result) << yes;
    EXPECT_TRUE(run.opts.debug) << yes;
  }
  for (std::string no : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto run = ParseArgs({}, {{"P_DEBUG", no}});
    ASSERT_TRUE(run.result) << no;
    EXPECT_FALSE(run.opts.debug) << no;
  }
  auto run = ParseArgs({}, {{"P_DEBUG", "yes"}});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(
      run.result.error().message(),
      "invalid argument for flag `-d, --debug' (expected bool): parsing \"yes\": invalid syntax");
  EXPECT_TRUE(ParseArgs({"-d"}, {{"P_DEBUG", "yes"}}).result);  // not consulted when given
}

// Parse lets an empty environment value stand. ApplyDefaultsToEmpty is a separate step after it
// that puts the default into options left empty.
TEST(CliParser, ApplyDefaultsToEmpty) {
  Opts o;
  cli::Parser p = MakeParser(o);
  gEnv = {{"P_URI", ""}};
  ASSERT_TRUE(p.Parse({}, FakeEnv));
  EXPECT_EQ(o.uri, "");
  p.ApplyDefaultsToEmpty();
  EXPECT_EQ(o.uri, "tcp://:44333");
}

TEST(CliParser, HelpLayoutAndWrapping) {
  Opts o;
  cli::Parser p = MakeParser(o);
  const std::string help = p.Help(80);
  EXPECT_TRUE(help.starts_with("Usage:\n  prog [OPTIONS]\n\nApplication Options:\n"));
  // The longest option sets the column: 6 characters of indent, 11 for --dump-dir= and 2 spaces
  // start every description after 19 characters.
  EXPECT_NE(help.find("\n  -v, --version    Print the version and exit.\n"), std::string::npos);
  EXPECT_NE(help.find("\n      --dump-dir=  Dump directory. [$P_DUMP]\n"), std::string::npos);
  EXPECT_NE(help.find("\n  -u, --uri=       Listen URI. (default: tcp://:44333) [$P_URI]\n"),
            std::string::npos);
  EXPECT_TRUE(help.ends_with("\n\nHelp Options:\n  -h, --help       Show this help message\n"));

  // Narrow terminals wrap descriptions under their column.
  Opts o2;
  cli::Parser narrow(
      "prog", {{'c', "tlscfg", "one two three four five six seven eight nine ten eleven twelve", "",
                std::nullopt, &o2.cfg}});
  const std::string wrapped = narrow.Help(50);
  for (std::size_t pos = 0, next; (next = wrapped.find('\n', pos)) != std::string::npos;
       pos = next + 1) {
    EXPECT_LE(next - pos, 50u) << wrapped;
  }
  // The column here is 6 + 9 + 2 = 17, which leaves 33 of the 50 characters. "one two three four
  // five six seven" is exactly 33 long, so "eight" opens the next line behind 17 spaces.
  EXPECT_NE(wrapped.find("\n                 eight"), std::string::npos) << wrapped;
}

TEST(CliParser, ProgramNameIsLastPathElement) {
  EXPECT_EQ(cli::ProgramName("/usr/bin/tarvex"), "tarvex");
  EXPECT_EQ(cli::ProgramName("tarvex"), "tarvex");
}

}  // namespace
